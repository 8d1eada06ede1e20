// Service-group counters. Stand-ins until the QoS and accounting subsystem
// is built: counters and their reference-counted bundles are kept, but no
// accelerator session group exists behind them, so they count nothing.
#include "qos/tezsgc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "datapipe/dpstandin.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

namespace {
DEFINE_SPINLOCK(sgc_lock);
tezsgc_bundle* bundles;
}  // namespace

tezsgc* tezsgc_alloc_printf(const char* fmt, ...) {
  auto* sgc = static_cast<tezsgc*>(kzalloc(sizeof(tezsgc), GFP_KERNEL));
  if (!sgc) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(sgc->name, sizeof sgc->name, fmt, ap);
  va_end(ap);
  dp_standin_log("tezsgc_alloc_printf", nullptr, "%s", DP_STANDIN_TXT(sgc->name));
  return sgc;
}

int tezsgc_assign_bundle(tezsgc* sgc, const char* bundle) {
  dp_standin_log(__func__, nullptr, "%s %s", sgc ? DP_STANDIN_TXT(sgc->name) : "null", DP_STANDIN_TXT(bundle));
  if (!sgc || !bundle) return -22;
  if (sgc->bundle) return -17;
  auto* fresh = static_cast<tezsgc_bundle*>(kzalloc(sizeof(tezsgc_bundle), GFP_KERNEL));
  SpinLockBh guard(&sgc_lock);
  tezsgc_bundle* b = bundles;
  while (b && strncmp(b->name, bundle, sizeof b->name - 1)) b = b->next;
  if (!b) {
    if (!fresh) return -12;
    snprintf(fresh->name, sizeof fresh->name, "%s", bundle);
    fresh->next = bundles;
    bundles = b = fresh;
    fresh = nullptr;
  }
  b->refcnt++;
  sgc->bundle = b;
  kfree(fresh);
  return 0;
}

void tezsgc_free(tezsgc* sgc) {
  if (!sgc) return;
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_TXT(sgc->name));
  tezsgc_bundle* gone = nullptr;
  if (tezsgc_bundle* b = sgc->bundle) {
    SpinLockBh guard(&sgc_lock);
    if (--b->refcnt == 0) {
      for (tezsgc_bundle** link = &bundles; *link; link = &(*link)->next)
        if (*link == b) {
          *link = b->next;
          break;
        }
      gone = b;
    }
  }
  kfree(gone);
  kfree(sgc);
}

void tezsgc_set_count_egress_bytes(tezsgc* sgc, u32 flag) {
  dp_standin_log(__func__, nullptr, "%s %u", sgc ? DP_STANDIN_TXT(sgc->name) : "null", flag);
  if (!sgc) return;
  sgc->flags = (sgc->flags & ~1u) | (flag & 1u);
}

const tezsgc_bundle* tezsgc_find_bundle(const char* name) {
  SpinLockBh guard(&sgc_lock);
  for (tezsgc_bundle* b = bundles; b; b = b->next)
    if (name && !strncmp(b->name, name, sizeof b->name - 1)) return b;
  return nullptr;
}
