// PPPoE pass-through: PPPoE clients on the LAN run their own sessions to the
// access concentrator on the WAN. Their discovery and session frames are
// relayed with MAC translation, the IPv4 inside the sessions crosses the
// datapipe "pppoefw", and the success message of PAP and CHAP can be
// replaced by a configured text.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "connection/pppoesocket.h"

struct pppoefwconfig;
struct vlanparam;
struct pppoefw_session;

// At most this many relayed sessions exist; a PADI that would open another
// is dropped.
#define PPPOEFW_MAX_SESSIONS 256
// Sessions outside state "complete" go this long after their last change.
#define PPPOEFW_EXPIRE_SECONDS 180

enum : u32 {
  PPPOEFW_STATE_INIT = 0,
  PPPOEFW_STATE_COMPLETE = 1,
  PPPOEFW_STATE_DELETED = 2,
};

// 0 (also when already running), -1 when the pipe or one of its modules
// cannot be made, or interfaces were named and none could be registered.
// The configuration stays the caller's until pppoefw_exit.
int pppoefw_init(const pppoefwconfig* cfg, void (*nsessions_cb)(u32 n), int (*wan_send)(void* arg, sk_buff* skb),
                 void* wan_arg);
void pppoefw_exit();
void pppoefw_device_gone(net_device* dev);
// The session a WAN frame (from its Ethernet header) belongs to, or null.
pppoefw_session* pppoefw_find_session(const sk_buff* skb);
u32 pppoefw_nactive();
// Relays a WAN frame; with no session given it is looked up. Consumes it.
void pppoefw_receive(pppoefw_session* session, sk_buff* skb);
int pppoefw_receive_set_pppoe_auth_msg(const char* text);
const char* pppoefw_pppoe_auth_msg();
void pppoefw_second();
void pppoefw_set_dropdebug(int flag);
int pppoefw_get_dropdebug();
void pppoefw_set_vlancfg(const vlanparam* vlan);
const vlanparam* pppoefw_get_vlancfg();
void pppoefw_showtime();
// The number of complete sessions that became deleted.
u32 pppoefw_sync_lost();
