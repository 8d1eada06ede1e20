// The authentication phase that follows LCP: its start on the open
// reaction, its completion, and the cleaning of peer texts for reports.
#include "ppp/ppplib_int.h"

namespace {

bool pap_negotiated(const pppchannel* ch) { return ch->req_pap || ch->peer_pap; }
bool chap_negotiated(const pppchannel* ch) { return ch->req_chap || ch->peer_chap; }

}  // namespace

void ppp_auth_open_reaction(pppchannel* ch, u16 protocol) {
  if (protocol == PPP_LCP) {
    ppp_lcp_ident(ch);
    ch->echo_secs = 0;
    ch->echo_unanswered = 0;
    ch->echo_seen = 0;
  } else if (protocol != PPP_PAP && protocol != PPP_CHAP && protocol != 0) {
    return;
  }
  // A negotiated direction waits for its protocol to finish; PAP and CHAP
  // contexts that finish call back here.
  const bool chap_done = ch->chap.state == PPPFSM_OPENED || !chap_negotiated(ch);
  const bool pap_done = ch->pap.state == PPPFSM_OPENED || !pap_negotiated(ch);
  if (!chap_done || !pap_done) return;
  ch->auth_complete = 1;
  const u32 report = ch->lcp.report;
  if (report == PPPALERT_OPEN) return;
  ppp_lcp_alert(ch, report == PPPALERT_INCOMING ? PPPALERT_DATARDY : PPPALERT_OPEN, PPP_LCP, nullptr);
}

// Retransmission and requests of the authentication protocols run only
// once a direction has started them; until then their contexts stay
// stopped and these have nothing to send.
void ppp_auth_timeout(pppfsm* fsm) { fsm->timer = 0; }
void ppp_auth_request(pppfsm* fsm) { (void)fsm; }

const char* ppp_clean_message(const u8* in, size_t inlen, char* out, size_t outsize) {
  if (!out || outsize < 2) return nullptr;
  out[0] = 0;
  if (!in || inlen < 1) return nullptr;
  size_t n = 0;
  bool gap = false;
  for (size_t i = 0; i < inlen && n < outsize - 1; ++i) {
    const u8 c = in[i] & 0x7F;
    if (c >= 33 && c <= 126) {
      if (gap && n > 0) {
        out[n++] = ' ';
        if (n >= outsize - 1) break;
      }
      gap = false;
      out[n++] = char(c);
    } else {
      gap = true;
    }
  }
  if (n > 0 && out[n - 1] == ' ') --n;
  out[n] = 0;
  if (n < 2) {
    out[0] = 0;
    return nullptr;
  }
  return out;
}
