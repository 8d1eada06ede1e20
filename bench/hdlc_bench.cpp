// Async HDLC framing of a serial channel, encode and decode, for 64-, 576-
// and 1500-byte frames under the IPv4 map (peer ACCM 0: only 0x7D and 0x7E
// escaped) and the LCP map (every control character escaped).
//
// Baseline: the plain byte-at-a-time loop, measured in the same run: the
// same escape test on the same map words, the same table FCS (per byte),
// the same buffers (2048-byte output buffers, 2000-byte input frames with
// the same start offset) and the same hand-over (buffer or frame to a
// function that frees it). Only the way through the bytes differs.
//
// Throughput counts frame bytes (SetBytesProcessed); compare ours with the
// baseline of the same row.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ppp/ppplib_standalone.h"

namespace {

using namespace pppstandalone;

int e_send(void*, int, sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

channel_engine engine;
Low low;
int channel = -1;

enum Map { kIpv4 = 0, kLcp = 1 };

// The library with one serial channel that is up.
void setup() {
  if (channel >= 0) return;
  engine = channel_engine{};
  engine.name = "bench";
  engine.prio = prio;
  engine.mtu = mtu;
  engine.send = e_send;
  engine.async = 1;
  low.engine = &engine;
  init();
  channel = PPPLIB_channel_alloc(&low, -1, nullptr);
  PPPLIB_channel_up_outgoing(channel, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The channel's maps for a row: IPv4 after LCP opened with a peer ACCM of
// 0; LCP with the start maps.
pppasync* state_for(Map m) {
  pppasync* a = &ppp_channel(channel)->async;
  ppp_async_release(a);
  ppp_async_init(a);
  if (m == kIpv4) ppp_async_setmap(a, 0, 0);
  return a;
}

// Frame bytes as traffic has them: a header, then payload bytes of which
// about one in eight is a control character and one in 128 a flag or
// escape byte.
std::vector<u8> frame_bytes(size_t len, Map m) {
  std::vector<u8> f(len);
  u32 s = 12345;
  for (u8& c : f) {
    s = s * 1103515245u + 12345u;
    c = u8(s >> 16);
  }
  if (m == kLcp) {
    const u8 hdr[] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01};
    memcpy(f.data(), hdr, sizeof hdr);
  } else {
    const u8 hdr[] = {0x21, 0x45, 0x00, 0x05, 0xDC, 0x00, 0x01, 0x40, 0x00, 0x40, 0x11};
    memcpy(f.data(), hdr, sizeof hdr);
  }
  return f;
}

sk_buff* frame_skb(const std::vector<u8>& b, Map m) {
  sk_buff* skb = alloc_skb(unsigned(b.size() + 64), GFP_ATOMIC);
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
  memset(skb->cb, 0, sizeof skb->cb);
  PPP_CB(skb)->protocol = m == kLcp ? PPP_LCP : PPP_IP;
  return skb;
}

void take_buffer(void*, sk_buff* b) {
  benchmark::DoNotOptimize(b->data);
  consume_skb(b);
}
void take_frame(void*, sk_buff* f) {
  benchmark::DoNotOptimize(f->data);
  consume_skb(f);
}

// ---------------------------------------------------------------------------
// The byte loops.

int baseline_encode(pppasync* a, sk_buff* frame, pppasync_output_fn output, void* arg) {
  const bool lcp = PPP_CB(frame)->protocol == PPP_LCP;
  sk_buff* b = alloc_skb(PPPASYNC_OUTBUF, GFP_ATOMIC);
  if (!b) {
    kfree_skb(frame);
    return -1;
  }
  u8* o = b->data;
  u8* end = o + PPPASYNC_OUTBUF;
  auto put = [&](u8 c) -> bool {
    if (o == end) {
      skb_put(b, PPPASYNC_OUTBUF);
      __skb_queue_tail(&a->outq, b);
      b = alloc_skb(PPPASYNC_OUTBUF, GFP_ATOMIC);
      if (!b) return false;
      o = b->data;
      end = o + PPPASYNC_OUTBUF;
    }
    *o++ = c;
    return true;
  };
  auto put_escaped = [&](u8 c) -> bool {
    if (((a->txmap[c >> 5] >> (c & 31)) & 1) || (lcp && c < 0x20)) return put(PPP_ESCAPE) && put(c ^ PPP_TRANS);
    return put(c);
  };
  bool ok = a->frame_sent && frame->len ? true : put(PPP_FLAG);
  u16 fcs = PPPINITFCS16;
  for (unsigned i = 0; ok && i < frame->len; ++i) {
    const u8 c = frame->data[i];
    fcs = ppp_fcs16_byte(fcs, c);
    ok = put_escaped(c);
  }
  fcs = u16(~fcs);
  ok = ok && put_escaped(u8(fcs)) && put_escaped(u8(fcs >> 8)) && put(PPP_FLAG);
  if (!ok) {
    kfree_skb(b);
    skb_queue_purge(&a->outq);
    kfree_skb(frame);
    return -1;
  }
  consume_skb(frame);
  skb_put(b, unsigned(o - b->data));
  __skb_queue_tail(&a->outq, b);
  a->frame_sent = 1;
  while (sk_buff* q = __skb_dequeue(&a->outq)) output(arg, q);
  return 0;
}

void baseline_decode(pppasync* a, int ch, const u8* p, int count, pppasync_frame_fn hook, void* arg) {
  // Bytes go straight into the frame; its length is set at the flag.
  u16 fcs = PPPINITFCS16;
  if (a->in) fcs = ppp_fcs16(fcs, a->in->data, a->inlen);  // a frame from the last call
  for (int i = 0; i < count; ++i) {
    u8 c = p[i];
    if (c == PPP_FLAG) {
      sk_buff* f = a->in;
      const u32 n = a->inlen;
      const bool aborted = a->escape;
      a->in = nullptr;
      a->inlen = 0;
      a->escape = 0;
      if (!f) continue;
      skb_put(f, n);
      if (aborted || f->len < 3 || fcs != PPPGOODFCS16) {
        kfree_skb(f);
      } else {
        skb_trim(f, f->len - 2);
        memset(f->cb, 0, sizeof f->cb);
        PPP_CB(f)->flags = PPP_SKB_RECEIVED;
        PPP_CB(f)->channel = s8(ch);
        PPP_CB(f)->iface = -1;
        hook(arg, f);
      }
      fcs = PPPINITFCS16;
      continue;
    }
    if (c == PPP_ESCAPE) {
      a->escape = 1;
      continue;
    }
    if (c < 0x20 && ((a->rxmap >> c) & 1)) continue;
    if (a->escape) {
      c ^= PPP_TRANS;
      a->escape = 0;
    }
    if (!a->in) {
      sk_buff* f = alloc_skb(PPPASYNC_INFRAME, GFP_ATOMIC);
      if (!f) continue;
      const u8 n1 = i + 1 < count ? p[i + 1] : 0, n2 = i + 2 < count ? p[i + 2] : 0;
      skb_reserve(f, c == 0xFF ? (n1 == 0x03 && (n2 & 1) ? 1 : 0) : (c & 1) ? 3 : 2);
      a->in = f;
      a->inlen = 0;
    }
    if (a->inlen + 1 > PPPASYNC_INFRAME - skb_headroom(a->in)) {
      kfree_skb(a->in);
      a->in = nullptr;
      a->inlen = 0;
      continue;
    }
    a->in->data[a->inlen++] = c;
    fcs = ppp_fcs16_byte(fcs, c);
  }
}

// ---------------------------------------------------------------------------

// A row: frame length and map from the arguments.
struct Row {
  size_t len;
  Map m;
  explicit Row(const benchmark::State& s) : len(size_t(s.range(0))), m(Map(s.range(1))) { setup(); }
  void report(benchmark::State& s) const {
    s.SetBytesProcessed(int64_t(s.iterations() * len));
    s.SetLabel(m == kLcp ? "LCP map" : "IPv4 map");
  }
};

template <bool kOurs>
void BM_Encode(benchmark::State& state) {
  const Row row(state);
  const Map m = row.m;
  pppasync* a = state_for(m);
  sk_buff* skb = frame_skb(frame_bytes(row.len, m), m);
  for (auto _ : state) {
    skb_get(skb);  // the encoder consumes a reference, the frame stays
    if (kOurs)
      PPPLIB_async_encode(channel, skb, take_buffer, nullptr);
    else
      baseline_encode(a, skb, take_buffer, nullptr);
  }
  kfree_skb(skb);
  row.report(state);
}

template <bool kOurs>
void BM_Decode(benchmark::State& state) {
  const Row row(state);
  const Map m = row.m;
  const size_t len = row.len;
  // The frame as the encoder sends it after the first: no opening flag.
  pppasync* a = state_for(m);
  std::vector<u8> stream;
  auto grab = [](void* arg, sk_buff* b) {
    auto* s = static_cast<std::vector<u8>*>(arg);
    s->insert(s->end(), b->data, b->data + b->len);
    kfree_skb(b);
  };
  PPPLIB_async_encode(channel, frame_skb(frame_bytes(len, m), m), grab, &stream);
  stream.clear();
  PPPLIB_async_encode(channel, frame_skb(frame_bytes(len, m), m), grab, &stream);
  a = state_for(m);
  size_t frames = 0;
  auto count = [](void* arg, sk_buff* f) {
    ++*static_cast<size_t*>(arg);
    take_frame(nullptr, f);
  };
  for (auto _ : state) {
    if (kOurs)
      PPPLIB_async_inject_bytes(channel, stream.data(), int(stream.size()), count, &frames);
    else
      baseline_decode(a, channel, stream.data(), int(stream.size()), count, &frames);
  }
  if (frames != size_t(state.iterations())) state.SkipWithError("frames were lost");
  row.report(state);
}

void rows(benchmark::internal::Benchmark* b) {
  for (int m : {kIpv4, kLcp})
    for (int len : {64, 576, 1500}) b->Args({len, m});
}

void BM_Encode_Ours(benchmark::State& s) { BM_Encode<true>(s); }
void BM_Encode_Baseline(benchmark::State& s) { BM_Encode<false>(s); }
void BM_Decode_Ours(benchmark::State& s) { BM_Decode<true>(s); }
void BM_Decode_Baseline(benchmark::State& s) { BM_Decode<false>(s); }
BENCHMARK(BM_Encode_Baseline)->Apply(rows);
BENCHMARK(BM_Encode_Ours)->Apply(rows);
BENCHMARK(BM_Decode_Baseline)->Apply(rows);
BENCHMARK(BM_Decode_Ours)->Apply(rows);

}  // namespace

BENCHMARK_MAIN();
