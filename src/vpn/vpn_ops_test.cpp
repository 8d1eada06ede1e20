// The tunnel and VPN stand-ins: IPsec and LISP attach operations on a
// pipe with their module and on one without, and the LISP context's
// operations, each logged with its arguments and kept for the getters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "datapipe/dpstandin_testing.h"
#include "vpn/vpn_ops.h"

namespace {

using dptest::last_standin_call;

const u8 kEid6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const be32 kEid4 = cpu_to_be32(0xC6336400);

class VpnStandins : public dptest::StandinTest {};

TEST_F(VpnStandins, AttachOperationsWithAndWithoutTheirModules) {
  // The shared contexts are attached before the pipe's modules: alike without them.
  run({
      {"ipxfrm_outer",
       [](datapipe* d) {
         // The shared context is global, so the case returns how far the pipe count grew, not its
         // value: one attach gives 1. A negative result of the attach is passed through, so a
         // failure shows its own code.
         const u32 before = ipsecglob.npipes;
         const int r = dp_ipxfrm_attach_context(d, &ipsecglob);
         return r < 0 ? r : int(ipsecglob.npipes - before);
       },
       "dp_ipxfrm_attach_context(" + dptest::standin_ptr(&ipsecglob) + ")", "",
       1, 1},
      {"lisp4", [](datapipe* d) { return dp_lisp_attach_context(d, &lispglob); },
       "dp_lisp_attach_context(" + dptest::standin_ptr(&lispglob) + ")", "", 0},
  });
}

// One operation on a fresh context. Where several facts matter, op packs them into the decimal
// digits of its result, so the number shows which part failed; logged is compared with the last
// call only, not with those before it.
struct LispCase {
  std::function<int(lispctx*)> op;  // the operation, then what a getter or the record shows
  std::string logged;
  int result;
};

TEST_F(VpnStandins, LispContextKeepsWhatItIsGiven) {
  const u8 prio[6] = {1, 2, 3, 4, 5, 6};
  const LispCase cases[] = {
      {[](lispctx* c) { return lispctx_init(c) ? -1 : int(c->mtu); }, "lispctx_init()", 1440},
      {[](lispctx* c) { lispctx_set_enable(c, 1); return int(c->enabled); }, "lispctx_set_enable(1)", 1},
      {[](lispctx* c) { lispctx_set_enable(c, -1); return int(c->enabled); }, "lispctx_set_enable(-1)", 0},
      // An EID counts only while LISP is enabled; the first one is kept for
      // the pipe's addresses.
      {[](lispctx* c) {
         // Added while LISP is off, the first EID must not count yet (off is 0), but it is
         // remembered. After the enable and a second EID the sum is 0 * 1000 + 1 * 100 + 10 + 1 =
         // 111, where the last two digits show that the second replaced neither the address nor
         // the prefix length.
         lispctx_add_ipv4_eid(c, kEid4, 24);
         const int off = lispctx_has_ipv4_eid(c);
         lispctx_set_enable(c, 1);
         lispctx_add_ipv4_eid(c, cpu_to_be32(0x0A000000), 8);
         return off * 1000 + lispctx_has_ipv4_eid(c) * 100 + int(c->eid4 == kEid4) * 10 + int(c->eid4_plen == 24);
       },
       "lispctx_add_ipv4_eid(10.0.0.0/8)", 111},
      {[](lispctx* c) {
         // 100 for an IPv6 EID, nothing for IPv4 and 1 for the kept address make 101; 111 would
         // mean that an IPv6 EID counts for IPv4 too.
         lispctx_set_enable(c, 1);
         lispctx_add_ipv6_eid(c, kEid6, 48);
         return lispctx_has_ipv6_eid(c) * 100 + lispctx_has_ipv4_eid(c) * 10 + int(!memcmp(c->eid6, kEid6, 16));
       },
       "lispctx_add_ipv6_eid(2001:db8:0:0:0:0:0:1/48)", 101},
      {[](lispctx* c) { return lispctx_add_ipv4_mr(c, kEid4) ? -1 : int(c->nmr4); }, "lispctx_add_ipv4_mr(198.51.100.0)",
       1},
      {[](lispctx* c) { return lispctx_add_ipv6_mr(c, kEid6) ? -1 : int(c->nmr6); },
       "lispctx_add_ipv6_mr(2001:db8:0:0:0:0:0:1)", 1},
      {[](lispctx* c) { return lispctx_add_ipv4_ms(c, kEid4) ? -1 : int(c->nms4); }, "lispctx_add_ipv4_ms(198.51.100.0)",
       1},
      {[](lispctx* c) { return lispctx_add_ipv6_ms(c, kEid6) ? -1 : int(c->nms6); },
       "lispctx_add_ipv6_ms(2001:db8:0:0:0:0:0:1)", 1},
      {[](lispctx* c) { return lispctx_add_ipv4_pxtr(c, kEid4) ? -1 : int(c->npxtr4); },
       "lispctx_add_ipv4_pxtr(198.51.100.0)", 1},
      {[](lispctx* c) { return lispctx_add_ipv6_pxtr(c, kEid6) ? -1 : int(c->npxtr6); },
       "lispctx_add_ipv6_pxtr(2001:db8:0:0:0:0:0:1)", 1},
      {[](lispctx* c) { lispctx_set_always_use_petr(c, 1); return int(c->always_use_petr); },
       "lispctx_set_always_use_petr(1)", 1},
      {[](lispctx* c) { lispctx_set_per_packet(c, 1); return int(c->per_packet); }, "lispctx_set_per_packet(1)", 1},
      {[](lispctx* c) { lispctx_set_proxy_map_reply(c, 1); return int(c->proxy_map_reply); },
       "lispctx_set_proxy_map_reply(1)", 1},
      {[](lispctx* c) { lispctx_trace_ctrl(c, 1); return int(c->trace_ctrl); }, "lispctx_trace_ctrl(1)", 1},
      {[](lispctx* c) { lispctx_trace_data(c, 1); return int(c->trace_data); }, "lispctx_trace_data(1)", 1},
      {[](lispctx* c) { lispctx_use_rfc6834(c, 1); return int(c->rfc6834); }, "lispctx_use_rfc6834(1)", 1},
      // At most four priorities are kept.
      {[&](lispctx* c) {
         // The count of 6 is cut to 4 and the last kept priority is 4: 4 * 10 + 4 = 44. The log
         // shows the count as passed, but just the four kept values.
         lispctx_set_local_prio(c, 6, prio);
         return int(c->nlocal_prio) * 10 + c->local_prio[3];
       },
       "lispctx_set_local_prio(6 01020304)", 44},
      {[&](lispctx* c) {
         lispctx_set_remote_prio(c, 2, prio);
         return int(c->nremote_prio) * 10 + c->remote_prio[1];
       },
       "lispctx_set_remote_prio(2 0102)", 22},
      // The map-register key is kept but never logged.
      {[](lispctx* c) {
         // The second set replaces a key that is already there; the two results must add up to 0
         // for the comparison to be reached.
         const int r = lispctx_set_passwd(c, "key") + lispctx_set_passwd(c, "key");
         return r ? r : int(!strcmp(c->passwd, "key"));
       },
       "lispctx_set_passwd(\"***\")", 1},
      {[](lispctx* c) {
         lispctx_set_enable(c, 1);
         lispctx_add_ipv4_eid(c, kEid4, 24);
         lispctx_add_ipv6_eid(c, kEid6, 48);
         lispctx_set_passwd(c, "key");
         lispctx_unconfig(c);
         // Enabled again because the EID getters answer 0 while LISP is off, whatever is kept;
         // only now does a sum of 0 show that the EIDs and the key are gone.
         lispctx_set_enable(c, 1);
         return lispctx_has_ipv4_eid(c) + lispctx_has_ipv6_eid(c) + (c->passwd ? 1 : 0);
       },
       "lispctx_set_enable(1)", 0},
      {[](lispctx*) { return lispctx_add_ipv4_eid(nullptr, kEid4, 24) + lispctx_set_passwd(nullptr, "key"); },
       "lispctx_set_passwd(\"***\")", -2},
  };
  for (const LispCase& c : cases) {
    SCOPED_TRACE(c.logged);
    // Zeroed for each case, so no setting carries over from the row before. Clearing the log keeps
    // an operation that logs nothing from passing on an older entry.
    lispctx ctx{};
    dp_standin_log_clear();
    EXPECT_EQ(c.op(&ctx), c.result);
    EXPECT_EQ(last_standin_call(), c.logged);
    lispctx_exit(&ctx);  // frees the key
  }
}

}  // namespace
