#include "core/knolt_timer.h"

#include "connection/dslinterface_ops.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_event.h"
#include "core/knolt_rows.h"
#include "platform/spinlock.h"
#include "platform/time.h"

namespace {

// The reconnects the tick asks for run in process context under the
// daemon's lock: a connect or disconnect command and a reconnect never
// drive one interface's chains at the same time. The tick queues the item
// once a second; a tick that finds it still queued queues nothing more.
// The item runs on the loop that also moves the clock, and a command may
// wait for the clock (an msleep) while it holds the lock: a round that
// finds the lock taken is left to the next tick instead of waiting.
work_struct reconnect_work;

void reconnect_fn(work_struct*) {
  if (!mutex_trylock(&knolt_mutex)) return;
  if (READ_ONCE(knolt.net_attached)) nolt_check_reconnect();
  mutex_unlock(&knolt_mutex);
}

void set_rtpstate(u32 state) {
  report_rtpstate(state);
  nolt_set_rtpstate(state);
}

}  // namespace

void Second(ctimer**, void*) {
  // Both are shown by the global view without a lock.
  WRITE_ONCE(knolt.cursecs, ctimer_elapsedsecs());
  WRITE_ONCE(knolt.secondcount, knolt.secondcount >= 59 ? 0 : knolt.secondcount + 1);

  // Voice-call state: running while the frame senders saw a voice-class
  // packet within the last five seconds. The senders write lastrtptime on
  // other processors; the view reads both without a lock.
  const u32 last = READ_ONCE(knolt.lastrtptime);
  if (knolt.rtprunning == 1) {
    if (last + 5 < knolt.cursecs) {
      WRITE_ONCE(knolt.rtprunning, 0);
      WRITE_ONCE(knolt.lastrtptime, 0);
      set_rtpstate(0);
    }
  } else if (last != 0) {
    WRITE_ONCE(knolt.rtprunning, 1);
    set_rtpstate(1);
  }
  if (knolt.pppoefw_vcc) pppoefw_second();
  if (READ_ONCE(knolt.net_attached)) schedule_work(&reconnect_work);
  // Taken and cleared in one step: a request arriving meanwhile is kept.
  if (__atomic_exchange_n(&knolt.openport_query_requested, 0, __ATOMIC_ACQ_REL)) nolt_openport_query();
}

int knolt_timer_init() {
  INIT_WORK(&reconnect_work, reconnect_fn);
  // Without its timer the core would run without its one-second duties:
  // the load fails here instead of looking whole.
  return ctimer_setup(&knolt.secondtimer, CTIMER_FLAG_PERIODIC, 1, 1, Second, nullptr) < 0 ? -1 : 0;
}

void knolt_timer_exit() {
  ctimer_unsetup_internal(&knolt.secondtimer, CTIMER_KIND_CTIMER);
  knolt_reconnect_tick_stop();
}

void knolt_reconnect_tick_stop() { cancel_work_sync(&reconnect_work); }
