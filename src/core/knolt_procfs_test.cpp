// The core's /proc texts, exactly.
#include "core/knolt_procfs.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "platform/procfs.h"
#include "platform/testing/module_test.h"
#include "support/kmod_procfs.h"
#include "vpn/ipsecassoc.h"

namespace {

using platform::testing::print_to_string;

// A failed read is only a non-fatal expectation, so the caller still gets a string back and its
// own comparison runs as well; the path in the message tells which file could not be read.
std::string cat(const char* path) {
  std::string t;
  EXPECT_EQ(platform::procfs_read(path, &t), 0) << path;
  return t;
}

// Takes the fields in the order of the struct, with prio and tos left at 0 for the encapsulations
// whose text prints neither.
vlanparam vp(s32 encap, s32 tagtype, u32 id, u16 prio = 0, u16 tos = 0) {
  return vlanparam{encap, tagtype, id, prio, tos};
}

// The tests work on the module's global record, so whatever a test puts there must be undone
// either in its own body or in TearDown before the next one starts.
class KnoltProcfs : public platform::testing::ModuleTest {
 protected:
  void TearDown() override {
    // The slots are freed while the module is still set up, hence before the base class's
    // TearDown. The mutex is taken anew for each slot.
    for (auto& v : knolt.vccs) {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(&v);
    }
    // iface_ dies with the fixture, so the global table must not keep its address; an entry that
    // points elsewhere is left alone.
    if (dslglob.ifaces[0] == &iface_) dslglob.ifaces[0] = nullptr;
    ipsecassoc_set_killswitch(0, 0, 0);
    ModuleTest::TearDown();
  }
  // Slots 0 and 1 in sync group 1, then "x" in group 0 as slot 2: an ATM
  // VCC 1/32 with RBE, attached.
  knolt_vcc* atm_slot_2() {
    // The lock ends with this function, which matters because show_vcc takes the same mutex for
    // its copy. The expected results 0, 1 and 2 are slot indexes, so the helper needs an empty
    // slot table. The third argument is the sync group and the last one the suffix of the printed
    // name: "a", 1, 1 shows up as "a_1" with "sg 1".
    MutexGuard g(&knolt_vcc_mutex);
    EXPECT_EQ(knolt_vcc_alloc("a", DSLENCAP_PPPOE, 1, 0), 0);
    EXPECT_EQ(knolt_vcc_alloc("a", DSLENCAP_PPPOE, 1, 1), 1);
    EXPECT_EQ(knolt_vcc_alloc("x", DSLENCAP_RBE, 0, 0), 2);
    knolt_vcc* v = &knolt.vccs[2];
    v->kind = KNOLT_VCC_KIND_ATM;
    v->vpi = 1;
    v->vci = 32;
    knolt_vcc_attached(v);
    return v;
  }
  void set_vlans(knolt_vcc* v, const vlanparam* inner, const vlanparam* outer) {
    vlanparam *i = nullptr, *o = nullptr;
    // Works on clones made before the mutex is taken, so the caller's structs can be plain locals.
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(knolt_clone_vlanparams(inner, outer, &i, &o), 0);
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_set_vlanparams(v, i, o);
  }
  dslinterface iface_{};
};

TEST_F(KnoltProcfs, TheFilesOfTheThreeDirectories) {
  std::vector<std::string> names;
  // The same vector serves both listings. The second comparison expects a single name, so it also
  // relies on procfs_list replacing the old contents.
  ASSERT_EQ(platform::procfs_list("knolt/main", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"vccs", "vccinfo_for_uimod_rrd", "sync_groups", "ctimer",
                                              "ctimer_overview", "cmemstack", "guestnets", "global"}));
  ASSERT_EQ(platform::procfs_list("knolt/vpn", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"killswitch"}));
  EXPECT_TRUE(platform::procfs_is_dir("knolt/ipsecbridge"));
  EXPECT_FALSE(platform::procfs_is_writable("knolt/main/global"));
  knolt_procfs_files_unsetup();
  EXPECT_FALSE(platform::procfs_exists("knolt/main"));
  EXPECT_TRUE(platform::procfs_exists("knolt/vpn/killswitch"));  // goes with the root
}

TEST_F(KnoltProcfs, ADirectoryThatCannotBeMadeIsLoggedAndSkipped) {
  // All three names are taken now: the second set-up makes none of them.
  expect_error_log("knoltmod: kmod_procfs_add_module(");
  // Drops what the fixture's own set-up logged, so that the comparison sees the lines of the
  // second set-up alone.
  platform::log_clear();
  // The result is 0 although no directory could be made: missing /proc files do not stop the
  // module from loading.
  EXPECT_EQ(knolt_procfs_files_setup(), 0);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"<2>knoltmod: kmod_procfs_add_module(main) failed\n",
                                                   "<2>knoltmod: kmod_procfs_add_module(ipsecbridge) failed\n",
                                                   "<2>knoltmod: kmod_procfs_add_module(vpn) failed\n"}));
  EXPECT_EQ(knolt.procdir_main, nullptr);
  // The first set-up's files are still there and go with the root.
  EXPECT_TRUE(platform::procfs_exists("knolt/main/global"));
}

// The id is cut to 12 bits: 0x1007 & 0xFFF gives 7, while 4095 is the largest that passes
// unchanged. Tag types 0, 1 and 2 print as 0x8100, 0x88a8 and 0x0000. Encapsulation 6 has no mode
// word, so its text ends after the bracket.
TEST_F(KnoltProcfs, VlanParameterTexts) {
  struct Case {
    vlanparam v;
    const char* want;
  } cases[] = {
      {vp(0, 0, 7), " vlan 7 (0x8100) none"},
      {vp(1, 1, 0x1007, 5), " vlan 7 (0x88a8) prio 5"},
      {vp(2, 2, 4095), " vlan 4095 (0x0000) classprio"},
      {vp(3, 0, 1), " vlan 1 (0x8100) pelk"},
      {vp(4, 0, 2, 6, 184), " vlan 2 (0x8100) prio 6 tos 184"},
      {vp(5, 0, 3), " vlan 3 (0x8100) queuenumber"},
      {vp(6, 0, 4), " vlan 4 (0x8100)"},
  };
  for (const Case& c : cases) {
    // A new string for each case, because the printer appends to the one passed as its context.
    std::string t;
    print_vlanparam(&c.v, print_to_string, &t);
    EXPECT_EQ(t, c.want);
  }
}

TEST_F(KnoltProcfs, SlotLinesWithParametersAndInterfaces) {
  // In order: group number, with_pppoefw, insync, then a last field that these texts do not show.
  // Group 0 is in sync before slot 2 is attached, so that slot reads "sync up" while slots 0 and 1
  // in group 1 read "nosync".
  knolt.syncgroups[0] = {0, 0, 1, 1};
  knolt_vcc* v = atm_slot_2();
  EXPECT_EQ(cat("knolt/main/vccs"),
            "  0: a_0         : alloc PPPoE sg 1 nosync\n"
            "  1: a_1         : alloc PPPoE sg 1 nosync\n"
            "  2: x_0         : adsl   attached vcc 1,32 RBE sg 0 sync up\n");
  vlanparam in = vp(1, 0, 7, 3), out = vp(4, 1, 100, 2, 16);
  set_vlans(v, &in, &out);
  iface_.number = 0;
  snprintf(iface_.name, sizeof(iface_.name), "internet");
  {
    // show_vcc copies the receiver list under the read side of this lock, so a change to the list
    // needs the write side.
    WriteLockBh g(&v->receivers_lock);
    v->receivers = &iface_;
  }
  v->mcupstream = 1;
  std::string t;
  show_vcc(v, print_to_string, &t);
  EXPECT_EQ(t,
            "  2: x_0         : adsl   attached vcc 1,32 RBE mcupstream sg 0 sync up\n"
            "  2: vlan 7 (0x8100) prio 3\n"
            "  2: outer vlan 100 (0x88a8) prio 2 tos 16\n"
            "  2: interfaces internet\n");
  // Sync lost: no up/down word; the line goes down with the group.
  knolt.syncgroups[0].insync = 0;
  // Clears the one bit and keeps the others, which is why the slot still prints "attached" below.
  __atomic_fetch_and(&v->flags, ~KNOLT_VCC_UP, __ATOMIC_RELAXED);
  v->mcupstream = 0;
  {
    WriteLockBh g(&v->receivers_lock);
    // Without receivers the "interfaces" line is left out altogether, as the sync group text below
    // expects.
    v->receivers = nullptr;
  }
  t.clear();
  show_vcc(v, print_to_string, &t);
  // Compares the first line only; the VLAN parameters are still set and follow it.
  EXPECT_EQ(t.substr(0, t.find('\n')), "  2: x_0         : adsl   attached vcc 1,32 RBE sg 0 nosync");
  // Slots 0 and 1 are missing here because they belong to group 1, which is not in use and so not
  // printed.
  EXPECT_EQ(cat("knolt/main/sync_groups"),
            "0: with_pppoefw=0 nosync\n"
            "     2: x_0         : adsl   attached vcc 1,32 RBE sg 0 nosync\n"
            "  2: vlan 7 (0x8100) prio 3\n"  // the blanks come before the first line only
            "  2: outer vlan 100 (0x88a8) prio 2 tos 16\n");
  knolt.syncgroups[3] = {3, 1, 1, 0};
  knolt.syncgroups[4] = {-1, 0, 1, 0};  // unused: not shown
  // Cuts the text from the first "3:" to its end, so anything printed after group 3, such as group
  // 4, would fail the comparison. Were group 3 missing, find would return npos and substr would
  // throw.
  EXPECT_EQ(cat("knolt/main/sync_groups").substr(cat("knolt/main/sync_groups").find("3:")),
            "3: with_pppoefw=1 sync\n");
}

TEST_F(KnoltProcfs, OnlineMonitorSlotsAreListed) {
  EXPECT_EQ(cat("knolt/main/vccinfo_for_uimod_rrd"), "");
  atm_slot_2();
  // Of the three slots only a_1 gives a line; neither a_0 nor the attached x_0 is listed.
  EXPECT_EQ(cat("knolt/main/vccinfo_for_uimod_rrd"), "onlinemonitor_a_1\n");
}

TEST_F(KnoltProcfs, GuestNetsAndKillSwitch) {
  // Stored in network byte order. 0xC0A8B300 reads byte by byte as 192, 168, 179, 0.
  knolt.guest_ipaddr = cpu_to_be32(0xC0A8B300);
  knolt.guest_netmask = cpu_to_be32(0xFFFFFF00);
  // The eight bytes not given are zero and become the "::". The third group is a lone zero and
  // stays "0", and the fourth, 0x0010, loses its leading zeros.
  const u8 p[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0x10};
  memcpy(knolt.guest_ip6prefix, p, 16);
  knolt.guest_ip6prefixlen = 64;
  EXPECT_EQ(cat("knolt/main/guestnets"), "192.168.179.0/255.255.255.0\n2001:db8:0:10::/64\n");
  // The inactive state is a single line with one blank before the value; the active one has three
  // lines with aligned values, so the two need separate texts.
  EXPECT_EQ(cat("knolt/vpn/killswitch"), "Killswitch active: false\n");
  ipsecassoc_set_killswitch(1, 2, 4);
  EXPECT_EQ(cat("knolt/vpn/killswitch"),
            "Killswitch active:     true\n"
            "Killswitch vpnproto:   wireguard\n"
            "Killswitch tunneltype: fulltunnel-killswitch\n");
}

// Every row of the global record of a freshly loaded module, in order.
TEST_F(KnoltProcfs, GlobalOfAFreshModule) {
  // The user and misc devices have dynamic majors.
  ASSERT_GT(knolt.knolt_user_major, 0);
  ASSERT_GT(knolt.knolt_misc_major, 0);
  // Pads the name to 33 columns behind an indent of three, like the other indented rows:
  // "knolt_user_major" has 16 characters and gets 17 blanks. A name longer than 33 would wrap the
  // unsigned subtraction.
  auto major = [](const char* name, int m) {
    return "   " + std::string(name) + std::string(33 - strlen(name), ' ') + std::to_string(m) + "\n";
  };
  // The majors are spliced in from the live record, the rest is literal. Headings are padded to
  // the value column too, so their trailing blanks count. "ipbridge_dev" appears twice, first as
  // the device and then as the packet count.
  EXPECT_EQ(cat("knolt/main/global"),
            "no forward                       0\n"
            "secondtimer                      1.000/1.000 periodic\n"
            "secondcount                      0\n"
            "cursecs                          0\n"
            "work                             0\n"
            "registered                       0\n"
            "net_attached                     0\n"
            "Major numbers                    \n"
            + major("knolt_user_major", knolt.knolt_user_major) + major("knolt_misc_major", knolt.knolt_misc_major) +
            "PPPoE Forwarding                 \n"
            "   pppoefwcfg                       not set\n"
            "   pppoefw_vcc                      not set\n"
            "   pppoefw_vlancfg                  not set\n"
            "   pppoefw_saved_vlancfg            not set\n"
            "IPBridge                         \n"
            "   ipbridgecfg                      not set\n"
            "   ipbridge_dev                     not set\n"
            "   ipbridge_vcc                     not set\n"
            "   ipbridge_igmp_vcc                not set\n"
            "   ipbridge_dev                     0 pakets\n"
            "   ipbridge_vlancfg                 not set\n"
            "Special VCCs                     \n"
            "   cpmacwan_vcc                     not set\n"
            "   tty_vcc                          not set\n"
            "ADSL VCCs                        \n"
            "   adsltxcnt                        0\n"
            "   adsltxbytes                      0\n"
            "IGMP                             \n"
            "   igmp_upstream_version            0\n"
            "   igmp_upstream_robustness         0\n"
            "   igmp_upstream_query_interval     0\n"
            "disable_tcpfastforward           0\n"
            "rtprunning                       0\n"
            "lastrtptime                      0\n"
            "bridge_recv_mc_packets           0\n"
            "bridge_recv_mc_bytes             0\n"
            "local_proxy_ipv6                 ::\n"
            "openport_query_requested         0\n"
            "with_ingress_shaping             0\n"
            "with_lan_priorization            0\n");
}

// Set values: slots by number and name, parameters, and u32 values beyond
// 2^31 printed unsigned.
TEST_F(KnoltProcfs, GlobalWithValues) {
  knolt_vcc* v = atm_slot_2();
  knolt.pppoefw_vcc = v;
  // These two live on the stack while the global record points at them, so the pointers must be
  // cleared before the test returns.
  vlanparam saved = vp(1, 0, 10, 1), bridge = vp(2, 1, 20);
  knolt.pppoefw_vlancfg_saved = &saved;
  knolt.ipbridge_vlancfg = &bridge;
  knolt.tty_vcc = &knolt.vccs[0];
  knolt.ipbridge_packets = 12;
  // 0xF0000000 is 4026531840; printed as a signed 32-bit number it would come out as -268435456.
  knolt.lastrtptime = 0xF0000000u;
  knolt.igmp_upstream_query_interval = 125;
  std::string t = cat("knolt/main/global");
  // The text is already in t, so the pointers can go before the checks, and a failing check cannot
  // leave them behind.
  knolt.pppoefw_vcc = nullptr;
  knolt.pppoefw_vlancfg_saved = nullptr;
  knolt.ipbridge_vlancfg = nullptr;
  // Each row is looked up on its own, so neighbouring rows do not matter. The newline at the end
  // of each pins the whole value: "12 pakets" followed by more text would not match.
  for (const char* line : {
           "   pppoefw_vcc                      2 x_0\n",
           "   pppoefw_saved_vlancfg            vlan 10 (0x8100) prio 1\n",
           "   ipbridge_dev                     12 pakets\n",
           "   ipbridge_vlancfg                 vlan 20 (0x88a8) classprio\n",
           "   tty_vcc                          0 a_0\n",
           "lastrtptime                      4026531840\n",
           "   igmp_upstream_query_interval     125\n",
       })
    EXPECT_NE(t.find(line), std::string::npos) << line << t;
}

}  // namespace
