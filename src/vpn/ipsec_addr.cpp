// The outer IPv4 addresses of a pipe's IPsec, as the pipe's views show them.
#include "datapipe/datapipe.h"

be32 ipsec_get_snd_addr(datapipe* dp) {
  if (dp->nat.mode != 0) return dp->internal_ipaddr;
  if (dp->masqaddr != be32{}) return dp->masqaddr;
  return dp->snd4.ipaddr;
}

be32 ipsec_get_rcv_addr(datapipe* dp) {
  if (dp->nat.mode != 0) return dp->internal_ipaddr;
  return dp->rcv4.ipaddr;
}
