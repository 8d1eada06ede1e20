// Acceptance checks of the registry and the drop reasons against their
// tables, row by row: the slots of the modules this subsystem already
// carries must be exactly their rows (not merely allowed), and every drop
// text must be the one the owner prints and /proc shows.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "datapipe/datapipe.h"
#include "datapipe/datapipe_testing.h"
#include "platform/slab.h"

using dptest::DpTest;
using dptest::slots_of;
using dptest::words;

namespace {

// Searches the modules registered in dpenv, not the registry table, so a descriptor that was never
// registered is not found. The first entry of a name wins, and null means there is none. dpenv
// must be set up, so call it only from a test on the DpTest fixture.
const dp_module_struct* find(const char* name) {
  for (const dp_module_struct* d = dpenv->modules; d; d = d->next)
    if (!strcmp(d->name, name)) return d;
  return nullptr;
}

// The modules whose operations exist now: each has every slot of its row.
TEST_F(DpTest, BuiltModulesHaveExactlyTheSlotsOfTheirRows) {
  // The slots are short words separated by spaces, and words() turns them into the form slots_of()
  // gives for a descriptor.
  const struct {
    const char* name;
    const char* slots;
  } rows[] = {
      {"ipfraginput", "a f sp sf rp rf"},
      {"ipfragoutput", "a f sp sf rp rf"},
      {"ipcheckinput", "rp"},
      {"ipcheckoutput", "sp"},
      {"dpstat", "sp rp"},
      {"dphost", "sp sf sq rp rf rq"},
      {"ip6_checkinput", "rp"},
      {"ip6_checkoutput", "sp"},
      {"ip6_fraginput", "a f sp sf rp rf"},
      {"ip6_fragoutput", "a f sp sf rp rf"},
      {"dpfilter4", "a d sp sf sq rp rf rq"},
      {"dpfilter6", "a sp sf sq rp rf rq"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const dp_module_struct* d = find(r.name);
    // Stops here for an unknown name, because the next line needs the descriptor.
    ASSERT_NE(d, nullptr);
    // Equality works in both directions: a handler that is missing fails, and so does one the row
    // does not list. dpfilter4 and dpfilter6, for example, differ only in the "d" slot, and a
    // copied row would be caught.
    EXPECT_EQ(slots_of(d), words(r.slots));
  }
}

// A cache that cannot be made fails the call, but the records after it are
// still created; a second call creates only what is missing.
TEST_F(DpTest, CacheTableCreationGoesOnPastAFailure) {
  // The null third field marks a cache that has not been made yet.
  dpenv_cache a = {"accept_a", 16, nullptr}, b = {"accept_b", 24, nullptr}, c = {"accept_c", 32, nullptr};
  // The table carries no count; the null pointer at its end stops the walk.
  dpenv_cache* const table[] = {&a, &b, &c, nullptr};
  // The second allocation fails, which hits b: a takes the first and c the third. The later call
  // with 0 switches the failure off again, so that the retry can succeed.
  platform::alloc_fail_nth(2);
  EXPECT_EQ(dpenv_create_caches(table), -1);
  platform::alloc_fail_nth(0);
  EXPECT_NE(a.cache, nullptr);
  EXPECT_EQ(b.cache, nullptr);
  EXPECT_NE(c.cache, nullptr);
  // Kept to show that the second call leaves an existing cache alone. Making a new one would lose
  // the first together with whatever was allocated from it.
  kmem_cache* first = a.cache;
  EXPECT_EQ(dpenv_create_caches(table), 0);
  EXPECT_EQ(a.cache, first);
  EXPECT_NE(b.cache, nullptr);
  // Proves that the cache made on the retry really works. The object is given back before the
  // caches are destroyed, because a slab cache must be empty by then.
  void* obj = dpenv_cache_alloc(&b);
  ASSERT_NE(obj, nullptr);
  dpenv_cache_free(&b, obj);
  dpenv_destroy_caches(table);
  // Destroying must also reset each pointer, since a null pointer is how a record shows that its
  // cache has to be created.
  EXPECT_EQ(a.cache, nullptr);
  EXPECT_EQ(b.cache, nullptr);
  EXPECT_EQ(c.cache, nullptr);
}

// Indexed by code minus one, so the order has to follow the numeric codes: code 1 is "not
// connected", code 5 "packet invalid" and code 41 "frag: attach ?". A text inserted in the middle
// shifts all those behind it. One too many does not compile, and one too few leaves a null at the
// end, which fails the comparison. Odd spellings such as "paket" are part of the expected output
// and must stay as they are.
const char* const kDropTexts[DP_DROP_MAX] = {
    "not connected",
    "connmod flush",
    "reject not possible",
    "alloc failed",
    "packet invalid",
    "by firewall",
    "by nbsspoof",
    "by netbios filter",
    "icmp rate limit",
    "ignore echo",
    "connect rejected (budget ?)",
    "no chain",
    "not active",
    "tunnel not found",
    "rx disabled for protocol",
    "discard service",
    "badguy (ipv4)",
    "badguy (ipv6)",
    "source address is mine",
    "masq: no entry",
    "masq: icmp",
    "masq: resource problem",
    "masq: no entry (frag)",
    "masq: port restriction",
    "rate limit (echo request)",
    "rate limit (echo reply)",
    "ipsec: not matching",
    "ipsec: wrong protocol",
    "ipsec: icmp error",
    "ipsec: not crypted",
    "ipsec: no matching sa",
    "ipsec: bug",
    "ipsec: freeconn",
    "ipsec: create sa failed",
    "ipsec: no snd sa",
    "ipsec: flush",
    "ipsec: brake active",
    "ipsec: icmpv6 error",
    "ipsec: no outer pipe",
    "frag: expired",
    "frag: attach ?",
    "frag: reasm failed",
    "frag: freemem",
    "frag: resource problem",
    "frag: drop on query return",
    "frag: frag too big",
    "by deadend",
    "arp failed",
    "by pinger",
    "protocol disabled",
    "by etherarp",
    "by dhcpd (no mem)",
    "dns: format error",
    "dns: AD filter",
    "dns: domain filter",
    "dnsstatic: packet size problem",
    "dhcpc: in state stop",
    "ripv2: paket ignored",
    "igmpflt: all groups removed, paket ignored",
    "by ip6 pinger",
    "by ip6 ndisc",
    "by ip6 ndisc (no mem)",
    "ndisc failed",
    "is multicast",
    "by ip6 route",
    "fragment in icmpv6 error (not first fragment)",
    "by ip6 dhcpc: alloc problem",
    "by ip route",
    "by ip route (VPN)",
    "by ip6 route (VPN)",
    "lisp: no route",
    "lisp: no proxy",
    "lisp: from tx queue",
    "lisp: action drop",
    "lisp: tx error",
    "lisp: illegal ctrl",
    "lisp: wrong dest version",
    "lisp: not for us",
    "lisp: disabled",
    "check: ip packet too short",
    "check: ip version illegal",
    "check: ip header incomplete",
    "check: ip option error",
    "check: ip checksum wrong",
    "check: ip saddr is multicast",
    "check: ip saddr is broadcast",
    "check: ip saddr and daddr are equal",
    "check: ip saddr is mine",
    "check: ipv6 packet too short",
    "check: ipv6 header incomplete",
    "check: ipv6 version illegal",
    "check: ipv6 option header incomplete",
    "check: ipv6 has routing header",
    "check: frag header incomplete",
    "check: icmp header incomplete",
    "check: icmp checksum wrong",
    "check: icmpv6 header incomplete",
    "check: icmpv6 ipv6 header incomplete",
    "check: icmpv6 ipv6 option header incomplete",
    "check: icmpv6 frag header incomplete",
    "check: udp header incomplete",
    "check: udp header too small",
    "check: udp data incomplete",
    "check: udp checksum wrong",
    "check: tcp header incomplete",
    "check: tcp header too small",
    "check: tcp option error",
    "check: tcp checksum wrong",
    "check: dccp header incomplete",
    "check: sctp header incomplete",
    "check: ah header incomplete",
    "check: esp header incomplete",
    "check: ipcomp header incomplete",
    "check: gre header incomplete",
    "check: ipv6 daddr is zero",
    "ipv6: source address is mine",
    "check: ipv6 saddr and daddr are equal",
    "ipv6: udp checksum is null",
    "4to6xlat: convert packet fail",
    "4to6xlat: convert fragment fail",
    "4to6xlat: icmp discard",
    "4to6xlat: icmp xlat fail",
    "4to6xlat: ttl/hoplimit exceeded",
    "4to6: source invalid",
    "bfdecho: mismatch",
    "gre: inner invalid packet",
};

TEST(DropReasonTest, EveryCodeHasItsTextByteForByte) {
  // Runs from 1 up to and including DP_DROP_MAX. Code 0 is left out because it has no text in the
  // table.
  for (unsigned long code = 1; code <= DP_DROP_MAX; code++) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(dropreason2str(code), kDropTexts[code - 1]);
  }
  // The table ends at 126, so 127 is the first code to get the fallback with its number. Adding a
  // drop reason gives 127 a text of its own, and this line then has to move up.
  EXPECT_STREQ(dropreason2str(127), "reason 127");
  // The unknown-code buffer holds 31 bytes: the longest number is cut, not
  // written past the end.
  EXPECT_STREQ(dropreason2str(~0ul), std::string("reason " + std::to_string(~0ul)).substr(0, 30).c_str());
}

}  // namespace
