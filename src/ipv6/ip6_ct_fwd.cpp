// The IPv6 firewall's forward targets (a named LAN host, its addresses and
// the rule set the WAN may reach on them) and its ESP pinholes.
//
// The chains of targets, addresses and pinholes change under the instance
// lock. A packet path finds an address under the lock and reads its owner's
// rule set after it: whatever such a reader may still see (an address
// unlinked at a commit or flush, a target removed, a replaced rule set) is
// freed only a grace period after it was unlinked. The control calls are
// serialised by the core's mutex, so they may wait for it.
#include <cctype>
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/dpprint_locked.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ipv6_ops.h"
#include "platform/rcu.h"
#include "rules/ipproto.h"

// Answers whether a protocol and port are open on a LAN address, and keeps counted ESP pinholes
// keyed by remote address and SPI. The packet check runs from the address hash to the address's
// owner and on to that owner's rule set, while control calls reach a target through the name hash.
// An address belongs to one target at a time, and adding it under another name moves it. A
// target's address list is replaced by a begin, an add for each address to keep, and a commit.
// Targets and addresses are unlinked under the lock and freed after a wait outside it; pinholes
// need no wait because their holders are counted.
struct ct_name {
  dpmod* instance;
  ip6_ct_ctx* ctx;
  ct_name* hash_next;
  char* name;
  ct_addr* addrs;
  ip6_forwardrule* rules;  // read by packet paths: published, freed after a grace period
};

// Sits on two chains at once: hash_next for lookup by address, list_next for its owner's list.
// Both must be unlinked before the entry is freed, and list_next is then reused to collect entries
// waiting for release.
struct ct_addr {
  ct_addr* hash_next;
  ct_addr* list_next;
  ct_name* owner;
  u8 addr[16];
  u32 flags;  // bit 0: marked during an address-list change
};

// Matched by remote and spi; local is stored and shown but takes no part in a lookup. The use
// count is one for the table plus one for each holder that got the entry from ip6_ct_espin_find.
struct ip6_ct_espin {
  ip6_ct_espin* next;
  u8 remote[16];
  u32 spi;
  u8 local[16];
  atomic_t use;
};
// With 4-byte pointers the fields add up to 4 + 16 + 4 + 16 + 4 = 44 bytes without padding; with
// other pointer sizes the check passes unconditionally.
static_assert(sizeof(void*) != 4 || sizeof(ip6_ct_espin) == 44);

dpenv_cache ip6_ct_cache_espin = {"ip6_ct_espin", sizeof(ip6_ct_espin), nullptr};

namespace {

constexpr u32 kMarked = 1;

// The acquire load keeps reads of the context's fields from moving ahead of the read of its
// pointer. A null datapipe yields null, like one without the module.
inline ip6_ct_ctx* ctx_of(datapipe* dp) { return dp ? __atomic_load_n(&dp->ip6_ct, __ATOMIC_ACQUIRE) : nullptr; }
inline const char* dpname(datapipe* dp) { return dp && dp->name ? dp->name : "datapipe"; }

ip6_ct_ctx* need(datapipe* dp, const char* op) {
  ip6_ct_ctx* ctx = ctx_of(dp);
  if (!ctx) dpenv_errmsg("%s: %s: module ip6_ct not attached", dpname(dp), op);
  return ctx;
}

// XORs the four big-endian words of the address's low 64 bits, so the prefix plays no part:
// fd00::1:2 gives 1 ^ 2 = 3. Hosts with the same low half under different prefixes share a chain,
// which is why lookups still compare all 16 bytes.
inline u16 ifid_key(const u8* a) {
  u16 k = 0;
  for (int i = 8; i < 16; i += 2) k ^= u16((a[i] << 8) | a[i + 1]);
  return k;
}
// Rotates left by 7 and adds the lower-cased character: "ab" gives 97, then 97 * 128 + 98 = 12514
// before the mask. Names differing only in case share a bucket, yet the lookups use strcmp, so
// "Lan" and "lan" are separate targets.
u32 name_bucket(const char* name) {
  u32 h = 0;
  for (const char* p = name; *p; p++) h = ((h << 7) | (h >> 25)) + u32(tolower(static_cast<unsigned char>(*p)));
  return h & (IP6CT_NAME_HASH - 1);
}
inline u32 addr_bucket(const u8* addr) { return ifid_key(addr) & (IP6CT_ADDR_HASH - 1); }
// Folds the high bits down so that they count after the mask. For SPI 0x12345678 and a remote
// ending in ::1, x starts as 0x12345679, its low half becomes 0x444D, and the low byte ends as
// 0x4D ^ 0x44 = 0x09.
inline u32 espin_bucket(const u8* remote, u32 spi) {
  u32 x = spi ^ ifid_key(remote);
  x ^= x >> 16;
  return (x ^ (x >> 8)) & (IP6CT_ESPIN_HASH - 1);
}

// Lock held.
ct_name* name_find_nolock(ip6_ct_ctx* ctx, const char* name) {
  for (ct_name* t = ctx->name_hash[name_bucket(name)]; t; t = t->hash_next)
    if (!strcmp(t->name, name)) return t;
  return nullptr;
}
ct_addr* addr_find_nolock(ip6_ct_ctx* ctx, const u8* addr) {
  for (ct_addr* a = ctx->addr_hash[addr_bucket(addr)]; a; a = a->hash_next)
    if (!memcmp(a->addr, addr, 16)) return a;
  return nullptr;
}

ct_name* ct_name_find(ip6_ct_ctx* ctx, const char* name) {
  SpinLockBh g(&ctx->instance->lock);
  return name_find_nolock(ctx, name);
}

ct_name* ct_name_add(ip6_ct_ctx* ctx, const char* name) {
  auto* t = static_cast<ct_name*>(dpenv_malloc0(sizeof(ct_name)));
  if (!t) {
    dpenv_errmsg("alloc ip6_ct_name failed");
    return nullptr;
  }
  const size_t n = strlen(name) + 1;
  t->name = static_cast<char*>(dpenv_malloc(n));
  if (!t->name) {
    dpenv_errmsg("alloc name in ip6_ct_name failed");
    dpenv_free(t);
    return nullptr;
  }
  memcpy(t->name, name, n);
  t->instance = ctx->instance;
  t->ctx = ctx;
  SpinLockBh g(&ctx->instance->lock);
  ct_name** head = &ctx->name_hash[name_bucket(name)];
  t->hash_next = *head;
  *head = t;
  return t;
}

// Lookup and insertion take the lock separately; only the serialisation of control calls keeps two
// targets of one name from being added, and keeps the returned pointer valid without the lock.
ct_name* find_or_add(ip6_ct_ctx* ctx, const char* name) {
  ct_name* t = ct_name_find(ctx, name);
  return t ? t : ct_name_add(ctx, name);
}

// The bucket is recomputed from a->addr, so the address must not change while the entry is hashed.
// An entry that is not in the chain is left as it is.
void unlink_hash_nolock(ip6_ct_ctx* ctx, ct_addr* a) {
  for (ct_addr** l = &ctx->addr_hash[addr_bucket(a->addr)]; *l; l = &(*l)->hash_next)
    if (*l == a) {
      *l = a->hash_next;
      return;
    }
}

// -1 when the address is not in its owner's list.
int ct_addr_remove_nolock(ip6_ct_ctx* ctx, ct_addr* a) {
  ct_name* t = a->owner;
  for (ct_addr** l = t ? &t->addrs : nullptr; l && *l; l = &(*l)->list_next)
    if (*l == a) {
      *l = a->list_next;
      a->list_next = nullptr;
      unlink_hash_nolock(ctx, a);
      return 0;
    }
  return -1;
}

int ct_addr_add(ip6_ct_ctx* ctx, ct_name* t, const u8* addr) {
  {
    SpinLockBh g(&ctx->instance->lock);
    if (ct_addr* a = addr_find_nolock(ctx, addr)) {
      if (a->owner == t) {
        // Adding an address again during a change is what saves it from the commit.
        a->flags &= ~kMarked;
        return 0;
      }
      // Owned by another target: it moves here (its mark unchanged).
      ct_addr_remove_nolock(ctx, a);
      // The owner changes only after the removal, which finds the old list through a->owner. In
      // the other order it would search the new target's list, miss the entry and leave the old
      // chains pointing at it.
      __atomic_store_n(&a->owner, t, __ATOMIC_RELEASE);
      a->list_next = t->addrs;
      t->addrs = a;
      ct_addr** head = &ctx->addr_hash[addr_bucket(addr)];
      a->hash_next = *head;
      *head = a;
      return 0;
    }
  }
  // Allocated outside the lock and zeroed, so a new address starts unmarked and survives a pending
  // commit. No second lookup follows, since no other control call can have added the address
  // meanwhile.
  auto* a = static_cast<ct_addr*>(dpenv_malloc0(sizeof(ct_addr)));
  if (!a) {
    dpenv_errmsg("alloc ip6_ct_addr failed");
    return -1;
  }
  memcpy(a->addr, addr, 16);
  a->owner = t;
  SpinLockBh g(&ctx->instance->lock);
  a->list_next = t->addrs;
  t->addrs = a;
  ct_addr** head = &ctx->addr_hash[addr_bucket(addr)];
  a->hash_next = *head;
  *head = a;
  return 0;
}

// Frees a list of addresses unlinked earlier, after a grace period.
void free_addrs_after_grace(ct_addr* list) {
  if (!list) return;
  // One wait covers the whole list. It may sleep, so callers must have released the instance lock.
  synchronize_net();
  while (ct_addr* a = list) {
    list = a->list_next;
    dpenv_free(a);
  }
}

// Unlinks every address of a target (marked only, when `marked`) onto *out;
// lock held.
void take_addrs_nolock(ip6_ct_ctx* ctx, ct_name* t, bool marked, ct_addr** out) {
  // The link pointer advances only past entries that stay; after an unlink it already points at
  // the next one. Reusing list_next for the output is harmless to packet paths, which follow only
  // the hash chain.
  for (ct_addr** l = &t->addrs; *l;) {
    ct_addr* a = *l;
    if (marked && !(a->flags & kMarked)) {
      l = &a->list_next;
      continue;
    }
    *l = a->list_next;
    unlink_hash_nolock(ctx, a);
    a->list_next = *out;
    *out = a;
  }
}

// The target is unlinked from name_hash and no reader can see it any more.
void ct_name_free(ct_name* t) {
  // Does not touch the address hash, so the caller must have unhashed these addresses before its
  // grace period.
  while (ct_addr* a = t->addrs) {
    t->addrs = a->list_next;
    dpenv_free(a);
  }
  dpenv_free(t->rules);
  dpenv_free(t->name);
  dpenv_free(t);
}

// Tests in order: the exposed-host word, the word for ICMPv6 echo requests (protocol 58, with type
// 128 passed as the port), the bitmap for protocols without ports, then the port ranges.
bool rules_allow(const ip6_forwardrule* set, u8 protocol, u16 port) {
  const u8* h = set->head;
  if (get_be32(h + 4)) return true;  // exposed host
  if (protocol == 58 && port == 128) return get_be32(h + 8) != 0;
  // One bit per protocol in big-endian 32-bit words: ESP, 50, is bit 18 of word 1, at header
  // offset 16.
  if (!is_port_protocol(protocol)) return get_be32(h + 12 + 4 * (protocol / 32)) & (1u << (protocol % 32));
  const u8* rules = h + IP6_FORWARDRULE_HEADLEN;
  u32 lo = 0, hi = ip6_forwardrule_count(set);
  // The binary search relies on rules sorted by protocol and first port, with no overlaps. With
  // TCP 21-21, TCP 80-90 and UDP 53-53, port 85 hits at mid 1; port 50 sets hi to 1, then lo to 1,
  // and ends without a match.
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const u8* r = rules + mid * IP6_FORWARDRULE_RULELEN;
    const u8 p = r[1];
    const u16 first = get_be16(r + 2), last = get_be16(r + 4);
    if (p > protocol || (p == protocol && first > port))
      hi = mid;
    else if (p < protocol || last < port)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

}  // namespace

// Returns 0 for an unknown address and for a target that has no rule set yet, as after
// dp_ip6_ct_forward_add_addr alone.
int ct_forward_allowed(dpmod* mod, const u8* addr, u8 protocol, u16 port) {
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  // The set is read after the lock; it is freed only a grace period after
  // it was replaced or its target removed.
  rcu_read_lock();
  const ip6_forwardrule* set = nullptr;
  {
    SpinLockBh g(&mod->lock);
    const ct_addr* a = addr_find_nolock(ctx, addr);
    const ct_name* t = a ? __atomic_load_n(&a->owner, __ATOMIC_ACQUIRE) : nullptr;
    if (t) set = rcu_dereference(t->rules);
  }
  const int ok = set && rules_allow(set, protocol, port) ? 1 : 0;
  rcu_read_unlock();
  return ok;
}

// Creates the target if needed, adds the address and installs a private copy, so the caller keeps
// its own set. If the copy cannot be allocated, the address stays added and the previous set stays
// in force.
int dp_ip6_ct_forward_set_ruleset(datapipe* dp, const char* name, const u8* addr, const ip6_forwardrule* set) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_forward_set_rules");
  if (!ctx || !name || !addr || !set) return -1;
  ct_name* t = find_or_add(ctx, name);
  if (!t || ct_addr_add(ctx, t, addr) < 0) {
    char a[DP_ADDRSTR_LEN];
    dpenv_errmsg("%s: ip6_ct: %s: add %s failed", dpname(dp), name, ip6addr2str_buf(addr, a));
    return -1;
  }
  const size_t len = ip6_forwardrule_len(set);
  auto* copy = static_cast<ip6_forwardrule*>(dpenv_malloc(len));
  if (!copy) {
    dpenv_errmsg("alloc ip6_forwardrule failed");
    return -1;
  }
  memcpy(copy, set, len);
  ip6_forwardrule* old;
  {
    SpinLockBh g(&ctx->instance->lock);
    old = t->rules;
    // Published only once the copy is complete, so a packet path sees either the whole old set or
    // the whole new one.
    rcu_assign_pointer(t->rules, copy);
  }
  if (old) {
    synchronize_net();
    dpenv_free(old);
  }
  return 0;
}

int dp_ip6_ct_forward_add_addr(datapipe* dp, const char* name, const u8* addr) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_forward_add_addr");
  if (!ctx || !name || !addr) return -1;
  ct_name* t = find_or_add(ctx, name);
  if (!t) {
    dpenv_errmsg("%s: ip6_ct: add %s failed", dpname(dp), name);
    return -1;
  }
  if (ct_addr_add(ctx, t, addr) < 0) {
    char a[DP_ADDRSTR_LEN];
    dpenv_errmsg("%s: ip6_ct: %s: add %s failed", dpname(dp), name, ip6addr2str_buf(addr, a));
    return -1;
  }
  return 0;
}

// Marks the present addresses as candidates for removal. With A and B listed, begin marks both,
// adding A clears its mark, adding C links it unmarked, and the commit drops B alone. An unknown
// name fails; no target is created.
int dp_ip6_ct_forward_change_begin(datapipe* dp, const char* name) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_forward_start_change");
  if (!ctx || !name) return -1;
  SpinLockBh g(&ctx->instance->lock);
  ct_name* t = name_find_nolock(ctx, name);
  if (!t) return -1;
  for (ct_addr* a = t->addrs; a; a = a->list_next) a->flags |= kMarked;
  return 0;
}

// Without a preceding begin nothing is marked, so nothing is removed and there is no wait.
int dp_ip6_ct_forward_change_commit(datapipe* dp, const char* name) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_forward_commit_change");
  if (!ctx || !name) return -1;
  ct_addr* gone = nullptr;
  {
    SpinLockBh g(&ctx->instance->lock);
    ct_name* t = name_find_nolock(ctx, name);
    if (!t) return -1;
    take_addrs_nolock(ctx, t, true, &gone);
  }
  free_addrs_after_grace(gone);
  return 0;
}

int dp_ip6_ct_forward_remove(datapipe* dp, const char* name) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_forward_remove");
  if (!ctx || !name) return -1;
  ct_name* t = nullptr;
  {
    SpinLockBh g(&ctx->instance->lock);
    for (ct_name** l = &ctx->name_hash[name_bucket(name)]; *l; l = &(*l)->hash_next)
      if (!strcmp((*l)->name, name)) {
        t = *l;
        *l = t->hash_next;
        break;
      }
    if (!t) return -1;
    // Only the hash links go here; the list through list_next stays whole because ct_name_free
    // walks it after the wait.
    for (ct_addr* a = t->addrs; a; a = a->list_next) unlink_hash_nolock(ctx, a);
  }
  synchronize_net();
  ct_name_free(t);
  return 0;
}

// ESP pinholes ---------------------------------------------------------------

int dp_ip6_ct_add_espin(datapipe* dp, const u8* remote, u32 spi, const u8* local) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_add_espin");
  if (!ctx || !remote) return -1;
  auto* p = static_cast<ip6_ct_espin*>(dpenv_cache_alloc(&ip6_ct_cache_espin));
  if (!p) {
    dpenv_errmsg("dp_ip6_ct_add_espin: cache_alloc failed, no more memory ?");
    return -1;
  }
  memset(static_cast<void*>(p), 0, sizeof *p);
  memcpy(p->remote, remote, 16);
  p->spi = spi;
  if (local) memcpy(p->local, local, 16);
  atomic_set(&p->use, 1);  // the table's
  SpinLockBh g(&ctx->instance->lock);
  ip6_ct_espin** head = &ctx->espin_hash[espin_bucket(remote, spi)];
  p->next = *head;
  *head = p;
  return 0;
}

ip6_ct_espin* ip6_ct_espin_find(ip6_ct_ctx* ctx, const u8* remote, u32 spi) {
  SpinLockBh g(&ctx->instance->lock);
  for (ip6_ct_espin* p = ctx->espin_hash[espin_bucket(remote, spi)]; p; p = p->next)
    if (p->spi == spi && !memcmp(p->remote, remote, 16)) {
      // Counted while the lock is still held, so a concurrent delete cannot free the entry before
      // the caller owns a use. The caller gives it back with ip6_ct_espin_put.
      atomic_inc(&p->use);
      return p;
    }
  return nullptr;
}

void ip6_ct_espin_put(ip6_ct_espin* p) {
  if (p && atomic_dec_and_test(&p->use)) dpenv_cache_free(&ip6_ct_cache_espin, p);
}

// The lookup raises the count from 1 to 2, unlinking drops it to 1 and the final put frees the
// entry. If a packet path holds another use, the entry outlives this call until that put. The last
// argument is ignored.
int dp_ip6_ct_del_espin(datapipe* dp, const u8* remote, u32 spi, const u8*) {
  ip6_ct_ctx* ctx = need(dp, "dp_ip6_ct_del_espin");
  if (!ctx || !remote) return -1;
  ip6_ct_espin* p = ip6_ct_espin_find(ctx, remote, spi);
  if (!p) return -1;
  {
    SpinLockBh g(&ctx->instance->lock);
    for (ip6_ct_espin** l = &ctx->espin_hash[espin_bucket(remote, spi)]; *l; l = &(*l)->next)
      if (*l == p) {
        *l = p->next;
        atomic_dec(&p->use);  // the table's; never the last, the lookup holds one
        break;
      }
  }
  ip6_ct_espin_put(p);
  return 0;
}

// Flush, detach and views -------------------------------------------------------

void ip6_ct_fwd_flush(dpmod* mod) {
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  ct_addr* gone = nullptr;
  for (ct_name* head : ctx->name_hash) {
    SpinLockBh g(&mod->lock);
    for (ct_name* t = head; t; t = t->hash_next) take_addrs_nolock(ctx, t, false, &gone);
  }
  free_addrs_after_grace(gone);
}

void ip6_ct_fwd_detach(dpmod* mod) {
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  ct_name* gone = nullptr;
  {
    SpinLockBh g(&mod->lock);
    for (ct_name*& head : ctx->name_hash)
      while (ct_name* t = head) {
        head = t->hash_next;
        for (ct_addr* a = t->addrs; a; a = a->list_next) unlink_hash_nolock(ctx, a);
        // The name chain's link can be reused at once, since packet paths reach a target through
        // an address's owner and never through name_hash.
        t->hash_next = gone;
        gone = t;
      }
    // Pinholes go with the instance: their table's use is given back, a
    // packet path still holding one frees it at its put.
    for (ip6_ct_espin*& head : ctx->espin_hash)
      while (ip6_ct_espin* p = head) {
        head = p->next;
        ip6_ct_espin_put(p);
      }
  }
  if (!gone) return;
  synchronize_net();
  while (ct_name* t = gone) {
    gone = t->hash_next;
    ct_name_free(t);
  }
}

void ip6_ct_show_forwards(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  ipmasq_print_locked(&mod->lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    char a[DP_ADDRSTR_LEN];
    for (const ct_name* head : ctx->name_hash)
      for (const ct_name* t = head; t; t = t->hash_next) {
        // A target without a rule set is left out, along with its addresses.
        if (!t->rules) continue;
        print(pctx, "%s:", t->name[0] ? t->name : "[LOCAL]");
        for (const ct_addr* x = t->addrs; x; x = x->list_next) print(pctx, " %s", ip6addr2str_buf(x->addr, a));
        print(pctx, "\n");
        print(pctx, "  %s\n", ip6_forwardrule2str(t->rules));
      }
  });
}

void ip6_ct_show_espin(void* arg, cprocfs_print_fn print, void* pctx) {
  auto* mod = static_cast<dpmod*>(arg);
  ip6_ct_ctx* ctx = static_cast<ip6_ct_ctx*>(mod->ctx);
  ipmasq_print_locked(&mod->lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    // Two buffers, because both addresses are formatted for the same print call and one would
    // overwrite the other.
    char r[DP_ADDRSTR_LEN], l[DP_ADDRSTR_LEN];
    for (u32 h = 0; h < IP6CT_ESPIN_HASH; h++) {
      if (!ctx->espin_hash[h]) continue;
      // The heading is the bucket's index, printed for occupied buckets only. SPIs below it are
      // decimal, padded to eight digits: 0x1000 shows as 00004096.
      print(pctx, "%d:\n", int(h));
      for (const ip6_ct_espin* p = ctx->espin_hash[h]; p; p = p->next)
        print(pctx, "%s %08lu %s use %hu\n", ip6addr2str_buf(p->remote, r), static_cast<unsigned long>(p->spi),
              ip6addr2str_buf(p->local, l), u16(atomic_read(&p->use)));
    }
  });
}
