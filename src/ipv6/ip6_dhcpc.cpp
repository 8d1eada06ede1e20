// Datapipe module descriptor of this subsystem: ip6_dhcpc.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until the DHCPv6 client is built: the
// class text is kept.
#include "datapipe/dpstandin.h"
#include "ipv6/ipv6_ops.h"

#include <cstring>

namespace {

dp_module_struct ip6_dhcpc_module = {
    .name = "ip6_dhcpc",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ip6_dhcpc_module_desc = &ip6_dhcpc_module;

namespace {
struct d6_state {
  char* class_identifier;
};
void d6_release(void* p) { dpenv_free(static_cast<d6_state*>(p)->class_identifier); }
const dp_standin_owner d6_owner = {"ip6_dhcpc", sizeof(d6_state), d6_release};
}  // namespace

int dp_set_ipv6_class_identifier(datapipe* dp, const char* text) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_TXT(text));
  if (!dp_standin_has(dp, nullptr, __func__, "ip6_dhcpc")) return -1;
  auto* st = dp_standin_state<d6_state>(dp, &d6_owner);
  return st ? dp_standin_setstr(&st->class_identifier, text) : -1;
}
