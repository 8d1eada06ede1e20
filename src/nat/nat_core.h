// NAT, routing and PCP services the core calls beside the pipe's modules.
#pragma once

#include "datapipe/datapipe.h"

struct pcp_item_cfg;

datapipe_flow* dp_iproute_get_snd_flow(datapipe* dp, sk_buff* skb);
int dp_ipfw_user_hijacked_tcp_connection(datapipe* dp, sk_buff* skb, u8* iph, u8* tcph);
// Internal endpoint of the open mapping of a masquerading endpoint: 0, or
// -1 without NAT or mapping (the NAT module).
int dp_ipmasq_get_saddr_and_port(datapipe* dp, u8 protocol, be32 addr, u16 port, be32* out_addr, u16* out_port);
int dp_pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 addr, u16 port);
int dp_pcp44_request(datapipe* dp, pcp_item_cfg* req);

// What the stand-ins answer (tests set them).
struct nat_standin_answers {
  int pcp_forward_exists;
  int pcp_request;
};
extern nat_standin_answers nat_answers;
