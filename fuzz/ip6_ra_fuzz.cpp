// Hostile router advertisements against the RS/RA client of point-to-point
// pipes and the neighbour discovery of Ethernet pipes, and the PREF64 and
// neighbour-discovery option walks on their own.
//
// Each input runs twice: on a fresh raw-IP pipe in IPv6 mode native with
// the client and the IPv6 control, and on a fresh Ethernet pipe with the
// neighbour discovery module and the control (frames behind an Ethernet
// header), address configuration started. The input is
// a list of records [op][len][len bytes]; op bits 0-2 pick the action:
//   0 an advertisement from fe80::N (N = op bits 5-7, plus 1) to ff02::1,
//     hop limit 255: the first 12
//     bytes are its fixed part behind type and code (zeros when shorter),
//     the rest its options; the checksum is made right unless op bit 3 is
//     set, op bit 4 sets the code to 1;
//   1 the bytes as a whole IPv6 packet;
//   2 an ICMPv6 message of type body[0] with the rest as its body, the
//     checksum made right; op bit 3 puts it behind a hop-by-hop header;
//   3 the clock moves len % 8 seconds;
//   4 an event: body[0] % 5 start, stop, disconnected, link-local DAD
//     start, the items needed (body[1] % 16);
//   5 the bytes as an option area for the PREF64 walk;
//   6 the bytes as an option area for the neighbour-discovery option
//     parser: every slot it fills lies inside the area.
// Packets are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv6/ip6_addrconf.h"
#include "ipv6/ip6_ndisc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

const u8 kRouter[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kOwnLL[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
const u8 kAllNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

const u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x09};
const u8 kRouterMac[6] = {0x02, 0xaa, 0, 0, 0, 0x01};

void deliver(datapipe* dp, const std::vector<u8>& p) {
  if (p.empty()) return;
  if (dp->pkttype == DP_PKTTYPE_ETHER) {
    std::vector<u8> f(14);
    memcpy(&f[0], kMac, 6);
    memcpy(&f[6], kRouterMac, 6);
    put_be16(&f[12], 0x86DD);
    f.insert(f.end(), p.begin(), p.end());
    if (sk_buff* s = dpfuzz::frame(f.data(), f.size())) dp_rcv_packet(dp, s);
    return;
  }
  if (sk_buff* s = dpfuzz::frame(p.data(), p.size())) dp_rcv_packet(dp, s);
}

// IPv6 from the router to all nodes with `ext` in front of the ICMPv6
// message `msg`, whose checksum is made right when `fix`.
std::vector<u8> packet(std::vector<u8> msg, bool fix, const std::vector<u8>& ext = {}, u8 source = 1) {
  std::vector<u8> p(40);
  put_be32(&p[0], 0x60000000u);
  put_be16(&p[4], u16(ext.size() + msg.size()));
  p[6] = ext.empty() ? 58 : 0;
  p[7] = 255;
  memcpy(&p[8], kRouter, 16);
  p[23] = source;
  memcpy(&p[24], kAllNodes, 16);
  if (fix && msg.size() >= 4) {
    put_be16(&msg[2], 0);
    put_be16(&msg[2], u16(~dp_csum_fold(dp_csum_partial(msg.data(), msg.size(),
                                                          dp_csum_ipv6_pseudo(p.data(), u32(msg.size()), 58)))));
  }
  p.insert(p.end(), ext.begin(), ext.end());
  p.insert(p.end(), msg.begin(), msg.end());
  return p;
}

u32 g_reports;
void count(void*, const u8*, u32, u32) { g_reports++; }

void run(u32 pkttype, const uint8_t* data, size_t size) {
  const size_t live = platform::alloc_live_count();
  datapipe* dp = dp_create(pkttype, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  const char* module = pkttype == DP_PKTTYPE_ETHER ? "ip6_ndisc" : "ip6_addrconf";
  if (!dp || dp_add_module(dp, module) || dp_add_module(dp, "ip6ctl") || dp_create_complete(dp))
    __builtin_trap();
  dp_setname(dp, "wan");
  dp_set_ipv6_linklocal(dp, kOwnLL, kRouter);
  dp_set_macaddr(dp, kMac);
  dp_ip6_set_mode(dp, 2);
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_START);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0: {
        std::vector<u8> m = {134, u8(op & 0x10 ? 1 : 0), 0, 0};
        std::vector<u8> fixed(12, 0);
        memcpy(fixed.data(), body, n < 12 ? n : 12);
        m.insert(m.end(), fixed.begin(), fixed.end());
        if (n > 12) m.insert(m.end(), body + 12, body + n);
        deliver(dp, packet(m, !(op & 8), {}, u8((op >> 5) + 1)));
        break;
      }
      case 1:
        deliver(dp, std::vector<u8>(body, body + n));
        break;
      case 2: {
        std::vector<u8> m = {n ? body[0] : u8(134), 0, 0, 0};
        if (n > 1) m.insert(m.end(), body + 1, body + n);
        deliver(dp, packet(m, true, op & 8 ? std::vector<u8>{58, 0, 1, 4, 0, 0, 0, 0} : std::vector<u8>{}));
        break;
      }
      case 3:
        platform::advance(u64(len % 8) * 1000);
        break;
      case 4: {
        static const dp_event ev[4] = {DP_IPV6_ADDRCONF_START, DP_IPV6_ADDRCONF_STOP, DP_IPV6_DISCONNECTED,
                                       DP_IPV6_LLDAD_START};
        const u8 k = n ? body[0] % 5 : 0;
        if (k < 4)
          dp_call_notifier(dp, ev[k]);
        else if (dp->ip6ctl.ra_needed)
          dp->ip6ctl.ra_needed(dp->ip6ctl.ra_needed_mod, n > 1 ? body[1] % 16 : 0);
        break;
      }
      case 5: {
        // A copy that ends where the area does.
        std::vector<u8> area(body, body + n);
        g_reports = 0;
        ip6_pref64_walk(area.data(), u32(area.size()), count, nullptr);
        if (g_reports > n / 16) __builtin_trap();
        break;
      }
      case 6: {
        std::vector<u8> area(body, body + n);
        const u8* table[IP6_NDISC_OPT_SLOTS];
        if (parse_options(table, area.data(), u32(area.size())) == 0)
          for (const u8* o : table)
            if (o && (o < area.data() || o + u32(o[1]) * 8 > area.data() + area.size())) __builtin_trap();
        break;
      }
      default:
        break;
    }
  });
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    return true;
  }();
  (void)ready;
  if (size > 8192) return 0;
  run(DP_PKTTYPE_RAWIP, data, size);
  run(DP_PKTTYPE_ETHER, data, size);
  return 0;
}
