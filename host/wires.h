// The wires: platform network devices bound to host TAP and TUN
// interfaces, module devices mirrored by host TUNs, the hosted tty on a
// pty and the hosted ATM line on a socket. knoltd sets them up from its
// options; tests use the same calls in-process.
//
// Each network binding may name a network namespace (by its `ip netns`
// name): its TAP or TUN is made there, so that peers living there reach
// it without links being moved.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace knoltwires {

using Bytes = std::vector<u8>;

enum class Kind {
  eth,     // --eth NAME: an Ethernet device on a host TAP
  ip,      // --ip NAME: a raw-IP device on a host TUN
  lantun,  // --lan-tun PATTERN: a host TUN for each module device whose name matches
  lantap,  // --lan-tap PATTERN: a host TAP for each module device whose name matches
  bridge,  // --bridge NAME:PORT[:PORT...]: a bridge over devices made before it
  tty,     // --tty NAME: the hosted tty on a pty
  atm,     // --atm LINE: the hosted ATM line on DIR/atm/LINE
};

struct Spec {
  Kind kind = Kind::eth;
  std::string name;   // device name, or the pattern of --lan-tun, or the line
  std::string netns;  // "" the process's own
  bool has_mac = false;
  u8 mac[6] = {};
  std::vector<std::string> ports;  // --bridge
};

// Parses an option argument: NAME[,netns=NS][,mac=XX:XX:XX:XX:XX:XX]
// (mac for --eth only, netns for the network bindings), or for --bridge
// NAME:PORT[:PORT...]. False with *err.
bool parse_spec(Kind kind, const std::string& arg, Spec* out, std::string* err);

// Makes every binding. `rundir` is where the tty and ATM wires publish
// (DIR/tty/NAME, DIR/atm/LINE, DIR/dev/atmpvc); "" when knoltd serves no
// directory. On failure nothing stays made: false with *err.
bool wires_start(const std::vector<Spec>& specs, const std::string& rundir, std::string* err);
// Removes every binding and what it made (devices, TAPs, TUNs, sockets).
void wires_stop();

// One row of `netdev list`.
struct NetdevRow {
  std::string name;
  int ifindex = 0;
  unsigned type = 0;
  unsigned flags = 0;
  u8 mac[6] = {};
  std::string netns;    // of the binding's host interface ("-": none)
  std::string binding;  // "tap", "tun", "lan-tun" or "-"
  u64 rx = 0, tx = 0, runts = 0;
};
// Every platform network device, in registration order.
std::vector<NetdevRow> netdev_list();
// Transmits a frame on the device; with `vlan` the tag (proto, tci) rides
// out of band, as a stack with VLAN offload hands it to the driver. 0 or
// a negative target error (-ENODEV, -EINVAL, -ENOMEM, -ENETDOWN).
int netdev_send(const std::string& name, const Bytes& frame, bool vlan, u16 vlan_proto,
                u16 vlan_tci);
// The frames the bound device has handed to the stack since the last
// call (oldest first; at most the last 256 are kept). The first call
// starts the keeping: before it, and once a full queue finds the last
// call 10 s ago, no frame is copied. 0 or -ENODEV.
int netdev_recv(const std::string& name, std::vector<Bytes>* frames);

// A frame (TAP) or packet (TUN) as if read from the host side of a
// binding (tests of the receive path). False when no such binding.
bool wire_input(const std::string& name, const Bytes& frame);

// The ATM line's counters: packets from the line shorter than their
// header, and those for a vpi and vci no VCC has, both dropped; SDUs sent
// and received on the hosted ATM device.
struct AtmLineStats {
  u64 rx_short = 0, rx_unknown = 0, tx = 0, rx = 0;
};
AtmLineStats atm_line_stats();

}  // namespace knoltwires
