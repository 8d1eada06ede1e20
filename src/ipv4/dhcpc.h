// The DHCPv4 client "dhcpc": obtains and keeps the WAN address of an
// IP-over-Ethernet or raw-IP pipe. Its seven states, fifteen events and
// five timers, the messages it sends, and the operations through which the
// pipe's owner drives it.
//
// One client runs on several processors at once: its timers, the owner's
// calls and the receive path. Every outer entry runs the machine under the
// instance lock; whatever leaves the client while it runs (packets, the
// pipe's new address and routes, the chain's reports, the owner's
// callbacks, error reports) is queued in order and carried out after the
// lock is released, by one processor at a time, so that an owner who calls
// back into dp_dhcpc_* from a report neither deadlocks nor reorders them.
#pragma once

#include "datapipe/datapipe.h"

struct ctimer;
struct sk_buff;

// The vendor's own enterprise number (options 124 and 125; shared with the
// DHCPv6 client): the number set aside for documentation.
constexpr u32 DHCP_VENDOR_ENTERPRISE = 32473;
// The Broadband Forum's enterprise number (TR-069, USP, device options).
constexpr u32 DHCP_BBF_ENTERPRISE = 3561;

// Reports of the client to the owner: each gets the argument given with it.
typedef void (*dp_dhcpc_text_cb)(void* arg, const char* text);
typedef void (*dp_dhcpc_tr069info_cb)(void* arg, const char* acs_url, const char* provisioning_code);
typedef void (*dp_dhcpc_uspinfo_cb)(void* arg, const char* s25, const char* s26, const char* s27,
                                    const char* s28, const char* s29);
typedef void (*dp_dhcpc_renew_cb)(void* arg);
// Code 0 with length 0 and no value marks the start of one message's set.
typedef void (*dp_dhcpc_replicate_cb)(void* arg, u8 code, u32 len, const u8* value);

// Authentication modes of option 90, numbered as the configuration's
// dhcpauth_mode (whose enumerators own the plain names).
enum : u32 {
  DHCPC_AUTH_NONE = 0,
  DHCPC_AUTH_TOKEN = 1,
  DHCPC_AUTH_DELAYED = 2,
};

enum dhcpc_state_t : u32 {
  DHCPC_STOPPED = 0,
  DHCPC_INIT = 1,
  DHCPC_SELECTING = 2,
  DHCPC_REQUESTING = 3,
  DHCPC_BOUND = 4,
  DHCPC_RENEWING = 5,
  DHCPC_REBINDING = 6,
};

enum dhcpc_event_t : u32 {
  DHCPC_EV_REQUEST_SENT = 0,
  DHCPC_EV_DISCOVER_SENT = 1,
  DHCPC_EV_OFFER_RECEIVED = 2,
  DHCPC_EV_NAK_RECEIVED = 3,
  DHCPC_EV_ACK_RECEIVED = 4,
  DHCPC_EV_T1_FIRED = 5,
  DHCPC_EV_T2_FIRED = 6,
  DHCPC_EV_TIMEOUT = 7,
  DHCPC_EV_LEASETIMEDOUT = 8,
  DHCPC_EV_STOP = 9,
  DHCPC_EV_ABORT = 10,
  DHCPC_EV_FORCEREW_RECEIVED = 11,
  DHCPC_EV_INFORM = 12,
  DHCPC_EV_INFORM_TIMEOUT = 13,
  DHCPC_EV_INFORM_ABORT = 14,
};

enum : u32 {
  DHCPC_TIMER_RETRANS = 0,
  DHCPC_TIMER_T1 = 1,
  DHCPC_TIMER_T2 = 2,
  DHCPC_TIMER_LEASE = 3,
  DHCPC_TIMER_INFORM = 4,
  DHCPC_TIMERS = 5,
};

// Message types sent and received.
enum : u8 {
  DHCPDISCOVER = 1,
  DHCPOFFER = 2,
  DHCPREQUEST = 3,
  DHCPDECLINE = 4,
  DHCPACK = 5,
  DHCPNAK = 6,
  DHCPRELEASE = 7,
  DHCPINFORM = 8,
  DHCPFORCERENEW = 9,
};

// Error reports (kind 5) by code.
constexpr int DHCPC_ERROR_KIND = 5;
enum : u32 {
  DHCPC_ERR_LEASE_EXPIRED = 1,
  DHCPC_ERR_NO_OFFER = 2,
  DHCPC_ERR_NO_ACK = 3,
  DHCPC_ERR_NAK = 4,
};

// A classless route of the lease.
struct dhcpc_route {
  dhcpc_route* next;
  be32 destination;
  u8 prefixlen;
  be32 gateway;
};

template <typename F>
struct dhcpc_cb {
  F func;
  void* arg;
};

// Something the machine decided, carried out in order after the lock is
// released: a packet to send, the pipe cleared or bound, a chain report, an
// error report, a report of a received message.
enum : u32 {
  DHCPC_ACT_SEND,
  DHCPC_ACT_CLEAR,
  DHCPC_ACT_DISCONNECTED,
  DHCPC_ACT_BIND,
  DHCPC_ACT_ERROR,
  DHCPC_ACT_REPORT,
};
// Reports of a received message to the owner and to the IPv6 control.
enum : u32 {
  DHCPC_REPORT_DNSDOMAIN,
  DHCPC_REPORT_SIPSERVER,
  DHCPC_REPORT_TR069,
  DHCPC_REPORT_USP,
  DHCPC_REPORT_ZEROTOUCH,
  DHCPC_REPORT_REPLICATE,  // data: {code, length, value} elements
  DHCPC_REPORT_6RD,
  DHCPC_REPORT_PCP,
};
struct dhcpc_report {
  u32 what;
  void (*func)();  // the owner's callback, of the report's type
  void* arg;
  char* text[5];   // owned copies, or null
  u8* data;        // owned
  u32 len;
  u32 start_mark;  // replicate: the start mark first
  be32 addrs[4];   // 6rd: the border relay; PCP: the servers
  u32 count;
  u8 prefix[16];
  u8 prefixlen, masklen;
};
struct dhcpc_bind {
  be32 address, netmask, gateway;
  be32 dns[2], ntp[2];
  u16 mtu;  // the lease's, 0: none (a saved MTU comes back)
  u32 nroutes;
  dhcpc_route* routes;  // an owned array of nroutes
  dhcpc_cb<dp_dhcpc_renew_cb> renew;
};
struct dhcpc_action {
  u32 kind;
  u32 code;  // of an error report
  sk_buff* skb;
  dhcpc_bind bind;
  dhcpc_report report;
};
#define DHCPC_ACTIONS 64
// Beyond the ring, while a processor is still carrying out what was
// decided before.
struct dhcpc_action_node {
  dhcpc_action_node* next;
  dhcpc_action a;
};
// What the timer wheel is to do with a timer: only the latest decision
// counts (an expiry of an older generation is ignored when it fires).
enum : u32 {
  DHCPC_WHEEL_NONE = 0,
  DHCPC_WHEEL_SET = 1,
  DHCPC_WHEEL_STOP = 2,
};

struct dhcpc {
  dpmod* mod;
  u32 state;
  u32 xid;
  u32 start;
  u32 secs;
  ctimer* timer[DHCPC_TIMERS];
  u32 expiry[DHCPC_TIMERS];
  u32 count;
  s32 interval;
  s32 inform_interval;
  u32 broadcast;
  u32 worked_without_broadcast;
  u32 worked_with_broadcast;
  u8 server_mac[6];
  be32 server_source;
  be32 offered_address;
  be32 siaddr;
  be32 giaddr;
  be32 server_identifier;
  u32 t1;
  u32 t2;
  u32 lease_time;
  be32 address;
  be32 netmask;
  be32 gateway;
  be32 dns[2];
  u16 lease_mtu;
  u16 saved_mtu;
  be32 ntp[2];
  dhcpc_route* routes;
  char* hostname;
  char* class_identifier;
  be32 prefered_ipaddr;
  u32 provider_special;
  u32 replicate[256];
  u32 replicate_in_request_list;
  u32 ignore[256];
  u32 unset_ignored_in_request_list;
  u32 tr111_suffix;
  dhcpc_cb<dp_dhcpc_tr069info_cb> tr069info;
  dhcpc_cb<dp_dhcpc_uspinfo_cb> uspinfo;
  dhcpc_cb<dp_dhcpc_text_cb> dnsdomain;
  dhcpc_cb<dp_dhcpc_text_cb> sipserver;
  dhcpc_cb<dp_dhcpc_renew_cb> renew;
  dhcpc_cb<dp_dhcpc_replicate_cb> replicate_cb;
  dhcpc_cb<dp_dhcpc_text_cb> zerotouch;
  u32 auth;
  char* auth_token;
  u32 client_id;
  char* client_id_text;
  u32 ignore_options_in_renewing;

  // The queue of decided actions (under the instance lock) and whether a
  // processor is carrying them out.
  u32 armed[DHCPC_TIMERS];
  uintptr_t generation[DHCPC_TIMERS];
  u32 wheel_op[DHCPC_TIMERS];
  u32 wheel_secs[DHCPC_TIMERS];
  dhcpc_action actions[DHCPC_ACTIONS];
  u32 action_head;
  u32 action_count;
  dhcpc_action_node* overflow;
  dhcpc_action_node** overflow_tail;
  u32 draining;
  // Set while the client itself reports the chain disconnected: its own
  // notice must not abort an exchange the owner started from a report.
  u32 own_disconnect;
  // FORCERENEWs dropped for want of authentication, and the bucket that
  // holds their debug lines to a few a second.
  u32 forcerenew_dropped;
  dp_ratelimit forcerenew_rl;
};

// Texts of states and events ("illegal state", "illegal event" beyond).
const char* dhcpc_state2str(u32 state);
const char* dhcpc_event2str(u32 event);

// The pipe's client, or null without the module.
dhcpc* dhcpc_of(datapipe* dp);

// The machine. These run with the instance lock held; dhcpc_event is the
// outer entry that takes it, feeds one event and carries out what was
// decided.
void dhcpc_handle_event(dhcpc* c, u32 event);
void dhcpc_enter_state(dhcpc* c, u32 state);
void dhcpc_set_timer(dhcpc* c, u32 timer, u32 secs);
void dhcpc_event(dhcpc* c, u32 event);
// Takes and releases the client's serialisation around an outer entry;
// leave carries out the queued actions.
void dhcpc_enter(dhcpc* c);
void dhcpc_leave(dhcpc* c);

// Builds a message of that type for the current state, or null.
sk_buff* gen_request(dhcpc* c, u8 type);

// The receive slot, and the carrying out of a report (both in
// dhcpc_rcv.cpp).
void dhcpc_rcv_packet(dpmod* mod, sk_buff* skb);
void dhcpc_run_report(dhcpc* c, dhcpc_report* r);
void dhcpc_free_report(dhcpc* c, dhcpc_report* r);
const char* dhcpc_type2str(u32 type);
// Queues an action (under the lock); null when the queue is full.
dhcpc_action* dhcpc_queue_action(dhcpc* c, u32 kind);

// Owner operations. -1 without the module.
int dp_dhcpc_active(datapipe* dp);
int dp_dhcpc_connect(datapipe* dp);
int dp_dhcpc_stop(datapipe* dp);
int dp_dhcpc_abort(datapipe* dp);
int dp_dhcpc_trigger_inform(datapipe* dp);
int dp_dhcpc_abort_inform(datapipe* dp);
int dp_dhcpc_get_times(datapipe* dp, u32* t1, u32* t2, u32* lease);

int dp_dhcpc_set_hostname(datapipe* dp, const char* name);
int dp_dhcpc_set_prefered_ipaddr(datapipe* dp, be32 addr);
int dp_dhcpc_set_class_identifier(datapipe* dp, const char* text);
int dp_dhcpc_pelk_special(datapipe* dp, u32 on);
int dp_dhcpc_set_tr111_suffix(datapipe* dp, u32 on);
int dp_dhcpc_set_requests_with_client_id(datapipe* dp, u32 on, const char* fixed_id);
int dp_dhcpc_set_auth_option(datapipe* dp, u32 mode, const char* token);
int dp_dhcpc_set_ignore_options_in_renewing(datapipe* dp, u32 on);
int dp_dhcpc_ignore_dhcpoption(datapipe* dp, u32 code);
int dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(datapipe* dp, u32 on);
int dp_dhcpc_replicate_dhcpoption(datapipe* dp, u32 code);

int dp_dhcpc_set_dnsdomain_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg);
int dp_dhcpc_set_sipserver_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg);
int dp_dhcpc_set_tr069info_cb(datapipe* dp, dp_dhcpc_tr069info_cb fn, void* arg);
int dp_dhcpc_set_uspinfo_cb(datapipe* dp, dp_dhcpc_uspinfo_cb fn, void* arg);
int dp_dhcpc_set_dhcpoption_zerotouch_cb(datapipe* dp, dp_dhcpc_text_cb fn, void* arg);
int dp_dhcpc_set_renew_cb(datapipe* dp, dp_dhcpc_renew_cb fn, void* arg);
int dp_dhcpc_set_replicate_dhcpoption_cb(datapipe* dp, dp_dhcpc_replicate_cb fn, void* arg,
                                         u32 in_parameter_request_list);
