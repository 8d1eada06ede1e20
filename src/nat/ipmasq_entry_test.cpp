// The NAT table: buckets, trees, lookups in their order, constructors and
// their failures, the trimming of crowded mappings.
#include <cstring>
#include <set>
#include <string>

#include "nat/ipmasq_testing.h"
#include "datapipe/ipmasq_tree.h"
#include "platform/random.h"

namespace nattest {
namespace {

TEST(IpmasqHash, BucketsAsTheViewsPrintThem) {
  // h = a ^ a>>16 ^ port; (h ^ h>>8 ^ proto) & 0xfff
  const struct {
    be32 a;
    u16 port;
    u8 proto;
    u32 want;
  } rows[] = {
      {ip(192, 168, 178, 20), 5060, 17, ((0xC0A8B214u ^ 0xC0A8u ^ 5060u) ^ ((0xC0A8B214u ^ 0xC0A8u ^ 5060u) >> 8) ^ 17u) & 0xfff},
      {ip(0, 0, 0, 0), 0, 6, 6},
      {ip(10, 0, 0, 1), 0xffff, 47, ((0x0A000001u ^ 0x0A00u ^ 0xffffu) ^ ((0x0A000001u ^ 0x0A00u ^ 0xffffu) >> 8) ^ 47u) & 0xfff},
  };
  for (const auto& r : rows) EXPECT_EQ(ipmasq_hash(r.a, r.port, r.proto), r.want);
  EXPECT_EQ(ipmasq_addrhash(ip(192, 168, 178, 20)), (0xC0A8B214u ^ 0xC0A8u) & 0xff);
  const u32 h = (0xCB007107u & 0xffff) + 0xC6336401u, h2 = 53u ^ h ^ (h >> 16);
  EXPECT_EQ(ipmasq_dsthash(kRemote, 53, 17, kMasq), (h2 ^ (h2 >> 8) ^ 17u) & 0xfff);
}

// The tree stays balanced and ordered through random inserts and removals.
struct Node {
  Node* l = nullptr;
  Node* r = nullptr;
  u32 b = 1;
  u32 key = 0;
};
struct NodeTr {
  static Node*& link(Node* n, int d) { return d ? n->r : n->l; }
  static u32& bal(Node* n) { return n->b; }
  static int cmp(const Node* a, const Node* b) { return a->key < b->key ? -1 : a->key > b->key; }
};
using NodeAvl = ipmasq_tree::Avl<Node, NodeTr>;

TEST_F(NatTest, TreesStayBalancedThroughRandomChanges) {
  std::vector<Node> nodes(2000);
  Node* root = nullptr;
  std::set<u32> in;
  for (u32 i = 0; i < nodes.size(); i++) nodes[i].key = i;
  for (int step = 0; step < 20000; step++) {
    Node* n = &nodes[prandom_u32() % nodes.size()];
    if (in.count(n->key)) {
      ASSERT_EQ(NodeAvl::remove(&root, n, "t"), 0);
      in.erase(n->key);
    } else {
      ASSERT_EQ(NodeAvl::insert(&root, n, "t"), 0);
      in.insert(n->key);
    }
    if (step % 97 == 0) {
      const int h = NodeAvl::check(root);
      ASSERT_GE(h, 0) << "step " << step;
      ASSERT_LE(h, 16) << "height of " << in.size() << " nodes";
    }
  }
  Node dup;
  dup.key = *in.begin();
  EXPECT_EQ(NodeAvl::insert(&root, &dup, "t"), 1) << "an equal key leaves the tree alone";
  Node absent;
  absent.key = 99999;
  EXPECT_EQ(NodeAvl::remove(&root, &absent, "masq_delete_nolock"), -1);
  EXPECT_EQ(count_lines("masq_delete_nolock: item not found"), 1u);
  nodes[*in.begin()].b = 7;
  Node probe;
  probe.key = 100000;
  root = &nodes[*in.begin()];
  nodes[*in.begin()].l = nodes[*in.begin()].r = nullptr;
  EXPECT_EQ(NodeAvl::insert(&root, &probe, "masq_insert_nolock"), -1);
  EXPECT_EQ(count_lines("FATAL: masq_insert_nolock: illegal balance"), 1u);
}

TEST_F(NatTest, RemoteEndpointsShareOrSplitTheirMapping) {
  // Normal NAT: one mapping, one masquerading port, an entry per remote.
  ipmasqentry* a = ipmasq_new_simple(mod, 17, kHost, 5000, ip(203, 0, 113, 1), 3478, nullptr);
  ipmasqentry* b = ipmasq_new_simple(mod, 17, kHost, 5000, ip(203, 0, 113, 2), 3478, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mapping, b->mapping);
  EXPECT_EQ(a->wire_masq_port, b->wire_masq_port);
  EXPECT_FALSE(a->flags & IPMASQ_F_SYMMETRIC);
  EXPECT_EQ(atomic_read(&a->mapping->entries), 2);
  // DNS from a high port: symmetric, each server its own port.
  ipmasqentry* c = ipmasq_new_simple(mod, 17, kHost, 5001, ip(203, 0, 113, 1), 53, nullptr);
  ipmasqentry* d = ipmasq_new_simple(mod, 17, kHost, 5001, ip(203, 0, 113, 2), 53, nullptr);
  ASSERT_TRUE(c && d);
  EXPECT_TRUE(c->flags & IPMASQ_F_SYMMETRIC);
  EXPECT_EQ(c->mapping, d->mapping);
  EXPECT_EQ(c->mapping->masq_port, 0);
  EXPECT_EQ(atomic_read(&st->symmetric_mappings), 1);
  EXPECT_EQ(atomic_read(&st->extern_entries), 2);
  // Each answers its own inbound packets through its destination.
  for (ipmasqentry* e : {c, d}) {
    ipmasqentry* in = ipmasq_in_get(mod, 17, e->remote_addr, 53, kMasq, e->wire_masq_port);
    EXPECT_EQ(in, e);
    if (in) ipmasq_put(in);
  }
  for (ipmasqentry* e : {a, b, c, d}) ipmasq_put(e);
}

TEST_F(NatTest, WhichFirstPacketsGetSymmetricPorts) {
  int forward = 0;
  pcp44_forward_hook = [](datapipe*, u8, be32, u16) { return 1; };
  // protocol, internal port, remote port, PCP forward, symmetric?, low, high
  const struct {
    u8 proto;
    u16 iport, rport;
    bool pcp, symmetric;
    u16 low, high;
  } rows[] = {
      {17, 1024, 53, false, true, 61098, 65195},  {17, 1023, 53, false, false, 0, 0},
      {17, 2000, 3478, false, false, 0, 0},       {6, 40000, 443, false, true, 59049, 65195},
      {6, 40001, 443, true, false, 0, 0},
  };
  for (const auto& r : rows) {
    pcp44_forward_hook = r.pcp ? +[](datapipe*, u8, be32, u16) { return 1; } : nullptr;
    for (int k = 0; k < 40; k++) {
      ipmasqentry* e = ipmasq_new_simple(mod, r.proto, kHost, r.iport, ip(203, 0, 113, u32(k + 1)), r.rport, nullptr);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(bool(e->flags & IPMASQ_F_SYMMETRIC), r.symmetric) << int(r.proto) << " " << r.iport << "->" << r.rport;
      if (r.symmetric) {
        EXPECT_GE(e->wire_masq_port, r.low);
        EXPECT_LE(e->wire_masq_port, r.high);
      }
      ipmasq_put(e);
      forward++;
    }
  }
  EXPECT_GT(forward, 0);
  // A pipe that does not masquerade never goes symmetric.
  dp->nat.mode = DP_NAT_TRANSPARENT;
  ipmasqentry* e = ipmasq_new_simple(mod, 6, kHost, 40002, kRemote, 443, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->flags & IPMASQ_F_SYMMETRIC);
  EXPECT_TRUE(e->flags & IPMASQ_F_KEEPADDR);
  EXPECT_EQ(e->masq_addr, kHost);
  ipmasq_put(e);
}

TEST_F(NatTest, OpenRemoteAddressAnswersInboundButNotOutGet) {
  // A UDP entry made with no masquerading port is open to any address.
  ipmasqentry* open = ipmasq_new(mod, 17, kHost, 6000, kRemote, 9000, be32{}, 0, 0, nullptr);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->flags & IPMASQ_F_RADDR_OPEN);
  EXPECT_EQ(open->remote_addr, be32{});
  const u16 mport = open->wire_masq_port;
  for (be32 from : {kRemote, ip(8, 8, 8, 8), ip(1, 2, 3, 4)}) {
    ipmasqmapping* m = nullptr;
    ipmasqentry* e = masq_in_get(st, 17, from, 9000, kMasq, mport, &m);
    EXPECT_EQ(e, open);
    EXPECT_EQ(m, open->mapping);
    if (e) ipmasq_put(e);
  }
  ipmasqentry* none = masq_in_get(st, 17, kRemote, 9001, kMasq, mport, nullptr);
  EXPECT_EQ(none, nullptr) << "the remote port still counts";
  EXPECT_EQ(ipmasq_out_get(mod, 17, kHost, 6000, kRemote, 9000), nullptr);
  // An exact entry beside it comes first, and out_get finds it.
  ipmasqentry* exact = ipmasq_new_with_mapping(mod, open->mapping, kRemote, 9000, 0, nullptr);
  ASSERT_NE(exact, nullptr);
  ipmasqentry* e = masq_in_get(st, 17, kRemote, 9000, kMasq, mport, nullptr);
  EXPECT_EQ(e, exact);
  if (e) ipmasq_put(e);
  e = ipmasq_out_get(mod, 17, kHost, 6000, kRemote, 9000);
  EXPECT_EQ(e, exact);
  if (e) ipmasq_put(e);
  e = masq_out_get(mod, 17, kHost, 6000, ip(9, 9, 9, 9), 9000, be32{}, 0, nullptr);
  EXPECT_EQ(e, open) << "the outbound lookup of a gateway may take the open entry";
  if (e) ipmasq_put(e);
  // Learning the remote endpoint closes it.
  ipmasq_set_dst(open, ip(9, 9, 9, 9), 9000);
  EXPECT_FALSE(open->flags & IPMASQ_F_RADDR_OPEN);
  EXPECT_EQ(open->mapping->open_raddr, 0);
  EXPECT_EQ(ipmasq_entry_tree_check(open->mapping), 2);
  ipmasq_put(open);
  ipmasq_put(exact);
}

TEST_F(NatTest, FailedEntryReleasesAFreshMappingOnlyInNewSimple) {
  // The flow is the entry's last allocation: fail it and nothing else.
  auto fail_flow = [&](auto make) {
    for (u64 n = 1; n < 10; n++) {
      platform::alloc_fail_nth(n);
      ipmasqentry* e = make();
      platform::alloc_fail_nth(0);
      if (e) {
        ipmasq_put(e);
        flush();
        continue;
      }
      if (count_lines("ipmasq_add_entry: flow_create failed.")) return true;
      flush();
    }
    return false;
  };
  ASSERT_TRUE(fail_flow([&] { return ipmasq_new_simple(mod, 17, kHost, 7000, kRemote, 3478, nullptr); }));
  EXPECT_EQ(atomic_read(&st->mappings), 0) << "new_simple gives back the mapping it made";
  EXPECT_EQ(st->portmng[1].freeports, 8196u);
  prints.clear();
  ASSERT_TRUE(fail_flow([&] { return ipmasq_new(mod, 17, kHost, 7001, kRemote, 3478, be32{}, 0, 0, nullptr); }));
  EXPECT_EQ(atomic_read(&st->mappings), 1) << "ipmasq_new keeps it for the next try";
  ipmasqmapping* m = mapping_getopenbysrc_nolock(st, 17, kHost, 7001, be32{}, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state_letter, '0');
  ipmasqentry* e = ipmasq_new(mod, 17, kHost, 7001, kRemote, 3478, be32{}, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mapping, m);
  EXPECT_EQ(m->state_letter, 'I');
  ipmasq_put(e);
}

// A fresh mapping another maker has linked but not yet taken (a PCP MAP
// between its port and its owner) is not new_simple's to release when an
// outbound flow of the same endpoint cannot get its entry: it stays for
// its maker.
TEST_F(NatTest, FailedEntryLeavesAFreshMappingItFoundToItsMaker) {
  ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, 7000, kMasq, 0, IPMASQ_F_INBOUND, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->state_letter, '0');
  st->max_entries = 0;  // every new entry refused
  EXPECT_EQ(ipmasq_new_simple(mod, 17, kHost, 7000, kRemote, 3478, nullptr), nullptr);
  EXPECT_EQ(atomic_read(&st->mappings), 1);
  EXPECT_EQ(m->state_letter, '0');
  st->max_entries = IPMASQ_MAX_ENTRIES;
  ipmasqentry* e = ipmasq_new_with_mapping(mod, m, kRemote, 3478, 0, nullptr);
  ASSERT_NE(e, nullptr);
  ipmasq_put(e);
}

TEST_F(NatTest, EveryAllocationFailureLeavesNothing) {
  // Each allocation site of the constructors in turn; the fixture's leak
  // check sees what a failure would leave.
  for (u64 n = 1; n < 12; n++) {
    platform::alloc_fail_nth(n);
    ipmasqentry* e = ipmasq_new_simple(mod, 6, kHost, 40000, kRemote, 80, nullptr);
    ipmasqentry* f = ipmasq_new(mod, 17, kHost, 7002, kRemote, 3478, be32{}, 0, 0, nullptr);
    platform::alloc_fail_nth(0);
    if (e) ipmasq_put(e);
    if (f) ipmasq_put(f);
    flush();
    EXPECT_EQ(atomic_read(&st->mappings), 0) << n;
    EXPECT_EQ(atomic_read(&st->entries), 0) << n;
  }
}

// Mappings crowding one bucket of the source hash: each is found by both
// hashes through additions, releases and a re-keying, a released or moved
// one no more, and each bucket's filter word is exactly its chain's bits
// (a bit left over would only cost walks, a bit missing would lose
// mappings).
TEST_F(NatTest, CrowdedBucketsFindEveryMappingThroughChanges) {
  // Tables of one way: a bucket is one chain.
  ASSERT_EQ(ipmasq_tables_size(st, IPMASQ_HASH_SIZE), 0);
  ASSERT_EQ(st->hash_slots, u32(IPMASQ_HASH_SIZE));
  const u32 bucket = ipmasq_hash(kHost, 20000, 17);
  std::vector<u16> ports;
  for (u32 p = 20000; p < 65536 && ports.size() < 10; p++)
    if (ipmasq_hash(kHost, u16(p), 17) == bucket) ports.push_back(u16(p));
  ASSERT_EQ(ports.size(), 10u);
  std::vector<ipmasqmapping*> maps;
  for (u16 p : ports) {
    maps.push_back(ipmasq_mapping_add(mod, 17, kHost, p, kMasq, 0, 0, nullptr));
    ASSERT_NE(maps.back(), nullptr);
    ASSERT_EQ(maps.back()->masq_port, p) << "the free internal port is kept";
  }
  auto filters_exact = [&] {
    for (u32 b = 0; b < st->hash_slots; b++) {
      u64 src = 0, masq = 0;
      for (const ipmasqmapping* m = st->srchash[b]; m; m = m->src_next)
        src |= ipmasq_chain_bit(m->internal_addr, m->internal_port, m->protocol);
      for (const ipmasqmapping* m = st->masqhash[b]; m; m = m->masq_next)
        masq |= ipmasq_chain_bit(m->masq_addr, m->masq_port, m->protocol);
      if (st->srcfilter[b] != src || st->masqfilter[b] != masq) return false;
    }
    return true;
  };
  std::vector<ipmasqmapping*> by_masq = maps;
  auto check = [&](const char* when) {
    SpinLockBh g(&mod->lock);
    for (size_t i = 0; i < maps.size(); i++) {
      EXPECT_EQ(mapping_getopenbysrc_nolock(st, 17, kHost, ports[i], kMasq, 0), maps[i]) << when << " " << i;
      EXPECT_EQ(mapping_getopenbymasq_nolock(st, 17, kMasq, ports[i]), by_masq[i]) << when << " " << i;
    }
    EXPECT_TRUE(filters_exact()) << when;
  };
  check("all added");
  {
    SpinLockBh g(&mod->lock);
    for (size_t i = 0; i < maps.size(); i += 3) {
      ipmasq_mapping_free_nolock(maps[i]);
      maps[i] = by_masq[i] = nullptr;
    }
  }
  check("every third released");
  {
    // The port learnt by a mapping whose internal port was open moves it
    // in the source hash the same way.
    SpinLockBh g(&mod->lock);
    ipmasqmapping* m = maps[1];
    ipmasq_mapping_unhash_nolock(m);
    m->internal_port = 40000;
    mapping_hash_nolock(m);
    EXPECT_EQ(mapping_getopenbysrc_nolock(st, 17, kHost, 40000, kMasq, 0), m);
    maps[1] = nullptr;  // by_masq keeps it: its masquerading port stays
  }
  check("one re-keyed");
  SpinLockBh g(&mod->lock);
  for (ipmasqmapping* m : by_masq)
    if (m) ipmasq_mapping_free_nolock(m);
  EXPECT_TRUE(filters_exact());
  EXPECT_EQ(st->srcfilter[bucket], 0u);
}

TEST_F(NatTest, ThousandAndFirstEntryTrimsTheTwelveOldestIdle) {
  ipmasqmapping* m = ipmasq_mapping_add(mod, 17, kHost, 8000, kMasq, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  ipmasqentry* busy = nullptr;
  for (u32 i = 0; i < 1000; i++) {
    ipmasqentry* e = ipmasq_new_with_mapping(mod, m, cpu_to_be32(0x0A000000u + i), 9000, 0, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ipmasq_set_expire(e, 300), 0);
    if (i == 3)
      busy = e;  // held: not idle
    else
      ipmasq_put(e);
  }
  EXPECT_EQ(ipmasq_entry_tree_check(m) > 0, true);
  ipmasqentry* last = ipmasq_new_with_mapping(mod, m, cpu_to_be32(0x0B000000u), 9000, 0, nullptr);
  ASSERT_NE(last, nullptr);
  std::vector<ipmasqentry*> order = entries_of(m);
  int now = 0;
  for (size_t i = 0; i < order.size(); i++) {
    const bool want = i < 13 && order[i] != busy;
    EXPECT_EQ(order[i]->timeout == -1, want) << i;
    now += order[i]->timeout == -1;
  }
  EXPECT_EQ(now, 12);
  platform::advance(600);
  EXPECT_EQ(atomic_read(&m->entries), 1001 - 12);
  ipmasq_put(busy);
  ipmasq_put(last);
}

}  // namespace
}  // namespace nattest

namespace nattest {
namespace {

// A test gateway for UDP 5060 and one chosen by content, with counters.
struct AppLog {
  int bind = 0, unbind = 0, matching = 0;
};
AppLog g_app;
int app_bind(masqapp*, ipmasqentry*) { return ++g_app.bind, 0; }
void app_unbind(masqapp*, ipmasqentry*) { g_app.unbind++; }
int app_matching(masqapp*, ipmasqentry* e) { return ++g_app.matching, e->remote_port == 7777; }
const masqapp_ports sip_ports[] = {{5060, 0}, {5070, 5080}, {0, 0}};

class NatApps : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    g_app = {};
    sip = {};
    sip.name = "sip";
    sip.protocol = 17;
    sip.ports = sip_ports;
    sip.bind = app_bind;
    sip.unbind = app_unbind;
    content = {};
    content.name = "content-chosen";
    content.protocol = 17;
    content.bind = app_bind;
    content.unbind = app_unbind;
    content.matching = app_matching;
    sip.next = &content;
    allapps = &sip;
  }
  void TearDown() override {
    allapps = nullptr;
    NatTest::TearDown();
  }
  masqapp sip, content;
};

TEST_F(NatApps, GatewaysBindByPortOrContentAndReportTheirName) {
  const struct {
    u16 rport;
    const char* app;
  } rows[] = {{5060, "sip"}, {5075, "sip"}, {5081, nullptr}, {7777, "content-chosen"}, {53, nullptr}};
  for (const auto& r : rows) {
    ipmasqentry* e = ipmasq_new(mod, 17, kHost, 4000, kRemote, r.rport, kMasq, 4000, IPMASQ_F_FIXED_MASQPORT, nullptr);
    ASSERT_NE(e, nullptr);
    const char* name = ipmasq_app_name(e);
    EXPECT_STREQ(name ? name : "(none)", r.app ? r.app : "(none)") << r.rport;
    conninfo ci;
    ep2conntrack(e, &ci);
    EXPECT_EQ(std::string(ci.appname, strnlen(ci.appname, sizeof ci.appname)), r.app ? r.app : "");
    EXPECT_EQ(ci.valid, 1);
    EXPECT_EQ(ci.masq_port, 4000);
    ipmasq_put(e);
  }
  EXPECT_EQ(g_app.bind, 3);
  EXPECT_EQ(g_app.unbind, 3);
  EXPECT_EQ(ipmasq_normal_app_get(17, 5060), &sip);
  EXPECT_EQ(ipmasq_normal_app_get(6, 5060), nullptr);
  // Without memory for its data the entry works without its gateway.
  for (u64 n = 1; n < 8; n++) {
    platform::alloc_fail_nth(n);
    ipmasqentry* e = ipmasq_new(mod, 17, kHost, 4001, kRemote, 5060, kMasq, 4001, IPMASQ_F_FIXED_MASQPORT, nullptr);
    platform::alloc_fail_nth(0);
    if (e && !e->appldata) {
      EXPECT_EQ(count_lines("app_bind(sip): no memory"), 1u);
      ipmasq_put(e);
      return;
    }
    if (e) ipmasq_put(e);
    flush();
  }
  ADD_FAILURE() << "the gateway data allocation was never reached";
}

struct AddrReports {
  std::vector<std::string> lines;
};
void addr_report(be32 a, u32 count, u8 inbound, void* arg) {
  static_cast<AddrReports*>(arg)->lines.push_back(std::to_string(be32_to_cpu(a) & 0xff) + ":" + std::to_string(count) +
                                                  (inbound ? " in" : ""));
}

TEST_F(NatTest, AddressRecordsCountMappingsAndReport) {
  AddrReports rep;
  st->srcaddr_report = addr_report;
  st->srcaddr_report_arg = &rep;
  ipmasqentry* a = ipmasq_new_simple(mod, 17, kHost, 3000, kRemote, 3478, nullptr);
  ipmasqentry* b = ipmasq_new_simple(mod, 17, kHost, 3001, kRemote, 3478, nullptr);
  ipmasqentry* c = ipmasq_new(mod, 6, ip(192, 168, 178, 21), 80, kRemote, 4000, kMasq, 80,
                              IPMASQ_F_FIXED_MASQPORT | IPMASQ_F_INBOUND, nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->mapping->addrinfo, b->mapping->addrinfo);
  EXPECT_EQ(a->mapping->addrinfo->use, 2u);
  for (ipmasqentry* e : {a, b, c}) ipmasq_put(e);
  EXPECT_EQ(rep.lines, (std::vector<std::string>{"20:1", "20:2", "21:1 in", "20:1", "20:0", "21:0 in"}));
  for (ipmasqaddrinfo* r : st->addrhash) EXPECT_EQ(r, nullptr);
}

TEST_F(NatTest, NolockOperationsWarnWithoutTheLock) {
  ipmasqentry* e = ipmasq_new_simple(mod, 17, kHost, 3002, kRemote, 3478, nullptr);
  ASSERT_NE(e, nullptr);
  ipmasq_hold(e);
  ipmasq_put_nolock(e);
  EXPECT_EQ(log_count("ipmasq::ipmasq_put_nolock(): not holding lock"), 1u);
  ipmasq_put(e);
}

}  // namespace
}  // namespace nattest

namespace nattest {
namespace {

TEST_F(NatTest, GreEntriesAreFoundByRemoteAddress) {
  // PPTP data: one GRE mapping with a call port, an entry per server.
  ipmasqentry* a = ipmasq_new(mod, 47, kHost, 0, ip(203, 0, 113, 1), 100, kMasq, 0, IPMASQ_F_GRE_CALLPORT, nullptr);
  ASSERT_NE(a, nullptr);
  ipmasqentry* b = ipmasq_new_with_mapping(mod, a->mapping, ip(203, 0, 113, 2), 200, 0, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->mapping->flags & IPMASQ_F_MANAGED_PORT);
  EXPECT_EQ(st->portmng[4].freeports, 8195u) << "GREPPTP";
  const u16 call = a->wire_masq_port;
  for (ipmasqentry* want : {a, b}) {
    ipmasqentry* in = ipmasq_in_get(mod, 47, want->remote_addr, 0, kMasq, call);
    EXPECT_EQ(in, want) << "by remote address, whatever the remote call id";
    if (in) ipmasq_put(in);
    ipmasqentry* out = masq_out_get(mod, 47, kHost, 0, want->remote_addr, want->remote_port, be32{}, 0, nullptr);
    EXPECT_EQ(out, want);
    if (out) ipmasq_put(out);
  }
  EXPECT_EQ(ipmasq_in_get(mod, 47, ip(203, 0, 113, 3), 0, kMasq, call), nullptr);
  ipmasq_put(a);
  ipmasq_put(b);
}

TEST_F(NatTest, InternalPortOpenMappingsAnswerOnlyTheirOwnEntries) {
  // A listen-style mapping with internal port 0: out lookups for a concrete
  // internal port fall back to it only for entries that carry the flag.
  ipmasqentry* open =
      ipmasq_new(mod, 6, kHost, 0, kRemote, 21, kMasq, 0, IPMASQ_F_INTPORT_OPEN, nullptr);
  ASSERT_NE(open, nullptr);
  ipmasqentry* e = ipmasq_out_get(mod, 6, kHost, 3333, kRemote, 21);
  EXPECT_EQ(e, open);
  if (e) ipmasq_put(e);
  ipmasqmapping* m = nullptr;
  e = masq_out_get(mod, 6, kHost, 3333, kRemote, 21, be32{}, 0, &m);
  EXPECT_EQ(e, open);
  EXPECT_EQ(m, open->mapping);
  if (e) ipmasq_put(e);
  open->flags.fetch_and(~u32(IPMASQ_F_INTPORT_OPEN));
  e = ipmasq_out_get(mod, 6, kHost, 3333, kRemote, 21);
  EXPECT_EQ(e, nullptr);
  open->flags.fetch_or(IPMASQ_F_INTPORT_OPEN);
  // A port-0 mapping without the flag answers nothing for other ports.
  ipmasqentry* plain = ipmasq_new(mod, 17, kHost, 0, kRemote, 53, kMasq, 0, 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(masq_out_get(mod, 17, kHost, 4444, kRemote, 53, be32{}, 0, nullptr), nullptr);
  ipmasq_put(plain);
  ipmasq_put(open);
}

// A full table makes room by the oldest UDP or ICMP entry that never saw
// a reply; with none left the new entry is refused and counted. A replied
// UDP entry and TCP entries stay.
TEST_F(NatTest, FullTablePushesOutTheOldestUnrepliedThenRefuses) {
  st->max_entries = 4;
  auto make = [&](u8 proto, u16 iport) {
    ipmasqentry* e = ipmasq_new(mod, proto, kHost, iport, kRemote, 53, kMasq, 0, 0, nullptr);
    if (e) arm_and_let_go(e, 300);
    return e;
  };
  ipmasqentry* replied = make(17, 1000);
  ASSERT_NE(replied, nullptr);
  replied->flags.fetch_or(IPMASQ_F_ESTABLISHED);  // its first reply came
  ipmasqentry* icmp = make(1, 77);
  ASSERT_NE(make(17, 1001), nullptr);
  ASSERT_NE(make(6, 2000), nullptr);
  ASSERT_NE(icmp, nullptr);
  // Full: the ICMP echo (oldest unreplied), then UDP 1001 make room.
  ASSERT_NE(make(6, 2001), nullptr);
  EXPECT_EQ(ipmasq_in_get(mod, 1, kRemote, 53, kMasq, icmp->wire_masq_port), nullptr);
  ASSERT_NE(make(6, 2002), nullptr);
  EXPECT_EQ(st->entries_pushed_out, 2u);
  EXPECT_EQ(ct.deleted.load(), 2);
  // Only the replied UDP entry and TCP are left: refused.
  EXPECT_EQ(make(6, 2003), nullptr);
  EXPECT_EQ(make(17, 1002), nullptr);
  EXPECT_EQ(st->entries_refused, 2u);
  EXPECT_EQ(atomic_read(&st->entries), 4);
  ipmasqentry* still = masq_out_get(mod, 17, kHost, 1000, kRemote, 53, be32{}, 0, nullptr);
  EXPECT_EQ(still, replied);
  if (still) ipmasq_put(still);
  EXPECT_EQ(count_lines("ipmasq: table full (4 entries), 1 new entries refused"), 1u);
  EXPECT_EQ(count_lines("ipmasq: table full (4 entries), 2 new entries refused"), 1u);
}

}  // namespace
}  // namespace nattest
