/*
 * Implements the handlers behind the command table at the end: each row gives an ioctl code, the
 * form and length of its argument and the function that serves it. A handler reads big-endian
 * fields at fixed offsets of the record, or takes the bare value, finds the interface and passes
 * the work to the interface layer, turning its answer into the command's result. The handlers
 * share two globals: dslglob has the interface table and LAN records, knolt the VCC slots, connect
 * blocks and configuration copies. An interface is created, bound to a slot, then finished;
 * destroying it unlinks it, waits for readers and only then frees it.
 */
#include "core/knolt_ioctl_iface.h"

// The DHCP client's option-90 mode names meet the configuration's own
// enumerators of the same names; this file uses neither set by name.
#define auth_none dhcpc_auth_none
#define auth_token dhcpc_auth_token
#define auth_delayed dhcpc_auth_delayed
#include "ipv4/dhcpc.h"
#undef auth_none
#undef auth_token
#undef auth_delayed

#include <cstring>

#include "config/config.h"
#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/dsliface_pipes.h"
#include "connection/netiface.h"
#include "core/knolt.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_net.h"
#include "ipv6/ipv6_ops.h"
#include "lan/igmpcompr.h"
#include "nat/pcp.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "platform/rcu.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "qos/nqos_standin.h"
#include "support/kmod_packettrace.h"
#include "vpn/ipsecassoc.h"

namespace {

// The LAN devices' IGMP proxies send upstream through the core.
const struct igmpcbs igmpcbs = {nullptr, nullptr, 0, igmp_send, nullptr, nullptr};

// ---- LAN-facing devices ----

void trace_lan_record(netiface* rec, unsigned index) {
  // These three settings describe the shared router trace point, not this record, so each device
  // repeats them with the same values.
  kmod_packettrace_set_pcapencap(KMOD_PACKETTRACE_ROUTER, KMOD_PCAP_LINKTYPE_RAW);
  kmod_packettrace_set_type(KMOD_PACKETTRACE_ROUTER, kmod_packettrace_type_router);
  kmod_packettrace_set_name(KMOD_PACKETTRACE_ROUTER, "dsl");
  kskbtrace* h = kskbtrace_alloc("netiface.%s", rec->name);
  if (!h) return;  // the device works untraced
  kskbtrace_set_type(h, "netiface");
  kskbtrace_set_pcapencap(h, KMOD_PCAP_LINKTYPE_RAW);
  // The handle is named after the record but its trace interface after the table index: guest0 at
  // index 1 gives "netiface.guest0" and "traceN1".
  kskbtrace_set_ifname(h, "traceN%d", int(index));
  kskbtrace_set_autoactivate(h, 1);
  kskbtrace_cfgcomplete(h);
  rec->trace = h;
}

// The device of one named record: its IGMP proxy, the device itself and
// its trace handle.
int make_lan_device(netiface* rec, unsigned index) {
  // Finds a name used twice. For two records named lan1, the first finds itself without a device
  // and goes on; the second finds the first, which has one by now, and fails.
  const netiface* first = netiface_find(rec->name);
  if (first && first->dev) return -EEXIST;
  rec->igmp = igmpcompr_init(&igmpcbs, rec->ipaddr, KNOLT_LAN_IGMP_MTU, rec);
  if (!rec->igmp) return -ENOMEM;
  // Version 0 means no upstream parameters were kept; the proxy then stays as igmpcompr_init made
  // it.
  if (knolt.igmp_upstream_version)
    igmpcompr_set_igmp_params(rec->igmp, knolt.igmp_upstream_version, knolt.igmp_upstream_robustness,
                              u32(knolt.igmp_upstream_query_interval));
  igmpcompr_cprocfs_add(rec->igmp, rec->procdir);
  // The trace handle is there before the device: its packet roads read it
  // from the moment it is up.
  trace_lan_record(rec, index);
  rec->rx_napi = rec->tx_napi = 1;
  // A failure here leaves the proxy and the trace handle on the record; setup() removes them
  // through knolt_net_exit.
  if (int err = knolt_netiface_create_dev(rec)) return err;
  rec->dev->hard_header_len = rec->linkhdrlen;
  rec->dev->needed_headroom = KNOLT_LAN_EXTRA_ROOM;
  return 0;
}

int make_lan_devices(const ifaceconfig* lan, const servercfg* srv) {
  // Devices of an earlier set-up are still registered: their routing
  // pipes must not be replaced under them (the error path removes them).
  for (const netiface& rec : dslglob.netifaces)
    if (rec.dev) return -EEXIST;
  if (knolt_create_netifaces(lan, srv) < 0) return -ENOMEM;
  nqos_set_igmp_snoop_hook(igmp_recv_snoop_hook);
  for (unsigned i = 0; i < NETIFACE_MAX; i++) {
    netiface& rec = dslglob.netifaces[i];
    // An unnamed slot is skipped but still counted, so trace numbers follow the slot and not the
    // number of devices made.
    if (!rec.name[0]) continue;
    if (int err = make_lan_device(&rec, i)) return err;
  }
  return 0;
}

// The 8-byte record has the user pointer of the LAN records at 0 and that of the server
// configuration at 4. The set-up is all or nothing: the first error ends it.
int setup(target_ulong, u8* rec) {
  ifaceconfig* lan = nullptr;
  servercfg* srv = nullptr;
  int err = 0;
  const uptr ulan = to_uptr(get_be32(rec)), usrv = to_uptr(get_be32(rec + 4));
  if (config_copystruct_from_user(QN4CFG_ifaceconfig_struct, &ulan, &lan) != 0 ||
      config_copysinglestruct_from_user(QN4CFG_servercfg_struct, &usrv, &srv) != 0)
    err = -EFAULT;
  if (!err) err = make_lan_devices(lan, srv);
  // Every error comes here, a failed copy or a repeated set-up included, so LAN devices that were
  // already up are removed as well.
  if (err) {
    knolt_net_exit();
  } else {
    knolt_net_attach();
    nolt_setup_complete();
    // The new epoch comes before the announcement, since PCP clients judge by the epoch whether
    // their mappings still exist.
    pcp_nl_new_epoch();
    pcp_nl_generate_announce();
  }
  // Both copies are freed on success too, so nothing the set-up builds may keep a pointer into
  // them. After a failed copy either may be null.
  if (lan) QN4CFG_ifaceconfig_free(&lan);
  if (srv) QN4CFG_servercfg_free(&srv);
  return err;
}

int reset(target_ulong, u8*) {
  // Stays set until the daemon closes the device.
  knolt_set_noforward(1);
  // The command already runs under knolt_mutex, hence the locked form of the teardown.
  knolt_unsetup_locked();
  return 0;
}

// ---- life cycle of an interface ----

template <typename T>
void free_kept(T*& kept, void (*free_fn)(T**)) {
  // Null is skipped and the pointer is cleared afterwards, so a second call on the same variable
  // does nothing.
  if (kept) free_fn(&kept);
  kept = nullptr;
}

// The copies of one creation, released together on failure.
struct create_cfgs {
  dslifaceconfig* dsl = nullptr;
  ifaceconfig* ifc = nullptr;
  servercfg* srv = nullptr;
  pppcfg_target* ppp = nullptr;
  // Nothing calls this automatically: each way out of iface_create has to. A member set to null
  // beforehand has a new owner and is left alone.
  void release() {
    free_kept(dsl, knolt_dslifacecfg_free);
    free_kept(ifc, QN4CFG_ifaceconfig_free);
    free_kept(srv, QN4CFG_servercfg_free);
    free_kept(ppp, PPPCFG_pppcfg_target_free);
  }
  // Copies in turn and stops at the first failure; what was copied by then stays in the members
  // for release(). Only the PPP pointer at offset 28 may be null, which leaves ppp null.
  int copy(const u8* rec) {
    const uptr udsl = to_uptr(get_be32(rec + 4)), uifc = to_uptr(get_be32(rec + 20)),
               usrv = to_uptr(get_be32(rec + 24)), uppp = to_uptr(get_be32(rec + 28));
    if (config_copysinglestruct_from_user(QN4CFG_dslifaceconfig_struct, &udsl, &dsl) != 0 ||
        config_copysinglestruct_from_user(QN4CFG_ifaceconfig_struct, &uifc, &ifc) != 0 ||
        config_copysinglestruct_from_user(QN4CFG_servercfg_struct, &usrv, &srv) != 0 ||
        (!uppp.is_null() && config_copysinglestruct_from_user(PPPCFG_pppcfg_target_struct, &uppp, &ppp) != 0))
      return -EFAULT;
    return 0;
  }
};

bool is_ipv6_internet(u32 nr) { return nr == READ_ONCE(dslglob.special[DSLIFACE_SPECIAL_IPV6]); }

// The URL filter's local proxy address goes to the IPv6 Internet
// interface's pipe as soon as it has one.
void give_local_proxy(dslinterface* iface) {
  // Called after creation and again after binding. An interface without a pipe gets nothing here,
  // so the later call is the one that delivers the address.
  if (!is_ipv6_internet(iface->number)) return;
  if (datapipe* dp = dslinterface_get_pipe(iface)) dp_ip6_fw_user_set_local_proxy_ipv6(dp, knolt.local_proxy_ipv6);
}

int iface_create(target_ulong, u8* rec) {
  const u32 nr = get_be32(rec);
  // The range is tested first, so the lookup never sees a number past the table. Number 16 and an
  // occupied slot give the same -EEXIST.
  if (nr >= KNOLT_MAX_IFACE || dsliface_lookup(nr)) return -EEXIST;
  if (!get_be32(rec + 4) || !get_be32(rec + 20) || !get_be32(rec + 24)) return -EINVAL;
  create_cfgs c;
  if (int err = c.copy(rec)) {
    c.release();
    return err;
  }
  dslinterface* iface;
  {
    // The mutex covers the interface's entry into the table and the two fields set after it, so no
    // other holder meets it half set up.
    KnoltVccLock l;
    iface = dslinterface_create(nr, c.dsl, rec + 8, rec + 14, c.ifc, c.srv, c.ppp, get_be32(rec + 32),
                                get_be32(rec + 36));
    if (iface) {
      iface->daemonflags = get_be32(rec + 40);
      // Only the creation reads the LAN record: its copy goes now.
      iface->ifcfg = nullptr;
    }
  }
  if (!iface) {
    c.release();
    return -ENOMEM;
  }
  // The slot was empty, so copies still kept under this number belong to no live interface. They
  // go before the pointers are overwritten, which would otherwise lose them.
  knolt_release_kept_cfgs(nr);
  knolt.pppcfg[nr] = c.ppp;
  knolt.dslifacecfg[nr] = c.dsl;
  knolt.srvcfg[nr] = c.srv;
  // From here knolt owns these three, and the interface goes on using them. Clearing the members
  // leaves only the LAN copy for release() to free.
  c.ppp = nullptr;
  c.dsl = nullptr;
  c.srv = nullptr;
  c.release();
  give_local_proxy(iface);
  return 0;
}

int iface_attach_vcc(target_ulong, u8* rec) {
  const s32 nr = s32(get_be32(rec));
  const s32 vccnr = s32(get_be32(rec + 4));
  if (nr < 0 || nr >= KNOLT_MAX_IFACE) return -EINVAL;
  KnoltVccLock l;
  dslinterface* iface = dsliface_lookup(u32(nr));
  if (!iface) return -ESRCH;
  // -1 asks for a binding without a slot; whether that is possible is the layer's decision, and an
  // Ethernet interface gets -EINVAL.
  if (vccnr == -1) return dslinterface_attach_vcc(iface, nullptr);
  if (vccnr < 0 || vccnr >= KNOLT_MAX_VCC) return -EINVAL;
  knolt_vcc* vcc = &knolt.vccs[vccnr];
  // The acquire load keeps the later reads of the slot from running ahead of the check that it is
  // allocated.
  if (!(__atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_ALLOCATED)) return -ESRCH;
  if (int err = dslinterface_attach_vcc(iface, vcc)) return err;
  // A group number outside the table means the slot has no sync group. If the group is already in
  // sync, its showtime came before this binding, so it is repeated for the new interface.
  if (vcc->sync_group < KNOLT_MAX_SYNCGROUP) {
    const knolt_syncgroup& g = knolt.syncgroups[vcc->sync_group];
    if (g.insync) dslinterface_showtime(iface, u32(g.showtime));
  }
  give_local_proxy(iface);
  return 0;
}

// An empty slot has nothing to detach: the call would be handed a null
// interface.
int iface_detach_vcc(target_ulong arg, u8*) {
  if (arg >= KNOLT_MAX_IFACE) return -EINVAL;
  KnoltVccLock l;
  if (dslinterface* iface = dsliface_lookup(u32(arg))) dslinterface_detach_vcc(iface);
  return 0;
}

// Packet paths, the PCP tasklet and the QoS lookups find interfaces in
// the table or through the slot: both links go first, and only once every
// section that may still hold the interface has ended is it freed.
int iface_destroy(target_ulong arg, u8*) {
  dslinterface* iface;
  if (int err = knolt_check_iface(arg, &iface)) return err;
  {
    KnoltVccLock l;
    rcu_assign_pointer(dslglob.ifaces[arg], nullptr);
    dslinterface_detach_vcc(iface);
    dsliface_unlink_vcc(iface);
  }
  // The wait runs without the VCC mutex, so its other users are not held up. knolt_mutex, held for
  // the whole command, keeps a creation from filling the slot meanwhile.
  synchronize_net();
  {
    KnoltVccLock l;
    dslinterface_destroy(iface);
  }
  // Last, because the interface's config and srvcfg point at these same copies until it is
  // destroyed.
  knolt_release_kept_cfgs(arg);
  return 0;
}

int finish_setup(target_ulong arg, u8*) {
  // Tested here because knolt_check_iface answers -ESRCH for a number out of range: 16 gives
  // -ERANGE, an empty slot -ESRCH. An interface without a pipe ends in -ENOMEM below.
  if (arg >= KNOLT_MAX_IFACE) return -ERANGE;
  dslinterface* iface;
  if (int err = knolt_check_iface(arg, &iface)) return err;
  return dslinterface_finish_setup(iface) < 0 ? -ENOMEM : 0;
}

int delete_pa_nodes(target_ulong, u8*) {
  // As in reset(), the flag is still set when the command returns.
  knolt_set_noforward(1);
  // The accelerator needs its second only when it had a node to let go.
  bool any = false;
  for (dslinterface* i : dslglob.ifaces)
    if (i && dsliface_delete_node(i)) any = true;
  if (any) msleep(KNOLT_PA_NODES_SLEEP_MS);
  return 0;
}

// ---- connection steering ----

// A value row on the interface of the number the argument gives.
template <int (*F)(dslinterface*)>
int on_iface(target_ulong arg, u8*) {
  // Turns a function on an interface into a table handler. F runs only for an existing interface;
  // otherwise the lookup's error is the answer.
  dslinterface* iface;
  if (int err = knolt_check_iface(arg, &iface)) return err;
  return F(iface);
}

// Negative answers of the count-like queries become 65535.
int or_65535(int v) { return v < 0 ? 65535 : v; }

// The layer's code goes back unchanged and may be positive: 5 before showtime, 17 while the
// number's connect block is set.
int connect_iface(dslinterface* i) { return dslinterface_connect(i); }
int disconnect_iface(dslinterface* i) {
  dslinterface_disconnect(i);
  return 0;
}
int is_connected(dslinterface* i) { return dslinterface_is_connected(i); }
int is_disconnected(dslinterface* i) { return dslinterface_is_disconnected(i); }
// An answer with all bits set becomes -1 in the cast and so 65535.
int get_inactivity(dslinterface* i) { return or_65535(int(dslinterface_get_act_inactivity(i))); }
// Any failure becomes -ESRCH, a missing routing pipe included, so the daemon cannot tell it from
// an unknown interface.
int routing_on(dslinterface* i) { return dslinterface_set_routing(i, 1) ? -ESRCH : 0; }
int routing_off(dslinterface* i) { return dslinterface_set_routing(i, 0) ? -ESRCH : 0; }
int routing_off_noflush(dslinterface* i) { return or_65535(dslinterface_disable_routing_no_flush(i)); }
template <u32 On>
int route_control_auto(dslinterface* i) {
  dslinterface_set_route_control_automatic(i, On);
  return 0;
}
// The sense is inverted: 1 switches dial on demand off, so the OFF command uses ondemand<1> and
// the ON command ondemand<0>.
template <u32 Off>
int ondemand(dslinterface* i) {
  dslinterface_disable_ondemand(i, Off);
  return 0;
}
int dhcp_inform(dslinterface* i) {
  // An interface that is not bound yet has no pipe; the command still answers 0.
  dp_dhcpc_trigger_inform(dslinterface_get_pipe(i));
  return 0;
}
int dhcp_inform_abort(dslinterface* i) {
  dp_dhcpc_abort_inform(dslinterface_get_pipe(i));
  return 0;
}
int disable(dslinterface* i) {
  dslinterface_set_enable(i, 0);
  return 0;
}
int enable_dhcp(dslinterface* i) {
  dslinterface_enable_dhcp(i);
  return 0;
}

int connect_ipversion(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int err = knolt_check_iface_signed(s32(get_be32(rec)), &iface)) return err;
  const u32 version = get_be32(rec + 4), action = get_be32(rec + 8);
  // Both values index the table below, so this check also guards the array. Version 1 with action
  // 0 picks dslinterface_connect_ipv6.
  if (version > 1 || action > 1) return -EINVAL;
  static void (*const calls[2][2])(dslinterface*) = {
      {dslinterface_connect_ipv4, dslinterface_disconnect_ipv4},
      {dslinterface_connect_ipv6, dslinterface_disconnect_ipv6},
  };
  calls[version][action](iface);
  return 0;
}

// The array has one entry per interface number: a larger number would
// write past it.
int set_connect_block(target_ulong, u8* rec) {
  const u32 nr = get_be32(rec);
  if (nr >= KNOLT_MAX_IFACE) return -EINVAL;
  // The interface need not exist: a block can be set before creation, and it outlives the
  // interface.
  WRITE_ONCE(knolt.connect_block[nr], int(get_be32(rec + 4)));
  return 0;
}

int set_enable(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int err = knolt_check_iface_signed(s32(get_be32(rec)), &iface)) return err;
  // The value selects the families: 2 leaves IPv4 disabled and IPv6 enabled, and 0 is what
  // disable() passes.
  dslinterface_set_enable(iface, get_be32(rec + 4));
  return 0;
}

int iface_showtime(target_ulong, u8* rec) {
  const s32 nr = s32(get_be32(rec));
  dslinterface* iface;
  if (int err = knolt_check_iface_signed(nr, &iface)) return err;
  // A nonzero word at 4 reports showtime, with its argument at 8; zero reports sync loss, for
  // which the word at 8 is ignored.
  if (get_be32(rec + 4)) {
    dslinterface_showtime(iface, get_be32(rec + 8));
    return 0;
  }
  {
    KnoltVccLock l;
    dslinterface_sync_lost(iface);
  }
  // Losing sync on the IPsec interface also ends the associations. They are deleted while their
  // layer is still up, and the layer is closed after that.
  if (u32(nr) == READ_ONCE(dslglob.special[DSLIFACE_SPECIAL_IPSEC])) {
    ipsecassoc_deleteall(1, 1);
    ipsecassoc_exit();
  }
  return 0;
}

int flush_sessions(target_ulong, u8* rec) {
  dslinterface* iface;
  if (int err = knolt_check_iface(get_be32(rec), &iface)) return err;
  dsliface_flush_sessions(iface);
  return 0;
}

// For arguments without user pointers: the pointer count is 0 and the offset list empty. A command
// whose record holds pointers needs a full row, as the set-up has with 2 pointers at 0 and 4.
#define ROW(c, form, len, fn) {c, #c, KNOLT_CMD_LOCKED, form, len, 0, 0, {}, fn}
#define VALUE(c, fn) ROW(c, KNOLT_ARG_VALUE, 0, fn)
#define RECORD(c, len, fn) ROW(c, KNOLT_ARG_RECORD, len, fn)

}  // namespace

void knolt_release_kept_cfgs(u32 nr) {
  // A number outside the tables is ignored. For a valid one, no live interface may still use the
  // kept copies.
  if (nr >= KNOLT_MAX_IFACE) return;
  free_kept(knolt.pppcfg[nr], PPPCFG_pppcfg_target_free);
  free_kept(knolt.dslifacecfg[nr], knolt_dslifacecfg_free);
  free_kept(knolt.srvcfg[nr], QN4CFG_servercfg_free);
}

// Each length must equal the size in the command's _IOW code, and the pointer offsets those its
// handler reads. Create, attach and detach share number 32 and differ only in size (44, 8 and 4),
// so a row has to be found by the whole code.
const knolt_cmd knolt_iface_cmds[] = {
    {KNOLT_IOC_SETUP, "KNOLT_IOC_SETUP", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 2, {0, 4}, setup},
    VALUE(KNOLT_IOC_RESET, reset),
    {KNOLT_IOC_IFACE_CREATE, "KNOLT_IOC_IFACE_CREATE", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 44, 0, 4, {4, 20, 24, 28},
     iface_create},
    RECORD(KNOLT_IOC_IFACE_ATTACH_VCC, 8, iface_attach_vcc),
    VALUE(KNOLT_IOC_IFACE_DETACH_VCC, iface_detach_vcc),
    VALUE(KNOLT_IOC_IFACE_DESTROY, iface_destroy),
    VALUE(KNOLT_IOC_CONNECT, on_iface<connect_iface>),
    VALUE(KNOLT_IOC_DISCONNECT, on_iface<disconnect_iface>),
    VALUE(KNOLT_IOC_IS_CONNECTED, on_iface<is_connected>),
    VALUE(KNOLT_IOC_IS_DISCONNECTED, on_iface<is_disconnected>),
    RECORD(KNOLT_IOC_CONNECT_IPVERSION, 12, connect_ipversion),
    RECORD(KNOLT_IOC_SET_CONNECT_BLOCK, 8, set_connect_block),
    VALUE(KNOLT_IOC_GET_INACTIVITY, on_iface<get_inactivity>),
    VALUE(KNOLT_IOC_ROUTING_ON, on_iface<routing_on>),
    VALUE(KNOLT_IOC_ROUTING_OFF, on_iface<routing_off>),
    VALUE(KNOLT_IOC_ROUTING_OFF_NOFLUSH, on_iface<routing_off_noflush>),
    VALUE(KNOLT_IOC_ROUTE_CONTROL_AUTO_ON, on_iface<route_control_auto<1>>),
    VALUE(KNOLT_IOC_ROUTE_CONTROL_AUTO_OFF, on_iface<route_control_auto<0>>),
    VALUE(KNOLT_IOC_FINISH_SETUP, finish_setup),
    VALUE(KNOLT_IOC_DELETE_PA_NODES, delete_pa_nodes),
    VALUE(KNOLT_IOC_ONDEMAND_OFF, on_iface<ondemand<1>>),
    VALUE(KNOLT_IOC_ONDEMAND_ON, on_iface<ondemand<0>>),
    VALUE(KNOLT_IOC_DHCP_INFORM, on_iface<dhcp_inform>),
    VALUE(KNOLT_IOC_DHCP_INFORM_ABORT, on_iface<dhcp_inform_abort>),
    RECORD(KNOLT_IOC_SET_ENABLE, 8, set_enable),
    VALUE(KNOLT_IOC_DISABLE, on_iface<disable>),
    RECORD(KNOLT_IOC_IFACE_SHOWTIME, 12, iface_showtime),
    RECORD(KNOLT_IOC_FLUSH_SESSIONS, 4, flush_sessions),
    VALUE(KNOLT_IOC_ENABLE_DHCP, on_iface<enable_dhcp>),
};
// The header declares the array without a size, so other files need this count to walk it.
const unsigned knolt_iface_ncmds = sizeof knolt_iface_cmds / sizeof knolt_iface_cmds[0];

void knolt_destroy_all_ifaces() {
  // Holds the interfaces between unlinking and freeing, when the table no longer does. One wait
  // then serves them all, where iface_destroy waits for each.
  dslinterface* gone[DSLIFACE_MAX] = {};
  bool any = false;
  {
    KnoltVccLock l;
    for (u32 n = 0; n < DSLIFACE_MAX; n++) {
      dslinterface* iface = dslglob.ifaces[n];
      if (!iface) continue;
      rcu_assign_pointer(dslglob.ifaces[n], nullptr);
      dslinterface_detach_vcc(iface);
      dsliface_unlink_vcc(iface);
      gone[n] = iface;
      any = true;
    }
  }
  // With nothing unlinked there are no readers to wait for.
  if (!any) return;
  synchronize_net();
  // Taken again for the freeing, after the wait ran without it. The kept configuration copies are
  // not touched here, and must last until these interfaces are destroyed.
  KnoltVccLock l;
  for (dslinterface* iface : gone)
    if (iface) dslinterface_destroy(iface);
}
