// The PPP library: a fixed table of channels (one link each: LCP,
// authentication, the engine below), a fixed table of interfaces (the
// network level above one link) and the lines that bind the two. Everything
// is named by number; -1 means none. The owner serialises all calls.
#pragma once

#include <cstddef>

#include "config/schemas/pppcfg.h"
#include "ppp/pppasync.h"
#include "platform/skbuff.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------
// Protocol numbers.

#define PPP_IP 0x0021
#define PPP_IPV6 0x0057
// A network-control number is its data protocol's number with bit 0x8000 set: 0x0021 gives 0x8021
// and 0x0057 gives 0x8057. ppp_ncp_event() names a network protocol by the data number, so don't
// pass it this one.
#define PPP_IPCP 0x8021
#define PPP_IPV6CP 0x8057
#define PPP_LCP 0xC021
#define PPP_PAP 0xC023
#define PPP_CHAP 0xC223

// Automaton states.
enum pppfsmstate : u32 {
  // States and events are the two indexes of the automaton's table (see ppp_fsm_entry()), so
  // renumbering either one means reordering the table with it.
  PPPFSM_CLOSED = 0,
  PPPFSM_LISTEN = 1,
  PPPFSM_REQSENT = 2,
  PPPFSM_ACKRCVD = 3,
  PPPFSM_ACKSENT = 4,
  PPPFSM_CLOSING = 5,
  PPPFSM_STOPPING = 6,
  PPPFSM_OPENED = 7,
};

// Automaton events (19 and 20 are texts only).
enum pppevent : u32 {
  PPPEV_OPEN = 0,
  PPPEV_PASSIVE_OPEN = 1,
  PPPEV_CLOSE = 2,
  PPPEV_TIMEOUT = 3,
  PPPEV_DOWN = 4,
  // A received Configure-Request has three events because the answer is built before the automaton
  // runs: ppp_cp_ops::reply edits the request in place and returns the event that fits the
  // resulting Ack, Nak or Reject.
  PPPEV_RCR_ACK = 5,
  PPPEV_RCR_NAK = 6,
  PPPEV_RCR_REJ = 7,
  PPPEV_RCA = 8,
  PPPEV_RCN = 9,
  PPPEV_RTR = 10,
  PPPEV_RTA = 11,
  PPPEV_RXJ = 12,
  PPPEV_RUC = 13,
  PPPEV_RXR = 14,
  PPPEV_RESETACK = 15,
  PPPEV_RESETREQ = 16,
  PPPEV_NORETRIES = 17,
  PPPEV_PROTREJ = 18,
  PPPEV_NUM = 19,
  PPPEV_INTERNAL_RESTART = 20,
};
// One more than PPPEV_PROTREJ (18), the last event that has table entries. A new real event has to
// go below this bound and raise it.
#define PPPFSM_EVENTS 19
#define PPPFSM_STATES 8

// Alerts (reports raised on channels and interfaces).
enum pppalert : u32 {
  PPPALERT_CLOSE = 0,
  PPPALERT_INCOMING = 1,
  PPPALERT_OUTGOING = 2,
  PPPALERT_DATARDY = 3,
  PPPALERT_OPEN = 4,
  PPPALERT_DOCALLBACK = 5,
  PPPALERT_WAITFORCALLBACK = 6,
  PPPALERT_INAUTHFAIL = 7,
  PPPALERT_OUTAUTHFAIL = 8,
  PPPALERT_CALLBACKFAIL = 9,
  PPPALERT_FAIL = 10,
  PPPALERT_PKGFAIL = 11,
  PPPALERT_TERMINATE = 12,
  PPPALERT_ENQUEUE = 13,
  PPPALERT_INBOUND = 14,
  PPPALERT_OUTBOUND = 15,
  PPPALERT_LOOPFAIL = 16,
  // The numbering has holes: 17 and 21 to 23 have no name, so a lookup by alert has to cope with
  // values that match no enumerator.
  PPPALERT_CRYPTFAIL = 18,
  PPPALERT_CRYPTNEGFAIL = 19,
  PPPALERT_OUTAUTHOK = 20,
  PPPALERT_IDENT = 24,
  PPPALERT_SUSPEND = 25,
  PPPALERT_RESUME = 26,
  PPPALERT_INACTIVITY = 27,
  PPPALERT_TIMEOUT = 28,
  PPPALERT_REJECTED = 29,
};

// Interface states.
enum pppifstate : u32 {
  PPPIF_FREE = 0,
  PPPIF_CLOSED = 1,
  PPPIF_CONNECTING = 2,
  PPPIF_DISCONNECTING = 3,
  PPPIF_CONNECTED = 4,
  PPPIF_SUSPENDED = 5,
};

// ---------------------------------------------------------------------------
// The channel engine: one operations table per transport, 26 slots of one
// word in this order.

typedef int (*channel_connected_fn)(void* low, void* owner);  // -> PPP channel or -1
typedef void (*channel_failed_fn)(void* low, void* owner, int code, const char* text);
typedef void (*channel_closed_fn)(void* low, int channel);
typedef int (*channel_print_fn)(void* ctx, const char* fmt, ...);

// The `low` argument of the slots is the engine's own channel object, and the first word of that
// object must point to this table. Some slots may be null: the test engine fills prio, mtu, speed,
// send and close and leaves the other functions unset.
struct channel_engine {
  const char* name;                                               // 0
  int (*init)(void* param);                                       // 1
  void (*exit)();                                                 // 2
  void (*poll)();                                                 // 3
  u32 (*prio)(void* low, int channel);                            // 4
  // The test link answers 1492 for PPPoE: 1500 bytes of Ethernet payload less 6 for the PPPoE
  // header and 2 for the PPP protocol number.
  u32 (*mtu)(void* low, int channel);                             // 5
  u32 (*speed)(void* low, int channel, const pppcfg_target* cfg); // 6
  // The engine takes over the frame and must release it or pass it on. The test engine frees it,
  // or queues it for the other side when the link is a loop.
  int (*send)(void* low, int channel, sk_buff* skb);              // 7
  // A request, not a confirmation: the test engine only notes it here and reports the loss later
  // through PPPLIB_channel_physical_down(), so the library is not re-entered from within its own
  // call.
  void (*close)(void* low, int channel);                          // 8
  void (*lostsync)(void* low, int channel);                       // 9
  // `owner` is handed back as the second argument of `connected` and `failed`; `closed` gets the
  // channel number instead, the one that `connected` returned.
  void* (*connect)(const char* number, const char* param, uintptr_t paramnum, void* owner,
                   channel_connected_fn connected, channel_failed_fn failed,
                   channel_closed_fn closed);                     // 10
  uintptr_t unused11;                                             // 11
  // This word and the next two are flags that tell the kind of link. The test link sets exactly
  // one of them to 1, matching the PPP_LINK_ value it was built with.
  uintptr_t pppoe;                                                // 12
  uintptr_t pppoa;                                                // 13
  uintptr_t async;                                                // 14
  // Bit n stands for control character n, to be escaped on an asynchronous line. The test's serial
  // link starts with 0x000A0000, which is bits 17 and 19, so characters 0x11 and 0x13.
  uintptr_t initial_accm;                                         // 15
  // Holds slots 16 to 19 open so that getsid stays at slot 20.
  uintptr_t unused16[4];                                          // 16-19
  u32 (*getsid)(void* low);                                       // 20
  const char* (*getacname)(void* low);                            // 21
  int (*getgwmac)(void* low, u8* mac);                            // 22
  // Optional: the test link leaves it null until with_maxpayload() is called.
  u32 (*getpppmaxpayload)(void* low);                             // 23
  void (*show)(void* low, channel_print_fn print, void* ctx);     // 24
  uintptr_t usecount;                                             // 25
};
// Slots 0 to 10, one unused, four link words, four unused, five functions and the use count make
// 11 + 1 + 4 + 4 + 5 + 1 = 26. The check catches an added or dropped slot but not two that were
// swapped.
static_assert(sizeof(channel_engine) == 26 * sizeof(void*), "channel_engine has 26 one-word slots");

// The owner's callbacks of an interface; the owner context comes first.
struct interfacefunctions {
  // `ctx` is the pointer given to PPPLIB_interface_alloc(). The test owner leaves suspended,
  // resumed and prevent_disconnect null.
  void (*connected)(void* ctx, int iface, u16 protocol);
  void (*disconnected)(void* ctx, int iface, u16 protocol, u32 alert, const char* text);
  void (*closed)(void* ctx, int iface, u16 protocol, u32 alert, const char* text);
  void (*suspended)(void* ctx, int iface);
  void (*resumed)(void* ctx, int iface);
  // The owner takes over the frame and has to free it, as the test's receiver does after copying
  // the bytes.
  void (*receive)(void* ctx, int iface, u16 protocol, sk_buff* skb);
  void (*prevent_disconnect)(void* ctx, int iface);
};

struct bapfunctions {
  void (*call_complete)(void* ctx, int iface, int result);
  void (*peer_number)(void* ctx, int iface);
  int (*call_number)(void* ctx, int iface, const char* number);
};

// Callbacks given at a channel's bring-up.
typedef void (*pppchan_connected_fn)(int channel, int iface);
typedef void (*pppchan_outauthok_fn)(int channel, int iface, const char* message);
// These callbacks carry no context pointer, so the owner finds its own state by channel or
// interface number. The test owner also allows for a null `text`.
typedef void (*pppchan_disconnected_fn)(int channel, int iface, u32 alert, u16 protocol, const char* text);
typedef void (*pppchan_echoreply_fn)(int channel, int iface);
typedef void (*pppchan_waitcallback_fn)(int channel, int iface);

// ---------------------------------------------------------------------------
// Records.

// An automaton context (three per channel, two per interface).
struct pppfsm {
  // A channel number for LCP, PAP and CHAP, an interface number for network control. Channel 3 and
  // interface 3 can both exist, so this number means nothing without knowing which family the
  // context belongs to.
  u32 owner;
  u16 protocol;
  // Kept as a full word, but a packet carries only its low 8 bits.
  u32 identifier;
  u32 state;
  u32 timer;
  u32 report;
  u32 retries;
  // Non-Ack answers in a row: ppp_reply_finish() adds one for a Nak or Reject and an Ack sets it
  // back to zero, so only an unbroken run reaches the limit of ppp_cp_ops::too_many_replies.
  u32 replycnt;
  u32 reqcnt;
  // Owned by the context. Replace it through ppp_fsm_store(), which releases the old packet; a
  // plain assignment would leak it.
  sk_buff* stored;
};

#define PPP_TEXTLEN 96
#define PPP_RESULTLEN 128

struct ppplinkparams {
  u32 mtu;
  u32 header_compression;
  u32 echo_interval;
  u32 echo_mode;  // 0 automatic, 1 always, 2 never
  u32 authrow;
  u32 linktype;  // 0 other (async link), 1 PPPoE, 2 PPPoA
  u32 async;
  u32 accm;
};
#define PPP_LINK_ASYNC 0
#define PPP_LINK_PPPOE 1
#define PPP_LINK_PPPOA 2

struct pppauthparams {
  u32 remoteauth;
  u32 only_crypt;
  u32 reserved[3];
  char local_user[PPP_TEXTLEN];
  char local_passwd[PPP_TEXTLEN];
  char remote_user[PPP_TEXTLEN];
  char remote_passwd[PPP_TEXTLEN];
};

// The first failure of a channel or interface.
struct pppresult {
  // Only the first report is kept, so the later alerts of one teardown cannot hide its cause.
  // ppp_result_take() empties the record again for the next failure.
  u32 alert;
  u16 proto;
  char text[PPP_RESULTLEN];
};

struct pppchannel {
  ppplinkparams link;
  // LCP option state.
  u32 mru;
  u32 req_pfc;
  u32 req_acfc;
  // Tells the two ends apart: on a looped-back line our own requests return with this same number
  // in them.
  u32 magic;
  u32 req_pap;
  u32 req_chap;
  u32 chap_alg;
  u32 req_accm;
  // The peer_ fields are the other direction of the options above. PPP negotiates each direction
  // separately, so peer_mru and mru may differ.
  u32 peer_mru;
  u32 peer_pfc;
  u32 peer_acfc;
  u32 peer_magic;
  u32 peer_pap;
  u32 peer_chap;
  u32 peer_chap_alg;
  u32 peer_accm;
  u32 authpos;
  pppauthparams auth;
  u8 last_challenge[16];
  // Channel control.
  u32 inuse;
  u32 lcp_running;
  u32 physical_up;
  u32 outgoing;
  u32 auth_complete;
  u32 linedown_done;
  u32 magic_conflicts;
  u32 echo_secs;
  u32 echo_unanswered;
  u32 echo_seen;
  s8 iface;
  sk_buff_head holdq;
  pppfsm lcp;
  pppfsm pap;
  pppfsm chap;
  // With CHAP both ways the context's timer is the authenticator's (our
  // Challenges); our own wait as the authenticatee runs on this one.
  u32 chap_wait_timer;
  u32 chap_wait_retries;
  u32 frames_sent;
  u32 frames_rcvd;
  u32 uptime;
  // The engine's channel object, passed back to the engine as the first argument of its slots; the
  // operations table is reached through its first word.
  void* low;
  u32 speed;
  // Null for a channel without a target, for which the defaults in pppglobal stand in.
  const pppcfg_target* cfg;
  pppchan_connected_fn cb_connected;
  pppchan_outauthok_fn cb_outauthok;
  pppchan_disconnected_fn cb_disconnected;
  pppchan_echoreply_fn cb_echoreply;
  // May be null: the test fixture brings its channels up without it.
  pppchan_waitcallback_fn cb_waitcallback;
  pppresult result;  // the first failure; protocol 0xC021 when none
  pppasync async;
};

struct pppline {
  u32 up;
  // Unsigned, so "none" is stored as 0xFFFFFFFF. A test for `< 0` is never true here; compare with
  // u32(-1).
  u32 iface;  // -1 none
  u32 uptime;
  u32 lastchange;
};

struct ppp_ipcp {
  u32 enabled;
  u32 assign_peer;
  // The be32 fields are in network byte order, while PPPLIB_interface_get_ipaddrs() and
  // PPPLIB_interface_get_dnsservers() give host order; convert before comparing the two.
  be32 cfg_peer_addr;
  u32 offer_peer_addr;
  u32 internet;
  be32 cfg_local_addr;
  be32 offer_dns1;
  be32 offer_dns2;
  u32 silent;
  u32 req_addr;
  be32 local_addr;
  u32 req_dns1;
  be32 dns1;
  u32 req_dns2;
  be32 dns2;
  be32 peer_addr;
};

struct ppp_ipv6cp {
  u32 enabled;
  u8 random_id;
  u8 mac[6];
  // The lower 8 bytes of our link-local address; with the fe80::/64 prefix in front they make the
  // 16 bytes that PPPLIB_interface_get_ip6addrs() returns.
  u8 local_id[8];
  u8 peer_id[8];
};

// A network-control protocol of an interface: the automaton head, then the
// protocol's own fields.
struct pppncp {
  // Must stay the first member: the automaton functions are handed only a pppfsm pointer, and at
  // offset 0 that is also the address of the whole pppncp.
  pppfsm fsm;
  // fsm.protocol tells which member is in use. Writing through the other one overwrites live
  // negotiation state.
  union {
    ppp_ipcp ipcp;
    ppp_ipv6cp ipv6cp;
  };
};

struct ppplineconfig {
  u32 mtu;
  u32 mru;
  u32 maxlines;
  u32 staticlines;
  u32 callflags;
  char text[32];
};

struct pppinterface {
  u32 state;
  u32 linesup;
  ppplineconfig linecfg;
  u32 lastactivity;
  u32 lastprevention;
  sk_buff_head sendq;
  // Each network protocol has its own automaton, so IPv4 can be opened or closed while IPv6 stays
  // as it is.
  pppncp ipcp;
  pppncp ipv6cp;
  void* ctx;
  const interfacefunctions* ifuncs;
  const bapfunctions* bfuncs;
  const pppcfg_target* cfg;
  pppresult result;  // protocol 0x21 when none
  u32 callpending;
};

// The environment (one per module).
struct pppenv {
  u32 nchannels;
  u32 ninterfaces;
  // One contiguous array: ppp_channel_no() gets a channel's number by subtracting this base from
  // its address. A copied record would therefore yield a wrong number. Interfaces work the same
  // way.
  pppchannel* channels;
  pppinterface* interfaces;
  pppline* lines;
  u32 lcpdebug;
  u32 ncpdebug;
  u32 chandebug;
  void* (*alloc)(int kind, size_t size);
  void (*free)(int kind, void* p);
  // Both environments here, test and standalone, return 31-bit values, so don't count on the top
  // bit ever being set.
  u32 (*random)();
  // May be null, as in the standalone environment.
  void (*debugprint)(const char* text);
  // The returned token has to be given back to the matching leave_critical(); the test environment
  // returns 7 and checks for it.
  int (*enter_critical)();
  void (*leave_critical)(int token);
  u32 reserved;
  // PPPLIB_init() has no parameter for this hook, so it has to be set in ppplib_env directly.
  void (*packettrace)(int channel, int dir, const sk_buff* skb);
};

// Defaults for channels without a target and for remote nodes.
struct pppglobal_t {
  u32 incoming_only_crypt;
  u32 incoming_header_compression;
  be32 dns1, dns2;
  be32 wins1, wins2;
};

extern pppenv ppplib_env;
extern pppglobal_t pppglobal;

// The library's fields in a frame's control area.
struct ppp_skb_cb {
  u8 flags;
  s8 iface;
  // With s8 the highest number that fits is 127, and -1 remains free for "none". The test
  // library's 48 channels and 16 interfaces are well within that.
  s8 channel;
  u16 protocol;
};
// Set or clear the flags before PPPLIB_interface_send_packet(): a bit left in the control area by
// an earlier user of the frame would pass for activity.
#define PPP_SKB_ACTIVITY 0x02
#define PPP_SKB_RECEIVED 0x04
// The null pointer is never followed, since sizeof does not evaluate its operand. If the record
// outgrew the control area, PPP_CB() would write into the frame's other fields.
static_assert(sizeof(ppp_skb_cb) <= sizeof(((sk_buff*)nullptr)->cb), "control area");
inline ppp_skb_cb* PPP_CB(sk_buff* skb) { return reinterpret_cast<ppp_skb_cb*>(skb->cb); }

// ---------------------------------------------------------------------------
// Library calls.

int PPPLIB_init(u32 nchannels, u32 ninterfaces, void* (*alloc)(int kind, size_t size),
                void (*free)(int kind, void* p), u32 (*random)(), void (*debugprint)(const char* text),
                int (*enter_critical)(), void (*leave_critical)(int token), u32 reserved);
void PPPLIB_exit();
// To be called once per second; the environment gives the library no timer of its own. The test
// fixture advances the clock by 1000 ms before each call.
void PPPLIB_second();
void PPPLIB_set_lcpdebug(int level);
void PPPLIB_set_ncpdebug(int level);
void PPPLIB_set_chandebug(int level);

// Returns a number from 0 up, or a negative value on failure. `low` must already have its
// operations table in the first word.
int PPPLIB_channel_alloc(void* low, int iface, const pppcfg_target* cfg);
// Store the channel number in the engine's object before this call, as the test's bring_up() does:
// negotiation starts here, and frames or callbacks for that number may follow at once.
void PPPLIB_channel_up_outgoing(int channel, pppchan_connected_fn connected, pppchan_outauthok_fn outauthok,
                                pppchan_disconnected_fn disconnected, pppchan_echoreply_fn echoreply,
                                pppchan_waitcallback_fn waitcallback);
void PPPLIB_channel_down(int channel);
// For a transport that is already gone. The test link forgets its channel number before calling
// this, so that no later frame is injected into a channel that has ended.
void PPPLIB_channel_physical_down(int channel);
// Takes over the frame; the caller must not free it afterwards. The test frames begin with the PPP
// protocol field, without any transport header.
void PPPLIB_channel_inject(int channel, sk_buff* skb);

// Interfaces.
int PPPLIB_interface_alloc(const pppcfg_target* cfg, void* ctx, const interfacefunctions* ifuncs,
                           const bapfunctions* bfuncs);
void PPPLIB_interface_free(int iface);
u32 PPPLIB_interface_state(int iface);
const pppcfg_target* PPPLIB_interface_get_config(int iface);
void PPPLIB_interface_ip_enable(int iface, int enable, int silent);
void PPPLIB_interface_ipv6_enable(int iface, int enable);
int PPPLIB_interface_ip_is_enabled(int iface);
int PPPLIB_interface_ipv6_is_enabled(int iface);
int PPPLIB_interface_ip_is_active(int iface);
int PPPLIB_interface_ipv6_is_active(int iface);
// Start it once a line is bound: the test owner first calls PPPLIB_interface_assign_channel() in
// its connected callback, then checks that the protocol is enabled, then connects.
void PPPLIB_interface_connect_ip(int iface);
void PPPLIB_interface_connect_ipv6(int iface);
void PPPLIB_interface_add_channel(int iface, int flag);
void PPPLIB_interface_add_channel_failed(int iface);
void PPPLIB_interface_assign_channel(int iface, int channel);
void PPPLIB_interface_disconnect(int iface);
void PPPLIB_interface_disconnect_ipv4(int iface);
void PPPLIB_interface_disconnect_ipv6(int iface);
void PPPLIB_interface_synclost(int iface);
void PPPLIB_interface_get_mtu(int iface, u32* mtu);
const char* PPPLIB_interface_getacname(int iface, int n);
int PPPLIB_interface_getgwmac(int iface, int n, u8* mac);
void PPPLIB_interface_activity(int iface, u32 age);
u32 PPPActInac(int iface);
// The owner's packets; the frame's control-area flags are the owner's
// (it marks what counts as activity).
void PPPLIB_interface_send_packet(int iface, u16 protocol, sk_buff* skb);
// Negotiated values: IPv4 as host-order numbers; IPv6 link-local
// addresses of 16 bytes, -1 when either identifier is not valid.
void PPPLIB_interface_get_ipaddrs(int iface, u32* local, u32* peer);
void PPPLIB_interface_get_dnsservers(int iface, u32* dns1, u32* dns2);
int PPPLIB_interface_get_ip6addrs(int iface, u8* local, u8* peer);

// Texts.
const char* interfacestate2str(u32 state);
const char* fsmstate2str(u32 state);
const char* pppevent2str(u32 event);
const char* alert2str(u32 alert);
const char* PPPCFG_mode4_2str(u32 mode);
const char* PPPCFG_mode6_2str(u32 mode);
const char* pppproto2str(u32 protocol);
