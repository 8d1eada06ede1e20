// The PPPoE client. Records and the remembered-session pool live inside the
// PPP critical section: the engine's calls come from the library under it,
// and the receive path and the retransmission timers enter it.
#include "ppp/pppoe.h"

#include <cstdio>
#include <cstring>

#include "connection/pppoe_etherdevice.h"
#include "platform/if_ether.h"
#include "platform/slab.h"
#include "ppp/pppdp.h"
#include "support/xxxmsg.h"

// ---------------------------------------------------------------------------
// Tags.

int pppoe_get_tag(const pppoe_hdr* ph, u16 type, const u8** tag) {
  *tag = nullptr;
  // The walk relies on this length field alone, so the caller must already have checked that the
  // frame really holds that many bytes, as PPPoEReceive does.
  u32 left = get_be16(ph->length);
  // A payload too short for a single tag header is an error, whereas a well-formed list that lacks
  // the wanted type gives 0 with a null tag. Callers therefore have to test the pointer as well as
  // the result.
  if (left < 4) return -1;
  const u8* p = ph->tags;
  while (left >= 4) {
    const u16 t = pppoe_tag_type(p);
    const u16 len = pppoe_tag_len(p);
    if (t == PTT_EOL) return 0;
    // The value must fit in what is left. This also keeps the subtraction below from wrapping:
    // with 10 bytes left a tag may carry at most 6, and a length of 7 gives -2.
    if (u32(len) + 4 > left) return -2;
    if (t == type) {
      *tag = p;
      return 0;
    }
    p += 4 + len;
    left -= 4 + len;
  }
  return 0;
}

namespace {
// Entry i is the type stored in slot i of the tag table, so this order has to agree with the
// PPPOE_TAG_ indexes used to read the table.
const u16 kTagdecode[PPPOE_NTAGS] = {PTT_SRV_NAME,  PTT_AC_NAME, PTT_HOST_UNIQ, PTT_AC_COOKIE,   PTT_RELAY_SID,
                                     PTT_SRV_ERR,   PTT_SYS_ERR, PTT_GEN_ERR,   PTT_MAX_PAYLOAD};
}

// Looks up each type with its own walk from the start, so the first tag of a type wins. The
// pointers lead into the frame and are good only as long as it is. On failure the later slots are
// not filled in, and the table must not be used.
int pppoe_decodediscpacket(const pppoe_hdr* ph, pppoe_tagtable* t) {
  for (int i = 0; i < PPPOE_NTAGS; ++i) {
    t->tag[i] = nullptr;
    if (pppoe_get_tag(ph, kTagdecode[i], &t->tag[i]) < 0) return -1;
  }
  return 0;
}

// Counts the service-name tags that equal the name byte for byte and, through seen, all
// service-name tags. A null or empty name equals only a tag of length 0. A malformed tag ends the
// walk quietly, with the counts reached so far.
int pppoe_srvname_match(const pppoe_hdr* ph, const char* name, int* seen) {
  const size_t n = name ? strlen(name) : 0;
  int matches = 0, count = 0;
  u32 left = get_be16(ph->length);
  const u8* p = ph->tags;
  while (left >= 4) {
    const u16 t = pppoe_tag_type(p);
    const u16 len = pppoe_tag_len(p);
    if (t == PTT_EOL || u32(len) + 4 > left) break;
    if (t == PTT_SRV_NAME) {
      ++count;
      if (len == n && !memcmp(pppoe_tag_value(p), name, n)) ++matches;
    }
    p += 4 + len;
    left -= 4 + len;
  }
  if (seen) *seen = count;
  return matches;
}

// The texts are indexed by the disconnect code, so their order is tied to the code values; a code
// outside 0 to 8 gives "unknown".
const char* PPPoEerror2str(int code) {
  static const char* const names[] = {"ok",           "user abort",    "timeout",         "ac parameter mismatch",
                                      "service name error", "ac system error", "generic error", "illegal packet from ac",
                                      "sync lost"};
  return code >= 0 && code < 9 ? names[code] : "unknown";
}

// ---------------------------------------------------------------------------
// The client records.

namespace {

constexpr int kRecords = 16;
constexpr int kLastSids = 9;
// The sum of the pieces PPPoEConnect lays out: 6 + 4 + 4 + 4 + 8 + 4 = 30 bytes.
constexpr u32 kHostUniqLen = 30;
constexpr u32 kFlagAutodetect = 1u << 30;
constexpr u32 kFlagTaggingOn = 1u << 29;
const u8 kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 kRetry2Tagit[14] = {0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};

const ctransmit_cfg kPadiCfg = {10, 5, 0, 0, 2, 0, 0, 2};
const ctransmit_cfg kPadiAutodetectCfg = {10, 30, 0, 0, 13, 0, 0, 1};
const ctransmit_cfg kPadrCfg = {10, 5, 0, 0, 2, 0, 0, 2};

// One connection attempt or session. It moves from PADI_SENT to PADR_SENT to SESSION, and to
// PADT_SENT when the owner closes a session. The record owns its kept frame and its timer, so it
// is released through clear_record and not by resetting ops alone.
struct pppoerecord {
  const pppoe_etherdriver* ops;  // null: free
  u8 peer[6];
  u8 own[6];
  u16 session;
  char srvname[256];
  char acname[256];
  u32 state;
  u32 flags;
  u32 disc_rx, disc_tx, sess_rx;
  u32 handle;
  void* dev;
  u8 hostuniq[kHostUniqLen];
  u32 hostuniq_len;
  const pppoeinterface* cb;
  void* ctx;
  sk_buff* kept;  // the accepted PADO or PADS; the tag table points into it
  pppoe_tagtable tags;
  char rtname[64];
  ctransmit_runtime rt;
  // Reason the latest unusable answer was dropped. It is reported as the text of a timeout, so it
  // must point to storage that outlives the record's use of it; the callers pass string literals.
  const char* droptext;
  u32 req_max_payload;
  u32 acc_max_payload;
  char errtext[256];
  // Complete tags, 4 header bytes and then the value, built once at connect so that
  // retransmissions send identical bytes.
  u8 tag_srvname[4 + 256];
  u8 tag_hostuniq[4 + kHostUniqLen];
  u8 tag_maxpayload[4 + 2];
};

// A session remembered beyond its record, with all that is needed to send a PADT for it later.
// Each node of the pool is either on the lastsids list or on the free list.
struct lastsid {
  lastsid* next;
  u16 session;
  void* dev;
  const pppoe_etherdriver* ops;
  u8 peer[6];
  u8 own[6];
};

pppoerecord pppoechannels[kRecords];
const pppoe_initinfo* initinfo;
s32 nexthandle;
lastsid lastsid_pool[kLastSids];
lastsid* lastsids;
lastsid* lastsid_free;

bool record_busy(const pppoerecord& r) { return r.ops != nullptr; }

// Handle 0 means none, and a cleared record holds 0, so zero and negative handles are refused
// before the search.
pppoerecord* by_handle(int handle) {
  if (handle <= 0) return nullptr;
  for (pppoerecord& r : pppoechannels)
    if (record_busy(r) && r.state != PPPOE_STATE_FREE && r.handle == u32(handle)) return &r;
  return nullptr;
}

pppoerecord* by_hostuniq(void* dev, const u8* hu, u32 len) {
  for (pppoerecord& r : pppoechannels)
    if (record_busy(r) && r.dev == dev && r.hostuniq_len == len && !memcmp(r.hostuniq, hu, len)) return &r;
  return nullptr;
}

pppoerecord* by_ownmac(void* dev, const u8* mac) {
  for (pppoerecord& r : pppoechannels)
    if (record_busy(r) && r.dev == dev && !memcmp(r.own, mac, 6)) return &r;
  return nullptr;
}

// Finds the record by session number and by the address the frame was sent to. A record in
// PADT_SENT still matches, so that the peer's own PADT can complete the close.
pppoerecord* by_session(void* dev, u16 sid, const u8* dst) {
  for (pppoerecord& r : pppoechannels)
    if (record_busy(r) && r.dev == dev && r.session == sid && !memcmp(r.own, dst, 6) &&
        (r.state == PPPOE_STATE_SESSION || r.state == PPPOE_STATE_PADT_SENT))
      return &r;
  return nullptr;
}

// The handle after the last one, 1 again after the largest positive
// value; a handle a record still holds is skipped (16 records: the loop
// ends). The record being set up holds none yet.
s32 next_handle() {
  do
    nexthandle = nexthandle <= 0 || nexthandle == INT32_MAX ? 1 : nexthandle + 1;
  while (by_handle(nexthandle));
  return nexthandle;
}

void put_tag(u8* p, u16 type, u16 len) {
  put_be16(p, type);
  put_be16(p + 2, len);
}

// Size of the whole tag as its own length field gives it: a 30-byte host-uniq takes 34. An absent
// tag takes 0, which lets the callers pass null for optional tags.
u32 tag_size(const u8* tag) { return tag ? 4u + pppoe_tag_len(tag) : 0u; }

// A discovery frame with these tags (each whole, in order; null skipped).
int send_disc(const pppoe_etherdriver* ops, void* dev, const u8* dst, const u8* src, u8 code, u16 sid,
              const u8* const* tags, int ntags) {
  if (!ops || !ops->send_frame) return -1;
  u32 len = 0;
  for (int i = 0; i < ntags; ++i) len += tag_size(tags[i]);
  // 16 of the 32 extra bytes become headroom through the reserve below, and the other 16 remain
  // behind the frame.
  sk_buff* skb = alloc_skb(PPPOE_HDRLEN + len + 32, GFP_ATOMIC);
  if (!skb) return -1;
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, PPPOE_HDRLEN + len);
  memcpy(p, dst, 6);
  memcpy(p + 6, src, 6);
  put_be16(p + 12, ETH_P_PPP_DISC);
  p[14] = PPPOE_VERTYPE;
  p[15] = code;
  put_be16(p + 16, sid);
  // Length of the tags alone, without the Ethernet and PPPoE headers.
  put_be16(p + 18, u16(len));
  u8* q = p + PPPOE_HDRLEN;
  for (int i = 0; i < ntags; ++i) {
    if (!tags[i]) continue;
    memcpy(q, tags[i], tag_size(tags[i]));
    q += tag_size(tags[i]);
  }
  skb->protocol = cpu_to_be16(ETH_P_PPP_DISC);
  skb_reset_mac_header(skb);
  return ops->send_frame(dev, skb) < 0 ? -1 : 0;
}

void send_padt(pppoerecord* r) {
  // Only frames the driver accepted are counted. The state is left alone, so the caller decides
  // what follows the PADT.
  if (send_disc(r->ops, r->dev, r->peer, r->own, PADT_CODE, r->session, nullptr, 0) == 0) r->disc_tx++;
}

void forget_lastsids(const u8* own) {
  // l points at the link that leads to the current node. After an unlink that link already holds
  // the next node, so l advances only when the node stays.
  for (lastsid** l = &lastsids; *l;) {
    lastsid* e = *l;
    if (!memcmp(e->own, own, 6)) {
      *l = e->next;
      e->next = lastsid_free;
      lastsid_free = e;
    } else {
      l = &e->next;
    }
  }
}

void remember_lastsid(const pppoerecord* r) {
  // A session already on the list is not added twice, which saves the few nodes of the pool.
  for (lastsid* e = lastsids; e; e = e->next)
    if (e->session == r->session && e->dev == r->dev && !memcmp(e->peer, r->peer, 6) && !memcmp(e->own, r->own, 6))
      return;
  lastsid* e = lastsid_free;
  // With the nine nodes used up the session is simply not remembered; it works as usual but gets
  // no PADT on a later connect.
  if (!e) return;
  lastsid_free = e->next;
  e->session = r->session;
  e->dev = r->dev;
  e->ops = r->ops;
  memcpy(e->peer, r->peer, 6);
  memcpy(e->own, r->own, 6);
  e->next = lastsids;
  lastsids = e;
}

void send_padi(pppoerecord* r) {
  // Autodetection alternates between tagged and untagged discovery over the retries, following the
  // table.
  if (r->flags & kFlagAutodetect) {
    const int i = r->rt.retries % 14;
    // The flag for tagging already being on inverts the table. Entry 4 is 1: on that retry tagging
    // is switched on if the flag is clear, and off if it is set.
    const int on = kRetry2Tagit[i] ^ ((r->flags & kFlagTaggingOn) ? 1 : 0);
    if (on)
      r->ops->activate_vlan_tagging(r->dev, i);
    else
      r->ops->deactivate_vlan_tagging(r->dev, i);
    // The address is read again after the switch, because answers are checked against r->own. The
    // host-uniq keeps the address from connect time; that does no harm, as it is compared only
    // with its own stored bytes.
    if (r->ops->get_mac_addr) r->ops->get_mac_addr(r->dev, r->own);
  }
  // Before asking for a new session, sessions remembered for this address are ended at the peer.
  // The entries stay listed, so each PADI retry repeats their PADTs until a PADS is accepted.
  if (r->ops->get_lastsids_enabled && r->ops->get_lastsids_enabled(r->dev)) {
    for (lastsid* e = lastsids; e; e = e->next)
      if (!memcmp(e->own, r->own, 6)) send_disc(e->ops, e->dev, e->peer, e->own, PADT_CODE, e->session, nullptr, 0);
  }
  const u8* tags[3] = {r->tag_srvname, r->tag_hostuniq, r->req_max_payload ? r->tag_maxpayload : nullptr};
  if (send_disc(r->ops, r->dev, kBroadcast, r->own, PADI_CODE, 0, tags, 3) == 0) r->disc_tx++;
}

void send_padr(pppoerecord* r) {
  // Host-uniq, cookie, relay id and max-payload are echoed straight from the kept PADO, so keep
  // must have run first and the frame must stay for the retries. The service name is the one the
  // owner asked for, not the one offered.
  const pppoe_tagtable& t = r->tags;
  const u8* tags[5] = {t.tag[PPPOE_TAG_HOST_UNIQ], r->tag_srvname, t.tag[PPPOE_TAG_AC_COOKIE],
                       t.tag[PPPOE_TAG_RELAY_SID], t.tag[PPPOE_TAG_MAX_PAYLOAD]};
  if (send_disc(r->ops, r->dev, r->peer, r->own, PADR_CODE, 0, tags, 5) == 0) r->disc_tx++;
}

// Releases the timer and the frame before the memset wipes the pointers to them. Zeroing ops makes
// the slot free, and zeroing the handle makes old handles miss. Nobody is told; disconnect does
// that part.
void clear_record(pppoerecord* r) {
  ctransmit_runtime_free(&r->rt);
  if (r->kept) kfree_skb(r->kept);
  memset(static_cast<void*>(r), 0, sizeof *r);
}

// Ends the record with a code: the owner hears it once, then the record
// is cleared.
void disconnect(pppoerecord* r, int code, const u8* errtag) {
  // The record is still whole while the owner runs, but the owner may clear it from inside the
  // callback, hence the second test of ops below. Callers must not touch the record after this
  // function.
  if (r->cb && r->cb->disconnected) {
    const char* text = nullptr;
    if (errtag && pppoe_tag_len(errtag) && pppoe_tag_value(errtag)[0]) {
      u32 n = pppoe_tag_len(errtag);
      // The text is cut to leave room for the terminator: a 300-byte error tag gives 255
      // characters. It sits in the record, so it is valid only during the callback.
      if (n > sizeof r->errtext - 1) n = sizeof r->errtext - 1;
      memcpy(r->errtext, pppoe_tag_value(errtag), n);
      r->errtext[n] = 0;
      text = r->errtext;
    } else if (code == PPPOE_TIMEOUT) {
      text = r->droptext;
    }
    const pppoeinterface* cb = r->cb;
    r->cb = nullptr;  // once
    cb->disconnected(r->ctx, code, text);
  }
  if (r->ops && r->ops->remove_client_session)
    r->ops->remove_client_session(r->dev, r->hostuniq, r->hostuniq_len, r->session, r->peer);
  clear_record(r);
}

void rt_tick(ctimer**, void* arg);

int start_rt(pppoerecord* r, const char* fmt, const ctransmit_cfg* cfg) {
  snprintf(r->rtname, sizeof r->rtname, fmt, int(r->handle));
  // The previous phase's retransmission is stopped before the new one starts, as a record has a
  // single timer runtime. A negative result means no timer runs, and the caller has to end the
  // record itself.
  ctransmit_runtime_stop(&r->rt);
  return ctransmit_runtime_start(r, &r->rt, cfg, rt_tick, nullptr, r);
}

void rt_tick(ctimer**, void* arg) {
  PPPDP_guard g;
  auto* r = static_cast<pppoerecord*>(arg);
  // The record may have been cleared while this tick waited for the guard.
  if (!r->ops) return;
  if (r->state == PPPOE_STATE_FREE || r->state == PPPOE_STATE_SESSION) {
    ctransmit_runtime_stop(&r->rt);
    return;
  }
  // No retries left: the attempt ends as a timeout. This holds for an unanswered PADT too, so a
  // close completes even if the peer never replies.
  if (!r->rt.cfg || !ctransmit_rt_advance(&r->rt)) {
    ctransmit_runtime_stop(&r->rt);
    disconnect(r, PPPOE_TIMEOUT, nullptr);
    return;
  }
  // The next tick is armed before the frame is repeated. If that fails the record is ended at
  // once, since nothing would time it out later.
  if (ctransmit_setup_rt_timer(&r->rt) < 0) {
    disconnect(r, PPPOE_TIMEOUT, nullptr);
    return;
  }
  switch (r->state) {
    case PPPOE_STATE_PADI_SENT:
      send_padi(r);
      break;
    case PPPOE_STATE_PADR_SENT:
      send_padr(r);
      break;
    default:
      send_padt(r);
      break;
  }
}

// Gives null before PPPoEInit and after PPPoEExit, which send_disc takes as nothing to send with.
const pppoe_etherdriver* driver_of(void* dev) {
  return initinfo && initinfo->get_etherdriver ? initinfo->get_etherdriver(dev) : nullptr;
}

// A session frame nobody has: a PADT back, from the address it was sent to
// (never from a group address).
void answer_unknown_session(void* dev, const u8* eth, u16 sid) {
  if (eth[0] & 1) return;
  // The addresses are swapped for the reply: the frame's sender becomes the destination, and the
  // address it was sent to becomes the source.
  send_disc(driver_of(dev), dev, eth + 6, eth, PADT_CODE, sid, nullptr, 0);
}

// Accepts null, because the lookup by own address may find no record to hold the reason.
void set_drop(pppoerecord* r, const char* text) {
  if (r) r->droptext = text;
}

// Keeps the frame whose tags the record uses from now on.
void keep(pppoerecord* r, sk_buff* skb, const pppoe_tagtable& t) {
  // Releasing the old frame invalidates the old tag pointers, so frame and table are replaced
  // together. t must point into skb, and the record owns skb from here on.
  if (r->kept) kfree_skb(r->kept);
  r->kept = skb;
  r->tags = t;
}

// With several error tags the service-name error goes before the system error, and that before the
// generic one. The code is written only when a tag is returned.
const u8* first_error(const pppoe_tagtable& t, int* code) {
  if (t.tag[PPPOE_TAG_SRV_ERR]) {
    *code = PPPOE_SRVNAME_ERROR;
    return t.tag[PPPOE_TAG_SRV_ERR];
  }
  if (t.tag[PPPOE_TAG_SYS_ERR]) {
    *code = PPPOE_AC_SYSTEM_ERROR;
    return t.tag[PPPOE_TAG_SYS_ERR];
  }
  if (t.tag[PPPOE_TAG_GEN_ERR]) {
    *code = PPPOE_GENERIC_ERROR;
    return t.tag[PPPOE_TAG_GEN_ERR];
  }
  return nullptr;
}

// Consumes the frame (kept by the record or freed).
void rcv_pado(void* dev, sk_buff* skb) {
  const u8* eth = skb->data;
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(eth + ETH_HLEN);
  // Used only to note a drop reason while the host-uniq has not yet identified the record; the
  // answer itself is matched by host-uniq.
  pppoerecord* mine = by_ownmac(dev, eth);
  pppoe_tagtable t;
  const char* drop = nullptr;
  // The order matters: the table t is filled by the decode step, so the tag tests may run only
  // after it succeeded.
  if (get_be16(ph->sid) != 0)
    drop = "pado: sid not 0";
  else if (pppoe_decodediscpacket(ph, &t) < 0)
    drop = "pado: decode problem";
  else if (!t.tag[PPPOE_TAG_HOST_UNIQ])
    drop = "pado: no hostuniq";
  else if (!t.tag[PPPOE_TAG_SRV_NAME])
    drop = "pado: no srvname";
  pppoerecord* r = nullptr;
  if (!drop) {
    const u8* hu = t.tag[PPPOE_TAG_HOST_UNIQ];
    r = by_hostuniq(dev, pppoe_tag_value(hu), pppoe_tag_len(hu));
    if (!r) drop = "pado: hostuniq mismatch";
  }
  if (drop) {
    set_drop(mine, drop);
    kfree_skb(skb);
    return;
  }
  if (memcmp(eth, r->own, 6))
    drop = "pado: mac mismatch";
  else if (r->state != PPPOE_STATE_PADI_SENT)
    drop = "pado: wrong state";
  if (drop) {
    set_drop(r, drop);
    kfree_skb(skb);
    return;
  }
  r->disc_rx++;
  // A record without a service name takes any offer; otherwise at least one offered name must
  // equal it exactly.
  if (r->srvname[0] && pppoe_srvname_match(ph, r->srvname, nullptr) < 1) {
    set_drop(r, "pado: srvname mismatch");
    kfree_skb(skb);
    return;
  }
  int code;
  if (const u8* err = first_error(t, &code)) {
    // The error text lives in the frame: keep it until the report is out.
    keep(r, skb, t);
    disconnect(r, code, err);
    return;
  }
  u8 peer[6];
  memcpy(peer, eth + 6, 6);
  char acname[256] = "";
  if (const u8* ac = t.tag[PPPOE_TAG_AC_NAME]; ac && pppoe_tag_len(ac)) {
    u32 n = pppoe_tag_len(ac);
    // Cut to 255 bytes so that the terminator fits into the 256-byte buffer.
    if (n > 255) n = 255;
    memcpy(acname, pppoe_tag_value(ac), n);
    acname[n] = 0;
  }
  // The owner may turn down this access concentrator. The record then stays in PADI_SENT, so
  // another one's offer can still be taken. Without the callback every offer is suitable.
  if (r->cb && r->cb->ac_check && !r->cb->ac_check(r->ctx, peer, acname)) {
    set_drop(r, "pado: ac not suitable");
    kfree_skb(skb);
    return;
  }
  memcpy(r->peer, peer, 6);
  memcpy(r->acname, acname, sizeof acname);
  // From here a second PADO fails the state test above, so the first acceptable offer wins.
  r->state = PPPOE_STATE_PADR_SENT;
  ctransmit_runtime_stop(&r->rt);
  // The frame is kept before the PADR goes out, because send_padr reads its tags from it.
  keep(r, skb, t);
  if (start_rt(r, "padr%d", &kPadrCfg) < 0) {
    disconnect(r, PPPOE_TIMEOUT, nullptr);
    return;
  }
  send_padr(r);
}

void rcv_pads(void* dev, sk_buff* skb) {
  const u8* eth = skb->data;
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(eth + ETH_HLEN);
  // As for a PADO, this record only receives the drop reason when no host-uniq match is found.
  pppoerecord* mine = by_ownmac(dev, eth);
  pppoe_tagtable t;
  const char* drop = nullptr;
  if (pppoe_decodediscpacket(ph, &t) < 0)
    drop = "pads: decode problem";
  else if (!t.tag[PPPOE_TAG_HOST_UNIQ])
    drop = "pads: no hostuniq";
  else if (!t.tag[PPPOE_TAG_SRV_NAME])
    drop = "pads: no srvname";
  pppoerecord* r = nullptr;
  if (!drop) {
    const u8* hu = t.tag[PPPOE_TAG_HOST_UNIQ];
    r = by_hostuniq(dev, pppoe_tag_value(hu), pppoe_tag_len(hu));
    if (!r) drop = "pads: hostuniq mismatch";
  }
  if (drop) {
    set_drop(mine, drop);
    kfree_skb(skb);
    return;
  }
  // The answer must come from the access concentrator whose PADO was accepted.
  if (memcmp(eth + 6, r->peer, 6))
    drop = "pads: src mac mismatch";
  else if (memcmp(eth, r->own, 6))
    drop = "pads: dst mac mismatch";
  else if (r->state != PPPOE_STATE_PADR_SENT)
    drop = "pads: wrong state";
  if (drop) {
    set_drop(r, drop);
    kfree_skb(skb);
    return;
  }
  r->disc_rx++;
  int names = 0;
  const int matches = pppoe_srvname_match(ph, r->srvname, &names);
  // Exactly one service name has to be confirmed. Without a requested name its content does not
  // matter, but none or two are still refused.
  if (names != 1 || (r->srvname[0] && matches != 1)) {
    set_drop(r, "pads: srvname mismatch");
    kfree_skb(skb);
    return;
  }
  const u16 sid = get_be16(ph->sid);
  // 0 and 0xffff are not usable session numbers, and rcv_padt leaves them out as well.
  const bool valid = sid != 0 && sid != 0xffff;
  int code;
  if (const u8* err = first_error(t, &code)) {
    // An error together with a usable session number contradicts itself. The frame is ignored and
    // the PADR retries go on.
    if (valid) {
      kfree_skb(skb);
      return;
    }
    keep(r, skb, t);
    disconnect(r, code, err);
    return;
  }
  // No error and no usable number either: the attempt ends here instead of waiting for the retries
  // to run out. The frame can go first, since no error tag is passed on.
  if (!valid) {
    kfree_skb(skb);
    disconnect(r, PPPOE_ILLEGAL_PACKET, nullptr);
    return;
  }
  // The tag's presence counts as consent. The value recorded is the one requested, so it stays 0
  // if none was asked for.
  if (t.tag[PPPOE_TAG_MAX_PAYLOAD]) r->acc_max_payload = r->req_max_payload;
  r->session = sid;
  // The new session replaces those remembered for this address. Done the other way round, this
  // call would remove the entry just added.
  forget_lastsids(r->own);
  if (r->ops->get_lastsids_enabled && r->ops->get_lastsids_enabled(r->dev)) remember_lastsid(r);
  keep(r, skb, t);
  r->flags &= ~kFlagAutodetect;
  // Set before the owner is told, because the owner may send at once and PPPoESend refuses frames
  // in other states.
  r->state = PPPOE_STATE_SESSION;
  ctransmit_runtime_stop(&r->rt);
  // A cleared record has handle 0 and a reused one a new handle, so comparing with this copy shows
  // whether the record is still the same after the callback.
  const u32 handle = r->handle;
  if (r->cb && r->cb->connected) r->cb->connected(r->ctx);
  // The owner may have let the record go meanwhile.
  if (r->handle == handle && r->ops && r->ops->add_or_update_client_session)
    r->ops->add_or_update_client_session(r->dev, r->hostuniq, r->hostuniq_len, r->session, r->peer, r->own);
}

void rcv_padt(void* dev, sk_buff* skb) {
  const u8* eth = skb->data;
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(eth + ETH_HLEN);
  const u16 sid = get_be16(ph->sid);
  pppoerecord* r = (sid == 0 || sid == 0xffff) ? nullptr : by_session(dev, sid, eth);
  if (!r) {
    kfree_skb(skb);
    return;
  }
  r->disc_rx++;
  // Compared before the frame is freed, as eth points into it. A PADT from another sender is
  // counted but does not end the session.
  const bool from_ac = !memcmp(eth + 6, r->peer, 6);
  kfree_skb(skb);
  if (!from_ac) return;
  // An open session answers with its own PADT. In PADT_SENT this frame is already the answer to
  // ours, and replying again would prolong the exchange.
  if (r->state == PPPOE_STATE_SESSION) send_padt(r);
  disconnect(r, PPPOE_OK, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The client's interface.

int PPPoEInit(const pppoe_initinfo* info) {
  if (!info || !info->get_etherdriver) return -3;
  PPPDP_guard g;
  initinfo = info;
  lastsids = nullptr;
  lastsid_free = nullptr;
  for (lastsid& e : lastsid_pool) {
    e.next = lastsid_free;
    lastsid_free = &e;
  }
  return 0;
}

// Clears the records without calling their owners, so an engine has to settle its own channels
// itself, as eng_exit does. Connecting again needs a new PPPoEInit.
void PPPoEExit() {
  PPPDP_guard g;
  while (lastsid* e = lastsids) {
    lastsids = e->next;
    e->next = lastsid_free;
    lastsid_free = e;
  }
  initinfo = nullptr;
  nexthandle = 0;  // as a fresh load
  // A slot with a leftover frame or timer is cleared too, even if it no longer counts as busy.
  for (pppoerecord& r : pppoechannels)
    if (record_busy(r) || r.kept || r.rt.rt_timer) clear_record(&r);
}

// Starts discovery and returns a handle above 0. Failures are -3 without init, -2 if a required
// callback is missing, -4 without a free record or a driver, and -5 if the timer does not start.
// None of these calls disconnected, so the caller learns of them from the result alone.
int PPPoEConnect(void* ctx, const pppoeinterface* cb, const char* srvname, void* dev) {
  PPPDP_guard g;
  if (!initinfo) return -3;
  if (!cb || !cb->connected || !cb->frame_received || !cb->disconnected) return -2;
  pppoerecord* r = nullptr;
  for (pppoerecord& c : pppoechannels)
    if (!record_busy(c)) {
      r = &c;
      break;
    }
  const pppoe_etherdriver* ops = r ? driver_of(dev) : nullptr;
  if (!ops) return -4;
  clear_record(r);
  r->ops = ops;
  r->dev = dev;
  r->cb = cb;
  r->ctx = ctx;
  r->state = PPPOE_STATE_PADI_SENT;
  r->handle = u32(next_handle());
  // The peer is unknown until a PADO is accepted, so it holds the broadcast address until then.
  memcpy(r->peer, kBroadcast, 6);
  if (ops->get_mac_addr) ops->get_mac_addr(dev, r->own);
  if (srvname) {
    // Longer names are cut to 255 characters, which together with the 4 header bytes fits the
    // 260-byte tag buffer.
    strncpy(r->srvname, srvname, sizeof r->srvname - 1);
    r->srvname[sizeof r->srvname - 1] = 0;
  }
  const u16 snlen = u16(strlen(r->srvname));
  put_tag(r->tag_srvname, PTT_SRV_NAME, snlen);
  memcpy(r->tag_srvname + 4, r->srvname, snlen);
  // The handle at offset 10 makes the value differ between live records, even on one device with
  // one address, so an answer finds its own record.
  u8* hu = r->hostuniq;
  memcpy(hu, r->own, 6);
  memset(hu + 6, 0xAA, 4);
  put_be32(hu + 10, r->handle);
  memset(hu + 14, 0xAA, 4);
  memcpy(hu + 18, "Tirpg   ", 8);
  memset(hu + 26, 0xAA, 4);
  r->hostuniq_len = kHostUniqLen;
  put_tag(r->tag_hostuniq, PTT_HOST_UNIQ, kHostUniqLen);
  memcpy(r->tag_hostuniq + 4, hu, kHostUniqLen);
  if (ops->get_ppp_max_payload) r->req_max_payload = u32(ops->get_ppp_max_payload(dev));
  // Built even if the value is 0; send_padi leaves the tag out in that case.
  put_tag(r->tag_maxpayload, PTT_MAX_PAYLOAD, 2);
  put_be16(r->tag_maxpayload + 4, u16(r->req_max_payload));
  int tagging = 0;
  const ctransmit_cfg* cfg = &kPadiCfg;
  // Autodetection needs both switching slots. send_padi relies on this and calls them without
  // testing them again.
  if (ops->activate_vlan_tagging && ops->deactivate_vlan_tagging && ops->autodetect_vlan_enabled &&
      ops->autodetect_vlan_enabled(dev, &tagging)) {
    r->flags |= kFlagAutodetect;
    if (tagging > 0) r->flags |= kFlagTaggingOn;
    cfg = &kPadiAutodetectCfg;
  }
  // The timer is started before the first PADI, so a PADI that cannot be sent is made up for by
  // the retries.
  if (start_rt(r, "padi%d", cfg) < 0) {
    clear_record(r);
    return -5;
  }
  send_padi(r);
  if (ops->add_or_update_client_session)
    ops->add_or_update_client_session(dev, r->hostuniq, r->hostuniq_len, 0, r->peer, r->own);
  return int(r->handle);
}

// Takes the frame over in every case, so the caller must not free it after an error. The result is
// -2 for an unknown handle, -7 outside an open session and -1 if the frame cannot be sent.
int PPPoESend(int handle, sk_buff* skb) {
  PPPDP_guard g;
  pppoerecord* r = by_handle(handle);
  if (!r) {
    kfree_skb(skb);
    return -2;
  }
  if (r->state != PPPOE_STATE_SESSION) {
    kfree_skb(skb);
    return -7;
  }
  if (!r->ops->send_frame) {  // every slot of a driver may be empty
    kfree_skb(skb);
    return -1;
  }
  // Taken before the header is pushed, because the length field counts the PPP payload only: a
  // 100-byte PPP frame carries 100 there and leaves as 120 bytes.
  const u32 len = skb->len;
  // The buffer is enlarged only if the headers do not fit in front; a nonzero result means that
  // failed.
  if (skb_headroom(skb) < PPPOE_HDRLEN && pskb_expand_head(skb, PPPOE_HDRLEN, 0, GFP_ATOMIC)) {
    kfree_skb(skb);
    return -1;
  }
  u8* p = skb_push(skb, PPPOE_HDRLEN);
  memcpy(p, r->peer, 6);
  memcpy(p + 6, r->own, 6);
  put_be16(p + 12, ETH_P_PPP_SES);
  p[14] = PPPOE_VERTYPE;
  p[15] = 0;
  put_be16(p + 16, r->session);
  put_be16(p + 18, u16(len));
  skb->protocol = cpu_to_be16(ETH_P_PPP_SES);
  skb_reset_mac_header(skb);
  r->ops->send_frame(r->dev, skb);
  return 0;
}

// Consumes the frame whatever the result. -1 stands for frames that are too short, of another
// protocol or with an unknown discovery code; frames dropped for other reasons still give 0.
int PPPoEReceive(void* dev, sk_buff* skb) {
  PPPDP_guard g;
  if (skb->len < PPPOE_HDRLEN) {
    kfree_skb(skb);
    return -1;
  }
  const u8* eth = skb->data;
  const u16 proto = get_be16(eth + 12);
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(eth + ETH_HLEN);
  const u32 plen = get_be16(ph->length);
  // The stated length has to fit the bytes received. The tag walks and the trim below depend on
  // this check.
  if ((proto != ETH_P_PPP_SES && proto != ETH_P_PPP_DISC) || skb->len < PPPOE_HDRLEN + plen) {
    kfree_skb(skb);
    return -1;
  }
  if (ph->vertype != PPPOE_VERTYPE) {
    kfree_skb(skb);
    return 0;
  }
  if (proto == ETH_P_PPP_SES) {
    const u16 sid = get_be16(ph->sid);
    if (pppoerecord* r = by_session(dev, sid, eth)) {
      // The headers go first, then the padding Ethernet adds to short frames: of 60 bytes with a
      // stated length of 10, 40 remain after the pull and 10 after the trim.
      skb_pull(skb, PPPOE_HDRLEN);
      skb_trim(skb, plen);
      // Counted before the callback, since the owner may release the record in it.
      r->sess_rx++;
      r->cb->frame_received(r->ctx, skb);
      return 0;
    }
    // An LCP Configure-Request on an unknown session is a peer starting
    // over; anything else learns that the session is gone.
    const u8* ppp = ph->tags;
    const bool confreq = plen >= 3 && get_be16(ppp) == 0xc021 && ppp[2] == 1;
    if (!confreq) answer_unknown_session(dev, eth, sid);
    kfree_skb(skb);
    return 0;
  }
  switch (ph->code) {
    // Requests that clients send to access concentrators; this end is a client and ignores them.
    case PADI_CODE:
    case PADR_CODE:
      kfree_skb(skb);
      return 0;
    case PADO_CODE:
      rcv_pado(dev, skb);
      return 0;
    case PADS_CODE:
      rcv_pads(dev, skb);
      return 0;
    case PADT_CODE:
      rcv_padt(dev, skb);
      return 0;
    default:
      kfree_skb(skb);
      return -1;
  }
}

// Closing an open session is not finished on return: the owner hears the end when the peer's PADT
// arrives or the retries run out. Before a session exists there is nothing to end at the peer, so
// the owner is told within this call. A repeated call during the close gives -6.
int PPPoEDisconnect(int handle) {
  PPPDP_guard g;
  pppoerecord* r = by_handle(handle);
  if (!r) return -2;
  switch (r->state) {
    case PPPOE_STATE_SESSION:
      // Set before the PADT goes out, so that the peer's PADT counts as the answer and is not
      // answered once more.
      r->state = PPPOE_STATE_PADT_SENT;
      if (start_rt(r, "padt%d", &kPadrCfg) < 0) {
        // Without the timer no answer is awaited: the AC gets its PADT
        // once, and the owner, whose engine channel has already let go of
        // the handle, hears the end now or never.
        send_padt(r);
        disconnect(r, PPPOE_USER_ABORT, nullptr);
        return -5;
      }
      send_padt(r);
      return 0;
    case PPPOE_STATE_PADT_SENT:
      return -6;
    default:
      disconnect(r, PPPOE_USER_ABORT, nullptr);
      return 0;
  }
}

// Sends no PADT, as the line is taken to be down, and tells the owner within this call.
int PPPoELostSync(int handle) {
  PPPDP_guard g;
  pppoerecord* r = by_handle(handle);
  if (!r) return -2;
  disconnect(r, PPPOE_SYNC_LOST, nullptr);
  return 0;
}

// Drops the record without a PADT and without calling the owner, for an owner that already knows.
int PPPoEFree(int handle) {
  PPPDP_guard g;
  pppoerecord* r = by_handle(handle);
  if (!r) return -2;
  clear_record(r);
  return 0;
}

int PPPoEChannelInfo(int handle, pppoe_channelinfo* info) {
  PPPDP_guard g;
  pppoerecord* r = by_handle(handle);
  if (!r) return -2;
  memcpy(info->peer_mac, r->peer, 6);
  info->session = r->session;
  // Copies the whole buffer, so the terminator set at connect goes along.
  memcpy(info->srvname, r->srvname, sizeof info->srvname);
  memcpy(info->acname, r->acname, sizeof info->acname);
  info->state = r->state;
  info->disc_rx = r->disc_rx;
  info->disc_tx = r->disc_tx;
  info->sess_rx = r->sess_rx;
  // The accepted value, 0 as long as no PADS has confirmed one.
  info->max_payload = r->acc_max_payload;
  return 0;
}

// ---------------------------------------------------------------------------
// The channel engine.

namespace {

constexpr int kEngineChannels = 16;

// Ties a PPP channel to a PPPoE record by its handle. The slot may outlive the handle: after a
// close the handle is 0, while inuse stays set until ec_disconnected reports the end.
struct pppoe_engchan {
  const channel_engine* engine;  // null: free
  s8 channel;
  void* owner;
  channel_connected_fn connected;
  channel_failed_fn failed;
  channel_closed_fn closed;
  int handle;
  // Set until the session is up; it decides whether an end is reported through failed or closed.
  u32 connecting;
  u32 inuse;
  u16 session;
  u8 gwmac[6];
};
pppoe_engchan engchans[kEngineChannels];

// Runs inside rcv_pads, with the record already in the session state.
void ec_connected(void* ctx) {
  auto* c = static_cast<pppoe_engchan*>(ctx);
  c->connecting = 0;
  const int n = c->connected ? c->connected(c, c->owner) : -1;
  pppoe_channelinfo info;
  if (PPPoEChannelInfo(c->handle, &info) == 0) {
    c->session = info.session;
    memcpy(c->gwmac, info.peer_mac, 6);
  }
  // The owner has no PPP channel for this session, so the record is freed silently. rcv_pads
  // notices this by the changed handle and leaves the record alone.
  if (n < 0) {
    PPPoEFree(c->handle);
    c->handle = 0;
    c->inuse = 0;
    c->engine = nullptr;
    return;
  }
  c->channel = s8(n);
}

void ec_frame(void* ctx, sk_buff* skb) {
  auto* c = static_cast<pppoe_engchan*>(ctx);
  // Before the owner has given a PPP channel there is nowhere to deliver the frame.
  if (c->channel < 0) {
    kfree_skb(skb);
    return;
  }
  PPPLIB_channel_inject(c->channel, skb);
}

void ec_disconnected(void* ctx, int code, const char* text) {
  auto* c = static_cast<pppoe_engchan*>(ctx);
  // Cleared before the owner is called, so a close or send from within the callback finds no
  // handle and does nothing to the ending record.
  c->handle = 0;
  c->session = 0;
  memset(c->gwmac, 0, 6);
  if (c->connecting) {
    c->connecting = 0;
    if (c->failed) c->failed(c, c->owner, code, text);
  } else if (c->closed) {
    c->closed(c, c->channel);
  }
  // Released only after the callback: closed still needs the channel number, and the slot must not
  // be claimed again while its owner is being told.
  c->channel = -1;
  c->inuse = 0;
  c->engine = nullptr;
}

const pppoeinterface kCallbacks = {nullptr, ec_connected, ec_frame, ec_disconnected};
const pppoe_initinfo kInitInfo = {pppoe_etherdevice_get_etherdriver};

int eng_init(void*) { return PPPoEInit(&kInitInfo); }

void eng_exit() {
  // PPPoEFree and PPPoEExit take the guard again, so this relies on the guard being nestable, as
  // eng_connect does.
  PPPDP_guard g;
  for (pppoe_engchan& c : engchans) {
    // Owners are not called. Channels whose close is still waiting have handle 0 here; PPPoEExit
    // clears their records.
    if (c.inuse && c.handle > 0) PPPoEFree(c.handle);
    c = pppoe_engchan{};
    c.channel = -1;
  }
  PPPoEExit();
}

void eng_poll() {}
u32 eng_prio(void*, int) { return 0; }
// The Ethernet payload of 1500 less 6 bytes of PPPoE header and 2 of PPP protocol.
u32 eng_mtu(void*, int) { return 1492; }
u32 eng_speed(void*, int, const pppcfg_target*) { return 64000; }

int eng_send(void* low, int, sk_buff* skb) {
  auto* c = static_cast<pppoe_engchan*>(low);
  // After a close the handle is 0, so the frame is freed there and the result is -2.
  return PPPoESend(c->handle, skb);
}

void eng_close(void* low, int) {
  auto* c = static_cast<pppoe_engchan*>(low);
  const int h = c->handle;
  // Cleared first, so a second close does nothing and later frames are refused while the PADT
  // exchange goes on.
  c->handle = 0;
  if (h > 0) PPPoEDisconnect(h);
}

void eng_lostsync(void* low, int) {
  auto* c = static_cast<pppoe_engchan*>(low);
  // The handle is not cleared here, since ec_disconnected does so within this call. After a close
  // it is already 0 and the pending close runs its course.
  if (c->handle > 0) PPPoELostSync(c->handle);
}

void* eng_connect(const char*, const char* srvname, uintptr_t dev, void* owner, channel_connected_fn connected,
                  channel_failed_fn failed, channel_closed_fn closed) {
  PPPDP_guard g;
  for (pppoe_engchan& c : engchans) {
    if (c.inuse) continue;
    c = pppoe_engchan{&pppoechannel_engine, -1, owner, connected, failed, closed, 0, 1, 1, 0, {}};
    const int h = PPPoEConnect(&c, &kCallbacks, srvname, reinterpret_cast<void*>(dev));
    // No callback has run at this point, so the slot is reset and null tells the owner of the
    // failure.
    if (h < 1) {
      c = pppoe_engchan{};
      c.channel = -1;
      return nullptr;
    }
    // The handle is set before any answer can arrive: answers run in the
    // same critical section.
    c.handle = h;
    return &c;
  }
  return nullptr;
}

// The copy made in ec_connected, 0 before the session is up and after it ended.
u32 eng_getsid(void* low) { return static_cast<pppoe_engchan*>(low)->session; }

// The name lives in the record, so the pointer is good only until the record is cleared. After a
// close the handle finds no record and the result is null.
const char* eng_getacname(void* low) {
  auto* c = static_cast<pppoe_engchan*>(low);
  pppoerecord* r = by_handle(c->handle);
  return r ? r->acname : nullptr;
}

int eng_getgwmac(void* low, u8* mac) {
  memcpy(mac, static_cast<pppoe_engchan*>(low)->gwmac, 6);
  return 0;
}

u32 eng_getpppmaxpayload(void* low) {
  pppoerecord* r = by_handle(static_cast<pppoe_engchan*>(low)->handle);
  return r ? r->acc_max_payload : 0;
}

void mac_text(char* out, const u8* m) {
  // Six pairs of digits, five colons and the terminator make 18 bytes, which each caller's buffer
  // must hold.
  snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void eng_show(void*, channel_print_fn print, void* ctx) {
  PPPDP_guard g;
  for (ssize_t i = 0; i < kEngineChannels; ++i) {
    const pppoe_engchan& c = engchans[i];
    if (!c.inuse) continue;
    char gw[18];
    mac_text(gw, c.gwmac);
    print(ctx, "   %zd: Cid %d pppoehandle %d sid %u gwmac %s %s\n", i, int(c.channel), c.handle, unsigned(c.session),
          gw, "outgoing");
    const pppoerecord* r = by_handle(c.handle);
    // A channel that is closing has handle 0 and shows its first line only.
    if (!r) continue;
    char peer[18];
    mac_text(peer, r->peer);
    print(ctx, "      sid %hu %s state %d%s\n", r->session, peer, int(r->state), "");
    if (r->srvname[0]) print(ctx, "      srvname '%s'\n", r->srvname);
    if (r->acname[0]) print(ctx, "      acname '%s'\n", r->acname);
  }
}

}  // namespace

namespace pppoe_testing {
// Sets the handle the count goes on from, so a wrap can be tested without billions of connects:
// after INT32_MAX the next one is 1, if free.
void set_nexthandle(s32 last) {
  PPPDP_guard g;
  nexthandle = last;
}
}  // namespace pppoe_testing

channel_engine pppoechannel_engine = {
    "pppoe",      eng_init,     eng_exit,     eng_poll,       eng_prio, eng_mtu, eng_speed, eng_send,
    eng_close,    eng_lostsync, eng_connect,  0,              1,        0,       0,         0,
    {0, 0, 0, 0}, eng_getsid,   eng_getacname, eng_getgwmac, eng_getpppmaxpayload, eng_show, 0,
};
