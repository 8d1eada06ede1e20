// Hostile frames into the PPPoE layer: through the PPPoE socket of a
// network device (pppoe_rcv, whose client side hands them on to the
// client) and straight into the client's receive, with client records in
// every state.
//
// Input: a flag byte (bit 0: the device remembers sessions for PADTs
// before the next PADI, bit 1: VLAN autodetection, bit 2: tagging at
// start, bit 3: a server side is registered too, bit 4: the driver asks
// for a PPP-Max-Payload, bit 5: record 1 asks for the service "svc"), then
// operations until the end:
//   0x00-0x7F  a raw frame of ((b & 0x3f) << 8 | next) % 1600 bytes from the
//              input (bit 6: into the client directly, else through the
//              socket), in a buffer of exactly its size;
//   0x80-0x9F  a frame with a well-formed header: the next byte picks the
//              code (low 3 bits), the record whose session, AC and
//              Host-Uniq it takes (bits 3-4), whether the Host-Uniq tag
//              leads the payload (bit 5), a wrong length field (bit 6),
//              session rather than discovery (bit 7); then a length byte
//              and that many payload bytes; bit 0 of the op picks the path;
//   0xA0-0xBF  the clock moves (b & 31) * 100 ms;
//   0xC0-0xC7  record b & 3 disconnects (bit 2: loses sync instead);
//   0xC8-0xCF  record b & 3 is connected anew when its slot is free
//              (bit 2: freed first);
//   0xD0-0xDF  record b & 3 sends a session frame, and its channel
//              information is read;
//   0xE0-0xFF  the server side (bit 0) or the client side is unregistered
//              or registered again.
// Records 0..3 start in the states PADI sent, PADR sent, session, PADT
// sent. Every frame the client sends must be whole, carry its true length
// and never a group source address. At the end everything is freed and
// unregistered: nothing may be left allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>

#include "connection/pppoe_etherdevice.h"
#include "connection/pppoesocket.h"
#include "core/knolt_ptype.h"
#include "platform/if_ether.h"
#include "platform/netdevice.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "ppp/pppdp.h"
#include "ppp/pppoe.h"
#include "support/ctimer.h"
#include "support/kmod_procfs.h"

namespace {

const u8 kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 kAc[4][6] = {{0x02, 0, 0, 0, 0, 0xA0}, {0x02, 0, 0, 0, 0, 0xA1}, {0x02, 0, 0, 0, 0, 0xA2}, {0x02, 0, 0, 0, 0, 0xA3}};
constexpr int kRecs = 4;

struct FuzzDev {
  pppoe_etherdevice hdr;
  u8 flags;
  u8 last_padi[64];  // the head of the last PADI: its Host-Uniq
  u32 last_padi_len;
};
FuzzDev fdev;
pppoesocket* sock;
net_device* netdev;

int handles[kRecs];
u16 sids[kRecs];
u8 hostuniq[kRecs][30];

// What the client sends must be a whole PPPoE frame with the device's MAC
// as source.
int d_send(void*, sk_buff* skb) {
  if (skb->len < PPPOE_HDRLEN) __builtin_trap();
  const u8* f = skb->data;
  if (f[6] & 1) __builtin_trap();
  if (u32(get_be16(f + 18)) + PPPOE_HDRLEN != skb->len) __builtin_trap();
  if (get_be16(f + 12) == ETH_P_PPP_DISC && f[15] == PADI_CODE) {
    fdev.last_padi_len = skb->len < sizeof fdev.last_padi ? skb->len : u32(sizeof fdev.last_padi);
    memcpy(fdev.last_padi, f, fdev.last_padi_len);
  }
  kfree_skb(skb);
  return 0;
}

const pppoe_etherdriver kOps = {
    [](void*, u8 mac[6]) { memcpy(mac, kOwn, 6); },
    d_send,
    [](void*, int* tagging) {
      *tagging = (fdev.flags >> 2) & 1;
      return (fdev.flags >> 1) & 1;
    },
    [](void*, int) {},
    [](void*, int) {},
    [](void*) { return (fdev.flags & 0x10) ? 1492 : 0; },
    [](void*) { return fdev.flags & 1; },
    // The client's sessions go to the socket, as the core's PPPoE VCC
    // keeps them.
    [](void*, const u8* hu, u32 len, u16 sid, const u8* peer, const u8* own) {
      return sock ? pppoesocket_remember_client_session(sock, hu, len, sid, peer, own) : 0;
    },
    [](void*, const u8* hu, u32 len, u16 sid, const u8* peer) {
      if (sock) pppoesocket_forget_client_session(sock, hu, len, sid, peer);
      return 0;
    },
    nullptr,
    nullptr,
    nullptr,
};

const pppoeinterface kCb = {
    nullptr,
    [](void*) {},
    [](void*, sk_buff* skb) {
      if (skb->len > 1500) __builtin_trap();
      kfree_skb(skb);
    },
    [](void* ctx, int code, const char*) {
      if (code < 0 || code > PPPOE_SYNC_LOST) __builtin_trap();
      handles[reinterpret_cast<intptr_t>(ctx)] = 0;
    },
};

netdev_tx_t xmit(sk_buff* skb, net_device*) {
  kfree_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops kNetOps = {nullptr, nullptr, nullptr, nullptr, xmit, nullptr};
void setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &kNetOps;
}

void to_client(void*, sk_buff* skb) { PPPoEReceive(&fdev, skb); }
void to_server(void*, sk_buff* skb) { kfree_skb(skb); }

void put_tag(u8* p, u16 type, const u8* v, u16 len) {
  put_be16(p, type);
  put_be16(p + 2, len);
  if (len) memcpy(p + 4, v, len);
}

sk_buff* skb_of(const u8* f, u32 len) {
  sk_buff* skb = alloc_skb(len, GFP_ATOMIC);
  if (!skb) __builtin_trap();
  if (len) memcpy(skb_put(skb, len), f, len);
  return skb;
}

void deliver(sk_buff* skb, bool direct) {
  if (direct || !sock) {
    PPPoEReceive(&fdev, skb);
  } else {
    skb->dev = netdev;
    pppoe_rcv(skb, sock);
  }
}

// A discovery frame from AC k to the client: Service-Name "", the record's
// Host-Uniq, an AC-Cookie.
void answer(int k, u8 code, u16 sid) {
  u8 f[PPPOE_HDRLEN + 4 + 3 + 4 + 30 + 4 + 4];
  memcpy(f, kOwn, 6);
  memcpy(f + 6, kAc[k], 6);
  put_be16(f + 12, ETH_P_PPP_DISC);
  f[14] = PPPOE_VERTYPE;
  f[15] = code;
  put_be16(f + 16, sid);
  u8* p = f + PPPOE_HDRLEN;
  put_tag(p, PTT_SRV_NAME, reinterpret_cast<const u8*>("svc"), k == 1 && (fdev.flags & 0x20) ? 3 : 0);
  p += 4 + get_be16(p + 2);
  put_tag(p, PTT_HOST_UNIQ, hostuniq[k], 30);
  p += 34;
  put_tag(p, PTT_AC_COOKIE, reinterpret_cast<const u8*>("ckie"), 4);
  p += 8;
  put_be16(f + 18, u16(p - f - PPPOE_HDRLEN));
  PPPoEReceive(&fdev, skb_of(f, u32(p - f)));
}

// Connects record k and leads it to its start state.
void connect(int k) {
  const char* srv = k == 1 && (fdev.flags & 0x20) ? "svc" : "";
  fdev.last_padi_len = 0;
  handles[k] = PPPoEConnect(reinterpret_cast<void*>(intptr_t(k)), &kCb, srv, &fdev);
  if (handles[k] < 1) {
    handles[k] = 0;
    return;
  }
  // The Host-Uniq follows the Service-Name in the PADI.
  const u32 hu = PPPOE_HDRLEN + 4 + u32(strlen(srv));
  if (fdev.last_padi_len < hu + 34) __builtin_trap();
  memcpy(hostuniq[k], fdev.last_padi + hu + 4, 30);
  sids[k] = u16(0x100 + k);
  if (k >= 1) answer(k, PADO_CODE, 0);
  if (k >= 2) answer(k, PADS_CODE, sids[k]);
  if (k >= 3 && handles[k]) PPPoEDisconnect(handles[k]);
}

// A frame with a sound header (see the input layout).
size_t shaped(const u8* data, size_t pos, size_t size, bool direct) {
  if (pos + 2 > size) return size;
  static const u8 kCodes[8] = {PADI_CODE, PADO_CODE, PADR_CODE, PADS_CODE, PADT_CODE, 0x00, 0x42, 0xff};
  const u8 sel = data[pos];
  size_t n = data[pos + 1];
  pos += 2;
  if (n > size - pos) n = size - pos;
  const int k = (sel >> 3) & 3;
  const bool session = sel & 0x80;
  const bool with_hu = sel & 0x20;
  u8 f[PPPOE_HDRLEN + 34 + 255];
  memcpy(f, kOwn, 6);
  memcpy(f + 6, kAc[k], 6);
  put_be16(f + 12, session ? ETH_P_PPP_SES : ETH_P_PPP_DISC);
  f[14] = PPPOE_VERTYPE;
  f[15] = session ? 0 : kCodes[sel & 7];
  put_be16(f + 16, sel & 1 ? sids[k] : (session || (sel & 7) == 4 ? sids[k] : 0));
  u32 len = 0;
  if (with_hu) {
    put_tag(f + PPPOE_HDRLEN, PTT_HOST_UNIQ, hostuniq[k], 30);
    len = 34;
  }
  if (n) memcpy(f + PPPOE_HDRLEN + len, data + pos, n);
  len += u32(n);
  put_be16(f + 18, u16((sel & 0x40) ? len + 1 + (n ? data[pos] : 0) : len));
  deliver(skb_of(f, PPPOE_HDRLEN + len), direct);
  return pos + n;
}

bool registered[2];
void set_side(bool server, bool on) {
  if (registered[server] == on) return;
  if (on) {
    pppoesocket* s = server ? pppoesocket_register_device_for_server("fz0", to_server, nullptr, nullptr)
                            : pppoesocket_register_device_for_client("fz0", to_client, nullptr, nullptr);
    if (!s) __builtin_trap();
    sock = s;
  } else {
    if ((server ? pppoesocket_unregister_device_for_server("fz0") : pppoesocket_unregister_device_for_client("fz0")))
      __builtin_trap();
    if (!registered[!server]) sock = nullptr;
  }
  registered[server] = on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    if (ctimer_kernel_init() || PPPDP_init(1, nullptr, &pppdpenv) || kmod_procfs_init("knolt") ||
        knolt_ptype_init() || pppoesocket_init())
      __builtin_trap();
    netdev = alloc_netdev(0, "fz0", NET_NAME_USER, setup);
    memcpy(netdev->dev_addr, kOwn, 6);
    if (register_netdev(netdev)) __builtin_trap();
    rtnl_lock();
    dev_open(netdev);
    rtnl_unlock();
    if (pppoe_etherdevice_register_etherdriver("fzdev", &kOps)) __builtin_trap();
    pppoe_etherdevice_init(&fdev.hdr, "fzdev");
    if (pppoechannel_engine.init(nullptr)) __builtin_trap();
    // A first dial makes the debug handles that live as long as the module.
    set_side(false, true);
    connect(0);
    PPPoEFree(handles[0]);
    handles[0] = 0;
    set_side(false, false);
    platform::run_pending();
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const u64 serial = platform::alloc_serial();
  fdev.flags = data[0];
  set_side(false, true);
  set_side(true, data[0] & 8);
  for (int k = 0; k < kRecs; ++k) connect(k);

  size_t pos = 1;
  while (pos < size) {
    const u8 op = data[pos++];
    if (op < 0x80) {
      if (pos >= size) break;
      size_t n = ((size_t(op & 0x3f) << 8) | data[pos++]) % 1600;
      if (n > size - pos) n = size - pos;
      deliver(skb_of(data + pos, u32(n)), op & 0x40);
      pos += n;
    } else if (op < 0xA0) {
      pos = shaped(data, pos, size, op & 1);
    } else if (op < 0xC0) {
      platform::advance(u64(op & 31) * 100);
      platform::run_pending();
    } else if (op < 0xC8) {
      const int k = op & 3;
      if (op & 4)
        PPPoELostSync(handles[k]);
      else
        PPPoEDisconnect(handles[k]);
    } else if (op < 0xD0) {
      const int k = op & 3;
      if ((op & 4) && handles[k]) {
        PPPoEFree(handles[k]);
        handles[k] = 0;
      }
      if (!handles[k]) connect(k);
    } else if (op < 0xE0) {
      const int k = op & 3;
      sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
      if (!skb) __builtin_trap();
      skb_reserve(skb, (op & 4) ? 0 : 32);  // without headroom too
      u8* p = skb_put(skb, 4);
      put_be16(p, 0xc021);
      p[2] = 9;
      p[3] = 0;
      PPPoESend(handles[k], skb);
      pppoe_channelinfo info;
      PPPoEChannelInfo(handles[k], &info);
    } else {
      set_side(op & 1, !registered[op & 1]);
    }
  }
  for (int k = 0; k < kRecs; ++k) {
    if (handles[k]) PPPoEFree(handles[k]);
    handles[k] = 0;
  }
  platform::run_pending();
  set_side(true, false);
  set_side(false, false);
  platform::run_pending();  // the packet-type entries go after a grace period
  if (platform::alloc_live_count_since(serial) != 0) {
    fprintf(stderr, "left allocated:\n%s", platform::alloc_report_since(serial).c_str());
    __builtin_trap();
  }
  return 0;
}
