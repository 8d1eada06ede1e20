// The hosted kernel's XFRM: per namespace a store of security associations
// (states) and of policies, and ESP in tunnel mode, plain and inside UDP
// (NAT traversal). The module fills states and outbound policies as a
// kernel's; the packet work (encryption, replay window, decryption) is
// done here. Addresses, SPIs and ports are kept in network byte order.
#pragma once

#include "platform/net_namespace.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct sk_buff;
struct crypto_skcipher;
struct crypto_shash;
struct crypto_aead;

constexpr u16 XFRM_AF_INET = 2;
constexpr u16 XFRM_AF_INET6 = 10;
constexpr u8 IPPROTO_ESP_NR = 50;
constexpr u8 XFRM_MODE_TUNNEL = 1;
constexpr u16 UDP_ENCAP_ESPINUDP = 2;
constexpr u16 XFRM_ALG_NAME_MAX = 64;
constexpr u32 XFRM_REPLAY_MAX_WINDOW = 512;  // bitmap words x 32 the module asks for

union xfrm_address_t {
  be32 a4;
  be32 a6[4];
  u8 b[16];
};

struct xfrm_id {
  xfrm_address_t daddr;
  be32 spi;
  u8 proto;
};

struct xfrm_selector {
  xfrm_address_t daddr;
  xfrm_address_t saddr;
  be16 dport, dport_mask, sport, sport_mask;
  u16 family;
  u8 prefixlen_d, prefixlen_s;
  u8 proto;  // 0 any
};

// Algorithm records as the kernel keeps them: the key follows the record.
struct xfrm_algo {
  char alg_name[XFRM_ALG_NAME_MAX];
  unsigned int alg_key_len;  // bits
  u8 alg_key[];
};
struct xfrm_algo_auth {
  char alg_name[XFRM_ALG_NAME_MAX];
  unsigned int alg_key_len;    // bits
  unsigned int alg_trunc_len;  // bits
  u8 alg_key[];
};
struct xfrm_algo_aead {
  char alg_name[XFRM_ALG_NAME_MAX];
  unsigned int alg_key_len;  // bits
  unsigned int alg_icv_len;  // bits
  u8 alg_key[];
};

struct xfrm_replay_state_esn {
  unsigned int bmp_len;  // words
  u32 oseq, seq, oseq_hi, seq_hi;
  u32 replay_window;
  u32 bmp[];
};

struct xfrm_encap_tmpl {
  u16 encap_type;
  be16 encap_sport, encap_dport;
  xfrm_address_t encap_oa;
};

// The kernel's xfrm_stat counters, in /proc's order.
enum xfrm_mib {
  XFRM_MIB_IN_ERROR,
  XFRM_MIB_IN_BUFFER_ERROR,
  XFRM_MIB_IN_HDR_ERROR,
  XFRM_MIB_IN_NO_STATES,
  XFRM_MIB_IN_STATE_PROTO_ERROR,
  XFRM_MIB_IN_STATE_MODE_ERROR,
  XFRM_MIB_IN_STATE_SEQ_ERROR,
  XFRM_MIB_IN_STATE_EXPIRED,
  XFRM_MIB_IN_STATE_MISMATCH,
  XFRM_MIB_IN_STATE_INVALID,
  XFRM_MIB_IN_TMPL_MISMATCH,
  XFRM_MIB_IN_NO_POLS,
  XFRM_MIB_IN_POL_BLOCK,
  XFRM_MIB_IN_POL_ERROR,
  XFRM_MIB_OUT_ERROR,
  XFRM_MIB_OUT_BUNDLE_GEN_ERROR,
  XFRM_MIB_OUT_BUNDLE_CHECK_ERROR,
  XFRM_MIB_OUT_NO_STATES,
  XFRM_MIB_OUT_STATE_PROTO_ERROR,
  XFRM_MIB_OUT_STATE_MODE_ERROR,
  XFRM_MIB_OUT_STATE_SEQ_ERROR,
  XFRM_MIB_OUT_STATE_EXPIRED,
  XFRM_MIB_OUT_POL_BLOCK,
  XFRM_MIB_OUT_POL_DEAD,
  XFRM_MIB_OUT_POL_ERROR,
  XFRM_MIB_FWD_HDR_ERROR,
  XFRM_MIB_OUT_STATE_INVALID,
  XFRM_MIB_ACQUIRE_ERROR,
  XFRM_MIB_MAX
};
// "XfrmInError", ... as /proc/net/xfrm_stat names them.
const char* xfrm_mib_name(int mib);

enum xfrm_state_kind : u8 { XFRM_STATE_VOID = 0, XFRM_STATE_VALID = 1, XFRM_STATE_DEAD = 2 };

struct xfrm_state {
  net* xs_net;
  xfrm_state* next;  // the namespace's list (under its lock)
  atomic_t refcnt;
  spinlock_t lock;  // sequence, replay window, crypto transforms
  xfrm_id id;
  struct {
    u32 reqid;
    u8 mode;
    u16 family;
    xfrm_address_t saddr;
    u8 aalgo, ealgo;
    int header_len;
    int trailer_len;
  } props;
  xfrm_selector sel;
  struct {
    u8 state;  // xfrm_state_kind; the void state is never chosen for output
  } km;
  xfrm_algo_auth* aalg;
  xfrm_algo* ealg;
  xfrm_algo_aead* aead;
  char* geniv;  // the state's own copy (kstrdup), freed with it
  xfrm_encap_tmpl* encap;
  xfrm_replay_state_esn* replay_esn;
  xfrm_replay_state_esn* preplay_esn;
  u32 replay_maxage;   // ticks
  u32 replay_maxdiff;  // packets
  u32 if_id;
  struct {
    u32 replay_window, replay, integrity_failed;
  } stats;
  struct {
    u64 bytes, packets;
  } curlft;
  u32 mib[XFRM_MIB_MAX];  // this state's share of the drops
  // Made by xfrm_init_state.
  crypto_skcipher* enc;
  crypto_shash* auth;
  crypto_aead* aead_tfm;
  u16 block;      // payload alignment
  u16 ivlen;
  u16 icvlen;
  bool added;
};

struct xfrm_tmpl {
  xfrm_id id;
  xfrm_address_t saddr;
  u16 encap_family;
  u32 reqid;
  u8 mode;
};

struct xfrm_policy {
  net* xp_net;
  xfrm_policy* next;
  atomic_t refcnt;
  xfrm_selector selector;
  u32 if_id;
  u32 index;
  u16 family;
  u8 dir;  // set on insertion
  u8 xfrm_nr;
  bool linked;
  xfrm_tmpl xfrm_vec[1];
};

constexpr int XFRM_POLICY_IN = 0;
constexpr int XFRM_POLICY_OUT = 1;
constexpr int XFRM_POLICY_MAX = 3;

// Per namespace settings the module reads.
constexpr u32 XFRM_AE_SEQT_SIZE = 2;  // event sequence threshold
constexpr u32 XFRM_AE_ETIME = 10;     // event time, tenths of a second

xfrm_state* xfrm_state_alloc(net* n);
// Drops a reference; the last one frees the state and its records.
void xfrm_state_put(xfrm_state* x);
inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
// Makes the transforms and the header length: -EINVAL for an unknown name or
// a refused key, -EPROTONOSUPPORT for another protocol or mode. The state
// becomes valid (unless it was marked void).
int xfrm_init_state(xfrm_state* x);
// Checks the replay records: -EINVAL without them or for a window beyond the
// bitmap.
int xfrm_init_replay(xfrm_state* x);
// Links the state (the store takes a reference): -EEXIST for an equal
// destination, SPI and protocol in the namespace.
int xfrm_state_add(xfrm_state* x);
// Unlinks it (and drops the store's reference): 0, or -ESRCH.
int xfrm_state_delete(xfrm_state* x);
// A held state by destination, SPI, protocol and family, or null.
xfrm_state* xfrm_state_lookup(net* n, const xfrm_address_t* daddr, be32 spi, u8 proto, u16 family);
// Allocates a replay record with `words` bitmap words.
xfrm_replay_state_esn* xfrm_replay_alloc(unsigned words);

xfrm_policy* xfrm_policy_alloc(net* n, gfp_t gfp);
void xfrm_pol_put(xfrm_policy* p);
inline void xfrm_pol_hold(xfrm_policy* p) { atomic_inc(&p->refcnt); }
// Links the policy (taking a reference). An equal selector and if_id in the
// same direction: -EEXIST when exclusive, else the old one is replaced.
int xfrm_policy_insert(int dir, xfrm_policy* p, int excl);
// Unlinks it: 0, or -ENOENT when it was not linked.
int xfrm_policy_delete(xfrm_policy* p, int dir);

// ESP tunnel output of an inner IPv4 or IPv6 packet (data at its header):
// the first outbound policy of if_id covering it, its template's valid state.
// The packet is encrypted in place with its outer header in front (data at
// the outer header); 0, or a negative error with the packet freed and the
// drop counted.
int xfrm_output_if_id(net* n, u32 if_id, sk_buff* skb);
// The same with the state given.
int esp_output(xfrm_state* x, sk_buff* skb);

// ESP input of a packet addressed to the hosted kernel (data at its outer IP
// header): plain ESP, or UDP with a non-marker first word. 0 with the packet
// decrypted (data at the inner header) and *xp the state (held; the
// receiver puts it); otherwise the packet is freed, the drop counted and a
// negative error returned. A dummy packet (next header 59) is consumed: 1.
int xfrm_input(net* n, sk_buff* skb, xfrm_state** xp);

// What UDP to 4500 carries for the hosted kernel: ESP (2), a NAT keepalive
// (1, consume it), or other traffic such as IKE (0, pass it on). `udp` points
// at the UDP header of len bytes.
int xfrm_udp_encap_kind(const u8* udp, unsigned len);

// The namespace's counters.
u32 xfrm_stat(net* n, int mib);
// Frees every state and policy of a namespace and forgets its counters
// (tests; net_destroy calls it).
void xfrm_net_flush(net* n);

// /proc "net/xfrm_stat", "net/xfrm_state" and "net/xfrm_policy" of the
// initial namespace (knoltd registers them; `knoltctl proc cat` reads them).
// Keys are never shown.
int xfrm_proc_init();
void xfrm_proc_exit();
// The texts of those files for a namespace.
void xfrm_stat_show(net* n, int (*print)(void*, const char*, ...), void* ctx);
void xfrm_state_show(net* n, int (*print)(void*, const char*, ...), void* ctx);
void xfrm_policy_show(net* n, int (*print)(void*, const char*, ...), void* ctx);

// ---- the XFRM interface device and local delivery ----

// An XFRM interface device NAME of interface id if_id (non-zero) in
// namespace n (null: init_net), registered and up. Transmit: the packet
// (data at its IPv4 or IPv6 header) goes out through the first outbound
// policy of the if_id covering it, then the hosted kernel's output route
// (platform/inet_local.h) to a raw-IP device. What a state of that if_id
// decrypts comes back on it (netif_receive_skb) with the state as the
// packet's security path. No inbound policy is checked. Null with *err:
// -EINVAL, -EEXIST (the name, or the if_id, taken), -ENOMEM.
net_device* xfrmi_create(net* n, const char* name, u32 if_id, int* err = nullptr);
void xfrmi_destroy(net_device* dev);
// The interface id of an XFRM interface device, 0 for any other device.
u32 xfrmi_if_id(const net_device* dev);

// The stack's local delivery, for IPv4 and IPv6 packets (data at the IP
// header) a device's stack side takes: ESP, or UDP to 4500 carrying ESP or
// a NAT keepalive, for one of the namespace's own addresses is the XFRM's
// (true: consumed); everything else (IKE among it) goes on (false).
bool xfrm_local_rcv(net_device* dev, sk_buff* skb);
