/*
 * Offers debug flags through procfs: one file prints them, the other takes commands. A written
 * command reaches debugctl_control as separate words, goes to the installed hook, and falls
 * through to debug_set when there is no hook or it returns zero. debug_dir also marks the
 * directory as made, so init does not build it twice and exit does nothing once the root has taken
 * it away.
 */
#include "support/kmod_debugctl.h"

#include <atomic>

#include "platform/errno.h"
#include "support/cstr.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

namespace {

cprocfs_dir* debug_dir = nullptr;
std::atomic<kmod_debugctl_hook> debug_hook{nullptr};

void debugctl_show(void*, cprocfs_print_fn print, void* pctx) { debug_show_handles(print, pctx); }

void debugctl_help(void*, cprocfs_print_fn print, void* pctx) {
  print(pctx, "possible commands:\n");
  print(pctx, "  set <debugflag>\n");
  print(pctx, "  unset <debugflag>\n");
}

}  // namespace

int debugctl_control(void*, int argc, char** argv) {
  const char* cmd;
  int value;
  if (argc < 1 || !argv || !argv[0]) return -EINVAL;
  // The typed word is the prefix: "se" matches "set", but "setx" does not.
  if (cstr_casestarts_with("set", argv[0])) {
    cmd = "set";
    value = 1;
  } else if (cstr_casestarts_with("unset", argv[0])) {
    cmd = "unset";
    value = 0;
  } else {
    errmsg("%s: unknown command '%s'", "debugctl_control", argv[0]);
    return -EBADR;
  }
  if (argc != 2) {
    errmsg("%s: %s needs argument <debugflag>", "debugctl_control", cmd);
    return -EINVAL;
  }
  // Loaded once, so a hook cleared meanwhile cannot turn null between the test and the call.
  kmod_debugctl_hook hook = debug_hook.load();
  if (hook && hook(argv[1], value)) return 0;
  debug_set(argv[1], value);
  return 0;
}

int kmod_debugctl_init() {
  if (debug_dir) return 0;
  static constexpr kmod_procfs_file files[] = {
      {"show", debugctl_show, nullptr},
      {"control", debugctl_help, debugctl_control},
  };
  // An optional facility: the module runs without the directory, and the
  // helper's error line says it is missing.
  kmod_procfs_add_module_files("debug", files, &debug_dir);
  return 0;
}

void kmod_debugctl_exit() {
  if (!debug_dir) return;
  cprocfs_destroy(debug_dir);
  debug_dir = nullptr;
}

void kmod_debugctl_set_hook(kmod_debugctl_hook hook) { debug_hook.store(hook); }

void kmod_debugctl_root_gone() { debug_dir = nullptr; }
