// IPsec bridges against real associations: the pipe an entry builds (its
// DHCP offers judged by tshark), both roads between the LAN device and the
// association, the device coming and going, repeated attaches, the
// association's deletion and the "ipsecbridge" view.
#include "core/knolt_ipsecbridge.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/vpncfg.h"
#include "core/knolt_frames_testing.h"
#include "core/knolt_ptype.h"
#include "datapipe/datapipe.h"
#include "ipv4/dhcp_testing.h"
#include "platform/procfs.h"
#include "platform/time.h"
#include "platform/testing/pcap_file.h"
#include "vpn/ipsecassoc_testing.h"

namespace {

using namespace knolt_frames;

constexpr u32 kNet = 0xC0A84D00u;  // 192.168.77.0/24
const u8 kClient[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kZeroMac[6] = {};

void vpn_free(void*, sk_buff* skb) { kfree_skb(skb); }
void vpn_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

// An IPv4 header from `src` to `dst` with a correct checksum before
// `payload`.
Bytes ip4(u32 src, u32 dst, u8 proto, const Bytes& payload, u8 ttl = 64) {
  Bytes b(20, 0);
  b[0] = 0x45;
  put_be16(&b[2], u16(20 + payload.size()));
  b[8] = ttl;
  b[9] = proto;
  put_be32(&b[12], src);
  put_be32(&b[16], dst);
  u32 sum = 0;
  for (int i = 0; i < 20; i += 2) sum += get_be16(&b[i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put_be16(&b[10], u16(~sum));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes udp(u16 sport, u16 dport, const Bytes& payload) {
  Bytes b(8, 0);
  put_be16(&b[0], sport);
  put_be16(&b[2], dport);
  put_be16(&b[4], u16(8 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes discover() {
  return ether(kBcast, kClient, {}, 0x0800,
               ip4(0, 0xFFFFFFFFu, 17, udp(68, 67, dhcptest::message({53, 1, 1, 255}))));
}

class IpsecBridge : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    g_sent.clear();
  }
  void TearDown() override {
    ipsecbridge_unsetup();
    ipsecassoc_destroy_all();
    for (datapipe* dp : vpn_) dp_destroy(dp);
    for (net_device* d : devs_) gone(d);
    g_sent.clear();
    ModuleTest::TearDown();
  }
  // Entries for eth<k> and vpn<k>, k from 3, in 192.168.77.0/24 and up.
  static void configure(int n, const char* name0 = nullptr) {
    const size_t count = size_t(n);
    std::vector<ipsecbridgeconfig> c(count);
    std::vector<std::string> dev(count), conn(count);
    for (int k = 0; k < n; k++) {
      dev[size_t(k)] = "eth" + std::to_string(3 + k);
      conn[size_t(k)] = k == 0 && name0 ? name0 : "vpn" + std::to_string(3 + k);
      ipsecbridgeconfig& r = c[size_t(k)];
      r = {};
      r.next = k + 1 < n ? &c[size_t(k) + 1] : nullptr;
      r.enabled = 1;
      r.netinterface = dev[size_t(k)].data();
      r.vpnconnectionname = conn[size_t(k)].data();
      r.prefix = cpu_to_be32(kNet + (u32(k) << 8) + 9);
      r.netmask = cpu_to_be32(0xFFFFFF00u);
      r.dns1 = cpu_to_be32(0x01010101u);
      r.dns2 = cpu_to_be32(0x08080808u);
    }
    ipsecbridge_configure(c.data());
  }
  // A LAN device with its address from the start (the notifier builds
  // the pipe while it registers).
  net_device* dev(const char* name) {
    static const u8 kLan[6] = {0x02, 0, 0, 0, 0, 0x33};
    net_device* d = keeping_netdev(name, kLan);
    EXPECT_NE(d, nullptr);
    devs_.push_back(d);
    return d;
  }
  void gone(net_device* d) {
    unregister_netdev(d);
    free_netdev(d);
    std::erase(devs_, d);
  }
  // The VPN pipe with the IPsec instance the association binds to.
  datapipe* vpn_pipe(u32 pkttype) {
    datapipe* dp = dp_create(pkttype, 0, nullptr, vpn_free, vpn_drop, vpn_free, nullptr, vpn_free, vpn_drop, vpn_free);
    EXPECT_NE(dp, nullptr);
    EXPECT_EQ(dp_add_module(dp, "ipxfrm_inner"), 0);
    EXPECT_EQ(dp_create_complete(dp), 0);
    static const u8 kVpnMac[6] = {0x02, 0, 0, 0, 0, 0x77};
    dp_set_macaddr(dp, kVpnMac);
    vpn_.push_back(dp);
    return dp;
  }
  // An association added to the pipe and offered to the bridges.
  ipsecassoc* assoc(datapipe* dp, const char* name, int want = 0) {
    ipsecassoc* a = vpn_testing::add_assoc(dp, name);
    EXPECT_NE(a, nullptr);
    if (a) {
      EXPECT_EQ(ipsecassoc_offer_to_bridge(a), want);
    }
    return a;
  }
  static std::string view(const char* assoc) {
    std::string s;
    platform::procfs_read((std::string("knolt/ipsecbridge/") + assoc + "/ipsecbridge").c_str(), &s);
    return s;
  }
  // The DHCP replies among them (UDP from port 67).
  static std::vector<Bytes> offers(const char* name) {
    std::vector<Bytes> v;
    for (const Bytes& f : sent_on(name))
      if (f.size() > 36 && get_be16(&f[12]) == 0x0800 && f[23] == 17 && get_be16(&f[34]) == 67) v.push_back(f);
    return v;
  }
  static std::vector<Bytes> sent_on(const char* name) {
    std::vector<Bytes> v;
    for (const Sent& s : g_sent)
      if (s.dev == name) v.push_back(s.frame);
    return v;
  }

  std::vector<net_device*> devs_;
  std::vector<datapipe*> vpn_;
};

TEST_F(IpsecBridge, PipeServesDhcpOnTheLanDevice) {
  configure(1);
  net_device* eth3 = dev("eth3");
  ipsecassoc* a = assoc(vpn_pipe(DP_PKTTYPE_RAWIP), "vpn3");
  ipsecbridge_entry& e = ipsecbridge_entries[0];
  ASSERT_NE(e.dp, nullptr);
  EXPECT_EQ(e.dev, eth3);
  EXPECT_EQ(e.assoc, a);
  EXPECT_STREQ(e.dp->name, "vpn3");
  EXPECT_EQ(be32_to_cpu(dp_get_snd_ipaddr(e.dp)), kNet + 1);
  EXPECT_EQ(be32_to_cpu(dp_get_rcv_ipaddr(e.dp)), kNet + 1);
  EXPECT_EQ(be32_to_cpu(dp_get_netmask(e.dp)), 0xFFFFFF00u);
  for (const char* m : {"etherarp", "ipcheckinput", "ipfraginput", "dhcpd", "pinger", "dphost", "ipfragoutput"})
    EXPECT_NE(dp_module_get(e.dp, m), nullptr) << m;
  EXPECT_EQ(view("vpn3"),
            "Device    : eth3\nAssocname : vpn3\nPrefix    : 192.168.77.0/255.255.255.0\n"
            "DNS       : 1.1.1.1/8.8.8.8\n");

  std::string cfg;
  ASSERT_EQ(platform::procfs_read("knolt/ipsecbridge/vpn3/dhcpd/config", &cfg), 0);
  EXPECT_EQ(cfg,
            "Default lease time: 300\nMax lease time    : 172800\nDNS server 1      : 1.1.1.1\n"
            "DNS server 2      : 8.8.8.8\nGateway           : 192.168.77.1\n");
  // The server probes the address before it offers it.
  receive_on(eth3, discover());
  platform::advance(3000);
  const std::vector<Bytes> out = offers("eth3");
  ASSERT_EQ(out.size(), 1u);
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  platform::testing::PcapFile f(platform::testing::kPcapEthernet);
  f.add(out[0]);
  const std::string path = platform::testing::temp_file("ipsecbridge");
  ASSERT_TRUE(f.write(path));
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o ip.check_checksum:TRUE -T fields -E separator=, -e eth.src -e ip.src -e ip.checksum.status"
      " -e dhcp.option.dhcp -e dhcp.ip.your -e dhcp.option.router -e dhcp.option.ip_address_lease_time"
      " -e dhcp.option.subnet_mask -e dhcp.option.domain_name_server -e dhcp.option.dhcp_server_id");
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "02:00:00:00:00:33,192.168.77.1,1,2,192.168.77.2,192.168.77.1,300,255.255.255.0,1.1.1.1,8.8.8.8,"
            "192.168.77.1");
}

// An ARP packet of `op` from (mac, ip) to (tmac, tip).
Bytes arp(u16 op, const u8* mac, u32 ip, const u8* tmac, u32 tip) {
  Bytes b = {0, 1, 8, 0, 6, 4, 0, u8(op)};
  b.insert(b.end(), mac, mac + 6);
  b.resize(b.size() + 4);
  put_be32(&b[b.size() - 4], ip);
  b.insert(b.end(), tmac, tmac + 6);
  b.resize(b.size() + 4);
  put_be32(&b[b.size() - 4], tip);
  return b;
}

TEST_F(IpsecBridge, BothRoadsByTheTunnelPipesKind) {
  // A UDP packet of a LAN host for a far network, to the gateway's MAC; the
  // bridge routes it (one hop less).
  const Bytes inner = ip4(kNet + 2, 0x0A010203u, 17, udp(1000, 2000, Bytes(12, 0xAB)));
  const Bytes routed = ip4(kNet + 2, 0x0A010203u, 17, udp(1000, 2000, Bytes(12, 0xAB)), 63);
  const Bytes back = ip4(0x0A010203u, kNet + 2, 17, udp(2000, 1000, Bytes(4, 0xCD)));
  const Bytes routed_back = ip4(0x0A010203u, kNet + 2, 17, udp(2000, 1000, Bytes(4, 0xCD)), 63);
  const u8 kGw[6] = {0x02, 0, 0, 0, 0, 0x33};
  const u8 kVpnMac[6] = {0x02, 0, 0, 0, 0, 0x77};
  struct Case {
    const char* what;
    u32 tunnel;
    Bytes want_in_tunnel;
  } cases[] = {
      {"raw IP: without the Ethernet header", DP_PKTTYPE_RAWIP, routed},
      {"Ethernet: the header kept, to nobody from the tunnel's MAC", DP_PKTTYPE_ETHER,
       ether(kZeroMac, kVpnMac, {}, 0x0800, routed)},
  };
  net_device* eth3 = dev("eth3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(1);
    ipsecassoc* a = assoc(vpn_pipe(c.tunnel), "vpn3");
    receive_on(eth3, ether(kGw, kClient, {}, 0x0800, inner));
    ASSERT_EQ(ipsec_assoc_queue_len(a), 1u);
    const sk_buff* q = ipsec_assoc_queue_at(a, 0);
    EXPECT_EQ(Bytes(q->data, q->data + q->len), c.want_in_tunnel);
    // A decrypted packet goes down the pipe to nobody yet: the ARP module
    // asks for the host and sends it on once the host answers.
    g_sent.clear();
    Bytes dec = c.tunnel == DP_PKTTYPE_RAWIP ? back : ether(kVpnMac, kVpnMac, {}, 0x0800, back);
    ipsec_assoc_deliver(a, skb_of(dec));
    receive_on(eth3, ether(kGw, kClient, {}, 0x0806, arp(2, kClient, kNet + 2, kGw, kNet + 1)));
    const std::vector<Bytes> out = sent_on("eth3");
    ASSERT_EQ(out.size(), 2u);
    const Bytes ask = ether(kBcast, kGw, {}, 0x0806, arp(1, kGw, kNet + 1, kZeroMac, kNet + 2));
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + long(std::min(out[0].size(), ask.size()))), ask);
    EXPECT_EQ(out[1], ether(kClient, kGw, {}, 0x0800, routed_back));
    ipsecbridge_unsetup();
    ipsecassoc_destroy_all();
  }
}

TEST_F(IpsecBridge, DeviceComesAndGoes) {
  configure(1);
  ipsecassoc* a = assoc(vpn_pipe(DP_PKTTYPE_RAWIP), "vpn3");
  ipsecbridge_entry& e = ipsecbridge_entries[0];
  EXPECT_EQ(e.dp, nullptr) << "no device, no pipe";
  EXPECT_EQ(e.assoc, a);
  net_device* eth3 = dev("eth3");
  ASSERT_NE(e.dp, nullptr) << "registering the device builds the pipe without a new attach";
  EXPECT_EQ(e.dev, eth3);
  EXPECT_NE(view("vpn3"), "");
  const int ifindex = eth3->ifindex;
  gone(eth3);
  EXPECT_EQ(e.dp, nullptr);
  EXPECT_EQ(e.dev, nullptr);
  EXPECT_EQ(e.assoc, a) << "the association stays";
  EXPECT_EQ(knolt_dev_ptype_info_get(ifindex), nullptr);
  eth3 = dev("eth3");
  ASSERT_NE(e.dp, nullptr);
  receive_on(eth3, discover());
  platform::advance(3000);
  EXPECT_EQ(offers("eth3").size(), 1u) << "the new pipe serves";
}

// A second attach (the configuration loaded again) keeps the pipe and the
// one receiver; the module fixture checks that nothing leaks.
TEST_F(IpsecBridge, SecondAttachKeepsPipeAndReceiver) {
  configure(1);
  net_device* eth3 = dev("eth3");
  datapipe* vpn = vpn_pipe(DP_PKTTYPE_RAWIP);
  ipsecassoc* a = assoc(vpn, "vpn3");
  datapipe* dp = ipsecbridge_entries[0].dp;
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(knolt_ipsecbridge_attach(a), 0);
  EXPECT_EQ(ipsecbridge_entries[0].dp, dp);
  const knolt_dev_ptype_info* info = knolt_dev_ptype_info_get(eth3->ifindex);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->next, nullptr) << "one receiver";
  receive_on(eth3, discover());
  platform::advance(3000);
  EXPECT_EQ(offers("eth3").size(), 1u) << "one offer, not two";
}

TEST_F(IpsecBridge, EntriesAndAttachAnswers) {
  // Five configured fill four; the same name twice keeps the first.
  configure(5, "vpn4");
  std::vector<std::string> names;
  for (const ipsecbridge_entry& e : ipsecbridge_entries) names.push_back(std::string(e.devname) + "/" + e.assocname);
  EXPECT_EQ(names, (std::vector<std::string>{"eth3/vpn4", "eth5/vpn5", "eth6/vpn6", "eth7/vpn7"}));
  datapipe* vpn = vpn_pipe(DP_PKTTYPE_RAWIP);
  assoc(vpn, "other", 1);
  EXPECT_EQ(knolt_ipsecbridge_attach(nullptr), 1);
  ipsecassoc* a = assoc(vpn, "vpn4");
  EXPECT_EQ(a->rxfunc != nullptr, true);
  EXPECT_EQ(a->cbs, &ipsecassoc_ipsecbridge_cbs);
}

// A deleted association leaves every entry that carried it: LAN frames for
// the tunnel are freed (ASan would see a write into the freed record), and
// a decrypted packet of an association the entry no longer carries reaches
// nobody.
TEST_F(IpsecBridge, DeletedAssociationLeavesTheBridge) {
  const u8 kGw[6] = {0x02, 0, 0, 0, 0, 0x33};
  const Bytes inner = ip4(kNet + 2, 0x0A010203u, 17, udp(1000, 2000, Bytes(12, 0xAB)));
  struct Case {
    const char* what;
    void (*remove)();
  } cases[] = {
      {"delete by name ('I' command 1)", [] { EXPECT_EQ(ipsecassoc_delete("vpn3"), 0); }},
      {"delete all", [] { ipsecassoc_deleteall(1, 0); }},
      {"the layer ends", [] { ipsecassoc_exit(); }},
  };
  net_device* eth3 = dev("eth3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(1);
    assoc(vpn_pipe(DP_PKTTYPE_RAWIP), "vpn3");
    c.remove();
    EXPECT_EQ(ipsecbridge_entries[0].assoc, nullptr);
    EXPECT_EQ(ipsecbridge_entries[0].tunnel_dp, nullptr);
    EXPECT_NE(ipsecbridge_entries[0].dp, nullptr) << "the bridge itself stays";
    receive_on(eth3, ether(kGw, kClient, {}, 0x0800, inner));
    ipsecbridge_unsetup();
  }
  // Torn down and configured anew, an entry ignores the old association.
  configure(1);
  ipsecassoc* old = assoc(vpn_pipe(DP_PKTTYPE_RAWIP), "vpn3");
  ipsecbridge_unsetup();
  configure(1, "vpn9");
  assoc(vpn_pipe(DP_PKTTYPE_RAWIP), "vpn9");
  g_sent.clear();
  ipsec_assoc_deliver(old, skb_of(ip4(0x0A010203u, kNet + 2, 17, udp(2000, 1000, {}))));
  EXPECT_TRUE(g_sent.empty());
}

// A loaded configuration offers its IPsec connections to the bridges: the
// bridge's connection comes to life with the bridge's table, the others
// keep the ordinary one.
TEST_F(IpsecBridge, ConfiguredConnectionReachesItsBridge) {
  configure(1);
  dev("eth3");
  datapipe* vpn = vpn_pipe(DP_PKTTYPE_RAWIP);
  vpnconnection conns[3] = {};
  const char* names[3] = {"plain", "vpn3", "off"};
  for (int k = 0; k < 3; k++) {
    conns[k].next = k < 2 ? &conns[k + 1] : nullptr;
    conns[k].enabled = k < 2;
    conns[k].conn_type = 3;
    conns[k].name = const_cast<char*>(names[k]);
  }
  EXPECT_EQ(ipsecassoc_vpnconnections_add_to_pipe(vpn, 1, nullptr, conns, nullptr), 2);
  ipsecassoc* a = find_assoc("vpn3");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ipsecbridge_entries[0].assoc, a);
  EXPECT_NE(ipsecbridge_entries[0].dp, nullptr);
  EXPECT_EQ(a->cbs, &ipsecassoc_ipsecbridge_cbs);
  EXPECT_EQ(find_assoc("plain")->cbs, &ipsecassoc_cbs);
  EXPECT_EQ(find_assoc("plain")->rxfunc, nullptr);
}

}  // namespace
