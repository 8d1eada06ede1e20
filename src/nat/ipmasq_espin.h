// The ESP-in table of a pipe's NAT: inbound IPsec flows (peer, SPI) and
// the local address that receives them, so that ESP reaches its host
// without a NAT entry. Records are counted references: a receive path may
// still use one that the IPsec layer deletes meanwhile.
#pragma once

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"

// 0, or -1 when no record can be allocated.
int dp_ipmasq_add_espin(datapipe* dp, be32 peer, u32 spi, be32 local);
// 0, or -1 when no record matches.
int dp_ipmasq_del_espin(datapipe* dp, be32 peer, u32 spi);
// The newest record of (peer, SPI) with a reference taken, or null; the
// caller drops it with ipmasq_espin_put.
ipmasq_espin* ipmasq_espin_find(ipmasq_state* st, be32 peer, u32 spi);
void ipmasq_espin_put(ipmasq_espin* rec);
// The table's references dropped, every bucket emptied (detach).
void ipmasq_espin_release_all(ipmasq_state* st);
