// Retransmission schedule of request/answer protocols: when to send again
// and when to give up. The owner sends; the schedule only times.
#pragma once

#include "platform/types.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

struct ctransmit_cfg {
  u32 units;             // units per second of every time below: 1, 10, 100, 1000
  u32 initial;           // first retransmission time
  u32 maximum;           // bound before the random part; 0 = none
  u32 maximum_duration;  // total time before timing out; 0 = none
  s32 maximum_count;     // retransmissions before giving up; 0 = no limit
  u32 random_range;      // R; 0 = no random part
  u8 random_mode;        // 0: uniform in [-R, R); 1: uniform in [1, R - 1]
  u32 multiplier;        // factor per retransmission
};

struct ctransmit_runtime {
  void* owner;
  const ctransmit_cfg* cfg;  // null while stopped
  s32 rt;                    // current retransmission time, in units
  s32 retries;
  u32 start;                 // ctimer_elapsed(units) at the start
  ctimer* rt_timer;
  ctimer* duration_timer;
  ctimer_cb rt_callback;
  ctimer_cb timeout_callback;
  void* arg;
};

// 0 started; -1 missing runtime, configuration or rt callback, a duration
// without timeout callback, or units other than 1, 10, 100, 1000; -4 the
// retransmission timer is still armed; -2 a timer could not be armed.
int ctransmit_runtime_start(void* owner, ctransmit_runtime* rt, const ctransmit_cfg* cfg,
                            ctimer_cb rt_callback, ctimer_cb timeout_callback, void* arg);
// 1 with the next retransmission time computed; 0 when the count is used up.
int ctransmit_rt_advance(ctransmit_runtime* rt);
int ctransmit_setup_rt_timer(ctransmit_runtime* rt);
void ctransmit_runtime_stop(ctransmit_runtime* rt);
void ctransmit_runtime_free(ctransmit_runtime* rt);
void ctransmit_runtime_output_infotext(ctransmit_runtime* rt, kmod_printfunc print, void* pctx);
