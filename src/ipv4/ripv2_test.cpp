// RIPv2 on the virtual clock: the sender's packets in each authentication
// mode (judged by tshark, the keyed-MD5 digest recomputed by Python's
// hashlib), its triggered, periodic and withdrawn routes; the receiver's
// checks by table, learning, withdrawal, ageing and requests; expiries
// racing flush and disable on several processors.
#include <atomic>
#include <cstring>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dphelper.h"
#include "ipv4/onlinecheck_testing.h"
#include "ipv4/ripv2.h"
#include "platform/testing/pcap_file.h"
#include "vpn/md5.h"

using dptest::Bytes;
using dptest::DpTest;

namespace {

constexpr u32 kOwn = 0xC6336401;     // 198.51.100.1/24
constexpr u32 kRouter = 0xC6336405;  // 198.51.100.5
constexpr u32 kOffNet = 0xCB007105;  // 203.0.113.5
constexpr u32 kGroup = 0xE0000009;
const u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

be32 be(u32 v) { return cpu_to_be32(v); }

Bytes entry(u16 family, u16 tag, u32 addr, u32 mask, u32 nh, u32 metric) {
  Bytes e(20);
  put_be16(&e[0], family);
  put_be16(&e[2], tag);
  put_be32(&e[4], addr);
  put_be32(&e[8], mask);
  put_be32(&e[12], nh);
  put_be32(&e[16], metric);
  return e;
}
Bytes route(u32 addr, u32 metric, u32 nh = 0, u16 tag = 0, u32 mask = 0xFFFFFF00) {
  return entry(2, tag, addr, mask, nh, metric);
}

Bytes passwd_entry(const char* pw) {
  Bytes e(20, 0);
  put_be16(&e[0], 0xFFFF);
  put_be16(&e[2], 2);
  memcpy(&e[4], pw, strnlen(pw, 16));
  return e;
}

struct Md5 {
  u8 keyid = 1;
  u32 seq = 1;
  u8 datalen = 16;
  u16 type = 3;
  int plen_delta = 0;
  u16 tfamily = 0xFFFF, ttype = 1;
  bool corrupt = false;
};

// A RIP payload: header, entries; with `md5` the authentication entry, the
// packet length and the trailer with the digest under `key`.
Bytes rip(u8 cmd, const std::vector<Bytes>& entries, const Md5* md5 = nullptr, const char* key = "",
          u8 version = 2) {
  Bytes p = {cmd, version, 0, 0};
  if (md5) {
    Bytes a(20, 0);
    put_be16(&a[0], 0xFFFF);
    put_be16(&a[2], md5->type);
    a[6] = md5->keyid;
    a[7] = md5->datalen;
    put_be32(&a[8], md5->seq);
    p.insert(p.end(), a.begin(), a.end());
  }
  for (const Bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
  if (md5) {
    put_be16(&p[8], u16(int(p.size()) + md5->plen_delta));
    Bytes t(20, 0);
    put_be16(&t[0], md5->tfamily);
    put_be16(&t[2], md5->ttype);
    const size_t at = p.size();
    p.insert(p.end(), t.begin(), t.end());
    u8 k[16] = {};
    memcpy(k, key, strnlen(key, 16));
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, p.data(), at + 4);
    MD5Update(&c, k, 16);
    MD5Final(&p[at + 4], &c);
    if (md5->corrupt) p[at + 4] ^= 1;
  }
  return p;
}

Bytes frame(u32 src, u32 dst, u16 sport, u16 dport, const Bytes& payload) {
  Bytes u(8);
  put_be16(&u[0], sport);
  put_be16(&u[2], dport);
  put_be16(&u[4], u16(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return dptest::ether(dptest::ipv4(src, dst, 17, u), 0x0800);
}
Bytes response(const Bytes& payload, u32 src = kRouter, u32 dst = kGroup, u16 sport = 520) {
  return frame(src, dst, sport, 520, payload);
}

// What a sent frame carries from its RIP header on.
Bytes rip_of(const Bytes& f) { return Bytes(f.begin() + 14 + 28, f.end()); }
u32 entries_of(const Bytes& f, u32 auth) {
  const size_t n = rip_of(f).size() - 4;
  return u32(n / 20) - (auth == RIPV2_AUTH_NONE ? 0 : auth == RIPV2_AUTH_PASSWD ? 1 : 2);
}

class Rip : public octest::ServicePipeTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    reset();
  }
  // A fresh pipe holding the module, nothing sent or committed yet.
  void reset() {
    remake(DP_PKTTYPE_ETHER, {"ripv2"}, kOwn, kOwn6);
    commits = 0;
    dp_set_netmask(dp, be(0xFFFFFF00));
    dp_set_gateway(dp, be(0xC6336401 + 253));  // .254, not the router
    dp_set_commit_routesfunc(dp, commit_cb, this);
  }
  static void commit_cb(datapipe*, void* arg) { static_cast<Rip*>(arg)->commits++; }
  ripv2_ctx* ctx() { return dp->ripv2; }
  dpmod* mod() { return dp_module_get(dp, "ripv2"); }
  // Connected and past the start-up delay.
  void connect_and_start() {
    dpmodchain_connected(&dp->ipv4chain);
    platform::advance(360 * 1000);
  }
  // Sent frames within `ms`.
  std::vector<Bytes> sent_within(u32 ms) {
    const size_t before = snd_.packets.size();
    platform::advance(ms);
    return {snd_.packets.begin() + long(before), snd_.packets.end()};
  }
  std::string show(void (*fn)(void*, cprocfs_print_fn, void*)) {
    std::string out;
    fn(mod(), platform::testing::print_to_string, &out);
    return out;
  }
  std::string rcvroutes() { return show(ripv2_procfs_show_rcvroutes); }
  // The outcome of one received frame: "pass", "drop:58" or "eaten".
  std::string receive(const Bytes& f) {
    const size_t r = rcv_.events.size();
    dp_rcv_packet(dp, packet(f));
    if (rcv_.events.size() == r) return "eaten";
    return rcv_.events.back() == "rcv" ? "pass" : rcv_.events.back();
  }
  be32 gateway_for(u32 addr) {
    be32 gw{};
    u32 pl = 0;
    dp_find_route(dp, be(addr), &gw, &pl);
    return gw;
  }
  int commits = 0;
};

TEST_F(Rip, NotAttached) {
  remake(DP_PKTTYPE_ETHER, {}, kOwn, kOwn6);
  EXPECT_EQ(dp_ripv2_receiver_enable(dp), -1);
  EXPECT_EQ(dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, {}, 0, 1), -1);
  EXPECT_EQ(dp_ripv2_sender_auth_md5(dp, 1, "k"), -1);
  EXPECT_EQ(count_lines("wan: ripv2 module not attached"), 3u);
}

// 30 routes go out in packets of the mode's size; the headers, checksums
// and entries as tshark reads them; keyed MD5 numbers its packets.
TEST_F(Rip, SenderPacketsByMode) {
  struct Case {
    u32 auth;
    std::vector<u32> sizes;
  };
  const Case cases[] = {{RIPV2_AUTH_NONE, {25, 5}}, {RIPV2_AUTH_PASSWD, {24, 6}}, {RIPV2_AUTH_MD5, {23, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    reset();
    if (c.auth == RIPV2_AUTH_PASSWD) dp_ripv2_sender_auth_passwd(dp, "secret");
    if (c.auth == RIPV2_AUTH_MD5) dp_ripv2_sender_auth_md5(dp, 7, "md5key");
    for (u32 i = 0; i < 30; i++) ASSERT_EQ(dp_ripv2_sender_add_route(dp, be(0xCB000000 + (i << 8)), 24, {}, 5, 2), 0);
    EXPECT_EQ(sent_within(400 * 1000).size(), 0u);  // not connected: silent
    connect_and_start();
    const auto out = sent_within(5000);
    ASSERT_EQ(out.size(), 2u);
    const std::string tshark = platform::testing::find_tool("tshark");
    REQUIRE_TOOL(!tshark.empty(), "tshark");
    platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
    for (size_t k = 0; k < out.size(); k++) {
      const Bytes& f = out[k];
      EXPECT_EQ(entries_of(f, c.auth), c.sizes[k]);
      EXPECT_EQ(f[14 + 8], 1);  // TTL
      pcap.add(f);
    }
    const std::string path = platform::testing::temp_file("ripv2.pcap");
    ASSERT_TRUE(pcap.write(path));
    const auto lines = platform::testing::run_lines(
        tshark + " -r " + path + " -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -E separator=, "
                 "-E occurrence=f -e ip.dst -e ip.checksum.status -e udp.srcport -e udp.dstport -e udp.checksum.status "
                 "-e rip.command -e rip.version -e rip.auth.type -e rip.auth.passwd -e rip.key_id -e rip.seq_num "
                 "-e rip.ip -e rip.netmask -e rip.metric -e rip.route_tag");
    remove(path.c_str());
    ASSERT_EQ(lines.size(), 2u);
    const char* auth[] = {",,,", "2,secret,,", "3,,7,"};
    for (size_t k = 0; k < 2; k++) {
      std::string seq = c.auth == RIPV2_AUTH_MD5 ? std::to_string(k) : "";
      std::string a = auth[c.auth];
      a += seq;
      const std::string first = k == 0 ? "203.0.0.0" : c.auth == 0 ? "203.0.25.0" : c.auth == 1 ? "203.0.24.0" : "203.0.23.0";
      EXPECT_EQ(lines[k], "224.0.0.9,1,520,520,1,2,2," + a + "," + first + ",255.255.255.0,2,5");
    }
  }
}

// The digest of each sent keyed-MD5 packet, recomputed by hashlib from the
// captured bytes: over the packet through the trailer's first four bytes,
// then the key (a key of 17 characters or more is its own MD5 digest).
TEST_F(Rip, Md5DigestByHashlib) {
  const std::string longkey = "a-key-longer-than-16";
  dp_ripv2_sender_auth_md5(dp, 3, longkey.c_str());
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, be(kOwn), 0, 1);
  connect_and_start();
  auto out = sent_within(5000);
  ASSERT_EQ(out.size(), 1u);
  const Bytes r = rip_of(out[0]);
  std::string hex;
  char b[3];
  for (u8 v : r) snprintf(b, sizeof b, "%02x", v), hex += b;
  const std::string py = platform::testing::find_tool("python3");
  REQUIRE_TOOL(!py.empty(), "python3");
  const auto lines = platform::testing::run_lines(
      py + " -c \"import hashlib,sys; p=bytes.fromhex('" + hex + "'); k=hashlib.md5(b'" + longkey +
      "').digest(); L=int.from_bytes(p[8:10],'big'); "
      "print(L, p[L+4:L+20]==hashlib.md5(p[:L+4]+k).digest())\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "44 True");
  // The sequence restarts when the key is set again.
  const std::string cfg = show(ripv2_procfs_show_config);
  EXPECT_NE(cfg.find("snd_sequence: 1\n"), std::string::npos);
  dp_ripv2_sender_auth_md5(dp, 3, "short");
  EXPECT_NE(show(ripv2_procfs_show_config).find("snd_sequence: 0\n"), std::string::npos);
}

// The simple password is cut at 16 bytes.
TEST_F(Rip, PasswordCut) {
  dp_ripv2_sender_auth_passwd(dp, "0123456789abcdefXYZW");
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, {}, 0, 1);
  connect_and_start();
  auto out = sent_within(5000);
  ASSERT_EQ(out.size(), 1u);
  const Bytes r = rip_of(out[0]);
  EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 24), "0123456789abcdef");
  EXPECT_EQ(r.size(), 4u + 40u);
}

// New routes trigger one update within 1 to 5 s holding only what changed;
// a changed route does not trigger; a withdrawn route is announced with 16
// for 120 s and then gone; one added with 16 stays.
TEST_F(Rip, TriggeredPeriodicAndWithdrawn) {
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, {}, 0, 1);
  connect_and_start();
  ASSERT_EQ(sent_within(5000).size(), 1u);
  dp_ripv2_sender_add_route(dp, be(0xCB007200), 24, {}, 0, 2);
  dp_ripv2_sender_add_route(dp, be(0xCB007300), 24, {}, 0, 20);  // capped: 16, kept
  EXPECT_EQ(sent_within(999).size(), 0u);
  auto out = sent_within(4000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(entries_of(out[0], 0), 2u);  // only the two new ones
  EXPECT_EQ(get_be32(&rip_of(out[0])[4 + 20 + 16]), 16u);
  // Changing an existing route schedules nothing; the next periodic update
  // (30 s after the previous start) carries it.
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, be(kRouter), 9, 16);
  out = sent_within(5000);
  EXPECT_EQ(out.size(), 0u);
  out = sent_within(30000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(entries_of(out[0], 0), 3u);
  const Bytes r = rip_of(out[0]);
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 24), entry(2, 9, 0xCB007100, 0xFFFFFF00, kRouter, 16));
  platform::advance(120 * 1000);
  const std::string cfg = show(ripv2_procfs_show_config);
  EXPECT_NE(cfg.find("snd_routes_count: 2\n"), std::string::npos);
  EXPECT_NE(cfg.find("family 2 203.0.115.0 255.255.255.0 via 0.0.0.0 metric 16 tag 0\n"), std::string::npos);
  EXPECT_EQ(cfg.find("203.0.113.0"), std::string::npos);
  // A withdrawal undone before the 120 s keeps the route.
  dp_ripv2_sender_add_route(dp, be(0xCB007200), 24, {}, 0, 16);
  platform::advance(60 * 1000);
  dp_ripv2_sender_add_route(dp, be(0xCB007200), 24, {}, 0, 3);
  platform::advance(120 * 1000);
  EXPECT_NE(show(ripv2_procfs_show_config).find("203.0.114.0 255.255.255.0 via 0.0.0.0 metric 3"), std::string::npos);
  // A disconnect stops sending.
  dpmodchain_disconnected(&dp->ipv4chain);
  EXPECT_EQ(sent_within(100 * 1000).size(), 0u);
}

// The receiver enabled: a request for the whole table after the start-up
// delay; once a keyed-MD5 packet went out, a reconnect skips the delay.
TEST_F(Rip, StartupRequestAndDelay) {
  dp_ripv2_receiver_enable(dp);
  dp_ripv2_sender_auth_md5(dp, 1, "k");
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(count_lines("ripv2_startup_delay: start"), 1u);
  EXPECT_EQ(sent_within(359 * 1000).size(), 0u);
  auto out = sent_within(1000);
  ASSERT_EQ(out.size(), 1u);
  const Bytes r = rip_of(out[0]);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{1, 2, 0, 0}));
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 44), entry(0, 0, 0, 0, 0, 16));
  dpmodchain_disconnected(&dp->ipv4chain);
  dpmodchain_connected(&dp->ipv4chain);
  EXPECT_EQ(snd_.packets.size(), 2u);  // at once
}

// Every check of the receive path, by table: the outcome and the message.
TEST_F(Rip, ReceiveChecks) {
  const char* key = "pw";
  Md5 ok;
  Md5 keyid = ok, dlen = ok, type = ok, plen = ok, tfam = ok, ttyp = ok, bad = ok;
  keyid.keyid = 2;
  dlen.datalen = 12;
  type.type = 2;
  plen.plen_delta = 4;
  tfam.tfamily = 2;
  ttyp.ttype = 3;
  bad.corrupt = true;
  const Bytes one = route(0xCB007100, 1);
  Bytes cut = rip(2, {});
  cut.insert(cut.end(), {0xFF, 0xFF, 0, 2, 'p', 'w', 0, 0, 0, 0});
  struct Case {
    const char* what;
    u32 auth;
    Bytes f;
    const char* outcome;
    const char* msg;  // a module error expected, or ""
    bool learned;
  };
  const Case cases[] = {
      {"not rip", 0, frame(kRouter, kOwn, 520, 521, rip(2, {one})), "pass", "", false},
      {"from 521", 0, response(rip(2, {one}), kRouter, kGroup, 521), "rcvdrop:58", "", false},
      {"to another", 0, response(rip(2, {one}), kRouter, kOwn + 1), "rcvdrop:58", "", false},
      {"off net", 0, response(rip(2, {one}), kOffNet), "rcvdrop:58", "", false},
      {"version 1", 0, response(rip(2, {one}, nullptr, "", 1)), "rcvdrop:58", "", false},
      {"command 3", 0, response(rip(3, {one})), "rcvdrop:58", "", false},
      {"short", 0, response(Bytes{2, 2, 0}), "rcvdrop:58", "", false},
      {"to me", 0, response(rip(2, {one}), kRouter, kOwn), "eaten", "", true},
      {"password under none", 0, response(rip(2, {passwd_entry("x"), one})), "eaten", "198.51.100.5: with auth (2)",
       true},
      {"no password", 1, response(rip(2, {one})), "rcvdrop:58", "198.51.100.5: no auth", false},
      {"password cut", 1, response(cut), "rcvdrop:58", "198.51.100.5: no auth", false},
      {"md5 as password", 1, response(rip(2, {one}, &ok, key)), "rcvdrop:58", "198.51.100.5: wrong auth", false},
      {"password wrong", 1, response(rip(2, {passwd_entry("px"), one})), "rcvdrop:58",
       "198.51.100.5: passwd mismatch", false},
      {"password", 1, response(rip(2, {passwd_entry("pw"), one})), "eaten", "", true},
      {"md5 none", 2, response(rip(2, {one})), "rcvdrop:58", "198.51.100.5: no auth", false},
      {"md5 type", 2, response(rip(2, {one}, &type, key)), "rcvdrop:58", "198.51.100.5: wrong auth", false},
      {"md5 data len", 2, response(rip(2, {one}, &dlen, key)), "rcvdrop:58", "198.51.100.5: wrong auth data len",
       false},
      {"md5 key id", 2, response(rip(2, {one}, &keyid, key)), "rcvdrop:58", "198.51.100.5: have no key for keyid 2",
       false},
      {"md5 length", 2, response(rip(2, {one}, &plen, key)), "rcvdrop:58", "198.51.100.5: illegal RIP-2 Packet Length",
       false},
      {"md5 family", 2, response(rip(2, {one}, &tfam, key)), "rcvdrop:58",
       "198.51.100.5: wrong family 2 in auth data header", false},
      {"md5 trailer type", 2, response(rip(2, {one}, &ttyp, key)), "rcvdrop:58",
       "198.51.100.5: wrong type 3 in auth data header", false},
      {"md5 digest", 2, response(rip(2, {one}, &bad, key)), "rcvdrop:58", "198.51.100.5: digest mismatch", false},
      {"md5", 2, response(rip(2, {one}, &ok, key)), "eaten", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    dp_ripv2_receiver_enable(dp);
    if (c.auth == 1) dp_ripv2_sender_auth_passwd(dp, key);
    if (c.auth == 2) dp_ripv2_sender_auth_md5(dp, 1, key);
    prints.clear();
    EXPECT_EQ(receive(c.f), c.outcome);
    if (*c.msg) {
      EXPECT_EQ(count_lines(c.msg), 1u);
    } else {
      EXPECT_EQ(prints.err, std::vector<std::string>{});
    }
    EXPECT_EQ(rcvroutes(), c.learned ? "family 2 203.0.113.0 255.255.255.0 via 0.0.0.0 metric 1 tag 0\n" : "");
    EXPECT_EQ(commits, c.learned ? 1 : 0);
  }
}

// Keyed MD5 refuses a sequence not above the last accepted one, except 0.
TEST_F(Rip, Md5Sequences) {
  dp_ripv2_receiver_enable(dp);
  dp_ripv2_sender_auth_md5(dp, 1, "k");
  const Bytes one = route(0xCB007100, 1);
  Md5 m;
  const struct {
    u32 seq;
    const char* outcome;
  } steps[] = {{5, "eaten"}, {5, "rcvdrop:58"}, {4, "rcvdrop:58"}, {0, "eaten"}, {0, "eaten"}, {1, "eaten"}};
  for (const auto& s : steps) {
    m.seq = s.seq;
    EXPECT_EQ(receive(response(rip(2, {one}, &m, "k"))), s.outcome) << s.seq;
  }
  EXPECT_EQ(count_lines("198.51.100.5: wrong sequence, got 5, have 5"), 1u);
  EXPECT_EQ(count_lines("198.51.100.5: wrong sequence, got 4, have 5"), 1u);
}

// Learning into the pipe: a next hop of 0 or off the net goes via the
// sender (the entry kept as received); a higher metric is ignored and the
// route ages 300 s after its last accepted update, committed once 1 s after
// the expiries; a withdrawal must match tag, address, mask and next hop.
TEST_F(Rip, LearnAgeWithdraw) {
  dp_ripv2_receiver_enable(dp);
  const u32 kNh = kOwn + 8;  // .9, on the net
  EXPECT_EQ(receive(response(rip(2, {route(0xCB007100, 2), route(0xCB007200, 3, kNh, 4), route(0xCB007300, 1, kOffNet),
                                     entry(9, 0, 0x0A000000, 0xFF000000, 0, 1)}))),
            "eaten");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(rcvroutes(),
            "family 2 203.0.113.0 255.255.255.0 via 0.0.0.0 metric 2 tag 0\n"
            "family 2 203.0.114.0 255.255.255.0 via 198.51.100.9 metric 3 tag 4\n"
            "family 2 203.0.115.0 255.255.255.0 via 203.0.113.5 metric 1 tag 0\n");
  EXPECT_EQ(gateway_for(0xCB007101), be(kRouter));
  EXPECT_EQ(gateway_for(0xCB007201), be(kNh));
  EXPECT_EQ(gateway_for(0xCB007301), be(kRouter));
  platform::advance(100 * 1000);
  // Higher metric: ignored, not refreshed; equal: refreshed.
  receive(response(rip(2, {route(0xCB007100, 5), route(0xCB007200, 3, kNh, 4)})));
  EXPECT_EQ(commits, 2);
  EXPECT_NE(rcvroutes().find("203.0.113.0 255.255.255.0 via 0.0.0.0 metric 2"), std::string::npos);
  // Withdrawals: another next hop or tag leaves the route.
  receive(response(rip(2, {route(0xCB007300, 16, kNh), route(0xCB007200, 16, kNh, 5)})));
  EXPECT_EQ(commits, 2);
  receive(response(rip(2, {route(0xCB007300, 16, kOffNet)})));
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(gateway_for(0xCB007301), dp->gateway);
  // 300 s after learning: 203.0.113.0 goes; commits 1 s after it.
  platform::advance(200 * 1000 - 1);
  EXPECT_NE(rcvroutes().find("203.0.113.0"), std::string::npos);
  platform::advance(1);
  EXPECT_EQ(rcvroutes().find("203.0.113.0"), std::string::npos);
  EXPECT_EQ(gateway_for(0xCB007101), dp->gateway);
  EXPECT_EQ(commits, 3);
  platform::advance(1000);
  EXPECT_EQ(commits, 4);
  platform::advance(101 * 1000);
  EXPECT_EQ(rcvroutes(), "");
  EXPECT_EQ(commits, 5);
  // A response while the receiver is off only feeds the sender side.
  dp_ripv2_receiver_disable(dp);
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, {}, 0, 1);
  EXPECT_EQ(receive(response(rip(2, {route(0xCB007100, 2)}))), "eaten");
  EXPECT_EQ(rcvroutes(), "");
}

// Traffic to a learned network is resolved to the announcing router's MAC,
// not the gateway's: the ARP request asks for the router.
TEST_F(Rip, LearnedTrafficGoesToTheRouter) {
  remake(DP_PKTTYPE_ETHER, {"etherarp", "ripv2"}, kOwn, kOwn6);
  dp_set_netmask(dp, be(0xFFFFFF00));
  dp_set_gateway(dp, be(kOwn + 253));
  dp_ripv2_receiver_enable(dp);
  receive(response(rip(2, {route(0xCB007100, 1), route(0xCB007200, 1, kOwn + 253)})));
  struct Case {
    u32 dst, asked;
  };
  const Case cases[] = {{0xCB007109, kRouter}, {0xCB007209, kOwn + 253}};
  const u8 unresolved[6] = {};
  for (const Case& c : cases) {
    const size_t before = snd_.packets.size();
    dp_snd_packet(dp, packet(dptest::ether(dptest::ipv4(0x0A000002, c.dst, 17, dptest::udp(4000, 53, 8)), 0x0800,
                                           unresolved)));
    ASSERT_EQ(snd_.packets.size(), before + 1);
    const Bytes& arp = snd_.packets.back();
    EXPECT_EQ(get_be16(&arp[12]), 0x0806);
    EXPECT_EQ(get_be32(&arp[14 + 24]), c.asked);
  }
}

// Requests: the whole table to the requester's port 520, or the known
// entries to its port; port and address rules.
TEST_F(Rip, Requests) {
  dp_ripv2_sender_add_route(dp, be(0xCB007100), 24, {}, 0, 1);
  dp_ripv2_sender_add_route(dp, be(0xCB007200), 24, {}, 0, 2);
  const Bytes whole = rip(1, {entry(0, 0, 0, 0, 0, 16)});
  const Bytes some = rip(1, {route(0xCB007200, 16), route(0x0A000000, 16)});
  const Bytes none = rip(1, {route(0x0A000000, 16)});
  struct Case {
    Bytes f;
    const char* outcome;
    u16 dport;   // of the answer, 0: none
    u32 entries;
  };
  const Case cases[] = {
      {frame(kRouter, kGroup, 1234, 520, whole), "eaten", 520, 2},
      {frame(kOffNet, kOwn, 1234, 520, whole), "eaten", 520, 2},
      {frame(kRouter, kOwn, 520, 520, whole), "rcvdrop:58", 0, 0},
      {frame(kRouter, kGroup, 1234, 520, some), "eaten", 1234, 1},
      {frame(kRouter, kGroup, 520, 520, none), "eaten", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    const size_t before = snd_.packets.size();
    EXPECT_EQ(receive(c.f), c.outcome);
    ASSERT_EQ(snd_.packets.size() - before, c.dport ? 1u : 0u);
    if (!c.dport) continue;
    const Bytes& a = snd_.packets.back();
    EXPECT_EQ(get_be32(&a[14 + 16]), get_be32(&c.f[14 + 12]));
    EXPECT_EQ(get_be16(&a[14 + 22]), c.dport);
    EXPECT_EQ(entries_of(a, 0), c.entries);
  }
  const Bytes r = rip_of(snd_.packets[2]);
  EXPECT_EQ(Bytes(r.begin() + 4, r.end()), route(0xCB007200, 2));
}

class RipTsan : public Rip {};

void drop_all(void*, sk_buff* s) { kfree_skb(s); }
void drop_all3(void*, sk_buff* s, u32) { kfree_skb(s); }

// Route expiries and commits on the clock's thread while other threads
// learn, flush, disable and show: no deadlock, no freed route touched.
TEST_F(RipTsan, ExpiriesRaceFlushAndDisable) {
  dp_destroy(dp);
  dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, drop_all, drop_all3, nullptr, nullptr, drop_all, drop_all3, nullptr);
  ASSERT_NE(dp, nullptr);
  ASSERT_EQ(dp_add_module(dp, "ripv2"), 0);
  ASSERT_EQ(dp_create_complete(dp), 0);
  dp_set_ipaddr(dp, be(kOwn), be(kOwn));
  dp_set_netmask(dp, be(0xFFFFFF00));
  dp_ripv2_receiver_enable(dp);
  std::vector<Bytes> resp;
  for (u32 i = 0; i < 8; i++) {
    std::vector<Bytes> e;
    for (u32 k = 0; k < 10; k++) e.push_back(route(0x0A000000 + (i << 16) + (k << 8), 1 + (i + k) % 15));
    resp.push_back(response(rip(2, e)));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; i++) dp_rcv_packet(dp, packet(resp[size_t(i) % resp.size()]));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) {
      if (i % 3 == 0) dp_flush(dp);
      if (i % 3 == 1) dp_ripv2_receiver_disable(dp);
      if (i % 3 == 2) dp_ripv2_receiver_enable(dp);
      std::string out;
      ripv2_procfs_show_rcvroutes(mod(), platform::testing::print_to_string, &out);
    }
  });
  std::thread clock([&] {
    while (!stop.load()) platform::advance(50 * 1000);
  });
  for (auto& t : threads) t.join();
  stop = true;
  clock.join();
  dp_ripv2_receiver_enable(dp);
  dp_rcv_packet(dp, packet(resp[0]));
  platform::advance(301 * 1000);
  std::string out;
  ripv2_procfs_show_rcvroutes(mod(), platform::testing::print_to_string, &out);
  EXPECT_EQ(out, "");
}

}  // namespace
