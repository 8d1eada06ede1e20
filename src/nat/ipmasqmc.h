// The multicast receiver table and the ESP-in table as the receive path
// asks them. Stand-ins until those tables are built: no group is wanted,
// no ESP peer is known (a test's hook answers instead).
#pragma once

#include "nat/ipmasq_entry.h"

// 1 when a LAN receiver wants `group` from `saddr`.
int ipmasqmc_forward_ok(dpmod* mod, be32 group, be32 saddr);
// The record of an IPsec peer's inbound SPI, with a reference; none.
ipmasq_espin* ipmasq_espin_find(dpmod* mod, be32 peer, u32 spi);
void ipmasq_espin_put(dpmod* mod, ipmasq_espin* rec);
extern ipmasq_espin* (*ipmasq_espin_find_hook)(dpmod* mod, be32 peer, u32 spi);
