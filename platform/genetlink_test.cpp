/*
 * Sends hand-built netlink datagrams through in-kernel sockets and checks the messages that come
 * back. The fixture registers one family with an echo command and an administrator command, and
 * tests use its helpers to open sockets, build requests and send them. Handlers run inside
 * genl_sock_send, in the sender's context, so a test can drain its socket and read `calls` right
 * after sending. Only the parallel-operations test uses threads, with a family, a handler and
 * atomics of its own.
 */
#include "platform/genetlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/errno.h"
#include "platform/testing/genl_msg.h"
#include "platform/testing/kernel_test.h"

namespace {

using namespace platform::testing;

// A family of two commands: 1 echoes attribute 1 back to the sender and
// multicasts it to group 0; 2 (administrators) answers with nothing.
enum { T_A_U8 = 1, T_A_U16, T_A_FLAG, T_A_MIN4, T_A_MAX8, T_A_NEST };
// Indexed by attribute type, so the order must follow the enum above; the empty first entry stands
// for type 0.
const nla_policy test_policy[T_A_NEST + 1] = {
    {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_FLAG, 0}, {NLA_UNSPEC, 4}, {NLA_BINARY, 8}, {NLA_NESTED, 0},
};
genl_family test_family;
// Handler runs since SetUp. A count of 0 shows that requests were refused before any handler saw
// them.
int calls;

int test_echo(sk_buff*, genl_info* info) {
  calls++;
  sk_buff* msg = nlmsg_new(64, GFP_KERNEL);
  void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &test_family, 0, 1);
  // The slot is null when the request lacks the attribute. When it is set, the policy has already
  // made sure that the payload holds a byte.
  if (info->attrs[T_A_U8]) nla_put_u8(msg, T_A_U8, nla_get_u8(info->attrs[T_A_U8]));
  genlmsg_end(msg, hdr);
  // Both sends consume their buffer, so the multicast takes a copy and the original stays for the
  // reply.
  sk_buff* copy = skb_copy(msg, GFP_KERNEL);
  // The result is dropped because -ESRCH is normal here: most tests have no member in the group.
  genlmsg_multicast_allns(&test_family, copy, 0, 0, GFP_KERNEL);
  return genlmsg_reply(msg, info);
}
// Sends no message of its own, so the sender hears of success only if it asked for an
// acknowledgement.
int test_admin(sk_buff*, genl_info*) {
  calls++;
  return 0;
}
// The controller test reads the second operation as the administrator command, so the order of the
// entries matters.
const genl_ops test_ops[] = {{test_echo, test_policy, 1, 0}, {test_admin, test_policy, 2, GENL_ADMIN_PERM}};
const genl_multicast_group test_groups[] = {{"events"}};

class GenetlinkTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Registration writes the id, the group offset and the bookkeeping into this static object, so
    // each test starts again from a blank one.
    test_family = genl_family{};
    strcpy(test_family.name, "knolttest");
    test_family.version = 3;
    test_family.maxattr = T_A_NEST;
    test_family.netnsok = true;
    test_family.parallel_ops = true;
    ASSERT_EQ(genl_register_family_with_ops_groups(&test_family, test_ops, 2, test_groups, 1), 0);
    calls = 0;
  }
  // Sockets go first, because they live in the namespaces destroyed after them; the family goes
  // last, once no socket can be a member of its group.
  void TearDown() override {
    for (genl_sock* s : socks_) platform::genl_sock_release(s);
    for (net* n : nets_) platform::net_destroy(n);
    genl_unregister_family(&test_family);
    KernelTest::TearDown();
  }
  // TearDown releases each socket recorded here. A test that releases one itself must also take it
  // out of socks_, or it would be released twice.
  genl_sock* sock(net* ns = nullptr, bool admin = true) {
    genl_sock* s = platform::genl_sock_create(ns, admin);
    socks_.push_back(s);
    return s;
  }
  net* netns(const char* name) {
    nets_.push_back(platform::net_create(name));
    return nets_.back();
  }
  // Checks only that the datagram was accepted; the outcome of each request arrives as a message
  // on the socket. A failed assertion ends this helper, not the test that called it.
  static void send(genl_sock* s, const NlBytes& b) { ASSERT_EQ(platform::genl_sock_send(s, b.data(), b.size()), 0); }
  // Returns an unfinished message: the caller appends attributes and calls done() for the bytes.
  // The id is valid only after SetUp has registered the family.
  NlMsg req(u8 cmd, u16 flags = NLM_F_REQUEST, u32 seq = 7) { return NlMsg(u16(test_family.id), flags, seq, cmd); }
  std::vector<genl_sock*> socks_;
  std::vector<net*> nets_;
};

TEST_F(GenetlinkTest, ControllerDescribesTheFamilyByNameAndById) {
  genl_sock* s = sock();
  // The length 10 is the nine characters of the name and its terminating zero.
  send(s, NlMsg(GENL_ID_CTRL, NLM_F_REQUEST, 3, CTRL_CMD_GETFAMILY).attr(CTRL_ATTR_FAMILY_NAME, "knolttest", 10).done());
  send(s, NlMsg(GENL_ID_CTRL, NLM_F_REQUEST, 4, CTRL_CMD_GETFAMILY).u16a(CTRL_ATTR_FAMILY_ID, u16(test_family.id)).done());
  auto got = nl_drain(s);
  ASSERT_EQ(got.size(), 2u);
  for (const NlReply& r : got) {
    EXPECT_EQ(r.hdr.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(r.hdr.nlmsg_pid, platform::genl_sock_portid(s));
    EXPECT_EQ(r.cmd, CTRL_CMD_NEWFAMILY);
    // The order is part of the check: the name (2) comes ahead of the id (1).
    EXPECT_EQ(r.types(), (std::vector<u16>{2, 1, 3, 4, 5, 6, 7}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.find(2)->data.data())), "knolttest");
    EXPECT_EQ(r.find(1)->u16v(), test_family.id);
    EXPECT_EQ(r.find(3)->u32v(), 3u);
    EXPECT_EQ(r.find(5)->u32v(), unsigned(T_A_NEST));
    auto ops = nl_attrs(r.find(6)->data);
    ASSERT_EQ(ops.size(), 2u);
    auto op2 = nl_attrs(ops[1].data);
    EXPECT_EQ(op2[0].u32v(), 2u);
    // Masked, so that the controller may report further flag bits beside this one.
    EXPECT_EQ(op2[1].u32v() & GENL_ADMIN_PERM, u32(GENL_ADMIN_PERM));
    auto grp = nl_attrs(nl_attrs(r.find(7)->data)[0].data);
    // A group's id is the family's offset plus its index, so the first group has the offset
    // itself.
    EXPECT_EQ(grp[0].u32v(), test_family.mcgrp_offset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grp[1].data.data())), "events");
  }
  EXPECT_EQ(got[0].hdr.nlmsg_seq, 3u);
  EXPECT_EQ(got[1].hdr.nlmsg_seq, 4u);
  // An unknown family is an error that carries the request back.
  const NlBytes unknown = NlMsg(GENL_ID_CTRL, NLM_F_REQUEST, 5, CTRL_CMD_GETFAMILY).attr(2, "nosuch", 7).done();
  send(s, unknown);
  got = nl_drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.nlmsg_type, NLMSG_ERROR);
  EXPECT_EQ(got[0].error, -ENOENT);
  EXPECT_EQ(got[0].echoed, unknown);
}

TEST_F(GenetlinkTest, PolicyAndLengthsAreCheckedBeforeTheHandler) {
  genl_sock* s = sock();
  const u8 four[4] = {}, nine[9] = {}, two[2] = {};
  struct Case {
    const char* what;
    NlBytes msg;
    int error;
  } const cases[] = {
      {"u8 empty", req(1).attr(T_A_U8, nullptr, 0).done(), -ERANGE},
      {"u16 of one byte", req(1).attr(T_A_U16, four, 1).done(), -ERANGE},
      {"flag with data", req(1).attr(T_A_FLAG, four, 1).done(), -ERANGE},
      {"binary below its least", req(1).attr(T_A_MIN4, four, 3).done(), -ERANGE},
      {"binary above its most", req(1).attr(T_A_MAX8, nine, 9).done(), -ERANGE},
      {"nest of two bytes", req(1).attr(T_A_NEST, two, 2).done(), -ERANGE},
      {"unknown command", req(9).done(), -EOPNOTSUPP},
      {"unknown family", NlMsg(0x7ff, NLM_F_REQUEST, 1, 1).done(), -ENOENT},
      {"no generic header", NlBytes{16, 0, 0, 0, 0x11, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -EINVAL},
  };
  for (const Case& c : cases) {
    NlBytes m = c.msg;
    // The bare header is spelled out as bytes, so the id given at registration is written over its
    // type field at offset 4. Like the literal, this takes a little-endian machine.
    if (c.msg.size() == 16) memcpy(&m[4], &test_family.id, 2);
    send(s, m);
    auto got = nl_drain(s);
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].error, c.error) << c.what;
  }
  // An attribute running past the message, and a header running past the
  // datagram, are refused; nothing behind them is read.
  NlBytes over = req(1).u8a(T_A_U8, 1).done();
  // Offset 20 is the low byte of the attribute's length, behind 16 bytes of netlink header and 4
  // of generic header.
  over[20] = 40;  // the attribute claims 40 bytes of 8
  send(s, over);
  NlBytes past = req(1).done();
  past[0] = 200;  // the message claims 200 bytes of 20
  send(s, past);
  auto got = nl_drain(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, -EINVAL);
  EXPECT_EQ(got[1].error, -EINVAL);
  // Only the header comes back, since the claimed length cannot mark out a message that is not all
  // there.
  EXPECT_EQ(got[1].echoed, NlBytes(past.begin(), past.begin() + 16));
  // A refused request of the largest size still gets its error.
  NlBytes big = req(1).done();
  big.resize(GENL_MAX_DATAGRAM, 0);
  const u32 blen = u32(big.size());
  // The length field must match the new size, so that the datagram is one whole message and only
  // its attributes are wrong.
  memcpy(&big[0], &blen, 4);
  big[20] = 8;  // an attribute of type 0 and eight bytes, then one that lies
  // The second attribute starts at 20 + 8 = 28. Its length becomes 0xFFFF = 65535, while only
  // 65504 - 28 = 65476 bytes are left.
  big[28] = 0xFF;
  big[29] = 0xFF;
  send(s, big);
  got = nl_drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, -EINVAL);
  big.push_back(0);
  // One byte too many is refused by the call itself, so the send helper, which expects 0, cannot
  // be used.
  EXPECT_EQ(platform::genl_sock_send(s, big.data(), big.size()), -EMSGSIZE);
  EXPECT_EQ(calls, 0);
  // Minimum-length binary accepted at its least, maximum at its most.
  send(s, req(1).attr(T_A_MIN4, four, 4).attr(T_A_MAX8, nine, 8).done());
  EXPECT_EQ(calls, 1);
  nl_drain(s);
}

TEST_F(GenetlinkTest, AdministratorOperationsAndAcknowledgements) {
  genl_sock* user = sock(nullptr, false);
  genl_sock* root = sock();
  // One datagram, three messages: no request flag (skipped), an
  // administrator command asking for an acknowledgement, a noop type.
  NlBytes batch = NlMsg(u16(test_family.id), 0, 1, 2).done();
  const NlBytes b2 = req(2, NLM_F_REQUEST | NLM_F_ACK, 2).done();
  const NlBytes b3 = NlMsg(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 3, 0).done();
  // Each message is 20 bytes, a multiple of 4, so the three can follow one another without
  // padding.
  batch.insert(batch.end(), b2.begin(), b2.end());
  batch.insert(batch.end(), b3.begin(), b3.end());
  send(user, batch);
  auto got = nl_drain(user);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hdr.nlmsg_seq, 2u);
  EXPECT_EQ(got[0].error, -EPERM);
  EXPECT_EQ(got[1].hdr.nlmsg_seq, 3u);
  EXPECT_EQ(got[1].error, 0);
  // An acknowledgement of success carries back only the request's header, unlike the error for an
  // unknown family, which returns the whole request.
  EXPECT_EQ(got[1].echoed.size(), sizeof(nlmsghdr));
  EXPECT_EQ(calls, 0);
  // The same bytes now succeed: the right to administrator commands belongs to the socket, not to
  // the message.
  send(root, batch);
  got = nl_drain(root);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(GenetlinkTest, UnicastByNamespaceAndPortMulticastToEveryMember) {
  net* other = netns("nl-other");
  genl_sock* a = sock();
  genl_sock* b = sock(other);
  genl_sock* quiet = sock();
  ASSERT_EQ(platform::genl_sock_bind(a, 4242), 0);
  // Port ids are unique within a namespace, so b may take the number a already has, while quiet,
  // in a's namespace, may not.
  ASSERT_EQ(platform::genl_sock_bind(b, 4242), 0);
  EXPECT_EQ(platform::genl_sock_bind(quiet, 4242), -EADDRINUSE);
  ASSERT_EQ(platform::genl_sock_add_membership(a, test_family.mcgrp_offset), 0);
  ASSERT_EQ(platform::genl_sock_add_membership(b, test_family.mcgrp_offset), 0);
  EXPECT_EQ(platform::genl_sock_add_membership(quiet, 60), -EINVAL);
  // b's request: b gets the answer and the event, a only the event.
  send(b, req(1).u8a(T_A_U8, 9).done());
  auto at_a = nl_drain(a), at_b = nl_drain(b);
  // The sender is a member too and is not left out, because test_echo passes port id 0 as the one
  // to skip.
  ASSERT_EQ(at_b.size(), 2u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].find(T_A_U8)->u8v(), 9);
  EXPECT_TRUE(nl_drain(quiet).empty());
  sk_buff* msg = nlmsg_new(16, GFP_KERNEL);
  genlmsg_end(msg, genlmsg_put(msg, 0, 0, &test_family, 0, 1));
  // The message is consumed on failure as well, so it must not be freed here.
  EXPECT_EQ(genlmsg_unicast(&init_net, msg, 999), -ECONNREFUSED);
  // Without members a multicast reaches nobody.
  platform::genl_sock_drop_membership(a, test_family.mcgrp_offset);
  platform::genl_sock_release(b);
  // b is the second entry; without this, TearDown would release it again.
  socks_.erase(socks_.begin() + 1);
  msg = nlmsg_new(16, GFP_KERNEL);
  genlmsg_end(msg, genlmsg_put(msg, 0, 0, &test_family, 0, 1));
  EXPECT_EQ(genlmsg_multicast_allns(&test_family, msg, 0, 0, GFP_KERNEL), -ESRCH);
}

// A family with parallel operations runs two senders' handlers at once;
// one without runs them one after the other.
std::atomic<int> inside, most_inside;
std::atomic<bool> both_sending, expect_parallel;
// Records the largest number of handlers that were inside together. most_inside never falls during
// a run, so the second arrival releases both waiting handlers.
int meet(sk_buff*, genl_info*) {
  const int now = ++inside;
  // Raises most_inside to `now` unless it is already as high; a failed exchange reloads `old`, so
  // a racing handler's larger value ends the loop.
  for (int old = most_inside; now > old && !most_inside.compare_exchange_weak(old, now);) {
  }
  // The first handler waits for the other sender to be on its way, then
  // (bounded) for its handler: long where it must come, briefly where it
  // must not.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!both_sending && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // With parallel operations the wait lasts until the deadline, so a slow thread does not fail the
  // test. Without them the other handler cannot enter, and 20000 yields give it a chance to do so
  // wrongly.
  for (int i = 0; most_inside < 2 && (expect_parallel ? std::chrono::steady_clock::now() < until : i < 20000); i++)
    std::this_thread::yield();
  --inside;
  return 0;
}
const genl_ops meet_ops[] = {{meet, nullptr, 1, 0}};

TEST_F(GenetlinkTest, ParallelOperationsRunAtOnceOthersInTurn) {
  for (bool parallel : {true, false}) {
    genl_family fam{};
    strcpy(fam.name, "knoltmeet");
    fam.parallel_ops = parallel;
    fam.netnsok = true;
    ASSERT_EQ(genl_register_family_with_ops_groups(&fam, meet_ops, 1, nullptr, 0), 0);
    // Reset before either sender starts, since the previous turn leaves its maximum behind.
    inside = 0;
    most_inside = 0;
    both_sending = false;
    expect_parallel = parallel;
    genl_sock* s1 = sock();
    genl_sock* s2 = sock();
    const NlBytes m = NlMsg(u16(fam.id), NLM_F_REQUEST, 1, 1).done();
    std::atomic<int> started{0};
    std::thread t([&] {
      // Whichever thread counts to 2 knows that both are about to send, and lets the waiting
      // handler go on.
      if (++started == 2) both_sending = true;
      platform::genl_sock_send(s1, m.data(), m.size());
    });
    if (++started == 2) both_sending = true;
    platform::genl_sock_send(s2, m.data(), m.size());
    t.join();
    EXPECT_EQ(most_inside, parallel ? 2 : 1) << parallel;
    // fam lives for one turn of the loop, so it must be unregistered before it goes out of scope.
    genl_unregister_family(&fam);
  }
}

TEST_F(GenetlinkTest, PutsRefuseWhatDoesNotFit) {
  sk_buff* msg = nlmsg_new(24, GFP_KERNEL);
  ASSERT_NE(msg, nullptr);
  void* hdr = genlmsg_put(msg, 1, 2, &test_family, 0, 1);
  ASSERT_NE(hdr, nullptr);
  nlattr* nest = nla_nest_start(msg, T_A_NEST);
  ASSERT_NE(nest, nullptr);
  EXPECT_EQ(nla_put_u16(msg, 1, 0xBEEF), 0);
  nla_nest_end(msg, nest);
  const unsigned len = msg->len;
  const u8 big[32] = {};
  // With its header the attribute needs 36 bytes, more than the 24 asked for. The refused put must
  // leave the length as it was.
  EXPECT_EQ(nla_put(msg, 2, sizeof big, big), -EMSGSIZE);
  EXPECT_EQ(msg->len, len);
  // Only the second put fails; the third shows that the injected failure happens once.
  platform::nla_put_fail_nth(2);
  EXPECT_EQ(nla_put_u8(msg, 3, 1), 0);
  EXPECT_EQ(nla_put_u8(msg, 3, 1), -EMSGSIZE);
  EXPECT_EQ(nla_put_u8(msg, 3, 1), 0);
  // Writes the final length into the netlink header, so it has to follow the last put.
  genlmsg_end(msg, hdr);
  const NlReply r = nl_reply(NlBytes(msg->data, msg->data + msg->len));
  EXPECT_EQ(r.hdr.nlmsg_len, msg->len);
  EXPECT_EQ(r.types(), (std::vector<u16>{T_A_NEST, 3, 3}));
  EXPECT_EQ(nl_attrs(r.attrs[0].data)[0].u16v(), 0xBEEF);
  nlmsg_free(msg);
  EXPECT_EQ(genl_register_family_with_ops_groups(&test_family, test_ops, 2, test_groups, 1), -EEXIST);
}

}  // namespace
