// The IKE daemon's replies into the IKE API client: any command buffer,
// to a client whose callback table is filled and to one whose slots are
// all empty (so the client answers the queries itself), each with the
// server alive or not and a send function that takes or refuses.
//
// Input: one byte of mode, then the buffer as it crosses the device (used
// length, read position, elements). Mode bit 0 picks the empty table, bit 1
// the server alive, bit 2 a refusing send function. The buffer is copied
// into a block of exactly its size, so any read past it is caught; every
// block a reply allocates must be gone when it returns.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/slab.h"
#include "vpn/ikeapi.h"

namespace {

int send_result;
size_t touched;

int take(void*, const cmdbuf* b) {
  // Read every byte handed over: a request built past its room shows here.
  const u32 used = get_be32(b->used);
  if (used > CMDBUF_ROOM) __builtin_trap();
  for (u32 i = 0; i < used; i++) touched += b->data[i];
  return send_result;
}

void use(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; i++) touched += b[i];
}
void name(const char* n) {
  if (strlen(n) > 63) __builtin_trap();
}
void addr(const cmdbuf_inaddr* a) {
  if (a->family != 2 && a->family != 10) __builtin_trap();
}
void ident(const ikeapi_identity* id) {
  if (!id->data != !id->len) __builtin_trap();
  use(id->data, id->len);
}

const ikeapi_callbacks all = {
    "2.8.1",
    [](void*, u32, const char* n, u32) { name(n); },
    [](void*, const char* n, const ikeapi_block* sa, const ikeapi_block keys[IKEAPI_NKEYS]) {
      name(n);
      if (sa->len < IKEAPI_SAREC_MIN || sa->len > IKEAPI_SAREC_MAX) __builtin_trap();
      use(sa->data, sa->len);
      for (int i = 0; i < IKEAPI_NKEYS; i++) {
        if (!keys[i].data) continue;
        if (keys[i].len < IKEAPI_KEYREC_MIN || keys[i].data[5] != i) __builtin_trap();
        if (u32(get_be16(keys[i].data)) + get_be16(keys[i].data + 6) > keys[i].len) __builtin_trap();
        use(keys[i].data, keys[i].len);
      }
    },
    [](void*, const char* n, u32) { name(n); },
    [](void*, const char* n, u32, u32) { name(n); },
    [](void*) {},
    [](void*) {},
    [](void*, const char* n, const char* t) {
      name(n);
      use(t, strlen(t));
    },
    [](void*, const char* n, u32) { name(n); },
    [](void*, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32) {
      addr(a);
      ident(id);
    },
    [](void*, const char* n, const cmdbuf_inaddr* a) {
      name(n);
      addr(a);
    },
    [](void*, const char* n, u32) { name(n); },
    [](void*, const char* n, const cmdbuf_inaddr* a, const char* s1, const char* s2, const char* s3) {
      name(n);
      addr(a);
      use(s1, strlen(s1));
      use(s2, strlen(s2));
      use(s3, strlen(s3));
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32, const u8* p, u32 l) {
      name(n);
      addr(a);
      ident(id);
      use(p, l);
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const ikeapi_identity* id, u32) {
      name(n);
      addr(a);
      ident(id);
    },
    [](void*, const char* n, const cmdbuf_inaddr* a, const cmdbuf_inaddr* b) {
      name(n);
      addr(a);
      addr(b);
    },
    [](void*, const char* n) { name(n); },
    [](void*, const char* n, u32) { name(n); },
    [](void*, const char* n) { name(n); },
};
const ikeapi_callbacks none = {"2.8.1"};

ikeapi_client* clients[2];

bool set_up() {
  clients[0] = ikeapi_generic_register("knolt", &all, nullptr, take, nullptr, nullptr);
  clients[1] = ikeapi_generic_register("knolt", &none, nullptr, take, nullptr, nullptr);
  return clients[0] && clients[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) __builtin_trap();
  if (size < 1) return 0;
  const u8 mode = data[0];
  ikeapi_client* c = clients[mode & 1];
  c->server_alive = (mode & 2) ? 1 : 0;
  send_result = (mode & 4) ? -1 : 0;
  const size_t n = size - 1;
  u8* buf = static_cast<u8*>(kmalloc(n ? n : 1, GFP_KERNEL));
  if (!buf) return 0;
  memcpy(buf, data + 1, n);
  const size_t live = platform::alloc_live_count();
  const int r = ikeapi_handle_reply(c, buf, u32(n));
  if (r != 0 && r != -1) __builtin_trap();
  if (platform::alloc_live_count() != live) __builtin_trap();
  kfree(buf);
  return 0;
}
