// Traffic classes: names of class values and texts of class sets.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Class values run from 0 to 127; a set has one byte per value, nonzero
// for a member.
#define TCCLASS_MAX 128

// The value of the class with exactly this name; 0 for "none", null and
// unknown names ("dsliface%d" names are not parsed).
int tcclass_name2value(const char* name);
// The class's name. Values without a table name are built in one shared
// buffer ("%d" below 32, "dsliface%d" for 32..47, "dsliface_force%d"
// above), valid until the next such call.
const char* tcclass_value2str(int value);
// The names of the members in value order joined by ",", cut at `size`
// and always terminated; returns buf.
char* tcclassset_value2str(const u8* set, char* buf, size_t size);
