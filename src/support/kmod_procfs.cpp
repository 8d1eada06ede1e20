#include "support/kmod_procfs.h"

#include "support/kmod_debugctl.h"

namespace {
cprocfs_dir* root_dir = nullptr;
}

int kmod_procfs_init(const char* rootname) {
  if (root_dir) return 0;
  root_dir = cprocfs_create_root_dir(rootname);
  return root_dir ? 0 : -1;
}

void kmod_procfs_exit() {
  if (!root_dir) return;
  // The debug directory lives below the root and goes with it; its owner
  // must not remove it again later.
  kmod_debugctl_root_gone();
  cprocfs_destroy(root_dir);
  root_dir = nullptr;
}

cprocfs_dir* kmod_procfs_add_module(const char* name) {
  if (!root_dir) return nullptr;
  return cprocfs_add_dir(root_dir, name);
}

cprocfs_dir* kmod_procfs_root() { return root_dir; }
