// Stand-in of QoS bridges and neighbour tracking until they are built
// (bridges, tracking and the early LAN receive replace this file).
// Bridges sit in a small table so that a trunk can be found and sent to;
// the tracking knows no neighbour (-3). Calls are recorded in the
// stand-ins' log.
#include "qos/nqos_standin.h"

#include <cstring>

#include "datapipe/dpstandin_log.h"
#include "platform/errno.h"
#include "platform/slab.h"

namespace {
// Keeps up to eight bridges in a fixed table and answers lookups from it, while the tracking calls
// and callback setters only log or return a constant. nqos_add_bridge fills a slot and takes over
// its VLAN parameter and context. nqos_find_trunkport later searches the slots by context and VLAN
// id, and nqos_del_bridges releases what the slots own. The table is shared by these functions
// without a lock here.
nqos_bridge bridges[NQOS_MAX_BRIDGES];
u32 bridge_lp_mode;
}  // namespace

// Returns -1 for a slot number of 8 or more before anything is taken over, so the VLAN parameter
// and the context then stay with the caller.
int nqos_add_bridge(u32 nr, const vlanparam* vlan, const nqos_vlanrange* range, u32 value, u32 portmask,
                    nqos_bridge_send_fn send, nqos_bridge_flush_fn flush, nqos_bridge_free_fn free, void* ctx) {
  dp_standin_log(__func__, nullptr, "%u %s %u %u %#x", nr, vlan ? "vlan" : "null",
                 range ? range->first : 0, range ? range->last : 0, portmask);
  if (nr >= NQOS_MAX_BRIDGES) return -1;
  nqos_bridge& b = bridges[nr];
  // Re-adding a slot with the same context must not release it, as the new entry goes on using it.
  // The old pointers are dealt with before the assignment below overwrites them.
  if (b.configured && b.free && b.ctx != ctx) b.free(b.ctx);
  // The bridge owns its VLAN parameter; the range it copies.
  if (b.configured && b.vlan != vlan) kfree(const_cast<vlanparam*>(b.vlan));
  // The second field is attached, so a replaced bridge counts as detached until
  // nqos_attach_bridges runs again.
  b = nqos_bridge{1, 0, vlan, range ? *range : nqos_vlanrange{}, range != nullptr, value, portmask, send, flush, free,
                  ctx};
  return 0;
}

// The lowest matching slot wins. A bridge without a range, or a call without VLAN info, matches on
// the context alone.
nqos_bridge* nqos_find_trunkport(const knolt_vcc* vcc, const nqos_vlaninfo* vlan) {
  for (nqos_bridge& b : bridges) {
    if (!b.configured || b.ctx != vcc) continue;
    // Both ends of the range belong to it: with 10 to 20, ids 10 and 20 match and 21 does not. The
    // sign is tested before the cast, which would turn -1 into 0xFFFFFFFF.
    if (!vlan || !b.has_range ||
        (vlan->vlanid >= 0 && u32(vlan->vlanid) >= b.range.first && u32(vlan->vlanid) <= b.range.last))
      return &b;
  }
  return nullptr;
}

// The pointer handed to the callback carries the mask as a number (mask 3 arrives as address 3)
// and must not be dereferenced.
void nqos_attach_bridges(void (*fn)(void* devs, int bridge)) {
  for (int i = 0; i < NQOS_MAX_BRIDGES; i++)
    if (bridges[i].configured) {
      // The devices of a bridge are the slots of its port mask.
      if (fn) fn(reinterpret_cast<void*>(uintptr_t(bridges[i].portmask)), i);
      // Set even without a callback, and only after the callback has returned.
      bridges[i].attached = 1;
    }
}

void nqos_detach_bridges(void (*fn)(void* devs)) {
  for (nqos_bridge& b : bridges)
    if (b.configured) {
      if (fn) fn(reinterpret_cast<void*>(uintptr_t(b.portmask)));
      b.attached = 0;
    }
}

// Consumes the frame. The logged index is a pointer difference, so a non-null bridge must be an
// element of the table.
void nqos_bridge_recv(nqos_bridge* bridge, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%ld %u", bridge ? long(bridge - bridges) : -1L, skb ? skb->len : 0);
  kfree_skb(skb);
}

void nqos_del_bridges() {
  for (nqos_bridge& b : bridges) {
    // The context goes first and the slot is cleared last, so a second call finds nothing
    // configured and releases nothing twice.
    if (b.configured && b.free) b.free(b.ctx);
    if (b.configured) kfree(const_cast<vlanparam*>(b.vlan));
    b = nqos_bridge{};
  }
}

// A valid number gives a pointer even for an empty slot; callers have to look at configured.
const nqos_bridge* nqos_get_bridge(u32 nr) { return nr < NQOS_MAX_BRIDGES ? &bridges[nr] : nullptr; }

// All ones is stored as 1; other values are kept as they are.
void nqos_set_bridge_lp_mode(u32 mode) { bridge_lp_mode = mode == 0xFFFFFFFFu ? 1 : mode; }
u32 nqos_get_bridge_lp_mode() { return bridge_lp_mode; }

void nqos_set_dns_query_notify_enable_cb(void (*fn)(int)) {
  dp_standin_log(__func__, nullptr, "%s", fn ? "set" : "null");
}
void nqos_set_igmp_snoop_hook(void (*fn)(sk_buff*, const u8*)) {
  dp_standin_log(__func__, nullptr, "%s", fn ? "set" : "null");
}

// The MAC buffer is left unwritten, so callers must not read it after -3.
int nqos_tracking_ipaddr2macaddr(be32, u8*) { return -3; }
int nqos_tracking_ip6addr2macaddr(const u8*, u8*) { return -3; }
void nqos_tracking_online_v4(be32 addr, u32 value, u32 flag) {
  dp_standin_log(__func__, nullptr, "%s %u %u", DP_STANDIN_IP4(addr), value, flag);
}
void nqos_tracking_online_v6(const u8* addr, u32 value, u32 flag) {
  dp_standin_log(__func__, nullptr, "%s %u %u", DP_STANDIN_IP6(addr), value, flag);
}
void nqos_tracking_dns_query_v4(be32 client, u32 value, const char* name) {
  dp_standin_log(__func__, nullptr, "%s %u %s", DP_STANDIN_IP4(client), value, DP_STANDIN_TXT(name));
}
void nqos_tracking_dns_query_v6(const u8* client, u32 value, const char* name) {
  dp_standin_log(__func__, nullptr, "%s %u %s", DP_STANDIN_IP6(client), value, DP_STANDIN_TXT(name));
}

int nqos_tracking_init() { return 0; }
void nqos_tracking_exit() {}
void nqos_tracking_dev_changed(net_device* dev, int gone) {
  dp_standin_log(__func__, nullptr, "%p %d", static_cast<void*>(dev), gone);
}
