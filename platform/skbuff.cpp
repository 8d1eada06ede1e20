/*
 * Manages packet buffers: allocating, sharing, copying and freeing them, moving their data window,
 * inserting VLAN tags and linking them into queues. A buffer is a head with its own reference
 * count plus a linear data area with a second count, kept in the shared info behind the data, so
 * clones can share one area. pskb_expand_head gives a head a private area before a write or when
 * room is short. Header positions are offsets from the start of the area and are shifted when the
 * headroom changes. Double-underscore queue functions leave locking to the caller.
 */
#include "platform/skbuff.h"

#include "platform/generic_ct.h"

#include <atomic>
#include <new>

#include "platform/errno.h"
#include "platform/printk.h"

namespace {

constexpr u16 kHeaderUnset = 0xFFFFu;
constexpr size_t kShinfoSize = (sizeof(skb_shared_info) + 7) & ~size_t(7);

std::atomic<u64> stat_allocated{0};
std::atomic<u64> stat_dropped{0};
std::atomic<u64> stat_consumed{0};
std::atomic<u64> stat_live{0};
// Counts data areas, while stat_live counts heads: a clone raises stat_live alone.
std::atomic<u64> stat_live_data{0};
std::atomic<u32> next_trace_id{1};

// A data area of at least `size` bytes with its shared info behind it.
// Returns the start and the usable size in *area.
u8* data_alloc(unsigned int size, gfp_t gfp, unsigned int* area) {
  // Computed in 64 bits so that rounding up a size near the top of 32 bits cannot wrap to a small
  // one and pass the limit.
  u64 aligned = SKB_DATA_ALIGN(static_cast<u64>(size));
  if (aligned > SKB_MAX_DATA_AREA) return nullptr;
  auto* data = static_cast<u8*>(kmalloc(aligned + kShinfoSize, gfp & ~__GFP_ZERO));
  if (!data) return nullptr;
  new (data + aligned) skb_shared_info{};
  atomic_set(&reinterpret_cast<skb_shared_info*>(data + aligned)->dataref, 1);
  stat_live_data.fetch_add(1, std::memory_order_relaxed);
  *area = unsigned(aligned);
  return data;
}

sk_buff* head_alloc(gfp_t gfp) {
  void* p = kmalloc(sizeof(sk_buff), gfp & ~__GFP_ZERO);
  if (!p) return nullptr;
  auto* skb = new (p) sk_buff();
  atomic_set(&skb->users, 1);
  stat_allocated.fetch_add(1, std::memory_order_relaxed);
  stat_live.fetch_add(1, std::memory_order_relaxed);
  return skb;
}

void head_free(sk_buff* skb) {
  stat_live.fetch_sub(1, std::memory_order_relaxed);
  kfree(skb);
}

// Drops this head's share of the data area.
void release_data(sk_buff* skb) {
  if (!skb->head) return;
  // The count lives inside the area it guards, so the shared info must not be read once this
  // head's share is dropped.
  if (atomic_dec_and_test(&skb_shinfo(skb)->dataref)) {
    stat_live_data.fetch_sub(1, std::memory_order_relaxed);
    kfree(skb->head);
  }
  skb->head = skb->data = skb->tail = skb->end = nullptr;
}

void free_head_and_data(sk_buff* skb) {
  skb_orphan(skb);
  if (skb->gct) skb_release_generic_ct(skb);
  if (skb->sp) {
    platform::secpath_put(skb->sp);
    skb->sp = nullptr;
  }
  release_data(skb);
  head_free(skb);
}

// Drops one reference; true when this was the last one.
bool unref(sk_buff* skb) {
  // A count of 1 means the caller holds the sole reference, so the atomic decrement can be spared.
  // The count then stays 1 on a head about to be freed.
  if (atomic_read(&skb->users) == 1) return true;
  return atomic_dec_and_test(&skb->users);
}

// Everything but the data geometry, the queue links, the socket and the
// destructor: what a clone or a copy takes over.
void copy_skb_header(sk_buff* n, const sk_buff* old) {
  n->tstamp = old->tstamp;
  n->dev = old->dev;
  memcpy(n->cb, old->cb, sizeof n->cb);
  n->cb_ptr = old->cb_ptr;
  // gct and sp are counted, so the new head takes references of its own; free_head_and_data gives
  // them back per head.
  n->gct = old->gct;
  generic_ct_get(n->gct);
  n->sp = old->sp;
  if (n->sp) platform::secpath_hold(n->sp);
  n->mac_len = old->mac_len;
  n->hdr_len = old->hdr_len;
  n->queue_mapping = old->queue_mapping;
  n->pkt_type = old->pkt_type;
  n->ip_summed = old->ip_summed;
  n->ooo_okay = old->ooo_okay;
  n->shaping_mark = old->shaping_mark;
  n->protocol = old->protocol;
  n->vlan_proto = old->vlan_proto;
  n->vlan_tci = old->vlan_tci;
  n->priority = old->priority;
  n->skb_iif = old->skb_iif;
  n->hash = old->hash;
  n->mark = old->mark;
  n->tc_index = old->tc_index;
  n->csum = old->csum;
  // These offsets fit the new head as they are if its headroom equals the old one; skb_copy_expand
  // corrects them afterwards.
  n->transport_header = old->transport_header;
  n->network_header = old->network_header;
  n->mac_header = old->mac_header;
  n->pa = old->pa;
  n->trace_id = old->trace_id;
  n->trace_flags = old->trace_flags;
}

void copy_shinfo_fields(skb_shared_info* to, const skb_shared_info* from) {
  to->tx_flags = from->tx_flags;
  to->gso_size = from->gso_size;
  to->gso_segs = from->gso_segs;
  to->gso_type = from->gso_type;
  to->destructor_arg = from->destructor_arg;
}

// Moves a set header offset by delta; an offset that would leave the data
// area becomes unset rather than pointing elsewhere.
u16 shift_offset(u16 off, long delta, unsigned int area) {
  if (off == kHeaderUnset) return off;
  // With an area of 256, offset 14 and delta 32 give 46, while delta -20 gives -6 and so the unset
  // mark. An offset equal to the area, just past the last byte, is kept.
  long moved = long(off) + delta;
  if (moved < 0 || moved > long(area)) return kHeaderUnset;
  return u16(moved);
}

void headers_offset_update(sk_buff* skb, long delta) {
  unsigned area = skb_end_offset(skb);
  skb->transport_header = shift_offset(skb->transport_header, delta, area);
  skb->network_header = shift_offset(skb->network_header, delta, area);
  skb->mac_header = shift_offset(skb->mac_header, delta, area);
}

}  // namespace

// ---------------------------------------------------------------------------

sk_buff* alloc_skb(unsigned int size, gfp_t gfp) {
  sk_buff* skb = head_alloc(gfp);
  if (!skb) return nullptr;
  unsigned area = 0;
  u8* data = data_alloc(size, gfp, &area);
  if (!data) {
    head_free(skb);
    return nullptr;
  }
  skb->head = skb->data = skb->tail = data;
  skb->end = data + area;
  skb->truesize = unsigned(area + sizeof(sk_buff) + sizeof(skb_shared_info));
  // Mac and transport positions start as unset, but the network header starts at offset 0, which
  // counts as a position.
  skb->mac_header = kHeaderUnset;
  skb->transport_header = kHeaderUnset;
  skb->network_header = 0;
  skb->trace_id = next_trace_id.fetch_add(1, std::memory_order_relaxed);
  return skb;
}

sk_buff* __dev_alloc_skb(unsigned int length, gfp_t gfp) {
  if (length > SKB_MAX_DATA_AREA) return nullptr;
  sk_buff* skb = alloc_skb(length + NET_SKB_PAD, gfp);
  if (skb) skb_reserve(skb, NET_SKB_PAD);
  return skb;
}

sk_buff* dev_alloc_skb(unsigned int length) { return __dev_alloc_skb(length, GFP_ATOMIC); }

sk_buff* netdev_alloc_skb(struct net_device* dev, unsigned int length) {
  sk_buff* skb = __dev_alloc_skb(length, GFP_ATOMIC);
  if (skb) skb->dev = dev;
  return skb;
}

// Differs from consume_skb in the counter: this one books the packet as dropped. A call that does
// not drop the last reference changes no statistic.
void kfree_skb(sk_buff* skb) {
  if (!skb || !unref(skb)) return;
  stat_dropped.fetch_add(1, std::memory_order_relaxed);
  free_head_and_data(skb);
}

void consume_skb(sk_buff* skb) {
  if (!skb || !unref(skb)) return;
  stat_consumed.fetch_add(1, std::memory_order_relaxed);
  free_head_and_data(skb);
}

void kfree_skb_list(sk_buff* segs) {
  while (segs) {
    sk_buff* next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

void dev_kfree_skb_any(sk_buff* skb) { kfree_skb(skb); }
void dev_kfree_skb_irq(sk_buff* skb) { kfree_skb(skb); }
void dev_consume_skb_any(sk_buff* skb) { consume_skb(skb); }

void skb_orphan(sk_buff* skb) {
  if (skb->destructor) {
    void (*d)(sk_buff*) = skb->destructor;
    // Cleared before the call, so that orphaning the skb again does not run the destructor twice.
    // The socket pointer is cleared afterwards, so the destructor can still read it.
    skb->destructor = nullptr;
    d(skb);
  }
  skb->sk = nullptr;
}

// ---------------------------------------------------------------------------

void skb_reserve(sk_buff* skb, int len) {
  u8* data = skb->data + len;
  u8* tail = skb->tail + len;
  if (data < skb->head || tail > skb->end)
    panic("skb_reserve: %d bytes do not fit (headroom %u, tailroom %d)\n", len, skb_headroom(skb),
          skb_tailroom(skb));
  skb->data = data;
  skb->tail = tail;
}

u8* __skb_put(sk_buff* skb, unsigned int len) {
  u8* tmp = skb->tail;
  skb->tail += len;
  skb->len += len;
  return tmp;
}

u8* skb_put(sk_buff* skb, unsigned int len) {
  if (len > unsigned(skb_tailroom(skb)))
    panic("skb_over_panic: put %u with tailroom %d (len %u)\n", len, skb_tailroom(skb), skb->len);
  return __skb_put(skb, len);
}

u8* __skb_push(sk_buff* skb, unsigned int len) {
  skb->data -= len;
  skb->len += len;
  return skb->data;
}

u8* skb_push(sk_buff* skb, unsigned int len) {
  if (len > skb_headroom(skb))
    panic("skb_under_panic: push %u with headroom %u (len %u)\n", len, skb_headroom(skb), skb->len);
  return __skb_push(skb, len);
}

// The removed bytes stay in the area as headroom, so a push of the same length brings them back.
u8* __skb_pull(sk_buff* skb, unsigned int len) {
  skb->len -= len;
  return skb->data += len;
}

u8* skb_pull(sk_buff* skb, unsigned int len) {
  if (len > skb->len) return nullptr;
  return __skb_pull(skb, len);
}

void __skb_trim(sk_buff* skb, unsigned int len) {
  skb->len = len;
  skb->tail = skb->data + len;
}

void skb_trim(sk_buff* skb, unsigned int len) {
  if (skb->len > len) __skb_trim(skb, len);
}

int pskb_trim(sk_buff* skb, unsigned int len) {
  skb_trim(skb, len);
  return 0;
}

// Frees the skb on failure, so the caller must not touch it after a nonzero result. For 42 bytes
// padded to 60, pad is 18; with 10 bytes of tailroom the area grows by 8.
int skb_put_padto(sk_buff* skb, unsigned int len) {
  if (skb->len >= len) return 0;
  unsigned pad = len - skb->len;
  int room = skb_tailroom(skb);
  // Growing already yields a private area. The second test covers a clone with enough room, whose
  // padding zeros would otherwise land in the shared area.
  if ((unsigned(room) < pad && pskb_expand_head(skb, 0, int(pad) - room, GFP_ATOMIC) != 0) ||
      (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC) != 0)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  memset(skb_put(skb, pad), 0, pad);
  return 0;
}

namespace {
// Offsets count from skb->data and may be negative as far as the headroom reaches. With headroom
// 16 and len 60, offset -14 with 14 bytes passes, and offset 50 with 12 bytes fails because 62
// exceeds 60.
bool range_inside(const sk_buff* skb, int offset, int len) {
  if (len < 0) return false;
  if (s64(offset) < -s64(skb_headroom(skb))) return false;
  return s64(offset) + len <= s64(skb->len);
}
}  // namespace

int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len) {
  if (!range_inside(skb, offset, len)) return -EFAULT;
  if (len) memcpy(to, skb->data + offset, size_t(len));
  return 0;
}

// Writes in place, also into an area that clones share; skb_ensure_writable gives the skb a
// private one beforehand.
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len) {
  if (!range_inside(skb, offset, len)) return -EFAULT;
  if (len) memcpy(skb->data + offset, from, size_t(len));
  return 0;
}

// The last argument is ignored. The result points into the packet and goes stale once the data
// area is replaced, as by pskb_expand_head.
void* skb_header_pointer(const sk_buff* skb, int offset, int len, void*) {
  // Linear buffers: every byte of the packet is addressable in place.
  if (!range_inside(skb, offset, len)) return nullptr;
  return skb->data + offset;
}

// ---------------------------------------------------------------------------

int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp) {
  // Both arguments are growth, not resulting sizes. When -ENOMEM is returned the skb still has its
  // old area, unchanged.
  if (nhead < 0 || ntail < 0) panic("pskb_expand_head: negative growth %d/%d\n", nhead, ntail);
  if (skb_shared(skb)) panic("pskb_expand_head: buffer head is shared\n");
  u64 want = u64(nhead) + skb_end_offset(skb) + u64(ntail);
  if (want > SKB_MAX_DATA_AREA) return -ENOMEM;
  unsigned area = 0;
  u8* data = data_alloc(unsigned(want), gfp, &area);
  if (!data) return -ENOMEM;
  memcpy(data + nhead, skb->head, size_t(skb->tail - skb->head));
  copy_shinfo_fields(reinterpret_cast<skb_shared_info*>(data + area), skb_shinfo(skb));
  // Taken before release_data, which nulls the pointers. With data at offset 16 and nhead 32, data
  // ends up at 48.
  long data_off = skb->data - skb->head;
  long tail_off = skb->tail - skb->head;
  release_data(skb);
  skb->head = data;
  skb->data = data + nhead + data_off;
  skb->tail = data + nhead + tail_off;
  skb->end = data + area;
  headers_offset_update(skb, nhead);
  skb->cloned = 0;
  skb->nohdr = 0;
  return 0;
}

int skb_cow_head(sk_buff* skb, unsigned int headroom) {
  unsigned have = skb_headroom(skb);
  // Missing headroom is rounded up to a multiple of NET_SKB_PAD: if that were 32, lacking 4 bytes
  // would add 32. A delta of 0 with a cloned header stays 0 and just makes the area private.
  unsigned delta = headroom > have ? headroom - have : 0;
  if (delta || skb_header_cloned(skb))
    return pskb_expand_head(skb, int((delta + NET_SKB_PAD - 1) & ~unsigned(NET_SKB_PAD - 1)), 0,
                            GFP_ATOMIC);
  return 0;
}

int skb_cow(sk_buff* skb, unsigned int headroom) { return skb_cow_head(skb, headroom); }

int skb_ensure_writable(sk_buff* skb, int write_len) {
  if (write_len < 0 || !pskb_may_pull(skb, unsigned(write_len))) return -ENOMEM;
  if (!skb_cloned(skb)) return 0;
  return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

sk_buff* skb_clone(sk_buff* skb, gfp_t gfp) {
  sk_buff* n = head_alloc(gfp);
  if (!n) return nullptr;
  // Socket and destructor are left out, so freeing the clone does not run the original's
  // destructor.
  copy_skb_header(n, skb);
  n->head = skb->head;
  n->data = skb->data;
  n->tail = skb->tail;
  n->end = skb->end;
  n->len = skb->len;
  n->data_len = skb->data_len;
  n->truesize = skb->truesize;
  n->cloned = 1;
  n->nohdr = 0;
  skb->cloned = 1;
  atomic_inc(&skb_shinfo(skb)->dataref);
  return n;
}

sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp) {
  unsigned headroom = skb_headroom(skb);
  // Area size and headroom match the original, so the header offsets can be taken over unshifted.
  // The trace id from alloc_skb is later replaced by the original's.
  sk_buff* n = alloc_skb(skb_end_offset(skb), gfp);
  if (!n) return nullptr;
  skb_reserve(n, int(headroom));
  skb_put(n, skb->len);
  memcpy(n->head, skb->head, size_t(skb->tail - skb->head));
  copy_skb_header(n, skb);
  copy_shinfo_fields(skb_shinfo(n), skb_shinfo(skb));
  return n;
}

sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp) { return skb_copy(skb, gfp); }

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp) {
  // Unlike in pskb_expand_head, the room arguments are resulting sizes.
  if (newheadroom < 0 || newtailroom < 0) return nullptr;
  u64 want = u64(newheadroom) + skb->len + u64(newtailroom);
  if (want > SKB_MAX_DATA_AREA) return nullptr;
  sk_buff* n = alloc_skb(unsigned(want), gfp);
  if (!n) return nullptr;
  int oldheadroom = int(skb_headroom(skb));
  skb_reserve(n, newheadroom);
  skb_put(n, skb->len);
  // The old headroom goes along as far as the new one has room for it.
  int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
  // Growing headroom from 16 to 64 copies the 16 old bytes and shifts the offsets by 48. Shrinking
  // it from 64 to 16 copies the 16 bytes next to the data and shifts by -48, so a header at offset
  // 10 becomes unset.
  memcpy(n->data - head_copy_len, skb->data - head_copy_len, size_t(head_copy_len) + skb->len);
  copy_skb_header(n, skb);
  copy_shinfo_fields(skb_shinfo(n), skb_shinfo(skb));
  headers_offset_update(n, long(newheadroom) - oldheadroom);
  return n;
}

// The original stays with the caller, also on failure. With enough headroom a full copy is made;
// otherwise a clone is expanded, which moves it to an area of its own.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom) {
  long delta = long(headroom) - long(skb_headroom(skb));
  if (delta <= 0) return pskb_copy(skb, GFP_ATOMIC);
  sk_buff* n = skb_clone(skb, GFP_ATOMIC);
  if (n && pskb_expand_head(n, int(SKB_DATA_ALIGN(static_cast<u64>(delta))), 0,
                            GFP_ATOMIC) != 0) {
    kfree_skb(n);
    n = nullptr;
  }
  return n;
}

// For cloned data the caller's reference is used up in both outcomes, and null means the packet is
// gone for the caller. The old head goes through consume_skb on success and kfree_skb on failure,
// which keeps the statistics apart.
sk_buff* skb_unshare(sk_buff* skb, gfp_t gfp) {
  if (!skb_cloned(skb)) return skb;
  sk_buff* n = skb_copy(skb, gfp);
  if (n)
    consume_skb(skb);
  else
    kfree_skb(skb);
  return n;
}

sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp) {
  if (!skb_shared(skb)) return skb;
  sk_buff* n = skb_clone(skb, gfp);
  if (n)
    consume_skb(skb);
  else
    kfree_skb(skb);
  return n;
}

// ---------------------------------------------------------------------------

int __vlan_insert_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci) {
  // The addresses are moved in front of the tag; a frame without them has
  // nowhere to put one.
  if (skb->len < 2 * ETH_ALEN) return -EINVAL;
  // Must precede the push, as it provides the headroom and a private area. An error up to here
  // leaves the frame as it was, still owned by the caller.
  if (skb_cow_head(skb, VLAN_HLEN) < 0) return -ENOMEM;
  skb_push(skb, VLAN_HLEN);
  // With data at 64, the push moves it to 60 and the 12 address bytes go from 64 to 60; the tag
  // fills 72 to 75, in front of the old type field at 76. Source and target overlap, hence
  // memmove.
  memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
  if (skb_mac_header_was_set(skb)) skb->mac_header = u16(skb->mac_header - VLAN_HLEN);
  put_be16(skb->data + 2 * ETH_ALEN, be16_to_cpu(vlan_proto));
  put_be16(skb->data + 2 * ETH_ALEN + 2, vlan_tci);
  return 0;
}

sk_buff* vlan_insert_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci) {
  if (__vlan_insert_tag(skb, vlan_proto, vlan_tci) != 0) {
    dev_kfree_skb_any(skb);
    return nullptr;
  }
  return skb;
}

sk_buff* vlan_insert_tag_set_proto(sk_buff* skb, be16 vlan_proto, u16 vlan_tci) {
  skb = vlan_insert_tag(skb, vlan_proto, vlan_tci);
  if (skb) skb->protocol = vlan_proto;
  return skb;
}

sk_buff* __vlan_hwaccel_push_inside(sk_buff* skb) {
  skb = vlan_insert_tag_set_proto(skb, skb->vlan_proto, skb_vlan_tag_get(skb));
  // The tag now sits in the data; leaving it here too could have it inserted twice.
  if (skb) skb->vlan_tci = 0;
  return skb;
}

// ---------------------------------------------------------------------------
// Queues. The head is not a buffer: every link that may be the head is
// written through the head's own members.

namespace {

// The end marker stands for the head and is no real buffer, so links at the ends of the list
// resolve to the head's own next and prev.
sk_buff*& next_of(sk_buff_head* list, sk_buff* node) {
  return node == skb_queue_end(list) ? list->next : node->next;
}
sk_buff*& prev_of(sk_buff_head* list, sk_buff* node) {
  return node == skb_queue_end(list) ? list->prev : node->prev;
}

// The head's links and length are written with WRITE_ONCE for the lockless
// readers (skb_queue_len_lockless, skb_queue_empty_lockless).
void insert_between(sk_buff_head* list, sk_buff* newsk, sk_buff* prev, sk_buff* next) {
  // In an empty list prev and next are both the end marker, so the two link writes below set
  // list->prev and list->next. The length update is a separate read and write, so writers need the
  // list lock.
  newsk->next = next;
  newsk->prev = prev;
  WRITE_ONCE(prev_of(list, next), newsk);
  WRITE_ONCE(next_of(list, prev), newsk);
  WRITE_ONCE(list->qlen, list->qlen + 1);
}

}  // namespace

void __skb_queue_tail(sk_buff_head* list, sk_buff* newsk) {
  insert_between(list, newsk, list->prev, skb_queue_end(list));
}

void __skb_queue_head(sk_buff_head* list, sk_buff* newsk) {
  insert_between(list, newsk, skb_queue_end(list), list->next);
}

void __skb_unlink(sk_buff* skb, sk_buff_head* list) {
  // The neighbours are saved before the skb's links are cleared. Membership is not checked: the
  // skb must be on this list.
  sk_buff* next = skb->next;
  sk_buff* prev = skb->prev;
  WRITE_ONCE(list->qlen, list->qlen - 1);
  skb->next = skb->prev = nullptr;
  WRITE_ONCE(prev_of(list, next), prev);
  WRITE_ONCE(next_of(list, prev), next);
}

sk_buff* __skb_dequeue(sk_buff_head* list) {
  sk_buff* skb = skb_peek(list);
  if (skb) __skb_unlink(skb, list);
  return skb;
}

sk_buff* __skb_dequeue_tail(sk_buff_head* list) {
  sk_buff* skb = skb_peek_tail(list);
  if (skb) __skb_unlink(skb, list);
  return skb;
}

void __skb_queue_purge(sk_buff_head* list) {
  while (sk_buff* skb = __skb_dequeue(list)) kfree_skb(skb);
}

// Appends to head one by one in the old order and leaves list empty. It takes neither lock.
void skb_queue_splice_tail_init(sk_buff_head* list, sk_buff_head* head) {
  while (sk_buff* skb = __skb_dequeue(list)) __skb_queue_tail(head, skb);
}

void skb_queue_tail(sk_buff_head* list, sk_buff* newsk) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  __skb_queue_tail(list, newsk);
  spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_head(sk_buff_head* list, sk_buff* newsk) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  __skb_queue_head(list, newsk);
  spin_unlock_irqrestore(&list->lock, flags);
}

sk_buff* skb_dequeue(sk_buff_head* list) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  sk_buff* skb = __skb_dequeue(list);
  spin_unlock_irqrestore(&list->lock, flags);
  return skb;
}

sk_buff* skb_dequeue_tail(sk_buff_head* list) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  sk_buff* skb = __skb_dequeue_tail(list);
  spin_unlock_irqrestore(&list->lock, flags);
  return skb;
}

void skb_unlink(sk_buff* skb, sk_buff_head* list) {
  unsigned long flags;
  spin_lock_irqsave(&list->lock, flags);
  __skb_unlink(skb, list);
  spin_unlock_irqrestore(&list->lock, flags);
}

// The lock is taken anew per packet and not held in kfree_skb, so destructors run without it.
// Packets queued meanwhile are freed too.
void skb_queue_purge(sk_buff_head* list) {
  while (sk_buff* skb = skb_dequeue(list)) kfree_skb(skb);
}

namespace platform {

SkbStats skb_stats() {
  // The counters are loaded one after another, so the values may not belong to the same moment.
  return SkbStats{stat_allocated.load(), stat_dropped.load(), stat_consumed.load(),
                  stat_live.load(), stat_live_data.load()};
}

size_t skb_live_count() { return size_t(stat_live.load()); }

}  // namespace platform
