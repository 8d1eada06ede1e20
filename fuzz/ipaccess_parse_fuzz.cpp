// The access-rule parser over hostile rule texts.
//
// The input is one rule text (cut at its first NUL). Whatever it is, the
// parser must not read outside it; a text it accepts is printed, the
// family words in front are taken away, and the line must parse back to
// the same rule: equal on every field the optimiser compares, with the
// same family (unless only the family word told it), policy, TCP flag, connection condition and logging.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rules/ipaccess.h"

namespace {

const char* strip_family(const char* line) {
  for (const char* w : {"IPv4 & IPv6 ", "IPv4 ", "IPv6 "}) {
    const size_t n = strlen(w);
    if (strncmp(line, w, n) == 0) return line + n;
  }
  __builtin_trap();  // every printed line starts with its family
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char text[2048];
  const size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, n);
  text[n] = '\0';

  ipaccessrule a;
  if (ipaccess_parse(&a, text) != 0) return 0;
  static char line[1024];
  const char* printed = ipaccess_string(&a);
  if (strlen(printed) >= sizeof line) __builtin_trap();
  strcpy(line, strip_family(printed));

  ipaccessrule b;
  if (ipaccess_parse(&b, line) != 0) __builtin_trap();
  // "IPv6 permit ip any any" (from "::/0") reads back as a rule of both
  // families: without address conditions the family word is all that
  // tells them apart, and it was taken away.
  const bool addressless = a.srcmask == 0 && a.dstmask == 0 && a.src_plen == 0 && a.dst_plen == 0;
  if (b.family == IPACCESS_FAMILY_BOTH && addressless) b.family = a.family;
  if (a.family != b.family || a.policy != b.policy || a.tcpflag != b.tcpflag || a.connflag != b.connflag ||
      a.logging != b.logging)
    __builtin_trap();
  ipaccess_optim_rulestruct(&a);
  ipaccess_optim_rulestruct(&b);
  if (rule_cmp(&a, &b, 255) != 0 || a.checkflags != b.checkflags) __builtin_trap();
  return 0;
}
