// The authentication phase that follows LCP: PAP and CHAP with MD5 in both
// directions, their start on the open reaction and their completion, the
// retransmissions, and the cleaning of peer texts for reports.
#include <cstring>

#include "ppp/ppplib_int.h"
#include "vpn/md5.h"

namespace {

#define PAP_AUTHREQ 1
#define PAP_AUTHACK 2
#define PAP_AUTHNAK 3
#define CHAP_CHALLENGE 1
#define CHAP_RESPONSE 2
#define CHAP_SUCCESS 3
#define CHAP_FAILURE 4

// CHAP context states (the context's state field).
#define CHAP_NOTSTARTED 0
#define CHAP_STARTED 1
#define CHAP_OWN_DONE 3   // we are authenticated, the peer is not yet
#define CHAP_PEER_DONE 4  // the peer is authenticated, we are not yet
#define CHAP_DONE 7

// Peer messages in alerts.
#define AUTH_MSGLEN 512

bool pap_negotiated(const pppchannel* ch) { return ch->req_pap || ch->peer_pap; }
bool chap_negotiated(const pppchannel* ch) { return ch->req_chap || ch->peer_chap; }
// Required peer authentication codes that let every peer through.
bool everyone_passes(const pppchannel* ch) { return ch->auth.remoteauth == 0 || ch->auth.remoteauth == 3; }

size_t textlen(const char* s) { return strnlen(s, PPP_TEXTLEN - 1); }

bool same_text(const u8* p, size_t len, const char* want) {
  return len == textlen(want) && memcmp(p, want, len) == 0;
}

// A value is a real challenge of ours unless it is all zero or all 0xFF.
bool valid_challenge(const u8* v) {
  bool zero = true, ones = true;
  for (int i = 0; i < 16; ++i) {
    zero = zero && v[i] == 0;
    ones = ones && v[i] == 0xFF;
  }
  return !zero && !ones;
}

void alert_cleaned(pppchannel* ch, u32 alert, u16 protocol, const u8* msg, size_t len) {
  char text[AUTH_MSGLEN];
  const char* t = ppp_clean_message(msg, len, text, sizeof text);
  ppp_lcp_alert(ch, alert, protocol, t ? t : "");
}

// Room for a reply of `len` bytes in the received packet's buffer.
bool reply_room(sk_buff* skb, u32 len) {
  if (skb->len >= len) return true;
  const int need = int(len - skb->len);
  return skb_tailroom(skb) >= need || pskb_expand_head(skb, 0, need, GFP_ATOMIC) == 0;
}

void set_length(sk_buff* skb, u32 len) {
  if (skb->len > len)
    skb_trim(skb, len);
  else if (skb->len < len)
    skb_put(skb, len - skb->len);
  ppp_put16(skb->data + 2, len);
}

// ---------------------------------------------------------------------------
// PAP.

void pap_send_request(pppchannel* ch) {
  pppfsm* fsm = &ch->pap;
  const size_t ul = textlen(ch->auth.local_user), pl = textlen(ch->auth.local_passwd);
  sk_buff* skb = ppp_ctl_alloc(PPP_PAP, PAP_AUTHREQ, u8(ppp_fsm_newid(fsm)), 2 + ul + pl);
  if (!skb) return;
  u8* d = skb->data + 4;
  d[0] = u8(ul);
  memcpy(d + 1, ch->auth.local_user, ul);
  d[1 + ul] = u8(pl);
  memcpy(d + 2 + ul, ch->auth.local_passwd, pl);
  fsm->reqcnt++;
  ppp_fsm_send(fsm, skb);
}

// The peer's Peer-ID and Password against what we expect of it.
bool pap_check(const pppchannel* ch, const sk_buff* skb) {
  if (everyone_passes(ch)) return true;
  const u8* d = skb->data + 4;
  const u32 dlen = skb->len - 4;
  if (dlen < 2) return false;
  const u32 idlen = d[0];
  if (idlen + 2 > dlen) return false;
  const u32 pwlen = d[1 + idlen];
  if (2 + idlen + pwlen > dlen) return false;
  return same_text(d + 1, idlen, ch->auth.remote_user) && same_text(d + 2 + idlen, pwlen, ch->auth.remote_passwd);
}

// Msg-Length bytes of an Ack or Nak, never past the packet.
void pap_message(const sk_buff* skb, const u8** msg, size_t* len) {
  *msg = nullptr;
  *len = 0;
  if (skb->len < 5) return;
  const size_t avail = skb->len - 5;
  *msg = skb->data + 5;
  *len = skb->data[4] < avail ? skb->data[4] : avail;
}

void pap_receive(pppchannel* ch, sk_buff* skb) {
  pppfsm* fsm = &ch->pap;
  switch (skb->data[0]) {
    case PAP_AUTHREQ: {
      const bool pass = pap_check(ch, skb);
      if (!reply_room(skb, 5)) {
        kfree_skb(skb);
        return;
      }
      // The answer carries no message: code (written by the step), same
      // identifier, Msg-Length 0.
      set_length(skb, 5);
      skb->data[4] = 0;
      if (pass) {
        fsm->replycnt = 0;
      } else {
        fsm->replycnt++;
        ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_PAP, "Wrong PAP Password");
      }
      if (fsm->replycnt >= 6) {
        ppp_lcp_alert(ch, PPPALERT_FAIL, PPP_PAP, nullptr);
        kfree_skb(skb);
        ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr);
        return;
      }
      ppp_lcp_reaction(pass ? PPPEV_RCR_ACK : PPPEV_RCR_NAK, fsm, skb);
      return;
    }
    case PAP_AUTHACK:
    case PAP_AUTHNAK: {
      if (skb->data[1] != (fsm->identifier & 0xFF)) break;
      const u8* msg;
      size_t mlen;
      pap_message(skb, &msg, &mlen);
      if (skb->data[0] == PAP_AUTHACK) {
        alert_cleaned(ch, PPPALERT_OUTAUTHOK, PPP_PAP, msg, mlen);
        kfree_skb(skb);
        if (ch->inuse) ppp_lcp_reaction(PPPEV_RCA, fsm, nullptr);
        return;
      }
      fsm->reqcnt = 9999;
      alert_cleaned(ch, PPPALERT_OUTAUTHFAIL, PPP_PAP, msg, mlen);
      kfree_skb(skb);
      if (ch->inuse && fsm->reqcnt > 11) ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr);
      return;
    }
    default:
      break;
  }
  kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// CHAP.

void chap_send_challenge(pppchannel* ch) {
  pppfsm* fsm = &ch->chap;
  // 16 random bytes behind the 16-byte value, not fewer.
  u8 rnd[16];
  u32 word = 0;
  for (size_t i = 0; i < sizeof rnd; ++i) {
    if (i % 4 == 0) word = ppplib_env.random ? ppplib_env.random() : 0;
    rnd[i] = u8(word >> (24 - 8 * (i % 4)));
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, rnd, sizeof rnd);
  MD5Final(ch->last_challenge, &ctx);
  memset(rnd, 0, sizeof rnd);
  const size_t nl = textlen(ch->auth.local_user);
  sk_buff* skb = ppp_ctl_alloc(PPP_CHAP, CHAP_CHALLENGE, u8(ppp_fsm_newid(fsm)), 1 + 16 + nl);
  if (!skb) return;
  u8* d = skb->data + 4;
  d[0] = 16;
  memcpy(d + 1, ch->last_challenge, 16);
  memcpy(d + 17, ch->auth.local_user, nl);
  fsm->reqcnt++;
  ppp_fsm_send(fsm, skb);
}

// The peer's Response against our last challenge.
bool chap_check(const pppchannel* ch, const sk_buff* skb) {
  if (everyone_passes(ch)) return true;
  const u8* d = skb->data + 4;
  const u32 dlen = skb->len - 4;
  if (dlen < 17) return false;
  const u32 vs = d[0];
  if (vs + 1 > dlen || vs != 16) return false;
  if (!same_text(d + 1 + vs, dlen - vs - 1, ch->auth.remote_user)) return false;
  u8 want[16];
  ppp_chap_response(want, ch->last_challenge, 16, skb->data[1], ch->auth.remote_passwd,
                    textlen(ch->auth.remote_passwd));
  return memcmp(want, d + 1, 16) == 0;
}

void chap_challenge_received(pppchannel* ch, sk_buff* skb) {
  const u32 dlen = skb->len - 4;
  const u8* d = skb->data + 4;
  if (dlen < 1 || dlen - 1 < d[0]) {
    kfree_skb(skb);
    return;
  }
  const u32 vs = d[0];
  // Our own challenge coming back: a looped link or a reflection attack.
  if (vs == 16 && valid_challenge(ch->last_challenge) && memcmp(d + 1, ch->last_challenge, 16) == 0) {
    kfree_skb(skb);
    return;
  }
  u8 value[16];
  ppp_chap_response(value, d + 1, vs, skb->data[1], ch->auth.local_passwd, textlen(ch->auth.local_passwd));
  const size_t nl = textlen(ch->auth.local_user);
  const u32 len = u32(4 + 1 + 16 + nl);
  if (!reply_room(skb, len)) {
    kfree_skb(skb);
    return;
  }
  set_length(skb, len);
  u8* o = skb->data;
  o[0] = CHAP_RESPONSE;
  o[4] = 16;
  memcpy(o + 5, value, 16);
  memcpy(o + 21, ch->auth.local_user, nl);
  ppp_fsm_send(&ch->chap, skb);
}

void chap_response_received(pppchannel* ch, sk_buff* skb) {
  pppfsm* fsm = &ch->chap;
  if (skb->data[1] != (fsm->identifier & 0xFF)) {
    kfree_skb(skb);
    return;
  }
  const bool pass = chap_check(ch, skb);
  set_length(skb, 4);
  skb->data[0] = pass ? CHAP_SUCCESS : CHAP_FAILURE;
  if (pass) {
    fsm->replycnt = 0;
  } else {
    fsm->replycnt++;
    ppp_lcp_alert(ch, PPPALERT_INAUTHFAIL, PPP_CHAP, "Wrong CHAP Secret");
  }
  ppp_fsm_send(fsm, skb);
  if (!ch->inuse) return;
  if (pass) {
    fsm->timer = 0;
    if (!ch->peer_chap)
      fsm->state = CHAP_DONE;
    else if (fsm->state == CHAP_NOTSTARTED || fsm->state == CHAP_STARTED)
      fsm->state = CHAP_PEER_DONE;
    else if (fsm->state == CHAP_OWN_DONE)
      fsm->state = CHAP_DONE;
  } else if (fsm->reqcnt < 12) {
    fsm->timer = 4;
    chap_send_challenge(ch);
  } else {
    fsm->state = CHAP_NOTSTARTED;
    ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr);
  }
}

void chap_receive(pppchannel* ch, sk_buff* skb) {
  pppfsm* fsm = &ch->chap;
  switch (skb->data[0]) {
    case CHAP_CHALLENGE:
      chap_challenge_received(ch, skb);
      break;
    case CHAP_RESPONSE:
      chap_response_received(ch, skb);
      break;
    case CHAP_SUCCESS:
      // Ours is done; while we authenticate the peer our Challenges keep
      // their timer.
      if (ch->req_chap)
        ch->chap_wait_timer = 0;
      else
        fsm->timer = 0;
      alert_cleaned(ch, PPPALERT_OUTAUTHOK, PPP_CHAP, skb->data + 4, skb->len - 4);
      kfree_skb(skb);
      if (!ch->req_chap)
        fsm->state = CHAP_DONE;
      else if (fsm->state == CHAP_NOTSTARTED || fsm->state == CHAP_STARTED)
        fsm->state = CHAP_OWN_DONE;
      else if (fsm->state == CHAP_PEER_DONE)
        fsm->state = CHAP_DONE;
      break;
    case CHAP_FAILURE:
      fsm->timer = 0;
      ch->chap_wait_timer = 0;
      alert_cleaned(ch, PPPALERT_OUTAUTHFAIL, PPP_CHAP, skb->data + 4, skb->len - 4);
      kfree_skb(skb);
      fsm->state = CHAP_NOTSTARTED;
      if (ch->inuse) ppp_lcp_reaction(PPPEV_CLOSE, fsm, nullptr);
      break;
    default:
      kfree_skb(skb);
      break;
  }
  if (ch->inuse && fsm->state == CHAP_DONE) ppp_auth_open_reaction(ch, PPP_CHAP);
}

}  // namespace

u32 ppp_chap_response(u8* out, const u8* challenge, size_t challenge_len, u8 id, const char* secret,
                      size_t secret_len) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, &id, 1);
  MD5Update(&ctx, secret, secret_len);
  MD5Update(&ctx, challenge, challenge_len);
  MD5Final(out, &ctx);
  return 16;
}

void ppp_auth_open_reaction(pppchannel* ch, u16 protocol) {
  if (protocol == PPP_LCP) {
    ppp_lcp_ident(ch);
    ch->echo_secs = 0;
    ch->echo_unanswered = 0;
    ch->echo_seen = 0;
  } else if (protocol != PPP_PAP && protocol != PPP_CHAP && protocol != 0) {
    return;
  }
  if (ch->chap.state == CHAP_NOTSTARTED && chap_negotiated(ch)) {
    ch->chap.state = CHAP_STARTED;
    ch->chap.timer = 4;
    ch->chap_wait_timer = ch->req_chap && ch->peer_chap ? 4 : 0;
    ch->chap_wait_retries = 0;
    if (ch->req_chap) chap_send_challenge(ch);
  }
  if (ch->pap.state == PPPFSM_CLOSED && pap_negotiated(ch)) {
    ch->pap.state = PPPFSM_LISTEN;
    ppp_lcp_action(PPPEV_OPEN, &ch->pap, nullptr);
  }
  // A negotiated direction waits for its protocol to finish; PAP and CHAP
  // contexts that finish call back here.
  const bool chap_done = ch->chap.state == CHAP_DONE || !chap_negotiated(ch);
  const bool pap_done = ch->pap.state == PPPFSM_OPENED || !pap_negotiated(ch);
  if (!chap_done || !pap_done) return;
  ch->auth_complete = 1;
  const u32 report = ch->lcp.report;
  if (report == PPPALERT_OPEN) return;
  ppp_lcp_alert(ch, report == PPPALERT_INCOMING ? PPPALERT_DATARDY : PPPALERT_OPEN, PPP_LCP, nullptr);
}

void ppp_auth_receive(pppfsm* fsm, sk_buff* skb) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) {
    kfree_skb(skb);
    return;
  }
  if (fsm->protocol == PPP_PAP)
    pap_receive(ch, skb);
  else
    chap_receive(ch, skb);
}

// Retransmission: the interval grows by 2 s per expiry; only the side that
// asks sends again, the other keeps waiting.
void ppp_auth_timeout(pppfsm* fsm) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  fsm->timer = (fsm->retries + 2) * 2;
  if (!ch) return;
  if (fsm->protocol == PPP_PAP) {
    if (ch->peer_pap) pap_send_request(ch);
  } else if (ch->req_chap) {
    chap_send_challenge(ch);
  }
}

// The schedule of the context's own timer, with nothing to send: the
// peer's Challenge is awaited; at the limit the link ends as it would.
void ppp_chap_wait_tick(pppchannel* ch) {
  if (!ch->chap_wait_timer) return;
  if (ch->chap.state != CHAP_STARTED && ch->chap.state != CHAP_PEER_DONE) {
    ch->chap_wait_timer = 0;  // done, or the context went down
    return;
  }
  if (--ch->chap_wait_timer) return;
  if (++ch->chap_wait_retries < 11) {
    ch->chap_wait_timer = (ch->chap_wait_retries + 2) * 2;
    return;
  }
  ch->chap_wait_retries = 0;
  ppp_lcp_reaction(PPPEV_NORETRIES, &ch->chap, nullptr);
}

void ppp_auth_request(pppfsm* fsm) {
  pppchannel* ch = ppp_fsm_channel(fsm);
  if (!ch) return;
  if (fsm->protocol == PPP_PAP) {
    if (ch->peer_pap) pap_send_request(ch);
  } else if (ch->req_chap) {
    chap_send_challenge(ch);
  }
}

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
