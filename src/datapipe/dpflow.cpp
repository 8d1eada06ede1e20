// Flows and their accelerator sessions, and the connection-tracking
// reference that packets carry.
//
// The platform handle outlives the flow when packets or the accelerator
// still hold it: destroying a flow first clears the handle's pointer to it,
// so a late report or a late packet finds no flow and changes nothing.
#include "datapipe/dpflow.h"

#include <cstring>
#include <new>

#include "platform/generic_ct.h"
#include "platform/printk.h"
#include "platform/time.h"

namespace {

// Ties a tracked connection to a reference-counted platform handle that packets carry, so that a
// packet leads back to its flow. The handle's owner points to the flow and the flow's gct points
// back; lookups go through dp_generic_ct_flow(). The accelerator reports sessions through
// flow_ops, which keeps one list per direction and counts on both flow and pipe. The TCP handshake
// is timed in latency_ts, which holds 0 before a start, then a time stamp, and this constant once
// nothing is left to report.
constexpr s64 kNothingToReport = 0x7FFFFFFFFFFFFFFFLL;

// The owner's latency callback, its words read once.
void report_latency(datapipe* dp, datapipe_flow* flow) {
  // The pointer is copied once, so the null test and the call see the same value even if the
  // callback is replaced in between.
  const auto func = READ_ONCE(dp->flow_latency_cb.func);
  if (func) func(dp, READ_ONCE(dp->flow_latency_cb.arg), flow);
}

const generic_ct_ops flow_ops = {
    .unused = nullptr,
    .session_add = flow_pa_session_add,
    .session_del = flow_pa_session_del,
};

// Only the sign of delta matters; the step is one. Both directions add to index 0, so that count
// is the flow's total, and the pipe's count has to move with it.
void count_sessions(datapipe_flow* flow, int delta) {
  if (delta > 0) {
    atomic_inc(&flow->session_count[0]);
    atomic_inc(&flow->dp->pa_sessions[0]);
  } else {
    atomic_dec(&flow->session_count[0]);
    atomic_dec(&flow->dp->pa_sessions[0]);
  }
}

}  // namespace

datapipe_flow* dp_generic_ct_flow(const generic_ct* ct) {
  // The ops address serves as the type tag: a handle with other ops has an owner that is no
  // datapipe_flow, and the cast would be wrong. A handle whose flow is gone gives null through its
  // cleared owner.
  return ct && ct->ops == &flow_ops ? static_cast<datapipe_flow*>(ct->owner) : nullptr;
}

datapipe_flow* dp_packet_flow(const sk_buff* skb) { return dp_generic_ct_flow(skb->gct); }

// Queueing and dequeueing must come in pairs. If the flow is destroyed in between, the second call
// finds no flow and touches no freed counter.
void dp_packet_flow_queued(const sk_buff* skb, int delta) {
  datapipe_flow* flow = dp_packet_flow(skb);
  if (!flow) return;
  if (delta > 0)
    atomic_inc(&flow->queued);
  else
    atomic_dec(&flow->queued);
}

datapipe_flow* dpmod_flow_create(dpmod* mod, u8 flag, void* connentry) {
  void* p = dpenv_cache_alloc(&dp_cache_flow);
  if (!p) {
    dpmod_errmsg(mod, "dpmod_flow_create: failed");
    return nullptr;
  }
  datapipe_flow* flow = new (p) datapipe_flow();
  flow->ipversion = mod->chainkind == DP_CHAIN_IPV6 ? 6 : 4;
  flow->dp = mod->dp;
  flow->connentry = connentry;
  flow->gct = generic_ct_create(flow, &flow_ops, GFP_ATOMIC);
  if (!flow->gct) {
    dpenv_cache_free(&dp_cache_flow, flow);
    dpmod_errmsg(mod, "dpmod_flow_create: failed");
    return nullptr;
  }
  flow->flag = flag;
  // The routing raises the pipe's generation while its packets make flows.
  flow->route_version = __atomic_load_n(&mod->dp->route_version, __ATOMIC_RELAXED);
  datapipe* dp = mod->dp;
  // Called last, so the owner's callback sees a flow with handle, flag and route version filled
  // in.
  if (dp->flow_created_cb.func) dp->flow_created_cb.func(dp, dp->flow_created_cb.arg, flow);
  return flow;
}

void flow_pa_session_add(generic_ct* ct, int direction, unsigned long session) {
  datapipe_flow* flow = dp_generic_ct_flow(ct);
  if (!flow) return;
  if (direction < 0 || direction >= 2) {
    WARN(true, "flow_sessionid_add(%u,%d,%lu): direction %d is out of range\n", 0u, direction, session, direction);
    return;
  }
  auto* s = static_cast<datapipe_pa_session*>(dpenv_cache_alloc(&dp_cache_pa_session));
  if (!s) {
    dpenv_errmsg("flow_sessionid_add: failed");
    return;
  }
  // The id is cut to 32 bits, and the delete below compares the same way. New sessions go to the
  // head of the list and duplicates are not looked for, so an id added twice needs two deletes.
  s->session = u32(session);
  s->next = flow->sessions[direction];
  flow->sessions[direction] = s;
  count_sessions(flow, +1);
}

void flow_pa_session_del(generic_ct* ct, int direction, unsigned long session) {
  datapipe_flow* flow = dp_generic_ct_flow(ct);
  if (!flow) return;
  if (direction < 0 || direction >= 2) {
    WARN(true, "flow_sessionid_delete(%u,%d,%lu): direction %d is out of range\n", 0u, direction, session,
         direction);
  } else {
    // Walks by the address of the link, so removing the first entry needs no special case. An
    // unknown id runs off the end and changes no count.
    for (datapipe_pa_session** link = &flow->sessions[direction]; *link; link = &(*link)->next) {
      if ((*link)->session != u32(session)) continue;
      datapipe_pa_session* s = *link;
      *link = s->next;
      dpenv_cache_free(&dp_cache_pa_session, s);
      count_sessions(flow, -1);
      break;
    }
  }
  if (atomic_read(&flow->session_count[0]) == 0 && atomic_read(&flow->session_count[1]) == 0 &&
      flow->dp->flow_ta_destroyed_cb)
    flow->dp->flow_ta_destroyed_cb(flow);
}

void dpmod_flow_destroy(dpmod* mod, datapipe_flow* flow) {
  (void)mod;
  if (!flow) return;
  if (flow->gct) {
    // Must come before the put: others may still hold the handle, and they have to find a null
    // owner instead of a flow about to be freed.
    flow->gct->owner = nullptr;
    generic_ct_put(flow->gct);
    flow->gct = nullptr;
  }
  for (int d = 0; d < 2; d++) {
    while (datapipe_pa_session* s = flow->sessions[d]) {
      flow->sessions[d] = s->next;
      dpenv_cache_free(&dp_cache_pa_session, s);
      // Needs the flow and its dp, so the lists are emptied before the flow is freed; the pipe's
      // total falls by the sessions still open.
      count_sessions(flow, -1);
    }
  }
  datapipe* dp = flow->dp;
  // A flow that ends before its handshake was measured is reported here, while its fields are
  // still valid. One already reported, or marked as not TCP, is skipped, so the callback does not
  // run twice.
  if (flow->latency_ts != kNothingToReport) report_latency(dp, flow);
  flow->~datapipe_flow();
  dpenv_cache_free(&dp_cache_flow, flow);
}

void dp_set_flow_create_callback(datapipe* dp, void (*func)(datapipe*, void*, datapipe_flow*), void* arg) {
  dp->flow_created_cb = {func, arg};
}
void dp_set_flow_latency_callback(datapipe* dp, void (*func)(datapipe*, void*, datapipe_flow*), void* arg) {
  WRITE_ONCE(dp->flow_latency_cb.arg, arg);
  WRITE_ONCE(dp->flow_latency_cb.func, func);
}
void dp_set_trafficanalyze_flowdestroyed_callback(datapipe* dp, void (*func)(datapipe_flow*)) {
  dp->flow_ta_destroyed_cb = func;
}

void dp_flow_measure_latency(datapipe* dp, datapipe_flow* F, bool snd, const u8* tcp) {
  constexpr u8 kSyn = 0x02, kAck = 0x10;
  s64 ts = __atomic_load_n(&F->latency_ts, __ATOMIC_RELAXED);
  if (ts == kNothingToReport) return;
  // Without a TCP header there is no handshake to time. The mark also keeps dpmod_flow_destroy()
  // from reporting this flow later.
  if (!tcp) {
    __atomic_store_n(&F->latency_ts, kNothingToReport, __ATOMIC_RELAXED);
    return;
  }
  const u64 raw = ktime_get_raw_ns();
  const s64 now = raw > u64(kNothingToReport) ? kNothingToReport : s64(raw);
  // The side that answers is the side measured: a packet in send direction closes the LAN
  // interval, a received one the WAN interval.
  u32* lat = snd ? &F->lan_latency : &F->wan_latency;
  const u8 tf = tcp[13];
  if (tf & kSyn) {
    // Example in nanoseconds: SYN sent at 1000000, SYN-ACK received at 21000000, so wan_latency is
    // 20000000. The stamp then moves to 21000000, and the ACK sent at 21500000 gives a lan_latency
    // of 500000.
    if (ts != 0 && (tf & kAck)) __atomic_store_n(lat, u32(now - ts), __ATOMIC_RELAXED);
    __atomic_store_n(&F->latency_ts, now, __ATOMIC_RELAXED);
  } else if ((tf & kAck) && ts != 0) {
    // One processor finishes the measurement and reports it.
    if (!__atomic_compare_exchange_n(&F->latency_ts, &ts, kNothingToReport, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
      return;
    // Reached only by the processor whose exchange succeeded; ts still holds the old stamp, since
    // a successful exchange leaves it unchanged.
    __atomic_store_n(lat, u32(now - ts), __ATOMIC_RELAXED);
    report_latency(dp, F);
  }
}

void dp_get_flow_latency_data(const datapipe_flow* flow, u32* lan_latency, u32* wan_latency,
                              dp_flow_hostaddr* host, u32* flag) {
  *lan_latency = flow->lan_latency;
  *wan_latency = flow->wan_latency;
  // Cleared first, so without a connection entry the caller gets a zero address and flag 0, and an
  // IPv4 address leaves the bytes behind its four at zero.
  memset(host, 0, sizeof *host);
  *flag = 0;
  if (!flow->connentry) return;
  // ipversion decides what connentry points to, so it has to be tested before either cast.
  if (flow->ipversion == 6) {
    const auto* e = static_cast<const ct_extern*>(flow->connentry);
    host->family = 10;
    memcpy(host->addr, ip6_ct_entry_lan_addr(e), 16);
    *flag = (ip6_ct_entry_flags(e) & 0x1000) ? 1 : 0;
  } else {
    const auto* e = static_cast<const ipmasqentry*>(flow->connentry);
    host->family = 2;
    const be32 a = ipmasqentry_lan_addr(e);
    memcpy(host->addr, &a, 4);
    *flag = (ipmasqentry_flags(e) & 0x1000) ? 1 : 0;
  }
}

int dp_flow_get_peeraddr(const datapipe_flow* flow, u8 storage[128]) {
  memset(storage, 0, 128);
  // On failure the storage is already zeroed, so the caller never sees old bytes in it.
  if (!flow->connentry) return -1;
  // The host's socket-address layout: family in host order, then the port
  // and the address in network order.
  if (flow->ipversion == 6) {
    const auto* e = static_cast<const ct_extern*>(flow->connentry);
    const u16 family = 10;
    memcpy(storage, &family, 2);
    put_be16(storage + 2, ip6_ct_entry_remote_port(e));
    // The IPv6 layout has four bytes of flow information between port and address, left at zero
    // here, so the address starts at 8 and not at 4 as for IPv4.
    memcpy(storage + 8, ip6_ct_entry_remote_addr(e), 16);
  } else {
    const auto* e = static_cast<const ipmasqentry*>(flow->connentry);
    const u16 family = 2;
    memcpy(storage, &family, 2);
    put_be16(storage + 2, ipmasqentry_remote_port(e));
    const be32 a = ipmasqentry_remote_addr(e);
    memcpy(storage + 4, &a, 4);
  }
  return 0;
}

void datapipe_flow_show(const datapipe_flow* flow, int (*print)(void*, const char*, ...), void* pctx) {
  if (flow->countergroup) print(pctx, ", countergroup %lu", (unsigned long)flow->countergroup);
  const int count = atomic_read(&flow->session_count[0]);
  // The count covers both directions. With 5 then 7 added in direction 0 and 9 in direction 1 the
  // text is ", PA(3): > 7,5 < 9", newest first; a direction without sessions prints no arrow.
  if (count) {
    print(pctx, ", PA(%d):", count);
    const char* lead[2] = {" > ", " < "};
    for (int d = 0; d < 2; d++) {
      const char* sep = lead[d];
      for (const datapipe_pa_session* s = flow->sessions[d]; s; s = s->next) {
        print(pctx, "%s%lu", sep, (unsigned long)s->session);
        sep = ",";
      }
    }
  }
  const int queued = atomic_read(&flow->queued);
  if (queued) print(pctx, " (%d pkts queued)", queued);
  // Latencies are kept in nanoseconds and divided by 1000 for display; zero means not measured and
  // prints nothing.
  if (flow->wan_latency) print(pctx, " (latency wan: %ld usec)", long(flow->wan_latency / 1000));
  if (flow->lan_latency) print(pctx, " (latency lan: %ld usec)", long(flow->lan_latency / 1000));
}

// ---------------------------------------------------------------------------
// The reference packets carry.

void dp_packet_reconcile_flow(sk_buff* skb) {
  generic_ct* ct = skb->gct;
  if (!ct) return;
  datapipe_flow* flow = dp_generic_ct_flow(ct);
  // Either the flow has been destroyed or the handle is not one of ours. The packet drops its
  // reference and goes on without a flow.
  if (!flow) {
    skb_release_generic_ct(skb);
    return;
  }
  if (flow->gct != ct) {
    WARN_ONCE(true, "dp_packet_reconcile_flow: packet carries a stale handle of its flow\n");
    // The packet needs its own reference on the flow's current handle, taken before the handle is
    // stored in it.
    generic_ct_get(flow->gct);
    skb_set_generic_ct(skb, flow->gct);
  }
}

void dp_packet_release_ct(sk_buff* skb) { skb_release_generic_ct(skb); }
