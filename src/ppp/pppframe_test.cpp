// Frames: receive by link phase, the hold queue, Protocol-Rejects, the send
// queue and its tick, framing per link; two channels over the loop engine
// checked by tshark; channel life and the texts.
#include <unistd.h>

#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;
namespace pt = platform::testing;

// Injects byte strings into channels on a test link and compares the frames the link recorded, the
// packets delivered and the debug lines with what is expected. The fixture brings channels up in
// two ways: two ends negotiate over the loop, or the peer's half of the LCP exchange is injected
// by hand. open_ipcp writes the IPCP state directly instead of negotiating it. Two tests also
// write a capture for tshark to decode, and skip that part when no rows come back.
class PppFrameTest : public PppTest {
 public:
  // Channels on both ends of a loop link, on interfaces 0 and 1, opened.
  std::pair<int, int> open_pair(Link& link, pppcfg_target* cfg, pt::PcapFile* pcap) {
    link.pcap = pcap;
    EXPECT_EQ(alloc_interface(cfg), 0);
    EXPECT_EQ(alloc_interface(cfg), 1);
    // Both channels sit on the same link, so pumping carries each side's LCP frames to the other
    // until both are OPENED.
    const int a = bring_up(link, 0, 0, cfg);
    const int b = bring_up(link, 1, 1, cfg);
    link.pump();
    EXPECT_EQ(ppp_channel(a)->lcp.state, PPPFSM_OPENED);
    EXPECT_EQ(ppp_channel(b)->lcp.state, PPPFSM_OPENED);
    return {a, b};
  }
  // The network phase as IPCP leaves it.
  static void open_ipcp(int iface) {
    // Both values are needed: PPPLIB_interface_send_packet drops packets below PPPIF_CONNECTED,
    // and the receive and send paths test the IPCP state by itself.
    ppp_interface(iface)->ipcp.fsm.state = PPPFSM_OPENED;
    ppp_interface(iface)->state = PPPIF_CONNECTED;
  }
  // A PPPoE channel brought to OPENED by hand; with an interface that has
  // its line up and IPCP OPENED when `iface` is set.
  int opened(Link& link, pppcfg_target* cfg, bool iface) {
    if (iface) {
      EXPECT_EQ(alloc_interface(cfg), 0);
    }
    const int ch = bring_up(link, 0, iface ? 0 : -1, cfg);
    // The peer's Configure-Request has code 1, identifier 41 and no options, since length 4 covers
    // the header alone. The Ack that follows must carry the identifier of our own request, which
    // is therefore copied into byte 3, after two protocol bytes and the code.
    inject(ch, hex("c021 01 41 0004"));
    Bytes ack = hex("c021 02 00 0004");
    ack[3] = u8(ppp_channel(ch)->lcp.identifier);
    inject(ch, ack);
    EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_OPENED);
    if (iface) open_ipcp(0);
    return ch;
  }
};

// How far the channel is taken before the frame arrives: allocated with LCP not started, LCP
// waiting for the peer, OPENED without an interface, or OPENED on interface 0 with IPCP open.
enum Phase { Allocated, ReqSent, OpenedNoIf, OpenedIf };
enum Outcome { Lcp, Ip, PkgFail, Held, ProtRej, Dropped };

// For ProtRej, delivered holds the whole reply as sent, protocol field included. A null with Ip
// checks the count of packets and leaves the content uncompared.
struct FrameCase {
  const char* name;
  Phase phase;
  const char* frame;
  Outcome outcome;
  const char* delivered;  // Ip: the packet at the owner
};

TEST_F(PppFrameTest, ReceivedFramesByLinkPhase) {
  // Two hex digits make a byte, so these payloads are 1493 and 1492 bytes, one above the MRU and
  // exactly at it; the protocol 0021 does not count.
  const std::string big = "0021" + std::string(2 * 1493, 'a');
  const std::string fits = "0021" + std::string(2 * 1492, 'a');
  // Expected bytes follow from the frame. The marked packets are 45 | 80 = c5 and 05 | 70 = 75. A
  // reject's length is 6 header bytes plus the refused payload, 000a for 4 bytes and 0008 for 2,
  // and its identifier 00 is replaced in the loop.
  const FrameCase cases[] = {
      {"LCP while negotiating", ReqSent, "c021 05 01 0004", Lcp, nullptr},
      {"LCP with address and control", ReqSent, "ff03 c021 05 01 0004", Lcp, nullptr},
      {"PAP while negotiating", ReqSent, "c023 01 01 0004", PkgFail, nullptr},
      {"IPv4 while negotiating", ReqSent, "0021 4500", PkgFail, nullptr},
      {"any frame before LCP runs", Allocated, "c021 05 01 0004", PkgFail, nullptr},
      {"IPv4", OpenedIf, "0021 45000014", Ip, "45000014"},
      {"IPv4, one-byte protocol", OpenedIf, "21 45000014", Ip, "45000014"},
      {"IPv4 with address and control", OpenedIf, "ff03 21 4500", Ip, "4500"},
      {"3 bytes: address, control, one-byte protocol", OpenedIf, "ff03 21", Ip, ""},
      {"3 bytes, even first byte: a protocol of one byte", OpenedIf, "0021 45", PkgFail, nullptr},
      {"2 bytes", OpenedIf, "ff03", PkgFail, nullptr},
      {"1 byte", OpenedIf, "c0", PkgFail, nullptr},
      {"empty", OpenedIf, "", PkgFail, nullptr},
      {"beyond the MRU", OpenedIf, big.c_str(), PkgFail, nullptr},
      {"at the MRU", OpenedIf, fits.c_str(), Ip, nullptr},
      {"IPv4 without an interface", OpenedNoIf, "0021 4500", Held, nullptr},
      {"IPv6 before IPV6CP", OpenedIf, "0057 6000", PkgFail, nullptr},
      {"compressed TCP/IP marks its first byte", OpenedIf, "002d 45 00", Ip, "c500"},
      {"uncompressed TCP/IP marks its first byte", OpenedIf, "002f 05 00", Ip, "7500"},
      {"empty compressed TCP/IP", OpenedIf, "002d", PkgFail, nullptr},
      {"unknown network control", OpenedIf, "8029 01 01 0004", ProtRej, "c021 08 00 000a 8029 01010004"},
      {"unknown network control, 2 bytes", OpenedIf, "8029 0102", ProtRej, "c021 08 00 0008 8029 0102"},
      {"unknown link control", OpenedIf, "c029 01 01 0004", ProtRej, "c021 08 00 000a c029 01010004"},
      {"PAP for a context not started", OpenedIf, "c023 01 01 0004", ProtRej, "c021 08 00 000a c023 01010004"},
      {"IPV6CP disabled", OpenedIf, "8057 01 01 0004", ProtRej, "c021 08 00 000a 8057 01010004"},
      {"IPV6CP Terminate-Ack while disabled", OpenedIf, "8057 06 01 0004", Dropped, nullptr},
      {"other protocol", OpenedIf, "0201 00", PkgFail, nullptr},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    debug.clear();
    received.clear();
    pppcfg_target cfg{};
    Link link{PPP_LINK_PPPOE};
    int ch;
    if (c.phase == Allocated) {
      ch = PPPLIB_channel_alloc(&link.low[0], -1, &cfg);
      link.channel[0] = ch;
    } else if (c.phase == ReqSent) {
      ch = bring_up(link, 0, -1, &cfg);
    } else {
      ch = opened(link, &cfg, c.phase == OpenedIf);
    }
    // Taken after the setup, whose own LCP frames would otherwise be counted as replies to the
    // injected one.
    const size_t from = link.sent.size();
    const u32 held = skb_queue_len(&ppp_channel(ch)->holdq);
    inject(ch, hex(c.frame));
    const size_t sent = link.sent.size() - from;
    EXPECT_EQ(count_debug("PKGFAIL"), c.outcome == PkgFail ? 1u : 0u);
    EXPECT_EQ(received.size(), c.outcome == Ip ? 1u : 0u);
    EXPECT_EQ(skb_queue_len(&ppp_channel(ch)->holdq) - held, c.outcome == Held ? 1u : 0u);
    EXPECT_EQ(sent, c.outcome == Lcp || c.outcome == ProtRej ? 1u : 0u);
    if (c.outcome == Ip && c.delivered) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(tohex(received[0].second), tohex(hex(c.delivered)));
      EXPECT_EQ(received[0].first, PPP_IP);
    }
    if (c.outcome == Lcp) {
      EXPECT_EQ(link.lcp(PPP_TERMACK, from).size(), 1u);
    }
    if (c.outcome == ProtRej && sent == 1) {
      Bytes got = link.sent.back().bytes;
      Bytes want = hex(c.delivered);
      ASSERT_EQ(got.size(), want.size());
      want[3] = got[3];  // identifier of the LCP context
      EXPECT_EQ(tohex(got), tohex(want));
    }
    // Leaves nothing behind for the next case, which expects alloc_interface to return 0 again.
    if (ppp_channel(ch)->inuse) PPPLIB_channel_physical_down(ch);
    link.pump();
    PPPLIB_interface_free(0);
  }
}

TEST_F(PppFrameTest, HoldQueueKeepsTheLatest32AndReplaysThemOnLineUp) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = opened(link, &cfg, false);
  // Without an interface the packets go to holdq. Each carries its number in the first payload
  // byte, and the 8 oldest of the 40 are pushed out.
  for (int i = 0; i < 40; ++i) inject(ch, Bytes{0x00, 0x21, u8(i), 0});
  EXPECT_EQ(skb_queue_len(&ppp_channel(ch)->holdq), 32u);
  const int i = alloc_interface(&cfg);
  // IPCP must be open before the assignment, because the replay happens inside it and would
  // otherwise turn each packet into a PKGFAIL.
  open_ipcp(i);
  PPPLIB_interface_assign_channel(i, ch);
  ASSERT_EQ(received.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(received[size_t(i)].second[0], u8(i + 8));
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppFrameTest, FramesAbovePeerMruAreDroppedButProtocolRejectsCut) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = opened(link, &cfg, true);
  pppchannel* c = ppp_channel(ch);
  c->peer_mru = 100;
  Bytes unknown = hex("8029 01 01 00c8");
  // 200 payload bytes plus the 6-byte reject header make 206, cut to the peer's 100. The link then
  // shows 102 bytes, as the protocol field comes on top.
  unknown.resize(2 + 200, 0xEE);
  const size_t from = link.sent.size();
  inject(ch, unknown);
  ASSERT_EQ(link.sent.size(), from + 1);
  const Bytes& pr = link.sent.back().bytes;
  ASSERT_EQ(pr.size(), 2u + 100u);
  // The Length tells what the cut Protocol-Reject carries.
  EXPECT_EQ(ppp_get16(pr.data() + 4), 100u);
  EXPECT_EQ(ppp_get16(pr.data() + 6), 0x8029u);
  EXPECT_EQ(link.sent.back().tc & 0xFF, PPP_TCCLASS_LCP);
  // An IPv4 packet of 101 bytes does not go out.
  debug.clear();
  PPPLIB_interface_send_packet(0, PPP_IP, make_skb(Bytes(101, 0x45)));
  EXPECT_EQ(link.sent.size(), from + 1);
  EXPECT_EQ(count_debug("PKGFAIL"), 1u);
  PPPLIB_interface_send_packet(0, PPP_IP, make_skb(Bytes(100, 0x45)));
  EXPECT_EQ(link.sent.size(), from + 2);
  EXPECT_EQ(link.sent.back().linkproto, 0x8864);
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppFrameTest, SendQueueHolds87AndATickSendsSixMinusPrio) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = opened(link, &cfg, true);
  link.prio = 6;  // no budget: everything waits
  const size_t from = link.sent.size();
  // The tick run by each call sends nothing at this priority, so 13 of the 100 packets are pushed
  // out, numbers 0 to 12.
  for (int i = 0; i < 100; ++i) PPPLIB_interface_send_packet(0, PPP_IP, make_skb(Bytes{0x45, u8(i)}));
  pppinterface* ifc = ppp_interface(0);
  EXPECT_EQ(skb_queue_len(&ifc->sendq), 87u);
  EXPECT_EQ(link.sent.size(), from);
  link.prio = 2;
  // One tick at priority 2 has a budget of 6 - 2 = 4, which leaves 83 of the 87.
  second(&link);
  ASSERT_EQ(link.sent.size(), from + 4);
  EXPECT_EQ(skb_queue_len(&ifc->sendq), 83u);
  // The oldest were dropped: the queue starts with packet 13.
  EXPECT_EQ(tohex(link.sent[from].bytes), "0021450d");
  PPPLIB_channel_physical_down(ch);
  // Taking the only line down also empties the interface's queue.
  EXPECT_EQ(skb_queue_len(&ifc->sendq), 0u);
}

// Channels.

TEST_F(PppFrameTest, The49thChannelIsRefused) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  std::vector<int> chans;
  // Channel numbers are handed out from 0, so the 48 allocations end at 47. Once they are all
  // released, the next one gets 0 again.
  for (int i = 0; i < 48; ++i) chans.push_back(PPPLIB_channel_alloc(&link.low[0], -1, &cfg));
  EXPECT_EQ(chans.back(), 47);
  EXPECT_EQ(PPPLIB_channel_alloc(&link.low[0], -1, &cfg), -1);
  for (int ch : chans) PPPLIB_channel_physical_down(ch);
  EXPECT_EQ(PPPLIB_channel_alloc(&link.low[0], -1, &cfg), 0);
  PPPLIB_channel_physical_down(0);
}

TEST_F(PppFrameTest, ChannelDownWithoutLcpClosesThroughTheEngine) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = PPPLIB_channel_alloc(&link.low[0], -1, &cfg);
  PPPLIB_channel_down(ch);
  EXPECT_TRUE(link.closed.empty());  // no link yet
  // Raised by hand to give the channel a link without starting LCP. The same call that closed
  // nothing before now goes to the engine's close.
  ppp_channel(ch)->physical_up = 1;
  PPPLIB_channel_down(ch);
  EXPECT_EQ(link.closed, std::vector<int>{ch});
  PPPLIB_channel_down(47);  // not in use: ignored
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppFrameTest, TextsAndTheirOutOfRangeValues) {
  // Rows cover gaps inside a table, such as 17 and 21 for alert2str, as well as values just past
  // its end, such as 21 for pppevent2str.
  struct Case {
    const char* (*fn)(u32);
    u32 v;
    const char* want;
  } cases[] = {
      {interfacestate2str, 4, "connected"},   {interfacestate2str, 6, "illegal state"},
      {fsmstate2str, 2, "REQ-SENT"},          {fsmstate2str, 8, "unknown state"},
      {pppevent2str, 7, "got ConfReg (Rej)"}, {pppevent2str, 20, "internal restart"},
      {pppevent2str, 21, "??????"},           {alert2str, 29, "REJECTED"},
      {alert2str, 17, "ALERT_???"},           {alert2str, 21, "ALERT_???"},
      {alert2str, 30, "ALERT_???"},           {PPPCFG_mode4_2str, 6, "automatic (no fallback to native)"},
      {PPPCFG_mode4_2str, 7, "?mode4"},       {PPPCFG_mode6_2str, 15, "lte"},
      {PPPCFG_mode6_2str, 3, "?mode6"},       {PPPCFG_mode6_2str, 13, "?mode6"},
      {PPPCFG_mode6_2str, 16, "?mode6"},      {pppproto2str, 0xC021, "PPP_LCP"},
      {pppproto2str, 0x0073, "PPP_MULTILINKPLUS"}, {pppproto2str, 0xC227, "PPP_EAP"},
      {pppproto2str, 0x8021, "PPP_???"},      {alert2str, 0xFFFFFFFFu, "ALERT_???"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.fn(c.v), c.want) << c.v;
}

// Two channels of one library over the loop engine, every frame decoded by
// tshark.

struct TsharkRow {
  std::string proto, code, mru, magic, asyncmap, malformed;
};

// Columns are taken by position, so the field list and the indexes f[0] to f[5] must be changed
// together. An empty result makes callers skip their checks on decoded frames.
std::vector<TsharkRow> decode(const pt::PcapFile& pcap) {
  std::vector<TsharkRow> rows;
  for (const auto& f : tshark_fields(pcap, {"ppp.protocol", "ppp.code", "lcp.opt.mru", "lcp.opt.magic_number",
                                            "lcp.opt.asyncmap", "_ws.malformed"}))
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  return rows;
}

TEST_F(PppFrameTest, TwoChannelsOverPppoe) {
  pt::PcapFile pcap(pt::kPcapPpp);
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE, true};
  const auto [a, b] = open_pair(link, &cfg, &pcap);
  EXPECT_EQ(ppp_channel(a)->peer_mru, 1492u);
  EXPECT_EQ(ppp_interface(0)->linecfg.mtu, 1492u);
  // Ten rounds are enough for two Echo-Requests on the link, and each one gets its reply.
  for (int t = 0; t < 10; ++t) second(&link);
  EXPECT_EQ(link.lcp(PPP_ECHOREQ).size(), 2u);
  EXPECT_EQ(link.lcp(PPP_ECHOREP).size(), 2u);
  for (const SentFrame& f : link.sent) {
    EXPECT_NE(f.bytes[0], 0xFF);  // no address and control on PPPoE
    EXPECT_EQ(f.linkproto, 0x8864);
  }
  const auto rows = decode(pcap);
  if (!rows.empty()) {
    ASSERT_EQ(rows.size(), link.sent.size());
    size_t confreqs = 0;
    for (const TsharkRow& r : rows) {
      EXPECT_EQ(r.proto, "0xc021");
      EXPECT_TRUE(r.malformed.empty());
      EXPECT_TRUE(r.magic.empty());
      if (r.code == "1") {
        ++confreqs;
        EXPECT_EQ(r.mru, "1492");
      }
    }
    EXPECT_EQ(confreqs, 2u);
  }
  // An orderly close from one end: the exchange runs in pump and takes the other channel down too.
  PPPLIB_channel_down(a);
  link.pump();
  EXPECT_FALSE(ppp_channel(a)->inuse);
  EXPECT_FALSE(ppp_channel(b)->inuse);
  ASSERT_NE(find_report("closed"), nullptr);
}

TEST_F(PppFrameTest, TwoChannelsOverASerialLink) {
  pt::PcapFile pcap(pt::kPcapPpp);
  pppcfg_target cfg{};
  cfg.header_compression = 1;
  Link link{PPP_LINK_ASYNC, true};
  const auto [a, b] = open_pair(link, &cfg, &pcap);
  EXPECT_TRUE(ppp_channel(a)->peer_pfc && ppp_channel(a)->peer_acfc);
  // Bits 17 and 19 are set, so the bytes 11 and 13 hex are the ones to escape on the line.
  EXPECT_EQ(ppp_channel(a)->async.txmap[0], 0x000A0000u);
  open_ipcp(0);
  open_ipcp(1);
  const size_t from = link.sent.size();
  // A bare IPv4 header of 20 bytes. With both compressions agreed it leaves as 21 45, without ff
  // 03 and without the leading zero of the protocol.
  PPPLIB_interface_send_packet(0, PPP_IP, make_skb(hex("45000014 00000000 40110000 c0000201 c0000202")));
  ASSERT_EQ(link.sent.size(), from + 1);
  EXPECT_EQ(tohex(link.sent.back().bytes).substr(0, 4), "2145");
  link.pump();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second.size(), 20u);
  // LCP keeps its full header on a compressed link.
  const auto ident = link.lcp(PPP_DISCREQ);
  ASSERT_FALSE(ident.empty());
  EXPECT_EQ(tohex(ident.back().bytes).substr(0, 10), "ff03c0210b");
  const auto rows = decode(pcap);
  if (!rows.empty()) {
    ASSERT_EQ(rows.size(), link.sent.size());
    size_t confreqs = 0;
    for (const TsharkRow& r : rows) {
      EXPECT_TRUE(r.malformed.empty());
      if (r.proto == "0xc021" && r.code == "1") {
        ++confreqs;
        EXPECT_TRUE(r.mru.empty());
        EXPECT_FALSE(r.magic.empty());
        EXPECT_EQ(r.asyncmap, "0x000a0000");
      }
    }
    EXPECT_EQ(confreqs, 2u);
    // The IPv4 packet was the last frame sent, so the last row must show its one-byte protocol
    // read as 0021.
    EXPECT_EQ(rows.back().proto, "0x0021");
  }
  PPPLIB_channel_physical_down(a);
  PPPLIB_channel_physical_down(b);
}

}  // namespace
