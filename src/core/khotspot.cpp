/*
 * Builds, feeds and tears down the hotspots kept on one global list. khotspot_set_datapipe turns
 * config records into entries through hspot_create, which makes the pipe, then the tunnel, then
 * hooks the LAN device if it is already there; khotspot_dev_changed follows the device afterwards.
 * LAN frames enter at hspot_dev_recv_hook and leave through hspot_snd_packet, tunnel frames enter
 * at hspot_gre_recv_packet and leave through hspot_rcv_packet. The hspot itself is the context of
 * all these callbacks. The frame roads here take no lock and read the device, tunnel and pipe
 * pointers once per use, so teardown has to cut the sources of frames before it frees anything.
 */
#include "core/khotspot.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "core/knolt.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_event.h"
#include "core/knolt_rows.h"
#include "datapipe/dphelper.h"
#include "ipv6/ipv6_ops.h"
#include "platform/net_namespace.h"
#include "platform/printk.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "qos/nqos.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

namespace {

struct khotspot_global {
  hspot* first;
  // Null until the first khotspot_set_datapipe and again after khotspot_exit; it outlives rebuilds
  // of the list.
  cprocfs_dir* dir;
};
khotspot_global khotspot;

// Guards the list and every hotspot's device field: commands build and
// remove under it, the device notifier looks up under it.
DEFINE_MUTEX_ORDERED(khotspot_lock, KNOLT_LOCK_DOMAIN, KNOLT_RANK_HOTSPOT);

constexpr unsigned kPipeNameMax = 31;
constexpr unsigned kEthHdr = 14;

// Relaxed is enough: the counters order nothing else, they only must not lose increments made on
// several processors at once.
void count(u32* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }
void count_free(u32* counter, sk_buff* skb) {
  count(counter);
  kfree_skb(skb);
}

// Reads bytes 12 and 13, so callers first check for kEthHdr bytes. A VLAN-tagged frame yields its
// tag type, such as 0x8100, and therefore counts as non-IP even when it carries IPv4.
u16 ethertype(const sk_buff* skb) { return u16(skb->data[12] << 8 | skb->data[13]); }
bool is_ip(u16 et) { return et == 0x0800 || et == 0x86DD; }

// Serves as the pipe's send end and, called directly, as the way out for non-IP frames. The tunnel
// is read once so that the pointer tested is the pointer used, even if hspot_tunnel_destroyed
// clears the field in between.
void hspot_snd_packet(void* ctx, sk_buff* skb) {
  auto* hs = static_cast<hspot*>(ctx);
  gre_tunnel* t = READ_ONCE(hs->tunnel);
  if (!t) {
    count_free(&hs->tx_notun, skb);
    return;
  }
  if (dp_gre_send(t, skb) < 0) count(&hs->tx_error);
}

// Drops and filter notices of the pipe: counted, the drops logged too.
void drop(hspot* hs, u32* counter, const char* road, sk_buff* skb, u32 reason) {
  count(counter);
  errmsg("HOTSPOT(%s): %s_packet_drop: %s", hs->name, road, dropreason2str(reason));
  kfree_skb(skb);
}

void hspot_snd_packet_drop(void* ctx, sk_buff* skb, u32 reason) {
  auto* hs = static_cast<hspot*>(ctx);
  drop(hs, &hs->tx_drop, "snd", skb, reason);
}

void hspot_snd_packet_filtered(void* ctx, sk_buff* skb) { count_free(&static_cast<hspot*>(ctx)->tx_filtered, skb); }

// Device-side twin of hspot_snd_packet: the pipe's receive end and the direct way for non-IP
// frames. Without a device the frame ends as an rx_error; otherwise dev_queue_xmit consumes it
// whatever the outcome, so nothing is freed here.
void hspot_rcv_packet(void* ctx, sk_buff* skb) {
  auto* hs = static_cast<hspot*>(ctx);
  net_device* dev = READ_ONCE(hs->dev);
  if (!dev) {
    count_free(&hs->rx_error, skb);
    return;
  }
  skb->dev = dev;
  skb->pkt_type = PACKET_OUTGOING;
  dev_queue_xmit(skb);
}

void hspot_rcv_packet_drop(void* ctx, sk_buff* skb, u32 reason) {
  auto* hs = static_cast<hspot*>(ctx);
  drop(hs, &hs->rx_drop, "rcv", skb, reason);
}

void hspot_rcv_packet_filtered(void* ctx, sk_buff* skb) { count_free(&static_cast<hspot*>(ctx)->rx_filtered, skb); }

void hspot_set_ip4_mtu(void* ctx, u16 mtu) {
  if (datapipe* dp = static_cast<hspot*>(ctx)->dp) dp_set_snd_mtu(dp, mtu);
}

void hspot_set_ip6_mtu(void* ctx, u16 mtu) {
  if (datapipe* dp = static_cast<hspot*>(ctx)->dp) dp_ip6_set_mtu_via_pipe(dp, mtu);
}

void hspot_srv_dead(void* ctx) { knolt_hotspot_dead(static_cast<hspot*>(ctx)->name); }
void hspot_srv_alive(void* ctx) { knolt_hotspot_alive(static_cast<hspot*>(ctx)->name); }

const gre_tunnel_callbacks hspot_gre_cbs = {hspot_gre_recv_packet, hspot_tunnel_destroyed, hspot_set_ip4_mtu,
                                            hspot_set_ip6_mtu,     hspot_srv_dead,         hspot_srv_alive};

void attach_dev(hspot* hs, net_device* dev) {
  WRITE_ONCE(hs->dev, dev);
  nqos_add_fastrecv_hook(dev, hspot_dev_recv_hook, hs);
}

// The hook is removed through hs->dev, so the field can be cleared only afterwards. Like
// attach_dev, this runs with khotspot_lock held.
void detach_dev(hspot* hs) {
  nqos_del_fastrecv_hook(hs->dev);
  WRITE_ONCE(hs->dev, nullptr);
}

// Hook and tunnel go before the pipe, so no frame enters a pipe that is
// being destroyed.
void hspot_destroy(hspot* hs) {
  // Each step tests its own field, so this also undoes a hotspot that hspot_create left half
  // built. The list is not touched: the caller has unlinked hs or never appended it.
  if (hs->dev) detach_dev(hs);
  if (hs->tunnel) {
    dp_gre_del(hs->tunnel);
    hs->tunnel = nullptr;
  }
  if (hs->dp) {
    dp_destroy(hs->dp);
    hs->dp = nullptr;
  }
  if (hs->procdir) {
    cprocfs_delete_dir(hs->procdir);
    hs->procdir = nullptr;
  }
  // Name goes after tunnel and pipe because their callbacks print and report it.
  kfree(hs->name);
  hs->name = nullptr;
  if (hs->cfg) knolt_hotspotcfg_free(&hs->cfg);
  kfree(hs);
}

// The modules join the pipe in this order. The name "ipfragoutput" is also compared in
// hspot_dp_create, so renaming it here alone would leave the NetBIOS switches unset.
constexpr const char* kModules[] = {"ipcheckinput", "ipfraginput",   "nbtflt",         "ipfragoutput",
                                    "ip6_checkinput", "ip6_fraginput", "ip6_fragoutput", "ip6_checkoutput"};

datapipe* hspot_dp_create(hspot* hs) {
  datapipe* dp = dp_create(1, 1, hs, hspot_snd_packet, hspot_snd_packet_drop, hspot_snd_packet_filtered, hs,
                           hspot_rcv_packet, hspot_rcv_packet_drop, hspot_rcv_packet_filtered);
  if (!dp) {
    errmsg("hspot_dp_create(%s): failed", hs->name);
    return nullptr;
  }
  char name[kPipeNameMax + 1];
  // Cut to 31 characters: "hspot-" takes 6, which leaves 25, so a 26-letter interface name loses
  // its last letter.
  snprintf(name, sizeof name, "hspot-%s", hs->name);
  dp_setname(dp, name);
  // Inverted: allow_netbios 0 switches both NetBIOS filters on.
  const u32 filter = hs->cfg->allow_netbios ? 0 : 1;
  for (const char* m : kModules) {
    if (dp_add_module(dp, m) < 0) {
      // hs->dp is still null here, so the pipe must be destroyed on the spot; hspot_destroy would
      // not find it.
      dp_destroy(dp);
      return nullptr;
    }
    if (!strcmp(m, "ipfragoutput")) {
      dp_set_netbiosfilter(dp, filter);
      dp_set_netbiosbrowsefilter(dp, filter);
    }
  }
  dp_create_complete(dp);
  return dp;
}

// One record: built and appended (true), or undone whole.
bool hspot_create(datapipe* carrier, hotspotdevice* cfg) {
  // Zeroed memory lets hspot_destroy run after a failure at any later step, since it skips null
  // fields.
  auto* hs = static_cast<hspot*>(kzalloc(sizeof(hspot), GFP_KERNEL));
  if (!hs) {
    errmsg("hspot_create(%s): kmalloc failed", cfg->ifname);
    knolt_hotspotcfg_free(&cfg);
    return false;
  }
  // From here hs owns the record and hspot_destroy frees it; only the failure above has to free it
  // directly.
  hs->cfg = cfg;
  const size_t n = strlen(cfg->ifname) + 1;
  hs->name = static_cast<char*>(kmalloc(n, GFP_KERNEL));
  if (!hs->name) {
    printk(KERN_ERR "malloc(%zu) failed\n", n);
    errmsg("hspot_create(%s): strdup failed", cfg->ifname);
    hspot_destroy(hs);
    return false;
  }
  memcpy(hs->name, cfg->ifname, n);
  hs->dp = hspot_dp_create(hs);
  if (!hs->dp) {
    errmsg("hspot_create(%s): dp_create failed", hs->name);
    hspot_destroy(hs);
    return false;
  }
  // The binary circuit id wins; a record with neither sends an empty one.
  const u8* cid = nullptr;
  u32 cidlen = 0;
  if (cfg->circuit_id_bin) {
    cid = cfg->circuit_id_bin->data;
    // The stored length is needed because a binary id may hold zero bytes: de ad 00 01 is 4 bytes
    // long, where strlen would stop at 2.
    cidlen = cfg->circuit_id_bin->len;
  } else if (cfg->circuit_id) {
    cid = reinterpret_cast<const u8*>(cfg->circuit_id);
    cidlen = u32(strlen(cfg->circuit_id));
  }
  // Name and pipe are set before this call, as the callbacks registered here use both. The VLAN id
  // keeps its low 16 bits, so 0x12345 becomes 0x2345 (9029); a record without vlancfg passes 0.
  hs->tunnel = dp_gre_add_bridge(carrier, hs->name, cid, cidlen, cfg->gre_server_cfg.server,
                                 cfg->vlancfg ? u16(cfg->vlancfg->vlanid) : 0, &hspot_gre_cbs, hs,
                                 cfg->gre_server_cfg.dpd);
  if (!hs->tunnel) {
    errmsg("hspot_create(%s): dp_create failed", hs->name);
    hspot_destroy(hs);
    return false;
  }
  // Only the view in /proc depends on this; a hotspot without a directory still carries frames.
  if (khotspot.dir) {
    hs->procdir = cprocfs_add_dir(khotspot.dir, hs->name);
    if (hs->procdir) dp_cprocfs_attach_dir(hs->dp, hs->procdir);
  }
  // A missing device is no failure: khotspot_dev_changed attaches it when it comes up.
  if (net_device* dev = __dev_get_by_name(&init_net, cfg->ifname)) attach_dev(hs, dev);
  // Appending last keeps half-built hotspots off the list and preserves the record order, which
  // decides who gets a device named twice.
  hspot** tail = &khotspot.first;
  while (*tail) tail = &(*tail)->next;
  *tail = hs;
  return true;
}

}  // namespace

int hspot_dev_recv_hook(void* ctx, sk_buff* skb) {
  auto* hs = static_cast<hspot*>(ctx);
  datapipe* dp = READ_ONCE(hs->dp);
  if (!dp) {
    count_free(&hs->tx_nopipe, skb);
    return 1;
  }
  // The stack may have moved data past the Ethernet header. With a MAC offset of -14, back is 14
  // and the push makes the header visible again, so the frame is carried whole.
  const int back = skb_mac_header_was_set(skb) ? -skb_mac_offset(skb) : 0;
  if (back > 0) skb_push(skb, unsigned(back));
  // Counted before the length check, so a short frame shows in both tx_pkt and tx_error, while one
  // that met no pipe shows only in tx_nopipe.
  count(&hs->tx_pkt);
  if (skb->len < kEthHdr) {
    count_free(&hs->tx_error, skb);
    return 1;
  }
  if (is_ip(ethertype(skb)))
    dp_snd_packet(dp, skb);
  else
    hspot_snd_packet(hs, skb);
  return 1;
}

void hspot_gre_recv_packet(void* ctx, sk_buff* skb) {
  auto* hs = static_cast<hspot*>(ctx);
  datapipe* dp = READ_ONCE(hs->dp);
  if (!dp) {
    count_free(&hs->rx_nopipe, skb);
    return;
  }
  count(&hs->rx_pkt);
  // A decapsulated frame too short for its Ethernet header has no type.
  if (skb->len < kEthHdr) {
    count_free(&hs->rx_error, skb);
    return;
  }
  if (is_ip(ethertype(skb)))
    dp_rcv_packet(dp, skb);
  else
    hspot_rcv_packet(hs, skb);
}

// Later frames then end in hspot_snd_packet as tx_notun; the hotspot itself stays on the list.
void hspot_tunnel_destroyed(void* ctx) { WRITE_ONCE(static_cast<hspot*>(ctx)->tunnel, nullptr); }

// Adds to whatever the list already holds, so replacing the hotspots takes a khotspot_deleteall
// first. Unusable records and failed builds are freed and not counted: three records with one
// disabled give at most 2.
int khotspot_set_datapipe(datapipe* carrier, hotspotdevice* list) {
  if (!khotspot.dir) {
    khotspot.dir = kmod_procfs_add_module("hotspot");
    if (khotspot.dir) cprocfs_register_file(khotspot.dir, "hotspots", hspot_show_hotspots, nullptr);
  }
  int built = 0;
  MutexGuard g(&khotspot_lock);
  while (hotspotdevice* cfg = list) {
    // The link is taken first because both ways below give cfg up, after which it may be freed.
    list = cfg->next;
    cfg->next = nullptr;
    if (!cfg->enabled || !cfg->ifname || !cfg->gre_server_cfg.server) {
      knolt_hotspotcfg_free(&cfg);
      continue;
    }
    if (hspot_create(carrier, cfg)) built++;
  }
  return built;
}

int khotspot_set_gre_server_addresses(datapipe* carrier, const char* server, const INADDRLIST* list) {
  // The new set is gathered between begin and commit. An empty list adds nothing and so leaves the
  // server without addresses; an address that fails is logged and skipped, and the result is still
  // 0.
  dp_gre_server_change_begin(carrier, server);
  for (const INADDRLIST* l = list; l; l = l->next) {
    if (l->inaddr.family == INADDR_FAMILY_IPV4) {
      be32 a;
      memcpy(&a, l->inaddr.addr, 4);
      if (dp_gre_server_add_ipv4(carrier, server, a) < 0)
        errmsg("GRE: dp_gre_server_add_ipv4(%s,%s): failed", server, ipaddr2str(a));
    } else if (dp_gre_server_add_ipv6(carrier, server, l->inaddr.addr) < 0) {
      errmsg("GRE: dp_gre_server_add_ipv6(%s,%s): failed", server, ip6addr2str(l->inaddr.addr));
    }
  }
  dp_gre_server_change_commit(carrier, server);
  return 0;
}

void khotspot_dev_changed(net_device* dev, int gone) {
  if (!dev) return;
  MutexGuard g(&khotspot_lock);
  // Only the first hotspot with this interface name gets the event. The tests of hs->dev below
  // make a repeated up or down notice do nothing.
  hspot* hs = khotspot.first;
  while (hs && strcmp(hs->cfg->ifname, dev->name) != 0) hs = hs->next;
  if (!hs) return;
  if (!gone && !hs->dev)
    attach_dev(hs, dev);
  else if (gone && hs->dev)
    detach_dev(hs);
}

void khotspot_deleteall() {
  MutexGuard g(&khotspot_lock);
  while (hspot* hs = khotspot.first) {
    // Unlinked before it is destroyed, because hspot_destroy frees the node that holds next.
    khotspot.first = hs->next;
    hspot_destroy(hs);
  }
}

void khotspot_exit() {
  khotspot_deleteall();
  // Not under the list's lock: the directory waits for a reader of
  // "hotspots", which takes it.
  if (khotspot.dir) cprocfs_delete_dir(khotspot.dir);
  khotspot.dir = nullptr;
}

const hspot* khotspot_first() { return khotspot.first; }

void hspot_show_hotspots(void*, cprocfs_print_fn print, void* pctx) {
  MutexGuard g(&khotspot_lock);
  for (const hspot* hs = khotspot.first; hs; hs = hs->next) {
    print(pctx, "%s tunnel=%d dev=%d (%s) pipe=%d\n", hs->name, READ_ONCE(hs->tunnel) ? 1 : 0,
          READ_ONCE(hs->dev) ? 1 : 0, hs->cfg->ifname, hs->dp ? 1 : 0);
    // The counters are 32 bits wide and wrap to 0 after 4294967295; the casts only match %lu.
    print(pctx, "    TX pkt:%lu drop:%lu filtered:%lu error:%lu nopipe:%lu notun:%lu\n",
          (unsigned long)hs->tx_pkt, (unsigned long)hs->tx_drop, (unsigned long)hs->tx_filtered,
          (unsigned long)hs->tx_error, (unsigned long)hs->tx_nopipe, (unsigned long)hs->tx_notun);
    print(pctx, "    RX pkt:%lu drop:%lu filtered:%lu error:%lu nopipe:%lu\n", (unsigned long)hs->rx_pkt,
          (unsigned long)hs->rx_drop, (unsigned long)hs->rx_filtered, (unsigned long)hs->rx_error,
          (unsigned long)hs->rx_nopipe);
  }
}

void knolt_hotspot_dead(const char* name) {
  // A report made while not attached is dropped, not kept for later, so attaching does not replay
  // an earlier death or revival.
  if (READ_ONCE(knolt.net_attached)) knolt_ev_hotspot_dead(name);
}

void knolt_hotspot_alive(const char* name) {
  if (READ_ONCE(knolt.net_attached)) knolt_ev_hotspot_alive(name);
}
