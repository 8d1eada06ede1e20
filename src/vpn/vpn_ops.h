// Owner operations of the tunnel and VPN modules: GRE tunnels, the shared
// IPsec and LISP contexts and the LISP context's settings.
#pragma once

#include "datapipe/datapipe.h"

// GRE tunnels: what a tunnel calls of its owner, each slot with the owner's
// context first; an empty slot is skipped. An Ethernet tunnel delivers
// frames, an IP tunnel IPv4 packets; the MTU is the one inside the tunnel.
struct gre_tunnel_callbacks {
  void (*recv_packet)(void* ctx, sk_buff* skb);
  void (*tunnel_destroyed)(void* ctx);
  void (*set_ip4_mtu)(void* ctx, u16 mtu);
  void (*set_ip6_mtu)(void* ctx, u16 mtu);
  void (*srv_dead)(void* ctx);
  void (*srv_alive)(void* ctx);
};
struct gre_tunnel;
// A server's dead-peer detection (seconds; npings failed pings make an
// address dead); the first tunnel naming a server sets it.
struct gre_server_dpd;
gre_tunnel* dp_gre_add_bridge(datapipe* dp, const char* name, const u8* circuit_id, u32 circuit_id_len,
                              const char* server, u16 vlanid, const gre_tunnel_callbacks* cbs, void* ctx,
                              const gre_server_dpd& dpd);
gre_tunnel* dp_gre_add_ip(datapipe* dp, const char* name, const char* server, const gre_tunnel_callbacks* cbs,
                          void* ctx, const gre_server_dpd& dpd);
int dp_gre_send(gre_tunnel* tunnel, sk_buff* skb);
int dp_gre_del(gre_tunnel* tunnel);
int dp_gre_server_add_ipv4(datapipe* dp, const char* server, be32 addr);
int dp_gre_server_add_ipv6(datapipe* dp, const char* server, const u8* addr);
int dp_gre_server_change_begin(datapipe* dp, const char* server);
int dp_gre_server_change_commit(datapipe* dp, const char* server);

// The IPsec context shared by every pipe.
struct ipsecconnection;
struct ipsecctx {
  u32 npipes;  // pipes the context was attached to
  ipsecconnection* conns;  // changed in the control path only
  u32 num_ipsec;
  // The current Internet connection: its interface number + 32, and its
  // pipe (null: none). Written by the VPN configuration command.
  u32 outer_tag;
  datapipe* outer_pipe;
};
extern ipsecctx ipsecglob;
// A pipe about to be destroyed is no longer the outer pipe (the VPN
// configuration may have made a pipe without an outer module it).
void ipsec_outer_pipe_gone(datapipe* dp);
// Stores the context as the pipe's VPN information.
int dp_ipxfrm_attach_context(datapipe* dp, ipsecctx* ctx);
// The context's outer pipe; null without pipe, instance or context.
datapipe* ipsec_outerdatapipe_get_by_pipe(datapipe* dp);
datapipe* ipsec_outerdatapipe_get_by_module(dpmod* mod);
// The association of the connection after the one of `prev` (the first
// with null), in the context's list order; null at the end or when `prev`
// has no connection. Lock-free: the packet paths call it.
ipsecassoc* ipsec_ctx_assoc_after(const ipsecctx* ctx, const ipsecassoc* prev);

// The LISP context shared by every pipe.
struct lispctx {
  u32 enabled;
  u32 neid4, neid6;
  be32 eid4;  // the first IPv4 and IPv6 EID prefixes, for the pipe's addresses
  u32 eid4_plen;
  u8 eid6[16];
  u32 eid6_plen;
  u32 nmr4, nmr6, nms4, nms6, npxtr4, npxtr6;
  u32 always_use_petr, per_packet, proxy_map_reply, trace_ctrl, trace_data, rfc6834;
  u32 mtu;
  u8 local_prio[4], remote_prio[4];
  u32 nlocal_prio, nremote_prio;
  char* passwd;
};
extern lispctx lispglob;
int dp_lisp_attach_context(datapipe* dp, lispctx* ctx);
int lispctx_init(lispctx* ctx);
void lispctx_exit(lispctx* ctx);
void lispctx_unconfig(lispctx* ctx);
void lispctx_set_enable(lispctx* ctx, int value);
int lispctx_add_ipv4_eid(lispctx* ctx, be32 addr, u32 prefixlen);
int lispctx_add_ipv6_eid(lispctx* ctx, const u8* addr, u32 prefixlen);
int lispctx_add_ipv4_mr(lispctx* ctx, be32 addr);
int lispctx_add_ipv6_mr(lispctx* ctx, const u8* addr);
int lispctx_add_ipv4_ms(lispctx* ctx, be32 addr);
int lispctx_add_ipv6_ms(lispctx* ctx, const u8* addr);
int lispctx_add_ipv4_pxtr(lispctx* ctx, be32 addr);
int lispctx_add_ipv6_pxtr(lispctx* ctx, const u8* addr);
int lispctx_has_ipv4_eid(const lispctx* ctx);
int lispctx_has_ipv6_eid(const lispctx* ctx);
void lispctx_set_always_use_petr(lispctx* ctx, u32 flag);
void lispctx_set_local_prio(lispctx* ctx, u32 count, const u8* prio);
void lispctx_set_remote_prio(lispctx* ctx, u32 count, const u8* prio);
int lispctx_set_passwd(lispctx* ctx, const char* text);
void lispctx_set_per_packet(lispctx* ctx, u32 flag);
void lispctx_set_proxy_map_reply(lispctx* ctx, u32 flag);
void lispctx_trace_ctrl(lispctx* ctx, u32 flag);
void lispctx_trace_data(lispctx* ctx, u32 flag);
void lispctx_use_rfc6834(lispctx* ctx, u32 flag);
