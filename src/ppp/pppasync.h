// Async HDLC-like framing of serial PPP links (RFC 1662): frames between
// 0x7E flags, octet stuffing with 0x7D, the control-character maps and the
// 16-bit FCS. One state per channel; the serial engine hands received bytes
// in and gets encoded byte buffers out.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"

// Encoded bytes go out in buffers of this size; received frames are
// collected in buffers of the decode size.
#define PPPASYNC_OUTBUF 2048
#define PPPASYNC_INFRAME 2000

#define PPP_FLAG 0x7E
#define PPP_ESCAPE 0x7D
#define PPP_TRANS 0x20

// FCS-16: start value, and what a frame with its own FCS leaves.
#define PPPINITFCS16 0xFFFF
#define PPPGOODFCS16 0xF0B8

struct pppasync {
  u32 initialised;
  u32 frame_sent;  // a frame went out since initialisation: its closing flag opens the next
  u32 txmap[8];    // word n bit b: character 32n + b is escaped when sent
  sk_buff* out;
  u32 outfill;
  sk_buff_head outq;
  u32 rxmap;  // control characters 0-31 dropped on receive
  sk_buff* in;
  u32 inlen;
  sk_buff_head inq;
  u32 escape;  // the last byte was 0x7D
};

// The RFC 1662 FCS table (t[0], `fcstab`) and the tables derived from it
// that take eight bytes per step (t[k]: a byte followed by k zero bytes).
struct pppfcs_tables {
  u16 t[8][256];
};
extern const pppfcs_tables ppp_fcs;

// The FCS-16 of `len` bytes continued from `fcs` (PPPINITFCS16 for a new
// frame).
u16 ppp_fcs16(u16 fcs, const u8* data, size_t len);
inline u16 ppp_fcs16_byte(u16 fcs, u8 c) { return u16((fcs >> 8) ^ ppp_fcs.t[0][(fcs ^ c) & 0xFF]); }

// Start values (maps at the RFC defaults, queues empty); the state must
// hold nothing (fresh or released).
void ppp_async_init(pppasync* a);
// Everything held is freed; the state is no longer initialised.
void ppp_async_release(pppasync* a);
// The negotiated maps, applied when LCP opens.
void ppp_async_setmap(pppasync* a, u32 rxmap, u32 txmap0);

// Encoded buffers and decoded frames go to these, which own them then.
typedef void (*pppasync_output_fn)(void* arg, sk_buff* buffer);
typedef void (*pppasync_frame_fn)(void* arg, sk_buff* frame);

// Encodes the frame (address, control and protocol fields already in
// place; its control area names the protocol) and hands every finished
// buffer to `output`. The frame is consumed. 0, or -1 when the channel is
// not async or a buffer could not be had (nothing is then sent).
int PPPLIB_async_encode(int channel, sk_buff* frame, pppasync_output_fn output, void* arg);
// Decodes received bytes; every complete frame goes to `hook` (with `arg`)
// or, without a hook, to frame receive.
void PPPLIB_async_inject_bytes(int channel, const u8* bytes, int count, pppasync_frame_fn hook, void* arg);
// The engine saw a receive error: the frame in progress is lost.
void PPPLIB_async_inject_error(int channel);
