/*
 * Drives the "pcp" family end to end: raw netlink messages go in through simulated sockets, a stub
 * handler records each parsed request, and the answers are drained and compared. A request is
 * parsed while it is being sent. The handler and the sending of answers run later, in
 * platform::run_pending(), so a test can arm a failure between the two stages. The stub and the
 * tests share the globals seen, kept, handler_answer and handler_result, which SetUp resets before
 * each test.
 */
#include "nat/pcp_nl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errno.h"
#include "platform/genetlink.h"
#include "platform/testing/genl_msg.h"
#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using namespace platform::testing;

// IPv4-mapped form: ten zero bytes, two 0xFF bytes, then the four address bytes, here
// 192.168.178.20.
const NlBytes kClient4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 178, 20};
const NlBytes kExt4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 1};
const NlBytes kPeer4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
const NlBytes kClient6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
// Twelve distinct ascending bytes, so a shifted or cut copy would compare unequal. The trace test
// expects them as 0102...0c.
const NlBytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// What the handler saw of a request.
struct Seen {
  // A copy by value, because the record itself is freed once its answer has been sent. The
  // description is held apart as a string, since the record holds just a pointer to it.
  pcp_item_cfg rec;
  std::string description;
};
std::vector<Seen> seen;
// Records for which the handler returned 0. They belong to the test until it passes them to
// pcp_nl_queue_reply(); TearDown frees those still listed.
std::vector<pcp_item_cfg*> kept;
// Return value of test_handler: non-zero sends the record back at once, 0 keeps it for a later
// answer.
int handler_answer = 1;
u8 handler_result = 0;

// Stub for the PCP server. It logs what it was given, then either keeps the record or fills in
// handler_result and lets the module answer with the rest of the record unchanged, which is why
// the answers echo the request's ports and addresses.
int test_handler(pcp_item_cfg* rec) {
  seen.push_back({*rec, rec->description ? std::string(rec->description, rec->desc_len) : ""});
  // The copied pointer still refers to the record's own text and would dangle after the record is
  // freed; the string beside it stays valid.
  seen.back().rec.description = nullptr;
  if (!handler_answer) {
    kept.push_back(rec);
    return 0;
  }
  rec->result = handler_result;
  return handler_answer;
}

// Starts the family with the stub handler for each test and owns the sockets and namespaces that
// the tests create. The static helpers build complete requests to which a test appends the
// attributes it is about.
class PcpNlTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(pcp_nl_init(), 0);
    pcp_nl_register_request_handler(test_handler);
    seen.clear();
    kept.clear();
    handler_answer = 1;
    handler_result = 0;
  }
  void TearDown() override {
    // Sockets go before the namespaces they were created in, and kept records go back before
    // pcp_nl_cleanup() ends the family whose allocator they came from.
    for (genl_sock* s : socks_) platform::genl_sock_release(s);
    for (net* n : nets_) platform::net_destroy(n);
    for (pcp_item_cfg* r : kept) pcp_item_cfg_free(r);
    pcp_nl_cleanup();
    debug_free_handles();
    // 0 disarms the injected put failure, so an armed one cannot reach the next test.
    platform::nla_put_fail_nth(0);
    KernelTest::TearDown();
  }
  // The fixture keeps ownership; callers must not release the socket. With admin false, requests
  // other than NOOP are refused with -EPERM.
  genl_sock* sock(net* ns = nullptr, bool admin = true) {
    socks_.push_back(platform::genl_sock_create(ns, admin));
    return socks_.back();
  }
  net* netns(const char* name) {
    nets_.push_back(platform::net_create(name));
    return nets_.back();
  }
  // The family id is read on each call because it exists only while the family is registered and
  // is 0 otherwise.
  static NlMsg cmd(u8 c, u32 seq = 5) { return NlMsg(u16(pcp_nl_family_id()), NLM_F_REQUEST, seq, c); }
  static NlMsg map() {
    return cmd(PCP_NL_C_MAP)
        .u32a(PCP_NL_A_LIFETIME, 3600)
        .bytes(PCP_NL_A_CLIENT_ADDR, kClient4)
        .bytes(PCP_NL_A_NONCE, kNonce)
        .u8a(PCP_NL_A_PROTOCOL, 6)
        .u16a(PCP_NL_A_INTERNAL_PORT, 8080)
        .u16a(PCP_NL_A_EXTERNAL_PORT, 18080)
        .bytes(PCP_NL_A_EXTERNAL_ADDR, kExt4);
  }
  // The PEER counterpart, UDP (protocol 17) with no suggested external port. It adds the remote
  // port and address, without which a PEER is refused.
  static NlMsg peer() {
    return cmd(PCP_NL_C_PEER)
        .u32a(PCP_NL_A_LIFETIME, 120)
        .bytes(PCP_NL_A_CLIENT_ADDR, kClient4)
        .bytes(PCP_NL_A_NONCE, kNonce)
        .u8a(PCP_NL_A_PROTOCOL, 17)
        .u16a(PCP_NL_A_INTERNAL_PORT, 5060)
        .u16a(PCP_NL_A_EXTERNAL_PORT, 0)
        .bytes(PCP_NL_A_EXTERNAL_ADDR, kExt4)
        .u16a(PCP_NL_A_REMOTE_PORT, 5061)
        .bytes(PCP_NL_A_REMOTE_ADDR, kPeer4);
  }
  // Appends one filter to a filter list that the caller has already opened with
  // begin(PCP_NL_A_FILTERS). Port 0 leaves out both port and address, giving a filter with just a
  // prefix length. The end() here closes the filter alone; the caller must still close the list.
  static NlMsg& filter(NlMsg& m, u8 plen, u16 port) {
    m.begin(1).u8a(PCP_NL_FILTER_A_PREFIXLEN, plen);
    if (port) m.u16a(PCP_NL_FILTER_A_PORT, port).bytes(PCP_NL_FILTER_A_ADDR, kPeer4);
    return m.end();
  }
  // Sends, runs both tasklets, returns what came back to the socket.
  static std::vector<NlReply> exchange(genl_sock* s, const NlBytes& m) {
    EXPECT_EQ(platform::genl_sock_send(s, m.data(), m.size()), 0);
    platform::run_pending();
    // Draining empties the socket, so the next exchange on it sees its own replies and no
    // leftovers.
    return nl_drain(s);
  }
  std::vector<genl_sock*> socks_;
  std::vector<net*> nets_;
};

// Runs a table of requests through one socket. A refused one must come back as a netlink error
// without reaching the handler; an accepted one must reach it exactly once and be answered.
TEST_F(PcpNlTest, MapRequestsAreParsedOrRefused) {
  genl_sock* s = sock();
  // Exactly PCP_NL_DESC_MAX bytes, the longest description accepted; the table adds one byte for
  // the refused case.
  const std::string d1016(1016, 'd');
  struct Case {
    const char* what;
    NlBytes msg;
    int error;  // 0: accepted and answered
    // Log line that must appear exactly once, or null where none is checked: the accepted cases
    // and the two refused with -ERANGE.
    const char* line;
  };
  // The list stays open here, and in the messages below, until the end() in the table. Three
  // filters, with ports 1000 to 1002, are just what PCP_NL_MAX_FILTERS allows.
  NlMsg three = map().begin(PCP_NL_A_FILTERS);
  for (int i = 0; i < 3; i++) filter(three, 24, u16(1000 + i));
  // One filter over the limit: the whole request is refused, not cut down to three.
  NlMsg four = map().begin(PCP_NL_A_FILTERS);
  for (int i = 0; i < 4; i++) filter(four, 24, u16(1000 + i));
  // Prefix length 0 is valid without port and address, whereas the 24 of the next message needs
  // them.
  NlMsg zero = map().begin(PCP_NL_A_FILTERS);
  filter(zero, 0, 0);
  NlMsg noport = map().begin(PCP_NL_A_FILTERS);
  filter(noport, 24, 0);
  // The reverse gap, a port without a prefix length. This end() closes the inner filter and the
  // one in the table closes the list.
  NlMsg nolen = map().begin(PCP_NL_A_FILTERS).begin(1).u16a(PCP_NL_FILTER_A_PORT, 7).end();
  // The two IGDPROBE messages differ in the filter's port, 9 against 10. Both must be accepted;
  // which item type the record ends up with is checked in RecordsCarryWhatTheRequestsSaid.
  NlMsg igd = map().u8a(PCP_NL_A_ITEM_TYPE, PCP_ITEM_TYPE_PROXY).attr(PCP_NL_A_DESCRIPTION, "IGDPROBE x", 10);
  igd.begin(PCP_NL_A_FILTERS);
  filter(igd, 32, 9);
  NlMsg igd_port = map().u8a(PCP_NL_A_ITEM_TYPE, PCP_ITEM_TYPE_PROXY).attr(PCP_NL_A_DESCRIPTION, "IGDPROBE", 8);
  igd_port.begin(PCP_NL_A_FILTERS);
  filter(igd_port, 32, 10);
  const Case cases[] = {
      {"three filters", three.end().done(), 0, nullptr},
      {"four filters", four.end().done(), -EINVAL, "pcp_nl_cmd_map: pcp_nl_parse_filter failed"},
      {"prefix length 0 alone", zero.end().done(), 0, nullptr},
      {"prefix length without port", noport.end().done(), -EINVAL, "pcp_nl_cmd_map: pcp_nl_parse_filter failed"},
      {"filter without prefix length", nolen.end().done(), -EINVAL, "pcp_nl_cmd_map: pcp_nl_parse_filter failed"},
      {"description 1016", map().attr(PCP_NL_A_DESCRIPTION, d1016.data(), 1016).done(), 0, nullptr},
      {"description 1017", map().attr(PCP_NL_A_DESCRIPTION, (d1016 + "x").data(), 1017).done(), -ERANGE, nullptr},
      {"no lifetime",
       cmd(PCP_NL_C_MAP).bytes(PCP_NL_A_CLIENT_ADDR, kClient4).bytes(PCP_NL_A_NONCE, kNonce).done(), -EINVAL,
       "pcp_nl_cmd_map: pcp_nl_parse_hdr_data failed"},
      {"no nonce", cmd(PCP_NL_C_MAP).u32a(1, 1).bytes(PCP_NL_A_CLIENT_ADDR, kClient4).done(), -EINVAL,
       "pcp_nl_cmd_map: pcp_nl_parse_map_data failed"},
      {"short nonce", map().attr(PCP_NL_A_THIRD_PARTY, kNonce.data(), 12).done(), -ERANGE, nullptr},
      {"port set without first port", map().begin(PCP_NL_A_PORTSET).u16a(PCP_NL_PORTSET_A_COUNT, 4).end().done(),
       -EINVAL, "pcp_nl_cmd_map: pcp_nl_parse_portset failed"},
      {"peer without remote", cmd(PCP_NL_C_PEER).u32a(1, 1).bytes(2, kClient4).bytes(5, kNonce).u8a(6, 6).u16a(7, 1)
                                  .u16a(8, 1).bytes(9, kExt4).done(),
       -EINVAL, "pcp_nl_cmd_peer: pcp_nl_parse_peer_data failed"},
      {"igd probe", igd.end().done(), 0, nullptr},
      {"proxy of port 10", igd_port.end().done(), 0, nullptr},
  };
  for (const Case& c : cases) {
    if (c.line) expect_error_log(c.line);
    // Both the handler's list and the log are emptied for each case, so the counts below belong to
    // this case alone.
    seen.clear();
    platform::log_clear();
    auto got = exchange(s, c.msg);
    // Refused or accepted, the sender gets exactly one message back.
    ASSERT_EQ(got.size(), 1u) << c.what;
    if (c.error) {
      EXPECT_EQ(got[0].hdr.nlmsg_type, NLMSG_ERROR) << c.what;
      EXPECT_EQ(got[0].error, c.error) << c.what;
      EXPECT_TRUE(seen.empty()) << c.what;
      if (c.line) {
        EXPECT_EQ(log_count(c.line), 1u) << c.what;
      }
    } else {
      EXPECT_EQ(got[0].cmd, PCP_NL_C_MAP) << c.what;
      ASSERT_EQ(seen.size(), 1u) << c.what;
    }
  }
}

// Sends a MAP with nearly every optional attribute and checks the record the handler got field by
// field, then sends an IGD probe to see its item type change.
TEST_F(PcpNlTest, RecordsCarryWhatTheRequestsSaid) {
  genl_sock* s = sock();
  NlMsg m = map()
                .flag(PCP_NL_A_PREFER_FAILURE)
                .bytes(PCP_NL_A_THIRD_PARTY, kPeer4)
                .u16a(PCP_NL_A_IFNR, 3)
                .flag(PCP_NL_A_ROUTER)
                .attr(PCP_NL_A_DESCRIPTION, "IGDPROBE", 8)
                .u8a(PCP_NL_A_ITEM_TYPE, PCP_ITEM_TYPE_PROXY)
                .u32a(PCP_NL_A_UNIQID, 77)
                .flag(PCP_NL_A_IGNORE_PROXY_ERRORS)
                .flag(PCP_NL_A_ONLY_LOCAL)
                .u8a(PCP_NL_A_PREFIXLEN, 120);
  // Inside the port set, 1, 2 and 3 are count, first port and parity: 16 ports from 4000 on, with
  // parity preserved.
  m.begin(PCP_NL_A_PORTSET).u16a(1, 16).u16a(2, 4000).flag(3).end();
  m.begin(PCP_NL_A_FILTERS);
  // A filter with prefix length 0 and no port still counts as one, so nfilters is 1 and its port
  // stays 0.
  filter(m, 0, 0);
  m.end();
  exchange(s, m.done());
  ASSERT_EQ(seen.size(), 1u);
  const pcp_item_cfg& r = seen[0].rec;
  EXPECT_EQ(r.portid, platform::genl_sock_portid(s));
  EXPECT_EQ(r.opcode, PCP_OPCODE_MAP);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_EQ(NlBytes(r.client_addr, r.client_addr + 16), kClient4);
  EXPECT_EQ(NlBytes(r.nonce, r.nonce + 12), kNonce);
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.internal_port, 8080);
  EXPECT_EQ(r.ext_port, 18080);
  EXPECT_EQ(NlBytes(r.ext_addr, r.ext_addr + 16), kExt4);
  EXPECT_EQ(NlBytes(r.third_party_addr, r.third_party_addr + 16), kPeer4);
  // Together 0xFE, every record flag but PCP_REQ_F_PROXY_ERROR_IGNORED (0x01), which no attribute
  // of this request sets. THIRD_PARTY and IFACE come from the mere presence of their attributes.
  EXPECT_EQ(r.flags, PCP_REQ_F_PREFER_FAILURE | PCP_REQ_F_THIRD_PARTY | PCP_REQ_F_IFACE | PCP_REQ_F_ROUTER |
                         PCP_REQ_F_IGNORE_PROXY_ERRORS | PCP_REQ_F_ONLY_LOCAL | PCP_REQ_F_PARITY);
  EXPECT_EQ(r.ifnr, 3);
  EXPECT_EQ(seen[0].description, "IGDPROBE");
  // One filter, but not of port 9: the proxy's request stays one.
  EXPECT_EQ(r.item_type, PCP_ITEM_TYPE_PROXY);
  EXPECT_EQ(r.nfilters, 1u);
  EXPECT_EQ(r.filters[0].prefixlen, 0);
  EXPECT_EQ(r.filters[0].remote_port, 0);
  EXPECT_EQ(r.uniqid, 77u);
  EXPECT_EQ(r.portset_count, 16);
  EXPECT_EQ(r.portset_first, 4000);
  EXPECT_EQ(r.prefixlen, 120);
  // The probe: one filter of port 9.
  NlMsg probe = map().u8a(PCP_NL_A_ITEM_TYPE, PCP_ITEM_TYPE_PROXY).attr(PCP_NL_A_DESCRIPTION, "IGDPROBEabc", 11);
  probe.begin(PCP_NL_A_FILTERS);
  // Port 9 makes the difference. The description needs to start with IGDPROBE but may go on, as
  // the "abc" shows.
  filter(probe, 32, 9);
  exchange(s, probe.end().done());
  ASSERT_EQ(seen.size(), 2u);
  // The request said PCP_ITEM_TYPE_PROXY (10); parsing turned it into PCP_ITEM_TYPE_IGDPROBE (2).
  EXPECT_EQ(seen[1].rec.item_type, PCP_ITEM_TYPE_IGDPROBE);
}

// Fixes the exact attribute order of MAP and PEER answers, so moving a put in the reply code shows
// up here.
TEST_F(PcpNlTest, AnswersCarryTheirAttributesInOrder) {
  genl_sock* s = sock();
  handler_result = 0;
  NlMsg m = map()
                .flag(PCP_NL_A_PREFER_FAILURE)
                .bytes(PCP_NL_A_THIRD_PARTY, kPeer4)
                .attr(PCP_NL_A_DESCRIPTION, "web", 3)
                .u8a(PCP_NL_A_PREFIXLEN, 128);
  m.begin(PCP_NL_A_PORTSET).u16a(1, 2).u16a(2, 6000).flag(3).end();
  auto got = exchange(s, m.done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hdr.nlmsg_pid, platform::genl_sock_portid(s));
  // Answers to MAP and PEER go out from a queue with sequence number 1, not with the 5 the request
  // carried. NOOP and ANNOUNCE echo the request's number instead.
  EXPECT_EQ(got[0].hdr.nlmsg_seq, 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_MAP);
  // Result, epoch, lifetime and client address come first, then the five mapping attributes 5 to
  // 9, then the optional ones. The interface number (12) is present although the request named
  // none.
  EXPECT_EQ(got[0].types(), (std::vector<u16>{3, 4, 1, 2, 5, 6, 7, 8, 9, 17, 12, 15, 14, 19, 20}));
  // Count, first port and the parity flag; without parity the nest would hold two.
  EXPECT_EQ(nl_attrs(got[0].find(19)->data).size(), 3u);
  EXPECT_EQ(got[0].find(8)->u16v(), 18080);
  EXPECT_EQ(std::string(got[0].find(17)->data.begin(), got[0].find(17)->data.end()), "web");
  got = exchange(s, peer().done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_PEER);
  // Remote port (10) and remote address (11) sit between the mapping and the interface number;
  // with no options requested, nothing follows.
  EXPECT_EQ(got[0].types(), (std::vector<u16>{3, 4, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(got[0].find(10)->u16v(), 5061);
}

TEST_F(PcpNlTest, HandlerAnswersNowLaterOrNotAtAll) {
  genl_sock* s = sock();
  // Without a handler: network failure.
  pcp_nl_register_request_handler(nullptr);
  auto got = exchange(s, map().done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find(PCP_NL_A_RESULT)->u8v(), 7);
  // A handler's own result.
  pcp_nl_register_request_handler(test_handler);
  handler_result = 8;
  got = exchange(s, map().done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find(PCP_NL_A_RESULT)->u8v(), 8);
  // Kept: nothing until the server queues it.
  handler_answer = 0;
  // With handler_answer 0 the module sends nothing by itself, not even an error.
  EXPECT_TRUE(exchange(s, peer().done()).empty());
  ASSERT_EQ(kept.size(), 1u);
  kept[0]->result = 0;
  // Changed from the requested 120 after the request was handled; the 60 in the answer shows that
  // it is built from the record when it is sent.
  kept[0]->lifetime = 60;
  pcp_nl_queue_reply(kept[0]);
  // The queued record now belongs to the module, which frees it after sending. Left in the list,
  // it would be freed a second time in TearDown.
  kept.clear();
  platform::run_pending();
  got = nl_drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_PEER);
  EXPECT_EQ(got[0].find(PCP_NL_A_LIFETIME)->u32v(), 60u);
}

TEST_F(PcpNlTest, NoopForAnyoneTheRestForAdministrators) {
  genl_sock* user = sock(nullptr, false);
  auto got = exchange(user, cmd(PCP_NL_C_NOOP, 11).done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd, PCP_NL_C_NOOP);
  EXPECT_EQ(got[0].hdr.nlmsg_seq, 11u);
  EXPECT_TRUE(got[0].attrs.empty());
  // One valid request for each command other than NOOP, so the refusal comes from the missing
  // privilege and not from parsing.
  for (const NlBytes& m : {map().done(), peer().done(), cmd(PCP_NL_C_ANNOUNCE).u32a(1, 0).bytes(2, kClient4).done()}) {
    got = exchange(user, m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, -EPERM);
  }
  EXPECT_TRUE(seen.empty());
}

// IPv4 and IPv6 clients have separate epochs, and ANNOUNCE picks one by the client address. Times
// are advanced in milliseconds, epochs are reported in seconds.
TEST_F(PcpNlTest, AnnounceAnswersTheEpochOfTheClientsFamily) {
  genl_sock* s = sock();
  platform::advance(10'000);
  // Restarts the IPv6 epoch alone, 10 s in. After 5 s more, IPv4 stands at 10 + 5 = 15 and IPv6 at
  // 5.
  pcp_nl_new_epoch_v6();
  platform::advance(5'000);
  auto ask = [&](const NlBytes& client) {
    auto got = exchange(s, cmd(PCP_NL_C_ANNOUNCE, 9).u32a(1, 0).bytes(2, client).done());
    EXPECT_EQ(got.size(), 1u);
    // An empty reply stands in when nothing arrived, so a failed expectation does not index an
    // empty vector.
    return got.empty() ? NlReply{} : got[0];
  };
  NlReply r = ask(kClient4);
  EXPECT_EQ(r.cmd, PCP_NL_C_ANNOUNCE);
  EXPECT_EQ(r.hdr.nlmsg_seq, 9u);
  EXPECT_EQ(r.types(), (std::vector<u16>{3, 4, 1, 2}));
  EXPECT_EQ(r.find(PCP_NL_A_EPOCH)->u32v(), 15u);
  EXPECT_EQ(r.find(PCP_NL_A_CLIENT_ADDR)->data, kClient4);
  EXPECT_EQ(ask(kClient6).find(PCP_NL_A_EPOCH)->u32v(), 5u);
  pcp_nl_new_epoch();
  EXPECT_EQ(ask(kClient4).find(PCP_NL_A_EPOCH)->u32v(), 0u);
  // The epoch keeps counting across the wrap of the 32-bit jiffies (five
  // minutes after boot).
  platform::advance(400'000);
  // The last restart was at 15 s, so the clock is now at 415 s, past the wrap at 300 s, and the
  // epoch is still the plain difference of 400.
  EXPECT_EQ(ask(kClient4).find(PCP_NL_A_EPOCH)->u32v(), 400u);
  // The request below carries a lifetime but no client address, which the common header requires.
  expect_error_log("pcp_nl_cmd_annonce: pcp_nl_parse_hdr_data failed");
  auto got = exchange(s, cmd(PCP_NL_C_ANNOUNCE).u32a(1, 0).done());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, -EINVAL);
}

// Separates the two delivery paths: announcements go to group members in every namespace, answers
// go to the one socket that asked.
TEST_F(PcpNlTest, AnnounceEventsReachEveryMemberAnswersOnlyTheirRequester) {
  net* other = netns("pcp-other");
  genl_sock* a = sock();
  genl_sock* b = sock(other);
  genl_sock* asker = sock();
  for (genl_sock* m : {a, b}) ASSERT_EQ(platform::genl_sock_add_membership(m, pcp_nl_announce_group()), 0);
  EXPECT_EQ(pcp_nl_generate_announce(), 0);
  platform::run_pending();
  for (genl_sock* m : {a, b}) {
    auto got = nl_drain(m);
    // One event for each address family, IPv4 first.
    ASSERT_EQ(got.size(), 2u);
    for (const NlReply& r : got) {
      EXPECT_EQ(r.cmd, PCP_NL_C_ANNOUNCE);
      EXPECT_EQ(r.hdr.nlmsg_pid, 0u);
      EXPECT_EQ(r.types(), (std::vector<u16>{3, 4, 1, 2}));
      EXPECT_EQ(r.find(PCP_NL_A_LIFETIME)->u32v(), 0u);
    }
    EXPECT_EQ(got[0].find(2)->data, (NlBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(got[1].find(2)->data, NlBytes(16, 0));
  }
  EXPECT_TRUE(nl_drain(asker).empty());
  EXPECT_EQ(exchange(asker, map().done()).size(), 1u);
  EXPECT_TRUE(nl_drain(a).empty());
  EXPECT_TRUE(nl_drain(b).empty());
  // Nobody listening is not an error.
  platform::genl_sock_drop_membership(a, pcp_nl_announce_group());
  platform::genl_sock_drop_membership(b, pcp_nl_announce_group());
  EXPECT_EQ(pcp_nl_generate_announce_ipv4(), 0);
  platform::run_pending();
}

// Each namespace's requester gets its own answer, though both have one port
// id.
TEST_F(PcpNlTest, AnswersGoToTheRequestersNamespace) {
  net* other = netns("pcp-ns2");
  genl_sock* here = sock();
  genl_sock* there = sock(other);
  // Port ids are unique within one namespace only, so both binds succeed and the id alone cannot
  // tell the requesters apart; the record's namespace has to.
  ASSERT_EQ(platform::genl_sock_bind(here, 5000), 0);
  ASSERT_EQ(platform::genl_sock_bind(there, 5000), 0);
  const NlBytes nonce2 = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  NlBytes req2 = map().done();
  // Swaps the nonce inside the finished message. Netlink attributes are aligned to 4 bytes, so
  // stepping by 4 meets the payload, and the i + 16 bound keeps the 12 bytes read and written
  // inside the buffer.
  for (size_t i = 0; i + 16 <= req2.size(); i += 4)
    if (NlBytes(req2.begin() + long(i), req2.begin() + long(i) + 12) == kNonce)
      std::copy(nonce2.begin(), nonce2.end(), req2.begin() + long(i));
  ASSERT_EQ(platform::genl_sock_send(here, map().done().data(), map().done().size()), 0);
  // Both requests are sent before any tasklet runs, so the two records are pending together when
  // the answers go out.
  ASSERT_EQ(platform::genl_sock_send(there, req2.data(), req2.size()), 0);
  platform::run_pending();
  auto at_here = nl_drain(here), at_there = nl_drain(there);
  ASSERT_EQ(at_here.size(), 1u);
  ASSERT_EQ(at_there.size(), 1u);
  EXPECT_EQ(at_here[0].find(PCP_NL_A_NONCE)->data, kNonce);
  EXPECT_EQ(at_there[0].find(PCP_NL_A_NONCE)->data, nonce2);
}

// Fails one put at a time while an answer is built and checks which numbered line is logged and
// that no partial answer is sent.
TEST_F(PcpNlTest, FailedPutsGiveTheirLines) {
  genl_sock* s = sock();
  // Sets the options whose puts are counted below; 17 is the description and 20 the prefix length.
  // The port set has no parity flag, so it takes three puts.
  NlMsg full = map().flag(PCP_NL_A_PREFER_FAILURE).bytes(PCP_NL_A_THIRD_PARTY, kPeer4).attr(17, "d", 1).u8a(20, 100);
  full.begin(PCP_NL_A_PORTSET).u16a(1, 2).u16a(2, 6000).end();
  const NlBytes map_full = full.done();
  const NlBytes peer_msg = peer().done();
  // The puts of a full MAP answer: 4 header, 5 mapping, description,
  // interface, THIRD_PARTY, prefer failure, port set (nest and two), prefix
  // length, proxy error ignored; a PEER puts two of its own after the
  // mapping.
  struct Case {
    const NlBytes* msg;
    u64 nth;
    int line;
  } const cases[] = {{&map_full, 1, 1},  {&map_full, 4, 1},  {&map_full, 5, 2},  {&map_full, 9, 2},
                     {&peer_msg, 10, 3}, {&peer_msg, 11, 3}, {&map_full, 10, 4}, {&map_full, 11, 5},
                     {&map_full, 12, 6}, {&map_full, 13, 7}, {&map_full, 14, 8}, {&map_full, 16, 8},
                     {&map_full, 17, 9}, {&map_full, 18, 10}};
  for (const Case& c : cases) {
    const std::string line = "pcp_handle_replies: nla_put failed (" + std::to_string(c.line) + ")";
    expect_error_log(line);
    // The handler marks the answer as one whose proxy ignored an error.
    pcp_nl_register_request_handler([](pcp_item_cfg* r) {
      // Without this flag the answer would have no 18th put for the last case to fail.
      r->flags |= PCP_REQ_F_PROXY_ERROR_IGNORED;
      return 1;
    });
    ASSERT_EQ(platform::genl_sock_send(s, c.msg->data(), c.msg->size()), 0);
    platform::log_clear();
    // Armed after the send, just before the tasklets run, so that counting begins with the
    // answer's first put.
    platform::nla_put_fail_nth(c.nth);
    platform::run_pending();
    platform::nla_put_fail_nth(0);
    EXPECT_EQ(log_count(line), 1u) << c.nth;
    EXPECT_TRUE(nl_drain(s).empty()) << c.nth;
  }
}

TEST_F(PcpNlTest, MemoryShortageQueuesNothing) {
  genl_sock* s = sock();
  const NlBytes m = map().done();
  // Allocations 1 and 2 are the datagram's buffer, 3 the record.
  platform::alloc_fail_nth(3);
  ASSERT_EQ(platform::genl_sock_send(s, m.data(), m.size()), 0);
  platform::run_pending();
  // The requester still learns of the shortage through an error message, though no record was made
  // and the handler was not called.
  auto got = nl_drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, -ENOMEM);
  EXPECT_TRUE(seen.empty());
  // No buffer for the answer: the record is dropped with its line.
  expect_error_log("pcp_handle_replies: nlmsg_new failed");
  ASSERT_EQ(platform::genl_sock_send(s, m.data(), m.size()), 0);
  // The record was already allocated during the send, so the first allocation from here on is the
  // answer's buffer.
  platform::alloc_fail_nth(1);
  platform::run_pending();
  EXPECT_TRUE(nl_drain(s).empty());
  // The handler did see this request; what is lost is the answer alone.
  EXPECT_EQ(seen.size(), 1u);
}

// A failed start must leave nothing registered and must not prevent a later one.
TEST_F(PcpNlTest, StartWithoutItsCacheFailsAndLeavesNoFamily) {
  pcp_nl_cleanup();
  EXPECT_EQ(pcp_nl_family_id(), 0u);
  expect_error_log("pcp_nl_init: kmem_cache_create() failed");
  platform::log_clear();
  {
    // Allocations fail until this block ends, so the second start below has memory again.
    platform::AllocFailScope no_memory;
    EXPECT_EQ(pcp_nl_init(), -ENOMEM);
  }
  EXPECT_EQ(log_count("pcp_nl_init: kmem_cache_create() failed"), 1u);
  EXPECT_EQ(pcp_nl_family_id(), 0u);
  // With no cache to allocate from, the caller gets null, not a crash.
  EXPECT_EQ(pcp_item_cfg_alloc(0), nullptr);
  // Also leaves the family running again for the cleanup in TearDown.
  ASSERT_EQ(pcp_nl_init(), 0);
  EXPECT_NE(pcp_nl_family_id(), 0u);
}

TEST_F(PcpNlTest, TraceLinesWithPcptraceOn) {
  genl_sock* s = sock();
  // Fixes the port id, since it is part of the expected lines.
  ASSERT_EQ(platform::genl_sock_bind(s, 77), 0);
  debug_set("pcptrace", 1);
  NlMsg m = map()
                .flag(PCP_NL_A_PREFER_FAILURE)
                .bytes(PCP_NL_A_THIRD_PARTY, kPeer4)
                .attr(PCP_NL_A_DESCRIPTION, "cam", 3)
                .u16a(PCP_NL_A_IFNR, 2)
                .u8a(PCP_NL_A_PREFIXLEN, 120)
                .u32a(PCP_NL_A_UNIQID, 42)
                .flag(PCP_NL_A_ONLY_LOCAL)
                .flag(PCP_NL_A_IGNORE_PROXY_ERRORS);
  m.begin(PCP_NL_A_FILTERS);
  filter(m, 24, 443);
  m.end().begin(PCP_NL_A_PORTSET).u16a(1, 4).u16a(2, 7000).flag(3).end();
  // The reply line spells this out as "not authorized (2)".
  handler_result = 2;
  platform::log_clear();
  exchange(s, m.done());
  std::vector<std::string> lines;
  // Keeps what follows the 10-character tag "pcptrace: " and drops other log texts, so prefixes
  // before the tag do not matter.
  for (const std::string& t : log_texts())
    if (t.find("pcptrace: ") != std::string::npos) lines.push_back(t.substr(t.find("pcptrace: ") + 10));
  // Prefixes for the two directions: <<< for the request as parsed, >>> for the answer as sent.
  const std::string in = "pcp_nl: 77: <<<: ", out = "pcp_nl: 77: >>>: ";
  // Request lines come first, then the handler's line, then the answer's. The answer repeats the
  // options except "only local" and "ignore proxy errors", and its first line adds epoch and
  // result.
  const std::vector<std::string> want = {
      in + "ver 2 map request lifetime 3600 192.168.178.20\n",
      in + "0102030405060708090a0b0c\n",
      in + "proto 6 port 8080 198.51.100.1:18080\n",
      in + "option prefer-failure\n",
      in + "thirdparty 203.0.113.7\n",
      in + "filter 0: 203.0.113.7/24 port 443\n",
      in + "description cam\n",
      in + "ifacenr 2\n",
      in + "option port-set nports 4 port 7000 parity preservation\n",
      in + "option internal prefixlen 120\n",
      in + "uniqid 42\n",
      in + "only local\n",
      in + "ignore proxy errors\n",
      "pcp_handle_request: pid 77: map\n",
      out + "ver 2 map reply lifetime 3600 epoch 0 192.168.178.20: not authorized (2)\n",
      out + "0102030405060708090a0b0c\n",
      out + "proto 6 port 8080 198.51.100.1:18080\n",
      out + "option prefer-failure\n",
      out + "thirdparty 203.0.113.7\n",
      out + "filter 0: 203.0.113.7/24 port 443\n",
      out + "description cam\n",
      out + "ifacenr 2\n",
      out + "option port-set nports 4 port 7000 parity preservation\n",
      out + "option internal prefixlen 120\n",
      out + "uniqid 42\n",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
