// The VPN associations of a pipe as the datapipe framework reads them: a
// pipe's `vpninfo` is the shared IPsec context it was attached to (null:
// none), whose connections list the associations in the order they were
// bound. Called from the packet paths without a lock; records are freed only
// a grace period after they were unlinked.
#include "datapipe/datapipe.h"
#include "platform/spinlock.h"
#include "rules/ipaccess.h"
#include "vpn/ipsecassoc.h"
#include "vpn/vpn_ops.h"

namespace {

// Bridge associations (those with a receive function) take no part.
bool takes_part(const ipsecassoc* a) { return !READ_ONCE(a->rxfunc); }

}  // namespace

ipsecassoc* packet_vpninfo_v4_find_assoc(void* vpninfo, u8 protocol, be32 saddr, be32 daddr, u16 sport, u16 dport,
                                         be32* matched_saddr) {
  const auto* ctx = static_cast<const ipsecctx*>(vpninfo);
  for (ipsecassoc* a = ipsec_ctx_assoc_after(ctx, nullptr); a; a = ipsec_ctx_assoc_after(ctx, a)) {
    if (!takes_part(a)) continue;
    const ipaccessset* set = READ_ONCE(a->set);
    if (!set) continue;
    // The tunnel's own source address stands for the packet's.
    const be32 src = a->local_inner4 != be32{} ? a->local_inner4 : saddr;
    if (ipaccess_simple_match(set, protocol, src, daddr, sport, dport, 0, 0, 0) != IPACCESS_PERMIT) continue;
    if (matched_saddr) *matched_saddr = src;
    return a;
  }
  return nullptr;
}

ipsecassoc* vpninfo_v4_next_matching_assoc(void* vpninfo, ipsecassoc* prev) {
  const auto* ctx = static_cast<const ipsecctx*>(vpninfo);
  ipsecassoc* a = ipsec_ctx_assoc_after(ctx, prev);
  while (a && !takes_part(a)) a = ipsec_ctx_assoc_after(ctx, a);
  return a;
}

u32 ipsecassoc_tunnel_kind(const ipsecassoc* assoc) { return assoc ? assoc->tunnel_kind : 0; }

be32 ipsecassoc_virtual_addr(const ipsecassoc* assoc) { return assoc ? assoc->local_inner4 : be32{}; }
