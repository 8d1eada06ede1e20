// "klatd": the command-queue device through which a reader receives, once a
// second, the latency measurements of finished connections of chosen DSL
// interfaces as 'F' records (minor 0); minor 1 serves the ioctl commands
// only.
//
// The packet path takes a sample with one compare-and-swap for a credit,
// one atomic allocation and one compare-and-swap onto the list; the
// one-second timer alone empties the list and builds the records. Credits
// bound the samples in flight to 128 while minor 0 is open.
#pragma once

#include "platform/ioctl.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct ctimer;
struct datapipe;
struct datapipe_flow;
struct kmodcmddev;

#define KLATD_IOC_ENABLE _IOW('A', 1, 4)   // argument: the interface number
#define KLATD_IOC_DISABLE _IOW('A', 2, 4)

#define KLATD_CREDITS 128
#define KLATD_RECORD_LEN 1024
#define KLATD_PAYLOAD_MAX 1004

struct klatd_sample {
  klatd_sample* next;
  u32 ifnum;
  u32 family;  // 2, 10, or 0 when the flow had no host
  u8 addr[16];
  u32 wan_latency;  // ns >> 10
  u32 lan_latency;
  u8 flag;
};

struct klatd_state {
  kmodcmddev* dev;
  u8* buf;  // the record buffer, reused for every record
  klatd_sample* samples;  // newest first; atomic operations only
  int credits;            // atomic
  ctimer* timer;
  struct mutex mutex;
};
extern klatd_state klatd;

int klatd_init();
void klatd_exit();
void klatd_flowlatency_cb(datapipe* dp, void* arg, datapipe_flow* flow);
// A sample's fields from the pipe and the finished flow (all but next).
void klatd_fill_sample(klatd_sample* s, const datapipe* dp, const datapipe_flow* flow);
void klatd_timercb(ctimer** handle, void* buf);
// 0, or -EINVAL for an interface without datapipe.
int klatd_dsliface_flowlatency_enable(u32 ifnum);
int klatd_dsliface_flowlatency_disable(u32 ifnum);
