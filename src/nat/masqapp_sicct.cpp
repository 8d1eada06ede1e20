// The SICCT gateway. Every tag's header and length are checked against the
// bytes left of the UDP payload before its contents are read; a message
// that breaks the expected sequence is left as it is.
#include "nat/masqapp_sicct.h"

#include <cstdio>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "nat/ipmasq_entry.h"
#include "nat/masqapp.h"

namespace {

constexpr const char* kCheckFailed = "SICCT tag check failed -";
constexpr const char* kSkipFailed = "Tag skip failed -";

enum : u8 {
  kTagA0 = 0xA0,
  kTagA1 = 0xA1,
  kTagSkip = 0x80,
  kTagAddr = 0x81,
  kTagPort = 0x82,
  kTagA1Skip6 = 0x83,
  kTagA1SkipAny = 0x84,
};

// Does no check of its own: n must not exceed `left`, or the unsigned count would wrap. Callers
// compare first.
void pass(sicct_cursor* c, u32 n) {
  c->p += n;
  c->left -= n;
}

// The value-carrying tag: its position noted when it holds `find`.
bool value_search(sicct_cursor* c, u8 tag, const u8* find, u8 n, u8** pos) {
  // A nonzero n demands exactly that length, so the n bytes compared and passed below are known to
  // lie inside the payload.
  if (!ipmasq_sicct_tag_check(c, tag, n, false)) return false;
  // Another value is no failure: the position stays null, parsing goes on, and masqapp_sicct_patch
  // reports it at the end.
  if (memcmp(c->p, find, n) == 0) *pos = c->p;
  pass(c, n);
  return true;
}

}  // namespace

// The cursor moves only once the header has passed its checks; a refused header leaves it where it
// was.
bool ipmasq_sicct_tag_check(sicct_cursor* c, u8 tag, u8 len, bool skip) {
  char what[48];
  if (c->left < 2) {
    dpenv_errmsg("%s Tag header incomplete (%02X, expected: 2, got: %u)", kCheckFailed, unsigned(kTagA0), c->left);
    return false;
  }
  if (c->p[0] != tag) {
    dpenv_errmsg("%s Wrong tag header (expected: %02X, got: %02X)", kCheckFailed, unsigned(tag), unsigned(c->p[0]));
    return false;
  }
  const u32 got = c->p[1];
  // The one-byte length is widened to u32, so adding the two header bytes cannot overflow. With A1
  // C8 and 6 bytes left, 202 > 6 refuses the tag.
  if (got + 2 > c->left) {
    snprintf(what, sizeof what, "expected: %u, got: %u", c->left, got + 2);
    dpenv_errmsg("%s Tag length exceeds payload (%s)", kCheckFailed, what);
    return false;
  }
  if (len && got != len) {
    snprintf(what, sizeof what, "expected: %u, got: %u", c->left, got);
    dpenv_errmsg("%s Wrong tag length (%s)", kCheckFailed, what);
    return false;
  }
  // Only the header is passed here, so after A0 or A1 the cursor stands on the first inner tag.
  pass(c, 2);
  return !skip || ipmasq_sicct_tag_skip(c, got);
}

bool ipmasq_sicct_tag_skip(sicct_cursor* c, u32 len) {
  if (len > c->left) {
    char what[48];
    snprintf(what, sizeof what, "expected: %u, got: %u", c->left, len);
    dpenv_errmsg("%s Length exceed data length (%s)", kSkipFailed, what);
    return false;
  }
  pass(c, len);
  return true;
}

bool ipmasq_sicct_tag_address_search(sicct_cursor* c, sicct_search* s) {
  return value_search(c, kTagAddr, s->addr_find, 4, &s->addr_pos);
}

bool ipmasq_sicct_tag_port_search(sicct_cursor* c, sicct_search* s) {
  return value_search(c, kTagPort, s->port_find, 2, &s->port_pos);
}

// The order is fixed, as each step starts where the one before stopped. The address value lies at
// body offset 2 + 4 + 2 = 8, the port value at 2 + 4 + 6 + 2 = 14.
bool masqapp_sicct_parse_a0(sicct_cursor* c, sicct_search* s) {
  return ipmasq_sicct_tag_check(c, kTagA0, 0, false) && ipmasq_sicct_tag_check(c, kTagSkip, 2, true) &&
         ipmasq_sicct_tag_address_search(c, s) && ipmasq_sicct_tag_port_search(c, s);
}

// With n bytes in tag 84 the port value lies at offset 24 + n, so 3 bytes there put it at 27, an
// odd offset.
bool masqapp_sicct_parse_a1(sicct_cursor* c, sicct_search* s) {
  return ipmasq_sicct_tag_check(c, kTagA1, 0, false) && ipmasq_sicct_tag_check(c, kTagSkip, 2, true) &&
         ipmasq_sicct_tag_address_search(c, s) && ipmasq_sicct_tag_check(c, kTagA1Skip6, 6, true) &&
         ipmasq_sicct_tag_check(c, kTagA1SkipAny, 0, true) && ipmasq_sicct_tag_port_search(c, s);
}

void masqapp_sicct_patch(ipmasqentry* e, const sicct_cursor* c, sicct_search* s, u8* csum) {
  // Both positions are required before either write, so a message is never half rewritten.
  if (!s->addr_pos || !s->port_pos) {
    dpmod_errmsg(e->instance, "%s %s - IP address and/or port are NULL", "SICCT:", s->tag_name);
    return;
  }
  // A zero UDP checksum means none was sent: it stays zero.
  const bool summed = get_be16(csum) != 0;
  auto write = [&](u8* pos, const u8* value, int n) {
    if (summed) {
      // Must run before the memcpy, as it reads the old bytes at `pos`. The UDP header is 8 bytes
      // long, so the parity within the body is also the parity within the checksummed datagram.
      u16 sum = update_checksum(get_be16(csum), int((pos - c->body) & 1), pos, n, value, n);
      // A computed 0 would read as "no checksum"; 0xFFFF is its equal in ones' complement.
      put_be16(csum, sum ? sum : 0xFFFF);
    }
    memcpy(pos, value, size_t(n));
  };
  write(s->addr_pos, s->addr_write, 4);
  // Starts from the checksum the address write has just stored.
  write(s->port_pos, s->port_write, 2);
}

namespace {

void handle(ipmasqentry* e, sk_buff* skb, bool snd) {
  masqapp_payload p;
  if (!masqapp_ipv4_payload(skb, IPM_PROTO_UDP, 8, &p)) return;
  sicct_cursor c{p.l4 + 8, p.l4 + 8, u32(p.end - (p.l4 + 8))};
  if (!c.left) return;
  const u8 first = c.p[0];
  // A0 is handled only in the send direction; other messages leave without an error print.
  if (!(first == kTagA1 || (snd && first == kTagA0))) return;
  // Zeroing matters: a null position is how the patch step knows a value was not found.
  sicct_search s{};
  s.tag_name = first == kTagA0 ? "A0" : "A1";
  u8 iaddr[4], maddr[4], iport[2], mport[2];
  memcpy(iaddr, &e->internal_addr, 4);
  memcpy(maddr, &e->masq_addr, 4);
  // The entry keeps its ports in host order, while the search compares wire bytes.
  put_be16(iport, e->internal_port);
  put_be16(mport, e->wire_masq_port);
  // Sending turns the internal endpoint into the public one, receiving does the reverse: port 4742
  // mapped to 14742 is searched as 4742 going out and as 14742 coming in.
  memcpy(s.addr_find, snd ? iaddr : maddr, 4);
  memcpy(s.addr_write, snd ? maddr : iaddr, 4);
  memcpy(s.port_find, snd ? iport : mport, 2);
  memcpy(s.port_write, snd ? mport : iport, 2);
  const bool ok = first == kTagA0 ? masqapp_sicct_parse_a0(&c, &s) : masqapp_sicct_parse_a1(&c, &s);
  // Offset 6 in the UDP header is the checksum field.
  if (ok) masqapp_sicct_patch(e, &c, &s, p.l4 + 6);
}

}  // namespace

int masqapp_sicct_matching(masqapp*, ipmasqentry* e) {
  if (!e || !e->instance || !e->instance->dp || e->instance->dp->vpntype != 2) return 0;
  // The PCP44 server hangs its MAP record on the mappings it made.
  return e->mapping && e->mapping->pcp_map ? 1 : 0;
}

// Returns 0 whether or not the message was rewritten, as its length stays the same.
int masqapp_sicct_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (MASQAPP_ENTRY_OK(e)) handle(e, *skb, true);
  return 0;
}

int masqapp_sicct_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (MASQAPP_ENTRY_OK(e)) handle(e, *skb, false);
  return 0;
}

masqapp masqapp_sicct_struct = {
    .next = nullptr,
    .name = "sicct",
    .protocol = IPM_PROTO_UDP,
    .ports = nullptr,
    .masq = masqapp_sicct_masq,
    .demasq = masqapp_sicct_demasq,
    .matching = masqapp_sicct_matching,
};
