#include "platform/printk.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex log_mutex;
std::vector<platform::LogLine>& log_store() {
  static std::vector<platform::LogLine> lines;
  return lines;
}
std::atomic<bool> to_stderr{false};

// Splits the level prefix off a kernel log text. A continuation of a line
// without its own prefix keeps the default level.
void log_text(const char* text) {
  int level = LOGLEVEL_DEFAULT;
  if (text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
    level = text[1] - '0';
    text += 2;
  }
  {
    std::lock_guard<std::mutex> g(log_mutex);
    log_store().push_back({level, text});
  }
  if (to_stderr.load(std::memory_order_relaxed)) {
    fprintf(stderr, "<%d>%s", level, text);
  }
}

}  // namespace

int vprintk(const char* fmt, va_list ap) {
  char buf[2048];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  log_text(buf);
  return n < 0 ? 0 : (n < int(sizeof buf) ? n : int(sizeof buf) - 1);
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void dump_stack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  printk(KERN_WARNING "Call Trace:\n");
  for (int i = 1; i < n; i++) {
    printk(KERN_WARNING " [%p] %s\n", frames[i], names ? names[i] : "?");
  }
  free(names);
}

bool warn_slowpath(const char* file, int line, const char* fmt, ...) {
  printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printk(KERN_WARNING "%s", buf);
  dump_stack();
  return true;
}

void panic(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printk(KERN_EMERG "Kernel panic - not syncing: %s", buf);
  // Death tests read stderr: always say it there.
  fprintf(stderr, "Kernel panic - not syncing: %s", buf);
  fflush(stderr);
  abort();
}

namespace platform {

std::vector<LogLine> log_lines() {
  std::lock_guard<std::mutex> g(log_mutex);
  return log_store();
}

void log_clear() {
  std::lock_guard<std::mutex> g(log_mutex);
  log_store().clear();
}

void log_to_stderr(bool on) { to_stderr.store(on, std::memory_order_relaxed); }

size_t log_count_at_most(int level) {
  std::lock_guard<std::mutex> g(log_mutex);
  size_t n = 0;
  for (const auto& l : log_store()) n += l.level <= level;
  return n;
}

}  // namespace platform
