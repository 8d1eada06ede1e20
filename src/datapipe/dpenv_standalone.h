// The datapipe environment for programs that run it on its own (benchmarks,
// fuzz targets): the platform allocator and the program's own prints.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "datapipe/datapipe.h"
#include "platform/slab.h"

namespace dpstandalone {

using print_fn = void (*)(const char* text);

inline void* alloc(size_t n) { return kmalloc(n, GFP_ATOMIC); }
inline void release(void* p) { kfree(p); }
// Each text as a line on stderr.
inline void line(const char* text) { fprintf(stderr, "%s\n", text); }
inline void quiet(const char*) {}

// Starts the environment on the first call; later calls find it started and
// leave it as it is. Errors go to errprint, debug and info texts to print
// (errprint when none is given). A program that cannot start it has nothing
// to run, so it aborts.
inline void start(print_fn errprint = line, print_fn print = nullptr) {
  static dpenv_table table{};
  static const bool started = [&] {
    table.malloc = alloc;
    table.free = release;
    table.errprint = errprint;
    table.debugprint = table.infoprint = print ? print : errprint;
    if (dpenv_init(&table) < 0) std::abort();
    return true;
  }();
  (void)started;
}

}  // namespace dpstandalone
