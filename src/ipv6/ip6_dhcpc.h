// The DHCPv6 client "ip6_dhcpc": its context, states, events and timers,
// the builder of what it sends, and the entry points the tests and the
// reply processing use.
//
// Serialisation: every entry into the client (the owner's operations, the
// four timer callouts, the receive slot, detach) runs inside the client's
// own section (datapipe/dpsection.h), which is re-entrant for its holder.
// Nothing leaves the client from inside it: packets to send, reports to the
// IPv6 control and the owner, the chain's disconnect and every timer-wheel
// operation are queued in order and run as the outermost entry leaves. A
// timer callout whose timer was stopped or re-armed after it was set
// carries an old generation and is ignored.
//
// Lock order: the section ranks last; the client takes nothing under it.
#pragma once

#include "datapipe/datapipe.h"
#include "datapipe/dpsection.h"
#include "ipv4/dhcpc.h"
#include "ipv6/dhcpv6_opt.h"

struct ctimer;
struct sk_buff;

// The vendor's own enterprise number and the Broadband Forum's are the
// DHCPv4 client's (ipv4/dhcpc.h): one setting for both clients.
constexpr u32 IP6_DHCPC_VENDOR_ENTERPRISE = DHCP_VENDOR_ENTERPRISE;
constexpr u32 IP6_DHCPC_BBF_ENTERPRISE = DHCP_BBF_ENTERPRISE;
constexpr u32 IP6_DHCPC_CABLELABS_ENTERPRISE = 4491;

enum : u32 {
  D6C_STOPPED = 0,
  D6C_INIT = 1,
  D6C_SELECTING = 2,
  D6C_REQUESTING = 3,
  D6C_BOUND = 4,
  D6C_RENEWING = 5,
  D6C_REBINDING = 6,
  D6C_STATELESS_INIT = 7,
  D6C_INFOREQUEST_SENT = 8,
  D6C_STATELESS_ERROR = 9,
  D6C_STATELESS_END = 10,
  D6C_STATES = 11,
};

enum : u32 {
  D6C_EV_SOLICIT_SENT = 0,
  D6C_EV_ADVERTISE_RECEIVED = 1,
  D6C_EV_REQUEST_SENT = 2,
  D6C_EV_NEGATIVE_REPLY = 3,
  D6C_EV_REPLY_RECEIVED = 4,
  D6C_EV_RENEW_SENT = 5,
  D6C_EV_REBIND_SENT = 6,
  D6C_EV_T1_FIRED = 7,
  D6C_EV_T2_FIRED = 8,
  D6C_EV_TIMEOUT = 9,
  D6C_EV_LEASETIMEDOUT = 10,
  D6C_EV_STOP = 11,
  D6C_EV_ABORT = 12,
  D6C_EV_RECONFIGURE = 13,
  D6C_EV_NOADDRAVAIL = 14,
  D6C_EV_NOBINDING = 15,
  D6C_EV_NOTONLINK = 16,
  D6C_EV_INFOREQUEST_SENT = 17,
  D6C_EVENTS = 18,
};

enum : u32 { D6C_TIMER_RT = 0, D6C_TIMER_T1 = 1, D6C_TIMER_T2 = 2, D6C_TIMER_LEASE = 3, D6C_TIMERS = 4 };

// Error codes reported to the owner (kind 2).
constexpr int D6C_ERROR_KIND = 2;
enum : u32 {
  D6C_ERR_NONE = 0,
  D6C_ERR_NO_ADVERTISE = 1,
  D6C_ERR_REQUEST_UNANSWERED = 2,
  D6C_ERR_NEGATIVE_REPLY = 3,
  D6C_ERR_AFTR_CODING = 5,
  D6C_ERR_AFTR_NO_DNS = 6,
  D6C_ERR_NO_AFTR = 7,
  D6C_ERR_REFUSED = 8,
};

constexpr u32 D6C_MAX_RT_DEFAULT = 3600000;  // ms
constexpr u32 D6C_ORO_MAX = 15;
constexpr u32 D6C_IA_BUF = 128;
constexpr u32 D6C_TEXT = 256;

// Saved options of a REPLY.
enum : u32 { D6C_SAVED_DNS, D6C_SAVED_SNTP, D6C_SAVED_NTP, D6C_SAVED_AFTR, D6C_SAVED_DSLITE_MTU, D6C_SAVED_PCP,
             D6C_SAVED };

struct ip6_dhcpc_context {
  dpmod* instance;
  u32 state;
  u32 xid;             // low 24 bits
  u32 exchange_start;  // hundredths of a second; 0 = not started
  ctimer* timer[D6C_TIMERS];
  u32 timer_set[D6C_TIMERS];
  u32 timer_units[D6C_TIMERS];
  u32 irt, mrt;  // ms
  u32 mrc, mrd;
  u32 rt;  // ms
  u32 count;
  u32 sol_max_rt, inf_max_rt;  // ms
  // Collected advertisements: nothing starts a collection.
  u32 adv_collecting;
  void* adv_list;
  u32 adv_count;
  u32 adv_skip;
  u8 clientid[16];
  u8* ia_pd;
  u8 ia_pd_buf[D6C_IA_BUF];
  u8* ia_na;
  u8 ia_na_buf[D6C_IA_BUF];
  u8 last_server[16];
  u8* server_id;
  u32 first_ia;
  u32 t1, t2;  // s
  u32 shortest_valid;
  u32 info_refresh;
  u32 ia_pd_requested, ia_pd_wanted;
  u32 prefix_learned;
  u8 prefix[16];
  u32 prefix_len, prefix_valid, prefix_preferred;
  u32 pd_exclude_requested;
  u32 exclude_learned;
  u8 exclude[16];
  u32 exclude_len;
  u32 use_wanted_prefixlen, wanted_prefixlen;
  u32 rapid_commit;
  u32 request_aftr;
  u32 ia_na_requested, ia_na_required, ia_na_wanted;
  u32 restart;
  u32 address_learned;
  u8 address[16];
  u32 address_valid, address_preferred;
  char oro_names[128];
  u16 oro[D6C_ORO_MAX];
  u32 oro_count;
  u8* advertised_status;
  u8* reported_status;
  u32 last_error;
  u8* saved[D6C_SAVED];
  char aftr_name[D6C_TEXT];
  char acs_url[D6C_TEXT], provcode[D6C_TEXT];
  char usp[5][D6C_TEXT];
  char* class_identifier;
  u8 zerotouch[D6C_TEXT];
  u32 request_softwire;
  void* s46_priority;
  void* map_e;
  void* map_t;
  void* lw4o6;
  // The Reconfigure Key a REPLY gave, kept with the server identifier, and
  // the replay counter a RECONFIGURE must exceed.
  u8 reconf_key[16];
  u32 reconf_key_set;
  u64 reconf_replay;

  // Serialisation (above).
  dp_section section;
  u32 armed[D6C_TIMERS];
  u32 generation[D6C_TIMERS];
  u32 detached;
};

extern dp_module_struct* ip6_dhcpc_module_desc;

const char* ip6_dhcpc_state2str(u32 state);
const char* ip6_dhcpc_event2str(u32 event);

// The client of the pipe, or null.
ip6_dhcpc_context* ip6_dhcpc_of(datapipe* dp);

// Section entry and leave; the leave of the outermost entry runs what the
// client queued.
void ip6_dhcpc_enter(ip6_dhcpc_context* c);
void ip6_dhcpc_leave(ip6_dhcpc_context* c);
// enter, handle_event, leave.
void ip6_dhcpc_event(ip6_dhcpc_context* c, u32 event);

// Inside the section.
void dhcpc_enter_state(ip6_dhcpc_context* c, u32 state);
void dhcpc_handle_event(ip6_dhcpc_context* c, u32 event);
void ip6_dhcpc_set_timer(ip6_dhcpc_context* c, u32 timer, u32 value);
void dhcpc_handle_sol_inf_max_rt(ip6_dhcpc_context* c, const dhcpv6_option_table* table);
void rt_init(ip6_dhcpc_context* c);
void rt_advance(ip6_dhcpc_context* c);

// What leaves the client, queued inside the section (ip6_dhcpc.cpp).
void dhcpc_report_error(ip6_dhcpc_context* c, u32 code, const char* text);
void dhcpc_report_unbound(ip6_dhcpc_context* c, u32 code, const char* text);
void dhcpc_report_lease(ip6_dhcpc_context* c);

// Reply processing (ip6_dhcpc_rcv.cpp): the receive slot, and inside the
// section the reports on entering bound and stateless_end.
void ip6_dhcpc_rcv_packet(dpmod* mod, sk_buff* skb);
void dhcpc_report_bound(ip6_dhcpc_context* c);
void dhcpc_report_stateless(ip6_dhcpc_context* c);
void dhcpc_handle_info(ip6_dhcpc_context* c);
int dhcpc_handle_aftr(ip6_dhcpc_context* c);
void check_vendor_options(ip6_dhcpc_context* c, const u8* opts, size_t len);
// Frees what a REPLY kept for its reports (the server identifier stays).
void dhcpc_release_kept(ip6_dhcpc_context* c);
void dhcpc_forget_reconf_key(ip6_dhcpc_context* c);

// Requests (ip6_dhcpc_req.cpp), inside the section.
sk_buff* gen_request(ip6_dhcpc_context* c, u8 msgtype);
void build_clientid(ip6_dhcpc_context* c);
void reset_ia_na(ip6_dhcpc_context* c);
void reset_ia_pd(ip6_dhcpc_context* c);
void update_ia_pd(dpmod* mod, u8* buf, const u8* ia_pd, const u8* ia_prefix);
void update_ia_na(dpmod* mod, u8* buf, const u8* ia_na, const u8* ia_addr);
u8* add_option(u8* pos, const u8* end, const u8* option);
u8* add_option_with_id(u8* pos, const u8* end, u16 code, u16 len, const void* data);
u8* add_option_with_id_and_vendor(u8* pos, const u8* end, u16 code, u32 enterprise, u16 len, const void* data);
