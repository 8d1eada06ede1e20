// Datapipe module descriptors of this subsystem: ipfwlow, ipfwhighinput, ipfwhighoutput, ipfwhigh.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

namespace {

dp_module_struct ipfwlow_module = {
    .name = "ipfwlow",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ipfwhighinput_module = {
    .name = "ipfwhighinput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ipfwhighoutput_module = {
    .name = "ipfwhighoutput",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct ipfwhigh_module = {
    .name = "ipfwhigh",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ipfwlow_module_desc = &ipfwlow_module;
dp_module_struct* ipfwhighinput_module_desc = &ipfwhighinput_module;
dp_module_struct* ipfwhighoutput_module_desc = &ipfwhighoutput_module;
dp_module_struct* ipfwhigh_module_desc = &ipfwhigh_module;
