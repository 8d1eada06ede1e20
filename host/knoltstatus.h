// knoltctl's status view: each DSL interface of the module in a few lines,
// gathered from what the module shows under /proc (the interface's view, its
// pipe's global and DNS views, its PPP view and the traffic counters), and
// from the records of the main device a session holding it has read (the
// time of the last state change and the last disconnect, which the module
// tells only its daemon).
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

namespace knoltstatus {

// The /proc texts of one interface, as read.
struct Views {
  std::string dsliface;  // knolt/dsliface/NAME/dsliface
  std::string global;    // knolt/dsliface/NAME/datapipe/global
  std::string dns;       // knolt/dsliface/NAME/datapipe/dns
  std::string pppdp;     // knolt/dsliface/NAME/pppdp (empty without PPP)
  std::string vccs;      // knolt/main/vccs, the slots with their interfaces
};

// What a session holding "knolt" has seen of an interface's records.
struct Seen {
  time_t since = 0;       // when the last connected or disconnected record was read
  std::string state;      // "connected" or "down", as that record says
  std::string last_down;  // the last disconnect, "" before one
  std::string error;      // the last error record's text since the last connect
};

struct Iface {
  int nr = -1;
  std::string name;
  std::string state;  // connected, connecting or down
  std::string encap;
  std::string address;  // "" when the interface has none
  int prefixlen = -1;
  std::string gateway;
  unsigned mtu = 0;
  std::vector<std::string> dns;
  // The traffic of the interface's slot (received: its downstream total,
  // sent: its upstream total), or without a slot the interface's own
  // counters; `counted` when they were found.
  int slot = -1;
  bool counted = false;
  u64 rx_packets = 0, rx_bytes = 0, tx_packets = 0, tx_bytes = 0;
  const Seen* seen = nullptr;  // null outside a session holding "knolt"
};

// The interface NAME from its views and the counters' one-line view
// (knolt/tezsgc/values_one_line).
Iface from_views(const std::string& name, const Views& v, const std::string& counters);

// Takes note of one record of the main device, decoded with its element
// names ("D 0 disconnected(7): second_set=0, first_set=1"), read at `now`.
void note(std::map<int, Seen>* seen, const std::string& decoded, time_t now);

// The interfaces in a few lines each, as `ip -br` shows links.
std::string table(const std::vector<Iface>& ifaces);
// The same as a JSON array of objects, one per interface; unknowns null.
std::string json(const std::vector<Iface>& ifaces);

}  // namespace knoltstatus
