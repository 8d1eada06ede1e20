// Datapipe module descriptor of this subsystem: rp_filter.
// Drops packets from the device side whose source can only be on this side
// of the connection: the pipe's own addresses, or a network the NAT does
// not masquerade. Receive direction only; no state of its own.
#include "nat/rp_filter.h"

#include <cstring>

#include "nat/ipfw.h"
#include "nat/ipmasq_entry.h"

namespace {

bool own_sourced(dpmod* mod, sk_buff* skb) {
  ip4view v;
  if (!ip4view_of(mod, skb, &v)) return false;
  const datapipe* dp = mod->dp;
  be32 saddr;
  memcpy(&saddr, v.ip + 12, 4);
  // With a port-set restriction the public address is shared with other
  // subscribers: their packets carry it too.
  if (!dp->port_restriction && saddr != be32{} && (saddr == dp->snd4.ipaddr || saddr == dp->masqaddr)) return true;
  const ipmasq_state* st = ipmasq_state_of(const_cast<datapipe*>(dp));
  return st && ipmasq_in_nomasq_net(st, saddr);
}

using slots = rp_filter_slots<own_sourced, DP_DROP_SADDR_IS_MINE>;

dp_module_struct rp_filter_module_struct = slots::descriptor("rp_filter", DP_MODFLAG_IPV4);

}  // namespace

dp_module_struct* rp_filter_module_desc = &rp_filter_module_struct;
