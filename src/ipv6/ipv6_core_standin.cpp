// The stand-in of the translation's source address the core reads until the
// transition mechanism that owns it is built: what a test sets.
#include "ipv6/ip6_xlat.h"
#include "ipv6/ipv6_ops.h"

const u8* ip6_translation_saddr_answer;
// Read on the receive path: answered without a log line.
const u8* dp_ipv6_translation_saddr(const datapipe*) { return ip6_translation_saddr_answer; }
