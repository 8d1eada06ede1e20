#include "core/knolt_ptype.h"

#include <cstring>

#include "core/knolt_vcc.h"
#include "platform/if_ether.h"
#include "platform/net_namespace.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

DEFINE_SPINLOCK(knolt_ptype_spinlock);
// Orders the users' registrations and removals (process context): a shared
// handler taken out of the kernel goes back in only after the frames that
// were still walking over it are done.
DEFINE_MUTEX(knolt_ptype_mutex);
knolt_dev_ptype_info* knolt_dev_ptype_hashtab[KNOLT_PTYPE_BUCKETS];

struct {
  int ptypeuse_pppoe;
  int ptypeuse_ether;
  int ptypeuse_vlan;
  cprocfs_dir* dir;
} knolt_ptype_glob;

packet_type pppoedisc_packet_type = {cpu_to_be16(ETH_P_PPP_DISC), nullptr, netdev_rcv, nullptr, nullptr};
packet_type pppoesess_packet_type = {cpu_to_be16(ETH_P_PPP_SES), nullptr, netdev_rcv, nullptr, nullptr};
packet_type etherip_packet_type = {cpu_to_be16(ETH_P_IP), nullptr, netdev_rcv, nullptr, nullptr};
packet_type etherarp_packet_type = {cpu_to_be16(ETH_P_ARP), nullptr, netdev_rcv, nullptr, nullptr};
packet_type vlan_packet_type = {cpu_to_be16(ETH_P_8021Q), nullptr, netdev_rcv, nullptr, nullptr};

struct Kind {
  u32 flag;
  int* use;
  packet_type* types[2];
};
const Kind kKinds[] = {
    {KNOLT_PTYPE_PPPOE, &knolt_ptype_glob.ptypeuse_pppoe, {&pppoedisc_packet_type, &pppoesess_packet_type}},
    {KNOLT_PTYPE_ETHER, &knolt_ptype_glob.ptypeuse_ether, {&etherip_packet_type, &etherarp_packet_type}},
    {KNOLT_PTYPE_VLAN, &knolt_ptype_glob.ptypeuse_vlan, {&vlan_packet_type, nullptr}},
};

knolt_dev_ptype_info** bucket(int ifindex) { return &knolt_dev_ptype_hashtab[unsigned(ifindex) & 0xFF]; }

// Under the table lock.
knolt_dev_ptype_info* lookup_locked(int ifindex) {
  for (knolt_dev_ptype_info* g = *bucket(ifindex); g; g = g->next)
    if (g->ifindex == ifindex) return g;
  return nullptr;
}

void free_info(rcu_head* h) { kfree(container_of(h, knolt_dev_ptype_info, rcu)); }

// The per-registration counters: one device may receive on several
// processors at once, and the "state" view reads them meanwhile.
void count(u64* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }
u64 counted(const u64* c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }

// Drops the frame; counted on the registration when there is one.
int ignore(sk_buff* skb, knolt_dev_ptype_info* g) {
  kfree_skb(skb);
  if (g) count(&g->ignored);
  return NET_RX_DROP;
}

// Under the table lock, so that a count and its kernel handlers always
// agree however registrations and removals interleave. True when a shared
// handler left the kernel.
bool use_kinds(u32 typeflags, int delta) {
  bool removed = false;
  for (const Kind& k : kKinds) {
    if (!(typeflags & k.flag)) continue;
    const int before = *k.use;
    *k.use = before + delta;
    for (packet_type* pt : k.types) {
      if (!pt) continue;
      if (before == 0 && delta > 0) dev_add_pack(pt);
      // The handler may still be running a frame: the registrations it
      // reads are freed only after a grace period.
      if (before + delta == 0 && delta < 0) {
        __dev_remove_pack(pt);
        removed = true;
      }
    }
  }
  return removed;
}

bool wanted(u16 proto, u32 flags) {
  switch (proto) {
    case ETH_P_8021Q:
      return flags & KNOLT_PTYPE_VLAN;
    case ETH_P_PPP_DISC:
    case ETH_P_PPP_SES:
      return flags & KNOLT_PTYPE_PPPOE;
    case ETH_P_IP:
    case ETH_P_ARP:
      return flags & KNOLT_PTYPE_ETHER;
    default:
      return false;
  }
}

void show_global(void*, cprocfs_print_fn print, void* pctx) {
  int use[3];
  {
    SpinLockBh g(&knolt_ptype_spinlock);
    use[0] = knolt_ptype_glob.ptypeuse_pppoe;
    use[1] = knolt_ptype_glob.ptypeuse_ether;
    use[2] = knolt_ptype_glob.ptypeuse_vlan;
  }
  print(pctx, "ptypeuse_pppoe: %d\n", use[0]);
  print(pctx, "ptypeuse_ether: %d\n", use[1]);
  print(pctx, "ptypeuse_vlan: %d\n", use[2]);
}

// The registrations are copied under the lock and printed after it: the
// printer may sleep, and a registration may be freed meanwhile.
void show_state(void*, cprocfs_print_fn print, void* pctx) {
  for (int b = 0; b < KNOLT_PTYPE_BUCKETS; ++b) {
    knolt_dev_ptype_info snap[16];
    int n = 0, more = 0;
    {
      SpinLockBh g(&knolt_ptype_spinlock);
      for (knolt_dev_ptype_info* r = knolt_dev_ptype_hashtab[b]; r; r = r->next) {
        if (n < 16) {
          snap[n] = *r;
          snap[n].success = counted(&r->success);
          snap[n].ignored = counted(&r->ignored);
          n++;
        } else
          more++;
      }
    }
    if (!n) continue;
    print(pctx, "hash %d:\n", b);
    for (int i = 0; i < n; ++i) {
      const knolt_dev_ptype_info& r = snap[i];
      if (net_device* dev = dev_get_by_index(&init_net, r.ifindex)) {
        print(pctx, "%3d: %.*s\n", r.ifindex, 16, dev->name);
        dev_put(dev);
      } else {
        print(pctx, "%3d:\n", r.ifindex);
      }
      print(pctx, "   typeflags: 0x%x\n", r.typeflags);
      print(pctx, "   recv     : %pS\n", reinterpret_cast<void*>(r.recv));
      print(pctx, "   arg      : %p\n", r.arg);
      print(pctx, "   success  : %llu\n", static_cast<unsigned long long>(r.success));
      print(pctx, "   ignored  : %llu\n", static_cast<unsigned long long>(r.ignored));
    }
    if (more) print(pctx, "   (%d more)\n", more);
  }
}

}  // namespace

knolt_dev_ptype_info* knolt_dev_ptype_info_get(int ifindex) {
  SpinLockBh g(&knolt_ptype_spinlock);
  return lookup_locked(ifindex);
}

int knolt_ptype_use(u32 typeflag) {
  SpinLockBh g(&knolt_ptype_spinlock);
  for (const Kind& k : kKinds)
    if (k.flag == typeflag) return *k.use;
  return 0;
}

int knolt_register_ptype(net_device* dev, u32 typeflags, knolt_ptype_recv_fn recv, void* arg) {
  if (!dev) return -1;
  auto* info = static_cast<knolt_dev_ptype_info*>(kzalloc(sizeof(knolt_dev_ptype_info), GFP_ATOMIC));
  if (!info) return -1;
  info->ifindex = dev->ifindex;
  info->typeflags = typeflags;
  info->recv = recv;
  info->arg = arg;
  MutexGuard m(&knolt_ptype_mutex);
  {
    // The conflict check and the append are one step: two users racing
    // for a device cannot both get in.
    SpinLockBh g(&knolt_ptype_spinlock);
    const knolt_dev_ptype_info* old = lookup_locked(dev->ifindex);
    if (!old || (old->typeflags == typeflags && old->recv == recv && old->arg == arg)) {
      knolt_dev_ptype_info** tail = bucket(dev->ifindex);
      while (*tail) tail = &(*tail)->next;
      rcu_assign_pointer(*tail, info);
      use_kinds(typeflags, 1);
      info = nullptr;
    }
  }
  if (info) {
    kfree(info);
    return -1;
  }
  return 0;
}

void knolt_unregister_ptype(net_device* dev) {
  if (!dev) return;
  knolt_dev_ptype_info* info = nullptr;
  bool removed = false;
  MutexGuard m(&knolt_ptype_mutex);
  {
    SpinLockBh g(&knolt_ptype_spinlock);
    for (knolt_dev_ptype_info** l = bucket(dev->ifindex); *l; l = &(*l)->next) {
      if ((*l)->ifindex == dev->ifindex) {
        info = *l;
        rcu_assign_pointer(*l, info->next);
        removed = use_kinds(info->typeflags, -1);
        break;
      }
    }
  }
  if (!info) return;
  // A frame in netdev_rcv on another processor may still hold it.
  call_rcu(&info->rcu, free_info);
  // The removed handler keeps its link for frames still standing on it;
  // re-adding it (a new first user) rewrites that link, so not before they
  // have left.
  if (removed) synchronize_net();
}

int netdev_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  // The receive softirq is the read section that keeps the registration.
  knolt_dev_ptype_info* g = dev ? knolt_dev_ptype_info_get(dev->ifindex) : nullptr;
  if (skb->pkt_type == PACKET_LOOPBACK) return ignore(skb, g);
  if (!g) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  if (!g->recv || !wanted(be16_to_cpu(skb->protocol), g->typeflags)) return ignore(skb, g);
  if (skb_shared(skb)) {
    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!c) {
      count(&g->ignored);
      return NET_RX_DROP;
    }
    skb = c;
  }
  if (skb_linearize(skb)) return ignore(skb, g);
  if (!skb->sk && skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return ignore(skb, g);
  if (dev->hard_header_len && skb_mac_header_was_set(skb)) skb_push(skb, u32(skb->data - skb_mac_header(skb)));
  knolt_skb_fix_tstamp(skb);
  count(&g->success);
  g->recv(skb, g->arg);
  return NET_RX_SUCCESS;
}

int knolt_ptype_init() {
  spin_lock_init(&knolt_ptype_spinlock);
  for (auto& b : knolt_dev_ptype_hashtab) b = nullptr;
  static constexpr kmod_procfs_file files[] = {
      {"global", show_global, nullptr},
      {"state", show_state, nullptr},
  };
  cprocfs_dir* dir = nullptr;
  if (kmod_procfs_add_module_files("knold_ptype", files, &dir) < 0 || !dir)
    printk(KERN_CRIT "knoltmod: kmod_procfs_add_module(knold_ptype) failed\n");
  knolt_ptype_glob.dir = dir;
  return 0;
}

void knolt_ptype_exit() {
  if (knolt_ptype_glob.dir) {
    cprocfs_delete_dir(knolt_ptype_glob.dir);
    knolt_ptype_glob.dir = nullptr;
  }
  // Registrations unlinked by their users may still wait for their grace
  // period.
  rcu_barrier();
}
