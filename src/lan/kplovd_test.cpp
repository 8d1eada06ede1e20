// The range extender's core: start-up and teardown, the upstream slots and
// their binding by the device notifier, the /proc views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/kplovd_testing.h"
#include "lan/guestflt.h"
#include "platform/net_namespace.h"
#include "qos/nqos.h"
#include "support/xxxmsg.h"

namespace {

using namespace kplovd_testing;

// The tests start from the state the fixture sets up, name slots with slot(), create devices with
// dev() and bind the two with kplovd_upstream_register() or through the notifier. Results are read
// back mostly as /proc text, so the exact wording and column widths of the views are part of what
// is checked. Slots, roles, counters and the shutdown flag all live in the shared kplovd object,
// which is why some tests reset parts of it by hand or take kplovd_lock() before changing routes
// or roles.
class Kplovd : public KplovdTest {};

// Builds one row of the stats view: the label padded to 24 columns, a space, the value
// right-aligned in 10. The longest label used here, "local destined looped tx", is exactly 24
// characters, so the values stay in line.
std::string line24(const char* label, long v) {
  char b[80];
  snprintf(b, sizeof b, "%-24s %10ld\n", label, v);
  return b;
}

TEST_F(Kplovd, ViewsAfterStart) {
  std::string want;
  for (const char* l : {"shutdown:", "nstations:", "mcbytes:", "mcpackets:", "nmacroutes:", "non mat tx packets:",
                        "non mat rx packets:", "dropped rx", "dropped tx", "local destined looped tx"})
    want += line24(l, 0);
  want += "\n" + line24("n_register_ether:", 0) + line24("n_unregister_ether:", 0) + "\n";
  for (const char* l : {"n_macroute_add:", "n_macroute_del:", "n_macroute_flush:", "n_macroute_set_default:",
                        "n_macroute_set_igmp:", "n_sta_up:", "n_sta_down:"})
    want += line24(l, 0);
  EXPECT_EQ(proc("stats"), want);
  EXPECT_EQ(proc("global"),
            "Local MAC:                <00:00:00:00:00:00>\n"
            "PPPoE MAC:                <00:00:00:00:00:00>\n"
            "Inactive station timeout: 02:00 minutes \n"
            "IPv4 address timeout:     20:00 minutes \n"
            "IPv6 timeout:             20:00 minutes \n"
            "XID timeout:              30 seconds \n");
  EXPECT_EQ(proc("upstreams"), "");
  EXPECT_EQ(proc("stations"), "");
  EXPECT_EQ(proc("macroutes"), "");
  // The order counts as well as the names, since whole vectors are compared; the trailing slash
  // marks a directory.
  std::vector<std::string> names;
  ASSERT_EQ(platform::procfs_list("knolt/kplovd", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"stations", "upstreams", "macroutes", "stats", "global", "igmpcompr/"}));
  EXPECT_EQ(log_count("Initialisation of kplovd:kplovdtimer [OK]"), 1u);
  EXPECT_NE(kplovd.ticktimer, nullptr);
}

TEST_F(Kplovd, TeardownMessagesAndNothingLeft) {
  net_device* d = dev("wl0", 1);
  slot("wl0");
  ASSERT_EQ(kplovd_upstream_register(kplovd_upstream_find("wl0")), 0);
  // Only the table's reference remains after this put, so the teardown starts with a bound slot
  // and a live station to release.
  kplovd_station_put(station(1));
  exit_now();
  EXPECT_EQ(log_count("kplovd: Deinitialisation ..."), 1u);
  EXPECT_EQ(log_count("kplovd: Deinitialisation [OK]"), 1u);
  EXPECT_FALSE(platform::procfs_exists("knolt/kplovd"));
  // The slots' hooks went with the component: QoS no longer lists the device.
  nqos_fastrecv_stats st;
  EXPECT_FALSE(nqos_fastrecv_get_stats(d, &st));
  EXPECT_EQ(kplovd_memcaches[0].cache, nullptr);
}

// Makes the nth allocation of kplovd_init() fail, for n = 1, 2, 3 and so on, until a start
// succeeds. Each failed start must return the same -5 (EIO) and leave neither a /proc directory
// nor an allocation behind, whichever step it stopped at.
TEST_F(Kplovd, FailingRowUndoesTheEarlierOnes) {
  exit_now();
  // Taken with the component stopped, so it is the level every failed start has to come back to.
  const size_t live = live_allocations();
  expect_error_log("[FAIL]");
  expect_error_log("failed");
  int failures = 0;
  for (u64 n = 1; n < 200; n++) {
    platform::alloc_fail_nth(n);
    int r = kplovd_init();
    // Disarmed before the checks, so that their own allocations cannot fail.
    platform::alloc_fail_nth(0);
    if (r == 0) {
      kplovd_exit();
      break;
    }
    failures++;
    EXPECT_EQ(r, -5) << n;
    EXPECT_FALSE(platform::procfs_exists("knolt/kplovd")) << n;
    EXPECT_EQ(live_allocations(), live) << n << "\n" << live_report();
  }
  // One failure is counted per n before the first success, so this asks for at least five
  // allocations whose failure stops the start.
  EXPECT_GE(failures, 5);
  EXPECT_EQ(live_allocations(), live);
}

// Binding a slot by command or at its device's registration.
TEST_F(Kplovd, SlotBinding) {
  struct Case {
    const char* what;
    bool before;               // the device exists before the slot is named
    void (*setup)(net_device*);
    int result;                // of the explicit binding (before) or none
    const char* view;
  } cases[] = {
      {"Ethernet first", true, setup_ether, 0, "wl0 02:00:00:00:00:07 (up,default+mc,mat)\n"},
      {"slot first", false, setup_ether, -19, "wl0 02:00:00:00:00:07 (up,default+mc,mat)\n"},
      {"not Ethernet first", true, setup_ppp, -5, "wl0 00:00:00:00:00:00 (down,mat,dev gone)\n"},
      {"not Ethernet later", false, setup_ppp, -19, "wl0 00:00:00:00:00:00 (down,mat,dev gone)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net_device* d = nullptr;
    if (c.before) d = dev("wl0", 7, c.setup);
    kplovd_upstream* s = slot("wl0");
    // With the device present this call decides the outcome: 0 for Ethernet, -5 (EIO) for another
    // type. Without it the answer is -19 (ENODEV), but the slot keeps its name and the later
    // registration of the device can bind it.
    EXPECT_EQ(kplovd_upstream_register(s), c.result);
    if (!c.before) {
      EXPECT_EQ(proc("upstreams"), "wl0 00:00:00:00:00:00 (down,mat,dev gone)\n");
      d = dev("wl0", 7, c.setup);
    }
    EXPECT_EQ(proc("upstreams"), c.view);
    // Only the Ethernet cases get here with a device; binding such a slot again answers -16
    // (EBUSY).
    if (s->dev) {
      EXPECT_EQ(kplovd_upstream_register(s), -16);
    }
    gone(d);
    EXPECT_EQ(s->dev, nullptr);
    // Frees the slot and clears both roles, so the next case again binds the first upstream and
    // sees it become the default.
    memset(s, 0, sizeof *s);
    kplovd.default_upstream = kplovd.mc_upstream = nullptr;
  }
  EXPECT_EQ(kplovd_upstream_register(slot("none")), -19);
  EXPECT_EQ(kplovd_upstream_find(""), nullptr);
  // The loop's last memset left slot 0 free, so "none" took it, and the failed binding did not
  // remove the name.
  EXPECT_EQ(kplovd_upstream_find("none"), &kplovd.upstreams[0]);
}

TEST_F(Kplovd, BindingWithoutFreeReceiveHookAnswersNoMemory) {
  std::vector<net_device*> others;
  int taken = 0;
  for (int i = 0; i < NQOS_FASTRECV_MAX; i++) {
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "q%d", i);
    net_device* o = dev(name, u8(0x40 + i));
    if (nqos_add_fastrecv_hook(o, recvhook, nullptr) == 0) taken++;
    others.push_back(o);
  }
  // Every hook place must be held by another device, or the binding below would succeed.
  ASSERT_EQ(taken, NQOS_FASTRECV_MAX);
  dev("wl0", 1);
  kplovd_upstream* s = slot("wl0");
  expect_error_log("nqos_add_fastrecv_hook(wl0): failed");
  // A binding that fails at the hook with -12 (ENOMEM) must leave the slot as it was, with no
  // device and no default role.
  EXPECT_EQ(kplovd_upstream_register(s), -12);
  EXPECT_EQ(s->dev, nullptr);
  EXPECT_EQ(kplovd.default_upstream, nullptr);
  EXPECT_EQ(proc("upstreams"), "wl0 00:00:00:00:00:00 (down,mat,dev gone)\n");
  for (net_device* o : others) nqos_del_fastrecv_hook(o);
  // The same slot binds once places are free, so the failed attempt left nothing that blocks a
  // retry.
  EXPECT_EQ(kplovd_upstream_register(s), 0);
}

TEST_F(Kplovd, UpDownFollowTheDevice) {
  net_device* d = dev("wl0", 1);
  kplovd_upstream* s = slot("wl0", 1);
  ASSERT_EQ(kplovd_upstream_register(s), 0);
  EXPECT_EQ(s->up, 1u);
  // Closing and opening run under the rtnl lock, as the kernel requires of callers.
  rtnl_lock();
  dev_close(d);
  rtnl_unlock();
  // Closing only changes the up state: the slot keeps its device and its roles, hence no "dev
  // gone".
  EXPECT_EQ(proc("upstreams"), "wl0 02:00:00:00:00:01 (down,default+mc,wds)\n");
  rtnl_lock();
  dev_open(d);
  rtnl_unlock();
  EXPECT_EQ(s->up, 1u);
}

// Unregistering the device of the default and multicast upstream: its
// routes go and both roles move to the first other slot with a device.
TEST_F(Kplovd, UnregisterMovesTheRoles) {
  net_device* d0 = dev("wl0", 1);
  dev("wl1", 2);
  dev("wl2", 3);
  kplovd_upstream* s0 = slot("wl0");
  kplovd_upstream* s1 = slot("wl1");
  slot("wl2");
  ASSERT_EQ(kplovd_upstream_register(s0), 0);
  ASSERT_EQ(kplovd_upstream_register(s1), 0);  // wl2 is left without device
  EXPECT_EQ(kplovd_upstream_register(s1), -16);
  auto a = mac(1), b = mac(2);
  kplovd_lock();
  kplovd_macroute_set_igmp(s0);
  ASSERT_EQ(kplovd_macroute_add(a.data(), s0), 0);
  ASSERT_EQ(kplovd_macroute_add(b.data(), s1), 0);
  kplovd_unlock();
  // "default,mc" shows a multicast upstream set explicitly, here the same slot; "default+mc"
  // appears when none is set and the default carries multicast too.
  EXPECT_EQ(proc("upstreams"),
            "wl0 02:00:00:00:00:01 (up,default,mc,mat)\n"
            "wl1 02:00:00:00:00:02 (up,mat)\n"
            "wl2 00:00:00:00:00:00 (down,mat,dev gone)\n");
  // Empties the flush log, so that it later holds only what the unregistration causes.
  platform::tez_pa::reset();
  gone(d0);
  EXPECT_EQ(proc("upstreams"),
            "wl0 02:00:00:00:00:01 (down,mat,dev gone)\n"
            "wl1 02:00:00:00:00:02 (up,default,mc,mat)\n"
            "wl2 00:00:00:00:00:00 (down,mat,dev gone)\n");
  // Only the route through wl0 is gone; the one through wl1 stays.
  EXPECT_EQ(proc("macroutes"), "02:11:22:33:44:02 wl1\n");
  // Both roles moved away from wl0: its sessions flushed for each and once
  // after the routes went (wl0 has no accelerator port: id -1).
  EXPECT_EQ(platform::tez_pa::flush_log(), (std::vector<std::string>{"pid -1", "pid -1", "pid -1"}));
}

size_t guestflt_entries() {
  size_t n = 0;
  // The walk calls the lambda per entry and hands &n through as arg, so n ends as the number of
  // entries.
  guestflt_devtable_walk([](u32, int, const net_device*, u32, void* arg) { ++*static_cast<size_t*>(arg); }, &n);
  return n;
}

// The notifier tells the guest filter of registrations, renames (a device
// is typed by its name) and unregistrations, of the initial namespace only.
TEST_F(Kplovd, NotifierTellsTheGuestFilter) {
  net_device* d = dev("guest0", 1);
  EXPECT_EQ(fltdev_devtype(d), u32(FLTDEV_GUEST));
  rtnl_lock();
  // Closed first because the kernel can refuse to rename an interface that is up.
  dev_close(d);
  ASSERT_EQ(dev_change_name(d, "lan5"), 0);
  rtnl_unlock();
  EXPECT_EQ(fltdev_devtype(d), u32(FLTDEV_NORMAL));
  // Still one entry: the rename retyped the existing one and did not add a second.
  EXPECT_EQ(guestflt_entries(), 1u);
  net* ns = platform::net_create("rex113");
  ASSERT_NE(ns, nullptr);
  dev_net_set(d, ns);
  // Sent by hand while the device sits in another namespace; the entry must survive it.
  call_netdevice_notifiers(NETDEV_UNREGISTER, d);
  EXPECT_EQ(guestflt_entries(), 1u);
  // Moved back before gone(), whose unregistration would otherwise be ignored too and leave the
  // entry in the table.
  dev_net_set(d, &init_net);
  EXPECT_EQ(platform::net_destroy(ns), 0);
  gone(d);
  EXPECT_EQ(guestflt_entries(), 0u);
}

// The receive hook drops while the component is going away.
TEST_F(Kplovd, FramesAfterShutdownAreDroppedAndCounted) {
  kplovd.shutdown = 1;
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  // The hook takes the buffer over; the test does not free it.
  recvhook(&kplovd.upstreams[0], skb);
  // Matching the whole row checks the value too: one frame, so exactly 1.
  EXPECT_NE(proc("stats").find(line24("dropped rx", 1)), std::string::npos);
  EXPECT_NE(proc("stats").find(line24("shutdown:", 1)), std::string::npos);
}

}  // namespace
