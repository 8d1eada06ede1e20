/*
 * Turns device calls and /proc access into request messages on knoltd's sockets. Each method
 * builds a message that starts with an op, transact sends it and waits for one answer, and
 * result_of checks that the answer repeats the op before taking its result. Long reads and texts
 * go on in kData packets, which are consumed before the method returns so that the next request
 * finds its own answer. Without a successful open or connect, requests end in -EBADF.
 */
#include "host/knoltclient.h"

#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "platform/chardev.h"
#include "platform/errno.h"

namespace knoltclient {

using namespace knoltproto;
using hostsock::Status;

namespace {

// Zero means only that a message came back; its op and result are still unchecked. The reply is
// sized to kMaxMsg for receiving, then cut to the length that arrived.
int transact(int fd, const Msg& m, Bytes* reply) {
  if (fd < 0) return -EBADF;
  if (hostsock::send_msg(fd, m.b.data(), m.b.size()) != Status::ok) return -EIO;
  reply->resize(kMaxMsg);
  size_t len = 0;
  Status st = hostsock::recv_msg(fd, reply->data(), reply->size(), &len);
  reply->resize(len);
  return st == Status::ok ? 0 : -EIO;
}

// {op, result}: the result, or -EIO when the answer is not to the request.
long result_of(const Bytes& reply, u32 op, Reader* rest = nullptr) {
  Reader r(reply.data(), reply.size());
  u32 rop = r.u32();
  s32 res = r.s32();
  if (!r.ok || rop != op) return -EIO;
  // Hands over the reader placed just after the result. On a mismatch *rest stays as the caller
  // made it, empty, so later reads from it fail.
  if (rest) *rest = r;
  return res;
}

}  // namespace

// Why a connection to one of knoltd's sockets failed, as the target's
// error: no such socket, refused for want of permission, or otherwise.
static int connect_error(int missing) {
  // The caller picks the error for an absent socket: -ENODEV for a device, -ENOENT for the control
  // socket.
  if (hostsock::no_such_socket()) return missing;
  return hostsock::no_permission() ? -EACCES : -EIO;
}

int connect_raw(const std::string& path) { return hostsock::connect_to(path); }

Device::~Device() { disconnect(); }

void Device::disconnect() {
  hostsock::close_fd(fd_);
  // Keeps the destructor or a later open from closing the same descriptor twice, and makes
  // is_open() false.
  fd_ = -1;
}

int Device::open(const std::string& rundir, const std::string& name, unsigned minor,
                 unsigned flags) {
  disconnect();
  int fd = hostsock::connect_to(rundir + "/dev/" + name);
  if (fd < 0) return connect_error(-ENODEV);
  fd_ = fd;
  Msg m;
  m.u32(kOpen).u32(minor).u32(flags);
  Bytes reply;
  long res = transact(fd_, m, &reply);
  if (res == 0) res = result_of(reply, kOpen);
  // A refused open keeps no connection, so is_open() holds afterwards only if the open succeeded.
  if (res != 0) disconnect();
  return int(res);
}

int Device::open_atm(const std::string& rundir, u32 vpi, u32 vci, u32 max_sdu) {
  disconnect();
  int fd = hostsock::connect_to(rundir + "/dev/atmpvc");
  if (fd < 0) return connect_error(-ENODEV);
  fd_ = fd;
  Msg m;
  // The same op as a device open, but with vpi, vci and the SDU limit in place of minor and flags.
  m.u32(kOpen).u32(vpi).u32(vci).u32(max_sdu);
  Bytes reply;
  long res = transact(fd_, m, &reply);
  if (res == 0) res = result_of(reply, kOpen);
  if (res != 0) disconnect();
  return int(res);
}

int Device::exchange(const Bytes& req, Bytes* reply) {
  Msg m;
  m.b = req;
  return transact(fd_, m, reply);
}

long Device::read(u32 count, Bytes* out, bool nonblock) {
  out->clear();
  Msg m;
  m.u32(kRead).u32(count).u32(nonblock ? kReadNonblock : 0);
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  Reader r(nullptr, 0);
  long res = result_of(reply, kRead, &r);
  // End of file and errors carry no data; a positive result is the total byte count, of which this
  // answer may hold only the first part.
  if (res <= 0) return res;
  if (r.left() > size_t(res)) return -EIO;
  out->assign(r.rest(), r.rest() + r.left());
  // The rest of a large read comes in data packets.
  if (out->size() < size_t(res)) reply.resize(kMaxMsg);
  while (out->size() < size_t(res)) {
    size_t len = 0;
    if (hostsock::recv_msg(fd_, reply.data(), reply.size(), &len) != Status::ok) return -EIO;
    Reader dr(reply.data(), len);
    // A packet may not run past the announced total: with a result of 5000 and 3000 bytes
    // received, one of 2001 is refused.
    if (dr.u32() != kData || !dr.ok || dr.left() > size_t(res) - out->size()) return -EIO;
    out->insert(out->end(), dr.rest(), dr.rest() + dr.left());
  }
  return res;
}

long Device::write(const void* data, size_t len) {
  Msg m;
  m.u32(kWrite).bytes(data, len);
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  return result_of(reply, kWrite);
}

long Device::poll(unsigned events, int timeout_ms) {
  Msg m;
  // The timeout travels signed, so a negative one reaches the server as such; this side just waits
  // for the answer.
  m.u32(kPoll).u32(events).s32(timeout_ms);
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  return result_of(reply, kPoll);
}

long Device::ioctl(u32 cmd, u32 arg, platform::UserSpace* arena) {
  Msg m;
  m.u32(kIoctl).u32(cmd).u32(arg);
  const std::vector<platform::UserSpace::Segment> none;
  const auto& segs = arena ? arena->segments() : none;
  // Layout: the segment count, a header of base, size and flags for each segment, then all the
  // bytes in the same order. Segments of 8 and 16 bytes give six header words, then 24 bytes.
  m.u32(u32(segs.size()));
  for (const auto& s : segs)
    m.u32(s.base).u32(u32(s.bytes.size())).u32(s.writable ? kSegWritable : 0);
  for (const auto& s : segs) m.bytes(s.bytes.data(), s.bytes.size());
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  Reader r(nullptr, 0);
  long res = result_of(reply, kIoctl, &r);
  u32 n = r.u32();
  // An answer that ends after the result brings no segments back. A mismatched answer also leaves
  // here, with -EIO in res.
  if (!r.ok) return res;
  struct Seg {
    u32 base, size;
  };
  std::vector<Seg> back;
  // The headers come before all the bytes, so they are collected first. Checking r.ok ends the
  // loop when the message runs out, whatever count it claims.
  for (u32 i = 0; i < n && r.ok; i++) {
    // Braced initialisers are evaluated left to right, so base is read before size.
    Seg s{r.u32(), r.u32()};
    r.u32();
    back.push_back(s);
  }
  for (const auto& s : back) {
    // A short answer fails here, after earlier segments have already been copied into the arena.
    const u8* p = r.take(s.size);
    if (!p) return -EIO;
    if (arena) arena->poke(uptr{s.base}, p, s.size);
  }
  return res;
}

int Device::release() {
  // Tested here because the last line turns every other failure into -EIO.
  if (fd_ < 0) return -EBADF;
  Msg m;
  m.u32(kRelease);
  Bytes reply;
  long res = transact(fd_, m, &reply);
  if (res == 0) res = result_of(reply, kRelease);
  // The connection goes whatever the answer was, so the object can be opened again.
  disconnect();
  return res == 0 ? 0 : -EIO;
}

Proc::~Proc() { hostsock::close_fd(fd_); }

int Proc::connect(const std::string& rundir) {
  hostsock::close_fd(fd_);
  fd_ = hostsock::connect_to(rundir + "/control");
  if (fd_ < 0) return connect_error(-ENOENT);
  return 0;
}

int Proc::exchange(const Bytes& req, Bytes* reply) {
  Msg m;
  m.b = req;
  return transact(fd_, m, reply);
}

long Proc::text_request(u32 op, const std::string& path, std::string* text) {
  text->clear();
  Msg m;
  m.u32(op).text(path);
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  Reader r(nullptr, 0);
  long res = result_of(reply, op, &r);
  // The text's length follows the result, and an answer without it is -EIO even if the result was
  // an error. Unlike a read's, this answer holds no text itself.
  u32 total = r.u32();
  if (!r.ok) return -EIO;
  if (res < 0) return res;
  while (text->size() < total) {
    Bytes d(kMaxMsg);
    size_t len = 0;
    if (hostsock::recv_msg(fd_, d.data(), d.size(), &len) != Status::ok) return -EIO;
    Reader dr(d.data(), len);
    // The subtraction cannot wrap, since the loop runs only while the text is shorter than total.
    if (dr.u32() != kData || !dr.ok || dr.left() > total - text->size()) return -EIO;
    text->append(reinterpret_cast<const char*>(dr.rest()), dr.left());
  }
  return res;
}

long Proc::cat(const std::string& path, std::string* text) {
  return text_request(kProcRead, path, text);
}

long Proc::list(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string text;
  long res = text_request(kProcList, path, &text);
  if (res < 0) return res;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts, and a final newline adds no empty name:
    // "a\nb/\n" gives "a" and "b/".
    if (nl == std::string::npos) nl = text.size();
    names->push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return res;
}

long Proc::write(const std::string& path, const std::string& text) {
  Msg m;
  // The path's length goes first to mark where the path ends and the text begins.
  m.u32(kProcWrite).u32(u32(path.size())).text(path).text(text);
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  return result_of(reply, kProcWrite);
}

long Proc::netdev_list(std::string* text) { return text_request(kNetdevList, "", text); }

long Proc::netdev_recv(const std::string& name, std::string* text) {
  return text_request(kNetdevRecv, name, text);
}

long Proc::netdev_send(const std::string& name, const Bytes& frame, bool vlan, u16 proto,
                       u16 tci) {
  Msg m;
  // The tag words are sent even without a VLAN, so the frame starts at the same place after the
  // name and runs to the message's end.
  m.u32(kNetdevSend).u32(u32(name.size())).text(name).u32(vlan ? 1 : 0).u32(proto).u32(tci);
  m.bytes(frame.data(), frame.size());
  Bytes reply;
  if (int e = transact(fd_, m, &reply)) return e;
  return result_of(reply, kNetdevSend);
}

}  // namespace knoltclient
