// The NAT table: records, hash tables, trees, lookups and constructors.
#include "nat/ipmasq_entry.h"

#include <cstring>
#include <new>

#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_internal.h"
#include "datapipe/ipmasq_tree.h"
#include "nat/pcp44.h"
#include "platform/random.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// Keeps the IPv4 NAT table of a datapipe: mappings tie an internal endpoint to a masquerading one,
// and entries under a mapping each stand for a remote endpoint. A sent packet is looked up by
// source and a received one by masquerading endpoint, and the entry comes back with a reference
// taken. When nothing fits, the constructors allocate an entry before the lock, attach it under
// the instance lock, and choose its gateway and report it after the lock. Symmetric entries also
// belong to a destination, whose tree lets ports be reused towards different remote endpoints.
// Functions ending in _nolock rely on the caller holding the instance lock, which guards the
// chains, trees, filter words and lists together.
dpenv_cache ipmasq_cache_entry{"ipmasqentry", sizeof(ipmasqentry), nullptr};
dpenv_cache ipmasq_cache_mapping{"ipmasqmapping", sizeof(ipmasqmapping), nullptr};
dpenv_cache ipmasq_cache_destination{"ipmasqdestination", sizeof(ipmasqdestination), nullptr};
dpenv_cache ipmasq_cache_addrinfo{"ipmasqaddrinfo", sizeof(ipmasqaddrinfo), nullptr};
dpenv_cache ipmasq_cache_appldata{"ipmasqappldata", sizeof(ipmasqappldata), nullptr};

// ---------------------------------------------------------------------------
// Buckets.

u32 ipmasq_hash(be32 addr, u16 port, u8 protocol) {
  const u32 a = be32_to_cpu(addr);
  const u32 h = a ^ (a >> 16) ^ port;
  return (h ^ (h >> 8) ^ protocol) & 0xfff;
}
u32 ipmasq_addrhash(be32 addr) {
  const u32 a = be32_to_cpu(addr);
  return (a ^ (a >> 16)) & 0xff;
}
u32 ipmasq_dsthash(be32 raddr, u16 rport, u8 protocol, be32 masqaddr) {
  // Only the low half of the remote address enters the sum; remote addresses that differ just in
  // the upper half share a bucket and are told apart by the comparison in destination_find_nolock.
  const u32 h = (be32_to_cpu(raddr) & 0xffff) + be32_to_cpu(masqaddr);
  const u32 h2 = rport ^ h ^ (h >> 16);
  return (h2 ^ (h2 >> 8) ^ protocol) & 0xfff;
}

// ---------------------------------------------------------------------------
// Trees.

namespace {

struct EntryTree {
  static ipmasqentry*& link(ipmasqentry* e, int dir) { return dir ? e->tree_right : e->tree_left; }
  static u32& bal(ipmasqentry* e) { return e->tree_balance; }
  static int cmp(const ipmasqentry* a, const ipmasqentry* b) {
    const u32 x = be32_to_cpu(a->remote_addr), y = be32_to_cpu(b->remote_addr);
    if (x != y) return x < y ? -1 : 1;
    // Both ports are 16 bits wide, so the difference fits an int and cannot wrap.
    return int(a->remote_port) - int(b->remote_port);
  }
};
// The second tree an entry can be in, that of its destination, with links and balance of its own
// so that both memberships hold at once. The port alone is the key, because the destination
// already fixes protocol, remote endpoint and masquerading address.
struct OuterTree {
  static ipmasqentry*& link(ipmasqentry* e, int dir) { return dir ? e->outer_right : e->outer_left; }
  static u32& bal(ipmasqentry* e) { return e->outer_balance; }
  static int cmp(const ipmasqentry* a, const ipmasqentry* b) {
    return int(a->mapping_masq_port) - int(b->mapping_masq_port);
  }
};
using EntryAvl = ipmasq_tree::Avl<ipmasqentry, EntryTree>;
using OuterAvl = ipmasq_tree::Avl<ipmasqentry, OuterTree>;

// Mixes the mapping's address with the remote endpoint, so one hash serves the entries of all
// mappings. The result is masked, not divided, which needs hash_slots to be a power of two, as
// ipmasq_tables_size makes it.
u32 entry_slot(const ipmasq_state* st, const ipmasqmapping* m, be32 raddr, u16 rport) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(m);
  u32 h = (u32(p >> 3) ^ u32(u64(p) >> 32)) * 0x9E3779B1u ^ be32_to_cpu(raddr) * 0x85EBCA77u ^ rport;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h & (st->hash_slots - 1);
}

// The entry of mapping `m`'s tree with this remote endpoint (the tree's
// keys are unique), through the entry hash.
ipmasqentry* tree_find(const ipmasqmapping* m, be32 raddr, u16 rport) {
  const ipmasq_state* st = m->state;
  const u32 b = entry_slot(st, m, raddr, rport);
  // A clear filter bit proves that no such entry is in the chain and spares the walk. A set bit
  // proves nothing, since other keys can share it, so the walk still compares the full key.
  if (!(st->entryfilter[b] & ipmasq_chain_bit(raddr, rport, 0))) return nullptr;
  for (ipmasqentry* e = st->entryhash[b]; e; e = e->hash_next)
    if (e->mapping == m && e->remote_addr == raddr && e->remote_port == rport) return e;
  return nullptr;
}

// The slot comes from the mapping and the remote endpoint, so these must be set before linking and
// stay unchanged until entry_hash_unlink_nolock, which computes the slot again to find the entry.
void entry_hash_link_nolock(ipmasqentry* e) {
  ipmasq_state* st = e->state;
  const u32 b = entry_slot(st, e->mapping, e->remote_addr, e->remote_port);
  e->hash_next = st->entryhash[b];
  st->entryhash[b] = e;
  st->entryfilter[b] |= ipmasq_chain_bit(e->remote_addr, e->remote_port, 0);
}

void entry_hash_unlink_nolock(ipmasqentry* e) {
  ipmasq_state* st = e->state;
  const u32 b = entry_slot(st, e->mapping, e->remote_addr, e->remote_port);
  // The filter is rebuilt from the entries that stay. The bit of the removed entry cannot simply
  // be cleared, as another entry of the chain may share it and would then no longer be found.
  u64 bits = 0;
  for (ipmasqentry** p = &st->entryhash[b]; *p;) {
    if (*p == e) {
      *p = e->hash_next;
      continue;
    }
    bits |= ipmasq_chain_bit((*p)->remote_addr, (*p)->remote_port, 0);
    p = &(*p)->hash_next;
  }
  st->entryfilter[b] = bits;
  e->hash_next = nullptr;
}
// Plain descent by port; the tree holds a port at most once, so the first match is the answer. A
// null root, a destination without entries, gives null.
ipmasqentry* outer_find(ipmasqentry* n, u16 mport) {
  while (n) {
    if (mport == n->mapping_masq_port) return n;
    n = mport < n->mapping_masq_port ? n->outer_left : n->outer_right;
  }
  return nullptr;
}

}  // namespace

int ipmasq_entry_tree_check(const ipmasqmapping* m) { return EntryAvl::check(m->tree_root); }
int ipmasq_outer_tree_check(const ipmasqdestination* d) { return OuterAvl::check(d->tree_root); }

// ---------------------------------------------------------------------------
// State.

ipmasq_state* ipmasq_state_create(dpmod* mod) {
  auto* st = static_cast<ipmasq_state*>(dpenv_malloc0(sizeof(ipmasq_state)));
  if (!st) return nullptr;
  st->instance = mod;
  st->dp = mod->dp;
  st->grave.init(&mod->lock);
  if (ipmasq_tables_size(st, IPMASQ_MAX_ENTRIES) < 0) {
    dpenv_free(st);
    return nullptr;
  }
  static constexpr u32 defaults[IPMASQ_TIMEOUTS] = {5,  900, 120, 3,   300, 5,      10, 1,  3,
                                                    10, 15,  300, 360, 120, 300, 172800, 15, 300};
  memcpy(st->timeouts.slot, defaults, sizeof defaults);
  datapipe* dp = mod->dp;
  // An equal low and high bound means that no range was configured, and the default count is used.
  u32 count = u32(dp->nat.portrange_high) - dp->nat.portrange_low;
  ipmasq_portrange_apply(st, count ? count : IPMASQ_PORTS_DEFAULT);
  dp->nat.tables = st;
  return st;
}

namespace {
void free_tables(void* const (&mem)[IPMASQ_TABLES]);
}  // namespace

// Frees the state and its tables but not the mappings or entries in them, which must be gone by
// then. The pipe's pointer is cleared only while it still names this state, so that a successor's
// is left alone.
void ipmasq_state_destroy(ipmasq_state* st) {
  if (!st) return;
  if (st->dp->nat.tables == st) st->dp->nat.tables = nullptr;
  free_tables(st->hash_memory);
  dpenv_free(st);
}

namespace {
// The tables of a state, in the order of ipmasq_state::hash_memory.
template <typename F>
void each_table(ipmasq_state* st, F f) {
  f(st->masqfilter, 0);
  f(st->srcfilter, 1);
  f(st->symportfilter, 2);
  f(st->masqhash, 3);
  f(st->srchash, 4);
  f(st->symporthash, 5);
  f(st->dsthash, 6);
  f(st->entryhash, 7);
  f(st->entryfilter, 8);
}
void free_tables(void* const (&mem)[IPMASQ_TABLES]) {
  for (void* p : mem) dpenv_free(p);
}
}  // namespace

// Replaces the hash tables with empty ones sized for max_entries. This works only on an empty NAT
// table, since nothing is rehashed: with mappings or destinations present it answers -EBUSY and
// changes nothing. Memory is taken and given back outside the lock.
int ipmasq_tables_size(ipmasq_state* st, u32 max_entries) {
  // About two endpoints a slot when full: with the filter word a miss
  // ends at the slot, a hit walks one or two mappings. Each table is one
  // allocation of at most 4 MiB (1 << 19 slots of 8 bytes).
  u32 ways = 1;
  while (ways < 128 && u64(IPMASQ_HASH_SIZE) * ways * 2 < max_entries) ways *= 2;
  // With 4096 base slots and 65536 entries, ways doubles from 1 to 8, where 4096 * 8 * 2 is no
  // longer below 65536, giving 32768 slots. Doubling from 1 keeps the slot count a power of two
  // times the base size.
  const u32 n = IPMASQ_HASH_SIZE * ways;
  void* mem[IPMASQ_TABLES] = {};
  bool ok = true;
  // After the first failure ok stays false and the remaining pointers stay null, so free_tables
  // can take the array as it is.
  for (void*& p : mem) ok = ok && (p = dpenv_malloc0(size_t(n) * sizeof(u64))) != nullptr;
  if (!ok) {
    free_tables(mem);
    return -ENOMEM;
  }
  bool busy = atomic_read(&st->mappings) != 0;
  {
    SpinLockBh g(&st->instance->lock);
    // On the first call, from ipmasq_state_create, the zeroed table has no slots yet and this loop
    // has nothing to visit.
    for (const ipmasqdestination* d : st->dsthash) busy = busy || d;
    if (!busy) {
      each_table(st, [&](auto& t, int i) {
        // The swap leaves the old blocks in mem, so the one free_tables after the lock releases
        // the old tables on success and the unused new ones when busy.
        std::swap(st->hash_memory[i], mem[i]);
        t.slot = static_cast<std::remove_reference_t<decltype(*t.slot)>*>(st->hash_memory[i]);
        t.count = n;
      });
      st->hash_ways = ways;
      st->hash_slots = n;
      st->max_entries = max_entries;
    }
  }
  free_tables(mem);
  return busy ? -EBUSY : 0;
}

ipmasq_state* ipmasq_state_of(datapipe* dp) { return dp ? static_cast<ipmasq_state*>(dp->nat.tables) : nullptr; }

// Reports whether somebody holds the lock, not whether this processor does. It is a diagnostic:
// the callers here ignore the answer and carry on after the warning.
bool ipmasq_check_lock(ipmasq_state* st, const char* fn) {
  if (spin_is_locked(&st->instance->lock)) return true;
  printk(KERN_WARNING "%s::%s(): not holding lock\n", st->instance->desc ? st->instance->desc->name : "ipmasq",
         fn);
  return false;
}

// ---------------------------------------------------------------------------
// Mapping lookups.

ipmasqmapping* mapping_getopenbysrc_nolock(ipmasq_state* st, u8 protocol, be32 iaddr, u16 iport, be32 maddr,
                                           u32 reqflags) {
  // GRE mappings of a host share one bucket whatever their internal port, so that
  // masq_out_find_nolock can walk them without knowing it. The filter bit and the comparison below
  // still use the real port.
  const u16 key = protocol == IPM_PROTO_GRE ? 0 : iport;
  const u32 b = ipmasq_slot(st, iaddr, key, protocol);
  if (!(st->srcfilter[b] & ipmasq_chain_bit(iaddr, iport, protocol))) return nullptr;
  for (ipmasqmapping* m = st->srchash[b]; m; m = m->src_next) {
    if (m->hashmarks & IPMASQ_MM_CLOSED) continue;
    if (m->protocol != protocol || m->internal_addr != iaddr || m->internal_port != iport) continue;
    if ((m->flags & reqflags) != reqflags) continue;
    if (maddr != be32{} && m->masq_addr != maddr) continue;
    return m;
  }
  return nullptr;
}

ipmasqmapping* mapping_getopenbymasq_nolock(ipmasq_state* st, u8 protocol, be32 maddr, u16 mport) {
  const u32 b = ipmasq_slot(st, maddr, mport, protocol);
  if (!(st->masqfilter[b] & ipmasq_chain_bit(maddr, mport, protocol))) return nullptr;
  for (ipmasqmapping* m = st->masqhash[b]; m; m = m->masq_next)
    if (!(m->hashmarks & IPMASQ_MM_CLOSED) && m->protocol == protocol && m->masq_addr == maddr &&
        m->masq_port == mport)
      return m;
  return nullptr;
}

ipmasqmapping* mapping_getopenbymasq(dpmod* mod, u8 protocol, be32 maddr, u16 mport) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  SpinLockBh g(&mod->lock);
  return mapping_getopenbymasq_nolock(st, protocol, maddr, mport);
}

// Links a mapping into the source hash and, unless it is symmetric, into the masquerading hash.
// The marks make a second call harmless. Addresses, ports and protocol must be final, as they
// choose the buckets.
void mapping_hash_nolock(ipmasqmapping* m) {
  ipmasq_state* st = m->state;
  ipmasq_check_lock(st, "mapping_hash_nolock");
  if (!(m->hashmarks & IPMASQ_MM_SRCHASH)) {
    const u16 key = m->protocol == IPM_PROTO_GRE ? 0 : m->internal_port;
    const u32 h = ipmasq_slot(st, m->internal_addr, key, m->protocol);
    ipmasqmapping** b = &st->srchash[h];
    m->src_next = *b;
    *b = m;
    st->srcfilter[h] |= ipmasq_chain_bit(m->internal_addr, m->internal_port, m->protocol);
    m->hashmarks |= IPMASQ_MM_SRCHASH;
  }
  if (!(m->hashmarks & (IPMASQ_MM_MASQHASH | IPMASQ_MM_SYMMETRIC))) {
    const u32 h = ipmasq_slot(st, m->masq_addr, m->masq_port, m->protocol);
    ipmasqmapping** b = &st->masqhash[h];
    m->masq_next = *b;
    *b = m;
    st->masqfilter[h] |= ipmasq_chain_bit(m->masq_addr, m->masq_port, m->protocol);
    m->hashmarks |= IPMASQ_MM_MASQHASH;
  }
}

// Linking only adds filter bits, so after a mapping has left the chain its bit remains until this
// rebuild. A stale bit costs a needless walk; a missing one would hide a mapping that is there.
void ipmasq_srcfilter_redo_nolock(ipmasq_state* st, u32 bucket) {
  u64 bits = 0;
  for (const ipmasqmapping* m = st->srchash[bucket]; m; m = m->src_next)
    bits |= ipmasq_chain_bit(m->internal_addr, m->internal_port, m->protocol);
  st->srcfilter[bucket] = bits;
}

void ipmasq_masqfilter_redo_nolock(ipmasq_state* st, u32 bucket) {
  u64 bits = 0;
  for (const ipmasqmapping* m = st->masqhash[bucket]; m; m = m->masq_next)
    bits |= ipmasq_chain_bit(m->masq_addr, m->masq_port, m->protocol);
  st->masqfilter[bucket] = bits;
}

// ---------------------------------------------------------------------------
// Address records.

int addrinfo_link_nolock(ipmasqmapping* m, u8 inbound) {
  ipmasq_state* st = m->state;
  // When the loop finds nothing, p points at the null link that ends the chain, and that is where
  // the new record is hung.
  ipmasqaddrinfo** p = &st->addrhash[ipmasq_addrhash(m->internal_addr)];
  for (; *p; p = &(*p)->next)
    if ((*p)->addr == m->internal_addr) {
      (*p)->use++;
      m->addrinfo = *p;
      return 0;
    }
  auto* a = static_cast<ipmasqaddrinfo*>(dpenv_cache_alloc(&ipmasq_cache_addrinfo));
  if (!a) {
    dpmod_errmsg(m->instance, "addrinfo_link: cache_alloc failed, no more memory ?");
    return -1;
  }
  memset(a, 0, sizeof *a);
  a->addr = m->internal_addr;
  a->use = 1;
  a->instance = m->instance;
  a->inbound = inbound;
  *p = a;
  m->addrinfo = a;
  return 0;
}

// The record itself is not read, so new_simple can pass null after the lock, when the record might
// already be gone, and give the values it copied earlier.
void ipmasq_addrinfo_report(ipmasq_state* st, const ipmasqaddrinfo* a, u32 count, u8 inbound, be32 addr) {
  (void)a;
  if (st->srcaddr_report) st->srcaddr_report(addr, count, inbound, st->srcaddr_report_arg);
}

// Drops the mapping's share of its address record and reports the count left: of three mappings,
// the first to go reports 2, the last reports 0 and frees the record. The mapping's pointer is
// cleared first, so a repeated call does nothing.
void addrinfo_unlink_nolock(ipmasqmapping* m) {
  ipmasqaddrinfo* a = m->addrinfo;
  if (!a) return;
  ipmasq_state* st = m->state;
  m->addrinfo = nullptr;
  a->use--;
  const be32 addr = a->addr;
  const u8 inbound = a->inbound;
  if (a->use) {
    ipmasq_addrinfo_report(st, a, a->use, inbound, addr);
    return;
  }
  ipmasq_addrinfo_report(st, a, 0, inbound, addr);
  for (ipmasqaddrinfo** p = &st->addrhash[ipmasq_addrhash(addr)]; *p; p = &(*p)->next)
    if (*p == a) {
      *p = a->next;
      dpenv_cache_free(&ipmasq_cache_addrinfo, a);
      return;
    }
  dpmod_bugmsg(m->instance, "BUG: addrinfo_unlink: address not found");
}

u32 ipmasq_addrinfo_count(const ipmasqmapping* m) { return m->addrinfo ? m->addrinfo->use : 0; }

// ---------------------------------------------------------------------------
// Masquerading address of a source.

int ipmasq_in_nomasq_net(const ipmasq_state* st, be32 addr) {
  // The common case of no networks ends here without entering the RCU section; the list is read
  // afresh inside it.
  if (!ipmasq_nomasq_first(st)) return 0;
  int hit = 0;
  rcu_read_lock();
  for (const ipmasq_nomasq_net* n = ipmasq_nomasq_first(st); n && !hit; n = ipmasq_nomasq_next(n))
    hit = ((u32(addr) ^ u32(n->network)) & u32(n->mask)) == 0;
  rcu_read_unlock();
  return hit;
}

// Chooses the address a source is sent with and adds the matching flags; bits already in flags are
// kept, so the caller must initialise it. Without masquerading, or inside a no-masquerade network,
// the source keeps its address. Otherwise it is the configured masquerading address or, when that
// is zero, the pipe's own.
be32 masq_out_get_masqaddr_for_saddr(datapipe* dp, be32 saddr, u32* flags) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (dp->nat.mode != DP_NAT_MASQUERADING) {
    *flags |= IPMASQ_F_KEEPADDR;
    return saddr;
  }
  if (st && ipmasq_in_nomasq_net(st, saddr)) {
    // The masquerading address itself may lie in a no-masquerade network; it is returned without
    // the keep-address flag.
    if (dp->masqaddr != be32{} && dp->masqaddr == saddr) return saddr;
    *flags |= IPMASQ_F_KEEPADDR;
    return saddr;
  }
  if (dp->port_restriction) *flags |= IPMASQ_F_PORT_RESTRICTED;
  return dp->masqaddr != be32{} ? dp->masqaddr : dp->snd4.ipaddr;
}

be32 masq_out_get_masqaddr_for_packet(dpmod* mod, sk_buff* skb, u32* flags) {
  be32 saddr{};
  if (skb) {
    const u8* iph = dphelper_get_iphdr(mod->pkttype, skb);
    const size_t off = iph ? size_t(iph - skb->data) : 0;
    // The source address sits at bytes 12 to 15 of the IPv4 header. With no header, or fewer than
    // 20 bytes of it, saddr stays zero and the choice is made for that.
    if (iph && skb->len >= off + 20) saddr = cpu_to_be32(get_be32(iph + 12));
  }
  return masq_out_get_masqaddr_for_saddr(mod->dp, saddr, flags);
}

// ---------------------------------------------------------------------------
// Entries in their mapping.

ipmasqentry* masq_find(ipmasqmapping* m, be32 raddr, u16 rport) {
  if (ipmasqentry* e = tree_find(m, raddr, rport)) return e;
  if (m->open_raddr)
    if (ipmasqentry* e = tree_find(m, be32{}, rport)) return e;
  if (m->open_rport)
    if (ipmasqentry* e = tree_find(m, raddr, 0)) return e;
  if (m->open_both)
    if (ipmasqentry* e = tree_find(m, be32{}, 0)) return e;
  return nullptr;
}

// Maps an entry's flags to the counter of its kind, or null when both remote parts are fixed. An
// entry must be counted down under the same flags it was counted up with, so flags change only
// while it is out of the mapping.
static u16* open_counter(ipmasqmapping* m, u32 flags) {
  const bool a = flags & IPMASQ_F_RADDR_OPEN, p = flags & IPMASQ_F_RPORT_OPEN;
  if (a && p) return &m->open_both;
  if (a) return &m->open_raddr;
  if (p) return &m->open_rport;
  return nullptr;
}

// Moves the entry to the tail of its mapping's use list, or puts it there for the first time, so
// the head is the one unused for longest.
void masq_used_nolock(ipmasqentry* e) {
  ipmasqmapping* m = e->mapping;
  if (e->marks & IPMASQ_EM_IN_LIST) {
    if (m->use_tail == e) return;
    if (e->use_prev)
      e->use_prev->use_next = e->use_next;
    else
      m->use_head = e->use_next;
    // The tail has returned above, so an entry already in the list has a successor here.
    e->use_next->use_prev = e->use_prev;
  }
  e->use_next = nullptr;
  e->use_prev = m->use_tail;
  if (m->use_tail)
    m->use_tail->use_next = e;
  else
    m->use_head = e;
  m->use_tail = e;
  e->marks |= IPMASQ_EM_IN_LIST;
}

// Puts an entry into its mapping's use list, tree and entry hash. The remote endpoint and the
// flags must be set by now. A mapping that has grown past 1000 entries is thinned first, starting
// with the least recently used.
void masq_insert_nolock(ipmasqentry* e) {
  ipmasqmapping* m = e->mapping;
  ipmasq_check_lock(e->state, "masq_insert_nolock");
  const int count = atomic_read(&m->entries);
  if (count > 1000) {
    // Goes below the limit by a margin, so that not every insertion has to thin: at 1001 entries
    // up to 12 are picked. Those with more than one reference are passed over, so fewer may go.
    int todo = count - 989;
    for (ipmasqentry* x = m->use_head; x && todo > 0;) {
      // Read before the expiry is changed, so the walk does not depend on what that does to x.
      ipmasqentry* next = x->use_next;
      if (x != e && atomic_read(&x->use) == 1 && masq_check_expire(x) == 0) {
        ipmasq_set_expire_nolock(x, -1);
        todo--;
      }
      x = next;
    }
  }
  // Must be read before masq_used_nolock, which sets the mark; otherwise a new entry would never
  // be added to its open counter.
  const bool counted = e->marks & IPMASQ_EM_IN_LIST;
  masq_used_nolock(e);
  // The tree refuses a second entry with the same remote endpoint. Such an entry stays in the use
  // list but not in the tree or entry hash, so tree_find does not answer it.
  if (EntryAvl::insert(&m->tree_root, e, "masq_insert_nolock") == 0) {
    e->marks |= IPMASQ_EM_IN_TREE;
    entry_hash_link_nolock(e);
  }
  if (!counted)
    if (u16* c = open_counter(m, e->flags.load())) (*c)++;
}

// Undoes masq_insert_nolock, each part by its own mark, so it also handles an entry that is only
// in the list and does nothing for one already out. The tree, the hash slot and the open counter
// are reached through the endpoint and flags, so these must still be the ones used at insertion.
void masq_delete_nolock(ipmasqentry* e) {
  ipmasqmapping* m = e->mapping;
  if (e->marks & IPMASQ_EM_IN_LIST) {
    if (e->use_prev)
      e->use_prev->use_next = e->use_next;
    else
      m->use_head = e->use_next;
    if (e->use_next)
      e->use_next->use_prev = e->use_prev;
    else
      m->use_tail = e->use_prev;
    e->use_next = e->use_prev = nullptr;
    e->marks &= u8(~IPMASQ_EM_IN_LIST);
    if (u16* c = open_counter(m, e->flags.load())) (*c)--;
  }
  if (e->marks & IPMASQ_EM_IN_TREE) {
    EntryAvl::remove(&m->tree_root, e, "masq_delete_nolock");
    entry_hash_unlink_nolock(e);
    e->marks &= u8(~IPMASQ_EM_IN_TREE);
  }
}

// Hides the entry from endpoint lookups but leaves it in the use list and the open counter.
// Clearing the mark makes masq_delete_nolock skip the tree later.
void masq_tree_remove_nolock(ipmasqentry* e) {
  if (e->marks & IPMASQ_EM_IN_TREE) {
    EntryAvl::remove(&e->mapping->tree_root, e, "masq_invalidate_nolock");
    entry_hash_unlink_nolock(e);
    e->marks &= u8(~IPMASQ_EM_IN_TREE);
  }
}

// ---------------------------------------------------------------------------
// Destinations.

static ipmasqdestination* destination_find_nolock(ipmasq_state* st, u8 protocol, be32 raddr, u16 rport,
                                                  be32 maddr) {
  for (ipmasqdestination* d = st->dsthash[ipmasq_dstslot(st, raddr, rport, protocol, maddr)]; d; d = d->next)
    if (d->protocol == protocol && d->remote_addr == raddr && d->remote_port == rport && d->masq_addr == maddr)
      return d;
  return nullptr;
}

// A destination made here starts with no entries. If the caller then attaches none it must free
// the destination again, because otherwise only the last entry leaving does so.
static ipmasqdestination* masq_destination_find_or_add_nolock(ipmasq_state* st, u8 protocol, be32 raddr,
                                                              u16 rport, be32 maddr) {
  if (ipmasqdestination* d = destination_find_nolock(st, protocol, raddr, rport, maddr)) return d;
  auto* d = static_cast<ipmasqdestination*>(dpenv_cache_alloc(&ipmasq_cache_destination));
  if (!d) {
    dpmod_errmsg(st->instance, "%s: cache_alloc failed, no more memory ?", "masq_destination_find_or_add_nolock");
    return nullptr;
  }
  memset(static_cast<void*>(d), 0, sizeof *d);
  d->state = st;
  d->protocol = protocol;
  d->remote_port = rport;
  d->remote_addr = raddr;
  d->masq_addr = maddr;
  ipmasqdestination** b = &st->dsthash[ipmasq_dstslot(st, raddr, rport, protocol, maddr)];
  d->next = *b;
  *b = d;
  return d;
}

// The bucket is computed from the destination's own key fields, which must be unchanged since it
// was linked. No entry may still point to it.
void ipmasq_destination_free_nolock(ipmasq_state* st, ipmasqdestination* d) {
  for (ipmasqdestination** p = &st->dsthash[ipmasq_dstslot(st, d->remote_addr, d->remote_port, d->protocol,
                                                           d->masq_addr)];
       *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      break;
    }
  dpenv_cache_free(&ipmasq_cache_destination, d);
}

// Tells whether some symmetric entry, towards whatever destination, uses this port at the
// masquerading address. Such entries are not in the masquerading hash, so a lookup there would
// miss them.
bool ipmasq_symport_taken_nolock(const ipmasq_state* st, u8 protocol, be32 maddr, u16 mport) {
  const u32 b = ipmasq_slot(st, maddr, mport, protocol);
  if (!(st->symportfilter[b] & ipmasq_chain_bit(maddr, mport, protocol))) return false;
  for (const ipmasqentry* e = st->symporthash[b]; e; e = e->symport_next)
    if (e->protocol == protocol && e->masq_addr == maddr && e->wire_masq_port == mport) return true;
  return false;
}

// Chained by address, wire port and protocol, which must stay as they are until
// symport_unlink_nolock computes the same slot from them.
static void symport_link_nolock(ipmasq_state* st, ipmasqentry* e) {
  const u32 b = ipmasq_slot(st, e->masq_addr, e->wire_masq_port, e->protocol);
  e->symport_next = st->symporthash[b];
  st->symporthash[b] = e;
  st->symportfilter[b] |= ipmasq_chain_bit(e->masq_addr, e->wire_masq_port, e->protocol);
}

static void symport_unlink_nolock(ipmasq_state* st, ipmasqentry* e) {
  const u32 b = ipmasq_slot(st, e->masq_addr, e->wire_masq_port, e->protocol);
  u64 bits = 0;
  for (ipmasqentry** p = &st->symporthash[b]; *p;) {
    if (*p == e) {
      *p = e->symport_next;
      continue;
    }
    bits |= ipmasq_chain_bit((*p)->masq_addr, (*p)->wire_masq_port, (*p)->protocol);
    p = &(*p)->symport_next;
  }
  e->symport_next = nullptr;
  st->symportfilter[b] = bits;
}

// Gives back a symmetric entry's port and its place at the destination, whose last entry frees it.
// For an entry without a destination it does nothing, so callers need not check.
void masq_leave_destination_nolock(ipmasqentry* e) {
  ipmasqdestination* d = e->destination;
  if (!d) return;
  ipmasq_state* st = e->state;
  OuterAvl::remove(&d->tree_root, e, "masq_leave_destination");
  symport_unlink_nolock(st, e);
  e->destination = nullptr;
  atomic_dec(&st->extern_entries);
  const int left = atomic_dec_return(&d->entries);
  if (left == 0)
    ipmasq_destination_free_nolock(st, d);
  else if (left < 128)
    d->overflow_logged = 0;
}

// A port of its own for a symmetric entry; 0, or -1 when none is free.
// Symmetric entries towards other destinations may share a port (each
// destination tells its own apart), but a port an open mapping holds is
// another source's for every remote endpoint it admits.
static int symmetric_port_nolock(ipmasq_state* st, ipmasqentry* e) {
  datapipe* dp = st->dp;
  const s46_port_restriction* pr = (e->flags.load() & IPMASQ_F_PORT_RESTRICTED) ? dp->port_restriction : nullptr;
  const u32 n = pr ? pr->nports : st->portcount;
  // The lower part of the port range is left out: a quarter for TCP, half for the rest. Of 4000
  // ports TCP draws from offsets 1000 to 3999, 3000 candidates, and UDP from 2000 to 3999.
  const u32 low = e->protocol == IPM_PROTO_TCP ? n / 4 : n / 2;
  const u32 cand = n - low;
  if (!n || !cand) return -1;
  ipmasqdestination* d =
      masq_destination_find_or_add_nolock(st, e->protocol, e->remote_addr, e->remote_port, e->masq_addr);
  if (!d) return -1;
  if (u32(atomic_read(&d->entries)) < cand) {
    // A random start, then one step down at a time with a wrap from low to n - 1, visits each
    // candidate once. With low 1000 and n 4000, a start at 1001 goes on to 1000, 3999, 3998.
    u32 off = low + (prandom_u32() & 0x7fffffff) % cand;
    for (u32 i = 0; i < cand; i++) {
      const u16 port = ipmasq_offset2port(st, pr, off);
      // Set before the insertion because the destination's tree sorts by this port. The insertion
      // fails when an entry of the same destination already has it, and the next candidate is
      // tried.
      e->wire_masq_port = e->mapping_masq_port = port;
      if (!mapping_getopenbymasq_nolock(st, e->protocol, e->masq_addr, port) &&
          OuterAvl::insert(&d->tree_root, e, "masq_symmetric_port") == 0) {
        symport_link_nolock(st, e);
        e->destination = d;
        atomic_inc(&d->entries);
        atomic_inc(&st->extern_entries);
        return 0;
      }
      off = off == low ? n - 1 : off - 1;
    }
  }
  if (!d->overflow_logged) {
    d->overflow_logged = 1;
    char ma[16], ra[16];
    ipmasq_addr2str(e->masq_addr, ma);
    ipmasq_addr2str(e->remote_addr, ra);
    dpmod_errmsg(st->instance, "overflow: %s => %s %s:%hu, %d/%hu entries [%hu-%hu]", ma, ipproto2str(e->protocol),
                 ra, e->remote_port, atomic_read(&d->entries), u16(cand), u16(low), u16(n - 1));
  }
  // Removes a destination that was made above for this entry and got none.
  if (atomic_read(&d->entries) == 0) ipmasq_destination_free_nolock(st, d);
  return -1;
}

void ipmasq_addr2str(be32 a, char out[16]) {
  const u32 v = be32_to_cpu(a);
  snprintf(out, 16, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// ---------------------------------------------------------------------------
// Entry construction.

static ipmasqentry* entry_alloc(dpmod* mod) {
  void* p = dpenv_cache_alloc(&ipmasq_cache_entry);
  if (!p) {
    dpmod_errmsg(mod, "ipmasq_add_entry: cache_alloc failed.");
    return nullptr;
  }
  memset(p, 0, sizeof(ipmasqentry));
  return new (p) ipmasqentry();
}

// For an entry that no list, tree, destination or flow refers to. entry_attach_nolock leaves it in
// that condition whenever it answers -1.
static void entry_free_unattached(ipmasqentry* e) {
  e->~ipmasqentry();
  dpenv_cache_free(&ipmasq_cache_entry, e);
}

// ---------------------------------------------------------------------------
// The table's bound.

static bool ages_as_fresh(u8 protocol) {
  return protocol == IPM_PROTO_UDP || protocol == IPM_PROTO_UDPLITE || protocol == IPM_PROTO_ICMP;
}

// New entries join at the tail, so make_room_nolock finds the oldest at the head.
static void fresh_link_nolock(ipmasq_state* st, ipmasqentry* e) {
  e->fresh_next = nullptr;
  e->fresh_prev = st->fresh_tail;
  if (st->fresh_tail)
    st->fresh_tail->fresh_next = e;
  else
    st->fresh_head = e;
  st->fresh_tail = e;
  e->marks |= IPMASQ_EM_FRESH;
}

// Does nothing without the mark, so it can be called whether or not the entry is still on the age
// list.
void ipmasq_fresh_unlink_nolock(ipmasqentry* e) {
  if (!(e->marks & IPMASQ_EM_FRESH)) return;
  ipmasq_state* st = e->state;
  if (e->fresh_prev)
    e->fresh_prev->fresh_next = e->fresh_next;
  else
    st->fresh_head = e->fresh_next;
  if (e->fresh_next)
    e->fresh_next->fresh_prev = e->fresh_prev;
  else
    st->fresh_tail = e->fresh_prev;
  e->fresh_next = e->fresh_prev = nullptr;
  e->marks &= u8(~IPMASQ_EM_FRESH);
}

// A full table makes room: the oldest UDP or ICMP entry that never saw a
// reply (a flood's, or a scan's) leaves every lookup and loses its timer's
// reference, which frees it unless a packet path holds it just now.
// Entries that saw a reply leave the age list as the walk meets them: each
// is passed once. The mapping an entry is being made under keeps its own
// (its last one going would free it). True when there is room now.
static bool make_room_nolock(ipmasq_state* st, const ipmasqmapping* keep) {
  // An entry that a packet path holds does not lower the count at once, so several may have to go;
  // eight tries bound the time spent under the lock.
  for (u32 tries = 0; tries < 8 && u32(atomic_read(&st->entries)) >= st->max_entries; tries++) {
    ipmasqentry* x = st->fresh_head;
    while (x && ((x->flags.load() & IPMASQ_F_ESTABLISHED) || x->mapping == keep)) {
      // Taken before the unlink, which clears the entry's own links.
      ipmasqentry* next = x->fresh_next;
      if (x->flags.load() & IPMASQ_F_ESTABLISHED) ipmasq_fresh_unlink_nolock(x);
      x = next;
    }
    if (!x) break;
    ipmasq_fresh_unlink_nolock(x);
    masq_invalidate_nolock(x);
    st->entries_pushed_out++;
    // May free x, so it comes last and x is not touched afterwards.
    ipmasq_unset_expire_nolock(x);
  }
  return u32(atomic_read(&st->entries)) < st->max_entries;
}

// Under the lock: the entry takes its place under the mapping; -1 when it
// cannot (the entry is then the caller's to free).
static int entry_attach_nolock(dpmod* mod, ipmasqmapping* m, ipmasqentry* e, be32 raddr, u16 rport, u32 flags) {
  ipmasq_state* st = m->state;
  if (u32(atomic_read(&st->entries)) >= st->max_entries && !make_room_nolock(st, m)) {
    // Logged at the 1st, 2nd, 4th, 8th ... refusal: a flood cannot fill the log.
    const u32 n = ++st->entries_refused;
    if (!(n & (n - 1))) dpmod_errmsg(mod, "ipmasq: table full (%u entries), %u new entries refused", st->max_entries, n);
    return -1;
  }
  // The entry inherits the mapping's flags; attach_to_src_mapping_nolock passes 0 and relies on
  // this for what the entry gets.
  flags |= m->flags & IPMASQ_MAPPING_FLAGS;
  e->instance = mod;
  e->state = st;
  e->mapping = m;
  e->protocol = m->protocol;
  e->internal_addr = m->internal_addr;
  e->internal_port = m->internal_port;
  e->masq_addr = m->masq_addr;
  e->wire_masq_port = e->mapping_masq_port = m->masq_port;
  // An open part is stored as 0 whatever the caller gave, because masq_find asks for open entries
  // with 0.
  e->remote_port = (flags & IPMASQ_F_RPORT_OPEN) ? 0 : rport;
  e->remote_addr = (flags & IPMASQ_F_RADDR_OPEN) ? be32{} : raddr;
  e->state_letter = 'I';
  atomic_set(&e->use, 1);
  e->flags.store(flags);
  // Needs the flags, masquerading address and remote endpoint stored above, since they choose the
  // destination and the port range. It replaces the mapping's port set before.
  if ((flags & IPMASQ_F_SYMMETRIC) && symmetric_port_nolock(st, e) < 0) return -1;
  e->flow = dpmod_flow_create(mod, ((flags & IPMASQ_F_INBOUND) || m->pcp_map) ? 1 : 0, e);
  if (!e->flow) {
    // Gives back the port and the place at the destination before the caller frees the entry;
    // nothing happens for an entry that is not symmetric.
    masq_leave_destination_nolock(e);
    dpmod_errmsg(mod, "ipmasq_add_entry: flow_create failed.");
    return -1;
  }
  // The counts move only after the last step that can fail, so a refusal needs no correction here.
  atomic_inc(&st->entries);
  atomic_inc(&m->entries);
  // The first entry ends the mapping's fresh state; a mapping still at '0' is one that has not
  // carried an entry yet.
  if (m->state_letter == '0') m->state_letter = 'I';
  e->timeout = 0;
  e->timer_lock = &mod->lock;
  masq_insert_nolock(e);
  if (ages_as_fresh(e->protocol)) fresh_link_nolock(st, e);
  return 0;
}

// After the lock: the gateway and the created report.
static void entry_finish(ipmasqentry* e, sk_buff* skb) {
  ipmasq_app_choose(e);
  datapipe* dp = e->state->dp;
  if (dp->nat.ct_newconn) {
    // The entry is visible to other processors by now: its fields are read
    // under the lock, the report runs outside it.
    conninfo ci;
    {
      SpinLockBh g(&e->instance->lock);
      ep2conntrack(e, &ci);
    }
    dp->nat.ct_newconn(dp->nat.ct_arg, &ci, skb);
  }
}

// The end of every constructor: the entry, or null with it freed.
static ipmasqentry* entry_done(ipmasqentry* e, int rc, sk_buff* skb) {
  if (rc < 0) {
    entry_free_unattached(e);
    return nullptr;
  }
  entry_finish(e, skb);
  return e;
}

// Puts an entry under a mapping the caller already has. The lock is taken only inside, so the
// caller must keep the mapping alive until then, by a pin for example.
ipmasqentry* ipmasq_new_with_mapping(dpmod* mod, ipmasqmapping* m, be32 raddr, u16 rport, u32 flags,
                                     sk_buff* skb) {
  ipmasqentry* e = entry_alloc(mod);
  if (!e) return nullptr;
  int rc;
  {
    SpinLockBh g(&mod->lock);
    rc = entry_attach_nolock(mod, m, e, raddr, rport, flags);
  }
  return entry_done(e, rc, skb);
}

// Makes an entry under a mapping owned by a PCP forward. The answer is 0 when the mapping has no
// owner any more or is closed, -1 when the owner's filters refuse the remote endpoint, and 1 when
// they admit it. With 1, *out can still be null, if memory or room in the table was lacking.
int ipmasq_new_under_forward(dpmod* mod, ipmasqmapping* m, be32 raddr, u16 rport, u32 flags, sk_buff* skb,
                             ipmasqentry** out) {
  *out = nullptr;
  ipmasqentry* e = entry_alloc(mod);
  int rc = -1, answer = 1;
  {
    SpinLockBh g(&mod->lock);
    // The owner is read in this hold only: its end clears it under this
    // lock before its memory goes.
    if (!m->pcp_map || (m->hashmarks & IPMASQ_MM_CLOSED))
      answer = 0;
    else if (!pcp44_admits_nolock(m->pcp_map, raddr, rport))
      answer = -1;
    else if (e)
      rc = entry_attach_nolock(mod, m, e, raddr, rport, flags);
  }
  // A failed allocation does not change the verdict: the caller still learns whether the forward
  // admits the remote endpoint.
  if (!e) return answer;
  if (answer != 1) {
    entry_free_unattached(e);
    return answer;
  }
  *out = entry_done(e, rc, skb);
  return 1;
}

// Makes an entry for a full set of endpoints, under the source's open mapping if there is one and
// else under a new one. A zero maddr has the address chosen from the packet or the source; a zero
// mport leaves the port to the allocator.
ipmasqentry* ipmasq_new(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                        u16 mport, u32 flags, sk_buff* skb) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  datapipe* dp = mod->dp;
  if (maddr == be32{})
    maddr = skb ? masq_out_get_masqaddr_for_packet(mod, skb, &flags) : masq_out_get_masqaddr_for_saddr(dp, iaddr, &flags);
  else if (dp->port_restriction && maddr == dp->masqaddr)
    flags |= IPMASQ_F_PORT_RESTRICTED;
  ipmasqentry* e = entry_alloc(mod);
  if (!e) return nullptr;
  u32 eflags = flags;
  // Such a UDP entry gets an open remote address, so another host answering from the same remote
  // port matches it too, by the second step of masq_find. The flag goes into eflags for the entry
  // alone; the mapping is requested with the plain flags.
  if ((protocol == IPM_PROTO_UDP || protocol == IPM_PROTO_UDPLITE) && mport == 0 &&
      !(flags & (IPMASQ_F_FIXED_MASQPORT | IPMASQ_F_MASQPORT_FOLLOWS)))
    eflags |= IPMASQ_F_RADDR_OPEN;
  // Stays 1 while no mapping has been found; an attachment gives 0 or -1. Only 1 leads to a new
  // mapping, so a refused entry is not tried a second time.
  int rc = 1;
  {
    SpinLockBh g(&mod->lock);
    if (ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, flags & 0xc0))
      rc = entry_attach_nolock(mod, m, e, raddr, rport, eflags);
  }
  if (rc > 0) {
    if (!ipmasq_mapping_add(mod, protocol, iaddr, iport, maddr, mport, flags, nullptr)) {
      entry_free_unattached(e);
      return nullptr;
    }
    // The mapping is looked up again under the lock: an existing one that
    // the allocator answered may have lost its last entry meanwhile.
    SpinLockBh g(&mod->lock);
    ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, flags & 0xc0);
    rc = m ? entry_attach_nolock(mod, m, e, raddr, rport, eflags) : -1;
  }
  return entry_done(e, rc, skb);
}

ipmasqentry* dp_ipmasq_new(datapipe* dp, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                           u16 mport, u32 flags, sk_buff* skb) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st) return nullptr;
  return ipmasq_new(st->instance, protocol, iaddr, iport, raddr, rport, maddr, mport, flags, skb);
}

// Returns a mapping that is in no hash and no count, with state '0' for fresh. Until it is linked
// its maker can simply give it back to the cache.
ipmasqmapping* ipmasq_mapping_alloc(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u32 flags) {
  auto* m = static_cast<ipmasqmapping*>(dpenv_cache_alloc(&ipmasq_cache_mapping));
  if (!m) {
    dpmod_errmsg(mod, "ipmasq_mapping_add: cache_alloc failed, no more memory ?");
    return nullptr;
  }
  memset(static_cast<void*>(m), 0, sizeof *m);
  m->instance = mod;
  m->state = ipmasq_state_of(mod->dp);
  m->state_letter = '0';
  m->protocol = protocol;
  m->internal_addr = iaddr;
  m->internal_port = iport;
  m->masq_addr = maddr;
  m->flags = flags;
  return m;
}

// A symmetric mapping is only in the source hash: its entries have ports
// of their own. Allocated before the lock, linked under it.
static ipmasqmapping* symmetric_mapping_alloc(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr,
                                              u32 flags) {
  ipmasqmapping* m =
      ipmasq_mapping_alloc(mod, protocol, iaddr, iport, maddr, (flags & IPMASQ_MAPPING_FLAGS) | IPMASQ_F_SYMMETRIC);
  if (m) m->hashmarks = IPMASQ_MM_SYMMETRIC;
  return m;
}
// False when its address record could not be made (the mapping is then
// freed); else what the address report is to say after the lock.
static bool symmetric_mapping_link_nolock(ipmasqmapping* m, u32 flags, u32* count, u8* inbound) {
  ipmasq_state* st = m->state;
  if (addrinfo_link_nolock(m, (flags & IPMASQ_F_INBOUND) ? 1 : 0) < 0) {
    dpenv_cache_free(&ipmasq_cache_mapping, m);
    return false;
  }
  atomic_inc(&st->mappings);
  atomic_inc(&st->symmetric_mappings);
  mapping_hash_nolock(m);
  *count = m->addrinfo->use;
  *inbound = m->addrinfo->inbound;
  return true;
}

// The entry under the source's open mapping; -1 when it cannot be made (a
// fresh mapping this caller made and leaves behind is released; one it
// found fresh is another maker's, a PCP request's perhaps, and stays);
// lock held.
static int attach_to_src_mapping_nolock(dpmod* mod, ipmasqmapping* m, ipmasqentry* e, be32 raddr, u16 rport,
                                        bool ours) {
  const int rc = m ? entry_attach_nolock(mod, m, e, raddr, rport, 0) : -1;
  if (rc < 0 && m && ours && m->state_letter == '0') {
    m->state_letter = 'I';
    // Entries here include pins: a mapping another path has pinned is only marked, and the end of
    // that pin releases it.
    if (!atomic_read(&m->entries) && !m->pcp_map && !m->portset_size) ipmasq_mapping_free_nolock(m);
  }
  return rc;
}

// The constructor for a plain outgoing packet. It looks for the source's mapping if asked, and
// otherwise prepares a symmetric or a normal mapping outside the lock, then links it and attaches
// the entry in one hold. Whatever was prepared and not used is given back after the lock.
static ipmasqentry* new_simple(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, sk_buff* skb,
                               bool look_first) {
  datapipe* dp = mod->dp;
  ipmasq_state* st = ipmasq_state_of(dp);
  u32 flags = 0;
  const be32 maddr =
      skb ? masq_out_get_masqaddr_for_packet(mod, skb, &flags) : masq_out_get_masqaddr_for_saddr(dp, iaddr, &flags);
  ipmasqentry* e = entry_alloc(mod);
  if (!e) return nullptr;
  int rc = 1;
  if (look_first) {
    SpinLockBh g(&mod->lock);
    if (ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, flags))
      rc = attach_to_src_mapping_nolock(mod, m, e, raddr, rport, false);
  }
  if (rc > 0) {
    // Symmetric are, when masquerading without special flags, TCP from a source with no PCP
    // forward, and UDP from a port of 1024 or more to one below 1024 that no gateway claims. UDP
    // 40000 to port 53 qualifies if no gateway has 53; 40000 to 6000 gets a normal mapping.
    const bool sym =
        dp->nat.mode == DP_NAT_MASQUERADING &&
        !(flags & (IPMASQ_F_PORT_PAIR | IPMASQ_F_KEEPADDR | IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN |
                   IPMASQ_F_RADDR_OPEN)) &&
        ((protocol == IPM_PROTO_TCP && !pcp44_forward_for_internal_exists(dp, protocol, iaddr, iport)) ||
         (protocol == IPM_PROTO_UDP && iport >= 1024 && rport < 1024 && !ipmasq_normal_app_get(protocol, rport)));
    // The new mapping is made before the lock, its port found, linked and
    // the entry put under it in one hold.
    ipmasq_mapping_req q;
    ipmasqmapping* sm = nullptr;
    // The comparison with 0 belongs to the second branch alone: the symmetric branch fails on a
    // null pointer, the other on a negative result.
    if (sym ? !(sm = symmetric_mapping_alloc(mod, protocol, iaddr, iport, maddr, flags))
            : ipmasq_mapping_prepare(mod, protocol, iaddr, iport, maddr, 0, flags, nullptr, &q) < 0) {
      entry_free_unattached(e);
      return nullptr;
    }
    u32 sym_count = 0;
    u8 sym_inbound = 0;
    bool sym_linked = false;
    {
      SpinLockBh g(&mod->lock);
      // Another processor may have made the source's mapping meanwhile.
      ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, flags);
      // Set only when the mapping linked in this hold is the one prepared here. It decides whether
      // a failed attachment may release the mapping.
      ipmasqmapping* ours = nullptr;
      if (!m) {
        ipmasqmapping* answered = nullptr;
        if (sym) {
          ipmasqmapping* made = sm;
          if ((sym_linked = symmetric_mapping_link_nolock(sm, flags, &sym_count, &sym_inbound))) answered = made;
          ours = answered;
          // Cleared on success and failure alike: the mapping is then either linked or already
          // freed, and the free after the lock must not touch it.
          sm = nullptr;
        } else {
          ipmasqmapping* prepared = q.m;
          answered = ipmasq_mapping_add_nolock(mod, &q);
          // The allocator may answer an existing mapping instead of the prepared one; that one
          // belongs to another maker.
          if (answered == prepared) ours = prepared;
        }
        // Looked up again: see ipmasq_new.
        if (answered) m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, flags);
      }
      rc = attach_to_src_mapping_nolock(mod, m, e, raddr, rport, m && m == ours);
    }
    // Still set only when another processor's mapping was found, so the prepared one was never
    // linked.
    if (sm) dpenv_cache_free(&ipmasq_cache_mapping, sm);
    if (sym_linked) ipmasq_addrinfo_report(st, nullptr, sym_count, sym_inbound, iaddr);
    // Follows every successful prepare, also when a mapping was found and
    // ipmasq_mapping_add_nolock did not run.
    if (!sym) ipmasq_mapping_add_done(mod, &q);
  }
  return entry_done(e, rc, skb);
}

ipmasqentry* ipmasq_new_simple(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                               sk_buff* skb) {
  return new_simple(mod, protocol, iaddr, iport, raddr, rport, skb, true);
}

// Leaves out the first lookup, for a caller that has just found no mapping. One made in the
// meantime is still found by the lookup before linking.
ipmasqentry* ipmasq_new_simple_unmapped(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                                        sk_buff* skb) {
  return new_simple(mod, protocol, iaddr, iport, raddr, rport, skb, false);
}

// ---------------------------------------------------------------------------
// Lookups with a reference.

static ipmasqentry* held(ipmasqentry* e) {
  if (e) ipmasq_hold(e);
  return e;
}

// Finds the entry of a received packet: first among the symmetric entries of the exact sender,
// then through the mapping that holds the port. The caller owns a reference to the answer.
// *mapping is written only when an open mapping is reached by the second way, so the caller must
// set it to null beforehand.
ipmasqentry* masq_in_get(ipmasq_state* st, u8 protocol, be32 raddr, u16 rport, be32 maddr, u16 mport,
                         ipmasqmapping** mapping) {
  SpinLockBh g(&st->instance->lock);
  if (ipmasqdestination* d = destination_find_nolock(st, protocol, raddr, rport, maddr))
    if (ipmasqentry* e = outer_find(d->tree_root, mport)) return held(e);
  const u32 b = ipmasq_slot(st, maddr, mport, protocol);
  if (protocol == IPM_PROTO_GRE) {
    for (ipmasqmapping* m = st->masqhash[b]; m; m = m->masq_next) {
      if (m->protocol != protocol || m->masq_addr != maddr || m->masq_port != mport) continue;
      // GRE is matched by remote address alone, newest use first. Entries hidden from the tree
      // remain in the use list, hence the test of the mark.
      for (ipmasqentry* e = m->use_tail; e; e = e->use_prev)
        if ((e->marks & IPMASQ_EM_IN_TREE) && e->remote_addr == raddr) return held(e);
    }
    return nullptr;
  }
  // Closed mappings are searched as well, so their existing entries keep receiving; they are not
  // reported for new entries.
  for (ipmasqmapping* m = st->masqhash[b]; m; m = m->masq_next) {
    if (m->protocol != protocol || m->masq_addr != maddr || m->masq_port != mport) continue;
    ipmasqentry* e = held(masq_find(m, raddr, rport));
    if (mapping && !(m->hashmarks & IPMASQ_MM_CLOSED)) {
      *mapping = m;
      // As masq_out_get: reported without an entry, it is pinned.
      if (!e) atomic_inc(&m->entries);
    }
    return e;
  }
  return nullptr;
}

ipmasqentry* ipmasq_in_get(dpmod* mod, u8 protocol, be32 raddr, u16 rport, be32 maddr, u16 mport) {
  return masq_in_get(ipmasq_state_of(mod->dp), protocol, raddr, rport, maddr, mport, nullptr);
}

// Searches by source in falling precision: the mapping of the exact port, the first mapping kept
// under port 0, then the others in that bucket. The last two count only if open for any internal
// port. A mapping without a fitting entry is still reported, and a later one replaces it.
static ipmasqentry* masq_out_find_nolock(ipmasq_state* st, u8 protocol, be32 iaddr, u16 iport, be32 raddr,
                                         u16 rport, be32 maddr, u32 reqflags, ipmasqmapping** mapping) {
  // Does not compare the internal port, since the walks using it look for mappings that serve more
  // than one.
  auto fits = [&](const ipmasqmapping* m) {
    return !(m->hashmarks & IPMASQ_MM_CLOSED) && m->protocol == protocol && m->internal_addr == iaddr &&
           (m->flags & reqflags) == reqflags && (maddr == be32{} || m->masq_addr == maddr);
  };
  if (protocol == IPM_PROTO_GRE) {
    for (ipmasqmapping* m = st->srchash[ipmasq_slot(st, iaddr, 0, protocol)]; m; m = m->src_next)
      if (fits(m))
        if (ipmasqentry* e = masq_find(m, raddr, rport)) {
          if (mapping) *mapping = m;
          return held(e);
        }
    return nullptr;
  }
  if (ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, maddr, reqflags)) {
    if (mapping) *mapping = m;
    if (ipmasqentry* e = masq_find(m, raddr, rport)) return held(e);
  }
  if (ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, 0, maddr, reqflags)) {
    if (!(m->flags & IPMASQ_F_INTPORT_OPEN)) return nullptr;
    if (mapping) *mapping = m;
    if (ipmasqentry* e = masq_find(m, raddr, rport)) return held(e);
  }
  // mapping_getopenbysrc_nolock answers just the first mapping under port 0; this walk reaches
  // those behind it.
  for (ipmasqmapping* m = st->srchash[ipmasq_slot(st, iaddr, 0, protocol)]; m; m = m->src_next)
    if (fits(m) && (m->flags & IPMASQ_F_INTPORT_OPEN))
      if (ipmasqentry* e = masq_find(m, raddr, rport)) {
        if (mapping) *mapping = m;
        return held(e);
      }
  return nullptr;
}

// Finds the entry of a sent packet and takes a reference. When it returns null but sets *mapping,
// the caller owns a pin and must end it with ipmasq_mapping_unpin. A caller that passes a null
// mapping gets no pin.
ipmasqentry* masq_out_get(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport, be32 maddr,
                          u32 reqflags, ipmasqmapping** mapping) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  ipmasqmapping* m = nullptr;
  SpinLockBh g(&mod->lock);
  ipmasqentry* e = masq_out_find_nolock(st, protocol, iaddr, iport, raddr, rport, maddr, reqflags, &m);
  if (mapping) {
    *mapping = m;
    // A mapping reported without an entry is pinned for the caller's new
    // entry under it: counted as in use, it cannot be released meanwhile.
    if (!e && m) atomic_inc(&m->entries);
  }
  return e;
}

// Ends exactly one pin. The release may free the mapping, so the caller must not use it
// afterwards; the lock belongs to the instance, so the guard can still unlock it.
void ipmasq_mapping_unpin(ipmasqmapping* m) {
  SpinLockBh g(&m->instance->lock);
  atomic_dec(&m->entries);
  ipmasq_mapping_release_nolock(m);
}

// The three passes of ipmasq_out_get over one bucket.
static ipmasqentry* out_passes(ipmasq_state* st, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                               bool need_open) {
  const u16 key = protocol == IPM_PROTO_GRE ? 0 : iport;
  ipmasqmapping* const head = st->srchash[ipmasq_slot(st, iaddr, key, protocol)];
  auto fits = [&](const ipmasqmapping* m) {
    return m->protocol == protocol && m->internal_addr == iaddr && m->internal_port == iport;
  };
  auto ok = [&](ipmasqentry* e) { return e && (!need_open || (e->flags.load() & IPMASQ_F_INTPORT_OPEN)); };
  for (ipmasqmapping* m = head; m; m = m->src_next)
    if (fits(m))
      if (ipmasqentry* e = tree_find(m, raddr, rport); ok(e)) return e;
  for (ipmasqmapping* m = head; m; m = m->src_next)
    if (fits(m) && m->open_rport)
      if (ipmasqentry* e = tree_find(m, raddr, 0); ok(e)) return e;
  for (ipmasqmapping* m = head; m; m = m->src_next)
    if (fits(m) && m->open_both)
      if (ipmasqentry* e = tree_find(m, be32{}, 0); ok(e)) return e;
  return nullptr;
}

ipmasqentry* ipmasq_out_get(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  SpinLockBh g(&mod->lock);
  if (protocol == IPM_PROTO_GRE) return held(out_passes(st, protocol, iaddr, 0, raddr, rport, false));
  if (ipmasqentry* e = out_passes(st, protocol, iaddr, iport, raddr, rport, false)) return held(e);
  // Second try for entries made for any internal port, which are kept under port 0. They must
  // carry the open-port flag, or an entry whose port really is 0 would catch other ports' packets.
  if (iport) return held(out_passes(st, protocol, iaddr, 0, raddr, rport, true));
  return nullptr;
}

ipmasqentry* dp_ipmasq_out_get(datapipe* dp, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport) {
  ipmasq_state* st = ipmasq_state_of(dp);
  return st ? ipmasq_out_get(st->instance, protocol, iaddr, iport, raddr, rport) : nullptr;
}

// ---------------------------------------------------------------------------
// Learning the remote endpoint.

static void set_dst_nolock(ipmasqentry* e, const be32* raddr, const u16* rport) {
  masq_leave_destination_nolock(e);
  // Must come before the fields change: the tree, the entry hash and the open counter are found
  // through the old endpoint and flags. The insertion at the end files the entry under the new
  // ones.
  masq_delete_nolock(e);
  if (raddr) {
    e->remote_addr = *raddr;
    if (*raddr == be32{})
      e->flags.fetch_or(IPMASQ_F_RADDR_OPEN);
    else
      e->flags.fetch_and(~u32(IPMASQ_F_RADDR_OPEN));
  }
  if (rport) {
    e->remote_port = *rport;
    if (*rport == 0)
      e->flags.fetch_or(IPMASQ_F_RPORT_OPEN);
    else
      e->flags.fetch_and(~u32(IPMASQ_F_RPORT_OPEN));
  }
  masq_insert_nolock(e);
}

void ipmasq_set_dst(ipmasqentry* e, be32 raddr, u16 rport) {
  SpinLockBh g(&e->instance->lock);
  set_dst_nolock(e, &raddr, &rport);
}
void ipmasq_set_dstaddr(ipmasqentry* e, be32 raddr) {
  SpinLockBh g(&e->instance->lock);
  set_dst_nolock(e, &raddr, nullptr);
}
void ipmasq_set_dstport(ipmasqentry* e, u16 rport) {
  SpinLockBh g(&e->instance->lock);
  set_dst_nolock(e, nullptr, &rport);
}

// ---------------------------------------------------------------------------
// Connection info.

void ep2conntrack(const ipmasqentry* e, conninfo* ci) {
  memset(ci, 0, sizeof *ci);
  ci->entry = const_cast<ipmasqentry*>(e);
  const u32 f = e->flags.load();
  ci->inbound = (f & IPMASQ_F_INBOUND) ? 1 : 0;
  ci->protocol = e->protocol;
  ci->internal_port = e->internal_port;
  ci->remote_port = e->remote_port;
  ci->masq_port = e->wire_masq_port;
  ci->internal_addr = e->internal_addr;
  ci->remote_addr = e->remote_addr;
  ci->masq_addr = e->masq_addr;
  // Built under the lock or not (notify_update_connection): the expiry is
  // armed under the lock by other processors meanwhile.
  ci->timeout = __atomic_load_n(&e->timer, __ATOMIC_RELAXED) ? u32(__atomic_load_n(&e->timeout, __ATOMIC_RELAXED)) : 0;
  ci->valid = 1;
  const char* name = ipmasq_app_name(e);
  // An entry without a gateway of its own shows its parent's, marked by parent_app.
  if (!name && e->parent) {
    name = ipmasq_app_name(e->parent);
    if (name) ci->parent_app = 1;
  }
  if (name)
    for (size_t i = 0; i < sizeof ci->appname && name[i]; i++) ci->appname[i] = name[i];
}

// ---------------------------------------------------------------------------
// What the flows and the rule engine read.

ipmasqentry* ipmasqentry_alloc() {
  void* p = kzalloc(sizeof(ipmasqentry), GFP_ATOMIC);
  if (!p) return nullptr;
  auto* e = new (p) ipmasqentry();
  atomic_set(&e->use, 1);
  e->marks = IPMASQ_EM_IN_TREE;
  e->state_letter = 'I';
  return e;
}

// Turns false once the entry has left its mapping's tree, which can happen while references to it
// are still held.
int ipmasqentry_is_valid(const ipmasqentry* e) { return (e->marks & IPMASQ_EM_IN_TREE) != 0; }
be32 ipmasqentry_lan_addr(const ipmasqentry* e) { return e->internal_addr; }
be32 ipmasqentry_remote_addr(const ipmasqentry* e) { return e->remote_addr; }
u16 ipmasqentry_remote_port(const ipmasqentry* e) { return e->remote_port; }
u32 ipmasqentry_flags(const ipmasqentry* e) { return e->flags.load(); }
int ipmasqentry_is_incoming(const ipmasqentry* e) { return (e->flags.load() & IPMASQ_F_INBOUND) != 0; }
const ipmasqentry* ipmasqentry_parent(const ipmasqentry* e) { return e->parent; }
// Null for an entry without a flow, such as a fresh one from ipmasqentry_alloc.
generic_ct* ipmasqentry_ct(const ipmasqentry* e) { return e->flow ? e->flow->gct : nullptr; }

// Goes from the packet's flow to its NAT entry without taking the lock or a reference. *dp is
// written only when an entry is returned.
ipmasqentry* ipmasq_entry_of_packet(const sk_buff* skb, datapipe** dp) {
  const datapipe_flow* flow = dp_packet_flow(skb);
  void* e = flow ? __atomic_load_n(&flow->connentry, __ATOMIC_ACQUIRE) : nullptr;
  // The connection pointer of a flow is untyped; the version check ensures that it is read as an
  // IPv4 entry only for IPv4 flows.
  if (!e || flow->ipversion != 4) return nullptr;
  if (dp) *dp = flow->dp;
  return static_cast<ipmasqentry*>(e);
}
