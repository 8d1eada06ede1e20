// Stand-in of the serial PPP channel until connection management is built
// (the chat-script dialer, its state reports and the async-HDLC framing of
// the serial channel replace this file). The discipline and its flow control
// are real: frames go to the tty as they are, with no HDLC framing, and each
// read of the tty is handed on as one frame.
#include <cstring>

#include "connection/ttychannel.h"
#include "datapipe/dpstandin_log.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

namespace {

// Carries frames between a tty and the driver table given at engine init, with one global channel
// for the one tty it serves. Outgoing frames are copied into a byte queue that flush_pending
// drains into the tty, at once from ttychannel_xmit and later from the tty's write wakeup. A frame
// that does not fit stops the sender until a wakeup finds the queue empty. Input skips the queue
// and goes straight to the driver. The discipline must be open on a tty before anything can be
// sent.
struct ttychannel {
  tty_struct* tty;  // null: no channel open
  u8 pending[TTYCHANNEL_MAX_PENDING];
  size_t npending;
  bool suspended;
  char* chatscript;
};

// Transmit, write_wakeup, open and close meet here.
DEFINE_SPINLOCK(chan_lock);
ttychannel chan;
const pppttydriver* driver;

// Under chan_lock: hands the tty what it takes.
void flush_pending() {
  // Needs an open channel, as the tty is used unchecked. With 1500 bytes queued and a tty that
  // takes 1000, the last 500 move to the front, the next write returns 0, and the wakeup bit stays
  // set for them.
  tty_struct* tty = chan.tty;
  while (chan.npending) {
    const int n = tty->ops->write(tty, chan.pending, int(chan.npending));
    if (n <= 0) break;
    memmove(chan.pending, chan.pending + n, chan.npending - size_t(n));
    chan.npending -= size_t(n);
  }
  if (chan.npending) set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  else clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
}

int ldisc_open(tty_struct* tty) {
  {
    SpinLockBh guard(&chan_lock);
    if (chan.tty) return -EBUSY;
  }
  // Runs with chan_lock released. The tty is published only after this succeeds, so a failure
  // leaves the channel closed.
  if (int err = knolt_ttyvcc_open()) return err;
  SpinLockBh guard(&chan_lock);
  chan.tty = tty;
  chan.npending = 0;
  chan.suspended = false;
  tty->disc_data = &chan;
  tty->receive_room = 65536;
  return 0;
}

void ldisc_close(tty_struct* tty) {
  {
    SpinLockBh guard(&chan_lock);
    // Closing a tty that does not own the channel must not disturb the one that does.
    if (chan.tty != tty) return;
    chan.tty = nullptr;
    chan.npending = 0;
    tty->disc_data = nullptr;
  }
  knolt_ttyvcc_close();
}

void ldisc_receive_buf(tty_struct*, const unsigned char* cp, const char*, int count) {
  if (count <= 0) return;
  sk_buff* skb = alloc_skb(unsigned(count), GFP_ATOMIC);
  if (!skb) return;
  memcpy(skb_put(skb, unsigned(count)), cp, size_t(count));
  if (driver && driver->receive_frame) driver->receive_frame(nullptr, skb);
  else kfree_skb(skb);
}

void ldisc_write_wakeup(tty_struct* tty) {
  bool resume = false;
  {
    SpinLockBh guard(&chan_lock);
    if (chan.tty != tty) return;
    flush_pending();
    // Clearing the flag under the lock gives one resume for each stop, however many wakeups
    // follow.
    resume = chan.suspended && !chan.npending;
    if (resume) chan.suspended = false;
  }
  // Called after the lock is dropped, because a driver that sends from here re-enters
  // ttychannel_xmit, which takes chan_lock.
  if (resume && driver && driver->xmit_resume) driver->xmit_resume(nullptr);
}

int ldisc_hangup(tty_struct*) { return 0; }

tty_ldisc_ops tezppp_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "tezppp",
    .num = N_TEZPPP,
    .flags = 0,
    .open = ldisc_open,
    .close = ldisc_close,
    .flush_buffer = nullptr,
    .read = nullptr,
    .write = nullptr,
    .ioctl = nullptr,
    .poll = nullptr,
    .hangup = ldisc_hangup,
    .receive_buf = ldisc_receive_buf,
    .write_wakeup = ldisc_write_wakeup,
    .owner = nullptr,
    .refcount = 0,
};

}  // namespace

int ttychannel_register_ldisc() {
  if (tty_register_ldisc(N_TEZPPP, &tezppp_ldisc)) {
    errmsg("ttychannel: can't register line discipline %d", N_TEZPPP);
    return -1;
  }
  return 0;
}

void ttychannel_unregister_ldisc() {
  tty_unregister_ldisc(N_TEZPPP);
  ttychannel_set_chatscript(nullptr, nullptr);
}

int ttychannel_engine_init(const pppttydriver* drv) {
  dp_standin_log("ttychannel_engine_init", nullptr, "%p", static_cast<const void*>(drv));
  // Only the pointer is kept, so the table must stay valid until engine exit.
  driver = drv;
  return 0;
}

void ttychannel_engine_exit() {
  dp_standin_log("ttychannel_engine_exit", nullptr, "%s", "");
  driver = nullptr;
}

int ttychannel_xmit(dslinterface* iface, sk_buff* skb) {
  bool suspend = false;
  {
    SpinLockBh guard(&chan_lock);
    if (!chan.tty) return -1;
    // Bytes still inside the tty count too: with 500 here, 1000 in the tty and a limit of 3200, a
    // 1700-byte frame just fits and one more byte is refused.
    const size_t queued = chan.npending + size_t(chan.tty->ops->chars_in_buffer ? chan.tty->ops->chars_in_buffer(chan.tty) : 0);
    if (queued + skb->len > TTYCHANNEL_MAX_PENDING || chan.npending + skb->len > sizeof chan.pending) {
      chan.suspended = suspend = true;
      // The queue here may be empty when the tty's own buffer is what is full, so the wakeup is
      // requested explicitly.
      set_bit(TTY_DO_WRITE_WAKEUP, &chan.tty->flags);
    } else {
      memcpy(chan.pending + chan.npending, skb->data, skb->len);
      chan.npending += skb->len;
      flush_pending();
    }
  }
  (void)iface;
  if (suspend) {
    if (driver && driver->xmit_suspend) driver->xmit_suspend(nullptr, skb);
    return 1;
  }
  kfree_skb(skb);
  return 0;
}

void ttychannel_receive(void* ctx, sk_buff* skb) {
  dp_standin_log("ttychannel_receive", nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}

int ttychannel_set_chatscript(const char* start, const char* end) {
  char* copy = nullptr;
  if (start && end && end >= start) {
    const size_t n = size_t(end - start);
    copy = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    // The old script is freed only after this check, so a failed allocation keeps it.
    if (!copy) {
      errmsg("malloc(%zu) failed", n + 1);
      return -ENOMEM;
    }
    memcpy(copy, start, n);
    copy[n] = 0;
  }
  kfree(chan.chatscript);
  chan.chatscript = copy;
  return 0;
}

const char* ttychannel_chatscript() { return chan.chatscript; }

void ttychannel_nolt_gone() {
  tty_struct* tty;
  {
    SpinLockBh guard(&chan_lock);
    // Read under the lock but hung up outside it, since ldisc_close takes chan_lock itself.
    tty = chan.tty;
  }
  if (tty) tty_vhangup(tty);
}
