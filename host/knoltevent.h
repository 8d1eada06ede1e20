// Decoding of the event records the module queues for its daemons: the
// tagged elements of a payload, and a whole record as its class, number,
// event name and elements. Shared by knoltctl and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace knoltevent {

// The payload's tagged elements as text ("u32 5, text \"wan\",
// ip4 192.0.2.1"); false when the bytes are not a whole sequence of them.
// Text bytes outside printable ASCII are shown as \xNN.
// Bytes as two-digit hex numbers separated by spaces.
std::string hex(const u8* p, size_t n);

bool decode_elements(const u8* p, size_t n, std::string* out);

// The element list form of knoltctl's --elements, one TYPE:VALUE per
// element separated by spaces: u32:129 text:knolt block:0a0b ip4:192.0.2.1
// mac:02:00:00:00:00:33 port:4500 ip6:2001:db8::1 u32b:7 u8:1 u16:2 u64:3.
// A text's bytes outside printable ASCII, the space and the backslash are
// \xNN. encode_elements gives the elements' bytes, or false with the bad
// element named in *err; element_list is its inverse (false when the bytes
// are not a whole sequence of elements).
bool encode_elements(const std::string& list, std::vector<u8>* out, std::string* err);
bool element_list(const u8* p, size_t n, std::string* out);

// A record of the main device (or of the same encoding): "D 3
// dnsdomain(23): text \"example.org\"" - class, number, the event's name
// and code, then the elements after the code. False when it is not one: a
// header whose length disagrees with the size, a payload that does not
// start with the u32 code or is not a whole sequence of elements. `named`:
// each element as NAME=VALUE by the module's own table of the code's
// elements ("D 0 disconnected(7): second_set=1, first_set=0").
bool decode_event(const u8* rec, size_t n, std::string* out, bool named = false);

}  // namespace knoltevent
