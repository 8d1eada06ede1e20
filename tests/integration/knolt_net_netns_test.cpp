// The module's LAN-facing routing device "lan0" in-process, mirrored by the
// wires' --lan-tun into a namespace L of the test: a UDP datagram sent from
// L into lan0 shows at packet-trace point 0 (read from "knoltptrace" and
// decoded by tshark), and an IPv4 UDP packet that an interface's pipe
// delivers (dslcb_recv_ip_packet) reaches a socket in L with the receive
// NAPI on, with it off and through the ingress-shaping device "ing0".
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_dslcb.h"
#include "core/knolt_net.h"
#include "datapipe/datapipe.h"
#include "host/wires.h"
#include "platform/chardev.h"
#include "platform/netdevice.h"
#include "platform/sched.h"
#include "platform/tez_pa.h"
#include "platform/testing/device_files.h"
#include "platform/testing/frames.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "support/kmod_packettrace.h"
#include "tests/integration/netns_testing.h"

namespace {

using Bytes = std::vector<u8>;

using namespace netnstest;

void pipe_free(void*, sk_buff* skb) { kfree_skb(skb); }
void pipe_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

sk_buff* udp_packet(const std::string& text) {
  const Bytes payload(text.begin(), text.end());
  // 198.51.100.7:5000 -> 192.0.2.2:5001
  Bytes ip = platform::testing::ipv4_udp({0xC6336407, 0xC0000202, 5000, 5001, 1}, payload);
  sk_buff* skb = dev_alloc_skb(unsigned(ip.size()) + 32);
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, unsigned(ip.size())), ip.data(), ip.size());
  return skb;
}

TEST(KnoltNetNetns, LanDeviceMeetsTheNamespace) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  Ns l("l");
  knoltwires::Spec mirror{knoltwires::Kind::lantun, "lan0", l.name};
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({mirror}, "", &err)) << err;
  ASSERT_EQ(init_module(), 0);
  struct Stop {
    ~Stop() {
      cleanup_module();
      knoltwires::wires_stop();
    }
  } stop;

  // The routing record "lan0" with its pipe and device, as the set-up
  // command makes it.
  netiface* rec = &dslglob.netifaces[0];
  snprintf(rec->name, sizeof rec->name, "lan0");
  rec->pipe = dp_create(DP_PKTTYPE_RAWIP, 0, rec, pipe_free, pipe_drop, pipe_free, rec, pipe_free, pipe_drop,
                        pipe_free);
  ASSERT_NE(rec->pipe, nullptr);
  ASSERT_EQ(dp_setname(rec->pipe, "datapipe-lan0"), 0);
  ASSERT_EQ(dp_create_complete(rec->pipe), 0);
  ASSERT_EQ(knolt_netiface_create_dev(rec), 0);
  knolt_net_attach();
  ASSERT_TRUE(wait_for([&] { return sh("ip -n " + l.name + " link show lan0 >/dev/null 2>&1"); }));
  ASSERT_TRUE(sh("ip -n " + l.name + " link set lan0 up"));
  ASSERT_TRUE(sh("ip -n " + l.name + " addr add 192.0.2.2/24 dev lan0"));
  ASSERT_TRUE(sh("ip -n " + l.name + " route add 198.51.100.0/24 dev lan0"));

  // L -> lan0: the datagram is traced at point 0 on its way to the pipe.
  {
    platform::UserImage img(64 * 1024);
    platform::testing::DeviceFiles files(&img);
    platform::devfile* f = files.open(KMOD_PACKETTRACE_DEVNAME, KMOD_PACKETTRACE_ROUTER, O_RDONLY | O_NONBLOCK);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(sh(l.exec("/usr/bin/python3 -c \"import socket;s=socket.socket(socket.AF_INET,"
                          "socket.SOCK_DGRAM);s.sendto(b'to the wan',('198.51.100.7',4711))\"")));
    ASSERT_TRUE(wait_for([&] { return rec->stats.tx_packets >= 1; }));
    Bytes stream = files.drain(f, 4096);
    files.close(f);
    const std::string path = platform::testing::temp_file("lan0trace");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    auto fields = platform::testing::run_lines(tshark + " -r " + path +
                                               " -T fields -E separator=, -e ip.src -e ip.dst -e udp.dstport"
                                               " -Y udp");
    unlink(path.c_str());
    ASSERT_FALSE(fields.empty()) << stream.size() << " bytes captured";
    EXPECT_EQ(fields.back(), "192.0.2.2,198.51.100.7,4711");
  }

  // A packet the WAN side delivers reaches the socket in L: with NAPI,
  // without it, and through "ing0".
  dslinterface iface{};
  iface.number = 0;
  iface.netiface = rec;
  UdpListener udp(l, "192.0.2.2", 5001, 3);
  ASSERT_EQ(udp.line(), "ready");
  struct Case {
    const char* text;
    u8 napi;
    int shaping;
  } const cases[] = {{"napi on", 1, 0}, {"napi off", 0, 0}, {"through ing0", 1, 1}};
  auto shaped = [] {
    const int pid = tez_pa_netdev_pid(knolt.ingress_dev);
    for (const auto& p : platform::tez_pa::ports())
      if (p.pid == pid) return p.snooped;
    return ~0u;
  };
  for (const Case& c : cases) {
    rec->rx_napi = c.napi;
    WRITE_ONCE(knolt.with_ingress_shaping, c.shaping);
    const unsigned before = shaped();
    local_bh_disable();
    dslcb_recv_ip_packet(&iface, udp_packet(c.text));
    local_bh_enable();
    EXPECT_EQ(udp.line(), c.text);
    EXPECT_EQ(shaped() - before, unsigned(c.shaping)) << c.text;  // the accelerator saw it leave ing0
  }
  WRITE_ONCE(knolt.with_ingress_shaping, 0);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "kn"); }
