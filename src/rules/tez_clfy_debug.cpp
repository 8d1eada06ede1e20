// The classifier's debug switch, alone in its unit: the module core links
// a setter of its own until it calls this one.
#include "rules/tez_clfy_priv.h"

int tez_clfy_set_debugflag(int value) { return tezclfy_glob.debug.exchange(value); }
