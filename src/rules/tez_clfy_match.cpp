// Classifier matching, rule sets, the decision tree and actions.
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "platform/skbuff.h"
#include "platform/tez_pa.h"
#include "rules/tez_clfy_priv.h"
#include "support/shmatch.h"
#include "support/tcclass.h"

namespace {

constexpr u16 kEthIp = 0x0800, kEthIp6 = 0x86DD;
constexpr u8 kTcp = 6, kUdp = 17, kIcmp6 = 58, kHopopt = 0;
constexpr u32 kBootpChaddr = 28;
constexpr u8 kDhcpDiscover = 1, kDhcpRequest = 3, kDhcpRelease = 7;

bool list_ok(u16 n, const tez_clfy_u16match* l, u16 v) {
  for (u16 i = 0; i < n; ++i)
    if (tez_clfy_u16match_ok(&l[i], v)) return true;
  return false;
}

// The bytes of one IP packet as far as they are there: the header length
// and the transport start are checked against them before use.
struct Ip {
  const u8* h;
  u32 avail;     // bytes present from h (never more than the packet claims)
  bool v6;
  u8 proto;      // IPv4 protocol, IPv6 next header (after hop-by-hop)
  u32 l4off;     // transport header offset, 0 when there is none in reach
  u32 paylen;    // IPv6 payload length as claimed
};

// One packet for one search: its IP view is made at the first rule that
// needs it and then shared by every rule tested.
struct Pkt {
  const tez_clfy_pktinfo* pi;
  u8 mark;
  int state;  // 0 not looked at, 1 IP view valid, -1 no IP packet
  Ip ip;
};

bool ip_view(const tez_clfy_pktinfo* pi, Ip* ip) {
  const u8* h = pi->nethdr;
  const u32 n = pi->netlen;
  ip->h = h;
  ip->l4off = 0;
  if (pi->ethtype == kEthIp) {
    if (n < 20) return false;
    const u32 ihl = u32(h[0] & 0x0F) * 4;
    const u32 tot = get_be16(h + 2);
    ip->v6 = false;
    ip->proto = h[9];
    ip->avail = tot && tot < n ? tot : n;
    if (ihl >= 20 && ihl <= ip->avail) ip->l4off = ihl;
    return true;
  }
  if (pi->ethtype == kEthIp6) {
    if (n < 40) return false;
    ip->v6 = true;
    ip->paylen = get_be16(h + 4);
    ip->avail = 40 + ip->paylen < n ? 40 + ip->paylen : n;
    ip->proto = h[6];
    ip->l4off = 40;
    if (ip->proto == kHopopt) {
      // The hop-by-hop header's own length says where the next one starts.
      if (ip->avail < 48) {
        ip->l4off = 0;
        return true;
      }
      ip->proto = h[40];
      const u32 hbh = (u32(h[41]) + 1) * 8;
      ip->l4off = 40 + hbh <= ip->avail ? 40 + hbh : 0;
    }
    return true;
  }
  return false;
}

// Transport bytes [off, off + len) of the view, when present.
const u8* l4(const Ip& ip, u32 len) {
  if (!ip.l4off || ip.l4off + len > ip.avail) return nullptr;
  return ip.h + ip.l4off;
}

bool addr_ok(const tez_clfy_ipaddr& a, const Ip& ip, bool src) {
  if (!ip.v6) {
    if (a.family != 4) return false;
    u32 v, ra, rm;
    memcpy(&v, ip.h + (src ? 12 : 16), 4);
    memcpy(&ra, a.addr, 4);
    memcpy(&rm, a.addr + 4, 4);
    return (v & rm) == ra;
  }
  if (a.family != 6) return false;
  const u8* x = ip.h + (src ? 8 : 24);
  const u32 plen = a.plen > 128 ? 128 : a.plen;
  const u32 bytes = plen / 8, bits = plen % 8;
  if (memcmp(x, a.addr, bytes) != 0) return false;
  if (!bits) return true;
  const u8 mask = u8(0xFF << (8 - bits));
  return (x[bytes] & mask) == (a.addr[bytes] & mask);
}

// A DHCP condition: learns the client of a matching DISCOVER or REQUEST,
// forgets it on RELEASE.
bool dhcp_ok(tez_clfy_dhcpmatch* d, const Ip& ip) {
  if (ip.v6 || ip.proto != kUdp) return false;
  const u8* u = l4(ip, 8);
  if (!u) return false;
  const u8* msg = u + 8;
  const u32 len = ip.avail - ip.l4off - 8;
  if (len < DHCP_HEADER_LEN) return false;
  auto* opts = static_cast<dhcp_parsed_options*>(dpenv_malloc0(sizeof(dhcp_parsed_options)));
  if (!opts) return false;
  bool ok = false;
  if (dhcp_parse_options(&tez_clfy_dhcp_env, msg, len, opts) >= 0) {
    const dhcp_parsed_option& t = opts->opt[53];
    if (!t.val || t.len < 1) {
      ok = true;
    } else if (t.val[0] == kDhcpDiscover || t.val[0] == kDhcpRequest) {
      if (dhcp_packet_matches(&tez_clfy_dhcp_env, msg, len, opts, &d->match)) {
        _tez_clfy_ethersrctab_add(d->tab, msg + kBootpChaddr);
        ok = true;
      }
    } else if (t.val[0] == kDhcpRelease) {
      _tez_clfy_ethersrctab_del(d->tab, msg + kBootpChaddr);
    }
  }
  dhcp_free_options(&tez_clfy_dhcp_env, opts);
  dpenv_free(opts);
  return ok;
}

bool ip_checks(tez_clfy* r, Pkt& pk, u32 f) {
  if (pk.state == 0) pk.state = pk.pi->nethdr && ip_view(pk.pi, &pk.ip) ? 1 : -1;
  if (pk.state < 0) return false;
  const Ip& ip = pk.ip;
  const u8* h = ip.h;
  if ((f & TEZ_CLFY_IPVERSION) && (h[0] >> 4) != r->ipversion) return false;
  if ((f & TEZ_CLFY_IPPROTO) && ip.proto != r->ipproto) return false;
  if (f & TEZ_CLFY_IPTOS) {
    const u8 tc = ip.v6 ? u8(get_be16(h) >> 4) : h[1];
    if ((tc & r->tosmask) != r->tos) return false;
  }
  if ((f & TEZ_CLFY_IPLEN) &&
      !tez_clfy_u16match_ok(&r->iplen, ip.v6 ? u16(ip.paylen + 40) : get_be16(h + 2)))
    return false;
  if ((f & TEZ_CLFY_IPSADDR) && !addr_ok(r->saddr, ip, true)) return false;
  if ((f & TEZ_CLFY_IPDADDR) && !addr_ok(r->daddr, ip, false)) return false;
  if (f & TEZ_CLFY_IPDSTTAB) {
    be32 d;
    memcpy(&d, h + 16, 4);
    if (ip.v6 ? !tez_clfy_ip6dsttab_is_in(r->dsttab, h + 24) : !tez_clfy_ipdsttab_is_in(r->dsttab, d)) return false;
  }
  if (f & (TEZ_CLFY_SPORT | TEZ_CLFY_DPORT)) {
    const u8* t = l4(ip, 4);
    if (!t) return false;
    if ((f & TEZ_CLFY_SPORT) && !list_ok(r->nsport, r->sport, get_be16(t))) return false;
    if ((f & TEZ_CLFY_DPORT) && !list_ok(r->ndport, r->dport, get_be16(t + 2))) return false;
  }
  if (f & TEZ_CLFY_TCPFLAGS) {
    const u8* t = l4(ip, 14);
    if (r->ipproto != kTcp || !t || (get_be16(t + 12) & r->tcpflagsmask) != r->tcpflags) return false;
  }
  if ((f & TEZ_CLFY_DHCP) && (!r->dhcp || !dhcp_ok(r->dhcp, ip))) return false;
  if (f & TEZ_CLFY_PACKETMATCH) {
    const u8 proto = ip.v6 ? ip.proto : r->ipproto;
    u32 skip = 0;
    if (proto == kTcp) {
      const u8* t = l4(ip, 13);
      if (!t) return false;
      skip = u32(t[12] >> 4) * 4;
      if (skip < 20) return false;
    } else if (proto == kUdp) {
      skip = 8;
    }
    if (!ip.l4off || ip.l4off + skip > ip.avail) return false;
    const u32 len = ip.avail - ip.l4off - skip;
    if (!shcasenmatch(reinterpret_cast<const char*>(h + ip.l4off + skip), len, r->packetmatch ? r->packetmatch : ""))
      return false;
  }
  if ((f & TEZ_CLFY_ICMPTYPE) && ip.v6) {
    u8 nh = 0;
    const int off = ip6_skip_exthdr_from_ipv6hdr(h, ip.avail, &nh);
    if (off < 0 || nh != kIcmp6 || u32(off) + 1 > ip.avail || h[off] != r->icmptype) return false;
  }
  return true;
}

// The checks in `f` of the rule, none counted.
bool checks(tez_clfy* r, Pkt& pk, u32 f) {
  const tez_clfy_pktinfo* pi = pk.pi;
  // Cheapest first: numbers of the description, then the MAC header,
  // then the IP packet.
  if ((f & TEZ_CLFY_DEV) && pi->ifindex2 != r->devindex) return false;
  if ((f & TEZ_CLFY_BRDEV) && pi->ifindex1 != r->brdevindex) return false;
  if ((f & TEZ_CLFY_LOCALMARK) && !(r->localmarks && r->localmarks[pk.mark % TCCLASS_MAX])) return false;
  if ((f & TEZ_CLFY_ETHPROTO) && pi->ethtype != r->ethproto) return false;
  if (f & TEZ_CLFY_VLANID) {
    if (!(pi->vlan & 0x1000) || !list_ok(r->nvlanid, r->vlanid, pi->vlan & 0x0FFF)) return false;
  }
  if ((f & TEZ_CLFY_VLANPRIO) && (pi->vlan >> 13) != r->vlanprio) return false;
  if (f & (TEZ_CLFY_ETHSRC | TEZ_CLFY_ETHSRCOUI | TEZ_CLFY_ETHSRCTAB | TEZ_CLFY_ETHDST | TEZ_CLFY_ETHDSTOUI)) {
    const u8* m = pi->machdr;
    if (!m) return false;
    if ((f & TEZ_CLFY_ETHSRC) && memcmp(m + 6, r->srcmac, 6) != 0) return false;
    if ((f & TEZ_CLFY_ETHSRCOUI) && memcmp(m + 6, r->srcmac, 3) != 0) return false;
    if ((f & TEZ_CLFY_ETHSRCTAB) && !tez_clfy_ethersrctab_is_in(r->ethsrctab, m + 6)) return false;
    if ((f & TEZ_CLFY_ETHDST) && memcmp(m, r->dstmac, 6) != 0) return false;
    if ((f & TEZ_CLFY_ETHDSTOUI) && memcmp(m, r->dstmac, 3) != 0) return false;
  }
  if ((f & (TEZ_CLFY_IPCHECKS | TEZ_CLFY_ICMPTYPE)) && !ip_checks(r, pk, f)) return false;
  return true;
}

// Rules are matched on every processor at once; the count is only a statistic.
void count(tez_clfy* r) { __atomic_fetch_add(&r->matchcount, 1, __ATOMIC_RELAXED); }

int match_rule(tez_clfy* r, Pkt& pk) {
  const u32 f = r->checkflags;
  if (f && !checks(r, pk, f)) return 0;
  count(r);
  return 1;
}

// Lists that are not packed may gain a head or lose a rule while packets
// walk them (the QoS actions' dynamic rules): links are read once, acquired.
tez_clfy* search(tez_clfy* r, Pkt& pk) {
  for (; r; r = __atomic_load_n(&r->next, __ATOMIC_ACQUIRE)) {
    if (!match_rule(r, pk)) continue;
    if (!r->child) return r;
    if (tez_clfy* hit = search(r->child, pk)) return hit;
  }
  return nullptr;
}

void free_tree(tez_clfy* r) {
  while (r) {
    tez_clfy* next = r->next;
    free_tree(r->child);
    tez_clfy_free(r);
    r = next;
  }
}

void set_tree(tez_clfy* r, tez_clfy_set* set) {
  for (; r; r = r->next) {
    r->set = set;
    set_tree(r->child, set);
  }
}

// The seven groupings tried, in order; the first of the longest runs wins.
constexpr u32 kTemplates[] = {0x21, 0x20021, 0x1020021, 0x1a0021, 0x120021, 0xa0021, 0x20021};

void append(tez_clfy*** tail, tez_clfy* r) {
  r->next = nullptr;
  **tail = r;
  *tail = &r->next;
}

// Builds the rules into the list at *out. Every rule given ends up in the
// output, also when a node cannot be made (-1), so that one free of the
// output frees them all.
int optim_clfy_and_add(tez_clfy** rules, u32 n, tez_clfy** out) {
  tez_clfy** tail = out;
  while (*tail) tail = &(*tail)->next;
  u32 i = 0;
  while (n - i >= 2) {
    tez_clfy* r = rules[i];
    const u32 f = r->checkflags;
    u32 best = 0, bestrun = 0;
    for (u32 t : kTemplates) {
      u32 run = 1;
      if (f & t)
        while (i + run < n && (rules[i + run]->checkflags & t) && tez_clfy_cmp(r, rules[i + run], t) == 0) ++run;
      if (run > bestrun) {
        bestrun = run;
        best = t;
      }
    }
    if (!(f & best) || bestrun < 2) {
      append(&tail, r);
      ++i;
      continue;
    }
    tez_clfy* node = tez_clfy_checkflag_clone(r, f & best);
    if (!node) {
      for (; i < n; ++i) append(&tail, rules[i]);
      return -1;
    }
    append(&tail, node);
    for (u32 k = i; k < i + bestrun; ++k) rules[k]->checkflags &= ~node->checkflags;
    const int rc = optim_clfy_and_add(rules + i, bestrun, &node->child);
    i += bestrun;
    if (rc < 0) {
      for (; i < n; ++i) append(&tail, rules[i]);
      return -1;
    }
  }
  if (i < n) append(&tail, rules[i]);
  return 0;
}

template <typename T>
int order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

int cmp_u16match(const tez_clfy_u16match& a, const tez_clfy_u16match& b) {
  if (int c = order(a.op, b.op)) return c;
  if (int c = order(a.low, b.low)) return c;
  return a.op == TEZ_CLFY_OP_RANGE ? order(a.high, b.high) : 0;
}

int cmp_addr(const tez_clfy_ipaddr& a, const tez_clfy_ipaddr& b) {
  if (int c = order(a.family, b.family)) return c;
  if (a.family == 4) {
    if (int c = memcmp(a.addr + 4, b.addr + 4, 4)) return c;
    return memcmp(a.addr, b.addr, 4);
  }
  if (int c = order(a.plen, b.plen)) return c;
  return memcmp(a.addr, b.addr, 16);
}

int cmp_list(u16 na, const tez_clfy_u16match* a, u16 nb, const tez_clfy_u16match* b) {
  if (int c = order(na, nb)) return c;
  for (u16 i = 0; i < na; ++i)
    if (int c = cmp_u16match(a[i], b[i])) return c;
  return 0;
}

int cmp_text(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : ""); }

// ---------------------------------------------------------------------------
// The packed tree. A search visits some twenty nodes of a few hundred; read
// through the rules each visit costs several cache lines of a large record
// and a pointer to its port list. Here each node is one small fixed record
// holding what the common checks need, each list of siblings lies side by
// side, port lists lie in the same block, and the packet's fields are read
// once per search. Checks a node cannot hold are left to the rule's own
// (the same code the flat list runs), so both find the same first match.
//
// Where every sibling of a list compares one field for equality (the
// device, the protocol, a single port), the list also chains its nodes by
// value: a packet then visits only the siblings of its own value, in list
// order. The others would fail that comparison before any other check or
// count, so the first match stays the same.

// A port condition as an inclusive interval, "ne" as its complement.
struct PRange {
  u16 lo, hi;
  u8 neg;
};

constexpr u32 kNeedIp = 0x80000000u;  // any check of the IP packet
constexpr u32 kPacked = TEZ_CLFY_DEV | TEZ_CLFY_BRDEV | TEZ_CLFY_ETHPROTO | TEZ_CLFY_IPPROTO | TEZ_CLFY_IPSADDR |
                        TEZ_CLFY_IPDADDR | TEZ_CLFY_SPORT | TEZ_CLFY_DPORT;
constexpr u32 kMaxPackedPorts = 255;
constexpr u32 kNone = ~0u;
// The fields a list can be chained by, in the order tried.
constexpr u32 kChainBy[] = {TEZ_CLFY_DEV, TEZ_CLFY_ETHPROTO, TEZ_CLFY_IPPROTO, TEZ_CLFY_DPORT};
constexpr u32 kMinChained = 3;  // shorter lists are scanned

struct PNode {
  u32 fast;  // checks made here
  u32 rest;  // checks left to the rule
  s32 dev, brdev;
  u32 saddr, smask, daddr, dmask;  // network order, as the header holds them
  u16 ethproto;
  u8 proto;
  u8 nsport, ndport;  // ranges at `ports`: the source's, then the destination's
  u32 ports;
  u32 child;  // the children's list, kNone for a leaf
  u32 same;   // the next sibling of the same value in a chained list, kNone at the end
  tez_clfy* rule;
};

struct PList {
  u32 at, n;   // its nodes
  u32 by;      // the field chained by, 0 scanned
  u32 values;  // its values at `value`
  u32 nvalues;
};

struct PValue {
  u32 value;
  u32 first, last;
};

}  // namespace

struct tez_clfy_packed {
  u32 nnodes, nlists;
  PNode* node;
  PList* list;  // the first is the top level's
  PRange* range;
  PValue* value;
};

namespace {

PRange prange(const tez_clfy_u16match& m) {
  switch (m.op) {
    case TEZ_CLFY_OP_NONE: return {0, 0xFFFF, 0};
    case TEZ_CLFY_OP_EQ: return {m.low, m.low, 0};
    case TEZ_CLFY_OP_NE: return {m.low, m.low, 1};
    case TEZ_CLFY_OP_LT: return m.low ? PRange{0, u16(m.low - 1), 0} : PRange{1, 0, 0};
    case TEZ_CLFY_OP_LE: return {0, m.low, 0};
    case TEZ_CLFY_OP_GT: return m.low < 0xFFFF ? PRange{u16(m.low + 1), 0xFFFF, 0} : PRange{1, 0, 0};
    case TEZ_CLFY_OP_GE: return {m.low, 0xFFFF, 0};
    case TEZ_CLFY_OP_RANGE: return {m.low, m.high, 0};
    default: return {1, 0, 0};
  }
}

bool ranges_ok(const PRange* r, u32 n, u16 v) {
  for (u32 i = 0; i < n; ++i)
    if ((v >= r[i].lo && v <= r[i].hi) != bool(r[i].neg)) return true;
  return false;
}

// Which of the rule's checks its node can hold.
u32 packable(const tez_clfy* r) {
  u32 f = r->checkflags & kPacked;
  if (r->saddr.family != 4) f &= ~TEZ_CLFY_IPSADDR;
  if (r->daddr.family != 4) f &= ~TEZ_CLFY_IPDADDR;
  if (r->nsport > kMaxPackedPorts || r->ndport > kMaxPackedPorts) f &= ~(TEZ_CLFY_SPORT | TEZ_CLFY_DPORT);
  return f;
}

void pack_count(const tez_clfy* r, u32* nodes, u32* lists, u32* ranges) {
  ++*lists;
  for (; r; r = r->next) {
    ++*nodes;
    if (packable(r) & (TEZ_CLFY_SPORT | TEZ_CLFY_DPORT)) *ranges += u32(r->nsport) + r->ndport;
    if (r->child) pack_count(r->child, nodes, lists, ranges);
  }
}

// The node's value of a chaining field: false when it has none.
bool node_value(const tez_clfy_packed* p, const PNode& n, u32 by, u32* v) {
  if (!(n.fast & by)) return false;
  switch (by) {
    case TEZ_CLFY_DEV: *v = u32(n.dev); return true;
    case TEZ_CLFY_ETHPROTO: *v = n.ethproto; return true;
    case TEZ_CLFY_IPPROTO: *v = n.proto; return true;
    default: {
      const PRange& r = p->range[n.ports + n.nsport];
      if (n.ndport != 1 || r.neg || r.lo != r.hi) return false;
      *v = r.lo;
      return true;
    }
  }
}

// Chains the list by the first field all its nodes compare for equality.
// Again after a device event: the values are the nodes' own.
void chain(tez_clfy_packed* p, PList& l) {
  l.by = 0;
  l.nvalues = 0;
  if (l.n < kMinChained) return;
  PNode* first = p->node + l.at;
  for (u32 by : kChainBy) {
    u32 v, i = 0;
    while (i < l.n && node_value(p, first[i], by, &v)) ++i;
    if (i == l.n) {
      l.by = by;
      break;
    }
  }
  if (!l.by) return;
  PValue* vals = p->value + l.values;
  for (u32 i = 0; i < l.n; ++i) {
    u32 v = 0, k = 0;
    node_value(p, first[i], l.by, &v);
    first[i].same = kNone;
    while (k < l.nvalues && vals[k].value != v) ++k;
    if (k == l.nvalues) {
      vals[l.nvalues++] = {v, l.at + i, l.at + i};
    } else {
      p->node[vals[k].last].same = l.at + i;
      vals[k].last = l.at + i;
    }
  }
}

struct Packer {
  tez_clfy_packed* p;
  u32 nodes, lists, ranges;  // used so far

  void node(PNode& n, tez_clfy* r) {
    const u32 f = packable(r);
    n.fast = f | (r->checkflags & (TEZ_CLFY_IPCHECKS | TEZ_CLFY_ICMPTYPE) ? kNeedIp : 0);
    n.rest = r->checkflags & ~f;
    n.dev = r->devindex;
    n.brdev = r->brdevindex;
    memcpy(&n.saddr, r->saddr.addr, 4);
    memcpy(&n.smask, r->saddr.addr + 4, 4);
    memcpy(&n.daddr, r->daddr.addr, 4);
    memcpy(&n.dmask, r->daddr.addr + 4, 4);
    n.ethproto = r->ethproto;
    n.proto = r->ipproto;
    n.ports = ranges;
    if (f & (TEZ_CLFY_SPORT | TEZ_CLFY_DPORT)) {
      n.nsport = u8(f & TEZ_CLFY_SPORT ? r->nsport : 0);
      n.ndport = u8(f & TEZ_CLFY_DPORT ? r->ndport : 0);
      for (u32 i = 0; i < n.nsport; ++i) p->range[ranges++] = prange(r->sport[i]);
      for (u32 i = 0; i < n.ndport; ++i) p->range[ranges++] = prange(r->dport[i]);
    }
    n.child = kNone;
    n.same = kNone;
    n.rule = r;
  }
  // The list of the rules from r as list number `li`, its children's after it.
  void list(tez_clfy* r, u32 li) {
    PList& l = p->list[li];
    l.at = nodes;
    l.n = 0;
    for (tez_clfy* x = r; x; x = x->next) node(p->node[nodes + l.n++], x);
    nodes += l.n;
    l.values = l.at;
    u32 k = l.at;
    for (tez_clfy* x = r; x; x = x->next, ++k) {
      if (!x->child) continue;
      p->node[k].child = lists++;
      list(x->child, p->node[k].child);
    }
    chain(p, l);
  }
};

tez_clfy_packed* pack(tez_clfy* first) {
  u32 nodes = 0, lists = 0, ranges = 0;
  pack_count(first, &nodes, &lists, &ranges);
  // One block, the largest members first so that each stays aligned.
  const size_t nb = sizeof(PNode) * nodes, vb = sizeof(PValue) * nodes, lb = sizeof(PList) * lists;
  auto* p = static_cast<tez_clfy_packed*>(
      dpenv_malloc0(sizeof(tez_clfy_packed) + nb + vb + lb + sizeof(PRange) * ranges));
  if (!p) return nullptr;
  u8* at = reinterpret_cast<u8*>(p + 1);
  p->node = reinterpret_cast<PNode*>(at);
  p->value = reinterpret_cast<PValue*>(at + nb);
  p->list = reinterpret_cast<PList*>(at + nb + vb);
  p->range = reinterpret_cast<PRange*>(at + nb + vb + lb);
  p->nnodes = nodes;
  p->nlists = lists;
  Packer pk{p, 0, 1, 0};
  pk.list(first, 0);
  return p;
}

// A list that packets walk unpacked is changed without a word they read
// being written.
void unpack(tez_clfy_set* set) {
  if (!set->packed) return;
  dpenv_free(set->packed);
  set->packed = nullptr;
}

// The packet's fields the nodes compare, read once.
struct Key {
  Pkt pk;
  bool ip, v4, l4;
  u8 proto;
  u32 saddr, daddr;
  u16 sport, dport;
};

void key_of(Key& k) {
  Pkt& pk = k.pk;
  pk.state = pk.pi->nethdr && ip_view(pk.pi, &pk.ip) ? 1 : -1;
  k.ip = pk.state > 0;
  k.v4 = k.ip && !pk.ip.v6;
  k.l4 = false;
  if (!k.ip) return;
  k.proto = pk.ip.proto;
  if (k.v4) {
    memcpy(&k.saddr, pk.ip.h + 12, 4);
    memcpy(&k.daddr, pk.ip.h + 16, 4);
  }
  if (const u8* t = l4(pk.ip, 4)) {
    k.l4 = true;
    k.sport = get_be16(t);
    k.dport = get_be16(t + 2);
  }
}

// The packet's value of a chaining field: false when no node can match it.
bool key_value(const Key& k, u32 by, u32* v) {
  switch (by) {
    case TEZ_CLFY_DEV: *v = u32(k.pk.pi->ifindex2); return true;
    case TEZ_CLFY_ETHPROTO: *v = k.pk.pi->ethtype; return true;
    case TEZ_CLFY_IPPROTO: *v = k.proto; return k.ip;
    default: *v = k.dport; return k.l4;
  }
}

// Inlined: it is the inner step of every list the search walks.
__attribute__((always_inline)) inline bool node_ok(const tez_clfy_packed* p, const PNode& n, Key& k) {
  const u32 f = n.fast;
  const tez_clfy_pktinfo* pi = k.pk.pi;
  if ((f & TEZ_CLFY_DEV) && pi->ifindex2 != n.dev) return false;
  if ((f & TEZ_CLFY_BRDEV) && pi->ifindex1 != n.brdev) return false;
  if ((f & TEZ_CLFY_ETHPROTO) && pi->ethtype != n.ethproto) return false;
  if (f & ~(TEZ_CLFY_DEV | TEZ_CLFY_BRDEV | TEZ_CLFY_ETHPROTO)) {
    if ((f & kNeedIp) && !k.ip) return false;
    if ((f & TEZ_CLFY_IPPROTO) && k.proto != n.proto) return false;
    if ((f & TEZ_CLFY_IPSADDR) && (!k.v4 || (k.saddr & n.smask) != n.saddr)) return false;
    if ((f & TEZ_CLFY_IPDADDR) && (!k.v4 || (k.daddr & n.dmask) != n.daddr)) return false;
    if (f & (TEZ_CLFY_SPORT | TEZ_CLFY_DPORT)) {
      const PRange* r = p->range + n.ports;
      if (!k.l4) return false;
      if ((f & TEZ_CLFY_SPORT) && !ranges_ok(r, n.nsport, k.sport)) return false;
      if ((f & TEZ_CLFY_DPORT) && !ranges_ok(r + n.nsport, n.ndport, k.dport)) return false;
    }
  }
  if (n.rest && !checks(n.rule, k.pk, n.rest)) return false;
  count(n.rule);
  return true;
}

tez_clfy* packed_search(const tez_clfy_packed* p, u32 li, Key& k);

// The node matched: its rule for a leaf, else the first match below it.
tez_clfy* descend(const tez_clfy_packed* p, const PNode& x, Key& k) {
  if (x.child == kNone) return x.rule;
  __builtin_prefetch(p->node + p->list[x.child].at);
  return packed_search(p, x.child, k);
}

tez_clfy* packed_search(const tez_clfy_packed* p, u32 li, Key& k) {
  const PList& l = p->list[li];
  if (!l.by) {
    for (const PNode *x = p->node + l.at, *end = x + l.n; x < end; ++x)
      if (node_ok(p, *x, k))
        if (tez_clfy* hit = descend(p, *x, k)) return hit;
    return nullptr;
  }
  u32 v;
  if (!key_value(k, l.by, &v)) return nullptr;
  const PValue* vals = p->value + l.values;
  u32 i = 0;
  while (i < l.nvalues && vals[i].value != v) ++i;
  if (i == l.nvalues) return nullptr;
  for (u32 at = vals[i].first; at != kNone; at = p->node[at].same)
    if (node_ok(p, p->node[at], k))
      if (tez_clfy* hit = descend(p, p->node[at], k)) return hit;
  return nullptr;
}

// The first match of the set for the packet.
tez_clfy* set_search(tez_clfy_set* set, const tez_clfy_pktinfo* pi, u8 mark) {
  const tez_clfy_packed* packed = __atomic_load_n(&set->packed, __ATOMIC_ACQUIRE);
  if (!packed) {
    Pkt pk{pi, mark, 0, {}};
    return search(__atomic_load_n(&set->first, __ATOMIC_ACQUIRE), pk);
  }
  Key k{};
  k.pk = Pkt{pi, mark, 0, {}};
  key_of(k);
  return packed_search(packed, 0, k);
}

}  // namespace

const tez_clfy_action* tez_clfy_priv::action(s32 number) {
  const int n = tezclfy_glob.nactions.load(std::memory_order_acquire);
  if (number < 1 || number > n) return nullptr;
  return &tezclfy_glob.actions[number - 1];
}

const char* tez_clfy_action_name(s32 number) {
  const tez_clfy_action* a = tez_clfy_priv::action(number);
  return a ? a->name : nullptr;
}

int tez_clfy_register_action(const char* name, tez_clfy_exec_func exec, tez_clfy_free_func free) {
  const int n = tezclfy_glob.nactions.load(std::memory_order_relaxed);
  if (n >= TEZ_CLFY_MAX_ACTIONS) return -1;
  tez_clfy_action& a = tezclfy_glob.actions[n];
  strncpy(a.name, name ? name : "", TEZ_CLFY_ACTIONNAME_LEN - 1);
  a.name[TEZ_CLFY_ACTIONNAME_LEN - 1] = '\0';
  a.exec = exec;
  a.free = free;
  tezclfy_glob.nactions.store(n + 1, std::memory_order_release);
  return n + 1;
}

void tez_clfy_testing::reset_actions() {
  tezclfy_glob.nactions.store(0);
  memset(tezclfy_glob.actions, 0, sizeof tezclfy_glob.actions);
}

u16& tez_clfy_skb_class(sk_buff* skb) { return skb->tc_index; }

int tez_clfy_matches(tez_clfy* r, const tez_clfy_pktinfo* pi, u32, u8 mark) {
  Pkt pk{pi, mark, 0, {}};
  return match_rule(r, pk);
}

tez_clfy* tez_clfy_get_clfy_from_set(tez_clfy_set* set, sk_buff* skb, const tez_clfy_pktinfo* pi) {
  if (!set || !pi) return nullptr;
  return set_search(set, pi, skb ? u8(tez_clfy_skb_class(skb) & 0xFF) : u8(0));
}

int tez_clfy_set_execute(tez_clfy_set* set, sk_buff* skb, const tez_clfy_pktinfo* pi) {
  u16& cls = tez_clfy_skb_class(skb);
  if (cls & 0x8000) return 0;
  const u8 mark = u8(cls & 0xFF);
  tez_clfy* r = set && pi ? set_search(set, pi, mark) : nullptr;
  if (!r) {
    cls = u16(0x8000 | mark);
    return 0;
  }
  cls = u16(0x8000 | (r->classvalue & 0x7F) << 8 | mark);
  if (!r->set) return 0;
  const tez_clfy_action* a = tez_clfy_priv::action(r->action);
  if (!a || !a->exec) return 0;
  tez_pa_do_not_accelerate(skb);
  return a->exec(r, skb, pi->machdr, u32(pi->ethtype) << 16 | pi->vlan, pi->nethdr);
}

void tez_clfy_add_head(tez_clfy_set* set, tez_clfy* r) {
  unpack(set);
  r->set = set;
  r->next = set->first;
  // Published whole: a packet on another processor may walk the list now.
  __atomic_store_n(&set->first, r, __ATOMIC_RELEASE);
}

int tez_clfy_unlink(tez_clfy_set* set, tez_clfy* rule) {
  for (tez_clfy** pp = &set->first; *pp; pp = &(*pp)->next) {
    if (*pp != rule) continue;
    unpack(set);
    // A walker standing on the rule still finds its way on through it.
    __atomic_store_n(pp, rule->next, __ATOMIC_RELEASE);
    return 0;
  }
  return -1;
}

void tez_clfy_add_tail(tez_clfy_set* set, tez_clfy* r) {
  unpack(set);
  tez_clfy** pp = &set->first;
  while (*pp) pp = &(*pp)->next;
  *pp = r;
  r->set = set;
}

int tez_clfy_del_and_free(tez_clfy_set* set, tez_clfy* rule) {
  for (tez_clfy** pp = &set->first; *pp; pp = &(*pp)->next) {
    tez_clfy* r = *pp;
    if (r->id != rule->id) continue;
    unpack(set);
    *pp = r->next;
    free_tree(r->child);
    tez_clfy_free(r);
    return 0;
  }
  return -1;
}

void tez_clfy_del_and_free_all(tez_clfy_set* set) {
  unpack(set);
  tez_clfy* r = set->first;
  set->first = nullptr;
  free_tree(r);
}

int tez_clfy_set_optim(tez_clfy_set* src, tez_clfy_set* dst) {
  u32 n = 0;
  for (tez_clfy* r = src->first; r; r = r->next) ++n;
  if (!n) return 0;
  auto** a = static_cast<tez_clfy**>(dpenv_malloc0(sizeof(tez_clfy*) * n));
  if (!a) return -1;
  u32 i = 0;
  for (tez_clfy* r = src->first; r; r = r->next, ++i) {
    a[i] = tez_clfy_clone(r);
    if (!a[i]) {
      for (u32 k = 0; k < i; ++k) {
        a[k]->set = nullptr;
        tez_clfy_free(a[k]);
      }
      dpenv_free(a);
      return -1;
    }
    a[i]->set = nullptr;
  }
  tez_clfy* tree = nullptr;
  const int rc = optim_clfy_and_add(a, n, &tree);
  dpenv_free(a);
  tez_clfy_packed* packed = rc < 0 ? nullptr : pack(tree);
  if (!packed) {
    // Rules that never were in a set tell no action of their end.
    free_tree(tree);
    return -1;
  }
  set_tree(tree, dst);
  unpack(dst);
  dst->first = tree;
  dst->packed = packed;
  return 0;
}

int tez_clfy_testing::pack(tez_clfy_set* set) {
  unpack(set);
  set->packed = ::pack(set->first);
  return set->packed ? 0 : -1;
}

int tez_clfy_cmp(const tez_clfy* a, const tez_clfy* b, u32 mask) {
  const u32 fa = a->checkflags & mask, fb = b->checkflags & mask;
  // Presence first, lowest check bit deciding.
  if (fa != fb) {
    const u32 diff = fa ^ fb;
    const u32 low = diff & (~diff + 1);
    return (fa & low) ? -1 : 1;
  }
  const u32 f = fa;
  int c = 0;
  if ((f & TEZ_CLFY_DEV) && (c = strcmp(a->devname, b->devname))) return c;
  if ((f & TEZ_CLFY_BRDEV) && (c = strcmp(a->brdevname, b->brdevname))) return c;
  if ((f & TEZ_CLFY_LOCALMARK) && a->localmarks && b->localmarks &&
      (c = memcmp(a->localmarks, b->localmarks, TCCLASS_MAX)))
    return c;
  if ((f & TEZ_CLFY_ETHPROTO) && (c = order(a->ethproto, b->ethproto))) return c;
  if ((f & TEZ_CLFY_ETHSRC) && (c = memcmp(a->srcmac, b->srcmac, 6))) return c;
  if ((f & TEZ_CLFY_ETHDST) && (c = memcmp(a->dstmac, b->dstmac, 6))) return c;
  if ((f & TEZ_CLFY_ETHSRCOUI) && (c = memcmp(a->srcmac, b->srcmac, 3))) return c;
  if ((f & TEZ_CLFY_ETHDSTOUI) && (c = memcmp(a->dstmac, b->dstmac, 3))) return c;
  if ((f & TEZ_CLFY_VLANID) && (c = cmp_list(a->nvlanid, a->vlanid, b->nvlanid, b->vlanid))) return c;
  if ((f & TEZ_CLFY_VLANPRIO) && (c = order(a->vlanprio, b->vlanprio))) return c;
  if ((f & TEZ_CLFY_ETHSRCTAB) && (c = order(a->ethsrctab, b->ethsrctab))) return c;
  if ((f & TEZ_CLFY_IPVERSION) && (c = order(a->ipversion, b->ipversion))) return c;
  if ((f & TEZ_CLFY_IPPROTO) && (c = order(a->ipproto, b->ipproto))) return c;
  if ((f & TEZ_CLFY_IPTOS) && ((c = order(a->tos, b->tos)) || (c = order(a->tosmask, b->tosmask)))) return c;
  if ((f & TEZ_CLFY_IPSADDR) && (c = cmp_addr(a->saddr, b->saddr))) return c;
  if ((f & TEZ_CLFY_IPDADDR) && (c = cmp_addr(a->daddr, b->daddr))) return c;
  if ((f & TEZ_CLFY_SPORT) && (c = cmp_list(a->nsport, a->sport, b->nsport, b->sport))) return c;
  if ((f & TEZ_CLFY_DPORT) && (c = cmp_list(a->ndport, a->dport, b->ndport, b->dport))) return c;
  if ((f & TEZ_CLFY_IPLEN) && (c = cmp_u16match(a->iplen, b->iplen))) return c;
  if ((f & TEZ_CLFY_PACKETMATCH) && (c = cmp_text(a->packetmatch, b->packetmatch))) return c;
  if ((f & TEZ_CLFY_ICMPTYPE) && (c = order(a->icmptype, b->icmptype))) return c;
  if ((f & TEZ_CLFY_TCPFLAGS) &&
      ((c = order(a->tcpflags, b->tcpflags)) || (c = order(a->tcpflagsmask, b->tcpflagsmask))))
    return c;
  if ((f & TEZ_CLFY_IPDSTTAB) && (c = order(a->dsttab, b->dsttab))) return c;
  if ((f & TEZ_CLFY_DHCP) && a->dhcp && b->dhcp) {
    const dhcppacketmatch &x = a->dhcp->match, &y = b->dhcp->match;
    if ((c = order(x.option, y.option)) || (c = order(x.field, y.field)) ||
        (c = order(x.enterprise, y.enterprise)) || (c = cmp_text(x.pattern, y.pattern)) ||
        (c = order(a->dhcp->tab, b->dhcp->tab)))
      return c;
  }
  return 0;
}

int tez_clfy_set_walk(tez_clfy_set* set, int (*fn)(tez_clfy*, int, void*), void* arg) {
  struct Walk {
    static int run(tez_clfy* r, int depth, int (*fn)(tez_clfy*, int, void*), void* arg) {
      for (; r; r = r->next) {
        if (int rc = fn(r, depth, arg)) return rc;
        if (int rc = run(r->child, depth + 1, fn, arg)) return rc;
      }
      return 0;
    }
  };
  return set && fn ? Walk::run(set->first, 0, fn, arg) : 0;
}

void tez_clfy_set_show(tez_clfy_set* set) {
  tez_clfy_set_walk(set, [](tez_clfy*, int, void*) { return 0; }, nullptr);
}

void tez_clfy_set_update_dev(tez_clfy_set* set, const net_device* dev, int gone) {
  const tez_clfy_devops* ops = tez_clfy_priv::devops();
  if (!set || !dev || !ops || !ops->name) return;
  const char* name = ops->name(dev);
  if (!name) return;
  const int index = gone ? -1 : ops->ifindex ? ops->ifindex(dev) : -1;
  // Building a tree leaves a device check a node does not hold in the rules
  // below it, so every rule of every level is updated, not the top only.
  struct Walk {
    static void run(tez_clfy* r, const char* name, int index) {
      for (; r; r = r->next) {
        if ((r->checkflags & TEZ_CLFY_DEV) && strcmp(r->devname, name) == 0) r->devindex = index;
        if ((r->checkflags & TEZ_CLFY_BRDEV) && strcmp(r->brdevname, name) == 0) r->brdevindex = index;
        run(r->child, name, index);
      }
    }
  };
  Walk::run(set->first, name, index);
  if (tez_clfy_packed* p = set->packed) {
    for (u32 i = 0; i < p->nnodes; ++i) {
      p->node[i].dev = p->node[i].rule->devindex;
      p->node[i].brdev = p->node[i].rule->brdevindex;
    }
    for (u32 i = 0; i < p->nlists; ++i) chain(p, p->list[i]);
  }
}
