// The route list of a pipe: order, replacement, suppression, lookup, walk.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "platform/sched.h"

namespace {

using namespace dptest;

// Widens each byte to u32 before shifting, so that a first byte above 127 is not shifted into the
// sign bit of an int. The result is in network byte order.
be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

std::string txt(be32 v) { return ipaddr2str(v); }

int collect(datapipe*, s32 proto, be32 net, u32 len, be32 gw, void* a, void*, void*) {
  static_cast<std::vector<std::string>*>(a)->push_back(std::to_string(proto) + " " + txt(net) + "/" +
                                                        std::to_string(len) + " via " + txt(gw));
  return 0;
}
// Counts its calls in the first argument and fails on the second. A negative result must end the
// walk and become its return value.
int stop_at_second(datapipe*, s32, be32, u32, be32, void* a, void*, void*) {
  return ++*static_cast<int*>(a) == 2 ? -7 : 0;
}

// The owner reports routes to user space from its function, which may
// sleep or change the list: it runs without the routes lock.
struct Unlocked {
  datapipe* dp;
  int calls = 0;
  // Calls that came in while the routes lock was held; must stay 0.
  int locked = 0;
  // Calls made without the routes lock but still in a context that may not sleep; must stay 0 as
  // well.
  int atomic = 0;
};
int check_unlocked(datapipe* dp, s32, be32, u32, be32, void* a, void*, void*) {
  auto* u = static_cast<Unlocked*>(a);
  u->calls++;
  // Returns before the clear further down, which takes the same lock and would hang the test
  // instead of failing it.
  if (spin_is_locked(&dp->routes_lock)) {
    u->locked++;
    return 0;
  }
  if (in_atomic()) u->atomic++;
  // Changing the list from inside the walk does not disturb it.
  if (u->calls == 1) dp_clear_routes(dp, DP_ROUTE_STATIC);
  return 0;
}

class DpRouteTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    dp_ = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  }
  void TearDown() override {
    dp_destroy(dp_);  // frees whatever routes are left
    DpTest::TearDown();
  }
  // Also checks that the walk's return value equals the number of calls made, so each test that
  // uses it covers the count as well.
  std::vector<std::string> walk() {
    std::vector<std::string> out;
    const int calls = dp_walk_routes(dp_, collect, &out, nullptr, nullptr);
    EXPECT_EQ(calls, int(out.size()));
    return out;
  }
  datapipe* dp_ = nullptr;
};

using V = std::vector<std::string>;

TEST_F(DpRouteTest, OrderAndReplacement) {
  // The null vector is harmless because collect is not reached: the pipe has neither routes nor an
  // address of its own yet.
  EXPECT_EQ(dp_walk_routes(dp_, collect, nullptr, nullptr, nullptr), 0);  // nothing, no call
  const be32 A = ip(10, 9, 9, 1), B = ip(10, 9, 9, 2);
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, A, DP_ROUTE_STATIC);
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, B, DP_ROUTE_STATIC);  // replaces the gateway
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, A, DP_ROUTE_DHCP);    // a second entry behind
  dp_add_route(dp_, ip(10, 1, 2, 3), 16, A, DP_ROUTE_RIPV2);  // stored masked
  dp_add_route(dp_, ip(9, 0, 0, 0), 8, A, DP_ROUTE_HOST);
  dp_add_route(dp_, ip(1, 2, 3, 4), 40, B, DP_ROUTE_HOST);    // /32
  dp_add_route(dp_, ip(0, 0, 0, 0), 0, B, DP_ROUTE_STATIC);
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, B, DP_ROUTE_STATIC - 1);  // lower proto first
  EXPECT_EQ(walk(), (V{"5 1.2.3.4/32 via 10.9.9.2", "3 10.1.0.0/16 via 10.9.9.1", "5 9.0.0.0/8 via 10.9.9.1",
                       "0 10.0.0.0/8 via 10.9.9.2", "1 10.0.0.0/8 via 10.9.9.2", "2 10.0.0.0/8 via 10.9.9.1",
                       "1 0.0.0.0/0 via 10.9.9.2"}));
  EXPECT_EQ(dp_->routes->mask, cpu_to_be32(0xFFFFFFFFu));

  // Deletion compares the network as given; proto 0 matches any.
  EXPECT_EQ(dp_del_route(dp_, ip(10, 1, 2, 3), 16, 0), -1);
  // Network and length match here, but the entry belongs to RIPv2, so naming another proto removes
  // nothing.
  EXPECT_EQ(dp_del_route(dp_, ip(10, 1, 0, 0), 16, DP_ROUTE_STATIC), -1);
  EXPECT_EQ(dp_del_route(dp_, ip(10, 1, 0, 0), 16, 0), 0);
  EXPECT_EQ(dp_del_route(dp_, ip(10, 0, 0, 0), 8, DP_ROUTE_DHCP), 0);
  // Removes both host routes in one call, although their prefix lengths differ and they do not
  // stand next to each other.
  dp_clear_routes(dp_, DP_ROUTE_HOST);
  EXPECT_EQ(walk(), (V{"0 10.0.0.0/8 via 10.9.9.2", "1 10.0.0.0/8 via 10.9.9.2", "1 0.0.0.0/0 via 10.9.9.2"}));
  dp_clear_routes(dp_, 0);
  EXPECT_EQ(walk(), V{});
}

TEST_F(DpRouteTest, LookupLongestPrefixOwnNetworkAndDefault) {
  dp_set_gateway(dp_, ip(192, 0, 2, 1));
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, ip(172, 16, 0, 1), DP_ROUTE_STATIC);
  dp_add_route(dp_, ip(10, 1, 0, 0), 16, be32{}, DP_ROUTE_DHCP);
  be32 gw{};
  // A value no lookup returns, so a call that left the length unset would be noticed.
  u32 len = 99;
  // Both routes cover 10.1.2.3. The list holds longer prefixes first, so the first hit is the /16
  // and the /8 is not reached.
  EXPECT_EQ(dp_find_route(dp_, ip(10, 1, 2, 3), &gw, &len), 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(gw, ip(192, 0, 2, 1));  // 0 means the pipe's gateway
  EXPECT_EQ(dp_find_route(dp_, ip(10, 2, 0, 1), &gw, &len), 0);
  EXPECT_EQ(gw, ip(172, 16, 0, 1));
  EXPECT_EQ(len, 8u);

  // Not covered, no address: the default route, -1.
  EXPECT_EQ(dp_find_route(dp_, ip(192, 0, 2, 99), &gw, &len), -1);
  dp_set_snd_ipaddr(dp_, ip(192, 0, 2, 10));
  dp_set_netmask(dp_, ip(255, 255, 255, 0));
  EXPECT_EQ(dp_find_route(dp_, ip(192, 0, 2, 99), &gw, &len), 0);
  EXPECT_EQ(gw, be32{});
  EXPECT_EQ(len, 24u);
  EXPECT_EQ(dp_find_route(dp_, ip(198, 51, 100, 1), &gw, &len), -1);
  // A lookup that returns -1 still fills in its results: the pipe's gateway and length 0, which a
  // caller can use as the default route.
  EXPECT_EQ(gw, ip(192, 0, 2, 1));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(dp_find_route(dp_, ip(198, 51, 100, 1), nullptr, nullptr), -1);

  // The walk starts with the pipe's own network.
  EXPECT_EQ(walk()[0], "4 192.0.2.0/24 via 0.0.0.0");
  int n = 0;
  EXPECT_EQ(dp_walk_routes(dp_, stop_at_second, &n, nullptr, nullptr), -7);
}

TEST_F(DpRouteTest, DhcpRoutesSuppressStaticOnesWhileSet) {
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, ip(1, 1, 1, 1), DP_ROUTE_STATIC);
  dp_add_route(dp_, ip(172, 16, 0, 0), 12, ip(2, 2, 2, 2), DP_ROUTE_DHCP);
  EXPECT_EQ(walk().size(), 2u);  // the setting is off
  // The setting alone hides nothing. Static routes disappear only when a DHCP route is added while
  // it is on, hence the second DHCP route below.
  dp_disable_staticroutes_on_dhcproutes(dp_, 1);
  dp_add_route(dp_, ip(172, 17, 0, 0), 16, ip(2, 2, 2, 2), DP_ROUTE_DHCP);
  EXPECT_EQ(dp_->static_routes_suppressed, 1u);
  EXPECT_EQ(walk(), (V{"2 172.17.0.0/16 via 2.2.2.2", "2 172.16.0.0/12 via 2.2.2.2"}));
  EXPECT_EQ(dp_find_route(dp_, ip(10, 1, 1, 1), nullptr, nullptr), -1);
  // Clearing another proto changes nothing; clearing DHCP shows them again.
  dp_clear_routes(dp_, DP_ROUTE_RIPV2);
  EXPECT_EQ(dp_->static_routes_suppressed, 1u);
  dp_clear_routes(dp_, DP_ROUTE_DHCP);
  EXPECT_EQ(dp_->static_routes_suppressed, 0u);
  // The static route was hidden but never left the list, so it works again without being added
  // anew.
  EXPECT_EQ(dp_find_route(dp_, ip(10, 1, 1, 1), nullptr, nullptr), 0);
  EXPECT_EQ(walk(), (V{"1 10.0.0.0/8 via 1.1.1.1"}));
}

// Outlives a single test, so the test resets it before counting.
int g_commits;
void commit(datapipe*, void* arg) { g_commits += *static_cast<int*>(arg); }

TEST_F(DpRouteTest, AllocationFailureAndCommit) {
  dp_add_route(dp_, ip(10, 0, 0, 0), 8, ip(1, 1, 1, 1), DP_ROUTE_STATIC);
  // Makes the next allocation fail, which is the new entry itself. dp_add_route allocates before
  // it touches the list, so the route already there must survive.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_add_route(dp_, ip(11, 0, 0, 0), 8, ip(1, 1, 1, 1), DP_ROUTE_STATIC), -1);
  EXPECT_EQ(walk().size(), 1u);
  g_commits = 0;
  dp_commit_routes(dp_);  // none set
  // Only its address is stored, and it is read when the commit runs, so it has to live at least
  // until then.
  int inc = 3;
  dp_set_commit_routesfunc(dp_, commit, &inc);
  dp_commit_routes(dp_);
  EXPECT_EQ(g_commits, 3);
}

}  // namespace

namespace {

using namespace dptest;

// A learner changes the list while a packet path looks routes up: the
// lookups never meet a freed entry.
class DpRouteTsan : public DpTest {};

TEST_F(DpRouteTsan, LookupsWhileLearnersChangeTheList) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, 0, {"dphost"});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      be32 gw{};
      u32 len = 0;
      dp_find_route(dp, cpu_to_be32(0x0A010203u), &gw, &len);
    }
  });
  // Each round adds two entries and removes both again, one by deletion and one by clearing. The
  // list is empty between rounds and the entries are allocated and freed over and over.
  for (int i = 0; i < 2000; ++i) {
    dp_add_route(dp, cpu_to_be32(0x0A000000u), 8, cpu_to_be32(0x01010101u), DP_ROUTE_DHCP);
    dp_add_route(dp, cpu_to_be32(0x0A010000u), 16, cpu_to_be32(0x02020202u), DP_ROUTE_RIPV2);
    dp_del_route(dp, cpu_to_be32(0x0A010000u), 16, 0);
    dp_clear_routes(dp, DP_ROUTE_DHCP);
  }
  stop = true;
  // The reader uses the pipe until it ends, so it must be joined before the pipe is inspected and
  // destroyed.
  reader.join();
  EXPECT_EQ(dp->routes, nullptr);
  dp_destroy(dp);
}

TEST_F(DpRouteTest, WalkCallsTheOwnerWithoutTheLock) {
  dp_set_snd_ipaddr(dp_, ip(192, 0, 2, 1));
  // Twenty routes and the own network make 21 entries, more than the 16 that dp_walk_routes keeps
  // on the stack, so the walk takes its path through allocated memory.
  for (u8 i = 0; i < 20; i++) dp_add_route(dp_, ip(10, i, 0, 0), 16, ip(10, 9, 9, 1), DP_ROUTE_STATIC);
  Unlocked u{dp_};
  // All 21 are reported although the first call clears the static routes, because the walk works
  // on a copy. The walk after it finds only the own network.
  EXPECT_EQ(dp_walk_routes(dp_, check_unlocked, &u, nullptr, nullptr), 21);
  EXPECT_EQ(u.calls, 21);
  EXPECT_EQ(u.locked, 0);
  EXPECT_EQ(u.atomic, 0);
  EXPECT_EQ(walk().size(), 1u) << "the clear from inside the walk took effect";
}

}  // namespace
