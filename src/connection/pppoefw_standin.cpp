// Stand-in of PPPoE pass-through until it is built (the pass-through with
// its sessions and datapipe replaces this file). Pass-through has no
// session: no frame is found, none is active. Every call is recorded.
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

}  // namespace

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
