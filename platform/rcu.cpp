#include "platform/rcu.h"

#include <mutex>

#include "platform/printk.h"
#include "platform/smp.h"

namespace {

struct Pending {
  rcu_head* head;
  platform::SectionsSnapshot at;
};

// Queued callbacks in queueing order with the sections running when each
// was queued. A plain host mutex: call_rcu may come from any context.
std::mutex queue_mutex;
// Fixed room keeps call_rcu from allocating; a full queue waits a grace
// period in the caller's place, which is only allowed where it may sleep.
constexpr size_t kMaxPending = 4096;
Pending queue[kMaxPending];
size_t queue_head;
size_t queue_len;

void run_one(rcu_head* h) {
  platform::SoftirqScope soft;
  h->func(h);
}

}  // namespace

void platform::rcu_read_unlock_unbalanced() { panic("rcu_read_unlock: not inside rcu_read_lock\n"); }

void rcu_read_lock_bh() {
  local_bh_disable();
  rcu_read_lock();
}

void rcu_read_unlock_bh() {
  rcu_read_unlock();
  local_bh_enable();
}

void synchronize_rcu() {
  platform::might_sleep_check("synchronize_rcu", __FILE__, __LINE__);
  platform::wait_for_running_sections();
}

void synchronize_net() {
  platform::might_sleep_check("synchronize_net", __FILE__, __LINE__);
  platform::wait_for_running_sections();
}

void call_rcu(rcu_head* head, void (*func)(rcu_head*)) {
  head->func = func;
  head->next = nullptr;
  platform::SectionsSnapshot at = platform::sections_snapshot();
  std::lock_guard<std::mutex> g(queue_mutex);
  if (queue_len == kMaxPending) panic("call_rcu: more than %zu callbacks waiting\n", kMaxPending);
  queue[(queue_head + queue_len) % kMaxPending] = {head, at};
  queue_len++;
}

void rcu_barrier() {
  platform::might_sleep_check("rcu_barrier", __FILE__, __LINE__);
  size_t n;
  {
    std::lock_guard<std::mutex> g(queue_mutex);
    n = queue_len;
  }
  // Every section that ran when one of these was queued and still runs now
  // is running now.
  platform::wait_for_running_sections();
  for (; n; n--) {
    rcu_head* h;
    {
      std::lock_guard<std::mutex> g(queue_mutex);
      if (!queue_len) break;
      h = queue[queue_head].head;
      queue_head = (queue_head + 1) % kMaxPending;
      queue_len--;
    }
    run_one(h);
  }
}

namespace platform {

u64 rcu_process_callbacks() {
  u64 ran = 0;
  for (;;) {
    rcu_head* h;
    {
      std::lock_guard<std::mutex> g(queue_mutex);
      // In order: a later callback's grace period never ends before an
      // earlier one's.
      if (!queue_len || !sections_passed(queue[queue_head].at)) break;
      h = queue[queue_head].head;
      queue_head = (queue_head + 1) % kMaxPending;
      queue_len--;
    }
    run_one(h);
    ran++;
  }
  return ran;
}

size_t rcu_discard_callbacks() {
  std::lock_guard<std::mutex> g(queue_mutex);
  size_t n = queue_len;
  queue_head = queue_len = 0;
  return n;
}

}  // namespace platform
