// Hostile byte streams into the async HDLC decoder of a serial channel.
//
// The first input byte picks the receive map (start map, relaxed, or a
// partial one), whether decoded frames go to a hook or into the library's
// frame receive (LCP then answers, and its frames go out through the
// encoder), and whether receive errors are mixed in. The second byte seeds
// the cut points: the rest of the input is handed to
// PPPLIB_async_inject_bytes in pieces of 0 to 63 bytes. Frames that come
// out must fit the decoder's buffers; encoder output must be whole frames
// closed by a flag. After each input the library is stopped: nothing may be
// left allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/slab.h"
#include "ppp/ppplib_standalone.h"

namespace {

using namespace pppstandalone;

// Encoder output: the last buffer of a frame ends with the closing flag,
// and no flag is inside a frame.
struct Output {
  size_t buffers = 0;
  bool closed = false;
};
void output(void* arg, sk_buff* b) {
  Output* o = static_cast<Output*>(arg);
  if (b->len == 0 || b->len > PPPASYNC_OUTBUF) __builtin_trap();
  for (unsigned i = 0; i < b->len; ++i) {
    const bool edge = (o->buffers == 0 && i == 0) || i + 1 == b->len;
    if (b->data[i] == PPP_FLAG && !edge) __builtin_trap();
  }
  o->closed = b->data[b->len - 1] == PPP_FLAG;
  ++o->buffers;
  kfree_skb(b);
}

int e_send(void*, int channel, sk_buff* skb) {
  Output o;
  const int r = PPPLIB_async_encode(channel, skb, output, &o);
  if (r == 0 && !o.closed) __builtin_trap();
  return 0;
}
void e_close(void*, int) {}

channel_engine engine;
Low low;

void hook(void*, sk_buff* f) {
  if (f->len < 1 || f->len + skb_headroom(f) > PPPASYNC_INFRAME || skb_headroom(f) > 3) __builtin_trap();
  if (!(PPP_CB(f)->flags & PPP_SKB_RECEIVED)) __builtin_trap();
  kfree_skb(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static bool once = false;
  if (!once) {
    engine = channel_engine{};
    engine.name = "fuzz";
    engine.prio = prio;
    engine.mtu = mtu;
    engine.send = e_send;
    engine.close = e_close;
    engine.async = 1;
    low.engine = &engine;
    once = true;
  }
  const u64 serial = platform::alloc_serial();
  seed = 1;
  if (init() < 0) __builtin_trap();
  const u8 sel = data[0];
  u32 cuts = data[1] | 0x100u;
  pppcfg_target cfg{};
  cfg.header_compression = (sel >> 4) & 1;
  engine.initial_accm = (sel & 0x20) ? 0x000A0000u : 0;
  const int ch = PPPLIB_channel_alloc(&low, -1, &cfg);
  PPPLIB_channel_up_outgoing(ch, nullptr, nullptr, nullptr, nullptr, nullptr);
  pppasync* a = &ppp_channel(ch)->async;
  switch (sel & 3) {
    case 1:
      ppp_async_setmap(a, 0, 0);
      break;
    case 2:
      ppp_async_setmap(a, 0x000A0000u, 0x000A0000u);
      break;
    default:
      break;  // the start maps
  }
  const bool use_hook = (sel >> 2) & 1;
  const bool errors = (sel >> 3) & 1;
  size_t pos = 2;
  while (pos < size) {
    cuts = cuts * 1103515245u + 12345u;
    size_t n = (cuts >> 16) % 64;
    if (n > size - pos) n = size - pos;
    PPPLIB_async_inject_bytes(ch, data + pos, int(n), use_hook ? hook : nullptr, nullptr);
    pos += n;
    if (errors && ((cuts >> 24) & 7) == 0) PPPLIB_async_inject_error(ch);
    if (((cuts >> 27) & 31) == 0) PPPLIB_second();
  }
  PPPLIB_channel_physical_down(ch);
  PPPLIB_exit();
  if (platform::alloc_live_count_since(serial) != 0) __builtin_trap();
  return 0;
}
