// The classifier actions of QoS: SIP signalling opens short-lived rules for
// the media streams its SDP announces, SIP over TCP gets a rule per
// connection, and rate-limit rules count packets per window.
//
// Dynamic rules sit at the head of their group's -dyn set, which packets
// walk unlocked on every processor: adding publishes a whole rule under
// the group's lock; a timer unlinks under the same lock and frees after a
// grace period. A set holds at most NQOS_DYN_MAX rules and a rule equal to
// one already there re-arms that one instead, so that a peer repeating
// its offers cannot grow the list every packet walks.
#include <cstring>

#include "platform/rcu.h"
#include "platform/slab.h"
#include "qos/nqos.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

namespace {

constexpr u32 kRtpSecs = 60;
constexpr u32 kSipTcpSecs = 60;
constexpr u32 kSipTcpEndSecs = 2;

// The action word of a dynamic rule.
struct nqos_dyn {
  ctimer* timer;
  rcu_head rcu;
  tez_clfy* rule;
  nqos_setgroup* group;
  u16 sipclass;
  u16 rtpclass;
};

nqos_dyn* dyn_of(tez_clfy* r) { return static_cast<nqos_dyn*>(r->actiondata); }

void dyn_free_rcu(rcu_head* h) {
  nqos_dyn* d = reinterpret_cast<nqos_dyn*>(reinterpret_cast<u8*>(h) - offsetof(nqos_dyn, rcu));
  // The rule's free callback ends its timer and frees `d`.
  tez_clfy_free(d->rule);
}

void dyn_timer(ctimer**, void* arg) {
  nqos_dyn* d = static_cast<nqos_dyn*>(arg);
  nqos_setgroup* g = d->group;
  int rc;
  {
    SpinLockBh guard(&g->dynlock);
    rc = tez_clfy_unlink(&g->dyn, d->rule);
    if (rc == 0) g->dyncount--;
  }
  // Not in the set any more: the set was emptied and frees the rule itself.
  if (rc == 0) call_rcu(&d->rcu, dyn_free_rcu);
}

void arm(nqos_dyn* d, u32 secs) { ctimer_setup(&d->timer, 0, secs, 1, dyn_timer, d); }

bool same_rule(const tez_clfy* a, const tez_clfy* b) {
  return a->action == b->action && a->classvalue == b->classvalue && tez_clfy_cmp(a, b, ~0u) == 0;
}

// Puts the built rule into the group's dynamic set (or re-arms an equal
// one there); the rule is consumed either way.
void add_dyn(nqos_setgroup* g, tez_clfy* r, u16 sipclass, u16 rtpclass, u32 secs, const char* failmsg) {
  tez_clfy_optim(r);
  auto* d = static_cast<nqos_dyn*>(kzalloc(sizeof(nqos_dyn), GFP_ATOMIC));
  if (!d) {
    errmsg("%s", failmsg);
    tez_clfy_free(r);
    return;
  }
  {
    SpinLockBh guard(&g->dynlock);
    bool again = false;
    for (tez_clfy* x = g->dyn.first; x && !again; x = x->next) {
      if (!same_rule(x, r)) continue;
      arm(dyn_of(x), secs);
      again = true;
    }
    if (!again && g->dyncount < NQOS_DYN_MAX) {
      *d = nqos_dyn{nullptr, {}, r, g, sipclass, rtpclass};
      r->actiondata = d;
      tez_clfy_add_head(&g->dyn, r);
      g->dyncount++;
      arm(d, secs);
      return;
    }
  }
  kfree(d);
  tez_clfy_free(r);
}

void set_addr(tez_clfy_ipaddr* a, const u8* addr, bool v6) {
  memset(a, 0, sizeof *a);
  if (v6) {
    memcpy(a->addr, addr, 16);
    a->plen = 128;
    a->family = 6;
  } else {
    memcpy(a->addr, addr, 4);
    memset(a->addr + 4, 0xFF, 4);
    a->plen = 32;
    a->family = 4;
  }
}

void add_rtp(nqos_setgroup* g, u16 rtpclass, const u8* saddr, bool v6, u16 port) {
  tez_clfy* r = tez_clfy_alloc();
  const char* failmsg = v6 ? "nqos: add_rtp6: alloc failed" : "nqos: add_rtp4: alloc failed";
  if (!r) {
    errmsg("%s", failmsg);
    return;
  }
  r->checkflags = TEZ_CLFY_IPPROTO | TEZ_CLFY_IPSADDR | TEZ_CLFY_IPVERSION;
  r->ipproto = 17;
  r->ipversion = v6 ? 6 : 4;
  set_addr(&r->saddr, saddr, v6);
  tez_clfy_add_ip_sport(r, TEZ_CLFY_OP_EQ, port, port);
  if (!r->sport) {
    errmsg("%s", failmsg);
    tez_clfy_free(r);
    return;
  }
  r->classvalue = rtpclass;
  r->action = nqosglob.rtp_action;
  add_dyn(g, r, 0, rtpclass, kRtpSecs, failmsg);
}

void add_rtp4(nqos_setgroup* g, u16 rtpclass, const u8* iph, u32 conn, u16 port) {
  const u32 saddr = get_be32(iph + 12);
  nqos_saddr_port_fn hook = __atomic_load_n(&nqosglob.saddr_port_hook, __ATOMIC_ACQUIRE);
  if (conn != saddr && hook) {
    be32 out_addr{};
    u16 out_port = 0;
    if (hook(17, cpu_to_be32(saddr), port, &out_addr, &out_port) == 0 && be32_to_cpu(out_addr) == saddr)
      port = out_port;
  }
  add_rtp(g, rtpclass, iph + 12, false, port);
}

void add_media(nqos_setgroup* g, u16 rtpclass, const u8* iph, u32 conn, u16 port, u16 rtcp) {
  if ((iph[0] >> 4) == 4) {
    add_rtp4(g, rtpclass, iph, conn, port);
    add_rtp4(g, rtpclass, iph, conn, rtcp);
  } else {
    add_rtp(g, rtpclass, iph + 8, true, port);
    add_rtp(g, rtpclass, iph + 8, true, rtcp);
  }
}

bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

// A decimal number at p (before e): false when there is no digit.
bool decimal(const u8*& p, const u8* e, u32* v) {
  if (p >= e || !is_digit(*p)) return false;
  u32 n = 0;
  while (p < e && is_digit(*p)) n = n * 10 + (*p++ - '0');
  *v = n;
  return true;
}

bool starts(const u8* p, const u8* e, const char* s) {
  const size_t n = strlen(s);
  return size_t(e - p) >= n && memcmp(p, s, n) == 0;
}

// "c=IN IP4 a.b.c.d": the address, or false.
bool conn_addr(const u8* p, const u8* e, u32* out) {
  p += 4;  // "c=IN"
  while (p < e && *p == ' ') p++;
  if (!starts(p, e, "IP4")) return false;
  p += 3;
  if (p >= e) return false;
  p++;  // the separator
  u32 a = 0;
  for (int i = 0; i < 4; i++) {
    u32 part;
    if (!decimal(p, e, &part)) return false;
    a = a << 8 | (part & 0xFF);
    if (i < 3) {
      if (p >= e || *p != '.') return false;
      p++;
    }
  }
  *out = a;
  return true;
}

}  // namespace

// The SDP scan: every medium announced gets its RTP and RTCP rule.
void check_for_rtp_port(nqos_setgroup* g, u16 rtpclass, const u8* iph, const u8* start, const u8* end) {
  if (!g || !start || !end || start >= end) return;
  u32 conn = 0;
  u16 media = 0, rtcp = 0;
  bool have_rtcp = false;
  const u8* p = start;
  while (p < end) {
    const u8* nl = static_cast<const u8*>(memchr(p, '\n', size_t(end - p)));
    if (!nl) break;  // an unterminated last piece is not looked at
    const u8* line = p;
    const u8* le = nl;
    p = nl + 1;
    if (le - line < 3 || line[1] != '=') continue;
    if (line[0] == 'c' && starts(line, le, "c=IN")) {
      u32 a;
      if (conn_addr(line, le, &a)) conn = a;
    } else if (starts(line, le, "a=rtcp:")) {
      const u8* q = line + 7;
      u32 v;
      if (decimal(q, le, &v)) {
        rtcp = u16(v);
        have_rtcp = true;
      }
    } else if (line[0] == 'm') {
      if (media) add_media(g, rtpclass, iph, conn, media, have_rtcp ? rtcp : u16(media + 1));
      have_rtcp = false;
      media = 0;
      const u8* q = line + 2;
      while (q < le && *q != ' ') q++;
      if (q < le) {
        q++;
        u32 v;
        if (decimal(q, le, &v)) media = u16(v);
      }
    }
  }
  if (media) add_media(g, rtpclass, iph, conn, media, have_rtcp ? rtcp : u16(media + 1));
}

namespace {

// The transport of a SIP packet, checked against the data present.
struct SipView {
  const u8* iph;
  bool v6;
  u8 proto;
  const u8* l4;       // the UDP or TCP header
  const u8* payload;  // behind it
  const u8* end;      // the lesser of the IP length and the data
};

bool sip_view(const sk_buff* skb, u16 ethtype, const u8* nh, SipView* v) {
  if (!nh || nh < skb->data || nh > skb->tail) return false;
  const u8* tail = skb->tail;
  const size_t have = size_t(tail - nh);
  v->iph = nh;
  if (ethtype == 0x0800) {
    if (have < 20) return false;
    const u32 ihl = u32(nh[0] & 0x0F) * 4;
    const u32 total = get_be16(nh + 2);
    v->v6 = false;
    v->proto = nh[9];
    v->end = total < have ? nh + total : tail;
    if (ihl < 20 || nh + ihl > v->end) return false;
    v->l4 = nh + ihl;
  } else if (ethtype == 0x86DD) {
    if (have < 40) return false;
    const u32 total = 40u + get_be16(nh + 4);
    v->v6 = true;
    v->proto = nh[6] == 17 ? 17 : 6;  // extension headers are not walked
    v->end = total < have ? nh + total : tail;
    v->l4 = nh + 40;
  } else {
    return false;
  }
  if (v->proto == 17) {
    if (v->l4 + 8 > v->end) return false;
    v->payload = v->l4 + 8;
    return true;
  }
  if (v->l4 + 20 > v->end) return false;
  const u32 doff = u32(v->l4[12] >> 4) * 4;
  if (doff < 20 || v->l4 + doff > v->end) return false;
  v->payload = v->l4 + doff;
  return true;
}

nqos_setgroup* group_of(const tez_clfy* rule) {
  return rule->set ? static_cast<nqos_setgroup*>(rule->set->user) : nullptr;
}

void add_sip_tcp(nqos_setgroup* g, const tez_clfy* sip, const SipView& v, u16 rtpclass) {
  tez_clfy* r = tez_clfy_alloc();
  if (!r) {
    errmsg("nqos: add_sip_tcp: alloc failed");
    return;
  }
  r->checkflags = TEZ_CLFY_IPPROTO | TEZ_CLFY_IPSADDR | TEZ_CLFY_IPDADDR | TEZ_CLFY_IPVERSION;
  r->ipproto = 6;
  r->ipversion = v.v6 ? 6 : 4;
  set_addr(&r->saddr, v.iph + (v.v6 ? 8 : 12), v.v6);
  set_addr(&r->daddr, v.iph + (v.v6 ? 24 : 16), v.v6);
  const u16 sport = get_be16(v.l4), dport = get_be16(v.l4 + 2);
  tez_clfy_add_ip_sport(r, TEZ_CLFY_OP_EQ, sport, sport);
  tez_clfy_add_ip_dport(r, TEZ_CLFY_OP_EQ, dport, dport);
  if (!r->sport || !r->dport) {
    errmsg("nqos: add_sip_tcp: alloc failed");
    tez_clfy_free(r);
    return;
  }
  r->classvalue = sip->classvalue;
  r->action = nqosglob.siptcp_action;
  add_dyn(g, r, sip->classvalue, rtpclass, kSipTcpSecs, "nqos: add_sip_tcp: alloc failed");
}

}  // namespace

void sip_paraminit(tez_clfy* rule, nqos_appl* appl) {
  rule->action = appl->action;
  rule->actiondata = appl;
}

int sip_action(tez_clfy* rule, sk_buff* skb, const u8*, u32 ethtype_vlan, const u8* nethdr) {
  const nqos_appl* ap = static_cast<const nqos_appl*>(rule->actiondata);
  nqos_setgroup* g = group_of(rule);
  SipView v;
  if (!ap || !g || !sip_view(skb, u16(ethtype_vlan >> 16), nethdr, &v)) return 0;
  if (v.proto == 6 && (rule->checkflags & TEZ_CLFY_PACKETMATCH)) add_sip_tcp(g, rule, v, ap->value);
  check_for_rtp_port(g, ap->value, v.iph, v.payload, v.end);
  return 0;
}

int sip_tcp_action(tez_clfy* rule, sk_buff* skb, const u8*, u32 ethtype_vlan, const u8* nethdr) {
  nqos_dyn* d = dyn_of(rule);
  SipView v;
  if (!d || !sip_view(skb, u16(ethtype_vlan >> 16), nethdr, &v)) return 0;
  const bool ending = v.proto == 6 && (v.l4[13] & 0x05);  // FIN or RST
  arm(d, ending ? kSipTcpEndSecs : kSipTcpSecs);
  check_for_rtp_port(d->group, d->rtpclass, v.iph, v.payload, v.end);
  return 0;
}

int rtp_action(tez_clfy* rule, sk_buff*, const u8*, u32, const u8*) {
  if (nqos_dyn* d = dyn_of(rule)) arm(d, kRtpSecs);
  return 0;
}

void sip_tcp_prefree(tez_clfy* rule) { rtp_prefree(rule); }

void rtp_prefree(tez_clfy* rule) {
  nqos_dyn* d = dyn_of(rule);
  if (!d) return;
  ctimer_free_internal(&d->timer, CTIMER_KIND_CTIMER);
  kfree(d);
  rule->actiondata = nullptr;
}

// Rate limits ----------------------------------------------------------------

void ratelimit_prefree(tez_clfy* rule) {
  kfree(rule->actiondata);
  rule->actiondata = nullptr;
}

int nqos_add_ratelimit(u16 flags, const char* text, u32 packets, u32 interval, u16 early) {
  if (strnlen(text, TEZ_CLFY_TEXT_MAX) >= TEZ_CLFY_TEXT_MAX) return -1;
  tez_clfy* rule = nullptr;
  if (tez_clfy_parse(text, &rule) || !rule) return -1;
  rule->action = nqosglob.ratelimit_action;
  if (!(flags & 3)) {
    tez_clfy_free(rule);
    return -1;
  }
  nqos_cfgcopy& c = nqosglob.copies[nqosglob.active ^ 1];
  auto give = [&](tez_clfy* r, int group) {
    // Without a record the rule limits nothing.
    auto* rl = static_cast<nqos_ratelimit*>(kzalloc(sizeof(nqos_ratelimit), GFP_KERNEL));
    if (rl) *rl = nqos_ratelimit{packets, interval, 0, 0, 0};
    r->actiondata = rl;
    tez_clfy_add_tail(&c.groups[group].cfg, r);
  };
  if (flags & 1) {
    tez_clfy* r = rule;
    if (flags & 2) {
      r = tez_clfy_clone(rule);
      if (!r) {
        tez_clfy_free(rule);
        return -1;
      }
    }
    give(r, early ? NQOS_RLEARLYLAN : NQOS_RLLAN);
    if (!(flags & 2)) return 0;
  }
  give(rule, NQOS_RLWAN);
  return 0;
}

int _check_ratelimit(tez_clfy* rule) {
  if (!rule) return 0;
  auto* rl = static_cast<nqos_ratelimit*>(rule->actiondata);
  if (!rl) return 0;
  // Plain counters shared by every processor: a lost update under
  // concurrent packets of one rule is accepted.
  const u32 now = ctimer_elapsedsecs();
  const u32 end = __atomic_load_n(&rl->endtime, __ATOMIC_RELAXED);
  const u32 packets = rl->packets, interval = rl->interval;
  auto open = [&] {
    __atomic_store_n(&rl->endtime, now + interval, __ATOMIC_RELAXED);
    __atomic_store_n(&rl->count, 1u, __ATOMIC_RELAXED);
    return 0;
  };
  auto drop = [&] {
    __atomic_fetch_add(&rl->blocked, 1u, __ATOMIC_RELAXED);
    return -1;
  };
  if (end == 0) return open();
  if (now < end) {
    if (__atomic_load_n(&rl->count, __ATOMIC_RELAXED) < packets) {
      __atomic_fetch_add(&rl->count, 1u, __ATOMIC_RELAXED);
      return 0;
    }
    return drop();
  }
  __atomic_store_n(&rl->count, 0u, __ATOMIC_RELAXED);
  if (now > end || packets) return open();
  return drop();
}

void nqos_show_ratelimit_set(tez_clfy_set* set, cprocfs_print_fn print, void* ctx) {
  bool any = false;
  const unsigned long now = ctimer_elapsedsecs();
  for (tez_clfy* r = __atomic_load_n(&set->first, __ATOMIC_ACQUIRE); r; r = r->next) {
    if (!any) print(ctx, "%s:\n", set->name);
    any = true;
    char buf[256];
    const nqos_ratelimit* rl = static_cast<const nqos_ratelimit*>(r->actiondata);
    nqos_ratelimit v = rl ? nqos_ratelimit{rl->packets, rl->interval, __atomic_load_n(&rl->endtime, __ATOMIC_RELAXED),
                                           __atomic_load_n(&rl->count, __ATOMIC_RELAXED),
                                           __atomic_load_n(&rl->blocked, __ATOMIC_RELAXED)}
                          : nqos_ratelimit{};
    print(ctx,
          "%s (# %lu, blocked # %lu) pakets %lu interval %lu seconds {now %lu endtime %lu count %lu}\n",
          tez_clfy_as_string(0, r, buf, sizeof buf),
          static_cast<unsigned long>(__atomic_load_n(&r->matchcount, __ATOMIC_RELAXED)),
          static_cast<unsigned long>(v.blocked), static_cast<unsigned long>(v.packets),
          static_cast<unsigned long>(v.interval), rl ? now : 0UL, static_cast<unsigned long>(v.endtime),
          static_cast<unsigned long>(v.count));
  }
}
