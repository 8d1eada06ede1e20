/*
 * Links a LAN device to an IPsec association through an Ethernet datapipe that also serves DHCP to
 * the LAN. LAN frames enter the pipe from the packet-type hook and leave at its other end into the
 * association; decrypted packets come back through the association's receive callback and leave on
 * the device. Configuration only fills table entries. The pipe is built later, when a matching
 * association attaches or the device appears, whichever finds the device present. Packet paths
 * read an entry's pointers under RCU or with single reads, and teardown clears them before it
 * destroys the pipe.
 */
#include "core/knolt_ipsecbridge.h"

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "core/knolt.h"
#include "core/knolt_ptype.h"
#include "core/knolt_rows.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "ipv4/ipv4_ops.h"
#include "platform/net_namespace.h"
#include "platform/netdevice.h"
#include "platform/procfs.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "vpn/ipsecassoc.h"

// An entry is in use when its devname is not empty; searches skip the others and
// ipsecbridge_configure fills the first free one.
ipsecbridge_entry ipsecbridge_entries[KNOLT_IPSECBRIDGE_MAX];
DEFINE_MUTEX(ipsecbridge_lock);

namespace {

int debug_ipsecbridge;

// Two 6-byte MAC addresses and the 2-byte type.
constexpr unsigned kEthHdr = 14;
constexpr u32 kDefLease = 300;
constexpr u32 kMaxLease = 172800;

// The bounded copy the entries' name fields take.
void copy_name(char* to, size_t size, const char* from) {
  strncpy(to, from, size - 1);
  to[size - 1] = 0;
}

ipsecbridge_entry* find_locked(const char* name) {
  for (ipsecbridge_entry& e : ipsecbridge_entries)
    if (e.devname[0] && strncmp(e.assocname, name, KNOLT_IPSECBRIDGE_ASSOCNAME) == 0) return &e;
  return nullptr;
}

be32 plus(be32 a, u32 n) { return cpu_to_be32(be32_to_cpu(a) + n); }

// An entry without a tunnel pipe counts as raw IP, so the Ethernet header is then stripped on the
// way in and built on the way back.
bool tunnel_is_raw(const ipsecbridge_entry* e) {
  const datapipe* t = READ_ONCE(e->tunnel_dp);
  return !t || t->pkttype == DP_PKTTYPE_RAWIP;
}

// The LAN device's end of the pipe.
void ipsecbridge_snd_packet(void* ctx, sk_buff* skb) {
  auto* e = static_cast<ipsecbridge_entry*>(ctx);
  net_device* dev = READ_ONCE(e->dev);
  if (!dev || skb->len < kEthHdr) {
    kfree_skb(skb);
    return;
  }
  skb->dev = dev;
  // The type is rebuilt from its two bytes in network order: 0x08 and 0x00 give 0x0800, IPv4.
  skb->protocol = cpu_to_be16(u16(skb->data[12] << 8 | skb->data[13]));
  skb->pkt_type = PACKET_OUTGOING;
  dev_queue_xmit(skb);
}

void ipsecbridge_snd_packet_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }
void ipsecbridge_snd_packet_filtered(void*, sk_buff*) {}

// The association's end of the pipe: into the tunnel.
void ipsecbridge_rcv_packet(void* ctx, sk_buff* skb) {
  auto* e = static_cast<ipsecbridge_entry*>(ctx);
  if (skb->len < kEthHdr) {
    kfree_skb(skb);
    return;
  }
  // A tunnel pipe that carries Ethernet keeps the header, with the destination zeroed and the
  // tunnel pipe's own MAC as source. A raw one gets the bare IP packet.
  if (!tunnel_is_raw(e)) {
    memset(skb->data, 0, 6);
    dp_get_macaddr(READ_ONCE(e->tunnel_dp), skb->data + 6);
  } else {
    skb_pull(skb, kEthHdr);
  }
  ipsecassoc* a = READ_ONCE(e->assoc);
  // A negative result leaves the packet with this function, which then frees it, as it does when
  // no association is attached.
  if (!a || dp_ipsec_send_packet(a, skb) < 0) kfree_skb(skb);
}

void ipsecbridge_rcv_packet_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }
void ipsecbridge_rcv_packet_filtered(void*, sk_buff*) {}

constexpr const char* kModules[] = {"etherarp", "ipcheckinput", "ipfraginput", "dhcpd",
                                    "pinger",   "dphost",       "ipfragoutput"};

void knolt_show_ipsecbridge(void* arg, cprocfs_print_fn print, void* pctx) {
  const auto* e = static_cast<const ipsecbridge_entry*>(arg);
  print(pctx, "Device    : %s\n", e->devname);
  print(pctx, "Assocname : %s\n", e->assocname);
  print(pctx, "Prefix    : %s/%s\n", ipaddr2str(e->network), ipaddr2str(e->netmask));
  print(pctx, "DNS       : %s/%s\n", ipaddr2str(e->dns[0]), ipaddr2str(e->dns[1]));
}

// Frames of the LAN device (IPv4 and ARP) into the pipe's device end.
void ipsecbridge_ether_rcv(sk_buff* skb, void* arg) {
  auto* e = static_cast<ipsecbridge_entry*>(arg);
  // The read section spans the whole pass through the pipe; drop_pipe waits for it to end before
  // destroying the pipe.
  rcu_read_lock();
  datapipe* dp = READ_ONCE(e->dp);
  if (dp)
    dp_rcv_packet(dp, skb);
  else
    kfree_skb(skb);
  rcu_read_unlock();
}

// Decrypted packets of the association towards the LAN. An association
// the entry no longer carries (torn down, configured anew) reaches nobody.
void ipsecbridge_ipsec_rxfunc(ipsecassoc* a, void* ctx, sk_buff* skb) {
  auto* e = static_cast<ipsecbridge_entry*>(ctx);
  rcu_read_lock();
  datapipe* dp = READ_ONCE(e->dp);
  if (!dp || !READ_ONCE(e->dev) || READ_ONCE(e->assoc) != a) {
    kfree_skb(skb);
    rcu_read_unlock();
    return;
  }
  if (tunnel_is_raw(e)) {
    // A raw packet has no link header, so room for 14 bytes is secured before the push: 100 bytes
    // become 114. A packet from an Ethernet tunnel already has one, which is overwritten below.
    if (skb_cow_head(skb, kEthHdr)) {
      kfree_skb(skb);
      rcu_read_unlock();
      return;
    }
    skb_push(skb, kEthHdr);
  } else if (skb->len < kEthHdr) {
    kfree_skb(skb);
    rcu_read_unlock();
    return;
  }
  memset(skb->data, 0, 6);
  dp_get_macaddr(dp, skb->data + 6);
  skb->data[12] = 0x08;
  skb->data[13] = 0x00;
  dp_snd_packet(dp, skb);
  rcu_read_unlock();
}

// The device goes out of the entry: no frame enters any more, then the
// pipe goes a grace period after it was taken away.
void drop_device(ipsecbridge_entry* e) {
  if (e->dev) knolt_unregister_ptype(e->dev);
  WRITE_ONCE(e->dev, nullptr);
}

void drop_pipe(ipsecbridge_entry* e) {
  datapipe* dp = e->dp;
  if (!dp) return;
  // Unpublish, wait, destroy: new readers find null, and those already inside finish before the
  // pipe goes. Clearing live lets go_live publish a pipe built later.
  WRITE_ONCE(e->dp, nullptr);
  e->live = false;
  synchronize_net();
  dp_destroy(dp);
}

// Builds what the entry lacks with its device present: the pipe once, the
// receiver once. False when either is missing afterwards.
bool bring_up(ipsecbridge_entry* e, net_device* dev) {
  // Taken before e->dev is overwritten, since it decides below whether the receiver still has to
  // be registered.
  const bool registered = e->dev == dev;
  if (!registered && e->dev) drop_device(e);
  // Set before the pipe is built, because CreateIPSecBridgeDatapipe takes the MAC address from
  // e->dev.
  WRITE_ONCE(e->dev, dev);
  if (!e->dp) {
    datapipe* dp = CreateIPSecBridgeDatapipe(e);
    if (!dp) {
      WRITE_ONCE(e->dev, nullptr);
      return false;
    }
    WRITE_ONCE(e->dp, dp);
  }
  // Registered after the pipe is in place, so the first frames find one. On failure the pipe stays
  // in the entry for a later attempt.
  if (!registered && knolt_register_ptype(dev, KNOLT_PTYPE_ETHER, ipsecbridge_ether_rcv, e) < 0) {
    WRITE_ONCE(e->dev, nullptr);
    return false;
  }
  return true;
}

// The pipe becomes visible and serves DHCP, once.
void go_live(ipsecbridge_entry* e) {
  datapipe* dp = e->dp;
  if (!dp || e->live) return;
  e->live = true;
  if (cprocfs_dir* d = dp_cprocfs_get_dir(dp)) cprocfs_register_file(d, "ipsecbridge", knolt_show_ipsecbridge, e);
  if (knolt.procdir_ipsecbridge) dp_cprocfs_attach_dir(dp, knolt.procdir_ipsecbridge);
  dp_dhcpd_activate(dp);
}

}  // namespace

ipsecbridge_entry* ipsecbridge_find_by_assocname(const char* name) { return name ? find_locked(name) : nullptr; }

datapipe* CreateIPSecBridgeDatapipe(ipsecbridge_entry* e) {
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 1, e, ipsecbridge_snd_packet, ipsecbridge_snd_packet_drop,
                           ipsecbridge_snd_packet_filtered, e, ipsecbridge_rcv_packet, ipsecbridge_rcv_packet_drop,
                           ipsecbridge_rcv_packet_filtered);
  if (!dp) return nullptr;
  dp_setname(dp, e->assocname);
  // Modules are added before dp_create_complete; if one is refused, the half-built pipe is
  // destroyed and the caller gets null.
  for (const char* m : kModules)
    if (dp_add_module(dp, m) < 0) {
      dp_destroy(dp);
      return nullptr;
    }
  dp_create_complete(dp);
  // The first address of the network serves as the pipe's address on both sides and as the gateway
  // offered to DHCP clients.
  const be32 gw = plus(e->network, 1);
  dp_set_snd_ipaddr(dp, gw);
  dp_set_rcv_ipaddr(dp, gw);
  dp_set_netmask(dp, e->netmask);
  dp_set_ipmasq_transparent(dp);
  if (e->dev) dp_set_macaddr(dp, e->dev->dev_addr);
  dp_dhcpd_set_dnsservers(dp, e->dns[0], e->dns[1]);
  dp_dhcpd_set_gateway(dp, gw);
  // A network without room for clients offers none (rather than a count
  // that wrapped below zero).
  const u32 hosts = ~be32_to_cpu(e->netmask);
  dp_dhcpd_set_range(dp, plus(e->network, 2), hosts > 2 ? hosts - 2 : 0);
  dp_dhcpd_set_times(dp, kDefLease, kMaxLease);
  return dp;
}

// Returns 1 when no entry names this association and 0 when an entry has taken it, even if the
// device is not there yet; ipsecbridge_dev_changed then builds the pipe once it appears.
int knolt_ipsecbridge_attach(ipsecassoc* a) {
  if (!a) return 1;
  MutexGuard g(&ipsecbridge_lock);
  ipsecbridge_entry* e = find_locked(a->name);
  if (!e) return 1;
  WRITE_ONCE(e->tunnel_dp, a->module ? a->module->dp : nullptr);
  WRITE_ONCE(e->assoc, a);
  // Installed after the entry names the association, because the callback drops packets whose
  // association differs from e->assoc.
  dp_ipsec_set_rxfunc(a, ipsecbridge_ipsec_rxfunc, e);
  if (net_device* dev = __dev_get_by_name(&init_net, e->devname)) {
    if (!bring_up(e, dev) && !e->dp) return 0;
  }
  go_live(e);
  return 0;
}

void ipsecbridge_dev_changed(net_device* dev, int gone) {
  if (!dev) return;
  MutexGuard g(&ipsecbridge_lock);
  for (ipsecbridge_entry& e : ipsecbridge_entries) {
    // Matched by name, since an entry may be waiting for a device it has no pointer to. The length
    // is that of the copy copy_name stored, so a longer name still matches.
    if (!e.devname[0] || strncmp(e.devname, dev->name, KNOLT_IPSECBRIDGE_DEVNAME - 1) != 0) continue;
    if (gone) {
      // The receiver goes before the pipe, so that frames stop arriving first.
      if (e.dev == dev) drop_device(&e);
      drop_pipe(&e);
      continue;
    }
    if (bring_up(&e, dev))
      go_live(&e);
    else
      WRITE_ONCE(e.dev, nullptr);
  }
}

void ipsecbridge_configure(const ipsecbridgeconfig* list) {
  MutexGuard g(&ipsecbridge_lock);
  for (const ipsecbridgeconfig* c = list; c; c = c->next) {
    if (!c->enabled || !c->netinterface || !c->vpnconnectionname) continue;
    // An association name already in the table keeps its entry unchanged, also when the list
    // itself repeats a name. Once the table is full, further records are skipped.
    if (find_locked(c->vpnconnectionname)) continue;
    ipsecbridge_entry* e = nullptr;
    for (ipsecbridge_entry& x : ipsecbridge_entries)
      if (!x.devname[0]) {
        e = &x;
        break;
      }
    if (!e) continue;
    *e = {};
    copy_name(e->devname, sizeof e->devname, c->netinterface);
    copy_name(e->assocname, sizeof e->assocname, c->vpnconnectionname);
    // An empty name would leave the entry looking unused.
    if (!e->devname[0]) continue;
    const bool first = c->dns1 != be32{};
    e->dns[0] = first ? c->dns1 : c->dns2;
    e->dns[1] = first ? c->dns2 : be32{};
    e->network = be32(u32(c->prefix) & u32(c->netmask));
    e->netmask = c->netmask;
  }
}

void ipsecbridge_unsetup() {
  MutexGuard g(&ipsecbridge_lock);
  for (ipsecbridge_entry& e : ipsecbridge_entries) {
    // Cleared first, so decrypted packets are dropped from here on. The wipe comes last because
    // the two drops still need the entry's pointers; it also frees the entry for
    // ipsecbridge_configure.
    WRITE_ONCE(e.assoc, nullptr);
    drop_device(&e);
    drop_pipe(&e);
    e = {};
  }
}

// Only the tunnel side is detached. Device and pipe stay, LAN packets bound for the tunnel are
// freed meanwhile, and a later association of the same name can attach to the entry again.
void knolt_ipsecbridge_assoc_deleted(ipsecassoc* a) {
  MutexGuard g(&ipsecbridge_lock);
  for (ipsecbridge_entry& e : ipsecbridge_entries)
    if (e.assoc == a) {
      WRITE_ONCE(e.assoc, nullptr);
      WRITE_ONCE(e.tunnel_dp, nullptr);
    }
}

// debug hook: "ipsecbridge"
void knolt_ipsecbridge_set_debug(int value) { WRITE_ONCE(debug_ipsecbridge, value); }
