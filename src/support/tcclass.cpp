/*
 * Maps traffic class numbers to names and back through one static table, and turns a set of
 * classes into a comma-separated text. Lookups scan the table from the top. A number without an
 * entry gets a name formatted into a single static buffer, so a caller has to use or copy that
 * text before asking for the next one; the set function does so by printing each name into its own
 * output at once.
 */
#include "support/tcclass.h"

#include <cstdio>
#include <cstring>

namespace {

struct tcclass_map {
  int value;
  const char* name;
};

// The entry with the null name ends both scans and must stay last. Order does not matter (19
// stands after 21), and 14 and 31 have no entry, so they come out as plain digits.
constexpr tcclass_map map[] = {
    {0, "none"},          {1, "nomatch"},       {2, "sipdns"},        {3, "sip"},
    {4, "rtp"},           {5, "ntpdns"},        {6, "ntp"},           {7, "tr069dns"},
    {8, "tr069"},         {9, "igmp"},          {10, "mstvunicast"},  {11, "dns"},
    {12, "dns_forward"},  {13, "dns_novpn"},    {15, "sip_toi"},      {16, "rtp_toi"},
    {17, "sip_internet"}, {18, "rtp_internet"}, {20, "webdav"},       {21, "lcp"},
    {19, "ipsec"},        {22, "wireguard"},    {23, "sip_wireguard"}, {24, "rtp_wireguard"},
    {25, "sipdns1"},      {26, "sip1"},         {27, "rtp1"},         {28, "sipdns2"},
    {29, "sip2"},         {30, "rtp2"},         {0, nullptr},
};

// Large enough for "dsliface_force" with any int: the classes above 57
// alone already need 17 bytes.
char value_buf[sizeof("dsliface_force") + sizeof("-2147483648")];

}  // namespace

int tcclass_name2value(const char* name) {
  if (!name) return 0;
  for (const tcclass_map* m = map; m->name; m++)
    if (std::strcmp(m->name, name) == 0) return m->value;
  return 0;
}

const char* tcclass_value2str(int value) {
  if (value == 0) return "none";
  for (const tcclass_map* m = map; m->name; m++)
    if (m->value == value) return m->name;
  if (value < 32)
    std::snprintf(value_buf, sizeof value_buf, "%d", value);
  else if (value < 48)
    std::snprintf(value_buf, sizeof value_buf, "dsliface%d", value - 32);
  else
    std::snprintf(value_buf, sizeof value_buf, "dsliface_force%d", value - 48);
  return value_buf;
}

char* tcclassset_value2str(const u8* set, char* buf, size_t size) {
  if (!buf || size == 0) return buf;
  buf[0] = 0;
  if (!set) return buf;
  size_t pos = 0;
  const char* sep = "";
  for (int v = 0; v < TCCLASS_MAX && pos + 1 < size; v++) {
    if (!set[v]) continue;
    int n = std::snprintf(buf + pos, size - pos, "%s%s", sep, tcclass_value2str(v));
    if (n < 0) break;
    // snprintf returns the length it wanted, not what it wrote, so a cut pins pos to the
    // terminator and ends the loop. With size 9, "sipdns" gives pos 6; ",sip" would reach 10, so
    // pos becomes 8 and the text is "sipdns,s".
    pos = pos + size_t(n) >= size ? size - 1 : pos + size_t(n);
    sep = ",";
  }
  return buf;
}
