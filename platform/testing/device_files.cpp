/*
 * Carries test data between byte vectors and user memory around the device calls, and lists each
 * opened file until close or close_all releases it.
 */
#include "platform/testing/device_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/errno.h"

namespace platform::testing {

devfile* DeviceFiles::open(const char* name, unsigned minor, unsigned flags) {
  devfile* f = nullptr;
  EXPECT_EQ(dev_open(name, minor, flags, &f), 0) << name << " minor " << minor;
  if (f) open_.push_back(f);
  return f;
}

void DeviceFiles::close(devfile* f) {
  std::erase(open_, f);
  dev_close(f);
}

void DeviceFiles::close_all() {
  for (devfile* f : open_) dev_close(f);
  open_.clear();
}

std::pair<long, DeviceFiles::Bytes> DeviceFiles::read(devfile* f, u32 count) {
  // A zero count still allocates one byte, so the device gets a buffer address with its
  // zero-length read.
  uptr buf = img_->alloc(count ? count : 1);
  long r = dev_read(f, buf, count);
  Bytes out;
  if (r > 0) {
    out.resize(size_t(r));
    img_->space()->peek(buf, out.data(), u32(r));
  }
  return {r, out};
}

long DeviceFiles::write(devfile* f, const Bytes& b) {
  uptr p = img_->bytes(b.data(), u32(b.size()), 4);
  return dev_write(f, p, u32(b.size()));
}

DeviceFiles::Bytes DeviceFiles::drain(devfile* f, u32 chunk) {
  Bytes all;
  // One buffer serves each round, so its bytes are copied out before the next read.
  uptr buf = img_->alloc(chunk);
  for (;;) {
    long r = dev_read(f, buf, chunk);
    if (r == -EAGAIN) break;
    EXPECT_GT(r, 0);
    // End of file or an error also leaves the loop, which would otherwise spin.
    if (r <= 0) break;
    size_t at = all.size();
    all.resize(at + size_t(r));
    img_->space()->peek(buf, &all[at], u32(r));
  }
  return all;
}

}  // namespace platform::testing
