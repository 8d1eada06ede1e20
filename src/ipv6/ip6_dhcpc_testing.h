// The DHCPv6 client on a pipe made directly: the client alone in the
// pipe (the IPv6 control's sinks report to the test's callbacks; the
// control's own reactions to them are its tests' business), its messages leaving to the test's owner at the
// device end, on the virtual clock with the fixture's seeded random
// numbers. Events are fed as the reply processing would feed them, lease
// fields set as a REPLY would set them.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ip6ctl_testing.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace dhcpc6test {

using dptest::Bytes;

constexpr u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

// A message as it left the pipe, with the time it left.
struct Sent {
  u64 at;  // ms of the client's clock
  Bytes frame;
  u32 linklen;
  const u8* msg() const { return frame.data() + linklen + 48; }
  size_t msg_len() const { return frame.size() - linklen - 48; }
  u8 type() const { return msg_len() ? msg()[0] : 0; }
  u32 xid() const { return u32(msg()[1]) << 16 | u32(msg()[2]) << 8 | msg()[3]; }
  // The option of that code at the top level, or null.
  const u8* option(u16 code) const {
    const u8* p = msg() + 4;
    const u8* end = msg() + msg_len();
    return find_option(nullptr, code, p, end);
  }
  u16 elapsed() const {
    const u8* o = option(D6O_ELAPSED_TIME);
    return o ? get_be16(o + 4) : 0xDEAD;
  }
  std::vector<u16> oro() const {
    std::vector<u16> v;
    if (const u8* o = option(D6O_ORO))
      for (u16 i = 0; i + 1 < dhcpv6_option_len(o); i += 2) v.push_back(get_be16(o + 4 + i));
    return v;
  }
  // Top-level option codes in message order.
  std::vector<u16> codes() const {
    std::vector<u16> v;
    const u8* p = msg() + 4;
    const u8* end = msg() + msg_len();
    while (end - p >= 4) {
      v.push_back(get_be16(p));
      p += 4 + get_be16(p + 2);
    }
    return v;
  }
};

struct Error {
  u32 kind, code;
  std::string text;
  bool operator==(const Error& o) const { return kind == o.kind && code == o.code && text == o.text; }
};
inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << "{" << e.kind << " " << e.code << " \"" << e.text << "\"}";
}

struct Lease {
  u32 t1 = 1800, t2 = 2880, valid = 3600;
  bool prefix = true, address = false;
};

class Dhcpc6Test : public dptest::DpTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    make(DP_PKTTYPE_ETHER);
  }
  void TearDown() override {
    if (dp) dp_destroy(dp);
    dp = nullptr;
    DpTest::TearDown();
  }
  // `before`: modules added ahead of the client (the control, the 4to6
  // modules), for runs where the client's reports are taken up.
  void make(u32 pkttype, std::initializer_list<const char*> before = {}) {
    if (dp) dp_destroy(dp);
    snd_.packets.clear();
    out.clear();
    seen = 0;
    dp = dp_create(pkttype, 0, this, on_snd, on_snddrop, dptest::Owner::filt, this, on_rcv, on_rcvdrop,
                   dptest::Owner::filt);
    ASSERT_NE(dp, nullptr);
    for (const char* m : before) ASSERT_EQ(dp_add_module(dp, m), 0) << m;
    ASSERT_EQ(dp_add_module(dp, "ip6_dhcpc"), 0);
    ASSERT_EQ(dp_create_complete(dp), 0);
    dp_setname(dp, "wan");
    c = ip6_dhcpc_of(dp);
    ASSERT_NE(c, nullptr);
    dp_set_macaddr(dp, kMac);
    dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
    dp_set_errorcb(dp, on_error, this);
    rec.attach(dp);
    linklen = dp_pkttype2encaplen(pkttype);
  }

  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static void on_snd(void* a, sk_buff* s) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::snd(&static_cast<Dhcpc6Test*>(a)->snd_, s);
  }
  static void on_rcv(void* a, sk_buff* s) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::rcv(&static_cast<Dhcpc6Test*>(a)->rcv_, s);
  }
  static void on_snddrop(void* a, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::snddrop(&static_cast<Dhcpc6Test*>(a)->snd_, s, r);
  }
  static void on_rcvdrop(void* a, sk_buff* s, u32 r) {
    std::lock_guard<std::mutex> g(lock());
    dptest::Owner::rcvdrop(&static_cast<Dhcpc6Test*>(a)->rcv_, s, r);
  }
  static void on_error(datapipe*, void* a, int, u32 kind, u32 code, const char* text) {
    std::lock_guard<std::mutex> g(lock());
    static_cast<Dhcpc6Test*>(a)->errors.push_back({kind, code, text ? text : ""});
  }

  static u64 now_ms() { return ctimer_elapsed64(1000); }
  // Runs the clock in steps of `step` ms, noting each message that leaves.
  void run_ms(u64 ms, u64 step = 10) {
    for (u64 t = 0; t < ms; t += step) {
      platform::advance(step);
      collect();
    }
  }
  void collect() {
    std::lock_guard<std::mutex> g(lock());
    for (; seen < snd_.packets.size(); seen++) out.push_back({now_ms(), snd_.packets[seen], linklen});
  }
  void event(u32 e) {
    ip6_dhcpc_event(c, e);
    collect();
  }
  std::vector<Sent> of_type(u8 type) const {
    std::vector<Sent> v;
    for (const Sent& s : out)
      if (s.type() == type) v.push_back(s);
    return v;
  }
  std::vector<u64> gaps(u8 type) const {
    std::vector<Sent> v = of_type(type);
    std::vector<u64> g;
    for (size_t i = 1; i < v.size(); i++) g.push_back(v[i].at - v[i - 1].at);
    return g;
  }
  u32 state() const { return __atomic_load_n(&c->state, __ATOMIC_RELAXED); }

  // Stateful connect, then the ADVERTISE that was taken.
  void select() {
    dp_set_ipv6_dhcpc_mode(dp, 0);
    ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
    collect();
    ASSERT_EQ(state(), u32(D6C_SELECTING));
  }
  void advertise() {
    static const u8 server_id[] = {0, 2, 0, 6, 0, 3, 0, 1, 0xaa, 0xbb};
    ip6_dhcpc_enter(c);
    c->server_id = save_option(c->instance, server_id);
    ip6_dhcpc_leave(c);
    event(D6C_EV_ADVERTISE_RECEIVED);
  }
  // What a REPLY keeps, then reply-received.
  void reply(const Lease& l) {
    static const u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x56};
    static const u8 address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    ip6_dhcpc_enter(c);
    c->t1 = l.t1;
    c->t2 = l.t2;
    c->shortest_valid = l.valid;
    c->prefix_learned = l.prefix;
    memcpy(c->prefix, prefix, 16);
    c->prefix_len = 56;
    c->prefix_valid = l.valid;
    c->prefix_preferred = l.valid / 2;
    c->address_learned = l.address;
    memcpy(c->address, address, 16);
    c->address_valid = l.valid;
    c->address_preferred = l.valid / 2;
    ip6_dhcpc_leave(c);
    event(D6C_EV_REPLY_RECEIVED);
  }
  void bind(const Lease& l = Lease()) {
    select();
    advertise();
    reply(l);
    ASSERT_EQ(state(), u32(D6C_BOUND));
  }

  datapipe* dp = nullptr;
  ip6_dhcpc_context* c = nullptr;
  u32 linklen = 0;
  std::vector<Sent> out;
  size_t seen = 0;
  std::vector<Error> errors;
  ip6test::Recorder rec;
};

}  // namespace dhcpc6test
