/*
 * Drives whole packets through datapipes and checks what modules and owner get to see. Frames are
 * built byte by byte, sent in at the send or receive entry of a pipe, or handed straight to a
 * module instance, and the recording modules append strings to the global g_seen while the owner
 * logs its own events and keeps delivered packets. The fixture registers the module descriptors
 * before a pipe can name them, and at the end destroys the pipes before it frees the kept packets.
 * Later tests call single operations directly: turning a packet around, editing its bytes,
 * enabling trace points and deriving connection keys.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/skbsupport.h"
#include "platform/kskbtrace.h"

using dptest::DpTest;
using dptest::g_seen;
using dptest::Owner;
using Bytes = std::vector<u8>;

namespace {

// ---------------------------------------------------------------------------
// Frames.

Bytes ipv4(size_t total = 40, u8 proto = 17) {
  // The total must be at least 20, since the bytes up to index 19 are written. The header checksum
  // is left at zero.
  Bytes b(total, 0);
  b[0] = 0x45;
  put_be16(&b[2], u16(total));
  b[8] = 64;
  b[9] = proto;
  put_be32(&b[12], 0xC0000201);
  put_be32(&b[16], 0xC6336401);
  return b;
}

Bytes ipv6(size_t payload = 8, u8 nh = 17) {
  Bytes b(40 + payload, 0);
  b[0] = 0x60;
  // The IPv6 length field leaves out the 40 byte header: the default frame has 48 bytes and says
  // 8.
  put_be16(&b[4], u16(payload));
  b[6] = nh;
  b[7] = 64;
  b[8] = 0x20;
  b[9] = 0x01;
  b[24] = 0x20;
  b[25] = 0x01;
  // The last byte makes the destination differ from the source, which otherwise has the same
  // bytes.
  b[39] = 1;
  return b;
}

// The first argument is a copy, so the caller's bytes stay as they were.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes eth(u16 type, const Bytes& payload) {
  // The two addresses differ in their last byte, so a swap of them can be seen. The type goes in
  // high byte first.
  Bytes h = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, u8(type >> 8), u8(type)};
  return cat(h, payload);
}

Bytes pppoe(u16 ethtype, u16 pppproto, const Bytes& payload) {
  // Six bytes of PPPoE header are followed by two bytes of PPP protocol, so behind the Ethernet
  // header the payload starts at 14 + 8 = 22.
  Bytes h = {0x11, 0x00, 0x12, 0x34, 0, 0, u8(pppproto >> 8), u8(pppproto)};
  // The PPPoE length counts the PPP protocol too: 40 bytes of IP give 42.
  put_be16(&h[4], u16(payload.size() + 2));
  return eth(ethtype, cat(h, payload));
}

// ---------------------------------------------------------------------------
// Modules.

dp_module_struct mod_r4a = dptest::rec_module("r4a", DP_MODFLAG_IPV4);
// A second recorder for the same chain makes the order of passing visible.
dp_module_struct mod_r4b = dptest::rec_module("r4b", DP_MODFLAG_IPV4);
dp_module_struct mod_r6a = dptest::rec_module("r6a", DP_MODFLAG_IPV6);
// Joins the IPv4 chain but fills no handler slot, so packets have to be passed over it.
dp_module_struct mod_n4 = {.name = "n4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4};

// The handlers get no argument for the reason, so a test sets it here before it sends a packet.
u32 g_reason;
void drop_snd(dpmod* m, sk_buff* s) { dpmod_snd_packet_drop(m, s, g_reason); }
void drop_rcv(dpmod* m, sk_buff* s) { dpmod_rcv_packet_drop(m, s, g_reason); }
// Ends each packet it gets in either direction, with the reason found in g_reason at that moment.
dp_module_struct mod_d4 = {.name = "d4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = drop_snd,
                           .rcv_packet = drop_rcv};

// Answers without looking at its arguments, which lets the tests pass null for packet and id.
int query3(dpmod*, sk_buff*, ipfragid*) { return IPFRAG_REASM; }
dp_module_struct mod_q4 = {.name = "q4", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_fragquery = query3,
                           .rcv_fragquery = query3};

// Trace counters of every instance of the chain at the moment a module
// runs, from the head: high then low.
std::string trace_snapshot(dpmodchain* c) {
  // Each counter adds one digit, so positions line up only while every sum stays below 10. Both
  // trace pointers are followed unchecked, so every instance needs its trace points enabled first.
  std::string s;
  for (dpmod* m = c->head; m; m = m->next) {
    s += std::to_string(m->trace_high->nsent + m->trace_high->nreceived);
    s += std::to_string(m->trace_low->nsent + m->trace_low->nreceived);
  }
  return s;
}
// The snapshot is taken before the packet is passed on. It therefore shows the trace point on the
// way into this module as counted and the one on the way out as not yet counted.
void snap_snd(dpmod* m, sk_buff* s) {
  g_seen.push_back(trace_snapshot(m->chain));
  dpmod_snd_packet(m, s);
}
void snap_rcv(dpmod* m, sk_buff* s) {
  g_seen.push_back(trace_snapshot(m->chain));
  dpmod_rcv_packet(m, s);
}
dp_module_struct mod_t1 = {.name = "t1", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = snap_snd,
                           .rcv_packet = snap_rcv};
dp_module_struct mod_t2 = {.name = "t2", .ctxsize = 0, .flags = DP_MODFLAG_IPV4, .snd_packet = snap_snd,
                           .rcv_packet = snap_rcv};

// Owns the pipes and the owner object for one test. Tests may read a packet after handing it to a
// pipe because the owner keeps it until TearDown.
class DpPktTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // Modules are added to a pipe by name, so they have to be registered before the first call of
    // pipe().
    for (dp_module_struct* d : {&mod_r4a, &mod_r4b, &mod_r6a, &mod_n4, &mod_d4, &mod_q4, &mod_t1, &mod_t2})
      ASSERT_EQ(dpenv_register_module(d), 0);
    // With this set, delivered packets collect in owner.kept and become the fixture's to free.
    owner.keep = true;
  }
  void TearDown() override {
    // The pipes hold a pointer to the owner and use the registered modules, so they go first,
    // while both still exist.
    for (datapipe* p : pipes) EXPECT_EQ(dp_destroy(p), 0);
    for (sk_buff* s : owner.kept) kfree_skb(s);
    owner.kept.clear();
    DpTest::TearDown();
  }
  // Modules are added in the order given and each new one becomes the head: {"r4a", "r4b"} gives
  // r4b at the head and r4a at the tail. Failures are reported with EXPECT because ASSERT needs a
  // function returning void.
  datapipe* pipe(u32 pkttype, std::initializer_list<const char*> modules) {
    datapipe* p = dptest::make_pipe(pkttype, &owner);
    EXPECT_NE(p, nullptr);
    for (const char* m : modules) EXPECT_EQ(dp_add_module(p, m), 0) << m;
    EXPECT_EQ(dp_create_complete(p), 0);
    pipes.push_back(p);
    // A new pipe starts with an empty record. The owner's events are not cleared, so a test that
    // makes several pipes clears them itself.
    g_seen.clear();
    return p;
  }
  // Null for an empty list lets a comparison fail cleanly, as back() on an empty vector is
  // undefined.
  sk_buff* last() { return owner.kept.empty() ? nullptr : owner.kept.back(); }

  // One owner serves all pipes of a test, so events from different pipes end up in the same list.
  Owner owner;
  std::vector<datapipe*> pipes;
};

// ---------------------------------------------------------------------------
// Choice of the chain at both entries.

struct EntryCase {
  const char* what;
  // A plain number rather than an enumeration, so a case can carry a type that no pipe knows, such
  // as 7.
  u32 pkttype;
  Bytes frame;
  const char* snd;  // first module seen, or the owner's event
  const char* rcv;
};

Bytes cut_pppoe() {
  // Without payload the frame has 14 + 8 = 22 bytes, with the PPP protocol at offsets 20 and 21.
  // Cutting to 21 leaves just its first byte.
  Bytes b = pppoe(0x8864, 0x0021, {});
  b.resize(21);  // ends inside the PPP protocol
  return b;
}

// Expected outcome per pipe type and frame. ARP is the case where the directions part: sending
// drops it with reason 12, receiving gives it to the IPv4 chain. An Ethernet pipe does not look
// inside PPPoE, and 13 bytes are one short of an Ethernet header. Raw packets are sorted by the
// high half of the first byte, so 0x50 is version 5 and finds no chain.
std::vector<EntryCase> entry_cases() {
  return {
      {"eth ipv4", DP_PKTTYPE_ETHER, eth(0x0800, ipv4()), "r4a:4:sp", "r4a:4:rp"},
      {"eth ipv6", DP_PKTTYPE_ETHER, eth(0x86DD, ipv6()), "r6a:6:sp", "r6a:6:rp"},
      {"eth arp", DP_PKTTYPE_ETHER, eth(0x0806, Bytes(28, 0)), "snddrop:12", "r4a:4:rp"},
      {"eth pppoe", DP_PKTTYPE_ETHER, pppoe(0x8864, 0x0021, ipv4()), "snddrop:12", "rcvdrop:12"},
      {"eth short", DP_PKTTYPE_ETHER, Bytes(13, 0x08), "snddrop:12", "rcvdrop:12"},
      {"raw ipv4", DP_PKTTYPE_RAWIP, ipv4(), "r4a:4:sp", "r4a:4:rp"},
      {"raw ipv6", DP_PKTTYPE_RAWIP, ipv6(), "r6a:6:sp", "r6a:6:rp"},
      {"raw version 5", DP_PKTTYPE_RAWIP, Bytes{0x50, 0, 0, 20}, "snddrop:12", "rcvdrop:12"},
      {"raw empty", DP_PKTTYPE_RAWIP, Bytes{}, "snddrop:12", "rcvdrop:12"},
      {"pppoe ipv4", DP_PKTTYPE_PPPOE, pppoe(0x8864, 0x0021, ipv4()), "r4a:4:sp", "r4a:4:rp"},
      {"pppoe ipv6", DP_PKTTYPE_PPPOE, pppoe(0x8864, 0x0057, ipv6()), "r6a:6:sp", "r6a:6:rp"},
      {"pppoe discovery", DP_PKTTYPE_PPPOE, pppoe(0x8863, 0x0021, ipv4()), "snddrop:12", "rcvdrop:12"},
      {"pppoe lcp", DP_PKTTYPE_PPPOE, pppoe(0x8864, 0xC021, Bytes(8, 0)), "snddrop:12", "rcvdrop:12"},
      // A PPP protocol with a high byte: the send side reads 16 bits, the
      // receive side insists on a zero first byte.
      {"pppoe 0x0121", DP_PKTTYPE_PPPOE, pppoe(0x8864, 0x0121, ipv4()), "snddrop:12", "rcvdrop:12"},
      {"pppoe cut", DP_PKTTYPE_PPPOE, cut_pppoe(), "snddrop:12", "rcvdrop:12"},
      {"unknown pkttype", 7, ipv4(), "snddrop:12", "rcvdrop:12"},
  };
}

TEST_F(DpPktTest, EntryChoosesTheChainOrDropsWithNoChain) {
  for (const EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.what);
    datapipe* p = pipe(c.pkttype, {"r4a", "r6a"});
    for (bool snd : {true, false}) {
      g_seen.clear();
      owner.events.clear();
      // The entry takes the packet over, so each direction needs a fresh one.
      sk_buff* s = packet(c.frame);
      ASSERT_NE(s, nullptr);
      if (snd)
        dp_snd_packet(p, s);
      else
        dp_rcv_packet(p, s);
      const std::string want = snd ? c.snd : c.rcv;
      // A packet ends exactly once, either delivered or dropped.
      ASSERT_EQ(owner.events.size(), 1u);
      // The expected string selects the check: one with "drop" is an owner event and no module may
      // have run, any other is the record of the one module on the chosen chain.
      if (want.find("drop") != std::string::npos) {
        EXPECT_TRUE(g_seen.empty());
        EXPECT_EQ(owner.events[0], want);
      } else {
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0], want);
        EXPECT_EQ(owner.events[0], snd ? "snd" : "rcv");
      }
    }
    // Drops at the entry are the owner's: the pipe counts nothing.
    for (auto& pair : p->dropcounter) EXPECT_EQ(pair[0] + pair[1], 0u);
  }
}

// What the entry leaves in the packet: the protocol and the network header
// in send direction; on receive only raw IP locates the header.
TEST_F(DpPktTest, EntryLocatesHeadersAsTheDeviceEndNeeds) {
  struct Case {
    u32 pkttype;
    Bytes frame;
    // In host byte order, compared after conversion.
    u16 snd_proto;
    int snd_nh;  // offset from data, -1 not located
    int rcv_nh;
  } cases[] = {
      {DP_PKTTYPE_ETHER, eth(0x86DD, ipv6()), 0x86DD, 14, -1},
      {DP_PKTTYPE_RAWIP, ipv4(), 0x0800, 0, 0},
      {DP_PKTTYPE_RAWIP, ipv6(), 0x86DD, 0, 0},
      {DP_PKTTYPE_PPPOE, pppoe(0x8864, 0x0021, ipv4()), 0x8864, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkttype);
    // With no modules in the pipe, whatever is found in the packet afterwards was left there by
    // the pipe itself.
    datapipe* p = pipe(c.pkttype, {});
    sk_buff* s = packet(c.frame);
    // These planted values show whether a field is written: sending has to replace both, while
    // receiving has to leave the protocol at 0x1234.
    s->protocol = cpu_to_be16(0x1234);
    s->transport_header = 7;
    dp_snd_packet(p, s);
    // The same pointer must arrive, which also makes it valid to go on reading s.
    ASSERT_EQ(last(), s);
    EXPECT_EQ(be16_to_cpu(s->protocol), c.snd_proto);
    if (c.snd_nh < 0)
      EXPECT_EQ(s->network_header, DP_HDR_UNSET);
    else
      EXPECT_EQ(skb_network_offset(s), c.snd_nh);
    EXPECT_EQ(s->transport_header, DP_HDR_UNSET);

    s = packet(c.frame);
    s->protocol = cpu_to_be16(0x1234);
    dp_rcv_packet(p, s);
    ASSERT_EQ(last(), s);
    EXPECT_EQ(be16_to_cpu(s->protocol), 0x1234);
    if (c.rcv_nh < 0)
      EXPECT_EQ(s->network_header, DP_HDR_UNSET);
    else
      EXPECT_EQ(skb_network_offset(s), c.rcv_nh);
  }
}

// Modules without the slot for a packet are passed over in both
// directions; a chain without handlers hands packets straight through.
TEST_F(DpPktTest, PassingFollowsTheChainOrder) {
  // The chain is r4b, n4, r4a from the head. Sending runs from head to tail and receiving from
  // tail to head, and n4 leaves no trace in the record.
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r4a", "n4", "r4b"});
  dp_snd_packet(p, packet(ipv4()));
  dp_rcv_packet(p, packet(ipv4()));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"r4b:4:sp", "r4a:4:sp", "r4a:4:rp", "r4b:4:rp"}));
  EXPECT_EQ(owner.events, (std::vector<std::string>{"snd", "rcv"}));

  datapipe* bare = pipe(DP_PKTTYPE_RAWIP, {"n4"});
  owner.events.clear();
  sk_buff* s = packet(ipv4());
  dp_snd_packet(bare, s);
  EXPECT_EQ(last(), s);
  dp_rcv_packet(bare, packet(ipv4()));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(owner.events, (std::vector<std::string>{"snd", "rcv"}));
}

TEST_F(DpPktTest, FragmentsAndQueriesFindTheNextModuleWithTheSlot) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r4a", "q4", "n4", "r4b"});
  // head r4b -> n4 -> q4 -> r4a (tail)
  dpmod* r4b = p->ipv4chain.head;
  // Two steps, because n4 sits between r4b and q4.
  dpmod* q4 = r4b->next->next;
  dpmod* r4a = p->ipv4chain.tail;
  // Passing starts behind the calling instance, so r4b does not see its own fragment. n4 and q4
  // have no fragment handler and r4a is the first to record it.
  dpmod_snd_frag(r4b, packet(ipv4()), nullptr);
  EXPECT_EQ(g_seen, std::vector<std::string>{"r4a:4:sf"});
  EXPECT_EQ(owner.events, std::vector<std::string>{"snd"});  // as a packet
  g_seen.clear();
  // In receive direction the search runs from r4a towards the head and ends at r4b.
  dpmod_rcv_frag(r4a, packet(ipv4()), nullptr);
  EXPECT_EQ(g_seen, std::vector<std::string>{"r4b:4:rf"});
  EXPECT_EQ(owner.events.back(), "rcv");

  // From r4b the query skips n4 and is answered by q4. Asked from q4 itself, no instance with a
  // query slot is left in that direction and the answer is IPFRAG_PASS. The receive side mirrors
  // this.
  EXPECT_EQ(dpmod_snd_fragquery(r4b, nullptr, nullptr), IPFRAG_REASM);
  EXPECT_EQ(dpmod_snd_fragquery(q4, nullptr, nullptr), IPFRAG_PASS);
  EXPECT_EQ(dpmod_rcv_fragquery(r4a, nullptr, nullptr), IPFRAG_REASM);
  EXPECT_EQ(dpmod_rcv_fragquery(q4, nullptr, nullptr), IPFRAG_PASS);
}

// ---------------------------------------------------------------------------
// Drops and counters.

TEST_F(DpPktTest, ModuleDropsAreCountedPerDirectionBelow126) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"d4"});
  struct Case {
    u32 reason;
    // Reasons from 126 on still reach the owner unchanged but leave the counters alone.
    bool counted;
  } cases[] = {{12, true}, {0, true}, {125, true}, {126, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    g_reason = c.reason;
    // The same pipe serves all cases, so the counts of the previous one have to go.
    memset(p->dropcounter, 0, sizeof p->dropcounter);
    owner.events.clear();
    // Two packets sent against one received tell the two columns apart: index 0 counts sending,
    // index 1 receiving.
    dp_snd_packet(p, packet(ipv4()));
    dp_snd_packet(p, packet(ipv4()));
    dp_rcv_packet(p, packet(ipv4()));
    const std::string r = std::to_string(c.reason);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"snddrop:" + r, "snddrop:" + r, "rcvdrop:" + r}));
    // The sum over the whole table catches a count that lands in a wrong slot. It also lets the
    // uncounted reasons be checked without using them as an index.
    u32 total = 0;
    for (auto& pair : p->dropcounter) total += pair[0] + pair[1];
    if (c.counted) {
      EXPECT_EQ(p->dropcounter[c.reason][0], 2u);
      EXPECT_EQ(p->dropcounter[c.reason][1], 1u);
      EXPECT_EQ(total, 3u);
    } else {
      EXPECT_EQ(total, 0u);
    }
  }
}

TEST_F(DpPktTest, DropReasonTexts) {
  // Texts are compared exactly, spelling included, so a changed text has to be changed here as
  // well.
  EXPECT_STREQ(dropreason2str(1), "not connected");
  EXPECT_STREQ(dropreason2str(12), "no chain");
  EXPECT_STREQ(dropreason2str(15), "rx disabled for protocol");
  EXPECT_STREQ(dropreason2str(59), "igmpflt: all groups removed, paket ignored");
  EXPECT_STREQ(dropreason2str(80), "check: ip packet too short");
  EXPECT_STREQ(dropreason2str(118), "ipv6: udp checksum is null");
  EXPECT_STREQ(dropreason2str(126), "gre: inner invalid packet");
  // A set drops duplicates, so 126 entries prove that no two reasons from 1 to 126 share a text.
  std::set<std::string> texts;
  for (unsigned long r = 1; r <= 126; ++r) texts.insert(dropreason2str(r));
  EXPECT_EQ(texts.size(), 126u);
  // Numbers on either side of the table, 0 and 127, and the largest 32 bit value fall back to the
  // number itself.
  EXPECT_STREQ(dropreason2str(0), "reason 0");
  EXPECT_STREQ(dropreason2str(127), "reason 127");
  EXPECT_STREQ(dropreason2str(4294967295ul), "reason 4294967295");
}

TEST_F(DpPktTest, DisabledReceiveChainDropsOnlyItsVersion) {
  datapipe* p = pipe(DP_PKTTYPE_ETHER, {"r4a", "r6a"});
  dp_v6_set_drop_rx_flag(p, 1);
  dp_rcv_packet(p, packet(eth(0x86DD, ipv6())));
  dp_rcv_packet(p, packet(eth(0x0800, ipv4())));
  dp_snd_packet(p, packet(eth(0x86DD, ipv6())));
  // Only the received IPv6 packet is dropped. Receiving IPv4 and sending IPv6 through the same
  // pipe still work.
  EXPECT_EQ(owner.events, (std::vector<std::string>{"rcvdrop:15", "rcv", "snd"}));
  dp_v6_set_drop_rx_flag(p, 0);
  dp_v4_set_drop_rx_flag(p, 1);
  // Received ARP travels on the IPv4 chain, so the IPv4 flag stops it too.
  dp_rcv_packet(p, packet(eth(0x0806, Bytes(28, 0))));
  dp_rcv_packet(p, packet(eth(0x86DD, ipv6())));
  EXPECT_EQ(owner.events.back(), "rcv");
  // The events were not cleared: three came from the first half, so index 3 is the ARP frame and
  // the IPv6 packet follows it.
  EXPECT_EQ(owner.events[3], "rcvdrop:15");
  dp_v4_set_reject_tx_flag(p, 1);
  EXPECT_EQ(p->ipv4chain.reject_tx, 1u);
}

// ---------------------------------------------------------------------------
// Control block rules, byte for byte.

void fill_cb(sk_buff* s) { memset(s->cb, 0xAB, sizeof(dp_packet_cb)); }

// Returns a copy as a vector, so a mismatch is printed byte by byte.
Bytes cb_of(const sk_buff* s) { return Bytes(s->cb, s->cb + sizeof(dp_packet_cb)); }

// Builds the block expected after fill_cb: offsets in keep still hold the 0xAB fill, pairs in set
// give explicit values, and the rest is zero. The 48 must equal the size of dp_packet_cb, or each
// comparison fails on length.
Bytes cb_keeping(std::initializer_list<int> keep, std::initializer_list<std::pair<int, u8>> set = {}) {
  Bytes b(48, 0);
  for (int i : keep) b[size_t(i)] = 0xAB;
  for (auto [i, v] : set) b[size_t(i)] = v;
  return b;
}

TEST_F(DpPktTest, ControlBlockOnEntryAndReinjection) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r6a"});
  sk_buff* s = packet(ipv4());
  fill_cb(s);
  dp_snd_packet(p, s);
  // Byte 4 goes from 0xAB to 0xAA, so just its lowest bit is cleared. Sending also preserves bytes
  // 10 and 11, which receiving wipes.
  EXPECT_EQ(cb_of(s), cb_keeping({0, 1, 2, 3, 10, 11}, {{4, 0xAA}}));

  s = packet(ipv4());
  fill_cb(s);
  dp_rcv_packet(p, s);
  EXPECT_EQ(cb_of(s), cb_keeping({0, 1, 2, 3}, {{4, 0xAA}}));

  // Re-injection keeps the block; in send direction it marks bit 3.
  dpmod* v6 = p->ipv6chain.head;
  s = packet(ipv4());
  // The fill is 0x11 because 0xAB already has bit 3 set and would hide the mark: 0x11 with bit 3
  // added is 0x19. Bit 0 is set as well, which shows that re-injection does not clear it as the
  // entry does.
  memset(s->cb, 0x11, sizeof(dp_packet_cb));
  dpmod_v4_dp_snd_packet(v6, s);
  Bytes want(48, 0x11);
  want[4] = 0x19;
  EXPECT_EQ(cb_of(s), want);
  EXPECT_EQ(owner.events.back(), "snd");

  s = packet(ipv4());
  memset(s->cb, 0x11, sizeof(dp_packet_cb));
  dpmod_v4_dp_rcv_packet(v6, s);
  EXPECT_EQ(cb_of(s), Bytes(48, 0x11));
  EXPECT_EQ(owner.events.back(), "rcv");
}

TEST_F(DpPktTest, ReinjectionStartsAtTheOtherChainsEnd) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r4a", "r4b", "r6a"});
  dpmod* v6 = p->ipv6chain.head;
  dpmod* v4 = p->ipv4chain.tail;
  // The calling instance belongs to the other IP version, so its position says nothing about the
  // start. Sending begins at the head, r4b, and receiving at the tail, r4a, just as from outside.
  dpmod_v4_dp_snd_packet(v6, packet(ipv4()));
  dpmod_v4_dp_rcv_packet(v6, packet(ipv4()));
  dpmod_v6_dp_snd_packet(v4, packet(ipv6()));
  dpmod_v6_dp_rcv_packet(v4, packet(ipv6()));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"r4b:4:sp", "r4a:4:sp", "r4a:4:rp", "r4b:4:rp", "r6a:6:sp",
                                              "r6a:6:rp"}));
  // The reject flag is not consulted when injecting.
  dp_v4_set_reject_tx_flag(p, 1);
  g_seen.clear();
  dpmod_v4_dp_snd_packet(v6, packet(ipv4()));
  EXPECT_EQ(g_seen.front(), "r4b:4:sp");
  EXPECT_EQ(owner.events.back(), "snd");
}

TEST_F(DpPktTest, CopyingTurnAroundMakesAnAlignedFreshPacket) {
  datapipe* p = pipe(DP_PKTTYPE_ETHER, {});
  Bytes frame = eth(0x0800, ipv4(46));
  ASSERT_EQ(frame.size(), 60u);
  sk_buff* s = packet(frame);
  fill_cb(s);
  // A value different from the fill, so that byte 5 can be followed into the new packet.
  s->cb[5] = 6;
  s->tc_index = 0x8512;
  // The call takes s over, so from here on only the new packet may be used and freed.
  sk_buff* n = dp_packet_change_direction_to_snd(p, s);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->len, 60u);
  // 66 bytes of headroom plus the 14 byte Ethernet header put the IP header at offset 80, a
  // multiple of 16. The raw packet below has no link header and gets 64.
  EXPECT_EQ(skb_headroom(n), 66u);
  EXPECT_EQ(Bytes(n->data, n->data + n->len), frame);
  EXPECT_EQ(skb_network_offset(n), 14);
  EXPECT_EQ(n->transport_header, DP_HDR_UNSET);
  EXPECT_EQ(cb_of(n), cb_keeping({0, 1, 2, 3}, {{5, 6}}));
  EXPECT_EQ(n->pa.no_accel, 1);
  kfree_skb(n);

  datapipe* raw = pipe(DP_PKTTYPE_RAWIP, {});
  n = dp_packet_change_direction_to_rcv(raw, packet(ipv4()));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(skb_headroom(n), 64u);
  EXPECT_EQ(skb_network_offset(n), 0);
  kfree_skb(n);

  // Without memory the packet given is freed and nothing comes back.
  for (u64 nth = 1; nth <= 2; ++nth) {
    // The packet is built before the failure is armed, so the first and then the second allocation
    // inside the call is the one that fails. The old packet must not be touched or freed
    // afterwards.
    sk_buff* old = packet(frame);
    platform::alloc_fail_nth(nth);
    EXPECT_EQ(dp_packet_change_direction_to_snd(p, old), nullptr);
    platform::alloc_fail_nth(0);
  }
}

TEST_F(DpPktTest, InPlaceTurnAroundKeepsTheBufferAndClearsTheClass) {
  datapipe* p = pipe(DP_PKTTYPE_PPPOE, {});
  sk_buff* s = packet(pppoe(0x8864, 0x0021, ipv4()));
  fill_cb(s);
  s->tc_index = 0x8512;
  s->transport_header = 30;
  EXPECT_EQ(dp_packet_change_direction_to_rcv_allow_pa(p, s), s);
  // The high byte is cleared and the low byte stays: 0x8512 becomes 0x0012.
  EXPECT_EQ(s->tc_index, 0x0012);
  // Here byte 4 survives and byte 5 is zeroed, whereas the copying form clears byte 4 and carries
  // over the 6 planted in byte 5.
  EXPECT_EQ(cb_of(s), cb_keeping({0, 1, 2, 3, 4}));
  // 14 bytes of Ethernet, 6 of PPPoE and 2 of PPP protocol lie before the IP header.
  EXPECT_EQ(skb_network_offset(s), 22);
  EXPECT_EQ(s->transport_header, DP_HDR_UNSET);
  // The copying form sets this flag to 1, the in-place form leaves it at 0.
  EXPECT_EQ(s->pa.no_accel, 0);
  kfree_skb(s);
}

// ---------------------------------------------------------------------------
// Trace points.

TEST_F(DpPktTest, TracePointsSeePacketsInPassingOrder) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"t1", "t2"});
  // Each instance needs both points before a packet passes, as the snapshot reads the counters of
  // the whole chain.
  for (dpmod* m = p->ipv4chain.head; m; m = m->next) ASSERT_EQ(dpmod_tracepoints_enable(m, 1, 1), 0);
  dpmod* t2 = p->ipv4chain.head;
  dpmod* t1 = p->ipv4chain.tail;
  // Snapshots from the head: t2 high, t2 low, t1 high, t1 low.
  dp_snd_packet(p, packet(ipv4()));
  // On the way down, t2 high counts before t2 runs, giving "1000". Then t2 low and t1 high count
  // before t1 runs, giving "1110". t1 low follows after the last snapshot.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1000", "1110"}));
  for (dpmod* m : {t1, t2}) {
    EXPECT_EQ(m->trace_high->nsent, 1u);
    EXPECT_EQ(m->trace_low->nsent, 1u);
  }
  g_seen.clear();
  dp_rcv_packet(p, packet(ipv4()));
  // All four sums stand at 1 after the send. Receiving enters at the tail: t1 low rises to 2
  // before t1 runs, giving "1112", then t1 high and t2 low rise before t2 runs, giving "1222".
  EXPECT_EQ(g_seen, (std::vector<std::string>{"1112", "1222"}));
  for (dpmod* m : {t1, t2}) {
    EXPECT_EQ(m->trace_high->nreceived, 1u);
    EXPECT_EQ(m->trace_low->nreceived, 1u);
  }
}

// ---------------------------------------------------------------------------
// Packet edits.

TEST_F(DpPktTest, SwapHardHeaderOnLinkPipesOnly) {
  datapipe* e = pipe(DP_PKTTYPE_ETHER, {"r4a"});
  datapipe* r = pipe(DP_PKTTYPE_RAWIP, {"r4a"});
  Bytes frame = eth(0x0800, ipv4());
  sk_buff* s = packet(frame);
  dpmod_swap_hardheader(e->ipv4chain.head, s);
  EXPECT_EQ(Bytes(s->data, s->data + 6), Bytes(frame.begin() + 6, frame.begin() + 12));
  EXPECT_EQ(Bytes(s->data + 6, s->data + 12), Bytes(frame.begin(), frame.begin() + 6));
  EXPECT_EQ(Bytes(s->data + 12, s->data + s->len), Bytes(frame.begin() + 12, frame.end()));
  // Neither a raw pipe nor the unknown type 7 may touch the bytes, so the addresses stay as
  // swapped above.
  dpmod_swap_hardheader(r->ipv4chain.head, s);
  dphelper_swap_hardheader(7, s);
  EXPECT_EQ(Bytes(s->data, s->data + 6), Bytes(frame.begin() + 6, frame.begin() + 12));
  kfree_skb(s);
  s = packet(Bytes(11, 1));  // too short to hold two addresses
  dphelper_swap_hardheader(DP_PKTTYPE_PPPOE, s);
  EXPECT_EQ(Bytes(s->data, s->data + s->len), Bytes(11, 1));
  kfree_skb(s);
}

TEST_F(DpPktTest, ReplacementMovesTheRestAndFixesTheTotalLength) {
  datapipe* p = pipe(DP_PKTTYPE_ETHER, {"r4a"});
  dpmod* m = p->ipv4chain.head;
  Bytes ip = ipv4(86);
  // Every payload byte gets its own value, so a rest moved by the wrong distance shows up.
  for (size_t i = 20; i < ip.size(); ++i) ip[i] = u8(i);
  const Bytes frame = eth(0x0800, ip);
  ASSERT_EQ(frame.size(), 100u);
  const u8 six[] = {1, 2, 3, 4, 5, 6};

  sk_buff* s = packet(frame);
  s->transport_header = 34;
  // Four bytes at offset 40 become six: the frame grows from 100 to 102 and the IP total length,
  // at 14 + 2 = 16, from 86 to 88. The result must replace s, since growing can move the packet to
  // a new buffer.
  s = dpmod_replace_in_packet(m, s, s->data + 40, 4, six, 6);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->len, 102u);
  EXPECT_EQ(get_be16(s->data + 16), 88);
  EXPECT_EQ(Bytes(s->data, s->data + 16), Bytes(frame.begin(), frame.begin() + 16));
  // Bytes 16 and 17 are left out because they hold the changed total length. The header checksum
  // at offset 24 lies in this range and stays as it was.
  EXPECT_EQ(Bytes(s->data + 18, s->data + 40), Bytes(frame.begin() + 18, frame.begin() + 40));
  EXPECT_EQ(Bytes(s->data + 40, s->data + 46), Bytes(six, six + 6));
  EXPECT_EQ(Bytes(s->data + 46, s->data + 102), Bytes(frame.begin() + 44, frame.end()));
  EXPECT_EQ(skb_network_offset(s), 14);
  EXPECT_EQ(s->transport_header, DP_HDR_UNSET);
  EXPECT_EQ(s->cb[4] & DP_CB_REWRITTEN, DP_CB_REWRITTEN);

  // Shrinking: 6 bytes at the end become 2.
  s = dpmod_replace_in_packet(m, s, s->data + 96, 6, six, 2);
  // The replaced range ends exactly at the packet's end, 96 + 6 = 102, which is allowed. Losing 4
  // bytes gives length 98 and total length 84.
  ASSERT_EQ(s->len, 98u);
  EXPECT_EQ(get_be16(s->data + 16), 84);
  EXPECT_EQ(Bytes(s->data + 96, s->data + 98), Bytes(six, six + 2));
  kfree_skb(s);

  // The raw form leaves the IP header alone and unlocates both headers.
  s = packet(frame);
  // Set beforehand so that the check for an unset header below proves something.
  skb_set_network_header(s, 14);
  // An old length of 0 makes this a pure insertion: 3 bytes go in at offset 50 and what stood
  // there moves to 53.
  s = dpmod_replace_in_packet_raw(m, s, s->data + 50, 0, six, 3);
  ASSERT_EQ(s->len, 103u);
  EXPECT_EQ(get_be16(s->data + 16), 86);
  EXPECT_EQ(s->network_header, DP_HDR_UNSET);
  EXPECT_EQ(Bytes(s->data + 50, s->data + 53), Bytes(six, six + 3));
  EXPECT_EQ(Bytes(s->data + 53, s->data + 103), Bytes(frame.begin() + 50, frame.end()));
  kfree_skb(s);
}

// Growing a packet without tailroom takes a new buffer; when that fails
// the packet is gone and null comes back.
TEST_F(DpPktTest, ReplacementThatCannotGrowConsumesThePacket) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r4a"});
  dpmod* m = p->ipv4chain.head;
  sk_buff* s = alloc_skb(64, GFP_ATOMIC);
  // Taking all 64 allocated bytes leaves no tailroom, so an insertion cannot be done in place.
  skb_put(s, 64);
  ASSERT_EQ(skb_tailroom(s), 0);
  memcpy(s->data, ipv4(64).data(), 64);
  const u8 big[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // The 8 bytes go in right behind the 20 byte header, so length and total length both rise from
  // 64 to 72.
  sk_buff* grown = dpmod_replace_in_packet(m, s, s->data + 20, 0, big, 8);
  ASSERT_NE(grown, nullptr);
  const Bytes ip = ipv4(64);
  ASSERT_EQ(grown->len, 72u);
  EXPECT_EQ(get_be16(grown->data + 2), 72);
  EXPECT_EQ(Bytes(grown->data + 20, grown->data + 28), Bytes(big, big + 8));
  EXPECT_EQ(Bytes(grown->data + 28, grown->data + 72), Bytes(ip.begin() + 20, ip.end()));
  kfree_skb(grown);

  s = alloc_skb(64, GFP_ATOMIC);
  skb_put(s, 64);
  memcpy(s->data, ipv4(64).data(), 64);
  // Switched on after the packet is built, so only the growth fails, and off again before the
  // teardown. The packet is not freed here because the failed call has consumed it.
  platform::alloc_fail_all(true);
  EXPECT_EQ(dpmod_replace_in_packet(m, s, s->data + 20, 0, big, 8), nullptr);
  platform::alloc_fail_all(false);
}

TEST_F(DpPktTest, ReplacementBehindThePacketIsABrokenInvariant) {
  datapipe* p = pipe(DP_PKTTYPE_RAWIP, {"r4a"});
  dpmod* m = p->ipv4chain.head;
  const u8 two[2] = {1, 2};
  // The statement runs in a child process, so the packet and the abort do not affect the pipe in
  // this one. Offset 38 is inside the packet, but 38 + 4 = 42 passes its end at 40.
  EXPECT_DEATH(
      {
        sk_buff* s = packet(ipv4(40));
        dpmod_replace_in_packet(m, s, s->data + 38, 4, two, 2);
      },
      "offset 38 behind packetlen=40");
  // The raw form checks the range even when nothing is removed: 41 + 0 is behind 40. The plus
  // signs are escaped because the text is a regular expression.
  EXPECT_DEATH(
      {
        sk_buff* s = packet(ipv4(40));
        dpmod_replace_in_packet_raw(m, s, s->data + 41, 0, two, 2);
      },
      "offset\\+olen 41\\+0 behind packetlen=40, nlen=2");
}

// ---------------------------------------------------------------------------
// Connection keys.

TEST(DpPorts, KeysByProtocolAndDirection) {
  // Read as two big endian ports: 0x04D2 is 1234 and 0x0050 is 80.
  const u8 tcp[8] = {0x04, 0xD2, 0x00, 0x50, 0, 0, 0, 0};
  // The key comes from the last two bytes, 0xBEEF. The other GRE header ends in the same bytes but
  // yields zeros.
  const u8 gre_pptp[8] = {0x30, 0x01, 0x88, 0x0B, 0, 0, 0xBE, 0xEF};
  const u8 gre_other[8] = {0x00, 0x00, 0x08, 0x00, 0, 0, 0xBE, 0xEF};
  const u8 icmp_req[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  // For ICMPv6 the two directions mirror each other. A received request gives the identifier and
  // 128, and sending its reply, type 129, gives 128 and the identifier, so both name the same
  // connection. The send side flips the lowest bit of the type, and the code counts times 256:
  // code 3 with type 1 gives 769 on receive and 768 on send.
  const u8 icmp6_req[8] = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
  const u8 icmp6_rep[8] = {129, 0, 0, 0, 0x12, 0x34, 0, 1};
  const u8 icmp6_unr[8] = {1, 3, 0, 0, 0x12, 0x34, 0, 1};
  struct Case {
    u8 proto;
    const u8* l4;
    u16 rcv_src, rcv_dst, snd_src, snd_dst;
  } cases[] = {
      {6, tcp, 1234, 80, 1234, 80},
      {17, tcp, 1234, 80, 1234, 80},
      {33, tcp, 1234, 80, 1234, 80},
      {132, tcp, 1234, 80, 1234, 80},
      {136, tcp, 1234, 80, 1234, 80},
      {47, gre_pptp, 0, 0xBEEF, 0, 0xBEEF},
      {47, gre_other, 0, 0, 0, 0},
      {1, icmp_req, 0x1234, 8, 0x1234, 8},
      {58, icmp6_req, 0x1234, 128, 129, 0x1234},
      {58, icmp6_rep, 0x1234, 129, 128, 0x1234},
      {58, icmp6_unr, 0x1234, 3 * 256 + 1, 3 * 256, 0x1234},
      {50, tcp, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.proto));
    // Both start at zero, the result expected for protocol 50 even though its bytes would read as
    // ports 1234 and 80.
    dp_ports r{}, s{};
    dpmod_rcv_getports(nullptr, c.proto, c.l4, &r);
    dpmod_snd_getports(nullptr, c.proto, c.l4, &s);
    EXPECT_EQ(r.source, c.rcv_src);
    EXPECT_EQ(r.dest, c.rcv_dst);
    EXPECT_EQ(s.source, c.snd_src);
    EXPECT_EQ(s.dest, c.snd_dst);
  }
}

}  // namespace
