// The /proc directory "debug": the list of debug flags ("show") and the
// control file that switches them by name or shell pattern ("control").
#pragma once

// Sees every set/unset command first: nonzero means handled.
typedef int (*kmod_debugctl_hook)(const char* name, int value);

// Creates "debug" below the module's root with "show" and "control";
// always 0 (without a root there is simply no directory; one that cannot be
// made is logged).
int kmod_debugctl_init();
void kmod_debugctl_exit();
// Installs the hook, replacing any earlier one (null: none).
void kmod_debugctl_set_hook(kmod_debugctl_hook hook);
// The module's root went away with the debug directory below it.
void kmod_debugctl_root_gone();

// A written line of "control": "set <flag>" / "unset <flag>" (any leading
// part of the command word, any case). 0, -EBADR for an unknown command,
// -EINVAL for a wrong word count.
int debugctl_control(void* ctx, int argc, char** argv);
