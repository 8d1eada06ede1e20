// Test support for the gateways: a NAT pipe that hands a packet in at
// either end and gives back what left the other, and the TCP checksum
// summed from scratch.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "nat/ipmasq_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {

namespace gw {
constexpr u32 kH = 0xC0A8B214, kR = 0xCB007107;  // kHost, kRemote in host order
constexpr u8 kAck = 0x10, kPsh = 0x08, kSyn = 0x02;
}  // namespace gw

// 0 for a valid segment.
inline u16 tcp_sum(const dptest::Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u;
  const u32 len = u32(p.size() - ihl);
  return dptest::csum16(&p[ihl], len, dp_csum_partial(&p[12], 8, 0) + 6 + len);
}

class GwTest : public NatTest {
 protected:
  // From the WAN (device end) or the LAN (host end); empty when nothing
  // left the other end.
  dptest::Bytes through(bool from_wan, const dptest::Bytes& b) {
    dptest::Owner& o = from_wan ? rcv_ : snd_;
    const size_t n = o.packets.size();
    if (from_wan)
      dp_rcv_packet(dp, dptest::skb_of(b));
    else
      dp_snd_packet(dp, dptest::skb_of(b));
    return o.packets.size() > n ? o.packets.back() : dptest::Bytes{};
  }
};

// tshark's reading of `packets` (a raw IPv4 capture, in order) with
// `options`: its output lines.
inline std::vector<std::string> tshark_read(const std::string& tshark, const std::vector<dptest::Bytes>& packets,
                                            const std::string& options) {
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const dptest::Bytes& p : packets) f.add(p);
  const std::string path = platform::testing::temp_file("masqapp");
  if (!f.write(path)) return {};
  auto lines = platform::testing::run_lines(tshark + " -r " + path + " " + options);
  unlink(path.c_str());
  return lines;
}
inline std::vector<std::string> tshark_read(const std::string& tshark, const dptest::Bytes& packet,
                                            const std::string& options) {
  return tshark_read(tshark, std::vector<dptest::Bytes>{packet}, options);
}

}  // namespace nattest
