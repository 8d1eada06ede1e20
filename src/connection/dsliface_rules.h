#pragma once

struct ipaccessset;

// Parses one access-rule text and appends it to the set: 0, or -1 when the
// text does not parse (left out) or memory is short.
int parse_and_add_accessrule(ipaccessset* set, const char* text);
