// The per-user firewalls' tests: a fake user manager registered as the real
// one registers. One profile for every client, its filter flags and second
// flag, one result for every answer slot, and what was asked.
#pragma once

#include <utility>
#include <vector>

#include "core/knolt_services.h"
#include "nat/ipfw_user.h"

namespace fwusertest {

struct FakeUserman {
  u32 profile = 0;
  u32 flags = 0;
  u32 second = 0;
  int answer = 0;  // result of every answer slot
  int lookups = 0;
  std::vector<int> answered_by;
};
inline FakeUserman* g_um = nullptr;

inline u32 um_lookup(u16, u32* flags, u32* second) {
  g_um->lookups++;
  *flags = g_um->flags;
  *second = g_um->second;
  return g_um->profile;
}
// The answer: the request turned into a reply to the client (its addresses
// swapped, IPv4 or IPv6).
template <int Slot>
int um_answer(u8* iph) {
  g_um->answered_by.push_back(Slot);
  if (g_um->answer < 0) return g_um->answer;
  const bool v6 = (iph[0] >> 4) == 6;
  const int src = v6 ? 8 : 12, len = v6 ? 16 : 4;
  for (int i = 0; i < len; i++) std::swap(iph[src + i], iph[src + len + i]);
  return 0;
}

// Registers the lookup and the answer slots named.
inline void register_slots(const std::vector<int>& slots) {
  knolt_userman_fn t[KNOLT_USERMAN_SLOTS] = {};
  t[USERMAN_LOOKUP] = reinterpret_cast<knolt_userman_fn>(um_lookup);
  for (int s : slots) {
    userman_answer_fn fn = nullptr;
    switch (s) {
      case 2: fn = um_answer<2>; break;
      case 3: fn = um_answer<3>; break;
      case 5: fn = um_answer<5>; break;
      case 6: fn = um_answer<6>; break;
      case 7: fn = um_answer<7>; break;
      case 9: fn = um_answer<9>; break;
      case 10: fn = um_answer<10>; break;
      case 11: fn = um_answer<11>; break;
    }
    t[s] = reinterpret_cast<knolt_userman_fn>(fn);
  }
  knolt_userman_register(t);
}

}  // namespace fwusertest
