// The DHCPv6 option codec over hostile messages.
//
// The input (cut to 1500 bytes) is a DHCPv6 message: type, transaction id
// and options, held in a block of exactly its size so that any read past
// it is caught. The options are parsed into a table, the contents of every
// IA list are parsed as a REPLY and as an ADVERTISE would be, the status
// lookup runs for every descriptor, each option found is searched for in
// the flat area, saved and compared with its copy, and the table is freed;
// LeakSanitizer finds any descriptor or copy left.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/dpfuzz.h"
#include "ipv6/dhcpv6_opt.h"

namespace {

dpmod* mod;

void setup() {
  dpfuzz::env_init();
  datapipe* dp = dp_create(DP_PKTTYPE_ETHER, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ip6_dhcpc") || dp_create_complete(dp)) __builtin_trap();
  mod = dp_module_get(dp, "ip6_dhcpc");
  if (!mod) __builtin_trap();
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
    free_option_descs(mod, &t);
    for (u32 c = 0; c < DHCPV6_OPTIONS; c++)
      if (t.head[c]) __builtin_trap();
  }
  kfree(msg);
  return 0;
}
