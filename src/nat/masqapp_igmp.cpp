// The IGMP gateway. Every field is read inside the IGMP message (from the
// IP header's end to its total length); an IGMPv3 report's records are
// used only while a whole record lies inside it, the rest is ignored.
#include "nat/masqapp_igmp.h"

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_mc.h"
#include "nat/masqapp.h"

namespace {

enum : u8 {
  kQuery = 0x11,
  kV1Report = 0x12,
  kV2Report = 0x16,
  kLeave = 0x17,
  kV3Report = 0x22,
};

// IGMPv3 group record types.
enum : u8 {
  kModeIsInclude = 1,
  kModeIsExclude = 2,
  kChangeToInclude = 3,
  kChangeToExclude = 4,
  kAllowNew = 5,
  kBlockOld = 6,
};

constexpr u32 kHeader = 8;

be32 addr_at(const u8* p) { return cpu_to_be32(get_be32(p)); }

void v3_record(datapipe* dp, const u8* r, u32 nsrc) {
  const be32 group = addr_at(r + 4);
  const u8* sources = r + 8;
  switch (r[0]) {
    case kModeIsInclude:
    case kChangeToInclude:
      if (nsrc)
        ipmasqmc_rcv_set_sources(dp, group, IPMASQ_MC_INCLUDE, nsrc, sources);
      else
        ipmasqmc_rcv_del(dp, group);
      break;
    case kModeIsExclude:
    case kChangeToExclude:
      ipmasqmc_rcv_set_sources(dp, group, IPMASQ_MC_EXCLUDE, nsrc, sources);
      break;
    case kAllowNew:
      ipmasqmc_rcv_allow_sources(dp, group, nsrc, sources);
      break;
    case kBlockOld:
      ipmasqmc_rcv_block_sources(dp, group, nsrc, sources);
      break;
    default:
      break;
  }
}

void v3_report(datapipe* dp, const u8* m, const u8* end) {
  const u32 records = get_be16(m + 6);
  const u8* r = m + kHeader;
  for (u32 i = 0; i < records; i++) {
    if (size_t(end - r) < 8) return;
    const u32 nsrc = get_be16(r + 2);
    const size_t len = (2 + size_t(r[1]) + nsrc) * 4;
    if (len > size_t(end - r)) return;
    v3_record(dp, r, nsrc);
    r += len;
  }
}

}  // namespace

u32 igmp_query_time(u32 len, u8 code) {
  if (len == kHeader) return code ? code : 100;
  if (len < 12) return 0;
  if (code < 128) return code ? code : 1;
  const u32 mant = code & 0x0F, exp = (code >> 4) & 7;
  return (mant | 0x10) << (exp + 3);
}

int masqapp_igmp_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  masqapp_payload p;
  if (!masqapp_ipv4_payload(*skb, 2, kHeader, &p)) return 0;
  datapipe* dp = e->instance->dp;
  switch (p.l4[0]) {
    case kV1Report:
    case kV2Report:
      ipmasqmc_rcv_add(dp, addr_at(p.l4 + 4));
      break;
    case kLeave:
      ipmasqmc_rcv_del(dp, addr_at(p.l4 + 4));
      break;
    case kV3Report:
      v3_report(dp, p.l4, p.end);
      break;
    default:
      break;
  }
  return 0;
}

int masqapp_igmp_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  // Queries keep coming on an idle link: they must not keep it up.
  DP_PACKET_CB(*skb)->flags &= u8(~DP_CB_PPP_ACTIVITY);
  masqapp_payload p;
  if (!masqapp_ipv4_payload(*skb, 2, kHeader, &p) || p.l4[0] != kQuery) return 0;
  const u32 len = u32(p.end - p.l4);
  const u32 time = igmp_query_time(len, p.l4[1]);
  if (!time) return 0;
  // A version 1 query (code 0) names no group.
  const be32 group = len == kHeader && p.l4[1] == 0 ? be32{} : addr_at(p.l4 + 4);
  ipmasqmc_rcv_qrecvd(e->instance->dp, addr_at(p.ip + 12), group, time);
  return 0;
}

masqapp masqapp_igmp_struct = {
    .next = nullptr,
    .name = "igmp",
    .protocol = 2,
    .ports = nullptr,
    .masq = masqapp_igmp_masq,
    .demasq = masqapp_igmp_demasq,
};
