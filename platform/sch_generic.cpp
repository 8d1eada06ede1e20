// Transmit queues: one FIFO per transmit queue of a device, run by the
// sender that finds it idle and, once scheduled, by the NET_TX softirq.
#include <mutex>

#include "platform/errno.h"
#include "platform/netdev_internal.h"
#include "platform/netdevice.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/smp.h"
#include "platform/time.h"

namespace {

// Queues waiting for the NET_TX softirq, per processor.
struct TxSoftnet {
  // Guards head, tail and the next_sched links of the queues listed here. net_tx_action lets it go
  // before taking a queue's own lock, so scheduling with q->lock held cannot deadlock.
  std::mutex lock;
  Qdisc* head = nullptr;
  Qdisc* tail = nullptr;
  tasklet_struct tasklet;
};

void net_tx_action(unsigned long cpu);

TxSoftnet* tx_softnet() {
  static TxSoftnet sd[NR_CPUS];
  static std::once_flag once;
  std::call_once(once, [] {
    for (unsigned i = 0; i < NR_CPUS; i++) tasklet_init(&sd[i].tasklet, net_tx_action, i);
  });
  return sd;
}

// The exchange returns the old value, so of several callers just the one that turned 0 into 1 may
// run the queue. The claim outlives the drop of q->lock in qdisc_restart and so keeps packets in
// order.
bool qdisc_run_begin(Qdisc* q) { return q->running.exchange(1) == 0; }
void qdisc_run_end(Qdisc* q) { q->running.store(0); }

// The driver's transmit under the queue's transmit lock; a stopped queue
// answers busy.
netdev_tx_t xmit_locked(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  spin_lock(&txq->_xmit_lock);
  txq->xmit_lock_owner.store(get_current());
  netdev_tx_t rc = NETDEV_TX_BUSY;
  if (!netif_tx_queue_stopped(txq)) rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  txq->xmit_lock_owner.store(nullptr);
  spin_unlock(&txq->_xmit_lock);
  return rc;
}

// Hands one packet to the driver with the queue's lock dropped; true when it
// was taken and more packets wait.
bool qdisc_restart(Qdisc* q) {
  netdev_queue* txq = q->dev_queue;
  net_device* dev = txq->dev;
  if (netif_tx_queue_stopped(txq)) return false;
  sk_buff* skb = __skb_dequeue(&q->q);
  if (!skb) return false;
  spin_unlock(&q->lock);
  netdev_tx_t rc = xmit_locked(skb, dev, txq);
  spin_lock(&q->lock);
  if (rc == NETDEV_TX_BUSY) {
    // Kept for the next run: the driver wakes the queue when it has room.
    __skb_queue_head(&q->q, skb);
    q->qstats.requeues++;
    return false;
  }
  // Read with q->lock held again, so packets added during the driver call count and their senders
  // need not run the queue.
  return !skb_queue_empty(&q->q);
}

// Called with q->lock held and the run claimed.
void __qdisc_run(Qdisc* q) {
  int quota = NETDEV_TX_WEIGHT;
  while (q->active && qdisc_restart(q)) {
    // A sender does not work for others without end: after NETDEV_TX_WEIGHT packets with more
    // still waiting, the softirq takes over the rest.
    if (--quota <= 0) {
      __netif_schedule(q);
      break;
    }
  }
}

void qdisc_run(Qdisc* q) {
  spin_lock(&q->lock);
  if (qdisc_run_begin(q)) {
    __qdisc_run(q);
    qdisc_run_end(q);
  }
  spin_unlock(&q->lock);
}

void net_tx_action(unsigned long cpu) {
  TxSoftnet& sd = tx_softnet()[cpu];
  Qdisc* head;
  {
    std::lock_guard<std::mutex> g(sd.lock);
    head = sd.head;
    sd.head = sd.tail = nullptr;
  }
  while (head) {
    Qdisc* q = head;
    // The link is read and cleared before the SCHED bit, because once the bit is clear another
    // processor may put q on its own list. Clearing the bit before the run lets a schedule during
    // the run count.
    head = q->next_sched;
    q->next_sched = nullptr;
    test_and_clear_bit(__QDISC_STATE_SCHED, &q->state);
    qdisc_run(q);
  }
}

// A device without queue: straight to the driver, or dropped.
int direct_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  // A virtual device whose driver sends back to the same queue arrives here with the transmit lock
  // held by its own task. Taking it again would deadlock, so the packet is dropped.
  if (txq->xmit_lock_owner.load() == get_current()) {
    printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
  } else {
    netdev_tx_t rc = xmit_locked(skb, dev, txq);
    if (rc != NETDEV_TX_BUSY) return rc;
    printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
  }
  atomic_inc(&dev->tx_dropped);
  kfree_skb(skb);
  return -ENETDOWN;
}

// The queue does not record which processor scheduled it, so each list is searched. With A then B
// listed, removing B leaves prev at A, which becomes the tail; removing a sole entry makes head
// and tail null.
void unschedule(Qdisc* q) {
  TxSoftnet* sd = tx_softnet();
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    std::lock_guard<std::mutex> g(sd[cpu].lock);
    Qdisc* prev = nullptr;
    for (Qdisc* p = sd[cpu].head; p; prev = p, p = p->next_sched) {
      if (p != q) continue;
      if (prev)
        prev->next_sched = p->next_sched;
      else
        sd[cpu].head = p->next_sched;
      if (sd[cpu].tail == p) sd[cpu].tail = prev;
      p->next_sched = nullptr;
      break;
    }
  }
  clear_bit(__QDISC_STATE_SCHED, &q->state);
}

}  // namespace

void __netif_schedule(Qdisc* q) {
  // The bit admits a queue to one list at a time, which its single next_sched link requires.
  if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) return;
  unsigned cpu = smp_processor_id();
  TxSoftnet& sd = tx_softnet()[cpu];
  {
    std::lock_guard<std::mutex> g(sd.lock);
    q->next_sched = nullptr;
    if (sd.tail)
      sd.tail->next_sched = q;
    else
      sd.head = q;
    sd.tail = q;
  }
  tasklet_schedule(&sd.tasklet);
}

void netif_tx_wake_queue(netdev_queue* txq) {
  if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state)) __netif_schedule(txq->qdisc);
}

void netif_tx_stop_all_queues(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_stop_queue(&dev->_tx[i]);
}
void netif_tx_start_all_queues(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_start_queue(&dev->_tx[i]);
}
void netif_tx_wake_all_queues(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) netif_tx_wake_queue(&dev->_tx[i]);
}

// The caller gives up the skb whatever is returned; NET_XMIT_SUCCESS means queued, not sent.
int dev_queue_xmit(sk_buff* skb) {
  net_device* dev = skb->dev;
  if (!dev) {
    kfree_skb(skb);
    return NET_XMIT_DROP;
  }
  // dev_deactivate waits for this section, so a sender that saw the queue active has left before
  // it goes on.
  rcu_read_lock_bh();
  // With 4 real queues a mapping of 6 falls back to queue 0.
  unsigned qi = skb->queue_mapping < dev->real_num_tx_queues ? skb->queue_mapping : 0;
  skb_set_queue_mapping(skb, u16(qi));
  netdev_queue* txq = &dev->_tx[qi];
  Qdisc* q = txq->qdisc;
  int rc;
  spin_lock(&q->lock);
  if (!q->active) {
    spin_unlock(&q->lock);
    atomic_inc(&dev->tx_dropped);
    kfree_skb(skb);
    rc = NET_XMIT_CN;
  } else if (q->noqueue) {
    spin_unlock(&q->lock);
    rc = direct_xmit(skb, dev, txq);
  } else if (skb_queue_len(&q->q) >= dev->tx_queue_len) {
    q->qstats.drops++;
    spin_unlock(&q->lock);
    kfree_skb(skb);
    rc = NET_XMIT_DROP;
  } else {
    __skb_queue_tail(&q->q, skb);
    if (qdisc_run_begin(q)) {
      __qdisc_run(q);
      qdisc_run_end(q);
    }
    spin_unlock(&q->lock);
    rc = NET_XMIT_SUCCESS;
  }
  rcu_read_unlock_bh();
  return rc;
}

namespace platform {

void dev_init_scheduler(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    netdev_queue* txq = &dev->_tx[i];
    txq->dev = dev;
    txq->qdisc = &txq->qdisc_store;
    txq->qdisc->dev_queue = txq;
    spin_lock_init(&txq->qdisc->lock);
    __skb_queue_head_init(&txq->qdisc->q);
    spin_lock_init(&txq->_xmit_lock);
  }
}

void dev_activate(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    Qdisc* q = dev->_tx[i].qdisc;
    spin_lock_bh(&q->lock);
    q->noqueue = (dev->priv_flags & IFF_NO_QUEUE) != 0;
    q->active = true;
    spin_unlock_bh(&q->lock);
  }
}

static void stop_queues(net_device* dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    Qdisc* q = dev->_tx[i].qdisc;
    spin_lock_bh(&q->lock);
    // Done under one hold of the lock, so no sender can append after the purge.
    q->active = false;
    __skb_queue_purge(&q->q);
    spin_unlock_bh(&q->lock);
  }
}

void dev_deactivate(net_device* dev) {
  // The order matters: new senders are turned away first, then those already inside are waited
  // for, then runs still claimed, such as one by the softirq. The caller must be able to sleep.
  stop_queues(dev);
  synchronize_net();
  for (unsigned i = 0; i < dev->num_tx_queues; i++)
    while (dev->_tx[i].qdisc->running.load()) cpu_relax();
}

void dev_shutdown(net_device* dev) {
  stop_queues(dev);
  for (unsigned i = 0; i < dev->num_tx_queues; i++) unschedule(dev->_tx[i].qdisc);
}

}  // namespace platform
