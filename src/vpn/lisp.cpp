// Datapipe module descriptors of this subsystem: lispdiv4, lispdiv6, lisp4, lisp6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
#include "datapipe/datapipe.h"

dp_modclass lisp_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct lispdiv4_module = {
    .name = "lispdiv4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct lispdiv6_module = {
    .name = "lispdiv6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

dp_module_struct lisp4_module = {
    .name = "lisp4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &lisp_modclass,
};

dp_module_struct lisp6_module = {
    .name = "lisp6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &lisp_modclass,
};

}  // namespace

dp_module_struct* lispdiv4_module_desc = &lispdiv4_module;
dp_module_struct* lispdiv6_module_desc = &lispdiv6_module;
dp_module_struct* lisp4_module_desc = &lisp4_module;
dp_module_struct* lisp6_module_desc = &lisp6_module;
