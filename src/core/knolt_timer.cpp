#include "core/knolt_timer.h"

#include "core/knolt.h"
#include "core/knolt_rows.h"

void Second(ctimer**, void*) {
  knolt.cursecs = ctimer_elapsedsecs();
  if (++knolt.secondcount > 59) knolt.secondcount = 0;

  // Voice-call state: running while the frame senders saw a voice-class
  // packet within the last five seconds. The 'G' event to the daemon and
  // the connection layer's notice join these two transitions once the event
  // records and the connection layer exist.
  if (knolt.rtprunning == 1) {
    if (knolt.lastrtptime + 5 < knolt.cursecs) {
      knolt.rtprunning = 0;
      knolt.lastrtptime = 0;
    }
  } else if (knolt.lastrtptime != 0) {
    knolt.rtprunning = 1;
  }
  // PPPoE pass-through, the reconnect check and the open-port query are
  // served here once their layers exist; a pending query stays requested.
}

int knolt_timer_init() {
  // Without its timer the core would run without its one-second duties:
  // the load fails here instead of looking whole.
  return ctimer_setup(&knolt.secondtimer, CTIMER_FLAG_PERIODIC, 1, 1, Second, nullptr) < 0 ? -1 : 0;
}

void knolt_timer_exit() { ctimer_unsetup_internal(&knolt.secondtimer, CTIMER_KIND_CTIMER); }
