// Per-user access sets of the IPv4 per-user firewall (the IPv6 one takes
// the same array).
#pragma once

#include "datapipe/datapipe.h"

struct ipaccessset;

// One access set per user profile; the array and its sets stay the owner's.
struct dp_user_access_set {
  u32 id;
  ipaccessset* set;
};
int dp_set_ipfw_user_access_sets(datapipe* dp, u32 count, const dp_user_access_set* sets);
