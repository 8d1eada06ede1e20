// The hotspot pipes as SET_HOTSPOTS builds them on interface 0's pipe, their
// two roads between a LAN device and the GRE tunnel, the device following,
// the server's liveness reports and the "hotspots" text.
#include "core/khotspot.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "core/knolt_frames_testing.h"
#include "core/knolt_global_testing.h"
#include "core/knolt_ioctl_global.h"
#include "platform/procfs.h"
#include "qos/nqos.h"
#include "vpn/vpn_ops.h"

namespace {

using knolt_testing::Bytes;
using namespace knolt_frames;

// An IPv4 UDP packet with `n` bytes after the UDP header.
Bytes udp4(size_t n) {
  Bytes b = ipv4(0, 17, 0xC0000202u, 8 + n);
  put_be16(&b[24], u16(8 + n));
  return b;
}

struct Hs {
  u32 enabled = 1;
  const char* ifname = "hs0";
  const char* circuit_id = nullptr;
  std::optional<Bytes> circuit_id_bin;
  std::optional<u32> vlanid;
  const char* server = "gre.example";
  u32 allow_netbios = 0;
};

class Hotspots : public knolt_testing::GlobalCmdTest {
 protected:
  void SetUp() override {
    GlobalCmdTest::SetUp();
    if (HasFatalFailure()) return;
    g_sent.clear();
    carrier_ = iface_with_pipe(0, {"gre4", "gre6"});
  }
  void TearDown() override {
    forget_ifaces();
    files_.close_all();  // the teardown removes the hotspots first
    for (net_device* d : devs_) {
      unregister_netdev(d);
      free_netdev(d);
    }
    g_sent.clear();
    knolt.net_attached = 0;
    GlobalCmdTest::TearDown();
  }
  uptr text_or_null(const char* t) { return t ? img_.text(t) : uptr{0}; }
  // A hotspotdevice list in user memory, in the given order.
  uptr list(const std::vector<Hs>& hs) {
    uptr first{0}, prev{0};
    for (const Hs& h : hs) {
      platform::UserImage::Record r = img_.record(76);
      r.put32(4, h.enabled).ptr(8, text_or_null(h.ifname)).ptr(12, text_or_null(h.circuit_id));
      if (h.circuit_id_bin) {
        uptr b = img_.record(4 + u32(h.circuit_id_bin->size())).put32(0, u32(h.circuit_id_bin->size())).addr();
        img_.bytes_at(b + 4, h.circuit_id_bin->data(), u32(h.circuit_id_bin->size()));
        r.ptr(28, b);
      }
      if (h.vlanid) r.ptr(32, img_.record(16).put32(0, 1).put32(8, *h.vlanid).addr());
      r.ptr(36, text_or_null(h.server)).put32(44, 30).put32(48, 5).put32(52, 3).put32(56, 10);
      r.put32(72, h.allow_netbios);
      if (prev.addr)
        img_.ptr_at(prev, r.addr());
      else
        first = r.addr();
      prev = r.addr();
    }
    return first;
  }
  long set(const std::vector<Hs>& hs) { return ioctl(KNOLT_IOC_SET_HOTSPOTS, list(hs)); }
  static std::vector<hspot*> all() {
    std::vector<hspot*> v;
    for (const hspot* h = khotspot_first(); h; h = h->next) v.push_back(const_cast<hspot*>(h));
    return v;
  }
  net_device* dev(const char* name) {
    devs_.push_back(keeping_netdev(name));
    EXPECT_NE(devs_.back(), nullptr);
    return devs_.back();
  }
  static bool hooked(const net_device* d) {
    nqos_fastrecv_stats st;
    return nqos_fastrecv_get_stats(d, &st);
  }
  static std::string hotspots_text() {
    std::string s;
    EXPECT_EQ(platform::procfs_read("knolt/hotspot/hotspots", &s), 0);
    return s;
  }
  // The class 'G' records queued: code and text element.
  std::vector<std::pair<u32, std::string>> gevents() {
    std::vector<std::pair<u32, std::string>> out;
    for (const Bytes& e : events()) {
      if (e.size() < KMODCMD_HDRLEN + 5 || e[KMODCMD_OFF_CODE] != 'G') continue;
      std::string name;
      const size_t t = KMODCMD_HDRLEN + 5;
      if (e.size() > t + 3 && e[t] == 1) name.assign(reinterpret_cast<const char*>(&e[t + 3]), get_be16(&e[t + 1]) - 1);
      out.emplace_back(get_be32(&e[KMODCMD_HDRLEN + 1]), name);
    }
    return out;
  }

  datapipe* carrier_ = nullptr;
  std::vector<net_device*> devs_;
};

TEST_F(Hotspots, IncompleteRecordsBuildNothingAndAreReleased) {
  Hs off, noname, noserver;
  off.enabled = 0;
  noname.ifname = nullptr;
  noserver.server = nullptr;
  EXPECT_EQ(set({off, noname, noserver}), 0);
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(hotspots_text(), "");
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_HOTSPOTS, u32(0)), 0);
}

// The tunnel's arguments: circuit id, VLAN id, server and DPD words; the
// pipe's name and NetBIOS switches.
TEST_F(Hotspots, TunnelAndPipeOfEachRecord) {
  Hs text, both, longname;
  text.ifname = "hs0";
  text.circuit_id = "cid-7";
  both.ifname = "hs1";
  both.circuit_id = "ignored";
  both.circuit_id_bin = Bytes{0xde, 0xad, 0x00, 0x01};
  both.vlanid = 0x12345;
  both.allow_netbios = 1;
  const std::string name26 = "abcdefghijklmnopqrstuvwxyz";
  longname.ifname = name26.c_str();
  dp_standin_log_clear();
  ASSERT_EQ(set({text, both, longname}), 3);
  const std::vector<std::string> args = logged("dp_gre_add_bridge");
  ASSERT_EQ(args.size(), 3u);
  auto fields = [](const std::string& a) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t sp; (sp = a.find(' ', at)) != std::string::npos; at = sp + 1) f.push_back(a.substr(at, sp - at));
    f.push_back(a.substr(at));
    f.erase(f.begin() + 4);  // the context pointer
    return f;
  };
  EXPECT_EQ(fields(args[0]), (std::vector<std::string>{"\"hs0\"", "6369642d37", "\"gre.example\"", "0", "30", "5", "3", "10"}));
  EXPECT_EQ(fields(args[1]), (std::vector<std::string>{"\"hs1\"", "dead0001", "\"gre.example\"", "9029", "30", "5", "3", "10"}))
      << "the binary circuit id wins; the VLAN id's low 16 bits";
  const std::vector<hspot*> h = all();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_STREQ(h[0]->dp->name, "hspot-hs0");
  EXPECT_STREQ(h[2]->dp->name, ("hspot-" + name26.substr(0, 25)).c_str());
  EXPECT_EQ(h[0]->dp->netbiosfilter, 1u);
  EXPECT_EQ(h[0]->dp->netbiosbrowsefilter, 1u);
  EXPECT_EQ(h[1]->dp->netbiosfilter, 0u);
  EXPECT_EQ(h[1]->dp->netbiosbrowsefilter, 0u);
  std::string chain;
  EXPECT_EQ(platform::procfs_read("knolt/hotspot/hs0/hspot-hs0", &chain), -EISDIR) << "the pipe's directory";
}

TEST_F(Hotspots, HotspotsGoBeforeInterfaceZeroIsChecked) {
  ASSERT_EQ(set({Hs{}}), 1);
  drop_iface(0);
  EXPECT_EQ(set({Hs{}}), -ESRCH);
  EXPECT_TRUE(all().empty());
  iface_with_pipe(0, {"gre4"});
  ASSERT_EQ(set({Hs{}}), 1);
  forget_ifaces();
  reopen();
  EXPECT_TRUE(all().empty()) << "the daemon's teardown";
}

// A hotspot built before its device: RX error until the device comes up,
// the hook while it is up; of two hotspots on one device the first.
TEST_F(Hotspots, DeviceComesAndGoes) {
  Hs a, b;
  a.ifname = b.ifname = "hs0";
  ASSERT_EQ(set({a, b}), 2);
  hspot* first = all()[0];
  hspot* second = all()[1];
  EXPECT_EQ(first->dev, nullptr);
  dp_gre_standin_fire(first->tunnel, gre_standin_event::recv, skb_of(ether(kBcast, kPeer, {}, 0x0806, arp_request())), 0);
  EXPECT_EQ(first->rx_pkt, 1u);
  EXPECT_EQ(first->rx_error, 1u);
  net_device* d = dev("hs0");
  EXPECT_EQ(first->dev, d);
  EXPECT_EQ(second->dev, nullptr) << "the first of two gets the events";
  EXPECT_TRUE(hooked(d));
  rtnl_lock();
  dev_close(d);
  rtnl_unlock();
  EXPECT_EQ(first->dev, nullptr);
  EXPECT_FALSE(hooked(d));
  rtnl_lock();
  dev_open(d);
  rtnl_unlock();
  EXPECT_EQ(first->dev, d);
  EXPECT_TRUE(hooked(d));
}

// The notifier takes the list's own lock, never knolt_mutex: a device
// unregistered while a command holds that (as the daemon's teardown does)
// still reaches the hotspot.
TEST_F(Hotspots, DeviceGoneWhileTheCoreMutexIsHeld) {
  net_device* d = keeping_netdev("hs0");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(set({Hs{}}), 1);
  ASSERT_EQ(all()[0]->dev, d);
  {
    MutexGuard g(&knolt_mutex);
    unregister_netdev(d);
  }
  EXPECT_EQ(all()[0]->dev, nullptr);
  EXPECT_FALSE(hooked(d));
  free_netdev(d);
}

// Whichever allocation fails, a build undoes what it began (the fixture's
// leak check) and counts only what it built.
TEST_F(Hotspots, EveryAllocationFailureUndoesItsHotspot) {
  for (const char* line : {"hspot_", "malloc(", "dp_", "datapipe", "gre", "cprocfs", "kmod_procfs", "failed"})
    expect_error_log(line);
  for (u64 n = 1; n < 400; n++) {
    const uptr l = list({Hs{}});
    const u64 before = platform::alloc_failed_count();
    platform::alloc_fail_nth(n);
    const long r = ioctl(KNOLT_IOC_SET_HOTSPOTS, l);
    const bool injected = platform::alloc_failed_count() != before;
    platform::alloc_fail_nth(0);
    EXPECT_TRUE(r == 0 || r == 1 || r == -EFAULT) << n << ": " << r;
    EXPECT_EQ(all().size(), size_t(r == 1 ? 1 : 0)) << n;
    if (r == 1 && !injected) break;
  }
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_HOTSPOTS, u32(0)), 0);
}

TEST_F(Hotspots, BothRoads) {
  net_device* d = dev("hs0");
  ASSERT_EQ(set({Hs{}}), 1);
  hspot* hs = all()[0];
  ASSERT_EQ(hs->dev, d);
  dp_standin_log_clear();
  const Bytes arp = ether(kBcast, kPeer, {}, 0x0806, arp_request());
  const Bytes tagged = ether(kBcast, kPeer, {{0x8100, 7}}, 0x0806, arp_request());
  const Bytes ip = ether(kMacA, kPeer, {}, 0x0800, udp4(8));
  receive_on(d, arp);
  receive_on(d, tagged);
  receive_on(d, ip);
  EXPECT_EQ(logged("dp_gre_send"), (std::vector<std::string>{"\"hs0\" 42", "\"hs0\" 46", "\"hs0\" 50"}))
      << "ARP and the tagged frame go straight, IPv4 through the pipe, each whole";
  // The tunnel's MTU reaches the pipe, whose fragment boundary cuts a
  // longer IPv4 packet.
  dp_gre_standin_fire(hs->tunnel, gre_standin_event::ip4_mtu, nullptr, 576);
  dp_standin_log_clear();
  receive_on(d, ether(kMacA, kPeer, {}, 0x0800, udp4(1000)));
  EXPECT_EQ(logged("dp_gre_send").size(), 2u) << "two fragments";
  EXPECT_EQ(hs->tx_pkt, 4u);
  // From the tunnel to the LAN device.
  dp_gre_standin_fire(hs->tunnel, gre_standin_event::recv, skb_of(arp), 0);
  dp_gre_standin_fire(hs->tunnel, gre_standin_event::recv, skb_of(ip), 0);
  dp_gre_standin_fire(hs->tunnel, gre_standin_event::recv, skb_of(Bytes(13, 0)), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].frame, arp);
  EXPECT_EQ(g_sent[1].frame, ip);
  EXPECT_EQ(g_sent[1].dev, "hs0");
  EXPECT_EQ(hs->rx_pkt, 3u);
  EXPECT_EQ(hs->rx_error, 1u) << "too short for an Ethernet header";
  // The GRE service took the tunnel away.
  dp_gre_standin_fire(hs->tunnel, gre_standin_event::destroyed, nullptr, 0);
  EXPECT_EQ(hs->tunnel, nullptr);
  receive_on(d, arp);
  receive_on(d, ip);
  EXPECT_EQ(hs->tx_notun, 2u);
  EXPECT_EQ(hotspots_text(),
            "hs0 tunnel=0 dev=1 (hs0) pipe=1\n"
            "    TX pkt:6 drop:0 filtered:0 error:0 nopipe:0 notun:2\n"
            "    RX pkt:3 drop:0 filtered:0 error:1 nopipe:0\n");
}

TEST_F(Hotspots, LivenessOnlyWhileNetAttached) {
  ASSERT_EQ(set({Hs{}}), 1);
  gre_tunnel* t = all()[0]->tunnel;
  events();
  dp_gre_standin_fire(t, gre_standin_event::dead, nullptr, 0);
  EXPECT_TRUE(gevents().empty());
  knolt.net_attached = 1;
  dp_gre_standin_fire(t, gre_standin_event::dead, nullptr, 0);
  dp_gre_standin_fire(t, gre_standin_event::alive, nullptr, 0);
  const std::vector<std::pair<u32, std::string>> want{{2, "hs0"}, {3, "hs0"}};
  EXPECT_EQ(gevents(), want);
}

TEST_F(Hotspots, ServerAddresses) {
  ASSERT_EQ(set({Hs{}}), 1);
  auto servers = [&](bool with) {
    uptr l{0};
    if (with) {
      uptr six = img_.record(USER_INADDRLIST_SIZE).put32(4, 10).put16(8, 0x2001).put8(23, 1).addr();
      l = img_.record(USER_INADDRLIST_SIZE).ptr(0, six).put32(4, 2).put32(8, 0xC0000201).addr();
    }
    return ioctl(KNOLT_IOC_SET_HOTSPOT_GRE_SERVERS, img_.record(260).text(0, 256, "gre.example").ptr(256, l).addr());
  };
  auto ops = [] {
    std::vector<std::string> v;
    dp_standin_call c;
    for (unsigned i = 0; dp_standin_log_get(i, &c); i++)
      if (!strncmp(c.op, "dp_gre_server", 13)) v.push_back(std::string(c.op + 14) + " " + c.args);
    return v;
  };
  dp_standin_log_clear();
  ASSERT_EQ(servers(true), 0);
  EXPECT_EQ(ops(), (std::vector<std::string>{"change_begin \"gre.example\"",
                                             "add_ipv4 \"gre.example\" 192.0.2.1",
                                             "add_ipv6 \"gre.example\" 2001:0:0:0:0:0:0:1",
                                             "change_commit \"gre.example\""}));
  dp_standin_log_clear();
  ASSERT_EQ(servers(false), 0);
  EXPECT_EQ(ops(), (std::vector<std::string>{"change_begin \"gre.example\"", "change_commit \"gre.example\""}))
      << "an empty list leaves the server without addresses";
}

// LAN frames on another processor while the daemon rebuilds the hotspots
// again and again: hook and tunnel go before the pipe, so no frame meets a
// pipe being destroyed (ASan, TSan).
class HotspotsTsan : public Hotspots {};
TEST_F(HotspotsTsan, FramesWhileHotspotsAreRebuilt) {
  net_device* d = dev("hs0");
  const Bytes arp = ether(kBcast, kPeer, {}, 0x0806, arp_request());
  const Bytes ip = ether(kMacA, kPeer, {}, 0x0800, udp4(8));
  const uptr l = list({Hs{}});
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread lan([&] {
    while (!stop) {
      receive_on(d, arp);
      receive_on(d, ip);
      sent++;
    }
  });
  while (sent.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 50; i++) ASSERT_EQ(ioctl(KNOLT_IOC_SET_HOTSPOTS, l), 1);
  stop = true;
  lan.join();
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
