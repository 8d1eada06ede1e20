// The hotspot pipes as SET_HOTSPOTS builds them on interface 0's pipe, their
// two roads between a LAN device and the GRE tunnel, the device following,
// the server's liveness reports and the "hotspots" text.
#include "core/khotspot.h"

#include <algorithm>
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
#include "vpn/gre_testing.h"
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
    gretest::script_pings();
    carrier_ = iface_with_pipe(0, {"gre4", "gre6"});
    // The carrier's device end keeps what the tunnels send.
    carrier_->snd.ctx = this;
    carrier_->snd.packet = [](void* c, sk_buff* skb) {
      static_cast<Hotspots*>(c)->gre_out_.emplace_back(skb->data, skb->data + skb->len);
      kfree_skb(skb);
    };
    carrier_->rcv.packet = [](void*, sk_buff* skb) { kfree_skb(skb); };
    carrier_->rcv.packet_drop = [](void*, sk_buff* skb, u32) { kfree_skb(skb); };
    dp_set_ipaddr(carrier_, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
    dp_set_snd_mtu(carrier_, 1500);
    dpmodchain_connected(&carrier_->ipv4chain);
    procroot_ = cprocfs_create_root_dir("khs");
    dp_cprocfs_attach_dir(carrier_, procroot_);
  }
  void TearDown() override {
    forget_ifaces();
    files_.close_all();  // the teardown removes the hotspots first
    // The carrier goes before the directory it shows in.
    pipes_.erase(std::remove(pipes_.begin(), pipes_.end(), carrier_), pipes_.end());
    if (carrier_) dp_destroy(carrier_);
    cprocfs_delete_dir(procroot_);
    for (net_device* d : devs_) {
      unregister_netdev(d);
      free_netdev(d);
    }
    g_sent.clear();
    knolt.net_attached = 0;
    gre_set_ping_ops(nullptr);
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

  // The carrier's GRE file.
  static std::string gre_file(const char* name) {
    std::string s;
    EXPECT_EQ(platform::procfs_read((std::string("khs/datapipe/gre4/") + name).c_str(), &s), 0) << name;
    return s;
  }
  // The server gets address kServer and answers its first ping.
  void server_alive() {
    ASSERT_EQ(dp_gre_server_change_begin(carrier_, "gre.example"), 0);
    ASSERT_EQ(dp_gre_server_add_ipv4(carrier_, "gre.example", cpu_to_be32(kServer)), 0);
    ASSERT_EQ(dp_gre_server_change_commit(carrier_, "gre.example"), 0);
    ASSERT_TRUE(gretest::answer4(kServer, PINGER_GOT_REPLY));
  }
  // The LAN frames the tunnels sent, without the carrier's outer headers.
  std::vector<Bytes> tunnel_frames() const {
    std::vector<Bytes> v;
    for (const Bytes& p : gre_out_) v.emplace_back(p.begin() + 14 + 20 + 4, p.end());
    return v;
  }
  // A frame from the server through the carrier's GRE.
  void from_server(const Bytes& frame) {
    Bytes g = {0, 0, 0x65, 0x58};
    g.insert(g.end(), frame.begin(), frame.end());
    Bytes ip(20);
    ip[0] = 0x45;
    put_be16(&ip[2], u16(20 + g.size()));
    ip[8] = 64;
    ip[9] = 47;
    put_be32(&ip[12], kServer);
    put_be32(&ip[16], kOwn);
    put_be16(&ip[10], u16(~dp_csum_fold(dp_csum_partial(ip.data(), 20, 0))));
    ip.insert(ip.end(), g.begin(), g.end());
    local_bh_disable();
    dp_rcv_packet(carrier_, skb_of(ether(kBcast, kPeer, {}, 0x0800, ip)));
    local_bh_enable();
  }

  static constexpr u32 kOwn = 0xC6336402;     // 198.51.100.2
  static constexpr u32 kServer = 0xC6336401;  // 198.51.100.1
  datapipe* carrier_ = nullptr;
  cprocfs_dir* procroot_ = nullptr;
  std::vector<Bytes> gre_out_;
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
  ASSERT_EQ(set({text, both, longname}), 3);
  EXPECT_EQ(gre_file("config"), "allow_netbios: 0\ngre.example: inact 30 replywait 5 npings 3 period 10\n");
  EXPECT_EQ(gre_file("tunnels"), "gre.example:\n   tunnel hs0 (ether)\n   tunnel hs1 (ether, vlan 9029)\n"
                                 "   tunnel abcdefghijklmnopqrstuvwxyz (ether)\n")
      << "the VLAN id's low 16 bits";
  // The circuit id shows in the relay option of a DHCP request.
  server_alive();
  Bytes dhcp = udp4(240 + 4);
  put_be16(&dhcp[20], 68);
  put_be16(&dhcp[22], 67);
  put_be32(&dhcp[28 + 236], 0x63825363);
  dhcp[28 + 240] = 53;
  dhcp[28 + 241] = 1;
  dhcp[28 + 242] = 1;
  dhcp[28 + 243] = 255;
  for (const char* name : {"hs0", "hs1"}) {
    gre_out_.clear();
    for (hspot* h : all())
      if (!strcmp(h->name, name)) {
        sk_buff* skb = skb_of(ether(kBcast, kPeer, {}, 0x0800, dhcp));
        EXPECT_EQ(dp_gre_send(h->tunnel, skb), 0);
      }
    ASSERT_EQ(tunnel_frames().size(), 1u);
    const Bytes f = tunnel_frames()[0];
    const Bytes cid = !strcmp(name, "hs0") ? Bytes{1, 5, 'c', 'i', 'd', '-', '7'} : Bytes{1, 4, 0xde, 0xad, 0x00, 0x01};
    EXPECT_NE(std::search(f.begin(), f.end(), cid.begin(), cid.end()), f.end()) << name << ": the binary id wins";
    EXPECT_EQ(get_be16(&f[12]), !strcmp(name, "hs1") ? 0x8100 : 0x0800) << name;
  }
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
  server_alive();
  from_server(ether(kBcast, kPeer, {}, 0x0806, arp_request()));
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
  server_alive();
  const Bytes arp = ether(kBcast, kPeer, {}, 0x0806, arp_request());
  const Bytes tagged = ether(kBcast, kPeer, {{0x8100, 7}}, 0x0806, arp_request());
  const Bytes ip = ether(kMacA, kPeer, {}, 0x0800, udp4(8));
  receive_on(d, arp);
  receive_on(d, tagged);
  receive_on(d, ip);
  const std::vector<Bytes> sent = tunnel_frames();
  ASSERT_EQ(sent.size(), 3u) << "ARP and the tagged frame go straight, IPv4 through the pipe";
  EXPECT_EQ(sent[0], arp);
  EXPECT_EQ(sent[1], tagged);
  EXPECT_EQ(sent[2].size(), ip.size());
  // The tunnel's MTU follows the carrier's and reaches the pipe, whose
  // fragment boundary cuts a longer IPv4 packet.
  dp_set_snd_mtu(carrier_, 576 + 24 + 14);
  gre_out_.clear();
  receive_on(d, ether(kMacA, kPeer, {}, 0x0800, udp4(1000)));
  EXPECT_EQ(tunnel_frames().size(), 2u) << "two fragments";
  EXPECT_EQ(hs->tx_pkt, 4u);
  // From the tunnel to the LAN device: to the station that sent, and a
  // broadcast; a frame too short for the tunnel never reaches it.
  const Bytes back = ether(kPeer, kMacA, {}, 0x0800, udp4(8));
  from_server(arp);
  from_server(back);
  from_server(Bytes(13, 0));
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].frame, arp);
  EXPECT_EQ(g_sent[1].frame, back);
  EXPECT_EQ(g_sent[1].dev, "hs0");
  EXPECT_EQ(hs->rx_pkt, 2u);
  // The GRE service took the tunnel away.
  dp_gre_del(hs->tunnel);
  EXPECT_EQ(hs->tunnel, nullptr);
  receive_on(d, arp);
  receive_on(d, ip);
  EXPECT_EQ(hs->tx_notun, 2u);
  EXPECT_EQ(hotspots_text(),
            "hs0 tunnel=0 dev=1 (hs0) pipe=1\n"
            "    TX pkt:6 drop:0 filtered:0 error:0 nopipe:0 notun:2\n"
            "    RX pkt:2 drop:0 filtered:0 error:0 nopipe:0\n");
}

// The server's liveness as its dead-peer detection finds it: the carrier's
// IPv4 going down kills it, a ping answered after the reconnect revives it.
TEST_F(Hotspots, LivenessOnlyWhileNetAttached) {
  ASSERT_EQ(set({Hs{}}), 1);
  events();
  server_alive();
  dpmodchain_disconnected(&carrier_->ipv4chain);
  dpmodchain_connected(&carrier_->ipv4chain);
  ASSERT_TRUE(gretest::answer4(kServer, PINGER_GOT_REPLY));
  EXPECT_TRUE(gevents().empty());
  knolt.net_attached = 1;
  dpmodchain_disconnected(&carrier_->ipv4chain);
  dpmodchain_connected(&carrier_->ipv4chain);
  ASSERT_TRUE(gretest::answer4(kServer, PINGER_GOT_REPLY));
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
  ASSERT_EQ(servers(true), 0);
  EXPECT_EQ(gre_file("servers"),
            "gre.example: dead\n"
            "   *192.0.2.1 dead_check (0)\n    lastrcv 1s lastsnd never\n"
            "    2001::1 dead_check (0)\n    lastrcv never lastsnd never\n"
            "   tunnel hs0 (ether)\n")
      << "both added and probed";
  ASSERT_EQ(servers(false), 0);
  EXPECT_EQ(gre_file("servers"), "gre.example: dead\n   tunnel hs0 (ether)\n")
      << "an empty list leaves the server without addresses";
  EXPECT_EQ(gretest::g_aborts, (std::vector<std::string>{"2001::1", "192.0.2.1"})) << "their pending pings";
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
