/*
 * Keeps the kernel log in memory, mirrors it to stderr on request, and formats kernel text with
 * the extra %ps and %pS conversions. printk and vprintk format into a stack buffer through
 * kvsnprintf and pass the result to log_text, which reads the level prefix, cuts the text at line
 * feeds and adds the pieces to the store. warn_slowpath, dump_stack and panic log through printk
 * and so take the same path. The store, its line numbers and the stderr row state are shared
 * between threads under log_mutex, while each thread remembers its own unfinished line.
 */
#include "platform/printk.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <mutex>

namespace {

// Guards the store, capacity, the line numbers and stderr_open_id. log_text also holds it while
// writing to stderr, so pieces from different threads cannot mix within a row.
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
// A line number rather than a pointer: once its line has been trimmed or cleared, the number lies
// below first_id and log_text starts a new line. 0 matches no line, as numbering starts at 1.
thread_local u64 open_id = 0;
std::atomic<bool> to_stderr{false};
// The line stderr shows unfinished (0: none). A new line ends it first, as
// the kernel's console does, so that two lines never share a row there.
u64 stderr_open_id = 0;

// The caller holds log_mutex. first_id rises with each dropped line, so line id stays at index id
// - first_id: five lines from id 1 at capacity 3 lose two, and first_id becomes 3.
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
  // The prefix is read from the formatted text, so one that arrives through a "%s" argument counts
  // too. An unknown character after \001 leaves the text uncut and is treated like a missing
  // prefix.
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
  // A bare prefix ends here, before open_id is touched, so it neither logs a line nor closes the
  // open one.
  if (*text == 0) return;
  std::lock_guard<std::mutex> g(log_mutex);
  auto& s = log_store();
  bool joined = cont && open_id >= first_id && open_id < next_id;
  u64 cont_id = open_id;
  // Set again below only if the last piece lacks a line feed. Text with its own level thereby
  // gives up the line that was open.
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
      // Later lines of the same text inherit the joined line's level: after an open "a" at level
      // 3, "b\nc\n" yields "ab\n" and "c\n", both at level 3.
      level = l.level;
      joined = false;
    } else {
      id = next_id++;
      s.push_back({level, std::string(p, n)});
    }
    if (!nl) open_id = id;
    if (to_stderr.load(std::memory_order_relaxed)) {
      // The row on stderr is still this line's, so the piece is just appended. Otherwise it gets a
      // new row with the level repeated, even when the store joined it to an older line.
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


// Reads one <length><name> element of an Itanium mangled name.
const char* mangled_part(const char* p, char* out, size_t* used, size_t len) {
  size_t n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + size_t(*p++ - '0');
  // Elements that do not begin with a length give n = 0 and fail here, as does a length reaching
  // past the end of the string. Null makes bare_name fall back to the whole symbol.
  if (n == 0 || strnlen(p, n) < n) return nullptr;
  if (*used + n + 1 > len) return nullptr;
  memcpy(out + *used, p, n);
  *used += n;
  out[*used] = 0;
  return p + n;
}

// A function's name as the kernel shows it: the bare symbol (namespaces
// kept, no argument list); a name that cannot be shortened stays whole.
void bare_name(const char* sym, char* buf, size_t len) {
  // _ZN14printk_symtest6targetEi becomes printk_symtest::target: the parts up to E are joined and
  // the argument codes after it ignored. Without N there is one part, so _Z6targeti gives target.
  if (strncmp(sym, "_Z", 2) == 0) {
    const char* p = sym + 2;
    size_t used = 0;
    buf[0] = 0;
    if (*p == 'N') {
      p++;
      while (p && *p && *p != 'E') {
        if (used && used + 2 < len) {
          memcpy(buf + used, "::", 3);
          used += 2;
        }
        p = mangled_part(p, buf, &used, len);
      }
      if (p && *p == 'E') return;
    } else if (mangled_part(p, buf, &used, len)) {
      return;
    }
  }
  snprintf(buf, len, "%s", sym);
}

// "%ps" / "%pS" of one address into buf (always terminated).
void symbol_text(const void* addr, bool with_offset, char* buf, size_t len) {
  Dl_info info;
  ElfW(Sym)* sym = nullptr;
  bool known = addr && dladdr1(addr, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) && info.dli_sname &&
               info.dli_saddr && sym;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  uintptr_t start = known ? reinterpret_cast<uintptr_t>(info.dli_saddr) : 0;
  // dladdr names the nearest symbol below; only one that covers the address counts.
  size_t size = known ? size_t(sym->st_size) : 0;
  // A symbol of size 0 covers only its first byte. With start 0x1000 and size 0x20, 0x101f gets
  // the name and 0x1020 is printed as an address.
  if (known && (a < start || a - start >= (size ? size : 1))) known = false;
  if (!known) {
    snprintf(buf, len, "0x%lx", static_cast<unsigned long>(a));
    return;
  }
  bare_name(info.dli_sname, buf, len);
  if (with_offset) {
    size_t used = strlen(buf);
    snprintf(buf + used, len - used, "+0x%lx/0x%lx", static_cast<unsigned long>(a - start),
             static_cast<unsigned long>(size));
  }
}

// Output of kvsnprintf: counts what would be written, keeps what fits.
struct Out {
  char* buf;
  size_t size;
  // Runs on past size once the buffer is full; at() is then null and room() 0, so snprintf only
  // counts.
  size_t pos;
  char* at() { return pos < size ? buf + pos : nullptr; }
  size_t room() const { return pos < size ? size - pos : 0; }
  void add(int n) {
    if (n > 0) pos += size_t(n);
  }
};

// Hands one rebuilt conversion to snprintf, preceded by as many int arguments as it has stars. T
// must be the type the spec names, because v goes through a variadic call.
template <typename T>
void put(Out& o, const char* spec, int nstar, int a, int b, T v) {
  char* at = o.at();
  size_t room = o.room();
  if (nstar == 0) o.add(snprintf(at, room, spec, v));
  else if (nstar == 1) o.add(snprintf(at, room, spec, a, v));
  else o.add(snprintf(at, room, spec, a, b, v));
}

}  // namespace

int kvsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  // Without these letter pairs there can be no symbol conversion, and the C library does all the
  // work. An accidental match, as in "steps", merely takes the longer way.
  if (!strstr(fmt, "ps") && !strstr(fmt, "pS")) return vsnprintf(buf, size, fmt, ap);
  Out o{buf, size, 0};
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      size_t n = q ? size_t(q - p) : strlen(p);
      if (o.room()) memcpy(o.at(), p, n < o.room() ? n : o.room());
      o.pos += n;
      p += n;
      continue;
    }
    // One conversion: %[flags][width][.precision][length]conversion.
    char spec[32];
    size_t k = 0;
    int nstar = 0;
    int stars[2] = {0, 0};
    spec[k++] = *p++;
    auto take = [&](char c) {
      // k stops at 30, which leaves room for the terminator; characters that do not fit are
      // dropped.
      if (k + 2 < sizeof spec) spec[k++] = c;
    };
    while (*p && strchr("-+ #0'", *p)) take(*p++);
    // The first round reads the width, the second the precision, which needs a dot. A star takes
    // its int from ap at once, because it precedes the value among the arguments.
    for (int part = 0; part < 2; part++) {
      if (part == 1) {
        if (*p != '.') break;
        take(*p++);
      }
      if (*p == '*') {
        take(*p++);
        stars[nstar++] = va_arg(ap, int);
      } else {
        while (*p >= '0' && *p <= '9') take(*p++);
      }
    }
    char len1 = 0, len2 = 0;
    if (*p && strchr("hljztL", *p)) {
      len1 = *p;
      take(*p++);
      if ((len1 == 'h' || len1 == 'l') && *p == len1) {
        len2 = *p;
        take(*p++);
      }
    }
    char conv = *p ? *p++ : 0;
    take(conv);
    spec[k] = 0;
    int a = stars[0], b = stars[1];
    switch (conv) {
      case 'd':
      case 'i':
        // va_arg must name the type that was passed. Values for h and hh arrive promoted to int,
        // and snprintf narrows them according to the spec.
        if (len1 == 'l' && len2) put(o, spec, nstar, a, b, va_arg(ap, long long));
        else if (len1 == 'l' || len1 == 'z' || len1 == 't' || len1 == 'j') put(o, spec, nstar, a, b, va_arg(ap, long));
        else put(o, spec, nstar, a, b, va_arg(ap, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (len1 == 'l' && len2) put(o, spec, nstar, a, b, va_arg(ap, unsigned long long));
        else if (len1 == 'l' || len1 == 'z' || len1 == 't' || len1 == 'j') put(o, spec, nstar, a, b, va_arg(ap, unsigned long));
        else put(o, spec, nstar, a, b, va_arg(ap, unsigned));
        break;
      case 'c':
        put(o, spec, nstar, a, b, va_arg(ap, int));
        break;
      case 's':
        put(o, spec, nstar, a, b, va_arg(ap, const char*));
        break;
      case 'p':
        if (*p == 's' || *p == 'S') {
          char name[256];
          symbol_text(va_arg(ap, void*), *p == 'S', name, sizeof name);
          p++;
          // With p turned into s, flags and width apply to the symbol text: %-24ps pads the name
          // to 24 columns.
          spec[k - 1] = 's';
          put(o, spec, nstar, a, b, static_cast<const char*>(name));
        } else {
          put(o, spec, nstar, a, b, va_arg(ap, void*));
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (len1 == 'L') put(o, spec, nstar, a, b, va_arg(ap, long double));
        else put(o, spec, nstar, a, b, va_arg(ap, double));
        break;
      case 'n':
        (void)va_arg(ap, void*);  // never written: no format may store through an argument
        break;
      case '%':
        if (o.room()) *o.at() = '%';
        o.pos++;
        break;
      default:  // a broken conversion is copied as it stands
        if (o.room()) memcpy(o.at(), spec, k < o.room() ? k : o.room());
        o.pos += k;
        if (!conv) p--;
        break;
    }
  }
  // A cut text is terminated in the last byte. With size 0 nothing is stored, so buf may be null.
  if (size) buf[o.pos < size ? o.pos : size - 1] = 0;
  return o.pos > size_t(INT32_MAX) ? -1 : int(o.pos);
}

int ksnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = kvsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}


// Text longer than 2047 characters is cut; if that takes away its final line feed, the line stays
// open for this thread. The result counts the characters kept, level prefix included.
int vprintk(const char* fmt, va_list ap) {
  char buf[2048];
  int n = kvsnprintf(buf, sizeof buf, fmt, ap);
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
  kvsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The message is already formatted, so it goes through "%s"; otherwise percent signs in it would
  // be read as conversions.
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
  // Numbering goes on instead of restarting, so an open_id that any thread remembers from before
  // the clear is out of range and cannot join a new line.
  first_id = next_id;
}

void log_to_stderr(bool on) { to_stderr.store(on, std::memory_order_relaxed); }

void log_stderr_end_row() {
  std::lock_guard<std::mutex> g(log_mutex);
  if (stderr_open_id == 0) return;
  fputc('\n', stderr);
  // Only the row ends. The line stays open in the store, where a continuation still joins it,
  // though on a new stderr row.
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
