// The interfaces: allocation and release, connect and disconnect, calls,
// line up and line down, the loss of the last line, queries, the alert
// dispatch to the owner, the network-control tick and the per-second idle
// checks.
#include <cstring>

#include "ppp/ppplib_int.h"
#include "support/ctimer.h"
#include "support/stringlist.h"

// Keeps the table of interfaces and moves each one between free, closed, connecting, connected and
// disconnecting. A connect without a line dials through the owner's callbacks;
// PPPLIB_interface_assign_channel then binds the resulting channel, and IPCP and IPv6CP run over
// it. What they report returns through ppp_interface_alert, which sets the state and calls the
// owner. A lost line goes through ppp_line_down and ppp_all_lines_gone. The channel and line
// tables in ppplib_env share one index, and states are compared by order as well as by equality.
pppinterface* ppp_ncp_interface(const pppfsm* fsm) { return ppp_interface(int(fsm->owner)); }

// Clearing the top bit lets a data protocol and its control protocol find the same context: 0x0021
// and 0x8021 both lead to ipcp. Other values, 0 among them, give null.
pppncp* ppp_interface_ncp(pppinterface* ifc, u16 protocol) {
  switch (protocol & 0x7FFF) {
    case PPP_IP:
      return &ifc->ipcp;
    case PPP_IPV6:
      return &ifc->ipv6cp;
    default:
      return nullptr;
  }
}

// Without a configuration only MTU and MRU are set. maxlines then stays 0, so a further channel is
// refused once a line is up.
void ppp_linecfg_build(pppinterface* ifc, u32 mtu) {
  ppplineconfig& l = ifc->linecfg;
  memset(&l, 0, sizeof l);
  l.mtu = mtu;
  l.mru = 1500;
  const pppcfg_target* cfg = ifc->cfg;
  if (!cfg) return;
  l.maxlines = cfg->multilink.max_channels;
  l.staticlines = cfg->multilink.extra_static_channels + 1;
  // Bit 0 bars outgoing calls, bits 1 to 4 hold coso and bits 5 to 8 ocbmode. With the bar set,
  // coso 2 and ocbmode 3 the result is 1 + 4 + 96 = 101.
  l.callflags = (cfg->no_outgoing_calls ? 1u : 0u) | (u32(cfg->coso) & 0xF) << 1 | (u32(cfg->ocbmode) & 0xF) << 5;
  if (cfg->name) strncat(l.text, cfg->name, sizeof l.text - 1);
}

void ppp_interface_reset(pppinterface* ifc) {
  const u32 n = u32(ppp_interface_no(ifc));
  skb_queue_purge(&ifc->sendq);
  ppp_fsm_store(&ifc->ipcp.fsm, nullptr);
  ppp_fsm_store(&ifc->ipv6cp.fsm, nullptr);
  ppp_fsm_reset(&ifc->ipcp.fsm, n, PPP_IP);
  ppp_fsm_reset(&ifc->ipv6cp.fsm, n, PPP_IPV6);
  // Zeroing the option blocks also clears the enabled and silent flags, so the enable calls have
  // to follow a reset.
  memset(&ifc->ipcp.ipcp, 0, sizeof ifc->ipcp.ipcp);
  memset(&ifc->ipv6cp.ipv6cp, 0, sizeof ifc->ipv6cp.ipv6cp);
  ppp_all_lines_gone(ifc);
  memset(&ifc->linecfg, 0, sizeof ifc->linecfg);
  ifc->linecfg.mtu = 1500;
  ifc->linecfg.mru = 1500;
  ifc->result = pppresult{0, PPP_IP, {}};
  ifc->callpending = 0;
}

namespace {

// A call for the interface: the owner dials the first number it has.
void request_call(pppinterface* ifc) {
  const int n = ppp_interface_no(ifc);
  const bapfunctions* b = ifc->bfuncs;
  // Without a configured number the owner is still asked to call, with an empty string.
  char number[128] = "";
  const STRINGLIST* nums = ifc->cfg ? ifc->cfg->numbers : nullptr;
  if (nums && nums->string) strncat(number, nums->string, sizeof number - 1);
  const int rc = b && b->call_number ? b->call_number(ifc->ctx, n, number) : -1;
  // Completion is reported even when there is no call_number, with -1 as the result.
  if (b && b->call_complete) b->call_complete(ifc->ctx, n, rc);
}

// The walk goes by table index and follows no links, so f may release the channel it is given.
template <typename F>
void each_bound_channel(pppinterface* ifc, F f) {
  const int me = ppp_interface_no(ifc);
  for (u32 i = 0; i < ppplib_env.nchannels; ++i) {
    pppchannel* ch = &ppplib_env.channels[i];
    if (ch->inuse && ch->iface == me) f(ch);
  }
}

// The owner's connect of one protocol; IPCP first picks up the address.
void connect_protocol(pppinterface* ifc, u16 protocol) {
  if (ifc->state == PPPIF_DISCONNECTING) return;
  pppncp* ncp = ppp_interface_ncp(ifc, protocol);
  // IPCP is reset only while CLOSED, so a running negotiation keeps its options. The second
  // argument is 1 to keep the last address, also without a configuration, and 0 when a new one is
  // wanted.
  if (protocol == PPP_IP && ncp->fsm.state == PPPFSM_CLOSED)
    ppp_ipcp_reset(ifc, !(ifc->cfg && ifc->cfg->new_ipaddr_on_connect));
  if (ifc->linesup) {
    if (ncp->fsm.state != PPPFSM_OPENED) ppp_ncp_event(ifc, protocol, PPPEV_OPEN);
  } else if (ifc->state < PPPIF_CONNECTING) {
    // Set before dialling: a second connect, for either protocol or from inside the callback,
    // finds CONNECTING and places no second call.
    ifc->state = PPPIF_CONNECTING;
    request_call(ifc);
  }
}

// The network-control side as the last line leaves: both protocols down.
void ncp_side_down(pppinterface* ifc) {
  // CLOSED contexts are passed over, so the second run from ppp_all_lines_gone does not report a
  // protocol twice.
  for (pppncp* ncp : {&ifc->ipcp, &ifc->ipv6cp})
    if (ncp->fsm.state != PPPFSM_CLOSED) ppp_ncp_action(PPPEV_DOWN, &ncp->fsm, nullptr);
}

}  // namespace

// In a close alert protocol 0 stands for the whole interface, anything else for one network
// protocol. Failure alerts come ahead of the close and are only recorded; the close delivers the
// reason to the owner.
void ppp_interface_alert(pppinterface* ifc, u32 alert, u16 protocol, const char* text) {
  const int n = ppp_interface_no(ifc);
  ppp_debug(ppplib_env.ncpdebug, "interface %d: alert %s (%s)", n, alert2str(alert), pppproto2str(protocol));
  const interfacefunctions* f = ifc->ifuncs;
  switch (alert) {
    case PPPALERT_CLOSE: {
      pppresult r;
      if (protocol == 0) {
        // Changed before the callback, so an owner that connects again from inside closed gets a
        // new call.
        ifc->state = PPPIF_CLOSED;
        ppp_result_take(&ifc->result, PPP_IP, &r);
        if (f && f->closed) f->closed(ifc->ctx, n, r.proto, r.alert, r.text);
        break;
      }
      if (protocol == PPP_IPV6) ppp_ipv6cp_new_local_id(ifc);
      // A recorded reason goes only to the protocol it belongs to. If IPv6 failed but IPv4 closes
      // first, IPv4 is reported with 0 and no text, and the reason stays stored.
      if (ifc->result.alert && ifc->result.proto == protocol) {
        ppp_result_take(&ifc->result, PPP_IP, &r);
        if (f && f->disconnected) f->disconnected(ifc->ctx, n, protocol, r.alert, r.text);
      } else if (f && f->disconnected) {
        f->disconnected(ifc->ctx, n, protocol, 0, nullptr);
      }
      break;
    }
    case PPPALERT_INCOMING:
      if (protocol == PPP_IP || protocol == PPP_IPV6)
        ppp_ncp_event(ifc, protocol, PPPEV_PASSIVE_OPEN);
      else if (ppp_interface_ncp(ifc, protocol))
        ppp_ncp_reaction(PPPEV_CLOSE, &ppp_interface_ncp(ifc, protocol)->fsm, nullptr);
      break;
    case PPPALERT_DATARDY:
    case PPPALERT_OPEN:
      // One open protocol is enough for CONNECTED; a second one calls connected again with its own
      // number.
      ifc->state = PPPIF_CONNECTED;
      if (f && f->connected) f->connected(ifc->ctx, n, protocol);
      break;
    case PPPALERT_FAIL:
    case PPPALERT_TERMINATE:
    case PPPALERT_CRYPTNEGFAIL:
    case PPPALERT_REJECTED:
      ppp_result_record(&ifc->result, alert, protocol, text);
      break;
    default:
      break;
  }
}

void ppp_all_lines_gone(pppinterface* ifc) {
  const u32 me = u32(ppp_interface_no(ifc));
  skb_queue_purge(&ifc->sendq);
  for (u32 i = 0; i < ppplib_env.nchannels; ++i) {
    pppline& l = ppplib_env.lines[i];
    // An iface of u32(-1) marks the entry as unowned.
    if (l.iface == me) l = pppline{0, u32(-1), 0, 0};
  }
  // Cleared before the protocols go down, so code reached from there sees no line.
  ifc->linesup = 0;
  // A CLOSED context keeps its report state: an open pending since a call
  // was requested survives.
  ncp_side_down(ifc);
  // An interface that was not yet connecting has no close to report, which keeps the reset of a
  // closed one quiet.
  if (ifc->state >= PPPIF_CONNECTING) {
    ifc->state = PPPIF_CLOSED;
    ppp_interface_alert(ifc, PPPALERT_CLOSE, 0, nullptr);
  }
}

void ppp_line_down(pppchannel* ch) {
  const int n = ppp_channel_no(ch);
  pppinterface* ifc = ppp_interface(ch->iface);
  pppline& l = ppplib_env.lines[n];
  // A channel that failed before it was assigned has no entry of its own here, and then nothing is
  // cleared.
  if (ifc && l.iface == u32(ch->iface)) {
    l = pppline{0, u32(-1), 0, ctimer_elapsed(1)};
    if (ifc->linesup) ifc->linesup--;
  }
  // The owner hears of the protocols first, then of the channel, then that
  // the interface is closed.
  const bool last = ifc && ifc->linesup == 0;
  // This also holds for a channel that never carried a line, as linesup is 0 then; its failure
  // closes the interface too.
  if (last) ncp_side_down(ifc);
  ppp_channel_release(ch);
  if (last) ppp_all_lines_gone(ifc);
}

// ---------------------------------------------------------------------------
// The library's interface operations.

int PPPLIB_interface_alloc(const pppcfg_target* cfg, void* ctx, const interfacefunctions* ifuncs,
                           const bapfunctions* bfuncs) {
  // The first free slot is taken, so a freed number is soon given out again. Without a table or a
  // free slot the result is -1.
  pppinterface* ifc = nullptr;
  for (u32 i = 0; i < ppplib_env.ninterfaces && ppplib_env.interfaces; ++i)
    if (ppplib_env.interfaces[i].state == PPPIF_FREE) {
      ifc = &ppplib_env.interfaces[i];
      break;
    }
  if (!ifc) return -1;
  const int n = ppp_interface_no(ifc);
  ifc->cfg = cfg;
  // Runs before the new ctx and callbacks are stored, so nothing the reset raises reaches the new
  // owner.
  ppp_interface_reset(ifc);
  ifc->state = PPPIF_CLOSED;
  ifc->ctx = ctx;
  ifc->ifuncs = ifuncs;
  ifc->bfuncs = bfuncs;
  ppp_linecfg_build(ifc, 1500);
  const s32 mode4 = cfg ? cfg->mode4 : 0;
  // Mode 0, also used without a configuration, enables IPv4. Modes 1, 3, 4 and 6 disable it; 2 and
  // 5 disable it silently, so the peer's IPCP requests are not rejected. An unlisted mode keeps
  // the cleared flags, which means disabled.
  switch (mode4) {
    case 0:
      PPPLIB_interface_ip_enable(n, 1, 0);
      break;
    case 1:
    case 3:
    case 4:
    case 6:
      PPPLIB_interface_ip_enable(n, 0, 0);
      break;
    case 2:
    case 5:
      PPPLIB_interface_ip_enable(n, 0, 1);
      break;
    default:
      break;
  }
  // An unlisted mode such as 3 or 13 keeps what the reset left, IPv6 disabled. A missing
  // configuration counts as 0 and disables it too.
  switch (cfg ? cfg->mode6 : 0) {
    case 2:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 12:
    case 15:
      PPPLIB_interface_ipv6_enable(n, 1);
      break;
    case 0:
    case 1:
    case 7:
    case 8:
      PPPLIB_interface_ipv6_enable(n, 0);
      break;
    default:
      break;
  }
  ppp_debug(ppplib_env.ncpdebug, "interface %d: allocated", n);
  return n;
}

void PPPLIB_interface_free(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || ifc->state == PPPIF_FREE) return;
  // The lines go down while the callbacks are still set, so the owner hears of these channels.
  if (ifc->linesup)
    each_bound_channel(ifc, [](pppchannel* ch) { PPPLIB_channel_physical_down(ppp_channel_no(ch)); });
  // Nothing of the interface outlives it: stored requests, queued frames.
  ifc->ifuncs = nullptr;
  // Cleared ahead of the reset, whose close alert would otherwise call the owner in the middle of
  // the release.
  ifc->bfuncs = nullptr;
  ppp_interface_reset(ifc);
  ifc->cfg = nullptr;
  ifc->ctx = nullptr;
  // Set last: the reset can leave CLOSED behind, and FREE is what opens the slot to the next
  // allocation.
  ifc->state = PPPIF_FREE;
}

u32 PPPLIB_interface_state(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc ? ifc->state : PPPIF_FREE;
}

const pppcfg_target* PPPLIB_interface_get_config(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc ? ifc->cfg : nullptr;
}

int PPPLIB_interface_ip_is_enabled(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc && ifc->ipcp.ipcp.enabled && !ifc->ipcp.ipcp.silent;
}
int PPPLIB_interface_ipv6_is_enabled(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc && ifc->ipv6cp.ipv6cp.enabled;
}
// Active includes a negotiation still under way: any state but CLOSED counts.
int PPPLIB_interface_ip_is_active(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc && ifc->ipcp.fsm.state != PPPFSM_CLOSED;
}
int PPPLIB_interface_ipv6_is_active(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc && ifc->ipv6cp.fsm.state != PPPFSM_CLOSED;
}

void PPPLIB_interface_connect_ip(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (ifc && ifc->state != PPPIF_FREE) connect_protocol(ifc, PPP_IP);
}

void PPPLIB_interface_connect_ipv6(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (ifc && ifc->state != PPPIF_FREE) connect_protocol(ifc, PPP_IPV6);
}

void PPPLIB_interface_add_channel(int iface, int flag) {
  (void)flag;
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || ifc->state == PPPIF_FREE || ifc->state == PPPIF_DISCONNECTING) return;
  if (ifc->linesup) {
    u32 lines = 0;
    for (u32 i = 0; i < ppplib_env.nchannels; ++i) lines += ppplib_env.lines[i].iface == u32(iface);
    // The limit is checked against the line table: with maxlines 2 and two entries for this
    // interface no call is made.
    if (lines >= ifc->linecfg.maxlines) return;
  } else if (ifc->state < PPPIF_CONNECTED) {
    ifc->state = PPPIF_CONNECTING;
  }
  // Marked before dialling, because a callback may report the failure while the call is being
  // made, and that clears the mark.
  ifc->callpending = 1;
  request_call(ifc);
}

void PPPLIB_interface_add_channel_failed(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  ifc->callpending = 0;
  // With a line still up, a failed extra call changes nothing more. Without one, protocol 0
  // addresses the interface as a whole and it closes.
  if (!ifc->linesup) ppp_ncp_event(ifc, 0, PPPEV_DOWN);
}

void PPPLIB_interface_assign_channel(int iface, int channel) {
  pppinterface* ifc = ppp_interface(iface);
  pppchannel* ch = ppp_channel(channel);
  if (!ifc || !ch || ifc->state == PPPIF_FREE) return;
  const u32 now = ctimer_elapsed(1);
  const bool first = ifc->linesup == 0;
  ppplib_env.lines[channel] = pppline{1, u32(iface), now, now};
  ifc->linesup = 1;
  // Idle time and the prevention interval both start at line up, not at the activity of an earlier
  // connection.
  ifc->lastactivity = ifc->lastprevention = now;
  if (ch->lcp_running) {
    // The channel needs its interface number before the held packets are replayed, as it is the
    // way from a channel to its interface.
    ch->iface = s8(iface);
    ppp_holdq_replay(ch);
  }
  if (first) {
    skb_queue_purge(&ifc->sendq);
    // OUTGOING in a CLOSED context is a connect made before there was a line; IPCP opens now.
    if (ifc->ipcp.fsm.report == PPPALERT_OUTGOING && ifc->ipcp.fsm.state == PPPFSM_CLOSED)
      ppp_ncp_reaction(PPPEV_OPEN, &ifc->ipcp.fsm, nullptr);
  }
  u32& mtu = ifc->linecfg.mtu;
  // A value below 124 counts as unset. Otherwise the MTU only shrinks here: 1500 with a peer MRU
  // of 1400 becomes 1400, and a later line offering 1500 leaves it there.
  if (mtu < 124 || ch->peer_mru < mtu) mtu = ch->peer_mru;
  // PPPoE takes 8 of the 1500 payload bytes of an Ethernet frame, hence 1492, unless the engine
  // reports a maximum payload of its own.
  const channel_engine* e = ppp_engine(ch);
  if (e && e->pppoe && mtu >= 1493 && !(e->getpppmaxpayload && e->getpppmaxpayload(ch->low))) mtu = 1492;
}

void PPPLIB_interface_disconnect(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || ifc->state == PPPIF_FREE || ifc->state == PPPIF_CLOSED || ifc->state == PPPIF_DISCONNECTING)
    return;
  // Set first, so that connects arriving while the lines come down are ignored.
  ifc->state = PPPIF_DISCONNECTING;
  if (ifc->linesup)
    each_bound_channel(ifc, [](pppchannel* ch) {
      if (ch->lcp_running) PPPLIB_channel_down(ppp_channel_no(ch));
    });
  ppp_ncp_action(PPPEV_CLOSE, &ifc->ipcp.fsm, nullptr);
  ppp_ncp_action(PPPEV_CLOSE, &ifc->ipv6cp.fsm, nullptr);
}

void PPPLIB_interface_disconnect_ipv4(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (ifc && ifc->state >= PPPIF_CONNECTING) ppp_ncp_event(ifc, PPP_IP, PPPEV_CLOSE);
}

void PPPLIB_interface_disconnect_ipv6(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (ifc && ifc->state >= PPPIF_CONNECTING) ppp_ncp_event(ifc, PPP_IPV6, PPPEV_CLOSE);
}

void PPPLIB_interface_synclost(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || ifc->state == PPPIF_FREE) return;
  each_bound_channel(ifc, [](pppchannel* ch) {
    const channel_engine* e = ppp_engine(ch);
    if (!ch->lcp_running || !ch->physical_up || !e) return;
    // An engine without a lostsync entry is closed instead.
    if (e->lostsync)
      e->lostsync(ch->low, ppp_channel_no(ch));
    else if (e->close)
      e->close(ch->low, ppp_channel_no(ch));
  });
}

// An unknown interface leaves *mtu untouched; a stored value below 124 is given as 1500.
void PPPLIB_interface_get_mtu(int iface, u32* mtu) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || !mtu) return;
  *mtu = ifc->linecfg.mtu >= 124 ? ifc->linecfg.mtu : 1500;
}

const char* PPPLIB_interface_getacname(int iface, int n) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || !ifc->linesup) return nullptr;
  const char* found = nullptr;
  each_bound_channel(ifc, [&](pppchannel* ch) {
    const channel_engine* e = ppp_engine(ch);
    if (found || !ch->physical_up || !e || !e->getacname) return;
    const char* name = e->getacname(ch->low);
    // n counts only channels that have a name: with names on channels 0 and 2, n = 1 finds channel
    // 2.
    if (name && n-- == 0) found = name;
  });
  return found;
}

// Engines write to mac until the match is found, so its content means something only when the
// result is 0.
int PPPLIB_interface_getgwmac(int iface, int n, u8* mac) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || !ifc->linesup || !mac) return -1;
  int rc = -1;
  each_bound_channel(ifc, [&](pppchannel* ch) {
    const channel_engine* e = ppp_engine(ch);
    if (rc == 0 || !ch->physical_up || !e || !e->getgwmac) return;
    if (e->getgwmac(ch->low, mac) == 0 && n-- == 0) rc = 0;
  });
  return rc;
}

void PPPLIB_interface_activity(int iface, u32 age) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  const u32 now = ctimer_elapsed(1);
  const u32 at = now - age;
  // The signed difference holds when the counter wraps, and late news cannot move the time back:
  // with 30 stored, now 40 and age 20 give 20, which is ignored.
  if (s32(at - ifc->lastactivity) > 0) ifc->lastactivity = at;
}

u32 PPPActInac(int iface) {
  pppinterface* ifc = ppp_interface(iface);
  return ifc ? ctimer_elapsed(1) - ifc->lastactivity : 0;
}

// ---------------------------------------------------------------------------
// Ticks.

void ppp_ncp_tick(pppinterface* ifc) {
  if (ifc->state == PPPIF_FREE) return;
  ppp_fsm_tick(&ifc->ipcp.fsm);
  ppp_fsm_tick(&ifc->ipv6cp.fsm);
  ppp_send_tick(ifc);
}

void ppp_interface_seconds() {
  const u32 now = ctimer_elapsed(1);
  for (u32 i = 0; i < ppplib_env.ninterfaces && ppplib_env.interfaces; ++i) {
    pppinterface* ifc = &ppplib_env.interfaces[i];
    const pppcfg_target* cfg = ifc->cfg;
    if (ifc->state != PPPIF_CONNECTED || !cfg) continue;
    const u32 idle = now - ifc->lastactivity;
    const u32 prevent = u32(cfg->inactivity_prevention_interval);
    // Both the idle time and the time since the last call must reach the interval, so with 30 the
    // owner is called after 30, 60 and 90 idle seconds.
    if (prevent && ifc->ifuncs && ifc->ifuncs->prevent_disconnect && idle >= prevent &&
        now - ifc->lastprevention >= prevent) {
      ifc->lastprevention = now;
      ifc->ifuncs->prevent_disconnect(ifc->ctx, int(i));
    }
    const u32 timeout = u32(cfg->inactivity_timeout);
    if (!timeout || idle < timeout) continue;
    // With an interval of 60, a line up for 90 s has 30 s left and stays; at 114 s 6 are left, at
    // 115 s only 5, and it goes. With 0 the timeout alone decides.
    const u32 charge = u32(cfg->inactivity_chargeinterval);
    for (u32 c = 0; c < ppplib_env.nchannels; ++c) {
      const pppline& l = ppplib_env.lines[c];
      pppchannel* ch = &ppplib_env.channels[c];
      if (l.iface != i || !ch->inuse) continue;
      // Charged by the interval: the line stays while 6 s or more of the
      // current one remain.
      if (charge && charge - ((now - ch->uptime) % charge) >= 6) continue;
      ppp_channel_alert(ch, PPPALERT_INACTIVITY, PPP_LCP, nullptr);
    }
  }
}
