// Datapipe module descriptor of this subsystem: ripv2.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until RIPv2 is built: each call is
// logged and the password kept; no update is sent or accepted.
#include "datapipe/dpstandin.h"
#include "ipv4/ipv4_ops.h"

namespace {

dp_module_struct ripv2_module = {
    .name = "ripv2",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

}  // namespace

dp_module_struct* ripv2_module_desc = &ripv2_module;

namespace {
struct rip_state {
  u32 receiver;
  u32 auth;  // 0 none, 1 password, 2 MD5
  u32 keyid;
  char* key;
  u32 update_secs;
};
void rip_release(void* p) { dpenv_free(static_cast<rip_state*>(p)->key); }
const dp_standin_owner rip_owner = {"ripv2", sizeof(rip_state), rip_release};
const char kNotAttached[] = "%s: ripv2 module not attached";

rip_state* need(datapipe* dp, const char* op) {
  if (!dp_standin_has(dp, kNotAttached, op, "ripv2")) return nullptr;
  return dp_standin_state<rip_state>(dp, &rip_owner);
}
int set_auth(datapipe* dp, const char* op, u32 kind, u32 keyid, const char* key) {
  rip_state* st = need(dp, op);
  if (!st) return -1;
  // Keys beyond 16 bytes are the sender's business (digested); the copy is bounded.
  if (dp_standin_setstr(&st->key, key, 256) < 0) return -1;
  st->auth = kind;
  st->keyid = keyid;
  return 0;
}
}  // namespace

int dp_ripv2_receiver_enable(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  rip_state* st = need(dp, __func__);
  if (!st) return -1;
  st->receiver = 1;
  return 0;
}

int dp_ripv2_receiver_disable(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  rip_state* st = need(dp, __func__);
  if (!st) return -1;
  st->receiver = 0;
  return 0;
}

int dp_ripv2_sender_add_route(datapipe* dp, be32 network, u32 prefixlen, be32 nexthop, u16 tag, u32 metric) {
  dp_standin_log(__func__, dp, "%s %u %s %u %u", DP_STANDIN_IP4(network), prefixlen, DP_STANDIN_IP4(nexthop), tag,
                 metric > 16 ? 16 : metric);
  return need(dp, __func__) ? 0 : -1;
}

int dp_ripv2_sender_auth_md5(datapipe* dp, u32 keyid, const char* key) {
  dp_standin_log(__func__, dp, "%u %s", keyid, DP_STANDIN_SECRET(key));
  return set_auth(dp, __func__, 2, keyid, key);
}
int dp_ripv2_sender_auth_none(datapipe* dp) {
  dp_standin_log(__func__, dp, "%s", "");
  return set_auth(dp, __func__, 0, 0, nullptr);
}
int dp_ripv2_sender_auth_passwd(datapipe* dp, const char* passwd) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_SECRET(passwd));
  return set_auth(dp, __func__, passwd ? 1 : 0, 0, passwd);
}

int dp_ripv2_set_update_timer(datapipe* dp, u32 seconds) {
  dp_standin_log(__func__, dp, "%u", seconds);
  rip_state* st = need(dp, __func__);
  if (!st) return -1;
  st->update_secs = seconds;
  return 0;
}
