// knoltd: the module hosted as a process. Loads the module with the kernel
// log on stderr, runs the real-time loop until SIGINT or SIGTERM, unloads.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "core/knolt.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  // Only this thread takes the stop signals: block them before any other
  // thread exists so every later thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  platform::log_to_stderr(true);
  int r = init_module();
  if (r != 0) {
    fprintf(stderr, "knoltd: loading the module failed (%d)\n", r);
    return 1;
  }
  platform::realtime_start();
  fprintf(stderr, "knoltd: running\n");

  int sig = 0;
  sigwait(&stop, &sig);
  fprintf(stderr, "knoltd: %s, shutting down\n", strsignal(sig));

  platform::realtime_stop();
  cleanup_module();
  size_t live = platform::alloc_live_count();
  if (live) {
    fprintf(stderr, "knoltd: %zu allocation(s) left after unload\n", live);
    platform::alloc_report_stderr();
  }
  return 0;
}
