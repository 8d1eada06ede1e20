/*
 * Serves the VPN daemon's device: ioctls change the VPN state, and written records are passed to
 * the IKE client or the associations, both under knolt_mutex. The configuration command copies its
 * user records and checks the interfaces first, then deletes the associations, replaces the stored
 * configuration and builds new associations from it. Those stored copies are owned here and lent
 * out through the accessors. In the other direction, records for the daemon are queued on minor 0
 * without this code taking the mutex.
 */
#include "core/kvpnd.h"

#include <cstring>

#include "config/config.h"
#include "config/schemas/qn4cfg.h"
#include "config/schemas/vpncfg.h"
#include "config/schemas/vpncfgtypes.h"
#include "connection/dslinterface.h"
#include "core/knolt.h"
#include "core/knolt_cfgrelease.h"
#include "core/knolt_dev.h"
#include "core/knolt_ipsecbridge.h"
#include "core/knolt_services.h"
#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "platform/errno.h"
#include "platform/spinlock.h"
#include "platform/uaccess.h"
#include "support/stringlist.h"
#include "vpn/ipsecassoc.h"
#include "vpn/vpn_ops.h"

namespace {

// The configuration of the last command 1 (kernel copies).
vpnglobal* stored_global;
// Freed on close as well, unlike the global record and the access rules, which stay until the next
// configuration or the module's exit.
vpnconnection* stored_conns;
client_access_rule* stored_rules;

datapipe* pipe_of(const char* name) {
  dslinterface* i = dslinterface_get_by_name(name);
  return i ? dslinterface_get_pipe(i) : nullptr;
}

// Groups the three parts while their ownership moves. There is no destructor, so every early
// return must call release(). It works on the struct's own pointers: stored_* variables copied
// into it are not cleared.
struct vpn_config {
  vpnglobal* global = nullptr;
  vpnconnection* conns = nullptr;
  client_access_rule* rules = nullptr;
  void release() {
    config_freestruct(VPNCFG_vpnglobal_struct, &global);
    knolt_vpnconnections_free(&conns);
    config_freestruct(VPNCFGTYPES_client_access_rule_struct, &rules);
  }
};

// A zero address means the part was not given: that counts as success and leaves *out as it was,
// which is null in set_config.
template <typename T>
int copy_one(const cnf_struct_desc* desc, u32 at, T** out) {
  if (!at) return 0;
  uptr u = to_uptr(at);
  return config_copystruct_from_user(desc, &u, out) ? -EFAULT : 0;
}

int set_config(target_ulong arg) {
  // Three big-endian user addresses: the global record at 0, the connections at 4, the access
  // rules at 8.
  u8 ptrs[12];
  if (copy_from_user(ptrs, to_uptr(u32(arg)), sizeof ptrs)) return -EFAULT;
  vpn_config c;
  if (copy_one(VPNCFG_vpnglobal_struct, get_be32(ptrs), &c.global) ||
      copy_one(VPNCFG_vpnconnection_struct, get_be32(ptrs + 4), &c.conns) ||
      copy_one(VPNCFGTYPES_client_access_rule_struct, get_be32(ptrs + 8), &c.rules)) {
    c.release();
    return -EFAULT;
  }
  dslinterface* inet = knolt_ipv4_internet_iface();
  if (!inet) {
    c.release();
    return -3;
  }
  datapipe* ipsec = pipe_of("tez-ipsec");
  datapipe* wg = pipe_of("tez-wg");
  // The kill switch's interface is checked before anything changes: a
  // refused configuration leaves the stored one and the associations.
  if (ipsecassoc_killswitch_is_active()) {
    const u32 proto = ipsecassoc_get_killswitch_vpnproto();
    if ((proto == 1 && !ipsec) || (proto == 2 && !wg)) {
      c.release();
      return -3;
    }
  }
  // How the VPN layer of each VPN pipe reaches the Internet: the VPN
  // context, and the shared IPsec context the pipe was attached to, from
  // which the associations take their local address.
  for (datapipe* dp : {ipsec, wg}) {
    if (!dp) continue;
    if (dp->vpnctx) {
      // Interface 3 is entered as 35; the IPsec context below gets the same number.
      dp->vpnctx->internet_nr = inet->number + 32;
      dp->vpnctx->internet_dp = dslinterface_get_pipe(inet);
    }
    if (auto* ctx = static_cast<ipsecctx*>(dp->vpninfo)) {
      WRITE_ONCE(ctx->outer_tag, inet->number + 32);
      WRITE_ONCE(ctx->outer_pipe, dslinterface_get_pipe(inet));
    }
  }
  // Associations go before the configuration they were built from is freed.
  ipsecassoc_deleteall(0, 1);
  vpn_config old{stored_global, stored_conns, stored_rules};
  old.release();
  // Ownership passes from `c` to the stored pointers here, so `c` must not be released from this
  // point on.
  stored_global = c.global;
  stored_conns = c.conns;
  stored_rules = c.rules;
  u32 n_ipsec = 0, n_wg = 0;
  ipsecassoc_connections_count_types(stored_conns, &n_ipsec, &n_wg);
  if (!n_ipsec && !n_wg) {
    ipsecassoc_exit();
    return 0;
  }
  if (!n_ipsec) ipsec = nullptr;
  if (!n_wg) wg = nullptr;
  ipsecassoc_init("knolt", nullptr);
  const int a = ipsecassoc_vpnconnections_add_to_pipe(ipsec, 1, nullptr, stored_conns, stored_rules);
  const int b = ipsecassoc_vpnconnections_add_to_pipe(wg, 2, stored_global, stored_conns, stored_rules);
  // Disabled connections are counted above yet build nothing. If neither pipe got an association,
  // the client just started is ended again.
  if (a == 0 && b == 0) ipsecassoc_exit();
  return 0;
}

int set_dns6(target_ulong arg) {
  IP6ADDRLIST* list = ip6addrlist_copy_from_user(to_uptr(u32(arg)));
  if (!list) return -EFAULT;
  ipsecassoc_set_dnsservers_v6(list);
  ip6addrlist_free(&list);
  return 0;
}

bool all_zero(const u8* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The record holds the name in bytes 0 to 1023, a flag byte at 1024, the family at 1028, up to 16
// address bytes at 1032 and the port at 1048. At 1052 bytes it is kept off the kernel stack.
int set_endpoint(target_ulong arg) {
  static_assert(KVPND_ENDPOINT_LEN == 1052);
  u8* rec = static_cast<u8*>(kzalloc(KVPND_ENDPOINT_LEN, GFP_KERNEL));
  if (!rec) return -ENOMEM;
  if (copy_from_user(rec, to_uptr(u32(arg)), KVPND_ENDPOINT_LEN)) {
    kfree(rec);
    return -EFAULT;
  }
  char* name = reinterpret_cast<char*>(rec);
  // Terminates a name that fills its whole field.
  name[1023] = 0;
  const u32 family = get_be32(rec + 1028);
  const u8* addr = rec + 1032;
  const u16 port = get_be16(rec + 1048);
  const bool unset = family == 0 || (family == 2 ? all_zero(addr, 4) : all_zero(addr, 16));
  if (unset && port == 0)
    ipsecassoc_reset_endpoint(name);
  else
    ipsecassoc_set_endpoint(name, rec[1024], family, addr, port);
  kfree(rec);
  return 0;
}

int set_wg_mtu(target_ulong arg) {
  datapipe* dp = pipe_of("tez-wg");
  if (!dp) return -3;
  // The argument is the MTU itself, not a pointer, and only its low 16 bits count: 0x1058C gives
  // 1420.
  const u16 mtu = u16(arg & 0xFFFF);
  dp_set_snd_mtu(dp, mtu);
  dp_ip6_set_mtu_via_pipe(dp, mtu);
  return 0;
}

int get_mtus(target_ulong arg) {
  u16 m4, m6;
  knolt_internet_mtus(&m4, &m6);
  u8 out[4];
  put_be16(out, m4);
  put_be16(out + 2, m6);
  return copy_to_user(to_uptr(u32(arg)), out, sizeof out) ? -EFAULT : 0;
}

int set_bridges(target_ulong arg) {
  if (!arg) {
    ipsecbridge_unsetup();
    return 0;
  }
  ipsecbridgeconfig* list = nullptr;
  uptr u = to_uptr(u32(arg));
  if (config_copystruct_from_user(QN4CFG_ipsecbridgeconfig_struct, &u, &list)) {
    config_freestruct(QN4CFG_ipsecbridgeconfig_struct, &list);
    return -EFAULT;
  }
  ipsecbridge_configure(list);
  config_freestruct(QN4CFG_ipsecbridgeconfig_struct, &list);
  return 0;
}

// Runs with knolt_mutex already held by kvpnd_ioctl, which also unlocks; the cases can therefore
// return directly and must not take it themselves.
int run_ioctl(unsigned cmd, target_ulong arg) {
  switch (cmd) {
    case KVPND_IOC_CONFIG:
      return set_config(arg);
    case KVPND_IOC_DISABLE_ALL:
      ipsecassoc_disable_all();
      return 0;
    case KVPND_IOC_ENABLE_ALL:
      ipsecassoc_enable_all();
      return 0;
    case KVPND_IOC_DNS4: {
      be32 dns[2];
      if (copy_from_user(dns, to_uptr(u32(arg)), sizeof dns)) return -EFAULT;
      ipsecassoc_set_dnsserver(dns[0], dns[1]);
      return 0;
    }
    case KVPND_IOC_DNS6:
      return set_dns6(arg);
    case KVPND_IOC_ENDPOINT:
      return set_endpoint(arg);
    case KVPND_IOC_WG_MTU:
      return set_wg_mtu(arg);
    case KVPND_IOC_GET_MTUS:
      return get_mtus(arg);
    case KVPND_IOC_KILLSWITCH: {
      u8 r[12];
      if (copy_from_user(r, to_uptr(u32(arg)), sizeof r)) return -EFAULT;
      ipsecassoc_set_killswitch(r[8], get_be32(r + 4), get_be32(r));
      return 0;
    }
    case KVPND_IOC_IPSECBRIDGES:
      return set_bridges(arg);
    default:
      return -ENOIOCTLCMD;
  }
}

const kmodcmddev_funcs kvpnd_kmodcmddev_funcs = {kvpnd_open, kvpnd_ioctl, kvpnd_command, kvpnd_release};

}  // namespace

int kvpnd_open(inode*, file* f) { return kmodcmddev_open(knolt.kvpnddev, f); }

int kvpnd_command(kmodcmddev*, unsigned, kmodcmd_record* rec) {
  if (int err = knolt_lock_core()) return err;
  // The command buffer starts at the length field; the device checked
  // the length against its write buffer.
  const u8* buf = reinterpret_cast<const u8*>(rec) + KMODCMD_OFF_LENGTH;
  // The 8 covers the length field and the word after it, which precede the payload: a payload of 5
  // bytes gives 13.
  const u32 len = 8 + kmodcmd_length(rec);
  int r;
  if (rec->code == 'A')
    r = knolt_ikeapi_cmd(buf, len) ? -EINVAL : 0;
  else if (rec->code == 'I')
    r = knolt_ipsecassoc_cmd(buf, len) ? -EINVAL : 0;
  else
    r = -ENOIOCTLCMD;
  mutex_unlock(&knolt_mutex);
  return r;
}

int kvpnd_ioctl(kmodcmddev*, unsigned, unsigned cmd, target_ulong arg) {
  if (int err = knolt_lock_core()) return err;
  const int r = run_ioctl(cmd, arg);
  mutex_unlock(&knolt_mutex);
  return r;
}

// Not interruptible: the file is gone either way, and the daemon's VPN
// state must not outlive it.
int kvpnd_release(kmodcmddev*, unsigned, inode*, file*) {
  mutex_lock(&knolt_mutex);
  ipsecbridge_unsetup();
  ipsecassoc_deleteall(0, 1);
  ipsecassoc_exit();
  knolt_vpnconnections_free(&stored_conns);
  mutex_unlock(&knolt_mutex);
  return 0;
}

int kvpndcmd_send(const kmodcmd_record* rec) {
  // Read once, so that the pointer tested is also the one used. Before init and after exit the
  // result is -1.
  kmodcmddev* d = READ_ONCE(knolt.kvpnddev);
  return d ? kmodcmd_send(d, 0, rec) : -1;
}

int kvpndcmd_send_cmdbuf(u8 code, const kmodcmd_cmdbuf* buf) {
  kmodcmddev* d = READ_ONCE(knolt.kvpnddev);
  return d ? kmodcmd_send_cmdbuf(d, 0, code, buf) : -1;
}

// Each element is a tag byte and a big-endian MTU, so 1492 becomes 9, 5, 212. Both tags are 9:
// only the order tells IPv4 from IPv6.
void kvpndcmd_report_mtus(u16 mtu4, u16 mtu6) {
  alignas(8) u8 rec[KMODCMD_HDRLEN + KVPND_MTU_PAYLOAD] = {};
  rec[KMODCMD_OFF_CODE] = 'M';
  put_be32(rec + KMODCMD_OFF_LENGTH, KVPND_MTU_PAYLOAD);
  u8* p = rec + KMODCMD_HDRLEN;
  p[0] = 9;
  put_be16(p + 1, mtu4);
  p[3] = 9;
  put_be16(p + 4, mtu6);
  kvpndcmd_send(reinterpret_cast<const kmodcmd_record*>(rec));
}

// Borrowed pointers: the next configuration frees what they point to, so they must not be kept
// across it.
const vpnglobal* kvpnd_vpnglobal() { return stored_global; }
const vpnconnection* kvpnd_connections() { return stored_conns; }
const client_access_rule* kvpnd_access_rules() { return stored_rules; }

int kvpnd_init() {
  kmodcmddev* d = kmodcmddev_register("kvpnd", 1, &kvpnd_kmodcmddev_funcs);
  if (!d) return -1;
  knolt.kvpnddev = d;
  return 0;
}

void kvpnd_exit() {
  // The device goes first, so the configuration is freed after its commands are withdrawn.
  if (knolt.kvpnddev) kmodcmddev_unregister(knolt.kvpnddev);
  knolt.kvpnddev = nullptr;
  // Module unload: the configuration kept for the next command 1 goes.
  vpn_config{stored_global, stored_conns, stored_rules}.release();
  // The temporary released only its own copies of the pointers; without these lines the accessors
  // would return freed memory.
  stored_global = nullptr;
  stored_conns = nullptr;
  stored_rules = nullptr;
}
