// The IKE API client: the bytes of every request, the results of the
// checks before sending, registration, reply decoding into every slot, the
// automatic answers, SA creation's copies and checks, and replies that must
// change nothing.
#include "vpn/ikeapi.h"

#include "vpn/cmdbuf_testing.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using Bytes = std::vector<u8>;

// The left operand is taken by value, so a chain such as U(13) + S("vpn1") grows a copy and leaves
// both sources as they were; the expected bytes read in the order in which they stand in the
// buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The elements, byte for byte.
Bytes U(u32 v) { return {0, u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}; }
// The length is two bytes, high byte first, and covers the payload without the three header bytes.
// It would wrap for payloads above 65535 bytes, which no test here uses.
Bytes counted(u8 type, const Bytes& v) {
  return Bytes{type, u8(v.size() >> 8), u8(v.size())} + v;
}
// The NUL is part of the payload and of its length: S("vpn1") gives 01 00 05, the four letters and
// 00, eight bytes in all. S("") is therefore 01 00 01 00 and not a zero length.
Bytes S(const std::string& s) {
  Bytes v(s.begin(), s.end());
  v.push_back(0);
  return counted(1, v);
}
// Unlike a string, an empty byte element has length zero: B({}) is 02 00 00.
Bytes B(const Bytes& v) { return counted(2, v); }
// Addresses carry no length word, since the type alone fixes it: 5 bytes with type 3 for IPv4, 17
// bytes with type 6 for IPv6.
Bytes A4(u8 a, u8 b, u8 c, u8 d) { return {3, a, b, c, d}; }
const u8 kV6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
Bytes A6() { return Bytes{6} + Bytes(kV6, kV6 + 16); }
using cmdbuf_testing::framed;

std::string hexs(const Bytes& b) {
  std::string s;
  char x[4];
  for (u8 c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// What the send function was handed (elements only; the header checked),
// and the calls of the callbacks, as text.
std::vector<Bytes> sent;
std::vector<std::string> calls;
// What capture returns for the next requests. A test sets it negative to play a daemon that takes
// nothing; SetUp puts it back to 0.
int send_result;

// Stands in for the daemon's end of the channel. The context check proves that sendctx is passed
// on unchanged, and the read position must still be 0 so that the receiver starts at the function
// code. The elements are copied out, so later checks do not depend on the life of the client's
// buffer. A refused request is not recorded, which is why tests with a negative send_result can
// expect `sent` to stay empty.
int capture(void* ctx, const cmdbuf* b) {
  EXPECT_EQ(ctx, &sent);
  EXPECT_EQ(get_be32(b->pos), 0u);
  const u32 used = get_be32(b->used);
  EXPECT_LE(used, u32(CMDBUF_ROOM));
  if (send_result >= 0) sent.emplace_back(b->data, b->data + used);
  return send_result;
}

// Family 2 prints all four bytes; any other family prints its number and only the first and last
// of the 16 bytes. kV6 with family 10 becomes "fam10:20..42", enough to show that both ends of the
// address arrived.
std::string addr(const cmdbuf_inaddr* a) {
  char t[64];
  if (a->family == 2) snprintf(t, sizeof t, "%u.%u.%u.%u", a->addr[0], a->addr[1], a->addr[2], a->addr[3]);
  else snprintf(t, sizeof t, "fam%u:%02x..%02x", a->family, a->addr[0], a->addr[15]);
  return t;
}
// Prints a null pointer as "null" rather than as empty hex, so the expected text pins down that an
// empty identity reaches the callback as null and 0: "3/null/0".
std::string ident(const ikeapi_identity* id) {
  return std::to_string(id->type) + "/" + (id->data ? hexs(Bytes(id->data, id->data + id->len)) : "null") + "/" +
         std::to_string(id->len);
}
void rec(const std::string& s) { calls.push_back(s); }
int ctxmark;

// The SA records the last sa_created saw.
Bytes last_sa;
std::vector<Bytes> last_keys;

// The initialisers are positional and must keep the order of the slots in ikeapi_callbacks.
// Several slots share a signature, for example sa_create_failed, xauth_complete, reply6 and
// cfgmode_complete, so swapping two of them would still compile; the distinct word each one
// records is what shows the mix-up. The lambdas capture nothing, as they must to become plain
// function pointers, and so record through the globals.
const ikeapi_callbacks kAll = {
    "2.8.1",
    [](void* x, u32 f, const char* n, u32 r) {
      EXPECT_EQ(x, &ctxmark);
      rec("complete " + std::to_string(f) + " " + n + " " + std::to_string(r));
    },
    [](void*, const char* n, const ikeapi_block* sa, const ikeapi_block keys[4]) {
      // Copied here because the blocks may be used only during the callback; the tests compare the
      // bytes after the reply has been handled.
      last_sa.assign(sa->data, sa->data + sa->len);
      last_keys.clear();
      std::string k;
      for (int i = 0; i < 4; i++) {
        // An unfilled slot is kept as an empty vector so that last_keys has four entries and can
        // be indexed by slot number.
        last_keys.push_back(keys[i].data ? Bytes(keys[i].data, keys[i].data + keys[i].len) : Bytes{});
        k += keys[i].data ? " k" + std::to_string(keys[i].len) : " null";
      }
      rec(std::string("sa_created ") + n + " " + std::to_string(sa->len) + k);
    },
    [](void*, const char* n, u32 e) { rec("sa_create_failed " + std::string(n) + " " + std::to_string(e)); },
    [](void*, const char* n, u32 id, u32 d) {
      rec("sa_deleted " + std::string(n) + " " + std::to_string(id) + " " + std::to_string(d));
    },
    [](void*) { rec("server_died"); },
    [](void*) { rec("server_alive"); },
    [](void*, const char* n, const char* t) { rec("xauth_query " + std::string(n) + " " + t); },
    [](void*, const char* n, u32 v) { rec("xauth_complete " + std::string(n) + " " + std::to_string(v)); },
    [](void*, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32 v) {
      rec("user_query " + addr(a) + " " + ident(id) + " " + std::to_string(v));
    },
    [](void*, const char* n, const cmdbuf_inaddr* a) { rec("user_changed " + std::string(n) + " " + addr(a)); },
    [](void*, const char* n, u32 v) { rec("reply6 " + std::string(n) + " " + std::to_string(v)); },
    [](void*, const char* n, const cmdbuf_inaddr* a, const char* s1, const char* s2, const char* s3) {
      rec("user_xauth_query " + std::string(n) + " " + addr(a) + " " + s1 + "," + s2 + "," + s3);
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32 v, const u8* p, u32 l) {
      rec("certuser_check " + std::string(n) + " " + addr(a) + " " + ident(id) + " " + std::to_string(v) + " " +
          hexs(Bytes(p, p + l)));
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32 v) {
      rec("certuser_query " + std::string(n) + " " + addr(a) + " " + ident(id) + " " + std::to_string(v));
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const cmdbuf_inaddr* b) {
      rec("cfgmode_callback " + std::string(n) + " " + addr(a) + " " + addr(b));
    },
    [](void*, const char* n) { rec("cfgmode_query " + std::string(n)); },
    [](void*, const char* n, u32 v) { rec("cfgmode_complete " + std::string(n) + " " + std::to_string(v)); },
    [](void*, const char* n) { rec("dpd_got_ack " + std::string(n)); },
};
// Only the version is given, so every function slot is null. Used to see what the client does by
// itself when the user handles nothing.
const ikeapi_callbacks kNone = {"2.8.1"};

class IkeApi : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    sent.clear();
    calls.clear();
    send_result = 0;
    // The client's debug flag exists from its first registration on.
    debug_gethandle("ikeapi");
    // Taken after the debug flag has been created, so that the flag's lasting allocation does not
    // count in left() and a test can demand exactly 0 or 2 live blocks.
    serial_ = platform::alloc_serial();
  }
  size_t left() const { return platform::alloc_live_count_since(serial_); }
  std::string left_report() const { return platform::alloc_report_since(serial_); }
  void TearDown() override {
    // Switched off here and not in the test that turns it on, because a failing ASSERT leaves that
    // test early and the setting would reach the next one.
    platform::alloc_poison_fresh(false);
    // Tests that unregister the client themselves set c_ to null first, or it would be released
    // twice. A negative send_result left over from a test does no harm here, as the record is
    // freed even when the request is refused.
    if (c_) ikeapi_generic_unregister(c_);
    // The "ikeapi" flag's name, as a module unload frees it.
    debug_free_handles();
    KernelTest::TearDown();
  }
  // A new client counts the server as dead until reply 129 arrives, so most tests need that reply
  // before any request can pass. Registration and the reply leave a request and perhaps a
  // server_alive call behind; both lists are emptied so that a test sees only what it causes
  // itself.
  ikeapi_client* make(const ikeapi_callbacks* cbs = &kAll, bool alive = true) {
    int err = -1;
    c_ = ikeapi_generic_register("knolt", cbs, &ctxmark, capture, &sent, &err);
    EXPECT_NE(c_, nullptr);
    EXPECT_EQ(err, 0);
    if (alive) {
      EXPECT_EQ(reply(U(129)), 0);
    }
    sent.clear();
    calls.clear();
    return c_;
  }
  // The framed copy lives until the handler returns, which is as long as in-place texts and blocks
  // may be used. The recording callbacks therefore turn what they get into strings of their own.
  int reply(const Bytes& elems) {
    const Bytes b = framed(elems);
    return ikeapi_handle_reply(c_, b.data(), u32(b.size()));
  }
  ikeapi_client* c_ = nullptr;
  u64 serial_ = 0;
};

const std::string k63(63, 'n'), k64(64, 'n');
const cmdbuf_inaddr kA4{2, {192, 0, 2, 1}};
cmdbuf_inaddr a6() {
  cmdbuf_inaddr a{10, {}};
  memcpy(a.addr, kV6, 16);
  return a;
}
const u8 kId[3] = {0xAA, 0xBB, 0xCC};
const ikeapi_identity kIdent{2, kId, 3}, kNoIdent{0, nullptr, 0};

// Every request by its function code, each element in its place.
struct Request {
  const char* what;
  std::function<u32(ikeapi_client*)> call;
  Bytes want;
};
// One table serves three tests: the bytes when alive, result 2 when not alive, and result 4
// without memory. A request added here is covered by all three; its call must be valid and
// repeatable, since each test runs the whole list.
std::vector<Request> requests() {
  // Static, so that the lambdas can use it without capturing it and it still exists when they run,
  // after this function has returned.
  static const cmdbuf_inaddr v6 = a6();
  return {
      {"0 add, IPv4, with identities",
       [](ikeapi_client* c) {
         return ikeapi_add_ex(c, "vpn1", &kA4, &kIdent, &kA4, "peer.example", &kNoIdent, 1, "aes", 2, "secret",
                              0x41, &kIdent, &kNoIdent, "esp-aes", &kA4);
       },
       U(0) + S("vpn1") + A4(192, 0, 2, 1) + U(2) + B({0xAA, 0xBB, 0xCC}) + A4(192, 0, 2, 1) + S("peer.example") +
           U(0) + B({}) + U(1) + S("aes") + U(2) + S("secret") + U(0x41) + U(2) + B({0xAA, 0xBB, 0xCC}) + U(0) +
           B({}) + S("esp-aes") + A4(192, 0, 2, 1)},
      {"0 add, IPv6, no remote host name, no keepalive",
       [](ikeapi_client* c) {
         // The two null arguments are treated differently. A missing remote host keeps its place
         // as an empty string, because more elements follow it, while a missing keepalive address,
         // the last element, is simply left out: the expected bytes end with the empty phase 2
         // proposal.
         return ikeapi_add_ex(c, "v6", &v6, &kNoIdent, &v6, nullptr, &kNoIdent, 0, "", 0, "", 0, &kNoIdent,
                              &kNoIdent, "", nullptr);
       },
       U(0) + S("v6") + A6() + U(0) + B({}) + A6() + S("") + U(0) + B({}) + U(0) + S("") + U(0) + S("") + U(0) +
           U(0) + B({}) + U(0) + B({}) + S("")},
      {"1 setparams", [](ikeapi_client* c) { return ikeapi_setparams(c, 5, "p", 6); }, U(1) + U(5) + S("p") + U(6)},
      {"2 delete", [](ikeapi_client* c) { return ikeapi_delete(c, "vpn1"); }, U(2) + S("vpn1")},
      {"3 create SA", [](ikeapi_client* c) { return ikeapi_create_sa(c, "vpn1"); }, U(3) + S("vpn1")},
      {"4 delete SA with a reason",
       [](ikeapi_client* c) { return ikeapi_delete_sa(c, "vpn1", 0, 3, "Manual disconnect"); },
       U(4) + S("vpn1") + U(0) + U(3) + S("Manual disconnect")},
      {"4 delete SA without a reason", [](ikeapi_client* c) { return ikeapi_delete_sa(c, "vpn1", 9, 1, nullptr); },
       U(4) + S("vpn1") + U(9) + U(1)},
      {"6 user query reply", [](ikeapi_client* c) { return ikeapi_user_query_reply(c, &kIdent, nullptr, 0); },
       U(6) + U(2) + B({0xAA, 0xBB, 0xCC}) + S("") + U(0)},
      {"7 set XAUTH", [](ikeapi_client* c) { return ikeapi_set_xauth(c, "vpn1", "user", "pw"); },
       U(7) + S("vpn1") + S("user") + S("pw")},
      {"8 XAUTH query reply", [](ikeapi_client* c) { return ikeapi_xauth_query_reply(c, "vpn1", 106); },
       U(8) + S("vpn1") + U(106)},
      {"9 user XAUTH query reply", [](ikeapi_client* c) { return ikeapi_user_xauth_query_reply(c, "vpn1", 1); },
       U(9) + S("vpn1") + U(1)},
      {"10 set config mode",
       [](ikeapi_client* c) {
         // `none` has a valid family and an all-zero address, so it is sent as 0.0.0.0. `bad` has
         // family 0 and produces no element at all, which is why three addresses go in and only
         // two are expected.
         const cmdbuf_inaddr none{2, {}}, bad{0, {}};
         return ikeapi_set_cfgmode(c, "vpn1", &kA4, &none, &bad);
       },
       U(10) + S("vpn1") + A4(192, 0, 2, 1) + A4(0, 0, 0, 0)},
      {"11 config-mode query reply", [](ikeapi_client* c) { return ikeapi_cfgmode_query_reply(c, "vpn1", 100); },
       U(11) + S("vpn1") + U(100)},
      {"12 DPD trigger check", [](ikeapi_client* c) { return ikeapi_dpd_trigger_check(c, "vpn1"); },
       U(12) + S("vpn1")},
      {"13 certificate-user check reply",
       [](ikeapi_client* c) { return ikeapi_certuser_check_reply(c, "vpn1", 106); }, U(13) + S("vpn1") + U(106)},
      {"14 certificate-user query reply",
       [](ikeapi_client* c) { return ikeapi_certuser_query_reply(c, "vpn1", 106); }, U(14) + S("vpn1") + U(106)},
      {"15 NAT-T port changed, IPv6",
       [](ikeapi_client* c) { return ikeapi_nat_t_portchanged(c, "vpn1", &v6, 4500); },
       U(15) + S("vpn1") + A6() + Bytes{5, 0x11, 0x94}},
      {"16 rename", [](ikeapi_client* c) { return ikeapi_rename(c, "a", "b"); }, U(16) + S("a") + S("b")},
  };
}

// The register request carries the function code, the name and a word that is 1 for kAll and 0 for
// kNone; unregister carries the code alone. No reply 129 is given, so these two requests must not
// depend on the alive flag as the others do. The second client passes a null err, which has to be
// accepted.
TEST_F(IkeApi, RegisterAndUnregisterBytes) {
  int err = -1;
  c_ = ikeapi_generic_register("knolt", &kAll, nullptr, capture, &sent, &err);
  ASSERT_NE(c_, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(debug_flag_exists("ikeapi"));
  ikeapi_client* other = ikeapi_generic_register("x", &kNone, nullptr, capture, &sent, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ikeapi_generic_unregister(other), 0);
  EXPECT_EQ(ikeapi_generic_unregister(c_), 0);
  c_ = nullptr;
  EXPECT_EQ(sent, (std::vector<Bytes>{U(1000) + S("knolt") + U(1), U(1000) + S("x") + U(0), U(1001), U(1001)}))
      << "user_query and user_changed both set: 1; sent while the server is not alive";
}

// Covers both sides of the name limit: 32 characters are refused with 3, while 31 pass that check
// and reach the later errors. The single left() at the end covers all the failures, so each path
// must release whatever it had allocated before it failed.
TEST_F(IkeApi, RegistrationFailures) {
  int err = -1;
  const std::string n31(31, 'k'), n32(32, 'k');
  EXPECT_EQ(ikeapi_generic_register(n32.c_str(), &kAll, nullptr, capture, &sent, &err), nullptr);
  EXPECT_EQ(err, IKEAPI_ERR_NAMETOOLONG);
  EXPECT_EQ(ikeapi_generic_register(n31.c_str(), &kAll, nullptr, nullptr, &sent, &err), nullptr);
  EXPECT_EQ(err, IKEAPI_ERR_ARGUMENT);
  EXPECT_TRUE(sent.empty());
  // Each allocation in turn: the record, the name, the request.
  for (u64 n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    expect_error_log("malloc(");
    platform::alloc_fail_nth(n);
    // Reset on every pass, so that the 4 stored by the previous pass cannot satisfy the check.
    err = -1;
    EXPECT_EQ(ikeapi_generic_register(n31.c_str(), &kAll, nullptr, capture, &sent, &err), nullptr);
    EXPECT_EQ(err, IKEAPI_ERR_NOMEM);
    platform::alloc_fail_nth(0);
  }
  // By now all three allocations succeed and only the handover fails, so this is the path with the
  // most to release.
  send_result = -1;
  EXPECT_EQ(ikeapi_generic_register(n31.c_str(), &kAll, nullptr, capture, &sent, &err), nullptr);
  EXPECT_EQ(err, IKEAPI_ERR_SEND);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(left(), 0u) << left_report();
}

TEST_F(IkeApi, UnregisterReleasesTheRecordEvenWhenNothingIsHandedOver) {
  // Without a buffer, and with the send refused: -1, nothing kept (the
  // caller forgets the handle).
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    make();
    if (k == 0) {
      expect_error_log("malloc(");
      // Armed after make(), so the next allocation, the one that fails, is the buffer of the
      // unregister request and not part of the registration.
      platform::alloc_fail_nth(1);
    } else {
      send_result = -1;
    }
    EXPECT_EQ(ikeapi_generic_unregister(c_), -1);
    c_ = nullptr;
    platform::alloc_fail_nth(0);
    send_result = 0;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(left(), 0u) << left_report();
  }
}

TEST_F(IkeApi, RequestBytes) {
  make();
  // Compared as hex text, so that a mismatch shows the differing bytes readably. `sent` is cleared
  // for each request, and the ASSERT on its size guards the access to sent[0].
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.what);
    sent.clear();
    EXPECT_EQ(r.call(c_), IKEAPI_OK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexs(sent[0]), hexs(r.want));
  }
}

TEST_F(IkeApi, ChecksBeforeSending) {
  make(&kAll, false);
  // Not alive: 2 for every request, nothing sent.
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(c_), IKEAPI_ERR_NOTALIVE);
  }
  EXPECT_TRUE(sent.empty());
  // The name is refused first, alive or not; 63 characters go out.
  using Named = u32 (*)(ikeapi_client*, const char*);
  // The requests that check the length of the name, brought to one signature. The two lambdas fill
  // in valid values for the other arguments, so that the name is the only thing that can be
  // refused.
  const Named named[] = {
      [](ikeapi_client* c, const char* n) {
        return ikeapi_add_ex(c, n, &kA4, &kNoIdent, &kA4, "", &kNoIdent, 0, "", 0, "", 0, &kNoIdent, &kNoIdent, "",
                             &kA4);
      },
      ikeapi_delete, ikeapi_create_sa,
      [](ikeapi_client* c, const char* n) { return ikeapi_delete_sa(c, n, 0, 3, nullptr); }};
  // The server is still dead at this point, so getting 3 and not 2 shows that the name is checked
  // before the alive flag. The loop after reply 129 repeats the check with the server alive.
  for (const Named f : named) EXPECT_EQ(f(c_, k64.c_str()), IKEAPI_ERR_NAMETOOLONG);
  // A missing address comes before the server.
  EXPECT_EQ(ikeapi_nat_t_portchanged(c_, "vpn1", nullptr, 4500), IKEAPI_ERR_ARGUMENT);
  EXPECT_EQ(ikeapi_serverisdead(c_), 1);
  EXPECT_EQ(ikeapi_checkserver(c_), IKEAPI_ERR_NOTALIVE);
  ASSERT_EQ(reply(U(129)), 0);
  EXPECT_EQ(ikeapi_checkserver(c_), IKEAPI_OK);
  for (const Named f : named) {
    EXPECT_EQ(f(c_, k64.c_str()), IKEAPI_ERR_NAMETOOLONG);
    EXPECT_EQ(f(c_, k63.c_str()), IKEAPI_OK);
  }
  ASSERT_EQ(sent.size(), 4u);
  // The function code takes 5 bytes, so the name element starts at offset 5. It is 67 bytes long:
  // 3 of header, 63 characters and the NUL. This shows that the longest permitted name goes out
  // uncut.
  for (const Bytes& b : sent) EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 5 + 67), S(k63));
  EXPECT_EQ(ikeapi_nat_t_portchanged(c_, "vpn1", nullptr, 4500), IKEAPI_ERR_ARGUMENT);
  sent.clear();
  send_result = -1;
  EXPECT_EQ(ikeapi_delete(c_, "vpn1"), IKEAPI_ERR_SEND);
}

// No request can go out without its buffer: each answers 4 and sends
// nothing.
TEST_F(IkeApi, ARequestWithoutItsBufferAnswers4) {
  make();
  for (const Request& r : requests()) {
    SCOPED_TRACE(r.what);
    expect_error_log("malloc(");
    // Armed again for each request, since the count runs over allocations and is used up by the
    // failure. The first allocation within a request is its command buffer.
    platform::alloc_fail_nth(1);
    EXPECT_EQ(r.call(c_), IKEAPI_ERR_NOMEM);
    platform::alloc_fail_nth(0);
  }
  EXPECT_TRUE(sent.empty());
}

// The order of elements in a reply is not always the order of the callback's arguments: code 0
// brings function, result, name, and `complete` gets function, name, result. Numbers are recorded
// in decimal, so 0x1234 appears as 4660. An over-long name is cut in a reply, whereas in a request
// it is refused.
TEST_F(IkeApi, RepliesReachTheirSlots) {
  make();
  const Bytes v6(kV6, kV6 + 16);
  struct Case {
    const char* what;
    Bytes reply;
    std::string call;
  } cases[] = {
      {"0 complete", U(0) + U(3) + U(0) + S("vpn1"), "complete 3 vpn1 0"},
      {"2 SA creation failed", U(2) + U(0x1234) + S("vpn1"), "sa_create_failed vpn1 4660"},
      {"3 SA deleted", U(3) + S("vpn1") + U(7) + U(3), "sa_deleted vpn1 7 3"},
      {"4 user query", U(4) + A4(10, 0, 0, 1) + U(3) + B({1, 2}) + U(9), "user_query 10.0.0.1 3/0102/2 9"},
      {"4 user query, empty identity", U(4) + A4(10, 0, 0, 1) + U(3) + B({}) + U(9), "user_query 10.0.0.1 3/null/0 9"},
      {"5 user changed", U(5) + S("vpn1") + A6(), "user_changed vpn1 fam10:20..42"},
      {"6", U(6) + S("vpn1") + U(5), "reply6 vpn1 5"},
      {"7 XAUTH query", U(7) + S("vpn1") + S("prompt"), "xauth_query vpn1 prompt"},
      {"8 XAUTH complete", U(8) + S("vpn1") + U(1), "xauth_complete vpn1 1"},
      {"9 user XAUTH query", U(9) + S("vpn1") + A4(10, 0, 0, 2) + S("a") + S("") + S("c"),
       "user_xauth_query vpn1 10.0.0.2 a,,c"},
      {"10 config-mode data", U(10) + S("vpn1") + A4(10, 0, 0, 3) + A6(),
       "cfgmode_callback vpn1 10.0.0.3 fam10:20..42"},
      {"11 config-mode query", U(11) + S("vpn1"), "cfgmode_query vpn1"},
      {"12 config mode complete", U(12) + S("vpn1") + U(4), "cfgmode_complete vpn1 4"},
      {"13 DPD acknowledged", U(13) + S("vpn1"), "dpd_got_ack vpn1"},
      {"14 certificate-user check", U(14) + S("vpn1") + A4(10, 0, 0, 4) + U(1) + B({0xAB}) + U(2) + B({0xCD, 0xEF}),
       "certuser_check vpn1 10.0.0.4 1/ab/1 2 cdef"},
      {"15 certificate-user query", U(15) + S("vpn1") + A4(10, 0, 0, 5) + U(1) + B({0xAB}) + U(6),
       "certuser_query vpn1 10.0.0.5 1/ab/1 6"},
      {"a 64-character name cut to 63", U(13) + S(k64), "dpd_got_ack " + std::string(63, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    EXPECT_EQ(reply(c.reply), 0);
    // Comparing the whole list, not just its last entry, also proves that no second slot was
    // called for the same reply.
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
  }
  EXPECT_TRUE(sent.empty()) << "no automatic answer while a slot is filled";
}

TEST_F(IkeApi, ServerDiedAndAliveCallOnlyOnAChange) {
  // Starts with the server not alive, so the first 128 changes nothing and must stay silent. After
  // that, only the first 129 and the first 128 following it call a slot, though every step returns
  // 0.
  make(&kAll, false);
  struct Step {
    u32 code;
    std::vector<std::string> calls;
  } steps[] = {{128, {}}, {129, {"server_alive"}}, {129, {}}, {128, {"server_died"}}, {128, {}}};
  for (const Step& s : steps) {
    calls.clear();
    EXPECT_EQ(reply(U(s.code)), 0);
    EXPECT_EQ(calls, s.calls) << s.code;
  }
}

// Malformed replies and codes outside the table: -1 and no callback.
TEST_F(IkeApi, BadRepliesChangeNothing) {
  make();
  struct Case {
    const char* what;
    Bytes buf;  // whole, with its two words
  } cases[] = {
      {"code 16", framed(U(16))},
      {"code 127", framed(U(127))},
      {"code 130", framed(U(130))},
      {"no code", framed({})},
      {"code of another type", framed(Bytes{7, 0, 0, 0, 13} + S("vpn1"))},
      {"missing element", framed(U(3) + S("vpn1") + U(7))},
      {"mistyped element", framed(U(3) + S("vpn1") + U(7) + A4(0, 0, 0, 3))},
      {"string length past the record", framed(U(13) + Bytes{1, 0, 9, 'v', 0})},
      {"in-place string without its NUL", framed(U(7) + S("vpn1") + Bytes{1, 0, 2, 'h', 'i'})},
      {"used length past the record", [] {
         Bytes b = framed(U(13) + S("vpn1"));
         // The elements take 5 + 8 = 13 bytes, so a used length of 40 claims more than the record
         // holds.
         put_be32(&b[0], 40);
         return b;
       }()},
      {"read position past the used length", [] {
         Bytes b = framed(U(13) + S("vpn1"));
         // One past the 13 bytes in use, the smallest read position that is out of range.
         put_be32(&b[4], 14);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ikeapi_handle_reply(c_, c.buf.data(), u32(c.buf.size())), -1);
  }
  // Checked once after the loop, and nothing is cleared in between, so a callback from any of the
  // cases would show up here.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(sent.empty());
  // A read position pointing at a later element is honoured.
  Bytes b = framed(U(99) + U(13) + S("vpn1"));
  // Position 5 skips the first element, which is 5 bytes long, and decoding starts at the code 13.
  // Reading from 0 would find the unknown code 99 and fail.
  put_be32(&b[4], 5);
  EXPECT_EQ(ikeapi_handle_reply(c_, b.data(), u32(b.size())), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"dpd_got_ack vpn1"});
}

TEST_F(IkeApi, EmptySlotsAnswerTheQueriesThemselves) {
  // With an empty slot the client answers the daemon's queries itself with 106, so the daemon is
  // not left waiting. The answer's function code often differs from the query's code: 4 is
  // answered by 6, 7 by 8, 14 by 13 and 15 by 14, while 9 and 11 keep their number. A user query
  // has no name and is answered with its identity echoed back.
  make(&kNone);
  struct Case {
    const char* what;
    Bytes reply;
    Bytes answer;  // empty: none
  } cases[] = {
      {"4 user query", U(4) + A4(10, 0, 0, 1) + U(3) + B({1, 2}) + U(9), U(6) + U(3) + B({1, 2}) + S("") + U(106)},
      {"7 XAUTH query", U(7) + S("vpn1") + S("prompt"), U(8) + S("vpn1") + U(106)},
      {"9 user XAUTH query", U(9) + S("vpn1") + A4(10, 0, 0, 2) + S("a") + S("b") + S("c"), U(9) + S("vpn1") + U(106)},
      {"11 config-mode query", U(11) + S("vpn1"), U(11) + S("vpn1") + U(106)},
      {"14 certificate-user check", U(14) + S("vpn1") + A4(10, 0, 0, 4) + U(1) + B({}) + U(2) + B({}),
       U(13) + S("vpn1") + U(106)},
      {"15 certificate-user query", U(15) + S("vpn1") + A4(10, 0, 0, 5) + U(1) + B({}) + U(6),
       U(14) + S("vpn1") + U(106)},
      {"0 complete: consumed", U(0) + U(3) + U(0) + S("vpn1"), {}},
      {"6: consumed", U(6) + S("vpn1") + U(5), {}},
      {"13: consumed", U(13) + S("vpn1"), {}},
  };
  for (bool alive : {true, false}) {
    if (!alive) {
      ASSERT_EQ(reply(U(128)), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (alive ? ", alive" : ", not alive"));
      sent.clear();
      EXPECT_EQ(reply(c.reply), 0);
      // With the server not alive the automatic answer is dropped, as any other request would be,
      // yet the reply still counts as handled and returns 0. Replies that ask nothing get no
      // answer in either state.
      if (alive && !c.answer.empty()) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(hexs(sent[0]), hexs(c.answer));
      } else {
        EXPECT_TRUE(sent.empty());
      }
    }
  }
}

// A key record of `size` bytes for slot `slot`: key material of `klen` bytes
// at offset 26.
Bytes keyrec(u8 slot, u16 klen = 4, u32 size = 0) {
  // By default the record is exactly as long as its header and key material need, 26 + klen.
  // Passing `size` makes a record whose length does not fit the key length it states; with size 25
  // the material has no room at all.
  Bytes k(size ? size : 26u + klen, 0);
  // Bytes 0 and 1 give the offset of the key material, byte 5 the slot, bytes 6 and 7 the length
  // of the material. From byte 26 on the contents depend on the position, starting at 0x2A, so
  // that shifted or cut copies do not compare equal.
  put_be16(&k[0], 26);
  k[5] = slot;
  put_be16(&k[6], klen);
  for (u32 i = 26; i < k.size(); i++) k[i] = u8(0x10 + i);
  return k;
}
// The default of 98 is the smallest size accepted. The filler is not zero, so copied bytes can be
// told from the zeroed rest of a block.
Bytes sarec(u32 n = 98) { return Bytes(n, 0x5A); }
// States 20 bytes of key material, so a complete record has 46 bytes. One case sends only the
// first 30 with a declared size of 64: the material would fit in the block but runs past the bytes
// received, and the reply must be refused.
const Bytes kKey20 = keyrec(2, 20);

// Each record comes as a declared size followed by its bytes, and the smaller of the two decides
// how much is copied. With 29 declared for a 30-byte key record, material at 26 + 4 = 30 ends past
// the copy and is refused. A count of 0xFFFFFFFF is taken as negative and means no key records. In
// the slot 4 case a good record comes first, so the failure must also discard what was already
// accepted.
TEST_F(IkeApi, SaCreation) {
  make();
  const Bytes sa = sarec();
  struct Case {
    const char* what;
    Bytes reply;
    int result;
    std::string call;
  } cases[] = {
      {"no key records", U(1) + S("vpn1") + U(98) + B(sa) + U(0), 0, "sa_created vpn1 98 null null null null"},
      {"a negative count", U(1) + S("vpn1") + U(98) + B(sa) + U(0xFFFFFFFF), 0,
       "sa_created vpn1 98 null null null null"},
      {"both ESP records", U(1) + S("vpn1") + U(98) + B(sa) + U(2) + U(30) + B(keyrec(3)) + U(30) + B(keyrec(2)), 0,
       "sa_created vpn1 98 null null k30 k30"},
      {"a later record takes the earlier one's place",
       U(1) + S("vpn1") + U(98) + B(sa) + U(2) + U(30) + B(keyrec(0)) + U(34) + B(keyrec(0, 8)), 0,
       "sa_created vpn1 98 k34 null null null"},
      {"a declared size below the element cuts it", U(1) + S("vpn1") + U(98) + B(sarec(120)) + U(0), 0,
       "sa_created vpn1 98 null null null null"},
      {"slot 4", U(1) + S("vpn1") + U(98) + B(sa) + U(2) + U(30) + B(keyrec(2)) + U(30) + B(keyrec(4)), -1, ""},
      {"SA record of 97 bytes", U(1) + S("vpn1") + U(98) + B(sarec(97)) + U(0), -1, ""},
      {"SA record declared at 97", U(1) + S("vpn1") + U(97) + B(sa) + U(0), -1, ""},
      {"key record of 25 bytes", U(1) + S("vpn1") + U(98) + B(sa) + U(1) + U(25) + B(keyrec(2, 4, 25)), -1, ""},
      {"key material past the bytes copied",
       U(1) + S("vpn1") + U(98) + B(sa) + U(1) + U(29) + B(keyrec(2, 4)), -1, ""},
      {"key material past the element, declared size large",
       U(1) + S("vpn1") + U(98) + B(sa) + U(1) + U(64) + B(Bytes(kKey20.begin(), kKey20.begin() + 30)),
       -1, ""},
      {"fewer key records than counted", U(1) + S("vpn1") + U(98) + B(sa) + U(3) + U(30) + B(keyrec(2)), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // Taken anew for each case, after the client exists, so the count must be exactly 0 whether
    // the reply succeeded or failed. That includes the earlier record when two name the same slot.
    const u64 serial = platform::alloc_serial();
    EXPECT_EQ(reply(c.reply), c.result);
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
  }
  // The table checks only sizes; this reply checks that the SA record and the key record in slot 3
  // arrive byte for byte.
  ASSERT_EQ(reply(U(1) + S("vpn1") + U(98) + B(sa) + U(1) + U(30) + B(keyrec(3))), 0);
  EXPECT_EQ(last_sa, sa);
  EXPECT_EQ(last_keys[3], keyrec(3));
}

// A declared size above the element: the rest of the block is zero, never
// what the heap held before; the size is capped.
TEST_F(IkeApi, ADeclaredSizeAboveTheElementLeavesZeros) {
  make();
  // Makes fresh allocations hold something other than zeros, so that zeros found behind the copied
  // bytes must come from the client's own clearing.
  platform::alloc_poison_fresh(true);
  const Bytes sa = sarec();
  ASSERT_EQ(reply(U(1) + S("vpn1") + U(600) + B(sa) + U(1) + U(200) + B(keyrec(2))), 0);
  ASSERT_EQ(calls, std::vector<std::string>{"sa_created vpn1 600 null null k200 null"});
  EXPECT_EQ(last_sa, sa + Bytes(600 - 98, 0));
  EXPECT_EQ(last_keys[2], keyrec(2) + Bytes(200 - 30, 0));
  calls.clear();
  // The size is unsigned, so this is a huge value and not a negative one. It is limited to 1024
  // and not refused, which leaves 1024 - 98 = 926 zero bytes after the record.
  ASSERT_EQ(reply(U(1) + S("vpn1") + U(0xFFFFFFFF) + B(sa) + U(0)), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"sa_created vpn1 1024 null null null null"});
  EXPECT_EQ(last_sa, sa + Bytes(1024 - 98, 0));
}

TEST_F(IkeApi, SaCreationWithoutMemoryFailsAndKeepsNothing) {
  make();
  const Bytes r = U(1) + S("vpn1") + U(98) + B(sarec()) + U(2) + U(30) + B(keyrec(2)) + U(30) + B(keyrec(3));
  // The three allocations are the SA record of 98 bytes and the two key records of 30 bytes each,
  // failing in turn.
  for (u64 n = 1; n <= 3; n++) {
    SCOPED_TRACE(n);
    expect_error_log("malloc(");
    platform::alloc_fail_nth(n);
    EXPECT_EQ(reply(r), -1);
    platform::alloc_fail_nth(0);
    EXPECT_TRUE(calls.empty());
    // The log is not cleared between passes. The 98-byte failure appears once, in the first pass;
    // the 30-byte message has been logged once after the second pass and twice after the third,
    // hence n - 1.
    EXPECT_EQ(log_count("malloc(" + std::to_string(n == 1 ? 98 : 30) + ") failed"), n == 1 ? 1u : n - 1);
  }
  EXPECT_EQ(left(), 2u) << "the client and its name only";
}

// Each text is compared before the same function is called again, since the next call overwrites
// its static buffer. IKE errors are printed in hex, API errors as signed decimals.
TEST(IkeApiTexts, Texts) {
  EXPECT_STREQ(ikeerror2str(0x1F), "IKE-Error 0x1f");
  EXPECT_STREQ(ikeapierr2str(-3), "IKEAPI-Error -3");
  EXPECT_STREQ(ikeapifunc2str(1000), "IKEAPI-Func 1000");
  const char* reasons[] = {"",
                           "Lifetime expired",
                           "Transfer volume expired",
                           "IKE server",
                           "Decapsulation error",
                           "IP address change",
                           "IKE server is back",
                           "Datapipe flush",
                           "Manual disconnect",
                           "Dead Peer Detection",
                           "Outdated SA",
                           "Add SA failure",
                           "SA loss",
                           ""};
  // Reasons 1 to 12 have a text; 0 and 13, on either side of them, give an empty string, as does
  // the largest u32, so an unknown reason never yields null.
  for (u32 r = 0; r < 14; r++) EXPECT_STREQ(ipsec_delete_reason2str(r), reasons[r]) << r;
  EXPECT_STREQ(ipsec_delete_reason2str(0xFFFFFFFF), "");
  EXPECT_STREQ(ikenegstate(3), "ready");
  EXPECT_STREQ(ikenegstate(4), "unknown state");
}

}  // namespace
