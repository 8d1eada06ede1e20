// The PPPoE client against a scripted access concentrator on the virtual
// clock: discovery, the retransmission schedule, the drop texts, the
// disconnect codes, sessions both ways, VLAN autodetection, remembered
// sessions, the engine, and tshark's reading of every discovery frame.
#include "ppp/pppoe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connection/pppoe_etherdevice.h"
#include "platform/if_ether.h"
#include "platform/slab.h"
#include "platform/testing/pcap_file.h"
#include "ppp/pppdp.h"
#include "ppp/pppdp_testing.h"
#include "ppp/pppoe_testing.h"
#include "support/ctimer_testing.h"

namespace {

using namespace pppoetest;
namespace pt = platform::testing;

// Locally administered unicast addresses (first byte 0x02): kOwn is the client's, kAc and kAc2 are
// two concentrators. kAc2 plays the stranger whose frames must not affect a session or discovery
// already tied to kAc.
const u8 kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kAc[6] = {0x02, 0, 0, 0, 0, 0xAC};
const u8 kAc2[6] = {0x02, 0, 0, 0, 0, 0xAD};

// The scripted device. hdr stays the first member: the tests hand the client the address of the
// whole Dev, while pppoe_etherdevice_init gets the address of hdr, so the two must be equal.
struct Dev {
  pppoe_etherdevice hdr;
  // Knobs that a test sets before it connects; the driver slots in kOps just return them.
  int autodetect = 0, tagging = 0, lastsids = 0;
  int maxpayload = 0;
  std::vector<Bytes> sent;
  // Runs parallel to sent as long as a test clears neither; several tests clear sent alone, so
  // indexes match only in a test that does not.
  std::vector<u64> sent_ms;
  // Log of the tagging and filter calls in order, compared as text, for example "off 0" or "add 30
  // 4660".
  std::vector<std::string> calls;
};

// Whole milliseconds, rounded down, of the clock that advance() moves, so differences come out
// exact in the schedule checks.
u64 now_ms() { return ktime_get_raw_ns() / 1000000; }
Dev* D(void* d) { return static_cast<Dev*>(d); }

// The slots are filled by position, so their order has to follow the declaration of
// pppoe_etherdriver. The lambdas capture nothing, as they must to become plain function pointers;
// their state comes through the device pointer.
const pppoe_etherdriver kOps = {
    [](void*, u8 mac[6]) { memcpy(mac, kOwn, 6); },
    [](void* d, sk_buff* skb) {
      // The driver owns the skb it is given, so the bytes are copied before it is freed; the copy
      // starts at the Ethernet header.
      D(d)->sent.emplace_back(skb->data, skb->data + skb->len);
      D(d)->sent_ms.push_back(now_ms());
      kfree_skb(skb);
      return 0;
    },
    [](void* d, int* tagging) {
      *tagging = D(d)->tagging;
      // Two answers in one call: whether to autodetect is the return value, whether tagging is on
      // now goes through the pointer.
      return D(d)->autodetect;
    },
    [](void* d, int i) { D(d)->calls.push_back("on " + std::to_string(i)); },
    [](void* d, int i) { D(d)->calls.push_back("off " + std::to_string(i)); },
    [](void* d) { return D(d)->maxpayload; },
    [](void* d) { return D(d)->lastsids; },
    [](void* d, const u8*, u32 len, u16 sid, const u8*, const u8*) {
      // Logs the Host-Uniq length and the session identifier. During discovery that is "add 30 0",
      // and once session 0x1234 is up "add 30 4660".
      D(d)->calls.push_back("add " + std::to_string(len) + " " + std::to_string(sid));
      return 0;
    },
    [](void* d, const u8*, u32 len, u16 sid, const u8*) {
      D(d)->calls.push_back("remove " + std::to_string(len) + " " + std::to_string(sid));
      return 0;
    },
    nullptr,
    nullptr,
    nullptr,
};

// What the client reported to its owner: connects and disconnects as text, received PPP frames as
// bytes.
struct Events {
  std::vector<std::string> list;
  std::vector<Bytes> frames;
};
// Global because the callbacks cannot capture the fixture. It outlives a single test, hence the
// reset in SetUp.
Events ev;
// The first slot, ac_check, is left null: no concentrator is turned down by the owner, so the
// tests see just the client's own checks.
const pppoeinterface kCb = {
    nullptr,
    [](void*) { ev.list.push_back("connected"); },
    [](void*, sk_buff* skb) {
      // The receiver owns the skb, so it copies what it needs and then frees it.
      ev.frames.emplace_back(skb->data, skb->data + skb->len);
      kfree_skb(skb);
    },
    [](void*, int code, const char* text) {
      // A null text is spelled out, since appending a null char pointer to a string is undefined;
      // the tests can thus tell no text from an empty one.
      ev.list.push_back("disconnected " + std::to_string(code) + " " + (text ? text : "(null)"));
    },
};

// The value of the first tag of a type in a sent discovery frame ("" if none;
// `found` tells).
Bytes tag_of(const Bytes& f, u16 type, bool* found = nullptr) {
  // An empty value is returned both for a missing tag and for one of length 0, such as an empty
  // Service-Name; found separates the two.
  if (found) *found = false;
  // The length field lies at offset 18 (14 Ethernet + 4 into the PPPoE header). The end comes from
  // it and not from the size of the frame, so padding is not read as tags.
  size_t p = PPPOE_HDRLEN, end = PPPOE_HDRLEN + get_be16(f.data() + 18);
  // A tag needs 4 bytes for type and length. The value length is then taken as it stands, so this
  // is meant for frames with well-formed tags.
  while (p + 4 <= end) {
    const u16 t = get_be16(f.data() + p), l = get_be16(f.data() + p + 2);
    if (t == type) {
      if (found) *found = true;
      return Bytes(f.begin() + long(p) + 4, f.begin() + long(p) + 4 + l);
    }
    p += 4 + l;
  }
  return {};
}
// The same walk as tag_of, but it keeps the order and any duplicates, so a test can compare the
// exact sequence of tags.
std::vector<u16> tag_types(const Bytes& f) {
  std::vector<u16> out;
  size_t p = PPPOE_HDRLEN, end = PPPOE_HDRLEN + get_be16(f.data() + 18);
  while (p + 4 <= end) {
    out.push_back(get_be16(f.data() + p));
    p += 4 + get_be16(f.data() + p + 2);
  }
  return out;
}

class PppoeTest : public ctimer_testing::WheelTest {
 public:
  Dev dev_;
  // The order matters: the base class sets up its part first, and the driver is registered before
  // the device is initialised with its name. The engine comes last, when all it works with is in
  // place.
  void SetUp() override {
    WheelTest::SetUp();
    ev = {};
    ASSERT_EQ(PPPDP_init(4, nullptr, &pppdpenv), 0);
    ASSERT_EQ(pppoe_etherdevice_register_etherdriver("testdev", &kOps), 0);
    pppoe_etherdevice_init(&dev_.hdr, "testdev");
    ASSERT_EQ(pppoechannel_engine.init(nullptr), 0);
  }
  // The reverse of SetUp: the engine goes first, while the driver, PPPDP and the base class's part
  // still exist.
  void TearDown() override {
    pppoechannel_engine.exit();
    pppoe_etherdevice_unregister_etherdriver("testdev");
    PPPDP_exit();
    WheelTest::TearDown();
  }
  // An empty name asks for no particular service. The context is &ev, though the callbacks use the
  // global directly.
  int connect(const char* srvname = "") { return PPPoEConnect(&ev, &kCb, srvname, &dev_); }
  // Feeds one frame to the client and returns its verdict. skb_reserve must come before skb_put,
  // as headroom can be set aside only in an empty skb. Nothing is freed here because PPPoEReceive
  // consumes the skb in each case.
  int in(const Bytes& f) {
    sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_ATOMIC);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    return PPPoEReceive(&dev_, skb);
  }
  // Reads the first frame sent, which has to be the PADI of the current attempt. The value carries
  // the handle, so a test that answers a second attempt must clear sent before that connect, or
  // the replies would name the old one.
  Bytes hostuniq() const { return tag_of(dev_.sent.front(), PTT_HOST_UNIQ); }
  // The Service-Name tag comes first, then the echoed Host-Uniq, then the extras. The broken-tag
  // case in OutcomesByTable relies on this order when it patches the first tag.
  Bytes pado(const u8* src, std::initializer_list<Bytes> extra = {}, const char* srv = "") {
    Bytes tags = cat({tag(PTT_SRV_NAME, srv), tagb(PTT_HOST_UNIQ, hostuniq())});
    for (const Bytes& e : extra) tags = cat({tags, e});
    return frame(kOwn, src, ETH_P_PPP_DISC, PADO_CODE, 0, tags);
  }
  // names is the number of empty Service-Name tags, so that 2 gives a PADS the client must refuse.
  // Tests that connect with a name build their PADS by hand.
  Bytes pads(u16 sid, std::initializer_list<Bytes> extra = {}, int names = 1) {
    Bytes tags = tagb(PTT_HOST_UNIQ, hostuniq());
    for (int i = 0; i < names; ++i) tags = cat({tags, tag(PTT_SRV_NAME, "")});
    for (const Bytes& e : extra) tags = cat({tags, e});
    return frame(kOwn, kAc, ETH_P_PPP_DISC, PADS_CODE, sid, tags);
  }
  void advance(u64 ms) { platform::advance(ms); }
  // A session with session identifier `sid`.
  int session(u16 sid) {
    // EXPECT and not ASSERT in here, because the fatal gtest macros can only be used in functions
    // that return void.
    const int h = connect();
    EXPECT_GT(h, 0);
    EXPECT_EQ(in(pado(kAc)), 0);
    EXPECT_EQ(in(pads(sid)), 0);
    EXPECT_EQ(ev.list.back(), "connected");
    return h;
  }
};

TEST_F(PppoeTest, HostUniqLayout) {
  ASSERT_GT(connect(), 0);
  ASSERT_EQ(dev_.sent.size(), 1u);
  const Bytes& padi = dev_.sent[0];
  EXPECT_EQ(0, memcmp(padi.data(), "\xff\xff\xff\xff\xff\xff", 6));
  EXPECT_EQ(padi[15], PADI_CODE);
  const Bytes hu = hostuniq();
  // The 30 bytes: MAC at 0-5, filler 0xaa at 6-9, the handle in big-endian order at 10-13, the
  // text "Tirpg   " at 18-25 and filler at 26-29. Bytes 14-17 are not checked here.
  ASSERT_EQ(hu.size(), 30u);
  EXPECT_EQ(0, memcmp(hu.data(), kOwn, 6));
  EXPECT_EQ(0, memcmp(hu.data() + 6, "\xaa\xaa\xaa\xaa", 4));
  // The first connect after SetUp gets handle 1.
  EXPECT_EQ(get_be32(hu.data() + 10), 1u);
  EXPECT_EQ(0, memcmp(hu.data() + 18, "Tirpg   \xaa\xaa\xaa\xaa", 12));
  // Exactly one filter entry is added for the discovery, under session 0.
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"add 30 0"});
}

// No answer: PADIs at 0, 0.5 and 1.5 s, then code 2 at 3.5 s with the text
// of the last frame dropped.
TEST_F(PppoeTest, NoAnswerTimesOutWithTheLastDropText) {
  // The waits double: 500, 1000 and 2000 ms, 3500 ms in all. Each advance stops 1 ms short of a
  // deadline or lands on it, so a timer that fires early fails the test as well as one that fires
  // late.
  const u64 t0 = now_ms();
  ASSERT_GT(connect(), 0);
  advance(499);
  EXPECT_EQ(dev_.sent.size(), 1u);
  advance(1);
  EXPECT_EQ(dev_.sent.size(), 2u);
  // A PADO without Service-Name is dropped with its reason.
  Bytes bad = frame(kOwn, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, tagb(PTT_HOST_UNIQ, hostuniq()));
  // 0 although the PADO is refused: -1 is kept for malformed frames, and a well-formed frame that
  // is dropped shows only in the text of the later disconnect.
  EXPECT_EQ(in(bad), 0);
  advance(1000);
  EXPECT_EQ(dev_.sent.size(), 3u);
  advance(1999);
  EXPECT_TRUE(ev.list.empty());
  advance(1);
  ASSERT_EQ(dev_.sent_ms.size(), 3u);
  EXPECT_EQ(dev_.sent_ms[1] - t0, 500u);
  EXPECT_EQ(dev_.sent_ms[2] - t0, 1500u);
  EXPECT_EQ(ev.list, std::vector<std::string>{"disconnected 2 pado: no srvname"});
  // The entry added at the start is removed with the same length and session.
  EXPECT_EQ(dev_.calls.back(), "remove 30 0");
}

// The whole discovery; the PADR echoes what the PADO offered; a session
// both ways; the AC's PADT ends it (one from another MAC does not).
TEST_F(PppoeTest, DiscoveryToSessionAndTheAcsPadt) {
  // With a device maximum of 1500 the client takes part in the PPP-Max-Payload exchange; the bytes
  // 05 dc below are 1500.
  dev_.maxpayload = 1500;
  const int h = connect("isp");
  ASSERT_GT(h, 0);
  const Bytes mp = {0x05, 0xdc};
  ASSERT_EQ(in(pado(kAc, {tag(PTT_AC_NAME, "bras-1"), tag(PTT_AC_COOKIE, "cookie"), tag(PTT_RELAY_SID, "rs"),
                          tagb(PTT_MAX_PAYLOAD, mp)},
                    "isp")),
            0);
  ASSERT_EQ(dev_.sent.size(), 2u);
  const Bytes& padr = dev_.sent[1];
  EXPECT_EQ(padr[15], PADR_CODE);
  EXPECT_EQ(0, memcmp(padr.data(), kAc, 6));
  // The PADO's AC-Name is not echoed; cookie, relay identifier and maximum payload are. The PADO
  // had its Service-Name first, while the PADR starts with the Host-Uniq.
  EXPECT_EQ(tag_types(padr),
            (std::vector<u16>{PTT_HOST_UNIQ, PTT_SRV_NAME, PTT_AC_COOKIE, PTT_RELAY_SID, PTT_MAX_PAYLOAD}));
  EXPECT_EQ(tag_of(padr, PTT_AC_COOKIE), Bytes({'c', 'o', 'o', 'k', 'i', 'e'}));
  // A second AC is too late.
  EXPECT_EQ(in(pado(kAc2, {}, "isp")), 0);
  // The state is already past the PADI, so the late PADO causes no second PADR.
  EXPECT_EQ(dev_.sent.size(), 2u);

  // Built by hand because pads() can only give empty Service-Name tags, and this attempt asked for
  // "isp".
  Bytes tags = cat({tagb(PTT_HOST_UNIQ, hostuniq()), tag(PTT_SRV_NAME, "isp"), tagb(PTT_MAX_PAYLOAD, mp)});
  ASSERT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADS_CODE, 0x1234, tags)), 0);
  EXPECT_EQ(ev.list, std::vector<std::string>{"connected"});
  // 4660 is 0x1234: the filter entry now names the session.
  EXPECT_EQ(dev_.calls.back(), "add 30 4660");
  pppoe_channelinfo info;
  ASSERT_EQ(PPPoEChannelInfo(h, &info), 0);
  EXPECT_EQ(info.session, 0x1234);
  EXPECT_STREQ(info.acname, "bras-1");
  EXPECT_EQ(info.max_payload, 1500u);
  EXPECT_EQ(info.state, PPPOE_STATE_SESSION);
  EXPECT_EQ(0, memcmp(info.peer_mac, kAc, 6));

  // Out: the session header in front of the PPP frame.
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  // An LCP Echo-Request (protocol 0xc021, code 9). No headroom is reserved in front of it, so
  // PPPoESend has to find room for the 20 header bytes itself.
  memcpy(skb_put(skb, 4), "\xc0\x21\x09\x01", 4);
  ASSERT_EQ(PPPoESend(h, skb), 0);
  const Bytes& s = dev_.sent.back();
  EXPECT_EQ(s, frame(kAc, kOwn, ETH_P_PPP_SES, 0, 0x1234, {0xc0, 0x21, 0x09, 0x01}));
  // In: header and the Ethernet padding go.
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_SES, 0, 0x1234, {0xc0, 0x21, 0x0a, 0x01}, -1, 26)), 0);
  ASSERT_EQ(ev.frames.size(), 1u);
  EXPECT_EQ(ev.frames[0], Bytes({0xc0, 0x21, 0x0a, 0x01}));

  const size_t nsent = dev_.sent.size();
  // The session identifier fits but the source MAC does not, so the PADT is consumed without
  // ending the session.
  EXPECT_EQ(in(frame(kOwn, kAc2, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {})), 0);
  EXPECT_EQ(ev.list.size(), 1u);
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {})), 0);
  // The concentrator's PADT is answered with exactly one PADT, sent before the record goes.
  ASSERT_EQ(dev_.sent.size(), nsent + 1);
  EXPECT_EQ(dev_.sent.back(), frame(kAc, kOwn, ETH_P_PPP_DISC, PADT_CODE, 0x1234, {}));
  EXPECT_EQ(ev.list.back(), "disconnected 0 (null)");
  EXPECT_EQ(dev_.calls.back(), "remove 30 4660");
  // Once the disconnect has been reported the handle is no longer known.
  EXPECT_EQ(PPPoEChannelInfo(h, &info), -2);
}

// How attempts end, by table.
TEST_F(PppoeTest, OutcomesByTable) {
  // answers is a function and not a ready list, because the replies must echo the Host-Uniq of a
  // PADI that exists only after the connect. wait_ms is 0 when the reply itself ends the attempt,
  // and 3500, the full 500 + 1000 + 2000 ms, when the reply is just dropped and the timeout has to
  // report why.
  struct Case {
    const char* name;
    const char* srvname;
    std::vector<Bytes> (*answers)(PppoeTest& t);
    u64 wait_ms;
    std::string outcome;
  };
  const Case cases[] = {
      {"Service-Name-Error in the PADO", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc, {tag(PTT_SRV_ERR, "x")})}; }, 0,
       "disconnected 4 x"},
      {"PADS with session 0 and no error", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc), t.pads(0)}; }, 0, "disconnected 7 (null)"},
      {"PADS with session 0xffff and an AC-System-Error", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc), t.pads(0xffff, {tag(PTT_SYS_ERR, "busy")})}; },
       0, "disconnected 5 busy"},
      {"a valid session with an error tag is only dropped", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc), t.pads(7, {tag(PTT_GEN_ERR, "g")})}; }, 3500,
       "disconnected 2 (null)"},
      {"an empty service name takes any PADO, but a PADS needs one Service-Name", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc, {}, "anything"), t.pads(7, {}, 2)}; }, 3500,
       "disconnected 2 pads: srvname mismatch"},
      {"a PADO for another service", "isp",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc, {}, "other")}; }, 3500,
       "disconnected 2 pado: srvname mismatch"},
      {"a second PADO", "",
       [](PppoeTest& t) { return std::vector<Bytes>{t.pado(kAc), t.pado(kAc2)}; }, 3500,
       "disconnected 2 pado: wrong state"},
      {"a PADO with a session", "",
       [](PppoeTest& t) {
         // Offset 16 is the session field, 2 bytes into the PPPoE header; a PADO must have 0
         // there.
         Bytes f = t.pado(kAc);
         put_be16(f.data() + 16, 9);
         return std::vector<Bytes>{f};
       },
       3500, "disconnected 2 pado: sid not 0"},
      {"a PADS from another AC", "",
       [](PppoeTest& t) {
         // Bytes 6-11 are the source MAC. All else in this PADS is valid, so only the address
         // check can refuse it.
         Bytes s = t.pads(7);
         memcpy(s.data() + 6, kAc2, 6);
         return std::vector<Bytes>{t.pado(kAc), s};
       },
       3500, "disconnected 2 pads: src mac mismatch"},
      {"a broken tag", "",
       [](PppoeTest& t) {
         // Claims 200 bytes for the first tag. The payload is 38 bytes (4 for the empty
         // Service-Name, 34 for the Host-Uniq), so only 34 follow that tag's header. The PPPoE
         // length itself stays right, and the frame gets as far as the tag decoder.
         Bytes f = t.pado(kAc);
         put_be16(f.data() + PPPOE_HDRLEN + 2, 200);
         return std::vector<Bytes>{f};
       },
       3500, "disconnected 2 pado: decode problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ev = {};
    // Makes the next PADI the front of sent, where hostuniq() looks for it; each attempt has a
    // handle of its own.
    dev_.sent.clear();
    ASSERT_GT(connect(c.srvname), 0);
    // The results are not checked: refused and accepted replies alike return 0 here, and the
    // outcome is what counts.
    for (const Bytes& f : c.answers(*this)) in(f);
    advance(c.wait_ms);
    ASSERT_FALSE(ev.list.empty());
    EXPECT_EQ(ev.list.back(), c.outcome);
  }
}

// Frames of sessions nobody has: a PADT back from the address they were
// sent to, but none for a peer's LCP Configure-Request and none from a
// group address.
TEST_F(PppoeTest, UnknownSessions) {
  // The low bit of the first byte marks a group address. A PADT sent from it would have a group
  // address as its source.
  const u8 group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  // LCP code 1 is a Configure-Request, which gets no PADT. The next frame differs from it only in
  // code 9, an Echo-Request, and does get one.
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_SES, 0, 0x77, {0xc0, 0x21, 0x01, 0x01, 0x00, 0x04})), 0);
  EXPECT_TRUE(dev_.sent.empty());
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_SES, 0, 0x77, {0xc0, 0x21, 0x09, 0x01, 0x00, 0x04})), 0);
  ASSERT_EQ(dev_.sent.size(), 1u);
  // The addresses of the stray frame are swapped, and its session identifier is kept.
  EXPECT_EQ(dev_.sent[0], frame(kAc, kOwn, ETH_P_PPP_DISC, PADT_CODE, 0x77, {}));
  EXPECT_EQ(in(frame(group, kAc, ETH_P_PPP_SES, 0, 0x77, {0x00, 0x21, 0x45})), 0);
  EXPECT_EQ(dev_.sent.size(), 1u);
  // Malformed: too short for the header or its length, or no PPPoE.
  EXPECT_EQ(in(Bytes(19, 0)), -1);
  Bytes longer = frame(kOwn, kAc, ETH_P_PPP_SES, 0, 0x77, {0xc0});
  // One payload byte is present but the header now claims two.
  put_be16(longer.data() + 18, 2);
  EXPECT_EQ(in(longer), -1);
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_IP, 0, 0, {})), -1);
  // 0x33 is none of the five discovery codes, so the frame counts as malformed and not merely as
  // dropped.
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_DISC, 0x33, 0, {})), -1);
}

// Autodetection: 14 PADIs 3 s apart, tagging by the fixed pattern (inverted
// when tagging was on at the start).
TEST_F(PppoeTest, VlanAutodetectionPattern) {
  // Starts with tagging off, then on, to cover both directions of the pattern.
  for (int tagging : {0, 1}) {
    SCOPED_TRACE(tagging);
    ev = {};
    dev_.sent.clear();
    // The log is compared as a whole below, so nothing from the first round may remain.
    dev_.calls.clear();
    dev_.autodetect = 1;
    dev_.tagging = tagging;
    ASSERT_GT(connect(), 0);
    // 39 s covers the PADIs at 0, 3, ... 39 s, which makes 14. The last one still gets its full 3
    // s, so the attempt ends at 42 s.
    advance(13 * 3000);
    EXPECT_EQ(dev_.sent.size(), 14u);
    EXPECT_TRUE(ev.list.empty());
    advance(3000);
    EXPECT_EQ(ev.list.back(), "disconnected 2 (null)");
    const int pattern[14] = {0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
    std::vector<std::string> want;
    // The XOR inverts the pattern when tagging was on. For step 1 the pattern has 1: "on 1" with
    // tagging 0, "off 1" with tagging 1.
    for (int i = 0; i < 14; ++i) want.push_back(std::string((pattern[i] ^ tagging) ? "on " : "off ") + std::to_string(i));
    // The filter entry is added once, after the tagging of step 0 has been set, and stays through
    // all 14 steps.
    want.insert(want.begin() + 1, "add 30 0");
    want.push_back("remove 30 0");
    EXPECT_EQ(dev_.calls, want);
  }
}

// With remembered sessions on, a new attempt first ends the last session
// of this MAC with a PADT.
TEST_F(PppoeTest, RememberedSessionsGetTheirPadtFirst) {
  // Has to be set before the session, so that it is on both when the session ends and at the next
  // connect.
  dev_.lastsids = 1;
  PPPoELostSync(session(0x55));  // the line went: no PADT now
  EXPECT_EQ(ev.list.back(), "disconnected 8 (null)");
  // Leaves only what the new attempt sends, so the order of PADT and PADI can be checked by index.
  dev_.sent.clear();
  ASSERT_GT(connect(), 0);
  ASSERT_EQ(dev_.sent.size(), 2u);
  EXPECT_EQ(dev_.sent[0], frame(kAc, kOwn, ETH_P_PPP_DISC, PADT_CODE, 0x55, {}));
  EXPECT_EQ(dev_.sent[1][15], PADI_CODE);
}

// The handle counter starts again at 1 after the largest positive value,
// past the handles of records still in use.
TEST_F(PppoeTest, HandlesWrapToOnePastThoseInUse) {
  // The counter holds the last handle given, so the next one is 0x7FFFFFFF, the largest s32. One
  // step more would be negative, and negative results are error codes.
  pppoe_testing::set_nexthandle(0x7FFFFFFE);
  const int last = connect();
  EXPECT_EQ(last, 0x7FFFFFFF);
  const int one = connect();
  EXPECT_EQ(one, 1);
  const int two = connect();
  EXPECT_EQ(two, 2);
  EXPECT_EQ(PPPoEFree(one), 0);
  // The search starts at 1 again. That one was just freed, so it is taken; the connect after it
  // finds 2 in use and moves on to 3.
  pppoe_testing::set_nexthandle(0x7FFFFFFF);
  EXPECT_EQ(connect(), 1) << "free again";
  EXPECT_EQ(connect(), 3) << "2 is still in use";
  // The first candidate, 0x7FFFFFFF, still belongs to last. The search wraps and passes 1, 2 and
  // 3, all in use, and stops at 4.
  pppoe_testing::set_nexthandle(0x7FFFFFFE);
  EXPECT_EQ(connect(), 4) << "the largest one is in use too";
  // The Host-Uniq carries the handle.
  EXPECT_EQ(get_be32(tag_of(dev_.sent.back(), PTT_HOST_UNIQ).data() + 10), 4u);
}

TEST_F(PppoeTest, DisconnectByState) {
  const int h = session(9);
  // In a session a disconnect sends the PADT and then waits for the peer. A second call meanwhile
  // gives -6, and -2 once the record is gone.
  EXPECT_EQ(PPPoEDisconnect(h), 0);
  EXPECT_EQ(dev_.sent.back(), frame(kAc, kOwn, ETH_P_PPP_DISC, PADT_CODE, 9, {}));
  EXPECT_EQ(PPPoEDisconnect(h), -6);
  // The AC answers the PADT.
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADT_CODE, 9, {})), 0);
  EXPECT_EQ(ev.list.back(), "disconnected 0 (null)");
  EXPECT_EQ(PPPoEDisconnect(h), -2);
  const int h2 = connect();
  EXPECT_EQ(PPPoEDisconnect(h2), 0);  // before a session: at once
  // Code 1 is PPPOE_USER_ABORT. No PADT is awaited, as there is no session yet.
  EXPECT_EQ(ev.list.back(), "disconnected 1 (null)");
  EXPECT_EQ(PPPoEConnect(&ev, nullptr, "", &dev_), -2);
  // A plain int where a device header should be: the magic check must refuse it. The expected log
  // line is announced before the call that causes it.
  int dummy = 0;
  expect_error_log("magic of etherdevice");
  EXPECT_EQ(PPPoEConnect(&ev, &kCb, "", &dummy), -4);
}

// Every slot of a driver may be empty: without a sender the discovery
// still runs (nothing leaves), and session frames are dropped, not sent
// through a null slot.
TEST_F(PppoeTest, ADriverWithoutSenderDropsSessionFrames) {
  // The braces zero every slot; only the MAC getter is filled in.
  pppoe_etherdriver bare{};
  bare.get_mac_addr = kOps.get_mac_addr;
  ASSERT_EQ(pppoe_etherdevice_register_etherdriver("bare", &bare), 0);
  Dev d;
  pppoe_etherdevice_init(&d.hdr, "bare");
  const int h = PPPoEConnect(&ev, &kCb, "", &d);
  ASSERT_GT(h, 0);
  // Without a sender no PADI is recorded, so hostuniq() cannot be used and the value is built by
  // hand. Filling it with 0xAA first leaves the gaps at 6-9, 14-17 and 26-29 right, and the MAC,
  // handle and text go on top.
  Bytes hu(30, 0xAA);
  memcpy(hu.data(), kOwn, 6);
  put_be32(hu.data() + 10, u32(h));
  memcpy(hu.data() + 18, "Tirpg   ", 8);
  // Like in(), but for the second device: the client is told which device a frame came from.
  auto to_d = [&](const Bytes& f) {
    sk_buff* skb = alloc_skb(unsigned(f.size()), GFP_ATOMIC);
    memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    return PPPoEReceive(&d, skb);
  };
  // The same tags serve the PADO and the PADS, since both need a Service-Name and the Host-Uniq.
  const Bytes tags = cat({tag(PTT_SRV_NAME, ""), tagb(PTT_HOST_UNIQ, hu)});
  EXPECT_EQ(to_d(frame(kOwn, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, tags)), 0);
  EXPECT_EQ(to_d(frame(kOwn, kAc, ETH_P_PPP_DISC, PADS_CODE, 5, tags)), 0);
  ASSERT_EQ(ev.list.back(), "connected");
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  // 32 bytes of headroom hold the 20 header bytes, so lack of room cannot be the cause of the -1
  // below.
  skb_reserve(skb, 32);
  put_be16(skb_put(skb, 2), 0xc021);
  EXPECT_EQ(PPPoESend(h, skb), -1);
  // The record is given up while its driver is still registered, and the driver is unregistered
  // after it.
  EXPECT_EQ(PPPoEFree(h), 0);
  EXPECT_EQ(pppoe_etherdevice_unregister_etherdriver("bare"), 0);
}

// The engine "pppoe": its slots, a connect through it and its /proc lines.
TEST_F(PppoeTest, Engine) {
  const channel_engine& e = pppoechannel_engine;
  EXPECT_STREQ(e.name, "pppoe");
  EXPECT_EQ(e.pppoe, 1u);
  // The OR checks that all three flags are 0 at once.
  EXPECT_EQ(e.pppoa | e.async | e.initial_accm, 0u);
  // 1492 is the Ethernet payload of 1500 less 6 bytes of PPPoE header and 2 of PPP protocol.
  EXPECT_EQ(e.mtu(nullptr, 0), 1492u);
  EXPECT_EQ(e.speed(nullptr, 0, nullptr), 64000u);
  // Static, so that the lambda can read it without a capture and still turn into a function
  // pointer. The value that connected returns becomes the owner's channel number, seen as "Cid 3"
  // below.
  static int owner_result;
  owner_result = 3;
  auto connected = [](void*, void*) { return owner_result; };
  auto failed = [](void*, void*, int code, const char* text) {
    ev.list.push_back("failed " + std::to_string(code) + " " + (text ? text : "(null)"));
  };
  auto closed = [](void*, int ch) { ev.list.push_back("closed " + std::to_string(ch)); };
  void* low = e.connect("", "isp", reinterpret_cast<uintptr_t>(&dev_), nullptr, connected, failed, closed);
  ASSERT_NE(low, nullptr);
  in(pado(kAc, {tag(PTT_AC_NAME, "bras")}, "isp"));
  Bytes tags = cat({tagb(PTT_HOST_UNIQ, hostuniq()), tag(PTT_SRV_NAME, "isp")});
  in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADS_CODE, 0x42, tags));
  // 0x42 is 66, the sid that the text below shows in decimal; state 3 there is
  // PPPOE_STATE_SESSION.
  EXPECT_EQ(e.getsid(low), 0x42u);
  EXPECT_STREQ(e.getacname(low), "bras");
  u8 gw[6];
  EXPECT_EQ(e.getgwmac(low, gw), 0);
  EXPECT_EQ(0, memcmp(gw, kAc, 6));
  std::string text;
  e.show(low, pppdptest::text_print, &text);
  EXPECT_EQ(text,
            "   0: Cid 3 pppoehandle 1 sid 66 gwmac 02:00:00:00:00:ac outgoing\n"
            "      sid 66 02:00:00:00:00:ac state 3\n"
            "      srvname 'isp'\n"
            "      acname 'bras'\n");
  // Closing sends the PADT; the AC's answer tells the owner.
  e.close(low, 3);
  in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x42, {}));
  EXPECT_EQ(ev.list.back(), "closed 3");
  // A connect that ends before a session reports through failed.
  low = e.connect("", "", reinterpret_cast<uintptr_t>(&dev_), nullptr, connected, failed, closed);
  ASSERT_NE(low, nullptr);
  // There is no owner channel yet, so -1 is passed, and the abort reaches the owner through failed
  // with code 1, not through closed.
  e.close(low, -1);
  EXPECT_EQ(ev.list.back(), "failed 1 (null)");
}

// A close whose PADT timer cannot start still ends the session for the
// owner: it hears "closed" and the engine channel is free again; the AC
// gets its PADT once.
TEST_F(PppoeTest, EngineCloseWithoutPadtTimer) {
  const channel_engine& e = pppoechannel_engine;
  auto connected = [](void*, void*) { return 5; };
  auto failed = [](void*, void*, int, const char*) { ev.list.push_back("failed"); };
  auto closed = [](void*, int ch) { ev.list.push_back("closed " + std::to_string(ch)); };
  void* low = e.connect("", "", reinterpret_cast<uintptr_t>(&dev_), nullptr, connected, failed, closed);
  ASSERT_NE(low, nullptr);
  in(pado(kAc));
  in(pads(0x42));
  ASSERT_EQ(e.getsid(low), 0x42u);
  // Taken after the PADR, so that the one PADT can be counted apart from the discovery frames.
  const size_t sent = dev_.sent.size();
  // Makes the next allocation fail, so it has to come directly before the close; the 0 afterwards
  // switches the failures off again for the rest of the test.
  platform::alloc_fail_nth(1);  // the retransmission timer
  e.close(low, 5);
  platform::alloc_fail_nth(0);
  // Heard at once, without an answer from the concentrator, as no timer is left that could end the
  // wait.
  EXPECT_EQ(ev.list, std::vector<std::string>{"closed 5"});
  ASSERT_EQ(dev_.sent.size(), sent + 1);
  EXPECT_EQ(dev_.sent.back(), frame(kAc, kOwn, ETH_P_PPP_DISC, PADT_CODE, 0x42, {}));
  std::string text;
  // With a null channel the engine shows all that are in use, so empty text means none is left.
  e.show(nullptr, pppdptest::text_print, &text);
  EXPECT_EQ(text, "") << "the engine channel is free";
  // Far beyond the 3.5 s of a full retransmission schedule.
  advance(10000);
  EXPECT_EQ(dev_.sent.size(), sent + 1) << "no retransmission";
  EXPECT_EQ(in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x42, {})), 0);
  EXPECT_EQ(ev.list, std::vector<std::string>{"closed 5"}) << "heard once";
  // All 16 engine channels can still be had.
  std::vector<void*> lows;
  // A channel still held by the failed close would leave only 15, and the last connect would
  // return null.
  for (int i = 0; i < 16; ++i) {
    lows.push_back(e.connect("", "", reinterpret_cast<uintptr_t>(&dev_), nullptr, connected, failed, closed));
    ASSERT_NE(lows.back(), nullptr) << i;
  }
  for (void* l : lows) e.close(l, -1);
}

TEST_F(PppoeTest, TsharkReadsTheDiscoveryFrames) {
  const std::string tshark = pt::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  dev_.maxpayload = 1500;
  const int h = connect("isp");
  in(pado(kAc, {tag(PTT_AC_COOKIE, "c00kie")}, "isp"));
  Bytes tags = cat({tagb(PTT_HOST_UNIQ, hostuniq()), tag(PTT_SRV_NAME, "isp")});
  in(frame(kOwn, kAc, ETH_P_PPP_DISC, PADS_CODE, 0x1234, tags));
  PPPoEDisconnect(h);
  // PADI, PADR and PADT; the lines from tshark come in the same order.
  ASSERT_EQ(dev_.sent.size(), 3u);
  pt::PcapFile pcap(pt::kPcapEthernet);
  for (const Bytes& f : dev_.sent) pcap.add(f);
  const std::string file = pt::temp_file("pppoe") + ".pcap";
  ASSERT_TRUE(pcap.write(file));
  // One line per frame with tab-separated columns: 0 code, 1 session, 2 Host-Uniq, 3 AC-Cookie, 4
  // maximum payload, 5 malformed. occurrence=f keeps just the first value of a field, so the
  // columns stay in place.
  const auto lines = pt::run_lines(tshark + " -n -r " + file +
                                   " -T fields -E occurrence=f -e pppoe.code -e pppoe.session_id"
                                   " -e pppoed.tags.host_uniq -e pppoed.tags.ac_cookie -e pppoed.tags.max_payload"
                                   " -e _ws.malformed");
  ASSERT_EQ(lines.size(), 3u);
  // The Host-Uniq as lower-case hex without separators, the form compared with tshark's column: 30
  // bytes give 60 digits.
  const std::string hu = [&] {
    std::string s;
    char b[3];
    for (u8 c : hostuniq()) {
      snprintf(b, sizeof b, "%02x", c);
      s += b;
    }
    return s;
  }();
  const auto padi = pt::split_tabs(lines[0]), padr = pt::split_tabs(lines[1]), padt = pt::split_tabs(lines[2]);
  // Each size check covers just the highest column read below it, so a shorter line fails here and
  // is not read past its end.
  ASSERT_GE(padi.size(), 5u);
  EXPECT_EQ(padi[0], "0x09");
  EXPECT_EQ(padi[2], hu);
  EXPECT_EQ(padi[4], "05dc");  // 1500
  ASSERT_GE(padr.size(), 4u);
  EXPECT_EQ(padr[0], "0x19");
  EXPECT_EQ(padr[3], "6330306b6965");  // the AC-Cookie echoed
  ASSERT_GE(padt.size(), 2u);
  EXPECT_EQ(padt[0], "0xa7");
  EXPECT_EQ(padt[1], "0x1234");
  for (const std::string& l : lines) {
    const auto f = pt::split_tabs(l);
    // A missing or empty sixth column means that tshark found nothing malformed in the frame.
    EXPECT_TRUE(f.size() < 6 || f[5].empty()) << l;
  }
  unlink(file.c_str());
}

}  // namespace
