#include "support/dnsutil.h"

#include <string>
#include <vector>

#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using Bytes = std::vector<u8>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Wire labels from text without any checks, so tests can build bad names.
Bytes labels(std::initializer_list<std::string> ls, bool root = true) {
  Bytes out;
  for (const auto& l : ls) {
    out.push_back(u8(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  if (root) out.push_back(0);
  return out;
}
Bytes header() { return Bytes(12, 0); }

// The question name x.yy.zzz at offset 12 (ends at 22), type and class,
// then a pointer to it at 26 and the name w + pointer at 28.
Bytes sample() {
  return header() + labels({"x", "yy", "zzz"}) + Bytes{0, 1, 0, 1} + Bytes{0xC0, 0x0C} +
         labels({"w"}, false) + Bytes{0xC0, 0x0C};
}

class DnsutilTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    // The trace flag lives for the whole module; create it before the leak
    // baseline is taken.
    debug_gethandle("dnsutil");
    KernelTest::SetUp();
  }
};

struct ReadCase {
  const char* what;
  Bytes msg;
  size_t at;
  long next;  // offset after the name, -1 for failure
  const char* text;
};

TEST_F(DnsutilTest, ReadNames) {
  const ReadCase cases[] = {
      {"plain name", sample(), 12, 22, "x.yy.zzz"},
      {"pointer alone", sample(), 26, 28, "x.yy.zzz"},
      {"label then pointer", sample(), 28, 32, "w.x.yy.zzz"},
      {"root", header() + Bytes{0}, 12, 13, ""},
      {"dot in label", header() + labels({"a.b"}), 12, 17, "a\\.b"},
      {"control byte", header() + labels({"\x01"}), 12, 15, "\\001"},
      {"high byte", header() + labels({"\xff", "\x7f"}), 12, 17, "\\255.\\127"},
      {"backslash kept", header() + labels({"a\\b"}), 12, 17, "a\\b"},
      {"space kept", header() + labels({"a b"}), 12, 17, "a b"},
      {"63-byte label", header() + labels({std::string(63, 'q')}), 12, 77, nullptr},
      {"pointer to itself", header() + Bytes{0xC0, 0x0C}, 12, -1, ""},
      {"pointers in a ring", header() + Bytes{0xC0, 0x0E, 0xC0, 0x0C}, 12, -1, ""},
      {"label ring", header() + Bytes{1, 'a', 0xC0, 0x0C}, 12, -1, nullptr},
      {"pointer outside", header() + Bytes{0xC0, 0x20}, 12, -1, ""},
      {"pointer cut short", header() + Bytes{0xC0}, 12, -1, ""},
      {"length 64", header() + Bytes{0x40, 0}, 12, -1, ""},
      {"length 191", header() + Bytes{0xBF, 0}, 12, -1, ""},
      {"label cut short", header() + Bytes{3, 'a', 'b'}, 12, -1, ""},
      {"label without root", header() + Bytes{1, 'a'}, 12, -1, ""},
      {"at the end", header(), 12, 12, ""},
  };
  for (const auto& c : cases) {
    char buf[300];
    memset(buf, 'X', sizeof buf);
    const u8* msg = c.msg.data();
    const u8* r = dnsutil_getfqdn(buf, sizeof buf, msg, msg + c.at, msg + c.msg.size());
    if (c.next < 0) {
      EXPECT_EQ(r, nullptr) << c.what;
    } else {
      EXPECT_EQ(r, msg + c.next) << c.what;
    }
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.what;
    }
  }
}

TEST_F(DnsutilTest, ReadNeedsMessageForPointers) {
  Bytes m = sample();
  char buf[64];
  EXPECT_EQ(dnsutil_getfqdn(buf, sizeof buf, nullptr, m.data() + 26, m.data() + m.size()), nullptr);
  EXPECT_EQ(dnsutil_getfqdn(buf, sizeof buf, nullptr, m.data() + 12, m.data() + m.size()), m.data() + 22);
  EXPECT_STREQ(buf, "x.yy.zzz");
}

TEST_F(DnsutilTest, ReadRoomIsTextPlusThree) {
  Bytes m = header() + labels({"ab"});
  const u8* end = m.data() + m.size();
  char buf[8];
  EXPECT_EQ(dnsutil_getfqdn(buf, 5, m.data(), m.data() + 12, end), end);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(dnsutil_getfqdn(buf, 4, m.data(), m.data() + 12, end), nullptr);
  EXPECT_STREQ(buf, "a");  // what fitted, terminated
  EXPECT_EQ(dnsutil_getfqdn(buf, 0, m.data(), m.data() + 12, end), nullptr);
  // An escape is not split.
  Bytes e = header() + labels({"a\x01"});
  EXPECT_EQ(dnsutil_getfqdn(buf, 7, e.data(), e.data() + 12, e.data() + e.size()), nullptr);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(dnsutil_getfqdn(buf, 8, e.data(), e.data() + 12, e.data() + e.size()), e.data() + e.size());
  EXPECT_STREQ(buf, "a\\001");
}

TEST_F(DnsutilTest, SkipNames) {
  struct {
    const char* what;
    Bytes msg;
    size_t at;
    long next;
  } const cases[] = {
      {"plain name", sample(), 12, 22},
      {"pointer not followed", sample(), 26, 28},
      {"label then pointer", sample(), 28, 32},
      {"pointer to itself is only checked", header() + Bytes{0xC0, 0x0C}, 12, 14},
      {"pointer outside", header() + Bytes{0xC0, 0x0E}, 12, -1},
      {"pointer cut short", header() + Bytes{0xC0}, 12, -1},
      {"length 64", header() + Bytes{0x40, 0}, 12, -1},
      {"label cut short", header() + Bytes{3, 'a', 'b'}, 12, -1},
      {"label without root", header() + Bytes{1, 'a'}, 12, -1},
      {"at the end", header(), 12, 12},
  };
  for (const auto& c : cases) {
    const u8* msg = c.msg.data();
    const u8* r = dnsutil_skipdnsname(msg, msg + c.at, msg + c.msg.size());
    EXPECT_EQ(r, c.next < 0 ? nullptr : msg + c.next) << c.what;
  }
}

TEST_F(DnsutilTest, TextToWire) {
  struct {
    const char* text;
    Bytes wire;  // empty: refused
  } const cases[] = {
      {"", {0}},
      {"x.yy", labels({"x", "yy"})},
      {"x.yy.", labels({"x", "yy"})},
      {"a\\.b", labels({"a\\", "b"})},  // a backslash is an ordinary byte
      {"x..yy", {}},
      {".x", {}},
      {".", {}},
      {"x.yy..", {}},
  };
  for (const auto& c : cases) {
    u8 out[300];
    int n = dnsutil_gendnsname(c.text, out, out + sizeof out);
    EXPECT_EQ(Bytes(out, out + n), c.wire) << c.text;
  }
  u8 out[300];
  std::string l63(63, 'a'), l64(64, 'a');
  EXPECT_EQ(dnsutil_gendnsname(("x." + l63).c_str(), out, out + sizeof out), 67);
  EXPECT_EQ(dnsutil_gendnsname(("x." + l64).c_str(), out, out + sizeof out), 0);
}

TEST_F(DnsutilTest, TextToWireStaysInsideOutput) {
  u8 out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(dnsutil_gendnsname("ab", out, out + 4), 4);
  EXPECT_EQ(out[4], 0xEE);
  EXPECT_EQ(dnsutil_gendnsname("ab", out, out + 3), 0);
  EXPECT_EQ(dnsutil_gendnsname("", out, out + 1), 1);
  EXPECT_EQ(dnsutil_gendnsname("", out, out), 0);
}

struct WriteCase {
  const char* text;
  Bytes wire;  // empty: refused
};

TEST_F(DnsutilTest, WriteWithCompression) {
  // Question x.yy.zzz at 12, then a name w -> 12 at 26; names are written at 30.
  const Bytes base = header() + labels({"x", "yy", "zzz"}) + Bytes{0, 1, 0, 1} +
                     labels({"w"}, false) + Bytes{0xC0, 0x0C};
  const std::string long_label = std::string(64, 'a') + ".zzz";
  const WriteCase cases[] = {
      {"x.yy.zzz", {0xC0, 0x0C}},
      {"w.yy.zzz", labels({"w"}, false) + Bytes{0xC0, 0x0E}},
      {"zzz", {0xC0, 0x11}},
      {"w.x.yy.zzz", {0xC0, 0x1A}},  // through the message's own pointer
      {"v.w.x.yy.zzz", labels({"v"}, false) + Bytes{0xC0, 0x1A}},
      {"x.yy", labels({"x", "yy"})},  // a prefix of a name is no suffix
      {"a.b", labels({"a", "b"})},
      {"X.yy.zzz", labels({"X"}, false) + Bytes{0xC0, 0x0E}},  // case counts
      {"", {0}},
      {"x..zzz", {}},
      {long_label.c_str(), {}},
  };
  for (const auto& c : cases) {
    Bytes m = base;
    m.resize(base.size() + 300, 0xEE);
    u8* pos = m.data() + base.size();
    u8* r = dnsutil_putfqdn(c.text, m.data(), pos, m.data() + m.size());
    if (c.wire.empty()) {
      EXPECT_EQ(r, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(Bytes(pos, r), c.wire) << c.text;
    // Read back: the same name.
    char buf[300];
    EXPECT_EQ(dnsutil_getfqdn(buf, sizeof buf, m.data(), pos, m.data() + m.size()), r);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST_F(DnsutilTest, WriteIgnoresPointersAtOrAfterThePosition) {
  // A pointer at 12 to 20 (beyond the write position) must not count as a
  // match even though 20 would hold the right name later.
  Bytes m = header() + Bytes{1, 'w', 0xC0, 20};
  const size_t at = m.size();
  m.resize(64, 0);
  const Bytes later = labels({"zzz"});
  std::copy(later.begin(), later.end(), m.begin() + 20);
  u8* r = dnsutil_putfqdn("w.zzz", m.data(), m.data() + at, m.data() + m.size());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(m.data() + at, r), labels({"w", "zzz"}));
}

TEST_F(DnsutilTest, WriteNeverPointsAtAnInvalidLengthByte) {
  // At 26 the label w is followed by 0x40 0x0C: taken as a pointer it would
  // lead to the question, but a reader refuses such a name.
  Bytes m = header() + labels({"x", "yy", "zzz"}) + Bytes{0, 1, 0, 1} + Bytes{1, 'w', 0x40, 0x0C};
  const size_t at = m.size();
  m.resize(at + 32, 0);
  u8* pos = m.data() + at;
  u8* r = dnsutil_putfqdn("w.x.yy.zzz", m.data(), pos, m.data() + m.size());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(pos, r), (labels({"w"}, false) + Bytes{0xC0, 0x0C}));
  char buf[64];
  EXPECT_EQ(dnsutil_getfqdn(buf, sizeof buf, m.data(), pos, m.data() + m.size()), r);
}

TEST_F(DnsutilTest, WriteWithoutMessageIsUncompressed) {
  Bytes m = sample();
  m.resize(m.size() + 20);
  u8* pos = m.data() + 32;
  u8* r = dnsutil_putfqdn("x.yy.zzz", nullptr, pos, m.data() + m.size());
  EXPECT_EQ(Bytes(pos, r), labels({"x", "yy", "zzz"}));
}

TEST_F(DnsutilTest, WriteRoom) {
  Bytes m = sample();
  const size_t at = m.size();
  m.resize(at + 16, 0xEE);
  u8* pos = m.data() + at;
  // A pointer needs two bytes.
  EXPECT_EQ(dnsutil_putfqdn("x.yy.zzz", m.data(), pos, pos + 1), nullptr);
  EXPECT_EQ(dnsutil_putfqdn("x.yy.zzz", m.data(), pos, pos + 2), pos + 2);
  // Label w, then room for the pointer.
  EXPECT_EQ(dnsutil_putfqdn("w.yy.zzz", m.data(), pos, pos + 3), nullptr);
  EXPECT_EQ(dnsutil_putfqdn("w.yy.zzz", m.data(), pos, pos + 4), pos + 4);
  // Uncompressed a.b: 5 bytes.
  EXPECT_EQ(dnsutil_putfqdn("a.b", m.data(), pos, pos + 4), nullptr);
  EXPECT_EQ(dnsutil_putfqdn("a.b", m.data(), pos, pos + 5), pos + 5);
  EXPECT_EQ(dnsutil_putfqdn("", m.data(), pos, pos), nullptr);
  EXPECT_EQ(m[at + 5], 0xEE);
}

TEST_F(DnsutilTest, WriteWithoutMemoryFailsQuietly) {
  Bytes m = sample();
  m.resize(m.size() + 16);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dnsutil_putfqdn("x.yy.zzz", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
  EXPECT_EQ(log_count("malloc"), 0u);
}

TEST_F(DnsutilTest, TraceLinesWhenFlagIsOn) {
  debug_set("dnsutil", 1);
  Bytes m = sample();
  m.resize(40);
  ASSERT_NE(dnsutil_putfqdn("w.yy.zzz", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
  ASSERT_NE(dnsutil_putfqdn("a.b", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
  debug_set("dnsutil", 0);
  std::string all;
  for (const auto& l : log_texts()) all += l;
  EXPECT_NE(all.find("dnsutil_putfqdn("), std::string::npos) << all;
  EXPECT_NE(all.find("/32): w.yy.zzz"), std::string::npos) << all;
  EXPECT_NE(all.find("finddnsname("), std::string::npos) << all;
  EXPECT_NE(all.find("/32): yy.zzz"), std::string::npos) << all;
  EXPECT_NE(all.find("): at offset 14"), std::string::npos) << all;
  EXPECT_NE(all.find("): compressed (1 uncompressed)"), std::string::npos) << all;
  EXPECT_NE(all.find("): NOT compressed (2)"), std::string::npos) << all;
  size_t before = log_texts().size();
  ASSERT_NE(dnsutil_putfqdn("a.b", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
  EXPECT_EQ(log_texts().size(), before);  // flag off: silent
}

// Trace lines follow the "dnsutil" flag; when the flag table had no handle
// to give, the lines are written regardless, without a flag name.
TEST_F(DnsutilTest, TraceLinesFollowTheFlagOrAreAlwaysWrittenWithoutHandle) {
  struct {
    const char* what;
    bool full_table;
    int flag;
    bool lines;
    const char* prefix;
  } const cases[] = {
      {"flag off", false, 0, false, nullptr},
      {"flag on", false, 1, true, "]: dnsutil: dnsutil_putfqdn("},
      {"flag table full", true, 0, true, "]: dnsutil_putfqdn("},
  };
  Bytes m = sample();
  m.resize(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.full_table) {
      expect_error_log("debug_gethandle: out of handles");
      debug_free_handles();
      for (int i = 0; i < 128; i++) ASSERT_EQ(debug_gethandle(("f" + std::to_string(i)).c_str()), i);
    }
    // (Setting the flag by name would ask the full table once more.)
    if (!c.full_table) debug_set("dnsutil", c.flag);
    size_t before = log_texts().size();
    size_t prefixed = c.prefix ? log_count(c.prefix) : 0;
    ASSERT_NE(dnsutil_putfqdn("a.b", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
    ASSERT_NE(dnsutil_putfqdn("w.yy.zzz", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
    EXPECT_EQ(log_texts().size() > before, c.lines);
    if (c.prefix) {
      EXPECT_EQ(log_count(c.prefix), prefixed + 2);
    }
  }
  EXPECT_EQ(log_count("debug_gethandle: out of handles"), 1u) << "asked once, not per line";
  EXPECT_EQ(log_count(": at offset 14"), 2u);
  debug_free_handles();
}

// The trace flag's handle is kept between calls; after the flag table is
// freed and filled again (an unload and a new load) it must be looked up
// anew rather than follow whatever flag now has its old slot.
TEST_F(DnsutilTest, TraceFlagIsFoundAgainAfterTheTableIsRebuilt) {
  Bytes m = sample();
  m.resize(40);
  auto put_and_count = [&] {
    size_t before = log_texts().size();
    EXPECT_NE(dnsutil_putfqdn("a.b", m.data(), m.data() + 32, m.data() + m.size()), nullptr);
    return log_texts().size() - before;
  };
  debug_set("dnsutil", 1);
  EXPECT_GT(put_and_count(), 0u);
  int old = debug_gethandle("dnsutil");
  debug_free_handles();
  int other = debug_gethandle("other");
  ASSERT_EQ(other, old) << "the old slot now names another flag";
  debug_set("other", 1);
  EXPECT_EQ(put_and_count(), 0u) << "traced under another flag";
  debug_set("dnsutil", 1);
  EXPECT_GT(put_and_count(), 0u);
  EXPECT_EQ(log_count("other:"), 0u);
  EXPECT_GT(log_count("dnsutil: dnsutil_putfqdn("), 0u);
  // Leave the table as the fixture found it: only the trace flag, made
  // before the leak baseline.
  debug_free_handles();
}

TEST_F(DnsutilTest, Fields) {
  u8 buf[6] = {};
  EXPECT_EQ(dnsutil_putuint16(0x1234, buf, buf + 2), buf + 2);
  EXPECT_EQ(dnsutil_putuint16(0x1234, buf + 1, buf + 2), nullptr);
  EXPECT_EQ(dnsutil_putuint32(0xA1B2C3D4, buf + 2, buf + 6), buf + 6);
  EXPECT_EQ(dnsutil_putuint32(0xA1B2C3D4, buf + 3, buf + 6), nullptr);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4}));
  u16 a;
  u32 b;
  EXPECT_EQ(dnsutil_getuint16(&a, buf), buf + 2);
  EXPECT_EQ(dnsutil_getuint32(&b, buf + 2), buf + 6);
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0xA1B2C3D4u);
}

TEST_F(DnsutilTest, Subdomain) {
  struct {
    const char* name;
    const char* domain;
    size_t len;
    int want;
  } const cases[] = {
      {"w.X.yy", "x.yy", 4, 1},
      {"wx.yy", "x.yy", 4, 0},
      {"X.YY", "x.yy", 4, 1},
      {"yy", "x.yy", 4, 0},
      {"a.x.yy", "x.yyzz", 4, 1},  // only the given length counts
      {".x.yy", "x.yy", 4, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_is_subdomain(c.name, c.domain, c.len), c.want) << c.name;
}

}  // namespace
