// knoltd: the module hosted as a process. Loads the module with the kernel
// log on stderr, runs the real-time loop until SIGINT or SIGTERM, unloads.
// It serves the module's devices and /proc to other processes (knoltctl)
// in its run directory: --rundir DIR, else the one both agree on
// (hostsock::default_rundir).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/knolt.h"
#include "host/hostsock.h"
#include "host/hostxfrm.h"
#include "host/knoltd_server.h"
#include "host/userman.h"
#include "host/wires.h"
#include "platform/inet_local.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "platform/xfrm.h"

namespace {

// The stream is a parameter because the same text serves two cases: main prints it on stdout for
// --help and exits 0, while usage_error prints it on stderr and exits 2.
void usage(FILE* out) {
  fprintf(out,
          "usage: knoltd [-r DIR | --rundir DIR] [--eth NAME[,netns=NS][,mac=MAC]]...\n"
          "              [--ip NAME[,netns=NS]]... [--lan-tun PATTERN[,netns=NS]]...\n"
          "              [--lan-tap PATTERN[,netns=NS]]... [--bridge NAME:PORT[:PORT...]]...\n"
          "              [--tty NAME]... [--atm LINE] [--user ADDR=KEY:PROFILE]...\n"
          "              [--xfrm NAME:IF_ID]... [--addr ADDR/LEN,dev=NAME]...\n"
          "              [--route PREFIX/LEN|default,dev=NAME]... [--xfrm-sa SPEC]...\n"
          "\n"
          "Runs the knolt module as a process: loads it, runs it until SIGINT or\n"
          "SIGTERM, then unloads it. The module's kernel log goes to stderr.\n"
          "\n"
          "With a run directory it serves the module to other processes there:\n"
          "  DIR/control     the module's /proc tree\n"
          "  DIR/dev/NAME    each of its character devices\n"
          "  DIR/netlink     generic netlink, one netlink socket per connection\n"
          "Only one knoltd serves a directory. Talk to it with knoltctl -r DIR (or\n"
          "with knoltctl alone on the default directory).\n"
          "\n"
          "Wires to the host (each network binding's TAP or TUN is made in the\n"
          "network namespace NS, an `ip netns` name, when one is given):\n"
          "  --eth NAME        an Ethernet device NAME on a host TAP of that name; its MAC\n"
          "                    is MAC or derived from the name. Out-of-band VLAN tags go\n"
          "                    into the frame; received tags stay in band\n"
          "  --ip NAME         a raw-IP device NAME on a host TUN of that name\n"
          "  --lan-tun PATTERN each module device whose name matches the shell PATTERN\n"
          "                    when it registers gets a host TUN of its name: what the\n"
          "                    host sends there reaches the device's transmit, what the\n"
          "                    device hands to the stack reaches the host\n"
          "  --lan-tap PATTERN the same for Ethernet module devices on a host TAP: whole\n"
          "                    frames both ways\n"
          "  --bridge NAME:PORT[:PORT...]  a bridge device NAME over the devices PORT\n"
          "                    (made by earlier options): it learns, forwards and floods\n"
          "                    between them; --lan-tap NAME puts its own side on a host TAP\n"
          "  --tty NAME        a hosted tty served as device NAME; its far end is a pty\n"
          "                    whose slave is published as DIR/tty/NAME\n"
          "  --atm LINE        the hosted ATM line: DIR/atm/LINE carries {vpi, vci, SDU}\n"
          "                    both ways; ATM sockets open through DIR/dev/atmpvc\n"
          "A binding whose name is taken or whose namespace is missing stops knoltd\n"
          "at start (exit 1).\n"
          "\n"
          "The hosted kernel's own IPsec (its XFRM):\n"
          "  --xfrm NAME:IF_ID an XFRM interface device NAME with interface id IF_ID\n"
          "                    (1..4294967295): what it sends leaves encrypted by the\n"
          "                    states of that id, what they decrypt arrives on it\n"
          "  --addr ADDR/LEN,dev=NAME  an address of the kernel's own on device NAME:\n"
          "                    ESP and ESP-in-UDP (4500) sent to it are decrypted\n"
          "  --route PREFIX/LEN|default,dev=NAME  where the kernel sends what it\n"
          "                    encrypted (a raw-IP device; default: both families)\n"
          "  --xfrm-sa SPEC    a security association keyed by hand (as ip xfrm state\n"
          "                    add): if_id=N,src=A,dst=B,spi=N, then enc=NAME:HEX with\n"
          "                    auth=NAME:HEX:TRUNC, or aead=NAME:HEX:ICV; encap=SP:DP for\n"
          "                    ESP in UDP; out[=PREFIX/LEN] adds its outbound policy\n"
          "A malformed one stops knoltd at start (exit 1).\n"
          "\n"
          "The user manager's stand-in (for the per-user firewall):\n"
          "  --user ADDR=KEY:PROFILE  packets from the LAN host ADDR (IPv4) through a\n"
          "                    --lan-tun carry the user key KEY (1..65535), whose\n"
          "                    lookup gives PROFILE (0 none, 1 blocked, else the\n"
          "                    key of a set of the \"knolt_user\" device)\n"
          "\n"
          "  -r, --rundir DIR  serve in DIR (default: $KNOLT_RUNDIR, else /run/knolt as\n"
          "                    root and $XDG_RUNTIME_DIR/knolt otherwise); -r '' serves\n"
          "                    nothing\n"
          "  -h, --help        show this help\n");
}

// The hosted kernel's XFRM interfaces, addresses and routes from the
// options, made once the module and the wires are there.
struct KernelNet {
  // kernel_option appends an entry only after checking it: the name is not empty and fits
  // IFNAMSIZ, the id is 1..0xffffffff, and neither repeats one from an earlier entry.
  struct Xfrmi {
    std::string name;
    u32 if_id;
  };
  std::vector<Xfrmi> xfrmis;
  // Parsed but not yet applied; the devices they name may not exist until the wires are up.
  std::vector<platform::InetSpec> addrs, routes;
  std::vector<hostxfrm::SaSpec> sas;
  // Devices kernel_start has created so far. kernel_stop destroys exactly these, so a start that
  // failed halfway is undone without touching names that were never made.
  std::vector<net_device*> made;
};

// Parses one option and appends the result to k; the hosted kernel itself is not changed until
// kernel_start. Whatever is not one of the three names tested first is parsed as --xfrm, so the
// caller must pass only the four names it checks for. On false, *err holds the reason and k is
// unchanged.
bool kernel_option(const char* opt, const char* arg, KernelNet* k, const char** err) {
  platform::InetSpec spec;
  if (!strcmp(opt, "--xfrm-sa")) {
    // Static because *err keeps pointing into it after the return. A later --xfrm-sa may overwrite
    // it, so the message has to be printed before the next call.
    static std::string why;
    hostxfrm::SaSpec sa;
    if (!hostxfrm::parse_sa(arg, &sa, &why)) return *err = why.c_str(), false;
    k->sas.push_back(sa);
    return true;
  }
  if (!strcmp(opt, "--addr")) {
    if (!platform::inet_parse_addr(arg, &spec, err)) return false;
    k->addrs.push_back(spec);
    return true;
  }
  if (!strcmp(opt, "--route")) {
    if (!platform::inet_parse_route(arg, &spec, err)) return false;
    k->routes.push_back(spec);
    return true;
  }
  // The last colon splits the value, so a device name may contain colons itself: "a:b:7" gives the
  // name "a:b" and the id 7. A colon in first place would mean an empty name and is refused.
  const char* colon = strrchr(arg, ':');
  if (!colon || colon == arg) return *err = "expected NAME:IF_ID", false;
  const std::string name(arg, size_t(colon - arg));
  // IFNAMSIZ counts the terminating NUL, so the longest accepted name is one character shorter
  // than it.
  if (name.size() >= IFNAMSIZ) return *err = "device name too long", false;
  char* end = nullptr;
  // Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16.
  const unsigned long long id = strtoull(colon + 1, &end, 0);
  // Refuses an empty id, trailing characters, 0 and anything above 32 bits. Input too large for
  // strtoull comes back as its maximum and fails the same range test. The minus sign needs its own
  // test because strtoull negates modulo 2^64: "-18446744073709551615" would otherwise pass as 1.
  if (!colon[1] || *end || id == 0 || id > 0xffffffffull || colon[1] == '-') return *err = "bad interface id", false;
  // Names and ids must each be unique: after "x0:5", both "x0:6" and "x1:5" are refused.
  for (const auto& x : k->xfrmis)
    if (x.name == name || x.if_id == id) return *err = "name or interface id given twice", false;
  k->xfrmis.push_back({name, u32(id)});
  return true;
}

// Applies the parsed options in a fixed order: addresses, routes, interfaces, then security
// associations. It stops at the first failure with the reason in *err and does not roll back, so
// the caller must run kernel_stop after a false return as well as at shutdown.
bool kernel_start(KernelNet* k, std::string* err) {
  for (const auto& a : k->addrs)
    if (int r = platform::inet_addr_add(&init_net, a.family, a.addr, a.plen, a.dev)) {
      *err = std::string("--addr on ") + a.dev + ": " + strerror(-r);
      return false;
    }
  // The all-zero address of a default route, sized for IPv6 so that one buffer serves both
  // families.
  const u8 any[16] = {};
  for (const auto& r : k->routes)
    for (u16 family : {u16(2), u16(10)}) {
      // The loop runs once for IPv4 (2) and once for IPv6 (10). A route marked for both is added
      // in each pass; any other is added only in the pass of its own family, so an IPv6 prefix
      // skips the first pass and is added once.
      if (!r.both && r.family != family) continue;
      if (int e = platform::inet_route_add(&init_net, family, r.both ? any : r.addr, r.plen, r.dev)) {
        *err = std::string("--route via ") + r.dev + ": " + strerror(-e);
        return false;
      }
    }
  for (const auto& x : k->xfrmis) {
    // Receives the error code, since a null device pointer cannot carry one.
    int e = 0;
    net_device* dev = xfrmi_create(&init_net, x.name.c_str(), x.if_id, &e);
    if (!dev) {
      *err = "--xfrm " + x.name + ": " + strerror(-e);
      return false;
    }
    // Recorded at once, so that a failure on the next interface still leaves this one for
    // kernel_stop to destroy.
    k->made.push_back(dev);
  }
  for (const auto& sa : k->sas)
    if (int e = hostxfrm::install_sa(sa)) {
      // Enough for "0x", eight hex digits and the NUL.
      char spi[16];
      snprintf(spi, sizeof spi, "0x%x", sa.spi);
      *err = std::string("--xfrm-sa spi ") + spi + ": " + strerror(-e);
      return false;
    }
  return true;
}

// Works after a full, partial or failed kernel_start. Clearing the list keeps a second call from
// destroying the same devices twice. The flushes cover the whole of init_net, not just what the
// options added.
void kernel_stop(KernelNet* k) {
  for (net_device* dev : k->made) xfrmi_destroy(dev);
  k->made.clear();
  platform::inet_local_flush(&init_net);
  xfrm_net_flush(&init_net);
}

// Returns 2 so main can return its result directly. Status 2 means a malformed command line; a bad
// option value or a failed start gives 1.
int usage_error(const char* what, const char* arg) {
  fprintf(stderr, "knoltd: %s '%s'\n", what, arg);
  usage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rundir = hostsock::default_rundir();
  // Kept in command-line order, which matters to --bridge: its ports must come from earlier
  // options.
  std::vector<knoltwires::Spec> wires;
  KernelNet kernel;
  struct WireOpt {
    const char* opt;
    knoltwires::Kind kind;
  };
  static const WireOpt wire_opts[] = {{"--eth", knoltwires::Kind::eth},
                                      {"--ip", knoltwires::Kind::ip},
                                      {"--lan-tun", knoltwires::Kind::lantun},
                                      {"--lan-tap", knoltwires::Kind::lantap},
                                      {"--bridge", knoltwires::Kind::bridge},
                                      {"--tty", knoltwires::Kind::tty},
                                      {"--atm", knoltwires::Kind::atm}};
  // Options are handled left to right and the first bad one ends the program. No directory is
  // claimed and no module loaded yet, so these returns have nothing to undo. An option with a
  // value consumes the next argument too.
  for (int i = 1; i < argc; i++) {
    const WireOpt* w = nullptr;
    for (const auto& o : wire_opts)
      if (strcmp(argv[i], o.opt) == 0) w = &o;
    if (w) {
      if (i + 1 >= argc) return usage_error("no binding after", argv[i]);
      knoltwires::Spec spec;
      std::string err;
      if (!knoltwires::parse_spec(w->kind, argv[i + 1], &spec, &err)) {
        fprintf(stderr, "knoltd: %s %s: %s\n", argv[i], argv[i + 1], err.c_str());
        return 1;
      }
      wires.push_back(spec);
      i++;
      continue;
    }
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--user") == 0) {
      if (i + 1 >= argc) return usage_error("no user after", argv[i]);
      std::string err;
      // Users go straight to the user manager instead of a local list; it is connected to the
      // module only after loading.
      if (!knoltuserman::add_user(argv[i + 1], &err)) {
        fprintf(stderr, "knoltd: --user: %s\n", err.c_str());
        return 1;
      }
      i++;
      continue;
    }
    if (strcmp(argv[i], "--xfrm") == 0 || strcmp(argv[i], "--addr") == 0 || strcmp(argv[i], "--route") == 0 ||
        strcmp(argv[i], "--xfrm-sa") == 0) {
      if (i + 1 >= argc) return usage_error("no value after", argv[i]);
      const char* err = nullptr;
      if (!kernel_option(argv[i], argv[i + 1], &kernel, &err)) {
        fprintf(stderr, "knoltd: %s %s: %s\n", argv[i], argv[i + 1], err);
        return 1;
      }
      i++;
      continue;
    }
    if (strcmp(argv[i], "--rundir") == 0 || strcmp(argv[i], "-r") == 0) {
      if (i + 1 >= argc) return usage_error("no directory after", argv[i]);
      // A repeated option replaces the earlier directory, and an empty value leaves dir null
      // below, so no server is started.
      rundir = argv[++i];
    } else {
      return usage_error("unknown argument", argv[i]);
    }
  }
  // The run directory is taken before the module loads: a second knoltd
  // on a served directory goes without touching it.
  knoltd::RunDir* dir = nullptr;
  if (!rundir.empty()) {
    std::string err;
    dir = knoltd::rundir_claim(rundir, &err);
    if (!dir) {
      fprintf(stderr, "knoltd: cannot serve in %s: %s\n", rundir.c_str(), err.c_str());
      return 1;
    }
  }
  // Only this thread takes the stop signals: block them before any other
  // thread exists so every later thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The signals stay blocked until sigwait. One that arrives during startup remains pending, so
  // startup finishes and the shutdown follows immediately.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that goes away must not take the server with it.
  signal(SIGPIPE, SIG_IGN);

  // Set before init_module so that messages from loading are seen too.
  platform::log_to_stderr(true);
  // The module's wall clock is the host's: timestamps it sends (TWAMP, NTP
  // formats, receive stamps) must agree with its peers'.
  {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are widened to 64 bits before scaling: 2 s and 5 ns become 2000000005.
    platform::set_wall_clock_ns(u64(now.tv_sec) * 1000000000ull + u64(now.tv_nsec));
  }
  // The hosted kernel's own XFRM files come before the module.
  xfrm_proc_init();
  int r = init_module();
  // cleanup_module is not called here: as with any kernel module, an init that fails must undo its
  // own steps.
  if (r != 0) {
    platform::log_stderr_end_row();
    fprintf(stderr, "knoltd: loading the module failed (%d)\n", r);
    knoltd::rundir_release(dir);
    return 1;
  }
  // Needs the loaded module, so each later exit path unregisters before cleanup_module.
  knoltuserman::register_with_module();
  platform::realtime_start();
  {
    std::string err;
    // The run directory is passed along because ttys and the ATM line are published beneath it.
    if (!knoltwires::wires_start(wires, rundir, &err)) {
      platform::log_stderr_end_row();
      fprintf(stderr, "knoltd: %s\n", err.c_str());
      platform::realtime_stop();
      knoltuserman::unregister_from_module();
      cleanup_module();
      knoltd::rundir_release(dir);
      return 1;
    }
  }
  {
    std::string err;
    // Comes after the wires because addresses and routes refer to devices that the wire options
    // create. The failure path then takes everything down in reverse order of starting.
    if (!kernel_start(&kernel, &err)) {
      platform::log_stderr_end_row();
      fprintf(stderr, "knoltd: %s\n", err.c_str());
      kernel_stop(&kernel);
      knoltwires::wires_stop();
      platform::realtime_stop();
      knoltuserman::unregister_from_module();
      cleanup_module();
      knoltd::rundir_release(dir);
      return 1;
    }
  }
  knoltd::Server* server = nullptr;
  if (dir) {
    std::string err;
    // Started last, so clients find the wires, addresses and interfaces already in place.
    server = knoltd::server_start(dir, &err);
    if (!server) {
      platform::log_stderr_end_row();
      fprintf(stderr, "knoltd: cannot serve in %s: %s\n", rundir.c_str(), err.c_str());
      kernel_stop(&kernel);
      knoltwires::wires_stop();
      platform::realtime_stop();
      knoltuserman::unregister_from_module();
      cleanup_module();
      return 1;
    }
  }
  platform::log_stderr_end_row();
  if (dir)
    fprintf(stderr, "knoltd: running, serving %s\n", rundir.c_str());
  else
    fprintf(stderr, "knoltd: running, serving no run directory\n");

  int sig = 0;
  // The main thread sleeps here while other threads do the work. Taking the signal this way
  // instead of in a handler lets the shutdown below print, lock and free as ordinary code.
  sigwait(&stop, &sig);
  platform::log_stderr_end_row();
  fprintf(stderr, "knoltd: %s, shutting down\n", strsignal(sig));

  // Clients' files close before the module that serves them goes.
  knoltd::server_stop(server);
  // The kernel's XFRM interfaces go before the wires that mirror them.
  kernel_stop(&kernel);
  // The host's TAPs and TUNs go with the devices they carry.
  knoltwires::wires_stop();
  // The loop stops before the module unloads, so it cannot run module code that is being torn
  // down.
  platform::realtime_stop();
  knoltuserman::unregister_from_module();
  cleanup_module();
  xfrm_proc_exit();
  // kernel_stop flushed this once already; the second pass drops whatever XFRM state appeared
  // between that and the end of the unload, ahead of the count below.
  xfrm_net_flush(&init_net);
  // Counted only after all teardown, when remaining allocations are ones nobody freed. They are
  // reported, but the exit status stays 0.
  size_t live = platform::alloc_live_count();
  if (live) {
    platform::log_stderr_end_row();
    fprintf(stderr, "knoltd: %zu allocation(s) left after unload\n", live);
    platform::alloc_report_stderr();
  }
  return 0;
}
