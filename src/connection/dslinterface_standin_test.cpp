// The stand-in interface layer carries a packet: an echo request handed to
// an RBE interface's receive hook comes back through the upcall table's
// send slot as the reply, framed with the interface's MACs; binding to a
// slot keeps the slot's receiver list and tells the core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dslinterface.h"
#include "core/knolt_vcc.h"
#include "datapipe/datapipe_testing.h"
#include "connection/dsliface_rules.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/dpstandin_log.h"
#include "rules/ipaccess.h"

using namespace dptest;

namespace {

// Both are host-order numbers: they pass through cpu_to_be32 on the way into the interface and are
// compared with get_be32 of the reply's header.
constexpr u32 kOwn = 0xC0000202;   // 192.0.2.2
constexpr u32 kPeer = 0xC0000201;  // 192.0.2.1
// The leading 0x02 marks locally administered unicast addresses, so they cannot be mistaken for a
// vendor's or for a group address.
const u8 kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x02};
const u8 kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x01};

// What the upcalls below saw. It has to live at file scope because the upcalls are plain functions
// and get no pointer to the fixture.
struct Upcalls {
  // Copies of whole frames, Ethernet header included.
  std::vector<Bytes> sent;
  // One text per upcall in call order, so a test can compare the complete sequence at once.
  std::vector<std::string> calls;
};
Upcalls up;

// Copies the bytes before freeing the buffer, because a test looks at the frame long after the
// interface has given it away.
int send_frame(dslinterface*, sk_buff* skb) {
  up.sent.emplace_back(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  return 0;
}
void recv_ip(dslinterface*, sk_buff* skb) {
  up.calls.push_back("recv_ip");
  kfree_skb(skb);
}
void created(dslinterface* i) { up.calls.push_back("created " + std::to_string(i->number)); }
// Keeps the encapsulation, the length and the name; the three unnamed arguments are not checked by
// any test here.
void attached(dslinterface* i, u32, u32, u32 encap, u32 len, const vlanparam*, const char* name) {
  up.calls.push_back("attached " + std::to_string(i->number) + " " + std::to_string(encap) + " " +
                     std::to_string(len) + " " + name);
}
void detached(dslinterface* i) { up.calls.push_back("detached " + std::to_string(i->number)); }
void freeing(dslinterface* i) { up.calls.push_back("freeing " + std::to_string(i->number)); }

// Installs the recording upcalls and offers two slots to bind to. Interfaces a test leaves in
// dslglob.ifaces are cleaned up by TearDown, so a test destroys one itself only when the
// destroying is what it looks at or when it needs the number again.
class DslifaceStandin : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    // The record outlives each test, so entries of the previous one would otherwise show up in
    // this one's comparison.
    up = {};
    env_.dslcb_send_frame = send_frame;
    env_.dslcb_recv_ip_packet = recv_ip;
    env_.dslcb_created = created;
    env_.dslcb_attached = attached;
    env_.dslcb_detached = detached;
    env_.dslcb_freeing = freeing;
    dslifaceenv_init(&env_);
    for (unsigned i = 0; i < 2; i++) {
      // The names differ so that the "attached" texts tell which slot was bound.
      snprintf(vcc_[i].name, sizeof vcc_[i].name, "vcc%u", i);
      vcc_[i].encap = DSLENCAP_RBE;
    }
  }
  void TearDown() override {
    // Interfaces are destroyed while the upcall table is still installed, since destroying one
    // reports through it. The log is cleared afterwards because the unsetup itself may write to
    // it.
    nolt_unsetup(0);
    dslifaceenv_init(nullptr);
    dp_standin_log_clear();
    DpTest::TearDown();
  }
  // The numbers of the interfaces on a slot's list, from its head on. A new receiver goes to the
  // head, so binding 0 and then 5 reads as 5, 0.
  static std::vector<u32> receivers(const knolt_vcc& v) {
    std::vector<u32> out;
    for (dslinterface* i = v.receivers; i; i = i->next_on_vcc) out.push_back(i->number);
    return out;
  }
  dslifaceenv env_{};
  knolt_vcc vcc_[2]{};
};

TEST_F(DslifaceStandin, EchoRequestComesBackAsReplyWithTheInterfaceMacs) {
  // The interface gets the peer's MAC ahead of its own; the reply's header below shows which is
  // used as destination and which as source.
  dslinterface* iface = dslinterface_create(2, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(iface, nullptr);
  ASSERT_EQ(dslinterface_attach_vcc(iface, &vcc_[0]), 0);
  ASSERT_NE(dslinterface_get_pipe(iface), nullptr);
  EXPECT_EQ(iface->llctype, LLCTYPE_ETHER);
  EXPECT_EQ(dsliface_set_manual_addresses(iface, cpu_to_be32(kOwn), cpu_to_be32(0xFFFFFF00u), cpu_to_be32(kPeer), {},
                                          {}),
            0);
  // An IPv4 packet of protocol 1 (ICMP) holding type 8, an echo request, from the peer to the
  // interface's own address.
  const Bytes req = ipv4(kPeer, kOwn, 1, icmp(8, 0, 24));
  dslinterface_receive(iface, skb_of(ether(req, 0x0800, kOwnMac, kPeerMac)));
  ASSERT_EQ(up.sent.size(), 1u);
  const Bytes& r = up.sent[0];
  // The reply is as long as the request plus 14 bytes of Ethernet header, so the echoed data was
  // neither cut nor padded.
  ASSERT_EQ(r.size(), 14 + req.size());
  // The request went to kOwnMac from kPeerMac; the reply must carry the two the other way round,
  // destination first.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(kOwnMac, kOwnMac + 6));
  EXPECT_EQ(get_be16(&r[12]), 0x0800);
  const u8* ip = &r[14];
  EXPECT_EQ(get_be32(ip + 12), kOwn);
  EXPECT_EQ(get_be32(ip + 16), kPeer);
  EXPECT_EQ(ip[20], 0) << "echo reply";
  // 34 is 14 bytes of Ethernet plus 20 of IPv4 header, so the sum covers just the ICMP message.
  // Summed with its own checksum in place, a correct message gives all ones.
  EXPECT_EQ(dp_csum_fold(dp_csum_partial(ip + 20, r.size() - 34, 0)), 0xFFFF);
  EXPECT_EQ(iface->rx.packets, 1u);  // by the core's hand-off; the sender counts tx

  // Not IP: dropped and counted, nothing sent.
  dslinterface_receive(iface, skb_of(ether(req, 0x0806, kOwnMac, kPeerMac)));
  EXPECT_EQ(up.sent.size(), 1u);
  EXPECT_EQ(iface->drops, 1u);
}

TEST_F(DslifaceStandin, AttachAndDetachKeepTheReceiverList) {
  dslinterface* a = dslinterface_create(0, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  dslinterface* b = dslinterface_create(5, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(a && b);
  // Number 16 is refused. The final call list has no "created 16", so the refusal comes before the
  // core is told.
  EXPECT_EQ(dslinterface_create(16, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(dslglob.ifaces[0], a);
  EXPECT_EQ(dslglob.ifaces[5], b);
  EXPECT_EQ(dslinterface_attach_vcc(a, &vcc_[0]), 0);
  EXPECT_EQ(dslinterface_attach_vcc(b, &vcc_[0]), 0);
  // A bound interface must be detached before it can move to another slot. The refusal leaves it
  // on the first slot, as the next list shows.
  EXPECT_EQ(dslinterface_attach_vcc(b, &vcc_[1]), -EEXIST);
  EXPECT_EQ(receivers(vcc_[0]), (std::vector<u32>{5, 0}));
  dslinterface_detach_vcc(a);
  dslinterface_detach_vcc(a);  // nothing bound: nothing happens
  EXPECT_EQ(receivers(vcc_[0]), (std::vector<u32>{5}));
  EXPECT_EQ(a->vcc, nullptr);
  EXPECT_EQ(dslinterface_attach_vcc(a, &vcc_[1]), 0);
  EXPECT_EQ(receivers(vcc_[1]), (std::vector<u32>{0}));
  EXPECT_EQ(dslinterface_attach_vcc(b, nullptr), 0);  // null unbinds
  EXPECT_TRUE(receivers(vcc_[0]).empty());
  dslglob.ifaces[0] = nullptr;  // the core empties the slot before destroying
  // The interface is still bound to the second slot here: destroying it has to take it off that
  // list first, which gives the closing "detached 0", "freeing 0".
  dslinterface_destroy(a);
  EXPECT_TRUE(receivers(vcc_[1]).empty());
  // In "attached 0 4 14 vcc0" the 4 is the encapsulation and the 14 the length handed to the
  // upcall. The repeated detach and the refused attach leave no entry, and b does not appear as
  // freed because it is left to TearDown.
  EXPECT_EQ(up.calls, (std::vector<std::string>{"created 0", "created 5", "attached 0 4 14 vcc0", "attached 5 4 14 vcc0",
                                                "detached 0", "attached 0 4 14 vcc1", "detached 5", "detached 0",
                                                "freeing 0"}));
}

TEST_F(DslifaceStandin, EncapAndVlanFromTheSlot) {
  vlanparam tag{1, 0, 7, 0, 0};
  vlanparam none{};
  // A tag counts only where the slot's frames have an Ethernet header: raw IP ignores it. A zeroed
  // vlanparam means the same as none at all.
  struct {
    u32 encap;
    vlanparam* vlan;
    bool tagged;
    u32 llctype;
  } const cases[] = {
      {DSLENCAP_RBE, &tag, true, LLCTYPE_ETHER},   {DSLENCAP_PPPOE, &tag, true, LLCTYPE_PPPOE},
      {DSLENCAP_IP_RAW, &tag, false, LLCTYPE_IP}, {DSLENCAP_RBE, &none, false, LLCTYPE_ETHER},
      {DSLENCAP_RBE, nullptr, false, LLCTYPE_ETHER},
  };
  for (const auto& c : cases) {
    dslinterface* i = dslinterface_create(1, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(i, nullptr);
    // The slot is described before the attach, because the interface takes its encapsulation, tag
    // and link type from the slot at that moment.
    vcc_[0].encap = c.encap;
    vcc_[0].vlan = c.vlan;
    ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
    EXPECT_EQ(i->encap, c.encap);
    EXPECT_EQ(i->vlan, c.tagged ? c.vlan : nullptr) << c.encap;
    EXPECT_EQ(i->llctype, c.llctype);
    EXPECT_EQ(dslinterface_get_pipe(i) != nullptr, c.encap != DSLENCAP_PPPOE);
    // Number 1 is used again in each round, and a pointer left here would lead TearDown to an
    // interface already destroyed.
    dslglob.ifaces[1] = nullptr;
    dslinterface_destroy(i);
  }
}

// Rule sets need neither an interface nor the upcall table, so the plain datapipe fixture is
// enough.
class DslifaceRules : public DpTest {};

// The rows share one set, so the counts add up: a text without addresses lands in both the IPv4
// and the IPv6 list (1, then 2), and a refused text must leave both at 2.
TEST_F(DslifaceRules, RuleTextsAppendedOrLeftOut) {
  ASSERT_EQ(ipaccess_init(), 0);
  ipaccessset* set = ipaccess_create_set("defaultroute", 2, 0, 0);
  ASSERT_NE(set, nullptr);
  struct {
    const char* text;
    int result;
    int v4, v6;  // rules after it
  } const cases[] = {
      {"permit ip any any", 0, 1, 1},
      {"deny tcp any any", 0, 2, 2},
      {"permit bogus words", -1, 2, 2},
      {"", -1, 2, 2},
      {nullptr, -1, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_and_add_accessrule(set, c.text), c.result) << (c.text ? c.text : "null");
    EXPECT_EQ(set->ipv4.count, c.v4);
    EXPECT_EQ(set->ipv6.count, c.v6);
  }
  // Appended in order.
  EXPECT_NE(set->ipv4.head, set->ipv4.tail);
  // The set goes before ipaccess_exit, which takes down the module it belongs to.
  ipaccess_destroy_set(set);
  ipaccess_exit();
}

TEST_F(DslifaceStandin, OperationsAnswerWithAndWithoutADatapipe) {
  // RBE builds a pipe at attach; PPPoE has none in the stand-in.
  const u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8};
  // Each row runs on both interfaces, and what it sets stays for the rows after it, so the order
  // of the table matters.
  struct {
    const char* name;
    int (*op)(dslinterface*);
    int with, without;
  } const cases[] = {
      {"set_aftr", [](dslinterface* i) { return dslinterface_set_aftr(i, nullptr); }, 0, -1},
      {"set_routing", [](dslinterface* i) { return dslinterface_set_routing(i, 1); }, 0, -1},
      {"set_static_routes", [](dslinterface* i) { return dslinterface_set_static_routes(i, nullptr); }, 0, -3},
      {"set_l0mtu", [](dslinterface* i) { return dslinterface_set_l0mtu(i, 1500); }, 0, -3},
      {"set_mtu 4", [](dslinterface* i) { return dslinterface_set_mtu(i, 4, 1492); }, 0, -3},
      {"set_mtu 5", [](dslinterface* i) { return dslinterface_set_mtu(i, 5, 1492); }, -EINVAL, -3},
      {"set_wantmtu", [](dslinterface* i) { return dslinterface_set_wantmtu(i, 1500, 1500); }, 0, -3},
      {"4to6static without both", [](dslinterface* i) { return dslinterface_set_4to6static_params(i, nullptr, nullptr); },
       -1, -1},
      {"4to6static by name", [](dslinterface* i) { return dslinterface_set_4to6static_params(i, nullptr, "aftr"); }, 0,
       -1},
      {"is_disconnected", [](dslinterface* i) { return dslinterface_is_disconnected(i); }, 1, 1},
      {"enable_dhcp", [](dslinterface* i) { return dslinterface_enable_dhcp(i); }, 1, 1},
      {"manual addresses", [](dslinterface* i) { return dsliface_set_manual_addresses(i, {}, {}, {}, {}, {}); }, 0, -1},
      {"connect before showtime", [](dslinterface* i) { return dslinterface_connect(i); }, 5, 5},
      {"connect at showtime", [](dslinterface* i) {
         // Showtime stays on from here, so this row has to follow the one that expects 5.
         dslinterface_showtime(i, 1);
         return dslinterface_connect(i);
       }, 0, 3},
  };
  dslinterface* with = dslinterface_create(1, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  dslinterface* without = dslinterface_create(2, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(with && without);
  // With this encapsulation the second interface stays without a pipe and serves the "without"
  // column.
  vcc_[1].encap = DSLENCAP_PPPOE;
  ASSERT_EQ(dslinterface_attach_vcc(with, &vcc_[0]), 0);
  ASSERT_EQ(dslinterface_attach_vcc(without, &vcc_[1]), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(with), c.with) << c.name;
    EXPECT_EQ(c.op(without), c.without) << c.name;
  }
  u8 g[16], r[16];
  // Filled with ones so that the zero found after the failing call proves that the call cleared
  // its output.
  memset(g, 1, 16);
  EXPECT_EQ(dslinterface_get_ip6info(without, g, r), -1);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(dslinterface_set_ip6_static_prefix(with, a6, 48), 0);
  expect_error_log("TWAMPReflector: Could not add twamp datapipe module: no pipe.");
  EXPECT_EQ(dslinterface_set_twamp_config(without, 1, 0, 0), -1);
  dslinterface_set_automatic_reconnect(with, 5);
  // The setter stores a flag, not the number: 5 becomes 1 and -1 becomes 0.
  EXPECT_EQ(with->automatic_reconnect, 1u);
  dslinterface_set_automatic_reconnect(with, -1);
  EXPECT_EQ(with->automatic_reconnect, 0u);
  // Sync loss unbinds.
  dslinterface_sync_lost(with);
  EXPECT_EQ(with->vcc, nullptr);
  EXPECT_TRUE(receivers(vcc_[0]).empty());
}

// On unload the datapipe environment goes before the interface layer and
// takes every pipe with it; the layer's own teardown must not free them again.
TEST_F(DslifaceStandin, UnsetupAfterTheEnvironmentWentFreesOnlyItsOwn) {
  dslinterface* i = dslinterface_create(3, nullptr, kPeerMac, kOwnMac, nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(i, nullptr);
  ASSERT_EQ(dslinterface_attach_vcc(i, &vcc_[0]), 0);
  // Without a pipe at this point the rest of the test would prove nothing.
  ASSERT_NE(i->pipe, nullptr);
  dpenv_exit();
  nolt_unsetup(1);
  EXPECT_EQ(dslglob.ifaces[3], nullptr);
  EXPECT_TRUE(receivers(vcc_[0]).empty());
}

}  // namespace
