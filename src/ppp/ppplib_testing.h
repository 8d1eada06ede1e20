// Test fixtures of the PPP library: the library started on the hosted
// kernel, a scripted engine that records its calls, a loop engine joining
// two channels of one library (frames are carried by the test loop, never
// recursively), an owner that binds lines as the interface layer does, and
// a pcap of every frame for tshark.
#pragma once

#include <gtest/gtest.h>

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
  interfacefunctions ifuncs{};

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
    if (g_test->bind_on_connect && iface >= 0) g_test->line_up(iface, ch);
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

 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_test = this;
    ASSERT_EQ(PPPLIB_init(48, 16, t_alloc, t_free, t_random, t_debug, t_enter, t_leave, 0), 0);
    PPPLIB_set_chandebug(1);
    ifuncs.receive = i_receive;
    ifuncs.closed = i_closed;
    ifuncs.disconnected = i_disconnected;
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

  // An interface as allocation leaves it, bound to this owner.
  pppinterface* setup_interface(int n, const pppcfg_target* cfg) {
    pppinterface* ifc = ppp_interface(n);
    ppp_interface_reset(ifc);
    ifc->state = PPPIF_CLOSED;
    ifc->cfg = cfg;
    ifc->ctx = this;
    ifc->ifuncs = &ifuncs;
    ifc->ipcp.ipcp.enabled = 1;
    return ifc;
  }
  // What the interface layer's line up does with a connected channel.
  void line_up(int iface, int channel) {
    pppinterface* ifc = ppp_interface(iface);
    pppchannel* ch = ppp_channel(channel);
    ASSERT_TRUE(ifc && ch);
    const u32 now = ctimer_elapsed(1);
    const bool first = ifc->linesup == 0;
    ppplib_env.lines[channel] = pppline{1, u32(iface), now, now};
    ifc->linesup = 1;
    ifc->lastactivity = ifc->lastprevention = now;
    if (ch->lcp_running) {
      ch->iface = s8(iface);
      ppp_holdq_replay(ch);
    }
    if (first) skb_queue_purge(&ifc->sendq);
    if (ifc->linecfg.mtu < 124 || ch->peer_mru < ifc->linecfg.mtu) ifc->linecfg.mtu = ch->peer_mru;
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
