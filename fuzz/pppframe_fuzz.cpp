// Hostile frames into PPP channels in each LCP state.
//
// The first input byte picks the link (PPPoE, PPPoA or serial), whether
// the channel has an interface with IPCP open, the LCP state the channel is
// put in, and header compression. The rest is a sequence of frames, each
// with a one-byte length in front; a length of 0 is a second of the
// library's tick instead. Every frame goes through PPPLIB_channel_inject,
// so it meets unframing, the link-phase checks, LCP option parsing, the
// Nak/Reject processing, echo and magic checks and Protocol-Rejects. Frames
// the library sends are checked for a sound header and freed. After each
// input the library is stopped: nothing may be left allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/slab.h"
#include "ppp/ppplib_int.h"

namespace {

void* t_alloc(int, size_t n) { return kmalloc(n, GFP_ATOMIC); }
void t_free(int, void* p) { kfree(p); }
u32 seed;
u32 t_random() {
  seed = seed * 1103515245u + 12345u;
  return seed >> 1;
}
int t_enter() { return 0; }
void t_leave(int) {}

struct Low {
  const channel_engine* engine;
};

u32 e_prio(void*, int) { return 0; }
u32 e_mtu(void*, int) { return 1500; }
int e_send(void*, int, sk_buff* skb) {
  // Every frame out carries at least its protocol field.
  if (skb->len < 1) __builtin_trap();
  kfree_skb(skb);
  return 0;
}
void e_close(void*, int) {}

channel_engine engines[3];
Low lows[3];

void setup_engines() {
  for (int i = 0; i < 3; ++i) {
    channel_engine& e = engines[i];
    e = channel_engine{};
    e.name = "fuzz";
    e.prio = e_prio;
    e.mtu = e_mtu;
    e.send = e_send;
    e.close = e_close;
    e.pppoe = i == 0;
    e.pppoa = i == 1;
    e.async = i == 2;
    e.initial_accm = i == 2 ? 0xFFFFFFFFu : 0;
    lows[i].engine = &e;
  }
}

void receive(void*, int, u16, sk_buff* skb) { kfree_skb(skb); }
const interfacefunctions ifuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, receive, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool once = false;
  if (!once) {
    setup_engines();
    once = true;
  }
  const u64 serial = platform::alloc_serial();
  seed = 1;
  if (PPPLIB_init(48, 16, t_alloc, t_free, t_random, nullptr, t_enter, t_leave, 0) < 0) __builtin_trap();
  const u8 sel = data[0];
  pppcfg_target cfg{};
  cfg.header_compression = (sel >> 7) & 1;
  cfg.remoteauth = (sel >> 6) & 1;
  cfg.lcpecho_disconnect_mode = sel & 1;
  const int kind = (sel & 3) % 3;
  const bool with_iface = (sel >> 2) & 1;
  const u32 state = (sel >> 3) & 7;
  if (with_iface) {
    pppinterface* ifc = ppp_interface(0);
    ifc->state = PPPIF_CONNECTED;
    ifc->cfg = &cfg;
    ifc->ifuncs = &ifuncs;
    ifc->ipcp.ipcp.enabled = 1;
    ifc->ipcp.fsm.state = PPPFSM_OPENED;
  }
  const int ch = PPPLIB_channel_alloc(&lows[kind], with_iface ? 0 : -1, &cfg);
  PPPLIB_channel_up_outgoing(ch, nullptr, nullptr, nullptr, nullptr, nullptr);
  pppchannel* c = ppp_channel(ch);
  c->lcp.state = state;
  if (with_iface) {
    ppplib_env.lines[ch] = pppline{1, 0, 0, 0};
    ppp_interface(0)->linesup = 1;
  }
  size_t pos = 1;
  while (pos < size) {
    const size_t n = data[pos++];
    if (n == 0) {
      PPPLIB_second();
      continue;
    }
    const size_t len = n < size - pos ? n : size - pos;
    sk_buff* skb = alloc_skb(unsigned(len ? len : 1), GFP_ATOMIC);
    if (!skb) break;
    memcpy(skb_put(skb, unsigned(len)), data + pos, len);
    memset(skb->cb, 0, sizeof skb->cb);
    pos += len;
    PPPLIB_channel_inject(ch, skb);
    if (with_iface && (size & 1)) {
      sk_buff* ip = alloc_skb(20, GFP_ATOMIC);
      if (!ip) break;
      memset(skb_put(ip, 20), 0x45, 20);
      memset(ip->cb, 0, sizeof ip->cb);
      PPPLIB_interface_send_packet(0, PPP_IP, ip);
    }
  }
  PPPLIB_channel_physical_down(ch);
  PPPLIB_exit();
  if (platform::alloc_live_count_since(serial) != 0) __builtin_trap();
  return 0;
}
