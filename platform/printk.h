// Kernel log. Lines carry a level prefix "\001"+digit; the platform keeps
// them (level, text) for tests and writes them to stderr when asked (the
// host program does).
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "platform/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
// Continues the current line of the same thread; a text without any prefix
// that follows an unfinished line (no line feed yet) continues it as well.
#define KERN_CONT KERN_SOH "c"
#define KERN_DEFAULT KERN_SOH "d"

#define LOGLEVEL_DEFAULT 4

// The kernel's formatting: C's conversions, plus "%ps" (the symbol name of
// a function's address, or the address in hex when it has none) and "%pS"
// (the same with "+offset/size"). Every kernel text is formatted this way:
// printk, /proc print functions, the module's message and string helpers.
// Result and truncation as vsnprintf.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int ksnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dump_stack();

// WARN(cond, fmt, ...) logs a warning with a stack trace when cond holds and
// yields cond. WARN_ONCE does so once per call site.
bool warn_slowpath(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define WARN(cond, ...) \
  (__builtin_expect(!!(cond), 0) ? warn_slowpath(__FILE__, __LINE__, __VA_ARGS__) : false)
#define WARN_ON(cond) WARN((cond), "WARN_ON(%s)\n", #cond)
#define WARN_ONCE(cond, ...)                                                    \
  ({                                                                            \
    static std::atomic<bool> warned_once__{false};                              \
    bool c__ = !!(cond);                                                        \
    if (c__ && !warned_once__.exchange(true)) {                                 \
      warn_slowpath(__FILE__, __LINE__, __VA_ARGS__);                           \
    }                                                                           \
    c__;                                                                        \
  })
#define BUG() panic("kernel BUG at %s:%d!\n", __FILE__, __LINE__)
#define BUG_ON(cond)              \
  do {                            \
    if (__builtin_expect(!!(cond), 0)) BUG(); \
  } while (0)

namespace platform {

struct LogLine {
  int level;         // 0..7; LOGLEVEL_DEFAULT when the text had no prefix
  std::string text;  // without the level prefix, with its line feed (an
                     // unfinished last line has none yet)
};

// Everything logged since the last clear, one entry per line: a printk with
// several line feeds gives several lines of its level, continuations are
// joined to the line they continue. Only the newest lines are kept (a
// long-running host must not grow without bound): see log_set_capacity.
std::vector<LogLine> log_lines();
void log_clear();
// Copy every line to stderr as it is logged ("<level>text").
void log_to_stderr(bool on);
// Ends the row of an unfinished line on stderr, so that the host program's
// own messages there start on a row of their own.
void log_stderr_end_row();
// Lines at or below this level (more severe) count as errors for the test
// fixture: 3 (KERN_ERR) by default.
size_t log_count_at_most(int level);
// Lines kept before the oldest are dropped (default 100000).
void log_set_capacity(size_t lines);

}  // namespace platform
