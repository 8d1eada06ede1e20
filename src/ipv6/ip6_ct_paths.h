// The IPv6 firewall's packet paths, forward targets, pinholes and helpers:
// what the module's files share among themselves.
#pragma once

#include "ipv6/ip6_ct.h"
#include "platform/procfs.h"

struct ipfragid;

// Where a packet's headers are: offsets from the data; `end` is the end of
// the IPv6 payload that is present (never beyond the buffer).
struct ip6ct_hdr {
  u32 l3;
  u32 l4;
  u32 end;
  u8 proto;
  u8* ip6;
  // n transport bytes are there.
  bool has(u32 n) const { return l4 <= end && end - l4 >= n; }
  const u8* l4p(const sk_buff* skb) const { return skb->data + l4; }
};
// 0, or -1 when there is no IPv6 header. Hop-by-hop and destination
// options are skipped, the result cached in the packet's control block.
int ip6_ct_locate(dpmod* mod, sk_buff* skb, ip6ct_hdr* h);

// Slots.
void ip6_ct_rcv_packet(dpmod* mod, sk_buff* skb);
void ip6_ct_rcv_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ip6_ct_rcv_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);
void ip6_ct_snd_packet(dpmod* mod, sk_buff* skb);
void ip6_ct_snd_frag(dpmod* mod, sk_buff* skb, ipfragid* frag);
int ip6_ct_snd_fragquery(dpmod* mod, sk_buff* skb, ipfragid* frag);

// The lines a remote host can make a path print: at most one a second per
// line and instance.
enum : int { IP6CT_LOG_RCV_EXT = 0, IP6CT_LOG_SND_EXT = 1, IP6CT_LOG_SND_FRAG = 2 };
bool ip6_ct_log_allowed(dpmod* mod, int line);

// The timeout slot value for a non-TCP entry (`rcv`: the receive path's
// UDP rule, "UDP Early" until the reply was seen).
u32 ip6_ct_timeout_of(ct_extern* e, bool rcv);
// A flag change of an entry outside the lock.
inline void ip6_ct_set_flags(ct_extern* e, u32 bits) { __atomic_fetch_or(&e->flags, bits, __ATOMIC_RELAXED); }
inline u32 ip6_ct_flags(const ct_extern* e) { return __atomic_load_n(&e->flags, __ATOMIC_RELAXED); }
// The remote port (a pinhole's is set by the receive path under the lock).
inline u16 ip6_ct_rport(const ct_extern* e) { return __atomic_load_n(&e->remote_port, __ATOMIC_RELAXED); }
// The timer armed with secs as the paths arm it: a pending timer of at
// least a minute already set to end that many seconds from this second is
// left as it is (it ends less than a second before a re-arm would make it
// end), which spares the timer wheel's lock on nearly every packet.
void ip6_ct_arm_nolock(ct_extern* e, u32 secs);
void ip6_ct_arm(ct_extern* e, u32 secs);
// 1 when the address is the pipe's link-local or global one.
bool ip6_ct_is_own_addr(datapipe* dp, const u8* addr);

// Forward targets and pinholes.
int ct_forward_allowed(dpmod* mod, const u8* addr, u8 protocol, u16 port);
ip6_ct_espin* ip6_ct_espin_find(ip6_ct_ctx* ctx, const u8* remote, u32 spi);
void ip6_ct_espin_put(ip6_ct_espin* p);
void ip6_ct_fwd_flush(dpmod* mod);
void ip6_ct_fwd_detach(dpmod* mod);
void ip6_ct_show_forwards(void* arg, cprocfs_print_fn print, void* pctx);
void ip6_ct_show_espin(void* arg, cprocfs_print_fn print, void* pctx);
extern dpenv_cache ip6_ct_cache_espin;

// Helpers: linked into the list by the class init.
void ip6_ct_apps_link();
extern ip6ctapp ip6ctapp_ftp_struct;
extern ip6ctapp ip6ctapp_tftp_struct;

// The PCP proxy's admissions (no item admits anything until it is built).
int pcp66_remote_allowed(pcp66* item, const u8* addr, u16 port);
int pcp66_forward_allowed(ip6_ct_ctx* ctx, u8 protocol, const u8* iaddr, const u8* raddr, u16 rport);
