// The DHCPv4 client on a pipe made directly: the module alone in the IPv4
// chain, its messages leaving to the test's owner at the device end, on
// the virtual clock with the fixture's seeded random numbers. Events are
// fed as the receive path would feed them, lease fields set as an ACK
// would set them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe_testing.h"
#include "datapipe/dphelper.h"
#include "ipv4/dhcpc.h"
#include "ipv4/dhcpoptions.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace dhcpctest {

using dptest::Bytes;

inline be32 ip(u32 h) { return cpu_to_be32(h); }
// The pipe's own address in make(), the destination of fed frames and the chaddr of built replies.
// kServerMac below is their source.
constexpr u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u8 kServerMac[6] = {0x02, 0x53, 0x52, 0x56, 0x00, 0x01};
constexpr u32 kServer = 0xC0000201;  // 192.0.2.1, also the gateway
constexpr u32 kLease = 0xC0000264;   // 192.0.2.100/24

// The pipe's routes as "kind network/length gateway", in walk order.
inline std::vector<std::string> routes_of(datapipe* dp) {
  std::vector<std::string> v;
  dp_walk_routes(
      dp,
      [](datapipe*, s32 kind, be32 net, u32 len, be32 gw, void* a, void*, void*) {
        char t[80];
        // The first address is copied out before the second ipaddr2str call, so the line comes out
        // right even if both calls return the same buffer.
        char n[20];
        snprintf(n, sizeof n, "%s", ipaddr2str(net));
        snprintf(t, sizeof t, "%d %s/%u %s", kind, n, len, ipaddr2str(gw));
        static_cast<std::vector<std::string>*>(a)->push_back(t);
        return 0;
      },
      &v, nullptr, nullptr);
  return v;
}

// A message as it left the pipe, with its time and decoded fields.
struct Sent {
  u32 at;  // seconds of the client's clock
  Bytes frame;
  u32 linklen;
  // 28 is a 20-byte IP header without options plus the 8-byte UDP header, so on Ethernet the
  // message starts at 14 + 28 = 42.
  const u8* bootp() const { return frame.data() + linklen + 28; }
  // The subtraction is unsigned: the frame must hold at least linklen + 28 bytes, or the length
  // wraps.
  u32 bootp_len() const { return u32(frame.size()) - linklen - 28; }
  // Gives the value of option 53, or 0 if the options do not parse or lack it, so such a message
  // matches no real type in of_type().
  u8 type() const {
    dhcp_parsed_options t;
    if (dhcp_parse_options(&dhcpc_dhcp_env, bootp(), bootp_len(), &t) < 0) {
      dhcp_free_options(&dhcpc_dhcp_env, &t);
      return 0;
    }
    // Read before the free, since the parsed values belong to t.
    u8 v = t.opt[53].val && t.opt[53].len ? t.opt[53].val[0] : 0;
    dhcp_free_options(&dhcpc_dhcp_env, &t);
    return v;
  }
  bool has(u8 code) const {
    dhcp_parsed_options t;
    dhcp_parse_options(&dhcpc_dhcp_env, bootp(), bootp_len(), &t);
    bool v = t.opt[code].val != nullptr;
    dhcp_free_options(&dhcpc_dhcp_env, &t);
    return v;
  }
  bool broadcast_flag() const { return get_be16(bootp() + 10) & 0x8000; }
  u32 xid() const { return get_be32(bootp() + 4); }
  // Taken from the IP header, not the message. Like the other accessors it returns host order, so
  // it compares directly with kServer or 0xFFFFFFFF.
  u32 daddr() const { return get_be32(frame.data() + linklen + 16); }
  u32 ciaddr() const { return get_be32(bootp() + 12); }
};

struct Report {
  u32 kind;
  u32 code;
};

// What ack() writes into the client. Addresses are in host order here and converted there. The
// default times keep the usual ratios: t1 is 3600 / 2 = 1800 and t2 is 3600 * 7 / 8 = 3150.
struct Lease {
  u32 gateway = kServer;
  u32 dns1 = 0x08080808, dns2 = 0x01010101;
  u16 mtu = 0;
  std::vector<dhcpc_route> routes;
  u32 t1 = 1800, t2 = 3150, lease = 3600;
};

// Option bytes: code, length, value.
inline Bytes o(u8 code, const Bytes& v) {
  // The length is a single byte, so a value may have at most 255 bytes. o(51, a4(3600)) gives 33
  // 04 00 00 0E 10 in hex.
  Bytes b = {code, u8(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
inline Bytes a4(u32 h) { return {u8(h >> 24), u8(h >> 16), u8(h >> 8), u8(h)}; }
inline Bytes t(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes cat(std::initializer_list<Bytes> l) {
  Bytes r;
  for (const Bytes& b : l) r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Describes a server message for frame() to build; the defaults make a broadcast ACK of kLease to
// the client port. Addresses are in host order.
struct Msg {
  u8 type = DHCPACK;
  Bytes options;        // after 53; the end option is added
  u32 yiaddr = kLease;
  u32 saddr = kServer;
  u32 daddr = 0xFFFFFFFF;
  // Any negative value selects the client's current xid, so an explicit one must lie within 0 to
  // 0x7FFFFFFF.
  int xid = -1;         // -1: the client's
  bool other_chaddr = false;
  // Any value but 17 makes frame() send a bare TCP segment that carries no DHCP message.
  u8 proto = 17;
  u16 dport = 68;
};

// The usual lease options of a server.
inline Bytes lease_options() {
  // Carries no renewal or rebinding time (58, 59); a test that needs them adds them with cat().
  return cat({o(54, a4(kServer)), o(51, a4(3600)), o(1, a4(0xFFFFFF00)), o(3, a4(kServer)),
              o(6, cat({a4(0x08080808), a4(0x01010101)}))});
}

// Tests drive the client in two ways: offer() and ack() set its fields and feed the event, while
// receive() passes a whole frame through the module's receive slot. Both end in collect(), which
// moves what the client sent into out.
class DhcpcTest : public dptest::DpTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    config_varinit(DHCPOPTIONS_struct, nullptr);
    make(DP_PKTTYPE_ETHER);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    dp = nullptr;
    DpTest::TearDown();
  }
  // A test may call this again for another packet type. The old client goes with its pipe, so c is
  // looked up anew; errors, chain and commits carry over.
  void make(u32 pkttype) {
    // Destroyed before the records are cleared, so anything the old pipe sends or drops on its way
    // out does not count for the new one.
    if (dp) dp_destroy(dp);
    snd_.packets.clear();
    snd_.events.clear();
    out.clear();
    seen = 0;
    dp = dp_create(pkttype, 0, this, on_snd, on_snddrop, dptest::Owner::filt, this, on_rcv, on_rcvdrop,
                   dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    ASSERT_EQ(dp_add_module(dp, "dhcpc"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_setname(dp, "wan");
    c = dhcpc_of(dp);
    ASSERT_NE(c, nullptr);
    dp_set_macaddr(dp, kMac);
    dp_set_snd_mtu(dp, 1500);
    // Set once the pipe is complete, so errors, commits and status changes during creation are not
    // recorded.
    dp_set_errorcb(dp, on_error, this);
    dp_set_commit_routesfunc(dp, on_commit, this);
    dpmodchain_set_connstatus_callbacks(&dp->ipv4chain, on_connected, nullptr, nullptr, on_disconnected, this);
    seen = 0;
  }

  // The owner's records are shared by the processors of threaded tests.
  static std::mutex& lock() {
    // Not recursive: a callback holding it must not cause another callback on the same thread.
    static std::mutex m;
    return m;
  }
  // The pipe's owner pointer is the fixture, so each wrapper picks the record for its direction,
  // snd_ or rcv_.
  static void on_snd(void* a, sk_buff* s) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::snd(&static_cast<DhcpcTest*>(a)->snd_, s);
  }
  static void on_rcv(void* a, sk_buff* s) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::rcv(&static_cast<DhcpcTest*>(a)->rcv_, s);
  }
  static void on_snddrop(void* a, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::snddrop(&static_cast<DhcpcTest*>(a)->snd_, s, r);
  }
  static void on_rcvdrop(void* a, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::rcvdrop(&static_cast<DhcpcTest*>(a)->rcv_, s, r);
  }
  static void on_error(datapipe*, void* a, int, u32 kind, u32 code, const char*) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<DhcpcTest*>(a)->errors.push_back({kind, code});
  }
  static void on_commit(datapipe*, void* a) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<DhcpcTest*>(a)->commits++;
  }
  static void on_connected(datapipe*, void* a) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<DhcpcTest*>(a)->chain.push_back("connected");
  }
  static void on_disconnected(datapipe*, int, void* a) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<DhcpcTest*>(a)->chain.push_back("disconnected");
  }

  // Runs the clock second by second, noting each message that leaves.
  void run(u32 secs) {
    for (u32 i = 0; i < secs; i++) {
      // One second at a time, because collect() stamps messages with the time it runs: a single
      // large step would give them all the end time.
      platform::advance(1000);
      collect();
    }
  }
  void collect() {
    // seen counts the packets already copied, so each enters out once however often this runs.
    for (; seen < snd_.packets.size(); seen++)
      out.push_back({ctimer_elapsedsecs(), snd_.packets[seen], dp->pkttype == DP_PKTTYPE_ETHER ? 14u : 0u});
  }
  void event(u32 e) {
    dhcpc_event(c, e);
    collect();
  }
  std::vector<Sent> of_type(u8 type) const {
    std::vector<Sent> v;
    for (const Sent& s : out)
      if (s.type() == type) v.push_back(s);
    return v;
  }
  // Gaps between consecutive messages of a type.
  std::vector<u32> gaps(u8 type) const {
    std::vector<Sent> v = of_type(type);
    std::vector<u32> g;
    // Messages at 0, 4 and 12 seconds give 4 and 8; fewer than two messages give an empty list.
    for (size_t i = 1; i < v.size(); i++) g.push_back(v[i].at - v[i - 1].at);
    return g;
  }

  // From selecting, an OFFER of kLease by kServer.
  void offer() {
    // The fields are set between enter and leave, and the event is fed only after leaving; ack()
    // keeps the same order.
    dhcpc_enter(c);
    c->server_identifier = ip(kServer);
    c->server_source = ip(kServer);
    c->offered_address = ip(kLease);
    memcpy(c->server_mac, kServerMac, 6);
    dhcpc_leave(c);
    event(DHCPC_EV_OFFER_RECEIVED);
  }
  // The ACK's lease fields, then ack-received.
  void ack(const Lease& l) {
    dhcpc_enter(c);
    c->address = ip(kLease);
    c->netmask = ip(0xFFFFFF00);
    c->gateway = ip(l.gateway);
    c->dns[0] = ip(l.dns1);
    c->dns[1] = ip(l.dns2);
    c->ntp[0] = ip(0xC0000205);
    c->ntp[1] = ip(0xC0000206);
    c->lease_mtu = l.mtu;
    // A repeated ACK, such as a renewal, replaces the route list; without this the old nodes would
    // leak.
    while (dhcpc_route* r = c->routes) {
      c->routes = r->next;
      dpmod_free(c->mod, r);
    }
    dhcpc_route** tail = &c->routes;
    for (const dhcpc_route& r : l.routes) {
      // Allocated from the module, to match the dpmod_free above.
      auto* n = static_cast<dhcpc_route*>(dpmod_malloc0(c->mod, sizeof(dhcpc_route)));
      *n = r;
      // The copy brought along the caller's next pointer, which must not enter the client's list.
      n->next = nullptr;
      *tail = n;
      tail = &n->next;
    }
    c->t1 = l.t1;
    c->t2 = l.t2;
    c->lease_time = l.lease;
    dhcpc_leave(c);
    event(DHCPC_EV_ACK_RECEIVED);
  }
  void bind() { bind(Lease()); }
  void bind(const Lease& l) {
    // A failed ASSERT leaves only bind(), not the test that called it.
    ASSERT_EQ(dp_dhcpc_connect(dp), 0);
    collect();
    offer();
    ack(l);
    ASSERT_EQ(c->state, u32(DHCPC_BOUND));
  }

  Bytes frame(const Msg& m) {
    // 236 bytes of fixed header and the 4-byte cookie; the options follow from offset 240.
    Bytes bootp(240, 0);
    bootp[0] = 2;
    bootp[1] = 1;
    bootp[2] = 6;
    put_be32(&bootp[4], m.xid < 0 ? c->xid : u32(m.xid));
    put_be32(&bootp[16], m.yiaddr);
    memcpy(&bootp[28], kMac, 6);
    // Flips the low bit of the last chaddr byte, 0x55 to 0x54, so the reply names another client.
    if (m.other_chaddr) bootp[33] ^= 1;
    memcpy(&bootp[236], DHCP_COOKIE, 4);
    Bytes opts = cat({o(53, {m.type}), m.options, {255}});
    bootp.insert(bootp.end(), opts.begin(), opts.end());
    Bytes l4 = m.proto == 17 ? dptest::udp(67, m.dport, 0) : dptest::tcp(80, 1000, 1, 1, 0x10);
    if (m.proto == 17) {
      l4.insert(l4.end(), bootp.begin(), bootp.end());
      // The header was made for an empty payload, so its length is set once the message is
      // appended: with no extra options 8 + 240 + 3 + 1 = 252.
      put_be16(&l4[4], u16(l4.size()));
    }
    return raw(dptest::ipv4(m.saddr, m.daddr, m.proto, l4));
  }
  // Adds an Ethernet header whatever the pipe's type, so these frames suit only a pipe made with
  // DP_PKTTYPE_ETHER.
  Bytes raw(const Bytes& ip) { return dptest::ether(ip, 0x0800, kMac, kServerMac); }
  void receive(const Bytes& f) {
    // Calls the client's slot directly, so no other part of the pipe sees the frame first.
    c->mod->desc->rcv_packet(c->mod, dptest::skb_of(f));
    collect();
  }
  void receive(const Msg& m) { receive(frame(m)); }
 public:
  datapipe* dp = nullptr;
  dhcpc* c = nullptr;
  std::vector<Sent> out;
  size_t seen = 0;
  std::vector<Report> errors;
  std::vector<std::string> chain;
  int commits = 0;
};

}  // namespace dhcpctest
