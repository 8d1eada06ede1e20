#include "platform/printk.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

std::mutex log_mutex;
std::deque<platform::LogLine>& log_store() {
  static std::deque<platform::LogLine> lines;
  return lines;
}
size_t capacity = 100000;
// Lines are numbered; the store holds first_id .. next_id-1. Each thread
// remembers its own unfinished line, so threads printing at once do not
// glue their pieces together.
u64 first_id = 1;
u64 next_id = 1;
thread_local u64 open_id = 0;
std::atomic<bool> to_stderr{false};
// The line stderr shows unfinished (0: none). A new line ends it first, as
// the kernel's console does, so that two lines never share a row there.
u64 stderr_open_id = 0;

void trim_locked() {
  auto& s = log_store();
  while (s.size() > capacity) {
    s.pop_front();
    first_id++;
  }
}

// Splits a printk text into lines at its line feeds. A text with KERN_CONT,
// or without any prefix, continues the caller's unfinished line.
void log_text(const char* text) {
  int level = LOGLEVEL_DEFAULT;
  bool cont = true;  // no prefix: continues an open line if there is one
  if (text[0] == '\001' && text[1] != 0) {
    char c = text[1];
    if (c >= '0' && c <= '7') {
      level = c - '0';
      cont = false;
      text += 2;
    } else if (c == 'c') {
      text += 2;
    } else if (c == 'd') {
      cont = false;
      text += 2;
    }
  }
  if (*text == 0) return;
  std::lock_guard<std::mutex> g(log_mutex);
  auto& s = log_store();
  bool joined = cont && open_id >= first_id && open_id < next_id;
  u64 cont_id = open_id;
  open_id = 0;
  const char* p = text;
  while (*p) {
    const char* nl = strchr(p, '\n');
    size_t n = nl ? size_t(nl - p) + 1 : strlen(p);
    u64 id;
    if (joined) {
      id = cont_id;
      platform::LogLine& l = s[size_t(id - first_id)];
      l.text.append(p, n);
      level = l.level;
      joined = false;
    } else {
      id = next_id++;
      s.push_back({level, std::string(p, n)});
    }
    if (!nl) open_id = id;
    if (to_stderr.load(std::memory_order_relaxed)) {
      if (stderr_open_id != 0 && stderr_open_id == id) {
        fprintf(stderr, "%.*s", int(n), p);
      } else {
        if (stderr_open_id != 0) fputc('\n', stderr);
        fprintf(stderr, "<%d>%.*s", level, int(n), p);
      }
      stderr_open_id = nl ? 0 : id;
    }
    p += n;
  }
  trim_locked();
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
  return std::vector<LogLine>(log_store().begin(), log_store().end());
}

void log_clear() {
  std::lock_guard<std::mutex> g(log_mutex);
  log_store().clear();
  first_id = next_id;
}

void log_to_stderr(bool on) { to_stderr.store(on, std::memory_order_relaxed); }

void log_stderr_end_row() {
  std::lock_guard<std::mutex> g(log_mutex);
  if (stderr_open_id == 0) return;
  fputc('\n', stderr);
  stderr_open_id = 0;
}

size_t log_count_at_most(int level) {
  std::lock_guard<std::mutex> g(log_mutex);
  size_t n = 0;
  for (const auto& l : log_store()) n += l.level <= level;
  return n;
}

void log_set_capacity(size_t lines) {
  std::lock_guard<std::mutex> g(log_mutex);
  capacity = lines ? lines : 1;
  trim_locked();
}

}  // namespace platform
