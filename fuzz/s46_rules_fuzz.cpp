// The softwire arithmetic over hostile rule parameters and addresses.
//
// The input is [n r o a][16 IPv6 rule prefix][4 IPv4 prefix][16 address]
// [length][DMR length][IPv4 header and payload...]. A rule that validates
// must give address information whose peer mapping, for a port of its own
// port set, leads back to the same IPv6 address; a port restriction built
// from it must enumerate only ports of the set; the IPv4-embedding of any
// length must extract what it embedded; every lookup stays inside the
// IPv4 bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dpfuzz.h"
#include "ipv6/s46_rules.h"

namespace {

constexpr size_t kHead = 4 + 16 + 4 + 16 + 2;

void check_rule(const s46_mapping_rule& r, const u8* addr, u8 len, const u8* rest, size_t nrest) {
  if (r.k > 15 || u32(r.psid_offset) + r.k > 15 || r.n + r.o > 64 || r.ports_per_user == 0) __builtin_trap();
  s46_addrinfo ai;
  if (s46_addrinfo_calc_from_wanprefix(&r, addr, len, &ai) == 0) {
    // A port of the address's own set maps back to the same CE address.
    const u32 m = r.m;
    const u32 port = (r.psid_offset ? 1u << (16 - r.psid_offset) : 0) | (u32(ai.psid) << m);
    u8 peer[16];
    s46_mapping_rule_peer_addr(&r, ai.ipv4_addr, u16(port), peer);
    if (memcmp(peer, ai.ipv6_addr, 16) != 0) __builtin_trap();
    if (ai.type == S46_ADDR_SHARED) {
      s46_port_restriction pr;
      if (s46_port_restriction_calc(&pr, ai.psid_offset, ai.psid_len, ai.psid) != 0) __builtin_trap();
      const u32 step = pr.nports > 64 ? pr.nports / 64 : 1;
      for (u32 i = 0; i < pr.nports; i += step) {
        u32 v = i + (pr.start_port ? pr.ports_per_range : 0);
        const u32 p = ((v & pr.highmask) << pr.psid_bits) | (v & pr.lowmask) | pr.psid_asmask;
        if (p > 0xffff || p < pr.start_port || (p & pr.psid_mask) != pr.psid_asmask) __builtin_trap();
      }
    }
  }
  // The set lookups over the IPv4 bytes given (when there is a header).
  if (nrest < 20) return;
  s46_mapping_rule copy = r;
  copy.next = nullptr;
  copy.fmr = 1;
  s46_map_t_rules t{};
  t.rules = &copy;
  t.bmr = &copy;
  t.meshmode = 1;
  memcpy(t.dmr_prefix, addr, 16);
  t.dmr_prefix_len = 64;
  u8 out[16];
  s46_map_t_determine_ipv6_daddr(&t, rest, nrest, out);
  s46_map_t_determine_remote_addrinfo(&t, out, &ai);
  be32 v4;
  s46_map_t_determine_local_ipv4_addr(&t, addr, &v4);
  s46_map_e_rules e{};
  e.rules = &copy;
  e.bmr = &copy;
  s46_map_e_determine_ipv6_daddr(&e, rest, nrest, out);
  s46_map_e_determine_remote_addrinfo(&e, addr, &ai);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (dpfuzz::env_init(), true);
  (void)init;
  if (size < kHead) return 0;
  const u8 n = data[0], rlen = data[1], o = data[2], a = data[3];
  const u8* v6 = data + 4;
  const be32 v4 = cpu_to_be32(get_be32(data + 20));
  const u8* addr = data + 24;
  const u8 len = data[40], dmrlen = data[41];
  // The rest in a buffer of its own size: a read past it is caught.
  std::vector<u8> rest(data + kHead, data + size);

  s46_mapping_rule r;
  if (s46_mapping_rule_calc(&r, v6, n, v4, rlen, o, a) == 0) check_rule(r, addr, len, rest.data(), rest.size());

  u8 e[16];
  s46_rfc6052_embed(addr, dmrlen, v4, e);
  if (s46_rfc6052_extract(e, dmrlen) != v4) __builtin_trap();
  s46_ipv4_packet_port(rest.data(), rest.size());
  return 0;
}
