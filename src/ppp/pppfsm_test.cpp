// The automaton: every entry of the transition table on a probe LCP
// context, and the restart timer on the virtual clock.
#include <map>
#include <sstream>

#include "ppp/ppplib_testing.h"

namespace {

using namespace ppptest;

class PppFsmTest : public PppTest {};

// The table as the protocol defines it, one text per entry.
const char* const kExpected[PPPFSM_EVENTS][PPPFSM_STATES] = {
    {"REQ-SENT t,scr", "REQ-SENT t,scr", "REQ-SENT k", "ACK-RCVD k", "ACK-SENT k", "REQ-SENT t,scr",
     "REQ-SENT t,scr", "OPENED ser"},
    {"LISTEN", "LISTEN", "LISTEN", "ACK-RCVD t,scr", "ACK-SENT t,scr", "LISTEN", "LISTEN", "OPENED ser"},
    {"CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSING t,str", "CLOSING t", "STOPPING t", "CLOSING t,str"},
    {"CLOSED", "LISTEN", "REQ-SENT t,scr", "REQ-SENT t,scr", "ACK-SENT t,scr", "CLOSING t,str", "CLOSED t",
     "OPENED"},
    {"CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED"},
    {"CLOSED sta", "ACK-SENT t,scr,sca", "ACK-SENT k,sca", "OPENED sca", "ACK-SENT k,sca", "CLOSING k",
     "STOPPING k", "ACK-SENT t,scr,sca"},
    {"CLOSED sta", "REQ-SENT t,scr,scn", "REQ-SENT k,scn", "ACK-RCVD k,scn", "REQ-SENT k,scn", "CLOSING k",
     "STOPPING k", "REQ-SENT t,scr,scn"},
    {"CLOSED sta", "REQ-SENT t,scr,scj", "REQ-SENT k,scj", "ACK-RCVD k,scj", "REQ-SENT k,scj", "CLOSING k",
     "STOPPING k", "REQ-SENT t,scr,scj"},
    {"CLOSED sta", "LISTEN sta", "ACK-RCVD k", "REQ-SENT t,scr", "OPENED", "CLOSING k", "STOPPING k",
     "REQ-SENT t,scr"},
    {"CLOSED sta", "LISTEN sta", "REQ-SENT t,scr", "REQ-SENT t,scr", "ACK-SENT t,scr", "CLOSING k", "STOPPING k",
     "REQ-SENT t,scr"},
    {"CLOSED sta", "CLOSED sta", "REQ-SENT k,sta", "REQ-SENT k,sta", "REQ-SENT k,sta", "CLOSING t,sta",
     "STOPPING t,sta", "STOPPING t,sta"},
    {"CLOSED", "CLOSED", "REQ-SENT k", "REQ-SENT k", "ACK-SENT k", "CLOSED", "CLOSED", "REQ-SENT t,scr"},
    {"CLOSED", "LISTEN", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSING t,str"},
    {"CLOSED sxj", "LISTEN sxj", "REQ-SENT k,sxj", "ACK-RCVD k,sxj", "ACK-SENT k,sxj", "CLOSING k,sxj",
     "STOPPING k,sxj", "OPENED k,sxj"},
    {"CLOSED sta", "LISTEN sta", "REQ-SENT k", "ACK-RCVD k", "ACK-SENT k", "CLOSING k", "CLOSING k",
     "OPENED k,sep"},
    {"CLOSED k", "LISTEN k", "REQ-SENT k", "ACK-RCVD k", "ACK-SENT k", "CLOSING k", "CLOSING k", "OPENED k"},
    {"CLOSED k", "LISTEN k", "REQ-SENT k", "ACK-RCVD k", "ACK-SENT k", "CLOSING k", "CLOSING k", "OPENED k,b16"},
    {"CLOSED", "CLOSING t,str", "CLOSING t,str", "CLOSING t,str", "CLOSING t,str", "CLOSED", "CLOSED",
     "CLOSING t,str"},
    {"CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED", "CLOSED"},
};

// One expected entry in readable form; act serves as a set, in which a key that is present means
// the action is wanted.
struct Parsed {
  u32 state = 0;
  std::map<std::string, bool> act;
  bool has(const char* a) const { return act.count(a) != 0; }
};

// Splits "REQ-SENT t,scr" at the blank into the state and a comma list. An entry such as "CLOSED"
// has no second word, so acts stays empty and no action is set.
Parsed parse(const char* text) {
  static const std::map<std::string, u32> states = {{"CLOSED", 0},  {"LISTEN", 1},  {"REQ-SENT", 2},
                                                    {"ACK-RCVD", 3}, {"ACK-SENT", 4}, {"CLOSING", 5},
                                                    {"STOPPING", 6}, {"OPENED", 7}};
  Parsed p;
  std::istringstream in(text);
  std::string st, acts;
  in >> st >> acts;
  // An unknown state name makes at() throw, so a typing error in the expected table does not pass
  // as state 0.
  p.state = states.at(st);
  std::istringstream a(acts);
  std::string one;
  while (std::getline(a, one, ','))
    if (!one.empty()) p.act[one] = true;
  return p;
}

// Rebuilds the packed entry from the text: "REQ-SENT t,scr" becomes 2 << 29 | 1 << 27 | 1 << 25,
// or 0x4A000000. The bit numbers are written out again here, so a moved constant in the automaton
// shows up as a mismatch.
u32 packed(const Parsed& p) {
  static const std::map<std::string, u32> bits = {{"k", 28},   {"t", 27},   {"scr", 25}, {"sca", 24},
                                                  {"scn", 23}, {"scj", 22}, {"str", 20}, {"sta", 19},
                                                  {"ser", 18}, {"sep", 17}, {"b16", 16}, {"sxj", 15}};
  u32 v = p.state << 29;
  for (auto& [a, on] : p.act) v |= 1u << bits.at(a);
  return v;
}

// The probe: an LCP context of a PPPoE channel, put into a state, given one
// event; what it sends and where it ends.
struct Probe {
  Link link{PPP_LINK_PPPOE};
  int ch = -1;
  pppchannel* c = nullptr;

  void start(PppTest& t, pppcfg_target* cfg) {
    ch = t.bring_up(link, 0, -1, cfg);
    c = ppp_channel(ch);
  }
  // Codes of the LCP frames sent by the step.
  std::vector<u8> run(u32 event, u32 state) {
    c->lcp.state = state;
    // Seven is a value the restart rules do not produce in this probe, so a kept timer can be told
    // from one restarted at 2, set to 6 for LISTEN or stopped at 0.
    c->lcp.timer = 7;
    // With reqcnt at zero, a restarted LCP timer is exactly 2. It is reset for each run because
    // requests sent by earlier runs would lengthen the interval.
    c->lcp.reqcnt = 0;
    c->lcp.retries = 0;
    // With nothing reported as open, ending in CLOSED raises no close alert.
    c->lcp.report = 0;
    c->linedown_done = 1;  // the probe's channel stays allocated
    // Marks the end of the frames already sent, so bring-up and earlier runs do not count towards
    // this step.
    const size_t from = link.sent.size();
    sk_buff* pkt = nullptr;
    // Only events 5 to 16 get a packet. Its 8 bytes pass the step's header check and leave room
    // for the magic number in an echo reply; the code byte does not matter, as the event is passed
    // directly and an answer overwrites it.
    if (event >= 5 && event <= 16) pkt = make_skb(hex("01 33 0008 00000000"));
    ppp_lcp_action(event, &c->lcp, pkt);
    std::vector<u8> codes;
    // The first two bytes of a sent frame are the protocol number, so the LCP code is at index 2.
    for (size_t i = from; i < link.sent.size(); ++i) codes.push_back(link.sent[i].bytes.at(2));
    return codes;
  }
};

TEST_F(PppFsmTest, EveryTableEntryOnAProbeContext) {
  pppcfg_target cfg{};
  Probe p;
  p.start(*this, &cfg);
  for (u32 ev = 0; ev < PPPFSM_EVENTS; ++ev) {
    for (u32 st = 0; st < PPPFSM_STATES; ++st) {
      const Parsed want = parse(kExpected[ev][st]);
      SCOPED_TRACE(std::string(pppevent2str(ev)) + " in " + fsmstate2str(st) + ": " + kExpected[ev][st]);
      // The packed entry is compared first, then the behaviour: a wrong table and a wrong step
      // therefore fail on different lines.
      EXPECT_EQ(ppp_fsm_entry(ev, st), packed(want));
      const std::vector<u8> codes = p.run(ev, st);
      EXPECT_EQ(p.c->lcp.state, want.state);
      // T gives 2 because reqcnt is 0, K leaves the 7 set by the probe, and an entry with neither
      // stops the timer.
      u32 timer = want.has("t") ? 2 : want.has("k") ? 7 : 0;
      if (want.state == PPPFSM_LISTEN && ev != PPPEV_CLOSE) timer = 6;  // LCP listens in 6 s steps
      EXPECT_EQ(p.c->lcp.timer, timer);
      std::vector<u8> expect;
      // Give-up during negotiation announces the box first.
      if (ev == PPPEV_NORETRIES && st >= PPPFSM_REQSENT && st <= PPPFSM_ACKSENT) expect.push_back(PPP_DISCREQ);
      // The order of these lines is part of the check and follows the step: our own requests
      // first, then the single answer made from the packet, and the Echo-Request last.
      if (want.has("scr")) expect.push_back(PPP_CONFREQ);
      if (want.has("str")) expect.push_back(PPP_TERMREQ);
      if (want.has("sca")) expect.push_back(PPP_CONFACK);
      if (want.has("sep")) expect.push_back(PPP_ECHOREP);
      if (want.has("scn")) expect.push_back(PPP_CONFNAK);
      if (want.has("scj")) expect.push_back(PPP_CONFREJ);
      if (want.has("sxj")) expect.push_back(PPP_CODEREJ);
      if (want.has("sta")) expect.push_back(PPP_TERMACK);
      if (want.has("ser")) expect.push_back(PPP_ECHOREQ);
      EXPECT_EQ(tohex(Bytes(codes.begin(), codes.end())), tohex(Bytes(expect.begin(), expect.end())));
    }
  }
  PPPLIB_channel_physical_down(p.ch);
}

// Repeats some transitions with the named constants. The full run above uses bare indexes, so it
// would not notice two event or state names that had traded their numbers.
TEST_F(PppFsmTest, NamedTransitions) {
  struct Case {
    const char* name;
    u32 event, state, next;
    std::vector<u8> codes;
  } cases[] = {
      {"Echo-Request in STOPPING", PPPEV_RXR, PPPFSM_STOPPING, PPPFSM_CLOSING, {}},
      {"Terminate-Ack in OPENED renegotiates", PPPEV_RTA, PPPFSM_OPENED, PPPFSM_REQSENT, {PPP_CONFREQ}},
      {"timeout in STOPPING", PPPEV_TIMEOUT, PPPFSM_STOPPING, PPPFSM_CLOSED, {}},
      {"close in ACK-SENT", PPPEV_CLOSE, PPPFSM_ACKSENT, PPPFSM_CLOSING, {PPP_TERMREQ}},
      {"close in REQ-SENT", PPPEV_CLOSE, PPPFSM_REQSENT, PPPFSM_CLOSED, {}},
      {"close in ACK-RCVD", PPPEV_CLOSE, PPPFSM_ACKRCVD, PPPFSM_CLOSED, {}},
      {"active open in OPENED", PPPEV_OPEN, PPPFSM_OPENED, PPPFSM_OPENED, {PPP_ECHOREQ}},
  };
  pppcfg_target cfg{};
  Probe p;
  p.start(*this, &cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> codes = p.run(c.event, c.state);
    EXPECT_EQ(p.c->lcp.state, c.next);
    EXPECT_EQ(codes, c.codes);
  }
  PPPLIB_channel_physical_down(p.ch);
}

// A forced give-up counter keeps the restart interval at 16 s.
TEST_F(PppFsmTest, RestartIntervalIsCappedForTheGiveUpCounter) {
  pppcfg_target cfg{};
  Probe p;
  p.start(*this, &cfg);
  // The values sit on both sides of each change of interval: 3 and 4, 7 and 8, 11 and 12. The last
  // one stands far beyond the range and must still give 16.
  for (u32 reqcnt : {0u, 3u, 4u, 7u, 8u, 11u, 12u, 9999u}) {
    // State and counter are set anew on each pass, since the timeout sends a request that can
    // change the counter.
    p.c->lcp.state = PPPFSM_ACKSENT;
    p.c->lcp.reqcnt = reqcnt;
    p.c->lcp.report = 0;
    // Timeout in ACK-SENT restarts the timer with the counter as it stood.
    ppp_lcp_action(PPPEV_TIMEOUT, &p.c->lcp, nullptr);
    const u32 want = reqcnt < 4 ? 2 : reqcnt < 8 ? 4 : reqcnt < 12 ? 8 : 16;
    EXPECT_EQ(p.c->lcp.timer, want) << reqcnt;
  }
  PPPLIB_channel_physical_down(p.ch);
}

// Seconds (from bring-up) at which LCP frames of `code` went out.
std::vector<int> times_of(const std::vector<std::pair<int, u8>>& log, u8 code) {
  std::vector<int> t;
  for (auto& [s, c] : log)
    if (c == code) t.push_back(s);
  return t;
}

// Collects the sent frames with the second in which they were first seen. Because seen carries
// over between calls, each frame is logged once.
struct TimedRun {
  std::vector<std::pair<int, u8>> log;
  size_t seen = 0;
  void note(const Link& l, int t) {
    for (; seen < l.sent.size(); ++seen) log.emplace_back(t, l.sent[seen].bytes.at(2));
  }
};

// Unacknowledged requests back off while the peer sends other frames and
// LCP gives up at 48 s; a peer that sends nothing ends LCP right after the
// fifth request.
TEST_F(PppFsmTest, RequestTimingAndGiveUp) {
  struct Case {
    const char* name;
    bool peer_talks;
    // With the peer talking, the first four requests are each followed by 2 s, the next four by 4
    // s and the last three by 8 s: 8 + 16 + 24 = 48. Those are the first request and ten repeats;
    // the eleventh expiry gives up.
    std::vector<int> confreqs;
    int gives_up_at;
  } cases[] = {
      {"peer answers with other frames", true, {0, 2, 4, 6, 8, 12, 16, 20, 24, 32, 40}, 48},
      {"silent peer", false, {0, 2, 4, 6, 8}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    pppcfg_target cfg{};
    Link link{PPP_LINK_PPPOE};
    const int ch = bring_up(link, 0, -1, &cfg);
    TimedRun run;
    run.note(link, 0);
    // Running on to 60 s, well past 48, also shows that nothing more is sent after the give-up.
    for (int t = 1; t <= 60; ++t) {
      // An Echo-Request before the link is open is discarded and keeps the restart timer, so it
      // shows life without disturbing the timing. It is injected only while LCP runs, because the
      // give-up releases the channel.
      if (c.peer_talks && ppp_channel(ch)->lcp_running) inject(ch, hex("c021 09 01 0008 00000000"));
      second(&link);
      run.note(link, t);
    }
    EXPECT_EQ(times_of(run.log, PPP_CONFREQ), c.confreqs);
    // Comparing the whole list also proves that just one Terminate-Request goes out.
    EXPECT_EQ(times_of(run.log, PPP_TERMREQ), std::vector<int>{c.gives_up_at});
    // The box announces itself before it gives up.
    EXPECT_EQ(times_of(run.log, PPP_DISCREQ), std::vector<int>{c.gives_up_at});
    const Report* r = find_report("disconnected");
    // An assert rather than an expect, because the lines below read through the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->alert, PPPALERT_TIMEOUT);
    EXPECT_EQ(r->proto, PPP_LCP);
    EXPECT_EQ(ppp_channel(ch)->inuse, 0u);
  }
}

TEST_F(PppFsmTest, ListenTimesOutEverySixSeconds) {
  pppcfg_target cfg{};
  // Makes LCP start in LISTEN instead of sending a request, which is why no frame may appear
  // during the whole test.
  cfg.passiv_on_outgoing = 1;
  Link link{PPP_LINK_PPPOE};
  const int ch = bring_up(link, 0, -1, &cfg);
  pppchannel* c = ppp_channel(ch);
  EXPECT_EQ(c->lcp.state, PPPFSM_LISTEN);
  EXPECT_EQ(c->lcp.timer, 6u);
  EXPECT_TRUE(link.sent.empty());
  for (int t = 1; t <= 18; ++t) {
    second(&link);
    // Integer division gives the number of expiries: 0 up to second 5, 1 from second 6 and 3 at
    // second 18. Each expiry returns to LISTEN and sets 6 again; 18 s stays well short of the
    // eleventh expiry at 66 s, where LCP would give up.
    EXPECT_EQ(c->lcp.retries, u32(t / 6)) << t;
    EXPECT_EQ(c->lcp.state, PPPFSM_LISTEN) << t;
  }
  EXPECT_TRUE(link.sent.empty());
  PPPLIB_channel_physical_down(ch);
}

}  // namespace
