// The association layer with its IKE API client over the kvpnd device: the
// local address taken from the outer pipe, registration as the enabled bit
// follows, the add request built from the connection, the SA requests, the
// event records, and the pipe lookups the framework makes.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "config/schemas/vpncfg.h"
#include "config/testing/cnf_image.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/testing/device_files.h"
#include "platform/testing/module_test.h"
#include "rules/ipaccess.h"
#include "support/stringlist.h"
#include "vpn/cmdbuf_testing.h"
#include "vpn/ikeapi.h"
#include "vpn/ipsecassoc.h"
#include "vpn/ipsecassoc_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using Bytes = std::vector<u8>;
using Texts = std::vector<std::string>;
using vpn_testing::record_elements;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes the address as a host-order number and stores it in network order: 0xC6336407 becomes
// 198.51.100.7.
cmdbuf_inaddr v4(u32 a) {
  cmdbuf_inaddr in{2, {}};
  put_be32(in.addr, a);
  return in;
}

// Builds 2001:db8::last from the documentation prefix; the bytes not named in the initializer are
// zero.
cmdbuf_inaddr v6(u8 last) {
  cmdbuf_inaddr in{10, {0x20, 0x01, 0x0d, 0xb8}};
  in.addr[15] = last;
  return in;
}

// As a local address this means "take it from the outer pipe".
const cmdbuf_inaddr kNone{2, {}};
// Must stay equal to v6(2), which outer() stores as the global address of the outer pipe.
const std::string kGua = "ip6 20010db8000000000000000000000002";

using vpn_testing::logged;

// The fixture holds two pipes: vpn_ carries the associations, and outer_ supplies local addresses.
// One connection with one access rule serves every association made by add(), so a test that edits
// conn_ changes what all of them register. Requests and events are read back from the kvpnd
// device.
class AssocLayer : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal failure in the base class returns only from the base's own SetUp, so it has to be
    // checked before going on.
    if (HasFatalFailure()) return;
    // Non-blocking, so that a read of an empty queue returns at once instead of waiting for a
    // record.
    f_ = files_.open("kvpnd", 0, O_RDWR | O_NONBLOCK);
    vpn_ = vpn_testing::vpn_pipe();
    dp_setname(vpn_, "vpn");
    // The lookups reach the associations through this context; the outer pipe gets none, which
    // VirtualAddressLookups uses.
    dp_ipxfrm_attach_context(vpn_, &ipsecglob);
    outer_ = vpn_testing::vpn_pipe();
    dp_setname(outer_, "wan");
    ipsecglob.outer_pipe = outer_;
    ASSERT_EQ(ipsecassoc_init("knolt", nullptr), 0);
    // With the daemon marked as gone, add requests would fail with IKEAPI_ERR_NOTALIVE and no
    // association would become valid.
    ipsecassoc_client()->server_alive = 1;
    acl_ = {nullptr, const_cast<char*>("permit ip 192.168.10.0 255.255.255.0 10.0.0.0 255.0.0.0")};
    conn_.conn_type = 1;
    conn_.accesslist = &acl_;
    // Drops whatever the setup queued, so that each test starts with an empty queue.
    records();
  }
  void TearDown() override {
    // The associations are bound to vpn_ and point at conn_, so they go before the pipes and the
    // fixture's members.
    ipsecassoc_destroy_all();
    // The disabled state belongs to the layer and not to the fixture, so a test that leaves it set
    // would spoil the next one.
    if (ipsecassoc_vpn_disabled()) ipsecassoc_enable_all();
    ipsecglob.outer_pipe = nullptr;
    files_.close_all();
    dp_destroy(vpn_);
    dp_destroy(outer_);
    ModuleTest::TearDown();
  }
  // The outer pipe's chains and addresses.
  void outer(bool chain4, bool chain6, u32 snd = 0xC0000202u) {
    outer_->ipv4chain.connstatus = chain4 ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED;
    outer_->ipv6chain.connstatus = chain6 ? DP_CONN_CONNECTED : DP_CONN_DISCONNECTED;
    // A `snd` of 0 stands for a connected chain that has no address yet.
    outer_->snd4.ipaddr = cpu_to_be32(snd);
    memcpy(outer_->ipv6.gua, v6(2).addr, 16);
  }
  ipsecassoc* add(const char* name, cmdbuf_inaddr local, cmdbuf_inaddr remote, u32 kind = 1, u32 flags = 1) {
    ipsecassoc* a = ipsecassoc_create(name, &local, be32{}, nullptr, &remote, be32{}, nullptr, flags,
                                      ipaccess_create_set(name, 2, 0, 0), nullptr, nullptr);
    EXPECT_NE(a, nullptr);
    // The kind and the connection have to be set before ipsecassoc_add, which registers an enabled
    // association at once; my_ikeapi_add answers -1 while there is no connection.
    a->tunnel_kind = kind;
    a->config = &conn_;
    EXPECT_EQ(ipsecassoc_add(vpn_, a), 0);
    a->cbs = &ipsecassoc_cbs;
    return a;
  }
  // Reading also empties the queue, so each call returns only what was queued since the last one.
  // A test that needs both classes must keep the result and filter it twice.
  std::vector<Bytes> records() { return vpn_testing::drain(files_, f_); }
  // The queued records of one class, as element texts.
  static std::vector<Texts> of(const std::vector<Bytes>& recs, u8 code) {
    std::vector<Texts> v;
    for (const Bytes& r : recs)
      if (r.size() > KMODCMD_OFF_CODE && r[KMODCMD_OFF_CODE] == code) v.push_back(record_elements(r, code));
    return v;
  }
  // Function code and name of each IKE API request queued.
  std::vector<Texts> requests() {
    std::vector<Texts> v;
    // Cut to two elements so that tests of order and count do not depend on the rest of the
    // request. The function codes seen here are 0 for add and 2 for delete.
    for (Texts& t : of(records(), 'A')) v.push_back(Texts(t.begin(), t.begin() + std::min<size_t>(2, t.size())));
    return v;
  }

  cnftest::CnfImage ci_;
  platform::testing::DeviceFiles files_{&ci_.image()};
  platform::devfile* f_ = nullptr;
  datapipe* vpn_ = nullptr;
  datapipe* outer_ = nullptr;
  STRINGLIST acl_{};
  vpnconnection conn_{};
};

// An empty local endpoint comes from the outer pipe: IPv6 towards a peer
// that is not an IPv4 address when that chain is connected, else the IPsec
// send address; without one the association is listed but not enabled
// and the daemon hears nothing.
TEST_F(AssocLayer, LocalEndpointFromTheOuterPipe) {
  struct Case {
    const char* what;
    bool chain4, chain6, has_outer;
    u32 snd;
    cmdbuf_inaddr remote;
    std::string local;  // the add request's local address; empty: none sent
  } cases[] = {
      {"IPv4 peer, IPv4 chain: the send address", true, false, true, 0xC0000202u, v4(0xC6336407u), "ip4 192.0.2.2"},
      {"IPv4 peer, no chain", false, false, true, 0xC0000202u, v4(0xC6336407u), ""},
      {"IPv6 peer, IPv6 chain: the global address", false, true, true, 0xC0000202u, v6(7), kGua},
      {"IPv6 peer, only IPv4: the send address", true, false, true, 0xC0000202u, v6(7), "ip4 192.0.2.2"},
      {"IPv4 peer, only IPv6: none", false, true, true, 0xC0000202u, v4(0xC6336407u), ""},
      {"IPv4 chain with no address", true, false, true, 0, v4(0xC6336407u), ""},
      {"no outer pipe", true, true, false, 0xC0000202u, v4(0xC6336407u), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outer(c.chain4, c.chain6, c.snd);
    ipsecglob.outer_pipe = c.has_outer ? outer_ : nullptr;
    // Earlier associations stay listed through the loop, so each case needs a name of its own for
    // find_assoc to return the right one.
    const std::string name = "c" + std::to_string(n++);
    ipsecassoc* a = add(name.c_str(), kNone, c.remote);
    EXPECT_EQ(find_assoc(name.c_str()), a);
    const bool on = !c.local.empty();
    // The dynamic bit tells that the address was left to the pipe, and it is expected even when
    // the pipe had none. The valid bit is masked out here because it depends on the daemon's side
    // and is checked below.
    EXPECT_EQ(a->state & ~IPSECASSOC_S_VALID, IPSECASSOC_S_DYNLOCALIP | (on ? IPSECASSOC_S_ENABLED : 0));
    const std::vector<Texts> got = of(records(), 'A');
    // An association that found no address is not enabled, so no add request may appear.
    ASSERT_EQ(got.size(), on ? 1u : 0u);
    if (on) {
      EXPECT_EQ(got[0][0], "u32 0");
      EXPECT_EQ(got[0][1], "text " + name);
      EXPECT_EQ(got[0][2], c.local);
      EXPECT_TRUE(a->state & IPSECASSOC_S_VALID) << "handed over";
    }
  }
}

// Enabling and disabling, singly and all: the daemon learns of each
// IPsec association as its enabled bit changes; WireGuard is only marked.
TEST_F(AssocLayer, RegistrationFollowsTheEnabledBit) {
  outer(true, false);
  // Nothing is listed yet, hence 0, but the layer is now disabled, so the associations added next
  // are listed without being enabled.
  EXPECT_EQ(ipsecassoc_disable_all(), 0);
  ipsecassoc* a = add("a", v4(0xC0000201u), v4(0xC6336407u));
  ipsecassoc* b = add("b", kNone, v4(0xC6336408u));
  ipsecassoc* w = add("w", v4(0xC0000201u), v4(0xC6336409u), 2, 0);
  for (ipsecassoc* x : {a, b, w}) EXPECT_FALSE(x->state & IPSECASSOC_S_ENABLED) << x->name;
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(ipsecassoc_enable(a), -1) << "while disabled";
  // The count includes the WireGuard association, while the requests that follow name only the two
  // IPsec ones.
  EXPECT_EQ(ipsecassoc_enable_all(), 3);
  EXPECT_EQ(requests(), (std::vector<Texts>{{"u32 0", "text a"}, {"u32 0", "text b"}}));
  // Enabled again: removed, then registered.
  EXPECT_EQ(ipsecassoc_enable(a), 0);
  EXPECT_EQ(requests(), (std::vector<Texts>{{"u32 2", "text a"}, {"u32 0", "text a"}}));
  EXPECT_EQ(ipsecassoc_disable(a), 0);
  EXPECT_EQ(ipsecassoc_disable(a), 0);
  EXPECT_EQ(ipsecassoc_disable(w), 0);
  // Three disable calls give one request: the second call finds the bit of `a` already clear, and
  // `w` is WireGuard, which the IKE daemon does not know.
  EXPECT_EQ(requests(), (std::vector<Texts>{{"u32 2", "text a"}}));
  // `a` and `w` were disabled above, so only `b` still changes and is counted.
  EXPECT_EQ(ipsecassoc_disable_all(), 1) << "b only";
  EXPECT_EQ(requests(), (std::vector<Texts>{{"u32 2", "text b"}}));
  // Not listed: refused, as is an empty local endpoint.
  ipsecassoc* loose = ipsecassoc_create("loose", &kNone, be32{}, nullptr, &kNone, be32{}, nullptr, 1, nullptr,
                                        nullptr, nullptr);
  // The three listed associations are enabled again; `loose` was never added, so it is not
  // counted.
  EXPECT_EQ(ipsecassoc_enable_all(), 3);
  records();
  EXPECT_EQ(ipsecassoc_enable(loose), -1);
  EXPECT_EQ(ipsecassoc_disable(loose), -1);
  EXPECT_EQ(ipsecassoc_connect(loose), -1);
  EXPECT_EQ(ipsecassoc_disconnect(loose), -1);
  // An association that was never listed has to be destroyed by its owner; here the test is still
  // the owner.
  ipsecassoc_destroy(loose);
  EXPECT_EQ(ipsecassoc_connect(a), 0);
  EXPECT_EQ(ipsecassoc_doconnect("none"), -1);
  EXPECT_TRUE(requests().empty());
}

// The daemon's death forgets what it knew; when it is back every enabled
// IPsec association is registered again, in list order.
TEST_F(AssocLayer, DaemonDiesAndComesBack) {
  ipsecassoc* a = add("a", v4(0xC0000201u), v4(0xC6336407u));
  ipsecassoc* off = add("off", v4(0xC0000201u), v4(0xC6336408u));
  add("w", v4(0xC0000201u), v4(0xC6336409u), 2, 0);
  ipsecassoc* b = add("b", v4(0xC0000201u), v4(0xC633640Au));
  // Three associations stand between the two expected ones or beside them for a reason: `off` is
  // IPsec but disabled and `w` is WireGuard, and neither may be registered when the daemon
  // returns.
  ipsecassoc_disable(off);
  // Set by hand, to see that the daemon's death clears a pending SA request together with the
  // valid bit.
  a->state |= IPSECASSOC_S_SAREQUESTED;
  records();
  // Builds a reply with a single u32 element, which is the type byte 0 and the code in network
  // order, and feeds it in as if the daemon had written it.
  auto reply = [](u32 code) {
    Bytes e = {0, 0, 0, 0, 0};
    put_be32(&e[1], code);
    const Bytes f = cmdbuf_testing::framed(e);
    return knolt_ikeapi_cmd(f.data(), u32(f.size()));
  };
  EXPECT_EQ(reply(IKEAPI_REPLY_SERVER_DIED), 0);
  for (ipsecassoc* x : {a, b}) EXPECT_EQ(x->state & (IPSECASSOC_S_VALID | IPSECASSOC_S_SAREQUESTED), 0) << x->name;
  EXPECT_EQ(reply(IKEAPI_REPLY_SERVER_ALIVE), 0);
  EXPECT_EQ(requests(), (std::vector<Texts>{{"u32 0", "text a"}, {"u32 0", "text b"}}));
  EXPECT_TRUE(a->state & IPSECASSOC_S_VALID);
}

// A peer that dials in is looked for afresh each time it is enabled.
TEST_F(AssocLayer, DialInForgetsItsRemoteEndpoint) {
  // The flags 0x7 are IPSEC | DIALIN | USER; the dial-in bit is what makes enabling forget the
  // peer.
  ipsecassoc* a = add("user", v4(0xC0000201u), v4(0xC6336407u), 1, 0x7);
  // A port other than zero, so that the reset to 0 can be seen.
  a->remote_port = 4500;
  records();
  EXPECT_EQ(ipsecassoc_enable(a), 0);
  EXPECT_EQ(std::vector<u8>(a->remote_endpoint, a->remote_endpoint + 16), std::vector<u8>(16, 0));
  EXPECT_EQ(a->remote_port, 0);
  // Registered again towards a peer still to be learned.
  const std::vector<Texts> got = of(records(), 'A');
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Texts{"u32 2", "text user"}));
  ASSERT_GT(got[1].size(), 7u);
  EXPECT_EQ(Texts(got[1].begin(), got[1].begin() + 3), (Texts{"u32 0", "text user", "ip4 192.0.2.1"}));
  EXPECT_EQ(got[1][5], "ip4 0.0.0.0");
  EXPECT_EQ(got[1][8], "block 00000000") << "the remote identity";
  EXPECT_TRUE(a->state & IPSECASSOC_S_VALID);
  ipsecassoc* b = add("out", v4(0xC0000201u), v4(0xC6336407u));
  EXPECT_EQ(ipsecassoc_enable(b), 0);
  EXPECT_EQ(b->remote_endpoint[15], 0x07);
}

// Destroying removes an IPsec association from the daemon, then from the
// IPsec modules, before its deleted slot runs; a delete by an unknown name
// tells the VPN daemon (the name cut at 63 characters) and the IKE daemon
// nothing.
const ipsecassoc* seen;
// These are globals because the callback slots are plain function pointers, so the lambda below
// cannot capture anything.
bool module_gone_when_deleted;
TEST_F(AssocLayer, DestroyAndDeleteByName) {
  ipsecassoc* a = add("gone", v4(0xC0000201u), v4(0xC6336407u));
  // Only the third slot, `deleted`, is filled; the empty ones are skipped. The table is static
  // because the association keeps a pointer to it.
  static const ipsecassoc_callbacks watch = {
      nullptr, nullptr, [](ipsecassoc* x) {
        seen = x;
        module_gone_when_deleted = x->module == nullptr;
      }};
  ipsecassoc_set_callbacks(a, &watch, 0);
  records();
  EXPECT_EQ(ipsecassoc_delete("gone"), 0);
  // The association is already destroyed here, so only the pointer value is compared and nothing
  // is read through it.
  EXPECT_EQ(seen, a);
  EXPECT_TRUE(module_gone_when_deleted);
  std::vector<Bytes> recs = records();
  EXPECT_EQ(of(recs, 'A'), (std::vector<Texts>{{"u32 2", "text gone"}}));
  EXPECT_TRUE(of(recs, 'I').empty());
  // 70 characters are more than a name can hold. The event shows the first 63, as
  // ipsecassoc_event_begin cuts them, while the IKE client refuses such a name outright.
  const std::string longname(70, 'x');
  EXPECT_EQ(ipsecassoc_delete(longname.c_str()), -1);
  recs = records();
  EXPECT_TRUE(of(recs, 'A').empty());
  EXPECT_EQ(of(recs, 'I'), (std::vector<Texts>{{"u32 1", "text " + longname.substr(0, 63)}}));
  EXPECT_EQ(ikeapi_delete(ipsecassoc_client(), longname.c_str()), u32(IKEAPI_ERR_NAMETOOLONG));
}

// The add request from a connection: identities, phase-2 identities from
// the access list, the flags; identities that cannot be mapped send
// nothing and leave the valid bit.
TEST_F(AssocLayer, AddRequestFromTheConnection) {
  char host[] = "vpn.example";
  // `want` follows the argument order of ikeapi_add_ex: local address and identity, peer address,
  // host and identity, mode, phase-1 text, key type, key, flags, the two phase-2 identities,
  // phase-2 text and keep-alive address. The flags 4113 are 0x1011, from conn_type 1 without a
  // virtual address.
  struct Case {
    const char* what;
    s32 localid_type;
    char* remotehost;
    bool valid_before;
    int result;
    Texts want;  // elements after the name; empty: nothing sent
  } cases[] = {
      {"conntype_out with one access rule", 0, nullptr, false, 0,
       {"ip4 192.0.2.1", "u32 1", "block c0000201", "ip4 198.51.100.7", "text ", "u32 1", "block c6336407", "u32 0",
        "text ", "u32 0", "text ", "u32 4113", "u32 4", "block c0a80a00ffffff00", "u32 4", "block 0a000000ff000000",
        "text ", "ip4 0.0.0.0"}},
      {"a remote host name: an FQDN with its NUL", 0, host, false, 0,
       {"ip4 192.0.2.1", "u32 1", "block c0000201", "ip4 198.51.100.7", "text vpn.example", "u32 2",
        "block 76706e2e6578616d706c6500", "u32 0", "text ", "u32 0", "text ", "u32 4113", "u32 4",
        "block c0a80a00ffffff00", "u32 4", "block 0a000000ff000000", "text ", "ip4 0.0.0.0"}},
      {"a local identity of type 10, valid before", 10, nullptr, true, -1, {}},
      {"a local identity of type 10, not valid before", 10, nullptr, false, -1, {}},
      {"a local identity of type 12, valid before", 12, nullptr, true, -1, {}},
  };
  ipsecassoc* a = add("out", v4(0xC0000201u), v4(0xC6336407u));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    records();
    // The association points at conn_, so changing it here is enough and the association need not
    // be added again.
    conn_.localid.type = c.localid_type;
    conn_.remotehostname = c.remotehost;
    // Adding the association has already registered it and set the bit, so each case first puts
    // the bit into the state it wants to start from.
    a->state = u8(c.valid_before ? a->state | IPSECASSOC_S_VALID : a->state & ~IPSECASSOC_S_VALID);
    EXPECT_EQ(my_ikeapi_add(ipsecassoc_client(), a), c.result);
    // Success sets the bit whatever it was before; an identity that cannot be mapped leaves it as
    // it was.
    EXPECT_EQ(bool(a->state & IPSECASSOC_S_VALID), c.result == 0 || c.valid_before);
    std::vector<Texts> got = of(records(), 'A');
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Texts(got[0].begin() + 2, got[0].end()), c.want);
  }
  // With type 12 still in place the call below would stop at the identity and never reach the
  // check for the daemon.
  conn_.localid.type = 0;
  // The daemon gone: the valid bit goes, nothing is queued.
  ipsecassoc_client()->server_alive = 0;
  EXPECT_EQ(my_ikeapi_add(ipsecassoc_client(), a), IKEAPI_ERR_NOTALIVE);
  EXPECT_FALSE(a->state & IPSECASSOC_S_VALID);
  EXPECT_TRUE(records().empty());
}

// Each configured identity type as the daemon's triple.
TEST(Isakmpid, ByType) {
  char text[] = "peer";
  // `len` is the length of the identity's data. Text types count the NUL, so "peer" gives 5; type
  // 6 is 16 bytes of address plus 4 of prefix length; type 9 succeeds with no data at all.
  struct Case {
    s32 type;
    int result;
    u32 len;
  } cases[] = {{0, -1, 0}, {1, 0, 4}, {2, 0, 5}, {3, 0, 5}, {4, 0, 8},   {5, 0, 16}, {6, 0, 20},
               {7, 0, 8},  {8, 0, 32}, {9, 0, 0}, {10, -1, 0}, {11, 0, 5}, {12, -1, 0}, {-1, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    connipid id{};
    id.type = c.type;
    // The mapping reads a different field for each of these types, so setting one pointer for all
    // three relies on the fields sharing storage in connipid.
    if (c.type == 2 || c.type == 3 || c.type == 11) id.fqdn = text;
    if (c.type == 6) {
      id.ip6net.ip6addr[0] = 0x20;
      id.ip6net.prefixlen = 48;
    }
    isakmpid out{};
    ASSERT_EQ(ipid2isakmpid(&id, &out), c.result);
    if (c.result) continue;
    EXPECT_EQ(out.type, u32(c.type));
    EXPECT_EQ(out.len, c.len);
    if (c.type == 6) {
      EXPECT_EQ(get_be32(out.data + 16), 48u) << "the prefix length in network order";
    }
  }
  connipid none{};
  none.type = 2;
  isakmpid out{};
  EXPECT_EQ(ipid2isakmpid(&none, &out), -1) << "an FQDN without its text";
}

// The SA requests check the valid bit and the client; create SA tells the
// VPN daemon after a send.
TEST_F(AssocLayer, SaRequests) {
  ipsecassoc* a = add("sa", v4(0xC0000201u), v4(0xC6336407u));
  // Adding has set the bit; it is cleared to make the requests take their refusing path.
  a->state &= u8(~IPSECASSOC_S_VALID);
  records();
  expect_error_log("not valid");
  expect_error_log("not registered");
  EXPECT_EQ(ipsecassoc_create_sa(a), 102u);
  // Reason 9 lies within 1 to 12 and is sent as text when the association is valid; here nothing
  // may go out.
  ipsecassoc_delete_sa(a, 1, 3, 9);
  ipsecassoc_dpd_trigger_check(a);
  EXPECT_TRUE(records().empty());
  for (const char* t : {"create_sa", "delete_sa", "dpd_trigger_check"})
    EXPECT_TRUE(logged(std::string("VPN: sa: ") + t + ": not valid")) << t;
  a->state |= IPSECASSOC_S_VALID;
  EXPECT_EQ(ipsecassoc_create_sa(a), 0u);
  ipsecassoc_delete_sa(a, 1, 3, 9);
  // 13 is the first reason above the range that has a text, so the request carries an empty one.
  ipsecassoc_delete_sa(a, 2, 1, 13);
  ipsecassoc_dpd_trigger_check(a);
  u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 9};
  ipsecassoc_nat_t_portchanged(a, mapped, 4501);
  ipsecassoc_nat_t_portchanged(a, v6(9).addr, 4502);
  ipsecassoc_notify_negotiation_start(a);
  const std::vector<Bytes> recs = records();
  EXPECT_EQ(of(recs, 'A'), (std::vector<Texts>{
                               {"u32 3", "text sa"},
                               {"u32 4", "text sa", "u32 1", "u32 3", "text Dead Peer Detection"},
                               {"u32 4", "text sa", "u32 2", "u32 1", "text "},
                               {"u32 12", "text sa"},
                               {"u32 15", "text sa", "ip4 198.51.100.9", "port 4501"},
                               {"u32 15", "text sa", "ip6 20010db8000000000000000000000009", "port 4502"},
                           }));
  // One event for the one SA request that was sent. The refused call above and the delete requests
  // add none.
  EXPECT_EQ(of(recs, 'I'), (std::vector<Texts>{{"u32 4", "text sa"}}));
  // Without the client (the exit takes the associations with it).
  ipsecassoc_exit();
  records();
  platform::log_clear();
  ipsecassoc* loose = ipsecassoc_create("sa", &kNone, be32{}, nullptr, &kNone, be32{}, nullptr, 1, nullptr, nullptr,
                                        nullptr);
  // The valid bit is checked before the client, so it is set by hand to reach the missing client
  // and its result of 1.
  loose->state = IPSECASSOC_S_VALID;
  EXPECT_EQ(ipsecassoc_create_sa(loose), 1u);
  EXPECT_TRUE(logged("VPN: sa: create_sa: not registered"));
  EXPECT_TRUE(records().empty());
  ipsecassoc_destroy(loose);
}

// Every event with its elements, byte for byte; a record that would pass
// 1004 bytes leaves out what does not fit and stays well formed.
TEST_F(AssocLayer, EventRecords) {
  // An IPv4 local and an IPv6 remote endpoint, so that the SA records show both address elements.
  ipsecassoc* a = add("ev", v4(0xC0000201u), v6(7));
  a->local_inner4 = cpu_to_be32(0x0A000001u);
  a->remote_inner4 = cpu_to_be32(0x0A000002u);
  records();
  // A string element is type 1, a length of two bytes that counts the NUL, and the text: "ev" has
  // length 3.
  const Bytes name = {1, 0, 3, 'e', 'v', 0};
  // Puts the part common to all events in front: the number as a type 0 element with four bytes in
  // network order, then the name.
  auto ev = [&](u8 n, Bytes rest) {
    Bytes b = {0, 0, 0, 0, n};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  const Bytes kLocal = {3, 192, 0, 2, 1}, kRemote = {6, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Bytes sa_added = kLocal;
  // After the local endpoint come the local inner address, the remote endpoint, the remote inner
  // address, both SPIs as type 7, and the NAT flag. The flag is sent as 1 although the call below
  // passes 7.
  for (const Bytes& p : {Bytes{3, 10, 0, 0, 1}, kRemote, Bytes{3, 10, 0, 0, 2}, Bytes{7, 0, 0, 0x10, 0},
                         Bytes{7, 0xC0, 0, 0, 1}, Bytes{0, 0, 0, 0, 1}})
    sa_added.insert(sa_added.end(), p.begin(), p.end());
  Bytes sa_deleted = kRemote;
  for (const Bytes& p : {Bytes{7, 0, 0, 0x10, 0}, Bytes{7, 0xC0, 0, 0, 1}})
    sa_deleted.insert(sa_deleted.end(), p.begin(), p.end());
  const cmdbuf_inaddr dns1 = v4(0x08080808u), dns2 = v6(0x53);
  // "IKE-Error 0x103" has 15 characters, which with the NUL makes the length 16. The text passed
  // in, "any", does not appear; it only decides whether the code is written out.
  const Bytes failed_text = {1, 0, 16, 'I', 'K', 'E', '-', 'E', 'r', 'r', 'o', 'r', ' ', '0', 'x', '1', '0', '3', 0};
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing; the association and both
    // addresses come in as arguments.
    void (*send)(ipsecassoc* a, const cmdbuf_inaddr* x, const cmdbuf_inaddr* y);
    Bytes want;
  } cases[] = {
      {"0 added", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event(0, a->name); }, ev(0, {})},
      {"1 deleted", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event(1, a->name); }, ev(1, {})},
      {"2 first SA", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event(2, a->name); }, ev(2, {})},
      {"3 last SA", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event_last_sa(a->name, 5); },
       ev(3, {0, 0, 0, 0, 5})},
      {"4 create SA", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event(4, a->name); }, ev(4, {})},
      {"5 failed", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event_failed(a->name, 0x103, "any"); },
       ev(5, Bytes{0, 0, 0, 1, 3} + failed_text)},
      {"5 failed without a text",
       [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event_failed(a->name, 0x103, nullptr); },
       ev(5, {0, 0, 0, 1, 3, 1, 0, 1, 0})},
      {"6 SA added", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event_sa_added(a, 7, 0x1000, 0xC0000001u); },
       ev(6, sa_added)},
      {"7 SA deleted", [](ipsecassoc* a, auto, auto) { ipsecassoc_send_event_sa_deleted(a, 0x1000, 0xC0000001u); },
       ev(7, sa_deleted)},
      {"8 config-mode data", [](ipsecassoc* a, const cmdbuf_inaddr* x, const cmdbuf_inaddr* y) {
         ipsecassoc_send_event_cfgmode(a->name, x, y);
       },
       ev(8, {3, 8, 8, 8, 8, 6, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53})},
      {"8 with one address", [](ipsecassoc* a, const cmdbuf_inaddr* x, auto) {
         ipsecassoc_send_event_cfgmode(a->name, nullptr, x);
       },
       ev(8, {3, 8, 8, 8, 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send(a, &dns1, &dns2);
    const std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes& r = recs[0];
    ASSERT_GE(r.size(), size_t(KMODCMD_HDRLEN));
    EXPECT_EQ(r[KMODCMD_OFF_CODE], 'I');
    // The record is allocated zeroed and only its code and length are filled in, so the other
    // header bytes must read as zero.
    EXPECT_EQ(Bytes(r.begin() + 9, r.begin() + 12), Bytes(3, 0));
    // The stored length covers the payload alone, without the header.
    EXPECT_EQ(get_be32(&r[KMODCMD_OFF_LENGTH]), u32(c.want.size()));
    EXPECT_EQ(get_be32(&r[KMODCMD_OFF_WORD]), 0u);
    EXPECT_EQ(Bytes(r.begin() + KMODCMD_HDRLEN, r.end()), c.want);
  }
  // Filled past its room: each SPI that fits, then only what still fits.
  ipsecassoc_event e;
  ASSERT_TRUE(ipsecassoc_event_begin(&e, 7, a->name));
  u32 put = 0;
  // 300 SPIs of 5 bytes each cannot fit. The number and the name take 5 + 6 = 11 bytes, so a
  // payload of 1004 bytes holds 198 SPIs and ends at 1001. The 3 bytes left are too few for the
  // string, which needs 12, but enough for the 2 of a u8 element.
  for (u32 k = 0; k < 300; k++) put += cmdbuf_put_u32b(&e.w, k);
  EXPECT_FALSE(cmdbuf_put_string(&e.w, "too late"));
  EXPECT_TRUE(cmdbuf_put_u8(&e.w, 1)) << "a smaller element still fits";
  ipsecassoc_event_send(&e);
  const std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const Texts t = record_elements(recs[0], 'I');
  EXPECT_LE(recs[0].size(), size_t(KMODCMD_WRITEBUF));
  // The event number and the name, the SPIs that were accepted, and the one byte added last.
  EXPECT_EQ(t.size(), 2 + put + 1);
  EXPECT_EQ(t.back(), "t8 01");
  for (const std::string& s : t) EXPECT_NE(s, "bad");
}

// The framework's virtual-address reads walk the pipe's context in list
// order: the first association whose rules permit the packet (its inner
// address standing for the source); bridge associations never match.
TEST_F(AssocLayer, VirtualAddressLookups) {
  // Adds the rule to the set the association already owns, so the association's own teardown
  // covers it.
  auto rule = [](ipsecassoc* a, const char* text) {
    ipaccessrule* r = ipaccess_alloc_rule();
    ASSERT_EQ(ipaccess_parse(r, text), 0);
    ipaccess_add_rulestruct(a->set, r);
  };
  ipsecassoc* bridge = add("bridge", v4(0xC0000201u), v4(0xC6336401u));
  // This rule permits everything and stands first in the list, so each lookup below would end here
  // if bridge associations were considered.
  rule(bridge, "permit ip any any");
  // Having a receive function is what marks it as a bridge association.
  dp_ipsec_set_rxfunc(bridge, [](ipsecassoc*, void*, sk_buff* skb) { kfree_skb(skb); }, nullptr);
  bridge->local_inner4 = cpu_to_be32(0x0A090009u);
  ipsecassoc* narrow = add("narrow", v4(0xC0000201u), v4(0xC6336402u));
  rule(narrow, "permit ip 10.8.0.5 255.255.255.255 10.1.0.0 255.255.0.0");
  narrow->local_inner4 = cpu_to_be32(0x0A080005u);
  ipsecassoc* wide = add("wide", v4(0xC0000201u), v4(0xC6336403u));
  rule(wide, "permit ip any 10.0.0.0 255.0.0.0");
  wide->local_inner4 = cpu_to_be32(0x0A080006u);
  dpmod* mod = dp_module_get(vpn_, "ipxfrm_inner");
  struct Case {
    const char* what;
    u32 dst;
    int result;
    u32 out;
  } cases[] = {
      {"the first that permits", 0x0A010203u, 1, 0x0A080005u},
      {"the second where the first does not", 0x0A020203u, 1, 0x0A080006u},
      {"none: the bridge's catch-all does not count", 0x08080808u, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with all bits set, so that the 0 expected on a miss must have been written by the
    // lookup.
    be32 out = cpu_to_be32(0xFFFFFFFFu);
    EXPECT_EQ(dpmod_get_virtualaddress(mod, &out, 17, cpu_to_be32(0xC0A80002u), cpu_to_be32(c.dst), 1000, 53),
              c.result);
    EXPECT_EQ(be32_to_cpu(out), c.out);
  }
  EXPECT_EQ(dpmod_is_virtualaddress(mod, cpu_to_be32(0x0A080006u)), 1);
  EXPECT_EQ(dpmod_is_virtualaddress(mod, cpu_to_be32(0x0A090009u)), 0) << "the bridge's";
  // Starting from null, the walk passes over the bridge association at the head of the list.
  EXPECT_EQ(vpninfo_v4_next_matching_assoc(&ipsecglob, nullptr), narrow);
  // A pipe without the context.
  dpmod* plain = dp_module_get(outer_, "ipxfrm_inner");
  // Again not zero beforehand, to show that the address is cleared even when the pipe has no
  // context to search.
  be32 out = cpu_to_be32(1);
  EXPECT_EQ(dpmod_get_virtualaddress(plain, &out, 17, cpu_to_be32(0xC0A80002u), cpu_to_be32(0x0A010203u), 1, 2), 0);
  EXPECT_EQ(out, be32{});
  EXPECT_EQ(dpmod_is_virtualaddress(plain, cpu_to_be32(0x0A080006u)), 0);
}

// The remote endpoint the VPN daemon sets: an equal IPv4 address with a
// new port changes only the port.
TEST_F(AssocLayer, SetEndpoint) {
  ipsecassoc* a = add("ep", v4(0xC0000201u), v4(0xC6336407u));
  a->remote_port = 500;
  const u8 same[4] = {198, 51, 100, 7}, other[4] = {198, 51, 100, 8};
  u8 before[16];
  memcpy(before, a->remote_endpoint, 16);
  ipsecassoc_set_endpoint("ep", 0, 2, same, 4500);
  EXPECT_EQ(memcmp(a->remote_endpoint, before, 16), 0);
  EXPECT_EQ(a->remote_port, 4500);
  ipsecassoc_set_endpoint("ep", 1, 2, other, 4500);
  EXPECT_EQ(a->remote_endpoint[15], 8);
  // The IPv4 address is stored in mapped form, so bytes 10 and 11 are 0xFF.
  EXPECT_EQ(a->remote_endpoint[10], 0xFF);
  EXPECT_EQ(a->endpoint_flag, 1);
  // Family 7 is neither 2 nor 10: the address must stay, but the port is still taken over.
  ipsecassoc_set_endpoint("ep", 1, 7, v6(1).addr, 1);
  EXPECT_EQ(a->remote_endpoint[15], 8) << "another family leaves the endpoint";
  EXPECT_EQ(a->remote_port, 1);
}

// The framework's lookups run lock-free on other processors while
// associations are added and destroyed: a record, its rules and its
// connection go only after the readers are through.
class AssocLayerTsan : public AssocLayer {};
TEST_F(AssocLayerTsan, LookupsWhileAssociationsComeAndGo) {
  dpmod* mod = dp_module_get(vpn_, "ipxfrm_inner");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, found{0};
  std::thread reader([&] {
    while (!stop) {
      // The read-side section keeps a record that is unlinked meanwhile from being freed until the
      // lookups are through.
      rcu_read_lock();
      be32 out;
      // Whether a lookup finds something depends on timing, so hits are counted but nothing is
      // asserted about their number.
      if (dpmod_get_virtualaddress(mod, &out, 17, cpu_to_be32(0xC0A80002u), cpu_to_be32(0x0A010203u), 1, 2)) found++;
      dpmod_is_virtualaddress(mod, cpu_to_be32(0x0A080005u));
      rcu_read_unlock();
      reads++;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; i++) {
    // Only three names are used, so an association left from an earlier round can share its name
    // with a new one.
    const std::string name = "t" + std::to_string(i % 3);
    const cmdbuf_inaddr l = v4(0xC0000201u), r = v4(0xC6336407u);
    ipaccessset* set = ipaccess_create_set(name.c_str(), 2, 0, 0);
    ipaccessrule* rule = ipaccess_alloc_rule();
    ASSERT_EQ(ipaccess_parse(rule, "permit ip any any"), 0);
    ipaccess_add_rulestruct(set, rule);
    ipsecassoc* a = ipsecassoc_create(name.c_str(), &l, cpu_to_be32(0x0A080005u), nullptr, &r, be32{}, nullptr, 1, set,
                                      nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    a->tunnel_kind = 1;
    a->config = &conn_;
    // Everything a reader looks at is in place before the record is bound.
    ASSERT_EQ(ipsecassoc_add(vpn_, a), 0);
    // Odd rounds destroy by pointer and rounds divisible by 4 delete by name. The others, such as
    // round 2, leave theirs listed, so the reader also sees a list with several entries.
    if (i % 2) ipsecassoc_destroy(a);
    else if (i % 4 == 0) ipsecassoc_delete(name.c_str());
  }
  ipsecassoc_deleteall(0, 1);
  // The reader is stopped only after the final removal, so it overlaps with that one too.
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(ipsecassoc_next(nullptr), nullptr);
  // Waits for the frees that were deferred to a grace period, so that none is still pending when
  // the fixture is taken down.
  rcu_barrier();
}

}  // namespace
