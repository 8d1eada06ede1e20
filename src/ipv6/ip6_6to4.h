// The 6to4/6rd tunnel's state that its two halves, "ip6_6to4" in the IPv6
// chain and "ip_6to4" in the IPv4 chain, share on one pipe: made by the half
// that attaches first, freed when both have detached.
//
// The words marked lockless are read by the packet paths on any processor
// while the owner's calls, the IPv6 control and the refresh timer write
// them; the rest is written and read only by those (the daemon's ioctl
// context, the control's notifiers and the timer, which the owner never
// runs at once with a parameter change).
#pragma once

#include "datapipe/datapipe.h"

enum : u32 {
  IP6_6TO4_NONE = 0,     // packets pass untouched
  IP6_6TO4_ANYCAST = 1,  // 6to4 through the anycast relay
  IP6_6TO4_6RD = 2,
  IP6_6TO4_STATIC = 3,
  IP6_6TO4_BROKER = 4,
};

struct ip6_6to4_state {
  dpmod* mod4;  // "ip_6to4", or null
  dpmod* mod6;  // "ip6_6to4", or null
  dp_lockless<u32> mode;
  dp_lockless<u32> connected;
  dp_lockless<u32> remote4;  // be32 bits: relay, border relay or tunnel server
  // The 6rd prefix's first 64 bits and (prefix length | mask length << 8),
  // for the receive side's source check.
  dp_lockless<u32> rd_prefix_hi;
  dp_lockless<u32> rd_prefix_lo;
  dp_lockless<u32> rd_lens;
  u8 prefix6rd[16];
  u8 prefixlen6rd;
  u8 masklen;
  u8 suffixlen;
  u8 local6[16];
  u8 remote6[16];
  u8 pd[16];
  u32 pdlen;
  s32 valid;  // seconds, -1 infinite
  s32 preferred;
  u32 refresh;  // seconds, 0 none
  ctimer* timer;
};

// The pipe's state, or null while neither half is attached (tests, views).
const ip6_6to4_state* dp_ip6_6to4_state(datapipe* dp);
// The tunnel-broker mode; nothing in the module sets it up yet.
int dp_ip6_6to4_use_he(datapipe* dp, be32 server, const u8* local, const u8* remote, const u8* prefix,
                       u8 prefixlen);
