// Pre-connection DNS: queries from the LAN are reported to the owner,
// filtered (one domain and its subdomains; directory clients' root, SOA and
// ANY queries) and, from static entries, answered before anything could
// dial for them.
//
// Every name is decoded into a buffer of the call's own, so the IPv4 and
// IPv6 instances never share one. Only the IPv4 instance answers from the
// static entries (the answer is built on an IPv4 header); the answer keeps
// the first question only, so a query that carried further records (an OPT
// record, say) gets a well-formed answer without them.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/ipv4_ops.h"
#include "platform/rcu.h"
#include "support/dnsutil.h"
#include "support/xxxmsg.h"

#define DNSSTATIC_HASHSIZE 23

struct dnsstaticentry {
  dnsstaticentry* next_name;
  dnsstaticentry* next_addr;
  char* name;
  be32 addr;
};

struct dnspreconn_state {
  dpmod* mod4;
  dpmod* mod6;
  u32 ad_filter;
  char* domain;
  size_t domainlen;
  atomic_t count;
  dnsstaticentry* by_name[DNSSTATIC_HASHSIZE];
  dnsstaticentry* by_addr[DNSSTATIC_HASHSIZE];
  dp_dns_query_v4_cb notify4;
  void* notify4_arg;
  dp_dns_query_v6_cb notify6;
  void* notify6_arg;
  spinlock_t lock;
};

namespace {

constexpr u8 kUdp = 17;
constexpr u16 kDnsPort = 53;
constexpr u32 kMaxDns = 512;
constexpr size_t kNameBuf = 256;

dpenv_cache dnsstaticentry_cache = {"dnsstaticentry", sizeof(dnsstaticentry), nullptr};
dpenv_cache* const dnspreconn_caches[] = {&dnsstaticentry_cache, nullptr};
int dnspreconn_class_init() { return dpenv_create_caches(dnspreconn_caches); }
void dnspreconn_class_exit() { dpenv_destroy_caches(dnspreconn_caches); }

dnspreconn_state* state_get(datapipe* dp) {
  dnspreconn_state* st = __atomic_load_n(&dp->dnspreconn, __ATOMIC_ACQUIRE);
  if (st) return st;
  st = static_cast<dnspreconn_state*>(dpenv_malloc0(sizeof(dnspreconn_state)));
  if (!st) return nullptr;
  spin_lock_init(&st->lock);
  dnspreconn_state* expected = nullptr;
  if (!__atomic_compare_exchange_n(&dp->dnspreconn, &expected, st, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    dpenv_free(st);
    return expected;
  }
  return st;
}

u32 name_hash(const char* name) {
  u32 h = 0;
  for (const char* p = name; *p; p++) {
    u8 c = u8(*p);
    if (c >= 'A' && c <= 'Z') c = u8(c - 'A' + 'a');
    h = ((h << 7) | (h >> 25)) + c;
  }
  return h % DNSSTATIC_HASHSIZE;
}
u32 addr_hash(be32 a) {
  u8 b[4];
  memcpy(b, &a, 4);
  return u32(b[0] ^ b[1] ^ b[2] ^ b[3]) % DNSSTATIC_HASHSIZE;
}

void free_statics(dpmod* mod, dnspreconn_state* st) {
  SpinLockBh g(&st->lock);
  for (u32 b = 0; b < DNSSTATIC_HASHSIZE; b++) {
    while (dnsstaticentry* e = st->by_name[b]) {
      st->by_name[b] = e->next_name;
      dnsstaticentry** l = &st->by_addr[addr_hash(e->addr)];
      while (*l && *l != e) l = &(*l)->next_addr;
      if (*l) *l = e->next_addr;
      atomic_dec(&st->count);
      dpenv_free(e->name);
      dpenv_cache_free(&dnsstaticentry_cache, e);
      if (st->by_name[b] == e) {
        if (mod) dpmod_errmsg(mod, "dnsstaticentry still in hashtable after unhash, uups");
        break;
      }
    }
  }
  memset(st->by_name, 0, sizeof st->by_name);
  memset(st->by_addr, 0, sizeof st->by_addr);
}

// "d.c.b.a." at the start of a reverse-mapping name.
bool ptr_address(const char* name, be32* out) {
  u8 b[4];
  const char* p = name;
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return false;
    u32 v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + u32(*p - '0');
      if (v > 0xffffff) v = 0xffffff;  // only the low 8 bits count; keep it bounded
      p++;
    }
    if (*p != '.') return false;
    p++;
    b[3 - i] = u8(v);
  }
  memcpy(out, b, 4);
  return true;
}

// The static answer to the query at `dns` whose question ends at `qend`;
// true when it was sent (or the packet is gone), false when no entry matches.
bool static_answer(dpmod* mod, dnspreconn_state* st, sk_buff* skb, u32 H, u8* dns, const u8* qend, const char* name,
                   u16 qtype) {
  if (atomic_read(&st->count) == 0) return false;
  be32 addr{};
  char text[kNameBuf];
  text[0] = 0;
  {
    SpinLockBh g(&st->lock);
    const dnsstaticentry* hit = nullptr;
    if (qtype == 1) {
      for (const dnsstaticentry* e = st->by_name[name_hash(name)]; e && !hit; e = e->next_name)
        if (strcmp(e->name, name) == 0) hit = e;
    } else {
      be32 a;
      if (!ptr_address(name, &a)) return false;
      for (const dnsstaticentry* e = st->by_addr[addr_hash(a)]; e && !hit; e = e->next_addr)
        if (e->addr == a) hit = e;
    }
    if (!hit) return false;
    addr = hit->addr;
    strncpy(text, hit->name, sizeof text - 1);
    text[sizeof text - 1] = 0;
  }
  const u32 E = mod->encaplen;
  const u32 dnsoff = E + H + 8;
  const u32 qlen = u32(qend - dns);
  if (qlen > kMaxDns) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_DNSSTATIC_SIZE);
    return true;
  }
  const int change = int(dnsoff + kMaxDns) - int(skb->len);
  sk_buff* n = skb_resize(skb, 0, change);
  if (!n) {
    dpmod_errmsg(mod, "dnsstatic_genreply: packet resize %d failed (2)", change);
    return true;
  }
  skb = n;
  // A trace point's clone shares the bytes the answer is written over.
  if (skb_cloned(skb) && skb_ensure_writable(skb, int(skb->len)) != 0) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_ALLOC_FAILED);
    return true;
  }
  dns = skb->data + dnsoff;
  u8* const end = dns + kMaxDns;
  u8* p = dnsutil_putfqdn(name, dns, dns + qlen, end);
  if (p) p = dnsutil_putuint16(qtype, p, end);
  if (p) p = dnsutil_putuint16(1, p, end);
  if (p) p = dnsutil_putuint32(10, p, end);
  if (p && qtype == 1) {
    p = dnsutil_putuint16(4, p, end);
    if (p && end - p >= 4) {
      memcpy(p, &addr, 4);
      p += 4;
    } else {
      p = nullptr;
    }
  } else if (p) {
    u8* rd = p + 2;
    const int len = rd < end ? dnsutil_gendnsname(text, rd, end) : 0;
    p = len > 0 ? dnsutil_putuint16(u16(len), p, end) : nullptr;
    if (p) p = rd + len;
  }
  if (!p) {
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_DNSSTATIC_SIZE);
    return true;
  }
  dns[2] |= 0x84;
  dns[3] |= 0x80;
  put_be16(dns + 4, 1);
  put_be16(dns + 6, 1);
  put_be16(dns + 8, 0);
  put_be16(dns + 10, 0);
  const u32 dnslen = u32(p - dns);
  n = skb_resize(skb, 0, -int(kMaxDns - dnslen));
  if (!n) return true;
  skb = n;
  dpmod_swap_hardheader(mod, skb);
  u8* ip = skb->data + E;
  u8* udp = ip + H;
  u8 tmp[4];
  memcpy(tmp, ip + 12, 4);
  memcpy(ip + 12, ip + 16, 4);
  memcpy(ip + 16, tmp, 4);
  ip[8] = 64;
  put_be16(ip + 2, u16(H + 8 + dnslen));
  put_be16(ip + 10, 0);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, H, 0))));
  memcpy(tmp, udp, 2);
  memcpy(udp, udp + 2, 2);
  memcpy(udp + 2, tmp, 2);
  const u32 ulen = 8 + dnslen;
  put_be16(udp + 4, u16(ulen));
  put_be16(udp + 6, 0);
  const u16 c = u16(~dp_csum_fold(dp_csum_partial(udp, ulen, dp_csum_partial(ip + 12, 8, kUdp + ulen))));
  put_be16(udp + 6, c ? c : 0xffff);
  DP_PACKET_CB(skb)->flags |= DP_CB_REWRITTEN;
  dpmod_rcv_packet(mod, skb);
  return true;
}

void dnspreconn_snd_packet(dpmod* mod, sk_buff* skb) {
  auto* st = static_cast<dnspreconn_state*>(mod->ctx);
  const bool v6 = mod->chainkind == DP_CHAIN_IPV6;
  const u32 E = mod->encaplen;
  if (!st || skb->len < E + (v6 ? 40u : 20u)) return dpmod_snd_packet(mod, skb);
  u8* ip = skb->data + E;
  u32 H, T;
  if (v6) {
    if ((ip[0] >> 4) != 6 || ip[6] != kUdp) return dpmod_snd_packet(mod, skb);
    H = 40;
    T = 40 + get_be16(ip + 4);
  } else {
    H = u32(ip[0] & 0x0f) * 4;
    T = get_be16(ip + 2);
    if ((ip[0] >> 4) != 4 || ip[9] != kUdp || H < 20 || T < H || (get_be16(ip + 6) & 0x1fff))
      return dpmod_snd_packet(mod, skb);
  }
  if (T > skb->len - E || T < H + 8) return dpmod_snd_packet(mod, skb);
  if (skb->network_header == DP_HDR_UNSET) skb_set_network_header(skb, int(E));
  if (skb->transport_header == DP_HDR_UNSET) skb_set_transport_header(skb, int(E + H));
  u8* udp = ip + H;
  if (get_be16(udp + 2) != kDnsPort) return dpmod_snd_packet(mod, skb);
  u8* dns = udp + 8;
  const u8* end = ip + T;
  if (end - dns >= 3 && (dns[2] & 0xf8)) return dpmod_snd_packet(mod, skb);

  char name[kNameBuf];
  const u8* q = nullptr;
  if (end - dns >= 12 && get_be16(dns + 4) != 0) q = dnsutil_getfqdn(name, sizeof name, dns, dns + 12, end);
  if (!q || end - q < 4) return dpmod_snd_packet_drop(mod, skb, DP_DROP_DNS_FORMAT_ERROR);
  const u16 qtype = get_be16(q);
  const u16 qclass = get_be16(q + 2);

  if (skb->skb_iif != 0) {
    if (v6) {
      if (dp_dns_query_v6_cb fn = READ_ONCE(st->notify6)) fn(ip + 8, ip + 24, name, READ_ONCE(st->notify6_arg));
    } else if (dp_dns_query_v4_cb fn = READ_ONCE(st->notify4)) {
      be32 s, d;
      memcpy(&s, ip + 12, 4);
      memcpy(&d, ip + 16, 4);
      fn(s, d, name, READ_ONCE(st->notify4_arg));
    }
  }
  // The text is freed only after a grace period; its length is taken from
  // the text itself so that a change can never pair it with another's.
  if (const char* dom = READ_ONCE(st->domain))
    if (dns_is_subdomain(name, dom, strlen(dom))) return dpmod_snd_packet_drop(mod, skb, DP_DROP_DNS_DOMAIN_FILTER);
  if (READ_ONCE(st->ad_filter) && (name[0] == 0 || qtype == 6 || qtype == 255))
    return dpmod_snd_packet_drop(mod, skb, DP_DROP_DNS_AD_FILTER);
  if (qclass != 1 || v6 || (qtype != 1 && qtype != 12)) return dpmod_snd_packet(mod, skb);
  if (!static_answer(mod, st, skb, H, dns, q + 4, name, qtype)) dpmod_snd_packet(mod, skb);
}

int dnspreconn_attach(dpmod* mod) {
  dnspreconn_state* st = state_get(mod->dp);
  if (!st) {
    dpmod_errmsg(mod, "dnspreconn: no memory for state");
    return -1;
  }
  mod->ctx = st;
  if (mod->chainkind == DP_CHAIN_IPV6)
    st->mod6 = mod;
  else
    st->mod4 = mod;
  return 0;
}

void dnspreconn_detach(dpmod* mod) {
  auto* st = static_cast<dnspreconn_state*>(mod->ctx);
  if (!st) return;
  if (st->mod6 == mod) st->mod6 = nullptr;
  if (st->mod4 == mod) st->mod4 = nullptr;
  mod->ctx = nullptr;
  if (st->mod4 || st->mod6) return;
  dpenv_free(st->domain);
  st->domain = nullptr;
  st->domainlen = 0;
  free_statics(mod, st);
}

}  // namespace

dp_modclass dnspreconn_modclass = {dnspreconn_class_init, dnspreconn_class_exit, {}};

namespace {

dp_module_struct dnspreconn_module = {
    .name = "dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &dnspreconn_modclass,
    .attach = dnspreconn_attach,
    .detach = dnspreconn_detach,
    .snd_packet = dnspreconn_snd_packet,
};

dp_module_struct ip6_dnspreconn_module = {
    .name = "ip6_dnspreconn",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &dnspreconn_modclass,
    .attach = dnspreconn_attach,
    .detach = dnspreconn_detach,
    .snd_packet = dnspreconn_snd_packet,
};

const char kNoModule[] = "%s: no dnspreconn module in this pipe";

}  // namespace

dp_module_struct* dnspreconn_module_desc = &dnspreconn_module;
dp_module_struct* ip6_dnspreconn_module_desc = &ip6_dnspreconn_module;

void dp_dnspreconn_release(datapipe* dp) {
  dnspreconn_state* st = dp->dnspreconn;
  if (!st) return;
  free_statics(nullptr, st);
  dpenv_free(st->domain);
  dpenv_free(st);
  dp->dnspreconn = nullptr;
}

int dp_set_dns_filter_for_active_directory(datapipe* dp, u32 on) {
  dnspreconn_state* st = state_get(dp);
  if (!st) return -1;
  WRITE_ONCE(st->ad_filter, on);
  return 0;
}

int dp_set_dnspreconn_dns_query_notify_v4_cb(datapipe* dp, dp_dns_query_v4_cb fn, void* arg) {
  dnspreconn_state* st = state_get(dp);
  if (!st) return -1;
  WRITE_ONCE(st->notify4, nullptr);
  WRITE_ONCE(st->notify4_arg, arg);
  WRITE_ONCE(st->notify4, fn);
  return 0;
}

int dp_set_dnspreconn_dns_query_notify_v6_cb(datapipe* dp, dp_dns_query_v6_cb fn, void* arg) {
  dnspreconn_state* st = state_get(dp);
  if (!st) return -1;
  WRITE_ONCE(st->notify6, nullptr);
  WRITE_ONCE(st->notify6_arg, arg);
  WRITE_ONCE(st->notify6, fn);
  return 0;
}

int dp_set_domain_filter(datapipe* dp, const char* text) {
  dnspreconn_state* st = __atomic_load_n(&dp->dnspreconn, __ATOMIC_ACQUIRE);
  if (!st || (!st->mod4 && !st->mod6)) {
    dpenv_errmsg(kNoModule, "dp_set_domain_filter");
    return -1;
  }
  char* old = st->domain;
  WRITE_ONCE(st->domain, static_cast<char*>(nullptr));
  st->domainlen = 0;
  if (old) {
    synchronize_net();  // a packet path may still read the old text
    dpenv_free(old);
  }
  if (!text || !*text) return 0;  // an empty domain would match every name
  char* copy = dpenv_strdup(text);
  if (!copy) return -1;
  st->domainlen = strlen(copy);
  WRITE_ONCE(st->domain, copy);
  return 0;
}

const char* dp_get_domain_filter(datapipe* dp) {
  dnspreconn_state* st = __atomic_load_n(&dp->dnspreconn, __ATOMIC_ACQUIRE);
  return st ? st->domain : nullptr;
}

int dp_add_static_dnsentry(datapipe* dp, const char* name, be32 addr) {
  dnspreconn_state* st = __atomic_load_n(&dp->dnspreconn, __ATOMIC_ACQUIRE);
  if (!st || !st->mod4) {
    dpenv_errmsg("dp_add_static_dnsentry: no dnspreconn module in this pipe");
    return -1;
  }
  auto* e = static_cast<dnsstaticentry*>(dpenv_cache_alloc(&dnsstaticentry_cache));
  if (!e) {
    dpmod_errmsg(st->mod4, "dnsstatic_add: alloc dnsstaticentry failed");
    return -1;
  }
  e->name = dpenv_strdup(name ? name : "");
  if (!e->name) {
    dpenv_cache_free(&dnsstaticentry_cache, e);
    dpmod_errmsg(st->mod4, "dnsstatic_add: alloc name for dnsstaticentry failed");
    return -1;
  }
  e->addr = addr;
  SpinLockBh g(&st->lock);
  const u32 nb = name_hash(e->name), ab = addr_hash(addr);
  e->next_name = st->by_name[nb];
  st->by_name[nb] = e;
  e->next_addr = st->by_addr[ab];
  st->by_addr[ab] = e;
  atomic_inc(&st->count);
  return 0;
}
