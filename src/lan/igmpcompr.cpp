// The IGMP proxy's state: instances, groups, members, source filters, the
// lock with its deferred work, and the /proc views.
#include "lan/igmpcompr.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/igmpcompr_internal.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/xxxmsg.h"

namespace igmpcompr_impl {

// Warns with the caller's name and returns false when the lock is free. mcgroup_find_or_add,
// igmp_remove_zombies and mcgroupmember_change use it for the warning alone and carry on.
bool check_locked(igmpcompr* inst, const char* fn) {
  if (spin_is_locked(&inst->lock)) return true;
  WARN(true, "%s::%s(): not holding lock\n", "lan/igmpcompr.h", fn);
  return false;
}

// XORs the two low octets in host order: a group ending in .1.7 lands in bucket 1 ^ 7 = 6. The
// result reaches 255, so the groups array needs at least 256 heads.
u32 bucket_of(be32 group) {
  const u32 g = be32_to_cpu(group);
  return ((g >> 8) ^ g) & 0xFFu;
}

// Call with the lock held and drop the pointer with it, since igmp_remove_zombies may free the
// group afterwards.
mcgroup* group_find(igmpcompr* inst, be32 group) {
  for (mcgroup* g = inst->groups[bucket_of(group)]; g; g = g->next)
    if (g->group == group) return g;
  return nullptr;
}

// The lists are compared as bytes, so the same sources in another order count as different. Merged
// lists come out ascending, which keeps the order in which members joined from looking like a
// change.
bool filter_equal(const mcfilter* a, const mcfilter* b) {
  if (a->mode != b->mode || a->count != b->count) return false;
  return a->count == 0 || memcmp(a->sources, b->sources, a->count * sizeof(be32)) == 0;
}

// INCLUDE with no sources asks for nothing, which is how IGMPv3 expresses a leave. EXCLUDE with no
// sources is the opposite: it wants every source.
bool filter_is_leave(const mcfilter* f) { return f->mode == MCFILTER_INCLUDE && f->count == 0; }

// Appends to a queue that igmpcompr_unlock delivers in order once the lock is dropped. The
// allocation must not sleep because the lock is held here; if it fails, the notification is lost
// and counted, while the state change itself stands.
void queue_notify(igmpcompr* inst, be32 group, u32 state) {
  auto* n = static_cast<mcnotify*>(kzalloc(sizeof(mcnotify), GFP_ATOMIC));
  if (!n) {
    inst->stats.notify_failed++;
    errmsg("malloc(%zu) failed", sizeof(mcnotify));
    return;
  }
  inst->stats.notify_alloc++;
  n->state = state;
  n->group = group;
  if (inst->notify_tail)
    inst->notify_tail->next = n;
  else
    inst->notify_head = n;
  inst->notify_tail = n;
}

}  // namespace igmpcompr_impl

using namespace igmpcompr_impl;

namespace {

// Copies the bytes out because the list may have any alignment. The address stays in network
// order.
be32 src_at(const void* sources, u32 i) {
  be32 a;
  memcpy(&a, static_cast<const u8*>(sources) + i * 4, 4);
  return a;
}

// The caller has already unlinked g from its bucket and adjusts ngroups itself. The members go
// before g is freed, as mcgroupmember_delete_all reaches the statistics through g->inst.
void group_free(igmpcompr* inst, mcgroup* g) {
  while (mcgroupsource* s = g->sources) {
    g->sources = s->next;
    kfree(s);
    inst->stats.groupsource_free++;
    g->nsources--;
  }
  mcgroupmember_delete_all(g);
  ctimer_free_internal(&g->timer, CTIMER_KIND_LOCKED);
  mcfilter_free(&g->cur);
  mcfilter_free(&g->reported);
  kfree(g);
  inst->stats.group_free++;
}

// The longest address takes 15 characters, so a 16-byte buffer holds it with its terminator.
void fmt_addr(char* buf, size_t n, be32 a) {
  const u32 v = be32_to_cpu(a);
  ksnprintf(buf, n, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The text of a filter; a long list is cut where fewer than 20 bytes are
// left for the next address.
const char* filter_text(const mcfilter* f, char* buf) {
  // buf must have this size, as no length is passed in. A comma and an address take at most 16
  // characters, so with 20 bytes left nothing is truncated, `at` stays below kLen and the unsigned
  // difference cannot wrap.
  constexpr size_t kLen = 256;
  size_t at = size_t(ksnprintf(buf, kLen, "%s", f->mode == MCFILTER_INCLUDE ? "INCLUDE(" : "EXCLUDE("));
  for (u32 i = 0; i < f->count; i++) {
    if (kLen - at < 20) {
      at += size_t(ksnprintf(buf + at, kLen - at, "..."));
      break;
    }
    char a[16];
    fmt_addr(a, sizeof a, f->sources[i]);
    at += size_t(ksnprintf(buf + at, kLen - at, "%s%s", i ? "," : "", a));
  }
  ksnprintf(buf + at, kLen - at, ")");
  return buf;
}

void show_global(void* arg, cprocfs_print_fn print, void* pc) {
  auto* inst = static_cast<igmpcompr*>(arg);
  // The print function may sleep: the values are taken first.
  struct {
    u32 compression, forward, use_filterflags, filterflags;
    int version;
    u32 robustness, query_interval, group_interval;
    be32 ownaddr;
    u32 addr_is_local, mtu, use_tos_from_lan, pref_lan_tos, enforce_ssm, ngroups;
  } v;
  {
    SpinLockBh l(&inst->lock);
    // The values are matched to the struct by position, so a new field has to go in the same place
    // in both lists.
    v = {inst->compression, inst->forward, inst->use_filterflags, inst->filterflags, inst->version,
         inst->robustness, inst->query_interval, inst->group_interval, inst->ownaddr, inst->addr_is_local,
         inst->mtu, inst->use_tos_from_lan, inst->pref_lan_tos, inst->enforce_ssm, inst->ngroups};
  }
  print(pc, "Compression       : %d\n", int(v.compression));
  print(pc, "Forward           : %d\n", int(v.forward));
  print(pc, "Use Filterflags   : %d\n", int(v.use_filterflags));
  print(pc, "Filterflags       : 0x%x\n", v.filterflags);
  print(pc, "IGMP Version      : %d\n", v.version);
  print(pc, "Robustness        : %lu\n", static_cast<unsigned long>(v.robustness));
  print(pc, "Query interval    : %lus\n", static_cast<unsigned long>(v.query_interval));
  print(pc, "Group interval    : %lus\n", static_cast<unsigned long>(v.group_interval));
  if (v.compression) {
    char a[16];
    fmt_addr(a, sizeof a, v.ownaddr);
    print(pc, "IGMP ip address   : %s\n", a);
    print(pc, "Adress is local   : %d\n", int(v.addr_is_local));
    print(pc, "MTU               : %u\n", unsigned(v.mtu));
  }
  print(pc, "Use TOS from LAN  : %d\n", int(v.use_tos_from_lan));
  print(pc, "Prefered LAN TOS  : 0x%x\n", unsigned(v.pref_lan_tos));
  print(pc, "Enforce SSM       : %d\n", int(v.enforce_ssm));
  print(pc, "# groups          : %lu\n", static_cast<unsigned long>(v.ngroups));
  if (const igmpcbs* cb = inst->cbs) {
    if (cb->mcstart) print(pc, "mcstart                : %ps\n", reinterpret_cast<void*>(cb->mcstart));
    if (cb->mcstop) print(pc, "mcstop                 : %ps\n", reinterpret_cast<void*>(cb->mcstop));
    print(pc, "with eth header        : %d\n", cb->with_ethhdr);
    if (cb->igmp_send) print(pc, "igmp_send              : %ps\n", reinterpret_cast<void*>(cb->igmp_send));
    if (cb->mc_send) print(pc, "mc_send                : %ps\n", reinterpret_cast<void*>(cb->mc_send));
    if (cb->mc_group_state_changed)
      print(pc, "mc_group_state_changed : %ps\n", reinterpret_cast<void*>(cb->mc_group_state_changed));
  }
}

void show_stats(void* arg, cprocfs_print_fn print, void* pc) {
  auto* inst = static_cast<igmpcompr*>(arg);
  igmpcompr_stats s;
  {
    // Copying the whole block under the lock makes all four rows show the same moment.
    SpinLockBh l(&inst->lock);
    s = inst->stats;
  }
  auto row = [&](const char* name, u32 a, u32 f, u32 x) {
    print(pc, "%-22s: %10lu %10lu %10lu\n", name, static_cast<unsigned long>(a), static_cast<unsigned long>(f),
          static_cast<unsigned long>(x));
  };
  print(pc, "%-22s  %10s %10s %10s\n", "", "Alloc", "Free", "Failed");
  row("group_stats", s.group_alloc, s.group_free, s.group_failed);
  row("groupmember_stats", s.groupmember_alloc, s.groupmember_free, s.groupmember_failed);
  row("groupsource_stats", s.groupsource_alloc, s.groupsource_free, s.groupsource_failed);
  row("notify_stats", s.notify_alloc, s.notify_free, s.notify_failed);
}

// Line `line` of the `index`th group of bucket `b` into buf: 0 the group,
// then its members, the merged state and its source records. False when
// there is no such line. Called with the lock held.
bool group_line(igmpcompr* inst, u32 b, u32 index, u32 line, char* buf, size_t len) {
  mcgroup* g = inst->groups[b];
  for (u32 i = 0; g && i < index; i++) g = g->next;
  if (!g) return false;
  // Two text buffers are needed because the merged line may print cur and reported in a single
  // call.
  char a[16], t1[256], t2[256];
  if (line == 0) {
    fmt_addr(a, sizeof a, g->group);
    ksnprintf(buf, len, "%-15s %02x:%02x:%02x:%02x:%02x:%02x tos 0x%x repcnt %d\n", a, g->mac[0], g->mac[1],
              g->mac[2], g->mac[3], g->mac[4], g->mac[5], unsigned(g->tos), int(g->repcnt));
    return true;
  }
  line--;
  if (line < g->nmembers) {
    mcgroupmember* m = g->members;
    for (u32 i = 0; m && i < line; i++) m = m->next;
    if (!m) return false;
    fmt_addr(a, sizeof a, m->host);
    // A port number outside the table, or one whose slot is empty, gives a member line without a
    // port.
    void* port = m->port < IGMPCOMPR_PORTS ? inst->ports[m->port] : nullptr;
    if (port)
      ksnprintf(buf, len, "   %s port %pS %s\n", a, port, filter_text(&m->filter, t1));
    else
      ksnprintf(buf, len, "   %s %s\n", a, filter_text(&m->filter, t1));
    return true;
  }
  line -= g->nmembers;
  if (line == 0) {
    if (filter_equal(&g->cur, &g->reported))
      ksnprintf(buf, len, "   => %s\n", filter_text(&g->cur, t1));
    else
      ksnprintf(buf, len, "   => %s (old %s)\n", filter_text(&g->cur, t1), filter_text(&g->reported, t2));
    return true;
  }
  mcgroupsource* s = g->sources;
  for (u32 i = 1; s && i < line; i++) s = s->next;
  if (!s) return false;
  fmt_addr(a, sizeof a, s->addr);
  ksnprintf(buf, len, "   < %s #inc %u #excl %u\n", a, s->ninclude, s->nexclude);
  return true;
}

// The print function may sleep: each line is made under the lock and
// printed after it.
void show_groups(void* arg, cprocfs_print_fn print, void* pc) {
  auto* inst = static_cast<igmpcompr*>(arg);
  // Has room for the longest line, the merged state with two filter texts of up to 255 characters
  // each.
  char buf[640];
  // No pointer is kept between lines: group_line counts again from the bucket head each time, so a
  // group freed while print sleeps is not touched. The price is that a change in between can make
  // a line repeat or go missing.
  for (u32 b = 0; b < IGMPCOMPR_BUCKETS; b++)
    for (u32 index = 0;; index++) {
      u32 line = 0;
      for (;; line++) {
        spin_lock_bh(&inst->lock);
        const bool more = group_line(inst, b, index, line, buf, sizeof buf);
        spin_unlock_bh(&inst->lock);
        if (!more) break;
        print(pc, "%s", buf);
      }
      if (line == 0) break;
    }
}

// One source record per address some member lists, kept ascending; the
// counts are rebuilt from the members on every merge.
mcgroupsource* source_record(igmpcompr* inst, mcgroup* g, be32 addr) {
  // `at` is the link to patch, so inserting at the head, middle or end is the same step. Keys are
  // compared in host order, since the raw be32 values would not sort by address on a little-endian
  // machine. Returns null when the group is at its source limit or memory is short.
  mcgroupsource** at = &g->sources;
  const u32 key = be32_to_cpu(addr);
  while (*at && be32_to_cpu((*at)->addr) < key) at = &(*at)->next;
  if (*at && (*at)->addr == addr) return *at;
  if (g->nsources >= IGMPCOMPR_MAX_SOURCES) {
    inst->stats.groupsource_failed++;
    return nullptr;
  }
  auto* s = static_cast<mcgroupsource*>(kzalloc(sizeof(mcgroupsource), GFP_ATOMIC));
  if (!s) {
    inst->stats.groupsource_failed++;
    return nullptr;
  }
  inst->stats.groupsource_alloc++;
  s->addr = addr;
  s->next = *at;
  *at = s;
  g->nsources++;
  return s;
}

// The merged state as RFC 3376 section 3.2 has a router keep it: any
// EXCLUDE member makes it EXCLUDE with the sources all EXCLUDE members
// block and no INCLUDE member asked for; else INCLUDE with every source
// some member asked for. Whether it changed.
bool merge_group(igmpcompr* inst, mcgroup* g) {
  // Counts start from zero, but the records themselves stay, so a source that is still listed
  // needs no new allocation.
  for (mcgroupsource* s = g->sources; s; s = s->next) s->ninclude = s->nexclude = 0;
  u32 nexcl = 0;
  for (mcgroupmember* m = g->members; m; m = m->next) {
    const bool incl = m->filter.mode == MCFILTER_INCLUDE;
    if (!incl) nexcl++;
    for (u32 i = 0; i < m->filter.count; i++) {
      mcgroupsource* s = source_record(inst, g, m->filter.sources[i]);
      // A source without a record is left out of the merged state, though the member's own filter
      // still lists it.
      if (!s) continue;
      if (incl)
        s->ninclude++;
      else
        s->nexclude++;
    }
  }
  // One less than MCFILTER_MAX_CAPACITY, because mcfilter_extent refuses that value itself.
  be32 merged[MCFILTER_MAX_CAPACITY - 1];
  u32 n = 0;
  for (mcgroupsource** at = &g->sources; *at;) {
    mcgroupsource* s = *at;
    // No member lists this source any more. After the unlink *at is already the next record, so
    // `at` must not advance.
    if (!s->ninclude && !s->nexclude) {
      *at = s->next;
      kfree(s);
      inst->stats.groupsource_free++;
      g->nsources--;
      continue;
    }
    // Take members EXCLUDE(1,2), EXCLUDE(2,3) and INCLUDE(3): nexcl is 2 and only source 2 has
    // nexclude 2 with no include, so the result is EXCLUDE(2). If the third member were
    // INCLUDE(2), the list would be empty and every source would pass.
    const bool take = nexcl ? (s->nexclude == nexcl && !s->ninclude) : s->ninclude > 0;
    // A merged list keeps what one filter can hold.
    if (take && n < MCFILTER_MAX_CAPACITY - 1) merged[n++] = s->addr;
    at = &s->next;
  }
  // `want` only borrows the stack array, so it must never go to mcfilter_free; mcfilter_set copies
  // the list into cur.
  const mcfilter want = {nexcl ? MCFILTER_EXCLUDE : MCFILTER_INCLUDE, n, merged, n};
  if (filter_equal(&want, &g->cur)) return false;
  return mcfilter_set(&g->cur, want.mode, n, merged) == 0;
}

// Takes m off the list and lowers nmembers, nothing more; the caller frees it and counts the free.
void member_unlink(mcgroup* g, mcgroupmember* m) {
  for (mcgroupmember** at = &g->members; *at; at = &(*at)->next)
    if (*at == m) {
      *at = m->next;
      g->nmembers--;
      return;
    }
}

}  // namespace

// ---- filters ----

int mcfilter_extent(mcfilter* f, u32 capacity) {
  // Makes room for at least `capacity` sources and never shrinks. The new array is allocated
  // before the old one is freed, so a failure leaves the filter as it was. Asking an empty filter
  // for 0 succeeds without allocating, which leaves sources null.
  if (capacity >= MCFILTER_MAX_CAPACITY) return -1;
  if (capacity <= f->capacity) return 0;
  auto* a = static_cast<be32*>(kmalloc(capacity * sizeof(be32), GFP_ATOMIC));
  if (!a) return -1;
  if (f->count) memcpy(a, f->sources, f->count * sizeof(be32));
  kfree(f->sources);
  f->sources = a;
  f->capacity = capacity;
  return 0;
}

// Overwrites the fields without freeing anything, so use it on a new or already freed filter. A
// count without a source list reserves the room but leaves the filter empty.
int mcfilter_init(mcfilter* f, u32 mode, u32 count, const void* sources) {
  f->mode = mode;
  f->count = 0;
  f->sources = nullptr;
  f->capacity = 0;
  if (mcfilter_extent(f, count)) return -1;
  if (count && sources) {
    memcpy(f->sources, sources, count * sizeof(be32));
    f->count = count;
  }
  return 0;
}

int mcfilter_set(mcfilter* f, u32 mode, u32 count, const void* sources) {
  // With the count cleared first, mcfilter_extent does not copy an old list that is about to be
  // replaced.
  f->count = 0;
  if (mcfilter_extent(f, count)) return -1;
  // memmove allows `sources` to point into the filter's own array.
  if (count) memmove(f->sources, sources, count * sizeof(be32));
  f->mode = mode;
  f->count = count;
  return 0;
}

// An address already listed counts as success and is not added twice. Room grows by four at a
// time: the first add to an empty filter makes 4 slots, the fifth makes 8.
int mcfilter_src_add(mcfilter* f, be32 addr) {
  for (u32 i = 0; i < f->count; i++)
    if (f->sources[i] == addr) return 0;
  if (f->count >= f->capacity && mcfilter_extent(f, f->capacity + 4)) return -1;
  f->sources[f->count++] = addr;
  return 0;
}

// Stops at the first failure; addresses added before it remain in the filter.
int mcfilter_src_add_list(mcfilter* f, u32 count, const void* addrs) {
  for (u32 i = 0; i < count; i++)
    if (mcfilter_src_add(f, src_at(addrs, i))) return -1;
  return 0;
}

// Closes the gap so the remaining sources keep their order, and keeps the capacity for later adds.
// Returns -1 if the address was not listed.
int mcfilter_src_del(mcfilter* f, be32 addr) {
  for (u32 i = 0; i < f->count; i++)
    if (f->sources[i] == addr) {
      memmove(f->sources + i, f->sources + i + 1, (f->count - i - 1) * sizeof(be32));
      f->count--;
      return 0;
    }
  return -1;
}

// INCLUDE passes listed sources, EXCLUDE passes the others. An empty list therefore passes nothing
// in INCLUDE mode and everything in EXCLUDE mode.
int mcfilter_forward_ok(const mcfilter* f, be32 source) {
  bool listed = false;
  for (u32 i = 0; i < f->count && !listed; i++) listed = f->sources[i] == source;
  return f->mode == MCFILTER_INCLUDE ? listed : !listed;
}

// Clearing the fields makes a second call harmless and lets the filter be filled again. The mode
// is left alone.
void mcfilter_free(mcfilter* f) {
  kfree(f->sources);
  f->sources = nullptr;
  f->count = f->capacity = 0;
}

// ---- instance ----

igmpcompr* igmpcompr_init(const igmpcbs* cbs, be32 ownaddr, u32 mtu, void* ctx) {
  debug_gethandle("igmp");
  auto* inst = static_cast<igmpcompr*>(kzalloc(sizeof(igmpcompr), GFP_KERNEL));
  if (!inst) {
    errmsg("malloc(%zu) failed", sizeof(igmpcompr));
    return nullptr;
  }
  inst->cbs = cbs;
  inst->ctx = ctx;
  // The callbacks present decide the role: igmp_send turns on reporting upstream, mc_send turns on
  // forwarding. With no callbacks both stay off.
  inst->compression = cbs && cbs->igmp_send;
  inst->forward = cbs && cbs->mc_send;
  inst->ownaddr = ownaddr;
  inst->addr_is_local = ownaddr != be32{};
  inst->mtu = u16(mtu ? mtu : 1500);
  inst->version = 3;
  inst->robustness = 2;
  inst->query_interval = 125;
  inst->group_interval = 260;
  spin_lock_init(&inst->lock);
  __skb_queue_head_init(&inst->deferred);
  return inst;
}

// Accepts null. Anything still queued is dropped rather than delivered: notifications and packets
// are freed without calling back, and mcstop is not called for the groups removed here.
void igmpcompr_exit(igmpcompr* inst) {
  if (!inst) return;
  ctimer_free_internal(&inst->report_timer, CTIMER_KIND_LOCKED);
  ctimer_free_internal(&inst->change_timer, CTIMER_KIND_LOCKED);
  spin_lock_bh(&inst->lock);
  for (mcgroup*& head : inst->groups)
    while (mcgroup* g = head) {
      head = g->next;
      group_free(inst, g);
    }
  inst->ngroups = 0;
  while (mcnotify* n = inst->notify_head) {
    inst->notify_head = n->next;
    kfree(n);
  }
  __skb_queue_purge(&inst->deferred);
  spin_unlock_bh(&inst->lock);
  kfree(inst);
}

// Any nonzero use_from_lan is stored as 1, and only the low byte of tos is kept.
void igmpcompr_set_tos_feature(igmpcompr* inst, u32 use_from_lan, u32 tos) {
  inst->use_tos_from_lan = use_from_lan ? 1 : 0;
  inst->pref_lan_tos = u8(tos);
}

// Returns the previous setting, so a caller can restore it.
int igmpcompr_enable_ssm(igmpcompr* inst, int on) {
  const int old = inst->enforce_ssm;
  inst->enforce_ssm = on ? 1 : 0;
  return old;
}

// `use` switches the group check in mcgroup_find_or_add on; `flags` then says which optional
// ranges it lets through. Groups that already exist are not checked again.
void igmpcompr_set_filterflags(igmpcompr* inst, u32 use, u32 flags) {
  inst->use_filterflags = use;
  inst->filterflags = flags;
}

// Values out of range fall back to version 3, robustness 2 and 125 seconds. The group interval
// follows from the other two: robustness 3 with a 60 second query interval gives 3 * 60 + 11 = 191
// seconds. Returns the interval in force before the call; member timers already running keep
// theirs until the next report.
u32 igmpcompr_set_igmp_params(igmpcompr* inst, int version, int robustness, u32 query_interval) {
  const u32 old = inst->group_interval;
  inst->version = version >= 1 && version <= 3 ? version : 3;
  inst->robustness = robustness <= 0 ? 2u : u32(robustness);
  inst->query_interval = query_interval ? query_interval : 125;
  inst->group_interval = inst->robustness * inst->query_interval + 11;
  return old;
}

void igmpcompr_set_ipaddr(igmpcompr* inst, be32 addr) {
  if (addr == be32{}) return;
  // The address may have been in use without being local; then it is just marked local and no
  // leaves or reports are triggered.
  if (addr == inst->ownaddr) {
    inst->addr_is_local = 1;
    return;
  }
  // Order matters: the leaves are triggered while ownaddr is still the old address, the reports
  // once it is the new one. Without an old address there is nothing to leave.
  if (inst->ownaddr != be32{}) igmp_trigger_all_leave(inst);
  inst->ownaddr = addr;
  inst->addr_is_local = 1;
  igmp_trigger_all_reports(inst);
}

// Clears the address only if it is the one in use and was marked local, so losing some other
// address has no effect.
void igmpcompr_may_clear_ipaddr(igmpcompr* inst, be32 addr) {
  if (inst->ownaddr == addr && inst->addr_is_local) {
    inst->ownaddr = be32{};
    inst->addr_is_local = 0;
  }
}

// The views keep inst as their argument, so the directory must be removed before igmpcompr_exit
// frees the instance, which does not do it.
cprocfs_dir* igmpcompr_cprocfs_add(igmpcompr* inst, cprocfs_dir* parent) {
  cprocfs_dir* d = cprocfs_add_dir(parent, "igmpcompr");
  if (!d) return nullptr;
  // All three views or none: a caller that got a directory has them.
  if (cprocfs_register_file(d, "global", show_global, inst) < 0 ||
      cprocfs_register_file(d, "stats", show_stats, inst) < 0 ||
      cprocfs_register_file(d, "groups", show_groups, inst) < 0) {
    cprocfs_delete_dir(d);
    return nullptr;
  }
  return d;
}

void igmpcompr_lock(igmpcompr* inst) { spin_lock_bh(&inst->lock); }

// Every path that queued work has to release the lock through here, as a bare spin_unlock_bh would
// leave that work waiting. The queues and pending flags are detached under the lock and the
// callbacks run after it is released, so a callback may take the lock again.
void igmpcompr_unlock(igmpcompr* inst) {
  mcnotify* notes = inst->notify_head;
  inst->notify_head = inst->notify_tail = nullptr;
  sk_buff_head out;
  __skb_queue_head_init(&out);
  while (sk_buff* skb = __skb_dequeue(&inst->deferred)) __skb_queue_tail(&out, skb);
  const bool start = inst->start_pending, stop = inst->stop_pending;
  inst->start_pending = inst->stop_pending = 0;
  spin_unlock_bh(&inst->lock);

  const igmpcbs* cb = inst->cbs;
  u32 freed = 0;
  while (mcnotify* n = notes) {
    notes = n->next;
    if (cb && cb->mc_group_state_changed) cb->mc_group_state_changed(n->group, n->state);
    kfree(n);
    freed++;
  }
  // The count is gathered outside the lock, so it is added in one short locked step, and only if
  // something was freed.
  if (freed) {
    spin_lock_bh(&inst->lock);
    inst->stats.notify_free += freed;
    spin_unlock_bh(&inst->lock);
  }
  // Receivers take a packet's stamp for its send time; ours carry none.
  constexpr s64 kStampFloor = 1767225600LL * 1000000000LL;
  // igmp_send takes over the packet; without that callback it is freed here. A stamp below the
  // floor, zero included, is replaced by the current time converted to nanoseconds.
  while (sk_buff* skb = __skb_dequeue(&out)) {
    if (skb->tstamp < kStampFloor) {
      timeval_k tv;
      do_gettimeofday(&tv);
      skb->tstamp = tv.tv_sec * 1000000000LL + s64(tv.tv_usec) * 1000;
    }
    if (cb && cb->igmp_send)
      cb->igmp_send(inst->ctx, skb);
    else
      kfree_skb(skb);
  }
  if (start && cb && cb->mcstart) cb->mcstart(inst->ctx);
  if (stop && cb && cb->mcstop) cb->mcstop(inst->ctx);
}

// ---- groups and members ----

mcgroup* mcgroup_find_or_add(igmpcompr* inst, be32 group) {
  // Returns null for a refused group, a full table or lack of memory; only the last two count as
  // failed. A new group starts as INCLUDE with no sources and no reports due, which
  // igmp_remove_zombies treats as dead, so add its member before that runs.
  check_locked(inst, __func__);
  if (inst->use_filterflags) {
    const u32 g = be32_to_cpu(group);
    // These groups are refused whatever the flags say. Of the next two ranges, the one under
    // 0xE00001 needs bit 0 of filterflags and the one under 0xEFFF needs bit 1.
    if (g == 0xEFFFFFFAu || (g >> 8) == 0xE00000u) return nullptr;
    if ((g >> 8) == 0xE00001u && !(inst->filterflags & 1)) return nullptr;
    if ((g >> 16) == 0xEFFFu && !(inst->filterflags & 2)) return nullptr;
  }
  const u32 b = bucket_of(group);
  mcgroup** at = &inst->groups[b];
  for (; *at; at = &(*at)->next)
    if ((*at)->group == group) return *at;
  if (inst->ngroups >= IGMPCOMPR_MAX_GROUPS) {
    inst->stats.group_failed++;
    return nullptr;
  }
  auto* g = static_cast<mcgroup*>(kzalloc(sizeof(mcgroup), GFP_ATOMIC));
  if (!g) {
    inst->stats.group_failed++;
    return nullptr;
  }
  inst->stats.group_alloc++;
  const u32 v = be32_to_cpu(group);
  // The standard multicast mapping keeps only the low 23 bits of the group: a second octet of 129
  // becomes 1. Thirty-two groups therefore share each MAC address.
  const u8 mac[6] = {0x01, 0x00, 0x5E, u8((v >> 16) & 0x7F), u8(v >> 8), u8(v)};
  memcpy(g->mac, mac, 6);
  g->inst = inst;
  g->group = group;
  g->cur.mode = g->reported.mode = MCFILTER_INCLUDE;
  g->lock = &inst->lock;
  *at = g;
  // The first group only marks the start; igmpcompr_unlock calls mcstart after the lock is
  // released.
  if (inst->ngroups++ == 0) inst->start_pending = 1;
  return g;
}

// Frees groups that nobody wants, but not while repcnt is nonzero, so the reports still due for a
// leave can go out first. Pointers to groups may be stale after this call.
int igmp_remove_zombies(igmpcompr* inst) {
  check_locked(inst, __func__);
  int removed = 0;
  for (mcgroup*& head : inst->groups)
    for (mcgroup** at = &head; *at;) {
      mcgroup* g = *at;
      if (!filter_is_leave(&g->cur) || g->repcnt) {
        at = &g->next;
        continue;
      }
      *at = g->next;
      group_free(inst, g);
      inst->ngroups--;
      removed++;
    }
  // With the last group gone, an address that was not marked local is forgotten and the port table
  // is cleared.
  if (removed && inst->ngroups == 0) {
    inst->stop_pending = 1;
    if (!inst->addr_is_local) inst->ownaddr = be32{};
    memset(inst->ports, 0, sizeof inst->ports);
  }
  return removed;
}

// The member must already be off its group's list. Counting the free is left to the caller.
void mcgroupmember_free(mcgroupmember* m) {
  ctimer_free_internal(&m->timer, CTIMER_KIND_LOCKED);
  mcfilter_free(&m->filter);
  kfree(m);
}

void mcgroupmember_delete_all(mcgroup* g) {
  while (mcgroupmember* m = g->members) {
    g->members = m->next;
    mcgroupmember_free(m);
    g->inst->stats.groupmember_free++;
  }
  g->nmembers = 0;
}

// Declared ahead because mcgroupmember_change arms this timer and the timer calls
// mcgroupmember_change in turn.
int mcgroupmember_lockedtimer(void* arg1, void* arg2, void*);

// Applies one IGMPv3 group record to one host's membership; types 1 to 6 are the record types of
// RFC 3376. The member's filter is updated first, then the group is merged again, then one
// notification at most is queued. The group itself is never freed here, even when its last member
// goes, so g stays valid for the caller.
int mcgroupmember_change(igmpcompr* inst, mcgroup* g, u32 port, be32 host, int type, u32 count,
                         const void* sources) {
  check_locked(inst, __func__);
  if (!sources) count = 0;
  mcgroupmember* m = g->members;
  while (m && m->host != host) m = m->next;
  const bool notes = inst->cbs && inst->cbs->mc_group_state_changed;
  // Join and leave take precedence: a change of the merged state is only noted when neither has
  // been set.
  int note = -1;
  if (!m) {
    u32 mode;
    // A host not yet listed that includes no sources has nothing to join, so this succeeds without
    // a member. Type 6 from such a host is an error, as it has no sources to block.
    if (type == 1 || type == 3 || type == 5) {
      if (!count) return 0;
      mode = MCFILTER_INCLUDE;
    } else if (type == 2 || type == 4) {
      mode = MCFILTER_EXCLUDE;
    } else {
      return -1;
    }
    if (g->nmembers >= IGMPCOMPR_MAX_MEMBERS) {
      inst->stats.groupmember_failed++;
      return -1;
    }
    m = static_cast<mcgroupmember*>(kzalloc(sizeof(mcgroupmember), GFP_ATOMIC));
    if (!m || mcfilter_init(&m->filter, mode, count, sources)) {
      if (m) mcfilter_free(&m->filter);
      kfree(m);
      inst->stats.groupmember_failed++;
      return -1;
    }
    inst->stats.groupmember_alloc++;
    m->group = g;
    m->host = host;
    m->lock = &inst->lock;
    m->port = port;
    // New members go to the end, so the group view lists them in the order they joined.
    mcgroupmember** at = &g->members;
    while (*at) at = &(*at)->next;
    *at = m;
    g->nmembers++;
    if (notes) note = MCNOTIFY_JOIN;
  } else {
    m->port = port;
    mcfilter* f = &m->filter;
    switch (type) {
      case 1:
      case 3:
        mcfilter_set(f, MCFILTER_INCLUDE, count, sources);
        break;
      case 2:
      case 4:
        mcfilter_set(f, MCFILTER_EXCLUDE, count, sources);
        break;
      case 5:
      case 6: {
        // Allowing a source lengthens an INCLUDE list but shortens an EXCLUDE list, and blocking
        // does the reverse. Type 5 on EXCLUDE(1,2) with source 2 thus gives EXCLUDE(1), and type 6
        // on INCLUDE(1,2) with source 2 gives INCLUDE(1).
        const bool add = (type == 5) == (f->mode == MCFILTER_INCLUDE);
        for (u32 i = 0; i < count; i++) {
          if (add)
            mcfilter_src_add(f, src_at(sources, i));
          else
            mcfilter_src_del(f, src_at(sources, i));
        }
        break;
      }
      default:
        break;
    }
    // This also catches an INCLUDE list whose last source was just blocked. Clearing m keeps the
    // timer below from being armed on freed memory.
    if (filter_is_leave(f)) {
      member_unlink(g, m);
      mcgroupmember_free(m);
      inst->stats.groupmember_free++;
      m = nullptr;
      if (notes) note = MCNOTIFY_LEAVE;
    }
  }
  if (merge_group(inst, g)) {
    // Only a proxy that reports upstream counts down the reports still due.
    if (inst->compression) g->repcnt = inst->robustness;
    inst->changes_pending++;
    if (notes && note < 0) note = MCNOTIFY_CHANGED;
  }
  if (note >= 0) queue_notify(inst, g->group, u32(note));
  // Each report that leaves the member in place starts its interval afresh, even when the filter
  // did not change.
  if (m)
    ctimer_setup_lockedtimer(&m->timer, 0, inst->group_interval, 1, mcgroupmember_lockedtimer, inst, m,
                             nullptr, &inst->lock);
  return 0;
}

// A member not refreshed within the group interval leaves.
int mcgroupmember_lockedtimer(void* arg1, void* arg2, void*) {
  // Entered with the lock held, and igmpcompr_unlock at the end releases it and delivers what the
  // leave queued. An empty INCLUDE makes mcgroupmember_change remove and free the member, so m
  // must not be used after that call.
  auto* inst = static_cast<igmpcompr*>(arg1);
  auto* m = static_cast<mcgroupmember*>(arg2);
  ctimer_unsetup_internal(&m->timer, CTIMER_KIND_LOCKED);
  if (mcgroup* g = group_find(inst, m->group->group))
    mcgroupmember_change(inst, g, m->port, m->host, IGMPV3_MODE_IS_INCLUDE, 0, nullptr);
  after_change(inst);
  igmpcompr_unlock(inst);
  return 1;
}
