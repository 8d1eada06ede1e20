// The DHCPv6 client's receiving half: which messages are taken, how an
// ADVERTISE and a REPLY are judged, the status codes, the choice of one IA
// Address and one IA Prefix with their lifetimes and renew times, the
// excluded prefix, what a REPLY keeps, and the reports on entering bound
// and stateless_end. Everything here runs inside the client's section;
// what leaves the client is queued with copies of what it carries.
#include <cstring>

#include "datapipe/dphelper.h"
#include "ipv6/ip4to6.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ip6_dhcpc_s46.h"
#include "ipv6/ip6ctl_priv.h"
#include "ipv6/ip6ctl_sinks.h"
#include "ipv6/ipv6_ops.h"
#include "platform/skbuff.h"
#include "support/dnsutil.h"
#include "vpn/tezhmac.h"

namespace {

constexpr u32 kInfinite = 16777215;  // 2^24 - 1: what an infinite lifetime becomes
// Callers of status_text give it a buffer of kStatusTextMax + 1 bytes, so the longest text still
// has room for its terminator.
constexpr u32 kStatusTextMax = 127;
constexpr u32 kNtpTexts = 8;  // what one REPLY can make the client report
constexpr u16 kClientPort = 546;
constexpr u16 kOptAuth = 11;

// Reconfigure Key authentication (RFC 8415 section 20.4).
constexpr u8 kAuthProtoReconfKey = 3, kAuthAlgHmacMd5 = 1, kAuthRdmCounter = 0;
constexpr u8 kAuthTypeKey = 1, kAuthTypeDigest = 2;
// Three one-byte fields (protocol, algorithm, replay method), the 8-byte replay counter, a type
// byte, then 16 bytes of key or digest. This layout puts the counter at offset 3, the type at 11
// and the key or digest at 12.
constexpr u16 kAuthLen = 3 + 8 + 1 + 16;

// The pipe's current address and delegated prefix, which the IPv6 control
// writes in its own section: read there before the client's section is
// entered, so that the two sections never nest.
struct Current {
  u8 gua[16];
  u8 pd_prefix[16];
  u32 pd_prefixlen;
};

// State of one received message, valid while receive holds the packet: start and the options in
// the table point into the packet's own bytes, so anything that must outlive the message has to be
// saved first.
struct Msg {
  Current cur;
  sk_buff* skb;
  const u8* start;
  size_t len;
  u8 type;
  dhcpv6_option_table table;
  dpmod* mod;
};

bool all_zero(const u8* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// --- what leaves the client ---

template <typename A>
bool defer(ip6_dhcpc_context* c, void (*run)(datapipe*, const A&), const A& a) {
  // The section counts the calls it could not queue; a count that moved across this call means
  // that this one was lost and its run function will never see the argument.
  const u32 lost = c->section.lost;
  dp_section_defer(&c->section, run, a);
  return c->section.lost == lost;
}

// A queued call that carries a block of its own, freed after the call.
template <typename B>
struct Owned {
  ip6_dhcpc_context* c;
  B* b;
};
template <typename B>
void queue_owned(ip6_dhcpc_context* c, void (*run)(datapipe*, const Owned<B>&), B* b) {
  // A null block is let through quietly, so a failed allocation can be passed straight in. When
  // queueing fails nobody else will free the block, because that is the job of the run function,
  // so it is freed here.
  if (b && !defer(c, run, Owned<B>{c, b})) dpmod_free(c->instance, b);
}
template <typename B>
B* new_block(ip6_dhcpc_context* c) {
  // Zeroed memory leaves counts at 0 and texts empty, so the builders below fill in just what the
  // REPLY supplied.
  auto* b = static_cast<B*>(dpmod_malloc0(c->instance, sizeof(B)));
  if (!b) dpmod_errmsg(c->instance, "alloc problem, report lost");
  return b;
}

struct InfoReport {
  u32 ndns;
  u8 dns[3][16];
  u32 lifetime;
  u32 ntexts;
  u32 len[kNtpTexts];
  char text[kNtpTexts][D6C_TEXT];
};
// Runs after the client's section has been left, which is why it may enter the IPv6 control's
// section. The servers and texts must lie between begin and commit, and the notifier is called
// after dhcp_dns has been rewritten.
void run_info(datapipe* dp, const Owned<InfoReport>& a) {
  dpmod* mod = a.c->instance;
  const InfoReport& r = *a.b;
  dpmod_ip6_got_begin(mod, 1);
  {
    ip6ctl::Section g(dp);
    // Clearing all slots first keeps a server of an earlier, longer list from surviving when the
    // new list is shorter.
    memset(dp->ipv6.dhcp_dns, 0, sizeof dp->ipv6.dhcp_dns);
    for (u32 i = 0; i < r.ndns; i++) memcpy(dp->ipv6.dhcp_dns[i], r.dns[i], 16);
  }
  for (u32 i = 0; i < r.ndns; i++) dpmod_ip6_got_dnsserver(mod, 1, r.dns[i], r.lifetime);
  dp_call_notifier(dp, DP_IPV6_DNSSERVER);
  for (u32 i = 0; i < r.ntexts; i++) dpmod_ip6_got_ntpserver(mod, 1, r.text[i], r.len[i]);
  dpmod_ip6_got_commit(mod, 1);
  dpmod_free(mod, a.b);
}

struct AftrReport {
  char name[D6C_TEXT];
  u32 has_mtu;
  u16 mtu;
};
void run_aftr(datapipe*, const Owned<AftrReport>& a) {
  dpmod* mod = a.c->instance;
  // The MTU is optional and is reported ahead of the name; has_mtu tells a missing option from one
  // that carries the value 0.
  if (a.b->has_mtu) dpmod_ip6_got_dslite_mtu(mod, a.b->mtu);
  dpmod_ip6_got_aftr_fqdn(mod, 1, a.b->name);
  dpmod_free(mod, a.b);
}

// Small enough to be queued by value, so there is no block to free. The "no softwire" call ignores
// value.
struct WordArgs {
  ip6_dhcpc_context* c;
  u32 value;
};
void run_no_aftr(datapipe*, const WordArgs& a) { dpmod_ip6_got_no_aftr(a.c->instance, 1, a.value); }
void run_no_softwire(datapipe*, const WordArgs& a) { dpmod_ip6_got_no_softwire(a.c->instance); }

// A header with len bytes allocated directly behind it. The meaning of a depends on the run
// function: the number of servers for PCP, the option code for the replicat callback.
struct Blob {
  u32 a, len;
  u8 data[];
};
void run_pcp(datapipe*, const Owned<Blob>& a) {
  // An empty block is reported as a null pointer, not as a pointer to zero bytes.
  dpmod_ip6_got_pcp_server(a.c->instance, a.b->a, a.b->len ? a.b->data : nullptr);
  dpmod_free(a.c->instance, a.b);
}
void run_replicat(datapipe*, const Owned<Blob>& a) {
  (void)dpmod_ip6_call_got_replicat_cb(a.c->instance, a.b->a, a.b->len ? a.b->data : nullptr, a.b->len);
  dpmod_free(a.c->instance, a.b);
}
// data may be null when len is 0, as the copy is skipped then. A null result can go directly to
// queue_owned.
Blob* new_blob(ip6_dhcpc_context* c, u32 a, const u8* data, u32 len) {
  auto* b = static_cast<Blob*>(dpmod_malloc(c->instance, sizeof(Blob) + len));
  if (!b) {
    dpmod_errmsg(c->instance, "alloc problem, report lost");
    return nullptr;
  }
  b->a = a;
  b->len = len;
  if (len) memcpy(b->data, data, len);
  return b;
}

enum TextKind : u32 { kTr069, kUsp, kZerotouch };
// Up to five texts for one report, used from t[0] on. has_second matters for kTr069 alone, where
// it decides between passing the second text and passing null.
struct TextReport {
  u32 kind;
  u32 has_second;
  char t[5][D6C_TEXT];
};
void run_texts(datapipe*, const Owned<TextReport>& a) {
  dpmod* mod = a.c->instance;
  const TextReport& r = *a.b;
  switch (r.kind) {
    case kTr069: dpmod_ip6_got_tr069info(mod, 1, r.t[0], r.has_second ? r.t[1] : nullptr); break;
    // USP fields that the server left out or that were too long arrive here as empty strings, not
    // as null.
    case kUsp: dpmod_ip6_got_uspinfo(mod, 1, r.t[0], r.t[1], r.t[2], r.t[3], r.t[4]); break;
    default: dpmod_ip6_got_dhcpoption_zerotouch(mod, 1, r.t[0]); break;
  }
  dpmod_free(mod, a.b);
}
// The texts are copied now because the queued call runs later: by then dhcpc_release_kept may have
// emptied the context fields they came from.
void report_texts(ip6_dhcpc_context* c, u32 kind, u32 has_second, const char* const* texts, u32 n) {
  auto* r = new_block<TextReport>(c);
  if (!r) return;
  r->kind = kind;
  r->has_second = has_second;
  for (u32 i = 0; i < n && i < 5; i++) snprintf(r->t[i], D6C_TEXT, "%s", texts[i]);
  queue_owned(c, run_texts, r);
}

// --- small readers ---

void status_text(const u8* st, char* out) {
  // The option's data is a 2-byte code followed by text without a terminator, so the text starts 6
  // bytes into the option. A length of 20 gives 18 characters, and a length of 2 or less gives an
  // empty string.
  const u16 len = dhcpv6_option_len(st);
  size_t n = len > 2 ? len - 2u : 0;
  if (n > kStatusTextMax) n = kStatusTextMax;
  memcpy(out, st + 6, n);
  out[n] = 0;
}

bool oro_has(const ip6_dhcpc_context* c, u16 code) {
  for (u32 i = 0; i < c->oro_count && i < D6C_ORO_MAX; i++)
    if (c->oro[i] == code) return true;
  return false;
}

void free_ptr(ip6_dhcpc_context* c, u8** p) {
  dpmod_free(c->instance, *p);
  *p = nullptr;
}

// The old copy is freed before the new option is read, so option must not point into the slot
// being replaced. A null option just empties the slot.
void keep(ip6_dhcpc_context* c, u8** slot, const u8* option) {
  free_ptr(c, slot);
  if (option) *slot = save_option(c->instance, option);
}

// Copies an option's data as text into a 256-byte field.
void keep_text(char* field, const u8* opt) {
  // The caller must have checked that the length is below D6C_TEXT: 255 bytes of data plus the
  // terminator fill the field exactly.
  const u16 n = dhcpv6_option_len(opt);
  memcpy(field, dhcpv6_option_data(opt), n);
  field[n] = 0;
}

// --- status codes ---

int handle_status(ip6_dhcpc_context* c, const char* fn, dhcpv6_option_table* t, int events) {
  // Returns 1 when the status settles the message and the caller must stop, 0 when it may go on.
  // The head of the list is the status parsed last, so a call made after parse_ia can find one
  // nested in an IA. With events 0, as for an ADVERTISE, a plain refusal raises no negative-reply
  // event.
  const dhcpv6_option_desc* d = t->head[D6O_STATUS_CODE];
  if (!d || !d->option) return 0;
  const u16 code = get_be16(d->option + 4);  // the length rule holds 2 bytes
  if (code == D6STATUS_SUCCESS) return 0;
  char text[kStatusTextMax + 1];
  status_text(d->option, text);
  const u32 s = c->state;
  // NotOnLink raises its event even when events is 0. What is wanted goes back to what was
  // requested, so an address or prefix given up earlier is asked for again.
  if (code == D6STATUS_NOTONLINK) {
    c->ia_pd_wanted = c->ia_pd_requested;
    c->ia_na_wanted = c->ia_na_requested;
    dhcpc_handle_sol_inf_max_rt(c, t);
    dhcpc_handle_event(c, D6C_EV_NOTONLINK);
    return 1;
  }
  // NoBinding has this meaning only while a lease is being extended; in other states it falls
  // through to the general handling further down.
  if (code == D6STATUS_NOBINDING && (s == D6C_RENEWING || s == D6C_REBINDING)) {
    c->ia_pd_wanted = c->ia_pd_requested;
    c->ia_na_wanted = c->ia_na_requested;
    dhcpc_handle_sol_inf_max_rt(c, t);
    dhcpc_handle_event(c, D6C_EV_NOBINDING);
    return 1;
  }
  // A required address turns this status into a refusal. An optional one is given up instead, with
  // restart set, so that the client can go on without it. Either way the present message is not
  // used further.
  if (code == D6STATUS_NOADDRSAVAIL && c->ia_na_wanted) {
    if (c->ia_na_required) {
      if (events) dhcpc_handle_event(c, D6C_EV_NEGATIVE_REPLY);
    } else if (c->ia_na_requested) {
      c->ia_na_wanted = 0;
      c->restart = 1;
    }
    dhcpc_handle_sol_inf_max_rt(c, t);
    return 1;
  }
  // The statuses left over count only while a prefix is wanted; otherwise the caller carries on
  // with the message.
  if (!c->ia_pd_wanted) return 0;
  dpmod_errmsg(c->instance, "%s: %s: status %hu \"%s\" [gen_event %d]", c->instance->dp->name, fn, code, text,
               events);
  // Lack of prefixes is reported as unbound with the server's text, in place of the negative-reply
  // event that other codes raise.
  if (code == D6STATUS_NOPREFIXAVAIL) {
    if (events) dhcpc_report_unbound(c, D6STATUS_NOPREFIXAVAIL, text);
    c->ia_na_wanted = c->ia_na_requested;
    return 1;
  }
  if (events)
    dhcpc_handle_event(c, D6C_EV_NEGATIVE_REPLY);
  else
    c->ia_na_wanted = c->ia_na_requested;
  dhcpc_handle_sol_inf_max_rt(c, t);
  return 1;
}

bool status_anywhere(const dhcpv6_option_table* t, u16 code) {
  // Unlike handle_status, this searches the whole list, including statuses nested in IAs, so one
  // match at any level is enough.
  for (const dhcpv6_option_desc* d = t->head[D6O_STATUS_CODE]; d; d = d->next)
    if (d->option && get_be16(d->option + 4) == code) return true;
  return false;
}

// --- IA Address and IA Prefix ---

// The fields of an IA Address (kind 5) or IA Prefix (kind 26); the length
// rules (24 and 25 bytes) hold for every option in the table.
struct Offer {
  const u8* value;  // address or prefix, 16 bytes
  u32 len;          // prefix length; 128 for an address
  u32 preferred, valid;
};
// An IA Address holds the address first and then both lifetimes; an IA Prefix holds the lifetimes,
// one length byte, then the prefix. The offsets include the 4-byte option header, and value points
// into the option itself.
Offer offer_of(const u8* o, u16 kind) {
  if (kind == D6O_IAADDR) return {o + 4, 128, get_be32(o + 20), get_be32(o + 24)};
  return {o + 13, o[12], get_be32(o + 4), get_be32(o + 8)};
}

// Compares whole bytes, then the leading bits of the next one. For a length of 60 that is 7 bytes
// and the mask 0xF0 on the eighth. A length of 128 leaves no remainder and returns before a 17th
// byte would be read.
bool prefix_eq(const u8* a, const u8* b, u32 len) {
  if (len > 128) len = 128;
  if (memcmp(a, b, len / 8)) return false;
  if (!(len % 8)) return true;
  const u8 m = u8(0xFF << (8 - len % 8));
  return (a[len / 8] & m) == (b[len / 8] & m);
}

// Works on the raw wire values: an infinite lifetime is all ones there and so compares as the
// largest.
bool lifetimes_ok(const Offer& f) { return f.valid && f.preferred && f.preferred <= f.valid; }

// Round 1 takes what the pipe already uses if it is still live, round 2 another live offer, and
// round 3 the one in use when its preferred lifetime is 0. Keeping the current address or prefix
// where possible avoids needless renumbering.
bool round_test(const Current& cur, u16 kind, u32 round, dhcpv6_option_desc* d) {
  const Offer f = offer_of(d->option, kind);
  if (kind == D6O_IAADDR) {
    const bool same = !memcmp(f.value, cur.gua, 16);
    const bool zero = all_zero(f.value, 16);
    if (round == 1) return same && !zero && lifetimes_ok(f);
    if (round == 2) {
      // Masking the lowest bit matches both fc and fd, the unique local range: 0xFD & 0xFE is
      // 0xFC. The mark outlasts this round, so such an address is also barred from round 3 and
      // from the fallback.
      if ((f.value[0] & 0xFE) == 0xFC) {
        d->ignored = 1;
        return false;
      }
      return !same && !zero && lifetimes_ok(f);
    }
    return f.preferred <= f.valid && same && !zero && f.preferred == 0;
  }
  const bool zero = all_zero(f.value, 16);
  // The lengths must agree too: a /60 in use does not match a /56 offer that contains it.
  const bool same = f.len == cur.pd_prefixlen && prefix_eq(f.value, cur.pd_prefix, f.len);
  if (round == 1) return f.len && same && !zero && lifetimes_ok(f);
  // No test against the current prefix is needed here, since a live offer equal to it was already
  // taken in round 1.
  if (round == 2) return f.len && !zero && lifetimes_ok(f);
  return f.preferred <= f.valid && f.len && same && !zero && f.preferred == 0;
}

dhcpv6_option_desc* select_suitable_option_desc_by_type(dpmod* mod, const Current& cur, u16 kind,
                                                        dhcpv6_option_table* t, u8 msgtype) {
  // Options nested in the candidates are parsed into the same table first, so the status test that
  // follows sees them as well.
  if (dhcpv6_parse_option_desc_options(mod, t->head[kind], t, msgtype) < 0) return nullptr;
  if (msgtype == DHCPV6_ADVERTISE && status_anywhere(t, D6STATUS_NOPREFIXAVAIL)) return nullptr;
  static const char* const kRounds[] = {"", "1", "2", "3"};
  dhcpv6_option_desc* chosen = nullptr;
  // The round outranks the position in the list: if a new prefix stands first and the current one
  // second, both live, round 1 skips the first and picks the second.
  for (u32 round = 1; round <= 3 && !chosen; round++) {
    for (dhcpv6_option_desc* d = t->head[kind]; d; d = d->next) {
      if (!d->option) continue;
      // An address or prefix outside an IA, or inside an ignored one, is ruled out for good.
      // parse_ia relies on this when it reads the parent of the result without a null test.
      if (!d->parent || d->parent->ignored) d->ignored = 1;
      if (d->ignored) continue;
      if (round_test(cur, kind, round, d)) {
        chosen = d;
        break;
      }
    }
  }
  // When no round accepts a candidate, the first one not ignored is taken all the same; its
  // lifetimes are then judged by fix_lifetimes in parse_ia.
  if (!chosen) {
    if (kind == D6O_IAADDR)
      dpenv_errmsg("No IAAddr found with a useable address (round %s)", kRounds[3]);
    else
      dpenv_errmsg("No IAPrefix found with a useable prefix (round %s)", kRounds[3]);
    dpenv_errmsg("search_old_end");
    for (dhcpv6_option_desc* d = t->head[kind]; d && !chosen; d = d->next)
      if (!d->ignored) chosen = d;
  }
  // Moves the choice to the front of its list, so the head of this kind is the selected option
  // from here on. The walk ends because chosen came from this very list.
  if (chosen && chosen != t->head[kind]) {
    dhcpv6_option_desc** pp = &t->head[kind];
    while (*pp != chosen) pp = &(*pp)->next;
    *pp = chosen->next;
    chosen->next = t->head[kind];
    t->head[kind] = chosen;
  }
  dhcpv6_option_desc* first = t->head[kind];
  if (!first || first->ignored) {
    dpenv_errmsg("first option (%p) of type %d is ignored!", static_cast<void*>(first), int(kind));
    return nullptr;
  }
  return first;
}

void set_time_values(ip6_dhcpc_context* c, u32 t1, u32 t2, u32 valid) {
  // The first IA of a REPLY overwrites what an earlier lease left; later ones can only lower the
  // values, 0 counting as unset. If the prefix gives 1800/2880/3600 and the address 900/1440/1800,
  // the client ends with 900/1440/1800.
  if (c->first_ia) {
    c->t1 = t1;
    c->t2 = t2;
    c->shortest_valid = valid;
    c->first_ia = 0;
    return;
  }
  if (!c->t1 || t1 < c->t1) c->t1 = t1;
  if (!c->t2 || t2 < c->t2) c->t2 = t2;
  if (!c->shortest_valid || valid < c->shortest_valid) c->shortest_valid = valid;
}

// Valid and preferred lifetimes after the infinity rules; false drops the IA.
bool fix_lifetimes(dpmod* mod, u32* valid, u32* preferred) {
  // Everything from 16777216 seconds up, including the all-ones infinity, is treated as infinite
  // and becomes 16777215, about 194 days. This bounds the values that later arithmetic has to
  // handle.
  const bool vinf = *valid >= kInfinite + 1, pinf = *preferred >= kInfinite + 1;
  u32 v = vinf ? kInfinite : *valid, p = pinf ? kInfinite : *preferred;
  if (!vinf && !pinf) {
    if (p > v) {
      dpmod_errmsg(mod, "prefered_lft %lu > valid_lft %lu", (unsigned long)p, (unsigned long)v);
      return false;
    }
    if (!p || !v) return false;
  } else if (!vinf) {
    // An infinite preferred lifetime with a finite valid one breaks the order of the two, except
    // where valid is exactly the value that infinity is cut down to.
    if (v != kInfinite) {
      dpmod_errmsg(mod, "prefered_lft %lu > valid_lft %lu", (unsigned long)kInfinite, (unsigned long)v);
      return false;
    }
  } else if (!pinf) {
    // With an infinite valid lifetime any finite preferred one is in order, but 0 still drops the
    // IA, whichever selection round chose it.
    if (!p) return false;
  }
  *valid = v;
  *preferred = p;
  return true;
}

void renew_times(bool erouter, u32 valid, u32 preferred, u32* t1p, u32* t2p) {
  // The T2 share is 87.5% for an erouter and 80% otherwise: 3600 s gives 3150 or 2880. The product
  // is formed in 64 bits because 16777215 * 875 does not fit in 32.
  const auto share = [erouter](u32 x) { return u32(erouter ? u64(x) * 875 / 1000 : u64(x) * 8 / 10); };
  u32 t1 = *t1p, t2 = *t2p;
  // Infinite renew times are derived from the valid lifetime, while the corrections below use the
  // preferred one.
  if (t1 >= kInfinite + 1) t1 = valid / 2;
  if (t2 >= kInfinite + 1) t2 = share(valid);
  // A zero, or a T1 not below T2, discards both values. T1 = T2 = 0 with a preferred lifetime of
  // 3000 gives 1500 and, without erouter, 2400.
  if (!t1 || !t2 || t1 >= t2) {
    t1 = preferred / 2;
    t2 = share(preferred);
  } else {
    // Times beyond the valid lifetime would fire after the lease had ended. With valid 3600,
    // preferred 1800, T1 4000 and T2 5000, the result is 900 and, without erouter, 1440.
    if (t1 > valid) t1 = preferred / 2;
    if (t2 > valid) t2 = share(preferred);
  }
  *t1p = t1;
  *t2p = t2;
}

void pd_exclude(ip6_dhcpc_context* c, dhcpv6_option_desc* chosen, dhcpv6_option_table* t) {
  dpmod* mod = c->instance;
  const u8* o = chosen->option;
  const u16 olen = dhcpv6_option_len(o);
  // Nested options start after the 4-byte header and the 25 fixed bytes of the IA Prefix. parse_ia
  // has already refused lengths under 25, so the subtraction cannot wrap. A parse failure is
  // logged, and whatever reached the table is still looked at.
  if (dhcpv6_parse_options(mod, o + 29, size_t(olen) - 25, chosen, t) < 0)
    dpenv_errmsg("DHCPC-IPv6: pd_exclude option parse failed.");
  const dhcpv6_option_desc* x = t->head[D6O_PD_EXCLUDE];
  if (!x || !x->option) return;
  const u32 P = c->prefix_len;
  const u32 L = x->option[4];
  // n counts the length byte as well as the subnet ID, so n - 1 is the number of subnet bytes.
  const u32 n = dhcpv6_option_len(x->option);
  if (L < P) {
    dpenv_errmsg("DHCPC-IPv6: ia_pd prefix have to be greater then exclude prefix.");
    return;
  }
  if (n < 2 || n > 17) {
    dpenv_errmsg("DHCPC-IPv6: subnet_id_len not in range (2<=%d<=17)", int((n - 1) * 8));
    return;
  }
  if (L > 128 || L <= P) {
    dpenv_errmsg("DHCPC-IPv6: ex_pref_len %d pd_pref_len %d", int(L), int(P));
    return;
  }
  // Keeps the loop below inside ex: its last write for a subnet byte is at index P / 8 + n - 2,
  // which must not pass 15.
  if ((n - 1) + P / 8 > 16) {
    dpenv_errmsg("DHCPC-IPv6: subnet_octets %d ia_pd_prefix_octets %d, together over 16 byte (128 bit)",
                 int(n - 1), int(P / 8));
    return;
  }
  u8 ex[16];
  memcpy(ex, o + 13, 16);
  const u8* subnet = x->option + 5;
  // The subnet ID is left-aligned and belongs right behind the delegated prefix, so its bits shift
  // by the part of a byte that the prefix fills. For 2001:db8:0:10::/60 and the subnet byte 0x50
  // the shift is 4, and byte 7 becomes 0x10 | 0x05: 2001:db8:0:15::/64.
  const u32 shift = P % 8;
  for (u32 i = 0; i + 1 < n; i++) {
    const u32 at = P / 8 + i;
    ex[at] |= u8(subnet[i] >> shift);
    if (shift && i + 2 < n && at + 1 < 16) ex[at + 1] |= u8(subnet[i] << (8 - shift));
  }
  // An excluded prefix longer than /64 is not used, and one learned earlier is forgotten with it.
  if (L > 64) {
    c->exclude_learned = 0;
    memset(c->exclude, 0, 16);
    c->exclude_len = 0;
    return;
  }
  memcpy(c->exclude, ex, 16);
  c->exclude_len = L;
  c->exclude_learned = 1;
}

int parse_ia(ip6_dhcpc_context* c, const Current& cur, u16 ia, dhcpv6_option_desc* first, dhcpv6_option_table* t,
             u8 msgtype) {
  dpmod* mod = c->instance;
  const bool pd = ia == D6O_IA_PD;
  const u16 kind = pd ? D6O_IAPREFIX : D6O_IAADDR;
  // A malformed IA, or one without a usable option, resets the stored IA of that kind. The exits
  // for an ADVERTISE's status and for bad lifetimes leave it as it is.
  const auto reset = [&] { pd ? reset_ia_pd(c) : reset_ia_na(c); };
  if (dhcpv6_parse_option_desc_options(mod, first, t, msgtype) != 0) {
    reset();
    return -1;
  }
  if (msgtype == DHCPV6_ADVERTISE && status_anywhere(t, pd ? D6STATUS_NOPREFIXAVAIL : D6STATUS_NOADDRSAVAIL))
    return -1;
  dhcpv6_option_desc* d = select_suitable_option_desc_by_type(mod, cur, kind, t, msgtype);
  if (!d) {
    dpmod_errmsg(mod, pd ? "no iaprefix in ia_pd" : "no iaaddr in ia_na");
    reset();
    return -1;
  }
  const u8* o = d->option;
  const u16 olen = dhcpv6_option_len(o);
  if (olen < (pd ? 25 : 24)) {
    dpmod_errmsg(mod, pd ? "iaprefix option to small (%d)." : "iaaddress option to small (%d).", int(olen));
    reset();
    return -1;
  }
  Offer f = offer_of(o, kind);
  // A prefix longer than /64 is refused, which also keeps the copy into c->prefix within its first
  // 8 bytes.
  if (pd && f.len > 64) {
    dpmod_errmsg(mod, "prefix length in iaprefix to big (%d).", int(f.len));
    reset();
    return -1;
  }
  if (!fix_lifetimes(mod, &f.valid, &f.preferred)) return -1;
  const u8* iaopt = d->parent->option;  // the selection keeps only options with a parent
  // T1 and T2 follow the 4-byte header and the 4-byte IAID of the enclosing IA.
  u32 t1 = get_be32(iaopt + 8), t2 = get_be32(iaopt + 12);
  renew_times(mod->dp->is_erouter != 0, f.valid, f.preferred, &t1, &t2);
  set_time_values(c, t1, t2, f.valid);
  if (pd) {
    memset(c->prefix, 0, 16);
    memcpy(c->prefix, f.value, f.len / 8);
    // Clears the bits past the prefix length, which a server may have left set: for a /60, 7 bytes
    // are copied whole and the eighth keeps its upper 4 bits.
    if (f.len % 8) c->prefix[f.len / 8] = u8(f.value[f.len / 8] & (0xFF << (8 - f.len % 8)));
    c->prefix_len = f.len;
    c->prefix_valid = f.valid;
    c->prefix_preferred = f.preferred;
    update_ia_pd(mod, c->ia_pd, iaopt, o);
    // Looked at only if the client asked for the option. It must come after prefix_len is stored,
    // because pd_exclude measures the excluded prefix against it.
    if (oro_has(c, D6O_PD_EXCLUDE)) pd_exclude(c, d, t);
  } else {
    memcpy(c->address, f.value, 16);
    c->address_valid = f.valid;
    c->address_preferred = f.preferred;
    update_ia_na(mod, c->ia_na, iaopt, o);
  }
  return 0;
}

// --- ADVERTISE and REPLY ---

void dhcpadvertise(ip6_dhcpc_context* c, Msg* m) {
  dhcpv6_option_table* t = &m->table;
  // Events are off: an ADVERTISE that is refused here is simply not taken up, and another server's
  // may still follow.
  if (handle_status(c, "dhcpadvertise", t, 0)) return;
  if (c->ia_pd_wanted && (!t->head[D6O_IA_PD] || parse_ia(c, m->cur, D6O_IA_PD, t->head[D6O_IA_PD], t, m->type) != 0))
    return;
  if (c->ia_na_wanted) {
    if (!t->head[D6O_IA_NA] || parse_ia(c, m->cur, D6O_IA_NA, t->head[D6O_IA_NA], t, m->type) != 0) {
      // An optional address that this server cannot give is no longer wanted, and restart is set.
      // The ADVERTISE itself is still dropped.
      if (c->ia_na_requested && !c->ia_na_required) {
        c->ia_na_wanted = 0;
        c->restart = 1;
      }
      return;
    }
    // Parsing the IA_NA may have added a nested status to the table, which the check at the top
    // could not see.
    if (handle_status(c, "dhcpadvertise", t, 0)) return;
  }
  // receive has made sure that a server identifier is present. It is stored before the event, so
  // the chosen server is in place when the client moves on.
  keep(c, &c->server_id, t->head[D6O_SERVERID]->option);
  dhcpc_handle_sol_inf_max_rt(c, t);
  dhcpc_handle_event(c, D6C_EV_ADVERTISE_RECEIVED);
}

// The first option of that code in message order: the list's last.
const u8* first_in_message(const dhcpv6_option_table* t, u16 code) {
  // Options nested in another option are passed over, so a copy inside an IA cannot stand in for a
  // top-level one.
  const dhcpv6_option_desc* last = nullptr;
  for (const dhcpv6_option_desc* d = t->head[code]; d; d = d->next)
    if (d->option && !d->parent) last = d;
  return last ? last->option : nullptr;
}

// A REPLY's Reconfigure Key, kept with the server identifier it came with.
void keep_reconf_key(ip6_dhcpc_context* c, const dhcpv6_option_table* t, const u8* server_id) {
  // Compares with the identifier kept so far, so this must run before dhcpreply replaces it. A
  // REPLY without a key leaves the old key in force if it comes from the same server and discards
  // it otherwise.
  const bool same_server = c->server_id && option_eq(c->server_id, server_id);
  for (const dhcpv6_option_desc* d = t->head[kOptAuth]; d; d = d->next) {
    const u8* o = d->option;
    if (!o || d->parent || dhcpv6_option_len(o) != kAuthLen) continue;
    const u8* a = dhcpv6_option_data(o);
    if (a[0] != kAuthProtoReconfKey || a[1] != kAuthAlgHmacMd5 || a[2] != kAuthRdmCounter || a[11] != kAuthTypeKey)
      continue;
    memcpy(c->reconf_key, a + 12, 16);
    // The counter that arrives with the key is the starting point: a RECONFIGURE must carry a
    // higher one.
    c->reconf_replay = get_be64(a + 3);
    c->reconf_key_set = 1;
    return;
  }
  if (!same_server) dhcpc_forget_reconf_key(c);
}

void dhcpreply(ip6_dhcpc_context* c, Msg* m) {
  dhcpv6_option_table* t = &m->table;
  // While selecting, a REPLY counts only as the answer to a rapid-commit SOLICIT and must carry
  // that option itself.
  if (c->state == D6C_SELECTING && c->rapid_commit && !t->head[D6O_RAPID_COMMIT]) return;
  if (handle_status(c, "dhcpreply", t, 1)) return;
  // Cleared before parsing, so a prefix or exclusion from an earlier REPLY cannot pass for one in
  // this message.
  c->prefix_learned = 0;
  c->exclude_learned = 0;
  if (t->head[D6O_IA_PD]) {
    // When the IA is unusable, a status nested in it may explain why and end the processing here.
    // If it does not, the test for a wanted prefix below decides.
    if (parse_ia(c, m->cur, D6O_IA_PD, t->head[D6O_IA_PD], t, m->type) == 0)
      c->prefix_learned = 1;
    else if (handle_status(c, "dhcpreply", t, 1))
      return;
  }
  if (c->ia_pd_wanted && !c->prefix_learned) {
    dhcpc_report_unbound(c, 4001, "server failure: requested IA_PD not provided");
    return;
  }
  c->address_learned = 0;
  if (t->head[D6O_IA_NA]) {
    if (parse_ia(c, m->cur, D6O_IA_NA, t->head[D6O_IA_NA], t, m->type) == 0)
      c->address_learned = 1;
    else if (handle_status(c, "dhcpreply", t, 1))
      return;
  }
  if (c->ia_na_wanted && !c->address_learned) {
    if (c->ia_na_required) {
      dhcpc_report_unbound(c, 4002, "server failure: requested IA_NA not provided");
      return;
    }
    // An optional address that did not come is no longer wanted, and the REPLY is still accepted
    // for the rest.
    c->ia_na_wanted = 0;
  }
  const dhcpv6_option_desc* irt = t->head[D6O_INFORMATION_REFRESH_TIME];
  if (!irt || !irt->option) {
    c->info_refresh = 86400;
  } else {
    const u32 v = get_be32(dhcpv6_option_data(irt->option));
    // Values are held between 600 and 16777215: 300 becomes 600, and an infinite time becomes
    // 16777215. A missing option means one day, 86400.
    c->info_refresh = v >= kInfinite + 1 ? kInfinite : v < 600 ? 600 : v;
  }
  const u8* server_id = t->head[D6O_SERVERID]->option;
  // Order matters: the key check compares the new server identifier with the old one, which the
  // next call frees.
  keep_reconf_key(c, t, server_id);
  keep(c, &c->server_id, server_id);
  const struct {
    u32 slot;
    u16 code;
    bool message_order;
  } kept[] = {{D6C_SAVED_DNS, D6O_DNS_SERVERS, false},      {D6C_SAVED_SNTP, D6O_SNTP_SERVERS, false},
              {D6C_SAVED_NTP, D6O_NTP_SERVER, false},       {D6C_SAVED_DSLITE_MTU, D6O_DSLITE_MTU, false},
              {D6C_SAVED_AFTR, D6O_AFTR_NAME, true},        {D6C_SAVED_PCP, D6O_PCP_SERVER, true}};
  // Each slot is refilled or emptied, so nothing of an earlier REPLY stays behind. Where an option
  // occurs more than once, message_order takes the first top-level one, and the other slots take
  // the head of the list, the last parsed.
  for (const auto& k : kept) {
    const dhcpv6_option_desc* d = t->head[k.code];
    keep(c, &c->saved[k.slot], k.message_order ? first_in_message(t, k.code) : d ? d->option : nullptr);
  }
  dhcpc_keep_s46(c, t, m->start, m->len);
  // An empty report with code 0 is queued ahead of the ones check_vendor_options may add, so the
  // callback is told of the new REPLY even when it holds no such options.
  queue_owned(c, run_replicat, new_blob(c, 0, nullptr, 0));
  check_vendor_options(c, m->start + DHCPV6_HDR_LEN, m->len - DHCPV6_HDR_LEN);
  dhcpc_handle_sol_inf_max_rt(c, t);
  dhcpc_handle_event(c, D6C_EV_REPLY_RECEIVED);
  // Must follow the event: the reports made on entering bound or stateless_end read the saved
  // options. What they queued carries its own copies.
  dhcpc_release_kept(c);
}

// --- RECONFIGURE ---

// The HMAC-MD5 of the message with its digest zeroed must match the kept
// key, and the replay counter must exceed the last one taken.
bool reconfigure_authentic(ip6_dhcpc_context* c, Msg* m) {
  if (!c->reconf_key_set) return false;
  const dhcpv6_option_desc* d = m->table.head[kOptAuth];
  // Exactly one authentication option of the exact length is accepted; with two it would be
  // unclear which digest counts.
  if (!d || !d->option || d->next || dhcpv6_option_len(d->option) != kAuthLen) return false;
  const u8* a = dhcpv6_option_data(d->option);
  if (a[0] != kAuthProtoReconfKey || a[1] != kAuthAlgHmacMd5 || a[2] != kAuthRdmCounter || a[11] != kAuthTypeDigest)
    return false;
  const u64 replay = get_be64(a + 3);
  if (replay <= c->reconf_replay) return false;
  // The digest covers the whole message with its own 16 bytes set to zero, so it is computed over
  // a copy and the received digest stays intact for the comparison.
  u8* copy = static_cast<u8*>(dpmod_malloc(c->instance, m->len));
  if (!copy) return false;
  memcpy(copy, m->start, m->len);
  const size_t digest_at = size_t(a + 12 - m->start);
  memset(copy + digest_at, 0, 16);
  u8 digest[16];
  tezhmac_HMAC(MD5_Environ(), c->reconf_key, 16, copy, int(m->len), digest, nullptr);
  dpmod_free(c->instance, copy);
  u8 diff = 0;
  // Gathers the differences of all 16 bytes instead of stopping at the first, so the time taken
  // does not show where a mismatch lies.
  for (int i = 0; i < 16; i++) diff = u8(diff | (digest[i] ^ a[12 + i]));
  if (diff) return false;
  // Stored only after the digest matched, so a message that fails cannot move the counter.
  c->reconf_replay = replay;
  return true;
}

void reconfigure(ip6_dhcpc_context* c, Msg* m) {
  const u32 s = c->state;
  // Renewing and the information request are already the exchanges that a RECONFIGURE asks for, so
  // it has nothing to add there. Without a kept server identifier there is nobody to compare the
  // sender with.
  if (s == D6C_RENEWING || s == D6C_INFOREQUEST_SENT || !c->server_id) return;
  const dhcpv6_option_desc* sid = m->table.head[D6O_SERVERID];
  if (!sid || !option_eq(sid->option, c->server_id)) return;
  const dhcpv6_option_desc* rm = m->table.head[D6O_RECONF_MSG];
  if (!rm || !rm->option || dhcpv6_option_len(rm->option) != 1) return;
  const u8 want = rm->option[4];
  // A RENEW makes sense only with a lease, an information request only once the stateless exchange
  // has ended. These cheap tests come before the HMAC is computed.
  if (!((want == DHCPV6_RENEW && s == D6C_BOUND) || (want == DHCPV6_INFORMATION_REQUEST && s == D6C_STATELESS_END)))
    return;
  if (!reconfigure_authentic(c, m)) return;
  dhcpc_handle_event(c, D6C_EV_RECONFIGURE);
}

// The top-level Status Code that comes last in the message.
const u8* advertised_status_of(const dhcpv6_option_table* t) {
  for (const dhcpv6_option_desc* d = t->head[D6O_STATUS_CODE]; d; d = d->next)
    if (d->option && !d->parent) return d->option;
  return nullptr;
}

// Says who owns the packet afterwards: with kPass it is untouched and the caller must hand it on,
// with kConsumed it has been disposed of.
enum Fate { kPass, kConsumed };

Fate receive(ip6_dhcpc_context* c, sk_buff* skb, const Current& cur) {
  dpmod* mod = c->instance;
  datapipe* dp = mod->dp;
  if (c->state == D6C_STOPPED || c->detached) return kPass;
  const u32 encap = mod->encaplen;
  // 48 bytes are the fixed IPv6 header of 40 and the UDP header of 8. The fields read below lie
  // within them.
  if (skb->len < encap + 48) return kPass;
  const u8* ip = skb->data + encap;
  // Byte 6 is the next header, 17 for UDP, so a packet with extension headers passes on. Bytes 42
  // and 43 are the UDP destination port, and the destination address at 24 must be the pipe's
  // link-local one.
  if (ip[6] != 17 || get_be16(ip + 42) != kClientPort || memcmp(ip + 24, dp->ipv6.linklocal, 16) != 0) return kPass;
  auto* m = static_cast<Msg*>(dpmod_malloc0(mod, sizeof(Msg)));
  if (!m) {
    dpmod_errmsg(mod, "alloc problem, packet dropped");
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_IP6_DHCPC_ALLOC);
    return kConsumed;
  }
  m->cur = cur;
  m->skb = skb;
  m->mod = mod;
  m->start = ip + 48;
  m->len = skb->len - encap - 48;
  m->type = m->len ? m->start[0] : 0;
  dhcpv6_option_table* t = &m->table;
  // Runs once; each break leads to the shared cleanup below, so a message that is not taken is
  // still freed.
  do {
    if (m->len < DHCPV6_HDR_LEN) break;
    if (dhcpv6_parse_options(mod, m->start + DHCPV6_HDR_LEN, m->len - DHCPV6_HDR_LEN, nullptr, t) != 0) break;
    const dhcpv6_option_desc* cid = t->head[D6O_CLIENTID];
    if (!cid || !option_eq(cid->option, c->clientid)) break;
    // The server starts a RECONFIGURE on its own, so it belongs to no exchange of the client's and
    // is handled before the transaction ID is compared.
    if (m->type == DHCPV6_RECONFIGURE) {
      reconfigure(c, m);
      break;
    }
    // The transaction ID is the 3 bytes after the type: 0x12 0x34 0x56 gives 0x123456, matching
    // the 24 bits used of c->xid.
    const u32 xid = u32(m->start[1]) << 16 | u32(m->start[2]) << 8 | m->start[3];
    if (xid != c->xid) break;
    const u32 s = c->state;
    if (m->type == DHCPV6_REPLY) {
      const bool taken = s == D6C_REQUESTING || s == D6C_RENEWING || s == D6C_REBINDING ||
                         s == D6C_INFOREQUEST_SENT || (s == D6C_SELECTING && c->rapid_commit);
      if (!taken || !t->head[D6O_SERVERID]) break;
      // Makes the first IA of this REPLY replace the renew times instead of being merged with
      // older ones; see set_time_values.
      c->first_ia = 1;
      dhcpreply(c, m);
      c->first_ia = 0;
    } else if (m->type == DHCPV6_ADVERTISE) {
      if (s != D6C_SELECTING || !t->head[D6O_SERVERID]) break;
      dhcpadvertise(c, m);
      // The same status again is the same refusal: the SOLICIT reports
      // compare what is kept here with what they reported last.
      keep(c, &c->advertised_status, advertised_status_of(t));
    }
  } while (false);
  // The order follows the dependencies: the descriptors hang on the table inside m, and m points
  // into the packet.
  free_option_descs(mod, t);
  dpmod_free(mod, m);
  kfree_skb(skb);
  return kConsumed;
}

}  // namespace

void dhcpc_forget_reconf_key(ip6_dhcpc_context* c) {
  memset(c->reconf_key, 0, sizeof c->reconf_key);
  c->reconf_key_set = 0;
  c->reconf_replay = 0;
}

void check_vendor_options(ip6_dhcpc_context* c, const u8* opts, size_t len) {
  dpmod* mod = c->instance;
  const u8* end = opts + len;
  // Walks the raw options rather than the table, so each vendor option is handled in message
  // order. An option that claims more bytes than remain ends the walk; what was reported before it
  // stands.
  for (const u8* p = opts; size_t(end - p) >= 4;) {
    const u16 code = dhcpv6_option_code(p), olen = dhcpv6_option_len(p);
    if (size_t(end - p) - 4 < olen) return;
    const u8* o = p;
    p += 4 + size_t(olen);
    // Data shorter than 4 bytes cannot hold the enterprise number that the next read needs.
    if (code != D6O_VENDOR_OPTS || olen < 4) continue;
    const u32 enterprise = get_be32(o + 4);
    const u8* sub = o + 8;
    const u8* subend = o + 4 + olen;
    if (enterprise == IP6_DHCPC_BBF_ENTERPRISE) {
      if (const u8* url = find_option(mod, 129, sub, subend)) {
        if (dhcpv6_option_len(url) < D6C_TEXT) {
          keep_text(c->acs_url, url);
          const u8* pc = find_option(mod, 130, sub, subend);
          const char* texts[2] = {c->acs_url, c->provcode};
          // A missing provcode is reported as null beside the URL. One that is too long suppresses
          // the whole report, URL included.
          if (!pc) {
            report_texts(c, kTr069, 0, texts, 1);
          } else if (dhcpv6_option_len(pc) < D6C_TEXT) {
            keep_text(c->provcode, pc);
            report_texts(c, kTr069, 1, texts, 2);
          } else {
            dpmod_errmsg(mod, "rcv: provcode too long");
          }
        } else {
          dpmod_errmsg(mod, "rcv: acsurl too long");
        }
      }
      if (const u8* url = find_option(mod, 25, sub, subend)) {
        if (dhcpv6_option_len(url) < D6C_TEXT) {
          static const char* const kTooLong[4] = {
              "rcv: provcode too long", "rcv: USP retry minimum wait interval too long",
              "rcv: USP retry interval multiplier too long", "rcv: Endpoint ID of the Controller too long"};
          for (char* f : c->usp) f[0] = 0;
          keep_text(c->usp[0], url);
          // Suboptions 26 to 29 fill usp[1] to usp[4]. One that is absent or too long stays empty,
          // and the report still goes out, as only the URL in suboption 25 is needed.
          for (u16 i = 0; i < 4; i++) {
            const u8* s = find_option(mod, u16(26 + i), sub, subend);
            if (!s) continue;
            if (dhcpv6_option_len(s) < D6C_TEXT)
              keep_text(c->usp[1 + i], s);
            else
              dpmod_errmsg(mod, "%s", kTooLong[i]);
          }
          const char* texts[5] = {c->usp[0], c->usp[1], c->usp[2], c->usp[3], c->usp[4]};
          report_texts(c, kUsp, 1, texts, 5);
        } else {
          dpmod_errmsg(mod, "rcv: acsurl too long");
        }
      }
    } else if (enterprise == IP6_DHCPC_CABLELABS_ENTERPRISE) {
      if (const u8* list = find_option(mod, 1027, sub, subend)) {
        const u8* q = list + 4;
        const u8* qend = q + dhcpv6_option_len(list);
        // The suboption is itself a list of code, length and data, and each entry is queued as its
        // own report. A truncated entry ends the list.
        while (qend - q >= 4) {
          const u16 ecode = get_be16(q), elen = get_be16(q + 2);
          if (size_t(qend - q) - 4 < elen) break;
          queue_owned(c, run_replicat, new_blob(c, ecode, q + 4, elen));
          q += 4 + size_t(elen);
        }
      }
    } else if (enterprise == IP6_DHCPC_VENDOR_ENTERPRISE) {
      if (const u8* z = find_option(mod, 1, sub, subend)) {
        if (dhcpv6_option_len(z) < D6C_TEXT) {
          keep_text(reinterpret_cast<char*>(c->zerotouch), z);
          const char* texts[1] = {reinterpret_cast<const char*>(c->zerotouch)};
          report_texts(c, kZerotouch, 0, texts, 1);
        } else {
          dpmod_errmsg(mod, "rcv: authdata too long");
        }
      }
    }
  }
}

void dhcpc_handle_info(ip6_dhcpc_context* c) {
  auto* r = new_block<InfoReport>(c);
  if (!r) return;
  if (const u8* dns = c->saved[D6C_SAVED_DNS]) {
    const u32 n = dhcpv6_option_len(dns) / 16;  // whole addresses only
    for (u32 i = 0; i < n && i < 3; i++) memcpy(r->dns[i], dns + 4 + 16 * i, 16);
    r->ndns = n < 3 ? n : 3;
  }
  // The shortest valid lifetime among the IAs limits how long the servers hold; where none is set,
  // the information refresh time takes its place.
  r->lifetime = c->shortest_valid ? c->shortest_valid : c->info_refresh;
  const auto add_text = [r](const char* text) {
    // NTP entries are added before the SNTP ones, so when there are more than kNtpTexts the SNTP
    // servers are the first to be left out.
    if (r->ntexts >= kNtpTexts) return;
    snprintf(r->text[r->ntexts], D6C_TEXT, "%s", text);
    r->len[r->ntexts] = u32(strlen(r->text[r->ntexts]));
    r->ntexts++;
  };
  char buf[DP_ADDRSTR_LEN];
  if (const u8* ntp = c->saved[D6C_SAVED_NTP]) {
    const u8* p = ntp + 4;
    const u8* end = p + dhcpv6_option_len(ntp);
    while (end - p >= 4) {
      const u16 type = get_be16(p), len = get_be16(p + 2);
      if (size_t(end - p) - 4 < len) break;
      const u8* v = p + 4;
      // Suboption 1 is a server address and 3 a server name in DNS encoding. Other types, such as
      // a multicast address, are stepped over.
      if (type == 1 && len == 16) {
        add_text(ip6addr2str_buf(v, buf));
      } else if (type == 3 && len > 0) {
        char name[D6C_TEXT];
        if (dnsutil_getfqdn(name, sizeof name, nullptr, v, v + len)) add_text(name);
      }
      p = v + len;
    }
  }
  if (const u8* sntp = c->saved[D6C_SAVED_SNTP]) {
    const u32 n = dhcpv6_option_len(sntp) / 16;
    for (u32 i = 0; i < n; i++) add_text(ip6addr2str_buf(sntp + 4 + 16 * i, buf));
  }
  queue_owned(c, run_info, r);
}

int dhcpc_handle_aftr(ip6_dhcpc_context* c) {
  const u8* aftr = c->saved[D6C_SAVED_AFTR];
  // Returns 1 once an AFTR name is accepted, 0 otherwise. last_error remembers the failure
  // reported last; a missing AFTR is passed on each time, but value is 1 only when the failure is
  // new.
  if (!aftr) {
    defer(c, run_no_aftr, WordArgs{c, c->last_error != D6C_ERR_NO_AFTR});
    c->last_error = D6C_ERR_NO_AFTR;
    return 0;
  }
  const u8* v = dhcpv6_option_data(aftr);
  if (!dnsutil_getfqdn(c->aftr_name, sizeof c->aftr_name, nullptr, v, v + dhcpv6_option_len(aftr))) {
    c->aftr_name[0] = 0;
    if (c->last_error != D6C_ERR_AFTR_CODING) dhcpc_report_error(c, D6C_ERR_AFTR_CODING, "wrong coding of aftr fqdn");
    c->last_error = D6C_ERR_AFTR_CODING;
    return 0;
  }
  // The AFTR comes as a name, which is of no use without a DNS server to resolve it.
  if (!c->saved[D6C_SAVED_DNS]) {
    if (c->last_error != D6C_ERR_AFTR_NO_DNS) dhcpc_report_error(c, D6C_ERR_AFTR_NO_DNS, "no dns server for aftr fqdn");
    c->last_error = D6C_ERR_AFTR_NO_DNS;
    return 0;
  }
  auto* r = new_block<AftrReport>(c);
  if (r) {
    snprintf(r->name, sizeof r->name, "%s", c->aftr_name);
    if (const u8* mtu = c->saved[D6C_SAVED_DSLITE_MTU]; mtu && dhcpv6_option_len(mtu) == 2) {
      r->has_mtu = 1;
      r->mtu = get_be16(mtu + 4);
    }
    queue_owned(c, run_aftr, r);
  }
  c->last_error = D6C_ERR_NONE;
  return 1;
}

void dhcpc_report_bound(ip6_dhcpc_context* c) {
  // The queue keeps this order: the owner hears of DNS and NTP first, then of the lease, then of
  // the softwire and the PCP servers.
  dhcpc_handle_info(c);
  dhcpc_report_lease(c);
  if (c->request_softwire)
    dhcpc_choose_softwire(c);
  else if (dhcpc_handle_aftr(c) != 1)
    defer(c, run_no_softwire, WordArgs{c, 0});
  const u8* pcp = c->saved[D6C_SAVED_PCP];
  const u32 n = pcp ? dhcpv6_option_len(pcp) / 16 : 0;
  // Queued even with no servers, as a count of 0 with null data, so the receiver learns that there
  // are none now.
  queue_owned(c, run_pcp, new_blob(c, n, pcp ? pcp + 4 : nullptr, n * 16));
}

void dhcpc_report_stateless(ip6_dhcpc_context* c) {
  dhcpc_handle_info(c);
  dhcpc_handle_aftr(c);
}

void dhcpc_release_kept(ip6_dhcpc_context* c) {
  for (u8*& p : c->saved) free_ptr(c, &p);
  dhcpc_release_s46(c);
  free_ptr(c, &c->advertised_status);
  free_ptr(c, &c->reported_status);
  c->aftr_name[0] = 0;
  c->acs_url[0] = 0;
  c->provcode[0] = 0;
  for (char* f : c->usp) f[0] = 0;
  // While an AFTR is requested the last error is kept, so the same failure in the next REPLY is
  // not reported as new.
  if (!c->request_aftr) c->last_error = D6C_ERR_NONE;
}

void ip6_dhcpc_rcv_packet(dpmod* mod, sk_buff* skb) {
  auto* c = static_cast<ip6_dhcpc_context*>(mod->ctx);
  // Without a working client the packet goes up the chain untouched.
  if (!c || !c->instance) return dpmod_rcv_packet(mod, skb);
  Current cur;
  {
    datapipe* dp = mod->dp;
    ip6ctl::Section g(dp);
    memcpy(cur.gua, dp->ipv6.gua, 16);
    memcpy(cur.pd_prefix, dp->ipv6.pd_prefix, 16);
    cur.pd_prefixlen = dp->ipv6.pd_prefixlen;
  }
  ip6_dhcpc_enter(c);
  const Fate f = receive(c, skb, cur);
  ip6_dhcpc_leave(c);
  // Handed on only after the section has been left, because nothing may leave the client from
  // inside it.
  if (f == kPass) dpmod_rcv_packet(mod, skb);
}
