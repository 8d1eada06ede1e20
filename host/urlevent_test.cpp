// The URL filter's records as the client side reads and writes them: a
// question of each address family with its strings, a withdrawn one, data
// cut short, and the verdict's bytes.
#include "host/urlevent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using knoltclient::Bytes;

// `client` must not exceed 16 bytes, or the copy would run into the port. Type, flags and the rest
// sit at the offsets that parse() reads; bytes 48 to 51 stay zero.
Bytes record(u32 handle, u32 type, const std::vector<u8>& client, u32 h, u32 u, u32 r) {
  Bytes b(52, 0);
  put_be32(&b[0], handle);
  put_be32(&b[4], type);
  put_be32(&b[8], 0x14);
  std::copy(client.begin(), client.end(), b.begin() + 12);
  put_be16(&b[28], 40000);
  put_be16(&b[30], 1);
  put_be32(&b[32], h);
  put_be32(&b[36], u);
  put_be32(&b[40], r);
  put_be32(&b[44], 9);
  return b;
}

TEST(UrlEvent, QuestionsAndTheirStrings) {
  const std::vector<u8> v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 178, 20};
  const std::vector<u8> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // The explicit length keeps the inner NULs, where a plain literal would stop at the first. It is
  // 12 + 3 + 12 = 27, matching the lengths in the records.
  const std::string data("example.org\0/a\0http://ref/\0", 27);
  struct {
    const char* name;
    Bytes rec;
    std::string data;
    std::string line, strings;
  } const cases[] = {
      {"IPv4", record(1, 0, v4, 12, 3, 12), data,
       "handle=1 type=0 flags=0x14 client=192.168.178.20 port=40000 conn=1 host=12 url=3 referer=12 ref=9",
       "host=\"example.org\" url=\"/a\" referer=\"http://ref/\""},
      {"IPv6 without Referer", record(2, 1, v6, 12, 0, 0), std::string("example.org\0", 12),
       "handle=2 type=1 flags=0x14 client=2001:db8::2 port=40000 conn=1 host=12 url=0 referer=0 ref=9",
       "host=\"example.org\""},
      {"data cut short", record(3, 0, v4, 12, 3, 12), data.substr(0, 13),
       "handle=3 type=0 flags=0x14 client=192.168.178.20 port=40000 conn=1 host=12 url=3 referer=12 ref=9",
       "host=\"example.org\" url=\"/\" referer=\"\""},
      {"withdrawn", Bytes(52, 0), "",
       "handle=0 type=0 flags=0 client=:: port=0 conn=0 host=0 url=0 referer=0 ref=0", "host=\"\""},
  };
  // With 13 bytes the host takes 12, the URL gets only "/", and nothing is left for the Referer,
  // which is still printed because its length is not zero. The all-zero record lacks the IPv4
  // prefix, so its client prints as "::", and %#x shows zero flags without "0x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    urlevent::Event e;
    ASSERT_TRUE(urlevent::parse(c.rec.data(), c.rec.size(), &e));
    EXPECT_EQ(urlevent::text(e), c.line);
    const auto s = urlevent::strings(e, reinterpret_cast<const u8*>(c.data.data()), c.data.size());
    EXPECT_EQ(urlevent::text(e, s), c.strings);
  }
  urlevent::Event e;
  // One byte less and one more: the size must match exactly.
  EXPECT_FALSE(urlevent::parse(Bytes(51).data(), 51, &e));
  EXPECT_FALSE(urlevent::parse(Bytes(53).data(), 53, &e));
  EXPECT_EQ(urlevent::verdict(0x01020304, 1, 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0}));
}

}  // namespace
