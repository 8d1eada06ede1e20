// The core's side devices as a hostile daemon uses them: "knolt_user",
// "knolt_misc", "kvpnd" (ioctls and written records) and the ATM socket
// hook, with arguments pointing anywhere into an arena of mapped segments
// with holes between them, and signals pending while a call waits for the
// core mutex. Each input opens the devices and closes them again, so their
// teardown runs after every input.
//
// Input: byte 0 the number of calls (1 + b % 8); per call 6 bytes
//   sel:  bits 0-1 the device (user, misc, kvpnd, ATM socket); bit 6 a
//         signal is pending; bit 5 (kvpnd) a written record instead of an
//         ioctl, of 20 + word % 1005 bytes from the arena
//   idx:  the command (modulo the device's numbers; past them a raw number
//         of the device's type with this nr)
//   word: 4 bytes big-endian: an offset into the arena for an address, or
//         the value itself for a value command
// then the arena's bytes: segment A (at most 2 KiB) at 0x10000, a hole,
// segment B (the rest) at 0x12000.
#include <cstddef>
#include <cstdint>

#include "fuzz/arena_fuzz.h"
#include "core/knolt.h"
#include "core/knolt_ioctl_vcc.h"
#include "core/knolt_userdev.h"
#include "core/kvpnd.h"
#include "platform/atm.h"
#include "platform/chardev.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/uaccess.h"

namespace {

struct Cmd {
  u32 cmd;
  bool value;
};
const Cmd user_cmds[] = {{KNOLT_USER_IOC_DELETE_ALL, true}, {KNOLT_USER_IOC_ADD_SET, false}};
const Cmd misc_cmds[] = {{KNOLT_MISC_IOC_VPN_ROUTE_CHECK, false}};
const Cmd vpnd_cmds[] = {{KVPND_IOC_CONFIG, false},   {KVPND_IOC_DISABLE_ALL, true}, {KVPND_IOC_ENABLE_ALL, true},
                         {KVPND_IOC_DNS4, false},     {KVPND_IOC_DNS6, false},       {KVPND_IOC_ENDPOINT, false},
                         {KVPND_IOC_WG_MTU, true},    {KVPND_IOC_GET_MTUS, false},   {KVPND_IOC_KILLSWITCH, false},
                         {KVPND_IOC_IPSECBRIDGES, false}};
const Cmd atm_cmds[] = {{KNOLT_ATM_IOC_ATTACH, false}, {KNOLT_ATM_IOC_MPOA, true}};
struct Table {
  const Cmd* cmds;
  unsigned n;
  u8 type;
};
const Table tables[] = {{user_cmds, 2, 'B'}, {misc_cmds, 1, 'D'}, {vpnd_cmds, 10, 'A'}, {atm_cmds, 2, 'A'}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::AtmLine* line = [] {
    if (init_module() != 0) __builtin_trap();
    return platform::atm_line_open(1, 40, 1600);
  }();
  fuzzarena::Calls in;
  if (!fuzzarena::split(data, size, 8, &in)) return 0;
  const unsigned calls = in.n;
  const uint8_t* callbytes = in.bytes;
  const fuzzarena::Arena& arena = in.arena;
  platform::UserSpace& us = *arena.us;

  platform::devfile* f[3] = {};
  const char* names[3] = {"knolt_user", "knolt_misc", "kvpnd"};
  for (int d = 0; d < 3; d++)
    if (platform::dev_open(names[d], 0, O_RDWR | O_NONBLOCK, &f[d], &us) != 0) __builtin_trap();
  // A slot for the ATM attach to find.
  {
    KnoltVccLock l;
    knolt_vcc_alloc("fuzz", 4, 0, 0);
  }
  for (unsigned c = 0; c < calls; c++) {
    const uint8_t* p = callbytes + 6 * c;
    const unsigned dev = p[0] & 3;
    const u32 word = get_be32(p + 2);
    const Table& t = tables[dev];
    u32 cmd, arg;
    if (p[1] < t.n) {
      cmd = t.cmds[p[1]].cmd;
      arg = t.cmds[p[1]].value ? word : arena.addr(word);
    } else {
      cmd = (word & 0xffff0000u) | (u32(t.type) << 8) | p[1];
      arg = arena.addr(word & 0xffff);
    }
    if (p[0] & 0x40) platform::inject_signal();
    if (dev == 2 && (p[0] & 0x20)) {
      platform::dev_write(f[2], uptr{arena.addr(word)}, 20 + word % 1005);
    } else if (dev == 3) {
      platform::UserSpaceScope s(&us);
      platform::atm_socket_ioctl(platform::atm_line_socket(line), cmd, arg);
    } else {
      platform::dev_ioctl(f[dev], cmd, arg);
    }
    platform::clear_signal();
  }
  for (platform::devfile* d : f) platform::dev_close(d);
  {
    KnoltVccLock l;
    for (knolt_vcc& v : knolt.vccs) knolt_vcc_free(&v);
  }
  if (knolt_user_table_capacity() != 0) __builtin_trap();  // closing the user device empties the table
  platform::log_clear();
  return 0;
}
