// The "ip6_dhcpd" module: holds the place of a DHCPv6 server on the pipes
// of the PPP binding. It keeps a small configuration, shown under /proc,
// and serves nothing: nothing switches it on, and every packet passes it
// unchanged.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"

struct ip6_dhcpd_ctx {
  u8 enabled;
  u32 default_lease_time;  // s
  u32 max_lease_time;      // s
};

namespace {

constexpr u8 kUdp = 17;

int dhcpd6_attach(dpmod* mod);
void dhcpd6_detach(dpmod* mod);
void dhcpd6_rcv_packet(dpmod* mod, sk_buff* skb);

dp_module_struct ip6_dhcpd_module = {
    .name = "ip6_dhcpd",
    .ctxsize = sizeof(ip6_dhcpd_ctx),
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = dhcpd6_attach,
    .detach = dhcpd6_detach,
    .rcv_packet = dhcpd6_rcv_packet,
};

void dhcpd6_show_config(void* arg, cprocfs_print_fn print, void* pctx) {
  const auto* ctx = static_cast<const ip6_dhcpd_ctx*>(static_cast<dpmod*>(arg)->ctx);
  print(pctx, "%-32s %s\n", "enabled", __atomic_load_n(&ctx->enabled, __ATOMIC_RELAXED) ? "yes" : "no");
  print(pctx, "%-32s %lu\n", "default_lease_time", (unsigned long)ctx->default_lease_time);
  print(pctx, "%-32s %lu\n", "max_lease_time", (unsigned long)ctx->max_lease_time);
}

int dhcpd6_attach(dpmod* mod) {
  auto* ctx = static_cast<ip6_dhcpd_ctx*>(mod->ctx);
  ctx->default_lease_time = 86400;
  ctx->max_lease_time = 172800;
  __atomic_store_n(&mod->dp->ip6_dhcpd, ctx, __ATOMIC_RELEASE);
  return dpmod_register_procfs(mod, "config", dhcpd6_show_config);
}

void dhcpd6_detach(dpmod* mod) {
  __atomic_store_n(&mod->dp->ip6_dhcpd, static_cast<ip6_dhcpd_ctx*>(nullptr), __ATOMIC_RELEASE);
}

void dhcpd6_rcv_packet(dpmod* mod, sk_buff* skb) {
  const auto* ctx = static_cast<const ip6_dhcpd_ctx*>(mod->ctx);
  const u32 l3 = mod->encaplen;
  if (__atomic_load_n(&ctx->enabled, __ATOMIC_RELAXED) && skb->len >= l3 + 40 && skb->data[l3 + 6] == kUdp) {
    // Where a server would read the request: behind the options headers.
    u8 next = kUdp;
    const int at = ip6_skip_exthdr(skb, int(l3 + 40), &next);
    if (at >= 0 && next == kUdp) skb_set_transport_header(skb, at);
  }
  dpmod_rcv_packet(mod, skb);
}

}  // namespace

dp_module_struct* ip6_dhcpd_module_desc = &ip6_dhcpd_module;
