// The messenger gateway ("msim", TCP 1863): an invitation a LAN client
// sends names the address ("IP-Address: ") and port (":port" behind it, or
// a "Port: " line) its peer must connect to; the gateway opens that port as
// a child of the control connection, shows its public endpoint and moves
// the length of the MSG command that carries the invitation.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

struct ipmasqentry;
struct masqapp;

// The port an invitation without one (or with port 0) stands for.
#define MSIM_DEFAULT_PORT 1720

int masqapp_msim_masq(masqapp* app, ipmasqentry* e, sk_buff** skb);

extern masqapp masqapp_msim_struct;
