/*
 * Drives a server running in the test process over its real sockets. The fixture registers a
 * module device with two minors and starts a server on a fresh directory; a test then connects
 * with the client library, or with a bare socket for malformed requests, and compares the replies
 * with the module's own state, which it can read directly. The server works on threads of its own,
 * so a test waits for a reply, joins its thread or polls with eventually() before it looks at what
 * the server changed. The device callbacks share globals with the tests, reset for each one.
 */
#include "host/knoltd_server.h"
#include "host/knoltd_testing.h"

#include <gtest/gtest.h>

#include "platform/testing/pcap_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/hostsock.h"
#include "host/knoltclient.h"
#include "host/knoltd_proto.h"
#include "host/knoltgenl.h"
#include "nat/pcp_nl.h"
#include "platform/errno.h"
#include "platform/genetlink.h"
#include "platform/procfs.h"
#include "platform/slab.h"
#include "platform/testing/module_test.h"
#include "platform/uaccess.h"
#include "support/kmod_procfs.h"
#include "support/kmod_packettrace.h"
#include "support/kmodcmd.h"

namespace {

using knoltclient::Bytes;
using knoltproto::Msg;

// Global because the callbacks below are plain functions that must find the device themselves.
// SetUp sets it before the server starts, so an open that comes through a socket finds it in
// place.
kmodcmddev* g_dev;
// The last record a client wrote, header included. A test reads it only after its write() has
// returned.
Bytes g_command;

int tsrv_open(inode*, file* f) { return kmodcmddev_open(g_dev, f); }
int tsrv_command(kmodcmddev*, unsigned, kmodcmd_record* rec) {
  const u8* p = reinterpret_cast<const u8*>(rec);
  // Keeps the header and at most 992 bytes of payload. The record {9, 8} has length 2, so 20 + 2 =
  // 22 bytes are kept.
  g_command.assign(p, p + KMODCMD_HDRLEN + std::min<u32>(kmodcmd_length(rec), 992));
  return 0;
}
// 0x10: {u32 a; u32 b; u32 result pointer}: stores a + b at the pointer.
// 0x11: a value argument, answered unchanged.
int tsrv_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) {
  if (cmd == 0x11) return int(arg);
  if (cmd != 0x10) return -ENOTTY;
  u32 a, b, out;
  uptr p = to_uptr(arg);
  // Each get_user is nonzero on a fault, and the first one ends the call. Since the sum goes out
  // through the third word, one call tests both directions of the memory transfer.
  if (get_user(a, p) || get_user(b, p + 4) || get_user(out, p + 8)) return -EFAULT;
  return put_user(a + b, to_uptr(out));
}
const kmodcmddev_funcs tsrv_funcs = {tsrv_open, tsrv_ioctl, tsrv_command, nullptr};

// Outside the test that fills it because show_big runs when a client reads the file, not when it
// is registered.
std::string g_big;
void show_big(void*, cprocfs_print_fn print, void* ctx) { print(ctx, "%s", g_big.c_str()); }

// Builds a record with the payload length in big-endian and the other header bytes zero. A payload
// of 3 bytes gives 23 in all.
Bytes record(u8 code, const Bytes& payload) {
  Bytes r(KMODCMD_HDRLEN + payload.size(), 0);
  r[KMODCMD_OFF_CODE] = code;
  put_be32(&r[KMODCMD_OFF_LENGTH], u32(payload.size()));
  std::copy(payload.begin(), payload.end(), r.begin() + KMODCMD_HDRLEN);
  return r;
}
// Queues a record on minor 0, so a test that wants to read it back must open that minor. The bytes
// must start with a whole header, as record() makes them.
int send(const Bytes& r) {
  return kmodcmd_send(g_dev, 0, reinterpret_cast<const kmodcmd_record*>(r.data()));
}

using knoltd_testing::eventually;

// Holds the device and the server for one test. The device is registered first and unregistered
// last, so the server finds it at its first look and no connection is left on it when it goes.
class ServerTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // The globals outlive a test, so a record left by the one before could pass for a new one.
    g_command.clear();
    g_dev = kmodcmddev_register("tsrv", 2, &tsrv_funcs);
    ASSERT_NE(g_dev, nullptr);
    // A failed assertion inside start() returns only from start(), so nothing that needs the
    // server may follow here.
    served_.start("knoltd-test");
  }
  void TearDown() override {
    knoltd::server_stop(server_);
    // server_ refers to served_.server; cleared, it keeps served_.stop() from stopping the same
    // server twice.
    server_ = nullptr;
    // Has to come before served_.stop(), which deletes the whole directory and would make this
    // check pass in any case.
    EXPECT_FALSE(hostsock::exists(rundir_ + "/control"));
    served_.stop();
    kmodcmddev_unregister(g_dev);
    ModuleTest::TearDown();
  }

  // Looks at the module's state past the server. A server thread may change it at the same time,
  // hence READ_ONCE.
  bool minor_open(unsigned m) { return READ_ONCE(g_dev->minors[m].isopen) != 0; }

  knoltd_testing::Served served_;
  // References into served_, so that a test which clears server_ also clears what served_.stop()
  // looks at. They must stay declared after served_, since members are initialised in that order.
  std::string& base_ = served_.base;
  std::string& rundir_ = served_.rundir;
  knoltd::Server*& server_ = served_.server;
};

// Each connection of DIR/netlink is a netlink socket of its own: a root
// peer's controller lookup, membership requests, and what the endpoint
// refuses itself.
TEST_F(ServerTest, NetlinkConnectionsAreSocketsOfTheirOwn) {
  knoltclient::Netlink a, b;
  ASSERT_EQ(a.connect(rundir_), 0);
  ASSERT_EQ(b.connect(rundir_), 0);
  knoltclient::GenlFamily fam;
  ASSERT_EQ(a.family("pcp", &fam), 0);
  ASSERT_EQ(fam.groups.size(), 1u);
  EXPECT_EQ(a.family("nosuch", &fam), -ENOENT);
  EXPECT_EQ(a.join(60), -EINVAL);
  ASSERT_EQ(b.family("pcp", &fam), 0);
  // Only b joins the group; the last check of this test rests on a having stayed out.
  ASSERT_EQ(b.join(fam.groups[0].second), 0);
  // The noop answer names the asker's port id; the two differ.
  knoltclient::NlBytes ra, rb;
  // Both requests are built from the same arguments, so a difference in the port ids of the
  // answers comes from the sockets.
  ASSERT_EQ(a.send(knoltclient::genl_message(fam.id, 0, 1, 9, 0, {})), 0);
  ASSERT_EQ(b.send(knoltclient::genl_message(fam.id, 0, 1, 9, 0, {})), 0);
  ASSERT_EQ(a.recv(&ra, 5000), 1);
  ASSERT_EQ(b.recv(&rb, 5000), 1);
  nlmsghdr ha, hb;
  // Copied out because a byte buffer need not be aligned for an nlmsghdr.
  memcpy(&ha, ra.data(), sizeof ha);
  memcpy(&hb, rb.data(), sizeof hb);
  EXPECT_NE(ha.nlmsg_pid, hb.nlmsg_pid);
  // A datagram larger than a buffer holds.
  knoltclient::NlBytes big = knoltclient::genl_message(fam.id, 0, 1, 10, 0, {});
  // One byte over the limit. The send itself succeeds; the refusal comes back as an error message
  // on the same socket.
  big.resize(knoltproto::kNlMaxDatagram + 1);
  ASSERT_EQ(a.send(big), 0);
  ASSERT_EQ(a.recv(&ra, 5000), 1);
  EXPECT_EQ(knoltclient::pcp_describe(ra), "error " + std::to_string(-EMSGSIZE));
  // An event reaches the member only.
  ASSERT_EQ(pcp_nl_generate_announce_ipv6(), 0);
  platform::run_pending();
  ASSERT_EQ(b.recv(&rb, 5000), 1);
  EXPECT_EQ(knoltclient::pcp_describe(rb), "pcp announce result=0 epoch=0 lifetime=0 client=::");
  // By now b has its event, so a short wait is enough to see that a gets none.
  EXPECT_EQ(a.recv(&ra, 50), 0);
}

TEST_F(ServerTest, ProcFilesAreReadAndWrittenThroughTheControlSocket) {
  knoltclient::Proc proc;
  ASSERT_EQ(proc.connect(rundir_), 0);
  std::string text, want;
  ASSERT_EQ(proc.cat("knolt/kmodcmddev/devices", &text), 0);
  // The same file read directly, without the server, gives the text to compare with.
  ASSERT_EQ(platform::procfs_read("knolt/kmodcmddev/devices", &want), 0);
  EXPECT_EQ(text, want);
  EXPECT_NE(text.find("tsrv:\n 0: isopen 0, qlen 0 maxlen 0\n"), std::string::npos);

  // A write returns the number of bytes taken, 9 for this line with its newline.
  EXPECT_EQ(proc.write("knolt/debug/control", "set main\n"), 9);
  // The path may be given with /proc/ in front or without it, as in the calls above.
  ASSERT_EQ(proc.cat("/proc/knolt/debug/show", &text), 0);
  EXPECT_NE(text.find("main                 on\n"), std::string::npos) << text;

  EXPECT_EQ(proc.cat("knolt/nothing", &text), -ENOENT);
  EXPECT_EQ(proc.write("knolt/kmodcmddev/stats", "x\n"), -EACCES);
  expect_error_log("unknown command");
  EXPECT_EQ(proc.write("knolt/debug/control", "frobnicate main\n"), -EBADR);
  std::vector<std::string> names;
  ASSERT_EQ(proc.list("knolt/kmodcmddev", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"devices", "stats"}));

  // A text longer than one packet arrives whole.
  g_big.clear();
  // Numbered lines make a lost, doubled or swapped piece show up in the comparison.
  for (int i = 0; g_big.size() < 300000; i++) g_big += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(cprocfs_register_file(kmod_procfs_root(), "big", show_big, nullptr), 0);
  ASSERT_EQ(proc.cat("knolt/big", &text), 0);
  EXPECT_EQ(text, g_big);
}

TEST_F(ServerTest, DeviceCallsReachTheModule) {
  knoltclient::Device d;
  ASSERT_EQ(d.open(rundir_, "tsrv", 0), 0);
  EXPECT_TRUE(minor_open(0));
  Bytes out;
  // With the last argument true, an empty queue gives -EAGAIN instead of a wait.
  EXPECT_EQ(d.read(100, &out, true), -EAGAIN);
  EXPECT_EQ(d.poll(POLLIN | POLLOUT, 0), POLLOUT);
  Bytes r = record('D', {1, 2, 3});
  ASSERT_EQ(send(r), 0);
  EXPECT_EQ(d.poll(POLLIN | POLLOUT, 0), POLLIN | POLLOUT);
  // The refused read leaves the record in the queue: the next one returns all 23 bytes of it.
  EXPECT_EQ(d.read(19, &out, true), -EMSGSIZE);
  EXPECT_EQ(d.read(1 << 30, &out), 23);  // a huge count is cut, not refused
  EXPECT_EQ(out, r);

  Bytes w = record('W', {9, 8});
  EXPECT_EQ(d.write(w), 22);
  EXPECT_EQ(g_command.size(), 22u);
  EXPECT_EQ(Bytes(g_command.begin(), g_command.begin() + 22), w);
  // One byte less than the 20-byte header.
  EXPECT_EQ(d.write(Bytes(19, 0)), -EMSGSIZE);
  EXPECT_EQ(d.write(nullptr, 0), -EMSGSIZE);

  EXPECT_EQ(d.ioctl(0x11, 1234), 1234);
  EXPECT_EQ(d.ioctl(0x99, 0), -ENOTTY);
  // An argument in the caller's memory; the result comes back into it.
  platform::UserSpace arena;
  platform::UserImage img(4096, &arena);
  auto rec = img.record(12);
  uptr result = img.alloc(4);
  // The three words tsrv_ioctl reads: 40, 2 and the address for the sum. The 42 is looked for in
  // the caller's own image, so it is there only if the changed bytes came back with the reply.
  rec.put32(0, 40).put32(4, 2).ptr(8, result);
  EXPECT_EQ(d.ioctl(0x10, rec.addr().addr, &arena), 0);
  EXPECT_EQ(img.u32_of(result), 42u);
  // An arena that does not cover what the module reads faults.
  EXPECT_EQ(d.ioctl(0x10, img.base().addr + 4090, &arena), -EFAULT);
  EXPECT_EQ(d.ioctl(0x10, 0x7000, nullptr), -EFAULT);

  EXPECT_EQ(d.release(), 0);
  // Needs no eventually(), unlike after disconnect(): release() returns once the minor is closed.
  EXPECT_FALSE(minor_open(0));
}

TEST_F(ServerTest, ARecordOfAnySizeTheQueueHoldsIsReadAndDoesNotBlockTheNext) {
  knoltclient::Device d;
  ASSERT_EQ(d.open(rundir_, "tsrv", 0), 0);
  // The largest record the module can queue (its queue entry is one
  // allocation of at most KMALLOC_MAX_SIZE), then a small one behind it.
  Bytes big = record('M', Bytes(KMALLOC_MAX_SIZE - sizeof(kmodcmd_qent) - KMODCMD_HDRLEN, 0));
  // The pattern i * 7, cut to a byte, repeats only after 256 bytes, so a piece shifted by less
  // than that shows.
  for (size_t i = KMODCMD_HDRLEN; i < big.size(); i++) big[i] = u8(i * 7);
  Bytes small = record('S', {4, 2});
  ASSERT_EQ(send(big), 0);
  ASSERT_EQ(send(small), 0);
  Bytes out;
  // One byte too few is refused, and the record stays at the head of the queue for the next read.
  EXPECT_EQ(d.read(u32(big.size() - 1), &out, true), -EMSGSIZE);
  EXPECT_EQ(d.read(knoltproto::kMaxRead, &out, true), long(big.size()));
  EXPECT_TRUE(out == big);
  EXPECT_EQ(d.read(100, &out, true), long(small.size()));
  EXPECT_EQ(out, small);
  // Reads that follow a large one, into a buffer sized anew.
  ASSERT_EQ(send(small), 0);
  // The count may equal the record's size exactly: 20 bytes of header and 2 of payload.
  EXPECT_EQ(d.read(22, &out, true), 22);
  EXPECT_EQ(out, small);
  EXPECT_EQ(d.read(22, &out, true), -EAGAIN);
}

TEST_F(ServerTest, ASecondServerOnTheDirectoryIsRefusedAndTheFirstGoesOn) {
  std::string err;
  // The holder is this same process, so the lock has to refuse a second claim within one process
  // too, and the pid in the message is the test's own.
  EXPECT_EQ(knoltd::rundir_claim(rundir_, &err), nullptr);
  EXPECT_EQ(err, "another knoltd (pid " + std::to_string(getpid()) + ") serves it");
  EXPECT_EQ(knoltd::server_start(rundir_, &err), nullptr);
  knoltclient::Device d;
  EXPECT_EQ(d.open(rundir_, "tsrv", 0), 0);
  knoltclient::Proc proc;
  ASSERT_EQ(proc.connect(rundir_), 0);
  std::string text;
  EXPECT_EQ(proc.cat("knolt/kmodcmddev/stats", &text), 0);
}

TEST_F(ServerTest, ADeadServersDirectoryIsTakenOver) {
  // What a killed server leaves: its lock file (the lock went with it) and
  // sockets nobody listens on, also of devices that are gone.
  const std::string dead = base_ + "/dead";
  ASSERT_TRUE(hostsock::make_dirs(dead + "/dev"));
  // Closing a listening Unix socket leaves its name in the directory, which is just what a killed
  // server leaves.
  for (const char* name : {"/control", "/dev/tsrv", "/dev/gone"})
    hostsock::close_fd(hostsock::listen_at(dead + name));
  { std::ofstream(dead + "/lock") << "999999\n"; }
  // A file the server did not make; it must survive both the takeover and the stop.
  std::ofstream(dead + "/notes") << "kept\n";
  std::string err;
  knoltd::Server* s = knoltd::server_start(dead, &err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_FALSE(hostsock::exists(dead + "/dev/gone"));
  knoltclient::Device d;
  EXPECT_EQ(d.open(dead, "tsrv", 1), 0);
  knoltclient::Proc proc;
  EXPECT_EQ(proc.connect(dead), 0);
  std::ifstream lock(dead + "/lock");
  std::string pid;
  lock >> pid;
  // The new holder's pid has replaced the 999999 of the dead one.
  EXPECT_EQ(pid, std::to_string(getpid()));
  d.disconnect();
  knoltd::server_stop(s);
  EXPECT_FALSE(hostsock::exists(dead + "/lock"));
  EXPECT_FALSE(hostsock::exists(dead + "/control"));
  EXPECT_TRUE(hostsock::exists(dead + "/notes"));
}

TEST_F(ServerTest, OpenErrorsAreTheTargetsNumbers) {
  knoltclient::Device a, b, c;
  ASSERT_EQ(a.open(rundir_, "tsrv", 1), 0);
  EXPECT_EQ(b.open(rundir_, "tsrv", 1), -EEXIST);
  // The device has minors 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(c.open(rundir_, "tsrv", 2), -ENXIO);
  EXPECT_EQ(c.open(rundir_, "nosuchdev", 0), -ENODEV);
  EXPECT_FALSE(b.is_open());
  a.disconnect();
  // disconnect() does not wait for the server to close the minor; without this wait the next open
  // could still get -EEXIST.
  ASSERT_TRUE(eventually([&] { return !minor_open(1); }));
  EXPECT_EQ(b.open(rundir_, "tsrv", 1), 0);
}

TEST_F(ServerTest, DevicesRegisteredLaterAreServedAndGoneOnesRemoved) {
  // Static so that the lambda can use it without a capture; a lambda that captures does not
  // convert to the function pointer the table needs.
  static kmodcmddev* later;
  static const kmodcmddev_funcs funcs = {
      [](inode*, file* f) { return kmodcmddev_open(later, f); }, nullptr, nullptr, nullptr};
  later = kmodcmddev_register("tlater", 1, &funcs);
  ASSERT_NE(later, nullptr);
  knoltd::server_rescan(server_);
  knoltclient::Device d;
  EXPECT_EQ(d.open(rundir_, "tlater", 0), 0);
  EXPECT_EQ(d.release(), 0);
  kmodcmddev_unregister(later);
  knoltd::server_rescan(server_);
  EXPECT_FALSE(hostsock::exists(rundir_ + "/dev/tlater"));
  EXPECT_EQ(d.open(rundir_, "tlater", 0), -ENODEV);
}

TEST_F(ServerTest, APacketTraceStreamIsCapturedThroughTheServer) {
  knoltclient::Device d;
  ASSERT_EQ(d.open(rundir_, KMOD_PACKETTRACE_DEVNAME, KMOD_PACKETTRACE_ROUTER, O_RDONLY), 0);
  // Two 6-byte addresses, the type 0x88B5 and 5 bytes of text make the 19 bytes that the size
  // check and tshark's output expect.
  Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x88, 0xB5, 'k', 'n', 'o', 'l', 't'};
  for (int i = 0; i < 3; i++) {
    sk_buff* skb = dev_alloc_skb(unsigned(frame.size()));
    memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb_reset_mac_header(skb);
    kmod_packettrace(KMOD_PACKETTRACE_ROUTER, skb, KMOD_PCAP_LINKTYPE_ETHERNET, i & 1);
    // Tracing leaves the skb with the caller, who has to free it.
    kfree_skb(skb);
  }
  Bytes stream, chunk;
  // Reads until the queue is empty. How the stream is cut into chunks does not matter, but an end
  // or another error fails the test.
  for (;;) {
    long r = d.read(64 * 1024, &chunk, true);
    if (r == -EAGAIN) break;
    ASSERT_GT(r, 0);
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  }
  // One file header and three packets, nothing else: a frame traced from elsewhere would break
  // this sum.
  ASSERT_EQ(stream.size(), size_t(KMOD_PCAP_FILEHDR_LEN + 3 * (KMOD_PCAP_PKTHDR_LEN + 19)));
  EXPECT_EQ(get_be32(stream.data()), KMOD_PCAP_MAGIC);
  const std::string file = base_ + "/trace.pcap";
  {
    // The inner scope closes the file, and so flushes it, before tshark reads it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  }
  FILE* p = popen(("tshark -r " + file + " -T fields -e frame.len -e eth.type 2>/dev/null").c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  std::string lines;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) lines += buf;
  int rc = pclose(p);
  // The shell exits with 127 when it cannot find a command, which tells a missing tshark from
  // wrong output.
  REQUIRE_TOOL(WEXITSTATUS(rc) != 127, "tshark");
  EXPECT_EQ(lines, "19\t0x88b5\n19\t0x88b5\n19\t0x88b5\n");
}

// Cases with a second thread of the client, also run under ThreadSanitizer.
class ServerTsan : public ServerTest {};

TEST_F(ServerTsan, ABlockingReadWaitsForTheSender) {
  knoltclient::Device d;
  ASSERT_EQ(d.open(rundir_, "tsrv", 0), 0);
  Bytes out;
  long got = 0;
  std::thread reader([&] { got = d.read(100, &out); });
  Bytes r = record('B', {7});
  // The record may come before or after the server starts to wait.
  ASSERT_EQ(send(r), 0);
  // Only after the join may got and out be read, since the other thread writes them.
  reader.join();
  EXPECT_EQ(got, 21);
  EXPECT_EQ(out, r);
}

TEST_F(ServerTsan, AClientVanishingMidCallReleasesItsMinor) {
  auto* d = new knoltclient::Device;
  ASSERT_EQ(d->open(rundir_, "tsrv", 0), 0);
  long got = 1;
  std::thread reader([&] {
    Bytes out;
    got = d->read(100, &out);  // blocks in the module
  });
  // Waits until the read is in progress in the server; cut off earlier, the connection could go
  // before there is a call to interrupt.
  ASSERT_TRUE(eventually([&] { return knoltd::server_calls_in_progress(server_) == 1; }));
  // Pull the connection away under the waiting call.
  hostsock::shut(d->fd());
  reader.join();
  EXPECT_EQ(got, -EIO);
  delete d;
  // The server notices the loss in its own time, so both the minor and the connection count are
  // polled.
  ASSERT_TRUE(eventually([&] { return !minor_open(0); }));
  ASSERT_TRUE(eventually([&] { return knoltd::server_connections(server_) == 0; }));
  knoltclient::Device again;
  EXPECT_EQ(again.open(rundir_, "tsrv", 0), 0);
}

TEST_F(ServerTest, BadRequestsGetAnErrorAndTheServerGoesOn) {
  knoltclient::Device d;
  // A bare socket, so that malformed requests go out as they are written here.
  int fd = knoltclient::connect_raw(rundir_ + "/dev/tsrv");
  ASSERT_GE(fd, 0);
  // Returns the result word of the reply, which follows the op. A failed send gives 1 and a failed
  // receive 2; both are positive, so neither can pass for one of the expected errors.
  auto ask = [&](const Bytes& req) -> long {
    if (hostsock::send_msg(fd, req.data(), req.size()) != hostsock::Status::ok) return 1;
    Bytes reply(knoltproto::kMaxMsg);
    size_t len = 0;
    if (hostsock::recv_msg(fd, reply.data(), reply.size(), &len, 5000) != hostsock::Status::ok)
      return 2;
    knoltproto::Reader r(reply.data(), len);
    r.u32();
    return r.s32();
  };
  auto msg = [](std::initializer_list<u32> words) {
    Msg m;
    for (u32 w : words) m.u32(w);
    return m.b;
  };
  // The cases of a table share one connection and run in order, so each must leave it usable. None
  // of the first table may open the device, or the good open after it would get -EBUSY.
  struct Case {
    const char* what;
    Bytes req;
    long want;
  } before_open[] = {
      {"2 bytes", {0, 1}, -EINVAL},
      {"unknown op", msg({77}), -ENOSYS},
      {"read before open", msg({knoltproto::kRead, 10, 0}), -EBADF},
      {"short open", msg({knoltproto::kOpen, 0}), -EINVAL},
      {"open with trailing bytes", msg({knoltproto::kOpen, 0, 2, 5}), -EINVAL},
      {"too long", Bytes(knoltproto::kMaxMsg + 100, 0), -EMSGSIZE},
  };
  for (const auto& c : before_open) EXPECT_EQ(ask(c.req), c.want) << c.what;
  ASSERT_EQ(ask(msg({knoltproto::kOpen, 0, O_RDWR})), 0);
  // Announces a segment of 16 bytes and then ends without them.
  Bytes seg_past_end = msg({knoltproto::kIoctl, 0x10, 0x10000, 1, 0x10000, 16, 1});
  // Complete in itself, with its 4 bytes present, so that only the address 0x10 is left to refuse.
  Bytes page0 = msg({knoltproto::kIoctl, 0x10, 0x10, 1, 0x10, 4, 1, 0});
  // Segments 0x10000 to 0x10007 and 0x10004 to 0x10007. The 8 + 4 = 12 bytes added below make the
  // request complete, which leaves the overlap as the reason to refuse it.
  Bytes overlap = msg({knoltproto::kIoctl, 0x10, 0x10000, 2, 0x10000, 8, 1, 0x10004, 4, 1});
  overlap.resize(overlap.size() + 12, 0);
  Case after_open[] = {
      {"short read", msg({knoltproto::kRead, 10}), -EINVAL},
      {"ioctl without segment count", msg({knoltproto::kIoctl, 1, 2}), -EINVAL},
      {"ioctl with 2^32-1 segments", msg({knoltproto::kIoctl, 1, 2, 0xFFFFFFFFu}), -EINVAL},
      {"segment bytes missing", seg_past_end, -EINVAL},
      {"segment in the first page", page0, -EINVAL},
      {"overlapping segments", overlap, -EINVAL},
      {"poll short", msg({knoltproto::kPoll, 1}), -EINVAL},
      {"second open", msg({knoltproto::kOpen, 0, O_RDWR}), -EBUSY},
  };
  for (const auto& c : after_open) EXPECT_EQ(ask(c.req), c.want) << c.what;
  // The connection still works, and so does the rest of the server.
  EXPECT_EQ(ask(msg({knoltproto::kIoctl, 0x11, 5, 0})), 5);
  knoltclient::Proc proc;
  ASSERT_EQ(proc.connect(rundir_), 0);
  Bytes reply;
  // exchange() gives 0 because a reply came; a refusal by the server would be inside the reply, as
  // read below for the second request.
  ASSERT_EQ(proc.exchange({1}, &reply), 0);
  ASSERT_EQ(proc.exchange(msg({knoltproto::kProcWrite, 1000}), &reply), 0);
  knoltproto::Reader rr(reply.data(), reply.size());
  rr.u32();
  EXPECT_EQ(rr.s32(), -EINVAL);
  std::string text;
  EXPECT_EQ(proc.cat("knolt/kmodcmddev/stats", &text), 0);
  // Closed without a release request; the server has to give the minor back by itself.
  hostsock::close_fd(fd);
  ASSERT_TRUE(eventually([&] { return !minor_open(0); }));
}

TEST_F(ServerTsan, StopEndsCallsThatWait) {
  knoltclient::Device d;
  ASSERT_EQ(d.open(rundir_, "tsrv", 1), 0);
  long got = 1;
  // No timeout, and nothing is sent to this minor, so the stop is what ends the wait.
  std::thread waiter([&] { got = d.poll(POLLIN, -1); });
  ASSERT_TRUE(eventually([&] { return knoltd::server_calls_in_progress(server_) == 1; }));
  knoltd::server_stop(server_);
  // The server is freed; left set, the pointer would be used again in TearDown.
  server_ = nullptr;
  waiter.join();
  EXPECT_LT(got, 0);
  // Checked at once, without eventually(): server_stop returns only after the connections have
  // released what they held.
  EXPECT_FALSE(minor_open(1));
}

}  // namespace
