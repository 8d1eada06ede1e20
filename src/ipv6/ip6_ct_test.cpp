// The "ip6_ct" module: its views byte for byte, flush and detach, the
// timeout setter and the owner operations with and without the module.
#include "datapipe/dpflow.h"
#include "ipv6/ip6_ct_testing.h"
#include "platform/generic_ct.h"

namespace ip6cttest {
namespace {

// Checks what the owner of a pipe sees of the module: the text of its views, compared whole, and
// the results of the owner operations, also on a pipe that lacks the module. Tests make
// connections with the fixture's helpers and read the views through show. Where several hash slots
// are listed, the expected text is put together from the computed slots, since the views run in
// slot order.
class Ip6CtModule : public Ip6CtTest {};

TEST_F(Ip6CtModule, TimeoutsAfterAttachAndAfterASetterOfSomeSlots) {
  const std::string defaults =
      "TCP Syn    : 5s\nTCP        : 900s\nTCP Fin    : 120s\nTCP Rst    : 3s\nUDP        : 300s\n"
      "UDP Early  : 5s\nUDP DNS    : 10s\nUDP NTP IN : 1s\nUDP NTP OUT: 3s\nICMP       : 10s\n"
      "ICMP error : 15s\nANY        : 300s\nSSH        : 172800s\nESP        : 7200s\n";
  EXPECT_EQ(show("timeouts"), defaults);
  // A zero slot keeps its timeout, so only TCP (1) and ESP (13) change.
  u32 secs[IP6CT_TIMEOUTS] = {};
  secs[1] = 3600;
  secs[13] = 60;
  ASSERT_EQ(dp_set_ip6_ct_timeouts(dp, secs), 0);
  std::string changed = defaults;
  // The lengths 17 and 18 are those of the text replaced, padding included; the padding also keeps
  // the search off the rows TCP Syn, TCP Fin and TCP Rst.
  changed.replace(changed.find("TCP        : 900s"), 17, "TCP        : 3600s");
  changed.replace(changed.find("ESP        : 7200s"), 18, "ESP        : 60s");
  EXPECT_EQ(show("timeouts"), changed);
}

TEST_F(Ip6CtModule, TheTwelveFilesInOrderThePcpAndForwardOnesEmpty) {
  for (const char* f : {"forwards", "pcpinfo", "pcpitems", "pcpserver", "pcp66", "pcpmapcnt", "pcppeercnt",
                        "openports", "espin"})
    EXPECT_EQ(show(f), "") << f;
  std::vector<std::string> names;
  // The listing relies on show having run above, which creates the directory.
  ASSERT_EQ(platform::procfs_list("ip6ctt/datapipe/ip6_ct", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"timeouts", "forwards", "mappings", "addresses", "pcpinfo", "pcpitems",
                                             "pcpserver", "pcp66", "pcpmapcnt", "pcppeercnt", "openports", "espin"}));
}

// An endpoint with a timed connection; a pinhole made with the incoming and
// wildcard flags gets an endpoint of its own on the same key (the lookup
// asks for every flag bit it creates with), which the later lookups without
// a mask find first: one expiring now and one never armed join it. A second
// address has an incoming endpoint.
TEST_F(Ip6CtModule, MappingsAndAddressesByteForByte) {
  ct_extern* a = conn(6, 1, 4000, 1, 443, 900);
  // Held in nanoseconds and shown in microseconds: 12000 becomes 12 usec.
  a->flow->wan_latency = 12000;
  ct_extern* w = conn(6, 1, 4000, 2, 0, 120, IP6CT_F_INCOMING | IP6CT_F_WILDCARD);
  ct_extern* n = conn(6, 1, 4000, 3, 80, 900);
  {
    SpinLockBh g(&mod->lock);
    ct_extern_set_expire_nolock(n, -1);
  }
  const Addr l1 = lan(1), r4 = wan(4), l2 = lan(0x10002);
  // With no timer the creator's use is the only one, so the view shows use 1 and expire off, and
  // the put at the end frees the connection.
  ct_extern* off = ct_extern_new_simple(mod, 6, l1.b, 4000, r4.b, 25, 0);  // held, not armed
  ASSERT_NE(off, nullptr);
  ASSERT_NE(conn(17, 0x10002, 53, 9, 5353, 10, IP6CT_F_INCOMING), nullptr);
  ASSERT_NE(w, nullptr);
  const int h1 = ct_intern_hash(6, l1.b, 4000), h2 = ct_intern_hash(17, l2.b, 53);
  const std::string e1 =
      "TCP [fd00::1]:4000  flags 0x21000, state I, 3 entries\n"
      "   [2001:db8::2]:0 use 1, flags 0x21000, state I, expire in 120 secs\n"
      "   [2001:db8::3]:80 use 1, flags 0x0, state I, expire in 1 secs\n"
      "   [2001:db8::4]:25 use 1, flags 0x0, state I, expire off\n"
      "TCP [fd00::1]:4000  flags 0x0, state I, 1 entries\n"
      "   [2001:db8::1]:443 use 1, flags 0x0, state I, expire in 900 secs (latency wan: 12 usec)\n";
  const std::string e2 =
      "UDP [fd00::1:2]:53  flags 0x1000, state I, 1 entries\n"
      "   [2001:db8::9]:5353 use 1, flags 0x1000, state I, expire in 10 secs\n";
  // The expected text is ordered by slot, so it is settled only when the two keys fall into
  // different chains.
  ASSERT_NE(h1, h2);
  EXPECT_EQ(show("mappings"), h1 < h2 ? e1 + e2 : e2 + e1);
  const int a1 = ct_addrinfo_hash(l1.b), a2 = ct_addrinfo_hash(l2.b);
  ASSERT_NE(a1, a2);
  // Both endpoints of fd00::1 share one record. It was there for the outgoing endpoint before the
  // incoming one joined, and the view gives it no incoming mark.
  const std::string s1 = "Hash " + std::to_string(a1) + ":\n   fd00::1 ref 2\n";
  const std::string s2 = "Hash " + std::to_string(a2) + ":\n   fd00::1:2 ref 1 incoming\n";
  EXPECT_EQ(show("addresses"), a1 < a2 ? s1 + s2 : s2 + s1);
  ct_extern_put(off);
}

TEST_F(Ip6CtModule, FlushKeepsEndpointsInStateZeroAndFreesHeldConnectionsAtPut) {
  const Addr l = lan(5);
  ASSERT_NE(ct_intern_add(mod, 17, l.b, 9000, 0), nullptr);
  ASSERT_NE(conn(6, 1, 4000, 1, 443), nullptr);
  ct_extern* held = out_get(6, 1, 4000, 1, 443);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(conn(17, 2, 5000, 1, 53), nullptr);
  mod->desc->flush(mod);
  EXPECT_EQ(externs(), 1) << "the held one waits for its put";
  // Off both the tree and the list, which is why the lookup below misses it although the entry
  // still exists.
  EXPECT_EQ(held->lists, 0);
  EXPECT_EQ(out_get(6, 1, 4000, 1, 443), nullptr);
  ct_extern_put(held);
  EXPECT_EQ(externs(), 0);
  // The endpoint left is the one made without a connection; the other two went with theirs.
  EXPECT_EQ(interns(), 1);
  EXPECT_EQ(show("mappings"), "UDP [fd00::5]:9000  flags 0x0, state 0\n");
  EXPECT_EQ(show("addresses"), "Hash " + std::to_string(ct_addrinfo_hash(l.b)) + ":\n   fd00::5 ref 1\n");
}

TEST_F(Ip6CtModule, OwnerOperationsFindConnectionsWithTheModule) {
  ASSERT_NE(conn(6, 1, 4000, 1, 443), nullptr);
  const Addr l = lan(1), r = wan(1), r2 = wan(2);
  EXPECT_EQ(dpmod_ip6_ct_extern_out_exists(mod, 6, l.b, 4000, r.b, 443), 1);
  EXPECT_EQ(dpmod_ip6_ct_extern_out_exists(mod, 6, l.b, 4000, r2.b, 443), 0);
  EXPECT_NE(dp_ip6_ct_extern_out_get(dp, 6, l.b, 4000, r.b, 443), nullptr);
  ct_extern* e = connquery_rcv_low_v6(mod, 6, r.b, 443, l.b, 4000);
  ASSERT_NE(e, nullptr);
  // The timer's use and the one returned: the dp_ip6_ct_extern_out_get call above left none
  // behind, so only this result needs a put.
  EXPECT_EQ(atomic_read(&e->use), 2) << "held for the rule engine";
  ct_extern_put(e);
  EXPECT_EQ(connquery_rcv_low_v6(nullptr, 6, r.b, 443, l.b, 4000), nullptr);
  EXPECT_EQ(dp_ip6_ct_active_entries(dp), 1);
}

TEST_F(Ip6CtModule, OwnerOperationsWithoutTheModule) {
  datapipe* other = pipe(DP_PKTTYPE_RAWIP, 0, {"ip6_checkinput"});
  // The name appears in the log lines checked below and ties them to this pipe.
  dp_setname(other, "wan2");
  dpmod* m = dp_module_get(other, "ip6_checkinput");
  const Addr l = lan(1), r = wan(1);
  u32 secs[IP6CT_TIMEOUTS] = {};
  EXPECT_EQ(dpmod_ip6_ct_extern_out_exists(m, 6, l.b, 4000, r.b, 443), 0);
  EXPECT_EQ(dp_ip6_ct_set_src_address_report_cb(other, nullptr, nullptr), -1);
  EXPECT_EQ(dp_set_ip6_ct_timeouts(other, secs), -1);
  EXPECT_EQ(dp_ip6_ct_extern_out_get(other, 6, l.b, 4000, r.b, 443), nullptr);
  EXPECT_EQ(connquery_rcv_low_v6(m, 6, r.b, 443, l.b, 4000), nullptr);
  EXPECT_EQ(dp_ip6_ct_active_entries(other), 0);
  for (const char* text : {"wan2: dpmod_ip6_ct_extern_out_exists: module ip6_ct not attached",
                           "dp_ip6_ct_set_src_address_report_cb: wan2: module ip6_ct not attached",
                           "dp_set_ip6_ct_timeouts: wan2: module ip6_ct not attached",
                           "wan2: dp_ip6_ct_extern_out_get: module ip6_ct not attached"})
    EXPECT_EQ(count_lines(text), 1u) << text;
  dp_destroy(other);
}

struct Seen {
  std::vector<std::string> calls;
  static void cb(const u8* addr, u32 count, u8 incoming, void* arg) {
    // Writes a record as last address byte, count and incoming flag, and the end of a chain as a
    // dash.
    static_cast<Seen*>(arg)->calls.push_back(addr ? std::to_string(addr[15]) + ":" + std::to_string(count) + ":" +
                                                        std::to_string(incoming)
                                                  : "-");
  }
};

TEST_F(Ip6CtModule, TriggeredReportWalksEveryChainAndEndsEachWithANullAddress) {
  Seen s;
  ASSERT_NE(conn(6, 1, 4000, 1, 443), nullptr);
  ASSERT_NE(conn(6, 1, 4001, 1, 443), nullptr);
  // Set after the connections are made, so the calls seen are those of the trigger alone.
  ASSERT_EQ(dp_ip6_ct_set_src_address_report_cb(dp, Seen::cb, &s), 0);
  dp_ip6_ct_trigger_src_address_report(dp);
  // Each of the 256 chains ends with one null call, and the single record adds one. Chains before
  // the record's give one dash each, so its call stands at the index of its own hash slot.
  ASSERT_EQ(s.calls.size(), IP6CT_ADDRINFO_HASH + 1);
  const Addr l = lan(1);
  EXPECT_EQ(s.calls[size_t(ct_addrinfo_hash(l.b))], "1:2:0");
  // Teardown still releases the address record, and a report of that would write to s, which is
  // gone by then.
  dp_ip6_ct_set_src_address_report_cb(dp, nullptr, nullptr);
}

}  // namespace
}  // namespace ip6cttest
