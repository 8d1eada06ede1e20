/*
 * Serves the character devices, /proc files, network devices and generic netlink of a hosted
 * kernel over sequenced-packet sockets in one run directory. A loop thread accepts on the
 * listening sockets and starts one thread per connection, which receives a request, runs it and
 * sends the answer until the client goes. Device calls run inside a guard that marks the
 * connection as busy, so that the loop can signal a call whose client has hung up. Finished
 * connections are joined and freed by the loop, or by the stop once the loop has ended. Locks nest
 * in one order: the connection list first, then a single connection.
 */
#include "host/knoltd_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "host/wires.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/genetlink.h"
#include "platform/procfs.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/uaccess.h"

namespace knoltd {

using namespace knoltproto;
using hostsock::Status;

namespace {

// One client connection. The serving thread works on it through a raw pointer while the server's
// list owns it, so it must stay in the list until done is set and the thread is joined.
struct Conn {
  int fd = -1;
  bool control = false;
  bool netlink = false;
  std::string devname;
  std::thread th;
  // Guards in_call and task: the watcher interrupts a call whose client
  // has gone, and only while the call runs.
  std::mutex mu;
  bool in_call = false;
  task_struct* task = nullptr;
  // Set as the serving thread's last use of the connection; from then on reap may join the thread,
  // close fd and free the object.
  std::atomic<bool> done{false};
  // The open minor, null before the open and after the release. Only the serving thread touches
  // it, so mu does not cover it.
  platform::devfile* f = nullptr;
  // The reader's buffer, kept between reads of up to kMaxMsg bytes so that
  // a stream of small records costs no mapping each.
  platform::UserSpace rd_space;
  // Zero when nothing is mapped; rd_size is then zero too, which makes the next read map a buffer.
  u32 rd_base = 0;
  u32 rd_size = 0;
};

// A listening socket with its socket file; path is kept so that the file can be removed when the
// descriptor is closed. With neither control nor netlink set, it stands for the device called
// name.
struct Listener {
  int fd;
  bool control;
  std::string name;
  std::string path;
  bool netlink = false;
};

// Marks a module call that may wait: a hang-up of the client meanwhile
// becomes a signal to the serving thread, as the kernel interrupts a
// process that is killed in a system call.
struct CallGuard {
  explicit CallGuard(Conn* c) : c_(c) {
    std::lock_guard<std::mutex> g(c_->mu);
    c_->in_call = true;
  }
  // The signal is cleared under the same lock that ends the call. The watchers inject only while
  // they hold mu and see in_call, so a late hang-up cannot leave a signal behind to interrupt the
  // next call, such as the closing one.
  ~CallGuard() {
    std::lock_guard<std::mutex> g(c_->mu);
    c_->in_call = false;
    platform::clear_signal(c_->task);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  Conn* c_;
};

// Names that can be a file name of the run directory.
bool servable(const std::string& name) {
  // The leading dot rules out "." and "..", and a slash would put the socket outside the device
  // directory. The length limit helps the whole path fit a socket address.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.size() < 64;
}

Msg answer(uint32_t op, long result) {
  Msg m;
  m.u32(op).s32(int32_t(result));
  return m;
}

// Turns a poll timeout into ticks, with -1 for no limit. It rounds up, so that a short wait does
// not become a poll without waiting: with HZ at 250, 1 ms gives (250 + 999) / 1000 = 1 tick, and
// 10 ms gives 3499 / 1000 = 3.
long poll_jiffies(int32_t ms) {
  if (ms < 0) return -1;
  if (ms == 0) return 0;
  return long((int64_t(ms) * HZ + 999) / 1000);
}

// ---- device requests ----

Msg do_open(Conn* c, Reader& r) {
  uint32_t minor = r.u32();
  uint32_t flags = r.u32();
  if (!r.ok || r.left()) return answer(kOpen, -EINVAL);
  // A connection holds one minor at most; a second open would lose the pointer to the first and
  // with it the means to close it.
  if (c->f) return answer(kOpen, -EBUSY);
  platform::devfile* f = nullptr;
  int res;
  {
    CallGuard g(c);
    res = platform::dev_open(c->devname.c_str(), minor, flags, &f, nullptr);
  }
  if (res == 0) c->f = f;
  return answer(kOpen, res);
}

// Reads into a mapped user buffer and copies the result into the answer. The buffer grows when a
// read needs more than the kept one has, and is otherwise used again.
Msg do_read(Conn* c, Reader& r) {
  uint32_t count = r.u32();
  uint32_t rflags = r.u32();
  if (!r.ok || r.left()) return answer(kRead, -EINVAL);
  count = std::min(count, kMaxRead);
  // A read of zero bytes still reaches the device, so it needs a valid address and gets a buffer
  // of one byte.
  u32 need = count ? count : 1;
  if (need > c->rd_size) {
    if (c->rd_base) c->rd_space.unmap(c->rd_base);
    c->rd_base = c->rd_space.map_anywhere(need);
    // After a failed mapping the size must be zero as well, or a later small read would take the
    // missing buffer for a usable one.
    c->rd_size = c->rd_base ? need : 0;
    if (!c->rd_base) return answer(kRead, -ENOMEM);
  }
  // The buffer ends where the mapping ends: a byte past the count faults,
  // as it would in the caller's memory.
  uptr buf{c->rd_base + c->rd_size - need};
  file* kf = platform::dev_file(c->f);
  // Nonblocking is asked for per read, while the device looks at the flags of the open file. They
  // are changed for this one call and put back afterwards, so that the next read follows the flags
  // of the open again.
  unsigned saved = kf->f_flags;
  if (rflags & kReadNonblock) platform::dev_set_flags(c->f, saved | O_NONBLOCK);
  long res;
  {
    CallGuard g(c);
    platform::UserSpaceScope scope(&c->rd_space);
    res = platform::dev_read(c->f, buf, count);
  }
  platform::dev_set_flags(c->f, saved);
  Msg m = answer(kRead, res);
  if (res > 0) {
    size_t at = m.b.size();
    m.b.resize(at + size_t(res));
    // A device that counts more bytes than the buffer holds gave nothing.
    if (res > long(count) || !c->rd_space.peek(buf, &m.b[at], uint32_t(res)))
      m = answer(kRead, -EIO);
  }
  // A large buffer is not kept: many connections must not each hold one.
  if (c->rd_size > kMaxMsg) {
    c->rd_space.unmap(c->rd_base);
    c->rd_base = 0;
    c->rd_size = 0;
  }
  return m;
}

// The payload is mapped into an address space that lives for this call alone. An empty write maps
// one byte, so that the device sees a valid pointer along with a count of zero.
Msg do_write(Conn* c, Reader& r) {
  size_t n = r.left();
  platform::UserSpace us;
  uptr buf = n ? us.map_data(r.rest(), uint32_t(n)) : uptr{us.map_anywhere(1)};
  long res;
  {
    CallGuard g(c);
    platform::UserSpaceScope scope(&us);
    res = platform::dev_write(c->f, buf, uint32_t(n));
  }
  return answer(kWrite, res);
}

Msg do_poll(Conn* c, Reader& r) {
  uint32_t events = r.u32();
  int32_t ms = r.s32();
  if (!r.ok || r.left()) return answer(kPoll, -EINVAL);
  long res;
  {
    // The guard matters most here: a negative timeout waits without limit, and a client that goes
    // away meanwhile can be noticed only by the loop, since this thread is not receiving.
    CallGuard g(c);
    res = platform::dev_poll(c->f, events, poll_jiffies(ms));
  }
  return answer(kPoll, res);
}

Msg do_ioctl(Conn* c, Reader& r) {
  // The guard sits inside the callback, so it covers the device call alone and not the unpacking
  // and packing that serve_ioctl does around it.
  return serve_ioctl(r, [c](uint32_t cmd, uint32_t arg) {
    CallGuard g(c);
    return platform::dev_ioctl(c->f, cmd, arg);
  });
}

// One request of a device connection; *end when the connection is to end.
Msg device_request(Conn* c, const uint8_t* msg, size_t len, bool* end) {
  Reader r(msg, len);
  uint32_t op = r.u32();
  // With fewer than four bytes there is no op to echo, so the answer carries 0.
  if (!r.ok) return answer(0, -EINVAL);
  if (op == kOpen) return do_open(c, r);
  // Unknown ops are refused before the check for an open device, so they get -ENOSYS whether or
  // not a minor is open; a known op without one gets -EBADF.
  if (op != kRead && op != kWrite && op != kPoll && op != kIoctl && op != kRelease)
    return answer(op, -ENOSYS);
  if (!c->f) return answer(op, -EBADF);
  switch (op) {
    case kRead:
      return do_read(c, r);
    case kWrite:
      return do_write(c, r);
    case kPoll:
      return do_poll(c, r);
    case kIoctl:
      return do_ioctl(c, r);
    default:
      break;
  }
  // Release: the answer comes after the release has run.
  {
    CallGuard g(c);
    platform::dev_close(c->f);
  }
  c->f = nullptr;
  *end = true;
  return answer(kRelease, 0);
}

// Sends a device answer. A read's answer holds at most kChunk bytes of
// data; the rest follows in {kData, bytes} packets, so that a read of any
// size fits the socket's buffers.
bool send_reply(Conn* c, const Msg& m, bool read) {
  // The op and the result come before the data. A read of 150000 bytes makes a message of 150008:
  // the first packet takes 8 + 65536, and two data packets follow with 65536 and 18928 bytes.
  constexpr size_t kHead = 8;
  size_t first = read ? std::min(m.b.size(), kHead + kChunk) : m.b.size();
  if (hostsock::send_msg(c->fd, m.b.data(), first) != Status::ok) return false;
  for (size_t at = first; at < m.b.size(); at += kChunk) {
    Msg d;
    d.u32(kData).bytes(&m.b[at], std::min(kChunk, m.b.size() - at));
    if (hostsock::send_msg(c->fd, d.b.data(), d.b.size()) != Status::ok) return false;
  }
  return true;
}

// ---- /proc requests ----

// Sends a text as {op, result, total} and its data packets.
bool send_text(Conn* c, uint32_t op, long res, const std::string& text) {
  Msg m = answer(op, res);
  // The total tells the client how many data packets to wait for. It is 0 on an error, where any
  // text is dropped, and also for an empty text, which sends no data packet either.
  m.u32(res < 0 ? 0 : uint32_t(text.size()));
  if (hostsock::send_msg(c->fd, m.b.data(), m.b.size()) != Status::ok) return false;
  if (res < 0) return true;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    Msg d;
    d.u32(kData).bytes(text.data() + at, std::min(kChunk, text.size() - at));
    if (hostsock::send_msg(c->fd, d.b.data(), d.b.size()) != Status::ok) return false;
  }
  return true;
}

std::string netdev_text() {
  std::string t;
  char line[256];
  for (const auto& r : knoltwires::netdev_list()) {
    snprintf(line, sizeof line,
             "%s ifindex %d type %u flags 0x%x mac %02x:%02x:%02x:%02x:%02x:%02x netns %s "
             "binding %s rx %llu tx %llu runts %llu\n",
             r.name.c_str(), r.ifindex, r.type, r.flags, r.mac[0], r.mac[1], r.mac[2], r.mac[3],
             r.mac[4], r.mac[5], r.netns.c_str(), r.binding.c_str(), (unsigned long long)r.rx,
             (unsigned long long)r.tx, (unsigned long long)r.runts);
    t += line;
  }
  return t;
}

long netdev_frames(const std::string& name, std::string* text) {
  std::vector<knoltwires::Bytes> frames;
  int r = knoltwires::netdev_recv(name, &frames);
  static const char digits[] = "0123456789abcdef";
  for (const auto& f : frames) {
    for (u8 b : f) {
      *text += digits[b >> 4];
      *text += digits[b & 15];
    }
    *text += '\n';
  }
  return r;
}

// Once the name is refused, the fields after it are read from the wrong place, but that does no
// harm: a null name fails the check below before any of them is used.
Msg netdev_send(Reader& r) {
  uint32_t nlen = r.u32();
  const uint8_t* name = r.ok && nlen < 64 ? r.take(nlen) : nullptr;
  uint32_t vlan = r.u32();
  uint32_t proto = r.u32();
  uint32_t tci = r.u32();
  // The protocol and the tag are 16-bit values sent as 32-bit ones; larger values are refused here
  // because the casts below would cut them silently. A request without frame bytes is refused too.
  if (!name || !r.ok || proto > 0xFFFF || tci > 0xFFFF || r.left() == 0)
    return answer(kNetdevSend, -EINVAL);
  std::string n(reinterpret_cast<const char*>(name), nlen);
  knoltwires::Bytes frame(r.rest(), r.rest() + r.left());
  return answer(kNetdevSend,
                knoltwires::netdev_send(n, frame, vlan != 0, uint16_t(proto), uint16_t(tci)));
}

// Serves one /proc request: false when the client is gone.
bool control_request(Conn* c, const uint8_t* msg, size_t len) {
  Reader r(msg, len);
  uint32_t op = r.u32();
  Msg m;
  if (!r.ok) {
    m = answer(0, -EINVAL);
  } else if (op == kProcRead || op == kProcList) {
    std::string path(reinterpret_cast<const char*>(r.rest()), r.left());
    // The path goes on as a C string, which would end at an embedded zero byte and so name another
    // file than the one asked for.
    if (path.find('\0') != std::string::npos) return send_text(c, op, -EINVAL, "");
    std::string text;
    long res;
    if (op == kProcRead) {
      res = platform::procfs_read(path.c_str(), &text);
    } else {
      std::vector<std::string> names;
      res = platform::procfs_list(path.c_str(), &names);
      for (const auto& n : names) text += n + "\n";
    }
    return send_text(c, op, res, text);
  } else if (op == kNetdevList) {
    if (r.left()) return send_text(c, op, -EINVAL, "");
    return send_text(c, op, 0, netdev_text());
  } else if (op == kNetdevRecv) {
    std::string name(reinterpret_cast<const char*>(r.rest()), r.left());
    std::string text;
    long res = netdev_frames(name, &text);
    return send_text(c, op, res, text);
  } else if (op == kNetdevSend) {
    m = netdev_send(r);
  } else if (op == kProcWrite) {
    uint32_t plen = r.u32();
    // The path length comes from the client; take gives null when fewer bytes are left. What
    // follows the path is the text, passed with its length, so zero bytes in it are kept.
    const uint8_t* p = r.ok ? r.take(plen) : nullptr;
    if (!p) {
      m = answer(op, -EINVAL);
    } else {
      std::string path(reinterpret_cast<const char*>(p), plen);
      if (path.find('\0') != std::string::npos) {
        m = answer(op, -EINVAL);
      } else {
        long res = platform::procfs_write(path.c_str(), reinterpret_cast<const char*>(r.rest()),
                                          r.left());
        m = answer(op, res);
      }
    }
  } else {
    m = answer(op, -ENOSYS);
  }
  return hostsock::send_msg(c->fd, m.b.data(), m.b.size()) == Status::ok;
}

// ---- generic netlink ----

// The kernel's messages to the socket: a client that does not read loses
// what its queue cannot take, as a full netlink receive queue does.
int nl_deliver(void* arg, const u8* data, u32 len) {
  // Nothing here may wait for the client, since the sender of a message would wait with it; a
  // failed send is reported as -EAGAIN.
  Conn* c = static_cast<Conn*>(arg);
  return hostsock::send_msg_nowait(c->fd, data, len) == Status::ok ? 0 : -EAGAIN;
}

// An error message of the kernel's form for a request the endpoint answers
// itself: {nlmsghdr, error, the request's header}.
void nl_answer(Conn* c, const uint8_t* req, size_t len, u32 portid, int err) {
  nlmsghdr h{};
  // A request too short for a header is answered with a zeroed one, so the sequence number is 0.
  // Success is reported only when the client set the acknowledgement flag, errors in either case.
  if (len >= sizeof h) memcpy(&h, req, sizeof h);
  if (!err && !(h.nlmsg_flags & NLM_F_ACK)) return;
  uint8_t out[sizeof(nlmsghdr) * 2 + sizeof(int)];
  nlmsghdr a{u32(sizeof out), NLMSG_ERROR, 0, h.nlmsg_seq, portid};
  memcpy(out, &a, sizeof a);
  memcpy(out + sizeof a, &err, sizeof err);
  memcpy(out + sizeof a + sizeof err, &h, sizeof h);
  hostsock::send_msg(c->fd, out, sizeof out);
}

static_assert(kNlMaxDatagram == GENL_MAX_DATAGRAM);

// Runs one netlink connection until its client goes. These connections never set in_call, so they
// end through the receive: the client's hang-up or the shutdown at server stop makes it fail.
void serve_netlink(Conn* c) {
  genl_sock* s = platform::genl_sock_create(nullptr, hostsock::peer_uid(c->fd) == 0, {nl_deliver, c});
  // Without a socket the connection just ends; serve marks it done and the client sees it closed.
  if (!s) return;
  std::vector<uint8_t> buf(kNlMaxDatagram);
  for (;;) {
    size_t len = 0;
    Status st = hostsock::recv_msg(c->fd, buf.data(), buf.size(), &len);
    if (st == Status::too_long) {
      nl_answer(c, buf.data(), len, platform::genl_sock_portid(s), -EMSGSIZE);
      continue;
    }
    if (st != Status::ok) break;
    nlmsghdr h{};
    if (len >= sizeof h) memcpy(&h, buf.data(), sizeof h);
    // A membership message needs the 16-byte header and a 4-byte group, 20 bytes in all. A shorter
    // one is passed on as ordinary netlink traffic.
    if (len >= sizeof h + 4 && (h.nlmsg_type == kNlAddMembership || h.nlmsg_type == kNlDropMembership)) {
      u32 group;
      memcpy(&group, buf.data() + sizeof h, sizeof group);
      int err = h.nlmsg_type == kNlAddMembership ? platform::genl_sock_add_membership(s, group)
                                                 : platform::genl_sock_drop_membership(s, group);
      nl_answer(c, buf.data(), len, platform::genl_sock_portid(s), err);
      continue;
    }
    int err = platform::genl_sock_send(s, buf.data(), len);
    if (err) nl_answer(c, buf.data(), len, platform::genl_sock_portid(s), err);
  }
  // The kernel side holds a pointer to the connection for delivery, so it is released before serve
  // sets done and allows the connection to be freed.
  platform::genl_sock_release(s);
}

// The body of a connection's thread. It records its task first, since the loop and the stop need
// it to signal a waiting call.
void serve(Conn* c) {
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->task = current;
  }
  if (c->netlink) {
    serve_netlink(c);
    c->done = true;
    return;
  }
  std::vector<uint8_t> buf(kMaxMsg);
  for (;;) {
    size_t len = 0;
    Status st = hostsock::recv_msg(c->fd, buf.data(), buf.size(), &len);
    if (st != Status::ok && st != Status::too_long) break;
    uint32_t op = len >= 4 ? get32(buf.data()) : 0;
    if (st == Status::too_long) {
      Msg m = answer(op, -EMSGSIZE);
      // The ops answered by send_text have a third field, the total. It is sent here as 0, so that
      // the client can read this error like any other answer to them.
      if (c->control && (op == kProcRead || op == kProcList || op == kNetdevList ||
                         op == kNetdevRecv))
        m.u32(0);
      if (hostsock::send_msg(c->fd, m.b.data(), m.b.size()) != Status::ok) break;
      continue;
    }
    if (c->control) {
      if (!control_request(c, buf.data(), len)) break;
      continue;
    }
    bool end = false;
    Msg m = device_request(c, buf.data(), len, &end);
    if (!send_reply(c, m, op == kRead) || end) break;
  }
  // The client's end, whatever way it came, closes what it held.
  if (c->f) {
    CallGuard g(c);
    platform::dev_close(c->f);
    c->f = nullptr;
  }
  c->done = true;
}

}  // namespace

// Unpacks an ioctl request, rebuilds the caller's memory at its original addresses, runs the call
// there and packs the writable segments. The call is a parameter, so the target need not be a
// device connection; a caller whose call may wait brings its own guard.
Msg serve_ioctl(Reader& r, const std::function<long(uint32_t cmd, uint32_t arg)>& call) {
  uint32_t cmd = r.u32();
  uint32_t arg = r.u32();
  uint32_t nseg = r.u32();
  // The segment count is checked before it sizes the vector, so a client cannot ask for a huge
  // allocation.
  if (!r.ok || nseg > kMaxSegments) return answer(kIoctl, -EINVAL);
  struct Seg {
    uint32_t base, size, flags;
  };
  std::vector<Seg> segs(nseg);
  // The sum is 64 bits wide because sizes come from the client: two segments of 0x80000000 bytes
  // would add up to 0 in 32 bits and pass for a request without data.
  uint64_t total = 0;
  for (auto& s : segs) {
    s.base = r.u32();
    s.size = r.u32();
    s.flags = r.u32();
    total += s.size;
  }
  if (!r.ok || total != r.left()) return answer(kIoctl, -EINVAL);
  // The caller's arena as it was: segments that do not fit an address
  // space (empty, wrapping, overlapping, in the first page) are refused.
  platform::UserSpace us;
  for (const auto& s : segs) {
    const uint8_t* bytes = r.take(s.size);
    if (s.size == 0 || !us.map(s.base, s.size, (s.flags & kSegWritable) != 0) ||
        !us.poke(uptr{s.base}, bytes, s.size))
      return answer(kIoctl, -EINVAL);
  }
  long res;
  {
    platform::UserSpaceScope scope(&us);
    res = call(cmd, arg);
  }
  Msg m = answer(kIoctl, res);
  // Headers come first, then the bytes in the same order. Two writable segments of 8 and 16 bytes
  // give 12 + 2 * 12 + 24 = 60 bytes. The segments are returned for a failed call as well, since
  // it may have written to them.
  uint32_t nw = 0;
  for (const auto& s : segs) nw += (s.flags & kSegWritable) ? 1 : 0;
  m.u32(nw);
  for (const auto& s : segs)
    if (s.flags & kSegWritable) m.u32(s.base).u32(s.size).u32(s.flags);
  for (const auto& s : segs) {
    if (!(s.flags & kSegWritable)) continue;
    size_t at = m.b.size();
    m.b.resize(at + s.size);
    us.peek(uptr{s.base}, &m.b[at], s.size);
  }
  return m;
}

Msg answer_of(uint32_t op, long result) { return answer(op, result); }

constexpr size_t kMaxConnections = 256;

struct RunDir {
  std::string path;
  std::string lockpath;
  int lockfd = -1;
};

// Makes the run directory and takes its lock, which the returned object holds until
// rundir_release. On failure it returns null with *err set and keeps nothing.
RunDir* rundir_claim(const std::string& rundir, std::string* err) {
  auto* d = new RunDir;
  d->path = rundir;
  d->lockpath = rundir + "/lock";
  bool held = false;
  std::string holder;
  // A server that is leaving removes the directory: make it again if it
  // went between the two steps.
  for (int tries = 0; tries < 3 && d->lockfd < 0 && !held; tries++) {
    if (!hostsock::make_dirs(rundir)) {
      *err = hostsock::last_error();
      delete d;
      return nullptr;
    }
    d->lockfd = hostsock::lock_file(d->lockpath, &held, &holder);
  }
  if (d->lockfd < 0) {
    *err = held ? "another knoltd" + (holder.empty() ? "" : " (pid " + holder + ")") + " serves it"
                : hostsock::last_error();
    delete d;
    return nullptr;
  }
  // Whatever sockets are here belong to a server that has gone.
  std::string devdir = rundir + "/dev";
  if (!hostsock::make_dirs(devdir)) {
    *err = hostsock::last_error();
    // The lock is held by now, so a plain delete would leak it.
    rundir_release(d);
    return nullptr;
  }
  hostsock::remove_sockets_in(devdir);
  hostsock::remove_sockets_in(rundir);
  return d;
}

// The lock file lies inside the run directory, so it is dealt with before the directory itself is
// removed. Null is accepted.
void rundir_release(RunDir* d) {
  if (!d) return;
  hostsock::remove_dir(d->path + "/dev");
  hostsock::unlock_file(d->lockfd, d->lockpath);
  hostsock::remove_dir(d->path);
  delete d;
}

// The running server. scan_mu guards listeners and conns_mu guards conns while the loop runs. The
// list holds pointers, so a connection keeps its address while others come and go.
struct Server {
  size_t server_connections_now() {
    std::lock_guard<std::mutex> g(conns_mu);
    return conns.size();
  }
  RunDir* dir = nullptr;
  std::string devdir;
  std::vector<Listener> listeners;
  std::mutex conns_mu;
  std::list<std::unique_ptr<Conn>> conns;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::mutex scan_mu;

  // Brings the listening sockets in line with the registered devices. Removing a listener leaves
  // its open connections alone. A device whose socket cannot be made is not recorded, so the next
  // scan tries it again.
  void rescan() {
    std::lock_guard<std::mutex> g(scan_mu);
    std::vector<platform::dev_entry> devs = platform::dev_list();
    for (auto it = listeners.begin(); it != listeners.end();) {
      bool gone = !it->control && !it->netlink && std::none_of(devs.begin(), devs.end(), [&](const auto& d) {
        return d.name == it->name;
      });
      if (gone) {
        hostsock::close_fd(it->fd);
        hostsock::remove_file(it->path);
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& d : devs) {
      if (!servable(d.name)) continue;
      // The flags are compared along with the name, so a device that happens to be called
      // "control" or "netlink" still gets its own socket in the device directory.
      bool have = std::any_of(listeners.begin(), listeners.end(),
                              [&](const Listener& l) { return !l.control && !l.netlink && l.name == d.name; });
      if (have) continue;
      std::string path = devdir + "/" + d.name;
      int fd = hostsock::listen_at(path);
      if (fd >= 0) listeners.push_back(Listener{fd, false, d.name, path});
    }
  }

  void accept_on(const Listener& l) {
    int fd = hostsock::accept_from(l.fd);
    if (fd < 0) return;
    // Each connection has a thread; a flood of them is turned away.
    if (server_connections_now() >= kMaxConnections) {
      hostsock::close_fd(fd);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->control = l.control;
    c->netlink = l.netlink;
    c->devname = l.name;
    Conn* raw = c.get();
    // The lock is held until th is assigned. A thread may finish at once, and reap, which needs
    // this lock, would otherwise find it done with nothing to join.
    std::lock_guard<std::mutex> g(conns_mu);
    conns.push_back(std::move(c));
    raw->th = std::thread(serve, raw);
  }

  // Frees finished connections; called by the serving loop (which keeps
  // pointers to connections across its wait) and, once it has ended, by stop.
  void reap() {
    std::lock_guard<std::mutex> g(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->th.join();
        hostsock::close_fd((*it)->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    int tick = 0;
    while (!stopping) {
      if (++tick % 10 == 0) rescan();
      std::vector<int> fds;
      std::vector<char> watch;
      std::vector<Conn*> waiting;
      {
        std::lock_guard<std::mutex> g(scan_mu);
        for (const auto& l : listeners) {
          fds.push_back(l.fd);
          watch.push_back(1);
        }
      }
      // Entries below nl are listeners, the rest are connections in a call, with fds[i] belonging
      // to waiting[i - nl].
      size_t nl = fds.size();
      {
        std::lock_guard<std::mutex> g(conns_mu);
        for (auto& c : conns) {
          std::lock_guard<std::mutex> cg(c->mu);
          // A connection outside a call is sitting in its own receive or about to return to it,
          // and sees the hang-up there.
          if (!c->in_call) continue;
          fds.push_back(c->fd);
          // These are watched for the hang-up only. Data waiting on them is the next request,
          // which the serving thread reads after its call.
          watch.push_back(0);
          waiting.push_back(c.get());
        }
      }
      std::unique_ptr<bool[]> w(new bool[fds.size() + 1]), rd(new bool[fds.size() + 1]),
          hup(new bool[fds.size() + 1]);
      for (size_t i = 0; i < fds.size(); i++) w[i] = watch[i] != 0;
      if (!hostsock::wait_any(fds.data(), w.get(), int(fds.size()), 25, rd.get(), hup.get()))
        continue;
      for (size_t i = 0; i < nl; i++) {
        if (!rd[i]) continue;
        Listener l;
        {
          // A rescan from another thread may have dropped the listener during the wait, so it is
          // looked up again, and copied because the lock is not held while accepting.
          std::lock_guard<std::mutex> g(scan_mu);
          auto it = std::find_if(listeners.begin(), listeners.end(),
                                 [&](const Listener& x) { return x.fd == fds[i]; });
          if (it == listeners.end()) continue;
          l = *it;
        }
        accept_on(l);
      }
      {
        std::lock_guard<std::mutex> g(conns_mu);
        for (size_t i = nl; i < fds.size(); i++) {
          if (!hup[i]) continue;
          Conn* c = waiting[i - nl];
          std::lock_guard<std::mutex> cg(c->mu);
          // The call may have ended during the wait, so in_call is checked again under mu.
          if (c->in_call && c->task) platform::inject_signal(c->task);
        }
      }
      reap();
    }
  }
};

// Takes over the claimed directory, also on failure: the error paths release it, and the caller
// must not do so again.
Server* server_start(RunDir* dir, std::string* err) {
  auto* s = new Server;
  s->dir = dir;
  s->devdir = dir->path + "/dev";
  std::string cpath = dir->path + "/control";
  int cfd = hostsock::listen_at(cpath);
  if (cfd < 0) {
    *err = hostsock::last_error();
    rundir_release(dir);
    delete s;
    return nullptr;
  }
  s->rescan();
  std::string npath = dir->path + "/netlink";
  int nfd = hostsock::listen_at(npath);
  if (nfd < 0) {
    *err = hostsock::last_error();
    hostsock::close_fd(cfd);
    hostsock::remove_file(cpath);
    for (const auto& l : s->listeners) {
      hostsock::close_fd(l.fd);
      hostsock::remove_file(l.path);
    }
    rundir_release(dir);
    delete s;
    return nullptr;
  }
  s->listeners.push_back(Listener{nfd, false, "netlink", npath, true});
  // The control socket comes last: once it is there, so are the devices.
  s->listeners.push_back(Listener{cfd, true, "control", cpath});
  // The listeners are filled in before the thread starts, so adding the last two needs no lock.
  s->acceptor = std::thread([s] { s->loop(); });
  return s;
}

Server* server_start(const std::string& rundir, std::string* err) {
  RunDir* dir = rundir_claim(rundir, err);
  return dir ? server_start(dir, err) : nullptr;
}

void server_rescan(Server* s) { s->rescan(); }

int server_connections(Server* s) {
  // Only the serving loop reaps: it holds connections across its wait.
  std::lock_guard<std::mutex> g(s->conns_mu);
  int n = 0;
  // Finished connections stay in the list until they are reaped, so they are left out of the
  // count.
  for (auto& c : s->conns) n += c->done ? 0 : 1;
  return n;
}

int server_calls_in_progress(Server* s) {
  std::lock_guard<std::mutex> g(s->conns_mu);
  int n = 0;
  for (auto& c : s->conns) {
    std::lock_guard<std::mutex> cg(c->mu);
    n += c->in_call ? 1 : 0;
  }
  return n;
}

void server_stop(Server* s) {
  if (!s) return;
  s->stopping = true;
  // With the loop gone, no connection is added any more and nothing else reaps, so the list below
  // can only run towards all done.
  s->acceptor.join();
  for (const auto& l : s->listeners) {
    hostsock::close_fd(l.fd);
    hostsock::remove_file(l.path);
  }
  s->listeners.clear();
  // Every connection ends: a receive is woken by the shutdown, a call that
  // waits in the module by a signal.
  for (;;) {
    bool all_done = true;
    {
      std::lock_guard<std::mutex> g(s->conns_mu);
      for (auto& c : s->conns) {
        if (c->done) continue;
        all_done = false;
        hostsock::shut(c->fd);
        std::lock_guard<std::mutex> cg(c->mu);
        if (c->in_call && c->task) platform::inject_signal(c->task);
      }
    }
    if (all_done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Each connection is done by now, so this joins all the threads before the server they belong to
  // is deleted.
  s->reap();
  rundir_release(s->dir);
  delete s;
}

}  // namespace knoltd
