#include "platform/module.h"

module __this_module = {"knoltmod"};
