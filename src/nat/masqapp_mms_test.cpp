// The media-server gateway on a masquerading pipe: a player's connect
// naming its control connection or a data port rewritten to the public
// endpoint, the message kept in 8-byte blocks with its three lengths
// moved, the texts that do not parse reported by code, the messages left
// alone, and the rewritten connect read back by tshark.
#include "nat/masqapp_mms.h"

#include <cstring>
#include <string>

#include "nat/ipmasq.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/slab.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

constexpr u16 kPort = 43755, kPublic = 41755;

u32 le32(const Bytes& b, size_t at) {
  return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}
void put_le32(Bytes& b, size_t at, u32 v) {
  for (int i = 0; i < 4; i++) b[at + size_t(i)] = u8(v >> (8 * i));
}
Bytes utf16(const std::u16string& t) {
  Bytes b;
  for (char16_t c : t) {
    b.push_back(u8(c));
    b.push_back(u8(c >> 8));
  }
  return b;
}
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A message as a player sends it: the header, the connect's fixed fields,
// the text with its 0, zeros to a multiple of 8, the lengths to match.
Bytes message(u16 cmd, const std::u16string& text, u16 dir = MMS_DIR_TO_SERVER) {
  Bytes m(MMS_HDR_LEN, 0);
  put_le32(m, 0, MMS_REP);
  put_le32(m, 4, MMS_SESSION);
  memcpy(&m[12], "MMS ", 4);
  m[36] = u8(cmd);
  m[37] = u8(cmd >> 8);
  m[38] = u8(dir);
  m[39] = u8(dir >> 8);
  const Bytes t = utf16(text + u'\0');
  m.insert(m.end(), t.begin(), t.end());
  while (m.size() % 8) m.push_back(0);
  put_le32(m, 8, u32(m.size() - 16));
  put_le32(m, 16, u32(m.size() - 16) / 8);
  put_le32(m, 32, u32(m.size() - 32) / 8);
  return m;
}
Bytes connect(const std::string& text) { return message(MMS_CMD_CONNECT, wide(text)); }

Bytes payload_of(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u, doff = (p[ihl + 12] >> 4) * 4u;
  return Bytes(p.begin() + long(ihl + doff), p.begin() + get_be16(&p[2]));
}

class MmsGw : public GwTest {
 protected:
  // The player's control connection, public port kPublic.
  ipmasqentry* player() {
    ipmasqentry* e = ipmasq_new(mod, 6, kHost, kPort, kRemote, 1755, kMasq, kPublic, IPMASQ_F_FIXED_MASQPORT, nullptr);
    if (e) {
      EXPECT_EQ(ipmasq_set_expire(e, 900), 0);
    }
    return e;
  }
  // A TCP data entry the server may reach, with a known public endpoint.
  void data_entry(u16 port, be32 maddr, u16 mport) {
    ipmasqentry* d = ipmasq_new(mod, 6, kHost, port, kRemote, 0, maddr, mport,
                                IPMASQ_F_INBOUND | IPMASQ_F_LISTEN | IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(d, nullptr);
    arm_and_let_go(d, 60);
  }
  Bytes segment(const Bytes& payload, u32 seq = 1000) {
    Bytes t = dptest::tcp(kPort, 1755, seq, 1, kAck | kPsh, payload.size());
    memcpy(&t[20], payload.data(), payload.size());
    return dptest::ipv4(kH, kR, 6, t);
  }
  Bytes lan(const Bytes& payload, u32 seq = 1000) { return through(false, segment(payload, seq)); }
};

// The connect's text becomes the public endpoint; the message stays whole
// 8-byte blocks: padding behind, the byte length moved by the total and
// both block counts by an eighth of it. A text of more than 32 characters
// is replaced in its first 32.
TEST_F(MmsGw, ConnectShowsThePublicEndpointInWholeBlocks) {
  const be32 masq15 = ip(198, 151, 100, 201), masq14 = ip(198, 51, 100, 100);
  const struct {
    const char* what;
    be32 masq;        // the data entry's public address
    u16 port, mport;  // a data entry made beforehand (0: none)
    std::string text, want;
    int total;        // the payload's change
    size_t padding;   // zeros behind the old message
  } rows[] = {
      {"own control connection", kMasq, 0, 0, "\\\\192.168.178.20\\TCP\\43755", "\\\\198.51.100.1\\TCP\\41755", 0, 4},
      {"4 bytes longer", masq15, 5000, 45000, "\\\\192.168.178.20\\TCP\\5000", "\\\\198.151.100.201\\TCP\\45000", 8,
       4},
      {"10 bytes shorter", kMasq, 5001, 45001, "\\\\192.168.0178.020\\TCP\\005001", "\\\\198.51.100.1\\TCP\\45001",
       -8, 2},
      {"same length", masq14, 5002, 6000, "\\\\192.168.178.20\\TCP\\5002", "\\\\198.51.100.100\\TCP\\6000", 0, 0},
      {"40 characters", kMasq, 5003, 45003, "\\\\192.168.178.20\\TCP\\5003xxxxxxxxxxxxxxx",
       "\\\\198.51.100.1\\TCP\\45003", -16, 0},
  };
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  ASSERT_STREQ(ipmasq_app_name(ctl), "mms");
  u32 seq = 1000;
  int shift = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.port) data_entry(r.port, r.masq, r.mport);
    const int entries = atomic_read(&st->entries);
    const Bytes in = connect(r.text);
    const Bytes o = lan(in, seq);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(atomic_read(&st->entries), entries) << "no entry of its own";
    const Bytes got = payload_of(o);
    // The expected message: the new text, the old 0 and padding kept,
    // then the zeros that round it up.
    Bytes want(in.begin(), in.begin() + MMS_HDR_LEN);
    const Bytes text = utf16(wide(r.want));
    want.insert(want.end(), text.begin(), text.end());
    const size_t old_text = 2 * std::min<size_t>(r.text.size(), MMS_TEXT_MAX);
    want.insert(want.end(), in.begin() + long(MMS_HDR_LEN + old_text), in.end());
    want.resize(want.size() + r.padding, 0);
    ASSERT_EQ(int(got.size()), int(in.size()) + r.total);
    put_le32(want, 8, le32(in, 8) + u32(r.total));
    put_le32(want, 16, le32(in, 16) + u32(r.total / 8));
    put_le32(want, 32, le32(in, 32) + u32(r.total / 8));
    EXPECT_EQ(got, want);
    EXPECT_EQ(tcp_sum(o), 0);
    EXPECT_EQ(dptest::csum16(o.data(), 20), 0);
    // The connection's later numbers move by the change.
    seq += u32(in.size());
    shift += r.total;
    const Bytes next = lan(Bytes(8, 0), seq);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(get_be32(&next[24]), seq + u32(shift));
    seq += 8;
  }
  ipmasq_put(ctl);
}

// A UDP transport makes a UDP data entry the server may reach from any
// port, and the text keeps "UDP"; a TCP one an entry listening for it.
// Each is a child of the control connection.
TEST_F(MmsGw, DataEntryOfTheTransportNamed) {
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  for (const u8 proto : {u8(17), u8(6)}) {
    const std::string name = proto == 17 ? "UDP" : "TCP";
    SCOPED_TRACE(name);
    const Bytes o = lan(connect("\\\\192.168.178.20\\" + name + "\\7000"));
    ipmasqentry* d = ipmasq_out_get(mod, proto, kHost, 7000, kRemote, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parent, ctl);
    EXPECT_EQ(d->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_LISTEN]));
    const u32 f = d->flags.load();
    EXPECT_TRUE(f & IPMASQ_F_INBOUND);
    EXPECT_TRUE(proto == 17 ? (f & IPMASQ_F_RPORT_OPEN) : (f & IPMASQ_F_LISTEN));
    const std::string want = "\\\\198.51.100.1\\" + name + "\\" + std::to_string(d->wire_masq_port);
    const Bytes p = payload_of(o);
    EXPECT_EQ(Bytes(p.begin() + MMS_HDR_LEN, p.begin() + long(MMS_HDR_LEN + 2 * want.size())), utf16(wide(want)));
    EXPECT_EQ(tcp_sum(o), 0);
    ipmasq_put(d);
  }
  ipmasq_put(ctl);
}

// 1,000 connects on one control connection, each naming another data
// port: no more data entries than the child limit; those past it pass
// as they were, reported.
TEST_F(MmsGw, DataEntriesStopAtTheChildLimit) {
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  u32 seq = 1000;
  size_t unchanged = 0;
  for (u16 i = 0; i < 1000; i++) {
    const Bytes in = connect("\\\\192.168.178.20\\" + std::string(i % 2 ? "TCP" : "UDP") + "\\" +
                             std::to_string(20000 + i));
    const Bytes o = lan(in, seq);
    ASSERT_FALSE(o.empty());
    if (payload_of(o) == in) unchanged++;
    seq += u32(in.size());
  }
  EXPECT_EQ(ctl->children, MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(atomic_read(&st->entries), 1 + MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(unchanged, 1000u - MASQAPP_MAX_CHILDREN);
  ipmasq_put(ctl);
}

// Each text that does not parse is reported with its code and the
// connect passes as it was; a unit of 0x80 or more reads as ".".
TEST_F(MmsGw, ParseErrorsReportedByCode) {
  const struct {
    std::u16string text;
    const char* shown;
    int code;
  } rows[] = {
      {u"192.168.178.20\\TCP\\5000", "192.168.178.20\\TCP\\5000", -1},
      {u"\\192.168.178.20\\TCP\\5000", "\\192.168.178.20\\TCP\\5000", -2},
      {u"\\\\192..178.20\\TCP\\5000", "\\\\192..178.20\\TCP\\5000", -3},
      {u"\\\\192.168.278.20\\TCP\\5000", "\\\\192.168.278.20\\TCP\\5000", -4},
      {u"\\\\192.168,178.20\\TCP\\5000", "\\\\192.168,178.20\\TCP\\5000", -5},
      {u"\\\\192.168.178.", "\\\\192.168.178.", -6},
      {u"\\\\192.168.178.20/TCP\\5000", "\\\\192.168.178.20/TCP\\5000", -6},
      {u"\\\\192.168.178.20\\T\u00c3P\\5000", "\\\\192.168.178.20\\T.P\\5000", -7},
      {u"\\\\192.168.178.20\\TCP5000", "\\\\192.168.178.20\\TCP5000", -8},
      {u"\\\\192.168.178.20\\UDP\\x", "\\\\192.168.178.20\\UDP\\x", -9},
  };
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  for (const auto& r : rows) {
    const std::string line = "mms: parse: \"" + std::string(r.shown) + "\" = " + std::to_string(r.code);
    SCOPED_TRACE(line);
    lines().clear();
    const Bytes in = message(MMS_CMD_CONNECT, r.text);
    EXPECT_EQ(payload_of(lan(in)), in);
    EXPECT_EQ(count_lines(line), 1u);
    EXPECT_EQ(count_lines("mms: "), 1u);
  }
  ipmasq_put(ctl);
}

// What is not a connect towards the server naming the sender and an
// unprivileged port (or its control connection) passes as it was and
// opens nothing; a cancel is reported.
TEST_F(MmsGw, OtherMessagesLeftAlone) {
  const std::string own = "\\\\192.168.178.20\\TCP\\6000";
  auto cut = [&](size_t n) {
    Bytes m = connect(own);
    m.resize(n);
    return m;
  };
  auto edited = [&](size_t at, u8 v) {
    Bytes m = connect(own);
    m[at] = v;
    return m;
  };
  const struct {
    const char* what;
    Bytes msg;
    const char* line;
  } rows[] = {
      {"another LAN host", connect("\\\\192.168.178.21\\TCP\\6000"), nullptr},
      {"privileged port", connect("\\\\192.168.178.20\\TCP\\1023"), nullptr},
      {"privileged port over UDP", connect("\\\\192.168.178.20\\UDP\\554"), nullptr},
      {"to the player", message(MMS_CMD_CONNECT, wide(own), 4), nullptr},
      {"other command", message(1, wide(own)), nullptr},
      {"cancel", message(MMS_CMD_CANCEL, wide(own)), "mms: cancel"},
      {"first word", edited(0, 2), nullptr},
      {"session word", edited(4, 0xCF), nullptr},
      {"seal", edited(12, 'm'), nullptr},
      {"header only, 59 bytes", cut(59), nullptr},
  };
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  const int entries = atomic_read(&st->entries);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lines().clear();
    EXPECT_EQ(payload_of(lan(r.msg)), r.msg);
    EXPECT_EQ(count_lines("mms: "), r.line ? 1u : 0u);
    if (r.line) {
      EXPECT_EQ(count_lines(r.line), 1u);
    }
    EXPECT_EQ(atomic_read(&st->entries), entries);
  }
  ipmasq_put(ctl);
}

// Under fault injection of each allocation in turn the connect either
// shows the data entry's endpoint or passes as it was; where the entry
// could not be had that is reported.
TEST_F(MmsGw, NoDataEntryReported) {
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  size_t reported = 0;
  for (u16 n = 1; n <= 12; n++) {
    SCOPED_TRACE(n);
    lines().clear();
    const u16 port = u16(7000 + n);
    const std::string text = "\\\\192.168.178.20\\UDP\\" + std::to_string(port);
    const Bytes in = connect(text);
    sk_buff* skb = dptest::skb_of(segment(in));
    const size_t before = snd_.packets.size();
    platform::alloc_fail_nth(n);
    dp_snd_packet(dp, skb);
    platform::alloc_fail_nth(0);
    ipmasqentry* d = ipmasq_out_get(mod, 17, kHost, port, kRemote, 0);
    const size_t report = count_lines("mms: ipmasq_new failed: \"" + text + "\"");
    reported += report;
    if (snd_.packets.size() == before) {
      EXPECT_EQ(report, 0u) << "a lost packet is not the entry's failure";
    } else if (d) {
      EXPECT_EQ(payload_of(snd_.packets.back()).size(), in.size());
      EXPECT_NE(payload_of(snd_.packets.back()), in);
      EXPECT_EQ(report, 0u);
    } else {
      EXPECT_EQ(payload_of(snd_.packets.back()), in);
    }
    if (d) ipmasq_put(d);
  }
  EXPECT_GE(reported, 1u);
  ipmasq_put(ctl);
}

// tshark's decoder reads the rewritten connect: the public endpoint, the
// lengths it checks the message by, a valid TCP sum.
TEST_F(MmsGw, RewrittenConnectReadByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  ipmasqentry* ctl = player();
  ASSERT_NE(ctl, nullptr);
  data_entry(5000, ip(198, 151, 100, 201), 45000);
  const Bytes o = lan(connect("\\\\192.168.178.20\\TCP\\5000"));
  const Bytes p = payload_of(o);
  const auto lines = tshark_read(tshark, o,
                                 "-o tcp.check_checksum:TRUE -T fields -E separator='|'"
                                 " -e msmms.command.client-transport-info -e msmms.command.length"
                                 " -e msmms.command.length-remaining -e msmms.command.length-remaining2"
                                 " -e tcp.checksum.status");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\\\\198.151.100.201\\TCP\\45000|" + std::to_string(p.size() - 16) + "|" +
                          std::to_string((p.size() - 16) / 8) + "|" + std::to_string((p.size() - 32) / 8) + "|1");
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
