// Typed elements of command buffers: what the VPN association layer reads
// from the VPN daemon's 'I' commands and writes into its event records.
// A buffer is the used length and read position (big-endian words) followed
// by the elements; appends that do not fit are left out, reads that find too
// little or another type fail.
#pragma once

#include "platform/types.h"

#define CMDBUF_T_U32 0
#define CMDBUF_T_STRING 1
#define CMDBUF_T_BLOCK 2
#define CMDBUF_T_IPV4 3
#define CMDBUF_T_IPV6 6

// Room for the event records built inside one 1024-byte command record.
#define CMDBUF_EVENT_ROOM 1004

// An address with its family: 2 (first four bytes used) or 10.
struct cmdbuf_inaddr {
  u32 family;
  u8 addr[16];
};

// A buffer being appended to: `data` holds `room` bytes, `used` of them
// taken.
struct cmdbuf_writer {
  u8* data;
  u32 room;
  u32 used;
};
void cmdbuf_put_u32(cmdbuf_writer* w, u32 value);
// A null text is written as the empty one.
void cmdbuf_put_string(cmdbuf_writer* w, const char* text);

// A buffer being read: the elements and the position of the next one.
struct cmdbuf_reader {
  const u8* data;
  u32 used;
  u32 pos;
};
// The buffer at `buf` (length word, read-position word, elements), of which
// `len` bytes are readable; false when the words themselves do not fit.
bool cmdbuf_reader_init(cmdbuf_reader* r, const void* buf, u32 len);
// Type 0 or 3: 0, or -1 (too short or another type).
int cmdbuf_get_u32(cmdbuf_reader* r, u8 type, u32* value);
// Copies at most 63 bytes into `out` and ends them with a NUL; 0 or -1.
int cmdbuf_get_string64(cmdbuf_reader* r, char out[64]);
// Type 3 (family 2) or 6 (family 10); 0 or -1.
int cmdbuf_get_inaddr(cmdbuf_reader* r, cmdbuf_inaddr* out);
// A byte block in place (null and 0 for an empty one); 0 or -1.
int cmdbuf_get_block(cmdbuf_reader* r, const u8** at, u32* len);
