// The IPsec modules' side of the VPN associations: one connection per
// association name on the shared context, chosen by the association's tunnel
// kind, with the queue of packets that wait for a send SA; the IPsec
// bridge's send into an association and its receive function.
//
// SA negotiation, the send SA and the encrypting send come with the IPsec
// modules' SA handling: until then every packet handed in waits in the
// queue (at most 10; the oldest make room) and connecting has nothing to
// start.
#include <cstring>

#include "datapipe/datapipe.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"
#include "vpn/ipsecassoc.h"
#include "vpn/vpn_ops.h"

struct ipsecconnection {
  ipsecconnection* next;
  ipsecassoc* assoc;
  char name[IPSECASSOC_NAMELEN];
  dpmod* mod;
  u32 tunnel_kind;
  u32 onlycrypted;
  u32 dont_filter_netbios;
  u32 encaplen;
  spinlock_t qlock;
  sk_buff_head queue;
};

namespace {

constexpr u32 kQueueMax = 10;

dpmod* get_module(datapipe* dp, const ipsecassoc* a) {
  const char* mod = a->tunnel_kind == 1 ? "ipxfrm_inner" : a->tunnel_kind == 2 ? "wireguard" : nullptr;
  if (!mod) {
    errmsg("%s: Unknown premasq module for pipe type (%s)", "ipsec_get_module", dp && dp->name ? dp->name : "");
    return nullptr;
  }
  return dp ? dp_module_get(dp, mod) : nullptr;
}

ipsecconnection* conn_of(const ipsecassoc* a) {
  for (ipsecconnection* c = rcu_dereference(ipsecglob.conns); c; c = rcu_dereference(c->next))
    if (c->assoc == a) return c;
  return nullptr;
}

void drop_queue(ipsecconnection* c, u32 reason) {
  for (;;) {
    sk_buff* skb;
    {
      SpinLockBh g(&c->qlock);
      skb = __skb_dequeue(&c->queue);
    }
    if (!skb) return;
    dpmod_snd_packet_drop(c->mod, skb, reason);
  }
}

}  // namespace

int ipsec_add_assoc(datapipe* dp, ipsecassoc* a) {
  dpmod* mod = get_module(dp, a);
  if (!mod) return -1;
  for (ipsecconnection* c = ipsecglob.conns; c; c = c->next)
    if (strncmp(c->name, a->name, IPSECASSOC_NAMELEN) == 0) {
      a->module = mod;
      c->tunnel_kind = a->tunnel_kind;
      return 0;
    }
  auto* c = static_cast<ipsecconnection*>(dpenv_malloc0(sizeof(ipsecconnection)));
  if (!c) {
    errmsg("add connection %s failed", a->name);
    return -1;
  }
  c->assoc = a;
  memcpy(c->name, a->name, IPSECASSOC_NAMELEN);
  c->mod = mod;
  c->tunnel_kind = a->tunnel_kind;
  // An IPv4 remote endpoint (mapped form) costs less outer header.
  static const u8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  c->encaplen = memcmp(a->remote_endpoint, kMapped, 12) == 0 ? 78 : 98;
  c->onlycrypted = (a->flags & 0x80) ? 1 : 0;
  c->dont_filter_netbios = (a->flags & 0x4000) ? 1 : 0;
  spin_lock_init(&c->qlock);
  skb_queue_head_init(&c->queue);
  // Published whole, with the association it names: the packet paths read
  // both without a lock.
  ipsecconnection** tail = &ipsecglob.conns;
  while (*tail) tail = &(*tail)->next;
  rcu_assign_pointer(*tail, c);
  if (a->tunnel_kind == 1) ipsecglob.num_ipsec++;
  WRITE_ONCE(a->module, mod);
  return 0;
}

int ipsec_del_assoc(datapipe* dp, ipsecassoc* a) {
  if (!get_module(dp, a)) return -1;
  ipsecconnection* c = nullptr;
  for (ipsecconnection** l = &ipsecglob.conns; *l; l = &(*l)->next)
    if ((*l)->assoc == a) {
      c = *l;
      rcu_assign_pointer(*l, c->next);
      break;
    }
  if (!c) return -1;
  WRITE_ONCE(a->module, nullptr);
  // A sender that found the connection before the unlink may still queue.
  synchronize_net();
  drop_queue(c, DP_DROP_IPSEC_FREECONN);
  if (c->tunnel_kind == 1) ipsecglob.num_ipsec--;
  dpenv_free(c);
  return 0;
}

ipsecassoc* ipsec_ctx_assoc_after(const ipsecctx* ctx, const ipsecassoc* prev) {
  if (!ctx) return nullptr;
  ipsecconnection* c = rcu_dereference(ctx->conns);
  if (prev) {
    while (c && c->assoc != prev) c = rcu_dereference(c->next);
    if (!c) return nullptr;
    c = rcu_dereference(c->next);
  }
  return c ? c->assoc : nullptr;
}

int ipsec_connect_assoc(datapipe* dp, ipsecassoc* a) { return get_module(dp, a) && conn_of(a) ? 0 : -1; }

int ipsec_disconnect_assoc(datapipe* dp, ipsecassoc* a) { return get_module(dp, a) && conn_of(a) ? 0 : -1; }

void dp_ipsec_set_rxfunc(ipsecassoc* a, ipsecassoc_rxfunc fn, void* ctx) {
  if (!a) return;
  WRITE_ONCE(a->rxarg, ctx);
  WRITE_ONCE(a->rxfunc, fn);
}

int dp_ipsec_send_packet(ipsecassoc* a, sk_buff* skb) {
  if (!a || !READ_ONCE(a->module) || !READ_ONCE(a->rxfunc)) {
    errmsg("ipsec_send_packet: assoc has no rxfunx");
    return -1;
  }
  rcu_read_lock();
  ipsecconnection* c = conn_of(a);
  if (!c) {
    rcu_read_unlock();
    return -1;
  }
  skb_reset_network_header(skb);
  sk_buff_head old;
  __skb_queue_head_init(&old);
  {
    SpinLockBh g(&c->qlock);
    while (skb_queue_len(&c->queue) >= kQueueMax) __skb_queue_tail(&old, __skb_dequeue(&c->queue));
    __skb_queue_tail(&c->queue, skb);
  }
  while (sk_buff* o = __skb_dequeue(&old)) dpmod_snd_packet_drop(c->mod, o, DP_DROP_IPSEC_NO_SND_SA);
  rcu_read_unlock();
  return 0;
}

void ipsec_assoc_deliver(ipsecassoc* a, sk_buff* skb) {
  ipsecassoc_rxfunc fn = a ? READ_ONCE(a->rxfunc) : nullptr;
  if (!fn) {
    kfree_skb(skb);
    return;
  }
  fn(a, READ_ONCE(a->rxarg), skb);
}

u32 ipsec_assoc_queue_len(const ipsecassoc* a) {
  const ipsecconnection* c = conn_of(a);
  return c ? skb_queue_len_lockless(&c->queue) : 0;
}

const sk_buff* ipsec_assoc_queue_at(const ipsecassoc* a, u32 index) {
  const ipsecconnection* c = conn_of(a);
  if (!c) return nullptr;
  const sk_buff* s = skb_peek(&c->queue);
  while (s && index--) s = s->next == skb_queue_end(&c->queue) ? nullptr : s->next;
  return s;
}
