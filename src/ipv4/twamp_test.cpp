// TWAMP-Light reflectors: test packets built as an RFC 5357 sender builds
// them are reflected as a reference reflector written from the RFC says, in
// every field that does not depend on time; the edge cases of the settings
// and of the packet pass unreflected with their counts; tshark decodes the
// reflections.
#include <unistd.h>

#include <cstring>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/ipv4_ops.h"
#include "ipv4/twamp.h"
#include "platform/testing/pcap_file.h"
#include "platform/time.h"

using dptest::DpTest;
using namespace dppkt;

namespace {

// Feeds hand-built IPv4 and IPv6 packets into a datapipe and compares what comes out with a
// payload computed independently here. The packet cases call make() for a pipe with the wanted
// modules, then dp_twamp_configure(), then recv(), which tells a reflection from a passed packet
// by which of two capture lists was filled. Counts live in the pipe and add up until it is
// destroyed, so the table-driven case builds a new pipe for each row. Timestamps depend on the
// clock, so they are zeroed before the comparison and checked apart.
constexpr u8 kPeer4[4] = {198, 51, 100, 7};
constexpr u8 kWan4[4] = {203, 0, 113, 2};
constexpr u8 kPeer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
constexpr u8 kWan6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
// Seconds from 1900 to 1970: 70 years with 17 leap days are 25567 days of 86400 seconds. Sums with
// it are kept in u32 and wrap as the NTP seconds field does.
constexpr u32 kNtpEpoch = 2208988800u;

// Copies the bytes unchanged, so the result is in network order on any host.
be32 addr(const u8* a) {
  be32 b;
  memcpy(&b, a, 4);
  return b;
}

// The defaults describe a packet that is reflected at the default port; 41 bytes is the shortest
// payload that needs no padding. A case changes only the field it is about.
struct Test4 {
  u16 sport = 50000;
  u16 dport = 862;
  u8 ttl = 64;
  size_t len = 41;  // UDP payload
  u8 proto = 17;
  u8 src[4] = {198, 51, 100, 7};
  u8 dst[4] = {203, 0, 113, 2};
};

// The unauthenticated test packet of RFC 5357 4.1.2: sequence number,
// the sender's NTP timestamp, its error estimate (not synchronised, scale
// 0, multiplier 1), then packet padding (here a counting pattern).
Bytes sender_payload(u32 seq, size_t len) {
  Bytes p(len);
  // The non-zero pattern makes a byte that was wrongly cleared or moved show up in the comparison.
  for (size_t i = 0; i < len; i++) p[i] = u8(0xA0 + i);
  // The length guards write only the fields that fit whole, so a 13-byte payload gets a number and
  // a timestamp but keeps the pattern where the error estimate would start.
  if (len >= 4) put_be32(&p[0], seq);
  if (len >= 12) {
    put_be32(&p[4], u32(ktime_get_real_seconds()) + kNtpEpoch);
    // A fixed fraction of a quarter second (2^30 of 2^32); the reflector has to copy it, not
    // interpret it.
    put_be32(&p[8], 0x40000000u);
  }
  if (len >= 14) put_be16(&p[12], 0x0001);
  if (len >= 16) put_be16(&p[14], 0);
  return p;
}

// The header is built before the payload is known, so its length field is rewritten at the end: 41
// payload bytes give 49.
Bytes udp_of(u16 sport, u16 dport, const Bytes& payload) {
  Bytes u = udp(sport, dport, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  put_be16(&u[4], u16(u.size()));
  return u;
}

// The payload is UDP whatever t.proto says, so the "not udp" case differs from a good packet in
// its protocol number alone.
Bytes test4(const Test4& t, u32 seq = 7) {
  V4 v{.proto = t.proto, .payload = udp_of(t.sport, t.dport, sender_payload(seq, t.len)), .ttl = t.ttl};
  memcpy(v.src, t.src, 4);
  memcpy(v.dst, t.dst, 4);
  return ipv4(v);
}

// Hop limit and addresses are patched into the finished header. The UDP checksum covers the
// addresses, so it has to be computed after them.
Bytes test6(u16 sport, u16 dport, u8 hops, size_t len, const u8* src = kPeer6, const u8* dst = kWan6) {
  Bytes p = ipv6(17, udp_of(sport, dport, sender_payload(9, len)), false);
  p[7] = hops;
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  u8* th = &p[40];
  const u32 n = u32(p.size() - 40);
  put_be16(th + 6, csum(th, n, fold_sum(&p[8], 32) + 17 + n));
  return p;
}

// The reflector of RFC 5357 4.2.1 in its light form, for the fields that do
// not depend on time (the two timestamps are left zero): sequence number
// echoed, error estimate synchronised, the sender's sequence number,
// timestamp, error estimate and TTL copied behind the receive timestamp,
// the packet at least 41 bytes, MBZ fields zero.
Bytes reference_payload(const Bytes& in, u8 ttl) {
  // Starting from a copy states that padding behind byte 40 comes back unchanged. The input must
  // hold at least 14 bytes, since the copies below read up to in[13].
  Bytes r = in;
  // A 14-byte payload grows by 27 zero bytes. Clearing bytes 14 and 15 matters for a 15-byte
  // input, whose last byte would still hold the pattern.
  if (r.size() < 41) {
    r.resize(41, 0);
    r[14] = r[15] = 0;
  }
  memset(&r[16], 0, 8);
  // These copies read from the input, not from r, so overwriting the front of r cannot disturb
  // them.
  memcpy(&r[24], &in[0], 4);
  memcpy(&r[28], &in[4], 8);
  memcpy(&r[36], &in[12], 2);
  // Taken from r because a short input has no bytes 14 and 15; by now they are zero in r.
  memcpy(&r[38], &r[14], 2);
  r[40] = ttl;
  memset(&r[4], 0, 8);
  // The top bit says synchronised, with scale 0 and multiplier 1; tshark prints it as 32769.
  put_be16(&r[12], 0x8001);
  return r;
}

// Clears the transmit time at 4 and the receive time at 16. The payload is taken by value, so the
// caller can still read its own timestamps.
Bytes without_times(Bytes payload) {
  memset(&payload[4], 0, 8);
  memset(&payload[16], 0, 8);
  return payload;
}

// Sums the datagram with its checksum in place, plus the pudo-header, which folds to 0xFFFF when
// the checksum is right. The length comes from the UDP header, so that field is tested along with
// it.
bool udp_sum_good(const Bytes& ip, u32 H, bool v6) {
  const u8* uh = &ip[H];
  const u32 n = get_be16(uh + 4);
  const u32 pseudo = v6 ? fold_sum(&ip[8], 32) : fold_sum(&ip[12], 8);
  return fold_sum(uh, n, pseudo + 17 + n) == 0xFFFF;
}

class TwampTest : public DpTest {
 protected:
  void TearDown() override {
    // Both pointers may be null: a case may never call make(), or may have cleaned up itself. The
    // pipe goes before the directory it was attached to.
    if (dp) dp_destroy(dp);
    if (root) cprocfs_delete_dir(root);
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> mods) {
    root = cprocfs_create_root_dir("tw");
    ASSERT_NE(root, nullptr);
    dp = pipe(pkttype, 0, mods);
    ASSERT_NE(dp, nullptr);
    // The module files then appear under tw/datapipe/, which is the path proc() reads.
    dp_cprocfs_attach_dir(dp, root);
  }
  // What one received packet became: reflected towards the device, or
  // passed towards the host.
  struct Out {
    bool reflected = false;
    bool passed = false;
    Bytes bytes;
  };
  Out recv(const Bytes& p) {
    // Emptying both lists first ties whatever is found afterwards to this one packet.
    snd_.packets.clear();
    rcv_.packets.clear();
    dp_rcv_packet(dp, packet(p));
    Out o;
    o.reflected = !snd_.packets.empty();
    o.passed = !rcv_.packets.empty();
    if (o.reflected) o.bytes = snd_.packets.back();
    if (o.passed) o.bytes = rcv_.packets.back();
    return o;
  }
  std::string proc(const char* module, const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("tw/datapipe/") + module + "/" + file).c_str(), &out), 0);
    return out;
  }
  // Refers to the live pipe, so it must not be used after dp_destroy().
  const twamp_state& st(u32 v) const { return dp->twamp[v]; }
  datapipe* dp = nullptr;
  cprocfs_dir* root = nullptr;
};

TEST_F(TwampTest, ReflectionsEqualTheReference) {
  make(DP_PKTTYPE_ETHER, {"twamp"});
  // Zero for port and maximum TTL selects 862 and 255.
  ASSERT_EQ(dp_twamp_configure(dp, 1, 0, 0), 0);
  // Read before any packet is sent, so that receive times can only be equal or later.
  const u32 now_ntp = u32(ktime_get_real_seconds()) + kNtpEpoch;
  std::vector<Bytes> frames;
  u32 seq = 100;
  // Three lengths lie below 41 and are padded; 41 is the boundary, and the last two carry padding
  // that must survive.
  for (size_t len : {14u, 20u, 40u, 41u, 64u, 1200u}) {
    SCOPED_TRACE(len);
    Test4 t;
    t.len = len;
    const Bytes ip = test4(t, seq);
    const Out o = recv(ether(ip, 0x0800));
    ASSERT_TRUE(o.reflected);
    ASSERT_FALSE(o.passed);
    const Bytes& f = o.bytes;
    // Link addresses, IP addresses and ports turned round; TTL 255.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes({0x02, 0, 0, 0, 0, 0x02}));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes({0x02, 0, 0, 0, 0, 0x01}));
    const Bytes rip(f.begin() + 14, f.end());
    EXPECT_EQ(0, memcmp(&rip[12], kWan4, 4));
    EXPECT_EQ(0, memcmp(&rip[16], kPeer4, 4));
    EXPECT_EQ(rip[8], 255);
    EXPECT_EQ(get_be16(&rip[20]), 862);
    EXPECT_EQ(get_be16(&rip[22]), 50000);
    const size_t plen = std::max<size_t>(len, 41);
    // For the 14-byte packet these lengths are 49 and 69: 41 payload bytes, 8 of UDP and 20 of IP.
    EXPECT_EQ(get_be16(&rip[24]), 8 + plen);
    EXPECT_EQ(get_be16(&rip[2]), 28 + plen);
    EXPECT_EQ(fold_sum(rip.data(), 20), 0xFFFF);
    EXPECT_TRUE(udp_sum_good(rip, 20, false));
    const Bytes in(ip.begin() + 28, ip.end());
    const Bytes out(rip.begin() + 28, rip.begin() + 28 + long(plen));
    EXPECT_EQ(without_times(out), reference_payload(in, 64));
    // Receive time not later than transmit time, both seconds since 1900.
    const u64 t3 = (u64(get_be32(&out[4])) << 32) | get_be32(&out[8]);
    // Seconds and fraction are joined into one 64-bit number so that the order holds across a
    // change of second.
    const u64 t2 = (u64(get_be32(&out[16])) << 32) | get_be32(&out[20]);
    EXPECT_LE(t2, t3);
    // The difference is unsigned, so a receive time before now_ntp would wrap to a huge value and
    // fail.
    EXPECT_LE(get_be32(&out[16]) - now_ntp, 2u);
    frames.push_back(f);
    seq++;
  }
  EXPECT_EQ(st(DP_TWAMP_V4).npkt_valid, 6u);
  // A padded packet counts both as valid and as resized.
  EXPECT_EQ(st(DP_TWAMP_V4).npkt_resized, 3u);

  const std::string path = capture_file(frames);
  ASSERT_FALSE(path.empty());
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -d udp.port==862,twamp.test -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields "
      "-e twamp.test.seq_number -e twamp.test.sender_seq_number -e twamp.test.sender_ttl "
      "-e twamp.test.error_estimate -e twamp.test.sender_error_estimate -e ip.checksum.status "
      "-e udp.checksum.status -e _ws.malformed -e twamp.test.receive_timestamp -e twamp.test.sender_timestamp");
  // Removed before the next assertion, which could leave the test early.
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string n = std::to_string(100 + i);
    // The fields come tab-separated in the order of the -e options: both sequence numbers, TTL,
    // 0x8001, the sender's estimate 1, two good checksums and an empty malformed column.
    const std::string head = n + "\t" + n + "\t64\t32769\t1\t1\t1\t\t";
    EXPECT_EQ(lines[i].substr(0, head.size()), head) << lines[i];
    // Both timestamps decoded as dates of this era.
    EXPECT_NE(lines[i].find("20", head.size()), std::string::npos) << lines[i];
  }
}

// The fraction is microseconds scaled to 2^-32 of a second, within the
// formula's rounding.
TEST_F(TwampTest, NtpFractionFollowsTheClock) {
  // The steps add up, so the clock is read at different points of a second.
  for (u64 step : {0u, 1u, 499u, 250u, 123u, 7u}) {
    platform::advance(step);
    timeval_k tv;
    do_gettimeofday(&tv);
    twamp_ntp t;
    get_ntp_timestamp(&t);
    EXPECT_EQ(t.seconds, u32(tv.tv_sec) + kNtpEpoch);
    // Half a second, 500000 microseconds, gives 2^31. The unsigned difference below lets the
    // fraction fall short by up to 2 but never exceed the exact value.
    const u64 exact = (u64(tv.tv_usec) << 32) / 1000000u;
    EXPECT_LE(exact - t.fraction, 2u) << tv.tv_usec;
  }
}

// The four expected counts separate packets refused with a reason from those that are simply not
// test packets, where all stay zero.
struct EdgeCase {
  const char* name;
  u32 enabled;
  u8 maxttl;
  Test4 pkt;
  bool reflected;
  u32 valid, too_small, resized, ttl_high;
};

TEST_F(TwampTest, EdgeCasesOfSettingsAndPackets) {
  // Applies one change to a default packet, so a row shows only what sets it apart.
  auto with = [](auto f) {
    Test4 t;
    f(t);
    return t;
  };
  const EdgeCase cases[] = {
      {"disabled passes", 0, 0, Test4{}, false, 0, 0, 0, 0},
      {"14 bytes padded", 1, 0, with([](Test4& t) { t.len = 14; }), true, 1, 0, 1, 0},
      {"13 bytes too small", 1, 0, with([](Test4& t) { t.len = 13; }), false, 0, 1, 0, 0},
      {"ttl 65 above 64", 1, 64, with([](Test4& t) { t.ttl = 65; }), false, 0, 0, 0, 1},
      {"ttl 64 at 64", 1, 64, with([](Test4& t) { t.ttl = 64; }), true, 1, 0, 0, 0},
      {"other port", 1, 0, with([](Test4& t) { t.dport = 863; }), false, 0, 0, 0, 0},
      {"not udp", 1, 0, with([](Test4& t) { t.proto = 6; }), false, 0, 0, 0, 0},
      {"from the reflector port", 1, 0, with([](Test4& t) { t.sport = 862; }), false, 0, 0, 0, 0},
      {"to broadcast", 1, 0, with([](Test4& t) { memset(t.dst, 255, 4); }), false, 0, 0, 0, 0},
      {"to the subnet broadcast", 1, 0, with([](Test4& t) { t.dst[3] = 255; }), false, 0, 0, 0, 0},
      {"to a group", 1, 0, with([](Test4& t) { t.dst[0] = 239; }), false, 0, 0, 0, 0},
      {"from a group", 1, 0, with([](Test4& t) { t.src[0] = 224; }), false, 0, 0, 0, 0},
      {"from 0.0.0.0", 1, 0, with([](Test4& t) { memset(t.src, 0, 4); }), false, 0, 0, 0, 0},
      {"from loopback", 1, 0, with([](Test4& t) { t.src[0] = 127; }), false, 0, 0, 0, 0},
      {"to another unicast address", 1, 0, with([](Test4& t) { t.dst[3] = 99; }), true, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(DP_PKTTYPE_RAWIP, {"twamp"});
    dp_set_ipaddr(dp, be32{}, addr(kWan4));
    dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00u));
    ASSERT_EQ(dp_twamp_configure(dp, c.enabled, 0, c.maxttl), 0);
    const Bytes in = test4(c.pkt);
    const Out o = recv(in);
    EXPECT_EQ(o.reflected, c.reflected);
    EXPECT_EQ(o.passed, !c.reflected);
    if (o.passed) {
      EXPECT_EQ(o.bytes, in);
    }
    if (o.reflected) {
      EXPECT_EQ(o.bytes[8], 255);
      // 20 bytes of IP and 8 of UDP precede the payload, whose byte 40 holds the TTL the packet
      // arrived with, while the reflection itself leaves with 255.
      EXPECT_EQ(o.bytes[28 + 40], c.pkt.ttl);
      EXPECT_EQ(get_be16(&o.bytes[24]), 8 + std::max<size_t>(c.pkt.len, 41));
    }
    const twamp_state& s = st(DP_TWAMP_V4);
    EXPECT_EQ(s.npkt_valid, c.valid);
    EXPECT_EQ(s.npkt_too_small, c.too_small);
    EXPECT_EQ(s.npkt_resized, c.resized);
    EXPECT_EQ(s.npkt_ttl_too_high, c.ttl_high);
    // The pointers are cleared so that TearDown() does not free them again.
    dp_destroy(dp);
    dp = nullptr;
    cprocfs_delete_dir(root);
    root = nullptr;
  }
}

// Cut-off and inconsistent lengths pass untouched and uncounted; a
// fragment carries no test packet to stamp.
TEST_F(TwampTest, MalformedLengthsPassUntouched) {
  make(DP_PKTTYPE_RAWIP, {"twamp"});
  ASSERT_EQ(dp_twamp_configure(dp, 1, 0, 0), 0);
  // This packet would be reflected; each variant starts again from it and breaks one thing.
  const Bytes good = test4(Test4{});
  std::vector<Bytes> bad;
  Bytes b = good;
  // The packet carries 49 bytes behind the IP header, so 60 runs past its end.
  put_be16(&b[24], 60);  // UDP length past the datagram
  bad.push_back(b);
  b = good;
  put_be16(&b[24], 7);  // UDP length below its header
  bad.push_back(b);
  b = good;
  put_be16(&b[2], u16(good.size() + 10));  // IP length past the bytes present
  bad.push_back(b);
  bad.push_back(Bytes(good.begin(), good.begin() + 25));  // UDP header cut
  b = good;
  // The offset stays 0, so ports and payload look like a full test packet and only the flag rules
  // it out.
  put_be16(&b[6], 0x2000);  // more fragments
  bad.push_back(b);
  for (const Bytes& p : bad) {
    const Out o = recv(p);
    EXPECT_TRUE(o.passed);
    EXPECT_EQ(o.bytes, p);
  }
  const twamp_state& s = st(DP_TWAMP_V4);
  EXPECT_EQ(s.npkt_valid + s.npkt_too_small + s.npkt_resized + s.npkt_ttl_too_high, 0u);
}

TEST_F(TwampTest, Ipv6OverRawIp) {
  make(DP_PKTTYPE_RAWIP, {"ip6_twamp"});
  // One call configures both address families; here it moves the port to 5000 and caps the hop
  // limit at 64.
  ASSERT_EQ(dp_twamp_configure(dp, 1, 5000, 64), 0);
  const Bytes in = test6(40000, 5000, 64, 14);
  Out o = recv(in);
  ASSERT_TRUE(o.reflected);
  const Bytes& r = o.bytes;
  // The IPv6 length leaves out the 40-byte header: 8 bytes of UDP and 41 of padded payload.
  EXPECT_EQ(get_be16(&r[4]), 49);
  EXPECT_EQ(r[7], 255);
  EXPECT_EQ(0, memcmp(&r[8], kWan6, 16));
  EXPECT_EQ(0, memcmp(&r[24], kPeer6, 16));
  EXPECT_EQ(get_be16(&r[40]), 5000);
  EXPECT_EQ(get_be16(&r[42]), 40000);
  EXPECT_EQ(get_be16(&r[44]), 49);
  EXPECT_TRUE(udp_sum_good(r, 40, true));
  EXPECT_EQ(without_times(Bytes(r.begin() + 48, r.end())), reference_payload(Bytes(in.begin() + 48, in.end()), 64));

  const u8 group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 any[16] = {};
  u8 loop[16] = {};
  loop[15] = 1;
  // Only the first two packets are counted, as hop limit too high and too small; the others leave
  // the counts alone.
  const Bytes pass[] = {
      test6(40000, 5000, 65, 41),        // hop limit above 64
      test6(40000, 5000, 64, 13),        // too small
      test6(40000, 862, 64, 41),         // other port
      test6(5000, 5000, 64, 41),         // from the reflector's port
      test6(40000, 5000, 64, 41, kPeer6, group),
      test6(40000, 5000, 64, 41, any),
      test6(40000, 5000, 64, 41, loop),
      // UDP behind an extension header is no test packet of this reflector.
      ipv6(0, cat({ext8(17), udp_of(40000, 5000, sender_payload(1, 41))})),
  };
  for (const Bytes& p : pass) {
    o = recv(p);
    EXPECT_TRUE(o.passed);
    EXPECT_EQ(o.bytes, p);
  }
  const twamp_state& s = st(DP_TWAMP_V6);
  EXPECT_EQ(s.npkt_valid, 1u);
  EXPECT_EQ(s.npkt_resized, 1u);
  EXPECT_EQ(s.npkt_too_small, 1u);
  EXPECT_EQ(s.npkt_ttl_too_high, 1u);
  EXPECT_EQ(st(DP_TWAMP_V4).npkt_valid, 0u);
}

TEST_F(TwampTest, ConfigAndStatsFiles) {
  make(DP_PKTTYPE_RAWIP, {"twamp", "ip6_twamp"});
  const char* const kDefault = "TWAMP Config: Enabled=0, Port=862, MaximumTTL=255\n";
  EXPECT_EQ(proc("twamp", "config"), kDefault);
  EXPECT_EQ(proc("ip6_twamp", "config"), kDefault);
  // Any non-zero value enables, and the file shows it as 1.
  ASSERT_EQ(dp_twamp_configure(dp, 7, 4000, 10), 0);
  EXPECT_EQ(proc("twamp", "config"), "TWAMP Config: Enabled=1, Port=4000, MaximumTTL=10\n");
  // Zeros bring back the defaults rather than keeping 4000 and 10.
  ASSERT_EQ(dp_twamp_configure(dp, 1, 0, 0), 0);
  const char* const kOn = "TWAMP Config: Enabled=1, Port=862, MaximumTTL=255\n";
  EXPECT_EQ(proc("twamp", "config"), kOn);
  EXPECT_EQ(proc("ip6_twamp", "config"), kOn);
  // 13 is too small, 14 is valid and resized, 50 is valid: two valid, one too small, one resized.
  for (size_t len : {13u, 14u, 50u}) {
    Test4 t;
    t.len = len;
    recv(test4(t));
  }
  EXPECT_EQ(proc("twamp", "stats"),
            "npkt_valid       :        2 packets(ipv4) (0x2)\n"
            "npkt_too_small   :        1 packets(ipv4) (0x1)\n"
            "npkt_resized     :        1 packets(ipv4) (0x1)\n"
            "npkt_ttl_too_high:        0 packets(ipv4) (0x0)\n");
  EXPECT_EQ(proc("ip6_twamp", "stats"),
            "npkt_valid       :        0 packets(ipv6) (0x0)\n"
            "npkt_too_small   :        0 packets(ipv6) (0x0)\n"
            "npkt_resized     :        0 packets(ipv6) (0x0)\n"
            "npkt_ttl_too_high:        0 packets(ipv6) (0x0)\n");
}

// The owner configures before the modules are there; attaching restores
// the defaults and clears the counts.
TEST_F(TwampTest, ConfigureWithoutModulesAndAttachDefaults) {
  dptest::Owner o;
  // This pipe is not stored in dp, so TearDown() does not know it and the test destroys it itself.
  datapipe* bare = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(dp_twamp_configure(bare, 1, 0, 0), 0);
  EXPECT_EQ(bare->twamp[DP_TWAMP_V4].port, 862);
  EXPECT_EQ(bare->twamp[DP_TWAMP_V6].maxttl, 255);
  // A planted count shows that attaching really clears it.
  bare->twamp[DP_TWAMP_V4].npkt_valid = 5;
  ASSERT_EQ(dp_add_module(bare, "twamp"), 0);
  EXPECT_EQ(bare->twamp[DP_TWAMP_V4].enabled, 0);
  EXPECT_EQ(bare->twamp[DP_TWAMP_V4].npkt_valid, 0u);
  // Attaching "twamp" resets the IPv4 state only. Settings made earlier are lost for the attached
  // family, so configuration has to follow dp_add_module().
  EXPECT_EQ(bare->twamp[DP_TWAMP_V6].enabled, 1);
  dp_destroy(bare);
}

}  // namespace
