// The DHCPv4 client's operations for the pipe's owner.
#pragma once

#include "datapipe/datapipe.h"

// Reports of the client to the owner: the pipe, the argument given, then
// the report's own values.
typedef void (*dp_dhcpc_cb)(datapipe* dp, void* arg, ...);

// Authentication modes of option 90.
enum : u32 {
  auth_none = 0,
  auth_token = 1,
  auth_delayed = 2,
};

int dp_dhcpc_abort(datapipe* dp);
int dp_dhcpc_active(datapipe* dp);
int dp_dhcpc_connect(datapipe* dp);
int dp_dhcpc_stop(datapipe* dp);
int dp_dhcpc_ignore_dhcpoption(datapipe* dp, u32 code);
int dp_dhcpc_replicate_dhcpoption(datapipe* dp, u32 code);
int dp_dhcpc_pelk_special(datapipe* dp, u32 on);
int dp_dhcpc_set_auth_option(datapipe* dp, u32 mode, const char* token);
int dp_dhcpc_set_class_identifier(datapipe* dp, const char* text);
int dp_dhcpc_set_hostname(datapipe* dp, const char* name);
int dp_dhcpc_set_ignore_options_in_renewing(datapipe* dp, u32 on);
int dp_dhcpc_set_prefered_ipaddr(datapipe* dp, be32 addr);
int dp_dhcpc_set_requests_with_client_id(datapipe* dp, u32 on, const char* fixed_id);
int dp_dhcpc_set_tr111_suffix(datapipe* dp, u32 on);
int dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(datapipe* dp, u32 on);
int dp_dhcpc_set_dhcpoption_zerotouch_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);
int dp_dhcpc_set_dnsdomain_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);
int dp_dhcpc_set_renew_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);
int dp_dhcpc_set_replicate_dhcpoption_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg, u32 in_parameter_request_list);
int dp_dhcpc_set_sipserver_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);
int dp_dhcpc_set_tr069info_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);
int dp_dhcpc_set_uspinfo_cb(datapipe* dp, dp_dhcpc_cb fn, void* arg);

// What the client keeps of the owner's settings (for its views and tests).
struct dp_dhcpc_settings {
  u32 active;
  u32 ignored[8];     // option codes 1..255, a bit each
  u32 replicated[8];
  u32 pelk_special;
  u32 auth_mode;
  char* auth_token;
  char* class_identifier;
  char* hostname;
  u32 ignore_options_in_renewing;
  be32 prefered_ipaddr;
  u32 client_id;
  char* client_id_text;
  u32 tr111_suffix;
  u32 unset_ignored_in_prl;
  u32 replicate_in_prl;
};
// The pipe's settings, or null when nothing was set.
const dp_dhcpc_settings* dp_dhcpc_get_settings(datapipe* dp);
