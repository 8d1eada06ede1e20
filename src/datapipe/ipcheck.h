// Header validity checks of IPv4 and IPv6 packets (the modules
// ipcheckinput, ipcheckoutput, ip6_checkinput, ip6_checkoutput and their
// boolean forms for reassembled packets), and TCP MSS clamping.
#pragma once

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "platform/types.h"

// What a passed check found: where the transport header is, its protocol
// (IPv6: the value the extension-header walk reached) and how many bytes
// the packet keeps (the frame is trimmed to the IP length).
struct ipcheck_result {
  u32 transport;  // offset from the data
  u8 protocol;
  u32 keeplen;
};

// The checks over raw bytes: 0 when the packet passes (and *res filled),
// else the drop reason. They read nothing beyond `len` bytes.
u32 ipcheck_ipv4(const u8* data, u32 len, u32 encaplen, ipcheck_result* res);
// The same checks without the one-pass road for the common packet: what
// that road must agree with on every packet.
u32 ipcheck_ipv4_walk(const u8* data, u32 len, u32 encaplen, ipcheck_result* res);
u32 ipcheck_ipv6(const u8* data, u32 len, u32 encaplen, ipcheck_result* res);

// The checks on a packet of an instance's chain, with their side effects
// on a packet that passes (network and transport header, L4 protocol byte,
// trailing bytes trimmed): 0 or the drop reason.
u32 ipcheck_packet(dpmod* mod, sk_buff* skb);
u32 ip6check_packet(dpmod* mod, sk_buff* skb);

// 1 when the packet passes the checks of the modules, else 0.
int ippacket_valid(dpmod* mod, sk_buff* skb);
int ip6_packet_valid(dpmod* mod, sk_buff* skb);

// The option area of a TCP header whose data-offset bytes are all present:
// 0 well formed, -1 otherwise.
int check_tcpoptions(const u8* tcph);

// The bytes a UDP-Lite checksum covers, from its coverage field and the
// datagram's length (that of the IP packet): 0 stands for the whole
// datagram. Valid coverage is 8 to the length.
inline u32 udplite_coverage(u16 field, u32 dgram_len) { return field == 0 ? dgram_len : field; }

// The ones' complement sum of a range added to `sum`, folded to 16 bits.
__attribute__((always_inline)) inline u16 ipcheck_csum(const u8* data, u32 len, u32 sum) { return dp_csum_fold(dp_csum_partial(data, len, sum)); }

// TCP MSS clamping of SYN and SYN-ACK segments. The packet returned may be
// a new buffer; null when it had to grow and could not (then freed).
sk_buff* dpmod_patchmss(dpmod* mod, sk_buff* skb, u16 mss, int check);
sk_buff* dpmod_patchmss_ipv6(dpmod* mod, sk_buff* skb, u16 mss, int check);
