// Hostile RIP packets against the ripv2 module in every authentication
// mode, with announced and learned routes.
//
// Each input runs on a fresh pipe (198.51.100.1/24, receiver enabled, one
// announced route). The input is a list of records [op][len][len bytes]:
// op bits 0-2 pick the action:
//   0 the bytes as a RIP payload in a UDP datagram to port 520; op bits 3-4
//     pick the source port (520 or 1234) and the destination (224.0.0.9 or
//     the pipe's address), bit 5 a source off the pipe's net;
//   1 the bytes as a whole IPv4 packet;
//   2 as 0, but the payload's packet length and trailer are made right for
//     keyed MD5 under the current key (so the digest check passes);
//   3 the clock moves len seconds (two records pass the 300 s ageing);
//   4 the mode: body[0] % 3 (none, password, keyed MD5 with key id body[1]),
//     the rest of the bytes the key;
//   5 an announced route from the bytes: network, prefix length, metric;
//   6 receiver: body[0] % 3 enable, disable, flush;
//   7 a connect or disconnect of the IPv4 chain.
// Packets are sized exactly, so reads past the data are caught by the
// sanitizers; each input must leave no allocation behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "fuzz/dpfuzz.h"
#include "ipv4/ripv2.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"
#include "vpn/md5.h"

namespace {

constexpr u32 kOwn = 0xC6336401;
u8 g_key[16];

void deliver(datapipe* dp, const std::vector<u8>& p) {
  if (p.empty()) return;
  if (sk_buff* s = dpfuzz::frame(p.data(), p.size())) {
    dpmod* m = dp_module_get(dp, "ripv2");
    m->desc->rcv_packet(m, s);
  }
}

std::vector<u8> datagram(u8 op, const u8* body, size_t n) {
  std::vector<u8> p(28 + n);
  p[0] = 0x45;
  put_be16(&p[2], u16(p.size()));
  p[8] = 1;
  p[9] = 17;
  put_be32(&p[12], (op & 0x20) ? 0xCB007105 : 0xC6336405);
  put_be32(&p[16], (op & 0x10) ? kOwn : 0xE0000009);
  put_be16(&p[20], (op & 0x08) ? 1234 : 520);
  put_be16(&p[22], 520);
  put_be16(&p[24], u16(8 + n));
  if (n) memcpy(&p[28], body, n);
  return p;
}

// The keyed-MD5 fields a sender fills: the packet length before a trailer
// of family 0xFFFF, type 1 and the digest under the current key.
void sign(std::vector<u8>& p) {
  const size_t rip = 28;
  if (p.size() < rip + 24) return;
  const size_t plen = p.size() - rip;
  p.resize(p.size() + 20);
  put_be16(&p[rip + 8], u16(plen));
  u8* t = &p[rip + plen];
  put_be16(t, 0xFFFF);
  put_be16(t + 2, 1);
  MD5_CTX c;
  MD5Init(&c);
  MD5Update(&c, &p[rip], plen + 4);
  MD5Update(&c, g_key, 16);
  MD5Final(t + 4, &c);
  put_be16(&p[2], u16(p.size()));
  put_be16(&p[24], u16(p.size() - 20));
}

int show(void*, const char*, ...) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (ctimer_kernel_init() < 0) __builtin_trap();
    dpfuzz::env_init();
    return true;
  }();
  (void)ready;
  if (size > 4096) return 0;
  const size_t live = platform::alloc_live_count();
  datapipe* dp = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                           dpfuzz::drop, nullptr);
  if (!dp || dp_add_module(dp, "ripv2") || dp_create_complete(dp)) __builtin_trap();
  dp_set_ipaddr(dp, cpu_to_be32(kOwn), cpu_to_be32(kOwn));
  dp_set_netmask(dp, cpu_to_be32(0xFFFFFF00));
  dp_ripv2_receiver_enable(dp);
  dp_ripv2_sender_add_route(dp, cpu_to_be32(0xCB007100), 24, be32{}, 0, 1);
  memset(g_key, 0, sizeof g_key);
  dpfuzz::for_each_record(data, size, [&](u8 op, u8 len, const u8* body, size_t n) {
    switch (op & 7) {
      case 0:
        deliver(dp, datagram(op, body, n));
        break;
      case 1:
        deliver(dp, std::vector<u8>(body, body + n));
        break;
      case 2: {
        std::vector<u8> p = datagram(op, body, n);
        sign(p);
        deliver(dp, p);
        break;
      }
      case 3:
        platform::advance(u64(len) * 1000);
        break;
      case 4: {
        const u8 mode = n ? body[0] % 3 : 0;
        const std::string key(reinterpret_cast<const char*>(body) + (n > 2 ? 2 : n), n > 2 ? n - 2 : 0);
        const std::string text = key.substr(0, key.find('\0'));
        memset(g_key, 0, sizeof g_key);
        if (mode == 0) {
          dp_ripv2_sender_auth_none(dp);
        } else if (mode == 1) {
          memcpy(g_key, text.data(), text.size() < 16 ? text.size() : 16);
          dp_ripv2_sender_auth_passwd(dp, text.c_str());
        } else {
          if (text.size() > 16) {
            MD5_CTX c;
            MD5Init(&c);
            MD5Update(&c, text.data(), text.size());
            MD5Final(g_key, &c);
          } else {
            memcpy(g_key, text.data(), text.size());
          }
          dp_ripv2_sender_auth_md5(dp, n > 1 ? body[1] : 0, text.c_str());
        }
        break;
      }
      case 5:
        if (n >= 6)
          dp_ripv2_sender_add_route(dp, cpu_to_be32(get_be32(body)), body[4] % 40, cpu_to_be32(kOwn + 4), 0,
                                    body[5] % 20);
        break;
      case 6:
        if (n == 0 || body[0] % 3 == 0)
          dp_ripv2_receiver_enable(dp);
        else if (body[0] % 3 == 1)
          dp_ripv2_receiver_disable(dp);
        else
          dp_flush(dp);
        break;
      default:
        if (op & 8)
          dpmodchain_disconnected(&dp->ipv4chain);
        else
          dpmodchain_connected(&dp->ipv4chain);
        break;
    }
  });
  dpmod* m = dp_module_get(dp, "ripv2");
  ripv2_procfs_show_config(m, show, nullptr);
  ripv2_procfs_show_rcvroutes(m, show, nullptr);
  dp_destroy(dp);
  platform::advance(100);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
