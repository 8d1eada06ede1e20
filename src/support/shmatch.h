// Shell-style patterns over whole texts: '*' any run, '?' one character,
// '\' makes the next pattern character literal.
#pragma once

#include <cstddef>

// 1 when the text matches the whole pattern, else 0.
int shmatch(const char* text, const char* pattern);
// The same, ignoring the case of ASCII letters.
int shcasematch(const char* text, const char* pattern);
// shcasematch over the first `len` bytes of text (need not be terminated).
int shcasenmatch(const char* text, size_t len, const char* pattern);
