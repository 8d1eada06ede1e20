// The global and service commands of "knolt" as the daemon issues them.
#include "core/knolt_ioctl_global.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/pppoefw.h"
#include "core/khotspot.h"
#include "core/knolt_global_testing.h"
#include "core/knolt_ioctl_vcc.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"
#include "ipv4/onlinecheck.h"
#include "lan/igmpcompr.h"
#include "nat/pcp_nl.h"
#include "platform/procfs.h"
#include "platform/time.h"
#include "rules/tez_clfy.h"
#include "vpn/vpn_ops.h"

namespace {

using knolt_testing::Bytes;

std::vector<std::string> standin_ops() {
  std::vector<std::string> out;
  dp_standin_call c;
  for (unsigned i = 0; dp_standin_log_get(i, &c); i++) out.push_back(std::string(c.op) + "(" + c.args + ")");
  return out;
}

// The class 'P' records queued: code and the record's number elements.
struct PEvent {
  u32 code;
  // What follows the code, in record order. The defaulted comparison covers count and order too,
  // so an extra or swapped number makes two records unequal.
  std::vector<u32> values;
  bool operator==(const PEvent&) const = default;
};

// Wraps the commands in builders that lay out user records by byte offset, so an offset here has
// to follow the command's record layout. Slots, pass-through state and queued events carry over
// from one call to the next within a test, which is why the order of calls matters in most tests
// below.
class GlobalCmds : public knolt_testing::GlobalCmdTest {
 protected:
  long value(u32 cmd, u32 v) { return ioctl(cmd, v); }
  // Puts the encapsulation at offset 0, the id at 8 and a 16-bit priority at 12. The priority is
  // fixed at 3, the value PassThroughVlanIsItsOwnCopy later expects in vlanprio. An encap of 0
  // switches tagging off.
  long vlan(u32 encap, u32 id) {
    return ioctl(KNOLT_IOC_PPPOEFW_VLAN, img_.record(16).put32(0, encap).put32(8, id).put16(12, 3).addr());
  }
  // A pass-through configuration in user memory, with a VLAN parameter
  // when `vlanid` is given.
  uptr fwcfg(u32 vlanencap = 0, u32 vlanid = 0) {
    uptr r = img_.record(88).addr();
    // The pointer at offset 4 is written just for a nonzero vlanencap, so fwcfg() describes a
    // configuration without tagging, and a vlanid given without vlanencap has no effect.
    if (vlanencap) img_.ptr_at(r + 4, img_.record(16).put32(0, vlanencap).put32(8, vlanid).addr());
    return r;
  }
  // Returns the slot number the command hands out, 0 for the first and 1 for the second, which the
  // tests then pass to START or use as an index into knolt.vccs.
  long alloc(u32 encap) {
    return ioctl(KNOLT_IOC_VCC_ALLOC, img_.record(28).text(0, 16, "fw").put32(16, encap).addr());
  }
  std::vector<PEvent> pevents() {
    std::vector<PEvent> out;
    // Taking the events also removes them from the queue. A bare events() call in a test therefore
    // discards what earlier steps queued, and the next pevents() sees just what came after it.
    for (const Bytes& e : events()) {
      // The length check has to come first, because a record shorter than that has no class byte
      // to read.
      if (e.size() < KMODCMD_OFF_CODE + 1 || e[KMODCMD_OFF_CODE] != 'P') continue;
      // Number elements (tag 0, then four bytes), the code first.
      std::vector<u32> w;
      // Stops at the first element with another tag or with fewer than five bytes left, so numbers
      // behind a different kind of element are not collected. Example: 00 00000001 00 00000009
      // after the header gives w = {1, 9}, which becomes code 1 with values {9}.
      for (size_t at = KMODCMD_HDRLEN; at + 5 <= e.size() && e[at] == 0; at += 5) w.push_back(get_be32(&e[at + 1]));
      // Without a number there is no code, and w[0] below would read an empty vector; such a
      // record is left out of the result.
      if (w.empty()) continue;
      PEvent p{w[0], std::vector<u32>(w.begin() + 1, w.end())};
      out.push_back(p);
    }
    return out;
  }
};

// Walks START through its refusals, one successful run and the release of the configuration. Slot
// 0 is the usable one; slot 1 exists just to be refused.
TEST_F(GlobalCmds, PassThroughLifeCycle) {
  ASSERT_EQ(alloc(DSLENCAP_RBE), 0);
  ASSERT_EQ(alloc(DSLENCAP_RBE), 1);
  // Set by hand: the flag alone makes START refuse the slot, with no real transport behind it.
  knolt.vccs[1].flags |= KNOLT_VCC_ATTACHED;
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), -ENOENT) << "no configuration";
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, fwcfg()), 0);
  pppoefwconfig* kept = knolt.pppoefwcfg;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_START, 16), -EINVAL);
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_START, 1), -EINVAL) << "transport attached";
  // Drops the events of the set-up so that the list compared below begins with the successful
  // START.
  events();
  ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), 0);
  EXPECT_EQ(knolt.pppoefw_vcc, &knolt.vccs[0]);
  EXPECT_EQ(knolt.pppoefw_vlancfg, nullptr) << "neither the slot nor the configuration tags";
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), -EEXIST);
  // While pass-through runs, neither a new configuration nor a null one, which would otherwise
  // release the current one, is accepted. Comparing with kept shows that the very same object is
  // still in place.
  EXPECT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, fwcfg(1, 5)), -EBUSY);
  EXPECT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, u32(0)), -EBUSY);
  EXPECT_EQ(knolt.pppoefwcfg, kept) << "the running configuration stays";
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_NACTIVE, 0), 0);
  ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_STOP, 0), 0);
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_STOP, 0), -ENOENT);
  // START and STOP queue two records each: code 0 with the slot, then code 1 whose first value is
  // 1 when running and 0 when stopped. The refused START and CONFIG calls, NACTIVE and the second
  // STOP add nothing, or the list would be longer than four.
  const std::vector<PEvent> want{{0, {0}}, {1, {1, 0, 0, 0}}, {0, {0}}, {1, {0, 0, 0, 0}}};
  EXPECT_EQ(pevents(), want);
  // Once stopped, a null address is accepted and drops the configuration, which takes START back
  // to -ENOENT.
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, u32(0)), 0);
  EXPECT_EQ(knolt.pppoefwcfg, nullptr);
  EXPECT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), -ENOENT);
  knolt.vccs[1].flags &= ~KNOLT_VCC_ATTACHED;
}

// Pass-through tags with a copy of its own: switching tagging off parks
// it, a second switch-off finds nothing, a tagged parameter brings it
// back, and after STOP nothing points at it (ASan sees any write).
TEST_F(GlobalCmds, PassThroughVlanIsItsOwnCopy) {
  ASSERT_EQ(alloc(DSLENCAP_RBE_PPPOE), 0);
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, fwcfg(1, 7)), 0);
  ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), 0);
  vlanparam* own = knolt.pppoefw_vlancfg;
  ASSERT_NE(own, nullptr);
  // Two separate objects: pass-through changes and releases its own copy, while the configuration
  // keeps the parameter it came with.
  EXPECT_NE(own, knolt.pppoefwcfg->vlancfg);
  EXPECT_EQ(own->vlanid, 7u);
  EXPECT_EQ(pppoefw_get_vlancfg(), own);
  // Discards the two records of START; want below lists just what the VLAN commands queue.
  events();
  ASSERT_EQ(vlan(0, 7), 0);
  EXPECT_EQ(knolt.pppoefw_vlancfg, nullptr);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, own);
  EXPECT_EQ(pppoefw_get_vlancfg(), nullptr);
  // The id differs from the stored 7 on purpose: had the command written to the parked copy,
  // own->vlanid would read 8.
  ASSERT_EQ(vlan(0, 8), 0);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, own);
  EXPECT_EQ(own->vlanid, 7u) << "a second switch-off changes nothing";
  // Bringing the parked copy back reuses the same allocation, so own stays valid, and it takes the
  // new id 9 and the priority 3 from the record.
  ASSERT_EQ(vlan(1, 9), 0);
  EXPECT_EQ(knolt.pppoefw_vlancfg, own);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, nullptr);
  EXPECT_EQ(own->vlanid, 9u);
  EXPECT_EQ(own->vlanprio, 3u);
  ASSERT_EQ(vlan(1, 10), 0);
  EXPECT_EQ(own->vlanid, 10u) << "in use: changed in place";
  // Four VLAN commands, two records: one when tagging goes off, with id 0, and one when it comes
  // back, with id 9 as the second value. The repeated switch-off and the change to id 10 in place
  // queue nothing.
  const std::vector<PEvent> want{{1, {1, 0, 0, 0}}, {1, {1, 9, 0, 0}}};
  EXPECT_EQ(pevents(), want);
  ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_STOP, 0), 0);
  EXPECT_EQ(knolt.pppoefw_vlancfg, nullptr);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, nullptr);
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, u32(0)), 0);
  // With neither a copy in use nor a parked one, both directions succeed and have nothing to
  // change.
  EXPECT_EQ(vlan(0, 1), 0);
  EXPECT_EQ(vlan(1, 1), 0);
  // Started again, the daemon's teardown releases the copy (the fixture's
  // leak check).
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, fwcfg(1, 7)), 0);
  ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), 0);
  // Parks the copy before the teardown, so that reopen() has to release the parked pointer and not
  // the one in use.
  ASSERT_EQ(vlan(0, 7), 0);
  reopen();
  EXPECT_EQ(knolt.pppoefw_vcc, nullptr);
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, nullptr);
}

TEST_F(GlobalCmds, AuthMessage) {
  std::string long_text(300, 'x');
  // 300 characters are stored as the first 255; an overlong message is cut, not refused. The u32
  // handed over here is the user address of the text.
  ASSERT_EQ(value(KNOLT_IOC_SET_PPPOE_AUTH_MSG, img_.text(long_text).addr), 0);
  EXPECT_EQ(std::string(pppoefw_pppoe_auth_msg()), std::string(KNOLT_PPPOE_AUTH_MSG_MAX, 'x'));
  ASSERT_EQ(value(KNOLT_IOC_SET_PPPOE_AUTH_MSG, img_.text("Welcome").addr), 0);
  EXPECT_STREQ(pppoefw_pppoe_auth_msg(), "Welcome");
  // A text that cannot be read leaves the earlier message standing, so the old one may be replaced
  // only after the copy from user memory has succeeded.
  EXPECT_EQ(value(KNOLT_IOC_SET_PPPOE_AUTH_MSG, hole().addr), -EFAULT);
  EXPECT_STREQ(pppoefw_pppoe_auth_msg(), "Welcome");
  // Address 0 removes the message: the getter then returns null, not an empty string.
  ASSERT_EQ(value(KNOLT_IOC_SET_PPPOE_AUTH_MSG, 0), 0);
  EXPECT_EQ(pppoefw_pppoe_auth_msg(), nullptr);
}

TEST_F(GlobalCmds, SwitchesAndTexts) {
  // Each row issues one command, compares its result and then looks at the state it should have
  // left. Rows run in order and build on each other: the selector 7 row expects the model number
  // stored by the row before it.
  struct {
    const char* what;
    std::function<long()> run;
    long want;
    // Returns plain true where the row has no state to look at. The TCP fast forward and open-port
    // rows pass 0 and still expect 1, since issuing those commands is itself the switch.
    std::function<bool()> took;
  } const cases[] = {
      {"reserved 9", [&] { return value(KNOLT_IOC_RESERVED_9, 0); }, -ENOSYS, [] { return true; }},
      {"reserved 138", [&] { return ioctl(KNOLT_IOC_RESERVED_138, img_.alloc(28)); }, 0, [] { return true; }},
      {"reserved 139", [&] { return ioctl(KNOLT_IOC_RESERVED_139, img_.alloc(28)); }, 0, [] { return true; }},
      {"serial number",
       [&] { return ioctl(KNOLT_IOC_SET_PRODUCTINFO, img_.record(36).put32(0, 0).text(4, 32, std::string(40, 's')).addr()); },
       0, [] { return std::string(dp_productinfo.serial_number) == std::string(31, 's'); }},
      {"model number",
       [&] { return ioctl(KNOLT_IOC_SET_PRODUCTINFO, img_.record(36).put32(0, 4).text(4, 32, "7590").addr()); }, 0,
       [] { return std::string(dp_productinfo.modelnumber) == "7590"; }},
      {"selector 7 changes nothing",
       [&] { return ioctl(KNOLT_IOC_SET_PRODUCTINFO, img_.record(36).put32(0, 7).text(4, 32, "zz").addr()); }, 0,
       [] { return std::string(dp_productinfo.modelnumber) == "7590"; }},
      {"box texts cut at their fields",
       [&] {
         // The first and third texts fill their fields without a terminator. They must come back
         // as 15 and 63 characters, the last byte of each field being given up for the terminating
         // zero.
         return ioctl(KNOLT_IOC_SET_BOXINFO, img_.record(144)
                                                 .text(0, 16, std::string(16, 'a'))
                                                 .text(16, 64, "b")
                                                 .text(80, 64, std::string(64, 'c'))
                                                 .addr());
       },
       0,
       [] {
         return std::string(dslglob.boxinfo[0]) == std::string(15, 'a') && std::string(dslglob.boxinfo[1]) == "b" &&
                std::string(dslglob.boxinfo[2]) == std::string(63, 'c');
       }},
      {"IGMP parameters kept",
       [&] { return ioctl(KNOLT_IOC_SET_IGMP_PARAMS, img_.record(12).put32(0, 3).put32(4, 2).put32(8, 125).addr()); },
       0,
       [] {
         return knolt.igmp_upstream_version == 3 && knolt.igmp_upstream_robustness == 2 &&
                knolt.igmp_upstream_query_interval == 125;
       }},
      {"debug switch, name unterminated",
       [&] { return ioctl(KNOLT_IOC_SET_DEBUG, img_.record(68).text(0, 64, std::string(64, 'q')).put32(64, 1).addr()); },
       0, [] { return true; }},
      {"masquerading range", [&] { return value(KNOLT_IOC_SET_IPMASQRANGE, 0x12345); }, 0,
       [] { return dslglob.ipmasqrange == 0x12345u; }},
      {"global flags", [&] { return value(KNOLT_IOC_SET_GLOBAL_FLAGS, 0xA); }, 0, [] { return dslglob.mode == 0xAu; }},
      {"TCP fast forward off", [&] { return value(KNOLT_IOC_DISABLE_TCPFASTFORWARD, 0); }, 0,
       [] { return knolt.disable_tcpfastforward == 1; }},
      {"open-port query", [&] { return value(KNOLT_IOC_OPENPORT_QUERY, 0); }, 0,
       [] { return knolt.openport_query_requested == 1; }},
      {"ingress shaping", [&] { return value(KNOLT_IOC_SET_INGRESS_SHAPING, 2); }, 0,
       [] { return knolt.with_ingress_shaping == 2; }},
      {"LAN priorization", [&] { return value(KNOLT_IOC_SET_LAN_PRIORIZATION, 1); }, 0,
       [] { return knolt.with_lan_priorization == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_TRUE(c.took());
  }
  // Puts back the 0xA that the global flags row wrote.
  dslglob.mode = 0;
}

// Every LAN device record's IGMP proxy takes the parameters and features.
TEST_F(GlobalCmds, LanIgmpProxies) {
  // The proxies sit in the first and the last device record with empty ones between them, so a
  // loop that misses either end, or trips over a record without a proxy, shows.
  igmpcompr* proxies[2] = {igmpcompr_init(nullptr, be32{}, 0, nullptr), igmpcompr_init(nullptr, be32{}, 0, nullptr)};
  dslglob.netifaces[0].igmp = proxies[0];
  dslglob.netifaces[NETIFACE_MAX - 1].igmp = proxies[1];
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_IGMP_PARAMS, img_.record(12).put32(0, 2).put32(4, 3).put32(8, 60).addr()), 0);
  // The features are three single bytes followed by words at offsets 4 and 8: 0xB8 in byte 1 must
  // arrive as pref_lan_tos and the 6 at offset 8 as filterflags.
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_IGMP_FEATURES,
                  img_.record(12).put8(0, 1).put8(1, 0xB8).put8(2, 1).put32(4, 1).put32(8, 6).addr()),
            0);
  for (igmpcompr* p : proxies) {
    EXPECT_EQ(p->version, 2);
    EXPECT_EQ(p->robustness, 3u);
    EXPECT_EQ(p->query_interval, 60u);
    EXPECT_EQ(p->use_tos_from_lan, 1u);
    EXPECT_EQ(p->pref_lan_tos, 0xB8u);
    EXPECT_EQ(p->enforce_ssm, 1u);
    EXPECT_EQ(p->use_filterflags, 1u);
    EXPECT_EQ(p->filterflags, 6u);
  }
  // The device records are cleared before the proxies are released, so that no record is left
  // pointing at freed memory.
  dslglob.netifaces[0].igmp = dslglob.netifaces[NETIFACE_MAX - 1].igmp = nullptr;
  for (igmpcompr* p : proxies) igmpcompr_exit(p);
}

TEST_F(GlobalCmds, SpecialInterfaces) {
  auto set = [&](u32 a, u32 b, u32 c, u32 d) {
    return ioctl(KNOLT_IOC_SET_SPECIAL_IFACES, img_.record(16).put32(0, a).put32(4, b).put32(8, c).put32(12, d).addr());
  };
  // The PCP epoch's age, IPv4 and IPv6: a new epoch starts from 0.
  const u8 v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  auto epochs = [&] { return std::make_pair(pcp_nl_epoch_of(v4), pcp_nl_epoch_of(v6)); };
  // Lets the clock move on first, so that the ages of 0 below can come just from the command
  // starting new epochs.
  platform::advance(5000);
  ASSERT_EQ(set(0, 1, 2, 3), 0);
  EXPECT_EQ(epochs(), std::make_pair(0u, 0u));
  EXPECT_EQ(log_count("knolt: nr_ipv4 0 nr_ipv6 1 nr_ipsec 2 nr_wireguard 3\n"), 1u);
  // 3000 units of the test clock make an epoch age of 3. The unchanged numbers keep both epochs
  // running, though the log line is written again.
  platform::advance(3000);
  ASSERT_EQ(set(0, 1, 2, 3), 0);
  EXPECT_EQ(epochs(), std::make_pair(3u, 3u)) << "the same numbers start no new epoch";
  EXPECT_EQ(log_count("knolt: nr_ipv4 0 nr_ipv6 1 nr_ipsec 2 nr_wireguard 3\n"), 2u);
  // One number out of range refuses the whole record, and the epochs keep their age.
  EXPECT_EQ(set(0, 1, 16, 3), -EINVAL);
  EXPECT_EQ(epochs(), std::make_pair(3u, 3u));
  // Changing the IPv4 number alone, from 0 to 5, restarts the epochs of both families.
  EXPECT_EQ(set(5, 1, 2, 3), 0);
  EXPECT_EQ(epochs(), std::make_pair(0u, 0u));
  EXPECT_EQ(dslglob.special[DSLIFACE_SPECIAL_IPV4], 5u);
  EXPECT_EQ(dslglob.special[DSLIFACE_SPECIAL_IPSEC], 2u) << "the refused 16 kept the old numbers";
}

// The first word is the address family and selects which fields count: 2 takes address and netmask
// at offsets 4 and 8, 10 takes the prefix at 12 and its length at 28. The second call leaves the
// IPv4 fields zero, so the checks would fail if it stored them as well.
TEST_F(GlobalCmds, GuestNetworkKeepsTheOtherFamily) {
  const u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 7};
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_GUESTNET,
                  img_.record(32).put32(0, 2).bytes(4, "\xc0\xa8\xb2\x00", 4).bytes(8, "\xff\xff\xff\x00", 4).addr()),
            0);
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_GUESTNET, img_.record(32).put32(0, 10).bytes(12, prefix, 16).put32(28, 64).addr()), 0);
  // The address is held in network byte order: c0 a8 b2 00 reads as 0xC0A8B200 after conversion,
  // which the view prints as 192.168.178.0.
  EXPECT_EQ(be32_to_cpu(knolt.guest_ipaddr), 0xC0A8B200u);
  EXPECT_EQ(be32_to_cpu(knolt.guest_netmask), 0xFFFFFF00u);
  EXPECT_EQ(memcmp(knolt.guest_ip6prefix, prefix, 16), 0);
  EXPECT_EQ(knolt.guest_ip6prefixlen, 64u);
  std::string text;
  ASSERT_EQ(platform::procfs_read("knolt/main/guestnets", &text), 0);
  EXPECT_EQ(text, "192.168.178.0/255.255.255.0\n2001:db8:7::/64\n");
}

TEST_F(GlobalCmds, Lisp) {
  // The first word chooses the side, nonzero for local and 0 for remote. The 0x20 at offset 8
  // shows up as the leading digits of the second argument in both logged calls.
  auto prio = [&](u32 local, u32 p) {
    return ioctl(KNOLT_IOC_SET_LISP_PRIORITY, img_.record(24).put32(0, local).put32(4, p).put8(8, 0x20).addr());
  };
  dp_standin_log_clear();
  // 17 is refused before any call reaches the LISP context, while 16 just below it is still
  // accepted.
  EXPECT_EQ(prio(1, 17), -EINVAL);
  EXPECT_TRUE(standin_ops().empty()) << "nothing set";
  ASSERT_EQ(prio(1, 16), 0);
  ASSERT_EQ(prio(0, 2), 0);
  ASSERT_EQ(value(KNOLT_IOC_SET_LISP_PER_PACKET, 1), 0);
  // The record holds just a pointer to the 84-byte section. Applying the section sets per-packet
  // mode again from its own field, so the 1 set by the command before it ends up as 0. Enabling
  // comes last, after the settings.
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_LISPCFG, img_.record(4).ptr(0, img_.record(84).put32(0, 1).addr()).addr()), 0);
  ASSERT_EQ(ioctl(KNOLT_IOC_SET_LISPCFG, img_.record(4).addr()), 0);
  // The LISP context's calls: an enabled section without lists is set up
  // whole, a missing one unconfigures.
  const std::vector<std::string> want{
      "lispctx_set_local_prio(16 20000000)", "lispctx_set_remote_prio(2 2000)", "lispctx_set_per_packet(1)",
      "lispctx_init()", "lispctx_use_rfc6834(0)", "lispctx_set_proxy_map_reply(0)",
      "lispctx_set_always_use_petr(0)", "lispctx_set_per_packet(0)", "lispctx_trace_ctrl(0)",
      "lispctx_trace_data(0)", "lispctx_set_passwd(\"***\")", "lispctx_set_enable(1)",
      "lispctx_unconfig()",
  };
  EXPECT_EQ(standin_ops(), want);
}

TEST_F(GlobalCmds, DestinationTables) {
  u8 six[16] = {0x20, 0x01, 0x0d, 0xb8};
  six[15] = 1;
  // Builds a linked list in user memory, with the next pointer at offset 0, the family at 4 and 16
  // address bytes at 8. With no addresses, first stays 0, which is the null list.
  auto list = [&](std::initializer_list<u32> v4s, bool v6) {
    uptr first{0}, prev{0};
    auto node = [&](u32 family, const u8* addr) {
      uptr n = img_.record(USER_INADDRLIST_SIZE).put32(4, family).bytes(8, addr, 16).addr();
      if (prev.addr)
        img_.ptr_at(prev, n);
      else
        first = n;
      prev = n;
    };
    for (u32 a : v4s) {
      // An IPv4 address occupies the first four of the 16 bytes in network order and the rest stay
      // zero; this is not the IPv4-mapped form.
      u8 b[16] = {};
      put_be32(b, a);
      node(2, b);
    }
    if (v6) node(10, six);
    return first;
  };
  auto cmd = [&](u32 add, uptr l) {
    return ioctl(KNOLT_IOC_SET_IPDSTTAB, img_.record(24).text(0, 16, "srv").put32(16, add).ptr(20, l).addr());
  };
  ASSERT_EQ(cmd(1, list({0x0A000001, 0x0A000002}, true)), 0);
  // The first command for a name creates its table. The pointer is kept for the rest of the test,
  // so later commands must change this table in place and not replace it.
  ipdsttab* t = tez_clfy_ipdsttab_find("srv");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 3u);
  EXPECT_EQ(tez_clfy_ipdsttab_is_in(t, cpu_to_be32(0x0A000002)), 1);
  ASSERT_EQ(cmd(0, list({0x0A000002}, false)), 0);
  EXPECT_EQ(tez_clfy_ipdsttab_is_in(t, cpu_to_be32(0x0A000002)), 0);
  EXPECT_EQ(tez_clfy_ipdsttab_is_in(t, cpu_to_be32(0x0A000001)), 1);
  ASSERT_EQ(cmd(1, uptr{0}), 0);
  EXPECT_EQ(t->count, 0u) << "no list empties the table whatever the flag";
  // Fills the table again, so that the count of 0 after the faulting list is that command's doing.
  // The fault is not reported; the command still returns 0.
  ASSERT_EQ(cmd(1, list({0x0A000009}, false)), 0);
  ASSERT_EQ(cmd(1, hole()), 0);
  EXPECT_EQ(t->count, 0u) << "a list that faults counts as none";
  tez_clfy_tables_exit();  // the fixture does not unload the module, which would free them
}

TEST_F(GlobalCmds, OnlineCheck) {
  datapipe* dp = iface_with_pipe(1, {"onlinecheck4", "onlinecheck6"});
  onlinecheck_state* st = onlinecheck_state_get(dp);
  ASSERT_NE(st, nullptr);
  // Lays down the common head, with interface at 0, family byte at 4 and operation at 8; more adds
  // what the operation needs from offset 12 on. Operation 0 sets parameters, 1 marks servers, 2
  // adds one and 3 commits.
  auto oc = [&](s32 nr, u8 family, u32 op, const std::function<void(platform::UserImage::Record&)>& more = {}) {
    platform::UserImage::Record r = img_.record(56);
    r.put32(0, u32(nr)).put8(4, family).put32(8, op);
    if (more) more(r);
    return ioctl(KNOLT_IOC_ONLINECHECK, r.addr());
  };
  // Takes byte 15 of each 16-byte address, the last one, together with the mark; the server added
  // below as 2001:db8::6 gives 6.
  auto servers = [&] {
    std::vector<std::pair<u8, u8>> v;  // first address byte of the IPv6 form, old mark
    for (const onlinecheck_dnsserver* e = st->servers; e; e = e->next) v.emplace_back(e->addr[15], e->old);
    return v;
  };
  struct {
    const char* what;
    s32 nr;
    u8 family;
    u32 op;
    long want;
  } const refused[] = {
      {"interface 16", 16, 4, 3, -ESRCH},          {"interface -1", -1, 4, 3, -ESRCH},
      {"empty interface slot", 0, 4, 3, -EINVAL},  {"operation 6", 1, 4, 6, -EINVAL},
      {"add with family 0", 1, 0, 2, -EINVAL},     {"mark with family 5", 1, 5, 1, -EINVAL},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Family 0 is refused when adding, as an address needs a definite family, but marking and
    // committing accept it below and then cover both.
    EXPECT_EQ(oc(c.nr, c.family, c.op), c.want);
  }
  // The byte after the address moves with the address length: it is at 16 behind four IPv4 bytes
  // and at 28 behind sixteen IPv6 bytes.
  ASSERT_EQ(oc(1, 4, 2, [](auto& r) { r.bytes(12, "\x09\x09\x09\x09", 4).put8(16, 1); }), 0);
  u8 six[16] = {0x20, 0x01, 0x0d, 0xb8};
  six[15] = 6;
  ASSERT_EQ(oc(1, 6, 2, [&](auto& r) { r.bytes(12, six, 16).put8(28, 1); }), 0);
  EXPECT_EQ(servers().size(), 2u);
  // Marking alone removes nothing. Both servers stay listed with old set to 1 until operation 3
  // drops them.
  ASSERT_EQ(oc(1, 0, 1, [](auto& r) { r.put8(12, 1); }), 0);
  for (auto [last, old] : servers()) EXPECT_EQ(old, 1) << "both families marked, server " << int(last);
  ASSERT_EQ(oc(1, 0, 3), 0);
  EXPECT_TRUE(servers().empty()) << "the commit drops the old ones";
  // The parameter block starts at offset 12, so its words at 8 and 16 are checkmode and
  // check_interval.
  ASSERT_EQ(oc(1, 0, 0, [](auto& r) { r.put32(12 + 8, 1).put32(12 + 16, 77); }), 0);
  EXPECT_EQ(u32(st->checkmode), 1u);
  EXPECT_EQ(u32(st->check_interval), 77u);
  expect_error_log("malloc(");  // the server record's size is the build's
  // Failing allocations are limited to this one add, which must report -ENOMEM; they are switched
  // back on before the remaining operations run.
  platform::alloc_fail_all(true);
  EXPECT_EQ(oc(1, 4, 2, [](auto& r) { r.bytes(12, "\x09\x09\x09\x08", 4); }), -ENOMEM);
  platform::alloc_fail_all(false);
  EXPECT_EQ(oc(1, 0, 4), 0);
  EXPECT_EQ(oc(1, 0, 5), 0);
}

// Every row: short, unmapped and faulting records give -EFAULT and change
// nothing; a signal while a locked row waits for the mutex changes nothing.
TEST_F(GlobalCmds, BadRecordsChangeNothing) {
  // The online check row at the end of the table names interface 1, so that interface has to
  // exist.
  iface_with_pipe(1, {"onlinecheck4", "onlinecheck6"});
  const Bytes tab = {0, 0, 0, 29, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 10, 0, 0, 0};
  const uptr table = img_.bytes(tab.data(), u32(tab.size()), 4);
  const uptr lisp = img_.record(84).addr();
  struct {
    u32 cmd;
    // Fills in what the row's record must hold; rows whose record needs nothing leave it empty.
    // Some choose values that are refused anyway, such as LISP priority 17 or special interface
    // 16.
    std::function<void(uptr)> good;
  } const rows[] = {
      {KNOLT_IOC_RESERVED_9, {}},
      {KNOLT_IOC_PPPOEFW_CONFIG, {}},
      {KNOLT_IOC_PPPOEFW_START, {}},
      {KNOLT_IOC_PPPOEFW_STOP, {}},
      {KNOLT_IOC_SET_PRODUCTINFO, [&](uptr at) { img_.u32_at(at, 9); }},
      {KNOLT_IOC_SET_BOXINFO, {}},
      {KNOLT_IOC_PPPOEFW_NACTIVE, {}},
      {KNOLT_IOC_SET_IGMP_PARAMS, [&](uptr at) { img_.u32_at(at, 2); }},
      {KNOLT_IOC_SET_IGMP_FEATURES, {}},
      {KNOLT_IOC_PPPOEFW_VLAN, {}},
      {KNOLT_IOC_SET_DEBUG, [&](uptr at) { img_.text_at(at, 64, "nosuchflag"); }},
      {KNOLT_IOC_SET_IPMASQRANGE, {}},
      {KNOLT_IOC_SET_GLOBAL_FLAGS, {}},
      {KNOLT_IOC_SET_SPECIAL_IFACES, [&](uptr at) { img_.u32_at(at, 16); }},
      {KNOLT_IOC_DISABLE_TCPFASTFORWARD, {}},
      {KNOLT_IOC_SET_LISPCFG, [&](uptr at) { img_.ptr_at(at, lisp); }},
      {KNOLT_IOC_SET_LISP_PRIORITY, [&](uptr at) { img_.u32_at(at + 4, 17); }},
      {KNOLT_IOC_SET_LISP_PER_PACKET, {}},
      {KNOLT_IOC_RESERVED_138, {}},
      {KNOLT_IOC_RESERVED_139, {}},
      {KNOLT_IOC_SET_HOTSPOTS, {}},
      {KNOLT_IOC_SET_HOTSPOT_GRE_SERVERS, [&](uptr at) { img_.text_at(at, 256, "gre.example"); }},
      {KNOLT_IOC_USE_FIRST_MATCHING_ROUTE, {}},
      {KNOLT_IOC_OPENPORT_QUERY, {}},
      {KNOLT_IOC_SET_INGRESS_SHAPING, {}},
      {KNOLT_IOC_SET_LAN_PRIORIZATION, {}},
      {KNOLT_IOC_SET_GUESTNET, {}},
      {KNOLT_IOC_SET_PPPOE_AUTH_MSG, {}},
      {KNOLT_IOC_SET_PREFIXTAB, [&](uptr at) { img_.ptr_at(at + 4, table); }},
      {KNOLT_IOC_SET_IPDSTTAB, [&](uptr at) { img_.text_at(at, 16, "nosuch"); }},
      {KNOLT_IOC_ONLINECHECK, [&](uptr at) { img_.u32_at(at, 1); img_.u32_at(at + 8, 4); }},
  };
  // Keeps the table complete: a command added to knolt_global_cmds stops the test here until it
  // gets a row.
  ASSERT_EQ(std::size(rows), knolt_global_ncmds);
  // The lookup needs the full command code, not just its number: LAN priorization and the guest
  // network both use 149 and differ in their sizes, 4 and 32, which _IOW encodes.
  for (const auto& r : rows) check_bad_records(knolt_cmd_find(r.cmd), r.good);
}

// The global view copies pass-through's VLAN parameters (in use and
// parked) while the daemon starts, retags and stops pass-through on the
// main thread: the stop frees both, so the view and the stop share a lock.
class GlobalCmdsTsan : public GlobalCmds {};
TEST_F(GlobalCmdsTsan, GlobalViewWhilePassThroughStartsAndStops) {
  ASSERT_EQ(alloc(DSLENCAP_RBE_PPPOE), 0);
  // The configuration carries a VLAN parameter so that each START creates a copy for the viewer to
  // read and STOP to free.
  ASSERT_EQ(ioctl(KNOLT_IOC_PPPOEFW_CONFIG, fwcfg(1, 7)), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread viewer([&] {
    std::string t;
    while (!stop) {
      EXPECT_EQ(platform::procfs_read("knolt/main/global", &t), 0);
      // Tells the main thread that the view has been read at least once; the rounds begin only
      // then, so that they overlap with a viewer already running.
      reads++;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_START, 0), 0);
    // Odd rounds park the copy before STOP and even rounds leave it in use, so 150 of the 300
    // stops free it from each place.
    if (i % 2) {
      ASSERT_EQ(vlan(0, 7), 0);  // the copy parked
    }
    ASSERT_EQ(value(KNOLT_IOC_PPPOEFW_STOP, 0), 0);
  }
  // Has to come before the join, since the viewer loops until it sees this flag.
  stop = true;
  viewer.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
