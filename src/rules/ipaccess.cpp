// Stand-in of the access-rule engine for the datapipe framework. The rule
// engine replaces this file when it is built: it has no caches yet and
// nothing can create a rule set, so there is nothing to start or free.
#include "rules/ipaccess.h"

#include <atomic>
#include <cstdio>

#include "datapipe/dphelper.h"

int ipaccess_init() { return 0; }

void ipaccess_exit() {}

void ipaccess_destroy_set(ipaccess_set*) {}

const char* iph2str(const u8* iph, size_t len) {
  static char ring[4][128];
  static std::atomic<unsigned> pos{0};
  char* buf = ring[pos.fetch_add(1, std::memory_order_relaxed) % 4];
  if (!iph || len < 1) {
    snprintf(buf, sizeof ring[0], "(no header)");
  } else if ((iph[0] >> 4) == 6 && len >= 40) {
    const char* s = ip6addr2str(iph + 8);
    const char* d = ip6addr2str(iph + 24);
    snprintf(buf, sizeof ring[0], "ipv6 nh=%u %s -> %s", iph[6], s, d);
  } else if ((iph[0] >> 4) == 4 && len >= 20) {
    const char* s = ipaddr2str(cpu_to_be32(get_be32(iph + 12)));
    const char* d = ipaddr2str(cpu_to_be32(get_be32(iph + 16)));
    u16 frag = get_be16(iph + 6);
    if (frag & 0x3FFF)
      snprintf(buf, sizeof ring[0], "proto %u %s -> %s off=%d%s", iph[9], s, d, (frag & 0x1FFF) * 8,
               (frag & 0x2000) ? " MF" : "");
    else
      snprintf(buf, sizeof ring[0], "proto %u %s -> %s", iph[9], s, d);
  } else {
    snprintf(buf, sizeof ring[0], "(short or unknown header, %zu bytes)", len);
  }
  return buf;
}
