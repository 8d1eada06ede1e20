// Start-up and shutdown as tables of named steps. A forward run stops at the
// first step that fails and undoes the steps before it; nothing of a failed
// run stays set up, so its caller need not run the exits itself.
#pragma once

#include "support/xxxmsg.h"

struct cinitexit_entry {
  const char* name;  // used in messages only
  int (*init)();     // negative: failure; may be null
  void (*exit)();    // may be null
};

// 0 when every init succeeded (or there are no rows), -1 when one failed.
// Verbose logs "Initialisation of %s ..." / "[OK]" per row and a closing
// "Initialisation [OK]"; the "[FAIL]" line is written in either mode.
int cinitexit_init(const cinitexit_entry* table, int count, int verbose);
// The same for a component's own table: every line names the component
// ("Initialisation of %s:%s ..."), and no closing line is written.
int cinitexit_subinit(const char* prefix, const cinitexit_entry* table, int count, int verbose);
// Every exit, last row first.
void cinitexit_exit(const cinitexit_entry* table, int count);

// The environment and memory-stack steps: the kernel provides both.
int cenv_init();
void cenv_exit();
int cmemstack_init();
void cmemstack_exit();
void cmemstack_show(kmod_printfunc print, void* ctx);
