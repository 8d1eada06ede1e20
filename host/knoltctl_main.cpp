// knoltctl: the command-line client of knoltd.
//
//   knoltctl [-r DIR] proc cat PATH
//   knoltctl [-r DIR] proc write PATH TEXT...
//   knoltctl [-r DIR] proc ls [PATH]
//   knoltctl [-r DIR] dev read NAME[:MINOR] [--follow] [--out FILE] [--count N]
//   knoltctl [-r DIR] dev write NAME[:MINOR] HEX...
//   knoltctl [-r DIR] dev write NAME[:MINOR] --record CODE [--dev N] [--word N] [HEX...]
//   knoltctl [-r DIR] dev ioctl NAME[:MINOR] CMD [ARG]
//   knoltctl [-r DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]
//
// The run directory defaults to $KNOLT_RUNDIR. Errors of the module are
// shown as the target's negative error numbers with their names; the exit
// status is 0 on success, 1 on an error, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "host/knoltclient.h"
#include "host/knoltd_proto.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/errno_name.h"
#include "support/kmodcmd.h"

namespace {

using knoltclient::Bytes;

constexpr const char* kUsage =
    "usage: knoltctl [-r DIR] proc cat PATH\n"
    "       knoltctl [-r DIR] proc write PATH TEXT...\n"
    "       knoltctl [-r DIR] proc ls [PATH]\n"
    "       knoltctl [-r DIR] dev read NAME[:MINOR] [--follow] [--out FILE] [--count N]\n"
    "       knoltctl [-r DIR] dev write NAME[:MINOR] [--record CODE [--dev N] [--word N]] "
    "[HEX...]\n"
    "       knoltctl [-r DIR] dev ioctl NAME[:MINOR] CMD [ARG]\n"
    "       knoltctl [-r DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]\n";

void help() {
  printf("%s", kUsage);
  printf(
      "\n"
      "Talks to the knoltd that serves the run directory DIR: reads and writes\n"
      "the module's /proc files, and opens a minor of one of its devices to read\n"
      "records (one per line, or raw into FILE), write a record, issue an ioctl\n"
      "with a value argument or poll it. Errors are the target's error numbers.\n"
      "\n"
      "  -r, --rundir DIR  the run directory (default: $KNOLT_RUNDIR)\n"
      "  -h, --help        show this help\n");
}

// A usage error: what was wrong, then the usage.
int usage(const std::string& what) {
  fprintf(stderr, "knoltctl: %s\n%s", what.c_str(), kUsage);
  return 2;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Without the control socket nothing in the directory can answer: say so
// plainly rather than with the error of a failed connection.
bool served(const std::string& rundir) {
  if (hostsock::exists(rundir + "/control")) return true;
  fprintf(stderr, "knoltctl: no knoltd serves %s (no %s/control)\n", rundir.c_str(),
          rundir.c_str());
  return false;
}

int fail(const std::string& what, long err) {
  const char* name = platform::errno_name(int(-err));
  if (name)
    fprintf(stderr, "knoltctl: %s: error %ld (%s)\n", what.c_str(), err, name);
  else
    fprintf(stderr, "knoltctl: %s: error %ld\n", what.c_str(), err);
  return 1;
}

bool parse_u32(const char* s, u32* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 0);
  if (*end || v > 0xFFFFFFFFull || s[0] == '-') return false;
  *out = u32(v);
  return true;
}

bool parse_node(const std::string& s, std::string* name, unsigned* minor) {
  size_t colon = s.rfind(':');
  *minor = 0;
  *name = s.substr(0, colon);
  if (colon == std::string::npos) return !name->empty();
  u32 m;
  if (!parse_u32(s.c_str() + colon + 1, &m)) return false;
  *minor = m;
  return !name->empty();
}

bool parse_hex(const std::vector<std::string>& words, Bytes* out) {
  std::string digits;
  for (const auto& w : words)
    for (char ch : w)
      if (ch != ':' && ch != ' ' && ch != ',') digits += ch;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char pair[3] = {digits[i], digits[i + 1], 0};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    if (*end) return false;
    out->push_back(u8(v));
  }
  return true;
}

std::string hex(const u8* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// One read result: a command record with its header fields, or raw bytes
// when it is not one.
void print_record(const Bytes& b) {
  if (b.size() >= KMODCMD_HDRLEN &&
      u64(get_be32(&b[KMODCMD_OFF_LENGTH])) + KMODCMD_HDRLEN == b.size()) {
    u8 code = b[KMODCMD_OFF_CODE];
    printf("code '%c' (0x%02x) dev %s length %u word 0x%08x", code >= 0x20 && code < 0x7f ? code : '.',
           code, hex(&b[KMODCMD_OFF_DEV], 3).c_str(), get_be32(&b[KMODCMD_OFF_LENGTH]),
           get_be32(&b[KMODCMD_OFF_WORD]));
    if (b.size() > KMODCMD_HDRLEN)
      printf(" payload %s", hex(&b[KMODCMD_HDRLEN], b.size() - KMODCMD_HDRLEN).c_str());
    printf("\n");
  } else {
    printf("raw %zu bytes %s\n", b.size(), hex(b.data(), b.size()).c_str());
  }
  fflush(stdout);
}

int cmd_proc(const std::string& rundir, const std::vector<std::string>& a) {
  if (a.empty()) return usage("proc needs a command: cat, write or ls");
  const std::string& op = a[0];
  if (op != "cat" && op != "write" && op != "ls")
    return usage("unknown proc command " + quoted(op) + " (cat, write or ls)");
  if (op == "cat" && a.size() != 2) return usage("proc cat takes one PATH");
  if (op == "write" && a.size() < 3) return usage("proc write takes a PATH and its TEXT");
  if (op == "ls" && a.size() > 2) return usage("proc ls takes at most one PATH");
  if (!served(rundir)) return 1;
  knoltclient::Proc proc;
  if (int e = proc.connect(rundir)) return fail("connect to knoltd in " + rundir, e);
  if (op == "cat") {
    std::string text;
    long r = proc.cat(a[1], &text);
    if (r < 0) return fail(a[1], r);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (op == "write") {
    std::string text;
    for (size_t i = 2; i < a.size(); i++) text += (i > 2 ? " " : "") + a[i];
    if (text.empty() || text.back() != '\n') text += "\n";
    long r = proc.write(a[1], text);
    if (r < 0) return fail(a[1], r);
    return 0;
  }
  std::vector<std::string> names;
  std::string path = a.size() == 2 ? a[1] : "";
  long r = proc.list(path, &names);
  if (r < 0) return fail(path.empty() ? "/proc" : path, r);
  for (const auto& n : names) printf("%s\n", n.c_str());
  return 0;
}

// What a dev command is to do, parsed before the device is opened.
struct DevCmd {
  std::string op;
  std::string node;
  // read
  bool follow = false;
  std::string out;
  bool count_given = false;
  u32 count = 64 * 1024;
  // write
  Bytes data;
  // ioctl, poll
  u32 cmd = 0;
  u32 arg = 0;
  u32 ms = 0;
};

// Parses a number argument of an option; false (with the usage error in
// *rc) when it is missing or bad.
bool option_number(const std::vector<std::string>& a, size_t* i, u32 max, u32* out, int* rc) {
  const std::string& opt = a[*i];
  if (*i + 1 >= a.size()) {
    *rc = usage("dev: " + opt + " needs a value");
    return false;
  }
  const std::string& v = a[++*i];
  if (!parse_u32(v.c_str(), out) || *out > max) {
    *rc = usage("dev: bad number " + quoted(v) + " for " + opt);
    return false;
  }
  return true;
}

int parse_read(const std::vector<std::string>& a, DevCmd* c) {
  int rc = 0;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--follow") {
      c->follow = true;
    } else if (a[i] == "--out") {
      if (i + 1 >= a.size()) return usage("dev read: --out needs a FILE");
      c->out = a[++i];
    } else if (a[i] == "--count") {
      if (!option_number(a, &i, 0xFFFFFFFFu, &c->count, &rc)) return rc;
      c->count_given = true;
    } else {
      return usage("dev read: unknown option " + quoted(a[i]));
    }
  }
  return 0;
}

int parse_write(const std::vector<std::string>& a, DevCmd* c) {
  std::vector<std::string> hexwords;
  bool record = false;
  u32 code = 0, devbyte = 0, word = 0;
  int rc = 0;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--record") {
      if (i + 1 >= a.size()) return usage("dev write: --record needs a CODE");
      record = true;
      const std::string& v = a[++i];
      if (v.size() == 1)
        code = u8(v[0]);
      else if (!parse_u32(v.c_str(), &code) || code > 0xFF)
        return usage("dev write: bad record code " + quoted(v) + " (a character or 0..255)");
    } else if (a[i] == "--dev") {
      if (!option_number(a, &i, 0xFF, &devbyte, &rc)) return rc;
    } else if (a[i] == "--word") {
      if (!option_number(a, &i, 0xFFFFFFFFu, &word, &rc)) return rc;
    } else {
      hexwords.push_back(a[i]);
    }
  }
  Bytes payload;
  if (!parse_hex(hexwords, &payload)) return usage("dev write: bad HEX bytes");
  if (record) {
    c->data.assign(KMODCMD_HDRLEN, 0);
    c->data[KMODCMD_OFF_CODE] = u8(code);
    c->data[KMODCMD_OFF_DEV] = u8(devbyte);
    put_be32(&c->data[KMODCMD_OFF_LENGTH], u32(payload.size()));
    put_be32(&c->data[KMODCMD_OFF_WORD], word);
  }
  c->data.insert(c->data.end(), payload.begin(), payload.end());
  return 0;
}

int parse_dev(const std::vector<std::string>& a, DevCmd* c) {
  if (a.empty()) return usage("dev needs a command: read, write, ioctl or poll");
  c->op = a[0];
  if (c->op != "read" && c->op != "write" && c->op != "ioctl" && c->op != "poll")
    return usage("unknown dev command " + quoted(c->op) + " (read, write, ioctl or poll)");
  if (a.size() < 2) return usage("dev " + c->op + " needs a device NAME[:MINOR]");
  c->node = a[1];
  if (c->op == "read") return parse_read(a, c);
  if (c->op == "write") return parse_write(a, c);
  if (c->op == "ioctl") {
    if (a.size() < 3 || a.size() > 4) return usage("dev ioctl takes CMD and at most one ARG");
    if (!parse_u32(a[2].c_str(), &c->cmd)) return usage("dev ioctl: bad CMD " + quoted(a[2]));
    if (a.size() == 4 && !parse_u32(a[3].c_str(), &c->arg))
      return usage("dev ioctl: bad ARG " + quoted(a[3]));
    return 0;
  }
  if (a.size() > 3) return usage("dev poll takes at most one TIMEOUT_MS");
  if (a.size() == 3 && !parse_u32(a[2].c_str(), &c->ms))
    return usage("dev poll: bad TIMEOUT_MS " + quoted(a[2]));
  return 0;
}

int run_read(knoltclient::Device& dev, const DevCmd& c) {
  FILE* f = nullptr;
  if (!c.out.empty()) {
    f = fopen(c.out.c_str(), "wb");
    if (!f) {
      perror(c.out.c_str());
      return 1;
    }
  }
  int rc = 0;
  for (;;) {
    Bytes b;
    long r = dev.read(c.count, &b, !c.follow);
    // A record larger than the usual buffer stays at the head of its
    // queue: take it with a buffer the size of the largest.
    if (r == -EMSGSIZE && !c.count_given) r = dev.read(knoltproto::kMaxRead, &b, !c.follow);
    if (r == -EAGAIN && !c.follow) break;
    if (r == -EINTR && c.follow) continue;
    if (r < 0) {
      rc = fail("read", r);
      break;
    }
    if (r == 0) break;
    if (f) {
      fwrite(b.data(), 1, b.size(), f);
      fflush(f);
    } else {
      print_record(b);
    }
  }
  if (f) fclose(f);
  return rc;
}

int cmd_dev(const std::string& rundir, const std::vector<std::string>& a) {
  DevCmd c;
  std::string name;
  unsigned minor;
  if (int rc = parse_dev(a, &c)) return rc;
  if (!parse_node(c.node, &name, &minor))
    return usage("bad device " + quoted(c.node) + " (NAME or NAME:MINOR)");
  if (!served(rundir)) return 1;
  knoltclient::Device dev;
  unsigned flags = c.op == "read" ? O_RDONLY : c.op == "write" ? O_WRONLY : O_RDWR;
  if (int e = dev.open(rundir, name, minor, flags)) return fail("open " + c.node, e);
  int rc = 0;
  if (c.op == "read") {
    rc = run_read(dev, c);
  } else if (c.op == "write") {
    long r = dev.write(c.data);
    if (r < 0)
      rc = fail("write", r);
    else
      printf("%ld\n", r);
  } else if (c.op == "ioctl") {
    long r = dev.ioctl(c.cmd, c.arg);
    if (r < 0)
      rc = fail("ioctl", r);
    else
      printf("%ld\n", r);
  } else {
    long r = dev.poll(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM, int(c.ms));
    if (r < 0)
      rc = fail("poll", r);
    else
      printf("0x%lx\n", r);
  }
  dev.release();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rundir;
  if (const char* env = getenv("KNOLT_RUNDIR")) rundir = env;
  // Options come before the command; what follows it is the command's.
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      help();
      return 0;
    }
    if (opt != "-r" && opt != "--rundir") return usage("unknown option " + quoted(opt));
    if (i + 1 >= argc) return usage(opt + " needs a directory");
    rundir = argv[++i];
  }
  if (i >= argc) return usage("no command (proc or dev)");
  std::string cmd = argv[i];
  if (cmd != "proc" && cmd != "dev")
    return usage("unknown command " + quoted(cmd) + " (proc or dev)");
  if (rundir.empty()) return usage("no run directory (-r DIR, --rundir DIR or KNOLT_RUNDIR)");
  std::vector<std::string> rest(argv + i + 1, argv + argc);
  return cmd == "proc" ? cmd_proc(rundir, rest) : cmd_dev(rundir, rest);
}
