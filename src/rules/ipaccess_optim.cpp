// Rule-set optimisation: duplicates go, neighbours that differ only in
// their connection condition merge, rules are sorted inside runs of equal
// policy, and runs sharing protocol and addresses go under group nodes so
// that one failed test skips the whole run. No packet gets another policy.
#include <cstring>

#include "datapipe/datapipe.h"
#include "rules/ipaccess.h"

namespace {

int cmp3(u32 a, u32 b) { return a < b ? -1 : a > b ? 1 : 0; }

int cmp_prefix6(const u8* a, u8 alen, const u8* b, u8 blen) {
  if (alen != blen) return alen < blen ? -1 : 1;
  const unsigned len = alen > 128 ? 128 : alen;
  const unsigned bytes = len / 8, bits = len % 8;
  if (int c = memcmp(a, b, bytes)) return c < 0 ? -1 : 1;
  if (!bits) return 0;
  const u8 m = u8(0xFF00u >> bits);
  return cmp3(a[bytes] & m, b[bytes] & m);
}

int cmp_addr(const ipaccessrule* a, const ipaccessrule* b, bool source) {
  if ((a->checkflags | b->checkflags) & IPACCESS_CHECK_IPV6)
    return source ? cmp_prefix6(a->src6, a->src_plen, b->src6, b->src_plen)
                  : cmp_prefix6(a->dst6, a->dst_plen, b->dst6, b->dst_plen);
  const u32 am = source ? a->srcmask : a->dstmask, bm = source ? b->srcmask : b->dstmask;
  if (int c = cmp3(am, bm)) return c;
  return cmp3((source ? a->src : a->dst) & am, (source ? b->src : b->dst) & bm);
}

int cmp_port(u32 aop, u16 alo, u16 ahi, u32 bop, u16 blo, u16 bhi) {
  if (aop != bop) return aop > bop ? -1 : 1;  // operators descending
  if (int c = cmp3(alo, blo)) return c;
  return aop == IPACCESS_OP_RANGE ? cmp3(ahi, bhi) : 0;
}

int cmp_full(const void* a, const void* b) {
  return rule_cmp(*static_cast<ipaccessrule* const*>(a), *static_cast<ipaccessrule* const*>(b), 255);
}

// Sorting may change which rule of a run a packet matches first. That is
// the same answer only while the rules differ in nothing a match returns:
// the policy, and the logging, whose line names the rule's own text. So a
// rule that logs stays where it is, nothing is moved across it, and only
// runs of quiet rules of one policy are sorted.
bool sortable_together(const ipaccessrule* a, const ipaccessrule* b) {
  return a->policy == b->policy && a->logging == IPACCESS_LOG_NONE && b->logging == IPACCESS_LOG_NONE;
}

void sort_rules(ipaccessrule** a, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && sortable_together(a[i], a[j])) ++j;
    if (j - i >= 2) ssort(a + i, j - i, sizeof *a, cmp_full);
    i = j;
  }
}

ipaccessrule** rules_into_array(ipaccessset* set, const ipaccesslist* l, size_t* n) {
  size_t count = 0;
  for (const ipaccessrule* r = l->head; r; r = r->next) ++count;
  auto** a = count ? static_cast<ipaccessrule**>(dpenv_malloc(count * sizeof(ipaccessrule*))) : nullptr;
  if (!a) {
    dpenv_errmsg("ipaccess_rules_into_array(%s) failed", set->name);
    return nullptr;
  }
  size_t i = 0;
  for (ipaccessrule* r = l->head; r; r = r->next) a[i++] = r;
  *n = count;
  return a;
}

void relink(ipaccesslist* l, ipaccessrule** a, size_t n) {
  l->head = l->tail = nullptr;
  for (size_t i = 0; i < n; ++i) {
    a[i]->next = nullptr;
    if (l->tail)
      l->tail->next = a[i];
    else
      l->head = a[i];
    l->tail = a[i];
  }
}

// The condition that covers exactly what c1 or c2 covers, or -1 when no
// single one does. "normal" (no condition) is never merged: it also covers
// packets without any connection entry.
int merge_conn(u32 c1, u32 c2) {
  using C = u32;
  if (c1 == IPACCESS_CONN_NORMAL || c2 == IPACCESS_CONN_NORMAL) return c1 == c2 ? int(c1) : -1;
  if (c1 == c2 || c1 == IPACCESS_CONN_EXISTS) return int(c1);
  if (c2 == IPACCESS_CONN_EXISTS) return int(IPACCESS_CONN_EXISTS);
  auto out = [](C c) { return c == IPACCESS_CONN_OUTGOING || c == IPACCESS_CONN_OUTGOING_RELATED; };
  auto in = [](C c) { return c == IPACCESS_CONN_INCOMING || c == IPACCESS_CONN_INCOMING_RELATED; };
  if ((out(c1) && in(c2)) || (in(c1) && out(c2))) return int(IPACCESS_CONN_EXISTS);
  if (out(c1) && out(c2)) return int(IPACCESS_CONN_OUTGOING_RELATED);
  if (in(c1) && in(c2)) return int(IPACCESS_CONN_INCOMING_RELATED);
  return -1;
}

void merge_neighbours(ipaccesslist* l) {
  for (ipaccessrule* r = l->head; r;) {
    ipaccessrule* s = r->next;
    if (!s || s->policy != r->policy || rule_cmp(r, s, 239) != 0) {
      r = s;
      continue;
    }
    const int c = merge_conn(r->connflag, s->connflag);
    // A merge that widens r hands it s's packets, with r's logging and r's
    // text in the log line; only quiet rules may. When r covers s already,
    // s never matched and goes whatever it logs.
    if (c < 0 || (u32(c) != r->connflag && !sortable_together(r, s))) {
      r = s;
      continue;
    }
    r->connflag = u32(c);
    r->next = s->next;
    if (l->tail == s) l->tail = r;
    ipaccess_destroy_rule(s);
    l->count--;
  }
}

constexpr u32 kTemplates[] = {14, 6, 10, 2};

void optim_rules_and_add(ipaccesslist* l, ipaccessrule** a, size_t n, bool ipv6) {
  size_t i = 0;
  while (n - i >= 3) {
    u32 best = 0;
    size_t bestlen = 0;
    for (u32 t : kTemplates) {
      size_t len = 1;
      while (i + len < n && rule_cmp(a[i], a[i + len], t) == 0) ++len;
      if (len > bestlen) {
        best = t;
        bestlen = len;
      }
    }
    if (bestlen < 3) {
      ipaccesslist_link_tail(l, a[i++]);
      continue;
    }
    ipaccessrule* node = ipaccess_alloc_rule();
    if (!node) {
      dpenv_errmsg("optim_rules_and_add: ipaccess_alloc_rule: failed");
      break;
    }
    const ipaccessrule* f = a[i];
    u32 flags = best;
    node->set = f->set;
    node->family = f->family;
    node->policy = f->policy;
    node->protocol = f->protocol;
    node->src = f->src;
    node->srcmask = f->srcmask;
    node->dst = f->dst;
    node->dstmask = f->dstmask;
    memcpy(node->src6, f->src6, 16);
    memcpy(node->dst6, f->dst6, 16);
    node->src_plen = f->src_plen;
    node->dst_plen = f->dst_plen;
    if (f->protocol == 255) flags &= ~u32(IPACCESS_CHECK_PROTO);
    if (ipv6 ? f->src_plen == 0 : f->srcmask == 0) flags &= ~u32(IPACCESS_CHECK_SRC);
    if (ipv6 ? f->dst_plen == 0 : f->dstmask == 0) flags &= ~u32(IPACCESS_CHECK_DST);
    if (!flags) {
      ipaccess_destroy_rule(node);
      ipaccesslist_link_tail(l, a[i++]);
      continue;
    }
    // The IPv6 search passes only rules marked IPv6; a node without the
    // mark would hide its whole group.
    node->checkflags = flags | (ipv6 ? u32(IPACCESS_CHECK_IPV6) : 0u);
    ipaccesslist_link_tail(l, node);
    ipaccessrule** link = &node->child;
    for (size_t k = i; k < i + bestlen; ++k) {
      a[k]->checkflags &= ~flags;
      a[k]->next = nullptr;
      *link = a[k];
      link = &a[k]->next;
    }
    i += bestlen;
  }
  for (; i < n; ++i) ipaccesslist_link_tail(l, a[i]);
}

void optim_list(ipaccessset* set, ipaccesslist* l, bool ipv6) {
  if (!l->head) return;
  // A list optimised before holds group nodes; grouping it again would
  // nest them.
  for (const ipaccessrule* r = l->head; r; r = r->next)
    if (r->child) return;
  size_t n = 0;
  ipaccessrule** a = rules_into_array(set, l, &n);
  if (!a) return;
  sort_rules(a, n);
  relink(l, a, n);
  dpenv_free(a);

  merge_neighbours(l);

  a = rules_into_array(set, l, &n);
  if (!a) return;
  sort_rules(a, n);
  l->head = l->tail = nullptr;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && a[j]->policy == a[i]->policy) ++j;
    if (j - i >= 3)
      optim_rules_and_add(l, a + i, j - i, ipv6);
    else
      for (size_t k = i; k < j; ++k) ipaccesslist_link_tail(l, a[k]);
    i = j;
  }
  dpenv_free(a);
}

}  // namespace

int rule_cmp(const ipaccessrule* a, const ipaccessrule* b, u32 mask) {
  int c;
  if ((mask & 1) && a->family && b->family) {
    const bool a6 = a->checkflags & IPACCESS_CHECK_IPV6, b6 = b->checkflags & IPACCESS_CHECK_IPV6;
    if (a6 != b6) return a6 ? -1 : 1;
  }
  if (mask & 16) {
    const bool ac = a->checkflags & IPACCESS_CHECK_CONN, bc = b->checkflags & IPACCESS_CHECK_CONN;
    if (ac != bc) return ac ? -1 : 1;
    if ((c = cmp3(a->connflag, b->connflag))) return c;
  }
  if ((mask & 2) && a->protocol != b->protocol) {
    if (a->protocol == 255) return -1;
    if (b->protocol == 255) return 1;
    return cmp3(a->protocol, b->protocol);
  }
  if ((mask & 4) && (c = cmp_addr(a, b, true))) return c;
  if ((mask & 8) && (c = cmp_addr(a, b, false))) return c;
  if ((mask & 32) && (c = cmp_port(a->srcop, a->srcport_lo, a->srcport_hi, b->srcop, b->srcport_lo, b->srcport_hi)))
    return c;
  if ((mask & 64) && (c = cmp_port(a->dstop, a->dstport_lo, a->dstport_hi, b->dstop, b->dstport_lo, b->dstport_hi)))
    return c;
  if (mask & 128) return cmp3(a->tcpflag, b->tcpflag);
  return 0;
}

// A stable sort: an element moves back only past elements that compare
// greater, so rules that compare equal keep the order their owner gave.
// Binary insertion: few comparisons, and each move one memmove of the
// pointers (elements larger than the scratch word are rotated in place).
void ssort(void* base, size_t count, size_t size, int (*cmp)(const void*, const void*)) {
  if (count < 2 || !base || !size) return;
  auto* b = static_cast<u8*>(base);
  auto reverse = [](u8* lo, u8* hi) {
    while (lo < hi) {
      const u8 t = *lo;
      *lo++ = *--hi;
      *hi = t;
    }
  };
  u8 scratch[32];
  for (size_t i = 1; i < count; ++i) {
    u8* x = b + i * size;
    size_t lo = 0, hi = i;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (cmp(b + mid * size, x) > 0)
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo == i) continue;
    u8* at = b + lo * size;
    if (size <= sizeof scratch) {
      memcpy(scratch, x, size);
      memmove(at + size, at, size_t(x - at));
      memcpy(at, scratch, size);
    } else {
      reverse(at, x);
      reverse(x, x + size);
      reverse(at, x + size);
    }
  }
}

void ipaccess_optim_set(ipaccessset* set) {
  if (!set) return;
  optim_list(set, &set->ipv4, false);
  optim_list(set, &set->ipv6, true);
}
