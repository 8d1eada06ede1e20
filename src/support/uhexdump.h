// Hex dumps of byte blocks, into a buffer or through a print function.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "support/xxxmsg.h"

struct uhexdump_style {
  u32 bytes_per_line;     // must not be 0 with offsets_and_chars
  u32 group_size;         // a blank before every group of this many bytes; 0: none
  u32 offsets_and_chars;  // nonzero: offset before and character column after each line
  const char* line_end;   // null: "\n"
};

// {20, 4, 1, "\n"}: what a null style means.
extern const uhexdump_style uhexdump_defstyle;

struct uhexdump_state;

// Dumps into buf (cut to fit, always terminated): the text's length.
size_t uhexdump(char* buf, size_t size, const void* data, size_t len, const uhexdump_style* style);
// The bytes as hex digit pairs without separators: the text's length.
size_t uhexdump_raw(char* buf, size_t size, const void* data, size_t len);

// A dump through a print function, in pieces. Null for a null print
// function, a style it cannot print, or no memory.
uhexdump_state* uhexdump_start(kmod_printfunc print, void* arg, const uhexdump_style* style);
size_t uhexdump_output(uhexdump_state* st, const void* data, size_t len);
// Ends an open line and frees the state.
void uhexdump_complete(uhexdump_state* st);
// start, one output, complete: 0, or -1 when the state cannot be made.
int uhexdump_show_data(const void* data, size_t len, kmod_printfunc print, void* arg,
                       const uhexdump_style* style);
