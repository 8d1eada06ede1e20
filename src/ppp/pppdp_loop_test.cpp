// Two PPP interfaces over datapipes, carried by two PPPoA engines joined by
// a loop driver: dial on demand, negotiation, and packets both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/dpstandin_log_testing.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6_6to4.h"
#include "ipv6/ipv6_ops.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/testing/kernel_test.h"
#include "platform/time.h"
#include "ppp/pppdp.h"
#include "ppp/ppplib_testing.h"
#include "ppp/pppoa.h"
#include "ppp/pppdp_testing.h"
#include "support/ctimer.h"
#include "support/ctimer_testing.h"

namespace {

using Bytes = std::vector<u8>;

const u8 kLlA[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};
const u8 kLlB[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x5e, 0xff, 0xfe, 0x10, 0x20, 0x30};

u32 ip(const char* dotted) { return ntohl(inet_addr(dotted)); }

// The owner of both interfaces: every callback in one log.
struct Owner {
  std::vector<std::string> log;
  std::vector<Bytes> received[2];
  // The client side's router solicitations (its address configuration
  // runs once IPV6CP is up), counted apart: the far side sends no
  // advertisements, so they reach its host.
  u32 solicitations[2] = {};
};
Owner* owner;
bool keep_received = true;
std::mutex owner_mutex;  // the owner is called from several threads in the race test
// A lock of the owner's, taken on the receive path and around sends from
// a timer, as NAT or PCP would.
DEFINE_SPINLOCK(owner_lock);
bool take_owner_lock = false;
pppdpinterface* side_a;

int idx(pppdpinterface* pi) { return pi == side_a ? 0 : 1; }
void note(pppdpinterface* pi, const std::string& what) {
  std::lock_guard<std::mutex> g(owner_mutex);
  owner->log.push_back(std::to_string(idx(pi)) + " " + what);
}

void o_rcv(pppdpinterface* pi, sk_buff* skb) {
  if (take_owner_lock) {
    spin_lock_bh(&owner_lock);
    spin_unlock_bh(&owner_lock);
  }
  std::lock_guard<std::mutex> g(owner_mutex);
  if (skb->len >= 48 && skb->data[0] >> 4 == 6 && skb->data[6] == 58 && skb->data[40] == 133) {
    owner->solicitations[idx(pi)]++;
  } else if (keep_received) {
    owner->received[idx(pi)].emplace_back(skb->data, skb->data + skb->len);
  }
  kfree_skb(skb);
}
void o_drop(pppdpinterface* pi, sk_buff* skb, u32 reason) {
  note(pi, "drop " + std::to_string(reason));
  kfree_skb(skb);
}
void o_filtered(pppdpinterface* pi, sk_buff* skb) {
  note(pi, "filtered");
  kfree_skb(skb);
}
void o_connecting(pppdpinterface* pi, int v, sk_buff*) { note(pi, "connecting " + std::to_string(v)); }
void o_connected(pppdpinterface* pi, int v) { note(pi, "connected " + std::to_string(v)); }
void o_disconnected(pppdpinterface* pi, int kind, int v) {
  note(pi, "disconnected " + std::to_string(kind) + " " + std::to_string(v));
}
void o_ppp_error(pppdpinterface* pi, u16 proto, u32 reason, const char* text) {
  char b[96];
  snprintf(b, sizeof b, "ppp_error %04x %u %s", proto, reason, text ? text : "(null)");
  note(pi, b);
}
void o_low_error(pppdpinterface* pi, int code, const char* text) {
  note(pi, "low_error " + std::to_string(code) + " " + (text ? text : ""));
}
void o_outauth(pppdpinterface* pi, const char*) { note(pi, "outauth_okay"); }
void o_chup(pppdpinterface* pi, int) { note(pi, "channel_up"); }
void o_chdown(pppdpinterface* pi, int) { note(pi, "channel_down"); }

// The loop driver: each side's frame sender hands the frame to the other
// side, later, as a line would.
std::deque<std::pair<u32, sk_buff*>> wire;
std::mutex wire_mutex;
platform::testing::PcapFile* capture;
// Echo requests to 192.0.2.1 (destination address, then ICMP type 8 and
// code 0) that crossed the line.
int echo_requests_to_peer = 0;
int loop_send(uintptr_t transport, sk_buff* skb) {
  std::lock_guard<std::mutex> g(wire_mutex);
  if (capture) capture->add(skb->data, skb->len);
  static const u8 kEcho[6] = {0xC0, 0x00, 0x02, 0x01, 0x08, 0x00};
  if (std::search(skb->data, skb->data + skb->len, kEcho, kEcho + 6) != skb->data + skb->len) echo_requests_to_peer++;
  wire.emplace_back(transport == 1 ? 2u : 1u, skb);
  return 0;
}
const atmdsl_driver loop_driver = {loop_send};

class PppdpLoopTest : public ctimer_testing::WheelTest {
 protected:
  Owner o;
  pppcfg_target ca{}, cb{};
  char a_user[8] = "alice", a_pass[16] = "alice-secret", a_name[16] = "internet";
  char b_user[8] = "bob", b_pass[16] = "bob-secret", b_name[16] = "provider";
  pppdpinterface* a = nullptr;
  pppdpinterface* b = nullptr;

  void SetUp() override {
    WheelTest::SetUp();
    // The RIPv2 module of the internet pipe logs its start-up delay as a
    // module error whenever the IPv4 chain connects.
    expect_error_log("ripv2_startup_delay: start");
    owner = &o;
    ASSERT_EQ(PPPDP_init(16, nullptr, &pppdpenv), 0);
    ASSERT_EQ(pppoachannel_engine.init(const_cast<atmdsl_driver*>(&loop_driver)), 0);
    // A dials an internet provider; B is the provider's side, a remote node
    // that hands out the address and the name servers and wants PAP.
    ca.name = a_name;
    ca.local = {a_user, a_pass};
    ca.mode6 = 2;
    ca.lispgroup = -1;
    memcpy(ca.mymac, "\x00\x1a\x2b\x3c\x4d\x5e", 6);
    cb.name = b_name;
    cb.type = 3;
    cb.remote = {a_user, a_pass};
    cb.remoteauth = 1;
    cb.my_ipaddr = cpu_to_be32(ip("192.0.2.1"));
    cb.his_ipaddr = cpu_to_be32(ip("192.0.2.10"));
    cb.overwrite_dns1 = cpu_to_be32(ip("198.51.100.1"));
    cb.overwrite_dns2 = cpu_to_be32(ip("198.51.100.2"));
    cb.mode6 = 2;
    cb.lispgroup = -1;
    memcpy(cb.mymac, "\x02\x00\x5e\x10\x20\x30", 6);
  }
  void TearDown() override {
    if (a) PPPDP_free_interface(a);
    if (b) PPPDP_free_interface(b);
    for (auto& [to, skb] : wire) kfree_skb(skb);
    wire.clear();
    pppoachannel_engine.exit();
    PPPDP_exit();
    owner = nullptr;
    side_a = nullptr;
    WheelTest::TearDown();
  }

  pppdpinterface* alloc(pppcfg_target* cfg, u32 transport, const channel_engine* engine = &pppoachannel_engine) {
    pppdpinterface* pi = PPPDP_alloc_interface(cfg, engine, o_rcv, o_drop, o_filtered, o_drop,
                                               o_filtered, nullptr, nullptr);
    if (!pi) return nullptr;
    PPPDP_set_callbacks(pi, nullptr, o_connecting, o_connected, nullptr, nullptr, nullptr, o_disconnected, nullptr,
                        o_low_error, o_ppp_error, o_outauth);
    PPPDP_set_callbacks_low(pi, o_chup, o_chdown);
    EXPECT_EQ(PPPDP_set_channel_parameter(pi, "vcc0", transport), 0);
    PPPDP_interface_ipv4_enable(pi, 2);
    PPPDP_interface_ipv6_enable(pi, 1);
    return pi;
  }

  // One frame across the line; false when none waits.
  static bool carry_one() {
    std::pair<u32, sk_buff*> f;
    {
      std::lock_guard<std::mutex> g(wire_mutex);
      if (wire.empty()) return false;
      f = wire.front();
      wire.pop_front();
    }
    platform::SoftirqScope sirq;
    pppoachannel_receive(f.first, f.second);
    return true;
  }
  void pump() {
    for (int guard = 0; guard < 10000 && carry_one(); ++guard) {
    }
  }
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      platform::advance(1000);
      pump();
    }
  }

  static sk_buff* ipv4_packet(u32 src, u32 dst, u8 fill) {
    u8 h[28] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0};
    put_be32(h + 12, src);
    put_be32(h + 16, dst);
    u32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += u32(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    put_be16(h + 10, u16(~sum));
    memset(h + 20, fill, 8);
    put_be16(h + 24, 8);
    put_be16(h + 26, 0);
    return ppptest::make_skb(Bytes(h, h + sizeof h));
  }

  // A UDP datagram without payload, its ports of the fill byte.
  static sk_buff* ipv6_packet(const u8* src, const u8* dst, u8 fill) {
    u8 h[48] = {0x60, 0, 0, 0, 0, 8, 17, 64};
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
    memset(h + 40, fill, 4);
    put_be16(h + 44, 8);
    put_be16(h + 46, 0);
    const u16 sum = u16(~dp_csum_fold(dp_csum_partial(h + 40, 8, dp_csum_ipv6_pseudo(h, 8, 17))));
    put_be16(h + 46, sum ? sum : 0xffff);
    return ppptest::make_skb(Bytes(h, h + sizeof h));
  }

  bool b_ipv4 = true;
  void connect_both(bool ipv6_up = true, bool send_ipv6 = true) {
    side_a = a = alloc(&ca, 1);
    ASSERT_NE(a, nullptr);
    b = alloc(&cb, 2);
    ASSERT_NE(b, nullptr);
    if (!b_ipv4) PPPDP_interface_ipv4_enable(b, 0);
    // The provider's side is reached by the call; bring it up too.
    PPPDP_connect_ipv4(b);
    pump();
    PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), 0xaa));
    pump();
    // Only the pipe's own addresses leave as source (the IPv6 source
    // filter): the link-local address the link will negotiate is known.
    if (send_ipv6) {
      dp_set_ipv6_linklocal(PPPDP_get_datapipe(a), kLlA, kLlB);
      PPPDP_send_packet(a, ipv6_packet(kLlA, kLlB, 0xbb));
    }
    pump();
    seconds(4);
    // The IPv6 control module's address configuration is not part of this
    // layer: it reports the chain up once the link is.
    if (ipv6_up) dpmodchain_connected(&PPPDP_get_datapipe(a)->ipv6chain);
    pump();
  }
};

TEST_F(PppdpLoopTest, DialOnDemandThroughLcpPapIpcpIpv6cpThenPacketsBothWays) {
  platform::testing::PcapFile pcap(platform::testing::kPcapPpp);
  capture = &pcap;
  connect_both();
  EXPECT_EQ(o.log, (std::vector<std::string>{"1 connecting 0", "1 channel_up", "0 connecting 0", "0 channel_up",
                                             "0 connecting 1", "0 outauth_okay", "1 connected 0", "1 connected 1",
                                             "0 connected 0", "0 connected 1"}));
  datapipe* da = PPPDP_get_datapipe(a);
  datapipe* db = PPPDP_get_datapipe(b);
  EXPECT_EQ(dp_get_snd_ipaddr(da), cpu_to_be32(ip("192.0.2.10")));
  EXPECT_EQ(da->gateway, cpu_to_be32(ip("192.0.2.1")));
  be32 dns1{}, dns2{};
  dp_get_ipv4_dnsservers(da, &dns1, &dns2);
  EXPECT_EQ(dns1, cpu_to_be32(ip("198.51.100.1")));
  EXPECT_EQ(dns2, cpu_to_be32(ip("198.51.100.2")));
  EXPECT_EQ(dp_get_snd_mtu(da), 1500);
  EXPECT_EQ(dp_get_rcv_ipaddr(db), cpu_to_be32(ip("192.0.2.1")));
  int dnsroutes = 0;
  for (dp_route* r = da->routes; r; r = r->next) dnsroutes += r->proto == 5;
  EXPECT_EQ(dnsroutes, 2);
  // The packets that dialled went across once the link was up.
  EXPECT_GE(o.solicitations[1], 1u);
  EXPECT_EQ(o.solicitations[0], 0u);
  ASSERT_EQ(o.received[1].size(), 2u);
  EXPECT_EQ(o.received[1][0][0], 0x45);
  EXPECT_EQ(o.received[1][1][0], 0x60);
  o.received[1].clear();
  // Then packets both ways, unchanged.
  for (int i = 0; i < 3; ++i) {
    PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), u8(i)));
    PPPDP_send_packet(b, ipv4_packet(ip("198.51.100.7"), ip("192.0.2.10"), u8(i)));
    PPPDP_send_packet(a, ipv6_packet(kLlA, kLlB, u8(i)));
    PPPDP_send_packet(b, ipv6_packet(kLlB, kLlA, u8(i)));
    pump();
  }
  for (int s : {0, 1}) {
    ASSERT_EQ(o.received[s].size(), 6u) << s;
    for (const Bytes& p : o.received[s]) EXPECT_TRUE(p.size() == 28 || p.size() == 48);
  }
  EXPECT_EQ(o.received[1][0][21], 0);
  EXPECT_EQ(o.received[0][5][41], 2);
  capture = nullptr;
  // An independent reading of the engine's frames.
  std::vector<std::string> protos;
  for (const auto& row : ppptest::tshark_fields(pcap, {"ppp.protocol", "_ws.malformed", "pap.peer_id"})) {
    EXPECT_EQ(row[1], "");
    if (protos.empty() || protos.back() != row[0]) protos.push_back(row[0]);
    if (row[0] == "0xc023" && !row[2].empty()) {
      EXPECT_EQ(row[2], "alice");
    }
  }
  if (!protos.empty()) {
    for (const char* p : {"0xc021", "0xc023", "0x8021", "0x8057", "0x0021", "0x0057"})
      EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
  }
}

// Once the path is up, packets with the headroom the pipe reserves cross
// both pipes without one allocation.
TEST_F(PppdpLoopTest, EstablishedPathAllocatesNothing) {
  connect_both();
  std::vector<sk_buff*> pkts;
  for (int i = 0; i < 1000; ++i) {
    pkts.push_back(ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), u8(i)));
    pkts.push_back(ipv4_packet(ip("198.51.100.7"), ip("192.0.2.10"), u8(i)));
  }
  keep_received = false;
  // The NAT of each pipe makes the entry of a connection with its first
  // packet: every connection of the loop is seen once first.
  for (int i = 0; i < 256; ++i) {
    PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), u8(i)));
    PPPDP_send_packet(b, ipv4_packet(ip("198.51.100.7"), ip("192.0.2.10"), u8(i)));
    pump();
  }
  const u64 before = platform::alloc_total_count();
  for (int i = 0; i < 1000; ++i) {
    PPPDP_send_packet(a, pkts[size_t(2 * i)]);
    PPPDP_send_packet(b, pkts[size_t(2 * i + 1)]);
    pump();
  }
  const u64 after = platform::alloc_total_count();
  keep_received = true;
  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 drop"), 0);
}

// The modules of a chain from the device end to the host end.
std::string chain_list(const dpmodchain& c) {
  std::vector<std::string> names;
  for (dpmod* m = c.head; m; m = m->next)
    if (strcmp(m->desc->name, "datapipe")) names.insert(names.begin(), m->desc->name);
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST_F(PppdpLoopTest, ChainsPerTargetAndMode) {
  const std::string v4full =
      "ipcheckinput bfdecho4 ipfraginput ip4to6 twamp onlinecheck4 ipfwlow ripv2 ipmasq ipfwhighinput dnsmasq "
      "connmod dnspreconn pinger igmpflt nbtflt dpfilter4 ipfwhighoutput pingresp ipfragoutput";
  const std::string v6full =
      "ip6ctl ip6_prefw ip6_checkinput bfdecho6 ip6_addrconf ip6_fraginput ip6_6to4 ip6_twamp onlinecheck6 "
      "ip6_4to6 ip6_dhcpc ip6_pinger ip6_ct ip6_dnspreconn ip6_connmod dpfilter6 ip6_addrflt ip6_fragoutput "
      "ip6_checkoutput";
  struct Case {
    const char* name;
    u32 type, mode4, mode6;
    bool extras;  // gre, lisp group, ipsec, internet
    std::string v4, v6;
  };
  const Case cases[] = {
      {"remote node", 3, 0, 2, false, "ipcheckinput ipfraginput ipfragoutput", "ip6_checkinput ip6_radvd ip6_dhcpd"},
      {"IPv4 off, IPv6 off", 0, 4, 0, false, "", "ip6ctl"},
      {"IPv4 only", 0, 0, 0, false, v4full, "ip6ctl"},
      {"dual stack", 0, 0, 2, false,
       "ipcheckinput bfdecho4 ipfraginput ip4to6 twamp onlinecheck4 ip_6to4 ipfwlow ripv2 ipmasq ipfwhighinput "
       "dnsmasq connmod dnspreconn pinger igmpflt nbtflt dpfilter4 ipfwhighoutput pingresp ipfragoutput",
       v6full},
      {"dual stack with everything", 0, 0, 2, true,
       "ipcheckinput bfdecho4 ipfraginput ip4to6 twamp onlinecheck4 gre4 lispdiv4 ip_6to4 ipfwlow ripv2 "
       "ipxfrm_outer ipmasq ipfwhighinput dnsmasq connmod dnspreconn pinger igmpflt nbtflt dpfilter4 ipfw_user "
       "ipfwhighoutput pingresp ipfragoutput",
       "ip6ctl ip6_prefw ip6_checkinput bfdecho6 ip6_addrconf ip6_fraginput ip6_6to4 ip6_twamp onlinecheck6 gre6 "
       "lispdiv6 ip6_xfrm_outer ip6_4to6 ip6_dhcpc ip6_pinger ip6_ct ip6_dnspreconn ip6_connmod dpfilter6 "
       "ip6_fw_user ip6_addrflt ip6_fragoutput ip6_checkoutput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pppcfg_target cfg{};
    cfg.type = c.type;
    cfg.mode4 = c.mode4;
    cfg.mode6 = c.mode6;
    cfg.lispgroup = c.extras ? 1 : -1;
    cfg.gre_enabled = cfg.attach_ipsec = cfg.is_internet = c.extras;
    pppdpinterface* pi = alloc(&cfg, 1);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(chain_list(PPPDP_get_datapipe(pi)->ipv4chain), c.v4);
    // The IPv6 control module sits on the control chain.
    std::string v6 = chain_list(PPPDP_get_datapipe(pi)->ctrlchain);
    const std::string rest = chain_list(PPPDP_get_datapipe(pi)->ipv6chain);
    v6 += (v6.empty() || rest.empty() ? "" : " ") + rest;
    EXPECT_EQ(v6, c.v6);
    PPPDP_free_interface(pi);
  }
}

TEST_F(PppdpLoopTest, SixteenSlotsThenNone) {
  pppdpinterface* slots[16];
  for (pppdpinterface*& pi : slots) ASSERT_NE(pi = alloc(&cb, 2), nullptr);
  EXPECT_EQ(alloc(&cb, 2), nullptr);
  for (pppdpinterface* pi : slots) PPPDP_free_interface(pi);
}

// The configured MTU caps the negotiated one from 577 on; IPv6 never goes
// below its minimum link MTU.
TEST_F(PppdpLoopTest, ConfiguredMtu) {
  struct Case {
    u32 mtu;
    u16 want4;
    u16 want6;
  };
  for (const Case& c : {Case{576, 1500, 1500}, Case{577, 577, 1500}, Case{1280, 1280, 1280}}) {
    SCOPED_TRACE(c.mtu);
    ca.mtu = c.mtu;
    connect_both();
    EXPECT_EQ(dp_get_snd_mtu(PPPDP_get_datapipe(a)), c.want4);
    EXPECT_EQ(PPPDP_get_datapipe(a)->ipv6.ppp_mtu, c.want6);
    PPPDP_free_interface(a);
    PPPDP_free_interface(b);
    a = b = nullptr;
    pump();
  }
}

TEST_F(PppdpLoopTest, DnsServerZeroGetsNoHostRoute) {
  cb.overwrite_dns2 = cpu_to_be32(0);
  connect_both();
  int dnsroutes = 0;
  for (dp_route* r = PPPDP_get_datapipe(a)->routes; r; r = r->next) dnsroutes += r->proto == 5;
  EXPECT_EQ(dnsroutes, 1);
}

TEST_F(PppdpLoopTest, DisconnectAfterAuthEndsTheLinkWithoutIpcp) {
  ca.disconnect_after_auth = 1;
  connect_both(false);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 outauth_okay"), 1);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 connected 0"), 0);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 channel_down"), 1);
  EXPECT_EQ(PPPDP_is_disconnected(a), 1);
}

// A peer without IPv4 rejects IPCP: reported as a rejection, and with no
// IPv6 running the whole interface goes down.
TEST_F(PppdpLoopTest, RejectedIpcpDisconnectsWithoutIpv6) {
  b_ipv4 = false;
  connect_both(false, false);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 disconnected 2 0"), 1);
  bool error = false;
  for (const std::string& l : o.log) error |= l.rfind("0 ppp_error 0021 29", 0) == 0;
  EXPECT_TRUE(error);
  seconds(3);
  EXPECT_EQ(PPPDP_is_disconnected(a), 1);
}

// An idle link asks for keep-alive traffic: one ping to the peer.
TEST_F(PppdpLoopTest, PreventDisconnectPingsThePeer) {
  ca.inactivity_prevention_interval = 5;
  connect_both();
  echo_requests_to_peer = 0;
  seconds(6);
  EXPECT_EQ(echo_requests_to_peer, 1);
}

TEST_F(PppdpLoopTest, ShowInterface) {
  connect_both();
  std::string text;
  PPPDP_show_interface(a, pppdptest::text_print, &text);
  EXPECT_EQ(text,
            "Pid            : 0\n"
            "Name           : internet\n"
            "Channel Engine : pppoa\n"
            "State          : connected\n"
            "IPv4 mode      : native\n"
            "IPv4 enabled   : yes\n"
            "IPv4 connstatus: connected\n"
            "IPv4 PPP state : OPENED\n"
            "IPv6 mode      : native\n"
            "IPv6 enabled   : yes\n"
            "IPv6 connstatus: connected\n"
            "IPv6 PPP state : OPENED\n");
  pppdpinterface* freed = b;
  PPPDP_free_interface(b);
  b = nullptr;
  text.clear();
  PPPDP_show_interface(freed, pppdptest::text_print, &text);
  EXPECT_EQ(text,
            "Pid            : 255\n"
            "Name           : \n"
            "Channel Engine : \n"
            "IPv4 enabled   : no\n"
            "IPv4 connstatus: disconnected\n"
            "IPv6 enabled   : no\n"
            "IPv6 connstatus: disconnected\n");
}

// Taking one protocol down leaves the other running.
TEST_F(PppdpLoopTest, DisconnectOneProtocol) {
  connect_both();
  // A DHCPv6 client running on the link (stateless, as a PPP link may).
  datapipe* dp = PPPDP_get_datapipe(a);
  dp_set_ipv6_dhcpc_mode(dp, 1);
  ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  ASSERT_EQ(dp_ip6_dhcpc_is_running(dp), 1);
  PPPDP_disconnect_ipv6(a);
  seconds(2);
  // The control stopped IPv6's address configuration.
  EXPECT_EQ(dp_ip6_dhcpc_is_running(dp), 0);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 disconnected 0 1"), 1);
  EXPECT_EQ(a->ipv6_status, PPPDP_DISCONNECTED);
  EXPECT_EQ(a->ipv4_status, PPPDP_CONNECTED);
  PPPDP_disconnect_ipv4(a);
  seconds(2);
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 disconnected 0 0"), 1);
  EXPECT_EQ(dpmodchain_get_connstatus(&PPPDP_get_datapipe(a)->ipv4chain), 0u);
  EXPECT_EQ(dpmodchain_get_connstatus(&PPPDP_get_datapipe(a)->ipv6chain), 0u);
}

void o_suspended(pppdpinterface* pi, int v) { note(pi, "suspended " + std::to_string(v)); }
void o_resuming(pppdpinterface* pi, int v, sk_buff*) { note(pi, "resuming " + std::to_string(v)); }
void o_resumed(pppdpinterface* pi, int v) { note(pi, "resumed " + std::to_string(v)); }

// What the pipe's chains ask of the binding, one row each, on a fresh
// interface: resume by packet, suspended and resumed, disable-native, and
// the softwire and tunnel branches of connect and connected. A row gives
// the pipe's IPv4 mode, whether IPv6 runs over an IPv4 tunnel, whether no
// AFTR came, the statuses before; then the statuses after, the owner's
// report, the IPv4/IPv6 control call, and whether the library dials a
// link (which protocol runs on it is chosen once the link is up).
TEST_F(PppdpLoopTest, ChainRequestsByRow) {
  enum Act { kConnect, kResume, kSuspended, kResumed, kConnected, kDisableNative };
  const struct Row {
    const char* name;
    Act act;
    int version;
    u32 mode4;
    bool v6_tunnel, no_aftr;
    u32 st4, st6;      // statuses before
    u32 want4, want6;  // after
    const char* report;  // the owner's reports, ';' between ("" none)
    const char* call;    // what the control starts through it: the softwire's call, "tunnel" ("" none)
    bool dial;           // the library asks for a link
  } rows[] = {
      {"resume IPv4 by packet", kResume, 0, 0, false, false, 4, 4, 3, 4, "resuming 0", "", true},
      {"resume IPv6 by packet", kResume, 1, 0, false, false, 4, 4, 4, 3, "resuming 1", "", true},
      {"IPv4 chain suspended", kSuspended, 0, 0, false, false, 5, 5, 4, 5, "suspended 0", "", false},
      {"IPv6 chain resumed", kResumed, 1, 0, false, false, 5, 3, 5, 5, "resumed 1", "", false},
      {"IPv4 native off", kDisableNative, 0, 0, false, false, 2, 0, 2, 0, "", "", false},
      {"IPv6 native off", kDisableNative, 1, 0, false, false, 0, 2, 0, 2, "", "", false},
      {"native IPv4 dials IPCP", kConnect, 0, 0, false, false, 0, 0, 2, 0, "connecting 0", "", true},
      {"DS-Lite dials IPv6 first", kConnect, 0, 2, false, false, 0, 0, 2, 0, "connecting 0", "", true},
      {"DS-Lite over IPv6 up: the softwire", kConnect, 0, 2, false, false, 0, 5, 2, 5, "connecting 0",
       "dpmod_ip4to6_connect()", false},
      {"DS-Lite only without AFTR: IPv4 off", kConnect, 0, 3, false, true, 0, 5, 2, 5, "connecting 0", "", false},
      {"IPv6 over an IPv4 tunnel dials IPCP", kConnect, 1, 0, true, false, 0, 0, 0, 2, "connecting 1", "", true},
      // The tunnel comes up at once over IPv4 and connects IPv6.
      {"IPv6 over IPv4 up: the tunnel", kConnect, 1, 0, true, false, 5, 0, 5, 5, "connecting 1;connected 1",
       "tunnel", false},
      {"IPv4 up starts the waiting tunnel", kConnected, 0, 0, true, false, 2, 2, 5, 5, "connected 1;connected 0",
       "tunnel", false},
      {"IPv6 up starts the waiting softwire", kConnected, 1, 2, false, false, 2, 2, 2, 5, "connected 1",
       "dpmod_ip4to6_connect()", false},
      {"IPv6 up without AFTR: DS-Lite only gives up", kConnected, 1, 3, false, true, 2, 2, 2, 5, "connected 1", "",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    side_a = a = alloc(&ca, 1);
    ASSERT_NE(a, nullptr);
    PPPDP_set_callbacks(a, nullptr, o_connecting, o_connected, o_suspended, o_resuming, o_resumed, o_disconnected,
                        nullptr, o_low_error, o_ppp_error, o_outauth);
    datapipe* dp = PPPDP_get_datapipe(a);
    dpmodchain* chain = r.version ? &dp->ipv6chain : &dp->ipv4chain;
    dp_ip4_set_mode(dp, r.mode4);
    dp_ip6_use_tunnel(dp, r.v6_tunnel);
    // DS-Lite as the control sets it up for the AFTR to come; the
    // softwire's activation shows that it was started.
    if (r.mode4 == 2) {
      ASSERT_EQ(dp_4to6_use_ds_lite(dp), 0);
    }
    if (r.no_aftr) {
      // The fallback runs for a pipe that asked DHCPv6 for the AFTR's name.
      dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
      dp_ip6_got_no_aftr(dp);
    }
    a->ipv4_status = r.st4;
    a->ipv6_status = r.st6;
    // The chain's own state as the binding's statuses say.
    const auto chain_state = [](u32 st) {
      return st == 5 ? DP_CONN_CONNECTED : st == 4 ? DP_CONN_SUSPENDED : st == 2 ? DP_CONN_CONNECTING : st == 3 ? DP_CONN_RESUMING : DP_CONN_DISCONNECTED;
    };
    dp->ipv4chain.connstatus = chain_state(r.st4);
    dp->ipv6chain.connstatus = chain_state(r.st6);
    o.log.clear();
    dp_standin_log_clear();
    switch (r.act) {
      case kConnect: chain->connect(chain->connect_arg, nullptr); break;
      case kResume: chain->resume(chain->resume_arg, nullptr); break;
      case kSuspended: dpmodchain_suspended(chain); break;
      case kResumed: dpmodchain_resumed(chain); break;
      case kConnected: dpmodchain_connected(chain); break;
      case kDisableNative: chain->disable_native(chain->disable_native_arg); break;
    }
    EXPECT_EQ(a->ipv4_status, r.want4);
    EXPECT_EQ(a->ipv6_status, r.want6);
    std::vector<std::string> want_log;
    for (const char* p = r.report; *p;) {
      const char* e = strchr(p, ';');
      const size_t n = e ? size_t(e - p) : strlen(p);
      want_log.push_back("0 " + std::string(p, n));
      p += n + (e ? 1 : 0);
    }
    if (r.dial) want_log.push_back("0 channel_up");
    EXPECT_EQ(o.log, want_log);
    // The IPv4 ready event and the binding may both start the tunnel.
    std::set<std::string> calls;
    if (dp->s46.ip4to6 && dp->s46.ip4to6->activated) calls.insert("dpmod_ip4to6_connect()");
    const bool tunnel = !strcmp(r.call, "tunnel");
    EXPECT_EQ(calls, *r.call && !tunnel ? std::set<std::string>{r.call} : std::set<std::string>{});
    const ip6_6to4_state* t = dp_ip6_6to4_state(dp);
    EXPECT_EQ(t && u32(t->connected), tunnel);
    if (!strcmp(r.name, "DS-Lite only without AFTR: IPv4 off")) {
      EXPECT_EQ(dp_ip4_get_actmode(dp), 4u);
    }
    if (r.act == kDisableNative) {
      EXPECT_EQ(r.version ? a->ipv6_enable : a->ipv4_enable, 0u);
      EXPECT_FALSE(r.version ? PPPLIB_interface_ipv6_is_enabled(a->Pid) : PPPLIB_interface_ip_is_enabled(a->Pid));
    }
    if (!strcmp(r.name, "IPv6 up without AFTR: DS-Lite only gives up")) {
      EXPECT_EQ(dpmodchain_get_connstatus(&dp->ipv4chain), u32(DP_CONN_DISCONNECTED));
    }
    pump();
    PPPDP_free_interface(a);
    side_a = a = nullptr;
    pump();
  }
}

// Once the link is up, a pipe whose IPv4 runs through a softwire starts
// only IPV6CP, and one whose IPv6 runs over an IPv4 tunnel only IPCP: the
// other protocol follows through the tunnel, not on the link.
TEST_F(PppdpLoopTest, LinkUpStartsOnlyTheTunnelsCarrier) {
  const struct {
    const char* name;
    bool softwire;  // else IPv6 over an IPv4 tunnel
    bool ipcp, ipv6cp;
  } rows[] = {{"DS-Lite", true, false, true}, {"IPv6 over IPv4", false, true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    side_a = a = alloc(&ca, 1);
    ASSERT_NE(a, nullptr);
    b = alloc(&cb, 2);
    ASSERT_NE(b, nullptr);
    datapipe* dp = PPPDP_get_datapipe(a);
    if (r.softwire)
      dp_ip4_set_mode(dp, 2);
    else
      dp_ip6_use_tunnel(dp, 1);
    // The provider's side starts nothing of its own that the carrier
    // would not: with a softwire it offers no IPCP.
    if (r.softwire) PPPDP_interface_ipv4_enable(b, 0);
    PPPDP_connect_ipv4(b);
    pump();
    // The tunnelled protocol's chain asks to connect, as on demand.
    dpmodchain* chain = r.softwire ? &dp->ipv4chain : &dp->ipv6chain;
    chain->connect(chain->connect_arg, nullptr);
    seconds(4);
    EXPECT_EQ(bool(PPPLIB_interface_ip_is_active(a->Pid)), r.ipcp);
    EXPECT_EQ(bool(PPPLIB_interface_ipv6_is_active(a->Pid)), r.ipv6cp);
    PPPDP_free_interface(a);
    PPPDP_free_interface(b);
    side_a = a = b = nullptr;
    pump();
  }
}

// Disable-native on a running link switches that protocol off in the
// library and closes it; the other one stays up.
TEST_F(PppdpLoopTest, DisableNativeClosesOnlyThatProtocol) {
  for (int v : {0, 1}) {
    SCOPED_TRACE(v);
    connect_both();
    ASSERT_EQ(a->ipv4_status, u32(PPPDP_CONNECTED));
    ASSERT_EQ(a->ipv6_status, u32(PPPDP_CONNECTED));
    dpmodchain* chain = v ? &PPPDP_get_datapipe(a)->ipv6chain : &PPPDP_get_datapipe(a)->ipv4chain;
    chain->disable_native(chain->disable_native_arg);
    // The protocol is off in the library before it closes: its peer's
    // Terminate-Ack is no longer taken, the close ends on its timer.
    seconds(6);
    EXPECT_EQ(a->ipv4_enable, v ? 2u : 0u);
    EXPECT_EQ(a->ipv6_enable, v ? 0u : 1u);
    EXPECT_EQ(bool(PPPLIB_interface_ip_is_active(a->Pid)), v == 1);
    EXPECT_EQ(bool(PPPLIB_interface_ipv6_is_active(a->Pid)), v == 0);
    EXPECT_EQ(v ? a->ipv4_status : a->ipv6_status, u32(PPPDP_CONNECTED)) << "the other protocol stays";
    EXPECT_EQ(v ? a->ipv6_status : a->ipv4_status, u32(PPPDP_DISCONNECTED));
    PPPDP_free_interface(a);
    PPPDP_free_interface(b);
    side_a = a = b = nullptr;
    pump();
    o.log.clear();
  }
}

// No free PPPoA channel: the dial fails towards the owner as a link error.
TEST_F(PppdpLoopTest, EngineWithoutChannelsFailsTheDial) {
  side_a = a = alloc(&ca, 1);
  ASSERT_NE(a, nullptr);
  void* taken[PPPOA_NCHANNELS];
  for (void*& c : taken)
    ASSERT_NE(c = pppoachannel_engine.connect("", "", 9, nullptr, nullptr, nullptr, nullptr), nullptr);
  PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), 1));
  pump();
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 low_error -1 PPPCHANNEL_connect failed"), 1);
  for (void* c : taken) pppoachannel_engine.close(c, -1);
}

// An engine that only takes the dial and keeps what it was handed.
struct HeldDial {
  void* owner = nullptr;
  channel_failed_fn failed = nullptr;
} held_dial;
int held_low;
const channel_engine held_engine = [] {
  channel_engine e{};
  e.name = "held";
  e.connect = [](const char*, const char*, uintptr_t, void* owner, channel_connected_fn, channel_failed_fn failed,
                 channel_closed_fn) -> void* {
    held_dial = {owner, failed};
    return &held_low;
  };
  return e;
}();

// The owner hears the engine's and the library's texts whole, up to the
// library's 127 characters.
TEST_F(PppdpLoopTest, ReportsCarryTheWholeText) {
  side_a = a = alloc(&ca, 1, &held_engine);
  ASSERT_NE(a, nullptr);
  PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), 1));
  ASSERT_NE(held_dial.failed, nullptr);
  std::string text;
  for (int i = 0; text.size() < 200; ++i) text += "AC system error " + std::to_string(i) + ", ";
  held_dial.failed(&held_low, held_dial.owner, 5, text.c_str());
  EXPECT_EQ(std::count(o.log.begin(), o.log.end(), "0 low_error 5 " + text.substr(0, 127)), 1) << o.log.back();
}

// Packets that find the work queue full are dropped; the reports of the
// state never are: here the peer ends the link behind 600 frames that all
// arrive while the section is held, and a third interface's engine fails
// 200 times meanwhile (more state reports than the room kept for them, so
// they take the places of waiting packets). The owner hears every one, in
// order.
TEST_F(PppdpLoopTest, StateReportsSurviveAFullWorkQueue) {
  pppcfg_target cc = ca;
  pppdpinterface* c = alloc(&cc, 3, &held_engine);
  ASSERT_NE(c, nullptr);
  PPPDP_send_packet(c, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), 1));
  ASSERT_NE(held_dial.failed, nullptr);
  connect_both();
  o.log.clear();
  o.received[0].clear();
  for (int i = 0; i < 600; ++i) PPPDP_send_packet(b, ipv4_packet(ip("198.51.100.7"), ip("192.0.2.10"), u8(i)));
  PPPDP_disconnect(b);
  expect_error_log("PPPDP: work queue full");
  PPPDP_enter();
  seconds(4);
  for (int i = 0; i < 200; ++i) held_dial.failed(&held_low, held_dial.owner, 5, ("try " + std::to_string(i)).c_str());
  PPPDP_leave();
  seconds(1);
  EXPECT_GT(o.received[0].size(), 100u);
  EXPECT_LT(o.received[0].size(), 600u) << "some packets were dropped";
  for (const char* report : {"0 disconnected 0 0", "0 disconnected 0 1", "0 channel_down"})
    EXPECT_EQ(std::count(o.log.begin(), o.log.end(), report), 1) << report;
  EXPECT_EQ(PPPDP_is_disconnected(a), 1);
  EXPECT_EQ(a->ipv4_status, PPPDP_DISCONNECTED);
  EXPECT_EQ(a->ipv6_status, PPPDP_DISCONNECTED);
  std::vector<std::string> tries;
  for (const std::string& l : o.log)
    if (l.find("low_error 5 try ") != std::string::npos) tries.push_back(l.substr(l.rfind(' ') + 1));
  ASSERT_EQ(tries.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(tries[size_t(i)], std::to_string(i));
  PPPDP_free_interface(c);
}

// A failed copy of the channel parameter keeps the old one.
TEST_F(PppdpLoopTest, ChannelParameterCopyFailureKeepsTheOld) {
  side_a = a = alloc(&ca, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->chparam_text, "vcc0");
  platform::alloc_fail_nth(1);
  EXPECT_EQ(PPPDP_set_channel_parameter(a, "vcc1", 3), -1);
  platform::alloc_fail_nth(0);
  expect_error_log("malloc(5) failed");
  EXPECT_STREQ(a->chparam_text, "vcc0");
  EXPECT_EQ(a->chparam_num, 1u);
  EXPECT_EQ(PPPDP_set_channel_parameter(a, "", 3), 0);
  EXPECT_EQ(a->chparam_text, nullptr);
}

// Frames injected on one thread, the one-second tick on a second, connect
// and disconnect on a third, while the owner's lock is taken on the
// receive path and around sends from a timer: no race, no deadlock, no
// leak, and the owner hears of each protocol in order.
class PppdpLoopTsan : public PppdpLoopTest {};

TEST_F(PppdpLoopTsan, InjectTickAndDialOnThreeThreads) {
  connect_both();
  take_owner_lock = true;
  keep_received = false;
  std::atomic<bool> stop{false};
  std::thread injector([&] {
    while (!stop.load())
      if (!carry_one()) std::this_thread::yield();
  });
  std::atomic<int> ticks{0};
  std::atomic<bool> daemon_done{false};
  auto wait_ticks = [&](int n) {
    const int until = ticks.load() + n;
    while (ticks.load() < until && !stop.load()) std::this_thread::yield();
  };
  // The pipe's own settings (MTU, addresses) change without a lock of the
  // pipe's while packets pass it, so the timer's sends wait for the dials
  // to end: first dials against injection and tick, then the timer's sends
  // against injection and tick.
  auto connects = [&] {
    std::lock_guard<std::mutex> g(owner_mutex);
    return std::count(o.log.begin(), o.log.end(), "0 connected 0");
  };
  std::thread daemon([&] {
    for (int i = 0; i < 6; ++i) {
      const long before = connects();
      PPPDP_disconnect(a);
      wait_ticks(12);
      // The provider's end comes up with the VCC again.
      PPPDP_connect_ipv4(b);
      PPPDP_send_packet(a, ipv4_packet(ip("192.0.2.10"), ip("198.51.100.7"), u8(i)));
      while (connects() == before && !stop.load()) std::this_thread::yield();
      wait_ticks(12);
    }
    daemon_done = true;
  });
  for (int t = 0; t < 20000 && !daemon_done.load(); ++t) {
    std::this_thread::yield();
    platform::advance(250);
    ticks.fetch_add(1);
  }
  for (int t = 0; t < 100; ++t) {
    platform::advance(250);
    // A module's timer sending into the pipe under its own lock.
    platform::SoftirqScope sirq;
    spin_lock_bh(&owner_lock);
    PPPDP_send_packet(b, ipv4_packet(ip("198.51.100.7"), ip("192.0.2.10"), u8(t)));
    spin_unlock_bh(&owner_lock);
  }
  stop = true;
  daemon.join();
  injector.join();
  take_owner_lock = false;
  keep_received = true;
  pump();
  // The daemon's dials did go up again.
  EXPECT_GE(std::count(o.log.begin(), o.log.end(), "0 connected 0"), 2);
  // Per protocol of A: connected only after connecting, and never twice
  // without a disconnect between.
  for (int v : {0, 1}) {
    const std::string connecting = "0 connecting " + std::to_string(v);
    const std::string connected = "0 connected " + std::to_string(v);
    const std::string down = " " + std::to_string(v);
    bool asked = false, up = false;
    for (const std::string& l : o.log) {
      if (l == connecting) asked = true;
      if (l == connected) {
        EXPECT_TRUE(asked) << v;
        EXPECT_FALSE(up) << v;
        up = true;
        asked = false;
      }
      if (l.rfind("0 disconnected ", 0) == 0 && l.size() > down.size() &&
          l.compare(l.size() - down.size(), down.size(), down) == 0)
        up = false;
    }
  }
}

}  // namespace
