// Inside the classifier: the DHCP condition of a rule, the global state
// and the codec environment, shared by the rule and the matching halves.
#pragma once

#include <atomic>

#include "ipv4/dhcpmatch.h"
#include "rules/tez_clfy.h"

struct tez_clfy_dhcpmatch {
  dhcppacketmatch match;  // pattern: owned copy
  ethersrctab* tab;       // where matching clients are learned
};

struct tez_clfy_action {
  char name[TEZ_CLFY_ACTIONNAME_LEN];
  tez_clfy_exec_func exec;
  tez_clfy_free_func free;
};

struct tezclfy_glob_t {
  std::atomic<u32> nextid;
  ethersrctab* ethersrctabs;
  ipdsttab* ipdsttabs;
  std::atomic<int> debug;
  std::atomic<int> nactions;
  tez_clfy_action actions[TEZ_CLFY_MAX_ACTIONS];
};
extern tezclfy_glob_t tezclfy_glob;

extern const dhcp_env tez_clfy_dhcp_env;

namespace tez_clfy_priv {
// The registered action of that number, or none.
const tez_clfy_action* action(s32 number);
// The core's device lookups, or none.
const tez_clfy_devops* devops();
// Frees a rule's lists and patterns, not the rule.
void free_parts(tez_clfy* r);
}  // namespace tez_clfy_priv
