// Hostile packets and control words against the online check, with probes
// outstanding.
//
// Each input runs on a fresh pipe whose IPv4 and IPv6 chains are connected,
// with two IPv4 servers, one IPv6 server and one fallback server listed and a
// first sweep sent. The input is a list of records [op][len][len bytes]: op
// bits 0-2 pick the action:
//   0 a packet into the IPv4 receive slot, 1 into the IPv6 receive slot;
//   2 an answer built for the outstanding probe of server (op >> 3), then
//     the bytes overlaid from offset body[0] and cut to body[1] bytes (when
//     not 0), into the slot of its IP version;
//   3 a packet into the send slot of chain (op >> 3) & 1;
//   4 the clock moves len * 100 ms;
//   5 the bytes as one line of words into the control file;
//   6 a chain event: (op >> 3) picks connect or disconnect of either chain,
//     or a DNS-server event;
//   7 the owner's server list: mark-old, add, commit.
// Packets are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/onlinecheck.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

void out(void*, sk_buff* s) { kfree_skb(s); }
void drop(void*, sk_buff* s, u32) { kfree_skb(s); }

constexpr u8 kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 kDns6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
constexpr u32 kOwn = 0xC6336401;
constexpr u8 kQuestion[15] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};

sk_buff* packet(const u8* data, size_t size) {
  sk_buff* s = alloc_skb(unsigned(size), GFP_ATOMIC);
  if (!s) return nullptr;
  memcpy(skb_put(s, unsigned(size)), data, size);
  return s;
}

datapipe* make_pipe() {
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, out, drop, nullptr, nullptr, out, drop, nullptr);
  if (!dp || dp_add_module(dp, "onlinecheck4") || dp_add_module(dp, "onlinecheck6") || dp_create_complete(dp))
    __builtin_trap();
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dp_set_ipv6_gua(dp, kOwn6, nullptr);
  memcpy(dp->ipv6.ra_dns[0], kDns6, 16);
  onlinecheckcfg c{};
  c.offlinemode = onlinecheck_offlinemode_auto;
  c.checkmode = onlinecheck_checkmode_interval;
  c.check_interval = 2;
  c.timeoutbase = 1;
  c.nretry = 3;
  c.disconnect_when_offline = 1;
  c.dnsserver4_mode = onlinecheck_use_provider_public_both;
  c.dnsserver6_mode = onlinecheck_use_provider_dnsserver;
  dp_onlinecheck_set_config(dp, &c);
  dp_onlinecheck_dnservers_add_v4(dp, cpu_to_be32(0xCB007109), 1);
  dp_set_ipv4_dnsservers(dp, cpu_to_be32(0xC0000235), cpu_to_be32(0xC0000236));
  dpmodchain_connected(&dp->ipv4chain);
  dpmodchain_connected(&dp->ipv6chain);
  dp_onlinecheck_trigger(dp);
  platform::advance(100);
  return dp;
}

// A well-formed answer to the last probe sent to entry `k` (or to none).
std::vector<u8> answer_for(datapipe* dp, unsigned k) {
  const onlinecheck_dnsserver* e = dp->onlinecheck->servers;
  while (e && k--) e = e->next;
  std::vector<u8> dns = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  u16 port = 50000, id = 0;
  u8 src[16] = {};
  if (e) {
    port = e->port;
    id = e->id;
    memcpy(src, e->addr, 16);
  }
  put_be16(&dns[0], id);
  dns.insert(dns.end(), kQuestion, kQuestion + 15);
  std::vector<u8> udp(8);
  put_be16(&udp[0], 53);
  put_be16(&udp[2], port);
  put_be16(&udp[4], u16(8 + dns.size()));
  udp.insert(udp.end(), dns.begin(), dns.end());
  std::vector<u8> ip;
  if (onlinecheck_is_v4(src)) {
    ip.assign(20, 0);
    ip[0] = 0x45;
    put_be16(&ip[2], u16(20 + udp.size()));
    ip[8] = 64;
    ip[9] = 17;
    memcpy(&ip[12], src + 12, 4);
    put_be32(&ip[16], kOwn);
  } else {
    ip.assign(40, 0);
    ip[0] = 0x60;
    put_be16(&ip[4], u16(udp.size()));
    ip[6] = 17;
    ip[7] = 64;
    memcpy(&ip[8], src, 16);
    memcpy(&ip[24], kOwn6, 16);
  }
  ip.insert(ip.end(), udp.begin(), udp.end());
  return ip;
}

void control(datapipe* dp, const u8* body, size_t n) {
  dpfuzz::control_words(body, n, 8, onlinecheck_procfs_control, dp_module_get(dp, "onlinecheck4"));
}

int show(void*, const char*, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpstandalone::start(dpstandalone::quiet);
    return true;
  }();
  (void)ready;
  if (size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  datapipe* dp = make_pipe();
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
      case 1:
        if (sk_buff* s = packet(body, n)) {
          dpmod* m = dp_module_get(dp, (op & 7) == 0 ? "onlinecheck4" : "onlinecheck6");
          m->desc->rcv_packet(m, s);
        }
        break;
      case 2: {
        std::vector<u8> a = answer_for(dp, op >> 3);
        if (n >= 1) {
          for (size_t k = 2, at = body[0]; k < n && at < a.size(); k++, at++) a[at] = body[k];
          if (n >= 2 && body[1]) a.resize(body[1] < a.size() ? body[1] : a.size());
        }
        if (sk_buff* s = packet(a.data(), a.size())) {
          dpmod* m = dp_module_get(dp, (a[0] >> 4) == 4 ? "onlinecheck4" : "onlinecheck6");
          m->desc->rcv_packet(m, s);
        }
        break;
      }
      case 3:
        if (sk_buff* s = packet(body, n)) {
          dpmod* m = dp_module_get(dp, (op >> 3) & 1 ? "onlinecheck6" : "onlinecheck4");
          m->desc->snd_packet(m, s);
        }
        break;
      case 4:
        platform::advance(u64(len) * 100);
        break;
      case 5:
        control(dp, body, n);
        break;
      case 6:
        switch ((op >> 3) % 5) {
          case 0: dpmodchain_connected(&dp->ipv4chain); break;
          case 1: dpmodchain_disconnected(&dp->ipv4chain); break;
          case 2: dpmodchain_connected(&dp->ipv6chain); break;
          case 3: dpmodchain_disconnected(&dp->ipv6chain); break;
          default: dp_call_notifier(dp, DP_IPV6_DNSSERVER); break;
        }
        break;
      default:
        switch ((op >> 3) % 3) {
          case 0: dp_onlinecheck_dnsservers_mark_old(dp, n ? body[0] % 8 : 0, (op >> 5) & 1); break;
          case 1: {
            u8 a[16] = {};
            memcpy(a, body, n < 16 ? n : 16);
            dp_onlinecheck_dnservers_add_v6(dp, a, (op >> 5) & 1);
            break;
          }
          default: dp_onlinecheck_dnservers_commit(dp); break;
        }
        break;
    }
    });
  dpmod* mod = dp_module_get(dp, "onlinecheck4");
  onlinecheck_procfs_show_status(mod, show, nullptr);
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
