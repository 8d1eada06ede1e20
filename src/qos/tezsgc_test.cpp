// Service-group counter stand-ins: each operation logged with its
// arguments; bundles made on first use, shared by reference and gone with
// the last counter; allocation failures answered as the callers expect.
#include "qos/tezsgc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "datapipe/dpstandin_testing.h"
#include "platform/slab.h"

namespace {

using dptest::last_standin_call;
using platform::AllocFailScope;
using platform::alloc_fail_nth;

struct SgcCase {
  const char* name;
  std::function<int()> op;  // the operations, then what the records show
  std::string logged;       // the last call
  int result;
};

int refs(const char* bundle) {
  const tezsgc_bundle* b = tezsgc_find_bundle(bundle);
  return b ? int(b->refcnt) : 0;
}

class TezsgcStandins : public dptest::StandinTest {};

TEST_F(TezsgcStandins, CountersAndTheirBundles) {
  const SgcCase cases[] = {
      {"named by format",
       [] {
         tezsgc* s = tezsgc_alloc_printf("ppp%d", 3);
         const int r = s && !strcmp(s->name, "ppp3") && !s->bundle ? 1 : 0;
         tezsgc_free(s);
         return r;
       },
       "tezsgc_free(\"ppp3\")", 1},
      {"name cut at 63 characters",
       [] {
         tezsgc* s = tezsgc_alloc_printf("%s", std::string(80, 'n').c_str());
         const int r = s ? int(strlen(s->name)) : -1;
         tezsgc_free(s);
         return r;
       },
       "tezsgc_free(\"" + std::string(63, 'n') + "\")", 63},
      {"bundle shared, gone with the last counter",
       [] {
         tezsgc* a = tezsgc_alloc_printf("a");
         tezsgc* b = tezsgc_alloc_printf("b");
         int r = tezsgc_assign_bundle(a, "internet") * 1000 + tezsgc_assign_bundle(b, "internet") * 100;
         r += refs("internet") * 10;
         tezsgc_free(a);
         r += refs("internet");
         tezsgc_free(b);
         return r + (tezsgc_find_bundle("internet") ? 10000 : 0);
       },
       "tezsgc_free(\"b\")", 21},
      {"bound once only",
       [] {
         tezsgc* a = tezsgc_alloc_printf("a");
         tezsgc_assign_bundle(a, "internet");
         const int r = tezsgc_assign_bundle(a, "voip");
         const int left = refs("voip") + refs("internet") * 10;
         tezsgc_set_count_egress_bytes(a, 0);
         tezsgc_free(a);
         return r * 100 + left;
       },
       "tezsgc_free(\"a\")", -1690},
      {"egress bytes counted by bit 0",
       [] {
         tezsgc* a = tezsgc_alloc_printf("a");
         tezsgc_set_count_egress_bytes(a, 3);
         const int on = int(a->flags);
         tezsgc_set_count_egress_bytes(a, 2);
         const int r = on * 10 + int(a->flags);
         tezsgc_set_count_egress_bytes(nullptr, 1);
         tezsgc_free(a);
         return r;
       },
       "tezsgc_free(\"a\")", 10},
      {"no memory for the counter",
       [] {
         AllocFailScope fail;
         return tezsgc_alloc_printf("a") ? 1 : 0;
       },
       "", 0},
      {"no memory for a new bundle",
       [] {
         tezsgc* a = tezsgc_alloc_printf("a");
         alloc_fail_nth(1);
         const int r = tezsgc_assign_bundle(a, "internet");
         alloc_fail_nth(0);
         const int bound = a->bundle ? 1 : 0;
         tezsgc_free(a);
         return r * 10 + bound;
       },
       "tezsgc_free(\"a\")", -120},
      {"no counter",
       [] { return tezsgc_assign_bundle(nullptr, "internet"); },
       "tezsgc_assign_bundle(null \"internet\")", -22},
  };
  for (const SgcCase& c : cases) {
    SCOPED_TRACE(c.name);
    dp_standin_log_clear();
    EXPECT_EQ(c.op(), c.result);
    EXPECT_EQ(last_standin_call(), c.logged);
  }
  // Every call of the egress case is in the log, in order.
  dp_standin_log_clear();
  tezsgc* a = tezsgc_alloc_printf("wan");
  tezsgc_assign_bundle(a, "internet");
  tezsgc_set_count_egress_bytes(a, 1);
  tezsgc_free(a);
  EXPECT_EQ(dptest::standin_calls(), (std::vector<std::string>{"tezsgc_alloc_printf(\"wan\")", "tezsgc_assign_bundle(\"wan\" \"internet\")",
                                             "tezsgc_set_count_egress_bytes(\"wan\" 1)", "tezsgc_free(\"wan\")"}));
}

}  // namespace
