// When a DSL interface may dial, what it does as the line comes and goes,
// and how it retries: per-failure redial delays, the long (optionally
// random) lock after too many retries, the next user-name prefix after an
// authentication failure, and the one-second reconnect tick.
//
// doreconnect is changed by atomic operations; the redial state is changed
// under one short bottom-half lock that is never held across calls into
// pipes, the PPP stack or the core.
#include "connection/dsliface_connect.h"

#include <cstdio>
#include <cstring>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dsliface_pipes.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/datapipe.h"
#include "ipv4/dhcpc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/printk.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "ppp/ppplib.h"
#include "ppp/pppdp.h"
#include "support/ctimer.h"
#include "support/stringlist.h"

namespace {

// Guards redial_lock_activated, redial_nretry and redial_delay. Holders only update these fields;
// timers, reports and PPP calls come before it is taken or after it is dropped.
DEFINE_SPINLOCK(redial_lock_bh);

// The two families use different values for off: an IPv4 mode of 0 is a working mode, while an
// IPv6 mode of 0 means off. The constants must not be swapped or merged.
constexpr u32 kIpv4Off = 4;
constexpr u32 kIpv6Off = 0;

dslinterface* owner(pppdpinterface* pi) { return static_cast<dslinterface*>(PPPDP_get_userdata(pi)); }

// Compares pointers only and never reads through iface, so the timer callbacks can ask this before
// they touch an interface that may have left the table.
bool in_table(const dslinterface* iface) {
  for (u32 n = 0; n < DSLIFACE_MAX; n++)
    if (dsliface_lookup(n) == iface) return true;
  return false;
}

// Without a configuration the answer is no, so callers that get true may use iface->config without
// a check of their own.
bool always_online(const dslinterface* iface) {
  return iface->config && iface->config->stay_always_online && !iface->config->disable_ondemand;
}

// doreconnect is a mask of wanted families: bit 0 for IPv4, bit 1 for IPv6, so 3 asks for both.
// nolt_check_reconnect reads it on its tick, while callbacks and timers change it, hence the
// atomic access.
void set_doreconnect(dslinterface* iface, u32 v) { __atomic_store_n(&iface->doreconnect, v, __ATOMIC_RELEASE); }
void or_doreconnect(dslinterface* iface, u32 bits) { __atomic_fetch_or(&iface->doreconnect, bits, __ATOMIC_ACQ_REL); }
void clear_doreconnect(dslinterface* iface, u32 bits) {
  __atomic_fetch_and(&iface->doreconnect, ~bits, __ATOMIC_ACQ_REL);
}
u32 get_doreconnect(const dslinterface* iface) { return __atomic_load_n(&iface->doreconnect, __ATOMIC_ACQUIRE); }

// The top bit is masked off, which leaves 0 to 2147483647, so the value also fits a signed 32-bit
// number.
u32 random31() { return get_random_u32() & 0x7FFFFFFFu; }

bool timer_running(ctimer** t) { return ctimer_pending_internal(t); }

// A timer that is not running and one that is just due both give 0, never a negative number.
u32 secs_left(ctimer** t) {
  if (!ctimer_pending_internal(t)) return 0;
  const s32 s = ctimer_leftsecs_internal(t, CTIMER_KIND_CTIMER);
  return s > 0 ? u32(s) : 0;
}

u32 family_bit(u32 family) { return family ? 2u : 1u; }

// Routing is switched only once the finish has registered the routes.
void routing(dslinterface* iface, u32 on, u32 flush) {
  if (iface->pipe && iface->routes_added) _dslinterface_set_routing(iface, on, flush);
}

void family_routing(dslinterface* iface, u32 family, u32 on) {
  // routes_added holds one bit per family, 1 for IPv4 and 2 for IPv6. A family whose routes were
  // not registered is left alone.
  if (!(iface->routes_added & (1u << family))) return;
  if (family == 0) dslinterface_set_ipv4_routing(iface, on);
  else dslinterface_set_ipv6_routing(iface, on);
}

// --- user-name prefixes -------------------------------------------------------

const STRINGLIST* prefix_list(const dslinterface* iface) {
  const dslifaceconfig* c = iface->config;
  if (!c) return nullptr;
  // The choice follows the current line type, so is_vdsl_sync must be up to date before the prefix
  // functions run; dslinterface_showtime sets it before it calls init_username.
  return iface->is_vdsl_sync ? c->username_prefix_vdsl_list : c->username_prefix_list;
}

bool prefixes_in_use(const dslinterface* iface) { return iface->ppptarget && prefix_list(iface); }

// Builds the login name as prefix plus original name and puts it into the PPP target. With prefix
// "x/" and name "bob" it allocates 2 + 3 + 1 = 6 bytes, the last for the terminator. Without a
// target, a current prefix or an original name nothing changes.
void set_username_from_cur_uprefix(dslinterface* iface) {
  pppcfg_target* p = iface->ppptarget;
  const STRINGLIST* cur = static_cast<const STRINGLIST*>(iface->cur_uprefix);
  if (!p || !cur || !iface->orig_username) return;
  const char* prefix = cur->string ? cur->string : "";
  const size_t n = strlen(prefix) + strlen(iface->orig_username) + 1;
  // The redial timer's callback reaches this through reset_username, so the allocation must not
  // sleep.
  char* name = static_cast<char*>(kmalloc(n, GFP_ATOMIC));
  if (!name) {
    // Short of memory: the plain user name, without any prefix from now on.
    name = iface->orig_username;
    // Ownership moves to the PPP target with the swap below. The pointer is cleared so that the
    // string does not have two owners.
    iface->orig_username = nullptr;
  } else {
    snprintf(name, n, "%s%s", prefix, iface->orig_username);
  }
  dsliface_swap_credentials(iface, &name, nullptr);
  // After the swap, name holds the text that was stored before, so this frees the old user name
  // and not the new one.
  kfree(name);
}

// Goes back to the first prefix of the list for the current line type, so that a new round of
// login attempts starts from the beginning.
void reset_username(dslinterface* iface) {
  if (!prefixes_in_use(iface)) return;
  iface->cur_uprefix = prefix_list(iface);
  set_username_from_cur_uprefix(iface);
}

// --- redial state -------------------------------------------------------------

}  // namespace

void report_redial_info(dslinterface* iface) {
  const u32 a = secs_left(&iface->redial_timer);
  const u32 b = secs_left(&iface->reconnect_timer);
  // The core gets the longer of the two waits, since both timers must have ended before a connect
  // is allowed: 30 and 5 seconds left are reported as 30.
  if (dslenv && dslenv->dslcb_redialinfo) dslenv->dslcb_redialinfo(iface, a > b ? a : b, READ_ONCE(iface->redial_nretry));
}

namespace {

}  // namespace

void redial_unlock(dslinterface* iface) {
  ctimer_unsetup_internal(&iface->redial_timer, CTIMER_KIND_CTIMER);
  {
    SpinLockBh g(&redial_lock_bh);
    // Ending an active lock keeps the count above the limit, so the next failure that has a delay
    // locks again, and redial_delay stays as the start for the next doubling. A caller that wants
    // the count gone as well clears redial_lock_activated first, as dslinterface_sync_lost does.
    if (iface->redial_lock_activated) {
      WRITE_ONCE(iface->redial_lock_activated, 0u);
    } else {
      WRITE_ONCE(iface->redial_nretry, 0u);
      WRITE_ONCE(iface->redial_delay, 0u);
    }
  }
  report_redial_info(iface);
}

namespace {

// Expiry of the redial wait. The timer is taken down before doreconnect is set, because
// dslinterface_connect_check answers 12 as long as the timer runs or the lock is active.
void redial_clear_delay(ctimer**, void* arg) {
  dslinterface* iface = static_cast<dslinterface*>(arg);
  if (!in_table(iface)) return;
  ctimer_unsetup_internal(&iface->redial_timer, CTIMER_KIND_CTIMER);
  if (READ_ONCE(iface->redial_lock_activated)) {
    // After a long lock the login attempts begin again with the first prefix; after a plain delay
    // the current prefix stays.
    reset_username(iface);
    redial_unlock(iface);
  } else {
    report_redial_info(iface);
  }
  if (iface->enabled && always_online(iface)) set_doreconnect(iface, 3);
}

// Expiry of the reconnect wait. It asks for both families, whichever of them started the wait;
// nolt_check_reconnect skips one that is already up.
void delayed_reconnect(ctimer**, void* arg) {
  dslinterface* iface = static_cast<dslinterface*>(arg);
  if (!in_table(iface)) return;
  ctimer_unsetup_internal(&iface->reconnect_timer, CTIMER_KIND_CTIMER);
  if (iface->enabled && always_online(iface)) set_doreconnect(iface, 3);
  report_redial_info(iface);
}

// The wait of a lock after too many retries, in seconds (at least 1).
u32 redial_lock_wait(dslinterface* iface, u32 base) {
  const dslifaceconfig* c = iface->config;
  const u32 reached = c->redial_after_limit_reached > 0 ? u32(c->redial_after_limit_reached) : 0;
  u32 wait;
  SpinLockBh g(&redial_lock_bh);
  WRITE_ONCE(iface->redial_lock_activated, 1u);
  if (c->redial_after_limit_randomize) {
    // The random range doubles with each lock, up to the configured limit. With base 30 and limit
    // 600 the first lock sets redial_delay to 60 and waits 30 to 89 seconds; the second sets 120
    // and waits 30 to 149. The doubling is done in 64 bits so that it cannot wrap.
    const u32 from = iface->redial_delay ? iface->redial_delay : base;
    const u64 twice = u64(from) * 2;
    WRITE_ONCE(iface->redial_delay, u32(twice < reached ? twice : reached));
    // Without a limit to reach there is no random part: the base alone.
    wait = (iface->redial_delay ? random31() % iface->redial_delay : 0) + base;
  } else {
    WRITE_ONCE(iface->redial_delay, reached);
    wait = reached;
    const u32 variance = c->redial_after_limit_reached_variance > 0 ? u32(c->redial_after_limit_reached_variance) : 0;
    if (variance) {
      // The variance spreads the wait around the limit: 600 with variance 60 gives 540 to 659
      // seconds. Capping it at the limit keeps the subtraction from going below zero: limit 100
      // with variance 300 counts as 100 and gives 0 to 199.
      const u32 v = variance < reached ? variance : reached;
      wait = (v ? u32(random31() % (u64(v) * 2)) : 0) + reached - v;
    }
  }
  // A wait of 0 would make redial_delay stop the timer instead of starting it, and the lock flag
  // would stay set with no expiry to clear it.
  return wait ? wait : 1;
}

}  // namespace

// The wait is computed in a function of its own so that its guard has released redial_lock_bh by
// the time redial_delay takes the same lock.
void redial_lock(dslinterface* iface, u32 base) { redial_delay(iface, redial_lock_wait(iface, base)); }

namespace {

// A failure of the class whose delay is given: the lock once the retries
// are used up, else the delay; without a delay an always-online
// configuration reconnects at the next tick.
void redial_after_failure(dslinterface* iface, s32 delay, bool need_enabled) {
  const dslifaceconfig* c = iface->config;
  if (delay > 0) {
    // The count is compared before redial_delay raises it. With a limit of 3 and a count starting
    // at 0, four failures get the plain delay (counts 0 to 3) and the fifth, at count 4, gets the
    // lock. A limit of 0 means no lock at all.
    if (c->redial_limit && c->redial_limit < READ_ONCE(iface->redial_nretry)) redial_lock(iface, u32(delay));
    else redial_delay(iface, u32(delay));
  } else if (c->stay_always_online && (!need_enabled || iface->enabled)) {
    set_doreconnect(iface, 3);
  }
}

}  // namespace

void reconnect_delay(dslinterface* iface, u32 seconds, u32 abort) {
  // reconnect_check_after_disconnect has already cleared the bit of the family that went down, so
  // on that path a bit still set here is the other family's request.
  if (abort && get_doreconnect(iface)) {
    ctimer_unsetup_internal(&iface->reconnect_timer, CTIMER_KIND_CTIMER);
    SpinLockBh g(&redial_lock_bh);
    WRITE_ONCE(iface->redial_nretry, 0u);
  } else if (seconds) {
    // Zero seconds without an abort starts nothing and leaves a running timer as it is; only the
    // report below goes out.
    ctimer_setup(&iface->reconnect_timer, 0, seconds, 1, delayed_reconnect, iface);
  }
  report_redial_info(iface);
}

namespace {

// --- line and VLAN ------------------------------------------------------------

void showtime_vlan(dslinterface* iface, u32 vdsl) {
  if (!(iface->daemonflags & 2)) return;
  vlanparam* v = iface->config ? iface->config->vlancfg : nullptr;
  if (vdsl) {
    if (v && !iface->vlan) {
      v->vlanencap = 1;
      iface->vlan = v;
      iface->linkhdrlen += 4;
    }
  } else if (iface->vlan) {
    iface->vlan = nullptr;
    iface->linkhdrlen -= 4;
  }
}

// True for the encapsulations that need no negotiation: the plain IP ones, and RBE when no DHCP
// client is used. Any other encapsulation has to connect first.
bool static_ipv4_at_showtime(const dslinterface* iface) {
  if (!iface->enabled_ipv4) return false;
  switch (iface->encap) {
    case DSLENCAP_RBE: return !iface->dhcp;
    case DSLENCAP_IP_NLPID:
    case DSLENCAP_IP_SNAP:
    case DSLENCAP_IP_RAW: return true;
    default: return false;
  }
}

void disable(dslinterface* iface) {
  datapipe* dp = iface->pipe;
  // Both states are read before the disconnect, which changes them. They decide below which
  // families are reported as failed while connecting (kind 1).
  const bool v4_connecting = dp && dpmodchain_get_connstatus(&dp->ipv4chain) == DP_CONN_CONNECTING;
  const bool v6_connecting = dp && dpmodchain_get_connstatus(&dp->ipv6chain) == DP_CONN_CONNECTING;
  // The enable flags and doreconnect are cleared before the disconnect, so that a disconnect
  // callback finds the interface off and does not plan a reconnect.
  iface->enabled = iface->enabled_ipv4 = iface->enabled_ipv6 = 0;
  set_doreconnect(iface, 0);
  if (iface->route_control_automatic) routing(iface, 0, 0);
  if (dslinterface_is_disconnected(iface)) return;
  dslinterface_disconnect(iface);
  if (v4_connecting) dslenv->dslcb_disconnected(iface, 1, 0);
  if (v6_connecting) dslenv->dslcb_disconnected(iface, 1, 1);
}

// The PPP interface's families after a rejection or a plain end.
void ppp_give_up(dslinterface* iface, u32 family) {
  PPPDP_disconnect(iface->ppp);
  // With no request left, reconnect_delay takes its branch that starts the wait, although the
  // check below passes abort as 1.
  set_doreconnect(iface, 0);
  if (iface->enabled) reconnect_check_after_disconnect(iface, family, 1);
}

// Carries on with one family after the other was rejected. The other is switched off both in the
// pipe's active mode, which makes dslinterface_connect_check refuse it with 8 or 10, and in the
// PPP interface. The configured modes in iface stay untouched, so ppp_modes_back can restore them
// later.
void ppp_only_family(dslinterface* iface, u32 family) {
  datapipe* dp = iface->pipe;
  if (family == 0) {
    dp_ip6_set_actmode(dp, kIpv6Off);
    clear_doreconnect(iface, 2);
    PPPDP_interface_ipv6_enable(iface->ppp, 0);
    dp_ip4_set_actmode(dp, 0);
    PPPDP_interface_ipv4_enable(iface->ppp, 2);
  } else {
    dp_ip4_set_actmode(dp, kIpv4Off);
    clear_doreconnect(iface, 1);
    PPPDP_interface_ipv4_enable(iface->ppp, 0);
    dp_ip6_set_actmode(dp, 2);
    PPPDP_interface_ipv6_enable(iface->ppp, 1);
  }
  or_doreconnect(iface, family_bit(family));
  // The request bit is already set, but the check answers 13 until this one-second wait is over.
  // The abort argument must be 0 here: with 1 the set bit would cancel the wait.
  reconnect_delay(iface, 1, 0);
}

// The configured mode of the family that was not rejected decides. If IPv6 is rejected and mode4
// is 0, IPv4 goes on alone; if mode4 is 1, IPv4 cannot work without IPv6, so an error is reported
// and the link is given up. Modes not listed change nothing.
void ppp_rejected(dslinterface* iface, u32 family, const pppcfg_target* p) {
  if (family == 1) {
    switch (p->mode4) {
      case 1: case 3: case 6:
        dslenv->dslcb_other_error(iface, 0, 7, 4, "need ipv6");
        ppp_give_up(iface, 1);
        break;
      case 0: case 2: case 5: ppp_only_family(iface, 0); break;
      case 4: ppp_give_up(iface, 1); break;
      default: break;
    }
    return;
  }
  switch (p->mode6) {
    case 2: case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 15: ppp_only_family(iface, 1); break;
    case 1: case 7: case 8:
      dslenv->dslcb_other_error(iface, 1, 7, 6, "need ipv4");
      ppp_give_up(iface, 0);
      break;
    case 0: ppp_give_up(iface, 0); break;
    default: break;
  }
}

// Undoes ppp_only_family once both families are down: the active modes come from iface again and
// the PPP enables from the target's modes, so the next connection negotiates everything that is
// configured.
void ppp_modes_back(dslinterface* iface, const pppcfg_target* p) {
  datapipe* dp = iface->pipe;
  dp_ip4_set_actmode(dp, iface->ipv4mode);
  dp_ip6_set_actmode(dp, iface->ipv6mode);
  switch (p->mode4) {
    case 0: PPPDP_interface_ipv4_enable(iface->ppp, 2); break;
    case 2:
    case 5:
      // A new connection asks for an AFTR or softwire again.
      dp_ip6ctl_reset_no_aftr(dp);
      dp_ip6ctl_reset_no_softwire(dp);
      PPPDP_interface_ipv4_enable(iface->ppp, 1);
      break;
    case 1: case 3: case 4: case 6: PPPDP_interface_ipv4_enable(iface->ppp, 0); break;
    default: break;
  }
  switch (p->mode6) {
    case 2: case 4: case 5: case 6: case 9: case 10: case 11: case 12: case 15:
      PPPDP_interface_ipv6_enable(iface->ppp, 1);
      break;
    case 0: case 1: case 7: case 8: PPPDP_interface_ipv6_enable(iface->ppp, 0); break;
    default: break;
  }
}

}  // namespace

// --- the check and the connects ---------------------------------------------

int dslinterface_connect_check(dslinterface* iface, u32 family) {
  // The first reason that applies is returned, so the order decides which code a caller sees:
  // attachment and line first, then the enables and modes, then the timers. Without a pipe the
  // mode tests are skipped.
  if (!dsliface_test_flag(iface, DSLIFACE_F_ATTACHED)) return 4;
  if (!dsliface_test_flag(iface, DSLIFACE_F_SHOWTIME)) return 5;
  if (!iface->enabled) return 6;
  datapipe* dp = iface->pipe;
  if (family == 1) {
    if (!iface->enabled_ipv6) return 9;
    if (dp && dp_ip6_get_actmode(dp) == kIpv6Off) return 10;
  } else {
    if (!iface->enabled_ipv4) return 7;
    if (dp && dp_ip4_get_actmode(dp) == kIpv4Off) return 8;
  }
  if (!iface->automatic_reconnect) return 11;
  if (timer_running(&iface->redial_timer) || READ_ONCE(iface->redial_lock_activated)) return 12;
  if (timer_running(&iface->reconnect_timer)) return 13;
  // The core has the last word and its own code is passed on unchanged. Without a callback nothing
  // stands in the way.
  return dslenv && dslenv->dslcb_connect_check ? dslenv->dslcb_connect_check(iface) : 0;
}

int dslint_connect_allowed(pppdpinterface* pi, int family) {
  return dslinterface_connect_check(owner(pi), u32(family)) == 0;
}

int dslinterface_connect(dslinterface* iface) {
  if (!iface->enabled) return 6;
  if (!dsliface_test_flag(iface, DSLIFACE_F_SHOWTIME)) return 5;
  datapipe* dp = iface->pipe;
  if (!dp) return 3;
  // -1 marks a family that was not tried because it is off, as opposed to one that was refused
  // with a positive code.
  int r4 = -1, r6 = -1;
  if (iface->enabled_ipv4 && iface->ipv4mode != kIpv4Off) {
    r4 = dslinterface_connect_check(iface, 0);
    if (!r4) dpmodchain_setup_connection(&dp->ipv4chain);
  }
  if (iface->enabled_ipv6 && iface->ipv6mode != kIpv6Off) {
    r6 = dslinterface_connect_check(iface, 1);
    if (!r6) {
      dpmodchain_setup_connection(&dp->ipv6chain);
      return 0;
    }
  }
  // One started family is enough for 0: a started IPv6 has returned above, even if IPv4 was
  // refused. Otherwise IPv4's result goes first, then IPv6's, and 1 means that neither family is
  // switched on.
  if (r4 >= 0) return r4;
  return r6 >= 0 ? r6 : 1;
}

// Does not look at the timers, the lock or the active mode; nolt_check_reconnect runs
// dslinterface_connect_check before it calls this.
void dslinterface_connect_ipv4(dslinterface* iface) {
  if (!iface->enabled || !dsliface_test_flag(iface, DSLIFACE_F_SHOWTIME) || !iface->pipe) return;
  if (iface->ipv4mode == kIpv4Off) return;
  dpmodchain_setup_connection(&iface->pipe->ipv4chain);
}

void dslinterface_connect_ipv6(dslinterface* iface) {
  if (!iface->enabled || !dsliface_test_flag(iface, DSLIFACE_F_SHOWTIME) || !iface->pipe) return;
  if (iface->ipv6mode == kIpv6Off) return;
  dpmodchain_setup_connection(&iface->pipe->ipv6chain);
}

// --- disconnects --------------------------------------------------------------

namespace {
void ip_disconnect_ipv4(datapipe* dp) {
  if (dp_dhcpc_active(dp)) dp_dhcpc_stop(dp);
  // The status is read after the DHCP client was stopped, so a chain that is already down by then
  // is not taken down a second time.
  if (dpmodchain_get_connstatus(&dp->ipv4chain) != DP_CONN_DISCONNECTED) dpmodchain_disconnected(&dp->ipv4chain);
}
void ip_disconnect_ipv6(datapipe* dp) {
  if (dpmodchain_get_connstatus(&dp->ipv6chain) != DP_CONN_DISCONNECTED) dp_ip6ctl_disconnect(dp);
}
}  // namespace

// With PPP both families share one link and one call ends it; otherwise each family is ended
// separately. The result is 0 in every case.
int dslinterface_disconnect(dslinterface* iface) {
  if (iface->ppp) {
    PPPDP_disconnect(iface->ppp);
  } else if (datapipe* dp = iface->pipe) {
    ip_disconnect_ipv4(dp);
    ip_disconnect_ipv6(dp);
  }
  return 0;
}

void dslinterface_disconnect_ipv4(dslinterface* iface) {
  if (iface->ppp) PPPDP_disconnect_ipv4(iface->ppp);
  else if (iface->pipe) ip_disconnect_ipv4(iface->pipe);
}

void dslinterface_disconnect_ipv6(dslinterface* iface) {
  if (iface->ppp) PPPDP_disconnect_ipv6(iface->ppp);
  else if (iface->pipe) ip_disconnect_ipv6(iface->pipe);
}

int dslinterface_is_connected(dslinterface* iface) {
  return dsliface_connected(iface, 0) || dsliface_connected(iface, 1);
}

int dslinterface_is_disconnected(dslinterface* iface) {
  if (iface->ppp) return PPPDP_is_disconnected(iface->ppp);
  datapipe* dp = iface->pipe;
  // An interface without a pipe has nothing that could be up and counts as disconnected.
  if (!dp) return 1;
  return dpmodchain_get_connstatus(&dp->ipv4chain) == DP_CONN_DISCONNECTED &&
         dpmodchain_get_connstatus(&dp->ipv6chain) == DP_CONN_DISCONNECTED;
}

// --- line state ---------------------------------------------------------------

void dslinterface_showtime(dslinterface* iface, u32 vdsl) {
  dsliface_set_flag(iface, DSLIFACE_F_SHOWTIME);
  iface->is_vdsl_sync = vdsl ? 1 : 0;
  if (iface->route_control_automatic && !iface->config->only_route_when_connected) routing(iface, 1, 1);
  showtime_vlan(iface, vdsl);
  // This one-second wait makes the function return at the timer test further down, so the first
  // connect is left to redial_clear_delay. Like any other redial wait it raises the retry count.
  if ((dslglob.mode & DSLIFACEGLOB_MODE_SYNC) && (iface->daemonflags & 1) && iface->internet &&
      iface->vlan_autodetect && iface->automatic_reconnect)
    redial_delay(iface, 1);
  init_username(iface);
  // While a wait or lock runs, its expiry sets doreconnect for an always-online interface, so
  // nothing is started here.
  if (timer_running(&iface->redial_timer) || READ_ONCE(iface->redial_lock_activated) || !iface->enabled) return;
  if (static_ipv4_at_showtime(iface)) {
    // A static address: connected without any packet.
    if (iface->ipv4mode == 0 && iface->pipe) dpmodchain_connected(&iface->pipe->ipv4chain);
  } else if (always_online(iface)) {
    set_doreconnect(iface, 3);
  }
}

void dslinterface_sync_lost(dslinterface* iface) {
  dsliface_test_and_clear_flag(iface, DSLIFACE_F_SHOWTIME);
  iface->is_vdsl_sync = 0;
  if (iface->route_control_automatic) routing(iface, 0, 1);
  {
    SpinLockBh g(&redial_lock_bh);
    // Clearing the flag first sends redial_unlock down its other branch, which also resets the
    // count and the delay. The next showtime then starts with no history of failures.
    WRITE_ONCE(iface->redial_lock_activated, 0u);
  }
  redial_unlock(iface);
  if ((dslglob.mode & DSLIFACEGLOB_MODE_SYNC) && (iface->daemonflags & 1)) {
    // Detection that dslinterface_vlanautodetect_disable has switched off is armed again from the
    // configuration when the line is lost.
    if (iface->internet && iface->config->pppoevlanauto) iface->vlan_autodetect = u32(iface->config->pppoevlanauto);
    else dslinterface_set_enable(iface, 3);
  }
  if (iface->ppp) {
    PPPDP_synclost(iface->ppp);
  } else if (datapipe* dp = iface->pipe) {
    // This has to come before dslinterface_disconnect, which would call dp_dhcpc_stop on a client
    // that is still active.
    if (dp_dhcpc_active(dp)) dp_dhcpc_abort(dp);
    dslinterface_disconnect(iface);
  }
  dslinterface_detach_vcc(iface);
}

int dslinterface_set_enable(dslinterface* iface, u32 mask) {
  if (!mask) {
    if (iface->enabled) disable(iface);
    return 0;
  }
  const bool v4 = mask & 1, v6 = mask & 2;
  // Removing one family takes the whole interface down, and the remaining one is then enabled
  // afresh: with both on, a mask of 1 drops both and asks for IPv4 again. Adding a family leaves a
  // running connection alone.
  if (iface->enabled && ((iface->enabled_ipv4 && !v4) || (iface->enabled_ipv6 && !v6))) disable(iface);
  iface->enabled = 1;
  iface->enabled_ipv4 = v4;
  iface->enabled_ipv6 = v6;
  // Must follow disable, which sets doreconnect to 0.
  if (always_online(iface)) or_doreconnect(iface, mask & 3);
  if (iface->route_control_automatic && !iface->config->only_route_when_connected) routing(iface, 1, 1);
  return 0;
}

// A negative flag from the daemon's record is off.
void dslinterface_set_automatic_reconnect(dslinterface* iface, int flag) { iface->automatic_reconnect = flag > 0; }

// A timeout of 0 means always online. The setting is written to the PPP target, the interface and
// the configuration, so always_online gives the new answer from here on. Without a PPP target the
// call has no effect.
void dslinterface_set_inactivity_timeout(dslinterface* iface, u32 seconds) {
  pppcfg_target* p = iface->ppptarget;
  if (!p) return;
  p->inactivity_timeout = s32(seconds);
  iface->inactivity = seconds;
  dslenv->dslcb_stay_always_online(iface, seconds == 0);
  iface->config->stay_always_online = seconds == 0;
  if (iface->config->stay_always_online && !dslinterface_is_connected(iface) && iface->enabled)
    set_doreconnect(iface, 3);
}

void dslinterface_set_redial_params(dslinterface* iface, const int v[8]) {
  dslifaceconfig* c = iface->config;
  if (!c) return;
  // The order of the targets is the contract with the caller's array of eight values, and a
  // negative value keeps the present setting. redial_limit is unsigned; writing it through a
  // signed pointer works because only non-negative values get through.
  s32* to[8] = {&c->redial_delay_after_auth_failure, reinterpret_cast<s32*>(&c->redial_limit),
                &c->redial_after_limit_reached, &c->redial_after_limit_reached_variance,
                &c->redial_after_limit_randomize, &c->redial_delay_after_low_error,
                &c->redial_delay_after_ppp_timeout, &c->redial_delay_after_ppp_error};
  for (unsigned k = 0; k < 8; k++)
    if (v[k] >= 0) *to[k] = v[k];
}

void dslinterface_vlanautodetect_disable(dslinterface* iface) {
  iface->vlan_autodetect = 0;
  iface->vlan_startwithvlan = 1;
  if (dslinterface_is_disconnected(iface)) {
    dslinterface_activate_vlan_tagging(iface);
    redial_unlock(iface);
    if (always_online(iface)) set_doreconnect(iface, 3);
  } else {
    // Tagging is not changed under a live connection. The mark is set before the disconnect, so
    // that whatever the disconnect runs already finds it.
    iface->active_vlan_on_disconnect = 1;
    dslinterface_disconnect(iface);
  }
}

// --- redial and reconnect -----------------------------------------------------

void redial_delay(dslinterface* iface, u32 seconds) {
  if (!seconds) {
    ctimer_unsetup_internal(&iface->redial_timer, CTIMER_KIND_CTIMER);
  } else {
    s64 ms = s64(seconds) * 1000;
    // The shift is -500 to +499 milliseconds: a wait of 30 seconds becomes 29500 to 30499 ms, one
    // of 1 second 500 to 1499 ms.
    if (iface->config && iface->config->redial_after_limit_randomize) ms += s64(random31() % 1000) - 500;
    ctimer_setup(&iface->redial_timer, 0, u32(ms > 0 ? ms : 1), 1000, redial_clear_delay, iface);
    SpinLockBh g(&redial_lock_bh);
    // Every wait that is started counts as a retry, including the one that redial_lock starts.
    // Stopping the timer with 0 seconds does not count.
    WRITE_ONCE(iface->redial_nretry, iface->redial_nretry + 1);
  }
  report_redial_info(iface);
}

// The delay after a disconnect takes precedence, also for an abort; the delay for aborts is used
// only when the first is not set. While a wait runs the family's bit stays clear and
// delayed_reconnect asks again. With neither delay the bit is set back at once and the next tick
// connects.
void reconnect_check_after_disconnect(dslinterface* iface, u32 family, u32 abort) {
  if (!always_online(iface)) return;
  const u32 bit = family_bit(family);
  clear_doreconnect(iface, bit);
  const dslifaceconfig* c = iface->config;
  if (c->reconnect_delay_after_disconnect > 0) {
    reconnect_delay(iface, u32(c->reconnect_delay_after_disconnect), abort);
  } else if (abort && c->reconnect_delay_after_conn_abort > 0) {
    reconnect_delay(iface, u32(c->reconnect_delay_after_conn_abort), 1);
  } else {
    or_doreconnect(iface, bit);
  }
}

// The reconnect tick. It does not clear a request when it starts a connect: dslint_connecting does
// that once the attempt is under way. A family that was refused by the check therefore keeps its
// bit and is tried again on the next tick.
void nolt_check_reconnect() {
  for (u32 n = 0; n < DSLIFACE_MAX; n++) {
    dslinterface* iface = dsliface_lookup(n);
    if (!iface) continue;
    if (!dsliface_test_flag(iface, DSLIFACE_F_SHOWTIME) && iface->encap != DSLENCAP_GRE) continue;
    const u32 want = get_doreconnect(iface);
    if (!want) continue;
    const u32 up4 = dsliface_connected(iface, 0), up6 = dsliface_connected(iface, 1);
    // Once both families are up, leftover requests are dropped; with only one up, the other one's
    // request stays.
    if (up4 && up6) {
      set_doreconnect(iface, 0);
      continue;
    }
    if (!up4 && (want & 1) && dslinterface_connect_check(iface, 0) == 0)
      dslinterface_connect_ipv4(iface);
    if (!up6 && (want & 2) && dslinterface_connect_check(iface, 1) == 0)
      dslinterface_connect_ipv6(iface);
  }
}

void dsliface_stop_timers(dslinterface* iface) {
  ctimer_free_internal(&iface->redial_timer, CTIMER_KIND_CTIMER);
  ctimer_free_internal(&iface->reconnect_timer, CTIMER_KIND_CTIMER);
}

// --- reports ------------------------------------------------------------------

void dslinterface_connected_report(dslinterface* iface, u32 family) {
  if (datapipe* dp = iface->pipe) {
    tez_pa_node_param param{};
    param.mtu_in = dp_get_snd_mtu(dp);
    param.mtu_out = dp_get_ipv6_mtu(dp);
    dsliface_register_node(iface, &param);
  }
  dsliface_pa_pidchange(iface, true);
  const STRINGLIST* cur = static_cast<const STRINGLIST*>(iface->cur_uprefix);
  dslenv->dslcb_connected(iface, iface->encap, iface->linkhdrlen, iface->vlan, cur ? cur->string : nullptr, family);
}

void dslinterface_disconnected_report(dslinterface* iface, u32 kind, u32 family) {
  // Relies on the caller having cleared the family's connected flag already. If the other family
  // is still up, the node stays registered and only the sessions are flushed; the node goes away
  // with the last family.
  if (dslinterface_is_connected(iface)) {
    tez_pa_flush_sessions_for_dev(&iface->pa_dev);
  } else {
    dsliface_pa_pidchange(iface, false);
    dsliface_delete_node(iface);
  }
  dslenv->dslcb_disconnected(iface, kind, family);
}

void dsliface_swap_credentials(dslinterface* iface, char** user, char** pass) {
  pppcfg_target* p = iface->ppptarget;
  if (!p) return;
  // Only pointers change places, so nothing is allocated or freed inside the PPP section. A
  // pointer to a null text takes the stored one out and leaves null behind, which is how
  // init_username gets the original name.
  const auto swap = [&] {
    if (user) {
      char* old = p->local.username;
      p->local.username = *user;
      *user = old;
    }
    if (pass) {
      char* old = p->local.passwd;
      p->local.passwd = *pass;
      *pass = old;
    }
  };
  // Without a PPP interface no link can be reading them.
  if (READ_ONCE(iface->ppp)) {
    PPPDP_guard g;
    swap();
  } else {
    swap();
  }
}

void init_username(dslinterface* iface) {
  if (!prefixes_in_use(iface)) return;
  if (!iface->orig_username) {
    char* taken = nullptr;
    dsliface_swap_credentials(iface, &taken, nullptr);
    // A missing name becomes an empty string, so that a prefix can still be put in front of it and
    // a null orig_username keeps meaning that none was taken yet.
    iface->orig_username = taken ? taken : static_cast<char*>(kzalloc(1, GFP_KERNEL));
    if (!iface->orig_username) return;
  }
  // A prefix that belongs to the list in use is kept across a resync. If the line type has
  // changed, the old prefix is not in the new list and the first one is taken.
  for (const STRINGLIST* s = prefix_list(iface); s; s = s->next)
    if (s == iface->cur_uprefix) return;
  reset_username(iface);
}

// --- PPP owner callbacks ------------------------------------------------------

void dslint_connecting(pppdpinterface* pi, int family, sk_buff* skb) {
  dslinterface* iface = owner(pi);
  dslenv->dslcb_connecting(iface, u32(family), skb);
  // The attempt is under way, so the tick must stop asking for this family. If it fails,
  // dslint_disconnected decides about the next try.
  clear_doreconnect(iface, family_bit(u32(family)));
}

void dslint_connected(pppdpinterface* pi, int family) {
  dslinterface* iface = owner(pi);
  // A success without an active lock resets the retry count and the delay.
  redial_unlock(iface);
  if (family == 1) {
    dsliface_set_connected(iface, 1, 1);
    if (iface->route_control_automatic) {
      family_routing(iface, 1, 1);
      // If the other family is already up, its routing is applied again as well.
      if (dsliface_connected(iface, 0)) family_routing(iface, 0, 1);
    }
  } else {
    dsliface_set_connected(iface, 0, 1);
    if (iface->route_control_automatic) {
      family_routing(iface, 0, 1);
      if (dsliface_connected(iface, 1)) family_routing(iface, 1, 1);
    }
    dsliface_hand_over_address(iface);
  }
  // Remembers whether the connection came up with a VLAN tag, so that the next detection can begin
  // with the variant that worked.
  if (iface->vlan_autodetect) iface->vlan_startwithvlan = iface->vlan != nullptr;
  dslinterface_connected_report(iface, u32(family));
}

// Kind 2 lets the modes decide through ppp_rejected, and kind 1 plans a new try for this family.
// Kind 0 acts only when the last family is down: if IPv6 ends while IPv4 is up, it is just
// reported, and the modes are restored when IPv4 ends too.
void dslint_disconnected(pppdpinterface* pi, int family, int kind) {
  dslinterface* iface = owner(pi);
  const pppcfg_target* p = iface->ppptarget;
  if (!p) panic("dslint_disconnected: no PPP_TARGETCONFIG!");
  // Comes first because the routing tests, dslinterface_is_connected and the final report all read
  // this flag.
  dsliface_set_connected(iface, family == 1, 0);
  if (iface->route_control_automatic && iface->config->only_route_when_connected) {
    if (!dsliface_connected(iface, 0)) family_routing(iface, 0, 0);
    if (!dsliface_connected(iface, 1)) family_routing(iface, 1, 0);
  }
  if (kind == 2) {
    ppp_rejected(iface, u32(family), p);
  } else if (kind == 0) {
    if (!dslinterface_is_connected(iface)) {
      ppp_modes_back(iface, p);
      if (iface->enabled) reconnect_check_after_disconnect(iface, u32(family), 0);
    }
  } else if (iface->enabled) {
    reconnect_check_after_disconnect(iface, u32(family), 1);
  }
  dslinterface_disconnected_report(iface, u32(kind), u32(family));
}

void dslint_lcpechoreplyrcvd(pppdpinterface* pi, int, int) {
  pppcfg_target* p = owner(pi)->ppptarget;
  // The mode changes from 0 to 1 with the first reply, so only after the peer has shown that it
  // answers echo requests. Other modes are kept.
  if (p && p->lcpecho_disconnect_mode == 0) p->lcpecho_disconnect_mode = 1;
}

void dslint_low_error(pppdpinterface* pi, int code, const char* text) {
  dslinterface* iface = owner(pi);
  if (iface->automatic_reconnect) redial_after_failure(iface, iface->config->redial_delay_after_low_error, true);
  dslenv->dslcb_low_error(iface, u32(code), text);
}

void dslint_ppp_error(pppdpinterface* pi, u16 protocol, u32 alert, const char* text) {
  dslinterface* iface = owner(pi);
  if (!iface->ppptarget) panic("ppp_error: no PPP_TARGETCONFIG!");
  const dslifaceconfig* c = iface->config;
  switch (alert) {
    case PPPALERT_INACTIVITY: {
      {
        SpinLockBh g(&redial_lock_bh);
        // An end through inactivity is no failure: with the flag cleared first, redial_unlock also
        // drops the retry count and the delay.
        WRITE_ONCE(iface->redial_lock_activated, 0u);
      }
      redial_unlock(iface);
      break;
    }
    case PPPALERT_OUTAUTHFAIL: {
      // With prefixes A, B and C, a failure with A switches to B and one with B to C, each without
      // a wait or a raised count. Only a failure with C goes back to A and is then handled and
      // reported like any authentication failure.
      if (prefixes_in_use(iface) && iface->cur_uprefix) {
        const STRINGLIST* next = static_cast<const STRINGLIST*>(iface->cur_uprefix)->next;
        if (next) {
          // The next prefix is tried at once; the daemon hears nothing.
          iface->cur_uprefix = next;
          set_username_from_cur_uprefix(iface);
          set_doreconnect(iface, 3);
          return;
        }
        reset_username(iface);
      }
      if (iface->automatic_reconnect) redial_after_failure(iface, c->redial_delay_after_auth_failure, false);
      break;
    }
    case PPPALERT_TIMEOUT:
      // Timeouts and the other errors below get only the plain delay and never start the lock.
      // They still raise the count, so a later authentication or low-level failure reaches the
      // limit sooner.
      if (iface->automatic_reconnect && c->redial_delay_after_ppp_timeout > 0)
        redial_delay(iface, u32(c->redial_delay_after_ppp_timeout));
      break;
    // Starts no wait here; the follow-up to a rejection is chosen in dslint_disconnected for kind
    // 2.
    case PPPALERT_REJECTED: break;
    default:
      if (iface->automatic_reconnect && c->redial_delay_after_ppp_error > 0)
        redial_delay(iface, u32(c->redial_delay_after_ppp_error));
      break;
  }
  dslenv->dslcb_ppp_error(iface, u32(protocol), alert, text);
}
