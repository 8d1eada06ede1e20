// A small URL filter daemon for the scenarios: the one reader of
// "userman_url" in a knoltd, answering every question from its host lists
// and logging every event (and its strings) as a line.
//
//   urlfilterd RUNDIR LOG [--allow HOST]... [--block HOST]...
//
// A blocked host is answered with result 1, an allowed one with result 0
// and flag 1 (the rest of the connection passes), any other with result 0
// and flag 0 (each request asked again). A withdrawn question (handle 0)
// is logged and not answered. Logs "urlfilterd: reading" once the device
// is open; ends on SIGTERM or SIGINT, releasing it. Exit status 1 when
// the device cannot be opened.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "host/knoltclient.h"
#include "host/urlevent.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/errno_name.h"
#include "platform/wait.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void stop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: urlfilterd RUNDIR LOG [--allow HOST]... [--block HOST]...\n");
    return 2;
  }
  std::set<std::string> allow, block;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--allow") == 0)
      allow.insert(argv[i + 1]);
    else if (strcmp(argv[i], "--block") == 0)
      block.insert(argv[i + 1]);
  }
  FILE* log = fopen(argv[2], "a");
  if (!log) {
    perror(argv[2]);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  knoltclient::Device dev;
  if (int e = dev.open(argv[1], "userman_url", 0, O_RDWR)) {
    const char* name = platform::errno_name(-e);
    fprintf(log, "urlfilterd: open userman_url: error %d (%s)\n", e, name ? name : "?");
    fclose(log);
    return 1;
  }
  fprintf(log, "urlfilterd: reading\n");
  fflush(log);
  int rc = 0;
  while (!g_stop) {
    const long p = dev.poll(POLLIN, 200);
    if (p < 0 && p != -EINTR) {
      fprintf(log, "urlfilterd: poll: %ld\n", p);
      rc = 1;
      break;
    }
    if (p <= 0 || !(p & POLLIN)) continue;
    knoltclient::Bytes b;
    const long r = dev.read(urlevent::kEventSize, &b, true);
    if (r == -EAGAIN || r == -EINTR) continue;
    urlevent::Event e;
    if (r < 0 || !urlevent::parse(b.data(), b.size(), &e)) {
      fprintf(log, "urlfilterd: read: %ld\n", r);
      rc = 1;
      break;
    }
    fprintf(log, "event %s\n", urlevent::text(e).c_str());
    urlevent::Strings s;
    if (const u32 n = urlevent::data_len(e)) {
      knoltclient::Bytes d;
      const long dr = dev.read(n, &d, true);
      if (dr < 0) {
        fprintf(log, "urlfilterd: data read: %ld\n", dr);
        continue;
      }
      s = urlevent::strings(e, d.data(), d.size());
      fprintf(log, "data %s\n", urlevent::text(e, s).c_str());
    }
    if (e.handle == 0) {
      fflush(log);
      continue;
    }
    const bool blocked = block.count(s.host) != 0;
    const u32 result = blocked ? 1 : 0, flag = !blocked && allow.count(s.host) ? 1 : 0;
    const long w = dev.write(urlevent::verdict(e.handle, result, flag));
    fprintf(log, "verdict %u %u %u: %ld\n", e.handle, result, flag, w);
    fflush(log);
  }
  dev.release();
  fprintf(log, "urlfilterd: stopped\n");
  fclose(log);
  return rc;
}
