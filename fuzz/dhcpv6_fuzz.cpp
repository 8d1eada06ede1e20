// The DHCPv6 option codec over hostile messages.
//
// The input (cut to 1500 bytes) is a DHCPv6 message: type, transaction id
// and options, held in a block of exactly its size so that any read past
// it is caught. The options are parsed into a table, the contents of every
// IA list are parsed as a REPLY and as an ADVERTISE would be, the status
// lookup runs for every descriptor, each option found is searched for in
// the flat area, saved and compared with its copy, and the table is freed;
// LeakSanitizer finds any descriptor or copy left. Then the same message
// goes, as a frame to our link-local address, into the client's receive
// slot once in every state, with our client identifier, the transaction id
// 0x123456, a saved server identifier and a Reconfigure Key in place, so
// that seeds carrying them reach the reply processing, and the softwire
// wish set, so that a bound REPLY's S46 containers go to the choice. The
// S46 containers the table holds are also parsed on their own, each in a
// block of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/dpfuzz.h"
#include "ipv6/dhcpv6_opt.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ip6_dhcpc_s46.h"
#include "ipv6/ipv6_ops.h"
#include "support/ctimer.h"

namespace {

dpmod* mod;
datapipe* pipe_;
ip6_dhcpc_context* client;

const u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 kServerId[] = {0, 2, 0, 6, 0, 3, 0, 1, 0xaa, 0xbb};

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6_dhcpc") || dp_create_complete(dp)) __builtin_trap();
  mod = dp_module_get(dp, "ip6_dhcpc");
  if (!mod) __builtin_trap();
  pipe_ = dp;
  dp_set_macaddr(dp, kMac);
  dp_set_ipv6_linklocal(dp, kLinkLocal, nullptr);
  client = ip6_dhcpc_of(dp);
  if (!client) __builtin_trap();
}

// The message in state `state`, then the client stopped again.
void receive_in(u32 state, const u8* msg, size_t size) {
  ip6_dhcpc_context* c = client;
  ip6_dhcpc_enter(c);
  c->state = state;
  c->xid = 0x123456;
  build_clientid(c);
  c->ia_pd_requested = c->ia_pd_wanted = 1;
  c->ia_na_requested = c->ia_na_wanted = state & 1;
  c->rapid_commit = state == D6C_SELECTING;
  c->request_aftr = 1;
  c->request_softwire = 1;
  c->oro[0] = D6O_PD_EXCLUDE;
  c->oro_count = 1;
  if (!c->server_id) c->server_id = save_option(mod, kServerId);
  for (u8 i = 0; i < 16; i++) c->reconf_key[i] = i;
  c->reconf_key_set = 1;
  ip6_dhcpc_leave(c);
  u8* f = static_cast<u8*>(kmalloc(62 + size, GFP_ATOMIC));
  if (!f) return;
  memset(f, 0, 62);
  f[12] = 0x86;
  f[13] = 0xDD;
  u8* ip = f + 14;
  ip[0] = 0x60;
  put_be16(ip + 4, u16(8 + size));
  ip[6] = 17;
  ip[7] = 255;
  memcpy(ip + 24, kLinkLocal, 16);
  put_be16(ip + 40, 547);
  put_be16(ip + 42, 546);
  put_be16(ip + 44, u16(8 + size));
  memcpy(f + 62, msg, size);
  sk_buff* skb = dpfuzz::frame(f, 62 + size);
  kfree(f);
  if (!skb) return;
  mod->desc->rcv_packet(mod, skb);
  ip6_dhcpc_event(c, D6C_EV_ABORT);
}

// A descriptor's option lies inside the message, and a nested one inside
// its parent.
void check(const dhcpv6_option_table& t, const u8* msg, size_t len) {
  for (u32 code = 0; code < DHCPV6_OPTIONS; code++) {
    for (const dhcpv6_option_desc* d = t.head[code]; d; d = d->next) {
      const u8* o = d->option;
      if (o < msg || o + 4 > msg + len || o + 4 + dhcpv6_option_len(o) > msg + len) __builtin_trap();
      if (dhcpv6_option_code(o) != code) __builtin_trap();
      if (const dhcpv6_option_desc* p = d->parent) {
        const u8* po = p->option;
        if (o < po + 4 || o + 4 + dhcpv6_option_len(o) > po + 4 + dhcpv6_option_len(po)) __builtin_trap();
      }
      (void)status_code_exists_for_parent_option(D6STATUS_NOPREFIXAVAIL, d, &t);
    }
  }
}

void helpers(const dhcpv6_option_table& t, const u8* opts, const u8* end) {
  for (u16 code : {D6O_CLIENTID, D6O_SERVERID, D6O_IA_PD, D6O_STATUS_CODE, D6O_VENDOR_OPTS, D6O_SOL_MAX_RT}) {
    const u8* o = find_option(mod, code, opts, end);
    if (o && (o < opts || o + 4 + dhcpv6_option_len(o) > end || dhcpv6_option_code(o) != code)) __builtin_trap();
    const dhcpv6_option_desc* d = t.head[code];
    if (!d) continue;
    u8* copy = save_option(mod, d->option);
    if (copy && !option_eq(copy, d->option)) __builtin_trap();
    if (o) (void)option_eq(copy, o);
    dpmod_free(mod, copy);
  }
}

// Every top-level S46 container, alone in a block of its size.
void s46_containers(const dhcpv6_option_table& t) {
  for (u16 code : {D6O_S46_CONT_MAPE, D6O_S46_CONT_MAPT, D6O_S46_CONT_LW}) {
    for (const dhcpv6_option_desc* d = t.head[code]; d; d = d->next) {
      const size_t n = 4 + size_t(dhcpv6_option_len(d->option));
      u8* o = static_cast<u8*>(kmalloc(n, GFP_ATOMIC));
      if (!o) continue;
      memcpy(o, d->option, n);
      if (code == D6O_S46_CONT_MAPE) {
        s46_map_e* e = s46_parse_map_e("fuzz", o, n);
        if (e) (void)dhcpc_handle_map_e(mod, e, 1);
        s46_free_map_e(&e);
      } else if (code == D6O_S46_CONT_MAPT) {
        s46_map_t* m = s46_parse_map_t("fuzz", o, n);
        if (m) (void)dhcpc_handle_map_t(mod, m, 1);
        s46_free_map_t(&m);
      } else {
        s46_lw4o6* l = s46_parse_lw4o6("fuzz", o, n);
        if (l) (void)dhcpc_handle_lw4o6(mod, l);
        s46_free_lw4o6(&l);
      }
      kfree(o);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > 1500) size = 1500;
  u8* msg = static_cast<u8*>(kmalloc(size ? size : 1, GFP_ATOMIC));
  if (!msg) return 0;
  memcpy(msg, data, size);
  const u8 type = size ? msg[0] : 0;
  const u8* opts = msg + (size >= DHCPV6_HDR_LEN ? DHCPV6_HDR_LEN : size);
  const size_t olen = size_t(msg + size - opts);
  for (u8 as : {DHCPV6_REPLY, DHCPV6_ADVERTISE}) {
    dhcpv6_option_table t{};
    (void)dhcpv6_parse_options(mod, opts, olen, nullptr, &t);
    for (u16 code : {D6O_IA_NA, D6O_IA_PD, D6O_IAADDR, D6O_IAPREFIX})
      (void)dhcpv6_parse_option_desc_options(mod, t.head[code], &t, as == DHCPV6_REPLY ? as : type);
    check(t, msg, size);
    helpers(t, opts, msg + size);
    if (as == DHCPV6_REPLY) s46_containers(t);
    free_option_descs(mod, &t);
    for (u32 c = 0; c < DHCPV6_OPTIONS; c++)
      if (t.head[c]) __builtin_trap();
  }
  for (u32 state = 0; state < D6C_STATES; state++) receive_in(state, msg, size);
  kfree(msg);
  return 0;
}
