// MAP requests of the IPv6 PCP proxy (see pcp66.h): renewals, other
// clients' requests for a mapped endpoint, new endpoint runs, exposed
// hosts and prefixes, their remote-peer filters and the admission of
// inbound packets by them. Without an upstream PCP server every MAP is
// answered here; with one, new records and renewals go through their
// upstream items.
#include <cstring>

#include "datapipe/datapipe.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ip6_own.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "ipv6/pcp66_request.h"
#include "nat/pcp_nl.h"
#include "platform/spinlock.h"

namespace {

// Settles a MAP request under one hold of the PCP lock, from the lookup to the answer.
// pcp66_map_request picks the record kind and searches for a record: without one new_nolock takes
// over, with an equal nonce renew_nolock, with a different nonce other_nonce_nolock. A new mapping
// first claims its endpoints, or just a record for hosts and prefixes, and both ways end in
// grant_nolock. The request doubles as the answer, so its fields are overwritten on the way. The
// filters stored by pcp66_handle_filter are the ones pcp66_remote_allowed later tests remote peers
// against.
ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }

bool is_zero(const u8* a) {
  static const u8 z[16] = {};
  return !memcmp(a, z, 16);
}

// A MAP request: W and the record kind besides.
struct mapreq : pcp66_request {
  mapreq(datapipe* d, ip6_ct_ctx* c, pcp_item_cfg* req) : pcp66_request(d, c, req, true) {}
  // All zero until new_nolock fills it, so only the functions called from there may compare
  // against it.
  u8 want[16] = {};  // W
  u32 kind = PCP66_KIND_ENDPOINT;
};

// Writes the flag both ways: the request's own parity bit would otherwise remain in the answer as
// if it had been granted.
void set_parity(pcp_item_cfg* q, bool granted) {
  if (granted)
    q->flags |= PCP_REQ_F_PARITY;
  else
    q->flags &= u8(~PCP_REQ_F_PARITY);
}

void fill_external(pcp_item_cfg* q, const pcp66* m) {
  memcpy(q->ext_addr, m->eaddr, 16);
  q->ext_port = m->eport;
  q->portset_count = m->portset_count;
  if (m->portset_count) {
    q->portset_first = m->portset_first;
    set_parity(q, m->stflags & PCP66_SF_PARITY_GRANTED);
  }
}


// 2.: the same nonce renews or deletes the record (its owner asks).
int renew_nolock(mapreq& q, pcp66* m) {
  pcp_item_cfg* r = q.r;
  m->pid = r->portid;
  // Comes before the filters and the lifetime are touched, so a refused renewal leaves the mapping
  // as it was and is told the time still left. Records with an upstream item skip this test.
  if (q.prefer && !pcp66_has_item(m) && q.suggests_other(m->eaddr, m->eport))
    return q.refuse(PCP66C_RENEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, pcp66_time_left(m));
  // A failure here changes no filter, because pcp66_handle_filter works on a copy; the mapping
  // lives on with its old peers and lifetime.
  if (pcp66_handle_filter(m, r) < 0) {
    q.count(PCP66C_RENEW_FILTER_FAIL);
    return q.reply(PCP66_RES_EXCESSIVE_REMOTE_PEERS);
  }
  memcpy(m->caddr, r->client_addr, 16);
  pcp66_renew_take(q, m);
  fill_external(r, m);
  if (pcp66_has_item(m)) return pcp66_renew_upstream_nolock(q, m, r->ext_addr);
  // A record granted locally moves to the upstream once one is available, unless the client is
  // deleting it. The 0 leaves the answer to the item's callbacks; if the item cannot be started,
  // the renewal is answered locally below.
  if (m->wanted_lifetime && q.upstream()) {
    q.count(PCP66C_RENEW_UPSTREAM_RECOVER);
    if (pcp66_start_item_nolock(m, m->prefixlen) == 0) return 0;
  }
  int rc;
  if (!q.connected()) {
    q.count(PCP66C_RENEW_NETWORK_FAILURE);
    pcp66_set_lifetime_nolock(m, 0);
    rc = q.reply(PCP66_RES_NETWORK_FAILURE, 0);
  } else if (!q.own(m->iaddr)) {
    q.count(PCP66C_RENEW_PREFIX_CHANGED);
    // The internal address is no longer one of ours, so whatever lifetime was asked for, the
    // mapping gets 10 s to run out and the client is told the same 10.
    pcp66_set_lifetime_nolock(m, 10);
    rc = q.reply(PCP66_RES_SUCCESS, 10);
  } else if (m->wanted_lifetime == 0) {
    q.count(PCP66C_DELETE_OK);
    pcp66_set_lifetime_nolock(m, 0);
    rc = q.reply(PCP66_RES_SUCCESS, 0);
  } else {
    q.count(PCP66C_RENEW_OK);
    pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
    rc = q.reply(PCP66_RES_SUCCESS, pcp66_time_left(m));
  }
  // A record left without a timer has ended, which the open-port listener must hear as kind 2
  // (gone). Reading m here relies on the hold taken by pcp66_map_request.
  if (!m->timer) pcp66_openport_notify(q.ctx, 2, m);
  return rc;
}

// 3.: another nonce asks for a mapped endpoint: told what is mapped.
int other_nonce_nolock(mapreq& q, pcp66* m) {
  pcp_item_cfg* r = q.r;
  const u32 R = pcp66_time_left(m);
  // Short remainders are stretched so that the client does not come back before the mapping has
  // run out: 4 s left is told as 9, 0 as 1, while 10 and above are told unchanged.
  const u32 lifetime = R < 10 ? 2 * R + 1 : R;
  u8 res;
  if ((m->cfgflags & PCP66_CF_PREFER_FAILURE) && q.suggests_other(m->eaddr, m->eport)) {
    q.count(PCP66C_NONCE_NEQ_NO_EXTERNAL);
    res = PCP66_RES_CANNOT_PROVIDE_EXTERNAL;
  } else if (!q.connected()) {
    q.count(PCP66C_NONCE_NEQ_NETWORK_FAILURE);
    res = PCP66_RES_NETWORK_FAILURE;
  } else {
    q.count(PCP66C_NONCE_NEQ_OK);
    res = PCP66_RES_SUCCESS;
  }
  // A refusal leaves the suggested external address and port in the request as they came.
  // Otherwise the real mapping is filled in, with its port set only if the client asked for one
  // and the record has one.
  if (res != PCP66_RES_CANNOT_PROVIDE_EXTERNAL) {
    memcpy(r->ext_addr, m->eaddr, 16);
    r->ext_port = m->eport;
    if (r->portset_count && m->portset_count) {
      r->portset_count = m->portset_count;
      r->portset_first = m->portset_first;
      set_parity(r, m->stflags & PCP66_SF_PARITY_GRANTED);
    }
  }
  return q.reply(res, lifetime);
}

// The endpoint of a port inside another MAP's run: that MAP's answer for
// it. Both locks held.
int other_map_nolock(mapreq& q, const ct_intern* ci) {
  const pcp66* m = ci->pcp_item;
  pcp_item_cfg* r = q.r;
  const u32 R = pcp66_time_left(m);
  // External ports run parallel to the run. With eport 5000, the member of index 3 in a run of 8
  // is answered port 5003 and, as a port set, the 5 ports from 5003 on.
  const u16 port = u16(m->eport + ci->portset_index);
  if (q.prefer && !q.ctx->pcpc && (memcmp(q.want, m->eaddr, 16) || (r->ext_port && r->ext_port != port)))
    return q.refuse(PCP66C_NEW_OTHER_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, R);
  q.count(PCP66C_NEW_OTHER_OK);
  memcpy(r->ext_addr, m->eaddr, 16);
  r->ext_port = port;
  if (m->portset_count) {
    const u16 left = ci->portset_size > ci->portset_index ? u16(ci->portset_size - ci->portset_index) : 0;
    r->portset_count = left;
    r->portset_first = left ? port : 0;
    set_parity(r, left && (m->stflags & PCP66_SF_PARITY_GRANTED));
  }
  return q.reply(PCP66_RES_SUCCESS, R);
}

// The run of endpoints from `first` (the first port's, portset_index 0):
// up to n ports, stopping at port 65535, at a port another MAP holds or
// when an add fails. Every member gets the number made. Instance lock held.
u16 build_run_nolock(mapreq& q, ct_intern* first, u32 n) {
  const u8 p = q.r->protocol;
  const u32 m = n > PCP66_MAX_PORTSET ? PCP66_MAX_PORTSET : n;
  u16 made = 1;
  first->portset_index = 0;
  ct_intern* last = first;
  for (u32 k = 1; k < m; k++) {
    // Computed in 32 bits so that the end of the port range is seen instead of wrapping to port 0:
    // a run of 10 from port 65530 stops after 65535 with 6 members.
    const u32 port = u32(first->port) + k;
    if (port > 65535) break;
    ct_intern* ci = ct_intern_get(q.dp, p, q.iaddr, u16(port), 0);
    // An existing endpoint joins the run only if no mapping holds it and it belongs to no other
    // run. Stopping here is no failure: the client is granted the shorter run.
    if (ci && (ci->pcp_item || ci->portset_size)) break;
    if (!ci) ci = ct_intern_add_nolock(q.mod, p, q.iaddr, u16(port), 0);
    if (!ci) break;
    ci->portset_index = u16(k);
    last->portset_next = ci;
    last = ci;
    made++;
  }
  // The size is known only after the loop, hence the second pass; other_map_nolock reads it from
  // whichever member a request hits.
  for (ct_intern* ci = first; ci; ci = ci->portset_next) ci->portset_size = made;
  return made;
}

void grant_fields(pcp66* m, const mapreq& q) {
  if (q.ifaceaddr) m->cfgflags |= PCP66_CF_IFACEADDR;
  if (m->cfgflags & PCP66_CF_PARITY) m->stflags |= PCP66_SF_PARITY_GRANTED;
}

// The new record is granted locally (armed, reported, answered), or
// proxied: its item's callbacks answer and report it.
int grant_nolock(mapreq& q, pcp66* m) {
  if (q.upstream()) {
    if (pcp66_start_item_nolock(m, m->prefixlen) < 0) {
      // Each way out of this function drops the hold pcp66_alloc_nolock gave the maker, so callers
      // must not touch the record after it returns.
      pcp66_put_nolock(m);
      return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
    }
    q.count(PCP66C_NEW_UPSTREAM);
    pcp66_put_nolock(m);  // the maker's hold
    return 0;
  }
  // Armed before the notice and the answer, since the lifetime answered is read back from the
  // record.
  pcp66_set_lifetime_nolock(m, m->wanted_lifetime);
  fill_external(q.r, m);
  q.count(PCP66C_NEW_LOCAL);
  pcp66_openport_notify(q.ctx, 0, m);
  const int rc = q.reply(PCP66_RES_SUCCESS, pcp66_time_left(m));
  pcp66_put_nolock(m);  // the maker's hold
  return rc;
}

// 4.7: an endpoint or a run of them.
int new_endpoint_nolock(mapreq& q) {
  pcp_item_cfg* r = q.r;
  dpmod* mod = q.mod;
  pcp66* m = nullptr;
  {
    // Held from the first lookup until every endpoint points at the record, so that no other path
    // under this lock can claim one in between. The block ends before grant_nolock runs.
    SpinLockBh g(&mod->lock);
    ct_intern* first = ct_intern_get(q.dp, r->protocol, q.iaddr, r->internal_port, 0);
    // No record starts at this port, yet a mapping holds it: the port lies within that mapping's
    // run, and the client is told about that one.
    if (first && first->pcp_item) return other_map_nolock(q, first);
    if (first && (first->portset_size || first->portset_next))
      return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
    const bool other = memcmp(q.want, q.iaddr, 16) != 0;
    if (first) {
      if (q.prefer && !q.ctx->pcpc && (other || (r->ext_port && r->ext_port != r->internal_port)))
        return q.refuse(PCP66C_NEW_EXISTS_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
    } else {
      if (q.prefer && !q.ctx->pcpc && other)
        return q.refuse(PCP66C_NEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
      first = ct_intern_add_nolock(mod, r->protocol, q.iaddr, r->internal_port, 0);
      if (!first) {
        if (q.prefer) return q.refuse(PCP66C_NEW_NO_EXTERNAL, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
        return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
      }
    }
    // A count of 0 or 1 is a plain single port: no run is built and made stays 0, which marks the
    // record as having no port set.
    const u16 made = r->portset_count >= 2 ? build_run_nolock(q, first, r->portset_count) : 0;
    m = pcp66_alloc_nolock(mod, r, q.iaddr, PCP66_KIND_ENDPOINT);
    if (!m) {
      pcp66_release_run_nolock(first);
      return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
    }
    // Not seen by the receive path yet: its filters are its own.
    if (pcp66_handle_filter(m, r) < 0) {
      // The record does not refer to the endpoints yet, so they are given back separately, before
      // the record itself is put.
      pcp66_release_run_nolock(first);
      pcp66_put_nolock(m);
      return q.refuse(PCP66C_NEW_FILTER_FAIL, PCP66_RES_EXCESSIVE_REMOTE_PEERS, r->lifetime);
    }
    grant_fields(m, q);
    memcpy(m->eaddr, first->address, 16);
    m->eport = first->port;
    m->portset_count = made;
    m->portset_first = first->port;
    // Must stay behind pcp66_handle_filter: with intern set, that function takes the instance
    // lock, which is already held here, and would deadlock.
    m->intern = first;
    // Every member gets the pointer, not just the first, so a request for any port of the run
    // finds its mapping.
    for (ct_intern* ci = first; ci; ci = ci->portset_next) {
      ci->pcp_item = m;
      ci->state = 'M';
    }
  }
  return grant_nolock(q, m);
}

// 4.8: every port of a host, or a prefix.
int new_global_nolock(mapreq& q) {
  pcp_item_cfg* r = q.r;
  // A client that insists on its suggestion is turned away for whole hosts and prefixes, whatever
  // it suggested.
  if (q.prefer) return q.refuse(PCP66C_NEW_GLOBAL_UPNP, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, r->lifetime);
  pcp66* m = pcp66_alloc_nolock(q.mod, r, q.iaddr, q.kind);
  if (!m) return q.refuse(PCP66C_NEW_NO_RESOURCES, PCP66_RES_NO_RESOURCES, 0);
  if (pcp66_handle_filter(m, r) < 0) {
    pcp66_put_nolock(m);
    return q.refuse(PCP66C_NEW_FILTER_FAIL, PCP66_RES_EXCESSIVE_REMOTE_PEERS, r->lifetime);
  }
  grant_fields(m, q);
  // No endpoints are made for these kinds, so intern stays null; pcp66_forward_allowed finds the
  // records by the address stored here.
  memcpy(m->eaddr, q.want, 16);
  m->eport = r->internal_port;
  m->portset_count = m->portset_wanted;
  m->portset_first = r->internal_port;
  return grant_nolock(q, m);
}

// 4.: a new mapping.
int new_nolock(mapreq& q) {
  pcp_item_cfg* r = q.r;
  // Deleting a mapping that does not exist succeeds, and does so before the connection and prefix
  // checks could turn it into an error.
  if (r->lifetime == 0) return q.refuse(PCP66C_NEW_DELETE, PCP66_RES_SUCCESS, 0);
  if (!q.connected()) return q.refuse(PCP66C_NEW_NETWORK_FAILURE, PCP66_RES_NETWORK_FAILURE, 0);
  if (!q.own(q.iaddr)) return q.refuse(PCP66C_NEW_WRONG_PREFIX, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
  // A requested prefix must be longer than the delegated one and must not start at its base. With
  // a delegated /56, another /56 is refused, and a /64 passes unless its address equals pd_prefix.
  if (r->prefixlen &&
      (r->prefixlen <= q.dp->ipv6.pd_prefixlen || !memcmp(q.iaddr, q.dp->ipv6.pd_prefix, 16)))
    return q.refuse(PCP66C_NEW_ILLEGAL_PREFIX, PCP66_RES_CANNOT_PROVIDE_EXTERNAL, 0);
  if (ct_forward_allowed(q.mod, q.iaddr, r->protocol, r->internal_port)) {
    // A forward rule opens it already: nothing to make, for ever.
    const bool other = q.suggests_other(q.iaddr, r->internal_port);
    // Overwrites the client's suggestion, which is why it was compared beforehand. No record is
    // made on this path.
    memcpy(r->ext_addr, q.iaddr, 16);
    r->ext_port = r->internal_port;
    return q.reply(q.prefer && other ? PCP66_RES_CANNOT_PROVIDE_EXTERNAL : PCP66_RES_SUCCESS, 0xFFFFFFFF);
  }
  // An all-zero suggestion means no preference, and the internal address itself is then the wanted
  // one.
  memcpy(q.want, is_zero(r->ext_addr) ? q.iaddr : r->ext_addr, 16);
  return q.kind == PCP66_KIND_ENDPOINT ? new_endpoint_nolock(q) : new_global_nolock(q);
}

bool prefix_match(const u8* a, const u8* b, u32 len) {
  // Keeps the comparison within the 16 address bytes.
  if (len > 128) len = 128;
  const u32 whole = len / 8;
  if (memcmp(a, b, whole)) return false;
  // Must return before the partial byte is read: at length 128, whole is 16, one past the end. For
  // length 20, two whole bytes are compared and then the top 4 bits of the third, with mask 0xf0.
  // Length 0 matches every address.
  if (len % 8 == 0) return true;
  const u8 mask = u8(0xff << (8 - len % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

int pcp66_map_request(datapipe* dp, pcp_item_cfg* r) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->instance) {
    r->result = PCP66_RES_UNSUPP_PROTOCOL;
    return 1;
  }
  mapreq q(dp, ctx, r);
  // The order matters: a prefix length decides first, whatever the protocol and port. Without one,
  // protocol 0, or port 0 with a port set of 65535, means the whole host; the rest are endpoints.
  if (r->prefixlen)
    q.kind = PCP66_KIND_PREFIX;
  else if (r->protocol == 0 || (r->internal_port == 0 && r->portset_count == 65535))
    q.kind = PCP66_KIND_EXPOSED;

  // Covers both the search and the making of a record, so two requests for the same mapping cannot
  // both find none and create it twice.
  SpinLockBh g(&ctx->pcp_lock);
  pcp66* m = pcp66_find_map_nolock(ctx, q.kind, r->protocol, q.iaddr, r->internal_port, r->prefixlen);
  if (!m) return new_nolock(q);
  // Renewing may end the record by setting its lifetime to 0; this hold keeps it readable until
  // the answer is complete.
  pcp66_hold(m);
  const int rc = memcmp(m->nonce, r->nonce, 12) ? other_nonce_nolock(q, m) : renew_nolock(q, m);
  pcp66_put_nolock(m);
  return rc;
}

// Merges the request's filters into the record, all or none: the work is done on a copy that is
// stored only at the end, so -1 leaves the record untouched. The PCP lock must be held, and for a
// record with endpoints the instance lock must not be, as it is taken here.
int pcp66_handle_filter(pcp66* m, const pcp_item_cfg* r) {
  u32 version = m->filter_version, count = m->filter_count;
  pcp66_filter f[PCP66_FILTERS];
  memcpy(f, m->filters, sizeof f);
  if (r->nfilters > PCP66_FILTERS) return -1;
  for (u32 i = 0; i < r->nfilters; i++) {
    const pcp_item_cfg_filter& in = r->filters[i];
    // Prefix length 0 is the order to clear: it drops the filters gathered so far, and entries
    // after it start a new list. The version skips 0 when it wraps, going from 0xFFFFFFFF to 1.
    if (in.prefixlen == 0) {
      count = 0;
      version = version + 1 ? version + 1 : 1;
      continue;
    }
    bool dup = false;
    for (u32 k = 0; k < count; k++)
      if (f[k].prefixlen == in.prefixlen && f[k].port == in.remote_port && !memcmp(f[k].addr, in.remote_addr, 16))
        dup = true;
    // Tested before the limit, so a client that repeats its four filters with each renewal still
    // succeeds; only a fifth different one fails.
    if (dup) continue;
    if (count == PCP66_FILTERS) return -1;
    memset(&f[count], 0, sizeof f[count]);
    memcpy(f[count].addr, in.remote_addr, 16);
    f[count].prefixlen = in.prefixlen;
    f[count].port = in.remote_port;
    count++;
  }
  auto store = [&] {
    memcpy(m->filters, f, sizeof f);
    m->filter_version = version;
    m->filter_count = count;
  };
  // Once its endpoints carry it, the receive path reads the filters under
  // the instance lock.
  if (m->intern) {
    SpinLockBh g(&m->instance->lock);
    store();
  } else {
    store();
  }
  return 0;
}

// The caller holds the PCP lock or the instance lock. A record without filters admits every peer;
// otherwise one matching filter is enough, where port 0 stands for any port.
int pcp66_remote_allowed(pcp66* m, const u8* addr, u16 port) {
  const u32 n = m->filter_count < PCP66_FILTERS ? m->filter_count : PCP66_FILTERS;
  if (!n) return 1;
  for (u32 i = 0; i < n; i++) {
    const pcp66_filter& f = m->filters[i];
    if ((f.port == 0 || f.port == port) && prefix_match(addr, f.addr, f.prefixlen)) return 1;
  }
  return 0;
}

// Takes the PCP lock, so it must not be called with the instance lock held. A record whose filters
// reject the peer does not end the search, since a later one may still admit it. Endpoint records
// are not searched here.
int pcp66_forward_allowed(ip6_ct_ctx* ctx, u8 protocol, const u8* daddr, const u8* raddr, u16 rport) {
  SpinLockBh g(&ctx->pcp_lock);
  for (pcp66* m = ctx->pcp.exposed_hash[pcp66_exposed_bucket(daddr)]; m; m = m->next)
    if ((m->protocol == 0 || m->protocol == protocol) && !memcmp(m->eaddr, daddr, 16) &&
        pcp66_remote_allowed(m, raddr, rport))
      return 1;
  for (pcp66* m = ctx->pcp.prefix_list; m; m = m->next)
    if ((m->protocol == 0 || m->protocol == protocol) && prefix_match(m->eaddr, daddr, m->prefixlen) &&
        pcp66_remote_allowed(m, raddr, rport))
      return 1;
  return 0;
}

int dp_pcp66_forward_for_internal_exists(datapipe* dp, u8 protocol, const u8* addr, u16 port) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->instance) return 0;
  {
    // Released before the PCP lock is taken below, because the lock order forbids taking that one
    // inside it. An endpoint that exists settles the answer alone; host and prefix records are
    // asked only when there is none.
    SpinLockBh g(&ctx->instance->lock);
    if (const ct_intern* ci = ct_intern_get(dp, protocol, addr, port, 0)) return ci->pcp_item ? 1 : 0;
  }
  SpinLockBh g(&ctx->pcp_lock);
  for (pcp66* m = ctx->pcp.exposed_hash[pcp66_exposed_bucket(addr)]; m; m = m->next)
    if ((m->protocol == 0 || m->protocol == protocol) && !memcmp(m->iaddr, addr, 16)) return 1;
  for (pcp66* m = ctx->pcp.prefix_list; m; m = m->next)
    if (prefix_match(m->iaddr, addr, m->prefixlen)) return 1;
  return 0;
}
