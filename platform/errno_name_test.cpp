#include "platform/errno_name.h"

#include <gtest/gtest.h>

#include "platform/errno.h"

namespace {

TEST(ErrnoNameTest, EachTargetNumberHasItsName) {
  struct Case {
    int err;
    const char* name;  // null: no name
  } cases[] = {
      {EPERM, "EPERM"},
      {ENODEV, "ENODEV"},
      {EAGAIN, "EAGAIN"},  // not its alias EWOULDBLOCK
      {EDEADLK, "EDEADLK"},
      {EDEADLOCK, "EDEADLOCK"},  // its own number on the target
      {EMSGSIZE, "EMSGSIZE"},
      {EOPNOTSUPP, "EOPNOTSUPP"},
      {EDQUOT, "EDQUOT"},
      {ERESTARTSYS, "ERESTARTSYS"},
      {ENOIOCTLCMD, "ENOIOCTLCMD"},
      {EIOCBQUEUED, "EIOCBQUEUED"},
      {0, nullptr},
      {47, nullptr},  // a gap in the target's numbering
      {-ENODEV, nullptr},
      {100000, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = platform::errno_name(c.err);
    if (!c.name)
      EXPECT_EQ(got, nullptr) << c.err;
    else
      EXPECT_STREQ(got, c.name) << c.err;
  }
}

}  // namespace
