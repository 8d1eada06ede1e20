// Two WAN connections against real kernels, in-process: the module is
// loaded, Ethernet ports wan0 and wan1 are TAPs in namespaces W0 and W1,
// one slot on each carries an Internet RBE interface (192.0.2.2 behind
// 192.0.2.1, 198.51.100.2 behind 198.51.100.1), both default routes of
// the LAN routing record "lan0", whose device is mirrored into namespace L
// (192.168.178.20). The interfaces are set up through the DSL interface
// layer's own functions, as the core's commands do it; the weights 60 and
// 40 are set on the routing as the weight command sets them.
//   - 200 UDP flows from L arrive each at the WAN that the output hash and
//     the slot table predict, from that interface's own address;
//   - a send-high deny of TCP port 23 lets nothing arrive and counts
//     reason 6, a reject refuses L's connect;
//   - with the NetBIOS filter on a datagram to UDP 137 never arrives, with
//     it off it does;
//   - a packet from the WAN with the interface's own address as source
//     never reaches the LAN.
// Peers are bounded by `timeout`; namespaces and wires go at the end.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/netiface.h"
#include "core/knolt.h"
#include "core/knolt_ethvcc.h"
#include "core/knolt_net.h"
#include "datapipe/dphelper.h"
#include "host/wires.h"
#include "nat/iproute.h"
#include "platform/netdevice.h"
#include "platform/testing/frames.h"
#include "platform/testing/pcap_file.h"
#include "rules/ipaccess.h"
#include "tests/integration/netns_testing.h"

namespace {

using namespace netnstest;
using Bytes = std::vector<u8>;

const u8 kMac[2][6] = {{0x02, 0x4b, 0, 0, 2, 2}, {0x02, 0x4b, 0, 0, 3, 2}};
const char* const kOwn[2] = {"192.0.2.2", "198.51.100.2"};
const char* const kGw[2] = {"192.0.2.1", "198.51.100.1"};
const u32 kOwnAddr[2] = {0xC0000202u, 0xC6336402u};
const u32 kGwAddr[2] = {0xC0000201u, 0xC6336401u};
const char* kServer = "203.0.113.9";
const u32 kServerAddr = 0xCB007109u, kLanHost = 0xC0A8B214u;

// A UDP receiver in a namespace: "src payload" per datagram until it has
// been idle for `idle` seconds.
struct Collector {
  FILE* p = nullptr;
  Collector(const Ns& ns, int port, int idle = 4) {
    const std::string py = "import socket\n"
                           "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "s.bind(('0.0.0.0'," + std::to_string(port) + "))\n"
                           "s.settimeout(" + std::to_string(idle) + ")\n"
                           "print('ready',flush=True)\n"
                           "try:\n"
                           "  while True:\n"
                           "    d,a=s.recvfrom(2048)\n"
                           "    print(a[0]+' '+d.decode(),flush=True)\n"
                           "except socket.timeout:\n"
                           "  pass\n";
    p = popen(ns.exec("timeout 60 /usr/bin/python3 -c \"" + py + "\"").c_str(), "r");
  }
  std::string line() { return read_line(p); }
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    for (std::string l = line(); !l.empty(); l = line()) out.push_back(l);
    return out;
  }
  ~Collector() {
    if (p) pclose(p);
  }
};

class RoutingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    l_ = std::make_unique<Ns>("l");
    for (int i = 0; i < 2; i++) w_[i] = std::make_unique<Ns>("w" + std::to_string(i));
    std::vector<knoltwires::Spec> specs = {{knoltwires::Kind::eth, "wan0", w_[0]->name},
                                           {knoltwires::Kind::eth, "wan1", w_[1]->name},
                                           {knoltwires::Kind::lantun, "lan0", l_->name}};
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start(specs, "", &err)) << err;
    wires_ = true;
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    for (int i = 0; i < 2; i++) {
      const std::string n = w_[i]->name, dev = "wan" + std::to_string(i);
      ASSERT_TRUE(sh("ip -n " + n + " link set " + dev + " up && ip -n " + n + " addr add " + kGw[i] + "/24 dev " +
                     dev + " && ip -n " + n + " addr add " + kServer + "/32 dev lo"));
    }

    // The LAN record and its device, as the set-up command makes them.
    lan_.name = lan_name_;
    lan_.ipaddr = cpu_to_be32(0xC0A8B201u);
    lan_.netmask = cpu_to_be32(0xFFFFFF00u);
    ASSERT_EQ(knolt_create_netifaces(&lan_, nullptr), 0);
    rec_ = &dslglob.netifaces[0];
    ASSERT_EQ(knolt_netiface_create_dev(rec_), 0);
    knolt_net_attach();
    ASSERT_TRUE(wait_for([&] { return sh("ip -n " + l_->name + " link show lan0 >/dev/null 2>&1"); }));
    ASSERT_TRUE(sh("ip -n " + l_->name + " link set lan0 up && ip -n " + l_->name +
                   " addr add 192.168.178.20/24 dev lan0 && ip -n " + l_->name + " route add default dev lan0"));

    // A slot on each port and an Internet interface on each slot.
    knolt.syncgroups[0].insync = 1;
    for (int i = 0; i < 2; i++) {
      net_device* dev = dev_get_by_name(&init_net, i ? "wan1" : "wan0");
      ASSERT_NE(dev, nullptr);
      dev_put(dev);
      MutexGuard g(&knolt_vcc_mutex);
      const int nr = knolt_vcc_alloc(i ? "wanb" : "wana", DSLENCAP_RBE, 0, 0);
      ASSERT_GE(nr, 0);
      vcc_[i] = &knolt.vccs[nr];
      ASSERT_EQ(knolt_ethervcc_attach(vcc_[i], &init_net, dev->ifindex, DSLENCAP_RBE, nullptr, nullptr), 0);
    }
    for (int i = 0; i < 2; i++) {
      dslifaceconfig& c = cfg_[i];
      snprintf(names_[i], sizeof names_[i], i ? "internet2" : "internet");
      c.name = names_[i];
      c.enabled = 1;
      c.dsl_encap = DSLENCAP_RBE;
      c.weight = u8(i ? 40 : 60);
      c.etherencapcfg.ipaddr = cpu_to_be32(kOwnAddr[i]);
      c.etherencapcfg.netmask = cpu_to_be32(0xFFFFFF00u);
      c.etherencapcfg.gateway = cpu_to_be32(kGwAddr[i]);
      iface_[i] = dslinterface_create(u32(i), &c, kMac[i], kMac[i], &lan_, nullptr, nullptr, 0, 0);
      ASSERT_NE(iface_[i], nullptr);
      ASSERT_EQ(dslinterface_attach_vcc(iface_[i], vcc_[i]), 0);
      ASSERT_EQ(dslinterface_finish_setup(iface_[i]), 0);
      dslinterface_showtime(iface_[i], 0);  // static: connected as the line comes up
      ASSERT_TRUE(iface_[i]->connected_ipv4);
      // The weight command's effect on the routing.
      ASSERT_EQ(dp_iproute_default_route_set_weight(rec_->pipe, iface_[i]->pipe, i ? 40 : 60), 0);
    }
    ctx_ = iproute_ctx_of(rec_->pipe);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(ctx_->ndefault, 2u);
  }
  void TearDown() override {
    for (dslinterface*& i : iface_)
      if (i) {
        dslinterface_detach_vcc(i);
        dslinterface_destroy(i);
        i = nullptr;
      }
    if (loaded_) {
      knolt_create_netifaces(nullptr, nullptr);
      for (knolt_vcc* v : vcc_)
        if (v) {
          MutexGuard g(&knolt_vcc_mutex);
          knolt_vcc_free(v);
        }
    }
    if (wires_) knoltwires::wires_stop();
    l_.reset();
    for (auto& w : w_) w.reset();
    if (loaded_) cleanup_module();
  }

  // The WAN (0 or 1) the routing picks for a UDP flow from L.
  int predicted(u16 sport, u16 dport) const {
    const Bytes ip = platform::testing::ipv4_udp({kLanHost, kServerAddr, sport, dport, 1}, Bytes(8, 'x'));
    const u32 h = dphelper_output_hash_v4(ip.data(), 17, ip.data() + 20);
    const iprouteset* r = ctx_->default_hash[h % IPROUTE_DEFAULT_SLOTS];
    return r && r->target == iface_[1]->pipe ? 1 : 0;
  }
  // Sends UDP datagrams from L: (source port, destination port, payload).
  void send_udp(const std::vector<std::tuple<u16, u16, std::string>>& d) {
    std::string py = "import socket,time\n";
    for (const auto& [sp, dp, text] : d)
      py += "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
            "s.bind(('192.168.178.20'," + std::to_string(sp) + "));s.sendto(b'" + text + "',('" + kServer + "'," +
            std::to_string(dp) + "));s.close();time.sleep(0.002)\n";
    const std::string path = platform::testing::temp_file("routing_send") + ".py";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(py.c_str(), f);
    fclose(f);
    EXPECT_TRUE(sh(l_->exec("timeout 30 /usr/bin/python3 " + path)));
    unlink(path.c_str());
  }
  // Resolves both gateways: one datagram per WAN until each has come.
  void warm_up() {
    for (int w = 0; w < 2; w++) {
      u16 sp = 20000;
      while (predicted(sp, 9000) != w) sp++;
      Collector c(*w_[w], 9000, 2);
      ASSERT_EQ(c.line(), "ready");
      for (int i = 0; i < 5; i++) send_udp({{sp, 9000, "warm"}});
      EXPECT_FALSE(c.rest().empty()) << "wan" << w << " unreachable";
    }
  }

  char lan_name_[8] = "lan0";
  char names_[2][16] = {};
  ifaceconfig lan_{};
  dslifaceconfig cfg_[2]{};
  dslinterface* iface_[2] = {};
  knolt_vcc* vcc_[2] = {};
  netiface* rec_ = nullptr;
  iproute_ctx* ctx_ = nullptr;
  bool loaded_ = false, wires_ = false;
  std::unique_ptr<Ns> l_, w_[2];
};

TEST_F(RoutingNetns, FlowsFollowTheSlotTableFromEachPipesAddress) {
  u32 slots[2] = {};
  for (const iprouteset* r : ctx_->default_hash) slots[r && r->target == iface_[1]->pipe]++;
  EXPECT_EQ(slots[0], 15u);
  EXPECT_EQ(slots[1], 10u);
  warm_up();
  Collector c0(*w_[0], 9999), c1(*w_[1], 9999);
  ASSERT_EQ(c0.line(), "ready");
  ASSERT_EQ(c1.line(), "ready");
  std::vector<std::tuple<u16, u16, std::string>> flows;
  for (u16 i = 0; i < 200; i++) flows.emplace_back(u16(30000 + i), 9999, "f" + std::to_string(i));
  send_udp(flows);
  std::map<std::string, int> seen;
  int wrong_source = 0;
  for (int w = 0; w < 2; w++)
    for (const std::string& l : (w ? c1 : c0).rest()) {
      const auto sp = l.find(' ');
      if (l.substr(0, sp) != kOwn[w]) wrong_source++;
      seen[l.substr(sp + 1)] = w;
    }
  EXPECT_EQ(wrong_source, 0);
  ASSERT_EQ(seen.size(), 200u);
  int at[2] = {}, mispredicted = 0;
  for (u16 i = 0; i < 200; i++) {
    const int w = seen["f" + std::to_string(i)];
    at[w]++;
    mispredicted += w != predicted(u16(30000 + i), 9999);
  }
  EXPECT_EQ(mispredicted, 0);
  EXPECT_GT(at[0], 0);
  EXPECT_GT(at[1], 0);
}

TEST_F(RoutingNetns, FirewallNetbiosAndOwnSource) {
  warm_up();
  // Send-high deny of TCP 23: nothing arrives, reason 6 counted.
  auto install = [&](const char* rule) {
    for (dslinterface* i : iface_) {
      ipaccessset* s = ipaccess_create_set("hout", IPACCESS_PERMIT, 1, 2);
      ipaccessrule* r = ipaccess_alloc_rule();
      ASSERT_EQ(ipaccess_parse(r, rule), 0);
      ASSERT_EQ(ipaccess_add_rulestruct(s, r), 0);
      dp_set_ipfw_snd_high(i->pipe, s);
    }
  };
  auto connect23 = [&] {
    const std::string py = "import socket\n"
                           "s=socket.socket();s.settimeout(3)\n"
                           "try:\n"
                           "  s.connect(('" + std::string(kServer) + "',23));print('connected')\n"
                           "except ConnectionRefusedError:\n"
                           "  print('refused')\n"
                           "except socket.timeout:\n"
                           "  print('timeout')\n";
    const auto out = platform::testing::run_lines(l_->exec("timeout 10 /usr/bin/python3 -c \"" + py + "\""));
    return out.empty() ? std::string("?") : out.back();
  };
  install("deny tcp any any eq 23");
  const u32 before = iface_[0]->pipe->dropcounter[6][0] + iface_[1]->pipe->dropcounter[6][0];
  EXPECT_EQ(connect23(), "timeout");
  EXPECT_GT(iface_[0]->pipe->dropcounter[6][0] + iface_[1]->pipe->dropcounter[6][0], before);
  install("reject tcp any any eq 23");
  EXPECT_EQ(connect23(), "refused");
  for (dslinterface* i : iface_) dp_set_ipfw_snd_high(i->pipe, nullptr);

  // NetBIOS name service: never with the filter on, through with it off.
  for (const u32 on : {1u, 0u}) {
    SCOPED_TRACE(on);
    for (dslinterface* i : iface_) dp_set_netbiosfilter(i->pipe, on);
    Collector c0(*w_[0], 137, 2), c1(*w_[1], 137, 2);
    ASSERT_EQ(c0.line(), "ready");
    ASSERT_EQ(c1.line(), "ready");
    send_udp({{137, 137, "nb"}});
    const size_t got = c0.rest().size() + c1.rest().size();
    EXPECT_EQ(got, on ? 0u : 1u);
  }

  // Our own address as source, from W0, to the LAN host: it never gets
  // there. The Ethernet access chain carries no reverse-path filter (the
  // VPN chains do, whose drops count reason 19); here the pipe refuses it
  // further up, as a packet no connection of ours expects.
  REQUIRE_TOOL(platform::testing::have_scapy(), "scapy");
  datapipe* dp = iface_[0]->pipe;
  auto rcv_drops = [&] {
    u32 n = 0;
    for (int r = 0; r < DP_DROP_COUNTERS; r++) n += dp->dropcounter[r][1];
    return n;
  };
  const u32 drops_before = rcv_drops();
  Collector lan(*l_, 7, 3);
  ASSERT_EQ(lan.line(), "ready");
  const std::string py = "from scapy.all import *\nconf.verb=0\n"
                         "sendp(Ether(dst='02:4b:00:00:02:02')/IP(src='192.0.2.2',dst='192.168.178.20')/UDP(sport=7,dport=7)"
                         "/Raw(b'spoof'),iface='wan0',count=3)\n";
  // scapy's import alone takes seconds on a loaded machine: the bound only
  // stops a hung sender.
  ASSERT_TRUE(sh(w_[0]->exec("timeout 60 /usr/bin/python3 -c \"" + py + "\"")));
  EXPECT_TRUE(wait_for([&] { return rcv_drops() >= drops_before + 3; }));
  EXPECT_TRUE(lan.rest().empty());
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "rt"); }
