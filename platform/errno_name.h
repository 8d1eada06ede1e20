// Names of the target's error numbers, for messages a person reads
// ("error -19 (ENODEV)").
#pragma once

namespace platform {

// The name of a target error number (positive, as platform/errno.h
// defines it), or null for a number it does not define. Where two names
// share a number, the first one defined there.
const char* errno_name(int err);

}  // namespace platform
