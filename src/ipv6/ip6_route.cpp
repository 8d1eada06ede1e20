// Datapipe module descriptor of this subsystem: ip6_route.
// Until IPv6 routing is built, a stand-in: every operation is logged and the
// route sets kept, and the send slot hands each packet to the first enabled
// route set registered with the Internet flag (none: unroutable), so no
// packet reaches the routing pipe's device end.
#include <cstring>

#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"
#include "nat/iproute.h"

dp_modclass ip6_route_modclass = {nullptr, nullptr, {}};

namespace {

void ip6_route_detach(dpmod* mod) { standin_routes_free_all(mod); }

dp_module_struct ip6_route_module = {
    .name = "ip6_route",
    .ctxsize = sizeof(standin_routes),
    .flags = DP_MODFLAG_IPV6,
    .modclass = &ip6_route_modclass,
    .attach = nullptr,
    .detach = ip6_route_detach,
    .flush = nullptr,
    .snd_packet = standin_routes_snd_packet,
};

const char* name_of(datapipe* dp) { return dp && dp->name ? dp->name : "<unnamed>"; }

standin_routeset* lookup(datapipe* rdp, datapipe* target) {
  standin_routes* r = standin_routes_of(rdp, "ip6_route");
  return r ? standin_routes_find(rdp, r, target) : nullptr;
}

}  // namespace

dp_module_struct* ip6_route_module_desc = &ip6_route_module;

int dp_ip6_route_add_routes(datapipe* rdp, datapipe* target, u32 local_only, u32 internet, const u8* tcclassset,
                            void* owner, dp_route_send_fn send) {
  dp_standin_log(__func__, rdp, "%s %u %u %s %p %p", name_of(target), local_only, internet,
                 DP_STANDIN_HEX(tcclassset, 128), owner, reinterpret_cast<void*>(send));
  standin_routes* r = standin_routes_of(rdp, "ip6_route");
  if (!r) return -1;
  dpmod* mod = dp_module_get(rdp, "ip6_route");
  SpinLockBh guard(&mod->lock);
  standin_routeset* rs = standin_routes_add(mod, r, target);
  if (!rs) return -1;
  rs->local_only = local_only;
  rs->isdefault = internet != 0;
  if (tcclassset) memcpy(rs->tcclassset, tcclassset, 128);
  rs->owner = owner;
  rs->send = send;
  return 0;
}

int dp_ip6_route_del_routes(datapipe* rdp, datapipe* target) {
  dp_standin_log(__func__, rdp, "%s", name_of(target));
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  dpmod* mod = dp_module_get(rdp, "ip6_route");
  SpinLockBh guard(&mod->lock);
  standin_routes_del(mod, static_cast<standin_routes*>(mod->ctx), rs);
  return 0;
}

int dp_ip6_route_enable_forcehandling(datapipe* rdp, datapipe* target, u32 on) {
  dp_standin_log(__func__, rdp, "%s %u", name_of(target), on);
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "ip6_route")->lock);
  rs->force = on;
  return 0;
}

int dp_ip6_route_routes_enable(datapipe* rdp, datapipe* target, u32 enable) {
  dp_standin_log(__func__, rdp, "%s %u", name_of(target), enable);
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "ip6_route")->lock);
  rs->disabled = !enable;
  return 0;
}

int dp_ip6_route_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  dp_standin_log(__func__, rdp, "%s %s", name_of(target), DP_STANDIN_HEX(tcclassset, 128));
  standin_routeset* rs = lookup(rdp, target);
  if (!rs || !tcclassset) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "ip6_route")->lock);
  memcpy(rs->tcclassset, tcclassset, 128);
  return 0;
}
