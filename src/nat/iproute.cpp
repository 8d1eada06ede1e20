// Datapipe module descriptor of this subsystem: iproute.
// Until the routing module is built, a stand-in: every operation is logged
// and the route sets kept, and the send slot hands each packet to the first
// enabled default route set (none: unroutable), so no packet reaches the
// routing pipe's device end. No route conditions, classes or weights are
// applied yet.
#include "nat/iproute.h"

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

// The target's route set on a routing pipe with the module, else null
// (with the module's errors).
standin_routeset* lookup(datapipe* rdp, datapipe* target) {
  standin_routes* r = standin_routes_of(rdp, "iproute");
  return r ? standin_routes_find(rdp, r, target) : nullptr;
}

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

standin_routeset* standin_routes_add(dpmod* mod, standin_routes* r, datapipe* target) {
  auto* rs = static_cast<standin_routeset*>(dpmod_malloc0(mod, sizeof(standin_routeset)));
  if (!rs) return nullptr;
  rs->target = target;
  standin_routeset** link = &r->list;
  while (*link) link = &(*link)->next;
  *link = rs;
  return rs;
}

standin_routeset* standin_routes_find(datapipe* rdp, standin_routes* r, datapipe* target) {
  for (standin_routeset* rs = r->list; rs; rs = rs->next)
    if (rs->target == target) return rs;
  dpenv_errmsg("%s: %s not found", rdp->name ? rdp->name : "datapipe",
               target && target->name ? target->name : "<unnamed>");
  return nullptr;
}

void standin_routes_del(dpmod* mod, standin_routes* r, standin_routeset* rs) {
  for (standin_routeset** link = &r->list; *link; link = &(*link)->next)
    if (*link == rs) {
      *link = rs->next;
      break;
    }
  ipaccess_destroy_set(rs->set);
  dpmod_free(mod, rs);
}

void standin_routes_free_all(dpmod* mod) {
  auto* r = static_cast<standin_routes*>(mod->ctx);
  while (r && r->list) standin_routes_del(mod, r, r->list);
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
  dp_standin_log(__func__, rdp, "%p %s %u %s %p %p", static_cast<void*>(set),
                 target && target->name ? target->name : "<unnamed>", dproutes_only_for_local,
                 DP_STANDIN_HEX(tcclassset, 128), owner, reinterpret_cast<void*>(send));
  standin_routes* r = standin_routes_of(rdp, "iproute");
  if (!r) return -1;
  dpmod* mod = dp_module_get(rdp, "iproute");
  SpinLockBh guard(&mod->lock);
  standin_routeset* rs = standin_routes_add(mod, r, target);
  if (!rs) return -1;
  rs->set = set;
  rs->local_only = dproutes_only_for_local;
  if (tcclassset) memcpy(rs->tcclassset, tcclassset, 128);
  rs->owner = owner;
  rs->send = send;
  return 0;
}

int dp_iproute_del_routes(datapipe* rdp, datapipe* target) {
  dp_standin_log(__func__, rdp, "%s", target && target->name ? target->name : "<unnamed>");
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  dpmod* mod = dp_module_get(rdp, "iproute");
  SpinLockBh guard(&mod->lock);
  standin_routes_del(mod, static_cast<standin_routes*>(mod->ctx), rs);
  return 0;
}

namespace {
// Sets one word of the target's route set under the module's lock.
int set_word(const char* op, datapipe* rdp, datapipe* target, u32 standin_routeset::*field, u32 value, u32 given) {
  dp_standin_log(op, rdp, "%s %u", target && target->name ? target->name : "<unnamed>", given);
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "iproute")->lock);
  rs->*field = value;
  return 0;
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
  dp_standin_log(__func__, rdp, "%s %u %u", target && target->name ? target->name : "<unnamed>", enable, weight);
  standin_routeset* rs = lookup(rdp, target);
  if (!rs) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "iproute")->lock);
  rs->isdefault = enable != 0;
  rs->weight = weight > 100 ? 100 : weight;
  return 0;
}

int dp_iproute_set_tcclassset(datapipe* rdp, datapipe* target, const u8* tcclassset) {
  dp_standin_log(__func__, rdp, "%s %s", target && target->name ? target->name : "<unnamed>",
                 DP_STANDIN_HEX(tcclassset, 128));
  standin_routeset* rs = lookup(rdp, target);
  if (!rs || !tcclassset) return -1;
  SpinLockBh guard(&dp_module_get(rdp, "iproute")->lock);
  memcpy(rs->tcclassset, tcclassset, 128);
  return 0;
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
