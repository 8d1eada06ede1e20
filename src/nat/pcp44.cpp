// Stand-in for the PCP44 server (see pcp44.h).
#include "nat/pcp44.h"

#include "datapipe/dpstandin_log.h"
#include "nat/ipmasq.h"
#include "support/ctimer.h"

int (*pcp44_forward_hook)(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) = nullptr;

u32 pcp44_lifetime_left(const pcp44* rec) {
  const u32 now = ctimer_elapsedsecs();
  return s32(rec->end_second - now) > 0 ? rec->end_second - now : 0;
}

const char* pcp44_description(const pcp44*) { return nullptr; }

int pcp44_forward_for_internal_exists(datapipe* dp, u8 protocol, be32 iaddr, u16 iport) {
  return pcp44_forward_hook ? pcp44_forward_hook(dp, protocol, iaddr, iport) : 0;
}

void pcp44_flush(ipmasq_state* st) { dp_standin_log(__func__, st->dp, "%s", ""); }

void pcp44_ipaddrs_changed(ipmasq_state* st, u32 now) { dp_standin_log(__func__, st->dp, "%u", now); }

void pcp44_release_all(ipmasq_state* st) { dp_standin_log(__func__, st->dp, "%s", ""); }

void dp_pcp44_set_pcpserver(datapipe* dp, be32 server) {
  const u32 a = be32_to_cpu(server);
  dp_standin_log(__func__, dp, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// No MAP record exists yet: the callback is kept for the records to come,
// and a query reports nothing, with or without module.
int dp_set_openport_v4_notifycb(datapipe* dp, dp_openport_v4_cb fn, void* arg) {
  dp_standin_log(__func__, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  if (ipmasq_state* st = ipmasq_state_of(dp)) {
    st->openport_cb = fn;
    st->openport_arg = arg;
  }
  return 0;
}

int dp_openport_v4_query(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return 0;
}

pcp44* pcp44_find_forward(ipmasq_state*, u8, be32, be32, u16) { return nullptr; }

void pcp44_put(pcp44*) {}
