// The port set of a MAP-E / lw4o6 address share (RFC 7597): which ports a
// CE may use, as masks over the 16 port bits.
#include "ipv6/s46_portrestriction.h"
#include "datapipe/datapipe.h"

int s46_port_restriction_calc(s46_port_restriction* pr, u8 offset_bits, u8 psid_bits, u16 psid) {
  // Shifts by 16 or more bits, or a PSID wider than its length, would give
  // a port set that does not exist.
  if (unsigned(offset_bits) + psid_bits > 16) return -1;
  if (psid_bits < 16 && (u32(psid) >> psid_bits) != 0) return -1;
  const u32 a = offset_bits, k = psid_bits, m = 16 - a - k;
  pr->offset_bits = offset_bits;
  pr->psid_bits = psid_bits;
  pr->psid = psid;
  pr->lowmask = u16((1u << m) - 1);
  pr->highmask = u16(((1u << a) - 1) << m);
  pr->psid_asmask = u16(u32(psid) << m);
  pr->psid_mask = u16(((1u << k) - 1) << m);
  const u32 start = a ? (1u << (16 - a)) : 0;
  pr->start_port = u16(start);
  pr->nports = u16((65536u - start) >> k);
  pr->ports_per_range = u16(1u << m);
  return 0;
}

int s46_get_portrange(const s46_port_restriction* pr, s46_portrange* out, u32 index) {
  const u32 a = pr->offset_bits;
  if (index >= (1u << a)) return -1;
  const u32 first = (a ? index << (16 - a) : 0) | pr->psid_asmask;
  out->first = u16(first);
  out->last = u16(first + pr->ports_per_range - 1);
  return 0;
}

void s46_port_restriction_show(const s46_port_restriction* pr, kmod_printfunc print, void* pctx) {
  print(pctx, "offset bits: %u\npsid length: %u\npsid: %u\n", unsigned(pr->offset_bits), unsigned(pr->psid_bits),
        unsigned(pr->psid));
  print(pctx, "lowmask: 0x%04x\nhighmask: 0x%04x\npsid mask: 0x%04x\npsid as mask: 0x%04x\n", unsigned(pr->lowmask),
        unsigned(pr->highmask), unsigned(pr->psid_mask), unsigned(pr->psid_asmask));
  print(pctx, "start port: %u\nports: %u\nports per range: %u\n", unsigned(pr->start_port), unsigned(pr->nports),
        unsigned(pr->ports_per_range));
}
