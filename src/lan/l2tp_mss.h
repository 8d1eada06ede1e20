// The MSS clamp of the guest bridge: TCP SYNs (and SYN-ACKs) entering any
// port of the bridge typed "guest-bridge" announce at most 1416.
#pragma once

#include "platform/netfilter.h"
#include "platform/procfs.h"
#include "platform/types.h"

#define L2TP_MSS_DEFAULT 1416

struct l2tp_mss_state {
  u32 mss;
  cprocfs_dir* dir;
  u32 mismatch;
  u32 patched;
  u32 no_patch_needed;
  u32 no_mss_found;
};
extern l2tp_mss_state l2tp_mss;

int l2tp_mss_init(cprocfs_dir* dir);
void l2tp_mss_exit();
unsigned int tunnel_mod_adjust_mss_wrapper(void* priv, sk_buff* skb, const nf_hook_state* state);
void l2tp_mss_show_info(void* arg, cprocfs_print_fn print, void* ctx);
