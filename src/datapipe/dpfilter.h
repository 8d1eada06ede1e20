// The protocol filter shared by dpfilter4 (IPv4 chain) and dpfilter6 (IPv6
// chain): one table per pipe serves both.
#pragma once

#include "datapipe/datapipe.h"

int dpfilter_attach(dpmod* mod);
void dpfilter_detach(dpmod* mod);
void dpfilter_snd_packet(dpmod* mod, sk_buff* skb);
void dpfilter_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int dpfilter_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void dpfilter_rcv_packet(dpmod* mod, sk_buff* skb);
void dpfilter_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int dpfilter_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
