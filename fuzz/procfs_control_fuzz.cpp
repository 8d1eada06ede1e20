// Lines written to the debug control file: split into words by the procfs
// helper, then parsed as commands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/printk.h"
#include "platform/procfs.h"
#include "support/kmod_debugctl.h"
#include "support/kmod_procfs.h"
#include "support/xxxmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    kmod_procfs_init("knolt");
    kmod_debugctl_init();
    debug_gethandle("alpha");
    debug_gethandle("beta");
    return true;
  }();
  (void)ready;
  platform::procfs_write("knolt/debug/control", reinterpret_cast<const char*>(data), size);
  std::string text;
  platform::procfs_read("knolt/debug/show", &text);
  debug_free_handles();
  debug_gethandle("alpha");
  debug_gethandle("beta");
  platform::log_clear();
  return 0;
}
