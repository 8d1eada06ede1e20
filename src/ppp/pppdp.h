// The binding of PPP interfaces to datapipes: start and stop of the layer,
// the interface slots, each with its raw-IP pipe and channel engine, and the
// serialisation of the PPP stack.
#pragma once

#include "core/knolt_pppdpenv.h"
#include "ppp/ppplib.h"

struct dpenv_table;
struct datapipe;
struct pppdpinterface;

// PPP connection status of one protocol.
enum : u32 {
  PPPDP_DISCONNECTED = 0,
  PPPDP_DISCONNECTING = 1,
  PPPDP_CONNECTING = 2,
  PPPDP_RESUMING = 3,
  PPPDP_SUSPENDED = 4,
  PPPDP_CONNECTED = 5,
};

typedef void (*pppdp_pkt_fn)(pppdpinterface* pi, sk_buff* skb);
typedef void (*pppdp_pktdrop_fn)(pppdpinterface* pi, sk_buff* skb, u32 reason);
typedef void (*pppdp_preattach_fn)(pppdpinterface* pi, void* arg);

struct pppdpinterface {
  s8 Pid;
  datapipe* dp;
  const pppcfg_target* config;
  const channel_engine* engine;
  u32 ipv4_status;
  u32 ipv4_enable;
  u32 ipv6_status;
  u32 ipv6_enable;
  char* chparam_text;
  uintptr_t chparam_num;  // the engine's driver context (a word)
  void* owner;
  pppdp_pkt_fn rcv_packet;
  pppdp_pktdrop_fn snd_packet_drop;
  pppdp_pkt_fn snd_packet_filtered;
  pppdp_pktdrop_fn rcv_packet_drop;
  pppdp_pkt_fn rcv_packet_filtered;
  void (*connecting)(pppdpinterface* pi, int version, sk_buff* skb);
  void (*resuming)(pppdpinterface* pi, int version, sk_buff* skb);
  void (*low_error)(pppdpinterface* pi, int code, const char* text);
  void (*ppp_error)(pppdpinterface* pi, u16 protocol, u32 reason, const char* text);
  void (*outauth_okay)(pppdpinterface* pi, const char* arg);
  void (*connected)(pppdpinterface* pi, int version);
  void (*suspended)(pppdpinterface* pi, int version);
  void (*resumed)(pppdpinterface* pi, int version);
  void (*disconnected)(pppdpinterface* pi, int kind, int version);
  void (*lcpechoreplyrcvd)(pppdpinterface* pi, int iface, int channel);
  int (*connect_allowed)(pppdpinterface* pi, int version);
  void (*channel_up)(pppdpinterface* pi, int channel);
  void (*channel_down)(pppdpinterface* pi, int channel);
};

// Starts the layer with that many interfaces: the datapipe environment on
// the host's services, the slots, the PPP library (three channels per
// interface) and the one-second tick. 0, or -1.
int PPPDP_init(int ifaces, void* unused, const pppdp_env* env);
void PPPDP_exit();

pppdpinterface* PPPDP_alloc_interface(const pppcfg_target* cfg, const channel_engine* engine, pppdp_pkt_fn rcv_packet,
                                      pppdp_pktdrop_fn snd_packet_drop, pppdp_pkt_fn snd_packet_filtered,
                                      pppdp_pktdrop_fn rcv_packet_drop, pppdp_pkt_fn rcv_packet_filtered,
                                      pppdp_preattach_fn preattach, void* preattach_arg);
void PPPDP_free_interface(pppdpinterface* pi);
void PPPDP_set_callbacks(pppdpinterface* pi, int (*connect_allowed)(pppdpinterface*, int),
                         void (*connecting)(pppdpinterface*, int, sk_buff*), void (*connected)(pppdpinterface*, int),
                         void (*suspended)(pppdpinterface*, int), void (*resuming)(pppdpinterface*, int, sk_buff*),
                         void (*resumed)(pppdpinterface*, int), void (*disconnected)(pppdpinterface*, int, int),
                         void (*lcpechoreplyrcvd)(pppdpinterface*, int, int),
                         void (*low_error)(pppdpinterface*, int, const char*),
                         void (*ppp_error)(pppdpinterface*, u16, u32, const char*),
                         void (*outauth_okay)(pppdpinterface*, const char*));
void PPPDP_set_callbacks_low(pppdpinterface* pi, void (*channel_up)(pppdpinterface*, int),
                             void (*channel_down)(pppdpinterface*, int));
int PPPDP_set_channel_parameter(pppdpinterface* pi, const char* text, uintptr_t number);
void PPPDP_set_userdata(pppdpinterface* pi, void* owner);
void* PPPDP_get_userdata(pppdpinterface* pi);
const pppcfg_target* PPPDP_get_config(pppdpinterface* pi);
int PPPDP_get_Pid(pppdpinterface* pi);
datapipe* PPPDP_get_datapipe(pppdpinterface* pi);
void PPPDP_interface_ipv4_enable(pppdpinterface* pi, u32 mode);
void PPPDP_interface_ipv6_enable(pppdpinterface* pi, int flag);
void PPPDP_connect_ipv4(pppdpinterface* pi);
void PPPDP_send_packet(pppdpinterface* pi, sk_buff* skb);
void PPPDP_disconnect(pppdpinterface* pi);
void PPPDP_disconnect_ipv4(pppdpinterface* pi);
void PPPDP_disconnect_ipv6(pppdpinterface* pi);
int PPPDP_is_disconnected(pppdpinterface* pi);
void PPPDP_synclost(pppdpinterface* pi);
const char* PPPDP_getacname(pppdpinterface* pi, int n);
int PPPDP_getgwmac(pppdpinterface* pi, int n, u8* mac);
void PPPDP_show_interface(pppdpinterface* pi, channel_print_fn print, void* ctx);
const char* PPPDP_connstatus2str(u32 status);

// The PPP stack's critical section, re-entrant for its holder. Whatever
// would leave the stack while it is held (packets into a pipe, reports to
// the owner) is queued and run in order once the outermost holder leaves.
void PPPDP_enter();
void PPPDP_leave();
struct PPPDP_guard {
  PPPDP_guard() { PPPDP_enter(); }
  ~PPPDP_guard() { PPPDP_leave(); }
  PPPDP_guard(const PPPDP_guard&) = delete;
  PPPDP_guard& operator=(const PPPDP_guard&) = delete;
};

// The binding's environment table (zero until PPPDP_init).
extern dpenv_table datapipeenv;
