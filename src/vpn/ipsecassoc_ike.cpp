// Registration of IPsec associations with the IKE daemon, from the
// association and the connection it was built from, and the small requests
// the IPsec modules make for an association (SAs, dead-peer checks, NAT-T
// port changes). The requests are made from the packet paths and timers
// too: they read the association and the client unlocked and build their
// buffers without sleeping.
#include <cstring>

#include "config/schemas/vpncfg.h"
#include "datapipe/datapipe.h"
#include "rules/ipaccess.h"
#include "support/stringlist.h"
#include "vpn/ikeapi.h"
#include "vpn/ipsecassoc.h"

namespace {

bool all_zero(const u8* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// An all-zero endpoint is not the mapped form either, so my_ikeapi_add sorts it out with all_zero
// first; to_inaddr would otherwise report an unset endpoint as the IPv6 address ::.
bool mapped4(const u8* a) {
  static const u8 kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, kPrefix, 12) == 0;
}

// An endpoint as an address with family: 2 for the mapped form, else 10.
cmdbuf_inaddr to_inaddr(const u8* ep) {
  cmdbuf_inaddr in{};
  if (mapped4(ep)) {
    in.family = 2;
    memcpy(in.addr, ep + 12, 4);
  } else {
    in.family = 10;
    memcpy(in.addr, ep, 16);
  }
  return in;
}

// The bytes are copied into the identity itself, so `p` may be a local buffer of the caller. `len`
// must not pass the 32 bytes of `bytes`; the longest caller, an IPv6 range, uses them all. `data`
// points into this very object, so a copied isakmpid would still refer to the first one.
void set_bytes(isakmpid* out, u32 type, const void* p, u32 len) {
  out->type = type;
  memcpy(out->bytes, p, len);
  out->data = out->bytes;
  out->len = len;
}

void set_ipv4(isakmpid* out, be32 addr) { set_bytes(out, 1, &addr, 4); }

// Borrows the text instead of copying it, so the configuration must outlive the identity. The
// length counts the final NUL: "peer" gives 5.
void set_text(isakmpid* out, u32 type, const char* text) {
  out->type = type;
  out->data = reinterpret_cast<const u8*>(text);
  out->len = u32(strlen(text) + 1);
}

// Type 1 or 5 from an address; false without one.
bool from_address(const cmdbuf_inaddr* a, isakmpid* out) {
  if (!a) return false;
  if (a->family == 2)
    set_bytes(out, 1, a->addr, 4);
  else
    set_bytes(out, 5, a->addr, 16);
  return true;
}

// The first IPv4 access-list text that parses, as a phase-2 identity of
// its source or destination: a subnet, or one address under an all-ones
// mask.
bool from_accesslist(const vpnconnection* c, bool source, isakmpid* out) {
  for (const STRINGLIST* l = c->accesslist; l; l = l->next) {
    // A colon marks an IPv6 rule, which cannot give an IPv4 identity.
    if (!l->string || strchr(l->string, ':')) continue;
    ipaccessrule* r = ipaccess_alloc_rule();
    if (!r) return false;
    const bool parsed = ipaccess_parse(r, l->string) == 0;
    u8 b[8];
    put_be32(b, source ? r->src : r->dst);
    put_be32(b + 4, source ? r->srcmask : r->dstmask);
    ipaccess_destroy_rule(r);
    if (!parsed) continue;
    if (get_be32(b + 4) == 0xFFFFFFFFu)
      set_bytes(out, 1, b, 4);
    else
      set_bytes(out, 4, b, 8);
    return true;
  }
  return false;
}

be32 ipv4_part(const cmdbuf_inaddr* a) {
  be32 v{};
  if (a && a->family == 2) memcpy(&v, a->addr, 4);
  return v;
}

// The bits add up from the connection's options. With conn_type 1, no virtual IPv4 address and no
// option set, the result is 0x000001 | 0x001010 = 0x1011, which is 4113 in the request.
u32 request_flags(const vpnconnection* c) {
  u32 f = 0x000001;
  if (c->use_xauth && c->xauth) f |= 0x000008;
  if (c->use_cfgmode) f |= 0x000010;
  if (c->conn_type == 1 && c->local_virtualip_v4 == be32{}) f |= 0x001010;
  if (c->use_nat_t) f |= 0x008000;
  if (c->always_renew) f |= 0x040000;
  if (c->cert_do_server_auth) f |= 0x080000;
  if (c->use_ikev2) f |= 0x400000;
  if (c->conn_type == 2) f |= 0x000026;
  return f;
}

// Only the pointer is passed on, so `id` has to stay alive until the request has been built.
ikeapi_identity as_api(const isakmpid& id) { return ikeapi_identity{id.type, id.data, id.len}; }

bool valid(const ipsecassoc* a) { return READ_ONCE(a->state) & IPSECASSOC_S_VALID; }

// The new byte is computed first and stored in one write, because valid() reads the state without
// a lock.
void set_valid(ipsecassoc* a, bool on) {
  const u8 s = a->state;
  WRITE_ONCE(a->state, on ? u8(s | IPSECASSOC_S_VALID) : u8(s & ~IPSECASSOC_S_VALID));
}

}  // namespace

int ipid2isakmpid(const connipid* id, isakmpid* out) {
  switch (id->type) {
    case 1:
      set_bytes(out, 1, &id->ipaddr, 4);
      return 0;
    case 2:
    case 3:
    case 11: {
      const char* t = id->type == 2 ? id->fqdn : id->type == 3 ? id->user_fqdn : id->key_id;
      if (!t) return -1;
      set_text(out, u32(id->type), t);
      return 0;
    }
    case 4:
      set_bytes(out, 4, &id->ipnet, 8);
      return 0;
    case 5:
      set_bytes(out, 5, id->ip6addr, 16);
      return 0;
    case 6: {
      u8 b[20];
      // The prefix length follows the address as a 32-bit number in network order, which makes 16
      // + 4 = 20 bytes.
      memcpy(b, id->ip6net.ip6addr, 16);
      put_be32(b + 16, id->ip6net.prefixlen);
      set_bytes(out, 6, b, 20);
      return 0;
    }
    case 7:
      set_bytes(out, 7, &id->iprange, 8);
      return 0;
    case 8:
      set_bytes(out, 8, &id->ip6range, 32);
      return 0;
    case 9:
      // This type carries no data, so a null pointer with length 0 is a valid result here and not
      // an error.
      out->type = 9;
      out->data = nullptr;
      out->len = 0;
      return 0;
    default:
      return -1;
  }
}

int my_ikeapi_add(ikeapi_client* c, ipsecassoc* a) {
  const vpnconnection* cfg = a->config;
  // Every return of -1 in this function comes before the request and before set_valid, so an
  // association that was registered earlier keeps its valid bit.
  if (!cfg) return -1;
  cmdbuf_inaddr local{}, remote{};
  const cmdbuf_inaddr* lp = nullptr;
  const cmdbuf_inaddr* rp;
  if (!all_zero(a->local_endpoint, 16)) {
    local = to_inaddr(a->local_endpoint);
    lp = &local;
  }
  // A peer still to be learned is 0.0.0.0: marked so when added, or
  // forgotten since (a dial-in association that was enabled again).
  if ((a->state & IPSECASSOC_S_DYNREMOTEIP) || all_zero(a->remote_endpoint, 16))
    remote = cmdbuf_inaddr{2, {}};
  else
    remote = to_inaddr(a->remote_endpoint);
  rp = &remote;
  isakmpid lid, rid, p2l, p2r;
  // A configured identity wins. Without one the local endpoint serves, and if that is unset too,
  // `lp` is null and no request can be made.
  if (cfg->localid.type != 0 ? ipid2isakmpid(&cfg->localid, &lid) != 0 : !from_address(lp, &lid)) return -1;
  const char* host = cfg->remotehostname ? cfg->remotehostname : "";
  if (cfg->remoteid.type != 0) {
    if (ipid2isakmpid(&cfg->remoteid, &rid)) return -1;
  } else if (host[0]) {
    set_text(&rid, 2, host);
  } else if (!from_address(rp, &rid)) {
    return -1;
  }
  if (cfg->phase2localid.type != 0) {
    if (ipid2isakmpid(&cfg->phase2localid, &p2l)) return -1;
  } else if (cfg->use_cfgmode) {
    set_ipv4(&p2l, be32{});
  } else if (cfg->local_virtualip_v4 != be32{}) {
    set_ipv4(&p2l, cfg->local_virtualip_v4);
  } else if (!from_accesslist(cfg, true, &p2l)) {
    set_ipv4(&p2l, ipv4_part(lp));
  }
  if (cfg->phase2remoteid.type != 0) {
    if (ipid2isakmpid(&cfg->phase2remoteid, &p2r)) return -1;
  } else if (!from_accesslist(cfg, false, &p2r)) {
    set_ipv4(&p2r, ipv4_part(rp));
  }
  cmdbuf_inaddr keepalive{2, {}};
  memcpy(keepalive.addr, &cfg->keepalive_ip, 4);
  const ikeapi_identity l = as_api(lid), r = as_api(rid), pl = as_api(p2l), pr = as_api(p2r);
  // `lp` may be null here when a configured local identity stands in for the missing endpoint. The
  // identities point into this stack frame and into the connection, and both last for the whole
  // call.
  const u32 res = ikeapi_add_ex(c, a->name, lp, &l, rp, host, &r, u32(cfg->mode), cfg->phase1ss, u32(cfg->keytype),
                                cfg->key, request_flags(cfg), &pl, &pr, cfg->phase2ss, &keepalive);
  // A failed request also clears a bit left by an earlier registration, so SA requests are refused
  // until an add succeeds again.
  set_valid(a, res == 0);
  return int(res);
}

u32 ipsecassoc_create_sa(ipsecassoc* a) {
  if (!valid(a)) {
    dpmod_errmsg(READ_ONCE(a->module), "VPN: %s: create_sa: not valid", a->name);
    return 102;
  }
  ikeapi_client* c = ipsecassoc_client();
  if (!c) {
    dpmod_errmsg(READ_ONCE(a->module), "VPN: %s: create_sa: not registered", a->name);
    return 1;
  }
  const u32 r = ikeapi_create_sa(c, a->name);
  // The VPN daemon hears of the SA request only once it has been sent; a failure is left to the
  // caller through the result.
  if (r == 0) ipsecassoc_send_event(IPSECASSOC_EV_CREATE_SA, a->name);
  return r;
}

void ipsecassoc_delete_sa(ipsecassoc* a, u32 said, u32 dirbits, u32 reason) {
  if (!valid(a)) {
    dpmod_errmsg(READ_ONCE(a->module), "VPN: %s: delete_sa: not valid", a->name);
    return;
  }
  // Reasons 1 to 12 are sent as their text, 9 for example as "Dead Peer Detection"; outside that
  // range the text is empty.
  if (ikeapi_client* c = ipsecassoc_client())
    ikeapi_delete_sa(c, a->name, said, dirbits, reason >= 1 && reason <= 12 ? ipsec_delete_reason2str(reason) : "");
}

void ipsecassoc_dpd_trigger_check(ipsecassoc* a) {
  if (!valid(a)) {
    dpmod_errmsg(READ_ONCE(a->module), "VPN: %s: dpd_trigger_check: not valid", a->name);
    return;
  }
  if (ikeapi_client* c = ipsecassoc_client()) ikeapi_dpd_trigger_check(c, a->name);
}

void ipsecassoc_nat_t_portchanged(ipsecassoc* a, const u8 peer[16], u16 port) {
  ikeapi_client* c = ipsecassoc_client();
  if (!c || !peer) return;
  const cmdbuf_inaddr in = to_inaddr(peer);
  ikeapi_nat_t_portchanged(c, a->name, &in, port);
}

void ipsecassoc_notify_negotiation_start(ipsecassoc*) {}
