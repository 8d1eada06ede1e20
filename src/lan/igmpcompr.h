// The IGMP proxy instance a LAN device or QoS bridge owns: what the module
// core calls.
#pragma once

#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/types.h"

// The owner's callbacks; the core fills only slot 3, sending upstream.
struct igmpcompr_callbacks {
  void* slot[3];
  void (*send)(void* ctx, sk_buff* skb);
  void* more[4];
};

struct igmpcompr {
  const igmpcompr_callbacks* cbs;
  be32 ownaddr;
  u32 mtu;
  void* ctx;
  int ssm;
  u32 use_filterflags, filterflags;
  u32 version, robustness, query_interval;
  u32 use_tos_from_lan, lan_tos;
  u32 snooped_rcv, snooped_snd;
};

igmpcompr* igmpcompr_init(const igmpcompr_callbacks* cbs, be32 ownaddr, u32 mtu, void* ctx);
void igmpcompr_exit(igmpcompr* inst);
cprocfs_dir* igmpcompr_cprocfs_add(igmpcompr* inst, cprocfs_dir* parent);
int igmpcompr_enable_ssm(igmpcompr* inst, int on);
void igmpcompr_rcv_snoop(igmpcompr* inst, sk_buff* skb, const u8* iph);
void igmpcompr_set_filterflags(igmpcompr* inst, u32 use, u32 flags);
// The previous group membership interval in seconds.
u32 igmpcompr_set_igmp_params(igmpcompr* inst, int version, int robustness, u32 query_interval);
void igmpcompr_set_tos_feature(igmpcompr* inst, u32 use_from_lan, u32 tos);
int igmpcompr_snd_snoop(igmpcompr* inst, void* member, sk_buff* skb, const u8* iph);
