// Hostile SIP packets through QoS's "sip" and "siptcp" actions: IPv4 and
// IPv6, UDP and TCP, with header and length fields that lie.
//
// The first input byte says what is built: bit 0 IPv6 in place of IPv4,
// bit 1 TCP in place of UDP, bit 2 the connection rule's action (siptcp)
// as well; bits 4-7 become the IPv4 header length or the TCP data offset
// (the other stays honest). Bytes 1-2 are the IPv4 total length or the
// IPv6 payload length. The rest is the payload, behind the headers, in a
// buffer whose room behind the data holds zeros in one run and more media
// in a second: the rules of the two runs must agree, else the scan read
// past the packet. After every run the dynamic set holds at most its cap,
// and is emptied.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datapipe/dpenv_standalone.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "qos/nqos.h"
#include "support/ctimer.h"

namespace {

constexpr char kBehind[] = "\r\nm=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\n";

tez_clfy* sip_rule;
nqos_setgroup* group;

bool setup() {
  dpstandalone::start(dpstandalone::quiet);
  if (ctimer_init()) abort();
  if (nqos_init()) abort();
  nqos_set_appl(0, "sip", 7);
  nqos_set_result(4, -1, -1, 1, 0, 0xFFFF, 0xFFFF);
  nqos_add_classifer(2, "ip.proto tcp packetmatch INVITE*", 4);
  nqos_prepare_start();
  nqos_start();
  group = &nqosglob.copies[nqosglob.active].groups[NQOS_WAN];
  sip_rule = group->opt.first;
  while (sip_rule && sip_rule->child) sip_rule = sip_rule->child;
  if (!sip_rule) abort();
  return true;
}

void empty_dyn() {
  u32 n = 0;
  while (tez_clfy* r = group->dyn.first) {
    tez_clfy_del_and_free(&group->dyn, r);
    n++;
  }
  if (n != group->dyncount || n > NQOS_DYN_MAX) abort();
  group->dyncount = 0;
}

// The rules one run made: sorted (source port, class, action) words.
size_t run(const uint8_t* data, size_t size, bool sentinel, u64* out, size_t max) {
  const u8 how = data[0];
  const bool v6 = how & 1, tcp = how & 2;
  const u16 len = u16(data[1] << 8 | data[2]);
  const u8 nib = how >> 4;
  const size_t nethl = v6 ? 40 : (tcp ? 20 : nib * 4u);
  const size_t l4l = tcp ? 20 : 8;
  const size_t frame = nethl + l4l + (size - 3);
  sk_buff* skb = alloc_skb(unsigned(frame + sizeof kBehind + 64), GFP_ATOMIC);
  if (!skb) return 0;
  u8* p = skb_put(skb, unsigned(frame));
  memset(p, 0, frame);
  if (v6) {
    p[0] = 0x60;
    put_be16(p + 4, len);
    p[6] = tcp ? 6 : 17;
    p[8] = 0xFE;
    p[9] = 0x80;
  } else if (nethl >= 10) {
    p[0] = u8(0x40 | (tcp ? 5 : nib));
    put_be16(p + 2, len);
    p[9] = tcp ? 6 : 17;
    if (nethl >= 16) put_be32(p + 12, 0xC0A80114);
  } else if (nethl) {
    p[0] = u8(0x40 | nib);
  }
  u8* l4 = p + nethl;
  if (tcp) {
    l4[12] = u8(nib << 4);
    l4[13] = how & 0x08 ? 0x01 : 0x18;
  }
  memcpy(l4 + l4l, data + 3, size - 3);
  memset(skb->tail, 0, sizeof kBehind);
  if (sentinel) memcpy(skb->tail, kBehind, sizeof kBehind);
  skb_reset_network_header(skb);
  const u32 type = v6 ? 0x86DD : 0x0800;
  local_bh_disable();
  sip_action(sip_rule, skb, nullptr, type << 16, p);
  if (how & 4)
    for (tez_clfy* r = group->dyn.first; r; r = r->next)
      if (r->action == nqosglob.siptcp_action) {
        sip_tcp_action(r, skb, nullptr, type << 16, p);
        break;
      }
  local_bh_enable();
  kfree_skb(skb);
  size_t n = 0;
  for (tez_clfy* r = group->dyn.first; r && n < max; r = r->next)
    out[n++] = u64(r->nsport ? r->sport[0].low : 0) << 32 | u64(r->classvalue) << 8 | u64(r->action);
  std::sort(out, out + n);
  empty_dyn();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setup();
  (void)ready;
  if (size < 3 || size > 2000) return 0;
  // What lies behind the packet's data changes nothing.
  static u64 a[NQOS_DYN_MAX + 1], b[NQOS_DYN_MAX + 1];
  const size_t na = run(data, size, false, a, NQOS_DYN_MAX + 1);
  const size_t nb = run(data, size, true, b, NQOS_DYN_MAX + 1);
  if (na != nb || memcmp(a, b, na * sizeof a[0]) != 0) abort();
  return 0;
}
