// Connect on demand (connmod on the IPv4 chain, ip6_connmod on the IPv6
// chain): packets sent while the chain is not connected wait in the chain's
// hold queue while the owner is asked to connect, and leave in order when
// the chain is ready to send.
#pragma once

#include "datapipe/datapipe.h"

int connmod_attach(dpmod* mod);
void connmod_detach(dpmod* mod);
void connmod_flush(dpmod* mod);
void connmod_snd_packet(dpmod* mod, sk_buff* skb);
void connmod_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
