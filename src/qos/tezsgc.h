// Service-group counters over packet-accelerator sessions, bound to named
// bundles.
#pragma once

#include "platform/types.h"

#define TEZSGC_NAME_LEN 64

struct tezsgc_bundle;
struct tezsgc {
  tezsgc* next;
  char name[TEZSGC_NAME_LEN];
  u32 flags;  // bit 0: count egress bytes
  tezsgc_bundle* bundle;
};
struct tezsgc_bundle {
  tezsgc_bundle* next;
  char name[TEZSGC_NAME_LEN];
  u32 refcnt;
};

tezsgc* tezsgc_alloc_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// 0; -17 when already bound; -12 when memory is short.
int tezsgc_assign_bundle(tezsgc* sgc, const char* bundle);
void tezsgc_free(tezsgc* sgc);
void tezsgc_set_count_egress_bytes(tezsgc* sgc, u32 flag);
// The bundle of that name, or null (for views).
const tezsgc_bundle* tezsgc_find_bundle(const char* name);
