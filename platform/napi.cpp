// NAPI and the NET_RX softirq: per-processor poll lists, the backlog that
// netif_rx feeds, and the softirq that polls each scheduled context with
// its weight.
#include <mutex>

#include "platform/netdev_internal.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/smp.h"
#include "platform/time.h"
#include "platform/wait.h"

namespace {

constexpr int kOnActionList = -2;  // poll_cpu of a context a running softirq holds

// One processor's receive state. The poll list (head, tail) is guarded by napi_lock, the packet
// queue by its own lock. The backlog is a context without a device whose poll function drains that
// queue, so netif_rx traffic is scheduled like any driver's.
struct RxSoftnet {
  napi_struct* head = nullptr;
  napi_struct* tail = nullptr;
  sk_buff_head input_pkt_queue;
  napi_struct backlog;
  tasklet_struct tasklet;
};

// One lock for all poll lists: a context may be completed or deleted from
// another processor than the one whose list holds it.
std::mutex napi_lock;
std::atomic<u32> backlog_dropped{0};
wait_queue_head_t napi_wait;  // a context stopped being scheduled

void net_rx_action(unsigned long cpu);
int process_backlog(napi_struct* napi, int quota);

// Set up on first use, so whichever caller comes first finds the queues, backlogs and tasklets
// ready.
RxSoftnet* rx_softnet() {
  static RxSoftnet sd[NR_CPUS];
  static std::once_flag once;
  std::call_once(once, [] {
    for (unsigned i = 0; i < NR_CPUS; i++) {
      skb_queue_head_init(&sd[i].input_pkt_queue);
      sd[i].backlog.weight = NAPI_POLL_WEIGHT;
      sd[i].backlog.poll = process_backlog;
      sd[i].backlog.poll_cpu = -1;
      tasklet_init(&sd[i].tasklet, net_rx_action, i);
    }
  });
  return sd;
}

// The caller holds napi_lock, and the context must be on no list: its poll_next is overwritten.
void list_add_tail_locked(RxSoftnet& sd, napi_struct* n, int cpu) {
  n->poll_next = nullptr;
  n->poll_cpu = cpu;
  if (sd.tail)
    sd.tail->poll_next = n;
  else
    sd.head = n;
  sd.tail = n;
}

// The caller holds napi_lock. A negative poll_cpu means that no processor's list holds the
// context, so there is nothing to unlink. Removing B from A, B makes A the tail.
void list_del_locked(napi_struct* n) {
  if (n->poll_cpu < 0) return;
  RxSoftnet& sd = rx_softnet()[n->poll_cpu];
  napi_struct* prev = nullptr;
  for (napi_struct* p = sd.head; p; prev = p, p = p->poll_next) {
    if (p != n) continue;
    if (prev)
      prev->poll_next = n->poll_next;
    else
      sd.head = n->poll_next;
    if (sd.tail == n) sd.tail = prev;
    break;
  }
  n->poll_next = nullptr;
  n->poll_cpu = -1;
}

// The caller must have set NAPI_STATE_SCHED itself. That ownership is what keeps a context from
// being linked twice.
void napi_schedule_on(napi_struct* n, unsigned cpu) {
  RxSoftnet& sd = rx_softnet()[cpu];
  {
    std::lock_guard<std::mutex> g(napi_lock);
    list_add_tail_locked(sd, n, int(cpu));
  }
  tasklet_schedule(&sd.tasklet);
}

// From here on another processor may schedule the context, and a waiting napi_disable can take the
// bit.
void clear_sched(napi_struct* n) {
  // A full barrier: what the poll did is seen by whoever schedules next.
  test_and_clear_bit(NAPI_STATE_SCHED, &n->state);
  wake_up_all(&napi_wait);
}

// Takes the whole poll list, then polls its contexts one by one without napi_lock until the list
// or the budget is used up. What is left goes back to the list, and the tasklet is scheduled again
// if the list is not empty.
void net_rx_action(unsigned long cpu) {
  RxSoftnet& sd = rx_softnet()[cpu];
  napi_struct* list;
  {
    std::lock_guard<std::mutex> g(napi_lock);
    list = sd.head;
    sd.head = sd.tail = nullptr;
    for (napi_struct* n = list; n; n = n->poll_next) n->poll_cpu = kOnActionList;
  }
  napi_struct* repoll_head = nullptr;
  napi_struct** repoll_tail = &repoll_head;
  int budget = NETDEV_BUDGET;
  while (list && budget > 0) {
    napi_struct* n = list;
    {
      std::lock_guard<std::mutex> g(napi_lock);
      list = n->poll_next;
      n->poll_next = nullptr;
      // Off every list during its poll: a completion inside the poll finds nothing to unlink, and
      // the context can then be scheduled again at once, here or on another processor.
      n->poll_cpu = -1;
    }
    int weight = n->weight;
    int work = 0;
    // With the bit clear the context is no longer scheduled. It is not polled, and its work of 0
    // drops it below.
    if (test_bit(NAPI_STATE_SCHED, &n->state)) work = n->poll(n, weight);
    static std::atomic<bool> warned{false};
    if (work > weight && !warned.exchange(true)) {
      printk(KERN_ERR "napi poll %ps returned %d, more than its weight %d\n",
                  reinterpret_cast<void*>(n->poll), work, weight);
    }
    // With a budget of 300 and full weights of 64, the fifth poll brings it to -20 and ends the
    // loop.
    budget -= work;
    // By the NAPI rule a poll that did less than its weight has completed the context itself. It
    // may already be on a list again, so it is not touched here.
    if (work < weight) continue;
    // The whole weight used: more work waits. A context being disabled is
    // completed instead, so that the disable can finish.
    if (napi_disable_pending(n)) {
      clear_sched(n);
      continue;
    }
    std::lock_guard<std::mutex> g(napi_lock);
    n->poll_cpu = kOnActionList;
    *repoll_tail = n;
    repoll_tail = &n->poll_next;
  }
  bool again;
  {
    std::lock_guard<std::mutex> g(napi_lock);
    // Contexts not reached go before those that used their whole weight, so a busy one cannot keep
    // the others from their turn.
    for (napi_struct* n = list; n;) {
      napi_struct* next = n->poll_next;
      list_add_tail_locked(sd, n, int(cpu));
      n = next;
    }
    for (napi_struct* n = repoll_head; n;) {
      napi_struct* next = n->poll_next;
      list_add_tail_locked(sd, n, int(cpu));
      n = next;
    }
    again = sd.head != nullptr;
  }
  if (again) tasklet_schedule(&sd.tasklet);
}

// Finds its processor by comparing addresses, so it must be given one of the backlog contexts.
// Returning the full quota leaves the context scheduled for another round.
int process_backlog(napi_struct* napi, int quota) {
  RxSoftnet* all = rx_softnet();
  RxSoftnet* sd = all;
  while (&sd->backlog != napi) sd++;
  int work = 0;
  for (;;) {
    sk_buff* skb;
    while (work < quota && (skb = skb_dequeue(&sd->input_pkt_queue))) {
      rcu_read_lock();
      platform::__netif_receive_skb(skb);
      rcu_read_unlock();
      work++;
    }
    if (work >= quota) return work;
    unsigned long flags;
    // Emptiness is checked and the bit cleared under the queue lock, which netif_rx takes to add a
    // packet. A packet added before is seen here; one added after finds the bit clear and
    // schedules the backlog. Without the lock a packet could sit in the queue with no poll coming.
    spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
    bool empty = skb_queue_empty(&sd->input_pkt_queue);
    if (empty) clear_sched(napi);
    spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    if (empty) return work;
  }
}

}  // namespace

// Takes over the packet in either case: queued for this processor's backlog, or freed when the
// device is missing, not running or the queue is full.
int netif_rx(sk_buff* skb) {
  net_device* dev = skb->dev;
  if (!dev || !netif_running(dev)) {
    if (dev) atomic_inc(&dev->rx_dropped);
    backlog_dropped++;
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  unsigned cpu = smp_processor_id();
  RxSoftnet& sd = rx_softnet()[cpu];
  unsigned long flags;
  spin_lock_irqsave(&sd.input_pkt_queue.lock, flags);
  bool full = skb_queue_len(&sd.input_pkt_queue) >= NETDEV_MAX_BACKLOG;
  if (!full) __skb_queue_tail(&sd.input_pkt_queue, skb);
  spin_unlock_irqrestore(&sd.input_pkt_queue.lock, flags);
  if (full) {
    atomic_inc(&dev->rx_dropped);
    backlog_dropped++;
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  // A packet that finds the bit set needs no scheduling, as the pending poll will take it along.
  if (!test_and_set_bit(NAPI_STATE_SCHED, &sd.backlog.state)) napi_schedule_on(&sd.backlog, cpu);
  return NET_RX_SUCCESS;
}

void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight) {
  static std::atomic<bool> warned{false};
  if (weight > NAPI_POLL_WEIGHT && !warned.exchange(true))
    printk(KERN_ERR "netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
  napi->state = 0;
  set_bit(NAPI_STATE_SCHED, &napi->state);  // disabled until napi_enable
  napi->weight = weight;
  napi->poll = poll;
  napi->dev = dev;
  napi->poll_next = nullptr;
  napi->poll_cpu = -1;
  std::lock_guard<std::mutex> g(napi_lock);
  // The device's own list of contexts, from which free_netdev deletes those still there.
  napi->dev_next = dev->napi_list;
  dev->napi_list = napi;
}

void netif_napi_del(napi_struct* napi) {
  std::lock_guard<std::mutex> g(napi_lock);
  list_del_locked(napi);
  net_device* dev = napi->dev;
  // The device is cleared below, so deleting a context a second time ends here.
  if (!dev) return;
  for (napi_struct** p = &dev->napi_list; *p; p = &(*p)->dev_next) {
    if (*p == napi) {
      *p = napi->dev_next;
      break;
    }
  }
  napi->dev_next = nullptr;
  napi->dev = nullptr;
}

// Gives up the bit that netif_napi_add or napi_disable left set. It schedules nothing: work that
// arrived meanwhile waits for the next schedule call.
void napi_enable(napi_struct* napi) {
  if (!test_bit(NAPI_STATE_SCHED, &napi->state)) {
    printk(KERN_ERR "napi_enable: context of %s is not disabled\n", napi->dev ? napi->dev->name : "?");
    return;
  }
  test_and_clear_bit(NAPI_STATE_SCHED, &napi->state);
}

// Waits for a running or pending poll and returns owning NAPI_STATE_SCHED, which is the disabled
// state. A second call without napi_enable between them would wait for a bit that nobody clears.
void napi_disable(napi_struct* napi) {
  might_sleep();
  set_bit(NAPI_STATE_DISABLE, &napi->state);
  // The disable flag set above stops new scheduling and makes net_rx_action complete a context
  // that would be polled again. The wait is limited to one tick, after which the bit is tried
  // anew.
  while (test_and_set_bit(NAPI_STATE_SCHED, &napi->state))
    wait_event_timeout(napi_wait, !test_bit(NAPI_STATE_SCHED, &napi->state), 1);
  clear_bit(NAPI_STATE_DISABLE, &napi->state);
}

// True hands the caller the scheduled bit, and __napi_schedule must follow. Otherwise the context
// stays marked as scheduled without being on a list.
bool napi_schedule_prep(napi_struct* napi) {
  return !napi_disable_pending(napi) && !test_and_set_bit(NAPI_STATE_SCHED, &napi->state);
}

void __napi_schedule(napi_struct* napi) { napi_schedule_on(napi, smp_processor_id()); }

bool napi_complete_done(napi_struct* napi, int) {
  {
    std::lock_guard<std::mutex> g(napi_lock);
    // Unlinked before the bit is cleared: afterwards another processor may have linked the context
    // anew, and that entry would be removed.
    list_del_locked(napi);
  }
  clear_sched(napi);
  return true;
}

namespace platform {

void flush_backlog(net_device* dev) {
  RxSoftnet* sd = rx_softnet();
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    // Matching frames are moved to a private list under the lock and freed after it is released.
    sk_buff_head gone;
    __skb_queue_head_init(&gone);
    unsigned long flags;
    spin_lock_irqsave(&sd[cpu].input_pkt_queue.lock, flags);
    sk_buff *skb, *tmp;
    skb_queue_walk_safe(&sd[cpu].input_pkt_queue, skb, tmp) {
      if (skb->dev != dev) continue;
      __skb_unlink(skb, &sd[cpu].input_pkt_queue);
      __skb_queue_tail(&gone, skb);
    }
    spin_unlock_irqrestore(&sd[cpu].input_pkt_queue.lock, flags);
    __skb_queue_purge(&gone);
  }
}

u32 netdev_backlog_dropped() { return backlog_dropped.load(); }

}  // namespace platform
