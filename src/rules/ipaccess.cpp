// The access rule-set engine: sets, rules, normalisation and matching.
#include "rules/ipaccess.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "datapipe/dphelper.h"
#include "datapipe/ipfrag.h"
#include "nat/ipmasq_entry.h"
#include "platform/generic_ct.h"

namespace {

dpenv_cache cache_set = {"ipaccessset", sizeof(ipaccessset), nullptr};
dpenv_cache cache_rule = {"ipaccessrule", sizeof(ipaccessrule), nullptr};
// The null entry ends the list. ipaccess_init and ipaccess_exit hand the same list to create and
// destroy, so a new cache added here is covered by both.
dpenv_cache* const caches[] = {&cache_set, &cache_rule, nullptr};

constexpr u8 kIcmp = 1, kTcp = 6, kUdp = 17, kIcmpv6 = 58;

// Frees a whole sibling list and, through recursion, the children of each rule. The next pointer
// is read first because the rule's memory is gone after ipaccess_destroy_rule.
void destroy_rules(ipaccessrule* r) {
  while (r) {
    ipaccessrule* next = r->next;
    destroy_rules(r->child);
    ipaccess_destroy_rule(r);
    r = next;
  }
}

// On an empty list the new rule must also become the tail, or a later append would have no last
// element to link behind.
void list_prepend(ipaccesslist* l, ipaccessrule* r) {
  r->next = l->head;
  l->head = r;
  if (!l->tail) l->tail = r;
}

// Numbers, normalises and accounts for a rule before it is linked. The number comes from the
// running count and not from the position: a rule prepended to a list of three gets seq 4 although
// it stands first.
void enter_list(ipaccesslist* l, ipaccessrule* r) {
  l->count++;
  r->seq = u32(l->count);
  // Normalising must come before the merge below, because it is what computes r->checkflags. The
  // merged flags tell the matchers which packet fields have to be read for this list.
  ipaccess_optim_rulestruct(r);
  l->checkflags |= r->checkflags;
}

// Takes ownership of the rule: it ends up either linked into the list of its family or destroyed,
// so the caller must not touch it after -1.
int add_tolist(ipaccessset* set, ipaccessrule* r, bool prepend) {
  ipaccesslist* l = r->family == IPACCESS_FAMILY_V4 ? &set->ipv4 : r->family == IPACCESS_FAMILY_V6 ? &set->ipv6 : nullptr;
  if (!l) {
    dpenv_errmsg("%s: fail to prepend rule to list! (rule has no version!)",
                 prepend ? "ipaccess_prepend_rulestruct_tolist" : "ipaccess_add_rulestruct_tolist");
    ipaccess_destroy_rule(r);
    return -1;
  }
  enter_list(l, r);
  if (prepend)
    list_prepend(l, r);
  else
    ipaccesslist_link_tail(l, r);
  return 0;
}

// Owns the rule from the call on, even when it fails. A rule for both families is split into an
// IPv4 copy and the original, which becomes the IPv6 half, since each list holds one family only.
// A result of -1 does not mean that nothing was added: if the copy cannot be allocated, the IPv6
// half still goes in.
int add_rulestruct(ipaccessset* set, ipaccessrule* rule, bool prepend) {
  if (!set || !rule) {
    if (rule) ipaccess_destroy_rule(rule);
    return -1;
  }
  rule->next = nullptr;
  rule->set = set;
  int rc = 0;
  if (rule->family == IPACCESS_FAMILY_BOTH) {
    ipaccessrule* copy = ipaccess_alloc_rule();
    if (copy) {
      *copy = *rule;
      // The struct copy also duplicated the pointers. Children and text stay with the original;
      // sharing them would free them twice when the set is destroyed.
      copy->next = copy->child = nullptr;
      copy->text = nullptr;
      copy->family = IPACCESS_FAMILY_V4;
      add_tolist(set, copy, prepend);
    } else {
      // The IPv6 half is still added, but the owner must learn that the
      // set is not what it asked for.
      rc = -1;
    }
    // Changed only after the copy was made, so that the copy starts from the rule as the caller
    // filled it in.
    rule->family = IPACCESS_FAMILY_V6;
  }
  if (add_tolist(set, rule, prepend) < 0) rc = -1;
  return rc;
}

// A zeroed rule with its own copy of the text (if any), or none.
ipaccessrule* new_rule(const char* text) {
  ipaccessrule* r = ipaccess_alloc_rule();
  if (!r || !text) return r;
  r->text = dpenv_strdup(text);
  if (!r->text) {
    ipaccess_destroy_rule(r);
    return nullptr;
  }
  return r;
}

// Builds an IPv4 rule from loose fields. Addresses and masks arrive in network order and are
// stored in host order, the form in which the matcher reads them from the packet; ports are stored
// as given. A null set is caught before anything is allocated.
int add_rule4(ipaccessset* set, bool prepend, const char* text, u32 policy, u8 protocol, be32 src, be32 srcmask,
              u32 srcop, u16 srclo, u16 srchi, be32 dst, be32 dstmask, u32 dstop, u16 dstlo, u16 dsthi,
              u32 tcpflag, u32 connflag, u32 logging) {
  ipaccessrule* r = set ? new_rule(text) : nullptr;
  if (!r) return -1;
  r->family = IPACCESS_FAMILY_V4;
  r->policy = policy;
  r->protocol = protocol;
  r->src = be32_to_cpu(src);
  r->srcmask = be32_to_cpu(srcmask);
  r->srcop = srcop;
  r->srcport_lo = srclo;
  r->srcport_hi = srchi;
  r->dst = be32_to_cpu(dst);
  r->dstmask = be32_to_cpu(dstmask);
  r->dstop = dstop;
  r->dstport_lo = dstlo;
  r->dstport_hi = dsthi;
  r->tcpflag = tcpflag;
  r->connflag = connflag;
  r->logging = logging;
  return add_rulestruct(set, r, prepend);
}

// IPv6 counterpart of add_rule4. Addresses stay as 16 bytes in network order and are compared
// bytewise. A null address leaves the zeroed field in place, and prefix lengths above 128 are cut
// down when the rule enters its list.
int add_rule6(ipaccessset* set, bool prepend, const char* text, u32 policy, u8 protocol, const u8* src,
              u8 srcplen, u32 srcop, u16 srclo, u16 srchi, const u8* dst, u8 dstplen, u32 dstop, u16 dstlo,
              u16 dsthi, u32 tcpflag, u32 connflag, u32 logging) {
  ipaccessrule* r = set ? new_rule(text) : nullptr;
  if (!r) return -1;
  r->family = IPACCESS_FAMILY_V6;
  r->policy = policy;
  r->protocol = protocol;
  if (src) memcpy(r->src6, src, 16);
  r->src_plen = srcplen;
  r->srcop = srcop;
  r->srcport_lo = srclo;
  r->srcport_hi = srchi;
  if (dst) memcpy(r->dst6, dst, 16);
  r->dst_plen = dstplen;
  r->dstop = dstop;
  r->dstport_lo = dstlo;
  r->dstport_hi = dsthi;
  r->tcpflag = tcpflag;
  r->connflag = connflag;
  r->logging = logging;
  return add_rulestruct(set, r, prepend);
}

// Only RANGE looks at hi, and it expects lo <= hi, which ipaccess_norm_port establishes by
// swapping. An operator not listed here places no condition on the port.
bool port_ok(u32 op, u16 lo, u16 hi, u16 port) {
  switch (op) {
    case IPACCESS_OP_EQ: return port == lo;
    case IPACCESS_OP_NE: return port != lo;
    case IPACCESS_OP_LT: return port < lo;
    case IPACCESS_OP_LE: return port <= lo;
    case IPACCESS_OP_GT: return port > lo;
    case IPACCESS_OP_GE: return port >= lo;
    case IPACCESS_OP_RANGE: return port >= lo && port <= hi;
    default: return true;
  }
}

// Compares the whole bytes first and then the leading bits of the next one. For plen 20 that is 2
// bytes and 4 bits, with mask 0xF0 on the third byte. plen must not exceed 128.
bool prefix_ok(const u8* addr, const u8* rule, u8 plen) {
  const unsigned bytes = plen / 8, bits = plen % 8;
  if (memcmp(addr, rule, bytes) != 0) return false;
  // Leaving here matters for plen 128: the byte index would be 16, one past the end of the
  // address.
  if (!bits) return true;
  const u8 m = u8(0xFF00u >> bits);
  return ((addr[bytes] ^ rule[bytes]) & m) == 0;
}

// The protocol, TCP-flag and port tests both families share.
bool common_ok(const ipaccessrule* r, u8 protocol, u16 sport, u16 dport, int notest, int notconn) {
  const u32 f = r->checkflags;
  if ((f & IPACCESS_CHECK_PROTO) && r->protocol != protocol) return false;
  // The inputs are negated: notconn is nonzero when the segment is not a bare SYN, notest when it
  // has neither ACK nor RST. A zero therefore lets the condition hold.
  if ((f & IPACCESS_CHECK_TCPFLAG) && protocol == kTcp) {
    if (r->tcpflag == IPACCESS_TCP_CONNECT && notconn) return false;
    if (r->tcpflag == IPACCESS_TCP_ESTABLISHED && notest) return false;
  }
  if ((f & IPACCESS_CHECK_SPORT) && !port_ok(r->srcop, r->srcport_lo, r->srcport_hi, sport)) return false;
  if ((f & IPACCESS_CHECK_DPORT) && !port_ok(r->dstop, r->dstport_lo, r->dstport_hi, dport)) return false;
  return true;
}

// Decides a rule's connection condition from the direction of the NAT entry. The RELATED forms
// also accept an entry whose parent has the wanted direction. Without an entry no connection
// condition can hold, not even EXISTS.
bool conn_ok(const ipaccessrule* r, const ipmasqentry* e) {
  if (!e) return false;
  const bool in = ipmasqentry_is_incoming(e);
  const ipmasqentry* parent = ipmasqentry_parent(e);
  switch (r->connflag) {
    case IPACCESS_CONN_OUTGOING: return !in;
    case IPACCESS_CONN_OUTGOING_RELATED: return !in || (parent && !ipmasqentry_is_incoming(parent));
    case IPACCESS_CONN_INCOMING: return in;
    case IPACCESS_CONN_INCOMING_RELATED: return in || (parent && ipmasqentry_is_incoming(parent));
    case IPACCESS_CONN_EXISTS: return true;
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// Reading packets. Every read goes through a view that knows how many bytes
// are present.

struct View {
  // A pointer with the number of bytes readable behind it. The accessors do not check anything
  // themselves, so has() must have succeeded for the same bytes first.
  const u8* p;
  size_t n;
  // Written as a subtraction after off <= n, so that a large off plus len cannot wrap around and
  // pass the test.
  bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
  u8 u8at(size_t off) const { return p[off]; }
  u16 be16at(size_t off) const { return get_be16(p + off); }
  u32 be32at(size_t off) const { return get_be32(p + off); }
};

// The network header: recorded, else behind the module's link header
// (then recorded). False when it lies outside the packet.
bool network_view(sk_buff* skb, dpmod* mod, View* v) {
  const u8* tail = skb->data + skb->len;
  // A header recorded before the data start is left over from another
  // layout (headroom is not packet data): locate it again.
  if (skb->network_header == DP_HDR_UNSET || skb_network_header(skb) < skb->data) {
    const u32 e = mod ? mod->encaplen : 0;
    if (e > skb->len) return false;
    skb_set_network_header(skb, int(e));
  }
  // Fetched again after the possible update above. A header exactly at the tail is accepted and
  // gives an empty view, so callers still have to check for the length they need.
  const u8* h = skb_network_header(skb);
  if (h > tail) return false;
  v->p = h;
  v->n = size_t(tail - h);
  return true;
}

// The packet values the rules are tested against, in host order. All defaults are zero and stay so
// when the transport header is not read.
struct Key {
  u8 protocol = 0;
  u16 sport = 0, dport = 0;
  int notest = 0, notconn = 0;
};

// Search means the key is filled in and the rules should be walked; Verdict means the packet's
// fate is already decided and no rule is consulted.
enum class L4 { Search, Verdict };

// Swaps the request and reply types of a pair, so that a packet seen in reverse is tested as if it
// went the other way: an echo reply (0) is matched as an echo request (8). Types without a
// counterpart, such as errors, are unchanged.
u8 icmp_reverse(u8 t) {
  switch (t) {
    case 0: return 8;
    case 8: return 0;
    case 13: return 14;
    case 14: return 13;
    case 15: return 16;
    case 16: return 15;
    case 17: return 18;
    case 18: return 17;
    default: return t;
  }
}

u8 icmp6_reverse(u8 t) {
  switch (t) {
    case 128: return 129;
    case 129: return 128;
    case 130: return 131;
    case 131: return 130;
    case 139: return 140;
    case 140: return 139;
    case 144: return 145;
    case 145: return 144;
    case 146: return 147;
    case 147: return 146;
    default: return t;
  }
}

bool is_icmp_request(u8 t) { return t == 8 || t == 13 || t == 15 || t == 17; }
bool is_icmp_reply(u8 t) { return t == 0 || t == 14 || t == 16 || t == 18; }

// Ports and TCP inputs of a transport header with `l4` bytes present.
// Returns Verdict with *verdict set when the header is too short.
L4 l4_key(u8 proto, u8 icmpproto, int reverse, View l4, Key* k, u32* verdict) {
  if (proto == kTcp) {
    if (!l4.has(0, 20)) {
      *verdict = IPACCESS_DENY;
      return L4::Verdict;
    }
    k->sport = l4.be16at(0);
    k->dport = l4.be16at(2);
    const u8 fl = l4.u8at(13);
    // A SYN alone gives notconn 0 and notest 1. SYN with ACK gives notconn 1 and notest 0, so it
    // counts as part of an established connection and not as a new one.
    const bool syn = fl & 0x02, ack = fl & 0x10, rst = fl & 0x04;
    k->notest = !(ack || rst);
    k->notconn = !(syn && !ack && !rst);
  } else if (proto == kUdp) {
    if (!l4.has(0, 8)) {
      *verdict = IPACCESS_DENY;
      return L4::Verdict;
    }
    k->sport = l4.be16at(0);
    k->dport = l4.be16at(2);
  } else if (proto == icmpproto) {
    // ICMP needs its 8-byte header; ICMPv6 at least its 4.
    if (!l4.has(0, proto == kIcmp ? 8 : 4)) {
      *verdict = IPACCESS_DENY;
      return L4::Verdict;
    }
    u8 type = l4.u8at(0);
    if (reverse) type = proto == kIcmp ? icmp_reverse(type) : icmp6_reverse(type);
    k->sport = type;
    k->dport = l4.u8at(1);
    // Returns before the swap below: type and code are not a pair of endpoints, and the direction
    // was already handled by mapping the type.
    return L4::Search;
  }
  if (reverse && (proto == kTcp || proto == kUdp)) {
    const u16 t = k->sport;
    k->sport = k->dport;
    k->dport = t;
  }
  return L4::Search;
}

// Fills the key of a later fragment, which carries no transport header, from the record in frag.
// For ICMP that record holds the type in the low byte of dport and the code in the high byte:
// 0x0103 is type 3, code 1.
void frag_key(u8 proto, u8 icmpproto, int reverse, const ipfragid* frag, Key* k) {
  if (proto == kTcp || proto == kUdp) {
    k->sport = reverse ? frag->dport : frag->sport;
    k->dport = reverse ? frag->sport : frag->dport;
  } else if (proto == icmpproto) {
    k->sport = frag->dport & 0xFF;
    k->dport = frag->dport >> 8;
  }
}

// The query key of an ICMP message (addresses in header order); false
// when the message names no connection or its bytes are not all there.
bool icmp_query_key(const View& ip, size_t H, size_t l4len, u16 fragoff, const ipfragid* frag, u8* proto,
                    be32* s, u16* sp, be32* d, u16* dp) {
  *proto = kIcmp;
  *s = cpu_to_be32(ip.be32at(12));
  *d = cpu_to_be32(ip.be32at(16));
  // A later fragment has no ICMP header to read, so the type, code and second key value come from
  // the fragment record. Without that record there is nothing to look up.
  if (fragoff) {
    if (!frag) return false;
    const u8 type = frag->dport & 0xFF, code = u8(frag->dport >> 8);
    if (!is_icmp_reply(type)) return false;
    *sp = u16((code << 8) | icmp_rep2req(type));
    *dp = frag->sport;
    return true;
  }
  const View icmp{ip.p + H, l4len};
  if (!icmp.has(0, 8)) return false;
  const u8 type = icmp.u8at(0), code = icmp.u8at(1);
  // A request and its reply must give the same key, so a reply type is first turned into its
  // request type. The code goes into the high byte, and the identifier from header offset 4 takes
  // the place of the second port.
  if (is_icmp_request(type) || is_icmp_reply(type)) {
    *sp = u16((code << 8) | (is_icmp_reply(type) ? icmp_rep2req(type) : type));
    *dp = icmp.be16at(4);
    return true;
  }
  // Only these error types (unreachable, source quench, time exceeded) are looked up by the
  // datagram they quote behind their own 8 header bytes.
  if (type != 3 && type != 4 && type != 11) return false;
  // The embedded datagram: its header and the ports behind it must all be
  // in the packet before any of it is read.
  const View emb{icmp.p + 8, icmp.n - 8};
  if (!emb.has(0, 20)) return false;
  // The header length field counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  // Values below 20 are malformed and end the lookup.
  const size_t EH = size_t(emb.u8at(0) & 0x0F) * 4;
  if (EH < 20 || !emb.has(0, EH)) return false;
  // The quoted datagram travelled against the direction of the error, so its addresses and ports
  // are taken crosswise. An error about A port 1000 to B port 53 yields source B port 53 and
  // destination A port 1000.
  const u8 eproto = emb.u8at(9);
  *proto = eproto;
  *s = cpu_to_be32(emb.be32at(16));
  *d = cpu_to_be32(emb.be32at(12));
  *sp = *dp = 0;
  // The first four bytes behind the quoted header are enough for the ports, so a quote cut off
  // after them can still be looked up. Other protocols keep both values at zero.
  if (eproto == kTcp || eproto == kUdp) {
    if (!emb.has(EH, 4)) return false;
    *sp = emb.be16at(EH + 2);
    *dp = emb.be16at(EH);
  } else if (eproto == kIcmp) {
    if (!emb.has(EH, 8)) return false;
    const u8 et = emb.u8at(EH), ec = emb.u8at(EH + 1);
    *sp = u16((ec << 8) | (is_icmp_reply(et) ? icmp_rep2req(et) : et));
    *dp = emb.be16at(EH + 4);
  }
  return true;
}

// The NAT entry for a packet: the one its connection object names when it
// is of the calling pipe, else what the query finds; held, or none.
ipmasqentry* packet_entry(sk_buff* skb, dpmod* mod, ipaccess_connquery query, const View& ip, size_t H,
                          size_t l4len, u16 fragoff, const ipfragid* frag, const Key& k, u32 src, u32 dst) {
  // The entry is returned with a reference that ipaccess_match drops after the rule search, so
  // every path giving up on an entry has to put it here.
  datapipe* owner = nullptr;
  if (ipmasqentry* e = ipmasq_entry_of_packet(skb, &owner)) {
    ipmasq_hold(e);
    // An entry belonging to another pipe is not used, and no query is made in its place: the
    // packet then counts as having no entry.
    if (owner == mod->dp) return e;
    ipmasq_put(e);
    return nullptr;
  }
  ipmasqentry* e = nullptr;
  // ICMP has no ports to look up by, so its key is built from the message itself, for errors from
  // the datagram quoted inside.
  if (k.protocol != kIcmp) {
    e = query(mod, k.protocol, cpu_to_be32(src), k.sport, cpu_to_be32(dst), k.dport);
  } else {
    u8 p;
    be32 s, d;
    u16 sp = 0, dp = 0;
    if (icmp_query_key(ip, H, l4len, fragoff, frag, &p, &s, &sp, &d, &dp)) e = query(mod, p, s, sp, d, dp);
  }
  if (!e) return nullptr;
  // If the touch fails, the entry is treated as not found and the reference is given back.
  if (!ipmasq_touch(e)) {
    ipmasq_put(e);
    return nullptr;
  }
  // Later modules find the entry directly through the packet.
  if (generic_ct* ct = ipmasqentry_ct(e)) {
    // The packet gets a reference of its own, separate from the one held on the entry, before the
    // object is attached to it.
    generic_ct_get(ct);
    skb_set_generic_ct(skb, ct);
  }
  return e;
}

// Turns the search result into the final policy. REJECT becomes DENY for ICMP, both for a rule and
// for the default. Only a rule sets *matched or is logged, so the caller can tell a rule's verdict
// from the default policy.
u32 finish(ipaccessset* set, const ipaccessrule* r, u8 protocol, u8 icmpproto, const u8* iph,
           ipaccess_logfunc log, void* logarg, int* matched) {
  if (!r) {
    const u32 p = set->defpolicy;
    return (p == IPACCESS_REJECT && protocol == icmpproto) ? IPACCESS_DENY : p;
  }
  if (matched) *matched = 1;
  u32 p = r->policy;
  if (p == IPACCESS_REJECT && protocol == icmpproto) p = IPACCESS_DENY;
  // The log function receives the policy actually applied, after the REJECT adjustment, and not
  // the one written in the rule.
  if (r->logging != IPACCESS_LOG_NONE && log) log(logarg, iph, set, const_cast<ipaccessrule*>(r), p);
  return p;
}

// The IPv6 transport header past hop-by-hop, destination-options and a
// fragment header: false when the chain runs past the bytes present.
struct L6 {
  size_t off;  // of the upper-layer header from the IPv6 header
  u8 proto;
  u16 fragoff;  // bytes; 0 for an unfragmented packet or a first fragment
};

// Walks the extension headers up to the upper-layer protocol. The caller must have checked the
// 40-byte fixed header, and end must not exceed the bytes present. The resulting offset may equal
// end, so the transport header still needs its own length check.
bool ipv6_transport(const View& ip6, size_t end, L6* out) {
  u8 nh = ip6.u8at(6);
  const View pl{ip6.p, end};
  int off = ip6_skip_exthdr_from_ipv6hdr(ip6.p, end, &nh);
  if (off < 0) return false;
  size_t o = size_t(off);
  out->fragoff = 0;
  if (nh == 44) {
    if (!pl.has(o, 8)) return false;
    // The offset occupies the upper 13 bits in units of 8 bytes, so clearing the low three bits
    // gives the byte offset directly: 0x00B9 becomes 0x00B8, or 184 bytes, with the more-fragments
    // bit dropped.
    const u16 w = pl.be16at(o + 2) & 0xFFF8;
    nh = pl.u8at(o);
    o += 8;
    out->fragoff = w;
    if (!w) {
      // The upper-layer header of a first fragment may stand behind further
      // destination options.
      while (nh == 0 || nh == 60) {
        if (!pl.has(o, 8)) return false;
        // The length byte counts 8-byte units beyond the first one: 0 means 8 bytes, 2 means 24.
        // The length is therefore at least 8, and the loop advances on each pass.
        const size_t len = (size_t(pl.u8at(o + 1)) + 1) * 8;
        nh = pl.u8at(o);
        if (!pl.has(o, len)) return false;
        o += len;
      }
    }
  }
  out->off = o;
  out->proto = nh;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

int ipaccess_init() {
  // Creation may fail part way through the list, so the destroy call is made for the whole list
  // before reporting the error.
  if (dpenv_create_caches(caches) < 0) {
    dpenv_destroy_caches(caches);
    return -1;
  }
  return 0;
}

// Sets and rules are allocated from these caches, so they have to be destroyed before this is
// called.
void ipaccess_exit() { dpenv_destroy_caches(caches); }

ipaccessset* ipaccess_create_set(const char* name, u32 defpolicy, u32 level, u32 direction) {
  auto* set = static_cast<ipaccessset*>(dpenv_cache_alloc(&cache_set));
  if (!set) return nullptr;
  memset(set, 0, sizeof *set);
  // A null name is stored as an empty string, so a finished set has a name pointer that can be
  // printed.
  set->name = dpenv_strdup(name ? name : "");
  if (!set->name) {
    dpenv_cache_free(&cache_set, set);
    return nullptr;
  }
  set->defpolicy = defpolicy;
  set->level = level;
  set->direction = direction;
  return set;
}

// Releases the rules of both lists along with the set; pointers to them held elsewhere are invalid
// afterwards.
void ipaccess_destroy_set(ipaccessset* set) {
  if (!set) return;
  destroy_rules(set->ipv4.head);
  destroy_rules(set->ipv6.head);
  dpenv_free(set->name);
  dpenv_cache_free(&cache_set, set);
}

// Zeroing matters beyond tidiness: destroying a rule frees its text pointer, and the list code
// reads next and child, so none of them may hold leftovers.
ipaccessrule* ipaccess_alloc_rule() {
  auto* r = static_cast<ipaccessrule*>(dpenv_cache_alloc(&cache_rule));
  if (r) memset(r, 0, sizeof *r);
  return r;
}

// Frees the rule and its text only. Children and siblings are left alone; destroy_rules handles
// those.
void ipaccess_destroy_rule(ipaccessrule* rule) {
  if (!rule) return;
  dpenv_free(rule->text);
  dpenv_cache_free(&cache_rule, rule);
}

// One port condition (step by step as the rule language defines ranges).
void ipaccess_norm_port(u32 limit, u32* op, u16* lo, u16* hi) {
  if (*op != IPACCESS_OP_RANGE) *hi = 0;
  if (*lo > limit) *lo = u16(limit);
  if (*hi > limit) *hi = u16(limit);
  if (*op != IPACCESS_OP_RANGE) return;
  // A range whose upper end is zero counts as having no upper end: 80 with 0 means exactly port 80
  // and not the span 0 to 80. This has to come before the swap below, which would read it the
  // other way.
  if (*hi == 0) {
    if (*lo) {
      *op = IPACCESS_OP_EQ;
    } else {
      *op = IPACCESS_OP_NONE;
      *lo = 0;
    }
    return;
  }
  if (*hi < *lo) {
    const u16 t = *hi;
    *hi = *lo;
    *lo = t;
  }
  if (*lo == 0 && *hi == limit) {
    *op = IPACCESS_OP_NONE;
    *lo = *hi = 0;
  } else if (*lo == 0) {
    *op = IPACCESS_OP_LE;
    *lo = *hi;
    *hi = 0;
  } else if (*lo == *hi) {
    *op = IPACCESS_OP_EQ;
    *hi = 0;
  } else if (*hi == limit) {
    *op = IPACCESS_OP_GE;
    *hi = 0;
  }
}

// Brings a rule into the form the matcher relies on and derives checkflags from it. It must run
// again after any change to the fields, because the matcher skips each test whose flag is missing.
void ipaccess_optim_rulestruct(ipaccessrule* r) {
  const u8 p = r->protocol;
  // ICMPv6 keeps its type and code conditions like ICMP: the matcher
  // reads them, and dropping them would widen the rule to every message.
  if (p == kTcp || p == kUdp || p == kIcmp || p == kIcmpv6) {
    const u32 limit = (p == kIcmp || p == kIcmpv6) ? 255 : 65535;
    ipaccess_norm_port(limit, &r->dstop, &r->dstport_lo, &r->dstport_hi);
    ipaccess_norm_port(limit, &r->srcop, &r->srcport_lo, &r->srcport_hi);
  } else {
    // Other protocols have no ports here, so port conditions are dropped and cannot set a check
    // flag further down.
    r->srcop = r->dstop = IPACCESS_OP_NONE;
  }
  u32 f = 0;
  // Protocol 255 stands for any protocol and therefore gets no protocol test.
  if (p != 255) f |= IPACCESS_CHECK_PROTO;
  if (r->family == IPACCESS_FAMILY_V6) {
    // No compare may read past the 16 address bytes.
    if (r->src_plen > 128) r->src_plen = 128;
    if (r->dst_plen > 128) r->dst_plen = 128;
    f |= IPACCESS_CHECK_IPV6;
    if (r->src_plen) f |= IPACCESS_CHECK_SRC;
    if (r->dst_plen) f |= IPACCESS_CHECK_DST;
  } else {
    // The address is stored already masked, because the matcher masks only the packet's side.
    // Address 0x0A010203 with mask 0xFFFFFF00 is kept as 0x0A010200; with its host bits left in,
    // it could not match. A zero mask means any address and sets no flag.
    if (r->srcmask) {
      r->src &= r->srcmask;
      f |= IPACCESS_CHECK_SRC;
    }
    if (r->dstmask) {
      r->dst &= r->dstmask;
      f |= IPACCESS_CHECK_DST;
    }
  }
  if (r->srcop != IPACCESS_OP_NONE) f |= IPACCESS_CHECK_SPORT;
  if (r->dstop != IPACCESS_OP_NONE) f |= IPACCESS_CHECK_DPORT;
  if (p == kTcp && r->tcpflag) f |= IPACCESS_CHECK_TCPFLAG;
  if (r->connflag) f |= IPACCESS_CHECK_CONN;
  r->checkflags = f;
  if (!(f & (IPACCESS_CHECK_PROTO | IPACCESS_CHECK_SRC | IPACCESS_CHECK_DST | IPACCESS_CHECK_SPORT |
             IPACCESS_CHECK_DPORT)))
    r->catchall = 1;
}

int ipaccess_add_rulestruct(ipaccessset* set, ipaccessrule* rule) { return add_rulestruct(set, rule, false); }
int ipaccess_prepend_rulestruct(ipaccessset* set, ipaccessrule* rule) { return add_rulestruct(set, rule, true); }

int ipaccess_add_rule(ipaccessset* set, const char* text, u32 policy, u8 protocol, be32 src, be32 srcmask,
                      u32 srcop, u16 srclo, u16 srchi, be32 dst, be32 dstmask, u32 dstop, u16 dstlo, u16 dsthi,
                      u32 tcpflag, u32 connflag, u32 logging) {
  return add_rule4(set, false, text, policy, protocol, src, srcmask, srcop, srclo, srchi, dst, dstmask, dstop,
                   dstlo, dsthi, tcpflag, connflag, logging);
}

int ipaccess_prepend_rule(ipaccessset* set, const char* text, u32 policy, u8 protocol, be32 src, be32 srcmask,
                          u32 srcop, u16 srclo, u16 srchi, be32 dst, be32 dstmask, u32 dstop, u16 dstlo,
                          u16 dsthi, u32 tcpflag, u32 connflag, u32 logging) {
  return add_rule4(set, true, text, policy, protocol, src, srcmask, srcop, srclo, srchi, dst, dstmask, dstop,
                   dstlo, dsthi, tcpflag, connflag, logging);
}

int ipaccess_add_rule6(ipaccessset* set, const char* text, u32 policy, u8 protocol, const u8 src[16],
                       u8 srcplen, u32 srcop, u16 srclo, u16 srchi, const u8 dst[16], u8 dstplen, u32 dstop,
                       u16 dstlo, u16 dsthi, u32 tcpflag, u32 connflag, u32 logging) {
  return add_rule6(set, false, text, policy, protocol, src, srcplen, srcop, srclo, srchi, dst, dstplen, dstop,
                   dstlo, dsthi, tcpflag, connflag, logging);
}

int ipaccess_prepend_rule6(ipaccessset* set, const char* text, u32 policy, u8 protocol, const u8 src[16],
                           u8 srcplen, u32 srcop, u16 srclo, u16 srchi, const u8 dst[16], u8 dstplen, u32 dstop,
                           u16 dstlo, u16 dsthi, u32 tcpflag, u32 connflag, u32 logging) {
  return add_rule6(set, true, text, policy, protocol, src, srcplen, srcop, srclo, srchi, dst, dstplen, dstop,
                   dstlo, dsthi, tcpflag, connflag, logging);
}

// Returns the first matching rule in list order. A rule with children is only a gate: its own
// conditions must hold, but the result is one of its children, and if none matches the search goes
// on with the next sibling. Addresses are in host order.
const ipaccessrule* find_rule(const ipaccessrule* r, u8 protocol, u32 src, u32 dst, u16 sport, u16 dport,
                              int notest, int notconn, int skipcatchall, const ipmasqentry* entry) {
  for (; r; r = r->next) {
    if (skipcatchall && r->catchall) continue;
    if (r->policy == IPACCESS_DISABLED) continue;
    const u32 f = r->checkflags;
    if ((f & IPACCESS_CHECK_SRC) && (src & r->srcmask) != r->src) continue;
    if ((f & IPACCESS_CHECK_DST) && (dst & r->dstmask) != r->dst) continue;
    if (!common_ok(r, protocol, sport, dport, notest, notconn)) continue;
    // Callers that pass no entry get no match from rules with a connection condition.
    if ((f & IPACCESS_CHECK_CONN) && !conn_ok(r, entry)) continue;
    if (!r->child) return r;
    if (const ipaccessrule* c =
            find_rule(r->child, protocol, src, dst, sport, dport, notest, notconn, skipcatchall, entry))
      return c;
  }
  return nullptr;
}

// Same walk as find_rule, with prefix comparison on 16-byte addresses. Rules not normalised as
// IPv6 are passed over, since their address fields are not in that form.
const ipaccessrule* find_rule6(const ipaccessrule* r, u8 protocol, const u8 src[16], const u8 dst[16], u16 sport,
                               u16 dport, int notest, int notconn, int skipcatchall) {
  for (; r; r = r->next) {
    if (skipcatchall && r->catchall) continue;
    if (r->policy == IPACCESS_DISABLED) continue;
    const u32 f = r->checkflags;
    if (!(f & IPACCESS_CHECK_IPV6)) continue;
    if ((f & IPACCESS_CHECK_SRC) && !prefix_ok(src, r->src6, r->src_plen)) continue;
    if ((f & IPACCESS_CHECK_DST) && !prefix_ok(dst, r->dst6, r->dst_plen)) continue;
    if (!common_ok(r, protocol, sport, dport, notest, notconn)) continue;
    if (!r->child) return r;
    if (const ipaccessrule* c = find_rule6(r->child, protocol, src, dst, sport, dport, notest, notconn, skipcatchall))
      return c;
  }
  return nullptr;
}

// Checks the IPv4 header, builds the key, finds the NAT entry if some rule needs it, then searches
// the rules. Malformed headers are denied before any rule is seen. With reverse set, the packet is
// tested as if it travelled the other way, so one rule can serve both directions.
u32 ipaccess_match(ipaccessset* set, int reverse, sk_buff* skb, const ipfragid* frag, ipaccess_logfunc log,
                   void* logarg, ipaccess_connquery query, dpmod* mod, int* matched) {
  if (matched) *matched = 0;
  if (!set || set->defpolicy == IPACCESS_DISABLED || !skb) return IPACCESS_DISABLED;
  View ip;
  if (!network_view(skb, mod, &ip) || !ip.has(0, 20)) return IPACCESS_DENY;
  const size_t H = size_t(ip.u8at(0) & 0x0F) * 4;
  if (H < 20 || !ip.has(0, H)) return IPACCESS_DENY;
  // The total length bounds the transport bytes, and so do the bytes present.
  size_t end = ip.be16at(2);
  if (end > ip.n) end = ip.n;
  // Link padding behind the datagram is not counted: a total length of 60 with a 20-byte header
  // leaves 40 bytes even if more are present. A total length shorter than the header gives 0,
  // which the transport length checks then turn down.
  const size_t l4len = end > H ? end - H : 0;

  Key k;
  k.protocol = ip.u8at(9);
  u32 src = ip.be32at(12), dst = ip.be32at(16);
  if (reverse) {
    const u32 t = src;
    src = dst;
    dst = t;
  }
  const u32 lf = set->ipv4.checkflags;
  const u16 fragoff = ip.be16at(6) & 0x1FFF;
  // When no rule in the list has a transport condition the header is not read at all, and a short
  // one is no reason to deny.
  if (lf & IPACCESS_CHECK_L4) {
    if (fragoff && frag) {
      frag_key(k.protocol, kIcmp, reverse, frag, &k);
    } else if (fragoff) {
      // The IPv4 offset counts 8-byte units, so values 1 and 2 start inside the 20-byte TCP header
      // and are denied. With no record to supply ports, these returns skip the rules and leave
      // *matched at 0.
      if (k.protocol == kTcp) return fragoff <= 2 ? IPACCESS_DENY : IPACCESS_PERMIT;
      if (k.protocol == kUdp || k.protocol == kIcmp) return fragoff == 1 ? IPACCESS_DENY : IPACCESS_PERMIT;
    } else {
      u32 verdict = 0;
      if (l4_key(k.protocol, kIcmp, reverse, View{ip.p + H, l4len}, &k, &verdict) == L4::Verdict) return verdict;
    }
  }

  ipmasqentry* entry = nullptr;
  if ((lf & IPACCESS_CHECK_CONN) && query && mod)
    entry = packet_entry(skb, mod, query, ip, H, l4len, fragoff, frag, k, src, dst);
  const ipaccessrule* r = find_rule(set->ipv4.head, k.protocol, src, dst, k.sport, k.dport, k.notest, k.notconn, 0, entry);
  // The entry is needed only while rules are compared; the rule found does not depend on it.
  if (entry) ipmasq_put(entry);
  return finish(set, r, k.protocol, kIcmp, ip.p, log, logarg, matched);
}

u32 ip6access_match(ipaccessset* set, int reverse, sk_buff* skb, const ipfragid* frag, ipaccess_logfunc log,
                    void* logarg, ip6access_connquery, dpmod* mod, int* matched) {
  if (matched) *matched = 0;
  if (!set || set->defpolicy == IPACCESS_DISABLED || !skb) return IPACCESS_DISABLED;
  View ip;
  if (!network_view(skb, mod, &ip) || !ip.has(0, 40)) return IPACCESS_DENY;
  // The IPv6 length field leaves out the fixed header, so a value of 32 means the packet ends at
  // byte 72.
  size_t end = 40 + size_t(ip.be16at(4));
  if (end > ip.n) end = ip.n;
  L6 t;
  // Without the upper-layer protocol no rule can be tested.
  if (!ipv6_transport(ip, end, &t)) return IPACCESS_DENY;
  const u8* h = ip.p;
  // The position is stored as a 16-bit offset from skb->head. If it does not fit, neither the
  // offset nor the protocol is recorded, and matching continues without them.
  if (t.off <= 0xFFFFu - size_t(h - skb->head)) {
    skb->transport_header = u16(h - skb->head + t.off);
    DP_PACKET_CB(skb)->l4proto = t.proto;
  }
  Key k;
  k.protocol = t.proto;
  const u8* src = h + 8;
  const u8* dst = h + 24;
  if (reverse) {
    const u8* x = src;
    src = dst;
    dst = x;
  }
  if (set->ipv6.checkflags & IPACCESS_CHECK_L4) {
    if (t.fragoff && frag) {
      frag_key(k.protocol, kIcmpv6, reverse, frag, &k);
    } else if (t.fragoff) {
      // Here the offset is in bytes, so 16 is the same bound as the 2 units in ipaccess_match.
      if (k.protocol == kTcp) return t.fragoff <= 16 ? IPACCESS_DENY : IPACCESS_PERMIT;
      if (k.protocol == kUdp || k.protocol == kIcmpv6) return IPACCESS_PERMIT;
    } else {
      u32 verdict = 0;
      const View l4{h + t.off, end > t.off ? end - t.off : 0};
      if (l4_key(k.protocol, kIcmpv6, reverse, l4, &k, &verdict) == L4::Verdict) return verdict;
    }
  }
  const ipaccessrule* r = find_rule6(set->ipv6.head, k.protocol, src, dst, k.sport, k.dport, k.notest, k.notconn, 0);
  return finish(set, r, k.protocol, kIcmpv6, h, log, logarg, matched);
}

// Matches one packet against both lists: IPv6 rules first, then IPv4 rules if none applied. It
// takes no reverse flag, fragment record, log function or connection query.
u32 ip6_access_match(ipaccessset* set, sk_buff* skb, u32, dpmod* mod, int* matched) {
  if (matched) *matched = 0;
  if (!set || set->defpolicy == IPACCESS_DISABLED || !skb) return IPACCESS_DISABLED;
  View ip;
  if (!network_view(skb, mod, &ip)) return IPACCESS_DENY;
  static const u8 zero[16] = {};
  const u8* src = zero;
  const u8* dst = zero;
  size_t end = 0;
  L6 t{};
  // The module's chain kind decides how the header is read; without a module the packet is taken
  // as IPv6.
  if (!mod || mod->chainkind == DP_CHAIN_IPV6) {
    if (!ip.has(0, 40)) return IPACCESS_DENY;
    end = 40 + size_t(ip.be16at(4));
    if (end > ip.n) end = ip.n;
    if (!ipv6_transport(ip, end, &t)) return IPACCESS_DENY;
    src = ip.p + 8;
    dst = ip.p + 24;
  } else {
    // An IPv4 packet has no IPv6 addresses: only rules without address
    // conditions can apply to it.
    if (!ip.has(0, 20)) return IPACCESS_DENY;
    const size_t H = size_t(ip.u8at(0) & 0x0F) * 4;
    if (H < 20 || !ip.has(0, H)) return IPACCESS_DENY;
    end = ip.be16at(2);
    if (end > ip.n) end = ip.n;
    t.off = H;
    t.proto = ip.u8at(9);
  }
  Key k;
  k.protocol = t.proto;
  if ((set->ipv6.checkflags | set->ipv4.checkflags) & IPACCESS_CHECK_L4) {
    if (!t.fragoff) {
      u32 verdict = 0;
      const View l4{ip.p + t.off, end > t.off ? end - t.off : 0};
      // Both families can arrive here, so the ICMP variant is picked from the packet's own
      // protocol, which selects the right minimum length in l4_key.
      const u8 icmpproto = k.protocol == kIcmp ? kIcmp : kIcmpv6;
      if (l4_key(k.protocol, icmpproto, 0, l4, &k, &verdict) == L4::Verdict) return verdict;
    }
  }
  const ipaccessrule* r = find_rule6(set->ipv6.head, k.protocol, src, dst, k.sport, k.dport, k.notest, k.notconn, 0);
  // IPv4 rules name ICMP by its own protocol number, so ICMPv6 is translated before that list is
  // searched. The default-policy test at the end relies on the same mapping to cover both.
  u8 proto4 = k.protocol == kIcmpv6 ? kIcmp : k.protocol;
  if (!r) r = find_rule(set->ipv4.head, proto4, 0, 0, k.sport, k.dport, k.notest, k.notconn, 0, nullptr);
  if (r) {
    if (matched) *matched = 1;
    if (r->policy == IPACCESS_REJECT && (k.protocol == kIcmp || k.protocol == kIcmpv6)) return IPACCESS_DENY;
    return r->policy;
  }
  const u32 p = set->defpolicy;
  return (p == IPACCESS_REJECT && proto4 == kIcmp) ? IPACCESS_DENY : p;
}

// Matches values supplied by the caller instead of a packet: addresses in network order, ports in
// host order, type and code as ports for ICMP. With no entry to look at, rules with a connection
// condition do not match. Nonzero skipcatchall leaves out rules flagged as catchall.
u32 ipaccess_simple_match(const ipaccessset* set, u8 protocol, be32 src, be32 dst, u16 sport, u16 dport,
                          int notest, int notconn, int skipcatchall) {
  if (!set || set->defpolicy == IPACCESS_DISABLED) return IPACCESS_DISABLED;
  const ipaccessrule* r = find_rule(set->ipv4.head, protocol, be32_to_cpu(src), be32_to_cpu(dst), sport, dport,
                                    notest, notconn, skipcatchall, nullptr);
  const u32 p = r ? r->policy : set->defpolicy;
  return (p == IPACCESS_REJECT && protocol == kIcmp) ? IPACCESS_DENY : p;
}

u32 ip6access_simple_match(const ipaccessset* set, u8 protocol, const u8 src[16], const u8 dst[16], u16 sport,
                           u16 dport, int notest, int notconn, int skipcatchall) {
  // A missing address gives the same answer as a disabled set, so callers cannot tell the two
  // apart.
  if (!set || set->defpolicy == IPACCESS_DISABLED || !src || !dst) return IPACCESS_DISABLED;
  const ipaccessrule* r = find_rule6(set->ipv6.head, protocol, src, dst, sport, dport, notest, notconn, skipcatchall);
  const u32 p = r ? r->policy : set->defpolicy;
  return (p == IPACCESS_REJECT && protocol == kIcmpv6) ? IPACCESS_DENY : p;
}

namespace {

// Looks for an equal rule with the same policy at the top level of the list; children of group
// rules are not searched.
bool list_holds(const ipaccesslist& l, const ipaccessrule* rule) {
  for (const ipaccessrule* r = l.head; r; r = r->next)
    if (r->policy == rule->policy && rule_cmp(r, rule, 255) == 0) return true;
  return false;
}

}  // namespace

int ipaccess_rule_exist(const ipaccessset* set, ipaccessrule* rule) {
  if (!set || !rule) return 0;
  // Stored rules were normalised on entry, so the candidate has to be as well: a range 80-80 would
  // otherwise differ from the stored EQ 80. The caller's rule is changed by this.
  ipaccess_optim_rulestruct(rule);
  switch (rule->family) {
    case IPACCESS_FAMILY_V4: return list_holds(set->ipv4, rule);
    case IPACCESS_FAMILY_V6: return list_holds(set->ipv6, rule);
    // One family is enough here: a rule for both counts as present when either list holds it.
    case IPACCESS_FAMILY_BOTH: return list_holds(set->ipv4, rule) || list_holds(set->ipv6, rule);
    default: return 0;
  }
}

// Asks whether the set contains an explicit permit-everything rule for the family. It compares
// rules and does not evaluate the set, so a default policy of permit without such a rule gives 0,
// as does a parse failure.
int ipacesssset_match_any_packet(const ipaccessset* set, int ipv6) {
  if (!set) return 0;
  ipaccessrule r;
  if (ipaccess_parse(&r, ipv6 ? "permit ip any ::/0" : "permit ip any 0.0.0.0 0.0.0.0") < 0) return 0;
  return ipaccess_rule_exist(set, &r);
}

// Prints one line per rule in list order, which is also the order of matching, and indents
// children two columns further than their group.
void dpmod_procfs_show_rules(dpmod* mod, int (*printer)(void*, const char*, ...), void* file,
                             const ipaccessrule* r, int depth) {
  for (; r; r = r->next) {
    printer(file, "  %*.*s%s\n", depth * 2, depth * 2, "", ipaccess_string(r));
    // Group nodes hold one level of children; nothing deeper is printed.
    if (r->child && depth < 1) dpmod_procfs_show_rules(mod, printer, file, r->child, depth + 1);
  }
}

// The header line shows the name and default policy. The IPv4 and IPv6 rules follow without a
// separator between the two lists.
void dpmod_procfs_show_set(dpmod* mod, int (*printer)(void*, const char*, ...), void* file,
                           const ipaccessset* set) {
  if (!set || !printer) return;
  printer(file, "set %s %s\n", set->name, ipaccesspolicy_string(set->defpolicy));
  dpmod_procfs_show_rules(mod, printer, file, set->ipv4.head, 0);
  dpmod_procfs_show_rules(mod, printer, file, set->ipv6.head, 0);
}
