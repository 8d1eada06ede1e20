/*
 * Keeps a list of trace handles and copies packets into the active ones. A handle is allocated and
 * linked, configured by the setters and finished by kskbtrace_cfgcomplete; changes to its
 * activation settings go through update_active, which derives the active flag and adjusts the
 * global count. The send and receive calls test that flag and store a copy of the packet in the
 * handle's fixed table. Storing, lookup, clearing and freeing take the same lock.
 */
#include "platform/kskbtrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/slab.h"
#include "platform/spinlock.h"

// Changed with atomic operations, since set_active may run without trace_lock.
int kskbtrace_nactive = 0;

namespace {

// Guards the list of handles and every handle's records; taken from any
// packet context.
DEFINE_SPINLOCK(trace_lock);
kskbtrace* handles = nullptr;

void copy_text(char* to, size_t size, const char* from) {
  snprintf(to, size, "%s", from ? from : "");
}

// Sets what the packet paths test, keeping the count of active handles.
void set_active(kskbtrace* h, u8 on) {
  // The exchange yields the old value, so switching on twice counts once: 0 to 1 adds one, 1 to 1
  // adds nothing.
  const u8 was = __atomic_exchange_n(&h->active, on, __ATOMIC_ACQ_REL);
  if (was != on) __atomic_add_fetch(&kskbtrace_nactive, on ? 1 : -1, __ATOMIC_RELEASE);
}

void update_active(kskbtrace* h) { set_active(h, u8(h->cfgcomplete && (h->autoactivate || h->activated))); }

void record(kskbtrace* h, const sk_buff* skb, bool sent) {
  // A 3000-byte packet keeps 2048 bytes, while the record's len still says 3000.
  u32 caplen = skb->len < KSKBTRACE_SNAPLEN ? skb->len : KSKBTRACE_SNAPLEN;
  // Copied before the lock: the allocation must not happen under it.
  u8* bytes = caplen ? static_cast<u8*>(kmalloc(caplen, GFP_ATOMIC)) : nullptr;
  if (bytes) memcpy(bytes, skb->data, caplen);
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  if (sent)
    h->nsent++;
  else
    h->nreceived++;
  // An empty packet needs no buffer, so a null copy means a loss only when caplen is not 0. Lost
  // packets are in nsent or nreceived as well.
  if (h->nrecords >= KSKBTRACE_RECORDS || (caplen && !bytes)) {
    h->nlost++;
  } else {
    kskbtrace_record* r = &h->records[h->nrecords++];
    r->sent = sent;
    r->len = skb->len;
    r->caplen = caplen;
    r->trace_id = skb->trace_id;
    r->tstamp = skb->tstamp;
    r->bytes = bytes;
    // The record owns the copy now. A copy that found no place is still set here and is freed
    // after the unlock.
    bytes = nullptr;
  }
  spin_unlock_irqrestore(&trace_lock, flags);
  kfree(bytes);
}

// The caller holds trace_lock. The records own their byte copies, so these go first.
void drop_records(kskbtrace* h) {
  for (u32 i = 0; i < h->nrecords; i++) {
    kfree(h->records[i].bytes);
    h->records[i] = kskbtrace_record{};
  }
  h->nrecords = 0;
}

}  // namespace

kskbtrace* kskbtrace_alloc(const char* fmt, ...) {
  auto* h = static_cast<kskbtrace*>(kzalloc(sizeof(kskbtrace), GFP_ATOMIC));
  if (!h) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(h->name, sizeof h->name, fmt, ap);
  va_end(ap);
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  h->next = handles;
  handles = h;
  spin_unlock_irqrestore(&trace_lock, flags);
  return h;
}

void kskbtrace_free(kskbtrace* h) {
  if (!h) return;
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  // Walks the links rather than the handles, so the list head needs no special case.
  for (kskbtrace** pp = &handles; *pp; pp = &(*pp)->next) {
    if (*pp == h) {
      *pp = h->next;
      break;
    }
  }
  // Takes the handle out of the global count, which would otherwise stay above 0 after the handle
  // is gone.
  set_active(h, 0);
  drop_records(h);
  spin_unlock_irqrestore(&trace_lock, flags);
  kfree(h);
}

void kskbtrace_set_type(kskbtrace* h, const char* type) {
  if (h) copy_text(h->type, sizeof h->type, type);
}

void kskbtrace_set_pcapencap(kskbtrace* h, int encap) {
  if (h) h->pcapencap = encap;
}

void kskbtrace_set_ifname(kskbtrace* h, const char* fmt, ...) {
  if (!h) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(h->ifname, sizeof h->ifname, fmt, ap);
  va_end(ap);
}

void kskbtrace_set_description(kskbtrace* h, const char* text) {
  if (h) copy_text(h->description, sizeof h->description, text);
}

void kskbtrace_set_autoactivate(kskbtrace* h, int on) {
  if (!h) return;
  h->autoactivate = on != 0;
  update_active(h);
}

void kskbtrace_cfgcomplete(kskbtrace* h) {
  if (!h) return;
  h->cfgcomplete = 1;
  update_active(h);
}

void _kskbtrace_send(kskbtrace* h, const sk_buff* skb) {
  if (kskbtrace_is_active(h) && skb) record(h, skb, true);
}

void _kskbtrace_receive(kskbtrace* h, const sk_buff* skb) {
  if (kskbtrace_is_active(h) && skb) record(h, skb, false);
}

namespace platform {

kskbtrace* kskbtrace_find(const char* name) {
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  kskbtrace* found = nullptr;
  // The list is newest first; the oldest of a name is the one wanted.
  for (kskbtrace* h = handles; h; h = h->next)
    if (strcmp(h->name, name) == 0) found = h;
  spin_unlock_irqrestore(&trace_lock, flags);
  // No reference is taken: the handle is valid until someone frees it.
  return found;
}

size_t kskbtrace_count() {
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  size_t n = 0;
  for (kskbtrace* h = handles; h; h = h->next) n++;
  spin_unlock_irqrestore(&trace_lock, flags);
  return n;
}

void kskbtrace_activate(kskbtrace* h, bool on) {
  if (!h) return;
  h->activated = on;
  update_active(h);
}

// Settings and the active flag stay, so an active handle goes on recording from an empty table.
void kskbtrace_clear(kskbtrace* h) {
  if (!h) return;
  unsigned long flags;
  spin_lock_irqsave(&trace_lock, flags);
  drop_records(h);
  h->nsent = h->nreceived = h->nlost = 0;
  spin_unlock_irqrestore(&trace_lock, flags);
}

}  // namespace platform
