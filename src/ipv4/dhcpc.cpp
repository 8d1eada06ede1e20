// Datapipe module descriptor of this subsystem: dhcpc.
// Registered in the datapipe registry now so that real-shaped pipes can be
// built; the operations come with the subsystem. A pipe passes packets over
// a module without operations.
// Its owner operations are stand-ins until the DHCPv4 client is built: each
// call is logged and its settings kept, no DHCP is spoken.
#include "ipv4/dhcpc.h"

#include "datapipe/dpstandin.h"

namespace {

dp_module_struct dhcpc_module = {
    .name = "dhcpc",
    .ctxsize = 0,  // private context: set with the module's context type
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
};

struct dhcpc_state {
  dp_dhcpc_settings s;
  dp_standin_cb zerotouch, dnsdomain, renew, replicate, sipserver, tr069info, uspinfo;
};

void release(void* p) {
  auto* st = static_cast<dhcpc_state*>(p);
  dpenv_free(st->s.auth_token);
  dpenv_free(st->s.class_identifier);
  dpenv_free(st->s.hostname);
  dpenv_free(st->s.client_id_text);
}
const dp_standin_owner owner = {"dhcpc", sizeof(dhcpc_state), release};

const char kNoModule[] = "%s: %s: no dhcpc module in this pipe";

// The pipe's state when it has the module; else the error and null.
dhcpc_state* need(datapipe* dp, const char* op) {
  if (!dp_standin_has(dp, kNoModule, op, "dhcpc")) return nullptr;
  return dp_standin_state<dhcpc_state>(dp, &owner);
}

int set_flag(datapipe* dp, const char* op, u32 dp_dhcpc_settings::*field, u32 on) {
  dp_standin_log(op, dp, "%u", on);
  dhcpc_state* st = need(dp, op);
  if (!st) return -1;
  st->s.*field = on;
  return 0;
}

int set_cb(datapipe* dp, const char* op, dp_standin_cb dhcpc_state::*field, dp_dhcpc_cb fn, void* arg) {
  dp_standin_log(op, dp, "%p %p", reinterpret_cast<void*>(fn), arg);
  dhcpc_state* st = need(dp, op);
  if (!st) return -1;
  dp_standin_setcb(&(st->*field), fn, arg);
  return 0;
}

int set_text(datapipe* dp, const char* op, char* dp_dhcpc_settings::*field, const char* text) {
  dp_standin_log(op, dp, "%s", DP_STANDIN_TXT(text));
  dhcpc_state* st = need(dp, op);
  if (!st) return -1;
  return dp_standin_setstr(&(st->s.*field), text);
}

int mark_option(datapipe* dp, const char* op, u32 (dp_dhcpc_settings::*bits)[8], u32 code) {
  dp_standin_log(op, dp, "%u", code);
  if (code >= 256) return -1;
  dhcpc_state* st = need(dp, op);
  if (!st) return -1;
  u32* b = st->s.*bits;
  if (code == 0) {
    for (int i = 0; i < 8; i++) b[i] = 0;
  } else {
    b[code / 32] |= 1u << (code % 32);
  }
  return 0;
}

int feed(datapipe* dp, const char* op, u32 active) {
  dp_standin_log(op, dp, "%s", "");
  dhcpc_state* st = need(dp, op);
  if (!st) return -1;
  st->s.active = active;
  return 0;
}

}  // namespace

dp_module_struct* dhcpc_module_desc = &dhcpc_module;

int dp_dhcpc_abort(datapipe* dp) { return feed(dp, __func__, 0); }
int dp_dhcpc_stop(datapipe* dp) { return feed(dp, __func__, 0); }
int dp_dhcpc_connect(datapipe* dp) { return feed(dp, __func__, 1); }

int dp_dhcpc_active(datapipe* dp) {
  if (!dp_module_get(dp, "dhcpc")) return 0;
  const auto* st = dp_standin_find<dhcpc_state>(dp, &owner);
  return st && st->s.active;
}

int dp_dhcpc_ignore_dhcpoption(datapipe* dp, u32 code) {
  return mark_option(dp, __func__, &dp_dhcpc_settings::ignored, code);
}
int dp_dhcpc_replicate_dhcpoption(datapipe* dp, u32 code) {
  return mark_option(dp, __func__, &dp_dhcpc_settings::replicated, code);
}
int dp_dhcpc_pelk_special(datapipe* dp, u32 on) { return set_flag(dp, __func__, &dp_dhcpc_settings::pelk_special, on); }
int dp_dhcpc_set_ignore_options_in_renewing(datapipe* dp, u32 on) {
  return set_flag(dp, __func__, &dp_dhcpc_settings::ignore_options_in_renewing, on);
}
int dp_dhcpc_set_tr111_suffix(datapipe* dp, u32 on) { return set_flag(dp, __func__, &dp_dhcpc_settings::tr111_suffix, on); }
int dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(datapipe* dp, u32 on) {
  return set_flag(dp, __func__, &dp_dhcpc_settings::unset_ignored_in_prl, on);
}

int dp_dhcpc_set_auth_option(datapipe* dp, u32 mode, const char* token) {
  dp_standin_log(__func__, dp, "%u %s", mode, DP_STANDIN_SECRET(token));
  dhcpc_state* st = need(dp, __func__);
  if (!st) return -1;
  // A mode that needs a token has none: the option is switched off.
  if (mode > auth_none && !token) {
    st->s.auth_mode = auth_none;
    dp_standin_setstr(&st->s.auth_token, nullptr);
    return -1;
  }
  if (dp_standin_setstr(&st->s.auth_token, mode > auth_none ? token : nullptr) < 0) return -1;
  st->s.auth_mode = mode;
  return 0;
}

int dp_dhcpc_set_class_identifier(datapipe* dp, const char* text) {
  return set_text(dp, __func__, &dp_dhcpc_settings::class_identifier, text);
}
int dp_dhcpc_set_hostname(datapipe* dp, const char* name) {
  return set_text(dp, __func__, &dp_dhcpc_settings::hostname, name);
}

int dp_dhcpc_set_prefered_ipaddr(datapipe* dp, be32 addr) {
  dp_standin_log(__func__, dp, "%s", DP_STANDIN_IP4(addr));
  dhcpc_state* st = need(dp, __func__);
  if (!st) return -1;
  st->s.prefered_ipaddr = addr;
  return 0;
}

int dp_dhcpc_set_requests_with_client_id(datapipe* dp, u32 on, const char* fixed_id) {
  dp_standin_log(__func__, dp, "%u %s", on, DP_STANDIN_TXT(fixed_id));
  dhcpc_state* st = need(dp, __func__);
  if (!st) return -1;
  if (dp_standin_setstr(&st->s.client_id_text, fixed_id) < 0) return -1;
  st->s.client_id = on;
  return 0;
}

int dp_dhcpc_set_dhcpoption_zerotouch_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::zerotouch, fn, arg);
}
int dp_dhcpc_set_dnsdomain_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::dnsdomain, fn, arg);
}
int dp_dhcpc_set_renew_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::renew, fn, arg);
}
int dp_dhcpc_set_sipserver_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::sipserver, fn, arg);
}
int dp_dhcpc_set_tr069info_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::tr069info, fn, arg);
}
int dp_dhcpc_set_uspinfo_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg) {
  return set_cb(dp, __func__, &dhcpc_state::uspinfo, fn, arg);
}

int dp_dhcpc_set_replicate_dhcpoption_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg, u32 in_parameter_request_list) {
  dp_standin_log(__func__, dp, "%p %p %u", reinterpret_cast<void*>(fn), arg, in_parameter_request_list);
  dhcpc_state* st = need(dp, __func__);
  if (!st) return -1;
  dp_standin_setcb(&st->replicate, fn, arg);
  st->s.replicate_in_prl = in_parameter_request_list;
  return 0;
}

const dp_dhcpc_settings* dp_dhcpc_get_settings(datapipe* dp) {
  const auto* st = dp_standin_find<dhcpc_state>(dp, &owner);
  return st ? &st->s : nullptr;
}
