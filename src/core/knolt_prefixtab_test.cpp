// The prefix tables as the daemon installs them (SET_PREFIXTAB on "knolt")
// and as the packet paths ask them.
#include "core/knolt_prefixtab.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "core/knolt_dev_testing.h"
#include "core/knolt_ioctl_global.h"
#include "platform/procfs.h"

namespace {

using knolt_testing::Bytes;

// An address shorter than the table's address size is allowed here, since table() pads it with
// zeros.
struct Entry {
  u8 plen;
  Bytes addr;  // the table's address size
};

// A table record: family, entries, optional counters; `len` 0 computes it.
Bytes table(u32 family, u32 asize, const std::vector<Entry>& entries, const std::vector<u32>* counters = nullptr,
            u32 len = 0, u32 n = ~0u) {
  // The header starts as 24 zero bytes and is filled in last, when the full size is known. The set
  // count word stays 0, as the install writes it.
  Bytes r(24);
  for (const Entry& e : entries) {
    r.push_back(e.plen);
    Bytes a = e.addr;
    // Pads a short address with zeros, so a test need only give the leading bytes of an IPv6
    // prefix.
    a.resize(asize);
    r.insert(r.end(), a.begin(), a.end());
  }
  if (counters)
    for (u32 c : *counters) {
      u8 b[4];
      put_be32(b, c);
      r.insert(r.end(), b, b + 4);
    }
  // A nonzero len, or an n other than ~0u, replaces the true value, which lets a test build a
  // header that contradicts its body.
  put_be32(&r[0], len ? len : u32(r.size()));
  put_be32(&r[4], family);
  put_be32(&r[8], n != ~0u ? n : u32(entries.size()));
  put_be32(&r[12], asize);
  put_be32(&r[20], counters ? 1 : 0);
  return r;
}

Bytes v4(u8 a, u8 b, u8 c, u8 d) { return {a, b, c, d}; }
Bytes v6(std::initializer_list<u8> head) { return Bytes(head); }

// The octets are copied in network order, the byte order in which the lookup takes them apart
// again.
be32 ip4(u8 a, u8 b, u8 c, u8 d) {
  be32 x;
  const u8 bytes[4] = {a, b, c, d};
  memcpy(&x, bytes, 4);
  return x;
}

class PrefixTab : public knolt_testing::KnoltDevTest {
 protected:
  // Builds the 8-byte command record: the maker flag in byte 0 and the pointer to the table at
  // offset 4.
  long install(u32 maker, const Bytes& rec) {
    uptr at = img_.bytes(rec.data(), u32(rec.size()), 4);
    return ioctl(KNOLT_IOC_SET_PREFIXTAB, img_.record(8).put8(0, u8(maker)).ptr(4, at).addr());
  }
  static std::string text(const char* file) {
    std::string s;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/prefixtab/") + file).c_str(), &s), 0);
    return s;
  }
  // An empty slot reads as 0, which differs from an installed table's count because that starts at
  // 1.
  static u32 setcount(u32 slot) {
    u32 c = 0;
    return knolt_prefixtab_setcount(slot, &c) ? c : 0;
  }
  static u32 hits(u32 slot, u32 i) {
    u32 c = ~0u;
    EXPECT_TRUE(knolt_prefixtab_hits(slot, i, &c));
    return c;
  }
};

TEST_F(PrefixTab, LookupsByPrefixLength) {
  EXPECT_EQ(knolt_prefixtab_is_in_v4(ip4(10, 0, 0, 1)), 0) << "no table";
  // An empty table is 24 bytes long and is accepted; it takes the slot and gives it set count 1.
  ASSERT_EQ(install(0, table(2, 4, {})), 0);
  EXPECT_EQ(knolt_prefixtab_is_in_v4(ip4(0, 0, 0, 0)), 0) << "0 entries never match";
  EXPECT_EQ(setcount(KNOLT_PREFIXTAB_USER_V4), 1u);
  ASSERT_EQ(install(0, table(2, 4,
                             {{8, v4(10, 0, 0, 0)},
                              {12, v4(172, 16, 0, 0)},
                              {32, v4(192, 0, 2, 7)},
                              {27, v4(198, 51, 100, 32)}})),
            0);
  struct {
    be32 addr;
    int want;
  } const cases[] = {
      {ip4(10, 255, 1, 2), 1},     {ip4(11, 0, 0, 0), 0},       {ip4(172, 31, 255, 255), 1},
      {ip4(172, 32, 0, 0), 0},     {ip4(192, 0, 2, 7), 1},      {ip4(192, 0, 2, 6), 0},
      {ip4(192, 0, 2, 8), 0},      {ip4(198, 51, 100, 63), 1},  {ip4(198, 51, 100, 64), 0},
      {ip4(198, 51, 100, 31), 0},  {ip4(0, 0, 0, 0), 0},        {ip4(255, 255, 255, 255), 0},
  };
  for (const auto& c : cases) {
    const u8* b = reinterpret_cast<const u8*>(&c.addr);
    EXPECT_EQ(knolt_prefixtab_is_in_v4(c.addr), c.want) << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "."
                                                         << int(b[3]);
  }
  // /0 matches every address of its version, and only of its version.
  ASSERT_EQ(install(1, table(10, 16, {{0, v6({})}})), 0);
  const u8 any6[16] = {0xfe, 0x80, 1};
  EXPECT_EQ(knolt_prefixtab_is_in_v6(any6), 1);
  EXPECT_EQ(knolt_prefixtab_is_in_v4(ip4(1, 2, 3, 4)), 0);
}

// The hit counters of the first install survive a second, identical one;
// a changed table brings its own counters and raises the set count.
TEST_F(PrefixTab, ReinstallKeepsOrReplacesCounters) {
  const std::vector<u32> zero{0, 0};
  // Both counters start at 0, and the entries ascend from 0x20 to 0xfd as the bisection needs.
  const Bytes first = table(10, 16, {{32, v6({0x20, 0x01, 0x0d, 0xb8})}, {16, v6({0xfd, 0x00})}}, &zero);
  ASSERT_EQ(install(0, first), 0);
  const u8 a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  const u8 b[16] = {0xfd, 0x00, 0x12};
  EXPECT_EQ(knolt_prefixtab_is_in_v6(a), 1);
  EXPECT_EQ(knolt_prefixtab_is_in_v6(a), 1);
  EXPECT_EQ(knolt_prefixtab_is_in_v6(b), 1);
  // This record carries zero counters again, yet the counts of 2 and 1 must stay, because equal
  // entries leave the old table in place.
  ASSERT_EQ(install(0, first), 0);
  EXPECT_EQ(setcount(KNOLT_PREFIXTAB_USER_V6), 1u);
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_USER_V6, 0), 2u);
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_USER_V6, 1), 1u);
  const std::vector<u32> from{5, 0xFFFFFFFFu};
  // Changing /16 to /15 is enough to make the entries differ, so the table is replaced and starts
  // from the counters 5 and 0xFFFFFFFF.
  ASSERT_EQ(install(0, table(10, 16, {{32, v6({0x20, 0x01, 0x0d, 0xb8})}, {15, v6({0xfd, 0x00})}}, &from)), 0);
  EXPECT_EQ(setcount(KNOLT_PREFIXTAB_USER_V6), 2u);
  EXPECT_EQ(knolt_prefixtab_is_in_v6(a), 1);
  // Still a hit: with /15 the second byte is masked with 0xFE, and 0 matches 0.
  EXPECT_EQ(knolt_prefixtab_is_in_v6(b), 1);
  // The supplied 5 plus the one lookup since the install.
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_USER_V6, 0), 6u);
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_USER_V6, 1), 0xFFFFFFFFu) << "counters stick at the maximum";
}

TEST_F(PrefixTab, MakersTableCountsTheHitFirst) {
  const std::vector<u32> zero{0};
  ASSERT_EQ(install(1, table(2, 4, {{8, v4(10, 0, 0, 0)}}, &zero)), 0);
  ASSERT_EQ(install(0, table(2, 4, {{16, v4(10, 1, 0, 0)}}, &zero)), 0);
  EXPECT_EQ(knolt_prefixtab_is_in_v4(ip4(10, 1, 2, 3)), 1);
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_TEZ_V4, 0), 1u);
  EXPECT_EQ(hits(KNOLT_PREFIXTAB_USER_V4, 0), 0u);
}

// Refused records leave the slot's table, its counts and its text alone.
TEST_F(PrefixTab, BadRecordsKeepTheSlot) {
  ASSERT_EQ(install(0, table(2, 4, {{8, v4(10, 0, 0, 0)}})), 0);
  // The printed text serves as a fingerprint of the table, covering its entries, sizes and set
  // count.
  const std::string before = text("user_v4tab");
  // 24 + 6550 * 5 = 32774, six bytes over the limit, while the length word itself is true.
  Bytes big = table(2, 4, std::vector<Entry>(6550, {32, v4(1, 1, 1, 1)}));  // 32774 bytes
  // 34 bytes long, of which only the first 24 are mapped further down, so the header passes and
  // the second copy fails.
  Bytes torn = table(2, 4, {{8, v4(10, 0, 0, 0)}, {9, v4(11, 0, 0, 0)}});
  struct {
    const char* what;
    Bytes rec;
    long want;
  } const cases[] = {
      {"length one short", table(2, 4, {{8, v4(10, 0, 0, 0)}}, nullptr, 28), -EINVAL},
      {"length without the counters", table(2, 4, {{8, v4(10, 0, 0, 0)}}, nullptr, 29 + 4), -EINVAL},
      {"family 3", table(3, 4, {{8, v4(10, 0, 0, 0)}}), -EINVAL},
      {"IPv4 with address size 16", table(2, 16, {{8, v6({10})}}), -EINVAL},
      {"IPv6 with address size 4", table(10, 4, {{8, v4(10, 0, 0, 0)}}), -EINVAL},
      {"over 32768 bytes", big, -EINVAL},
      // 24 + n*5 wraps to 28 in 32 bits.
      {"n wraps the length", table(2, 4, {{8, v4(10, 0, 0, 0)}}, nullptr, 28, 0x33333334u), -EINVAL},
      {"prefix longer than the address", table(2, 4, {{33, v4(10, 0, 0, 0)}}), -EINVAL},
  };
  // A successful install would raise the set count to 2 or change the text, so both are checked
  // after each refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(install(0, c.rec), c.want);
    EXPECT_EQ(text("user_v4tab"), before);
    EXPECT_EQ(setcount(KNOLT_PREFIXTAB_USER_V4), 1u);
  }
  // Header readable, entries not.
  uptr at = img_.space()->map_data(torn.data(), 24);
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_PREFIXTAB, img_.record(8).ptr(4, at).addr()), -EFAULT);
  img_.space()->unmap(at.addr);
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_PREFIXTAB, img_.record(8).ptr(4, hole()).addr()), -EFAULT);
  EXPECT_EQ(text("user_v4tab"), before);
  // No memory for the copy.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(install(0, torn), -ENOMEM);
  // Injection is ended before the file is read, because the reader allocates its own copy of the
  // table.
  platform::alloc_fail_nth(0);
  EXPECT_EQ(text("user_v4tab"), before);
}

TEST_F(PrefixTab, Texts) {
  EXPECT_EQ(text("tez_v6tab"), "prefixtab not set.\n");
  // The four counters make the length 24 + 4 * 17 + 4 * 4 = 108, the memsize expected below.
  const std::vector<u32> hits3{3, 0, 0, 7};
  ASSERT_EQ(install(0, table(10, 16,
                             {{32, v6({0x20, 0x01, 0x0d, 0xb8})},
                              {64, v6({0x20, 0x01, 0x0d, 0xb8, 0, 1})},
                              {24, v6({0xfd, 0x12, 0x34})},
                              {128, Bytes(16, 0x11)}},
                             &hits3)),
            0);
  // The /64 entry prints only three groups, as its zero bytes after 0001 are dropped. The /24
  // entry has an odd number of bytes, so its last group is filled up to 3400. The full /128 gets
  // no "::".
  EXPECT_EQ(text("user_v6tab"),
            "IPV6: 4 prefixes, addrsize is 16 memsize 108 setcount 1\n"
            " 0: 2001:0db8::/32 hits 3\n"
            " 1: 2001:0db8:0001::/64 hits 0\n"
            " 2: fd12:3400::/24 hits 0\n"
            " 3: 1111:1111:1111:1111:1111:1111:1111:1111/128 hits 7\n");
  ASSERT_EQ(install(1, table(2, 4, {{0, v4(0, 0, 0, 0)}, {8, v4(10, 0, 0, 0)}})), 0);
  EXPECT_EQ(text("tez_v4tab"),
            "IPv4: 2 prefixes, addrsize is 4 memsize 34 setcount 1\n"
            " 0: 0.0.0.0/0\n"
            " 1: 10.0.0.0/8\n");
  // A /0 has no significant bytes, so only "::" remains; the length is 24 + 17 = 41.
  ASSERT_EQ(install(1, table(10, 16, {{0, v6({})}})), 0);
  EXPECT_EQ(text("tez_v6tab"), "IPV6: 1 prefixes, addrsize is 16 memsize 41 setcount 1\n 0: ::/0\n");
}

// Lookups on another processor while the daemon replaces the table again
// and again: each answers from a whole table, old or new, and a replaced
// table is freed only after the lock is dropped (ASan, TSan).
class PrefixTabTsan : public PrefixTab {};
TEST_F(PrefixTabTsan, LookupsWhileTheTableIsReplaced) {
  const std::vector<u32> zero{0, 0};
  const Bytes a = table(2, 4, {{8, v4(10, 0, 0, 0)}, {16, v4(192, 168, 0, 0)}}, &zero);
  const Bytes b = table(2, 4, {{8, v4(10, 0, 0, 0)}, {24, v4(192, 168, 1, 0)}}, &zero);
  ASSERT_EQ(install(0, a), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> looked{0}, wrong{0};
  std::thread packets([&] {
    while (!stop) {
      // Failures are counted here and checked after the join.
      if (knolt_prefixtab_is_in_v4(ip4(10, 9, 9, 9)) != 1) wrong++;
      knolt_prefixtab_is_in_v4(ip4(192, 168, 1, 1));
      looked++;
    }
  });
  while (looked.load() == 0) std::this_thread::yield();
  // Starts with b because a is already installed. Each install therefore differs from the one
  // before and raises the count, which ends at 1 + 100 = 101.
  for (int i = 0; i < 100; i++) ASSERT_EQ(install(0, i % 2 ? a : b), 0);
  stop = true;
  packets.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(setcount(KNOLT_PREFIXTAB_USER_V4), 101u);
}

TEST_F(PrefixTab, BadRecordHarness) {
  const Bytes t = table(2, 4, {{8, v4(10, 0, 0, 0)}});
  const uptr at = img_.bytes(t.data(), u32(t.size()), 4);
  // The callback writes a pointer to a well-formed table at offset 4 of the record it is handed.
  check_bad_records(knolt_cmd_find(KNOLT_IOC_SET_PREFIXTAB), [&](uptr r) { img_.ptr_at(r + 4, at); });
}

}  // namespace
