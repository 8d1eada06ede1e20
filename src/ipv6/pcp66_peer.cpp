// PEER requests of the IPv6 PCP proxy (see pcp66.h): a LAN host names one
// of its connections (protocol, internal endpoint, remote endpoint) and the
// firewall keeps it for the record's lifetime, making it beforehand when it
// does not exist yet. The record holds one use of its connection, which is
// in state 'P' and expires with the record; when the record goes the
// connection ages under the firewall's own timeouts again.
//
// PEER records live in the endpoint chains whatever their protocol (one of
// protocol 0 too), so a renewal finds the record it made; none of them ever
// opens a host in the exposed chains.
#include <cstring>

#include "datapipe/datapipe.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "ipv6/pcp66_request.h"
#include "nat/pcp_nl.h"
#include "platform/spinlock.h"
#include "rules/ipproto.h"

namespace {

ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }

bool is_zero(const u8* a) {
  static const u8 z[16] = {};
  return !memcmp(a, z, 16);
}

void fill_external_from(pcp_item_cfg* r, const pcp66* m) {
  memcpy(r->ext_addr, m->eaddr, 16);
  r->ext_port = m->eport;
}

// A PEER request; answers carry the record's external endpoint.
struct peerreq : pcp66_request {
  peerreq(datapipe* d, ip6_ct_ctx* c, pcp_item_cfg* req) : pcp66_request(d, c, req, false) {}
  int answer_external(const pcp66* m, u8 result, u32 lifetime) const {
    memcpy(r->ext_addr, m->eaddr, 16);
    r->ext_port = m->eport;
    return reply(result, lifetime);
  }
};

pcp66* find_peer_nolock(ip6_ct_ctx* ctx, const pcp_item_cfg* r, const u8* iaddr) {
  for (pcp66* m = ctx->pcp.endpoint_hash[pcp66_endpoint_bucket(r->protocol, iaddr, r->internal_port)]; m;
       m = m->next)
    if (!(m->cfgflags & PCP66_CF_MAP) && m->protocol == r->protocol && m->iport == r->internal_port &&
        m->rport == r->remote_port && !memcmp(m->iaddr, iaddr, 16) && !memcmp(m->raddr, r->remote_addr, 16))
      return m;
  return nullptr;
}

// 2.: the owner renews or deletes its record.
int renew_nolock(peerreq& q, pcp66* m) {
  pcp_item_cfg* r = q.r;
  if (q.prefer && !pcp66_has_item(m) && q.suggests_other(m->eaddr, m->eport))
    return q.refuse(PCP66C_RENEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, pcp66_time_left(m));
  pcp66_renew_take(q, m);
  if (pcp66_has_item(m)) {
    u8 want[16];
    memcpy(want, is_zero(r->ext_addr) ? m->iaddr : r->ext_addr, 16);
    const int rc = pcp66_renew_upstream_nolock(q, m, want);
    if (rc) fill_external_from(r, m);
    return rc;
  }
  if (m->wanted_lifetime && q.upstream()) {
    q.count(PCP66C_RENEW_UPSTREAM_RECOVER);
    if (pcp66_start_item_nolock(m, 0) == 0) return 0;
  }
  if (!q.connected()) {
    q.count(PCP66C_RENEW_NETWORK_FAILURE);
    pcp66_set_lifetime_nolock(m, 0);
    return q.answer_external(m, PCP66_RES_NETWORK_FAILURE, 0);
  }
  if (!q.own(m->iaddr)) {
    q.count(PCP66C_RENEW_PREFIX_CHANGED);
    pcp66_set_lifetime_nolock(m, 10);
    return q.answer_external(m, PCP66_RES_SUCCESS, 10);
  }
  q.count(PCP66C_RENEW_OK);
  pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
  return q.answer_external(m, PCP66_RES_SUCCESS, pcp66_time_left(m));
}

// 3.: another nonce asks for a kept connection.
int other_nonce_nolock(peerreq& q, pcp66* m) {
  const u32 R = pcp66_time_left(m);
  const u32 lifetime = R < 10 ? 2 * R + 1 : R;
  if ((m->cfgflags & PCP66_CF_PREFER_FAILURE) && q.suggests_other(m->eaddr, m->eport))
    return q.refuse(PCP66C_NONCE_NEQ_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, lifetime);
  if (!q.connected()) {
    q.count(PCP66C_NONCE_NEQ_NETWORK_FAILURE);
    return q.answer_external(m, PCP66_RES_NETWORK_FAILURE, lifetime);
  }
  q.count(PCP66C_NONCE_NEQ_OK);
  return q.answer_external(m, PCP66_RES_SUCCESS, lifetime);
}

// 4.6: the connection made for the request, with its endpoint. Null after
// the refusal was answered in the request.
ct_extern* make_connection(peerreq& q, bool* forward, int* rc) {
  pcp_item_cfg* r = q.r;
  *forward = ct_forward_allowed(q.mod, q.iaddr, r->protocol, r->internal_port) != 0;
  const bool no_upstream = !q.ctx->pcpc;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (ct_extern* e = ct_extern_new_simple(q.mod, r->protocol, q.iaddr, r->internal_port, r->remote_addr,
                                            r->remote_port, 0))
      return e;
    if (*forward) break;
    if (q.prefer && no_upstream) {
      *rc = q.refuse(PCP66C_NEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
      return nullptr;
    }
  }
  *rc = q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
  return nullptr;
}

// 4.: a connection not kept yet.
int new_nolock(peerreq& q) {
  pcp_item_cfg* r = q.r;
  if (r->lifetime == 0) return q.refuse(PCP66C_NEW_DELETE, PCP66_RES_SUCCESS, 0);
  if (!q.connected()) return q.refuse(PCP66C_NEW_NETWORK_FAILURE, PCP66_RES_NETWORK_FAILURE, 0);
  u8 want[16];
  memcpy(want, is_zero(r->ext_addr) ? q.iaddr : r->ext_addr, 16);
  ct_intern* ci = nullptr;
  ct_extern* e = ct_extern_out_get(q.mod, r->protocol, q.iaddr, r->internal_port, r->remote_addr, r->remote_port,
                                   0, &ci);
  bool forward = false;
  if (e) {
    if (q.prefer && !q.ctx->pcpc && memcmp(want, e->internal_addr, 16)) {
      ct_extern_put(e);
      return q.refuse(PCP66C_NEW_OTHER_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
    }
    forward = ct_forward_allowed(q.mod, q.iaddr, r->protocol, r->internal_port) != 0;
  } else {
    if (q.prefer && !q.ctx->pcpc && memcmp(want, q.iaddr, 16))
      return q.refuse(PCP66C_NEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
    int rc = 1;
    e = make_connection(q, &forward, &rc);
    if (!e) return rc;
  }
  if (e->pcp_peer) {
    // Kept by a record of another key (a wildcard connection): not twice.
    ct_extern_put(e);
    return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
  }
  pcp66* m = pcp66_alloc_nolock(q.mod, r, q.iaddr, PCP66_KIND_ENDPOINT);
  if (!m) {
    ct_extern_put(e);
    return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
  }
  if (q.ifaceaddr) m->cfgflags |= PCP66_CF_IFACEADDR;
  memcpy(m->wanted_eaddr, want, 16);
  memcpy(m->eaddr, e->internal_addr, 16);
  m->eport = e->internal_port;
  {
    // 4.11: the record keeps the connection (its use of it is the lookup's).
    SpinLockBh g(&q.mod->lock);
    ct_intern* in = e->intern;
    m->extern_ = e;
    e->pcp_peer = m;
    e->state = 'P';
    if (!in->pcp_item) in->state = forward ? 'S' : 'P';
    __atomic_fetch_add(&in->pcp_peers, 1, __ATOMIC_RELAXED);
  }
  const bool up = q.upstream();
  if (up && pcp66_start_item_nolock(m, 0) < 0) {
    pcp66_set_lifetime_nolock(m, 0);
    pcp66_put_nolock(m);
    return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
  }
  if (up) {
    q.count(PCP66C_NEW_UPSTREAM);
    pcp66_put_nolock(m);  // the maker's hold; the item's and the timer's stay
    return 0;
  }
  pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
  memcpy(r->ext_addr, m->eaddr, 16);
  r->ext_port = m->eport;
  q.count(PCP66C_NEW_LOCAL);
  const int rc = q.reply(PCP66_RES_SUCCESS, pcp66_time_left(m));
  pcp66_put_nolock(m);
  return rc;
}

}  // namespace

int pcp66_peer_request(datapipe* dp, pcp_item_cfg* r) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->instance) {
    r->result = PCP66_RES_UNSUPP_PROTOCOL;
    return 1;
  }
  peerreq q(dp, ctx, r);

  SpinLockBh g(&ctx->pcp_lock);
  pcp66* m = find_peer_nolock(ctx, r, q.iaddr);
  if (!m) return new_nolock(q);
  pcp66_hold(m);
  const int rc = memcmp(m->nonce, r->nonce, 12) ? other_nonce_nolock(q, m) : renew_nolock(q, m);
  pcp66_put_nolock(m);
  return rc;
}

void pcp66_peer_follow_nolock(pcp66* m) {
  ct_extern* e = m->extern_;
  if (!e) return;
  SpinLockBh g(&m->instance->lock);
  const u32 left = pcp66_time_left(m);
  __atomic_store_n(&e->expires, m->expiry, __ATOMIC_RELAXED);
  if (left)
    ct_extern_set_expire_nolock(e, s32(left));
  else
    ct_extern_unset_expire_nolock(e);
}

void pcp66_peer_release_nolock(pcp66* m) {
  ct_extern* e = m->extern_;
  if (!e) return;
  m->extern_ = nullptr;
  ct_intern* in = e->intern;
  e->pcp_peer = nullptr;
  e->state = 'I';
  if (__atomic_sub_fetch(&in->pcp_peers, 1, __ATOMIC_RELAXED) == 0 && !in->pcp_item && in->state == 'P')
    in->state = 'I';
  const u32 secs = e->protocol == 6 /* TCP */ ? ct_tcp_get_timeout(e) : ip6_ct_timeout_of(e, false);
  ct_extern_set_expire_nolock(e, s32(secs));
  ct_extern_put_nolock(e);  // the record's use
}
