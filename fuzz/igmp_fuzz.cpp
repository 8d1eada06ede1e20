// Hostile IGMP from both sides of the IGMP proxy: LAN frames into its
// report snooping and upstream frames into its query snooping, with lying
// header and total lengths, on three instances as their owners make them
// (compression without link header, forward with group notifications,
// compression with an Ethernet header and start/stop).
//
// An input is a list of records [op][len][len bytes]. op & 3: 0 a LAN
// frame, 1 an upstream frame, 2 moves the clock by len * 100 ms (member
// expiry, report and retransmission timers), 3 forwards a packet of the
// group and source in the first 8 bytes. (op >> 2) % 3 picks the
// instance; op & 0x20 puts the IPv4 header behind 14 link bytes; op >> 6
// picks one of three LAN port handles or none. Frames end exactly at
// their data. Properties held to: the limits of groups, members, source
// records and lists; every report built lies within its buffer with its
// lengths and both checksums right; the instances, made anew for each
// input, leave nothing allocated behind them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "lan/igmpcompr.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

u32 sum16(const u8* p, size_t n) { return dp_csum_fold(dp_csum_partial(p, n, 0)); }

void check_report(const sk_buff* s, u32 eth) {
  if (s->len < eth + 28) __builtin_trap();
  const u8* ip = s->data + eth;
  const u32 hl = (ip[0] & 0x0F) * 4u;
  if ((ip[0] >> 4) != 4 || (hl != 20 && hl != 24) || get_be16(ip + 2) != s->len - eth) __builtin_trap();
  if (ip[8] != 1 || ip[9] != 2 || sum16(ip, hl) != 0xFFFF) __builtin_trap();
  const u8* m = ip + hl;
  const u32 len = s->len - eth - hl;
  if (sum16(m, len) != 0xFFFF) __builtin_trap();
  if (m[0] != 0x22) {
    if (len != 8 || (m[0] != 0x12 && m[0] != 0x16 && m[0] != 0x17)) __builtin_trap();
    return;
  }
  u32 off = 8;
  for (u32 r = 0; r < get_be16(m + 6); r++) {
    if (len - off < 8 || m[off] < 1 || m[off] > 6) __builtin_trap();
    off += 8 + 4u * get_be16(m + off + 2);
    if (off > len) __builtin_trap();
  }
  if (off != len || get_be16(m + 6) == 0) __builtin_trap();
}

void send_raw(void*, sk_buff* s) {
  check_report(s, 0);
  kfree_skb(s);
}
void send_eth(void*, sk_buff* s) {
  check_report(s, 14);
  kfree_skb(s);
}
void mc_send(void*, sk_buff* s, void*) { kfree_skb(s); }
void changed(be32, u32 state) {
  if (state > 2) __builtin_trap();
}
void started(void*) {}

const igmpcbs kCbs[3] = {
    {nullptr, nullptr, 0, send_raw, nullptr, nullptr},
    {nullptr, nullptr, 0, nullptr, mc_send, changed},
    {started, started, 1, send_eth, nullptr, nullptr},
};
int ports[3];

void check_limits(igmpcompr* inst) {
  u32 groups = 0;
  for (mcgroup* head : inst->groups)
    for (mcgroup* g = head; g; g = g->next) {
      groups++;
      if (g->nmembers > IGMPCOMPR_MAX_MEMBERS || g->nsources > IGMPCOMPR_MAX_SOURCES) __builtin_trap();
      if (g->cur.count > g->cur.capacity || g->cur.capacity >= MCFILTER_MAX_CAPACITY) __builtin_trap();
      u32 members = 0;
      for (mcgroupmember* m = g->members; m; m = m->next) {
        members++;
        if (m->filter.count > m->filter.capacity || m->filter.capacity >= MCFILTER_MAX_CAPACITY) __builtin_trap();
        if (m->port >= IGMPCOMPR_PORTS) __builtin_trap();
      }
      if (members != g->nmembers) __builtin_trap();
    }
  if (groups != inst->ngroups || groups > IGMPCOMPR_MAX_GROUPS) __builtin_trap();
}

void setup() {
  if (ctimer_kernel_init() < 0) __builtin_trap();
  dpfuzz::env_init();
  // The first instance registers the debug flag, which stays.
  igmpcompr_exit(igmpcompr_init(&kCbs[0], be32{}, 0, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size > 16384) return 0;
  const u64 serial = platform::alloc_serial();
  igmpcompr* inst[3];
  for (int i = 0; i < 3; i++) {
    inst[i] = igmpcompr_init(&kCbs[i], i == 1 ? be32{} : cpu_to_be32(0xC0A80101u), i == 2 ? 576 : 0, nullptr);
    if (!inst[i]) __builtin_trap();
  }
  igmpcompr_set_filterflags(inst[0], 1, 1);
  igmpcompr_enable_ssm(inst[2], 1);
  igmpcompr_set_tos_feature(inst[2], 1, 0xB8);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    igmpcompr* in = inst[(op >> 2) % 3];
    switch (op & 3) {
      case 0:
      case 1: {
        sk_buff* s = dpfuzz::frame(body, n);
        if (!s) return;
        const size_t at = op & 0x20 ? (n < 14 ? n : 14) : 0;
        if (op & 1)
          igmpcompr_rcv_snoop(in, s, s->data + at);
        else
          igmpcompr_snd_snoop(in, (op >> 6) ? &ports[(op >> 6) - 1] : nullptr, s, s->data + at);
        kfree_skb(s);
        break;
      }
      case 2:
        platform::advance(u64(len) * 100);
        break;
      default: {
        if (!in->forward || n < 8) return;
        be32 group, source;
        memcpy(&group, body, 4);
        memcpy(&source, body + 4, 4);
        sk_buff* s = dpfuzz::frame(body, n);
        if (!s) return;
        const int ok = igmpcompr_forward_ok(in, group, source);
        const int r = igmpcompr_forward(in, group, source, s, nullptr);
        if (r) kfree_skb(s);
        if (ok != (r == 0)) __builtin_trap();
        break;
      }
    }
    check_limits(in);
  });
  for (igmpcompr* i : inst) igmpcompr_exit(i);
  if (platform::alloc_live_count_since(serial)) __builtin_trap();
  return 0;
}
