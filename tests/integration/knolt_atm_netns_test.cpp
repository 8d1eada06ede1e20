// The ATM transport against a real kernel, in-process: the module is
// loaded, the hosted ATM line is the --atm wire, and a VCC opened through
// its PVC socket is taken over by an ATM slot (through an ATM socket ioctl
// hook of the test, where the daemon's attach command will come) with an
// Internet RBE interface 192.0.2.2/24 bound to it, its pipe connected. A converter of the test
// in namespace B carries LLC-bridged SDUs of the line to Ethernet frames on
// a TAP there and back; B's kernel ping reaches the interface through
// "adsl", the in-flight gate and the DSL device's poll.
// Needs root and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_atmvcc.h"
#include "core/knolt_net.h"
#include "core/knolt_sender.h"
#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "host/wires.h"
#include "tests/integration/netns_testing.h"
#include "tests/integration/rbe_iface_testing.h"
#include "platform/atm.h"
#include "platform/netdevice.h"
#include "platform/testing/pcap_file.h"

namespace {

using namespace netnstest;

const u8 kOwnMac[6] = {0x02, 0x4b, 0x00, 0x00, 0x02, 0x02};
constexpr u32 kTakeOver = 0x800461f2;

knolt_vcc* g_slot;
int take_over(socket* sock, unsigned cmd, unsigned long) {
  if (cmd != kTakeOver) return -ENOIOCTLCMD;
  MutexGuard g(&knolt_vcc_mutex);
  if (int err = knolt_atmvcc_attach(g_slot, ATM_SD(sock), DSLENCAP_RBE, DSLENCAP_RBE, nullptr, nullptr)) return err;
  knolt_vcc_attached(g_slot);
  return 0;
}
atm_ioctl g_hook = {nullptr, take_over, nullptr};

// LLC-bridged SDUs of VCC 8/35 on the line <-> Ethernet frames on TAP atm0.
const char* kConverter =
    "import os,socket,struct,fcntl,select,sys\n"
    "t=os.open('/dev/net/tun',os.O_RDWR)\n"
    "fcntl.ioctl(t,0x400454ca,struct.pack('16sH',b'atm0',0x1002))\n"
    "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
    "s.connect(sys.argv[1])\n"
    "llc=bytes.fromhex('aaaa030080c200070000')\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  r,_,_=select.select([t,s],[],[],20)\n"
    "  if not r: break\n"
    "  if t in r: s.send(struct.pack('>II',8,35)+llc+os.read(t,2048))\n"
    "  if s in r:\n"
    "    m=s.recv(4096)\n"
    "    if not m: break\n"
    "    if m[8:18]==llc: os.write(t,m[18:])\n";

class AtmNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOL(!platform::testing::find_tool("ping").empty(), "ping");
    ASSERT_EQ(init_module(), 0);
    loaded_ = true;
    b_ = std::make_unique<Ns>("b");
    dir_ = std::filesystem::temp_directory_path() / (g_id + "atm");
    std::filesystem::create_directories(dir_);
    std::string err;
    ASSERT_TRUE(knoltwires::wires_start({knoltwires::Spec{knoltwires::Kind::atm, "dsl0"}}, dir_, &err)) << err;
    wires_ = true;
    rtnl_lock();
    dev_open(knolt.adsl_dev);
    rtnl_unlock();
    knolt_net_attach();
    knolt.syncgroups[0].insync = 1;
    {
      MutexGuard g(&knolt_vcc_mutex);
      ASSERT_EQ(knolt_vcc_alloc("atm", DSLENCAP_RBE, 0, 0), 0);
    }
    g_slot = &knolt.vccs[0];
    register_atm_ioctl(&g_hook);
  }
  void TearDown() override {
    if (pvc_ >= 0) hostsock::close_fd(pvc_);
    if (loaded_) rbe_.down();
    if (g_slot) {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(g_slot);
    }
    deregister_atm_ioctl(&g_hook);
    if (wires_) knoltwires::wires_stop();
    if (conv_) pclose(conv_);  // the line gone, the converter ends at once
    b_.reset();
    if (loaded_) cleanup_module();
    std::filesystem::remove_all(dir_);
  }
  s32 call(const knoltproto::Msg& m) {
    if (hostsock::send_msg(pvc_, m.b.data(), m.b.size()) != hostsock::Status::ok) return -9999;
    u8 b[256];
    size_t len = 0;
    if (hostsock::recv_msg(pvc_, b, sizeof b, &len, 5000) != hostsock::Status::ok || len < 8) return -9999;
    return s32(get_be32(b + 4));
  }

  bool loaded_ = false, wires_ = false;
  std::unique_ptr<Ns> b_;
  std::string dir_;
  int pvc_ = -1;
  FILE* conv_ = nullptr;
  RbeIface rbe_;
};

TEST_F(AtmNetns, KernelPingIsAnsweredOverTheAtmLine) {
  pvc_ = hostsock::connect_to(dir_ + "/dev/atmpvc");
  ASSERT_GE(pvc_, 0);
  knoltproto::Msg open;
  open.u32(knoltproto::kOpen).u32(8).u32(35).u32(1600);
  ASSERT_EQ(call(open), 0);
  knoltproto::Msg io;
  io.u32(knoltproto::kIoctl).u32(kTakeOver).u32(0).u32(0);
  ASSERT_EQ(call(io), 0);
  ASSERT_TRUE(knolt_vcc_is_attached(g_slot));

  rbe_.up(g_slot, kOwnMac);

  conv_ = popen(b_->exec("timeout 30 /usr/bin/python3 -c \"" + std::string(kConverter) + "\" " + dir_ +
                         "/atm/dsl0")
                    .c_str(),
                "r");
  ASSERT_NE(conv_, nullptr);
  char ready[16] = {};
  ASSERT_NE(fgets(ready, sizeof ready, conv_), nullptr);
  ASSERT_STREQ(ready, "ready\n");
  ASSERT_TRUE(sh("ip -n " + b_->name + " link set atm0 address 02:4b:00:00:02:01 up && ip -n " + b_->name +
                 " addr add 192.0.2.1/24 dev atm0 && ip -n " + b_->name +
                 " neigh add 192.0.2.2 lladdr 02:4b:00:00:02:02 dev atm0"));
  const auto lines = platform::testing::run_lines(b_->exec("ping -c 3 -W 1 192.0.2.2"));
  bool three = false;
  for (const auto& l : lines) three = three || l.find("3 packets transmitted, 3 received") != std::string::npos;
  EXPECT_TRUE(three) << (lines.empty() ? "no output" : lines.back());
  EXPECT_GE(knolt_adsl.stats.rx_packets, 3u);
  EXPECT_GE(knolt_adsl.stats.tx_packets, 3u);
  EXPECT_EQ(READ_ONCE(knolt.adsltxcnt), 0u);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_main(argc, argv, "ka"); }
