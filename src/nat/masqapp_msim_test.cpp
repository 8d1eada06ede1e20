// The messenger gateway on a masquerading pipe: an invitation's address
// line in the colon, line and bare forms opened as a child of the control
// connection and shown with its public endpoint, the MSG length moved by
// the change at either parity, the lines left alone (another host, a
// privileged port, a number above 255), and the result read by tshark.
#include "nat/masqapp_msim.h"

#include <cstring>
#include <string>

#include "nat/ipmasq.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

constexpr u16 kPort = 41863, kPublic = 51863;

std::string text_of(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u, doff = (p[ihl + 12] >> 4) * 4u;
  return std::string(p.begin() + long(ihl + doff), p.begin() + get_be16(&p[2]));
}
std::string invitation(const std::string& endpoint) {
  return "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgsinvite; charset=UTF-8\r\n\r\n"
         "Invitation-Command: ACCEPT\r\nInvitation-Cookie: 12345\r\nIP-Address: " +
         endpoint + "\r\nAuthCookie: 99\r\n\r\n";
}
// The command carrying `body`, its length last on the line.
std::string msg(const std::string& head, const std::string& body) {
  return head + std::to_string(body.size()) + "\r\n" + body;
}

class MsimGw : public GwTest {
 protected:
  ipmasqentry* client() {
    ipmasqentry* e = ipmasq_new(mod, 6, kHost, kPort, kRemote, 1863, kMasq, kPublic, IPMASQ_F_FIXED_MASQPORT, nullptr);
    if (e) {
      EXPECT_EQ(ipmasq_set_expire(e, 900), 0);
    }
    return e;
  }
  Bytes lan(const std::string& text, u32 seq = 1000) {
    Bytes t = dptest::tcp(kPort, 1863, seq, 1, kAck | kPsh, text.size());
    memcpy(&t[20], text.data(), text.size());
    return through(false, dptest::ipv4(kH, kR, 6, t));
  }
  ipmasqentry* child(u16 port) { return ipmasq_out_get(mod, 6, kHost, port, be32{}, 0); }
};

// Each form names the sender: the child opens for the port (1720 for none
// or 0) and the line shows its public endpoint; the MSG length is the new
// body's, at both parities of the address and of the length.
TEST_F(MsimGw, AddressLineShowsTheChildsEndpoint) {
  const struct {
    const char* what;
    std::string endpoint;
    u16 port;
    std::string (*want)(u16 mport);
  } rows[] = {
      {"colon form, port 0", "192.168.178.20:0", 1720, [](u16 p) { return "198.51.100.1:" + std::to_string(p); }},
      {"colon form", "192.168.178.20:6891", 6891, [](u16 p) { return "198.51.100.1:" + std::to_string(p); }},
      {"line form", "192.168.178.20\r\nPort: 6892", 6892,
       [](u16 p) { return "198.51.100.1\r\nPort: " + std::to_string(p); }},
      {"line form, bare line feeds", "192.168.178.20\n\nPort: 6893", 6893,
       [](u16 p) { return "198.51.100.1\r\nPort: " + std::to_string(p); }},
      {"no port", "192.168.178.20", 1720, [](u16) { return std::string("198.51.100.1"); }},
      {"other line after the address", "192.168.178.20\r\nPort:6894", 1720,
       [](u16) { return std::string("198.51.100.1\r\nPort:6894"); }},
  };
  u32 seq = 1000;
  for (const char* head : {"MSG 4 N ", "MSG 14 N "}) {
    for (const char* lead : {"", "X"}) {
      for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.what) + " / " + head + "/" + lead);
        ipmasqentry* ctl = client();
        ASSERT_NE(ctl, nullptr);
        ASSERT_STREQ(ipmasq_app_name(ctl), "msim");
        const std::string in = msg(head, lead + invitation(r.endpoint));
        const Bytes o = lan(in, seq);
        ASSERT_FALSE(o.empty());
        ipmasqentry* c = child(r.port);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->parent, ctl);
        EXPECT_EQ(c->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_CONNECT]));
        EXPECT_TRUE(c->flags.load() & IPMASQ_F_INBOUND);
        if (r.port == 1720) {
          EXPECT_EQ(c->wire_masq_port, 1720);
        }
        const std::string want = msg(head, lead + invitation(r.want(c->wire_masq_port)));
        EXPECT_EQ(text_of(o), want);
        EXPECT_EQ(tcp_sum(o), 0);
        EXPECT_EQ(dptest::csum16(o.data(), 20), 0);
        const int delta = int(want.size()) - int(in.size());
        seq += u32(in.size());
        const Bytes next = lan("PNG\r\n", seq);
        EXPECT_EQ(get_be32(&next[24]), u32(int(seq) + delta));
        seq += 5;
        ipmasq_put(c);
        ipmasq_put(ctl);
        flush();
      }
    }
  }
}

// A rewrite of the same length is patched in place with the sum updated;
// the MSG length stays. Without a MSG command, or with a length of more
// digits than a client writes, only the line changes.
TEST_F(MsimGw, SameLengthAndNoCommand) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  // 198.51.100.100:7894 is as long as 192.168.178.20:6894.
  const be32 masq = ip(198, 51, 100, 100);
  ipmasqentry* d = ipmasq_new(mod, 6, kHost, 6894, be32{}, 0, masq, 7894,
                              IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN | IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(d, nullptr);
  arm_and_let_go(d, 60);
  for (const char* lead : {"", "X"}) {
    SCOPED_TRACE(lead);
    const std::string in = msg("MSG 4 N ", lead + invitation("192.168.178.20:6894"));
    const Bytes o = lan(in);
    EXPECT_EQ(text_of(o), msg("MSG 4 N ", lead + invitation("198.51.100.100:7894")));
    EXPECT_EQ(tcp_sum(o), 0);
  }
  const Bytes o = lan("IP-Address: 192.168.178.20:6895\r\n");
  ipmasqentry* c = child(6895);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text_of(o), "IP-Address: 198.51.100.1:" + std::to_string(c->wire_masq_port) + "\r\n");
  EXPECT_EQ(tcp_sum(o), 0);
  // A length of ten digits is no length a client sends: it stays.
  const std::string body = invitation("192.168.178.20:6895");
  const Bytes l = lan("MSG 4 N 0000000" + std::to_string(body.size()) + "\r\n" + body);
  EXPECT_EQ(text_of(l), "MSG 4 N 0000000" + std::to_string(body.size()) + "\r\n" +
                            invitation("198.51.100.1:" + std::to_string(c->wire_masq_port)));
  EXPECT_EQ(tcp_sum(l), 0);
  ipmasq_put(c);
  ipmasq_put(ctl);
}

// Lines that do not name the sender with an unprivileged port, or do not
// match, pass as they were and open nothing. A number above 255 is no
// address (cut to 8 bits, 276 would read as the sender's 20): the line
// does not match and the scan goes on to the next one.
TEST_F(MsimGw, LinesLeftAlone) {
  const struct {
    const char* what;
    std::string text;
  } rows[] = {
      {"another LAN host", msg("MSG 4 N ", invitation("192.168.178.21:6891"))},
      {"another host stops the scan",
       msg("MSG 4 N ", invitation("192.168.178.21:6891") + "IP-Address: 192.168.178.20:6892\r\n")},
      {"privileged port", msg("MSG 4 N ", invitation("192.168.178.20:1023"))},
      {"privileged port, line form", msg("MSG 4 N ", invitation("192.168.178.20\r\nPort: 80"))},
      {"number above 255", msg("MSG 4 N ", invitation("192.168.178.276:6891"))},
      {"number above 255, line form", msg("MSG 4 N ", invitation("192.168.434.20\r\nPort: 6891"))},
      {"three numbers", msg("MSG 4 N ", invitation("192.168.178:6891"))},
      {"other character after the address", msg("MSG 4 N ", invitation("192.168.178.20;6891"))},
      {"other case", "ip-address: 192.168.178.20:6891\r\n\r\n"},
  };
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const int entries = atomic_read(&st->entries);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes o = lan(r.text);
    EXPECT_EQ(text_of(o), r.text);
    EXPECT_EQ(tcp_sum(o), 0);
    EXPECT_EQ(atomic_read(&st->entries), entries);
  }
  EXPECT_EQ(ctl->children, 0);
  // Past a line that does not match, the next one is still read.
  const std::string in = "IP-Address: 192.168.178.276:6891\r\nIP-Address: 192.168.178.20:6896\r\n";
  const Bytes o = lan(in);
  ipmasqentry* c = child(6896);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(child(6891), nullptr);
  EXPECT_EQ(text_of(o), "IP-Address: 192.168.178.276:6891\r\nIP-Address: 198.51.100.1:" +
                            std::to_string(c->wire_masq_port) + "\r\n");
  ipmasq_put(c);
  ipmasq_put(ctl);
}

// A flood of invitations on one connection opens at most the control's
// share of children; the ones past it pass as they were.
TEST_F(MsimGw, FloodOfInvitationsBounded) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  size_t unchanged = 0;
  for (u16 i = 0; i < MASQAPP_MAX_CHILDREN + 20; i++) {
    const std::string in = "IP-Address: 192.168.178.20:" + std::to_string(20000 + i) + "\r\n";
    if (text_of(lan(in, 1000 + 64u * i)) == in) unchanged++;
  }
  EXPECT_EQ(ctl->children, MASQAPP_MAX_CHILDREN);
  EXPECT_EQ(unchanged, 20u);
  ipmasq_put(ctl);
}

// tshark's messenger decoder reads the rewritten command: its line with
// the new length, the address line with the public endpoint, a valid sum.
TEST_F(MsimGw, RewrittenInvitationReadByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const Bytes o = lan(msg("MSG 4 N ", invitation("192.168.178.20\r\nPort: 6891")));
  ipmasqentry* c = child(6891);
  ASSERT_NE(c, nullptr);
  const std::string body = invitation("198.51.100.1\r\nPort: " + std::to_string(c->wire_masq_port));
  // The decoder shows each line with its line break written out.
  const auto lines = tshark_read(tshark, o,
                                 "-o tcp.check_checksum:TRUE -V -O msnms,tcp | sed -n -e 's/^ *//'"
                                 " -e '/^MSG \\|^IP-Address\\|^Port:\\|Checksum Status/p'");
  const std::vector<std::string> want = {
      "[Checksum Status: Good]",
      "MSG 4 N " + std::to_string(body.size()) + "\\r\\n",
      "IP-Address: 198.51.100.1\\r\\n",
      "Port: " + std::to_string(c->wire_masq_port) + "\\r\\n",
  };
  EXPECT_EQ(lines, want);
  ipmasq_put(c);
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
