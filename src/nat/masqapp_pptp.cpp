// The PPTP gateway. Every message of a segment is checked against the
// bytes present before a field behind its header is read; a connection
// whose first message fails the checks is not PPTP and is left alone for
// good. One call per control connection is tracked: its GRE entry is the
// control entry's only child of this gateway.
#include "nat/masqapp_pptp.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"

namespace {

constexpr u32 kCookie = 0x1A2B3C4D;
// These 12 bytes cover each field that check() and report_bad() read, so the loop in handle() must
// find that many left before it calls either.
constexpr u32 kHeader = 12;

// The values run from 1 to 15 without a gap because they index kMsg directly; a type added or
// moved here needs its row there.
enum : u16 {
  START_CC_REQUEST = 1,
  START_CC_REPLY,
  STOP_CC_REQUEST,
  STOP_CC_REPLY,
  ECHO_REQUEST,
  ECHO_REPLY,
  OUT_CALL_REQUEST,
  OUT_CALL_REPLY,
  IN_CALL_REQUEST,
  IN_CALL_REPLY,
  IN_CALL_CONNECTED,
  CALL_CLEAR_REQUEST,
  CALL_DISCONNECT_NOTIFY,
  WAN_ERROR_NOTIFY,
  SET_LINK_INFO,
};

// Offsets in a message; the exact lengths below keep them inside it.
constexpr u32 kCallId = 12, kPeerCallId = 14, kResult = 16;

// `length` is the exact size of a message, not a minimum: check() demands it and handle() steps
// over the message by it.
struct ctrlmsgtypeinfo {
  u16 length;
  const char* name;
};
// Row 0 only fills the index, as check() refuses type 0. The shortest row is 16 bytes, so the
// fields at 12 and 14 can be read in every accepted message; the result byte at 16 is read only in
// the two call replies, of 32 and 24 bytes.
constexpr ctrlmsgtypeinfo kMsg[16] = {
    {0, "?"},
    {156, "start cc request"},
    {156, "start cc reply"},
    {16, "stop cc request"},
    {16, "stop cc reply"},
    {16, "echo request"},
    {20, "echo reply"},
    {168, "outgoing call request"},
    {32, "outgoing call reply"},
    {220, "incoming call request"},
    {24, "incoming call reply"},
    {28, "incoming call connected"},
    {16, "call clear request"},
    {148, "call disconnect notify"},
    {40, "wan error notify"},
    {24, "set link info"},
};

// The order follows pptp_call_state, and kSides follows pptp_pac_side, since the enum values are
// the indexes.
constexpr const char* kStates[] = {"idle", "connecting", "established", "disconnecting", "incoming", "incoming_ack"};
constexpr const char* kSides[] = {"unknown", "outside", "inside"};
const char* state_name(u32 s) { return s < 6 ? kStates[s] : "?"; }
const char* side_name(u32 s) { return s < 3 ? kSides[s] : "?"; }

// Flags of the GRE child per rule: all follow the control entry and are
// kept while it lives.
constexpr u32 kFlagsC1 = 0x38220, kFlagsC3 = 0x18020, kFlagsC24 = 0x18220;

// Null when the entry has no gateway data or its record was not allocated or is already freed;
// callers test for it.
pptpinfo* info_of(const ipmasqentry* e) { return e->appldata ? static_cast<pptpinfo*>(e->appldata->data) : nullptr; }

// The lock is held.
void detach_nolock(pptpinfo* pi) {
  // The pointer is cleared before the unlinking, so a childgone call for this entry would then
  // find nothing left to clear. The call IDs and the state stay as they are.
  if (ipmasqentry* c = pi->gre_child) {
    pi->gre_child = nullptr;
    ipmasq_set_control_nolock(c, nullptr);
  }
}
// Takes the instance lock itself, so a caller that already holds it must use detach_nolock().
void detach(ipmasqentry* e, pptpinfo* pi) {
  SpinLockBh g(&e->instance->lock);
  detach_nolock(pi);
}
// Ends the call but not the tracking: the PAC side stays known, and the next call on the same
// control connection can start from idle.
void reset(ipmasqentry* e, pptpinfo* pi) {
  pi->call_state = PPTP_IDLE;
  detach(e, pi);
}

// The GRE entry of the LAN side's call `lan_callid` with the WAN side's
// `wan` (0: any), made a child of the control entry.
void make_child(ipmasqentry* e, pptpinfo* pi, u16 wan, u16 masq_wanted, u32 flags, sk_buff* skb) {
  // The former child goes first, so each early return below leaves the call without a child
  // instead of with that of an earlier call.
  detach(e, pi);
  dpmod* mod = e->instance;
  bool made = false;
  // An entry for this pair of call IDs may exist already; it is then reused, and the room for
  // another child matters only when a new one is needed.
  ipmasqentry* c = ipmasq_out_get(mod, IPM_PROTO_GRE, e->internal_addr, pi->lan_callid, e->remote_addr, wan);
  if (!c) {
    if (!masqapp_child_room(e)) return;
    c = ipmasq_new(mod, IPM_PROTO_GRE, e->internal_addr, pi->lan_callid, e->remote_addr, wan, e->masq_addr,
                   masq_wanted, flags, skb);
    if (!c) return;
    made = true;
  }
  // The control's timeout may be 0 (off), -1 or -2 (ending): a child of
  // an ending control goes at once; arming with 0 is never right.
  const s32 t = __atomic_load_n(&e->timeout, __ATOMIC_RELAXED);
  // A control timeout of 900 is handed on as 900, while 0, -1 and -2 all become -1.
  c = masqapp_adopt(e, c, made, t > 0 ? t : -1, 0);
  if (!c) return;
  pi->gre_child = c;
  // The public call ID is read back from the entry and not taken from `masq_wanted`, so the
  // messages show the ID the GRE entry really carries.
  pi->masq_callid = c->wire_masq_port;
  // Gives back the reference this function got from the lookup or the creation. gre_child stays
  // behind as a plain pointer, which childgone or a detach clears.
  ipmasq_put(c);
}

// One checked message inside the segment. `tcp` is the start of the TCP header, kept because a
// changed field also changes the checksum there.
struct message {
  u8* p;
  u8* tcp;
  u16 type;
  const char* name;
};

u16 field(const message& m, u32 off) { return get_be16(m.p + off); }
// The field becomes `v`, the TCP checksum patched (all fields lie on even
// offsets of the segment: the header and every message have even lengths).
void rewrite(const message& m, u32 off, u16 v) {
  // The sum is adjusted for the one changed word instead of being computed anew. Raising a call ID
  // from 0x4000 to 0x4001 takes a stored sum of 0x1234 to 0x1233.
  const u16 old = get_be16(m.p + off);
  if (old == v) return;
  put_be16(m.p + off, v);
  put_be16(m.tcp + 16, ipmasq_csum_adjust(get_be16(m.tcp + 16), old, v, false));
}

// `stop` leaves the rest of the segment unread; changes already made to earlier messages in it
// remain.
enum class verdict { go_on, stop };

// Returns `stop` for both kinds of message, so a case can report and leave in one statement.
verdict report(const char* name, bool sent, const message& m, pptpinfo* pi, ipmasqentry* e, bool ill) {
  dpmod_errmsg(e->instance, ill ? "%s: %s message \"%s\" in state %s with PAC %s, ill. message"
                                : "%s: %s message \"%s\" in state %s with PAC %s, ignored.",
               name, sent ? "sent" : "recv", m.name, state_name(pi->call_state), side_name(pi->pac_side));
  return verdict::stop;
}

// The LAN host is the client.
verdict pac_outside(const char* name, ipmasqentry* e, pptpinfo* pi, const message& m, bool sent, sk_buff* skb) {
  // Here `sent` means from the PNS to the PAC. State changes need the expected state, but the
  // rewrites of call requests and replies do not: a retransmitted request finds the state already
  // at connecting and still leaves with the same public call ID.
  auto ill = [&] { return report(name, sent, m, pi, e, true); };
  auto ign = [&] { return report(name, sent, m, pi, e, false); };
  const u16 id = field(m, kCallId);
  switch (m.type) {
    case OUT_CALL_REQUEST:
      if (!sent) return ill();
      if (pi->call_state == PPTP_IDLE) {
        pi->lan_callid = id;
        // The WAN side's call ID is unknown until its reply, hence 0 for any. A request with
        // 0x4000 makes an entry with internal port 0x4000 and remote port 0.
        make_child(e, pi, 0, pi->lan_callid, kFlagsC1, skb);
        pi->call_state = PPTP_CONNECTING;
      }
      rewrite(m, kCallId, pi->masq_callid);
      break;
    case OUT_CALL_REPLY:
      if (sent) return ill();
      if (m.p[kResult] == 1) {
        if (pi->call_state == PPTP_CONNECTING) {
          pi->wan_callid = id;
          // The reply supplies the missing half: a call ID of 0x1234 replaces the 0 as the child's
          // remote port. Without a child the call is still followed by its state.
          if (pi->gre_child) ipmasq_set_dstport(pi->gre_child, id);
          pi->call_state = PPTP_ESTABLISHED;
        }
        rewrite(m, kPeerCallId, pi->lan_callid);
      } else if (pi->call_state == PPTP_CONNECTING) {
        // A refusal drops the half-made call, so that a new request is taken from idle again.
        reset(e, pi);
      }
      break;
    case IN_CALL_REQUEST:
      if (sent) return ill();
      if (pi->call_state == PPTP_IDLE) {
        // No child yet: the LAN side's call ID comes only with its reply.
        pi->wan_callid = id;
        pi->call_state = PPTP_INCOMING;
      }
      break;
    case IN_CALL_REPLY:
      if (!sent) return ill();
      if (m.p[kResult] == 1) {
        if (pi->call_state == PPTP_INCOMING) {
          // masq_callid starts as the LAN's own ID. If make_child() gets no entry, the rewrite
          // below then finds the field equal and leaves the message unchanged.
          pi->lan_callid = pi->masq_callid = id;
          pi->wan_callid = field(m, kPeerCallId);
          make_child(e, pi, pi->wan_callid, 0, kFlagsC3, skb);
          pi->call_state = PPTP_INCOMING_ACK;
        }
        rewrite(m, kCallId, pi->masq_callid);
      } else if (pi->call_state == PPTP_INCOMING) {
        reset(e, pi);
      }
      break;
    case IN_CALL_CONNECTED:
      if (sent) return ill();
      // In this message the field at offset 12 names the receiver's call, so the public ID is
      // turned back into the LAN's own.
      rewrite(m, kCallId, pi->lan_callid);
      if (pi->call_state == PPTP_INCOMING_ACK) pi->call_state = PPTP_ESTABLISHED;
      break;
    case CALL_CLEAR_REQUEST:
    case CALL_DISCONNECT_NOTIFY:
      // Each sender names the call by its own ID. With 0x4000 tracked, a clear sent for 0x4001
      // belongs to another call and must not end this one.
      if (id != (sent ? pi->lan_callid : pi->wan_callid)) return ign();
      if (sent) rewrite(m, kCallId, pi->masq_callid);
      // Only the disconnect lets the child go. A clear request merely asks for it, and the GRE
      // entry is kept until the answer.
      if (m.type == CALL_DISCONNECT_NOTIFY)
        reset(e, pi);
      else if (pi->call_state != PPTP_IDLE)
        pi->call_state = PPTP_DISCONNECTING;
      break;
    default: break;
  }
  return verdict::go_on;
}

// The LAN host is the server.
verdict pac_inside(const char* name, ipmasqentry* e, pptpinfo* pi, const message& m, bool sent, sk_buff* skb) {
  auto ill = [&] { return report(name, sent, m, pi, e, true); };
  auto ign = [&] { return report(name, sent, m, pi, e, false); };
  const u16 id = field(m, kCallId);
  switch (m.type) {
    case OUT_CALL_REQUEST:
      if (sent) return ill();
      if (pi->call_state == PPTP_IDLE) {
        // A child can be present even in idle, since newchild takes one in whatever the state; it
        // must not pass for the new call's.
        detach(e, pi);
        pi->wan_callid = id;
        pi->call_state = PPTP_CONNECTING;
      }
      break;
    case OUT_CALL_REPLY:
      if (!sent) return ill();
      if (pi->call_state == PPTP_CONNECTING) {
        pi->lan_callid = pi->masq_callid = id;
        pi->wan_callid = field(m, kPeerCallId);
        // Both call IDs are known by now, so the child is made complete and needs no later change
        // of its remote port.
        make_child(e, pi, pi->wan_callid, pi->lan_callid, kFlagsC24, skb);
        pi->call_state = PPTP_ESTABLISHED;
      }
      rewrite(m, kCallId, pi->masq_callid);
      break;
    case IN_CALL_REQUEST:
      if (!sent) return ill();
      if (pi->call_state == PPTP_IDLE) {
        pi->lan_callid = id;
        pi->call_state = PPTP_INCOMING;
      }
      break;
    case IN_CALL_REPLY:
      if (sent) return ill();
      if (pi->call_state == PPTP_INCOMING) {
        if (m.p[kResult] == 1) {
          // The WAN side answers, so its peer field names the LAN's call and its own ID comes
          // first, the reverse of a reply sent from the LAN.
          pi->lan_callid = pi->masq_callid = field(m, kPeerCallId);
          pi->wan_callid = id;
          make_child(e, pi, pi->wan_callid, pi->lan_callid, kFlagsC24, skb);
          pi->call_state = PPTP_INCOMING_ACK;
        } else {
          // make_child() has not run for this call yet, so going back to idle is enough.
          pi->call_state = PPTP_IDLE;
        }
      }
      break;
    case IN_CALL_CONNECTED:
      if (!sent) return ill();
      if (pi->call_state == PPTP_INCOMING_ACK) pi->call_state = PPTP_ESTABLISHED;
      break;
    case CALL_CLEAR_REQUEST:
      if (id != (sent ? pi->masq_callid : pi->wan_callid)) return ign();
      if (pi->call_state != PPTP_IDLE) pi->call_state = PPTP_DISCONNECTING;
      break;
    case CALL_DISCONNECT_NOTIFY:
      if (id != (sent ? pi->lan_callid : pi->wan_callid)) return ign();
      if (sent) rewrite(m, kCallId, pi->masq_callid);
      reset(e, pi);
      break;
    default: break;
  }
  return verdict::go_on;
}

// What both sides treat alike: the PNS (the side without the PAC) stops
// the control connection, the PAC answers; set-link-info from the WAN
// side names the LAN side's call.
verdict either_side(const char* name, ipmasqentry* e, pptpinfo* pi, const message& m, bool sent, sk_buff* skb) {
  // True for sent with the PAC outside and for received with the PAC inside. An unknown side would
  // count as inside, so handle() must not come here before the side is set.
  const bool from_pns = sent == (pi->pac_side == PPTP_PAC_OUTSIDE);
  switch (m.type) {
    case STOP_CC_REQUEST:
      if (!from_pns) return report(name, sent, m, pi, e, true);
      // The child is kept until the PAC's stop reply, which resets the call.
      if (pi->call_state != PPTP_IDLE) pi->call_state = PPTP_DISCONNECTING;
      return verdict::go_on;
    case STOP_CC_REPLY:
      if (from_pns) return report(name, sent, m, pi, e, true);
      reset(e, pi);
      return verdict::go_on;
    case SET_LINK_INFO:
      if (!sent) rewrite(m, kCallId, pi->lan_callid);
      return verdict::go_on;
    default:
      return pi->pac_side == PPTP_PAC_OUTSIDE ? pac_outside(name, e, pi, m, sent, skb)
                                              : pac_inside(name, e, pi, m, sent, skb);
  }
}

verdict side_unknown(const char* name, ipmasqentry* e, pptpinfo* pi, const message& m, bool sent) {
  // The sender of the start request is the PNS, so the PAC is on the other side. This is the one
  // place that sets the side; until then messages pass without a rewrite or a change of call
  // state.
  if (m.type == START_CC_REQUEST) {
    pi->pac_side = sent ? PPTP_PAC_OUTSIDE : PPTP_PAC_INSIDE;
  } else if (m.type != ECHO_REQUEST && m.type != ECHO_REPLY) {
    dpmod_errmsg(e->instance, "%s: %s message \"%s\" while PAC side unknown ?", name, sent ? "sent" : "recv",
                 m.name);
  }
  return verdict::go_on;
}

void report_bad(const char* name, ipmasqentry* e, bool sent, int count, int err, const u8* p, u32 left) {
  char ia[16], ra[16];
  ipmasq_addr2str(e->internal_addr, ia);
  ipmasq_addr2str(e->remote_addr, ra);
  const u16 ctrl = get_be16(p + 8);
  dpmod_errmsg(e->instance, "%s: ill. pptp packet (%s) count=%d err=%d", name, sent ? ">>>" : "<<<", count, err);
  dpmod_errmsg(e->instance, "%s: %s:%d <-> %s:%d ", name, ia, e->internal_port, ra, e->remote_port);
  dpmod_errmsg(e->instance, "%s:  h->len=%d datalen=%d", name, get_be16(p), int(left));
  dpmod_errmsg(e->instance, "%s:  msg_type=%d ctrl_msg_type=%d", name, get_be16(p + 2), ctrl);
  dpmod_errmsg(e->instance, "%s:  cookie=0x%8x reserved0=%d", name, get_be32(p + 4), get_be16(p + 10));
  // The expected length exists only for a known type, so a message of type 16 gives five lines and
  // the others six.
  if (ctrl >= 1 && ctrl <= 15) dpmod_errmsg(e->instance, "%s:  sizeof=%d", name, kMsg[ctrl].length);
}

// 0, or the error number of the first check the message at `p` fails.
int check(const u8* p, u32 left) {
  // The order matters: the type must be in range before it indexes kMsg. With 336 bytes left, an
  // outgoing call request claiming 400 fails with -1, one claiming 164 with -6.
  const u16 len = get_be16(p), ctrl = get_be16(p + 8);
  if (len > left) return -1;
  if (get_be16(p + 2) != 1) return -2;
  if (get_be32(p + 4) != kCookie) return -3;
  if (get_be16(p + 10) != 0) return -4;
  if (ctrl < 1 || ctrl > 15) return -5;
  if (len != kMsg[ctrl].length) return -6;
  return 0;
}

void handle(const char* name, ipmasqentry* e, sk_buff* skb, bool sent) {
  pptpinfo* pi = info_of(e);
  // A missing record or an earlier failure turns the gateway off for this connection; its segments
  // pass unread.
  if (!pi || pi->failed) return;
  masqapp_segment s;
  // A segment without payload, such as a bare ACK, returns before any check and so does not count
  // as a failed first message.
  if (!masqapp_segment_of(skb, &s) || s.data == s.end) return;
  u8* p = reinterpret_cast<u8*>(const_cast<char*>(s.data));
  const u8* end = reinterpret_cast<const u8*>(s.end);
  // Too short a remainder for a header ends the segment: the next one
  // starts a message of its own.
  for (int count = 1; u32(end - p) >= kHeader; count++) {
    const u32 left = u32(end - p);
    if (const int err = check(p, left)) {
      // `valid` is set by the first good message and stays set. From then on a bad message is
      // reported and costs only the rest of its segment; the next segment is read again.
      if (!pi->valid)
        pi->failed = 1;
      else
        report_bad(name, e, sent, count, err, p, left);
      return;
    }
    pi->valid = 1;
    const u16 type = get_be16(p + 8);
    const message m{p, s.tcp, type, kMsg[type].name};
    verdict v = verdict::go_on;
    if (pi->pac_side == PPTP_PAC_UNKNOWN)
      v = side_unknown(name, e, pi, m, sent);
    else if (type == START_CC_REQUEST || type == START_CC_REPLY || type == ECHO_REQUEST || type == ECHO_REPLY ||
             type == WAN_ERROR_NOTIFY)
      v = verdict::go_on;
    else
      v = either_side(name, e, pi, m, sent, skb);
    if (v == verdict::stop) return;
    // check() has shown this length to be both the claimed one and no more than `left`, so `p`
    // cannot pass `end` and the unsigned difference in the loop condition cannot wrap.
    p += kMsg[type].length;
  }
}

int masqapp_pptp_bind(masqapp* app, ipmasqentry* e) {
  // The zeroed record is the starting state: idle, side unknown, no child, neither valid nor
  // failed.
  auto* pi = static_cast<pptpinfo*>(dpenv_malloc0(sizeof(pptpinfo)));
  if (!pi) {
    dpmod_errmsg(e->instance, "%s: failed to alloc PPTP info", app->name);
    // Without a record the entry carries on; the handlers find null in info_of() and do nothing.
    return 0;
  }
  e->appldata->data = pi;
  return 0;
}

void masqapp_pptp_unbind(masqapp*, ipmasqentry* e) {
  pptpinfo* pi = info_of(e);
  if (!pi) return;
  ipmasq_check_lock(e->state, "masqapp_pptp_unbind");
  // The child must be unlinked while the record still exists, and the pointer to the record
  // cleared before it is freed.
  detach_nolock(pi);
  e->appldata->data = nullptr;
  dpenv_free(pi);
}

int masqapp_pptp_masq(masqapp* app, ipmasqentry* e, sk_buff** skb) {
  // `sent` is true for the LAN to WAN direction. Rewrites keep each field's width, so payload
  // length and TCP sequence numbers stay the same.
  if (MASQAPP_ENTRY_OK(e)) handle(app->name, e, *skb, true);
  return 0;
}

int masqapp_pptp_demasq(masqapp* app, ipmasqentry* e, sk_buff** skb) {
  if (MASQAPP_ENTRY_OK(e)) handle(app->name, e, *skb, false);
  return 0;
}

// A new child is the current call's: the one before it is let go.
void masqapp_pptp_newchild(masqapp*, ipmasqentry* parent, ipmasqentry* child) {
  ipmasq_check_lock(parent->state, "masqapp_pptp_newchild");
  pptpinfo* pi = info_of(parent);
  // A child that is already the tracked one is left alone; going on would unlink the very entry
  // being announced.
  if (!pi || pi->gre_child == child) return;
  detach_nolock(pi);
  pi->gre_child = child;
}

void masqapp_pptp_childgone(masqapp*, ipmasqentry* parent, ipmasqentry* child) {
  ipmasq_check_lock(parent->state, "masqapp_pptp_childgone");
  pptpinfo* pi = info_of(parent);
  // Word of a former child must not clear the pointer to the current one, hence the comparison.
  if (pi && pi->gre_child == child) pi->gre_child = nullptr;
}

void masqapp_pptp_teardown(masqapp*, ipmasqentry* e) {
  ipmasq_check_lock(e->state, "masqapp_pptp_teardown");
  pptpinfo* pi = info_of(e);
  const u32 f = e->flags.load();
  // One FIN leaves the connection half closed and the call alive; a reset alone, or a FIN from
  // both sides, ends it. The call state is not changed here.
  if (pi && ((f & IPMASQ_F_RST) || ((f & IPMASQ_F_FIN_IN) && (f & IPMASQ_F_FIN_OUT)))) detach_nolock(pi);
}

void masqapp_pptp_showinfo(masqapp*, ipmasqentry* e, kmod_printfunc print, void* pctx, int indent) {
  pptpinfo* pi = info_of(e);
  if (!pi) return;
  char ia[16], ra[16];
  ipmasq_addr2str(e->internal_addr, ia);
  ipmasq_addr2str(e->remote_addr, ra);
  // Pads by three spaces a level: an indent of 2 prints six.
  print(pctx, "%*.*s", indent * 3, indent * 3, "");
  print(pctx, "(%s) %s:%d <-> %s:%d %s", side_name(pi->pac_side), ia, e->internal_port, ra, e->remote_port,
        state_name(pi->call_state));
  if (const ipmasqentry* c = pi->gre_child)
    print(pctx, "- GRE %hu(%hu) <-> %hu", c->internal_port, c->wire_masq_port, c->remote_port);
  else
    print(pctx, "- GRE incomplete %hu <-> %hu", pi->lan_callid, pi->wan_callid);
  print(pctx, "\n");
}

constexpr masqapp_ports kPptpPorts[] = {{1723, 1723}, {0, 0}};

}  // namespace

// The callbacks differ in locking. masq and demasq must be entered without the instance lock,
// because detach() takes it; unbind, newchild, childgone and teardown expect it held and use
// detach_nolock().
masqapp masqapp_pptp_struct = {
    .next = nullptr,
    .name = "pptp",
    .protocol = IPM_PROTO_TCP,
    .ports = kPptpPorts,
    .bind = masqapp_pptp_bind,
    .unbind = masqapp_pptp_unbind,
    .masq = masqapp_pptp_masq,
    .demasq = masqapp_pptp_demasq,
    .newchild = masqapp_pptp_newchild,
    .childgone = masqapp_pptp_childgone,
    .teardown = masqapp_pptp_teardown,
    .showinfo = masqapp_pptp_showinfo,
    .matching = nullptr,
};
