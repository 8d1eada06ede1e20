// PPPoE sockets: the PPPoE discovery and session frames of one network
// device, handed to their user (the client side, the core's PPPoE VCC, or
// the server side, PPPoE pass-through) by discovery code, Host-Uniq or
// session and peer MAC; and the frames those users send on the device.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct pppoesocket;

#define PPPOESOCKET_HOSTUNIQ_MAX 256

typedef void (*pppoesocket_recv_fn)(void* ctx, sk_buff* skb);
typedef void (*pppoesocket_free_sessions_fn)(pppoesocket* sock);

// The socket as the argument of a side: its receive function then gets the
// socket itself.
#define PPPOESOCKET_ARG_SELF (reinterpret_cast<void*>(intptr_t(-1)))

enum pppoesocket_counter {
  PPPOESOCK_SERVER_RX,
  PPPOESOCK_SERVER_TX,
  PPPOESOCK_CLIENT_RX,
  PPPOESOCK_CLIENT_TX,
  PPPOESOCK_SERVER_RX_DROP,
  PPPOESOCK_SERVER_TX_DROP,
  PPPOESOCK_CLIENT_RX_DROP,
  PPPOESOCK_CLIENT_TX_DROP,
  PPPOESOCK_RX_TOO_SHORT,
  PPPOESOCK_RX_UNKNOWN_CODE,
  PPPOESOCK_RX_WRONG_ETH_PROTO,
  PPPOESOCK_RX_NO_SESSION,
  PPPOESOCK_NCOUNTERS,
};

// Start-up row "pppoesocket".
int pppoesocket_init();
void pppoesocket_exit();

// The socket of the device (made when new), its side filled; null when the
// side is taken, the device unknown or memory short.
pppoesocket* pppoesocket_register_device_for_client(const char* devname, pppoesocket_recv_fn recv, void* arg,
                                                    pppoesocket_free_sessions_fn free_sessions);
pppoesocket* pppoesocket_register_device_for_server(const char* devname, pppoesocket_recv_fn recv, void* arg,
                                                    pppoesocket_free_sessions_fn free_sessions);
// 0, -1 for an unknown name. The socket goes with its last side. On return
// no frame is being handed to the side any more.
int pppoesocket_unregister_device_for_client(const char* devname);
int pppoesocket_unregister_device_for_server(const char* devname);

// The frame (starting with its Ethernet header) leaves on the device with
// the device's MAC as source: 0, or -1 (freed) without device.
int pppoesocket_send_from_client(pppoesocket* sock, sk_buff* skb);
int pppoesocket_send_from_server(pppoesocket* sock, sk_buff* skb);

// Session bookkeeping: the Host-Uniq (cut to 256 bytes) picks the entry of
// a side; 0 or -1 (no memory).
int pppoesocket_remember_client_session(pppoesocket* sock, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                        const u8* own);
int pppoesocket_remember_server_session(pppoesocket* sock, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                        const u8* own);
void pppoesocket_forget_client_session(pppoesocket* sock, const u8* hostuniq, u32 len, u16 session, const u8* peer);
void pppoesocket_forget_server_session(pppoesocket* sock, const u8* hostuniq, u32 len, u16 session, const u8* peer);

void pppoesocket_get_my_macaddr(pppoesocket* sock, u8 mac[6]);
int pppoesocket_is_my_macaddr(pppoesocket* sock, const u8 mac[6]);

// The device went away (notifier): the sockets on it forget it; they stay
// until their users unregister.
void pppoesocket_device_gone(net_device* dev);

// The frames of the device (the packet-type hook's receive function).
void pppoe_rcv(sk_buff* skb, void* sock);

u64 pppoesocket_counter_value(pppoesocket_counter c);
inline u64 pppoesocket_client_tx() { return pppoesocket_counter_value(PPPOESOCK_CLIENT_TX); }
inline u64 pppoesocket_client_tx_drop() { return pppoesocket_counter_value(PPPOESOCK_CLIENT_TX_DROP); }
