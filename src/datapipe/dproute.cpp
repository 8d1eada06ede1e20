// The IPv4 routes behind a pipe's WAN side: static, DHCP, RIPv2 and the
// host routes of the connection set-up, kept longest prefix first, then by
// network, then by proto, one entry per network, prefix length and proto.
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"

namespace {

u32 host(be32 v) { return be32_to_cpu(v); }

bool hidden(const datapipe* dp, const dp_route* r) {
  return r->proto == DP_ROUTE_STATIC && dp->static_routes_suppressed;
}

}  // namespace

int dp_add_route(datapipe* dp, be32 network, u32 prefixlen, be32 gateway, s32 proto) {
  if (prefixlen > 32) prefixlen = 32;
  auto* n = static_cast<dp_route*>(dpenv_malloc0(sizeof(dp_route)));
  if (!n) return -1;
  n->proto = proto;
  n->prefixlen = prefixlen;
  n->mask = dphelper_prefixlen2mask(prefixlen);
  n->network = cpu_to_be32(host(network) & host(n->mask));
  n->gateway = gateway;

  SpinLockBh guard(&dp->routes_lock);
  if (proto == DP_ROUTE_DHCP && dp->suppress_static_with_dhcp) dp->static_routes_suppressed = 1;
  dp_route** link = &dp->routes;
  for (dp_route* r; (r = *link) != nullptr; link = &r->next) {
    if (r->prefixlen > prefixlen) continue;
    if (r->prefixlen < prefixlen) break;
    if (host(n->network) < host(r->network)) break;
    if (n->network != r->network) continue;
    if (r->proto == proto) {
      r->gateway = gateway;
      dpenv_free(n);
      return 0;
    }
    if (proto < r->proto) break;
  }
  n->next = *link;
  *link = n;
  return 0;
}

int dp_del_route(datapipe* dp, be32 network, u32 prefixlen, s32 proto) {
  dp_route* gone = nullptr;
  {
    SpinLockBh guard(&dp->routes_lock);
    for (dp_route** link = &dp->routes; *link; link = &(*link)->next) {
      dp_route* r = *link;
      if (r->network == network && r->prefixlen == prefixlen && (proto == 0 || r->proto == proto)) {
        *link = r->next;
        gone = r;
        break;
      }
    }
  }
  if (!gone) return -1;
  dpenv_free(gone);
  return 0;
}

void dp_clear_routes(datapipe* dp, s32 proto) {
  dp_route* gone = nullptr;
  {
    SpinLockBh guard(&dp->routes_lock);
    dp_route** link = &dp->routes;
    while (dp_route* r = *link) {
      if (proto == 0 || r->proto == proto) {
        *link = r->next;
        r->next = gone;
        gone = r;
      } else {
        link = &r->next;
      }
    }
    if (proto == DP_ROUTE_DHCP) dp->static_routes_suppressed = 0;
  }
  while (dp_route* r = gone) {
    gone = r->next;
    dpenv_free(r);
  }
}

void dp_free_all_routes(datapipe* dp) { dp_clear_routes(dp, 0); }

int dp_find_route(datapipe* dp, be32 daddr, be32* gateway, u32* prefixlen) {
  const u32 d = host(daddr);
  SpinLockBh guard(&dp->routes_lock);
  for (const dp_route* r = dp->routes; r; r = r->next) {
    if (hidden(dp, r)) continue;
    if (((d ^ host(r->network)) & host(r->mask)) != 0) continue;
    if (gateway) *gateway = r->gateway != be32{} ? r->gateway : dp->gateway;
    if (prefixlen) *prefixlen = r->prefixlen;
    return 0;
  }
  const u32 mask = host(dp->netmask);
  if (mask && ((d ^ host(dp->snd4.ipaddr)) & mask) == 0) {
    if (gateway) *gateway = be32{};
    if (prefixlen) *prefixlen = dp->prefixlen;
    return 0;
  }
  if (gateway) *gateway = dp->gateway;
  if (prefixlen) *prefixlen = 0;
  return -1;
}

namespace {

// What the owner is told of one route.
struct route_view {
  s32 proto;
  be32 network;
  u32 prefixlen;
  be32 gateway;
};

// Copies the visible routes, own network first, into `out` when they fit
// (`cap` entries); the number there is either way. Routes lock held.
size_t snapshot_routes(const datapipe* dp, route_view* out, size_t cap) {
  size_t n = 0;
  auto put = [&](const route_view& v) {
    if (n < cap) out[n] = v;
    n++;
  };
  if (dp->snd4.ipaddr != be32{})
    put({DP_ROUTE_OWN_NETWORK, cpu_to_be32(host(dp->snd4.ipaddr) & host(dp->netmask)), dp->prefixlen, be32{}});
  for (const dp_route* r = dp->routes; r; r = r->next)
    if (!hidden(dp, r)) put({r->proto, r->network, r->prefixlen, r->gateway});
  return n;
}

}  // namespace

// The owner's function runs without the routes lock: it reports the routes
// to user space, which may sleep or queue, and may change the list. It sees
// the list as it was when the walk began.
int dp_walk_routes(datapipe* dp, int (*func)(datapipe*, s32, be32, u32, be32, void*, void*, void*), void* a,
                   void* b, void* c) {
  constexpr size_t kOnStack = 16;
  route_view local[kOnStack];
  route_view* views = local;
  size_t n;
  {
    SpinLockBh guard(&dp->routes_lock);
    n = snapshot_routes(dp, local, kOnStack);
    if (n > kOnStack) {
      views = static_cast<route_view*>(dpenv_malloc(n * sizeof(route_view)));
      if (!views) {
        dpenv_errmsg("dp_walk_routes: alloc for %zu routes failed", n);
        return -1;
      }
      snapshot_routes(dp, views, n);
    }
  }
  int calls = 0;
  for (size_t i = 0; i < n; i++) {
    const route_view& v = views[i];
    const int rc = func(dp, v.proto, v.network, v.prefixlen, v.gateway, a, b, c);
    if (rc < 0) {
      calls = rc;
      break;
    }
    calls++;
  }
  if (views != local) dpenv_free(views);
  return calls;
}

void dp_disable_staticroutes_on_dhcproutes(datapipe* dp, u32 flag) { dp->suppress_static_with_dhcp = flag; }

void dp_set_commit_routesfunc(datapipe* dp, void (*func)(datapipe*, void*), void* arg) {
  dp->routes_commit_cb = {func, arg};
}

void dp_commit_routes(datapipe* dp) {
  if (dp->routes_commit_cb.func) dp->routes_commit_cb.func(dp, dp->routes_commit_cb.arg);
}
