// Access-rule texts of the interface configuration into rule sets.
#include "connection/dsliface_rules.h"

#include "rules/ipaccess.h"

int parse_and_add_accessrule(ipaccessset* set, const char* text) {
  ipaccessrule* rule = ipaccess_alloc_rule();
  if (!rule) return -1;
  // A text that does not parse is left out of the set.
  if (ipaccess_parse(rule, text ? text : "")) {
    ipaccess_destroy_rule(rule);
    return -1;
  }
  return ipaccess_add_rulestruct(set, rule);
}
