/*
 * Checks the ioctl number macros and the errno constants against literal numbers of the target, so
 * that a host header's value slipping in fails a test.
 */
#include "platform/ioctl.h"

#include <gtest/gtest.h>

#include "platform/errno.h"

TEST(Ioctl, TargetEncoding) {
  // Direction 4 << 29, size 0x2C << 16, type 0x41 << 8 and number 0x20 add up to 0x802C4120.
  EXPECT_EQ(_IOW('A', 32, 44), 0x802C4120u);
  EXPECT_EQ(_IO('B', 0), 0x20004200u);
  EXPECT_EQ(_IOR('D', 1, 4), 0x40044401u);
  EXPECT_EQ(_IOWR('A', 7, 8), 0xC0084107u);
  EXPECT_EQ(_IOC_SIZE(_IOW('A', 32, 44)), 44u);
  EXPECT_EQ(_IOC_TYPE(_IOW('A', 32, 44)), unsigned('A'));
  EXPECT_EQ(_IOC_NR(_IOW('A', 32, 44)), 32u);
  EXPECT_EQ(_IOC_DIR(_IOW('A', 32, 44)), _IOC_WRITE);
}

TEST(Errno, TargetNumbers) {
  struct {
    int value, expected;
  } cases[] = {{EINTR, 4},        {EIO, 5},           {ENXIO, 6},         {EAGAIN, 11},
               {ENOMEM, 12},      {EFAULT, 14},       {EBUSY, 16},        {EEXIST, 17},
               {ENODEV, 19},      {EINVAL, 22},       {EBADR, 51},        {ENOSYS, 89},
               {EMSGSIZE, 97},    {ERESTARTSYS, 512}, {ERESTARTNOHAND, 514}, {ENOIOCTLCMD, 515},
               {ETIMEDOUT, 145},  {EADDRINUSE, 125},  {ENOTCONN, 134},    {ENOBUFS, 132}};
  // Some differ from the common Linux numbering: ENOSYS is 89 here, not 38.
  for (auto c : cases) EXPECT_EQ(c.value, c.expected);
}
