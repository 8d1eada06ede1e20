// Classification of the core's packet paths against the active copy, and
// what the chosen result sets on the packet: queue, priority, DS field,
// VLAN priority and forward mark.
#include "platform/rcu.h"
#include "qos/nqos.h"

namespace {

u16& cls(sk_buff* skb) { return tez_clfy_skb_class(skb); }
u16 cls(const sk_buff* skb) { return skb->tc_index; }

// The network header and the bytes behind it, or none when the header is
// outside the data (nothing is then read).
void describe_net(const sk_buff* skb, const u8* nethdr, tez_clfy_pktinfo* pi) {
  if (nethdr && nethdr >= skb->data && nethdr <= skb->tail) {
    pi->nethdr = nethdr;
    pi->netlen = u32(skb->tail - nethdr);
  } else {
    pi->nethdr = nullptr;
    pi->netlen = 0;
  }
}

// The class field holds a classified flag in bit 15, the result index in bits 8 to 14 and a low
// byte that takes the forward mark: 0x8503 selects result 5. The mask keeps the index within the
// 128 results. The active copy is read afresh here, so after a flip the index is looked up in the
// new copy.
const nqos_result& result_of(const sk_buff* skb) {
  const u32 a = __atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE);
  return nqosglob.copies[a].results[(cls(skb) >> 8) & 0x7F];
}

// The priority mark of the platform's connection record: the hosted
// platform's records carry none.
int conn_priomark(const sk_buff*) { return 0; }

}  // namespace

u32 nqos_local_classify(sk_buff* skb) {
  // A packet that already carries a result keeps it.
  if (cls(skb) & 0x8000) return 0;
  tez_clfy_pktinfo pi{-2, -2, nullptr, be16_to_cpu(skb->protocol), 0, nullptr, 0};
  describe_net(skb, skb_network_header(skb), &pi);
  rcu_read_lock();
  nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  nqos_setgroup& g = c.groups[NQOS_LOCAL];
  int rc = tez_clfy_set_execute(&g.dyn, skb, &pi);
  // Dynamic rules go first; the tree is walked only if they returned 0 and left no result index.
  // The reset before it keeps the low byte.
  if (!rc && !(cls(skb) & 0x7F00)) {
    cls(skb) &= 0xFF;
    rc = tez_clfy_set_execute(&g.opt, skb, &pi);
  }
  rcu_read_unlock();
  return u32(rc);
}

int nqos_wan_classify(sk_buff* skb, const u8* machdr, u16 ethtype, u16 vlantag, const u8* nethdr) {
  tez_clfy_pktinfo pi{-2, -2, machdr, ethtype, vlantag, nullptr, 0};
  describe_net(skb, nethdr, &pi);
  rcu_read_lock();
  nqos_cfgcopy& c = nqosglob.copies[__atomic_load_n(&nqosglob.active, __ATOMIC_ACQUIRE)];
  // The rate limit is checked before any classification. On -1 the packet has been freed here, so
  // the caller must not touch it again.
  if (_check_ratelimit(tez_clfy_get_clfy_from_set(&c.groups[NQOS_RLWAN].cfg, skb, &pi)) < 0) {
    rcu_read_unlock();
    kfree_skb(skb);
    return -1;
  }
  nqos_setgroup& g = c.groups[NQOS_WAN];
  int rc = tez_clfy_set_execute(&g.dyn, skb, &pi);
  if (!rc && !(cls(skb) & 0x7F00)) {
    cls(skb) &= 0xFF;
    rc = tez_clfy_set_execute(&g.opt, skb, &pi);
  }
  rcu_read_unlock();
  return rc;
}

int nqos_get_queue_number(const sk_buff* skb) {
  if (!(cls(skb) & 0x8000)) return 0;
  return result_of(skb).queue;
}

// Queue n becomes minor n + 1, so queue 3 under major 1 gives 0x10004. An unclassified packet gets
// minor 1, the same as queue 0.
void nqos_set_skb_prio(sk_buff* skb) {
  u32 minor = 1;
  const int mark = conn_priomark(skb);
  if (mark == 1)
    minor = 4;
  else if (mark == 2)
    minor = 7;
  else if (cls(skb) & 0x8000)
    minor = u32(result_of(skb).queue) + 1;
  skb->priority = __atomic_load_n(&nqosglob.queue_major, __ATOMIC_RELAXED) | minor;
}

void nqos_set_tos_ex(sk_buff* skb, u16 ethtype, u8* iph) {
  if (ethtype != 0x0800 && ethtype != 0x86DD) return;
  if (!(cls(skb) & 0x8000)) return;
  const s16 tos = result_of(skb).tos;
  if (tos < 0) return;
  const u32 need = ethtype == 0x0800 ? 20 : 2;
  // The IPv4 branch reads and writes up to byte 11, the IPv6 branch only the first two bytes.
  if (!iph || iph < skb->data || iph > skb->tail || u32(skb->tail - iph) < need) return;
  if (ethtype == 0x0800) {
    const u8 old = iph[1];
    // Only the upper six bits come from the result; the packet's two ECN bits stay.
    const u8 ds = u8((tos & 0xFC) | (old & 0x03));
    if (ds == old) return;
    // The kernel's DS-field change: the checksum follows incrementally.
    u32 check = u32(iph[10]) << 8 | iph[11];
    check += old;
    if ((check + 1) >> 16) check = (check + 1) & 0xFFFF;
    check -= ds;
    // Adds the borrow back in when the subtraction wraps: 0x0010 with an old field of 0 and a new
    // one of 0xB8 becomes 0xFF57.
    check += check >> 16;
    iph[10] = u8(check >> 8);
    iph[11] = u8(check);
    iph[1] = ds;
  } else {
    // The IPv6 traffic class straddles bytes 0 and 1, and no header checksum needs updating: 0xB8
    // turns 60 00 into 6B 80.
    const u8 old = u8((iph[0] & 0x0F) << 4 | iph[1] >> 4);
    const u8 tc = u8((tos & 0xFC) | (old & 0x03));
    if (tc == old) return;
    iph[0] = u8((iph[0] & 0xF0) | tc >> 4);
    iph[1] = u8((iph[1] & 0x0F) | (tc & 0x0F) << 4);
  }
}

void nqos_set_tos(sk_buff* skb) { nqos_set_tos_ex(skb, be16_to_cpu(skb->protocol), skb_network_header(skb)); }

void nqos_set_forwardmark(sk_buff* skb) {
  if (!(cls(skb) & 0x8000)) return;
  const u16 fwd = result_of(skb).fwd;
  if (fwd >= NQOS_NFWD) return;
  const u32 m = __atomic_load_n(&nqosglob.fwdmarks[fwd], __ATOMIC_RELAXED);
  // Only the mark's low byte fits; the upper byte, with flag and result index, must survive for
  // later lookups.
  if (m) cls(skb) = u16((cls(skb) & 0xFF00) | (m & 0xFF));
}

int nqos_get_vlanprio_from_clfyresult(const sk_buff* skb) {
  if (!(cls(skb) & 0x8000)) return -1;
  return result_of(skb).vlan_prio;
}

int nqos_get_tos_from_clfyresult(const sk_buff* skb) {
  if (!(cls(skb) & 0x8000)) return -1;
  return result_of(skb).tos;
}
