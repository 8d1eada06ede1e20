// The FTP gateway on a masquerading pipe: announcements of LAN clients
// and LAN servers rewritten to the public endpoint of the data entry they
// open, passive replies towards LAN clients prepared for, the malformed,
// foreign and privileged ones left alone, the number parsers on their
// own, a flood of PORTs on one connection, and the rewritten texts read
// back by tshark.
#include "nat/masqapp_ftp.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "nat/ipmasq.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/procfs.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using dptest::csum16;
using namespace gw;

std::string text_of(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u, doff = (p[ihl + 12] >> 4) * 4u;
  return std::string(p.begin() + long(ihl + doff), p.end());
}
Bytes segment(u32 src, u16 sport, u32 dst, u16 dport, u32 seq, const std::string& text) {
  Bytes t = dptest::tcp(sport, dport, seq, 1, kAck | kPsh, text.size());
  memcpy(&t[20], text.data(), text.size());
  return dptest::ipv4(src, dst, 6, t);
}
// The dotted form of a host-order address with commas.
std::string commas(u32 a, u16 port) {
  return std::to_string(a >> 24) + "," + std::to_string(a >> 16 & 255) + "," + std::to_string(a >> 8 & 255) + "," +
         std::to_string(a & 255) + "," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
}

class FtpGw : public GwTest {
 protected:
  // A LAN client's control connection to the remote's port 21; its entry
  // (held) and masquerading port.
  ipmasqentry* client(u16 cport, u16* mport = nullptr, u16 server_port = 21) {
    const Bytes o = through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(cport, server_port, 999, 0, kSyn)));
    if (o.empty()) return nullptr;
    if (mport) *mport = get_be16(&o[20]);
    return ipmasq_out_get(mod, 6, kHost, cport, kRemote, server_port);
  }
  // A LAN server's port 21 forwarded from public port 2121 for the remote
  // client at `rport`.
  ipmasqentry* server(u16 rport) {
    ipmasqentry* e = ipmasq_new(mod, 6, kHost, 21, kRemote, rport, kMasq, 2121,
                                IPMASQ_F_INBOUND | IPMASQ_F_FIXED_MASQPORT, nullptr);
    if (e) {
      EXPECT_EQ(ipmasq_set_expire(e, 900), 0);
    }
    return e;
  }
  ipmasqentry* child_for(u16 iport, u32 peer = kR) {
    return ipmasq_out_get(mod, 6, kHost, iport, cpu_to_be32(peer), 0);
  }
  Bytes lan(u16 cport, const std::string& text, u32 seq = 1000, u16 dport = 21) {
    return through(false, segment(kH, cport, kR, dport, seq, text));
  }
  Bytes wan(u16 sport, u16 mport, const std::string& text) {
    return through(true, segment(kR, sport, be32_to_cpu(kMasq), mport, 5000, text));
  }
};

// A LAN client's PORT and EPRT, and a LAN server's 227 and 229, when they
// announce their own host and an unprivileged port: a child entry opens
// and the text carries its public endpoint; the next segment's number
// moves by the change.
TEST_F(FtpGw, AnnouncementsRewrittenToTheChildsPublicEndpoint) {
  const struct {
    const char* what;
    bool lan_server;
    const char* ask;  // what the WAN client sent before, if anything
    std::string text;
    u16 data_port;
    std::string (*want)(u32 maddr, u16 mport);
  } rows[] = {
      {"PORT", false, nullptr, "PORT " + commas(kH, 1025) + "\r\n", 1025,
       [](u32 m, u16 p) { return "PORT " + commas(m, p) + "\r\n"; }},
      {"EPRT", false, nullptr, "EPRT |1|192.168.178.20|1026|\r\n", 1026,
       [](u32, u16 p) { return "EPRT |1|198.51.100.1|" + std::to_string(p) + "|\r\n"; }},
      {"227 after PASV", true, "PASV\r\n", "227 Entering Passive Mode (" + commas(kH, 50000) + ").\r\n", 50000,
       [](u32 m, u16 p) { return "227 Entering Passive Mode (" + commas(m, p) + ").\r\n"; }},
      {"229 after EPSV", true, "EPSV\r\n", "229 Entering Extended Passive Mode (|||50001|)\r\n", 50001,
       [](u32, u16 p) { return "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)\r\n"; }},
  };
  u16 cport = 41000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    u16 mport = 0, sport = u16(cport + 1);
    ipmasqentry* ctl = r.lan_server ? server(sport) : client(cport, &mport);
    ASSERT_NE(ctl, nullptr);
    ASSERT_STREQ(ipmasq_app_name(ctl), "ftp");
    if (r.ask) {
      ASSERT_FALSE(wan(sport, 2121, r.ask).empty());
    }
    const u16 from = r.lan_server ? 21 : cport;
    const Bytes in = segment(kH, from, kR, r.lan_server ? sport : 21, 7000, r.text);
    const Bytes o = through(false, in);
    ASSERT_FALSE(o.empty());
    ipmasqentry* c = child_for(r.data_port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, ctl);
    EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_CONNECT]));
    const std::string want = r.want(be32_to_cpu(c->masq_addr), c->wire_masq_port);
    EXPECT_EQ(text_of(o), want);
    EXPECT_EQ(tcp_sum(o), 0);
    EXPECT_EQ(csum16(o.data(), 20), 0);
    EXPECT_FALSE(ctl->flags.load() & FTP_F_WAN_PASSIVE) << "cleared by the reply it waited for";
    const int delta = int(want.size()) - int(r.text.size());
    const Bytes next = through(false, segment(kH, from, kR, r.lan_server ? sport : 21, u32(7000 + r.text.size()), "NOOP\r\n"));
    EXPECT_EQ(get_be32(&next[24]), u32(7000 + int(r.text.size()) + delta));
    EXPECT_EQ(tcp_sum(next), 0);
    ipmasq_put(c);
    ipmasq_put(ctl);
    cport = u16(cport + 10);
  }
}

// Odd and even text offsets, with the text's length kept (in place,
// incremental sum) and changed (resized, summed again).
TEST_F(FtpGw, OddAndEvenOffsetsInPlaceAndResizedKeepValidSums) {
  u16 cport = 42000, data = 2000;
  for (const u32 masq : {0xC6336401u /* 198.51.100.1: shorter */, 0xC6976414u /* 198.151.100.20: same */}) {
    for (const char* lead : {"", "X"}) {
      SCOPED_TRACE(std::string(lead) + " " + std::to_string(masq));
      dp->masqaddr = cpu_to_be32(masq);
      ipmasqentry* ctl = client(cport);
      ASSERT_NE(ctl, nullptr);
      const std::string text = std::string(lead) + "PORT " + commas(kH, data) + "\r\n";
      const Bytes o = lan(cport, text);
      ipmasqentry* c = child_for(data);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(text_of(o), std::string(lead) + "PORT " + commas(be32_to_cpu(c->masq_addr), c->wire_masq_port) + "\r\n");
      if (masq == 0xC6976414u) {
        EXPECT_EQ(o.size(), text.size() + 40);
      }
      EXPECT_EQ(tcp_sum(o), 0);
      EXPECT_EQ(csum16(o.data(), 20), 0);
      ipmasq_put(c);
      ipmasq_put(ctl);
      cport++;
      data++;
    }
  }
}

// Each allocation of a rewrite that grows the packet failed in turn: the
// text buffer or the data entry missing leaves the segment unchanged, a
// packet that cannot grow is gone; nothing is left behind.
TEST_F(FtpGw, FailedAllocationsLeaveTheSegmentOrDropIt) {
  dp->masqaddr = cpu_to_be32(0xC697C8C8);  // 198.151.200.200: longer than the host's text
  bool unchanged = false, gone = false, rewritten = false;
  u16 cport = 49000;
  for (u64 n = 1; n < 40 && !rewritten; n++) {
    SCOPED_TRACE(n);
    ipmasqentry* ctl = client(cport);
    ASSERT_NE(ctl, nullptr);
    // A packet that fills its buffer (a multiple of 32 bytes): growing it
    // takes a new one.
    std::string text = "PORT " + commas(kH, 4000) + "\r\n";
    text += std::string(96 - 40 - text.size() - 2, 'x') + "\r\n";
    const Bytes b = segment(kH, cport, kR, 21, 1000, text);
    const size_t before = snd_.packets.size();
    sk_buff* in = alloc_skb(unsigned(b.size()), GFP_ATOMIC);
    ASSERT_NE(in, nullptr);
    memcpy(skb_put(in, unsigned(b.size())), b.data(), b.size());
    ASSERT_EQ(skb_tailroom(in), 0);
    platform::alloc_fail_nth(n);
    dp_snd_packet(dp, in);
    platform::alloc_fail_nth(0);
    ipmasqentry* c = child_for(4000);
    if (snd_.packets.size() == before) {
      gone = true;
    } else if (text_of(snd_.packets.back()) == text) {
      unchanged = true;
    } else {
      ASSERT_NE(c, nullptr) << "a rewrite names an entry that is gone";
      EXPECT_EQ(text_of(snd_.packets.back()),
                "PORT " + commas(0xC697C8C8, c->wire_masq_port) + text.substr(text.find('\r')));
      EXPECT_EQ(tcp_sum(snd_.packets.back()), 0);
      rewritten = true;
    }
    if (c) ipmasq_put(c);
    ipmasq_put(ctl);
    flush();
    cport++;
  }
  EXPECT_TRUE(unchanged);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(rewritten);
}

// What must open nothing and pass unchanged.
TEST_F(FtpGw, ForeignPrivilegedMalformedAndLateAnnouncementsLeftAlone) {
  const struct {
    const char* what;
    std::string text;
    u16 data_port;
  } rows[] = {
      {"another host", "PORT 192,168,178,21,4,1\r\n", 1025},
      {"a privileged port", "PORT 192,168,178,20,3,255\r\n", 1023},
      {"a masked number", "PORT 192,168,178,276,4,2\r\n", 1026},
      {"a signed number", "PORT 192,168,178,-236,4,3\r\n", 1027},
      {"a plus sign", "PORT 192,168,+178,20,4,4\r\n", 1028},
      {"a masked port number", "PORT 192,168,178,20,260,5\r\n", 1029},
      {"an empty number", "PORT 192,,178,20,4,6\r\n", 1030},
      {"no line end", "PORT 192,168,178,20,4,7", 1031},
      {"a space inside", "PORT 192,168,178,20, 4,8\r\n", 1032},
      {"lower-case port", "port 192,168,178,20,4,9\r\n", 1033},
      {"EPRT of IPv6", "EPRT |2|fe80::1|1034|\r\n", 1034},
      {"EPRT port above 65535", "EPRT |1|192.168.178.20|66571|\r\n", 1035},
      {"EPRT address above 255", "EPRT |1|192.168.178.276|1036|\r\n", 1036},
      {"EPRT without its closing delimiter", "EPRT |1|192.168.178.20|1037", 1037},
      {"PORT after EPSV in one segment", "EPSV\r\nPORT 192,168,178,20,4,14\r\n", 1038},
      {"227 the WAN client did not ask for", "227 Entering Passive Mode (192,168,178,20,4,15).\r\n", 1039},
      {"229 the WAN client did not ask for", "229 Entering Extended Passive Mode (|||1040|)\r\n", 1040},
  };
  u16 cport = 43000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ipmasqentry* ctl = client(cport);
    ASSERT_NE(ctl, nullptr);
    const Bytes o = lan(cport, r.text);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(text_of(o), r.text);
    EXPECT_EQ(tcp_sum(o), 0);
    for (u16 p : {r.data_port, u16(1025)}) {
      ipmasqentry* c = child_for(p);
      EXPECT_EQ(c, nullptr) << p;
      if (c) ipmasq_put(c);
    }
    EXPECT_EQ(ctl->children, 0);
    ipmasq_put(ctl);
    cport++;
  }
  // A request to a web server is no FTP: nothing looks at it.
  ipmasqentry* web = client(cport, nullptr, 80);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->appldata, nullptr);
  const std::string req = "POST / HTTP/1.1\r\n\r\nPORT 192,168,178,20,4,1\r\n";
  EXPECT_EQ(text_of(lan(cport, req, 1000, 80)), req);
  EXPECT_EQ(child_for(1025), nullptr);
  ipmasq_put(web);
}

// Towards a LAN client: its passive command (in any case) makes the
// server's reply prepare the outgoing data entry, text unchanged; the
// client's data connection then runs in it. A WAN client's EPRT to a LAN
// server prepares the server's connection out.
TEST_F(FtpGw, PassiveRepliesAndIncomingEprtPrepareOutgoingEntries) {
  const u32 kSrv = 0xCB007105;  // 203.0.113.5
  const struct {
    const char* what;
    const char* ask;
    std::string reply;
    u32 raddr;
    u16 rport;
  } rows[] = {
      {"227", "PASV\r\n", "227 Entering Passive Mode (203,0,113,5,195,80).\r\n", kSrv, 50000},
      {"229", "EPSV\r\n", "229 Entering Extended Passive Mode (|||50002|)\r\n", kR, 50002},
      {"227 after lower-case pasv", "pasv\r\n", "227 Entering Passive Mode (203,0,113,5,195,83).\r\n", kSrv, 50003},
  };
  u16 cport = 44000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    u16 mport;
    ipmasqentry* ctl = client(cport, &mport);
    ASSERT_NE(ctl, nullptr);
    lan(cport, r.ask);
    EXPECT_TRUE(ctl->flags.load() & FTP_F_LAN_PASSIVE);
    const Bytes in = segment(kR, 21, be32_to_cpu(kMasq), mport, 5000, r.reply);
    const Bytes o = through(true, in);
    EXPECT_EQ(text_of(o), r.reply);
    EXPECT_FALSE(ctl->flags.load() & FTP_F_LAN_PASSIVE);
    ipmasqentry* c = ipmasq_out_get(mod, 6, kHost, 0, cpu_to_be32(r.raddr), r.rport);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, ctl);
    ipmasq_put(c);
    // The client's connection takes the prepared entry.
    const u16 dport = u16(cport + 500);
    ASSERT_FALSE(through(false, dptest::ipv4(kH, r.raddr, 6, dptest::tcp(dport, r.rport, 1, 0, kSyn))).empty());
    ipmasqentry* d = ipmasq_out_get(mod, 6, kHost, dport, cpu_to_be32(r.raddr), r.rport);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parent, ctl);
    ipmasq_put(d);
    ipmasq_put(ctl);
    cport++;
  }
  ipmasqentry* srv = server(45000);
  ASSERT_NE(srv, nullptr);
  const std::string eprt = "EPRT |1|203.0.113.9|60000|\r\n";
  EXPECT_EQ(text_of(wan(45000, 2121, eprt)), eprt);
  ipmasqentry* c = ipmasq_out_get(mod, 6, kHost, 0, cpu_to_be32(0xCB007109), 60000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, srv);
  ipmasq_put(c);
  // Port 0 would open the server's way to every port of the remote.
  wan(45000, 2121, "EPRT |1|203.0.113.9|0|\r\n");
  c = ipmasq_out_get(mod, 6, kHost, 0, cpu_to_be32(0xCB007109), 0);
  EXPECT_EQ(c, nullptr);
  if (c) ipmasq_put(c);
  ipmasq_put(srv);
}

TEST(FtpParse, NumberListAndExtendedForm) {
  const struct {
    const char* text;
    int stop;  // where parsing ends, -1 malformed
    u32 addr;
    u16 port;
  } lists[] = {
      {"192,168,1,10,4,1\r\n", 16, 0xC0A8010A, 1025},
      {"0,0,0,0,0,0)", 11, 0, 0},
      {"192,168,1,10,4,1", -1, 0, 0},  // the sixth number runs to the end
      {"192,168,1,266,4,1\r\n", -1, 0, 0},
      {"192,168,1,-246,4,1\r\n", -1, 0, 0},
      {"192,168,1,10,4,\r\n", -1, 0, 0},
      {"192,168,1,10,4\r\n", -1, 0, 0},
      {"99999999999999999999,1,1,1,1,1\r\n", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.text);
    const size_t n = strlen(l.text);
    // Exactly the text's bytes, no terminating NUL behind them.
    std::vector<char> buf(l.text, l.text + n);
    const char* end = buf.data() + n;
    be32 a{};
    u16 p = 0;
    const char* r = ftp_parse_ip_and_port(buf.data(), end, &a, &p);
    EXPECT_EQ(r == end ? -1 : int(r - buf.data()), l.stop);
    if (l.stop >= 0) {
      EXPECT_EQ(be32_to_cpu(a), l.addr);
      EXPECT_EQ(p, l.port);
    }
  }
  const struct {
    const char* text;  // behind the first delimiter
    char d;
    int stop;
    int family;
    const char* addr6;  // hex
    u16 port;
  } eprts[] = {
      {"1|192.168.1.10|1025|", '|', 19, 2, "00000000000000000000ffffc0a8010a", 1025},
      {"2|2001:db8::5|65535|", '|', 19, 10, "20010db8000000000000000000000005", 65535},
      {"1!10.0.0.1!21!", '!', 13, 2, "00000000000000000000ffff0a000001", 21},
      {"1|192.168.1.10|65536|", '|', -1, 0, nullptr, 0},
      {"1|192.168.1.10|1025", '|', -1, 0, nullptr, 0},
      {"1|192.168.1|1025|", '|', -1, 0, nullptr, 0},
      {"1|192.168.1.10.1|1025|", '|', -1, 0, nullptr, 0},
      {"1| 192.168.1.10|1025|", '|', -1, 0, nullptr, 0},
      {"1||1025|", '|', -1, 0, nullptr, 0},
      {"2|zz::1|1025|", '|', -1, 0, nullptr, 0},
      {"3|1.2.3.4|1025|", '|', -1, 0, nullptr, 0},
      {"1!1.2.3.4|1025|", '|', -1, 0, nullptr, 0},
      {"2|0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:00|1|", '|', -1, 0, nullptr, 0},
      {"1|", '|', -1, 0, nullptr, 0},
  };
  for (const auto& x : eprts) {
    SCOPED_TRACE(x.text);
    const size_t n = strlen(x.text);
    std::vector<char> buf(x.text, x.text + n);
    const char* end = buf.data() + n;
    int fam = 0;
    u8 a6[16] = {};
    u16 p = 0;
    const char* r = ftp_parse_eprt(buf.data(), end, x.d, &fam, a6, &p);
    EXPECT_EQ(r == end ? -1 : int(r - buf.data()), x.stop);
    if (x.stop < 0) continue;
    EXPECT_EQ(fam, x.family);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", a6[i]);
    EXPECT_STREQ(hex, x.addr6);
    EXPECT_EQ(p, x.port);
  }
}

TEST(FtpParse, KeywordScanFindsTheFirstKeyword) {
  const struct {
    const char* text;
    int at;     // position found
    size_t left;
  } rows[] = {
      {"PORT 1", 0, 6},       {"xxEPRT |", 2, 6}, {"pasv\r\n", 0, 6}, {"port 1,2\r\n", 8, 2},
      {"NOOP\r\n", 4, 2},     {"22", 0, 2},       {"", 0, 0},         {"ab229 (|||", 2, 8},
      {"EPSV\r\nPORT", 0, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    size_t n = strlen(r.text);
    std::vector<char> buf(r.text, r.text + n);
    const char* p = skip_till_PASV_EPSV_PORT_EPRT_227_229(buf.data(), &n);
    EXPECT_EQ(int(p - buf.data()), r.at);
    EXPECT_EQ(n, r.left);
  }
  size_t n = 5;
  EXPECT_EQ(skip_till_PASV_EPSV_PORT_EPRT_227_229(nullptr, &n), nullptr);
}

// 10,000 PORTs on one control connection: never more than 256 children,
// the rest pass unchanged; once the children have expired the port
// managers are as before and the control may open again.
TEST_F(FtpGw, FloodOfPortsBoundedToTheChildLimit) {
  ipmasqentry* ctl = client(46000);
  ASSERT_NE(ctl, nullptr);
  u32 freeports[IPMASQ_PORTMNG];
  for (int i = 0; i < IPMASQ_PORTMNG; i++) freeports[i] = st->portmng[i].freeports;
  u16 start = 0, end = 0;
  dp_ipmasq_get_portrange(dp, &start, &end);
  u32 seq = 1000;
  int rewritten = 0;
  for (int i = 0; i < 10000; i++) {
    // Ports inside the managers' range and below it.
    const u16 port = u16(i % 2 ? start + i / 2 : 1025 + i / 2);
    const std::string text = "PORT " + commas(kH, port) + "\r\n";
    const Bytes o = lan(46000, text, seq);
    ASSERT_FALSE(o.empty());
    if (text_of(o) != text) rewritten++;
    ASSERT_LE(ctl->children, MASQAPP_MAX_CHILDREN);
    seq += u32(text.size());
  }
  EXPECT_EQ(rewritten, MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(ctl->children, MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(atomic_read(&st->entries), 1 + MASQAPP_MAX_CHILDREN);
  // The control itself stays alive through its traffic.
  for (int s = 0; s < 4; s++) {
    platform::advance(100 * 1000);
    lan(46000, "NOOP\r\n", seq);
  }
  EXPECT_EQ(ctl->children, 0);
  EXPECT_EQ(atomic_read(&st->entries), 1);
  for (int i = 0; i < IPMASQ_PORTMNG; i++) EXPECT_EQ(st->portmng[i].freeports, freeports[i]) << i;
  const std::string again = "PORT " + commas(kH, 30000) + "\r\n";
  EXPECT_NE(text_of(lan(46000, again, seq + 6)), again);
  EXPECT_EQ(ctl->children, 1);
  ipmasq_put(ctl);
}

// The /proc listing names the data entries under their control entry.
TEST_F(FtpGw, ListingShowsChildrenAsFtpData) {
  std::string out;
  ipmasqentry* ctl = client(47000);
  ASSERT_NE(ctl, nullptr);
  lan(47000, "PORT " + commas(kH, 3000) + "\r\n");
  ipmasq_show_entry(ctl, IPMASQ_SHOW_FULL, platform::testing::print_to_string, &out, 0);
  EXPECT_NE(out.find(", APP: ftp (1 children)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(", ftp-data\n"), std::string::npos) << out;
  ipmasq_put(ctl);
}

// tshark, with its TCP checksum check on, reads the public endpoint in
// each rewritten announcement.
TEST_F(FtpGw, RewrittenTextsReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  ipmasqentry* ctl = client(48000);
  ASSERT_NE(ctl, nullptr);
  std::vector<Bytes> outs = {lan(48000, "PORT " + commas(kH, 3100) + "\r\n", 1000),
                             lan(48000, "EPRT |1|192.168.178.20|3101|\r\n", 1026)};
  ipmasqentry* srv = server(48001);
  ASSERT_NE(srv, nullptr);
  wan(48001, 2121, "PASV\r\n");
  outs.push_back(through(false, segment(kH, 21, kR, 48001, 9000, "227 Entering Passive Mode (" + commas(kH, 3102) + ").\r\n")));
  std::vector<std::string> ports;
  for (u16 p : {3100, 3101, 3102}) {
    ipmasqentry* c = child_for(p);
    ASSERT_NE(c, nullptr);
    ports.push_back(std::to_string(c->wire_masq_port));
    ipmasq_put(c);
  }
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& p : outs) f.add(p);
  const std::string path = platform::testing::temp_file("masqapp_ftp");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path + " -o tcp.check_checksum:TRUE -d tcp.port==2121,ftp -T fields -E separator='|'" +
      " -e ftp.active.cip -e ftp.active.port -e ftp.passive.ip -e ftp.passive.port -e tcp.checksum.status"
      " -e ftp.request.arg");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 3u);
  const int p0 = std::stoi(ports[0]);
  EXPECT_EQ(lines[0], "198.51.100.1|" + ports[0] + "|||1|198,51,100,1," + std::to_string(p0 >> 8) + "," +
                          std::to_string(p0 & 255));
  EXPECT_EQ(lines[1], "||||1||1|198.51.100.1|" + ports[1] + "|");
  EXPECT_EQ(lines[2], "||198.51.100.1|" + ports[2] + "|1|");
  ipmasq_put(srv);
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
