// The bridge-like pipe of the DHCPv4 server scenarios: an Ethernet pipe
// with ARP, the ping sender and the server, run in the test process with
// its device end on the TAP `dev` (the clients' side, 198.51.100.0/24,
// the pipe .1 and the pool from .2), the bridge's lease times 600/3600.
// Without the server (`with_dhcpd` false) it is the ping sender's pipe,
// whose gateway is .254. While `hold` is set, frames from the TAP wait;
// `replies_passed` counts the echo replies that reached the pipe's far end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "host/wires.h"
#include "ipv4/dhcpd.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/kernel_test.h"
#include "tests/integration/tap_netns_testing.h"

namespace dhcpdtest {

using knoltwires::Bytes;
inline const u8 kMac[6] = {0x02, 0x4b, 0x4e, 0x00, 0x00, 0x01};

struct Server {
  std::string dev;
  datapipe* dp = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::atomic<bool> hold{false};
  std::atomic<int> replies_passed{0};

  static void out(void* a, sk_buff* s) {
    Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    knoltwires::netdev_send(static_cast<Server*>(a)->dev, f, false, 0, 0);
  }
  static void drop(void*, sk_buff* s, u32) { kfree_skb(s); }
  static void drop_host(void* a, sk_buff* s) {
    // An IPv4 packet, with or without its Ethernet header.
    const u8* d = s->data;
    const u32 at = s->len >= 14 && d[12] == 0x08 && d[13] == 0x00 ? 14 : 0;
    const u32 icmp = s->len > at && (d[at] & 15) >= 5 ? at + (d[at] & 15) * 4 : s->len;
    if (icmp < s->len && (d[at] >> 4) == 4 && d[at + 9] == 1 && d[icmp] == 0) static_cast<Server*>(a)->replies_passed++;
    kfree_skb(s);
  }
  explicit Server(const std::string& d, bool with_dhcpd = true) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, drop_host, drop, nullptr);
    if (!dp || dp_add_module(dp, "etherarp") < 0 || dp_add_module(dp, "pinger") < 0 ||
        (with_dhcpd && dp_add_module(dp, "dhcpd") < 0) || dp_create_complete(dp) < 0) {
      if (dp) dp_destroy(dp);
      dp = nullptr;
      return;
    }
    dp_setname(dp, "bridge");
    dp_set_macaddr(dp, kMac);
    dp_set_ipaddr(dp, cpu_to_be32(0xC6336401), cpu_to_be32(0xC6336401));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
    dp_set_snd_mtu(dp, 1500);
    if (with_dhcpd) {
      dp_dhcpd_set_times(dp, 600, 3600);
      dp_dhcpd_set_dnsservers(dp, cpu_to_be32(0xC6336401), be32{});
      dp_dhcpd_set_gateway(dp, cpu_to_be32(0xC6336401));
      dp_dhcpd_set_range(dp, cpu_to_be32(0xC6336402), 20);
      dp_dhcpd_activate(dp);
    } else {
      dp_set_gateway(dp, cpu_to_be32(0xC63364FE));
    }
    dpmodchain_connected(&dp->ipv4chain);
    pump = std::thread([this] {
      while (!stop.load()) {
        if (hold.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        netnstest::rcv_frames(dev, [this](sk_buff* s) { dp_rcv_packet(dp, s); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Server() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (dp) dp_destroy(dp);
  }
  std::string leases() const {
    std::string out;
    dhcpd_procfs_show_leases(dp_module_get(dp, "dhcpd"), platform::testing::print_to_string, &out);
    return out;
  }
};

}  // namespace dhcpdtest
