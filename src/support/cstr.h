// Small text helpers: formatted texts in new memory, prefix and substring
// searches, MAC address texts and human-readable ages.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

// Formats into a new block (kmalloc, atomic) stored in *strp: the text's
// length, or -1 with *strp null on a formatting error or no memory.
int cstr_vasprintf(char** strp, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int cstr_asprintf(char** strp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// 1 when `text` starts with `prefix`, ignoring case (an empty prefix
// always matches), else 0.
int cstr_casestarts_with(const char* text, const char* prefix);

// The last occurrence of `needle` in `text` (occurrences may overlap), or
// null; an empty needle gives the text's terminator.
const char* cstr_strrstr(const char* text, const char* needle);
inline char* cstr_strrstr(char* text, const char* needle) {
  return const_cast<char*>(cstr_strrstr(static_cast<const char*>(text), needle));
}

// "%02X:%02X:%02X:%02X:%02X:%02X" in the next of 9 shared ring buffers: the
// text stays valid for 9 further calls.
const char* cstr_macaddr2struc(const u8* mac);

// The age as text, compact ("1:01:01:01") or in words (" 1 day 01:01:01
// hour "), never beyond `size` bytes; returns buf (null for a null buf).
char* cstr_age2str(char* buf, size_t size, long secs, int compact);
