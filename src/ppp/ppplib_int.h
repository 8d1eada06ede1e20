// Internals of the PPP library shared by its parts: channels, the
// automaton, LCP, the authentication phase, frames and the interface side.
#pragma once

#include <cstring>

#include "ppp/ppplib.h"

// Packet codes of the control protocols.
#define PPP_CONFREQ 1
#define PPP_CONFACK 2
#define PPP_CONFNAK 3
#define PPP_CONFREJ 4
#define PPP_TERMREQ 5
#define PPP_TERMACK 6
#define PPP_CODEREJ 7
#define PPP_PROTREJ 8
#define PPP_ECHOREQ 9
#define PPP_ECHOREP 10
#define PPP_DISCREQ 11
#define PPP_IDENT 12
#define PPP_TIMEREM 13

// LCP options.
#define LCP_OPT_MRU 1
#define LCP_OPT_ACCM 2
#define LCP_OPT_AUTH 3
#define LCP_OPT_MAGIC 5
#define LCP_OPT_PFC 7
#define LCP_OPT_ACFC 8
#define CHAP_MD5 5

// Traffic class of LCP frames.
#define PPP_TCCLASS_LCP 21

// Headroom of frames the library builds: PPP header plus what the engines
// put in front (Ethernet and PPPoE headers, RFC 2364 encapsulation).
#define PPP_FRAME_HEADROOM 64

// Channel and interface by number; null when out of range.
pppchannel* ppp_channel(int n);
pppinterface* ppp_interface(int n);
inline int ppp_channel_no(const pppchannel* ch) { return int(ch - ppplib_env.channels); }
inline int ppp_interface_no(const pppinterface* ifc) { return int(ifc - ppplib_env.interfaces); }
const channel_engine* ppp_engine(const pppchannel* ch);
void ppp_debug(u32 level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A new control packet of `datalen` data bytes behind its 4-byte header
// (code, identifier, Length set), for `protocol`; null when out of memory.
sk_buff* ppp_ctl_alloc(u16 protocol, u8 code, u8 id, size_t datalen);
inline u16 ppp_get16(const u8* p) { return u16((p[0] << 8) | p[1]); }
inline void ppp_put16(u8* p, u32 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}
inline u32 ppp_get32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
inline void ppp_put32(u8* p, u32 v) {
  ppp_put16(p, v >> 16);
  ppp_put16(p + 2, v);
}
void ppp_drop(sk_buff* skb);

// The answer to a peer's Configure-Request, built in its packet: options
// are copied down to the write position; a Reject drops the Naks collected
// so far, and no Nak joins a Reject.
enum class ppp_replykind { Ack, Nak, Rej };
struct ppp_reply {
  u8* data;
  u32 out = 4;
  ppp_replykind kind = ppp_replykind::Ack;

  void nak(const u8* o, u32 len) {
    if (kind == ppp_replykind::Rej) return;
    kind = ppp_replykind::Nak;
    memmove(data + out, o, len);
    out += len;
  }
  void reject(const u8* o, u32 len) {
    if (kind != ppp_replykind::Rej) {
      kind = ppp_replykind::Rej;
      out = 4;
    }
    memmove(data + out, o, len);
    out += len;
  }
};

// Walks the options of a Configure-Request answered in place: `f` gets a
// copy of each well-formed option (type, length, value) and its length; an
// option shorter than 2 or running past the end rejects the rest.
template <typename F>
void ppp_reply_walk(sk_buff* skb, ppp_reply& r, F f) {
  const u32 len = skb->len;
  u32 pos = 4;
  while (pos < len) {
    u8* p = skb->data + pos;
    const u32 rem = len - pos;
    if (rem < 2 || p[1] < 2 || p[1] > rem) {
      r.reject(p, rem);
      break;
    }
    u8 o[256];
    const u32 l = p[1];
    memcpy(o, p, l);
    pos += l;
    f(o, l);
  }
}

// Walks the options of the peer's Configure-Nak or -Reject of our request;
// stops at an option shorter than 2 or running past the end.
template <typename F>
void ppp_nakrej_walk(const sk_buff* skb, F f) {
  const u32 len = skb->len;
  u32 pos = 4;
  while (pos + 2 <= len) {
    const u8* o = skb->data + pos;
    const u32 l = o[1];
    if (l < 2 || l > len - pos) break;
    pos += l;
    f(o, l);
  }
}

// The end of an answer: an Ack clears the context's reply counter; a Nak
// or Reject is cut to what it carries and counts. The event to raise.
u32 ppp_reply_finish(pppfsm* fsm, sk_buff* skb, const ppp_reply& r);

// What a control protocol brings to the receive of the codes all of them
// share (Configure-Request, -Ack, -Nak, -Reject, Terminate-Request, -Ack).
struct ppp_cp_ops {
  void (*reaction)(u32 event, pppfsm* fsm, sk_buff* skb);
  u32 (*reply)(pppfsm* fsm, sk_buff* skb);      // answers a request in place; the event
  bool (*nakrej)(pppfsm* fsm, const sk_buff* skb);  // false: the context is gone
  void (*too_many_replies)(pppfsm* fsm);        // six non-Acks in a row
  void (*too_many_requests)(pppfsm* fsm);       // twelve requests without Ack
};
// The shared codes of a packet (Length checked): true when taken, false
// for the protocol's own codes.
bool ppp_fsm_receive_common(pppfsm* fsm, sk_buff* skb, const ppp_cp_ops& ops);

// Results: stored unless one is stored already; taken (copied out and
// reset to `none`).
void ppp_result_record(pppresult* r, u32 alert, u16 protocol, const char* text);
void ppp_result_take(pppresult* r, u16 none, pppresult* out);

// Channels (library environment).
void ppp_channel_reset(pppchannel* ch);
void ppp_channel_down_internal(pppchannel* ch);
void ppp_channel_release(pppchannel* ch);
void ppp_channel_alert(pppchannel* ch, u32 alert, u16 protocol, const char* text);
// An alert raised through LCP: the report-state rules, then the dispatch.
void ppp_lcp_alert(pppchannel* ch, u32 alert, u16 protocol, const char* text);

// The automaton.
void ppp_fsm_reset(pppfsm* fsm, u32 owner, u16 protocol);
void ppp_fsm_store(pppfsm* fsm, sk_buff* skb);  // replaces (releases) the stored packet
void ppp_lcp_action(u32 event, pppfsm* fsm, sk_buff* skb);
void ppp_ncp_action(u32 event, pppfsm* fsm, sk_buff* skb);
void ppp_lcp_reaction(u32 event, pppfsm* fsm, sk_buff* skb);
void ppp_ncp_reaction(u32 event, pppfsm* fsm, sk_buff* skb);
void ppp_fsm_tick(pppfsm* fsm);
u32 ppp_fsm_newid(pppfsm* fsm);
// Sends a packet of a context: LCP family on its channel, network control
// through its interface.
void ppp_fsm_send(pppfsm* fsm, sk_buff* skb);
bool ppp_fsm_is_lcp_family(const pppfsm* fsm);
pppchannel* ppp_fsm_channel(const pppfsm* fsm);
// Raw table entry, for checks of the table itself.
u32 ppp_fsm_entry(u32 event, u32 state);

// LCP.
void ppp_lcp_init(pppchannel* ch);
void ppp_lcp_request(pppfsm* fsm);
void ppp_lcp_receive(pppfsm* fsm, sk_buff* skb);
void ppp_lcp_tick(pppchannel* ch);
void ppp_lcp_ident(pppchannel* ch);
void ppp_lcp_echo_request(pppchannel* ch);
void ppp_lcp_open_reaction(pppchannel* ch);
extern u32 ppp_magic_seed;
extern u8 ppp_echo_counter;

// Authentication phase.
void ppp_auth_open_reaction(pppchannel* ch, u16 protocol);
void ppp_auth_timeout(pppfsm* fsm);
// The authenticatee's own CHAP timer while we authenticate the peer too.
void ppp_chap_wait_tick(pppchannel* ch);
void ppp_auth_request(pppfsm* fsm);
// A PAP or CHAP packet (Length checked, cut to it) for a started context.
void ppp_auth_receive(pppfsm* fsm, sk_buff* skb);
// MD5 over the identifier, the secret and the challenge; 16.
u32 ppp_chap_response(u8* out, const u8* challenge, size_t challenge_len, u8 id, const char* secret,
                      size_t secret_len);
// Printable text of a peer message: bytes 33..126 kept, other runs one
// blank; null (and an empty output) for fewer than 2 characters.
const char* ppp_clean_message(const u8* in, size_t inlen, char* out, size_t outsize);

// Frames.
void ppp_frame_receive(sk_buff* skb);
void ppp_interface_receive(sk_buff* skb);
void ppp_interface_send(sk_buff* skb);
void ppp_queue_send(sk_buff* skb);
void ppp_send_tick(pppinterface* ifc);
void ppp_frame_send(sk_buff* skb);
void ppp_protreject_channel(pppchannel* ch, sk_buff* skb);
void ppp_protreject_interface(pppinterface* ifc, sk_buff* skb);
void ppp_holdq_replay(pppchannel* ch);
extern u32 ppp_sendtick_busy;

// Interfaces and network control.
void ppp_interface_reset(pppinterface* ifc);
void ppp_interface_alert(pppinterface* ifc, u32 alert, u16 protocol, const char* text);
void ppp_line_down(pppchannel* ch);
void ppp_all_lines_gone(pppinterface* ifc);
void ppp_ncp_receive(pppncp* ncp, sk_buff* skb);
// NCP event (open, passive open, close, physical layer down) for 0x21 or
// 0x57; protocol 0 for both.
void ppp_ncp_event(pppinterface* ifc, u16 protocol, u32 event);
void ppp_ipcp_reset(pppinterface* ifc, bool keep_address);
void ppp_ipv6cp_reset(pppinterface* ifc);
void ppp_ipv6cp_new_local_id(pppinterface* ifc);
// The line configuration from the target, with this MTU.
void ppp_linecfg_build(pppinterface* ifc, u32 mtu);
void ppp_ncp_request(pppfsm* fsm);
void ppp_ncp_tick(pppinterface* ifc);
pppinterface* ppp_ncp_interface(const pppfsm* fsm);
pppncp* ppp_interface_ncp(pppinterface* ifc, u16 protocol);
void ppp_interface_seconds();
