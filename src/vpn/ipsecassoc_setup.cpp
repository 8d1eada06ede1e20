// One association per enabled connection of a loaded VPN configuration, on
// the IPsec pipe (kind 1) or the WireGuard pipe (kind 2), with its access
// rules; IPsec associations are offered to the IPsec bridges.
//
// The allowed and forbidden client lists and the excluded protocols are
// read only by the VPN routing decision and come with it.
#include <cstdio>
#include <cstring>

#include "config/schemas/vpncfg.h"
#include "datapipe/datapipe.h"
#include "datapipe/dphelper.h"
#include "rules/ipaccess.h"
#include "rules/ipproto.h"
#include "support/stringlist.h"
#include "vpn/cmdbuf.h"
#include "vpn/ipsecassoc.h"

namespace {

// conn_type to tunnel kind: 1 IPsec (out, user, lan), 2 WireGuard.
u32 kind_of(s32 type) { return type >= 1 && type <= 3 ? 1 : type == 4 ? 2 : 0; }

u32 flags_of(const vpnconnection* c) {
  if (c->conn_type == 4) return c->dont_filter_netbios ? 0x4000 : 0;
  u32 f = c->conn_type == 2 ? 0x7 : 0x1;
  if (c->reject_not_encrypted) f |= 0x80;
  if (c->dont_filter_netbios) f |= 0x4000;
  if (c->always_renew) f |= 0x40040;
  return f;
}

// One rule from its text, appended: 0 or -1 (nothing appended).
int append_text(ipaccessset* set, const char* text) {
  ipaccessrule* r = ipaccess_alloc_rule();
  if (!r) return -1;
  if (ipaccess_parse(r, text) != 0) {
    ipaccess_destroy_rule(r);
    return -1;
  }
  return ipaccess_add_rulestruct(set, r);
}

bool starts_dotted_quad(const char* t) {
  for (int part = 0; part < 4; part++) {
    if (*t < '0' || *t > '9') return false;
    while (*t >= '0' && *t <= '9') t++;
    if (part < 3 && *t++ != '.') return false;
  }
  return true;
}

}  // namespace

int ipsec_ipaccessset_append_rules(const vpnconnection* c, ipaccessset* set) {
  for (const STRINGLIST* l = c->accesslist; l; l = l->next) {
    if (!l->string || strchr(l->string, ':')) continue;
    if (append_text(set, l->string)) return -1;
  }
  return 0;
}

int wireguard_ipaccessset_append_rules(const vpnconnection* c, ipaccessset* set) {
  char text[128];
  for (const STRINGLIST* l = c->wg_allowed_ips; l; l = l->next) {
    const char* ip = l->string ? l->string : "";
    if (!strcmp(ip, "0.0.0.0/0")) {
      snprintf(text, sizeof text, "permit ip any 0.0.0.0 0.0.0.0");
    } else if (!strcmp(ip, "::/0")) {
      snprintf(text, sizeof text, "permit ip any ::/0");
    } else if (starts_dotted_quad(ip)) {
      be32 addr, mask;
      const char* end;
      if (parse_prefix(ip, &end, &addr, &mask)) return -1;
      snprintf(text, sizeof text, "permit ip any %s %s", ipaddr2str(addr), ipaddr2str(mask));
    } else {
      u8 addr[16];
      u32 plen;
      const char* end;
      if (parse_prefix6(ip, &end, addr, &plen)) return -1;
      snprintf(text, sizeof text, "permit ip any %s/%u", ip6addr2str(addr), plen);
    }
    if (append_text(set, text)) return -1;
  }
  return 0;
}

int ipsecassoc_vpnconnections_add_to_pipe(datapipe* dp, u32 kind, const vpnglobal* glob, const vpnconnection* conns,
                                          const client_access_rule*) {
  if (!dp) return 0;
  int added = 0;
  for (const vpnconnection* c = conns; c; c = c->next) {
    if (!c->enabled || kind_of(c->conn_type) != kind || !c->name || !c->name[0]) continue;
    cmdbuf_inaddr local{c->localip.family, {}}, remote{c->remoteip.family, {}};
    memcpy(local.addr, c->localip.addr, 16);
    memcpy(remote.addr, c->remoteip.addr, 16);
    // The daemon resolves the host name and sets the address later.
    if (c->remotehostname && c->remotehostname[0]) {
      remote = {2, {}};
      memset(remote.addr, 0xFF, 4);
    }
    ipaccessset* set = ipaccess_create_set(c->name, 2, 0, 0);
    if (!set) continue;
    if (kind == 2) {
      if (wireguard_ipaccessset_append_rules(c, set)) {
        ipaccess_destroy_set(set);
        continue;
      }
    } else {
      // A text that does not parse ends the list; what came before stays.
      ipsec_ipaccessset_append_rules(c, set);
    }
    ipaccess_optim_set(set);
    ipsecassoc* a = ipsecassoc_create(c->name, &local, c->local_virtualip_v4, c->local_virtualip_v6, &remote,
                                      c->remote_virtualip_v4, c->remote_virtualip_v6, flags_of(c), set, nullptr,
                                      nullptr);
    if (!a) {
      ipaccess_destroy_set(set);
      continue;
    }
    a->config = c;
    a->tunnel_kind = kind;
    a->tunnel_type = u32(c->tunnel_type);
    if (glob) a->local_port = glob->wg_listen_port;
    a->remote_port = c->wg_remoteport;
    if (ipsecassoc_add(dp, a)) {
      ipsecassoc_destroy(a);
      continue;
    }
    if (kind == 1) {
      if (ipsecassoc_offer_to_bridge(a) < 0) {
        ipsecassoc_destroy(a);
        continue;
      }
    } else {
      a->cbs = &ipsecassoc_cbs;
    }
    ipsecassoc_send_event(0, a->name);
    added++;
  }
  return added;
}
