// The access-rule engine as far as the datapipe framework needs it now:
// start and stop, release of a rule set, and the text form of an IP header
// for messages. The rule sets themselves come with the rule engine.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct ipaccess_set;

// 0, or -1 when a cache could not be created.
int ipaccess_init();
void ipaccess_exit();
// Frees a rule set with its rules and name; null: nothing.
void ipaccess_destroy_set(ipaccess_set* set);
// Text form of an IPv4 (or IPv6, by its version nibble) header of `len`
// readable bytes, in a small ring of static buffers.
const char* iph2str(const u8* iph, size_t len);
