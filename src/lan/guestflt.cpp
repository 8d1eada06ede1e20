// The guest filter's device table and its eight hooks. Packets arrive with
// their data at the IP header (the bridge hooks too: the bridge has pulled
// the Ethernet header); every header read is bounded by the buffer's data,
// and a packet too short for a header its rule reads is treated as one
// whose headers cannot be walked.
#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/guestflt.h"
#include "platform/bridge.h"
#include "platform/if_ether.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "support/shmatch.h"
#include "support/xxxmsg.h"

// Sorts network devices into types by name and uses the types of a packet's input and output
// devices to accept or drop it at the bridge, IPv4 and IPv6 hooks. Device changes fill a hash
// table keyed by ifindex under a spinlock, and the hooks look types up under RCU. A forwarded
// packet goes through the accept map, whose conditional values lead on to header parsing and to
// port queries or a private address test. Locally delivered or sent packets on the guest and
// public bridges are held to a short list of services. With the homenet bridge mode on, traffic
// between guest ports and the home side is also checked against the home network lists, which are
// walked under glob_spinlock.
guestflt_state guestflt;

namespace {

// Lookups compare only ifindex; dev is kept for the table walk. Apart from type, the fields are
// set before the entry is published, and an entry is freed only after a grace period.
struct fltdev_entry {
  fltdev_entry* next;  // RCU
  net_device* dev;
  s32 ifindex;
  u32 type;  // read by the hooks without a lock
};

constexpr u32 kBuckets = 256;
// Chains are changed under fltdev_lock and read under RCU. A device without an entry counts as
// FLTDEV_NORMAL.
fltdev_entry* fltdev_table[kBuckets];
// Device changes only; the notifiers run in process context.
DEFINE_SPINLOCK(fltdev_lock);

struct fltdevmap_row {
  const char* pattern;
  u32 type;
};
// The first matching row wins, so order matters: guest_ct1 also fits the wider guest?* pattern and
// must meet its tunnel row first.
constexpr fltdevmap_row fltdevmap[] = {
    {"guest", FLTDEV_GUEST_BRIDGE},     {"guest_ct*", FLTDEV_CLIENT_TUNNEL}, {"guest_st*", FLTDEV_SERVER_TUNNEL},
    {"guest?*", FLTDEV_GUEST},          {"wlan_guest", FLTDEV_GUEST},        {"lanpub", FLTDEV_PUBLIC_BRIDGE},
    {"hotspot*", FLTDEV_HOTSPOT},       {"hspotbr*", FLTDEV_HOTSPOT_BRIDGE}, {"ipsecbr*", FLTDEV_IPSEC_BRIDGE},
    {"dsl*", FLTDEV_WAN},               {"hsgre", FLTDEV_WAN},
};

// Indexes that differ by a multiple of 256 share a chain, so 3 and 259 both land in bucket 3 and
// every lookup must still compare ifindex.
u32 bucket_of(int ifindex) { return u32(ifindex) % kBuckets; }

// A range test that rests on the numeric order of the types: server tunnel, client tunnel, guest.
// The guest bridge itself is not a guest type here. Inserting or moving a type changes what the
// mode checks cover.
bool is_guest_type(u32 t) { return t >= FLTDEV_SERVER_TUNNEL && t <= FLTDEV_GUEST; }

// ---- packet views ----

enum class Parse { ok, malformed, bad_version };

// The pointers lead into the buffer's own data and last only as long as that data stays put. The
// fields may be unset unless the parser returned Parse::ok.
struct pktview {
  u8 proto;
  bool nonfirst;       // a fragment after the first
  const u8* l4;        // transport header (null for a non-first fragment)
  const u8* saddr;
  const u8* daddr;
};

Parse parse4(const sk_buff* skb, pktview* p) {
  const u8* d = skb->data;
  const u32 len = skb->len;
  if (len < 1) return Parse::malformed;
  if ((d[0] >> 4) != 4) return Parse::bad_version;
  // The low nibble counts 32-bit words, so 5 gives the minimum of 20 bytes.
  const u32 ihl = u32(d[0] & 0x0F) * 4;
  if (len < 20 || ihl < 20 || ihl > len) return Parse::malformed;
  u32 limit = get_be16(d + 2);
  if (limit < ihl) return Parse::malformed;
  // The smaller of the header's total length and the buffer bounds the transport part, so link
  // padding behind a short packet is never taken for ports.
  if (limit > len) limit = len;
  p->proto = d[9];
  // The mask keeps the 13-bit fragment offset and drops the flags. A first fragment has offset 0
  // and is parsed like a whole packet, since it carries the ports.
  p->nonfirst = (get_be16(d + 6) & 0x1FFF) != 0;
  p->saddr = d + 12;
  p->daddr = d + 16;
  p->l4 = nullptr;
  if (!p->nonfirst) {
    p->l4 = d + ihl;
    // Both ports need four bytes: a total length of 22 with a 20-byte header leaves 2 and is
    // malformed. Other protocols get no length check, so l4 may then point at the end of the data.
    if (is_port_protocol(p->proto) && limit - ihl < 4) return Parse::malformed;
  }
  return Parse::ok;
}

Parse parse6(const sk_buff* skb, pktview* p) {
  const u8* d = skb->data;
  const u32 len = skb->len;
  if (len < 1) return Parse::malformed;
  if ((d[0] >> 4) != 6) return Parse::bad_version;
  u8 nh = 0;
  const int off0 = ip6_skip_exthdr_from_ipv6hdr(d, len, &nh);
  if (off0 < 0) return Parse::malformed;
  // The payload length excludes the fixed 40-byte header, hence the sum; the buffer length caps
  // it.
  u32 limit = 40 + u32(get_be16(d + 4));
  if (limit > len) limit = len;
  u32 off = u32(off0);
  p->saddr = d + 8;
  p->daddr = d + 24;
  p->l4 = nullptr;
  p->nonfirst = false;
  if (nh == 44) {
    if (off + 8 > limit) return Parse::malformed;
    // The offset sits in the upper 13 bits, above two reserved bits and the more-fragments flag. A
    // first fragment can read 0x0001 and goes on, while 0x0008 is offset 8 bytes and has no
    // transport header to read.
    if (get_be16(d + off + 2) > 7) {
      p->nonfirst = true;
      p->proto = 44;
      return Parse::ok;
    }
    nh = d[off];
    off += 8;
  }
  p->proto = nh;
  if (off > limit) return Parse::malformed;
  p->l4 = d + off;
  if (is_port_protocol(nh) && limit - off < 4) return Parse::malformed;
  return Parse::ok;
}

// Copied bytewise because the address need not be aligned in the packet; the value stays in
// network order.
be32 addr4(const u8* a) {
  be32 v;
  memcpy(&v, a, 4);
  return v;
}

// net_host must have no bits outside mask_host, or nothing can match.
bool in_net4(be32 a, u32 net_host, u32 mask_host) { return (be32_to_cpu(a) & mask_host) == net_host; }

bool private4(be32 a) {
  return in_net4(a, 0x0A000000, 0xFF000000) || in_net4(a, 0xAC100000, 0xFFF00000) ||
         in_net4(a, 0xC0A80000, 0xFFFF0000) || in_net4(a, 0xA9FE0000, 0xFFFF0000);
}

bool private6(const u8* a) { return get_be16(a) == 0xFE80 || a[0] == 0xFC || a[0] == 0xFD; }

bool multicast4(be32 a) { return (be32_to_cpu(a) & 0xF0000000) == 0xE0000000; }

// Gives 0 when the packet has no readable ports, so the port queries see port 0 for protocols such
// as ICMP.
u16 port_of(const pktview& p, bool dest) {
  if (!p.l4 || !is_port_protocol(p.proto)) return 0;
  return get_be16(p.l4 + (dest ? 2 : 0));
}

// ---- home networks (glob_spinlock held) ----

bool in_home4(be32 a, const guestflt_net4* n) {
  return ((be32_to_cpu(a) ^ be32_to_cpu(n->addr)) & be32_to_cpu(n->mask)) == 0;
}

// Inside a home network, or (with `bcast`) equal to its broadcast address.
bool home4_contains(be32 a, bool bcast) {
  for (const guestflt_net4* n = guestflt.nets4; n; n = n->next)
    if ((bcast && a == n->bcast) || in_home4(a, n)) return true;
  return false;
}

bool home6_contains(const u8* a) {
  for (const guestflt_net6* n = guestflt.nets6; n; n = n->next)
    if (guestflt_prefix_match(a, n->prefix, n->len)) return true;
  return false;
}

// A frame between guest ports and the home side, in the mode: the two
// directions' checks.
int homenet_check(const sk_buff* skb, bool from_guest) {
  // The result is 1 for pass and 0 for drop. Protocols other than IPv4 and IPv6, such as ARP, pass
  // at the end.
  const u16 proto = be16_to_cpu(skb->protocol);
  pktview p;
  if (proto == ETH_P_IP) {
    // With no home network listed, nothing can be told apart as home or not, so the frame is
    // refused.
    if (!READ_ONCE(guestflt.nets4)) return 0;
    if (parse4(skb, &p) != Parse::ok) return 0;
    // Later fragments carry no ports and pass; l4 is null for them, so this must come before
    // check_packet.
    if (p.nonfirst) return 1;
    // A guest's request is recognised by its destination port, an answer to the guest by its
    // source port. These services pass even to or from a home address.
    if (check_packet(from_guest ? 1 : 0, 4, p.proto, p.l4)) return 1;
    const be32 da = addr4(p.daddr);
    if (from_guest) {
      if (multicast4(da)) return 0;
      SpinLockBh g(&glob_spinlock);
      // Guests may reach anything outside the home networks; an address inside one, or its
      // broadcast address, is refused.
      return home4_contains(da, true) ? 0 : 1;
    }
    SpinLockBh g(&glob_spinlock);
    // Towards a guest the source must lie outside the home networks, while the destination must be
    // a unicast address inside one. A packet from an outside server to a guest port's home address
    // thus passes, and one from a home host does not.
    if (home4_contains(addr4(p.saddr), false)) return 0;
    if (multicast4(da)) return 0;
    for (const guestflt_net4* n = guestflt.nets4; n; n = n->next)
      if (in_home4(da, n) && da != n->bcast) return 1;
    return 0;
  }
  if (proto == ETH_P_IPV6) {
    if (!READ_ONCE(guestflt.nets6)) return 0;
    if (parse6(skb, &p) != Parse::ok) return 0;
    if (p.nonfirst) return 1;
    if (check_packet(from_guest ? 1 : 0, 6, p.proto, p.l4)) return 1;
    // 0xFF as first byte marks IPv6 multicast, refused in both directions.
    if (p.daddr[0] == 0xFF) return 0;
    SpinLockBh g(&glob_spinlock);
    if (from_guest) return home6_contains(p.daddr) ? 0 : 1;
    if (home6_contains(p.saddr)) return 0;
    return home6_contains(p.daddr) ? 1 : 0;
  }
  return 1;
}

u8 mode() { return READ_ONCE(guestflt.guests_on_homenet_bridge_mode); }

// Hooks can run on several CPUs at once, so the add is atomic to lose no count. Relaxed order is
// enough because no other data depends on the counters.
void count(u32* c) { __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED); }

int input_iftype(const sk_buff* skb) { return int(fltdev_ifindextype(skb->skb_iif)); }

// The forwarding hook of one family after the accept map said "conditional".
unsigned int forward_conditional(const sk_buff* skb, bool v6, u32 flags) {
  pktview p;
  const Parse r = v6 ? parse6(skb, &p) : parse4(skb, &p);
  if (r != Parse::ok) {
    guestflt_handle_drop(NF_INET_FORWARD);
    count(&guestflt.cnt.ill_drop);
    count(&guestflt.cnt.fw_drop);
    return NF_DROP;
  }
  // A later fragment has no ports to query, so it is accepted before any of the flag tests.
  if (p.nonfirst) return NF_ACCEPT;
  // Flag 4 settles the packet alone: a private destination is dropped, any other accepted, and no
  // port query is made.
  if (flags & 4) {
    const bool priv = v6 ? private6(p.daddr) : private4(addr4(p.daddr));
    if (priv) {
      count(&guestflt.cnt.transnet_drop);
      return NF_DROP;
    }
    return NF_ACCEPT;
  }
  if (v6) {
    // Read once into a local, so the pointer tested is the one called even if it is changed
    // meanwhile. Without a query function the packet falls through to the drop.
    guestflt_pcp6_check q = READ_ONCE(guestflt.pcp6);
    if (q) {
      // Flag 1 asks about the destination end and flag 2 about the source end. With both set, one
      // positive answer is enough.
      if ((flags & 1) && q(p.proto, p.daddr, port_of(p, true))) return NF_ACCEPT;
      if ((flags & 2) && q(p.proto, p.saddr, port_of(p, false))) return NF_ACCEPT;
    }
  } else {
    guestflt_pcp4_check q = READ_ONCE(guestflt.pcp4);
    if (q) {
      if ((flags & 1) && q(p.proto, addr4(p.daddr), port_of(p, true))) return NF_ACCEPT;
      if ((flags & 2) && q(p.proto, addr4(p.saddr), port_of(p, false))) return NF_ACCEPT;
    }
  }
  count(&guestflt.cnt.fw_drop);
  return NF_DROP;
}

unsigned int forward_hook(const sk_buff* skb, const nf_hook_state* state, bool v6) {
  const u32 in = fltdev_devtype(state->in);
  const u32 out = fltdev_devtype(state->out);
  u32 flags = 0;
  // The mode can only refuse here; a packet it lets through must still pass the accept map. It
  // types the input by skb_iif, whereas the map uses the hook's input device.
  if (mode()) {
    const int iif = input_iftype(skb);
    int ok = 1;
    if (out == FLTDEV_NORMAL && is_guest_type(u32(iif)))
      ok = allowed_guest_to_homenet_packet_in_guests_on_homenet_bridge_mode(skb);
    else if (is_guest_type(out) && iif == FLTDEV_NORMAL)
      ok = allowed_homenet_to_guest_packet_in_guests_on_homenet_bridge_mode(skb);
    if (!ok) {
      count(&guestflt.cnt.fw_drop);
      return NF_DROP;
    }
  }
  // A type outside the map takes value 0 and is dropped, which also keeps the index in range.
  const u8 value = in < FLTDEV_TYPES && out < FLTDEV_TYPES ? forward_acceptmap[in][out] : 0;
  switch (guestflt_forward_check(value, &flags)) {
    case 1:
      return NF_ACCEPT;
    case 3:
      return forward_conditional(skb, v6, flags);
    default:
      count(&guestflt.cnt.fw_drop);
      return NF_DROP;
  }
}

}  // namespace

// Rows are input types and columns output types, in the order of the names in fltdev_type2str;
// guestflt_forward_check gives the values their meaning. From guest bridge (6) to normal (0) the
// value is 3, so the destination is queried; the way back holds 4, so the source is queried and
// replies match the same opening. Guest bridge to WAN holds 6, which refuses private destinations.
const u8 forward_acceptmap[FLTDEV_TYPES][FLTDEV_TYPES] = {
    {1, 0, 0, 0, 1, 0, 4, 5, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {3, 0, 0, 0, 6, 0, 1, 3, 0, 0}, {5, 0, 0, 0, 1, 0, 4, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
};

// Lower priorities run earlier: the bridge forward hook takes the lowest possible int, and the
// others run just before hooks at 0. Each in/out function is registered twice and tells the
// directions apart by state->hook.
const nf_hook_ops guestflt_nfops[GUESTFLT_NFOPS] = {
    {guestflt_bridge_forward_wrapper, nullptr, nullptr, NFPROTO_BRIDGE, NF_BR_FORWARD, int(0x80000000u)},
    {guestflt_bridge_local_in_wrapper, nullptr, nullptr, NFPROTO_BRIDGE, NF_BR_LOCAL_IN, -1},
    {guestflt_ipv4_forward_wrapper, nullptr, nullptr, NFPROTO_IPV4, NF_INET_FORWARD, -1},
    {guestflt_ipv6_forward_wrapper, nullptr, nullptr, NFPROTO_IPV6, NF_INET_FORWARD, -1},
    {guestflt_ipv4_inout_wrapper, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_IN, -1},
    {guestflt_ipv4_inout_wrapper, nullptr, nullptr, NFPROTO_IPV4, NF_INET_LOCAL_OUT, -1},
    {guestflt_ipv6_inout_wrapper, nullptr, nullptr, NFPROTO_IPV6, NF_INET_LOCAL_IN, -1},
    {guestflt_ipv6_inout_wrapper, nullptr, nullptr, NFPROTO_IPV6, NF_INET_LOCAL_OUT, -1},
};

// ---- device table ----

u32 fltdev_type_of_name(const char* name) {
  // Rows are tried from the top, and a name that fits none is normal, which the in/out hooks
  // accept by default.
  for (const auto& row : fltdevmap)
    if (shmatch(name, row.pattern)) return row.type;
  return FLTDEV_NORMAL;
}

void guestflt_dev_changed(net_device* dev, int gone) {
  if (!dev) return;
  // Entries are keyed by ifindex, which a rename leaves alone, so the old entry is found under the
  // new name.
  const u32 b = bucket_of(dev->ifindex);
  if (gone) {
    fltdev_entry* e = nullptr;
    {
      SpinLockBh g(&fltdev_lock);
      for (fltdev_entry** link = &fltdev_table[b]; *link; link = &(*link)->next)
        if ((*link)->ifindex == dev->ifindex) {
          e = *link;
          rcu_assign_pointer(*link, e->next);
          break;
        }
    }
    if (e) {
      // Waits until no hook can still hold the unlinked entry, then frees it. The wait may sleep,
      // so it stands outside the spinlock.
      synchronize_net();
      kfree(e);
    }
    return;
  }
  // A renamed device is typed by its new name (a guest port renamed from a
  // home name must not keep reaching home hosts).
  const u32 type = fltdev_type_of_name(dev->name);
  SpinLockBh g(&fltdev_lock);
  fltdev_entry** link = &fltdev_table[b];
  for (; *link; link = &(*link)->next)
    if ((*link)->ifindex == dev->ifindex) {
      // Changed in place, so lookups running meanwhile see either the old or the new type and
      // never miss the device.
      WRITE_ONCE((*link)->type, type);
      return;
    }
  // The allocation happens under the spinlock and so must not sleep.
  auto* e = static_cast<fltdev_entry*>(kmalloc(sizeof(fltdev_entry), GFP_ATOMIC));
  if (!e) {
    // The device counts as normal: said once per failure, as every
    // allocation the module goes on without is.
    errmsg("malloc(%zu) failed", sizeof(fltdev_entry));
    return;
  }
  e->next = nullptr;
  e->dev = dev;
  e->ifindex = dev->ifindex;
  e->type = type;
  // The search ended at the chain's null link, so this appends. Publishing comes last, so a reader
  // that finds the entry sees its fields filled.
  rcu_assign_pointer(*link, e);
}

void guestflt_devtable_free() {
  fltdev_entry* all = nullptr;
  {
    SpinLockBh g(&fltdev_lock);
    for (u32 b = 0; b < kBuckets; b++) {
      while (fltdev_entry* e = fltdev_table[b]) {
        rcu_assign_pointer(fltdev_table[b], e->next);
        e->next = all;
        all = e;
      }
    }
  }
  if (!all) return;
  // One grace period serves all entries gathered in the private list, instead of one wait per
  // device.
  synchronize_net();
  while (all) {
    fltdev_entry* next = all->next;
    kfree(all);
    all = next;
  }
}

// Needs no lock from the caller, and the type is copied out before the read section ends, so no
// entry pointer escapes.
u32 fltdev_ifindextype(int ifindex) {
  u32 type = FLTDEV_NORMAL;
  rcu_read_lock();
  for (const fltdev_entry* e = rcu_dereference(fltdev_table[bucket_of(ifindex)]); e; e = rcu_dereference(e->next))
    if (e->ifindex == ifindex) {
      type = READ_ONCE(e->type);
      break;
    }
  rcu_read_unlock();
  return type;
}

u32 fltdev_devtype(const net_device* dev) { return dev ? fltdev_ifindextype(dev->ifindex) : FLTDEV_NORMAL; }

// The caller must be in an RCU read section, as netfilter hooks are. The result is null for a
// device that is not a bridge port.
net_device* guestflt_get_bridge(const net_device* dev) {
  if (!dev) return nullptr;
  const net_bridge_port* p = br_port_get_rcu(dev);
  return p ? p->br->dev : nullptr;
}

const char* fltdev_type2str(u32 type) {
  static const char* const names[FLTDEV_TYPES] = {"normal",       "server-tunnel", "client-tunnel", "guest",
                                                  "wan",          "ipsec-bridge",  "guest-bridge",  "public-bridge",
                                                  "hotspot",      "hotspot-bridge"};
  return type < FLTDEV_TYPES ? names[type] : "unknown";
}

void guestflt_devtable_walk(void (*fn)(u32 bucket, int ifindex, const net_device* dev, u32 type, void* arg),
                            void* arg) {
  // The callback runs inside the read section and must not sleep. Devices added or removed during
  // the walk may or may not be reported.
  rcu_read_lock();
  for (u32 b = 0; b < kBuckets; b++)
    for (const fltdev_entry* e = rcu_dereference(fltdev_table[b]); e; e = rcu_dereference(e->next))
      fn(b, e->ifindex, e->dev, READ_ONCE(e->type), arg);
  rcu_read_unlock();
}

// ---- decisions ----

int check_packet(int direction, int version, u8 protocol, const u8* transport) {
  switch (protocol) {
    case 6: {
      // A nonzero direction picks the destination port at offset 2, zero the source port at offset
      // 0. The caller must have made sure that these four bytes exist; nothing is checked here.
      const u16 port = get_be16(transport + (direction ? 2 : 0));
      if (port == 53 || port == 853 || port == 8189) return 1;
      if (mode()) return 0;
      // These four ports count only while the homenet bridge mode is off.
      return port == 8181 || port == 8182 || port == 8185 || port == 8186;
    }
    // ICMP and ICMPv6 pass without a look at the transport header, whatever the IP version.
    case 1:
    case 58:
      return 1;
    case 17: {
      const u16 port = get_be16(transport + (direction ? 2 : 0));
      if (port == 53 || port == 123) return 1;
      // The DHCP server port depends on the family: 67 for IPv4 and 547 for IPv6.
      return (version == 4 && port == 67) || (version == 6 && port == 547);
    }
    default:
      return 0;
  }
}

int guestflt_forward_check(u8 value, u32* flags) {
  // Returns 1 for accept, 3 for conditional and 0 for drop. The bits are ORed in, so the caller
  // must start flags at 0. Value 5 sets bits 1 and 2, meaning either end may open the way.
  switch (value) {
    case 1:
      return 1;
    case 3:
      *flags |= 1;
      return 3;
    case 4:
      *flags |= 2;
      return 3;
    case 5:
      *flags |= 3;
      return 3;
    case 6:
      *flags |= 4;
      return 3;
    default:
      return 0;
  }
}

void guestflt_handle_drop(unsigned int hook) {
  if (hook == NF_INET_LOCAL_IN)
    count(&guestflt.cnt.in_drop);
  else if (hook == NF_INET_LOCAL_OUT)
    count(&guestflt.cnt.out_drop);
  else
    count(&guestflt.cnt.fw_drop);
}

int guestflt_prefix_match(const u8* a, const u8* prefix, u32 len) {
  if (len > 128) len = 128;
  const u32 whole = len / 8;
  if (memcmp(a, prefix, whole) != 0) return 0;
  const u32 k = len % 8;
  // Stops before reading the byte after the whole ones: for a length of 128 that would be byte 16,
  // past the address. A length of 0 also ends here and matches everything.
  if (!k) return 1;
  // Keeps the top k bits. A length of 60 gives 7 whole bytes and k = 4, and 0xFF00 >> 4 cut to a
  // byte is 0xF0.
  const u8 mask = u8((0xFF00u >> k) & 0xFF);
  return (a[whole] & mask) == (prefix[whole] & mask);
}

int allowed_guest_to_homenet_packet_in_guests_on_homenet_bridge_mode(const sk_buff* skb) {
  return homenet_check(skb, true);
}

int allowed_homenet_to_guest_packet_in_guests_on_homenet_bridge_mode(const sk_buff* skb) {
  return homenet_check(skb, false);
}

// ---- hooks ----

unsigned int guestflt_ipv4_forward_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  return forward_hook(skb, state, false);
}

unsigned int guestflt_ipv6_forward_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  return forward_hook(skb, state, true);
}

unsigned int guestflt_ipv4_inout_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  const unsigned int hook = state->hook;
  if (hook != NF_INET_LOCAL_IN && hook != NF_INET_LOCAL_OUT) return NF_ACCEPT;
  // The device that matters is the one on the network side: input for delivered packets, output
  // for sent ones.
  const u32 type = fltdev_devtype(hook == NF_INET_LOCAL_IN ? state->in : state->out);
  switch (type) {
    case FLTDEV_NORMAL:
    case FLTDEV_WAN:
      return NF_ACCEPT;
    case FLTDEV_GUEST_BRIDGE:
    case FLTDEV_PUBLIC_BRIDGE: {
      pktview p;
      if (parse4(skb, &p) != Parse::ok) {
        guestflt_handle_drop(hook);
        count(&guestflt.cnt.ill_drop);
        return NF_DROP;
      }
      if (p.nonfirst) return NF_ACCEPT;
      // Only the local end's port counts: destination for packets coming in, source for those
      // going out.
      if (check_packet(hook == NF_INET_LOCAL_IN ? 1 : 0, 4, p.proto, p.l4)) return NF_ACCEPT;
      guestflt_handle_drop(hook);
      return NF_DROP;
    }
    // Other types, such as guest ports, tunnels and hotspot devices, may not exchange IP packets
    // with this host directly.
    default:
      guestflt_handle_drop(hook);
      return NF_DROP;
  }
}

unsigned int guestflt_ipv6_inout_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  const unsigned int hook = state->hook;
  if (hook != NF_INET_LOCAL_IN && hook != NF_INET_LOCAL_OUT) return NF_ACCEPT;
  const bool in = hook == NF_INET_LOCAL_IN;
  const u32 type = fltdev_devtype(in ? state->in : state->out);
  // The destination is read for the hidden addresses only when the fixed
  // header is there; a shorter packet is judged by the rules below.
  const bool hidden = in && skb->len >= 40 && (type == FLTDEV_NORMAL || type == FLTDEV_GUEST_BRIDGE ||
                                              type == FLTDEV_PUBLIC_BRIDGE) &&
                      hide_ipv6_address(skb->data + 24);
  switch (type) {
    case FLTDEV_NORMAL:
      return hidden ? NF_DROP : NF_ACCEPT;
    case FLTDEV_WAN:
      return NF_ACCEPT;
    case FLTDEV_GUEST_BRIDGE:
    case FLTDEV_PUBLIC_BRIDGE: {
      // Comes before the port query and the service list, so neither can open a hidden address.
      // This drop touches no counter.
      if (hidden) return NF_DROP;
      pktview p;
      if (parse6(skb, &p) != Parse::ok) {
        guestflt_handle_drop(hook);
        count(&guestflt.cnt.ill_drop);
        guestflt_handle_drop(hook);
        return NF_DROP;
      }
      if (p.nonfirst) return NF_ACCEPT;
      guestflt_pcp6_check q = READ_ONCE(guestflt.pcp6);
      // Asks about the local end, address and port taken from the same side, and can admit ports
      // that the fixed service list lacks.
      if (q && q(p.proto, in ? p.daddr : p.saddr, port_of(p, in))) return NF_ACCEPT;
      if (check_packet(in ? 1 : 0, 6, p.proto, p.l4)) return NF_ACCEPT;
      guestflt_handle_drop(hook);
      return NF_DROP;
    }
    default:
      guestflt_handle_drop(hook);
      return NF_DROP;
  }
}

unsigned int guestflt_bridge_forward_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  if (!mode()) return NF_ACCEPT;
  const net_device* br = guestflt_get_bridge(state->out);
  // Only bridges typed normal are judged; frames crossing any other bridge pass here untouched.
  if (!br || fltdev_devtype(br) != FLTDEV_NORMAL) return NF_ACCEPT;
  const u32 in = fltdev_devtype(state->in);
  const u32 out = fltdev_devtype(state->out);
  int ok = 1;
  // Only frames between a guest port and a normal port are checked; guest to guest and normal to
  // normal keep ok at 1.
  if (is_guest_type(in) && out == FLTDEV_NORMAL)
    ok = allowed_guest_to_homenet_packet_in_guests_on_homenet_bridge_mode(skb);
  else if (in == FLTDEV_NORMAL && is_guest_type(out))
    ok = allowed_homenet_to_guest_packet_in_guests_on_homenet_bridge_mode(skb);
  if (ok) return NF_ACCEPT;
  count(&guestflt.cnt.fw_drop);
  return NF_DROP;
}

unsigned int guestflt_bridge_local_in_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  if (!mode()) return NF_ACCEPT;
  const net_device* br = guestflt_get_bridge(state->in);
  // What remains is a frame for this host that entered a normal bridge through a guest port.
  if (!br || fltdev_devtype(br) != FLTDEV_NORMAL || !is_guest_type(fltdev_devtype(state->in))) return NF_ACCEPT;
  const u16 proto = be16_to_cpu(skb->protocol);
  pktview p;
  if (proto == ETH_P_IP) {
    // ICMP passes before the header is judged at all.
    if (skb->len >= 10 && skb->data[9] == 1) return NF_ACCEPT;
    const Parse r = parse4(skb, &p);
    // A wrong version nibble is dropped without counting, unlike a packet too short to parse.
    if (r == Parse::bad_version) return NF_DROP;
    if (r != Parse::ok) {
      // Too short for the header its rule reads: a failed walk.
      guestflt_handle_drop(NF_INET_LOCAL_IN);
      count(&guestflt.cnt.ill_drop);
      return NF_DROP;
    }
    if (p.nonfirst) return NF_ACCEPT;
    if (check_packet(1, 4, p.proto, p.l4)) return NF_ACCEPT;
    count(&guestflt.cnt.in_drop);
    return NF_DROP;
  }
  if (proto == ETH_P_IPV6) {
    if (parse6(skb, &p) != Parse::ok) {
      guestflt_handle_drop(NF_INET_LOCAL_IN);
      count(&guestflt.cnt.ill_drop);
      return NF_DROP;
    }
    // Unlike ICMP above, ICMPv6 passes only once its headers have been walked, as extension
    // headers may precede it.
    if (p.nonfirst || p.proto == 58) return NF_ACCEPT;
    if (check_packet(1, 6, p.proto, p.l4)) return NF_ACCEPT;
    count(&guestflt.cnt.in_drop);
    return NF_DROP;
  }
  // Other protocols, ARP among them, pass; without ARP a guest could not resolve this host's IPv4
  // address.
  return NF_ACCEPT;
}
