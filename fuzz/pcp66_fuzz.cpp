// Hostile PCP request records into the IPv6 PCP proxy of a populated
// firewall.
//
// The input is laid over the record's plain fields (opcode, protocol,
// flags, lifetime, nonce, the four addresses, ports, counts, the filter
// count and four filters, prefix length) in that order; what follows is the
// description, whose length field comes from the input too (it is not
// trusted). The table holds a run of UDP endpoints, an exposed host, a
// prefix and a forward target; after each request the inbound admission
// is asked for the request's own endpoint, the open ports are listed, and
// the pipe is flushed, which must leave no record and no endpoint; then the
// table is seeded again.
//
// The pipe has an upstream PCP server (the seeds are only local). When
// the opcode byte's top bit is set, the request's last upstream message
// comes back as the server's response through the receive path: with the
// R bit, the input's response bytes laid over it by XOR (so nonce, opcode,
// lengths and options may stay or break), its UDP length as the input
// says. The server is then dropped and set again, which must end every
// record and item.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vector>

#include "fuzz/dpfuzz.h"
#include "nat/libpcp.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/pcp66.h"
#include "nat/pcp_nl.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

datapipe* dp;
dpmod* mod;
ip6_ct_ctx* ctx;

const u8 kLan[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kWan[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const u8 kGua[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34};
const u8 kServer[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x53, 0x51};
const u8 kNone[16] = {};
std::vector<u8> last_sent;

int capture(pcpcctx* c, const u8* buf, u32 len) {
  last_sent.assign(buf, buf + len);
  return dp_pcp66_send_request(c, buf, len);
}

void use_server() {
  if (dp_pcp66_set_pcpserver(dp, kServer) != 0 || !ctx->pcpc) __builtin_trap();
  ctx->pcpc->send = capture;
}

// The server's response as the receive path sees it: IPv6 and UDP from
// the server's port 5351 to the pipe's.
void respond(const u8* over, size_t n, u16 udplen) {
  std::vector<u8> msg = last_sent;
  if (!msg.empty()) msg[1] |= 0x80;
  if (msg.size() < n) msg.resize(n);
  for (size_t i = 0; i < n; i++) msg[i] ^= over[i];
  std::vector<u8> pkt(48 + msg.size());
  u8* ip = pkt.data();
  ip[0] = 0x60;
  put_be16(ip + 4, u16(8 + msg.size()));
  ip[6] = 17;
  ip[7] = 64;
  memcpy(ip + 8, kServer, 16);
  memcpy(ip + 24, kGua, 16);
  put_be16(ip + 40, 5351);
  put_be16(ip + 42, 5351);
  put_be16(ip + 44, udplen);
  if (!msg.empty()) memcpy(ip + 48, msg.data(), msg.size());
  dp_rcv_packet(dp, dpfuzz::frame(pkt.data(), pkt.size()));
}
u8 rules[IP6_FORWARDRULE_HEADLEN + IP6_FORWARDRULE_RULELEN];

void answered(pcp_item_cfg* r) { pcp_item_cfg_free(r); }
void noticed(const void*, void*) {}

pcp_item_cfg base(u8 protocol, u16 port, u16 count) {
  pcp_item_cfg r{};
  r.opcode = PCP_OPCODE_MAP;
  r.protocol = protocol;
  r.internal_port = port;
  r.portset_count = count;
  r.lifetime = 60;
  r.flags = PCP_REQ_F_ONLY_LOCAL;
  memcpy(r.client_addr, kLan, 16);
  return r;
}

void seed() {
  pcp_item_cfg run = base(17, 5000, 20);
  pcp_item_cfg exposed = base(0, 0, 0);
  memcpy(exposed.client_addr + 8, "\0\0\0\0\0\0\0\3", 8);
  pcp_item_cfg prefix = base(0, 0, 0);
  prefix.prefixlen = 60;
  pcp_item_cfg_filter& f = prefix.filters[prefix.nfilters++];
  memcpy(f.remote_addr, kWan, 16);
  f.prefixlen = 64;
  for (pcp_item_cfg* r : {&run, &exposed, &prefix})
    if (dp_pcp66_request(dp, r) != 1 || r->result != 0) __builtin_trap();
}

void setup() {
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  if (pcp_nl_init() != 0) __builtin_trap();
  pcp66_answer_hook = answered;
  dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                 dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6_ct") || dp_create_complete(dp)) __builtin_trap();
  mod = dp_module_get(dp, "ip6_ct");
  ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  mod->chain->connstatus = DP_CONN_CONNECTED;
  memcpy(dp->ipv6.gua, kGua, 16);
  memcpy(dp->ipv6.pd_prefix, kPrefix, 16);
  dp->ipv6.pd_prefixlen = 56;
  dp_set_openport_v6_notifycb(dp, noticed, nullptr);
  put_be32(rules, sizeof rules);
  put_be16(rules + 44, 1);
  u8* r = rules + IP6_FORWARDRULE_HEADLEN;
  r[1] = 6;
  put_be16(r + 2, 80);
  put_be16(r + 4, 80);
  if (dp_ip6_ct_forward_set_ruleset(dp, "pc", kLan, reinterpret_cast<const ip6_forwardrule*>(rules)) < 0)
    __builtin_trap();
  use_server();
  seed();
}

// Takes n bytes of the input (zeros past its end).
struct reader {
  const u8* p;
  size_t left;
  void take(void* out, size_t n) {
    const size_t k = n < left ? n : left;
    memcpy(out, p, k);
    memset(static_cast<u8*>(out) + k, 0, n - k);
    p += k;
    left -= k;
  }
  template <typename T>
  T get() {
    T v{};
    take(&v, sizeof v);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > 4096) return 0;
  reader in{data, size};
  pcp_item_cfg r{};
  const u8 op = in.get<u8>();
  r.opcode = op & 3;
  const bool answer = op & 0x80;
  r.protocol = in.get<u8>();
  r.flags = in.get<u8>();
  r.item_type = in.get<u8>();
  r.lifetime = in.get<u32>();
  in.take(r.nonce, 12);
  // The addresses inside the delegated prefix unless the input says other.
  const u8 which = in.get<u8>();
  for (u8* a : {r.client_addr, r.ext_addr, r.remote_addr, r.third_party_addr}) {
    in.take(a, 16);
    if (!(which & 1) && a == r.client_addr) memcpy(a, kLan, 8);
  }
  r.internal_port = in.get<u16>();
  r.ext_port = in.get<u16>();
  r.remote_port = in.get<u16>();
  r.ifnr = in.get<u16>();
  r.uniqid = in.get<u32>();
  r.nfilters = in.get<u8>();
  for (pcp_item_cfg_filter& f : r.filters) {
    in.take(f.remote_addr, 16);
    f.remote_port = in.get<u16>();
    f.prefixlen = in.get<u8>();
  }
  r.portset_count = in.get<u16>();
  r.portset_first = in.get<u16>();
  r.prefixlen = in.get<u8>();
  const u32 claimed = in.get<u16>();
  // The response's bytes (at most 1100) and its UDP length.
  const size_t rlen = answer ? in.get<u16>() % 1101 : 0;
  const u16 udplen = answer ? in.get<u16>() : 0;
  u8 over[1100];
  in.take(over, rlen);
  // The description: what is left, NUL-terminated as the netlink layer
  // leaves it, its length field as the input claims.
  // As the netlink layer hands it: a record of its cache owning its
  // description, the handler's once consumed.
  pcp_item_cfg* rec = pcp_item_cfg_alloc(0);
  if (!rec) return 0;
  net* ns = rec->ns;
  *rec = r;
  rec->ns = ns;
  if (const size_t n = in.left) {
    char* desc = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    if (!desc) {
      pcp_item_cfg_free(rec);
      return 0;
    }
    in.take(desc, n);
    desc[n] = '\0';
    rec->description = desc;
    rec->desc_len = claimed;
  }
  last_sent.clear();
  if (dp_pcp66_request(dp, rec) == 1) pcp_item_cfg_free(rec);
  if (answer) respond(over, rlen, udplen ? udplen : u16(8 + (last_sent.size() > rlen ? last_sent.size() : rlen)));
  pcp66_forward_allowed(ctx, r.protocol, r.client_addr, r.remote_addr, r.remote_port);
  dp_pcp66_forward_for_internal_exists(dp, r.protocol, r.client_addr, r.internal_port);
  dp_openport_v6_query(dp);
  dp_flush(dp);
  // Items may still hold their ended records: the context's destroy ends
  // them.
  if (dp_pcp66_set_pcpserver(dp, kNone) != 0) __builtin_trap();
  if (ctx->pcp66_count || atomic_read(&ctx->intern_count)) __builtin_trap();
  use_server();
  seed();
  return 0;
}
