// The VPN associations: adding to a VPN pipe and
// the state it leaves, enabling and disabling all, the queue of packets
// that wait for a send SA, and the 'I' add command.
#include "vpn/ipsecassoc.h"

#include <cstring>
#include <string>
#include <vector>

#include "connection/dsliface.h"
#include "core/knolt_iface_testing.h"
#include "platform/printk.h"
#include "platform/testing/module_test.h"
#include "config/schemas/vpncfg.h"
#include "support/stringlist.h"
#include "vpn/cmdbuf.h"
#include "vpn/cmdbuf_testing.h"
#include "vpn/ipsecassoc_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using Bytes = std::vector<u8>;

using cmdbuf_testing::framed;
// Builds one text element: tag 1, a big-endian 16-bit length that counts the closing NUL, then the
// bytes. "dial" becomes 1, 0, 5, 'd', 'i', 'a', 'l', 0.
Bytes str_elem(const std::string& s) {
  Bytes b = {1, u8((s.size() + 1) >> 8), u8(s.size() + 1)};
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}
// The left side is taken by value, so the append grows a copy and the caller's vector stays as it
// was.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using vpn_testing::logged;

class Assocs : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    dp_ = vpn_testing::vpn_pipe();
    dp_setname(dp_, "vpn");
  }
  // Associations are bound to the pipe, so they go before it. The disabled switch is global and
  // outlives them; it is turned back here, or a test that ends disabled would change the state
  // bits the next one sees.
  void TearDown() override {
    ipsecassoc_destroy_all();
    if (ipsecassoc_vpn_disabled()) ipsecassoc_enable_all();
    dp_destroy(dp_);
    ModuleTest::TearDown();
  }
  datapipe* dp_ = nullptr;
};

TEST_F(Assocs, AddingSetsTheStateBits) {
  // The state is compared only where ipsecassoc_add returns 0. An address of 0 stands for an
  // endpoint not known yet: a missing remote still allows enabling, a missing local one does not.
  struct Case {
    const char* what;
    u32 kind, local, remote;
    int added;
    u8 state;
  } cases[] = {
      {"both endpoints", 1, 0xC0000201u, 0xC6336407u, 0, IPSECASSOC_S_ENABLED},
      {"remote learned later", 2, 0xC0000201u, 0, 0, IPSECASSOC_S_ENABLED | IPSECASSOC_S_DYNREMOTEIP},
      {"no local address: listed, not enabled", 1, 0, 0xC6336407u, 0, IPSECASSOC_S_DYNLOCALIP},
      {"no tunnel kind: refused", 0, 0xC0000201u, 0xC6336407u, -1, 0},
  };
  std::vector<std::string> names;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "a" + std::to_string(n++);
    cmdbuf_inaddr l{2, {}}, r{2, {}};
    put_be32(l.addr, c.local);
    put_be32(r.addr, c.remote);
    ipsecassoc* a = ipsecassoc_create(name.c_str(), &l, be32{}, nullptr, &r, be32{}, nullptr, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    // ipsecassoc_create takes no tunnel kind, so it must be set between create and add; add picks
    // the pipe module by it and refuses kind 0.
    a->tunnel_kind = c.kind;
    ASSERT_EQ(ipsecassoc_add(dp_, a), c.added);
    if (c.added) {
      // A refused association still belongs to the caller, so it is destroyed here and its name
      // stays out of the expected list.
      ipsecassoc_destroy(a);
      continue;
    }
    names.push_back(name);
    EXPECT_EQ(a->state, c.state);
    EXPECT_NE(a->module, nullptr);
    EXPECT_EQ(a->module->dp, dp_);
  }
  // The list keeps the order of adding: a0, a1, a2. The refused a3 must not appear.
  EXPECT_EQ(vpn_testing::assoc_names(), names);
  expect_error_log("Unknown premasq module");
  EXPECT_TRUE(logged("ipsec_get_module: Unknown premasq module for pipe type (vpn)"));
  // A pipe without the instance binds nothing.
  datapipe* plain = dp_create(0, 0, nullptr, vpn_testing::pipe_free, vpn_testing::pipe_drop, vpn_testing::pipe_free,
                              nullptr, vpn_testing::pipe_free, vpn_testing::pipe_drop, vpn_testing::pipe_free);
  EXPECT_EQ(vpn_testing::add_assoc(plain, "p"), nullptr);
  dp_destroy(plain);
  // Disabled, added ones stay disabled; enabling counts those it enabled.
  EXPECT_EQ(ipsecassoc_disable_all(), 2);
  ipsecassoc* late = vpn_testing::add_assoc(dp_, "late");
  EXPECT_FALSE(late->state & IPSECASSOC_S_ENABLED);
  // The three are a0, a1 and late.
  EXPECT_EQ(ipsecassoc_enable_all(), 3) << "not the one without a local address";
}

TEST_F(Assocs, OneConnectionPerName) {
  ipsecassoc* a = vpn_testing::add_assoc(dp_, "same");
  // Both associations carry the name "same", so the second add must succeed and yet leave the
  // connection count where the first one put it.
  const u32 before = ipsecglob.num_ipsec;
  ipsecassoc* b = vpn_testing::add_assoc(dp_, "same");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ipsecglob.num_ipsec, before);
  EXPECT_EQ(find_assoc("same"), a) << "the first in list order";
}

// A bridge association's packets wait for the send SA: ten at most, the
// oldest dropped and counted; the rest go with the association.
TEST_F(Assocs, WaitingPacketsAreBounded) {
  ipsecassoc* a = vpn_testing::add_assoc(dp_, "br");
  // Each packet is 20 bytes of its tag, so the first data byte tells later which packet sits at a
  // queue position.
  auto pkt = [](u8 tag) {
    sk_buff* skb = dev_alloc_skb(20);
    memset(skb_put(skb, 20), tag, 20);
    return skb;
  };
  sk_buff* first = pkt(0);
  EXPECT_EQ(dp_ipsec_send_packet(a, first), -1) << "no receive function: not taken";
  // A return of -1 leaves the buffer with the caller, who frees it. After a return of 0 the
  // association owns it, which is why the loop below frees nothing.
  kfree_skb(first);
  expect_error_log("ipsec_send_packet: assoc has no rxfunx");
  EXPECT_TRUE(logged("ipsec_send_packet: assoc has no rxfunx"));
  dp_ipsec_set_rxfunc(a, [](ipsecassoc*, void*, sk_buff* skb) { kfree_skb(skb); }, nullptr);
  // Twelve packets go into a queue of ten: tags 1 and 2 are pushed out, so position 0 holds tag 3
  // and position 9 holds tag 12, with two drops counted.
  for (u8 k = 1; k <= 12; k++) EXPECT_EQ(dp_ipsec_send_packet(a, pkt(k)), 0);
  ASSERT_EQ(ipsec_assoc_queue_len(a), 10u);
  EXPECT_EQ(ipsec_assoc_queue_at(a, 0)->data[0], 3);
  EXPECT_EQ(ipsec_assoc_queue_at(a, 9)->data[0], 12);
  EXPECT_EQ(dp_->dropcounter[DP_DROP_IPSEC_NO_SND_SA][0], 2u);
  EXPECT_EQ(ipsecassoc_delete("br"), 0);
  // Deleting the association frees the ten packets still queued and counts them under another
  // reason than the two overflow drops. The pipe outlives the association, so its counters can
  // still be read.
  EXPECT_EQ(dp_->dropcounter[DP_DROP_IPSEC_FREECONN][0], 10u);
  EXPECT_EQ(find_assoc("br"), nullptr);
}

// The daemon's add names no tunnel kind: read whole, then refused, with
// nothing left behind.
TEST_F(Assocs, DaemonAddIsRefusedWhole) {
  Bytes elems = {0, 0, 0, 0, 0};
  elems = elems + str_elem("dial") + Bytes{3, 192, 0, 2, 1, 3, 0, 0, 0, 0, 3, 198, 51, 100, 7, 3, 0, 0, 0, 0};
  // Two u32 elements of value 1, then a block element (tag 2) of two bytes. That block takes five
  // bytes in all, so the "a rule missing" case, which cuts five, ends cleanly between elements and
  // is still incomplete.
  elems = elems + Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 0, 2, 0xAA, 0xBB};
  struct Case {
    const char* what;
    Bytes buf;
  } cases[] = {
      {"complete", framed(elems)},
      {"a rule missing", framed(Bytes(elems.begin(), elems.end() - 5))},
      {"no name", framed(Bytes{0, 0, 0, 0, 0})},
  };
  expect_error_log("Unknown premasq module");
  dslinterface vpn;
  knolt_testing::make_pipe_iface(&vpn, 3, false, 0, {"ipxfrm_inner"});
  snprintf(vpn.name, sizeof vpn.name, "tez-ipsec");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the message logged by the complete record would still be found while the
    // shorter ones are checked.
    platform::log_clear();
    EXPECT_EQ(knolt_ipsecassoc_cmd(c.buf.data(), u32(c.buf.size())), -1);
    EXPECT_TRUE(vpn_testing::assoc_names().empty());
    // The complete record is the longest, so its size is enough to tell it from the others.
    EXPECT_EQ(logged("Unknown premasq module"), c.buf.size() == framed(elems).size()) << "only the whole one binds";
  }
  dp_destroy(vpn.pipe);
  // The interface is a local variable; the global table must not keep a pointer to it once the
  // test returns.
  dslglob.ifaces[3] = nullptr;
}

// The rules of a connection (as the rule printer shows them): WireGuard's
// allowed IPs turned into rule texts, IPsec's access list without its IPv6
// texts.
TEST_F(Assocs, ConnectionRules) {
  // The lists v4 and v6 are checked on failure too: rules appended before the bad entry stay in
  // the set, and entries after it are not reached.
  struct Case {
    const char* what;
    std::vector<const char*> wg, acl;
    int want;
    std::vector<std::string> v4, v6;
  } cases[] = {
      {"WireGuard: everything, both families", {"0.0.0.0/0", "::/0"}, {}, 0,
       {"IPv4 permit ip any any"}, {"IPv6 permit ip any any"}},
      {"WireGuard: prefixes", {"10.1.0.0/16", "2001:db8::/32"}, {}, 0,
       {"IPv4 permit ip any 10.1.0.0 255.255.0.0"}, {"IPv6 permit ip any 2001:db8::/32"}},
      {"WireGuard: a bad prefix fails", {"10.1.0.0/16", "zz"}, {}, -1, {"IPv4 permit ip any 10.1.0.0 255.255.0.0"}, {}},
      {"IPsec: IPv6 texts left out", {}, {"permit ip any 10.2.0.0 255.255.0.0", "permit ip any ::/0"}, 0,
       {"IPv4 permit ip any 10.2.0.0 255.255.0.0"}, {}},
      {"IPsec: a text that does not parse stops", {}, {"permit ip any 10.2.0.0 255.255.0.0", "nonsense", "permit ip any any"},
       -1, {"IPv4 permit ip any 10.2.0.0 255.255.0.0"}, {}},
  };
  auto texts = [](const ipaccesslist& l) {
    std::vector<std::string> v;
    for (const ipaccessrule* r = l.head; r; r = r->next) v.push_back(ipaccess_string(r));
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both vectors get their full size before any linking, so the next pointers into them stay
    // valid.
    std::vector<STRINGLIST> wg(c.wg.size()), acl(c.acl.size());
    for (size_t k = 0; k < wg.size(); k++) wg[k] = {k + 1 < wg.size() ? &wg[k + 1] : nullptr, const_cast<char*>(c.wg[k])};
    for (size_t k = 0; k < acl.size(); k++)
      acl[k] = {k + 1 < acl.size() ? &acl[k + 1] : nullptr, const_cast<char*>(c.acl[k])};
    vpnconnection conn{};
    conn.wg_allowed_ips = wg.empty() ? nullptr : wg.data();
    conn.accesslist = acl.empty() ? nullptr : acl.data();
    ipaccessset* set = ipaccess_create_set("t", 2, 0, 0);
    ASSERT_NE(set, nullptr);
    // A case fills either wg or acl, and an empty wg selects the IPsec path.
    const int r = c.wg.empty() ? ipsec_ipaccessset_append_rules(&conn, set) : wireguard_ipaccessset_append_rules(&conn, set);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(texts(set->ipv4), c.v4);
    EXPECT_EQ(texts(set->ipv6), c.v6);
    ipaccess_destroy_set(set);
  }
}

}  // namespace
