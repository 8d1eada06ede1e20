// A MAP or PEER request of the IPv6 PCP proxy being worked on (under the
// PCP lock) and what is known of it; the steps MAP and PEER share.
#pragma once

#include <cstring>

#include "datapipe/datapipe.h"
#include "ipv6/ip6_own.h"
#include "ipv6/pcp66.h"
#include "nat/pcp_nl.h"

struct pcp66_request {
  datapipe* dp;
  dpmod* mod;
  ip6_ct_ctx* ctx;
  pcp_item_cfg* r;
  bool map;
  u8 iaddr[16];  // I
  bool ifaceaddr;  // I is the pipe's global address
  bool prefer;     // the request's prefer-failure flag

  pcp66_request(datapipe* d, ip6_ct_ctx* c, pcp_item_cfg* req, bool is_map);
  void count(u32 nr) const { pcp66_count(ctx, map, nr); }
  int reply(u8 result, u32 lifetime) const {
    r->result = result;
    r->lifetime = lifetime;
    return 1;
  }
  int reply(u8 result) const {
    r->result = result;
    return 1;
  }
  int refuse(u32 nr, u8 result, u32 lifetime) const {
    count(nr);
    return reply(result, lifetime);
  }
  bool connected() const { return dpmod_isconnected(mod) != 0; }
  bool own(const u8* a) const { return ip6_addr_is_own(dp, a); }
  bool upstream() const { return !(r->flags & PCP_REQ_F_ONLY_LOCAL) && ctx->pcpc; }
  // The request's suggestion is another endpoint than (addr, port).
  bool suggests_other(const u8* addr, u16 port) const;
};

// 2.: the owner's renewal takes the request's pid, description, wanted
// lifetime (at most 120 s) and whether I is the pipe's own address.
void pcp66_renew_take(pcp66_request& q, pcp66* m);
// 2.: the renewal of a proxied record: its item is renewed, deleted or
// told of the network's failure (0, consumed), or it is answered here.
// `want`: the external address the item is to suggest.
int pcp66_renew_upstream_nolock(pcp66_request& q, pcp66* m, const u8* want);
