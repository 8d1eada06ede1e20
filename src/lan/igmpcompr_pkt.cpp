// The IGMP proxy's packets: LAN reports and upstream queries learned, the
// reports built and sent upstream, and the multicast fan-out.
#include <cstring>

#include "datapipe/dphelper.h"
#include "lan/igmpcompr.h"
#include "lan/igmpcompr_internal.h"
#include "platform/if_ether.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

using namespace igmpcompr_impl;

namespace {

// Left free in front of the packet so lower layers can prepend their headers without a copy.
constexpr u32 kHeadroom = 64;
constexpr u8 kReportTos = 0xC0;
constexpr be32 kAllRouters = cpu_to_be32(0xE0000002u);     // 224.0.0.2
constexpr be32 kIgmpv3Routers = cpu_to_be32(0xE0000016u);  // 224.0.0.22

bool is_ssm(be32 g) { return (be32_to_cpu(g) >> 24) == 232; }

// The checksum field lies inside the summed bytes, so it has to be zero while the sum is taken.
void put_csum(u8* p, size_t len, size_t at) {
  put_be16(p + at, 0);
  put_be16(p + at, u16(~dp_csum_fold(dp_csum_partial(p, len, 0))));
}

// Offset of the IP header from skb->data in the packets built here: 14 or 0.
u32 ethlen(const igmpcompr* inst) { return inst->cbs && inst->cbs->with_ethhdr ? ETH_HLEN : 0; }

u32 random31() { return prandom_u32() & 0x7FFFFFFFu; }

// A fresh buffer with the link and IP headers in place; the IP length,
// TOS and checksum are set when it is finished.
sk_buff* new_packet(igmpcompr* inst, u32 room, u32 iphlen, be32 dst) {
  const u32 el = ethlen(inst);
  // `room` counts from the IP header and includes it, so callers pass IP header plus payload.
  sk_buff* skb = alloc_skb(kHeadroom + el + room, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, int(kHeadroom));
  u8* p = skb_put(skb, el + iphlen);
  memset(p, 0, el + iphlen);
  const u32 d = be32_to_cpu(dst);
  if (el) {
    const u8 mac[6] = {0x01, 0x00, 0x5E, u8((d >> 16) & 0x7F), u8(d >> 8), u8(d)};
    memcpy(p, mac, 6);
    put_be16(p + 12, ETH_P_IP);
    skb_reset_mac_header(skb);
  }
  u8* ip = p + el;
  // Version 4 and the header length in 32-bit words: 24 bytes give 0x46.
  ip[0] = u8(0x40 | (iphlen / 4));
  put_be16(ip + 4, u16(prandom_u32()));
  put_be16(ip + 6, 0x4000);
  // TTL 1 keeps the report on the local link; protocol 2 is IGMP.
  ip[8] = 1;
  ip[9] = 2;
  memcpy(ip + 12, &inst->ownaddr, 4);
  memcpy(ip + 16, &dst, 4);
  // The four extra bytes are the Router Alert option; its two value bytes stay zero from the
  // memset.
  if (iphlen == 24) {
    ip[20] = 0x94;
    ip[21] = 0x04;
  }
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_set_network_header(skb, int(el));
  skb_set_transport_header(skb, int(el + iphlen));
  return skb;
}

// Lengths and both checksums, then onto the queue sent at unlock.
void finish_and_queue(igmpcompr* inst, sk_buff* skb, u8 tos) {
  const u32 el = ethlen(inst);
  u8* ip = skb->data + el;
  // Read back from the packet, so that both 20-byte and 24-byte headers work.
  const u32 hl = (ip[0] & 0x0F) * 4u;
  ip[1] = inst->use_tos_from_lan ? tos : kReportTos;
  put_be16(ip + 2, u16(skb->len - el));
  put_csum(ip + hl, skb->len - el - hl, 2);
  // The IP checksum covers the TOS and length, so it must come after both are written.
  put_csum(ip, hl, 10);
  __skb_queue_tail(&inst->deferred, skb);
}

// Builds one version 1 or 2 message. A leave (0x17) goes to all routers and names the group only
// in its body; a report goes to the group itself. Version 1 reports (0x12) do without the Router
// Alert option. If no buffer can be had, the message is silently dropped.
void send_v12(igmpcompr* inst, be32 group, u8 tos, u8 type) {
  const u32 hl = type == 0x12 ? 20 : 24;
  sk_buff* skb = new_packet(inst, hl + 8, hl, type == 0x17 ? kAllRouters : group);
  if (!skb) return;
  u8* m = skb_put(skb, 8);
  m[0] = type;
  m[1] = 0;
  put_be16(m + 2, 0);
  memcpy(m + 4, &group, 4);
  finish_and_queue(inst, skb, tos);
}

// Valid for version 3 reports only: it counts on their fixed 24-byte IP header.
u8* igmp_part(const igmpcompr* inst, sk_buff* skb) { return skb->data + ethlen(inst) + 24; }

}  // namespace

void igmpv1_send_reportmsg(igmpcompr* inst, be32 group, u8 tos, u8 type) { send_v12(inst, group, tos, type); }
void igmpv2_send_reportmsg(igmpcompr* inst, be32 group, u8 tos, u8 type) { send_v12(inst, group, tos, type); }

// Starts an empty version 3 report with room for a full MTU. The record count at offset 6 starts
// at zero; igmpv3_add_grec raises it, and a zero there marks the report as empty.
sk_buff* igmpv3_create_report_packet(igmpcompr* inst) {
  sk_buff* skb = new_packet(inst, inst->mtu, 24, kIgmpv3Routers);
  if (!skb) return nullptr;
  u8* h = skb_put(skb, 8);
  memset(h, 0, 8);
  h[0] = 0x22;
  return skb;
}

// A report without records is not sent.
void igmpv3_send_report_packet(igmpcompr* inst, sk_buff* skb, u8 tos) {
  // Null is accepted, so callers can pass on the result of a failed igmpv3_add_grec.
  if (!skb) return;
  if (get_be16(igmp_part(inst, skb) + 6) == 0) {
    kfree_skb(skb);
    return;
  }
  finish_and_queue(inst, skb, tos);
}

// The packet to go on with: the same, a new one when the record did not fit
// (the full one is sent), or null when no new one could be made. A record
// larger than an empty report is left out.
sk_buff* igmpv3_add_grec(igmpcompr* inst, sk_buff* skb, be32 group, int type, u32 count, const be32* sources,
                         u8 tos) {
  const u32 el = ethlen(inst);
  // Record header plus four bytes per source: three sources need 20 bytes. An empty report already
  // takes 32 bytes of the MTU.
  const u32 need = 8 + count * 4;
  if (skb->len - el + need > inst->mtu) {
    if (get_be16(igmp_part(inst, skb) + 6) == 0) return skb;
    // This gives the old packet away, to the queue. The caller must go on with the returned
    // pointer, as the one it passed in may no longer be its own.
    igmpv3_send_report_packet(inst, skb, tos);
    skb = igmpv3_create_report_packet(inst);
    if (!skb) return nullptr;
    if (skb->len - el + need > inst->mtu) return skb;
  }
  u8* r = skb_put(skb, need);
  r[0] = u8(type);
  r[1] = 0;
  put_be16(r + 2, u16(count));
  memcpy(r + 4, &group, 4);
  if (count) memcpy(r + 8, sources, count * 4);
  u8* h = igmp_part(inst, skb);
  put_be16(h + 6, u16(get_be16(h + 6) + 1));
  return skb;
}

namespace {

// The TOS of a version-3 report: it settles on the preferred LAN TOS once
// a group carries it, else follows the groups walked.
void walk_tos(const igmpcompr* inst, u8* tos, const mcgroup* g) {
  if (*tos != inst->pref_lan_tos) *tos = g->tos;
}

// Writes the sources of `a` that are missing in `b`: {1,2,3} against {2} gives {1,3}. `out` must
// have room for a->count entries.
void diff_sources(const mcfilter* a, const mcfilter* b, be32* out, u32* n) {
  *n = 0;
  for (u32 i = 0; i < a->count; i++) {
    bool in_b = false;
    for (u32 j = 0; j < b->count && !in_b; j++) in_b = a->sources[i] == b->sources[j];
    if (!in_b) out[(*n)++] = a->sources[i];
  }
}

// Declared ahead because igmp_send_changes arms a timer whose callback calls igmp_send_changes
// again.
int changes_reptimer(void* arg1, void*, void*);

}  // namespace

// Sends one round of state changes for the groups whose repcnt is not zero, then arms the timer
// for the next round while retrans lasts. Version 3 collects the groups in shared reports;
// versions 1 and 2 send a message per group. Needs the instance lock, since packets go onto the
// deferred queue.
void igmp_send_changes(igmpcompr* inst) {
  check_locked(inst, __func__);
  if (!inst->compression) return;
  if (inst->retrans) inst->retrans--;
  sk_buff* skb = nullptr;
  bool stopped = false;
  u8 tos = 0;
  if (inst->version == 3) {
    skb = igmpv3_create_report_packet(inst);
    stopped = !skb;
  }
  for (mcgroup* head : inst->groups) {
    if (stopped) break;
    for (mcgroup* g = head; g && !stopped; g = g->next) {
      if (!g->repcnt) continue;
      if (inst->version == 3) {
        walk_tos(inst, &tos, g);
        const mcfilter* c = &g->cur;
        const mcfilter* r = &g->reported;
        const bool incl = c->mode == MCFILTER_INCLUDE;
        // A mode change needs the full list. Equal filters would give an empty difference, so the
        // full state is sent for them too.
        if (c->mode != r->mode || filter_equal(c, r)) {
          skb = igmpv3_add_grec(inst, skb, g->group, incl ? IGMPV3_CHANGE_TO_INCLUDE : IGMPV3_CHANGE_TO_EXCLUDE,
                                c->count, c->sources, g->tos);
        } else {
          be32 list[MCFILTER_MAX_CAPACITY];
          u32 n;
          // Sources new in the current list are allowed in include mode but blocked in exclude
          // mode; sources that dropped out are the reverse. Include {A,B} turning into {B,C} sends
          // ALLOW {C} and BLOCK {A}.
          diff_sources(c, r, list, &n);
          if (n && skb)
            skb = igmpv3_add_grec(inst, skb, g->group, incl ? IGMPV3_ALLOW_NEW_SOURCES : IGMPV3_BLOCK_OLD_SOURCES,
                                  n, list, g->tos);
          diff_sources(r, c, list, &n);
          if (n && skb)
            skb = igmpv3_add_grec(inst, skb, g->group, incl ? IGMPV3_BLOCK_OLD_SOURCES : IGMPV3_ALLOW_NEW_SOURCES,
                                  n, list, g->tos);
        }
        // Without a buffer the walk ends before this group's repcnt is lowered, so the group stays
        // due for a later round.
        if (!skb) stopped = true;
      } else if (inst->version == 2) {
        igmpv2_send_reportmsg(inst, g->group, g->tos, filter_is_leave(&g->cur) ? 0x17 : 0x16);
      } else if (!filter_is_leave(&g->cur)) {
        igmpv1_send_reportmsg(inst, g->group, g->tos, 0x12);
      }
      if (stopped) break;
      // `reported` catches up only with the last repetition. Until then each round is compared
      // with the old reported state and so repeats the whole difference, which makes up for a lost
      // packet.
      if (--g->repcnt == 0)
        mcfilter_set(&g->reported, g->cur.mode, g->cur.count, g->cur.sources);
    }
  }
  if (skb) igmpv3_send_report_packet(inst, skb, tos);
  // Must follow the walk, which still reads the groups through their next pointers.
  igmp_remove_zombies(inst);
  if (inst->retrans && !ctimer_pending_internal(&inst->change_timer)) {
    // A random 1 to 99 tenths of a second; zero is raised to one so the repetition does not follow
    // at once.
    u32 delay = random31() % 100;
    if (!delay) delay = 1;
    ctimer_setup_lockedtimer(&inst->change_timer, 0, delay, 10, changes_reptimer, inst, nullptr, nullptr,
                             &inst->lock);
  }
}

namespace igmpcompr_impl {

// Restarts the repetitions at the robustness value. With 2, the first round goes out now and
// leaves retrans at 1, which arms the timer; the second leaves 0 and ends the series. In
// compression mode igmp_send_changes removes the unwanted groups itself. The caller holds the
// lock.
void after_change(igmpcompr* inst) {
  if (inst->changes_pending) {
    inst->changes_pending = 0;
    if (inst->compression) {
      inst->retrans = inst->robustness;
      igmp_send_changes(inst);
    }
  }
  if (!inst->compression) igmp_remove_zombies(inst);
}

}  // namespace igmpcompr_impl

namespace {

int changes_reptimer(void* arg1, void*, void*) {
  auto* inst = static_cast<igmpcompr*>(arg1);
  // Cleared first, so that igmp_send_changes finds no pending timer and can arm the next round.
  ctimer_unsetup_internal(&inst->change_timer, CTIMER_KIND_LOCKED);
  igmp_send_changes(inst);
  igmpcompr_unlock(inst);
  return 1;
}

// A group that was left says so until its leave has been repeated; a
// report in between would join it upstream again.
void send_group_report(igmpcompr* inst, mcgroup* g) {
  if (inst->version != 3 && filter_is_leave(&g->cur)) return;
  if (inst->version == 1) {
    igmpv1_send_reportmsg(inst, g->group, g->tos, 0x12);
  } else if (inst->version == 2) {
    igmpv2_send_reportmsg(inst, g->group, g->tos, 0x16);
  } else {
    sk_buff* skb = igmpv3_create_report_packet(inst);
    if (!skb) return;
    const mcfilter* c = &g->cur;
    // A left group adds no record, and the empty report is then freed instead of sent.
    if (!filter_is_leave(c))
      skb = igmpv3_add_grec(inst, skb, g->group,
                            c->mode == MCFILTER_INCLUDE ? IGMPV3_MODE_IS_INCLUDE : IGMPV3_MODE_IS_EXCLUDE, c->count,
                            c->sources, g->tos);
    igmpv3_send_report_packet(inst, skb, g->tos);
  }
}

int igmp_send_report_cb(void* arg1, void*, void*) {
  auto* inst = static_cast<igmpcompr*>(arg1);
  ctimer_unsetup_internal(&inst->report_timer, CTIMER_KIND_LOCKED);
  // The timer is armed for version 3, but another query may have changed the version before it
  // fires. Each group still wanted then gets its own message.
  if (inst->version != 3) {
    for (mcgroup* head : inst->groups)
      for (mcgroup* g = head; g; g = g->next)
        if (!filter_is_leave(&g->cur))
          send_v12(inst, g->group, g->tos, inst->version == 1 ? 0x12 : 0x16);
  } else if (sk_buff* skb = igmpv3_create_report_packet(inst)) {
    u8 tos = 0;
    for (mcgroup* head : inst->groups) {
      for (mcgroup* g = head; g && skb; g = g->next) {
        walk_tos(inst, &tos, g);
        const mcfilter* c = &g->cur;
        if (filter_is_leave(c)) continue;
        skb = igmpv3_add_grec(inst, skb, g->group,
                              c->mode == MCFILTER_INCLUDE ? IGMPV3_MODE_IS_INCLUDE : IGMPV3_MODE_IS_EXCLUDE,
                              c->count, c->sources, g->tos);
      }
      if (!skb) break;
    }
    if (skb) igmpv3_send_report_packet(inst, skb, tos);
  }
  igmpcompr_unlock(inst);
  return 1;
}

// The timer carries a raw group pointer, so it has to be ended before its group is freed.
int igmp_send_group_report_cb(void* arg1, void* arg2, void*) {
  auto* inst = static_cast<igmpcompr*>(arg1);
  auto* g = static_cast<mcgroup*>(arg2);
  ctimer_unsetup_internal(&g->timer, CTIMER_KIND_LOCKED);
  send_group_report(inst, g);
  igmpcompr_unlock(inst);
  return 1;
}

// The answer waits a random part of the response time (tenths).
void arm_random(igmpcompr* inst, ctimer** t, u32 resp, ctimer_locked_cb cb, void* arg2) {
  // A response time of 100 gives 0 to 99 tenths, so less than ten seconds; 0 gives no delay. The
  // spread keeps hosts from answering a query all at once.
  const u32 delay = resp ? random31() % resp : 0;
  ctimer_setup_lockedtimer(t, 0, delay, 10, cb, inst, arg2, nullptr, &inst->lock);
}

// The IGMP part of a packet as far as both the IP length and the buffer
// reach; false for anything else than IGMP with at least 8 bytes.
bool igmp_view(const sk_buff* skb, const u8* iph, const u8** igmp, u32* len) {
  if (!skb || !iph) return false;
  const u8* start = skb->data;
  const u8* end = skb->data + skb->len;
  if (iph < start || iph >= end) return false;
  const u32 avail = u32(end - iph);
  if (avail < 20 || iph[9] != 2) return false;
  const u32 hl = (iph[0] & 0x0Fu) * 4;
  if (hl < 20 || avail < hl + 8) return false;
  // The smaller of both lengths counts. A short Ethernet frame is padded, and since
  // igmpcompr_rcv_snoop tells versions apart by length, padding must not count: a total of 32 with
  // a 24-byte header gives 8, whatever follows in the buffer.
  const u32 tot = get_be16(iph + 2);
  if (tot < hl) return false;
  *len = tot - hl < avail - hl ? tot - hl : avail - hl;
  if (*len < 8) return false;
  *igmp = iph + hl;
  return true;
}

void set_group_tos(igmpcompr* inst, mcgroup* g, u8 tos) {
  // Once a group has the preferred TOS, reports with another value do not displace it, unless the
  // group has exactly one member. A preferred TOS of 0 means there is none.
  if (inst->pref_lan_tos && g->tos == inst->pref_lan_tos && g->nmembers != 1) return;
  g->tos = tos;
}

// Finds the port's slot or takes the first free one. The full search comes first so that a port is
// not entered twice. Slot 0 is the answer without forwarding, without a port, or once all seven
// usable slots are taken.
u32 port_slot(igmpcompr* inst, void* port) {
  if (!inst->forward || !port) return 0;
  for (u32 i = 1; i < IGMPCOMPR_PORTS; i++)
    if (inst->ports[i] == port) return i;
  for (u32 i = 1; i < IGMPCOMPR_PORTS; i++)
    if (!inst->ports[i]) {
      inst->ports[i] = port;
      return i;
    }
  return 0;
}

// Decodes the floating-point form of the maximum response code and QQIC.
u32 igmpv3_float(u8 code) {
  if (code < 128) return code;
  // 0x80 gives 16 << 3 = 128, following on from 127; 0xFF gives 31 << 10 = 31744.
  return u32((code & 0x0F) | 0x10) << (((code >> 4) & 0x07) + 3);
}

}  // namespace

// Turns a LAN host's report into member changes, keyed by group and the packet's source address,
// then lets after_change act on them. Takes the lock itself; packets made on the way leave at the
// unlock.
void igmpcompr_snd_snoop(igmpcompr* inst, void* port, sk_buff* skb, const u8* iph) {
  const u8* m;
  u32 len;
  if (!inst || !igmp_view(skb, iph, &m, &len)) return;
  be32 host;
  memcpy(&host, iph + 12, 4);
  const u8 iptos = iph[1];
  igmpcompr_lock(inst);
  // Without an address of its own, the instance borrows that of the first reporting host as source
  // of its upstream reports.
  if (inst->compression && inst->ownaddr == be32{}) inst->ownaddr = host;
  const u32 slot = port_slot(inst, port);
  bool apply_done = true;
  be32 group;
  memcpy(&group, m + 4, 4);
  switch (m[0]) {
    case 0x12:
    case 0x16:
      // A version 1 or 2 report names no sources, so it cannot be a source-specific join. It is
      // ignored, and after_change is skipped.
      if (inst->enforce_ssm && is_ssm(group)) {
        apply_done = false;
        break;
      }
      if (mcgroup* g = mcgroup_find_or_add(inst, group)) {
        // A plain join is "exclude nothing": traffic from every source is wanted.
        if (mcgroupmember_change(inst, g, slot, host, IGMPV3_MODE_IS_EXCLUDE, 0, nullptr) == 0)
          set_group_tos(inst, g, iptos);
      }
      break;
    case 0x17:
      if (inst->enforce_ssm && is_ssm(group)) {
        apply_done = false;
        break;
      }
      // A leave is "include nothing". The group is only looked up, so a leave for an unknown group
      // creates no record.
      if (mcgroup* g = group_find(inst, group)) {
        if (mcgroupmember_change(inst, g, slot, host, IGMPV3_MODE_IS_INCLUDE, 0, nullptr) == 0)
          set_group_tos(inst, g, iptos);
      }
      break;
    case 0x22: {
      const u32 nrec = get_be16(m + 6);
      u32 at = 8;
      for (u32 i = 0; i < nrec; i++) {
        // The subtraction cannot wrap: `at` starts at 8, which igmp_view guarantees, and grows
        // only by sizes checked against the rest.
        if (len - at < 8) {
          // A truncated record ends the walk. Earlier records stay applied to their members, but
          // after_change is skipped for this packet.
          apply_done = false;
          break;
        }
        const u8* r = m + at;
        const int type = r[0];
        const u32 nsrc = get_be16(r + 2);
        // Auxiliary data, counted in 32-bit words, is stepped over: two sources and one such word
        // give 8 + 3 * 4 = 20. Even the largest counts stay far below the u32 limit.
        const u32 size = 8 + (nsrc + r[1]) * 4;
        if (len - at < size) {
          apply_done = false;
          break;
        }
        at += size;
        be32 rg;
        memcpy(&rg, r + 4, 4);
        const u8* src = r + 8;
        mcgroup* g = nullptr;
        int rtype = type;
        u32 rcount = nsrc;
        switch (type) {
          case 1:
          case 3:
            // Including no sources is the version 3 form of a leave, handled like 0x17: look up
            // only, and one record type for both variants.
            if (nsrc) {
              g = mcgroup_find_or_add(inst, rg);
            } else {
              g = group_find(inst, rg);
              rtype = IGMPV3_MODE_IS_INCLUDE;
            }
            break;
          case 2:
          case 4:
            // Leaves only the switch: `g` stays null, this record is skipped and the next ones are
            // still read.
            if (inst->enforce_ssm && is_ssm(rg)) break;
            g = mcgroup_find_or_add(inst, rg);
            if (!nsrc) rtype = IGMPV3_MODE_IS_EXCLUDE;
            break;
          case 5:
          case 6:
            g = mcgroup_find_or_add(inst, rg);
            break;
          default:
            break;
        }
        if (g && mcgroupmember_change(inst, g, slot, host, rtype, rcount, src) == 0) set_group_tos(inst, g, iptos);
      }
      break;
    }
    default:
      break;
  }
  if (apply_done) after_change(inst);
  igmpcompr_unlock(inst);
}

// Learns version and timing from an upstream query and, in compression mode, schedules the answer.
// A version 3 query's source list is not read; the answer carries the group's whole state.
void igmpcompr_rcv_snoop(igmpcompr* inst, sk_buff* skb, const u8* iph) {
  const u8* q;
  u32 len;
  if (!inst || !igmp_view(skb, iph, &q, &len) || q[0] != 0x11) return;
  // 8 bytes are version 1 or 2, told apart by the response code, and 12 or more are version 3;
  // lengths between fit none.
  if (len > 8 && len < 12) return;
  be32 group;
  memcpy(&group, q + 4, 4);
  const bool general = group == be32{};
  u32 resp;
  bool v1_general = false;
  // The timers read the parameters under the lock.
  igmpcompr_lock(inst);
  if (len == 8 && q[1] == 0) {
    inst->version = 1;
    resp = 100;
    // In seconds: the fixed ten-second response time plus one. Robustness 2 and interval 125 give
    // 261.
    inst->group_interval = inst->robustness * inst->query_interval + 11;
    v1_general = true;
  } else if (len == 8) {
    inst->version = 2;
    resp = q[1];
    if (general) inst->group_interval = inst->robustness * inst->query_interval + resp / 10 + 1;
  } else {
    inst->version = 3;
    resp = igmpv3_float(q[1]);
    const u32 qrv = q[8] & 0x07u;
    const u32 qqi = igmpv3_float(q[9]);
    // Only a general query without the suppress flag (0x08) sets the timing; zero fields fall back
    // to 2 and 125.
    if (general && !(q[8] & 0x08)) {
      inst->robustness = qrv ? qrv : 2;
      inst->query_interval = qqi ? qqi : 125;
      inst->group_interval = inst->robustness * inst->query_interval + resp / 10 + 1;
    }
  }
  if (!inst->compression) {
    if (general || v1_general) igmp_remove_zombies(inst);
  } else if (!general && !v1_general) {
    // A group without a record has nothing to report, so its query goes unanswered.
    if (mcgroup* g = group_find(inst, group))
      arm_random(inst, &g->timer, resp, igmp_send_group_report_cb, g);
  } else if (inst->version == 3) {
    arm_random(inst, &inst->report_timer, resp, igmp_send_report_cb, nullptr);
  } else {
    for (mcgroup* head : inst->groups)
      for (mcgroup* g = head; g; g = g->next) arm_random(inst, &g->timer, resp, igmp_send_group_report_cb, g);
  }
  igmpcompr_unlock(inst);
}

// Reports at once, without the random delay, one group at a time. Takes the lock, so the caller
// must not hold it.
void igmp_trigger_all_reports(igmpcompr* inst) {
  igmpcompr_lock(inst);
  for (mcgroup* head : inst->groups)
    for (mcgroup* g = head; g; g = g->next)
      if (!filter_is_leave(&g->cur) || g->repcnt) send_group_report(inst, g);
  igmpcompr_unlock(inst);
}

// Tells upstream that the groups are left, without touching their members or filters, so
// igmp_trigger_all_reports can announce them again. Version 1 sends nothing.
void igmp_trigger_all_leave(igmpcompr* inst) {
  igmpcompr_lock(inst);
  igmp_remove_zombies(inst);
  if (inst->version == 2) {
    for (mcgroup* head : inst->groups)
      for (mcgroup* g = head; g; g = g->next) igmpv2_send_reportmsg(inst, g->group, g->tos, 0x17);
  } else if (inst->version == 3) {
    sk_buff* skb = igmpv3_create_report_packet(inst);
    for (mcgroup* head : inst->groups) {
      for (mcgroup* g = head; g && skb; g = g->next)
        skb = igmpv3_add_grec(inst, skb, g->group, IGMPV3_CHANGE_TO_INCLUDE, 0, nullptr, g->tos);
      if (!skb) break;
    }
    igmpv3_send_report_packet(inst, skb, 0);
  }
  igmpcompr_unlock(inst);
}

// One member whose filter accepts the source is enough. Takes the lock itself.
int igmpcompr_forward_ok(igmpcompr* inst, be32 group, be32 source) {
  if (!inst->forward) return 0;
  int ok = 0;
  igmpcompr_lock(inst);
  if (mcgroup* g = group_find(inst, group))
    for (mcgroupmember* m = g->members; m && !ok; m = m->next) ok = mcfilter_forward_ok(&m->filter, source);
  igmpcompr_unlock(inst);
  return ok;
}

// Marks the wanted ports under the lock, then sends after releasing it, working from a copy of the
// port table. However many hosts sit behind a port, it gets the packet once.
int igmpcompr_forward(igmpcompr* inst, be32 group, be32 source, sk_buff* skb, void* arg) {
  if (!inst->forward) bugmsg("igmpcompr_forward: forward NOT active");
  u32 marked = 0;
  void* ports[IGMPCOMPR_PORTS] = {};
  igmpcompr_lock(inst);
  mcgroup* g = group_find(inst, group);
  if (g) {
    for (mcgroupmember* m = g->members; m; m = m->next) {
      const u32 bit = 1u << (m->port & (IGMPCOMPR_PORTS - 1));
      if (!(marked & bit) && mcfilter_forward_ok(&m->filter, source)) marked |= bit;
    }
    memcpy(ports, inst->ports, sizeof ports);
  }
  igmpcompr_unlock(inst);
  if (!marked) return -1;
  void (*send)(void*, sk_buff*, void*) = inst->cbs->mc_send;
  // The highest marked port gets the original, the others get clones: 0b101100 clones for ports 2
  // and 3 and hands the packet itself to port 5. A single port thus needs no clone.
  const u32 last = 31 - u32(__builtin_clz(marked));
  for (u32 i = 0; i < IGMPCOMPR_PORTS; i++) {
    if (!(marked & (1u << i))) continue;
    if (i == last) {
      send(ports[i], skb, arg);
      break;
    }
    // A failed clone costs only this port its copy; the rest are still served and the result stays
    // 0.
    if (sk_buff* c = skb_clone(skb, GFP_ATOMIC)) send(ports[i], c, arg);
  }
  return 0;
}
