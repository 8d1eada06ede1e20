// The IGMP proxy: admission, limits and filters, merging of members, LAN
// reports and upstream queries, change reports with their retransmission,
// the report builders, forwarding and the /proc views.
#include "lan/igmpcompr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/testing/frames.h"
#include "platform/testing/pcap_file.h"
#include "support/ctimer_testing.h"

// Owner callbacks with external names, so that "%ps" shows them.
struct IgmpOwner {
  // Tests that exit an instance themselves set this back to null, so that TearDown does not exit
  // it a second time.
  igmpcompr* inst = nullptr;
  std::vector<std::vector<u8>> sent;
  // Runs parallel to sent: entry i is the time at which packet i left, so the two are filled and
  // cleared together.
  std::vector<u64> sent_ms;
  std::vector<std::pair<u32, u32>> notes;  // group (host order), state
  // Holds the forwarded buffers themselves, not copies. Whoever clears the list has to free them
  // first; TearDown frees what is left.
  std::vector<std::pair<void*, sk_buff*>> mc;
  int starts = 0, stops = 0;
  // Counts send and mcstop callbacks entered with the instance lock held; a spinlock held there
  // would deadlock an owner that calls back into the instance.
  int called_locked = 0;
};
// Needed because igmptest_changed gets no context argument. SetUp points it at the running test's
// owner_ and TearDown clears it.
IgmpOwner* igmp_owner;

// The callback owns the buffer, so the bytes are copied before the free. It reads inst, which
// make() stores only after igmpcompr_init() has returned, so a send from within init would not
// find the new instance here.
void igmptest_send(void* ctx, sk_buff* skb) {
  auto* o = static_cast<IgmpOwner*>(ctx);
  if (spin_is_locked(&o->inst->lock)) o->called_locked++;
  o->sent.emplace_back(skb->data, skb->data + skb->len);
  o->sent_ms.push_back(ctimer_testing::now_ms());
  kfree_skb(skb);
}
void igmptest_mcstart(void* ctx) { static_cast<IgmpOwner*>(ctx)->starts++; }
void igmptest_mcstop(void* ctx) {
  auto* o = static_cast<IgmpOwner*>(ctx);
  if (spin_is_locked(&o->inst->lock)) o->called_locked++;
  o->stops++;
}
// Keeps the buffer instead of freeing it, so that ForwardingToPorts can compare pointers and tell
// the original from a clone.
void igmptest_mc_send(void* port, sk_buff* skb, void*) { igmp_owner->mc.emplace_back(port, skb); }
void igmptest_changed(be32 group, u32 state) { igmp_owner->notes.emplace_back(be32_to_cpu(group), state); }

namespace {

using ctimer_testing::now_ms;

// Gives host order. The casts to u32 come before the shifts because a u8 is promoted to int, where
// 239 << 24 would not fit.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d) { return u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d; }
be32 be(u32 v) { return cpu_to_be32(v); }

// Reports upstream but forwards nothing: igmp_send is the only callback set.
const igmpcbs kCore = {nullptr, nullptr, 0, igmptest_send, nullptr, nullptr};
// Forwards only: without igmp_send no report can go out, and state changes reach the owner through
// igmptest_changed.
const igmpcbs kBridge = {nullptr, nullptr, 0, nullptr, igmptest_mc_send, igmptest_changed};
// The 1 in the third place is what the global view prints as "with eth header".
const igmpcbs kExtender = {igmptest_mcstart, igmptest_mcstop, 1, igmptest_send, nullptr, nullptr};
const igmpcbs kBoth = {igmptest_mcstart, igmptest_mcstop, 0, igmptest_send, igmptest_mc_send, nullptr};

// One group record of a version 3 report, addresses in host order. The tests write the types as
// numbers too: 1 and 2 state the current INCLUDE or EXCLUDE mode, 3 and 4 change to it, 5 allows
// and 6 blocks sources.
struct Rec {
  u8 type;
  u32 group;
  std::vector<u32> sources;
};

// Puts a 20-byte header without options before an IGMP message, with TTL 1 and protocol 2. An
// 8-byte message gives a total length of 28. The checksum is filled in last, since it covers the
// other header fields and its own bytes must still be zero while it is computed.
std::vector<u8> ipv4(u32 src, u32 dst, const std::vector<u8>& igmp, u8 tos = 0) {
  std::vector<u8> p(20);
  p[0] = 0x45;
  p[1] = tos;
  put_be16(&p[2], u16(20 + igmp.size()));
  p[8] = 1;
  p[9] = 2;
  put_be32(&p[12], src);
  put_be32(&p[16], dst);
  put_be16(&p[10], platform::testing::ipv4_header_checksum(p.data(), 20));
  p.insert(p.end(), igmp.begin(), igmp.end());
  return p;
}

// Builds the 8-byte message of versions 1 and 2. In a query, code is the response time in tenths
// of a second, so 100 means 10 s, and 0 marks a version 1 query. The IGMP checksum stays zero here
// and in the two builders below; the tests expect such messages to be accepted.
std::vector<u8> v12(u8 type, u32 group, u8 code = 0) {
  std::vector<u8> m(8);
  m[0] = type;
  m[1] = code;
  put_be32(&m[4], group);
  return m;
}

// Appends each record as 8 bytes plus 4 for each source, so 63 sources take 260 bytes. The record
// start is kept as an index, because resize may move the storage and would leave a pointer
// dangling.
std::vector<u8> v3report(const std::vector<Rec>& recs) {
  std::vector<u8> m(8);
  m[0] = 0x22;
  put_be16(&m[6], u16(recs.size()));
  for (const Rec& r : recs) {
    const size_t at = m.size();
    m.resize(at + 8 + 4 * r.sources.size());
    m[at] = r.type;
    put_be16(&m[at + 2], u16(r.sources.size()));
    put_be32(&m[at + 4], r.group);
    for (size_t i = 0; i < r.sources.size(); i++) put_be32(&m[at + 8 + 4 * i], r.sources[i]);
  }
  return m;
}

// A 12-byte query with no sources. qrv_s carries the robustness in its low three bits and the S
// flag in the bit above: 0x0B is S with robustness 3.
std::vector<u8> v3query(u32 group, u8 code, u8 qrv_s, u8 qqic) {
  std::vector<u8> m(12);
  m[0] = 0x11;
  m[1] = code;
  put_be32(&m[4], group);
  m[8] = qrv_s;
  m[9] = qqic;
  return m;
}

// Copies the bytes, so the vector can be changed and reused afterwards. The caller owns the buffer
// and frees it or hands it on.
sk_buff* skb_of(const std::vector<u8>& bytes, unsigned tail = 0) {
  sk_buff* skb = alloc_skb(unsigned(bytes.size() + tail) + 16, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

// A decoded report of ours: the IGMP type and (version 3) its records.
struct Report {
  u32 dst = 0;
  u8 type = 0;
  u32 group = 0;
  std::vector<Rec> recs;
};

// Reads without comparing against the size of p, so it needs a complete packet. eth is the number
// of bytes to skip before the IP header.
Report decode(const std::vector<u8>& p, size_t eth = 0) {
  Report r;
  const u8* iph = p.data() + eth;
  // The low four bits count 32-bit words: 6 words are the 24 bytes of a header with the router
  // alert option, so the IGMP part cannot be assumed to start at 20.
  const size_t hl = (iph[0] & 0xF) * 4u;
  r.dst = get_be32(iph + 16);
  const u8* m = iph + hl;
  r.type = m[0];
  // Everything except a version 3 report carries a single group and no records, so recs stays
  // empty.
  if (r.type != 0x22) {
    r.group = get_be32(m + 4);
    return r;
  }
  size_t at = 8;
  for (u32 i = 0; i < get_be16(m + 6); i++) {
    Rec rec{m[at], get_be32(m + at + 4), {}};
    for (u32 j = 0; j < get_be16(m + at + 2); j++) rec.sources.push_back(get_be32(m + at + 8 + 4 * j));
    // Steps over the record header and its sources; a record with two sources moves the offset by
    // 16.
    at += 8 + 4 * rec.sources.size();
    r.recs.push_back(rec);
  }
  return r;
}

std::string filt(const mcfilter& f) {
  std::string s = f.mode == MCFILTER_INCLUDE ? "IN{" : "EX{";
  for (u32 i = 0; i < f.count; i++) s += (i ? "," : "") + std::to_string(be32_to_cpu(f.sources[i]) & 0xFF);
  return s + "}";
}

// Each test creates an instance with make(), feeds it LAN packets through lan() and upstream
// packets through up(), moves the clock, and then checks what the callbacks left in owner_.
class Igmp : public ctimer_testing::WheelTest {
 protected:
  void SetUp() override {
    WheelTest::SetUp();
    igmp_owner = &owner_;
  }
  void TearDown() override {
    // The instance goes first, while owner_ and igmp_owner are still valid for callbacks made on
    // the way out.
    igmpcompr_exit(owner_.inst);
    for (auto& m : owner_.mc) kfree_skb(m.second);
    igmp_owner = nullptr;
    WheelTest::TearDown();
  }
  // Replaces owner_.inst without exiting the old one, so a test that loops over instances has to
  // exit each before the next call. With address 0 the instance takes its own address from the
  // first host it hears; MTU 0 selects the default.
  igmpcompr* make(const igmpcbs* cbs, u32 addr = 0, u32 mtu = 0) {
    owner_.inst = igmpcompr_init(cbs, be(addr), mtu, &owner_);
    return owner_.inst;
  }
  // Snooping leaves the buffer with the caller, hence the free after the call. port stands for the
  // LAN port the packet came from and is only compared, never dereferenced here.
  void lan(const std::vector<u8>& pkt, void* port = nullptr) {
    sk_buff* skb = skb_of(pkt);
    igmpcompr_snd_snoop(owner_.inst, port, skb, skb->data);
    kfree_skb(skb);
  }
  void up(const std::vector<u8>& pkt) {
    sk_buff* skb = skb_of(pkt);
    igmpcompr_rcv_snoop(owner_.inst, skb, skb->data);
    kfree_skb(skb);
  }
  // A version 2 report, which is addressed to the group itself and names no sources, so it asks
  // for traffic from any source.
  void join(u32 host, u32 group, void* port = nullptr) { lan(ipv4(host, group, v12(0x16, group)), port); }
  void report(u32 host, const std::vector<Rec>& recs, void* port = nullptr) {
    lan(ipv4(host, ip(224, 0, 0, 22), v3report(recs)), port);
  }
  void clear_sent() {
    owner_.sent.clear();
    owner_.sent_ms.clear();
  }
  mcgroup* group(u32 g) {
    for (mcgroup* x = owner_.inst->groups[((g >> 8) ^ g) & 0xFF]; x; x = x->next)
      if (be32_to_cpu(x->group) == g) return x;
    return nullptr;
  }
  // Builds the directory tree for one read and deletes it again, so a test can read several files
  // in turn.
  std::string proc(const char* file) {
    std::string out;
    auto* d = cprocfs_create_root_dir("igmptest");
    cprocfs_dir* dir = igmpcompr_cprocfs_add(owner_.inst, d);
    EXPECT_NE(dir, nullptr);
    platform::procfs_read((std::string("igmptest/igmpcompr/") + file).c_str(), &out);
    cprocfs_delete_dir(d);
    return out;
  }
  IgmpOwner owner_;
};

const u32 kG = ip(239, 1, 1, 1);
const u32 kH1 = ip(192, 168, 1, 10), kH2 = ip(192, 168, 1, 11), kH3 = ip(192, 168, 1, 12);
// The last octets 1, 2 and 3 are the numbers that appear in the strings of filt().
const u32 kS1 = ip(10, 0, 0, 1), kS2 = ip(10, 0, 0, 2), kS3 = ip(10, 0, 0, 3);

TEST_F(Igmp, ForwardOnlyGlobalView) {
  make(&kBridge);
  const std::string text = proc("global");
  // Everything before the callback names is compared exactly, including the default group interval
  // of 2 * 125 + 10 = 260 s.
  EXPECT_EQ(text.substr(0, text.find("mc_send")),
            "Compression       : 0\n"
            "Forward           : 1\n"
            "Use Filterflags   : 0\n"
            "Filterflags       : 0x0\n"
            "IGMP Version      : 3\n"
            "Robustness        : 2\n"
            "Query interval    : 125s\n"
            "Group interval    : 260s\n"
            "Use TOS from LAN  : 0\n"
            "Prefered LAN TOS  : 0x0\n"
            "Enforce SSM       : 0\n"
            "# groups          : 0\n"
            "with eth header        : 0\n");
  EXPECT_NE(text.find("mc_send                : igmptest_mc_send\n"
                      "mc_group_state_changed : igmptest_changed\n"),
            std::string::npos)
      << text;
}

TEST_F(Igmp, CompressionGlobalViewAndParams) {
  make(&kExtender, ip(192, 168, 1, 1), 1400);
  // Each call returns the group interval in force before it: 260 from init, then 261 as the first
  // call left it. Version 0 or 7 becomes 3, robustness 0 or -1 becomes 2 and interval 0 becomes
  // 125, as the view below shows.
  EXPECT_EQ(igmpcompr_set_igmp_params(owner_.inst, 0, 0, 0), 260u);
  EXPECT_EQ(igmpcompr_set_igmp_params(owner_.inst, 7, -1, 0), 261u);
  igmpcompr_set_ipaddr(owner_.inst, be32{});
  igmpcompr_set_ipaddr(owner_.inst, be(ip(192, 168, 1, 1)));
  // With no group there is nothing to leave or report, so changing the address stays silent.
  EXPECT_TRUE(owner_.sent.empty());
  EXPECT_EQ(proc("global"),
            "Compression       : 1\n"
            "Forward           : 0\n"
            "Use Filterflags   : 0\n"
            "Filterflags       : 0x0\n"
            "IGMP Version      : 3\n"
            "Robustness        : 2\n"
            "Query interval    : 125s\n"
            "Group interval    : 261s\n"
            "IGMP ip address   : 192.168.1.1\n"
            "Adress is local   : 1\n"
            "MTU               : 1400\n"
            "Use TOS from LAN  : 0\n"
            "Prefered LAN TOS  : 0x0\n"
            "Enforce SSM       : 0\n"
            "# groups          : 0\n"
            "mcstart                : igmptest_mcstart\n"
            "mcstop                 : igmptest_mcstop\n"
            "with eth header        : 1\n"
            "igmp_send              : igmptest_send\n");
}

// The current address given by the owner only marks it local.
TEST_F(Igmp, SetIpaddrWithCurrentAddressMarksItLocal) {
  make(&kCore);
  join(kH1, kG);  // learns 192.168.1.10, not local
  clear_sent();
  EXPECT_EQ(owner_.inst->addr_is_local, 0u);
  igmpcompr_set_ipaddr(owner_.inst, be(kH1));
  EXPECT_EQ(owner_.inst->addr_is_local, 1u);
  EXPECT_TRUE(owner_.sent.empty());
  // Another address: a leave with the old one, a report with the new one.
  igmpcompr_set_ipaddr(owner_.inst, be(ip(192, 168, 1, 1)));
  // A change to INCLUDE without sources is the version 3 form of a leave, and EXCLUDE without
  // sources is plain membership. The leave has to come first and from the old address, read at
  // byte 12 of the IP header.
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(get_be32(&owner_.sent[0][12]), kH1);
  EXPECT_EQ(decode(owner_.sent[0]).recs[0].type, IGMPV3_CHANGE_TO_INCLUDE);
  EXPECT_EQ(get_be32(&owner_.sent[1][12]), ip(192, 168, 1, 1));
  EXPECT_EQ(decode(owner_.sent[1]).recs[0].type, IGMPV3_MODE_IS_EXCLUDE);
}

TEST_F(Igmp, AdmissionByFilterFlags) {
  struct Case {
    u32 use, flags, group;
    bool admitted;
  } const cases[] = {
      {1, 0, ip(224, 0, 0, 251), false},   {1, 0, ip(224, 0, 1, 1), false},   {1, 0, ip(239, 255, 255, 250), false},
      {1, 0, ip(239, 255, 1, 1), false},   {1, 0, ip(239, 1, 1, 1), true},    {1, 3, ip(224, 0, 0, 251), false},
      {1, 3, ip(224, 0, 1, 1), true},      {1, 3, ip(239, 255, 255, 250), false}, {1, 3, ip(239, 255, 1, 1), true},
      {1, 1, ip(239, 255, 1, 1), false},   {0, 0, ip(224, 0, 0, 251), true},  {0, 0, ip(239, 255, 255, 250), true},
  };
  for (const Case& c : cases) {
    make(&kCore);
    igmpcompr_set_filterflags(owner_.inst, c.use, c.flags);
    join(kH1, c.group);
    EXPECT_EQ(group(c.group) != nullptr, c.admitted) << std::hex << c.group << " flags " << c.flags;
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
  }
}

TEST_F(Igmp, GroupAndMemberLimits) {
  make(&kBridge);
  for (u32 i = 0; i < IGMPCOMPR_MAX_GROUPS + 1; i++) join(kH1, ip(239, 2, u8(i >> 8), u8(i)));
  EXPECT_EQ(owner_.inst->ngroups, 1024u);
  EXPECT_EQ(owner_.inst->stats.group_failed, 1u);
  EXPECT_EQ(group(ip(239, 2, 4, 0)), nullptr);
  mcgroup* g = group(ip(239, 2, 0, 0));
  ASSERT_NE(g, nullptr);
  // Starts at 1 because kH1 is already a member from the loop above. These 256 joins would make
  // 257 members, so the last one fails.
  for (u32 i = 1; i < IGMPCOMPR_MAX_MEMBERS + 1; i++) join(ip(10, 1, u8(i >> 8), u8(i)), ip(239, 2, 0, 0));
  EXPECT_EQ(g->nmembers, 256u);
  EXPECT_EQ(owner_.inst->stats.groupmember_failed, 1u);
}

// Filter storage keeps its bounds and list order.
TEST_F(Igmp, FilterOperations) {
  mcfilter f;
  const be32 two[2] = {be(kS1), be(kS2)};
  ASSERT_EQ(mcfilter_init(&f, MCFILTER_INCLUDE, 2, two), 0);
  // A refused extension must leave the list usable; the steps below go on with the same filter.
  EXPECT_EQ(mcfilter_extent(&f, 64), -1);
  // Adding a source already listed succeeds without a second entry, as the string below shows. The
  // third distinct source then finds the list full and grows it from 2 to 6.
  EXPECT_EQ(mcfilter_src_add(&f, be(kS1)), 0);
  EXPECT_EQ(mcfilter_src_add(&f, be(kS3)), 0);
  EXPECT_EQ(f.capacity, 6u);
  EXPECT_EQ(filt(f), "IN{1,2,3}");
  EXPECT_EQ(mcfilter_src_del(&f, be(kS2)), 0);
  EXPECT_EQ(mcfilter_src_del(&f, be(kS2)), -1);
  EXPECT_EQ(filt(f), "IN{1,3}");
  EXPECT_EQ(mcfilter_forward_ok(&f, be(kS1)), 1);
  EXPECT_EQ(mcfilter_forward_ok(&f, be(kS2)), 0);
  // Growing by four from 2 stops at 62: 66 is beyond any list.
  for (u32 i = 0; i < 70; i++) mcfilter_src_add(&f, be(ip(10, 9, 0, u8(i))));
  EXPECT_EQ(f.count, 62u);
  EXPECT_EQ(mcfilter_set(&f, MCFILTER_EXCLUDE, 0, nullptr), 0);
  // An EXCLUDE filter with an empty list passes every source, the opposite of an empty INCLUDE.
  EXPECT_EQ(mcfilter_forward_ok(&f, be(kS2)), 1);
  mcfilter_free(&f);
}

// Merged state of several hosts as RFC 3376 section 3.2 has it.
TEST_F(Igmp, MergeOfMembers) {
  // If any member excludes, the result is EXCLUDE with only those sources that no member wants:
  // EX{1,2} and EX{2} give EX{2}, and a further IN{2} empties it. If all include, the lists are
  // united, here in ascending order although kH1 names 3 before 1. Allow and block edit one host's
  // own list: IN{1}, allow 2, block 1 leaves IN{2}.
  struct Case {
    const char* what;
    std::vector<std::pair<u32, Rec>> reports;
    const char* merged;
  } const cases[] = {
      {"two excludes", {{kH1, {2, kG, {kS1, kS2}}}, {kH2, {2, kG, {kS2}}}}, "EX{2}"},
      {"an include of a blocked source",
       {{kH1, {2, kG, {kS1, kS2}}}, {kH2, {2, kG, {kS2}}}, {kH3, {1, kG, {kS2}}}},
       "EX{}"},
      {"includes", {{kH1, {1, kG, {kS3, kS1}}}, {kH2, {1, kG, {kS2}}}}, "IN{1,2,3}"},
      {"allow and block", {{kH1, {1, kG, {kS1}}}, {kH1, {5, kG, {kS2}}}, {kH1, {6, kG, {kS1}}}}, "IN{2}"},
      {"exclude and include", {{kH1, {2, kG, {kS1}}}, {kH2, {1, kG, {kS1, kS2}}}}, "EX{}"},
  };
  for (const Case& c : cases) {
    make(&kBridge);
    // One packet for each record, so later records act on the state the earlier ones left.
    for (const auto& [host, rec] : c.reports) report(host, {rec});
    ASSERT_NE(group(kG), nullptr) << c.what;
    EXPECT_EQ(filt(group(kG)->cur), c.merged) << c.what;
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
  }
}

TEST_F(Igmp, SsmGroupsNeedSources) {
  make(&kCore);
  igmpcompr_enable_ssm(owner_.inst, 1);
  const u32 ssm = ip(232, 1, 1, 1);
  join(kH1, ssm);
  // EXCLUDE with an empty list asks for any source just as the version 2 join does, so with SSM
  // enforced neither may create the group.
  report(kH1, {{IGMPV3_MODE_IS_EXCLUDE, ssm, {}}});
  EXPECT_EQ(group(ssm), nullptr);
  EXPECT_TRUE(owner_.sent.empty());
  report(kH1, {{IGMPV3_MODE_IS_INCLUDE, ssm, {kS1}}});
  ASSERT_NE(group(ssm), nullptr);
  EXPECT_EQ(filt(group(ssm)->cur), "IN{1}");
}

// An unrefreshed member leaves; the leave goes robustness times, the
// second one 0.1 to 9.9 s later, then the group is gone and mcstop runs
// outside the lock.
TEST_F(Igmp, ExpiryLeavesAndRetransmits) {
  make(&kBoth);
  igmpcompr_set_igmp_params(owner_.inst, 2, 2, 125);
  // Read after the parameters are set, since setting them changes the interval.
  const u32 gi = owner_.inst->group_interval;
  int port;
  const u64 t_join = now_ms();
  join(kH1, kG, &port);
  EXPECT_EQ(owner_.starts, 1);
  // No address was given to make(), so the instance speaks with the address of the host that
  // joined.
  EXPECT_EQ(owner_.inst->ownaddr, be(kH1));
  EXPECT_EQ(owner_.inst->ports[1], &port);
  platform::advance(10000);  // both reports of the join
  ASSERT_EQ(owner_.sent.size(), 2u);
  clear_sent();
  owner_.sent_ms.clear();
  // Counted from the join, this stops 100 ms before the member expires; the next 200 ms step
  // crosses that moment.
  platform::advance(u64(gi) * 1000 - 10000 - 100);
  EXPECT_TRUE(owner_.sent.empty());
  platform::advance(200);
  ASSERT_EQ(owner_.sent.size(), 1u);
  EXPECT_NEAR(double(owner_.sent_ms[0] - t_join), double(gi) * 1000, 100);
  platform::advance(10000);
  ASSERT_EQ(owner_.sent.size(), 2u);
  for (const auto& p : owner_.sent) {
    const Report r = decode(p);
    EXPECT_EQ(r.type, 0x17);
    EXPECT_EQ(r.dst, ip(224, 0, 0, 2));
    EXPECT_EQ(r.group, kG);
  }
  const u64 gap = owner_.sent_ms[1] - owner_.sent_ms[0];
  EXPECT_GE(gap, 100u);
  EXPECT_LE(gap, 9900u + 20);
  EXPECT_EQ(group(kG), nullptr);
  EXPECT_EQ(owner_.stops, 1);
  EXPECT_EQ(owner_.called_locked, 0);
  // With the last group gone, the learned address and the port slot are given up again, so the
  // next host can set them anew.
  EXPECT_EQ(owner_.inst->ownaddr, be32{});
  EXPECT_EQ(owner_.inst->ports[1], nullptr);
}

TEST_F(Igmp, QueriesSetTimersAndParameters) {
  struct Case {
    const char* what;
    std::vector<u8> query;
    int version;
    // Robustness times query interval plus the response time in whole seconds plus one: 0x90
    // decodes to 16 << 4 = 256 s, and a code of 100 is 10 s, giving 3 * 256 + 11. The query with
    // the S flag leaves the parameters and the 260 s unchanged.
    u32 robustness, interval, gi;
    // Longest delay the query allows. Codes from 128 up are a small floating point format: 0x8A is
    // (16 + 10) << 3 = 208 tenths, or 20.8 s. A version 1 query has code 0 and counts as 10 s.
    u64 within_ms;
  } const cases[] = {
      {"v3 general", v3query(0, 0x8A, 0, 0), 3, 2, 125, 271, 20800},
      {"v3 general QRV 3 QQIC 0x90", v3query(0, 100, 3, 0x90), 3, 3, 256, 3 * 256 + 11, 10000},
      {"v3 S flag", v3query(0, 100, 0x0B, 10), 3, 2, 125, 260, 10000},
      {"v2 general", v12(0x11, 0, 100), 2, 2, 125, 261, 10000},
      {"v1", v12(0x11, 0, 0), 1, 2, 125, 261, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(&kCore);
    join(kH1, kG);
    // Lets the repeated join report go out first, so that the single packet counted below is the
    // answer to the query.
    platform::advance(10000);
    clear_sent();
    const u64 t0 = now_ms();
    up(ipv4(ip(10, 0, 0, 254), ip(224, 0, 0, 1), c.query));
    EXPECT_EQ(owner_.inst->version, c.version);
    EXPECT_EQ(owner_.inst->robustness, c.robustness);
    EXPECT_EQ(owner_.inst->query_interval, c.interval);
    EXPECT_EQ(owner_.inst->group_interval, c.gi);
    EXPECT_LE(platform::next_timer_ms(), c.within_ms);
    platform::advance(c.within_ms);
    ASSERT_EQ(owner_.sent.size(), 1u);
    EXPECT_LE(owner_.sent_ms[0] - t0, c.within_ms);
    const Report r = decode(owner_.sent[0]);
    // The answer has to use the version of the query just heard: 0x22, 0x16 or 0x12.
    const u8 want = c.version == 3 ? 0x22 : c.version == 2 ? 0x16 : 0x12;
    EXPECT_EQ(r.type, want);
    if (c.version == 3) {
      ASSERT_EQ(r.recs.size(), 1u);
      EXPECT_EQ(r.recs[0].type, IGMPV3_MODE_IS_EXCLUDE);
    }
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
  }
}

// The IGMP length is what both the IP length and the buffer hold.
TEST_F(Igmp, LyingQueryLengths) {
  make(&kCore);
  // Claims 12 bytes; the buffer ends after 8, followed by bytes that would
  // say QRV 7 and QQIC 60.
  std::vector<u8> q = ipv4(ip(10, 0, 0, 254), ip(224, 0, 0, 1), v3query(0, 0x8A, 7, 60));
  sk_buff* skb = skb_of(q);
  // Leaves the 20-byte header and 8 bytes of IGMP. The cut bytes are still in memory behind the
  // data, so reading by the IP length would find them.
  skb_trim(skb, 28);
  igmpcompr_rcv_snoop(owner_.inst, skb, skb->data);
  kfree_skb(skb);
  // Eight bytes make it a version 2 query; robustness and interval keep their defaults because the
  // bytes that carry them are outside the buffer.
  EXPECT_EQ(owner_.inst->version, 2);
  EXPECT_EQ(owner_.inst->robustness, 2u);
  EXPECT_EQ(owner_.inst->query_interval, 125u);
  // A total length below the header length is not a packet.
  put_be16(&q[2], 10);
  // The buffer now holds the full version 3 query, so accepting it would switch the version to 3.
  // Staying at 2 shows that it was dropped.
  up(q);
  EXPECT_EQ(owner_.inst->version, 2);
  // Header length beyond the buffer.
  q[0] = 0x4F;
  // The total length is right again, leaving the header length as the only thing wrong: 0x4F
  // claims 60 bytes in a packet of 32.
  put_be16(&q[2], 32);
  up(q);
  EXPECT_EQ(owner_.inst->version, 2);
}

// A record past the buffer ends the walk; what came before it is learned
// and not yet reported.
TEST_F(Igmp, TruncatedRecordEndsTheWalk) {
  make(&kCore);
  std::vector<u8> m = v3report({{2, kG, {}}, {2, kG + 1, {kS1, kS2}}});
  // Cuts the second source of the second record, which still declares two. ipv4() takes the length
  // from the shortened message, so the IP header itself is consistent.
  m.resize(m.size() - 4);
  lan(ipv4(kH1, ip(224, 0, 0, 22), m));
  EXPECT_NE(group(kG), nullptr);
  EXPECT_EQ(group(kG + 1), nullptr);
  EXPECT_TRUE(owner_.sent.empty());
  join(kH2, kG + 2);
  ASSERT_EQ(owner_.sent.size(), 1u);
  // The join of another group sends the pending change along: one packet with a record for kG and
  // one for kG + 2.
  EXPECT_EQ(decode(owner_.sent[0]).recs.size(), 2u);
}

TEST_F(Igmp, ChangeReportsSplitAtTheMtu) {
  make(&kCore, ip(192, 168, 1, 1), 576);
  // 576 - 24 - 8 = 544 bytes of records: two records of 63 sources
  // (260 bytes) fit, the third does not.
  std::vector<u32> many;
  for (u32 i = 0; i < 63; i++) many.push_back(ip(10, 9, 0, u8(i)));
  // All three groups arrive in one report, so their changes are pending together and have to be
  // divided among packets.
  report(kH1, {{1, kG, many}, {1, kG + 256, many}, {1, kG + 512, many}});
  ASSERT_EQ(owner_.sent.size(), 2u);
  EXPECT_EQ(decode(owner_.sent[0]).recs.size(), 2u);
  EXPECT_EQ(decode(owner_.sent[1]).recs.size(), 1u);
  for (const auto& p : owner_.sent) EXPECT_LE(p.size(), 576u);
  // A walk without records sends nothing.
  clear_sent();
  platform::advance(10000);
  clear_sent();
  up(ipv4(ip(10, 0, 0, 254), ip(224, 0, 0, 1), v3query(0, 10, 2, 125)));
  // The query has been taken in but its timer has not run yet. Emptying every filter now, under
  // the lock that guards the groups, leaves the timer groups to walk but no record to write.
  igmpcompr_lock(owner_.inst);
  for (mcgroup* head : owner_.inst->groups)
    for (mcgroup* g = head; g; g = g->next) mcfilter_set(&g->cur, MCFILTER_INCLUDE, 0, nullptr);
  igmpcompr_unlock(owner_.inst);
  platform::advance(1000);
  EXPECT_TRUE(owner_.sent.empty());
}

// The change records by mode: a mode change, new and old sources.
TEST_F(Igmp, ChangeRecords) {
  make(&kCore, ip(192, 168, 1, 1));
  report(kH1, {{1, kG, {kS1, kS2}}});
  // Waits until the first change has been repeated for the last time; otherwise its records would
  // mix with those of the next change.
  platform::advance(10000);
  clear_sent();
  // From IN{1,2} to IN{2,3}: source 3 is new and source 1 is dropped, while 2 is in both and is
  // not mentioned.
  report(kH1, {{1, kG, {kS2, kS3}}});
  ASSERT_EQ(owner_.sent.size(), 1u);
  Report r = decode(owner_.sent[0]);
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[0].type, IGMPV3_ALLOW_NEW_SOURCES);
  EXPECT_EQ(r.recs[0].sources, std::vector<u32>{kS3});
  EXPECT_EQ(r.recs[1].type, IGMPV3_BLOCK_OLD_SOURCES);
  EXPECT_EQ(r.recs[1].sources, std::vector<u32>{kS1});
  platform::advance(10000);
  clear_sent();
  report(kH1, {{4, kG, {kS1}}});
  ASSERT_EQ(owner_.sent.size(), 1u);
  r = decode(owner_.sent[0]);
  ASSERT_EQ(r.recs.size(), 1u);
  // A change of mode is sent as one record with the complete new list instead of the differences.
  EXPECT_EQ(r.recs[0].type, IGMPV3_CHANGE_TO_EXCLUDE);
  EXPECT_EQ(r.recs[0].sources, std::vector<u32>{kS1});
}

TEST_F(Igmp, ForwardingToPorts) {
  make(&kBridge);
  int p1, p2;
  // Port p1 takes only S1. Port p2 has two members, one that takes everything and one that blocks
  // S2.
  report(kH1, {{1, kG, {kS1}}}, &p1);
  report(kH2, {{2, kG, {}}}, &p2);
  report(kH3, {{2, kG, {kS2}}}, &p2);
  EXPECT_EQ(igmpcompr_forward_ok(owner_.inst, be(kG), be(kS1)), 1);
  sk_buff* skb = skb_of({1, 2, 3});
  EXPECT_EQ(igmpcompr_forward(owner_.inst, be(kG), be(kS1), skb, nullptr), 0);
  // One delivery for each port, not for each member. The first port gets a clone and the last the
  // original, so the caller's buffer is used up when forward returns 0.
  ASSERT_EQ(owner_.mc.size(), 2u);
  EXPECT_EQ(owner_.mc[0].first, &p1);
  EXPECT_NE(owner_.mc[0].second, skb);
  EXPECT_EQ(owner_.mc[1].first, &p2);
  EXPECT_EQ(owner_.mc[1].second, skb);
  // Nobody takes S2 from port 1's INCLUDE {S1}; port 2's members pass it.
  for (auto& m : owner_.mc) kfree_skb(m.second);
  owner_.mc.clear();
  const u64 allocs = platform::alloc_total_count();
  EXPECT_EQ(igmpcompr_forward_ok(owner_.inst, be(kG + 1), be(kS1)), 0);
  skb = skb_of({1});
  const u64 after_skb = platform::alloc_total_count();
  // On -1 the buffer stays with the caller, which is why the next call can pass the same one.
  EXPECT_EQ(igmpcompr_forward(owner_.inst, be(kG + 1), be(kS1), skb, nullptr), -1);
  // p1 includes only S1 and drops out; on p2 it is enough that one of the two members accepts S2.
  EXPECT_EQ(igmpcompr_forward(owner_.inst, be(kG), be(kS2), skb, nullptr), 0);
  EXPECT_EQ(platform::alloc_total_count(), after_skb);  // one port: no clone, no allocation
  // Shows that the counter does move when a buffer is allocated, so the equality above means
  // something.
  EXPECT_GT(after_skb, allocs);
  ASSERT_EQ(owner_.mc.size(), 1u);
  EXPECT_EQ(owner_.mc[0].first, &p2);
  // Notifications: joins, then a change.
  ASSERT_GE(owner_.notes.size(), 3u);
  EXPECT_EQ(owner_.notes[0], std::make_pair(kG, MCNOTIFY_JOIN));
}

// Forward-only instances send no change reports; their groups go once
// nobody wants them.
TEST_F(Igmp, ForwardOnlyGroupGoesWithItsLastMember) {
  make(&kBridge);
  join(kH1, kG);
  // With no leave to repeat upstream, the group can go at once instead of waiting for a timer.
  lan(ipv4(kH1, ip(224, 0, 0, 2), v12(0x17, kG)));
  EXPECT_EQ(group(kG), nullptr);
  EXPECT_EQ(owner_.inst->ngroups, 0u);
  join(kH1, kG);
  platform::advance(u64(owner_.inst->group_interval) * 1000 + 100);
  EXPECT_EQ(owner_.inst->ngroups, 0u);
  // Join and leave twice over: once by the leave message, once by expiry.
  ASSERT_EQ(owner_.notes.size(), 4u);
  EXPECT_EQ(owner_.notes[1], std::make_pair(kG, MCNOTIFY_LEAVE));
}

// A group just left answers no query while its leave is still being
// repeated: a report would join it upstream again.
TEST_F(Igmp, LeftGroupAnswersNoQuery) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    make(&kCore, ip(192, 168, 1, 1));
    igmpcompr_set_igmp_params(owner_.inst, version, 2, 125);
    join(kH1, kG);
    platform::advance(10000);
    lan(ipv4(kH1, ip(224, 0, 0, 2), v12(0x17, kG)));  // the leave's first report
    ASSERT_NE(group(kG), nullptr);
    // Robustness 2 means two leave reports; the first is out, one is still owed, and the group
    // stays in the table until then.
    ASSERT_EQ(group(kG)->repcnt, 1u);
    clear_sent();
    const std::vector<u8> query = version == 3 ? v3query(kG, 10, 2, 125) : v12(0x11, kG, version == 2 ? 10 : 0);
    up(ipv4(ip(10, 0, 0, 254), kG, query));
    // Takes the direct route to a report as well, so that both it and the timer started by the
    // query are covered.
    igmp_trigger_all_reports(owner_.inst);
    for (const auto& p : owner_.sent) EXPECT_NE(decode(p).type, version == 1 ? 0x12 : 0x16);
    // A version 3 report may still go out, since the repeated leave is one, but its record has to
    // be the change to INCLUDE.
    for (const auto& p : owner_.sent) EXPECT_TRUE(decode(p).type != 0x22 || decode(p).recs[0].type == IGMPV3_CHANGE_TO_INCLUDE);
    // The version 2 and 3 queries allow 1 s, so an answer scheduled by them would have been sent
    // by now.
    platform::advance(1000);
    for (const auto& p : owner_.sent) EXPECT_NE(decode(p).type, version == 1 ? 0x12 : 0x16);
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
    clear_sent();
  }
}

TEST_F(Igmp, LeaveAllByVersion) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    make(&kCore, ip(192, 168, 1, 1));
    igmpcompr_set_igmp_params(owner_.inst, version, 2, 125);
    join(kH1, kG);
    join(kH1, kG + 1);
    platform::advance(10000);
    clear_sent();
    igmp_trigger_all_leave(owner_.inst);
    // Version 1 has no leave message, version 2 needs one for each group, and version 3 puts both
    // groups into one report.
    const size_t want = version == 1 ? 0 : version == 2 ? 2 : 1;
    ASSERT_EQ(owner_.sent.size(), want);
    if (version == 3) {
      EXPECT_EQ(decode(owner_.sent[0]).recs.size(), 2u);
    }
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
    clear_sent();
  }
}

TEST_F(Igmp, GroupsView) {
  make(&kBoth);
  int port;
  std::vector<u32> many;
  for (u32 i = 0; i < 30; i++) many.push_back(ip(10, 9, 0, u8(100 + i)));
  report(kH1, {{1, kG, many}}, &port);
  report(kH2, {{2, kG + 256, {kS1}}});
  const std::string text = proc("groups");
  // 21 addresses leave fewer than 20 of the 256 bytes.
  std::string cut = "INCLUDE(";
  // "INCLUDE(" takes 8 characters, the first address 10 and the other twenty 11 each: 238 in all,
  // which leaves 18 of the 256.
  for (u32 i = 0; i < 21; i++) cut += (i ? ",10.9.0." : "10.9.0.") + std::to_string(100 + i);
  cut += "...)";
  // The second change report was the first group's last one.
  EXPECT_NE(text.find("239.1.1.1       01:00:5e:01:01:01 tos 0x0 repcnt 0\n"
                      "   192.168.1.10 port "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" " + cut + "\n   => " + cut + "\n   < 10.9.0.100 #inc 1 #excl 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("239.1.2.1       01:00:5e:01:02:01 tos 0x0 repcnt 1\n"
                      "   192.168.1.11 EXCLUDE(10.0.0.1)\n"
                      "   => EXCLUDE(10.0.0.1) (old INCLUDE())\n"
                      "   < 10.0.0.1 #inc 0 #excl 1\n"),
            std::string::npos)
      << text;
  // The 31 sources are the 30 of the first group and one of the second. No notification is
  // allocated because kBoth has no callback for state changes.
  EXPECT_EQ(proc("stats"),
            "                             Alloc       Free     Failed\n"
            "group_stats           :          2          0          0\n"
            "groupmember_stats     :          2          0          0\n"
            "groupsource_stats     :         31          0          0\n"
            "notify_stats          :          0          0          0\n");
}

TEST_F(Igmp, LockedOperationsWarnWithoutTheLock) {
  make(&kCore);
  // The call is made without igmpcompr_lock() on purpose: it still returns the group, but logs one
  // warning.
  EXPECT_NE(mcgroup_find_or_add(owner_.inst, be(kG)), nullptr);
  EXPECT_EQ(log_count("lan/igmpcompr.h::mcgroup_find_or_add(): not holding lock"), 1u);
}

// Our reports as tshark reads them: types, destinations, router alert,
// TTL 1 and checksums, with no expert warning.
TEST_F(Igmp, TsharkDecodesOurReports) {
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  // The packets of kCore begin with the IP header, so the capture has to be of the raw IP type.
  platform::testing::PcapFile pcap(platform::testing::kPcapRawIp);
  for (int version : {1, 2, 3}) {
    make(&kCore, ip(192, 168, 1, 1));
    igmpcompr_set_igmp_params(owner_.inst, version, 2, 125);
    // Each change is reported in full before the next one.
    join(kH1, kG);
    platform::advance(10000);
    report(kH1, {{1, kG + 1, {kS1, kS2}}});
    platform::advance(10000);
    report(kH1, {{5, kG + 1, {kS3}}, {6, kG + 1, {kS1}}});
    platform::advance(10000);
    report(kH2, {{4, kG + 2, {kS1}}});
    platform::advance(10000);
    report(kH2, {{3, kG + 2, {kS2}}});
    join(kH3, kG + 3);
    lan(ipv4(kH1, ip(224, 0, 0, 2), v12(0x17, kG)));
    platform::advance(10000);
    // Record types 1 and 2 state the current mode and are sent only in answer to a query; without
    // this step the set of record types at the end would lack them.
    if (version == 3) {  // current-state records answer a query
      up(ipv4(ip(10, 0, 0, 254), ip(224, 0, 0, 1), v3query(0, 10, 2, 125)));
      platform::advance(1000);
    }
    for (const auto& p : owner_.sent) pcap.add(p);
    clear_sent();
    igmpcompr_exit(owner_.inst);
    owner_.inst = nullptr;
  }
  const std::string file = platform::testing::temp_file("igmp.pcap");
  ASSERT_TRUE(pcap.write(file));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + file +
      " -o ip.check_checksum:TRUE -T fields -E occurrence=a -E aggregator=/ "
      "-e igmp.type -e ip.dst -e ip.ttl -e ip.opt.type -e ip.checksum.status -e igmp.checksum.status "
      "-e igmp.record_type -e _ws.expert.severity 2>&1");
  std::set<std::string> types, records;
  // One line for each packet. Standard error is merged into the output, so a stray message from
  // tshark also breaks the count.
  ASSERT_EQ(lines.size(), pcap.count()) << file;
  for (const std::string& l : lines) {
    const auto f = platform::testing::split_tabs(l);
    ASSERT_GE(f.size(), 7u) << l;
    types.insert(f[0] + ">" + f[1]);
    EXPECT_EQ(f[2], "1") << l;
    // Version 1 reports are excepted because they carry no router alert option.
    if (f[0] != "0x12") {
      EXPECT_EQ(f[3].substr(0, 3), "148") << l;  // router alert
    }
    EXPECT_EQ(f[4], "1") << l;  // good
    EXPECT_EQ(f[5], "1") << l;
    // A report with several records has its types joined by "/". They are single digits, so
    // picking out the digits one by one is enough.
    if (f.size() > 6)
      for (char c : f[6])
        if (c >= '0' && c <= '9') records.insert(std::string(1, c));
    if (f.size() > 7) {
      EXPECT_EQ(f[7], "") << l;
    }
  }
  // Reports of versions 1 and 2 go to the group they name, while leaves and version 3 reports go
  // to fixed addresses.
  EXPECT_EQ(types, (std::set<std::string>{"0x12>239.1.1.1", "0x12>239.1.1.2", "0x12>239.1.1.3", "0x12>239.1.1.4",
                                          "0x16>239.1.1.1", "0x16>239.1.1.2", "0x16>239.1.1.3", "0x16>239.1.1.4", "0x17>224.0.0.2", "0x22>224.0.0.22"}));
  records.erase("");
  EXPECT_EQ(records, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
}

}  // namespace
