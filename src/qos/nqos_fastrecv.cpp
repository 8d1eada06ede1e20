// The fast-receive table. The early receive path looks a frame's device up
// under the read lock and keeps it while the hook runs, so that deleting an
// entry under the write lock also waits for a hook still running on it.
#include <cstring>

#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/spinlock.h"
#include "qos/nqos.h"
#include "support/cratelimit.h"
#include "support/xxxmsg.h"

namespace {

struct fastrecv_entry {
  net_device* dev;  // null: free
  nqos_fastrecv_fn hook;
  void* ctx;
  u64 frames;
  u64 bytes;
};

DEFINE_RWLOCK(fastrecv_lock);
fastrecv_entry fastrecv_table[NQOS_FASTRECV_MAX];
// As the kernel's net_ratelimit: 10 lines per 5 seconds.
struct cratelimit linearize_msgs = {500, 5000, 5000, 0};

fastrecv_entry* find_entry(const net_device* dev) {
  for (auto& e : fastrecv_table)
    if (e.dev == dev) return &e;
  return nullptr;
}

// EAPOL and the 0x8899 discovery frames stay with the kernel's stack.
constexpr u16 kStackTypes[] = {0x888E, 0x8899};

}  // namespace

int nqos_add_fastrecv_hook(net_device* dev, nqos_fastrecv_fn hook, void* ctx) {
  bool added = false;
  if (dev) {
    WriteLockBh guard(&fastrecv_lock);
    fastrecv_entry* e = find_entry(dev);
    if (!e) e = find_entry(nullptr);
    if (e) {
      if (e->dev != dev) *e = fastrecv_entry{dev, hook, ctx, 0, 0};
      e->hook = hook;
      e->ctx = ctx;
      added = true;
    }
  }
  if (added) {
    // A hook added after the start counts as the early hook's installation.
    if (__atomic_load_n(&nqosglob.started, __ATOMIC_RELAXED))
      __atomic_store_n(&nqosglob.early_hook_installed, 1u, __ATOMIC_RELAXED);
    return 0;
  }
  errmsg("nqos_add_fastrecv_hook(%s): failed", dev ? dev->name : "null");
  return -1;
}

void nqos_del_fastrecv_hook(net_device* dev) {
  if (!dev) return;
  WriteLockBh guard(&fastrecv_lock);
  if (fastrecv_entry* e = find_entry(dev)) *e = fastrecv_entry{};
}

bool nqos_fastrecv_get_stats(const net_device* dev, nqos_fastrecv_stats* out) {
  if (!dev) return false;
  ReadLockBh guard(&fastrecv_lock);
  const fastrecv_entry* e = find_entry(dev);
  if (!e) return false;
  *out = {e->frames, e->bytes};
  return true;
}

int nqos_fastrecv(sk_buff* skb) {
  if (!skb->dev) return 0;
  const u16 type = be16_to_cpu(skb->protocol);
  for (u16 t : kStackTypes)
    if (type == t) return 0;
  read_lock_bh(&fastrecv_lock);
  fastrecv_entry* e = find_entry(skb->dev);
  if (!e) {
    read_unlock_bh(&fastrecv_lock);
    return 0;
  }
  if (skb_is_nonlinear(skb) && skb_linearize(skb)) {
    read_unlock_bh(&fastrecv_lock);
    if (cratelimit(&linearize_msgs)) printk(KERN_WARNING "nqos: failed to linearize, dropping fragmented packet\n");
    kfree_skb(skb);
    return 1;
  }
  // Several processors may count one entry at once.
  __atomic_add_fetch(&e->frames, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&e->bytes, skb->len, __ATOMIC_RELAXED);
  e->hook(e->ctx, skb);
  read_unlock_bh(&fastrecv_lock);
  return 1;
}

void nqos_fastrecv_show(cprocfs_print_fn print, void* pctx) {
  ReadLockBh guard(&fastrecv_lock);
  for (const auto& e : fastrecv_table)
    if (e.dev)
      print(pctx, "%s %ps(%p) RX %lu pkts %llu bytes bypass %lu pkts\n", e.dev->name,
            reinterpret_cast<void*>(e.hook), e.ctx, static_cast<unsigned long>(__atomic_load_n(&e.frames, __ATOMIC_RELAXED)),
            static_cast<unsigned long long>(__atomic_load_n(&e.bytes, __ATOMIC_RELAXED)), 0UL);
}

void nqos_fastrecv_start() { set_tez_early_recvhook(nqos_fastrecv); }

void nqos_fastrecv_stop() {
  set_tez_early_recvhook(nullptr);
  // A frame still in the early path may yet use the table.
  synchronize_net();
  WriteLockBh guard(&fastrecv_lock);
  for (auto& e : fastrecv_table) e = fastrecv_entry{};
}
