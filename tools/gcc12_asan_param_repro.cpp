// g++ 12.2 miscompiles this at -O1 and up under -fsanitize=address together
// with UBSan's null or alignment check: binding the parameter `s` to a
// reference for an asm "+m,r" operand (what benchmark::DoNotOptimize does on
// g++) moves `s` into an ASan frame slot that is never written, so use()
// gets stale stack instead of &o. It takes an operand with a choice of
// memory or register ("+m,r", "m,r"); "+m", "+r", passing &s or an atomic
// load of s are fine. Neither sanitizer alone, -O0 or clang shows it, and
// -fno-strict-aliasing does not help; copying `s` to a local first does.
//
//   g++ -std=c++20 -O2 -fsanitize=address,undefined tools/gcc12_asan_param_repro.cpp -o /tmp/r && /tmp/r
//
// prints two different addresses (exit 1) where the compiler is affected.
#include <cstdio>

struct obj {
  int users;
};
bool keep = false;
void* got;

template <class T>
inline __attribute__((always_inline)) void keep_alive(T& v) {
  asm volatile("" : "+m,r"(v) : : "memory");
}
__attribute__((noinline)) void use(obj* o) { got = o; }
__attribute__((noinline)) void owner(void*, obj* s) {
  keep_alive(s);
  if (!keep) use(s);
}
// Leaves non-zero bytes where owner's frame will be.
__attribute__((noinline)) int scribble() {
  volatile char junk[256];
  for (int i = 0; i < 256; i++) junk[i] = char(0x5a);
  return junk[7];
}

int main() {
  obj o{1};
  if (scribble() != 0x5a) return 2;
  void (*volatile f)(void*, obj*) = owner;
  f(nullptr, &o);
  std::printf("passed %p, received %p\n", static_cast<void*>(&o), got);
  return got == &o ? 0 : 1;
}
