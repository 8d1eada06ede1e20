// Whether an IPv6 address is one of the pipe's own: its global or link-local
// address, or, while a delegated prefix is set, its softwire address or an
// address inside the delegated prefix. The receive pre-filter, the source
// filters of both directions and neighbour discovery ask this one test.
#pragma once

#include "platform/types.h"

struct datapipe;

bool ip6_addr_is_own(datapipe* dp, const u8* addr);
// The first `len` bits of `a` equal those of `prefix` (len up to 128).
bool ip6_in_prefix(const u8* a, const u8* prefix, u32 len);
