// QoS: two configuration copies (the daemon loads the inactive one while
// packets are classified against the active one, then starts it), the
// classification of the core's packet paths into the packet's class field,
// the SIP/RTP and rate-limit actions, the "knqos" device, and the
// fast-receive table through which other components take the frames of
// chosen devices before the kernel stack.
//
// Lock order: nqos_spinlock (immediate settings, the start's prepare),
// then a group's dynamic-rule lock, then the timer wheel's lock. The
// fast-receive read-write lock is taken alone.
//
// Lifetime: packet paths read the active index once inside an RCU read
// section and walk that copy unlocked. Whatever they may still see (the
// old copy's rules and trees, a replaced whitelist, a removed dynamic
// rule) is unlinked first and freed only after a grace period.
#pragma once

#include "platform/netdevice.h"
#include "platform/procfs.h"
#include "platform/skbuff.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "rules/tez_clfy.h"

#define NQOS_FASTRECV_MAX 16
#define NQOS_NGROUPS 7
#define NQOS_NAPPLS 8
#define NQOS_NRESULTS 128
#define NQOS_NFWD 16
// What a remote SIP peer can make one dynamic set hold.
#define NQOS_DYN_MAX 256

typedef int (*nqos_fastrecv_fn)(void* ctx, sk_buff* skb);

// The groups of a copy, in their fixed order.
enum nqos_group_id { NQOS_EARLY, NQOS_LAN, NQOS_LOCAL, NQOS_WAN, NQOS_RLEARLYLAN, NQOS_RLLAN, NQOS_RLWAN };

struct MACADDRLIST;

struct nqos_setgroup {
  tez_clfy_set dyn;  // G-dyn: added by actions at run time, walked as a list
  tez_clfy_set cfg;  // G-cfg: loaded rules
  tez_clfy_set opt;  // G: the tree built from G-cfg at the start
  spinlock_t dynlock;  // adding to and removing from dyn
  u32 dyncount;        // rules in dyn (under dynlock)
};

struct nqos_result {
  s16 tos;
  s16 vlan_prio;
  u8 queue;
  u8 used;
  s16 appl;
  u16 bridge;
  u16 fwd;
};

struct nqos_appl;
typedef void (*nqos_paraminit_fn)(tez_clfy* rule, nqos_appl* appl);

struct nqos_appl {
  nqos_paraminit_fn paraminit;  // null: slot free
  s32 action;
  u16 value;
  char name[18];
};

struct nqos_cfgcopy {
  nqos_setgroup groups[NQOS_NGROUPS];
  nqos_appl appls[NQOS_NAPPLS];
  nqos_result results[NQOS_NRESULTS];
};

struct nqos_ratelimit {
  u32 packets;
  u32 interval;
  u32 endtime;
  u32 count;
  u32 blocked;
};

typedef int (*nqos_saddr_port_fn)(u8 proto, be32 addr, u16 port, be32* out_addr, u16* out_port);

struct nqosglob_t {
  u32 queue_major;  // already shifted
  s32 sip_action, siptcp_action, rtp_action, ratelimit_action;
  u32 active;
  nqos_cfgcopy copies[2];
  u32 fwdmarks[NQOS_NFWD];
  nqos_saddr_port_fn saddr_port_hook;
  void (*starting_cb)();
  ethersrctab* whitelist;
  u32 early_hook_installed;
  u32 started;
  cprocfs_dir* procdir;
};
extern nqosglob_t nqosglob;
extern spinlock_t nqos_spinlock;

int nqos_init();
void nqos_exit();

// Loading: the inactive copy; 0 or -1 (logged).
int nqos_set_result(u16 index, s16 tos, s16 vlan_prio, u16 queue, s16 appl, u16 bridge, u16 fwd);
int nqos_set_appl(u16 index, const char* type, u16 value);
int nqos_add_classifer(u16 flags, const char* text, u16 result);
int nqos_add_ratelimit(u16 flags, const char* text, u32 packets, u32 interval, u16 early);
int nqos_add_flow(u16 a, const char* text, u16 b);
// Immediate settings.
void nqos_set_queue_major(u32 major);
int nqos_set_forward_with_mark(u16 index, u32 mark);
// Under nqos_spinlock; the replaced table is freed by
// nqos_whitelist_release, called once the lock is dropped.
int nqos_set_mac_whitelist(const MACADDRLIST* list);
void nqos_whitelist_release();
// Life cycle.
int nqos_prepare_start();
void nqos_start();
void nqos_free_all();
void nqos_set_reset(nqos_setgroup* g);
void nqos_set_starting_cb(void (*fn)());
void nqos_set_get_saddr_and_port_hook(void* fn);

// The packet paths.
u32 nqos_local_classify(sk_buff* skb);
int nqos_wan_classify(sk_buff* skb, const u8* machdr, u16 ethtype, u16 vlantag, const u8* nethdr);
int nqos_get_queue_number(const sk_buff* skb);
int nqos_get_vlanprio_from_clfyresult(const sk_buff* skb);
int nqos_get_tos_from_clfyresult(const sk_buff* skb);
void nqos_set_forwardmark(sk_buff* skb);
void nqos_set_skb_prio(sk_buff* skb);
void nqos_set_tos(sk_buff* skb);
void nqos_set_tos_ex(sk_buff* skb, u16 ethtype, u8* iph);

// The actions and the rate-limit check (0 pass, -1 drop).
void sip_paraminit(tez_clfy* rule, nqos_appl* appl);
int sip_action(tez_clfy* rule, sk_buff* skb, const u8* machdr, u32 ethtype_vlan, const u8* nethdr);
int sip_tcp_action(tez_clfy* rule, sk_buff* skb, const u8* machdr, u32 ethtype_vlan, const u8* nethdr);
int rtp_action(tez_clfy* rule, sk_buff* skb, const u8* machdr, u32 ethtype_vlan, const u8* nethdr);
void sip_tcp_prefree(tez_clfy* rule);
void rtp_prefree(tez_clfy* rule);
void ratelimit_prefree(tez_clfy* rule);
int _check_ratelimit(tez_clfy* rule);
// The "ratelimit*set" text of one rate-limit set.
void nqos_show_ratelimit_set(tez_clfy_set* set, cprocfs_print_fn print, void* ctx);

// The device.
int nqos_uapi_init();
void nqos_uapi_exit();
int nqos_ioctl_cmd(unsigned cmd, target_ulong arg);

// Fast receive. 0, or -1 (logged) when all entries are taken. A device
// registered again gets the new hook and context.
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

// The platform's early receive hook, installed while the module is loaded:
// it dispatches the fast-receive hooks.
int nqos_fastrecv(sk_buff* skb);
void nqos_fastrecv_start();
void nqos_fastrecv_stop();
// The "fastrecv" text.
void nqos_fastrecv_show(cprocfs_print_fn print, void* ctx);
