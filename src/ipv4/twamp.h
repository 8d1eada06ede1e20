// The TWAMP-Light reflectors' clock: NTP-format time of day.
#pragma once

#include "platform/types.h"

struct twamp_ntp {
  u32 seconds;   // since 1 January 1900
  u32 fraction;  // of a second, in 2^-32
};
// The wall clock's time of day in the NTP format.
void get_ntp_timestamp(twamp_ntp* out);
