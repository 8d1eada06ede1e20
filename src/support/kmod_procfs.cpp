#include "support/kmod_procfs.h"

#include "support/kmod_debugctl.h"
#include "support/xxxmsg.h"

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

int kmod_procfs_add_module_files(const char* name, std::span<const kmod_procfs_file> files,
                                 cprocfs_dir** dir) {
  *dir = nullptr;
  if (!root_dir) return 0;
  cprocfs_dir* d = cprocfs_add_dir(root_dir, name);
  bool whole = d != nullptr;
  for (size_t i = 0; whole && i < files.size(); i++) {
    const kmod_procfs_file& f = files[i];
    whole = (f.write ? cprocfs_register_control(d, f.name, f.show, f.write, nullptr)
                     : cprocfs_register_file(d, f.name, f.show, nullptr)) == 0;
  }
  if (!whole) {
    // Half a directory would look like a working component to a reader.
    cprocfs_delete_dir(d);
    errmsg("kmod_procfs_add_module(%s) failed", name);
    return -1;
  }
  *dir = d;
  return 0;
}
