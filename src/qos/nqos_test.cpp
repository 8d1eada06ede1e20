// QoS configuration copies and classification: what loading puts where,
// what the start builds and keeps, and what the classification of the
// core's paths writes into the packet.
#include "qos/nqos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/testing/module_test.h"
#include "qos/nqos_testing_frames.h"

namespace {

using namespace nqos_frames;

// Drives the configuration through its whole cycle: the setters fill the loading copy, start()
// makes it the active one, and the tests then read the copies, the proc files or the classified
// packets. The two copies swap roles at each successful start, so loading() and active() must be
// called afresh after it. TearDown empties both before the base fixture finishes, as the
// configuration is global and would leak into the next test.
class Nqos : public platform::testing::ModuleTest {
 protected:
  void TearDown() override {
    nqos_free_all();
    ModuleTest::TearDown();
  }
  // The active index is 0 or 1, so the exclusive or with 1 names the other copy.
  static nqos_cfgcopy& loading() { return nqosglob.copies[nqosglob.active ^ 1]; }
  static nqos_cfgcopy& active() { return nqosglob.copies[nqosglob.active]; }
  static void start() {
    // The first call builds the new configuration and flips to it, the second empties the old
    // copy, so the order is fixed.
    nqos_prepare_start();
    nqos_start();
  }
  static size_t count(const tez_clfy_set& s) {
    size_t n = 0;
    for (const tez_clfy* r = s.first; r; r = r->next) n++;
    return n;
  }
  static std::string proc(const char* file) {
    std::string s;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/nqos/") + file).c_str(), &s), 0) << file;
    return s;
  }
};

// Setting result 0 copies its values into the other slots, so result 5 is written first to show
// that its own values are lost.
TEST_F(Nqos, DefaultResultRewritesEverySlot) {
  ASSERT_EQ(nqos_set_result(5, 0x10, 3, 4, -1, 0xFFFF, 0xFFFF), 0);
  ASSERT_EQ(nqos_set_result(0, 0x08, 2, 0x103, -1, 1, 7), 0);
  const nqos_result& r5 = loading().results[5];
  EXPECT_EQ(r5.tos, 0x08);
  EXPECT_EQ(r5.vlan_prio, 2);
  // 0x103 is cut to 0x03.
  EXPECT_EQ(r5.queue, 3) << "the low 8 bits";
  EXPECT_EQ(r5.used, 0);
  EXPECT_EQ(r5.bridge, 0xFFFF) << "index 0 names no bridge";
  EXPECT_EQ(r5.fwd, 7);
  // Results run from 0 to 127, so 128 is the first number refused.
  EXPECT_EQ(nqos_set_result(128, 0, 0, 0, -1, 0, 0), -1);
  expect_error_log("nqos_set_result(128): out of range");
  start();
  // Result 5 now holds the same values but is not marked used, and the listing leaves it out.
  EXPECT_EQ(proc("results"), "results:\n  0: queue 3 tos 8 vlan_prio 2 fwd none\n");
}

// An unusable application does not make nqos_set_result fail: it returns 0, stores -1 as the
// application and logs why.
TEST_F(Nqos, ApplicationOfAResultMustExist) {
  ASSERT_EQ(nqos_set_appl(1, "sip", 7), 0);
  EXPECT_EQ(nqos_set_appl(8, "sip", 7), -1);
  EXPECT_EQ(nqos_set_appl(2, "rtsp", 7), -1);
  expect_error_log("nqos_set_appl: appl number 8 is too high");
  expect_error_log("nqos_set_appl: unknown appl type rtsp");
  struct {
    s16 appl;
    s16 stored;
    const char* said;
  } const cases[] = {
      {1, 1, nullptr},
      {9, -1, "nqos_set_result(3): appl out of range, reseting"},
      {2, -1, "nqos_set_result(3): no appl 2, reseting"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count below belongs to this case alone.
    platform::log_clear();
    EXPECT_EQ(nqos_set_result(3, -1, -1, 0, c.appl, 0xFFFF, 0xFFFF), 0);
    EXPECT_EQ(loading().results[3].appl, c.stored) << c.appl;
    // A case without a message searches for the word shared by both complaints and expects none.
    EXPECT_EQ(log_count(c.said ? c.said : "reseting"), c.said ? 1u : 0u);
    if (c.said) expect_error_log(c.said);
  }
  start();
  // The action number is assigned at run time, so it is read from nqosglob instead of being
  // written out.
  EXPECT_EQ(proc("appls"), "appls:\n  1: sip (" + std::to_string(nqosglob.sip_action) + ") => 7\n");
}

// Flag 1 selects the LAN set, 2 the WAN set and 4 the local set, so 5 lands in LAN and local. A
// rule whose result names a bridge goes to the early set alone with flags 7, yet still to the WAN
// set with flags 2.
TEST_F(Nqos, ClassifierGoesToTheSetsOfItsFlags) {
  ASSERT_EQ(nqos_set_result(2, -1, -1, 0, -1, 2, 0xFFFF), 0);  // bridge 2
  struct {
    u16 flags;
    u16 result;
    size_t early, lan, wan, local;
  } const cases[] = {
      {7, 1, 0, 1, 1, 1}, {0, 1, 0, 0, 0, 0}, {7, 2, 1, 0, 0, 0},
      {2, 2, 0, 0, 1, 0}, {6, 1, 0, 0, 1, 1}, {5, 1, 0, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(nqos_add_classifer(c.flags, "ip.proto udp", c.result), 0);
    nqos_cfgcopy& l = loading();
    EXPECT_EQ(count(l.groups[NQOS_EARLY].cfg), c.early);
    EXPECT_EQ(count(l.groups[NQOS_LAN].cfg), c.lan);
    EXPECT_EQ(count(l.groups[NQOS_WAN].cfg), c.wan);
    EXPECT_EQ(count(l.groups[NQOS_LOCAL].cfg), c.local);
    // Emptied after each case, otherwise the counts would add up over the table.
    for (nqos_setgroup& g : l.groups) nqos_set_reset(&g);
  }
  EXPECT_EQ(nqos_add_classifer(1, "ip.proto bogus", 1), -1);
  // The parser's limit: a longer text is refused before it.
  EXPECT_EQ(nqos_add_classifer(1, ("ip.proto udp" + std::string(250, ' ')).c_str(), 1), -1);
  // The rule has 12 characters, so this text is 255 long and accepted, while the one above is 262
  // long and refused.
  EXPECT_EQ(nqos_add_classifer(1, ("ip.proto udp" + std::string(243, ' ')).c_str(), 1), 0);
}

TEST_F(Nqos, StartTrimsLocalRulesAndFlipsOnlyWhenAllBuild) {
  ASSERT_EQ(nqos_set_result(1, -1, -1, 1, -1, 0xFFFF, 0xFFFF), 0);
  // The device condition is trimmed at the start, so the proc listing below shows only the
  // protocol.
  ASSERT_EQ(nqos_add_classifer(4, "dev eth0 ip.proto udp", 1), 0);
  start();
  EXPECT_EQ(proc("localset"), "local:\n  0: ip.proto UDP => 1 (# 0)\n");
  EXPECT_EQ(nqosglob.started, 1u);
  EXPECT_EQ(proc("earlyrecvhook"), "early_recvhook:\n   enabled\n");
  EXPECT_EQ(count(loading().groups[NQOS_LOCAL].cfg), 0u) << "the old copy is emptied";
  // A new configuration whose tree cannot be built is dropped whole.
  ASSERT_EQ(nqos_add_classifer(7, "ip.proto tcp", 1), 0);
  // Remembered because a failed build must leave the active index unchanged.
  const u32 was = nqosglob.active;
  // Makes the first allocation from here fail, which hits the tree build. It is switched off again
  // before nqos_start so that only the build is disturbed.
  platform::alloc_fail_nth(1);
  nqos_prepare_start();
  platform::alloc_fail_nth(0);
  nqos_start();
  expect_error_log("NQOS: optimize of lan classifiers failed");
  expect_error_log("failed");  // the allocator's own line
  EXPECT_EQ(nqosglob.active, was);
  EXPECT_EQ(proc("localset"), "local:\n  0: ip.proto UDP => 1 (# 0)\n");
  // The rejected rules are gone from the loading copy too, so the next load starts from nothing.
  EXPECT_EQ(count(loading().groups[NQOS_LAN].cfg), 0u);
  nqos_free_all();
  EXPECT_EQ(proc("earlyrecvhook"), "early_recvhook:\n   disabled\n");
  EXPECT_EQ(proc("localset"), "");
}

// One packet through nqos_local_classify and the setters of the send path.
TEST_F(Nqos, LocalClassificationWritesTheClassField) {
  // Result 0 has to come first, as setting it overwrites the other results.
  ASSERT_EQ(nqos_set_result(0, 0x20, 1, 6, -1, 0xFFFF, 0xFFFF), 0);
  ASSERT_EQ(nqos_set_result(9, -1, -1, 2, -1, 0xFFFF, 0xFFFF), 0);
  ASSERT_EQ(nqos_set_result(5, 0xB8, -1, 3, -1, 0xFFFF, 2), 0);
  ASSERT_EQ(nqos_add_classifer(4, "ip.proto udp", 9), 0);
  // Class 200 does not fit the seven class bits: 200 & 0x7F is 72, or 0x48, and with the
  // classified bit the field becomes 0xC800.
  ASSERT_EQ(nqos_add_classifer(4, "ip.proto tcp", 200), 0);
  nqos_set_queue_major(0x11);
  // Gives forward 2, which result 5 names, the mark 35 (0x23) checked at the end.
  ASSERT_EQ(nqos_set_forward_with_mark(2, 35), 0);
  start();
  // A rule of local-dyn wins over the tree.
  tez_clfy* dyn = nullptr;
  ASSERT_EQ(tez_clfy_parse("ip.proto udp udp.dport 53", &dyn), 0);
  dyn->classvalue = 5;
  // Added after the start because active() must be the running copy. UDP to port 53 matches this
  // rule and the tree's UDP rule alike, so the class shows which was asked first.
  tez_clfy_add_head(&active().groups[NQOS_LOCAL].dyn, dyn);
  const Bytes udp4 = ip4(17, 0, udp(1, 54, ""));
  struct {
    const char* what;
    Bytes ip;
    u16 before, after;
  } const cases[] = {
      {"classified before", ip4(17, 0, udp(1, 53, "")), 0x8107, 0x8107},
      {"local-dyn", ip4(17, 0, udp(1, 53, "")), 0x0007, 0x8507},
      {"tree", ip4(17, 0, udp(1, 54, "")), 0x0007, 0x8907},
      {"no match", ip4(1, 0, Bytes(8, 0)), 0x0007, 0x8007},
      {"class 200 is 72", ip4(6, 0, tcp(1, 2, 0, "")), 0x0000, 0xC800},
      {"no whole header", Bytes(udp4.begin(), udp4.begin() + 12), 0x0003, 0x8003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sk_buff* skb = skb_of(c.ip);
    // Bit 15 says classified, bits 8 to 14 hold the class and the low byte is left alone: 0x0007
    // with class 9 becomes 0x8907.
    skb->tc_index = c.before;
    EXPECT_EQ(nqos_local_classify(skb), 0u);
    EXPECT_EQ(skb->tc_index, c.after);
    kfree_skb(skb);
  }
  // Unmatched: result 0's values.
  sk_buff* skb = skb_of(ip4(1, 0, Bytes(8, 0)));
  nqos_local_classify(skb);
  EXPECT_EQ(nqos_get_queue_number(skb), 6);
  EXPECT_EQ(nqos_get_vlanprio_from_clfyresult(skb), 1);
  EXPECT_EQ(nqos_get_tos_from_clfyresult(skb), 0x20);
  nqos_set_skb_prio(skb);
  // The major 0x11 fills the upper half and the queue plus one the lower: queue 6 gives 7.
  EXPECT_EQ(skb->priority, 0x110007u);
  // Class 5 without bit 15, so the class must be ignored and the priority falls back to minor 1.
  skb->tc_index = 0x0500;
  EXPECT_EQ(nqos_get_vlanprio_from_clfyresult(skb), -1) << "not classified";
  nqos_set_skb_prio(skb);
  EXPECT_EQ(skb->priority, 0x110001u);
  // The forward mark of result 5 replaces the local byte.
  skb->tc_index = 0x8500;
  nqos_set_forwardmark(skb);
  EXPECT_EQ(skb->tc_index, 0x8523);
  kfree_skb(skb);
}

// The upper six bits of the DS field come from the result and the lower two, ECN, from the packet:
// 0xB8 with ECN 1 gives 0xB9.
TEST_F(Nqos, DsRewriteKeepsEcnAndTheChecksumValid) {
  ASSERT_EQ(nqos_set_result(5, 0xB8, -1, 0, -1, 0xFFFF, 0xFFFF), 0);
  start();
  struct {
    const char* what;
    Bytes ip;
    u16 type;
    u8 want;  // DS field afterwards
    bool written;
  } const cases[] = {
      {"IPv4 ECN 1", ip4(17, 0x01, udp(1, 2, "")), 0x0800, 0xB9, true},
      {"IPv4 equal", ip4(17, 0xB9, udp(1, 2, "")), 0x0800, 0xB9, false},
      {"IPv6 ECN 2", ip6(17, 0x02, udp(1, 2, "")), 0x86DD, 0xBA, true},
      {"IPv6 equal", ip6(17, 0xBA, udp(1, 2, "")), 0x86DD, 0xBA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes ip = c.ip;
    if (c.type == 0x0800 && !c.written) ip[11] ^= 0x55;  // a wrong checksum shows any write
    sk_buff* skb = skb_of(ip, c.type);
    skb->tc_index = 0x8500;
    nqos_set_tos(skb);
    const u8* h = skb->data;
    if (c.type == 0x0800) {
      EXPECT_EQ(h[1], c.want);
      // A rewritten header must sum up correctly, while an untouched one must still carry the
      // checksum broken above.
      EXPECT_EQ(sum16(h, 20) == 0xFFFF, c.written);
    } else {
      // The IPv6 traffic class straddles two bytes: 0x6B and 0xA5 give 0xBA, and the 5 belongs to
      // the flow label.
      EXPECT_EQ(u8((h[0] & 0x0F) << 4 | h[1] >> 4), c.want);
      EXPECT_EQ(h[0] >> 4, 6);
      EXPECT_EQ(h[1] & 0x0F, 0x05) << "flow label kept";
    }
    // IPv4 is compared from byte 12, past the checksum in bytes 10 and 11, which changes with the
    // DS field. IPv6 has no header checksum, so its comparison starts right after the two bytes
    // holding the class.
    const size_t from = c.type == 0x0800 ? 12 : 2;
    EXPECT_EQ(Bytes(h + from, h + ip.size()), Bytes(ip.begin() + long(from), ip.end())) << "only the DS field";
    kfree_skb(skb);
  }
}

}  // namespace
