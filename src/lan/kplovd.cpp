// The range extender's start-up table, global record, upstream slots with
// their binding to network devices, the netdevice notifier, the timers, the
// /proc files and the teardown.
#include "lan/kplovd.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/guestflt.h"
#include "platform/if_ether.h"
#include "platform/net_namespace.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "support/cinitexit.h"
#include "support/cstr.h"
#include "support/kmod_packettrace.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

// Starts and stops the range extender through a table of ordered rows, and keeps its named
// upstream slots tied to network devices as these appear, change state and leave. The record
// kplovd and its lock are shared with the station and route code. Device events enter at
// kplovd_netdev_notifier_event, which binds a waiting slot by name through
// kplovd_upstream_register and undoes the binding when the device unregisters. The IGMP proxy's
// frames come in at igmp_send and leave through kplovd_snd_packet. On exit the stations, routes
// and receive hooks have to go before the rows are undone, since they rest on the caches and the
// record.
kplovd_global kplovd;
DEFINE_SPINLOCK(kplovd_globallock);
int dh_igmp = -1;

kplovd_memcache kplovd_memcaches[] = {
    {"kplovd_station", sizeof(kplovd_station), nullptr},
    {"kplovd_ipaddr", sizeof(kplovd_ipaddr), nullptr},
    {"kplovd_ip6addr", sizeof(kplovd_ip6addr), nullptr},
    {"kplovd_xid", sizeof(kplovd_xid), nullptr},
    {"kplovd_macroute", sizeof(kplovd_macroute), nullptr},
    {nullptr, 0, nullptr},
};
// These references pick their rows by index, so the order of the table above is fixed: a row
// inserted in the middle would make stations or entries come from a cache of another object's
// size.
kmem_cache*& kplovd_station_cache = kplovd_memcaches[0].cache;
kmem_cache*& kplovd_ipaddr_cache = kplovd_memcaches[1].cache;
kmem_cache*& kplovd_ip6addr_cache = kplovd_memcaches[2].cache;
kmem_cache*& kplovd_xid_cache = kplovd_memcaches[3].cache;
kmem_cache*& kplovd_macroute_cache = kplovd_memcaches[4].cache;

namespace {

// The IGMP proxy's callbacks (file-local: the core has callbacks of the
// same names for its own instances).
void mcstart(void* ctx);
void mcstop(void* ctx);
void igmp_send(void* ctx, sk_buff* skb);

const igmpcbs kplovd_igmpcbs = {mcstart, mcstop, 1, igmp_send, nullptr, nullptr};

// The two command devices answer nothing yet: their commands come with
// the control part of the range extender.
const kmodcmddev_funcs kplov_kmodcmddev_funcs = {nullptr, nullptr, nullptr, nullptr};
const kmodcmddev_funcs kplov_wland_kmodcmddev_funcs = {nullptr, nullptr, nullptr, nullptr};

// Static storage, since the notifier chain links this very block until it is unregistered.
notifier_block kplovd_netdev_notifier = {kplovd_netdev_notifier_event, nullptr, 0};

int kplovd_debughandles_init() {
  debug_gethandle("arp");
  debug_gethandle_kept("igmp", &dh_igmp);
  debug_gethandle("loop");
  debug_gethandle("ndisc");
  debug_gethandle("macroute");
  return 0;
}

int kplovd_global_init() {
  // Wipes whatever the record holds, so this row has to run before the rows that store their
  // instance, device or timer pointers in it. The caches and the lock lie outside the record and
  // are not cleared here.
  memset(&kplovd, 0, sizeof kplovd);
  kplovd.ip4_timeout = 1200;
  kplovd.ip6_timeout = 1200;
  kplovd.xid_timeout = 30;
  spin_lock_init(&kplovd_globallock);
  return 0;
}

void kplovd_global_exit() {}

void kplovd_memcache_exit();

int kplovd_memcache_init() {
  for (kplovd_memcache* m = kplovd_memcaches; m->name; m++) {
    // A cache left from an earlier run is kept: creating a second one would lose the pointer to
    // the first.
    if (m->cache) continue;
    m->cache = kmem_cache_create(m->name, m->size, 0, 0, nullptr);
    if (!m->cache) {
      // A failing row's exit is not run: the caches made so far go here.
      kplovd_memcache_exit();
      return -1;
    }
  }
  return 0;
}

// Skips rows without a cache and nulls each pointer after the destroy, which lets it serve both a
// half-finished kplovd_memcache_init and the normal exit. The objects must have been freed by
// then, so kplovd_exit removes stations and routes first.
void kplovd_memcache_exit() {
  for (kplovd_memcache* m = kplovd_memcaches; m->name; m++) {
    if (!m->cache) continue;
    kmem_cache_destroy(m->cache);
    m->cache = nullptr;
  }
}

int igmpcompr_setup() {
  kplovd.igmp = igmpcompr_init(&kplovd_igmpcbs, be32(0), 1500, nullptr);
  if (!kplovd.igmp) return -1;
  igmpcompr_set_filterflags(kplovd.igmp, 0, 0);
  return 0;
}

void igmpcompr_unsetup() {
  igmpcompr* inst = kplovd.igmp;
  // Cleared before the instance is torn down, so that a later trigger_reports reads null and skips
  // the announcement instead of entering an instance that is going away.
  WRITE_ONCE(kplovd.igmp, nullptr);
  igmpcompr_exit(inst);
}

int kplovdev_init() {
  kplovd.cmddev = kmodcmddev_register("kplovd", 1, &kplov_kmodcmddev_funcs);
  return kplovd.cmddev ? 0 : -1;
}

void kplovdev_exit() {
  kmodcmddev_unregister(kplovd.cmddev);
  kplovd.cmddev = nullptr;
}

int kplovdev_wland_init() {
  kplovd.wlandev = kmodcmddev_register("kplovd_wlan", 1, &kplov_wland_kmodcmddev_funcs);
  return kplovd.wlandev ? 0 : -1;
}

void kplovdev_wland_exit() {
  kmodcmddev_unregister(kplovd.wlandev);
  kplovd.wlandev = nullptr;
}

int netdevice_notifier_setup() {
  // On Linux the registration itself replays the register and up events of devices that already
  // exist, so kplovd_netdev_notifier_event can run before this call returns and the record has to
  // be set up by then.
  register_netdevice_notifier(&kplovd_netdev_notifier);
  return 0;
}

void netdevice_notifier_unsetup() { unregister_netdevice_notifier(&kplovd_netdev_notifier); }

const kmod_procfs_file kplovd_files[] = {
    {"stations", kplovd_show_stations, nullptr}, {"upstreams", kplovd_show_upstreams, nullptr},
    {"macroutes", kplovd_show_macroutes, nullptr}, {"stats", kplovd_show_stats, nullptr},
    {"global", kplovd_show_global_cfg, nullptr},
};

// The views are all there or none is (a failure is logged); the component
// runs without them.
int kplovd_procfs_files_setup() {
  cprocfs_dir* dir = nullptr;
  // Each failure returns 0, as a missing view must not fail the start-up. procdir stays null then,
  // which tells the exit row that there is no directory to delete.
  if (kmod_procfs_add_module_files("kplovd", kplovd_files, &dir) < 0 || !dir) return 0;
  // The proxy's own views go into the same directory and need the instance that igmpcompr_setup
  // stored.
  if (!igmpcompr_cprocfs_add(kplovd.igmp, dir)) {
    cprocfs_delete_dir(dir);
    errmsg("kmod_procfs_add_module(%s) failed", "kplovd");
    return 0;
  }
  kplovd.procdir = dir;
  return 0;
}

void kplovd_procfs_files_unsetup() {
  if (kplovd.procdir) cprocfs_delete_dir(kplovd.procdir);
  kplovd.procdir = nullptr;
}

// The tick has no work of its own.
void Second(ctimer** handle, void* arg) {
  (void)handle;
  (void)arg;
}

int kplovd_timer_init() {
  return ctimer_setup(&kplovd.ticktimer, CTIMER_FLAG_PERIODIC, 1, 1, Second, nullptr) < 0 ? -1 : 0;
}

void kplovd_timer_exit() {
  ctimer_free_internal(&kplovd.ticktimer, CTIMER_KIND_CTIMER);
  // The ageing timer is started by a new station, not by this table, and kplovd_station_remove
  // leaves it running. It is freed here so that Minute cannot run once the extender is gone.
  ctimer_free_internal(&kplovd.agetimer, CTIMER_KIND_CTIMER);
}

// Later rows build on earlier ones: global clears the record that the following rows fill, and
// kplovdprocfs needs the proxy made by igmpcompr. A new row that stores something in kplovd
// belongs below global.
const cinitexit_entry kplovd_initexit[] = {
    {"debughandles", kplovd_debughandles_init, nullptr},
    {"global", kplovd_global_init, kplovd_global_exit},
    {"memcache", kplovd_memcache_init, kplovd_memcache_exit},
    {"igmpcompr", igmpcompr_setup, igmpcompr_unsetup},
    {"kplovdev", kplovdev_init, kplovdev_exit},
    {"kplovdev_wland", kplovdev_wland_init, kplovdev_wland_exit},
    {"netdevice_notifier", netdevice_notifier_setup, netdevice_notifier_unsetup},
    {"kplovdprocfs", kplovd_procfs_files_setup, kplovd_procfs_files_unsetup},
    {"kplovdtimer", kplovd_timer_init, kplovd_timer_exit},
};
constexpr int kRows = sizeof kplovd_initexit / sizeof kplovd_initexit[0];

// The device must not be null, since a null would match the first named slot that is not bound.
// The notifier checks this before its switch.
kplovd_upstream* slot_of_dev(const net_device* dev) {
  for (auto& s : kplovd.upstreams)
    if (s.name[0] && READ_ONCE(s.dev) == dev) return &s;
  return nullptr;
}

// A slot's device goes: its hook first, so no frame reaches the slot after.
void upstream_unbind(kplovd_upstream* s) {
  net_device* dev = READ_ONCE(s->dev);
  // Comes before the early return, so a slot without a device ends up down as well.
  WRITE_ONCE(s->up, 0u);
  if (!dev) return;
  nqos_del_fastrecv_hook(dev);
  WRITE_ONCE(s->dev, nullptr);
}

}  // namespace

int kplovd_init() {
  // A failure of any row is reported as -5, whatever the row itself returned.
  if (cinitexit_subinit("kplovd", kplovd_initexit, kRows, 1) < 0) return -5;
  WRITE_ONCE(kplovd.shutdown, 0u);
  return 0;
}

void kplovd_exit() {
  infomsg("kplovd: Deinitialisation ...");
  WRITE_ONCE(kplovd.shutdown, 1u);
  // The extender's own device goes outside the global lock, because unregister_netdev may sleep.
  // It also raises notifier events, which kplovd_netdev_notifier_event still receives at this
  // point.
  if (kplovd.ndpriv.registered && kplovd.ndpriv.dev) {
    kplovd.ndpriv.registered = 0;
    unregister_netdev(kplovd.ndpriv.dev);
    kplovd.ndpriv.dev = nullptr;
  }
  kplovd_lock();
  kplovd_stations_remove_all();
  kplovd_unlock();
  // Takes the lock itself, hence after the unlock. The null slot stands for the routes of all
  // upstreams.
  kplovd_macroute_flush(nullptr);
  // The slots' receive hooks would outlive this record and its code: they
  // go, with the slots' devices, before the rows are undone.
  for (auto& s : kplovd.upstreams) upstream_unbind(&s);
  cinitexit_exit(kplovd_initexit, kRows);
  infomsg("kplovd: Deinitialisation [OK]");
}

// Bottom halves are off while the lock is held, since timer callbacks take it too: one that
// interrupted a holder on the same processor would spin forever.
void kplovd_lock() { spin_lock_bh(&kplovd_globallock); }
void kplovd_unlock() { spin_unlock_bh(&kplovd_globallock); }

kplovd_upstream* kplovd_upstream_find(const char* name) {
  // A free slot has an empty name, so an empty search name would return an unused slot as if it
  // had been found.
  if (!name || !name[0]) return nullptr;
  for (auto& s : kplovd.upstreams)
    if (strncmp(s.name, name, IFNAMSIZ) == 0) return &s;
  return nullptr;
}

// Each refusal comes before the first write to the slot, so a failed call leaves it as it was and
// a later NETDEV_REGISTER can try again.
int kplovd_upstream_register(kplovd_upstream* slot) {
  if (!slot) return -19;
  if (READ_ONCE(slot->dev)) return -16;
  // A local copy with a forced end: a name that fills all IFNAMSIZ bytes would otherwise be read
  // past the slot's field.
  char name[IFNAMSIZ];
  memcpy(name, slot->name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = 0;
  net_device* dev = dev_get_by_name(&init_net, name);
  if (!dev) return -19;
  // The slot does not hold a reference: the unregistration clears it.
  const u16 type = dev->type;
  dev_put(dev);
  if (type != ARPHRD_ETHER) return -5;
  // Without a receive hook the slot would look bound and up but receive
  // nothing: it stays without device.
  if (nqos_add_fastrecv_hook(dev, recvhook, slot) < 0) return -12;
  // igmp_send puts this copy into the source field of the proxy's frames.
  memcpy(slot->mac, dev->dev_addr, 6);
  // Only a start value: from here on NETDEV_UP and NETDEV_DOWN keep it current. It is stored
  // before dev, the pointer that makes the slot count as bound.
  WRITE_ONCE(slot->up, (dev->flags & IFF_UP) ? 1u : 0u);
  WRITE_ONCE(slot->dev, dev);
  kplovd_lock();
  // The first slot to bind becomes the default, and a default already chosen stays. The lock is
  // needed because kplovd_macroute_set_default walks the station table.
  if (!kplovd.default_upstream) kplovd_macroute_set_default(slot);
  kplovd_unlock();
  return 0;
}

int kplovd_netdev_notifier_event(notifier_block* nb, unsigned long event, void* ptr) {
  (void)nb;
  net_device* dev = netdev_notifier_info_to_dev(ptr);
  // As the core's notifier: slots bind only devices of the initial
  // namespace, and QoS and the guest filter hear of no other.
  if (!dev || !net_eq(dev_net(dev), &init_net)) return 0;
  switch (event) {
    case NETDEV_UP:
      if (kplovd_upstream* s = slot_of_dev(dev)) WRITE_ONCE(s->up, 1u);
      break;
    case NETDEV_DOWN:
      if (kplovd_upstream* s = slot_of_dev(dev)) WRITE_ONCE(s->up, 0u);
      break;
    case NETDEV_REGISTER:
      nqos_dev_changed(dev, 0);
      for (auto& s : kplovd.upstreams) {
        // Passes over free slots, slots already bound and other names. The first match ends the
        // search, and if its binding fails the slot simply stays without a device.
        if (!s.name[0] || READ_ONCE(s.dev) || strncmp(s.name, dev->name, IFNAMSIZ) != 0) continue;
        kplovd_upstream_register(&s);
        break;
      }
      guestflt_dev_changed(dev, 0);
      break;
    // Slot bindings are left alone, as slot_of_dev finds a slot by its device pointer and not by
    // its name.
    case NETDEV_CHANGENAME:
      // The guest filter types a device by its name: a rename re-types it.
      guestflt_dev_changed(dev, 0);
      break;
    case NETDEV_UNREGISTER:
      nqos_dev_changed(dev, 1);
      if (kplovd_upstream* s = slot_of_dev(dev)) {
        // The order matters: down first, so that frames sent meanwhile are freed, then the hook,
        // and dev last, because the flush still needs it to find the device's accelerator
        // sessions.
        WRITE_ONCE(s->up, 0u);
        nqos_del_fastrecv_hook(dev);
        kplovd_macroute_flush(s);
        WRITE_ONCE(s->dev, nullptr);
      }
      guestflt_dev_changed(dev, 1);
      break;
    default:
      break;
  }
  return 0;
}

// Takes over the frame in every case, so the caller must not touch it afterwards. State and device
// come in as values, which keeps the tested pointer the one that is used even if the slot changes
// meanwhile.
void kplovd_snd_packet(u32 up, net_device* dev, sk_buff* skb) {
  if (!up || !dev || skb->len < ETH_HLEN) {
    kfree_skb(skb);
    return;
  }
  const u8* d = skb->data;
  be16 proto;
  memcpy(&proto, d + 12, 2);
  skb->dev = dev;
  skb->protocol = proto;
  skb->pkt_type = PACKET_OUTGOING;
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  const u16 type = be16_to_cpu(proto);
  if (type == ETH_P_IP && skb->len >= ETH_HLEN + 2) {
    // The upper six bits of the TOS byte are the DSCP and the lower two are ignored. A frame with
    // TOS 0x02 therefore counts as unmarked and gets the call, one with 0xB8 does not.
    if ((d[ETH_HLEN + 1] & 0xFC) == 0) nqos_set_tos(skb);
  } else if (type == ETH_P_IPV6 && skb->len >= ETH_HLEN + 2) {
    // The traffic class straddles two bytes: 0x6B 0x80 gives (0xB << 4) | 0x8 = 0xB8, already
    // marked, while 0x60 0x00 gives 0 and gets the call.
    const u8 tclass = u8(((d[ETH_HLEN] & 0x0F) << 4) | (d[ETH_HLEN + 1] >> 4));
    if ((tclass & 0xFC) == 0) nqos_set_tos(skb);
  }
  // Traced before the transmit, since dev_queue_xmit consumes the buffer whatever its result.
  kmod_packettrace(1, skb, 1, 1);
  dev_queue_xmit(skb);
}

// Until the device and packet paths are in place every frame from an
// upstream is dropped and counted.
int recvhook(void* slot, sk_buff* skb) {
  (void)slot;
  kfree_skb(skb);
  kplovd.ndpriv.stats.rx_dropped++;
  return 0;
}

namespace {

void mcstart(void* ctx) {
  (void)ctx;
  kplovd.mcbytes = 0;
  kplovd.mcpackets = 0;
}

void mcstop(void* ctx) { (void)ctx; }

void igmp_send(void* ctx, sk_buff* skb) {
  (void)ctx;
  // The multicast upstream has precedence and the default stands in when none is set.
  kplovd_upstream* u = READ_ONCE(kplovd.mc_upstream);
  if (!u) u = READ_ONCE(kplovd.default_upstream);
  if (!u || skb->len < ETH_HLEN) {
    kfree_skb(skb);
    kplovd.ndpriv.stats.tx_dropped++;
    return;
  }
  // Bytes 6 to 11 are the source MAC; the length check above makes sure that they exist.
  memcpy(skb->data + 6, u->mac, 6);
  kplovd_snd_packet(READ_ONCE(u->up), READ_ONCE(u->dev), skb);
}

}  // namespace

// ---- /proc ----

void kplovd_show_age(long secs, cprocfs_print_fn print, void* pctx) {
  char buf[64];
  print(pctx, "%s", cstr_age2str(buf, sizeof buf, secs, 0));
}

void kplovd_show_upstreams(void*, cprocfs_print_fn print, void* pctx) {
  // Both pointers are read once ahead of the loop, so all lines agree on the default even if the
  // choice changes during the print.
  kplovd_upstream* def = READ_ONCE(kplovd.default_upstream);
  kplovd_upstream* mc = READ_ONCE(kplovd.mc_upstream);
  for (auto& s : kplovd.upstreams) {
    if (!s.name[0]) continue;
    print(pctx, "%s %s (%s", s.name, ethaddr2str(s.mac), READ_ONCE(s.up) ? "up" : "down");
    // The +mc marks a default that carries multicast as well, because no separate multicast
    // upstream is set. A bound MAT slot in that state ends in (up,default+mc,mat).
    if (def == &s) print(pctx, ",default%s", mc ? "" : "+mc");
    if (mc == &s) print(pctx, ",mc");
    print(pctx, "%s", s.wds ? ",wds" : ",mat");
    if (!READ_ONCE(s.dev)) print(pctx, ",dev gone");
    print(pctx, ")\n");
  }
}

void kplovd_show_stats(void*, cprocfs_print_fn print, void* pctx) {
  const net_device_stats& st = kplovd.ndpriv.stats;
  print(pctx, "%-24s %10d\n", "shutdown:", int(READ_ONCE(kplovd.shutdown)));
  print(pctx, "%-24s %10d\n", "nstations:", int(__atomic_load_n(&kplovd.nstations, __ATOMIC_RELAXED)));
  print(pctx, "%-24s %10lu\n", "mcbytes:", (unsigned long)kplovd.mcbytes);
  print(pctx, "%-24s %10lu\n", "mcpackets:", (unsigned long)kplovd.mcpackets);
  print(pctx, "%-24s %10d\n", "nmacroutes:", int(__atomic_load_n(&kplovd.nmacroutes, __ATOMIC_RELAXED)));
  print(pctx, "%-24s %10lu\n", "non mat tx packets:", (unsigned long)kplovd.nonmat_tx);
  print(pctx, "%-24s %10lu\n", "non mat rx packets:", (unsigned long)kplovd.nonmat_rx);
  print(pctx, "%-24s %10lu\n", "dropped rx", (unsigned long)st.rx_dropped);
  print(pctx, "%-24s %10lu\n", "dropped tx", (unsigned long)st.tx_dropped);
  print(pctx, "%-24s %10lu\n", "local destined looped tx", (unsigned long)kplovd.local_looped_tx);
  print(pctx, "\n");
  print(pctx, "%-24s %10lu\n", "n_register_ether:", (unsigned long)kplovd.n_register_ether);
  print(pctx, "%-24s %10lu\n", "n_unregister_ether:", (unsigned long)kplovd.n_unregister_ether);
  print(pctx, "\n");
  print(pctx, "%-24s %10lu\n", "n_macroute_add:", (unsigned long)kplovd.n_macroute_add);
  print(pctx, "%-24s %10lu\n", "n_macroute_del:", (unsigned long)kplovd.n_macroute_del);
  print(pctx, "%-24s %10lu\n", "n_macroute_flush:", (unsigned long)kplovd.n_macroute_flush);
  print(pctx, "%-24s %10lu\n", "n_macroute_set_default:", (unsigned long)kplovd.n_macroute_set_default);
  print(pctx, "%-24s %10lu\n", "n_macroute_set_igmp:", (unsigned long)kplovd.n_macroute_set_igmp);
  print(pctx, "%-24s %10lu\n", "n_sta_up:", (unsigned long)kplovd.n_sta_up);
  print(pctx, "%-24s %10lu\n", "n_sta_down:", (unsigned long)kplovd.n_sta_down);
}

void kplovd_show_global_cfg(void*, cprocfs_print_fn print, void* pctx) {
  print(pctx, "%-25s <%s>\n", "Local MAC:", cstr_macaddr2struc(kplovd.local_mac));
  print(pctx, "%-25s <%s>\n", "PPPoE MAC:", cstr_macaddr2struc(kplovd.pppoe_mac));
  // Pairs of label and seconds let one loop print the ages. The inactivity limit is a constant;
  // the others are fields that kplovd_global_init sets to 1200, 1200 and 30.
  const struct {
    const char* label;
    long secs;
  } ages[] = {{"Inactive station timeout:", KPLOVD_INACTIVE_SECS},
              {"IPv4 address timeout:", long(kplovd.ip4_timeout)},
              {"IPv6 timeout:", long(kplovd.ip6_timeout)},
              {"XID timeout:", long(kplovd.xid_timeout)}};
  for (const auto& a : ages) {
    print(pctx, "%-25s", a.label);
    kplovd_show_age(a.secs, print, pctx);
    print(pctx, "\n");
  }
}
