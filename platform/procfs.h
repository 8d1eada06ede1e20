// The platform's procfs helper: directories and text files under /proc
// whose contents come from callbacks of their owner. The tree lives in
// memory; the host's /proc server and tests read and write it by path
// ("knolt/debug/show").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

// A printf-like print function with its context: how every show function
// writes its text (also used by the hex dumps and timer dumps).
typedef int (*cprocfs_print_fn)(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Prints the whole text of a file: the registered argument, then the print
// function and its context.
typedef void (*cprocfs_show_fn)(void* arg, cprocfs_print_fn print, void* pctx);
// Takes one written line split into words (argc >= 1, argv[argc] is null).
// 0 or a negative errno, which becomes the write's result.
typedef int (*cprocfs_write_fn)(void* arg, int argc, char** argv);

struct cprocfs_dir;

// A directory directly under /proc; null when the name is taken or memory
// is short.
cprocfs_dir* cprocfs_create_root_dir(const char* name);
// A directory below `parent`; null for a null parent, a taken name or no
// memory.
cprocfs_dir* cprocfs_add_dir(cprocfs_dir* parent, const char* name);
// A directory that belongs nowhere yet (invisible until attached).
cprocfs_dir* cprocfs_create_detached_dir(const char* name);
// Hangs a detached directory below `parent`: 0, or -1 when it is not
// detached or the name is taken there.
int cprocfs_attach_dir(cprocfs_dir* parent, cprocfs_dir* dir);
// 0, or -1 when a sibling has that name or memory is short.
int cprocfs_rename_dir(cprocfs_dir* dir, const char* name);
// A read-only file: 0, or -1 for a null directory, a taken name or no
// memory.
int cprocfs_register_file(cprocfs_dir* dir, const char* name, cprocfs_show_fn show, void* arg);
// A file that also takes written lines (write may be null: read-only).
int cprocfs_register_control(cprocfs_dir* dir, const char* name, cprocfs_show_fn read,
                             cprocfs_write_fn write, void* arg);
// Remove a directory with everything below it, waiting for reads and
// writes in progress on its files. Null: nothing.
void cprocfs_delete_dir(cprocfs_dir* dir);
void cprocfs_destroy(cprocfs_dir* dir);

namespace platform {

// Longest text a file may produce (the rest is cut) and longest write.
constexpr size_t kProcfsMaxText = 1u << 20;
constexpr size_t kProcfsMaxWrite = 4096;
constexpr int kProcfsMaxWords = 64;

// The whole text of the file at `path` (relative to /proc; a leading
// "/proc/" or "/" is ignored): 0, -ENOENT, -EISDIR or -ENOMEM.
int procfs_read(const char* path, std::string* out);
// Writes `len` bytes: each line with at least one word goes to the file's
// write function. Returns len, or the first line's error, -ENOENT,
// -EISDIR, -EACCES (read-only file), -EINVAL (too long), -E2BIG (too many
// words), -ENOMEM.
long procfs_write(const char* path, const char* data, size_t len);
inline long procfs_write(const char* path, const std::string& s) {
  return procfs_write(path, s.data(), s.size());
}
// Names in a directory in creation order, directories with a trailing
// "/": 0, -ENOENT or -ENOTDIR. The empty path lists /proc itself.
int procfs_list(const char* path, std::vector<std::string>* names);
bool procfs_exists(const char* path);
bool procfs_is_dir(const char* path);
bool procfs_is_writable(const char* path);

}  // namespace platform
