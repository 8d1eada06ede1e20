/*
 * Turns the text views of a DSL interface into an Iface and prints a list of them as a table or as
 * JSON. from_views picks the values out of "KEY : VALUE" lines, finds the interface's slot and
 * reads the traffic counters that belong to it. note works apart from that: it folds decoded
 * records, one at a time and in order, into a map by interface number, and Iface::seen may point
 * at an entry of such a map. A value that is not found leaves its field's default, such as -1 for
 * the slot or 0 for the MTU, which the printers take as unknown.
 */
#include "host/knoltstatus.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace knoltstatus {

namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  // Leaves early because npos as the start would make substr throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The values of the lines "KEY : VALUE" of a view whose key is `key`, in
// their order.
std::vector<std::string> values(const std::string& view, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(view);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    // Only the first colon divides, so "DNS Server v6 (RA)  : 2001:db8::53" keeps its whole
    // address. The key must match in full: "IP snd" does not take the line "IP snd MTU (used)".
    if (colon != std::string::npos && trim(line.substr(0, colon)) == key) out.push_back(trim(line.substr(colon + 1)));
  }
  return out;
}

// The first line of the key wins; a missing key and an empty value both give "".
std::string value(const std::string& view, const std::string& key) {
  std::vector<std::string> v = values(view, key);
  return v.empty() ? "" : v.front();
}

bool number(const std::string& s, u64* out) {
  // strtoull would accept leading blanks and a sign and turn "-1" into a huge number, so only
  // plain digits get that far.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = strtoull(s.c_str(), nullptr, 10);
  // 18446744073709551615 still passes; one more sets ERANGE and gives false, with *out already
  // overwritten.
  return errno == 0;
}

// The three states a user tells apart, from a chain's or a PPP link's.
std::string state_of(const std::string& s) {
  if (s == "connected") return "connected";
  if (s == "connecting" || s == "resuming") return "connecting";
  // An empty text ends here too, so an interface whose views are missing counts as down.
  return "down";
}

// The total packets and bytes of counter NAME in the one-line view
// ("NAME ID NORRD SWPKTS SWBYTES PKTS BYTES [BUNDLE]").
bool counter(const std::string& counters, const std::string& name, u64* packets, u64* bytes) {
  std::istringstream in(counters);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string n, id, norrd, swp, swb, p, b;
    // All seven words must be there, so a line cut short is passed over. The software columns are
    // read only to reach the totals behind them.
    if (!(w >> n >> id >> norrd >> swp >> swb >> p >> b) || n != name) continue;
    return number(p, packets) && number(b, bytes);
  }
  return false;
}

// The value of element NAME in a decoded record's elements ("a=1, b=\"x\"");
// a text without its quotes and escapes left as shown.
std::string element(const std::string& elements, const std::string& name) {
  const std::string key = name + "=";
  // At each turn `at` stands at the start of an element, so a name is never matched inside another
  // name or inside a quoted text.
  for (size_t at = 0; at < elements.size();) {
    if (elements.compare(at, key.size(), key) == 0) {
      size_t v = at + key.size();
      if (v < elements.size() && elements[v] == '"') {
        std::string text;
        for (size_t i = v + 1; i < elements.size() && elements[i] != '"'; i++) {
          // Keeps the backslash and takes the character after it unseen, so an escaped quote does
          // not end the text.
          if (elements[i] == '\\' && i + 1 < elements.size()) text += elements[i++];
          text += elements[i];
        }
        return text;
      }
      // Without a following ", " the length comes out larger than what is left, and substr stops
      // at the end.
      return elements.substr(v, elements.find(", ", v) - v);
    }
    // On to the next element: past a quoted text as a whole.
    bool quoted = false;
    for (; at < elements.size(); at++) {
      if (elements[at] == '\\' && quoted) {
        at++;
      } else if (elements[at] == '"') {
        quoted = !quoted;
      } else if (!quoted && elements.compare(at, 2, ", ") == 0) {
        at += 2;
        break;
      }
    }
  }
  return "";
}

// The slot whose interfaces the vccs view lists NAME among ("  0:
// interfaces internet voip"), or -1.
int slot_of(const std::string& vccs, const std::string& name) {
  std::istringstream in(vccs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string nr, word;
    // Other lines of a slot, such as "1: vlan 7", fail on the second word.
    if (!(w >> nr >> word) || word != "interfaces" || nr.size() < 2 || nr.back() != ':') continue;
    nr.pop_back();
    u64 n;
    // The bound keeps the conversion to int below in range.
    if (!number(nr, &n) || n > 1000) continue;
    while (w >> word)
      if (word == name) return int(n);
  }
  return -1;
}

std::string when(time_t t) {
  char b[64];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return b;
}

std::string json_text(const std::string& s) {
  std::string o = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
  // characters; they pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

std::string json_or_null(const std::string& s) { return s.empty() ? "null" : json_text(s); }

}  // namespace

// Views may be empty, and each value is looked up on its own, so one missing text does not spoil
// the others. `seen` stays null here.
Iface from_views(const std::string& name, const Views& v, const std::string& counters) {
  Iface f;
  f.name = name;
  u64 n;
  if (number(value(v.dsliface, "Nr"), &n)) f.nr = int(n);
  f.encap = value(v.dsliface, "encap");
  // A PPP link tells its dialling apart; an IP interface's chain says it.
  const std::string ppp = value(v.pppdp, "IPv4 connstatus");
  // With a PPP link "connecting" over a chain still "disconnected" the result is "connecting"; the
  // chain is asked only when the PPP view has no state.
  f.state = state_of(!ppp.empty() ? ppp : value(v.global, "IPv4 State"));
  const std::string addr = value(v.global, "IP snd");
  if (!addr.empty() && addr != "0.0.0.0") f.address = addr;
  if (number(value(v.global, "IP prefixlen"), &n) && n <= 32) f.prefixlen = int(n);
  const std::string gw = value(v.global, "IP gateway");
  if (!gw.empty() && gw != "0.0.0.0") f.gateway = gw;
  if (number(value(v.global, "IP snd MTU (used)"), &n) && n) f.mtu = unsigned(n);
  for (const char* key : {"DNS Server v4", "DNS Server v6 (RA)", "DNS Server v6 (DHCP)"})
    for (const std::string& s : values(v.dns, key)) f.dns.push_back(s);
  // The slot must be known before the counter names are built: slot 1 reads vcc1_ds_total and
  // vcc1_us_total, no slot reads NAME_rx and NAME_tx.
  f.slot = slot_of(v.vccs, name);
  const std::string rx = f.slot >= 0 ? "vcc" + std::to_string(f.slot) + "_ds_total" : name + "_rx";
  const std::string tx = f.slot >= 0 ? "vcc" + std::to_string(f.slot) + "_us_total" : name + "_tx";
  // Both directions must be found. If only the second is missing the rx fields are already filled,
  // so readers have to check `counted` first.
  f.counted = counter(counters, rx, &f.rx_packets, &f.rx_bytes) && counter(counters, tx, &f.tx_packets, &f.tx_bytes);
  return f;
}

void note(std::map<int, Seen>* seen, const std::string& decoded, time_t now) {
  // "D NR NAME(CODE): ELEMENTS"
  int nr;
  char name[64];
  int used = 0;
  // sscanf already returns 2 once the name is read, even if "(CODE)" is missing; `used` stays 0 in
  // that case and tells the two apart.
  if (sscanf(decoded.c_str(), "D %d %63[a-z0-9_](%*u)%n", &nr, name, &used) != 2 || !used) return;
  const std::string event = name;
  std::string elements = decoded.substr(size_t(used));
  if (elements.rfind(": ", 0) == 0) elements.erase(0, 2);
  // Makes the entry for any well-formed record, also of an event not handled below; its `since` of
  // 0 then means that no change of state was seen.
  Seen& s = (*seen)[nr];
  if (event == "connected") {
    s.since = now;
    s.state = "connected";
    // Without this an error from an earlier dial would be given as the reason of the next
    // disconnect.
    s.error.clear();
  } else if (event == "disconnected") {
    s.since = now;
    s.state = "down";
    // second_set picks the protocol and first_set the kind: 0 and 1 give "IPv4 connect failed", 1
    // and 0 give "IPv6 connection ended".
    s.last_down = element(elements, "second_set") == "1" ? "IPv6" : "IPv4";
    s.last_down += element(elements, "first_set") == "1" ? " connect failed" : " connection ended";
    if (!s.error.empty()) s.last_down += ": " + s.error;
  } else if (event == "low_error" || event == "ppp_error" || event == "other_error") {
    const std::string text = element(elements, "text");
    s.error = event + (text.empty() ? "" : " \"" + text + "\"");
  }
}

std::string table(const std::vector<Iface>& ifaces) {
  std::string o;
  char b[256];
  for (const Iface& f : ifaces) {
    snprintf(b, sizeof b, "%-16s %-11s %-8s", f.name.c_str(), f.state.c_str(), f.encap.empty() ? "-" : f.encap.c_str());
    o += b;
    if (!f.address.empty()) {
      o += " " + f.address;
      if (f.prefixlen >= 0) o += "/" + std::to_string(f.prefixlen);
    }
    if (!f.gateway.empty()) o += " via " + f.gateway;
    if (f.mtu) o += " mtu " + std::to_string(f.mtu);
    o += "\n";
    // DNS servers and counters share one indented line, which is left out when neither is known.
    std::string more;
    if (!f.dns.empty()) {
      more = "dns";
      for (const std::string& d : f.dns) more += " " + d;
    }
    if (f.counted) {
      snprintf(b, sizeof b, "%srx %" PRIu64 " packets %" PRIu64 " bytes  tx %" PRIu64 " packets %" PRIu64 " bytes",
               more.empty() ? "" : "  ", f.rx_packets, f.rx_bytes, f.tx_packets, f.tx_bytes);
      more += b;
    }
    if (!more.empty()) o += "    " + more + "\n";
    if (f.seen && f.seen->since) {
      // The word comes from the records, not from f.state, so the two can differ when the views
      // were read at another moment.
      o += "    " + std::string(f.seen->state == "connected" ? "up" : "down") + " since " + when(f.seen->since);
      o += "  last disconnect: " + (f.seen->last_down.empty() ? std::string("none") : f.seen->last_down) + "\n";
    }
  }
  return o;
}

std::string json(const std::vector<Iface>& ifaces) {
  std::string o = "[";
  for (const Iface& f : ifaces) {
    // Only the opening bracket is there before the first object, so its length tells whether a
    // comma is due.
    if (o.size() > 1) o += ",";
    o += "\n  {\"name\": " + json_text(f.name) + ", \"nr\": " + std::to_string(f.nr);
    o += ", \"state\": " + json_text(f.state) + ", \"encap\": " + json_or_null(f.encap);
    o += ", \"address\": " + json_or_null(f.address);
    o += ", \"prefixlen\": " + (f.prefixlen >= 0 ? std::to_string(f.prefixlen) : "null");
    o += ", \"gateway\": " + json_or_null(f.gateway);
    o += ", \"mtu\": " + (f.mtu ? std::to_string(f.mtu) : "null");
    o += ", \"slot\": " + (f.slot >= 0 ? std::to_string(f.slot) : "null");
    o += ", \"dns\": [";
    for (size_t i = 0; i < f.dns.size(); i++) o += (i ? ", " : "") + json_text(f.dns[i]);
    o += "]";
    if (f.counted) {
      o += ", \"rx_packets\": " + std::to_string(f.rx_packets) + ", \"rx_bytes\": " + std::to_string(f.rx_bytes);
      o += ", \"tx_packets\": " + std::to_string(f.tx_packets) + ", \"tx_bytes\": " + std::to_string(f.tx_bytes);
    } else {
      o += ", \"rx_packets\": null, \"rx_bytes\": null, \"tx_packets\": null, \"tx_bytes\": null";
    }
    // An entry without a state change is treated like no session at all. With one, last_disconnect
    // can still be null when no disconnect was read.
    const bool known = f.seen && f.seen->since;
    o += ", \"since\": " + (known ? std::to_string(static_cast<long long>(f.seen->since)) : "null");
    o += ", \"last_disconnect\": " + (known ? json_or_null(f.seen->last_down) : "null") + "}";
  }
  return o + (ifaces.empty() ? "]\n" : "\n]\n");
}

}  // namespace knoltstatus
