// The PCP netlink family and the PCP client: what the module core calls.
#pragma once

#include "nat/pcp_nl.h"
#include "platform/types.h"

// The PCP client: contexts and items.
#include "nat/libpcp.h"
