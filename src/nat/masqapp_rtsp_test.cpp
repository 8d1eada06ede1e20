// The RTSP gateway on a masquerading pipe: a SETUP's client ports opened
// and shown as the public ones, the reply turned back, a failed reply
// letting the media entries go, destinations of other hosts and
// interleaved transports left alone, TEARDOWN, an existing media entry
// keeping its flags with the mapping's open counters right, bytes behind
// the payload never read, and the rewritten transport read by tshark.
#include "nat/masqapp_rtsp.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/masqapp.h"
#include "nat/masqapp_testing.h"
#include "platform/testing/pcap_file.h"

namespace nattest {
namespace {

using dptest::Bytes;
using namespace gw;

std::string text_of(const Bytes& p) {
  const size_t ihl = (p[0] & 15) * 4u, doff = (p[ihl + 12] >> 4) * 4u;
  return std::string(p.begin() + long(ihl + doff), p.begin() + get_be16(&p[2]));
}
Bytes segment(u32 src, u16 sport, u32 dst, u16 dport, u32 seq, const std::string& text) {
  Bytes t = dptest::tcp(sport, dport, seq, 1, kAck | kPsh, text.size());
  memcpy(&t[20], text.data(), text.size());
  return dptest::ipv4(src, dst, 6, t);
}
std::string setup(const std::string& transport, int cseq = 3) {
  return "SETUP rtsp://203.0.113.7/media/trackID=1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nTransport: " + transport + "\r\n\r\n";
}
std::string reply(int status, const std::string& transport, int cseq = 3) {
  return "RTSP/1.0 " + std::to_string(status) + " X\r\nCSeq: " + std::to_string(cseq) + "\r\nTransport: " +
         transport + "\r\nSession: 12345678\r\n\r\n";
}

class RtspGw : public GwTest {
 protected:
  static constexpr u16 kPort = 42554;
  ipmasqentry* client() {
    const Bytes o = through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(kPort, 554, 999, 0, kSyn)));
    if (o.empty()) return nullptr;
    mport = get_be16(&o[20]);
    return ipmasq_out_get(mod, 6, kHost, kPort, kRemote, 554);
  }
  Bytes lan(const std::string& text) {
    const Bytes o = through(false, segment(kH, kPort, kR, 554, seq_out, text));
    seq_out += u32(text.size());
    return o;
  }
  Bytes wan(const std::string& text) {
    const Bytes o = through(true, segment(kR, 554, be32_to_cpu(kMasq), mport, seq_in, text));
    seq_in += u32(text.size());
    return o;
  }
  ipmasqentry* media(u16 port) { return ipmasq_out_get(mod, 17, kHost, port, be32{}, 0); }
  static rtspinfo* records(ipmasqentry* e) {
    return e->appldata ? static_cast<rtspinfo*>(e->appldata->data) : nullptr;
  }
  // Another LAN host's entry takes public port 5000: the media entries
  // cannot keep their own numbers.
  void occupy() {
    ASSERT_FALSE(through(false, dptest::ipv4(kH + 1, kR, 17, dptest::udp(5000, 7000, 4))).empty());
  }
  u16 mport = 0;
  u32 seq_out = 1000, seq_in = 5000;
};

// client_port=5000-5001 gives children P and P+1, the text P-(P+1), the
// next segment moved by the change; the reply gets 5000-5001 back. A 404
// for the same CSeq is turned back too and lets both children go.
TEST_F(RtspGw, ClientPortsOpenedShownAndTurnedBack) {
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    occupy();
    ipmasqentry* ctl = client();
    ASSERT_NE(ctl, nullptr);
    ASSERT_STREQ(ipmasq_app_name(ctl), "rtsp");
    const std::string req = setup("RTP/AVP;unicast;client_port=5000-5001");
    const Bytes o = lan(req);
    ASSERT_FALSE(o.empty());
    ipmasqentry* rtp = media(5000);
    ipmasqentry* rtcp = media(5001);
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(rtcp, nullptr);
    EXPECT_EQ(rtp->parent, ctl);
    EXPECT_EQ(rtcp->parent, ctl);
    const u16 p = rtp->wire_masq_port;
    ASSERT_NE(p, 5000);
    EXPECT_EQ(rtcp->wire_masq_port, u16(p + 1));
    EXPECT_EQ(rtp->timeout, s32(st->timeouts.slot[IPMASQ_TO_TCP_LISTEN]));
    const std::string want = setup("RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1));
    EXPECT_EQ(text_of(o), want);
    EXPECT_EQ(tcp_sum(o), 0);
    ASSERT_NE(records(ctl), nullptr);
    EXPECT_EQ(records(ctl)->cseq, 3);
    const u32 at = seq_out;
    const Bytes next = lan("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(get_be32(&next[24]), u32(at + want.size() - req.size()));
    const Bytes r = wan(reply(status, "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" +
                                          std::to_string(p + 1) + ";server_port=6970-6971"));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(text_of(r), reply(status, "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971"));
    EXPECT_EQ(tcp_sum(r), 0);
    EXPECT_EQ(rtp->parent != nullptr, status == 200);
    EXPECT_EQ(rtcp->parent != nullptr, status == 200);
    ipmasq_put(rtp);
    ipmasq_put(rtcp);
    // The end of the session lets every child go.
    lan("TEARDOWN rtsp://203.0.113.7/media RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    EXPECT_EQ(records(ctl), nullptr);
    EXPECT_EQ(ctl->children, 0);
    ipmasq_put(ctl);
    dp_flush(dp);
    seq_out = 1000;
    seq_in = 5000;
  }
}

// A destination naming another host marks the record nat-aware: nothing
// is opened or rewritten either way. Requests other than SETUP and
// TEARDOWN, first lines under 10 characters and interleaved transports
// in the first SETUP change nothing; the interleaved one takes the gateway
// away for good.
TEST_F(RtspGw, ForeignShortOtherAndInterleavedLeftAlone) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const std::string other = setup("RTP/AVP;unicast;destination=10.1.2.3;client_port=5000-5001");
  EXPECT_EQ(text_of(lan(other)), other);
  ASSERT_NE(records(ctl), nullptr);
  EXPECT_TRUE(records(ctl)->nat_aware);
  EXPECT_EQ(media(5000), nullptr);
  const std::string back = reply(200, "RTP/AVP;unicast;destination=10.1.2.3;client_port=5000-5001");
  EXPECT_EQ(text_of(wan(back)), back);
  std::string out;
  ipmasq_show_entry(ctl, IPMASQ_SHOW_FULL, platform::testing::print_to_string, &out, 0);
  EXPECT_NE(out.find("destination=10.1.2.3 cseq=3 rtp_port=5000 rtcp_port=5001 client_is_nat_aware\n"),
            std::string::npos)
      << out;
  for (const char* c : {"PLAY rtsp://203.0.113.7/ RTSP/1.0\r\nTransport: RTP/AVP;client_port=6000-6001\r\n",
                               "SETUP x\r\nTransport: RTP/AVP;client_port=6000-6001\r\n"}) {
    const std::string t = c;
    EXPECT_EQ(text_of(lan(t)), t);
    EXPECT_EQ(media(6000), nullptr);
  }
  ipmasq_put(ctl);

  ASSERT_EQ(through(false, dptest::ipv4(kH, kR, 6, dptest::tcp(42555, 554, 1, 0, kSyn))).size(), 40u);
  ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, 42555, kRemote, 554);
  ASSERT_NE(e, nullptr);
  const std::string inter = setup("RTP/AVP/TCP;interleaved=0-1;client_port=6000-6001");
  EXPECT_EQ(text_of(through(false, segment(kH, 42555, kR, 554, 2, inter))), inter);
  EXPECT_EQ(ipmasq_app_name(e), nullptr);
  const std::string later = setup("RTP/AVP;client_port=6000-6001");
  EXPECT_EQ(text_of(through(false, segment(kH, 42555, kR, 554, u32(2 + inter.size()), later))), later);
  EXPECT_EQ(media(6000), nullptr);
  ipmasq_put(e);
}

// A media port that already has an entry of its own (established, its
// remote port given): the entry keeps its own flags, gains the media
// ones, its remote endpoint is opened, and the mapping's open counters
// equal a recount of its entries.
TEST_F(RtspGw, ExistingMediaEntryKeepsItsFlagsAndOpenCountersStayRight) {
  ipmasqentry* before = ipmasq_new(mod, 17, kHost, 5000, be32{}, 7000, be32{}, 0, IPMASQ_F_INBOUND, nullptr);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(ipmasq_set_expire(before, 600), 0);
  before->flags.fetch_or(IPMASQ_F_ESTABLISHED);
  ipmasq_set_dstport(before, 0);
  const u32 old = before->flags.load();
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const Bytes o = lan(setup("RTP/AVP;unicast;client_port=5000"));
  ASSERT_FALSE(o.empty());
  ipmasqentry* rtp = media(5000);
  ASSERT_EQ(rtp, before);
  EXPECT_EQ(rtp->flags.load() & old, old);
  EXPECT_TRUE(rtp->flags.load() & IPMASQ_F_ESTABLISHED);
  EXPECT_EQ(rtp->flags.load() & RTSP_RTP_FLAGS, u32(RTSP_RTP_FLAGS));
  EXPECT_EQ(rtp->flags.load() & RTSP_OPEN_FLAGS, u32(RTSP_OPEN_FLAGS));
  EXPECT_EQ(rtp->parent, ctl);
  EXPECT_EQ(text_of(o), setup("RTP/AVP;unicast;client_port=" + std::to_string(rtp->wire_masq_port)));
  ipmasqmapping* m = rtp->mapping;
  u16 both = 0, raddr = 0, rport = 0;
  for (ipmasqentry* x : entries_of(m)) {
    const u32 f = x->flags.load();
    const bool oa = f & IPMASQ_F_RADDR_OPEN, op = f & IPMASQ_F_RPORT_OPEN;
    both += oa && op;
    raddr += oa && !op;
    rport += !oa && op;
  }
  EXPECT_EQ(m->open_both, both);
  EXPECT_EQ(m->open_raddr, raddr);
  EXPECT_EQ(m->open_rport, rport);
  ipmasq_put(before);
  ipmasq_put(rtp);
  ipmasq_put(ctl);
}

// One port named for both streams cannot open one entry for both: the
// SETUP is left alone, and a failed reply later frees nothing twice.
TEST_F(RtspGw, SamePortForBothStreamsOpensNothing) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const std::string req = setup("RTP/AVP;unicast;client_port=5001-5001");
  EXPECT_EQ(text_of(lan(req)), req);
  EXPECT_EQ(count_lines("rtsp_new failed"), 1u);
  EXPECT_EQ(records(ctl), nullptr);
  EXPECT_EQ(ctl->children, 0);
  const std::string r = reply(404, "RTP/AVP;unicast;client_port=5001-5001");
  EXPECT_EQ(text_of(wan(r)), r);
  ipmasq_put(ctl);
}

// The listing shows each record with its media entries' own lines; a
// reset or FINs both ways drop every record at the control's expiry, one
// FIN keeps them; a record whose children both went is freed.
TEST_F(RtspGw, ListingClosedControlAndChildrenGone) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  lan(setup("RTP/AVP;unicast;client_port=5000", 7));
  std::string out;
  ipmasq_show_entry(ctl, IPMASQ_SHOW_FULL, platform::testing::print_to_string, &out, 0);
  EXPECT_NE(out.find("   destination=192.168.178.20 cseq=7 rtp_port=5000 rtcp_port=0\n      rtp: "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("rtcp: "), std::string::npos) << out;
  const struct {
    const char* what;
    u32 flags;
    bool kept;
  } rows[] = {
      {"one FIN", IPMASQ_F_FIN_IN, true},
      {"RST", IPMASQ_F_RST, false},
      {"both FINs", IPMASQ_F_FIN_IN | IPMASQ_F_FIN_OUT, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    lan(setup("RTP/AVP;unicast;client_port=5000-5001", 8));
    ASSERT_NE(records(ctl), nullptr);
    const u32 saved = ctl->flags.load();
    ctl->flags.fetch_or(r.flags);
    {
      SpinLockBh g(&mod->lock);
      ctl->appldata->app->teardown(ctl->appldata->app, ctl);
    }
    ctl->flags.store(saved);
    EXPECT_EQ(records(ctl) != nullptr, r.kept);
    EXPECT_EQ(ctl->children != 0, r.kept);
  }
  lan(setup("RTP/AVP;unicast;client_port=6000-6001", 9));
  rtspinfo* rec = records(ctl);
  while (rec && rec->rtp_port != 6000) rec = rec->next;
  ASSERT_NE(rec, nullptr);
  {
    SpinLockBh g(&mod->lock);
    ipmasq_set_control_nolock(rec->rtp_child, nullptr);
    ASSERT_NE(rec->rtcp_child, nullptr);
    EXPECT_EQ(rec->rtp_child, nullptr);
    ipmasq_set_control_nolock(rec->rtcp_child, nullptr);
  }
  for (rtspinfo* r = records(ctl); r; r = r->next) EXPECT_NE(r->rtp_port, 6000);
  ipmasq_put(ctl);
}

// The bytes after the IP total length (a frame's padding) would complete
// the Transport line: they are never read.
TEST_F(RtspGw, BytesBehindThePayloadNeverRead) {
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const std::string text = "SETUP rtsp://203.0.113.7/ RTSP/1.0\r\nTransport: RTP/AVP;client_port=5000";
  Bytes b = segment(kH, kPort, kR, 554, 1000, text);
  const std::string tail = "-5001\r\nCSeq: 3\r\n\r\n";
  b.insert(b.end(), tail.begin(), tail.end());
  through(false, b);
  EXPECT_EQ(media(5000), nullptr);
  EXPECT_EQ(records(ctl), nullptr);
  ipmasq_put(ctl);
}

// tshark reads the public client ports in the rewritten SETUP and the
// LAN client's own in the reply, the TCP sums checked.
TEST_F(RtspGw, TransportReadBackByTshark) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  occupy();
  ipmasqentry* ctl = client();
  ASSERT_NE(ctl, nullptr);
  const Bytes o = lan(setup("RTP/AVP;unicast;client_port=5000-5001"));
  ipmasqentry* rtp = media(5000);
  ASSERT_NE(rtp, nullptr);
  const std::string pub = std::to_string(rtp->wire_masq_port) + "-" + std::to_string(rtp->wire_masq_port + 1);
  const Bytes r = wan(reply(200, "RTP/AVP;unicast;client_port=" + pub));
  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  f.add(o);
  f.add(r);
  const std::string path = platform::testing::temp_file("masqapp_rtsp");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(tshark + " -r " + path +
                                                  " -o tcp.check_checksum:TRUE -T fields -E separator='|'" +
                                                  " -e rtsp.transport -e tcp.checksum.status");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "RTP/AVP;unicast;client_port=" + pub + "|1");
  EXPECT_EQ(lines[1], "RTP/AVP;unicast;client_port=5000-5001|1");
  ipmasq_put(rtp);
  ipmasq_put(ctl);
}

}  // namespace
}  // namespace nattest
