// IPCP and IPV6CP against a scripted peer: our requests and what the
// peer's Naks do to them, the answers to the peer's requests, interface
// identifiers and the getters.
#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;

class PppNcpTest : public PppTest {
 public:
  Link link{PPP_LINK_PPPOE};
  int ch = -1;
  int iface = -1;

  // Interface and channel with the line up and the network protocols
  // started, as the owner does once the channel is connected.
  void up(const pppcfg_target* cfg) {
    start_ncp = true;
    iface = alloc_interface(cfg);
    ch = open_scripted(link, iface, cfg);
  }
  void TearDown() override {
    if (ch >= 0 && ppp_channel(ch)->inuse) PPPLIB_channel_physical_down(ch);
    PppTest::TearDown();
  }
  Bytes last(u16 proto) const {
    auto p = link.packets(proto);
    return p.empty() ? Bytes{} : p.back();
  }
  static std::string options(const Bytes& p) { return tohex(Bytes(p.begin() + 4, p.end())); }
};

TEST_F(PppNcpTest, InternetInterfaceLearnsItsAddressAndServersFromNaks) {
  pppcfg_target cfg{};
  up(&cfg);
  const struct {
    const char* nak;   // the peer's Nak of our last request
    const char* next;  // our next request's options
  } steps[] = {
      {nullptr, "0306 00000000 8106 00000000 8306 00000000"},
      {"0306 c000020a 8106 c6336401 8306 c6336402", "0306 c000020a 8106 c6336401 8306 c6336402"},
      // Our own address suggested back: we ask for 0.0.0.0 again.
      {"0306 c000020a", "0306 00000000 8106 c6336401 8306 c6336402"},
      {"0306 c000020a", "0306 c000020a 8106 c6336401 8306 c6336402"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.next);
    if (s.nak) inject(ch, ctl(PPP_IPCP, PPP_CONFNAK, last(PPP_IPCP)[1], hex(s.nak)));
    const Bytes req = last(PPP_IPCP);
    ASSERT_EQ(req[0], PPP_CONFREQ);
    EXPECT_EQ(options(req), tohex(hex(s.next)));
  }
  const Bytes req = last(PPP_IPCP);
  Bytes ack = ctl(PPP_IPCP, PPP_CONFACK, req[1], Bytes(req.begin() + 4, req.end()));
  inject(ch, ack);
  inject(ch, ctl(PPP_IPCP, PPP_CONFREQ, 7, hex("0306 c0000201")));
  EXPECT_EQ(ppp_interface(iface)->ipcp.fsm.state, PPPFSM_OPENED);
  ASSERT_NE(find_report("ifconnected"), nullptr);
  EXPECT_EQ(find_report("ifconnected")->proto, PPP_IP);
  u32 local = 0, peer = 0, dns1 = 0, dns2 = 0;
  PPPLIB_interface_get_ipaddrs(iface, &local, &peer);
  PPPLIB_interface_get_dnsservers(iface, &dns1, nullptr);
  PPPLIB_interface_get_dnsservers(iface, nullptr, &dns2);
  EXPECT_EQ(local, 0xC000020Au);
  EXPECT_EQ(peer, 0xC0000201u);
  EXPECT_EQ(dns1, 0xC6336401u);
  EXPECT_EQ(dns2, 0xC6336402u);
  EXPECT_EQ(PPPLIB_interface_state(iface), PPPIF_CONNECTED);
}

TEST_F(PppNcpTest, RejectsOfOurOptions) {
  pppcfg_target cfg{};
  up(&cfg);
  // DNS options rejected are no longer asked; a rejected address on an
  // internet interface is asked as 0.0.0.0 again.
  inject(ch, ctl(PPP_IPCP, PPP_CONFREJ, last(PPP_IPCP)[1], hex("8306 00000000")));
  EXPECT_EQ(options(last(PPP_IPCP)), tohex(hex("0306 00000000 8106 00000000")));
  inject(ch, ctl(PPP_IPCP, PPP_CONFREJ, last(PPP_IPCP)[1], hex("0306 00000000 8106 00000000")));
  EXPECT_EQ(options(last(PPP_IPCP)), tohex(hex("0306 00000000")));
  // A Nak from an old request is not taken.
  const size_t n = link.packets(PPP_IPCP).size();
  inject(ch, ctl(PPP_IPCP, PPP_CONFNAK, u8(last(PPP_IPCP)[1] - 1), hex("0306 c000020a")));
  EXPECT_EQ(link.packets(PPP_IPCP).size(), n);
}

struct PeerCase {
  const char* name;
  u16 proto;
  s32 type;           // IPCP: the target's type
  bool random_id;     // IPV6CP: use_random_ifaceid
  const char* opts;   // the peer's request; "OWN" is replaced by our identifier
  u8 code;
  const char* reply;  // options of the answer; "OWN": our identifier; "NEW": a new random one
};

TEST_F(PppNcpTest, AnswersToThePeersRequests) {
  const PeerCase cases[] = {
      {"no address asked of an internet interface", PPP_IPCP, 0, false, "8106 c6336401", PPP_CONFACK,
       "8106 c6336401"},
      {"empty request", PPP_IPCP, 0, false, "", PPP_CONFACK, ""},
      {"peer's own address", PPP_IPCP, 0, false, "0306 c0000201", PPP_CONFACK, "0306 c0000201"},
      {"0.0.0.0 with nothing to offer", PPP_IPCP, 0, false, "0306 00000000", PPP_CONFREJ, "0306 00000000"},
      {"remote node asking no address is told one", PPP_IPCP, 3, false, "8106 c6336401", PPP_CONFNAK,
       "0306 c000020a"},
      {"remote node with another address", PPP_IPCP, 3, false, "0306 c0000263", PPP_CONFNAK, "0306 c000020a"},
      {"remote node asking name servers", PPP_IPCP, 3, false, "0306 c000020a 8106 00000000 8306 ffffffff",
       PPP_CONFNAK, "8106 c6336401 8306 c6336402"},
      {"IP-Compression-Protocol", PPP_IPCP, 0, false, "0206 002d0f01 0306 c0000201", PPP_CONFREJ,
       "0206 002d0f01"},
      {"address of length 4", PPP_IPCP, 0, false, "0304 c000", PPP_CONFREJ, "0304 c000"},
      {"option running past the end", PPP_IPCP, 0, false, "0306 c0000201 8108 c633", PPP_CONFREJ, "8108 c633"},
      {"a different identifier", PPP_IPV6CP, 0, false, "010a 1122334455667788", PPP_CONFACK,
       "010a 1122334455667788"},
      // Never our own back: the peer would take it and collide again.
      {"our identifier, MAC-based: a random one", PPP_IPV6CP, 0, false, "010a OWN", PPP_CONFNAK, "010a NEW"},
      {"our identifier, random: a new one", PPP_IPV6CP, 0, true, "010a OWN", PPP_CONFNAK, "010a NEW"},
      {"all-zero identifier, MAC-based", PPP_IPV6CP, 0, false, "010a 0000000000000000", PPP_CONFNAK, "010a NEW"},
      {"all-ones identifier, random", PPP_IPV6CP, 0, true, "010a ffffffffffffffff", PPP_CONFNAK, "010a NEW"},
      {"no identifier", PPP_IPV6CP, 0, false, "", PPP_CONFACK, ""},
      {"IPv6-Compression-Protocol", PPP_IPV6CP, 0, false, "0204 004f 010a 1122334455667788", PPP_CONFREJ,
       "0204 004f"},
      {"identifier of length 8", PPP_IPV6CP, 0, false, "0108 112233445566", PPP_CONFREJ, "0108 112233445566"},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    pppcfg_target cfg{};
    cfg.type = c.type;
    if (c.type == 3) cfg.his_ipaddr = cpu_to_be32(0xC000020A);
    cfg.overwrite_dns1 = cpu_to_be32(0xC6336401);
    cfg.overwrite_dns2 = cpu_to_be32(0xC6336402);
    cfg.mode4 = c.proto == PPP_IPCP ? 0 : 4;
    cfg.mode6 = c.proto == PPP_IPV6CP ? 2 : 0;
    cfg.use_random_ifaceid = c.random_id;
    memcpy(cfg.mymac, "\x00\x1a\x2b\x3c\x4d\x5e", 6);
    Link l{PPP_LINK_PPPOE};
    start_ncp = true;
    const int i = alloc_interface(&cfg);
    const int chan = open_scripted(l, i, &cfg);
    const u8* own = ppp_interface(i)->ipv6cp.ipv6cp.local_id;
    const std::string ownhex = tohex(Bytes(own, own + 8));
    auto subst = [&](std::string s) {
      const size_t at = s.find("OWN");
      if (at != std::string::npos) s.replace(at, 3, ownhex);
      return s;
    };
    inject(chan, ctl(c.proto | 0x8000, PPP_CONFREQ, 0x66, hex(subst(c.opts).c_str())));
    auto sent = l.packets(c.proto | 0x8000);
    Bytes answer;
    for (const Bytes& p : sent)
      if (p[0] >= PPP_CONFACK && p[0] <= PPP_CONFREJ) answer = p;
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], c.code);
    EXPECT_EQ(answer[1], 0x66);
    EXPECT_EQ(ppp_get16(answer.data() + 2), answer.size());
    const std::string want = subst(c.reply);
    if (want.find("NEW") != std::string::npos) {
      ASSERT_EQ(answer.size(), 14u);
      EXPECT_NE(tohex(Bytes(answer.begin() + 6, answer.end())), ownhex);
      EXPECT_EQ(answer[6] & 0x02, 0);
    } else {
      EXPECT_EQ(options(answer), tohex(hex(want.c_str())));
    }
    PPPLIB_channel_physical_down(chan);
    PPPLIB_interface_free(i);
  }
}

TEST_F(PppNcpTest, InterfaceIdentifiers) {
  // EUI-64 from the MAC: the universal/local bit set, never inverted.
  const struct {
    const char* mac;
    const char* id;
  } cases[] = {
      {"\x00\x1a\x2b\x3c\x4d\x5e", "021a2bfffe3c4d5e"},
      {"\x02\x1a\x2b\x3c\x4d\x5e", "021a2bfffe3c4d5e"},
      {"\xfe\x1a\x2b\x3c\x4d\x5e", "fe1a2bfffe3c4d5e"},
      {"\x01\x00\x00\x00\x00\x01", "030000fffe000001"},
  };
  for (const auto& c : cases) {
    pppcfg_target cfg{};
    cfg.mode6 = 2;
    memcpy(cfg.mymac, c.mac, 6);
    const int i = alloc_interface(&cfg);
    EXPECT_TRUE(PPPLIB_interface_ipv6_is_enabled(i));
    const u8* id = ppp_interface(i)->ipv6cp.ipv6cp.local_id;
    EXPECT_EQ(tohex(Bytes(id, id + 8)), c.id);
    // Nothing negotiated yet: no peer identifier.
    u8 local[16], peer[16];
    EXPECT_EQ(PPPLIB_interface_get_ip6addrs(i, local, peer), -1);
    EXPECT_EQ(tohex(Bytes(local, local + 16)), std::string("fe80000000000000") + c.id);
    PPPLIB_interface_free(i);
  }
  // An all-zero MAC keeps IPV6CP off, whatever the mode says; its packets
  // are rejected.
  pppcfg_target cfg{};
  cfg.mode6 = 2;
  up(&cfg);
  EXPECT_FALSE(PPPLIB_interface_ipv6_is_enabled(iface));
  PPPLIB_interface_ipv6_enable(iface, 1);
  EXPECT_FALSE(PPPLIB_interface_ipv6_is_enabled(iface));
  EXPECT_TRUE(link.packets(PPP_IPV6CP).empty());
  u8 local[16];
  EXPECT_EQ(PPPLIB_interface_get_ip6addrs(iface, local, nullptr), -1);
  inject(ch, ctl(PPP_IPV6CP, PPP_CONFREQ, 1, hex("010a 1122334455667788")));
  ASSERT_FALSE(link.packets(PPP_LCP).empty());
  EXPECT_EQ(tohex(last(PPP_LCP)).substr(0, 2), "08");
}

TEST_F(PppNcpTest, PeerRequestWhileClosedOpensPassivelyAndSixNaksFail) {
  pppcfg_target cfg{};
  cfg.type = 3;
  cfg.his_ipaddr = cpu_to_be32(0xC000020A);
  start_ncp = false;  // nobody connects IPv4: the peer's request opens it
  iface = alloc_interface(&cfg);
  ch = open_scripted(link, iface, &cfg);
  EXPECT_TRUE(link.packets(PPP_IPCP).empty());
  // The peer insists on another address: Naked five times, the sixth
  // request fails the protocol.
  for (int i = 1; i <= 6; ++i) inject(ch, ctl(PPP_IPCP, PPP_CONFREQ, u8(i), hex("0306 c0000263")));
  size_t naks = 0;
  for (const Bytes& p : link.packets(PPP_IPCP)) naks += p[0] == PPP_CONFNAK;
  EXPECT_EQ(naks, 5u);
  EXPECT_EQ(ppp_interface(iface)->ipcp.fsm.state, PPPFSM_CLOSED);
  const Report* d = find_report("ifdisconnected");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->alert, PPPALERT_FAIL);
  EXPECT_EQ(d->proto, PPP_IP);
}

}  // namespace
