// What every fuzz program sets up before its first input.
//
// The log: a fuzz process prints millions of lines, and the store the tests
// read keeps the newest 100000 of them. Each kept line is an allocation the
// input made and did not free, so libFuzzer takes nearly every input for a
// possible leak, runs it twice and then scans the whole heap for it; the
// heap it scans grows with every line. The fuzz targets read no log lines:
// the store keeps only the last one, so an input frees the line the one
// before it left and leaves one of its own (a printk still formats every
// line in full).
#include "platform/printk.h"

namespace {

[[maybe_unused]] const bool log_kept_short = (platform::log_set_capacity(1), true);

}  // namespace
