// Hostile chat scripts into the serial channel's parser, then run against a
// hostile modem.
//
// Input: two bytes of script length, the script (lines separated by NUL
// bytes, not necessarily closed by one: the parser gets exactly these
// bytes in a buffer of their size), then operations until the end: a byte
// below 0x80 hands the next (b & 63) + 1 bytes to the tty as modem input
// (bit 6: with a receive error on the last byte), 0x80-0xBF moves the clock
// by (b & 63) * 100 ms, 0xC0-0xDF gives the tty (b & 31) * 8 bytes of room
// and wakes the writer, 0xE0-0xEF asks the line to disconnect, 0xF0-0xFF
// dials again. The tty is then closed: nothing may be left allocated and
// no timer, tasklet or work item may stay queued.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connection/ttychannel.h"
#include "core/knolt.h"
#include "core/knolt_vcc.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "ppp/pppchannel.h"
#include "ppp/pppdp.h"
#include "support/ctimer.h"

namespace {

long room;
int w_write(tty_struct*, const unsigned char*, int n) {
  const int k = int(n < room ? n : room);
  room -= k;
  return k;
}
int w_room(tty_struct*) { return int(room); }
const tty_operations kOps = {w_write, w_room, nullptr, nullptr, nullptr, nullptr, nullptr};
tty_driver wire = {"wire", "ttyFZ", 0, &kOps};

int o_connected(void*, void*) { return -1; }
void o_failed(void*, void*, int, const char*) {}
void o_closed(void*, int) {}

const pppttydriver kDriver = {
    [](void*, sk_buff* skb) {
      kfree_skb(skb);
      return 0;
    },
    [](void*, sk_buff*) {},
    [](void*) {},
    [](void*, sk_buff* skb) { kfree_skb(skb); },
    [](void*) { return 0; },
};

void dial() {
  ttychannel_engine.connect("", "", 0, nullptr, o_connected, o_failed, o_closed);
  platform::run_pending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    if (ctimer_kernel_init() || PPPDP_init(1, nullptr, &pppdpenv)) __builtin_trap();
    return true;
  }();
  (void)once;
  if (size < 2) return 0;
  size_t len = size_t(data[0]) << 8 | data[1];
  if (len > size - 2) len = size - 2;
  const u64 serial = platform::alloc_serial();
  room = 1L << 20;

  static platform::UserSpace us;
  static const u32 arg = us.map_anywhere(16);
  platform::UserSpaceScope scope(&us);
  if (ttychannel_register_ldisc()) __builtin_trap();
  // The discipline's open attaches the core's tty slot: one is designated.
  knolt_vcc_table_init();
  {
    MutexGuard g(&knolt_vcc_mutex);
    if (knolt_vcc_alloc("tty", 12, 0, 0) != 0) __builtin_trap();
    knolt.tty_vcc = &knolt.vccs[0];
  }
  ttychannel_engine.init(const_cast<pppttydriver*>(&kDriver));
  tty_struct* tty = platform::tty_create("ttyFZ0", &wire, nullptr);
  const u8 disc[4] = {0, 0, 0, N_TEZPPP};
  us.poke(uptr{arg}, disc, 4);
  if (platform::tty_ioctl(tty, nullptr, TIOCSETD, arg)) __builtin_trap();

  // The script in a buffer of exactly its size: a read past it is caught.
  char* script = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
  if (len) memcpy(script, data + 2, len);
  ttychannel_set_chatscript(script, script + len);
  kfree(script);
  dial();

  size_t pos = 2 + len;
  while (pos < size) {
    const u8 op = data[pos++];
    if (op < 0x80) {
      size_t n = (op & 63) + 1;
      if (n > size - pos) n = size - pos;
      char flags[64] = {};
      if ((op & 0x40) && n) flags[n - 1] = TTY_PARITY;
      platform::tty_receive(tty, data + pos, flags, int(n));
      pos += n;
      platform::run_pending();
    } else if (op < 0xC0) {
      platform::advance(u64(op & 63) * 100);
      platform::run_pending();
    } else if (op < 0xE0) {
      room = (op & 31) * 8;
      tty_wakeup(tty);
      platform::run_pending();
    } else if (op < 0xF0) {
      if (tty->ldisc && tty->ldisc->ops->ioctl) tty->ldisc->ops->ioctl(tty, nullptr, TTYCHANNEL_IOC_DISCONNECT, 0);
      platform::run_pending();
    } else {
      if (tty->ldisc && tty->ldisc->ops->read) tty->ldisc->ops->read(tty, nullptr, uptr{arg}, 16);
      dial();
    }
  }
  platform::tty_free(tty);
  platform::run_pending();
  ttychannel_set_chatscript(nullptr, nullptr);
  ttychannel_unregister_ldisc();
  {
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_free(&knolt.vccs[0]);
  }
  knolt_vcc_table_exit();
  platform::run_pending();
  if (platform::alloc_live_count_since(serial) != 0) __builtin_trap();
  return 0;
}
