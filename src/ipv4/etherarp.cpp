// Datapipe module descriptor of this subsystem: etherarp.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operation is a stand-in until ARP is built: the flag is kept.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

dp_modclass etherarp_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct etherarp_module = {
    .name = "etherarp",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = &etherarp_modclass,
};

}  // namespace

dp_module_struct* etherarp_module_desc = &etherarp_module;

namespace {
struct arp_state {
  u32 reply_for_any_local;
};
const dp_standin_owner arp_owner = {"etherarp", sizeof(arp_state), nullptr};
}  // namespace

void* dp_set_etherarp_reply_for_any_local(datapipe* dp, u32 on) {
  dp_standin_log(__func__, dp, "%u", on);
  if (!dp_standin_has(dp, nullptr, __func__, "etherarp")) return nullptr;
  auto* st = dp_standin_state<arp_state>(dp, &arp_owner);
  if (st) st->reply_for_any_local = on;
  return st;
}
