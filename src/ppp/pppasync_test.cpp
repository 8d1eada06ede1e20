// Async HDLC framing: the FCS, encoding by map, decoding of byte streams
// cut anywhere, two library channels over a serial byte loop, and tshark
// reading the encoder's output as a pppd record file.
#include "ppp/pppasync.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;
namespace pt = platform::testing;

// A small deterministic generator for the cut points and random frames.
struct Rng {
  u32 s;
  u32 next() {
    s = s * 1103515245u + 12345u;
    return s >> 8;
  }
  u32 below(u32 n) { return next() % n; }
};

// What RFC 1662 asks for, a byte at a time: the model the encoder's word
// paths are held to.
Bytes reference_encode(const Bytes& frame, const u32 map[8], bool lcp, bool opening) {
  u16 fcs = PPPINITFCS16;
  for (u8 c : frame) fcs = ppp_fcs16_byte(fcs, c);
  fcs = u16(~fcs);
  Bytes in = frame;
  in.push_back(u8(fcs));
  in.push_back(u8(fcs >> 8));
  Bytes out;
  if (opening) out.push_back(0x7E);
  for (u8 c : in) {
    if (((map[c >> 5] >> (c & 31)) & 1) || (lcp && c < 0x20)) {
      out.push_back(0x7D);
      out.push_back(c ^ 0x20);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(0x7E);
  return out;
}

struct Decoded {
  Bytes bytes;
  unsigned headroom;
  u8 flags;
  int channel;
};

class PppAsyncTest : public PppTest {
 public:
  std::vector<Bytes> buffers;    // encoder output, one entry per buffer
  std::vector<Decoded> decoded;  // frames at the hook

  static void collect(void* arg, sk_buff* b) {
    static_cast<PppAsyncTest*>(arg)->buffers.emplace_back(b->data, b->data + b->len);
    kfree_skb(b);
  }
  static void hook(void* arg, sk_buff* f) {
    static_cast<PppAsyncTest*>(arg)->decoded.push_back(
        {Bytes(f->data, f->data + f->len), skb_headroom(f), PPP_CB(f)->flags, PPP_CB(f)->channel});
    kfree_skb(f);
  }

  // An async channel that is up, its state fresh (nothing sent yet),
  // with the negotiated maps when `rx`/`tx0` are given.
  int serial_channel(Link& link, bool negotiated = false, u32 rx = 0, u32 tx0 = 0) {
    const int ch = bring_up(link, 0, -1, nullptr);
    pppasync* a = &ppp_channel(ch)->async;
    ppp_async_release(a);
    ppp_async_init(a);
    if (negotiated) ppp_async_setmap(a, rx, tx0);
    return ch;
  }
  int encode(int ch, const Bytes& frame, u16 proto) {
    sk_buff* skb = make_skb(frame);
    PPP_CB(skb)->protocol = proto;
    return PPPLIB_async_encode(ch, skb, collect, this);
  }
  Bytes output() const {
    Bytes all;
    for (const Bytes& b : buffers) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  void feed(int ch, const Bytes& b) { PPPLIB_async_inject_bytes(ch, b.data(), int(b.size()), hook, this); }
};

TEST(PppFcs, CheckValueGoodRemainderAndTheSlicedTable) {
  const char* s = "123456789";
  const u16 fcs = ppp_fcs16(PPPINITFCS16, reinterpret_cast<const u8*>(s), 9);
  EXPECT_EQ(u16(~fcs), 0x906E);
  Bytes f(s, s + 9);
  f.push_back(u8(~fcs));
  f.push_back(u8(u16(~fcs) >> 8));
  EXPECT_EQ(ppp_fcs16(PPPINITFCS16, f.data(), f.size()), PPPGOODFCS16);
  // The eight-byte steps against the polynomial worked bit by bit, at
  // every length and alignment.
  Rng rng{7};
  Bytes data(80);
  for (u8& c : data) c = u8(rng.next());
  for (size_t off = 0; off < 8; ++off)
    for (size_t len = 0; len + off <= data.size(); ++len) {
      u32 want = 0xFFFF;
      for (size_t i = off; i < off + len; ++i) {
        want ^= data[i];
        for (int b = 0; b < 8; ++b) want = (want & 1) ? (want >> 1) ^ 0x8408 : want >> 1;
      }
      ASSERT_EQ(ppp_fcs16(PPPINITFCS16, data.data() + off, len), want) << off << " " << len;
    }
}

// Golden bytes from an independent model of RFC 1662.
TEST_F(PppAsyncTest, EncodingByMap) {
  struct Case {
    const char* name;
    bool negotiated;
    u32 tx0;
    u16 proto;
    const char* frame;
    const char* want;
  } cases[] = {
      {"LCP Configure-Request: every control character, maps relaxed", true, 0, PPP_LCP,
       "ff03c021 01 01 0014 0206 00000000 0506 1a2b3c4d 0702 0802",
       "7eff7d23c0217d217d217d207d347d227d267d207d207d207d207d257d267d3a2b3c4d7d277d227d287d22f7327e"},
      {"peer ACCM 0: IPv4 escapes only 0x7D and 0x7E", true, 0, PPP_IP,
       "21 4500001c 00010000 4011 7e7d c0a80101 c0a80102 0011 0013 0008 5e5d",
       "7e214500001c0001000040117d5e7d5dc0a80101c0a801020011001300085e5d8b1b7e"},
      {"start map: every control character", false, 0, PPP_IP,
       "21 4500001c 00010000 4011 7e7d c0a80101 c0a80102 0011 0013 0008 5e5d",
       "7e21457d207d207d3c7d207d217d207d20407d317d5e7d5dc0a87d217d21c0a87d217d227d207d317d207d337d207d285e5d8b7d3b"
       "7e"},
      {"peer ACCM 0x000A0000: XON and XOFF", true, 0x000A0000u, PPP_IP,
       "21 4500001c 00010000 4011 7e7d c0a80101 c0a80102 0011 0013 0008 5e5d",
       "7e214500001c00010000407d317d5e7d5dc0a80101c0a80102007d31007d3300085e5d8b1b7e"},
      {"the FCS bytes are escaped too", true, 0, PPP_IP, "21452d38", "7e21452d387d5d7d5e7e"},
      {"an empty frame", false, 0, PPP_IP, "", "7e7d207d207e"},
  };
  Link link{PPP_LINK_ASYNC};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int ch = serial_channel(link, c.negotiated, 0, c.tx0);
    buffers.clear();
    EXPECT_EQ(encode(ch, hex(c.frame), c.proto), 0);
    EXPECT_EQ(tohex(output()), c.want);
    PPPLIB_channel_physical_down(ch);
  }
}

TEST_F(PppAsyncTest, FramesInARowShareOneFlag) {
  Link link{PPP_LINK_ASYNC};
  const int ch = serial_channel(link, true, 0, 0);
  ASSERT_EQ(encode(ch, hex("2145000014"), PPP_IP), 0);
  ASSERT_EQ(encode(ch, hex("c0210501 0004"), PPP_LCP), 0);
  EXPECT_EQ(tohex(output()), "7e2145000014e78a7e" "c0217d257d217d207d2486e97e");
  // An empty frame still opens with a flag of its own.
  buffers.clear();
  ASSERT_EQ(encode(ch, {}, PPP_IP), 0);
  EXPECT_EQ(tohex(output()), "7e00007e");
}

// Random frames, maps and protocols against the byte-at-a-time model; long
// escape-heavy frames cross the 2048-byte buffers, escape pairs straddling
// them.
TEST_F(PppAsyncTest, EncoderMatchesTheModelAcrossBuffers) {
  Link link{PPP_LINK_ASYNC};
  Rng rng{11};
  const u32 maps[] = {0, 0xFFFFFFFFu, 0x000A0000u, 0x80000001u};
  for (int round = 0; round < 300; ++round) {
    const int ch = serial_channel(link, round % 5 != 0, 0, maps[round % 4]);
    const bool lcp = round % 3 == 0;
    const u32 len = round < 8 ? 1020 + u32(round) : rng.below(1700);
    Bytes frame(len);
    const u32 density = rng.below(4);  // 0: every byte special
    for (u8& c : frame) {
      const u32 r = rng.next();
      c = density == 0 || r % (density * 8) == 0 ? u8(0x7D + (r >> 9) % 2) : u8(r >> 12);
      if (density == 1 && r % 3 == 0) c = u8((r >> 3) % 0x20);
    }
    pppasync& a = ppp_channel(ch)->async;
    if (round % 7 == 0) a.txmap[2] = 0x00010001u;  // any character may be in the map
    const Bytes want = reference_encode(frame, a.txmap, lcp, true);
    buffers.clear();
    ASSERT_EQ(encode(ch, frame, lcp ? PPP_LCP : PPP_IP), 0);
    ASSERT_EQ(tohex(output()), tohex(want)) << round;
    for (size_t i = 0; i + 1 < buffers.size(); ++i) EXPECT_EQ(buffers[i].size(), size_t(PPPASYNC_OUTBUF));
    EXPECT_EQ(buffers.size(), (want.size() + PPPASYNC_OUTBUF - 1) / PPPASYNC_OUTBUF);
    PPPLIB_channel_physical_down(ch);
  }
}

TEST_F(PppAsyncTest, EncodingFailsWholeWithoutABuffer) {
  Link link{PPP_LINK_ASYNC};
  const int ch = serial_channel(link, true, 0, 0);
  // A frame of two buffers whose second cannot be had: nothing goes out,
  // and the next frame still opens with the first flag.
  sk_buff* big = make_skb(Bytes(1500, 0x7E));
  PPP_CB(big)->protocol = PPP_IP;
  const u64 failed = platform::alloc_failed_count();
  platform::alloc_fail_nth(3);  // the first buffer takes two
  EXPECT_EQ(PPPLIB_async_encode(ch, big, collect, this), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(platform::alloc_failed_count(), failed + 1);
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(ppp_channel(ch)->async.frame_sent, 0u);
  ASSERT_EQ(encode(ch, hex("2145000014"), PPP_IP), 0);
  EXPECT_EQ(tohex(output()), "7e2145000014e78a7e");
}

TEST_F(PppAsyncTest, NothingHappensOnAChannelWithoutAsyncFraming) {
  Link link{PPP_LINK_PPPOE};
  const int ch = bring_up(link, 0, -1, nullptr);
  EXPECT_EQ(encode(ch, hex("2145"), PPP_IP), -1);  // the frame is freed all the same
  feed(ch, hex("7e2145000014e78a7e"));
  EXPECT_TRUE(buffers.empty());
  EXPECT_TRUE(decoded.empty());
  EXPECT_EQ(encode(47, hex("2145"), PPP_IP), -1);  // a channel not in use
  EXPECT_EQ(encode(-1, hex("2145"), PPP_IP), -1);
}

TEST_F(PppAsyncTest, DecodingByTable) {
  struct Case {
    const char* name;
    bool relaxed;                    // receive map 0 instead of the start map
    std::vector<const char*> calls;  // one inject per entry
    std::vector<const char*> want;
    unsigned headroom;  // of the first frame
  } cases[] = {
      {"flags only", false, {"7e7e", "7e"}, {}, 0},
      {"LCP with address and control", false, {"7eff7d23c0217d257d217d207d243dc77e"}, {"ff03c02105010004"}, 0},
      {"address, control, one-byte protocol", true, {"7eff03214500d97d5e7e"}, {"ff03214500"}, 1},
      {"the same with the control field escaped", false, {"7eff7d2321457d20d97d5e7e"}, {"ff03214500"}, 0},
      {"two-byte protocol", false, {"7ec0217d257d217d207d2486e97e"}, {"c02105010004"}, 2},
      {"one-byte protocol", false, {"7e21457d207d207d34e78a7e"}, {"2145000014"}, 3},
      {"split over calls, an escape ending one", false, {"7eff7d", "23c0", "21", "7d", "257d217d207d243dc77e"},
       {"ff03c02105010004"}, 0},
      {"the first byte escaped across calls", false, {"7e7d", "5e7d3d7d237d5d417e"}, {"7e1d03"}, 2},
      {"no flag between frames but the shared one", false,
       {"7e21457d207d207d34e78a7ec0217d257d217d207d2486e97e"}, {"2145000014", "c02105010004"}, 3},
      {"a bad FCS", false, {"7e21457d207d207d34e78b7e"}, {}, 0},
      {"two bytes with a good FCS are still too short", false, {"7e7d207d207e", "7e00007e"}, {}, 0},
      {"one byte", false, {"7e217e"}, {}, 0},
      {"0x7D before the flag aborts", false, {"7e21457d207d207d34e78a7d7e", "21457d207d207d34e78a7e"},
       {"2145000014"}, 3},
      {"a control character of the map is dropped", false, {"7e2145117d207d207d34e78a137e"}, {"2145000014"}, 3},
      {"an escape survives a dropped control character", false, {"7e217d115e4556e07e"}, {"217e45"}, 3},
      {"control characters are data once the map is relaxed", true, {"7e21111378317e"}, {"211113"}, 3},
  };
  Link link{PPP_LINK_ASYNC};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int ch = serial_channel(link, c.relaxed, 0, 0);
    decoded.clear();
    for (const char* call : c.calls) feed(ch, hex(call));
    ASSERT_EQ(decoded.size(), c.want.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(tohex(decoded[i].bytes), c.want[i]);
      EXPECT_EQ(decoded[i].flags, PPP_SKB_RECEIVED);
      EXPECT_EQ(decoded[i].channel, ch);
    }
    if (!decoded.empty()) {
      EXPECT_EQ(decoded[0].headroom, c.headroom);
    }
    PPPLIB_channel_physical_down(ch);
  }
}

TEST_F(PppAsyncTest, LongFramesAndReceiveErrors) {
  Link link{PPP_LINK_ASYNC};
  const int ch = serial_channel(link, true, 0, 0);
  const u32 none[8] = {0, 0, 0, 0x60000000u, 0, 0, 0, 0};
  // An even first byte starts 2 bytes in: 1996 bytes and the FCS fill the
  // 2000-byte frame, one more is dropped; the frame after it decodes.
  for (const u32 len : {1996u, 1997u}) {
    Bytes frame(len, 0x41);
    frame[0] = 0x00;
    frame[1] = 0x21;
    feed(ch, reference_encode(frame, none, false, true));
  }
  feed(ch, hex("2145000014e78a7e"));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].bytes.size(), 1996u);
  EXPECT_EQ(tohex(decoded[1].bytes), "2145000014");
  // A receive error loses the frame in progress and a pending escape.
  decoded.clear();
  feed(ch, hex("7e21457d"));
  PPPLIB_async_inject_error(ch);
  feed(ch, hex("5e000014e78a7e"));
  EXPECT_TRUE(decoded.empty());
  feed(ch, hex("2145000014e78a7e"));
  ASSERT_EQ(decoded.size(), 1u);
  // Bytes left in the decoder are freed when the channel goes down.
  feed(ch, hex("7e2145"));
  PPPLIB_channel_physical_down(ch);
}

// Random frames through the real encoder, the stream cut at random points
// (idle flags between some frames): every frame comes out whole, in order.
TEST_F(PppAsyncTest, StreamsCutAnywhereDecodeWhole) {
  Link link{PPP_LINK_ASYNC};
  Rng rng{3};
  for (int round = 0; round < 40; ++round) {
    const u32 map = round % 2 ? 0xFFFFFFFFu : 0;
    const int ch = serial_channel(link, true, map, map);
    buffers.clear();
    decoded.clear();
    std::vector<Bytes> frames;
    for (int i = 0; i < 20; ++i) {
      Bytes f(3 + rng.below(600));
      for (u8& c : f) c = rng.below(4) ? u8(rng.next()) : u8(0x7D + rng.below(2));
      f[0] = 0x21;
      frames.push_back(f);
      ASSERT_EQ(encode(ch, f, PPP_IP), 0);
      if (rng.below(4) == 0) buffers.push_back(hex("7e7e"));
    }
    const Bytes stream = output();
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - pos, rng.below(64));
      PPPLIB_async_inject_bytes(ch, stream.data() + pos, int(n), hook, this);
      pos += n;
    }
    ASSERT_EQ(decoded.size(), frames.size()) << round;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(decoded[i].bytes, frames[i]) << round << " " << i;
    PPPLIB_channel_physical_down(ch);
  }
}

// ---------------------------------------------------------------------------
// Two channels of one library joined by a serial byte loop (LCP and IPCP
// negotiated for real): every frame the library sends is encoded, the bytes reach the other end in pieces
// of random size and are decoded into frame receive.

struct SerialLink : Link {
  Bytes pending[2];                        // bytes on their way to each side
  std::vector<std::pair<int, Bytes>> log;  // (sending side, buffer)
  Rng rng{5};

  SerialLink() : Link(PPP_LINK_ASYNC) { engine.send = s_send; }

  struct Out {
    SerialLink* link;
    int from;
  };
  static void s_output(void* arg, sk_buff* b) {
    Out* o = static_cast<Out*>(arg);
    Bytes bytes(b->data, b->data + b->len);
    o->link->pending[1 - o->from].insert(o->link->pending[1 - o->from].end(), bytes.begin(), bytes.end());
    o->link->log.emplace_back(o->from, bytes);
    kfree_skb(b);
  }
  static int s_send(void* low, int channel, sk_buff* skb) {
    SerialLink* l = static_cast<SerialLink*>(of(low));
    l->sent.push_back(SentFrame{channel, Bytes(skb->data, skb->data + skb->len), 0, 0});
    Out o{l, side(low)};
    return PPPLIB_async_encode(channel, skb, s_output, &o);
  }
  void pump() {
    for (int guard = 0; guard < 100000 && (!pending[0].empty() || !pending[1].empty()); ++guard) {
      const int to = pending[0].empty() ? 1 : pending[1].empty() ? 0 : int(rng.below(2));
      Bytes& p = pending[to];
      const size_t n = std::min<size_t>(p.size(), 1 + rng.below(16));
      const Bytes piece(p.begin(), p.begin() + long(n));
      p.erase(p.begin(), p.begin() + long(n));
      if (channel[to] >= 0) PPPLIB_async_inject_bytes(channel[to], piece.data(), int(n), nullptr, nullptr);
    }
  }
  // pppd's record file: a start time, then each buffer as sent (1) by
  // side 0 or received (2) from side 1.
  Bytes record() const {
    Bytes r = {0x07, 0x65, 0x53, 0xF1, 0x00};
    for (const auto& [from, b] : log) {
      r.push_back(from == 0 ? 0x01 : 0x02);
      r.push_back(u8(b.size() >> 8));
      r.push_back(u8(b.size()));
      r.insert(r.end(), b.begin(), b.end());
    }
    return r;
  }
};

class PppAsyncLinkTest : public PppAsyncTest {
 public:
  // LCP and IPCP over the byte loop (side 1 assigns side 0 its
  // address), then an IPv4 packet from side 0.
  void session(SerialLink& link, pppcfg_target* cfg) {
    pppcfg_target server = *cfg;
    server.type = 3;
    server.his_ipaddr = cpu_to_be32(0xC0A80101);
    start_ncp = true;
    EXPECT_EQ(alloc_interface(cfg), 0);
    EXPECT_EQ(alloc_interface(&server), 1);
    const int a = bring_up(link, 0, 0, cfg);
    const int b = bring_up(link, 1, 1, &server);
    link.pump();
    ASSERT_EQ(ppp_channel(a)->lcp.state, PPPFSM_OPENED);
    ASSERT_EQ(ppp_channel(b)->lcp.state, PPPFSM_OPENED);
    ASSERT_EQ(ppp_interface(0)->ipcp.fsm.state, PPPFSM_OPENED);
    ASSERT_EQ(ppp_interface(1)->ipcp.fsm.state, PPPFSM_OPENED);
    PPPLIB_interface_send_packet(
        0, PPP_IP, make_skb(hex("4500001c 00010000 40110000 c0a80101 c0a80102 1111 7e7d 0008 0000")));
    link.pump();
  }
};

TEST_F(PppAsyncLinkTest, LcpNegotiatesTheMapsOverAByteStream) {
  pppcfg_target cfg{};
  cfg.header_compression = 1;
  SerialLink link;
  session(link, &cfg);
  for (int s : {0, 1}) {
    const pppchannel* ch = ppp_channel(link.channel[s]);
    EXPECT_TRUE(ch->peer_pfc && ch->peer_acfc && ch->peer_magic);
    EXPECT_EQ(ch->async.txmap[0], 0x000A0000u);
    EXPECT_EQ(ch->async.rxmap, 0x000A0000u);
    EXPECT_EQ(ch->async.txmap[3], 0x60000000u);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(tohex(received[0].second), "4500001c0001000040110000c0a80101c0a8010211117e7d00080000");
  // After the open only the peer's map and 0x7D, 0x7E are escaped, and no
  // opening flag but the first.
  const Bytes& ip = link.log.back().second;
  EXPECT_EQ(link.log.back().first, 0);
  EXPECT_EQ(tohex(ip).substr(0, 6), "214500");
  EXPECT_NE(tohex(ip).find("7d317d317d5e7d5d"), std::string::npos);
  size_t flags = 0;
  for (const auto& [from, b] : link.log)
    if (from == 0) flags += size_t(std::count(b.begin(), b.end(), 0x7E));
  size_t frames0 = 0;
  for (const SentFrame& f : link.sent) frames0 += f.channel == link.channel[0];
  EXPECT_EQ(flags, frames0 + 1);
  PPPLIB_channel_physical_down(link.channel[0]);
  PPPLIB_channel_physical_down(link.channel[1]);
}

TEST_F(PppAsyncLinkTest, TsharkReadsTheRecordFile) {
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  pppcfg_target cfg{};
  cfg.header_compression = 1;
  SerialLink link;
  session(link, &cfg);
  const std::string file = pt::temp_file("hdlc") + ".pppd";
  const Bytes rec = link.record();
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(rec.data(), 1, rec.size(), f), rec.size());
  fclose(f);
  const auto lines = pt::run_lines(tshark + " -n -o ppp.fcs_type:16-Bit -r " + file +
                                   " -T fields -e ppp.direction -e ppp.protocol -e ppp.code -e ppp.fcs.status"
                                   " -e lcp.opt.asyncmap -e ipcp.opt.ip_address -e ip.dst -e _ws.malformed");
  unlink(file.c_str());
  ASSERT_EQ(lines.size(), link.sent.size());
  size_t lcp_req[2] = {0, 0}, ipcp = 0, ipv4 = 0;
  bool assigned = false;  // the address side 1 gives side 0
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = pt::split_tabs(lines[i]);
    ASSERT_GE(f.size(), 8u) << lines[i];
    SCOPED_TRACE(lines[i]);
    const int side = link.sent[i].channel == link.channel[0] ? 0 : 1;
    EXPECT_EQ(f[0], side == 0 ? "0" : "1");
    EXPECT_EQ(f[3], "1");  // FCS good
    EXPECT_TRUE(f[7].empty());
    if (f[1] == "0xc021" && f[2] == "1") {
      ++lcp_req[side];
      EXPECT_EQ(f[4], "0x000a0000");
    }
    if (f[1] == "0x8021") {
      ++ipcp;
      assigned = assigned || f[5] == "192.168.1.1";
    }
    if (f[1] == "0x0021") {
      ++ipv4;
      EXPECT_EQ(f[6], "192.168.1.2");
    }
  }
  EXPECT_GE(lcp_req[0], 1u);
  EXPECT_GE(lcp_req[1], 1u);
  EXPECT_GE(ipcp, 4u);  // a request and its answer each way at least
  EXPECT_TRUE(assigned);
  EXPECT_EQ(ipv4, 1u);
  PPPLIB_channel_physical_down(link.channel[0]);
  PPPLIB_channel_physical_down(link.channel[1]);
}

}  // namespace
