// The guest filter: device types, the accept map swept through the
// registered hooks, service traffic, the home-bridge mode on a real bridge,
// malformed and short packets, the control device and its /proc files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lan/guestflt.h"
#include "lan/guestflt_testing.h"
#include "platform/bridge.h"
#include "platform/chardev.h"
#include "platform/ioctl.h"
#include "platform/procfs.h"
#include "platform/testing/kernel_test.h"
#include "platform/uaccess.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

using namespace guestflt_testing;

// What the fake forward queries answer: the (address, port) pairs with a
// forwarding; calls are counted.
struct Answers {
  // Addresses are kept in host order, because fake4 converts before it looks them up.
  std::set<std::pair<u32, u16>> fwd4;
  std::set<std::pair<u8, u16>> fwd6;  // last address byte, port
  int calls = 0;
} answers;

int fake4(u32, be32 addr, u16 port) {
  answers.calls++;
  return answers.fwd4.count({be32_to_cpu(addr), port}) ? 1 : 0;
}
int fake6(u32, const u8* addr, u16 port) {
  answers.calls++;
  // Only the last address byte is compared, so IPv6 addresses that a test must tell apart need
  // different last bytes.
  return answers.fwd6.count({addr[15], port}) ? 1 : 0;
}

// One device of each type, by name.
const char* const kTypeNames[FLTDEV_TYPES] = {"lan0",  "guest_st1", "guest_ct1", "guest0",   "dsl0",
                                              "ipsecbr0", "guest", "lanpub",    "hotspot0", "hspotbr0"};

// Runs each test against a started filter whose forward queries are the two fakes. Devices and
// bridges made through dev() and bridge() are entered in the filter's device table and remembered,
// so that TearDown can take them out again.
class Guestflt : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    answers = Answers{};
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(guestflt_init(fake4, fake6), 0);
    // The counters are global and guestflt_init does not clear them, so without this they would
    // carry over from the test before.
    guestflt.cnt = {};
  }
  void TearDown() override {
    // Bridges go before the devices that may be their ports. Each one leaves the filter's table
    // before it is destroyed, so the table never holds a pointer to a dead device. The filter
    // stops before the /proc root that holds its directory.
    for (auto it = bridges_.rbegin(); it != bridges_.rend(); ++it) {
      guestflt_dev_changed(*it, 1);
      br_del_bridge(*it);
    }
    for (net_device* d : devs_) {
      guestflt_dev_changed(d, 1);
      unregister_netdev(d);
    }
    guestflt_exit();
    kmod_procfs_exit();
    debug_free_handles();
    KernelTest::TearDown();
  }
  // Creating the device is not enough for these tests: the explicit guestflt_dev_changed call is
  // what gives it a type by its name.
  net_device* dev(const char* name) {
    net_device* d = make_dev(name);
    EXPECT_NE(d, nullptr) << name;
    guestflt_dev_changed(d, 0);
    devs_.push_back(d);
    return d;
  }
  net_device* bridge(const char* name) {
    net_device* b = nullptr;
    EXPECT_EQ(br_add_bridge(&init_net, name, &b), 0);
    guestflt_dev_changed(b, 0);
    bridges_.push_back(b);
    return b;
  }
  void port(net_device* br, net_device* d) { ASSERT_EQ(br_add_if(br, d), 0); }
  // Sends one packet through the hooks registered for a family and hook point, and returns the
  // verdict. The buffer is freed here whether the packet was accepted or dropped.
  static unsigned run(u8 pf, unsigned hook, const Bytes& pkt, net_device* in, net_device* out) {
    // A bridge packet carries its protocol in the frame, so for NFPROTO_BRIDGE the version nibble
    // decides: a first byte of 0x60 gives 6 and ETH_P_IPV6. Everything else, a version 5 packet
    // included, goes out as ETH_P_IP, and an empty packet follows pf alone.
    sk_buff* skb = skb_of(pkt, pf == NFPROTO_IPV6 || (pkt.size() && (pkt[0] >> 4) == 6) ? ETH_P_IPV6 : ETH_P_IP);
    skb->skb_iif = in ? in->ifindex : 0;
    const unsigned v = nf_hook_verdict(pf, hook, &init_net, skb, in, out);
    kfree_skb(skb);
    return v;
  }
  static std::string proc(const char* file) {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("knolt/guestflt/") + file).c_str(), &out), 0) << file;
    return out;
  }
  std::vector<net_device*> devs_;
  std::vector<net_device*> bridges_;
};

TEST_F(Guestflt, DevicesAreTypedByTheirCurrentName) {
  // The types are written as plain numbers so that a renumbered enum fails here. Close names
  // differ on purpose: "guest" is the guest bridge but "guest0" a guest port, and "hsgre" is WAN
  // while "hsgre0" is normal.
  const std::pair<const char*, u32> names[] = {
      {"guest", 6}, {"guest0", 3}, {"guest_x", 3}, {"guest_ct1", 2}, {"guest_st1", 1}, {"dsl", 4},
      {"dsl0", 4},  {"hsgre0", 0}, {"wlan_guest0", 0}, {"wlan_guest", 3}, {"hsgre", 4}, {"lanpub", 7},
      {"hotspot1", 8}, {"hspotbr0", 9}, {"ipsecbr1", 5}, {"lan", 0},
  };
  for (const auto& [name, type] : names) EXPECT_EQ(fltdev_type_of_name(name), type) << name;

  net_device* g = dev("guest0");
  EXPECT_EQ(fltdev_devtype(g), 3u);
  guestflt_dev_changed(g, 0);  // a second registration keeps the entry
  std::string listing = proc("devices");
  // The first number is the bucket, the interface index modulo 256: index 300 would be listed
  // under 44.
  EXPECT_EQ(listing, std::to_string(g->ifindex % 256) + ": " + std::to_string(g->ifindex) + " guest0 guest\n");
  // Renamed, it is typed by the new name, and back.
  rtnl_lock();
  // A name change needs the rtnl lock. The new type is expected only after guestflt_dev_changed
  // has been called for the renamed device.
  ASSERT_EQ(dev_change_name(g, "lan9"), 0);
  rtnl_unlock();
  guestflt_dev_changed(g, 0);
  EXPECT_EQ(fltdev_devtype(g), 0u);
  rtnl_lock();
  ASSERT_EQ(dev_change_name(g, "guest0"), 0);
  rtnl_unlock();
  guestflt_dev_changed(g, 0);
  EXPECT_EQ(fltdev_devtype(g), 3u);
  EXPECT_EQ(proc("devices"), listing);
  guestflt_dev_changed(g, 1);
  // A device without an entry reads as normal, the same answer as for a device typed normal.
  EXPECT_EQ(fltdev_devtype(g), 0u);
  EXPECT_EQ(proc("devices"), "");
  guestflt_dev_changed(g, 1);  // gone twice: nothing
  // Without memory the device stays untyped (normal).
  expect_error_log("malloc(");
  platform::alloc_fail_nth(1);
  // The entry was removed above, so this call has to allocate a new one, and that allocation is
  // the one that fails.
  guestflt_dev_changed(g, 0);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(fltdev_devtype(g), 0u);
}

// Every (input, output) pair of both families through the registered
// forwarding hooks, against what the accept map's value promises.
TEST_F(Guestflt, AcceptMapSweptForBothFamilies) {
  net_device* d[FLTDEV_TYPES];
  // The index must equal the type, because the sweep below uses one number both for the device and
  // for the row or column of the accept map.
  for (u32 t = 0; t < FLTDEV_TYPES; t++) {
    d[t] = dev(kTypeNames[t]);
    ASSERT_EQ(fltdev_devtype(d[t]), t);
  }
  // The source is fixed; the destination is either public or private. The IPv6 addresses end in 1,
  // 2 and 3 because fake6 tells them apart by that byte alone.
  const u32 src4 = quad(10, 9, 9, 9), pub4 = quad(8, 8, 8, 8), priv4 = quad(192, 168, 1, 1);
  const Bytes src6 = addr6({0x20, 0x01, 0x0d, 0xb8}, 1), pub6 = addr6({0x20, 0x01, 0x0d, 0xb9}, 2),
              priv6 = addr6({0xfe, 0x80}, 3);
  enum Fwd { none, to_dst, to_src };
  // 2 families, 10 input types, 10 output types, 2 destinations and 3 forwardings make 1200
  // packets.
  for (int v6 = 0; v6 < 2; v6++)
    for (u32 in = 0; in < FLTDEV_TYPES; in++)
      for (u32 out = 0; out < FLTDEV_TYPES; out++)
        for (int priv = 0; priv < 2; priv++)
          for (Fwd fwd : {none, to_dst, to_src}) {
            answers = Answers{};
            const u16 sport = 4000, dport = 80;
            // At most one end has a forwarding: the destination with port 80, or the source with
            // port 4000. Looking up the wrong end, or pairing an address with the other port,
            // therefore changes the verdict.
            if (fwd == to_dst) {
              answers.fwd4.insert({priv ? priv4 : pub4, dport});
              answers.fwd6.insert({priv ? 3 : 2, dport});
            } else if (fwd == to_src) {
              answers.fwd4.insert({src4, sport});
              answers.fwd6.insert({1, sport});
            }
            const Bytes pkt = v6 ? ip6(src6, priv ? priv6 : pub6, 17, ports(sport, dport))
                                 : ip4(src4, priv ? priv4 : pub4, 17, ports(sport, dport));
            // The expectation is computed from the map's own value, so this checks that the hooks
            // honour the map, not which pairs the map allows.
            const u8 value = forward_acceptmap[in][out];
            bool accept = false;
            bool transnet = false;
            // Value 1 accepts outright, 3 needs a forwarding to the destination, 4 one to the
            // source, 5 either of them, and 6 accepts public destinations. The remaining values
            // drop. With value 3, a forwarding of the source alone is still a drop.
            switch (value) {
              case 1: accept = true; break;
              case 3: accept = fwd == to_dst; break;
              case 4: accept = fwd == to_src; break;
              case 5: accept = fwd != none; break;
              // A private destination under value 6 is counted in transnet_drop instead of
              // fw_drop, so each dropped packet shows up in exactly one of the two.
              case 6: accept = !priv; transnet = priv; break;
              default: break;
            }
            guestflt.cnt = {};
            const unsigned verdict =
                run(v6 ? NFPROTO_IPV6 : NFPROTO_IPV4, NF_INET_FORWARD, pkt, d[in], d[out]);
            // Names the combination in a failure message; with this many packets the verdict alone
            // would not tell which one went wrong.
            SCOPED_TRACE(testing::Message() << "v6 " << v6 << " in " << in << " out " << out << " value "
                                            << int(value) << " priv " << priv << " fwd " << fwd);
            EXPECT_EQ(verdict, accept ? NF_ACCEPT : NF_DROP);
            EXPECT_EQ(guestflt.cnt.transnet_drop, transnet ? 1u : 0u);
            EXPECT_EQ(guestflt.cnt.fw_drop, !accept && !transnet ? 1u : 0u);
            EXPECT_EQ(guestflt.cnt.ill_drop, 0u);
          }
}

TEST_F(Guestflt, ServiceTrafficByTable) {
  // Direction 1 judges the destination port, direction 0 the source port. Some ports depend on the
  // IP version: UDP 67 passes for version 4 only, UDP 547 for version 6 only. Others depend on the
  // mode: TCP 8181 passes outside the home-bridge mode but not inside it.
  struct Row {
    int dir, version;
    u8 proto;
    u16 port;
    int outside, inside;  // result outside and inside the home-bridge mode
  } rows[] = {
      {1, 4, 6, 53, 1, 1},    {1, 4, 6, 853, 1, 1},   {1, 6, 6, 8189, 1, 1},  {1, 4, 6, 8181, 1, 0},
      {1, 4, 6, 8182, 1, 0},  {1, 6, 6, 8185, 1, 0},  {1, 4, 6, 8186, 1, 0},  {1, 4, 6, 8183, 0, 0},
      {1, 4, 6, 80, 0, 0},    {0, 4, 6, 53, 1, 1},    {1, 4, 1, 0, 1, 1},     {1, 6, 58, 0, 1, 1},
      {1, 4, 58, 0, 1, 1},    {1, 4, 17, 53, 1, 1},   {1, 6, 17, 123, 1, 1},  {1, 4, 17, 67, 1, 1},
      {1, 6, 17, 67, 0, 0},   {1, 6, 17, 547, 1, 1},  {1, 4, 17, 547, 0, 0},  {1, 4, 17, 68, 0, 0},
      {1, 4, 132, 53, 0, 0},
  };
  for (int mode = 0; mode < 2; mode++) {
    // Written straight into the state, since check_packet needs the flag here but no listed
    // networks.
    guestflt.guests_on_homenet_bridge_mode = u8(mode);
    for (const Row& r : rows) {
      // The port on the side the direction names; the other side holds 53
      // so that a wrong side shows.
      const Bytes t = r.dir ? ports(53, r.port) : ports(r.port, 53);
      // The row's port now sits on the side that must not count, with 9 on the judged side. For
      // direction 1 and port 53 this is source 53, destination 9, and the answer must be 0.
      const Bytes other = r.dir ? ports(r.port, 9) : ports(9, r.port);
      EXPECT_EQ(check_packet(r.dir, r.version, r.proto, t.data()), mode ? r.inside : r.outside)
          << "mode " << mode << " proto " << int(r.proto) << " port " << r.port;
      // Only TCP and UDP are judged by port. The ICMP rows pass whatever the bytes hold, so
      // swapping the sides would prove nothing for them.
      if (r.proto == 6 || r.proto == 17) {
        EXPECT_EQ(check_packet(r.dir, r.version, r.proto, other.data()), 0) << "the other side's port " << r.port;
      }
    }
  }
  guestflt.guests_on_homenet_bridge_mode = 0;
}

TEST_F(Guestflt, ForwardingEdgeCases) {
  net_device* wan = dev("dsl0");
  net_device* normal = dev("lan0");
  // "guest" is the guest bridge and "guest1" a guest port; the two have different rows and columns
  // in the accept map.
  net_device* gbr = dev("guest");
  net_device* gport = dev("guest1");
  const u32 host = quad(192, 168, 178, 20), pub = quad(8, 8, 8, 8);
  // WAN to a guest port.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, quad(192, 168, 179, 2), 6, ports(80, 1000, 20)), wan, gport),
            NF_DROP);
  EXPECT_EQ(guestflt.cnt.fw_drop, 1u);
  // A non-first fragment between guest bridge and home passes unasked.
  answers.calls = 0;
  // The offset field 0x0010 is 16 units of 8 bytes, so this piece starts at byte 128 and holds no
  // port numbers.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, host, 17, Bytes(8, 0), 0x0010), gbr, normal), NF_ACCEPT);
  // In the IPv6 fragment header the offset is the upper 13 bits: 0x0010 >> 3 is 2 units, or 16
  // bytes, so this is not a first fragment either.
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_FORWARD,
                ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 44, {17, 0, 0x00, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}), gbr,
                normal),
            NF_ACCEPT);
  // An accept alone could also come from a query that said yes; the zero shows that neither query
  // was asked.
  EXPECT_EQ(answers.calls, 0);
  // Only a forwarding of the destination's address and port opens it.
  answers.fwd4.insert({host, 22});
  // The two packets differ in the destination port alone: 22 has a forwarding, 23 has none.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, host, 6, ports(5000, 22, 20)), gbr, normal), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, host, 6, ports(5000, 23, 20)), gbr, normal), NF_DROP);
  // Protocols without ports are asked with port 0.
  answers.fwd4.insert({host, 0});
  // Two bytes of payload are enough here, because no ports are read for protocol 47; the key is
  // the address with port 0.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, host, 47, Bytes(2, 0)), gbr, normal), NF_ACCEPT);
  // Headers that cannot be walked, or too short for what the rule reads:
  // the hook's counter twice, ill_drop once.
  const std::pair<const char*, Bytes> bad[] = {
      {"hop-by-hop past the payload", ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 0, {17, 4, 0, 0, 0, 0, 0, 0})},
      {"fragment header cut", ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 44, {17, 0, 0, 0})},
      {"ipv6 udp without ports", ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 17, {0, 53})},
      {"ipv6 fixed header cut", Bytes{0x60, 0, 0, 0, 0, 8, 17, 64}},
      {"ipv4 header cut", Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17}},
      {"ipv4 udp without ports", ip4(pub, host, 17, {0, 53})},
      {"ipv4 ihl past the data", [&] {
         // The low nibble 0xF announces a header of 15 words, 60 bytes, while the packet ends
         // after 20.
         Bytes p = ip4(pub, host, 1, {});
         p[0] = 0x4F;
         return p;
       }()},
      {"version 5", [&] {
         Bytes p = ip4(pub, host, 17, ports(1, 2));
         p[0] = 0x55;
         return p;
       }()},
      {"empty", Bytes{}},
  };
  for (const auto& [what, pkt] : bad) {
    guestflt.cnt = {};
    // The version nibble selects the hook under test. Version 5 and the empty packet go to the
    // IPv4 hook, which has to refuse them itself.
    const u8 pf = !pkt.empty() && (pkt[0] >> 4) == 6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
    EXPECT_EQ(run(pf, NF_INET_FORWARD, pkt, gbr, normal), NF_DROP) << what;
    EXPECT_EQ(guestflt.cnt.fw_drop, 2u) << what;
    EXPECT_EQ(guestflt.cnt.ill_drop, 1u) << what;
  }
  // Without the queries every conditional packet is a drop.
  guestflt_exit();
  // A restart does not touch the device table: guestflt_exit leaves it alone, so gbr and normal
  // keep their types. Without that the next packets would not meet the conditional rule.
  ASSERT_EQ(guestflt_init(nullptr, nullptr), 0);
  guestflt.cnt = {};
  // The forwarding for port 22 is still among the fake answers and opened this same packet above;
  // now nobody asks for it.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_FORWARD, ip4(pub, host, 6, ports(5000, 22, 20)), gbr, normal), NF_DROP);
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_FORWARD, ip6(addr6({0x20, 1}, 1), addr6({0x20, 2}, 2), 6, ports(5000, 22, 20)),
                gbr, normal),
            NF_DROP);
  EXPECT_EQ(guestflt.cnt.fw_drop, 2u);
}

TEST_F(Guestflt, LocalInputAndOutput) {
  net_device* normal = dev("lan0");
  net_device* gbr = dev("guest");
  net_device* gport = dev("guest1");
  net_device* wan = dev("dsl0");
  const u32 guestip = quad(192, 168, 179, 20), router = quad(192, 168, 179, 1);
  // Sends a packet from a guest address to the router's own address, arriving on the given device.
  // Local input has no output device.
  auto in4 = [&](net_device* d, u8 proto, const Bytes& t) {
    return run(NFPROTO_IPV4, NF_INET_LOCAL_IN, ip4(guestip, router, proto, t), d, nullptr);
  };
  EXPECT_EQ(in4(gbr, 17, ports(5353, 53)), NF_ACCEPT);
  // Port 8181 is open to the guest bridge only outside the home-bridge mode; the same packet is
  // dropped further down once the mode is on.
  EXPECT_EQ(in4(gbr, 6, ports(40000, 8181, 20)), NF_ACCEPT);
  EXPECT_EQ(in4(gbr, 6, ports(40000, 80, 20)), NF_DROP);
  EXPECT_EQ(guestflt.cnt.in_drop, 1u);
  // Port 80 was just refused on the guest bridge. Normal and WAN devices are not held to the
  // service ports, so it passes there.
  EXPECT_EQ(in4(normal, 6, ports(40000, 80, 20)), NF_ACCEPT);
  EXPECT_EQ(in4(wan, 6, ports(40000, 80, 20)), NF_ACCEPT);
  EXPECT_EQ(in4(gport, 17, ports(5353, 53)), NF_DROP);  // a guest port itself: never
  EXPECT_EQ(guestflt.cnt.in_drop, 2u);
  guestflt.guests_on_homenet_bridge_mode = 1;
  EXPECT_EQ(in4(gbr, 6, ports(40000, 8181, 20)), NF_DROP);
  EXPECT_EQ(guestflt.cnt.in_drop, 3u);
  guestflt.guests_on_homenet_bridge_mode = 0;
  // Output towards a guest bridge judges the source port.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_LOCAL_OUT, ip4(router, guestip, 17, ports(53, 5353)), nullptr, gbr), NF_ACCEPT);
  // The same two ports swapped: 53 is now the destination and the judged source port is 5353.
  EXPECT_EQ(run(NFPROTO_IPV4, NF_INET_LOCAL_OUT, ip4(router, guestip, 17, ports(5353, 53)), nullptr, gbr), NF_DROP);
  EXPECT_EQ(guestflt.cnt.out_drop, 1u);
  // Malformed at the local hooks: the IPv4 hook counts once, IPv6 twice.
  guestflt.cnt = {};
  // Two bytes hold the source port only, so the destination port that input has to judge is
  // missing.
  EXPECT_EQ(in4(gbr, 17, {0, 53}), NF_DROP);
  EXPECT_EQ(guestflt.cnt.in_drop, 1u);
  EXPECT_EQ(guestflt.cnt.ill_drop, 1u);
  guestflt.cnt = {};
  const Bytes g6 = addr6({0x20, 1}, 0x20), r6 = addr6({0x20, 1}, 1);
  // The hop-by-hop header gives its length as 4, which means (4 + 1) * 8 = 40 bytes, but only 8
  // are there.
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, r6, 0, {17, 4, 0, 0, 0, 0, 0, 0}), gbr, nullptr), NF_DROP);
  EXPECT_EQ(guestflt.cnt.in_drop, 2u);
  EXPECT_EQ(guestflt.cnt.ill_drop, 1u);
  // IPv6 service traffic, and what the query opens.
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, r6, 17, ports(5000, 547)), gbr, nullptr), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, r6, 6, ports(5000, 443, 20)), gbr, nullptr), NF_DROP);
  // The key 1 is the last byte of the router's address r6. The guest's address ends in 0x20, so it
  // is the destination that the hook must ask about.
  answers.fwd6.insert({1, 443});
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, r6, 6, ports(5000, 443, 20)), gbr, nullptr), NF_ACCEPT);
  // A hidden address on a normal device is counted on its entry only.
  const Bytes hidden = addr6({0x20, 0x01, 0x0d, 0xb8}, 0x99);
  // The name only labels the entry. The drop below happens on lan0 although the address is listed
  // for dsl0, because the lookup goes by address.
  ASSERT_EQ(guestflt_hide_ipv6_interface_address_set("dsl0", hidden.data()), 0);
  guestflt.cnt = {};
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, hidden, 58, Bytes(8, 0)), normal, nullptr), NF_DROP);
  // The same packet arriving on the WAN device passes and leaves the entry's count at 1, as the
  // two /proc files below show.
  EXPECT_EQ(run(NFPROTO_IPV6, NF_INET_LOCAL_IN, ip6(g6, hidden, 58, Bytes(8, 0)), wan, nullptr), NF_ACCEPT);
  EXPECT_EQ(guestflt.cnt.in_drop, 0u);
  char line[128];
  snprintf(line, sizeof line, "%-10s: %8lu (%s)\n", "dsl0", 1ul, "2001:db8::99");
  // Searched for rather than compared whole, because the five general counters stand before this
  // line.
  EXPECT_NE(proc("stats").find(line), std::string::npos) << proc("stats");
  // This file pads the name to 32 characters: 4 for "dsl0" and 28 blanks.
  EXPECT_EQ(proc("hidden_ipv6_interface_addresses"),
            std::string("dsl0") + std::string(28, ' ') + ": 2001:db8::99 drop 1\n");
}

// Guests and home hosts on one bridge: the bridge hooks keep them apart
// by the listed home networks.
TEST_F(Guestflt, HomeBridgeMode) {
  // One bridge carries a guest port and two home ports, so their traffic is forwarded inside the
  // bridge and meets the bridge hooks.
  net_device* lan = bridge("lan");
  net_device* gport = dev("guest0");
  net_device* hport = dev("eth1");
  net_device* hport2 = dev("eth2");
  port(lan, gport);
  port(lan, hport);
  port(lan, hport2);
  auto fwd = [&](net_device* in, net_device* out, u32 src, u32 dst, u8 proto, const Bytes& t) {
    return run(NFPROTO_BRIDGE, NF_BR_FORWARD, ip4(src, dst, proto, t), in, out);
  };
  const u32 h20 = quad(192, 168, 178, 20), h1 = quad(192, 168, 178, 1), g = quad(192, 168, 178, 100),
            pub = quad(8, 8, 8, 8);
  // Outside the mode the bridge hooks accept everything.
  EXPECT_EQ(fwd(gport, hport, g, h20, 6, ports(4000, 80, 20)), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, ip4(g, h1, 6, ports(4000, 8181, 20)), gport, lan), NF_ACCEPT);
  guestflt.guests_on_homenet_bridge_mode = 1;
  EXPECT_EQ(fwd(gport, hport, g, pub, 6, ports(4000, 80, 20)), NF_DROP);  // no network listed
  EXPECT_EQ(guestflt.cnt.fw_drop, 1u);
  EXPECT_EQ(fwd(hport, hport2, h20, quad(192, 168, 178, 21), 6, ports(4000, 80, 20)), NF_ACCEPT);  // home to home
  // Back to off, so that the ioctl below makes a real change; set_mode returns early when the mode
  // is already the wanted one.
  guestflt.guests_on_homenet_bridge_mode = 0;
  platform::UserSpace us;
  // The ioctl copies its record from a user address, so the test needs a user address space in
  // force while it calls.
  platform::UserSpaceScope scope(&us);
  platform::devfile* f = nullptr;
  ASSERT_EQ(platform::dev_open("guestflt", 0, O_RDWR, &f), 0);
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_MODE, 1), 0);
  const u8 rec[8] = {192, 168, 178, 0, 255, 255, 255, 0};
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_NET4, us.map_data(rec, 8).addr), 0);
  guestflt.cnt = {};
  struct Case {
    const char* what;
    net_device* in;
    net_device* out;
    u32 src, dst;
    u8 proto;
    u16 dport;
    unsigned verdict;
  } cases[] = {
      {"guest to a home host", gport, hport, g, h20, 6, 80, NF_DROP},
      {"guest to the Internet", gport, hport, g, pub, 6, 80, NF_ACCEPT},
      {"guest DNS to the router", gport, hport, g, h1, 17, 53, NF_ACCEPT},
      {"guest to the home broadcast", gport, hport, g, quad(192, 168, 178, 255), 17, 9, NF_DROP},
      {"guest to multicast", gport, hport, g, quad(239, 1, 1, 1), 17, 9, NF_DROP},
      {"home host to a guest", hport, gport, h20, quad(192, 168, 178, 50), 6, 80, NF_DROP},
      {"Internet to a guest", hport, gport, pub, quad(192, 168, 178, 50), 6, 80, NF_ACCEPT},
      {"Internet to the broadcast", hport, gport, pub, quad(192, 168, 178, 255), 6, 80, NF_DROP},
      {"Internet to another net", hport, gport, pub, quad(10, 0, 0, 5), 6, 80, NF_DROP},
  };
  u32 drops = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(fwd(c.in, c.out, c.src, c.dst, c.proto, ports(4000, c.dport, c.proto == 6 ? 20 : 8)), c.verdict)
        << c.what;
    if (c.verdict == NF_DROP) drops++;
  }
  // Six of the nine cases are drops, and each one counts exactly once.
  EXPECT_EQ(guestflt.cnt.fw_drop, drops);
  // A non-IP frame passes.
  {
    // 28 zero bytes would be no valid IP packet; the frame passes because its protocol is ARP.
    sk_buff* skb = skb_of(Bytes(28, 0), ETH_P_ARP);
    EXPECT_EQ(nf_hook_verdict(NFPROTO_BRIDGE, NF_BR_FORWARD, &init_net, skb, gport, hport), NF_ACCEPT);
    kfree_skb(skb);
  }
  // The router's own side: service ports only.
  guestflt.cnt = {};
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, ip4(g, h1, 17, ports(4000, 53)), gport, lan), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, ip4(g, h1, 1, Bytes(8, 0)), gport, lan), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, ip4(g, h1, 6, ports(4000, 8181, 20)), gport, lan), NF_DROP);
  // The packet that was refused from the guest port passes from a home port: the limit to service
  // ports follows the port a frame came in on.
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, ip4(h20, h1, 6, ports(4000, 8181, 20)), hport, lan), NF_ACCEPT);
  EXPECT_EQ(guestflt.cnt.in_drop, 1u);
  Bytes v5 = ip4(g, h1, 6, ports(4000, 8181, 20));
  v5[0] = 0x55;
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, v5, gport, lan), NF_DROP);  // uncounted
  EXPECT_EQ(guestflt.cnt.in_drop, 1u);
  // IPv6 in the mode: the listed prefix.
  const u8 rec6[20] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64};
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_NET6, us.map_data(rec6, 20).addr), 0);
  const Bytes home6 = addr6({0x20, 0x01, 0x0d, 0xb8}, 5), guest6 = addr6({0x20, 0x01, 0x0d, 0xb9}, 6),
              pub6 = addr6({0x2a, 0x00}, 7);
  // The same rules for IPv6. home6 lies in 2001:db8::/64, guest6 and pub6 do not, so a guest's
  // packet to home6 is dropped and one to pub6 passes.
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_FORWARD, ip6(guest6, home6, 6, ports(1, 80, 20)), gport, hport), NF_DROP);
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_FORWARD, ip6(guest6, pub6, 6, ports(1, 80, 20)), gport, hport), NF_ACCEPT);
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_FORWARD, ip6(pub6, home6, 6, ports(1, 80, 20)), hport, gport), NF_ACCEPT);
  // Here the source lies in the listed prefix, which marks a home host, and home hosts may not
  // reach the guest port.
  EXPECT_EQ(run(NFPROTO_BRIDGE, NF_BR_FORWARD, ip6(home6, home6, 6, ports(1, 80, 20)), hport, gport), NF_DROP);
  EXPECT_EQ(proc("homenet_nets"),
            "192.168.178.0/255.255.255.0 broadcast 192.168.178.255\n2001:db8::/64\n");
  // Off again: both lists go, and the bridge hooks accept all.
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_MODE, 0), 0);
  EXPECT_EQ(proc("homenet_nets"), "");
  EXPECT_EQ(fwd(gport, hport, g, h20, 6, ports(4000, 80, 20)), NF_ACCEPT);
  platform::dev_close(f);
}

TEST_F(Guestflt, ControlDevice) {
  platform::UserSpace us;
  platform::UserSpaceScope scope(&us);
  platform::devfile* f = nullptr;
  ASSERT_EQ(platform::dev_open("guestflt", 0, O_RDWR, &f), 0);
  // Lists a network through the device. With a last mask byte of 0 the mask is 255.255.255.0.
  auto net4 = [&](u8 a, u8 b, u8 c, u8 d, u8 mlast) {
    const u8 rec[8] = {a, b, c, d, 255, 255, 255, mlast};
    return platform::dev_ioctl(f, GUESTFLT_IOC_NET4, us.map_data(rec, 8).addr);
  };
  EXPECT_EQ(proc("mode"), "guests_on_homenet_bridge_mode: 0\n");
  EXPECT_EQ(net4(192, 168, 178, 0, 0), 0);  // ignored while off
  EXPECT_EQ(proc("homenet_nets"), "");
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_SWEEP, 0), 0);
  // Any nonzero value turns the mode on; 2 reads back as 1.
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_MODE, 2), 0);
  EXPECT_EQ(proc("mode"), "guests_on_homenet_bridge_mode: 1\n");
  EXPECT_EQ(net4(192, 168, 178, 0, 0), 0);
  // Listing the same network twice is no error and leaves a single line in the file.
  EXPECT_EQ(net4(192, 168, 178, 0, 0), 0);
  EXPECT_EQ(proc("homenet_nets"), "192.168.178.0/255.255.255.0 broadcast 192.168.178.255\n");
  EXPECT_EQ(net4(10, 1, 0, 0, 0), 0);
  EXPECT_EQ(net4(10, 2, 0, 0, 0), 0);
  // A full update: mark, list A again, sweep.
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_MARK, 0), 0);
  EXPECT_EQ(net4(10, 1, 0, 0, 0), 0);
  EXPECT_EQ(proc("homenet_nets"),
            "10.2.0.0/255.255.255.0 broadcast 10.2.0.255\n10.1.0.0/255.255.255.0 broadcast 10.1.0.255\n"
            "192.168.178.0/255.255.255.0 broadcast 192.168.178.255\n");
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_SWEEP, 0), 0);
  EXPECT_EQ(proc("homenet_nets"), "10.1.0.0/255.255.255.0 broadcast 10.1.0.255\n");
  // Bad pointers, a record running off its segment, unknown commands.
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_NET4, 0), -EFAULT);
  // One byte short of the 8-byte record, so the copy runs off the mapped segment; the 19 bytes
  // below do the same for the 20-byte one.
  const u8 seven[7] = {};
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_NET4, us.map_data(seven, 7).addr), -EFAULT);
  const u8 nineteen[19] = {};
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_NET6, us.map_data(nineteen, 19).addr), -EFAULT);
  // Same letter and number as GUESTFLT_IOC_NET4 but a size of 12 instead of 8, so the command word
  // differs and matches no case.
  const unsigned wrong_size = _IOW('A', 3, 12);
  const u8 twelve[12] = {};
  // The device's answer; the process sees ENOTTY.
  EXPECT_EQ(guestflt_ioctl(platform::dev_file(f), wrong_size, us.map_data(twelve, 12).addr), -515);
  // Number 6 is the first one after the sweep command.
  EXPECT_EQ(guestflt_ioctl(platform::dev_file(f), _IO('A', 6), 0), -515);
  EXPECT_EQ(platform::dev_ioctl(f, wrong_size, 0), -ENOTTY);
  EXPECT_EQ(platform::dev_ioctl(f, GUESTFLT_IOC_MODE, 0), 0);
  EXPECT_EQ(proc("homenet_nets"), "");
  // This test sent no packets and hid no address, so the file holds the five zero counters and no
  // further line.
  EXPECT_EQ(proc("stats"),
            "fw_drop         :        0\nin_drop         :        0\nout_drop        :        0\n"
            "ill_drop        :        0\ntransnet_drop   :        0\n");
  platform::dev_close(f);
}

TEST_F(Guestflt, FailedStartUndoesTheEarlierRows) {
  // SetUp has already started the filter, so it has to stop before a failing start can be tried.
  guestflt_exit();
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 0);
  // The device name taken: the last row fails.
  static const file_operations other = {};
  // Holding the name makes cchardevice_register return null in chardev_init, after the rows before
  // it have succeeded.
  cchardevice* taken = cchardevice_register("guestflt", 1, nullptr, &other);
  ASSERT_NE(taken, nullptr);
  expect_error_log("");
  EXPECT_EQ(guestflt_init(fake4, fake6), -1);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 0);
  // The hooks were registered by an earlier row, so a count of zero shows that the failed start
  // took them out again, as the missing directory shows for procfs.
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING), 0);
  EXPECT_FALSE(platform::procfs_exists("knolt/guestflt"));
  cchardevice_unregister(taken);
  // Without the /proc root the second row fails.
  kmod_procfs_exit();
  EXPECT_EQ(guestflt_init(fake4, fake6), -1);
  // With the root back, the next start succeeds, so the two failures left nothing in its way.
  // TearDown also needs a running filter and a /proc root to stop.
  ASSERT_EQ(kmod_procfs_init("knolt"), 0);
  ASSERT_EQ(guestflt_init(fake4, fake6), 0);
  // One IPv4 forward hook, not two: the failed starts left no registration behind to add up.
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV4, NF_INET_FORWARD), 1);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_IPV6, NF_INET_LOCAL_OUT), 1);
  EXPECT_EQ(platform::nf_hook_count(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING), 1);
}

TEST(GuestfltPrefix, MatchesWholeBytesThenMaskedBits) {
  // The fifth byte decides: 0xa0 is 10100000 and 0xbf is 10111111. Their first three bits agree
  // and the fourth differs, so lengths up to 35 match and 36 does not.
  const u8 p[16] = {0x20, 0x01, 0x0d, 0xb8, 0xa0};
  u8 a[16] = {0x20, 0x01, 0x0d, 0xb8, 0xbf};
  EXPECT_EQ(guestflt_prefix_match(a, p, 32), 1);
  EXPECT_EQ(guestflt_prefix_match(a, p, 34), 1);  // 0xa0 vs 0xbf under 0xc0
  EXPECT_EQ(guestflt_prefix_match(a, p, 35), 1);  // under 0xe0
  EXPECT_EQ(guestflt_prefix_match(a, p, 36), 0);  // under 0xf0
  // A length of 0 compares no bits, so any address matches.
  EXPECT_EQ(guestflt_prefix_match(a, p, 0), 1);
  // 0x21 and 0x20 differ in the last bit of the first byte only: 7 bits still match, 8 do not.
  // This covers a length below one whole byte and one of exactly one byte.
  a[0] = 0x21;
  EXPECT_EQ(guestflt_prefix_match(a, p, 7), 1);
  EXPECT_EQ(guestflt_prefix_match(a, p, 8), 0);
}

}  // namespace
