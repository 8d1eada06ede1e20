// The pipe's IPv4 translation source (464XLAT, MAP-T or lightweight
// 4over6) as the IPv6 filters read it.
#pragma once

#include "platform/types.h"

struct datapipe;

// The 16-byte translation source address when it is valid, else null.
const u8* dp_ipv6_translation_saddr(const datapipe* dp);
// What the stand-in answers until the softwires are built (tests set it).
extern const u8* ip6_translation_saddr_answer;
