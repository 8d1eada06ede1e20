// PPPoE sockets on a device of the hosted kernel: frames routed to the
// client or server side by code, Host-Uniq or session and peer MAC, the
// counters, the sides' registration, sends, and the /proc views.
#include "connection/pppoesocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connection/pppoe_dev_testing.h"
#include "core/knolt_ptype.h"
#include "platform/if_ether.h"
#include "platform/procfs.h"
#include "platform/testing/kernel_test.h"
#include "ppp/pppoe.h"
#include "ppp/pppoe_testing.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

using namespace pppoetest;

// The fixed unicast addresses differ in their last byte alone, and this one belongs to wan0. A
// frame sent to it can be meant for either side, so code, session and peer must decide.
const u8 kDevMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kAc[6] = {0x02, 0, 0, 0, 0, 0xAC};
const u8 kOther[6] = {0x02, 0, 0, 0, 0, 0xEE};
const u8 kOwn[6] = {0x02, 0, 0, 0, 0, 0x42};  // the client's own MAC
const u8 kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// What one side's callbacks record: copies of its frames in order of arrival, and how often its
// free callback ran. A count, not a flag, so that a second call would show as 2.
struct Side {
  std::vector<Bytes> frames;
  int freed = 0;
};
// These are globals because the free callbacks get the socket alone, not the registered argument,
// and so must know their Side by name.
Side client, server;
std::vector<Bytes>& wire = sent;  // what the device sent

// Serves both sides, since the argument given at registration picks the Side. The bytes are copied
// out before the skb is freed here.
void c_recv(void* arg, sk_buff* skb) {
  static_cast<Side*>(arg)->frames.emplace_back(skb->data, skb->data + skb->len);
  kfree_skb(skb);
}
void c_free(pppoesocket*) { client.freed++; }
void s_free(pppoesocket*) { server.freed++; }

class PppoeSocketTest : public platform::testing::KernelTest {
 protected:
  // The sockets are initialised before wan0 exists, so the tests also rely on a device that
  // appears later being found by name.
  void SetUp() override {
    KernelTest::SetUp();
    // The globals outlive a test, so without this the counts and frames of the previous one would
    // leak into the next.
    client = {};
    server = {};
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(knolt_ptype_init(), 0);
    ASSERT_EQ(pppoesocket_init(), 0);
    dev_ = keeping_device("wan0", kDevMac);
    ASSERT_NE(dev_, nullptr);
  }
  // Tests built on both() leave their sides registered. The sockets are therefore shut down first,
  // while the device is still there, and the packet type and proc root follow.
  void TearDown() override {
    pppoesocket_exit();
    unregister_netdev(dev_);
    knolt_ptype_exit();
    kmod_procfs_exit();
    debug_free_handles();
    KernelTest::TearDown();
  }
  void rx(const Bytes& f) { from_wire(dev_, f); }
  static u64 ctr(pppoesocket_counter c) { return pppoesocket_counter_value(c); }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; the
  // caller carries on with whatever was read.
  static std::string proc(const char* f) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/pppoesocket/") + f).c_str(), &out), 0);
    return out;
  }
  // Registers client and server on wan0 and checks that the second registration yields the same
  // socket, as the two sides share one per device.
  pppoesocket* both() {
    pppoesocket* s = pppoesocket_register_device_for_client("wan0", c_recv, &client, c_free);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(pppoesocket_register_device_for_server("wan0", c_recv, &server, s_free), s);
    return s;
  }
  net_device* dev_ = nullptr;
};

TEST_F(PppoeSocketTest, SidesRegisterOnceAndTheSocketGoesWithTheLast) {
  pppoesocket* s = pppoesocket_register_device_for_client("wan0", c_recv, &client, c_free);
  ASSERT_NE(s, nullptr);
  // A second client on the same device is refused with null, even with identical arguments; the
  // server below still gets the socket, as its side is free.
  EXPECT_EQ(pppoesocket_register_device_for_client("wan0", c_recv, &client, c_free), nullptr);
  EXPECT_EQ(pppoesocket_register_device_for_client("nosuch0", c_recv, &client, c_free), nullptr);
  // c_recv would treat whatever it gets for this argument as a Side, so this test must not feed in
  // frames.
  EXPECT_EQ(pppoesocket_register_device_for_server("wan0", c_recv, PPPOESOCKET_ARG_SELF, s_free), s);
  // Two sides, but one use of the packet type: it is counted per socket, and stays at 1 until the
  // last side has gone.
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_PPPOE), 1);
  // The client goes; the server keeps the socket.
  EXPECT_EQ(pppoesocket_unregister_device_for_client("wan0"), 0);
  // Unregistering a side does not run its free callback while the socket lives on. The client's
  // runs further down, when the server's leaving removes the socket.
  EXPECT_EQ(client.freed, 0);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_PPPOE), 1);
  // Removing the socket has both users drop their sessions of it.
  EXPECT_EQ(pppoesocket_unregister_device_for_server("wan0"), 0);
  EXPECT_EQ(server.freed, 1);
  EXPECT_EQ(client.freed, 1);
  EXPECT_EQ(knolt_ptype_use(KNOLT_PTYPE_PPPOE), 0);
  EXPECT_EQ(pppoesocket_unregister_device_for_server("wan0"), -1);
  // Waits for RCU callbacks still queued, so that none is left to run after the test has torn its
  // state down.
  rcu_barrier();
}

// Where each frame goes, by table.
TEST_F(PppoeSocketTest, FramesByTable) {
  pppoesocket* s = both();
  // One Host-Uniq well within the 256 bytes that are compared, and one beyond them.
  Bytes hu30(30, 0x5A), hu300(300, 0x33);
  // Session 0 stands for a dial that has no session number yet. The later call with the same
  // Host-Uniq and 0x11 updates this entry instead of adding another.
  ASSERT_EQ(pppoesocket_remember_client_session(s, hu30.data(), 30, 0, kAc, kOwn), 0);
  ASSERT_EQ(pppoesocket_remember_client_session(s, hu300.data(), 300, 0, kAc, kOwn), 0);
  // The server's session has no Host-Uniq and the device's MAC as its own, which is why a frame
  // for 0x22 sent to kOwn must find no session.
  ASSERT_EQ(pppoesocket_remember_server_session(s, nullptr, 0, 0x22, kOther, kDevMac), 0);
  // The client's session 0x11 with the AC, after its PADS.
  ASSERT_EQ(pppoesocket_remember_client_session(s, hu30.data(), 30, 0x11, kAc, kOwn), 0);
  Bytes short19 = frame(kDevMac, kAc, ETH_P_PPP_SES, 0, 0x11, {});
  // The 14-byte Ethernet header and the 6-byte PPPoE header make 20 bytes, so this frame is one
  // byte short of a complete header.
  short19.resize(19);
  Bytes hu256 = hu300;
  // The tag ends up 257 bytes long against the 300 remembered, so neither the bytes nor the length
  // beyond 256 may count.
  hu256.resize(256);
  hu256.push_back(0x99);  // differs beyond byte 256 only
  struct Case {
    const char* name;
    Bytes f;
    const char* to;  // "client", "server", or the counter that counts it
  };
  const Case cases[] = {
      {"PADI to the server", frame(kDevMac, kOther, ETH_P_PPP_DISC, PADI_CODE, 0, tagb(PTT_SRV_NAME, {})), "server"},
      {"PADR to the server", frame(kDevMac, kOther, ETH_P_PPP_DISC, PADR_CODE, 0, {}), "server"},
      {"PADO by its Host-Uniq", frame(kDevMac, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, tagb(PTT_HOST_UNIQ, hu30)),
       "client"},
      {"PADO without Host-Uniq: no client has an empty one",
       frame(kDevMac, kAc, ETH_P_PPP_DISC, PADO_CODE, 0, tagb(PTT_SRV_NAME, {})), "rx no session"},
      {"Host-Uniq of 300 compared on 256",
       frame(kDevMac, kAc, ETH_P_PPP_DISC, PADS_CODE, 0, tagb(PTT_HOST_UNIQ, hu256)), "client"},
      {"PADT by session and source", frame(kDevMac, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x11, {}), "client"},
      {"PADT of the server's session", frame(kDevMac, kOther, ETH_P_PPP_DISC, PADT_CODE, 0x22, {}), "server"},
      {"PADT never by Host-Uniq", frame(kDevMac, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x99, tagb(PTT_HOST_UNIQ, hu30)),
       "rx no session"},
      {"session frame", frame(kDevMac, kAc, ETH_P_PPP_SES, 0, 0x11, {0xc0, 0x21, 9, 1, 0, 4}), "client"},
      {"session frame from another MAC", frame(kDevMac, kOther, ETH_P_PPP_SES, 0, 0x11, {0xc0, 0x21}),
       "rx no session"},
      {"PADI to all", frame(kBcast, kOther, ETH_P_PPP_DISC, PADI_CODE, 0, tagb(PTT_SRV_NAME, {})), "server"},
      // Frames on the segment for another host, though their session,
      // source and Host-Uniq are the client's.
      {"session frame for another host", frame(kOther, kAc, ETH_P_PPP_SES, 0, 0x11, {0xc0, 0x21, 9, 1, 0, 4}),
       "rx no session"},
      {"PADT for another host", frame(kOther, kAc, ETH_P_PPP_DISC, PADT_CODE, 0x11, {}), "rx no session"},
      {"PADS for another host", frame(kOther, kAc, ETH_P_PPP_DISC, PADS_CODE, 0x11, tagb(PTT_HOST_UNIQ, hu30)),
       "rx no session"},
      {"session frame to the client's own MAC", frame(kOwn, kAc, ETH_P_PPP_SES, 0, 0x11, {0xc0, 0x21, 9, 1, 0, 4}),
       "client"},
      {"server's session frame to that MAC", frame(kOwn, kOther, ETH_P_PPP_SES, 0, 0x22, {0xc0, 0x21}),
       "rx no session"},
      {"PADR for another host", frame(kAc, kOther, ETH_P_PPP_DISC, PADR_CODE, 0, {}), "rx no session"},
      {"PADR to the client's own MAC", frame(kOwn, kOther, ETH_P_PPP_DISC, PADR_CODE, 0, {}), "rx no session"},
      {"unknown code", frame(kDevMac, kAc, ETH_P_PPP_DISC, 0x55, 0, {}), "rx unkown code"},
      {"length beyond the frame", frame(kDevMac, kAc, ETH_P_PPP_SES, 0, 0x11, {0xc0, 0x21}, 3), "rx too short"},
      {"under 20 bytes", short19, "rx too short"},
  };
  // Runs parallel to ctrs: index i in both is the same counter, and a row names its counter by the
  // text used here.
  const char* const names[] = {"rx no session", "rx unkown code", "rx too short"};
  const pppoesocket_counter ctrs[] = {PPPOESOCK_RX_NO_SESSION, PPPOESOCK_RX_UNKNOWN_CODE, PPPOESOCK_RX_TOO_SHORT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks are on differences, since frames and counters add up over the rows. A comparison
    // adds 0 or 1, so a row also fails when a side or counter it does not name moves.
    const size_t nc = client.frames.size(), ns = server.frames.size();
    u64 before[3];
    for (int i = 0; i < 3; ++i) before[i] = ctr(ctrs[i]);
    rx(c.f);
    const std::string to = c.to;
    EXPECT_EQ(client.frames.size(), nc + (to == "client"));
    EXPECT_EQ(server.frames.size(), ns + (to == "server"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ctr(ctrs[i]), before[i] + (to == names[i])) << names[i];
    if (to == "client") {
      // The frame arrives whole, addressed to the client's own MAC.
      ASSERT_EQ(client.frames.back().size(), c.f.size());
      // Four of the five client rows were sent to kDevMac, so this proves the destination was
      // rewritten on the way up.
      EXPECT_EQ(0, memcmp(client.frames.back().data(), kOwn, 6));
    }
  }
  // The totals match the rows above: five go to the client and four to the server.
  EXPECT_EQ(ctr(PPPOESOCK_CLIENT_RX), 5u);
  EXPECT_EQ(ctr(PPPOESOCK_SERVER_RX), 4u);
  // A 14-byte frame of another type never reaches the socket: its handler
  // is PPPoE only.
  EXPECT_EQ(ctr(PPPOESOCK_RX_WRONG_ETH_PROTO), 0u);
  rcu_barrier();
}

TEST_F(PppoeSocketTest, SessionsAreKeptByHostUniqAndForgottenWhole) {
  pppoesocket* s = both();
  const u8 hu[2] = {1, 2};
  ASSERT_EQ(pppoesocket_remember_client_session(s, hu, 2, 0, kAc, kOwn), 0);
  // Same Host-Uniq: the session and peer change, the own MAC stays.
  ASSERT_EQ(pppoesocket_remember_client_session(s, hu, 2, 0x11, kOther, kDevMac), 0);
  pppoesocket_forget_client_session(s, hu, 2, 0x11, kAc);  // wrong peer: stays
  const std::string text = proc("sockets");
  // rfind with position 0 is a prefix test: the view must begin with this device.
  EXPECT_EQ(text.rfind("wan0:\n   device attached\n   server: recv ", 0), 0u) << text;
  EXPECT_NE(text.find("\n   client: recv "), std::string::npos) << text;
  // The peer is now ee from the second call, while the own MAC in brackets is still 42 from the
  // first. The Host-Uniq follows as its length and its hex bytes.
  EXPECT_NE(text.find("   sessions:\n     client 0x11 02:00:00:00:00:ee (02:00:00:00:00:42)\n           2: 0102\n"),
            std::string::npos)
      << text;
  pppoesocket_forget_client_session(s, hu, 2, 0x11, kOther);
  EXPECT_NE(proc("sockets").find("   no sessions\n"), std::string::npos);
  rcu_barrier();
}

TEST_F(PppoeSocketTest, SendsCarryTheDeviceMacAndCount) {
  pppoesocket* s = both();
  sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
  // Built with the client's MAC as source, so that finding the device's MAC in bytes 6 to 11 of
  // the sent frame shows the send replaced it.
  const Bytes f = frame(kAc, kOwn, ETH_P_PPP_DISC, PADR_CODE, 0, {});
  memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
  EXPECT_EQ(pppoesocket_send_from_client(s, skb), 0);
  // Lets deferred work run before the wire is looked at.
  platform::run_pending();
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(0, memcmp(wire[0].data() + 6, kDevMac, 6));
  EXPECT_EQ(ctr(PPPOESOCK_CLIENT_TX), 1u);
  // After the device went, sends fail and count as drops; the users were
  // told to drop their sessions.
  pppoesocket_device_gone(dev_);
  EXPECT_EQ(client.freed, 1);
  EXPECT_EQ(server.freed, 1);
  // The socket itself outlives its device, so the pointer may still be used here; the test keeps
  // no pointer to the buffer it hands over.
  EXPECT_EQ(pppoesocket_send_from_server(s, alloc_skb(64, GFP_ATOMIC)), -1);
  EXPECT_EQ(ctr(PPPOESOCK_SERVER_TX_DROP), 1u);
  EXPECT_NE(proc("sockets").find("   device gone\n"), std::string::npos);
  const std::string counter = proc("counter");
  // A line is 50 characters: the name padded to 48 columns, one digit and the newline.
  EXPECT_EQ(counter.substr(0, 50), "server rx                                       0\n");
  EXPECT_NE(counter.find("client tx                                       1\n"), std::string::npos);
  EXPECT_NE(counter.find("rx unkown code                                  0\n"), std::string::npos);
  EXPECT_EQ(std::count(counter.begin(), counter.end(), '\n'), 12);
  rcu_barrier();
}

}  // namespace
