// The loadable module as the platform knows it: device and /proc owners
// name it. The hosted system has one module.
#pragma once

struct module {
  const char* name;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)
