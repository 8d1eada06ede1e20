// The core's network devices: the LAN-facing routing devices (one per
// routing record of the DSL interface layer) with their per-processor
// queues and NAPI contexts, the DSL device "adsl", the serial PPP device
// "ppptty" and the ingress-shaping device "ing0".
#pragma once

#include "connection/dsliface.h"
#include "platform/netdevice.h"
#include "platform/skbuff.h"

// Parameters of the four kinds.
#define KNOLT_NET_MTU 1500
#define KNOLT_NET_TXQLEN 250
#define KNOLT_NET_NAPI_WEIGHT 64
#define KNOLT_ADSL_MTU 2000
#define KNOLT_ADSL_TXQLEN 32
#define KNOLT_ADSL_NAPI_WEIGHT 32
#define KNOLT_INGRESS_TXQLEN 1000
#define KNOLT_NET_FLAGS (IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST)
#define KNOLT_INGRESS_FLAGS (IFF_BROADCAST | IFF_MULTICAST)

// The control-area byte through which a packet on "ing0" names the LAN
// record it goes to after shaping: 1 + the record's index, 0 for none. The
// last byte of the area stays clear of what queueing disciplines keep at
// its start.
#define KNOLT_INGRESS_CB_RECORD 47

// The DSL and serial devices.
struct knolt_wandev {
  net_device* dev;
  net_device_stats stats;
  napi_struct napi;  // "adsl" only
  int napi_added;
};
extern knolt_wandev knolt_adsl;
extern knolt_wandev knolt_ppptty;

// The routing record behind a LAN-facing device (null for other devices).
netiface* knolt_netiface_of(const net_device* dev);

// Creation helpers of the set-up command: gives the record its device
// (named after the record), per-processor queues and NAPI contexts, then
// registers and opens it. 0, -12 or the kernel's error; on failure the
// record has no device and nothing is left.
int knolt_netiface_create_dev(netiface* rec);
// Marks the LAN-facing devices usable (net-attached).
void knolt_net_attach();

// The devices' operations.
int knolt_net_open(net_device* dev);
int knolt_net_close(net_device* dev);
netdev_tx_t knolt_net_xmit(sk_buff* skb, net_device* dev);
net_device_stats* knolt_net_stats(net_device* dev);
netdev_tx_t adsl_net_xmit(sk_buff* skb, net_device* dev);
net_device_stats* adsl_net_stats(net_device* dev);
netdev_tx_t ppptty_net_xmit(sk_buff* skb, net_device* dev);
net_device_stats* ppptty_net_stats(net_device* dev);
netdev_tx_t ingress_net_xmit(sk_buff* skb, net_device* dev);
int adsl_poll(napi_struct* napi, int budget);

// Packet roads of the routing records.
void netiface_send_packet(netiface* rec, sk_buff* skb);
int netiface_recv_packet(netiface* rec, sk_buff* skb);
int netiface_poll(napi_struct* napi, int budget);
void dslcb_netiface_recv_ip_packet(netiface* rec, sk_buff* skb);
// The IGMP proxy's own reports and queries towards the WAN.
void igmp_send(void* rec, sk_buff* skb);
// QoS's IGMP snoop hook.
void igmp_recv_snoop_hook(sk_buff* skb, const u8* iph);

// Start-up rows and shutdown.
int adsl_net_setup();
void adsl_net_exit();
int ppptty_net_setup();
void ppptty_net_exit();
int knolt_ingress_init();
void knolt_ingress_exit();
void knolt_net_exit();
