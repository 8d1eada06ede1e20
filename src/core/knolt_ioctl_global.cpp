/*
 * Carries out the control commands that act on the module as a whole: PPPoE pass-through, product
 * data, IGMP, LISP, hotspots, address tables and the online check. The table at the end ties each
 * command number to its argument form, record length, locking and handler. A handler gets either a
 * plain value in arg or a record in rec, whose numbers are big-endian, and then updates the shared
 * state in knolt and dslglob or calls the subsystem concerned. Pass-through needs an order: its
 * configuration must be set before the start and cannot be replaced until the stop.
 */
#include "core/knolt_ioctl_global.h"

#include <cstring>

#include "config/config.h"
#include "config/schemas/onlinecheckcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/pppoefw.h"
#include "core/khotspot.h"
#include "core/knolt.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_event.h"
#include "core/knolt_prefixtab.h"
#include "core/knolt_sender.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "lan/igmpcompr.h"
#include "nat/iproute.h"
#include "nat/pcp.h"
#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "rules/tez_clfy.h"
#include "support/stringlist.h"

namespace {

// ---------------------------------------------------------------------------
// PPPoE pass-through

int pppoefw_config(target_ulong arg, u8*) {
  // Refused while pass-through runs, so that the configuration handed to pppoefw_init() is not
  // freed during its use.
  if (knolt.pppoefw_vcc) return -EBUSY;
  if (!arg) {
    knolt_free_pppoefwcfg();
    return 0;
  }
  const uptr from = to_uptr(u32(arg));
  pppoefwconfig* copy = nullptr;
  // The new configuration is copied completely before the old one is freed, so a bad user pointer
  // leaves the old one in force. The free on failure releases whatever part had been copied.
  if (config_copystruct_from_user(QN4CFG_pppoefwconfig_struct, &from, &copy)) {
    config_freestruct(QN4CFG_pppoefwconfig_struct, &copy);
    return -EFAULT;
  }
  knolt_free_pppoefwcfg();
  knolt.pppoefwcfg = copy;
  return 0;
}

int pppoefw_wan_send(void*, sk_buff* skb) { return dsl_send_frame(nullptr, skb); }

int pppoefw_start(target_ulong arg, u8*) {
  if (knolt.pppoefw_vcc) return -EEXIST;
  knolt_vcc* vcc;
  if (knolt_check_vcc(u32(arg), &vcc)) return -EINVAL;
  // A slot that is already attached cannot carry pass-through as well.
  if (__atomic_load_n(&vcc->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_ATTACHED) return -EINVAL;
  const pppoefwconfig* cfg = knolt.pppoefwcfg;
  if (!cfg) return -ENOENT;
  // Pass-through keeps its own copy of the parameter it tags with: the
  // slot's and the kept configuration's go with later commands. The
  // slot's is copied under the slot lock: an unlocked attach replaces it.
  vlanparam* own = static_cast<vlanparam*>(kmalloc(sizeof *own, GFP_KERNEL));
  if (!own) return -ENOMEM;
  {
    KnoltVccLock l;
    const vlanparam* chosen = vcc->vlan;
    // The configuration's VLAN parameter wins for these two encapsulations, provided its vlanencap
    // is not 0. With VLAN 7 configured and VLAN 8 on the slot, DSLENCAP_AUTO tags with 7 and an
    // encapsulation not named here with 8.
    if ((vcc->encap == DSLENCAP_RBE_PPPOE || vcc->encap == DSLENCAP_AUTO) && cfg->vlancfg && cfg->vlancfg->vlanencap)
      chosen = cfg->vlancfg;
    if (chosen) {
      *own = *chosen;
    } else {
      // Neither source has a parameter, so pass-through runs untagged; a null own is reported as
      // VLAN id 0 below.
      kfree(own);
      own = nullptr;
    }
  }
  // Runs before anything is published: if it fails, knolt.pppoefw_vcc is still null, own has no
  // other holder and can be freed at once, and a later start can be tried.
  if (pppoefw_init(cfg, pppoefw_nactive_changed, pppoefw_wan_send, nullptr) < 0) {
    kfree(own);
    return -EIO;
  }
  {
    KnoltVccLock l;
    WRITE_ONCE(knolt.pppoefw_vcc, vcc);
    WRITE_ONCE(knolt.pppoefw_vlancfg, own);
  }
  pppoefw_set_vlancfg(own);
  pppoefw_config_changed(1, own ? own->vlanid : 0, vcc->vpi, vcc->vci);
  return 0;
}

int pppoefw_stop(target_ulong, u8*) {
  if (!knolt.pppoefw_vcc) return -ENOENT;
  knolt_pppoefw_stop();
  pppoefw_config_changed(0, 0, 0, 0);
  return 0;
}

int pppoefw_nactive_cmd(target_ulong, u8*) { return knolt.pppoefw_vcc ? int(pppoefw_nactive()) : 0; }

// The frame roads read the parameter in use word by word while it changes.
void vlan_store(vlanparam* to, const u8* rec) {
  // Record layout: three 32-bit words at 0, 4 and 8, then two 16-bit values at 12 and 14, 16 bytes
  // in all.
  WRITE_ONCE(to->vlanencap, s32(get_be32(rec)));
  WRITE_ONCE(to->tagtype, s32(get_be32(rec + 4)));
  WRITE_ONCE(to->vlanid, get_be32(rec + 8));
  WRITE_ONCE(to->vlanprio, get_be16(rec + 12));
  WRITE_ONCE(to->tos, get_be16(rec + 14));
}

int pppoefw_vlan(target_ulong, u8* rec) {
  // The global view copies both parameters under the slot lock.
  KnoltVccLock l;
  knolt_vcc* vcc = knolt.pppoefw_vcc;
  vlanparam* cur = knolt.pppoefw_vlancfg;
  const bool off = get_be32(rec) == 0;
  if (!cur) {
    // Tagging was switched off: a parameter asking for tags brings the
    // parked copy back with the new values.
    vlanparam* parked = knolt.pppoefw_vlancfg_saved;
    // Succeeds without effect when pass-through is stopped, when nothing is parked, as after an
    // untagged start, or when the record asks for no tags anyway.
    if (!vcc || !parked || off) return 0;
    vlan_store(parked, rec);
    WRITE_ONCE(knolt.pppoefw_vlancfg_saved, nullptr);
    WRITE_ONCE(knolt.pppoefw_vlancfg, parked);
    pppoefw_set_vlancfg(parked);
    pppoefw_config_changed(1, parked->vlanid, vcc->vpi, vcc->vci);
    return 0;
  }
  vlan_store(cur, rec);
  // The parameter is parked and not freed, because the frame roads may still be reading it and a
  // later command can bring it back. From then on knolt_pppoefw_stop() finds it in
  // pppoefw_vlancfg_saved and frees it there.
  if (off && vcc) {
    WRITE_ONCE(knolt.pppoefw_vlancfg_saved, cur);
    WRITE_ONCE(knolt.pppoefw_vlancfg, nullptr);
    pppoefw_set_vlancfg(nullptr);
    pppoefw_config_changed(1, 0, vcc->vpi, vcc->vci);
  }
  return 0;
}

int set_pppoe_auth_msg(target_ulong arg, u8*) {
  if (!arg) {
    pppoefw_receive_set_pppoe_auth_msg(nullptr);
    return 0;
  }
  char text[KNOLT_PPPOE_AUTH_MSG_MAX + 1];
  // Returns the length without the terminator, or the full limit when the text is longer. The
  // extra byte in the buffer leaves room for text[n] = 0 in that case too, so a long message is
  // cut and not refused.
  const long n = strncpy_from_user(text, to_uptr(u32(arg)), KNOLT_PPPOE_AUTH_MSG_MAX);
  if (n < 0) return -EFAULT;
  text[n] = 0;
  pppoefw_receive_set_pppoe_auth_msg(text);
  return 0;
}

// ---------------------------------------------------------------------------
// Product, box, IGMP and debug

int set_productinfo(target_ulong, u8* rec) {
  char* text = reinterpret_cast<char*>(rec + 4);
  text[31] = 0;
  static void (*const setters[])(const char*) = {dpenv_set_serial_number, dpenv_set_hardware_version,
                                                 dpenv_set_software_version, dpenv_set_bootrom_version,
                                                 dpenv_set_modelnumber};
  const u32 sel = get_be32(rec);
  // The position in setters is the selector userspace sends, so the order must stay: 0 is the
  // serial number, 4 the model number. Larger selectors are ignored and still return 0.
  if (sel < sizeof setters / sizeof setters[0]) setters[sel](text);
  return 0;
}

int set_boxinfo(target_ulong, u8* rec) {
  char* t1 = reinterpret_cast<char*>(rec);
  char* t2 = t1 + 16;
  char* t3 = t2 + 64;
  // The three texts fill 16 + 64 + 64 = 144 bytes; each is ended by force, as userspace need not
  // have done so.
  t1[15] = t2[63] = t3[63] = 0;
  nolt_set_boxinfo(t1, t2, t3);
  return 0;
}

template <typename F>
void each_lan_igmp(F fn) {
  for (netiface& n : dslglob.netifaces)
    if (n.igmp) fn(n.igmp);
}

int set_igmp_params(target_ulong, u8* rec) {
  // Stored before the loop because the callback reads the values back from knolt.
  knolt.igmp_upstream_version = int(get_be32(rec));
  knolt.igmp_upstream_robustness = int(get_be32(rec + 4));
  knolt.igmp_upstream_query_interval = int(get_be32(rec + 8));
  each_lan_igmp([](igmpcompr* i) {
    igmpcompr_set_igmp_params(i, knolt.igmp_upstream_version, knolt.igmp_upstream_robustness,
                              u32(knolt.igmp_upstream_query_interval));
  });
  return 0;
}

// Unlike the parameters above, these settings are not stored here: they reach just the interfaces
// that have an igmp object at the time of the call.
int set_igmp_features(target_ulong, u8* rec) {
  const u8 usetos = rec[0], tos = rec[1], ssm = rec[2];
  const u32 useflags = get_be32(rec + 4), flags = get_be32(rec + 8);
  each_lan_igmp([&](igmpcompr* i) {
    igmpcompr_set_tos_feature(i, usetos, tos);
    igmpcompr_enable_ssm(i, ssm);
    igmpcompr_set_filterflags(i, useflags, flags);
  });
  return 0;
}

int set_debug(target_ulong, u8* rec) {
  char* name = reinterpret_cast<char*>(rec);
  name[63] = 0;
  knolt_set_debug(name, int(get_be32(rec + 64)));
  return 0;
}

// ---------------------------------------------------------------------------
// Global switches of the connection layer and the core

int set_ipmasqrange(target_ulong arg, u8*) {
  nolt_set_ipmasqrange(u32(arg));
  return 0;
}

int set_global_flags(target_ulong arg, u8*) {
  WRITE_ONCE(dslglob.mode, u32(arg));
  return 0;
}

int set_special_ifaces(target_ulong, u8* rec) {
  u32 nr[DSLIFACE_SPECIALS];
  bool changed = false;
  for (unsigned k = 0; k < DSLIFACE_SPECIALS; k++) {
    nr[k] = get_be32(rec + 4 * k);
    // All numbers are checked before the first one is stored, so a bad entry changes nothing and
    // causes no announcement. Several changed entries still lead to a single new epoch.
    if (nr[k] >= KNOLT_MAX_IFACE) return -EINVAL;
    if (nr[k] != dslglob.special[k]) changed = true;
  }
  if (changed) {
    pcp_nl_new_epoch();
    pcp_nl_generate_announce();
  }
  for (unsigned k = 0; k < DSLIFACE_SPECIALS; k++) WRITE_ONCE(dslglob.special[k], nr[k]);
  printk(KERN_INFO "knolt: nr_ipv4 %d nr_ipv6 %d nr_ipsec %d nr_wireguard %d\n", int(nr[0]), int(nr[1]), int(nr[2]),
         int(nr[3]));
  return 0;
}

int disable_tcpfastforward(target_ulong, u8*) {
  WRITE_ONCE(knolt.disable_tcpfastforward, 1);
  return 0;
}

int use_first_matching_route(target_ulong arg, u8*) {
  for (netiface& n : dslglob.netifaces)
    if (n.pipe) dp_iproute_set_use_first_matching_route(n.pipe, u32(arg));
  return 0;
}

int openport_query(target_ulong, u8*) {
  WRITE_ONCE(knolt.openport_query_requested, 1);
  return 0;
}

int set_ingress_shaping(target_ulong arg, u8*) {
  WRITE_ONCE(knolt.with_ingress_shaping, int(arg));
  return 0;
}

int set_lan_priorization(target_ulong arg, u8*) {
  WRITE_ONCE(knolt.with_lan_priorization, int(arg));
  return 0;
}

constexpr u32 kFamilyInet = 2;

int set_guestnet(target_ulong, u8* rec) {
  // The record has room for both families: the IPv4 address and mask at 4 and 8, the IPv6 prefix
  // at 12 and its length at 28. A family other than 2 is taken as IPv6, and the other family's
  // settings stay as they are.
  if (get_be32(rec) == kFamilyInet) {
    be32 addr, mask;
    memcpy(&addr, rec + 4, 4);
    memcpy(&mask, rec + 8, 4);
    knolt.guest_ipaddr = addr;
    knolt.guest_netmask = mask;
  } else {
    memcpy(knolt.guest_ip6prefix, rec + 12, 16);
    WRITE_ONCE(knolt.guest_ip6prefixlen, get_be32(rec + 28));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// LISP

int set_lispcfg(target_ulong, u8* rec) {
  const uptr from = to_uptr(get_be32(rec));
  lispcfg* copy = nullptr;
  if (config_copystruct_from_user(QN4CFG_lispcfg_struct, &from, &copy)) {
    config_freestruct(QN4CFG_lispcfg_struct, &copy);
    return -EFAULT;
  }
  // The copy is freed right after this call, so the callee must not keep a pointer into it.
  nolt_set_lispcfg(copy);
  config_freestruct(QN4CFG_lispcfg_struct, &copy);
  return 0;
}

constexpr u32 kLispMaxPriority = 16;

int set_lisp_priority(target_ulong, u8* rec) {
  const u32 prio = get_be32(rec + 4);
  // 16 itself is accepted, 17 is refused.
  if (prio > kLispMaxPriority) return -EINVAL;
  if (get_be32(rec))
    nolt_set_lisp_local_priority(prio, rec + 8);
  else
    nolt_set_lisp_remote_priority(prio, rec + 8);
  return 0;
}

int set_lisp_per_packet(target_ulong arg, u8*) {
  nolt_set_lisp_per_packet(u32(arg));
  return 0;
}

// Withdrawn commands.
int reserved_9(target_ulong, u8*) { return -ENOSYS; }
// Reports success without touching the record, whereas reserved_9 reports -ENOSYS.
int reserved_read(target_ulong, u8*) { return 0; }

// ---------------------------------------------------------------------------
// Hotspots: they ride on interface 0, the Internet connection.

datapipe* carrier_pipe() {
  return dslinterface_get_pipe(dsliface_lookup(0));
}

int set_hotspots(target_ulong arg, u8*) {
  hotspotdevice* list = nullptr;
  if (arg) {
    const uptr from = to_uptr(u32(arg));
    if (config_copystruct_from_user(QN4CFG_hotspotdevice_struct, &from, &list)) {
      knolt_hotspotcfg_free(&list);
      return -EFAULT;
    }
  }
  // The new list has been copied by now, so a bad pointer leaves the old hotspots alone. A missing
  // carrier pipe is found after this point: the command then returns -ESRCH with the old hotspots
  // already deleted.
  khotspot_deleteall();
  if (!list) return 0;
  datapipe* carrier = carrier_pipe();
  if (!carrier) {
    knolt_hotspotcfg_free(&list);
    return -ESRCH;
  }
  return khotspot_set_datapipe(carrier, list);
}

int set_hotspot_gre_servers(target_ulong, u8* rec) {
  char* name = reinterpret_cast<char*>(rec);
  name[255] = 0;
  // A list that cannot be copied counts as an empty one.
  INADDRLIST* list = inaddrlist_copy_from_user(to_uptr(get_be32(rec + 256)));
  // Without a carrier pipe the list is dropped and the command still returns 0.
  if (datapipe* carrier = carrier_pipe()) khotspot_set_gre_server_addresses(carrier, name, list);
  inaddrlist_free(&list);
  return 0;
}

// ---------------------------------------------------------------------------
// Tables

int set_prefixtab(target_ulong, u8* rec) { return knolt_prefixtab_set_from_user(rec[0], to_uptr(get_be32(rec + 4))); }

int set_ipdsttab(target_ulong, u8* rec) {
  char* name = reinterpret_cast<char*>(rec);
  name[15] = 0;
  const bool add = get_be32(rec + 16) != 0;
  INADDRLIST* list = inaddrlist_copy_from_user(to_uptr(get_be32(rec + 20)));
  // A null list clears the whole named table, whichever way the add word at offset 16 is set.
  if (!list) {
    tez_clfy_ipdsttab_reset(name);
    return 0;
  }
  for (const INADDRLIST* l = list; l; l = l->next) {
    // The IPv4 address is taken from the first four bytes of addr and stays in network order; an
    // entry of another family is handled as IPv6.
    if (l->inaddr.family == INADDR_FAMILY_IPV4) {
      be32 a;
      memcpy(&a, l->inaddr.addr, 4);
      if (add)
        tez_clfy_ipdsttab_add4(name, a);
      else
        tez_clfy_ipdsttab_del4(name, a);
    } else if (add) {
      tez_clfy_ipdsttab_add6(name, l->inaddr.addr);
    } else {
      tez_clfy_ipdsttab_del6(name, l->inaddr.addr);
    }
  }
  inaddrlist_free(&list);
  return 0;
}

// ---------------------------------------------------------------------------
// Online check (unlocked: knolt_vcc_mutex keeps the interface alive)

static_assert(sizeof(onlinecheckcfg) == 44, "the online check settings are eleven words");

enum : u32 {
  OC_SET_CONFIG = 0,
  OC_MARK_OLD = 1,
  OC_ADD_SERVER = 2,
  OC_COMMIT = 3,
  OC_RESET = 4,
  OC_TRIGGER = 5,
};

int onlinecheck(target_ulong, u8* rec) {
  const s32 nr = s32(get_be32(rec));
  // The number is signed in the record, so negative values are turned away before the cast for the
  // lookup.
  if (nr < 0 || nr >= KNOLT_MAX_IFACE) return -ESRCH;
  const u8 family = rec[4];
  const u32 op = get_be32(rec + 8);
  KnoltVccLock l;
  dslinterface* iface = dsliface_lookup(u32(nr));
  datapipe* dp = iface ? dslinterface_get_pipe(iface) : nullptr;
  if (!dp) return -EINVAL;
  switch (op) {
    case OC_SET_CONFIG: {
      onlinecheckcfg cfg;
      u32 words[11];
      // Each word is put into host order and the block then copied over the struct, which works as
      // long as the struct is eleven 32-bit words. The last one starts at 12 + 40 = 52 and ends at
      // 56, the record length in the table.
      for (unsigned k = 0; k < 11; k++) words[k] = get_be32(rec + 12 + 4 * k);
      memcpy(&cfg, words, sizeof cfg);
      dp_onlinecheck_set_config(dp, &cfg);
      return 0;
    }
    case OC_MARK_OLD:
      // Family 0 is accepted here but not when a server is added, where the family decides how
      // many address bytes are read: the flag byte follows at 12 + 4 = 16 or at 12 + 16 = 28.
      if (family != 0 && family != 4 && family != 6) return -EINVAL;
      dp_onlinecheck_dnsservers_mark_old(dp, family, rec[12]);
      return 0;
    case OC_ADD_SERVER: {
      int r;
      if (family == 4) {
        be32 a;
        memcpy(&a, rec + 12, 4);
        r = dp_onlinecheck_dnservers_add_v4(dp, a, rec[16]);
      } else if (family == 6) {
        r = dp_onlinecheck_dnservers_add_v6(dp, rec + 12, rec[28]);
      } else {
        return -EINVAL;
      }
      return r < 0 ? -ENOMEM : 0;
    }
    case OC_COMMIT:
      dp_onlinecheck_dnservers_commit(dp);
      return 0;
    case OC_RESET:
      dp_onlinecheck_reset(dp);
      return 0;
    case OC_TRIGGER:
      dp_onlinecheck_trigger(dp);
      return 0;
    default:
      return -EINVAL;
  }
}

// #c takes the command's name as spelled, before any expansion, so number and name cannot drift
// apart.
#define ROW(c, st, form, len, flags, fn) {c, #c, st, form, len, flags, 0, {}, fn}
// For records with a configuration pointer inside: off is where the handler reads it, 0 for the
// LISP settings and 4 for the prefix table.
#define CFGROW(c, len, off, fn) {c, #c, KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, len, 0, 1, {off}, fn}
#define LOCKED KNOLT_CMD_LOCKED
#define VALUE KNOLT_ARG_VALUE
#define RECORD KNOLT_ARG_RECORD

}  // namespace

void knolt_pppoefw_stop() {
  // May be called when pass-through is not running; any parameter left behind is still freed. The
  // slot pointer is cleared before pppoefw_exit(), and the lock is released before that call.
  if (knolt.pppoefw_vcc) {
    {
      KnoltVccLock l;
      WRITE_ONCE(knolt.pppoefw_vcc, nullptr);
    }
    pppoefw_exit();
  }
  // Both the parameter in use and the parked one are pass-through's own
  // copy: cleared before they are freed, and freed once no reader can
  // still hold them. The frame roads read them in read sections (the grace
  // period waits for them); the global view copies them holding the slot
  // lock, so once they are cleared under it no view holds them either.
  vlanparam *in_use, *parked;
  {
    KnoltVccLock l;
    in_use = knolt.pppoefw_vlancfg;
    parked = knolt.pppoefw_vlancfg_saved;
    WRITE_ONCE(knolt.pppoefw_vlancfg, nullptr);
    WRITE_ONCE(knolt.pppoefw_vlancfg_saved, nullptr);
  }
  if (!in_use && !parked) return;
  // Pass-through has its own pointer to the parameter, so it must let go before the wait below;
  // otherwise a new reader could pick up memory about to be freed.
  pppoefw_set_vlancfg(nullptr);
  synchronize_net();
  kfree(in_use);
  if (parked != in_use) kfree(parked);
}

// A record's length has to cover the last byte its handler touches: set_guestnet reads a word at
// 28 and so needs 32, set_hotspot_gre_servers one at 256 and so needs 260. A handler that gets a
// new field needs its row changed with it.
const knolt_cmd knolt_global_cmds[] = {
    ROW(KNOLT_IOC_RESERVED_9, LOCKED, VALUE, 0, 0, reserved_9),
    {KNOLT_IOC_PPPOEFW_CONFIG, "KNOLT_IOC_PPPOEFW_CONFIG", LOCKED, KNOLT_ARG_CONFIG, 0, 0, 0, {}, pppoefw_config},
    ROW(KNOLT_IOC_PPPOEFW_START, LOCKED, VALUE, 0, 0, pppoefw_start),
    ROW(KNOLT_IOC_PPPOEFW_STOP, LOCKED, VALUE, 0, 0, pppoefw_stop),
    ROW(KNOLT_IOC_SET_PRODUCTINFO, LOCKED, RECORD, 36, 0, set_productinfo),
    ROW(KNOLT_IOC_SET_BOXINFO, LOCKED, RECORD, 144, 0, set_boxinfo),
    ROW(KNOLT_IOC_PPPOEFW_NACTIVE, LOCKED, VALUE, 0, 0, pppoefw_nactive_cmd),
    ROW(KNOLT_IOC_SET_IGMP_PARAMS, LOCKED, RECORD, 12, 0, set_igmp_params),
    ROW(KNOLT_IOC_SET_IGMP_FEATURES, LOCKED, RECORD, 12, 0, set_igmp_features),
    ROW(KNOLT_IOC_PPPOEFW_VLAN, LOCKED, RECORD, 16, 0, pppoefw_vlan),
    ROW(KNOLT_IOC_SET_DEBUG, LOCKED, RECORD, 68, 0, set_debug),
    ROW(KNOLT_IOC_SET_IPMASQRANGE, LOCKED, VALUE, 0, 0, set_ipmasqrange),
    ROW(KNOLT_IOC_SET_GLOBAL_FLAGS, LOCKED, VALUE, 0, 0, set_global_flags),
    ROW(KNOLT_IOC_SET_SPECIAL_IFACES, LOCKED, RECORD, 16, 0, set_special_ifaces),
    ROW(KNOLT_IOC_DISABLE_TCPFASTFORWARD, LOCKED, VALUE, 0, 0, disable_tcpfastforward),
    CFGROW(KNOLT_IOC_SET_LISPCFG, 4, 0, set_lispcfg),
    ROW(KNOLT_IOC_SET_LISP_PRIORITY, LOCKED, RECORD, 24, 0, set_lisp_priority),
    ROW(KNOLT_IOC_SET_LISP_PER_PACKET, LOCKED, VALUE, 0, 0, set_lisp_per_packet),
    ROW(KNOLT_IOC_RESERVED_138, LOCKED, RECORD, 28, 0, reserved_read),
    ROW(KNOLT_IOC_RESERVED_139, LOCKED, RECORD, 28, 0, reserved_read),
    {KNOLT_IOC_SET_HOTSPOTS, "KNOLT_IOC_SET_HOTSPOTS", LOCKED, KNOLT_ARG_CONFIG, 0, 0, 0, {}, set_hotspots},
    ROW(KNOLT_IOC_SET_HOTSPOT_GRE_SERVERS, LOCKED, RECORD, 260, KNOLT_CMD_KMALLOC, set_hotspot_gre_servers),
    ROW(KNOLT_IOC_USE_FIRST_MATCHING_ROUTE, LOCKED, VALUE, 0, 0, use_first_matching_route),
    ROW(KNOLT_IOC_OPENPORT_QUERY, LOCKED, VALUE, 0, 0, openport_query),
    ROW(KNOLT_IOC_SET_INGRESS_SHAPING, LOCKED, VALUE, 0, 0, set_ingress_shaping),
    ROW(KNOLT_IOC_SET_LAN_PRIORIZATION, LOCKED, VALUE, 0, 0, set_lan_priorization),
    ROW(KNOLT_IOC_SET_GUESTNET, LOCKED, RECORD, 32, 0, set_guestnet),
    ROW(KNOLT_IOC_SET_PPPOE_AUTH_MSG, LOCKED, VALUE, 0, 0, set_pppoe_auth_msg),
    CFGROW(KNOLT_IOC_SET_PREFIXTAB, 8, 4, set_prefixtab),
    ROW(KNOLT_IOC_SET_IPDSTTAB, LOCKED, RECORD, 24, KNOLT_CMD_KMALLOC, set_ipdsttab),
    ROW(KNOLT_IOC_ONLINECHECK, KNOLT_CMD_UNLOCKED, RECORD, 56, 0, onlinecheck),
};
const unsigned knolt_global_ncmds = sizeof knolt_global_cmds / sizeof knolt_global_cmds[0];
