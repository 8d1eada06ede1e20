// Datapipe module descriptor of this subsystem: ipmasq.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the NAT module is built: the
// no-masquerade networks, timeouts and callbacks are kept, nothing is
// translated. The port range is the port manager's (ipmasq_portmng).
#include "datapipe/dpstandin.h"
#include "nat/ipmasq.h"

dp_modclass ipmasq_modclass = {nullptr, nullptr, {}};

namespace {

dp_module_struct ipmasq_module = {
    .name = "ipmasq",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = &ipmasq_modclass,
};

}  // namespace

dp_module_struct* ipmasq_module_desc = &ipmasq_module;

namespace {
struct nomasq_net {
  nomasq_net* next;
  u32 stale;
  be32 network, mask;
};
struct masq_state {
  nomasq_net* nets;
  u32 timeouts[IPMASQ_TIMEOUTS];
  dp_standin_cb mc_query, mc_added, mc_removed, src_report, openport;
};
void masq_release(void* p) {
  auto* st = static_cast<masq_state*>(p);
  while (nomasq_net* n = st->nets) {
    st->nets = n->next;
    dpenv_free(n);
  }
}
const dp_standin_owner masq_owner = {"ipmasq", sizeof(masq_state), masq_release};

masq_state* need(datapipe* dp, const char* op) {
  if (!dp_standin_has(dp, nullptr, op, "ipmasq")) return nullptr;
  return dp_standin_state<masq_state>(dp, &masq_owner);
}
}  // namespace

int dp_ipmasq_nomasq_network_change_begin(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  masq_state* st = need(dp, __func__);
  if (!st) return -1;
  for (nomasq_net* n = st->nets; n; n = n->next) n->stale = 1;
  return 0;
}

int dp_ipmasq_nomasq_network_add(datapipe* dp, be32 addr, be32 mask) {
  dp_standin_log(__func__, dp, "%s %s", DP_STANDIN_IP4(addr), DP_STANDIN_IP4(mask));
  masq_state* st = need(dp, __func__);
  if (!st) return -1;
  const be32 net = be32(u32(addr) & u32(mask));
  nomasq_net** link = &st->nets;
  for (; *link; link = &(*link)->next)
    if ((*link)->network == net && (*link)->mask == mask) {
      (*link)->stale = 0;
      return 1;
    }
  auto* n = static_cast<nomasq_net*>(dpenv_malloc0(sizeof(nomasq_net)));
  if (!n) return -1;
  n->network = net;
  n->mask = mask;
  *link = n;
  return 0;
}

int dp_ipmasq_nomasq_network_change_commit(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  masq_state* st = need(dp, __func__);
  if (!st) return -1;
  for (nomasq_net** link = &st->nets; *link;) {
    nomasq_net* n = *link;
    if (n->stale) {
      *link = n->next;
      dpenv_free(n);
    } else {
      link = &n->next;
    }
  }
  return 0;
}

int dp_set_ipmasq_timeouts(datapipe* dp, const u32 timeouts[IPMASQ_TIMEOUTS]) {
  if (!timeouts) return -1;
  dp_standin_log(__func__, dp, "%u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u", timeouts[0], timeouts[1],
                 timeouts[2], timeouts[3], timeouts[4], timeouts[5], timeouts[6], timeouts[7], timeouts[8],
                 timeouts[9], timeouts[10], timeouts[11], timeouts[12], timeouts[13], timeouts[14], timeouts[15],
                 timeouts[16], timeouts[17]);
  auto* st = dp_standin_state<masq_state>(dp, &masq_owner);
  if (!st) return -1;
  for (int i = 0; i < IPMASQ_TIMEOUTS; i++)
    if (timeouts[i]) st->timeouts[i] = timeouts[i];
  return 0;
}

void dp_get_ipmasq_timeouts(datapipe* dp, u32 out[IPMASQ_TIMEOUTS]) {
  const auto* st = dp_standin_find<masq_state>(dp, &masq_owner);
  for (int i = 0; i < IPMASQ_TIMEOUTS; i++) out[i] = st ? st->timeouts[i] : 0;
}

int dp_set_ipmasq_mcast_cbs(datapipe* dp, dp_ipmasq_mcast_cb query, dp_ipmasq_mcast_cb added,
                            dp_ipmasq_mcast_cb removed, void* arg) {
  dp_standin_log(__func__, dp, "%p %p %p %p", reinterpret_cast<void*>(query), reinterpret_cast<void*>(added),
                 reinterpret_cast<void*>(removed), arg);
  auto* st = dp_standin_state<masq_state>(dp, &masq_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->mc_query, query, arg);
  dp_standin_setcb(&st->mc_added, added, arg);
  dp_standin_setcb(&st->mc_removed, removed, arg);
  return 0;
}

int dp_set_ipmasq_src_address_report_cb(datapipe* dp, dp_ipmasq_src_report_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  auto* st = dp_standin_state<masq_state>(dp, &masq_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->src_report, fn, arg);
  return 0;
}

int dp_set_openport_v4_notifycb(datapipe* dp, dp_openport_v4_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  auto* st = dp_standin_state<masq_state>(dp, &masq_owner);
  if (!st) return -1;
  dp_standin_setcb(&st->openport, fn, arg);
  return 0;
}

// No MAP object exists yet: a query reports nothing, with or without module.
int dp_openport_v4_query(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return 0;
}
