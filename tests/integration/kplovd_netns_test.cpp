// The range extender's layer-2 update frames on the wire: the component's
// WDS upstream is a hosted device whose frames go into a TAP in namespace
// U; when the default moves there from a MAT upstream, the station with an
// address is announced, and tshark in U decodes what arrived. Needs root
// and /dev/net/tun (else exit 77).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lan/kplovd.h"
#include "platform/testing/frames.h"
#include "platform/testing/pcap_file.h"
#include "support/kmod_procfs.h"
#include "tests/integration/tap_netns_testing.h"

namespace {

namespace pt = platform::testing;
using netnstest::Ns;
using netnstest::Proc;
using netnstest::sh;
using netnstest::wait_for;

const u8 kMacU[6] = {0x02, 0x00, 0x5e, 0x78, 0x00, 0x02};
const u8 kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const u8 kProbe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xee};

// Name of the eth wire that stands for the upstream's cable. The test sets it before the first
// frame is sent, since to_tap reads it on each transmit.
std::string g_udev;

// Transmit hook of the WDS upstream. It owns the skb, so it copies the frame's bytes out first,
// frees the skb and sends the copy over the wire into namespace U.
netdev_tx_t to_tap(sk_buff* skb, net_device*) {
  knoltwires::Bytes f(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  knoltwires::netdev_send(g_udev, f, false, 0, 0);
  return NETDEV_TX_OK;
}
// The MAT upstream's frames end here, so whatever the capture holds cannot have left through that
// device.
netdev_tx_t drop_all(sk_buff* skb, net_device*) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops tap_ops = {nullptr, nullptr, nullptr, nullptr, to_tap, nullptr};
const net_device_ops drop_ops = {nullptr, nullptr, nullptr, nullptr, drop_all, nullptr};
void setup_tap(net_device* d) {
  ether_setup(d);
  d->netdev_ops = &tap_ops;
}
void setup_drop(net_device* d) {
  ether_setup(d);
  d->netdev_ops = &drop_ops;
}

// Returns a registered device that is up, or null. With free_netdev as destructor, unregistering
// also frees it, so the pointer is dead after unregister_netdev; only a failed registration is
// freed by hand.
net_device* make(const char* name, void (*setup)(net_device*), u8 last) {
  net_device* d = alloc_netdev(0, name, NET_NAME_USER, setup);
  const u8 a[6] = {0x02, 0, 0, 0, 0x78, last};
  memcpy(d->dev_addr, a, 6);
  d->destructor = free_netdev;
  if (register_netdev(d) != 0) {
    free_netdev(d);
    return nullptr;
  }
  // dev_open needs the RTNL held, while register_netdev takes it itself, so the lock may only
  // start here.
  rtnl_lock();
  dev_open(d);
  rtnl_unlock();
  return d;
}

// A 22-byte broadcast frame: 14 bytes of Ethernet header, whose length field is 0x0008, and 8
// bytes behind it. The zeros at offset 6 are the place for the source address.
knoltwires::Bytes l2uf(const u8* src) {
  knoltwires::Bytes f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x00, 0x08,
                         0x00, 0x00, 0xf5, 0x81, 0x80, 0x00, 0x00, 0x00};
  memcpy(f.data() + 6, src, 6);
  return f;
}

TEST(KplovdNetns, UpdateFrameDecodedByTshark) {
  const std::string dir = pt::temp_file("kplovd_netns");
  ASSERT_TRUE(sh("mkdir -p " + dir));
  g_udev = netnstest::g_id + "u";
  auto u = std::make_unique<Ns>("U");
  knoltwires::Spec su{knoltwires::Kind::eth, g_udev, u->name};
  su.has_mac = true;
  memcpy(su.mac, kMacU, 6);
  std::string err;
  ASSERT_TRUE(knoltwires::wires_start({su}, "", &err)) << err;
  ASSERT_TRUE(wait_for([&] { return sh("ip -n " + u->name + " link show " + g_udev + " >/dev/null 2>&1"); }, 10));
  ASSERT_TRUE(sh("ip -n " + u->name + " link set " + g_udev + " up"));

  const std::string pcap = dir + "/u.pcap";
  // The capture filter compares the length field with 8, which both the probe and the expected
  // frame carry; the namespace's own IPv6 or ARP chatter stays out.
  auto cap = std::make_unique<Proc>(u->exec("timeout --foreground 60 tshark -n -i " + g_udev +
                                            " -f 'ether[12:2] = 8' -w " + pcap + " > " + pcap + ".log 2>&1"));
  // Probes carry kProbe as source, so however many are needed, the query for kStation below does
  // not count them.
  ASSERT_TRUE(pt::wait_capture_live(pcap, [&] { knoltwires::netdev_send(g_udev, l2uf(kProbe), false, 0, 0); }));

  ASSERT_EQ(kmod_procfs_init("knolt"), 0);
  ASSERT_EQ(kplovd_init(), 0);
  net_device* mat = make("matup", setup_drop, 1);
  net_device* wds = make("wdsup", setup_tap, 2);
  ASSERT_NE(mat, nullptr);
  ASSERT_NE(wds, nullptr);
  kplovd_upstream* s0 = &kplovd.upstreams[0];
  kplovd_upstream* s1 = &kplovd.upstreams[1];
  strcpy(s0->name, "matup");
  strcpy(s1->name, "wdsup");
  s1->wds = 1;
  ASSERT_EQ(kplovd_upstream_register(s0), 0);
  ASSERT_EQ(kplovd_upstream_register(s1), 0);
  kplovd_station* st = kplovd_station_find_or_create(kStation);
  ASSERT_NE(st, nullptr);
  // 0xC0A84D02 is 192.168.77.2. The station needs an address before the default moves, or it would
  // not be announced.
  kplovd_ipaddr_put(kplovd_station_learn_ipaddr(st, cpu_to_be32(0xC0A84D02)));
  kplovd_station_put(st);
  kplovd_lock();
  kplovd_macroute_set_default(s1);
  kplovd_unlock();

  const std::string q = "tshark -n -r " + pcap +
                        " -T fields -e eth.src -e eth.len -e llc.dsap -e llc.ssap -e _ws.malformed"
                        " -e _ws.expert.severity -Y 'eth.src == 02:11:22:33:44:01' 2>/dev/null";
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_for([&] { return !(lines = pt::run_lines(q)).empty(); }, 20));
  // The first match ends the wait above; the pause and second read let a duplicate announcement
  // show up and fail the count of one.
  sh("sleep 0.5");
  lines = pt::run_lines(q);
  ASSERT_EQ(lines.size(), 1u);
  const auto f = pt::split_tabs(lines[0]);
  ASSERT_GE(f.size(), 4u) << lines[0];
  EXPECT_EQ(f[0], "02:11:22:33:44:01");
  EXPECT_EQ(f[1], "8");
  EXPECT_EQ(f[2], "0x00");
  EXPECT_EQ(f[3], "0x00");
  // Columns 5 and 6 are the malformed mark and the expert severity; missing or empty both mean
  // tshark had no complaint.
  EXPECT_TRUE(f.size() < 5 || f[4].empty()) << lines[0];
  EXPECT_TRUE(f.size() < 6 || f[5].empty()) << lines[0];
  // The LLC control field is read as a supervisory frame.
  EXPECT_EQ(pt::run_lines("tshark -n -r " + pcap + " -V -Y 'eth.src == 02:11:22:33:44:01' 2>/dev/null | "
                          "grep -c 'Frame type: Supervisory frame'")[0],
            "1");

  // The component goes before the devices it uses, and the wires stop only once wdsup, which
  // transmits through them, is gone.
  kplovd_exit();
  unregister_netdev(wds);
  unregister_netdev(mat);
  kmod_procfs_exit();
  cap->stop();
  knoltwires::wires_stop();
  u.reset();
  if (!getenv("KPLOVD_NETNS_KEEP")) sh("rm -rf " + dir);
}

}  // namespace

int main(int argc, char** argv) { return netnstest::run_pipe_main(argc, argv, "rx"); }
