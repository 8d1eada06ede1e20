// The serial PPP channel: the line discipline "tezppp" that owns a modem's
// tty, and the channel engine through which PPP frames cross it.
#pragma once

#include "platform/skbuff.h"
#include "platform/tty.h"
#include "platform/types.h"

#define N_TEZPPP 8
// Output the channel lets wait for the tty before it stops the sender.
#define TTYCHANNEL_MAX_PENDING 3200

struct dslinterface;

// The core's side of the channel, given at engine init.
struct pppttydriver {
  int (*xmit_frame)(void* ctx, sk_buff* skb);
  void (*xmit_suspend)(void* ctx, sk_buff* skb);
  void (*xmit_resume)(void* ctx);
  void (*receive_frame)(void* ctx, sk_buff* skb);
  int (*disconnect)(void* ctx);
};

int ttychannel_register_ldisc();
void ttychannel_unregister_ldisc();
// The tty engine's init and exit (the driver table is its parameter).
int ttychannel_engine_init(const pppttydriver* driver);
void ttychannel_engine_exit();

// 0 the frame went to the tty (consumed); 1 the pending output plus this
// frame would exceed TTYCHANNEL_MAX_PENDING: xmit_suspend was called and
// the caller keeps the frame; -1 no channel open (the caller keeps it).
int ttychannel_xmit(dslinterface* iface, sk_buff* skb);
// A PPP frame of the tty VCC's interfaces (consumed).
void ttychannel_receive(void* ctx, sk_buff* skb);
// Parses nothing yet: keeps the text between start and end; (null, null)
// removes it. 0 or -ENOMEM.
int ttychannel_set_chatscript(const char* start, const char* end);
const char* ttychannel_chatscript();
// Hangs the tty up when one is open.
void ttychannel_nolt_gone();

// The core's tty slot (Part of the core's tty VCC).
int knolt_ttyvcc_open();
void knolt_ttyvcc_close();
