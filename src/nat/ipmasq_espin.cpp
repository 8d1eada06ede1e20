// The ESP-in table: records of inbound IPsec flows in 64 buckets, newest
// first. A lookup takes a reference under the instance lock, so a record
// the IPsec layer deletes meanwhile stays valid until the receive path
// drops it.
#include "nat/ipmasq_espin.h"

#include <cstring>

#include "nat/ipmasq_internal.h"
#include "platform/printk.h"

namespace {

ipmasq_state* state_of(datapipe* dp) {
  ipmasq_state* st = ipmasq_state_of(dp);
  return st && st->instance ? st : nullptr;
}

ipmasq_espin** bucket_of(ipmasq_state* st, be32 peer, u32 spi) {
  u32 h = be32_to_cpu(peer) ^ spi;
  h ^= h >> 16;
  return &st->espin[(h ^ (h >> 8)) & (IPMASQ_ESPIN_HASH_SIZE - 1)];
}

}  // namespace

int dp_ipmasq_add_espin(datapipe* dp, be32 peer, u32 spi, be32 local) {
  ipmasq_state* st = state_of(dp);
  if (!st) return -1;
  auto* r = static_cast<ipmasq_espin*>(dpenv_cache_alloc(&ipmasq_cache_espin));
  if (!r) {
    dpenv_errmsg("dp_ipmasq_add_espin: cache_alloc failed, no more memory ?");
    return -1;
  }
  memset(static_cast<void*>(r), 0, sizeof *r);
  r->peer = peer;
  r->spi = spi;
  r->local = local;
  atomic_set(&r->use, 1);
  SpinLockBh l(&st->instance->lock);
  ipmasq_espin** head = bucket_of(st, peer, spi);
  r->next = *head;
  *head = r;
  return 0;
}

ipmasq_espin* ipmasq_espin_find(ipmasq_state* st, be32 peer, u32 spi) {
  if (!st || !st->instance) return nullptr;
  SpinLockBh l(&st->instance->lock);
  for (ipmasq_espin* r = *bucket_of(st, peer, spi); r; r = r->next)
    if (r->spi == spi && r->peer == peer) {
      WARN_ON(atomic_read(&r->use) == 0);
      atomic_inc(&r->use);
      return r;
    }
  return nullptr;
}

void ipmasq_espin_put(ipmasq_espin* rec) {
  if (rec && atomic_dec_and_test(&rec->use)) dpenv_cache_free(&ipmasq_cache_espin, rec);
}

int dp_ipmasq_del_espin(datapipe* dp, be32 peer, u32 spi) {
  ipmasq_state* st = state_of(dp);
  ipmasq_espin* r = ipmasq_espin_find(st, peer, spi);
  if (!r) return -1;
  {
    SpinLockBh l(&st->instance->lock);
    for (ipmasq_espin** link = bucket_of(st, peer, spi); *link; link = &(*link)->next)
      if (*link == r) {
        *link = r->next;
        // Never the last reference: the lookup above holds one.
        atomic_dec(&r->use);
        break;
      }
  }
  ipmasq_espin_put(r);
  return 0;
}

void ipmasq_espin_release_all(ipmasq_state* st) {
  SpinLockBh l(&st->instance->lock);
  for (ipmasq_espin*& head : st->espin)
    while (ipmasq_espin* r = head) {
      head = r->next;
      ipmasq_espin_put(r);
    }
}
