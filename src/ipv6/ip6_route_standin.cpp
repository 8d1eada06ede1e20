// The route sets of the IPv6 routing stand-in (ip6_route.cpp): kept per
// target pipe, the send slot hands each packet to the first enabled set
// marked for the Internet, or answers it as unroutable.
#include "ipv6/ip6_route_standin.h"

#include <cstring>

#include "datapipe/dpstandin.h"
#include "rules/ipaccess.h"

// Keeps a linked list of route sets in a routing pipe's module context and sends packets through
// it. The owner's add and delete first resolve that context by module name, then change the list
// under the module's lock. The send path walks the same list under the same lock, copies out one
// send function with its owner, and calls it after unlocking.
standin_routes* standin_routes_of(datapipe* rdp, const char* name) {
  dpmod* mod = rdp ? dp_module_get(rdp, name) : nullptr;
  // A module that is attached but has no context counts as not attached, so callers need just one
  // null check.
  if (!mod || !mod->ctx) {
    dpenv_errmsg("%s: %s module not attached", rdp && rdp->name ? rdp->name : "datapipe", name);
    return nullptr;
  }
  return static_cast<standin_routes*>(mod->ctx);
}

const char* standin_routes_name(const datapipe* dp) { return dp && dp->name ? dp->name : "<unnamed>"; }

// Call with the module's lock held, and use the result only while holding it, since a delete may
// free the set. With two sets for one target, the earlier one is found.
standin_routeset* standin_routes_find(datapipe* rdp, standin_routes* r, datapipe* target) {
  for (standin_routeset* rs = r->list; rs; rs = rs->next)
    if (rs->target == target) return rs;
  dpenv_errmsg("%s: %s not found", rdp->name ? rdp->name : "datapipe", standin_routes_name(target));
  return nullptr;
}

int standin_routes_add(datapipe* rdp, const char* name, datapipe* target, ipaccessset* set, u32 local_only,
                       u32 isdefault, const u8* tcclassset, void* owner, dp_route_send_fn send) {
  standin_routes* r = standin_routes_of(rdp, name);
  if (!r) return -1;
  dpmod* mod = dp_module_get(rdp, name);
  auto* rs = static_cast<standin_routeset*>(dpmod_malloc0(mod, sizeof(standin_routeset)));
  // On this failure the access set has not been taken over and still belongs to the caller.
  if (!rs) return -1;
  rs->target = target;
  rs->set = set;
  rs->local_only = local_only;
  rs->isdefault = isdefault;
  // A null array leaves all 128 classes zero from the allocation.
  if (tcclassset) memcpy(rs->tcclassset, tcclassset, 128);
  rs->owner = owner;
  rs->send = send;
  SpinLockBh guard(&mod->lock);
  // Walking the link fields instead of the nodes lets an empty list need no special case.
  standin_routeset** link = &r->list;
  while (*link) link = &(*link)->next;
  *link = rs;
  return 0;
}

namespace {
void free_set(dpmod* mod, standin_routeset* rs) {
  ipaccess_destroy_set(rs->set);
  dpmod_free(mod, rs);
}
}  // namespace

int standin_routes_del(datapipe* rdp, const char* name, datapipe* target) {
  standin_routes* r = standin_routes_of(rdp, name);
  if (!r) return -1;
  dpmod* mod = dp_module_get(rdp, name);
  standin_routeset* rs;
  {
    // Search and unlinking share one lock hold, so the walk below is sure to meet rs and needs no
    // end check.
    SpinLockBh guard(&mod->lock);
    rs = standin_routes_find(rdp, r, target);
    if (!rs) return -1;
    standin_routeset** link = &r->list;
    while (*link != rs) link = &(*link)->next;
    *link = rs->next;
  }
  // The send slot keeps nothing of a set beyond its lock.
  free_set(mod, rs);
  return 0;
}

void standin_routes_free_all(dpmod* mod) {
  auto* r = static_cast<standin_routes*>(mod->ctx);
  // A null context ends the loop at once; the context itself is not freed here.
  while (standin_routeset* rs = r ? r->list : nullptr) {
    r->list = rs->next;
    free_set(mod, rs);
  }
}

void standin_routes_snd_packet(dpmod* mod, sk_buff* skb) {
  dp_route_send_fn send = nullptr;
  void* owner = nullptr;
  {
    SpinLockBh guard(&mod->lock);
    auto* r = static_cast<standin_routes*>(mod->ctx);
    // With a disabled first set, a second without isdefault and a third with both isdefault and a
    // send function, the third gets the packet.
    for (standin_routeset* rs = r ? r->list : nullptr; rs; rs = rs->next)
      if (!rs->disabled && rs->isdefault && rs->send) {
        send = rs->send;
        owner = rs->owner;
        break;
      }
  }
  // The send function may enter other pipes: called without the lock.
  if (send)
    send(owner, skb);
  else
    dpmod_snd_packet_noroute(mod, skb);
}

