// The DHCPv4 client's receive side: the slot that filters what reaches the
// pipe from the WAN while the client runs, the checks of a DHCP message for
// us, and the turning of an ACK into the lease and its reports.
//
// Every length is taken from the bytes present: the BOOTP message is what
// the packet holds after the UDP header, bounded by the UDP length. The
// state machine runs under the client's serialisation; the reports are
// queued with copies of their texts and made after it is released.
#include <cstdio>
#include <cstring>

#include "datapipe/dphelper.h"
#include "ipv4/dhcpc.h"
#include "ipv4/dhcpmatch.h"
#include "ipv4/dhcpoptions.h"
#include "ipv6/ip6ctl_sinks.h"
#include "platform/slab.h"

namespace {

constexpr u32 kTextLen = 256;
constexpr u32 kBootpHeader = 240;  // fixed header and cookie
constexpr u32 kCableLabs = 4491;

// One received message while it is processed.
struct dhcpc_work {
  // The packet must outlive this record, because bootp points into its data.
  sk_buff* skb;
  const u8* bootp;
  u32 len;
  // Stays 0 when the message is short or its options do not parse; the zeroed record then has type
  // 0.
  int parsed;
  u8 type;
  be32 saddr;
  dhcp_parsed_options opts;
  dpmod* mod;
};

const dhcp_parsed_option& opt(const dhcpc_work* w, u32 code) { return w->opts.opt[code]; }
// An absent option fails whatever the minimum. Callers pass 255 as maximum where the length has to
// fit one byte, as in add_element().
bool has(const dhcpc_work* w, u32 code, u32 min, u32 max = ~0u) {
  const dhcp_parsed_option& o = opt(w, code);
  return o.val && o.len >= min && o.len <= max;
}
// Copied bytewise because addresses within options may start at odd offsets.
be32 addr_at(const u8* p) {
  be32 a;
  memcpy(&a, p, 4);
  return a;
}
// Nothing is checked here: the caller must know that the message holds off + 4 bytes.
be32 field(const dhcpc_work* w, u32 off) { return addr_at(w->bootp + off); }
bool unicast(be32 a) {
  const u32 h = be32_to_cpu(a);
  return h != 0xFFFFFFFFu && (h & 0xF0000000u) != 0xE0000000u;
}

// With length 0 the result is an empty text, not null, and bytes may then be null; null is
// returned for lack of memory alone. The caller owns the copy.
char* copy_text(dpmod* mod, const void* bytes, u32 len) {
  char* t = static_cast<char*>(dpmod_malloc(mod, len + 1));
  if (!t) return nullptr;
  if (len) memcpy(t, bytes, len);
  t[len] = 0;
  return t;
}

// The report lives in the queued action, so the caller has to fill it in before the client's lock
// is released. Null means that the queue took no more, and whatever the caller had allocated for
// it stays the caller's.
dhcpc_report* queue_report(dhcpc* c, u32 what, void (*func)(), void* arg) {
  dhcpc_action* a = dhcpc_queue_action(c, DHCPC_ACT_REPORT);
  if (!a) return nullptr;
  a->report.what = what;
  a->report.func = func;
  a->report.arg = arg;
  return &a->report;
}

// A function pointer may be stored as another function type as long as it is called through its
// own. dhcpc_run_report() casts it back according to the report's kind, so kind and callback type
// must be kept in step.
template <typename F>
void (*erase(F f))() {
  return reinterpret_cast<void (*)()>(f);
}

// A text report: a copy of the bytes as text.
void report_text(dhcpc* c, u32 what, dhcpc_cb<dp_dhcpc_text_cb> cb, const void* bytes, u32 len) {
  if (!cb.func) return;
  if (dhcpc_report* r = queue_report(c, what, erase(cb.func), cb.arg)) {
    r->text[0] = copy_text(c->mod, bytes, len);
    if (!r->text[0]) r->func = nullptr;  // no memory: the report is skipped
  }
}

// Replicated elements go out as one report of {code, length, value}
// elements, in an owned copy.
void report_elements(dhcpc* c, const u8* elements, u32 len, bool start_mark) {
  // An empty set is still worth a report when it carries the start mark: the owner learns that a
  // new message came and brought nothing.
  if (!c->replicate_cb.func || (!len && !start_mark)) return;
  dhcpc_report* r = queue_report(c, DHCPC_REPORT_REPLICATE, erase(c->replicate_cb.func), c->replicate_cb.arg);
  if (!r) return;
  r->start_mark = start_mark;
  // If the copy cannot be had the length stays 0, and a start mark still goes out.
  if (len && (r->data = static_cast<u8*>(dpmod_malloc(c->mod, len)))) {
    memcpy(r->data, elements, len);
    r->len = len;
  }
}

// Writes n + 2 bytes without a bound of its own; the caller sizes the buffer and keeps n within
// 255.
void add_element(u8* buf, u32* len, u8 code, const u8* v, u32 n) {
  buf[(*len)++] = code;
  buf[(*len)++] = u8(n);
  memcpy(buf + *len, v, n);
  *len += n;
}

// Returns 0 when the message has what an eRouter needs, else -1 after logging the first thing it
// lacks. The length test comes first because field() reads without checking. OFFER and ACK both
// pass through here.
int check_options_for_erouter(dhcpc_work* w) {
  const char* name = dhcpc_type2str(w->type);
  const char* missing = nullptr;
  if (w->len < kBootpHeader || field(w, 16) == be32{})
    missing = "no yiaddr";
  else if (!has(w, 51, 4, 4))
    missing = "no lease time";
  else if (!has(w, 1, 4, 4))
    missing = "no subnet mask";
  else if (!has(w, 3, 4))
    missing = "no router";
  else if (!has(w, 6, 4))
    missing = "no dns server";
  if (!missing) return 0;
  dpmod_infomsg(w->mod, "%s packet ignored (%s)", name, missing);
  return -1;
}

// Option 43 comes in two forms: text starting with "http" is the URL itself, and otherwise
// sub-option 1 holds the URL and sub-option 2 the provisioning code. Without a URL nothing is
// reported, even if a code was found; a missing code is reported as null.
void check_for_tr69info(dhcpc* c, dhcpc_work* w) {
  if (c->ignore[43] || !c->tr069info.func || !has(w, 43, 3, 255)) return;
  const dhcp_parsed_option& o = opt(w, 43);
  char* url = nullptr;
  char* code = nullptr;
  if (o.len >= 4 && memcmp(o.val, "http", 4) == 0) {
    url = copy_text(c->mod, o.val, o.len);
  } else {
    u8* v = o.val;
    u32 n = dhcp_find_43_option(&dhcpc_dhcp_env, &v, o.len, 1);
    if (n >= 1 && n <= 255) url = copy_text(c->mod, v, n);
    // A pointer that no longer equals the option's value is an allocation to be freed here. It is
    // set back to the start before the second search, which would otherwise look inside the first
    // result.
    if (v != o.val) dhcpc_dhcp_env.free(v);
    v = o.val;
    n = dhcp_find_43_option(&dhcpc_dhcp_env, &v, o.len, 2);
    if (n >= 1 && n <= 255) code = copy_text(c->mod, v, n);
    if (v != o.val) dhcpc_dhcp_env.free(v);
  }
  dhcpc_report* r = url && url[0] ? queue_report(c, DHCPC_REPORT_TR069, erase(c->tr069info.func), c->tr069info.arg)
                                  : nullptr;
  // Once queued, the report owns both texts and dhcpc_free_report() releases them; without a
  // report they are released here.
  if (r) {
    r->text[0] = url;
    r->text[1] = code;
  } else {
    dpmod_free(c->mod, url);
    dpmod_free(c->mod, code);
  }
}

void check_for_usp_info(dhcpc* c, dhcpc_work* w) {
  if (c->ignore[125] || !c->uspinfo.func || !has(w, 125, 3, 255)) return;
  char* t[5] = {};
  // Sub-options 25 to 29 fill the five texts in that order. The first must be non-empty for a
  // report to be made, while the others may be missing and are then passed as null.
  for (u8 i = 0; i < 5; i++) t[i] = dhcp_extract_125_string(&dhcpc_dhcp_env, &opt(w, 125), DHCP_BBF_ENTERPRISE, u8(25 + i));
  dhcpc_report* r = t[0] && t[0][0] ? queue_report(c, DHCPC_REPORT_USP, erase(c->uspinfo.func), c->uspinfo.arg)
                                    : nullptr;
  for (int i = 0; i < 5; i++) {
    // The texts move into the module's own allocations.
    if (r && t[i] && (i == 0 || t[i][0])) r->text[i] = copy_text(c->mod, t[i], u32(strlen(t[i])));
    // These come from the option parser's allocator, while a report's texts are released with
    // dpmod_free(); hence the copies and the separate free.
    if (t[i]) dhcpc_dhcp_env.free(t[i]);
  }
}

// Hands the owner elements nested in sub-option 3, taken from option 125 when 43 is ignored and
// else from option 43, the latter for an eRouter alone. They go out without a start mark, since
// they belong to the set whose mark was queued earlier for the same message.
void check_for_erouter(dhcpc* c, dhcpc_work* w) {
  if (!c->replicate_cb.func) return;
  u8* v = nullptr;
  u32 n = 0;
  u8* base = nullptr;
  if (c->ignore[43]) {
    if (c->ignore[125] || !has(w, 125, 6)) return;
    base = v = opt(w, 125).val;
    n = dhcp_find_125_option(&dhcpc_dhcp_env, &v, opt(w, 125).len, kCableLabs, 3);
  } else {
    const bool erouter = c->mod->dp->is_erouter || (c->class_identifier && strstr(c->class_identifier, "eRouter"));
    if (!erouter || !has(w, 43, 2)) return;
    base = v = opt(w, 43).val;
    n = dhcp_find_43_option(&dhcpc_dhcp_env, &v, opt(w, 43).len, 3);
  }
  // The elements are read from the sub-option's value in place: it holds
  // them as they are reported.
  u32 p = 0;
  // Measures the leading run of whole elements. With the 7 bytes 06 02 aa bb 0f 05 cc the first
  // element moves p to 4; the second would end at 11, past 7, so the walk stops and 4 bytes are
  // reported.
  while (n - p >= 3) {
    const u8 code = v[p], len = v[p + 1];
    if (code == 0 || code == 255 || p + 2 + len > n) break;
    p += 2 + len;
  }
  if (p) report_elements(c, v, p, false);
  if (v != base) dhcpc_dhcp_env.free(v);
}

// The option holds the IPv4 mask length, the prefix length, 16 bytes of prefix and the relay, 22
// bytes in all; relays after the first are not read. No callback is given because the report goes
// to the IPv6 control.
void check_for_6rd(dhcpc* c, dhcpc_work* w) {
  if (c->ignore[212] || !has(w, 212, 22, 255)) return;
  const u8* v = opt(w, 212).val;
  if (dhcpc_report* r = queue_report(c, DHCPC_REPORT_6RD, nullptr, nullptr)) {
    r->addrs[0] = addr_at(v + 18);
    memcpy(r->prefix, v + 2, 16);
    r->prefixlen = v[1];
    r->masklen = v[0];
  }
}

void check_for_pcp(dhcpc* c, dhcpc_work* w) {
  // Queued before the option is looked at, so that an ACK without a usable list still reports zero
  // servers.
  dhcpc_report* r = queue_report(c, DHCPC_REPORT_PCP, nullptr, nullptr);
  if (!r) return;
  if (c->ignore[158] || !has(w, 158, 5, 255)) return;
  const dhcp_parsed_option& o = opt(w, 158);
  // One list is accepted, filling the option exactly: a length of 9 needs a first byte of 8 and
  // gives two addresses. Up to four are kept.
  if ((o.len - 1) % 4 != 0 || o.val[0] != o.len - 1) return;
  const u32 n = (o.len - 1) / 4;
  r->count = n > 4 ? 4 : n;
  for (u32 i = 0; i < r->count; i++) r->addrs[i] = addr_at(o.val + 1 + 4 * i);
}

void check_for_zerotouch(dhcpc* c, dhcpc_work* w) {
  if (c->ignore[125] || !c->zerotouch.func || !has(w, 125, 3, 255)) return;
  char* t = dhcp_extract_125_string(&dhcpc_dhcp_env, &opt(w, 125), DHCP_VENDOR_ENTERPRISE, 1);
  // The report takes its own copy, so the text can be freed right after.
  if (t && t[0]) report_text(c, DHCPC_REPORT_ZEROTOUCH, c->zerotouch, t, u32(strlen(t)));
  if (t) dhcpc_dhcp_env.free(t);
}

// The lease's routes from option 121, else 249. False when a record could
// not be had: the previous list stays.
void classless_routes(dhcpc* c, dhcpc_work* w) {
  // The new list is built aside and replaces the old one at the very end, so that a failure
  // halfway leaves the old routes whole.
  dhcpc_route* list = nullptr;
  dhcpc_route** tail = &list;
  const dhcp_parsed_option* o = nullptr;
  if (!c->ignore[121]) {
    if (has(w, 121, 5))
      o = &opt(w, 121);
    else if (has(w, 249, 5))
      o = &opt(w, 249);
  }
  for (u32 p = 0; o && p < o->len;) {
    const u32 width = o->val[p];
    const u32 sig = width < 32 ? (width + 7) / 8 : 4;
    // A record cut short ends the walk; the routes read before it are kept.
    if (p + 1 + sig + 4 > o->len) break;
    u8 dst[4] = {};
    memcpy(dst, o->val + p + 1, sig);
    be32 gw = addr_at(o->val + p + 1 + sig);
    p += 1 + sig + 4;
    // A default route supplies the gateway when there is none yet, so dhcpack() has to settle
    // option 3 before it calls this.
    if (width == 0 && c->gateway == be32{}) c->gateway = gw;
    if (!unicast(gw)) {
      char d[20];
      snprintf(d, sizeof d, "%u.%u.%u.%u", dst[0], dst[1], dst[2], dst[3]);
      dpmod_infomsg(c->mod, "route %s/%d via %s, ignored (gw not unicast)", d, int(width), ipaddr2str(gw));
      continue;
    }
    auto* r = static_cast<dhcpc_route*>(dpmod_malloc0(c->mod, sizeof(dhcpc_route)));
    if (!r) {
      dpmod_errmsg(c->mod, "add classless route failed");
      while (dhcpc_route* x = list) {
        list = x->next;
        dpmod_free(c->mod, x);
      }
      return;
    }
    r->destination = addr_at(dst);
    r->prefixlen = u8(width);
    r->gateway = gw;
    *tail = r;
    tail = &r->next;
  }
  while (dhcpc_route* x = c->routes) {
    c->routes = x->next;
    dpmod_free(c->mod, x);
  }
  c->routes = list;
}

u32 get32(const dhcpc_work* w, u32 code) { return get_be32(opt(w, code).val); }

void record_server(dhcpc* c, dhcpc_work* w) {
  // Bytes 6 to 11 of the frame are the sender's MAC; a raw-IP packet has none.
  if (c->mod->dp->pkttype == DP_PKTTYPE_ETHER) memcpy(c->server_mac, w->skb->data + 6, 6);
  c->server_source = w->saddr;
  c->offered_address = field(w, 16);
  c->siaddr = field(w, 20);
  c->giaddr = field(w, 24);
}

// Encoding 0 carries names as length-prefixed labels, encoding 1 addresses; the first entry is
// reported. 03 "sip" 07 "example" 00 becomes "sip.example", the zero length ending it. A missing
// option is reported as an empty text.
void sip_server(dhcpc* c, dhcpc_work* w) {
  if (c->ignore[120] || !c->sipserver.func) return;
  char text[kTextLen] = "";
  if (has(w, 120, 1, 255)) {
    const dhcp_parsed_option& o = opt(w, 120);
    if (o.val[0] == 0) {
      u32 n = 0;
      for (u32 p = 1; p < o.len;) {
        const u32 l = o.val[p];
        // The 2 keeps room for the dot before the label and the zero after it.
        if (l == 0 || p + 1 + l > o.len || n + l + 2 > sizeof text) break;
        if (n) text[n++] = '.';
        memcpy(text + n, o.val + p + 1, l);
        n += l;
        p += 1 + l;
      }
      text[n] = 0;
    } else if (o.val[0] == 1 && o.len >= 5) {
      snprintf(text, sizeof text, "%u.%u.%u.%u", o.val[1], o.val[2], o.val[3], o.val[4]);
    }
  }
  report_text(c, DHCPC_REPORT_SIPSERVER, c->sipserver, text, u32(strlen(text)));
}

// The order matters: the checks that can refuse the ACK come before a field is changed, the
// lease's values and reports follow, and the event goes last so that the machine finds the new
// lease in place.
void dhcpack(dhcpc* c, dhcpc_work* w) {
  dpmod* mod = c->mod;
  if (!has(w, 54, 4, 4)) {
    dpmod_infomsg(mod, "%s packet ignored (no server identifier)", dhcpc_type2str(w->type));
    return;
  }
  if (mod->dp->is_erouter && check_options_for_erouter(w) < 0) return;
  const bool renewal = c->state == DHCPC_RENEWING || c->state == DHCPC_REBINDING;
  // In this mode a renewal takes nothing from the message: address, lease time, T1 and T2 stay as
  // they were and just the event is fed.
  const bool extend_only = c->ignore_options_in_renewing && renewal;
  // A lease of 0 seconds arms no timer and so would never end: the server
  // grants nothing, and the ACK is taken as its NAK before anything of it
  // reaches the pipe or the owner. (0xFFFFFFFF, infinite, is bounded below.)
  if (!extend_only) {
    const u32 lease = c->ignore[51] ? c->lease_time : has(w, 51, 4) ? get32(w, 51) : 1800;
    if (lease == 0) {
      dpmod_infomsg(mod, "ACK with lease time 0 taken as NAK");
      dhcpc_handle_event(c, DHCPC_EV_NAK_RECEIVED);
      return;
    }
  }
  if (!extend_only) {
    record_server(c, w);
    c->address = field(w, 16);
    if (!c->ignore[1]) {
      if (has(w, 1, 4)) {
        c->netmask = addr_at(opt(w, 1).val);
      } else {
        const u32 a = be32_to_cpu(c->address);
        c->netmask = cpu_to_be32(!(a & 0x80000000u)             ? 0xFF000000u
                                 : (a & 0xC0000000u) == 0x80000000u ? 0xFFFF0000u
                                 : (a & 0xE0000000u) == 0xC0000000u ? 0xFFFFFF00u
                                                                    : 0);
      }
    }
    if (!c->ignore[3]) c->gateway = has(w, 3, 4) ? addr_at(opt(w, 3).val) : be32{};
    if (!c->ignore[6]) {
      c->dns[0] = has(w, 6, 4) ? addr_at(opt(w, 6).val) : be32{};
      c->dns[1] = has(w, 6, 8) ? addr_at(opt(w, 6).val + 4) : be32{};
    }
    if (!c->ignore[15] && c->dnsdomain.func) {
      const bool d = has(w, 15, 1, 255);
      report_text(c, DHCPC_REPORT_DNSDOMAIN, c->dnsdomain, d ? opt(w, 15).val : nullptr, d ? opt(w, 15).len : 0);
    }
    sip_server(c, w);
    if (!c->ignore[42]) {
      c->ntp[0] = has(w, 42, 4) ? addr_at(opt(w, 42).val) : be32{};
      c->ntp[1] = has(w, 42, 8) ? addr_at(opt(w, 42).val + 4) : be32{};
    }
    if (!c->ignore[26]) {
      const u16 mtu = has(w, 26, 2, 2) ? get_be16(opt(w, 26).val) : 0;
      // Values below 577 count as no MTU, so 1492 is kept and 576 becomes 0.
      c->lease_mtu = mtu >= 577 ? mtu : 0;
    }
    if (c->replicate_cb.func) {
      auto marked = [&](u32 code) { return c->replicate[code] && !c->ignore[code] && has(w, code, 1, 255); };
      // The first pass adds up the sizes and the second fills the buffer, both with the same test
      // so that they agree. Options 3 with 4 bytes and 42 with 8 need 6 + 10 = 16 bytes.
      u32 size = 0;
      for (u32 code = 0; code < 256; code++)
        if (marked(code)) size += 2 + opt(w, code).len;
      u8* buf = size ? static_cast<u8*>(dpmod_malloc(mod, size)) : nullptr;
      u32 len = 0;
      if (buf)
        for (u32 code = 0; code < 256; code++)
          if (marked(code)) add_element(buf, &len, u8(code), opt(w, code).val, opt(w, code).len);
      report_elements(c, buf, len, true);
      dpmod_free(mod, buf);
    }
    classless_routes(c, w);
    if (!c->ignore[51]) {
      u32 lease = has(w, 51, 4) ? get32(w, 51) : 1800;
      // Longer leases are cut to 16777215 seconds, which is also what an infinite one becomes.
      c->lease_time = lease >= 16777216u ? 16777215u : lease;
    }
    if (!c->ignore[58]) {
      const u32 lease = c->lease_time;
      // The defaults are half and seven eighths: a lease of 3600 gives 1800 and 3150. The product
      // needs 64 bits, since 16777215 times 875 does not fit in 32.
      const u32 half = lease / 2, t2def = u32(u64(lease) * 875 / 1000);
      if (!has(w, 58, 4)) {
        c->t1 = half;
        c->t2 = t2def;
      } else {
        const u32 t1 = get32(w, 58);
        c->t1 = t1 >= 16777216u ? half : t1;
        // An absent option 59 is given a value just out of range, so that the next line picks the
        // default.
        const u32 t2 = has(w, 59, 4) ? get32(w, 59) : 16777216u;
        c->t2 = t2 >= 16777216u ? t2def : t2;
      }
      // Times out of order are replaced as a pair: with a lease of 3600 and an offered T1 of 3400,
      // T2 defaults to 3150, the order fails, and 1800 and 3150 are used.
      if (!(c->t1 < c->t2 && c->t1 < lease && c->t2 < lease)) {
        c->t1 = half;
        c->t2 = t2def;
      }
    }
    check_for_tr69info(c, w);
    check_for_usp_info(c, w);
    check_for_erouter(c, w);
    check_for_6rd(c, w);
    check_for_pcp(c, w);
    check_for_zerotouch(c, w);
  }
  dhcpc_handle_event(c, DHCPC_EV_ACK_RECEIVED);
}

// Eleven bytes precede the token in option 90, the first being the protocol, 0 for a plain token.
// A token of "abc" thus needs a length of exactly 14. With no token configured nothing matches.
bool authentic(dhcpc* c, dhcpc_work* w) {
  if (!has(w, 90, 12, 255) || opt(w, 90).val[0] != 0 || !c->auth_token) return false;
  const u32 n = opt(w, 90).len - 11;
  return n == strlen(c->auth_token) && memcmp(opt(w, 90).val + 11, c->auth_token, n) == 0;
}

// A FORCERENEW that proves nothing: its source address is anyone's to
// forge, so it is counted and dropped.
void forcerenew_dropped(dhcpc* c, dhcpc_work* w) {
  c->forcerenew_dropped++;
  if (!dpmod_ratelimit_allow(&c->forcerenew_rl)) return;
  dpmod_debugmsg(c->mod, "FORCERENEW from %s dropped (not authenticated, %u dropped)", ipaddr2str(w->saddr),
                 unsigned(c->forcerenew_dropped));
}

// Steps 6 to 9 under the client's serialisation.
void handle_message(dhcpc* c, dhcpc_work* w) {
  datapipe* dp = c->mod->dp;
  // With authentication on, messages of every type must pass it, unless option 90 is ignored.
  const bool checked = c->auth && !c->ignore[90];
  if (checked && !authentic(c, w)) {
    if (w->type == DHCPFORCERENEW) forcerenew_dropped(c, w);
    return;
  }
  // Handled ahead of the transaction id check: the server starts this message itself, so there is
  // no request of ours whose id it would repeat.
  if (w->type == DHCPFORCERENEW) {
    if (checked)
      dhcpc_handle_event(c, DHCPC_EV_FORCEREW_RECEIVED);
    else
      forcerenew_dropped(c, w);
    return;
  }
  // 34 bytes reach to the end of the six MAC bytes at offset 28 and so cover the id at 4 as well.
  // A datagram given length 0 for its bad UDP length ends here.
  if (w->len < 34 || get_be32(w->bootp + 4) != c->xid || memcmp(w->bootp + 28, dp->macaddr, 6) != 0) return;
  if (!w->parsed) return;
  switch (w->type) {
    case DHCPOFFER:
      // Once an offer has been taken and the state has moved on, later ones are ignored.
      if (c->state != DHCPC_SELECTING) return;
      record_server(c, w);
      if (!has(w, 54, 4, 4)) {
        dpmod_infomsg(c->mod, "%s packet ignored (no server identifier)", dhcpc_type2str(w->type));
        return;
      }
      if (dp->is_erouter && check_options_for_erouter(w) < 0) return;
      c->server_identifier = addr_at(opt(w, 54).val);
      dhcpc_handle_event(c, DHCPC_EV_OFFER_RECEIVED);
      return;
    case DHCPACK:
      if (c->state == DHCPC_BOUND) {
        // The answer to an INFORM: its reports only.
        report_elements(c, nullptr, 0, true);
        check_for_tr69info(c, w);
        check_for_usp_info(c, w);
        check_for_erouter(c, w);
        check_for_6rd(c, w);
      } else if (c->state == DHCPC_REQUESTING || c->state == DHCPC_RENEWING || c->state == DHCPC_REBINDING) {
        dhcpack(c, w);
      }
      return;
    case DHCPNAK:
      if (c->state == DHCPC_REQUESTING || c->state == DHCPC_RENEWING || c->state == DHCPC_REBINDING)
        dhcpc_handle_event(c, DHCPC_EV_NAK_RECEIVED);
      return;
    default:
      return;
  }
}

// A message to port 68: checked, turned into events, consumed (or passed
// on when it is for another address). Off the path of ordinary packets.
__attribute__((noinline, cold)) void rcv_message(dpmod* mod, sk_buff* skb, u32 ihl) {
  auto* c = static_cast<dhcpc*>(mod->ctx);
  const u8* d = skb->data;
  const u32 n = skb_headlen(skb), off = mod->encaplen;
  // Zeroed, so that a message that fails to parse shows no type and no options.
  auto* w = static_cast<dhcpc_work*>(dpmod_malloc0(mod, sizeof(dhcpc_work)));
  if (!w) {
    dpmod_errmsg(mod, "alloc problem, packet dropped");
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_DHCPC_STOPPED);
    return;
  }
  const u8* iph = d + off;
  const u8* udp = iph + ihl;
  // Cannot wrap: dhcpc_rcv_packet() has checked that both headers lie within the linear data.
  const u32 present = n - off - ihl - 8;
  const u32 ulen = get_be16(udp + 4);
  w->skb = skb;
  w->mod = mod;
  w->bootp = udp + 8;
  // A UDP length below its header or beyond the bytes present makes a
  // datagram that is not all there: it is no message.
  w->len = ulen < 8 || ulen - 8 > present ? 0 : ulen - 8;
  w->saddr = addr_at(iph + 12);
  // A message too short for header and cookie fails to parse.
  if (w->len >= kBootpHeader && dhcp_parse_options(&dhcpc_dhcp_env, w->bootp, w->len, &w->opts) == 0) {
    w->parsed = 1;
    if (opt(w, 53).val && opt(w, 53).len) w->type = opt(w, 53).val[0];
  }

  // The pipe's address is the lease's: read the client's copy, which its
  // lock keeps whole (the pipe's own fields change outside it).
  const be32 daddr = addr_at(iph + 16);
  // The lock is held from reading the address to handling the message, so the lease cannot change
  // in between.
  dhcpc_enter(c);
  const be32 own = c->address;
  const be32 bcast = cpu_to_be32(be32_to_cpu(own) | ~be32_to_cpu(c->netmask));
  // The address being assigned counts too, as a server may send to it before the client holds it.
  // The length test guards the read at offset 16.
  const bool for_us = daddr == bcast || daddr == static_cast<be32>(0xFFFFFFFFu) || daddr == be32{} ||
                      daddr == own || (w->len >= 20 && daddr == field(w, 16));
  if (for_us) handle_message(c, w);
  // Queued actions may run here, after the lock is released; the reports among them hold copies
  // and do not depend on the packet.
  dhcpc_leave(c);
  if (!for_us) {
    dhcp_free_options(&dhcpc_dhcp_env, &w->opts);
    dpmod_free(mod, w);
    dpmod_rcv_packet(mod, skb);
    return;
  }
  dhcp_free_options(&dhcpc_dhcp_env, &w->opts);
  dpmod_free(mod, w);
  // A message for us ends here and is not passed up the chain.
  kfree_skb(skb);
}

}  // namespace

const char* dhcpc_type2str(u32 type) {
  // Indexed by message type; 0 stands for a message without option 53.
  static const char* const names[] = {"bootp", "DISCOVER", "OFFER", "REQUEST", "DECLINE",
                                      "ACK",   "NAK",      "RELEASE", "INFORM", "FORCERENEW"};
  return type < 10 ? names[type] : "????";
}

__attribute__((hot)) void dhcpc_rcv_packet(dpmod* mod, sk_buff* skb) {
  auto* c = static_cast<dhcpc*>(mod->ctx);
  // Read without the lock, which is enough for choosing a path; handle_message() looks at the
  // state again under it.
  const u32 state = __atomic_load_n(&c->state, __ATOMIC_RELAXED);
  if (__builtin_expect(state <= DHCPC_INIT, 0)) {
    if (state == DHCPC_STOPPED)
      dpmod_rcv_packet(mod, skb);
    else
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_DHCPC_STOPPED);
    return;
  }
  // UDP to port 68, not a later fragment, with its headers present?
  const u8* d = skb->data;
  const u32 n = skb_headlen(skb), off = mod->encaplen;
  u32 ihl = 0;
  // The length test stands first because the rest reads the IP header. The mask takes the fragment
  // offset: a first fragment passes, later ones carry no UDP header.
  bool dhcp = n >= off + 20 && d[off + 9] == 17 && (d[off] >> 4) == 4 && (get_be16(d + off + 6) & 0x1FFF) == 0;
  if (dhcp) {
    ihl = (d[off] & 0x0F) * 4u;
    // The header length comes from the packet, 20 to 60 bytes, so the bounds are checked anew
    // before the port is read.
    dhcp = ihl >= 20 && n >= off + ihl + 8 && get_be16(d + off + ihl + 2) == 68;
  }
  if (!dhcp) {
    // The chain's status word, read as dpmod_isconnected reads it: this is
    // every packet's path while the client runs.
    if (mod->chain->connstatus == DP_CONN_CONNECTED)
      dpmod_rcv_packet(mod, skb);
    else
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_DHCPC_STOPPED);
    return;
  }
  rcv_message(mod, skb, ihl);
}

void dhcpc_run_report(dhcpc* c, dhcpc_report* r) {
  switch (r->what) {
    case DHCPC_REPORT_DNSDOMAIN:
    case DHCPC_REPORT_SIPSERVER:
    case DHCPC_REPORT_ZEROTOUCH:
      // The function is null when the text could not be copied. The TR-069, USP and replicate
      // reports need no such test, being queued only with a callback set.
      if (r->func) reinterpret_cast<dp_dhcpc_text_cb>(r->func)(r->arg, r->text[0]);
      break;
    case DHCPC_REPORT_TR069:
      reinterpret_cast<dp_dhcpc_tr069info_cb>(r->func)(r->arg, r->text[0], r->text[1]);
      break;
    case DHCPC_REPORT_USP:
      reinterpret_cast<dp_dhcpc_uspinfo_cb>(r->func)(r->arg, r->text[0], r->text[1], r->text[2], r->text[3],
                                                      r->text[4]);
      break;
    case DHCPC_REPORT_REPLICATE: {
      auto fn = reinterpret_cast<dp_dhcpc_replicate_cb>(r->func);
      if (r->start_mark) fn(r->arg, 0, 0, nullptr);
      // Steps by two bytes and the value's length, the layout add_element() writes. The value
      // points into the report's copy, which is released with the report.
      for (u32 p = 0; p + 2 <= r->len; p += 2 + r->data[p + 1]) fn(r->arg, r->data[p], r->data[p + 1], r->data + p + 2);
      break;
    }
    case DHCPC_REPORT_6RD:
      dpmod_ipv4_got_6rd_params(c->mod, r->addrs[0], r->prefix, r->prefixlen, r->masklen);
      break;
    case DHCPC_REPORT_PCP:
      dpmod_ip4_got_pcp_server(c->mod, r->count, r->count ? r->addrs : nullptr);
      break;
  }
}

void dhcpc_free_report(dhcpc* c, dhcpc_report* r) {
  // Pointers are cleared as they are freed, so a second call on the same report finds nothing left
  // to release.
  for (char*& t : r->text) {
    dpmod_free(c->mod, t);
    t = nullptr;
  }
  dpmod_free(c->mod, r->data);
  r->data = nullptr;
}
