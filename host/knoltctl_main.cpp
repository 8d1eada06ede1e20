// knoltctl: the command-line client of knoltd.
//
//   knoltctl [-r DIR] status [--json]
//   knoltctl [-r DIR] proc cat PATH
//   knoltctl [-r DIR] proc write PATH TEXT...
//   knoltctl [-r DIR] proc ls [PATH]
//   knoltctl [-r DIR] dev read NAME[:MINOR] [--follow | --once] [--out FILE] [--count N] [--decode]
//   knoltctl [-r DIR] dev write NAME[:MINOR] HEX...
//   knoltctl [-r DIR] dev write NAME[:MINOR] --record CODE [--dev N] [--word N] [HEX...]
//   knoltctl [-r DIR] dev ioctl NAME[:MINOR] CMD [ARG|@ID] [--rec [@ID=]SPEC]...
//                                              [--cfg @ID=SCHEMA.record:FILE]...
//   knoltctl [-r DIR] knolt|ktezcounterd|klatd NAME [FIELD=VALUE]... [--cfg @ID=SCHEMA.record:FILE]...
//   knoltctl [-r DIR] run [SCRIPT|-] [--hold]
//   knoltctl [-r DIR] atm open|ioctl VPI.VCI ...
//   knoltctl [-r DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]
//   knoltctl [-r DIR] urlverdict HANDLE RESULT FLAG
//   knoltctl [-r DIR] netdev list
//   knoltctl [-r DIR] netdev send NAME HEX... [--vlan PROTO/PCP/VID]
//   knoltctl [-r DIR] netdev recv NAME
//   knoltctl [-r DIR] genl family NAME
//   knoltctl [-r DIR] genl pcp noop|announce|map|peer [ATTR=VALUE|FLAG]... [--timeout MS]
//   knoltctl [-r DIR] genl listen [FAMILY/]GROUP [--count N]
//
// The run directory defaults to the one knoltd serves without -r
// ($KNOLT_RUNDIR, else /run/knolt as root, $XDG_RUNTIME_DIR/knolt otherwise). Errors of the module are
// shown as the target's negative error numbers with their names; the exit
// status is 0 on success, 1 on an error, 2 on a usage error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "host/knoltclient.h"
#include "host/knoltcmds.h"
#include "host/knoltd_proto.h"
#include "host/knoltgenl.h"
#include "host/knoltevent.h"
#include "host/knoltstatus.h"
#include "host/recbuild.h"
#include "host/urlevent.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/errno_name.h"
#include "support/kmodcmd.h"

namespace {

using knoltclient::Bytes;

constexpr const char* kUsage =
    "usage: knoltctl [-r DIR] status [--json]\n"
    "       knoltctl [-r DIR] proc cat PATH\n"
    "       knoltctl [-r DIR] proc write PATH TEXT...\n"
    "       knoltctl [-r DIR] proc ls [PATH]\n"
    "       knoltctl [-r DIR] dev read NAME[:MINOR] [--follow | --once] [--out FILE] [--count N] "
    "[--decode]\n"
    "       knoltctl [-r DIR] dev write NAME[:MINOR] [--record CODE [--dev N] [--word N]] "
    "[HEX...]\n"
    "       knoltctl [-r DIR] dev ioctl NAME[:MINOR] CMD [ARG|@ID] [--rec [@ID=]SPEC]...\n"
    "                                          [--cfg @ID=SCHEMA.record:FILE]...\n"
    "       knoltctl [-r DIR] dev poll NAME[:MINOR] [TIMEOUT_MS]\n"
    "       knoltctl [-r DIR] urlverdict HANDLE RESULT FLAG\n"
    "       knoltctl [-r DIR] knolt|ktezcounterd|klatd NAME [FIELD=VALUE]...\n"
    "                                          [--cfg @ID=SCHEMA.record:FILE]...\n"
    "       knoltctl DEVICE help [NAME]\n"
    "       knoltctl [-r DIR] run [SCRIPT|-] [--hold]\n"
    "       knoltctl [-r DIR] atm open VPI.VCI [MAX_SDU]\n"
    "       knoltctl [-r DIR] atm ioctl VPI.VCI CMD [ARG|@ID] [--rec [@ID=]SPEC]...\n"
    "       knoltctl [-r DIR] netdev list\n"
    "       knoltctl [-r DIR] netdev send NAME HEX... [--vlan PROTO/PCP/VID]\n"
    "       knoltctl [-r DIR] netdev recv NAME\n"
    "       knoltctl [-r DIR] genl family NAME\n"
    "       knoltctl [-r DIR] genl pcp noop|announce|map|peer [ATTR=VALUE|FLAG]... [--timeout MS]\n"
    "       knoltctl [-r DIR] genl listen [FAMILY/]GROUP [--count N]\n";

void help() {
  printf("%s", kUsage);
  printf(
      "\n"
      "Talks to the knoltd that serves the run directory DIR: reads and writes\n"
      "the module's /proc files, and opens a minor of one of its devices to read\n"
      "records (one per line, or raw into FILE), write a record, issue an ioctl\n"
      "with a value argument or poll it. Errors are the target's error numbers.\n"
      "\n"
      "status shows each interface of the module in a few lines: its name,\n"
      "state (connecting, connected, down), encapsulation, IPv4 address with\n"
      "prefix, gateway and MTU, DNS servers, and the packets and bytes its slot\n"
      "received and sent, as the module's /proc views show them; --json as a\n"
      "JSON array (unknowns null). When and how it last went up or down the\n"
      "module tells only the holder of \"knolt\": a status line of a run script\n"
      "that holds it adds them from the records the session has read.\n"
      "\n"
      "An ioctl's argument may point into an arena of records built for the\n"
      "target (big-endian, natural alignment, 32-bit pointers): --rec lays one\n"
      "out field by field, --cfg reads a configuration record (and the list\n"
      "behind it) through the schema tables. ARG defaults to the first record.\n"
      "After the call each named --rec record is printed as the module left it.\n"
      "  SPEC: fields TYPE:VALUE, separated by commas or blanks: u8 u16 u32 s32\n"
      "        (numbers), ip4, ip6, mac, textN (a fixed text of N bytes), hex,\n"
      "        pad (N zero bytes), ptr (@ID, 0 or an address)\n"
      "  FILE: 'member = value' lines, 'member {' ... '}' for embedded and owned\n"
      "        records, '[N] {' ... '}' for each record of a list, # comments: the\n"
      "        form the module prints records in. Values: numbers, enumeration\n"
      "        names, addresses, \"texts\", [lists], hex:HEX blocks, (null)\n"
      "Errors in a SPEC or FILE name the line and column.\n"
      "\n"
      "knolt runs a command of the main device by name (its fields named\n"
      "FIELD=VALUE; those not given are 0); ktezcounterd and klatd the\n"
      "commands of the counter and the latency device (klatd's on minor 1),\n"
      "kvpnd, knqos, knolt_user, knolt_misc and guestflt those of theirs.\n"
      "A pointer field takes @ID of a configuration record that --cfg reads.\n"
      "DEVICE help lists a device's commands, each with what it does; DEVICE\n"
      "help NAME a command's fields with their types and defaults and the\n"
      "record behind each pointer field. A bad value names its field.\n"
      "\n"
      "run reads knoltctl commands from SCRIPT (or standard input), one a line,\n"
      "and runs them in order, each device opened once for all of them, and\n"
      "prints every result. With --hold it then keeps the devices open and\n"
      "prints the records they queue, as the daemon holds them, until SIGTERM\n"
      "or SIGINT; it then closes them and ends once knoltd has run each close\n"
      "(closing \"knolt\" tears the daemon's state down).\n"
      "\n"
      "atm opens an ATM socket on the VCC VPI.VCI of knoltd's ATM line (through\n"
      "DIR/dev/atmpvc; MAX_SDU default 1600) and issues ioctls on it, which go\n"
      "through the module's ATM socket hooks; ARG and --rec as for dev ioctl.\n"
      "Closing the socket closes the VCC: inside run a socket stays open until\n"
      "the script (with --hold: knoltctl) ends.\n"
      "\n"
      "netdev lists the network devices (name, ifindex, type, flags, MAC, the\n"
      "namespace and kind of the host interface bound to it), transmits a frame\n"
      "given in hex on one (--vlan: with an out-of-band tag, PROTO 0x8100 or\n"
      "0x88a8, priority PCP 0..7, VLAN id VID 0..4095), or prints the frames a\n"
      "bound device handed to the stack since the last recv, one hex line each.\n"
      "\n"
      "genl speaks generic netlink through knoltd's netlink socket: family shows\n"
      "what the controller says of a family (id, version, operations with their\n"
      "flags, multicast groups); pcp sends one command of the PCP family and\n"
      "prints the answer in the same words (waiting at most MS milliseconds,\n"
      "default 5000); listen joins a multicast group (of the family \"pcp\" unless\n"
      "FAMILY/ is given) and prints its events, N of them or until killed.\n"
      "  PCP words: lifetime=N client=ADDR nonce=HEX24 protocol=N internal-port=N\n"
      "    external-port=N external=ADDR remote-port=N remote=ADDR ifnr=N router\n"
      "    prefer-failure third-party=ADDR filter=PLEN[/PORT/ADDR] description=TEXT\n"
      "    item-type=N portset=COUNT/FIRST[/parity] prefixlen=N uniqid=N only-local\n"
      "    ignore-proxy-errors (ADDR: IPv4, sent IPv4-mapped, or IPv6)\n"
      "\n"
      "  -r, --rundir DIR  the run directory (default: $KNOLT_RUNDIR, else /run/knolt\n"
      "                    as root and $XDG_RUNTIME_DIR/knolt otherwise, as knoltd's)\n"
      "  -h, --help        show this help\n");
}

// Inside a run script: "SCRIPT:LINE: ", which every error of that line
// starts with.
std::string g_line;

// A usage error: what was wrong, then the usage (a script's line only the
// first: the usage after each bad line would bury the lines).
int usage(const std::string& what) {
  fprintf(stderr, "knoltctl: %s%s\n%s", g_line.c_str(), what.c_str(), g_line.empty() ? kUsage : "");
  return 2;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Without the control socket nothing in the directory can answer: say so
// plainly rather than with the error of a failed connection.
// A directory this user may not look into is left to the connection, whose
// refusal names the want of permission.
bool served(const std::string& rundir) {
  if (hostsock::exists(rundir + "/control") || hostsock::no_permission()) return true;
  fprintf(stderr, "knoltctl: %sno knoltd serves %s (no %s/control)\n", g_line.c_str(), rundir.c_str(),
          rundir.c_str());
  return false;
}

int fail(const std::string& what, long err, const char* why = nullptr) {
  const char* name = platform::errno_name(int(-err));
  std::string tail = why ? std::string(": ") + why : "";
  if (name)
    fprintf(stderr, "knoltctl: %s%s: error %ld (%s)%s\n", g_line.c_str(), what.c_str(), err, name, tail.c_str());
  else
    fprintf(stderr, "knoltctl: %s%s: error %ld%s\n", g_line.c_str(), what.c_str(), err, tail.c_str());
  return 1;
}

// What an open's refusal means to the user.
const char* open_refusal(long err) {
  switch (-err) {
    case EEXIST: return "another process holds it (one opener at a time)";
    case EBUSY: return "busy: the last holder's teardown is still running";
    case EACCES: return "knoltd's socket refuses this user";
    default: return nullptr;
  }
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

using knoltevent::hex;

// One read result: a command record with its header fields (and the
// payload's elements when it is made of them), or raw bytes when it is not
// one.
void print_record(const Bytes& b) {
  if (b.size() >= KMODCMD_HDRLEN &&
      u64(get_be32(&b[KMODCMD_OFF_LENGTH])) + KMODCMD_HDRLEN == b.size()) {
    u8 code = b[KMODCMD_OFF_CODE];
    printf("code '%c' (0x%02x) dev %s length %u word 0x%08x", code >= 0x20 && code < 0x7f ? code : '.',
           code, hex(&b[KMODCMD_OFF_DEV], 3).c_str(), get_be32(&b[KMODCMD_OFF_LENGTH]),
           get_be32(&b[KMODCMD_OFF_WORD]));
    if (b.size() > KMODCMD_HDRLEN) {
      printf(" payload %s", hex(&b[KMODCMD_HDRLEN], b.size() - KMODCMD_HDRLEN).c_str());
      std::string el;
      if (knoltevent::decode_elements(&b[KMODCMD_HDRLEN], b.size() - KMODCMD_HDRLEN, &el))
        printf(" | %s", el.c_str());
    }
    printf("\n");
  } else {
    printf("raw %zu bytes %s\n", b.size(), hex(b.data(), b.size()).c_str());
  }
  fflush(stdout);
}

// The devices of one invocation. A plain command opens its device and
// releases it when done; a script keeps each device open for all its lines.
struct Session {
  std::string rundir;
  bool keep = false;
  std::map<std::string, std::unique_ptr<knoltclient::Device>> held;
  // ATM sockets by VPI.VCI; they queue no records.
  std::map<std::string, std::unique_ptr<knoltclient::Device>> atm;
  // What the records read from "knolt" told of each interface.
  std::map<int, knoltstatus::Seen> seen;

  // The open device for NAME:MINOR, or null (the error printed in *rc).
  knoltclient::Device* open(const std::string& node, const std::string& name, unsigned minor,
                            unsigned flags, std::unique_ptr<knoltclient::Device>* own, int* rc) {
    std::string key = name + ":" + std::to_string(minor);
    if (keep) {
      auto it = held.find(key);
      if (it != held.end()) return it->second.get();
      flags = O_RDWR;
    }
    auto dev = std::make_unique<knoltclient::Device>();
    if (int e = dev->open(rundir, name, minor, flags)) {
      *rc = fail("open " + node, e, open_refusal(e));
      return nullptr;
    }
    knoltclient::Device* d = dev.get();
    if (keep)
      held[key] = std::move(dev);
    else
      *own = std::move(dev);
    return d;
  }
};

// The module takes "set NAME" for a flag it does not have without a word
// (its hook answers for every name): say so, from the flags it shows.
bool debug_flag_known(knoltclient::Proc& proc, const std::vector<std::string>& a) {
  if (a[1] != "knolt/debug/control" || a.size() != 4) return true;
  const std::string& name = a[3];
  if (name.find_first_of("*?") != std::string::npos) return true;
  std::string shown;
  if (proc.cat("knolt/debug/show", &shown) < 0) return true;
  std::istringstream in(shown);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ' ') return true;
  fprintf(stderr, "knoltctl: %sno debug flag %s (knolt/debug/show lists them)\n", g_line.c_str(), quoted(name).c_str());
  return false;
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
    return debug_flag_known(proc, a) ? 0 : 1;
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
  // One read only: a device such as a tty in the serial discipline answers
  // every read (its line state) and never runs dry.
  bool once = false;
  bool decode = false;  // event records as class, number, event and elements
  bool url = false;     // the URL filter's questions, each with its data
  std::string out;
  bool count_given = false;
  u32 count = 64 * 1024;
  // write
  Bytes data;
  // ioctl, poll
  u32 cmd = 0;
  u32 arg = 0;
  std::string arg_id;  // ARG as @ID
  bool arg_given = false;
  std::vector<std::string> recs, cfgs;
  u32 ms = 0;
  // Named records printed field by field after their bytes: ID -> the
  // line's title and the record's layout.
  std::map<std::string, std::pair<std::string, std::string>> described;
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
    } else if (a[i] == "--once") {
      c->once = true;
    } else if (a[i] == "--decode") {
      c->decode = true;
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
  if (c->follow && c->once) return usage("dev read: --follow or --once, not both");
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
    if (a.size() < 3) return usage("dev ioctl takes CMD and at most one ARG");
    if (!parse_u32(a[2].c_str(), &c->cmd)) return usage("dev ioctl: bad CMD " + quoted(a[2]));
    for (size_t i = 3; i < a.size(); i++) {
      if (a[i] == "--rec" || a[i] == "--cfg") {
        if (i + 1 >= a.size()) return usage("dev ioctl: " + a[i] + " needs a value");
        (a[i] == "--rec" ? c->recs : c->cfgs).push_back(a[i + 1]);
        i++;
      } else if (c->arg_given) {
        return usage("dev ioctl takes CMD and at most one ARG");
      } else if (a[i].size() > 1 && a[i][0] == '@') {
        c->arg_id = a[i].substr(1);
        c->arg_given = true;
      } else if (parse_u32(a[i].c_str(), &c->arg)) {
        c->arg_given = true;
      } else {
        return usage("dev ioctl: bad ARG " + quoted(a[i]));
      }
    }
    return 0;
  }
  if (a.size() > 3) return usage("dev poll takes at most one TIMEOUT_MS");
  if (a.size() == 3 && !parse_u32(a[2].c_str(), &c->ms))
    return usage("dev poll: bad TIMEOUT_MS " + quoted(a[2]));
  return 0;
}

// Notes a record of the main device for the status view.
void note_record(std::map<int, knoltstatus::Seen>* seen, const Bytes& b) {
  std::string line;
  if (seen && knoltevent::decode_event(b.data(), b.size(), &line, true)) knoltstatus::note(seen, line, time(nullptr));
}

// `seen`: where the records of the main device are noted (null for others).
int run_read(knoltclient::Device& dev, const DevCmd& c, std::map<int, knoltstatus::Seen>* seen) {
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
    note_record(seen, b);
    std::string line;
    urlevent::Event e;
    if (f) {
      fwrite(b.data(), 1, b.size(), f);
      fflush(f);
    } else if (c.decode && c.url && urlevent::parse(b.data(), b.size(), &e)) {
      printf("%s\n", urlevent::text(e).c_str());
      // The question's strings are the next read.
      if (const u32 n = urlevent::data_len(e)) {
        Bytes d;
        const long dr = dev.read(n, &d, true);
        if (dr < 0) {
          rc = fail("read", dr);
          break;
        }
        printf("%s\n", urlevent::text(e, urlevent::strings(e, d.data(), d.size())).c_str());
      }
      fflush(stdout);
    } else if (c.decode && knoltevent::decode_event(b.data(), b.size(), &line, true)) {
      printf("%s\n", line.c_str());
      fflush(stdout);
    } else {
      print_record(b);
    }
    if (c.once) break;
  }
  if (f) fclose(f);
  return rc;
}

// Builds the arena of an ioctl and makes the call: the result printed, then
// each named --rec record as the call left it.
int run_ioctl(knoltclient::Device& dev, const DevCmd& c,
              const std::map<std::string, std::string>* vars = nullptr) {
  recbuild::Arena arena;
  recbuild::Error e;
  struct Named {
    std::string id;
    uptr at;
    u32 size;
  };
  std::vector<Named> named;
  uptr first = UPTR_NULL;
  for (const auto& r : c.recs) {
    uptr at;
    u32 before = arena.used();
    e = recbuild::Error{};
    if (!arena.add_rec(r, &at, &e, vars)) return usage(e.text());
    if (first.is_null()) first = at;
    if (r[0] == '@') named.push_back({r.substr(1, r.find('=') - 1), at, arena.used() - before});
  }
  for (const auto& f : c.cfgs) {
    uptr at;
    e = recbuild::Error{};
    if (!arena.add_cfg(f, &at, &e)) return usage(e.text());
    if (first.is_null()) first = at;
  }
  if (!arena.finish(&e)) return usage(e.text());
  u32 arg = c.arg;
  if (!c.arg_id.empty()) {
    uptr at;
    if (!arena.lookup(c.arg_id, &at)) return usage("dev ioctl: no record @" + c.arg_id);
    arg = at.addr;
  } else if (!c.arg_given) {
    arg = first.addr;
  }
  platform::UserSpace us;
  std::string err;
  if (!arena.pack(&us, &err)) {
    fprintf(stderr, "knoltctl: %s\n", err.c_str());
    return 1;
  }
  long r = dev.ioctl(c.cmd, arg, us.segments().empty() ? nullptr : &us);
  if (r < 0) return fail("ioctl", r);
  printf("%ld\n", r);
  for (const auto& n : named) {
    Bytes b(n.size);
    us.peek(n.at, b.data(), n.size);
    printf("@%s %s\n", n.id.c_str(), hex(b.data(), b.size()).c_str());
    auto d = c.described.find(n.id);
    std::string text;
    if (d != c.described.end() && recbuild::describe(d->second.second, b.data(), b.size(), &text))
      printf("%s: %s\n", d->second.first.c_str(), text.c_str());
  }
  fflush(stdout);
  return 0;
}

// A poll mask's bits by name, as the target numbers them (" (POLLIN
// POLLRDNORM)"; "" for none).
std::string poll_names(u32 mask) {
  static const struct {
    u32 bit;
    const char* name;
  } bits[] = {{POLLIN, "POLLIN"},         {POLLPRI, "POLLPRI"},       {POLLOUT, "POLLOUT"},
              {POLLERR, "POLLERR"},       {POLLHUP, "POLLHUP"},       {POLLNVAL, "POLLNVAL"},
              {POLLRDNORM, "POLLRDNORM"}, {POLLRDBAND, "POLLRDBAND"}, {POLLWRBAND, "POLLWRBAND"}};
  std::string s;
  for (const auto& b : bits)
    if (mask & b.bit) s += (s.empty() ? "" : " ") + std::string(b.name);
  return s.empty() ? s : " (" + s + ")";
}

int cmd_dev(Session& s, const std::vector<std::string>& a) {
  DevCmd c;
  std::string name;
  unsigned minor;
  if (int rc = parse_dev(a, &c)) return rc;
  if (!parse_node(c.node, &name, &minor))
    return usage("bad device " + quoted(c.node) + " (NAME or NAME:MINOR)");
  if (!served(s.rundir)) return 1;
  unsigned flags = c.op == "read" ? O_RDONLY : c.op == "write" ? O_WRONLY : O_RDWR;
  std::unique_ptr<knoltclient::Device> own;
  int rc = 0;
  knoltclient::Device* dp = s.open(c.node, name, minor, flags, &own, &rc);
  if (!dp) return rc;
  knoltclient::Device& dev = *dp;
  if (c.op == "read") {
    c.url = name == "userman_url";
    rc = run_read(dev, c, name == "knolt" && minor == 0 ? &s.seen : nullptr);
  } else if (c.op == "write") {
    long r = dev.write(c.data);
    if (r < 0)
      rc = fail("write", r);
    else
      printf("%ld\n", r);
  } else if (c.op == "ioctl") {
    rc = run_ioctl(dev, c);
  } else {
    long r = dev.poll(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM, int(c.ms));
    if (r < 0)
      rc = fail("poll", r);
    else
      printf("0x%lx%s\n", r, poll_names(u32(r)).c_str());
  }
  fflush(stdout);
  if (own) own->release();
  return rc;
}

// A verdict of the URL filter daemon on "userman_url".
int cmd_urlverdict(Session& s, const std::vector<std::string>& a) {
  u32 v[3];
  if (a.size() != 3) return usage("urlverdict takes HANDLE RESULT FLAG");
  for (int i = 0; i < 3; i++)
    if (!parse_u32(a[size_t(i)].c_str(), &v[i])) return usage("urlverdict: bad number " + quoted(a[size_t(i)]));
  if (!served(s.rundir)) return 1;
  std::unique_ptr<knoltclient::Device> own;
  int rc = 0;
  knoltclient::Device* dev = s.open("userman_url", "userman_url", 0, O_WRONLY, &own, &rc);
  if (!dev) return rc;
  const long r = dev->write(urlevent::verdict(v[0], v[1], v[2]));
  if (r < 0)
    rc = fail("write", r);
  else
    printf("%ld\n", r);
  fflush(stdout);
  if (own) own->release();
  return rc;
}

// "VPI.VCI": vpi 0..255, vci 0..65535.
bool parse_pvc(const std::string& s, u32* vpi, u32* vci) {
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return false;
  return parse_u32(s.substr(0, dot).c_str(), vpi) && parse_u32(s.substr(dot + 1).c_str(), vci) && *vpi <= 255 &&
         *vci <= 65535;
}

int cmd_atm(Session& s, const std::vector<std::string>& a) {
  if (a.size() < 2 || (a[0] != "open" && a[0] != "ioctl")) return usage("atm takes open or ioctl and VPI.VCI");
  u32 vpi, vci, sdu = 1600;
  if (!parse_pvc(a[1], &vpi, &vci)) return usage("atm: bad VCC " + quoted(a[1]) + " (VPI.VCI)");
  DevCmd c;
  if (a[0] == "open") {
    if (a.size() > 3) return usage("atm open takes VPI.VCI and at most one MAX_SDU");
    if (a.size() == 3 && (!parse_u32(a[2].c_str(), &sdu) || sdu == 0 || sdu > 65535))
      return usage("atm open: bad MAX_SDU " + quoted(a[2]));
  } else if (int rc = parse_dev(a, &c)) {
    return rc;
  }
  if (!served(s.rundir)) return 1;
  const std::string key = std::to_string(vpi) + "." + std::to_string(vci);
  auto it = s.atm.find(key);
  if (a[0] == "open" && it != s.atm.end()) return fail("atm open " + key, -EADDRINUSE);
  std::unique_ptr<knoltclient::Device> own;
  knoltclient::Device* sock = it != s.atm.end() ? it->second.get() : nullptr;
  if (!sock) {
    own = std::make_unique<knoltclient::Device>();
    if (int e = own->open_atm(s.rundir, vpi, vci, sdu)) return fail("atm open " + key, e);
    sock = own.get();
  }
  int rc = 0;
  if (a[0] == "open")
    printf("0\n");
  else
    rc = run_ioctl(*sock, c);
  fflush(stdout);
  if (own && s.keep)
    s.atm[key] = std::move(own);
  else if (own)
    own->release();
  return rc;
}

bool parse_vlan(const std::string& s, u16* proto, u16* tci) {
  size_t a = s.find('/');
  size_t b = a == std::string::npos ? a : s.find('/', a + 1);
  if (b == std::string::npos) return false;
  u32 p, pcp, vid;
  if (!parse_u32(s.substr(0, a).c_str(), &p) || !parse_u32(s.substr(a + 1, b - a - 1).c_str(), &pcp) ||
      !parse_u32(s.substr(b + 1).c_str(), &vid) || p > 0xFFFF || pcp > 7 || vid > 4095)
    return false;
  *proto = u16(p);
  *tci = u16((pcp << 13) | vid);
  return true;
}

// The status view: every DSL interface from its /proc views; inside a
// session that holds "knolt" also what its records told.
int cmd_status(Session& s, const std::vector<std::string>& a) {
  bool as_json = false;
  for (const auto& w : a) {
    if (w != "--json") return usage("status takes only --json");
    as_json = true;
  }
  if (!served(s.rundir)) return 1;
  knoltclient::Proc proc;
  if (int e = proc.connect(s.rundir)) return fail("connect to knoltd in " + s.rundir, e);
  std::vector<std::string> names;
  if (long r = proc.list("knolt/dsliface", &names); r < 0) return fail("knolt/dsliface", r);
  std::string counters, vccs;
  proc.cat("knolt/tezsgc/values_one_line", &counters);
  proc.cat("knolt/main/vccs", &vccs);
  const bool holding = s.held.count("knolt:0") != 0;
  std::vector<knoltstatus::Iface> ifaces;
  for (std::string n : names) {
    if (n.empty() || n.back() != '/') continue;
    n.pop_back();
    const std::string dir = "knolt/dsliface/" + n + "/";
    knoltstatus::Views v;
    // An interface going away between the listing and its reads leaves
    // its views empty: it shows as down.
    proc.cat(dir + "dsliface", &v.dsliface);
    proc.cat(dir + "datapipe/global", &v.global);
    proc.cat(dir + "datapipe/dns", &v.dns);
    proc.cat(dir + "pppdp", &v.pppdp);
    v.vccs = vccs;
    knoltstatus::Iface f = knoltstatus::from_views(n, v, counters);
    if (holding) {
      auto it = s.seen.find(f.nr);
      f.seen = it == s.seen.end() ? nullptr : &it->second;
    }
    ifaces.push_back(f);
  }
  std::sort(ifaces.begin(), ifaces.end(), [](const auto& x, const auto& y) { return x.nr < y.nr; });
  if (as_json)
    printf("%s", knoltstatus::json(ifaces).c_str());
  else if (ifaces.empty())
    printf("no interface (the daemon has created none)\n");
  else
    printf("%s", knoltstatus::table(ifaces).c_str());
  fflush(stdout);
  return 0;
}

int cmd_netdev(const std::string& rundir, const std::vector<std::string>& a) {
  if (a.empty()) return usage("netdev needs a command: list, send or recv");
  const std::string& op = a[0];
  bool vlan = false;
  u16 proto = 0, tci = 0;
  Bytes frame;
  if (op == "list") {
    if (a.size() != 1) return usage("netdev list takes nothing more");
  } else if (op == "recv") {
    if (a.size() != 2) return usage("netdev recv takes one NAME");
  } else if (op == "send") {
    if (a.size() < 3) return usage("netdev send takes a NAME and the frame's HEX");
    std::vector<std::string> words;
    for (size_t i = 2; i < a.size(); i++) {
      if (a[i] == "--vlan") {
        if (i + 1 >= a.size() || !parse_vlan(a[i + 1], &proto, &tci))
          return usage("netdev send: --vlan needs PROTO/PCP/VID (PCP 0..7, VID 0..4095)");
        vlan = true;
        i++;
      } else {
        words.push_back(a[i]);
      }
    }
    if (!parse_hex(words, &frame) || frame.empty()) return usage("netdev send: bad HEX bytes");
  } else {
    return usage("unknown netdev command " + quoted(op) + " (list, send or recv)");
  }
  if (!served(rundir)) return 1;
  knoltclient::Proc ctl;
  if (int e = ctl.connect(rundir)) return fail("connect to knoltd in " + rundir, e);
  std::string text;
  long r;
  if (op == "send") {
    r = ctl.netdev_send(a[1], frame, vlan, proto, tci);
    if (r < 0) return fail("send on " + a[1], r);
    return 0;
  }
  r = op == "list" ? ctl.netdev_list(&text) : ctl.netdev_recv(a[1], &text);
  if (r < 0) return fail(op == "list" ? "netdev list" : "recv on " + a[1], r);
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Text wrapped to lines of at most 78 columns, each after `indent`.
void print_wrapped(const std::string& indent, const std::vector<std::string>& words) {
  std::string line = indent;
  for (const auto& w : words) {
    if (line.size() > indent.size() && line.size() + 1 + w.size() > 78) {
      printf("%s\n", line.c_str());
      line = indent;
    }
    line += (line.size() > indent.size() ? " " : "") + w;
  }
  if (line.size() > indent.size()) printf("%s\n", line.c_str());
}

// "DEVICE help": every command with its line; "DEVICE help NAME": its
// fields with their types and defaults, and the records behind its
// pointers.
int device_help(const knoltcmds::Device& dv, const std::vector<std::string>& a) {
  const std::string name = dv.name;
  if (a.size() > 2) return usage(name + " help takes at most one command NAME");
  if (a.size() == 1) {
    printf("%s commands (knoltctl %s help NAME shows a command's fields):\n", name.c_str(), name.c_str());
    for (const knoltcmds::Command* c = dv.commands; c->name; c++) {
      const knoltcmds::Help* h = knoltcmds::find_help(name, c->name);
      printf("  %-26s %s\n", c->name, h ? h->meaning : "");
    }
    return 0;
  }
  const knoltcmds::Command* c = knoltcmds::find(dv.commands, a[1]);
  if (!c) return usage("unknown " + name + " command " + quoted(a[1]) + " (knoltctl " + name + " help lists them)");
  const knoltcmds::Help* h = knoltcmds::find_help(name, c->name);
  printf("%s %s%s%s\n", name.c_str(), c->name, h ? ": " : "", h ? h->meaning : "");
  if (c->form == knoltcmds::Form::value) {
    printf("  ioctl 0x%08x with a value argument\n", c->cmd);
  } else {
    recbuild::Arena trial;
    recbuild::Error e;
    uptr at;
    auto vars = knoltcmds::fields(*c);
    if (vars.count("script")) vars["script"] = "00";
    const u32 before = trial.used();
    if (trial.add_rec(c->spec, &at, &e, &vars))
      printf("  ioctl 0x%08x with a record of %u bytes\n", c->cmd, trial.used() - before);
  }
  printf("  %-16s %-8s %s\n", "FIELD", "TYPE", "DEFAULT");
  for (const auto& f : knoltcmds::field_list(*c)) {
    printf("  %-16s %-8s %s\n", f.name.c_str(), f.type.c_str(), f.value.c_str());
    const std::string rec = knoltcmds::record_of(h, f.name);
    if (rec.empty()) {
      if (f.type == "ptr") printf("%29s@ID of a record given with --cfg or --rec, 0 or an address\n", "");
      continue;
    }
    if (rec[0] == ':') {
      printf("%29s@ID of %s\n", "", rec.c_str() + 1);
      continue;
    }
    printf("%29s@ID of a %s record: --cfg @ID=%s:FILE, members:\n", "", rec.c_str(), rec.c_str());
    std::vector<std::string> members;
    if (recbuild::record_members(rec, &members)) print_wrapped(std::string(31, ' '), members);
  }
  return 0;
}

int cmd_device(Session& s, const knoltcmds::Device& dv, const std::vector<std::string>& a) {
  const std::string name = dv.name;
  if (a.empty()) return usage(name + " needs a command NAME (knoltctl " + name + " help lists them)");
  if (a[0] == "help") return device_help(dv, a);
  const knoltcmds::Command* c = knoltcmds::find(dv.commands, a[0]);
  if (!c) return usage("unknown " + name + " command " + quoted(a[0]) + " (knoltctl " + name + " help lists them)");
  std::map<std::string, std::string> vars = knoltcmds::fields(*c);
  std::vector<std::string> cfgs;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--cfg") {
      if (i + 1 >= a.size()) return usage(name + " " + a[0] + ": --cfg needs @ID=SCHEMA.record:FILE");
      cfgs.push_back(a[++i]);
      continue;
    }
    size_t eq = a[i].find('=');
    std::string f = a[i].substr(0, eq);
    if (eq == std::string::npos || !vars.count(f))
      return usage(name + " " + a[0] + ": unknown field " + quoted(a[i]));
    vars[f] = a[i].substr(eq + 1);
  }
  const std::string node = dv.minor ? name + ":" + std::to_string(dv.minor) : name;
  DevCmd d;
  d.op = "ioctl";
  d.node = node;
  d.cmd = c->cmd;
  if (c->form == knoltcmds::Form::value) {
    if (!parse_u32(vars["value"].c_str(), &d.arg))
      return usage(name + " " + a[0] + ": value: bad number " + quoted(vars["value"]));
    d.arg_given = true;
  } else {
    // Each field's value checked before anything is opened, and named in
    // the error as the user wrote it.
    recbuild::Arena trial;
    recbuild::Error e;
    uptr at;
    if (!trial.add_rec(c->spec, &at, &e, &vars)) return usage(name + " " + a[0] + ": " + e.text());
  }
  if (!served(s.rundir)) return 1;
  std::unique_ptr<knoltclient::Device> own;
  int rc = 0;
  knoltclient::Device* dev = s.open(node, name, dv.minor, O_RDWR, &own, &rc);
  if (!dev) return rc;
  if (c->form == knoltcmds::Form::record) {
    d.recs.push_back(std::string("@arg=") + c->spec);
    d.arg_id = "arg";
  }
  // A record read back is printed by name too; a buffer the command writes
  // into is lent when the user names none.
  if (const knoltcmds::Result* res = knoltcmds::find_result(name, c->name)) {
    std::string id = "arg";
    if (*res->field) {
      id = res->field;
      if (vars[id] == "0") {
        d.recs.push_back("@" + id + "=pad:" + std::to_string(res->size));
        vars[id] = "@" + id;
      }
    }
    d.described[id] = {c->name, res->layout};
  }
  d.cfgs = cfgs;
  rc = run_ioctl(*dev, d, &vars);
  if (own) own->release();
  return rc;
}

// Splits a script line into words: blanks separate, "..." and '...' quote,
// a backslash takes the next character as it is. False on an open quote.
bool split_words(const std::string& line, std::vector<std::string>* out) {
  std::string w;
  bool in = false;
  char q = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char ch = line[i];
    if (q) {
      if (ch == q) {
        q = 0;
      } else if (ch == '\\' && q == '"' && i + 1 < line.size()) {
        w += line[++i];
      } else {
        w += ch;
      }
    } else if (ch == '"' || ch == '\'') {
      q = ch;
      in = true;
    } else if (ch == '\\' && i + 1 < line.size()) {
      w += line[++i];
      in = true;
    } else if (ch == ' ' || ch == '\t') {
      if (in) out->push_back(w);
      w.clear();
      in = false;
    } else if (ch == '#' && !in) {
      break;
    } else {
      w += ch;
      in = true;
    }
  }
  if (in) out->push_back(w);
  return q == 0;
}

int dispatch(Session& s, const std::vector<std::string>& words);

// A message of the kernel as a line; errors with their names.
void print_genl(const Bytes& m) {
  std::string t = knoltclient::pcp_describe(m);
  if (t.rfind("error ", 0) == 0) {
    const char* name = platform::errno_name(-atoi(t.c_str() + 6));
    if (name) t += std::string(" (") + name + ")";
  }
  printf("%s\n", t.c_str());
  fflush(stdout);
}

int cmd_genl(const std::string& rundir, const std::vector<std::string>& a) {
  if (a.empty()) return usage("genl needs a command: family, pcp or listen");
  const std::string& op = a[0];
  std::vector<std::string> words;
  u32 timeout = 5000, count = 0;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--timeout" || a[i] == "--count") {
      if (i + 1 >= a.size() || !parse_u32(a[i + 1].c_str(), a[i] == "--count" ? &count : &timeout))
        return usage("genl: " + a[i] + " needs a number");
      i++;
    } else {
      words.push_back(a[i]);
    }
  }
  u8 pcmd = 0;
  Bytes attrs;
  if (op == "family" || op == "listen") {
    if (words.size() != 1) return usage("genl " + op + " takes one name");
  } else if (op == "pcp") {
    std::string err;
    if (!knoltclient::pcp_words(words, &pcmd, &attrs, &err)) return usage("genl pcp: " + err);
  } else {
    return usage("unknown genl command " + quoted(op) + " (family, pcp or listen)");
  }
  if (!served(rundir)) return 1;
  knoltclient::Netlink nl;
  if (int e = nl.connect(rundir)) return fail("connect to knoltd's netlink socket in " + rundir, e);
  std::string fname = op == "family" ? words[0] : "pcp", group;
  if (op == "listen") {
    group = words[0];
    const size_t slash = group.find('/');
    if (slash != std::string::npos) {
      fname = group.substr(0, slash);
      group = group.substr(slash + 1);
    }
  }
  knoltclient::GenlFamily fam;
  if (int e = nl.family(fname, &fam)) return fail("family " + quoted(fname), e);
  if (op == "family") {
    printf("family %s id %u version %u hdrsize %u maxattr %u\n", fname.c_str(), fam.id, fam.version, fam.hdrsize,
           fam.maxattr);
    for (const auto& [cmd, flags] : fam.ops) printf("op %u flags 0x%x%s\n", cmd, flags, (flags & 1) ? " admin" : "");
    for (const auto& [name, id] : fam.groups) printf("group %s id %u\n", name.c_str(), id);
    return 0;
  }
  if (op == "listen") {
    u32 id = 0;
    for (const auto& [name, gid] : fam.groups)
      if (name == group) id = gid;
    if (!id) {
      fprintf(stderr, "knoltctl: family %s has no group %s\n", fname.c_str(), quoted(group).c_str());
      return 1;
    }
    if (int e = nl.join(id)) return fail("join " + quoted(group), e);
    printf("listening to %s/%s (group %u)\n", fname.c_str(), group.c_str(), id);
    fflush(stdout);
    for (u32 n = 0; !count || n < count; n++) {
      Bytes m;
      if (nl.recv(&m, -1) <= 0) return fail("listen", -EIO);
      print_genl(m);
    }
    return 0;
  }
  if (nl.send(knoltclient::genl_message(fam.id, pcmd, u8(fam.version), 1, 0, attrs))) return fail("send", -EIO);
  Bytes m;
  const int r = nl.recv(&m, int(timeout));
  if (r == 0) {
    fprintf(stderr, "knoltctl: no answer within %u ms\n", timeout);
    return 1;
  }
  if (r < 0) return fail("receive", r);
  print_genl(m);
  return knoltclient::pcp_describe(m).rfind("error ", 0) == 0 ? 1 : 0;
}

// SIGTERM or SIGINT to a holding run: it stops reading its script, ends
// holding, releases its devices and waits for each release to have run, so
// that once knoltctl has ended the next session finds the devices free.
// Remote calls run with both signals blocked, so that none is cut off
// halfway (its answer would be taken for the next call's).
volatile sig_atomic_t g_stop = 0;
void stop_running(int) { g_stop = 1; }

sigset_t stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  return stops;
}

// Prints what the held devices queue until stopped; the stop signals stay
// blocked and are looked for between remote calls (a poll lasts at most a
// second).
void hold(Session& s) {
  const sigset_t stops = stop_signals();
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  auto stopped = [&] {
    sigset_t pending;
    sigpending(&pending);
    return g_stop || sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
  };
  while (!stopped()) {
    if (s.held.empty()) {
      int sig = 0;
      sigwait(&stops, &sig);
      return;
    }
    for (auto& [key, dev] : s.held) {
      long m = dev->poll(POLLIN | POLLRDNORM, int(1000 / s.held.size()));
      if (m < 0 && m != -EINTR) {
        fprintf(stderr, "knoltctl: %s: poll: error %ld\n", key.c_str(), m);
        return;
      }
      if (m <= 0 || !(m & POLLIN)) continue;
      Bytes b;
      long r = dev->read(knoltproto::kMaxRead, &b, true);
      if (r > 0) {
        if (key == "knolt:0") note_record(&s.seen, b);
        printf("%s: ", key.c_str());
        print_record(b);
        // Into a file or pipe too, each record as it comes: a reader
        // waiting for one must not wait for a full buffer.
        fflush(stdout);
      }
    }
  }
}

int cmd_run(Session& s, const std::vector<std::string>& a) {
  std::string path = "-";
  bool holding = false;
  for (const auto& w : a) {
    if (w == "--hold")
      holding = true;
    else if (path == "-" && w != "-")
      path = w;
    else if (w != "-")
      return usage("run takes one SCRIPT (or - for standard input) and --hold");
  }
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      fprintf(stderr, "knoltctl: cannot read %s\n", path.c_str());
      return 1;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  s.keep = true;
  const sigset_t stops = stop_signals();
  if (holding) {
    // No SA_RESTART: a stop ends a read of the script that waits for input.
    struct sigaction sa {};
    sa.sa_handler = stop_running;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  int rc = 0;
  std::string line;
  for (int n = 1; !g_stop && std::getline(in, line); n++) {
    std::vector<std::string> words;
    if (!split_words(line, &words)) {
      fprintf(stderr, "knoltctl: %s:%d: unterminated quote\n", path.c_str(), n);
      rc = 1;
      continue;
    }
    if (words.empty()) continue;
    if (words[0] == "run") {
      fprintf(stderr, "knoltctl: %s:%d: run inside run\n", path.c_str(), n);
      rc = 1;
      continue;
    }
    if (holding) sigprocmask(SIG_BLOCK, &stops, nullptr);
    g_line = (path == "-" ? std::string("stdin") : path) + ":" + std::to_string(n) + ": ";
    int r = dispatch(s, words);
    g_line.clear();
    if (holding) sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    if (r) rc = r;
    // A script fed through a pipe shows each result as it comes.
    fflush(stdout);
  }
  fflush(stdout);
  if (holding && !g_stop) hold(s);
  if (holding) sigprocmask(SIG_BLOCK, &stops, nullptr);
  for (auto& [key, dev] : s.held) dev->release();
  s.held.clear();
  for (auto& [key, sock] : s.atm) sock->release();
  s.atm.clear();
  return rc;
}

int dispatch(Session& s, const std::vector<std::string>& words) {
  const std::string& cmd = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (cmd == "proc") return cmd_proc(s.rundir, rest);
  if (cmd == "dev") return cmd_dev(s, rest);
  if (cmd == "netdev") return cmd_netdev(s.rundir, rest);
  if (cmd == "status") return cmd_status(s, rest);
  if (cmd == "genl") return cmd_genl(s.rundir, rest);
  if (cmd == "atm") return cmd_atm(s, rest);
  if (cmd == "urlverdict") return cmd_urlverdict(s, rest);
  if (const knoltcmds::Device* d = knoltcmds::find_device(cmd)) return cmd_device(s, *d, rest);
  if (cmd == "run") return cmd_run(s, rest);
  return usage("unknown command " + quoted(cmd) + " (status, proc, dev, netdev, genl, atm, knolt, ktezcounterd, klatd, urlverdict or run)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string rundir = hostsock::default_rundir();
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
  if (i >= argc) return usage("no command (status, proc, dev, netdev, knolt or run)");
  // A device's help needs no knoltd.
  const bool helping = i + 1 < argc && strcmp(argv[i + 1], "help") == 0 && knoltcmds::find_device(argv[i]);
  if (rundir.empty() && !helping)
    return usage("no run directory (-r DIR, --rundir DIR, KNOLT_RUNDIR or XDG_RUNTIME_DIR)");
  Session s;
  s.rundir = rundir;
  return dispatch(s, std::vector<std::string>(argv + i, argv + argc));
}
