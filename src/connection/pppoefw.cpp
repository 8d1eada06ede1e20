/*
 * Passes PPPoE frames between clients on LAN devices and the WAN, showing the WAN one MAC address
 * for all clients. A client's PADI opens a session in lan_receive, the answers handled in
 * pppoefw_receive complete or end it, and pppoefw_second removes sessions that stay incomplete too
 * long. IPv4 packets pass through one shared datapipe, whose two ends send them on, while other
 * accepted frames go straight across. The session list is guarded by pppoefw_lock; sockets, pipe
 * and the count callback are used after it is released.
 */
#include "connection/pppoefw.h"

#include <cstdio>
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "platform/if_ether.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "ppp/pppoe.h"
#include "support/kmod_procfs.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"

// The pipe's access sets and rules come from the DSL interface layer's
// parameter helper; until that layer is linked the pipe runs without them.
int set_dp_parameters(datapipe* dp, const DPCFG_config* cfg, u32 nofirewall) __attribute__((weak));

// One client's PPPoE session. It is found through the list under the lock, but a frame may go on
// using it after the lock is released, so its memory is freed only after an RCU grace period.
struct pppoefw_session {
  pppoefw_session* next;
  u8 cmac[6];
  u8 smac[6];  // the access concentrator; zero until the first PADO
  // Owned by the session and never changed once it is linked; null when the PADI carried no value.
  u8* hostuniq;
  size_t hostuniq_len;
  // Zero until a PADS assigns one.
  u16 sid;
  // The LAN socket the client was last heard on; answers leave through it.
  pppoesocket* sock;
  u32 state;
  s64 changed;  // monotonic seconds of the last state change
  // Carried in the control area of frames in the pipe: the far end looks
  // the session up by it, so a session removed meanwhile is never touched.
  u32 tag;
  // True while the session is on the list. Whoever kept a pointer across an unlock checks this
  // before sending for the session.
  bool linked;
  rcu_head rcu;
};

namespace {

constexpr u16 kPppIp = 0x0021;
constexpr u16 kPppPap = 0xc023;
constexpr u16 kPppChap = 0xc223;
// An Ethernet payload of 1500 bytes less 6 of PPPoE header and 2 of PPP protocol number.
constexpr u32 kMtu = 1492;
constexpr size_t kHuShown = 64;
const u8 kZeroMac[6] = {};
const u8 kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct {
  void (*nsessions_cb)(u32);
  int (*wan_send)(void*, sk_buff*);
  void* wan_arg;
  // In order of opening, since new sessions go to the end.
  pppoefw_session* sessions;
  datapipe* dp;
  // Sessions in the complete state only; this is the number the callback gets.
  u32 nactive;
  int dropdebug;
  int wanup;
  // Borrowed from the caller of pppoefw_init, who must keep it until pppoefw_exit has returned.
  const pppoefwconfig* config;
  const vlanparam* vlancfg;
  // An own copy that WAN frames read without the lock, so it is replaced first and freed only
  // after a wait.
  char* authmsg;
  cprocfs_dir* dir;
  // Read under the lock before a session is added and cleared under it at exit, so none can slip
  // in after the list was emptied.
  bool running;
  // All linked sessions whatever their state; this is what the limit is checked against.
  u32 nsessions;
  u32 next_tag;
  s64 last_full_warn;
} fw = {};

// Held for list and field work only: never across a call into the sockets
// layer, the pipe or the report function.
DEFINE_SPINLOCK(pppoefw_lock);

int dh_pppoefw = -1, dh_datapipe = -1, dh_datapipetrace = -1;

bool flag_on(int h) { return h >= 0 && debug_handle_value(h); }

// Holds the lock for a scope. The bottom-half variant is needed because frames arrive in softirq
// context, which could otherwise interrupt a holder on the same CPU and spin forever.
struct Locked {
  Locked() { spin_lock_bh(&pppoefw_lock); }
  ~Locked() { spin_unlock_bh(&pppoefw_lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Count changes are reported outside the lock, in order.
struct Reports {
  // One pass under the lock changes each session at most once, so an entry per possible session is
  // enough.
  u32 v[PPPOEFW_MAX_SESSIONS + 1];
  u32 n = 0;
  void add(u32 count) {
    if (n < sizeof v / sizeof v[0]) v[n++] = count;
  }
  void send() {
    void (*cb)(u32) = fw.nsessions_cb;
    if (cb)
      for (u32 i = 0; i < n; i++) cb(v[i]);
    n = 0;
  }
};

// The count moves only when the complete state is entered or left. With two active sessions a PADT
// reports 1; a repeated PADT for the same session reports nothing, but renews the time and so
// restarts its expiry.
void set_state_locked(pppoefw_session* s, u32 state, Reports* r) {
  if (s->state == PPPOEFW_STATE_COMPLETE && state != PPPOEFW_STATE_COMPLETE) {
    fw.nactive--;
    r->add(fw.nactive);
  } else if (s->state != PPPOEFW_STATE_COMPLETE && state == PPPOEFW_STATE_COMPLETE) {
    fw.nactive++;
    r->add(fw.nactive);
  }
  s->state = state;
  s->changed = ktime_get_seconds();
}

void free_rcu(rcu_head* h) {
  pppoefw_session* s = container_of(h, pppoefw_session, rcu);
  kfree(s->hostuniq);
  kfree(s);
}

// Unlinked already: the socket forgets it, frames still holding it finish.
void dispose(pppoefw_session* s) {
  // Must run without the lock, as it calls into the sockets layer. The Host-Uniq handed over is
  // still valid, because the free is only queued afterwards.
  pppoesocket_forget_server_session(s->sock, s->hostuniq, u32(s->hostuniq_len), s->sid, s->cmac);
  call_rcu(&s->rcu, free_rcu);
}

// Unlinks every session the predicate picks onto *out.
template <typename Pred>
void unlink_locked(Pred pick, pppoefw_session** out, Reports* r) {
  // l points at the link that leads to the current session, so removing the first one needs no
  // special case. After a removal l stays put, as it already leads to the next session.
  for (pppoefw_session** l = &fw.sessions; *l;) {
    pppoefw_session* s = *l;
    if (!pick(s)) {
      l = &s->next;
      continue;
    }
    *l = s->next;
    if (s->state == PPPOEFW_STATE_COMPLETE) {
      fw.nactive--;
      r->add(fw.nactive);
    }
    s->linked = false;
    fw.nsessions--;
    // The link is reused for the list of removed sessions, which therefore comes out in reverse
    // order.
    s->next = *out;
    *out = s;
  }
}

void dispose_all(pppoefw_session* list) {
  while (list) {
    // Read before the dispose, after which the session may be freed at any time.
    pppoefw_session* n = list->next;
    dispose(list);
    list = n;
  }
}

// --- frames -----------------------------------------------------------------

// What a frame from its Ethernet header says; `ok` only when both headers
// and the payload they announce lie in the frame.
struct Frame {
  bool ok = false;
  bool session = false;  // session frame (not discovery)
  u8 code = 0;
  u16 sid = 0;
  u16 plen = 0;
  bool broken_tags = false;
  // Points into the frame's own data, so it is valid only until the frame is freed, sent on or
  // reallocated.
  const u8* hu = nullptr;  // Host-Uniq value (discovery frames)
  size_t hulen = 0;
  bool has_hu = false;
};

Frame parse(const sk_buff* skb) {
  Frame f;
  if (skb->len < PPPOE_HDRLEN) return f;
  const u8* d = skb->data;
  const u16 type = get_be16(d + 12);
  if (type != ETH_P_PPP_SES && type != ETH_P_PPP_DISC) return f;
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(d + ETH_HLEN);
  f.plen = get_be16(ph->length);
  // The announced length may be smaller than the frame, because short Ethernet frames are padded,
  // but never larger: a 60-byte frame has room for at most 40 bytes of payload.
  if (f.plen > skb->len - PPPOE_HDRLEN) return f;
  f.session = type == ETH_P_PPP_SES;
  f.code = ph->code;
  f.sid = get_be16(ph->sid);
  f.ok = true;
  if (!f.session) {
    const u8* tag = nullptr;
    const int r = pppoe_get_tag(ph, PTT_HOST_UNIQ, &tag);
    // Marked apart from "no Host-Uniq", so that a frame with a damaged tag list is dropped and not
    // matched to a session without one.
    if (r == -2)
      f.broken_tags = true;
    else if (r == 0 && tag) {
      f.has_hu = true;
      f.hu = pppoe_tag_value(tag);
      f.hulen = pppoe_tag_len(tag);
    }
  }
  return f;
}

// Session frames and PADT carry the session identifier. The other discovery frames come before one
// is agreed, so they are matched by Host-Uniq.
bool by_sid(const Frame& f) { return f.session || f.code == PADT_CODE; }

bool hu_match(const pppoefw_session* s, const Frame& f) {
  // A frame without the tag belongs only to a session opened without it.
  if (!f.has_hu) return !s->hostuniq;
  return f.hulen && s->hostuniq && s->hostuniq_len == f.hulen && !memcmp(s->hostuniq, f.hu, f.hulen);
}

u16 ppp_proto(const sk_buff* skb, const Frame& f) {
  // A payload too short for a protocol number gives 0, which equals none of the protocols handled
  // here.
  return f.plen >= 2 ? get_be16(skb->data + PPPOE_HDRLEN) : 0;
}

const u8* pt_mac() { return fw.config ? fw.config->mac : kZeroMac; }

pppoefw_session* find_by_tag_locked(u32 tag) {
  for (pppoefw_session* s = fw.sessions; s; s = s->next)
    if (s->tag == tag) return s;
  return nullptr;
}

void to_wan(sk_buff* skb) {
  int (*send)(void*, sk_buff*) = fw.wan_send;
  if (send)
    send(fw.wan_arg, skb);
  else
    kfree_skb(skb);
}

// The frame ends behind its PPPoE payload: Ethernet padding would otherwise
// be taken for payload by whoever grows or rewrites it.
void trim_padding(sk_buff* skb, const Frame& f) {
  // With 30 bytes announced in a 60-byte frame, 50 bytes remain and 10 of padding go.
  if (skb->len > PPPOE_HDRLEN + u32(f.plen)) skb_trim(skb, PPPOE_HDRLEN + f.plen);
}

// Towards the client: its MAC as destination; the socket to send from, or
// null when the session is gone.
pppoesocket* address_client_locked(sk_buff* skb, const pppoefw_session* s) {
  // The check and the copying of the socket pointer happen under one hold of the lock, so a
  // session unlinked meanwhile gets no frame.
  if (!s || !s->linked) return nullptr;
  memcpy(skb->data, s->cmac, 6);
  return s->sock;
}
void send_to_client(pppoesocket* sock, sk_buff* skb) {
  if (sock)
    pppoesocket_send_from_server(sock, skb);
  else
    kfree_skb(skb);
}

void into_pipe(sk_buff* skb, u32 tag, bool snd) {
  datapipe* dp = fw.dp;
  if (!dp) {
    kfree_skb(skb);
    return;
  }
  // pipe_rcv_end reads this number back to find the client. A number is carried and not a pointer,
  // since the packet may wait in the pipe longer than the session lives.
  DP_PACKET_CB(skb)->producer = tag;
  // The IP header starts at byte 22: 14 of Ethernet, 6 of PPPoE and 2 of PPP protocol.
  skb_set_network_header(skb, PPPOE_HDRLEN + 2);
  if (snd)
    dp_snd_packet(dp, skb);
  else
    dp_rcv_packet(dp, skb);
}

// --- LAN side ---------------------------------------------------------------

void lan_receive(void* ctx, sk_buff* skb) {
  // Handles a frame from a client. What to do is decided under the lock and done after it, because
  // sockets, pipe and WAN must not be called with it held. The context is the socket itself, as
  // asked for at registration.
  auto* sock = static_cast<pppoesocket*>(ctx);
  const Frame f = parse(skb);
  // Before pppoefw_showtime and after a sync loss clients get no answer at all.
  if (!READ_ONCE(fw.wanup) || !f.ok || f.broken_tags) {
    kfree_skb(skb);
    return;
  }
  u8* eth = skb->data;
  const bool to_me = pppoesocket_is_my_macaddr(sock, eth);
  const bool to_all = !memcmp(eth, kBcast, 6);
  const bool ipv4 = f.session && ppp_proto(skb, f) == kPppIp;
  Reports r;
  enum { DROP, WAN, PIPE, OPEN } what = DROP;
  u32 tag = 0;
  {
    Locked g;
    pppoefw_session* s = fw.sessions;
    // The client's MAC has to match in any case; two sessions of one client are told apart by
    // identifier or Host-Uniq.
    for (; s; s = s->next)
      if (!memcmp(s->cmac, eth + 6, 6) && (by_sid(f) ? s->sid == f.sid : hu_match(s, f))) break;
    if (s) {
      // Follows a client that now shows up on another LAN device.
      s->sock = sock;
      if (to_me) {
        // The client addressed this box; the frame goes on to the concentrator learned from the
        // PADO or PADS.
        memcpy(eth, s->smac, 6);
        if (ipv4) {
          what = PIPE;
          tag = s->tag;
        } else {
          // The client ends its session. The PADT is still passed on, so that the concentrator
          // hears of it too.
          if (!f.session && f.code == PADT_CODE) set_state_locked(s, PPPOEFW_STATE_DELETED, &r);
          what = WAN;
        }
      } else if (to_all && !f.session && f.code == PADI_CODE) {
        // A repeated PADI starts the search over: the old concentrator is forgotten so that any
        // may answer, and a session that was complete no longer counts as active.
        memset(s->smac, 0, 6);
        set_state_locked(s, PPPOEFW_STATE_INIT, &r);
        what = WAN;
      }
    } else if (to_all && !f.session && f.code == PADI_CODE) {
      // Only noted here; allocating and checking the filter are done without the lock.
      what = OPEN;
    }
  }
  r.send();
  if (what == OPEN) {
    const char* filter = fw.config ? fw.config->hostuniq_filter : nullptr;
    // Compared by length and bytes, since a Host-Uniq is binary. Only a PADI that would open a new
    // session gets this far.
    if (filter && *filter && f.has_hu && strlen(filter) == f.hulen && !memcmp(filter, f.hu, f.hulen)) {
      debugmsg(dh_pppoefw, "pppoefw: PADI with filtered Host-Uniq dropped");
      kfree_skb(skb);
      return;
    }
    auto* s = static_cast<pppoefw_session*>(kzalloc(sizeof(pppoefw_session), GFP_ATOMIC));
    if (!s) {
      errmsg("malloc(%zu) failed", sizeof(pppoefw_session));
      kfree_skb(skb);
      return;
    }
    if (f.has_hu && f.hulen) {
      s->hostuniq = static_cast<u8*>(kmalloc(f.hulen, GFP_ATOMIC));
      if (!s->hostuniq) {
        errmsg("malloc(%zu) failed", f.hulen);
        kfree(s);
        kfree_skb(skb);
        return;
      }
      memcpy(s->hostuniq, f.hu, f.hulen);
      s->hostuniq_len = f.hulen;
    }
    memcpy(s->cmac, eth + 6, 6);
    s->sock = sock;
    s->state = PPPOEFW_STATE_INIT;
    s->changed = ktime_get_seconds();
    bool full = false, stopped = false;
    {
      Locked g;
      // Checked again under the lock, because pppoefw_exit may have emptied the list since the
      // frame came in.
      if (!fw.running) {
        stopped = true;
      } else if (fw.nsessions >= PPPOEFW_MAX_SESSIONS) {
        full = true;
      } else {
        // Zero means "no session" at the pipe's far end, so the counter steps over it when it
        // wraps: 0xFFFFFFFF is followed by 1.
        if (!++fw.next_tag) ++fw.next_tag;
        s->tag = fw.next_tag;
        s->linked = true;
        pppoefw_session** l = &fw.sessions;
        while (*l) l = &(*l)->next;
        *l = s;
        fw.nsessions++;
      }
    }
    if (full || stopped) {
      const s64 now = ktime_get_seconds();
      // A client repeating its PADI against a full table causes at most one message per second.
      if (full && fw.last_full_warn != now) {
        fw.last_full_warn = now;
        errmsg("pppoefw: %d sessions, PADI from %02X:%02X:%02X:%02X:%02X:%02X dropped", PPPOEFW_MAX_SESSIONS,
               eth[6], eth[7], eth[8], eth[9], eth[10], eth[11]);
      }
      kfree(s->hostuniq);
      kfree(s);
      kfree_skb(skb);
      return;
    }
    // Neither the identifier nor the concentrator is known yet, hence 0 and the zero MAC; a PADS
    // supplies both later.
    pppoesocket_remember_server_session(sock, s->hostuniq, u32(s->hostuniq_len), 0, s->cmac, kZeroMac);
    what = WAN;
  }
  if (what == DROP) {
    kfree_skb(skb);
    return;
  }
  // Hides the client behind the box's own MAC. This has to come last, as the client's address in
  // the same bytes was needed to find or fill the session.
  memcpy(eth + 6, pt_mac(), 6);
  if (what == PIPE) {
    trim_padding(skb, f);
    into_pipe(skb, tag, true);
  } else {
    to_wan(skb);
  }
}

// Every session of the socket goes (the socket is removed or lost its
// device).
void free_sessions(pppoesocket* sock) {
  // Clears the list of every session that still points to this socket, so that no later frame is
  // sent through it.
  pppoefw_session* gone = nullptr;
  Reports r;
  {
    Locked g;
    unlink_locked([sock](const pppoefw_session* s) { return s->sock == sock; }, &gone, &r);
  }
  r.send();
  dispose_all(gone);
}

// --- the pipe's ends --------------------------------------------------------

bool fix_pppoe_length(sk_buff* skb) {
  // Modules in the pipe may have changed the packet's size, so the length field at byte 18 is
  // written anew. A frame of 122 bytes gets 102; a payload beyond 16 bits is refused.
  if (skb->len < PPPOE_HDRLEN || skb->len - PPPOE_HDRLEN > 0xffff) return false;
  put_be16(skb->data + 18, u16(skb->len - PPPOE_HDRLEN));
  return true;
}

void pipe_snd_end(void*, sk_buff* skb) {
  if (!fix_pppoe_length(skb)) {
    kfree_skb(skb);
    return;
  }
  to_wan(skb);
}

void pipe_rcv_end(void*, sk_buff* skb) {
  const u32 tag = DP_PACKET_CB(skb)->producer;
  pppoesocket* sock = nullptr;
  if (fix_pppoe_length(skb)) {
    Locked g;
    // With no number or a session already gone the socket stays null, and send_to_client then
    // frees the frame.
    sock = address_client_locked(skb, tag ? find_by_tag_locked(tag) : nullptr);
  }
  send_to_client(sock, skb);
}

void pipe_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }
// A filtered packet is only told: the pipe goes on to answer it.
void pipe_filtered(void*, sk_buff*) {}

int build_pipe(const pppoefwconfig* cfg) {
  datapipe* dp = dp_create(DP_PKTTYPE_PPPOE, 2, nullptr, pipe_snd_end, pipe_drop, pipe_filtered, nullptr,
                           pipe_rcv_end, pipe_drop, pipe_filtered);
  if (!dp) return -1;
  dp_setname(dp, "pppoefw");
  int rc = 0;
  for (const char* m : {"ipcheckinput", "ipfraginput", "ipfwlow", "ipmasq", "ipfwhighinput", "dnspreconn", "nbtflt",
                        "ipfwhighoutput", "ipfragoutput", "ipcheckoutput"}) {
    // Without the firewall the pipe also runs without the masquerading module, so its transparent
    // setting below is left out too.
    if (!strcmp(m, "ipmasq") && cfg->nofirewall) continue;
    if ((rc = dp_add_module(dp, m)) < 0) break;
  }
  if (!rc) {
    if (!cfg->nofirewall) dp_set_ipmasq_transparent(dp);
    if (set_dp_parameters) set_dp_parameters(dp, &cfg->dpconfig, u32(cfg->nofirewall));
    dp_set_dns_filter_for_active_directory(dp, u32(cfg->dnsfilter_for_active_directory));
    dp_set_mtu(dp, kMtu, kMtu);
    rc = dp_create_complete(dp);
  }
  if (rc < 0) {
    dp_destroy(dp);
    return -1;
  }
  if (flag_on(dh_datapipe)) dp_set_debug(dp, 1);
  if (flag_on(dh_datapipetrace)) dp_set_trace(dp, 1);
  // Stored only once complete, so no frame can enter a half-built pipe.
  fw.dp = dp;
  return 0;
}

// --- WAN side ---------------------------------------------------------------

// A session frame or PADT belongs to a session only when it comes from the
// session's access concentrator: any other host on the WAN segment could
// otherwise end or feed a client's session by its identifier alone.
pppoefw_session* find_locked(const sk_buff* skb, const Frame& f) {
  // Frames from the WAN must be addressed to the MAC that lan_receive puts into outgoing ones.
  if (!f.ok || f.broken_tags || memcmp(skb->data, pt_mac(), 6)) return nullptr;
  const u8* src = skb->data + 6;
  for (pppoefw_session* s = fw.sessions; s; s = s->next) {
    if (!by_sid(f)) {
      // PADO and PADS are matched by Host-Uniq alone; pppoefw_receive then checks the
      // concentrator's MAC.
      if (hu_match(s, f)) return s;
    } else if (s->sid == f.sid && memcmp(s->smac, kZeroMac, 6) && !memcmp(s->smac, src, 6)) {
      return s;
    }
  }
  return nullptr;
}

// The success message of PAP or CHAP becomes the configured text; the frame
// ends behind it. False when the frame had to grow and could not.
bool rewrite_auth(sk_buff* skb, const Frame& f, u16 proto) {
  const char* msg = READ_ONCE(fw.authmsg);
  // Six bytes are the least that hold a protocol number plus the code, identifier and length of a
  // PAP or CHAP packet.
  if (!msg || f.plen < 6) return true;
  // Code 2 is PAP's acknowledgement and code 3 CHAP's success; requests and refusals pass
  // unchanged.
  const u8 code = skb->data[PPPOE_HDRLEN + 2];
  const bool pap = proto == kPppPap && code == 2;
  if (!pap && !(proto == kPppChap && code == 3)) return true;
  // Bytes ahead of the text: code, identifier and a two-byte length, and for PAP one more byte
  // with the text's length.
  const u32 hdr = pap ? 5 : 4;
  // PAP's message length is one byte; CHAP's message must keep the PPPoE
  // payload within the MTU.
  const size_t cap = pap ? 255 : kMtu - 2 - hdr;
  size_t n = strlen(msg);
  if (n > cap) n = cap;
  // For PAP and a text of 7 bytes this is 20 + 2 + 5 + 7 = 34. The fields written below are then 7
  // for the text, 12 for the PAP packet and 14 for the PPPoE payload.
  const u32 want = PPPOE_HDRLEN + 2 + hdr + u32(n);
  const int more = want > skb->len ? int(want - skb->len) : 0;
  // The bytes are written in place: a shared frame gets its own copy.
  if ((skb_cloned(skb) || skb_tailroom(skb) < more) && pskb_expand_head(skb, 0, more, GFP_ATOMIC)) return false;
  if (more)
    skb_put(skb, unsigned(more));
  else if (want < skb->len)
    skb_trim(skb, want);
  // Taken only now, because growing the buffer may have moved the data.
  u8* p = skb->data + PPPOE_HDRLEN + 2;
  if (pap) p[4] = u8(n);
  memcpy(p + hdr, msg, n);
  put_be16(p + 2, u16(hdr + n));
  put_be16(skb->data + 18, u16(2 + hdr + n));
  return true;
}

void to_lan(sk_buff* skb, pppoefw_session* s) {
  pppoesocket* sock;
  {
    Locked g;
    sock = address_client_locked(skb, s);
  }
  send_to_client(sock, skb);
}

// --- /proc ------------------------------------------------------------------

const char* state_name(u32 st) {
  switch (st) {
    case PPPOEFW_STATE_INIT:
      return "init";
    case PPPOEFW_STATE_COMPLETE:
      return "complete";
    case PPPOEFW_STATE_DELETED:
      return "deleted";
  }
  return "unkown";
}

void show_status(void*, cprocfs_print_fn print, void* pctx) {
  print(pctx, "sessions : %d\n", int(READ_ONCE(fw.nactive)));
  print(pctx, "Sync     : %d\n", READ_ONCE(fw.wanup));
}

void show_config(void*, cprocfs_print_fn print, void* pctx) {
  if (const pppoefwconfig* c = fw.config) {
    print(pctx, "%-32s: ", "interfaces");
    for (const STRINGLIST* l = c->interfaces; l; l = l->next)
      print(pctx, "%s%s", l == c->interfaces ? "" : ", ", l->string ? l->string : "");
    print(pctx, "\n");
    const u8* m = c->mac;
    print(pctx, "%-32s: %02x:%02x:%02x:%02x:%02x:%02x\n", "mac", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (const vlanparam* v = fw.vlancfg)
      print(pctx, "%-32s: %u\n", "vlanid", v->vlanid);
    else
      print(pctx, "%-32s: %s\n", "vlan", "no");
    print(pctx, "%-32s: %d\n", "nofirewall", int(c->nofirewall));
    print(pctx, "%-32s: %d\n", "dnsfilter_for_active_directory", int(c->dnsfilter_for_active_directory));
    print(pctx, "%-32s: %d\n", "inherit_vlan_from_internet", int(c->inherit_vlan_from_internet));
    if (c->hostuniq_filter && *c->hostuniq_filter) print(pctx, "%-32s: %s\n", "hostuniq_filter", c->hostuniq_filter);
  }
  print(pctx, "%-32s: %d\n", "Dropdebug", fw.dropdebug);
  if (fw.authmsg) print(pctx, "%-32s: %s\n", "Authmsg", fw.authmsg);
}

// A copy of what one /proc entry shows, so that nothing points into a session after the unlock.
struct SessionView {
  u16 sid;
  u32 state;
  u8 cmac[6], smac[6];
  size_t hulen;
  u8 hu[kHuShown];
  s64 changed;
};

void show_forwards(void*, cprocfs_print_fn print, void* pctx) {
  // Taken under the lock, printed without it: printing may allocate.
  auto* v = static_cast<SessionView*>(kmalloc(sizeof(SessionView) * PPPOEFW_MAX_SESSIONS, GFP_KERNEL));
  if (!v) return;
  u32 n = 0;
  {
    Locked g;
    for (const pppoefw_session* s = fw.sessions; s && n < PPPOEFW_MAX_SESSIONS; s = s->next, n++) {
      SessionView& e = v[n];
      e.sid = s->sid;
      e.state = s->state;
      memcpy(e.cmac, s->cmac, 6);
      memcpy(e.smac, s->smac, 6);
      // Keeps the full length although at most 64 bytes are copied: an 80-byte value prints 64
      // bytes and then "...".
      e.hulen = s->hostuniq ? s->hostuniq_len : 0;
      if (e.hulen) memcpy(e.hu, s->hostuniq, e.hulen < kHuShown ? e.hulen : kHuShown);
      e.changed = s->changed;
    }
  }
  const s64 now = ktime_get_seconds();
  for (u32 i = 0; i < n; i++) {
    const SessionView& e = v[i];
    print(pctx, "Forward #%d\n", int(i + 1));
    print(pctx, "   sid           : 0x%X\n", unsigned(e.sid));
    print(pctx, "   state         : %s\n", state_name(e.state));
    print(pctx, "   cmac          : %02X:%02X:%02X:%02X:%02X:%02X\n", e.cmac[0], e.cmac[1], e.cmac[2], e.cmac[3],
          e.cmac[4], e.cmac[5]);
    print(pctx, "   smac          : %02X:%02X:%02X:%02X:%02X:%02X\n", e.smac[0], e.smac[1], e.smac[2], e.smac[3],
          e.smac[4], e.smac[5]);
    if (e.hulen) {
      print(pctx, "   Hostuniq (%zu) : ", e.hulen);
      for (size_t k = 0; k < e.hulen && k < kHuShown; k++) print(pctx, "%02X", e.hu[k]);
      print(pctx, "%s\n", e.hulen > kHuShown ? "..." : "");
    }
    const s64 age = now - e.changed;
    print(pctx, "   last change   : %lu seconds ago\n", static_cast<unsigned long>(age));
    // A session past its time stays listed until the next pppoefw_second, so the remaining time
    // stops at 0 and does not go negative.
    if (e.state == PPPOEFW_STATE_DELETED)
      print(pctx, "   expire in     : %lu seconds\n",
            static_cast<unsigned long>(age < PPPOEFW_EXPIRE_SECONDS ? PPPOEFW_EXPIRE_SECONDS - age : 0));
  }
  kfree(v);
}

void report(u32 count) {
  if (fw.nsessions_cb) fw.nsessions_cb(count);
}

}  // namespace

// ---------------------------------------------------------------------------

int pppoefw_init(const pppoefwconfig* cfg, void (*nsessions_cb)(u32), int (*wan_send)(void*, sk_buff*),
                 void* wan_arg) {
  // A second start succeeds without taking over its arguments; new ones need pppoefw_exit first.
  if (fw.running) return 0;
  if (!cfg) return -1;
  debug_gethandle_kept("pppoefw", &dh_pppoefw);
  debug_gethandle_kept("pppoefwdatapipe", &dh_datapipe);
  debug_gethandle_kept("pppoefwdatapipetrace", &dh_datapipetrace);
  // Everything lan_receive uses is set before the devices are registered, since frames may arrive
  // from that moment on.
  fw.nsessions_cb = nsessions_cb;
  fw.wan_send = wan_send;
  fw.wan_arg = wan_arg;
  fw.config = cfg;
  fw.vlancfg = cfg->vlancfg;
  fw.sessions = nullptr;
  fw.nactive = 0;
  fw.nsessions = 0;
  // Differs from any monotonic time, so the first message about a full table is not held back.
  fw.last_full_warn = -1;
  if (cfg->interfaces) {
    if (build_pipe(cfg) < 0) {
      fw.config = nullptr;
      return -1;
    }
    // Set before registering, because lan_receive opens no session otherwise and pppoefw_exit,
    // which cleans up after a failure below, returns at once when it is unset.
    fw.running = true;
    int registered = 0;
    // One working device is enough; the start fails only when none could be registered.
    for (const STRINGLIST* l = cfg->interfaces; l; l = l->next)
      if (l->string && pppoesocket_register_device_for_server(l->string, lan_receive, PPPOESOCKET_ARG_SELF,
                                                                free_sessions))
        registered++;
    if (!registered) {
      fw.nsessions_cb = nullptr;  // a start that failed reports nothing
      pppoefw_exit();
      return -1;
    }
  }
  fw.running = true;
  static constexpr kmod_procfs_file files[] = {
      {"config", show_config, nullptr},
      {"status", show_status, nullptr},
      {"forwards", show_forwards, nullptr},
  };
  // The pass-through works without its views.
  kmod_procfs_add_module_files("pppoefw", files, &fw.dir);
  if (fw.dir && fw.dp) dp_cprocfs_attach_dir(fw.dp, fw.dir);
  report(0);
  return 0;
}

void pppoefw_exit() {
  if (!fw.running) return;
  // The devices go first, so that no new client frames come in while the rest is taken down.
  if (fw.config)
    for (const STRINGLIST* l = fw.config->interfaces; l; l = l->next)
      if (l->string) pppoesocket_unregister_device_for_server(l->string);
  pppoefw_session* gone = nullptr;
  Reports r;
  {
    Locked g;
    fw.running = false;
    // The counts collected here are not sent; the single report of 0 further down stands for them.
    unlink_locked([](const pppoefw_session*) { return true; }, &gone, &r);
  }
  dispose_all(gone);
  if (fw.dp) {
    dp_destroy(fw.dp);
    fw.dp = nullptr;
  }
  if (fw.dir) {
    cprocfs_delete_dir(fw.dir);
    fw.dir = nullptr;
  }
  // Waits until the queued frees have run, since their function must not be unloaded before.
  rcu_barrier();
  fw.nactive = 0;
  fw.config = nullptr;
  fw.vlancfg = nullptr;
  report(0);
  fw.nsessions_cb = nullptr;
  fw.wan_send = nullptr;
}

void pppoefw_device_gone(net_device* dev) { pppoesocket_device_gone(dev); }

// The lock is released on return, so only the RCU grace period keeps the session alive: the result
// has to be used within the caller's read-side section.
pppoefw_session* pppoefw_find_session(const sk_buff* skb) {
  if (!skb) return nullptr;
  const Frame f = parse(skb);
  Locked g;
  return find_locked(skb, f);
}

u32 pppoefw_nactive() { return READ_ONCE(fw.nactive); }

// Handles a frame from the WAN and takes it over in every case. The session may come from
// pppoefw_find_session; with null it is searched for here.
void pppoefw_receive(pppoefw_session* s, sk_buff* skb) {
  const Frame f = parse(skb);
  if (!s) {
    Locked g;
    s = find_locked(skb, f);
  }
  if (!s || !f.ok || f.broken_tags) {
    kfree_skb(skb);
    return;
  }
  if (f.session) {
    trim_padding(skb, f);
    const u16 proto = ppp_proto(skb, f);
    if (proto == kPppIp) {
      u32 tag = 0;
      {
        Locked g;
        if (s->linked) {
          s->sid = f.sid;
          tag = s->tag;
        }
      }
      // The session was unlinked after it was found: without a number the pipe's far end could not
      // deliver the packet.
      if (!tag) {
        kfree_skb(skb);
        return;
      }
      into_pipe(skb, tag, false);
      return;
    }
    if (!rewrite_auth(skb, f, proto)) {
      kfree_skb(skb);
      return;
    }
    to_lan(skb, s);
    return;
  }
  Reports r;
  bool drop = false, remember = false;
  u8 cmac[6], smac[6];
  {
    Locked g;
    switch (f.code) {
      // Only clients send these two, so from the WAN they are dropped.
      case PADR_CODE:
      case PADI_CODE:
        drop = true;
        break;
      case PADO_CODE:
        // The first concentrator to answer is taken, and offers from others are then dropped. A
        // new PADI from the client opens the choice again.
        if (!memcmp(s->smac, kZeroMac, 6))
          memcpy(s->smac, skb->data + 6, 6);
        else if (memcmp(s->smac, skb->data + 6, 6))
          drop = true;
        break;
      case PADS_CODE:
        // The session's concentrator is the one that offered it (the client
        // sent its PADR there); a PADS from elsewhere is not its answer.
        if (!memcmp(s->smac, kZeroMac, 6))
          memcpy(s->smac, skb->data + 6, 6);
        else if (memcmp(s->smac, skb->data + 6, 6)) {
          drop = true;
          break;
        }
        // Zero in a PADS is a refusal and 0xffff is reserved, so neither completes the session.
        // The frame still goes to the client, which has to learn of the failure.
        if (f.sid && f.sid != 0xffff) {
          s->sid = f.sid;
          set_state_locked(s, PPPOEFW_STATE_COMPLETE, &r);
          // The sockets layer is told after the unlock, so the addresses are copied out here.
          remember = s->linked;
          memcpy(cmac, s->cmac, 6);
          memcpy(smac, s->smac, 6);
        } else {
          set_state_locked(s, PPPOEFW_STATE_DELETED, &r);
        }
        break;
      case PADT_CODE:
        // The session stays on the list as deleted until it expires, and the PADT itself is passed
        // on to the client.
        set_state_locked(s, PPPOEFW_STATE_DELETED, &r);
        break;
      default:
        break;
    }
  }
  r.send();
  if (drop) {
    kfree_skb(skb);
    return;
  }
  // The session's Host-Uniq lives as long as the session (freed after a
  // grace period), so it is read here without the lock.
  if (remember) pppoesocket_remember_server_session(s->sock, s->hostuniq, u32(s->hostuniq_len), f.sid, cmac, smac);
  to_lan(skb, s);
}

// Replaces the text that rewrite_auth puts into success messages; null restores the provider's
// own. When no memory is left for the copy the old text is dropped as well, so after -1 none is
// set.
int pppoefw_receive_set_pppoe_auth_msg(const char* text) {
  char* copy = nullptr;
  if (text) {
    const size_t n = strlen(text) + 1;
    copy = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    if (!copy) {
      errmsg("malloc(%zu) failed", n);
      char* old = fw.authmsg;
      WRITE_ONCE(fw.authmsg, nullptr);
      synchronize_net();
      kfree(old);
      return -1;
    }
    memcpy(copy, text, n);
  }
  char* old = fw.authmsg;
  // The new pointer is published before the wait, so once the wait ends no frame can still be
  // reading the old text.
  WRITE_ONCE(fw.authmsg, copy);
  if (old) {
    synchronize_net();  // a WAN frame may be copying it
    kfree(old);
  }
  return 0;
}

// The pointer is good only until the next text is set.
const char* pppoefw_pppoe_auth_msg() { return fw.authmsg; }

// Removes sessions that never completed or have ended, once their last change is more than
// PPPOEFW_EXPIRE_SECONDS ago; at exactly that age they still stay. Complete sessions do not
// expire.
void pppoefw_second() {
  const s64 now = ktime_get_seconds();
  pppoefw_session* gone = nullptr;
  Reports r;
  {
    Locked g;
    unlink_locked(
        [now](const pppoefw_session* s) {
          return s->state != PPPOEFW_STATE_COMPLETE && now - s->changed > PPPOEFW_EXPIRE_SECONDS;
        },
        &gone, &r);
  }
  r.send();
  dispose_all(gone);
}

void pppoefw_set_dropdebug(int flag) { fw.dropdebug = flag; }
int pppoefw_get_dropdebug() { return fw.dropdebug; }
void pppoefw_set_vlancfg(const vlanparam* vlan) { WRITE_ONCE(fw.vlancfg, vlan); }
const vlanparam* pppoefw_get_vlancfg() { return READ_ONCE(fw.vlancfg); }
void pppoefw_showtime() { WRITE_ONCE(fw.wanup, 1); }

u32 pppoefw_sync_lost() {
  // Closes the way for client frames before the sessions are ended.
  WRITE_ONCE(fw.wanup, 0);
  u32 n = 0;
  Reports r;
  {
    Locked g;
    // Sessions are only marked as deleted and expire later. With three active ones the callback
    // gets 2, 1 and 0, and the function returns 3.
    for (pppoefw_session* s = fw.sessions; s; s = s->next)
      if (s->state == PPPOEFW_STATE_COMPLETE) {
        set_state_locked(s, PPPOEFW_STATE_DELETED, &r);
        n++;
      }
  }
  r.send();
  return n;
}
