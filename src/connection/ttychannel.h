// The serial PPP channel: the line discipline "tezppp" that owns a modem's
// tty, dials with a chat script, reports the line state to the tty's reader
// as text lines, and then carries PPP frames in async HDLC framing between
// the tty and the PPP library. It is the channel engine "tty"; the core's
// tty VCC is its driver.
#pragma once

#include "platform/skbuff.h"
#include "platform/tty.h"
#include "platform/types.h"

#define N_TEZPPP 8
// The sender is stopped when this many queued bytes would be reached, and
// resumed when fewer than the low mark remain.
#define TTYCHANNEL_XMIT_STOP 3201
#define TTYCHANNEL_XMIT_RESUME 600

// The disconnect request of the daemon on the tty.
#define TTYCHANNEL_IOC_DISCONNECT 0x89f0

// Chat failure codes, as the owner's connect-failed function gets them.
enum {
  CHAT_OK = 0,
  CHAT_NOSCRIPT = 1,
  CHAT_TIMEOUT = 2,
  CHAT_ABORT = 3,
  CHAT_FATAL = 4,
  CHAT_TTYGONE = 5,
  CHAT_HANGUP = 6,
};

// The core's side of the channel, given at engine init. The driver context
// is the one given to the engine's connect (the DSL interface).
struct pppttydriver {
  int (*xmit_frame)(void* ctx, sk_buff* skb);
  void (*xmit_suspend)(void* ctx, sk_buff* skb);
  void (*xmit_resume)(void* ctx);
  void (*receive_frame)(void* ctx, sk_buff* skb);
  int (*disconnect)(void* ctx);
};

// Start-up row "ttychannel_ldisc".
int ttychannel_register_ldisc();
void ttychannel_unregister_ldisc();

// 0 the frame went to the transmit queue (consumed); 1 the queue is full:
// the driver's xmit_suspend was called and the caller keeps the frame; -1
// no PPP channel (the caller keeps it).
int ttychannel_xmit(void* driver_ctx, sk_buff* skb);
// A PPP frame of the tty VCC for the channel: to the PPP library (0), or
// freed (-1) when the context is not the channel's or no channel runs.
int ttychannel_receive(void* driver_ctx, sk_buff* skb);
// Parses the script text between start and end (lines separated by NUL
// bytes; an empty line ends it). -EBUSY while dialling or connected; (null,
// null) only frees the script. 0 or -ENOMEM.
int ttychannel_set_chatscript(const char* start, const char* end);
// The connection daemon closed its device: the tty is hung up.
void ttychannel_nolt_gone();

// The core's tty slot, opened and closed with the discipline.
int knolt_ttyvcc_open();
void knolt_ttyvcc_close();
