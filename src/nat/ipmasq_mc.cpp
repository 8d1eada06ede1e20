// The multicast receiver table: groups in 64 buckets, each with its filter
// mode and source list, fed by the IGMP gateway and asked by the receive
// path. The owner's added and removed callbacks run under the instance
// lock, the query callback after it.
#include "nat/ipmasq_mc.h"

#include <cstring>

#include "nat/ipmasq_internal.h"
#include "support/ctimer.h"

namespace {

ipmasq_state* state_of(datapipe* dp) {
  ipmasq_state* st = ipmasq_state_of(dp);
  return st && st->instance ? st : nullptr;
}

ipmasq_mcgroup** bucket_of(ipmasq_state* st, be32 group) {
  return &st->mcgroups[be32_to_cpu(group) & (IPMASQ_MCHASH_SIZE - 1)];
}

ipmasq_mcgroup* find_nolock(ipmasq_state* st, be32 group) {
  for (ipmasq_mcgroup* g = *bucket_of(st, group); g; g = g->next)
    if (g->group == group) return g;
  return nullptr;
}

void free_sources(ipmasq_mcgroup* g) {
  while (ipmasq_mcsource* s = g->sources) {
    g->sources = s->next;
    dpenv_cache_free(&ipmasq_cache_mcsource, s);
  }
}

void free_group(ipmasq_mcgroup* g) {
  if (g->timer) ctimer_free_internal(&g->timer, CTIMER_KIND_LOCKED);
  free_sources(g);
  dpenv_cache_free(&ipmasq_cache_mcgroup, g);
}

// A report for the group: a found group's expiry is stopped; a new group
// counts against the pipe's limit like memory that is not there.
ipmasq_mcgroup* find_or_add_nolock(ipmasq_state* st, be32 group, u32 filtermode) {
  if (ipmasq_mcgroup* g = find_nolock(st, group)) {
    if (g->timer) ctimer_unsetup_internal(&g->timer, CTIMER_KIND_LOCKED);
    return g;
  }
  auto* g = st->mcgroup_count < IPMASQ_MC_MAX_GROUPS
                ? static_cast<ipmasq_mcgroup*>(dpenv_cache_alloc(&ipmasq_cache_mcgroup))
                : nullptr;
  if (!g) {
    dpmod_errmsg(st->instance, "ipmasqmc_rcv_add: alloc failed");
    return nullptr;
  }
  memset(g, 0, sizeof *g);
  g->group = group;
  g->filtermode = filtermode;
  ipmasq_mcgroup** link = bucket_of(st, group);
  while (*link) link = &(*link)->next;
  *link = g;
  st->mcgroup_count++;
  if (st->mc_added) st->mc_added(group, st->mc_arg);
  return g;
}

void del_nolock(ipmasq_state* st, ipmasq_mcgroup* g) {
  for (ipmasq_mcgroup** link = bucket_of(st, g->group); *link; link = &(*link)->next)
    if (*link == g) {
      *link = g->next;
      break;
    }
  const be32 group = g->group;
  free_group(g);
  st->mcgroup_count--;
  if (st->mc_removed) st->mc_removed(group, st->mc_arg);
}

be32 source_at(const void* sources, u32 i) {
  be32 a;
  memcpy(&a, static_cast<const u8*>(sources) + 4 * size_t(i), sizeof a);
  return a;
}

// False when the group's list is full: no later source of the record can
// be added either, so a long record costs one line, not one per source.
bool add_source_nolock(ipmasq_state* st, ipmasq_mcgroup* g, be32 source) {
  ipmasq_mcsource** link = &g->sources;
  u32 n = 0;
  for (; *link; link = &(*link)->next, n++)
    if ((*link)->source == source) return true;
  const bool room = n < IPMASQ_MC_MAX_SOURCES;
  auto* s = room ? static_cast<ipmasq_mcsource*>(dpenv_cache_alloc(&ipmasq_cache_mcsource)) : nullptr;
  if (!s) {
    dpmod_errmsg(st->instance, "ipmasqmc_add_source: alloc failed");
    return room;
  }
  s->next = nullptr;
  s->source = source;
  *link = s;
  return true;
}

void remove_source_nolock(ipmasq_mcgroup* g, be32 source) {
  for (ipmasq_mcsource** link = &g->sources; *link; link = &(*link)->next)
    if ((*link)->source == source) {
      ipmasq_mcsource* s = *link;
      *link = s->next;
      dpenv_cache_free(&ipmasq_cache_mcsource, s);
      return;
    }
}

void add_sources_nolock(ipmasq_state* st, ipmasq_mcgroup* g, u32 count, const void* sources) {
  for (u32 i = 0; i < count && add_source_nolock(st, g, source_at(sources, i)); i++) {
  }
}

void remove_sources_nolock(ipmasq_mcgroup* g, u32 count, const void* sources) {
  for (u32 i = 0; i < count; i++) remove_source_nolock(g, source_at(sources, i));
}

// An include-mode group without sources accepts nothing: it is a leave.
void drop_if_empty_nolock(ipmasq_state* st, ipmasq_mcgroup* g) {
  if (g->filtermode == IPMASQ_MC_INCLUDE && !g->sources) del_nolock(st, g);
}

// Runs under the instance lock (a locked timer): a flush or leave that
// frees the group under that lock never races with it.
int ipmasqmc_gp_timer(void* arg1, void* arg2, void*) {
  auto* mod = static_cast<dpmod*>(arg1);
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  if (st) del_nolock(st, static_cast<ipmasq_mcgroup*>(arg2));
  return 0;
}

void arm_nolock(dpmod* mod, ipmasq_mcgroup* g, u32 secs) {
  const int rc = ctimer_setup_internal_locked(nullptr, &g->timer, CTIMER_KIND_LOCKED, 0, secs, 1,
                                              reinterpret_cast<ctimer_func>(ipmasqmc_gp_timer), mod, g, nullptr,
                                              &mod->lock);
  if (rc < 0) dpmod_errmsg(mod, "ipmasq_mc_group: setup timer failed (rc %d)", rc);
}

// Allow-new-sources (a new group starts in include mode) widens what
// passes, block-old-sources (known groups only) narrows it: the list grows
// or shrinks by the group's mode.
void change_sources(datapipe* dp, be32 group, u32 count, const void* sources, bool allow) {
  ipmasq_state* st = state_of(dp);
  if (!st) return;
  SpinLockBh l(&st->instance->lock);
  ipmasq_mcgroup* g = allow ? find_or_add_nolock(st, group, IPMASQ_MC_INCLUDE) : find_nolock(st, group);
  if (!g) return;
  if (allow == (g->filtermode == IPMASQ_MC_INCLUDE))
    add_sources_nolock(st, g, count, sources);
  else
    remove_sources_nolock(g, count, sources);
  drop_if_empty_nolock(st, g);
}

}  // namespace

void ipmasqmc_rcv_add(datapipe* dp, be32 group) {
  ipmasq_state* st = state_of(dp);
  if (!st) return;
  SpinLockBh l(&st->instance->lock);
  find_or_add_nolock(st, group, IPMASQ_MC_EXCLUDE);
}

void ipmasqmc_rcv_del(datapipe* dp, be32 group) {
  ipmasq_state* st = state_of(dp);
  if (!st) return;
  SpinLockBh l(&st->instance->lock);
  if (ipmasq_mcgroup* g = find_nolock(st, group)) del_nolock(st, g);
}

void ipmasqmc_rcv_set_sources(datapipe* dp, be32 group, u32 filtermode, u32 count, const void* sources) {
  ipmasq_state* st = state_of(dp);
  if (!st) return;
  const u32 mode = filtermode == IPMASQ_MC_INCLUDE ? IPMASQ_MC_INCLUDE : IPMASQ_MC_EXCLUDE;
  SpinLockBh l(&st->instance->lock);
  ipmasq_mcgroup* g = find_or_add_nolock(st, group, mode);
  if (!g) return;
  free_sources(g);
  g->filtermode = mode;
  add_sources_nolock(st, g, count, sources);
  drop_if_empty_nolock(st, g);
}

void ipmasqmc_rcv_allow_sources(datapipe* dp, be32 group, u32 count, const void* sources) {
  change_sources(dp, group, count, sources, true);
}

void ipmasqmc_rcv_block_sources(datapipe* dp, be32 group, u32 count, const void* sources) {
  change_sources(dp, group, count, sources, false);
}

void ipmasqmc_rcv_qrecvd(datapipe* dp, be32 querier, be32 group, u32 secs) {
  ipmasq_state* st = state_of(dp);
  if (!st) return;
  dpmod* mod = st->instance;
  void (*query)(be32, void*);
  void* arg;
  {
    SpinLockBh l(&mod->lock);
    if (group == be32{}) {
      for (ipmasq_mcgroup* head : st->mcgroups)
        for (ipmasq_mcgroup* g = head; g; g = g->next) arm_nolock(mod, g, secs);
    } else if (ipmasq_mcgroup* g = find_nolock(st, group)) {
      arm_nolock(mod, g, secs);
    }
    query = st->mc_query;
    arg = st->mc_arg;
  }
  if (query) query(querier, arg);
}

int ipmasqmc_has_group(datapipe* dp, be32 group) {
  ipmasq_state* st = state_of(dp);
  if (!st) return 0;
  SpinLockBh l(&st->instance->lock);
  return find_nolock(st, group) ? 1 : 0;
}

int ipmasqmc_forward_ok(datapipe* dp, be32 group, be32 source) {
  ipmasq_state* st = state_of(dp);
  if (!st) return 0;
  SpinLockBh l(&st->instance->lock);
  const ipmasq_mcgroup* g = find_nolock(st, group);
  if (!g) return 0;
  bool listed = false;
  for (const ipmasq_mcsource* s = g->sources; s && !listed; s = s->next) listed = s->source == source;
  return listed == (g->filtermode == IPMASQ_MC_INCLUDE) ? 1 : 0;
}

void ipmasqmc_flush(ipmasq_state* st) {
  SpinLockBh l(&st->instance->lock);
  for (ipmasq_mcgroup*& head : st->mcgroups)
    while (ipmasq_mcgroup* g = head) {
      head = g->next;
      free_group(g);
    }
  st->mcgroup_count = 0;
}
