// Application-level gateways of the NAT: static descriptors bound to an
// entry by port or content, called on every unfragmented packet of it;
// the children they make for the connections a payload announces, and the
// records that shift later TCP sequence numbers by the length a gateway
// changed.
#pragma once

#include <atomic>

#include "platform/skbuff.h"
#include "platform/types.h"
#include "support/xxxmsg.h"

struct ipmasqentry;
struct ipmasq_pktkey;

// Length changes of one direction. Both totals are 32-bit: a long control
// connection (an active FTP session rewrites up to 9 bytes per PORT) runs
// far past what 16 bits hold.
struct tcpseq {
  u32 seq;          // sender's own number of the segment of the last change
  s32 offset;       // total shift for data after `seq`
  s32 prev_offset;  // total shift for data at or before `seq`
};

// What a stream gateway has learnt of one direction of its TCP
// connection: where its first payload starts (from the SYN) and whether
// that payload began a message of the gateway's protocol.
enum : u8 {
  MASQAPP_STREAM_NEW,     // nothing seen
  MASQAPP_STREAM_SYN,     // the SYN seen: `first_seq` holds
  MASQAPP_STREAM_READ,    // the first payload began a message: read on
  MASQAPP_STREAM_SHUT,    // it did not (or came after later data): never read
};
struct masqapp_stream {
  u32 first_seq;
  u8 state;
};

// Zero-filled at binding.
struct ipmasqappldata {
  u8 tcpseq_changed;
  tcpseq tcpseq_snd;  // changes made LAN to WAN
  tcpseq tcpseq_rcv;  // changes made WAN to LAN
  struct masqapp* app;
  void* data;  // the gateway's own state, owned by the gateway
  masqapp_stream stream_snd, stream_rcv;  // masqapp_stream_read
};

// Gateway descriptor (the list `allapps`).
struct masqapp_ports {
  u16 first;
  u16 last;  // 0: the single port `first`
};
struct masqapp {
  masqapp* next;
  const char* name;
  u8 protocol;
  const masqapp_ports* ports;  // ended by first 0; none = every port
  int (*bind)(masqapp* app, ipmasqentry* e);
  void (*unbind)(masqapp* app, ipmasqentry* e);
  int (*masq)(masqapp* app, ipmasqentry* e, sk_buff** skb);
  int (*demasq)(masqapp* app, ipmasqentry* e, sk_buff** skb);
  void (*newchild)(masqapp* app, ipmasqentry* parent, ipmasqentry* child);
  void (*childgone)(masqapp* app, ipmasqentry* parent, ipmasqentry* child);
  void (*teardown)(masqapp* app, ipmasqentry* e);
  void (*showinfo)(masqapp* app, ipmasqentry* e, kmod_printfunc print, void* pctx, int indent);
  int (*matching)(masqapp* app, ipmasqentry* e);
};
extern masqapp* allapps;
// The descriptors in list order, null-terminated; the class links them.
extern masqapp* const ipmasq_app_descs[];
void ipmasq_apps_link();
void ipmasq_apps_unlink();

// Selection and binding.
masqapp* ipmasq_normal_app_get(u8 protocol, u16 port);
// The gateway that serves a new entry (by port, then by content), bound;
// called once per entry after it is in the table, without the lock.
void ipmasq_app_choose(ipmasqentry* e);
void ipmasq_app_bind_appl(ipmasqentry* e, masqapp* app);
void ipmasq_app_unbind(ipmasqentry* e);
void ipmasq_app_unbind_nolock(ipmasqentry* e);
const char* ipmasq_app_name(const ipmasqentry* e);

// The packet paths' step for an entry with a gateway, after the headers
// were translated: the sequence shifts, the gateway's operation of the
// direction (not on fragments), no acceleration, the length change
// recorded. True when bytes of the packet changed; *skb none when the
// gateway let the packet go.
bool ipmasq_app_packet(ipmasqentry* e, int dir, sk_buff** skb, const ipmasq_pktkey& k);

// Sequence records.
void tcpseq_fix_seq(const tcpseq* r, u8* tcph);
void tcpseq_fix_ack_seq(const tcpseq* r, u8* tcph);
void tcpseq_seq_update(std::atomic<u32>* flags, tcpseq* r, u32 flag, u32 seq, s32 delta);

// Children. A control entry holds at most this many at once: a flood of
// announcements on one connection must not take every public port.
#define MASQAPP_MAX_CHILDREN 256
// Whether the control may take one more child (read without the lock, to
// spare a constructor that would be refused).
bool masqapp_child_room(const ipmasqentry* control);
// Makes the held entry `child` a child of `control` with expiry `secs` and
// clears `clear` on the control, then reports the child's update; the child
// comes back held. When the control is full (or is the child itself) the
// child is let go instead (released at once when the caller just `made`
// it) and none comes back.
ipmasqentry* masqapp_adopt(ipmasqentry* control, ipmasqentry* child, bool made, s32 secs, u32 clear);

// The transport part of the whole IPv4 datagram at the network header:
// from the transport header to the total length. False when the headers,
// `hdrlen` bytes of transport header included, do not lie inside the bytes
// present, the protocol differs, or the packet is a fragment.
struct masqapp_payload {
  u8* ip;
  u8* l4;
  u8* end;
};
bool masqapp_ipv4_payload(sk_buff* skb, u8 protocol, u32 hdrlen, masqapp_payload* out);
// Where the payload of an unfragmented TCP segment lies, every length
// (header length, total length, data offset) checked against the bytes
// present: false when they do not fit.
struct masqapp_segment {
  u8* ip;
  u8* tcp;
  const char* data;
  const char* end;
};
bool masqapp_segment_of(sk_buff* skb, masqapp_segment* s);
// The TCP checksum of the segment at `ip` summed again.
void masqapp_tcp_checksum(u8* ip);

// Whether a gateway that reads a TCP stream segment by segment may read
// this one (of direction `snd`): only when the direction's first payload,
// the one at the sequence number after its SYN (the first one seen when
// no SYN was), began a message of the protocol (`begins` of its bytes).
// A direction that began otherwise (a web page's request to the port, its
// later segments cut by the page's server to start with the protocol's
// bytes) is never read; so is one whose later data passed before the
// first. False for a segment without payload.
bool masqapp_stream_read(ipmasqentry* e, bool snd, const masqapp_segment& s,
                         bool (*begins)(const u8* data, size_t len));
// The lowest internal port a gateway opens a child to: what an
// announcement in a payload opens is an unprivileged service of the host.
#define MASQAPP_FIRST_CHILD_PORT 1024

// False, with the kernel warning "%s::%s(): pointer is null", for an
// entry of no NAT instance.
bool masqapp_entry_ok(const ipmasqentry* e, const char* file, const char* fn);
#define MASQAPP_ENTRY_OK(e) masqapp_entry_ok((e), masqapp_basename(__FILE__), __func__)
constexpr const char* masqapp_basename(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; p++)
    if (*p == '/') b = p + 1;
  return b;
}
