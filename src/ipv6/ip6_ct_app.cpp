// The IPv6 firewall's helpers: FTP (a LAN client's EPRT, a LAN server's 229
// reply) and TFTP (a LAN client's requests) open a wildcard pinhole for the
// connection the WAN side will open. They translate nothing.
#include <cstring>

#include "ipv6/ip6_ct_paths.h"
#include "nat/masqapp_ftp.h"

namespace {

constexpr u8 kTcp = 6, kUdp = 17;
constexpr u16 kFirstUnprivileged = 1024;
constexpr s32 kPinholeSecs = 120;
constexpr int kFamilyInet6 = 10;  // what the EPRT parser reports for its family 2

const u16 kFtpPorts[] = {21, 21, 0, 0};
const u16 kTftpPorts[] = {69, 0, 0, 0};

void pinhole(ct_extern* e, const u8* iaddr, u16 iport, const u8* raddr) {
  ct_extern* p = ct_extern_new_simple(e->instance, e->protocol, iaddr, iport, raddr, 0,
                                      IP6CT_F_INCOMING | IP6CT_F_WILDCARD);
  if (!p) return;
  ct_extern_set_expire(p, kPinholeSecs);
  ct_extern_put(p);
}

// "(|||port|)" of a 229 reply: the port, or -1. The number is read no
// further than the payload's end.
long epsv_port(const char* p, const char* end) {
  const char* q = p + 4;
  for (; q < end - 4; q++)
    if (!memcmp(q, "(|||", 4)) break;
  if (q >= end - 4) return -1;
  q += 4;
  bool neg = false;
  if (q < end && (*q == '-' || *q == '+')) neg = *q++ == '-';
  long v = 0;
  for (; q < end && *q >= '0' && *q <= '9'; q++)
    if (v < 0x7FFFFFF) v = v * 10 + (*q - '0');
  if (end - q < 2 || q[0] != '|' || q[1] != ')') return -1;
  return neg ? -v : v;
}

void ftp_snd_snoop(ip6ctapp*, ct_extern* e, sk_buff* skb) {
  if (e->protocol != kTcp) return;
  ip6ct_hdr h;
  if (ip6_ct_locate(e->instance, skb, &h) < 0 || h.proto != kTcp || !h.has(20)) return;
  const u32 doff = u32(h.l4p(skb)[12] >> 4) * 4;
  if (doff < 20 || !h.has(doff)) return;
  const char* p = reinterpret_cast<const char*>(skb->data + h.l4 + doff);
  const char* end = reinterpret_cast<const char*>(skb->data + h.end);
  const u8* src = h.ip6 + 8;
  const u8* dst = h.ip6 + 24;
  const long n = end - p;
  if (n >= 6 && !memcmp(p, "EPRT ", 5)) {
    int family = 0;
    u8 a6[16];
    u16 port = 0;
    const char* r = ftp_parse_eprt(p + 6, end, p[5], &family, a6, &port);
    if (r >= end || family != kFamilyInet6 || memcmp(a6, src, 16) || port < kFirstUnprivileged) return;
    pinhole(e, a6, port, dst);
    return;
  }
  if (n > 8 && !memcmp(p, "229 ", 4)) {
    const long v = epsv_port(p, end);
    if (v < 0 || u16(v) < kFirstUnprivileged) return;
    pinhole(e, src, u16(v), dst);
  }
}

void tftp_snd_snoop(ip6ctapp*, ct_extern* e, sk_buff* skb) {
  if (e->protocol != kUdp) return;
  ip6ct_hdr h;
  if (ip6_ct_locate(e->instance, skb, &h) < 0 || h.proto != kUdp || !h.has(4)) return;
  pinhole(e, h.ip6 + 8, get_be16(h.l4p(skb)), h.ip6 + 24);
}

}  // namespace

ip6ctapp ip6ctapp_ftp_struct = {nullptr, "ftp", kTcp, kFtpPorts, nullptr, nullptr, ftp_snd_snoop, nullptr};
ip6ctapp ip6ctapp_tftp_struct = {nullptr, "tftp", kUdp, kTftpPorts, nullptr, nullptr, tftp_snd_snoop, nullptr};

void ip6_ct_apps_link() {
  if (ip6_ct_allapps) return;
  ip6ctapp_tftp_struct.next = nullptr;
  ip6ctapp_ftp_struct.next = &ip6ctapp_tftp_struct;
  ip6_ct_allapps = &ip6ctapp_ftp_struct;
}
