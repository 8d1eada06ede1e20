// Test support: a DSL interface record of the test's own with a raw-IP pipe
// that has an IPv4 chain, entered in the interface table.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "connection/dsliface.h"
#include "datapipe/datapipe.h"
#include "platform/skbuff.h"
#include "platform/tez_pa.h"

namespace knolt_testing {

inline void pipe_free(void*, sk_buff* skb) { kfree_skb(skb); }
inline void pipe_drop(void*, sk_buff* skb, u32) { kfree_skb(skb); }

// The caller destroys i->pipe and clears the table slot again. `extra`
// modules follow the check module (towards the host end).
inline dslinterface* make_pipe_iface(dslinterface* i, u32 nr, bool internet, u32 pkttype = DP_PKTTYPE_RAWIP,
                                     std::initializer_list<const char*> extra = {}) {
  *i = dslinterface{};
  i->number = nr;
  i->internet = internet;
  tez_pa_dev_init(&i->pa_dev);
  i->pipe = dp_create(pkttype, 0, i, pipe_free, pipe_drop, pipe_free, i, pipe_free, pipe_drop, pipe_free);
  EXPECT_NE(i->pipe, nullptr);
  EXPECT_EQ(dp_add_module(i->pipe, "ipcheckinput"), 0);
  for (const char* m : extra) EXPECT_EQ(dp_add_module(i->pipe, m), 0) << m;
  EXPECT_EQ(dp_create_complete(i->pipe), 0);
  dslglob.ifaces[nr] = i;
  return i;
}

}  // namespace knolt_testing
