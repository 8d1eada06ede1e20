/*
 * Keeps the buffer accounting of ATM channels, a chain of ioctl hooks, and an in-memory line that
 * stands in for an ATM device. A sent buffer waits on the line's in_flight queue until
 * atm_line_transmit_done completes it through the channel's pop; an injected one is charged to the
 * socket and handed to the channel's push. Both pointers start as the line's own functions and may
 * be replaced by an owner, so they are read afresh at each use. A null buffer given to push means
 * the channel has closed.
 */
#include "platform/atm.h"

#include <cstring>
#include <mutex>

#include "platform/errno.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

namespace {

DEFINE_MUTEX(ioctl_mutex);
atm_ioctl* ioctl_chain = nullptr;

std::mutex mpoa_mutex;
constexpr size_t kMaxMpoa = 64;
platform::MpoaCall mpoa_log[kMaxMpoa];
size_t mpoa_count = 0;

// Once the 64 slots are full, further calls still return 0 but leave no record, so mpoa_count
// never passes 64.
int mpoa_record(atm_vcc* vcc, int protocol, int llc, net_device* dev) {
  std::lock_guard<std::mutex> g(mpoa_mutex);
  if (mpoa_count < kMaxMpoa) mpoa_log[mpoa_count++] = {vcc, protocol, llc, dev};
  return 0;
}

}  // namespace

int (*atm_hook_mpoa_setup)(atm_vcc* vcc, int protocol, int llc, net_device* dev) = mpoa_record;

// The size charged is stored with the buffer, so that pop subtracts exactly this amount even if
// truesize changes on the way.
void atm_account_tx(atm_vcc* vcc, sk_buff* skb) {
  ATM_SKB(skb)->acct_truesize = skb->truesize;
  atomic_add(int(skb->truesize), &vcc->sk.sk_wmem_alloc);
  ATM_SKB(skb)->vcc = vcc;
  ATM_SKB(skb)->atm_options = vcc->atm_options;
}

// Adds in 64 bits so that the sum can't wrap, and the limit itself is refused: with 1048000 bytes
// charged and a send buffer of 1048576, a size of 575 passes and 576 does not.
bool atm_may_send(atm_vcc* vcc, unsigned size) {
  return s64(atomic_read(&vcc->sk.sk_wmem_alloc)) + size < vcc->sk.sk_sndbuf;
}

// Charges first and checks afterwards. Reaching sk_rcvbuf exactly is accepted; going over it takes
// the charge back, counts a drop and returns false, leaving the buffer itself to the caller.
bool atm_charge(atm_vcc* vcc, int truesize) {
  atomic_add(truesize, &vcc->sk.sk_rmem_alloc);
  if (atomic_read(&vcc->sk.sk_rmem_alloc) <= vcc->sk.sk_rcvbuf) return true;
  atm_return(vcc, truesize);
  if (vcc->stats) atomic_inc(&vcc->stats->rx_drop);
  return false;
}

void atm_return(atm_vcc* vcc, int truesize) { atomic_sub(truesize, &vcc->sk.sk_rmem_alloc); }

// Appends at the tail, so hooks are asked in the order they registered. The hook must not be on
// the chain already, because its next is overwritten here.
void register_atm_ioctl(atm_ioctl* ioctl) {
  mutex_lock(&ioctl_mutex);
  atm_ioctl** p = &ioctl_chain;
  while (*p) p = &(*p)->next;
  ioctl->next = nullptr;
  *p = ioctl;
  mutex_unlock(&ioctl_mutex);
}

void deregister_atm_ioctl(atm_ioctl* ioctl) {
  mutex_lock(&ioctl_mutex);
  for (atm_ioctl** p = &ioctl_chain; *p; p = &(*p)->next) {
    if (*p == ioctl) {
      *p = ioctl->next;
      break;
    }
  }
  // Cleared only after the loop, which needs next to link the hook's neighbours together.
  ioctl->next = nullptr;
  mutex_unlock(&ioctl_mutex);
}

namespace platform {

// The first hook that returns something other than -ENOIOCTLCMD ends the search, even if it
// returns another error. The mutex is held during the calls, so deregister_atm_ioctl can't return
// while a hook is still running.
int atm_socket_ioctl(socket* sock, unsigned int cmd, unsigned long arg) {
  int ret = -ENOIOCTLCMD;
  mutex_lock(&ioctl_mutex);
  for (atm_ioctl* ic = ioctl_chain; ic && ret == -ENOIOCTLCMD; ic = ic->next) ret = ic->ioctl(sock, cmd, arg);
  mutex_unlock(&ioctl_mutex);
  return ret;
}

size_t atm_ioctl_hook_count() {
  mutex_lock(&ioctl_mutex);
  size_t n = 0;
  for (atm_ioctl* ic = ioctl_chain; ic; ic = ic->next) n++;
  mutex_unlock(&ioctl_mutex);
  return n;
}

// Returns the number recorded, not the number copied: with 5 records and a max of 3, it copies 3
// and returns 5.
size_t atm_mpoa_calls(MpoaCall* out, size_t max) {
  std::lock_guard<std::mutex> g(mpoa_mutex);
  size_t n = mpoa_count < max ? mpoa_count : max;
  for (size_t i = 0; i < n; i++) out[i] = mpoa_log[i];
  return mpoa_count;
}

void atm_mpoa_clear() {
  std::lock_guard<std::mutex> g(mpoa_mutex);
  mpoa_count = 0;
}

struct AtmLine {
  atm_vcc vcc;  // first: the socket's sock
  socket sock;
  atm_dev dev;
  sk_buff_head in_flight;
  sk_buff_head owner_rx;
  bool owner_closed;
  size_t owner_popped;
  size_t sent;
  u8 last[2048];
  size_t last_len;
};

namespace {
// Valid only for a vcc embedded in an AtmLine, and only while vcc stays its first member.
AtmLine* line_of(atm_vcc* vcc) { return reinterpret_cast<AtmLine*>(vcc); }

// The socket's own functions, as the ATM socket layer has them.
void owner_push(atm_vcc* vcc, sk_buff* skb) {
  AtmLine* line = line_of(vcc);
  if (!skb) {
    line->owner_closed = true;
    return;
  }
  skb_queue_tail(&line->owner_rx, skb);
}

// Undoes atm_account_tx and frees the buffer, so the buffer must have been charged there first. A
// null buffer changes nothing.
void owner_pop(atm_vcc* vcc, sk_buff* skb) {
  AtmLine* line = line_of(vcc);
  if (!skb) return;
  atomic_sub(int(ATM_SKB(skb)->acct_truesize), &vcc->sk.sk_wmem_alloc);
  line->owner_popped++;
  dev_kfree_skb_any(skb);
}

// Takes the buffer over in both outcomes. A refused one goes to pop as well, so its send charge is
// undone, and the caller must not touch it after -EINVAL. A length equal to max_sdu is still
// accepted.
int line_send(atm_vcc* vcc, sk_buff* skb) {
  AtmLine* line = line_of(vcc);
  if (!test_bit(ATM_VF_READY, &vcc->flags) || skb->len > unsigned(vcc->qos.txtp.max_sdu)) {
    atomic_inc(&vcc->stats->tx_err);
    if (auto pop = READ_ONCE(vcc->pop))
      pop(vcc, skb);
    else
      dev_kfree_skb_any(skb);
    return -EINVAL;
  }
  skb_queue_tail(&line->in_flight, skb);
  return 0;
}
}  // namespace

AtmLine* atm_line_open(short vpi, int vci, int max_sdu) {
  auto* line = static_cast<AtmLine*>(kzalloc(sizeof(AtmLine), GFP_KERNEL));
  if (!line) return nullptr;
  new (line) AtmLine();
  line->dev.type = "memline";
  line->vcc.dev = &line->dev;
  line->vcc.vpi = vpi;
  line->vcc.vci = vci;
  line->vcc.qos.aal = ATM_AAL5;
  line->vcc.qos.txtp.traffic_class = ATM_UBR;
  line->vcc.qos.txtp.max_sdu = max_sdu;
  line->vcc.qos.rxtp.traffic_class = ATM_UBR;
  line->vcc.qos.rxtp.max_sdu = max_sdu;
  line->vcc.sk.sk_sndbuf = 1 << 20;
  line->vcc.sk.sk_rcvbuf = 1 << 20;
  line->vcc.push = owner_push;
  line->vcc.pop = owner_pop;
  line->vcc.send = line_send;
  // The counters live in the line's own device, so they last as long as the channel does.
  line->vcc.stats = &line->dev.aal5;
  set_bit(ATM_VF_ADDR, &line->vcc.flags);
  set_bit(ATM_VF_READY, &line->vcc.flags);
  line->sock.sk = &line->vcc.sk;
  skb_queue_head_init(&line->in_flight);
  skb_queue_head_init(&line->owner_rx);
  return line;
}

// Closes the line first if nobody has, so that the owner gets its null push while the line's
// memory still exists. Buffers left on the queues are freed without passing through pop.
void atm_line_free(AtmLine* line) {
  if (!line) return;
  if (!test_bit(ATM_VF_RELEASED, &line->vcc.flags)) atm_line_close(line);
  skb_queue_purge(&line->in_flight);
  skb_queue_purge(&line->owner_rx);
  kfree(line);
}

atm_vcc* atm_line_vcc(AtmLine* line) { return &line->vcc; }
socket* atm_line_socket(AtmLine* line) { return &line->sock; }
sk_buff_head* atm_line_in_flight(AtmLine* line) { return &line->in_flight; }
sk_buff_head* atm_line_owner_queue(AtmLine* line) { return &line->owner_rx; }
bool atm_line_owner_closed(AtmLine* line) { return line->owner_closed; }
size_t atm_line_owner_popped(AtmLine* line) { return line->owner_popped; }
size_t atm_line_sent_count(AtmLine* line) { return line->sent; }

// Copies at most max bytes but returns the stored length: for a 100-byte frame and a max of 64, it
// copies 64 and returns 100.
size_t atm_line_last_sent(AtmLine* line, u8* out, size_t max) {
  size_t n = line->last_len < max ? line->last_len : max;
  memcpy(out, line->last, n);
  return line->last_len;
}

// Completes up to n frames in sending order and returns how many there were: asked for 3 with 2
// queued, it returns 2.
size_t atm_line_transmit_done(AtmLine* line, size_t n) {
  size_t done = 0;
  while (done < n) {
    sk_buff* skb = skb_dequeue(&line->in_flight);
    if (!skb) break;
    // The frame is copied, cut to 2048 bytes, before pop runs, because pop may free the buffer.
    line->last_len = skb->len < sizeof line->last ? skb->len : sizeof line->last;
    memcpy(line->last, skb->data, line->last_len);
    line->sent++;
    atomic_inc(&line->vcc.stats->tx);
    done++;
    if (auto pop = READ_ONCE(line->vcc.pop))
      pop(&line->vcc, skb);
    else
      dev_kfree_skb_any(skb);
  }
  return done;
}

void atm_line_pop_null(AtmLine* line) {
  if (auto pop = READ_ONCE(line->vcc.pop)) pop(&line->vcc, nullptr);
}

int atm_line_inject(AtmLine* line, const u8* data, size_t len) {
  if (!test_bit(ATM_VF_READY, &line->vcc.flags)) return -EBADFD;
  sk_buff* skb = alloc_skb(unsigned(len), GFP_ATOMIC);
  if (!skb) return -ENOMEM;
  memcpy(skb_put(skb, unsigned(len)), data, len);
  // A refusal has already been uncharged and counted as a drop in atm_charge, so only the buffer
  // remains to be freed. rx counts just the frames that reach push.
  if (!atm_charge(&line->vcc, int(skb->truesize))) {
    kfree_skb(skb);
    return -ENOBUFS;
  }
  atomic_inc(&line->vcc.stats->rx);
  __net_timestamp(skb);
  READ_ONCE(line->vcc.push)(&line->vcc, skb);
  return 0;
}

void atm_line_close(AtmLine* line) {
  // READY is cleared before the null push, so by the time the owner hears of the close, new sends
  // and injects are already refused.
  clear_bit(ATM_VF_READY, &line->vcc.flags);
  set_bit(ATM_VF_RELEASED, &line->vcc.flags);
  set_bit(ATM_VF_CLOSE, &line->vcc.flags);
  if (auto push = READ_ONCE(line->vcc.push)) push(&line->vcc, nullptr);
}

}  // namespace platform
