// PPPoE pass-through and PPPoE sockets: what the module core calls.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "connection/pppoesocket.h"

struct pppoefwconfig;
struct vlanparam;
struct pppoefw_session;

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
