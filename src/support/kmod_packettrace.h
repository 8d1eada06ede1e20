// Packet-trace points: the data paths copy packets at fixed points to the
// character device "knoltptrace" (one minor per point), where a capture
// tool reads them as an extended-pcap stream (magic 0xA1B2CD34, 24-byte
// record headers carrying interface index, link type and packet type; all
// numbers big-endian).
//
// Packets are taken only while a reader has the point open, at most
// KMOD_PACKETTRACE_QLEN waiting per point; a point nobody reads costs one
// bounds check and one load per packet.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"

#define KMOD_PACKETTRACE_DEVNAME "knoltptrace"
#define KMOD_PACKETTRACE_QLEN 21
#define KMOD_PACKETTRACE_NAMELEN 32

// The stream format.
#define KMOD_PCAP_MAGIC 0xA1B2CD34u
#define KMOD_PCAP_VERSION_MAJOR 2
#define KMOD_PCAP_VERSION_MINOR 4
#define KMOD_PCAP_SNAPLEN 2048
#define KMOD_PCAP_FILEHDR_LEN 24
#define KMOD_PCAP_PKTHDR_LEN 24
// pcap link types the module uses.
#define KMOD_PCAP_LINKTYPE_ETHERNET 1
#define KMOD_PCAP_LINKTYPE_PPP 9
#define KMOD_PCAP_LINKTYPE_RAW 14

// A packet time stamp before 2026-01-01 00:00:00 UTC counts as not set.
#define KMOD_PACKETTRACE_TSTAMP_MIN_NS 1767225600000000000LL

enum kmod_packettrace_type : u32 {
  kmod_packettrace_type_none = 0,
  kmod_packettrace_type_router = 1,
  kmod_packettrace_type_vcc = 2,
  kmod_packettrace_type_dsliface = 3,
};

// Trace point numbers the core uses.
#define KMOD_PACKETTRACE_ROUTER 0
#define KMOD_PACKETTRACE_VCC(vcc) (1 + (vcc))
#define KMOD_PACKETTRACE_DSLIFACE(ifnum) (17 + (ifnum))
#define KMOD_PACKETTRACE_NPOINTS 33

// Allocates `ntraces` points, registers the device and the /proc directory
// "packettrace" ("stats", "config"; none without a /proc root). 0, or -1
// with nothing left when any of it cannot be made.
int kmod_packettrace_init(unsigned ntraces);
// Frees every queued packet, unregisters the device, removes /proc files.
void kmod_packettrace_exit();

// The trace call of the data paths: queues a clone (or a private copy where
// the packet carries its VLAN tag out of band or the point's path changes
// it later) when the point is open. The packet stays the caller's.
void kmod_packettrace(unsigned trace, sk_buff* skb, u16 linktype, int sent);
// Openings of any point. While it is 0 a packet path may skip its trace
// calls altogether.
extern int kmod_packettrace_nopen;
inline bool kmod_packettrace_any_open() { return __atomic_load_n(&kmod_packettrace_nopen, __ATOMIC_RELAXED) != 0; }

// Configuration by the traced object's owner; an index beyond the points
// is ignored.
void kmod_packettrace_set_type(unsigned trace, u32 type);
// Null clears the name; a longer name is cut to 31 characters.
void kmod_packettrace_set_name(unsigned trace, const char* name);
// 0: the stream takes the link type of its first packet.
void kmod_packettrace_set_pcapencap(unsigned trace, u32 linktype);
void kmod_packettrace_changed_on_output(unsigned trace, int flag);
void kmod_packettrace_changed_on_input(unsigned trace, int flag);
// Type, both change flags and the link type back to 0.
void kmod_packettrace_reset_config(unsigned trace);

// The start-up step "packettrace" (its exit is kmod_packettrace_exit): the
// core's 33 points with their change marks (the router point and the
// interface points on both directions, the VCC points on input only).
int knolt_packettrace_init();

// Read-only views for the /proc files and tests.
struct kmod_packettrace_info {
  int open;
  u32 readers;
  u32 pcaplinktype;
  u32 dropped;
  u32 qlen;
  u32 maxqlen;
  u32 nopen;
  u32 npackets;
  u32 type;
  u8 changed_on_output;
  u8 changed_on_input;
  char name[KMOD_PACKETTRACE_NAMELEN];
};
// 0 and the point's state, or -1 for an index beyond the points.
int kmod_packettrace_get_info(unsigned trace, kmod_packettrace_info* out);
unsigned kmod_packettrace_count();
