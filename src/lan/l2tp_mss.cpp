// The MSS rewrite keeps the segment's checksum as it was in every other
// respect: it is updated for the two changed bytes only (RFC 1624), so a
// segment damaged on its way stays detectably damaged.
#include "lan/l2tp_mss.h"

#include "datapipe/dphelper.h"
#include "lan/guestflt.h"
#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/net_namespace.h"
#include "platform/skbuff.h"
#include "support/xxxmsg.h"

l2tp_mss_state l2tp_mss;

namespace {

int l2tp_mss_debug = -1;

const nf_hook_ops mss_nfops[1] = {
    {tunnel_mod_adjust_mss_wrapper, nullptr, nullptr, NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, -1},
};

void count(u32* c) { __atomic_fetch_add(c, 1u, __ATOMIC_RELAXED); }

// The 16-bit word two bytes at `odd` offset contribute to the sum: bytes
// at an odd offset sit in the low half of one word and the high half of
// the next, which is their swapped value.
u16 sum_word(const u8* b, bool odd) {
  return odd ? u16(b[0] | (b[1] << 8)) : u16((b[0] << 8) | b[1]);
}

// RFC 1624, equation 3: HC' = ~(~HC + ~m + m').
u16 csum_replace(u16 hc, u16 m, u16 mnew) {
  u32 sum = u32(u16(~hc)) + u32(u16(~m)) + u32(mnew);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return u16(~sum);
}

}  // namespace

int l2tp_mss_init(cprocfs_dir* dir) {
  l2tp_mss.mss = L2TP_MSS_DEFAULT;
  debug_gethandle_kept("l2tp_mss", &l2tp_mss_debug);
  l2tp_mss.dir = dir;
  // A directory that cannot take the file fails the start, as the
  // filter's own files do.
  if (dir && cprocfs_register_control(dir, "l2tpmss", l2tp_mss_show_info, nullptr, nullptr) < 0) {
    errmsg("kmod_procfs_add_module(%s) failed", "guestflt");
    return -ENOMEM;
  }
  return nf_register_net_hooks(&init_net, mss_nfops, 1);
}

void l2tp_mss_exit() {
  WRITE_ONCE(l2tp_mss.mss, 0u);
  l2tp_mss.patched = 0;
  l2tp_mss.no_patch_needed = 0;
  l2tp_mss.no_mss_found = 0;
  nf_unregister_net_hooks(&init_net, mss_nfops, 1);
}

unsigned int tunnel_mod_adjust_mss_wrapper(void*, sk_buff* skb, const nf_hook_state* state) {
  const net_device* br = guestflt_get_bridge(state->in);
  if (!br || fltdev_devtype(br) != FLTDEV_GUEST_BRIDGE) return NF_ACCEPT;
  const u8* d = skb->data;
  const u32 len = skb->len;
  // Candidates: unfragmented IPv4 TCP with SYN and neither FIN, RST, PSH
  // nor URG; a frame too short for the headers it claims is none.
  if (skb->protocol != cpu_to_be16(ETH_P_IP) || len < 20 || (d[0] >> 4) != 4 || (get_be16(d + 6) & 0x3FFF) ||
      d[9] != 6) {
    count(&l2tp_mss.mismatch);
    return NF_ACCEPT;
  }
  const u32 ihl = u32(d[0] & 0x0F) * 4;
  // A frame shorter than its total length says is no sound segment.
  const u32 limit = get_be16(d + 2);
  if (limit > len || ihl < 20 || ihl + 20 > limit || (d[ihl + 13] & 0x2F) != 0x02) {
    count(&l2tp_mss.mismatch);
    return NF_ACCEPT;
  }
  const u32 doff = u32(d[ihl + 12] >> 4) * 4;
  if (doff < 20 || ihl + doff > limit) {
    count(&l2tp_mss.mismatch);
    return NF_ACCEPT;
  }
  u32 left = doff - 20;
  u32 at = ihl + 20;
  if (!left) {
    count(&l2tp_mss.no_mss_found);
    return NF_ACCEPT;
  }
  for (;;) {
    const u8 kind = d[at];
    if (kind == 0) {
      count(&l2tp_mss.no_mss_found);
      return NF_ACCEPT;
    }
    if (kind == 1) {
      at++;
      left--;
    } else {
      if (left < 2) return NF_ACCEPT;
      const u8 olen = d[at + 1];
      if (olen < 2 || olen > left) return NF_ACCEPT;
      if (kind == 2) {
        if (olen != 4) return NF_ACCEPT;
        break;
      }
      at += olen;
      left -= olen;
    }
    if (!left) {
      count(&l2tp_mss.no_mss_found);
      return NF_ACCEPT;
    }
  }
  const u16 want = u16(READ_ONCE(l2tp_mss.mss));
  const u16 have = get_be16(d + at + 2);
  if (have <= want) {
    count(&l2tp_mss.no_patch_needed);
    return NF_ACCEPT;
  }
  // A buffer shared with a clone is made private before the write.
  if (skb_ensure_writable(skb, int(ihl + doff))) return NF_ACCEPT;
  u8* w = skb->data;
  const bool odd = ((at + 2 - ihl) & 1) != 0;
  u8 nb[2] = {u8(want >> 8), u8(want)};
  const u16 hc = get_be16(w + ihl + 16);
  const u16 hc2 = csum_replace(hc, sum_word(w + at + 2, odd), sum_word(nb, odd));
  w[at + 2] = nb[0];
  w[at + 3] = nb[1];
  put_be16(w + ihl + 16, hc2);
  count(&l2tp_mss.patched);
  return NF_ACCEPT;
}

void l2tp_mss_show_info(void*, cprocfs_print_fn print, void* ctx) {
  print(ctx, "l2tp mss stats\n");
  print(ctx, "  mss: %u\n", READ_ONCE(l2tp_mss.mss));
  print(ctx, "  mismatch: %u\n", READ_ONCE(l2tp_mss.mismatch));
  print(ctx, "  patched: %u\n", READ_ONCE(l2tp_mss.patched));
  print(ctx, "  no patch needed: %u\n", READ_ONCE(l2tp_mss.no_patch_needed));
  print(ctx, "  no mss option found: %u\n", READ_ONCE(l2tp_mss.no_mss_found));
}
