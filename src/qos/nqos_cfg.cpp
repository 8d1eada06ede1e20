// The two configuration copies: loading into the inactive one, the start
// that optimises and flips, emptying, module start and stop, and the QoS
// files under /proc.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/rcu.h"
#include "platform/slab.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "support/kmod_procfs.h"
#include "support/stringlist.h"
#include "support/tcclass.h"
#include "support/xxxmsg.h"

nqosglob_t nqosglob;

namespace {

const char* const kGroupNames[NQOS_NGROUPS] = {"early", "lan", "local", "wan", "rlearlylan", "rllan", "rlwan"};

nqos_cfgcopy& inactive() { return nqosglob.copies[nqosglob.active ^ 1]; }

void nqos_set_init(nqos_cfgcopy& c) {
  for (int i = 0; i < NQOS_NGROUPS; i++) {
    nqos_setgroup& g = c.groups[i];
    snprintf(g.dyn.name, sizeof g.dyn.name, "%s-dyn", kGroupNames[i]);
    snprintf(g.cfg.name, sizeof g.cfg.name, "%s-cfg", kGroupNames[i]);
    snprintf(g.opt.name, sizeof g.opt.name, "%s", kGroupNames[i]);
    g.dyn.user = g.cfg.user = g.opt.user = &g;
    spin_lock_init(&g.dynlock);
    g.dyncount = 0;
  }
}

// A cleared result sets nothing (no TOS, no VLAN priority, no bridge, no
// forward mark): a packet classified against an empty copy, as before any
// start, leaves as it came.
constexpr nqos_result kNoResult{-1, -1, 0, 0, -1, 0xFFFF, 0xFFFF};

void clear_tables(nqos_cfgcopy& c) {
  memset(c.appls, 0, sizeof c.appls);
  for (nqos_result& r : c.results) r = kNoResult;
}

// Only for a copy no packet path reads.
void empty_copy(nqos_cfgcopy& c) {
  for (nqos_setgroup& g : c.groups) nqos_set_reset(&g);
  clear_tables(c);
}

int nqos_set_optim(nqos_setgroup& g) {
  tez_clfy_del_and_free_all(&g.opt);
  const int rc = tez_clfy_set_optim(&g.cfg, &g.opt);
  if (rc) errmsg("NQOS: optimize of %s classifiers failed", g.opt.name);
  tez_clfy_set_show(&g.cfg);
  tez_clfy_set_show(&g.opt);
  return rc;
}

int walk_trim_local(tez_clfy* r, int, void*) {
  // Locally generated packets carry no link-layer header to test.
  r->checkflags &= ~(0x0001u | 0x0020u | 0xFF00u);
  return 0;
}

// /proc ---------------------------------------------------------------------

struct SetFile {
  int group;
  int which;  // 0 dyn, 2 opt
};
constexpr SetFile kSetFiles[] = {
    {NQOS_EARLY, 0}, {NQOS_EARLY, 2}, {NQOS_LAN, 0}, {NQOS_LAN, 2},
    {NQOS_LOCAL, 0}, {NQOS_LOCAL, 2}, {NQOS_WAN, 0}, {NQOS_WAN, 2},
};

// The sets' texts are gathered inside the read section that keeps their
// rules, then handed to the file's print function, which may sleep.
struct ProcBuf {
  char* b = nullptr;
  size_t len = 0, cap = 0;
  bool failed = false;
  ~ProcBuf() { kfree(b); }
};

int buf_print(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int buf_print(void* ctx, const char* fmt, ...) {
  ProcBuf* pb = static_cast<ProcBuf*>(ctx);
  if (pb->failed) return 0;
  va_list ap;
  va_start(ap, fmt);
  char line[512];
  const int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n <= 0) return 0;
  const size_t add = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  if (pb->len + add + 1 > pb->cap) {
    const size_t cap = (pb->cap ? pb->cap * 2 : 4096) + add;
    char* nb = static_cast<char*>(kmalloc(cap, GFP_ATOMIC));
    if (!nb) {
      pb->failed = true;
      return 0;
    }
    if (pb->b) memcpy(nb, pb->b, pb->len);
    kfree(pb->b);
    pb->b = nb;
    pb->cap = cap;
  }
  memcpy(pb->b + pb->len, line, add);
  pb->len += add;
  pb->b[pb->len] = 0;
  return n;
}

void flush(const ProcBuf& pb, cprocfs_print_fn print, void* pctx) {
  if (pb.b) print(pctx, "%s", pb.b);
}

struct ShowCtx {
  cprocfs_print_fn print;
  void* pctx;
  bool any;
  const char* name;
};

void show_set(void* arg, cprocfs_print_fn print, void* pctx) {
  const SetFile* f = static_cast<const SetFile*>(arg);
  rcu_read_lock();
  nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  nqos_setgroup& g = c.groups[f->group];
  tez_clfy_set* s = f->which == 0 ? &g.dyn : &g.opt;
  ProcBuf pb;
  ShowCtx sc{buf_print, &pb, false, s->name};
  tez_clfy_set_walk(
      s,
      [](tez_clfy* r, int depth, void* a) {
        ShowCtx* sc = static_cast<ShowCtx*>(a);
        if (!sc->any) sc->print(sc->pctx, "%s:\n", sc->name);
        sc->any = true;
        char buf[256];
        sc->print(sc->pctx, "%s (# %lu)\n", tez_clfy_as_string(depth, r, buf, sizeof buf),
                  static_cast<unsigned long>(__atomic_load_n(&r->matchcount, __ATOMIC_RELAXED)));
        return 0;
      },
      &sc);
  rcu_read_unlock();
  flush(pb, print, pctx);
}

void show_rlset(void* arg, cprocfs_print_fn print, void* pctx) {
  rcu_read_lock();
  nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  ProcBuf pb;
  nqos_show_ratelimit_set(&c.groups[reinterpret_cast<uintptr_t>(arg)].cfg, buf_print, &pb);
  rcu_read_unlock();
  flush(pb, print, pctx);
}

// The tables are the copies' own static memory: no read section is needed.
void show_results(void*, cprocfs_print_fn print, void* pctx) {
  const nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  bool any = false;
  for (int i = 0; i < NQOS_NRESULTS; i++) {
    const nqos_result& r = c.results[i];
    if (!r.used) continue;
    if (!any) print(pctx, "results:\n");
    any = true;
    print(pctx, "%3d:", i);
    print(pctx, " queue %hu", static_cast<unsigned short>(r.queue));
    if (r.tos >= 0) print(pctx, " tos %hu", static_cast<unsigned short>(r.tos));
    if (r.vlan_prio >= 0) print(pctx, " vlan_prio %hu", static_cast<unsigned short>(r.vlan_prio));
    if (r.appl >= 0 && r.appl < NQOS_NAPPLS) print(pctx, " appl %s", c.appls[r.appl].name);
    if (r.bridge < 8) print(pctx, " bridge %hu", r.bridge);
    if (r.fwd < NQOS_NFWD) print(pctx, " fwd %s", tcclass_value2str(int(nqosglob.fwdmarks[r.fwd])));
    print(pctx, "\n");
  }
}

void show_appls(void*, cprocfs_print_fn print, void* pctx) {
  const nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  bool any = false;
  for (int i = 0; i < NQOS_NAPPLS; i++) {
    const nqos_appl& a = c.appls[i];
    if (!a.paraminit) continue;
    if (!any) print(pctx, "appls:\n");
    any = true;
    print(pctx, "%3d: %s (%d) => %hu\n", i, a.name, a.action, a.value);
  }
}

void show_earlyhook(void*, cprocfs_print_fn print, void* pctx) {
  print(pctx, "early_recvhook:\n   %s\n", __atomic_load_n(&nqosglob.early_hook_installed, __ATOMIC_RELAXED)
                                             ? "enabled"
                                             : "disabled");
}

void show_fastrecv(void*, cprocfs_print_fn print, void* pctx) { nqos_fastrecv_show(print, pctx); }

template <int N>
void show_set_n(void*, cprocfs_print_fn print, void* pctx) {
  show_set(const_cast<SetFile*>(&kSetFiles[N]), print, pctx);
}
template <int G>
void show_rlset_n(void*, cprocfs_print_fn print, void* pctx) {
  show_rlset(reinterpret_cast<void*>(uintptr_t(G)), print, pctx);
}

constexpr kmod_procfs_file kFiles[] = {
    {"earlyrecvhook", show_earlyhook, nullptr},
    {"fastrecv", show_fastrecv, nullptr},
    {"earlydynset", show_set_n<0>, nullptr},
    {"earlyset", show_set_n<1>, nullptr},
    {"landynset", show_set_n<2>, nullptr},
    {"lanset", show_set_n<3>, nullptr},
    {"localdynset", show_set_n<4>, nullptr},
    {"localset", show_set_n<5>, nullptr},
    {"wandynset", show_set_n<6>, nullptr},
    {"wanset", show_set_n<7>, nullptr},
    {"ratelimitearlylanset", show_rlset_n<NQOS_RLEARLYLAN>, nullptr},
    {"ratelimitlanset", show_rlset_n<NQOS_RLLAN>, nullptr},
    {"ratelimitwanset", show_rlset_n<NQOS_RLWAN>, nullptr},
    {"results", show_results, nullptr},
    {"appls", show_appls, nullptr},
};

// The classifier keeps its action table across a hosted module's reload,
// where the target's would start empty: an action registered by an earlier
// load (the same functions) is found again instead of taking a new slot.
int register_action(const char* name, tez_clfy_exec_func exec, tez_clfy_free_func free) {
  for (int i = 1; i <= TEZ_CLFY_MAX_ACTIONS; i++)
    if (const char* n = tez_clfy_action_name(i); n && strcmp(n, name) == 0) return i;
  return tez_clfy_register_action(name, exec, free);
}

}  // namespace

// Loading ------------------------------------------------------------------

int nqos_set_result(u16 index, s16 tos, s16 vlan_prio, u16 queue, s16 appl, u16 bridge, u16 fwd) {
  nqos_cfgcopy& c = inactive();
  if (index >= NQOS_NRESULTS) {
    errmsg("nqos_set_result(%hu): out of range", index);
    return -1;
  }
  if (index == 0) {
    const nqos_result def{tos, vlan_prio, u8(queue), 0, appl, 0xFFFF, fwd};
    for (nqos_result& r : c.results) r = def;
    c.results[0].used = 1;
    return 0;
  }
  if (appl >= 0) {
    if (appl >= NQOS_NAPPLS) {
      errmsg("nqos_set_result(%hu): appl out of range, reseting", index);
      appl = -1;
    } else if (!c.appls[appl].paraminit) {
      errmsg("nqos_set_result(%hu): no appl %hu, reseting", index, static_cast<unsigned short>(appl));
      appl = -1;
    }
  }
  c.results[index] = nqos_result{tos, vlan_prio, u8(queue), 1, appl, bridge, fwd};
  return 0;
}

int nqos_set_appl(u16 index, const char* type, u16 value) {
  if (index >= NQOS_NAPPLS) {
    errmsg("nqos_set_appl: appl number %hu is too high", index);
    return -1;
  }
  if (strcmp(type, "sip") != 0) {
    errmsg("nqos_set_appl: unknown appl type %s", type);
    return -1;
  }
  nqos_appl& a = inactive().appls[index];
  a = nqos_appl{sip_paraminit, nqosglob.sip_action, value, {}};
  snprintf(a.name, sizeof a.name, "%s", type);
  return 0;
}

int nqos_add_classifer(u16 flags, const char* text, u16 result) {
  nqos_cfgcopy& c = inactive();
  // The parser takes 255 characters; a longer text is refused whole rather
  // than read in part.
  if (strnlen(text, TEZ_CLFY_TEXT_MAX) >= TEZ_CLFY_TEXT_MAX) return -1;
  tez_clfy* rule = nullptr;
  if (tez_clfy_parse(text, &rule) || !rule) return -1;
  const nqos_result& res = c.results[result & 127];
  if (res.appl >= 0) {
    nqos_appl& ap = c.appls[res.appl & 7];
    if (!ap.paraminit) {
      errmsg("%s: error: ap->paraminit:%p  (%s)", "nqos_add_classifer", static_cast<void*>(nullptr), text);
      tez_clfy_free(rule);
      return -1;
    }
    ap.paraminit(rule, &ap);
  }
  rule->classvalue = result;
  if ((flags & 1) && res.bridge < 8) {
    tez_clfy_add_tail(&c.groups[NQOS_EARLY].cfg, rule);
    return 0;
  }
  struct Place {
    u16 bit;
    int group;
  } const places[] = {{1, NQOS_LAN}, {2, NQOS_WAN}, {4, NQOS_LOCAL}};
  for (size_t i = 0; i < 3 && rule; i++) {
    if (!(flags & places[i].bit)) continue;
    const bool more = (flags & ~((places[i].bit << 1) - 1) & 7) != 0;
    tez_clfy* r = rule;
    if (more) {
      r = tez_clfy_clone(rule);
      if (!r) {
        tez_clfy_free(rule);
        return -1;
      }
    } else {
      rule = nullptr;
    }
    tez_clfy_add_tail(&c.groups[places[i].group].cfg, r);
  }
  if (rule) tez_clfy_free(rule);
  return 0;
}

int nqos_add_flow(u16, const char*, u16) {
  infomsg("nqos_add_flow: not implemented");
  return 0;
}

// Immediate settings -------------------------------------------------------

void nqos_set_queue_major(u32 major) { __atomic_store_n(&nqosglob.queue_major, major << 16, __ATOMIC_RELAXED); }

int nqos_set_forward_with_mark(u16 index, u32 mark) {
  if (index >= NQOS_NFWD) return -1;
  __atomic_store_n(&nqosglob.fwdmarks[index], mark, __ATOMIC_RELAXED);
  return 0;
}

// Called under nqos_spinlock: the replaced table waits here until the
// caller, the lock dropped, lets it go after a grace period
// (nqos_whitelist_release).
namespace {
ethersrctab* whitelist_old;
}

int nqos_set_mac_whitelist(const MACADDRLIST* list) {
  ethersrctab* tab = nullptr;
  if (list) {
    tab = _tez_clfy_ethersrctab_create("mac_whitelist");
    bool ok = tab != nullptr;
    for (const MACADDRLIST* m = list; ok && m; m = m->next) ok = _tez_clfy_ethersrctab_add(tab, m->mac) == 0;
    if (!ok) {
      if (tab) _tez_clfy_ethersrctab_free(tab);
      errmsg("can't set mac whitelist");
      return -1;
    }
  }
  ethersrctab* old = __atomic_exchange_n(&nqosglob.whitelist, tab, __ATOMIC_ACQ_REL);
  if (old) {
    old->next = whitelist_old;
    whitelist_old = old;
  }
  return 0;
}

void nqos_whitelist_release() {
  ethersrctab* old = whitelist_old;
  whitelist_old = nullptr;
  if (!old) return;
  // Frames of the early path may still test the old tables.
  synchronize_net();
  while (old) {
    ethersrctab* next = old->next;
    _tez_clfy_ethersrctab_free(old);
    old = next;
  }
}

// Life cycle ---------------------------------------------------------------

int nqos_prepare_start() {
  nqos_cfgcopy& c = inactive();
  if (nqos_set_optim(c.groups[NQOS_LAN])) return -1;
  tez_clfy_set_walk(&c.groups[NQOS_LOCAL].cfg, walk_trim_local, nullptr);
  if (nqos_set_optim(c.groups[NQOS_LOCAL]) || nqos_set_optim(c.groups[NQOS_WAN]) ||
      nqos_set_optim(c.groups[NQOS_EARLY]))
    return -1;
  __atomic_store_n(&nqosglob.active, nqosglob.active ^ 1, __ATOMIC_RELEASE);
  __atomic_store_n(&nqosglob.started, 1u, __ATOMIC_RELAXED);
  return 0;
}

void nqos_start() {
  if (void (*cb)() = nqosglob.starting_cb) cb();
  // The fast-receive dispatch is the platform's early hook from the
  // module's start on; classification there joins with the first start.
  if (__atomic_load_n(&nqosglob.started, __ATOMIC_RELAXED))
    __atomic_store_n(&nqosglob.early_hook_installed, 1u, __ATOMIC_RELAXED);
  // Packets that read the old index before the flip leave it first.
  synchronize_net();
  empty_copy(inactive());
}

void nqos_set_reset(nqos_setgroup* g) {
  tez_clfy_set dyn;
  {
    // The dynamic rules' timers unlink under this lock too.
    SpinLockBh guard(&g->dynlock);
    dyn = g->dyn;
    __atomic_store_n(&g->dyn.first, nullptr, __ATOMIC_RELEASE);
    g->dyncount = 0;
  }
  // Freed outside the lock: a dynamic rule's free waits for its timer.
  tez_clfy_del_and_free_all(&dyn);
  tez_clfy_del_and_free_all(&g->cfg);
  tez_clfy_del_and_free_all(&g->opt);
}

void nqos_free_all() {
  __atomic_store_n(&nqosglob.started, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&nqosglob.early_hook_installed, 0u, __ATOMIC_RELAXED);
  // The inactive copy no packet reads: empty it and make it the active one,
  // then the old active one once packets have left it.
  empty_copy(inactive());
  __atomic_store_n(&nqosglob.active, nqosglob.active ^ 1, __ATOMIC_RELEASE);
  synchronize_net();
  empty_copy(inactive());
  for (u32& m : nqosglob.fwdmarks) __atomic_store_n(&m, 0u, __ATOMIC_RELAXED);
}

void nqos_set_starting_cb(void (*fn)()) { nqosglob.starting_cb = fn; }
void nqos_set_get_saddr_and_port_hook(void* fn) {
  __atomic_store_n(&nqosglob.saddr_port_hook, reinterpret_cast<nqos_saddr_port_fn>(fn), __ATOMIC_RELEASE);
}

void nqos_dev_changed(net_device* dev, int gone) {
  rcu_read_lock();
  nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  tez_clfy_set* sets[] = {&c.groups[NQOS_LAN].dyn,   &c.groups[NQOS_LAN].cfg,        &c.groups[NQOS_LAN].opt,
                          &c.groups[NQOS_EARLY].cfg, &c.groups[NQOS_EARLY].opt,      &c.groups[NQOS_RLEARLYLAN].cfg,
                          &c.groups[NQOS_RLLAN].cfg, &c.groups[NQOS_RLWAN].cfg};
  for (tez_clfy_set* s : sets) tez_clfy_set_update_dev(s, dev, gone);
  rcu_read_unlock();
  nqos_tracking_dev_changed(dev, gone);
}

int nqos_init() {
  for (const char* n : {"qos_bridge", "qos_bridgetrace", "qos_rtp"}) debug_gethandle(n);
  if (nqos_uapi_init()) return -1;
  nqosglob.sip_action = register_action("sip", sip_action, nullptr);
  nqosglob.siptcp_action = register_action("siptcp", sip_tcp_action, sip_tcp_prefree);
  nqosglob.rtp_action = register_action("rtp", rtp_action, rtp_prefree);
  nqosglob.ratelimit_action = register_action("ratelimit", nullptr, ratelimit_prefree);
  for (nqos_cfgcopy& c : nqosglob.copies) {
    nqos_set_init(c);
    clear_tables(c);
  }
  if (nqos_tracking_init()) {
    nqos_uapi_exit();
    return -1;
  }
  nqos_fastrecv_start();
  // Without its directory QoS runs on, without files (the helper said so).
  kmod_procfs_add_module_files("nqos", kFiles, &nqosglob.procdir);
  return 0;
}

void nqos_exit() {
  nqos_uapi_exit();
  nqos_free_all();
  // Dynamic rules a timer removed are still waiting for their grace period.
  rcu_barrier();
  nqos_fastrecv_stop();
  nqos_tracking_exit();
  if (nqosglob.procdir) cprocfs_delete_dir(nqosglob.procdir);
  nqosglob.procdir = nullptr;
  if (ethersrctab* w = __atomic_exchange_n(&nqosglob.whitelist, nullptr, __ATOMIC_ACQ_REL)) {
    w->next = whitelist_old;
    whitelist_old = w;
  }
  nqos_whitelist_release();
  // As a module loaded again finds its statics: zero.
  nqosglob.queue_major = 0;
  nqosglob.saddr_port_hook = nullptr;
  nqosglob.starting_cb = nullptr;
}
