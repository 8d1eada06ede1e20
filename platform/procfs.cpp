/*
 * Holds a tree of /proc directories and files in memory and runs the files' callbacks when a path
 * is read or written. The cprocfs_ functions build, rename and remove entries through handles,
 * while the platform::procfs_ functions reach them by path. Links, names, busy counts and the set
 * of live handles are guarded by tree_mutex, but callbacks run without it. A read or write instead
 * marks its file busy through get_file and put_file, and removal unlinks a directory first, then
 * waits until nothing below it is busy before freeing it.
 */
#include "platform/procfs.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/slab.h"

// One entry of the tree: a directory or a file.
struct cprocfs_dir {
  char* name;
  bool is_dir;
  bool top;  // directly under /proc
  // Null both for an entry directly under /proc and for a detached directory; top tells the two
  // apart.
  cprocfs_dir* parent;
  cprocfs_dir* children;  // creation order
  cprocfs_dir* next;
  cprocfs_show_fn show;
  // Null for a read-only file; procfs_write then answers -EACCES.
  cprocfs_write_fn write;
  void* arg;
  int busy;  // reads and writes in progress (files)
};

namespace {

std::mutex tree_mutex;
std::condition_variable tree_idle;
cprocfs_dir* top_list = nullptr;  // the entries directly under /proc

// Every entry that exists. A directory removed together with an ancestor
// leaves its owner a stale handle (a component whose directory went with
// the module's root); calls with a handle not in this set do nothing.
std::unordered_set<const cprocfs_dir*>& live() {
  static auto* s = new std::unordered_set<const cprocfs_dir*>();  // lives as long as the process
  return *s;
}
// Compares only the pointer value and never reads through it, so a handle to a freed entry may be
// passed. Needs tree_mutex.
bool is_live(const cprocfs_dir* e) { return e && live().count(e) != 0; }

// A null parent stands for /proc itself. The reference lets callers change the list head in place.
cprocfs_dir*& first_of(cprocfs_dir* parent) { return parent ? parent->children : top_list; }

cprocfs_dir* find_child(cprocfs_dir* parent, std::string_view name) {
  for (cprocfs_dir* e = first_of(parent); e; e = e->next)
    if (name == e->name) return e;
  return nullptr;
}

void append_child(cprocfs_dir* parent, cprocfs_dir* e) {
  cprocfs_dir** pp = &first_of(parent);
  while (*pp) pp = &(*pp)->next;
  *pp = e;
  e->next = nullptr;
  e->parent = parent;
  e->top = parent == nullptr;
}

void unlink_child(cprocfs_dir* e) {
  // A detached directory is in no list; with its null parent, the code below would search the
  // top-level list for it.
  if (!e->parent && !e->top) return;  // detached
  cprocfs_dir** pp = &first_of(e->parent);
  while (*pp && *pp != e) pp = &(*pp)->next;
  if (*pp) *pp = e->next;
  e->next = nullptr;
  e->parent = nullptr;
  e->top = false;
}

cprocfs_dir* new_entry(const char* name, bool is_dir) {
  if (!name || !*name || std::strchr(name, '/')) return nullptr;
  // Zeroed memory means no parent and top false, so a new entry starts out detached. It counts as
  // live only once the caller inserts it.
  auto* e = static_cast<cprocfs_dir*>(kzalloc(sizeof(cprocfs_dir), GFP_KERNEL));
  if (!e) return nullptr;
  e->name = kstrdup(name, GFP_KERNEL);
  if (!e->name) {
    kfree(e);
    return nullptr;
  }
  e->is_dir = is_dir;
  return e;
}

void free_entry(cprocfs_dir* e) {
  // Also used for entries that were never inserted, for which erase does nothing.
  live().erase(e);
  kfree(e->name);
  kfree(e);
}

bool subtree_busy(const cprocfs_dir* e) {
  if (e->busy) return true;
  for (const cprocfs_dir* c = e->children; c; c = c->next)
    if (subtree_busy(c)) return true;
  return false;
}

void free_subtree(cprocfs_dir* e) {
  cprocfs_dir* c = e->children;
  while (c) {
    // Read before the call, which frees c along with its next pointer.
    cprocfs_dir* n = c->next;
    free_subtree(c);
    c = n;
  }
  free_entry(e);
}

// Resolves a path below /proc. Null for a missing entry; the empty path
// resolves to *is_proc_root.
cprocfs_dir* lookup(const char* path, bool* is_proc_root) {
  // The prefix is optional: "/proc/a/b", "a/b" and "/a//b/" all resolve to b inside a. A null path
  // counts as empty and therefore means the root.
  std::string_view p(path ? path : "");
  if (p.substr(0, 6) == "/proc/")
    p.remove_prefix(6);
  else if (p == "/proc")
    p = {};
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  *is_proc_root = p.empty();
  cprocfs_dir* cur = nullptr;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty()) continue;
    if (cur && !cur->is_dir) return nullptr;
    // cur is null in the first round, so the search begins in the list directly under /proc.
    cur = find_child(cur, part);
    if (!cur) return nullptr;
  }
  return cur;
}

int register_entry(cprocfs_dir* dir, const char* name, cprocfs_show_fn show, cprocfs_write_fn write,
                   void* arg) {
  if (!dir || !show) return -1;
  cprocfs_dir* e = new_entry(name, false);
  if (!e) return -1;
  e->show = show;
  e->write = write;
  e->arg = arg;
  std::lock_guard<std::mutex> g(tree_mutex);
  // The parent may have been removed since the caller got its handle, so it is checked under the
  // same lock that covers the insertion. A duplicate name is refused.
  if (!is_live(dir) || find_child(dir, name)) {
    free_entry(e);
    return -1;
  }
  live().insert(e);
  append_child(dir, e);
  return 0;
}

void remove_tree(cprocfs_dir* dir) {
  if (!dir) return;
  std::unique_lock<std::mutex> g(tree_mutex);
  if (!is_live(dir) || !dir->is_dir) return;
  unlink_child(dir);  // no new reader finds it from here on
  // The wait releases tree_mutex, which put_file needs to lower the count. A show or write
  // callback must not remove a directory above its own file: its busy mark would keep this wait
  // from ending.
  tree_idle.wait(g, [dir] { return !subtree_busy(dir); });
  free_subtree(dir);
}

// The text buffer a show function prints into.
struct TextBuf {
  char* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;
  bool cut = false;
};

bool reserve(TextBuf* b, size_t need) {
  if (need <= b->cap) return true;
  // Doubling from 256 keeps reallocations few: a need of 700 gives 1024.
  size_t cap = b->cap ? b->cap : 256;
  while (cap < need) cap *= 2;
  // Atomic: the kernel's show functions print into a buffer that is
  // there already, so they may print under a spin lock or in a read
  // section; growing this one must not sleep either.
  char* n = static_cast<char*>(krealloc(b->data, cap, GFP_ATOMIC));
  if (!n) return false;
  b->data = n;
  b->cap = cap;
  return true;
}

int text_print(void* ctx, const char* fmt, ...) {
  auto* b = static_cast<TextBuf*>(ctx);
  // After a failure or a cut, further output is dropped, so the text never continues behind a gap.
  if (b->failed || b->cut) return 0;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures. It uses up ap, which is why the second pass needs the copy ap2.
  int n = kvsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n <= 0) {
    va_end(ap2);
    return n < 0 ? n : 0;
  }
  size_t want = size_t(n);
  if (b->len + want > platform::kProcfsMaxText) {
    want = platform::kProcfsMaxText - b->len;
    b->cut = true;
  }
  // Reserves room for the whole piece even when it is cut, because the second pass writes all of
  // it; len then advances only by the part that counts. With 10 characters left and a piece of 25,
  // 26 bytes are reserved and len grows by 10.
  if (!reserve(b, b->len + size_t(n) + 1)) {
    b->failed = true;
    va_end(ap2);
    return 0;
  }
  kvsnprintf(b->data + b->len, size_t(n) + 1, fmt, ap2);
  va_end(ap2);
  b->len += want;
  return int(want);
}

// Finds a file and marks it busy so a concurrent delete waits for the call.
int get_file(const char* path, cprocfs_dir** out) {
  std::lock_guard<std::mutex> g(tree_mutex);
  bool proc_root;
  cprocfs_dir* e = lookup(path, &proc_root);
  if (proc_root) return -EISDIR;
  if (!e) return -ENOENT;
  if (e->is_dir) return -EISDIR;
  // Raised under the same lock as the lookup, so a removal either has unlinked the file already or
  // sees it as busy.
  e->busy++;
  *out = e;
  return 0;
}

void put_file(cprocfs_dir* e) {
  std::lock_guard<std::mutex> g(tree_mutex);
  e->busy--;
  // Wakes every waiting removal, since each waits for a different subtree and checks its own
  // condition again.
  tree_idle.notify_all();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

cprocfs_dir* cprocfs_create_root_dir(const char* name) {
  cprocfs_dir* e = new_entry(name, true);
  if (!e) return nullptr;
  std::lock_guard<std::mutex> g(tree_mutex);
  if (find_child(nullptr, name)) {
    free_entry(e);
    return nullptr;
  }
  live().insert(e);
  append_child(nullptr, e);
  return e;
}

cprocfs_dir* cprocfs_add_dir(cprocfs_dir* parent, const char* name) {
  if (!parent) return nullptr;
  cprocfs_dir* e = new_entry(name, true);
  if (!e) return nullptr;
  std::lock_guard<std::mutex> g(tree_mutex);
  if (!is_live(parent) || !parent->is_dir || find_child(parent, name)) {
    free_entry(e);
    return nullptr;
  }
  live().insert(e);
  append_child(parent, e);
  return e;
}

cprocfs_dir* cprocfs_create_detached_dir(const char* name) {
  cprocfs_dir* e = new_entry(name, true);
  if (!e) return nullptr;
  std::lock_guard<std::mutex> g(tree_mutex);
  // Live but in no list, so paths do not reach it until cprocfs_attach_dir links it; files can
  // already be registered in it.
  live().insert(e);
  return e;
}

int cprocfs_attach_dir(cprocfs_dir* parent, cprocfs_dir* dir) {
  if (!parent || !dir || parent == dir) return -1;
  std::lock_guard<std::mutex> g(tree_mutex);
  if (!is_live(parent) || !is_live(dir) || !parent->is_dir) return -1;
  // Already attached: linking it again would overwrite next and break the list it is in.
  if (dir->parent || dir->top) return -1;
  // A directory cannot go below itself.
  for (cprocfs_dir* p = parent; p; p = p->parent)
    if (p == dir) return -1;
  if (find_child(parent, dir->name)) return -1;
  append_child(parent, dir);
  return 0;
}

int cprocfs_rename_dir(cprocfs_dir* dir, const char* name) {
  if (!dir || !name || !*name || std::strchr(name, '/')) return -1;
  // Copied before the lock is taken, so the allocation does not hold up other users of the tree.
  char* n = kstrdup(name, GFP_KERNEL);
  if (!n) return -1;
  std::lock_guard<std::mutex> g(tree_mutex);
  if (!is_live(dir)) {
    kfree(n);
    return -1;
  }
  bool attached = dir->parent || dir->top;
  // Names must be unique among siblings only. A detached directory has none, and
  // cprocfs_attach_dir checks its name later. Renaming to the present name finds dir itself and is
  // allowed.
  cprocfs_dir* same = attached ? find_child(dir->parent, name) : nullptr;
  if (same && same != dir) {
    kfree(n);
    return -1;
  }
  kfree(dir->name);
  dir->name = n;
  return 0;
}

int cprocfs_register_file(cprocfs_dir* dir, const char* name, cprocfs_show_fn show, void* arg) {
  return register_entry(dir, name, show, nullptr, arg);
}

int cprocfs_register_control(cprocfs_dir* dir, const char* name, cprocfs_show_fn read,
                             cprocfs_write_fn write, void* arg) {
  return register_entry(dir, name, read, write, arg);
}

void cprocfs_delete_dir(cprocfs_dir* dir) { remove_tree(dir); }
void cprocfs_destroy(cprocfs_dir* dir) { remove_tree(dir); }

namespace platform {

int procfs_read(const char* path, std::string* out) {
  out->clear();
  cprocfs_dir* e;
  int r = get_file(path, &e);
  if (r) return r;
  TextBuf b;
  // Runs without tree_mutex, so show may itself use calls that take the lock; the busy mark keeps
  // e in existence until put_file.
  e->show(e->arg, text_print, &b);
  put_file(e);
  // Running out of memory discards the partial text, whereas text cut at kProcfsMaxText is
  // returned as a success.
  if (b.failed) {
    kfree(b.data);
    return -ENOMEM;
  }
  if (b.len) out->assign(b.data, b.len);
  kfree(b.data);
  return 0;
}

long procfs_write(const char* path, const char* data, size_t len) {
  cprocfs_dir* e;
  int r = get_file(path, &e);
  if (r) return r;
  long res = long(len);
  if (!e->write) {
    res = -EACCES;
  } else if (len > kProcfsMaxWrite) {
    res = -EINVAL;
  } else {
    // One copy of the text, cut into words in place, and one word table.
    char* text = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    // One slot more than the word limit, for the null that ends argv.
    char** argv = static_cast<char**>(kmalloc(sizeof(char*) * (kProcfsMaxWords + 1), GFP_KERNEL));
    if (!text || !argv) {
      res = -ENOMEM;
    } else {
      std::memcpy(text, data, len);
      text[len] = 0;
      char* p = text;
      char* end = text + len;
      // Each line is one call of the write callback. The first negative result stops the loop and
      // is returned, but lines already handled keep their effect. "a b\n\nc" gives calls with 2
      // words and 1 word; the blank line is skipped.
      while (p < end && res >= 0) {
        char* nl = static_cast<char*>(std::memchr(p, '\n', size_t(end - p)));
        char* line_end = nl ? nl : end;
        *line_end = 0;
        int argc = 0;
        bool too_many = false;
        for (char* q = p; q < line_end;) {
          while (q < line_end && (is_blank(*q) || *q == 0)) *q++ = 0;
          if (q >= line_end) break;
          // Checked only when another word begins, so a line with exactly kProcfsMaxWords words
          // passes, trailing blanks included.
          if (argc == kProcfsMaxWords) {
            too_many = true;
            break;
          }
          argv[argc++] = q;
          while (q < line_end && !is_blank(*q) && *q != 0) q++;
        }
        argv[argc] = nullptr;
        if (too_many)
          res = -E2BIG;
        else if (argc > 0) {
          int w = e->write(e->arg, argc, argv);
          if (w < 0) res = w;
        }
        p = line_end + 1;
      }
    }
    // The words in argv point into text, so a callback that wants to keep one must copy it before
    // returning.
    kfree(text);
    kfree(argv);
  }
  put_file(e);
  return res;
}

int procfs_list(const char* path, std::vector<std::string>* names) {
  names->clear();
  std::lock_guard<std::mutex> g(tree_mutex);
  bool proc_root;
  cprocfs_dir* d = lookup(path, &proc_root);
  if (!proc_root && !d) return -ENOENT;
  if (d && !d->is_dir) return -ENOTDIR;
  // For the root d is null, and first_of then gives the entries directly under /proc.
  for (cprocfs_dir* e = first_of(d); e; e = e->next)
    names->push_back(std::string(e->name) + (e->is_dir ? "/" : ""));
  return 0;
}

bool procfs_exists(const char* path) {
  std::lock_guard<std::mutex> g(tree_mutex);
  bool proc_root;
  // The root has no entry of its own, so lookup returns null for it and the flag decides.
  return lookup(path, &proc_root) || proc_root;
}

bool procfs_is_dir(const char* path) {
  std::lock_guard<std::mutex> g(tree_mutex);
  bool proc_root;
  cprocfs_dir* e = lookup(path, &proc_root);
  return proc_root || (e && e->is_dir);
}

bool procfs_is_writable(const char* path) {
  std::lock_guard<std::mutex> g(tree_mutex);
  bool proc_root;
  cprocfs_dir* e = lookup(path, &proc_root);
  return e && !e->is_dir && e->write;
}

}  // namespace platform
