// The DHCPv4 server of the IPsec-bridge pipes: a pool of up to 128
// consecutive addresses of the pipe's subnet, each probed with an echo
// request before it is offered. Clients sit at the device end: requests
// arrive in receive direction, replies leave in send direction.
//
// The receive slot, the cleanup timer and the owner's operations run one at
// a time under the instance lock. Probe results never take it: they are
// queued and handled by whoever holds the lock when it lets go, so a
// result that comes back inside a step (an abort from a release, a reply
// made inside the send of the probe) neither deadlocks nor changes the
// lease list under the walk that caused it.
#include <cstdio>
#include <cstring>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/dhcpd.h"
#include "ipv4/dhcpoptions.h"
#include "ipv4/ipv4_ops.h"
#include "support/ctimer.h"
#include "support/stringlist.h"

namespace {

constexpr u32 kMaxLeases = 128;
constexpr u32 kMsgBufLen = 1472;
constexpr u32 kBootpMinLen = 548;
constexpr u32 kOfferHold = 20;
// An address a client declined, or another host answered for, is not
// offered again for ten minutes, however full the pool looks.
constexpr u32 kConflictHold = 600;
constexpr u32 kMinLeaseTime = 15;
constexpr u32 kRetrySecs = 10;
constexpr u32 kCleanupSecs = 60;
constexpr u16 kServerPort = 67;
constexpr u16 kClientPort = 68;
constexpr u8 DISCOVER = 1, OFFER = 2, REQUEST = 3, DECLINE = 4, ACK = 5, NAK = 6, RELEASE = 7;

constexpr u32 LEASE_ABANDONED = 0x1;
constexpr u32 LEASE_RELEASED = 0x2;
constexpr u32 LEASE_CHANGED = 0x4;
constexpr u32 LEASE_TERMINATE_TEXT = 0x8;

struct dhcpd_request {
  sk_buff* skb;
  const u8* msg;
  u32 len;
  u8 type;
  bool parsed;
  dhcp_parsed_options opts;
  u32 arrival;
  u8 ethsrc[6];  // where a relay's reply goes
};

struct dhcpd_lease {
  dhcpd_lease* next;
  u32 reserved;
  u32 reserved_until;  // the mark holds until then, and while a probe is out
  be32 addr;
  u32 starts, ends;
  u32 timestamp;
  u8* uid;
  u32 uidlen;
  char* hostname;
  u32 pending_xid;
  u8 hwaddr[6];
  u32 flags;
  bool replying;
  dhcpd_request* pending;
  u32 probe;  // names the probe in flight: a result for an older one is stale
};

struct dhcpd_result {
  dhcpd_lease* lease;
  u32 probe;
  int result;
  u8 mac[6];
};

// What the owner is told, kept until the lock is dropped: its callbacks
// may sleep, take locks of their own or call the server again.
struct dhcpd_note {
  dhcpd_note* next;
  void (*cb)(be32 addr, const char* hostname);
  be32 addr;
  char name[];
};

}  // namespace

struct dhcpd_ctx {
  u32 active;
  u32 deflease, maxlease;
  be32 dns1, dns2;
  be32 gateway;
  dpmod* mod;
  // What activation serves (options 6, 3, 1, 28).
  be32 srv_dns1, srv_dns2, srv_gw, srv_mask, srv_bcast;
  dhcpd_lease* leases;
  ctimer* cleanup;
  void (*ackcb)(be32 addr, const char* hostname);
  void (*releasecb)(be32 addr, const char* hostname);
  u32 probes;
  spinlock_t qlock;  // the result queue
  dhcpd_result queue[kMaxLeases * 2];
  u32 qhead, qlen;
  dhcpd_note* notes;  // under qlock, oldest first
  dhcpd_note** notes_tail;
};

namespace {

dhcpd_ctx* ctx_of(datapipe* dp) {
  dpmod* mod = dp_module_get(dp, "dhcpd");
  return mod ? static_cast<dhcpd_ctx*>(mod->ctx) : nullptr;
}

datapipe* pipe_of(dhcpd_ctx* c) { return c->mod->dp; }
be32 own_addr(dhcpd_ctx* c) { return pipe_of(c)->snd4.ipaddr; }
be32 netmask(dhcpd_ctx* c) { return pipe_of(c)->netmask; }
u32 host(be32 a) { return be32_to_cpu(a); }
be32 bcast_of(const datapipe* dp) { return cpu_to_be32(host(dp->snd4.ipaddr) | ~host(dp->netmask)); }
be32 bcast(dhcpd_ctx* c) { return bcast_of(pipe_of(c)); }
bool in_subnet(dhcpd_ctx* c, be32 a) { return ((host(a) ^ host(own_addr(c))) & host(netmask(c))) == 0; }
u32 now() { return ctimer_elapsedsecs(); }
bool zero_mac(const u8* m) {
  static const u8 z[6] = {};
  return memcmp(m, z, 6) == 0;
}
const char* name_or_noname(const dhcpd_lease* l) { return l->hostname ? l->hostname : "noname"; }

void ip2str(be32 a, char* out) {
  const u32 h = be32_to_cpu(a);
  snprintf(out, 16, "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
}

void lock(dhcpd_ctx* c) { spin_lock_bh(&c->mod->lock); }
void drain(dhcpd_ctx* c);
void tell_owner(dhcpd_ctx* c);
// Whoever held the lock tells the owner what its section queued.
void unlock(dhcpd_ctx* c) {
  spin_unlock_bh(&c->mod->lock);
  tell_owner(c);
  drain(c);
}

// Under the lock: the owner hears of the lease once the lock is dropped.
void tell(dhcpd_ctx* c, void (*cb)(be32, const char*), const dhcpd_lease* l) {
  if (!cb) return;
  const char* name = name_or_noname(l);
  const size_t n = strlen(name) + 1;
  auto* note = static_cast<dhcpd_note*>(dpmod_malloc(c->mod, sizeof(dhcpd_note) + n));
  if (!note) return;
  note->next = nullptr;
  note->cb = cb;
  note->addr = l->addr;
  memcpy(note->name, name, n);
  spin_lock_bh(&c->qlock);
  if (!c->notes) c->notes_tail = &c->notes;
  *c->notes_tail = note;
  c->notes_tail = &note->next;
  spin_unlock_bh(&c->qlock);
}

// Without the lock (never from a probe result, which may come under it):
// the queued notes, in order.
void tell_owner(dhcpd_ctx* c) {
  spin_lock_bh(&c->qlock);
  dhcpd_note* n = c->notes;
  c->notes = nullptr;
  spin_unlock_bh(&c->qlock);
  while (n) {
    dhcpd_note* next = n->next;
    n->cb(n->addr, n->name);
    dpmod_free(c->mod, n);
    n = next;
  }
}

const dhcp_parsed_option* opt(const dhcpd_request* r, int code) {
  const dhcp_parsed_option* o = &r->opts.opt[code];
  return r->parsed && o->val ? o : nullptr;
}
bool opt_addr(const dhcpd_request* r, int code, be32* out) {
  const dhcp_parsed_option* o = opt(r, code);
  if (!o || o->len != 4) return false;
  memcpy(out, o->val, 4);
  return true;
}
const u8* chaddr(const dhcpd_request* r) { return r->msg + 28; }
u32 xid(const dhcpd_request* r) { return get_be32(r->msg + 4); }

void free_request(dhcpd_ctx* c, dhcpd_request* r) {
  if (!r) return;
  dhcp_free_options(&dhcpd_dhcp_env, &r->opts);
  if (r->skb) kfree_skb(r->skb);
  dpmod_free(c->mod, r);
}

// --- leases -----------------------------------------------------------------

bool same_uid(const dhcpd_lease* l, const dhcp_parsed_option* uid) {
  return uid && l->uid && l->uidlen == uid->len && memcmp(l->uid, uid->val, uid->len) == 0;
}

// The client's own lease in the subnet: by identifier and hardware address,
// or without an identifier by hardware address alone.
dhcpd_lease* find_lease_by_uid_and_hwaddr(dhcpd_ctx* c, const dhcp_parsed_option* uid, const u8* hw) {
  for (dhcpd_lease* l = c->leases; l; l = l->next) {
    if (!in_subnet(c, l->addr) || memcmp(l->hwaddr, hw, 6) != 0) continue;
    if (!uid || same_uid(l, uid)) return l;
  }
  return nullptr;
}

dhcpd_lease* lease_at(dhcpd_ctx* c, be32 a) {
  for (dhcpd_lease* l = c->leases; l; l = l->next)
    if (l->addr == a) return l;
  return nullptr;
}

void abort_probe(dhcpd_ctx* c, dhcpd_lease* l) {
  if (l->pending) dp_ping_abort(pipe_of(c), l->addr);
}

void release_lease(dhcpd_ctx* c, dhcpd_lease* l) {
  abort_probe(c, l);
  l->ends = now();
  l->flags |= LEASE_RELEASED;
  tell(c, c->releasecb, l);
}

void abandon_lease(dhcpd_ctx* c, dhcpd_lease* l) {
  abort_probe(c, l);
  l->ends = 0;
  memset(l->hwaddr, 0, 6);
  dpmod_free(c->mod, l->uid);
  l->uid = nullptr;
  l->uidlen = 0;
  l->flags |= LEASE_ABANDONED;
}

void free_lease(dhcpd_ctx* c, dhcpd_lease* l) {
  free_request(c, l->pending);
  dpmod_free(c->mod, l->uid);
  dpmod_free(c->mod, l->hostname);
  dpmod_free(c->mod, l);
}

void CleanupLeases(dhcpd_ctx* c, dhcpd_lease* L) {
  const u32 t = now();
  for (dhcpd_lease* l = c->leases; l; l = l->next) {
    if (!L || l == L || zero_mac(L->hwaddr) || memcmp(l->hwaddr, L->hwaddr, 6) != 0) continue;
    if (L->uid && !(l->uid && l->uidlen == L->uidlen && memcmp(l->uid, L->uid, L->uidlen) == 0)) continue;
    tell(c, c->releasecb, l);
    abandon_lease(c, l);
  }
  for (dhcpd_lease* l = c->leases; l; l = l->next) {
    if (!l->ends || l->ends >= t || (l->flags & LEASE_RELEASED)) continue;
    const u32 d = l->ends - l->starts;
    if (((d >= 20 && d <= 600) || d >= 86400) && (l->uid || !zero_mac(l->hwaddr))) release_lease(c, l);
  }
}

// --- replies ----------------------------------------------------------------

void add_opt(dhcpoptions*** tail, dhcpoptions* r, int code) {
  r->optionnr = code;
  **tail = r;
  *tail = &r->next;
}

void send_reply_packet(dhcpd_ctx* c, const dhcpd_request* req, u8* msg, u32 len) {
  if (len < kBootpMinLen) len = kBootpMinLen;
  dpmod* mod = c->mod;
  const u32 E = mod->encaplen;
  be32 giaddr;
  memcpy(&giaddr, msg + 24, 4);
  const bool relay = giaddr != be32{};
  sk_buff* skb = skb_alloc(2 + E + 28 + len);
  if (!skb) {
    dpmod_errmsg(mod, "Send_reply_packet: alloc or resize of packet failed");
    return;
  }
  skb_pull(skb, 2);
  u8* p = skb->data;
  memset(p, 0, E + 28);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    // A relay's interface takes only frames to its own MAC: the one the
    // request came from.
    if (relay)
      memcpy(p, req->ethsrc, 6);
    else
      memset(p, 0xFF, 6);
    memcpy(p + 6, pipe_of(c)->macaddr, 6);
    put_be16(p + 12, 0x0800);
  }
  u8* ip = p + E;
  ip[0] = 0x45;
  put_be16(ip + 2, u16(28 + len));
  ip[8] = 64;
  ip[9] = 17;
  const be32 src = own_addr(c);
  const be32 dst = relay ? giaddr : static_cast<be32>(0xFFFFFFFFu);
  memcpy(ip + 12, &src, 4);
  memcpy(ip + 16, &dst, 4);
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  u8* uh = ip + 20;
  put_be16(uh, kServerPort);
  put_be16(uh + 2, relay ? kServerPort : kClientPort);
  put_be16(uh + 4, u16(8 + len));
  memcpy(uh + 8, msg, len);
  const u32 pseudo = dp_csum_partial(ip + 12, 8, 0) + 17 + 8 + len;
  u16 sum = u16(~dp_csum_fold(dp_csum_partial(uh, 8 + len, pseudo)));
  put_be16(uh + 6, sum ? sum : 0xFFFF);
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + 20));
  dpmod_snd_packet(mod, skb);
}

// The fixed header every reply copies from its request.
void reply_header(dhcpd_ctx* c, const dhcpd_request* req, u8* m) {
  m[0] = 2;
  m[1] = req->msg[1];
  m[2] = req->msg[2];
  m[3] = req->msg[3];
  memcpy(m + 4, req->msg + 4, 8);  // xid, secs, flags
  const be32 s = own_addr(c);
  memcpy(m + 20, &s, 4);
  memcpy(m + 24, req->msg + 24, 4);
  memcpy(m + 28, req->msg + 28, 16);
}

void send_nak(dhcpd_ctx* c, const dhcpd_request* req) {
  auto* m = static_cast<u8*>(dpmod_malloc0(c->mod, kMsgBufLen));
  if (!m) return;
  reply_header(c, req, m);
  put_be16(m + 10, get_be16(m + 10) | 0x8000);
  dhcpoptions* list = DHCPOPTIONS_dhcpoptions_alloc();
  u32 len = DHCP_HEADER_LEN;
  if (list) {
    list->optionnr = 53;
    list->message_type = NAK;
    const u32 n = dhcp_cons_options(&dhcpd_dhcp_env, m, list, 0);
    if (n) len = n;
    DHCPOPTIONS_dhcpoptions_free(&list);
  }
  send_reply_packet(c, req, m, len);
  dpmod_free(c->mod, m);
}

bool set_hostname(dhcpd_ctx* c, dhcpd_lease* l, const dhcpd_request* req) {
  const dhcp_parsed_option* hn = opt(req, 12);
  if (!hn || hn->len == 0) {
    dpmod_free(c->mod, l->hostname);
    l->hostname = nullptr;
    return true;
  }
  if (l->hostname && strlen(l->hostname) == strnlen(reinterpret_cast<const char*>(hn->val), hn->len) &&
      strncmp(l->hostname, reinterpret_cast<const char*>(hn->val), hn->len) == 0)
    return true;
  auto* s = static_cast<char*>(dpmod_malloc(c->mod, hn->len + 1));
  if (!s) return false;
  memcpy(s, hn->val, hn->len);
  s[hn->len] = 0;
  dpmod_free(c->mod, l->hostname);
  l->hostname = s;
  return true;
}

void supersede_lease(dhcpd_ctx* c, dhcpd_lease* l, const dhcpd_request* req, u32 ends) {
  const dhcp_parsed_option* uid = opt(req, 61);
  if (!same_uid(l, uid)) {
    dpmod_free(c->mod, l->uid);
    l->uid = nullptr;
    l->uidlen = 0;
    if (uid && uid->len) {
      l->uid = static_cast<u8*>(dpmod_malloc(c->mod, uid->len));
      if (l->uid) {
        memcpy(l->uid, uid->val, uid->len);
        l->uidlen = uid->len;
      }
    }
  }
  if (memcmp(l->hwaddr, chaddr(req), 6) != 0) l->flags |= LEASE_CHANGED;
  memcpy(l->hwaddr, chaddr(req), 6);
  l->starts = now();
  l->ends = ends;
  l->timestamp = l->starts;
  l->flags &= ~(LEASE_ABANDONED | LEASE_RELEASED);
}

// Another client's running lease is not handed over.
bool refused(const dhcpd_lease* l, const dhcpd_request* req) {
  if (!l->ends || l->ends <= now() || (l->flags & LEASE_ABANDONED)) return false;
  if (l->uid) return !same_uid(l, opt(req, 61));
  return memcmp(l->hwaddr, chaddr(req), 6) != 0;
}

void ack_lease(dhcpd_ctx* c, dhcpd_lease* l, const dhcpd_request* req, u8 type, u32 fixed_end) {
  if (l->replying) return;
  l->replying = true;
  set_hostname(c, l, req);
  const dhcp_parsed_option* lt = opt(req, 51);
  u32 t = c->deflease;
  if (lt && lt->len == 4) t = get_be32(lt->val) < c->maxlease ? get_be32(lt->val) : c->maxlease;
  const u32 sent = t < kMinLeaseTime ? c->deflease : (t > c->maxlease ? c->maxlease : t);
  // The pool keeps the time the client is told, not a shorter one it
  // asked for: the address must not be offered again while it is held.
  const u32 ends = fixed_end ? fixed_end : now() + sent;
  const bool refuse = refused(l, req);
  if (refuse && type == ACK) {
    l->replying = false;
    return;
  }
  if (!refuse) supersede_lease(c, l, req, ends);
  const dhcp_parsed_option* hn = opt(req, 12);
  if (hn && hn->len && hn->val[hn->len - 1] == 0)
    l->flags |= LEASE_TERMINATE_TEXT;
  else
    l->flags &= ~LEASE_TERMINATE_TEXT;

  auto* m = static_cast<u8*>(dpmod_malloc0(c->mod, kMsgBufLen));
  if (!m) {
    l->replying = false;
    return;
  }
  dhcpoptions* list = nullptr;
  dhcpoptions** tail = &list;
  // A record that cannot be had leaves its option out of this reply.
  auto rec = [&](int code) -> dhcpoptions* {
    dhcpoptions* r = DHCPOPTIONS_dhcpoptions_alloc();
    if (r) add_opt(&tail, r, code);
    return r;
  };
  if (c->srv_dns1 != be32{} || c->srv_dns2 != be32{})
    if (dhcpoptions* r = rec(6))
      for (be32 a : {c->srv_dns1, c->srv_dns2})
        if (a != be32{}) ipaddrlist_append_ipaddr(&r->dns_servers, a);
  if (c->srv_gw != be32{})
    if (dhcpoptions* r = rec(3)) ipaddrlist_append_ipaddr(&r->routers, c->srv_gw);
  if (dhcpoptions* r = rec(28)) r->bcast_addr = c->srv_bcast;
  if (dhcpoptions* r = rec(53)) r->message_type = type;
  if (dhcpoptions* r = rec(54)) r->server_id = own_addr(c);
  if (dhcpoptions* r = rec(51)) r->lease_time = s32(sent);
  if (dhcpoptions* r = rec(58)) r->renewal_time = s32(sent / 2);
  if (dhcpoptions* r = rec(59)) r->rebinding_time = s32(sent / 2 + sent / 4 + sent / 8);
  if (dhcpoptions* r = rec(1)) r->subnetmask = netmask(c);
  m[0] = 2;
  m[1] = 1;
  m[2] = 6;
  m[3] = req->msg[3];
  memcpy(m + 4, req->msg + 4, 8);
  memcpy(m + 12, req->msg + 12, 4);
  memcpy(m + 16, &l->addr, 4);
  const be32 s = own_addr(c);
  memcpy(m + 20, &s, 4);
  memcpy(m + 24, req->msg + 24, 4);
  memcpy(m + 28, l->hwaddr, 6);
  u32 len = dhcp_cons_options(&dhcpd_dhcp_env, m, list, (l->flags & LEASE_TERMINATE_TEXT) ? 1 : 0);
  if (!len) len = DHCP_HEADER_LEN;
  DHCPOPTIONS_dhcpoptions_free(&list);
  send_reply_packet(c, req, m, len);
  dpmod_free(c->mod, m);
  l->replying = false;
  CleanupLeases(c, l);
  if (type == ACK) tell(c, c->ackcb, l);
}

// --- DISCOVER and the probe -------------------------------------------------

void dhcp_pinger_result(void* instance, void* lease, void* probe, be32, const u8*, int result);

// Takes the request: it ends up held by a lease or freed.
void dhcpdiscover(dhcpd_ctx* c, dhcpd_request* req) {
  const u32 x = xid(req);
  for (dhcpd_lease* l = c->leases; l; l = l->next)
    if (l->pending && l->pending_xid == x) {
      dpmod_infomsg(c->mod, "DHCPD: duplicate DHCPDISCOVER detected");
      return free_request(c, req);
    }
  const dhcp_parsed_option* uid = opt(req, 61);
  dhcpd_lease* l = find_lease_by_uid_and_hwaddr(c, uid, chaddr(req));
  if (l && l->reserved) l = nullptr;
  const u32 t = now();
  auto usable = [&](const dhcpd_lease* x) {
    return in_subnet(c, x->addr) && !x->reserved && !x->replying && x->ends < t;
  };
  if (!l)
    for (dhcpd_lease* x = c->leases; x && !l; x = x->next)
      if (usable(x) && zero_mac(x->hwaddr)) l = x;
  if (!l) {
    // Only marks whose hold is over go: a probe still out is another
    // client's DISCOVER, a declined or answered address still someone's.
    for (dhcpd_lease* x = c->leases; x; x = x->next)
      if (in_subnet(c, x->addr) && !x->pending && s32(t - x->reserved_until) >= 0) x->reserved = 0;
    for (dhcpd_lease* x = c->leases; x && !l; x = x->next)
      if (usable(x)) l = x;
  }
  if (!l) {
    dpmod_infomsg(c->mod, "DHCPD: no lease found, for DHCPDISCOVER");
    return free_request(c, req);
  }
  l->pending_xid = x;
  if (l->pending) {
    free_request(c, l->pending);
    l->pending = req;
    return;
  }
  l->reserved = 1;
  l->reserved_until = t + kOfferHold;
  l->pending = req;
  l->probe = ++c->probes;
  if (dp_snd_ping(pipe_of(c), l->addr, 1, dhcp_pinger_result, c->mod, l,
                  reinterpret_cast<void*>(uintptr_t(l->probe))) != 0) {
    l->pending = nullptr;
    char a[16];
    ip2str(l->addr, a);
    dpmod_errmsg(c->mod, "DHCPD: start ping failed (%s)", a);
    ack_lease(c, l, req, OFFER, now() + kOfferHold);
    free_request(c, req);
  }
}

void probe_done(dhcpd_ctx* c, dhcpd_lease* l, int result, const u8* mac) {
  dhcpd_request* req = l->pending;
  l->pending = nullptr;
  l->pending_xid = 0;
  bool free_addr = result == PINGER_GOT_ERROR || (result == PINGER_TIMEOUT && l->addr != own_addr(c)) ||
                   (result == PINGER_GOT_REPLY && !zero_mac(mac) && memcmp(mac, l->hwaddr, 6) == 0);
  if (free_addr) {
    l->reserved = 0;
    ack_lease(c, l, req, OFFER, now() + kOfferHold);
    return free_request(c, req);
  }
  if (result == PINGER_GOT_REPLY || result == PINGER_TIMEOUT) l->reserved_until = now() + kConflictHold;
  if (result != PINGER_ABORT && now() - req->arrival < kRetrySecs) return dhcpdiscover(c, req);
  free_request(c, req);
}

// Results of probes; handled under the lock by whoever can take it.
void dhcp_pinger_result(void* instance, void* lease, void* probe, be32, const u8* mac, int result) {
  auto* c = static_cast<dhcpd_ctx*>(static_cast<dpmod*>(instance)->ctx);
  spin_lock_bh(&c->qlock);
  const u32 n = sizeof c->queue / sizeof c->queue[0];
  if (c->qlen < n) {
    dhcpd_result& r = c->queue[(c->qhead + c->qlen++) % n];
    r.lease = static_cast<dhcpd_lease*>(lease);
    r.probe = u32(reinterpret_cast<uintptr_t>(probe));
    r.result = result;
    memcpy(r.mac, mac, 6);
  }
  spin_unlock_bh(&c->qlock);
  drain(c);
}

bool take_queued(dhcpd_ctx* c, dhcpd_result* out) {
  spin_lock_bh(&c->qlock);
  const bool any = c->qlen != 0;
  if (any) {
    *out = c->queue[c->qhead];
    c->qhead = (c->qhead + 1) % (sizeof c->queue / sizeof c->queue[0]);
    c->qlen--;
  }
  spin_unlock_bh(&c->qlock);
  return any;
}

// A result names its lease by pointer and probe number: one for a lease
// gone or a probe superseded is dropped.
void handle(dhcpd_ctx* c, const dhcpd_result& r) {
  for (dhcpd_lease* l = c->leases; l; l = l->next)
    if (l == r.lease && l->pending && l->probe == r.probe) return probe_done(c, l, r.result, r.mac);
}

void drain(dhcpd_ctx* c) {
  for (;;) {
    spin_lock_bh(&c->qlock);
    const bool empty = c->qlen == 0;
    spin_unlock_bh(&c->qlock);
    if (empty || !spin_trylock_bh(&c->mod->lock)) return;
    dhcpd_result r;
    while (take_queued(c, &r)) handle(c, r);
    spin_unlock_bh(&c->mod->lock);
    tell_owner(c);
  }
}

}  // namespace

namespace {

// --- receive ----------------------------------------------------------------

void clean_hostname(dhcpd_request* r) {
  dhcp_parsed_option* o = &r->opts.opt[12];
  if (!r->parsed || !o->val) return;
  // A trailing NUL marks a client that wants its texts terminated.
  const u32 n = o->len && o->val[o->len - 1] == 0 ? o->len - 1 : o->len;
  for (u32 i = 0; i < n; i++)
    if (o->val[i] >= 128 || o->val[i] < 32 || o->val[i] == 127) o->val[i] = '-';
}

void on_request(dhcpd_ctx* c, dhcpd_request* r) {
  be32 a;
  switch (r->type) {
    case DISCOVER:
      return dhcpdiscover(c, r);
    case REQUEST: {
      if (const dhcp_parsed_option* sid = opt(r, 54))
        if (sid->len != 4 || memcmp(sid->val, &pipe_of(c)->snd4.ipaddr, 4) != 0) break;
      if (!opt_addr(r, 50, &a)) memcpy(&a, r->msg + 12, 4);
      dhcpd_lease* l = lease_at(c, a);
      const dhcp_parsed_option* uid = opt(r, 61);
      if (!l || !in_subnet(c, a) || (!zero_mac(l->hwaddr) && memcmp(l->hwaddr, chaddr(r), 6) != 0) ||
          (l->uid && uid && uid->len == l->uidlen && memcmp(uid->val, l->uid, l->uidlen) != 0))
        send_nak(c, r);
      else
        ack_lease(c, l, r, ACK, 0);
      break;
    }
    case DECLINE:
      // Only the client the address went to can decline it: anyone else's
      // DECLINE would end a running lease or hold a free address.
      if (opt_addr(r, 50, &a))
        if (dhcpd_lease* l = lease_at(c, a); l && !zero_mac(l->hwaddr) && memcmp(l->hwaddr, chaddr(r), 6) == 0) {
          abandon_lease(c, l);
          l->reserved = 1;
          l->reserved_until = now() + kConflictHold;
        }
      break;
    case RELEASE: {
      dhcpd_lease* l = nullptr;
      if (const dhcp_parsed_option* uid = opt(r, 61)) {
        l = find_lease_by_uid_and_hwaddr(c, uid, chaddr(r));
      } else {
        memcpy(&a, r->msg + 12, 4);
        l = lease_at(c, a);
        if (l && memcmp(l->hwaddr, chaddr(r), 6) != 0) l = nullptr;
      }
      if (l) release_lease(c, l);
      break;
    }
    default:
      break;
  }
  free_request(c, r);
}

void dhcpd_rcv_packet(dpmod* mod, sk_buff* skb) {
  auto* c = static_cast<dhcpd_ctx*>(mod->ctx);
  const u32 E = mod->encaplen;
  if (!c || skb->len < E + 28) return dpmod_rcv_packet(mod, skb);
  const u8* ip = skb->data + E;
  const u32 H = u32(ip[0] & 0x0F) * 4;
  if ((ip[0] >> 4) != 4 || H < 20 || skb->len < E + H + 8 || ip[9] != 17 || (get_be16(ip + 6) & 0x1FFF))
    return dpmod_rcv_packet(mod, skb);
  be32 dst;
  memcpy(&dst, ip + 16, 4);
  const datapipe* dp = mod->dp;
  if (dst != dp->snd4.ipaddr && dst != bcast_of(dp) && dst != static_cast<be32>(0xFFFFFFFFu))
    return dpmod_rcv_packet(mod, skb);
  const u8* uh = ip + H;
  if (get_be16(uh + 2) != kServerPort) return dpmod_rcv_packet(mod, skb);
  if (!c->active) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_PROTOCOL_DISABLED);
  auto* r = static_cast<dhcpd_request*>(dpmod_malloc0(mod, sizeof(dhcpd_request)));
  if (!r) return dpmod_rcv_packet_drop(mod, skb, DP_DROP_BY_DHCPD_NOMEM);
  r->skb = skb;
  r->arrival = now();
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) memcpy(r->ethsrc, skb->data + 6, 6);
  // The message ends where the shortest of packet, IP and UDP lengths
  // says; one that claims more than it carries is not parsed at all.
  const u32 tot = get_be16(ip + 2), ulen = get_be16(uh + 4);
  const bool whole = tot >= H + 8 && tot <= skb->len - E && ulen >= 8 && ulen <= tot - H;
  r->msg = uh + 8;
  r->len = whole ? ulen - 8 : 0;
  r->parsed = whole && r->len >= DHCP_OPTIONS_OFFSET &&
              dhcp_parse_options(&dhcpd_dhcp_env, r->msg, r->len, &r->opts) == 0;
  if (!r->parsed) dhcp_free_options(&dhcpd_dhcp_env, &r->opts);
  const dhcp_parsed_option* mt = opt(r, 53);
  r->type = mt && mt->len ? mt->val[0] : 0;
  clean_hostname(r);
  lock(c);
  on_request(c, r);
  unlock(c);
}

void cleanup_timer(void* arg, void*, void*) {
  auto* c = static_cast<dhcpd_ctx*>(arg);
  lock(c);
  CleanupLeases(c, nullptr);
  unlock(c);
}

}  // namespace

// --- /proc ------------------------------------------------------------------

// The views copy under the lock and print without it: printing may sleep.
void dhcpd_procfs_show_config(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* c = static_cast<dhcpd_ctx*>(static_cast<dpmod*>(arg)->ctx);
  char d1[16], d2[16], gw[16];
  lock(c);
  const u32 deflease = c->deflease, maxlease = c->maxlease;
  ip2str(c->dns1, d1);
  ip2str(c->dns2, d2);
  ip2str(c->gateway, gw);
  unlock(c);
  print(pctx, "Default lease time: %lu\n", static_cast<unsigned long>(deflease));
  print(pctx, "Max lease time    : %lu\n", static_cast<unsigned long>(maxlease));
  print(pctx, "DNS server 1      : %s\n", d1);
  print(pctx, "DNS server 2      : %s\n", d2);
  print(pctx, "Gateway           : %s\n", gw);
}

// One line a lock section: the n-th lease with an end, by position (the
// list may change between lines, a lease may go).
void dhcpd_procfs_show_leases(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* c = static_cast<dhcpd_ctx*>(static_cast<dpmod*>(arg)->ctx);
  // MAC, address, seconds, quoted host name (at most 255) and identifier.
  char* line = static_cast<char*>(kmalloc(64 + 255 + 2 * 255 + 8, GFP_KERNEL));
  if (!line) return;
  for (u32 n = 0;; n++) {
    lock(c);
    const u32 t = now();
    const dhcpd_lease* l = c->leases;
    for (u32 k = 0; l; l = l->next)
      if (l->ends && k++ == n) break;
    if (l) {
      const u8* h = l->hwaddr;
      char a[16];
      ip2str(l->addr, a);
      int at = snprintf(line, 64 + 255 + 4, "%02X:%02X:%02X:%02X:%02X:%02X %s %lu \"%s\" ", h[0], h[1], h[2], h[3],
                        h[4], h[5], a, static_cast<unsigned long>(l->ends > t ? l->ends - t : 0),
                        l->hostname ? l->hostname : "");
      for (u32 i = 0; i < l->uidlen && i < 255; i++) at += snprintf(line + at, 3, "%02x", l->uid[i]);
    }
    unlock(c);
    if (!l) break;
    print(pctx, "%s\n", line);
  }
  kfree(line);
}

namespace {

// --- slots ------------------------------------------------------------------

int dhcpd_attach(dpmod* mod) {
  auto* c = static_cast<dhcpd_ctx*>(mod->ctx);
  c->mod = mod;
  c->deflease = 86400;
  c->maxlease = 172800;
  spin_lock_init(&c->qlock);
  dpmod_register_procfs(mod, "config", dhcpd_procfs_show_config);
  dpmod_register_procfs(mod, "leases", dhcpd_procfs_show_leases);
  return 0;
}

void dhcpd_detach(dpmod* mod) {
  auto* c = static_cast<dhcpd_ctx*>(mod->ctx);
  ctimer_free_internal(&c->cleanup, CTIMER_KIND_DPTIMER);
  lock(c);
  for (dhcpd_lease* l = c->leases; l; l = l->next) abort_probe(c, l);
  spin_unlock_bh(&mod->lock);
  drain(c);  // the aborts
  while (dhcpd_lease* l = c->leases) {
    c->leases = l->next;
    free_lease(c, l);
  }
  tell_owner(c);
  c->active = 0;
}

dp_module_struct dhcpd_module = {
    .name = "dhcpd",
    .ctxsize = sizeof(dhcpd_ctx),
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = dhcpd_attach,
    .detach = dhcpd_detach,
    .flush = nullptr,
    .snd_packet = nullptr,
    .snd_frag = nullptr,
    .snd_fragquery = nullptr,
    .rcv_packet = dhcpd_rcv_packet,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

dhcpd_ctx* server(datapipe* dp, const char* op) {
  dhcpd_ctx* c = ctx_of(dp);
  if (!c && op) dpenv_errmsg("%s: no dhcpd module pushed on this pipe", op);
  return c;
}

}  // namespace

dp_module_struct* dhcpd_module_desc = &dhcpd_module;

int dp_dhcpd_set_times(datapipe* dp, u32 deflease, u32 maxlease) {
  dhcpd_ctx* c = server(dp, __func__);
  if (!c) return -1;
  lock(c);
  c->deflease = deflease;
  c->maxlease = maxlease;
  unlock(c);
  return 0;
}

int dp_dhcpd_set_dnsservers(datapipe* dp, be32 first, be32 second) {
  dhcpd_ctx* c = server(dp, __func__);
  if (!c) return -1;
  lock(c);
  c->dns1 = first;
  c->dns2 = second;
  unlock(c);
  return 0;
}

int dp_dhcpd_set_gateway(datapipe* dp, be32 gw) {
  dhcpd_ctx* c = server(dp, nullptr);
  if (!c) return -1;
  lock(c);
  c->gateway = gw;
  unlock(c);
  return 0;
}

int dp_dhcpd_set_callbacks(datapipe* dp, void (*ack)(be32, const char*), void (*release)(be32, const char*)) {
  dhcpd_ctx* c = server(dp, nullptr);
  if (!c) return -1;
  lock(c);
  c->ackcb = ack;
  c->releasecb = release;
  unlock(c);
  return 0;
}

int dp_dhcpd_set_range(datapipe* dp, be32 first, u32 count) {
  dhcpd_ctx* c = server(dp, nullptr);
  if (!c) return -1;
  char f[16], a[16], m[16];
  ip2str(first, f);
  if (!in_subnet(c, first)) {
    ip2str(own_addr(c), a);
    ip2str(netmask(c), m);
    dpenv_errmsg("dp_dhcpd_set_range: start of range %s not in subnet %s/%s", f, a, m);
    return -1;
  }
  if (first == bcast(c)) {
    dpenv_errmsg("dp_dhcpd_set_range: start of range %s is broadcast", f);
    return -1;
  }
  if (count == 0) {
    dpenv_errmsg("dp_dhcpd_set_range: number of addresses is 0, skipping");
    return -1;
  }
  const u32 lo = be32_to_cpu(first);
  u32 hi = lo + (count > kMaxLeases ? kMaxLeases : count) - 1;
  if (hi >= be32_to_cpu(bcast(c)) || hi < lo) hi = be32_to_cpu(bcast(c)) - 1;
  lock(c);
  // Leases outside the new range go; a probe of one is stopped first and
  // its result, queued, finds the lease gone.
  for (dhcpd_lease** link = &c->leases; *link;) {
    dhcpd_lease* l = *link;
    const u32 h = be32_to_cpu(l->addr);
    if (h >= lo && h <= hi) {
      link = &l->next;
      continue;
    }
    abort_probe(c, l);
    *link = l->next;
    free_lease(c, l);
  }
  for (u32 h = lo; h <= hi; h++) {
    dhcpd_lease** link = &c->leases;
    while (*link && be32_to_cpu((*link)->addr) < h) link = &(*link)->next;
    if (*link && be32_to_cpu((*link)->addr) == h) continue;
    auto* l = static_cast<dhcpd_lease*>(dpmod_malloc0(c->mod, sizeof(dhcpd_lease)));
    if (!l) break;
    l->addr = cpu_to_be32(h);
    l->next = *link;
    *link = l;
  }
  unlock(c);
  return 0;
}

int dp_dhcpd_activate(datapipe* dp) {
  dhcpd_ctx* c = server(dp, __func__);
  if (!c) return -1;
  lock(c);
  c->srv_dns1 = c->dns1;
  c->srv_dns2 = c->dns2;
  c->srv_gw = c->gateway;
  c->srv_mask = netmask(c);
  c->srv_bcast = bcast(c);
  c->active = 1;
  unlock(c);
  dptimer_setup(&c->cleanup, CTIMER_FLAG_PERIODIC, kCleanupSecs, 1, cleanup_timer, c, nullptr, nullptr);
  return 0;
}

int dp_walk_dhcpleases(datapipe* dp, int (*fn)(const u8* hw, be32 addr, const u8* uid, u32 uidlen,
                                               const char* hostname, u32 left)) {
  dhcpd_ctx* c = server(dp, nullptr);
  if (!c) return -1;
  int rc = 0;
  lock(c);
  const u32 t = now();
  for (const dhcpd_lease* l = c->leases; l; l = l->next)
    if (!(l->flags & LEASE_ABANDONED) && l->ends && !zero_mac(l->hwaddr))
      rc = fn(l->hwaddr, l->addr, l->uid, l->uidlen, l->hostname, l->ends > t ? l->ends - t : 0);
  unlock(c);
  return rc;
}
