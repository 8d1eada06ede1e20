// Kernel log output of the module and the named debug flags (debug handles).
//
// Every line goes out as "<level><prefix><program>[<cpu>]: <text>\n"; the
// text is built in a per-processor buffer of XXXMSG_BUFSIZE bytes, so no
// message allocates and long texts are cut at XXXMSG_BUFSIZE - 1 bytes.
#pragma once

#include <cstdarg>

#include "platform/types.h"

#define XXXMSG_BUFSIZE 1024
#define DEBUG_MAX_HANDLES 128

// A printf-like output function with its context, as /proc show functions
// receive it.
typedef int (*kmod_printfunc)(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The program name printed in every line. The text is not copied.
void setpgmname(const char* name);
const char* getpgmname();

void vxmessage(const char* level, const char* prefix, const char* suffix, const char* fmt,
               va_list ap) __attribute__((format(printf, 4, 0)));
void errmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warnmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void infomsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A broken internal invariant: critical line, warning with stack trace,
// then a panic. Never returns.
[[noreturn]] void bugmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vbugmsg(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Debug line for a flag: written when the flag is on, or always when the
// handle is not a valid one (such as -1 from a full table).
void vdebugmsg(int handle, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void debugmsg(int handle, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The index (0..127) of the flag with exactly this name, created (off) when
// new; -1 when the table is full or the name cannot be stored.
int debug_gethandle(const char* name);
// The flag's value; a handle outside 0..127 is a bug (see bugmsg).
int debug_handle_value(int handle);
// A plain name sets that flag (creating it); a text with '?' or '*' sets
// every flag whose name matches it and creates none.
void debug_set(const char* name_or_pattern, int value);
// 1 when a flag of that name exists or one matches the pattern, else 0.
int debug_flag_exists(const char* name_or_pattern);
// "# %u debughandles\n", then "%-20s %s\n" (name, "on"/"off") per flag.
void debug_show_handles(kmod_printfunc print, void* ctx);
// Frees every name and clears all slots; every variable given to
// debug_gethandle_kept is set back to -1.
void debug_free_handles();

// For a component that keeps a handle in a variable of its own (static
// storage): stores debug_gethandle(name) in *keep and returns it, and
// remembers the variable, so that once the table is freed the component's
// "fetch when negative" asks again instead of using a slot that a later
// load may have given to another flag.
#define DEBUG_MAX_KEPT 128
int debug_gethandle_kept(const char* name, int* keep);

// The largest r with r * r <= v.
u64 sqrt_u64(u64 v);
// Self test of the bit-scan arithmetic: the number of failures.
// The fast bit scans the self test checks: index of the lowest set bit
// (value not 0) and count of leading zero bits (64 for 0).
int tez_intmath_lowbit(u64 v);
int tez_intmath_clz(u64 v);
int tez_intmath_test();
