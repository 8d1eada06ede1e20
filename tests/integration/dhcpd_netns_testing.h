// The bridge-like pipe of the DHCPv4 server scenarios: an Ethernet pipe
// with ARP, the ping sender and the server, run in the test process with
// its device end on the TAP `dev` (the clients' side, 198.51.100.0/24,
// the pipe .1 and the pool from .2), the bridge's lease times 600/3600.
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

namespace dhcpdtest {

using knoltwires::Bytes;
inline const u8 kMac[6] = {0x02, 0x4b, 0x4e, 0x00, 0x00, 0x01};

struct Server {
  std::string dev;
  datapipe* dp = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};

  static void out(void* a, sk_buff* s) {
    Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    knoltwires::netdev_send(static_cast<Server*>(a)->dev, f, false, 0, 0);
  }
  static void drop(void*, sk_buff* s, u32) { kfree_skb(s); }
  static void drop_host(void*, sk_buff* s) { kfree_skb(s); }
  explicit Server(const std::string& d) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, drop_host, drop, nullptr);
    if (!dp || dp_add_module(dp, "etherarp") < 0 || dp_add_module(dp, "pinger") < 0 ||
        dp_add_module(dp, "dhcpd") < 0 || dp_create_complete(dp) < 0)
      return;
    dp_setname(dp, "bridge");
    dp_set_macaddr(dp, kMac);
    dp_set_ipaddr(dp, cpu_to_be32(0xC6336401), cpu_to_be32(0xC6336401));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
    dp_set_snd_mtu(dp, 1500);
    dp_dhcpd_set_times(dp, 600, 3600);
    dp_dhcpd_set_dnsservers(dp, cpu_to_be32(0xC6336401), be32{});
    dp_dhcpd_set_gateway(dp, cpu_to_be32(0xC6336401));
    dp_dhcpd_set_range(dp, cpu_to_be32(0xC6336402), 20);
    dp_dhcpd_activate(dp);
    dpmodchain_connected(&dp->ipv4chain);
    pump = std::thread([this] {
      while (!stop.load()) {
        std::vector<Bytes> frames;
        knoltwires::netdev_recv(dev, &frames);
        for (const Bytes& f : frames) {
          if (f.size() < 14) continue;
          sk_buff* s = skb_alloc(unsigned(f.size()));
          if (!s) continue;
          memcpy(s->data, f.data(), f.size());
          dp_rcv_packet(dp, s);
        }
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
