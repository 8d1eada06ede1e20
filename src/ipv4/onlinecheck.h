// The online check: DNS probes for "localhost" that tell whether a WAN
// connection really reaches the Internet. One state per pipe, shared by the
// IPv4 instance "onlinecheck4" and the IPv6 instance "onlinecheck6", kept
// whether or not either sits in the pipe.
#pragma once

#include "config/schemas/onlinecheckcfg.h"
#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "platform/spinlock.h"

struct ctimer;

enum : u32 {
  ONLINECHECK_STATUS_DISABLED = 0,
  ONLINECHECK_STATUS_CONNECTED = 1,
  ONLINECHECK_STATUS_DISCONNECTED = 2,
  ONLINECHECK_STATUS_ONLINE = 3,
  ONLINECHECK_STATUS_OFFLINE = 4,
};

// The probe's UDP source ports: 50000 plus 13 random bits.
#define ONLINECHECK_PORT_BASE 50000u
#define ONLINECHECK_PORT_MASK 0x1fffu
// UDP header and the 27-byte DNS query.
#define ONLINECHECK_UDP_LEN 35u
#define ONLINECHECK_DNS_LEN 27u
// The longest retry wait, in seconds.
#define ONLINECHECK_WAIT_MAX 0x7fffffffu

// One DNS server of the list. Guarded by the state's server-list lock.
struct onlinecheck_dnsserver {
  onlinecheck_dnsserver* next;
  u8 addr[16];  // IPv6, or IPv4 as IPv4-mapped IPv6
  u8 fallback;  // configured by the owner (public) rather than learned
  u8 old;
  u16 port;     // of the last query sent to it
  u16 id;
  u32 replies;  // wrap to 1, never 0
  u32 requests;
};

// Words that packet paths, timers, notifiers and owner calls read without a
// lock; the check's progress (sent count, start time, dpd flag, status)
// changes only under `statelock`, which is never held across a send or a
// callback.
struct onlinecheck_state {
  dp_lockless<u32> offlinemode;
  dp_lockless<u32> dnsserver4_mode;
  dp_lockless<u32> dnsserver6_mode;
  dp_lockless<u32> disconnect_when_offline;
  dp_lockless<u32> timeoutbase;
  dp_lockless<u32> nretry;
  dp_lockless<u32> checkmode;
  dp_lockless<u32> check_delay;
  dp_lockless<u32> check_interval;
  dp_lockless<u32> fallback_lifetime;
  onlinecheck_dnsserver* servers;  // under `lock`
  void (*disconnect)(datapipe* dp, void* arg);
  void* disconnect_arg;
  spinlock_t lock;  // the server list, its entries and the best server
  dp_lockless<u32> status;  // written under `statelock`
  onlinecheck_dnsserver* best;  // under `lock`
  ctimer* best_timer;
  dp_lockless<dpmod*> mod4;
  dp_lockless<dpmod*> mod6;
  dp_lockless<u32> dpd_checking;  // written under `statelock`
  dp_lockless<u32> last_snd;
  dp_lockless<u32> last_rcv;
  ctimer* check_timer;
  dp_lockless<u32> start_check;  // written under `statelock`
  dp_lockless<u32> sentcount;    // written under `statelock`
  dp_lockless<u32> sweeps;
  dp_report_cb status_cb;
  void* status_arg;
  u32 resets;  // under `statelock`: a check timer callback sees a reset it raced
  u64 now_cache;  // jiffies << 32 | the second then: the packet paths' clock
  spinlock_t statelock;
};

// The pipe's state, made on first use (null when memory is short).
onlinecheck_state* onlinecheck_state_get(datapipe* dp);

// The retry wait after `sentcount` sweeps: base << sentcount, saturating at
// ONLINECHECK_WAIT_MAX, so it never shrinks as the count grows.
u32 onlinecheck_retry_wait(u32 base, u32 sentcount);

// Internal operations shared by the module, the server list and the /proc
// files.
void onlinecheck_set_status(datapipe* dp, u32 status);
void onlinecheck_check_timer(datapipe* dp);
void onlinecheck_set_timer(datapipe* dp, u32 secs);
void onlinecheck_set_offlinemode(datapipe* dp, u32 mode);
void onlinecheck_set_fallback_lifetime(datapipe* dp, u32 secs);
void onlinecheck_set_checkmode(datapipe* dp, u32 mode);
void onlinecheck_get_provider_dnsserver_v4(datapipe* dp);
void onlinecheck_get_provider_dnsserver_v6(datapipe* dp);
// With the server-list lock held.
void onlinecheck_reset_best_nolock(onlinecheck_state* st);

const char* onlinecheck_status2str(u32 status);
const char* onlinecheck_offlinemode2str(u32 mode);
const char* onlinecheck_checkmode2str(u32 mode);
const char* onlinecheck_dnsserver_mode2str(u32 mode);
inline bool onlinecheck_is_v4(const u8* a) {
  static const u8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return __builtin_memcmp(a, kMapped, 12) == 0;
}

// Public operations beyond those ipv4_ops.h declares.
int dp_onlinecheck_get_status(datapipe* dp);

// The /proc files of an instance.
void onlinecheck_procfs_show_status(void* arg, cprocfs_print_fn print, void* pctx);
void onlinecheck_procfs_controlhelp(void* arg, cprocfs_print_fn print, void* pctx);
int onlinecheck_procfs_control(void* arg, int argc, char** argv);

// The UDP packets that the pipe's own services send (the online check's
// probe, the BFD echo): a link header zeroed (on an Ethernet pipe the pipe's
// MAC as source and the type), the IP header on a 4-byte boundary with the
// instance's IP version (IPv4: a random identification, no fragment bits),
// the UDP header, and `payload` zeroed bytes after it; its network and
// transport headers marked. Null when memory is short.
struct dp_udp_spec {
  const u8* src;  // 4 or 16 bytes by the instance's IP version
  const u8* dst;
  u8 ttl;  // or hop limit
  u16 sport, dport;
  u16 payload;
};
sk_buff* dpmod_new_udp_packet(dpmod* mod, const dp_udp_spec& spec);
// The UDP header of such a packet, and its checksum once the payload is in
// (a computed 0 is sent as 0xffff).
u8* dp_udp_header(sk_buff* skb);
void dp_udp_checksum(sk_buff* skb);

// A word selects a command when it is a case-insensitive prefix of it; an
// empty word selects nothing. Shared by the control files of the modules.
bool command_matches(const char* word, const char* command);
// A number with a base prefix (0x hexadecimal, leading 0 octal, else
// decimal), read as far as its digits go (no digit: 0); saturates at the
// largest u32.
u32 command_number(const char* word);
