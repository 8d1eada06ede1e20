#include "platform/module.h"

// "struct": a declaration that starts with the word module is a C++20 module
// declaration to clang.
struct module __this_module = {"knoltmod"};
