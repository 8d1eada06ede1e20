// The messages the DHCPv6 client sends (SOLICIT, REQUEST, RENEW, REBIND,
// RELEASE, INFORMATION-REQUEST), built complete down to the link header,
// and the client identifier and IA options kept for them. Runs inside the
// client's section, so every setting it reads stays put while it builds.
#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ip6_dhcpc.h"
#include "ipv6/ipv6_ops.h"
#include "platform/if_ether.h"
#include "support/ctimer.h"

namespace {

constexpr u32 kMsgBufLen = 1500;
constexpr u16 kClientPort = 546;
constexpr u16 kServerPort = 547;
// Multicast mapping of kAllServers: 33:33, then the last four bytes of the address, 00 01 00 02.
// The two constants have to change together.
constexpr u8 kAllServersMac[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x02};
constexpr u8 kAllServers[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
constexpr char kErouterClass[] = "eRouter1.0";
constexpr char kUspClass[] = "usp";

// IPv4 modes (as the IPv6 control numbers them) that want the AFTR name,
// and those that want the softwire options.
constexpr u32 kIp4DsLite = 2, kIp4DsLiteOnly = 3, kIp4Automatic = 6, kIp4SoftwireOnly = 10;

// The IAID is the last four bytes of the MAC, so 00:11:22:33:44:55 gives 22334455. It holds as
// long as the MAC does, and IA_NA and IA_PD share it.
void put_iaid(u8* p, const datapipe* dp) { memcpy(p, dp->macaddr + 2, 4); }

struct Oro {
  ip6_dhcpc_context* c;
  void add(u16 code, const char* name) {
    // This bound also protects gen_request, whose codes array has room for D6C_ORO_MAX entries. An
    // IA code dropped here fails has() too, which keeps that IA out of the message.
    if (c->oro_count >= D6C_ORO_MAX) {
      dpmod_errmsg(c->instance, "oro_add: no space for option %d", int(code));
      return;
    }
    c->oro[c->oro_count++] = code;
    if (!name) return;
    const size_t used = strlen(c->oro_names);
    snprintf(c->oro_names + used, sizeof c->oro_names - used, "%s%s", used ? "," : "", name);
  }
  bool has(u16 code) const {
    for (u32 i = 0; i < c->oro_count; i++)
      if (c->oro[i] == code) return true;
    return false;
  }
};

// Rebuilds the list from the current wishes, and the order of the add calls is the order on the
// wire. RELEASE skips this, so the previous list then stays in the context.
void build_oro(ip6_dhcpc_context* c, u8 msgtype) {
  c->oro_count = 0;
  c->oro_names[0] = 0;
  Oro o{c};
  const bool info = msgtype == DHCPV6_INFORMATION_REQUEST;
  const u32 m4 = dp_ip4_get_mode(c->instance->dp);
  const bool aftr = c->request_aftr && (m4 == kIp4DsLite || m4 == kIp4DsLiteOnly || m4 == kIp4Automatic ||
                                        m4 == kIp4SoftwireOnly);
  const bool softwire = c->request_softwire && (m4 == kIp4Automatic || m4 == kIp4SoftwireOnly);
  o.add(D6O_DNS_SERVERS, "dns");
  o.add(D6O_NTP_SERVER, "ntp");
  o.add(D6O_SNTP_SERVERS, "sntp");
  if (info) o.add(D6O_INFORMATION_REFRESH_TIME, nullptr);
  if (!info) {
    // Prefix delegation is the fallback: with neither IA wanted, IA_PD is still asked for. IA_NA
    // alone drops it, and PD_EXCLUDE goes out just when IA_NA is not wanted.
    if ((c->ia_na_wanted && c->ia_pd_wanted) || !c->ia_na_wanted) o.add(D6O_IA_PD, "ia_pd");
    if (c->ia_na_wanted) o.add(D6O_IA_NA, "ia_na");
    if (!c->ia_na_wanted && c->pd_exclude_requested) o.add(D6O_PD_EXCLUDE, "pd_exclude");
  }
  if (aftr) {
    o.add(D6O_AFTR_NAME, "aftr-fqdn");
    o.add(D6O_DSLITE_MTU, "dslite-mtu");
  }
  o.add(D6O_VENDOR_OPTS, "vendor-opts");
  o.add(D6O_SOL_MAX_RT, "sol_max_rt");
  o.add(D6O_INF_MAX_RT, "inf_max_rt");
  o.add(D6O_PCP_SERVER, "pcp-server");
  if (softwire) {
    o.add(D6O_S46_CONT_MAPT, "map-t");
    o.add(D6O_S46_CONT_MAPE, "map-e");
    o.add(D6O_S46_CONT_LW, "lw4o6");
    o.add(D6O_S46_PRIORITY, "s46priority");
  }
}

// Writes one option; null when it does not fit or when pos was null, so
// that the first option that does not fit ends the message.
u8* put_header(u8* pos, const u8* end, u16 code, u32 len) {
  // The order test comes before the subtraction, which would otherwise turn a negative distance
  // into a huge size.
  if (!pos || !end || pos > end || len > 0xFFFF || size_t(end - pos) < 4 + size_t(len)) return nullptr;
  put_be16(pos, code);
  put_be16(pos + 2, u16(len));
  return pos + 4;
}

u16 elapsed_time(ip6_dhcpc_context* c) {
  const u32 now = ctimer_elapsed(100);
  // Zero means that no exchange is running: the first message stores the start and reports 0.
  // Later ones report hundredths of a second, held at 0xFFFF (655.35 s) instead of wrapping.
  if (!c->exchange_start) {
    c->exchange_start = now;
    return 0;
  }
  const u32 passed = now - c->exchange_start;
  return passed >= 0xFFFF ? 0xFFFF : u16(passed);
}

u8* erouter_vendor_info(u8* pos, const u8* end) {
  // 21 is 4 for the enterprise number, 4 + 7 for the "EROUTER" sub-option and 4 + 2 for the second
  // one.
  u8* p = put_header(pos, end, D6O_VENDOR_OPTS, 21);
  if (!p) return nullptr;
  put_be32(p, IP6_DHCPC_CABLELABS_ENTERPRISE);
  put_be16(p + 4, 2);
  put_be16(p + 6, 7);
  memcpy(p + 8, "EROUTER", 7);
  put_be16(p + 15, 1);
  put_be16(p + 17, 2);
  put_be16(p + 19, 1027);
  return p + 21;
}

u8* device_vendor_info(u8* pos, const u8* end, const datapipe* dp) {
  const char* texts[3] = {dp->box_oui, dp->box_serial, dp->box_productclass};
  // The length is needed before the data, so this loop and the writing loop below have to skip and
  // measure alike. "00AABB", "SN42" and "Box" give 4 + 10 + 8 + 7 = 29.
  u32 len = 4;
  for (const char* t : texts)
    if (t) len += 4 + u32(strnlen(t, 0xFFFF));
  u8* p = put_header(pos, end, D6O_VENDOR_OPTS, len);
  if (!p) return nullptr;
  put_be32(p, IP6_DHCPC_BBF_ENTERPRISE);
  p += 4;
  for (u32 i = 0; i < 3; i++) {
    if (!texts[i]) continue;
    const u16 n = u16(strnlen(texts[i], 0xFFFF));
    // The code follows the array position, so a missing text leaves a gap and the others keep
    // their numbers.
    put_be16(p, u16(11 + i));
    put_be16(p + 2, n);
    memcpy(p + 4, texts[i], n);
    p += 4 + n;
  }
  return p;
}

u16 ip6_udp_checksum(const u8* ip6, const u8* udp, u32 len) {
  const u16 sum = u16(~dp_csum_fold(dp_csum_partial(udp, len, dp_csum_ipv6_pseudo(ip6, len, 17))));
  // A computed zero goes out as 0xFFFF, because zero in the UDP field means that no checksum was
  // computed.
  return sum ? sum : 0xFFFF;
}

sk_buff* make_packet(ip6_dhcpc_context* c, const u8* msg, u32 len) {
  dpmod* mod = c->instance;
  datapipe* dp = mod->dp;
  const u32 encap = mod->encaplen;
  sk_buff* skb = skb_alloc(encap + 40 + 8 + len);
  if (!skb) {
    dpmod_errmsg(mod, "gen_request_packet: alloc packet failed");
    return nullptr;
  }
  u8* p = skb->data;
  memset(p, 0, encap);
  if (encap >= 14) {
    memcpy(p, kAllServersMac, 6);
    memcpy(p + 6, dp->macaddr, 6);
    put_be16(p + 12, ETH_P_IPV6);
  }
  u8* ip6 = p + encap;
  memset(ip6, 0, 40);
  ip6[0] = 0x60;
  put_be16(ip6 + 4, u16(len + 8));
  ip6[6] = 17;
  ip6[7] = 255;
  memcpy(ip6 + 8, dp->ipv6.linklocal, 16);
  memcpy(ip6 + 24, kAllServers, 16);
  u8* udp = ip6 + 40;
  put_be16(udp, kClientPort);
  put_be16(udp + 2, kServerPort);
  put_be16(udp + 4, u16(len + 8));
  // The field must be zero while the sum runs, and the sum comes last because it covers the
  // payload and the IPv6 addresses.
  put_be16(udp + 6, 0);
  memcpy(udp + 8, msg, len);
  put_be16(udp + 6, ip6_udp_checksum(ip6, udp, len + 8));
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_set_network_header(skb, int(encap));
  skb_set_transport_header(skb, int(encap + 40));
  DP_PACKET_CB(skb)->l4proto = 17;
  return skb;
}

}  // namespace

// Copies a stored option by the length in its own header, so a reset IA_PD without a hint sends 16
// bytes. A null option returns null, which Writer takes as a full message.
u8* add_option(u8* pos, const u8* end, const u8* option) {
  if (!option) return nullptr;
  const u16 len = dhcpv6_option_len(option);
  u8* p = put_header(pos, end, dhcpv6_option_code(option), len);
  if (!p) return nullptr;
  memcpy(p, option + 4, len);
  return p + len;
}

u8* add_option_with_id(u8* pos, const u8* end, u16 code, u16 len, const void* data) {
  // Length 0 with data means a terminated string; length 0 without data makes an empty option such
  // as rapid commit. Binary data therefore needs its length given.
  if (!len && data) len = u16(strnlen(static_cast<const char*>(data), 0xFFFF));
  u8* p = put_header(pos, end, code, len);
  if (!p) return nullptr;
  if (len) memcpy(p, data, len);
  return p + len;
}

u8* add_option_with_id_and_vendor(u8* pos, const u8* end, u16 code, u32 enterprise, u16 len, const void* data) {
  u8* p = put_header(pos, end, code, u32(len) + 6);
  if (!p) return nullptr;
  put_be32(p, enterprise);
  put_be16(p + 4, len);
  if (len) memcpy(p + 6, data, len);
  return p + 6 + len;
}

void build_clientid(ip6_dhcpc_context* c) {
  u8* p = c->clientid;
  memset(p, 0, sizeof c->clientid);
  put_be16(p, D6O_CLIENTID);
  put_be16(p + 2, 10);
  put_be16(p + 4, 3);  // DUID-LL
  put_be16(p + 6, 1);  // Ethernet
  memcpy(p + 8, c->instance->dp->macaddr, 6);
}

// Leaves an IA of 12 bytes: the IAID and zero for T1 and T2, which leaves both times to the
// server.
void reset_ia_na(ip6_dhcpc_context* c) {
  u8* b = c->ia_na;
  memset(b, 0, D6C_IA_BUF);
  put_be16(b, D6O_IA_NA);
  put_be16(b + 2, 12);
  put_iaid(b + 4, c->instance->dp);
}

void reset_ia_pd(ip6_dhcpc_context* c) {
  u8* b = c->ia_pd;
  memset(b, 0, D6C_IA_BUF);
  put_be16(b, D6O_IA_PD);
  put_be16(b + 2, 12);
  put_iaid(b + 4, c->instance->dp);
  // The hint is an IAPREFIX of 4 + 25 bytes behind the first 16, raising the IA length from 12 to
  // 41. s[12] is the prefix length, after the header and two lifetimes; the prefix stays zero, so
  // 56 asks for ::/56.
  if (c->use_wanted_prefixlen && c->wanted_prefixlen) {
    u8* s = b + 16;
    put_be16(s, D6O_IAPREFIX);
    put_be16(s + 2, 25);
    s[12] = u8(c->wanted_prefixlen);
    put_be16(b + 2, 41);
  }
}

// Takes T1, T2 and the prefix from the given options but the IAID from the own MAC. buf is cleared
// first, so neither option may lie inside it. Options nested in the prefix are not kept, just its
// fixed 25 bytes.
void update_ia_pd(dpmod* mod, u8* buf, const u8* ia_pd, const u8* ia_prefix) {
  memset(buf, 0, D6C_IA_BUF);
  put_be16(buf, D6O_IA_PD);
  put_be16(buf + 2, 12);
  put_iaid(buf + 4, mod->dp);
  // The caller passes options whose length rule held (at least 12 and 25).
  if (ia_pd && dhcpv6_option_len(ia_pd) >= 12) memcpy(buf + 8, ia_pd + 8, 8);
  if (ia_prefix && dhcpv6_option_len(ia_prefix) >= 25 && ia_prefix[12]) {
    u8* s = buf + 16;
    put_be16(s, D6O_IAPREFIX);
    put_be16(s + 2, 25);
    memcpy(s + 4, ia_prefix + 4, 25);
    put_be16(buf + 2, 41);
  }
}

void update_ia_na(dpmod* mod, u8* buf, const u8* ia_na, const u8* ia_addr) {
  static const u8 kZero[16] = {};
  memset(buf, 0, D6C_IA_BUF);
  put_be16(buf, D6O_IA_NA);
  put_be16(buf + 2, 12);
  put_iaid(buf + 4, mod->dp);
  if (ia_na && dhcpv6_option_len(ia_na) >= 12) memcpy(buf + 8, ia_na + 8, 8);
  // An all-zero address is not stored, which leaves a bare IA of 12 bytes; a real one makes it 12
  // + 4 + 24 = 40.
  if (ia_addr && dhcpv6_option_len(ia_addr) >= 24 && memcmp(ia_addr + 4, kZero, 16) != 0) {
    u8* s = buf + 16;
    put_be16(s, D6O_IAADDR);
    put_be16(s + 2, 24);
    memcpy(s + 4, ia_addr + 4, 24);
    put_be16(buf + 2, 40);
  }
}

namespace {

// The message as far as options fit: the first that does not fit ends it,
// and nothing after it is written.
struct Writer {
  // Stays behind the last option that fitted, so gen_request can take the message length from it
  // even after full is set.
  u8* pos;
  const u8* end;
  bool full = false;
  template <typename F>
  void put(F&& write) {
    if (full) return;
    u8* next = write(pos, end);
    if (next)
      pos = next;
    else
      full = true;
  }
};

}  // namespace

// Returns a packet that the caller owns, or null when an allocation fails. Building also changes
// the context: elapsed_time may start the exchange clock and build_oro rewrites the option list.
sk_buff* gen_request(ip6_dhcpc_context* c, u8 msgtype) {
  dpmod* mod = c->instance;
  datapipe* dp = mod->dp;
  auto* msg = static_cast<u8*>(dpmod_malloc0(mod, kMsgBufLen));
  if (!msg) return nullptr;
  msg[0] = msgtype;
  msg[1] = u8(c->xid >> 16);
  msg[2] = u8(c->xid >> 8);
  msg[3] = u8(c->xid);
  Writer w{msg + DHCPV6_HDR_LEN, msg + kMsgBufLen};
  auto option = [&w](const u8* opt) { w.put([opt](u8* p, const u8* e) { return add_option(p, e, opt); }); };
  auto with_id = [&w](u16 code, u16 len, const void* data) {
    w.put([=](u8* p, const u8* e) { return add_option_with_id(p, e, code, len, data); });
  };
  auto vendor_class = [&w](u32 enterprise, u16 len, const void* data) {
    w.put([=](u8* p, const u8* e) {
      return add_option_with_id_and_vendor(p, e, D6O_VENDOR_CLASS, enterprise, len, data);
    });
  };
  u8 et[2];
  put_be16(et, elapsed_time(c));
  with_id(D6O_ELAPSED_TIME, 2, et);
  option(c->clientid);
  // SOLICIT, REBIND and INFORMATION-REQUEST are open to any server, so they name none. The null
  // test matters, as a null option would end the message.
  if (c->server_id && msgtype != DHCPV6_SOLICIT && msgtype != DHCPV6_REBIND && msgtype != DHCPV6_INFORMATION_REQUEST)
    option(c->server_id);
  if (msgtype == DHCPV6_RELEASE) {
    if (c->ia_na_wanted) option(c->ia_na);
    if (c->ia_pd_wanted) option(c->ia_pd);
    if (dp->is_erouter) vendor_class(IP6_DHCPC_CABLELABS_ENTERPRISE, sizeof kErouterClass - 1, kErouterClass);
  } else {
    if (msgtype == DHCPV6_SOLICIT && c->rapid_commit) with_id(D6O_RAPID_COMMIT, 0, nullptr);
    // Must run before the IAs are written, since has() reads the list; the list itself follows
    // them on the wire.
    build_oro(c, msgtype);
    const Oro o{c};
    if (o.has(D6O_IA_NA)) option(c->ia_na);
    if (o.has(D6O_IA_PD)) option(c->ia_pd);
    if (msgtype != DHCPV6_INFORMATION_REQUEST) with_id(D6O_RECONF_ACCEPT, 0, nullptr);
    u8 codes[2 * D6C_ORO_MAX];
    for (u32 i = 0; i < c->oro_count; i++) put_be16(codes + 2 * i, c->oro[i]);
    // An empty list must be skipped: length 0 would make add_option_with_id read codes as a
    // string.
    if (c->oro_count) with_id(D6O_ORO, u16(2 * c->oro_count), codes);
    if (dp->is_erouter) {
      vendor_class(IP6_DHCPC_CABLELABS_ENTERPRISE, sizeof kErouterClass - 1, kErouterClass);
      w.put(erouter_vendor_info);
    }
  }
  if (dp->add_device_vendor_options && dp->box_oui && dp->box_serial)
    w.put([dp](u8* p, const u8* e) { return device_vendor_info(p, e, dp); });
  if (c->class_identifier)
    vendor_class(IP6_DHCPC_VENDOR_ENTERPRISE, u16(strnlen(c->class_identifier, 0xFFFF)), c->class_identifier);
  else
    vendor_class(IP6_DHCPC_VENDOR_ENTERPRISE, u16(strnlen(dp_productinfo.software_version, DP_PRODUCTINFO_LEN)),
                 dp_productinfo.software_version);
  vendor_class(IP6_DHCPC_BBF_ENTERPRISE, sizeof kUspClass - 1, kUspClass);
  // A message cut short by a full Writer is still sent, and msg is released whether or not the
  // packet could be made.
  sk_buff* skb = make_packet(c, msg, u32(w.pos - msg));
  dpmod_free(mod, msg);
  return skb;
}
