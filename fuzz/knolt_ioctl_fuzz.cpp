// Ioctls of the main device "knolt" as a hostile daemon makes them: command
// numbers from the registered table (or any number), arguments that point
// anywhere into an arena of mapped segments with holes between them, and
// signals pending while a command waits for the core mutex. Each input
// opens the device, runs its calls and closes it again, so the teardown
// runs after every input.
//
// Input: byte 0 the number of calls (1 + b % 4); per call 6 bytes
//   sel:  bit 6 a signal is pending when the call starts; bit 7 clear: a
//         row of the table, bits 0-5 and the next byte its index (modulo
//         the number of rows); bit 7 set: a raw number of type 'A'
//   idx:  the row index's low byte, or the raw number's nr
//   word: 4 bytes big-endian. A row that takes an address gets an offset
//         into the arena (wrapping over the segments and their holes), a
//         value row the word itself. A raw number takes its direction
//         from bits 29-31 and its size from bits 16-28, and its argument
//         is the arena address of the low 16 bits, or with bit 5 of sel
//         also set the low 16 bits themselves (a value row's number).
// then the arena's bytes: segment A (at most 2 KiB) at 0x10000, a hole,
// segment B (the rest) at 0x12000. Pointer words inside the records may
// point anywhere, holes included.
//
// Besides the command files' rows, two rows of this program's own keep the
// dispatcher's record paths busy while the table has few rows: a record
// with a configuration pointer deep-copied by the copy engine, and a record
// written back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/arena_fuzz.h"
#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "core/knolt.h"
#include "connection/dsliface.h"
#include "core/knolt_dev.h"
#include "core/knolt_ioctl_iface.h"
#include "platform/chardev.h"
#include "platform/ioctl.h"
#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/uaccess.h"

namespace {

int fuzz_config(target_ulong, u8* rec) {
  uptr cfg = to_uptr(get_be32(rec + 4));
  pppoefwconfig* copy = nullptr;
  int r = config_copystruct_from_user(QN4CFG_pppoefwconfig_struct, &cfg, &copy);
  config_freestruct(QN4CFG_pppoefwconfig_struct, &copy);
  return r ? -EFAULT : 0;
}

int fuzz_copyback(target_ulong, u8* rec) {
  for (unsigned i = 0; i < 12; i++) rec[i] = u8(rec[i] + 1);
  return 0;
}

const knolt_cmd fuzz_rows[] = {
    {_IOW('A', 250, 8), "FUZZ_CONFIG", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 1, {4}, fuzz_config},
    {_IOWR('A', 251, 12), "FUZZ_COPYBACK", KNOLT_CMD_UNLOCKED, KNOLT_ARG_RECORD, 12, KNOLT_CMD_COPYBACK, 0, {},
     fuzz_copyback},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (init_module() != 0) __builtin_trap();
    if (knolt_cmd_register(fuzz_rows, 2) != 0) __builtin_trap();
    return true;
  }();
  (void)ready;
  fuzzarena::Calls in;
  if (!fuzzarena::split(data, size, 4, &in)) return 0;
  const unsigned calls = in.n;
  const uint8_t* callbytes = in.bytes;
  const fuzzarena::Arena& arena = in.arena;
  platform::UserSpace& us = *arena.us;

  platform::devfile* f = nullptr;
  if (platform::dev_open("knolt", 0, O_RDWR | O_NONBLOCK, &f, &us) != 0) __builtin_trap();
  for (unsigned c = 0; c < calls; c++) {
    const uint8_t* p = callbytes + 6 * c;
    u32 word = get_be32(p + 2);
    u32 cmd, arg = word;
    unsigned rows = knolt_cmd_count();
    if ((p[0] & 0x80) || rows == 0) {
      cmd = (word & 0xffff0000u) | (u32('A') << 8) | p[1];
      arg = (p[0] & 0x20) ? (word & 0xffff) : arena.addr(word & 0xffff);
    } else {
      const knolt_cmd* row = knolt_cmd_at(((unsigned(p[0] & 0x3f) << 8) | p[1]) % rows);
      cmd = row->cmd;
      if (row->form != KNOLT_ARG_VALUE) arg = arena.addr(word);
    }
    if (p[0] & 0x40) platform::inject_signal();
    platform::dev_ioctl(f, cmd, arg);
    platform::clear_signal();
  }
  // The interfaces the calls made outlive the close, as the daemon's do:
  // they go here, so that every input meets none.
  for (u32 nr = 0; nr < KNOLT_MAX_IFACE; nr++)
    if (dsliface_lookup(nr)) platform::dev_ioctl(f, KNOLT_IOC_IFACE_DESTROY, nr);
  platform::dev_close(f);
  if (knolt_noforward() != 0) __builtin_trap();  // closing always leads back to the closed state
  // What the calls queued for the loop (the PCP announcements to send) runs
  // before the next input, which then starts from the same state.
  platform::run_pending();
  platform::log_clear();
  return 0;
}
