/*
 * Wraps kernel allocation, logging, random numbers and one spin lock as plain functions and
 * publishes them through one constant table.
 */
#include "core/knolt_pppdpenv.h"

#include "core/knolt.h"

#include "platform/printk.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "platform/smp.h"
#include "support/xxxmsg.h"

DEFINE_SPINLOCK_ORDERED(ppp_lock, KNOLT_LOCK_DOMAIN, KNOLT_RANK_PPP);

namespace {

void* pppdp_malloc(size_t size) {
  // GFP_ATOMIC does not sleep, so this also works between enter_critical and leave_critical, where
  // a spin lock is held.
  void* p = kmalloc(size, GFP_ATOMIC);
  if (!p) errmsg("malloc(%zu) failed", size);
  return p;
}

void pppdp_free(void* p) { kfree(p); }

void pppdp_errprint(const char* text) { printk(KERN_ERR "knolt[%u]: %s\n", smp_processor_id(), text); }

// Debug text goes out at info level like info text.
void pppdp_infoprint(const char* text) {
  printk(KERN_INFO "knolt[%u]: %s\n", smp_processor_id(), text);
}

u32 pppdp_random() {
  u8 b[4];
  get_random_bytes(b, sizeof b);
  // Clearing the top bit keeps the result non-negative as an int: 0xFFFFFFFF becomes 0x7FFFFFFF.
  return get_be32(b) & 0x7FFFFFFFu;
}

int pppdp_enter_critical() {
  spin_lock_bh(&ppp_lock);
  return 0;
}

void pppdp_leave_critical() { spin_unlock_bh(&ppp_lock); }

}  // namespace

const pppdp_env pppdpenv = {
    pppdp_malloc,   pppdp_free,           pppdp_errprint,       pppdp_infoprint, pppdp_infoprint,
    pppdp_random,   pppdp_enter_critical, pppdp_leave_critical, nullptr,
};
