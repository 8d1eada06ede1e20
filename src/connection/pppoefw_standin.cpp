// Stand-in of PPPoE pass-through and of the PPPoE socket layer until
// connection management is built (the pass-through with its sessions and
// datapipe, and the PPPoE sockets with their packet types and session lists
// replace this file). Pass-through has no session: no frame is found, none
// is active. A socket exists per device name with at most one client; its
// client's frames are freed and counted as sent. Every call is recorded.
#include <cstring>

#include "connection/pppoefw.h"
#include "datapipe/dpstandin_log.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "support/xxxmsg.h"

namespace {

char* auth_msg;
int dropdebug;
const vlanparam* fw_vlan;

struct pppoesocket_rec {
  pppoesocket_rec* next;
  char name[32];
  pppoesocket_recv_fn recv;
  void* ctx;
};
DEFINE_SPINLOCK(sock_lock);
pppoesocket_rec* sockets;
u64 client_tx, client_tx_drop;

}  // namespace

struct pppoesocket : pppoesocket_rec {};

int pppoefw_init(const pppoefwconfig* cfg, void (*)(u32), int (*)(sk_buff*), u32) {
  dp_standin_log(__func__, nullptr, "%p", static_cast<const void*>(cfg));
  return 0;
}
void pppoefw_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }
void pppoefw_device_gone(net_device* dev) { dp_standin_log(__func__, nullptr, "%p", static_cast<void*>(dev)); }
pppoefw_session* pppoefw_find_session(const sk_buff*) { return nullptr; }
u32 pppoefw_nactive() { return 0; }
void pppoefw_receive(pppoefw_session*, sk_buff* skb) { kfree_skb(skb); }

int pppoefw_receive_set_pppoe_auth_msg(const char* text) {
  char* copy = nullptr;
  if (text) {
    const size_t n = strlen(text) + 1;
    copy = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    if (!copy) {
      errmsg("malloc(%zu) failed", n);
      return -1;
    }
    memcpy(copy, text, n);
  }
  kfree(auth_msg);
  auth_msg = copy;
  return 0;
}
const char* pppoefw_pppoe_auth_msg() { return auth_msg; }
void pppoefw_second() {}
void pppoefw_set_dropdebug(int flag) { dropdebug = flag; }
int pppoefw_get_dropdebug() { return dropdebug; }
void pppoefw_set_vlancfg(const vlanparam* vlan) {
  dp_standin_log(__func__, nullptr, "%s", vlan ? "vlan" : "null");
  fw_vlan = vlan;
}
void pppoefw_showtime() { dp_standin_log(__func__, nullptr, "%s", ""); }
u32 pppoefw_sync_lost() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}

int pppoesocket_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}

void pppoesocket_exit() {
  dp_standin_log(__func__, nullptr, "%s", "");
  SpinLockBh guard(&sock_lock);
  while (pppoesocket_rec* s = sockets) {
    sockets = s->next;
    kfree(s);
  }
  client_tx = client_tx_drop = 0;
  // The message outlives pass-through restarts; it goes with the layer.
  pppoefw_receive_set_pppoe_auth_msg(nullptr);
}

pppoesocket* pppoesocket_register_device_for_client(const char* devname, pppoesocket_recv_fn recv, void* ctx,
                                                    u32 flags) {
  dp_standin_log(__func__, nullptr, "%s %u", DP_STANDIN_TXT(devname), flags);
  if (!devname) return nullptr;
  auto* fresh = static_cast<pppoesocket*>(kzalloc(sizeof(pppoesocket), GFP_KERNEL));
  SpinLockBh guard(&sock_lock);
  pppoesocket_rec* s = sockets;
  while (s && strncmp(s->name, devname, sizeof s->name)) s = s->next;
  if (s && s->recv) {
    kfree(fresh);
    return nullptr;
  }
  if (!s) {
    if (!fresh) return nullptr;
    snprintf(fresh->name, sizeof fresh->name, "%s", devname);
    fresh->next = sockets;
    sockets = s = fresh;
    fresh = nullptr;
  }
  s->recv = recv;
  s->ctx = ctx;
  kfree(fresh);
  return static_cast<pppoesocket*>(s);
}

int pppoesocket_unregister_device_for_client(const char* devname) {
  dp_standin_log(__func__, nullptr, "%s", DP_STANDIN_TXT(devname));
  pppoesocket_rec* gone = nullptr;
  {
    SpinLockBh guard(&sock_lock);
    for (pppoesocket_rec** l = &sockets; *l; l = &(*l)->next)
      if (devname && !strncmp((*l)->name, devname, sizeof (*l)->name)) {
        gone = *l;
        *l = gone->next;
        break;
      }
  }
  if (!gone) return -1;
  kfree(gone);
  return 0;
}

int pppoesocket_remember_client_session(pppoesocket* sock, const u8*, u32 len, u16 session, const u8*, const u8*) {
  dp_standin_log(__func__, nullptr, "%s %u %u", sock ? DP_STANDIN_TXT(sock->name) : "null", len, session);
  return 0;
}

int pppoesocket_forget_client_session(pppoesocket* sock, u16 session, const u8*) {
  dp_standin_log(__func__, nullptr, "%s %u", sock ? DP_STANDIN_TXT(sock->name) : "null", session);
  return 0;
}

int pppoesocket_send_from_client(pppoesocket* sock, sk_buff* skb) {
  if (!sock) {
    __atomic_add_fetch(&client_tx_drop, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    return -1;
  }
  __atomic_add_fetch(&client_tx, 1, __ATOMIC_RELAXED);
  kfree_skb(skb);
  return 0;
}

u64 pppoesocket_client_tx() { return client_tx; }
u64 pppoesocket_client_tx_drop() { return client_tx_drop; }
