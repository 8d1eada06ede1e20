// Stand-in for the NAT module's connection entries (see ipmasq_entry.h).
#include "nat/ipmasq_entry.h"

#include <new>

#include "datapipe/dpflow.h"
#include "platform/slab.h"

ipmasqentry* ipmasqentry_alloc() {
  void* p = kmalloc(sizeof(ipmasqentry), GFP_ATOMIC);
  if (!p) return nullptr;
  auto* e = new (p) ipmasqentry();
  atomic_set(&e->use, 1);
  e->flagbyte = IPMASQENTRY_VALID;
  return e;
}

void ipmasq_hold(ipmasqentry* e) { atomic_inc(&e->use); }
void ipmasq_put(ipmasqentry* e) {
  if (atomic_dec_and_test(&e->use)) kfree(e);
}
int ipmasqentry_is_valid(const ipmasqentry* e) { return (e->flagbyte & IPMASQENTRY_VALID) != 0; }
be32 ipmasqentry_lan_addr(const ipmasqentry* e) { return e->lan_addr; }
be32 ipmasqentry_remote_addr(const ipmasqentry* e) { return e->remote_addr; }
u16 ipmasqentry_remote_port(const ipmasqentry* e) { return e->remote_port; }
u32 ipmasqentry_flags(const ipmasqentry* e) { return e->flags; }

int ipmasq_touch(ipmasqentry* e) {
  if (e->timeout == 0 || e->timeout == -1 || e->timeout == -2) return 0;
  e->touched++;
  return 1;
}
int ipmasqentry_is_incoming(const ipmasqentry* e) { return (e->flags & IPMASQENTRY_FLAG_INBOUND) != 0; }
const ipmasqentry* ipmasqentry_parent(const ipmasqentry* e) { return e->parent; }
generic_ct* ipmasqentry_ct(const ipmasqentry* e) { return e->flow ? e->flow->gct : nullptr; }

ipmasqentry* ipmasq_entry_of_packet(const sk_buff* skb, datapipe** dp) {
  const datapipe_flow* flow = dp_packet_flow(skb);
  if (!flow || flow->ipversion != 4 || !flow->connentry) return nullptr;
  if (dp) *dp = flow->dp;
  return static_cast<ipmasqentry*>(flow->connentry);
}
