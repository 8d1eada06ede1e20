// LAN routing records with their routing pipes and /proc files, the
// datapipe parameter helpers and the access-rule text helpers.
#include "connection/netiface.h"

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_pipes.h"
#include "connection/dsliface_rules.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "nat/iproute.h"
#include "platform/errno.h"
#include "platform/smp.h"
#include "support/kmod_procfs.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

namespace {

constexpr dp_event kRouteVersionChanged = dp_event(0x4100);

void route_snd_packet(void*, sk_buff* skb) {
  // The routing modules take every packet in send direction.
  bugmsg("route_snd_packet: %s", dsliface_iph_text(skb));
}
void route_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }
// The context is the record given as receive context when the pipe was made; the core takes over
// the packet together with it.
void route_rcv_packet(void* ctx, sk_buff* skb) {
  dslenv->dslcb_netiface_recv_ip_packet(static_cast<netiface*>(ctx), skb);
}

// Returns the table to its empty state. It also copes with a set only half built: a record whose
// pipe could not be made has a null pipe and is just cleared.
void destroy_records() {
  for (u32 i = 0; i < dslglob.nnetifaces; i++) {
    netiface& n = dslglob.netifaces[i];
    // Once the datapipe environment is gone it has destroyed every pipe.
    if (n.pipe && dpenv) {
      // The notifier is registered under the record's address, so it has to go while both the pipe
      // and the record are still valid.
      dp_unregister_notifier(n.pipe, &n, netiface_routeversion_changed);
      dp_destroy(n.pipe);
    }
    if (n.procdir) cprocfs_delete_dir(n.procdir);
  }
  // Goes over the whole table, not just the used part, so that no stale pipe or directory is left
  // in a record used later.
  for (netiface& n : dslglob.netifaces) {
    n.name[0] = 0;
    n.ipaddr = be32{};
    n.pipe = nullptr;
    n.linkhdrlen = 0;
    n.procdir = nullptr;
    n.rx_napi = n.tx_napi = 0;
  }
  dslglob.nnetifaces = 0;
}

// The routing pipe answers unroutable IPv6 packets itself; those answers
// need a link-local source or the pipe drops them.
void set_linklocal(datapipe* dp) {
  // Builds fe80::1: the prefix in the first two bytes, 1 in the last, zeros between.
  u8 ll[16] = {0xfe, 0x80};
  ll[15] = 1;
  dp_set_ipv6_linklocal(dp, ll, nullptr);
}

}  // namespace

netiface* netiface_find(const char* name) {
  // An entry configured without a name is stored with an empty one; an empty search must not find
  // it.
  if (!name || !*name) return nullptr;
  for (u32 i = 0; i < dslglob.nnetifaces; i++)
    if (!strcmp(dslglob.netifaces[i].name, name)) return &dslglob.netifaces[i];
  return nullptr;
}

datapipe* dproute_create_datapipe(const char* name, be32 addr, void (*snd)(void*, sk_buff*),
                                  void (*snd_drop)(void*, sk_buff*, u32), void* snd_ctx, void (*rcv)(void*, sk_buff*),
                                  void (*rcv_drop)(void*, sk_buff*, u32), void* rcv_ctx) {
  // Returns a completed pipe or null. Each failing step destroys the pipe here, so a caller has
  // nothing to clean up after null.
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, DP_SEC_HOST, snd_ctx, snd, snd_drop, nullptr, rcv_ctx, rcv, rcv_drop,
                           nullptr);
  if (!dp) return nullptr;
  // The first step to return non-zero ends the chain. Modules and settings come before
  // dp_create_complete, which closes the set-up.
  if (dp_setname(dp, name) || dp_add_module(dp, "iproute") || dp_add_module(dp, "ipfragoutput") ||
      dp_add_module(dp, "ip6_route")) {
    dp_destroy(dp);
    return nullptr;
  }
  dp_set_ipmasq_transparent(dp);
  dp_set_ipaddr(dp, addr, addr);
  set_linklocal(dp);
  dsliface_pipe_debug(dp);
  if (dp_create_complete(dp)) {
    dp_destroy(dp);
    return nullptr;
  }
  return dp;
}

// Rebuilds all records in two passes, names and /proc files first and then the pipes. A null list
// just clears the table. After -1 the records made so far stay in place, and the next call removes
// them.
int knolt_create_netifaces(const ifaceconfig* ifaces, const servercfg* srvcfg) {
  destroy_records();
  if (!ifaces) return 0;
  // Entries beyond NETIFACE_MAX are left out without an error.
  for (const ifaceconfig* c = ifaces; c && dslglob.nnetifaces < NETIFACE_MAX; c = c->next) {
    netiface& n = dslglob.netifaces[dslglob.nnetifaces++];
    snprintf(n.name, sizeof n.name, "%s", c->name ? c->name : "");
    n.ipaddr = c->ipaddr;
    // The files are optional: without the parent directory, or when this one can't be made, the
    // record works with a null procdir.
    if (dslglob.netiface_dir && (n.procdir = cprocfs_add_dir(dslglob.netiface_dir, n.name))) {
      cprocfs_register_file(n.procdir, "status", netiface_show, &n);
      cprocfs_register_control(n.procdir, "napi_control", netiface_napi_control_help, netiface_napi_control, &n);
    }
  }
  for (u32 i = 0; i < dslglob.nnetifaces; i++) {
    netiface& n = dslglob.netifaces[i];
    char name[32];
    // A record named "lan" gets the pipe "datapipe-lan".
    snprintf(name, sizeof name, "datapipe-%s", n.name);
    n.pipe = dproute_create_datapipe(name, srvcfg ? srvcfg->dns1 : be32{}, route_snd_packet, route_drop, &n,
                                     route_rcv_packet, route_drop, &n);
    if (!n.pipe) return -1;
    if (n.procdir) dp_cprocfs_attach_dir(n.pipe, n.procdir);
    dp_ipxfrm_attach_context(n.pipe, &ipsecglob);
    // The record is passed along so that the notifier can tell which LAN's routes changed.
    dp_register_notifier(n.pipe, kRouteVersionChanged, &n, netiface_routeversion_changed);
    dp_iproute_set_send_unreach(n.pipe, 1);
  }
  return 0;
}

// In routes_added bit 1 stands for IPv4 routes and bit 2 for IPv6 routes, so 3 means both were
// registered.
void dslinterface_remove_from_route_datapipe(dslinterface* iface) {
  netiface* n = iface->netiface;
  // Once the datapipe environment is gone its pipes are too.
  if (!n || !iface->pipe || !n->pipe || !dpenv) return;
  // Only what the finish registered is there to remove.
  if (dp_ip6_enabled(iface->pipe) && (iface->routes_added & 2)) {
    // Routes are switched off before they are deleted, in both families.
    dp_ip6_route_routes_enable(n->pipe, iface->pipe, 0);
    dp_ip6_route_del_routes(n->pipe, iface->pipe);
  }
  if (dp_ip4_enabled(iface->pipe) && (iface->routes_added & 1)) {
    dp_iproute_routes_enable(n->pipe, iface->pipe, 0);
    dp_iproute_del_routes(n->pipe, iface->pipe);
  }
  // Cleared so that a second call finds nothing to remove.
  iface->routes_added = 0;
}

// Sessions of the interfaces routed through the changed record are flushed, since they may still
// follow the old routes; interfaces on other records keep theirs.
void netiface_routeversion_changed(datapipe*, void* rec) {
  for (dslinterface* i : dslglob.ifaces)
    if (i && i->netiface == rec) tez_pa_flush_sessions_for_dev(&i->pa_dev);
}

void netiface_show(void* rec, cprocfs_print_fn print, void* ctx) {
  const netiface* n = static_cast<const netiface*>(rec);
  char addr[16];
  // Converted to host order first, so the top byte is the first number of the dotted text whatever
  // the machine's byte order.
  const u32 a = be32_to_cpu(n->ipaddr);
  snprintf(addr, sizeof addr, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  print(ctx, "Name           : %s\n", n->name);
  print(ctx, "IP address     : %s\n", addr);
  print(ctx, "Encap length   : %hu\n", n->linkhdrlen);
  print(ctx, "recv NAPI      : %d\n", n->rx_napi);
  print(ctx, "xmit NAPI      : %d\n", n->tx_napi);
  // Queues are shown for at most four CPUs, and a record without queues prints 0 for each.
  const unsigned cpus = num_possible_cpus() < 4 ? num_possible_cpus() : 4;
  for (unsigned cpu = 0; cpu < cpus; cpu++) {
    print(ctx, "recv qlen %2d   : %d\n", int(cpu), n->rxq ? int(skb_queue_len(&n->rxq[cpu])) : 0);
    print(ctx, "xmit qlen %2d   : %d\n", int(cpu), n->txq ? int(skb_queue_len(&n->txq[cpu])) : 0);
  }
}

void netiface_napi_control_help(void* rec, cprocfs_print_fn print, void* ctx) {
  const netiface* n = static_cast<const netiface*>(rec);
  print(ctx, "recv 1/0 (current %d) - disable NAPI via knolt_net_recv\n", n->rx_napi);
  print(ctx, "xmit 1/0 (current %d) - disable NAPI via knolt_net_xmit\n", n->tx_napi);
}

// The written value says "disable": NAPI stays on only for "0".
int netiface_napi_control(void* rec, int argc, char** argv) {
  netiface* n = static_cast<netiface*>(rec);
  if (argc < 1) return -EBADR;
  // The argument is compared as text: "recv 0" stores 1, while "recv 1", "recv 00" and a bare
  // "recv" store 0. An unknown first word is refused before anything is stored.
  const u8 flag = argc >= 2 && !strcmp(argv[1], "0") ? 1 : 0;
  if (!strcmp(argv[0], "recv")) n->rx_napi = flag;
  else if (!strcmp(argv[0], "xmit")) n->tx_napi = flag;
  else return -EBADR;
  return 0;
}

