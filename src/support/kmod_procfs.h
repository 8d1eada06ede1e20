// The module's /proc root: one directory below which every component adds
// its own.
#pragma once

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
