// What the IPv6 control tells the datapipe framework (the IPv4 mode
// predicate is inline in the framework's header, read on every packet).
// Its error hook is with the softwire enabling (ip6ctl_softwire.cpp), whose
// fallbacks it runs.
#include "datapipe/datapipe.h"
