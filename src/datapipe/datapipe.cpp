// The datapipe object and its three chains of module instances: creation,
// module addition, completion and destruction.
#include "datapipe/datapipe.h"

#include <cstring>
#include <new>

#include "datapipe/dpstandin.h"
#include "platform/kskbtrace.h"
#include "platform/procfs.h"
#include "rules/ipaccess.h"

namespace {

// The pipe's own pseudo-module, added by dp_create_complete to the control
// chain; not in the registry.
int datapipe_pseudo_attach(dpmod* mod) {
  mod->dp->pseudomod = mod;
  return 0;
}

void datapipe_pseudo_detach(dpmod* mod) {
  // Only the recorded instance clears the pointer, so detaching any other instance leaves it
  // standing.
  if (mod->dp->pseudomod == mod) mod->dp->pseudomod = nullptr;
}

// It has no packet slots, so relink_direction passes over it and no hop ever points to it.
dp_module_struct datapipe_pseudo_module = {
    .name = "datapipe",
    .ctxsize = 0,
    .flags = DP_MODFLAG_CTRL,
    .modclass = nullptr,
    .attach = datapipe_pseudo_attach,
    .detach = datapipe_pseudo_detach,
};

// Exact, case-sensitive match; if two descriptors share a name, the one registered first wins. A
// missing environment or null name gives null.
dp_module_struct* find_descriptor(const char* name) {
  if (!dpenv || !name) return nullptr;
  for (dp_module_struct* d = dpenv->modules; d; d = d->next)
    if (d->name && strcmp(d->name, name) == 0) return d;
  return nullptr;
}

// One direction's hops: walking from the far end of the direction back to
// its start, each instance's next handler is the last one passed that has
// the slot. Returns the first handler from the direction's start.
template <dpmod* dpmod::*Back, dp_packet_fn dpmod::*Slot, dp_frag_fn dpmod::*FragSlot, dpmod* dpmod::*Hop,
          dpmod* dpmod::*FragHop>
dpmod* relink_direction(dpmod* far_end) {
  // Example in snd direction, head to tail A, B, C, where B lacks snd_packet: C gets a null hop, B
  // gets C, A also gets C, and A is returned.
  dpmod* next = nullptr;
  dpmod* next_frag = nullptr;
  for (dpmod* m = far_end; m; m = m->*Back) {
    // The hops are stored before this instance becomes a candidate; the other way round it would
    // be its own next handler.
    m->*Hop = next;
    m->*FragHop = next_frag;
    if (m->*Slot) next = m;
    if (m->*FragSlot) next_frag = m;
  }
  // Only the packet entry is returned; fragments have per-instance hops but no entry in the chain.
  return next;
}

// Recomputes every instance's hops and the chain's entries: the next
// handler of each slot is found here once, not on every packet.
void relink_chain(dpmodchain* chain) {
  chain->snd_first = relink_direction<&dpmod::prev, &dpmod::snd_packet, &dpmod::snd_frag, &dpmod::snd_hop,
                                      &dpmod::snd_frag_hop>(chain->tail);
  chain->rcv_first = relink_direction<&dpmod::next, &dpmod::rcv_packet, &dpmod::rcv_frag, &dpmod::rcv_hop,
                                      &dpmod::rcv_frag_hop>(chain->head);
}

// Everything that can fail is allocated before the instance is linked, so an error path only frees
// memory and never has to repair the chain.
int add_instance(datapipe* dp, dpmodchain* chain, u32 kind, dp_module_struct* desc) {
  void* obj = dpenv_cache_alloc(&dp_cache_mod);
  if (!obj) {
    dpenv_errmsg("dp_add_module: alloc for module \"%s\" failed", desc->name);
    return -1;
  }
  // The empty parentheses zero the whole object; the links, hops, notifiers and trace pointers
  // rely on starting as null.
  dpmod* mod = new (obj) dpmod();
  mod->dp = dp;
  mod->desc = desc;
  mod->chain = chain;
  mod->pkttype = dp->pkttype;
  mod->encaplen = dp->encaplen;
  mod->chainkind = kind;
  spin_lock_init(&mod->lock);

  if (desc->ctxsize) {
    mod->ctx = dpmod_malloc0(mod, desc->ctxsize);
    if (!mod->ctx) {
      dpenv_errmsg("dp_add_module: alloc ctx for module \"%s\" failed", desc->name);
      dpenv_cache_free(&dp_cache_mod, mod);
      return -1;
    }
  }
  mod->procdir = cprocfs_add_dir(dp->procdir, desc->name);
  if (!mod->procdir) {
    dpenv_errmsg("dp_add_module: alloc cprocfs dir for module \"%s\" failed", desc->name);
    dpmod_free(mod, mod->ctx);
    dpenv_cache_free(&dp_cache_mod, mod);
    return -1;
  }

  // New instances go in at the head. Adding A, then B, then C gives C, B, A from the head: snd
  // passes C first, rcv passes A first.
  mod->next = chain->head;
  if (chain->head)
    chain->head->prev = mod;
  else
    chain->tail = mod;
  chain->head = mod;

  // The slots must be copied before relink_chain, which tests the instance's copies and not the
  // descriptor.
  mod->snd_packet = desc->snd_packet;
  mod->snd_frag = desc->snd_frag;
  mod->snd_fragquery = desc->snd_fragquery;
  mod->rcv_packet = desc->rcv_packet;
  mod->rcv_frag = desc->rcv_frag;
  mod->rcv_fragquery = desc->rcv_fragquery;
  relink_chain(chain);

  // Attach runs last, when context, directory, links and hops are all in place. Its result is
  // dropped, so the instance stays in the chain whatever it returns.
  if (desc->attach) (void)desc->attach(mod);
  return 0;
}

// Undoes add_instance. Detach is called while the instance is still linked and its context still
// exists; the memory goes only after the chain has let go of it.
void delete_instance(dpmod* mod) {
  dpmodchain* chain = mod->chain;
  dpmod_tracepoints_enable(mod, 0, 0);
  if (mod->procdir) {
    cprocfs_delete_dir(mod->procdir);
    mod->procdir = nullptr;
  }
  dpmod_unregister_all_notifier(mod);
  if (mod->desc->detach) mod->desc->detach(mod);

  if (mod->prev)
    mod->prev->next = mod->next;
  else
    chain->head = mod->next;
  if (mod->next)
    mod->next->prev = mod->prev;
  else
    chain->tail = mod->prev;
  // The neighbours' hops and the chain's entries may still name this instance, so they are
  // recomputed before it is freed.
  relink_chain(chain);

  dpmod_free(mod, mod->ctx);
  mod->~dpmod();
  dpenv_cache_free(&dp_cache_mod, mod);
}

// Each call moves the head on to the next instance, which ends the loop; the newest instance goes
// first.
void delete_chain(dpmodchain* chain) {
  while (chain->head) delete_instance(chain->head);
}

}  // namespace

datapipe* dp_create(u32 pkttype, u32 security, void* snd_ctx, void (*snd_packet)(void*, sk_buff*),
                    void (*snd_packet_drop)(void*, sk_buff*, u32), void (*snd_packet_filtered)(void*, sk_buff*),
                    void* rcv_ctx, void (*rcv_packet)(void*, sk_buff*),
                    void (*rcv_packet_drop)(void*, sk_buff*, u32), void (*rcv_packet_filtered)(void*, sk_buff*)) {
  if (!dpenv) return nullptr;
  void* obj = dpenv_cache_alloc(&dp_cache_datapipe);
  if (!obj) {
    dpenv_errmsg("dp_create: alloc memory failed");
    return nullptr;
  }
  datapipe* dp = new (obj) datapipe();

  dp->name = dpenv_strdup("datapipe");
  if (!dp->name) {
    dpenv_errmsg("dp_create: strdup failed");
    dp->~datapipe();
    dpenv_cache_free(&dp_cache_datapipe, dp);
    return nullptr;
  }
  dp->procdir = cprocfs_create_detached_dir(dp->name);
  if (!dp->procdir) {
    dpenv_errmsg("dp_create: cprocfs call failed");
    dpenv_free(dp->name);
    dp->~datapipe();
    dpenv_cache_free(&dp_cache_datapipe, dp);
    return nullptr;
  }

  // Zeroing left these at 0, so -1 has to be written explicitly.
  dp->port = -1;
  dp->lispgroup = -1;
  dp->ifacenr = -1;
  dp->ctrlchain.dp = dp;
  dp->ipv4chain.dp = dp;
  dp->ipv6chain.dp = dp;
  dp->ipv6_hoplimit = 255;
  dp_section_init(&dp->ip6ctl.section);

  // The MSS is the MTU less 40 bytes of IPv6 header and 20 of TCP header: 1500 - 60 = 1440, and
  // 1492 - 60 = 1432 for PPPoE. Another packet type leaves both at 0.
  switch (pkttype) {
    case DP_PKTTYPE_RAWIP:
    case DP_PKTTYPE_ETHER:
      dp->ipv6.mtu = 1500;
      dp->ipv6.mss = 1440;
      break;
    case DP_PKTTYPE_PPPOE:
      dp->ipv6.mtu = 1492;
      dp->ipv6.mss = 1432;
      break;
    default:
      break;
  }
  dp->encaplen = dp_pkttype2encaplen(pkttype);
  dp->pkttype = pkttype;
  dp->security = security;
  dp->snd = {snd_ctx, snd_packet, snd_packet_drop, snd_packet_filtered};
  dp->rcv = {rcv_ctx, rcv_packet, rcv_packet_drop, rcv_packet_filtered};

  dp->snd4.mtu = 1500;
  dp->rcv4.mtu = 1500;
  dp_recalc_mtu(dp, "create");

  // Mode 1 selects the memory levels, so the packet levels stay at 0 here.
  dp->frag.memlimit_mode = 1;
  dp->frag.mem_high = 384000;
  dp->frag.mem_low = 300000;
  dp->frag.fragtime = 30;
  spin_lock_init(&dp->frag.lock);

  dp_icmp_ratelimit_init(dp);

  // The pipe joins the list only once it is fully set up, so whoever walks the list under this
  // lock never meets a half-built one. Appending at the end keeps creation order.
  SpinLockBh guard(&dpenv->lock);
  datapipe** link = &dpenv->datapipes;
  while (*link) link = &(*link)->next;
  *link = dp;
  return dp;
}

// A descriptor may name several chains and gets a separate instance in each: flags 3 add one to
// IPv4 and one to IPv6. If a later chain fails, instances already added stay until the pipe is
// destroyed.
int dp_add_module(datapipe* dp, const char* name) {
  if (!dp) return -1;
  dp_module_struct* desc = find_descriptor(name);
  if (!desc) {
    dpenv_errmsg("dp_add_module: module \"%s\" not found", name ? name : "(null)");
    return -1;
  }
  if (desc->flags & DP_MODFLAG_CTRL)
    if (add_instance(dp, &dp->ctrlchain, DP_CHAIN_CTRL, desc) < 0) return -1;
  if (desc->flags & DP_MODFLAG_IPV4)
    if (add_instance(dp, &dp->ipv4chain, DP_CHAIN_IPV4, desc) < 0) return -1;
  if (desc->flags & DP_MODFLAG_IPV6)
    if (add_instance(dp, &dp->ipv6chain, DP_CHAIN_IPV6, desc) < 0) return -1;
  // A descriptor without any chain flag, such as one with only DP_MODFLAG_FRAGBOUNDARY, has added
  // nothing and counts as a failure.
  return (desc->flags & (DP_MODFLAG_CTRL | DP_MODFLAG_IPV4 | DP_MODFLAG_IPV6)) ? 0 : -1;
}

// Meant to follow the last dp_add_module: insertion at the head then puts the pseudo-module at the
// host end of the control chain.
int dp_create_complete(datapipe* dp) {
  if (!dp) return -1;
  if (add_instance(dp, &dp->ctrlchain, DP_CHAIN_CTRL, &datapipe_pseudo_module) < 0) return -1;
  return dp_register_procfs_files(dp);
}

int dp_destroy(datapipe* dp) {
  if (!dpenv || !dp) return -1;
  bool found = false;
  {
    // The lock covers only the unlinking; the teardown below runs without it. The search compares
    // pointers, so dp is not read unless it is found in the list.
    SpinLockBh guard(&dpenv->lock);
    datapipe** link = &dpenv->datapipes;
    while (*link && *link != dp) link = &(*link)->next;
    if (*link) {
      *link = dp->next;
      dp->next = nullptr;
      found = true;
    }
  }
  if (!found) {
    dpenv_errmsg("dp_destory: datapipe not found");
    return -1;
  }
  // Calls the control queued run before anything they name goes.
  dp_section_flush(&dp->ip6ctl.section);
  dp_unregister_all_notifier(dp);
  dp_free_all_routes(dp);
  // Flushing walks the instances, so it has to come before the chains are deleted.
  dp_flush(dp);
  delete_chain(&dp->ctrlchain);
  delete_chain(&dp->ipv4chain);
  delete_chain(&dp->ipv6chain);
  // These releases follow the chains because detach functions may still use state that the pipe
  // holds for its modules.
  dp_stop_attack_timer(dp);
  dp_standin_release(dp);
  dp_dnsmasq_release(dp);
  dp_dnspreconn_release(dp);
  dp_pingresp_release(dp);
  dp_onlinecheck_release(dp);
  dp_bfdecho_release(dp);
  dp_softwire_release(dp);

  // What the pipe owns beyond its modules: its rule sets and its port
  // restriction record.
  ipaccess_destroy_set(dp->snd4.fw_low);
  ipaccess_destroy_set(dp->snd4.fw_high);
  ipaccess_destroy_set(dp->rcv4.fw_low);
  ipaccess_destroy_set(dp->rcv4.fw_high);
  dp->snd4.fw_low = dp->snd4.fw_high = dp->rcv4.fw_low = dp->rcv4.fw_high = nullptr;
  dpenv_free(dp->port_restriction);
  dp->port_restriction = nullptr;

  // The instances' directories were created under this one and are already gone with their chains.
  cprocfs_delete_dir(dp->procdir);
  dp->procdir = nullptr;
  dpenv_free(dp->name);
  dp->name = nullptr;
  dp_unset_box_info(dp);
  dp->~datapipe();
  dpenv_cache_free(&dp_cache_datapipe, dp);
  return 0;
}

void dp_disable_ondemand(datapipe* dp, u32 flag) {
  if (dp) dp->ondemand_disabled = flag;
}

// Disabling frees both points and may be repeated. Enabling creates only the missing ones; if an
// allocation fails, a point made earlier is kept and a later call can complete the pair.
int dpmod_tracepoints_enable(dpmod* mod, int enable, int autoactivate) {
  if (!mod) return -1;
  if (!enable) {
    if (mod->trace_high) kskbtrace_free(mod->trace_high);
    if (mod->trace_low) kskbtrace_free(mod->trace_low);
    mod->trace_high = mod->trace_low = nullptr;
    return 0;
  }
  const int encap = (mod->pkttype == DP_PKTTYPE_ETHER || mod->pkttype == DP_PKTTYPE_PPPOE) ? 1 : 14;
  const char* pipe = mod->dp && mod->dp->name ? mod->dp->name : "datapipe";
  // Both arrays share an index: 0 is the host side, 1 the device side.
  kskbtrace** points[2] = {&mod->trace_high, &mod->trace_low};
  const char* sides[2] = {"high", "low"};
  for (int i = 0; i < 2; ++i) {
    if (*points[i]) continue;
    // For the pseudo-module of a pipe that still has its first name, this gives
    // "datapipe.datapipe.datapipe.high" and the same ending in "low".
    kskbtrace* t = kskbtrace_alloc("datapipe.%s.%s.%s", pipe, mod->desc->name, sides[i]);
    if (!t) return -1;
    kskbtrace_set_type(t, "dpmod");
    kskbtrace_set_pcapencap(t, encap);
    kskbtrace_set_autoactivate(t, autoactivate);
    kskbtrace_cfgcomplete(t);
    *points[i] = t;
  }
  // Points that existed before were skipped above, so automatic activation is set here on both. A
  // zero autoactivate leaves existing points as they were.
  if (autoactivate) {
    for (kskbtrace** p : points) {
      kskbtrace_set_autoactivate(*p, 1);
      kskbtrace_cfgcomplete(*p);
    }
  }
  return 0;
}

// Walks from the given instance towards the tail, so of two instances with the same name the newer
// one is found.
dpmod* dpmodchain_find_module(dpmod* first, const char* name) {
  if (!name) return nullptr;
  for (dpmod* m = first; m; m = m->next)
    if (m->desc && m->desc->name && strcmp(m->desc->name, name) == 0) return m;
  return nullptr;
}

// A module present in both IP chains yields its IPv4 instance; to reach the IPv6 one, search that
// chain directly.
dpmod* dp_module_get(datapipe* dp, const char* name) {
  if (!dp) return nullptr;
  if (dpmod* m = dpmodchain_find_module(dp->ctrlchain.head, name)) return m;
  if (dpmod* m = dpmodchain_find_module(dp->ipv4chain.head, name)) return m;
  return dpmodchain_find_module(dp->ipv6chain.head, name);
}

void dp_flush(datapipe* dp) {
  if (!dp) return;
  if (dp->flush_cb.func) dp->flush_cb.func(dp, dp->flush_cb.arg);
  // The flush slot is optional and, unlike the packet slots, is read from the descriptor.
  for (dpmodchain* chain : {&dp->ctrlchain, &dp->ipv4chain, &dp->ipv6chain})
    for (dpmod* m = chain->head; m; m = m->next)
      if (m->desc->flush) m->desc->flush(m);
}
