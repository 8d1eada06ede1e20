// Client side of knoltd's generic netlink socket (<rundir>/netlink): one
// netlink socket of the hosted kernel per connection, family lookup through
// the controller, and the PCP family's commands as words and its messages
// as text (what `knoltctl genl` types and prints).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace knoltclient {

using NlBytes = std::vector<u8>;

struct GenlFamily {
  u16 id = 0;
  u32 version = 0, hdrsize = 0, maxattr = 0;
  std::vector<std::pair<u32, u32>> ops;  // command, flags
  std::vector<std::pair<std::string, u32>> groups;  // name, id
};

class Netlink {
 public:
  Netlink() = default;
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // 0, -ENODEV (no netlink socket there) or -EIO.
  int connect(const std::string& rundir);
  // One datagram of messages: 0 or -EIO.
  int send(const NlBytes& datagram);
  // The next message: 1, 0 when none came within timeout_ms (< 0: no
  // limit), -EIO when the connection broke.
  int recv(NlBytes* msg, int timeout_ms);
  // Joins a multicast group: 0 or the kernel's error.
  int join(u32 group, int timeout_ms = 5000);
  // The controller's description of a family: 0 or the kernel's error
  // (-ENOENT: no such family).
  int family(const std::string& name, GenlFamily* out, int timeout_ms = 5000);
  int fd() const { return fd_; }

 private:
  // The answer to the request of sequence number seq (an error message, or
  // a message of another type): 1, 0 on a timeout, -EIO.
  int answer(u32 seq, NlBytes* msg, int timeout_ms);
  int fd_ = -1;
  u32 seq_ = 1;
};

// A netlink message: header (flags NLM_F_REQUEST | extra), generic header,
// attributes already encoded.
NlBytes genl_message(u16 family, u8 cmd, u8 version, u32 seq, u16 extra_flags, const NlBytes& attrs);

// PCP commands in words: "noop", "announce", "map", "peer" and attribute
// words NAME=VALUE (or NAME for a flag; "filter" may repeat):
//   lifetime=N client=ADDR nonce=HEX24 protocol=N internal-port=N
//   external-port=N external=ADDR remote-port=N remote=ADDR ifnr=N router
//   prefer-failure third-party=ADDR filter=PLEN[/PORT/ADDR]
//   description=TEXT item-type=N portset=COUNT/FIRST[/parity] prefixlen=N
//   uniqid=N only-local ignore-proxy-errors
// ADDR is IPv4 (sent IPv4-mapped) or IPv6. The command number and the
// attributes, or false with *err saying what was wrong.
bool pcp_words(const std::vector<std::string>& words, u8* cmd, NlBytes* attrs, std::string* err);
// One line for a message of the family (or an error message): the command,
// then each attribute as a word of the same form.
std::string pcp_describe(const NlBytes& msg);

}  // namespace knoltclient
