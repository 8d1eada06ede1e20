// LCP: option state per link, our Configure-Request, the answer to the
// peer's, the processing of its Naks and Rejects, the receive dispatcher,
// echo supervision, magic-number loop detection and the identification
// message.
#include <cstdio>
#include <cstring>

#include "ppp/ppplib_int.h"

#ifndef KNOLT_FIRMWARE_VERSION
// Used only when the build does not define the version itself.
#define KNOLT_FIRMWARE_VERSION "7.01.05"
#endif

// Runs LCP on a channel: builds our Configure-Request, answers the peer's, digests its Naks and
// Rejects and watches the open link. ppp_lcp_init turns link type and authentication settings into
// the options to ask for, ppp_lcp_request encodes them, and a Nak or Reject alters them for the
// next request. ppp_lcp_receive also takes the authentication protocols' packets and must pass on
// or free each buffer. Alerts and reactions can release the channel, so the tick and the Nak
// handler look at inuse afterwards.
u32 ppp_magic_seed;
// Shared by all channels; it moves on by 4 with each echo request and wraps at 256.
u8 ppp_echo_counter;

namespace {

// Authentication preference rows (0 ends a row); only row 0 is used.
constexpr u8 auth_tab_pap[5][8] = {{1, 2, 4, 6, 5, 0}};
// Code 1 requests PAP, codes 2, 4 and 6 request CHAP, and 5 requests neither.
constexpr u8 auth_tab_ident[5][8] = {{2, 1, 4, 6, 5, 0}};

// Without a random source this is 0, so the magic number code must also work with a constant.
u32 random32() { return ppplib_env.random ? ppplib_env.random() : 0; }

// An authentication code of the preference tables as our request.
void request_auth_entry(pppchannel* ch, u8 entry) {
  // Everything is cleared first, so at most one method is requested and codes 5 and 0 leave none.
  ch->req_pap = 0;
  ch->req_chap = 0;
  ch->chap_alg = 0;
  if (entry == 1) ch->req_pap = 1;
  if (entry == 2 || entry == 4 || entry == 6) ch->req_chap = 1;
}

u8 auth_entry(bool only_crypt, u32 pos) {
  // A position beyond the row reads like its end.
  if (pos >= 8) return 0;
  return only_crypt ? auth_tab_pap[0][pos] : auth_tab_ident[0][pos];
}

bool async_link(const pppchannel* ch) { return ch->link.linktype == PPP_LINK_ASYNC; }

// The peer's Configure-Request answered in place; the event to raise.
u32 build_reply(pppchannel* ch, sk_buff* skb) {
  // Each Configure-Request states the peer's options in full, so an option it leaves out returns
  // to its default.
  ch->peer_mru = 1500;
  ch->peer_pfc = 0;
  ch->peer_acfc = 0;
  ch->peer_magic = 0;
  ch->peer_pap = 0;
  ch->peer_chap = 0;
  ch->peer_chap_alg = 0;
  // A peer that names no map gets every control character escaped, the
  // RFC 1662 default, not what an earlier request left.
  ch->peer_accm = 0xFFFFFFFFu;
  // A bare header means that every default suits the peer; there is nothing to answer option by
  // option.
  if (skb->len == 4) {
    ch->lcp.replycnt = 0;
    return PPPEV_RCR_ACK;
  }
  // The reply is written over the request, so an option has to be read before it is answered.
  ppp_reply r{skb->data};
  ppp_reply_walk(skb, r, [&](u8* o, u32 l) {
    switch (o[0]) {
      case LCP_OPT_MRU:
        if (l != 4) {
          r.reject(o, l);
        } else if (ppp_get16(o + 2) < 124) {
          ch->peer_mru = 1500;
          const u8 n[4] = {LCP_OPT_MRU, 4, 0x05, 0xDC};
          r.nak(n, 4);
        } else {
          ch->peer_mru = ppp_get16(o + 2);
        }
        break;
      case LCP_OPT_ACCM:
        if (l != 6 || !async_link(ch)) {
          r.reject(o, l);
        } else {
          const u32 v = ppp_get32(o + 2);
          ch->peer_accm = v;
          // The peer must escape at least the characters we ask for. With our map 0x000A0000 a
          // peer map of 0 is answered with 0x000A0000, while 0xFFFFFFFF passes.
          if (ch->link.async && (v | ch->req_accm) != v) {
            u8 n[6] = {LCP_OPT_ACCM, 6};
            ppp_put32(n + 2, v | ch->req_accm);
            r.nak(n, 6);
          }
        }
        break;
      case LCP_OPT_AUTH: {
        static constexpr u8 kChapMd5[5] = {LCP_OPT_AUTH, 5, 0xC2, 0x23, CHAP_MD5};
        static constexpr u8 kPap[4] = {LCP_OPT_AUTH, 4, 0xC0, 0x23};
        const bool only_crypt = ch->auth.only_crypt != 0;
        if (l < 4) {
          r.reject(o, l);
        } else if (l == 4) {
          if (ppp_get16(o + 2) == PPP_PAP && !only_crypt)
            ch->peer_pap = 1;
          else
            r.nak(only_crypt ? o : kPap, 4);
        } else if (l == 5 && ppp_get16(o + 2) == PPP_CHAP) {
          ch->peer_chap = 1;
          if (o[4] == CHAP_MD5)
            ch->peer_chap_alg = 0;
          else
            r.nak(kChapMd5, 5);
        } else {
          // A well-formed CHAP-MD5 option in the place of whatever came.
          r.nak(kChapMd5, 5);
        }
        break;
      }
      case LCP_OPT_MAGIC:
        if (l < 6) {
          r.reject(o, l);
        } else {
          ch->peer_magic = ppp_get32(o + 2);
          // Our own number coming back suggests a looped line, so it is not accepted.
          if (ch->peer_magic == ch->magic) r.nak(o, l);
        }
        break;
      case LCP_OPT_PFC:
      case LCP_OPT_ACFC:
        // Both compressions are accepted on asynchronous links only.
        if (l != 2 || !async_link(ch)) {
          r.reject(o, l);
        } else if (o[0] == LCP_OPT_PFC) {
          ch->peer_pfc = 1;
        } else {
          ch->peer_acfc = 1;
        }
        break;
      default:
        r.reject(o, l);
        break;
    }
  });
  // A larger MRU is still acknowledged, but what we send stays within the 1492 bytes PPPoE leaves.
  if (ch->link.linktype == PPP_LINK_PPPOE && ch->link.mtu == 1492 && ch->peer_mru > 1492) ch->peer_mru = 1492;
  return ppp_reply_finish(&ch->lcp, skb, r);
}

// The peer's Configure-Nak or -Reject of our request.
void check_nakrej(pppchannel* ch, const sk_buff* skb) {
  // The two differ below: a Nak proposes another value, a Reject removes the option.
  const bool nak = skb->data[0] == PPP_CONFNAK;
  ppp_nakrej_walk(skb, [&](const u8* o, u32 l) {
    switch (o[0]) {
      case LCP_OPT_MRU:
        if (nak && l == 4) {
          u32 cand = ppp_get16(o + 2);
          if (cand > ch->link.mtu) cand = ch->link.mtu;
          // 1500 makes the next request leave the option out. With an MTU and MRU of 1492, a Nak
          // for 1500 is capped to 1492, equals what was refused, and so ends as 1500.
          ch->mru = cand == ch->mru || cand < 124 ? 1500 : cand;
        } else {
          ch->mru = 1500;
        }
        break;
      case LCP_OPT_AUTH: {
        if (l < 4) break;
        const u32 required = ch->auth.remoteauth;
        if (nak) {
          // These settings insist on one method, so a Nak fails at once; only 0, 1 and 3 go on
          // through the preference row.
          if (required >= 2 && required != 3) {
            ch->lcp.reqcnt = 9999;
            ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_LCP, "Failed Authentication Negotiation");
            break;
          }
          ch->authpos++;
          // With setting 3 and only_crypt off the position starts at 1: three Naks move it to the
          // codes 4, 6 and 5, and the third request thus changed asks for no authentication.
          const u8 entry = auth_entry(ch->auth.only_crypt != 0, ch->authpos);
          // The end of the row is a failure only where authentication is required by setting 1.
          if (entry == 0 && required == 1) {
            ch->lcp.reqcnt = 9999;
            ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_LCP, "Failed Authentication Negotiation");
            break;
          }
          request_auth_entry(ch, entry);
        } else if (required == 0 || required == 3) {
          ch->req_pap = 0;
          ch->req_chap = 0;
        } else {
          ch->lcp.reqcnt = 9999;
          ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_LCP, "Rejected Authentication");
        }
        break;
      }
      case LCP_OPT_MAGIC:
        if (!nak) {
          // A magic number of 0 drops the option and also switches off the loop check in
          // magic_check.
          ch->magic = 0;
        } else if (++ch->magic_conflicts >= 4) {
          ch->lcp.reqcnt = 9999;
          ppp_lcp_alert(ch, PPPALERT_LOOPFAIL, PPP_LCP, nullptr);
        }
        break;
      case LCP_OPT_PFC:
        ch->req_pfc = 0;
        break;
      case LCP_OPT_ACFC:
        ch->req_acfc = 0;
        break;
      case LCP_OPT_ACCM:
        // A Nak of the right length supplies the map to ask for; anything else falls back to 0, no
        // character escaped.
        ch->req_accm = nak && l == 6 ? ppp_get32(o + 2) : 0;
        break;
      default:
        break;
    }
  });
}

// Loop detection on packets that carry a magic number: false when the
// packet is used up.
bool magic_check(pppchannel* ch, sk_buff* skb) {
  // Short packets, links without a magic number and packets with a foreign number pass.
  if (skb->len < 8 || ch->magic == 0 || ppp_get32(skb->data + 4) != ch->magic) return true;
  // The first four conflicts send another echo request as a probe and let the packet through. The
  // fifth is taken as a loop.
  if (++ch->magic_conflicts < 5) {
    ppp_lcp_echo_request(ch);
    return true;
  }
  ppp_lcp_alert(ch, PPPALERT_LOOPFAIL, PPP_LCP, nullptr);
  // Freed before the reaction; the false result tells the caller to leave the buffer alone.
  kfree_skb(skb);
  ppp_lcp_reaction(PPPEV_NORETRIES, &ch->lcp, nullptr);
  return false;
}

// True for an exchange that has started but not finished.
bool auth_pending(const pppfsm& f) { return f.state != 0 && f.state != PPPFSM_OPENED; }


void protocol_reject_received(pppchannel* ch, sk_buff* skb) {
  // Four header bytes and the two of the rejected protocol are the minimum.
  if (skb->len < 6) {
    ppp_lcp_alert(ch, PPPALERT_PKGFAIL, PPP_LCP, nullptr);
    kfree_skb(skb);
    return;
  }
  const u16 proto = ppp_get16(skb->data + 4);
  switch (proto) {
    case PPP_LCP:
    case PPP_PAP:
    case PPP_CHAP:
    case 0xC029:
    case 0xC02B:
    case 0xC089:
    case 0xC099:
      // The link cannot go on without these protocols, so their rejection closes LCP.
      kfree_skb(skb);
      ppp_lcp_reaction(PPPEV_CLOSE, &ch->lcp, nullptr);
      return;
    default:
      break;
  }
  pppinterface* ifc = ppp_interface(ch->iface);
  pppncp* ncp = ifc ? ppp_interface_ncp(ifc, proto) : nullptr;
  if (!ncp) {
    kfree_skb(skb);
    return;
  }
  // The network-control side sees a bare Protocol-Reject header.
  skb_trim(skb, 4);
  // The length field has to match the trimmed packet, or it would claim bytes that are gone.
  ppp_put16(skb->data + 2, 4);
  PPP_CB(skb)->protocol = proto;
  PPP_CB(skb)->iface = ch->iface;
  ppp_ncp_receive(ncp, skb);
}

u32 lcp_reply(pppfsm* fsm, sk_buff* skb) { return build_reply(ppp_fsm_channel(fsm), skb); }
bool lcp_nakrej(pppfsm* fsm, const sk_buff* skb) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  check_nakrej(ch, skb);
  // The alerts raised for a Nak can release the channel; false reports that it is gone.
  return ch->inuse;
}
// Differs from lcp_give_up in that the owner gets a failure alert before the close.
void lcp_fail(pppfsm* fsm) {
  ppp_lcp_alert(ppp_fsm_channel(fsm), PPPALERT_FAIL, PPP_LCP, nullptr);
  ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr);
}
void lcp_give_up(pppfsm* fsm) { ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr); }
constexpr ppp_cp_ops kLcpOps = {ppp_lcp_reaction, lcp_reply, lcp_nakrej, lcp_fail, lcp_give_up};

}  // namespace

void ppp_lcp_init(pppchannel* ch) {
  // The step gives successive links different seeds even without a random source.
  ppp_magic_seed += 0x70301;
  switch (ch->link.linktype) {
    case PPP_LINK_ASYNC:
      ch->mru = ch->link.mtu;
      ch->req_pfc = ch->req_acfc = ch->link.header_compression ? 1 : 0;
      // One bit is always set, so the number cannot be 0: a random value of 0 sets bit 8, 0x100,
      // over the seed.
      ch->magic = (1u << ((random32() + 8) % 32)) | ppp_magic_seed;
      break;
    case PPP_LINK_PPPOA:
      // The RFC 2364 link carries 1500 as on the other links, whatever the
      // channel's earlier links left.
      ch->mru = 1500;
      ch->link.echo_interval = 10;
      ch->req_pfc = ch->req_acfc = 0;
      ch->magic = 0;
      break;
    case PPP_LINK_PPPOE: {
      const channel_engine* e = ppp_engine(ch);
      // A maximum payload from the engine replaces the MTU even above 1492; without one, 1493 and
      // more come down to 1492.
      const u32 maxpayload = e && e->getpppmaxpayload ? e->getpppmaxpayload(ch->low) : 0;
      if (maxpayload)
        ch->link.mtu = maxpayload;
      else if (ch->link.mtu >= 1493)
        ch->link.mtu = 1492;
      ch->mru = ch->link.mtu;
      ch->link.echo_interval = 10;
      ch->req_pfc = ch->req_acfc = 0;
      ch->magic = 0;
      break;
    }
    default:
      break;
  }
  ch->lcp.report = PPPALERT_OUTGOING;
  ch->authpos = 0;
  ch->req_pap = ch->req_chap = ch->chap_alg = 0;
  // 1 asks for PAP, 2, 4 and 6 for CHAP, 3 starts within the preference row, and other values such
  // as 0 ask for nothing.
  switch (ch->auth.remoteauth) {
    case 1:
      ch->req_pap = 1;
      break;
    case 2:
    case 4:
    case 6:
      ch->req_chap = 1;
      break;
    case 3:
      if (ch->auth.only_crypt) {
        request_auth_entry(ch, auth_tab_ident[0][0]);
      } else {
        request_auth_entry(ch, auth_tab_pap[0][1]);
        // Matches the column just used, so the first Nak moves on to the next one.
        ch->authpos = 1;
      }
      break;
    default:
      break;
  }
  ch->req_accm = ch->link.accm;
}

void ppp_lcp_request(pppfsm* fsm) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) return;
  const u8 id = u8(ppp_fsm_newid(fsm));
  fsm->reqcnt++;
  // A request after completed authentication starts a new negotiation, so the preference row
  // begins again.
  if (ch->auth_complete) {
    fsm->report = PPPALERT_OUTGOING;
    ch->authpos = 0;
    ch->auth_complete = 0;
  }
  // Room for every option at once: MRU 4, PAP 4, CHAP 5, magic 6, the two compressions 2 each and
  // the map 6, 29 bytes in all. A new option needs its size added here.
  u8 opts[4 + 4 + 5 + 6 + 2 + 2 + 6];
  u32 n = 0;
  // 1500 is the default and goes without saying.
  if (ch->mru != 1500) {
    opts[n++] = LCP_OPT_MRU;
    opts[n++] = 4;
    ppp_put16(opts + n, ch->mru);
    n += 2;
  }
  if (ch->req_pap) {
    const u8 o[4] = {LCP_OPT_AUTH, 4, 0xC0, 0x23};
    memcpy(opts + n, o, 4);
    n += 4;
  }
  if (ch->req_chap) {
    const u8 o[5] = {LCP_OPT_AUTH, 5, 0xC2, 0x23, CHAP_MD5};
    memcpy(opts + n, o, 5);
    n += 5;
  }
  if (ch->magic) {
    // Every request carries a changed number: at least 1 is added even when the random part is 0.
    ch->magic = ch->magic + 1 + (random32() & 0xFFFF);
    // A sum that wraps to 0 would switch the option off, so a single bit replaces it.
    if (ch->magic == 0) ch->magic = 1u << (random32() % 32);
    opts[n++] = LCP_OPT_MAGIC;
    opts[n++] = 6;
    ppp_put32(opts + n, ch->magic);
    n += 4;
  }
  if (ch->req_pfc) {
    opts[n++] = LCP_OPT_PFC;
    opts[n++] = 2;
  }
  if (ch->req_acfc) {
    opts[n++] = LCP_OPT_ACFC;
    opts[n++] = 2;
  }
  if (ch->link.async) {
    opts[n++] = LCP_OPT_ACCM;
    opts[n++] = 6;
    ppp_put32(opts + n, ch->req_accm);
    n += 4;
  }
  sk_buff* skb = ppp_ctl_alloc(PPP_LCP, PPP_CONFREQ, id, n);
  // The attempt is already counted in reqcnt, so a lack of buffers uses up tries as well.
  if (!skb) return;
  memcpy(skb->data + 4, opts, n);
  ppp_fsm_send(fsm, skb);
}

void ppp_lcp_echo_request(pppchannel* ch) {
  sk_buff* skb = ppp_ctl_alloc(PPP_LCP, PPP_ECHOREQ, u8(ppp_fsm_newid(&ch->lcp)), 8);
  if (!skb) return;
  u8* d = skb->data + 4;
  ppp_put32(d, ch->magic);
  // Four descending bytes follow the magic number: a counter of 8 gives 11, 10, 9, 8, and the next
  // request starts from 12.
  for (int i = 0; i < 4; ++i) d[4 + i] = u8(ppp_echo_counter + 3 - i);
  ppp_echo_counter = u8(ppp_echo_counter + 4);
  ppp_fsm_send(&ch->lcp, skb);
}

void ppp_lcp_ident(pppchannel* ch) {
  const char* dir = ch->outgoing ? "OUT" : "IN";
  const u32 ra = ch->auth.remoteauth;
  const char* auth = ra == 3 ? "RADIUS" : ra ? "AUTH" : "NONE";
  // The build date as "Mmm dd yyyy", day padded with a blank.
  static constexpr char kDate[] = __DATE__;
  static_assert(sizeof kDate == 12, "build date of 11 characters");
  char text[128];
  const int tl = snprintf(text, sizeof text, "TEZ Tirpegate %s %s %s %s", KNOLT_FIRMWARE_VERSION, dir, auth, kDate);
  // A text that does not fit is not sent at all, rather than cut.
  if (tl <= 0 || size_t(tl) >= sizeof text) return;
  // Four bytes of magic number, then the text with its final zero. The receiver here handles this
  // code and PPP_IDENT alike.
  sk_buff* skb = ppp_ctl_alloc(PPP_LCP, PPP_DISCREQ, u8(ppp_fsm_newid(&ch->lcp)), 4 + size_t(tl) + 1);
  if (!skb) return;
  ppp_put32(skb->data + 4, ch->magic);
  memcpy(skb->data + 8, text, size_t(tl) + 1);
  ppp_fsm_send(&ch->lcp, skb);
}

void ppp_lcp_receive(pppfsm* fsm, sk_buff* skb) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) {
    kfree_skb(skb);
    return;
  }
  // The length the packet claims must cover its header and lie within what arrived.
  if (skb->len < 4 || ppp_get16(skb->data + 2) < 4 || ppp_get16(skb->data + 2) > skb->len) {
    ppp_lcp_alert(ch, PPPALERT_PKGFAIL, fsm->protocol, nullptr);
    kfree_skb(skb);
    return;
  }
  // Drops link padding: 46 bytes received with a stated length of 10 become 10.
  skb_trim(skb, ppp_get16(skb->data + 2));
  if (fsm->state == PPPFSM_CLOSED) {
    if (fsm->protocol == PPP_LCP) {
      // LCP packets on a closed link are dropped and the close is reported again; the
      // authentication protocols get a Protocol-Reject instead.
      kfree_skb(skb);
      ppp_lcp_alert(ch, PPPALERT_CLOSE, PPP_LCP, nullptr);
    } else {
      ppp_protreject_channel(ch, skb);
    }
    return;
  }
  const u8 code = skb->data[0];
  // A peer that terminates an open link during authentication is taken to have refused it. This
  // must come before the common handling of the Terminate-Request. What we demanded counts as an
  // incoming failure, what the peer demanded as an outgoing one.
  if (fsm->protocol == PPP_LCP && fsm->state == PPPFSM_OPENED && code == PPP_TERMREQ && !ch->auth_complete) {
    const bool pap = auth_pending(ch->pap), chap = auth_pending(ch->chap);
    if ((ch->req_pap && pap) || (ch->req_chap && chap))
      ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_LCP, "Terminated LCP");
    if ((ch->peer_pap && pap) || (ch->peer_chap && chap))
      ppp_lcp_alert(ch, PPPALERT_OUTAUTHFAIL, PPP_LCP, "Terminated LCP");
  }
  ppp_fsm_store(fsm, nullptr);
  if (fsm->protocol != PPP_LCP) {
    ppp_auth_receive(fsm, skb);
    return;
  }
  if (ppp_fsm_receive_common(fsm, skb, kLcpOps)) return;
  switch (code) {
    case PPP_CODEREJ:
      break;
    case PPP_PROTREJ:
      // The handler takes over the buffer, hence the return; cases that break leave it to be freed
      // at the end.
      protocol_reject_received(ch, skb);
      return;
    case PPP_ECHOREQ:
      if (!magic_check(ch, skb)) return;
      ppp_lcp_reaction(PPPEV_RXR, fsm, skb);
      return;
    case PPP_ECHOREP:
      if (!magic_check(ch, skb)) return;
      // One reply clears all unanswered requests, and echo_seen proves that this peer answers at
      // all, which mode 0 needs before it may give up.
      ch->echo_unanswered = 0;
      ch->echo_seen = 1;
      if ((!ch->cfg || ch->cfg->lcpecho_disconnect_mode == 0) && ch->cb_echoreply)
        ch->cb_echoreply(ppp_channel_no(ch), ch->iface);
      break;
    case PPP_DISCREQ:
    case PPP_IDENT: {
      if (!magic_check(ch, skb)) return;
      char text[PPP_RESULTLEN];
      // The text follows 4 header bytes and 4 of magic number, so 8 bytes or fewer carry none.
      if (skb->len > 8 && ppp_clean_message(skb->data + 8, skb->len - 8, text, sizeof text))
        ppp_lcp_alert(ch, PPPALERT_IDENT, PPP_LCP, text);
      break;
    }
    case PPP_TIMEREM:
      if (!magic_check(ch, skb)) return;
      break;
    // Known but unused codes: they are dropped without the answer for an unknown code.
    case 14:
    case 15:
      break;
    default:
      if (code != 0) ppp_lcp_alert(ch, PPPALERT_PKGFAIL, PPP_LCP, nullptr);
      ppp_lcp_reaction(PPPEV_RUC, fsm, skb);
      return;
  }
  kfree_skb(skb);
}

void ppp_lcp_tick(pppchannel* ch) {
  if (!ch->inuse) return;
  ppp_fsm_tick(&ch->lcp);
  // The timer may have given up and released the channel; the same test follows each step below.
  if (!ch->inuse) return;
  if (ch->lcp.state == PPPFSM_OPENED) {
    if (ch->link.echo_interval && ++ch->echo_secs >= ch->link.echo_interval) {
      ch->echo_secs = 0;
      const u32 mode = ch->link.echo_mode;
      // With an interval of 10 and no replies, requests go out at 10, 20 and 30 s, and at 40 s the
      // count reaches 4 and the link is given up. Mode 0 does so only if the peer ever replied,
      // mode 1 in any case; other modes just keep asking.
      if (++ch->echo_unanswered >= 4 && (mode == 1 || (mode == 0 && ch->echo_seen)))
        ppp_lcp_reaction(PPPEV_NORETRIES, &ch->lcp, nullptr);
      else
        ppp_lcp_echo_request(ch);
    }
  } else if (ch->frames_rcvd == 0 && ch->frames_sent >= 5) {
    // Nothing at all came back: the peer is not there.
    ch->frames_sent = 0;
    // Five frames sent with none received end the attempt without waiting for the request timer;
    // the count was cleared first, so it does not fire again on the next tick.
    ppp_lcp_reaction(PPPEV_NORETRIES, &ch->lcp, nullptr);
  }
  if (!ch->inuse) return;
  ppp_fsm_tick(&ch->pap);
  if (!ch->inuse) return;
  ppp_fsm_tick(&ch->chap);
  if (!ch->inuse) return;
  ppp_chap_wait_tick(ch);
}
