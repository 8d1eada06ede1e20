// Test fixtures of the PPP library: the library started on the hosted
// kernel, a scripted engine that records its calls, a loop engine joining
// two channels of one library (frames are carried by the test loop, never
// recursively), an owner that binds each connected channel to its
// interface and starts the network protocols as the datapipe binding does,
// and a pcap of every frame for tshark.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"
#include "ppp/ppplib_int.h"
#include "support/ctimer.h"

namespace ppptest {

using Bytes = std::vector<u8>;

inline Bytes hex(const char* s) {
  Bytes b;
  int hi = -1;
  for (; *s; ++s) {
    int v;
    if (*s >= '0' && *s <= '9') v = *s - '0';
    else if (*s >= 'a' && *s <= 'f') v = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F') v = *s - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(u8(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

inline std::string tohex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (u8 c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A control frame: protocol, code, identifier, Length, data.
// Sized once and filled in place: g++ 12 at -O2 takes an insert into a
// short vector for an overflow.
inline Bytes ctl(u16 proto, u8 code, u8 id, const Bytes& data) {
  Bytes b(6 + data.size());
  b[0] = u8(proto >> 8);
  b[1] = u8(proto);
  b[2] = code;
  b[3] = id;
  ppp_put16(b.data() + 4, u32(4 + data.size()));
  if (!data.empty()) memcpy(b.data() + 6, data.data(), data.size());
  return b;
}

inline Bytes operator+(const Bytes& a, const Bytes& b) {
  Bytes r(a.size() + b.size());
  if (!a.empty()) memcpy(r.data(), a.data(), a.size());
  if (!b.empty()) memcpy(r.data() + a.size(), b.data(), b.size());
  return r;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A frame whose buffer holds `beyond` right behind its end: whatever reads
// past the frame meets those bytes.
inline sk_buff* make_skb_beyond(const Bytes& b, const Bytes& beyond) {
  sk_buff* skb = alloc_skb(unsigned(64 + b.size() + beyond.size() + 32), GFP_ATOMIC);
  skb_reserve(skb, 64);
  if (!b.empty()) memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
  if (!beyond.empty()) memcpy(skb->data + b.size(), beyond.data(), beyond.size());
  memset(skb->cb, 0, sizeof skb->cb);
  return skb;
}

inline sk_buff* make_skb(const Bytes& b) {
  sk_buff* skb = alloc_skb(unsigned(64 + b.size() + 32), GFP_ATOMIC);
  skb_reserve(skb, 64);
  if (!b.empty()) memcpy(skb_put(skb, unsigned(b.size())), b.data(), b.size());
  memset(skb->cb, 0, sizeof skb->cb);
  return skb;
}

struct SentFrame {
  int channel;
  Bytes bytes;
  u16 linkproto;
  u16 tc;
};

struct Link;

// The engine's channel object: its first word is the operations table.
struct Low {
  const channel_engine* engine;
  Link* link;
  int side;
};

// One engine instance per link kind; the flags of the table say what link
// it is.
struct Link {
  channel_engine engine{};
  Low low[2];
  int channel[2] = {-1, -1};
  bool loop = false;  // frames of one side go to the other
  u32 prio = 0;
  u32 mtu = 1500;
  u32 maxpayload = 0;
  std::vector<SentFrame> sent;
  std::deque<std::pair<int, sk_buff*>> wire;  // (receiving side, frame)
  std::vector<int> closed;                    // channels the engine was asked to close
  std::deque<int> down_pending;               // sides whose link goes away
  platform::testing::PcapFile* pcap = nullptr;

  static Link* of(void* low) { return static_cast<Low*>(low)->link; }
  static int side(void* low) { return static_cast<Low*>(low)->side; }

  static u32 e_prio(void* low, int) { return of(low)->prio; }
  static u32 e_mtu(void* low, int) { return of(low)->mtu; }
  static u32 e_speed(void*, int, const pppcfg_target*) { return 64000; }
  static u32 e_maxpayload(void* low) { return of(low)->maxpayload; }
  static int e_send(void* low, int channel, sk_buff* skb) {
    Link* l = of(low);
    SentFrame f{channel, Bytes(skb->data, skb->data + skb->len), be16_to_cpu(skb->protocol), skb->tc_index};
    if (l->pcap) l->pcap->add(f.bytes, ktime_get_ns() / 1000);
    l->sent.push_back(f);
    if (l->loop) {
      l->wire.emplace_back(1 - side(low), skb);
    } else {
      kfree_skb(skb);
    }
    return 0;
  }
  static void e_close(void* low, int channel) {
    Link* l = of(low);
    l->closed.push_back(channel);
    // The transport ends the session for both ends, later.
    l->down_pending.push_back(side(low));
    if (l->loop) l->down_pending.push_back(1 - side(low));
  }

  // kind: PPP_LINK_PPPOE, PPP_LINK_PPPOA or PPP_LINK_ASYNC (serial, HDLC).
  explicit Link(u32 kind, bool loop_ = false) : loop(loop_) {
    engine.name = kind == PPP_LINK_PPPOE ? "pppoe" : kind == PPP_LINK_PPPOA ? "pppoa" : "tty";
    engine.prio = e_prio;
    engine.mtu = e_mtu;
    engine.speed = e_speed;
    engine.send = e_send;
    engine.close = e_close;
    engine.pppoe = kind == PPP_LINK_PPPOE;
    engine.pppoa = kind == PPP_LINK_PPPOA;
    engine.async = kind == PPP_LINK_ASYNC;
    engine.initial_accm = kind == PPP_LINK_ASYNC ? 0x000A0000u : 0;
    if (kind == PPP_LINK_PPPOE) mtu = 1492;
    if (kind == PPP_LINK_PPPOA) mtu = 1514;
    for (int i = 0; i < 2; ++i) low[i] = Low{&engine, this, i};
  }
  Link(const Link&) = delete;
  ~Link() {
    for (auto& w : wire) kfree_skb(w.second);
  }
  void with_maxpayload() { engine.getpppmaxpayload = e_maxpayload; }

  // Carries frames and link losses until the link is quiet (bounded).
  void pump() {
    for (int guard = 0; guard < 10000 && (!wire.empty() || !down_pending.empty()); ++guard) {
      if (!wire.empty()) {
        auto [to, skb] = wire.front();
        wire.pop_front();
        if (channel[to] >= 0)
          PPPLIB_channel_inject(channel[to], skb);
        else
          kfree_skb(skb);
        continue;
      }
      const int s = down_pending.front();
      down_pending.pop_front();
      if (channel[s] >= 0) {
        const int ch = channel[s];
        channel[s] = -1;
        PPPLIB_channel_physical_down(ch);
      }
    }
  }
  // The control packets (behind the protocol field) sent for `proto`
  // since `from`.
  std::vector<Bytes> packets(u16 proto, size_t from = 0) const {
    std::vector<Bytes> out;
    for (size_t i = from; i < sent.size(); ++i) {
      const Bytes& b = sent[i].bytes;
      size_t o = b.size() >= 2 && b[0] == 0xFF && b[1] == 0x03 ? 2 : 0;
      if (b.size() >= o + 2 && ppp_get16(b.data() + o) == proto) out.emplace_back(b.begin() + long(o) + 2, b.end());
    }
    return out;
  }
  // Frames sent with this LCP code (protocol 0xC021) since `from`.
  std::vector<SentFrame> lcp(u8 code, size_t from = 0) const {
    std::vector<SentFrame> out;
    for (size_t i = from; i < sent.size(); ++i) {
      const Bytes& b = sent[i].bytes;
      size_t o = b.size() >= 2 && b[0] == 0xFF && b[1] == 0x03 ? 2 : 0;
      if (b.size() >= o + 3 && b[o] == 0xC0 && b[o + 1] == 0x21 && b[o + 2] == code) out.push_back(sent[i]);
    }
    return out;
  }
};

// What a channel reported to its owner.
struct Report {
  int channel;
  int iface;
  std::string what;
  u32 alert;
  u16 proto;
  std::string text;
};

class PppTest : public platform::testing::KernelTest {
 public:
  static PppTest* g_test;
  std::vector<std::string> debug;
  std::vector<Report> reports;
  std::vector<std::pair<u16, Bytes>> received;  // packets at the owner
  bool bind_on_connect = true;
  bool start_ncp = false;          // connect IPv4 and IPv6 once a line is up
  std::vector<std::string> calls;  // numbers the library asked us to call
  int call_result = 0;
  interfacefunctions ifuncs{};
  bapfunctions bfuncs{};

  static void* t_alloc(int, size_t size) { return kmalloc(size, GFP_ATOMIC); }
  static void t_free(int, void* p) { kfree(p); }
  static u32 t_random() {
    u8 b[4];
    get_random_bytes(b, 4);
    return (u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3]) & 0x7FFFFFFFu;
  }
  static void t_debug(const char* text) { g_test->debug.emplace_back(text); }
  static int t_enter() { return 7; }
  static void t_leave(int token) { EXPECT_EQ(token, 7); }

  static void c_connected(int ch, int iface) {
    g_test->reports.push_back({ch, iface, "connected", 0, 0, ""});
    if (!g_test->bind_on_connect || iface < 0) return;
    PPPLIB_interface_assign_channel(iface, ch);
    if (!g_test->start_ncp) return;
    if (PPPLIB_interface_ip_is_enabled(iface)) PPPLIB_interface_connect_ip(iface);
    if (PPPLIB_interface_ipv6_is_enabled(iface)) PPPLIB_interface_connect_ipv6(iface);
  }
  static void c_outauthok(int ch, int iface, const char* m) {
    g_test->reports.push_back({ch, iface, "outauthok", 0, 0, m});
  }
  static void c_disconnected(int ch, int iface, u32 alert, u16 proto, const char* text) {
    g_test->reports.push_back({ch, iface, "disconnected", alert, proto, text ? text : ""});
  }
  static void c_echoreply(int ch, int iface) { g_test->reports.push_back({ch, iface, "echoreply", 0, 0, ""}); }
  static void i_receive(void*, int iface, u16 proto, sk_buff* skb) {
    g_test->received.emplace_back(proto, Bytes(skb->data, skb->data + skb->len));
    (void)iface;
    kfree_skb(skb);
  }
  static void i_closed(void*, int iface, u16 proto, u32 alert, const char* text) {
    g_test->reports.push_back({-1, iface, "closed", alert, proto, text ? text : ""});
  }
  static void i_disconnected(void*, int iface, u16 proto, u32 alert, const char* text) {
    g_test->reports.push_back({-1, iface, "ifdisconnected", alert, proto, text ? text : ""});
  }
  static void i_connected(void*, int iface, u16 proto) {
    g_test->reports.push_back({-1, iface, "ifconnected", 0, proto, ""});
  }
  static int b_call_number(void*, int, const char* number) {
    g_test->calls.emplace_back(number);
    return g_test->call_result;
  }
  static void b_call_complete(void*, int iface, int result) {
    g_test->reports.push_back({-1, iface, "callcomplete", u32(result), 0, ""});
  }

 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_test = this;
    ASSERT_EQ(PPPLIB_init(48, 16, t_alloc, t_free, t_random, t_debug, t_enter, t_leave, 0), 0);
    PPPLIB_set_chandebug(1);
    ifuncs.receive = i_receive;
    ifuncs.closed = i_closed;
    ifuncs.disconnected = i_disconnected;
    ifuncs.connected = i_connected;
    bfuncs.call_number = b_call_number;
    bfuncs.call_complete = b_call_complete;
  }
  void TearDown() override {
    PPPLIB_exit();
    g_test = nullptr;
    KernelTest::TearDown();
  }

 public:
  size_t count_debug(const std::string& needle) const {
    size_t n = 0;
    for (auto& d : debug) n += d.find(needle) != std::string::npos;
    return n;
  }
  const Report* find_report(const std::string& what) const {
    for (auto& r : reports)
      if (r.what == what) return &r;
    return nullptr;
  }

  // A library interface owned by this test.
  int alloc_interface(const pppcfg_target* cfg) {
    const int n = PPPLIB_interface_alloc(cfg, this, &ifuncs, &bfuncs);
    EXPECT_GE(n, 0);
    return n;
  }
  // The channel's disconnected report carries this result.
  void expect_disconnected(u32 alert, u16 proto, const std::string& text) const {
    const Report* d = find_report("disconnected");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->alert, alert);
    EXPECT_EQ(d->proto, proto);
    EXPECT_EQ(d->text, text);
  }
  // The reports of one kind, in order.
  std::vector<Report> reports_of(const std::string& what) const {
    std::vector<Report> out;
    for (auto& r : reports)
      if (r.what == what) out.push_back(r);
    return out;
  }

  // A channel of `link` side `side` allocated and brought up outgoing.
  int bring_up(Link& link, int side, int iface, const pppcfg_target* cfg) {
    const int ch = PPPLIB_channel_alloc(&link.low[side], iface, cfg);
    EXPECT_GE(ch, 0);
    if (ch < 0) return ch;
    link.channel[side] = ch;
    PPPLIB_channel_up_outgoing(ch, c_connected, c_outauthok, c_disconnected, c_echoreply, nullptr);
    return ch;
  }

  // Our channel (side 0 of a scripted link) with LCP OPENED against a peer
  // whose Configure-Request carries `peer_opts`.
  int open_scripted(Link& link, int iface, const pppcfg_target* cfg, const char* peer_opts = "") {
    const int ch = bring_up(link, 0, iface, cfg);
    if (ch < 0) return ch;
    inject(ch, ctl(PPP_LCP, PPP_CONFREQ, 0x41, hex(peer_opts)));
    Bytes ack = link.packets(PPP_LCP).front();
    ack[0] = PPP_CONFACK;
    ack.insert(ack.begin(), {0xC0, 0x21});
    inject(ch, ack);
    EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_OPENED);
    return ch;
  }

  // One second of virtual time and the library's tick.
  void second(Link* link = nullptr) {
    platform::advance(1000);
    PPPLIB_second();
    if (link) link->pump();
  }

  // A frame into a channel, as an engine hands it over.
  void inject(int ch, const Bytes& b) { PPPLIB_channel_inject(ch, make_skb(b)); }
};

inline PppTest* PppTest::g_test = nullptr;

// tshark's reading of a capture: per frame the first value of each field
// ("" when absent); empty when tshark is missing outside CI.
inline std::string tshark_or_skip();
inline std::vector<std::vector<std::string>> tshark_fields(const platform::testing::PcapFile& pcap,
                                                           const std::vector<std::string>& fields,
                                                           std::string* keep_file = nullptr) {
  namespace pt = platform::testing;
  std::vector<std::vector<std::string>> rows;
  const std::string tshark = tshark_or_skip();
  if (tshark.empty()) return rows;
  const std::string file = pt::temp_file("ppplink") + ".pcap";
  EXPECT_TRUE(pcap.write(file));
  std::string cmd = tshark + " -n -r " + file + " -T fields -E occurrence=f";
  for (const std::string& f : fields) cmd += " -e " + f;
  for (const std::string& line : pt::run_lines(cmd)) {
    auto f = pt::split_tabs(line);
    f.resize(fields.size());
    rows.push_back(f);
  }
  if (keep_file)
    *keep_file = file;
  else
    unlink(file.c_str());
  return rows;
}

// tshark is required in CI and skipped elsewhere when missing.
inline std::string tshark_or_skip() {
  const std::string t = platform::testing::find_tool("tshark");
  if (t.empty()) {
    const char* ci = getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "tshark is required in CI";
  }
  return t;
}

}  // namespace ppptest
