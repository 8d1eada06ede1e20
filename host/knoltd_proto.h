// The messages between knoltd and its clients. Each is one packet of a
// Unix sequenced-packet socket; numbers are big-endian u32 (results s32),
// error results are the target's error numbers, negated.
//
// Device sockets: <rundir>/dev/<name>, one per registered device. The
// first request of a connection opens a minor; the connection's end
// releases it.
//   open    {op=1, minor, flags (the target's O_* bits)}       -> {op, result}
//   read    {op=2, count, rflags (1: this read does not block)} -> {op, result, bytes}, then
//            {op=32, bytes} packets until result bytes have come (each packet
//            carries at most kChunk of them); count is cut to kMaxRead
//   write   {op=3, bytes...}                                   -> {op, result}
//   poll    {op=4, events, timeout_ms (negative: no limit)}    -> {op, mask or error}
//   ioctl   {op=5, cmd, arg, nseg, nseg x {base, size, sflags (1: writable)}, the
//            segments' bytes one after the other}               -> {op, result, nseg,
//            nseg x {base, size, sflags}, bytes}: the writable segments as the call left them
//   release {op=6}                                             -> {op, 0}, then the end
// /proc socket: <rundir>/control; every request stands alone.
//   read    {op=16, path...}              -> {op, result, total}, then ceil(total/kChunk)
//                                            packets {op=32, bytes}
//   write   {op=17, pathlen, path, text}  -> {op, result}
//   list    {op=18, path...}              -> like read; the text has one name a line
// Network devices, on the same socket:
//   netdev list {op=19}                   -> like read; one device a line: "NAME ifindex N
//                                            type T flags 0xF mac M netns NS binding B rx N
//                                            tx N runts N"
//   netdev send {op=20, namelen, name, vlan (0 none, else 1), vlan proto, vlan tci,
//                frame...}                -> {op, result}
//   netdev recv {op=21, name...}          -> like read; one frame a line, in hex
// Generic netlink: <rundir>/netlink. Each connection is one netlink socket
// of the hosted kernel in its initial namespace, with a port id of its own;
// administrator operations are allowed when the peer process runs as root.
// Each packet from the client is one datagram of netlink messages, as a
// process sends it to the kernel (native byte order, at most
// kNlMaxDatagram bytes); each packet to it is one message as the kernel
// delivers it (answers, acknowledgements, errors, multicast events). Two
// message types below the families' stand for the socket options, each
// alone in its packet:
//   join  {nlmsghdr type=kNlAddMembership, u32 group id}
//   leave {nlmsghdr type=kNlDropMembership, u32 group id}
// answered, like any request, by NLMSG_ERROR with 0 when NLM_F_ACK is set
// and with -EINVAL for a group that does not exist.
// A request the server cannot parse gets {op, -EINVAL} (or -EMSGSIZE when it
// is too long); one that is not a known op gets {op, -ENOSYS}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/kmodcmd.h"

namespace knoltproto {

enum Op : uint32_t {
  kOpen = 1,
  kRead = 2,
  kWrite = 3,
  kPoll = 4,
  kIoctl = 5,
  kRelease = 6,
  kProcRead = 16,
  kProcWrite = 17,
  kProcList = 18,
  kNetdevList = 19,
  kNetdevSend = 20,
  kNetdevRecv = 21,
  kData = 32,
};

constexpr uint16_t kNlAddMembership = 14;
constexpr uint16_t kNlDropMembership = 15;
constexpr size_t kNlMaxDatagram = 65504;  // GENL_MAX_DATAGRAM

constexpr uint32_t kReadNonblock = 1;
constexpr uint32_t kSegWritable = 1;
// Largest request or reply packet, largest /proc or read data packet.
constexpr size_t kMaxMsg = 256 * 1024;
constexpr size_t kChunk = 64 * 1024;
// Largest read: the largest record a command queue can hold, so that no
// record is stuck at the head of its queue.
constexpr uint32_t kMaxRead = KMODCMD_MAX_LENGTH + KMODCMD_HDRLEN;
constexpr uint32_t kMaxSegments = 64;
constexpr size_t kSegHdr = 12;

inline uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A message under construction.
struct Msg {
  std::vector<uint8_t> b;
  Msg& u32(uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    put32(&b[at], v);
    return *this;
  }
  Msg& s32(int32_t v) { return u32(uint32_t(v)); }
  Msg& bytes(const void* d, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(d);
    b.insert(b.end(), p, p + n);
    return *this;
  }
  Msg& text(const std::string& s) { return bytes(s.data(), s.size()); }
};

// Bounds-checked reading of a received message.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool ok = true;
  Reader(const uint8_t* d, size_t len) : p(d), n(len) {}
  uint32_t u32() {
    if (n - at < 4) {
      ok = false;
      at = n;
      return 0;
    }
    uint32_t v = get32(p + at);
    at += 4;
    return v;
  }
  int32_t s32() { return int32_t(u32()); }
  size_t left() const { return n - at; }
  const uint8_t* rest() const { return p + at; }
  // Takes k bytes (null when fewer are left).
  const uint8_t* take(size_t k) {
    if (n - at < k) {
      ok = false;
      at = n;
      return nullptr;
    }
    const uint8_t* r = p + at;
    at += k;
    return r;
  }
};

}  // namespace knoltproto
