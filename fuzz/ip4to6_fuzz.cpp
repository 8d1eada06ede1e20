// Hostile IPv4 and IPv6 packets against the softwires, both ways: the
// encapsulating ones with their peer checks and fragments, the translating
// ones (MAP-T, 464XLAT) with ICMP errors, inner packets and fragments.
//
// Each input runs on a fresh pipe with the control and both 4to6 modules:
// its first byte picks the packet type (bit 0: Ethernet, else raw IP) and
// the softwire (bits 1-3: 0 DS-Lite with an AFTR, 1 MAP-E with a shared
// address and a forwarding rule, 2 lw4o6, 3 DS-Lite waiting for its AFTR,
// 4 and 6 MAP-T with a shared address, a forwarding rule and a DMR, 5 and
// 7 464XLAT with a NAT64 prefix).
// The rest is a list of records [op][len][len bytes]; op bits 0-2:
//   0 the bytes as a frame into the IPv6 module's receive slot; 1 its frag
//     slot; 2 both fragment queries;
//   3 the bytes as a frame into the IPv4 module's send slot; 4 its frag slot;
//   5 the bytes behind an IPv6 header from a peer (op bits 3-4: the AFTR,
//     the border relay, the MAP-E peer, the body's first 16 bytes; when
//     translating: a server under the DMR, the MAP-T peer, a server under
//     the NAT64 prefix, the body's first 16 bytes) to the softwire (next
//     header: op bit 5 set: 60, the body beginning with a Destination
//     Options header, else 4; when translating op bits 5-6 pick 58, 17, 6
//     or 44), into the receive slot;
//   6 the bytes behind an IPv4 header into the send slot (body[0] the
//     protocol, body[1] bit 0 DF, bit 1 a later fragment);
//   7 IPv6 down and up again.
// Frames are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const u8 kAftr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kBr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPeer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x12, 0x34, 0, 0, 0, 0xc0, 0, 0x02, 0x12, 0, 0x34};
const u8 kPd[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x12, 0x56, 0};
const u8 kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// 198.51.100.1 under the DMR 2001:db8:ffff::/64 and under the NAT64 prefix.
const u8 kDmrServer[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0xc6, 0x33, 0x64, 0x01, 0, 0, 0};
const u8 kPref64[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
const u8 kNat64Server[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0, 0, 0, 0, 0, 0xc6, 0x33, 0x64, 0x01};

bool translating(u32 kind) { return kind >= 4; }

void setup(datapipe* dp, u32 kind) {
  dp_ip6_set_mode(dp, 2);
  dp_ip4_set_mode(dp, kind == 1 ? 8 : kind == 2 ? 9 : kind == 4 ? 7 : kind == 5 ? 11 : 2);
  memcpy(dp->ipv6.gua, kGua, 16);
  memcpy(dp->ipv6.pd_prefix, kPd, 16);
  dp->ipv6.pd_prefixlen = 56;
  dp->ipv6.mtu = 1500;
  dpmodchain_connected(&dp->ipv6chain);
  dpmod* ctl = dp_module_get(dp, "ip6ctl");
  be32 v4;
  if (kind == 0) {
    dp_ip6_got_aftr(dp, kAftr);
  } else if (kind == 1) {
    s46_map_e_rules* e = s46_map_e_rules_alloc();
    s46_mapping_rule* r = s46_mapping_rule_alloc();
    if (!e || !r) __builtin_trap();
    str2ipaddr("192.0.2.0", &v4);
    const u8 p40[16] = {0x20, 0x01, 0x0d, 0xb8};
    s46_mapping_rule_calc(r, p40, 40, v4, 24, 16, 6);
    r->fmr = 1;
    s46_rule_list_append(&e->rules, r);
    e->brs = static_cast<u8(*)[16]>(dpenv_malloc0(16));
    memcpy(e->brs[0], kBr, 16);
    e->nbrs = 1;
    if (dpmod_ip6_got_map_e_config(ctl, e) != 0) s46_map_e_rules_free(e);
  } else if (kind == 2) {
    s46_lw4o6_config* c = s46_lw4o6_config_alloc();
    if (!c) __builtin_trap();
    str2ipaddr("192.0.2.5", &c->ipv4_addr);
    c->psid = 0x34;
    c->psid_len = 8;
    c->psid_offset = 6;
    memcpy(c->ipv6_prefix, kPd, 16);
    c->ipv6_prefix_len = 48;
    c->brs = static_cast<u8(*)[16]>(dpenv_malloc0(16));
    memcpy(c->brs[0], kBr, 16);
    c->nbrs = 1;
    if (dpmod_ip6_got_lw4o6_config(ctl, c) != 0) s46_lw4o6_config_free(c);
  } else if (kind == 4) {
    s46_map_t_rules* t = s46_map_t_rules_alloc();
    s46_mapping_rule* r = s46_mapping_rule_alloc();
    if (!t || !r) __builtin_trap();
    str2ipaddr("192.0.2.0", &v4);
    const u8 p40[16] = {0x20, 0x01, 0x0d, 0xb8};
    s46_mapping_rule_calc(r, p40, 40, v4, 24, 16, 6);
    r->fmr = 1;
    s46_rule_list_append(&t->rules, r);
    memcpy(t->dmr_prefix, kDmrServer, 8);
    t->dmr_prefix_len = 64;
    if (dpmod_ip6_got_map_t_config(ctl, t) != 0) s46_map_t_rules_free(t);
  } else if (kind == 5) {
    str2ipaddr("192.0.0.2", &v4);
    dp_set_ipaddr(dp, v4, v4);
    dp_ip6_got_464xlat_prefix(dp, kPref64, 96, 600);
  } else {
    dp_4to6_use_ds_lite(dp);
  }
  dpmod_ip4to6_connect(dp_module_get(dp, "ip4to6"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  const bool ether = data[0] & 1;
  const u32 pkttype = ether ? DP_PKTTYPE_ETHER : DP_PKTTYPE_RAWIP;
  datapipe* dp = dp_create(pkttype, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6ctl") || dp_add_module(dp, "ip4to6") || dp_add_module(dp, "ip6_4to6") ||
      dp_create_complete(dp))
    __builtin_trap();
  dp_setname(dp, "fuzz");
  dp_set_macaddr(dp, kMac);
  u32 kind = (data[0] >> 1) & 7;
  if (kind > 5) kind -= 2;
  setup(dp, kind);
  dpmod* m4 = dp_module_get(dp, "ip4to6");
  dpmod* m6 = dp_module_get(dp, "ip6_4to6");
  std::vector<u8> buf;
  const auto link = [&](u16 type) {
    buf.clear();
    if (ether) {
      buf.assign(14, 0);
      buf[12] = u8(type >> 8);
      buf[13] = u8(type);
    }
  };
  dpfuzz::for_each_record(data + 1, size - 1, [&](u8 op, u8, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
        if (sk_buff* s = dpfuzz::frame(body, n)) m6->desc->rcv_packet(m6, s);
        break;
      case 1:
        if (sk_buff* s = dpfuzz::frame(body, n)) m6->desc->rcv_frag(m6, s, nullptr);
        break;
      case 2:
        if (sk_buff* s = dpfuzz::frame(body, n)) {
          m6->desc->rcv_fragquery(m6, s, nullptr);
          m4->desc->snd_fragquery(m4, s, nullptr);
          kfree_skb(s);
        }
        break;
      case 3:
        if (sk_buff* s = dpfuzz::frame(body, n)) m4->desc->snd_packet(m4, s);
        break;
      case 4:
        if (sk_buff* s = dpfuzz::frame(body, n)) m4->desc->snd_frag(m4, s, nullptr);
        break;
      case 5: {
        link(0x86DD);
        const u8* srcs[3] = {kAftr, kBr, kPeer};
        const u8* xsrcs[3] = {kDmrServer, kPeer, kNat64Server};
        const u32 who = (op >> 3) & 3;
        u8 src[16] = {};
        if (who < 3)
          memcpy(src, translating(kind) ? xsrcs[who] : srcs[who], 16);
        else if (n >= 16)
          memcpy(src, body, 16);
        u8 dst[16];
        if (kind == 0 || kind == 3 || !dp_softwire_ipv6_addr(dp, dst)) memcpy(dst, kGua, 16);
        u8 h[40] = {0x60};
        put_be16(h + 4, u16(n));
        static const u8 xnext[4] = {58, 17, 6, 44};
        h[6] = translating(kind) ? xnext[(op >> 5) & 3] : (op & 0x20) ? 60 : 4;
        h[7] = 64;
        memcpy(h + 8, src, 16);
        memcpy(h + 24, dst, 16);
        buf.insert(buf.end(), h, h + 40);
        buf.insert(buf.end(), body, body + n);
        if (sk_buff* s = dpfuzz::frame(buf.data(), buf.size())) m6->desc->rcv_packet(m6, s);
        break;
      }
      case 6: {
        link(0x0800);
        u8 h[20] = {0x45};
        put_be16(h + 2, u16(20 + n));
        if (n > 1) put_be16(h + 6, u16(((body[1] & 1) ? 0x4000 : 0) | ((body[1] & 2) ? 0x20 : 0)));
        h[8] = 64;
        h[9] = n ? body[0] : 17;
        const u8 s4[4] = {192, 168, 0, 2}, d4[4] = {198, 51, 100, 1};
        memcpy(h + 12, s4, 4);
        memcpy(h + 16, d4, 4);
        put_be16(h + 10, u16(~dp_csum_fold(dp_csum_partial(h, 20, 0))));
        buf.insert(buf.end(), h, h + 20);
        buf.insert(buf.end(), body, body + n);
        if (sk_buff* s = dpfuzz::frame(buf.data(), buf.size())) m4->desc->snd_packet(m4, s);
        break;
      }
      default:
        dpmodchain_disconnected(&dp->ipv6chain);
        dpmodchain_connected(&dp->ipv6chain);
        setup(dp, kind);
        break;
    }
  });
  dp_destroy(dp);
  platform::advance(6000);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
