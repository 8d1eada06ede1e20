// The online check's /proc files "status" and "control" of each instance.
// Both instances' files show and change the pipe's one state.
#include <cstring>

#include "datapipe/dphelper.h"
#include "ipv4/onlinecheck.h"
#include "platform/errno.h"
#include "support/ctimer.h"

// Walks both strings together, folding ASCII letters only. Reaching the end of the word first is a
// match, reaching the end of the command first is not: "DIS" matches "disable", "disablex" does
// not.
bool command_matches(const char* word, const char* command) {
  if (!word || !*word) return false;
  for (; *word; word++, command++) {
    if (!*command) return false;
    char a = *word, b = *command;
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// "0x1F" gives 31, "010" gives 8, and "12ab" gives 12 because reading stops at the first character
// that is no digit of the base. A null word gives 0, so callers can't tell it from a typed 0.
u32 command_number(const char* word) {
  if (!word) return 0;
  u32 base = 10;
  if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word += 2;
  } else if (word[0] == '0') {
    base = 8;
  }
  u64 v = 0;
  for (; *word; word++) {
    const char c = *word;
    u32 d;
    if (c >= '0' && c <= '9')
      d = u32(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = u32(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = u32(c - 'A' + 10);
    else
      break;
    // Hex letters are decoded whatever the base, so this test is what ends a decimal or octal
    // number: in "08" the 8 is no octal digit and the result is 0.
    if (d >= base) break;
    v = v * base + d;
    // The value is at most 0xffffffff before each step, so even times 16 plus 15 it fits in 64
    // bits. Once clamped, further digits keep it at the limit.
    if (v > 0xffffffffu) v = 0xffffffffu;
  }
  return u32(v);
}

namespace {

// The cast is unchecked: the /proc callbacks must be registered with the instance's dpmod as their
// argument.
datapipe* dp_of(void* arg) { return static_cast<dpmod*>(arg)->dp; }

// Tells three cases apart: a pending timer shows its distance from the present, a handle that is
// set but not pending shows "now", and a null handle shows "off".
void show_timer(ctimer** handle, cprocfs_print_fn print, void* pctx) {
  if (ctimer_pending_internal(handle)) {
    const s32 end = ctimer_endsecs_internal(handle, CTIMER_KIND_DPTIMER);
    // Both times are widened to 64 bits before the subtraction, so it can't overflow. A future end
    // comes out negative: at second 100, a timer ending at 130 is passed on as -30.
    ctimer_show_timediff_secs(long(s64(s32(ctimer_elapsedsecs())) - s64(end)), print, pctx);
    print(pctx, "\n");
  } else if (READ_ONCE(*handle)) {
    print(pctx, "now\n");
  } else {
    print(pctx, "off\n");
  }
}

// The unsigned subtraction survives a wrap of the seconds counter: t = 0xfffffff0 and now = 0x10
// give 32. The signed cast turns a stamp slightly later than `now` into a small negative number
// instead of about four billion.
void show_since(u32 t, u32 now, cprocfs_print_fn print, void* pctx) {
  ctimer_show_timediff_secs(long(s32(now - t)), print, pctx);
  print(pctx, "\n");
}

}  // namespace

// Apart from the server list, the values are read one by one without a lock, so lines may come
// from slightly different moments. Without a state the file stays empty.
void onlinecheck_procfs_show_status(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = dp_of(arg);
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return;
  // Read once, so that the ages printed below refer to the same second. A packet sent or received
  // meanwhile can carry a later stamp, which show_since tolerates.
  const u32 now = ctimer_elapsedsecs();
  const u32 mode = st->offlinemode;
  print(pctx, "offlinemode      : %s\n", onlinecheck_offlinemode2str(mode));
  print(pctx, "checkmode        : %s\n", onlinecheck_checkmode2str(st->checkmode));
  print(pctx, "retry            : timebase %lu secs, nretry %u\n", (unsigned long)u32(st->timeoutbase),
        u32(st->nretry));
  print(pctx, "check interval   : %lu secs (for checkmode interval)\n", (unsigned long)u32(st->check_interval));
  print(pctx, "check delay      : %lu secs (for checkmode dpd)\n", (unsigned long)u32(st->check_delay));
  print(pctx, "disconnect_when_offline: %s\n", st->disconnect_when_offline ? "yes" : "no");
  print(pctx, "fallback lifetime: %lu secs\n", (unsigned long)u32(st->fallback_lifetime));
  print(pctx, "best timer       : ");
  show_timer(&st->best_timer, print, pctx);
  {
    // Held across the printing of the whole list: a commit on another processor could otherwise
    // free the entry being shown, and the comparison with `best` needs both to be stable.
    SpinLockBh g(&st->lock);
    for (const onlinecheck_dnsserver* e = st->servers; e; e = e->next) {
      if (onlinecheck_is_v4(e->addr)) {
        be32 a;
        memcpy(&a, e->addr + 12, 4);
        print(pctx, "dnsserver        : %s", ipaddr2str(a));
      } else {
        print(pctx, "dnsserver        : %s", ip6addr2str(e->addr));
      }
      // The reply count skips 0 when it wraps, so 0 reliably means that no reply ever came.
      if (e->replies)
        print(pctx, " %lu requests, %lu replies", (unsigned long)e->requests, (unsigned long)e->replies);
      else if (e->requests)
        print(pctx, " %lu requests, never got a reply", (unsigned long)e->requests);
      else
        print(pctx, " no requests sent");
      if (e->fallback) print(pctx, ", fallback");
      if (e == st->best) print(pctx, ", best");
      if (e->old) print(pctx, ", old");
      print(pctx, "\n");
    }
  }
  print(pctx, "dnsserver4_mode  : %s\n", onlinecheck_dnsserver_mode2str(st->dnsserver4_mode));
  print(pctx, "dnsserver6_mode  : %s\n", onlinecheck_dnsserver_mode2str(st->dnsserver6_mode));
  print(pctx, "module4          : %sattached\n", st->mod4 ? "" : "not ");
  print(pctx, "module6          : %sattached\n", st->mod6 ? "" : "not ");
  if (st->checkmode == onlinecheck_checkmode_dpd) print(pctx, "dpd checking     : %s\n", st->dpd_checking ? "yes" : "no");
  // Copied once, because a reset may zero the field between the test and the print. Zero means no
  // start time is recorded.
  if (const u32 t = st->start_check) {
    print(pctx, "start check time : ");
    show_since(t, now, print, pctx);
  }
  if (const u32 sc = st->sentcount)
    print(pctx, "sentcount        : %u\n", sc);
  else
    print(pctx, "sendcount        : check not running\n");
  // Uses the copy of the mode printed at the top, so these lines agree with the first one even if
  // the mode changes during the output.
  if (mode == onlinecheck_offlinemode_never) {
    print(pctx, "last snd time    : NA\n");
    print(pctx, "last rcv time    : NA\n");
  } else {
    print(pctx, "last snd time    : ");
    show_since(st->last_snd, now, print, pctx);
    print(pctx, "last rcv time    : ");
    show_since(st->last_rcv, now, print, pctx);
  }
  print(pctx, "timer            : ");
  show_timer(&st->check_timer, print, pctx);
  print(pctx, "# checks         : %lu\n", (unsigned long)u32(st->sweeps));
  print(pctx, "status           : %s\n", onlinecheck_status2str(st->status));
}

void onlinecheck_procfs_controlhelp(void*, cprocfs_print_fn print, void* pctx) {
  static const char* const kHelp[] = {
      "you can abbreviate the commands:\n",
      "   never|disable                 - disable module\n",
      "   auto|enable                   - enable module, offline only when got answer\n",
      "   always                        - enable module\n",
      "   disconnect_when_offline (0|1) - disconnect when offline\n",
      "   interval [seconds]            - switch to interval mode, set/reset check interval\n",
      "   dpd [seconds]                 - switch to dpd mode, set/reset check delay\n",
      "   debugdpd (0|1)                - debug dpd (don't set lastrcvtime)\n",
      "   retry [seconds [nretry]]      - set/reset retry parameter\n",
      "   markold (0|4|6)               - mark dnsservers as old\n",
      "   add <address> ...             - add dnsserver(s)\n",
      "   commit                        - remove old dnsservers\n",
      "   dnnsserver4_mode (disabled|provider|public|both)) - set using dns4 server\n",
      "   dnnsserver6_mode (disabled|provider|public|both)) - set using dns6 server\n",
      "   reset                         - reset timer\n",
      "   trigger                       - trigger check in one second\n",
      "   fallbacklifetime [seconds]    - lifetime for fallback dns server\n",
  };
  for (const char* line : kHelp) print(pctx, "%s", line);
}

namespace {

// Synonyms such as never and disable have their own values and are joined in the switch. The
// underscore in auto_ avoids the C++ keyword.
enum class Cmd {
  never, disable, auto_, enable, always, disconnect_when_offline, interval, dpd, retry, markold, add, commit,
  dns4mode, dns6mode, reset, trigger, fallbacklifetime,
};
struct cmd_entry {
  const char* name;
  Cmd cmd;
};
// Table order decides what an abbreviation selects.
constexpr cmd_entry kCommands[] = {
    {"never", Cmd::never},
    {"disable", Cmd::disable},
    {"auto", Cmd::auto_},
    {"enable", Cmd::enable},
    {"always", Cmd::always},
    {"disconnect_when_offline", Cmd::disconnect_when_offline},
    {"interval", Cmd::interval},
    {"dpd", Cmd::dpd},
    {"retry", Cmd::retry},
    {"markold", Cmd::markold},
    {"add", Cmd::add},
    {"commit", Cmd::commit},
    {"dnnsserver4_mode", Cmd::dns4mode},
    {"dnnsserver6_mode", Cmd::dns6mode},
    {"reset", Cmd::reset},
    {"trigger", Cmd::trigger},
    {"fallbacklifetime", Cmd::fallbacklifetime},
};

// The index of the matching name is stored as the mode, so the order of kModes must follow the
// numeric values of the mode constants. The first match wins: "p" selects provider (1), "pu"
// selects public (2). A missing or unknown word leaves the mode as it was.
void set_dnsserver_mode(dp_lockless<u32>* slot, int argc, char** argv) {
  if (argc < 2) return;
  static const char* const kModes[] = {"disabled", "provider", "public", "both"};
  for (u32 m = 0; m < 4; m++)
    if (command_matches(argv[1], kModes[m])) {
      *slot = m;
      return;
    }
}

}  // namespace

// Returns -EINVAL without a state, without a command or for an unreadable address, -EBADR for an
// unknown command, and otherwise 0.
int onlinecheck_procfs_control(void* arg, int argc, char** argv) {
  datapipe* dp = dp_of(arg);
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st || argc < 1) return -EINVAL;
  const cmd_entry* c = nullptr;
  // The first match wins: "d" and "dis" select disable, "disc" selects disconnect_when_offline,
  // "re" selects retry and "res" reset. A new entry placed early can change what existing
  // abbreviations do.
  for (const cmd_entry& e : kCommands)
    if (command_matches(argv[0], e.name)) {
      c = &e;
      break;
    }
  if (!c) {
    dp_debugmsg(dp, "%s: unsupported command '%s'", __func__, argv[0]);
    return -EBADR;
  }
  // A missing argument reads as 0, which the cases below turn into a default or an "off".
  const auto num = [&](int i) { return i < argc ? command_number(argv[i]) : 0u; };
  switch (c->cmd) {
    case Cmd::never:
    case Cmd::disable:
      onlinecheck_set_offlinemode(dp, onlinecheck_offlinemode_never);
      break;
    case Cmd::auto_:
    case Cmd::enable:
      onlinecheck_set_offlinemode(dp, onlinecheck_offlinemode_auto);
      break;
    case Cmd::always:
      onlinecheck_set_offlinemode(dp, onlinecheck_offlinemode_always);
      break;
    case Cmd::disconnect_when_offline:
      // Stores 1 for a nonzero number. A word without digits, such as "yes", reads as 0 and turns
      // it off.
      st->disconnect_when_offline = num(1) ? 1 : 0;
      break;
    case Cmd::interval:
      // Without an argument the stored interval stays; an explicit 0 restores 60. It is stored
      // before the mode switch, which may go straight on to the check timer.
      if (argc > 1) st->check_interval = num(1) ? num(1) : 60;
      if (st->checkmode == onlinecheck_checkmode_dpd) onlinecheck_set_checkmode(dp, onlinecheck_checkmode_interval);
      break;
    case Cmd::dpd:
      // Same pattern as interval: "dpd" alone keeps the delay, "dpd 0" restores 5.
      if (argc > 1) st->check_delay = num(1) ? num(1) : 5;
      if (st->checkmode == onlinecheck_checkmode_interval) onlinecheck_set_checkmode(dp, onlinecheck_checkmode_dpd);
      break;
    case Cmd::retry:
      // Unlike interval and dpd, missing arguments reset the values: "retry" gives 5 and 4, "retry
      // 10" gives 10 and 4.
      st->timeoutbase = num(1) ? num(1) : 5;
      st->nretry = num(2) ? num(2) : 4;
      break;
    case Cmd::markold:
      // Touches fallback servers only. With markold, add and commit in this order the owner
      // replaces the list while servers named again keep their entries.
      dp_onlinecheck_dnsservers_mark_old(dp, num(1), 1);
      break;
    case Cmd::add:
      for (int i = 1; i < argc; i++) {
        be32 a4;
        u8 a6[16];
        // IPv4 is tried first, then IPv6. Servers added here count as fallback servers.
        if (str2ipaddr(argv[i], &a4) == 0) {
          dp_onlinecheck_dnservers_add_v4(dp, a4, 1);
        } else if (str2in6_addr(argv[i], a6) == 0) {
          dp_onlinecheck_dnservers_add_v6(dp, a6, 1);
        } else {
          dp_debugmsg(dp, "%s: add: '%s' is no ip or ip6 address", __func__, argv[i]);
          // Stops at the first bad word; the addresses before it stay in the list.
          return -EINVAL;
        }
      }
      break;
    case Cmd::commit:
      dp_onlinecheck_dnservers_commit(dp);
      break;
    case Cmd::dns4mode:
      set_dnsserver_mode(&st->dnsserver4_mode, argc, argv);
      break;
    case Cmd::dns6mode:
      set_dnsserver_mode(&st->dnsserver6_mode, argc, argv);
      break;
    case Cmd::reset:
      dp_onlinecheck_reset(dp);
      break;
    case Cmd::trigger:
      dp_onlinecheck_trigger(dp);
      break;
    case Cmd::fallbacklifetime:
      // Without a number this passes 0, which selects the default lifetime.
      onlinecheck_set_fallback_lifetime(dp, num(1));
      break;
  }
  return 0;
}
