// Socket buffers of the hosted kernel: the buffer head (`struct sk_buff`),
// its linear data area with the shared info behind it, the buffer operations
// kernel packet code expects, and buffer queues.
//
// Buffers are always linear: there are no page fragments, so `data_len` is
// always 0 and `skb_headlen` equals `len`. A data area is at most 65535 bytes
// long (the header offsets are 16-bit, as on the target); larger requests
// fail like a failed allocation.
//
// Every buffer head and data area comes from kmalloc, so the allocator's leak
// accounting sees forgotten buffers and its fault injection can fail every
// allocation made here.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/if_ether.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/types.h"

struct net_device;
struct sock;
struct sk_buff;

// Cache line of the target: data areas are sized in whole lines.
#define SMP_CACHE_BYTES 32
#define SKB_DATA_ALIGN(x) (((x) + (SMP_CACHE_BYTES - 1)) & ~(SMP_CACHE_BYTES - 1))
// Headroom that dev_alloc_skb leaves for link headers.
#define NET_SKB_PAD 32
#define NET_IP_ALIGN 2
// Largest data area (header offsets are 16-bit; 0xFFFF means "not set").
#define SKB_MAX_DATA_AREA 0xFFFFu

// skb->pkt_type
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

// skb->ip_summed
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE 2
#define CHECKSUM_PARTIAL 3

// VLAN numbers used by the out-of-band tag (the 4.9 form keeps a "present"
// bit inside vlan_tci, in the place of the CFI bit).
#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_TAG_PRESENT VLAN_CFI_MASK
#define VLAN_VID_MASK 0x0fff
#define VLAN_N_VID 4096

// Shared info: lives behind the data area and is shared by all clones.
struct skb_shared_info {
  u8 nr_frags;  // always 0: buffers are linear
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u16 gso_type;
  atomic_t dataref;  // buffer heads sharing this data area
  void* destructor_arg;
};

// The packet accelerator's per-buffer record. Its meaning belongs to the
// accelerator; senders look only at `flag` (0: show the packet to the
// accelerator's transmit snoop). Cleared by tez_pa_reset_skb.
struct skb_pa_record {
  u8 flag;
  u8 no_accel;
  u16 sg;  // session group the packet's sessions count into; 0 none
  u32 session;
  u32 port;
  u32 word[3];
};

struct sk_buff {
  // Queue links: valid only while the buffer sits on a sk_buff_head.
  sk_buff* next;
  sk_buff* prev;

  s64 tstamp;  // wall-clock ns; 0 = not stamped
  struct sock* sk;
  struct net_device* dev;

  // Control area: private to the layer that holds the buffer.
  alignas(8) char cb[48];
  // Room for what the target keeps in cb as a 32-bit pointer: a host
  // pointer does not fit there. Copied like cb.
  void* cb_ptr;
  // The generic connection tracking's reference (platform/generic_ct.h):
  // clones and copies take one of their own, freeing drops it.
  struct generic_ct* gct;
  // The security path: the XFRM state that decrypted the packet, held by
  // the packet (clones and copies take one of their own), or null.
  struct xfrm_state* sp;

  void (*destructor)(sk_buff* skb);

  unsigned int len;
  unsigned int data_len;  // always 0 (linear buffers)
  u16 mac_len;
  u16 hdr_len;
  u16 queue_mapping;

  u8 cloned : 1;
  u8 nohdr : 1;
  u8 pkt_type : 3;
  u8 ip_summed : 2;
  u8 ooo_okay : 1;

  u8 shaping_mark;  // set by the platform's ingress shaping; 0 = none

  be16 protocol;  // link-level protocol (ETH_P_* in network order)
  be16 vlan_proto;
  u16 vlan_tci;  // VLAN_TAG_PRESENT | tag, or 0

  u32 priority;
  int skb_iif;
  u32 hash;
  u32 mark;
  u16 tc_index;
  u32 csum;

  // Header offsets from head; 0xFFFF = not set (mac and transport start
  // unset, the network header starts at offset 0, as in the kernel).
  u16 transport_header;
  u16 network_header;
  u16 mac_header;

  // Platform fields: the packet accelerator's record and the skb trace's
  // packet number (one number per allocated packet, kept by clones and
  // copies so a packet can be followed across trace points).
  skb_pa_record pa;
  u32 trace_id;
  u16 trace_flags;

  unsigned int truesize;
  atomic_t users;  // references to this head (skb_get)

  u8* head;
  u8* data;
  u8* tail;
  u8* end;  // the shared info starts here
};

// ---------------------------------------------------------------------------
// Allocation and release.

// A buffer with room for `size` data bytes (rounded up to whole cache
// lines): no headroom, everything is tailroom. Null when memory runs out.
sk_buff* alloc_skb(unsigned int size, gfp_t gfp);
// A receive buffer: NET_SKB_PAD bytes of headroom in front of `length`
// bytes of tailroom; atomic allocation.
sk_buff* dev_alloc_skb(unsigned int length);
sk_buff* __dev_alloc_skb(unsigned int length, gfp_t gfp);
sk_buff* netdev_alloc_skb(struct net_device* dev, unsigned int length);

// Drops one reference; the last frees the head and, when no clone shares
// it any more, the data. kfree_skb counts a drop, consume_skb a normal end.
void kfree_skb(sk_buff* skb);
void consume_skb(sk_buff* skb);
void kfree_skb_list(sk_buff* segs);
// In this kernel every context may free at once.
void dev_kfree_skb_any(sk_buff* skb);
void dev_kfree_skb_irq(sk_buff* skb);
void dev_consume_skb_any(sk_buff* skb);
#define dev_kfree_skb(skb) consume_skb(skb)

// Runs and clears the destructor; detaches the socket.
void skb_orphan(sk_buff* skb);

inline sk_buff* skb_get(sk_buff* skb) {
  atomic_inc(&skb->users);
  return skb;
}
inline int skb_shared(const sk_buff* skb) { return atomic_read(&skb->users) != 1; }

// ---------------------------------------------------------------------------
// Geometry.

inline skb_shared_info* skb_shinfo(const sk_buff* skb) {
  return reinterpret_cast<skb_shared_info*>(skb->end);
}
inline u8* skb_end_pointer(const sk_buff* skb) { return skb->end; }
inline unsigned int skb_end_offset(const sk_buff* skb) { return unsigned(skb->end - skb->head); }
inline u8* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
inline void skb_reset_tail_pointer(sk_buff* skb) { skb->tail = skb->data; }
inline void skb_set_tail_pointer(sk_buff* skb, int offset) { skb->tail = skb->data + offset; }
inline unsigned int skb_headroom(const sk_buff* skb) { return unsigned(skb->data - skb->head); }
inline int skb_tailroom(const sk_buff* skb) { return int(skb->end - skb->tail); }
inline unsigned int skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline int skb_linearize(sk_buff*) { return 0; }
// Data shared with a clone (writes would show in the clone).
inline int skb_cloned(const sk_buff* skb) {
  return skb->cloned && atomic_read(&skb_shinfo(skb)->dataref) != 1;
}
inline int skb_header_cloned(const sk_buff* skb) { return skb_cloned(skb); }

// Moves data and tail forward on an empty buffer to make headroom.
void skb_reserve(sk_buff* skb, int len);
// Extends the data at the tail by len; returns the first new byte. Beyond
// the end of the area is a bug (the caller checks skb_tailroom first).
u8* skb_put(sk_buff* skb, unsigned int len);
u8* __skb_put(sk_buff* skb, unsigned int len);
// Extends the data at the front; below head is a bug.
u8* skb_push(sk_buff* skb, unsigned int len);
u8* __skb_push(sk_buff* skb, unsigned int len);
// Removes len bytes from the front; null (nothing changed) when the buffer
// holds fewer.
u8* skb_pull(sk_buff* skb, unsigned int len);
u8* __skb_pull(sk_buff* skb, unsigned int len);
// Cuts the data to len bytes (no change when it is not longer).
void skb_trim(sk_buff* skb, unsigned int len);
void __skb_trim(sk_buff* skb, unsigned int len);
int pskb_trim(sk_buff* skb, unsigned int len);
// Nonzero when the first len bytes are in the linear area.
inline int pskb_may_pull(const sk_buff* skb, unsigned int len) { return len <= skb_headlen(skb); }
// Pads the frame with zeros to len bytes; on failure the buffer is freed
// and -ENOMEM returned.
int skb_put_padto(sk_buff* skb, unsigned int len);

// Copies len bytes at offset (from data; negative reaches into headroom)
// out of or into the buffer: 0, or -EFAULT when the range is not inside.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len);
// A pointer to len bytes at offset: into the buffer, or into `buffer`
// after a copy; null when the range is not inside the packet.
void* skb_header_pointer(const sk_buff* skb, int offset, int len, void* buffer);

// ---------------------------------------------------------------------------
// Reallocation, clones and copies. All may fail (null / -ENOMEM).

// Gives the buffer a private data area with nhead more bytes of headroom
// and ntail more of tailroom; the buffer head stays the same.
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp);
// Makes at least `headroom` bytes of headroom and a private header area
// (unshares a clone's data).
int skb_cow_head(sk_buff* skb, unsigned int headroom);
int skb_cow(sk_buff* skb, unsigned int headroom);
// Makes the first write_len bytes present and private.
int skb_ensure_writable(sk_buff* skb, int write_len);
// A new buffer with at least `headroom` bytes of headroom; the old one is
// left to the caller.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
// A private copy with the given headroom and tailroom.
sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp);
// A new head over the same data (reference counted).
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp);
// A private copy of head and data with the same headroom.
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp);
sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp);
// Replaces a cloned buffer by a private copy (the original is freed,
// also on failure, which returns null).
sk_buff* skb_unshare(sk_buff* skb, gfp_t gfp);
// Replaces a shared head (users > 1) by a clone (dropping one reference).
sk_buff* skb_share_check(sk_buff* skb, gfp_t gfp);

// ---------------------------------------------------------------------------
// Header offsets.

inline u8* skb_mac_header(const sk_buff* skb) { return skb->head + skb->mac_header; }
inline int skb_mac_header_was_set(const sk_buff* skb) { return skb->mac_header != 0xFFFFu; }
inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = u16(skb->data - skb->head); }
inline void skb_set_mac_header(sk_buff* skb, int offset) {
  skb->mac_header = u16(skb->data - skb->head + offset);
}
inline void skb_unset_mac_header(sk_buff* skb) { skb->mac_header = 0xFFFFu; }
inline int skb_mac_offset(const sk_buff* skb) { return int(skb_mac_header(skb) - skb->data); }
inline void skb_reset_mac_len(sk_buff* skb) {
  skb->mac_len = u16(skb->network_header - skb->mac_header);
}
inline u32 skb_mac_header_len(const sk_buff* skb) { return u32(skb->network_header - skb->mac_header); }

inline u8* skb_network_header(const sk_buff* skb) { return skb->head + skb->network_header; }
inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = u16(skb->data - skb->head); }
inline void skb_set_network_header(sk_buff* skb, int offset) {
  skb->network_header = u16(skb->data - skb->head + offset);
}
inline int skb_network_offset(const sk_buff* skb) { return int(skb_network_header(skb) - skb->data); }

inline u8* skb_transport_header(const sk_buff* skb) { return skb->head + skb->transport_header; }
inline int skb_transport_header_was_set(const sk_buff* skb) { return skb->transport_header != 0xFFFFu; }
inline void skb_reset_transport_header(sk_buff* skb) {
  skb->transport_header = u16(skb->data - skb->head);
}
inline void skb_set_transport_header(sk_buff* skb, int offset) {
  skb->transport_header = u16(skb->data - skb->head + offset);
}
inline int skb_transport_offset(const sk_buff* skb) { return int(skb_transport_header(skb) - skb->data); }
inline u32 skb_network_header_len(const sk_buff* skb) {
  return u32(skb->transport_header - skb->network_header);
}

inline ethhdr* eth_hdr(const sk_buff* skb) { return reinterpret_cast<ethhdr*>(skb_mac_header(skb)); }

inline void skb_copy_from_linear_data(const sk_buff* skb, void* to, unsigned int len) {
  memcpy(to, skb->data, len);
}
inline void skb_copy_from_linear_data_offset(const sk_buff* skb, int offset, void* to, unsigned int len) {
  memcpy(to, skb->data + offset, len);
}
inline void skb_copy_to_linear_data(sk_buff* skb, const void* from, unsigned int len) {
  memcpy(skb->data, from, len);
}
inline void skb_copy_to_linear_data_offset(sk_buff* skb, int offset, const void* from, unsigned int len) {
  memcpy(skb->data + offset, from, len);
}
inline void skb_set_queue_mapping(sk_buff* skb, u16 queue) { skb->queue_mapping = queue; }
inline u16 skb_get_queue_mapping(const sk_buff* skb) { return skb->queue_mapping; }

// ---------------------------------------------------------------------------
// Time stamps.

inline void __net_timestamp(sk_buff* skb) { skb->tstamp = s64(ktime_get_real_ns()); }

// The kernel's netfilter connection-tracking reference and route (dst)
// reference of a packet. The hosted kernel has no netfilter conntrack and
// no route cache, so a packet never carries either and releasing them has
// nothing to drop; the generic connection tracking's reference (gct) is
// another one and stays. Module code calls them where the kernel needs it.
inline void nf_reset(sk_buff*) {}
inline void skb_dst_drop(sk_buff*) {}
inline s64 skb_get_ktime(const sk_buff* skb) { return skb->tstamp; }

// ---------------------------------------------------------------------------
// Out-of-band VLAN tag (the 4.9 form).

inline bool skb_vlan_tag_present(const sk_buff* skb) { return (skb->vlan_tci & VLAN_TAG_PRESENT) != 0; }
inline u16 skb_vlan_tag_get(const sk_buff* skb) { return u16(skb->vlan_tci & ~VLAN_TAG_PRESENT); }
inline u16 skb_vlan_tag_get_id(const sk_buff* skb) { return u16(skb->vlan_tci & VLAN_VID_MASK); }
inline u16 skb_vlan_tag_get_prio(const sk_buff* skb) {
  return u16((skb->vlan_tci & VLAN_PRIO_MASK) >> VLAN_PRIO_SHIFT);
}
inline void __vlan_hwaccel_put_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci) {
  skb->vlan_proto = vlan_proto;
  skb->vlan_tci = u16(VLAN_TAG_PRESENT | vlan_tci);
}
inline void __vlan_hwaccel_clear_tag(sk_buff* skb) { skb->vlan_tci = 0; }

// Puts an 802.1Q/802.1ad header (vlan_proto, tci) into the frame after the
// two MAC addresses, with room made by skb_cow_head; the MAC header moves
// back by 4. 0, -ENOMEM, or -EINVAL when the frame is too short to hold two
// addresses (nothing changed).
int __vlan_insert_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci);
// As above, but frees the buffer on failure and returns null.
sk_buff* vlan_insert_tag(sk_buff* skb, be16 vlan_proto, u16 vlan_tci);
// As vlan_insert_tag, and the buffer's protocol becomes vlan_proto.
sk_buff* vlan_insert_tag_set_proto(sk_buff* skb, be16 vlan_proto, u16 vlan_tci);
// Moves the out-of-band tag into the frame and clears it; frees the buffer
// on failure and returns null.
sk_buff* __vlan_hwaccel_push_inside(sk_buff* skb);

// ---------------------------------------------------------------------------
// Buffer queues. The head's first two members match the buffer's queue
// links: an empty queue points at itself, and walks stop at the head.

struct sk_buff_head {
  sk_buff* next;
  sk_buff* prev;
  u32 qlen;
  spinlock_t lock;
};

inline sk_buff* skb_queue_end(const sk_buff_head* list) {
  return reinterpret_cast<sk_buff*>(const_cast<sk_buff_head*>(list));
}
inline void __skb_queue_head_init(sk_buff_head* list) {
  list->next = list->prev = skb_queue_end(list);
  list->qlen = 0;
}
inline void skb_queue_head_init(sk_buff_head* list) {
  spin_lock_init(&list->lock);
  __skb_queue_head_init(list);
}
inline u32 skb_queue_len(const sk_buff_head* list) { return list->qlen; }
inline bool skb_queue_empty(const sk_buff_head* list) { return list->next == skb_queue_end(list); }
// For a look without the queue's lock (a wait condition, poll, a quick
// "full?" before taking the lock, statistics): the queue operations write
// the length and the head's first link with WRITE_ONCE, so these reads are
// whole, if possibly already out of date.
inline u32 skb_queue_len_lockless(const sk_buff_head* list) { return READ_ONCE(list->qlen); }
inline bool skb_queue_empty_lockless(const sk_buff_head* list) {
  return READ_ONCE(list->next) == skb_queue_end(list);
}
inline sk_buff* skb_peek(const sk_buff_head* list) {
  sk_buff* skb = list->next;
  return skb == skb_queue_end(list) ? nullptr : skb;
}
inline sk_buff* skb_peek_tail(const sk_buff_head* list) {
  sk_buff* skb = list->prev;
  return skb == skb_queue_end(list) ? nullptr : skb;
}

// Lockless forms (caller holds the queue's lock or owns the queue).
void __skb_queue_tail(sk_buff_head* list, sk_buff* newsk);
void __skb_queue_head(sk_buff_head* list, sk_buff* newsk);
sk_buff* __skb_dequeue(sk_buff_head* list);
sk_buff* __skb_dequeue_tail(sk_buff_head* list);
void __skb_unlink(sk_buff* skb, sk_buff_head* list);
void __skb_queue_purge(sk_buff_head* list);
// Moves every buffer of `list` to the tail of `head` and empties `list`.
void skb_queue_splice_tail_init(sk_buff_head* list, sk_buff_head* head);
// Forms that take the queue's own irq-safe lock.
void skb_queue_tail(sk_buff_head* list, sk_buff* newsk);
void skb_queue_head(sk_buff_head* list, sk_buff* newsk);
sk_buff* skb_dequeue(sk_buff_head* list);
sk_buff* skb_dequeue_tail(sk_buff_head* list);
void skb_unlink(sk_buff* skb, sk_buff_head* list);
// Frees (as dropped) every queued buffer.
void skb_queue_purge(sk_buff_head* list);

#define skb_queue_walk(queue, skb) \
  for ((skb) = (queue)->next; (skb) != skb_queue_end(queue); (skb) = (skb)->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                         \
  for ((skb) = (queue)->next, (tmp) = (skb)->next; (skb) != skb_queue_end(queue); \
       (skb) = (tmp), (tmp) = (skb)->next)

// ---------------------------------------------------------------------------
// Accounting for tests and diagnostics.

namespace platform {

struct SkbStats {
  u64 allocated;  // heads made (alloc, clone, copy)
  u64 dropped;    // heads ended by kfree_skb
  u64 consumed;   // heads ended by consume_skb
  u64 live;       // heads now in use
  u64 live_data;  // data areas now in use
};
SkbStats skb_stats();
size_t skb_live_count();

}  // namespace platform

// The packet's security path (see sk_buff::sp).
inline struct xfrm_state* skb_sec_state(const sk_buff* skb) { return skb->sp; }
// Gives the packet the state as its security path, taking over the
// caller's reference (a previous one is dropped).
void secpath_set(sk_buff* skb, struct xfrm_state* x);
namespace platform {
void secpath_hold(struct xfrm_state* x);
void secpath_put(struct xfrm_state* x);
}  // namespace platform
