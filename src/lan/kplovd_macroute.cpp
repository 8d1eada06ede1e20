// The range extender's MAC routes (station MAC to upstream), the default and
// multicast upstreams, and the upstream chosen for each transmitted frame.
// A new default flushes the old one's accelerator sessions, tells a WDS
// upstream network the stations' new place with layer-2 update frames and
// has the IGMP proxy announce its groups again on the new path.
#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/kplovd.h"
#include "platform/tez_pa.h"

namespace {

// The layer-2 update frame's payload after its length field of 8.
constexpr u8 kL2uf[8] = {0x00, 0x00, 0xF5, 0x81, 0x80, 0x00, 0x00, 0x00};
// Two MACs, the length field and the payload: 6 + 6 + 2 + 8 = 22 bytes.
constexpr u32 kL2ufLen = 22;

// Needs the global lock, since a route could otherwise be freed during the walk.
kplovd_macroute* route_find(const u8* mac) {
  for (kplovd_macroute* r = kplovd.routes[kplovd_macroute_bucket(mac)]; r; r = r->next)
    if (memcmp(r->mac, mac, 6) == 0) return r;
  return nullptr;
}

// Every bucket: the station walk of a new default does not trust the hash.
kplovd_macroute* route_scan(const u8* mac) {
  for (auto* head : kplovd.routes)
    for (kplovd_macroute* r = head; r; r = r->next)
      if (memcmp(r->mac, mac, 6) == 0) return r;
  return nullptr;
}

// Returns the first slot in table order that is named and bound; one whose device is down
// qualifies too. The exception leaves out a slot whose device is leaving but is still set.
kplovd_upstream* first_with_dev(const kplovd_upstream* except) {
  for (auto& s : kplovd.upstreams)
    if (&s != except && s.name[0] && READ_ONCE(s.dev)) return &s;
  return nullptr;
}

void flush_pid_of(const kplovd_upstream* s) {
  net_device* dev = READ_ONCE(s->dev);
  if (dev) tez_pa_flush_sessions_for_pid(tez_pa_netdev_pid(dev));
}

void send_l2uf(kplovd_upstream* slot, const u8* mac) {
  // The caller holds the global spin lock, so the allocation must not sleep. When it fails, this
  // station's update is left out.
  sk_buff* skb = alloc_skb(kL2ufLen, GFP_ATOMIC);
  if (!skb) return;
  u8* p = skb_put(skb, kL2ufLen);
  memset(p, 0xFF, 6);
  // The station appears as the sender, so that switches on the way learn its MAC behind the new
  // upstream.
  memcpy(p + 6, mac, 6);
  put_be16(p + 12, 8);
  memcpy(p + 14, kL2uf, sizeof kL2uf);
  kplovd_snd_packet(READ_ONCE(slot->up), READ_ONCE(slot->dev), skb);
}

void trigger_reports() {
  if (igmpcompr* inst = READ_ONCE(kplovd.igmp)) igmp_trigger_all_reports(inst);
}

}  // namespace

u32 kplovd_macroute_bucket(const u8* mac) {
  u32 h = 0;
  for (int i = 0; i < 6; i++) {
    h += mac[i];
    h += h << 10;
    h ^= h >> 6;
  }
  // The final mix and mask need a power of two as bucket count. For 00:00:00:00:00:01 the loop
  // leaves 1041, the next two steps give 9369 and 9373, and the low six bits, which the last shift
  // cannot change, select bucket 29.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h & (KPLOVD_ROUTE_BUCKETS - 1);
}

kplovd_upstream* kplovd_macroute_choose(const u8* mac) {
  kplovd_upstream* def = kplovd.default_upstream;
  if (__atomic_load_n(&kplovd.nmacroutes, __ATOMIC_RELAXED) != 0) {
    // A route wins without a look at its upstream's device. Stations without a route fall to the
    // default, or to any bound slot when the default has no device.
    if (kplovd_macroute* r = route_find(mac)) return r->upstream;
    if (def && READ_ONCE(def->dev)) return def;
    return first_with_dev(nullptr);
  }
  if (def && READ_ONCE(def->dev)) return def;
  kplovd_upstream* s = first_with_dev(nullptr);
  // Only a missing default is replaced for good. One that has merely lost its device stays chosen
  // and is used again once it is bound.
  if (!def && s) kplovd_macroute_set_default(s);
  return s;
}

int kplovd_macroute_add(const u8* mac, kplovd_upstream* slot) {
  // One route per MAC: a second add redirects the existing route and leaves the count alone.
  if (kplovd_macroute* r = route_find(mac)) {
    r->upstream = slot;
    return 0;
  }
  auto* r = static_cast<kplovd_macroute*>(kmem_cache_zalloc(kplovd_macroute_cache, GFP_ATOMIC));
  if (!r) return -12;
  r->upstream = slot;
  memcpy(r->mac, mac, 6);
  kplovd_macroute** pp = &kplovd.routes[kplovd_macroute_bucket(mac)];
  while (*pp) pp = &(*pp)->next;
  *pp = r;
  __atomic_add_fetch(&kplovd.nmacroutes, 1u, __ATOMIC_RELAXED);
  return 0;
}

int kplovd_macroute_del(const u8* mac) {
  for (kplovd_macroute** pp = &kplovd.routes[kplovd_macroute_bucket(mac)]; *pp; pp = &(*pp)->next) {
    kplovd_macroute* r = *pp;
    if (memcmp(r->mac, mac, 6) != 0) continue;
    *pp = r->next;
    kmem_cache_free(kplovd_macroute_cache, r);
    __atomic_sub_fetch(&kplovd.nmacroutes, 1u, __ATOMIC_RELAXED);
    return 0;
  }
  return -12;
}

void kplovd_macroute_flush(kplovd_upstream* slot) {
  kplovd_lock();
  for (auto& head : kplovd.routes) {
    kplovd_macroute** pp = &head;
    while (kplovd_macroute* r = *pp) {
      // With a slot given, routes to other upstreams are stepped over. After a removal pp stays
      // where it is, as it already points at the successor.
      if (slot && r->upstream != slot) {
        pp = &r->next;
        continue;
      }
      *pp = r->next;
      kmem_cache_free(kplovd_macroute_cache, r);
      __atomic_sub_fetch(&kplovd.nmacroutes, 1u, __ATOMIC_RELAXED);
    }
  }
  if (!slot) {
    kplovd_unlock();
    tez_pa_flush_sessions();
    return;
  }
  // A replacement is sought among the other slots, because the leaving one still has its device.
  // If there is none, the pointer stays on this slot.
  if (kplovd.default_upstream == slot)
    if (kplovd_upstream* s = first_with_dev(slot)) kplovd_macroute_set_default(s);
  if (kplovd.mc_upstream == slot)
    if (kplovd_upstream* s = first_with_dev(slot)) kplovd_macroute_set_igmp(s);
  kplovd_unlock();
  flush_pid_of(slot);
}

void kplovd_macroute_set_default(kplovd_upstream* slot) {
  kplovd_upstream* old = kplovd.default_upstream;
  if (slot == old) return;
  // Sessions set up over the old default would keep sending there, so they go before the switch.
  if (old) flush_pid_of(old);
  if (slot && slot->wds) {
    const u32 old_up = old ? READ_ONCE(old->up) : 0;
    for (auto* head : kplovd.stations) {
      for (kplovd_station* s = head; s; s = s->next) {
        // Stations with neither an address nor an open transaction are not announced.
        if (!s->n4 && !s->n6 && !s->nxids) continue;
        if (old) {
          // A station routed elsewhere, or through an old default that is
          // still up, has not moved.
          kplovd_macroute* r = route_scan(s->mac);
          if (r && (r->upstream != old || old_up)) continue;
        }
        send_l2uf(slot, s->mac);
      }
    }
  }
  // Stored before the reports are triggered, since igmp_send reads it to find their path when no
  // multicast upstream is set.
  WRITE_ONCE(kplovd.default_upstream, slot);
  if (!kplovd.mc_upstream) trigger_reports();
}

void kplovd_macroute_set_igmp(kplovd_upstream* slot) {
  kplovd_upstream* old = kplovd.mc_upstream;
  // Null gives multicast back to the default upstream; like a repeated choice, it causes neither a
  // flush nor new reports.
  if (!slot || slot == old) {
    WRITE_ONCE(kplovd.mc_upstream, slot);
    return;
  }
  if (old) flush_pid_of(old);
  WRITE_ONCE(kplovd.mc_upstream, slot);
  trigger_reports();
}

void kplovd_show_macroutes(void*, cprocfs_print_fn print, void* pctx) {
  kplovd_lock();
  for (auto* head : kplovd.routes)
    for (kplovd_macroute* r = head; r; r = r->next)
      print(pctx, "%s %s\n", ethaddr2str(r->mac), r->upstream ? r->upstream->name : "");
  kplovd_unlock();
}
