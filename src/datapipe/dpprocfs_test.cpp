// The /proc files of a pipe: chain views with wrapping and dead fragment
// slots, the module list, drop counters, DNS servers, the state overview
// and the trace control file.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "platform/procfs.h"

using namespace dptest;

namespace {

// These handlers hand their packet or fragment straight on. What matters to the chain views is
// that the slots are filled, since a module is listed by the handlers it has.
void pass_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet(m, s); }
void pass_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet(m, s); }
void frag_snd(dpmod* m, sk_buff* s, ipfragid* f) { dpmod_snd_frag(m, s, f); }
void frag_rcv(dpmod* m, sk_buff* s, ipfragid* f) { dpmod_rcv_frag(m, s, f); }
int query(dpmod*, sk_buff*, ipfragid*) { return IPFRAG_PASS; }

// Builds an IPv4 descriptor with packet, fragment and query handlers in both directions, so that
// the module appears in each of the six chain views. It needs no context and no attach, detach or
// flush step.
dp_module_struct full(const char* name) {
  return dp_module_struct{.name = name, .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .modclass = nullptr,
                          .attach = nullptr, .detach = nullptr, .flush = nullptr, .snd_packet = pass_snd,
                          .snd_frag = frag_snd, .snd_fragquery = query, .rcv_packet = pass_rcv,
                          .rcv_frag = frag_rcv, .rcv_fragquery = query, .next = nullptr};
}

dp_module_struct m_inner = full("inner4");
dp_module_struct m_outer = full("outer4");
// Has no handlers at all. The chain view shows such a module only in the rcv_packet line, in
// parentheses.
dp_module_struct m_plain = {.name = "plain4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4};
// Names of 18 characters, long enough that six of them cannot share one line of the chain view.
dp_module_struct m_long[6] = {full("long_module_name_1"), full("long_module_name_2"), full("long_module_name_3"),
                              full("long_module_name_4"), full("long_module_name_5"), full("long_module_name_6")};

class DpProcfsTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // A pipe is built from module names, so the descriptors have to be registered before a test
    // calls make().
    for (dp_module_struct* d : {&m_inner, &m_outer, &m_plain}) ASSERT_EQ(dpenv_register_module(d), 0);
    for (dp_module_struct& d : m_long) ASSERT_EQ(dpenv_register_module(&d), 0);
    root = cprocfs_create_root_dir("dpp");
    ASSERT_NE(root, nullptr);
  }
  void TearDown() override {
    // Destroys what make() collected, and does so before the root directory that holds the pipes'
    // files is deleted.
    for (datapipe* p : pipes) dp_destroy(p);
    cprocfs_delete_dir(root);
    DpTest::TearDown();
  }
  // Modules are given in receive order: the first name comes first in rcv_packet and last in
  // snd_packet. The pipe is destroyed by TearDown, so a test must not destroy it itself. The read
  // and write helpers use one fixed path, so a test should make only one pipe.
  datapipe* make(std::initializer_list<const char*> modules, u32 pkttype = DP_PKTTYPE_RAWIP) {
    datapipe* p = pipe(pkttype, 0, modules);
    pipes.push_back(p);
    dp_cprocfs_attach_dir(p, root);
    return p;
  }
  std::string read(const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("dpp/datapipe/datapipe/") + file).c_str(), &out), 0) << file;
    return out;
  }
  // Hands back the result of the write unchanged. The tests expect it to be the full length of the
  // text, newline included.
  long write(const char* file, const std::string& text) {
    return platform::procfs_write((std::string("dpp/datapipe/datapipe/") + file).c_str(), text);
  }

  cprocfs_dir* root = nullptr;
  std::vector<datapipe*> pipes;
};

TEST_F(DpProcfsTest, ChainViewShowsDeadFragmentSlotsOutsideTheBoundaries) {
  // inner4 lies between the two fragment modules, so its fragment slots are live. outer4 lies
  // beyond ipfragoutput, so its fragment and query slots are marked DEAD in both directions,
  // though its packet slots still count.
  make({"ipfraginput", "inner4", "plain4", "ipfragoutput", "outer4"});
  EXPECT_EQ(read("ipv4chain"),
            "snd_packet   : outer4 ipfragoutput inner4 ipfraginput\n"
            "snd_frag     : outer4(DEAD) ipfragoutput inner4 ipfraginput\n"
            "snd_fragquery: outer4(DEAD) inner4\n"
            "rcv_packet   : ipfraginput inner4 (plain4) ipfragoutput outer4\n"
            "rcv_frag     : ipfraginput inner4 ipfragoutput outer4(DEAD)\n"
            "rcv_fragquery: inner4 outer4(DEAD)\n");
  // None of these modules belongs to the IPv6 chains, yet the six labels are still printed, each
  // with nothing behind it.
  EXPECT_EQ(read("ipv6chain"),
            "snd_packet   :\nsnd_frag     :\nsnd_fragquery:\nrcv_packet   :\nrcv_frag     :\nrcv_fragquery:\n");
  // The module list runs against the order given to make() and starts with an entry for the pipe
  // itself.
  EXPECT_EQ(read("modules"), "datapipe\nouter4\nipfragoutput\nplain4\ninner4\nipfraginput\n");
}

TEST_F(DpProcfsTest, LongChainsWrapIntoContinuationLines) {
  make({"long_module_name_1", "long_module_name_2", "long_module_name_3", "long_module_name_4",
        "long_module_name_5", "long_module_name_6"});
  const std::string v = read("ipv4chain");
  // Cuts out the first view with its continuation. The label takes 14 characters and each name 19
  // with its space, so four names give 90 and a fifth would give 109. The rest moves to a second
  // line, where ">" stands in place of ":".
  const std::string first = v.substr(0, v.find("snd_frag"));
  EXPECT_EQ(first,
            "snd_packet   : long_module_name_6 long_module_name_5 long_module_name_4 long_module_name_3\n"
            "snd_packet   > long_module_name_2 long_module_name_1\n");
}

TEST_F(DpProcfsTest, DropCountersAndDns) {
  datapipe* dp = make({"inner4"});
  // Without a drop the file is empty: reasons that were not counted get no line.
  EXPECT_EQ(read("dropcounter"), "");
  dpmod* m = dp_module_get(dp, "inner4");
  // Two receive drops and one send drop with the same reason must share a single line reading 2
  // and 1. The fourth drop uses DP_DROP_NONE, which has no text of its own and shows up as "reason
  // 0".
  dpmod_rcv_packet_drop(m, skb_of(Bytes(20, 0)), DP_DROP_FRAG_ATTACH);
  dpmod_rcv_packet_drop(m, skb_of(Bytes(20, 0)), DP_DROP_FRAG_ATTACH);
  dpmod_snd_packet_drop(m, skb_of(Bytes(20, 0)), DP_DROP_FRAG_ATTACH);
  dpmod_snd_packet_drop(m, skb_of(Bytes(20, 0)), DP_DROP_NONE);
  EXPECT_EQ(read("dropcounter"),
            "reason 0                                 rcv/snd          0          1\n"
            "frag: attach ?                           rcv/snd          2          1\n");

  EXPECT_EQ(read("dns"), "");
  // The same server is set twice and must be listed once.
  dp_set_ipv4_dnsservers(dp, cpu_to_be32(0xC0000235), cpu_to_be32(0xC0000235));
  const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  // Slot 0 of the RA list stays empty, so this checks that an empty slot is skipped and does not
  // end the list. The same address also goes into the DHCP list and must show under both labels,
  // as repeats are not dropped across sources.
  memcpy(dp->ipv6.ra_dns[1], a6, 16);
  memcpy(dp->ipv6.dhcp_dns[0], a6, 16);
  std::string dns = read("dns");
  EXPECT_EQ(dns,
            "DNS Server v4       : 192.0.2.53\n"
            "DNS Server v6 (RA)  : 2001:db8::53\n"
            "DNS Server v6 (DHCP): 2001:db8::53\n");
}

TEST_F(DpProcfsTest, TraceControlCommands) {
  datapipe* dp = make({"inner4", "ipfraginput"});
  // Reading the control file returns the help text, not the state of the taps.
  EXPECT_EQ(read("kskbtrace"),
            "you can abbreviate the commands:\n"
            "   activate <module> ... - create and activate skb_taps\n"
            "   add <module> ...      - create skb_taps\n"
            "   remove <module> ...   - remove skb_taps\n");
  dpmod* m = dp_module_get(dp, "inner4");
  // "AD" shows that commands match in abbreviated form and without regard to case. The result 10
  // is the whole text with its newline.
  EXPECT_EQ(write("kskbtrace", "AD inner4\n"), 10);
  EXPECT_NE(m->trace_high, nullptr);
  EXPECT_EQ(write("kskbtrace", "rem inner4\n"), 11);
  EXPECT_EQ(m->trace_high, nullptr);
  // A single letter is enough, and one line may name several modules. The tap is checked on the
  // second module, which proves that the list is followed past its first name.
  EXPECT_EQ(write("kskbtrace", "a inner4 ipfraginput\n"), 21);
  EXPECT_NE(dp_module_get(dp, "ipfraginput")->trace_low, nullptr);
  // An unknown command still consumes the whole write and returns its length.
  EXPECT_EQ(write("kskbtrace", "bogus inner4\n"), 13);
  // An unknown module is reported; the write still succeeds.
  EXPECT_EQ(write("kskbtrace", "add nosuch\n"), 11);
  EXPECT_EQ(count_lines("Module 'nosuch' not found"), 1u);
  // The "a" command named both modules, so tracing is switched off on both before TearDown
  // destroys the pipe.
  dpmod_tracepoints_enable(m, 0, 0);
  dpmod_tracepoints_enable(dp_module_get(dp, "ipfraginput"), 0, 0);
}

TEST_F(DpProcfsTest, GlobalOverview) {
  datapipe* dp = make({"inner4"});
  dp_set_snd_ipaddr(dp, cpu_to_be32(0xC0000201));
  // The route version is taken from the pipe, because its value is not fixed; the other lines are
  // those of a raw IP pipe with nothing configured.
  const std::string head =
      "Port                : -1\n"
      "Ifacenr             : -1\n"
      "Pkttype             : ip\n"
      "Encaplen            : 0\n"
      "Security            : quiet\n"
      "Lispgroup           : -1\n"
      "IsErouter           : 0\n"
      "FakePacm            : 0\n"
      "PA Sessions         : 0\n"
      "RTP active          : 0\n"
      "Route Version       : " + std::to_string(dp->route_version) + "\n"
      "\n";
  std::string g = read("global");
  ASSERT_GE(g.size(), head.size());
  // The comparison starts at "Port" because the name's value is not pinned down. The next check
  // covers only the 22 characters of the name label.
  EXPECT_EQ(g.substr(g.find("Port")).substr(0, head.size()), head);
  EXPECT_EQ(g.substr(0, 22), "Name                : ");
  EXPECT_NE(g.find("IPv4 Mode           : normal\n"
                   "IPv4 State          : disconnected\n"
                   "IP rx drop          : no\n"
                   "IP tx reject        : no\n"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find("IP snd              : 192.0.2.1\n"), std::string::npos);
  // No masquerade address was set, so the send address is expected in its place.
  EXPECT_NE(g.find("IP masq             : 192.0.2.1\n"), std::string::npos);
  EXPECT_NE(g.find("IP badguy func      : NOT set\n\n"), std::string::npos);
  const std::string tail = "IPv6 Mode           : off\n\nDHCP add device vendor options: no\n";
  ASSERT_GE(g.size(), tail.size());
  // Compared from the end, so nothing may follow the vendor options line.
  EXPECT_EQ(g.substr(g.size() - tail.size()), tail);
  // IPv4 off: the IPv6 block follows at once.
  dp->ipv6.ip4mode = 4;
  // With mode 4 the whole IPv4 block shrinks to its mode line, and even the blank line that
  // normally closes it is gone.
  g = read("global");
  EXPECT_NE(g.find("IPv4 Mode           : off\nIPv6 Mode           : off\n"), std::string::npos) << g;
}

}  // namespace
