// The VPN associations: the list of all of them, their creation, binding
// to a VPN pipe, enabling and destruction, and the VPN daemon's 'I'
// commands. Everything here runs under knolt_mutex (the kvpnd device's
// handlers); the packet paths read the list and records without a lock, so
// a record is unlinked and its users told before it is freed a grace
// period later.
#include "vpn/ipsecassoc.h"

#include <cstring>

#include "connection/dslinterface.h"
#include "core/knolt_ipsecbridge.h"
#include "core/kvpnd.h"
#include "datapipe/datapipe.h"
#include "config/schemas/vpncfg.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "rules/ipaccess.h"
#include "support/stringlist.h"
#include "vpn/cmdbuf.h"
#include "vpn/ikeapi.h"
#include "vpn/vpn_ops.h"

namespace {

ipsecassoc* assoclist;
int vpndisabled;
be32 dnsservers[2];
ikeapi_client* client;
const void* global_callbacks;
IP6ADDRLIST* dns6;

// The association layer has nothing to do on these; a user query
// therefore gets no answer. The callbacks of SAs and queries come with the
// layer's SA handling; until then their slots are empty and the client
// answers the daemon's queries itself.
void cb_xauth_complete(void*, const char*, u32) {}
void cb_user_query(void*, const cmdbuf_inaddr*, const ikeapi_identity*, u32) {}
void cb_user_changed(void*, const char*, const cmdbuf_inaddr*) {}
void cb_cfgmode_complete(void*, const char*, u32) {}

// The daemon forgets every association when it dies and learns the
// enabled IPsec ones again when it is back (it is not alive when the
// client registers, so this is also the first registration).
void cb_server_died(void*);
void cb_server_alive(void*);

constexpr ikeapi_callbacks cbs = {.version = "2.8.1",
                                  .server_died = cb_server_died,
                                  .server_alive = cb_server_alive,
                                  .xauth_complete = cb_xauth_complete,
                                  .user_query = cb_user_query,
                                  .user_changed = cb_user_changed,
                                  .cfgmode_complete = cb_cfgmode_complete};

void cb_server_died(void*) {
  for (ipsecassoc* a = assoclist; a; a = a->next)
    WRITE_ONCE(a->state, u8(a->state & ~(IPSECASSOC_S_SAREQUESTED | IPSECASSOC_S_VALID)));
}

void cb_server_alive(void*) {
  for (ipsecassoc* a = assoclist; a; a = a->next)
    if ((a->state & IPSECASSOC_S_ENABLED) && a->tunnel_kind == 1 && client) my_ikeapi_add(client, a);
}

bool all_zero(const u8* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Family 2 in mapped form (all zero for 0.0.0.0); others as they stand.
void store_endpoint(u8* to, const cmdbuf_inaddr* a) {
  memset(to, 0, 16);
  if (!a) return;
  if (a->family == 2) {
    if (all_zero(a->addr, 4)) return;
    to[10] = to[11] = 0xFF;
    memcpy(to + 12, a->addr, 4);
  } else {
    memcpy(to, a->addr, 16);
  }
}

bool mapped4(const u8* a) {
  static const u8 kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, kPrefix, 12) == 0;
}

datapipe* pipe_of(const ipsecassoc* a) { return a->module ? a->module->dp : nullptr; }

bool listed(const ipsecassoc* a) {
  for (const ipsecassoc* x = assoclist; x; x = x->next)
    if (x == a) return true;
  return false;
}

bool is_ipsec(const ipsecassoc* a) { return a->tunnel_kind == 1; }

void bridge_deleted(ipsecassoc* a) { knolt_ipsecbridge_assoc_deleted(a); }

void copy_name(char* to, const char* text) {
  const size_t n = text ? strnlen(text, IPSECASSOC_NAMELEN - 1) : 0;
  if (n) memcpy(to, text, n);
  to[n] = 0;
}

// The router's outer address from the pipe that carries the VPN pipe's
// traffic: IPv6 towards a peer that is not an IPv4 address, else the IPsec
// send address. False when there is none.
bool local_from_outer(datapipe* dp, ipsecassoc* a) {
  datapipe* outer = ipsec_outerdatapipe_get_by_pipe(dp);
  if (!outer) return false;
  u8 ep[16] = {};
  if (!mapped4(a->remote_endpoint) && outer->ipv6chain.connstatus == DP_CONN_CONNECTED) {
    dp_get_ipv6_gua(outer, ep, nullptr);
  } else if (outer->ipv4chain.connstatus == DP_CONN_CONNECTED) {
    const be32 v = ipsec_get_snd_addr(outer);
    if (v != be32{}) {
      ep[10] = ep[11] = 0xFF;
      memcpy(ep + 12, &v, 4);
    }
  }
  if (all_zero(ep, 16)) return false;
  memcpy(a->local_endpoint, ep, 16);
  return true;
}

// The daemon's delete and the IPsec modules', for a bound association.
void unbind(ipsecassoc* a) {
  datapipe* dp = pipe_of(a);
  if (!dp) return;
  if (is_ipsec(a) && client) ikeapi_delete(client, a->name);
  ipsec_del_assoc(dp, a);
}

}  // namespace

namespace {

template <typename T>
void free_list(T** head) {
  T* l = *head;
  *head = nullptr;
  while (l) {
    T* n = l->next;
    dpenv_free(l);
    l = n;
  }
}

}  // namespace

void ipsecassoc_allowedclients_free(vpn_client_net** head) { free_list(head); }
void ipsecassoc_exclude_protocols_free(vpn_excluded_protocol** head) { free_list(head); }

// The SA and failure events come with the IPsec modules; until then only
// the bridge's deletion notice has work to do.
const ipsecassoc_callbacks ipsecassoc_cbs = {};
const ipsecassoc_callbacks ipsecassoc_ipsecbridge_cbs = {nullptr, nullptr, bridge_deleted, nullptr,
                                                         nullptr, nullptr, nullptr};

ipsecassoc* ipsecassoc_create(const char* name, const cmdbuf_inaddr* local, be32 local_inner4,
                              const u8* local_inner6, const cmdbuf_inaddr* remote, be32 remote_inner4,
                              const u8* remote_inner6, u32 flags, ipaccessset* set, vpn_client_net* allowed,
                              vpn_excluded_protocol* excluded) {
  auto* a = static_cast<ipsecassoc*>(dpenv_malloc0(sizeof(ipsecassoc)));
  if (!a) return nullptr;
  copy_name(a->name, name);
  store_endpoint(a->local_endpoint, local);
  store_endpoint(a->remote_endpoint, remote);
  a->local_inner4 = local_inner4;
  a->remote_inner4 = remote_inner4;
  if (local_inner6) memcpy(a->local_inner6, local_inner6, 16);
  if (remote_inner6) memcpy(a->remote_inner6, remote_inner6, 16);
  a->flags = flags;
  a->set = set;
  a->allowed_clients = allowed;
  a->excluded_protocols = excluded;
  return a;
}

int ipsecassoc_add(datapipe* dp, ipsecassoc* a) {
  // The endpoints are complete before the record is bound: the packet
  // paths read them without a lock from then on.
  if (all_zero(a->remote_endpoint, 16)) a->state |= IPSECASSOC_S_DYNREMOTEIP;
  bool has_local = true;
  if (all_zero(a->local_endpoint, 16)) {
    a->state |= IPSECASSOC_S_DYNLOCALIP;
    has_local = local_from_outer(dp, a);
  }
  if (int r = ipsec_add_assoc(dp, a)) return r;
  ipsecassoc** tail = &assoclist;
  while (*tail) tail = &(*tail)->next;
  rcu_assign_pointer(*tail, a);
  if (!has_local || vpndisabled) {
    a->state &= u8(~IPSECASSOC_S_ENABLED);
    return 0;
  }
  // Enabled whatever the daemon answers: it is registered again when the
  // daemon reports back alive.
  if (is_ipsec(a) && client) my_ikeapi_add(client, a);
  a->state |= IPSECASSOC_S_ENABLED;
  return 0;
}

int ipsecassoc_destroy(ipsecassoc* a) {
  for (ipsecassoc** l = &assoclist; *l; l = &(*l)->next)
    if (*l == a) {
      rcu_assign_pointer(*l, a->next);
      break;
    }
  // The daemon first: it may still negotiate with SAs the modules drop.
  unbind(a);
  if (a->cbs && a->cbs->deleted) a->cbs->deleted(a);
  // A packet path may still be looking at the record, its rules and lists.
  synchronize_net();
  if (a->set) ipaccess_destroy_set(a->set);
  ipsecassoc_allowedclients_free(&a->forbidden_clients);
  ipsecassoc_allowedclients_free(&a->allowed_clients);
  ipsecassoc_exclude_protocols_free(&a->excluded_protocols);
  dpenv_free(a);
  return 0;
}

ipsecassoc* find_assoc(const char* name) {
  if (!name) return nullptr;
  for (ipsecassoc* a = assoclist; a; a = a->next)
    if (strncmp(a->name, name, IPSECASSOC_NAMELEN) == 0) return a;
  return nullptr;
}

ipsecassoc* ipsecassoc_next(ipsecassoc* prev) { return prev ? prev->next : assoclist; }

int ipsecassoc_delete(const char* name) {
  ipsecassoc* a = find_assoc(name);
  if (!a) {
    ipsecassoc_send_event(IPSECASSOC_EV_DELETED, name);
    return -1;
  }
  return ipsecassoc_destroy(a);
}

void ipsecassoc_deleteall(u32 kind, int notify) {
  // One record for every notice; without it the associations go unnoticed.
  u8* rec = notify ? static_cast<u8*>(kzalloc(KMODCMD_WRITEBUF, GFP_KERNEL)) : nullptr;
  ipsecassoc** l = &assoclist;
  while (ipsecassoc* a = *l) {
    if (kind && a->tunnel_kind != kind) {
      l = &a->next;
      continue;
    }
    if (rec) {
      memset(rec, 0, KMODCMD_WRITEBUF);
      rec[KMODCMD_OFF_CODE] = 'I';
      cmdbuf_writer w{rec + KMODCMD_HDRLEN, CMDBUF_EVENT_ROOM, 0};
      cmdbuf_put_u32(&w, IPSECASSOC_EV_DELETED);
      cmdbuf_put_string(&w, a->name);
      put_be32(rec + KMODCMD_OFF_LENGTH, w.used);
      kvpndcmd_send(reinterpret_cast<const kmodcmd_record*>(rec));
    }
    ipsecassoc_destroy(a);
  }
  kfree(rec);
}

int ipsecassoc_init(const char* name, const void* accounting) {
  if (client) return 0;
  global_callbacks = accounting;
  client = ikeapi_generic_register(name, &cbs, nullptr, kvpnd_send_ikeapi, nullptr, nullptr);
  return client ? 0 : -1;
}

void ipsecassoc_exit() {
  ipsecassoc_destroy_all();
  if (client) ikeapi_generic_unregister(client);
  client = nullptr;
  ip6addrlist_free(&dns6);
}

ikeapi_client* ipsecassoc_client() { return client; }

int kvpnd_send_ikeapi(void*, const cmdbuf* buf) {
  return kvpndcmd_send_cmdbuf('A', reinterpret_cast<const kmodcmd_cmdbuf*>(buf));
}

int knolt_ikeapi_cmd(const void* buf, u32 len) { return client ? ikeapi_handle_reply(client, buf, len) : 0; }

void ipsecassoc_set_dnsservers_v6(const IP6ADDRLIST* list) {
  // No copy (also of an empty list): the old one stays.
  IP6ADDRLIST* copy = list ? ip6addrlist_copy(list) : nullptr;
  if (!copy) return;
  ip6addrlist_free(&dns6);
  dns6 = copy;
}

const IP6ADDRLIST* ipsecassoc_dnsservers_v6() { return dns6; }

void ipsecassoc_destroy_all() {
  while (assoclist) ipsecassoc_destroy(assoclist);
}

int ipsecassoc_enable(ipsecassoc* a) {
  if (!a || !listed(a) || all_zero(a->local_endpoint, 16) || vpndisabled) return -1;
  if (is_ipsec(a) && client) {
    // A peer that dials in comes from wherever it is next time.
    if (a->flags & IPSECASSOC_F_DIALIN) {
      memset(a->remote_endpoint, 0, 16);
      a->remote_port = 0;
    }
    if (a->state & IPSECASSOC_S_ENABLED) ikeapi_delete(client, a->name);
    my_ikeapi_add(client, a);
  }
  a->state |= IPSECASSOC_S_ENABLED;
  return 0;
}

int ipsecassoc_disable(ipsecassoc* a) {
  if (!a || !listed(a)) return -1;
  if ((a->state & IPSECASSOC_S_ENABLED) && is_ipsec(a) && client) ikeapi_delete(client, a->name);
  a->state &= u8(~IPSECASSOC_S_ENABLED);
  return 0;
}

int ipsecassoc_connect(ipsecassoc* a) {
  datapipe* dp = a && listed(a) ? pipe_of(a) : nullptr;
  return dp ? ipsec_connect_assoc(dp, a) : -1;
}

int ipsecassoc_disconnect(ipsecassoc* a) {
  datapipe* dp = a && listed(a) ? pipe_of(a) : nullptr;
  return dp ? ipsec_disconnect_assoc(dp, a) : -1;
}

int ipsecassoc_doconnect(const char* name) {
  ipsecassoc* a = find_assoc(name);
  return a ? ipsecassoc_connect(a) : -1;
}

int ipsecassoc_dodisconnect(const char* name) {
  ipsecassoc* a = find_assoc(name);
  return a ? ipsecassoc_disconnect(a) : -1;
}

int ipsecassoc_enable_all() {
  vpndisabled = 0;
  int n = 0;
  for (ipsecassoc* a = assoclist; a; a = a->next)
    if (a->module && !(a->state & IPSECASSOC_S_ENABLED) && ipsecassoc_enable(a) == 0) n++;
  return n;
}

int ipsecassoc_disable_all() {
  vpndisabled = 1;
  int n = 0;
  for (ipsecassoc* a = assoclist; a; a = a->next)
    if (a->module && (a->state & IPSECASSOC_S_ENABLED) && ipsecassoc_disable(a) == 0) n++;
  return n;
}

int ipsecassoc_walk_ipsecassocs(int (*fn)(ipsecassoc* a, void* x, void* y, void* z), void* x, void* y, void* z) {
  for (ipsecassoc* a = assoclist; a; a = a->next)
    if (int r = fn(a, x, y, z)) return r;
  return 0;
}

void ipsec_assoc_set_visiblename(ipsecassoc* a, const char* text) { copy_name(a->visiblename, text); }

void ipsecassoc_set_callbacks(ipsecassoc* a, const ipsecassoc_callbacks* table, unsigned long arg) {
  a->cbs = table;
  a->cbarg = arg;
}

void ipsecassoc_set_forbidden_clients(ipsecassoc* a, vpn_client_net* list) {
  vpn_client_net* old = a->forbidden_clients;
  WRITE_ONCE(a->forbidden_clients, list);
  // The routing decision may still walk the old list.
  if (old) {
    synchronize_net();
    ipsecassoc_allowedclients_free(&old);
  }
}

void ipsecassoc_connections_count_types(const vpnconnection* conns, u32* ipsec, u32* wireguard) {
  u32 n4 = 0, nwg = 0;
  for (const vpnconnection* c = conns; c; c = c->next) {
    if (c->conn_type >= 1 && c->conn_type <= 3) n4++;
    else if (c->conn_type == 4) nwg++;
  }
  if (ipsec) *ipsec = n4;
  if (wireguard) *wireguard = nwg;
}

int ipsecassoc_vpn_disabled() { return vpndisabled; }

void ipsecassoc_set_dnsserver(be32 first, be32 second) {
  dnsservers[0] = first;
  dnsservers[1] = second;
}

void ipsecassoc_set_endpoint(const char* name, u8 flag, u32 family, const u8* addr, u16 port) {
  ipsecassoc* a = find_assoc(name);
  if (!a || !addr) return;
  if (family == 2 && memcmp(a->remote_endpoint + 12, addr, 4) != 0) {
    cmdbuf_inaddr in{2, {}};
    memcpy(in.addr, addr, 4);
    store_endpoint(a->remote_endpoint, &in);
  } else if (family == 10 && memcmp(a->remote_endpoint, addr, 16) != 0) {
    memcpy(a->remote_endpoint, addr, 16);
  }
  if (a->remote_port != port) a->remote_port = port;
  if (a->endpoint_flag != flag) a->endpoint_flag = flag;
}

void ipsecassoc_reset_endpoint(const char* name) {
  if (!name) return;
  for (ipsecassoc* a = assoclist; a; a = a->next) {
    if (!a->module || strncmp(a->name, name, IPSECASSOC_NAMELEN) != 0) continue;
    if (all_zero(a->remote_endpoint, 16) && !a->remote_port) continue;
    memset(a->remote_endpoint, 0, 16);
    a->remote_port = 0;
    return;
  }
}

int ipsecassoc_offer_to_bridge(ipsecassoc* a) {
  const int r = knolt_ipsecbridge_attach(a);
  if (r == 0) a->cbs = &ipsecassoc_ipsecbridge_cbs;
  else if (r == 1) a->cbs = &ipsecassoc_cbs;
  return r;
}

namespace {

// Command 0: every element is read before anything is built. The command
// names no tunnel kind, so the IPsec modules refuse to bind what it
// describes and it fails as a whole.
int cmd_add(cmdbuf_reader* r) {
  char name[64];
  cmdbuf_inaddr local, remote, linner, rinner;
  u32 flags, nrules;
  if (cmdbuf_get_string64(r, name) || cmdbuf_get_inaddr(r, &local) || cmdbuf_get_inaddr(r, &linner) ||
      linner.family != 2 || cmdbuf_get_inaddr(r, &remote) || cmdbuf_get_inaddr(r, &rinner) ||
      rinner.family != 2 || cmdbuf_get_u32(r, CMDBUF_T_U32, &flags) || cmdbuf_get_u32(r, CMDBUF_T_U32, &nrules))
    return -1;
  for (s32 k = 0; k < s32(nrules); k++) {
    const u8* rule;
    u32 len;
    if (cmdbuf_get_block(r, &rule, &len)) return -1;
  }
  dslinterface* i = dslinterface_get_by_name("tez-ipsec");
  datapipe* dp = i ? dslinterface_get_pipe(i) : nullptr;
  if (!dp) return -1;
  ipaccessset* set = ipaccess_create_set(name, 2, 0, 0);
  if (!set) return -1;
  be32 li, ri;
  memcpy(&li, linner.addr, 4);
  memcpy(&ri, rinner.addr, 4);
  ipsecassoc* a = ipsecassoc_create(name, &local, li, nullptr, &remote, ri, nullptr, flags, set, nullptr, nullptr);
  if (!a) {
    ipaccess_destroy_set(set);
    return -1;
  }
  if (ipsecassoc_add(dp, a)) {
    ipsecassoc_destroy(a);
    return -1;
  }
  a->cbs = &ipsecassoc_cbs;
  return 0;
}

}  // namespace

int knolt_ipsecassoc_cmd(const void* buf, u32 len) {
  cmdbuf_reader r;
  u32 cmd;
  if (!cmdbuf_reader_init(&r, buf, len) || cmdbuf_get_u32(&r, CMDBUF_T_U32, &cmd)) return -1;
  if (cmd == 0) return cmd_add(&r);
  if (cmd == 2) {
    ipsecassoc_deleteall(1, 1);
    return 0;
  }
  char name[64];
  if (cmd > 4 || cmdbuf_get_string64(&r, name)) return -1;
  if (cmd == 1) ipsecassoc_delete(name);
  else if (cmd == 3) ipsecassoc_doconnect(name);
  else ipsecassoc_dodisconnect(name);
  return 0;
}
