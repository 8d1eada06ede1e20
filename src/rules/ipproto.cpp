// Names of IP protocols.
#include "rules/ipproto.h"

#include <cstdio>

namespace {

struct proto_name {
  u8 number;
  const char* name;
};
constexpr proto_name kNames[] = {
    {0, "HOPOPT"}, {1, "ICMP"},  {2, "IGMP"},   {4, "IPIP"},     {6, "TCP"},     {17, "UDP"},
    {33, "DCCP"},  {41, "IPV6"}, {43, "ROUTE"}, {44, "FRAG"},    {47, "GRE"},    {50, "ESP"},
    {51, "AH"},    {58, "ICMPv6"}, {59, "NONXT"}, {60, "DSTOPTS"}, {108, "IPCOMP"}, {112, "VRRP"},
    {115, "L2TP"}, {132, "SCTP"}, {136, "UDPLITE"},
};

constexpr int kRing = 4;
char ring[kRing][8];
int ring_next;

}  // namespace

const char* ipproto2str(unsigned protocol) {
  if (protocol == 255) return "IP";
  for (const proto_name& p : kNames)
    if (p.number == protocol) return p.name;
  char* buf = ring[__atomic_fetch_add(&ring_next, 1, __ATOMIC_RELAXED) & (kRing - 1)];
  snprintf(buf, sizeof ring[0], "P%u", protocol & 0xFFFF);
  return buf;
}
