// Masquerading ports: the eight per-protocol managers of a pipe, its port
// range, the port-set restriction of MAP/lw4o6 pipes, and the allocation of
// a mapping's port.
#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "ipv6/s46_portrestriction.h"
#include "rules/ipproto.h"
#include "support/ctimer.h"

// One throttle record for each manager index, shared by every pipe in the process. A report made
// for one pipe therefore also silences the same protocol on the others for the quiet period in
// out_of_ports.
ipmasq_outofctl outofctl[IPMASQ_PORTMNG];

// The result indexes outofctl, the state's portmng and each host's ports counters, and it must
// match the order of the names in ipmasq_portmng_name. Protocols without a case share slot 7, so
// 99 gives 7.
int ipmasq_portmng_index(u8 protocol) {
  switch (protocol) {
    case IPM_PROTO_TCP: return 0;
    case IPM_PROTO_UDP: return 1;
    case IPM_PROTO_UDPLITE: return 2;
    case IPM_PROTO_ICMP: return 3;
    case IPM_PROTO_GRE: return 4;
    case IPM_PROTO_DCCP: return 5;
    case IPM_PROTO_SCTP: return 6;
    default: return 7;
  }
}

const char* ipmasq_portmng_name(int index) {
  static const char* const names[IPMASQ_PORTMNG] = {"TCP", "UDP", "UDPLITE", "ICMP", "GREPPTP", "DCCP", "SCTP", "OTHER"};
  return index >= 0 && index < IPMASQ_PORTMNG ? names[index] : "OTHER";
}

// Steps one offset round the closed interval low to high and wraps at its end. An offset outside
// the interval restarts at the end where the walk begins: with 3 to 7 ascending, 7 gives 3 and so
// does 0xffff.
u32 nextportoffset(const ipmasq_portsearch* r, u32 offset) {
  const bool inside = offset >= r->low && offset <= r->high;
  if (r->ascending) return !inside || offset == r->high ? r->low : offset + 1;
  return !inside || offset == r->low ? r->high : offset - 1;
}

// Maps a dense search offset to a port. In a port set, the bits above the in-range part move up to
// make room for the set's own bits. With 4 ports a range, 8 set bits and set 0x5b, offset 0
// becomes v = 4, then 4 << 8 = 1024, plus 0x5b << 2 = 364, which is port 1388. Offset 4 starts the
// next range at 2412.
u16 ipmasq_offset2port(const ipmasq_state* st, const s46_port_restriction* pr, u32 offset) {
  if (!pr) return u16(st->portrange_start + offset);
  u32 v = offset;
  if (pr->start_port) v += pr->ports_per_range;  // the excluded low block
  return u16(((v & pr->highmask) << pr->psid_bits) | (v & pr->lowmask) | pr->psid_asmask);
}

// Both tests are needed, because ports of the excluded low block can carry the set's bits too: 364
// has the same set bits as 1388 and differs only in the block above them.
int ipmasq_port_in_set(const s46_port_restriction* pr, u16 port) {
  return port >= pr->start_port && (port & pr->psid_mask) == pr->psid_asmask;
}

// What a manager counts when it is full: the set's ports on a restricted
// pipe, else the range.
static u32 portmng_capacity(const ipmasq_state* st) {
  const s46_port_restriction* pr = st->dp->port_restriction;
  // portrange_end is exclusive, so the difference is the count itself: 65196 - 57000 = 8196.
  return pr ? pr->nports : u32(st->portrange_end - st->portrange_start);
}

// The mark 0xffff lies outside the search interval, so nextportoffset begins the next search at
// offset 0. Slots still held by mappings are not subtracted here; a later release would then lift
// freeports above nports, which is why dp_ipmasq_set_portrange first checks that all managers are
// full.
void ipmasq_portmng_reset(ipmasq_state* st, u32 nports) {
  for (ipmasq_portmng& m : st->portmng) {
    m.lastoffset = 0xffff;
    __atomic_store_n(&m.freeports, nports, __ATOMIC_RELAXED);
  }
}

// The count is kept in the pipe's NAT state even while there are no tables; existing managers are
// reset to it at once.
void ipmasq_init_portmng(dp_nat_state* nat, u32 nports) {
  nat->portmng_nports = nports;
  if (auto* st = static_cast<ipmasq_state*>(nat->tables)) ipmasq_portmng_reset(st, nports);
}

// Brings a requested count into the permitted span and logs any change: 0 selects the default of
// 8196, and 20000 is cut to 16384. A null mod sends the message to the environment's log instead
// of the instance's.
static u32 portrange_correct(u32 count, dpmod* mod) {
  u32 c = count;
  if (c == 0) c = IPMASQ_PORTS_DEFAULT;
  if (c > IPMASQ_PORTS_MAX) c = IPMASQ_PORTS_MAX;
  if (c != count) {
    if (mod)
      dpmod_infomsg(mod, "dp_ipmasq_set_portrange: range %d reset to %d", int(count), int(c));
    else
      dpenv_infomsg("dp_ipmasq_set_portrange: range %d reset to %d", int(count), int(c));
  }
  return c;
}

// Places the range as high as it fits, with its start rounded down to a full thousand. For 8196,
// 65535 - 8196 = 57339 gives 57000 to 65196. The count must already be limited, since the
// subtraction is unsigned; then the end cannot exceed 65535.
static void portrange_store(dp_nat_state* nat, u32 count, u16* start, u16* end) {
  *start = u16(((65535 - count) / 1000) * 1000);
  *end = u16(*start + count);
  // This copy lets dp_ipmasq_get_portrange answer while the pipe has no masquerading state.
  nat->portrange_low = *start;
  nat->portrange_high = *end;
}

// Takes a count already corrected by the caller. The range has to be stored before the managers
// are reset, because portmng_capacity reads it on an unrestricted pipe. On a restricted one the
// counters still follow the port set.
void ipmasq_portrange_apply(ipmasq_state* st, u32 count) {
  st->portcount = u16(count);
  portrange_store(&st->dp->nat, count, &st->portrange_start, &st->portrange_end);
  ipmasq_portmng_reset(st, portmng_capacity(st));
  st->dp->nat.portmng_nports = portmng_capacity(st);
}

// Returns 0 when the range is set or just remembered, and -1 when a manager has slots out. Without
// masquerading state the corrected range is written to the pipe alone.
int dp_ipmasq_set_portrange(datapipe* dp, u32 count) {
  ipmasq_state* st = ipmasq_state_of(dp);
  if (!st) {
    u16 s, e;
    portrange_store(&dp->nat, portrange_correct(count, nullptr), &s, &e);
    return 0;
  }
  dpmod* mod = st->instance;
  SpinLockBh g(&mod->lock);
  const u32 cap = portmng_capacity(st);
  // A counter below capacity means some mapping holds a slot counted against the old range.
  // Mappings on ports outside the range hold none and do not block the change.
  for (const ipmasq_portmng& m : st->portmng)
    if (m.freeports != cap) {
      dpmod_errmsg(mod, "ipmasq_set_portrange: range busy, keeping %d", int(st->portcount));
      return -1;
    }
  ipmasq_portrange_apply(st, portrange_correct(count, mod));
  return 0;
}

// Either pointer may be null. The live state takes precedence over the remembered range; if
// neither exists, the default range is computed with the same rounding as in portrange_store.
void dp_ipmasq_get_portrange(datapipe* dp, u16* start, u16* end) {
  u16 s = dp->nat.portrange_low, e = dp->nat.portrange_high;
  if (const ipmasq_state* st = ipmasq_state_of(dp)) {
    s = st->portrange_start;
    e = st->portrange_end;
  } else if (s == 0 && e == 0) {
    s = u16(((65535 - IPMASQ_PORTS_DEFAULT) / 1000) * 1000);
    e = u16(s + IPMASQ_PORTS_DEFAULT);
  }
  if (start) *start = s;
  if (end) *end = e;
}

// Counts each failure but logs at most one line per protocol slot in 300 seconds. The line carries
// the number of failures since the previous one: one report, four silent failures and a fifth
// after 302 seconds log "5 times".
void out_of_ports(dpmod* mod, const char* caller, u8 protocol) {
  ipmasq_outofctl& c = outofctl[ipmasq_portmng_index(protocol)];
  const u32 n = c.count.fetch_add(1) + 1;
  const u32 now = ctimer_elapsedsecs();
  const u32 last = c.lastreport.load();
  // Zero stands for "not reported yet". The unsigned difference stays correct when the seconds
  // counter wraps.
  if (last != 0 && now - last <= 300) return;
  dpmod_errmsg(mod, "%s: out of ports for %s (%lu times)", caller, ipproto2str(protocol), static_cast<unsigned long>(n));
  // Subtracting n instead of storing zero keeps failures that other callers added in the meantime.
  c.count.fetch_sub(n);
  // A report at second 0 is stored as 1, as 0 would read as no report at all.
  c.lastreport.store(now ? now : 1);
}

// Needs the lock held. The flag decides whether there is a slot to give back and is cleared at the
// end, so a second call changes nothing. Both the host's share and the manager's counter are
// corrected, mirroring the allocation.
void ipmasq_portmng_release_nolock(ipmasqmapping* m) {
  if (!(m->flags & IPMASQ_F_MANAGED_PORT)) return;
  const int idx = ipmasq_portmng_index(m->protocol);
  if (m->addrinfo && m->addrinfo->ports[idx]) m->addrinfo->ports[idx]--;
  // Read without the lock by the full test before an allocation.
  __atomic_fetch_add(&m->state->portmng[ipmasq_portmng_index(m->protocol)].freeports, 1, __ATOMIC_RELAXED);
  m->flags &= ~u32(IPMASQ_F_MANAGED_PORT);
}

// Tells whether a protocol's ports are drawn from a manager. GRE qualifies only when the caller
// flags a call port; protocols in the default case get a mapping without a slot.
static bool uses_manager(u8 protocol, u32 flags) {
  switch (protocol) {
    case IPM_PROTO_TCP:
    case IPM_PROTO_UDP:
    case IPM_PROTO_UDPLITE:
    case IPM_PROTO_ICMP:
    case IPM_PROTO_DCCP:
    case IPM_PROTO_SCTP: return true;
    case IPM_PROTO_GRE: return flags & IPMASQ_F_GRE_CALLPORT;
    default: return false;
  }
}

// For a mapping that is linked to its host but not yet hashed, hence no unhashing here. It must be
// unlinked before its memory goes back to the cache.
static void mapping_discard_nolock(ipmasqmapping* m) {
  addrinfo_unlink_nolock(m);
  dpenv_cache_free(&ipmasq_cache_mapping, m);
}

// An open mapping's port, or one a symmetric entry holds for its
// destination: either way another source answers on it.
static bool port_taken_nolock(ipmasq_state* st, u8 protocol, be32 maddr, u16 port) {
  return mapping_getopenbymasq_nolock(st, protocol, maddr, port) ||
         ipmasq_symport_taken_nolock(st, protocol, maddr, port);
}

// First of three steps, run without the lock: settles flags and ports and allocates the mapping
// into q. On -1 q is not filled in, so the later steps must not run.
int ipmasq_mapping_prepare(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u16 mport, u32 flags,
                           u16* nports, ipmasq_mapping_req* q) {
  datapipe* dp = mod->dp;
  ipmasq_state* st = ipmasq_state_of(dp);
  if (flags & IPMASQ_F_SYMMETRIC) dpmod_bugmsg(mod, "ipmasq_mapping_add: called for symmetric nat");
  const s46_port_restriction* pr = nullptr;
  if (flags & IPMASQ_F_PORT_RESTRICTED) {
    if (!dp->port_restriction) {
      dpmod_errmsg(mod, "ipmasq_mapping_add: port restriction flags set, but no configuration");
      flags &= ~u32(IPMASQ_F_PORT_RESTRICTED);
    } else {
      flags |= IPMASQ_F_PORTSET_ALLOC;
    }
  }
  if (flags & IPMASQ_F_PORTSET_ALLOC) pr = dp->port_restriction;
  const int idx = ipmasq_portmng_index(protocol);
  // The wanted run length: a nonzero *nports wins, otherwise 2 for a pair and 1 for a single port.
  u32 need = nports && *nports ? *nports : (flags & IPMASQ_F_PORT_PAIR) ? 2 : 1;
  // Consecutive ports of a set end with its range, so a longer run could not be found: with 4
  // ports a range, a wish for 8 becomes 4.
  if (pr && need > pr->ports_per_range) need = pr->ports_per_range;

  u32 mflags = flags & IPMASQ_MAPPING_FLAGS;
  if ((flags & IPMASQ_F_INTPORT_OPEN) && (flags & (IPMASQ_F_VPN | IPMASQ_F_KEEPADDR)))
    mflags |= IPMASQ_F_MASQPORT_FOLLOWS;
  if (flags & IPMASQ_F_PORT_PAIR) mflags |= IPMASQ_F_SAME_PARITY;
  const bool preserve = !((flags & IPMASQ_F_INTPORT_OPEN) && !(flags & (IPMASQ_F_VPN | IPMASQ_F_KEEPADDR)));

  bool managed = uses_manager(protocol, flags);
  // With the address kept, the public side equals the internal one and no port is searched for.
  if (mflags & IPMASQ_F_KEEPADDR) {
    managed = false;
    maddr = iaddr;
    mport = iport;
  } else if (!(mflags & IPMASQ_F_PORTSET_ALLOC) &&
             (mport || (mflags & (IPMASQ_F_FIXED_MASQPORT | IPMASQ_F_MASQPORT_FOLLOWS)))) {
    // The caller has fixed the port, so no slot is used. In a port set the manager stays in charge
    // and a given port is just the first candidate.
    managed = false;
  }
  if (!managed && (mflags & IPMASQ_F_MASQPORT_FOLLOWS) && !mport) mport = iport;
  // A full manager refuses before anything is allocated. Read without the
  // lock: the search under it checks again.
  if (managed && __atomic_load_n(&st->portmng[idx].freeports, __ATOMIC_RELAXED) == 0) {
    if (nports) *nports = 0;
    out_of_ports(mod, "ipmasq_mapping_add", protocol);
    return -1;
  }
  ipmasqmapping* m = ipmasq_mapping_alloc(mod, protocol, iaddr, iport, maddr, mflags);
  if (!m) return -1;
  *q = {.m = m, .pr = pr, .nports = nports, .flags = flags, .mflags = mflags, .need = need, .idx = idx,
        .iaddr = iaddr, .maddr = maddr, .iport = iport, .mport = mport, .protocol = protocol, .managed = managed,
        .preserve = preserve};
  return 0;
}

// Second step, called with the instance's lock held. It takes the mapping out of q, so from here
// on it is hashed or freed in this function. Messages are noted in q for ipmasq_mapping_add_done.
ipmasqmapping* ipmasq_mapping_add_nolock(dpmod* mod, ipmasq_mapping_req* q) {
  ipmasq_state* st = ipmasq_state_of(mod->dp);
  ipmasqmapping* m = q->m;
  q->m = nullptr;
  const u8 protocol = q->protocol;
  const be32 iaddr = q->iaddr, maddr = q->maddr;
  const u16 iport = q->iport;
  u16 mport = q->mport;
  u32 mflags = q->mflags;
  const s46_port_restriction* pr = q->pr;
  if (addrinfo_link_nolock(m, (q->flags & IPMASQ_F_INBOUND) ? 1 : 0) < 0) {
    // Linking failed, so the plain free is right; mapping_discard_nolock would unlink first.
    dpenv_cache_free(&ipmasq_cache_mapping, m);
    return nullptr;
  }
  if (!q->managed) {
    m->masq_port = mport;
    if (mport || (mflags & IPMASQ_F_FIXED_MASQPORT)) {
      if (ipmasqmapping* o = mapping_getopenbymasq_nolock(st, protocol, maddr, mport)) {
        mapping_discard_nolock(m);
        // Asking again for the same internal endpoint and public port yields the existing mapping;
        // another endpoint gets null, without an out-of-ports report.
        return o->internal_addr == iaddr && o->internal_port == iport ? o : nullptr;
      }
      if (ipmasq_symport_taken_nolock(st, protocol, maddr, mport)) {
        mapping_discard_nolock(m);
        return nullptr;
      }
    }
    atomic_inc(&st->mappings);
    mapping_hash_nolock(m);
    q->reported = ipmasq_addrinfo_count(m);
    q->report = true;
    return m;
  }
  ipmasq_portmng& mg = st->portmng[q->idx];
  // Port 0 is no port to preserve.
  if (q->preserve && iport && !mport && !(mflags & IPMASQ_F_FIXED_MASQPORT) &&
      (!pr || ipmasq_port_in_set(pr, iport))) {
    // The internal port becomes the first candidate of the search below. If it is taken, the
    // search moves on to the manager's offsets.
    mport = iport;
    mflags |= IPMASQ_F_FIXED_MASQPORT;
    m->flags = mflags;
  }
  const u32 n = pr ? pr->nports : st->portcount;
  const u32 need = q->need;
  // One internal host holds at most half of a manager's slots: no single
  // host can leave the others without ports.
  const bool share_full = m->addrinfo->ports[q->idx] >= (portmng_capacity(st) + 1) / 2;
  const ipmasq_portsearch r{n, 1, 0, n ? n - 1 : 0};
  u32 cursor = mg.lastoffset;
  u32 best_len = 0, best_cursor = 0;
  bool best_is_given = false;
  for (u32 i = 0; n && i < n; i++) {
    u32 cand;
    bool given = false;
    if (i == 0 && (mport || (mflags & IPMASQ_F_FIXED_MASQPORT))) {
      cand = mport;
      given = true;
    } else {
      cursor = nextportoffset(&r, cursor);
      cand = ipmasq_offset2port(st, pr, cursor);
    }
    // Parity is compared with the internal port, so for a pair from 5004 odd candidates are
    // skipped.
    if ((mflags & IPMASQ_F_SAME_PARITY) && (cand & 1) != (iport & 1u)) continue;
    if (port_taken_nolock(st, protocol, maddr, u16(cand))) continue;
    u32 run = 1;
    // Counts how many ports from cand on are free, stopping at need, at 65535 or where the port
    // set's range ends.
    while (run < need && cand + run < 65536 && (!pr || ipmasq_port_in_set(pr, u16(cand + run))) &&
           !port_taken_nolock(st, protocol, maddr, u16(cand + run)))
      run++;
    if (run < need) {
      // The strict comparison keeps the first of several equally long runs.
      if (run > best_len) {
        best_len = run;
        best_cursor = cursor;
        best_is_given = given;
      }
      continue;
    }
    // Repeats the unlocked test of ipmasq_mapping_prepare, as another allocation may have taken
    // the last slot since.
    if (mg.freeports == 0) break;
    if (!pr && (cand < st->portrange_start || cand >= st->portrange_end)) {
      // Outside the range (a preserved or given port): no slot taken.
    } else {
      // Tested only once a slot would really be used, so a host at its limit can still keep a
      // preserved port outside the range.
      if (share_full) {
        st->share_refused++;
        break;
      }
      // A whole run costs one slot, since a single mapping is made for its first port. The store
      // is atomic for the unlocked reader in ipmasq_mapping_prepare.
      __atomic_store_n(&mg.freeports, mg.freeports - 1, __ATOMIC_RELAXED);
      m->flags |= IPMASQ_F_MANAGED_PORT;
      m->addrinfo->ports[q->idx]++;
    }
    m->masq_port = u16(cand);
    atomic_inc(&st->mappings);
    mapping_hash_nolock(m);
    if (!given) mg.lastoffset = u16(cursor);
    q->reported = ipmasq_addrinfo_count(m);
    q->report = true;
    return m;
  }
  if (q->nports) {
    // The run found is offered: a retry with this count starts its search
    // at the run's first port.
    *q->nports = u16(best_len);
    if (best_len && !best_is_given) {
      // Steps back one offset because the next search advances before it tests. A run found at
      // offset 3 stores 2; one at offset 0 stores n - 1, which wraps to 0.
      const ipmasq_portsearch back{n, 0, 0, n - 1};
      mg.lastoffset = u16(nextportoffset(&back, best_cursor));
    }
  }
  mapping_discard_nolock(m);
  q->out_of_ports = true;
  return nullptr;
}

// Last step, without the lock, so that logging does not prolong it. A mapping still in q was not
// taken over by the second step and is freed here.
void ipmasq_mapping_add_done(dpmod* mod, ipmasq_mapping_req* q) {
  if (q->m) dpenv_cache_free(&ipmasq_cache_mapping, q->m);
  q->m = nullptr;
  if (q->out_of_ports) out_of_ports(mod, "ipmasq_mapping_add", q->protocol);
  // Only what was noted under the lock: the mapping may be gone by now.
  if (q->report)
    ipmasq_addrinfo_report(ipmasq_state_of(mod->dp), nullptr, q->reported, (q->flags & IPMASQ_F_INBOUND) ? 1 : 0,
                           q->iaddr);
}

ipmasqmapping* ipmasq_mapping_add(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u16 mport, u32 flags,
                                  u16* nports) {
  ipmasq_mapping_req q;
  if (ipmasq_mapping_prepare(mod, protocol, iaddr, iport, maddr, mport, flags, nports, &q) < 0) return nullptr;
  ipmasqmapping* answer;
  {
    SpinLockBh g(&mod->lock);
    answer = ipmasq_mapping_add_nolock(mod, &q);
  }
  ipmasq_mapping_add_done(mod, &q);
  return answer;
}

int ipmasq_out_saddr_is_port_restricted(datapipe* dp, be32 saddr) {
  if (!dp->port_restriction) return 0;
  u32 flags = 0;
  masq_out_get_masqaddr_for_saddr(dp, saddr, &flags);
  return (flags & IPMASQ_F_PORT_RESTRICTED) != 0;
}

// ---------------------------------------------------------------------------
// Texts.

void ipmasq_show_port_ranges(datapipe* dp, kmod_printfunc print, void* pctx) {
  const s46_port_restriction* pr = dp->port_restriction;
  if (!pr) {
    print(pctx, "0-65535\n");
    return;
  }
  s46_portrange r;
  // Range 0 is the excluded low block when start_port is set, so listing starts at 1; the loop
  // ends when no further range exists.
  for (u32 i = pr->start_port ? 1 : 0; s46_get_portrange(pr, &r, i) == 0; i++)
    print(pctx, "%u-%u\n", unsigned(r.first), unsigned(r.last));
}

void ipmasq_show_port_restriction(datapipe* dp, kmod_printfunc print, void* pctx) {
  if (dp->nat.mode != DP_NAT_MASQUERADING)
    print(pctx, "no masquerading, therefore no port restriction\n");
  else if (dp->port_restriction)
    s46_port_restriction_show(dp->port_restriction, print, pctx);
  else
    print(pctx, "no port restriction active\n");
}

void ipmasq_show_freeports(ipmasq_state* st, kmod_printfunc print, void* pctx) {
  for (int i = 0; i < IPMASQ_PORTMNG; i++) {
    const ipmasq_portmng& m = st->portmng[i];
    print(pctx, "FreePorts[%s]: %d, last offset: ", ipmasq_portmng_name(i), int(m.freeports));
    // 0xffff means that no search has stored an offset since the last reset.
    if (m.lastoffset == 0xffff)
      print(pctx, "-\n");
    else
      print(pctx, "%u\n", unsigned(m.lastoffset));
  }
}
