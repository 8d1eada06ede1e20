// Hostile PCP messages to a client context whose items stand in every
// state, mixed with the events that move them: time, network errors and
// owner calls.
//
// Each input starts a fresh context (IPv4, on a NAT pipe) with eight items:
// MAP and PEER ones, allocated, activating, active, renewing, in error
// check, deactivating, one with a port set and one for a prefix. Item i
// has the nonce 00000000 00000000 000000i0 (bytes 24..35 of a message),
// protocol 6 (PEER: 17) and internal port 1000 + i; PEERs have the remote
// peer 203.0.113.7 port 5062. Then records [op][len][body] (see
// dpfuzz::for_each_record), op mod 8:
//   0 the body as a message to the context
//   1 the body as the UDP payload of a packet from the server through the
//     NAT's receive path (which hands it to the client)
//   2 the clock moves body[0] x 100 ms
//   3 an ICMP port unreachable about a request (network error)
//   4 owner call on item body[0] mod 8: body[1] mod 4 picks activate,
//     renew (lifetime from body[2]), delete, network error
//   5 proxy mode on
//   6 the clock moves body[0] x 10 s
//   7 a message built from the body onto item body[0]'s request: result
//     body[1], lifetime body[2..3], epoch body[4..7], then the options
// Destroying the context at the end must free every item. Buffers end at
// the message's end, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/dpfuzz.h"
#include "nat/ipmasq_entry.h"
#include "nat/libpcp.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

using dpfuzz::for_each_record;

datapipe* dp;
dpmod* mod;
constexpr int kItems = 8;
pcpitem* items[kItems];
std::vector<u8> last_req[kItems];
constexpr u32 kServer = 0xC0000201, kClient = 0xC6336401;

be32 ip(u32 v) { return cpu_to_be32(v); }

void on_deleted(pcpitem* it, u32) {
  const u32 i = u32(pcpc_item_get_userdata(it));
  if (i < kItems && items[i] == it) items[i] = nullptr;
}
void on_complete(pcpitem*, u32, int) {}

int record_send(pcpcctx* ctx, const u8* buf, u32 len) {
  if (len >= 60) {
    const u16 port = get_be16(buf + 40);
    if (port >= 1000 && port < 1000 + kItems) last_req[port - 1000].assign(buf, buf + len);
  }
  return dp_pcp44_send_request(ctx, buf, len);
}

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0 || libpcp_internal_init() < 0) __builtin_trap();
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                 dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ipmasq") || dp_create_complete(dp)) __builtin_trap();
  dp_set_masqaddr(dp, ip(kClient));
  dp->snd4.ipaddr = ip(kClient);
  mod = dp_module_get(dp, "ipmasq");
}

// A granted answer to item i's last request, epoch continuing the clock.
void answer(pcpcctx* ctx, int i, u32 lifetime) {
  std::vector<u8> r = last_req[i];
  if (r.size() < 60) return;
  r.resize(r[1] == 2 ? 80 : 60);
  r[1] |= 0x80;
  r[3] = 0;
  put_be32(&r[4], lifetime);
  put_be32(&r[8], 1000 + ctimer_elapsedsecs());
  memset(&r[12], 0, 12);
  pcpc_handle_reply_gen(ctx, r.data(), u32(r.size()));
}

pcpcctx* populate() {
  pcpcctx* ctx = pcpc_create_ipv4(mod, ip(kServer), 0);
  if (!ctx) return nullptr;
  ctx->send = record_send;
  for (int i = 0; i < kItems; i++) {
    last_req[i].clear();
    const bool peer = i == 1 || i == 5;
    const u16 port = u16(1000 + i);
    items[i] = peer ? pcpc_peer44_alloc(ctx, 17, ip(0xC0A8B214), port, be32{}, port, ip(0xCB007107), 5062, 3600, 0,
                                        on_complete, on_deleted)
                    : pcpc_map44_alloc(ctx, i == 7 ? 0 : 6, ip(0xC0A8B214), i == 7 ? 0 : port, be32{},
                                       i == 7 ? 0 : port, 3600, i == 6 ? PCPITEM_F_PREFER_FAILURE : 0, on_complete,
                                       on_deleted);
    if (!items[i]) continue;
    u8 nonce[12] = {};
    nonce[11] = u8(i << 4);
    pcpc_item_set_nonce(items[i], nonce);
    pcpc_item_set_userdata(items[i], u32(i));
  }
  if (items[6]) pcpc_map_set_portrange(items[6], 4, 1);
  if (items[7]) {
    pcpc_map_set_internal_prefixlen(items[7], 24);
    pcpc_map44_add_filter(items[7], 80, ip(0xCB007100), ip(0xFFFFFF00));
    pcpc_item_set_filter_version(items[7], 1);
  }
  {
    SpinLockBh g(pcpc_lock_of(ctx));
    for (int i = 1; i < kItems; i++)
      if (items[i]) pcpc_item_activate(items[i]);
  }
  // 2, 3, 6 active; 3 renewing; 4 in error check; 5 deactivating.
  answer(ctx, 2, 600);
  answer(ctx, 3, 600);
  answer(ctx, 6, 600);
  answer(ctx, 5, 600);
  {
    SpinLockBh g(pcpc_lock_of(ctx));
    if (items[3]) pcpc_item_execute(items[3], 1, 0, 0);
    if (items[4]) pcpc_item_complete(items[4], PCPRES_ERROR, 8);
    if (items[5]) pcpc_item_delete(items[5]);
  }
  return ctx;
}

void owner_call(pcpcctx* ctx, const u8* b, size_t n) {
  if (n < 2) return;
  pcpitem*& slot = items[b[0] % kItems];
  pcpitem* it = slot;
  if (!it) return;
  const u32 what = b[1] % 4;
  if (what == 3) {
    pcpc_item_network_error(it);
    return;
  }
  SpinLockBh g(pcpc_lock_of(ctx));
  if (what == 0) pcpc_item_activate(it);
  if (what == 1) pcpc_item_renew(it, n > 2 ? u32(b[2]) * 60 : 0);
  if (what == 2) {
    pcpc_item_delete(it);
    // Deleted without a request, it ends from a timer: the owner forgets
    // it now, as the library allows nothing more on it.
    if (slot == it && it->state == PCPITEM_DELETING) slot = nullptr;
  }
}

void through_nat(const u8* b, size_t n, bool icmp) {
  std::vector<u8> p(20 + 8 + n + (icmp ? 28 : 0));
  u8* iph = p.data();
  iph[0] = 0x45;
  put_be16(iph + 2, u16(p.size()));
  iph[8] = 64;
  iph[9] = icmp ? 1 : 17;
  put_be32(iph + 12, kServer);
  put_be32(iph + 16, kClient);
  u8* l4 = iph + 20;
  if (icmp) {
    l4[0] = 3;
    l4[1] = 3;
    u8* q = l4 + 8;  // the request quoted
    q[0] = 0x45;
    put_be16(q + 2, u16(28 + n));
    q[8] = 64;
    q[9] = 17;
    put_be32(q + 12, kClient);
    put_be32(q + 16, kServer);
    put_be16(q + 20, 5351);
    put_be16(q + 22, 5351);
    put_be16(q + 24, u16(8 + n));
    if (n) memcpy(q + 28, b, n);
  } else {
    put_be16(l4, 5351);
    put_be16(l4 + 2, 5351);
    put_be16(l4 + 4, u16(8 + n));
    if (n) memcpy(l4 + 8, b, n);
  }
  if (sk_buff* s = dpfuzz::frame(p.data(), p.size())) dp_rcv_packet(dp, s);
}

void onto_request(pcpcctx* ctx, const u8* b, size_t n) {
  if (n < 8) return;
  const int i = b[0] % kItems;
  std::vector<u8> r = last_req[i];
  if (r.size() < 60) return;
  r.resize(r[1] == 2 ? 80 : 60);
  r[1] |= 0x80;
  r[3] = b[1];
  put_be32(&r[4], get_be16(b + 2));
  memcpy(&r[8], b + 4, 4);
  r.insert(r.end(), b + 8, b + n);
  // Exactly sized, so a read past the options is caught.
  std::vector<u8> exact(r);
  pcpc_handle_reply_gen(ctx, exact.data(), u32(exact.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  pcpcctx* ctx = populate();
  if (!ctx) return 0;
  ipmasq_state* st = ipmasq_state_of(dp);
  st->pcpc = ctx;
  for_each_record(data, size, [&](u8 op, u8, const u8* body, size_t n) {
    switch (op % 8) {
      case 0: {
        std::vector<u8> m(body, body + n);
        pcpc_handle_reply_gen(ctx, m.data(), u32(m.size()));
        break;
      }
      case 1:
        through_nat(body, n, false);
        break;
      case 2:
        platform::advance(n ? u64(body[0]) * 100 : 100);
        break;
      case 3:
        through_nat(body, n, true);
        break;
      case 4:
        owner_call(ctx, body, n);
        break;
      case 5:
        pcpc_set_proxy_mode(ctx);
        break;
      case 6:
        platform::advance(n ? u64(body[0]) * 10000 : 10000);
        break;
      case 7:
        onto_request(ctx, body, n);
        break;
    }
  });
  st->pcpc = nullptr;
  pcpc_destroy(ctx);
  for (pcpitem*& it : items)
    if (it) __builtin_trap();  // every item ended with its callback
  platform::advance(1);
  return 0;
}
