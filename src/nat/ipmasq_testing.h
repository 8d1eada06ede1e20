// Test support for the NAT table: a masquerading pipe with an attached
// `ipmasq` instance, connection-tracking callbacks that count, and a flush
// that leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "datapipe/dpflow.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/pcp44.h"
#include "support/ctimer.h"

namespace nattest {

inline be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
inline const be32 kHost = ip(192, 168, 178, 20);
inline const be32 kMasq = ip(198, 51, 100, 1);
inline const be32 kRemote = ip(203, 0, 113, 7);

struct CtCounts {
  std::atomic<int> created{0}, updated{0}, deleted{0};
};
inline CtCounts* g_ct = nullptr;
inline void ct_created(void*, ...) { g_ct->created++; }
inline void ct_updated(void*, ...) { g_ct->updated++; }
inline void ct_deleted(void*, ...) { g_ct->deleted++; }

class NatTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    for (auto& o : outofctl) {
      o.count = 0;
      o.lastreport = 0;
    }
    pcp44_forward_hook = nullptr;
    g_ct = &ct;
    dp = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
    ASSERT_NE(dp, nullptr);
    dp->masqaddr = kMasq;
    mod = dp_module_get(dp, "ipmasq");
    ASSERT_NE(mod, nullptr);
    st = ipmasq_state_of(dp);
    ASSERT_NE(st, nullptr);
    dp_set_ipmasq_masquerading(dp);
    dp_set_ipmasq_connection_tracking(dp, nullptr, ct_created, ct_updated, ct_deleted);
  }
  void TearDown() override {
    flush();
    EXPECT_EQ(atomic_read(&st->entries), 0);
    EXPECT_EQ(atomic_read(&st->mappings), 0);
    EXPECT_EQ(atomic_read(&st->extern_entries), 0);
    dp_destroy(dp);
    after_pipe();
    pcp44_forward_hook = nullptr;
    g_ct = nullptr;
    DpTest::TearDown();
  }

  // What a fixture tears down after the pipe and before the environment.
  virtual void after_pipe() {}

  // Every timer stopped (its reference dropped), then every mapping left
  // freed. Entries a test still holds stay: that is a leak the test shows.
  void flush() {
    SpinLockBh g(&mod->lock);
    for (u32 b = 0; b < st->hash_slots; b++)
      for (ipmasqmapping* m = st->srchash[b]; m;) {
        ipmasqmapping* mn = m->src_next;
        atomic_inc(&m->entries);  // keeps the mapping while its entries go
        for (ipmasqentry* x = m->use_head; x;) {
          ipmasqentry* n = x->use_next;
          ipmasq_unset_expire_nolock(x);
          x = n;
        }
        atomic_dec(&m->entries);
        if (!atomic_read(&m->entries)) ipmasq_mapping_free_nolock(m);
        m = mn;
      }
  }

  // Entries of the mapping, oldest first.
  static std::vector<ipmasqentry*> entries_of(const ipmasqmapping* m) {
    std::vector<ipmasqentry*> v;
    for (ipmasqentry* x = m->use_head; x; x = x->use_next) v.push_back(x);
    return v;
  }

  // A held entry armed with `secs`, the caller's reference dropped: the
  // timer's reference keeps it.
  void arm_and_let_go(ipmasqentry* e, s32 secs) {
    ASSERT_EQ(ipmasq_set_expire(e, secs), 0);
    ipmasq_put(e);
  }

  CtCounts ct;
  datapipe* dp = nullptr;
  dpmod* mod = nullptr;
  ipmasq_state* st = nullptr;
};

}  // namespace nattest
