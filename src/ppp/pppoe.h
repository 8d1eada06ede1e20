// PPPoE (RFC 2516): the discovery and session frame format with its tags,
// and the PPPoE client with its discovery, the channel engine "pppoe".
#pragma once

#include "ppp/ppplib.h"
#include "platform/skbuff.h"
#include "platform/types.h"
#include "support/ctransmit.h"

struct pppoe_etherdriver;

#define PPPOE_HDRLEN 20  // Ethernet 14 + PPPoE 6
#define PPPOE_VERTYPE 0x11

#define PADI_CODE 0x09
#define PADO_CODE 0x07
#define PADR_CODE 0x19
#define PADS_CODE 0x65
#define PADT_CODE 0xa7

#define PTT_EOL 0x0000
#define PTT_SRV_NAME 0x0101
#define PTT_AC_NAME 0x0102
#define PTT_HOST_UNIQ 0x0103
#define PTT_AC_COOKIE 0x0104
#define PTT_RELAY_SID 0x0110
#define PTT_MAX_PAYLOAD 0x0120
#define PTT_SRV_ERR 0x0201
#define PTT_SYS_ERR 0x0202
#define PTT_GEN_ERR 0x0203

// The PPPoE header as it lies in a frame, behind the Ethernet header.
struct pppoe_hdr {
  u8 vertype;
  u8 code;
  u8 sid[2];
  u8 length[2];
  u8 tags[];
};

// Decoded discovery frame: each position points at its tag's type field
// inside the frame, or is null.
enum {
  PPPOE_TAG_SRV_NAME,
  PPPOE_TAG_AC_NAME,
  PPPOE_TAG_HOST_UNIQ,
  PPPOE_TAG_AC_COOKIE,
  PPPOE_TAG_RELAY_SID,
  PPPOE_TAG_SRV_ERR,
  PPPOE_TAG_SYS_ERR,
  PPPOE_TAG_GEN_ERR,
  PPPOE_TAG_MAX_PAYLOAD,
  PPPOE_NTAGS,
};
struct pppoe_tagtable {
  const u8* tag[PPPOE_NTAGS];
};

inline u16 pppoe_tag_type(const u8* tag) { return u16(tag[0] << 8 | tag[1]); }
inline u16 pppoe_tag_len(const u8* tag) { return u16(tag[2] << 8 | tag[3]); }
inline const u8* pppoe_tag_value(const u8* tag) { return tag + 4; }

// The callers have checked that the header and its payload length lie in
// the frame. 0 with the first tag of the type (or null: none, End-Of-List
// or fewer than 4 bytes left), -1 for a payload under 4 bytes, -2 for a
// tag longer than what is left.
int pppoe_get_tag(const pppoe_hdr* ph, u16 type, const u8** tag);
// 0, or -1 when a tag is broken.
int pppoe_decodediscpacket(const pppoe_hdr* ph, pppoe_tagtable* t);
// Service-Name tags equal to the name (same length and bytes); `seen`, when
// given, gets the number of Service-Name tags.
int pppoe_srvname_match(const pppoe_hdr* ph, const char* name, int* seen);

// Disconnect codes of the client.
enum {
  PPPOE_OK = 0,
  PPPOE_USER_ABORT = 1,
  PPPOE_TIMEOUT = 2,
  PPPOE_AC_PARAM_MISMATCH = 3,
  PPPOE_SRVNAME_ERROR = 4,
  PPPOE_AC_SYSTEM_ERROR = 5,
  PPPOE_GENERIC_ERROR = 6,
  PPPOE_ILLEGAL_PACKET = 7,
  PPPOE_SYNC_LOST = 8,
};
const char* PPPoEerror2str(int code);

// The client's callbacks; the context is the engine channel.
struct pppoeinterface {
  int (*ac_check)(void* ctx, const u8* ac_mac, const char* acname);  // non-zero: acceptable
  void (*connected)(void* ctx);
  void (*frame_received)(void* ctx, sk_buff* skb);
  void (*disconnected)(void* ctx, int code, const char* text);
};

// The init information: its first word gives a device's driver table.
struct pppoe_initinfo {
  const pppoe_etherdriver* (*get_etherdriver)(const void* dev);
};

struct pppoe_channelinfo {
  u8 peer_mac[6];
  u16 session;
  char srvname[256];
  char acname[256];
  u32 state;
  u32 disc_rx, disc_tx, sess_rx;
  u32 max_payload;
};

int PPPoEInit(const pppoe_initinfo* info);
void PPPoEExit();
// The handle (>= 1), or -2 (callbacks), -3 (no init), -4 (no record or no
// driver), -5 (the retransmission did not start).
int PPPoEConnect(void* ctx, const pppoeinterface* cb, const char* srvname, void* dev);
int PPPoESend(int handle, sk_buff* skb);
// Every frame of the transport; always consumed. -1 for a frame that is no
// PPPoE frame or is malformed, else 0.
int PPPoEReceive(void* dev, sk_buff* skb);
int PPPoEDisconnect(int handle);
int PPPoELostSync(int handle);
int PPPoEFree(int handle);
int PPPoEChannelInfo(int handle, pppoe_channelinfo* info);

// The record states.
enum : u32 {
  PPPOE_STATE_FREE = 0,
  PPPOE_STATE_PADI_SENT = 1,
  PPPOE_STATE_PADR_SENT = 2,
  PPPOE_STATE_SESSION = 3,
  PPPOE_STATE_PADT_SENT = 4,
};

extern channel_engine pppoechannel_engine;

namespace pppoe_testing {
// Sets the handle counter: the next connect takes the handle after it.
void set_nexthandle(s32 last);
}  // namespace pppoe_testing
