// Datapipe module descriptor of this subsystem: iproute.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built.
// Until the routing module is built, a stand-in: every operation is logged
// and the route sets kept, and the send slot hands each packet to the first
// enabled default route set (none: unroutable), so no packet reaches the
// routing pipe's device end. No route conditions, classes or weights are
// applied yet.
#include "nat/iproute.h"

#include <cstring>

#include "datapipe/dpstandin.h"
#include "rules/ipaccess.h"

dp_modclass iproute_modclass = {nullptr, nullptr, {}};

namespace {

void iproute_detach(dpmod* mod) { standin_routes_free_all(mod); }

dp_module_struct iproute_module = {
    .name = "iproute",
    .ctxsize = sizeof(standin_routes),
    .flags = DP_MODFLAG_IPV4,
    .modclass = &iproute_modclass,
    .attach = nullptr,
    .detach = iproute_detach,
    .flush = nullptr,
    .snd_packet = standin_routes_snd_packet,
};

}  // namespace

dp_module_struct* iproute_module_desc = &iproute_module;

standin_routes* standin_routes_of(datapipe* rdp, const char* name) {
  dpmod* mod = rdp ? dp_module_get(rdp, name) : nullptr;
  if (!mod || !mod->ctx) {
    dpenv_errmsg("%s: %s module not attached", rdp && rdp->name ? rdp->name : "datapipe", name);
    return nullptr;
  }
  return static_cast<standin_routes*>(mod->ctx);
}

const char* standin_routes_name(const datapipe* dp) { return dp && dp->name ? dp->name : "<unnamed>"; }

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
  if (!rs) return -1;
  rs->target = target;
  rs->set = set;
  rs->local_only = local_only;
  rs->isdefault = isdefault;
  if (tcclassset) memcpy(rs->tcclassset, tcclassset, 128);
  rs->owner = owner;
  rs->send = send;
  SpinLockBh guard(&mod->lock);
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

int dp_iproute_add_routes(datapipe* rdp, ipaccessset* set, datapipe* target, u32 dproutes_only_for_local,
                          const u8* tcclassset, void* owner, dp_route_send_fn send) {
  dp_standin_log(__func__, rdp, "%p %s %u %s %p %p", static_cast<void*>(set), standin_routes_name(target),
                 dproutes_only_for_local, DP_STANDIN_HEX(tcclassset, 128), owner, reinterpret_cast<void*>(send));
  return standin_routes_add(rdp, "iproute", target, set, dproutes_only_for_local, 0, tcclassset, owner, send);
}

int dp_iproute_del_routes(datapipe* rdp, datapipe* target) {
  dp_standin_log(__func__, rdp, "%s", standin_routes_name(target));
  return standin_routes_del(rdp, "iproute", target);
}

namespace {
// Sets one word of the target's route set.
int set_word(const char* op, datapipe* rdp, datapipe* target, u32 standin_routeset::*field, u32 value, u32 given) {
  dp_standin_log(op, rdp, "%s %u", standin_routes_name(target), given);
  return standin_routes_change(rdp, "iproute", target, [&](standin_routeset& rs) { rs.*field = value; });
}
}  // namespace

int dp_iproute_routes_enable(datapipe* rdp, datapipe* target, u32 enable) {
  return set_word(__func__, rdp, target, &standin_routeset::disabled, !enable, enable);
}
int dp_iproute_default_route_set_enable(datapipe* rdp, datapipe* target, u32 enable) {
  return set_word(__func__, rdp, target, &standin_routeset::isdefault, enable != 0, enable);
}
int dp_iproute_default_route_set_weight(datapipe* rdp, datapipe* target, u32 weight) {
  return set_word(__func__, rdp, target, &standin_routeset::weight, weight > 100 ? 100 : weight, weight);
}
int dp_iproute_enable_forcehandling(datapipe* rdp, datapipe* target, u32 flag) {
  return set_word(__func__, rdp, target, &standin_routeset::force, flag, flag);
}

int dp_iproute_default_route(datapipe* rdp, datapipe* target, u32 enable, u32 weight) {
  dp_standin_log(__func__, rdp, "%s %u %u", standin_routes_name(target), enable, weight);
  return standin_routes_change(rdp, "iproute", target, [&](standin_routeset& rs) {
    rs.isdefault = enable != 0;
    rs.weight = weight > 100 ? 100 : weight;
  });
}

int dp_iproute_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  dp_standin_log(__func__, rdp, "%s %s", standin_routes_name(target), DP_STANDIN_HEX(tcclassset, 128));
  if (!tcclassset) return -1;
  return standin_routes_change(rdp, "iproute", target,
                               [&](standin_routeset& rs) { memcpy(rs.tcclassset, tcclassset, 128); });
}

int dp_iproute_set_send_unreach(datapipe* rdp, u32 flag) {
  dp_standin_log(__func__, rdp, "%u", flag);
  standin_routes* r = standin_routes_of(rdp, "iproute");
  if (!r) return -1;
  r->send_unreach = flag;
  return 0;
}

int dp_iproute_set_use_first_matching_route(datapipe* rdp, u32 flag) {
  dp_standin_log(__func__, rdp, "%u", flag);
  standin_routes* r = standin_routes_of(rdp, "iproute");
  if (!r) return -1;
  r->use_first_matching_route = flag != 0;
  return 0;
}
