// Datapipe module descriptors of this subsystem: ipsecpremasq, ipxfrm_inner, ipxfrm_outer, ip6_xfrm_outer.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// The shared IPsec context: attaching it (logged and counted) makes it the
// pipe's VPN information, through which the pipe finds its outer pipe and
// its associations.
#include "datapipe/dpstandin.h"
#include "vpn/vpn_ops.h"

#include "platform/spinlock.h"

#include <cstring>

dp_modclass ipsec_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipsecpremasq_module = {
    .name = "ipsecpremasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ipxfrm_inner_module = {
    .name = "ipxfrm_inner",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipsec_modclass,
};

// An outer module going clears the shared context's outer pipe, so that
// nothing reaches a WAN pipe through it once the pipe's modules go.
void ipxfrm_outer_detach(dpmod* mod) {
  auto* ctx = mod && mod->dp ? static_cast<ipsecctx*>(READ_ONCE(mod->dp->vpninfo)) : nullptr;
  WRITE_ONCE((ctx ? ctx : &ipsecglob)->outer_pipe, static_cast<datapipe*>(nullptr));
}

dp_module_struct ipxfrm_outer_module = {
    .name = "ipxfrm_outer",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .detach = ipxfrm_outer_detach,
};

dp_module_struct ip6_xfrm_outer_module = {
    .name = "ip6_xfrm_outer",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .detach = ipxfrm_outer_detach,
};

}  // namespace

dp_module_struct* ipsecpremasq_module_desc = &ipsecpremasq_module;
dp_module_struct* ipxfrm_inner_module_desc = &ipxfrm_inner_module;
dp_module_struct* ipxfrm_outer_module_desc = &ipxfrm_outer_module;
dp_module_struct* ip6_xfrm_outer_module_desc = &ip6_xfrm_outer_module;

ipsecctx ipsecglob;

void ipsec_outer_pipe_gone(datapipe* dp) {
  if (dp && READ_ONCE(ipsecglob.outer_pipe) == dp) WRITE_ONCE(ipsecglob.outer_pipe, static_cast<datapipe*>(nullptr));
}

int dp_ipxfrm_attach_context(datapipe* dp, ipsecctx* ctx) {
  dp_standin_log(__func__, dp, "%p", static_cast<void*>(ctx));
  if (!dp || !ctx) return -1;
  ctx->npipes++;
  WRITE_ONCE(dp->vpninfo, static_cast<void*>(ctx));
  return 0;
}

datapipe* ipsec_outerdatapipe_get_by_pipe(datapipe* dp) {
  const auto* ctx = dp ? static_cast<const ipsecctx*>(READ_ONCE(dp->vpninfo)) : nullptr;
  return ctx ? READ_ONCE(ctx->outer_pipe) : nullptr;
}

datapipe* ipsec_outerdatapipe_get_by_module(dpmod* mod) { return mod ? ipsec_outerdatapipe_get_by_pipe(mod->dp) : nullptr; }
