// The module's /proc root: one directory below which every component adds
// its own.
#pragma once

#include <span>

#include "platform/procfs.h"

// Creates the root once: 0 (also when it exists already), -1 when the
// procfs helper fails.
int kmod_procfs_init(const char* rootname);
// Removes the root with everything below it; nothing when there is none.
void kmod_procfs_exit();
// A directory directly below the root; null without a root (the caller
// then has no /proc files).
cprocfs_dir* kmod_procfs_add_module(const char* name);
// The root, null while there is none.
cprocfs_dir* kmod_procfs_root();

// One file of a component's directory; a null write makes it read-only.
struct kmod_procfs_file {
  const char* name;
  cprocfs_show_fn show;
  cprocfs_write_fn write;
};

// A component's directory below the root with all its files, or none of
// it: 0 with *dir set (null without a root: the component then has no /proc
// files), or -1 with *dir null and the error line
// "kmod_procfs_add_module(%s) failed" when the directory or one of its
// files cannot be made.
int kmod_procfs_add_module_files(const char* name, std::span<const kmod_procfs_file> files,
                                 cprocfs_dir** dir);
