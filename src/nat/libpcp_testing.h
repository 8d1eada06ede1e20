// The PCP client's test pipe: an Ethernet pipe with the NAT instance as the
// contexts' owner, a context towards a server, every request the context
// sends kept with its virtual time, answers built from requests, and item
// callbacks that record what they were told.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "nat/ipmasq_entry.h"
#include "nat/libpcp.h"
#include "platform/random.h"
#include "platform/time.h"

namespace pcptest {

using dptest::Bytes;

constexpr u32 kClient = 0xC6336401;  // 198.51.100.1, the pipe
constexpr u32 kServer = 0xC0000201;  // 192.0.2.1
constexpr u32 kLanHost = 0xC0A8B214;  // 192.168.178.20
constexpr u8 kMac[6] = {0x02, 0x4b, 0x4e, 0x00, 0x00, 0x08};

inline be32 be(u32 a) { return cpu_to_be32(a); }
inline u64 now_ms() { return ktime_get_raw_ns() / 1000000; }

struct Sent {
  u64 ms;
  Bytes pcp;
};
inline std::vector<Sent>* g_sent = nullptr;
inline std::vector<std::string>* g_events = nullptr;

inline int record_send(pcpcctx* ctx, const u8* buf, u32 len) {
  if (g_sent) g_sent->push_back({now_ms(), Bytes(buf, buf + len)});
  return ctx->family == 2 ? dp_pcp44_send_request(ctx, buf, len) : dp_pcp66_send_request(ctx, buf, len);
}
inline void on_complete(pcpitem*, u32 result, int changed) {
  if (g_events) g_events->push_back(std::string("complete:") + pcpresult2str(result) + ":" + std::to_string(changed));
}
inline void on_deleted(pcpitem*, u32 result) {
  if (g_events) g_events->push_back(std::string("deleted:") + pcpresult2str(result));
}

// The answer a server gives to `req`: R bit, result, lifetime, epoch, the
// request's opcode data; `opts` in place of the request's options.
inline Bytes answer(const Bytes& req, u8 result, u32 lifetime, u32 epoch, const Bytes& opts = {}) {
  const size_t fixed = req[1] == PCP_OP_PEER ? 80 : req[1] == PCP_OP_MAP ? 60 : 24;
  Bytes r(req.begin(), req.begin() + long(fixed));
  r[1] |= 0x80;
  r[2] = 0;
  r[3] = result;
  put_be32(&r[4], lifetime);
  put_be32(&r[8], epoch);
  std::fill(r.begin() + 12, r.begin() + 24, 0);
  r.insert(r.end(), opts.begin(), opts.end());
  return r;
}
inline Bytes option(u8 code, const Bytes& data) {
  Bytes o{code, 0, u8(data.size() >> 8), u8(data.size())};
  o.insert(o.end(), data.begin(), data.end());
  while (o.size() % 4) o.push_back(0);
  return o;
}

class PcpTest : public dptest::DpTest {
 public:
  void SetUp() override {
    DpTest::SetUp();
    ASSERT_EQ(libpcp_internal_init(), 0);
    g_sent = &sent;
    g_events = &events;
    dp = pipe(DP_PKTTYPE_ETHER, 0, {"ipmasq"});
    ASSERT_NE(dp, nullptr);
    mod = dp_module_get(dp, "ipmasq");
    dp->snd4.ipaddr = be(kClient);
    dp_set_macaddr(dp, kMac);
    ctx = pcpc_create_ipv4(mod, be(kServer), 0);
    ASSERT_NE(ctx, nullptr);
    ctx->send = record_send;
  }
  void TearDown() override {
    if (ctx) pcpc_destroy(ctx);
    if (dp) dp_destroy(dp);
    libpcp_internal_exit();
    g_sent = nullptr;
    g_events = nullptr;
    platform::random_unscript();
    DpTest::TearDown();
  }

  template <typename F>
  void locked(F f) {
    SpinLockBh g(pcpc_lock_of(ctx));
    f();
  }
  pcpitem* map(u32 lifetime = 3600, u32 flags = 0, u8 proto = 6, u32 iaddr = kLanHost, u16 port = 8080) {
    pcpitem* it = pcpc_map44_alloc(ctx, proto, be(iaddr), port, be32{}, port, lifetime, flags, on_complete,
                                   on_deleted);
    EXPECT_NE(it, nullptr);
    return it;
  }
  pcpitem* peer(u32 lifetime = 3600) {
    pcpitem* it = pcpc_peer44_alloc(ctx, 17, be(kLanHost), 5060, be32{}, 5060, be(0xCB007107), 5062, lifetime, 0,
                                    on_complete, on_deleted);
    EXPECT_NE(it, nullptr);
    return it;
  }
  void activate(pcpitem* it) {
    locked([&] { pcpc_item_activate(it); });
  }
  void reply(const Bytes& b) { pcpc_handle_reply_gen(ctx, b.data(), u32(b.size())); }
  // An epoch that runs with the client's clock from the ANNOUNCE answer on.
  u32 epoch() const { return epoch_base + u32(ctimer_elapsedsecs() - epoch_at); }
  // The server's epoch known and its reaction over: items answered from
  // here on keep a valid epoch.
  void settle_epoch() {
    epoch_at = ctimer_elapsedsecs();
    Bytes a(24, 0);
    a[0] = 2;
    a[1] = 0x80;
    put_be32(&a[8], epoch_base);
    reply(a);
    platform::advance(5100);
  }
  const Bytes& last() const { return sent.back().pcp; }
  // A success for the last request.
  void grant(u32 lifetime, const Bytes& opts = {}) { reply(answer(last(), 0, lifetime, epoch(), opts)); }

  std::vector<Sent> sent;
  std::vector<std::string> events;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  pcpcctx* ctx = nullptr;
  u32 epoch_base = 1000, epoch_at = 0;
};

}  // namespace pcptest
