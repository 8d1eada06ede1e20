// The platform's skb trace facility, hosted: named trace handles that the
// data paths hand packets to while a handle is active. The real facility
// taps packets out to capture tools; this one records what it was given
// (direction, length, packet number and the bytes) so that tests and
// diagnostics can see which packets reached which handle.
//
// A handle becomes active when its configuration is complete and either
// automatic activation is on or someone activated it by hand
// (platform::kskbtrace_activate). Packets handed to an inactive handle are
// ignored. The packet stays the caller's: the trace takes a copy of its bytes.
#pragma once

#include <cstddef>

#include "platform/skbuff.h"
#include "platform/types.h"

#define KSKBTRACE_NAME_MAX 64
#define KSKBTRACE_TYPE_MAX 16
#define KSKBTRACE_IFNAME_MAX 16
#define KSKBTRACE_DESC_MAX 64
// Records kept per handle; later packets are counted, not kept.
#define KSKBTRACE_RECORDS 64
// Bytes kept of each packet.
#define KSKBTRACE_SNAPLEN 2048

struct kskbtrace_record {
  u8 sent;  // 1 sent, 0 received
  u32 len;  // packet length
  u32 caplen;  // bytes kept
  u32 trace_id;
  s64 tstamp;
  u8* bytes;
};

struct kskbtrace {
  kskbtrace* next;  // the facility's list of handles
  char name[KSKBTRACE_NAME_MAX];
  char type[KSKBTRACE_TYPE_MAX];
  char ifname[KSKBTRACE_IFNAME_MAX];
  char description[KSKBTRACE_DESC_MAX];
  int pcapencap;
  u8 autoactivate;
  u8 cfgcomplete;
  u8 activated;  // by hand
  u8 active;     // what the packet paths test
  u32 nsent;
  u32 nreceived;
  u32 nlost;  // packets not recorded (records full or no memory)
  u32 nrecords;
  kskbtrace_record records[KSKBTRACE_RECORDS];
};

// A new handle named by the format (cut to fit), or null when memory ran
// out. Not active until configured.
kskbtrace* kskbtrace_alloc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kskbtrace_free(kskbtrace* h);
void kskbtrace_set_type(kskbtrace* h, const char* type);
void kskbtrace_set_pcapencap(kskbtrace* h, int encap);
// The fixed interface name under which capture tools see the handle.
void kskbtrace_set_ifname(kskbtrace* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kskbtrace_set_description(kskbtrace* h, const char* text);
void kskbtrace_set_autoactivate(kskbtrace* h, int on);
// Ends configuration; a handle with automatic activation becomes active.
void kskbtrace_cfgcomplete(kskbtrace* h);

inline bool kskbtrace_is_active(const kskbtrace* h) { return h && __atomic_load_n(&h->active, __ATOMIC_ACQUIRE); }
// Handles active anywhere. While it is 0 a packet path that hands packets
// to many handles may skip testing each of them.
extern int kskbtrace_nactive;
inline bool kskbtrace_any_active() { return __atomic_load_n(&kskbtrace_nactive, __ATOMIC_RELAXED) != 0; }
// The per-packet calls; callers test kskbtrace_is_active first (or use the
// wrappers below).
void _kskbtrace_send(kskbtrace* h, const sk_buff* skb);
void _kskbtrace_receive(kskbtrace* h, const sk_buff* skb);
inline void kskbtrace_send(kskbtrace* h, const sk_buff* skb) {
  if (kskbtrace_is_active(h)) _kskbtrace_send(h, skb);
}
inline void kskbtrace_receive(kskbtrace* h, const sk_buff* skb) {
  if (kskbtrace_is_active(h)) _kskbtrace_receive(h, skb);
}

namespace platform {

// The first handle of that name, or null.
kskbtrace* kskbtrace_find(const char* name);
size_t kskbtrace_count();
// Activation by hand, as the platform's trace tool does it.
void kskbtrace_activate(kskbtrace* h, bool on);
// Forgets the recorded packets of a handle.
void kskbtrace_clear(kskbtrace* h);

}  // namespace platform
