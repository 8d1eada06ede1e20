// The NetBIOS filter's classification of IPv4 packets in a chain instance.
#pragma once

#include "datapipe/datapipe.h"

// 1 for TCP or UDP with a NetBIOS port (135, 137, 138, 139, 445) as source
// or destination, in a whole packet or first fragment holding its ports.
int is_netbios(dpmod* mod, sk_buff* skb);
// 1 for a browse frame to be filtered; counts the pipe's browse-mailslot
// frames.
int is_netbiosbrowse(dpmod* mod, sk_buff* skb);
