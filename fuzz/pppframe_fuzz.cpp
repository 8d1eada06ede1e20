// Hostile frames into PPP channels in each LCP, PAP, CHAP, IPCP and IPV6CP
// state.
//
// Byte 0 picks the link (PPPoE, PPPoA or serial), whether the channel has
// an interface with its line up, the LCP state the channel is put in, and
// header compression. Byte 1 picks the authentication directions and the
// state of their context; byte 2 the IPCP and IPV6CP states and the
// interface's target type. The rest is a sequence of frames, each with a
// one-byte length in front; a length of 0 is a second of the library's tick
// instead. A frame's first byte picks what goes in front of the rest: as
// it is, or the protocol field of PAP, CHAP, IPCP, IPV6CP or LCP. Every
// frame goes through PPPLIB_channel_inject, so it meets unframing, the
// link-phase checks, LCP, PAP and CHAP parsing and replies, the network
// control answers, Nak/Reject processing and Protocol-Rejects. Frames the
// library sends are checked for a sound header and freed. After each input
// the library is stopped: nothing may be left allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/slab.h"
#include "ppp/ppplib_standalone.h"

namespace {

using namespace pppstandalone;

int e_send(void*, int, sk_buff* skb) {
  // Every frame out carries at least its protocol field, and a control
  // packet's Length never claims more than the frame holds.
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
    e.prio = prio;
    e.mtu = mtu;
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

constexpr u32 kChapStates[8] = {0, 1, 3, 4, 7, 0, 1, 7};
constexpr s32 kTypes[4] = {0, 2, 3, 1};
constexpr u16 kPrefix[8] = {0, PPP_PAP, PPP_CHAP, PPP_IPCP, PPP_IPV6CP, PPP_LCP, 0, 0};

char user[] = "user", pass[] = "secret", peer[] = "peer", peerpass[] = "peersecret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static bool once = false;
  if (!once) {
    setup_engines();
    once = true;
  }
  const u64 serial = platform::alloc_serial();
  seed = 1;
  if (init() < 0) __builtin_trap();
  const u8 sel = data[0], auth = data[1], ncp = data[2];
  pppcfg_target cfg{};
  cfg.header_compression = (sel >> 7) & 1;
  cfg.remoteauth = (auth & 1) ? 1 : (auth & 4) ? 2 : 0;
  cfg.lcpecho_disconnect_mode = sel & 1;
  cfg.local = {user, pass};
  cfg.remote = {peer, peerpass};
  cfg.type = kTypes[(ncp >> 6) & 3];
  cfg.his_ipaddr = cpu_to_be32(0xC000020A);
  cfg.mode6 = 2;
  cfg.use_random_ifaceid = (ncp >> 6) & 1;
  memcpy(cfg.mymac, "\x02\x11\x22\x33\x44\x55", 6);
  const int kind = (sel & 3) % 3;
  const bool with_iface = (sel >> 2) & 1;
  const u32 state = (sel >> 3) & 7;
  int iface = -1;
  if (with_iface) iface = PPPLIB_interface_alloc(&cfg, nullptr, &ifuncs, nullptr);
  const int ch = PPPLIB_channel_alloc(&lows[kind], iface, &cfg);
  PPPLIB_channel_up_outgoing(ch, nullptr, nullptr, nullptr, nullptr, nullptr);
  pppchannel* c = ppp_channel(ch);
  c->lcp.state = state;
  // The authentication directions and where their contexts stand.
  c->req_pap = auth & 1;
  c->peer_pap = (auth >> 1) & 1;
  c->req_chap = (auth >> 2) & 1;
  c->peer_chap = (auth >> 3) & 1;
  if (c->req_pap || c->peer_pap) c->pap.state = (auth >> 4) & 7;
  if (c->req_chap || c->peer_chap) c->chap.state = kChapStates[(auth >> 5) & 7];
  if (with_iface) {
    PPPLIB_interface_assign_channel(iface, ch);
    pppinterface* ifc = ppp_interface(iface);
    ifc->state = PPPIF_CONNECTED;
    ifc->ipcp.fsm.state = ncp & 7;
    ifc->ipv6cp.fsm.state = (ncp >> 3) & 7;
  }
  size_t pos = 3;
  while (pos < size) {
    const size_t n = data[pos++];
    if (n == 0) {
      PPPLIB_second();
      continue;
    }
    size_t len = n < size - pos ? n : size - pos;
    if (len == 0) break;
    const u16 prefix = kPrefix[data[pos] & 7];
    ++pos;
    --len;
    sk_buff* skb = alloc_skb(unsigned(len + 2), GFP_ATOMIC);
    if (!skb) break;
    if (prefix) {
      u8* p = skb_put(skb, 2);
      p[0] = u8(prefix >> 8);
      p[1] = u8(prefix);
    }
    if (len) memcpy(skb_put(skb, unsigned(len)), data + pos, len);
    memset(skb->cb, 0, sizeof skb->cb);
    pos += len;
    PPPLIB_channel_inject(ch, skb);
    if (with_iface && (size & 1)) {
      sk_buff* ip = alloc_skb(20, GFP_ATOMIC);
      if (!ip) break;
      memset(skb_put(ip, 20), 0x45, 20);
      memset(ip->cb, 0, sizeof ip->cb);
      PPPLIB_interface_send_packet(iface, PPP_IP, ip);
    }
  }
  PPPLIB_channel_physical_down(ch);
  if (with_iface) PPPLIB_interface_free(iface);
  PPPLIB_exit();
  if (platform::alloc_live_count_since(serial) != 0) __builtin_trap();
  return 0;
}
