// The TLS server-name reader: an incremental state machine over a
// ClientHello as its bytes come, in pieces of any size, from the TLS record
// (a TCP stream) or from the handshake message (QUIC CRYPTO data).
#pragma once

#include "platform/types.h"

// Results: 0 more bytes needed, 1 the name is complete, 2 no name, below 0
// an error. Once not 0 a result stays.
enum : s16 {
  SNI_MORE = 0,
  SNI_FOUND = 1,
  SNI_NONE = 2,
  SNI_ERR_RECORD_TYPE = -1,
  SNI_ERR_HANDSHAKE_TYPE = -3,
  SNI_ERR_ENTRY_CUT = -4,
  SNI_ERR_LIST_END = -5,
  SNI_ERR_LIST_LENGTH = -7,
  SNI_ERR_NAME_LENGTH = -8,
  SNI_ERR_NAME_ALLOC = -9,
  SNI_ERR_RECORD_VERSION = -44,
  SNI_ERR_HELLO_VERSION = -45,
  SNI_ERR_RECORD_LENGTH = -80,
  SNI_ERR_HANDSHAKE_LENGTH = -81,
  SNI_ERR_EXTENSIONS_LENGTH = -82,
  SNI_ERR_EXTENSIONS_BEYOND = -90,
  SNI_ERR_HANDSHAKE_BEYOND = -91,
};

#define SNI_NO_LIMIT 0xffffu
#define SNI_NAME_MAX 2000u

struct https_sni_parser_state {
  u32 state;
  s16 result;
  u16 skip;
  u16 remaining;  // in the enclosing structure; SNI_NO_LIMIT: none
  u16 ext_type;
  u16 list_remaining;
  u16 name_remaining;
  u16 byte_index;
  u8 field[4];  // most significant first; in state 16 the name's length
  char* server_name;
};

// The object cache the names come from (made with the filter's start;
// without it a name cannot be kept: -9).
int https_sni_names_create();
void https_sni_names_destroy();

https_sni_parser_state* https_sni_parser_state_create();
// Parsing starts at the handshake message instead of the record.
void https_sni_parser_state_set_handshake(https_sni_parser_state* st);
int https_sni_parse(https_sni_parser_state* st, const u8* data, u32 len);
// The name when the result is 1, else null; owned by the state.
const char* https_sni_parser_get_sni(const https_sni_parser_state* st);
void https_sni_parser_state_destroy(https_sni_parser_state* st);
// The state as new, its name freed: for a reader used again.
void https_sni_parser_state_reset(https_sni_parser_state* st);
