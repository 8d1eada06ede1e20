// The interface side that links and frames reach: the interface record's
// reset, alert dispatch, line down and the loss of the last line, the
// network-control tick and the per-second idle checks.
#include <cstring>

#include "ppp/ppplib_int.h"
#include "support/ctimer.h"

pppinterface* ppp_ncp_interface(const pppfsm* fsm) { return ppp_interface(int(fsm->owner)); }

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

void ppp_interface_reset(pppinterface* ifc) {
  const u32 n = u32(ppp_interface_no(ifc));
  skb_queue_purge(&ifc->sendq);
  ppp_fsm_store(&ifc->ipcp.fsm, nullptr);
  ppp_fsm_store(&ifc->ipv6cp.fsm, nullptr);
  ppp_fsm_reset(&ifc->ipcp.fsm, n, PPP_IP);
  ppp_fsm_reset(&ifc->ipv6cp.fsm, n, PPP_IPV6);
  memset(&ifc->ipcp.ipcp, 0, sizeof ifc->ipcp.ipcp);
  memset(&ifc->ipv6cp.ipv6cp, 0, sizeof ifc->ipv6cp.ipv6cp);
  ifc->linesup = 0;
  memset(&ifc->linecfg, 0, sizeof ifc->linecfg);
  ifc->linecfg.mtu = 1500;
  ifc->linecfg.mru = 1500;
  ifc->result = pppresult{0, PPP_IP, {}};
  ifc->callpending = 0;
}

void ppp_interface_alert(pppinterface* ifc, u32 alert, u16 protocol, const char* text) {
  const int n = ppp_interface_no(ifc);
  ppp_debug(ppplib_env.ncpdebug, "interface %d: alert %s (%s)", n, alert2str(alert), pppproto2str(protocol));
  const interfacefunctions* f = ifc->ifuncs;
  switch (alert) {
    case PPPALERT_CLOSE:
      if (protocol == 0) {
        ifc->state = PPPIF_CLOSED;
        pppresult r;
        ppp_result_take(&ifc->result, PPP_IP, &r);
        if (f && f->closed) f->closed(ifc->ctx, n, r.proto, r.alert, r.text);
      } else if (ifc->result.alert && ifc->result.proto == protocol) {
        pppresult r;
        ppp_result_take(&ifc->result, PPP_IP, &r);
        if (f && f->disconnected) f->disconnected(ifc->ctx, n, protocol, r.alert, r.text);
      } else if (f && f->disconnected) {
        f->disconnected(ifc->ctx, n, protocol, 0, nullptr);
      }
      break;
    case PPPALERT_INCOMING: {
      pppncp* ncp = ppp_interface_ncp(ifc, protocol);
      if (ncp && (protocol == PPP_IP || protocol == PPP_IPV6))
        ppp_ncp_reaction(PPPEV_PASSIVE_OPEN, &ncp->fsm, nullptr);
      else if (ncp)
        ppp_ncp_reaction(PPPEV_CLOSE, &ncp->fsm, nullptr);
      break;
    }
    case PPPALERT_DATARDY:
    case PPPALERT_OPEN:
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
    if (l.iface == me) l = pppline{0, u32(-1), 0, 0};
  }
  ifc->linesup = 0;
  // A CLOSED context keeps its report state: an open pending since a call
  // was requested survives.
  for (pppncp* ncp : {&ifc->ipcp, &ifc->ipv6cp})
    if (ncp->fsm.state != PPPFSM_CLOSED) ppp_ncp_action(PPPEV_DOWN, &ncp->fsm, nullptr);
  if (ifc->state >= PPPIF_CONNECTING) {
    ifc->state = PPPIF_CLOSED;
    ppp_interface_alert(ifc, PPPALERT_CLOSE, 0, nullptr);
  }
}

void ppp_line_down(pppchannel* ch) {
  const int n = ppp_channel_no(ch);
  pppinterface* ifc = ppp_interface(ch->iface);
  pppline& l = ppplib_env.lines[n];
  if (ifc && l.iface == u32(ch->iface)) {
    l = pppline{0, u32(-1), 0, ctimer_elapsed(1)};
    if (ifc->linesup) ifc->linesup--;
  }
  ppp_channel_release(ch);
  if (ifc && ifc->linesup == 0) ppp_all_lines_gone(ifc);
}

void ppp_ncp_receive(pppncp* ncp, sk_buff* skb) {
  pppinterface* ifc = ppp_ncp_interface(&ncp->fsm);
  if (!ifc || skb->len < 4) {
    kfree_skb(skb);
    return;
  }
  pppfsm* fsm = &ncp->fsm;
  if (skb->data[0] == PPP_PROTREJ) {
    kfree_skb(skb);
    if (fsm->report != PPPALERT_REJECTED) {
      fsm->report = PPPALERT_REJECTED;
      ppp_interface_alert(ifc, PPPALERT_REJECTED, fsm->protocol, nullptr);
    }
    if (fsm->state != PPPFSM_CLOSED) ppp_ncp_action(PPPEV_DOWN, fsm, nullptr);
    return;
  }
  // Negotiation packets of IPCP and IPV6CP are taken by those protocols.
  kfree_skb(skb);
}

// IPCP and IPV6CP build their requests themselves.
void ppp_ncp_request(pppfsm* fsm) { (void)fsm; }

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
    if (prevent && ifc->ifuncs && ifc->ifuncs->prevent_disconnect && idle >= prevent &&
        now - ifc->lastprevention >= prevent) {
      ifc->lastprevention = now;
      ifc->ifuncs->prevent_disconnect(ifc->ctx, int(i));
    }
    const u32 timeout = u32(cfg->inactivity_timeout);
    if (!timeout || idle < timeout) continue;
    const u32 charge = u32(cfg->inactivity_chargeinterval);
    for (u32 c = 0; c < ppplib_env.nchannels; ++c) {
      const pppline& l = ppplib_env.lines[c];
      pppchannel* ch = &ppplib_env.channels[c];
      if (l.iface != i || !ch->inuse) continue;
      if (charge && charge - ((now - ch->uptime) % charge) >= 6) continue;
      ppp_channel_alert(ch, PPPALERT_INACTIVITY, PPP_LCP, nullptr);
    }
  }
}
