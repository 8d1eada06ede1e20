// PPP frames between the engines and the protocols: receive with the link
// phase checks, the per-interface send queue and its tick, line choice,
// framing on the way out and Protocol-Rejects.
#include "ppp/ppplib_int.h"
#include "support/ctimer.h"

// Moves PPP frames between the line engines and the protocol state machines. ppp_frame_receive
// strips the link header, checks the LCP and authentication state and passes the frame on, or
// parks it on holdq while the channel has no interface. Outgoing frames gather on an interface's
// sendq; ppp_send_tick takes out a budgeted number and ppp_frame_send adds the header. Each step
// owns the sk_buff it gets and hands it on, queues it or frees it. This counter is shared by the
// ticks of all interfaces, so one runs at a time.
u32 ppp_sendtick_busy;

namespace {

#define PPP_HOLDQ_MAX 32
// Queue length x 1024 must stay below this after each send: 87 frames.
#define PPP_SENDQ_LIMIT 90001u

// Takes the frame in both cases: the alert or log line carries only the protocol, so the buffer is
// freed here and callers must not touch it again.
void pkgfail(pppchannel* ch, u16 protocol, sk_buff* skb) {
  if (ch)
    ppp_lcp_alert(ch, PPPALERT_PKGFAIL, protocol, nullptr);
  else
    ppp_debug(ppplib_env.chandebug, "PKGFAIL %s: frame dropped", pppproto2str(protocol));
  kfree_skb(skb);
}

// PAP and CHAP count when either side asked for them, and each one asked for must be OPENED. With
// neither asked for, the result is true at once.
bool auth_complete(const pppchannel* ch) {
  if ((ch->req_pap || ch->peer_pap) && ch->pap.state != PPPFSM_OPENED) return false;
  if ((ch->req_chap || ch->peer_chap) && ch->chap.state != PPPFSM_OPENED) return false;
  return true;
}

void deliver(pppinterface* ifc, u16 protocol, sk_buff* skb) {
  if (ifc->ifuncs && ifc->ifuncs->receive)
    ifc->ifuncs->receive(ifc->ctx, ppp_interface_no(ifc), protocol, skb);
  else
    kfree_skb(skb);
}

// The rejected frame with the Protocol-Reject header in front; its
// identifier and Length are written when it is sent.
sk_buff* make_protreject(sk_buff* skb) {
  const u16 rejected = PPP_CB(skb)->protocol;
  if (skb_cow_head(skb, 6) != 0) {
    kfree_skb(skb);
    return nullptr;
  }
  u8* p = skb_push(skb, 6);
  p[0] = PPP_PROTREJ;
  p[1] = 0;
  ppp_put16(p + 2, skb->len);
  ppp_put16(p + 4, rejected);
  PPP_CB(skb)->protocol = PPP_LCP;
  return skb;
}

void line_choice(sk_buff* skb) {
  pppinterface* ifc = ppp_interface(PPP_CB(skb)->iface);
  if (!ifc || ifc->linesup != 1) {
    kfree_skb(skb);
    return;
  }
  const int me = ppp_interface_no(ifc);
  for (u32 i = 0; i < ppplib_env.nchannels; ++i) {
    const pppline& l = ppplib_env.lines[i];
    if (l.up && l.iface == u32(me)) {
      PPP_CB(skb)->channel = s8(i);
      ppp_frame_send(skb);
      return;
    }
  }
  kfree_skb(skb);
}

}  // namespace

void ppp_frame_receive(sk_buff* skb) {
  pppchannel* ch = ppp_channel(PPP_CB(skb)->channel);
  if (!ch) {
    kfree_skb(skb);
    return;
  }
  ch->frames_rcvd++;
  // The protocol is still unread at this point, so the failure is reported under PPP_LCP. A
  // channel that is not in use gets no alert, only the log line.
  if (!ch->lcp_running || skb->len < 2) {
    pkgfail(ch->inuse ? ch : nullptr, PPP_LCP, skb);
    return;
  }
  const u8* d = skb->data;
  // Three bytes are the minimum for skipping ff 03, since at least one must remain to hold the
  // protocol: ff 03 21 is IPv4 with an empty packet.
  if (skb->len >= 3 && d[0] == 0xFF && d[1] == 0x03) {
    skb_pull(skb, 2);
    d = skb->data;
  }
  u16 proto;
  // An odd first byte is a whole compressed protocol number, 21 for 0021. A two-byte number is
  // read only from 4 bytes up; a shorter frame takes its first byte as protocol and keeps its
  // data, so 00 21 45 becomes protocol 0.
  if (d[0] & 1) {
    proto = d[0];
    skb_pull(skb, 1);
  } else if (skb->len >= 4) {
    proto = ppp_get16(d);
    skb_pull(skb, 2);
  } else {
    proto = d[0];
  }
  PPP_CB(skb)->protocol = proto;
  // Compared after the protocol field is removed, so the MRU limits the payload alone.
  if (skb->len > ch->mru) {
    pkgfail(ch, proto, skb);
    return;
  }
  pppinterface* ifc = ppp_interface(ch->iface);
  // IPCP being OPENED is enough here; these packets do not reach the LCP and authentication checks
  // below.
  if (proto == PPP_IP && ifc && ifc->ipcp.fsm.state == PPPFSM_OPENED) {
    PPP_CB(skb)->iface = ch->iface;
    deliver(ifc, PPP_IP, skb);
    return;
  }
  if (proto != PPP_LCP) {
    const u32 lcp = ch->lcp.state;
    // PAP and CHAP numbers lie above C000 and so pass before authentication is complete; otherwise
    // neither could ever reach OPENED.
    if ((lcp != PPPFSM_OPENED && lcp != PPPFSM_CLOSING) || (proto < 0xC000 && !auth_complete(ch))) {
      pkgfail(ch, proto, skb);
      return;
    }
  }
  switch (proto) {
    case PPP_PAP:
      ppp_lcp_receive(&ch->pap, skb);
      return;
    case PPP_CHAP:
      ppp_lcp_receive(&ch->chap, skb);
      return;
    case PPP_LCP:
      ppp_lcp_receive(&ch->lcp, skb);
      return;
    default:
      break;
  }
  if (proto >= 0xC001) {
    ppp_protreject_channel(ch, skb);
  } else if (ifc) {
    PPP_CB(skb)->iface = ch->iface;
    ppp_interface_receive(skb);
  } else {
    // No interface yet: keep the frame for ppp_holdq_replay. The 33rd frame pushes out the oldest.
    __skb_queue_tail(&ch->holdq, skb);
    if (skb_queue_len(&ch->holdq) > PPP_HOLDQ_MAX) kfree_skb(__skb_dequeue(&ch->holdq));
  }
}

void ppp_holdq_replay(pppchannel* ch) {
  sk_buff* skb;
  while ((skb = __skb_dequeue(&ch->holdq)) != nullptr) {
    // The frame was held without an interface number, so it gets the channel's current one;
    // ch->iface must be set before the replay.
    PPP_CB(skb)->iface = ch->iface;
    ppp_interface_receive(skb);
  }
}

void ppp_interface_receive(sk_buff* skb) {
  pppinterface* ifc = ppp_interface(PPP_CB(skb)->iface);
  pppchannel* ch = ppp_channel(PPP_CB(skb)->channel);
  if (ch && !ch->inuse) ch = nullptr;
  if (!ifc) {
    pkgfail(ch, 0, skb);
    return;
  }
  u16 proto = PPP_CB(skb)->protocol;
  if (proto == 0x002D || proto == 0x002F) {
    // The compression marks sit in the packet's first byte: an empty
    // packet has none.
    if (skb->len == 0) {
      pkgfail(ch, proto, skb);
      return;
    }
    // 45 becomes c5 for 002D and 05 becomes 75 for 002F; from here on the packet follows the IPv4
    // path.
    skb->data[0] |= proto == 0x002D ? 0x80 : 0x70;
    proto = PPP_IP;
    PPP_CB(skb)->protocol = proto;
  }
  const u8 code = skb->len ? skb->data[0] : 0;
  switch (proto) {
    case PPP_IP:
    case PPP_IPV6: {
      const pppncp& n = proto == PPP_IP ? ifc->ipcp : ifc->ipv6cp;
      if (n.fsm.state == PPPFSM_OPENED)
        deliver(ifc, proto, skb);
      else
        pkgfail(ch, proto, skb);
      return;
    }
    case PPP_IPCP:
      if (ifc->ipcp.ipcp.enabled) {
        ppp_ncp_receive(&ifc->ipcp, skb);
      } else if ((skb->len && code == PPP_TERMACK) || ifc->ipcp.ipcp.silent) {
        kfree_skb(skb);
      } else {
        ppp_protreject_interface(ifc, skb);
      }
      return;
    case PPP_IPV6CP:
      if (ifc->ipv6cp.ipv6cp.enabled)
        ppp_ncp_receive(&ifc->ipv6cp, skb);
      else if (skb->len && code == PPP_TERMACK)
        kfree_skb(skb);
      else
        ppp_protreject_interface(ifc, skb);
      return;
    default:
      if (proto >= 0x8000 && proto <= 0xC000)
        ppp_protreject_interface(ifc, skb);
      else
        pkgfail(ch, proto, skb);
      return;
  }
}

void ppp_protreject_channel(pppchannel* ch, sk_buff* skb) {
  skb = make_protreject(skb);
  if (!skb) return;
  PPP_CB(skb)->channel = s8(ppp_channel_no(ch));
  PPP_CB(skb)->iface = ch->iface;
  ppp_frame_send(skb);
}

void ppp_protreject_interface(pppinterface* ifc, sk_buff* skb) {
  skb = make_protreject(skb);
  if (!skb) return;
  PPP_CB(skb)->iface = s8(ppp_interface_no(ifc));
  PPP_CB(skb)->channel = -1;
  ppp_queue_send(skb);
}

void PPPLIB_interface_send_packet(int iface, u16 protocol, sk_buff* skb) {
  if (!skb) return;
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc || ifc->state < PPPIF_CONNECTED) {
    kfree_skb(skb);
    return;
  }
  PPP_CB(skb)->iface = s8(iface);
  PPP_CB(skb)->protocol = protocol;
  PPP_CB(skb)->channel = -1;
  ppp_interface_send(skb);
}

void ppp_interface_send(sk_buff* skb) {
  pppinterface* ifc = ppp_interface(PPP_CB(skb)->iface);
  if (!ifc) {
    kfree_skb(skb);
    return;
  }
  const u16 proto = PPP_CB(skb)->protocol;
  switch (proto) {
    case PPP_IPCP:
    case PPP_IPV6CP:
    case PPP_LCP:
      ppp_queue_send(skb);
      return;
    case PPP_IP:
    case PPP_IPV6:
      if ((proto == PPP_IP ? ifc->ipcp : ifc->ipv6cp).fsm.state == PPPFSM_OPENED)
        ppp_queue_send(skb);
      else
        kfree_skb(skb);
      return;
    default:
      pkgfail(nullptr, proto, skb);
      return;
  }
}

// Frames already tied to a channel skip the queue if they are LCP or a control protocol with code
// 9 or higher. The tick runs before the queue is cut, so frames that can leave now are not
// dropped.
void ppp_queue_send(sk_buff* skb) {
  pppinterface* ifc = ppp_interface(PPP_CB(skb)->iface);
  if (!ifc) {
    kfree_skb(skb);
    return;
  }
  const u16 proto = PPP_CB(skb)->protocol;
  const bool control_bypass = proto >= 0x8001 && skb->len >= 1 && skb->data[0] >= 9;
  if (PPP_CB(skb)->channel != -1 && (proto == PPP_LCP || control_bypass)) {
    if (ifc->linesup)
      ppp_frame_send(skb);
    else
      kfree_skb(skb);
    return;
  }
  if (!ifc->linesup) {
    kfree_skb(skb);
    return;
  }
  __skb_queue_tail(&ifc->sendq, skb);
  ppp_send_tick(ifc);
  while (skb_queue_len(&ifc->sendq) * 1024u >= PPP_SENDQ_LIMIT) kfree_skb(__skb_dequeue(&ifc->sendq));
}

void ppp_send_tick(pppinterface* ifc) {
  if (skb_queue_empty(&ifc->sendq)) return;
  int token = ppplib_env.enter_critical();
  // Raising the counter inside the critical section lets one caller in. Another tick, for instance
  // one nested inside a send, undoes its own increment and leaves its frames queued.
  const u32 was = ppp_sendtick_busy++;
  if (was) {
    ppp_sendtick_busy--;
    ppplib_env.leave_critical(token);
    return;
  }
  ppplib_env.leave_critical(token);
  const int me = ppp_interface_no(ifc);
  u32 budget = 0;
  for (u32 i = 0; i < ppplib_env.nchannels; ++i) {
    const pppline& l = ppplib_env.lines[i];
    if (!l.up || l.iface != u32(me)) continue;
    pppchannel* ch = &ppplib_env.channels[i];
    const channel_engine* e = ppp_engine(ch);
    const u32 prio = e && e->prio ? e->prio(ch->low, int(i)) : 0;
    // The unsigned subtraction needs this test: prio 6 or more adds nothing, prio 2 adds 4, and an
    // engine without a prio function adds 6.
    if (prio < 6) budget += 6 - prio;
  }
  for (u32 n = 0; n < budget; ++n) {
    sk_buff* skb = __skb_dequeue(&ifc->sendq);
    if (!skb) break;
    PPP_CB(skb)->channel = -1;
    line_choice(skb);
  }
  token = ppplib_env.enter_critical();
  // Reached on each path past the guard; a return added in between would leave the counter raised
  // and stop later ticks for good.
  ppp_sendtick_busy--;
  ppplib_env.leave_critical(token);
}

void ppp_frame_send(sk_buff* skb) {
  pppchannel* ch = ppp_channel(PPP_CB(skb)->channel);
  const channel_engine* e = ch && ch->inuse ? ppp_engine(ch) : nullptr;
  if (!e || !e->send) {
    kfree_skb(skb);
    return;
  }
  const u16 proto = PPP_CB(skb)->protocol;
  const bool protrej = proto == PPP_LCP && skb->len >= 6 && skb->data[0] == PPP_PROTREJ;
  if (proto == PPP_LCP) {
    // The identifier comes from the channel that carries the frame, which a queued reject learns
    // only now.
    if (protrej) skb->data[1] = u8(ppp_fsm_newid(&ch->lcp));
    skb->tc_index = u16((skb->tc_index & 0xFF00) | PPP_TCCLASS_LCP);
  }
  if (e->pppoe)
    skb->protocol = cpu_to_be16(0x8864);
  else if (skb->protocol == be16{})
    skb->protocol = cpu_to_be16(0x0007);
  // Size is checked without the PPP header. A Protocol-Reject is cut to fit, as its tail is only a
  // copy of the refused frame; 0053 and 0055 go out uncut.
  if (skb->len > ch->peer_mru) {
    if (protrej) {
      skb_trim(skb, ch->peer_mru);
    } else if (proto != 0x0053 && proto != 0x0055) {
      pkgfail(ch, PPP_LCP, skb);
      return;
    }
  }
  // Our Protocol-Reject says how much of the rejected packet it carries.
  if (protrej) ppp_put16(skb->data + 2, skb->len);
  const bool async = ch->link.linktype == PPP_LINK_ASYNC;
  const bool short_proto = async && ch->peer_pfc && (proto >> 8) == 0;
  // LCP keeps ff 03 even when the peer accepts compression, so header sizes run from 1 byte (21
  // for IPv4) to 4 (ff 03 c0 21).
  const bool addr = async && !(ch->peer_acfc && proto < 0xC001);
  const unsigned hdr = (short_proto ? 1 : 2) + (addr ? 2 : 0);
  if (skb_cow_head(skb, hdr) != 0) {
    kfree_skb(skb);
    return;
  }
  u8* p = skb_push(skb, hdr);
  if (addr) {
    *p++ = 0xFF;
    *p++ = 0x03;
  }
  if (short_proto) {
    *p = u8(proto);
  } else {
    ppp_put16(p, proto);
  }
  ch->frames_sent++;
  pppinterface* ifc = ppp_interface(PPP_CB(skb)->iface);
  if ((PPP_CB(skb)->flags & PPP_SKB_ACTIVITY) && ifc) ifc->lastactivity = ctimer_elapsed(1);
  e->send(ch->low, ppp_channel_no(ch), skb);
}
