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

// What the per-user firewall stand-ins of both families keep: the owner's
// array as given, and the configured mark.
struct standin_user_access {
  u32 configured;
  u32 count;
  const dp_user_access_set* sets;  // the owner's
};
// Logs the call and keeps the array for the module `module` ("ipfw_user" or
// "ip6_fw_user"); 0, or -1 when the pipe has no such module.
int standin_user_access_set(const char* op, datapipe* dp, const char* module, u32 count,
                            const dp_user_access_set* sets);
// What the module `module` keeps for the pipe, or null before its first set.
const standin_user_access* standin_user_access_of(const datapipe* dp, const char* module);
