// Stand-ins for the DNS proxy's upstream servers, until the DNS proxy is
// built: the base servers are the servers in use.
#include "datapipe/datapipe.h"

void dp_set_dnsmasq_dnsservers(datapipe* dp, be32 first, be32 second) {
  dp->dns[0] = first;
  dp->dns[1] = second;
}

void dp_get_dnsmasq_used_dnsservers(datapipe* dp, be32* first, be32* second) {
  if (first) *first = dp->dns[0];
  if (second) *second = dp->dns[1];
}
