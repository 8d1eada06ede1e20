// Datapipe module descriptors of this subsystem: onlinecheck4, onlinecheck6.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the online check is built: the
// configuration and the DNS server list are kept, no query is sent.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

#include <cstring>

namespace {

dp_module_struct onlinecheck4_module = {
    .name = "onlinecheck4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

dp_module_struct onlinecheck6_module = {
    .name = "onlinecheck6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* onlinecheck4_module_desc = &onlinecheck4_module;
dp_module_struct* onlinecheck6_module_desc = &onlinecheck6_module;

namespace {
struct oc_server {
  oc_server* next;
  u8 addr[16];  // IPv4 as IPv4-mapped
  u32 ipversion;
  u32 fallback;
  u32 old;
};
struct oc_state {
  onlinecheckcfg cfg;
  oc_server* servers;
  dp_standin_cb disconnect, status;
};
void oc_release(void* p) {
  auto* st = static_cast<oc_state*>(p);
  while (oc_server* s = st->servers) {
    st->servers = s->next;
    dpenv_free(s);
  }
}
const dp_standin_owner oc_owner = {"onlinecheck", sizeof(oc_state), oc_release};

int add_server(datapipe* dp, const u8* addr, u32 ipversion, u32 fallback) {
  auto* st = dp_standin_state<oc_state>(dp, &oc_owner);
  if (!st) return -1;
  for (oc_server* s = st->servers; s; s = s->next)
    if (!memcmp(s->addr, addr, 16) && s->fallback == fallback) {
      s->old = 0;
      return 0;
    }
  auto* s = static_cast<oc_server*>(dpenv_malloc0(sizeof(oc_server)));
  if (!s) {
    dpenv_errmsg("%s: alloc failed", dp->name ? dp->name : "datapipe");
    return -1;
  }
  memcpy(s->addr, addr, 16);
  s->ipversion = ipversion;
  s->fallback = fallback;
  oc_server** link = &st->servers;
  while (*link) link = &(*link)->next;
  *link = s;
  return 0;
}
}  // namespace

int dp_onlinecheck_dnservers_add_v4(datapipe* dp, be32 addr, u32 fallback) {
  dp_standin_log(__func__, dp, "%s %u", DP_STANDIN_IP4(addr), fallback);
  u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  memcpy(mapped + 12, &addr, 4);
  return add_server(dp, mapped, 4, fallback);
}

int dp_onlinecheck_dnservers_add_v6(datapipe* dp, const u8* addr, u32 fallback) {
  dp_standin_log(__func__, dp, "%s %u", DP_STANDIN_IP6(addr), fallback);
  if (!addr) return -1;
  return add_server(dp, addr, 6, fallback);
}

int dp_onlinecheck_dnsservers_mark_old(datapipe* dp, u32 ipversion, u32 fallback) {
  dp_standin_log(__func__, dp, "%u %u", ipversion, fallback);
  auto* st = dp_standin_find<oc_state>(dp, &oc_owner);
  int n = 0;
  for (oc_server* s = st ? st->servers : nullptr; s; s = s->next)
    if ((ipversion == 0 || s->ipversion == ipversion) && s->fallback == fallback) {
      s->old = 1;
      n++;
    }
  return n;
}

int dp_onlinecheck_dnservers_commit(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  auto* st = dp_standin_find<oc_state>(dp, &oc_owner);
  for (oc_server** link = st ? &st->servers : nullptr; link && *link;) {
    oc_server* s = *link;
    if (s->old) {
      *link = s->next;
      dpenv_free(s);
    } else {
      link = &s->next;
    }
  }
  return 0;
}

int dp_onlinecheck_set_config(datapipe* dp, const onlinecheckcfg* cfg) {
  if (!cfg) return -1;
  dp_standin_log(__func__, dp, "%d %d %d %d %d %d %u %d %d %d", cfg->offlinemode, cfg->checkmode, cfg->check_delay,
                 cfg->check_interval, cfg->disconnect_when_offline, cfg->timeoutbase, cfg->nretry,
                 cfg->fallback_lifetime, cfg->dnsserver4_mode, cfg->dnsserver6_mode);
  auto* st = dp_standin_state<oc_state>(dp, &oc_owner);
  if (!st) return -1;
  st->cfg = *cfg;
  if (!st->cfg.check_delay) st->cfg.check_delay = 5;
  if (!st->cfg.check_interval) st->cfg.check_interval = 60;
  if (!st->cfg.timeoutbase) st->cfg.timeoutbase = 5;
  if (!st->cfg.nretry) st->cfg.nretry = 4;
  return 0;
}

int dp_onlinecheck_set_disconnect_function(datapipe* dp, void (*fn)(datapipe* dp, void* arg), void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  auto* st = dp_standin_state<oc_state>(dp, &oc_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->disconnect, fn, arg);
  return 0;
}

int dp_onlinecheck_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  auto* st = dp_standin_state<oc_state>(dp, &oc_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->status, fn, arg);
  return 0;
}
