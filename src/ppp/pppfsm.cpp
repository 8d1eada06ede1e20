// The automaton shared by every control protocol: one transition table of
// 19 events by 8 states, the step with its protocol rules, the reactions
// that report upward, and the per-second retransmission step.
#include <cstring>

#include "ppp/ppplib_int.h"

namespace {

// Entry layout: next state in the top 3 bits, then the action bits.
constexpr u32 K = 1u << 28;    // keep the restart timer
// The step tests T before K, and an entry with neither bit stops the timer. A state that has to
// time out therefore needs one of the two, except LISTEN in LCP, where ppp_lcp_action sets the
// timer itself.
constexpr u32 T = 1u << 27;    // restart the restart timer
constexpr u32 SCR = 1u << 25;  // send Configure-Request
constexpr u32 SCA = 1u << 24;  // send Configure-Ack
constexpr u32 SCN = 1u << 23;  // send Configure-Nak
constexpr u32 SCJ = 1u << 22;  // send Configure-Reject
constexpr u32 STR = 1u << 20;  // send Terminate-Request
constexpr u32 STA = 1u << 19;  // send Terminate-Ack
constexpr u32 SER = 1u << 18;  // send Echo-Request
constexpr u32 SEP = 1u << 17;  // send Echo-Reply
constexpr u32 B16 = 1u << 16;  // no action
constexpr u32 SXJ = 1u << 15;  // send Code-Reject

// The state number fills bits 29 to 31, so entry >> 29 returns it: CLG | T | STR gives 5. The same
// number selects the column of kTable, so these values and the column order must change together.
constexpr u32 CLS = 0u << 29, LIS = 1u << 29, RQS = 2u << 29, ACR = 3u << 29, ACS = 4u << 29, CLG = 5u << 29,
              STP = 6u << 29, OPN = 7u << 29;

// Rows are picked by event number and columns by the state before the event. For example, row 5 in
// ACK-RCVD holds OPN | SCA: the context becomes OPENED, its timer stops because neither T nor K is
// set, and the received request goes back as an Ack.
constexpr u32 kTable[PPPFSM_EVENTS][PPPFSM_STATES] = {
    // CLOSED, LISTEN, REQ-SENT, ACK-RCVD, ACK-SENT, CLOSING, STOPPING, OPENED
    /* 0 active open */ {RQS | T | SCR, RQS | T | SCR, RQS | K, ACR | K, ACS | K, RQS | T | SCR, RQS | T | SCR, OPN | SER},
    /* 1 passive open */ {LIS, LIS, LIS, ACR | T | SCR, ACS | T | SCR, LIS, LIS, OPN | SER},
    /* 2 close */ {CLS, CLS, CLS, CLS, CLG | T | STR, CLG | T, STP | T, CLG | T | STR},
    /* 3 timeout */ {CLS, LIS, RQS | T | SCR, RQS | T | SCR, ACS | T | SCR, CLG | T | STR, CLS | T, OPN},
    /* 4 down */ {CLS, CLS, CLS, CLS, CLS, CLS, CLS, CLS},
    /* 5 rcr+ */
    {CLS | STA, ACS | T | SCR | SCA, ACS | K | SCA, OPN | SCA, ACS | K | SCA, CLG | K, STP | K, ACS | T | SCR | SCA},
    /* 6 rcr nak */
    {CLS | STA, RQS | T | SCR | SCN, RQS | K | SCN, ACR | K | SCN, RQS | K | SCN, CLG | K, STP | K, RQS | T | SCR | SCN},
    /* 7 rcr rej */
    {CLS | STA, RQS | T | SCR | SCJ, RQS | K | SCJ, ACR | K | SCJ, RQS | K | SCJ, CLG | K, STP | K, RQS | T | SCR | SCJ},
    /* 8 rca */ {CLS | STA, LIS | STA, ACR | K, RQS | T | SCR, OPN, CLG | K, STP | K, RQS | T | SCR},
    /* 9 rcn */ {CLS | STA, LIS | STA, RQS | T | SCR, RQS | T | SCR, ACS | T | SCR, CLG | K, STP | K, RQS | T | SCR},
    /* 10 rtr */
    {CLS | STA, CLS | STA, RQS | K | STA, RQS | K | STA, RQS | K | STA, CLG | T | STA, STP | T | STA, STP | T | STA},
    /* 11 rta */ {CLS, CLS, RQS | K, RQS | K, ACS | K, CLS, CLS, RQS | T | SCR},
    /* 12 rxj */ {CLS, LIS, CLS, CLS, CLS, CLS, CLS, CLG | T | STR},
    /* 13 ruc */
    {CLS | SXJ, LIS | SXJ, RQS | K | SXJ, ACR | K | SXJ, ACS | K | SXJ, CLG | K | SXJ, STP | K | SXJ, OPN | K | SXJ},
    /* 14 rxr */ {CLS | STA, LIS | STA, RQS | K, ACR | K, ACS | K, CLG | K, CLG | K, OPN | K | SEP},
    /* 15 reset-ack */ {CLS | K, LIS | K, RQS | K, ACR | K, ACS | K, CLG | K, CLG | K, OPN | K},
    /* 16 reset-req */ {CLS | K, LIS | K, RQS | K, ACR | K, ACS | K, CLG | K, CLG | K, OPN | K | B16},
    /* 17 no more retries */ {CLS, CLG | T | STR, CLG | T | STR, CLG | T | STR, CLG | T | STR, CLS, CLS, CLG | T | STR},
    /* 18 protocol reject */ {CLS, CLS, CLS, CLS, CLS, CLS, CLS, CLS},
};

// The longest LCP restart interval: 2 << 3 = 16 s, what a 5-bit shift of
// the forced give-up counter gives on the target. An unbounded shift by the
// request counter / 4 would be undefined once the counter is forced high.
constexpr u32 kLcpMaxShift = 3;

// The result counts ticks of ppp_fsm_tick. For LCP the wait doubles with every four requests
// counted: reqcnt 0 to 3 gives 2, 4 to 7 gives 4, 8 to 11 gives 8, and 12 or more gives 16.
u32 restart_time(const pppfsm* fsm) {
  switch (fsm->protocol) {
    case PPP_LCP: {
      u32 shift = fsm->reqcnt / 4;
      if (shift > kLcpMaxShift) shift = kLcpMaxShift;
      return 2u << shift;
    }
    case PPP_PAP:
    case PPP_CHAP:
      return 4;
    default:
      return 5;
  }
}

// Hands a packet built or answered by a context to the send path.
}  // namespace

// Takes over skb on both paths, so a caller must not touch it afterwards. The control block has to
// be filled first, because the send functions receive nothing but the skb.
void ppp_fsm_send(pppfsm* fsm, sk_buff* skb) {
  ppp_skb_cb* cb = PPP_CB(skb);
  if (ppp_fsm_is_lcp_family(fsm)) {
    pppchannel* ch = ppp_fsm_channel(fsm);
    if (!ch) {
      kfree_skb(skb);
      return;
    }
    cb->protocol = fsm->protocol;
    cb->channel = s8(fsm->owner);
    cb->iface = ch->iface;
    ppp_frame_send(skb);
  } else {
    // The OR sets the top bit of the protocol number: 0x0021 goes out as 0x8021, and a number that
    // already has the bit stays as it is.
    cb->protocol = u16(fsm->protocol | 0x8000);
    cb->iface = s8(fsm->owner);
    cb->channel = -1;
    ppp_interface_send(skb);
  }
}

namespace {

// The step calls this after it has set the timer, so the interval comes from reqcnt as it stood
// before this request.
void send_request(pppfsm* fsm) {
  switch (fsm->protocol) {
    case PPP_LCP:
      ppp_lcp_request(fsm);
      break;
    case PPP_PAP:
    case PPP_CHAP:
      ppp_auth_request(fsm);
      break;
    default:
      ppp_ncp_request(fsm);
      break;
  }
}

// If the allocation fails nothing is sent, but each table entry with STR also has T. The timer is
// then already running and its expiry still moves the context on.
void send_termreq(pppfsm* fsm) {
  sk_buff* skb = ppp_ctl_alloc(0, PPP_TERMREQ, u8(ppp_fsm_newid(fsm)), 0);
  if (skb) ppp_fsm_send(fsm, skb);
}

// Code-Reject of a received packet: our header in front, cut to what the
// peer takes.
void send_codereject(pppfsm* fsm, sk_buff* skb) {
  u32 limit;
  if (ppp_fsm_is_lcp_family(fsm)) {
    pppchannel* ch = ppp_fsm_channel(fsm);
    limit = ch ? ch->peer_mru : 1500;
  } else {
    pppinterface* ifc = ppp_ncp_interface(fsm);
    // A configured MTU below 124 is not used; the limit is then 1500, as it is without an
    // interface.
    limit = ifc && ifc->linecfg.mtu >= 124 ? ifc->linecfg.mtu : 1500;
  }
  // The received buffer may lack room in front or share its header, so four writable bytes are
  // secured before the push. On failure the skb still belongs to this function and is freed here.
  if (skb_cow_head(skb, 4) != 0) {
    kfree_skb(skb);
    return;
  }
  u8* p = skb_push(skb, 4);
  // Trimming after the push makes the limit cover the new header too: a rejected packet of 1500
  // bytes grows to 1504 and loses its last 4 at a limit of 1500. The length field below must be
  // written after this cut.
  if (skb->len > limit) skb_trim(skb, limit);
  p[0] = PPP_CODEREJ;
  p[1] = u8(ppp_fsm_newid(fsm));
  ppp_put16(p + 2, skb->len);
  ppp_fsm_send(fsm, skb);
}

// The step shared by both variants.
void step(u32 event, pppfsm* fsm, sk_buff* skb) {
  // An event or state outside the table would index past its end, so the packet is dropped and the
  // context stays unchanged.
  if (event >= PPPFSM_EVENTS || fsm->state >= PPPFSM_STATES) {
    ppp_drop(skb);
    return;
  }
  const u32 entry = kTable[event][fsm->state];
  const u32 next = entry >> 29;
  // The new state is in place before anything is sent. A caller that needs the old one has to save
  // it before the step, as ppp_lcp_action does.
  fsm->state = next;
  const bool lcpfamily = ppp_fsm_is_lcp_family(fsm);
  if (entry & T) {
    fsm->timer = restart_time(fsm);
  } else if (entry & K) {
    // An NCP context that keeps its timer while none is running gets 5, so it does not wait
    // without a timeout. The LCP family keeps a stopped timer stopped.
    if (!lcpfamily && fsm->timer == 0) fsm->timer = 5;
  } else {
    fsm->timer = 0;
  }
  // Our own request leaves before the answer to the peer: a good Configure-Request in LISTEN
  // produces Configure-Request, then Configure-Ack.
  if (entry & SCR) send_request(fsm);
  if (entry & STR) send_termreq(fsm);
  if (skb) {
    // Without the four header bytes there is nothing to answer. Only the packet is discarded; the
    // state and timer changes above stand.
    if (skb->len < 4) {
      kfree_skb(skb);
    } else if (entry & SCA) {
      // Opening ends the run of timeouts, so a later negotiation starts with its full number of
      // tries.
      if (next == PPPFSM_OPENED) fsm->retries = 0;
      // The received packet itself becomes the answer. Changing only the code byte keeps the
      // peer's identifier and options, which is how the peer matches the Ack to its request.
      skb->data[0] = PPP_CONFACK;
      ppp_fsm_send(fsm, skb);
    } else if (entry & SEP) {
      skb->data[0] = PPP_ECHOREP;
      // Eight bytes are the header plus the magic number. The peer's magic at offset 4 is replaced
      // by ours, and shorter echoes go back without that change.
      if (fsm->protocol == PPP_LCP && skb->len >= 8) {
        pppchannel* ch = ppp_fsm_channel(fsm);
        ppp_put32(skb->data + 4, ch ? ch->magic : 0);
      }
      ppp_fsm_send(fsm, skb);
    } else if (entry & SCN) {
      skb->data[0] = PPP_CONFNAK;
      ppp_fsm_send(fsm, skb);
    } else if (entry & SCJ) {
      skb->data[0] = PPP_CONFREJ;
      ppp_fsm_send(fsm, skb);
    } else if (entry & SXJ) {
      send_codereject(fsm, skb);
    } else if (entry & STA) {
      skb->data[0] = PPP_TERMACK;
      ppp_fsm_send(fsm, skb);
    } else {
      // Entries that call for no answer end here, so the step uses up the packet on every path.
      kfree_skb(skb);
    }
  }
  // This stands outside the packet block because an open event can come without an skb. PAP, CHAP
  // and NCP contexts reach the same table entry but send no echo.
  if ((entry & SER) && fsm->protocol == PPP_LCP) {
    pppchannel* ch = ppp_fsm_channel(fsm);
    if (ch) ppp_lcp_echo_request(ch);
  }
}

// Physical layer down: nothing stored, nothing running.
void clear_counters(pppfsm* fsm, sk_buff* skb) {
  ppp_fsm_store(fsm, nullptr);
  ppp_drop(skb);
  // The identifier and report are left alone: callers read report afterwards to decide whether a
  // close has to be announced.
  fsm->state = PPPFSM_CLOSED;
  fsm->timer = 0;
  fsm->retries = 0;
  fsm->replycnt = 0;
  fsm->reqcnt = 0;
}

}  // namespace

// Turns the verdict on a Configure-Request into the event for the table. An Ack leaves the packet
// whole, while a Nak or Reject is cut to r.out bytes, a total that includes the header since it is
// also written as the packet length.
u32 ppp_reply_finish(pppfsm* fsm, sk_buff* skb, const ppp_reply& r) {
  if (r.kind == ppp_replykind::Ack) {
    fsm->replycnt = 0;
    return PPPEV_RCR_ACK;
  }
  skb_trim(skb, r.out);
  ppp_put16(skb->data + 2, r.out);
  // Counts refusals in a row, because an Ack sets it back to zero. The sixth one makes
  // ppp_fsm_receive_common give up instead of answering.
  fsm->replycnt++;
  return r.kind == ppp_replykind::Nak ? PPPEV_RCR_NAK : PPPEV_RCR_REJ;
}

// True means the packet has been used up; false means the code is not handled here and the caller
// still owns the skb. At least two bytes must be present, since code and identifier are read
// without a length check.
bool ppp_fsm_receive_common(pppfsm* fsm, sk_buff* skb, const ppp_cp_ops& ops) {
  const bool id_ok = skb->data[1] == (fsm->identifier & 0xFF);
  switch (skb->data[0]) {
    case PPP_CONFREQ: {
      // The reply must come before the test below: it picks the event and also moves replycnt.
      const u32 ev = ops.reply(fsm, skb);
      if (fsm->replycnt >= 6) {
        kfree_skb(skb);
        ops.too_many_replies(fsm);
      } else {
        ops.reaction(ev, fsm, skb);
      }
      return true;
    }
    case PPP_CONFACK:
      if (id_ok)
        ops.reaction(PPPEV_RCA, fsm, skb);
      else
        kfree_skb(skb);
      return true;
    case PPP_CONFNAK:
    case PPP_CONFREJ:
      // The order matters: options of a Nak or Reject are looked at only if its identifier belongs
      // to our latest request, so a late answer cannot alter what we ask for.
      if (!id_ok || !ops.nakrej(fsm, skb)) {
        kfree_skb(skb);
      } else if (fsm->reqcnt < 12) {
        ops.reaction(PPPEV_RCN, fsm, skb);
      } else {
        // After 12 counted requests a further Nak or Reject no longer leads to a new request,
        // which ends a negotiation that does not converge.
        kfree_skb(skb);
        ops.too_many_requests(fsm);
      }
      return true;
    case PPP_TERMREQ:
      // The identifier was chosen by the peer here, so id_ok plays no part.
      ops.reaction(PPPEV_RTR, fsm, skb);
      return true;
    case PPP_TERMACK:
      ops.reaction(PPPEV_RTA, fsm, skb);
      return true;
    default:
      return false;
  }
}

// Out of range gives 0, which is also the value of a plain CLOSED entry; the result alone cannot
// tell them apart.
u32 ppp_fsm_entry(u32 event, u32 state) {
  return event < PPPFSM_EVENTS && state < PPPFSM_STATES ? kTable[event][state] : 0;
}

// Decides what owner means: a channel number for these three protocols, an interface for the
// others.
bool ppp_fsm_is_lcp_family(const pppfsm* fsm) {
  return fsm->protocol == PPP_LCP || fsm->protocol == PPP_PAP || fsm->protocol == PPP_CHAP;
}

pppchannel* ppp_fsm_channel(const pppfsm* fsm) { return ppp_channel(int(fsm->owner)); }

// Runs from 0 to 255 and wraps, so 255 is followed by 0, matching the one-byte field in the
// packet.
u32 ppp_fsm_newid(pppfsm* fsm) {
  fsm->identifier = (fsm->identifier + 1) & 0xFF;
  return fsm->identifier;
}

void ppp_fsm_reset(pppfsm* fsm, u32 owner, u16 protocol) {
  const u32 id = fsm->identifier;
  // This clears the stored pointer without freeing the packet, so anything held there has to be
  // released through ppp_fsm_store beforehand.
  memset(fsm, 0, sizeof *fsm);
  fsm->owner = owner;
  fsm->protocol = protocol;
  // Identifiers run on across resets, so a late answer to an old request
  // is not taken for one to a new request.
  fsm->identifier = id;
}

// Takes ownership of skb and frees the packet held before; passing null just empties the slot.
// Only the pointer swap is inside the critical section, and the free follows after leaving it.
void ppp_fsm_store(pppfsm* fsm, sk_buff* skb) {
  sk_buff* old;
  const int token = ppplib_env.enter_critical ? ppplib_env.enter_critical() : 0;
  old = fsm->stored;
  fsm->stored = skb;
  if (ppplib_env.leave_critical) ppplib_env.leave_critical(token);
  if (old) kfree_skb(old);
}

void ppp_lcp_action(u32 event, pppfsm* fsm, sk_buff* skb) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) {
    ppp_drop(skb);
    return;
  }
  if (fsm->protocol == PPP_PAP) {
    // With only_crypt set, PAP events have no effect at all, not even a down.
    if (ch->auth.only_crypt) {
      ppp_drop(skb);
      return;
    }
    // PAP closes at once, without the Terminate exchange that the table would start from OPENED.
    if (event == PPPEV_CLOSE || event == PPPEV_NORETRIES) {
      fsm->state = PPPFSM_CLOSED;
      fsm->timer = 0;
      ppp_drop(skb);
      return;
    }
    // With peer_pap unset, acknowledging the peer's request is enough to open. The table would
    // instead go from REQ-SENT to ACK-SENT and wait for an Ack to ours.
    if (event == PPPEV_RCR_ACK && !ch->peer_pap && skb) {
      fsm->state = PPPFSM_OPENED;
      fsm->timer = 0;
      fsm->retries = 0;
      skb->data[0] = PPP_CONFACK;
      ppp_fsm_send(fsm, skb);
      return;
    }
    // The mirror case: with req_pap unset, the Ack to our request opens directly instead of
    // leading to ACK-RCVD.
    if (event == PPPEV_RCA && !ch->req_pap) {
      fsm->state = PPPFSM_OPENED;
      fsm->timer = 0;
      ppp_drop(skb);
      return;
    }
  }
  if (event == PPPEV_DOWN) {
    clear_counters(fsm, skb);
    if (fsm->protocol != PPP_LCP) return;
    if (fsm->report) ppp_lcp_alert(ch, PPPALERT_CLOSE, PPP_LCP, nullptr);
    if (!ch->linedown_done) {
      // Set before the nested calls so that a further down event cannot run the teardown twice.
      // The PAP and CHAP calls return at the protocol test above and do not come back here.
      ch->linedown_done = 1;
      ppp_lcp_action(PPPEV_DOWN, &ch->pap, nullptr);
      ppp_lcp_action(PPPEV_DOWN, &ch->chap, nullptr);
      ppp_line_down(ch);
    }
    return;
  }
  if (event == PPPEV_CLOSE) {
    ppp_fsm_store(fsm, nullptr);
    fsm->replycnt = 0;
    fsm->reqcnt = 0;
  }
  // The step overwrites the state, and both the give-up test and the detection of a fresh opening
  // need the old one.
  const u32 before = fsm->state;
  if (event == PPPEV_NORETRIES && fsm->protocol == PPP_LCP &&
      (before == PPPFSM_REQSENT || before == PPPFSM_ACKRCVD || before == PPPFSM_ACKSENT))
    ppp_lcp_ident(ch);
  step(event, fsm, skb);
  if (fsm->protocol != PPP_LCP) return;
  // The table stops the timer on entries that lead to LISTEN, so LCP sets its own interval here,
  // after the step.
  if (fsm->state == PPPFSM_LISTEN && event != PPPEV_CLOSE) fsm->timer = 6;
  if (fsm->state == PPPFSM_CLOSED && fsm->report) ppp_lcp_alert(ch, PPPALERT_CLOSE, PPP_LCP, nullptr);
  if (fsm->state == PPPFSM_OPENED && before != PPPFSM_OPENED) {
    // Runs only on the change into OPENED; an event that leaves the state there does not set the
    // maps again.
    ppp_async_setmap(&ch->async, ch->req_accm, ch->peer_accm);
  }
}

void ppp_ncp_action(u32 event, pppfsm* fsm, sk_buff* skb) {
  pppinterface* ifc = ppp_ncp_interface(fsm);
  if (!ifc) {
    ppp_drop(skb);
    return;
  }
  if (event == PPPEV_DOWN) {
    clear_counters(fsm, skb);
    if (fsm->report) {
      // Cleared before the alert, so a callback that leads back here finds nothing left to report.
      fsm->report = 0;
      ppp_interface_alert(ifc, PPPALERT_CLOSE, fsm->protocol, nullptr);
    }
    return;
  }
  if (event == PPPEV_CLOSE) {
    // A held packet is handed to ppp_protreject_interface rather than freed. The slot is emptied
    // first so that the packet has one owner.
    sk_buff* stored = fsm->stored;
    if (stored) {
      const int token = ppplib_env.enter_critical();
      fsm->stored = nullptr;
      ppplib_env.leave_critical(token);
      ppp_protreject_interface(ifc, stored);
    }
    fsm->replycnt = 0;
    fsm->reqcnt = 0;
    // Closing while our requests are still unanswered counts as a failure, and the report value
    // keeps it from being announced twice.
    if (fsm->state == PPPFSM_REQSENT && fsm->report != PPPALERT_FAIL) {
      fsm->report = PPPALERT_FAIL;
      ppp_interface_alert(ifc, PPPALERT_FAIL, fsm->protocol, nullptr);
    }
  }
  step(event, fsm, skb);
}

void ppp_lcp_reaction(u32 event, pppfsm* fsm, sk_buff* skb) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) {
    ppp_drop(skb);
    return;
  }
  // A failed authentication ends the link.
  if (fsm->protocol != PPP_LCP &&
      (event == PPPEV_CLOSE || event == PPPEV_DOWN || event == PPPEV_NORETRIES))
    fsm = &ch->lcp;
  // Raised ahead of the action, so the timeout is reported before any close alert the action
  // causes.
  if (event == PPPEV_NORETRIES) ppp_lcp_alert(ch, PPPALERT_TIMEOUT, PPP_LCP, nullptr);
  ppp_lcp_action(event, fsm, skb);
  // The open reaction may raise alerts whose callbacks release the channel.
  if (!ch->inuse) return;
  if (fsm->state == PPPFSM_OPENED && fsm->report != PPPALERT_OPEN && ch->lcp.report != PPPALERT_OPEN)
    ppp_auth_open_reaction(ch, fsm->protocol);
}

// Runs the step, then compares the resulting state with what was last reported, so each change
// goes up once. Report is set before each alert so that a nested call does not repeat it.
void ppp_ncp_reaction(u32 event, pppfsm* fsm, sk_buff* skb) {
  pppinterface* ifc = ppp_ncp_interface(fsm);
  ppp_ncp_action(event, fsm, skb);
  if (!ifc) return;
  if (fsm->state == PPPFSM_OPENED) {
    // A context marked as incoming announces DATARDY instead of OPEN when it opens, but ends with
    // the same report value.
    if (fsm->report == PPPALERT_INCOMING) {
      fsm->report = PPPALERT_OPEN;
      ppp_interface_alert(ifc, PPPALERT_DATARDY, fsm->protocol, nullptr);
    } else if (fsm->report != PPPALERT_OPEN) {
      fsm->report = PPPALERT_OPEN;
      ppp_interface_alert(ifc, PPPALERT_OPEN, fsm->protocol, nullptr);
    }
  } else if (fsm->state == PPPFSM_CLOSED && fsm->report) {
    fsm->report = 0;
    ppp_interface_alert(ifc, PPPALERT_CLOSE, fsm->protocol, nullptr);
  }
}

// Zero means stopped, so a timer set to 2 fires on the second call. Retries grow per expiry, not
// per tick.
void ppp_fsm_tick(pppfsm* fsm) {
  if (fsm->timer == 0) return;
  if (--fsm->timer != 0) return;
  fsm->retries++;
  const bool lcpfamily = ppp_fsm_is_lcp_family(fsm);
  // Ten expiries raise a timeout and the eleventh gives up.
  u32 limit = 11;
  if (fsm->state == PPPFSM_CLOSING) {
    if (lcpfamily) {
      // In CLOSING the first expiry already gives up: retries becomes 1, which is not below 1, and
      // the table then leads to CLOSED.
      limit = 1;
    } else {
      pppinterface* ifc = ppp_ncp_interface(fsm);
      if (ifc && ifc->linesup) limit = 1;
    }
  }
  if (fsm->retries < limit) {
    if (fsm->protocol == PPP_PAP || fsm->protocol == PPP_CHAP)
      ppp_auth_timeout(fsm);
    else if (lcpfamily)
      ppp_lcp_reaction(PPPEV_TIMEOUT, fsm, nullptr);
    else
      ppp_ncp_reaction(PPPEV_TIMEOUT, fsm, nullptr);
    return;
  }
  // Reset before the reaction, because giving up can lead to CLOSING, which counts its own
  // expiries from zero.
  fsm->retries = 0;
  if (lcpfamily)
    ppp_lcp_reaction(PPPEV_NORETRIES, fsm, nullptr);
  else
    ppp_ncp_reaction(PPPEV_NORETRIES, fsm, nullptr);
}
