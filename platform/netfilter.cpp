// Hook rows as RCU lists per (family, hook point), changed under one mutex;
// a removed entry is freed after a grace period, so a packet walking the
// list never stands on freed memory.
#include "platform/netfilter.h"

#include "platform/errno.h"
#include "platform/net_namespace.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

namespace {

struct nf_hook_entry {
  nf_hook_entry* next;
  const nf_hook_ops* ops;
  nf_hook_entry* gone_next;  // the unlinked entries waiting for their free
};

// Families by index: IPv4, IPv6, bridge; five hook points each.
constexpr int kFamilies = 3;
nf_hook_entry* hooks[kFamilies][NF_INET_NUMHOOKS];
DEFINE_MUTEX(nf_hook_mutex);

int family_index(u8 pf) {
  switch (pf) {
    case NFPROTO_IPV4:
      return 0;
    case NFPROTO_IPV6:
      return 1;
    case NFPROTO_BRIDGE:
      return 2;
    default:
      return -1;
  }
}

nf_hook_entry** head_of(u8 pf, unsigned int hook) {
  const int f = family_index(pf);
  if (f < 0 || hook >= NF_INET_NUMHOOKS) return nullptr;
  return &hooks[f][hook];
}

// Under nf_hook_mutex. Unlinks the entry of `ops`: the entry, or null.
nf_hook_entry* unlink_ops(const nf_hook_ops* ops) {
  nf_hook_entry** link = head_of(ops->pf, ops->hooknum);
  if (!link) return nullptr;
  for (; *link; link = &(*link)->next)
    if ((*link)->ops == ops) {
      nf_hook_entry* e = *link;
      // e->next stays: a reader standing on e walks on.
      rcu_assign_pointer(*link, e->next);
      return e;
    }
  return nullptr;
}

void free_gone(nf_hook_entry* gone) {
  while (gone) {
    nf_hook_entry* next = gone->gone_next;
    kfree(gone);
    gone = next;
  }
}

}  // namespace

int nf_register_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n) {
  if (net != &init_net) return -EINVAL;
  for (unsigned i = 0; i < n; i++)
    if (!reg[i].hook || !head_of(reg[i].pf, reg[i].hooknum)) return -EINVAL;
  MutexGuard g(&nf_hook_mutex);
  for (unsigned i = 0; i < n; i++) {
    auto* e = static_cast<nf_hook_entry*>(kmalloc(sizeof(nf_hook_entry), GFP_KERNEL));
    if (!e) {
      // None of the rows stays; packets may already run the earlier ones.
      nf_hook_entry* gone = nullptr;
      for (unsigned j = i; j-- > 0;) {
        nf_hook_entry* old = unlink_ops(&reg[j]);
        old->gone_next = gone;
        gone = old;
      }
      synchronize_net();
      free_gone(gone);
      return -ENOMEM;
    }
    e->ops = &reg[i];
    // Lowest priority first; among equals the earlier registration first.
    nf_hook_entry** link = head_of(reg[i].pf, reg[i].hooknum);
    while (*link && (*link)->ops->priority <= reg[i].priority) link = &(*link)->next;
    e->next = *link;
    rcu_assign_pointer(*link, e);
  }
  return 0;
}

void nf_unregister_net_hooks(struct net* net, const nf_hook_ops* reg, unsigned int n) {
  if (net != &init_net || !n) return;
  nf_hook_entry* gone = nullptr;
  {
    MutexGuard g(&nf_hook_mutex);
    for (unsigned i = 0; i < n; i++) {
      nf_hook_entry* e = unlink_ops(&reg[i]);
      if (!e) {
        printk(KERN_WARNING "nf_unregister_net_hook: hook not found!\n");
        continue;
      }
      e->gone_next = gone;
      gone = e;
    }
  }
  synchronize_net();
  free_gone(gone);
}

unsigned int nf_hook_verdict(u8 pf, unsigned int hook, struct net* net, sk_buff* skb, net_device* in,
                             net_device* out) {
  nf_hook_entry** head = head_of(pf, hook);
  if (!head) return NF_ACCEPT;
  const nf_hook_state state = {hook, pf, in, out, net ? net : &init_net};
  unsigned int verdict = NF_ACCEPT;
  rcu_read_lock();
  for (nf_hook_entry* e = rcu_dereference(*head); e; e = rcu_dereference(e->next)) {
    const nf_hook_ops* ops = e->ops;
    verdict = ops->hook(ops->priv, skb, &state);
    if (verdict != NF_ACCEPT) break;
  }
  rcu_read_unlock();
  return verdict;
}

int nf_hook(u8 pf, unsigned int hook, struct net* net, sk_buff* skb, net_device* in, net_device* out) {
  const unsigned int verdict = nf_hook_verdict(pf, hook, net, skb, in, out);
  if (verdict == NF_ACCEPT) return 1;
  if (verdict != NF_STOLEN) kfree_skb(skb);
  return 0;
}

namespace platform {
int nf_hook_count(u8 pf, unsigned int hook) {
  nf_hook_entry** head = head_of(pf, hook);
  if (!head) return 0;
  MutexGuard g(&nf_hook_mutex);
  int n = 0;
  for (nf_hook_entry* e = *head; e; e = e->next) n++;
  return n;
}
}  // namespace platform
