// Netfilter hooks of the hosted kernel: hook rows registered per family and
// hook point in the initial namespace, run in priority order (lowest
// first), and a runner that the device layer, the bridge and tests call
// with the hook state. Numbers are the target kernel's (Linux 4.9).
//
// The hosted kernel routes no IP (the router's own stack is the namespace
// behind the wires): IPv4 and IPv6 LOCAL_IN run where the stack side takes
// a frame from a device, LOCAL_OUT where the stack side hands one to a
// device; FORWARD is reached through the runner only.
#pragma once

#include "platform/types.h"

struct net;
struct net_device;
struct sk_buff;

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2

#define NFPROTO_IPV4 2
#define NFPROTO_BRIDGE 7
#define NFPROTO_IPV6 10

#define NF_INET_PRE_ROUTING 0
#define NF_INET_LOCAL_IN 1
#define NF_INET_FORWARD 2
#define NF_INET_LOCAL_OUT 3
#define NF_INET_POST_ROUTING 4
#define NF_INET_NUMHOOKS 5

#define NF_BR_PRE_ROUTING 0
#define NF_BR_LOCAL_IN 1
#define NF_BR_FORWARD 2
#define NF_BR_LOCAL_OUT 3
#define NF_BR_POST_ROUTING 4
#define NF_BR_NUMHOOKS 5

struct nf_hook_state {
  unsigned int hook;
  u8 pf;
  net_device* in;
  net_device* out;
  struct net* net;
};

typedef unsigned int nf_hookfn(void* priv, sk_buff* skb, const nf_hook_state* state);

struct nf_hook_ops {
  nf_hookfn* hook;
  net_device* dev;
  void* priv;
  u8 pf;
  unsigned int hooknum;
  int priority;
};

// Registers every row or none: 0, -EINVAL (a family or hook point the
// kernel lacks, or a namespace other than init_net), -ENOMEM. The rows
// must stay until unregistered.
int nf_register_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n);
// Unlinks the rows and returns once no hook call of them runs any more
// (a grace period); a row not registered is logged and skipped.
void nf_unregister_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n);

// Runs the hooks of (pf, hook) in priority order until one does not accept;
// its verdict (NF_ACCEPT when every hook accepted or there is none). The
// buffer stays the caller's: for NF_DROP the caller frees it, for
// NF_STOLEN a hook took it. Any context; it enters a read section itself.
unsigned int nf_hook_verdict(u8 pf, unsigned int hook, struct net* net, sk_buff* skb, net_device* in,
                             net_device* out);
// NF_HOOK's shape: 1 when the caller goes on with the buffer; 0 when a
// hook dropped it (freed here) or stole it.
int nf_hook(u8 pf, unsigned int hook, struct net* net, sk_buff* skb, net_device* in, net_device* out);

namespace platform {
// Rows registered for (pf, hook).
int nf_hook_count(u8 pf, unsigned int hook);
}  // namespace platform
