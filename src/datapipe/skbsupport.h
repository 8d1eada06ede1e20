// The three socket-buffer operations through which the module allocates,
// frees and resizes packets.
#pragma once

#include "platform/skbuff.h"

// Headroom and spare tailroom of a new packet: room for encapsulations.
#define SKBSUPPORT_HEADROOM 64
#define SKBSUPPORT_SPARE 32

// A packet of `length` data bytes (not initialised), or null.
sk_buff* skb_alloc(unsigned int length);
// Releases a packet as dropped; a null packet is a bug.
void skb_free(sk_buff* skb);
// Resized packet (maybe a new buffer), or null when memory ran out: the
// packet given is then freed.
sk_buff* skb_resize(sk_buff* skb, int headchange, int tailchange);
