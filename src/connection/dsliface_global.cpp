// Settings of the interface layer as a whole: what the core's one-second
// tick hands every interface (the RTP state, the open-port query) and the
// LISP context that the LISP pipes share.
//
// The tick walks the interface table without the core's lock: an
// interface leaves the table before it is freed and only after a grace
// period, so the walk reads the table and each pipe as published, inside
// one read section.
#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "nat/ipmasq.h"
#include "platform/rcu.h"
#include "support/stringlist.h"
#include "support/xxxmsg.h"
#include "vpn/vpn_ops.h"

namespace {

constexpr u32 kIpv4Off = 4;
constexpr u32 kIpv6Off = 0;

template <typename F>
void for_each_pipe(F&& fn) {
  rcu_read_lock();
  for (u32 n = 0; n < DSLIFACE_MAX; n++) {
    dslinterface* i = dsliface_lookup(n);
    if (datapipe* dp = dslinterface_get_pipe(i)) fn(i, dp);
  }
  rcu_read_unlock();
}

u32 debug_on(const char* name) {
  const int h = debug_gethandle(name);
  return h >= 0 && debug_handle_value(h) ? 1 : 0;
}

void set_lisp_tracing() {
  lispctx_trace_ctrl(&lispglob, debug_on("lispctrl"));
  lispctx_trace_data(&lispglob, debug_on("lispdata"));
}

be32 ipv4_of(const INADDR& a) {
  be32 v;
  memcpy(&v, a.addr, 4);
  return v;
}

// A proxy tunnel router, map server or resolver of either family.
void add_addrs(const INADDRLIST* l, int (*v4)(lispctx*, be32), int (*v6)(lispctx*, const u8*)) {
  for (; l; l = l->next) {
    if (l->inaddr.family == INADDR_FAMILY_IPV4) v4(&lispglob, ipv4_of(l->inaddr));
    else v6(&lispglob, l->inaddr.addr);
  }
}

}  // namespace

void nolt_set_rtpstate(u32 state) {
  for_each_pipe([state](dslinterface*, datapipe* dp) { dp_set_rtpstate(dp, state); });
}

void nolt_openport_query() {
  for_each_pipe([](dslinterface* i, datapipe* dp) {
    if (i->ipv4mode != kIpv4Off) dp_openport_v4_query(dp);
    if (i->ipv6mode != kIpv6Off) dp_openport_v6_query(dp);
  });
  if (dslenv && dslenv->dslcb_openport_query_complete) dslenv->dslcb_openport_query_complete(nullptr);
}

// Without a map resolver of its own the map servers resolve too.
void nolt_set_lispcfg(const lispcfg* cfg) {
  if (!cfg || !cfg->enabled) {
    lispctx_unconfig(&lispglob);
    return;
  }
  lispctx_init(&lispglob);
  lispctx_use_rfc6834(&lispglob, cfg->use_rfc6834 ? 1 : 0);
  lispctx_set_proxy_map_reply(&lispglob, cfg->proxy_map_reply ? 1 : 0);
  lispctx_set_always_use_petr(&lispglob, cfg->always_use_petr ? 1 : 0);
  lispctx_set_per_packet(&lispglob, cfg->per_packet ? 1 : 0);
  set_lisp_tracing();
  lispctx_set_passwd(&lispglob, cfg->passwd ? cfg->passwd : "");
  for (const lisp_eid* e = cfg->eid; e; e = e->next) {
    if (e->eid.family == INADDR_FAMILY_IPV4) lispctx_add_ipv4_eid(&lispglob, ipv4_of(e->eid), e->eid_prefixlen);
    else lispctx_add_ipv6_eid(&lispglob, e->eid.addr, e->eid_prefixlen);
  }
  add_addrs(cfg->ms, lispctx_add_ipv4_ms, lispctx_add_ipv6_ms);
  add_addrs(cfg->mr ? cfg->mr : cfg->ms, lispctx_add_ipv4_mr, lispctx_add_ipv6_mr);
  add_addrs(cfg->pxtr, lispctx_add_ipv4_pxtr, lispctx_add_ipv6_pxtr);
  lispctx_set_enable(&lispglob, 1);
}

// The count is how many of the priority bytes hold values.
void nolt_set_lisp_remote_priority(u32 prio, const u8 locator[16]) {
  lispctx_set_remote_prio(&lispglob, prio, locator);
}
void nolt_set_lisp_local_priority(u32 prio, const u8 locator[16]) { lispctx_set_local_prio(&lispglob, prio, locator); }
void nolt_set_lisp_per_packet(u32 flag) { lispctx_set_per_packet(&lispglob, flag); }
void nolt_update_debugflags() { set_lisp_tracing(); }
