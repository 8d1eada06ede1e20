// The connection parameter commands of "knolt" as the daemon issues them:
// each record image in user memory, the interface layer's call it turns
// into, with the arguments decoded from the record, and the result the
// command makes of the call's answer.
#include "core/knolt_ioctl_param.h"

#include "core/knolt_ioctl_testing.h"
#include "qos/tezsgc.h"

namespace {

using namespace knolt_testing;

// Adds nothing to IfaceCmdTest; it only gives these tests a suite name of their own.
class ParamCmds : public IfaceCmdTest {};

// Each row names a command, its record, the wanted result and, where there is something to see, a
// check of the state afterwards. Value commands use kNone and carry their argument at the end. The
// rows share one set of interfaces and their order matters: NetBIOS filter off, LTE off and the
// cleared routes undo what an earlier row set.
TEST_F(ParamCmds, SettersGetTheRecordsValues) {
  expect_error_log("ripv2_startup_delay: start");  // the manual address connects the IPv4 side
  dslifaceconfig* cfg = iface(kIp)->config;
  cfg->vlancfg = dsltest::make_vlanparam();  // the encapsulation command writes it in place
  // Both start values differ from what the redial rows send: 11 has to survive a -1, and 44 has to
  // give way to 103.
  cfg->redial_delay_after_auth_failure = 11;
  cfg->redial_after_limit_reached_variance = 44;
  // A flat copy for a memcmp of the whole struct. It is taken after vlancfg is set, so the pointer
  // compares equal, and rows ahead of the comparison must leave the config's own fields at these
  // values.
  const dslifaceconfig redial_before = *cfg;
  u8 classes[128] = {};
  // A single nonzero entry away from the start shows a shifted copy: class 3 lies at record offset
  // 7.
  classes[3] = 1;
  // Two routes in the daemon's list: next, enabled, address, mask, gateway.
  const uptr second = img_.record(20).put32(4, 0).put32(8, 0x0A000000).put32(12, 0xFF000000).addr();
  const uptr first = img_.record(20).ptr(0, second).put32(4, 1).put32(8, 0xC6336400).put32(12, 0xFFFFFF00)
                         .put32(16, 0xC0000201).addr();
  const std::vector<Row> rows = {
      {"want MTU", KNOLT_IOC_SET_WANTMTU, Rec(8).w32(0, kIp).w16(4, 1480).w16(6, 1280), 0, {},
       [&] {
         // The two values differ so that swapping the receive and the send side would fail.
         EXPECT_EQ(pipe(kIp)->rcv4.wantmtu, 1480u);
         EXPECT_EQ(pipe(kIp)->snd4.wantmtu, 1280u);
       }},
      {"want MTU without datapipe: -3", KNOLT_IOC_SET_WANTMTU, Rec(8).w32(0, kBare).w16(4, 1480), -ESRCH,
       {}},
      {"MTU IPv4", KNOLT_IOC_SET_MTU, Rec(4).w8(0, kIp).w8(1, 4).w16(2, 1400), 0, {},
       [&] { EXPECT_EQ(dp_get_snd_mtu(pipe(kIp)), 1400); }},
      {"MTU IPv6", KNOLT_IOC_SET_MTU, Rec(4).w8(0, kIp).w8(1, 6).w16(2, 1420), 0, {},
       [&] {
         // The version byte 6 steers the value to the IPv6 MTU, read both from the field and
         // through the accessor.
         EXPECT_EQ(pipe(kIp)->ipv6.pipe_mtu, 1420u);
         EXPECT_EQ(dp_get_ipv6_mtu(pipe(kIp)), 1420u);
       }},
      {"MTU version 5", KNOLT_IOC_SET_MTU, Rec(4).w8(0, kIp).w8(1, 5).w16(2, 1400), -EINVAL, {}},
      {"MTU without datapipe: -3", KNOLT_IOC_SET_MTU, Rec(4).w8(0, kBare).w8(1, 4).w16(2, 1400), -ESRCH, {}},
      {"MTU: the number is one byte", KNOLT_IOC_SET_MTU, Rec(4).w8(0, 16).w8(1, 4), -ESRCH, {}},
      {"idle timeout", KNOLT_IOC_SET_IDLE_TIMEOUT, Rec(8).w32(0, kPppoe).w32(4, 600), 0,
       {}, [&] {
         EXPECT_EQ(iface(kPppoe)->ppptarget->inactivity_timeout, 600);
         // Setting a timeout also changes the stored configuration, not only the PPP target.
         EXPECT_EQ(iface(kPppoe)->config->stay_always_online, 0) << "an idle timeout is dial on demand";
       }},
      {"idle timeout without PPP: 0 all the same", KNOLT_IOC_SET_IDLE_TIMEOUT, Rec(8).w32(0, kIp).w32(4, 600), 0,
       {}, [&] { EXPECT_EQ(iface(kIp)->inactivity, 0u); }},
      {"automatic reconnect", KNOLT_IOC_SET_AUTO_RECONNECT, Rec(8).w32(0, kIp).w32(4, 0), 0,
       {}, [&] { EXPECT_EQ(iface(kIp)->automatic_reconnect, 0u); }},
      {"automatic reconnect: negative is off", KNOLT_IOC_SET_AUTO_RECONNECT, Rec(8).w32(0, kIp).w32(4, 0xFFFFFFFFu), 0,
       {}, [&] { EXPECT_EQ(iface(kIp)->automatic_reconnect, 0u); }},
      {"weight: one byte", KNOLT_IOC_SET_WEIGHT, Rec(8).w32(0, kIp).w8(4, 200).w8(5, 0xFF), 0,
       {}, [&] { EXPECT_EQ(iface(kIp)->iproute_weight, 200u); }},
      {"weight: negative number", KNOLT_IOC_SET_WEIGHT, Rec(8).w32(0, 0x80000001u).w8(4, 200), -ESRCH, {}},
      {"encapsulation and VLAN", KNOLT_IOC_SET_ENCAP_VLAN,
       Rec(24).w32(0, kIp).w32(4, DSLENCAP_RBE).w32(8, 1).w32(12, 0).w32(16, 0x1007).w16(20, 5).w16(22, 0x20), 0, {},
       [&] {
         // The VLAN block starts at record offset 8, so the id at 16, the priority at 20 and the
         // TOS byte at 22 lie at 8, 12 and 14 within it. The id 0x1007 needs more than 12 bits and
         // has to arrive uncut.
         const vlanparam* v = cfg->vlancfg;
         EXPECT_EQ(cfg->dsl_encap, s32(DSLENCAP_RBE));
         EXPECT_EQ(iface(kIp)->encap, u32(DSLENCAP_RBE));
         EXPECT_EQ(v->vlanencap, 1);
         EXPECT_EQ(v->vlanid, 0x1007u);
         EXPECT_EQ(v->vlanprio, 5);
         EXPECT_EQ(v->tos, 0x20);
       }},
      // Before the finish the routing modules do not know the pipe yet.
      {"force handling", KNOLT_IOC_SET_FORCEHANDLING, Rec(8).w32(0, kIp).w32(4, 1), 0, {}},
      {"NetBIOS filter on", KNOLT_IOC_NETBIOSFILTER_ON, kNone, 0, {},
       [&] { EXPECT_EQ(pipe(kIp)->netbiosfilter + pipe(kIp)->netbiosbrowsefilter, 2u); }, kIp},
      {"NetBIOS filter off", KNOLT_IOC_NETBIOSFILTER_OFF, kNone, 0, {},
       [&] { EXPECT_EQ(pipe(kIp)->netbiosfilter + pipe(kIp)->netbiosbrowsefilter, 0u); }, kIp},
      {"NetBIOS filter: 16", KNOLT_IOC_NETBIOSFILTER_ON, kNone, -ESRCH, {}, {}, 16},
      {"route report", KNOLT_IOC_ROUTE_REPORT, kNone, 0, {}, {}, kIp},
      {"route report: empty slot", KNOLT_IOC_ROUTE_REPORT, kNone, -ESRCH, {}, {}, kEmpty},
      {"default route", KNOLT_IOC_SET_DEFAULT_ROUTE, Rec(8).w32(0, kIp).w32(4, 1), 0, {}},
      {"traffic classes", KNOLT_IOC_SWITCH_TCCLASS, Rec(136).w32(0, kIp).raw(4, classes, 128).w32(132, 1), 0,
       {}, [&] { EXPECT_EQ(iface(kIp)->tcclassset_dynamic[3], 1u); }},
      {"modem flags", KNOLT_IOC_SET_MODEM_FLAGS, Rec(8).w32(0, kIp).w32(4, 3), 0, {},
       [&] { EXPECT_EQ(pipe(kIp)->ipv6_options & (DP_IP6OPT_IGNORE_RA_O | DP_IP6OPT_NO_RS_LLOPT), 0x0C); }},
      {"modem flags: negative number", KNOLT_IOC_SET_MODEM_FLAGS, Rec(8).w32(0, 0xFFFFFFFFu), -ESRCH, {}},
      {"redial values all -1 change nothing", KNOLT_IOC_SET_REDIAL_PARAMS,
       [] {
         // Built in a lambda called on the spot, because the eight words need a loop. This row has
         // to run before the next one, which does change the config.
         Rec r(36);
         r.w32(0, kIp);
         for (u32 k = 0; k < 8; k++) r.w32(4 + 4 * k, 0xFFFFFFFFu);
         return r;
       }(),
       0, {},
       [&] { EXPECT_EQ(memcmp(cfg, &redial_before, sizeof *cfg), 0); }},
      {"redial values; a negative one is left alone", KNOLT_IOC_SET_REDIAL_PARAMS,
       [] {
         Rec r(36);
         r.w32(0, kIp);
         for (u32 k = 0; k < 8; k++) r.w32(4 + 4 * k, 100 + k);
         // Replaces the 100 the loop put at offset 4 with -1; the words for k = 1 to 7 keep 101 to
         // 107.
         return r.w32(4, 0xFFFFFFFFu);
       }(),
       0, {},
       [&] {
         EXPECT_EQ(cfg->redial_delay_after_auth_failure, 11) << "negative: left alone";
         // Each word is 100 + k, so the number tells which word landed in a field: 101 is k = 1,
         // at record offset 8.
         EXPECT_EQ(cfg->redial_limit, 101u);
         EXPECT_EQ(cfg->redial_after_limit_reached, 102);
         // The interface layer takes the fourth value as the lock's variance.
         EXPECT_EQ(cfg->redial_after_limit_reached_variance, 103);
         EXPECT_EQ(cfg->redial_after_limit_randomize, 104);
         EXPECT_EQ(cfg->redial_delay_after_low_error, 105);
         EXPECT_EQ(cfg->redial_delay_after_ppp_timeout, 106);
         EXPECT_EQ(cfg->redial_delay_after_ppp_error, 107);
       }},
      {"LTE", KNOLT_IOC_SET_LTE, Rec(8).w32(0, kIp).w8(4, 1), 0, {}, [&] { EXPECT_EQ(pipe(kIp)->lte_hack, 1u); }},
      {"LTE off", KNOLT_IOC_SET_LTE, Rec(8).w32(0, kIp).w8(4, 0).w8(5, 1), 0, {},
       [&] { EXPECT_EQ(pipe(kIp)->lte_hack, 0u); }},
      {"LTE without datapipe", KNOLT_IOC_SET_LTE, Rec(8).w32(0, kBare).w8(4, 1), 0, {}},
      {"LTE on an empty slot", KNOLT_IOC_SET_LTE, Rec(8).w32(0, kEmpty).w8(4, 1), 0, {}},
      {"LTE: 16", KNOLT_IOC_SET_LTE, Rec(8).w32(0, 16).w8(4, 1), -ESRCH, {}},
      {"LTE: negative number", KNOLT_IOC_SET_LTE, Rec(8).w32(0, 0xFFFFFFFFu).w8(4, 1), -ESRCH, {}},
      // The first MAC is the untagged one and selected, the second the tagged one.
      {"MAC: untagged, then tagged", KNOLT_IOC_SET_MAC, Rec(16).w32(0, kIp).raw(4, kSrc, 6).raw(10, kDst, 6), 0, {},
       [&] {
         u8 mac[6];
         EXPECT_EQ(memcmp(iface(kIp)->mac[0], kSrc, 6), 0);
         EXPECT_EQ(memcmp(iface(kIp)->mac[1], kDst, 6), 0);
         // own_mac is the address in use, here the untagged one.
         EXPECT_EQ(memcmp(iface(kIp)->own_mac, kSrc, 6), 0);
         // The address is also read through the pipe: storing it in the interface alone would not
         // be enough.
         dp_get_macaddr(pipe(kIp), mac);
         EXPECT_EQ(memcmp(mac, kSrc, 6), 0);
       }},
      {"MAC without datapipe: kept all the same", KNOLT_IOC_SET_MAC,
       Rec(16).w32(0, kBare).raw(4, kSrc, 6).raw(10, kDst, 6), 0, {},
       [&] { EXPECT_EQ(memcmp(iface(kBare)->mac[1], kDst, 6), 0); }},
      {"MAC: negative number", KNOLT_IOC_SET_MAC, Rec(16).w32(0, 0xFFFFFFFFu), -ESRCH, {}},
      {"MAC: empty slot", KNOLT_IOC_SET_MAC, Rec(16).w32(0, kEmpty), -ESRCH, {}},
      {"manual addresses", KNOLT_IOC_SET_MANUAL_ADDRESSES,
       Rec(24).w16(0, kIp).w16(2, 0xFFFF).ip4(4, "192.0.2.2").ip4(8, "255.255.255.0").ip4(12, "192.0.2.1")
           .ip4(16, "192.0.2.53").ip4(20, "198.51.100.53"),
       0, {},
       [&] {
         // Setting the addresses brings the IPv4 side up at once, with no further command.
         EXPECT_EQ(dpmodchain_get_connstatus(&pipe(kIp)->ipv4chain), u32(DP_CONN_CONNECTED));
         EXPECT_EQ(dp_get_snd_ipaddr(pipe(kIp)), ip4("192.0.2.2"));
         EXPECT_EQ(dp_get_netmask(pipe(kIp)), ip4("255.255.255.0"));
         EXPECT_EQ(dp_get_gateway(pipe(kIp)), ip4("192.0.2.1"));
         be32 d1{}, d2{};
         dp_get_ipv4_dnsservers(pipe(kIp), &d1, &d2);
         EXPECT_EQ(d1, ip4("192.0.2.53"));
         EXPECT_EQ(d2, ip4("198.51.100.53"));
         // Manual addresses leave the interface marked as not using DHCP.
         EXPECT_EQ(iface(kIp)->dhcp, 0u);
       }},
      {"manual addresses without datapipe: the refusal is -3", KNOLT_IOC_SET_MANUAL_ADDRESSES,
       Rec(24).w16(0, kBare).ip4(4, "192.0.2.9"), -ESRCH,
       {}},
      // The number is 16 bits wide: the word's high half is not part of it.
      {"manual addresses: 16", KNOLT_IOC_SET_MANUAL_ADDRESSES, Rec(24).w16(0, 16), -ESRCH, {}},
      {"routes", KNOLT_IOC_SET_STATIC_ROUTES, Rec(8).w16(0, kIp).w16(2, 0xFFFF).w32(4, first.addr), 0,
       {}, [&] {
         be32 gw{};
         u32 len = 0;
         EXPECT_EQ(dp_find_route(pipe(kIp), cpu_to_be32(0xC6336405), &gw, &len), 0);
         EXPECT_EQ(gw, cpu_to_be32(0xC0000201));
         EXPECT_NE(dp_find_route(pipe(kIp), cpu_to_be32(0x0A000005), &gw, &len), 0) << "the disabled entry";
       }},
      {"no routes: the list is cleared", KNOLT_IOC_SET_STATIC_ROUTES, Rec(8).w16(0, kIp), 0,
       {}, [&] {
         be32 gw{};
         u32 len = 0;
         // The address the previous row could reach has no route any more: a null list pointer
         // replaces the old list with an empty one.
         EXPECT_NE(dp_find_route(pipe(kIp), cpu_to_be32(0xC6336405), &gw, &len), 0);
       }},
      {"without datapipe: the setter's -3", KNOLT_IOC_SET_STATIC_ROUTES, Rec(8).w16(0, kBare).w32(4, first.addr),
       -ESRCH, {}},
      {"empty slot: nothing copied", KNOLT_IOC_SET_STATIC_ROUTES, Rec(8).w16(0, kEmpty).w32(4, hole().addr), -ESRCH,
       {}},
  };
  // The checks capture locals such as cfg and redial_before by reference, so the rows have to run
  // before this function returns.
  run(rows);
}

// The link MTU less what the encapsulation's PPP framing takes.
TEST_F(ParamCmds, LinkMtuPerEncapsulation) {
  struct {
    u32 nr;
    u16 mtu;
    long want;
    // PPPoE takes 6 bytes of header and 2 of PPP protocol, so 1500 becomes 1492; PPPoA takes only
    // the 2, giving 1498. The last case relies on the first, whose 1492 must survive an MTU of 0.
    u16 link;  // the pipe's link MTU afterwards
  } const cases[] = {
      {kPppoe, 1500, 0, 1492}, {kPppoa, 1500, 0, 1498}, {kPppoaVc, 1500, 0, 1498},
      {kSerial, 1500, 0, 1498}, {kIp, 1500, 0, 1500},  {kPppoe, 0, 0, 1492},  // 0 does nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interface " << c.nr << " MTU " << c.mtu);
    // The 0xFFFF at offset 6 shows that the bytes behind the MTU are not read.
    EXPECT_EQ(issue(KNOLT_IOC_SET_L0MTU, Rec(8).w32(0, c.nr).w16(4, c.mtu).w16(6, 0xFFFF)), c.want);
    EXPECT_EQ(pipe(c.nr)->l0mtu, c.link);
  }
  EXPECT_EQ(issue(KNOLT_IOC_SET_L0MTU, Rec(8).w32(0, kBare).w16(4, 1500)), -ESRCH);
  EXPECT_EQ(issue(KNOLT_IOC_SET_L0MTU, Rec(8).w32(0, kBare).w16(4, 0)), -ESRCH) << "no datapipe before MTU 0";
}


TEST_F(ParamCmds, IpInfoAndCounters) {
  // Without datapipe the record comes back as sent except the DHCP word.
  iface(kBare)->dhcp = 1;
  Rec sent(44);
  sent.w32(0, kBare);
  // Each byte from 4 on holds its own offset, so a byte that is moved or overwritten shows up in
  // the comparison.
  for (u32 o = 4; o < 44; o++) sent.w8(o, u8(o));
  ASSERT_EQ(issue(KNOLT_IOC_GET_IPINFO, sent), 0);
  Bytes want = sent.b;
  // The DHCP word comes from the interface itself, so it is filled in even where no pipe exists.
  put_be32(&want[40], 1);
  EXPECT_EQ(result(44), want);
  // With one, the pipe's values (its gateway, DNS servers and the send MTU
  // in use); bytes 22 and 23 stay as they came.
  iface(kIp)->dhcp = 0;
  dp_set_gateway(pipe(kIp), cpu_to_be32(0xC0000201));
  dp_set_ipv4_dnsservers(pipe(kIp), cpu_to_be32(0xC0000235), cpu_to_be32(0xC6336435));
  sent.w32(0, kIp);
  ASSERT_EQ(issue(KNOLT_IOC_GET_IPINFO, sent), 0);
  // Starts from zeros, not from the sent pattern: with a pipe, the addresses it does not have must
  // come back as 0.
  want = Bytes(44);
  put_be32(&want[0], kIp);
  put_be32(&want[16], 0xC0000201);
  // The MTU is big-endian: 1500 is 0x05DC, so byte 20 is 0x05 and byte 21 is 0xDC.
  want[20] = 1500 >> 8;
  want[21] = 1500 & 0xFF;
  want[22] = 22;
  want[23] = 23;
  put_be32(&want[24], 0xC0000235);
  put_be32(&want[28], 0xC6336435);
  EXPECT_EQ(result(44), want);
  sent.w32(0, 16);
  EXPECT_EQ(issue(KNOLT_IOC_GET_IPINFO, sent), -ESRCH);
  EXPECT_EQ(result(44), sent.b) << "nothing written back";

  // The counter block: the interface's own counts plus its session-group
  // counters, each group at its place; 32-bit places keep the low bits.
  dslinterface* i = iface(kIp);
  // Counted on two processors' rows.
  i->rx_cpu[1] = {0xFFFFFFF0ull, 400, 4, 1};
  // Together the two rows make 0xFFFFFFF0 + 0xF = 0xFFFFFFFF packets, 1000 bytes, 7 multicast and
  // 3 broadcast. One more packet from the session group wraps the 32-bit place to 0.
  i->rx_cpu[3] = {0xF, 600, 3, 2};
  i->tx = {20, 2000, 5, 1, nullptr};
  i->snd_filtered = 1;
  i->rcv_dropped = 2;
  i->drops = 9;
  for (unsigned k = 0; k < DSLIFACE_NSGC; k++) {
    ASSERT_NE(i->sgc[k], nullptr);
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    // Each group gets one packet of a different size, 100 bytes upwards, so a group added at the
    // wrong place gives a wrong byte count.
    skb_put(skb, 100 + k);
    tezsgc_count_skb(i->sgc[k], skb);
    kfree_skb(skb);
  }
  tezsgc_value g[DSLIFACE_NSGC];
  // The expected shares are read from the counters, so the test does not depend on how many bytes
  // a counter books for a packet.
  for (unsigned k = 0; k < DSLIFACE_NSGC; k++) tezsgc_get_value(i->sgc[k], &g[k]);
  const uptr buf = img_.alloc(KNOLT_COUNTERBLOCK_LEN);
  ASSERT_EQ(issue(KNOLT_IOC_GET_COUNTERS, Rec(8).w32(0, kIp).w32(4, buf.addr)), 0);
  Bytes block(KNOLT_COUNTERBLOCK_LEN);
  img_.space()->peek(buf, block.data(), block.size());
  // Offsets below 32 are receive and use g[0] to g[2]; 32 to 63 are transmit and use g[3] to g[5].
  // From 64 on the interface's own drop counts stand alone, and the tail from 88 must be zero.
  struct {
    u32 off;
    u32 width;
    u64 want;
  } const places[] = {
      {0, 8, 1000 + g[0].bytes}, {8, 8, g[1].bytes},  {16, 4, g[2].bytes},
      {20, 4, u32(0xFFFFFFFFu + g[0].packets)},        {24, 4, 7 + g[1].packets}, {28, 4, 3 + g[2].packets},
      {32, 8, 2000 + g[3].bytes}, {40, 8, g[4].bytes}, {48, 4, g[5].bytes},
      {52, 4, 20 + g[3].packets}, {56, 4, 5 + g[4].packets},  {60, 4, 1 + g[5].packets},
      {64, 4, 1}, {68, 4, 0}, {72, 4, 0}, {76, 4, 2}, {80, 8, 9}, {88, 8, 0}, {96, 8, 0}, {104, 8, 0},
  };
  for (const auto& p : places)
    EXPECT_EQ(p.width == 8 ? get_be64(&block[p.off]) : get_be32(&block[p.off]), p.want) << "offset " << p.off;
  // Confirms that the wrap checked next really comes from adding one packet to 0xFFFFFFFF.
  EXPECT_EQ(g[0].packets, 1u);
  EXPECT_EQ(get_be32(&block[20]), 0u) << "the low 32 bits";
  // The record is good here; only the buffer it points to is unmapped, so the failure comes from
  // the final copy.
  EXPECT_EQ(issue(KNOLT_IOC_GET_COUNTERS, Rec(8).w32(0, kIp).w32(4, hole().addr)), -EFAULT);
  EXPECT_EQ(issue(KNOLT_IOC_GET_COUNTERS, Rec(8).w32(0, kEmpty).w32(4, buf.addr)), -ESRCH);
  // Without the session-group array the block would pass for the whole
  // traffic: refused instead.
  const Rec get = Rec(8).w32(0, kIp).w32(4, buf.addr);
  // The record is placed before the failure is armed, so the first allocation after that is the
  // command's own.
  at_ = img_.bytes(get.b.data(), 8, 4);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(ioctl(KNOLT_IOC_GET_COUNTERS, at_), -ENOMEM);
  // Disarmed again so that later allocations succeed.
  platform::alloc_fail_nth(0);
}

// TWAMP goes to interface 0 whatever else exists.
TEST_F(ParamCmds, TwampReachesInterfaceZero) {
  // The leading 1 is the enable flag, not an interface number; port 5000 and TTL 64 follow.
  const Rec twamp = Rec(8).w32(0, 1).w16(4, 5000).w8(6, 64);
  platform::log_clear();
  // Slot 0 is still empty here, although the fixture has other interfaces; make below fills it.
  EXPECT_EQ(issue(KNOLT_IOC_SET_TWAMP, twamp), -ESRCH);
  EXPECT_TRUE(logged_line("TWAMPReflector: no dslinterface, could not initialize twamp datapipe module."));
  // The record is copied before the interface is looked up, so -EFAULT wins even though interface
  // 0 is still missing.
  EXPECT_EQ(ioctl(KNOLT_IOC_SET_TWAMP, hole()), -EFAULT);
  EXPECT_TRUE(logged_line(
      "TWAMPReflector: copy_from_user failed, could not initialize twamp datapipe module."));
  // Interface 0 without datapipe: said at info level (the fixture fails on
  // error lines), and no error to the daemon.
  make(0, 0);
  // Clears the earlier TWAMP lines, so the next check sees only what this call logs.
  platform::log_clear();
  EXPECT_EQ(issue(KNOLT_IOC_SET_TWAMP, twamp), 0);
  EXPECT_TRUE(logged_line("TWAMPReflector: Could not add twamp datapipe module: no pipe."));
  long slot;
  {
    // The scope releases the lock before the attach below.
    KnoltVccLock l;
    slot = knolt_vcc_alloc("wan", DSLENCAP_RBE, 0, 0);
  }
  ASSERT_EQ(dslinterface_attach_vcc(iface(0), &knolt.vccs[slot]), 0);
  // The all-zero record comes second, so the defaults have to replace 5000 and 64 and cannot pass
  // as untouched state. 862 is the well-known TWAMP port and 255 the largest TTL.
  struct {
    Rec rec;
    u8 enabled;
    u16 port;
    u8 ttl;
  } const cases[] = {
      {twamp, 1, 5000, 64},
      {Rec(8), 0, 862, 255},  // 0 stands for the defaults
  };
  for (const auto& c : cases) {
    ASSERT_EQ(issue(KNOLT_IOC_SET_TWAMP, c.rec), 0);
    // Every reflector entry of the pipe has to take the same settings.
    for (const twamp_state& st : pipe(0)->twamp) {
      EXPECT_EQ(st.enabled, c.enabled);
      EXPECT_EQ(st.port, c.port);
      EXPECT_EQ(st.maxttl, c.ttl);
    }
    EXPECT_EQ(pipe(kIp)->twamp[0].enabled, 0) << "not the others";
  }
}

// Every row: short, unmapped and faulting records give -EFAULT before the
// number is looked at, and change nothing.
TEST_F(ParamCmds, BadRecordsChangeNothing) {
  expect_error_log("ripv2_startup_delay: start");  // the good manual-address record connects the IPv4 side
  // The counter command writes through its record's pointer, so its good record needs a real
  // buffer.
  const uptr buf = img_.alloc(KNOLT_COUNTERBLOCK_LEN);
  const uptr route = img_.record(20).put32(4, 1).addr();
  // Walking the table covers a new row by itself, but the callback below must then know the width
  // of its interface number and any pointer it carries.
  for (unsigned i = 0; i < knolt_param_ncmds; i++) {
    // Looked up by number instead of taken from the table, which also shows that the command can
    // be found by its number.
    const knolt_cmd* row = knolt_cmd_find(knolt_param_cmds[i].cmd);
    check_bad_records(row, [&](uptr r) {
      // The interface number at its width, the pointers valid.
      if (row->cmd == KNOLT_IOC_SET_MTU) img_.u8_at(r, kIp);
      else if (row->cmd == KNOLT_IOC_SET_STATIC_ROUTES || row->cmd == KNOLT_IOC_SET_MANUAL_ADDRESSES) img_.u16_at(r, kIp);
      else img_.u32_at(r, kIp);
      if (row->cmd == KNOLT_IOC_GET_COUNTERS) img_.ptr_at(r + 4, buf);
      // A zero here would not be the encapsulation this interface is given in the other tests.
      if (row->cmd == KNOLT_IOC_SET_ENCAP_VLAN) img_.u32_at(r + 4, DSLENCAP_RBE);
      if (row->cmd == KNOLT_IOC_SET_STATIC_ROUTES) img_.ptr_at(r + 4, route);
    });
  }
  check_short_records(knolt_param_cmds, knolt_param_ncmds);
}

}  // namespace
