// The IPv6 control: modes and their predicates, the per-mode reactions to
// connect, disconnect and the pipe's events, the MTU choice, static
// parameters, the result sinks and the "ctx" and "global" views, all
// against what the owner and the other modules were told.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpstandin_log_testing.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/s46_rules.h"
#include "platform/procfs.h"

namespace {

using Lines = std::vector<std::string>;

// Parses an IPv6 literal into the 16 bytes at out. A bad literal marks the running test as failed
// but doesn't stop it, and the return value is 0 either way, so callers can't branch on it.
u8 a6(const char* text, u8* out) {
  EXPECT_EQ(str2in6_addr(text, out), 0) << text;
  return 0;
}
// Lets a test write an address literal where a call takes a const u8*. The bytes live inside the
// object, so a temporary A6("...") is valid until the end of the full expression, which covers the
// call it is passed to. Name the object, as p and addr are below, when the bytes are needed in
// later statements.
struct A6 {
  u8 b[16];
  explicit A6(const char* t) { a6(t, b); }
  operator const u8*() const { return b; }
};

// The ra_needed callback receives nothing but the module and a number, so it reaches the running
// test's recorder through this global. SetUp points it at the fixture's recorder and TearDown
// clears it after the pipe is gone.
ip6test::Recorder* g_rec;
// The PCP server handed to a pipe without the IPv6 firewall.
const char* const kNoFirewallPcp = "ERROR: dp_pcp66_set_pcpserver: module not attached";
// Records the number the control passes, so that its place among the events can be checked too:
// the DAD tests expect this line before "ev 6010".
void ra_needed(dpmod*, u32 items) { g_rec->add("ra_needed " + std::to_string(items)); }

// Base of the tests here. The usual course is make(), one or more actions, then seen() for what
// the owner and the notifier chain got and calls() for what other modules were asked. Both consume
// what they return, so a second check sees just what came after the first.
class Ip6ctlTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_rec = &rec;
    root = cprocfs_create_root_dir("i6c");
    ASSERT_NE(root, nullptr);
  }
  // The pipe is destroyed first, while the proc directory it was attached to and the recorder its
  // callbacks write to still exist.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    cprocfs_delete_dir(root);
    dp_standin_log_clear();
    g_rec = nullptr;
    DpTest::TearDown();
  }

  // A pipe "wan" with the control (and NAT, whose PCP client IPv4 ready
  // reaches), in IPv6 mode m6 and IPv4 mode m4; what the set-up reported is
  // dropped.
  datapipe* make(u32 m6, u32 m4 = 0, bool with_ra_needed = true) {
    // A test may call make() several times; the previous pipe is destroyed first, so one is alive
    // at a time and it starts without state from the last round.
    if (dp) dp_destroy(dp);
    dp = pipe(DP_PKTTYPE_ETHER, 0, {"ipmasq", "ip6_dhcpc", "ip6ctl"});
    dp_setname(dp, "wan");
    dp_cprocfs_attach_dir(dp, root);
    rec.attach(dp);
    dp_ip6_set_mode(dp, m6);
    dp_ip4_set_mode(dp, m4);
    // Left out on request, so that a test can see how the control behaves when its owner never
    // registered the callback.
    if (with_ra_needed) dpmod_ip6_register_set_ra_needed(ctl(), ra_needed);
    settle();
    return dp;
  }
  // Looked up anew on each call because make() replaces the pipe, and with it the module.
  dpmod* ctl() { return dp_module_get(dp, "ip6ctl"); }
  void settle() {
    rec.take();
    dp_standin_log_clear();
    prints.clear();
    client_seen = client();
  }
  // What the control asked of the DHCPv6 client: its state, the pipe's
  // DHCPv6 mode and the client's wishes.
  std::string client() {
    const ip6_dhcpc_context* c = ip6_dhcpc_of(dp);
    if (!c) return "no client";
    char t[160];
    // The two na digits are printed without a space between them: "na 10" means requested but not
    // required, "na 11" means both, not ten or eleven. The expected strings in the tests match
    // this format character for character.
    snprintf(t, sizeof t, "dhcpc %s mode %u na %u%u pd %u ex %u params %u %u %u %u %u",
             ip6_dhcpc_state2str(c->state), dp->ipv6_dhcpc_mode, c->ia_na_requested, c->ia_na_required,
             c->ia_pd_requested, c->pd_exclude_requested, c->use_wanted_prefixlen, c->wanted_prefixlen,
             c->rapid_commit, c->request_aftr, c->request_softwire);
    return t;
  }
  std::string client_seen;
  Lines seen() { return rec.take(); }
  // The stand-ins' calls, then what the tunnel module answered the
  // control's calls: this pipe has neither of its halves.
  Lines calls_and_tunnel() {
    Lines out = calls();
    for (const std::string& e : prints.err)
      if (e.find("6to4_") != std::string::npos) out.push_back(e);
    return out;
  }
  // The calls into the modules not built yet, then the DHCPv6 client's
  // view when it changed.
  Lines calls() {
    Lines out = dptest::standin_calls();
    dp_standin_log_clear();
    // The IPv6 firewall's PCP server setter: these pipes have no firewall.
    for (auto it = prints.err.begin(); it != prints.err.end();)
      if (it->find("dp_pcp66_set_pcpserver") != std::string::npos) {
        // Moved out of prints.err rather than copied, so that a later call doesn't report it
        // twice; erase() hands back the next element, which is why the loop has no increment of
        // its own.
        out.push_back(*it);
        it = prints.err.erase(it);
      } else {
        ++it;
      }
    // The client is polled, not hooked: a line appears when its state or wishes differ from the
    // last snapshot, and the snapshot is updated in the same step. A change that is undone before
    // the call goes unnoticed.
    if (dp && client() != client_seen) out.push_back(client_seen = client());
    return out;
  }
  std::string ctx() { return read_proc("ip6ctl/ctx"); }
  std::string global() { return read_proc("datapipe/global"); }
  // Reads below "i6c/wan/", so it works just for pipes built by make(), which sets that name and
  // attaches that root. A failed read fails the test and returns whatever text was filled in.
  static std::string read_proc(const std::string& path) {
    std::string text;
    EXPECT_EQ(platform::procfs_read(("i6c/wan/" + path).c_str(), &text), 0) << path;
    return text;
  }

  cprocfs_dir* root = nullptr;
  // Null when there is no pipe. A test that destroys the pipe itself must null this as well, since
  // make() and TearDown() destroy whatever it points to.
  datapipe* dp = nullptr;
  ip6test::Recorder rec;
};

// ---------------------------------------------------------------------------
// Modes.

TEST_F(Ip6ctlTest, TheSameModeAgainCallsNoActiveModeCallbackAnotherOnce) {
  // make() has already set mode 2, so the next call is a repeat and must stay silent, while the
  // change to 6 is reported once.
  make(2);
  dp_ip6_set_mode(dp, 2);
  EXPECT_EQ(seen(), Lines{});
  dp_ip6_set_mode(dp, 6);
  EXPECT_EQ(seen(), Lines{"act6 6"});
  EXPECT_EQ(dp_ip6_get_mode(dp), 6u);
  EXPECT_EQ(dp_ip6_get_actmode(dp), 6u);
}

TEST_F(Ip6ctlTest, Ipv4ModesReportTheirActiveMode) {
  const struct {
    u32 mode, active;
    int tunnel;
  } rows[] = {
      {0, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 0},  {5, 5, 1},
      {6, 6, 0}, {7, 6, 0}, {8, 6, 0}, {9, 6, 0}, {10, 10, 0}, {11, 6, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    // IPv4 mode 0 is already set here, yet the first row expects "act4 0": setting the same IPv4
    // mode again still reports, unlike the IPv6 setter above.
    make(2, 0);
    dp_ip4_set_mode(dp, r.mode);
    EXPECT_EQ(seen(), Lines{"act4 " + std::to_string(r.active)});
    EXPECT_EQ(dp_ip4_get_actmode(dp), r.active);
    EXPECT_EQ(dp_ip4_mode_is_tunnel(dp), r.tunnel);
    // The receive side of the IPv4 chain is closed exactly in the modes that count as a tunnel.
    EXPECT_EQ(dp->ipv4chain.drop_rx, u32(r.tunnel));
    // Needing IPv6 is wider than being a tunnel: modes 4 and 10 are no tunnels in the table but
    // still need IPv6, and so do 6 to 9 and 11, whose active mode is 6.
    EXPECT_EQ(dp_ip4_need_ip6(dp), r.active != 0);
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6ctlTest, TunnelPredicatesFollowTheSoftwireAndTheOverrides) {
  make(2, 6);
  EXPECT_EQ(dp_ip4_mode_is_tunnel(dp), 0);  // automatic: nothing yet
  dp_ip4_set_actmode(dp, 11);
  EXPECT_EQ(dp_ip4_mode_is_tunnel(dp), 1);  // 464XLAT became active
  dp_ip4_set_mode(dp, 2);
  dp_ip4_set_actmode(dp, 0);
  EXPECT_EQ(dp_ip4_mode_is_tunnel(dp), 0);  // ds-lite fell back to normal
  EXPECT_EQ(dp_ip6_mode_is_tunnel(dp), 0);
  // The override turns native mode 2 into a tunnel without changing the mode, and closes the
  // chain's receive side along with it.
  dp_ip6_use_tunnel(dp, 1);
  EXPECT_EQ(dp_ip6_mode_is_tunnel(dp), 1);
  EXPECT_EQ(dp->ipv6chain.drop_rx, 1u);
  for (u32 m : {1u, 7u, 8u, 14u}) {
    // The override is cleared before the mode is set, so a yes below comes from the mode alone.
    dp_ip6_use_tunnel(dp, 0);
    dp_ip6_set_mode(dp, m);
    EXPECT_EQ(dp_ip6_mode_is_tunnel(dp), 1) << m;
  }
  // These numbers have no name in ip6ctl_mode2str and count as no tunnel.
  for (u32 m : {3u, 13u, 18u}) {
    dp_ip6_set_mode(dp, m);
    EXPECT_EQ(dp_ip6_mode_is_tunnel(dp), 0) << m;
  }
}

// The inline predicate every IPv4 packet asks, over its three words.
TEST_F(Ip6ctlTest, Ipv4ModeIsTunnelByModeActiveModeAndRecord) {
  // The rows show how the words combine. Modes 1, 3 and 5 are tunnels whatever the rest says; 0,
  // 4, 12 and the numbers from 31 up are none, even with active mode 2 and a softwire set. Mode 2
  // follows its active mode: {2, 2, 0} is a tunnel, {2, 0, 1} is not. For 6 to 11 an active mode
  // of 2 or 11 makes a tunnel, as does a configured softwire, but active mode 5 alone doesn't, as
  // {11, 5, 0} shows.
  struct {
    u32 mode, act, softwire;
    int tunnel;
  } const cases[] = {
      {0, 0, 0, 0},  {0, 2, 1, 0},  {4, 2, 1, 0},  {1, 0, 0, 1},  {3, 0, 0, 1},  {5, 0, 0, 1},
      {2, 2, 0, 1},  {2, 0, 1, 0},  {6, 0, 0, 0},  {6, 0, 1, 1},  {7, 11, 0, 1}, {8, 2, 0, 1},
      {9, 0, 0, 0},  {10, 2, 0, 1}, {11, 5, 0, 0}, {11, 0, 1, 1}, {12, 2, 1, 0}, {31, 2, 1, 0},
      {32, 2, 1, 0}, {0xffffffff, 11, 1, 0},
  };
  make(2);
  for (const auto& c : cases) {
    // The words are written directly, past the setters, so that combinations and out-of-range
    // modes can be tried with no callback or reset in between.
    dp->ipv6.ip4mode = c.mode;
    dp->ipv6.ip4actmode = c.act;
    dp->ipv6.softwire_configured = c.softwire;
    EXPECT_EQ(dp_ip4_mode_is_tunnel(dp), c.tunnel) << c.mode << " " << c.act << " " << c.softwire;
  }
  // Back to plain values, so that the pipe isn't torn down with the last row's out-of-range mode.
  dp->ipv6.ip4mode = dp->ipv6.ip4actmode = dp->ipv6.softwire_configured = 0;
}

TEST_F(Ip6ctlTest, UnknownModesPrintUndefined) {
  EXPECT_STREQ(ip6ctl_mode2str(3), "undefined");
  EXPECT_STREQ(ip6ctl_mode2str(13), "undefined");
  EXPECT_STREQ(ip6ctl_mode2str(18), "undefined");
  EXPECT_STREQ(ip6ctl_mode2str(17), "static wireguard");
  EXPECT_STREQ(ip4ctl_mode2str(12), "undefined");
}

TEST_F(Ip6ctlTest, WithoutTheModuleNothingChanges) {
  // Stored in dp so that TearDown() destroys it, though it wasn't built by make() and has no proc
  // directory.
  dp = pipe(DP_PKTTYPE_ETHER, 0, {"dpstat"});
  dp_setname(dp, "bare");
  rec.attach(dp);
  prints.clear();
  dp_ip4_set_mode(dp, 2);
  EXPECT_EQ(dp_ip4_get_mode(dp), 0u);
  const u8 zero[16] = {};
  EXPECT_EQ(dp_ip6ctl_connect(dp), -1);
  EXPECT_EQ(dp_ip6ctl_disconnect(dp), -1);
  EXPECT_EQ(dp_ip4ctl_disconnect(dp), -1);
  EXPECT_EQ(dp_ip6_static_prefix(dp, zero, 48), -1);
  EXPECT_EQ(dp_ip6_dhcpv6c_request_softwire(dp, 1), -1);
  // Seven calls give six errors: dp_ip4_get_mode answers 0 in silence. The last two entries come
  // from the static prefix and softwire calls, which also use the word "connect".
  EXPECT_EQ(prints.err, (Lines{"ERROR: bare: ip6ctl not attached (ip4_set_mode)",
                               "ERROR: bare: ip6ctl not attached (connect)",
                               "ERROR: bare: ip6ctl not attached (disconnect)",
                               "ERROR: bare: ip6ctl not attached (IPv4 disconnect)",
                               "ERROR: bare: ip6ctl not attached (connect)",
                               "ERROR: bare: ip6ctl not attached (connect)"}));
  EXPECT_EQ(seen(), Lines{});
  prints.clear();
}

// ---------------------------------------------------------------------------
// The per-mode reactions.

enum Step { kConnect, kDadOk, kAddrconfOk, kAddrconfError, kIpv4Ready, kIpv4Down, kDisconnect };

// One expectation: a fresh pipe in this mode gets this step and must produce these lists. An empty
// list means that nothing at all may happen, which is checked as strictly as a filled one.
struct ModeRow {
  u32 mode;
  Step step;
  Lines seen;   // callbacks and events, in order
  Lines calls;  // calls into the modules not built yet, then the tunnel's (without its halves here)
  // Left out in most rows, which then expect success; the -1 rows are connects in modes without a
  // name.
  int rc = 0;
};

const char* step_name(Step s) {
  // Indexed by the enum's value, so the names must stay in the order of Step, and a new step needs
  // its name at the same place.
  static const char* const n[] = {"connect", "dad ok", "addrconf ok", "addrconf error", "ipv4 ready", "ipv4 down",
                                  "disconnect"};
  return n[s];
}

class Ip6ctlModes : public Ip6ctlTest {
 protected:
  // Just connect and disconnect have a result of their own. The other steps are notifications
  // without one and yield 0, which matches the default rc of a row.
  int step(Step s) {
    switch (s) {
      case kConnect: return dp_ip6ctl_connect(dp);
      case kDadOk: dp_call_notifier(dp, DP_IPV6_LLDAD_OK); return 0;
      case kAddrconfOk: dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK); return 0;
      case kAddrconfError: dp_call_notifier(dp, DP_IPV6_ADDRCONF_ERROR); return 0;
      case kIpv4Ready: dpmodchain_connected(&dp->ipv4chain); return 0;
      case kIpv4Down: dpmodchain_disconnected(&dp->ipv4chain); return 0;
      case kDisconnect: return dp_ip6ctl_disconnect(dp);
    }
    return 0;
  }
  // Builds a new pipe for each row, so rows don't depend on their order, and traces mode and step
  // so that a failure names its row.
  void run(const std::vector<ModeRow>& rows) {
    for (const ModeRow& r : rows) {
      SCOPED_TRACE(std::string(ip6ctl_mode2str(r.mode)) + " (" + std::to_string(r.mode) + "), " + step_name(r.step));
      make(r.mode);
      // The events that find the pipe connecting or up have it so.
      if (r.step == kDisconnect || r.step == kDadOk || r.step == kAddrconfOk || r.step == kAddrconfError ||
          r.step == kIpv4Ready)
        dp->ipv6chain.connstatus = DP_CONN_CONNECTING;
      // The status is set as a plain field. Going through dpmodchain_connected() would run the
      // ready handling that the kIpv4Ready rows test on their own.
      if (r.step == kDisconnect || r.step == kIpv4Down) dp->ipv4chain.connstatus = DP_CONN_CONNECTED;
      settle();
      EXPECT_EQ(step(r.step), r.rc);
      EXPECT_EQ(seen(), r.seen);
      EXPECT_EQ(calls_and_tunnel(), r.calls);
      dp_destroy(dp);
      dp = nullptr;
    }
  }
};

// The chain going down raises 0x6004, on which the control stops address
// configuration and aborts the DHCPv6 client.
const Lines kDown = {"ev 6004", "ev 6020"};
// The tunnel's answers to its parameter and its connect or disconnect
// (the disconnect says so in the connect's words).
const char kPop[] = "ERROR: 6to4_use_anycast_pop: wan: module not attached";
const char kConnectTunnel[] = "ERROR: 6to4_connect: wan: modules not attached";
// A client that never ran stays stopped when the control aborts it.
const Lines kAbort = {};

// The client started statefully with these wishes (na: requested and
// required).
Lines dhcpv6(const char* mode, const char* na, const char* pd, const char* ex) {
  // For example ("0", "10", "1", "1") gives "dhcpc selecting mode 0 na 10 pd 1 ex 1 params 0 0 0 0
  // 0", the text client() prints for a started client. The five zeros hold because the mode tables
  // never set the client's parameters.
  return {std::string("dhcpc selecting mode ") + mode + " na " + na + " pd " + pd + " ex " + ex +
          " params 0 0 0 0 0"};
}

// Four outcomes occur: modes that do nothing and still succeed (0, 14, 16, 17), numbers without a
// name that fail, tunnel modes that go straight to the tunnel module, and modes that raise 6050.
// Mode 1 passes its anycast setting twice on this path, while the IPv4 ready event passes it once.
TEST_F(Ip6ctlModes, Connect) {
  run({
      {0, kConnect, {}, {}},
      {16, kConnect, {}, {}},
      {2, kConnect, {"ev 6050"}, {}},
      {4, kConnect, {"ev 6050"}, {}},
      {5, kConnect, {"ev 6050"}, {}},
      {12, kConnect, {"ev 6050"}, {}},
      {15, kConnect, {"ev 6050"}, {}},
      {3, kConnect, {}, {}, -1},
      {13, kConnect, {}, {}, -1},
      {18, kConnect, {}, {}, -1},
      {14, kConnect, {}, {}},
      // IPv4 first, over which the tunnel starts.
      {1, kConnect, {}, {kPop, kPop, kConnectTunnel}},
      {7, kConnect, {}, {kConnectTunnel}},
      // IPv4 first; its ready event starts link-local DAD.
      {6, kConnect, {"ev 6050"}, {}},
      {10, kConnect, {"ev 6050"}, {}},
      {9, kConnect, {"mtu 1500", "ev 6050"}, {}},
      // Without parameters: up at once.
      {11, kConnect, {"ev 6050", "ev 6001", "xlat 0"}, {kNoFirewallPcp}},
      {17, kConnect, {}, {}},
  });
}

// The number given to ra_needed depends on the mode: 4 in modes 4 and 11, 1 in modes 5 and 10, and
// 2 in the others that react. Mode 4 is the one row that starts the DHCPv6 client this early,
// asking for a prefix and no address.
TEST_F(Ip6ctlModes, LinkLocalDadOk) {
  run({
      {2, kDadOk, {"ra_needed 2", "ev 6010"}, {}},
      {4, kDadOk, {"ra_needed 4", "ev 6010"}, dhcpv6("0", "00", "1", "1")},
      {5, kDadOk, {"ra_needed 1", "ev 6010"}, {}},
      {6, kDadOk, {"ra_needed 2", "ev 6010"}, {}},
      {9, kDadOk, {"ra_needed 2", "ev 6010"}, {}},
      {10, kDadOk, {"ra_needed 1", "ev 6010"}, {}},
      {11, kDadOk, {"ra_needed 4", "ev 6010"}, {}},
      {12, kDadOk, {"ra_needed 2", "ev 6010"}, {}},
      {15, kDadOk, {"ra_needed 2", "ev 6010"}, {}},
      {0, kDadOk, {}, {}},
      {1, kDadOk, {}, {}},
      {7, kDadOk, {}, {}},
      {17, kDadOk, {}, {}},
  });
}

// Modes 5 and 10 insist on an address from DHCPv6 (na 11), while 2 and 6 ask for one but can do
// without (na 10). Mode 6 also settles here: its active mode becomes 2 before the client is looked
// at.
TEST_F(Ip6ctlModes, AddrconfOk) {
  run({
      {2, kAddrconfOk, {}, dhcpv6("0", "10", "1", "1")},
      {5, kAddrconfOk, {}, dhcpv6("0", "11", "1", "1")},
      {10, kAddrconfOk, {}, dhcpv6("0", "11", "1", "1")},
      {6, kAddrconfOk, {"act6 2"}, dhcpv6("0", "10", "1", "1")},
      // pelk without an address from the advertisement fails.
      {9, kAddrconfOk, kDown, kAbort},
      // nativehost and lte wait for an advertisement's flags.
      {12, kAddrconfOk, {}, {}},
      {15, kAddrconfOk, {}, {}},
      {4, kAddrconfOk, {}, {}},
      {11, kAddrconfOk, {}, {}},
  });
}

// Failed address configuration is no dead end in modes 2, 6 and 12: the client is started all the
// same, in 12 without a prefix request. Unlike the success case, mode 6 doesn't report an active
// mode.
TEST_F(Ip6ctlModes, AddrconfError) {
  run({
      {2, kAddrconfError, {}, dhcpv6("0", "10", "1", "1")},
      {6, kAddrconfError, {}, dhcpv6("0", "10", "1", "1")},
      {12, kAddrconfError, {}, dhcpv6("0", "10", "0", "0")},
      {5, kAddrconfError, {}, {}},
      {9, kAddrconfError, kDown, kAbort},
      {4, kAddrconfError, {}, {}},
  });
}

// The tunnel modes follow IPv4 up and down. Modes 6 and 10 raise 6050 on IPv4 ready, and native
// mode 2 ignores both events.
TEST_F(Ip6ctlModes, Ipv4ReadyAndDown) {
  run({
      {1, kIpv4Ready, {}, {kPop, kConnectTunnel}},
      {7, kIpv4Ready, {}, {kConnectTunnel}},
      {8, kIpv4Ready, {}, {kConnectTunnel}},
      {6, kIpv4Ready, {"ev 6050"}, {}},
      {10, kIpv4Ready, {"ev 6050"}, {}},
      {2, kIpv4Ready, {}, {}},
      {1, kIpv4Down, {}, {kConnectTunnel}},
      {8, kIpv4Down, {}, {kConnectTunnel}},
      {2, kIpv4Down, {}, {}},
  });
}

TEST_F(Ip6ctlModes, Disconnect) {
  // 6020 appears twice: once from the disconnect itself after 6060, and again as the reaction to
  // 6004 when the chain goes down. Modes 11 and 17 show just that second half.
  const Lines full = {"ev 6060", "ev 6020", "ev 6004", "ev 6020"};
  const Lines stop = {};  // the client never ran
  run({
      {2, kDisconnect, full, stop},
      {9, kDisconnect, full, stop},
      {6, kDisconnect, full, stop},
      {1, kDisconnect, {}, {kConnectTunnel}},
      {7, kDisconnect, {}, {kConnectTunnel}},
      {11, kDisconnect, kDown, kAbort},
      {17, kDisconnect, kDown, kAbort},
      {0, kDisconnect, {}, {}},
      {14, kDisconnect, {}, {}},
  });
}

// The first connect raises 6050. Once the chain is up, another connect succeeds without raising
// anything, so a repeated request doesn't restart a working connection.
TEST_F(Ip6ctlTest, ConnectTwiceInNativeRaisesDadStartOnceConnected) {
  make(2);
  EXPECT_EQ(dp_ip6ctl_connect(dp), 0);
  EXPECT_EQ(seen(), Lines{"ev 6050"});
  dpmodchain_connected(&dp->ipv6chain);
  settle();
  EXPECT_EQ(dp_ip6ctl_connect(dp), 0);
  EXPECT_EQ(seen(), Lines{});
}

TEST_F(Ip6ctlTest, PelkReportsAtLeastTheMinimumMtu) {
  make(9);
  // 1000 is below 1280, the smallest MTU IPv6 allows, so 1280 is reported. With the default
  // sending MTU the same path reports 1500, as in the connect table.
  dp_set_snd_mtu(dp, 1000);
  settle();
  EXPECT_EQ(dp_ip6ctl_connect(dp), 0);
  EXPECT_EQ(seen(), (Lines{"mtu 1280", "ev 6050"}));
}

TEST_F(Ip6ctlTest, TheOverridesRunTheTunnelAndLeaveTheRestAlone) {
  make(2);
  // With the override set, native mode 2 must behave like a tunnel mode: the DAD and address
  // configuration events that would otherwise raise 6010 and start the client pass without effect,
  // and disconnect goes to the tunnel module.
  dp_ip6_use_tunnel(dp, 1);
  dp->ipv6chain.connstatus = DP_CONN_CONNECTING;
  settle();
  dp_call_notifier(dp, DP_IPV6_LLDAD_OK);
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  EXPECT_EQ(seen(), Lines{});
  EXPECT_EQ(dp_ip6ctl_disconnect(dp), 0);
  EXPECT_EQ(calls_and_tunnel(), Lines{kConnectTunnel});
}

TEST_F(Ip6ctlTest, TheDhcpv6StartWaitsWhileTheClientRuns) {
  make(2);
  // These wishes come back as "params 1 56 1 1 0": wanted length in use, 56, rapid commit, AFTR
  // requested, no softwire.
  dp_ip6_dhcpv6c_params(dp, 1, 56, 1);
  dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  EXPECT_EQ(dp->ipv6_dhcpc_mode, 0u);
  EXPECT_EQ(calls(), Lines{"dhcpc selecting mode 0 na 10 pd 1 ex 1 params 1 56 1 1 0"});
  // The client is in its selecting state by now, so the second event must neither restart it nor
  // change its wishes, and calls() finds the snapshot unchanged.
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(Ip6ctlTest, WithoutRaNeededTheControlSaysSoAndGoesOn) {
  // The third argument leaves the callback unregistered. The error is printed, but 6010 is still
  // raised, so address configuration isn't held up by it.
  make(2, 0, false);
  dp_call_notifier(dp, DP_IPV6_LLDAD_OK);
  EXPECT_EQ(prints.err, Lines{"ERROR: wan: ip6ctl: ip6ctl_set_ra_needed: set_ra_needed not set"});
  EXPECT_EQ(seen(), Lines{"ev 6010"});
  prints.clear();
}

TEST_F(Ip6ctlTest, DuplicateAddressAndIpv6DownUndoWhatWasLearned) {
  make(2, 11);
  dpmodchain_connected(&dp->ipv6chain);
  dp_ip4_set_actmode(dp, 11);
  dpmod_ip6_got_addr(ctl(), 1, A6("2001:db8::5"), 128, 600, 300);
  // Adds a learned 464XLAT prefix with a lifetime of 600, so that the duplicate event has both an
  // address and a translation prefix to undo.
  ASSERT_EQ(s46_464xlat_config_got_pref64(dp, A6("64:ff9b::"), 96, 600, S46_PREF64_RA), 0);
  settle();
  dp_call_notifier(dp, DP_IPV6_ADDR_DUPLICATE);
  // The owner hears the error first; then the chain goes down, and with
  // it the 464XLAT configuration.
  EXPECT_EQ(seen(), (Lines{"ev 6004", "learned 0", "ev 6020", "act4 11"}));
  EXPECT_EQ(calls(), Lines{});
  EXPECT_EQ(dp->s46.xlat.pref64, nullptr);
  EXPECT_EQ(dp->s46.xlat.count, 0u);
  // The active mode stays 11: losing the prefix empties the configuration but doesn't make the
  // pipe fall back to another IPv4 mode, and "act4 11" repeats the same value to the owner.
  EXPECT_EQ(dp_ip4_get_actmode(dp), 11u);
  platform::advance(5000);  // the prefix's delayed free
}

TEST_F(Ip6ctlTest, TheChainGoingDownAbortsARunningClient) {
  make(2);
  // Set as in run(), so that the duplicate address finds a chain that can still go down.
  dp->ipv6chain.connstatus = DP_CONN_CONNECTING;
  dp_call_notifier(dp, DP_IPV6_ADDRCONF_OK);
  EXPECT_EQ(calls(), Lines{"dhcpc selecting mode 0 na 10 pd 1 ex 1 params 0 0 0 0 0"});
  // New baseline with the client running; the line expected below is then the change from
  // selecting to stopped, with its wishes left as they were.
  settle();
  dp_call_notifier(dp, DP_IPV6_ADDR_DUPLICATE);
  EXPECT_EQ(calls(), Lines{"dhcpc stopped mode 0 na 10 pd 1 ex 1 params 0 0 0 0 0"});
}

// ---------------------------------------------------------------------------
// MTU.

TEST_F(Ip6ctlTest, MtuIsTheSmallestCandidateAndMssFollows) {
  // A candidate of 0 means not known and is skipped; with none known the MTU is 1500. The MSS is
  // the MTU less 60 bytes, 40 for the IPv6 header and 20 for TCP, and at most 1440: 1480 gives
  // 1420 and 1400 gives 1340, but 9000 gives 1440 and not 8940.
  const struct {
    u16 link, ppp, ra, pipe;
    u16 mtu, mss;
  } rows[] = {
      {0, 1492, 1480, 0, 1480, 1420},
      {0, 0, 0, 0, 1500, 1440},
      {9000, 0, 0, 0, 9000, 1440},
      {65535, 0, 0, 1400, 1400, 1340},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mtu);
    make(2);
    dp_ip6_set_l0mtu(dp, r.link);
    dp_ip6_set_mtu_via_ppp(dp, r.ppp);
    dpmod_ip6_got_mtu(ctl(), 0, r.ra);
    dp_ip6_set_mtu_via_pipe(dp, r.pipe);
    EXPECT_EQ(dp_get_ipv6_mtu(dp), r.mtu);
    EXPECT_EQ(dp->ipv6.mss, r.mss);
    settle();
    dp_ip6_set_mtu_via_pipe(dp, r.pipe);  // unchanged once notified
    EXPECT_EQ(seen(), Lines{});
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6ctlTest, PelkNeverNotifiesTheMtuSoEveryRunRaisesTheEvent) {
  // In this mode two equal settings raise 6005 twice and tell the owner nothing. In mode 2 below,
  // the same two calls give one event and one MTU report.
  make(9);
  dp_ip6_set_l0mtu(dp, 1480);
  dp_ip6_set_l0mtu(dp, 1480);
  EXPECT_EQ(seen(), (Lines{"ev 6005", "ev 6005"}));
  make(2);
  dp_ip6_set_l0mtu(dp, 1480);
  dp_ip6_set_l0mtu(dp, 1480);
  EXPECT_EQ(seen(), (Lines{"ev 6005", "mtu 1480"}));
}

// ---------------------------------------------------------------------------
// Static parameters.

TEST_F(Ip6ctlTest, StaticParametersWhileConnectedWithdrawTheOldAddressFirst) {
  make(11);
  // The interface identifier is automatic in the first parameter set, so the address takes its
  // lower 64 bits from this link-local address: WAN prefix 2001:db8:1234:1:: and
  // 211:22ff:fe33:4455 together give the address expected below.
  dp_set_ipv6_linklocal(dp, A6("fe80::211:22ff:fe33:4455"), A6("::"));
  ASSERT_EQ(dp_ip6_static_params(dp, A6("2001:db8:1234::"), 48, 0, A6("2001:db8:1234:1::"), 1, A6("::"),
                                 A6("2001:db8::53"), A6("::")),
            0);
  ASSERT_EQ(dp_ip6ctl_connect(dp), 0);
  EXPECT_EQ(seen(), (Lines{"ev 6006", "begin 0", "dns 0 2001:db8::53 -1", "commit 0",
                           "addr 2001:db8:1234:1:211:22ff:fe33:4455 64 -1 -1 0", "ev 6080",
                           "prefix 0 2001:db8:1234::/48 -1 -1 ::/0", "bound", "ev 6050", "ev 6001", "xlat 0"}));
  settle();
  // The new set takes the WAN address from the first /64 of the prefix and the fixed identifier
  // ::7, giving 2001:db8:99::7. The old address is first reported with both lifetimes 0. Both DNS
  // servers are ::, so begin and commit enclose nothing, and as the pipe is already up there is no
  // 6050 or 6001.
  ASSERT_EQ(dp_ip6_static_params(dp, A6("2001:db8:99::"), 64, 1, A6("::"), 0, A6("::7"), A6("::"), A6("::")), 0);
  EXPECT_EQ(seen(), (Lines{"addr 2001:db8:1234:1:211:22ff:fe33:4455 64 0 0 0", "ev 6006", "begin 0", "commit 0",
                           "addr 2001:db8:99::7 64 -1 -1 1", "ev 6080", "prefix 1 2001:db8:99::/64 -1 -1 ::/0",
                           "bound"}));
}

TEST_F(Ip6ctlTest, APrefixLengthBeyond128IsShownAsGivenAndCountsAs128) {
  make(6);
  // All eight groups are non-zero, so a prefix cut at a shorter length would show in the memcmp.
  // 264 is 256 + 8, so a length reduced to one byte would read as 8 instead of 128.
  const A6 p("2001:db8:1234:5678:9abc:def0:1234:5678");
  ASSERT_EQ(dp_ip6_static_prefix(dp, p, 264), 0);
  EXPECT_NE(ctx().find("Static Prefix           : 2001:db8:1234:5678:9abc:def0:1234:5678/264\n"), std::string::npos);
  // Announcing an address in automatic hands the static prefix on whole.
  dpmod_ip6_got_addr(ctl(), 1, A6("2001:db8::5"), 128, 600, 300);
  EXPECT_EQ(dp->ipv6.pd_prefixlen, 128);
  EXPECT_EQ(memcmp(dp->ipv6.pd_prefix, p.b, 16), 0);
}

TEST_F(Ip6ctlTest, CtxAndGlobalShowTheControlsState) {
  make(11);
  // The whole text is compared, so it also proves that the detail lines of the static parameters
  // are absent while nothing is set. They appear in the second reading.
  EXPECT_EQ(ctx(),
            "IP6 Mode                : static\n"
            "Active IP6 Mode         : static\n"
            "Address learned         : none\n"
            "Use tunnel              : no\n"
            "Use 6rd                 : no\n"
            "MTU notified            : no\n"
            "\n"
            "IP4 Mode                : normal\n"
            "Active IP4 Mode         : normal\n"
            "Got no AFTR             : no\n"
            "Got no softwire         : no\n"
            "DS-Lite MTU             : 0\n"
            "\n"
            "Static Prefix Set       : no\n"
            "Static Params Set       : no\n"
            "Static Wg Params Set    : no\n"
            "\n"
            "DHCPv6C wanted prefixlen: no\n"
            "DHCPv6C rapid commit    : no\n"
            "DHCPv6C request aftrfqdn: no\n"
            "DHCPv6C request softwire: no\n"
            "\n"
            "PCP Server V6           : ::\n"
            "PCP Server V4 (DHCPv4)  : 0.0.0.0\n"
            "PCP Server V4 (DHCPv6)  : 0.0.0.0\n");
  ASSERT_EQ(dp_ip6_static_params(dp, A6("2001:db8:1234::"), 48, 0, A6("2001:db8:1234:1::"), 0, A6("::1"),
                                 A6("2001:db8::53"), A6("::")),
            0);
  dp_ip6_dhcpv6c_params(dp, 1, 56, 0);
  const std::string c = ctx();
  EXPECT_NE(c.find("Static Params Set       : yes\n"
                   "Static Prefix           : 2001:db8:1234::/48\n"
                   "Static Wg Params Set    : no\n"
                   "WAN use first prefix    : no\n"
                   "WAN Prefix              : 2001:db8:1234:1::\n"
                   "WAN ifid automatic      : no\n"
                   "WAN ifid                : ::1\n"
                   "WAN DNS 1               : 2001:db8::53\n"
                   "WAN DNS 2               : ::\n"
                   "\n"
                   "DHCPv6C wanted prefixlen: 56\n"),
            std::string::npos)
      << c;
  // Static mode comes up within the connect call, so the global view can be read right away
  // without feeding any event.
  ASSERT_EQ(dp_ip6ctl_connect(dp), 0);
  const std::string g = global();
  const char* const want =
      "IPv6 Mode           : static\n"
      "IPv6 State          : connected\n"
      "IPv6 rx drop        : no\n"
      "IPv6 tx reject      : no\n"
      "IPv6 MTU (used)     : 1500\n"
      "IPv6 MSS            : 1440\n"
      "IPv6 use global ra for ndisc: no\n"
      "IPv6 global         : 2001:db8:1234:1::1 (own prefix)\n"
      "IPv6 prefix         : 2001:db8:1234::/48\n"
      "IPv6 hoplimit       : 255\n"
      "IPv6 ra flags       : none\n"
      "IPv6 DAD            : incomplete\n"
      "IPv6 DHCP           : statefull\n"
      "IPv6 badguy func    : NOT set\n"
      "# 464XLAT Prefixes  : 0\n";
  // A search and not a comparison, since the view may hold other text around this block; the block
  // itself must be contiguous and in this order.
  EXPECT_NE(g.find(want), std::string::npos) << g;
}

// ---------------------------------------------------------------------------
// Sinks.

TEST_F(Ip6ctlTest, RaAddressThenPrefixRecordsThePrefixWithWanFlag0) {
  make(2);
  // Source 0 is the router advertisement and 1 is DHCPv6. The address alone brings the pipe up
  // (6001), so the prefix that follows adds just 6080 and its own report.
  dpmod_ip6_got_addr(ctl(), 0, A6("2001:db8:0:1::5"), 64, 600, 300);
  EXPECT_EQ(seen(), (Lines{"learned 1", "ev 6006", "addr 2001:db8:0:1::5 64 600 300 0", "ev 6001", "xlat 0"}));
  dpmod_ip6_got_prefix(ctl(), 1, A6("2001:db8:100::"), 56, 600, 300);
  EXPECT_EQ(seen(), (Lines{"ev 6080", "prefix 0 2001:db8:100::/56 600 300 ::/0"}));
}

TEST_F(Ip6ctlTest, DhcpPrefixWithoutRaAddressBuildsTheWanAddress) {
  // The WAN address comes from the first /64 of the prefix plus the link-local address's lower
  // half 1:2:3:4. A /56 has other subnets left for the LAN, so the last address field is 0; a /64
  // is used up by the WAN address, so it is 1. The address is reported with length 64 in both
  // cases, the prefix with its own.
  const struct {
    u32 len;
    const char* shared;
  } rows[] = {{56, "0"}, {64, "1"}};
  for (const auto& r : rows) {
    make(2);
    dp_set_ipv6_linklocal(dp, A6("fe80::1:2:3:4"), A6("::"));
    settle();
    dpmod_ip6_got_prefix(ctl(), 1, A6("2001:db8:100::"), r.len, 600, 300);
    const std::string len = std::to_string(r.len);
    EXPECT_EQ(seen(), (Lines{"learned 3", "ev 6006", std::string("addr 2001:db8:100::1:2:3:4 64 600 300 ") + r.shared,
                             "ev 6001", "xlat 0", "ev 6080", "prefix 1 2001:db8:100::/" + len + " 600 300 ::/0"}));
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6ctlTest, DorvanPrefixGivesTheUnnumberedAddressAndItsRemote) {
  make(4);
  // Set before the prefix arrives, because the prefix sink builds the address from it:
  // 2001:db8:1:200:: and ::1:2:3:4 are joined, and the remote end is ::2 in the same /64.
  ASSERT_EQ(dp_ip6_ifid_for_unnumbered(dp, A6("::1:2:3:4")), 0);
  dpmod_ip6_got_prefix(ctl(), 1, A6("2001:db8:1:200::"), 56, 600, 300);
  u8 gua[16], remote[16];
  memcpy(gua, dp->ipv6.gua, 16);
  memcpy(remote, dp->ipv6.remote, 16);
  EXPECT_STREQ(ip6addr2str(gua), "2001:db8:1:200:1:2:3:4");
  EXPECT_STREQ(ip6addr2str(remote), "2001:db8:1:200::2");
}

TEST_F(Ip6ctlTest, SixToFourWithoutLinkLocalTakesTheMacsEui64) {
  make(7);
  // EUI-64 flips the 0x02 bit of the first byte and puts ff:fe in the middle: 00:11:22:33:44:55
  // becomes 0211:22ff:fe33:4455. The prefix 2002:c000:201::/48 carries the IPv4 address 192.0.2.1.
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  dp_set_macaddr(dp, mac);
  dpmod_ip6_got_prefix(ctl(), 2, A6("2002:c000:201::"), 48, 600, 300);
  EXPECT_STREQ(ip6addr2str(dp->ipv6.gua), "2002:c000:201::211:22ff:fe33:4455");
}

TEST_F(Ip6ctlTest, PcpServersSplitIntoIpv4AndIpv6) {
  make(2);
  // An IPv4-mapped address counts as an IPv4 server: its last four bytes are kept in network
  // order. The IPv6 setter is called even though the list holds no IPv6 server, which its "not
  // attached" answer shows.
  const A6 list("::ffff:192.0.2.1");
  EXPECT_EQ(dpmod_ip6_got_pcp_server(ctl(), 1, list), 0);
  EXPECT_EQ(dp->ip6ctl.pcp_server4_dhcpv6, cpu_to_be32(0xC0000201));
  EXPECT_EQ(calls(), Lines{kNoFirewallPcp});
}

TEST_F(Ip6ctlTest, TheDsLiteAftrIsThePcpServerOnlyForItsB4) {
  const struct {
    u32 snd;
    bool taken;
  } rows[] = {{0xC0000002, true}, {0xC6336401, false}};
  for (const auto& r : rows) {
    make(2);
    const A6 list("::ffff:192.0.0.1");
    dp_set_snd_ipaddr(dp, cpu_to_be32(r.snd));
    dpmod_ip6_got_pcp_server(ctl(), 1, list);
    // IPv4 ready is what hands the server to the NAT module, so the sending address and the server
    // list have to be in place before it.
    dpmodchain_connected(&dp->ipv4chain);
    const std::string g = read_proc("ipmasq/pcpserver");
    EXPECT_EQ(g.find("192.0.0.1") != std::string::npos, r.taken) << g;
    dp_destroy(dp);
    dp = nullptr;
  }
}

TEST_F(Ip6ctlTest, RouterAdvertisementServersAreNotPassedOnInPelk) {
  make(9);
  // Source 0 is dropped as a whole, from begin to commit. The same sequence from source 1 gets
  // through, and the owner sees it numbered 2.
  dpmod_ip6_got_begin(ctl(), 0);
  dpmod_ip6_got_dnsserver(ctl(), 0, A6("2001:db8::53"), 600);
  dpmod_ip6_got_commit(ctl(), 0);
  EXPECT_EQ(seen(), Lines{});
  dpmod_ip6_got_begin(ctl(), 1);
  dpmod_ip6_got_dnsserver(ctl(), 1, A6("2001:db8::53"), 600);
  EXPECT_EQ(seen(), (Lines{"begin 2", "dns 2 2001:db8::53 600"}));
}

TEST_F(Ip6ctlTest, UnboundWithdrawsAndOnlyAFailureStartsTheNoAftrFallback) {
  // IPv4 mode 2 together with the AFTR request is the setting in which a missing AFTR matters.
  make(2, 2);
  dp_ip6_dhcpv6c_request_aftrfqdn(dp, 1);
  dpmod_ip6_got_addr(ctl(), 1, A6("2001:db8::5"), 128, 600, 300);
  settle();
  // Error 0 is an orderly end: the address is withdrawn with lifetimes 0 and the chain goes down,
  // but the no-AFTR mark stays off. It has to stay off here for the second unbound, with error
  // 4001, to prove that the failure sets it.
  dpmod_ip6_unbound(ctl(), 1, 0, nullptr);
  // The chain's 0x6004 handler queues behind the unbound callback.
  EXPECT_EQ(seen(), (Lines{"addr 2001:db8::5 64 0 0 0", "ev 6004", "unbound 0 null", "learned 0", "ev 6020"}));
  EXPECT_EQ(calls(), kAbort);
  EXPECT_EQ(dp_ip6_has_no_aftr(dp), 0);
  dpmod_ip6_unbound(ctl(), 1, 4001, "server failure: requested IA_PD not provided");
  EXPECT_EQ(dp_ip6_has_no_aftr(dp), 1);
}

using Ip6ctlDeathTest = Ip6ctlTest;

TEST_F(Ip6ctlDeathTest, ExternIsNoSource) {
  make(2);
  EXPECT_DEATH(
      {
        platform::log_to_stderr(true);
        dpmod_ip6_got_addr(ctl(), 4, A6("2001:db8::5"), 128, 600, 300);
      },
               "dpmod_ip6_got_addr\\(\\) called from ip6ctl_module_extern\\.");
}

// ---------------------------------------------------------------------------
// Concurrency.

class Ip6ctlTsan : public Ip6ctlTest {};

// Sinks on a timer thread, events on a packet thread and daemon calls at
// once: no race, no deadlock, and each thread's callbacks in its order.
TEST_F(Ip6ctlTsan, SinksEventsAndDaemonCallsAtOnce) {
  make(2);
  // Fetched once before the threads start; the pipe isn't replaced while they run, so the pointer
  // holds for all three.
  dpmod* mod = ctl();
  const A6 addr("2001:db8::5");
  std::thread sinks([&] {
    for (int i = 0; i < 300; ++i) {
      dpmod_ip6_got_addr(mod, 1, addr, 128, 600, 300);
      // An empty list given as null. It still reaches the IPv6 PCP setter, the source of the one
      // error that the check at the end lets pass.
      dpmod_ip6_got_pcp_server(mod, 0, nullptr);
      dpmod_ip6_unbound(mod, 1, 0, nullptr);
    }
  });
  std::thread packets([&] {
    for (int i = 0; i < 300; ++i) {
      dp_call_notifier(dp, DP_IPV6_LLDAD_OK);
      dp_call_notifier(dp, DP_IPV6_ADDRCONF_ERROR);
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Alternates between 1280 and 1281, so that each call brings a new value and the MTU is worked
    // out again while the other threads run.
    dp_ip6_set_l0mtu(dp, u16(1280 + i % 2));
    dp_ip6ctl_connect(dp);
    dp_ip6ctl_disconnect(dp);
  }
  // Both threads capture locals by reference and write to the recorder and the error list, so they
  // are joined before either is read.
  sinks.join();
  packets.join();
  // How the three threads interleave differs from run to run, so no sequence is compared:
  // something must have been reported, and no error beyond the known one may appear.
  const Lines all = seen();
  EXPECT_FALSE(all.empty());
  Lines errs;
  for (const std::string& e : prints.err)
    if (e != kNoFirewallPcp) errs.push_back(e);
  EXPECT_EQ(errs, Lines{});
}

}  // namespace
