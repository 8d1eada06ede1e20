// Open-port reports of the IPv6 PCP proxy and its /proc views (see
// pcp66.h). Notices go out with the PCP lock held; the views are gathered
// under it and printed after.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "datapipe/dpprint_locked.h"
#include "ipv6/ipv6_ops.h"
#include "ipv6/pcp66.h"
#include "nat/libpcp.h"
#include "nat/pcp44.h"
#include "platform/spinlock.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

// The acquire load makes the context's contents, written before the pointer was published with
// release order, visible to whoever reads the pointer here. A null datapipe gives null, so callers
// need one test for both cases.
ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }
ip6_ct_ctx* ctx_of(void* arg) { return static_cast<ip6_ct_ctx*>(static_cast<dpmod*>(arg)->ctx); }

// An upstream item that has not been granted (or no longer is) hides its
// record, unless its error was ignored and the local pinhole stands. The
// record's own flags say so: the item's state is the library's, under its
// context's lock.
bool item_inactive(const pcp66* m) {
  return pcp66_has_item(m) && !(m->stflags & (PCP66_SF_PROXY_ERROR_IGNORED | PCP66_SF_GRANTED));
}

// The external endpoint shown: the upstream's once it granted (the
// completion stores it in the record), else the local one.
void external_of(const pcp66* m, u8* addr, u16* port) {
  memcpy(addr, m->eaddr, 16);
  *port = m->eport;
}

// Ends are inclusive and a count of 0 means a single port. A record with an item uses the granted
// count, not the wanted one: asked for 16 and granted 8 from 5000, it ends at 5007.
u16 external_end(const pcp66* m, u16 eport) {
  if (m->item) return m->portset_count ? u16(eport + m->portset_count - 1) : eport;
  return m->portset_wanted ? u16(eport + m->portset_wanted - 1) : eport;
}

const char* proto_name(u8 p) { return p ? ipproto2str(p) : "IP"; }

}  // namespace

// Each field goes to a fixed offset instead of copying the struct, so the host's padding and
// pointer size don't reach the target. The memset comes first because gaps such as bytes 5 to 7
// and 56 to 59 are not written afterwards.
void openport6_notice_to_target(const openport6_notice* n, u8 out[OPENPORT6_NOTICE_LEN]) {
  memset(out, 0, OPENPORT6_NOTICE_LEN);
  put_be32(out + 0, n->kind);
  out[4] = n->protocol;
  put_be32(out + 8, n->origin);
  put_be32(out + 12, n->uniqid);
  memcpy(out + 16, n->iaddr, 16);
  put_be16(out + 32, n->iport);
  put_be16(out + 34, n->iport_end);
  memcpy(out + 36, n->eaddr, 16);
  put_be16(out + 52, n->eport);
  put_be16(out + 54, n->eport_end);
  // 56: the description pointer, never sent
  put_be32(out + 60, n->filter_version);
  put_be32(out + 64, n->filter_count);
  // All slots are written whatever filter_count says; a reader must use the count to know which
  // ones apply.
  for (u32 i = 0; i < PCP66_FILTERS; i++) {
    // A slot takes 20 bytes: filter 1 starts at 88, with its prefix length at 104, byte 105 left
    // zero and its port at 106.
    u8* f = out + 68 + 20 * i;
    memcpy(f, n->filters[i].addr, 16);
    f[16] = n->filters[i].prefixlen;
    put_be16(f + 18, n->filters[i].port);
  }
  // This offset is fixed while the filter array grows with PCP66_FILTERS: four slots end at 68 +
  // 80 = 148. Changing the number of filters means moving this field and the notice length too.
  out[148] = n->prefixlen;
}

// Kind 0 announces a record, and becomes 1 when the record was already announced; 2 withdraws it;
// other kinds pass through without touching the REPORTED flag. Calls with 0, 0, 2, 2 on an active
// record thus deliver 0, 1, 2 and drop the last. Without a callback the flag stays as it is, so a
// record made before registration is still announced as new later.
void pcp66_openport_notify(ip6_ct_ctx* ctx, u32 kind, pcp66* m) {
  auto fn = reinterpret_cast<dp_openport_v6_cb>(ctx->pcp.openport_fn);
  if (!fn || !(m->cfgflags & PCP66_CF_MAP)) return;
  if (kind == 2) {
    // A withdrawal skips the activity test below: a record that was announced and then lost its
    // grant must still be withdrawn.
    if (!(m->cfgflags & PCP66_CF_REPORTED)) return;
    m->cfgflags &= u8(~PCP66_CF_REPORTED);
  } else {
    // Returning before the flag is set keeps an ungranted record unannounced, so the first call
    // after its grant goes out as kind 0.
    if (item_inactive(m)) return;
    if (kind == 0) {
      if (m->cfgflags & PCP66_CF_REPORTED) kind = 1;
      m->cfgflags |= PCP66_CF_REPORTED;
    }
  }
  openport6_notice n;
  memset(&n, 0, sizeof n);
  n.kind = kind;
  n.protocol = m->protocol;
  n.origin = m->origin;
  n.uniqid = m->uniqid;
  memcpy(n.iaddr, m->iaddr, 16);
  n.iport = m->iport;
  n.iport_end = m->portset_wanted ? u16(m->iport + m->portset_wanted - 1) : m->iport;
  external_of(m, n.eaddr, &n.eport);
  n.eport_end = external_end(m, n.eport);
  // The description is borrowed from the record and the notice itself lives on this stack, so a
  // callback must copy whatever it wants to keep.
  n.description = m->desc;
  n.filter_version = m->filter_version;
  n.filter_count = m->filter_count;
  memcpy(n.filters, m->filters, sizeof n.filters);
  n.prefixlen = m->prefixlen;
  // The callback runs under the PCP lock; it must not call dp_openport_v6_query or the setter
  // below, since both take that lock.
  fn(&n, ctx->pcp.openport_arg);
}

// Function and argument change together under the lock, so a notice can't pair a new function with
// an old argument. A null function turns notices off. Registering replays nothing; records already
// open are fetched with dp_openport_v6_query.
int dp_set_openport_v6_notifycb(datapipe* dp, dp_openport_v6_cb fn, void* arg) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) return -1;
  SpinLockBh g(&ctx->pcp_lock);
  ctx->pcp.openport_fn = reinterpret_cast<void*>(fn);
  ctx->pcp.openport_arg = arg;
  return 0;
}

int dp_openport_v6_query(datapipe* dp) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx || !ctx->instance) {
    dpenv_errmsg("dp_openport_v6_query: module not attached");
    return -1;
  }
  SpinLockBh g(&ctx->pcp_lock);
  // Kind 3 leaves the REPORTED flag alone, so a query doesn't change whether a later announcement
  // is 0 or 1. With no callback set the walk does nothing and the query still returns 0.
  pcp66_each_nolock(ctx, [ctx](pcp66* m) { pcp66_openport_notify(ctx, 3, m); });
  return 0;
}

// Views -------------------------------------------------------------------------

namespace {

void show_counters(void* arg, cprocfs_print_fn print, void* pctx, bool map) {
  const ip6_ct_ctx* ctx = ctx_of(arg);
  for (u32 i = 0; i < IP6CT_PCP_COUNTERS; i++)
    if (const u32 v = pcp66_counter(ctx, map, i)) print(pctx, "%-30s: %u\n", pcpcnt_name(i), v);
}

// The address is copied under the lock, so the caller can format and print it afterwards without
// seeing a half-changed one. False means the stored address is all zero.
bool server_of(ip6_ct_ctx* ctx, u8* out) {
  static const u8 none[16] = {};
  SpinLockBh g(&ctx->pcp_lock);
  memcpy(out, ctx->pcp_server, 16);
  return memcmp(out, none, 16) != 0;
}

// One text buffer serves all addresses, so each print may use only one of them and must come
// before the next conversion.
void show_record(const pcp66* m, cprocfs_print_fn print, void* pctx) {
  char a[DP_ADDRSTR_LEN];
  const bool map = m->cfgflags & PCP66_CF_MAP;
  print(pctx, "%s %s [%s]", map ? "MAP " : "PEER", proto_name(m->protocol), ip6addr2str_buf(m->iaddr, a));
  // A prefix length takes precedence over the port, and a zero port is not shown.
  if (m->prefixlen)
    print(pctx, "/%d", m->prefixlen);
  else if (m->iport)
    print(pctx, ":%hu", m->iport);
  print(pctx, " [%s]", ip6addr2str_buf(m->eaddr, a));
  if (m->prefixlen)
    print(pctx, "/%d", m->prefixlen);
  else if (m->eport)
    print(pctx, ":%hu", m->eport);
  if (!map) print(pctx, " => [%s]:%hu", ip6addr2str_buf(m->raddr, a), m->rport);
  print(pctx, " use %hu", u16(__atomic_load_n(&m->use, __ATOMIC_RELAXED)));
  if (map) {
    if (m->kind == PCP66_KIND_EXPOSED) print(pctx, ", exposed");
    if (m->kind == PCP66_KIND_PREFIX) print(pctx, ", prefix");
    if (m->kind == PCP66_KIND_ENDPOINT && !m->intern) print(pctx, ", unlinked");
  }
  print(pctx, ", lifetime %lu secs", static_cast<unsigned long>(m->lifetime));
  ctimer** t = const_cast<ctimer**>(&m->timer);
  // No timer means the record doesn't expire by itself; a timer that exists but is no longer
  // pending has come due, which shows as "expire now".
  if (!*t) {
    print(pctx, ", expire off\n");
  } else if (ctimer_pending_internal(t) > 0) {
    const u32 now = ctimer_elapsedsecs();
    // The signed difference stays right when the seconds counter wraps: with now at 0xFFFFFFF0 and
    // expiry at 0x10 it gives 32. A time already past shows as 0.
    print(pctx, ", expire in %lu secs\n", static_cast<unsigned long>(s32(m->expiry - now) > 0 ? m->expiry - now : 0));
  } else {
    print(pctx, ", expire now\n");
  }
  print(pctx, "     wanted [%s]:%hu\n", ip6addr2str_buf(m->wanted_eaddr, a), m->wanted_eport);
  print(pctx, "     uniqid %lu", static_cast<unsigned long>(m->uniqid));
  // This mask must match the flags tested below, or the heading would appear with nothing after it
  // or a flag would go unshown.
  if (m->cfgflags & (PCP66_CF_PREFER_FAILURE | PCP66_CF_ONLY_LOCAL | PCP66_CF_IGNORE_PROXY_ERRORS | PCP66_CF_IFACEADDR)) {
    print(pctx, ", cfgflags");
    if (m->cfgflags & PCP66_CF_PREFER_FAILURE) print(pctx, " prefer_failure");
    if (m->cfgflags & PCP66_CF_ONLY_LOCAL) print(pctx, " only_local");
    if (m->cfgflags & PCP66_CF_IGNORE_PROXY_ERRORS) print(pctx, " ignore_proxy_errors");
    if (m->cfgflags & PCP66_CF_IFACEADDR) print(pctx, " iaddr_is_ifaceaddr");
  }
  if (m->stflags & PCP66_SF_PROXY_ERROR_IGNORED) print(pctx, ", stflags PROXY_ERROR_IGNORED");
  print(pctx, "\n");
  print(pctx, "     nonce %08lx%08lx%08lx\n", static_cast<unsigned long>(get_be32(m->nonce)),
        static_cast<unsigned long>(get_be32(m->nonce + 4)), static_cast<unsigned long>(get_be32(m->nonce + 8)));
  if (m->desc && m->desc_len) print(pctx, "     desc \"%s\"\n", m->desc);
  if (map) {
    if (m->filter_count) {
      print(pctx, "     filter version %lu\n", static_cast<unsigned long>(m->filter_version));
      // The second bound keeps the loop inside the filter array even if the count is larger.
      for (u32 i = 0; i < m->filter_count && i < PCP66_FILTERS; i++)
        print(pctx, "     <= [%s]/%u port %hu\n", ip6addr2str_buf(m->filters[i].addr, a), m->filters[i].prefixlen,
              m->filters[i].port);
    }
    if (m->portset_wanted) {
      const char* asked = (m->cfgflags & PCP66_CF_PARITY) ? "p" : "";
      // Only a record with an item has a grant to compare: asking for 8 ports with parity and
      // getting 4 without it, from 5000, reads "wanted 8p got 4 (5000)".
      if (m->item)
        print(pctx, "     port set: wanted %u%s got %u%s (%u)\n", m->portset_wanted, asked, m->portset_count,
              (m->stflags & PCP66_SF_PARITY_GRANTED) ? "p" : "", m->portset_first);
      else
        print(pctx, "     port set: %u%s\n", m->portset_wanted, asked);
    }
  }
  print(pctx, "     wanted_lifetime %lu lifetime %lu\n", static_cast<unsigned long>(m->wanted_lifetime),
        static_cast<unsigned long>(m->lifetime));
  print(pctx, "     pid %lu caddr [%s]\n", static_cast<unsigned long>(m->pid), ip6addr2str_buf(m->caddr, a));
}

// The test is the one pcp66_openport_notify applies to announcements, so the view and the notices
// agree on what counts as open.
void show_openport(const pcp66* m, cprocfs_print_fn print, void* pctx) {
  if (!(m->cfgflags & PCP66_CF_MAP) || item_inactive(m)) return;
  char ia[DP_ADDRSTR_LEN], ea[DP_ADDRSTR_LEN];
  u8 eaddr[16];
  u16 eport;
  external_of(m, eaddr, &eport);
  print(pctx, "%s %s %s", pcpitemtype2str(m->origin), proto_name(m->protocol), ip6addr2str_buf(m->iaddr, ia));
  // The external address needs its own buffer because both addresses share a line; the filter loop
  // may reuse it once that line is out.
  ip6addr2str_buf(eaddr, ea);
  if (m->kind == PCP66_KIND_PREFIX)
    print(pctx, "/%d %s/%d", m->prefixlen, ea, m->prefixlen);
  else if (!m->portset_wanted)
    print(pctx, " %u %s %u", m->iport, ea, eport);
  else
    print(pctx, " %u-%u %s %u-%u", m->iport, m->iport + m->portset_wanted - 1u, ea, eport, external_end(m, eport));
  print(pctx, " \"%s\"\n", m->desc ? m->desc : "");
  if (m->filter_count) {
    print(pctx, "  allow-only-from");
    for (u32 i = 0; i < m->filter_count && i < PCP66_FILTERS; i++) {
      print(pctx, " %s/%u", ip6addr2str_buf(m->filters[i].addr, ea), m->filters[i].prefixlen);
      if (m->filters[i].port) print(pctx, ":%u", m->filters[i].port);
    }
    print(pctx, "\n");
  }
}

}  // namespace

void pcp66_show_mapcnt(void* arg, cprocfs_print_fn print, void* pctx) { show_counters(arg, print, pctx, true); }
void pcp66_show_peercnt(void* arg, cprocfs_print_fn print, void* pctx) { show_counters(arg, print, pctx, false); }

void pcp66_show_pcpserver(void* arg, cprocfs_print_fn print, void* pctx) {
  u8 server[16];
  char a[DP_ADDRSTR_LEN];
  if (server_of(ctx_of(arg), server)) print(pctx, "%s", ip6addr2str_buf(server, a));
}

namespace {
// The client context for a view, kept from its destroy by holding the
// call queue (whose destroy call waits); null when there is none or the
// queue is busy.
pcpcctx* view_ctx(ip6_ct_ctx* ctx) {
  SpinLockBh g(&ctx->pcp_lock);
  // A null return has claimed nothing, so the caller must not call view_done then: it would clear
  // a flag set by whoever is running the queue.
  if (!ctx->pcpc || ctx->pcp_calls.running) return nullptr;
  ctx->pcp_calls.running = true;
  return ctx->pcpc;
}
void view_done(ip6_ct_ctx* ctx) {
  {
    SpinLockBh g(&ctx->pcp_lock);
    ctx->pcp_calls.running = false;
  }
  // Calls queued while the view held the flag are run now, after the lock's scope has closed.
  pcp66_run_calls(ctx);
}
}  // namespace

void pcp66_show_pcpinfo(void* arg, cprocfs_print_fn print, void* pctx) {
  ip6_ct_ctx* ctx = ctx_of(arg);
  u8 server[16];
  char a[DP_ADDRSTR_LEN];
  // The server is shown even when the client context below is absent or busy.
  if (server_of(ctx, server)) print(pctx, "PCP Server  : [%s]\n", ip6addr2str_buf(server, a));
  pcpcctx* pc = view_ctx(ctx);
  if (!pc) return;
  pcpc_procfs_show_ctx(print, pctx, pc);
  view_done(ctx);
}

// The items' texts need the context lock, which comes before the PCP lock.
void pcp66_show_pcpitems(void* arg, cprocfs_print_fn print, void* pctx) {
  ip6_ct_ctx* ctx = ctx_of(arg);
  pcpcctx* pc = view_ctx(ctx);
  if (!pc) return;
  // The lambda's print and pctx shadow the outer ones on purpose: they collect the text, while the
  // outer pair would print with spinlocks held.
  ipmasq_print_locked(pcpc_lock_of(pc), print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    SpinLockBh g(&ctx->pcp_lock);
    pcp66_each_nolock(ctx, [&](pcp66* m) {
      // The context lock held here covers only this context's items, so a record whose item
      // belongs to another one is skipped.
      if (m->item && m->item_ctx == pc) pcpc_procfs_show_item(print, pctx, m->item);
    });
  });
  // The queue is released only after the locked print has returned, since until then the context
  // and its lock are still in use.
  view_done(ctx);
}

void pcp66_show_records(void* arg, cprocfs_print_fn print, void* pctx) {
  ip6_ct_ctx* ctx = ctx_of(arg);
  ipmasq_print_locked(&ctx->pcp_lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    pcp66_each_nolock(ctx, [&](const pcp66* m) { show_record(m, print, pctx); });
  });
}

void pcp66_show_openports(void* arg, cprocfs_print_fn print, void* pctx) {
  ip6_ct_ctx* ctx = ctx_of(arg);
  ipmasq_print_locked(&ctx->pcp_lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    pcp66_each_nolock(ctx, [&](const pcp66* m) { show_openport(m, print, pctx); });
  });
}
