// The PCP44 server (see pcp44.h).
#include "nat/pcp44.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/libpcp.h"
#include "nat/pcp_nl.h"
#include "platform/spinlock.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

namespace {

// The strings are looked up by the cnt values below, so their order matters: "renew_ok" must stay
// at position 12 because RENEW_OK is 12. A name inserted in the middle relabels every counter
// after it.
constexpr const char* kCounterNames[43] = {
    "nonce_neq_network_failure", "nonce_neq_no_external", "nonce_neq_ok", "renew_no_external",
    "renew_filter_fail", "renew_prefix_changed", "renew_upstream_delete", "renew_upstream_retransmit",
    "renew_upstream_renew", "renew_upstream_early", "renew_upstream_recover", "renew_network_failure",
    "renew_ok", "delete_ok", "new_delete", "new_network_failure", "new_wrong_prefix", "new_illegal_prefix",
    "new_global_upnp", "new_other_network_failure", "new_other_no_external", "new_other_ok",
    "new_exists_no_external", "new_exists_other", "new_no_external", "new_no_resources", "new_other",
    "new_filter_fail", "new_upstream", "new_local", "kickout_upstream", "kickout_local", "kickin_upstream",
    "kickin_local", "proxy_ok", "proxy_error_ignore", "proxy_short_error", "proxy_delete_error_ignore",
    "proxy_delete_timeout", "proxy_delete_long_error", "proxy_delete_no_resources", "proxy_delete_ok", "max"};

// Each value is a position both in kCounterNames and in a row of pcp_cnt. 5 and 16 are left out
// because nothing here counts them, though their names still fill the slots. KICKOUT_UPSTREAM and
// KICKIN_UPSTREAM must stay directly before their LOCAL twins, since kick_execute_nolock reaches
// them with counter - 1.
enum cnt : u32 {
  NONCE_NEQ_NETWORK_FAILURE = 0,
  NONCE_NEQ_NO_EXTERNAL = 1,
  NONCE_NEQ_OK = 2,
  RENEW_NO_EXTERNAL = 3,
  RENEW_FILTER_FAIL = 4,
  RENEW_UPSTREAM_DELETE = 6,
  RENEW_UPSTREAM_RETRANSMIT = 7,
  RENEW_UPSTREAM_RENEW = 8,
  RENEW_UPSTREAM_EARLY = 9,
  RENEW_UPSTREAM_RECOVER = 10,
  RENEW_NETWORK_FAILURE = 11,
  RENEW_OK = 12,
  DELETE_OK = 13,
  NEW_DELETE = 14,
  NEW_NETWORK_FAILURE = 15,
  NEW_ILLEGAL_PREFIX = 17,
  NEW_GLOBAL_UPNP = 18,
  NEW_OTHER_NETWORK_FAILURE = 19,
  NEW_OTHER_NO_EXTERNAL = 20,
  NEW_OTHER_OK = 21,
  NEW_EXISTS_NO_EXTERNAL = 22,
  NEW_EXISTS_OTHER = 23,
  NEW_NO_EXTERNAL = 24,
  NEW_NO_RESOURCES = 25,
  NEW_OTHER = 26,
  NEW_FILTER_FAIL = 27,
  NEW_UPSTREAM = 28,
  NEW_LOCAL = 29,
  KICKOUT_UPSTREAM = 30,
  KICKOUT_LOCAL = 31,
  KICKIN_UPSTREAM = 32,
  KICKIN_LOCAL = 33,
  PROXY_OK = 34,
  PROXY_ERROR_IGNORE = 35,
  PROXY_SHORT_ERROR = 36,
  PROXY_DELETE_ERROR_IGNORE = 37,
  PROXY_DELETE_TIMEOUT = 38,
  PROXY_DELETE_LONG_ERROR = 39,
  PROXY_DELETE_NO_RESOURCES = 40,
  PROXY_DELETE_OK = 41,
};

// The numbers are the PCP standard's result codes and go back to clients in answers, so they
// cannot be renumbered.
enum : u8 {
  RES_SUCCESS = 0,
  RES_NOT_AUTHORIZED = 2,
  RES_MALFORMED = 3,
  RES_UNSUPP_OPCODE = 4,
  RES_NETWORK_FAILURE = 7,
  RES_NO_RESOURCES = 8,
  RES_UNSUPP_PROTOCOL = 9,
  RES_CANNOT_PROVIDE_EXTERNAL = 11,
  RES_EXCESSIVE_REMOTE_PEERS = 13,
};

// The pipe's own addresses: its host side, its WAN side and its
// masquerading address.
bool is_router_addr(const datapipe* dp, be32 a) {
  // The zero test keeps an unset pipe address from matching: before the pipe has a masquerading
  // address, a zero `a` would otherwise count as the router's own.
  return a != be32{} && (a == dp->rcv4.ipaddr || a == dp->snd4.ipaddr || a == dp->masqaddr);
}

// Protocol numbers whose packets carry ports: TCP, UDP, DCCP, SCTP and UDP-Lite. dp_pcp44_request
// demands a port or the all-ports form for these, and refuses port fields for a nonzero protocol
// outside the list.
bool has_ports(u8 p) { return p == 6 || p == 17 || p == 33 || p == 132 || p == 136; }

// Takes the last four bytes without looking at the prefix, so is_mapped has to be asked first
// where the form matters. An all-zero field gives address 0, which the request code treats as
// "none given".
be32 v4_of(const u8 a[16]) { return cpu_to_be32(get_be32(a + 12)); }
// Writes all 16 bytes (ten zeros, two 0xff, four of the address), so the target needs no clearing
// beforehand.
void put_mapped(u8 a[16], be32 v) {
  memset(a, 0, 10);
  a[10] = a[11] = 0xff;
  put_be32(a + 12, be32_to_cpu(v));
}
bool is_mapped(const u8 a[16]) {
  static const u8 pfx[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, pfx, 12) == 0;
}
be32 band(be32 a, be32 b) { return cpu_to_be32(be32_to_cpu(a) & be32_to_cpu(b)); }
// Length 0 has its own case because shifting a 32-bit value by 32 is undefined. Length 24 shifts
// by 8 and gives 0xffffff00. Callers must keep the length at 32 or below.
be32 mask_of(u32 len) { return cpu_to_be32(len ? ~u32(0) << (32 - len) : 0); }

// The final mask works only while PCP44_HASH_SIZE is a power of two. Address, port and protocol
// must not change while an object is linked, because unlink_nolock computes the bucket again from
// them.
u32 bucket_of(be32 addr, u16 port, u8 protocol) {
  const u32 h = be32_to_cpu(addr) ^ (be32_to_cpu(addr) >> 16) ^ port;
  return (h ^ (h >> 8) ^ protocol) & (PCP44_HASH_SIZE - 1);
}

// Row 0 counts MAP, row 1 PEER. This one reads the kind from the object; count_req below serves
// requests that have none.
void count(ipmasq_state* st, const pcp44* o, u32 nr) { st->pcp_cnt[(o->flags & PCP44_CF_MAP) ? 0 : 1][nr]++; }
void count_req(ipmasq_state* st, bool map, u32 nr) { st->pcp_cnt[map ? 0 : 1][nr]++; }

// The signed difference stays right when the seconds counter wraps: with end_second 5 and now
// 0xfffffffb the result is 10. An object without an armed expiry, or one past its end, has 0 left.
u32 left_of(const pcp44* o) {
  const u32 now = ctimer_elapsedsecs();
  return o->lifetime && s32(o->end_second - now) > 0 ? o->end_second - now : 0;
}

// True from the moment an upstream item is wanted, before the library has made one. Code that
// needs the item itself must test o->item, which item_new sets later.
bool has_item(const pcp44* o) { return o->ustate & PCP44_US_ITEM; }
// The upstream's grant stands (or its error is handled locally).
bool upstream_stands(const pcp44* o) {
  return (o->ustate & PCP44_US_ACTIVE) || (o->stflags & PCP44_SF_PROXY_ERROR_IGNORED);
}
// What the client and the daemon see: the upstream's endpoint once it
// granted, else the pipe's.
be32 shown_addr(const pcp44* o) { return (o->ustate & PCP44_US_ACTIVE) ? o->up_addr : o->ext_addr; }
// Address and port switch on the same flag, so the pair shown is either wholly the upstream's or
// wholly the pipe's.
u16 shown_port(const pcp44* o) { return (o->ustate & PCP44_US_ACTIVE) ? o->up_port : o->ext_port; }

// The mappings of a MAP object: one, or the members of its port set.
template <typename F>
void each_mapping(pcp44* o, F f) {
  // The next link is read before f runs, because f may clear portset_next or free the mapping, as
  // release_nat_nolock does. A mapping outside a port set has no next link and is visited once.
  for (ipmasqmapping* m = o->mapping; m;) {
    ipmasqmapping* next = m->portset_next;
    f(m);
    m = next;
  }
}

// ---------------------------------------------------------------------------
// Open-port notices.

void openport_fill(const pcp44* o, u32 kind, openport_notice* n) {
  memset(n, 0, sizeof *n);
  n->kind = kind;
  n->protocol = o->protocol;
  n->itemtype = o->item_type;
  n->uid = o->uniqid;
  n->int_addr = o->internal_addr;
  // These are offsets of the last port, not counts: four ports asked from 5000 give 3 and a last
  // port of 5003. A single port gives 0, so first and last are equal.
  const u16 inside = o->ports_asked > 1 ? u16(o->ports_asked - 1) : 0;
  const u16 granted = o->ports_granted > 1 ? u16(o->ports_granted - 1) : 0;
  n->int_firstport = o->internal_port;
  n->int_lastport = u16(o->internal_port + inside);
  n->ext_addr = shown_addr(o);
  // The upstream may move a port set, and its first port is then kept in first_granted, not in
  // up_port alone. Single ports come from shown_port.
  n->ext_firstport = o->ports_granted > 1 ? o->first_granted : shown_port(o);
  n->ext_lastport = u16(n->ext_firstport + (has_item(o) ? granted : inside));
  // The notice borrows the object's string. take_description may free it at the next renewal, so a
  // callback that needs the text later has to copy it while it runs.
  n->description = o->description;
  n->filter_version = o->filter_version;
  n->filter_count = o->nfilters;
  for (u32 i = 0; i < o->nfilters && i < 4; i++) {
    n->filter[i].remote_addr = o->filter[i].addr;
    n->filter[i].netmask = o->filter[i].mask;
    n->filter[i].remote_port = o->filter[i].port;
  }
  n->int_prefixlen = o->prefixlen;
}

}  // namespace

// A fixed layout for the receiver: integers are written high byte first, addresses are in network
// order already and are copied as they are. The four filters take 12 bytes each from offset 44, so
// they end at 92, where the prefix length sits. The memset leaves zeros in the gaps and in the
// description slot.
void openport_notice_to_target(const openport_notice* n, u8 out[OPENPORT_NOTICE_LEN]) {
  memset(out, 0, OPENPORT_NOTICE_LEN);
  put_be32(out + 0, n->kind);
  put_be32(out + 4, n->protocol);
  put_be32(out + 8, n->itemtype);
  put_be32(out + 12, n->uid);
  memcpy(out + 16, &n->int_addr, 4);
  put_be16(out + 20, n->int_firstport);
  put_be16(out + 22, n->int_lastport);
  memcpy(out + 24, &n->ext_addr, 4);
  put_be16(out + 28, n->ext_firstport);
  put_be16(out + 30, n->ext_lastport);
  // 32: the description pointer, never sent
  put_be32(out + 36, n->filter_version);
  put_be32(out + 40, n->filter_count);
  for (u32 i = 0; i < 4; i++) {
    u8* f = out + 44 + 12 * i;
    memcpy(f, &n->filter[i].remote_addr, 4);
    memcpy(f + 4, &n->filter[i].netmask, 4);
    put_be16(f + 8, n->filter[i].remote_port);
  }
  out[92] = n->int_prefixlen;
}

namespace {

// kind 0 new-or-changed, 2 gone, 3 query. Reported marks change under the
// PCP lock; callers hold it.
void openport_notify_nolock(pcp44* o, u32 kind) {
  ipmasq_state* st = o->st;
  // Only MAP objects open a port to outside hosts, so PEER objects stop here. Without a callback
  // the REPORTED mark is left as it is.
  if (!(o->flags & PCP44_CF_MAP) || !st->openport_cb) return;
  // A port still waiting for the upstream's grant is not announced. Kind 2 passes, so that an
  // earlier announcement can be withdrawn after the upstream has failed.
  if (kind != 2 && has_item(o) && !upstream_stands(o)) return;
  // The first announcement goes out as 0 (new), later ones as 1 (changed); the REPORTED mark tells
  // them apart.
  if (kind == 0) {
    if (o->flags & PCP44_CF_REPORTED) kind = 1;
    o->flags |= PCP44_CF_REPORTED;
  } else if (kind == 2) {
    // A port that was not announced is not reported gone. Clearing the mark also silences a second
    // call with kind 2, which the ending paths count on: pcp44item_complete reports the end itself
    // and then calls answer_and_end_nolock, which tries again.
    if (!(o->flags & PCP44_CF_REPORTED)) return;
    o->flags &= u8(~PCP44_CF_REPORTED);
  }
  openport_notice n;
  openport_fill(o, kind, &n);
  // The callback runs under the PCP lock, so it must not call back into functions that take this
  // lock, such as dp_openport_v4_query.
  st->openport_cb(&n, st->openport_arg);
}

// ---------------------------------------------------------------------------
// Answers.

void answer_fill(pcp_item_cfg* r, const pcp44* o, u8 result, u32 lifetime) {
  // Only the result fields are overwritten, so a record that came in as a request echoes its other
  // fields back. For a port set the parity flag is rewritten to say what was granted, not what was
  // asked.
  r->result = result;
  r->lifetime = lifetime;
  put_mapped(r->ext_addr, shown_addr(o));
  r->ext_port = shown_port(o);
  if (o->ports_granted > 1) {
    r->portset_count = o->ports_granted;
    r->portset_first = o->first_granted;
    if (o->flags & PCP44_CF_PARITY_GRANTED)
      r->flags |= PCP_REQ_F_PARITY;
    else
      r->flags &= u8(~PCP_REQ_F_PARITY);
  }
}

// A record the handler keeps is its to free.
int consume(pcp_item_cfg* r) {
  // The 0 travels up to the caller of dp_pcp44_request and means that the record is gone and the
  // answer will come later through notify_change. A 1 means that the answer is in the record,
  // which is still the caller's.
  pcp_item_cfg_free(r);
  return 0;
}

// A later answer to the object's client, queued with no lock held by the
// caller's choice; a lost allocation leaves the client to retry.
void notify_change(pcp44* o, u32 lifetime, u8 result) {
  // The record is built from the object because the request that made it is long gone. It goes to
  // o->portid, which found_nolock refreshes at each renewal with the right nonce.
  pcp_item_cfg* r = pcp_item_cfg_alloc(o->portid);
  if (!r) return;
  r->uniqid = o->uniqid;
  put_mapped(r->client_addr, o->client_addr);
  r->opcode = (o->flags & PCP44_CF_MAP) ? PCP_OPCODE_MAP : PCP_OPCODE_PEER;
  r->protocol = o->protocol;
  memcpy(r->nonce, o->nonce, 12);
  r->internal_port = o->internal_port;
  put_mapped(r->remote_addr, o->remote_addr);
  r->remote_port = o->remote_port;
  // The two addresses differ when the client asked on behalf of another host. The flag and the
  // address are restored so that the client can match the answer to its request.
  if (o->internal_addr != o->client_addr) {
    r->flags |= PCP_REQ_F_THIRD_PARTY;
    put_mapped(r->third_party_addr, o->internal_addr);
  }
  if (o->stflags & PCP44_SF_PROXY_ERROR_IGNORED) r->flags |= PCP_REQ_F_PROXY_ERROR_IGNORED;
  r->ifnr = o->ifnr;
  r->item_type = o->item_type;
  r->prefixlen = o->prefixlen;
  answer_fill(r, o, result, lifetime);
  // Either way the record is handed over here and must not be touched or freed afterwards.
  if (pcp44_answer_hook)
    pcp44_answer_hook(r);
  else
    pcp_nl_queue_reply(r);
}

// ---------------------------------------------------------------------------
// Objects, lifetimes and release.

int expire_lockedtimer(void* arg, void*, void*);
void put_nolock(pcp44* o);

// Arms, moves or stops the expiry. An armed timer holds one reference on the object: taken when
// the timer is first made, not again when it is moved, and dropped when it is stopped. If the
// setup fails, the code falls through to the stopping part and the object is left with lifetime 0,
// which grant_nolock checks. The caller needs a reference of its own, as this may drop one.
void set_lifetime_nolock(pcp44* o, u32 secs) {
  if (secs) {
    const bool fresh = o->timer == nullptr;
    const int rc = ctimer_setup_lockedtimer(&o->timer, 0, secs, 1, expire_lockedtimer, o, nullptr, nullptr,
                                            o->lock);
    if (rc >= 0) {
      if (fresh) o->refcnt++;
      o->lifetime = secs;
      // Stored atomically because pcp44_lifetime_left reads it without the PCP lock.
      __atomic_store_n(&o->end_second, ctimer_elapsedsecs() + secs, __ATOMIC_RELAXED);
      return;
    }
    char a[16];
    ipmasq_addr2str(o->internal_addr, a);
    dpmod_errmsg(o->mod, "pcp44: setup timer failed, %lu secs [%s %s %s:%hu]: rc = %d",
                 static_cast<unsigned long>(secs), pcpitemtype2str(o->item_type), o->protocol ? ipproto2str(o->protocol) : "IP", a,
                 o->internal_port, rc);
  }
  // Reached with secs 0 or after a failed setup. end_second is set to now so that readers without
  // the PCP lock see no time left.
  o->lifetime = 0;
  __atomic_store_n(&o->end_second, ctimer_elapsedsecs(), __ATOMIC_RELAXED);
  if (o->timer) {
    ctimer_free_internal(&o->timer, CTIMER_KIND_LOCKED);
    o->timer = nullptr;
    o->refcnt--;  // the caller holds its own reference
  }
}

// Does nothing for an object that is not linked, so ending paths may call it repeatedly. The
// choice of list must match link_nolock: PEER objects and single-port or port-set MAPs are in the
// hash, all-port and prefix MAPs in pcp_prefix.
void unlink_nolock(pcp44* o) {
  if (!(o->flags & PCP44_CF_LINKED)) return;
  ipmasq_state* st = o->st;
  pcp44** pp = o->kind == PCP44_KIND_PORT || !(o->flags & PCP44_CF_MAP)
                   ? &st->pcp_hash[bucket_of(o->internal_addr, o->internal_port, o->protocol)]
                   : &st->pcp_prefix;
  for (; *pp; pp = &(*pp)->link)
    if (*pp == o) {
      *pp = o->link;
      break;
    }
  o->link = nullptr;
  o->flags &= u8(~PCP44_CF_LINKED);
}

void link_nolock(pcp44* o) {
  ipmasq_state* st = o->st;
  pcp44** pp;
  if (o->kind == PCP44_KIND_PORT || !(o->flags & PCP44_CF_MAP)) {
    pp = &st->pcp_hash[bucket_of(o->internal_addr, o->internal_port, o->protocol)];
  } else {
    // The list is sorted by rising prefixlen and then protocol, equal entries in order of arrival.
    // All-port objects (prefixlen 0) come first, and 120 (an IPv4 /24) comes before 124 (a /28).
    // pcp44_find_forward takes the first object that fits, so this order decides which one wins.
    pp = &st->pcp_prefix;
    while (*pp && ((*pp)->prefixlen < o->prefixlen ||
                   ((*pp)->prefixlen == o->prefixlen && (*pp)->protocol <= o->protocol)))
      pp = &(*pp)->link;
  }
  o->link = *pp;
  *pp = o;
  // The lists hold no reference. A linked object stays valid because end_nolock and release_nolock
  // unlink it before its memory can go.
  o->flags |= PCP44_CF_LINKED;
}

// The NAT records lose their owner: a mapping goes back to the NAT, freed
// when nothing uses it; a PEER entry lives on by its own timeouts.
void release_nat_nolock(pcp44* o) {
  dpmod* mod = o->mod;
  // The locks nest in one order: the PCP client's context lock, then the PCP lock, then this NAT
  // lock. Taking two of them the other way round can deadlock.
  SpinLockBh g(&mod->lock);
  each_mapping(o, [](ipmasqmapping* m) {
    m->pcp_map = nullptr;
    m->portset_next = nullptr;
    m->portset_size = 0;
    m->portset_index = 0;
    // A nonzero count means that connections or a packet path still use the mapping. It then lives
    // on as 'I', the state of a mapping that no PCP object holds.
    if (atomic_read(&m->entries)) {
      m->state_letter = 'I';
    } else {
      ipmasq_mapping_free_nolock(m);
    }
  });
  o->mapping = nullptr;
  if (ipmasqentry* e = o->entry) {
    o->entry = nullptr;
    // Cleared under the NAT lock before the object can be freed, since the entry's expiry reads
    // its lifetime through this pointer.
    e->pcp = nullptr;
    if (ipmasqmapping* m = e->mapping) {
      if (m->pcp_peers) m->pcp_peers--;
      // Only the last PEER object on the mapping returns it to 'I'. An 'M' stays, because a MAP
      // object still owns the mapping.
      if (!m->pcp_peers && m->state_letter == 'P') m->state_letter = 'I';
    }
    ipmasq_set_expire_nolock(e, -1);
    // Drops the entry reference that the object has kept since peer_new_nolock.
    ipmasq_put_nolock(e);
  }
}

// Unlinking and the NAT release do nothing when end_nolock has done them already, so this serves
// both ended objects and those refused before they were ever linked.
void release_nolock(pcp44* o) {
  if (o->timer) ctimer_free_internal(&o->timer, CTIMER_KIND_LOCKED);
  unlink_nolock(o);
  release_nat_nolock(o);
  if (o->description) dpmod_free(o->mod, o->description);
  dpenv_cache_free(&ipmasq_cache_pcp44, o);
}

// Needs the PCP lock. The object may be freed here, so nothing of it may be read afterwards
// without another reference.
void put_nolock(pcp44* o) {
  if (--o->refcnt == 0) release_nolock(o);
}

// The object's mappings stop taking connections: closed to lookups, their
// entries invalidated.
void close_mapping_nolock(ipmasqmapping* m) {
  m->hashmarks |= IPMASQ_MM_CLOSED;
  ipmasq_invalidate_masqentries(m, nullptr);
}
void close_mappings_nolock(pcp44* o) {
  if (!o->mapping) return;
  SpinLockBh g(&o->mod->lock);
  each_mapping(o, close_mapping_nolock);
}

// An item delete's argument: answer the client with the low byte when the
// item is gone already (its creation never ran).
constexpr u32 kAnswer = 0x100;
void queue_item_call_nolock(pcp44* o, pcp44_call_op op, u32 arg = 0);

// Ends the object now: out of the lookups, timer stopped, NAT records
// handed back. The caller's reference keeps the memory.
void end_nolock(pcp44* o) {
  // Closing comes first because release_nat_nolock clears o->mapping and leaves nothing to walk.
  // Each step is harmless when repeated, so an object that an upstream error has ended can be
  // ended again from its item's deleted callback.
  close_mappings_nolock(o);
  unlink_nolock(o);
  set_lifetime_nolock(o, 0);
  release_nat_nolock(o);
}

// Kick lists: objects ended so that another may have their ports, or so
// that their clients ask again for a port now free. Each is held while on
// the list (under the PCP lock), its client told 7 with lifetime 0.
// An object with an upstream item ends by the item's deletion, whose
// callback tells the client.
void kick_execute_nolock(pcp44* list, u32 counter) {
  while (pcp44* o = list) {
    // The link is read and cleared before the object is ended, since the put at the bottom may
    // free it and a set kick_link marks an object as listed.
    list = o->kick_link;
    o->kick_link = nullptr;
    if (has_item(o)) {
      count(o->st, o, counter - 1);  // the *_upstream counter
      // Its ports go now: an object off the lists must hold no NAT
      // records (the NAT's flush frees what no listed object owns).
      end_nolock(o);
      // With a requested lifetime of 0, wants_item turns down an ITEM_NEW call still waiting in
      // the queue, and the deleted callback does not revive the object as a local one.
      o->req_lifetime = 0;
      queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE, kAnswer | RES_NETWORK_FAILURE);
    } else {
      count(o->st, o, counter);
      openport_notify_nolock(o, 2);
      end_nolock(o);
      notify_change(o, 0, RES_NETWORK_FAILURE);
    }
    put_nolock(o);
  }
}

// Objects that wanted a port of `o`'s run and got another.
pcp44* kickin_fill_nolock(pcp44* o) {
  // An object without a mapping has no port to give up. The run is inclusive: external port 6000
  // with four ports granted covers 6000 to 6003.
  if (!(o->flags & PCP44_CF_MAP) || !o->mapping || !o->ext_port) return nullptr;
  const u32 first = o->ext_port, last = first + (o->ports_granted > 1 ? o->ports_granted - 1u : 0u);
  pcp44* list = nullptr;
  for (pcp44* head : o->st->pcp_hash)
    for (pcp44* x = head; x; x = x->link) {
      // An object qualifies if it suggested a port inside the run, got a different one, and shares
      // protocol and external address. If `o` gives up 6881, an object that suggested 6881 but
      // holds 40001 is ended, so that its client asks again and can get 6881.
      if (x == o || !(x->flags & PCP44_CF_MAP) || !x->mapping || x->protocol != o->protocol ||
          x->ext_addr != o->ext_addr || !x->sugg_port || x->sugg_port == x->ext_port || x->sugg_port < first ||
          x->sugg_port > last)
        continue;
      // Keeps x alive until kick_execute_nolock has dealt with it and drops the reference.
      x->refcnt++;
      x->kick_link = list;
      list = x;
    }
  return list;
}

// Ends `o` releasing its ports: gone reported, waiting objects kicked in.
void end_releasing_nolock(pcp44* o) {
  // The waiting objects must be collected before the end, because end_nolock clears the mapping
  // that kickin_fill_nolock tests. They are kicked only afterwards, when the ports are free to be
  // asked for.
  pcp44* kickin = kickin_fill_nolock(o);
  openport_notify_nolock(o, 2);
  end_nolock(o);
  kick_execute_nolock(kickin, KICKIN_LOCAL);
}

// Entered with the PCP lock held, and it releases that lock itself. Lock and state are copied out
// first because put_nolock may free the object that holds the pointers.
int expire_lockedtimer(void* arg, void*, void*) {
  auto* o = static_cast<pcp44*>(arg);
  spinlock_t* lock = o->lock;
  ipmasq_state* st = o->st;
  // The timer's own reference: the timer is done.
  ctimer_free_internal(&o->timer, CTIMER_KIND_LOCKED);
  // Without this, set_lifetime_nolock would find the timer again and drop its reference a second
  // time. That reference is dropped once, by the put_nolock below.
  o->timer = nullptr;
  o->lifetime = 0;
  if (has_item(o)) {
    // The item's deleted callback answers the client.
    o->req_lifetime = 0;
    // The object stays linked and keeps its mapping until the queued delete, or the item's deleted
    // callback after it, ends it.
    queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE);
  } else {
    end_releasing_nolock(o);
  }
  put_nolock(o);
  // The queued calls run only after the unlock: pcp44_run_calls takes the PCP lock itself, and the
  // calls take the context lock, which has to come before it.
  spin_unlock_bh(lock);
  pcp44_run_calls(st);
  return 1;
}

// The object starts with one reference, the creator's, which grant_nolock or a failing path drops.
// The all-ones netmask makes address matches exact until take_request sets a prefix mask.
pcp44* alloc_object(dpmod* mod, ipmasq_state* st) {
  auto* o = static_cast<pcp44*>(dpenv_cache_alloc(&ipmasq_cache_pcp44));
  if (!o) {
    dpmod_errmsg(mod, "pcp44_alloc: cache_alloc failed, no more memory ?");
    return nullptr;
  }
  memset(o, 0, sizeof *o);
  o->mod = mod;
  o->st = st;
  o->lock = &st->pcp_lock;
  o->refcnt = 1;
  o->netmask = cpu_to_be32(~u32(0));
  return o;
}

// ---------------------------------------------------------------------------
// Requests.

struct request {
  // dp_pcp44_request fills this struct by position, so moving a field changes which value it
  // receives.
  datapipe* dp;
  dpmod* mod;
  ipmasq_state* st;
  pcp_item_cfg* r;
  bool map;
  // The internal host the mapping is for. It passes the permission checks first and is then cut
  // down to the network address for a prefix request.
  be32 iaddr;
  // 0 when the client has no wish for an external address.
  be32 sugg_addr;
  be32 raddr;
  // Already capped at PCP44_MAX_LIFETIME; 0 asks for deletion.
  u32 lifetime;
  u32 kind;
  u8 plen;  // IPv4 prefix length, 0 none
};

// Filter merge: 0 ok, -1 a fifth distinct filter.
// The receive path reads a mapping owner's filters under the NAT lock.
int merge_filters(pcp44* o, const pcp_item_cfg* r) {
  // A request without filters leaves the object's filters alone; it does not open the port to
  // everybody.
  if (!r->nfilters) return 0;
  SpinLockBh g(&o->mod->lock);
  // The bound admits PCP_NL_MAX_FILTERS + 1 records, the same limit that dp_pcp44_request checks.
  for (u32 i = 0; i < r->nfilters && i <= PCP_NL_MAX_FILTERS; i++) {
    const pcp_item_cfg_filter& f = r->filters[i];
    auto bump = [o] {
      // The version skips 0 when it wraps, so 0 remains the mark of an object whose filters have
      // not changed since it was made.
      if (++o->filter_version == 0) o->filter_version = 1;
    };
    // A prefix length of 0 drops what was collected so far, including filters from earlier records
    // of the same request. A clearing record followed by one filter therefore leaves exactly that
    // filter.
    if (f.prefixlen == 0) {
      o->nfilters = 0;
      bump();
      continue;
    }
    // Lengths count from the start of the 128-bit mapped address: 120 becomes 24 and a mask of
    // 0xffffff00. Lengths from 1 to 96 become 0, a mask that matches every IPv4 address.
    const u32 len = f.prefixlen > 96 ? f.prefixlen - 96u : 0u;
    const be32 mask = mask_of(len > 32 ? 32 : len);
    // Masking first makes two filters for the same /24 that differ only in host bits compare as
    // equal, so they take one slot.
    const be32 addr = band(v4_of(f.remote_addr), mask);
    bool have = false;
    for (u32 k = 0; k < o->nfilters; k++)
      if (o->filter[k].addr == addr && o->filter[k].mask == mask && o->filter[k].port == f.remote_port)
        have = true;
    if (have) continue;
    if (o->nfilters >= PCP44_FILTERS) return -1;
    o->filter[o->nfilters++] = {addr, mask, f.remote_port};
    bump();
  }
  return 0;
}

pcp44* lookup_nolock(const request& q) {
  const pcp_item_cfg* r = q.r;
  // All-port and prefix objects have no internal port to hash by, so they are searched for in the
  // sorted list by protocol, prefix length and address. No reference is taken; the caller does
  // that.
  if (q.map && q.kind != PCP44_KIND_PORT) {
    for (pcp44* o = q.st->pcp_prefix; o; o = o->link)
      if (o->protocol == r->protocol && o->prefixlen == r->prefixlen && o->internal_addr == q.iaddr) return o;
    return nullptr;
  }
  for (pcp44* o = q.st->pcp_hash[bucket_of(q.iaddr, r->internal_port, r->protocol)]; o; o = o->link) {
    // MAP and PEER objects share the buckets. The negations turn both sides into plain booleans,
    // since the flag test alone yields the bit's value and not 1.
    if (!(o->flags & PCP44_CF_MAP) != !q.map || o->protocol != r->protocol || o->internal_addr != q.iaddr ||
        o->internal_port != r->internal_port)
      continue;
    // A MAP object that has lost its mapping cannot be renewed, so the request goes on to make a
    // new one.
    if (q.map && !o->mapping) continue;
    // A PEER object is one flow: the same internal port may have several, told apart by the remote
    // endpoint.
    if (!q.map && (o->remote_addr != q.raddr || o->remote_port != r->remote_port)) continue;
    return o;
  }
  return nullptr;
}

// A zero address or port in the request is no preference and cannot conflict. With 6881 suggested
// and 40001 held the result is true; with 0 suggested it is false.
bool suggests_other(const request& q, const pcp44* o) {
  return (q.sugg_addr != be32{} && q.sugg_addr != o->ext_addr) || (q.r->ext_port && q.r->ext_port != o->ext_port);
}

// Steps for a request that found its object (under the PCP lock).
// The request's description replaces the object's (kept when the request
// has none or no memory is left for it).
void take_description(pcp44* o, const pcp_item_cfg* r) {
  if (!r->description || !r->desc_len) return;
  if (o->description && o->desc_len == r->desc_len && !memcmp(o->description, r->description, r->desc_len)) return;
  // One byte more than desc_len for the closing zero that printing with %s needs. The old string
  // is freed only after this allocation has worked.
  char* d = static_cast<char*>(dpmod_malloc(o->mod, r->desc_len + 1));
  if (!d) return;
  memcpy(d, r->description, r->desc_len);
  d[r->desc_len] = 0;
  if (o->description) dpmod_free(o->mod, o->description);
  o->description = d;
  o->desc_len = r->desc_len;
}

// The object asks the upstream server too: its item is made and activated
// from the call queue. -1 without memory for the call.
int start_item_nolock(pcp44* o) {
  // Overwriting the whole state also clears ACTIVE, so the pipe's own endpoint is shown until the
  // upstream grants one.
  o->ustate = PCP44_US_ITEM | PCP44_US_PENDING;
  o->stflags &= u8(~PCP44_SF_PROXY_ERROR_IGNORED);
  queue_item_call_nolock(o, PCP44_CALL_ITEM_NEW);
  // queue_item_call_nolock has no return value; it reports a lack of memory for ITEM_NEW by
  // setting ustate to 0, which is seen here.
  if (!(o->ustate & PCP44_US_ITEM)) return -1;
  return 0;
}

// When this is false, the request is served by this NAT alone and answered at once.
bool upstream_client(const request& q) { return !(q.r->flags & PCP_REQ_F_ONLY_LOCAL) && q.st->pcpc; }

// Returns 1 with the answer in r, or 0 once r has been consumed. The nonce check must stay in
// front: everything after it changes the object, and only the client that made the mapping knows
// the nonce. Others just learn what exists.
int found_nolock(request& q, pcp44* o) {
  pcp_item_cfg* r = q.r;
  ipmasq_state* st = q.st;
  const bool connected = dpmod_isconnected(q.mod);
  if (memcmp(o->nonce, r->nonce, 12) != 0) {
    const u32 t = left_of(o);
    u8 res;
    if (has_item(o) && !upstream_stands(o)) {
      count(st, o, NONCE_NEQ_NETWORK_FAILURE);
      r->result = RES_NETWORK_FAILURE;
      r->lifetime = 0;
      return 1;
    }
    if ((o->flags & PCP44_CF_PREFER_FAILURE) && suggests_other(q, o)) {
      count(st, o, NONCE_NEQ_NO_EXTERNAL);
      r->result = RES_CANNOT_PROVIDE_EXTERNAL;
      r->lifetime = t;
      return 1;
    }
    res = connected ? RES_SUCCESS : RES_NETWORK_FAILURE;
    count(st, o, connected ? NONCE_NEQ_OK : NONCE_NEQ_NETWORK_FAILURE);
    // Short remaining times are stretched: 4 seconds left are answered as 9, and 0 as 1, while 10
    // or more go out unchanged. The lifetime is thus at least 1 and does not look like a deletion.
    answer_fill(r, o, res, t < 10 ? 2 * t + 1 : t);
    return 1;
  }
  // Later answers from notify_change go to whoever renewed last.
  o->portid = r->portid;
  // This applies to purely local objects. With an upstream item the new suggestion is stored below
  // and passed on, as the server may be able to meet it.
  if ((o->flags & PCP44_CF_PREFER_FAILURE) && !has_item(o) && suggests_other(q, o)) {
    count(st, o, RENEW_NO_EXTERNAL);
    r->result = RES_CANNOT_PROVIDE_EXTERNAL;
    r->lifetime = left_of(o);
    return 1;
  }
  if (merge_filters(o, r) < 0) {
    count(st, o, RENEW_FILTER_FAIL);
    r->result = RES_EXCESSIVE_REMOTE_PEERS;
    r->lifetime = left_of(o);
    return 1;
  }
  o->client_addr = v4_of(r->client_addr);
  take_description(o, r);
  // Set before the branches because work done later reads it: wants_item makes no item at 0, and a
  // renewal or a return to local handling uses it as the lifetime.
  o->req_lifetime = q.lifetime;
  if (q.lifetime == 0) {
    if (has_item(o)) {
      // Traffic stops at once, even though the object itself lives until the upstream deletion has
      // finished.
      close_mappings_nolock(o);
      if (!connected) {
        count(st, o, RENEW_NETWORK_FAILURE);
        // Without a connection no server can answer, so the item is given a network error locally
        // and its callbacks finish the object.
        queue_item_call_nolock(o, PCP44_CALL_ITEM_NETERR);
      } else {
        count(st, o, RENEW_UPSTREAM_DELETE);
        queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE, kAnswer | RES_SUCCESS);
      }
      return consume(r);
    }
    answer_fill(r, o, connected ? RES_SUCCESS : RES_NETWORK_FAILURE, 0);
    count(st, o, connected ? DELETE_OK : RENEW_NETWORK_FAILURE);
    end_releasing_nolock(o);
    return 1;
  }
  if (has_item(o)) {
    if (!connected) {
      count(st, o, RENEW_NETWORK_FAILURE);
      queue_item_call_nolock(o, PCP44_CALL_ITEM_NETERR);
      return consume(r);
    }
    // Stored for the queued renewal, which copies it through spec_of when it runs.
    o->sugg_addr = q.sugg_addr;
    o->sugg_port = r->ext_port;
    // A request to the server is already open, so it is sent once more rather than a second one
    // being started. The client is answered when it completes.
    if (o->ustate & PCP44_US_PENDING) {
      count(st, o, RENEW_UPSTREAM_RETRANSMIT);
      queue_item_call_nolock(o, PCP44_CALL_ITEM_RETRANSMIT);
      return consume(r);
    }
    // A grant less than 10 seconds old is not asked for again. A renewal 4 seconds after it is
    // answered below from the time left, one after 12 seconds goes to the server, as does any
    // whose upstream state does not stand.
    if (s32(ctimer_elapsedsecs() - o->upstream_ok) >= 10 || !upstream_stands(o)) {
      count(st, o, RENEW_UPSTREAM_RENEW);
      o->ustate |= PCP44_US_PENDING;
      queue_item_call_nolock(o, PCP44_CALL_ITEM_RENEW, q.lifetime);
      return consume(r);
    }
    count(st, o, RENEW_UPSTREAM_EARLY);
    answer_fill(r, o, RES_SUCCESS, left_of(o));
    return 1;
  }
  // The object has no item although a server is in use. This happens, for one, after
  // pcp44item_deleted has let it live on locally; the renewal now tries the server again.
  if (upstream_client(q)) {
    count(st, o, RENEW_UPSTREAM_RECOVER);
    // Armed before the server has answered, so that the object expires by itself if no answer
    // comes.
    set_lifetime_nolock(o, q.lifetime);
    if (start_item_nolock(o) < 0) {
      r->result = RES_NO_RESOURCES;
      r->lifetime = 0;
      return 1;
    }
    return consume(r);
  }
  if (!connected) {
    count(st, o, RENEW_NETWORK_FAILURE);
    answer_fill(r, o, RES_NETWORK_FAILURE, 0);
    return 1;
  }
  count(st, o, RENEW_OK);
  set_lifetime_nolock(o, q.lifetime);
  answer_fill(r, o, RES_SUCCESS, left_of(o));
  return 1;
}

void take_request(pcp44* o, const request& q) {
  const pcp_item_cfg* r = q.r;
  // This assignment replaces all flags, so it has to run before LINKED, REPORTED or PARITY_GRANTED
  // is set on the object.
  o->flags = u8((q.map ? PCP44_CF_MAP : 0) | ((r->flags & PCP_REQ_F_PREFER_FAILURE) ? PCP44_CF_PREFER_FAILURE : 0) |
                ((r->flags & PCP_REQ_F_ONLY_LOCAL) ? PCP44_CF_ONLY_LOCAL : 0) |
                ((r->flags & PCP_REQ_F_IGNORE_PROXY_ERRORS) ? PCP44_CF_IGNORE_PROXY_ERRORS : 0) |
                ((r->flags & PCP_REQ_F_PARITY) ? PCP44_CF_PARITY : 0));
  o->portid = r->portid;
  o->uniqid = r->uniqid;
  o->ifnr = r->ifnr;
  o->client_addr = v4_of(r->client_addr);
  o->protocol = r->protocol;
  o->item_type = r->item_type;
  o->kind = q.kind;
  // Two forms of one length: prefixlen stays as the client sent it, for lookups and answers, while
  // ext_prefixlen counts IPv4 bits. For a /24 they are 120 and 24.
  o->prefixlen = r->prefixlen;
  o->ext_prefixlen = q.plen;
  if (q.plen) o->netmask = mask_of(q.plen);
  memcpy(o->nonce, r->nonce, 12);
  o->internal_addr = q.iaddr;
  o->internal_port = r->internal_port;
  o->sugg_addr = q.sugg_addr;
  o->sugg_port = r->ext_port;
  o->remote_addr = q.raddr;
  o->remote_port = r->remote_port;
  // Capped like the run in map_new_nolock, whose 256 ports are also the size of kickout_nolock's
  // table.
  o->ports_asked = r->portset_count > 256 ? 256 : r->portset_count;
  o->req_lifetime = q.lifetime;
  take_description(o, r);
}

int refuse(request& q, u32 nr, u8 res, u32 lifetime = 0) {
  count_req(q.st, q.map, nr);
  q.r->result = res;
  q.r->lifetime = lifetime;
  return 1;
}

// Finishes a new object: linked, armed, answered (by the upstream item's
// callback when there is an upstream server).
int grant_nolock(request& q, pcp44* o) {
  // Uses up the creator's reference on every way out. The object is linked and armed before the
  // item is started, because the queued ITEM_NEW does nothing for an object that is not linked.
  link_nolock(o);
  set_lifetime_nolock(o, q.lifetime);
  if (upstream_client(q)) {
    if (start_item_nolock(o) < 0) {
      // Undoes the link and the timer, whose reference goes with it; the put after it then drops
      // the creator's.
      end_nolock(o);
      put_nolock(o);
      return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
    }
    count(q.st, o, NEW_UPSTREAM);
    put_nolock(o);
    return consume(q.r);
  }
  count(q.st, o, NEW_LOCAL);
  // Without an armed expiry the object never stands: answered lifetime 0,
  // as a delete is, and never announced.
  answer_fill(q.r, o, RES_SUCCESS, left_of(o));
  if (o->lifetime)
    openport_notify_nolock(o, 0);
  else
    end_releasing_nolock(o);
  put_nolock(o);  // the timer's reference keeps it from here
  return 1;
}

// A connection still found by lookups: a flow that goes on.
bool carries_live_flow_nolock(const ipmasqmapping* m) {
  for (const ipmasqentry* e = m->use_head; e; e = e->use_next)
    if (e->marks & IPMASQ_EM_IN_TREE) return true;
  return false;
}

// The suggested ports are taken from their holders when every holder has a
// lower item-type priority than the request (an ownerless mapping 0) and
// none carries a live flow of another internal host: a request never
// steals another host's connection, it gets another port instead.
void kickout_nolock(request& q, be32 ext, u16 sport, u16 n) {
  const u32 prio = pcpitemtype2prio(q.r->item_type);
  pcp44* list = nullptr;
  {
    SpinLockBh g(&q.mod->lock);
    ipmasqmapping* found[256];
    u32 nfound = 0;
    // All or nothing: if one holder in the run may not be displaced, nfound goes back to 0 and no
    // port is taken, since part of a run would be of no use. The loop also stops at port 65535.
    for (u32 i = 0; i < n && sport + i <= 65535; i++) {
      ipmasqmapping* m = mapping_getopenbymasq_nolock(q.st, q.r->protocol, ext, u16(sport + i));
      // A mapping of the same host at the same offset is no rival: for internal 5000 onto external
      // 6000, a mapping from 5002 to 6002 already fits and stays.
      if (!m || (m->internal_addr == q.iaddr && m->internal_port == q.r->internal_port + i)) continue;
      if ((m->pcp_map ? pcpitemtype2prio(m->pcp_map->item_type) : 0) >= prio ||
          (m->internal_addr != q.iaddr && carries_live_flow_nolock(m))) {
        nfound = 0;
        break;
      }
      found[nfound++] = m;
    }
    for (u32 i = 0; i < nfound; i++) {
      ipmasqmapping* m = found[i];
      if (pcp44* owner = m->pcp_map) {
        // An owner with several ports in the run is found once for each of them, but must be
        // listed and referenced only once.
        if (owner == list || owner->kick_link) continue;
        owner->refcnt++;
        owner->kick_link = list ? list : owner;  // non-null while listed
        list = owner;
      } else {
        close_mapping_nolock(m);
        if (!atomic_read(&m->entries)) ipmasq_mapping_free_nolock(m);
      }
    }
    // The list's last link points to itself to mark it listed; end it.
    for (pcp44* o = list; o; o = o->kick_link)
      if (o->kick_link == o) {
        o->kick_link = nullptr;
        break;
      }
  }
  // Called after the NAT lock is released, because ending an object takes that lock again.
  kick_execute_nolock(list, KICKOUT_LOCAL);
}

// A fresh mapping its maker does not use: freed, or, while a packet path
// holds a pin on it, left to that pin's end (as a connection mapping).
void give_up_nolock(ipmasqmapping* x) {
  // '0' marks a mapping nobody has claimed since it was made. With any other letter it belongs to
  // someone else and is left alone.
  if (x->state_letter != '0') return;
  x->state_letter = 'I';
  if (!atomic_read(&x->entries)) ipmasq_mapping_free_nolock(x);
}

// A run of mappings for a port set, the first found by the allocator
// (which offers a shorter run when the whole one is not free: taken once).
// Under the PCP lock; the members are tied to the object by the caller.
ipmasqmapping* add_portset(request& q, be32 ext, u16 sport, u32 f, u16* n) {
  const pcp_item_cfg* r = q.r;
  // The allocator reads the wanted length from here and writes back the length it can offer, so
  // the caller's *n is kept apart until an offer is accepted.
  u16 want = *n;
  ipmasqmapping* m = ipmasq_mapping_add(q.mod, r->protocol, q.iaddr, r->internal_port, ext, sport, f, &want);
  // If 8 ports are wanted and 4 are offered, *n becomes 4 and the second call asks for those, so
  // the caller sees the shorter run. An offer below 2 would not be a set.
  if (!m && want >= 2 && want < *n) {
    *n = want;
    m = ipmasq_mapping_add(q.mod, r->protocol, q.iaddr, r->internal_port, ext, sport, f, &want);
  }
  if (!m) return nullptr;
  ipmasqmapping* last = m;
  bool ok = true;
  for (u32 i = 1; i < *n && ok; i++) {
    // The other members get fixed ports counted from the first: offset 2 maps internal 5002 to
    // masq_port + 2. The pair flag is dropped for them because their ports are already settled by
    // where the run starts.
    ipmasqmapping* x = ipmasq_mapping_add(q.mod, r->protocol, q.iaddr, u16(r->internal_port + i), ext,
                                          u16(m->masq_port + i), f & ~u32(IPMASQ_F_PORT_PAIR), nullptr);
    SpinLockBh g(&q.mod->lock);
    // The allocator may hand back a mapping that exists already. Only a fresh one without owner or
    // set may join; any other breaks the run.
    ok = x && !x->pcp_map && !x->portset_size && x != m && x->state_letter == '0';
    if (ok) {
      last->portset_next = x;
      last = x;
    }
  }
  SpinLockBh g(&q.mod->lock);
  if (!ok) {
    // Walks the members chained so far. The one that broke the run was not linked, so it is not
    // touched.
    for (ipmasqmapping* x = m; x;) {
      ipmasqmapping* next = x->portset_next;
      x->portset_next = nullptr;
      give_up_nolock(x);
      x = next;
    }
    return nullptr;
  }
  u16 i = 0;
  // Size and index are written only when the run is complete, so a broken run leaves no member
  // marked.
  for (ipmasqmapping* x = m; x; x = x->portset_next) {
    x->portset_size = *n;
    x->portset_index = i++;
  }
  return m;
}

// A new MAP object (PCP lock held by the caller).
int map_new_nolock(request& q) {
  pcp_item_cfg* r = q.r;
  ipmasq_state* st = q.st;
  const bool prefer_failure = r->flags & PCP_REQ_F_PREFER_FAILURE;
  if (q.kind == PCP44_KIND_PREFIX) {
    // A prefix is forwarded untranslated, so it must lie wholly within one of the networks
    // excluded from masquerading. Testing its first and last address is enough: a /24 passes when
    // both fall in the same listed /16.
    const be32 m = mask_of(q.plen);
    const u32 net = be32_to_cpu(q.iaddr) & be32_to_cpu(m), bc = net | ~be32_to_cpu(m);
    bool inside = false;
    for (ipmasq_nomasq_net* n = ipmasq_nomasq_first(st); n && !inside; n = ipmasq_nomasq_next(n)) {
      const u32 nm = be32_to_cpu(n->mask), nn = be32_to_cpu(n->network);
      inside = (net & nm) == nn && (bc & nm) == nn;
    }
    if (!inside) return refuse(q, NEW_ILLEGAL_PREFIX, RES_CANNOT_PROVIDE_EXTERNAL);
  }
  u32 mflags = 0;
  be32 ext = q.sugg_addr;
  if (ext == be32{} && q.dp->vpntype != 1 && q.dp->vpntype != 2)
    ext = masq_out_get_masqaddr_for_saddr(q.dp, q.iaddr, &mflags);
  u16 sport = r->ext_port;
  // A suggested port outside the pipe's permitted set is treated as no suggestion.
  if (sport && q.dp->port_restriction && !ipmasq_port_in_set(q.dp->port_restriction, sport)) sport = 0;
  // All-port and prefix objects need no NAT mapping; incoming packets find them through
  // pcp44_find_forward.
  if (q.kind != PCP44_KIND_PORT) {
    if (prefer_failure) return refuse(q, NEW_GLOBAL_UPNP, RES_CANNOT_PROVIDE_EXTERNAL);
    pcp44* o = alloc_object(q.mod, st);
    if (!o) return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
    take_request(o, q);
    if (merge_filters(o, r) < 0) {
      // The object was neither linked nor armed, so this drops the only reference and frees it.
      put_nolock(o);
      return refuse(q, NEW_FILTER_FAIL, RES_EXCESSIVE_REMOTE_PEERS);
    }
    // A prefix keeps its addresses outside as well, hence the internal one serves as the external.
    o->ext_addr = q.kind == PCP44_KIND_PREFIX ? q.iaddr : ext;
    return grant_nolock(q, o);
  }
  u16 n = r->portset_count > 1 ? u16(r->portset_count > 256 ? 256 : r->portset_count) : 1;
  // Done before the search below, so that the suggested ports may already be free when the
  // allocator is asked. It must also run without the NAT lock, which it takes itself.
  if (sport) kickout_nolock(q, ext, sport, n);
  ipmasqmapping* m = nullptr;
  {
    SpinLockBh g(&q.mod->lock);
    // The other ports of a run: mappings only connections use give way,
    // any other makes the run unavailable.
    for (u32 i = 1; i < n; i++) {
      ipmasqmapping* y = mapping_getopenbysrc_nolock(st, r->protocol, q.iaddr, u16(r->internal_port + i), ext, 0);
      if (!y) continue;
      if (y->pcp_map || y->state_letter != 'I') return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
      close_mapping_nolock(y);
      if (!atomic_read(&y->entries)) ipmasq_mapping_free_nolock(y);
    }
    ipmasqmapping* x = mapping_getopenbysrc_nolock(st, r->protocol, q.iaddr, r->internal_port, ext, 0);
    // A mapping only connections use gives way: they end, the forward
    // gets a mapping of its own.
    if (x && !x->pcp_map && x->state_letter == 'I') {
      close_mapping_nolock(x);
      if (!atomic_read(&x->entries)) ipmasq_mapping_free_nolock(x);
      x = nullptr;
    }
    if (x) {
      // lookup_nolock finds a port set by its first internal port only. A request for 5002 inside
      // another object's set from 5000 to 5003 therefore arrives here, and is answered from that
      // object without changing it.
      if (x->pcp_map) {
        pcp44* other = x->pcp_map;
        const u32 t = left_of(other);
        if (prefer_failure && suggests_other(q, other))
          return refuse(q, NEW_OTHER_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL);
        count_req(st, true, NEW_OTHER_OK);
        answer_fill(r, other, RES_SUCCESS, t);
        return 1;
      }
      // A single mapping that exists already cannot be widened into a run.
      if (n > 1) return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
      if (prefer_failure && ((q.sugg_addr != be32{} && q.sugg_addr != x->masq_addr) || (sport && sport != x->masq_port)))
        return refuse(q, NEW_EXISTS_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL);
      if ((q.sugg_addr != be32{} && q.sugg_addr != x->masq_addr) || (sport && sport != x->masq_port))
        count_req(st, true, NEW_EXISTS_OTHER);
      // What is left is a mapping in use but without a MAP owner, for example one held by PEER
      // objects. It is taken over together with its external port.
      m = x;
    }
  }
  if (!m) {
    if (prefer_failure && q.sugg_addr != be32{} && q.sugg_addr != ext)
      return refuse(q, NEW_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL);
    const u32 f = (mflags & IPMASQ_F_PORT_RESTRICTED) | IPMASQ_F_INBOUND;
    const u32 fs = f | ((r->flags & PCP_REQ_F_PARITY) ? u32(IPMASQ_F_PORT_PAIR) : 0u);
    if (n > 1) {
      if (sport) m = add_portset(q, ext, sport, fs, &n);
      if (!m && (!sport || !prefer_failure)) m = add_portset(q, ext, 0, fs, &n);
    } else if (sport) m = ipmasq_mapping_add(q.mod, r->protocol, q.iaddr, r->internal_port, ext, sport, f, nullptr);
    // The second try leaves the port open. It is skipped when the client named a port and prefers
    // a failure to a different one.
    if (n == 1 && !m && (!sport || !prefer_failure))
      m = ipmasq_mapping_add(q.mod, r->protocol, q.iaddr, r->internal_port, ext, 0, f, nullptr);
    if (!m)
      return prefer_failure ? refuse(q, NEW_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL)
                            : refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
    if (sport && m->masq_port != sport) count_req(st, true, NEW_OTHER);
  }
  pcp44* o = alloc_object(q.mod, st);
  if (!o) {
    SpinLockBh g(&q.mod->lock);
    // give_up_nolock acts on fresh mappings only, so a mapping that was taken over rather than
    // made here keeps its state.
    for (ipmasqmapping* x = m; x;) {
      ipmasqmapping* next = x->portset_next;
      x->portset_next = nullptr;
      x->portset_size = 0;
      give_up_nolock(x);
      x = next;
    }
    return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
  }
  take_request(o, q);
  {
    // Owner and state change under the NAT lock because the receive path follows a mapping to its
    // owner there.
    SpinLockBh g(&q.mod->lock);
    o->mapping = m;
    for (ipmasqmapping* x = m; x; x = x->portset_next) {
      x->pcp_map = o;
      x->state_letter = 'M';
    }
    o->ext_addr = m->masq_addr;
    o->ext_port = m->masq_port;
    if (n > 1) {
      o->ports_granted = n;
      o->first_granted = m->masq_port;
      // Set only now because take_request has overwritten the flags.
      if (r->flags & PCP_REQ_F_PARITY) o->flags |= PCP44_CF_PARITY_GRANTED;
    }
  }
  if (merge_filters(o, r) < 0) {
    // The last reference goes, and release_nat_nolock hands the mappings just claimed back to the
    // NAT.
    put_nolock(o);
    return refuse(q, NEW_FILTER_FAIL, RES_EXCESSIVE_REMOTE_PEERS);
  }
  return grant_nolock(q, o);
}

// A new PEER object (PCP lock held by the caller).
int peer_new_nolock(request& q) {
  pcp_item_cfg* r = q.r;
  const bool prefer_failure = r->flags & PCP_REQ_F_PREFER_FAILURE;
  u32 mflags = 0;
  const be32 ext = masq_out_get_masqaddr_for_saddr(q.dp, q.iaddr, &mflags);
  // An existing flow is used as it is; a new entry is made only if there is none. Both calls leave
  // a reference here, which every failing path below has to give back.
  ipmasqentry* e = ipmasq_out_get(q.mod, r->protocol, q.iaddr, r->internal_port, q.raddr, r->remote_port);
  if (!e)
    e = ipmasq_new(q.mod, r->protocol, q.iaddr, r->internal_port, q.raddr, r->remote_port, ext, 0,
                   mflags & IPMASQ_F_PORT_RESTRICTED, nullptr);
  if (!e)
    return prefer_failure ? refuse(q, NEW_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL)
                          : refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
  const be32 sugg = q.sugg_addr != be32{} ? q.sugg_addr : ext;
  // An existing flow cannot move to another external address, so a client that prefers failure is
  // refused when the address differs from its wish.
  if (prefer_failure && e->masq_addr != sugg) {
    ipmasq_put(e);
    return refuse(q, NEW_OTHER_NO_EXTERNAL, RES_CANNOT_PROVIDE_EXTERNAL);
  }
  pcp44* o = alloc_object(q.mod, q.st);
  if (!o) {
    ipmasq_put(e);
    return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
  }
  take_request(o, q);
  o->ext_addr = e->masq_addr;
  o->ext_port = e->mapping_masq_port;
  {
    SpinLockBh g(&q.mod->lock);
    // One entry can follow the lifetime of one object only. The check and the claim below share
    // one hold of the NAT lock, so two requests cannot both take the entry.
    if (e->pcp) {
      // Another PEER object keeps this flow already.
      dpenv_cache_free(&ipmasq_cache_pcp44, o);
      ipmasq_put_nolock(e);
      return refuse(q, NEW_NO_RESOURCES, RES_NO_RESOURCES);
    }
    // The object keeps the lookup's reference: the entry lives while it
    // points to it, and its expiry follows the object's lifetime.
    e->pcp = o;
    o->entry = e;
    if (ipmasqmapping* m = e->mapping) {
      // Counted so that release_nat_nolock can tell when the last PEER object leaves. A MAP
      // owner's 'M' is not replaced by 'P'.
      m->pcp_peers++;
      if (m->state_letter != 'M') m->state_letter = 'P';
    }
    // The entry's own expiry reads the object's time left.
    ipmasq_set_expire_nolock(e, s32(q.lifetime));
  }
  return grant_nolock(q, o);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces.

const char* pcpcnt_name(u32 nr) { return nr < 43 ? kCounterNames[nr] : "???"; }

u32 pcp44_counter(const ipmasq_state* st, bool map, u32 nr) {
  return nr < PCP44_COUNTERS ? st->pcp_cnt[map ? 0 : 1][nr].load() : 0;
}

// The NAT's entry expiry reads this under the instance lock only.
u32 pcp44_lifetime_left(const pcp44* rec) {
  // Does not look at the lifetime field, which only the PCP lock protects. A stopped expiry still
  // reads as 0, because set_lifetime_nolock moves end_second to the current time.
  const u32 now = ctimer_elapsedsecs();
  const u32 end = __atomic_load_n(&rec->end_second, __ATOMIC_RELAXED);
  return s32(end - now) > 0 ? end - now : 0;
}

// Without filters every remote host is admitted; otherwise one match is enough. A filter for a /24
// with port 0 admits each host in that network from whatever port it uses.
bool pcp44_admits_nolock(const pcp44* rec, be32 saddr, u16 sport) {
  if (!rec->nfilters) return true;
  const u32 n = rec->nfilters < PCP44_FILTERS ? rec->nfilters : PCP44_FILTERS;
  for (u32 i = 0; i < n; i++) {
    const pcp44_filter& f = rec->filter[i];
    if (band(saddr, f.mask) == band(f.addr, f.mask) && (f.port == 0 || f.port == sport)) return true;
  }
  return false;
}

const char* pcp44_description(const pcp44* rec) { return rec ? rec->description : nullptr; }

void pcp44_hold(pcp44* rec) {
  SpinLockBh g(rec->lock);
  rec->refcnt++;
}

// Takes the PCP lock and, when this is the last reference, the NAT lock inside it, so the caller
// may hold neither. The PCP lock belongs to the ipmasq_state and not to the object, and can still
// be released after the object is freed.
void pcp44_put(pcp44* rec) {
  SpinLockBh g(rec->lock);
  put_nolock(rec);
}

// The caller must hold a reference, since secs 0 drops the one that belongs to the timer.
void pcp44_set_lifetime(pcp44* rec, u32 secs) {
  SpinLockBh g(rec->lock);
  set_lifetime_nolock(rec, secs);
}

// Returns 1 with the answer in r, which stays the caller's, or 0 when r has been freed and the
// answer comes later. The form and the permission are checked without a lock, then the lookup and
// the change happen in one hold of the PCP lock, so two equal requests cannot both create an
// object.
int dp_pcp44_request(datapipe* dp, pcp_item_cfg* r) {
  ipmasq_state* st = ipmasq_state_of(dp);
  dpmod* mod = st ? st->instance : nullptr;
  if (!mod) {
    dpenv_errmsg("dp_pcp44_request: ipmasq module not attached");
    r->result = RES_NETWORK_FAILURE;
    r->lifetime = 0;
    return 1;
  }
  const u8 p = r->protocol;
  const u16 P = r->internal_port;
  const u32 N = r->portset_count;
  request q{dp, mod, st, r, r->opcode == PCP_OPCODE_MAP, {}, {}, {}, 0, PCP44_KIND_PORT, 0};
  auto malformed = [&] {
    r->result = RES_MALFORMED;
    return 1;
  };
  // ICMP and ICMPv6 have no ports that could be forwarded.
  if (p == 1 || p == 58) {
    r->result = RES_UNSUPP_PROTOCOL;
    return 1;
  }
  if (has_ports(p)) {
    // With a port, the set must end by 65535: from 65530, 6 ports fit and 7 do not. Port 0 is
    // accepted only as "all ports", which the client marks with a set size of 65535.
    if (P ? (N >= 2 && P + N - 1 > 65535) : N != 65535) return malformed();
    if (!P) q.kind = PCP44_KIND_ALLPORTS;
  } else if (p == 0) {
    // Protocol 0 stands for all protocols, so a port number would have no meaning.
    if (P) return malformed();
    q.kind = PCP44_KIND_ALLPORTS;
  } else if (P || r->ext_port || N) {
    return malformed();
  }
  if (r->opcode != PCP_OPCODE_MAP && r->opcode != PCP_OPCODE_PEER) {
    r->result = RES_UNSUPP_OPCODE;
    return 1;
  }
  if (q.map) {
    // A deletion cannot set filters at the same time.
    if (r->lifetime == 0 && r->nfilters) return malformed();
    if (r->prefixlen) {
      // 97 to 127 are the IPv4 lengths 1 to 31, so 120 gives a plen of 24. A prefix covers whole
      // hosts and therefore goes only with protocol 0 and without ports.
      if (r->prefixlen < 97 || r->prefixlen > 127 || p != 0 || P || r->ext_port) return malformed();
      q.kind = PCP44_KIND_PREFIX;
      q.plen = u8(r->prefixlen - 96);
    }
  } else if (r->nfilters || r->prefixlen || N) {
    return malformed();
  }
  if (r->nfilters > PCP_NL_MAX_FILTERS + 1) return malformed();
  // Checked here because v4_of would turn any other address into a wrong IPv4 one.
  if (!is_mapped(r->client_addr)) return malformed();
  const be32 client = v4_of(r->client_addr);
  if (r->flags & PCP_REQ_F_THIRD_PARTY)
    q.iaddr = v4_of(r->third_party_addr);
  else if (r->flags & PCP_REQ_F_ROUTER)
    q.iaddr = dp->rcv4.ipaddr;
  else
    q.iaddr = client;
  // A LAN host asks for itself only: a mapping for another host, or for
  // the router's own addresses (which would expose the router), is no
  // client's right. The server marks the router's own requests.
  if (q.iaddr != client && !(r->flags & PCP_REQ_F_ROUTER)) {
    r->result = RES_NOT_AUTHORIZED;
    r->lifetime = 0;
    return 1;
  }
  if (!(r->flags & PCP_REQ_F_ROUTER) && is_router_addr(dp, q.iaddr)) {
    r->result = RES_NOT_AUTHORIZED;
    r->lifetime = 0;
    return 1;
  }
  // Masked only after the permission checks, which compare the host's full address. From here on
  // the network address is the key that lookup_nolock and the forward searches compare with.
  if (q.plen) q.iaddr = band(q.iaddr, mask_of(q.plen));
  q.sugg_addr = v4_of(r->ext_addr);
  q.raddr = v4_of(r->remote_addr);
  q.lifetime = r->lifetime > PCP44_MAX_LIFETIME ? PCP44_MAX_LIFETIME : r->lifetime;

  int rc;
  {
    SpinLockBh g(&st->pcp_lock);
    if (pcp44* o = lookup_nolock(q)) {
      // found_nolock may end the object and then still read it, so this reference has to outlast
      // the call.
      o->refcnt++;
      rc = found_nolock(q, o);
      put_nolock(o);
    } else if (q.lifetime == 0) {
      // Deleting something that does not exist succeeds, so a client that lost the answer to its
      // deletion can repeat it.
      rc = refuse(q, NEW_DELETE, RES_SUCCESS);
    } else if (!dpmod_isconnected(mod)) {
      rc = refuse(q, NEW_NETWORK_FAILURE, RES_NETWORK_FAILURE);
    } else {
      rc = q.map ? map_new_nolock(q) : peer_new_nolock(q);
    }
  }
  // Runs the calls queued above now that the PCP lock is free.
  pcp44_run_calls(st);
  return rc;
}

void (*pcp44_answer_hook)(pcp_item_cfg* rec) = nullptr;

int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) = nullptr;

int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) {
  if (pcp44_forward_hook) return pcp44_forward_hook(dp, protocol, iaddr, iport);
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st || !st->instance) return 0;
  SpinLockBh g(&st->pcp_lock);
  {
    SpinLockBh n(&st->instance->lock);
    // An open mapping for the port settles the question, with or without a PCP owner. The prefix
    // list is searched only when there is none.
    if (ipmasqmapping* m = mapping_getopenbysrc_nolock(st, protocol, iaddr, iport, be32{}, 0))
      return m->pcp_map ? 1 : 0;
  }
  // internal_addr is the masked network address for a prefix and a single host otherwise, so
  // masking one side is enough.
  for (pcp44* o = st->pcp_prefix; o; o = o->link)
    if ((o->protocol == 0 || o->protocol == protocol) && band(iaddr, o->netmask) == o->internal_addr) return 1;
  return 0;
}

int dp_pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 addr, u16 port) {
  return pcp44_forward_for_internal_exists(dp, protocol, addr, port);
}

// The object comes back with a reference, which the caller must return with pcp44_put. A null
// result means that no all-port or prefix forward admits the packet.
pcp44* pcp44_find_forward(ipmasq_state* st, u8 protocol, be32 daddr, be32 saddr, u16 sport) {
  if (!st) return nullptr;
  // A prefix holds the router's own host-side address too: that one is
  // never opened (an all-port object's address is the masquerading one).
  if (daddr != be32{} && daddr == st->dp->rcv4.ipaddr) return nullptr;
  SpinLockBh g(&st->pcp_lock);
  for (pcp44* o = st->pcp_prefix; o; o = o->link) {
    if ((o->protocol && o->protocol != protocol) || band(daddr, o->netmask) != band(o->ext_addr, o->netmask)) continue;
    bool ok = o->nfilters == 0;
    for (u32 i = 0; i < o->nfilters && !ok; i++) {
      const pcp44_filter& f = o->filter[i];
      ok = band(saddr, f.mask) == band(f.addr, f.mask) && (f.port == 0 || f.port == sport);
    }
    // A filter that turns the sender away does not end the search; a later object in the list may
    // admit it.
    if (!ok) continue;
    o->refcnt++;
    return o;
  }
  return nullptr;
}

namespace {
// Every object off the lookups, with `tell` its client answered 7 and its
// open port reported gone.
void end_all_nolock(ipmasq_state* st, bool tell) {
  auto take = [&](pcp44* o) {
    // Each pass unlinks the head of a list, which is what ends the two while loops below. The
    // reference keeps the object readable until the answer and the delete call are made.
    o->refcnt++;
    unlink_nolock(o);
    if (tell) openport_notify_nolock(o, 2);
    end_nolock(o);
    if (tell && !(o->stflags & PCP44_SF_TOLD)) notify_change(o, 0, RES_NETWORK_FAILURE);
    // TOLD makes this the last word to the client: item callbacks that run later see the mark and
    // send nothing more.
    o->stflags |= PCP44_SF_TOLD;
    // At detach the context's destroy ends the items.
    if (tell && has_item(o)) queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE);
    put_nolock(o);
  };
  while (pcp44* o = st->pcp_prefix) take(o);
  for (pcp44*& head : st->pcp_hash)
    while (pcp44* o = head) take(o);
}
}  // namespace

void pcp44_flush(ipmasq_state* st) {
  {
    SpinLockBh g(&st->pcp_lock);
    end_all_nolock(st, true);
  }
  pcp44_run_calls(st);
}

// Takes no lock and runs no queued calls, sends no answers and queues no item deletions.
void pcp44_release_all(ipmasq_state* st) { end_all_nolock(st, false); }

// A MAP object follows the pipe's new masquerade address; a PEER flow
// cannot, and ends.
void pcp44_ipaddrs_changed(ipmasq_state* st, u32) {
  SpinLockBh g(&st->pcp_lock);
  dpmod* mod = st->instance;
  for (pcp44*& head : st->pcp_hash) {
    for (pcp44** pp = &head; *pp;) {
      pcp44* o = *pp;
      u32 f = 0;
      const be32 now = masq_out_get_masqaddr_for_saddr(mod->dp, o->internal_addr, &f);
      // While the pipe has no address there is nothing to move to, so the object keeps its old one
      // until a later change.
      if (now == be32{} || now == o->ext_addr) {
        pp = &o->link;
        continue;
      }
      if (!(o->flags & PCP44_CF_MAP) || !o->mapping) {
        // end_nolock may drop the timer's reference, and the object is still needed for the
        // answer.
        o->refcnt++;
        end_nolock(o);  // unlinks: *pp is the next object now
        notify_change(o, 0, RES_NETWORK_FAILURE);
        o->stflags |= PCP44_SF_TOLD;
        if (has_item(o)) queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE);
        put_nolock(o);
        continue;
      }
      {
        SpinLockBh n(&mod->lock);
        // Mappings are looked up by their masquerade address, so each leaves the hash before the
        // address changes and enters it again under the new one.
        each_mapping(o, [now](ipmasqmapping* m) {
          ipmasq_mapping_unhash_nolock(m);
          m->masq_addr = now;
          mapping_hash_nolock(m);
        });
      }
      o->ext_addr = now;
      // Unasked, the client learns the new external address with the time it still has; the
      // lifetime is not extended.
      notify_change(o, left_of(o), RES_SUCCESS);
      // The pipe's address is the internal endpoint of the upstream item, so the item has to be
      // given the new one.
      if (has_item(o))
        queue_item_call_nolock(o, PCP44_CALL_ITEM_SET_INTERNAL);
      else
        openport_notify_nolock(o, 0);
      pp = &o->link;
    }
  }
}

// A caller may bring its own record, allocated in advance, when the call must not fail for lack of
// memory once other steps are done; the queue then owns it. Needs the PCP lock.
void pcp44_queue_call_nolock(ipmasq_state* st, pcp44_call_op op, pcpcctx* ctx, pcp44_call* rec) {
  if (!ctx) return;
  if (!rec) rec = static_cast<pcp44_call*>(dpmod_malloc(st->instance, sizeof *rec));
  if (!rec) {
    dpmod_errmsg(st->instance, "pcp44: no memory for a client call (%u)", op);
    return;
  }
  rec->next = nullptr;
  rec->op = op;
  rec->ctx = ctx;
  // queue_item_call_nolock fills in the object and argument after this returns. That works because
  // the PCP lock is held throughout, and the runner cannot take the record before it is released.
  rec->obj = nullptr;
  rec->arg = 0;
  // pcp44_run_calls takes records off the head without touching the tail, so on an empty queue the
  // tail may point into a freed record and must be set anew.
  if (!st->pcp_calls) st->pcp_calls_tail = &st->pcp_calls;
  *st->pcp_calls_tail = rec;
  st->pcp_calls_tail = &rec->next;
  // Paths that cannot run the queue themselves (the library's callbacks
  // hold the context lock) leave it to the tasklet.
  tasklet_schedule(&st->pcp_calls_tasklet);
}

namespace {

void queue_item_call_nolock(pcp44* o, pcp44_call_op op, u32 arg) {
  ipmasq_state* st = o->st;
  // A new item is made in the current context. Every other call goes to the context the item lives
  // in, which may be an old one waiting for its destroy.
  pcpcctx* ctx = op == PCP44_CALL_ITEM_NEW || !o->item_ctx ? st->pcpc : o->item_ctx;
  auto* rec = ctx ? static_cast<pcp44_call*>(dpmod_malloc(o->mod, sizeof(pcp44_call))) : nullptr;
  if (!rec) {
    if (ctx) dpmod_errmsg(o->mod, "pcp44: no memory for a client call (%u)", op);
    // Tells start_item_nolock that no item will be made.
    if (op == PCP44_CALL_ITEM_NEW) o->ustate = 0;
    return;
  }
  pcp44_queue_call_nolock(st, op, ctx, rec);
  // The queued call holds the object; pcp44_run_calls drops this reference once the call has run.
  o->refcnt++;
  rec->obj = o;
  rec->arg = arg;
}

u32 item_flags(const pcp44* o) {
  return ((o->flags & PCP44_CF_PREFER_FAILURE) ? PCPITEM_F_PREFER_FAILURE : 0) |
         ((o->flags & PCP44_CF_ONLY_LOCAL) ? PCPITEM_F_ONLY_LOCAL : 0) |
         ((o->flags & PCP44_CF_IGNORE_PROXY_ERRORS) ? PCPITEM_F_IGNORE_PROXY_ERRORS : 0);
}

// item_new asks this twice, before and after the library makes the item, because the PCP lock is
// released in between. The object may meanwhile have been deleted, unlinked or given its final
// answer.
bool wants_item(const pcp44* o) {
  return (o->ustate & PCP44_US_ITEM) && !o->item && o->req_lifetime && (o->flags & PCP44_CF_LINKED) &&
         !(o->stflags & PCP44_SF_TOLD);
}

// What an item is made from, copied under the PCP lock.
struct item_spec {
  bool map;
  u8 protocol, prefixlen, parity;
  be32 ext_addr, sugg_addr, remote_addr, client_addr;
  u16 ext_port, sugg_port, remote_port, ports;
  u32 lifetime, flags, filter_version, nfilters;
  pcp44_filter filter[PCP44_FILTERS];
  u8 nonce[12];
  char desc[PCP_NL_DESC_MAX + 1];
  u16 desc_len;
};

// Strings and filters are copied by value: once the PCP lock is released, a renewal may free the
// description or change the filters. A long description is cut to PCP_NL_DESC_MAX and closed with
// a zero.
void spec_of(const pcp44* o, item_spec* v) {
  v->map = o->flags & PCP44_CF_MAP;
  v->protocol = o->protocol;
  v->prefixlen = o->kind == PCP44_KIND_PREFIX ? o->ext_prefixlen : 0;
  v->parity = (o->flags & PCP44_CF_PARITY_GRANTED) ? 1 : 0;
  v->ext_addr = o->ext_addr;
  v->ext_port = o->ext_port;
  v->sugg_addr = o->sugg_addr;
  v->sugg_port = o->sugg_port;
  v->remote_addr = o->remote_addr;
  v->remote_port = o->remote_port;
  v->client_addr = o->client_addr;
  v->ports = o->ports_granted;
  v->lifetime = o->req_lifetime;
  v->flags = item_flags(o);
  v->filter_version = o->filter_version;
  v->nfilters = o->nfilters;
  memcpy(v->filter, o->filter, sizeof v->filter);
  memcpy(v->nonce, o->nonce, 12);
  v->desc_len = o->description ? u16(o->desc_len > PCP_NL_DESC_MAX ? PCP_NL_DESC_MAX : o->desc_len) : 0;
  if (v->desc_len) memcpy(v->desc, o->description, v->desc_len);
  v->desc[v->desc_len] = 0;
}

// The client's side of an item: what a renewal may have changed. Under
// the context lock.
void item_take_client(pcpitem* it, const item_spec& v) {
  pcpc_item_set_clientaddr_v4(it, v.client_addr);
  if (v.desc_len) pcpc_item_set_desc(it, v.desc, v.desc_len);
  if (v.map) {
    pcpc_item_set_wanted_external_v4(it, v.sugg_addr, v.sugg_port);
    // Filters are replaced as a set, and only when the versions differ, so a renewal without new
    // filters leaves the item's own in place.
    if (pcpc_item_get_filter_version(it) != v.filter_version) {
      pcpc_map_delete_all_filter(it);
      for (u32 i = 0; i < v.nfilters && i < PCP44_FILTERS; i++)
        pcpc_map44_add_filter(it, v.filter[i].port, v.filter[i].addr, v.filter[i].mask);
      pcpc_item_set_filter_version(it, v.filter_version);
    }
  }
}

void answer_and_end_nolock(pcp44* o, u8 result) {
  // The TOLD mark keeps this to one final answer, whichever of the ending paths comes first.
  if (!(o->stflags & PCP44_SF_TOLD)) notify_change(o, 0, result);
  o->stflags |= PCP44_SF_TOLD;
  end_releasing_nolock(o);
}

// Works in three steps: copy the object under the PCP lock, let the library allocate with no lock
// held, then take the context lock and the PCP lock inside it to tie the two together.
void item_new(ipmasq_state* st, pcp44* o, pcpcctx* ctx) {
  auto* v = static_cast<item_spec*>(dpmod_malloc(o->mod, sizeof(item_spec)));
  {
    SpinLockBh g(&st->pcp_lock);
    if (!wants_item(o)) {
      dpmod_free(o->mod, v);
      return;
    }
    // The memory is checked only after wants_item, because a failure must end the object and
    // answer a client that is still waiting.
    if (!v) {
      o->ustate = 0;
      answer_and_end_nolock(o, RES_NO_RESOURCES);
      return;
    }
    spec_of(o, v);
  }
  pcpitem* it = v->map ? pcpc_map44_alloc(ctx, v->protocol, v->ext_addr, v->ext_port, v->sugg_addr, v->sugg_port,
                                          v->lifetime, v->flags, pcp44item_complete, pcp44item_deleted)
                       : pcpc_peer44_alloc(ctx, v->protocol, v->ext_addr, v->ext_port, v->sugg_addr, v->sugg_port,
                                           v->remote_addr, v->remote_port, v->lifetime, v->flags,
                                           pcp44item_complete, pcp44item_deleted);
  SpinLockBh c(pcpc_lock_of(ctx));
  bool ok = it != nullptr;
  if (ok) {
    pcpc_item_set_nonce(it, v->nonce);
    item_take_client(it, *v);
    if (v->ports > 1 && pcpc_map_set_portrange(it, v->ports, v->parity) < 0) ok = false;
    if (v->prefixlen && pcpc_map_set_internal_prefixlen(it, v->prefixlen) < 0) ok = false;
  }
  bool activate = false;
  {
    SpinLockBh g(&st->pcp_lock);
    if (!ok) {
      o->ustate = 0;
      // Nobody needs an answer if the object has already been ended and its client told.
      if (!(o->stflags & PCP44_SF_TOLD)) {
        count(st, o, NEW_NO_RESOURCES);
        answer_and_end_nolock(o, RES_NO_RESOURCES);
      }
    } else if (wants_item(o)) {
      o->item = it;
      o->item_ctx = ctx;
      o->refcnt++;  // the item's
      // The item points to its object only when it was accepted. For an item that is dropped, the
      // callbacks find no object and return.
      pcpc_item_set_userdata(it, reinterpret_cast<uintptr_t>(o));
      activate = true;
    }
  }
  dpmod_free(o->mod, v);
  // The PCP lock is released by now, as it must be: activating or deleting the item can run its
  // callbacks, and those take that lock.
  if (!it) return;
  // Not wanted any more (or not usable): it goes without its object.
  if (activate)
    pcpc_item_activate(it);
  else
    pcpc_item_delete(it);
}

// The other item calls, under the context lock.
void item_call(ipmasq_state* st, pcp44_call* c) {
  pcp44* o = c->obj;
  if (c->op == PCP44_CALL_ITEM_NEW) {
    item_new(st, o, c->ctx);
    return;
  }
  SpinLockBh cg(pcpc_lock_of(c->ctx));
  pcpitem* it;
  // Only a renewal carries new client data. Without memory for the copy, the item is still renewed
  // with the data it has.
  item_spec* v = c->op == PCP44_CALL_ITEM_RENEW ? static_cast<item_spec*>(dpmod_malloc(o->mod, sizeof(item_spec)))
                                                : nullptr;
  be32 addr{};
  u16 port = 0;
  {
    SpinLockBh g(&st->pcp_lock);
    // The item must belong to the context whose lock is held here; an item of another context may
    // not be touched under it.
    it = o->item && o->item_ctx == c->ctx ? o->item : nullptr;
    if (!it) {
      // Ended before its item was made: the delete ends the object.
      if (c->op == PCP44_CALL_ITEM_DELETE || c->op == PCP44_CALL_ITEM_NETERR) {
        o->ustate = 0;
        // The low byte carries the result: 0x107 answers with 7, and 0x100 with success.
        if (c->arg & kAnswer)
          answer_and_end_nolock(o, u8(c->arg));
        else if (c->op == PCP44_CALL_ITEM_NETERR)
          answer_and_end_nolock(o, RES_NETWORK_FAILURE);
        else
          end_releasing_nolock(o);
      }
      dpmod_free(o->mod, v);
      return;
    }
    if (v) spec_of(o, v);
    // Copied while the PCP lock is held, for the SET_INTERNAL case that runs after its release.
    addr = o->ext_addr;
    port = o->ext_port;
  }
  // The item is already on its way out, and its deleted callback will finish the object.
  if (it->state == PCPITEM_DELETING || it->state == PCPITEM_FREEING) {
    dpmod_free(o->mod, v);
    return;
  }
  switch (c->op) {
    case PCP44_CALL_ITEM_DELETE:
      pcpc_item_delete(it);
      break;
    case PCP44_CALL_ITEM_RENEW:
      if (v) item_take_client(it, *v);
      // The argument is the lifetime to ask for. 0, as pcp44_ready_to_send passes it, keeps the
      // item's own.
      pcpc_item_renew(it, c->arg);
      break;
    case PCP44_CALL_ITEM_RETRANSMIT:
      pcpc_item_execute(it, 1, 0, 1);
      break;
    case PCP44_CALL_ITEM_NETERR:
      // The library's network error for this item alone (its own entry
      // point takes the context lock, held here).
      if (it->state == PCPITEM_DEACTIVATING)
        pcpc_item_complete(it, PCPRES_OK, 7);
      else if (it->state != PCPITEM_ALLOCATED)
        pcpc_item_complete(it, PCPRES_TIMEOUT, 7);
      break;
    case PCP44_CALL_ITEM_SET_INTERNAL:
      pcpc_item_set_internal_v4(it, addr, port);
      break;
    default:
      break;
  }
  dpmod_free(o->mod, v);
}

}  // namespace

// Runs the queued calls one at a time and in order, with no lock held between them. The caller may
// hold neither the PCP lock nor a context lock, since the calls take both.
void pcp44_run_calls(ipmasq_state* st) {
  dpmod* mod = st->instance;
  {
    SpinLockBh g(&st->pcp_lock);
    // One runner at a time keeps the order, which matters for a context's destroy behind its item
    // calls. Leaving loses nothing: the active runner looks at the queue again before it stops.
    if (st->pcp_calls_running || !st->pcp_calls) return;
    st->pcp_calls_running = true;
  }
  for (;;) {
    pcp44_call* c;
    {
      SpinLockBh g(&st->pcp_lock);
      c = st->pcp_calls;
      // The flag is cleared in the same hold of the lock that saw the empty queue, so no call can
      // slip in between unnoticed.
      if (!c) {
        st->pcp_calls_running = false;
        return;
      }
      st->pcp_calls = c->next;
    }
    switch (c->op) {
      case PCP44_CALL_UPDATE_CLIENT_ADDR:
        pcpc_update_client_addr(mod, c->ctx);
        break;
      case PCP44_CALL_DESTROY_CTX:
        pcpc_destroy(c->ctx);
        break;
      default:
        item_call(st, c);
        break;
    }
    // Drops the reference taken when the call was queued. This may be the object's last, so it
    // comes after the call.
    if (c->obj) pcp44_put(c->obj);
    dpmod_free(mod, c);
  }
}

// ---------------------------------------------------------------------------
// The upstream item's callbacks: the library runs them under the context
// lock; the PCP lock comes inside it.

namespace {

pcp44* object_of(pcpitem* it) { return reinterpret_cast<pcp44*>(pcpc_item_get_userdata(it)); }

// An upstream error the client asked to ignore: the object lives by the
// local mapping.
void handle_locally_nolock(pcp44* o) {
  o->stflags |= PCP44_SF_PROXY_ERROR_IGNORED;
  o->ustate &= u8(~PCP44_US_ACTIVE);
  // The upstream no longer provides an endpoint, so the mapping's own address and port are shown
  // again.
  if (o->mapping) {
    o->ext_addr = o->mapping->masq_addr;
    o->ext_port = o->mapping->masq_port;
  }
  // The lifetime is the one the client asked for, as there is no grant from the server to limit
  // it.
  set_lifetime_nolock(o, o->req_lifetime);
  notify_change(o, left_of(o), RES_SUCCESS);
  openport_notify_nolock(o, 0);
}

}  // namespace

void pcp44item_complete(pcpitem* it, u32 result, int) {
  pcp44* o = object_of(it);
  if (!o) return;
  SpinLockBh g(&o->st->pcp_lock);
  // Cleared even for an object that is already finished, since the server's request is closed
  // either way.
  o->ustate &= u8(~PCP44_US_PENDING);
  if (o->stflags & PCP44_SF_TOLD) return;
  if (result == PCPRES_OK) {
    u8 code = 0;
    u32 lt = 0;
    u8 a[16];
    u16 port = 0;
    pcpc_item_get_info_kernel(it, &code, &lt, a, &port);
    o->stflags &= u8(~PCP44_SF_PROXY_ERROR_IGNORED);
    // An answer that is not an IPv4-mapped address cannot be shown here, so the pipe's own address
    // stands in for it.
    o->up_addr = is_mapped(a) ? v4_of(a) : o->ext_addr;
    o->up_port = port;
    if (o->flags & PCP44_CF_MAP && o->ports_granted > 1) {
      u16 size = 0, first = 0;
      u8 parity = 0;
      pcpc_item_get_portset_kernel(it, &size, &first, &parity);
      // A size of 0 or 1 describes no set, and the locally granted run then stays as it is.
      // Otherwise the smaller run counts: with 8 local ports, 4 from the server give 4, and 16
      // still give 8.
      if (size > 1) {
        o->ports_granted = size > o->ports_granted ? o->ports_granted : size;
        o->first_granted = first;
        o->flags = u8(parity ? o->flags | PCP44_CF_PARITY_GRANTED : o->flags & ~PCP44_CF_PARITY_GRANTED);
      }
    }
    o->ustate |= PCP44_US_ACTIVE;
    // Starts the 10 seconds in which found_nolock answers renewals without asking the server
    // again.
    o->upstream_ok = ctimer_elapsedsecs();
    count(o->st, o, PROXY_OK);
    set_lifetime_nolock(o, lt > PCP44_MAX_LIFETIME ? PCP44_MAX_LIFETIME : lt);
    notify_change(o, left_of(o), code);
    openport_notify_nolock(o, 0);
    return;
  }
  if (o->flags & PCP44_CF_IGNORE_PROXY_ERRORS) {
    count(o->st, o, PROXY_ERROR_IGNORE);
    handle_locally_nolock(o);
    return;
  }
  count(o->st, o, PROXY_SHORT_ERROR);
  // An error must not go out as 0, which would mean success to the client, so a missing code
  // becomes a network failure.
  u8 code = it->last_result_code;
  if (!code) code = RES_NETWORK_FAILURE;
  // Reported before ACTIVE is cleared, so that the notice names the upstream endpoint that was
  // announced. The second report in answer_and_end_nolock then does nothing.
  openport_notify_nolock(o, 2);
  o->ustate &= u8(~PCP44_US_ACTIVE);
  // The object ends here; its item, left in error check by the library,
  // is deleted behind it (it holds a reference until its deleted callback).
  answer_and_end_nolock(o, code);
  queue_item_call_nolock(o, PCP44_CALL_ITEM_DELETE);
}

void pcp44item_deleted(pcpitem* it, u32 result) {
  pcp44* o = object_of(it);
  if (!o) return;
  SpinLockBh g(&o->st->pcp_lock);
  // Cleared first, so that calls still in the queue find no item and do not reach into freed
  // memory.
  o->item = nullptr;
  o->item_ctx = nullptr;
  o->ustate = 0;
  const bool port_object = o->kind == PCP44_KIND_PORT || !(o->flags & PCP44_CF_MAP);
  // The object was ended earlier and has no NAT record left, so at most the client's answer is
  // missing. All-port and prefix objects have no such record in the first place and must not be
  // judged by it.
  if (port_object && !o->mapping && !o->entry) {
    set_lifetime_nolock(o, 0);
    openport_notify_nolock(o, 2);
    if (!(o->stflags & PCP44_SF_TOLD)) notify_change(o, 0, RES_NETWORK_FAILURE);
    o->stflags |= PCP44_SF_TOLD;
  } else if (o->req_lifetime && (o->flags & PCP44_CF_IGNORE_PROXY_ERRORS) && result != PCPRES_SHUTDOWN &&
             !(o->stflags & PCP44_SF_TOLD)) {
    // A requested lifetime that is not 0 means that the client did not ask for this end, so the
    // object goes on without the server.
    count(o->st, o, PROXY_DELETE_ERROR_IGNORE);
    handle_locally_nolock(o);
  } else {
    // Stays at -1 when there is nobody to tell; TOLD is then set as well, and the 0 passed on
    // below is not sent.
    int code = -1;
    switch (result) {
      case PCPRES_OK:
        code = RES_SUCCESS;
        count(o->st, o, PROXY_DELETE_OK);
        break;
      case PCPRES_TIMEOUT:
      case PCPRES_RETRANSMIT_EXCEEDED:
        code = RES_NETWORK_FAILURE;
        count(o->st, o, PROXY_DELETE_TIMEOUT);
        break;
      case PCPRES_ERROR:
        code = it->last_result_code;
        count(o->st, o, PROXY_DELETE_LONG_ERROR);
        break;
      case PCPRES_RESOURCE_PROBLEM:
        code = RES_NO_RESOURCES;
        count(o->st, o, PROXY_DELETE_NO_RESOURCES);
        break;
      default:  // shutdown, lifetime exceeded: nobody to tell
        o->stflags |= PCP44_SF_TOLD;
        break;
    }
    answer_and_end_nolock(o, u8(code < 0 ? 0 : code));
  }
  put_nolock(o);  // the item's
}

void pcp44_addresses_changed(ipmasq_state* st) {
  {
    SpinLockBh g(&st->pcp_lock);
    // Queued ahead of the SET_INTERNAL calls that pcp44_ipaddrs_changed adds, so the context knows
    // its new address before its items are changed.
    pcp44_queue_call_nolock(st, PCP44_CALL_UPDATE_CLIENT_ADDR, st->pcpc);
  }
  pcp44_ipaddrs_changed(st, ctimer_elapsedsecs());
  pcp44_run_calls(st);
}

void pcp44_calls_tasklet(unsigned long arg) { pcp44_run_calls(reinterpret_cast<ipmasq_state*>(arg)); }

int dp_pcp44_set_pcpserver(datapipe* dp, be32 server) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st || !st->instance) {
    dpenv_errmsg("dp_pcp44_set_pcpserver: module not attached");
    return -1;
  }
  dpmod* mod = st->instance;
  {
    SpinLockBh g(&st->pcp_lock);
    // Nothing to do when the server is the same and its context exists, or when none is wanted and
    // none was set.
    if (st->pcp_server == server && (server == be32{} || st->pcpc)) return 0;
  }
  // The old context's destroy goes behind every call already queued for it.
  auto* rec = static_cast<pcp44_call*>(dpmod_malloc(mod, sizeof(pcp44_call)));
  if (!rec) {
    dpmod_errmsg(mod, "dp_pcp44_set_pcpserver: no memory, keep old pcpserver");
    return -1;
  }
  {
    SpinLockBh g(&st->pcp_lock);
    // Done while st->pcpc is still the old context, so the item deletions queued here are directed
    // at it and come before its destroy. The clients are told to ask again.
    end_all_nolock(st, true);
  }
  pcpcctx* ctx = nullptr;
  if (server != be32{}) {
    // Made without the PCP lock, because the context lock comes before that one.
    ctx = pcpc_create_ipv4(mod, server, PCP44_MAX_LIFETIME);
    if (!ctx) {
      dpmod_free(mod, rec);
      dpmod_errmsg(mod, "pcpc_create_ipv4() failed, keep old pcpserver");
      return -1;
    }
    pcpc_set_proxy_mode(ctx);
  }
  {
    SpinLockBh g(&st->pcp_lock);
    // Context and server address change in one hold of the lock, so readers see a matching pair.
    pcpcctx* old = st->pcpc;
    st->pcpc = ctx;
    st->pcp_server = server;
    if (old)
      pcp44_queue_call_nolock(st, PCP44_CALL_DESTROY_CTX, old, rec);
    else
      dpmod_free(mod, rec);
  }
  pcp44_run_calls(st);
  return 0;
}

// Existing ports are not announced on registration; dp_openport_v4_query lists them. A null
// function turns the notices off.
int dp_set_openport_v4_notifycb(datapipe* dp, dp_openport_v4_cb fn, void* arg) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st || !st->instance) return -1;
  SpinLockBh g(&st->pcp_lock);
  st->openport_cb = fn;
  st->openport_arg = arg;
  return 0;
}

int dp_openport_v4_query(datapipe* dp) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st || !st->instance) return 0;
  SpinLockBh g(&st->pcp_lock);
  // Kind 3 leaves the REPORTED mark alone, so a query does not change how the next change is
  // announced.
  auto report = [](pcp44* o) { openport_notify_nolock(o, 3); };
  for (pcp44* o = st->pcp_prefix; o; o = o->link) report(o);
  for (pcp44* head : st->pcp_hash)
    for (pcp44* o = head; o; o = o->link) report(o);
  return 0;
}

// ---------------------------------------------------------------------------
// Views.

namespace {
void show_counters(void* arg, cprocfs_print_fn print, void* pctx, bool map) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  // Counters at zero are not printed.
  for (u32 i = 0; i < PCP44_COUNTERS; i++)
    if (const u32 v = pcp44_counter(st, map, i)) print(pctx, "%-30s: %u\n", pcpcnt_name(i), v);
}
}  // namespace

void pcp44_show_mapcnt(void* arg, cprocfs_print_fn print, void* pctx) { show_counters(arg, print, pctx, true); }
void pcp44_show_peercnt(void* arg, cprocfs_print_fn print, void* pctx) { show_counters(arg, print, pctx, false); }

void pcp44_show_pcpserver(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  be32 a{};
  {
    SpinLockBh g(&st->pcp_lock);
    // Copied so that the printing below needs no lock.
    if (st->pcpc) a = st->pcp_server;
  }
  if (a == be32{}) return;
  char t[16];
  ipmasq_addr2str(a, t);
  print(pctx, "%s\n", t);
}

// The context's lines are printed with no PCP lock held (the context lock
// comes first); holding the call queue keeps its destroy waiting meanwhile.
void pcp44_show_pcpinfo(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  be32 a{};
  pcpcctx* ctx = nullptr;
  {
    SpinLockBh g(&st->pcp_lock);
    a = st->pcp_server;
    // Setting the flag makes this function the queue's runner, so no destroy can run while the
    // context is printed. If another runner is active, only the server line is shown.
    if (st->pcpc && !st->pcp_calls_running) {
      ctx = st->pcpc;
      st->pcp_calls_running = true;
    }
  }
  if (a != be32{}) {
    char t[16];
    ipmasq_addr2str(a, t);
    print(pctx, "PCP Server  : [%s]\n", t);
  }
  if (!ctx) return;
  pcpc_procfs_show_ctx(print, pctx, ctx);
  {
    SpinLockBh g(&st->pcp_lock);
    st->pcp_calls_running = false;
  }
  // Calls queued while the flag was set were left waiting and are run now.
  pcp44_run_calls(st);
}

void pcp44_show_openports(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  ipmasq_print_locked(&st->pcp_lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    auto line = [&](const pcp44* o) {
      // The same test as in openport_notify_nolock, so this view lists the ports that a query
      // would report.
      if (!(o->flags & PCP44_CF_MAP) || (has_item(o) && !upstream_stands(o))) return;
      char ia[16], ea[16];
      ipmasq_addr2str(o->internal_addr, ia);
      ipmasq_addr2str(shown_addr(o), ea);
      print(pctx, "%s %s %s", pcpitemtype2str(o->item_type), o->protocol ? ipproto2str(o->protocol) : "IP", ia);
      if (o->kind == PCP44_KIND_PREFIX)
        print(pctx, "/%d %s/%d", o->ext_prefixlen, ea, o->ext_prefixlen);
      else if (o->ports_asked > 1)
        print(pctx, " %u-%u %s %u-%u", o->internal_port, o->internal_port + o->ports_asked - 1u, ea, o->first_granted,
              o->first_granted + (o->ports_granted ? o->ports_granted - 1u : 0u));
      else
        print(pctx, " %u %s %u", o->internal_port, ea, shown_port(o));
      print(pctx, " \"%s\"\n", o->description ? o->description : "");
      if (o->nfilters) {
        print(pctx, "  allow-only-from");
        for (u32 i = 0; i < o->nfilters; i++) {
          char fa[16];
          ipmasq_addr2str(o->filter[i].addr, fa);
          // Masks come from mask_of and have their bits in one run, so counting them gives the
          // length back: 0xffffff00 has 24.
          print(pctx, " %s/%u", fa, u32(__builtin_popcount(be32_to_cpu(o->filter[i].mask))));
          if (o->filter[i].port) print(pctx, ":%u", o->filter[i].port);
        }
        print(pctx, "\n");
      }
    };
    for (pcp44* o = st->pcp_prefix; o; o = o->link) line(o);
    for (pcp44* head : st->pcp_hash)
      for (pcp44* o = head; o; o = o->link) line(o);
  });
}

namespace {

// Every object, prefix list first, then bucket by bucket.
template <typename F>
void each_object_nolock(ipmasq_state* st, F f) {
  // The link is read after f has run, so f must neither unlink nor free the object it is given.
  for (pcp44* o = st->pcp_prefix; o; o = o->link) f(o);
  for (pcp44* head : st->pcp_hash)
    for (pcp44* o = head; o; o = o->link) f(o);
}

void show_object(const pcp44* o, cprocfs_print_fn print, void* pctx) {
  char a[16], b[16];
  const bool map = o->flags & PCP44_CF_MAP;
  ipmasq_addr2str(o->internal_addr, a);
  print(pctx, "%s %s [%s]", map ? "MAP " : "PEER", o->protocol ? ipproto2str(o->protocol) : "IP", a);
  if (o->kind == PCP44_KIND_PREFIX)
    print(pctx, "/%d", o->ext_prefixlen);
  else
    print(pctx, ":%hu", o->internal_port);
  if (o->ports_asked > 1) print(pctx, " use %hu", o->ports_asked);
  // b is used for one address after another, so each has to be printed before the next is written
  // into it.
  ipmasq_addr2str(shown_addr(o), b);
  print(pctx, " => [%s]:%hu", b, shown_port(o));
  if (!map) {
    ipmasq_addr2str(o->remote_addr, b);
    print(pctx, " => [%s]:%hu", b, o->remote_port);
  }
  print(pctx, ", lifetime %lu secs", static_cast<unsigned long>(o->lifetime));
  // The timer, not the lifetime, tells whether an expiry is armed. An armed timer with no time
  // left is about to run.
  if (!o->timer)
    print(pctx, ", expire off\n");
  else if (const u32 left = left_of(o))
    print(pctx, ", expire in %lu secs\n", static_cast<unsigned long>(left));
  else
    print(pctx, ", expire now\n");
  ipmasq_addr2str(o->sugg_addr, b);
  print(pctx, "     wanted [%s]:%hu\n", b, o->sugg_port);
  print(pctx, "     uniqid %lu, cfgflags", static_cast<unsigned long>(o->uniqid));
  if (o->flags & PCP44_CF_PREFER_FAILURE) print(pctx, " prefer_failure");
  if (o->flags & PCP44_CF_ONLY_LOCAL) print(pctx, " only_local");
  if (o->flags & PCP44_CF_IGNORE_PROXY_ERRORS) print(pctx, " ignore_proxy_errors");
  if (o->stflags & PCP44_SF_PROXY_ERROR_IGNORED) print(pctx, ", stflags PROXY_ERROR_IGNORED");
  if (o->stflags & PCP44_SF_EXPOSED) print(pctx, ", exposed");
  if (o->kind == PCP44_KIND_PREFIX) print(pctx, ", prefix");
  if (!(o->flags & PCP44_CF_LINKED)) print(pctx, ", unlinked");
  print(pctx, "\n");
  print(pctx, "     nonce %08lx%08lx%08lx\n", static_cast<unsigned long>(get_be32(o->nonce)),
        static_cast<unsigned long>(get_be32(o->nonce + 4)), static_cast<unsigned long>(get_be32(o->nonce + 8)));
  if (o->description) print(pctx, "     desc \"%s\"\n", o->description);
  print(pctx, "     wanted_lifetime %lu lifetime %lu\n", static_cast<unsigned long>(o->req_lifetime),
        static_cast<unsigned long>(o->lifetime));
  ipmasq_addr2str(o->client_addr, b);
  print(pctx, "     pid %lu caddr [%s]\n", static_cast<unsigned long>(o->portid), b);
  if (map) {
    print(pctx, "     filter version %lu\n", static_cast<unsigned long>(o->filter_version));
    for (u32 i = 0; i < o->nfilters; i++) {
      ipmasq_addr2str(o->filter[i].addr, b);
      print(pctx, "     <= [%s]/%u port %hu\n", b, u32(__builtin_popcount(be32_to_cpu(o->filter[i].mask))),
            o->filter[i].port);
    }
  }
  if (o->ports_asked > 1) {
    const char* asked = (o->flags & PCP44_CF_PARITY) ? " parity" : "";
    const char* got = (o->flags & PCP44_CF_PARITY_GRANTED) ? " parity" : "";
    if (o->ports_granted != o->ports_asked || has_item(o))
      print(pctx, "     port set: wanted %u%s got %u%s (%u)\n", o->ports_asked, asked, o->ports_granted, got,
            o->first_granted);
    else
      print(pctx, "     port set: %u%s\n", o->ports_granted, got);
  }
}

}  // namespace

void pcp44_ready_to_send(ipmasq_state* st) {
  {
    SpinLockBh g(&st->pcp_lock);
    if (st->pcpc) {
      pcp44_queue_call_nolock(st, PCP44_CALL_UPDATE_CLIENT_ADDR, st->pcpc);
      each_object_nolock(st, [](pcp44* o) {
        // Only grants the server has confirmed need refreshing; an item still waiting for its
        // first answer has a request open.
        if (!has_item(o) || !(o->ustate & PCP44_US_ACTIVE)) return;
        // A client's renewal that arrives meanwhile then retransmits this request instead of
        // starting another.
        o->ustate |= PCP44_US_PENDING;
        queue_item_call_nolock(o, PCP44_CALL_ITEM_RENEW, 0);  // 0: the item's own lifetime
      });
    }
  }
  pcp44_run_calls(st);
  pcp_nl_generate_announce_ipv4();
}

void pcp44_show_objects(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  ipmasq_print_locked(&st->pcp_lock, print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    each_object_nolock(st, [&](const pcp44* o) { show_object(o, print, pctx); });
  });
}

// The items' texts need the context lock, which comes before the PCP lock;
// holding the call queue keeps the context from its destroy meanwhile.
void pcp44_show_items(void* arg, cprocfs_print_fn print, void* pctx) {
  ipmasq_state* st = ipmasq_state_of(static_cast<dpmod*>(arg)->dp);
  if (!st) return;
  pcpcctx* ctx = nullptr;
  {
    SpinLockBh g(&st->pcp_lock);
    // Nothing is printed while another runner has the queue, since it might be destroying this
    // context.
    if (st->pcpc && !st->pcp_calls_running) {
      ctx = st->pcpc;
      st->pcp_calls_running = true;
    }
  }
  if (!ctx) return;
  ipmasq_print_locked(pcpc_lock_of(ctx), print, pctx, [&](cprocfs_print_fn print, void* pctx) {
    SpinLockBh g(&st->pcp_lock);
    each_object_nolock(st, [&](const pcp44* o) {
      // Items made in another context are skipped, because the lock held here does not cover them.
      if (o->item && o->item_ctx == ctx) pcpc_procfs_show_item(print, pctx, o->item);
    });
  });
  {
    SpinLockBh g(&st->pcp_lock);
    st->pcp_calls_running = false;
  }
  // Runs what was queued while this function held the flag.
  pcp44_run_calls(st);
}
