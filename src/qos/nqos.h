// QoS: start and stop, and the fast-receive table through which other
// components take the frames of chosen devices before the kernel stack.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

#define NQOS_FASTRECV_MAX 16

typedef int (*nqos_fastrecv_fn)(void* ctx, sk_buff* skb);

int nqos_init();
void nqos_exit();

// 0, or -1 (logged) when all entries are taken. A device registered again
// gets the new hook and context.
int nqos_add_fastrecv_hook(net_device* dev, nqos_fastrecv_fn hook, void* ctx);
// Returns once no call of the device's hook runs any more.
void nqos_del_fastrecv_hook(net_device* dev);

// What one entry has taken (for views and tests); false when the device has
// no entry.
struct nqos_fastrecv_stats {
  u64 frames;
  u64 bytes;
};
bool nqos_fastrecv_get_stats(const net_device* dev, nqos_fastrecv_stats* out);

// The platform's early receive hook while QoS runs.
int nqos_fastrecv(sk_buff* skb);
