// PPPoE pass-through and PPPoE sockets: what the module core calls.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct pppoefwconfig;
struct vlanparam;
struct pppoefw_session;
struct pppoesocket;

int pppoefw_init(const pppoefwconfig* cfg, void (*nsessions_cb)(u32 n), int (*wan_send)(sk_buff* skb), u32 zero);
void pppoefw_exit();
void pppoefw_device_gone(net_device* dev);
pppoefw_session* pppoefw_find_session(const sk_buff* skb);
u32 pppoefw_nactive();
void pppoefw_receive(pppoefw_session* session, sk_buff* skb);
int pppoefw_receive_set_pppoe_auth_msg(const char* text);
const char* pppoefw_pppoe_auth_msg();
void pppoefw_second();
void pppoefw_set_dropdebug(int flag);
int pppoefw_get_dropdebug();
void pppoefw_set_vlancfg(const vlanparam* vlan);
void pppoefw_showtime();
u32 pppoefw_sync_lost();

typedef void (*pppoesocket_recv_fn)(void* ctx, sk_buff* skb);
int pppoesocket_init();
void pppoesocket_exit();
pppoesocket* pppoesocket_register_device_for_client(const char* devname, pppoesocket_recv_fn recv, void* ctx,
                                                    u32 flags);
int pppoesocket_unregister_device_for_client(const char* devname);
int pppoesocket_remember_client_session(pppoesocket* sock, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                        const u8* own);
int pppoesocket_forget_client_session(pppoesocket* sock, u16 session, const u8* peer);
int pppoesocket_send_from_client(pppoesocket* sock, sk_buff* skb);
// Counters of the socket layer: client tx, client tx drop.
u64 pppoesocket_client_tx();
u64 pppoesocket_client_tx_drop();
