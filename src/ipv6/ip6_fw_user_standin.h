// What the per-user IPv6 firewall stand-in keeps of the owner's sets.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/ipfw_user.h"

// What the per-user IPv6 firewall stand-in keeps: the owner's array as
// given, and the configured mark.
struct standin_user_access {
  u32 configured;
  u32 count;
  const dp_user_access_set* sets;  // the owner's
};
// Logs the call and keeps the array for the module `module`
// ("ip6_fw_user"); 0, or -1 when the pipe has no such module.
int standin_user_access_set(const char* op, datapipe* dp, const char* module, u32 count,
                            const dp_user_access_set* sets);
// What the module `module` keeps for the pipe, or null before its first set.
const standin_user_access* standin_user_access_of(const datapipe* dp, const char* module);
