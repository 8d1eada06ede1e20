// The status view over /proc texts as the module prints them (taken from a
// knoltd run) and over decoded records of the main device.
#include "host/knoltstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using knoltstatus::Iface;
using knoltstatus::Seen;
using knoltstatus::Views;

// Every row of FromTheViews uses this view, which is why number 3 and PPPoE are expected in the
// loop and not per row.
const char* const kDsliface =
    "Nr                        : 3\n"
    "Name                      : internet\n"
    "attached                  : 1\n"
    "encap                     : PPPoE\n"
    "llctype                   : ether\n";

// Builds the pipe's global view. Near misses are left in on purpose of the lookup: "IP snd MTU
// (mtu)" with 1500 beside the used 1492, and "IP rcv" beside "IP snd". The MAC address line has
// several colons, of which only the first may divide key from value.
std::string global(const char* state, const char* snd, const char* gw, bool net) {
  std::string g = std::string("Name                : internet\nMAC address         : 02:4b:00:00:02:02\n\n") +
                  "IPv4 Mode           : normal\nIPv4 State          : " + state +
                  "\nIP snd MTU (mtu)    : 1500\nIP snd MTU (used)   : 1492\nIP rcv              : 192.168.178.1\n"
                  "IP snd              : " + snd + "\nIP gateway          : " + gw + "\n";
  // Without these lines the prefix length has to stay at -1, even if an address is known.
  if (net) g += "IP netmask          : 255.255.255.0\nIP prefixlen        : 24\n";
  return g + "IP badguy func      : NOT set\n\nIPv6 Mode           : off\n";
}

// Slot 1 carries the interface; slot 0's and the interface's own counters
// are not its traffic.
const char* const kCounters =
    "vcc0_ds_total 1 0 3 300 3 300 onlinemonitor_wan_0\n"
    "vcc0_us_total 4 0 3 300 3 300 onlinemonitor_wan_0\n"
    "vcc1_ds_multicast 14 0 7 700 7 700 onlinemonitor_wan_1\n"
    "vcc1_ds_total 13 0 5 500 12 1200 onlinemonitor_wan_1\n"
    "vcc1_us_total 16 0 1 60 18446744073709551615 42 onlinemonitor_wan_1\n"
    "internet_rx 17 0 9 9 9 9 dsliface_internet\n"
    "internet_tx 18 0 9 9 9 9 dsliface_internet\n";
// Slot 0 lists "internetx", which must not pass for "internet", and slot 1 has two lines of other
// kinds before its list, where the name comes second. A match by prefix would give slot 0, the
// right one gives 1.
const char* const kVccs =
    "  0: wan_0       : ether  attached RBE sg 0 dev wan0 sync up\n"
    "  0: interfaces internetx voip\n"
    "  1: wan_1       : pppoe  attached PPPoE sg 0 dev wan0 sync up\n"
    "  1: vlan 7\n"
    "  1: interfaces iptv internet\n";

// Each row feeds one set of views through from_views. The rows differ in which views are present,
// in whether the PPP link or the chain decides the state, and in where the counters come from;
// what does not vary is checked in the loop with fixed values.
TEST(KnoltStatus, FromTheViews) {
  struct Case {
    const char* what;
    Views views;
    // Given apart from the views, as from_views takes it, so a row can drop or cut the counters
    // while the slot is still found.
    const char* counters;
    const char* state;
    const char* address;
    int prefixlen;
    const char* gateway;
    std::vector<std::string> dns;
    // False if either direction is missing or its line is cut short, even when the other one reads
    // well.
    bool counted;
  } cases[] = {
      {"an IP link up, its net known",
       {kDsliface, global("connected", "192.0.2.2", "192.0.2.1", true), "", "", kVccs},
       kCounters, "connected", "192.0.2.2", 24, "192.0.2.1", {}, true},
      {"PPP dialling while the chain is still down: the link decides",
       {kDsliface, global("disconnected", "0.0.0.0", "0.0.0.0", false), "",
        "Pid            : 0\nIPv4 connstatus: connecting\nIPv4 PPP state : REQSENT\n", kVccs},
       kCounters, "connecting", "", -1, "", {}, true},
      {"PPP up with the servers the link announced",
       {kDsliface, global("connected", "203.0.113.10", "203.0.113.1", false),
        "DNS Server v4       : 198.51.100.53\nDNS Server v4       : 198.51.100.54\n"
        "DNS Server v6 (RA)  : 2001:db8::53\n",
        "IPv4 connstatus: connected\n", kVccs},
       kCounters, "connected", "203.0.113.10", -1, "203.0.113.1",
       {"198.51.100.53", "198.51.100.54", "2001:db8::53"}, true},
      {"resuming counts as connecting, suspended as down",
       {kDsliface, global("resuming", "192.0.2.2", "192.0.2.1", true), "", ""}, "", "connecting", "192.0.2.2",
       24, "192.0.2.1", {}, false},
      {"suspended", {kDsliface, global("suspended", "0.0.0.0", "0.0.0.0", false), "", ""}, "", "down", "", -1, "",
       {}, false},
      {"no pipe view at all (the interface went while being read)", {kDsliface, "", "", "", kVccs}, kCounters,
       "down", "", -1, "", {}, true},
      {"no slot: the interface's own counters", {kDsliface, "", "", "", ""}, kCounters, "down", "", -1, "", {},
       true},
      {"only half of the counters", {kDsliface, "", "", "", kVccs}, "vcc1_ds_total 13 0 5 500 12 1200 x\n", "down",
       "", -1, "", {}, false},
      {"a counter line cut short", {kDsliface, "", "", "", kVccs},
       "vcc1_ds_total 13 0 5 500\nvcc1_us_total 16 0 1 60 1 60\n", "down", "", -1, "", {}, false},
  };
  // The interface is always asked for as "internet", and the trace names the row when a check
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Iface f = knoltstatus::from_views("internet", c.views, c.counters);
    EXPECT_EQ(f.name, "internet");
    EXPECT_EQ(f.nr, 3);
    EXPECT_EQ(f.encap, "PPPoE");
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.prefixlen, c.prefixlen);
    EXPECT_EQ(f.gateway, c.gateway);
    EXPECT_EQ(f.dns, c.dns);
    // The MTU line is in each global view built above, so a link that is down still shows 1492;
    // only a row without that view gives 0.
    EXPECT_EQ(f.mtu, c.views.global.empty() ? 0u : 1492u);
    EXPECT_EQ(f.counted, c.counted);
    // Known from the vccs view alone, so it is 1 also where the counters are empty or incomplete.
    EXPECT_EQ(f.slot, c.views.vccs.empty() ? -1 : 1);
    if (f.counted && f.slot < 0) {
      // 9 stands only in the interface's own lines, which shows that they were used for lack of a
      // slot.
      EXPECT_EQ(f.rx_packets, 9u);
      EXPECT_EQ(f.tx_bytes, 9u);
    } else if (f.counted) {
      // The slot's totals, by their exact names.
      EXPECT_EQ(f.rx_packets, 12u);
      // The line reads "13 0 5 500 12 1200": the totals are the last two numbers, and 5 and 500
      // would mean that the software columns had been taken.
      EXPECT_EQ(f.rx_bytes, 1200u);
      // The largest value of 64 bits must come through whole and not be taken for an overflow.
      EXPECT_EQ(f.tx_packets, 18446744073709551615u);
      EXPECT_EQ(f.tx_bytes, 42u);
    }
  }
}

// Each row plays a list of records into an empty map and looks at what is left at the end. The
// order within a row matters: an error before a disconnect becomes part of its text, while a
// connect in between wipes it.
TEST(KnoltStatus, RecordsASessionRead) {
  struct Case {
    const char* what;
    std::vector<std::string> records;
    // The number in the records, which must be the only key in the map afterwards.
    int nr;
    const char* state;
    // Quotes and backslashes in an error text are expected as the record shows them, since
    // element() leaves escapes in place.
    const char* last_down;
  } cases[] = {
      {"connected",
       {"D 2 connecting(5): connecting=1",
        "D 2 connected(6): encap=1, hdrlen=22, acname=\"knolt-isp\", has_text=0, text=\"\", value=0"},
       2, "connected", ""},
      {"a session that ended", {"D 0 connected(6): encap=4", "D 0 disconnected(7): second_set=0, first_set=0"}, 0,
       "down", "IPv4 connection ended"},
      {"a dial that failed with the link's error text (a comma and a quote in it)",
       {"D 1 ppp_error(13): error=2, second=0, text=\"PAP: \\\"bad\\\", denied\"",
        "D 1 disconnected(7): second_set=0, first_set=1"},
       1, "down", "IPv4 connect failed: ppp_error \"PAP: \\\"bad\\\", denied\""},
      {"the error of an earlier dial is gone once it connects",
       {"D 1 low_error(12): error=5, text=\"no carrier\"", "D 1 connected(6): encap=1",
        "D 1 disconnected(7): second_set=1, first_set=0"},
       1, "down", "IPv6 connection ended"},
      {"other records and lines that are not records leave it",
       {"D 4 connected(6): encap=4", "D 4 routes(17): first=1, end=0", "G 0 rtpstate(0): state=1",
        "D x disconnected(7): first_set=1", "knolt:0: code 'D' (0x44)", "D 4 disconnected", ""},
       4, "connected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<int, Seen> seen;
    // Starts above 0 because a `since` of 0 means that nothing was seen; each record is then read
    // one second after the last.
    time_t t = 1000;
    for (const std::string& r : c.records) knoltstatus::note(&seen, r, t++);
    // Lines that are not full records must not make an entry: "D x ..." has no number, "G 0 ..."
    // is of another kind, and "D 4 disconnected" lacks its code.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen.begin()->first, c.nr);
    const Seen& s = seen.begin()->second;
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.last_down, c.last_down);
    EXPECT_NE(s.since, 0);
  }
}

// The table and the JSON of one interface up with a session's records and
// one without anything known.
TEST(KnoltStatus, Shown) {
  Views up{kDsliface, global("connected", "203.0.113.10", "203.0.113.1", true),
           "DNS Server v4       : 198.51.100.53\n", "IPv4 connstatus: connected\n", kVccs};
  Iface a = knoltstatus::from_views("internet", up, kCounters);
  Seen s;
  s.since = 86400;
  // Differs from the state in the views, "connected", so the output shows which source each place
  // uses: the table's first line and the JSON state take the views, the "down since" line takes
  // this.
  s.state = "down";
  s.last_down = "IPv4 connection ended";
  a.seen = &s;
  // Only the number is known here, so the rest shows how each printer writes an unknown value.
  Iface b = knoltstatus::from_views("voip", {"Nr : 4\n", "", "", "", ""}, "");
  const std::string table = knoltstatus::table({a, b});
  // The comparison stops before the time, which is printed in the local zone and would differ
  // between machines.
  EXPECT_EQ(table.substr(0, table.find("since")),
            "internet         connected   PPPoE    203.0.113.10/24 via 203.0.113.1 mtu 1492\n"
            "    dns 198.51.100.53  rx 12 packets 1200 bytes  tx 18446744073709551615 packets 42 bytes\n"
            "    down ");
  // Picks up again after the time. The second interface has one line only: "-" for the
  // encapsulation, padded to eight places, and no line for DNS, counters or a session.
  EXPECT_NE(table.find("  last disconnect: IPv4 connection ended\nvoip             down        -       \n"),
            std::string::npos)
      << table;
  // The time is a plain number here, so the whole text can be compared, along with the commas and
  // the nulls of the second object.
  EXPECT_EQ(knoltstatus::json({a, b}),
            "[\n"
            "  {\"name\": \"internet\", \"nr\": 3, \"state\": \"connected\", \"encap\": \"PPPoE\", "
            "\"address\": \"203.0.113.10\", \"prefixlen\": 24, \"gateway\": \"203.0.113.1\", \"mtu\": 1492, "
            "\"slot\": 1, \"dns\": [\"198.51.100.53\"], \"rx_packets\": 12, \"rx_bytes\": 1200, "
            "\"tx_packets\": 18446744073709551615, \"tx_bytes\": 42, \"since\": 86400, "
            "\"last_disconnect\": \"IPv4 connection ended\"},\n"
            "  {\"name\": \"voip\", \"nr\": 4, \"state\": \"down\", \"encap\": null, \"address\": null, "
            "\"prefixlen\": null, \"gateway\": null, \"mtu\": null, \"slot\": null, \"dns\": [], \"rx_packets\": null, "
            "\"rx_bytes\": null, \"tx_packets\": null, \"tx_bytes\": null, \"since\": null, "
            "\"last_disconnect\": null}\n"
            "]\n");
  // No line break inside the brackets when there is nothing to list.
  EXPECT_EQ(knoltstatus::json({}), "[]\n");
}

}  // namespace
