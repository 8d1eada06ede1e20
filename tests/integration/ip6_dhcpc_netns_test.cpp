// The DHCPv6 client against real peers: an Ethernet pipe with the client,
// its device end on a TAP in a namespace of the test where radvd advertises
// with M set and kea-dhcp6 serves prefixes, in-process on the real-time
// clock. kea takes our SOLICIT and answers it with an ADVERTISE for our
// client identifier; dnsmasq advertising stateless service gets an
// INFORMATION-REQUEST and replies; with no server the SOLICITs back off
// 1.0-1.1 s, then about 2 and 4 s apart, as a live capture in the
// namespace sees them.
//
// The pipe has no neighbour discovery yet: the namespace is given our
// link-local address's MAC as a static neighbour, which is what our own
// advertisements will tell it. kea delegates a /56 with its excluded /64,
// renews it at T1 and takes our RELEASE; with its only prefix held for
// another client its ADVERTISE is not used. Needs
// root and /dev/net/tun (else exit 77); the peers are found or, under
// CI=true, their absence fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/skbsupport.h"
#include "host/wires.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/testing/pcap_file.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

using knoltwires::Bytes;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;
using netnstest::slurp;
using netnstest::wait_for;
namespace pt = platform::testing;

const u8 kMac[6] = {0x02, 0x4b, 0x4e, 0x00, 0x00, 0x06};
// The EUI-64 link-local address of kMac.
const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x4b, 0x4e, 0xff, 0xfe, 0x00, 0x00, 0x06};
const char kLinkLocalText[] = "fe80::4b:4eff:fe00:6";

// A peer in the background, stopped by its PID.
struct Peer {
  int pid = 0;
  Peer(const std::string& cmd, const std::string& log) {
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

// An IPv6/UDP frame from the wire: the DHCPv6 message, or null.
const u8* dhcpv6_of(const Bytes& f, size_t* len) {
  if (f.size() < 14 + 40 + 8 + 4 || get_be16(&f[12]) != 0x86DD || f[14 + 6] != 17) return nullptr;
  *len = f.size() - 62;
  return &f[62];
}

// The pipe with its device end on the TAP: what it sends goes out on the
// wire; frames from the wire are noted and given to the client's receive
// slot, which passes them on.
struct Client {
  std::string dev;
  datapipe* dp = nullptr;
  ip6_dhcpc_context* c = nullptr;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Bytes> sent, received;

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

  explicit Client(const std::string& d) : dev(d) {
    dp = dp_create(DP_PKTTYPE_ETHER, 0, this, out, drop, nullptr, this, drop_host, drop, nullptr);
    if (!dp || dp_add_module(dp, "ip6_dhcpc") < 0 || dp_create_complete(dp) < 0) return;
    dp_setname(dp, "wan");
    dp_set_macaddr(dp, kMac);
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    c = ip6_dhcpc_of(dp);
    pump = std::thread([this] {
      while (!stop.load()) {
        netnstest::rcv_frames(dev, [this](sk_buff* s) {
          {
            std::lock_guard<std::mutex> g(mu);
            received.emplace_back(s->data, s->data + s->len);
          }
          dpmod* m = c->instance;
          m->desc->rcv_packet(m, s);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  static void drop_host(void*, sk_buff* s) { kfree_skb(s); }
  ~Client() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (dp) dp_destroy(dp);
  }
  // The first received frame that `take` accepts, copied.
  template <typename F>
  bool got(F take, Bytes* out_frame = nullptr) {
    std::lock_guard<std::mutex> g(mu);
    for (const Bytes& f : received)
      if (take(f)) {
        if (out_frame) *out_frame = f;
        return true;
      }
    return false;
  }
  std::vector<Bytes> sent_copy() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
};

bool is_ra(const Bytes& f) {
  return f.size() >= 14 + 40 + 16 && get_be16(&f[12]) == 0x86DD && f[20] == 58 && f[54] == 134;
}

class Ip6DhcpcNetns : public netnstest::TapNetnsTest {
 protected:
  Ip6DhcpcNetns() : TapNetnsTest("ip6_dhcpc_netns", kMac, "IP6_DHCPC_NETNS_KEEP") {}

  // The namespace's side of the TAP with its link-local address usable
  // (no longer tentative: kea opens no socket on a tentative one) and our
  // link-local address known as a neighbour.
  const Ns* wire6(const char* tag) {
    const Ns* w = wire(tag);
    if (!w) return nullptr;
    sh(w->exec("sysctl -q -w net.ipv6.conf." + eth + ".forwarding=1"));
    const bool ready = wait_for(
        [&] {
          const auto lines = pt::run_lines(w->exec("ip -6 addr show dev " + eth + " scope link"));
          std::string all;
          for (const std::string& l : lines) all += l + "\n";
          return all.find("fe80") != std::string::npos && all.find("tentative") == std::string::npos;
        },
        10);
    if (!ready) return nullptr;
    sh("ip -n " + w->name + " -6 neigh replace " + kLinkLocalText + " lladdr 02:4b:4e:00:00:06 dev " + eth +
       " nud permanent");
    return w;
  }
  std::unique_ptr<Peer> start_radvd(const Ns& w) {
    const std::string radvd = pt::find_tool("radvd");
    const std::string conf = dir + "/radvd.conf";
    {
      std::ofstream f(conf);
      f << "interface " << eth << " {\n AdvSendAdvert on;\n AdvManagedFlag on;\n AdvOtherConfigFlag on;\n"
        << " MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n prefix 2001:db8:1::/64 {};\n};\n";
    }
    return std::make_unique<Peer>(w.exec(radvd + " -n -C " + conf + " -p " + dir + "/radvd.pid -m stderr"),
                                  dir + "/radvd.log");
  }
  // kea with the test's subnet: by default an address pool, a /40 of /56
  // prefixes and a DNS server, lifetimes of minutes.
  std::unique_ptr<Peer> start_kea(const Ns& w, const std::string& subnet = "") {
    const std::string kea = pt::find_tool("kea-dhcp6");
    const std::string conf = dir + "/kea6.json";
    {
      std::ofstream f(conf);
      f << "{\"Dhcp6\": {\"interfaces-config\": {\"interfaces\": [\"" << eth << "\"]},"
        << "\"server-id\": {\"type\": \"LLT\", \"persist\": false},"
        << "\"lease-database\": {\"type\": \"memfile\", \"persist\": true, \"name\": \"" << dir << "/leases6.csv\"},";
      if (subnet.empty())
        f << "\"preferred-lifetime\": 300, \"valid-lifetime\": 600, \"renew-timer\": 100, \"rebind-timer\": 200,"
          << "\"subnet6\": [{\"subnet\": \"2001:db8:1::/64\", \"interface\": \"" << eth << "\","
          << "\"pools\": [{\"pool\": \"2001:db8:1::100 - 2001:db8:1::1ff\"}],"
          << "\"pd-pools\": [{\"prefix\": \"2001:db8:100::\", \"prefix-len\": 40, \"delegated-len\": 56}],"
          << "\"option-data\": [{\"name\": \"dns-servers\", \"data\": \"2001:db8:1::53\"}]}],";
      else
        f << subnet << ",";
      f << "\"loggers\": [{\"name\": \"kea-dhcp6\", \"severity\": \"DEBUG\", \"debuglevel\": 55,"
        << "\"output_options\": [{\"output\": \"" << dir << "/kea6.log\"}]}]}}\n";
    }
    auto p = std::make_unique<Peer>(
        "env KEA_PIDFILE_DIR=" + dir + " KEA_LOCKFILE_DIR=" + dir + " " + w.exec(kea + " -c " + conf),
        dir + "/kea6.out");
    if (p->pid <= 0 ||
        !wait_for([&] { return slurp(dir + "/kea6.log").find("DHCP6_STARTED") != std::string::npos; }, 20)) {
      ADD_FAILURE() << slurp(dir + "/kea6.out") << slurp(dir + "/kea6.log");
      return nullptr;
    }
    return p;
  }
};

TEST_F(Ip6DhcpcNetns, KeaAnswersTheSolicitOfAnAdvertisementWithM) {
  REQUIRE_TOOL(!pt::find_tool("kea-dhcp6").empty(), "kea-dhcp6 (kea-dhcp6-server)");
  REQUIRE_TOOL(!pt::find_tool("radvd").empty(), "radvd");
  const Ns* w = wire6("w");
  ASSERT_TRUE(w);
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  auto radvd = start_radvd(*w);
  ASSERT_GT(radvd->pid, 0);
  std::unique_ptr<Peer> kea = start_kea(*w);
  ASSERT_TRUE(kea);

  // radvd's advertisement says M; the pipe's flags are set as the router
  // discovery module sets them from it.
  Bytes ra;
  ASSERT_TRUE(wait_for([&] { return cl.got(is_ra, &ra); }, 15)) << slurp(dir + "/radvd.log");
  ASSERT_TRUE(ra[14 + 40 + 5] & 0x80) << "M flag";
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_RECEIVED, true);
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_M, true);
  dp_set_ipv6_dhcpc_mode(cl.dp, 2);
  ASSERT_EQ(dp_set_ipv6_dhcpc_params(cl.dp, 1, 56, 0, 0, 0), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(cl.dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);

  // kea takes the SOLICIT from our link-local address ...
  EXPECT_TRUE(wait_for(
      [&] {
        const std::string log = slurp(dir + "/kea6.log");
        return log.find("DHCP6_BUFFER_RECEIVED") != std::string::npos && log.find(kLinkLocalText) != std::string::npos;
      },
      15))
      << slurp(dir + "/kea6.log");
  // ... and answers it: an ADVERTISE with our transaction id, our client
  // identifier and a /56 in our IA_PD.
  const std::vector<Bytes> sent = cl.sent_copy();
  ASSERT_FALSE(sent.empty());
  size_t n = 0;
  const u8* sol = dhcpv6_of(sent[0], &n);
  ASSERT_TRUE(sol);
  ASSERT_EQ(sol[0], DHCPV6_SOLICIT);
  Bytes adv;
  auto advertise = [&](const Bytes& f) {
    size_t len = 0;
    const u8* m = dhcpv6_of(f, &len);
    return m && m[0] == DHCPV6_ADVERTISE && memcmp(m + 1, sol + 1, 3) == 0;
  };
  ASSERT_TRUE(wait_for([&] { return cl.got(advertise, &adv); }, 10)) << slurp(dir + "/kea6.log");
  EXPECT_EQ(memcmp(&adv[0], kMac, 6), 0);
  EXPECT_EQ(memcmp(&adv[14 + 24], kLinkLocal, 16), 0);
  size_t alen = 0;
  const u8* m = dhcpv6_of(adv, &alen);
  const u8* end = m + alen;
  const u8* cid = find_option(cl.c->instance, D6O_CLIENTID, m + 4, end);
  ASSERT_TRUE(cid);
  EXPECT_EQ(option_eq(cid, cl.c->clientid), 1);
  const u8* pd = find_option(cl.c->instance, D6O_IA_PD, m + 4, end);
  ASSERT_TRUE(pd);
  EXPECT_EQ(memcmp(pd + 4, kMac + 2, 4), 0) << "IAID";
  const u8* pfx = find_option(cl.c->instance, D6O_IAPREFIX, pd + 16, pd + 4 + dhcpv6_option_len(pd));
  ASSERT_TRUE(pfx) << slurp(dir + "/kea6.log");
  EXPECT_EQ(pfx[12], 56);
  EXPECT_EQ(get_be16(pfx + 13), 0x2001);
  EXPECT_NE(slurp(dir + "/kea6.log").find("DHCP6_PACKET_SEND"), std::string::npos);
}

// What the pipe's owner heard: the client's errors and the AFTR name.
struct Errors {
  std::mutex mu;
  std::vector<std::pair<u32, std::string>> seen;
  std::string aftr;
  static void aftr_cb(datapipe*, void* a, ...) {
    va_list ap;
    va_start(ap, a);
    const char* name = va_arg(ap, const char*);
    va_end(ap);
    auto* e = static_cast<Errors*>(a);
    std::lock_guard<std::mutex> g(e->mu);
    e->aftr = name ? name : "";
  }
  std::string aftr_name() {
    std::lock_guard<std::mutex> g(mu);
    return aftr;
  }
  static void cb(datapipe*, void* a, int, u32 kind, u32 code, const char* text) {
    auto* e = static_cast<Errors*>(a);
    std::lock_guard<std::mutex> g(e->mu);
    if (kind == 2) e->seen.emplace_back(code, text ? text : "");
  }
  size_t count(u32 code) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& p : seen) n += p.first == code;
    return n;
  }
};

u32 state_of(const ip6_dhcpc_context* c) { return __atomic_load_n(&c->state, __ATOMIC_RELAXED); }

// The subnet of the lease runs: renew 10 s, rebind 16 s, preferred 20 s,
// valid 40 s; a /40 of /56 prefixes (or the `pd_pool` given) with an
// excluded /64 of subnet ID 1, an address pool, DNS, SNTP and the AFTR name.
std::string lease_subnet(const std::string& eth, const std::string& pd_pool, const std::string& extra = "") {
  return "\"renew-timer\": 10, \"rebind-timer\": 16, \"preferred-lifetime\": 20, \"valid-lifetime\": 40,"
         "\"subnet6\": [{\"subnet\": \"2001:db8:1::/64\", \"interface\": \"" + eth + "\", \"id\": 1,"
         "\"pools\": [{\"pool\": \"2001:db8:1::100 - 2001:db8:1::1ff\"}],"
         "\"pd-pools\": [" + pd_pool + "]," + extra +
         "\"option-data\": [{\"name\": \"dns-servers\", \"data\": \"2001:db8:1::53\"},"
         "{\"name\": \"sntp-servers\", \"data\": \"2001:db8:1::123\"},"
         "{\"name\": \"aftr-name\", \"data\": \"aftr.example.net\"}]}]";
}

// The client set up as the IPv6 control sets it for a native connection
// with DS-Lite: prefix with its exclude, the AFTR name; an advertisement with M.
void connect_stateful(Client& cl, Errors& errors) {
  dp_set_errorcb(cl.dp, Errors::cb, &errors);
  dp_ip6_set_aftrfqdn_cb(cl.dp, Errors::aftr_cb, &errors);
  // IPv4 mode DS-Lite, as the IPv6 control (not in this pipe) would hold it.
  cl.dp->ipv6.ip4mode = 2;
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_RECEIVED, true);
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_M, true);
  dp_set_ipv6_dhcpc_mode(cl.dp, 2);
  ASSERT_EQ(dp_set_ipv6_dhcpc_params(cl.dp, 1, 56, 0, 1, 0), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(cl.dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_pd_exclude(cl.dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);
}

const u8* msg_of_type(const Bytes& f, u8 type, size_t* len) {
  const u8* m = dhcpv6_of(f, len);
  return m && m[0] == type ? m : nullptr;
}

TEST_F(Ip6DhcpcNetns, KeaDelegatesAPrefixWithItsExcludeRenewsItAndTakesItsRelease) {
  REQUIRE_TOOL(!pt::find_tool("kea-dhcp6").empty(), "kea-dhcp6 (kea-dhcp6-server)");
  REQUIRE_TOOL(!pt::find_tool("radvd").empty(), "radvd");
  REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
  const Ns* w = wire6("k");
  ASSERT_TRUE(w);
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  auto radvd = start_radvd(*w);
  std::unique_ptr<Peer> kea = start_kea(
      *w, lease_subnet(eth, "{\"prefix\": \"2001:db8:7900::\", \"prefix-len\": 40, \"delegated-len\": 56,"
                            "\"excluded-prefix\": \"2001:db8:7900:1::\", \"excluded-prefix-len\": 64}"));
  ASSERT_TRUE(kea);
  Errors errors;
  connect_stateful(cl, errors);
  ASSERT_TRUE(wait_for([&] { return state_of(cl.c) == D6C_BOUND; }, 20)) << slurp(dir + "/kea6.log");

  u8 prefix[16], exclude[16];
  ip6_dhcpc_enter(cl.c);
  memcpy(prefix, cl.c->prefix, 16);
  memcpy(exclude, cl.c->exclude, 16);
  const u32 plen = cl.c->prefix_len, xlen = cl.c->exclude_len, learned = cl.c->exclude_learned;
  const u32 t1 = cl.c->t1, t2 = cl.c->t2, valid = cl.c->prefix_valid, preferred = cl.c->prefix_preferred;
  ip6_dhcpc_leave(cl.c);
  EXPECT_EQ(plen, 56u);
  EXPECT_EQ(get_be32(prefix), 0x20010db8u);
  EXPECT_EQ(prefix[4], 0x79);
  EXPECT_EQ(learned, 1u);
  EXPECT_EQ(xlen, 64u);
  EXPECT_EQ(memcmp(exclude, prefix, 7), 0);
  EXPECT_EQ(exclude[7], prefix[7] | 0x01);
  EXPECT_EQ(t1, 10u);
  EXPECT_EQ(t2, 16u);
  EXPECT_EQ(valid, 40u);
  EXPECT_EQ(preferred, 20u);
  EXPECT_EQ(cl.dp->ipv6.dhcp_dns[0][15], 0x53);
  EXPECT_EQ(cl.dp->ipv6.exclude_prefixlen, 64);
  EXPECT_EQ(errors.count(6) + errors.count(5), 0u) << "the AFTR name with a DNS server";
  EXPECT_EQ(errors.aftr_name(), "aftr.example.net");

  // At T1 a RENEW for the prefix goes out and kea's REPLY keeps it bound.
  Bytes renew;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const Bytes& f : cl.sent_copy()) {
          size_t n = 0;
          if (msg_of_type(f, DHCPV6_RENEW, &n)) {
            renew = f;
            return true;
          }
        }
        return false;
      },
      20));
  size_t rn = 0;
  const u8* rm = dhcpv6_of(renew, &rn);
  auto renewed = [&](const Bytes& f) {
    size_t len = 0;
    const u8* m = msg_of_type(f, DHCPV6_REPLY, &len);
    return m && memcmp(m + 1, rm + 1, 3) == 0;
  };
  ASSERT_TRUE(wait_for([&] { return cl.got(renewed) && state_of(cl.c) == D6C_BOUND; }, 10)) << slurp(dir + "/kea6.log");
  {
    pt::PcapFile f(pt::kPcapEthernet);
    f.add(renew);
    const std::string path = dir + "/renew.pcap";
    ASSERT_TRUE(f.write(path));
    const std::vector<std::string> rows = pt::run_lines(
        "tshark -n -r " + path + " -T fields -e dhcpv6.msgtype -e dhcpv6.iaprefix.pref_len -e dhcpv6.iaprefix.pref_addr");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 5), "5\t56\t");
    EXPECT_NE(rows[0].find("2001:db8:79"), std::string::npos) << rows[0];
  }
  EXPECT_NE(slurp(dir + "/kea6.log").find("DHCP6_PD_LEASE_RENEW"), std::string::npos) << "kea extended the lease";
  EXPECT_EQ(errors.count(6) + errors.count(5), 0u);

  // Stopping sends a RELEASE, which kea logs.
  ASSERT_EQ(dp_ip6_dhcpc_stop(cl.dp), 0);
  EXPECT_EQ(state_of(cl.c), u32(D6C_STOPPED));
  EXPECT_TRUE(wait_for([&] { return slurp(dir + "/kea6.log").find("DHCP6_RELEASE_PD") != std::string::npos; }, 10))
      << slurp(dir + "/kea6.log");
}

// kea's only /56 is reserved for another DUID: its ADVERTISE is not used,
// and error 1 comes at the fourth SOLICIT's timeout.
TEST_F(Ip6DhcpcNetns, WithKeasOnlyPrefixHeldForAnotherClientNoAdvertiseIsUsed) {
  REQUIRE_TOOL(!pt::find_tool("kea-dhcp6").empty(), "kea-dhcp6 (kea-dhcp6-server)");
  const Ns* w = wire6("h");
  ASSERT_TRUE(w);
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  std::unique_ptr<Peer> kea = start_kea(
      *w, lease_subnet(eth, "{\"prefix\": \"2001:db8:7900::\", \"prefix-len\": 56, \"delegated-len\": 56}",
                       "\"reservations\": [{\"duid\": \"00:03:00:01:02:00:00:00:00:99\","
                       " \"prefixes\": [\"2001:db8:7900::/56\"]}],"));
  ASSERT_TRUE(kea);
  Errors errors;
  connect_stateful(cl, errors);
  auto advertise = [&](const Bytes& f) {
    size_t len = 0;
    return msg_of_type(f, DHCPV6_ADVERTISE, &len) != nullptr;
  };
  ASSERT_TRUE(wait_for([&] { return cl.got(advertise); }, 10)) << slurp(dir + "/kea6.log");
  ASSERT_TRUE(wait_for([&] { return errors.count(1) > 0; }, 25));
  size_t solicits = 0;
  for (const Bytes& f : cl.sent_copy()) {
    size_t n = 0;
    solicits += msg_of_type(f, DHCPV6_SOLICIT, &n) != nullptr;
  }
  EXPECT_EQ(solicits, 5u) << "error 1 comes with the fourth SOLICIT's timeout";
  EXPECT_EQ(state_of(cl.c), u32(D6C_SELECTING));
  EXPECT_EQ(errors.count(1), 1u);
}

// wide-dhcpv6-server delegates only what its host entry names for our
// DUID-LL: a static /56 and an address (without the address its IA_NA
// answer is NoAddrsAvail). The client binds both with the server's T1 and T2.
TEST_F(Ip6DhcpcNetns, WideDhcpv6ServerBindsItsStaticPrefixAndAddressWithItsTimes) {
  const std::string dhcp6s = pt::find_tool("dhcp6s");
  REQUIRE_TOOL(!dhcp6s.empty(), "dhcp6s (wide-dhcpv6-server)");
  const Ns* w = wire6("d");
  ASSERT_TRUE(w);
  ASSERT_TRUE(sh("ip -n " + w->name + " addr add 2001:db8:1::1/64 dev " + eth + " nodad"));
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  const std::string conf = dir + "/dhcp6s.conf";
  {
    std::ofstream f(conf);
    f << "option domain-name-servers 2001:db8:1::53;\n"
      << "host ours {\n duid 00:03:00:01:02:4b:4e:00:00:06;\n prefix 2001:db8:7a00:100::/56 1800 3600;\n"
      << " address 2001:db8:1::77 1800 3600;\n};\n";
  }
  Peer server(w->exec(dhcp6s + " -f -D -c " + conf + " -P " + dir + "/dhcp6s.pid " + eth), dir + "/dhcp6s.log");
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(wait_for([&] { return slurp(dir + "/dhcp6s.log").find("control port") != std::string::npos; }, 10))
      << slurp(dir + "/dhcp6s.log");
  Errors errors;
  dp_set_errorcb(cl.dp, Errors::cb, &errors);
  dp_set_ipv6_dhcpc_mode(cl.dp, 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_na(cl.dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_request_ia_pd(cl.dp, 1), 0);
  ASSERT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);
  ASSERT_TRUE(wait_for([&] { return state_of(cl.c) == D6C_BOUND; }, 20)) << slurp(dir + "/dhcp6s.log");

  // The server's own T1 and T2, as its REPLY carries them in the IA_PD.
  Bytes reply;
  auto is_reply = [&](const Bytes& f) {
    size_t len = 0;
    return msg_of_type(f, DHCPV6_REPLY, &len) != nullptr;
  };
  ASSERT_TRUE(cl.got(is_reply, &reply));
  size_t rlen = 0;
  const u8* m = dhcpv6_of(reply, &rlen);
  const u8* pd = find_option(cl.c->instance, D6O_IA_PD, m + 4, m + rlen);
  ASSERT_TRUE(pd);
  const u32 server_t1 = get_be32(pd + 8), server_t2 = get_be32(pd + 12);
  ip6_dhcpc_enter(cl.c);
  const u32 t1 = cl.c->t1, t2 = cl.c->t2, plen = cl.c->prefix_len, learned = cl.c->address_learned;
  u8 prefix[16], address[16];
  memcpy(prefix, cl.c->prefix, 16);
  memcpy(address, cl.c->address, 16);
  ip6_dhcpc_leave(cl.c);
  EXPECT_EQ(plen, 56u);
  const u8 want_prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x7a, 0x00, 0x01, 0x00};
  EXPECT_EQ(memcmp(prefix, want_prefix, 16), 0);
  EXPECT_EQ(learned, 1u);
  const u8 want_address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
  EXPECT_EQ(memcmp(address, want_address, 16), 0);
  // The server's times (measured: half and 80 % of the preferred 1800 s)
  // are kept as they came.
  EXPECT_EQ(server_t1, 900u);
  EXPECT_EQ(server_t2, 1440u);
  EXPECT_EQ(t1, server_t1);
  EXPECT_EQ(t2, server_t2);
  EXPECT_TRUE(errors.seen.empty());
}

// The owner's unbound reports.
struct Unbound {
  std::mutex mu;
  std::vector<std::string> seen;
  static void bound(datapipe*, void*) {}
  static void unbound(datapipe*, void* a, u32 code, const char* text) {
    auto* u = static_cast<Unbound*>(a);
    std::lock_guard<std::mutex> g(u->mu);
    u->seen.push_back(std::to_string(code) + " " + (text ? text : "null"));
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

size_t count_sent(Client& cl, u8 type) {
  size_t n = 0;
  for (const Bytes& f : cl.sent_copy()) {
    size_t len = 0;
    n += msg_of_type(f, type, &len) != nullptr;
  }
  return n;
}

// scapy in the namespace sends what kea will not send on demand.
class Ip6DhcpcScapy : public Ip6DhcpcNetns {
 protected:
  // The client soliciting a prefix against the script's scenario.
  std::unique_ptr<Peer> serve(const Ns& w, Client& cl, Unbound& u, const std::string& scenario) {
    const std::string script = pt::beside_source(__FILE__, "ip6_dhcpc_scapy_server.py");
    auto p = std::make_unique<Peer>(w.exec("/usr/bin/python3 -u " + script + " " + eth + " " + scenario),
                                    dir + "/scapy.log");
    if (!wait_for([&] { return slurp(dir + "/scapy.log").find("ready") != std::string::npos; }, 20)) {
      ADD_FAILURE() << slurp(dir + "/scapy.log");
      return nullptr;
    }
    dp_ip6_set_bound_callbacks(cl.dp, Unbound::bound, Unbound::unbound, &u);
    dp_set_ipv6_dhcpc_mode(cl.dp, 0);
    EXPECT_EQ(dp_ip6_dhcpc_request_ia_pd(cl.dp, 1), 0);
    EXPECT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);
    return p;
  }
  std::string log() { return slurp(dir + "/scapy.log"); }
};

TEST_F(Ip6DhcpcScapy, NoPrefixAvailInAReplyReportsUnboundSixWithItsText) {
  REQUIRE_TOOL(pt::have_scapy(), "python3-scapy");
  const Ns* w = wire6("p");
  ASSERT_TRUE(w);
  Client cl(eth);
  Unbound u;
  auto server = serve(*w, cl, u, "noprefix");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { return u.has("6 no prefix for you"); }, 15)) << log();
  EXPECT_EQ(state_of(cl.c), u32(D6C_REQUESTING));
}

TEST_F(Ip6DhcpcScapy, NotOnLinkReportsUnbound4003AndSolicitsAgain) {
  REQUIRE_TOOL(pt::have_scapy(), "python3-scapy");
  const Ns* w = wire6("o");
  ASSERT_TRUE(w);
  Client cl(eth);
  Unbound u;
  auto server = serve(*w, cl, u, "notonlink");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { return u.has("4003 not on link"); }, 15)) << log();
  ASSERT_TRUE(wait_for([&] { return count_sent(cl, DHCPV6_REQUEST) == 2; }, 10)) << log();
  EXPECT_EQ(count_sent(cl, DHCPV6_SOLICIT), 2u) << "a new SOLICIT, answered, then a REQUEST again";
  EXPECT_TRUE(wait_for([&] { return state_of(cl.c) == D6C_BOUND; }, 10)) << log();
}

TEST_F(Ip6DhcpcScapy, NoBindingToARenewStartsARequestThatBindsAgain) {
  REQUIRE_TOOL(pt::have_scapy(), "python3-scapy");
  const Ns* w = wire6("b");
  ASSERT_TRUE(w);
  Client cl(eth);
  Unbound u;
  auto server = serve(*w, cl, u, "nobinding");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { return log().find("sent nobinding") != std::string::npos; }, 15)) << log();
  ASSERT_TRUE(wait_for([&] { return count_sent(cl, DHCPV6_REQUEST) == 2 && state_of(cl.c) == D6C_BOUND; }, 10))
      << log();
  EXPECT_EQ(count_sent(cl, DHCPV6_SOLICIT), 1u);
}

TEST_F(Ip6DhcpcScapy, OnlyTheReconfigureWithTheRightDigestLeadsToARenew) {
  REQUIRE_TOOL(pt::have_scapy(), "python3-scapy");
  const Ns* w = wire6("r");
  ASSERT_TRUE(w);
  Client cl(eth);
  Unbound u;
  auto server = serve(*w, cl, u, "reconfigure");
  ASSERT_TRUE(server);
  ASSERT_TRUE(wait_for([&] { return log().find("sent reconfigure good") != std::string::npos; }, 20)) << log();
  ASSERT_TRUE(wait_for([&] { return log().find("renew after good") != std::string::npos; }, 5)) << log();
  EXPECT_EQ(log().find("renew after bad"), std::string::npos) << log();
  EXPECT_EQ(count_sent(cl, DHCPV6_RENEW), 1u);
  EXPECT_TRUE(wait_for([&] { return state_of(cl.c) == D6C_BOUND; }, 5));
}

// dnsmasq advertising stateless service (O only): the client asks for
// information, beginning its list 23, 56, 31, 32, and dnsmasq replies.
TEST_F(Ip6DhcpcNetns, DnsmasqStatelessGetsAnInformationRequest) {
  const std::string dnsmasq = pt::find_tool("dnsmasq");
  REQUIRE_TOOL(!dnsmasq.empty(), "dnsmasq");
  const Ns* w = wire6("n");
  ASSERT_TRUE(w);
  ASSERT_TRUE(sh("ip -n " + w->name + " addr add 2001:db8:2::1/64 dev " + eth + " nodad"));
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  Peer server(w->exec(dnsmasq + " --no-daemon --conf-file=/dev/null --port=0 --user=root --bind-interfaces"
                                " --interface=" + eth + " --enable-ra --dhcp-range=::,constructor:" + eth +
                                ",ra-stateless --dhcp-option=option6:dns-server,[2001:db8:2::53] --log-dhcp"),
              dir + "/dnsmasq.log");
  ASSERT_GT(server.pid, 0);
  Bytes ra;
  ASSERT_TRUE(wait_for([&] { return cl.got(is_ra, &ra); }, 20)) << slurp(dir + "/dnsmasq.log");
  const u8 flags = ra[14 + 40 + 5];
  ASSERT_EQ(flags & 0xC0, 0x40) << "O only";
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_RECEIVED, true);
  dp_set_ip6opt(cl.dp, DP_IP6OPT_RA_O, true);
  dp_set_ipv6_dhcpc_mode(cl.dp, 2);
  ASSERT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);
  const std::vector<Bytes> sent = cl.sent_copy();
  ASSERT_FALSE(sent.empty());
  size_t n = 0;
  const u8* ir = dhcpv6_of(sent[0], &n);
  ASSERT_TRUE(ir);
  ASSERT_EQ(ir[0], DHCPV6_INFORMATION_REQUEST);
  const u8* oro = find_option(cl.c->instance, D6O_ORO, ir + 4, ir + n);
  ASSERT_TRUE(oro);
  ASSERT_GE(dhcpv6_option_len(oro), 8);
  EXPECT_EQ(std::vector<u16>({get_be16(oro + 4), get_be16(oro + 6), get_be16(oro + 8), get_be16(oro + 10)}),
            (std::vector<u16>{23, 56, 31, 32}));
  auto reply = [&](const Bytes& f) {
    size_t len = 0;
    const u8* m = dhcpv6_of(f, &len);
    return m && m[0] == DHCPV6_REPLY && memcmp(m + 1, ir + 1, 3) == 0;
  };
  Bytes rep;
  ASSERT_TRUE(wait_for([&] { return cl.got(reply, &rep); }, 10)) << slurp(dir + "/dnsmasq.log");
  size_t rlen = 0;
  const u8* m = dhcpv6_of(rep, &rlen);
  const u8* dns = find_option(cl.c->instance, D6O_DNS_SERVERS, m + 4, m + rlen);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dhcpv6_option_len(dns), 16);
  // The REPLY ends the exchange in stateless_end, with its DNS server.
  ASSERT_TRUE(wait_for([&] { return state_of(cl.c) == D6C_STATELESS_END; }, 5));
  const u8 dns6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  EXPECT_EQ(memcmp(cl.dp->ipv6.dhcp_dns[0], dns6, 16), 0);
  ip6_dhcpc_enter(cl.c);
  const u32 refresh = cl.c->info_refresh, t1_armed = cl.c->armed[D6C_TIMER_T1];
  ip6_dhcpc_leave(cl.c);
  EXPECT_GE(refresh, 600u);
  EXPECT_EQ(t1_armed, 1u) << "the refresh timer runs";
  EXPECT_NE(slurp(dir + "/dnsmasq.log").find("DHCPINFORMATION-REQUEST"), std::string::npos) << slurp(dir + "/dnsmasq.log");
}

TEST_F(Ip6DhcpcNetns, WithoutAServerSolicitsBackOffOnTheWire) {
  REQUIRE_TOOL(!pt::find_tool("tshark").empty(), "tshark");
  const Ns* w = wire6("s");
  ASSERT_TRUE(w);
  const std::string pcap = dir + "/w.pcap";
  // The capture ends by itself after 15 s: four SOLICITs take about 7.
  Proc cap(w->exec("timeout 40 tshark -n -a duration:15 -i " + eth + " -f 'udp port 547 or udp port 9' -w " + pcap +
                   " >" + dir + "/tshark.log 2>&1"));
  // A probe datagram to a made-up neighbour shows the capture is live.
  sh("ip -n " + w->name + " addr add 192.0.2.9/24 dev " + eth + " && ip -n " + w->name +
     " neigh add 192.0.2.10 lladdr 02:00:00:00:00:10 dev " + eth);
  ASSERT_TRUE(pt::wait_capture_live(pcap, [&] { sh(w->exec("bash -c 'echo probe >/dev/udp/192.0.2.10/9' 2>/dev/null")); }))
      << slurp(dir + "/tshark.log");
  Client cl(eth);
  ASSERT_NE(cl.c, nullptr);
  dp_set_ipv6_dhcpc_mode(cl.dp, 0);
  ASSERT_EQ(dp_ip6_dhcpc_connect(cl.dp), 0);
  ASSERT_TRUE(wait_for([&] { return cl.sent_copy().size() >= 4; }, 15));
  cap.wait();
  const std::vector<std::string> times = pt::run_lines("tshark -n -r " + pcap +
                                                       " -Y 'dhcpv6.msgtype == 1' -T fields -e frame.time_epoch");
  ASSERT_GE(times.size(), 4u) << slurp(dir + "/tshark.log");
  std::vector<double> gaps;
  for (size_t i = 1; i < 4; i++) gaps.push_back(std::stod(times[i]) - std::stod(times[i - 1]));
  // 1000-1100 ms, then twice that and twice again, each +-100 ms; the
  // real-time clock and the capture add a little.
  EXPECT_GE(gaps[0], 0.98);
  EXPECT_LE(gaps[0], 1.2);
  EXPECT_GE(gaps[1], 2 * gaps[0] - 0.15);
  EXPECT_LE(gaps[1], 2 * gaps[0] + 0.15);
  EXPECT_GE(gaps[2], 2 * gaps[1] - 0.15);
  EXPECT_LE(gaps[2], 2 * gaps[1] + 0.15);
  // Every one from our link-local address to all DHCP servers.
  const std::vector<std::string> hdr = pt::run_lines("tshark -n -r " + pcap +
                                                     " -Y 'dhcpv6.msgtype == 1' -T fields -e eth.src -e ipv6.src"
                                                     " -e ipv6.dst -e udp.checksum.status -o udp.check_checksum:TRUE");
  for (const std::string& l : hdr) EXPECT_EQ(l, std::string("02:4b:4e:00:00:06\t") + kLinkLocalText + "\tff02::1:2\t1");
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "d6"); }
