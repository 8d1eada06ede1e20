// Datapipe module descriptor of this subsystem: ip6_route.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built.
// Until IPv6 routing is built, a stand-in: every operation is logged and the
// route sets kept, and the send slot hands each packet to the first enabled
// route set registered with the Internet flag (none: unroutable), so no
// packet reaches the routing pipe's device end.
#include <cstring>

#include "datapipe/dpstandin.h"
#include "ipv6/ip6_route_standin.h"
#include "ipv6/ipv6_ops.h"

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

}  // namespace

dp_module_struct* ip6_route_module_desc = &ip6_route_module;

int dp_ip6_route_add_routes(datapipe* rdp, datapipe* target, u32 local_only, u32 internet, const u8* tcclassset,
                            void* owner, dp_route_send_fn send) {
  dp_standin_log(__func__, rdp, "%s %u %u %s %p %p", standin_routes_name(target), local_only, internet,
                 DP_STANDIN_HEX(tcclassset, 128), owner, reinterpret_cast<void*>(send));
  return standin_routes_add(rdp, "ip6_route", target, nullptr, local_only, internet != 0, tcclassset, owner, send);
}

int dp_ip6_route_del_routes(datapipe* rdp, datapipe* target) {
  dp_standin_log(__func__, rdp, "%s", standin_routes_name(target));
  return standin_routes_del(rdp, "ip6_route", target);
}

int dp_ip6_route_enable_forcehandling(datapipe* rdp, datapipe* target, u32 on) {
  dp_standin_log(__func__, rdp, "%s %u", standin_routes_name(target), on);
  return standin_routes_change(rdp, "ip6_route", target, [&](standin_routeset& rs) { rs.force = on; });
}

int dp_ip6_route_routes_enable(datapipe* rdp, datapipe* target, u32 enable) {
  dp_standin_log(__func__, rdp, "%s %u", standin_routes_name(target), enable);
  return standin_routes_change(rdp, "ip6_route", target, [&](standin_routeset& rs) { rs.disabled = !enable; });
}

int dp_ip6_route_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  dp_standin_log(__func__, rdp, "%s %s", standin_routes_name(target), DP_STANDIN_HEX(tcclassset, 128));
  if (!tcclassset) return -1;
  return standin_routes_change(rdp, "ip6_route", target,
                               [&](standin_routeset& rs) { memcpy(rs.tcclassset, tcclassset, 128); });
}
