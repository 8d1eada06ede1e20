// Hostile DHCP messages through the DHCPv4 client's receive slot.
//
// The first input byte chooses the client's state (bits 0-1: selecting,
// requesting, bound, renewing) and its settings (bit 2 authentication with
// a token, bit 3 an eRouter pipe, bit 4 replication of every option with
// its callback, bit 5 the client's xid and MAC written into the message so
// that it passes those checks, bit 6 reports of every kind wanted); the
// rest is the UDP payload to port 68, in a frame that ends exactly at its
// last byte. After each input the client is stopped: whatever the lease
// made must be gone, and LeakSanitizer finds what was not freed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/dhcpc.h"
#include "support/ctimer.h"

namespace {

datapipe* dp;
dhcpc* c;
const u8 kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

void text(void*, const char* t) {
  if (!t) __builtin_trap();
  (void)strlen(t);
}
void tr69(void*, const char* u, const char* p) {
  (void)strlen(u);
  if (p) (void)strlen(p);
}
void usp(void*, const char* a, const char* b, const char* c2, const char* d, const char* e) {
  for (const char* s : {a, b, c2, d, e})
    if (s) (void)strlen(s);
}
void rep(void*, u8, u32 len, const u8* v) {
  volatile u8 sum = 0;
  for (u32 i = 0; i < len; i++) sum = u8(sum + v[i]);
}

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  config_varinit(DHCPOPTIONS_struct, nullptr);
  dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                 dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "dhcpc") || dp_create_complete(dp)) __builtin_trap();
  dp_set_macaddr(dp, kMac);
  c = dhcpc_of(dp);
}

void enter(u32 state) {
  dp_dhcpc_connect(dp);
  if (state == 0) return;
  dhcpc_enter(c);
  c->server_identifier = cpu_to_be32(0xC0000201);
  c->server_source = cpu_to_be32(0xC0000201);
  c->offered_address = cpu_to_be32(0xC0000264);
  dhcpc_handle_event(c, DHCPC_EV_OFFER_RECEIVED);
  if (state >= 2) {
    c->address = cpu_to_be32(0xC0000264);
    c->netmask = cpu_to_be32(0xFFFFFF00);
    c->t1 = 100, c->t2 = 200, c->lease_time = 300;
    dhcpc_handle_event(c, DHCPC_EV_ACK_RECEIVED);
  }
  if (state == 3) dhcpc_handle_event(c, DHCPC_EV_T1_FIRED);
  dhcpc_leave(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  const u8 sel = data[0];
  const u8* payload = data + 1;
  const size_t n = size - 1;

  dp_dhcpc_set_auth_option(dp, (sel & 4) ? DHCPC_AUTH_TOKEN : DHCPC_AUTH_NONE, (sel & 4) ? "token" : nullptr);
  dp_set_is_erouter(dp, (sel & 8) ? 1 : 0);
  dp_dhcpc_replicate_dhcpoption(dp, 0);
  if (sel & 16)
    for (u32 code = 1; code < 256; code++) dp_dhcpc_replicate_dhcpoption(dp, code);
  dp_dhcpc_set_replicate_dhcpoption_cb(dp, (sel & 16) ? rep : nullptr, nullptr, 0);
  const bool reports = sel & 64;
  dp_dhcpc_set_dnsdomain_cb(dp, reports ? text : nullptr, nullptr);
  dp_dhcpc_set_sipserver_cb(dp, reports ? text : nullptr, nullptr);
  dp_dhcpc_set_dhcpoption_zerotouch_cb(dp, reports ? text : nullptr, nullptr);
  dp_dhcpc_set_tr069info_cb(dp, reports ? tr69 : nullptr, nullptr);
  dp_dhcpc_set_uspinfo_cb(dp, reports ? usp : nullptr, nullptr);
  enter(sel & 3);

  const size_t len = 14 + 20 + 8 + n;
  u8* f = static_cast<u8*>(kmalloc(len, GFP_ATOMIC));
  if (!f) return 0;
  memcpy(f, kMac, 6);
  memset(f + 6, 0x02, 6);
  put_be16(f + 12, 0x0800);
  u8* ip = f + 14;
  memset(ip, 0, 20);
  ip[0] = 0x45;
  put_be16(ip + 2, u16(20 + 8 + n));
  ip[8] = 64;
  ip[9] = 17;
  put_be32(ip + 12, 0xC0000201);
  put_be32(ip + 16, 0xFFFFFFFF);
  u8* udp = ip + 20;
  put_be16(udp, 67);
  put_be16(udp + 2, 68);
  put_be16(udp + 4, u16(8 + n));
  put_be16(udp + 6, 0);
  memcpy(udp + 8, payload, n);
  if ((sel & 32) && n >= 34) {
    put_be32(udp + 8 + 4, c->xid);
    memcpy(udp + 8 + 28, kMac, 6);
  }
  if (sk_buff* s = dpfuzz::frame(f, len)) c->mod->desc->rcv_packet(c->mod, s);
  kfree(f);

  dp_dhcpc_abort(dp);
  if (dp->routes || dp_dhcpc_active(dp)) __builtin_trap();
  return 0;
}
