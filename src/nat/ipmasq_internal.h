// Shared by the NAT table's sources: caches, the lock check, helpers.
#pragma once

#include "datapipe/datapipe.h"
#include "datapipe/dpprint_locked.h"
#include "nat/ipmasq_entry.h"
#include "platform/slab.h"

extern dpenv_cache ipmasq_cache_entry, ipmasq_cache_mapping, ipmasq_cache_destination, ipmasq_cache_addrinfo,
    ipmasq_cache_appldata, ipmasq_cache_mcgroup, ipmasq_cache_mcsource, ipmasq_cache_pcp44, ipmasq_cache_espin;
// The class's nine caches in creation order, null-terminated.
extern dpenv_cache* const ipmasq_class_caches[];
void ipmasq_destination_free_nolock(ipmasq_state* st, ipmasqdestination* d);

// Entry lines of the views: short (under a mapping), destination (under a
// destination), full (the gateways' own views).
enum { IPMASQ_SHOW_SHORT, IPMASQ_SHOW_DESTINATION, IPMASQ_SHOW_FULL };
void ipmasq_show_entry(const ipmasqentry* e, int form, cprocfs_print_fn print, void* pctx, int depth);

// fn(entry) for every entry of the state, lock held: the internal-endpoint
// hash holds every mapping, symmetric ones too (the masquerading-endpoint
// hash has none of them). `fn` may release the entry it is given.
template <typename F>
void ipmasq_for_each_entry_nolock(ipmasq_state* st, F fn) {
  for (ipmasqmapping* head : st->srchash)
    for (ipmasqmapping* m = head; m; m = m->src_next)
      for (ipmasqentry* x = m->use_head; x;) {
        ipmasqentry* next = x->use_next;
        fn(x);
        x = next;
      }
}

// False, with the kernel warning "%s::%s(): not holding lock", when the
// instance lock is free.
bool ipmasq_check_lock(ipmasq_state* st, const char* fn);
// Count corrected to the limits, start and end derived, managers reset.
void ipmasq_portrange_apply(ipmasq_state* st, u32 count);
void ipmasq_addr2str(be32 a, char out[16]);
void ipmasq_addrinfo_report(ipmasq_state* st, const ipmasqaddrinfo* a, u32 count, u8 inbound, be32 addr);
u32 ipmasq_addrinfo_count(const ipmasqmapping* m);
void masq_tree_remove_nolock(ipmasqentry* e);
// Tree heights, -1 when a balance word or the order is wrong.
int ipmasq_entry_tree_check(const ipmasqmapping* m);
int ipmasq_outer_tree_check(const ipmasqdestination* d);
// ipmasq_new_simple for a caller that has just found no open mapping of
// the source: the first look for one is left out (the one under the lock
// that links the new mapping still sees one made meanwhile).
ipmasqentry* ipmasq_new_simple_unmapped(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 raddr, u16 rport,
                                        sk_buff* skb);
// A zeroed mapping in state '0' with its endpoints, not yet linked.
ipmasqmapping* ipmasq_mapping_alloc(dpmod* mod, u8 protocol, be32 iaddr, u16 iport, be32 maddr, u32 flags);
