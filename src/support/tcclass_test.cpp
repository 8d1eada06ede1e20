/*
 * Checks the class names in both directions and the joined text of class sets. The cases sit on
 * the edges of the number ranges, on names that must not match, and on output buffers that are too
 * short.
 */
#include "support/tcclass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/testing/kernel_test.h"

namespace {

class TcclassTest : public platform::testing::KernelTest {};

// 14 and 31 are gaps in the table, while 32, 47 and 48 are the edges where the built prefix
// changes.
TEST_F(TcclassTest, ValueNames) {
  struct Case {
    int value;
    const char* name;
  } cases[] = {
      {0, "none"},          {14, "14"},           {35, "dsliface3"},      {50, "dsliface_force2"},
      {127, "dsliface_force79"}, {58, "dsliface_force10"}, {19, "ipsec"}, {21, "lcp"},
      {30, "rtp2"},         {31, "31"},           {32, "dsliface0"},      {47, "dsliface15"},
      {48, "dsliface_force0"}, {-3, "-3"},
  };
  for (const auto& c : cases) EXPECT_STREQ(tcclass_value2str(c.value), c.name) << c.value;
  // Any int fits the shared buffer.
  EXPECT_STREQ(tcclass_value2str(2147483647), "dsliface_force2147483599");
}

// Matching is exact: another case, a mere prefix such as "si" and a built name such as "dsliface3"
// all give 0.
TEST_F(TcclassTest, NameValues) {
  struct Case {
    const char* name;
    int value;
  } cases[] = {
      {"sip", 3},       {"rtp2", 30},        {"ipsec", 19}, {"none", 0},  {"SIP", 0},
      {"dsliface3", 0}, {"sip_wireguard", 23}, {"", 0},     {"si", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tcclass_name2value(c.name), c.value) << c.name;
  EXPECT_EQ(tcclass_name2value(nullptr), 0);
}

TEST_F(TcclassTest, SetTexts) {
  u8 set[TCCLASS_MAX] = {};
  char buf[64];
  EXPECT_STREQ(tcclassset_value2str(set, buf, sizeof buf), "");
  set[33] = 1;
  set[2] = 1;
  // Any nonzero byte marks a member, not just 1.
  set[3] = 7;
  EXPECT_STREQ(tcclassset_value2str(set, buf, sizeof buf), "sipdns,sip,dsliface1");
  // Cut at the buffer, always terminated.
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_STREQ(tcclassset_value2str(set, buf, 9), "sipdns,s");
  EXPECT_EQ(buf[9], 'Z');
  u8 all[TCCLASS_MAX];
  std::memset(all, 1, sizeof all);
  char big[2048];
  std::string text = tcclassset_value2str(all, big, sizeof big);
  EXPECT_EQ(text.substr(0, 13), "none,nomatch,");
  // 17 is the length of ",dsliface_force79", so the last class, 127, is present and no separator
  // follows it.
  EXPECT_EQ(text.substr(text.size() - 17), ",dsliface_force79");
  EXPECT_EQ(text.find(",,"), std::string::npos);
}

}  // namespace
