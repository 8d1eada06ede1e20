/*
 * Runs a table of init functions from the first row to the last and, when one fails, calls the
 * exits of the rows already done in reverse. Failed runs and the full shutdown share one backward
 * loop and differ only in how many rows they pass as done. The environment and memory-stack steps
 * succeed at once and hold nothing.
 */
#include "support/cinitexit.h"

namespace {

// Undo rows [0, done) in reverse; the failing row's init cleans up itself.
void unwind(const cinitexit_entry* table, int done) {
  for (int j = done - 1; j >= 0; j--)
    if (table[j].exit) table[j].exit();
}

}  // namespace

int cinitexit_init(const cinitexit_entry* table, int count, int verbose) {
  for (int i = 0; i < count; i++) {
    const cinitexit_entry& e = table[i];
    if (verbose) infomsg("Initialisation of %s ...", e.name);
    if (e.init && e.init() < 0) {
      errmsg("Initialisation of %s [FAIL]", e.name);
      // i is the failing row, so a failure in row 2 runs exit 1 and then exit 0, but not exit 2.
      unwind(table, i);
      return -1;
    }
    if (verbose) infomsg("Initialisation of %s [OK]", e.name);
  }
  if (verbose) infomsg("Initialisation [OK]");
  return 0;
}

int cinitexit_subinit(const char* prefix, const cinitexit_entry* table, int count, int verbose) {
  for (int i = 0; i < count; i++) {
    const cinitexit_entry& e = table[i];
    if (verbose) infomsg("Initialisation of %s:%s ...", prefix, e.name);
    if (e.init && e.init() < 0) {
      errmsg("Initialisation of %s:%s [FAIL]", prefix, e.name);
      unwind(table, i);
      return -1;
    }
    if (verbose) infomsg("Initialisation of %s:%s [OK]", prefix, e.name);
  }
  return 0;
}

void cinitexit_exit(const cinitexit_entry* table, int count) {
  if (count > 0) unwind(table, count);
}

int cenv_init() { return 0; }
void cenv_exit() {}
int cmemstack_init() { return 0; }
void cmemstack_exit() {}

void cmemstack_show(kmod_printfunc print, void* ctx) { print(ctx, "using standard allocator\n"); }
