// ATM virtual channels of the hosted kernel: the VCC record with its
// receive (push), transmit-done (pop) and send functions, its memory
// accounting and statistics, the ATM control data of a packet, the ioctl
// hooks of ATM sockets, the platform's MPOA set-up hook, and an in-memory
// ATM line for tests.
#pragma once

#include "platform/bitops.h"
#include "platform/module.h"
#include "platform/skbuff.h"
#include "platform/sock.h"
#include "platform/types.h"

struct net_device;
struct atm_vcc;

// atm_vcc.flags bit numbers
#define ATM_VF_ADDR 0
#define ATM_VF_READY 1
#define ATM_VF_PARTIAL 2
#define ATM_VF_REGIS 3
#define ATM_VF_BOUND 4
#define ATM_VF_RELEASED 5
#define ATM_VF_HASQOS 6
#define ATM_VF_LISTEN 7
#define ATM_VF_META 8
#define ATM_VF_SESSION 12
#define ATM_VF_HASSAP 13
#define ATM_VF_CLOSE 15

#define ATM_NONE 0
#define ATM_UBR 1
#define ATM_AAL5 13
#define ATM_MAX_AAL5_PDU 65535

struct k_atm_aal_stats {
  atomic_t tx;
  atomic_t tx_err;
  atomic_t rx;
  atomic_t rx_err;
  atomic_t rx_drop;
};

struct atm_trafprm {
  unsigned char traffic_class;
  int max_pcr;
  int pcr;
  int min_pcr;
  int max_cdv;
  int max_sdu;
};
struct atm_qos {
  atm_trafprm txtp;
  atm_trafprm rxtp;
  unsigned char aal;
};

struct atm_dev {
  const char* type;
  int number;
  k_atm_aal_stats aal5;
};

// The sock comes first: an ATM socket's sock is its VCC.
struct atm_vcc {
  sock sk;
  unsigned long flags;
  short vpi;
  int vci;
  unsigned long aal_options;
  unsigned long atm_options;
  atm_dev* dev;
  atm_qos qos;
  void (*push)(atm_vcc* vcc, sk_buff* skb);  // receive; null skb: closed
  void (*pop)(atm_vcc* vcc, sk_buff* skb);   // transmit done
  int (*send)(atm_vcc* vcc, sk_buff* skb);   // takes the packet in every case
  k_atm_aal_stats* stats;
  void* user_back;  // the owner's record
};

inline atm_vcc* sk_atm(sock* sk) { return reinterpret_cast<atm_vcc*>(sk); }
inline sock* sk_atm_sock(atm_vcc* vcc) { return &vcc->sk; }
inline atm_vcc* ATM_SD(socket* sock) { return sk_atm(sock->sk); }

// The ATM control data of a packet on its way to the driver.
struct atm_skb_data {
  atm_vcc* vcc;
  unsigned long atm_options;
  unsigned int acct_truesize;
};
static_assert(sizeof(atm_skb_data) <= sizeof(((sk_buff*)nullptr)->cb));
#define ATM_SKB(skb) (reinterpret_cast<atm_skb_data*>((skb)->cb))

// Transmit accounting: charges the packet to the VCC and binds it to the
// VCC (ATM_SKB).
void atm_account_tx(atm_vcc* vcc, sk_buff* skb);
// Whether the VCC may send `size` more bytes.
bool atm_may_send(atm_vcc* vcc, unsigned size);
// Receive accounting: a driver charges a received buffer before the push
// (false, and rx_drop counted, when the VCC's receive buffer is full); the
// receiver returns it once it has taken the buffer over.
bool atm_charge(atm_vcc* vcc, int truesize);
void atm_return(atm_vcc* vcc, int truesize);

// Ioctl hooks of ATM sockets: an ioctl goes to each hook in registration
// order until one answers other than -ENOIOCTLCMD.
struct atm_ioctl {
  module* owner;
  int (*ioctl)(socket* sock, unsigned int cmd, unsigned long arg);
  atm_ioctl* next;  // platform: chain link
};
void register_atm_ioctl(atm_ioctl* ioctl);
void deregister_atm_ioctl(atm_ioctl* ioctl);

// The platform's MPOA set-up of a VCC (protocol, LLC flag, device); null
// when the platform has none. Here it is a stand-in that records its calls.
extern int (*atm_hook_mpoa_setup)(atm_vcc* vcc, int protocol, int llc, net_device* dev);

namespace platform {

// An ioctl on an ATM socket: the hooks' answer, or -ENOIOCTLCMD when none
// took the command.
int atm_socket_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
size_t atm_ioctl_hook_count();

struct MpoaCall {
  atm_vcc* vcc;
  int protocol;
  int llc;
  net_device* dev;
};
// The recording stand-in's calls, oldest first (up to 64 are kept).
size_t atm_mpoa_calls(MpoaCall* out, size_t max);
void atm_mpoa_clear();

// An in-memory ATM line: one VCC on an ATM socket. Sent SDUs are held as
// in flight until transmit_done hands them back through the VCC's pop;
// injected SDUs are charged and pushed; close marks the VCC released and
// pushes null. The socket's own push and pop (the VCC's owner before
// anyone takes the VCC over) keep what they get for the test.
struct AtmLine;
AtmLine* atm_line_open(short vpi, int vci, int max_sdu);
// Closes the VCC when still open and frees the line and what it holds.
void atm_line_free(AtmLine* line);
atm_vcc* atm_line_vcc(AtmLine* line);
socket* atm_line_socket(AtmLine* line);
// SDUs given to send and not yet done, oldest first.
sk_buff_head* atm_line_in_flight(AtmLine* line);
// Completes the `n` oldest SDUs in flight (their bytes go to the sent log)
// through the VCC's pop; returns how many there were.
size_t atm_line_transmit_done(AtmLine* line, size_t n);
// A pop with a null packet (the driver gave up its queue).
void atm_line_pop_null(AtmLine* line);
// Total SDUs and bytes completed, and a copy of the last one.
size_t atm_line_sent_count(AtmLine* line);
size_t atm_line_last_sent(AtmLine* line, u8* out, size_t max);
// Receives an SDU: -ENOMEM when no buffer, -ENOBUFS when the receive
// accounting refuses it, -EBADFD when the VCC is not ready, else 0 (pushed).
int atm_line_inject(AtmLine* line, const u8* data, size_t len);
// The kernel closes the VCC: released and closing, not ready, null push.
void atm_line_close(AtmLine* line);
// What reached the socket's own push: SDUs queued there and whether the
// close (null push) arrived.
sk_buff_head* atm_line_owner_queue(AtmLine* line);
bool atm_line_owner_closed(AtmLine* line);
// Buffers the socket's own pop freed.
size_t atm_line_owner_popped(AtmLine* line);

}  // namespace platform
