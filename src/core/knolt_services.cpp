// Services of the core for other components. Each looks up the Internet
// interface it needs and hands the call to the datapipe operation that does
// the work; the lookups and their refusals are what lives here.
#include "core/knolt_services.h"

#include <cstring>

#include "config/schemas/pppcfg.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/pppoe_etherdevice.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "core/knolt_rows.h"
#include "core/knolt_sender.h"
#include "core/knolt_vcc.h"
#include "datapipe/datapipe.h"
#include "ipv6/ipv6_ops.h"
#include "lan/guestflt.h"
#include "nat/ipfw_user.h"
#include "nat/nat_core.h"
#include "nat/pcp.h"
#include "platform/printk.h"
#include "platform/rcu.h"
#include "platform/spinlock.h"
#include "ppp/pppdp.h"
#include "qos/nqos.h"
#include "qos/nqos_standin.h"
#include "vpn/ipsecassoc.h"

namespace {

// Two tables: a registration fills the one not in use, publishes it and
// waits until no reader can still hold the other, so readers never see a
// table half written.
knolt_userman_table userman_tables[2];
// Null until the first registration, then one of the two tables above. Registrations change it
// under userman_mutex; readers load it through RCU.
const knolt_userman_table* userman_cb;
// Serialises registrations. Two at once would both pick the same unused table and mix their slots.
struct mutex userman_mutex;

// PCP result codes (RFC 6887).
constexpr u8 kPcpMalformedRequest = 3;
constexpr u8 kPcpNetworkFailure = 7;
constexpr u8 kPcpCannotProvideExternal = 11;

dslinterface* iface_of_number(u32 nr) { return dsliface_lookup(nr); }

// An interface without a pipe counts as none here. READ_ONCE takes the declared number in a single
// load, since it can change while a packet is being handled.
dslinterface* special_iface(unsigned which) {
  dslinterface* i = iface_of_number(READ_ONCE(dslglob.special[which]));
  return i && dslinterface_get_pipe(i) ? i : nullptr;
}

// Relies on dslinterface_get_pipe answering null for a null interface, so callers need only test
// the pipe.
datapipe* special_pipe(unsigned which) { return dslinterface_get_pipe(special_iface(which)); }

bool ipv4_mapped(const u8* a) {
  static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, prefix, sizeof prefix) == 0;
}

bool all_zero(const u8* a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i]) return false;
  return true;
}

// The driver table passes its device as void*, and for these operations that is the dslinterface
// itself. Null stays null, so users of the result test it.
dslinterface* iface_of_driver_dev(void* dev) { return static_cast<dslinterface*>(dev); }

}  // namespace

dslinterface* knolt_ipv4_internet_iface() { return special_iface(DSLIFACE_SPECIAL_IPV4); }
dslinterface* knolt_ipv6_internet_iface() { return special_iface(DSLIFACE_SPECIAL_IPV6); }

const knolt_userman_table* knolt_userman_callbacks() { return rcu_dereference(userman_cb); }

// Waits for readers and therefore may sleep. A null table still publishes a table, one with every
// slot empty, which is how the user manager takes its callbacks back.
void knolt_userman_register(const knolt_userman_fn table[KNOLT_USERMAN_SLOTS]) {
  mutex_lock(&userman_mutex);
  const knolt_userman_table* cur = rcu_dereference_protected(userman_cb, 1);
  // With no table in use yet the first one is taken, so successive registrations use table 0, 1, 0
  // and so on.
  knolt_userman_table* next = cur == &userman_tables[0] ? &userman_tables[1] : &userman_tables[0];
  for (unsigned i = 0; i < KNOLT_USERMAN_SLOTS; i++) next->slot[i] = table ? table[i] : nullptr;
  rcu_assign_pointer(userman_cb, next);
  // Must come before the mutex is released: the next registration overwrites the table just
  // retired, and a reader may still be calling through it. Once this returns, no RCU reader uses
  // the old callbacks.
  synchronize_rcu();
  mutex_unlock(&userman_mutex);
}

// Call inside an RCU read section, which keeps the table and its function valid during the call.
// Without a table or with slot 1 empty, nothing is counted.
void knolt_userman_count_sent(const sk_buff* skb, u32 bytes) {
  if (auto hook = knolt_userman_slot<knolt_userman_bytes_fn>(knolt_userman_callbacks(), KNOLT_USERMAN_BYTES))
    hook(skb->tc_index, bytes);
}

int knolt_userman_hijacked_tcp_connection(sk_buff* skb, u8* iph, u8* tcph) {
  datapipe* dp = special_pipe(DSLIFACE_SPECIAL_IPV4);
  return dp ? dp_ipfw_user_hijacked_tcp_connection(dp, skb, iph, tcph) : 0;
}

int knolt_userman_hijacked_ipv6_tcp_connection(sk_buff* skb, u8* ip6h, u8* tcph) {
  datapipe* dp = special_pipe(DSLIFACE_SPECIAL_IPV6);
  return dp ? dp_ip6_fw_user_hijacked_tcp_connection(dp, skb, ip6h, tcph) : 0;
}

// The address is stored first, so it is kept even when there is no IPv6 Internet pipe to tell. The
// pipe is handed the stored copy, not the caller's buffer.
void knolt_userman_set_local_proxy_ipv6(const u8 addr[16]) {
  memcpy(knolt.local_proxy_ipv6, addr, sizeof knolt.local_proxy_ipv6);
  if (datapipe* dp = special_pipe(DSLIFACE_SPECIAL_IPV6)) dp_ip6_fw_user_set_local_proxy_ipv6(dp, knolt.local_proxy_ipv6);
}

// Looks the interfaces up by number rather than through special_iface, so one without a pipe is
// flushed as well. Numbers that lead to no interface are skipped.
void knolt_flush_internet_sessions() {
  printk(KERN_INFO "knolt: flushing internet sessions\n");
  const u32 nr4 = READ_ONCE(dslglob.special[DSLIFACE_SPECIAL_IPV4]);
  const u32 nr6 = READ_ONCE(dslglob.special[DSLIFACE_SPECIAL_IPV6]);
  if (dslinterface* i = iface_of_number(nr4)) dsliface_flush_sessions(i);
  // With IPv4 and IPv6 on the same interface, one flush covers both: numbers 0 and 0 flush once, 0
  // and 1 flush twice.
  if (nr6 != nr4)
    if (dslinterface* i = iface_of_number(nr6)) dsliface_flush_sessions(i);
}

// Asks the pipes in order of interface number, Internet or not, and stops at the first whose NAT
// answers 0. Returns -1 when none knows the address and port.
int knolt_get_saddr_and_port(u8 protocol, be32 addr, u16 port, be32* out_addr, u16* out_port) {
  for (u32 nr = 0; nr < DSLIFACE_MAX; nr++) {
    datapipe* dp = dslinterface_get_pipe(iface_of_number(nr));
    if (dp && dp_ipmasq_get_saddr_and_port(dp, protocol, addr, port, out_addr, out_port) == 0) return 0;
  }
  return -1;
}

void knolt_set_dns_query_notify_enable(int on) {
  for (u32 nr = 0; nr < DSLIFACE_MAX; nr++)
    if (dslinterface* i = iface_of_number(nr)) dsliface_set_dns_query_notify_enable(i, u32(on));
}

int knolt_pcp44_forward_for_internal_exits(u32 protocol, be32 addr, u16 port) {
  datapipe* dp = special_pipe(DSLIFACE_SPECIAL_IPV4);
  return dp ? dp_pcp44_forward_for_internal_exists(dp, u8(protocol), addr, port) : 0;
}

int knolt_pcp66_forward_for_internal_exits(u32 nexthdr, const u8* addr, u16 port) {
  datapipe* dp = special_pipe(DSLIFACE_SPECIAL_IPV6);
  return dp ? dp_pcp66_forward_for_internal_exists(dp, u8(nexthdr), addr, port) : 0;
}

// A refusal made here sets the result code and returns 1; otherwise the return value is that of
// the pipe's PCP server. The checks run from general to specific, so a request with several faults
// gets the code of the first.
int pcp_request_handler(pcp_item_cfg* req) {
  if (knolt_noforward() > 0) {
    req->result = kPcpNetworkFailure;
    return 1;
  }
  // A request made on behalf of another host is judged by that host's address, not by the
  // sender's.
  const u8* internal = (req->flags & PCP_REQ_F_THIRD_PARTY) ? req->third_party_addr : req->client_addr;
  const bool v4 = ipv4_mapped(internal);
  // Internal and external address must be of one family, because each server below handles just
  // one. A mapped internal address with an all-zero external one is refused with 11.
  if (v4 != ipv4_mapped(req->ext_addr)) {
    req->result = kPcpCannotProvideExternal;
    return 1;
  }
  const u32 nr = (req->flags & PCP_REQ_F_IFACE)
                     ? req->ifnr
                     : READ_ONCE(dslglob.special[v4 ? DSLIFACE_SPECIAL_IPV4 : DSLIFACE_SPECIAL_IPV6]);
  // Covers a number taken from the request as well as one declared for the family, and keeps the
  // lookup below within the table.
  if (nr >= DSLIFACE_MAX) {
    req->result = kPcpMalformedRequest;
    return 1;
  }
  datapipe* dp = dslinterface_get_pipe(iface_of_number(nr));
  // A pipe alone is not enough: the request's family must also be enabled on it.
  if (!dp || !(v4 ? dp_ip4_enabled(dp) : dp_ip6_enabled(dp))) {
    req->result = kPcpNetworkFailure;
    return 1;
  }
  // Writes back the interface really used, so a request that named none carries the chosen number
  // from here on.
  req->ifnr = u16(nr);
  return v4 ? dp_pcp44_request(dp, req) : dp_pcp66_request(dp, req);
}

// The pointer is kept, not the contents, so the table must stay valid until another call replaces
// it. Firewalls of both families get the same sets.
void set_user_ipfw_access_for_all_internet(u32 count, const dp_user_access_set* table) {
  // Internet pipes made later take the table at their attach.
  dslglob.nuseraccess = count;
  dslglob.useraccess = table;
  for (u32 nr = 0; nr < DSLIFACE_MAX; nr++) {
    dslinterface* i = iface_of_number(nr);
    datapipe* dp = i && i->internet ? dslinterface_get_pipe(i) : nullptr;
    if (!dp) continue;
    dp_set_ipfw_user_access_sets(dp, count, table);
    dp_set_ip6_fw_user_access_sets(dp, count, table);
  }
}

int knolt_vpn_tcpconn_route_check(dslinterface* iface, const knolt_vpn_route_check* rec) {
  datapipe* dp = dslinterface_get_pipe(iface);
  if (!dp) return 2;
  const u32 s = rec->sfamily, d = rec->dfamily;
  bool v4;
  // The numbers are Linux's AF_INET (2) and AF_INET6 (10). A side given as 0 takes the family of
  // the other: 2 with 0 is IPv4, 0 with 10 is IPv6. Both 0, or 10 with 2, leave no single family
  // and answer 0.
  if (s == 2 && (d == 0 || d == 2))
    v4 = true;
  else if (s == 10 && (d == 0 || d == 10))
    v4 = false;
  else if (s == 0 && (d == 2 || d == 10))
    v4 = d == 2;
  else
    return 0;
  if (v4) {
    be32 saddr, daddr;
    memcpy(&saddr, rec->saddr, 4);
    memcpy(&daddr, rec->daddr, 4);
    // An unset source stands for a connection not yet bound, so the pipe's own address is put in
    // its place before routing is asked.
    if (saddr == be32{}) saddr = dp_get_rcv_ipaddr(dp);
    return dp_ipsec_tcpconn_is_vpn_routed(dp, saddr, daddr, rec->sport, rec->dport);
  }
  u8 saddr[16];
  memcpy(saddr, rec->saddr, sizeof saddr);
  if (all_zero(saddr, sizeof saddr)) {
    u8 gua[16] = {}, gua2[16] = {};
    dp_get_ipv6_gua(dp, gua, gua2);
    // Only the first of the two addresses is used. If the pipe has none, the source stays all zero
    // and is passed on like that.
    if (!all_zero(gua, sizeof gua)) memcpy(saddr, gua, sizeof saddr);
  }
  return dp_ipsec_tcpconn_is_vpn_routed_v6(dp, saddr, rec->daddr, rec->sport, rec->dport);
}

// A zero MTU is an interface that knows none yet: it must not replace a
// real minimum.
void knolt_internet_mtus(u16* mtu4, u16* mtu6) {
  u16 m4 = 0, m6 = 0;
  for (u32 nr = 0; nr < DSLIFACE_MAX; nr++) {
    dslinterface* i = iface_of_number(nr);
    datapipe* dp = i && i->internet ? dslinterface_get_pipe(i) : nullptr;
    if (!dp) continue;
    const u16 v4 = dp_get_snd_mtu(dp), v6 = dp_get_ipv6_mtu(dp);
    // A minimum of 0 means none found yet, so the first real value is taken whatever its size. The
    // values 1492, 0 and 1500 give 1492.
    if (v4 && (!m4 || v4 < m4)) m4 = v4;
    if (v6 && (!m6 || v6 < m6)) m6 = v6;
  }
  *mtu4 = m4;
  *mtu6 = m6;
}

// Always fills the 6 bytes, with zeros when there is no interface or it has no address of its own.
void dsl_get_mac_addr(void* dev, u8 mac[6]) {
  dslinterface* i = iface_of_driver_dev(dev);
  if (i && i->own_mac) memcpy(mac, i->own_mac, 6);
  else memset(mac, 0, 6);
}

int dsl_get_lastsids_enabled(void* dev) {
  dslinterface* i = iface_of_driver_dev(dev);
  if (!i || !i->ppp) return 0;
  const pppcfg_target* cfg = PPPDP_get_config(i->ppp);
  return cfg ? cfg->send_last_sid : 0;
}

namespace {
// The socket the client's frames arrive on: its VCC's, when that is a
// PPPoE-socket slot. Without its session entries the socket takes no
// PADO, PADS or session frame for the client.
pppoesocket* client_socket(void* dev) {
  dslinterface* i = iface_of_driver_dev(dev);
  if (!i) return nullptr;
  // Loaded once, so the checks and the returned socket refer to the same VCC even if the interface
  // is moved meanwhile.
  const knolt_vcc* vcc = READ_ONCE(i->vcc);
  if (vcc && vcc->kind == KNOLT_VCC_KIND_PPPOE && vcc->pppoe_socket) return vcc->pppoe_socket;
  return i->pppoe_sock;
}
}  // namespace

// Returns 0 when the interface has no socket, otherwise what the socket's own bookkeeping answers.
int dsl_add_or_update_client_session(void* dev, const u8* hostuniq, u32 len, u16 session, const u8* peer,
                                     const u8* own) {
  pppoesocket* sock = client_socket(dev);
  if (!sock) return 0;
  return pppoesocket_remember_client_session(sock, hostuniq, len, session, peer, own);
}

int dsl_remove_client_session(void* dev, const u8* hostuniq, u32 len, u16 session, const u8* peer) {
  pppoesocket* sock = client_socket(dev);
  if (sock) pppoesocket_forget_client_session(sock, hostuniq, len, session, peer);
  return 0;
}

namespace {
// The frame sender's slots, in the driver table's form.
int atmdsl_send_frame(void* dev, sk_buff* skb) { return dsl_send_frame(iface_of_driver_dev(dev), skb); }
int atmdsl_autodetect_vlan_enabled(void* dev, int* tagging) {
  return dsl_autodetect_vlan_enabled(iface_of_driver_dev(dev), tagging);
}
void atmdsl_activate_vlan_tagging(void* dev, int) { dsl_activate_vlan_tagging(iface_of_driver_dev(dev)); }
void atmdsl_deactivate_vlan_tagging(void* dev, int) { dsl_deactivate_vlan_tagging(iface_of_driver_dev(dev)); }
int atmdsl_get_ppp_max_payload(void* dev) { return dsl_get_ppp_max_payload(iface_of_driver_dev(dev)); }
}  // namespace

// Initialised by position, so the order must follow the members of pppoe_etherdriver. The last
// three operations are not provided.
const pppoe_etherdriver atmdsl = {
    dsl_get_mac_addr,
    atmdsl_send_frame,
    atmdsl_autodetect_vlan_enabled,
    atmdsl_activate_vlan_tagging,
    atmdsl_deactivate_vlan_tagging,
    atmdsl_get_ppp_max_payload,
    dsl_get_lastsids_enabled,
    dsl_add_or_update_client_session,
    dsl_remove_client_session,
    nullptr,
    nullptr,
    nullptr,
};

// Must run before the first knolt_userman_register, which takes the mutex prepared here.
void knolt_services_global_init() {
  mutex_init(&userman_mutex);
  rcu_assign_pointer(userman_cb, static_cast<const knolt_userman_table*>(nullptr));
  nqos_set_dns_query_notify_enable_cb(knolt_set_dns_query_notify_enable);
}

// The hooks are set only once nqos_init has succeeded, so a failed start leaves none of them
// behind.
int knolt_nqos_init() {
  if (nqos_init()) return -1;
  nqos_set_get_saddr_and_port_hook(reinterpret_cast<void*>(knolt_get_saddr_and_port));
  nqos_set_starting_cb(knolt_flush_internet_sessions);
  return 0;
}

int knolt_guestflt_init() {
  return guestflt_init(knolt_pcp44_forward_for_internal_exits, knolt_pcp66_forward_for_internal_exits);
}

// When the second part fails, the netlink side is taken down again here, because the caller sees a
// failed step as one that left nothing to undo.
int knolt_pcp_init() {
  if (pcp_nl_init()) return -1;
  pcp_nl_register_request_handler(pcp_request_handler);
  if (libpcp_internal_init()) {
    pcp_nl_cleanup();
    return -1;
  }
  return 0;
}

void knolt_pcp_exit() {
  pcp_nl_cleanup();
  libpcp_internal_exit();
}

int knolt_etherdriver_init() { return pppoe_etherdevice_register_etherdriver("dsliface", &atmdsl); }
void knolt_etherdriver_exit() { pppoe_etherdevice_unregister_etherdriver("dsliface"); }
