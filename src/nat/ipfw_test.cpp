// The IPv4 firewalls: each direction and level decides with the pipe's set
// and (high modules) the global filter as second set; rejects answer the
// sender, denies count reason 6; fragment queries; detach destroys only the
// module's own sets; the /proc files show the sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat/ipfilter_testing.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"

namespace {

using dptest::Bytes;
using filtertest::make_set;
using namespace platform::testing;

const u32 kLan = 0xC0A8B214, kWan = 0xCB007107;

Bytes tcp_out(u16 dport, u8 flags = 0x02) { return dptest::ipv4(kLan, kWan, 6, dptest::tcp(40000, dport, 1, 0, flags)); }
Bytes tcp_in(u16 dport) { return dptest::ipv4(kWan, kLan, 6, dptest::tcp(40000, dport, 1, 0, 0x02)); }
Bytes udp_out(u16 dport) { return dptest::ipv4(kLan, kWan, 17, dptest::udp(40000, dport, 8)); }
Bytes echo_out() { return dptest::ipv4(kLan, kWan, 1, dptest::icmp(8, 0)); }

class IpFw : public dptest::DpTest {
 protected:
  // The global filters belong to the environment, not to a pipe, so a test that ends early on a
  // failed ASSERT would leave them in force for the next one.
  void TearDown() override {
    dpenv_set_global_input_filter(nullptr);
    dpenv_set_global_output_filter(nullptr);
    DpTest::TearDown();
  }
  // What leaves the pipe for one packet, sent or received.
  std::vector<std::string> run(datapipe* dp, const Bytes& b, bool snd) {
    snd_.events.clear();
    rcv_.events.clear();
    rcv_.packets.clear();
    if (snd)
      dp_snd_packet(dp, dptest::skb_of(b));
    else
      dp_rcv_packet(dp, dptest::skb_of(b));
    // Send-side events come first, whatever the real order was. A rejected send whose answer goes
    // back to the host thus reads as just "rcv".
    std::vector<std::string> e = snd_.events;
    e.insert(e.end(), rcv_.events.begin(), rcv_.events.end());
    return e;
  }
};

// Which set is installed where for a case.
enum Where { kSndLow, kSndHigh, kRcvLow, kRcvHigh, kGlobalIn, kGlobalOut };
void install(datapipe* dp, Where w, ipaccessset* s) {
  switch (w) {
    case kSndLow: return dp_set_ipfw_snd_low(dp, s);
    case kSndHigh: return dp_set_ipfw_snd_high(dp, s);
    case kRcvLow: return dp_set_ipfw_rcv_low(dp, s);
    case kRcvHigh: return dp_set_ipfw_rcv_high(dp, s);
    case kGlobalIn: return dpenv_set_global_input_filter(s);
    case kGlobalOut: return dpenv_set_global_output_filter(s);
  }
}

// def is the verdict when no rule matches. With an empty rule list it speaks for every packet, but
// a second set, where there is one, is asked before it takes effect.
struct SetSpec {
  Where where;
  std::vector<const char*> rules;
  u32 def;
};
struct PolicyCase {
  const char* name;
  std::vector<const char*> modules;
  std::vector<SetSpec> sets;
  Bytes pkt;
  bool snd;
  std::vector<std::string> events;
};

TEST_F(IpFw, PolicyPerDirectionAndLevel) {
  // Cut to 20 bytes of IPv4 header plus 10 of TCP, half the smallest TCP header. The destination
  // port is still readable and the rule permits it, so the drop comes from the missing bytes and
  // not from the ports.
  Bytes short_tcp = tcp_out(80);
  short_tcp.resize(30);  // 10 bytes of TCP header
  short_tcp[2] = 0;
  short_tcp[3] = 30;
  // An example of two sets at work: a packet to port 22 matches nothing in the receive-high set,
  // which permits only port 80 and defaults to deny, so the global input filter is asked and its
  // permit for port 22 lets it through. Had a rule of the first set matched, the global filter
  // would have had no say.
  const PolicyCase cases[] = {
      {"no sets pass", {"ipfwlow", "ipfwhigh"}, {}, tcp_out(23), true, {"snd"}},
      {"no sets pass, receiving", {"ipfwlow", "ipfwhigh"}, {}, tcp_in(22), false, {"rcv"}},
      {"send-high deny", {"ipfwhigh"}, {{kSndHigh, {"deny tcp any any eq 23"}, IPACCESS_PERMIT}}, tcp_out(23), true,
       {"snddrop:6"}},
      {"unmatched deny yields to the global input filter",
       {"ipfwhighinput"},
       {{kRcvHigh, {"permit tcp any any eq 80"}, IPACCESS_DENY}, {kGlobalIn, {"permit tcp any any eq 22"}, IPACCESS_DENY}},
       tcp_in(22),
       false,
       {"rcv"}},
      {"a matching rule never consults the global filter",
       {"ipfwhighinput"},
       {{kRcvHigh, {"deny tcp any any eq 22"}, IPACCESS_PERMIT}, {kGlobalIn, {"permit tcp any any"}, IPACCESS_PERMIT}},
       tcp_in(22),
       false,
       {"rcvdrop:6"}},
      {"the global input filter alone", {"ipfwhigh"}, {{kGlobalIn, {"deny tcp any any eq 22"}, IPACCESS_PERMIT}},
       tcp_in(22), false, {"rcvdrop:6"}},
      {"the global output filter as second set", {"ipfwhighoutput"},
       {{kSndHigh, {"permit udp any any eq 53"}, IPACCESS_DENY}, {kGlobalOut, {}, IPACCESS_PERMIT}}, udp_out(5000),
       true, {"snd"}},
      {"the low firewall has no second set", {"ipfwlow"}, {{kGlobalOut, {}, IPACCESS_DENY}}, udp_out(5000), true,
       {"snd"}},
      {"a disabled set lets the second decide", {"ipfwhigh"},
       {{kSndHigh, {}, IPACCESS_DISABLED}, {kGlobalOut, {}, IPACCESS_DENY}}, udp_out(5000), true, {"snddrop:6"}},
      {"receive-low deny", {"ipfwlow"}, {{kRcvLow, {}, IPACCESS_DENY}}, tcp_in(80), false, {"rcvdrop:6"}},
      {"reject icmp is a deny", {"ipfwlow"}, {{kSndLow, {"reject icmp any any"}, IPACCESS_PERMIT}}, echo_out(), true,
       {"snddrop:6"}},
      {"a truncated TCP header is denied", {"ipfwlow"}, {{kSndLow, {"permit tcp any any eq 80"}, IPACCESS_PERMIT}},
       short_tcp, true, {"snddrop:6"}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, DP_SEC_HOST, &snd_, dptest::Owner::snd, dptest::Owner::snddrop,
                             dptest::Owner::filt, &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop,
                             dptest::Owner::filt);
    for (const char* m : c.modules) ASSERT_EQ(dp_add_module(dp, m), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    for (const SetSpec& s : c.sets) install(dp, s.where, make_set(s.rules, s.def));
    EXPECT_EQ(run(dp, c.pkt, c.snd), c.events);
    const bool dropped = c.events[0].find("drop") != std::string::npos;
    // Index 0 counts sends and 1 receives. The pipe is new for each case, so the count is exact,
    // and a passed packet must leave it at 0.
    EXPECT_EQ(dp->dropcounter[DP_DROP_BY_FIREWALL][c.snd ? 0 : 1], dropped ? 1u : 0u);
    dp_destroy(dp);
    dpenv_set_global_input_filter(nullptr);
    dpenv_set_global_output_filter(nullptr);
  }
}

// A TCP reject sends the host a reset, judged by tshark.
TEST_F(IpFw, TcpRejectSendsReset) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"ipfwlow"});
  dp_set_ipfw_snd_low(dp, make_set({"reject tcp any any eq 23"}, IPACCESS_PERMIT));
  // The reset goes up to the host, so the only event is a receive; the SYN itself neither leaves
  // the pipe nor shows up as a drop event.
  EXPECT_EQ(run(dp, tcp_out(23), true), std::vector<std::string>{"rcv"});
  ASSERT_EQ(rcv_.packets.size(), 1u);
  const std::string tshark = find_tool("tshark");
  dp_destroy(dp);
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  PcapFile f(kPcapRawIp);
  f.add(rcv_.packets[0]);
  const std::string path = temp_file("ipfwrst");
  ASSERT_TRUE(f.write(path));
  // The fields print in the order asked for, separated by tabs. The reset must look as if it came
  // from the server: kWan and port 23 as source, the host as destination.
  const auto lines = run_lines(tshark + " -r " + path +
                               " -T fields -E separator=/t -e ip.src -e ip.dst -e tcp.srcport -e tcp.flags.reset");
  ASSERT_EQ(lines.size(), 1u);
  // Older tshark writes flags as 1, newer as True.
  EXPECT_TRUE(lines[0] == "203.0.113.7\t192.168.178.20\t23\t1" || lines[0] == "203.0.113.7\t192.168.178.20\t23\tTrue")
      << lines[0];
  remove(path.c_str());
}

struct FragCase {
  const char* name;
  std::vector<SetSpec> sets;
  Bytes pkt;
  int answer;
};

TEST_F(IpFw, FragmentQueries) {
  // Offsets count 8-byte units: 185 * 8 = 1480, the payload of a full 1500-byte packet behind a
  // 20-byte header. A nonzero offset makes a later fragment, one without ports of its own.
  const Bytes first = filtertest::fragment(udp_out(5000), 0, true);
  const Bytes later = filtertest::fragment(udp_out(5000), 185, false);
  // IPFRAG_PASS here comes from the end of the pipe: a permit leaves this module undecided, and it
  // asks the next. A deny (2) or reject (3) on a first fragment ends the query at once. With a set
  // in place, a later fragment turns the next module's pass into a wait.
  const FragCase cases[] = {
      {"no sets, first: the next answer", {}, first, IPFRAG_PASS},
      {"no sets, later: the next answer", {}, later, IPFRAG_PASS},
      {"permitted first", {{kSndHigh, {}, IPACCESS_PERMIT}}, first, IPFRAG_PASS},
      {"denied first", {{kSndHigh, {"deny udp any any eq 5000"}, IPACCESS_PERMIT}}, first, IPFRAG_DROP},
      {"rejected first", {{kSndHigh, {"reject udp any any eq 5000"}, IPACCESS_PERMIT}}, first, IPFRAG_REJECT},
      {"global filter decides", {{kGlobalOut, {}, IPACCESS_DENY}}, first, IPFRAG_DROP},
      {"a later fragment waits", {{kSndHigh, {}, IPACCESS_PERMIT}}, later, IPFRAG_WAIT},
  };
  for (const FragCase& c : cases) {
    SCOPED_TRACE(c.name);
    datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipfwhigh"});
    for (const SetSpec& s : c.sets) install(dp, s.where, make_set(s.rules, s.def));
    ipfragid f{};
    // The record carries the ports of the datagram, 17 being UDP, since a later fragment has no
    // transport header to read them from.
    filtertest::frag_record(&f, 17, 40000, 5000);
    EXPECT_EQ(filtertest::fragquery(dp_module_get(dp, "ipfwhigh"), true, c.pkt, &f), c.answer);
    // Fragments themselves: the first is decided, a later one with its
    // record's ports as well.
    snd_.events.clear();
    dpmod* m = dp_module_get(dp, "ipfwhigh");
    m->snd_frag(m, dptest::skb_of(c.pkt), &f);
    const bool dropped = c.answer == IPFRAG_DROP || c.answer == IPFRAG_REJECT;
    // Only a denied fragment must give exactly one "snddrop:6". A rejected one must not, so the
    // right side comes down to the answer being IPFRAG_DROP.
    EXPECT_EQ(snd_.events.size() == 1 && snd_.events[0] == "snddrop:6", dropped && c.answer == IPFRAG_DROP);
    dp_destroy(dp);
    dpenv_set_global_output_filter(nullptr);
  }
}

// Detaching a half destroys the sets of its own direction only; the files
// show the pipe's set.
TEST_F(IpFw, DetachAndViews) {
  cprocfs_dir* root = cprocfs_create_root_dir("fw");
  ASSERT_NE(root, nullptr);
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipfwhighinput", "ipfwhighoutput", "ipfwlow"});
  dp_cprocfs_attach_dir(dp, root);
  dp_set_ipfw_rcv_high(dp, make_set({"permit tcp any any eq 22"}, IPACCESS_DENY, "hin"));
  dp_set_ipfw_snd_high(dp, make_set({}, IPACCESS_PERMIT, "hout"));
  std::string out;
  ASSERT_EQ(platform::procfs_read("fw/datapipe/ipfwhighinput/rcvhigh", &out), 0);
  // A rule that names no address family is listed once for IPv4 and once for IPv6.
  EXPECT_EQ(out, "set hin deny\n  IPv4 permit tcp any any eq 22\n  IPv6 permit tcp any any eq 22\n");
  ASSERT_EQ(platform::procfs_read("fw/datapipe/ipfwlow/sndlow", &out), 0);
  EXPECT_EQ(out, "");
  dpmod* in = dp_module_get(dp, "ipfwhighinput");
  // Calling the descriptor's detach directly leaves the pipe and its other modules up, so the send
  // half can still be inspected.
  in->desc->detach(in);
  EXPECT_EQ(dp->rcv4.fw_high, nullptr);
  ASSERT_NE(dp->snd4.fw_high, nullptr);
  EXPECT_STREQ(dp->snd4.fw_high->name, "hout");
  dp_destroy(dp);
  cprocfs_delete_dir(root);
}

}  // namespace
