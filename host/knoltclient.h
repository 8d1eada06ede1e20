// Client side of knoltd: device calls and /proc access from another
// process, over the sockets of knoltd's run directory. Results are what a
// process on the target would see: counts, or negative target error
// numbers. A client that cannot reach knoltd gets -ENODEV (no such device
// socket), -EACCES (the socket refused it for want of permission) or -EIO
// (the connection failed or broke).
#pragma once

#include <string>
#include <vector>

#include "platform/chardev.h"
#include "platform/types.h"
#include "platform/uaccess.h"

namespace knoltclient {

using Bytes = std::vector<u8>;

// One open minor of a device.
class Device {
 public:
  Device() = default;
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Connects to <rundir>/dev/<name> and opens `minor` with the target's
  // O_* flags: 0 or a negative error.
  int open(const std::string& rundir, const std::string& name, unsigned minor,
           unsigned flags = O_RDWR);
  // An ATM socket instead: connects to <rundir>/dev/atmpvc and opens the
  // VCC vpi/vci for SDUs of at most `max_sdu` bytes. Its ioctls go through
  // the ATM socket ioctl hooks; the connection's end closes the VCC.
  int open_atm(const std::string& rundir, u32 vpi, u32 vci, u32 max_sdu);
  bool is_open() const { return fd_ >= 0; }

  // One read of at most `count` bytes; the bytes land in *out.
  long read(u32 count, Bytes* out, bool nonblock = false);
  long write(const void* data, size_t len);
  long write(const Bytes& b) { return write(b.data(), b.size()); }
  // Ready mask or error; timeout_ms < 0 waits without limit.
  long poll(unsigned events, int timeout_ms);
  // An ioctl whose argument may point into `arena` (null: a value
  // argument). The arena's segments travel with the call, and what the
  // module writes into its writable segments comes back into it.
  long ioctl(u32 cmd, u32 arg, platform::UserSpace* arena = nullptr);
  // Releases the minor and waits until the release has run: 0 or -EIO.
  int release();
  // Drops the connection without a word (the server releases).
  void disconnect();

  // The raw exchange (for tests of the server's handling of bad input):
  // sends `req`, receives one answer into *reply. 0 or -EIO.
  int exchange(const Bytes& req, Bytes* reply);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The /proc tree of the module.
class Proc {
 public:
  Proc() = default;
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  int connect(const std::string& rundir);
  // The whole text of a file: 0 or a negative error.
  long cat(const std::string& path, std::string* text);
  // Writes the text (each line goes to the file's write function): the
  // count written or a negative error.
  long write(const std::string& path, const std::string& text);
  // Names in a directory, directories with a trailing "/".
  long list(const std::string& path, std::vector<std::string>* names);
  // The network devices, one text line each (knoltd_proto.h).
  long netdev_list(std::string* text);
  // Transmits a frame on a device, with an out-of-band VLAN tag when
  // `vlan`: 0 or a negative error.
  long netdev_send(const std::string& name, const Bytes& frame, bool vlan, u16 proto, u16 tci);
  // Frames the device handed to the stack since the last call, one hex
  // line each.
  long netdev_recv(const std::string& name, std::string* text);
  int exchange(const Bytes& req, Bytes* reply);

 private:
  long text_request(u32 op, const std::string& path, std::string* text);
  int fd_ = -1;
};

// Connects to a socket of the run directory (for tests that send raw
// bytes): the fd or -1.
int connect_raw(const std::string& path);

}  // namespace knoltclient
