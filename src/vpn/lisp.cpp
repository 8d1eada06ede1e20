// Datapipe module descriptors of this subsystem: lispdiv4, lispdiv6, lisp4, lisp6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// The shared LISP context and its operations are stand-ins until LISP is
// built: settings, the first EID prefix of each family and the counts of
// EIDs, map servers, resolvers and proxy xTRs are kept, nothing is
// encapsulated or registered.
#include "datapipe/dpstandin.h"
#include "vpn/vpn_ops.h"

#include <cstring>

// Shared by lisp4 and lisp6 below; the two lispdiv modules belong to no class.
dp_modclass lisp_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct lispdiv4_module = {
    .name = "lispdiv4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct lispdiv6_module = {
    .name = "lispdiv6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

dp_module_struct lisp4_module = {
    .name = "lisp4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &lisp_modclass,
};

dp_module_struct lisp6_module = {
    .name = "lisp6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = &lisp_modclass,
};

}  // namespace

// The descriptors themselves are local to this file; other code reaches them through these
// pointers.
dp_module_struct* lispdiv4_module_desc = &lispdiv4_module;
dp_module_struct* lispdiv6_module_desc = &lispdiv6_module;
dp_module_struct* lisp4_module_desc = &lisp4_module;
dp_module_struct* lisp6_module_desc = &lisp6_module;

lispctx lispglob;

namespace {
// Common tail of the add functions: the member pointer picks the counter to raise. The log line
// comes before the null check, so a refused call is traced as well.
int count(lispctx* ctx, const char* op, u32 lispctx::*field, const char* what) {
  dp_standin_log(op, nullptr, "%s", what);
  if (!ctx) return -1;
  ctx->*field += 1;
  return 0;
}
// Stores the value as given, without reducing it to 0 or 1. A null context is only logged.
void flag(lispctx* ctx, const char* op, u32 lispctx::*field, u32 value) {
  dp_standin_log(op, nullptr, "%u", value);
  if (ctx) ctx->*field = value;
}
// Keeps at most the four entries the array holds: with cnt 6 the log shows 6, but four bytes and a
// count of 4 are stored. A null list stores zeros under the same count. Entries past a shorter
// count keep their old bytes, so readers must go by the count.
void prio(lispctx* ctx, const char* op, u8 (lispctx::*field)[4], u32 lispctx::*n, u32 cnt, const u8* p) {
  dp_standin_log(op, nullptr, "%u %s", cnt, DP_STANDIN_HEX(p, cnt > 4 ? 4 : cnt));
  if (!ctx) return;
  ctx->*n = cnt > 4 ? 4 : cnt;
  for (u32 i = 0; i < ctx->*n; i++) (ctx->*field)[i] = p ? p[i] : 0;
}
}  // namespace

// Nothing is stored; the result only says whether both pointers were given.
int dp_lisp_attach_context(datapipe* dp, lispctx* ctx) {
  dp_standin_log(__func__, dp, "%p", static_cast<void*>(ctx));
  return dp && ctx ? 0 : -1;
}

namespace {
// Resets what was configured, but leaves the MTU, the priority lists and the values set through
// flag() alone. Clearing the password pointer after the free matters, because lispctx_set_passwd
// compares against it. With the counts back at 0, the next EID added counts as the first again.
void unconfig(lispctx* ctx) {
  dpenv_free(ctx->passwd);
  ctx->passwd = nullptr;
  ctx->enabled = 0;
  ctx->neid4 = ctx->neid6 = 0;
  ctx->eid4 = be32{};
  ctx->eid4_plen = ctx->eid6_plen = 0;
  memset(ctx->eid6, 0, sizeof ctx->eid6);
  ctx->nmr4 = ctx->nmr6 = ctx->nms4 = ctx->nms6 = 0;
  ctx->npxtr4 = ctx->npxtr6 = 0;
}
}  // namespace

// The old password is freed on the way, so the record must already hold a null or an owned pointer
// there; raw memory has to be zeroed before the first call.
int lispctx_init(lispctx* ctx) {
  dp_standin_log(__func__, nullptr, "%s", "");
  if (!ctx) return -1;
  unconfig(ctx);
  ctx->mtu = 1440;
  return 0;
}

void lispctx_unconfig(lispctx* ctx) {
  dp_standin_log(__func__, nullptr, "%s", "");
  if (ctx) unconfig(ctx);
}

void lispctx_exit(lispctx* ctx) {
  dp_standin_log(__func__, nullptr, "%s", "");
  if (ctx) unconfig(ctx);
}

void lispctx_set_enable(lispctx* ctx, int value) {
  dp_standin_log(__func__, nullptr, "%d", value);
  // Zero and negative values both disable, so the field holds 0 or 1.
  if (ctx) ctx->enabled = value > 0;
}

int lispctx_add_ipv4_eid(lispctx* ctx, be32 addr, u32 prefixlen) {
  char what[160];
  snprintf(what, sizeof what, "%s/%u", DP_STANDIN_IP4(addr), prefixlen);
  // Only the first prefix is kept, so this test has to run before count() raises the counter. A
  // length above 32 is cut: 40 is logged as 40 but stored as 32.
  if (ctx && !ctx->neid4) {
    ctx->eid4 = addr;
    ctx->eid4_plen = prefixlen > 32 ? 32 : prefixlen;
  }
  return count(ctx, __func__, &lispctx::neid4, what);
}
int lispctx_add_ipv6_eid(lispctx* ctx, const u8* addr, u32 prefixlen) {
  char what[160];
  snprintf(what, sizeof what, "%s/%u", DP_STANDIN_IP6(addr), prefixlen);
  // Passing a null context makes count() log the call and return -1 without counting, and the copy
  // of 16 bytes below is never reached.
  if (!addr) return count(nullptr, __func__, &lispctx::neid6, what);
  if (ctx && !ctx->neid6) {
    memcpy(ctx->eid6, addr, 16);
    ctx->eid6_plen = prefixlen > 128 ? 128 : prefixlen;
  }
  return count(ctx, __func__, &lispctx::neid6, what);
}
// For map resolvers, map servers and proxy xTRs the address goes to the log only; the context
// keeps just how many were added.
int lispctx_add_ipv4_mr(lispctx* ctx, be32 addr) { return count(ctx, __func__, &lispctx::nmr4, DP_STANDIN_IP4(addr)); }
int lispctx_add_ipv6_mr(lispctx* ctx, const u8* addr) { return count(ctx, __func__, &lispctx::nmr6, DP_STANDIN_IP6(addr)); }
int lispctx_add_ipv4_ms(lispctx* ctx, be32 addr) { return count(ctx, __func__, &lispctx::nms4, DP_STANDIN_IP4(addr)); }
int lispctx_add_ipv6_ms(lispctx* ctx, const u8* addr) { return count(ctx, __func__, &lispctx::nms6, DP_STANDIN_IP6(addr)); }
int lispctx_add_ipv4_pxtr(lispctx* ctx, be32 addr) {
  return count(ctx, __func__, &lispctx::npxtr4, DP_STANDIN_IP4(addr));
}
int lispctx_add_ipv6_pxtr(lispctx* ctx, const u8* addr) {
  return count(ctx, __func__, &lispctx::npxtr6, DP_STANDIN_IP6(addr));
}

// Needs both the enable switch and at least one EID; a null context answers 0.
int lispctx_has_ipv4_eid(const lispctx* ctx) { return ctx && ctx->enabled && ctx->neid4; }
int lispctx_has_ipv6_eid(const lispctx* ctx) { return ctx && ctx->enabled && ctx->neid6; }

void lispctx_set_always_use_petr(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::always_use_petr, f); }
void lispctx_set_per_packet(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::per_packet, f); }
void lispctx_set_proxy_map_reply(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::proxy_map_reply, f); }
void lispctx_trace_ctrl(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::trace_ctrl, f); }
void lispctx_trace_data(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::trace_data, f); }
void lispctx_use_rfc6834(lispctx* ctx, u32 f) { flag(ctx, __func__, &lispctx::rfc6834, f); }

void lispctx_set_local_prio(lispctx* ctx, u32 cnt, const u8* p) {
  prio(ctx, __func__, &lispctx::local_prio, &lispctx::nlocal_prio, cnt, p);
}
void lispctx_set_remote_prio(lispctx* ctx, u32 cnt, const u8* p) {
  prio(ctx, __func__, &lispctx::remote_prio, &lispctx::nremote_prio, cnt, p);
}

int lispctx_set_passwd(lispctx* ctx, const char* text) {
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_SECRET(text));
  if (!ctx) return -1;
  // Setting the same text again succeeds without replacing the stored string, so pointers to it
  // stay valid. A null text skips the comparison.
  if (ctx->passwd && text && !strcmp(ctx->passwd, text)) return 0;
  return dp_standin_setstr(&ctx->passwd, text, 255);
}
