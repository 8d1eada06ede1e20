// The ping sender: the echo request on the wire (tshark decodes it), the
// answers that complete it (reply, quoted unreachable), those that pass on,
// timeouts, aborts, and replies that race the request: one made inside the
// send, and replies from another processor.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dppkt_testing.h"
#include "ipv4/ipv4_ops.h"
#include "platform/testing/pcap_file.h"

using dptest::DpTest;
using dppkt::Bytes;

namespace {

constexpr u32 kWan = 0xCB007102;   // 203.0.113.2
constexpr u32 kHost = 0xCB007101;  // 203.0.113.1
constexpr u32 kOther = 0xC6336409;  // 198.51.100.9
// The 0x02 in the first octet marks both addresses as locally administered unicast, so they belong
// to no hardware vendor.
const u8 kPipeMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kHostMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// One completed request as the callback saw it. The address is kept in host order so that it
// compares directly with kHost and kOther.
struct Result {
  int tag;
  u32 addr;
  Bytes mac;
  int result;
};

// Collects the callbacks in the order they arrive. The mutex matters in PingerTsan, where replies
// and timeouts complete requests on different threads. The checks read `all` without it, at points
// where no other thread is running.
struct Results {
  std::mutex m;
  std::vector<Result> all;
  // The first two callback arguments are the ones ping() hands over: this object and the packed
  // tag. Six bytes are read from `mac` whatever the result, so the pinger has to supply a MAC even
  // for timeouts and aborts; the tests expect zeros there.
  static void cb(void* a1, void* a2, void*, be32 addr, const u8* mac, int result) {
    auto* r = static_cast<Results*>(a1);
    std::lock_guard<std::mutex> g(r->m);
    r->all.push_back({int(reinterpret_cast<intptr_t>(a2)), be32_to_cpu(addr), Bytes(mac, mac + 6), result});
  }
};

// Carries a small integer through the callback's pointer argument. Going through intptr_t in both
// directions keeps the value, and tag 0 simply travels as a null pointer.
void* tag(int t) { return reinterpret_cast<void*>(intptr_t(t)); }

// An echo reply (type 0) or another ICMP message from `src` to the pipe.
Bytes icmp_from(u32 src, Bytes l4) { return dptest::ipv4(src, kWan, 1, std::move(l4)); }

// Only the type, identifier and sequence are set, and the data is 0x61 throughout, whereas a
// request counts upwards from 0x61. A reply built here still completes a request, so matching does
// not depend on the echoed data.
Bytes echo_reply(u32 idseq) {
  Bytes ic(8 + 40, 0x61);
  ic[0] = 0;
  put_be32(&ic[4], idseq);
  return ic;
}

// An ICMP error of `type` quoting the request `req` (IP header on).
Bytes quoting(u8 type, const Bytes& req) {
  // Code 0 and an unused word of zeros, then 28 bytes of the request: its 20-byte IP header and
  // the 8-byte ICMP header that holds identifier and sequence. The result is 36 bytes, and `req`
  // must have at least 28.
  Bytes ic(8, 0);
  ic[0] = type;
  ic.insert(ic.end(), req.begin(), req.begin() + 28);
  return ic;
}

class PingerTest : public DpTest {
 protected:
  // Tests that destroy the pipe themselves set dp to null, so it is not destroyed twice.
  // Destroying it can still deliver abort callbacks, which is why it happens while `res` is alive.
  void TearDown() override {
    if (dp) dp_destroy(dp);
    DpTest::TearDown();
  }
  void make(u32 pkttype, std::initializer_list<const char*> mods = {"pinger"}) {
    dp = pipe(pkttype, 0, mods);
    ASSERT_NE(dp, nullptr);
    dp_set_macaddr(dp, kPipeMac);
    dp_set_ipaddr(dp, be32{}, cpu_to_be32(kWan));
    // sent_ip() and idseq() count packets from here. Tests that build several pipes rely on index
    // 0 being the first packet of the newest one.
    snd_.packets.clear();
  }
  // Returns what dp_snd_ping returns: 0 when the request was started, -1 when it was not. `secs`
  // is the timeout in seconds, while platform::advance() takes milliseconds.
  int ping(u32 addr, u32 secs, int t) {
    return dp_snd_ping(dp, cpu_to_be32(addr), secs, Results::cb, &res, tag(t), nullptr);
  }
  // The IP datagram of the i-th packet sent, link header off.
  Bytes sent_ip(size_t i) {
    // An Ethernet frame has 14 bytes before the IP header, raw IP none.
    const size_t E = dp->pkttype == DP_PKTTYPE_ETHER ? 14 : 0;
    return Bytes(snd_.packets.at(i).begin() + long(E), snd_.packets.at(i).end());
  }
  // Offset 24 is the 20-byte IP header plus 4 bytes of ICMP. The identifier ends up in the upper
  // 16 bits and the sequence in the lower 16.
  u32 idseq(size_t i) { return get_be32(&sent_ip(i)[24]); }
  void answer(const Bytes& ip) {
    dp_rcv_packet(dp, packet(dp->pkttype == DP_PKTTYPE_ETHER ? dppkt::ether(ip, 0x0800) : ip));
  }
  // Unlike answer(), this sets the sender's MAC explicitly, so a test can check that the callback
  // reports the address the reply came from.
  void answer_from(const Bytes& ip, const u8* mac) {
    Bytes f = dptest::ether(ip, 0x0800, kPipeMac, mac);
    dp_rcv_packet(dp, packet(f));
  }
  datapipe* dp = nullptr;
  Results res;
};

TEST_F(PingerTest, RequestOnTheWire) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  // 14 bytes of Ethernet header, then 20 of IP, 8 of ICMP and 40 of data.
  ASSERT_EQ(f.size(), 14u + 68u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0));  // left to address resolution
  EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(kPipeMac, kPipeMac + 6));
  const Bytes ip = sent_ip(0);
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(get_be16(&ip[2]), 68);
  // Flags and fragment offset share this field, so zero also means that the don't-fragment bit is
  // clear.
  EXPECT_EQ(get_be16(&ip[6]), 0);
  EXPECT_EQ(ip[8], 64);
  EXPECT_EQ(ip[9], 1);
  EXPECT_EQ(get_be32(&ip[12]), kWan);
  EXPECT_EQ(get_be32(&ip[16]), kHost);
  // A ones' complement sum that includes a correct checksum field folds to 0xFFFF. The same test
  // serves below for the 48 bytes of ICMP header and data.
  EXPECT_EQ(dppkt::fold_sum(ip.data(), 20), 0xFFFF);
  EXPECT_EQ(ip[20], 8);
  EXPECT_EQ(dppkt::fold_sum(&ip[20], 48), 0xFFFF);
  for (int i = 0; i < 40; i++) EXPECT_EQ(ip[28 + i], 0x61 + i) << i;

  // An independent decoder agrees.
  const std::string path = dppkt::capture_file({f});
  // The IP checksum check is switched on explicitly, because otherwise tshark may report it as
  // unverified. In the two status columns, 1 means good.
  const auto lines = platform::testing::run_lines("/usr/bin/tshark -n -r '" + path +
                                                  "' -T fields -E separator=, -e ip.src -e ip.dst -e ip.len "
                                                  "-e ip.checksum.status -e icmp.type -e icmp.checksum.status "
                                                  "-e icmp.ident -e icmp.seq -e data.len -o ip.check_checksum:TRUE");
  // Removed before the assertions, so that a failing one does not leave the capture behind.
  unlink(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "203.0.113.2,203.0.113.1,68,1,8,1," + std::to_string(idseq(0) >> 16) + "," +
                          std::to_string(idseq(0) & 0xFFFF) + ",40");
}

// Two requests before an answer share one identifier and sequence; the
// first reply completes both in request order with the answering MAC, the
// second passes on to the host.
TEST_F(PingerTest, OneReplyCompletesEveryWaiterInOrder) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  ASSERT_EQ(ping(kHost, 5, 2), 0);
  ASSERT_EQ(snd_.packets.size(), 2u);
  EXPECT_EQ(idseq(0), idseq(1));
  EXPECT_NE(get_be16(&sent_ip(0)[4]), get_be16(&sent_ip(1)[4]));  // fresh IP identification
  const u32 id = idseq(0);
  // Both requests hang on the one entry for this address and identifier, so a single reply has to
  // produce two callbacks, tag 1 before tag 2.
  answer_from(icmp_from(kHost, echo_reply(id)), kHostMac);
  ASSERT_EQ(res.all.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(res.all[size_t(i)].tag, i + 1);
    EXPECT_EQ(res.all[size_t(i)].addr, kHost);
    EXPECT_EQ(res.all[size_t(i)].mac, Bytes(kHostMac, kHostMac + 6));
    EXPECT_EQ(res.all[size_t(i)].result, PINGER_GOT_REPLY);
  }
  // One drop event for two completed requests: the reply is consumed once and does not reach the
  // host.
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:49"});
  answer_from(icmp_from(kHost, echo_reply(id)), kHostMac);
  EXPECT_EQ(rcv_.events, (std::vector<std::string>{"rcvdrop:49", "rcv"}));
  EXPECT_EQ(res.all.size(), 2u);
  // 6 s lies beyond both timeouts, 2 s and 5 s, so a timer left running would show up as a third
  // result.
  platform::advance(6000);  // the completed waiters' timers are gone
  EXPECT_EQ(res.all.size(), 2u);
}

// What completes an entry, and what passes on untouched.
TEST_F(PingerTest, AnswersMatchedOrPassedOn) {
  // The answer is a function because the identifier, and the bytes an error has to quote, are
  // known only after the request was sent.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& req, u32 id)> answer;
    int result;  // -1: passed on, nothing completed
  };
  const Case cases[] = {
      {"reply", [](const Bytes&, u32 id) { return icmp_from(kHost, echo_reply(id)); }, PINGER_GOT_REPLY},
      {"unreachable quoting the request", [](const Bytes& r, u32) { return icmp_from(kOther, quoting(3, r)); },
       PINGER_GOT_ERROR},
      {"time exceeded", [](const Bytes& r, u32) { return icmp_from(kOther, quoting(11, r)); }, -1},
      {"reply with another identifier", [](const Bytes&, u32 id) { return icmp_from(kHost, echo_reply(id ^ 1)); },
       -1},
      {"reply from another address", [](const Bytes&, u32 id) { return icmp_from(kOther, echo_reply(id)); }, -1},
      {"reply to another address",
       [](const Bytes&, u32 id) { return dptest::ipv4(kHost, kOther, 1, echo_reply(id)); }, -1},
      {"unreachable quoting another source",
       [](const Bytes& r, u32) {
         // Offset 12 is the source address in the quoted header. With another source there, the
         // error concerns somebody else's packet, although destination and identifier still match.
         Bytes q = r;
         put_be32(&q[12], kOther);
         return icmp_from(kOther, quoting(3, q));
       },
       -1},
      {"unreachable cut inside the quoted header",
       [](const Bytes& r, u32) {
         Bytes ic = quoting(3, r);
         // Keeps 24 of the 28 quoted bytes. The quoted IP header is whole, but identifier and
         // sequence at offsets 24 to 27 are gone, so nothing is left to match on.
         ic.resize(8 + 24);
         return icmp_from(kOther, ic);
       },
       -1},
      {"reply shorter than its ICMP header",
       [](const Bytes&, u32 id) {
         Bytes ic = echo_reply(id);
         // Six bytes still hold the identifier but not the sequence. The packet must be passed on
         // without reading past its end.
         ic.resize(6);
         return icmp_from(kHost, ic);
       },
       -1},
      {"total length beyond the packet",
       [](const Bytes&, u32 id) {
         Bytes p = icmp_from(kHost, echo_reply(id));
         // The header claims 76 bytes where 68 are present.
         put_be16(&p[2], u16(p.size() + 8));
         return p;
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pipe, so no entry left by one answer can match the next.
    make(DP_PKTTYPE_RAWIP);
    res.all.clear();
    rcv_.events.clear();
    ASSERT_EQ(ping(kHost, 2, 1), 0);
    answer(c.answer(sent_ip(0), idseq(0)));
    if (c.result < 0) {
      EXPECT_TRUE(res.all.empty());
      EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcv"});
      // The request must still be waiting after an answer that did not match. Its own 2 s timeout
      // then ends it, which shows that the entry was left alone.
      platform::advance(2000);
      ASSERT_EQ(res.all.size(), 1u);
      EXPECT_EQ(res.all[0].result, PINGER_TIMEOUT);
    } else {
      ASSERT_EQ(res.all.size(), 1u);
      EXPECT_EQ(res.all[0].result, c.result);
      EXPECT_EQ(res.all[0].mac, Bytes(6, 0));  // raw IP: no MAC
      EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:49"});
    }
    // The next round's make() overwrites dp, so the pipe has to go first. The null keeps
    // TearDown() from destroying the last one again.
    dp_destroy(dp);
    dp = nullptr;
  }
}

// A timeout ends only its own request; a reply after every request timed
// out frees the entry without a callback and is still consumed.
TEST_F(PingerTest, TimeoutsAndALateReply) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 1, 1), 0);
  ASSERT_EQ(ping(kHost, 3, 2), 0);
  // Reaches the 1 s timeout only; the second request of the same entry keeps waiting until 3 s.
  platform::advance(1000);
  ASSERT_EQ(res.all.size(), 1u);
  EXPECT_EQ(res.all[0].tag, 1);
  EXPECT_EQ(res.all[0].result, PINGER_TIMEOUT);
  EXPECT_EQ(res.all[0].mac, Bytes(6, 0));
  platform::advance(2000);
  ASSERT_EQ(res.all.size(), 2u);
  EXPECT_EQ(res.all[1].tag, 2);
  // The entry outlived its waiters: a new request reuses its identifier.
  ASSERT_EQ(ping(kHost, 1, 3), 0);
  EXPECT_EQ(idseq(2), idseq(0));
  platform::advance(1000);
  ASSERT_EQ(res.all.size(), 3u);
  // The entry still exists but has no waiter left. The reply therefore adds no result, yet it is
  // dropped as the pinger's own rather than handed to the host.
  answer_from(icmp_from(kHost, echo_reply(idseq(0))), kHostMac);
  EXPECT_EQ(res.all.size(), 3u);
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:49"});
  // Freed: the next request draws a new entry.
  ASSERT_EQ(ping(kHost, 1, 4), 0);
  answer_from(icmp_from(kHost, echo_reply(idseq(0))), kHostMac);
  // The old identifier is replayed. Should the new entry happen to draw the same value, the reply
  // belongs to the new request and is consumed; otherwise it matches nothing and passes on.
  EXPECT_EQ(rcv_.events.back(), idseq(3) == idseq(0) ? "rcvdrop:49" : "rcv");
}

TEST_F(PingerTest, AbortAddressChangeAndDetach) {
  make(DP_PKTTYPE_ETHER);
  ASSERT_EQ(ping(kHost, 5, 1), 0);
  ASSERT_EQ(ping(kHost, 5, 2), 0);
  ASSERT_EQ(ping(kOther, 5, 3), 0);
  // The abort goes by address: it ends both requests to kHost in the order they were made and
  // leaves the one to kOther waiting. A second call finds none and returns -1.
  EXPECT_EQ(dp_ping_abort(dp, cpu_to_be32(kHost)), 0);
  EXPECT_EQ(dp_ping_abort(dp, cpu_to_be32(kHost)), -1);
  ASSERT_EQ(res.all.size(), 2u);
  EXPECT_EQ(res.all[0].tag, 1);
  EXPECT_EQ(res.all[1].tag, 2);
  EXPECT_EQ(res.all[1].result, PINGER_ABORT);
  // The pending request went out with the old source address, and changing the address completes
  // it with an abort.
  dp_set_ipaddr(dp, be32{}, cpu_to_be32(kWan + 1));
  ASSERT_EQ(res.all.size(), 3u);
  EXPECT_EQ(res.all[2].tag, 3);
  EXPECT_EQ(res.all[2].result, PINGER_ABORT);
  ASSERT_EQ(ping(kHost, 5, 4), 0);
  dp_destroy(dp);  // detach aborts what is left
  dp = nullptr;
  ASSERT_EQ(res.all.size(), 4u);
  EXPECT_EQ(res.all[3].result, PINGER_ABORT);
  // Beyond the 5 s timeouts: an aborted request must not be reported a second time by its timer.
  platform::advance(6000);
  EXPECT_EQ(res.all.size(), 4u);
}

TEST_F(PingerTest, RequestsNotStarted) {
  // The pipe has a module, but not the pinger, so both calls must refuse and log the reason.
  make(DP_PKTTYPE_ETHER, {"pingresp"});
  EXPECT_EQ(ping(kHost, 1, 1), -1);
  EXPECT_EQ(dp_ping_abort(dp, cpu_to_be32(kHost)), -1);
  EXPECT_EQ(count_lines("dp_snd_ping: no pinger module in this pipe"), 1u);
  EXPECT_EQ(count_lines("dp_ping_abort: no pinger module in this pipe"), 1u);
  dp_destroy(dp);
  // Here the pinger is present but does not handle the link type. The refusal must come before
  // anything is sent or any callback is made.
  make(DP_PKTTYPE_PPPOE);
  EXPECT_EQ(ping(kHost, 1, 1), -1);
  EXPECT_EQ(count_lines("dp_snd_ping: pinger not implemented for this packet type 2"), 1u);
  EXPECT_TRUE(snd_.packets.empty());
  EXPECT_TRUE(res.all.empty());
  // The four result codes and one value on either side of them, so that the fallback text is
  // covered below and above the range.
  const std::pair<int, const char*> texts[] = {{0, "timeout"},   {1, "abort"},
                                                {2, "got reply"}, {3, "got error"},
                                                {4, "unknown pingerresult"}, {-1, "unknown pingerresult"}};
  for (const auto& [r, text] : texts) EXPECT_STREQ(pingerresult2str(r), text);
}

// The device end answers each echo request at once: the reply passes the
// pinger inside its own send.
void loop_snd(dpmod* m, sk_buff* skb) {
  const u32 E = m->encaplen;
  u8* ip = skb->data + E;
  // The length is tested first, since offsets 9 and 20 are read only when the IP and ICMP headers
  // are there. Offset 20 is the ICMP type of a header without options, which is what the pinger
  // sends.
  if (skb->len < E + 28 || ip[9] != 1 || ip[20] != 8) return dpmod_snd_packet(m, skb);
  u8 t[4];
  // Exchanging the two addresses keeps the IP header checksum valid, because the sum does not
  // depend on the order of its words.
  memcpy(t, ip + 12, 4);
  memcpy(ip + 12, ip + 16, 4);
  memcpy(ip + 16, t, 4);
  ip[20] = 0;
  // The turned packet may be a different buffer or null, so only the returned pointer is used from
  // here on.
  skb = dp_packet_change_direction_to_rcv(m->dp, skb);
  if (skb) dpmod_rcv_packet(m, skb);
}

dp_module_struct loop_module = [] {
  dp_module_struct d = dptest::rec_module("t_pingloop", DP_MODFLAG_IPV4);
  d.snd_packet = loop_snd;
  d.rcv_packet = nullptr;
  return d;
}();

TEST_F(PingerTest, ReplyInsideTheSendCompletesTheWaiter) {
  // The module must be registered before make() can name it in a pipe.
  ASSERT_EQ(dpenv_register_module(&loop_module), 0);
  make(DP_PKTTYPE_RAWIP, {"t_pingloop", "pinger"});
  ASSERT_EQ(ping(kHost, 2, 1), 0);
  // The clock has not moved, so the result came from inside ping(). The waiter must be on its
  // entry before the request is handed down, or this reply would find nobody and go to the host.
  ASSERT_EQ(res.all.size(), 1u);
  EXPECT_EQ(res.all[0].result, PINGER_GOT_REPLY);
  EXPECT_EQ(rcv_.events, std::vector<std::string>{"rcvdrop:49"});
  platform::advance(3000);
  EXPECT_EQ(res.all.size(), 1u);
}

// Requests from several threads, replies from another, timeouts from the
// clock: every request gets exactly one result, and none after the pipe is
// gone.
class PingerTsan : public PingerTest {};

// Requests on their way from the sending threads to the replying one; `m` guards `out`.
struct Wire {
  std::mutex m;
  std::vector<Bytes> out;
};
// The send hook has no argument for test data, so it finds the queue here. The pointer must stay
// set for as long as the pipe can send.
Wire* g_wire = nullptr;

// Ends the packet's path: the bytes are copied into the queue and the buffer is freed, so nothing
// reaches the device end.
void capture_snd(dpmod*, sk_buff* skb) {
  {
    std::lock_guard<std::mutex> g(g_wire->m);
    g_wire->out.emplace_back(skb->data, skb->data + skb->len);
  }
  kfree_skb(skb);
}

dp_module_struct capture_module = [] {
  dp_module_struct d = dptest::rec_module("t_pingwire", DP_MODFLAG_IPV4);
  d.snd_packet = capture_snd;
  return d;
}();

TEST_F(PingerTsan, RepliesFromAnotherThread) {
  Wire wire;
  g_wire = &wire;
  ASSERT_EQ(dpenv_register_module(&capture_module), 0);
  make(DP_PKTTYPE_RAWIP, {"t_pingwire", "pinger"});
  // 900 requests with the distinct tags 0 to 899. Only four addresses are used, so requests from
  // different threads meet on the same entries.
  constexpr int kThreads = 3, kEach = 300, kAddrs = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  std::atomic<int> started{0};
  for (int t = 0; t < kThreads; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        if (ping(kHost + u32(i % kAddrs), 1 + u32(i % 2), t * kEach + i) == 0) started++;
    });
  std::thread replier([&] {
    while (!stop.load()) {
      std::vector<Bytes> batch;
      {
        std::lock_guard<std::mutex> g(wire.m);
        // Taking the whole batch at once keeps the lock short: the senders can go on queueing
        // while the replies run through the pipe.
        batch.swap(wire.out);
      }
      for (const Bytes& req : batch) {
        // Turns the request's own ICMP part into the reply by changing the type, which keeps
        // identifier and sequence. The address it was sent to, at offset 16, becomes the source.
        Bytes ic(req.begin() + 20, req.end());
        ic[0] = 0;
        dp_rcv_packet(dp, packet(dptest::ipv4(get_be32(&req[16]), kWan, 1, ic)));
      }
    }
  });
  // Time moves in steps of 100 ms while requests and replies are under way, so timeouts compete
  // with replies for the same waiters.
  std::thread clock([&] {
    while (!stop.load()) platform::advance(100);
  });
  // The senders finish first, with replies and clock still running. The other two threads must be
  // joined before the pipe they work on is destroyed.
  for (auto& s : senders) s.join();
  stop = true;
  replier.join();
  clock.join();
  // Requests neither answered nor timed out get their abort here, so each one has its result
  // before the count below.
  dp_destroy(dp);
  dp = nullptr;
  g_wire = nullptr;
  EXPECT_EQ(started.load(), kThreads * kEach);
  // Indexed by tag: a lost request would leave 0, one completed twice would show 2.
  std::vector<int> seen(kThreads * kEach, 0);
  for (const Result& r : res.all) seen.at(size_t(r.tag))++;
  for (int i = 0; i < kThreads * kEach; i++) EXPECT_EQ(seen[size_t(i)], 1) << i;
  rcv_.events.clear();
}

}  // namespace
