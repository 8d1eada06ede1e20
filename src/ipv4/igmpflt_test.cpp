// IGMP send filter: reports by group through white and black lists, IGMPv3
// reports edited record by record (checked by our sums and by tshark), cut
// off messages dropped as invalid, the list's refusals, and the list grown
// while reports pass.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/pcap_file.h"

using dptest::DpTest;
using namespace dppkt;

namespace {

// Group constants are in host order: put_be32 converts them for packets and cpu_to_be32 for
// dp_igmpflt_add_group.
constexpr u32 kRip = 0xE0000009;  // 224.0.0.9
constexpr u32 kG1 = 0xEF010101;   // 239.1.1.1
constexpr u32 kG2 = 0xEF020202;   // 239.2.2.2

// The cases rely on field order: {kG2, 1, 1} means one source and one auxiliary word, a record of
// 8 + 4 + 4 = 16 bytes.
struct Rec {
  u32 group;
  u16 nsrc = 0;
  u8 aux = 0;  // words
  u8 type = 4;  // CHANGE_TO_EXCLUDE: a join
};

// An IGMP message from a host: IP with the Router Alert option, as Linux
// sends it; the IGMP checksum over the message.
Bytes igmp_ip(Bytes msg, u32 dst) {
  // The checksum field lies inside the summed bytes, so it has to be zero before the sum is taken.
  put_be16(&msg[2], 0);
  put_be16(&msg[2], csum(msg.data(), msg.size()));
  // Four option bytes make the IP header 24 bytes long, the offset at which the tests below expect
  // the IGMP message.
  V4 v{.proto = 2, .options = {0x94, 0x04, 0, 0}, .payload = msg, .ttl = 1};
  const u8 s[4] = {10, 0, 0, 2};
  memcpy(v.src, s, 4);
  put_be32(v.dst, dst);
  return ipv4(v);
}
// Reports are addressed to the group they announce, while a leave (0x17) goes to 224.0.0.2. The
// filter judges the group inside the message, not this destination.
Bytes v12(u8 type, u32 group) {
  Bytes m(8);
  m[0] = type;
  put_be32(&m[4], group);
  return igmp_ip(m, type == 0x17 ? 0xE0000002 : group);
}
// The count is passed apart from the records so that a test can announce more records than it
// supplies.
Bytes v3msg(const std::vector<Rec>& recs, u16 count) {
  Bytes m(8);
  m[0] = 0x22;
  put_be16(&m[6], count);
  for (const Rec& r : recs) {
    Bytes b(8 + 4u * r.nsrc + 4u * r.aux);
    b[0] = r.type;
    b[1] = r.aux;
    put_be16(&b[2], r.nsrc);
    put_be32(&b[4], r.group);
    for (size_t i = 8; i < b.size(); i++) b[i] = u8(i);
    m.insert(m.end(), b.begin(), b.end());
  }
  return m;
}
Bytes v3(const std::vector<Rec>& recs) { return igmp_ip(v3msg(recs, u16(recs.size())), 0xE0000016); }
Bytes query() {
  Bytes m(12);
  m[0] = 0x11;
  m[1] = 100;
  return igmp_ip(m, 0xE0000001);
}

// The groups of a v3 report's records, read against its own counts.
std::vector<u32> groups_of(const Bytes& ip) {
  const u32 H = u32(ip[0] & 0x0F) * 4;
  const u8* m = &ip[H];
  std::vector<u32> g;
  u32 off = 8;
  for (u32 i = 0; i < get_be16(m + 6); i++) {
    g.push_back(get_be32(m + off + 4));
    off += 8 + 4u * get_be16(m + off + 2) + 4u * m[off + 1];
  }
  EXPECT_EQ(H + off, get_be16(&ip[2]));
  return g;
}

class IgmpfltTest : public DpTest {
 protected:
  // The pipe starts with an empty list in black mode, which passes every well-formed report. Tests
  // that replace dp must leave it pointing at a live pipe or null, as TearDown destroys what it
  // finds there.
  void SetUp() override {
    DpTest::SetUp();
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"igmpflt"});
    ASSERT_NE(dp, nullptr);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  // Clears the earlier records first, so the returned event and snd_.packets belong to this packet
  // alone. An empty string means that no event was recorded.
  std::string send(const Bytes& p) {
    snd_.events.clear();
    snd_.packets.clear();
    dp_snd_packet(dp, packet(p));
    return snd_.events.empty() ? "" : snd_.events.back();
  }
  datapipe* dp = nullptr;
};

struct FilterCase {
  const char* name;
  u32 white;
  std::vector<u32> list;
  Bytes in;
  const char* event;
  std::vector<u32> kept;  // v3: the records left; empty: unchanged
};

TEST_F(IgmpfltTest, ReportsFilteredByGroup) {
  // Records of 8, 16 and 16 bytes: bare, with two sources, and with a source plus an auxiliary
  // word. Cutting the middle one therefore takes the total length from 72 to 56 and moves the last
  // record up by 16.
  const std::vector<Rec> three = {{kRip}, {kG1, 2}, {kG2, 1, 1}};
  Bytes udp_packet = ipv4(V4{.proto = 17, .payload = udp(1, 2)});
  const FilterCase cases[] = {
      {"white: listed v2 report", 1, {kRip}, v12(0x16, kRip), "snd", {}},
      {"white: other v2 report", 1, {kRip}, v12(0x16, kG1), "snddrop:59", {}},
      {"white: leave of another group", 1, {kRip}, v12(0x17, kG1), "snd", {}},
      {"white: query", 1, {kRip}, query(), "snd", {}},
      {"white: v3 keeps the listed record", 1, {kRip}, v3(three), "snd", {kRip}},
      {"black: v3 loses the listed record", 0, {kRip}, v3(three), "snd", {kG1, kG2}},
      {"black: middle record cut", 0, {kG1}, v3(three), "snd", {kRip, kG2}},
      {"black: v1 report of a listed group", 0, {kG1}, v12(0x12, kG1), "snddrop:59", {}},
      {"black: v2 report of another group", 0, {kG1}, v12(0x16, kG2), "snd", {}},
      {"black: every record listed", 0, {kRip, kG1, kG2}, v3(three), "snddrop:59", {}},
      {"black: nothing listed to cut", 0, {0xEF090909}, v3(three), "snd", {}},
      {"v3 without records", 0, {kG1}, v3({}), "snddrop:59", {}},
      {"empty white list drops all", 1, {}, query(), "snddrop:59", {}},
      {"empty white list, v2 report", 1, {}, v12(0x16, kRip), "snddrop:59", {}},
      {"empty black list passes all", 0, {}, v3(three), "snd", {}},
      {"not IGMP", 1, {}, udp_packet, "snd", {}},
  };
  std::vector<Bytes> edited;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe for each case, since groups and drop counts would otherwise carry over from the
    // case before.
    dp_destroy(dp);
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"igmpflt"});
    ASSERT_EQ(dp_igmpflt_set_white(dp, c.white), 0);
    for (u32 g : c.list) ASSERT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(g)), 0);
    EXPECT_EQ(send(c.in), c.event);
    const bool dropped = std::string(c.event) != "snd";
    EXPECT_EQ(dp->dropcounter[DP_DROP_IGMPFLT_ALL_REMOVED][0], dropped ? 1u : 0u);
    if (dropped) continue;
    ASSERT_EQ(snd_.packets.size(), 1u);
    const Bytes& out = snd_.packets[0];
    if (c.kept.empty()) {
      EXPECT_EQ(out, c.in);
      continue;
    }
    EXPECT_EQ(groups_of(out), c.kept);
    EXPECT_EQ(out.size(), get_be16(&out[2]));
    // A sum taken over data that includes its own correct checksum folds to 0xFFFF.
    EXPECT_EQ(fold_sum(out.data(), 24), 0xFFFF);
    EXPECT_EQ(fold_sum(&out[24], out.size() - 24), 0xFFFF);
    edited.push_back(out);
  }
  // Three cases pass with a non-empty kept list; the tshark lines below are matched to them by
  // index.
  ASSERT_EQ(edited.size(), 3u);

  platform::testing::PcapFile f(platform::testing::kPcapRawIp);
  for (const Bytes& p : edited) f.add(p);
  const std::string path = platform::testing::temp_file("igmpflt");
  ASSERT_TRUE(f.write(path));
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const auto lines = platform::testing::run_lines(
      "/usr/bin/tshark -n -r '" + path +
      "' -o ip.check_checksum:TRUE -T fields -e ip.checksum.status -e igmp.version -e igmp.num_grp_recs "
      "-e igmp.maddr -e igmp.checksum.status -e _ws.malformed");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 3u) << path;
  // Tab-separated in the order of the -e options; a checksum status of 1 means good, and the
  // trailing tab is the empty malformed field.
  EXPECT_EQ(lines[0], "1\t3\t1\t224.0.0.9\t1\t");
  EXPECT_EQ(lines[1], "1\t3\t2\t239.1.1.1,239.2.2.2\t1\t");
  EXPECT_EQ(lines[2], "1\t3\t2\t224.0.0.9,239.2.2.2\t1\t");
}

// On a PPPoE pipe the session header's length follows the cut report.
TEST_F(IgmpfltTest, PppoeLengthFollowsTheEdit) {
  dp_destroy(dp);
  dp = pipe(DP_PKTTYPE_PPPOE, 0, {"igmpflt"});
  ASSERT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(kRip)), 0);
  const Bytes ip = v3({{kRip}, {kG1}});
  // The 8 bytes after the Ethernet header are the PPPoE header and the PPP protocol number, so IP
  // starts at 22. The length at 18 counts the protocol number too: 2 + 48 = 50 before the edit, 42
  // after it.
  Bytes frame = ether(Bytes(8), 0x8864);
  frame[14] = 0x11;
  put_be16(&frame[18], u16(2 + ip.size()));
  put_be16(&frame[20], 0x0021);
  frame.insert(frame.end(), ip.begin(), ip.end());
  EXPECT_EQ(send(frame), "snd");
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& out = snd_.packets[0];
  // The record cut for kRip has no sources or auxiliary data, hence exactly 8 bytes less.
  EXPECT_EQ(out.size(), frame.size() - 8);
  EXPECT_EQ(get_be16(&out[18]), out.size() - 20);
  EXPECT_EQ(groups_of(Bytes(out.begin() + 22, out.end())), std::vector<u32>{kG1});
}

// Counts and lengths that run past the message are refused whole, whatever
// the list says: nothing is read beyond the bytes present.
TEST_F(IgmpfltTest, CutOffMessagesAreInvalid) {
  const std::vector<Rec> two = {{kRip}, {kG1, 1}};
  // After the two real records no bytes are left, so the third fails the check for a record
  // header.
  Bytes more_records = igmp_ip(v3msg(two, 3), 0xE0000016);
  Bytes sources_past = igmp_ip(v3msg({{kRip}, {kG1, 9}}, 2), 0xE0000016);
  // Leaves 30 message bytes. The second record starts at 16 and claims 8 + 36 = 44 bytes where 14
  // remain. The IP total length is lowered to match, so that the record walk and not the IP length
  // check refuses it.
  sources_past.resize(sources_past.size() - 30);
  put_be16(&sources_past[2], u16(sources_past.size()));
  fix_ip(sources_past, 0);
  // The record claims 8 + 12 = 20 bytes, of which 16 remain after the cut.
  Bytes aux_past = igmp_ip(v3msg({{kG1, 0, 3}}, 1), 0xE0000016);
  aux_past.resize(aux_past.size() - 4);
  put_be16(&aux_past[2], u16(aux_past.size()));
  fix_ip(aux_past, 0);
  // One byte short of the 8-byte fixed part, which is required of queries as well as reports.
  auto seven = [](Bytes p) {
    p.resize(24 + 7);
    put_be16(&p[2], u16(p.size()));
    fix_ip(p, 0);
    return p;
  };
  Bytes long_total = v12(0x16, kRip);
  // The IP header claims 36 bytes while the packet holds 32.
  put_be16(&long_total[2], u16(long_total.size() + 4));
  fix_ip(long_total, 0);
  const Bytes bad[] = {more_records, sources_past, aux_past, seven(v12(0x16, kRip)), seven(v3(two)),
                       seven(query()), long_total};
  // The first round runs with an empty black list, which would pass any intact report, and the
  // second with a white list holding kG2. Both must give the invalid reason, not the list's own.
  for (u32 white : {0u, 1u}) {
    ASSERT_EQ(dp_igmpflt_set_white(dp, white), 0);
    for (size_t i = 0; i < std::size(bad); i++) EXPECT_EQ(send(bad[i]), "snddrop:5") << i << " white " << white;
    ASSERT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(kG2)), 0);
  }
}

TEST_F(IgmpfltTest, ListRefusalsAndNotAttached) {
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(kG1)), 0);
  // A duplicate succeeds without using a slot; otherwise the loop below, which adds 31 groups,
  // could not finish.
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(kG1)), 0);
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0x0A000001)), -1);
  EXPECT_EQ(count_lines("group 10.0.0.1 is not multicast address"), 1u);
  for (u32 i = 1; i < IGMPFLT_MAX_GROUPS; i++) ASSERT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000100 + i)), 0);
  EXPECT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(0xE0000200)), -1);
  EXPECT_EQ(count_lines("too many groups"), 1u);
  // 239.1.1.1 is listed once: black list mode suppresses it, the 32 slots
  // hold the 31 others.
  EXPECT_EQ(send(v12(0x16, kG1)), "snddrop:59");
  // This group sits in the last of the 32 slots, so the whole list must be searched.
  EXPECT_EQ(send(v12(0x16, 0xE0000100 + IGMPFLT_MAX_GROUPS - 1)), "snddrop:59");

  dptest::Owner o;
  datapipe* bare = dptest::make_pipe(DP_PKTTYPE_RAWIP, &o);
  ASSERT_NE(bare, nullptr);
  ASSERT_EQ(dp_setname(bare, "wan1"), 0);
  EXPECT_EQ(dp_igmpflt_set_white(bare, 1), -1);
  EXPECT_EQ(dp_igmpflt_add_group(bare, cpu_to_be32(kRip)), -1);
  EXPECT_EQ(count_lines("wan1: igmpflt module not attached"), 2u);
  dp_destroy(bare);
}

// Adds nothing to the fixture; it only gives the threaded test a suite name of its own.
class IgmpfltSmpTsan : public IgmpfltTest {};

// Groups appended while reports pass: a report is judged on whole groups
// only; once its group is listed it always passes.
TEST_F(IgmpfltSmpTsan, GroupsAddedWhileReportsPass) {
  ASSERT_EQ(dp_igmpflt_set_white(dp, 1), 0);
  // Listed before the adder starts, so every report keeps at least this record and none is dropped
  // whole.
  ASSERT_EQ(dp_igmpflt_add_group(dp, cpu_to_be32(kRip)), 0);
  std::atomic<u32> listed{0};
  std::thread adder([&] {
    // Together with kRip this fills the list exactly.
    for (u32 i = 0; i < IGMPFLT_MAX_GROUPS - 1; i++) {
      dp_igmpflt_add_group(dp, cpu_to_be32(0xEF000000 + i));
      listed.store(i + 1, std::memory_order_release);
    }
  });
  for (int round = 0; round < 200; round++) {
    // Read before sending: the acquire pairs with the adder's release, so groups numbered below
    // this value are already in the list. With 5 read, group 3 must be kept, while group 7 may go
    // either way because the adder keeps running during the send.
    const u32 before = listed.load(std::memory_order_acquire);
    const u32 g = u32(round) % (IGMPFLT_MAX_GROUPS - 1);
    const std::string e = send(v3({{0xEF000000 + g}, {kRip}}));
    ASSERT_EQ(e, "snd");
    const std::vector<u32> kept = groups_of(snd_.packets.back());
    if (g < before) {
      EXPECT_EQ(kept.size(), 2u);
    }
    // kRip's record comes last in the report, so it stays last whether or not the one ahead of it
    // was cut.
    EXPECT_EQ(kept.back(), kRip);
  }
  adder.join();
}

}  // namespace
