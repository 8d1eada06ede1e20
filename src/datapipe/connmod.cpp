// Connect on demand: the module connmod (ip6_connmod shares the code).
//
// The queue's own interrupt-safe lock guards each enqueue and dequeue; the
// packets are handed on outside it, since passing them on may come back
// here (a chain without a connect function connects, and releases the
// queue, within the send call that asked for the connection).
#include "datapipe/connmod.h"

#include "datapipe/dpflow.h"
#include "datapipe/ipfrag.h"
#include "platform/generic_ct.h"

namespace {

dp_connmod_queue* queue_of(dpmod* mod) { return static_cast<dp_connmod_queue*>(mod->ctx); }

// A held packet leaves the queue as dropped.
// A held fragment keeps a reference on its record, which the fragment
// module would otherwise free (expiry, eviction) while the piece waits.
void drop_held(dpmod* mod, sk_buff* skb, u32 reason) {
  dp_packet_flow_queued(skb, -1);
  auto* frag = static_cast<ipfragid*>(skb->cb_ptr);
  skb->cb_ptr = nullptr;
  dpmod_snd_packet_drop(mod, skb, reason);
  if (frag) ipfrag_release(frag);
}

void ask_for_connection(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  switch (mod->chain->connstatus) {
    case DP_CONN_SUSPENDED:
      dpmod_resume_connection(mod, skb);
      return;
    case DP_CONN_CONNECTING:
    case DP_CONN_RESUMING:
      return;
    default:
      break;
  }
  // The same decision for both queues: IPv4 through a tunnel or a
  // translation needs the IPv6 connection, whatever dial on demand says.
  if (!dp_ip4_mode_is_tunnel(dp)) {
    if (!dp->ondemand_disabled) dpmod_setup_connection(mod, skb);
    return;
  }
  if (dp->ipv6chain.connstatus != DP_CONN_CONNECTED) dpmodchain_setup_connection(&dp->ipv6chain);
}

void hold(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  dp_connmod_queue* q = queue_of(mod);
  if (!q) return dpmod_snd_packet_drop(mod, skb, DP_DROP_NOT_CONNECTED);
  if (frag) ipfrag_hold(frag);
  skb->cb_ptr = frag;
  dp_packet_flow_queued(skb, +1);
  skb_queue_tail(&q->queue, skb);
  ask_for_connection(mod, skb);
  // The length is read without the lock: a packet more or less only moves
  // the moment of the next trim.
  while (skb_queue_len_lockless(&q->queue) > DP_CONNMOD_QLEN) {
    sk_buff* old = skb_dequeue(&q->queue);
    if (!old) break;
    drop_held(mod, old, DP_DROP_NOT_CONNECTED);
  }
}

void send_on(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (frag)
    dpmod_snd_frag(mod, skb, frag);
  else
    dpmod_snd_packet(mod, skb);
}

// A NAT entry invalidated while its packet waited (the connection came up
// with a new address, say) must not be used: the packet loses its
// reference and the NAT module handles it afresh.
void revalidate(sk_buff* skb, datapipe_flow* flow) {
  if (flow->ipversion != 4 || !flow->connentry) return;
  auto* entry = static_cast<ipmasqentry*>(flow->connentry);
  ipmasq_hold(entry);
  if (!ipmasqentry_is_valid(entry)) dp_packet_release_ct(skb);
  ipmasq_put(entry);
}

void ready_to_send(dpmod* mod) {
  dp_connmod_queue* q = queue_of(mod);
  if (!q) return;
  while (sk_buff* skb = skb_dequeue(&q->queue)) {
    ipfragid* frag = static_cast<ipfragid*>(skb->cb_ptr);
    skb->cb_ptr = nullptr;
    if (datapipe_flow* flow = dp_packet_flow(skb)) {
      atomic_dec(&flow->queued);
      revalidate(skb, flow);
    }
    send_on(mod, skb, frag);
    if (frag) ipfrag_release(frag);
  }
}

dp_module_struct connmod_module = {
    .name = "connmod",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = connmod_attach,
    .detach = connmod_detach,
    .flush = connmod_flush,
    .snd_packet = connmod_snd_packet,
    .snd_frag = connmod_snd_frag,
    .snd_fragquery = nullptr,
    .rcv_packet = nullptr,
    .rcv_frag = nullptr,
    .rcv_fragquery = nullptr,
    .next = nullptr,
};

}  // namespace

dp_module_struct* connmod_module_desc = &connmod_module;

int connmod_attach(dpmod* mod) {
  dp_connmod_queue* q = &mod->dp->connmod_queue[mod->chainkind == DP_CHAIN_IPV4 ? 0 : 1];
  skb_queue_head_init(&q->queue);
  q->owner = mod;
  mod->ctx = q;
  return dpmod_register_notifier(mod, DP_EVENT_READY_TO_SEND, ready_to_send);
}

void connmod_flush(dpmod* mod) {
  dp_connmod_queue* q = queue_of(mod);
  if (!q) return;
  while (sk_buff* skb = skb_dequeue(&q->queue)) drop_held(mod, skb, DP_DROP_CONNMOD_FLUSH);
}

void connmod_detach(dpmod* mod) {
  dp_connmod_queue* q = queue_of(mod);
  if (!q) return;
  connmod_flush(mod);
  q->owner = nullptr;
  mod->ctx = nullptr;
}

void connmod_snd_packet(dpmod* mod, sk_buff* skb) { connmod_snd_frag(mod, skb, nullptr); }

void connmod_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag) {
  if (mod->chain->reject_tx) return dpmod_snd_packet_noroute(mod, skb);
  if (dpmod_isconnected(mod)) return send_on(mod, skb, frag);
  hold(mod, skb, frag);
}
