// The GRE tunnel modules "gre4" and "gre6": Ethernet tunnels (transparent
// bridging, optionally VLAN-tagged, with a DHCPv4 relay agent option on the
// clients' requests) and IP tunnels to named servers over the pipe they sit
// in, with the servers' addresses and their dead-peer detection.
//
// Both instances share one context of the pipe (dp->gre), made by the first
// attach and freed by the last detach.
//
// Locking: the context's bottom-half lock guards the server, tunnel and
// address lists, the address hash, the learning tables, every address's
// DPD words and the active address. The send and receive paths, the DPD
// timers and the ping results take it around each walk or change of those;
// the owner's callbacks, the pingers and the packet hand-offs run with it
// released. What they use after the release (a tunnel, a server's tunnel
// list) is read inside an RCU read section, and a tunnel is freed only
// after a grace period. Addresses that go are parked on the context's
// retired list, their timer and ping are stopped without the lock, then
// they are freed; a ping result finds its address again by pointer and
// token before it touches it.
#include "vpn/gre.h"

#include <cstdio>
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "datapipe/skbsupport.h"
#include "platform/random.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/cratelimit.h"
#include "support/ctimer.h"
#include "vpn/vpn_ops.h"

namespace {

// Both module tables below point to these same handlers, which tell the two instances apart by
// mod->chainkind.
int gre_attach(dpmod* mod);
void gre_detach(dpmod* mod);
void gre_snd_packet(dpmod* mod, sk_buff* skb);
void gre_rcv_packet(dpmod* mod, sk_buff* skb);
int gre_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);

// ctxsize is 0 because an instance has no private state: the context hangs on the pipe and is
// shared with gre6.
dp_module_struct gre4_module = {
    .name = "gre4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = gre_attach,
    .detach = gre_detach,
    .snd_packet = gre_snd_packet,
    .rcv_packet = gre_rcv_packet,
    .rcv_fragquery = gre_rcv_fragquery,
};

dp_module_struct gre6_module = {
    .name = "gre6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = gre_attach,
    .detach = gre_detach,
    .snd_packet = gre_snd_packet,
    .rcv_packet = gre_rcv_packet,
    .rcv_fragquery = gre_rcv_fragquery,
};

}  // namespace

// The pointers have external linkage, while the tables they point to stay local to this file.
dp_module_struct* gre4_module_desc = &gre4_module;
dp_module_struct* gre6_module_desc = &gre6_module;

namespace {

constexpr u32 kBuckets = 32;
// In seconds since the last use. Old entries are not swept by a timer; learn() removes them when
// it walks their bucket.
constexpr u32 kLearnAge = 300;
// Learning entries of one server: LAN stations may send from any number of
// source addresses.
constexpr u32 kLearnMax = 4096;
// The option's length byte covers the circuit id, 17 characters of MAC address text and two 2-byte
// sub-option headers: 234 + 17 + 4 = 255.
constexpr u32 kCircuitIdMax = 234;
constexpr u16 kProtoTeb = 0x6558;
constexpr u16 kProtoIp = 0x0800;
constexpr u8 kIpprotoGre = 47;

// The values index the name table in gre_dpd_state2str, so a new state needs a name at the same
// place there.
enum : u32 { DPD_FREE, DPD_DISCONNECTED, DPD_DEAD, DPD_DEAD_CHECK, DPD_ALIVE_CHECK, DPD_ALIVE };
enum : u8 { TUNNEL_IP = 0, TUNNEL_ETHER = 1 };
// Notices for the owners, collected under the lock, delivered after it.
enum : u32 { NOTE_MTU = 1, NOTE_DEAD = 2, NOTE_ALIVE = 4 };

}  // namespace

struct gre_server;

// One host known to be behind our end of a tunnel. The tunnel pointer holds no reference, so
// entries must be dropped under the lock in the same step that unlinks their tunnel.
struct gre_learned_entry {
  gre_learned_entry* next;
  gre_tunnel* tunnel;
  u32 seen;
  u8 key[6];  // MAC address, or IPv4 address in the first four bytes
};

// Owned by the server's list from add_tunnel until dp_gre_del or the last detach. The name and
// circuit id are private copies freed with it, while ctx belongs to the owner and is just handed
// back to the callbacks.
struct gre_tunnel {
  gre_tunnel* next;
  char* name;
  u8* circuit_id;
  u32 circuit_id_len;
  u8 type;
  gre_server* server;
  u16 vlanid;
  gre_tunnel_callbacks cbs;
  void* ctx;
  u32 tx_pkts;
  u64 tx_bytes;
  u32 rx_pkts;
  u64 rx_bytes;
};

// Sits on two lists at once, its server's by next and a hash bucket by hnext; once retired, next
// links it into the context's retired list instead. Bit 0 of mark means "not named again since
// change_begin".
struct gre_server_address {
  gre_server_address* next;
  gre_server_address* hnext;
  gre_server* server;
  u8 family;
  u16 mark;
  u8 addr[16];
  u8 pending;
  u32 state;
  ctimer* timer;
  u32 failed;
  u32 lastrcv;
  u32 lastsnd;
  // Pinger work left for after the lock: a ping to send, one to abort.
  u8 want_ping;
  u8 want_abort;
  u32 token;  // of the pending ping
};

// All but npings are in seconds, and a zero time arms no timer.
struct gre_dpd_params {
  u32 inactivity, replywait, npings, period;
};

// addrs is kept in the order of adding, which is also the order of preference when an address is
// selected. active points into that list or is null, and while it is null sends fail.
struct gre_server {
  gre_server* next;
  char* name;
  gre_context* ctx;
  gre_server_address* addrs;
  gre_server_address* active;
  gre_tunnel* tunnels;
  gre_learned_entry* learned[kBuckets];
  gre_dpd_params dpd;
  u32 state;
  u32 nlearned;
  u32 notes;  // NOTE_*
};

struct gre_context {
  u32 allow_netbios;
  spinlock_t lock;
  gre_server* servers;
  datapipe* dp;
  dpmod* gre4;
  dpmod* gre6;
  gre_server_address* hash[kBuckets];
  gre_server_address* retired;  // unlinked, timer and ping still to stop (linked by next)
  u32 tokens;
};

namespace {

cmsglimit gre_msgs = CMSGLIMIT_INIT(gre_msgs, 10, 5, 10);

const gre_ping_ops kRealPingers = {dp_snd_ping, dp_ping_abort, dp_snd_ping6, dp_ping6_abort};
// Tests can swap the pingers with gre_set_ping_ops, so the calls go through this pointer.
const gre_ping_ops* g_pingers = &kRealPingers;

u32 now_secs() { return ctimer_elapsedsecs(); }
const char* pipe_name(const datapipe* dp) { return dp && dp->name ? dp->name : ""; }
// Pairs with the release store in gre_attach, so whoever sees the pointer also sees the lock and
// the pipe set up.
gre_context* ctx_of(datapipe* dp) { return __atomic_load_n(&dp->gre, __ATOMIC_ACQUIRE); }
// Null while no instance of that family is attached, so callers must test the result.
dpmod* inst(gre_context* c, u8 family) { return READ_ONCE(family == 4 ? c->gre4 : c->gre6); }

// ---------------------------------------------------------------------------
// Hashes and address texts.

u32 hash_step(u32 h, u8 b) {
  const u32 t = h + b;
  h = t + 1024u * t;
  return h + (h >> 6);
}
u32 hash_ipv4(const u8* a) {
  u32 h = 0;
  for (int i = 3; i >= 0; i--) h = hash_step(h, a[i]);
  return h % kBuckets;
}
u32 hash_addr(u8 family, const u8* a) {
  if (family == 4) return hash_ipv4(a);
  u32 h = 0;
  // An IPv6 address is hashed by its first four bytes alone. Addresses with the same /32 prefix
  // share a bucket, and lookup_addr separates them by comparing all 16 bytes.
  for (int i = 0; i < 4; i++) h = hash_step(h, a[i]);
  return h % kBuckets;
}
u32 hash_mac(const u8* m) {
  u32 h = 0;
  for (int i = 0; i < 6; i++) h = hash_step(h, m[i]);
  return h % kBuckets;
}

// buf must hold DP_ADDRSTR_LEN bytes. The result may be used just until buf is written again.
const char* addr2str(const gre_server_address* a, char* buf) {
  if (a->family == 6) return ip6addr2str_buf(a->addr, buf);
  snprintf(buf, DP_ADDRSTR_LEN, "%u.%u.%u.%u", a->addr[0], a->addr[1], a->addr[2], a->addr[3]);
  return buf;
}

// ---------------------------------------------------------------------------
// Servers, addresses, the dead-peer detection. Everything here runs under
// the context's lock unless it says otherwise.

bool usable(gre_context* c, const gre_server_address* a) {
  dpmod* m = inst(c, a->family);
  if (!m) return false;
  datapipe* dp = c->dp;
  dpmodchain* chain = a->family == 4 ? &dp->ipv4chain : &dp->ipv6chain;
  if (dpmodchain_get_connstatus(chain) != DP_CONN_CONNECTED) return false;
  // An address under re-check still counts as usable, so traffic stays on it until enough pings
  // have failed to call it dead.
  return a->state == DPD_ALIVE_CHECK || a->state == DPD_ALIVE;
}

gre_server* find_server(gre_context* c, const char* name) {
  for (gre_server* s = c->servers; s; s = s->next)
    if (!strcmp(s->name, name)) return s;
  return nullptr;
}

// Four passes, each the first address that qualifies: usable from the
// start, usable from the head, an instance of its family from the start,
// one from the head.
int select_srvaddr(gre_server* s, gre_server_address* start) {
  gre_context* c = s->ctx;
  // Without a start address an existing choice is kept; passing one asks for a new choice
  // beginning there.
  if (s->active && !start) return 0;
  gre_server_address* pick = nullptr;
  for (int pass = 0; pass < 4 && !pick; pass++) {
    const bool from_start = pass == 0 || pass == 2;
    if (from_start && !start) continue;
    // The last two passes accept an address not known to be alive, as long as its family has an
    // instance. This gives a fresh server an address to send to before the first ping is answered.
    for (gre_server_address* a = from_start ? start : s->addrs; a && !pick; a = a->next)
      if (pass < 2 ? usable(c, a) : inst(c, a->family) != nullptr) pick = a;
  }
  if (!pick) return -1;
  s->active = pick;
  // The idle time in dpd_timer is counted from here too: with an inactivity of 30 and a choice
  // made at 1000, lastrcv is 999 and the check falls due at 1029.
  pick->lastrcv = now_secs() - 1;
  s->notes |= NOTE_MTU;
  return 0;
}

void check_srv(gre_server* s) {
  gre_context* c = s->ctx;
  u32 n = 0;
  // The server is alive when at least one address is usable. This must run after the address has
  // its new state, since usable() reads it.
  for (gre_server_address* a = s->addrs; a; a = a->next)
    if (usable(c, a)) n++;
  if (!n) {
    s->active = nullptr;
    if (s->state != DPD_DEAD) {
      s->state = DPD_DEAD;
      // A new notice cancels an opposite one not yet delivered, so owners hear of the latest
      // change and not of both.
      s->notes = (s->notes & ~NOTE_ALIVE) | NOTE_DEAD;
    }
    return;
  }
  // Starting at the address that just failed makes the search go on to the ones behind it before
  // it falls back to the head of the list.
  if (!s->active || !usable(c, s->active)) select_srvaddr(s, s->active ? s->active : s->addrs);
  if (s->state != DPD_ALIVE) {
    s->state = DPD_ALIVE;
    s->notes = (s->notes & ~NOTE_DEAD) | NOTE_ALIVE;
  }
}

void dpd_timer(void* arg1, void* arg2, void*);

void arm(gre_server_address* a, u32 secs) {
  // Zero seconds means no timer, so an inactivity of 0 switches off the idle checks of a live
  // address.
  if (!secs) return;
  gre_context* c = a->server->ctx;
  if (dptimer_setup(&a->timer, 0, secs, 1, dpd_timer, c, a, nullptr) < 0)
    dpenv_errmsg_limited(&gre_msgs, "%s: gre: dpd timer failed", pipe_name(c->dp));
}

// The ping itself goes out after the lock (run_work).
void trigger_check(gre_server_address* a) {
  // While a ping is out, its result will decide; a second one would replace the token and make the
  // first reply look stale.
  if (a->pending) return;
  a->want_ping = 1;
}

void set_state(gre_server_address* a, u32 state) {
  gre_server* s = a->server;
  // Every state change cancels the ping in flight. With pending cleared, a late result is ignored
  // by ping_result, and the abort itself waits for run_work because pingers are not called under
  // the lock.
  if (a->pending) {
    a->pending = 0;
    a->want_abort = 1;
  }
  a->want_ping = 0;
  ctimer_unsetup_internal(&a->timer, CTIMER_KIND_DPTIMER);
  const u32 prev = a->state;
  switch (state) {
    case DPD_FREE:
      a->state = DPD_FREE;
      break;
    case DPD_DISCONNECTED:
      a->state = state;
      check_srv(s);
      break;
    case DPD_DEAD:
      a->state = state;
      if (prev == DPD_FREE)
        trigger_check(a);
      else
        arm(a, s->dpd.period);
      check_srv(s);
      break;
    case DPD_DEAD_CHECK:
    case DPD_ALIVE_CHECK:
      a->state = state;
      // Two things drive a check: the ping requested on the next line, and this timer, which asks
      // for another if none is pending by then.
      arm(a, s->dpd.period);
      trigger_check(a);
      break;
    case DPD_ALIVE:
      a->state = state;
      check_srv(s);
      arm(a, s->dpd.inactivity);
      break;
    default:
      break;
  }
}

void unlink_address(gre_context* c, gre_server_address* a) {
  gre_server* s = a->server;
  // The address must be off both lists before it is retired: next is reused for the retired list,
  // and lookups must not find it any more.
  for (gre_server_address** l = &s->addrs; *l; l = &(*l)->next)
    if (*l == a) {
      *l = a->next;
      break;
    }
  for (gre_server_address** l = &c->hash[hash_addr(a->family, a->addr)]; *l; l = &(*l)->hnext)
    if (*l == a) {
      *l = a->hnext;
      break;
    }
  if (s->active == a) s->active = nullptr;
  // Stops the timer and turns a pending ping into want_abort, which free_retired carries out, as
  // pinger_step walks just the servers' lists. It does not choose a new active address; the caller
  // has to.
  set_state(a, DPD_FREE);
  a->next = c->retired;
  c->retired = a;
}

gre_server_address* lookup_addr(gre_context* c, u8 family, const u8* addr) {
  // Both families share the buckets, so the family is compared as well, and just 4 bytes of an
  // IPv4 address are meaningful.
  for (gre_server_address* a = c->hash[hash_addr(family, addr)]; a; a = a->hnext)
    if (a->family == family && !memcmp(a->addr, addr, family == 4 ? 4 : 16)) return a;
  return nullptr;
}

// The address if it still is one of the context's.
gre_server_address* still_there(gre_context* c, const gre_server_address* p) {
  // Compares pointers without following p, which may already be freed.
  for (gre_server* s = c->servers; s; s = s->next)
    for (gre_server_address* a = s->addrs; a; a = a->next)
      if (a == p) return a;
  return nullptr;
}

void ping4_result(void* arg1, void* arg2, void* arg3, be32, const u8*, int result);
void ping6_result(void* arg1, void* arg2, void* arg3, const u8*, const u8*, int result);
void run_work(gre_context* c);

// ---------------------------------------------------------------------------
// Work after the lock: pings to send or abort, retired addresses, the
// owners' notices. Runs without the lock.

void ping_abort(gre_context* c, u8 family, const u8* addr) {
  if (family == 4) {
    be32 a;
    memcpy(&a, addr, 4);
    g_pingers->abort4(c->dp, a);
  } else {
    g_pingers->abort6(c->dp, addr);
  }
}

// One pinger call: true when there was one to make.
bool pinger_step(gre_context* c) {
  u8 family = 0, addr[16];
  bool send = false;
  gre_server_address* who = nullptr;
  u32 token = 0, wait = 0;
  spin_lock_bh(&c->lock);
  // Takes one address per call and copies what the ping needs, since the lock must be released for
  // the pinger and the address may be gone by the time it is called.
  for (gre_server* s = c->servers; s && !who; s = s->next)
    for (gre_server_address* a = s->addrs; a && !who; a = a->next)
      if (a->want_abort || a->want_ping) {
        who = a;
        family = a->family;
        memcpy(addr, a->addr, 16);
        // An abort goes before a new ping to the same address. When both are wanted, the next
        // round finds want_ping still set and sends it.
        if (a->want_abort) {
          a->want_abort = 0;
        } else {
          a->want_ping = 0;
          // Set before the pinger is called, so a result that arrives before the call returns
          // already finds a matching pending ping and token.
          a->pending = 1;
          a->token = token = ++c->tokens;
          wait = s->dpd.replywait;
          send = true;
        }
      }
  spin_unlock_bh(&c->lock);
  if (!who) return false;
  if (!send) {
    ping_abort(c, family, addr);
    return true;
  }
  void* tok = reinterpret_cast<void*>(uintptr_t(token));
  int r;
  if (family == 4) {
    be32 a;
    memcpy(&a, addr, 4);
    r = g_pingers->ping4(c->dp, a, wait, ping4_result, c, who, tok);
  } else {
    r = g_pingers->ping6(c->dp, addr, wait, ping6_result, c, who, tok);
  }
  if (r < 0) {
    spin_lock_bh(&c->lock);
    // The ping could not be sent, so no result will clear pending. The token test leaves alone a
    // newer ping that was started in the meantime.
    gre_server_address* a = still_there(c, who);
    if (a && a->pending && a->token == token) a->pending = 0;
    spin_unlock_bh(&c->lock);
  }
  return true;
}

void free_retired(gre_context* c) {
  for (;;) {
    // Takes one address at a time off the list, so that its timer and ping can be stopped with the
    // lock released; the timer's handler takes that same lock.
    spin_lock_bh(&c->lock);
    gre_server_address* a = c->retired;
    if (a) c->retired = a->next;
    spin_unlock_bh(&c->lock);
    if (!a) return;
    ctimer_free_internal(&a->timer, CTIMER_KIND_DPTIMER);
    if (a->want_abort) ping_abort(c, a->family, a->addr);
    kfree(a);
  }
}

u16 path_mtu(gre_context* c, u8 family) {
  datapipe* dp = c->dp;
  // Takes off the outer IP header and the 4-byte GRE header: 20 + 4 for IPv4, 40 + 4 for IPv6. A
  // send MTU of 1500 leaves 1476.
  const int base = family == 4 ? int(dp_get_snd_mtu(dp)) - 24 : int(dp_get_ipv6_mtu(dp)) - 44;
  return u16(base);
}

u16 tunnel_mtu(const gre_tunnel* t, u16 base) {
  if (t->type != TUNNEL_ETHER) return base;
  // An Ethernet tunnel also carries the inner MAC header, 14 bytes or 18 with a VLAN tag, so 1476
  // becomes 1462 or 1458.
  return u16(base - (t->vlanid ? 18 : 14));
}

void deliver_notes(gre_context* c) {
  rcu_read_lock_bh();
  for (gre_server* s = READ_ONCE(c->servers); s; s = READ_ONCE(s->next)) {
    // Notices are taken and cleared in one step. A change that comes while the callbacks run sets
    // them again, and its own run_work delivers it.
    spin_lock_bh(&c->lock);
    const u32 notes = s->notes;
    s->notes = 0;
    const u32 state = s->state;
    const u8 family = s->active ? s->active->family : 0;
    spin_unlock_bh(&c->lock);
    if (!notes) continue;
    const u16 base = family ? path_mtu(c, family) : 0;
    for (gre_tunnel* t = READ_ONCE(s->tunnels); t; t = READ_ONCE(t->next)) {
      // Without an active address the family is 0 and there is no path to measure, so the MTU
      // notice is dropped; choosing an address later raises a new one.
      if ((notes & NOTE_MTU) && family) {
        const u16 mtu = tunnel_mtu(t, base);
        if (t->cbs.set_ip4_mtu) t->cbs.set_ip4_mtu(t->ctx, mtu);
        if (t->cbs.set_ip6_mtu) t->cbs.set_ip6_mtu(t->ctx, mtu);
      }
    }
    // The last change decides: a server that died and came back within
    // one step was alive before and is again.
    if ((notes & NOTE_DEAD) && state == DPD_DEAD)
      for (gre_tunnel* t = READ_ONCE(s->tunnels); t; t = READ_ONCE(t->next))
        if (t->cbs.srv_dead) t->cbs.srv_dead(t->ctx);
    if ((notes & NOTE_ALIVE) && state == DPD_ALIVE)
      for (gre_tunnel* t = READ_ONCE(s->tunnels); t; t = READ_ONCE(t->next))
        if (t->cbs.srv_alive) t->cbs.srv_alive(t->ctx);
  }
  rcu_read_unlock_bh();
}

void run_work(gre_context* c) {
  // Callers must have released the lock. Notices come last, after the pending pings were started
  // and the retired addresses freed.
  free_retired(c);
  while (pinger_step(c)) {
  }
  deliver_notes(c);
}

// ---------------------------------------------------------------------------
// Timer and ping results (no lock held on entry).

void dpd_timer(void* arg1, void* arg2, void*) {
  auto* c = static_cast<gre_context*>(arg1);
  auto* a = static_cast<gre_server_address*>(arg2);
  spin_lock_bh(&c->lock);
  switch (a->state) {
    case DPD_DEAD:
      set_state(a, DPD_DEAD_CHECK);
      break;
    case DPD_DEAD_CHECK:
    case DPD_ALIVE_CHECK:
      trigger_check(a);
      break;
    case DPD_ALIVE: {
      // Receiving does not touch the timer; it just updates lastrcv, and the timer waits for the
      // rest. With lastrcv 100 and inactivity 30, a timer firing at 120 is armed again for 10
      // seconds. The signed difference stays right when the clock wraps.
      const u32 now = now_secs(), until = a->lastrcv + a->server->dpd.inactivity;
      if (s32(now - until) < 0)
        arm(a, until - now);
      else
        set_state(a, DPD_ALIVE_CHECK);
      break;
    }
    // No timer is armed in the free and disconnected states. The state is copied before the lock
    // is released, and the message is written without it.
    default: {
      const u32 st = a->state;
      spin_unlock_bh(&c->lock);
      dpenv_errmsg("dpgre_dpd_timer fired in state %s ???", gre_dpd_state2str(st));
      return;
    }
  }
  spin_unlock_bh(&c->lock);
  run_work(c);
}

void ping_result(void* arg1, void* arg2, void* arg3, int result) {
  auto* c = static_cast<gre_context*>(arg1);
  const u32 token = u32(reinterpret_cast<uintptr_t>(arg3));
  spin_lock_bh(&c->lock);
  gre_server_address* a = still_there(c, static_cast<gre_server_address*>(arg2));
  if (!a || !a->pending || a->token != token) {
    // Aborted by a state change, or the address is gone.
    spin_unlock_bh(&c->lock);
    return;
  }
  a->pending = 0;
  if (result == PINGER_GOT_REPLY) {
    // Any answer, also one from an address thought dead, brings it to alive, and check_srv then
    // revives the server if need be.
    a->lastrcv = now_secs();
    set_state(a, DPD_ALIVE);
  } else {
    a->failed++;
    if (a->state == DPD_DEAD_CHECK || a->state == DPD_ALIVE_CHECK) {
      // With npings 3, the first two failures start the check again and the third marks the
      // address dead and resets the count.
      if (a->failed >= a->server->dpd.npings) {
        a->failed = 0;
        set_state(a, DPD_DEAD);
      } else {
        // Entering the same state again is what rearms the timer and asks for the next ping.
        set_state(a, a->state);
      }
    }
  }
  spin_unlock_bh(&c->lock);
  run_work(c);
}

void ping4_result(void* arg1, void* arg2, void* arg3, be32, const u8*, int result) {
  ping_result(arg1, arg2, arg3, result);
}
void ping6_result(void* arg1, void* arg2, void* arg3, const u8*, const u8*, int result) {
  ping_result(arg1, arg2, arg3, result);
}

// ---------------------------------------------------------------------------
// Chain notifiers.

void family_event(dpmod* mod, u32 state) {
  gre_context* c = ctx_of(mod->dp);
  if (!c) return;
  // Each instance speaks for its own family, so losing IPv6 leaves the IPv4 addresses of the same
  // server alone.
  const u8 family = mod->chainkind == DP_CHAIN_IPV6 ? 6 : 4;
  spin_lock_bh(&c->lock);
  for (gre_server* s = c->servers; s; s = s->next)
    for (gre_server_address* a = s->addrs; a; a = a->next)
      if (a->family == family) set_state(a, state);
  spin_unlock_bh(&c->lock);
  run_work(c);
}
// After a reconnect nothing is assumed about the servers: all addresses of the family must answer
// a ping before they count as usable.
void on_connected(dpmod* mod) { family_event(mod, DPD_DEAD_CHECK); }
void on_disconnected(dpmod* mod) { family_event(mod, DPD_DISCONNECTED); }
void on_mtu(dpmod* mod) {
  gre_context* c = ctx_of(mod->dp);
  if (!c) return;
  spin_lock_bh(&c->lock);
  // Just marks the servers; deliver_notes works out the new values from the pipe after the lock is
  // released.
  for (gre_server* s = c->servers; s; s = s->next) s->notes |= NOTE_MTU;
  spin_unlock_bh(&c->lock);
  run_work(c);
}

// ---------------------------------------------------------------------------
// /proc files.

gre_context* file_ctx(void* arg) { return ctx_of(static_cast<dpmod*>(arg)->dp); }

void show_config(void* arg, cprocfs_print_fn print, void* p) {
  gre_context* c = file_ctx(arg);
  if (!c) return;
  // Held over the whole listing, so servers and addresses cannot be unlinked while they are
  // printed. The other listings do the same.
  SpinLockBh g(&c->lock);
  print(p, "allow_netbios: %u\n", c->allow_netbios);
  for (gre_server* s = c->servers; s; s = s->next)
    print(p, "%s: inact %lu replywait %lu npings %u period %lu\n", s->name, (unsigned long)s->dpd.inactivity,
          (unsigned long)s->dpd.replywait, s->dpd.npings, (unsigned long)s->dpd.period);
}

void print_tunnel_kind(cprocfs_print_fn print, void* p, const gre_tunnel* t) {
  if (t->type != TUNNEL_ETHER)
    print(p, "   tunnel %s (ip)", t->name);
  else if (t->vlanid)
    print(p, "   tunnel %s (ether, vlan %hu)", t->name, t->vlanid);
  else
    print(p, "   tunnel %s (ether)", t->name);
}

void show_servers(void* arg, cprocfs_print_fn print, void* p) {
  gre_context* c = file_ctx(arg);
  if (!c) return;
  SpinLockBh g(&c->lock);
  const u32 now = now_secs();
  char buf[DP_ADDRSTR_LEN];
  for (gre_server* s = c->servers; s; s = s->next) {
    print(p, "%s: %s\n", s->name, gre_dpd_state2str(s->state));
    for (gre_server_address* a = s->addrs; a; a = a->next) {
      print(p, "   %c%s %s (%u)\n", a == s->active ? '*' : ' ', addr2str(a, buf), gre_dpd_state2str(a->state),
            a->failed);
      // Zero stands for "never" here, both for receiving and for sending.
      if (a->lastrcv)
        print(p, "    lastrcv %lus", (unsigned long)(now - a->lastrcv));
      else
        print(p, "    lastrcv never");
      if (a->lastsnd)
        print(p, " lastsnd %lus", (unsigned long)(now - a->lastsnd));
      else
        print(p, " lastsnd never");
      print(p, "\n");
    }
    for (gre_tunnel* t = s->tunnels; t; t = t->next) {
      print_tunnel_kind(print, p, t);
      print(p, "\n");
    }
  }
}

void age2str(u32 s, char* out, size_t n) {
  // The limits belong to the smaller unit: 60 gives "60 seconds", 61 gives "01:01 minutes", and
  // 3661 gives "01:01:01 hours".
  if (s <= 60)
    snprintf(out, n, "%d seconds", int(s));
  else if (s <= 3600)
    snprintf(out, n, "%02d:%02d minutes", int(s / 60), int(s % 60));
  else if (s <= 86400)
    snprintf(out, n, "%02d:%02d:%02d hours", int(s / 3600), int(s / 60 % 60), int(s % 60));
  else
    snprintf(out, n, "%lu days", (unsigned long)(s / 86400));
}

void show_tunnels(void* arg, cprocfs_print_fn print, void* p) {
  gre_context* c = file_ctx(arg);
  if (!c) return;
  SpinLockBh g(&c->lock);
  const u32 now = now_secs();
  for (gre_server* s = c->servers; s; s = s->next) {
    if (!s->tunnels) continue;
    print(p, "%s:\n", s->name);
    for (gre_tunnel* t = s->tunnels; t; t = t->next) {
      print_tunnel_kind(print, p, t);
      u32 n = 0;
      // Entries are stored per server and not per tunnel, so all buckets are searched for those of
      // this tunnel. They are printed three to a line.
      for (u32 b = 0; b < kBuckets; b++)
        for (gre_learned_entry* e = s->learned[b]; e; e = e->next) {
          if (e->tunnel != t) continue;
          char key[DP_ADDRSTR_LEN], age[32];
          if (t->type == TUNNEL_ETHER)
            snprintf(key, sizeof key, "%02x:%02x:%02x:%02x:%02x:%02x", e->key[0], e->key[1], e->key[2], e->key[3],
                     e->key[4], e->key[5]);
          else
            snprintf(key, sizeof key, "%u.%u.%u.%u", e->key[0], e->key[1], e->key[2], e->key[3]);
          age2str(now - e->seen, age, sizeof age);
          print(p, "%s%s (%s)", n % 3 == 0 ? "\n     " : ", ", key, age);
          n++;
        }
      print(p, "\n");
    }
  }
}

void show_tstats(void* arg, cprocfs_print_fn print, void* p) {
  gre_context* c = file_ctx(arg);
  if (!c) return;
  SpinLockBh g(&c->lock);
  for (gre_server* s = c->servers; s; s = s->next)
    for (gre_tunnel* t = s->tunnels; t; t = t->next)
      print(p, "%s: RX %lu:%llu TX %lu:%llu\n", t->name, (unsigned long)READ_ONCE(t->rx_pkts),
            (unsigned long long)READ_ONCE(t->rx_bytes), (unsigned long)READ_ONCE(t->tx_pkts),
            (unsigned long long)READ_ONCE(t->tx_bytes));
}

// ---------------------------------------------------------------------------
// Attach and detach.

void free_tunnel(gre_tunnel* t) {
  kfree(t->name);
  kfree(t->circuit_id);
  kfree(t);
}

void drop_learned_of(gre_server* s, const gre_tunnel* t) {
  // A null t drops all entries of the server; otherwise just those that lead to t go.
  for (u32 b = 0; b < kBuckets; b++)
    for (gre_learned_entry** l = &s->learned[b]; *l;) {
      gre_learned_entry* e = *l;
      if (t && e->tunnel != t) {
        l = &e->next;
        continue;
      }
      *l = e->next;
      s->nlearned--;
      kfree(e);
    }
}

int gre_attach(dpmod* mod) {
  datapipe* dp = mod->dp;
  gre_context* c = ctx_of(dp);
  // Whichever instance attaches first makes the context, and the second finds it on the pipe.
  if (!c) {
    c = static_cast<gre_context*>(kzalloc(sizeof(gre_context), GFP_KERNEL));
    if (!c) {
      dpmod_errmsg(mod, "gre: alloc context failed");
      return -1;
    }
    spin_lock_init(&c->lock);
    c->dp = dp;
    // Published last, once the lock and the pipe pointer are in place.
    __atomic_store_n(&dp->gre, c, __ATOMIC_RELEASE);
  }
  c->allow_netbios = 0;
  if (mod->chainkind == DP_CHAIN_IPV6)
    WRITE_ONCE(c->gre6, mod);
  else
    WRITE_ONCE(c->gre4, mod);
  mod->ctx = c;
  dpmod_register_notifier(mod, DP_EVENT_MTU_CHANGED, on_mtu);
  dpmod_register_notifier(mod, DP_EVENT_CONNECTED, on_connected);
  dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, on_disconnected);
  dpmod_register_procfs(mod, "config", show_config);
  dpmod_register_procfs(mod, "servers", show_servers);
  dpmod_register_procfs(mod, "tunnels", show_tunnels);
  dpmod_register_procfs(mod, "tstats", show_tstats);
  return 0;
}

void gre_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  gre_context* c = ctx_of(dp);
  if (!c) return;
  spin_lock_bh(&c->lock);
  if (c->gre4 == mod) WRITE_ONCE(c->gre4, nullptr);
  if (c->gre6 == mod) WRITE_ONCE(c->gre6, nullptr);
  mod->ctx = nullptr;
  // The other instance still uses the context, so servers, addresses and tunnels stay. Its family
  // simply has no instance from now on.
  if (c->gre4 || c->gre6) {
    spin_unlock_bh(&c->lock);
    return;
  }
  gre_server* servers = c->servers;
  // Emptying the list under the lock first makes late ping results find no address in still_there,
  // and lets incoming packets match no server.
  WRITE_ONCE(c->servers, nullptr);
  for (gre_server* s = servers; s; s = s->next) {
    drop_learned_of(s, nullptr);
    while (gre_server_address* a = s->addrs) unlink_address(c, a);
    // The owners are told through tunnel_destroyed below, so notices not yet delivered are
    // discarded.
    s->notes = 0;
  }
  spin_unlock_bh(&c->lock);
  // Timers and pings refer to the context, so they must be stopped before it is freed.
  free_retired(c);
  for (gre_server* s = servers; s; s = s->next)
    for (gre_tunnel* t = s->tunnels; t; t = t->next)
      if (t->cbs.tunnel_destroyed) t->cbs.tunnel_destroyed(t->ctx);
  __atomic_store_n(&dp->gre, static_cast<gre_context*>(nullptr), __ATOMIC_RELEASE);
  // Senders that took a handle before its owner forgot it, and receivers
  // that found the context, are done after one grace period.
  synchronize_rcu();
  while (gre_server* s = servers) {
    servers = s->next;
    while (gre_tunnel* t = s->tunnels) {
      s->tunnels = t->next;
      free_tunnel(t);
    }
    kfree(s->name);
    kfree(s);
  }
  kfree(c);
}

// ---------------------------------------------------------------------------
// The relay agent option.

u16 udp_checksum(const u8* ip, u8* udp, u32 udplen) {
  // The field must be zero while the sum is taken, so this clears it in the packet.
  udp[6] = udp[7] = 0;
  // Adds the pseudo-header: both addresses from the IP header, the protocol number 17 and the UDP
  // length.
  u32 sum = dp_csum_partial(ip + 12, 8, 0) + 17 + udplen;
  sum = dp_csum_partial(udp, udplen, sum);
  u16 r = u16(~dp_csum_fold(sum));
  // In UDP over IPv4 a checksum of 0 means that none was computed, so a result of 0 is sent as
  // 0xFFFF.
  return r ? r : 0xFFFF;
}

void fix_checksums(u8* ip, u32 ihl, u8* udp, u32 udplen) {
  // The lengths must already have their new values here, since both sums cover them.
  ip[10] = ip[11] = 0;
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, ihl, 0))));
  put_be16(udp + 6, udp_checksum(ip, udp, udplen));
}

// Where a DHCP message's options start and end in a frame, or why not.
struct dhcp_view {
  u32 ihl, udp, udplen, opts, end;  // offsets in the frame
};
enum dhcp_check { DHCP_OK, DHCP_NOT, DHCP_SHORT_IP, DHCP_SHORT_UDPH, DHCP_SHORT_UDP, DHCP_SHORT_PKT };

// port_off says which UDP port must be 67: 2 for the destination, as in a client's request, or 0
// for the source, as in a server's answer. The frame must be untagged, with the IP header at
// offset 14.
dhcp_check find_dhcp(const u8* f, u32 len, u16 port_off, dhcp_view* v) {
  if (len < 14 + 20) return DHCP_SHORT_IP;
  const u8* ip = f + 14;
  v->ihl = u32(ip[0] & 0x0F) * 4;
  // 0x3FFF covers the more-fragments bit and the offset. A fragment does not hold the whole
  // message, while a packet with just the don't-fragment bit passes.
  if ((ip[0] >> 4) != 4 || v->ihl < 20 || ip[9] != 17 || (get_be16(ip + 6) & 0x3FFF)) return DHCP_NOT;
  if (len < 14 + v->ihl + 8) return DHCP_SHORT_UDPH;
  v->udp = 14 + v->ihl;
  if (get_be16(f + v->udp + port_off) != 67) return DHCP_NOT;
  v->udplen = get_be16(f + v->udp + 4);
  // 248 is 8 bytes of UDP header, 236 of fixed DHCP fields and the 4-byte cookie that is tested at
  // offset 244.
  if (v->udplen < 248) return DHCP_SHORT_UDP;
  const u32 tot = get_be16(ip + 2);
  // The UDP part must fit in the frame and in the IP packet, and the IP packet in the frame.
  // Padding behind the IP packet is allowed.
  if (v->udp + v->udplen > len || v->ihl + v->udplen > tot || 14 + tot > len) return DHCP_SHORT_PKT;
  if (get_be32(f + v->udp + 244) != 0x63825363) return DHCP_NOT;
  v->opts = v->udp + 248;
  v->end = v->udp + v->udplen;
  return DHCP_OK;
}

// Walks the options: the offsets of the first option 53, 82 and 255 (0 for
// none); false on an option that runs past the end.
bool walk_options(const u8* f, const dhcp_view& v, u32* at53, u32* at82, u32* at255) {
  *at53 = *at82 = *at255 = 0;
  for (u32 o = v.opts; o < v.end;) {
    // Codes 0 and 255 are single bytes without a length, so they are handled before the length
    // byte is read.
    const u8 code = f[o];
    if (code == 0) {
      o++;
      continue;
    }
    if (code == 255) {
      *at255 = o;
      return true;
    }
    // The first test makes sure the length byte itself exists before the second one reads it.
    if (o + 2 > v.end || o + 2 + f[o + 1] > v.end) return false;
    if (code == 53 && !*at53) *at53 = o;
    if (code == 82 && !*at82) *at82 = o;
    o += 2 + f[o + 1];
  }
  return true;
}

sk_buff* add_relay_option(gre_tunnel* t, sk_buff* skb) {
  dhcp_view v;
  const dhcp_check r = find_dhcp(skb->data, skb->len, 2, &v);
  // Indexed by dhcp_check. The first two values do not get this far, so they have no text.
  static const char* const kShort[] = {nullptr, nullptr, "iph", "udp header", "udp", "pkt"};
  if (r != DHCP_OK) {
    if (r != DHCP_NOT)
      dpenv_errmsg_limited(&gre_msgs, "gre: %s: gre_add_dhcpv4_relay_option() too small (%s)", t->name, kShort[r]);
    return skb;
  }
  u32 at53, at82, at255;
  if (!walk_options(skb->data, v, &at53, &at82, &at255)) {
    dpenv_errmsg_limited(&gre_msgs, "gre: %s: snd: gre_add_dhcpv4_relay_option() malformed option", t->name);
    return skb;
  }
  // Option 53 marks a real DHCP message as opposed to plain BOOTP, and the end option is the place
  // where the new one goes in.
  if (!at53 || !at255) return skb;
  char rid[24];
  // The client's hardware address lies 28 bytes into the DHCP message, behind the 8-byte UDP
  // header. Its text form becomes the remote id.
  const u8* ch = skb->data + v.udp + 8 + 28;
  int ridlen = snprintf(rid, sizeof rid, "%02x:%02x:%02x:%02x:%02x:%02x", ch[0], ch[1], ch[2], ch[3], ch[4], ch[5]);
  if (ridlen != 17) ridlen = 0;
  // The 6 are three headers of code and length: the option's own and one for each of its two
  // sub-options. A 4-byte circuit id gives 4 + 17 + 6 = 27 bytes and an option length of 25.
  const u32 grow = t->circuit_id_len + u32(ridlen) + 6;
  // The IP total length is a 16-bit field, so a packet that would outgrow it is sent on unchanged.
  if (get_be16(skb->data + 16) + grow > 0xFFFF) return skb;
  const u32 oldlen = skb->len;
  skb = skb_resize(skb, 0, int(grow));
  if (!skb) return nullptr;
  // Pointers into the old buffer are void after the resize. The offsets in v and at255 still hold,
  // because the room was added at the end.
  u8* f = skb->data;
  // Moves the end option and any padding behind it, leaving the gap in front of it for the new
  // option.
  memmove(f + at255 + grow, f + at255, oldlen - at255);
  u8* o = f + at255;
  *o++ = 82;
  *o++ = u8(t->circuit_id_len + u32(ridlen) + 4);
  *o++ = 1;
  *o++ = u8(t->circuit_id_len);
  memcpy(o, t->circuit_id, t->circuit_id_len);
  o += t->circuit_id_len;
  *o++ = 2;
  *o++ = u8(ridlen);
  memcpy(o, rid, size_t(ridlen));
  u8* ip = f + 14;
  put_be16(ip + 2, u16(get_be16(ip + 2) + grow));
  v.udplen += grow;
  put_be16(f + v.udp + 4, u16(v.udplen));
  fix_checksums(ip, v.ihl, f + v.udp, v.udplen);
  return skb;
}

void strip_relay_option(sk_buff* skb) {
  dhcp_view v;
  // Port offset 0: these are answers from a server, coming back through the tunnel.
  const dhcp_check r = find_dhcp(skb->data, skb->len, 0, &v);
  switch (r) {
    case DHCP_OK: break;
    case DHCP_NOT: return;
    case DHCP_SHORT_IP: dpenv_errmsg_limited(&gre_msgs, "gre: gre_strip_dhcpv4_relay_option() too small (iph)"); return;
    case DHCP_SHORT_UDPH:
      dpenv_errmsg_limited(&gre_msgs, "gre: gre_strip_dhcpv4_relay_option() too small (udph)");
      return;
    case DHCP_SHORT_UDP:
      dpenv_errmsg_limited(&gre_msgs, "gre: gre_strip_dhcpv4_relay_option() udp length %u below 248", v.udplen);
      return;
    case DHCP_SHORT_PKT: dpenv_errmsg_limited(&gre_msgs, "gre: gre_strip_dhcpv4_relay_option() too small (pkt)"); return;
  }
  u32 at53, at82, at255;
  if (!walk_options(skb->data, v, &at53, &at82, &at255)) {
    dpenv_errmsg_limited(&gre_msgs, "gre: gre_strip_dhcpv4_relay_option() malformed option");
    return;
  }
  if (!at82) return;
  u8* f = skb->data;
  // The option's data plus its code and length bytes. walk_options has checked that all of it lies
  // inside the message.
  const u32 size = 2u + f[at82 + 1];
  memmove(f + at82, f + at82 + size, skb->len - at82 - size);
  u8* ip = f + 14;
  put_be16(ip + 2, u16(get_be16(ip + 2) - size));
  v.udplen -= size;
  put_be16(f + v.udp + 4, u16(v.udplen));
  fix_checksums(ip, v.ihl, f + v.udp, v.udplen);
  // The move left the last size bytes of the frame as a duplicate tail, which is cut off here.
  skb_trim(skb, skb->len - size);
}

// ---------------------------------------------------------------------------
// Learning (under the lock).

void learn(gre_server* s, gre_tunnel* t, const u8* key, u32 keylen, u32 bucket) {
  const u32 now = now_secs();
  gre_learned_entry** l = &s->learned[bucket];
  while (gre_learned_entry* e = *l) {
    // A host that shows up in another tunnel of the same type moves there, with no second entry.
    // The match comes before the age test, so an old entry for the same key is renewed instead of
    // freed and made again.
    if (e->tunnel->type == t->type && !memcmp(e->key, key, keylen)) {
      e->tunnel = t;
      e->seen = now;
      return;
    }
    if (now - e->seen > kLearnAge) {
      *l = e->next;
      s->nlearned--;
      kfree(e);
      continue;
    }
    l = &e->next;
  }
  // Expired entries of this bucket were removed on the way, so at the limit a new host can still
  // be learned once some have gone.
  if (s->nlearned >= kLearnMax) return;
  // The allocation happens under a spinlock, so it must not sleep. If it fails, the host is just
  // not learned this time.
  auto* e = static_cast<gre_learned_entry*>(kzalloc(sizeof(gre_learned_entry), GFP_ATOMIC));
  if (!e) return;
  e->tunnel = t;
  e->seen = now;
  memcpy(e->key, key, keylen);
  *l = e;
  s->nlearned++;
}

gre_tunnel* lookup_learned(gre_server* s, u8 type, const u8* key, u32 keylen, u32 bucket) {
  // The type is compared first because IP and Ethernet entries share the table, and a 4-byte key
  // could match the start of a MAC address.
  for (gre_learned_entry* e = s->learned[bucket]; e; e = e->next)
    if (e->tunnel->type == type && !memcmp(e->key, key, keylen)) {
      // A host behind an IP tunnel stays learned while it is answered.
      if (type == TUNNEL_IP) e->seen = now_secs();
      return e->tunnel;
    }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Send.

void count(u32* pkts, u64* bytes, u32 len) {
  // Atomic because the counters are changed without the lock, possibly by several processors at
  // once.
  __atomic_fetch_add(pkts, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(bytes, u64(len), __ATOMIC_RELAXED);
}

void put_ipv4_header(u8* ip, u32 tot, const u8* src, const u8* dst) {
  ip[0] = 0x45;
  ip[1] = 0;
  put_be16(ip + 2, u16(tot));
  put_be16(ip + 4, u16(prandom_u32()));
  put_be16(ip + 6, 0);
  ip[8] = 64;
  ip[9] = kIpprotoGre;
  ip[10] = ip[11] = 0;
  memcpy(ip + 12, src, 4);
  memcpy(ip + 16, dst, 4);
  // Computed last, over the finished header with a zero checksum field.
  put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
}

}  // namespace

// The packet is given up whatever the result, so the caller must not use it again. The tunnel is
// still read after the lock is released and has to stay alive for the whole call.
int dp_gre_send(gre_tunnel* t, sk_buff* skb) {
  if (!skb) return -1;
  if (!t) {
    kfree_skb(skb);
    return -1;
  }
  gre_server* s = t->server;
  gre_context* c = s->ctx;
  const bool ether = t->type == TUNNEL_ETHER;
  if (skb->len < (ether ? 14u : 1u)) {
    kfree_skb(skb);
    return -1;
  }
  u8 family, dst[16];
  spin_lock_bh(&c->lock);
  gre_server_address* a = s->active;
  if (!a) {
    spin_unlock_bh(&c->lock);
    kfree_skb(skb);
    return -1;
  }
  family = a->family;
  memcpy(dst, a->addr, 16);
  a->lastsnd = now_secs();
  if (ether) {
    learn(s, t, skb->data + 6, 6, hash_mac(skb->data + 6));
  } else if (skb->len >= 20 && get_be32(skb->data + 12) != 0) {
    learn(s, t, skb->data + 12, 4, hash_ipv4(skb->data + 12));
  }
  spin_unlock_bh(&c->lock);
  dpmod* mod = inst(c, family);
  if (!mod) {
    kfree_skb(skb);
    return -1;
  }
  // The option is added before the VLAN tag, because the DHCP search expects the IP header right
  // behind a 14-byte MAC header.
  if (ether && t->circuit_id) {
    skb = add_relay_option(t, skb);
    if (!skb) return -1;
  }
  if (ether && t->vlanid) {
    skb = skb_resize(skb, 4, 0);
    if (!skb) return -1;
    // The two MAC addresses move 4 bytes to the front, which frees bytes 12 to 15 for the tag; the
    // original EtherType follows at 16.
    memmove(skb->data, skb->data + 4, 12);
    put_be16(skb->data + 12, 0x8100);
    put_be16(skb->data + 14, u16(t->vlanid & 0x0FFF));
  }
  datapipe* dp = c->dp;
  // The headers in front of the payload: over IPv4 on an Ethernet pipe, 14 + 20 + 4 = 38 bytes; on
  // a pipe without link headers, 24.
  const u32 link = dp->pkttype == DP_PKTTYPE_ETHER ? 14 : 0, iph = family == 4 ? 20 : 40;
  skb = skb_resize(skb, int(link + iph + 4), 0);
  if (!skb) return -1;
  u8* d = skb->data;
  // Counts the GRE header and the payload. IPv6 wants exactly that as its length, while IPv4
  // counts its own 20 bytes as well.
  const u32 grelen = skb->len - link - iph;
  u8* g = d + link + iph;
  put_be16(g, 0);
  put_be16(g + 2, ether ? kProtoTeb : kProtoIp);
  if (family == 4) {
    const be32 src = dp_get_snd_ipaddr(dp);
    put_ipv4_header(d + link, grelen + 20, reinterpret_cast<const u8*>(&src), dst);
  } else {
    u8 src[16], unused[16];
    dp_get_ipv6_gua(dp, src, unused);
    u8* ip6 = d + link;
    put_be32(ip6, 0x60000000u);
    put_be16(ip6 + 4, u16(grelen));
    ip6[6] = kIpprotoGre;
    ip6[7] = dp->ipv6_hoplimit ? dp->ipv6_hoplimit : 64;
    memcpy(ip6 + 8, src, 16);
    memcpy(ip6 + 24, dst, 16);
  }
  if (link) {
    memset(d, 0, 6);
    memcpy(d + 6, dp->macaddr, 6);
    put_be16(d + 12, family == 4 ? 0x0800 : 0x86DD);
  }
  // The offsets described the inner packet and no longer fit after the new headers went in front.
  skb->mac_header = skb->network_header = skb->transport_header = DP_HDR_UNSET;
  DP_PACKET_CB(skb)->flags |= DP_CB_INJECTED;
  // Sent bytes include the tunnel's own headers, whereas deliver() counts the inner packet alone.
  count(&t->tx_pkts, &t->tx_bytes, skb->len);
  dpmod_snd_packet(mod, skb);
  return 0;
}

namespace {

void gre_snd_packet(dpmod* mod, sk_buff* skb) { dpmod_snd_packet(mod, skb); }

// ---------------------------------------------------------------------------
// Receive.

void deliver(gre_tunnel* t, sk_buff* skb) {
  count(&t->rx_pkts, &t->rx_bytes, skb->len);
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  if (t->cbs.recv_packet)
    t->cbs.recv_packet(t->ctx, skb);
  else
    kfree_skb(skb);
}

// In an RCU read section.
void flood(dpmod* mod, gre_server* s, u8 type, u16 vlanid, sk_buff* skb) {
  gre_tunnel* last = nullptr;
  for (gre_tunnel* t = READ_ONCE(s->tunnels); t; t = READ_ONCE(t->next)) {
    // The VLAN must match exactly, so an untagged broadcast goes just to tunnels with vlanid 0.
    if (t->type != type || t->vlanid != vlanid) continue;
    // A tunnel is served when the next match turns up, and the last one gets the original: three
    // matches need two copies. If a copy fails, that tunnel misses the packet and the others still
    // get theirs.
    if (last)
      if (sk_buff* copy = skb_copy(skb, GFP_ATOMIC)) deliver(last, copy);
    last = t;
  }
  if (last)
    deliver(last, skb);
  else
    dpmod_rcv_packet_drop(mod, skb, DP_DROP_TUNNEL_NOT_FOUND);
}

// The GRE header's offset and the family of the outer header, or -1.
int locate_gre(dpmod* mod, const sk_buff* skb, u8* family, const u8** src) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return -1;
  const u8* ip = skb->data + E;
  if ((ip[0] >> 4) == 4 && mod->chainkind != DP_CHAIN_IPV6) {
    const u32 ihl = u32(ip[0] & 0x0F) * 4;
    // Fragments are left to the reassembly that gre_rcv_fragquery asks for; a fragment has no
    // complete GRE packet to parse.
    if (ihl < 20 || skb->len < E + ihl || ip[9] != kIpprotoGre || (get_be16(ip + 6) & 0x3FFF)) return -1;
    *family = 4;
    *src = ip + 12;
    return int(E + ihl);
  }
  if ((ip[0] >> 4) == 6 && skb->len >= E + 40) {
    u8 nh = ip[6];
    const int o = ip6_skip_exthdr(skb, int(E + 40), &nh);
    if (o < 0 || nh != kIpprotoGre) return -1;
    *family = 6;
    *src = ip + 8;
    return o;
  }
  return -1;
}

void gre_rcv_packet(dpmod* mod, sk_buff* skb) {
  gre_context* c = ctx_of(mod->dp);
  u8 family = 0;
  const u8* src = nullptr;
  const int g = c ? locate_gre(mod, skb, &family, &src) : -1;
  if (g < 0) return dpmod_rcv_packet(mod, skb);
  const u32 len = skb->len;
  u16 proto = 0;
  u32 hdr = 4;
  // A faulty header is only noted here and not dropped yet: GRE from an unknown sender is passed
  // on whatever it looks like, while a bad packet from one of our servers is dropped below.
  bool bad = len < u32(g) + 4;
  if (!bad) {
    const u16 flags = get_be16(skb->data + g);
    proto = get_be16(skb->data + g + 2);
    // Checksum, key and sequence number each add four bytes; a routing
    // field or another version is not ours to parse.
    if ((flags & 0x0007) || (flags & 0x4000)) bad = true;
    hdr += (flags & 0x8000 ? 4 : 0) + (flags & 0x2000 ? 4 : 0) + (flags & 0x1000 ? 4 : 0);
    if (len < u32(g) + hdr) bad = true;
  }
  if (!bad && proto != kProtoIp && proto != kProtoTeb) return dpmod_rcv_packet(mod, skb);
  rcu_read_lock_bh();
  spin_lock_bh(&c->lock);
  gre_server_address* a = lookup_addr(c, family, src);
  if (!a) {
    spin_unlock_bh(&c->lock);
    rcu_read_unlock_bh();
    return dpmod_rcv_packet(mod, skb);
  }
  // Any GRE packet from the server's address is a sign of life and puts off the next check, even
  // if it is dropped further down.
  a->lastrcv = now_secs();
  gre_server* s = a->server;
  const u32 in = u32(g) + hdr;  // the inner packet's offset
  // An IPv4 header takes 20 bytes. For a frame 18 are asked for, so that 14 remain when a 4-byte
  // VLAN tag is taken out.
  const u32 need = proto == kProtoIp ? 20 : 18;
  const u8* inner = skb->data + in;
  if (bad || len < in + need) {
    spin_unlock_bh(&c->lock);
    rcu_read_unlock_bh();
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_GRE_INNER_INVALID);
  }
  gre_tunnel* t = nullptr;
  bool group = false;
  if (proto == kProtoIp) {
    group = get_be32(inner + 16) == 0xFFFFFFFFu;
    if (!group) t = lookup_learned(s, TUNNEL_IP, inner + 16, 4, hash_ipv4(inner + 16));
  } else {
    group = inner[0] & 1;
    if (!group) t = lookup_learned(s, TUNNEL_ETHER, inner, 6, hash_mac(inner));
  }
  // The tunnel found is used after this, kept alive by the RCU read section that ends after
  // delivery.
  spin_unlock_bh(&c->lock);
  if (!group && !t) {
    rcu_read_unlock_bh();
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_TUNNEL_NOT_FOUND);
  }
  const bool tagged = proto == kProtoTeb && get_be16(inner + 12) == 0x8100;
  if (group && tagged && len < in + 22) {
    rcu_read_unlock_bh();
    return dpmod_rcv_packet_drop(mod, skb, DP_DROP_GRE_INNER_INVALID);
  }
  skb_pull(skb, in);
  u16 vlanid = 0;
  if (tagged) {
    vlanid = get_be16(skb->data + 14) & 0x0FFF;
    // Moves the MAC addresses over the tag and then drops the first 4 bytes, so the tunnel sees an
    // untagged frame.
    memmove(skb->data + 4, skb->data, 12);
    skb_pull(skb, 4);
  }
  // Comes after the tag is removed, since the option search takes the IP header to be at offset
  // 14.
  if (proto == kProtoTeb) strip_relay_option(skb);
  if (t)
    deliver(t, skb);
  else
    flood(mod, s, proto == kProtoIp ? TUNNEL_IP : TUNNEL_ETHER, vlanid, skb);
  rcu_read_unlock_bh();
}

int gre_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  gre_context* c = ctx_of(mod->dp);
  const u32 E = mod->encaplen;
  if (c && READ_ONCE(c->servers) && frag && frag->protocol == kIpprotoGre && skb->len >= E + 20) {
    const u8* ip = skb->data + E;
    u8 family = 0;
    const u8* src = nullptr;
    u32 off = 0;
    if (mod->chainkind != DP_CHAIN_IPV6 && (ip[0] >> 4) == 4) {
      family = 4;
      src = ip + 12;
      off = get_be16(ip + 6) & 0x1FFF;
    } else if ((ip[0] >> 4) == 6 && skb->len >= E + 40) {
      family = 6;
      src = ip + 8;
      u8 nh = ip[6];
      const int o = ip6_skip_exthdr(skb, int(E + 40), &nh);
      // 44 is the IPv6 fragment header. Its offset field sits 2 bytes in, and the mask drops the
      // reserved bits and the more-fragments flag.
      if (o >= 0 && nh == 44 && skb->len >= u32(o) + 4) off = get_be16(skb->data + o + 2) & 0xFFF8;
    }
    if (family) {
      // Later fragments wait without a look at the sender. The first fragment decides, and it is
      // claimed for reassembly when it comes from one of our servers.
      if (off) return IPFRAG_WAIT;
      SpinLockBh l(&c->lock);
      if (lookup_addr(c, family, src)) return IPFRAG_REASM;
    }
  }
  return dpmod_rcv_fragquery(mod, skb, frag);
}

// ---------------------------------------------------------------------------
// Tunnels and server updates.

gre_context* ctx_or_complain(datapipe* dp) {
  gre_context* c = dp ? ctx_of(dp) : nullptr;
  if (!c) dpenv_errmsg("%s: gre: no module attached", pipe_name(dp));
  return c;
}

// Negative times count as zero, which arm() takes as no timer.
u32 secs(s32 v) { return v > 0 ? u32(v) : 0; }

gre_tunnel* add_tunnel(datapipe* dp, const char* name, const u8* cid, u32 cidlen, const char* server, u16 vlanid,
                       u8 type, const gre_tunnel_callbacks* cbs, void* ctx, const gre_server_dpd& dpd) {
  gre_context* c = ctx_or_complain(dp);
  if (!c || !server) return nullptr;
  // The relay option's length byte holds the circuit id and 21 more.
  if (cid && cidlen > kCircuitIdMax) return nullptr;
  auto* t = static_cast<gre_tunnel*>(kzalloc(sizeof(gre_tunnel), GFP_KERNEL));
  if (!t) return nullptr;
  t->name = kstrdup(name ? name : "", GFP_KERNEL);
  if (cid && cidlen) {
    t->circuit_id = static_cast<u8*>(kmalloc(cidlen, GFP_KERNEL));
    if (t->circuit_id) memcpy(t->circuit_id, cid, cidlen);
    t->circuit_id_len = cidlen;
  }
  // Made before the lock, since this kind of allocation may sleep. If the server already exists,
  // the spare is freed at the end.
  gre_server* fresh = static_cast<gre_server*>(kzalloc(sizeof(gre_server), GFP_KERNEL));
  char* fresh_name = kstrdup(server, GFP_KERNEL);
  spin_lock_bh(&c->lock);
  gre_server* s = find_server(c, server);
  if (!s) {
    if (!fresh)
      dpenv_errmsg("%s: gre: alloc server failed", pipe_name(dp));
    else if (!fresh_name)
      dpenv_errmsg("%s: gre: alloc server name failed", pipe_name(dp));
    if (fresh && fresh_name) {
      s = fresh;
      fresh = nullptr;
      s->name = fresh_name;
      fresh_name = nullptr;
      s->ctx = c;
      // The settings are taken when the server is first named. A later tunnel to the same server
      // shares them, and its own dpd argument has no effect.
      s->dpd = {secs(dpd.inactivity), secs(dpd.replywait), dpd.npings, secs(dpd.period)};
      s->state = DPD_DEAD;
      gre_server** l = &c->servers;
      while (*l) l = &(*l)->next;
      WRITE_ONCE(*l, s);
    }
  }
  // Earlier allocation failures are collected here, so there is one place that either links the
  // finished tunnel or frees all its parts.
  const bool ok = s && t->name && (!(cid && cidlen) || t->circuit_id);
  if (ok) {
    t->type = type;
    t->server = s;
    t->vlanid = vlanid;
    if (cbs) t->cbs = *cbs;
    t->ctx = ctx;
    gre_tunnel** l = &s->tunnels;
    while (*l) l = &(*l)->next;
    // Written as the last step, because deliver_notes and flood walk this list without the lock
    // and must find a filled-in tunnel.
    WRITE_ONCE(*l, t);
  }
  spin_unlock_bh(&c->lock);
  // Whatever was handed to the server list was set to null above, and kfree ignores null.
  kfree(fresh);
  kfree(fresh_name);
  if (ok) return t;
  kfree(t->name);
  kfree(t->circuit_id);
  kfree(t);
  return nullptr;
}

}  // namespace

gre_tunnel* dp_gre_add_bridge(datapipe* dp, const char* name, const u8* circuit_id, u32 circuit_id_len,
                              const char* server, u16 vlanid, const gre_tunnel_callbacks* cbs, void* ctx,
                              const gre_server_dpd& dpd) {
  return add_tunnel(dp, name, circuit_id, circuit_id_len, server, vlanid, TUNNEL_ETHER, cbs, ctx, dpd);
}

gre_tunnel* dp_gre_add_ip(datapipe* dp, const char* name, const char* server, const gre_tunnel_callbacks* cbs,
                          void* ctx, const gre_server_dpd& dpd) {
  return add_tunnel(dp, name, nullptr, 0, server, 0, TUNNEL_IP, cbs, ctx, dpd);
}

// Waits for a grace period, so it must be called where sleeping is allowed and not from inside an
// RCU read section.
int dp_gre_del(gre_tunnel* t) {
  if (!t) return -1;
  gre_server* s = t->server;
  gre_context* c = s->ctx;
  bool found = false;
  spin_lock_bh(&c->lock);
  for (gre_tunnel** l = &s->tunnels; *l; l = &(*l)->next)
    if (*l == t) {
      WRITE_ONCE(*l, t->next);
      found = true;
      break;
    }
  // Done in the same locked step as the unlink, or a packet could still find the tunnel through a
  // learned host after it is freed.
  if (found) drop_learned_of(s, t);
  spin_unlock_bh(&c->lock);
  if (!found) return -1;
  if (t->cbs.tunnel_destroyed) t->cbs.tunnel_destroyed(t->ctx);
  // Readers that found it before the unlink may still deliver to it.
  synchronize_rcu();
  free_tunnel(t);
  return 0;
}

namespace {

int add_address(datapipe* dp, const char* server, u8 family, const u8* addr) {
  gre_context* c = ctx_or_complain(dp);
  if (!c) return 0;
  // An unknown server, a missing argument or a failed allocation gives -1. A pipe without a GRE
  // context gives 0 after a message in the log.
  if (!server || !addr) return -1;
  auto* fresh = static_cast<gre_server_address*>(kzalloc(sizeof(gre_server_address), GFP_KERNEL));
  SpinLockBh l(&c->lock);
  gre_server* s = find_server(c, server);
  int r = -1;
  if (s) {
    const u32 n = family == 4 ? 4 : 16;
    gre_server_address* a = s->addrs;
    while (a && !(a->family == family && !memcmp(a->addr, addr, n))) a = a->next;
    if (a) {
      // The address is named again in this update, so the commit keeps it together with its state
      // and its timer.
      a->mark &= u16(~1u);
      r = 0;
    } else if (fresh) {
      a = fresh;
      fresh = nullptr;
      a->server = s;
      a->family = family;
      memcpy(a->addr, addr, n);
      // Starts as dead without a ping or timer. Checking begins when dp_gre_server_change_commit
      // moves it to DPD_DEAD_CHECK.
      a->state = DPD_DEAD;
      gre_server_address** t = &s->addrs;
      while (*t) t = &(*t)->next;
      *t = a;
      gre_server_address** h = &c->hash[hash_addr(family, a->addr)];
      while (*h) h = &(*h)->hnext;
      *h = a;
      r = 0;
    }
  }
  kfree(fresh);
  return r;
}

}  // namespace

int dp_gre_server_add_ipv4(datapipe* dp, const char* server, be32 addr) {
  return add_address(dp, server, 4, reinterpret_cast<const u8*>(&addr));
}

int dp_gre_server_add_ipv6(datapipe* dp, const char* server, const u8* addr) {
  return add_address(dp, server, 6, addr);
}

int dp_gre_server_change_begin(datapipe* dp, const char* server) {
  gre_context* c = ctx_or_complain(dp);
  if (!c) return 0;
  if (!server) return -1;
  SpinLockBh l(&c->lock);
  gre_server* s = find_server(c, server);
  if (!s) return -1;
  // The start of an update in three steps. With addresses A and B, a begin, adding B and C, then a
  // commit removes A, leaves B undisturbed and starts checking C.
  for (gre_server_address* a = s->addrs; a; a = a->next) a->mark |= 1;
  return 0;
}

int dp_gre_server_change_commit(datapipe* dp, const char* server) {
  gre_context* c = ctx_or_complain(dp);
  if (!c) return 0;
  if (!server) return -1;
  spin_lock_bh(&c->lock);
  gre_server* s = find_server(c, server);
  if (!s) {
    spin_unlock_bh(&c->lock);
    return -1;
  }
  for (gre_server_address* a = s->addrs; a;) {
    // Saved first because unlink_address reuses the next field for the retired list.
    gre_server_address* next = a->next;
    if (a->mark & 1) unlink_address(c, a);
    a = next;
  }
  // Also gives addresses that had failed earlier a new check at once, without waiting for their
  // period to end.
  for (gre_server_address* a = s->addrs; a; a = a->next)
    if (a->state == DPD_DEAD) set_state(a, DPD_DEAD_CHECK);
  // Keeps the active address if it survived the update and otherwise picks one, if need be one not
  // yet proved alive.
  select_srvaddr(s, nullptr);
  spin_unlock_bh(&c->lock);
  // Frees the removed addresses, sends the first pings and reports the MTU, all of which has to
  // wait until the lock is released.
  run_work(c);
  return 0;
}

// Null brings the real pingers back.
void gre_set_ping_ops(const gre_ping_ops* ops) { g_pingers = ops ? ops : &kRealPingers; }

const char* gre_dpd_state2str(u32 state) {
  static const char* const kNames[] = {"free", "disconnected", "dead", "dead_check", "alive_check", "alive"};
  return state < 6 ? kNames[state] : "unknown state";
}
