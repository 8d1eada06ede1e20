// Softwire arithmetic: MAP rules, address information, IPv4-embedded IPv6
// addresses, the learned records and their delayed freeing.
#include "ipv6/s46_rules.h"

#include <cstring>

#include "datapipe/dphelper.h"

namespace {

// The header's 5 s grace period. Each delayed free below arms its one-shot timer with it, so it
// must outlast the longest packet path section that can still hold a replaced record.
constexpr u32 kDelayedFreeSecs = 5;
// NAT64 prefixes come from router advertisements too: a remote host could
// otherwise make the list grow without end.
constexpr u32 kMaxPref64 = 16;

// Bit 0 is the top bit of byte 0, as in a written prefix: bit 10 is in byte 1 and is shifted down
// by 5. setbit uses the same numbering.
inline u32 getbit(const u8* b, u32 i) { return (b[i >> 3] >> (7 - (i & 7))) & 1u; }
inline void setbit(u8* b, u32 i, u32 v) {
  const u8 m = u8(0x80u >> (i & 7));
  if (v)
    b[i >> 3] |= m;
  else
    b[i >> 3] &= u8(~m);
}

// The first `bits` bits of a and b are equal.
bool prefix_equal(const u8* a, const u8* b, u32 bits) {
  // Whole bytes first, then the leftover bits: for 42 bits, 5 bytes are compared and then the top
  // 2 bits of the sixth. Zero bits match any address.
  const u32 bytes = bits >> 3;
  if (memcmp(a, b, bytes) != 0) return false;
  const u32 rest = bits & 7;
  // This return also keeps a full 128-bit compare inside the arrays, since a[bytes] would then be
  // the 17th byte.
  if (!rest) return true;
  // With rest 2 the mask is 0xc0. The cast drops the bits shifted above the low byte.
  const u8 mask = u8(0xffu << (8 - rest));
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

void be32_bytes(be32 v, u8* out) { put_be32(out, be32_to_cpu(v)); }
be32 bytes_be32(const u8* b) { return cpu_to_be32(get_be32(b)); }

// The illegal-length line can be asked for by every packet: at most a few
// lines a second, shared by every caller (one word: second and count).
bool rfc6052_log_allowed() {
  // The second is in the high 32 bits and the number of lines logged in it in the low 32, so one
  // compare-and-swap updates both together without a lock.
  static u64 window;
  const u32 now = ctimer_elapsedsecs();
  u64 cur = __atomic_load_n(&window, __ATOMIC_RELAXED);
  for (;;) {
    const u32 sec = u32(cur >> 32), n = u32(cur);
    // Within the same second the count grows until it is 5, where next stays equal to cur and the
    // line is refused. A new second starts again with a count of 1, for the line being allowed
    // now.
    const u64 next = sec == now ? (n >= 5 ? cur : cur + 1) : (u64(now) << 32 | 1);
    if (next == cur) return false;
    // A failed exchange reloads cur with the value another processor stored, and the loop decides
    // again from that. Relaxed order is enough because the word guards no other data.
    if (__atomic_compare_exchange_n(&window, &cur, next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return true;
  }
}

// Returns a length that rfc6052_positions can use, whatever came in. fn is the name the log line
// shows, so that it points to the public function that was called.
u32 rfc6052_len(const char* fn, u32 len) {
  switch (len) {
    case 32:
    case 40:
    case 48:
    case 56:
    case 64:
    case 96:
      return len;
    default:
      if (rfc6052_log_allowed()) dpenv_errmsg("%s: prefix mapping len %u is illegal, assume 64", fn, len);
      return 64;
  }
}

// The byte positions of the four IPv4 bytes for a valid length: from the
// prefix's end on, skipping byte 8 (bits 64 to 71).
void rfc6052_positions(u32 len, u32 pos[4]) {
  // Length 40 gives bytes 5, 6, 7 and 9, length 64 gives 9 to 12, and length 96 starts at 12 and
  // never meets byte 8.
  u32 b = len / 8;
  for (u32 i = 0; i < 4; i++) {
    if (b == 8 && len < 96) b++;
    pos[i] = b++;
  }
}

// Copies all 16 prefix bytes and then overwrites four of them. Whatever the prefix buffer holds
// behind its length, byte 8 included, therefore shows up in the result; callers pass it zeroed
// there if they want zeros.
void rfc6052_embed_named(const char* fn, const u8* prefix, u32 len, be32 ipv4, u8* out) {
  u32 pos[4];
  rfc6052_positions(rfc6052_len(fn, len), pos);
  u8 v[4];
  be32_bytes(ipv4, v);
  memcpy(out, prefix, 16);
  for (u32 i = 0; i < 4; i++) out[pos[i]] = v[i];
}

// The inverse of rfc6052_embed_named. It must be given the same length, because the length alone
// decides which four bytes are read.
be32 rfc6052_extract_named(const char* fn, const u8* addr, u32 len) {
  u32 pos[4];
  rfc6052_positions(rfc6052_len(fn, len), pos);
  const u8 v[4] = {addr[pos[0]], addr[pos[1]], addr[pos[2]], addr[pos[3]]};
  return bytes_be32(v);
}

// Both sides are masked, so host bits left in the rule's IPv4 prefix do not matter. Address,
// prefix and mask are all in network order, which is fine for an equality test.
bool in_rule_prefix(const s46_mapping_rule* r, be32 addr) {
  return (u32(addr) & u32(r->ipv4_mask)) == (u32(r->ipv4_prefix) & u32(r->ipv4_mask));
}

// The longest forwarding rule whose IPv6 prefix holds addr (last among
// equals).
const s46_mapping_rule* longest_fmr(const s46_mapping_rule* rules, const u8* addr) {
  // Rules without the fmr flag are passed over here even when their prefix matches, the basic rule
  // among them.
  const s46_mapping_rule* best = nullptr;
  for (const s46_mapping_rule* r = rules; r; r = r->next)
    if (r->fmr && prefix_equal(r->ipv6_prefix, addr, r->n) && (!best || r->n >= best->n)) best = r;
  return best;
}

// The rule that maps an outgoing IPv4 destination: the basic one for its
// own IPv4 prefix, in mesh mode the first forwarding rule holding it.
const s46_mapping_rule* dest_rule(u8 meshmode, const s46_mapping_rule* bmr, const s46_mapping_rule* rules,
                                  be32 daddr) {
  // The basic rule wins even where a forwarding rule also holds the address. Among forwarding
  // rules list order decides, not prefix length, unlike longest_fmr.
  if (bmr && in_rule_prefix(bmr, daddr)) return bmr;
  if (!meshmode) return nullptr;
  for (const s46_mapping_rule* r = rules; r; r = r->next)
    if (r->fmr && in_rule_prefix(r, daddr)) return r;
  return nullptr;
}

void free_rule_list(s46_mapping_rule* r) {
  while (r) {
    // The link is read before the rule that holds it is freed.
    s46_mapping_rule* next = r->next;
    dpenv_free(r);
    r = next;
  }
}

// Ends the delay started by s46_map_t_rules_free_delayed. The timer is released first because its
// handle is a field of the set that the next call frees.
void map_t_free_cb(ctimer** handle, void* arg) {
  ctimer_free_internal(handle, CTIMER_KIND_CTIMER);
  s46_map_t_rules_free(static_cast<s46_map_t_rules*>(arg));
}
void map_e_free_cb(ctimer** handle, void* arg) {
  ctimer_free_internal(handle, CTIMER_KIND_CTIMER);
  s46_map_e_rules_free(static_cast<s46_map_e_rules*>(arg));
}

void lw4o6_free_cb(ctimer** handle, void* arg) {
  ctimer_free_internal(handle, CTIMER_KIND_CTIMER);
  s46_lw4o6_config_free(static_cast<s46_lw4o6_config*>(arg));
}

// The second use of the entry's timer: pref64_expired or s46_464xlat_config_free_delayed has
// unlinked the entry by now, so only the timer and the memory are left to release.
void pref64_free_cb(void* arg1, void*, void*) {
  s46_pref64* e = static_cast<s46_pref64*>(arg1);
  ctimer_free_internal(&e->timer, CTIMER_KIND_DPTIMER);
  dpenv_free(e);
}

// Arms the entry's (already unlinked) timer for its delayed free; on
// failure the entry is left allocated.
void pref64_free_delayed(const char* fn, s46_pref64* e) {
  if (dptimer_setup(&e->timer, 0, kDelayedFreeSecs, 1, pref64_free_cb, e, nullptr, nullptr) < 0)
    dpenv_errmsg("%s: memory leak", fn);
}

// Runs when a prefix was not refreshed within its lifetime. It takes the entry off the list, tells
// the control, and then uses the same timer for the delayed free.
void pref64_expired(void* arg1, void* arg2, void*) {
  s46_pref64* e = static_cast<s46_pref64*>(arg1);
  datapipe* dp = static_cast<datapipe*>(arg2);
  s46_464xlat_config* c = &dp->s46.xlat;
  // l points at the link that leads to the entry, so the head and a middle entry are unlinked by
  // the same store.
  for (s46_pref64** l = &c->pref64; *l; l = &(*l)->next) {
    if (*l != e) continue;
    // e->next is left as it is: a packet path standing on this entry can still walk on to the rest
    // of the list.
    WRITE_ONCE(*l, e->next);
    c->count--;
    break;
  }
  // Called after the unlinking, so the control finds the list without the expired prefix.
  dp_ip6_464xlat_prefix_gone(dp);
  // Re-armed from inside its own callback: the wheel keeps the timer.
  pref64_free_delayed("s46_pref64_expired", e);
}

// Only the timer interval is cut to the longest the wheel takes; the entry keeps the lifetime as
// received. A longer-lived prefix expires at that limit unless it is refreshed before.
u32 lifetime_secs(u32 lifetime) { return lifetime > CTIMER_MAX_INTERVAL_SECS ? CTIMER_MAX_INTERVAL_SECS : lifetime; }

}  // namespace

// Goes bit by bit, so source and destination offsets need not be aligned to each other.
// Destination bits outside the range keep their value, and a count of 0 writes nothing.
void uint8p_copy_bits(u8* dst, u32 dbit, const u8* src, u32 sbit, u32 count) {
  for (u32 i = 0; i < count; i++) setbit(dst, dbit + i, getbit(src, sbit + i));
}

s46_mapping_rule* s46_mapping_rule_alloc() {
  return static_cast<s46_mapping_rule*>(dpenv_malloc0(sizeof(s46_mapping_rule)));
}
void s46_mapping_rule_free(s46_mapping_rule* rule) { dpenv_free(rule); }

// For n 40, r 24, o 16 and a 6: p = 8 IPv4 suffix bits, k = 8 PSID bits, m = 2, 256 sharers, first
// port 1024, 252 ports per user in blocks of 4, and s = 8 bits left up to bit 64.
int s46_mapping_rule_calc(s46_mapping_rule* rule, const u8* ipv6_prefix, u8 n, be32 ipv4_prefix, u8 r, u8 o, u8 a) {
  if (n < 16 || n > 64 || r < 8 || r > 32 || u32(n) + o > 64) return -1;
  const u32 p = 32u - r;
  // The EA bits must hold the whole IPv4 suffix; this also keeps the unsigned subtraction for k
  // from wrapping.
  if (o < p || a > 15) return -1;
  const u32 k = o - p;
  // Leaves m at 1 or more, so a block has at least two ports.
  if (a + k > 15) return -1;
  const u32 m = 16 - a - k;
  // Clears the list link and the fmr flag as well. Set the flag and append the rule to a list only
  // after this call.
  memset(rule, 0, sizeof *rule);
  memcpy(rule->ipv6_prefix, ipv6_prefix, 16);
  rule->ipv4_prefix = ipv4_prefix;
  rule->ipv6_prefix_len = n;
  rule->ipv4_prefix_len = r;
  rule->ea_len = o;
  rule->psid_offset = a;
  rule->ipv4_mask = dphelper_prefixlen2mask(r);
  rule->n = n;
  rule->r = r;
  rule->k = u8(k);
  rule->m = u8(m);
  rule->sharing_ratio = 1u << k;
  // With offset 0 no range is excluded: every port of the PSID is usable.
  rule->start_port = a ? 1u << (16 - a) : 0;
  // The excluded low ports are taken off first: (65536 - 1024) >> 8 = 252.
  rule->ports_per_user = (65536u - rule->start_port) >> k;
  // Without PSID bits the address is not shared and the usable ports form one run, 64512 of them
  // with a = 6, instead of blocks of 2^m.
  rule->ports_per_range = rule->sharing_ratio >= 2 ? 1u << m : rule->ports_per_user;
  rule->p = u8(p);
  rule->o = o;
  // Cannot go below zero, since n + o was limited to 64 above.
  rule->s = u8(64 - n - o);
  return 0;
}

void s46_mapping_rule_show_brief(const s46_mapping_rule* rule, kmod_printfunc print, void* pctx) {
  char v6[DP_ADDRSTR_LEN];
  snprintf(v6, sizeof v6, "%s", ip6addr2str(rule->ipv6_prefix));
  print(pctx, "%s/%u %s/%u ea_bits %u\n", v6, unsigned(rule->n), ipaddr2str(rule->ipv4_prefix), unsigned(rule->r),
        unsigned(rule->o));
}

// The rule then belongs to the list and is freed with its set. Order counts: of equally long
// prefixes the later rule wins, while dest_rule takes the first forwarding rule that fits.
void s46_rule_list_append(s46_mapping_rule** head, s46_mapping_rule* rule) {
  rule->next = nullptr;
  while (*head) head = &(*head)->next;
  *head = rule;
}

s46_map_t_rules* s46_map_t_rules_alloc() {
  return static_cast<s46_map_t_rules*>(dpenv_malloc0(sizeof(s46_map_t_rules)));
}
s46_map_e_rules* s46_map_e_rules_alloc() {
  return static_cast<s46_map_e_rules*>(dpenv_malloc0(sizeof(s46_map_e_rules)));
}
s46_lw4o6_config* s46_lw4o6_config_alloc() {
  return static_cast<s46_lw4o6_config*>(dpenv_malloc0(sizeof(s46_lw4o6_config)));
}

// Stopping the timer first cancels a delayed free still pending, which would otherwise run on
// freed memory. bmr is not freed on its own; only the list owns rules.
void s46_map_t_rules_free(s46_map_t_rules* set) {
  if (!set) return;
  ctimer_free_internal(&set->timer, CTIMER_KIND_CTIMER);
  free_rule_list(set->rules);
  dpenv_free(set);
}
// Like the MAP-T set, with the border relay array as one more block that the set owns.
void s46_map_e_rules_free(s46_map_e_rules* set) {
  if (!set) return;
  ctimer_free_internal(&set->timer, CTIMER_KIND_CTIMER);
  free_rule_list(set->rules);
  dpenv_free(set->brs);
  dpenv_free(set);
}
void s46_lw4o6_config_free(s46_lw4o6_config* config) {
  if (!config) return;
  ctimer_free_internal(&config->timer, CTIMER_KIND_CTIMER);
  dpenv_free(config->brs);
  dpenv_free(config);
}

// The caller must have taken the set out of the pipe already: the timer only waits for packet
// paths that still hold it. If the timer cannot be set up, the set stays allocated and intact.
void s46_map_t_rules_free_delayed(s46_map_t_rules* set) {
  if (!set) return;
  if (ctimer_setup(&set->timer, 0, kDelayedFreeSecs, 1, map_t_free_cb, set) < 0)
    dpenv_errmsg("%s: memory leak", __func__);
}
void s46_map_e_rules_free_delayed(s46_map_e_rules* set) {
  if (!set) return;
  if (ctimer_setup(&set->timer, 0, kDelayedFreeSecs, 1, map_e_free_cb, set) < 0)
    dpenv_errmsg("%s: memory leak", __func__);
}

// The same contract as for the MAP sets: uninstall first, then call this, and do not touch the
// binding afterwards.
void s46_lw4o6_config_free_delayed(s46_lw4o6_config* config) {
  if (!config) return;
  if (ctimer_setup(&config->timer, 0, kDelayedFreeSecs, 1, lw4o6_free_cb, config) < 0)
    dpenv_errmsg("%s: memory leak", __func__);
}

// A rule longer than the delegated prefix is passed over even if the bits agree, because len bits
// do not prove the match: with len 36 a /40 rule is no candidate.
const s46_mapping_rule* s46_find_basic_mapping_rule(const s46_mapping_rule* rules, const u8* prefix, u32 len) {
  const s46_mapping_rule* best = nullptr;
  for (const s46_mapping_rule* r = rules; r; r = r->next)
    if (r->n <= len && prefix_equal(r->ipv6_prefix, prefix, r->n) && (!best || r->n >= best->n)) best = r;
  return best;
}

int s46_addrinfo_calc_from_wanprefix(const s46_mapping_rule* rule, const u8* addr, u32 len, s46_addrinfo* out) {
  memset(out, 0, sizeof *out);
  const u32 n = rule->n;
  if (len < n) {
    dpenv_errmsg("%s: %s/%u: %u < %u ", __func__, ip6addr2str(addr), len, len, n);
    return -1;
  }
  if (!prefix_equal(rule->ipv6_prefix, addr, n)) {
    char a[DP_ADDRSTR_LEN];
    snprintf(a, sizeof a, "%s", ip6addr2str(addr));
    dpenv_errmsg("%s: %s/%u: mr did not match (%s/%u)", __func__, a, len, ip6addr2str(rule->ipv6_prefix), n);
    return -1;
  }
  u8 v4[4];
  be32_bytes(rule->ipv4_prefix, v4);
  // The rule's r bits, then the IPv4 suffix from the EA bits.
  u8 ip[4] = {};
  uint8p_copy_bits(ip, 0, v4, 0, rule->r);
  // Above 32 for a shared address: 24 + 16 = 40 means a full IPv4 address plus 8 PSID bits.
  out->ipv4_prefix_len = u8(rule->r + rule->o);
  u16 psid = 0;
  // s46_mapping_rule_calc refuses EA bits shorter than the IPv4 suffix, so the sum is at least 32
  // and the other branch always has PSID bits.
  if (u32(rule->r) + rule->o == 32) {
    out->type = S46_ADDR_UNIQ;
    uint8p_copy_bits(ip, rule->r, addr, n, rule->o);
  } else {
    out->type = S46_ADDR_SHARED;
    out->psid_offset = rule->psid_offset;
    out->psid_len = rule->k;
    uint8p_copy_bits(ip, rule->r, addr, n, rule->p);
    u8 ps[2] = {};
    // Right-aligned in 16 bits: for k = 8 the bits land in the second byte, and the big-endian
    // read gives the plain PSID number.
    uint8p_copy_bits(ps, 16 - rule->k, addr, n + rule->p, rule->k);
    psid = get_be16(ps);
  }
  out->psid = psid;
  out->ipv4_addr = bytes_be32(ip);
  // n + o is at most 64, so this stays in the first 8 bytes. Bytes 8 and 9 remain zero, then come
  // the IPv4 address and the PSID.
  uint8p_copy_bits(out->ipv6_addr, 0, addr, 0, n + rule->o);
  memcpy(out->ipv6_addr + 10, ip, 4);
  put_be16(out->ipv6_addr + 14, psid);
  return 0;
}

const char* s46_addrtype2str(u32 type) {
  switch (type) {
    case S46_ADDR_PUBLIC:
      return "public";
    case S46_ADDR_PREFIX:
      return "prefix";
    case S46_ADDR_UNIQ:
      return "uniq";
    case S46_ADDR_SHARED:
      return "shared";
    default:
      return "?";
  }
}

void s46_rfc6052_embed(const u8* prefix, u32 len, be32 ipv4, u8* out) {
  rfc6052_embed_named(__func__, prefix, len, ipv4, out);
}
be32 s46_rfc6052_extract(const u8* addr, u32 len) { return rfc6052_extract_named(__func__, addr, len); }

// Builds the address that s46_addrinfo_calc_from_wanprefix would yield for the peer, starting from
// its IPv4 address and port. Both must keep the same layout, or peers would be sent to addresses
// they do not have.
void s46_mapping_rule_peer_addr(const s46_mapping_rule* rule, be32 daddr, u16 port, u8* out) {
  memset(out, 0, 16);
  uint8p_copy_bits(out, 0, rule->ipv6_prefix, 0, rule->n);
  u8 d[4];
  be32_bytes(daddr, d);
  u16 psid = 0;
  if (u32(rule->r) + rule->o <= 32) {
    uint8p_copy_bits(out, rule->n, d, rule->r, rule->o);
  } else {
    uint8p_copy_bits(out, rule->n, d, rule->r, rule->p);
    // Drops the m low port bits and keeps k bits: for port 1232 with m 2 and k 8, 1232 >> 2 =
    // 0x134, and the low 8 bits give PSID 0x34.
    psid = u16((u32(port) >> rule->m) & ((1u << rule->k) - 1));
    u8 ps[2];
    put_be16(ps, psid);
    uint8p_copy_bits(out, rule->n + rule->p, ps, 16 - rule->k, rule->k);
  }
  memcpy(out + 10, d, 4);
  put_be16(out + 14, psid);
}

u16 s46_ipv4_packet_port(const u8* iph, size_t avail) {
  if (avail < 20) return 0;
  // A fragment carries its identification in the port set (the NAT keeps
  // fragment identifications there); later fragments have no ports.
  const u16 frag = get_be16(iph + 6);
  // The mask covers the more-fragments flag and the 13 offset bits, so a first fragment counts too
  // and all fragments of a packet map alike. The don't-fragment flag is left out.
  if (frag & 0x3fff) return get_be16(iph + 4);
  const size_t ihl = size_t(iph[0] & 0x0f) * 4;
  // The header length comes from the packet and may include options. The destination port is in
  // bytes 2 and 3 behind it, so four more bytes must be there.
  if (ihl < 20 || ihl + 4 > avail) return 0;
  return get_be16(iph + ihl + 2);
}

void s46_map_t_determine_ipv6_daddr(const s46_map_t_rules* set, const u8* iph, size_t avail, u8* out) {
  // Read before any length check, hence the caller's duty to pass at least 20 bytes.
  const be32 daddr = bytes_be32(iph + 16);
  const s46_mapping_rule* r = dest_rule(READ_ONCE(set->meshmode), READ_ONCE(set->bmr), set->rules, daddr);
  if (r)
    s46_mapping_rule_peer_addr(r, daddr, s46_ipv4_packet_port(iph, avail), out);
  else
    rfc6052_embed_named(__func__, set->dmr_prefix, set->dmr_prefix_len, daddr, out);
}

void s46_map_e_determine_ipv6_daddr(const s46_map_e_rules* set, const u8* iph, size_t avail, u8* out) {
  const be32 daddr = bytes_be32(iph + 16);
  const s46_mapping_rule* r = dest_rule(READ_ONCE(set->meshmode), READ_ONCE(set->bmr), set->rules, daddr);
  // Without a rule for the destination the packet goes to the first border relay; with no relay
  // the result is the all-zero address.
  if (r)
    s46_mapping_rule_peer_addr(r, daddr, s46_ipv4_packet_port(iph, avail), out);
  else if (set->nbrs)
    memcpy(out, set->brs[0], 16);
  else
    memset(out, 0, 16);
}

void s46_lw4o6_determine_ipv6_daddr(const s46_lw4o6_config* config, u8* out) {
  if (config->nbrs)
    memcpy(out, config->brs[0], 16);
  else
    memset(out, 0, 16);
}

int s46_464xlat_determine_ipv6_daddr(const s46_464xlat_config* config, const u8* iph, size_t, u8* out) {
  // The head is the preferred prefix, since the list is sorted by source. It is loaded once, so
  // the null check and the use see the same entry even if the list changes meanwhile.
  const s46_pref64* p = READ_ONCE(config->pref64);
  if (!p) return 0;
  rfc6052_embed_named(__func__, p->prefix, p->length, bytes_be32(iph + 16), out);
  return 1;
}

void s46_464xlat_determine_ipv6_saddr(const s46_464xlat_config* config, u8* out) {
  memcpy(out, config->clat_ipv6, 16);
}

// Forwarding rules are tried before the default prefix, so a peer inside both is taken for a MAP
// peer. A return of 0 means that the source belongs to neither.
int s46_map_t_determine_remote_addrinfo(const s46_map_t_rules* set, const u8* saddr, s46_addrinfo* out) {
  if (const s46_mapping_rule* r = longest_fmr(set->rules, saddr))
    if (s46_addrinfo_calc_from_wanprefix(r, saddr, r->n, out) == 0) return 1;
  // The cap at 128 keeps the compare within the 16 address bytes.
  if (prefix_equal(set->dmr_prefix, saddr, set->dmr_prefix_len > 128 ? 128 : set->dmr_prefix_len)) {
    memset(out, 0, sizeof *out);
    out->type = S46_ADDR_PUBLIC;
    out->ipv4_addr = rfc6052_extract_named(__func__, saddr, set->dmr_prefix_len);
    memcpy(out->ipv6_addr, saddr, 16);
    return 1;
  }
  return 0;
}

int s46_map_e_determine_remote_addrinfo(const s46_map_e_rules* set, const u8* saddr, s46_addrinfo* out) {
  // Relays are matched by their full address and before the rules. Their result has no IPv4
  // address, as the relay's IPv6 address does not tell which IPv4 host is behind it.
  for (u32 i = 0; i < set->nbrs; i++) {
    if (memcmp(set->brs[i], saddr, 16) != 0) continue;
    memset(out, 0, sizeof *out);
    out->type = S46_ADDR_PUBLIC;
    memcpy(out->ipv6_addr, saddr, 16);
    return 1;
  }
  if (const s46_mapping_rule* r = longest_fmr(set->rules, saddr))
    return s46_addrinfo_calc_from_wanprefix(r, saddr, r->n, out) == 0;
  return 0;
}

int s46_464xlat_determine_remote_addrinfo(const s46_464xlat_config* config, const u8* saddr, s46_addrinfo* out) {
  // Looks at the whole list, not just the preferred prefix, so packets from hosts behind a less
  // preferred one are still recognised.
  for (const s46_pref64* p = READ_ONCE(config->pref64); p; p = READ_ONCE(p->next)) {
    if (!prefix_equal(p->prefix, saddr, p->length > 128 ? 128 : p->length)) continue;
    memset(out, 0, sizeof *out);
    out->type = S46_ADDR_PUBLIC;
    out->ipv4_addr = rfc6052_extract_named(__func__, saddr, p->length);
    memcpy(out->ipv6_addr, saddr, 16);
    return 1;
  }
  return 0;
}

int s46_map_t_determine_remote_ipv4_addr(const s46_map_t_rules* set, const u8* saddr, be32* out) {
  s46_addrinfo ai;
  if (!s46_map_t_determine_remote_addrinfo(set, saddr, &ai)) return 0;
  *out = ai.ipv4_addr;
  return 1;
}
int s46_464xlat_determine_remote_ipv4_addr(const s46_464xlat_config* config, const u8* saddr, be32* out) {
  s46_addrinfo ai;
  if (!s46_464xlat_determine_remote_addrinfo(config, saddr, &ai)) return 0;
  *out = ai.ipv4_addr;
  return 1;
}

int s46_map_t_determine_local_addrinfo(const s46_map_t_rules* set, const u8* daddr, s46_addrinfo* out) {
  const s46_mapping_rule* bmr = READ_ONCE(set->bmr);
  // Testing the prefix here keeps a foreign address from reaching the call below, which would log
  // an error for it. The 128 stands for a full address, so the length check there always passes.
  if (!bmr || !prefix_equal(bmr->ipv6_prefix, daddr, bmr->n)) return 0;
  return s46_addrinfo_calc_from_wanprefix(bmr, daddr, 128, out) == 0;
}
int s46_map_t_determine_local_ipv4_addr(const s46_map_t_rules* set, const u8* daddr, be32* out) {
  s46_addrinfo ai;
  if (!s46_map_t_determine_local_addrinfo(set, daddr, &ai)) return 0;
  *out = ai.ipv4_addr;
  return 1;
}
int s46_464xlat_determine_local_ipv4_addr(const s46_464xlat_config* config, const u8* daddr, be32* out) {
  if (memcmp(config->clat_ipv6, daddr, 16) != 0) return 0;
  *out = config->clat_ipv4;
  return 1;
}

int s46_lw4o6_remote_is_borderrelay(const s46_lw4o6_config* config, const u8* saddr) {
  for (u32 i = 0; i < config->nbrs; i++)
    if (memcmp(config->brs[i], saddr, 16) == 0) return 1;
  return 0;
}

// An entry is known by source, length and prefix together, so the same prefix learned from two
// sources is listed twice, each with its own lifetime.
int s46_464xlat_config_got_pref64(datapipe* dp, const u8* prefix, u8 length, u32 lifetime, u32 source) {
  s46_464xlat_config* c = &dp->s46.xlat;
  for (s46_pref64* e = c->pref64; e; e = e->next) {
    if (e->source != source || e->length != length || memcmp(e->prefix, prefix, 16) != 0) continue;
    // A refresh changes only the lifetime and the timer; place and count stay the same, and it
    // works on a full list too.
    e->lifetime = lifetime;
    return dptimer_setup(&e->timer, 0, lifetime_secs(lifetime), 1, pref64_expired, e, dp, nullptr) < 0 ? -1 : 0;
  }
  // A zero lifetime withdraws a prefix, and one that is not listed needs no entry.
  if (!lifetime) return 0;
  if (c->count >= kMaxPref64) return -1;
  s46_pref64* e = static_cast<s46_pref64*>(dpenv_malloc0(sizeof(s46_pref64)));
  if (!e) return -1;
  memcpy(e->prefix, prefix, 16);
  e->length = length;
  e->lifetime = lifetime;
  e->source = source;
  // The timer is armed before the entry is linked, so a failure can free it at once: no packet
  // path has seen it yet.
  if (dptimer_setup(&e->timer, 0, lifetime_secs(lifetime), 1, pref64_expired, e, dp, nullptr) < 0) {
    dpenv_free(e);
    return -1;
  }
  // After the last entry of a smaller source: a better source goes first.
  s46_pref64** l = &c->pref64;
  while (*l && (*l)->source < source) l = &(*l)->next;
  // The link is set before the store that publishes the entry, so a reader never sees a broken
  // list. The walk stops at the first entry of an equal source, which puts a newer prefix ahead of
  // older ones from that source.
  e->next = *l;
  WRITE_ONCE(*l, e);
  c->count++;
  return 0;
}

// Empties the configuration without freeing it, as it is part of the pipe. The head is cleared
// first, so new lookups find nothing while those under way finish on the old entries.
void s46_464xlat_config_free_delayed(s46_464xlat_config* config) {
  s46_pref64* e = config->pref64;
  WRITE_ONCE(config->pref64, static_cast<s46_pref64*>(nullptr));
  while (e) {
    s46_pref64* next = e->next;
    // The expiry must not run on an entry no longer listed.
    ctimer_free_internal(&e->timer, CTIMER_KIND_DPTIMER);
    pref64_free_delayed(__func__, e);
    e = next;
  }
  config->count = 0;
  config->clat_ipv4 = be32(0);
  memset(config->clat_ipv6, 0, 16);
}
