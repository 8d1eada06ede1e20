// DNS masquerading: LAN hosts ask fixed addresses; their queries go to the
// connection's servers and the answers (and ICMP errors quoting the queries)
// come back looking as if the asked address had sent them.
//
// An answer is taken as the query's only when it comes from the server the
// query went to (or already from the asked address): matching on client
// port and ID alone would let anyone who guesses them speak for the host's
// resolver. Every header is checked against the packet before it is read.
#include "ipv4/dnsmasq.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "support/ctimer.h"
#include "support/dnsutil.h"
#include "support/xxxmsg.h"

namespace {

constexpr u8 kIcmp = 1;
constexpr u8 kUdp = 17;
constexpr u16 kDnsPort = 53;

dpenv_cache dnsmasqentry_cache = {"dnsmasqentry", sizeof(dnsmasqentry), nullptr};
dpenv_cache* const dnsmasq_caches[] = {&dnsmasqentry_cache, nullptr};

int dnsmasq_class_init() { return dpenv_create_caches(dnsmasq_caches); }
void dnsmasq_class_exit() { dpenv_destroy_caches(dnsmasq_caches); }

inline u32 h32(be32 a) { return be32_to_cpu(a); }
inline be32 rd32(const u8* p) { be32 v; memcpy(&v, p, 4); return v; }
inline void wr32(u8* p, be32 v) { memcpy(p, &v, 4); }

u32 client_bucket(be32 client, u16 port, u16 id) { return (h32(client) ^ port ^ id) & 0xff; }

// Over a 20-byte IPv4 header followed by its UDP header. TTL and header
// checksum stay out: a router's quotation has the TTL lowered.
u32 dnsmasq_headerhashkey(const u8* ip) {
  const u8* udp = ip + 20;
  u32 h = u32(ip[0] >> 4) ^ u32(ip[0] & 0x0f) ^ ip[1] ^ get_be16(ip + 2) ^ get_be16(ip + 4) ^ get_be16(ip + 6) ^
          ip[9] ^ h32(rd32(ip + 12)) ^ h32(rd32(ip + 16));
  for (int i = 0; i < 8; i += 2) h ^= get_be16(udp + i);
  return h & 0xff;
}

void ip_header_checksum(u8* ip, u32 hlen) {
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, hlen, 0))));
}

// Replaces the address at `addr` and carries the change into the UDP
// checksum at `sum`, unless the sender left it 0 (no checksum).
void change_address(u8* addr, be32 now, u8* sum) {
  u8 nb[4];
  wr32(nb, now);
  const u16 old = get_be16(sum);
  if (old != 0) {
    u16 c = update_checksum(old, 0, addr, 4, nb, 4);
    put_be16(sum, c ? c : 0xffff);
  }
  memcpy(addr, nb, 4);
}

void dnsmasq_unhash(dnsmasq_state* st, dnsmasqentry* e) {
  const u32 cb = client_bucket(e->client, e->port, e->id);
  for (dnsmasqentry** l = &st->client_hash[cb]; *l; l = &(*l)->next_client)
    if (*l == e) {
      *l = e->next_client;
      break;
    }
  const u32 hb = dnsmasq_headerhashkey(e->hdr);
  for (dnsmasqentry** l = &st->header_hash[hb]; *l; l = &(*l)->next_header)
    if (*l == e) {
      *l = e->next_header;
      break;
    }
  e->next_client = e->next_header = nullptr;
  if (e->flags & DNSMASQ_F_HASHED) {
    e->flags &= ~u32(DNSMASQ_F_HASHED);
    st->count--;
    (e->older ? e->older->newer : st->oldest) = e->newer;
    (e->newer ? e->newer->older : st->newest) = e->older;
    e->older = e->newer = nullptr;
  }
}

// With st->lock held; the timer is released first, so no callback can reach
// the entry afterwards.
void dnsmasq_free(dnsmasq_state* st, dnsmasqentry* e) {
  ctimer_free_internal(&e->timer, CTIMER_KIND_LOCKED);
  dnsmasq_unhash(st, e);
  dpenv_cache_free(&dnsmasqentry_cache, e);
}

// A locked timer on the state's lock: it runs only while it holds the lock,
// so it cannot race a flush or the packet paths that free the entry.
int dnsmasq_expire_timer(void* arg1, void* arg2, void*) {
  auto* e = static_cast<dnsmasqentry*>(arg1);
  dnsmasq_free(static_cast<dnsmasq_state*>(arg2), e);
  return 0;
}

void dnsmasq_set_expire(dnsmasqentry* e, u32 secs) {
  if (secs == 0) {
    ctimer_unsetup_internal(&e->timer, CTIMER_KIND_LOCKED);
    e->expire = 0;
    return;
  }
  const int rc = ctimer_setup_lockedtimer(&e->timer, 0, secs, 1, dnsmasq_expire_timer, e, e->state, nullptr,
                                          &e->state->lock);
  if (rc < 0) dpmod_errmsg(e->mod, "dnsmasqentry: setup timer failed (rc %d)", rc);
  e->expire = secs;
}

dnsmasq_state* state_of(dpmod* mod) { return static_cast<dnsmasq_state*>(mod->ctx); }

// The IPv4 header at the pipe's encapsulation offset, with `tot` bytes of
// datagram present; null when the packet does not hold it.
u8* ipv4_of(dpmod* mod, sk_buff* skb, u32* hlen, u32* tot) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return nullptr;
  u8* ip = skb->data + E;
  if ((ip[0] >> 4) != 4) return nullptr;
  const u32 H = u32(ip[0] & 0x0f) * 4;
  const u32 T = get_be16(ip + 2);
  if (H < 20 || T < H || T > skb->len - E) return nullptr;
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(E));
  *hlen = H;
  *tot = T;
  return ip;
}

// The UDP header of an unfragmented (or first-fragment) datagram, with its
// transport offset located.
u8* udp_of(dpmod* mod, sk_buff* skb, u8* ip, u32 H, u32 T) {
  if (ip[9] != kUdp || (get_be16(ip + 6) & 0x1fff) != 0 || T < H + 8) return nullptr;
  if (skb->transport_header == DP_HDR_UNSET) skb_set_transport_header(skb, int(mod->encaplen + H));
  return ip + H;
}

bool writable(sk_buff* skb, u32 len) { return !skb_cloned(skb) || skb_ensure_writable(skb, int(len)) == 0; }

void mark_rewritten(sk_buff* skb) { DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN; }

void dnsmasq_snd_packet(dpmod* mod, sk_buff* skb) {
  dnsmasq_state* st = state_of(mod);
  u32 H, T;
  u8* ip = ipv4_of(mod, skb, &H, &T);
  u8* udp = ip ? udp_of(mod, skb, ip, H, T) : nullptr;
  if (!udp || get_be16(udp + 2) != kDnsPort) return dpmod_snd_packet(mod, skb);
  // The first fragment of a query: its later fragments would keep the old
  // destination, so the datagram goes on as it came.
  if (get_be16(ip + 6) & 0x2000) return dpmod_snd_packet(mod, skb);
  const u8* dns = udp + 8;
  const u8* end = ip + T;
  if (end - dns >= 3 && (dns[2] & 0xf8)) return dpmod_snd_packet(mod, skb);
  // A standard query (or too short to tell): it must hold a question.
  bool ok = end - dns >= 12 && get_be16(dns + 4) != 0;
  if (ok) {
    const u8* q = dnsutil_skipdnsname(dns, dns + 12, end);
    ok = q && end - q >= 4;
  }
  if (!ok) return dpmod_snd_packet_drop(mod, skb, DP_DROP_DNS_FORMAT_ERROR);
  if (!st || READ_ONCE(st->transparent) || H != 20) return dpmod_snd_packet(mod, skb);

  spin_lock_bh(&st->lock);
  if (st->transparent) {
    spin_unlock_bh(&st->lock);
    return dpmod_snd_packet(mod, skb);
  }
  be32 D = rd32(ip + 16);
  be32 server;
  if (D == st->from[0]) {
    server = st->to[0];
  } else if (D == st->from[1]) {
    server = st->to[1];
  } else if (!(st->flags & DNSMASQ_MODE_ALL)) {
    spin_unlock_bh(&st->lock);
    return dpmod_snd_packet(mod, skb);
  } else if (st->from[0] == be32{}) {
    st->from[0] = D;
    server = st->to[0];
  } else if (st->from[1] == be32{}) {
    st->from[1] = D;
    server = st->to[1];
  } else {
    server = st->to[0];
  }
  if (!writable(skb, mod->encaplen + 28)) {
    spin_unlock_bh(&st->lock);
    return dpmod_snd_packet(mod, skb);
  }
  // At the cap the oldest query gives way: it has waited longest for an
  // answer, and the LAN host that floods is the one that loses its own.
  if (st->count >= DNSMASQ_MAX_ENTRIES && st->oldest) {
    dnsmasq_free(st, st->oldest);
    st->replaced++;
  }
  auto* e = static_cast<dnsmasqentry*>(dpenv_cache_alloc(&dnsmasqentry_cache));
  if (!e) {
    spin_unlock_bh(&st->lock);
    dpmod_errmsg(mod, "dnsmasq_new: no more memory ?");
    return dpmod_snd_packet(mod, skb);
  }
  ip = skb->data + mod->encaplen;
  udp = ip + 20;
  *e = dnsmasqentry{};
  e->mod = mod;
  e->state = st;
  e->client = rd32(ip + 12);
  e->port = get_be16(udp);
  e->id = get_be16(udp + 8);
  e->queried = D;
  e->server = server;
  e->flags = DNSMASQ_F_FORWARDED;

  change_address(ip + 16, server, udp + 6);
  ip_header_checksum(ip, 20);
  mark_rewritten(skb);

  memcpy(e->hdr, ip, DNSMASQ_COPYLEN);
  const u32 cb = client_bucket(e->client, e->port, e->id);
  e->next_client = st->client_hash[cb];
  st->client_hash[cb] = e;
  const u32 hb = dnsmasq_headerhashkey(e->hdr);
  e->next_header = st->header_hash[hb];
  st->header_hash[hb] = e;
  e->flags |= DNSMASQ_F_HASHED;
  st->count++;
  e->older = st->newest;
  (st->newest ? st->newest->newer : st->oldest) = e;
  st->newest = e;
  dnsmasq_set_expire(e, DNSMASQ_EXPIRE_SECS);
  st->requests++;
  spin_unlock_bh(&st->lock);
  dpmod_snd_packet(mod, skb);
}

// The fields a router keeps when it quotes our query: everything but TTL
// and header checksum.
bool quote_matches(const u8* stored, const u8* q) {
  return stored[0] == q[0] && memcmp(stored + 1, q + 1, 7) == 0 && stored[9] == q[9] &&
         memcmp(stored + 12, q + 12, 8) == 0 && memcmp(stored + 20, q + 20, 8) == 0;
}

void dnsmasq_rcv_icmp(dpmod* mod, dnsmasq_state* st, sk_buff* skb, u8* ip, u32 H, u32 T) {
  // ICMP header, quoted 20-byte IPv4 header, quoted UDP header.
  if ((get_be16(ip + 6) & 0x3fff) != 0 || T < H + 8 + 28) return dpmod_rcv_packet(mod, skb);
  u8* icmp = ip + H;
  if (icmp[0] != 3 && icmp[0] != 4 && icmp[0] != 11) return dpmod_rcv_packet(mod, skb);
  u8* q = icmp + 8;
  if (q[0] != 0x45 || q[9] != kUdp || get_be16(q + 22) != kDnsPort) return dpmod_rcv_packet(mod, skb);

  spin_lock_bh(&st->lock);
  dnsmasqentry* e = st->header_hash[dnsmasq_headerhashkey(q)];
  while (e && !quote_matches(e->hdr, q)) e = e->next_header;
  if (!e || !writable(skb, mod->encaplen + T)) {
    spin_unlock_bh(&st->lock);
    return dpmod_rcv_packet(mod, skb);
  }
  ip = skb->data + mod->encaplen;
  icmp = ip + H;
  q = icmp + 8;
  change_address(q + 16, e->queried, q + 20 + 6);
  ip_header_checksum(q, 20);
  put_be16(icmp + 2, 0);
  put_be16(icmp + 2, u16(~dp_csum_fold(dp_csum_partial(icmp, T - H, 0))));
  mark_rewritten(skb);
  dnsmasq_free(st, e);
  spin_unlock_bh(&st->lock);
  dpmod_rcv_packet(mod, skb);
}

void dnsmasq_rcv_packet(dpmod* mod, sk_buff* skb) {
  dnsmasq_state* st = state_of(mod);
  if (!st || READ_ONCE(st->transparent)) return dpmod_rcv_packet(mod, skb);
  u32 H, T;
  u8* ip = ipv4_of(mod, skb, &H, &T);
  if (!ip) return dpmod_rcv_packet(mod, skb);
  if (ip[9] == kIcmp) return dnsmasq_rcv_icmp(mod, st, skb, ip, H, T);
  u8* udp = udp_of(mod, skb, ip, H, T);
  if (!udp || get_be16(udp) != kDnsPort || T < H + 8 + 12) return dpmod_rcv_packet(mod, skb);
  const u8* dns = udp + 8;
  if ((dns[2] & 0xf8) != 0x80) return dpmod_rcv_packet(mod, skb);

  const be32 client = rd32(ip + 16);
  const u16 port = get_be16(udp + 2);
  const u16 id = get_be16(dns);
  const be32 src = rd32(ip + 12);
  spin_lock_bh(&st->lock);
  dnsmasqentry* e = st->client_hash[client_bucket(client, port, id)];
  for (; e; e = e->next_client)
    if (e->client == client && e->port == port && e->id == id && (src == e->server || src == e->queried)) break;
  if (!e) {
    spin_unlock_bh(&st->lock);
    return dpmod_rcv_packet(mod, skb);
  }
  e->flags |= DNSMASQ_F_ANSWERED;
  if (src != e->queried && writable(skb, mod->encaplen + H + 8)) {
    ip = skb->data + mod->encaplen;
    udp = ip + H;
    change_address(ip + 12, e->queried, udp + 6);
    ip_header_checksum(ip, H);
    mark_rewritten(skb);
  }
  dnsmasq_free(st, e);
  spin_unlock_bh(&st->lock);
  dpmod_rcv_packet(mod, skb);
}

int dnsmasq_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  u32 H, T;
  const u8* ip = ipv4_of(mod, skb, &H, &T);
  if (ip && (get_be16(ip + 6) & 0x1fff) != 0) return IPFRAG_WAIT;
  if (ip && ip[9] == kUdp && T >= H + 2 && get_be16(ip + H) == kDnsPort) return IPFRAG_REASM;
  return dpmod_rcv_fragquery(mod, skb, frag);
}

void dnsmasq_flush_state(dpmod* mod, dnsmasq_state* st) {
  SpinLockBh g(&st->lock);
  for (u32 b = 0; b < DNSMASQ_HASHSIZE; b++) {
    while (dnsmasqentry* e = st->client_hash[b]) {
      dnsmasq_free(st, e);
      if (st->client_hash[b] == e) {
        dpmod_errmsg(mod, "entry still in hashtable after unhash, uups");
        break;
      }
    }
  }
  memset(st->client_hash, 0, sizeof st->client_hash);
  memset(st->header_hash, 0, sizeof st->header_hash);
  st->oldest = st->newest = nullptr;
}

void dnsmasq_flush(dpmod* mod) {
  if (dnsmasq_state* st = state_of(mod)) dnsmasq_flush_state(mod, st);
}

void show_pair(cprocfs_print_fn print, void* pctx, const char* label, const be32* p) {
  if (p[0] == be32{} && p[1] == be32{}) return;
  char a[16];
  strncpy(a, ipaddr2str(p[0]), sizeof a - 1);
  a[sizeof a - 1] = 0;
  print(pctx, "%s: %s %s\n", label, a, ipaddr2str(p[1]));
}

// Printing may sleep: what is shown is copied under the lock first.
constexpr int kShowStack = 8;
struct ctx_view {
  u32 transparent, flags, count, nstack;
  be32 from[2], to[2], overwrite[2], normal[2];
  dnsmasq_stackent stack[kShowStack];
  u64 requests;
};

void dnsmasq_procfs_show_ctx(void* arg, cprocfs_print_fn print, void* pctx) {
  dnsmasq_state* st = state_of(static_cast<dpmod*>(arg));
  if (!st) return;
  ctx_view v{};
  {
    SpinLockBh g(&st->lock);
    v.transparent = st->transparent;
    v.flags = st->flags;
    v.count = st->count;
    v.requests = st->requests;
    memcpy(v.from, st->from, sizeof v.from);
    memcpy(v.to, st->to, sizeof v.to);
    memcpy(v.overwrite, st->overwrite, sizeof v.overwrite);
    memcpy(v.normal, st->normal, sizeof v.normal);
    for (dnsmasq_stackent* s = st->stack; s && v.nstack < kShowStack; s = s->next) v.stack[v.nstack++] = *s;
  }
  if (v.transparent)
    print(pctx, "masqmode     : transparent\n");
  else
    print(pctx, "masqmode     : %s\n", (v.flags & DNSMASQ_MODE_ALL) ? "all" : "only from");
  show_pair(print, pctx, "from dns     ", v.from);
  show_pair(print, pctx, "to dns       ", v.to);
  show_pair(print, pctx, "overwrite dns", v.overwrite);
  show_pair(print, pctx, "normal to dns", v.normal);
  for (u32 i = 0; i < v.nstack; i++) {
    char a[16];
    strncpy(a, ipaddr2str(v.stack[i].dns[0]), sizeof a - 1);
    a[sizeof a - 1] = 0;
    print(pctx, "stack[%d].id  : %p\n", int(i), v.stack[i].id);
    print(pctx, "stack[%d].to  : %s %s\n", int(i), a, ipaddr2str(v.stack[i].dns[1]));
  }
  print(pctx, "# entries    : %d\n", int(v.count));
  print(pctx, "# requests   : %llu\n", static_cast<unsigned long long>(v.requests));
}

struct entry_view {
  be32 client, server, queried;
  u16 port, id;
  u32 flags;
  int timer;  // 0 none, 1 handle only, 2 pending
  u32 left;
};

void dnsmasq_procfs_show_entries(void* arg, cprocfs_print_fn print, void* pctx) {
  dnsmasq_state* st = state_of(static_cast<dpmod*>(arg));
  if (!st) return;
  // One bucket at a time: a bucket rarely holds more than a few entries.
  constexpr u32 kMax = 64;
  auto* v = static_cast<entry_view*>(dpenv_malloc(kMax * sizeof(entry_view)));
  if (!v) return;
  for (u32 b = 0; b < DNSMASQ_HASHSIZE; b++) {
    u32 n = 0;
    {
      SpinLockBh g(&st->lock);
      const u32 now = ctimer_elapsedsecs();
      for (dnsmasqentry* e = st->client_hash[b]; e && n < kMax; e = e->next_client, n++) {
        entry_view& x = v[n];
        x = {e->client, e->server, e->queried, e->port, e->id, e->flags, 0, 0};
        if (e->timer && ctimer_pending_internal(&e->timer)) {
          x.timer = 2;
          x.left = u32(ctimer_endsecs_internal(&e->timer, CTIMER_KIND_LOCKED)) - now;
        } else if (e->timer) {
          x.timer = 1;
        }
      }
    }
    if (!n) continue;
    print(pctx, "Hash %d:\n", int(b));
    for (u32 i = 0; i < n; i++) {
      const entry_view& x = v[i];
      char c[16], s[16];
      strncpy(c, ipaddr2str(x.client), sizeof c - 1);
      c[sizeof c - 1] = 0;
      strncpy(s, ipaddr2str(x.server), sizeof s - 1);
      s[sizeof s - 1] = 0;
      print(pctx, "   %s:%hu (%s) => %s, dnsoid %hu", c, x.port, s, ipaddr2str(x.queried), x.id);
      if (x.timer == 2)
        print(pctx, ", expire in %lu secs", static_cast<unsigned long>(x.left));
      else if (x.timer == 1)
        print(pctx, ", expire now");
      else
        print(pctx, ", expire off");
      if (!x.flags)
        print(pctx, ", no flags set ");
      else
        print(pctx, ", flags %s%s%s", (x.flags & DNSMASQ_F_HASHED) ? "H" : "", (x.flags & DNSMASQ_F_FORWARDED) ? ">" : "",
              (x.flags & DNSMASQ_F_ANSWERED) ? "<" : "");
      print(pctx, "\n");
    }
  }
  dpenv_free(v);
}

int dnsmasq_attach(dpmod* mod) {
  dnsmasq_state* st = dnsmasq_state_get(mod->dp);
  if (!st) {
    dpmod_errmsg(mod, "dnsmasq: no memory for state");
    return -1;
  }
  {
    SpinLockBh g(&st->lock);
    st->mod = mod;
    WRITE_ONCE(st->transparent, 1u);
  }
  mod->ctx = st;
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, dnsmasq_flush);
  dpmod_register_procfs(mod, "ctx", dnsmasq_procfs_show_ctx);
  dpmod_register_procfs(mod, "entries", dnsmasq_procfs_show_entries);
  return 0;
}

void dnsmasq_detach(dpmod* mod) {
  dnsmasq_state* st = state_of(mod);
  if (!st) return;
  dnsmasq_notify_call call;
  {
    SpinLockBh g(&st->lock);
    st->to[0] = st->to[1] = be32{};
    dnsmasq_select_locked(st, &call);
  }
  dnsmasq_notify(call);
  dnsmasq_flush_state(mod, st);
  {
    SpinLockBh g(&st->lock);
    st->mod = nullptr;
  }
  mod->ctx = nullptr;
}

}  // namespace

dp_modclass dnsmasq_modclass = {dnsmasq_class_init, dnsmasq_class_exit, {}};

namespace {

dp_module_struct dnsmasq_module = {
    .name = "dnsmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnsmasq_modclass,
    .attach = dnsmasq_attach,
    .detach = dnsmasq_detach,
    .flush = dnsmasq_flush,
    .snd_packet = dnsmasq_snd_packet,
    .rcv_packet = dnsmasq_rcv_packet,
    .rcv_fragquery = dnsmasq_rcv_fragquery,
};

}  // namespace

dp_module_struct* dnsmasq_module_desc = &dnsmasq_module;
