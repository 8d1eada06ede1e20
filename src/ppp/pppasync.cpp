// Async HDLC-like framing of serial PPP links.
//
// Both directions work a word at a time: a word is tested for bytes that
// need attention (flags, escapes, control characters), clean words are
// copied whole, and the FCS is taken over the whole frame eight bytes per
// step. Nothing is allocated beyond the
// output buffers and the input frames.
#include "ppp/pppasync.h"

#include <cstring>
#include <new>

#include "ppp/ppplib_int.h"

namespace {

constexpr pppfcs_tables make_fcs_tables() {
  pppfcs_tables f{};
  for (u32 b = 0; b < 256; ++b) {
    u32 v = b;
    for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
    f.t[0][b] = u16(v);
  }
  for (int k = 1; k < 8; ++k)
    for (u32 b = 0; b < 256; ++b) {
      const u16 prev = f.t[k - 1][b];
      f.t[k][b] = u16((prev >> 8) ^ f.t[0][prev & 0xFF]);
    }
  return f;
}

}  // namespace

constinit const pppfcs_tables ppp_fcs = make_fcs_tables();
static_assert(make_fcs_tables().t[0][1] == 0x1189 && make_fcs_tables().t[0][255] == 0x0F78,
              "the RFC 1662 table");

u16 ppp_fcs16(u16 fcs, const u8* p, size_t len) {
  const auto& t = ppp_fcs.t;
  u32 c = fcs;
  for (; len >= 8; len -= 8, p += 8)
    c = t[7][(c ^ p[0]) & 0xFF] ^ t[6][((c >> 8) ^ p[1]) & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  for (; len; --len) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return u16(c);
}

namespace {

// Word-at-a-time byte tests (exact as "any byte" answers).
using word = unsigned long;
constexpr size_t W = sizeof(word);
constexpr word kOnes = ~word(0) / 255;
constexpr word kHighs = kOnes * 0x80;
inline word load(const u8* p) {
  word v;
  memcpy(&v, p, W);
  return v;
}
inline word has_zero(word v) { return (v - kOnes) & ~v & kHighs; }
inline word has_byte(word v, u8 b) { return has_zero(v ^ (kOnes * b)); }
inline word has_below_0x20(word v) { return (v - kOnes * 0x20) & ~v & kHighs; }
inline word has_flag_or_escape(word v) { return has_byte(v, PPP_FLAG) | has_byte(v, PPP_ESCAPE); }

constexpr u32 kTxmapStart0 = 0xFFFFFFFFu;
constexpr u32 kTxmapStart3 = 0x60000000u;  // 0x7D and 0x7E
constexpr u32 kRxmapStart = 0xFFFFFFFFu;

pppchannel* async_channel(int channel) {
  pppchannel* ch = ppp_channel(channel);
  return ch && ch->inuse && ch->link.async ? ch : nullptr;
}

void ensure_initialised(pppasync* a) {
  if (!a->initialised) ppp_async_init(a);
}

// ---------------------------------------------------------------------------
// Encoding.

struct Encoder {
  pppasync* a;
  u8* o = nullptr;  // write position in a->out
  u8* end = nullptr;

  // The current buffer is queued and a new one started; false when none
  // can be had.
  bool next() {
    finish();
    sk_buff* b = alloc_skb(PPPASYNC_OUTBUF, GFP_ATOMIC);
    if (!b) return false;
    a->out = b;
    a->outfill = 0;
    o = b->data;
    end = o + PPPASYNC_OUTBUF;
    return true;
  }
  void finish() {
    if (!a->out) return;
    a->outfill = u32(o - a->out->data);
    skb_put(a->out, a->outfill);
    __skb_queue_tail(&a->outq, a->out);
    a->out = nullptr;
    a->outfill = 0;
  }
  bool raw(u8 c) {
    if (o == end && !next()) return false;
    *o++ = c;
    return true;
  }
  bool put(u8 c, bool esc) { return esc ? raw(PPP_ESCAPE) && raw(c ^ PPP_TRANS) : raw(c); }
};

// The escape decision when only control characters (by `ctlmap`) and the
// flag and escape bytes are ever escaped, which is what the maps of this
// library hold.
inline u32 fast_escape(u32 ctlmap, u8 c) {
  return c < 0x20 ? (ctlmap >> c) & 1 : u32(u8(c - PPP_ESCAPE) < 2);
}

// `n` bytes encoded to `o`, which has room for 2n: clean words copied
// whole, others byte by byte without branches.
u8* encode_fits(u8* o, const u8* p, size_t n, u32 ctlmap) {
  const u8* const e = p + n;
  auto one = [&](u8 c) {
    const u32 esc = fast_escape(ctlmap, c);
    o[0] = esc ? PPP_ESCAPE : c;
    o[1] = c ^ PPP_TRANS;
    o += 1 + esc;
  };
  while (size_t(e - p) >= W) {
    const word v = load(p);
    const word bad = has_flag_or_escape(v) | (ctlmap ? has_below_0x20(v) : 0);
    if (!bad) {
      memcpy(o, p, W);
      o += W;
    } else {
      for (size_t i = 0; i < W; ++i) one(p[i]);
    }
    p += W;
  }
  while (p < e) one(*p++);
  return o;
}

bool encode_bytes(Encoder& w, const u8* p, size_t n, const u32* map, bool lcp) {
  const u32 ctlmap = map[0] | (lcp ? 0xFFFFFFFFu : 0);
  const bool fast = map[3] == kTxmapStart3 && (map[1] | map[2] | map[4] | map[5] | map[6] | map[7]) == 0;
  if (!fast) {
    for (; n; --n, ++p) {
      const u8 c = *p;
      if (!w.put(c, ((map[c >> 5] >> (c & 31)) & 1) || (lcp && c < 0x20))) return false;
    }
    return true;
  }
  while (n) {
    const size_t room = size_t(w.end - w.o);
    if (room < 16) {
      // Near the end of a buffer: an escape pair may straddle two.
      if (!w.put(*p, fast_escape(ctlmap, *p))) return false;
      ++p;
      --n;
      continue;
    }
    const size_t k = n < room / 2 ? n : room / 2;
    w.o = encode_fits(w.o, p, k, ctlmap);
    p += k;
    n -= k;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding.
//
// A run is a stretch of bytes that are neither flag nor escape nor a
// control character of the receive map; runs are appended to the input
// frame. Inside a frame the bytes are taken a word at a time: a clean word
// is copied whole, any other byte by byte, where an escape marks the next
// data byte and a control character of the map is skipped, without
// branches but for the flag.

inline bool stops_run(u32 rxmap, u8 c) {
  return c == PPP_FLAG || c == PPP_ESCAPE || (c < 0x20 && ((rxmap >> c) & 1));
}

// The end of the run starting at `p`, or `e`.
const u8* run_end(const u8* p, const u8* e, u32 rxmap) {
  while (p < e && !stops_run(rxmap, *p)) ++p;
  return p;
}

void drop_input(pppasync* a) {
  ppp_drop(a->in);
  a->in = nullptr;
  a->inlen = 0;
}

// A new input frame for the run at `p`. Its start is offset so that, with
// the address, control and protocol fields as received, the network packet
// begins 4 bytes into the buffer.
bool start_frame(pppasync* a, const u8* p, const u8* e, u32 rxmap) {
  const u8 first = a->escape ? p[0] ^ PPP_TRANS : p[0];
  u32 offset;
  if (first == 0xFF)
    offset = e - p >= 3 && !stops_run(rxmap, p[1]) && !stops_run(rxmap, p[2]) && p[1] == 0x03 && (p[2] & 1) ? 1 : 0;
  else
    offset = (first & 1) ? 3 : 2;
  sk_buff* f = alloc_skb(PPPASYNC_INFRAME, GFP_ATOMIC);
  if (!f) return false;
  skb_reserve(f, int(offset));
  a->in = f;
  a->inlen = 0;
  return true;
}

void end_frame(pppasync* a) {
  // 0x7D right before the flag aborts the frame.
  const bool aborted = a->escape != 0;
  a->escape = 0;
  sk_buff* f = a->in;
  if (!f) return;
  a->in = nullptr;
  a->inlen = 0;
  if (aborted || f->len < 3 || ppp_fcs16(PPPINITFCS16, f->data, f->len) != PPPGOODFCS16) {
    kfree_skb(f);
    return;
  }
  skb_trim(f, f->len - 2);
  __skb_queue_tail(&a->inq, f);
}

// Decodes from `p` up to the end of the next frame (or of the bytes);
// where it stopped.
const u8* decode(pppasync* a, const u8* p, const u8* const e) {
  const u32 rx = a->rxmap;
  while (p < e) {
    if (!a->in) {
      const u8 c = *p;
      if (c == PPP_FLAG) {
        end_frame(a);  // no frame: only the escape is cleared
        ++p;
        continue;
      }
      if (c == PPP_ESCAPE) {
        a->escape = 1;
        ++p;
        continue;
      }
      if (c < 0x20 && ((rx >> c) & 1)) {
        ++p;
        continue;
      }
      if (!start_frame(a, p, e, rx)) {
        // The run is lost; what follows fails its FCS.
        a->escape = 0;
        p = run_end(p, e, rx);
        continue;
      }
    }
    sk_buff* f = a->in;
    u8* const d = f->data;
    const u32 cap = PPPASYNC_INFRAME - skb_headroom(f);
    u32 len = a->inlen;
    u32 esc = a->escape;
    bool flag = false, full = false;
    while (p < e) {
      if (size_t(e - p) >= W && cap - len >= W) {
        const word v = load(p);
        if (!(has_flag_or_escape(v) | (rx ? has_below_0x20(v) : 0))) {
          memcpy(d + len, p, W);
          d[len] ^= u8(esc << 5);
          esc = 0;
          len += W;
          p += W;
          continue;
        }
        // At most W bytes land, and there is room for them.
        const u8* const lim = p + W;
        for (; p < lim; ++p) {
          const u8 c = *p;
          if (c == PPP_FLAG) break;
          const u32 is_esc = c == PPP_ESCAPE;
          const u32 skip = c < 0x20 ? (rx >> c) & 1 : 0;
          d[len] = c ^ u8(esc << 5);
          len += 1 - (is_esc | skip);
          esc = is_esc | (skip & esc);
        }
        if (p < lim) {
          flag = true;
          ++p;
          break;
        }
        continue;
      }
      // Near the end of the bytes or of the frame: one at a time.
      const u8 c = *p++;
      if (c == PPP_FLAG) {
        flag = true;
        break;
      }
      if (c == PPP_ESCAPE) {
        esc = 1;
        continue;
      }
      if (c < 0x20 && ((rx >> c) & 1)) continue;
      if (len == cap) {
        full = true;
        --p;
        break;
      }
      d[len++] = c ^ u8(esc << 5);
      esc = 0;
    }
    skb_put(f, len - a->inlen);
    a->inlen = len;
    a->escape = esc;
    if (full) {
      // The frame cannot grow by this run: both are dropped.
      drop_input(a);
      a->escape = 0;
      p = run_end(p, e, rx);
      continue;
    }
    if (flag) {
      end_frame(a);
      return p;
    }
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// State.

void ppp_async_init(pppasync* a) {
  new (a) pppasync{};
  a->txmap[0] = kTxmapStart0;
  a->txmap[3] = kTxmapStart3;
  a->rxmap = kRxmapStart;
  skb_queue_head_init(&a->outq);
  skb_queue_head_init(&a->inq);
  a->initialised = 1;
}

void ppp_async_release(pppasync* a) {
  a->initialised = 0;
  drop_input(a);
  ppp_drop(a->out);
  a->out = nullptr;
  a->outfill = 0;
  a->escape = 0;
  skb_queue_purge(&a->outq);
  skb_queue_purge(&a->inq);
}

void ppp_async_setmap(pppasync* a, u32 rxmap, u32 txmap0) {
  a->rxmap = rxmap;
  a->txmap[0] = txmap0;
  a->txmap[3] = kTxmapStart3;
}

// ---------------------------------------------------------------------------
// The serial path.

int PPPLIB_async_encode(int channel, sk_buff* frame, pppasync_output_fn output, void* arg) {
  if (!frame) return -1;
  pppchannel* ch = async_channel(channel);
  if (!ch) {
    kfree_skb(frame);
    return -1;
  }
  pppasync* a = &ch->async;
  ensure_initialised(a);
  const u8* data = frame->data;
  const size_t len = frame->len;
  const u16 fcs = u16(~ppp_fcs16(PPPINITFCS16, data, len));
  const u8 trailer[2] = {u8(fcs), u8(fcs >> 8)};
  const bool lcp = PPP_CB(frame)->protocol == PPP_LCP;
  // Buffers queued before this frame (by a caller further up) stay.
  const u32 before = skb_queue_len(&a->outq);
  Encoder w{a};
  const bool ok = w.next() && ((a->frame_sent && len) || w.raw(PPP_FLAG)) &&
                  encode_bytes(w, data, len, a->txmap, lcp) && encode_bytes(w, trailer, 2, a->txmap, lcp) &&
                  w.raw(PPP_FLAG);
  if (!ok) {
    kfree_skb(frame);
    ppp_drop(a->out);
    a->out = nullptr;
    a->outfill = 0;
    while (skb_queue_len(&a->outq) > before) kfree_skb(__skb_dequeue_tail(&a->outq));
    return -1;
  }
  consume_skb(frame);
  w.finish();
  a->frame_sent = 1;
  // The output function may encode again; the queue keeps the order.
  while (sk_buff* b = __skb_dequeue(&a->outq)) {
    if (output)
      output(arg, b);
    else
      kfree_skb(b);
  }
  return 0;
}

void PPPLIB_async_inject_bytes(int channel, const u8* bytes, int count, pppasync_frame_fn hook, void* arg) {
  if (!bytes || count <= 0) return;
  const u8* p = bytes;
  const u8* const e = bytes + count;
  while (p < e) {
    pppchannel* ch = async_channel(channel);
    if (!ch) return;
    pppasync* a = &ch->async;
    ensure_initialised(a);
    p = decode(a, p, e);
    // The frame goes up before the next is decoded: it may open LCP and
    // so change the receive map, or even release the channel.
    while (sk_buff* f = __skb_dequeue(&a->inq)) {
      memset(f->cb, 0, sizeof f->cb);
      ppp_skb_cb* cb = PPP_CB(f);
      cb->flags = PPP_SKB_RECEIVED;
      cb->channel = s8(channel);
      cb->iface = -1;
      if (hook)
        hook(arg, f);
      else
        ppp_frame_receive(f);
    }
  }
}

void PPPLIB_async_inject_error(int channel) {
  pppchannel* ch = async_channel(channel);
  if (!ch) return;
  drop_input(&ch->async);
  ch->async.escape = 0;
}
