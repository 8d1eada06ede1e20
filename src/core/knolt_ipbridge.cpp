/*
 * Joins one LAN device to a WAN slot. Set-up copies a configuration from user space, registers a
 * receiver on the device, publishes the VLAN parameter and then the slot. The receiver tags LAN
 * frames if a parameter is set and hands them to the slot's send function, with IGMP going to a
 * second slot when there is one. Set-up and the several ways down change the same globals under
 * one mutex, while the packet path reads them under bottom-half RCU and must cope with finding
 * them cleared.
 */
#include "core/knolt_ipbridge.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "core/knolt.h"
#include "core/knolt_event.h"
#include "core/knolt_ptype.h"
#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/net_namespace.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/uaccess.h"
#include "core/knolt_sender.h"
#include "support/ctimer.h"

namespace {

DEFINE_MUTEX_ORDERED(ipbridge_mutex, KNOLT_LOCK_DOMAIN, KNOLT_RANK_IPBRIDGE);

constexpr u8 kIpProtoIgmp = 2;

// Expects the data pointer at the Ethernet header. The length test asks for 34 bytes, 14 plus a
// minimal 20-byte IPv4 header, so both bytes read below lie inside the frame. A first byte of 0x45
// gives version 4 in its high nibble.
bool is_igmp(const sk_buff* skb) {
  if (skb->protocol != cpu_to_be16(ETH_P_IP) || skb->len < ETH_HLEN + 20) return false;
  const u8* iph = skb->data + ETH_HLEN;
  return (iph[0] >> 4) == 4 && iph[9] == kIpProtoIgmp;
}

void set_mark(knolt_vcc* vcc, u32 on) { __atomic_store_n(&vcc->ipbridge, on, __ATOMIC_RELEASE); }

// Publishes a new parameter (null: none) and frees the old one once no
// frame can still read it.
void replace_vlan(vlanparam* v) {
  // The swap comes before the wait, so a reader that starts later can only see the new value. With
  // nothing to free, the wait is skipped.
  vlanparam* old = __atomic_exchange_n(&knolt.ipbridge_vlancfg, v, __ATOMIC_ACQ_REL);
  if (!old) return;
  synchronize_net();
  kfree(old);
}

void release_cfg() {
  if (knolt.ipbridgecfg) QN4CFG_ipbridgeconfig_free(&knolt.ipbridgecfg);
}

// Under ipbridge_mutex: everything of the bridge goes, the daemon is told.
void bridge_down() {
  // The marks are cleared while the slot pointers still lead to them. The kept configuration is
  // not touched here; releasing it is left to the callers.
  for (knolt_vcc* v : {knolt.ipbridge_vcc, knolt.ipbridge_igmp_vcc})
    if (v) set_mark(v, 0);
  WRITE_ONCE(knolt.ipbridge_vcc, nullptr);
  WRITE_ONCE(knolt.ipbridge_igmp_vcc, nullptr);
  if (net_device* dev = knolt.ipbridge_dev) {
    // The registration itself waits a grace period before it is freed.
    knolt_unregister_ptype(dev);
    WRITE_ONCE(knolt.ipbridge_dev, nullptr);
  }
  replace_vlan(nullptr);
  ipbridge_config_changed(nullptr, 0, 0, 0);
}

// The parameter the bridge tags its frames with, as its own copy; null for
// none (or no memory: the frames then leave untagged, as without one).
vlanparam* choose_vlan(const knolt_vcc* vcc, const ipbridgeconfig* cfg) {
  const vlanparam* from = vcc->vlan;
  // The slot's own parameter is the default. The configured one replaces it only for these two
  // encapsulations, and only when its vlanencap is set.
  if ((vcc->encap == DSLENCAP_RBE_PPPOE || vcc->encap == DSLENCAP_AUTO) && cfg->vlancfg && cfg->vlancfg->vlanencap)
    from = cfg->vlancfg;
  if (!from || !from->vlanencap) return nullptr;
  auto* v = static_cast<vlanparam*>(kmalloc(sizeof(vlanparam), GFP_KERNEL));
  if (v) *v = *from;
  return v;
}

}  // namespace

const vlanparam* knolt_ipbridge_vlan() { return rcu_dereference_bh(knolt.ipbridge_vlancfg); }

void ipbridge_rcv(sk_buff* skb, void*) {
  rcu_read_lock_bh();
  knolt_vcc* bridge = rcu_dereference_bh(knolt.ipbridge_vcc);
  if (knolt_noforward() > 0 || !bridge || !(__atomic_load_n(&bridge->flags, __ATOMIC_ACQUIRE) & KNOLT_VCC_UP)) {
    kfree_skb(skb);
    rcu_read_unlock_bh();
    return;
  }
  // Tested before tagging, because is_igmp relies on the protocol field and on fixed offsets that
  // a tag would shift.
  const bool igmp = is_igmp(skb);
  if (const vlanparam* v = knolt_ipbridge_vlan(); v && knolt_vlan_apply(v, skb)) {
    rcu_read_unlock_bh();
    return;
  }
  knolt_note_voice(skb);
  knolt_vcc* target = bridge;
  if (igmp)
    if (knolt_vcc* g = rcu_dereference_bh(knolt.ipbridge_igmp_vcc)) target = g;
  // One read serves both the test and the call, so the pointer cannot turn null between them.
  knolt_vcc_send_fn send = READ_ONCE(target->send);
  if (knolt_vcc_sendable(target) && send)
    send(target, DSLENCAP_RBE, skb);
  else
    kfree_skb(skb);
  rcu_read_unlock_bh();
}

int knolt_ipbridge_setup(u32 vccnr, u32 multicast, u32 cfgaddr) {
  if (vccnr >= KNOLT_MAX_VCC) return -EINVAL;
  knolt_vcc* vcc = &knolt.vccs[vccnr];
  if (!knolt_vcc_is_attached(vcc) || !cfgaddr) return -EINVAL;
  MutexGuard g(&ipbridge_mutex);
  knolt_vcc** target = multicast ? &knolt.ipbridge_igmp_vcc : &knolt.ipbridge_vcc;
  // Refused before the user copy, so a busy slot leaves the kept configuration as it was.
  if (*target) return -EBUSY;
  ipbridgeconfig* cfg = nullptr;
  uptr u = to_uptr(cfgaddr);
  if (config_copystruct_from_user(QN4CFG_ipbridgeconfig_struct, &u, &cfg) != 0) {
    if (cfg) QN4CFG_ipbridgeconfig_free(&cfg);
    return -EFAULT;
  }
  release_cfg();
  knolt.ipbridgecfg = cfg;
  if (!cfg->enabled) {
    release_cfg();
    return 0;
  }
  if (!cfg->netinterface) {
    release_cfg();
    return -EINVAL;
  }
  // Both slots share one device: a second set-up keeps the device already registered and does not
  // look up its own netinterface.
  if (!knolt.ipbridge_dev) {
    net_device* dev = __dev_get_by_name(&init_net, cfg->netinterface);
    if (!dev) return -ENODEV;
    if (knolt_register_ptype(dev, KNOLT_PTYPE_ETHER, ipbridge_rcv, vcc) < 0) return -EIO;
    rcu_assign_pointer(knolt.ipbridge_dev, dev);
  }
  // The parameter is in place before a frame can see the slot.
  replace_vlan(choose_vlan(vcc, cfg));
  set_mark(vcc, 1);
  rcu_assign_pointer(*target, vcc);
  // The daemon is told only once a bridge slot exists, so an IGMP slot set up first goes
  // unannounced until then. The mask keeps the 12-bit VLAN ID: 0x2064 becomes 0x064, which is 100.
  if (const knolt_vcc* b = knolt.ipbridge_vcc) {
    const vlanparam* v = knolt.ipbridge_vlancfg;
    ipbridge_config_changed(knolt.ipbridge_dev->name, v ? v->vlanid & 0xFFF : 0, b->vpi, b->vci);
  }
  return 0;
}

int ipbridgeing_unsetup(knolt_vcc* vcc) {
  MutexGuard g(&ipbridge_mutex);
  if (!vcc) return -ESRCH;
  if (vcc == knolt.ipbridge_vcc) {
    bridge_down();
    return 0;
  }
  if (vcc != knolt.ipbridge_igmp_vcc) return -ESRCH;
  // IGMP then leaves on the bridge slot, which stays.
  set_mark(vcc, 0);
  WRITE_ONCE(knolt.ipbridge_igmp_vcc, nullptr);
  if (!knolt.ipbridge_vcc) bridge_down();
  return 0;
}

int knolt_ipbridge_unsetup() {
  knolt_vcc* vcc;
  {
    // The mutex covers only the choice, because ipbridgeing_unsetup takes it again itself. If the
    // slot leaves the bridge in between, that call returns -ESRCH and the configuration stays.
    MutexGuard g(&ipbridge_mutex);
    vcc = knolt.ipbridge_vcc ? knolt.ipbridge_vcc : knolt.ipbridge_igmp_vcc;
  }
  if (!vcc) return -ESRCH;
  if (int r = ipbridgeing_unsetup(vcc)) return r;
  MutexGuard g(&ipbridge_mutex);
  release_cfg();
  return 0;
}

void knolt_ipbridge_dev_gone(net_device* dev) {
  MutexGuard g(&ipbridge_mutex);
  // The null test matters: without a bridge device, a null argument would compare equal.
  if (dev && dev == knolt.ipbridge_dev) bridge_down();
}

void knolt_ipbridge_devname(char* buf, size_t len) {
  MutexGuard g(&ipbridge_mutex);
  const net_device* dev = knolt.ipbridge_dev;
  snprintf(buf, len, "%s", dev ? dev->name : "");
}

void knolt_ipbridge_teardown() {
  MutexGuard g(&ipbridge_mutex);
  if (knolt.ipbridge_vcc || knolt.ipbridge_igmp_vcc || knolt.ipbridge_dev) bridge_down();
  release_cfg();
}
