// The DHCPv4 client against real servers: an Ethernet pipe with the client,
// its device end on a TAP in a namespace of the test where dnsmasq or
// kea-dhcp4 serves, in-process on the real-time clock. dnsmasq leases with
// the options a provider gives, renews at T1 and forgets the lease at the
// RELEASE; kea leases, renews at its renew timer and finds nothing
// malformed. Until the connection layer drives the client in knoltd, this
// is where it meets real servers. Needs root and /dev/net/tun (else exit
// 77); the servers are found or, under CI=true, their absence fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "host/wires.h"
#include "ipv4/dhcpc.h"
#include "ipv4/dhcpc_testing.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ipv6_ops.h"
#include "ipv4/dhcpoptions.h"
#include "platform/slab.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "tests/integration/tap_netns_testing.h"
#include "support/ctimer.h"

namespace {

using dhcpctest::routes_of;
using knoltwires::Bytes;

using netnstest::g_id;
using netnstest::Ns;
using netnstest::sh;
using netnstest::slurp;
using netnstest::wait_for;
const u8 kMac[6] = {0x02, 0x4b, 0x4e, 0x00, 0x00, 0x01};

// A peer in the background, stopped by its PID.
struct Peer {
  int pid = 0;
  Peer(const std::string& cmd, const std::string& log) {
    std::string line;
    FILE* p = popen(("sh -c '" + cmd + " >" + log + " 2>&1 & echo $!'").c_str(), "r");
    char buf[32] = {};
    if (p && fgets(buf, sizeof buf, p)) pid = atoi(buf);
    if (p) pclose(p);
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && kill(pid, 0) == 0; i++) usleep(20000);
      kill(pid, SIGKILL);
    }
  }
};


size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}


// The pipe and its device end on the TAP: what the pipe sends goes out on
// the wire, IPv4 frames from the wire go to the client's receive slot.
struct Client {
  std::string dev;
  datapipe* dp = nullptr;
  dhcpc* c = nullptr;
  dpmod* arp = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Bytes> sent;
  std::vector<std::string> domains;
  std::vector<std::string> reports;
  std::vector<u32> errors;
  std::atomic<int> renews{0};

  static void out(void* a, sk_buff* s) {
    auto* self = static_cast<Client*>(a);
    Bytes f(s->data, s->data + s->len);
    kfree_skb(s);
    {
      std::lock_guard<std::mutex> g(self->mu);
      self->sent.push_back(f);
    }
    knoltwires::netdev_send(self->dev, f, false, 0, 0);
  }
  static void drop(void*, sk_buff* s, u32) { kfree_skb(s); }
  static void host(void*, sk_buff* s) { kfree_skb(s); }

  explicit Client(const std::string& d) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, host, drop, nullptr);
    // ARP at the device end, as on the connection's pipe: the server's
    // unicast answers to a renewal need the leased address resolved.
    if (!dp || dp_add_module(dp, "etherarp") < 0 || dp_add_module(dp, "dhcpc") < 0 ||
        dp_add_module(dp, "ip_6to4") < 0 || dp_add_module(dp, "ip6_6to4") < 0 || dp_create_complete(dp) < 0)
      return;
    dp_setname(dp, "wan");
    dp_set_macaddr(dp, kMac);
    dp_set_snd_mtu(dp, 1500);
    c = dhcpc_of(dp);
    arp = dp_module_get(dp, "etherarp");
    dp_dhcpc_set_dnsdomain_cb(
        dp,
        [](void* a, const char* t) {
          auto* self = static_cast<Client*>(a);
          std::lock_guard<std::mutex> g(self->mu);
          self->domains.emplace_back(t);
        },
        this);
    dp_dhcpc_set_renew_cb(dp, [](void* a) { static_cast<Client*>(a)->renews++; }, this);
    dp_dhcpc_set_uspinfo_cb(
        dp,
        [](void* a, const char* s25, const char*, const char*, const char*, const char*) {
          auto* self = static_cast<Client*>(a);
          std::lock_guard<std::mutex> g(self->mu);
          self->reports.push_back(std::string("usp ") + s25);
        },
        this);
    dp_dhcpc_set_dhcpoption_zerotouch_cb(
        dp,
        [](void* a, const char* t) {
          auto* self = static_cast<Client*>(a);
          std::lock_guard<std::mutex> g(self->mu);
          self->reports.push_back(std::string("zerotouch ") + t);
        },
        this);
    dp_set_errorcb(
        dp,
        [](datapipe*, void* a, int, u32, u32 code, const char*) {
          auto* self = static_cast<Client*>(a);
          std::lock_guard<std::mutex> g(self->mu);
          self->errors.push_back(code);
        },
        this);
    dpmodchain_connecting(&dp->ipv4chain);
    pump = std::thread([this] {
      while (!stop.load()) {
        netnstest::rcv_frames(dev, [this](sk_buff* s) { arp->desc->rcv_packet(arp, s); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~Client() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (dp) dp_destroy(dp);
  }
  u32 state() {
    dhcpc_enter(c);
    const u32 s = c->state;
    dhcpc_leave(c);
    return s;
  }
  size_t sent_of(u8 type, u32 daddr = 0) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const Bytes& f : sent) {
      if (f.size() < 14 + 28 + 240) continue;
      const u8* bootp = &f[14 + 28];
      dhcp_parsed_options t;
      const bool ok = dhcp_parse_options(&dhcpc_dhcp_env, bootp, u32(f.size() - 42), &t) == 0;
      if (ok && t.opt[53].val && t.opt[53].val[0] == type && (!daddr || get_be32(&f[14 + 16]) == daddr)) n++;
      dhcp_free_options(&dhcpc_dhcp_env, &t);
    }
    return n;
  }
};

class DhcpcNetns : public netnstest::TapNetnsTest {
 protected:
  DhcpcNetns() : TapNetnsTest("dhcpc_netns", kMac, "DHCPC_NETNS_KEEP") {}
  // A namespace of the test with the TAP in it, holding the server's
  // address; null when it could not be made.
  const Ns* wire(const char* tag) { return TapNetnsTest::wire(tag, "192.0.2.1/24"); }
  // kea-dhcp4 in the namespace serving the pool, its leases in memfile in
  // the test's directory (kept across restarts); null when it did not start.
  std::unique_ptr<Peer> start_kea(const Ns& w, const std::string& pool) {
    const std::string kea = platform::testing::find_tool("kea-dhcp4");
    const std::string conf = dir + "/kea.json";
    {
      std::ofstream f(conf);
      f << "{\"Dhcp4\": {\"interfaces-config\": {\"interfaces\": [\"" << eth << "\"]},"
        << "\"lease-database\": {\"type\": \"memfile\", \"persist\": true, \"name\": \"" << dir
        << "/leases.csv\"}, \"authoritative\": true,"
        << "\"valid-lifetime\": 30, \"renew-timer\": 5, \"rebind-timer\": 10,"
        << "\"subnet4\": [{\"subnet\": \"192.0.2.0/24\", \"pools\": [{\"pool\": \"" << pool << "\"}],"
        << "\"option-data\": [{\"name\": \"routers\", \"data\": \"192.0.2.1\"},"
        << "{\"name\": \"domain-name-servers\", \"data\": \"192.0.2.53\"},"
        // Raw data where the server has no name for the option: 6rd, one
        // PCP server list, USP under its enterprise (kea sends the first
        // enterprise of option 125 only).
        << "{\"code\": 212, \"csv-format\": false, \"always-send\": true,"
        << " \"data\": \"082020010db8000000000000000000000000c0000220\"},"
        << "{\"code\": 158, \"csv-format\": false, \"always-send\": true, \"data\": \"04c0000210\"},"
        << "{\"code\": 125, \"csv-format\": false, \"always-send\": true,"
        << " \"data\": \"00000de90919077573703a2f2f78\"}]}],"
        << "\"loggers\": [{\"name\": \"kea-dhcp4\", \"severity\": \"DEBUG\", \"debuglevel\": 40,"
        << "\"output_options\": [{\"output\": \"" << dir << "/kea.log\"}]}]}}\n";
    }
    sh("rm -f " + dir + "/kea.log");
    auto p = std::make_unique<Peer>(
        "env KEA_PIDFILE_DIR=" + dir + " KEA_LOCKFILE_DIR=" + dir + " " + w.exec(kea + " -c " + conf),
        dir + "/kea.out");
    if (p->pid <= 0 ||
        !wait_for([&] { return slurp(dir + "/kea.log").find("DHCP4_STARTED") != std::string::npos; }, 20)) {
      ADD_FAILURE() << slurp(dir + "/kea.out") << slurp(dir + "/kea.log");
      return nullptr;
    }
    return p;
  }
  // A namespace of the test with kea serving the first pool.
  std::unique_ptr<Peer> kea_in(const char* tag) {
    return wire(tag) ? start_kea(*ns, "192.0.2.100 - 192.0.2.150") : nullptr;
  }
  // The client connected and bound within 30 seconds.
  bool bound(Client* cl) {
    if (!cl->c || dp_dhcpc_connect(cl->dp) != 0) return false;
    if (wait_for([&] { return cl->state() == DHCPC_BOUND; }, 30)) return true;
    ADD_FAILURE() << "not bound\n" << slurp(dir + "/kea.log") << slurp(dir + "/dnsmasq.log");
    return false;
  }
};

TEST_F(DhcpcNetns, DnsmasqLeasesRenewsAndForgetsAtRelease) {
  const std::string dnsmasq = platform::testing::find_tool("dnsmasq");
  REQUIRE_TOOL(!dnsmasq.empty(), "dnsmasq");
  const Ns* ns_w = wire("w");
  ASSERT_TRUE(ns_w);
  const Ns& w = *ns_w;
  const std::string leases = dir + "/leases";
  Peer server(w.exec(dnsmasq + " --no-daemon --conf-file=/dev/null --port=0 --user=root --bind-interfaces"
                               " --interface=" + eth + " --dhcp-range=192.0.2.100,192.0.2.150,255.255.255.0,2m"
                               " --dhcp-leasefile=" + leases + " --no-ping --dhcp-authoritative --log-dhcp"
                               " --dhcp-option=3,192.0.2.1 --dhcp-option=6,192.0.2.53,192.0.2.54"
                               " --dhcp-option=15,example.net --dhcp-option=26,1400 --dhcp-option=42,192.0.2.123"
                               " --dhcp-option=121,10.0.0.0/8,192.0.2.1"),
              dir + "/dnsmasq.log");
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(wait_for([&] { return slurp(dir + "/dnsmasq.log").find("DHCP, IP range") != std::string::npos; }, 10))
      << slurp(dir + "/dnsmasq.log");
  Client cl(eth);
  ASSERT_TRUE(bound(&cl));

  const u32 addr = be32_to_cpu(dp_get_snd_ipaddr(cl.dp));
  EXPECT_GE(addr, 0xC0000264u);
  EXPECT_LE(addr, 0xC0000296u);
  EXPECT_EQ(dp_get_netmask(cl.dp), cpu_to_be32(0xFFFFFF00));
  EXPECT_EQ(dp_get_gateway(cl.dp), cpu_to_be32(0xC0000201));
  be32 d1{}, d2{}, n1{}, n2{};
  dp_get_ipv4_dnsservers(cl.dp, &d1, &d2);
  EXPECT_EQ(d1, cpu_to_be32(0xC0000235));
  EXPECT_EQ(d2, cpu_to_be32(0xC0000236));
  dp_get_ntp_servers(cl.dp, &n1, &n2);
  EXPECT_EQ(n1, cpu_to_be32(0xC000027B));
  EXPECT_EQ(dp_get_snd_mtu(cl.dp), 1400);
  std::vector<std::string> r = routes_of(cl.dp);
  std::sort(r.begin(), r.end());
  EXPECT_EQ(r, (std::vector<std::string>{"2 10.0.0.0/8 192.0.2.1", "4 192.0.2.0/24 0.0.0.0",
                                         "5 192.0.2.53/32 0.0.0.0", "5 192.0.2.54/32 0.0.0.0"}));
  {
    std::lock_guard<std::mutex> g(cl.mu);
    EXPECT_EQ(cl.domains, std::vector<std::string>{"example.net"});
  }
  EXPECT_NE(slurp(leases).find("02:4b:4e:00:00:01"), std::string::npos);

  // T1 of the two-minute lease: a unicast REQUEST, ACKed, the renewal
  // reported once.
  ASSERT_TRUE(wait_for([&] { return cl.renews.load() == 1; }, 75)) << slurp(dir + "/dnsmasq.log");
  EXPECT_EQ(cl.sent_of(DHCPREQUEST, 0xC0000201), 1u);
  EXPECT_EQ(cl.state(), u32(DHCPC_BOUND));

  // A FORCERENEW without authentication changes nothing, from another
  // source or from the server's own address (scapy in the namespace sends
  // both): each is counted as dropped and no REQUEST follows.
  if (platform::testing::have_scapy()) {
    auto forcerenew = [&](const char* src) {
      char leased[20];
      snprintf(leased, sizeof leased, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
      const std::string py = "from scapy.all import *\n"
                             "p=Ether(dst='02:4b:4e:00:00:01')/IP(src='" + std::string(src) + "',dst='" + leased +
                             "')/UDP(sport=67,dport=68)/BOOTP(op=2,chaddr=bytes.fromhex('024b4e000001'),xid=7)/"
                             "DHCP(options=[('message-type','force_renew'),'end'])\n"
                             "sendp(p,iface='" + eth + "',verbose=0)\n";
      return sh(w.exec("timeout 20 /usr/bin/python3 -c \"" + py + "\""));
    };
    const size_t before = cl.sent_of(DHCPREQUEST, 0xC0000201);
    auto dropped = [&] { return __atomic_load_n(&cl.c->forcerenew_dropped, __ATOMIC_RELAXED); };
    ASSERT_TRUE(forcerenew("192.0.2.9"));
    EXPECT_TRUE(wait_for([&] { return dropped() == 1; }, 10));
    ASSERT_TRUE(forcerenew("192.0.2.1"));
    EXPECT_TRUE(wait_for([&] { return dropped() == 2; }, 10));
    EXPECT_EQ(cl.sent_of(DHCPREQUEST, 0xC0000201), before);
    EXPECT_EQ(cl.renews.load(), 1);
    EXPECT_EQ(cl.state(), u32(DHCPC_BOUND));
  } else {
    REQUIRE_TOOL(false, "scapy (python3-scapy)");
  }

  // The owner's disconnect: a RELEASE, and dnsmasq forgets the lease.
  ASSERT_EQ(dp_dhcpc_stop(cl.dp), 0);
  EXPECT_EQ(cl.sent_of(DHCPRELEASE, 0xC0000201), 1u);
  EXPECT_TRUE(wait_for([&] { return slurp(leases).find("02:4b:4e:00:00:01") == std::string::npos; }, 10))
      << slurp(leases);
}

TEST_F(DhcpcNetns, KeaLeasesAndRenewsWithNothingMalformed) {
  REQUIRE_TOOL(!platform::testing::find_tool("kea-dhcp4").empty(), "kea-dhcp4");
  std::unique_ptr<Peer> server = kea_in("k");
  ASSERT_TRUE(server);
  Client cl(eth);
  dp_ip6_set_mode(cl.dp, 7);  // 6rd: the control takes the 6rd option
  ASSERT_TRUE(bound(&cl));
  EXPECT_EQ(dp_get_gateway(cl.dp), cpu_to_be32(0xC0000201));
  EXPECT_EQ(cl.c->t1, 5u);
  EXPECT_EQ(cl.c->t2, 10u);
  {
    std::lock_guard<std::mutex> g(cl.mu);
    EXPECT_EQ(cl.reports, std::vector<std::string>{"usp usp://x"});
  }
  // The IPv6 control took the PCP server and handed 6rd on to the tunnel.
  const ip6_6to4_state* sixrd = dp_ip6_6to4_state(cl.dp);
  ASSERT_NE(sixrd, nullptr);
  EXPECT_EQ(u32(sixrd->mode), u32(IP6_6TO4_6RD));
  EXPECT_EQ(u32(sixrd->remote4), u32(cpu_to_be32(0xC0000220)));
  EXPECT_EQ(sixrd->prefixlen6rd * 100 + sixrd->masklen, 32 * 100 + 8);
  EXPECT_EQ(cl.dp->ip6ctl.pcp_server4_dhcpv4, cpu_to_be32(0xC0000210));
  // The renewal at 5 s.
  ASSERT_TRUE(wait_for([&] { return cl.renews.load() >= 1; }, 15)) << slurp(dir + "/kea.log");
  EXPECT_GE(cl.sent_of(DHCPREQUEST, 0xC0000201), 1u);
  ASSERT_EQ(dp_dhcpc_stop(cl.dp), 0);
  const std::string log = slurp(dir + "/kea.log");
  // The OFFER, the two leases given and the RELEASE taken.
  EXPECT_NE(log.find("DHCP4_LEASE_ADVERT"), std::string::npos) << log;
  EXPECT_GE(count(log, "DHCP4_LEASE_ALLOC"), 2u) << log;
  EXPECT_TRUE(wait_for([&] { return slurp(dir + "/kea.log").find("DHCP4_RELEASE") != std::string::npos; }, 5));
  for (const char* bad : {"malformed", "MALFORMED", "DHCP4_PACKET_DROP"})
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}


// kea away at T1 and back before T2: the broadcast REQUEST of rebinding is
// ACKed. Away for good: the lease ends (code 1). (kea 2.2 answers a
// renewal for an address outside its new pool with silence, not a NAK:
// the NAK is the in-process tests'.)
TEST_F(DhcpcNetns, KeaRebindsAndLetsTheLeaseEnd) {
  REQUIRE_TOOL(!platform::testing::find_tool("kea-dhcp4").empty(), "kea-dhcp4");
  std::unique_ptr<Peer> server = kea_in("r");
  ASSERT_TRUE(server);
  const Ns& w = *ns;
  Client cl(eth);
  ASSERT_TRUE(bound(&cl));
  auto errors = [&] {
    std::lock_guard<std::mutex> g(cl.mu);
    return cl.errors;
  };
  server.reset();
  ASSERT_TRUE(wait_for([&] { return cl.state() == DHCPC_RENEWING; }, 10));
  server = start_kea(w, "192.0.2.100 - 192.0.2.150");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { return cl.renews.load() == 1; }, 15));
  EXPECT_GE(cl.sent_of(DHCPREQUEST, 0xFFFFFFFF), 2u);  // the first REQUEST and the rebinding one
  EXPECT_EQ(cl.state(), u32(DHCPC_BOUND));

  server.reset();
  EXPECT_TRUE(wait_for([&] { return cl.state() == DHCPC_STOPPED; }, 40));
  EXPECT_EQ(errors(), std::vector<u32>{1});
  EXPECT_EQ(dp_get_snd_ipaddr(cl.dp), be32{});
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "kd"); }
