/*
 * Moves latency samples of finished flows from the packet path to the reader of minor 0. The
 * callback that the ioctl installs on an interface's pipe takes a credit, fills an allocated
 * sample and pushes it on a shared list; the timer callback detaches that list, packs it into
 * tagged records and returns one credit per sample. Opening minor 0 arms the timer and adds the
 * credits, its release subtracts them, and the timer then removes itself on a tick that finds no
 * samples and a credit count of 0.
 */
#include "core/klatd.h"

#include <cstdint>
#include <cstring>

#include "connection/dsliface.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpflow.h"
#include "platform/chardev.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "support/ctimer.h"
#include "support/kmodcmd.h"

klatd_state klatd;

#if UINTPTR_MAX == 0xFFFFFFFFu
// Three words, 16 address bytes, two words and the flag make 37 bytes, padded to 40 on a 32-bit
// target.
static_assert(sizeof(klatd_sample) == 40);
#endif

namespace {

constexpr u8 KLATD_CLASS = 'F';

// Element sizes: a tag byte and the value.
constexpr u32 EL_U32 = 5;
constexpr u32 EL_IP4 = 5;
constexpr u32 EL_IP6 = 17;
constexpr u32 EL_U8 = 2;

// What one sample needs whole; a sample never starts in less room (a
// sample without host address needs 14 bytes too).
u32 sample_len(u32 family) {
  // IPv4 gives 10 + 5 + 4 = 19 bytes, IPv6 10 + 17 + 4 = 31.
  u32 addr = family == 2 ? EL_IP4 : family == 10 ? EL_IP6 : 0;
  return 2 * EL_U32 + addr + 2 * EL_U8;
}

kmodcmd_record* record(u8* buf) { return reinterpret_cast<kmodcmd_record*>(buf); }

// The class byte set once in klatd_init is not rewritten here, so it must lie outside the cleared
// bytes.
void clear_header(u8* buf) {
  memset(buf, 0, 8);
  buf[KMODCMD_OFF_DEV] = 0;
  kmodcmd_set_length(record(buf), 0);
  memset(buf + KMODCMD_OFF_WORD, 0, 4);
}

struct builder {
  u8* buf;
  u32 len;  // payload bytes so far

  u32 room() const { return KLATD_PAYLOAD_MAX - len; }
  // Writes the element whole or not at all, so len stays within KLATD_PAYLOAD_MAX and room()
  // cannot wrap.
  bool put(u8 tag, const void* v, u32 n) {
    if (1 + n > room()) return false;
    u8* p = buf + KMODCMD_HDRLEN + len;
    p[0] = tag;
    memcpy(p + 1, v, n);
    len += 1 + n;
    return true;
  }
  bool put_u32(u32 v) {
    u8 b[4];
    put_be32(b, v);
    return put(0, b, 4);
  }
  bool put_u8(u8 v) { return put(8, &v, 1); }
  void send() {
    kmodcmd_set_length(record(buf), len);
    kmodcmd_send(klatd.dev, 0, record(buf));
    clear_header(buf);
    len = 0;
  }
  void append(const klatd_sample& s) {
    if (room() < sample_len(s.family)) send();
    // Both latencies carry tag 0 and both single bytes below tag 8, so a reader tells them apart
    // by their order alone.
    put_u32(s.lan_latency);
    if (!put_u32(s.wan_latency)) return;
    if (s.family == 2 && !put(3, s.addr, 4)) return;
    if (s.family == 10 && !put(6, s.addr, 16)) return;
    if (!put_u8(u8(s.ifnum))) return;
    put_u8(s.flag ? 1 : 2);
  }
};

// One credit, never taking the count below 0: false when none is left.
bool take_credit() {
  int c = __atomic_load_n(&klatd.credits, __ATOMIC_RELAXED);
  // A failed exchange reloads c, so the test for a remaining credit sees the new count on each
  // try.
  do {
    if (c <= 0) return false;
  } while (!__atomic_compare_exchange_n(&klatd.credits, &c, c - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return true;
}

void give_credit() { __atomic_add_fetch(&klatd.credits, 1, __ATOMIC_ACQ_REL); }

void free_samples(klatd_sample* s) {
  while (s) {
    klatd_sample* next = s->next;
    kfree(s);
    s = next;
  }
}

int klatd_open(inode* i, file* f) {
  if (int err = kmodcmddev_open(klatd.dev, f)) return err;
  if (iminor(i) == 0) {
    ctimer_setup(&klatd.timer, CTIMER_FLAG_PERIODIC, 1, 1, klatd_timercb, klatd.buf);
    // Added, not stored: with two samples still out from an earlier reader the count goes from -2
    // to 126 and reaches 128 once they return.
    __atomic_add_fetch(&klatd.credits, KLATD_CREDITS, __ATOMIC_ACQ_REL);
  }
  return 0;
}

int klatd_release(kmodcmddev*, unsigned minor, inode*, file*) {
  if (minor == 0) __atomic_sub_fetch(&klatd.credits, KLATD_CREDITS, __ATOMIC_ACQ_REL);
  return 0;
}

// The device mutex, then knolt_mutex, so that the interface cannot go away
// while its pipe gets the callback: 0 or -ERESTARTSYS.
int lock_both() {
  if (mutex_lock_interruptible(&klatd.mutex)) return -ERESTARTSYS;
  if (mutex_lock_interruptible(&knolt_mutex)) {
    mutex_unlock(&klatd.mutex);
    return -ERESTARTSYS;
  }
  return 0;
}

void unlock_both() {
  mutex_unlock(&knolt_mutex);
  mutex_unlock(&klatd.mutex);
}

int klatd_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) {
  if (int err = lock_both()) return err;
  int result;
  // -EINVAL stands for an unknown command here and, from the enable and disable calls, for an
  // interface without a pipe.
  if (cmd != KLATD_IOC_ENABLE && cmd != KLATD_IOC_DISABLE)
    result = -EINVAL;
  else if (arg >= DSLIFACE_MAX || !dsliface_lookup(u32(arg)))
    result = -ESRCH;
  else if (cmd == KLATD_IOC_ENABLE)
    result = klatd_dsliface_flowlatency_enable(u32(arg));
  else
    result = klatd_dsliface_flowlatency_disable(u32(arg));
  unlock_both();
  return result;
}

const kmodcmddev_funcs klatd_kmodcmddev_funcs = {
    .open = klatd_open,
    .ioctl = klatd_ioctl,
    .command = nullptr,
    .release = klatd_release,
};

datapipe* pipe_of(u32 ifnum) {
  return dslinterface_get_pipe(dsliface_lookup(ifnum));
}

}  // namespace

int klatd_dsliface_flowlatency_enable(u32 ifnum) {
  datapipe* dp = pipe_of(ifnum);
  if (!dp) return -EINVAL;
  dp_set_flow_latency_callback(dp, klatd_flowlatency_cb, nullptr);
  return 0;
}

int klatd_dsliface_flowlatency_disable(u32 ifnum) {
  datapipe* dp = pipe_of(ifnum);
  if (!dp) return -EINVAL;
  dp_set_flow_latency_callback(dp, nullptr, nullptr);
  return 0;
}

void klatd_fill_sample(klatd_sample* s, const datapipe* dp, const datapipe_flow* flow) {
  u32 lan, wan, flag;
  dp_flow_hostaddr host;
  dp_get_flow_latency_data(flow, &lan, &wan, &host, &flag);
  s->ifnum = u32(dp->ifacenr);
  s->family = host.family;
  memcpy(s->addr, host.addr, sizeof(s->addr));
  // Units of 1024 ns: 10240 becomes 10, and anything under 1024 becomes 0.
  s->lan_latency = lan >> 10;
  s->wan_latency = wan >> 10;
  s->flag = flag ? 1 : 0;
}

void klatd_flowlatency_cb(datapipe* dp, void*, datapipe_flow* flow) {
  if (!take_credit()) return;
  auto* s = static_cast<klatd_sample*>(kmalloc(sizeof(klatd_sample), GFP_ATOMIC));
  if (!s) {
    give_credit();
    return;
  }
  klatd_fill_sample(s, dp, flow);
  s->next = __atomic_load_n(&klatd.samples, __ATOMIC_RELAXED);
  // A failed exchange stores the current head in s->next, so the loop needs no body; the release
  // order makes the filled fields visible to the timer's acquiring exchange.
  while (!__atomic_compare_exchange_n(&klatd.samples, &s->next, s, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
  }
}

void klatd_timercb(ctimer** handle, void* arg) {
  klatd_sample* list = __atomic_exchange_n(&klatd.samples, nullptr, __ATOMIC_ACQUIRE);
  if (!list) {
    // A negative count means a sample still between its credit and the list, so the timer stays
    // for it.
    if (__atomic_load_n(&klatd.credits, __ATOMIC_ACQUIRE) == 0) ctimer_unsetup_internal(handle, CTIMER_KIND_CTIMER);
    return;
  }
  builder b{static_cast<u8*>(arg), 0};
  while (list) {
    klatd_sample* next = list->next;
    b.append(*list);
    kfree(list);
    give_credit();
    list = next;
  }
  // The list was not empty, so at least one sample is left in the buffer at this point.
  b.send();
}

int klatd_init() {
  klatd.dev = nullptr;
  klatd.samples = nullptr;
  klatd.credits = 0;
  klatd.timer = nullptr;
  klatd.buf = static_cast<u8*>(kzalloc(KLATD_RECORD_LEN, GFP_KERNEL));
  if (!klatd.buf) return -ENOMEM;
  klatd.buf[KMODCMD_OFF_CODE] = KLATD_CLASS;
  mutex_init(&klatd.mutex);
  // Registered last, because an open can follow at once and needs the mutex and the buffer.
  klatd.dev = kmodcmddev_register("klatd", 2, &klatd_kmodcmddev_funcs);
  if (!klatd.dev) {
    kfree(klatd.buf);
    klatd.buf = nullptr;
    return -1;
  }
  return 0;
}

void klatd_exit() {
  // The timer goes first, since its callback uses the list and the buffer freed below.
  ctimer_free_internal(&klatd.timer, CTIMER_KIND_CTIMER);
  // Samples of the last second that no tick has taken.
  free_samples(__atomic_exchange_n(&klatd.samples, nullptr, __ATOMIC_ACQUIRE));
  kfree(klatd.buf);
  klatd.buf = nullptr;
  if (klatd.dev) kmodcmddev_unregister(klatd.dev);
  klatd.dev = nullptr;
}
