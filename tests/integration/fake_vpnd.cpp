// A scripted VPN and IKE daemon for the scenarios: the one opener of
// "kvpnd" in a knoltd (its records carry both daemons' talk: class 'A' the
// IKE API, class 'I' the VPN associations), which issues the VPN daemon's
// ioctls, logs every record the module queues as one decoded line and
// answers by a rule file.
//
//   fake_vpnd RUNDIR LOG [--rules FILE] [--cfg @ID=SCHEMA.record:FILE]...
//             [--ioctl 'NAME FIELD=VALUE...']...
//
// Each --ioctl is a kvpnd command as knoltctl names it (knoltctl kvpnd
// help), its pointer fields taking the @ID of a --cfg record; they are
// issued in order once the device is open, each logged as "ioctl NAME: R".
// The rule file, one rule a line (# comments):
//   start [after MS] write CLASS ELEMENTS
//   on CLASS CODE [after MS] write CLASS ELEMENTS
// "start" rules are written once the ioctls are done; "on" rules each time
// a record of that class whose first element is the u32 CODE is read.
// ELEMENTS is knoltctl's --elements list; the record is written with read
// position 0, logged as "write CLASS ELEMENTS: R" (R the byte count or the
// error's name). Rules of one trigger go in file order; a delayed one is
// written once its time has come.
//
// A record read is logged as "read " and its decoded line (or its bytes in
// hex when it is not made of elements). Logs "fake_vpnd: running" once the
// ioctls and start rules are through; ends on SIGTERM or SIGINT, releasing
// the device ("fake_vpnd: stopped"). Exit status 1 when the device cannot
// be opened or a command or rule is bad.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/knoltclient.h"
#include "host/knoltcmds.h"
#include "host/knoltevent.h"
#include "host/recbuild.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/errno_name.h"
#include "platform/wait.h"
#include "support/kmodcmd.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void stop(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;
using knoltclient::Bytes;

FILE* g_log;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(g_log, fmt, ap);
  va_end(ap);
  fputc('\n', g_log);
  fflush(g_log);
}

std::string result_text(long r) {
  if (r >= 0) return std::to_string(r);
  const char* n = platform::errno_name(int(-r));
  return std::to_string(r) + (n ? std::string(" (") + n + ")" : "");
}

struct Rule {
  bool start = false;
  u8 on_class = 0;
  u32 on_code = 0;
  u32 after_ms = 0;
  u8 cls = 0;
  std::string text;  // the elements as written in the file
  Bytes elements;
};

struct Pending {
  Clock::time_point due;
  const Rule* rule;
};

u8 class_of(const std::string& w) {
  if (w.size() == 1) return u8(w[0]);
  return u8(strtoul(w.c_str(), nullptr, 0));
}

// One rule line, or false with *err.
bool parse_rule(const std::string& line, Rule* r, std::string* err) {
  std::istringstream in(line);
  std::string w;
  in >> w;
  if (w == "start") {
    r->start = true;
  } else if (w == "on") {
    std::string cls, code;
    if (!(in >> cls >> code)) return *err = "on needs CLASS CODE", false;
    r->on_class = class_of(cls);
    r->on_code = u32(strtoul(code.c_str(), nullptr, 0));
  } else {
    return *err = "a rule starts with start or on", false;
  }
  in >> w;
  if (w == "after") {
    std::string ms;
    if (!(in >> ms)) return *err = "after needs MS", false;
    r->after_ms = u32(strtoul(ms.c_str(), nullptr, 0));
    in >> w;
  }
  std::string cls;
  if (w != "write" || !(in >> cls)) return *err = "write CLASS ELEMENTS expected", false;
  r->cls = class_of(cls);
  std::getline(in, r->text);
  const size_t b = r->text.find_first_not_of(" \t");
  r->text = b == std::string::npos ? "" : r->text.substr(b);
  return knoltevent::encode_elements(r->text, &r->elements, err);
}

bool read_rules(const char* path, std::vector<Rule>* rules) {
  std::ifstream f(path);
  if (!f) {
    logf("fake_vpnd: cannot read %s", path);
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(f, line); n++) {
    const size_t h = line.find('#');
    if (h != std::string::npos) line.resize(h);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Rule r;
    std::string err;
    if (!parse_rule(line, &r, &err)) {
      logf("fake_vpnd: %s:%d: %s", path, n, err.c_str());
      return false;
    }
    rules->push_back(r);
  }
  return true;
}

// A kvpnd command by name, its record built as knoltctl builds it.
bool issue(knoltclient::Device& dev, const std::string& line, const std::vector<std::string>& cfgs) {
  std::istringstream in(line);
  std::string name, w;
  in >> name;
  const knoltcmds::Command* c = knoltcmds::find(knoltcmds::kvpnd_commands, name);
  if (!c) return logf("fake_vpnd: unknown kvpnd command \"%s\"", name.c_str()), false;
  std::map<std::string, std::string> vars = knoltcmds::fields(*c);
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos || !vars.count(w.substr(0, eq)))
      return logf("fake_vpnd: %s: unknown field \"%s\"", name.c_str(), w.c_str()), false;
    vars[w.substr(0, eq)] = w.substr(eq + 1);
  }
  long r;
  if (c->form == knoltcmds::Form::value) {
    r = dev.ioctl(c->cmd, u32(strtoul(vars["value"].c_str(), nullptr, 0)));
  } else {
    recbuild::Arena arena;
    recbuild::Error e;
    uptr at, cfg;
    if (!arena.add_rec(c->spec, &at, &e, &vars)) return logf("fake_vpnd: %s: %s", name.c_str(), e.text().c_str()), false;
    for (const std::string& f : cfgs)
      if (!arena.add_cfg(f, &cfg, &e)) return logf("fake_vpnd: %s", e.text().c_str()), false;
    if (!arena.finish(&e)) return logf("fake_vpnd: %s: %s", name.c_str(), e.text().c_str()), false;
    platform::UserSpace us;
    std::string err;
    if (!arena.pack(&us, &err)) return logf("fake_vpnd: %s", err.c_str()), false;
    r = dev.ioctl(c->cmd, at.addr, &us);
  }
  logf("ioctl %s: %s", line.c_str(), result_text(r).c_str());
  return true;
}

void write_rule(knoltclient::Device& dev, const Rule& r) {
  // Sized once and filled: gcc 12 at -O2 takes an insert behind the
  // header for a write past it.
  Bytes rec(KMODCMD_HDRLEN + r.elements.size(), 0);
  rec[KMODCMD_OFF_CODE] = r.cls;
  put_be32(&rec[KMODCMD_OFF_LENGTH], u32(r.elements.size()));
  if (!r.elements.empty()) memcpy(&rec[KMODCMD_HDRLEN], r.elements.data(), r.elements.size());
  const long w = dev.write(rec);
  const std::string cls = r.cls >= 0x20 && r.cls < 0x7f ? std::string(1, char(r.cls)) : std::to_string(r.cls);
  logf("write %s %s: %s", cls.c_str(), r.text.c_str(), result_text(w).c_str());
}

void log_record(const Bytes& b) {
  std::string line;
  if (knoltevent::decode_event(b.data(), b.size(), &line)) logf("read %s", line.c_str());
  else logf("read raw %s", knoltevent::hex(b.data(), b.size()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: fake_vpnd RUNDIR LOG [--rules FILE] [--cfg @ID=SCHEMA.record:FILE]... "
            "[--ioctl 'NAME FIELD=VALUE...']...\n");
    return 2;
  }
  g_log = fopen(argv[2], "a");
  if (!g_log) {
    perror(argv[2]);
    return 1;
  }
  std::vector<Rule> rules;
  std::vector<std::string> cfgs, ioctls;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rules")) {
      if (!read_rules(argv[i + 1], &rules)) return 1;
    } else if (!strcmp(argv[i], "--cfg")) {
      cfgs.push_back(argv[i + 1]);
    } else if (!strcmp(argv[i], "--ioctl")) {
      ioctls.push_back(argv[i + 1]);
    } else {
      logf("fake_vpnd: unknown option %s", argv[i]);
      return 1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  knoltclient::Device dev;
  if (int e = dev.open(argv[1], "kvpnd", 0, O_RDWR)) {
    logf("fake_vpnd: open kvpnd: %s", result_text(e).c_str());
    return 1;
  }
  for (const std::string& l : ioctls)
    if (!issue(dev, l, cfgs)) {
      dev.release();
      return 1;
    }
  std::vector<Pending> pending;
  auto trigger = [&](const Rule& r) {
    pending.push_back({Clock::now() + std::chrono::milliseconds(r.after_ms), &r});
  };
  // Due rules in order of their time, ties in file order.
  auto fire_due = [&] {
    for (;;) {
      auto next = pending.end();
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->due <= Clock::now() && (next == pending.end() || it->due < next->due)) next = it;
      if (next == pending.end()) return;
      const Rule* r = next->rule;
      pending.erase(next);
      write_rule(dev, *r);
    }
  };
  for (const Rule& r : rules)
    if (r.start) trigger(r);
  fire_due();
  logf("fake_vpnd: running");
  int rc = 0;
  while (!g_stop) {
    int wait_ms = 200;
    for (const Pending& p : pending) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - Clock::now()).count();
      wait_ms = std::max(0, std::min(wait_ms, int(ms)));
    }
    const long p = dev.poll(POLLIN, wait_ms);
    if (p < 0 && p != -EINTR) {
      logf("fake_vpnd: poll: %s", result_text(p).c_str());
      rc = 1;
      break;
    }
    if (p > 0 && (p & POLLIN)) {
      Bytes b;
      const long r = dev.read(KMODCMD_WRITEBUF + KMODCMD_HDRLEN, &b, true);
      if (r > 0) {
        log_record(b);
        if (b.size() >= KMODCMD_HDRLEN + 5 && b[KMODCMD_HDRLEN] == 0) {
          const u8 cls = b[KMODCMD_OFF_CODE];
          const u32 code = get_be32(&b[KMODCMD_HDRLEN + 1]);
          for (const Rule& rule : rules)
            if (!rule.start && rule.on_class == cls && rule.on_code == code) trigger(rule);
        }
      } else if (r != -EAGAIN && r != -EINTR) {
        logf("fake_vpnd: read: %s", result_text(r).c_str());
        rc = 1;
        break;
      }
    }
    fire_due();
  }
  dev.release();
  logf("fake_vpnd: stopped");
  fclose(g_log);
  return rc;
}
