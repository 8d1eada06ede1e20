// Files a test opens on character devices, with reads and writes through a
// user image, so device tests do not each carry their own helpers.
#pragma once

#include <utility>
#include <vector>

#include "platform/chardev.h"
#include "platform/uaccess.h"

namespace platform::testing {

class DeviceFiles {
 public:
  using Bytes = std::vector<u8>;

  explicit DeviceFiles(UserImage* img) : img_(img) {}
  ~DeviceFiles() { close_all(); }
  DeviceFiles(const DeviceFiles&) = delete;
  DeviceFiles& operator=(const DeviceFiles&) = delete;

  // Opens (a failure is a test failure) and keeps the file for close_all.
  devfile* open(const char* name, unsigned minor, unsigned flags);
  void close(devfile* f);
  // Closes what is still open; a fixture calls it before the device goes.
  void close_all();

  // One read of `count` bytes into fresh user memory: the result, and the
  // bytes when it succeeded.
  std::pair<long, Bytes> read(devfile* f, u32 count);
  // One write of `b` from user memory.
  long write(devfile* f, const Bytes& b);
  // Reads of `chunk` bytes until the device has nothing more (-EAGAIN):
  // everything read. Any other failure is a test failure.
  Bytes drain(devfile* f, u32 chunk);

 private:
  UserImage* img_;
  std::vector<devfile*> open_;
};

}  // namespace platform::testing
