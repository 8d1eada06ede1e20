// The media-server gateway. Only a connect towards the server is looked
// at, and only when it names the sender itself; the text is read unit by
// unit inside the TCP payload (from the data offset to the IP total
// length), so a message cut short is read as far as it goes.
#include "nat/masqapp_mms.h"

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"

namespace {

u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void add_le32(u8* p, s32 delta) {
  const u32 v = le32(p) + u32(delta);
  p[0] = u8(v);
  p[1] = u8(v >> 8);
  p[2] = u8(v >> 16);
  p[3] = u8(v >> 24);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The low byte of each unit, 0x80 and above as "."; up to a 0 character,
// the payload's end or MMS_TEXT_MAX characters. The count read.
int read_text(const u8* p, const u8* end, char out[MMS_TEXT_MAX + 1]) {
  int n = 0;
  for (; n < MMS_TEXT_MAX && end - p >= 2; p += 2) {
    const u8 c = p[0];
    if (!c) break;
    out[n++] = c >= 0x80 ? '.' : char(c);
  }
  out[n] = 0;
  return n;
}

// The data entry the server must reach, a child of the control entry (so
// that one connection's connects open no more than the child limit) with
// its expiry armed; false when none could be had.
bool data_entry(ipmasqentry* e, u8 protocol, u16 port, be32 server, sk_buff* skb, be32* maddr, u16* mport) {
  dpmod* mod = e->instance;
  const u32 flags = protocol == IPM_PROTO_UDP ? IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN
                                              : IPMASQ_F_INBOUND | IPMASQ_F_LISTEN;
  bool made = false;
  ipmasqentry* c = ipmasq_out_get(mod, protocol, e->internal_addr, port, server, 0);
  if (!c) {
    if (!masqapp_child_room(e)) return false;
    c = ipmasq_backward_new(mod, protocol, e->internal_addr, port, server, 0, flags, skb);
    if (!c) c = ipmasq_new(mod, protocol, e->internal_addr, port, server, 0, be32{}, 0, flags, skb);
    if (!c) return false;
    made = true;
  }
  const s32 secs = s32(__atomic_load_n(&e->state->timeouts.slot[IPMASQ_TO_TCP_LISTEN], __ATOMIC_RELAXED));
  // Refused (the control full) or without its timer the entry is gone:
  // nothing to show.
  if (!(c = masqapp_adopt(e, c, made, secs, 0))) return false;
  *maddr = c->masq_addr;
  *mport = c->wire_masq_port;
  ipmasq_put(c);
  return true;
}

// The message keeps whole 8-byte blocks: padding after the packet's last
// byte, the three lengths of the header at `hdr_off` moved by the total.
int fix_lengths(dpmod* mod, sk_buff** skb, size_t l3, size_t hdr_off, u32 old_payload, int d) {
  const int u = ((d + int(old_payload)) % 8 + 8) % 8;
  int t = d;
  if (u) {
    static constexpr u8 kPadding[8] = {};
    u8* ip = (*skb)->data + l3;
    *skb = dpmod_replace_in_packet(mod, *skb, ip + get_be16(ip + 2), 0, kPadding, 8 - u);
    if (!*skb) return 0;
    t += 8 - u;
  }
  u8* hdr = (*skb)->data + hdr_off;
  add_le32(hdr + 8, t);
  add_le32(hdr + 16, t >> 3);
  add_le32(hdr + 32, t >> 3);
  masqapp_tcp_checksum((*skb)->data + l3);
  return t;
}

// "\\a.b.c.d\TCP\port" (or UDP) in a text ended by a 0: 0, or the code
// of the first fault (-1 to -9 as the reports give them).
int parse_transport(const char* text, be32* addr, u8* protocol, u16* port) {
  const char* p = text;
  if (*p != '\\') return -1;
  if (*++p != '\\') return -2;
  p++;
  u32 a = 0;
  for (int i = 0; i < 4; i++) {
    if (!digit(*p)) return -3;
    u32 v = 0;
    for (; digit(*p); p++) v = v > 255 ? v : v * 10 + u32(*p - '0');
    if (v > 255) return -4;
    a = a << 8 | v;
    if (i < 3) {
      if (*p != '.') return -5;
      if (!*++p) return -6;
    }
  }
  if (*p != '\\') return -6;
  p++;
  if (strncmp(p, "TCP", 3) == 0)
    *protocol = IPM_PROTO_TCP;
  else if (strncmp(p, "UDP", 3) == 0)
    *protocol = IPM_PROTO_UDP;
  else
    return -7;
  p += 3;
  if (*p != '\\') return -8;
  p++;
  if (!digit(*p)) return -9;
  u16 v = 0;
  for (; digit(*p); p++) v = u16(v * 10 + (*p - '0'));
  *addr = cpu_to_be32(a);
  *port = v;
  return 0;
}

}  // namespace

int masqapp_mms_masq(masqapp* app, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  masqapp_segment s;
  if (!masqapp_segment_of(*skb, &s) || s.end - s.data < ptrdiff_t(MMS_HDR_LEN)) return 0;
  u8* hdr = reinterpret_cast<u8*>(const_cast<char*>(s.data));
  const u8* end = reinterpret_cast<const u8*>(s.end);
  if (le32(hdr) != MMS_REP || le32(hdr + 4) != MMS_SESSION || memcmp(hdr + 12, "MMS ", 4) != 0 ||
      le16(hdr + 38) != MMS_DIR_TO_SERVER)
    return 0;
  dpmod* mod = e->instance;
  const u16 cmd = le16(hdr + 36);
  if (cmd == MMS_CMD_CANCEL) {
    dpmod_errmsg(mod, "%s: cancel", app->name);
    return 0;
  }
  if (cmd != MMS_CMD_CONNECT) return 0;

  char text[MMS_TEXT_MAX + 1];
  const int chars = read_text(hdr + MMS_HDR_LEN, end, text);
  be32 addr{};
  u8 protocol = 0;
  u16 port = 0;
  if (const int rc = parse_transport(text, &addr, &protocol, &port)) {
    dpmod_errmsg(mod, "mms: parse: \"%s\" = %d", text, rc);
    return 0;
  }
  if (addr != e->internal_addr) return 0;
  be32 maddr = e->masq_addr;
  u16 mport = e->wire_masq_port;
  if (protocol != e->protocol || port != e->internal_port) {
    if (port < MASQAPP_FIRST_CHILD_PORT) return 0;
    if (!data_entry(e, protocol, port, cpu_to_be32(get_be32(s.ip + 16)), *skb, &maddr, &mport)) {
      dpmod_errmsg(mod, "mms: ipmasq_new failed: \"%s\"", text);
      return 0;
    }
  }

  char dotted[16];
  ipmasq_addr2str(maddr, dotted);
  char ntext[MMS_TEXT_MAX + 1];
  int nchars = snprintf(ntext, sizeof ntext, "\\\\%s\\%s\\%hu", dotted, protocol == IPM_PROTO_UDP ? "UDP" : "TCP",
                        mport);
  if (nchars > MMS_TEXT_MAX) nchars = MMS_TEXT_MAX;
  u8 wide[2 * MMS_TEXT_MAX];
  for (int i = 0; i < nchars; i++) {
    wide[2 * i] = u8(ntext[i]);
    wide[2 * i + 1] = 0;
  }
  const size_t l3 = size_t(s.ip - (*skb)->data), hdr_off = size_t(hdr - (*skb)->data);
  const u32 old_payload = u32(end - hdr);
  const int olen = 2 * chars, nlen = 2 * nchars;
  *skb = dpmod_replace_in_packet(mod, *skb, hdr + MMS_HDR_LEN, olen, wide, nlen);
  if (!*skb) return 0;
  if (nlen == olen) {
    masqapp_tcp_checksum((*skb)->data + l3);
    return 0;
  }
  return fix_lengths(mod, skb, l3, hdr_off, old_payload, nlen - olen);
}

namespace {
constexpr masqapp_ports kMmsPorts[] = {{1755, 1755}, {0, 0}};
}  // namespace

masqapp masqapp_mms_struct = {
    .next = nullptr,
    .name = "mms",
    .protocol = IPM_PROTO_TCP,
    .ports = kMmsPorts,
    .masq = masqapp_mms_masq,
};
