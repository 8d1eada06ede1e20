// Chain connection state: the transition table with its events and owner
// callbacks, and the module requests to connect and resume.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"

namespace {

using namespace dptest;

// What one pipe's owner and modules saw, in order.
struct Log {
  // Event handlers and owner callbacks append to the same vector, so one comparison checks their
  // order against each other as well as their texts.
  std::vector<std::string> seen;
  int connects = 0, resumes = 0;
  sk_buff* connect_skb = nullptr;
  int allow = 1;
};
// on_event is given only the module, and ext_event's argument is already taken by the event code,
// so both reach the log through this pointer, which SetUp aims at the fixture's log_.
Log* g_log;

void on_event(dpmod* mod) {
  // The state is already the new one when modules hear the event.
  g_log->seen.push_back("ev" + std::to_string(mod->chain->connstatus));
}
void cb_connected(datapipe*, void* a) { static_cast<Log*>(a)->seen.push_back("connected"); }
void cb_suspended(datapipe*, void* a) { static_cast<Log*>(a)->seen.push_back("suspended"); }
void cb_resumed(datapipe*, void* a) { static_cast<Log*>(a)->seen.push_back("resumed"); }
// The flag becomes part of the text: leaving state 1 gives "disconnected(1)", leaving 2, 3 or 4
// gives "disconnected(0)".
void cb_disconnected(datapipe*, int was_connecting, void* a) {
  static_cast<Log*>(a)->seen.push_back("disconnected(" + std::to_string(was_connecting) + ")");
}
// Counts the request and keeps the packet pointer for comparison, but reports no result, so the
// chain stays in state 1 until the test itself calls dpmodchain_connected or
// dpmodchain_disconnected.
void connect_fn(void* a, sk_buff* skb) {
  auto* l = static_cast<Log*>(a);
  l->connects++;
  l->connect_skb = skb;
}
void resume_fn(void* a, sk_buff*) { static_cast<Log*>(a)->resumes++; }
int allow_fn(datapipe*, void* a) { return static_cast<Log*>(a)->allow; }

// The argument points to the code this notifier was registered for, so the log shows in hex which
// registration fired.
void ext_event(datapipe*, void* arg) {
  g_log->seen.push_back("0x" + [](u32 v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return std::string(b);
  }(*static_cast<u32*>(arg)));
}

class DpConnStateTest : public DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_log = &log_;
    dp_ = pipe(DP_PKTTYPE_RAWIP, DP_SEC_HOST, {"dphost", "ip6_checkinput"});
    for (dpmodchain* c : {&dp_->ipv4chain, &dp_->ipv6chain})
      dpmodchain_set_connstatus_callbacks(c, cb_connected, cb_suspended, cb_resumed, cb_disconnected, &log_);
    // Every chain event the pipe can raise, as the owner hears it.
    static u32 codes[2][5];
    for (int v = 0; v < 2; ++v) {
      const u32 base = v ? DP_EVENT_IPV6 : DP_EVENT_IPV4;
      const u32 c[5] = {1, 2, 3, 4, 8};
      for (int i = 0; i < 5; ++i) {
        // The notifier keeps the address of this element and uses it after SetUp has returned, so
        // the array has to be static. For c[i] = 8 the tests expect 0x4008 with the IPv4 base and
        // 0x6008 with the IPv6 base.
        codes[v][i] = base | c[i];
        dp_register_notifier(dp_, codes[v][i], &codes[v][i], ext_event);
      }
    }
    // Modules hear the bare code without the family bits, so the same five numbers are registered
    // on both chains.
    for (u32 code : {1u, 2u, 3u, 4u, 8u}) {
      dpmod_register_notifier(dp_->ipv4chain.head, code, on_event);
      dpmod_register_notifier(dp_->ipv6chain.head, code, on_event);
    }
  }
  void TearDown() override {
    dp_destroy(dp_);
    DpTest::TearDown();
  }
  // Empties the log as it returns it, so a check sees just what happened since the last one.
  std::vector<std::string> take() {
    auto s = log_.seen;
    log_.seen.clear();
    return s;
  }
  Log log_;
  datapipe* dp_ = nullptr;
};

using V = std::vector<std::string>;

// The states behind the numbers: 0 is down, 1 connecting, 2 connected, 3 suspended, 4 resuming. A
// connect that comes from 3 or 4 counts as a resume: it raises code 3 instead of 1, still adds
// code 8, and ends in the resumed callback. Where anything is raised, the owner callback comes
// last.
TEST_F(DpConnStateTest, TransitionTable) {
  struct Row {
    u32 from;
    void (*op)(dpmodchain*);
    u32 to;
    V seen;  // external event, module event (with the state it saw), owner callback
  } rows[] = {
      {0, dpmodchain_connected, 2, {"0x4001", "ev2", "0x4008", "ev2", "connected"}},
      {1, dpmodchain_connected, 2, {"0x4001", "ev2", "0x4008", "ev2", "connected"}},
      {3, dpmodchain_connected, 2, {"0x4003", "ev2", "0x4008", "ev2", "resumed"}},
      {4, dpmodchain_connected, 2, {"0x4003", "ev2", "0x4008", "ev2", "resumed"}},
      {2, dpmodchain_connected, 2, {}},
      {0, dpmodchain_resumed, 2, {"0x4003", "ev2", "resumed"}},
      {1, dpmodchain_resumed, 2, {"0x4003", "ev2", "resumed"}},
      {3, dpmodchain_resumed, 2, {"0x4003", "ev2", "resumed"}},
      {4, dpmodchain_resumed, 2, {"0x4003", "ev2", "resumed"}},
      {2, dpmodchain_resumed, 2, {}},
      {2, dpmodchain_suspended, 3, {"0x4002", "ev3", "suspended"}},
      {0, dpmodchain_suspended, 0, {}},
      {1, dpmodchain_suspended, 1, {}},
      {4, dpmodchain_suspended, 4, {}},
      {1, dpmodchain_disconnected, 0, {"0x4004", "ev0", "disconnected(1)"}},
      {2, dpmodchain_disconnected, 0, {"0x4004", "ev0", "disconnected(0)"}},
      {3, dpmodchain_disconnected, 0, {"0x4004", "ev0", "disconnected(0)"}},
      {4, dpmodchain_disconnected, 0, {"0x4004", "ev0", "disconnected(0)"}},
      {0, dpmodchain_disconnected, 0, {}},
      {0, [](dpmodchain* c) { dpmodchain_connecting(c); }, 1, {}},
      {3, [](dpmodchain* c) { dpmodchain_connecting(c); }, 1, {}},
      {4, [](dpmodchain* c) { dpmodchain_connecting(c); }, 1, {}},
      {1, [](dpmodchain* c) { dpmodchain_connecting(c); }, 1, {}},
      {2, [](dpmodchain* c) { dpmodchain_connecting(c); }, 2, {}},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(i);
    // The state is written directly, which raises no event, so a row starts from its own state
    // whatever the row before left behind.
    dp_->ipv4chain.connstatus = r.from;
    r.op(&dp_->ipv4chain);
    EXPECT_EQ(dp_->ipv4chain.connstatus, r.to);
    // An empty list checks that the step was silent, which holds for entering state 1 as well as
    // for steps that change nothing.
    EXPECT_EQ(take(), r.seen);
  }
}

TEST_F(DpConnStateTest, Ipv6ChainRaisesIpv6Events) {
  dpmodchain_connected(&dp_->ipv6chain);
  EXPECT_EQ(take(), (V{"0x6001", "ev2", "0x6008", "ev2", "connected"}));
  EXPECT_EQ(dp_->ipv4chain.connstatus, 0u);
  // The chain was fully connected (2) and not connecting, hence the 0 in the callback's text.
  dpmodchain_disconnected(&dp_->ipv6chain);
  EXPECT_EQ(take(), (V{"0x6004", "ev0", "disconnected(0)"}));
}

// The steps share one chain and one log, and the connects counter is not reset in between, so the
// expectations build on each other and the order of the steps matters.
TEST_F(DpConnStateTest, SetupConnection) {
  dpmod* m = dp_->ipv4chain.head;
  m->trace = 1;
  dpmodchain* c = &dp_->ipv4chain;

  // No connect function: connected at once, with connected and ready to send.
  EXPECT_EQ(dpmod_setup_connection(m, nullptr), 0);
  EXPECT_EQ(c->connstatus, 2u);
  EXPECT_EQ(take(), (V{"0x4001", "ev2", "0x4008", "ev2", "connected"}));
  EXPECT_EQ(count_lines("dpmod_setup_connection: no connsetup function"), 1u);
  EXPECT_EQ(dpmod_setup_connection(m, nullptr), 0);
  EXPECT_EQ(count_lines("dpmod_setup_connection: already connected"), 1u);

  dpmodchain_set_connectfunc(c, connect_fn, &log_);
  // Installing a connect function leaves the chain in state 2, where a request would end at
  // "already connected", so the state is put back by hand.
  c->connstatus = 0;
  take();
  // Reject tx: nothing happens.
  c->reject_tx = 1;
  EXPECT_EQ(dpmod_setup_connection(m, nullptr), 0);
  EXPECT_EQ(c->connstatus, 0u);
  EXPECT_EQ(log_.connects, 0);
  EXPECT_EQ(count_lines("dpmod_setup_connection: reject tx flag is set"), 1u);
  c->reject_tx = 0;

  // Connect not allowed.
  dpmodchain_set_connect_allowfunc(c, allow_fn, &log_);
  log_.allow = 0;
  EXPECT_EQ(dpmod_setup_connection(m, nullptr), 0);
  EXPECT_EQ(log_.connects, 0);
  EXPECT_EQ(dpmod_connallowed(m), 0);
  EXPECT_EQ(count_lines("dpmod_setup_connection: connect not allowed"), 1u);
  log_.allow = 1;
  EXPECT_EQ(dpmod_connallowed(m), 1);

  // The packet that caused it reaches the connect function; state 1.
  sk_buff* skb = skb_alloc(20);
  EXPECT_EQ(dpmod_setup_connection(m, skb), 0);
  EXPECT_EQ(log_.connects, 1);
  EXPECT_EQ(log_.connect_skb, skb);
  skb_free(skb);
  EXPECT_EQ(c->connstatus, 1u);
  EXPECT_EQ(dpmod_isconnecting(m), 1);
  // A request made while another is pending also returns 0 but does not call the connect function
  // again, so connects stays at 1.
  EXPECT_EQ(dpmod_setup_connection(m, nullptr), 0);
  EXPECT_EQ(log_.connects, 1);
  EXPECT_EQ(count_lines("dpmod_setup_connection: already connecting"), 1u);
  // A failed attempt.
  dpmodchain_disconnected(c);
  // The log holds the disconnect alone, so entering state 1 raised nothing.
  EXPECT_EQ(take(), (V{"0x4004", "ev0", "disconnected(1)"}));

  // From suspended a module may ask for a new connection.
  c->connstatus = 3;
  // The chain variant takes no packet, so connect_fn receives null, which replaces the pointer
  // kept from the earlier attempt.
  EXPECT_EQ(dpmodchain_setup_connection(c), 0);
  EXPECT_EQ(log_.connects, 2);
  EXPECT_EQ(log_.connect_skb, nullptr);
  EXPECT_EQ(c->connstatus, 1u);
  EXPECT_TRUE(take().empty());

  // Without traces nothing is printed.
  m->trace = 0;
  const size_t before = lines().size();
  // The chain is still in state 1, so with trace on this call would print "already connecting".
  dpmod_setup_connection(m, nullptr);
  EXPECT_EQ(lines().size(), before);
}

TEST_F(DpConnStateTest, ResumeConnection) {
  dpmod* m = dp_->ipv4chain.head;
  m->trace = 1;
  dpmodchain* c = &dp_->ipv4chain;
  dpmodchain_set_connectfunc(c, connect_fn, &log_);
  c->connstatus = 2;
  EXPECT_EQ(dpmod_resume_connection(m, nullptr), 0);
  EXPECT_EQ(count_lines("dpmod_resume_connection: not suspended"), 1u);
  EXPECT_EQ(c->connstatus, 2u);

  // No resume function: resumed at once, no ready to send.
  c->connstatus = 3;
  EXPECT_EQ(dpmod_issuspended(m), 1);
  dpmod_resume_connection(m, nullptr);
  EXPECT_EQ(c->connstatus, 2u);
  EXPECT_EQ(take(), (V{"0x4003", "ev2", "resumed"}));

  dpmodchain_set_resumefunc(c, resume_fn, &log_);
  c->connstatus = 3;
  c->reject_tx = 1;  // not consulted when resuming
  // With a resume function the chain waits in state 4 until somebody reports the outcome, and
  // dpmod_isconnecting counts that as connecting.
  dpmod_resume_connection(m, nullptr);
  EXPECT_EQ(log_.resumes, 1);
  EXPECT_EQ(c->connstatus, 4u);
  EXPECT_EQ(dpmod_isconnecting(m), 1);
  dpmodchain_connected(c);
  // Finishing from state 4 through dpmodchain_connected adds the ready to send event that the
  // immediate resume above did not raise.
  EXPECT_EQ(take(), (V{"0x4003", "ev2", "0x4008", "ev2", "resumed"}));

  dpmodchain_set_connect_allowfunc(c, allow_fn, &log_);
  log_.allow = 0;
  c->connstatus = 3;
  dpmod_resume_connection(m, nullptr);
  // Still 1 from the step before: the refused request did not reach resume_fn, and the chain stays
  // suspended.
  EXPECT_EQ(log_.resumes, 1);
  EXPECT_EQ(c->connstatus, 3u);
}

TEST_F(DpConnStateTest, ChainSetters) {
  dpmodchain* c = &dp_->ipv4chain;
  dpmod* m = c->head;
  // A chain that cannot be connected counts as up.
  dpmodchain_set_connectfunc(c, nullptr, nullptr);
  EXPECT_EQ(dpmodchain_get_connstatus(c), 2u);
  EXPECT_EQ(dpmod_isconnected(m), 1);
  // Giving the chain a connect function afterwards does not take it down again.
  dpmodchain_set_connectfunc(c, connect_fn, &log_);
  EXPECT_EQ(c->connstatus, 2u);
  // A suspended chain that loses its resume function moves to connected, while one in state 1
  // (below) is left waiting for its connect to finish.
  c->connstatus = 3;
  dpmodchain_set_resumefunc(c, nullptr, nullptr);
  EXPECT_EQ(c->connstatus, 2u);
  c->connstatus = 1;
  dpmodchain_set_resumefunc(c, nullptr, nullptr);
  EXPECT_EQ(c->connstatus, 1u);
  // The setters change the state without telling modules or owner.
  EXPECT_TRUE(take().empty());
}

}  // namespace
