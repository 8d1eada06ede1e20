// knoltd: the module hosted as a process. Loads the module with the kernel
// log on stderr, runs the real-time loop until SIGINT or SIGTERM, unloads.
// With a run directory (--rundir DIR, or KNOLT_RUNDIR) it serves the
// module's devices and /proc there to other processes (knoltctl).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/knolt.h"
#include "host/knoltd_server.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"

int main(int argc, char** argv) {
  std::string rundir;
  if (const char* env = getenv("KNOLT_RUNDIR")) rundir = env;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--rundir") == 0 && i + 1 < argc) {
      rundir = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--rundir DIR]\n", argv[0]);
      return 2;
    }
  }
  // Only this thread takes the stop signals: block them before any other
  // thread exists so every later thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that goes away must not take the server with it.
  signal(SIGPIPE, SIG_IGN);

  platform::log_to_stderr(true);
  int r = init_module();
  if (r != 0) {
    fprintf(stderr, "knoltd: loading the module failed (%d)\n", r);
    return 1;
  }
  platform::realtime_start();
  knoltd::Server* server = nullptr;
  if (!rundir.empty()) {
    std::string err;
    server = knoltd::server_start(rundir, &err);
    if (!server) {
      fprintf(stderr, "knoltd: cannot serve in %s: %s\n", rundir.c_str(), err.c_str());
      platform::realtime_stop();
      cleanup_module();
      return 1;
    }
    fprintf(stderr, "knoltd: serving in %s\n", rundir.c_str());
  }
  fprintf(stderr, "knoltd: running\n");

  int sig = 0;
  sigwait(&stop, &sig);
  platform::log_stderr_end_row();
  fprintf(stderr, "knoltd: %s, shutting down\n", strsignal(sig));

  // Clients' files close before the module that serves them goes.
  knoltd::server_stop(server);
  platform::realtime_stop();
  cleanup_module();
  size_t live = platform::alloc_live_count();
  if (live) {
    platform::log_stderr_end_row();
    fprintf(stderr, "knoltd: %zu allocation(s) left after unload\n", live);
    platform::alloc_report_stderr();
  }
  return 0;
}
