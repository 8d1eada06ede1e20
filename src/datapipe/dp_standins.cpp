// Stand-ins for the parts of the datapipe framework that pipe creation,
// destruction and packet entry call but that are built separately (events,
// MTU state, ICMP answers, routes, box information, the /proc tree, flows).
// Convention: one block per part, introduced by a comment naming it.
// Whoever builds a part deletes its block here and defines the same
// functions in its own file. A stand-in keeps the pipe sound and does no
// more than that.
//
// Declarations: datapipe/datapipe.h.

#include "datapipe/datapipe.h"

// part: flows. Packets carry no connection-tracking reference yet.
void dp_packet_reconcile_flow(sk_buff* skb) { (void)skb; }
void dp_packet_release_ct(sk_buff* skb) { (void)skb; }
