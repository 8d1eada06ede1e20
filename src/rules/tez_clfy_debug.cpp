// The classifier's debug switch, set by the module's debug hook ("clfy").
#include "rules/tez_clfy_priv.h"

int tez_clfy_set_debugflag(int value) { return tezclfy_glob.debug.exchange(value); }
