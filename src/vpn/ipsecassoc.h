// VPN associations, the IKE API client and the IPsec send path: what the
// module core calls.
#pragma once

#include "platform/skbuff.h"
#include "platform/types.h"
#include "vpn/cmdbuf.h"

struct datapipe;
struct ipsecassoc;
struct vpnglobal;
struct vpnconnection;
struct IP6ADDRLIST;
struct ipaccessset;
struct client_access_rule;
struct dpmod;
struct ipsecsa;
struct cmdbuf_inaddr;
struct ikeapi_client;

#define IPSECASSOC_NAMELEN 64

// Connection flags.
#define IPSECASSOC_F_IPSEC 0x00001u
#define IPSECASSOC_F_DIALIN 0x00002u
#define IPSECASSOC_F_USER 0x00004u
#define IPSECASSOC_F_NEGOTIATE_AT_ONCE 0x00040u
#define IPSECASSOC_F_REJECT_UNENCRYPTED 0x00080u
#define IPSECASSOC_F_RENEW_EARLY 0x00100u
#define IPSECASSOC_F_NO_NETBIOS_FILTER 0x04000u
#define IPSECASSOC_F_KEEP_UP 0x40000u

// State bits.
#define IPSECASSOC_S_DYNREMOTEIP 0x08u
#define IPSECASSOC_S_DYNLOCALIP 0x10u
#define IPSECASSOC_S_SAREQUESTED 0x20u
#define IPSECASSOC_S_ENABLED 0x40u
#define IPSECASSOC_S_VALID 0x80u

// What an association reports of itself, slot by slot; an absent slot is
// skipped.
struct ipsecassoc_callbacks {
  void (*first_sa_added)(ipsecassoc* a);
  void (*last_sa_deleted)(ipsecassoc* a, u32 reason);
  void (*deleted)(ipsecassoc* a);
  void (*changed)(ipsecassoc* a);
  void (*failed)(ipsecassoc* a, u32 code, const char* text);
  void (*sa_added)(ipsecassoc* a, ipsecsa* sa, u32 nat, u32 in_spi, u32 out_spi);
  void (*sa_deleted)(ipsecassoc* a, u32 in_spi, u32 out_spi);
};
// Ordinary associations, and those an IPsec bridge sends into: the bridge's
// table tells the bridge when its association goes.
extern const ipsecassoc_callbacks ipsecassoc_cbs;
extern const ipsecassoc_callbacks ipsecassoc_ipsecbridge_cbs;

// One entry of an allowed or forbidden client list.
struct vpn_client_net {
  vpn_client_net* next;
  be32 addr;  // family 2
  be32 mask;
  u8 addr6[16];  // family 10
  u8 plen6;
  u8 family;
};
// One protocol an association leaves out of its tunnel.
#define VPN_EXCLUDE_VOIP 1u
struct vpn_excluded_protocol {
  vpn_excluded_protocol* next;
  u32 protocol;
};
// Take the list from its head (leaving it empty) and free every entry.
void ipsecassoc_allowedclients_free(vpn_client_net** head);
void ipsecassoc_exclude_protocols_free(vpn_excluded_protocol** head);

typedef void (*ipsecassoc_rxfunc)(ipsecassoc* assoc, void* ctx, sk_buff* skb);

// One VPN connection as the VPN daemon configured it. Endpoints are IPv6
// or IPv4 in mapped form; all zero: taken from the pipe (local) or learned
// (remote). Packet paths read the records without a lock: a record is
// unlinked, and freed only a grace period later.
struct ipsecassoc {
  ipsecassoc* next;
  char name[IPSECASSOC_NAMELEN];
  char visiblename[IPSECASSOC_NAMELEN];
  u8 local_endpoint[16];
  u16 local_port;
  be32 local_inner4;
  u8 local_inner6[16];
  u8 remote_endpoint[16];
  u16 remote_port;
  be32 remote_inner4;
  u8 remote_inner6[16];
  u32 flags;
  u8 state;
  ipaccessset* set;
  vpn_client_net* allowed_clients;  // empty: every client
  vpn_client_net* forbidden_clients;
  vpn_excluded_protocol* excluded_protocols;
  const ipsecassoc_callbacks* cbs;
  unsigned long cbarg;
  const vpnconnection* config;
  dpmod* module;  // the IPsec instance of the VPN pipe; null: in no pipe
  u32 tunnel_kind;  // 1 IPsec, 2 WireGuard
  u32 tunnel_type;
  u8 endpoint_flag;
  ipsecassoc_rxfunc rxfunc;  // set for IPsec-bridge associations
  void* rxarg;
};

// Takes over the set and the two lists; null without memory (the caller
// keeps them).
ipsecassoc* ipsecassoc_create(const char* name, const cmdbuf_inaddr* local, be32 local_inner4,
                              const u8* local_inner6, const cmdbuf_inaddr* remote, be32 remote_inner4,
                              const u8* remote_inner6, u32 flags, ipaccessset* set, vpn_client_net* allowed,
                              vpn_excluded_protocol* excluded);
// Binds it to the pipe's IPsec instance and lists it: 0, or the negative
// result of the binding (nothing listed; the caller destroys it).
int ipsecassoc_add(datapipe* dp, ipsecassoc* a);
int ipsecassoc_destroy(ipsecassoc* a);
void ipsecassoc_destroy_all();
// 0, or -1 (no such name; the daemon is told of the deletion all the same).
int ipsecassoc_delete(const char* name);
ipsecassoc* find_assoc(const char* name);
// 0, or -1: not listed, no local endpoint, or the layer is disabled.
int ipsecassoc_enable(ipsecassoc* a);
// 0, or -1 when not listed.
int ipsecassoc_disable(ipsecassoc* a);
// -1 when not listed or not bound, else the IPsec modules' answer.
int ipsecassoc_connect(ipsecassoc* a);
int ipsecassoc_disconnect(ipsecassoc* a);
int ipsecassoc_doconnect(const char* name);
int ipsecassoc_dodisconnect(const char* name);
// The associations in list order (first: null).
ipsecassoc* ipsecassoc_next(ipsecassoc* prev);
// Hands an IPsec association to the IPsec bridges: 0 a bridge takes it (and
// its decrypted packets), 1 none does; a negative answer: destroy it.
int ipsecassoc_offer_to_bridge(ipsecassoc* a);
// Calls `fn` for each association in order until one answers non-zero:
// that answer, or 0.
int ipsecassoc_walk_ipsecassocs(int (*fn)(ipsecassoc* a, void* x, void* y, void* z), void* x, void* y, void* z);
void ipsec_assoc_set_visiblename(ipsecassoc* a, const char* text);
void ipsecassoc_set_callbacks(ipsecassoc* a, const ipsecassoc_callbacks* cbs, unsigned long arg);
// Takes over the list; the old one is freed.
void ipsecassoc_set_forbidden_clients(ipsecassoc* a, vpn_client_net* list);

// Event records of class 'I' to the VPN daemon (queued on minor 0 of the
// kvpnd device): the event number, the name (cut at 63 characters), then
// the event's elements; what does not fit in the record is left out. A
// record that cannot be allocated is not sent. Callable from any context.
enum ipsecassoc_event_code : u32 {
  IPSECASSOC_EV_ADDED = 0,
  IPSECASSOC_EV_DELETED = 1,
  IPSECASSOC_EV_FIRST_SA = 2,
  IPSECASSOC_EV_LAST_SA = 3,
  IPSECASSOC_EV_CREATE_SA = 4,
  IPSECASSOC_EV_FAILED = 5,
  IPSECASSOC_EV_SA_ADDED = 6,
  IPSECASSOC_EV_SA_DELETED = 7,
  IPSECASSOC_EV_CFGMODE = 8,
};
// Events 0, 1, 2 and 4: the number and the name.
void ipsecassoc_send_event(u32 event, const char* name);
void ipsecassoc_send_event_last_sa(const char* name, u32 reason);
// `text` null: the empty string in place of "IKE-Error 0x..".
void ipsecassoc_send_event_failed(const char* name, u32 code, const char* text);
void ipsecassoc_send_event_sa_added(const ipsecassoc* a, u32 nat, u32 in_spi, u32 out_spi);
void ipsecassoc_send_event_sa_deleted(const ipsecassoc* a, u32 in_spi, u32 out_spi);
// An address not given is left out.
void ipsecassoc_send_event_cfgmode(const char* name, const cmdbuf_inaddr* first, const cmdbuf_inaddr* second);
// An event record being built: the record (KMODCMD_WRITEBUF bytes) and a
// writer over its payload, which starts with the number and the name.
struct ipsecassoc_event {
  u8* rec;
  cmdbuf_writer w;
};
bool ipsecassoc_event_begin(ipsecassoc_event* e, u32 event, const char* name);
// Stores the used length, queues the record and frees it.
void ipsecassoc_event_send(ipsecassoc_event* e);

// Registration with the IKE daemon and SA requests.
struct connipid;
// An IKE identity: its type, its bytes (`data` points into `bytes` or at a
// text of the configuration) and their number.
struct isakmpid {
  u32 type;
  const u8* data;
  u32 len;
  u8 bytes[32];
};
// A configured identity as the IKE daemon's: 0, or -1 for a type that has
// none (0, 10, above 11) or a missing text.
int ipid2isakmpid(const connipid* id, isakmpid* out);
// The add request for an IPsec association: the result of the request, or
// -1 (no identity; nothing sent, the valid bit unchanged).
int my_ikeapi_add(ikeapi_client* c, ipsecassoc* a);
// 0 sent; 102 not confirmed by the daemon; 1 no client; else the request's
// result.
u32 ipsecassoc_create_sa(ipsecassoc* a);
void ipsecassoc_delete_sa(ipsecassoc* a, u32 said, u32 dirbits, u32 reason);
void ipsecassoc_dpd_trigger_check(ipsecassoc* a);
void ipsecassoc_nat_t_portchanged(ipsecassoc* a, const u8 peer[16], u16 port);
void ipsecassoc_notify_negotiation_start(ipsecassoc* a);
// Access rules of a connection: IPsec access-list texts (IPv4 only), or
// WireGuard's allowed IPs; 0, or -1 where appending stopped.
int ipsec_ipaccessset_append_rules(const vpnconnection* c, ipaccessset* set);
int wireguard_ipaccessset_append_rules(const vpnconnection* c, ipaccessset* set);

// Registers the IKE API client once (0, or -1 when registration failed);
// the exit destroys every association and unregisters it.
int ipsecassoc_init(const char* client, const void* accounting);
void ipsecassoc_exit();
// The registered client, or null.
ikeapi_client* ipsecassoc_client();
// Hands an IKE API request to the kvpnd device as an 'A' record.
struct cmdbuf;
int kvpnd_send_ikeapi(void* ctx, const cmdbuf* buf);
void ipsecassoc_deleteall(u32 kind, int notify);
int ipsecassoc_enable_all();
int ipsecassoc_disable_all();
int ipsecassoc_vpn_disabled();
void ipsecassoc_set_killswitch(u8 active, u32 vpnproto, u32 tunneltype);
int ipsecassoc_killswitch_is_active();
u32 ipsecassoc_get_killswitch_vpnproto();
u32 ipsecassoc_get_killswitch_vpntunneltype();
void ipsecassoc_set_dnsserver(be32 first, be32 second);
// Replaces the list with a copy; keeps the old one when copying fails.
void ipsecassoc_set_dnsservers_v6(const IP6ADDRLIST* list);
const IP6ADDRLIST* ipsecassoc_dnsservers_v6();
// Connections of conn_type 1 to 3 (IPsec) and 4 (WireGuard).
void ipsecassoc_connections_count_types(const vpnconnection* conns, u32* ipsec, u32* wireguard);
void ipsecassoc_set_endpoint(const char* name, u8 flag, u32 family, const u8* addr, u16 port);
void ipsecassoc_reset_endpoint(const char* name);
int ipsecassoc_vpnconnections_add_to_pipe(datapipe* dp, u32 kind, const vpnglobal* glob, const vpnconnection* conns,
                                          const client_access_rule* client_rules);
// An 'A' record to the client: 0 when none is registered.
int knolt_ikeapi_cmd(const void* buf, u32 len);
int knolt_ipsecassoc_cmd(const void* buf, u32 len);

// The IPsec modules' side of an association.
int ipsec_add_assoc(datapipe* dp, ipsecassoc* a);
int ipsec_del_assoc(datapipe* dp, ipsecassoc* a);
int ipsec_connect_assoc(datapipe* dp, ipsecassoc* a);
int ipsec_disconnect_assoc(datapipe* dp, ipsecassoc* a);
// The packets of an association that wait for its send SA, oldest first.
u32 ipsec_assoc_queue_len(const ipsecassoc* a);
const sk_buff* ipsec_assoc_queue_at(const ipsecassoc* a, u32 index);
// Hands a decrypted packet to the association's receive function (freed
// when it has none): the end of the IPsec receive path.
void ipsec_assoc_deliver(ipsecassoc* a, sk_buff* skb);

int dp_ipsec_send_packet(ipsecassoc* assoc, sk_buff* skb);
void dp_ipsec_set_rxfunc(ipsecassoc* assoc, ipsecassoc_rxfunc fn, void* ctx);
int dp_ipsec_tcpconn_is_vpn_routed(datapipe* dp, be32 saddr, be32 daddr, u16 sport, u16 dport);
int dp_ipsec_tcpconn_is_vpn_routed_v6(datapipe* dp, const u8* saddr, const u8* daddr, u16 sport, u16 dport);

// The VPN decision for an outgoing packet: 0 normal, 1 into the IPsec VPN,
// 2 into the WireGuard VPN, 4 drop. `ports` may be null.
struct dp_ports;
int packet_vpninfo_find(datapipe* dp, sk_buff* skb, const dp_ports* ports, void* ipsecctx);
// The VPN connection whose association rules match an IPv4 packet before
// NAT, or null.
struct dpmod;
struct ipfragid;
const vpnconnection* ipsec_matching_connection_premasq(dpmod* mod, sk_buff* skb, const ipfragid* frag);

// What the stand-ins answer (tests set them).
struct ipsecassoc_standin_answers {
  int vpn_routed;
  int vpn_decision;                   // of packet_vpninfo_find
  const vpnconnection* premasq_conn;  // of ipsec_matching_connection_premasq
};
extern ipsecassoc_standin_answers ipsecassoc_answers;
