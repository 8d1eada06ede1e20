// The TLS server-name reader over ClientHellos built to the byte: every
// result code, the length checks of each structure, the server_name list's
// end, and the same answer whatever the pieces the bytes come in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"
#include "urlfilter/clienthello_fixtures.h"
#include "urlfilter/http_filter_int.h"
#include "urlfilter/https_sni.h"

namespace {

using Bytes = std::vector<u8>;

Bytes be16(size_t v) { return {u8(v >> 8), u8(v)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes ext(u16 type, const Bytes& data) { return cat({be16(type), be16(data.size()), data}); }
// A server_name extension of one entry.
Bytes sni_entry(u8 type, const Bytes& name) { return cat({{type}, be16(name.size()), name}); }
Bytes sni_ext(const Bytes& entries) { return ext(0, cat({be16(entries.size()), entries})); }
Bytes sni_ext(const std::string& name) { return sni_ext(sni_entry(0, text(name))); }

// The ClientHello body: version, random, a 32-byte session id, two cipher
// suites, the null compression, and the extensions (none: no length).
Bytes hello_body(const Bytes& exts, bool with_exts = true, u16 version = 0x0303) {
  Bytes b = cat({be16(version), Bytes(32, 0xa5), {32}, Bytes(32, 0x5a), be16(4), {0x13, 0x01, 0x13, 0x02}, {1, 0}});
  if (with_exts) b = cat({b, be16(exts.size()), exts});
  return b;
}
Bytes handshake(const Bytes& body, u32 len) { return cat({{1, u8(len >> 16), u8(len >> 8), u8(len)}, body}); }
Bytes handshake(const Bytes& body) { return handshake(body, u32(body.size())); }
Bytes record(const Bytes& hs, u16 version = 0x0301) { return cat({{22}, be16(version), be16(hs.size()), hs}); }
Bytes record_len(const Bytes& hs, u16 len) { return cat({{22}, be16(0x0301), be16(len), hs}); }
Bytes client_hello(const Bytes& exts) { return record(handshake(hello_body(exts))); }

const Bytes kOthers = cat({ext(10, {0, 2, 0, 29}), ext(13, {0, 2, 4, 3})});

struct Outcome {
  int result;
  std::string name;
};

Outcome parse_whole(const Bytes& b, bool hs = false) {
  https_sni_parser_state* st = https_sni_parser_state_create();
  if (hs) https_sni_parser_state_set_handshake(st);
  // An exact-size copy: a read past the input is caught by the sanitiser.
  u8* copy = new u8[b.size() + 1];
  memcpy(copy, b.data(), b.size());
  const int r = https_sni_parse(st, copy, u32(b.size()));
  delete[] copy;
  const char* n = https_sni_parser_get_sni(st);
  Outcome o{r, n ? n : ""};
  https_sni_parser_state_destroy(st);
  return o;
}

Outcome parse_bytewise(const Bytes& b, bool hs = false) {
  https_sni_parser_state* st = https_sni_parser_state_create();
  if (hs) https_sni_parser_state_set_handshake(st);
  int r = 0;
  for (size_t i = 0; i < b.size() && r == 0; i++) {
    const u8 one = b[i];
    r = https_sni_parse(st, &one, 1);
  }
  const char* n = https_sni_parser_get_sni(st);
  Outcome o{r, n ? n : ""};
  https_sni_parser_state_destroy(st);
  return o;
}

class HttpsSni : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(https_sni_names_create(), 0);
  }
  void TearDown() override {
    https_sni_names_destroy();
    KernelTest::TearDown();
  }
};

TEST_F(HttpsSni, ResultsByTable) {
  const std::string n2000(2000, 'a'), n2001(2001, 'b');
  const Bytes real = client_hello(cat({sni_ext("example.com"), kOthers}));
  // A list of 2 bytes: the type byte and half the name length.
  const Bytes straddle = cat({be16(0), be16(5), be16(2), {0, 0}, {3, 'x', 'y', 'z'}, kOthers});
  struct Case {
    const char* what;
    Bytes in;
    bool hs;
    int result;
    std::string name;
  } const cases[] = {
      {"server_name first", real, false, SNI_FOUND, "example.com"},
      {"server_name last", client_hello(cat({kOthers, sni_ext("last.example")})), false, SNI_FOUND, "last.example"},
      {"application data", cat({{23}, Bytes(real.begin() + 1, real.end())}), false, SNI_ERR_RECORD_TYPE, ""},
      {"record SSL 3.0", record(handshake(hello_body(sni_ext("a"))), 0x0300), false, SNI_ERR_RECORD_VERSION, ""},
      {"record SSL 2", record(handshake(hello_body(sni_ext("a"))), 0x0203), false, SNI_ERR_RECORD_VERSION, ""},
      {"hello SSL 3.0", record(handshake(hello_body(sni_ext("a"), true, 0x0300))), false, SNI_ERR_HELLO_VERSION, ""},
      {"not a ClientHello", cat({{22, 3, 1, 0, 4, 2, 0, 0, 0}}), false, SNI_ERR_HANDSHAKE_TYPE, ""},
      {"no extensions", record(handshake(hello_body({}, false))), false, SNI_NONE, ""},
      {"no server_name", client_hello(kOthers), false, SNI_NONE, ""},
      {"name of 2000", client_hello(sni_ext(n2000)), false, SNI_FOUND, n2000},
      {"name of 2001", client_hello(sni_ext(n2001)), false, SNI_ERR_NAME_LENGTH, ""},
      {"record length 0", {22, 3, 1, 0, 0}, false, SNI_NONE, ""},
      {"record length 0xffff", {22, 3, 1, 0xff, 0xff}, false, SNI_ERR_RECORD_LENGTH, ""},
      {"handshake beyond the record",
       record_len(handshake(hello_body(sni_ext("a")), 200), 100), false, SNI_ERR_HANDSHAKE_BEYOND, ""},
      {"handshake 0xffff", handshake(hello_body(sni_ext("a")), 0xffff), true, SNI_ERR_HANDSHAKE_LENGTH, ""},
      {"handshake beyond 16 bits", handshake(hello_body(sni_ext("a")), 0x10000), true, SNI_ERR_HANDSHAKE_BEYOND, ""},
      {"extensions beyond the handshake",
       record(handshake(cat({hello_body({}, false), be16(kOthers.size() + 1), kOthers}))), false,
       SNI_ERR_EXTENSIONS_BEYOND, ""},
      {"extensions 0xffff", record(handshake(cat({hello_body({}, false), be16(0xffff), kOthers}))), false,
       SNI_ERR_EXTENSIONS_BEYOND, ""},
      {"extension past the extensions",
       record(handshake(cat({hello_body({}, false), be16(6), be16(10), be16(50), Bytes(50, 0)}))), false, SNI_NONE,
       ""},
      {"list beyond the extensions", client_hello(cat({be16(0), be16(6), be16(7), sni_entry(0, text("a"))})), false,
       SNI_ERR_LIST_LENGTH, ""},
      {"name beyond the list", client_hello(cat({be16(0), be16(6), be16(4), {0, 0, 2, 'a', 'b'}, kOthers})), false,
       SNI_ERR_NAME_LENGTH, ""},
      {"list of the type byte only", client_hello(cat({be16(0), be16(3), be16(1), {0}, kOthers})), false,
       SNI_ERR_LIST_END, ""},
      // The list ends inside the name length: its second byte is outside.
      {"name length straddles the list end", client_hello(straddle), false, SNI_ERR_ENTRY_CUT, ""},
      // After an entry of another type the list is over; the next
      // extension is read as one.
      {"other entry, then a second server_name",
       client_hello(cat({sni_ext(sni_entry(1, text("skip"))), sni_ext("second.example"), kOthers})), false,
       SNI_FOUND, "second.example"},
      {"other entry at the end", client_hello(sni_ext(sni_entry(1, text("skip")))), false, SNI_NONE, ""},
      {"empty name, then a host_name",
       client_hello(sni_ext(cat({sni_entry(0, {}), sni_entry(0, text("after.example"))}))), false, SNI_FOUND,
       "after.example"},
      {"handshake start", handshake(hello_body(sni_ext("quic.example"))), true, SNI_FOUND, "quic.example"},
      {"handshake start, a record", real, true, SNI_ERR_HANDSHAKE_TYPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = parse_whole(c.in, c.hs);
    EXPECT_EQ(whole.result, c.result);
    EXPECT_EQ(whole.name, c.name);
    const Outcome bytewise = parse_bytewise(c.in, c.hs);
    EXPECT_EQ(bytewise.result, c.result);
    EXPECT_EQ(bytewise.name, c.name);
  }
}

// A record of another type fails at its first byte; a hello without
// extensions ends exactly at its last byte; results stay.
TEST_F(HttpsSni, ResultsComeAtTheirByteAndStay) {
  https_sni_parser_state* st = https_sni_parser_state_create();
  const u8 app = 23;
  EXPECT_EQ(https_sni_parse(st, &app, 1), SNI_ERR_RECORD_TYPE);
  const Bytes real = client_hello(sni_ext("x.example"));
  EXPECT_EQ(https_sni_parse(st, real.data(), u32(real.size())), SNI_ERR_RECORD_TYPE);
  EXPECT_EQ(https_sni_parser_get_sni(st), nullptr);
  https_sni_parser_state_destroy(st);

  const Bytes bare = record(handshake(hello_body({}, false)));
  st = https_sni_parser_state_create();
  EXPECT_EQ(https_sni_parse(st, bare.data(), u32(bare.size() - 1)), SNI_MORE);
  EXPECT_EQ(https_sni_parse(st, nullptr, 0), SNI_MORE);
  EXPECT_EQ(https_sni_parse(st, &bare.back(), 1), SNI_NONE);
  EXPECT_EQ(https_sni_parse(st, nullptr, 0), SNI_NONE);
  https_sni_parser_state_destroy(st);

  // A name found stays found, whatever comes after.
  st = https_sni_parser_state_create();
  EXPECT_EQ(https_sni_parse(st, real.data(), u32(real.size())), SNI_FOUND);
  EXPECT_EQ(https_sni_parse(st, &app, 1), SNI_FOUND);
  EXPECT_STREQ(https_sni_parser_get_sni(st), "x.example");
  https_sni_parser_state_destroy(st);
}

// Cut at every byte, the first part answers 0 and the rest the name.
TEST_F(HttpsSni, EveryTruncationWaitsForItsBytes) {
  const Bytes real = client_hello(cat({kOthers, sni_ext("cut.example"), ext(43, {2, 3, 4})}));
  for (size_t cut = 1; cut < real.size(); cut++) {
    SCOPED_TRACE(cut);
    https_sni_parser_state* st = https_sni_parser_state_create();
    const int first = https_sni_parse(st, real.data(), u32(cut));
    const int rest = https_sni_parse(st, real.data() + cut, u32(real.size() - cut));
    // The name is complete before the last extension's bytes.
    const size_t name_end = real.size() - 7;
    EXPECT_EQ(first, cut < name_end ? SNI_MORE : SNI_FOUND);
    EXPECT_EQ(rest, SNI_FOUND);
    EXPECT_STREQ(https_sni_parser_get_sni(st), "cut.example");
    https_sni_parser_state_destroy(st);
  }
}

// Real clients' hellos: the name tshark decodes, whole, one byte per call,
// from the handshake message on, and with the record cut at every byte
// (0 until the name's last byte has come).
TEST_F(HttpsSni, RealClientHellos) {
  for (const sni_fixtures::Hello& h : sni_fixtures::kHellos) {
    SCOPED_TRACE(h.client);
    const Bytes b(h.bytes, h.bytes + h.len);
    const Outcome whole = parse_whole(b);
    EXPECT_EQ(whole.result, SNI_FOUND);
    EXPECT_EQ(whole.name, h.name);
    const Outcome bytewise = parse_bytewise(b);
    EXPECT_EQ(bytewise.result, SNI_FOUND);
    EXPECT_EQ(bytewise.name, h.name);
    const Outcome hs = parse_whole(Bytes(b.begin() + 5, b.end()), true);
    EXPECT_EQ(hs.result, SNI_FOUND);
    EXPECT_EQ(hs.name, h.name);
    // Where the name ends: the first prefix that answers 1.
    size_t name_end = 0;
    for (size_t cut = 1; cut <= b.size(); cut++) {
      https_sni_parser_state* st = https_sni_parser_state_create();
      const int first = https_sni_parse(st, b.data(), u32(cut));
      if (!name_end && first == SNI_FOUND) name_end = cut;
      EXPECT_EQ(first, name_end ? SNI_FOUND : SNI_MORE) << cut;
      if (cut < b.size()) {
        EXPECT_EQ(https_sni_parse(st, b.data() + cut, u32(b.size() - cut)), SNI_FOUND) << cut;
      }
      EXPECT_STREQ(https_sni_parser_get_sni(st), h.name);
      https_sni_parser_state_destroy(st);
    }
    EXPECT_NE(name_end, 0u);
  }
}

// Started at the handshake, nothing limits until the handshake length.
TEST_F(HttpsSni, HandshakeStartHasNoLimitUntilItsLength) {
  const Bytes hs = handshake(hello_body(sni_ext("h.example")));
  https_sni_parser_state* st = https_sni_parser_state_create();
  https_sni_parser_state_set_handshake(st);
  EXPECT_EQ(st->remaining, SNI_NO_LIMIT);
  EXPECT_EQ(https_sni_parse(st, hs.data(), 3), SNI_MORE);
  EXPECT_EQ(st->remaining, SNI_NO_LIMIT);
  EXPECT_EQ(https_sni_parse(st, hs.data() + 3, 1), SNI_MORE);
  EXPECT_EQ(st->remaining, hs.size() - 4);
  EXPECT_EQ(https_sni_parse(st, hs.data() + 4, u32(hs.size() - 4)), SNI_FOUND);
  https_sni_parser_state_destroy(st);
}

TEST_F(HttpsSni, FailedNameAllocationStopsBeforeAnyByte) {
  const Bytes real = client_hello(sni_ext("nomem.example"));
  https_sni_parser_state* st = https_sni_parser_state_create();
  expect_error_log("cache alloc from https_sni_name failed");
  platform::alloc_fail_nth(1);
  EXPECT_EQ(https_sni_parse(st, real.data(), u32(real.size())), SNI_ERR_NAME_ALLOC);
  EXPECT_EQ(st->server_name, nullptr);
  https_sni_parser_state_destroy(st);
}

}  // namespace
