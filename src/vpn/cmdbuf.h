// Typed elements of command buffers: the payload of the IKE API's 'A'
// records, the VPN association layer's 'I' commands and events, and the
// event records of the tracker, the traffic analyser and the range
// extender. Each element is a type byte and a big-endian value; appends that
// do not fit are left out (a later, smaller one may still go in), reads that
// find too little or another type fail and make the message malformed.
#pragma once

#include "platform/types.h"

#define CMDBUF_T_U32 0
#define CMDBUF_T_STRING 1
#define CMDBUF_T_BLOCK 2
#define CMDBUF_T_IPV4 3
#define CMDBUF_T_MAC 4
#define CMDBUF_T_PORT 5
#define CMDBUF_T_IPV6 6
#define CMDBUF_T_U32B 7
#define CMDBUF_T_U8 8
#define CMDBUF_T_U16 9
#define CMDBUF_T_U64 10

// Element bytes of a buffer built in its own data area (IKE API requests).
#define CMDBUF_ROOM 1024
// Room for the event records built inside one 1024-byte command record.
#define CMDBUF_EVENT_ROOM 1004

// A buffer with its own data area, in the form it crosses the device in:
// used length and read position as big-endian words, then the elements.
struct cmdbuf {
  u8 used[4];
  u8 pos[4];
  u8 data[CMDBUF_ROOM];
};
static_assert(sizeof(cmdbuf) == 8 + CMDBUF_ROOM);

// An address with its family: 2 (first four bytes used) or 10.
struct cmdbuf_inaddr {
  u32 family;
  u8 addr[16];
};

// A buffer being appended to: `data` holds `room` bytes, `used` of them
// taken. Every append returns false when it left its element out; the
// messages rely on nothing of that.
struct cmdbuf_writer {
  u8* data;
  u32 room;
  u32 used;
};
// A writer over the buffer's own area, from the start.
inline cmdbuf_writer cmdbuf_start(cmdbuf* b) { return cmdbuf_writer{b->data, CMDBUF_ROOM, 0}; }
// Stores the writer's used length and read position 0 in the buffer.
void cmdbuf_finish(cmdbuf* b, const cmdbuf_writer* w);

bool cmdbuf_put_u32(cmdbuf_writer* w, u32 value);
// A null text is written as the empty one.
bool cmdbuf_put_string(cmdbuf_writer* w, const char* text);
bool cmdbuf_put_block(cmdbuf_writer* w, const void* bytes, u32 len);
bool cmdbuf_put_ipv4(cmdbuf_writer* w, const u8 addr[4]);
bool cmdbuf_put_mac(cmdbuf_writer* w, const u8 mac[6]);
bool cmdbuf_put_port(cmdbuf_writer* w, u16 port);
bool cmdbuf_put_ipv6(cmdbuf_writer* w, const u8 addr[16]);
bool cmdbuf_put_u32b(cmdbuf_writer* w, u32 value);
bool cmdbuf_put_u8(cmdbuf_writer* w, u8 value);
bool cmdbuf_put_u16(cmdbuf_writer* w, u16 value);
bool cmdbuf_put_u64(cmdbuf_writer* w, u64 value);
// Type 3 for family 2, type 6 for family 10; any other family (or none)
// writes nothing and gives false.
bool cmdbuf_put_inaddr(cmdbuf_writer* w, const cmdbuf_inaddr* a);

// A buffer being read: the elements and the position of the next one.
struct cmdbuf_reader {
  const u8* data;
  u32 used;
  u32 pos;
};
// The buffer at `buf` (length word, read-position word, elements), of which
// `len` bytes are readable; false when the words do not fit or the length
// word claims more element bytes than `len` carries.
bool cmdbuf_reader_init(cmdbuf_reader* r, const void* buf, u32 len);
// Type 0, 3 or 7: 0, or -1 (too short or another type).
int cmdbuf_get_u32(cmdbuf_reader* r, u8 type, u32* value);
// Type 5: 0 or -1.
int cmdbuf_get_port(cmdbuf_reader* r, u16* value);
// Copies at most 63 bytes into `out` and ends them with a NUL; 0 or -1.
int cmdbuf_get_string64(cmdbuf_reader* r, char out[64]);
// A string in place: it must end with its NUL inside its length; 0 or -1.
int cmdbuf_get_string(cmdbuf_reader* r, const char** text);
// Type 3 (family 2) or 6 (family 10); 0 or -1.
int cmdbuf_get_inaddr(cmdbuf_reader* r, cmdbuf_inaddr* out);
// A byte block in place (null and 0 for an empty one); 0 or -1.
int cmdbuf_get_block(cmdbuf_reader* r, const u8** at, u32* len);
