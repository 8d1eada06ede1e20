// knoltctl: the command-line client of knoltd.
//
//   knoltctl [--rundir DIR] proc cat PATH
//   knoltctl [--rundir DIR] proc write PATH TEXT...
//   knoltctl [--rundir DIR] proc ls [PATH]
//   knoltctl [--rundir DIR] dev read NAME[:MINOR] [--follow] [--out FILE] [--count N]
//   knoltctl [--rundir DIR] dev write NAME[:MINOR] HEX...
//   knoltctl [--rundir DIR] dev write NAME[:MINOR] --record CODE [--dev N] [--word N] [HEX...]
//   knoltctl [--rundir DIR] dev ioctl NAME[:MINOR] CMD [ARG]
//   knoltctl [--rundir DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]
//
// The run directory defaults to $KNOLT_RUNDIR. Errors of the module are
// shown as the target's negative error numbers; the exit status is 0 on
// success, 1 on an error, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/knoltclient.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "support/kmodcmd.h"

namespace {

using knoltclient::Bytes;

int usage() {
  fprintf(stderr,
          "usage: knoltctl [--rundir DIR] proc cat PATH | proc write PATH TEXT... | proc ls [PATH]\n"
          "       knoltctl [--rundir DIR] dev read NAME[:MINOR] [--follow] [--out FILE] [--count N]\n"
          "       knoltctl [--rundir DIR] dev write NAME[:MINOR] [--record CODE [--dev N] [--word N]] "
          "[HEX...]\n"
          "       knoltctl [--rundir DIR] dev ioctl NAME[:MINOR] CMD [ARG]\n"
          "       knoltctl [--rundir DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]\n");
  return 2;
}

int fail(const char* what, long err) {
  fprintf(stderr, "knoltctl: %s: error %ld\n", what, err);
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
  if (a.empty()) return usage();
  knoltclient::Proc proc;
  if (int e = proc.connect(rundir)) return fail(("connect to knoltd in " + rundir).c_str(), e);
  if (a[0] == "cat" && a.size() == 2) {
    std::string text;
    long r = proc.cat(a[1], &text);
    if (r < 0) return fail(a[1].c_str(), r);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (a[0] == "write" && a.size() >= 3) {
    std::string text;
    for (size_t i = 2; i < a.size(); i++) text += (i > 2 ? " " : "") + a[i];
    if (text.empty() || text.back() != '\n') text += "\n";
    long r = proc.write(a[1], text);
    if (r < 0) return fail(a[1].c_str(), r);
    return 0;
  }
  if (a[0] == "ls" && a.size() <= 2) {
    std::vector<std::string> names;
    std::string path = a.size() == 2 ? a[1] : "";
    long r = proc.list(path, &names);
    if (r < 0) return fail(path.empty() ? "/proc" : path.c_str(), r);
    for (const auto& n : names) printf("%s\n", n.c_str());
    return 0;
  }
  return usage();
}

int cmd_read(knoltclient::Device& dev, const std::vector<std::string>& a) {
  bool follow = false;
  std::string out;
  u32 count = 64 * 1024;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--follow") {
      follow = true;
    } else if (a[i] == "--out" && i + 1 < a.size()) {
      out = a[++i];
    } else if (a[i] == "--count" && i + 1 < a.size()) {
      if (!parse_u32(a[++i].c_str(), &count)) return usage();
    } else {
      return usage();
    }
  }
  FILE* f = nullptr;
  if (!out.empty()) {
    f = fopen(out.c_str(), "wb");
    if (!f) {
      perror(out.c_str());
      return 1;
    }
  }
  int rc = 0;
  for (;;) {
    Bytes b;
    long r = dev.read(count, &b, !follow);
    if (r == -EAGAIN && !follow) break;
    if (r == -EINTR && follow) continue;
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

int cmd_write(knoltclient::Device& dev, const std::vector<std::string>& a) {
  Bytes b;
  std::vector<std::string> hexwords;
  bool record = false;
  u32 code = 0, devbyte = 0, word = 0;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--record" && i + 1 < a.size()) {
      record = true;
      const std::string& c = a[++i];
      if (c.size() == 1)
        code = u8(c[0]);
      else if (!parse_u32(c.c_str(), &code) || code > 0xFF)
        return usage();
    } else if (a[i] == "--dev" && i + 1 < a.size()) {
      if (!parse_u32(a[++i].c_str(), &devbyte) || devbyte > 0xFF) return usage();
    } else if (a[i] == "--word" && i + 1 < a.size()) {
      if (!parse_u32(a[++i].c_str(), &word)) return usage();
    } else {
      hexwords.push_back(a[i]);
    }
  }
  Bytes payload;
  if (!parse_hex(hexwords, &payload)) return usage();
  if (record) {
    b.assign(KMODCMD_HDRLEN, 0);
    b[KMODCMD_OFF_CODE] = u8(code);
    b[KMODCMD_OFF_DEV] = u8(devbyte);
    put_be32(&b[KMODCMD_OFF_LENGTH], u32(payload.size()));
    put_be32(&b[KMODCMD_OFF_WORD], word);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  long r = dev.write(b);
  if (r < 0) return fail("write", r);
  printf("%ld\n", r);
  return 0;
}

int cmd_dev(const std::string& rundir, const std::vector<std::string>& a) {
  if (a.size() < 2) return usage();
  std::string name;
  unsigned minor;
  if (!parse_node(a[1], &name, &minor)) return usage();
  const std::string& op = a[0];
  if (op != "read" && op != "write" && op != "ioctl" && op != "poll") return usage();
  knoltclient::Device dev;
  unsigned flags = op == "read" ? O_RDONLY : op == "write" ? O_WRONLY : O_RDWR;
  if (int e = dev.open(rundir, name, minor, flags)) return fail(("open " + a[1]).c_str(), e);
  int rc;
  if (op == "read") {
    rc = cmd_read(dev, a);
  } else if (op == "write") {
    rc = cmd_write(dev, a);
  } else if (op == "ioctl") {
    u32 cmd, arg = 0;
    if (a.size() < 3 || a.size() > 4 || !parse_u32(a[2].c_str(), &cmd) ||
        (a.size() == 4 && !parse_u32(a[3].c_str(), &arg)))
      return usage();
    long r = dev.ioctl(cmd, arg);
    if (r < 0) return fail("ioctl", r);
    printf("%ld\n", r);
    rc = 0;
  } else {
    u32 ms = 0;
    if (a.size() > 3 || (a.size() == 3 && !parse_u32(a[2].c_str(), &ms))) return usage();
    long r = dev.poll(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM, int(ms));
    if (r < 0) return fail("poll", r);
    printf("0x%lx\n", r);
    rc = 0;
  }
  dev.release();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rundir;
  if (const char* env = getenv("KNOLT_RUNDIR")) rundir = env;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    if ((strcmp(argv[i], "--rundir") == 0 || strcmp(argv[i], "-r") == 0) && i + 1 < argc &&
        args.empty())
      rundir = argv[++i];
    else
      args.push_back(argv[i]);
  }
  if (args.empty()) return usage();
  if (rundir.empty()) {
    fprintf(stderr, "knoltctl: no run directory (--rundir DIR or KNOLT_RUNDIR)\n");
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "proc") return cmd_proc(rundir, rest);
  if (args[0] == "dev") return cmd_dev(rundir, rest);
  return usage();
}
