// Service-group counters: one stream of traffic counted in two halves, the
// packets of the module's software paths here, the sessions the packet
// accelerator forwards on its own in the counter's session group. Every
// counted packet is marked with the group, so that its sessions count into
// it; reading a counter adds both halves.
#pragma once

#include "platform/skbuff.h"
#include "platform/smp.h"
#include "platform/tez_pa.h"
#include "platform/types.h"

#define TEZSGC_NAME_LEN 64

// tezsgc.flags
#define TEZSGC_F_EGRESS 0x1u
#define TEZSGC_F_NO_RRD 0x2u

struct tezsgc_bundle;
struct tezsgc {
  tezsgc* next;
  tezsgc* prev;
  char name[TEZSGC_NAME_LEN];
  u16 groupid;  // never 0 for a live counter
  u16 flags;
  s16 slow_adjust;   // bytes per software packet
  s16 accel_adjust;  // bytes per accelerated packet
  // The software half. A packet road counts into its own processor's pair
  // without a locked instruction (nobody else writes it); a count from
  // preemptible context, which holds no processor, goes into the shared
  // pair atomically. Readers sum them all.
  struct {
    u64 bytes;
    u64 packets;
  } cpu[NR_CPUS];
  u64 bytes;
  u64 packets;
  tezsgc_bundle* bundle;
};
struct tezsgc_bundle {
  tezsgc_bundle* next;
  tezsgc_bundle* prev;
  int refcnt;  // atomic: one per bound counter
  char name[TEZSGC_NAME_LEN];
  unsigned long number;  // shown, stays 0
};

// A read counter: bytes, then packets.
struct tezsgc_value {
  u64 bytes;
  u64 packets;
};

int tezsgc_init();
void tezsgc_exit();

tezsgc* tezsgc_alloc_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tezsgc_free(tezsgc* sgc);
// 0; -17 when already bound; -12 when memory is short.
int tezsgc_assign_bundle(tezsgc* sgc, const char* bundle);
u16 tezsgc_get_groupid(const tezsgc* sgc);
void tezsgc_set_slow_per_packet_adjust(tezsgc* sgc, s16 bytes);
void tezsgc_set_accel_per_packet_adjust(tezsgc* sgc, s16 bytes);
// The accelerator's answer.
int tezsgc_set_count_egress_bytes(tezsgc* sgc, u32 flag);
void tezsgc_set_no_rrd(tezsgc* sgc, u32 flag);
// The count of a caller that holds no processor (see tezsgc_count_skb).
void tezsgc_count_shared(tezsgc* sgc, sk_buff* skb);
// Counts the packet and its length now and marks it with the group; a null
// counter is ignored. Inline: every frame road counts on two or three.
[[gnu::always_inline]] inline void tezsgc_count_skb(tezsgc* sgc, sk_buff* skb) {
  if (!sgc) return;
  if (preemptible()) [[unlikely]] {
    tezsgc_count_shared(sgc, skb);
    return;
  }
  // Only this processor writes its pair; readers load it whole (relaxed
  // atomics: a plain add, no locked instruction).
  auto& c = sgc->cpu[smp_processor_id()];
  __atomic_store_n(&c.packets, __atomic_load_n(&c.packets, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&c.bytes, __atomic_load_n(&c.bytes, __ATOMIC_RELAXED) + skb->len, __ATOMIC_RELAXED);
  tez_pa_sg_mark_skb(skb, sgc->groupid);
}
void tezsgc_get_value(const tezsgc* sgc, tezsgc_value* out);
// Adds counter i's totals into values[i] for every present counter.
void tezsgc_add_values(tezsgc* const* sgcs, tezsgc_value* values, unsigned count);
// The bundle of that name, or null (for views).
const tezsgc_bundle* tezsgc_find_bundle(const char* name);
