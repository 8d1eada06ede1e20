// IPCP and IPV6CP of an interface: their configuration from the target,
// our requests, the peer's Naks and Rejects, the answers to the peer's
// requests, interface identifiers, the NCP events and the receive path.
#include <cstddef>
#include <cstring>

#include "ppp/ppplib_int.h"

namespace {

// Option 1 shares the case of option 3 in both directions below; our own requests use option 3 and
// not option 1.
#define IPCP_OPT_ADDRS 1
#define IPCP_OPT_ADDR 3
#define IPCP_OPT_DNS1 129
#define IPCP_OPT_DNS2 131
#define IPV6CP_OPT_IFACEID 1

// Tells a usable address, MAC or identifier from a placeholder: all zeros and all ones both fail.
// With n = 0 both flags stay true, so an empty range fails too.
bool valid_bytes(const u8* p, size_t n) {
  bool zero = true, ones = true;
  for (size_t i = 0; i < n; ++i) {
    zero = zero && p[i] == 0;
    ones = ones && p[i] == 0xFF;
  }
  return !zero && !ones;
}
bool valid_addr(be32 a) { return valid_bytes(reinterpret_cast<const u8*>(&a), 4); }
be32 addr_at(const u8* p) {
  be32 a;
  memcpy(&a, p, 4);
  return a;
}
void put_addr(u8* p, be32 a) { memcpy(p, &a, 4); }

// Without a random hook the result is 0, so a random identifier comes out all zero.
// suggest_peer_id has a fallback for that.
u32 random32() { return ppplib_env.random ? ppplib_env.random() : 0; }

// The IPv6 interface identifier: the MAC in the EUI-64 layout (the
// universal/local bit set, never inverted), or random with that bit clear.
void gen_ifaceid(const ppp_ipv6cp& v6, u8 id[8]) {
  // A usable MAC is split around FF FE: 00:1a:2b:3c:4d:5e gives 021a2bfffe3c4d5e. The bit is ORed
  // in, so a first byte of 02 gives the same identifier. A MAC of all zeros or all ones falls
  // through to the random branch, even with random_id clear.
  if (!v6.random_id && valid_bytes(v6.mac, 6)) {
    id[0] = u8(v6.mac[0] | 0x02);
    id[1] = v6.mac[1];
    id[2] = v6.mac[2];
    id[3] = 0xFF;
    id[4] = 0xFE;
    id[5] = v6.mac[3];
    id[6] = v6.mac[4];
    id[7] = v6.mac[5];
    return;
  }
  ppp_put32(id, random32());
  ppp_put32(id + 4, random32());
  id[0] &= u8(~0x02);
}

// The identifier we suggest to the peer: never our own, or the peer takes
// it and both ends collide again (RFC 5072 4.1). The MAC-based identifier
// is ours, so the peer gets a random one then.
void suggest_peer_id(ppp_ipv6cp& v6) {
  gen_ifaceid(v6, v6.peer_id);
  // The copy has random_id forced on, so the retries leave the MAC branch while the interface's
  // own setting stays as it is. The loop body is skipped when the first identifier is already
  // usable and differs from ours.
  ppp_ipv6cp any = v6;
  any.random_id = 1;
  for (int i = 0; i < 4 && (!valid_bytes(v6.peer_id, 8) || !memcmp(v6.peer_id, v6.local_id, 8)); i++)
    gen_ifaceid(any, v6.peer_id);
  if (!valid_bytes(v6.peer_id, 8) || !memcmp(v6.peer_id, v6.local_id, 8)) {
    // Four tries may all fail, for instance when random32 yields 0. Flipping the lowest bit of our
    // own identifier gives a value that is sure to differ from it.
    memcpy(v6.peer_id, v6.local_id, 8);
    v6.peer_id[7] ^= 0x01;
  }
}

// Room behind a reply for `extra` bytes appended to it.
bool grow_reply(sk_buff* skb, ppp_reply& r, u32 extra) {
  // r.out is the length of the reply so far, so only the part reaching past the packet's present
  // end has to be added.
  const u32 need = r.out + extra;
  if (need > skb->len) {
    const int more = int(need - skb->len);
    if (skb_tailroom(skb) < more && pskb_expand_head(skb, 0, more, GFP_ATOMIC) != 0) return false;
    skb_put(skb, unsigned(more));
    // pskb_expand_head may move the buffer, so r.data is read again. Any other pointer into the
    // old data is stale after this call.
    r.data = skb->data;
  }
  return true;
}

u32 ipcp_reply(pppncp* ncp, sk_buff* skb) {
  ppp_ipcp& v4 = ncp->ipcp;
  // Cleared first, so that a request carrying no address leaves no address from an earlier request
  // behind.
  v4.peer_addr = be32{};
  // Just the header, no options: acknowledged at once with the reply count reset. This also skips
  // the address hint at the end, even with assign_peer set.
  if (skb->len == 4) {
    ncp->fsm.replycnt = 0;
    return PPPEV_RCR_ACK;
  }
  ppp_reply r{skb->data};
  bool had_addr = false;
  ppp_reply_walk(skb, r, [&](u8* o, u32 l) {
    switch (o[0]) {
      case IPCP_OPT_ADDRS:
      case IPCP_OPT_ADDR: {
        // Set before the length check: a malformed address option still counts as asking, and the
        // hint below is not added for it.
        had_addr = true;
        if (l < 6) {
          r.reject(o, l);
          break;
        }
        // Noted before it is judged, so peer_addr can hold an address that we then Nak or Reject.
        // The peer's next request overwrites it. An option longer than 6 is rejected, but its
        // first address stays noted.
        v4.peer_addr = addr_at(o + 2);
        if (l != 6) {
          r.reject(o, l);
        } else if (!valid_addr(v4.peer_addr)) {
          if (valid_addr(v4.cfg_peer_addr)) {
            // The replacement is written into the peer's own option, inside the packet, and that
            // option is then passed on as the Nak.
            put_addr(o + 2, v4.cfg_peer_addr);
            r.nak(o, 6);
          } else {
            r.reject(o, l);
          }
        } else if (v4.assign_peer && valid_addr(v4.cfg_peer_addr) && v4.cfg_peer_addr != v4.peer_addr) {
          put_addr(o + 2, v4.cfg_peer_addr);
          r.nak(o, 6);
        }
        break;
      }
      case IPCP_OPT_DNS1:
      case IPCP_OPT_DNS2: {
        const be32 offer = o[0] == IPCP_OPT_DNS1 ? v4.offer_dns1 : v4.offer_dns2;
        if (l != 6) {
          r.reject(o, l);
        } else if (!valid_addr(addr_at(o + 2))) {
          if (valid_addr(offer)) {
            put_addr(o + 2, offer);
            r.nak(o, 6);
          } else {
            r.reject(o, l);
          }
        }
        break;
      }
      default:
        r.reject(o, l);
        break;
    }
  });
  // A remote node is told its address even when it asks for none.
  if (v4.assign_peer && valid_addr(v4.cfg_peer_addr) && r.kind != ppp_replykind::Rej && !had_addr &&
      grow_reply(skb, r, 6)) {
    // The request has no address option to rewrite, so one is built here; grow_reply has made the
    // room for it. A Reject is left alone because it lists only refused options. Example: 8106
    // c6336401 alone is answered by a Nak with 0306 c000020a.
    u8 o[6] = {IPCP_OPT_ADDR, 6};
    put_addr(o + 2, v4.cfg_peer_addr);
    r.nak(o, 6);
  }
  return ppp_reply_finish(&ncp->fsm, skb, r);
}

u32 ipv6cp_reply(pppncp* ncp, sk_buff* skb) {
  ppp_ipv6cp& v6 = ncp->ipv6cp;
  memset(v6.peer_id, 0, sizeof v6.peer_id);
  if (skb->len == 4) {
    ncp->fsm.replycnt = 0;
    return PPPEV_RCR_ACK;
  }
  ppp_reply r{skb->data};
  bool had_id = false;
  ppp_reply_walk(skb, r, [&](u8* o, u32 l) {
    if (o[0] != IPV6CP_OPT_IFACEID || l != 10) {
      r.reject(o, l);
      return;
    }
    had_id = true;
    // An acceptable identifier stays in peer_id. On a collision or an unusable value
    // suggest_peer_id overwrites it, so peer_id then holds our suggestion until the next request.
    memcpy(v6.peer_id, o + 2, 8);
    if (!valid_bytes(v6.peer_id, 8) || memcmp(v6.peer_id, v6.local_id, 8) == 0) {
      suggest_peer_id(v6);
      memcpy(o + 2, v6.peer_id, 8);
      r.nak(o, 10);
    }
  });
  // A request with options but no identifier, none of them rejected, gets a suggested one. If the
  // packet cannot grow, the answer goes out without it.
  if (!had_id && r.kind != ppp_replykind::Rej && grow_reply(skb, r, 10)) {
    u8 o[10] = {IPV6CP_OPT_IFACEID, 10};
    suggest_peer_id(v6);
    memcpy(o + 2, v6.peer_id, 8);
    r.nak(o, 10);
  }
  return ppp_reply_finish(&ncp->fsm, skb, r);
}

u32 reply_build(pppncp* ncp, sk_buff* skb) {
  return ncp->fsm.protocol == PPP_IP ? ipcp_reply(ncp, skb) : ipv6cp_reply(ncp, skb);
}

// The peer's Configure-Nak or -Reject of our request.
void check_nakrej(pppncp* ncp, const sk_buff* skb) {
  const bool nak = skb->data[0] == PPP_CONFNAK;
  ppp_nakrej_walk(skb, [&](const u8* o, u32 l) {
    if (ncp->fsm.protocol == PPP_IPV6) {
      // Only a well-formed Nak with a usable identifier changes ours. A Reject changes nothing
      // here, and the next request carries the same identifier.
      if (nak && o[0] == IPV6CP_OPT_IFACEID && l == 10 && valid_bytes(o + 2, 8))
        memcpy(ncp->ipv6cp.local_id, o + 2, 8);
      return;
    }
    ppp_ipcp& v4 = ncp->ipcp;
    switch (o[0]) {
      case IPCP_OPT_ADDRS:
      case IPCP_OPT_ADDR:
        if (!nak || l != 6) {
          v4.local_addr = be32{};
          if (!v4.internet) v4.req_addr = 0;
        } else if (!valid_addr(addr_at(o + 2))) {
          // The peer refused our address without naming a usable one: asking goes on only if we
          // have a usable address to repeat.
          v4.req_addr = valid_addr(v4.local_addr);
        } else if (v4.internet) {
          // Our own address suggested back: start again from 0.0.0.0.
          v4.local_addr = addr_at(o + 2) == v4.local_addr ? be32{} : addr_at(o + 2);
        } else {
          // Outside internet mode the configured local address is not given up for the peer's
          // suggestion; the option is just left out from now on.
          v4.req_addr = 0;
        }
        break;
      case IPCP_OPT_DNS1:
      case IPCP_OPT_DNS2: {
        be32& dns = o[0] == IPCP_OPT_DNS1 ? v4.dns1 : v4.dns2;
        u32& req = o[0] == IPCP_OPT_DNS1 ? v4.req_dns1 : v4.req_dns2;
        // A Nak's server address is taken as it comes, without valid_addr. Anything else ends the
        // asking for this one server and leaves the other alone.
        if (nak && l == 6)
          dns = addr_at(o + 2);
        else
          req = 0;
        break;
      }
      default:
        break;
    }
  });
}

// Both give-ups: FAIL reported once, the protocol closed.
void fail_once(pppfsm* fsm) {
  pppinterface* ifc = ppp_ncp_interface(fsm);
  if (ifc && fsm->report != PPPALERT_FAIL) {
    fsm->report = PPPALERT_FAIL;
    ppp_interface_alert(ifc, PPPALERT_FAIL, fsm->protocol, nullptr);
  }
  ppp_ncp_reaction(PPPEV_CLOSE, fsm, nullptr);
}

static_assert(offsetof(pppncp, fsm) == 0, "an NCP context starts with its automaton head");
// The cast holds only for an automaton embedded in a pppncp, at offset 0 as asserted above.
pppncp* ncp_of(pppfsm* fsm) { return reinterpret_cast<pppncp*>(fsm); }
u32 ncp_reply(pppfsm* fsm, sk_buff* skb) { return reply_build(ncp_of(fsm), skb); }
bool ncp_nakrej(pppfsm* fsm, const sk_buff* skb) {
  check_nakrej(ncp_of(fsm), skb);
  return true;
}
constexpr ppp_cp_ops kNcpOps = {ppp_ncp_reaction, ncp_reply, ncp_nakrej, fail_once, fail_once};

// Fetching and clearing happen in one critical section, so two callers cannot both get the same
// packet. The caller owns what is returned, which may be null.
sk_buff* take_stored(pppfsm* fsm) {
  const int token = ppplib_env.enter_critical();
  sk_buff* skb = fsm->stored;
  fsm->stored = nullptr;
  ppplib_env.leave_critical(token);
  return skb;
}

// A nonzero report means some alert was raised or an open was asked for. Clearing it makes a
// second close silent until something new is reported.
void close_report(pppinterface* ifc, pppfsm* fsm) {
  if (!fsm->report) return;
  fsm->report = 0;
  ppp_interface_alert(ifc, PPPALERT_CLOSE, fsm->protocol, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration.

void ppp_ipcp_reset(pppinterface* ifc, bool keep_address) {
  ppp_ipcp& v4 = ifc->ipcp.ipcp;
  // The early return also matters to PPPLIB_interface_ip_enable: it keeps the silent flag just set
  // on a disabled interface, which the last line here would clear.
  if (!v4.enabled) return;
  if (!keep_address) v4.local_addr = v4.cfg_local_addr;
  v4.dns1 = v4.offer_dns1;
  v4.dns2 = v4.offer_dns2;
  if (v4.internet) {
    v4.req_addr = v4.req_dns1 = v4.req_dns2 = 1;
  } else {
    v4.req_addr = v4.offer_peer_addr && valid_addr(v4.cfg_local_addr);
    v4.req_dns1 = valid_addr(v4.dns1);
    v4.req_dns2 = valid_addr(v4.dns2);
  }
  v4.silent = 0;
}

void ppp_ipv6cp_reset(pppinterface* ifc) {
  ppp_ipv6cp& v6 = ifc->ipv6cp.ipv6cp;
  if (v6.enabled) gen_ifaceid(v6, v6.local_id);
}

void PPPLIB_interface_ip_enable(int iface, int enable, int silent) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  ppp_ipcp& v4 = ifc->ipcp.ipcp;
  const pppcfg_target* cfg = ifc->cfg;
  if (v4.enabled) {
    // Enabling twice changes nothing, so negotiated values survive. Each other path starts from an
    // empty ppp_ipcp.
    if (enable) return;
    v4 = ppp_ipcp{};
  } else if (enable) {
    v4 = ppp_ipcp{};
    v4.enabled = 1;
    if (cfg) {
      const be32 local = cfg->new_ipaddr_on_connect ? be32{} : cfg->my_ipaddr;
      v4.cfg_peer_addr = cfg->his_ipaddr;
      v4.cfg_local_addr = local;
      switch (cfg->type) {
        case 0:
        case 1:
          v4.internet = 1;
          break;
        case 2:
          v4.offer_peer_addr = cfg->his_ipaddr != be32{};
          break;
        case 3: {
          v4.assign_peer = 1;
          v4.offer_peer_addr = 1;
          const bool own = cfg->overwrite_dns1 != be32{} || cfg->overwrite_dns2 != be32{};
          v4.offer_dns1 = own ? cfg->overwrite_dns1 : pppglobal.dns1;
          v4.offer_dns2 = own ? cfg->overwrite_dns2 : pppglobal.dns2;
          break;
        }
        default:
          break;
      }
    }
  } else {
    v4 = ppp_ipcp{};
  }
  if (!enable) v4.silent = silent ? 1 : 0;
  ppp_ipcp_reset(ifc, false);
}

void PPPLIB_interface_ipv6_enable(int iface, int enable) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  ppp_ipv6cp& v6 = ifc->ipv6cp.ipv6cp;
  const pppcfg_target* cfg = ifc->cfg;
  // Unlike the IPv4 variant, each call starts afresh, even when already enabled: the peer's
  // identifier is dropped and ours is generated again.
  v6 = ppp_ipv6cp{};
  if (cfg) {
    memcpy(v6.mac, cfg->mymac, 6);
    v6.random_id = cfg->use_random_ifaceid ? 1 : 0;
  }
  // The MAC must be usable even when random identifiers are chosen; an all-zero MAC keeps the
  // protocol off.
  v6.enabled = enable && valid_bytes(v6.mac, 6) ? 1 : 0;
  ppp_ipv6cp_reset(ifc);
}

// ---------------------------------------------------------------------------
// Our requests.

void ppp_ncp_request(pppfsm* fsm) {
  pppinterface* ifc = ppp_ncp_interface(fsm);
  if (!ifc) return;
  const u8 id = u8(ppp_fsm_newid(fsm));
  fsm->reqcnt++;
  // Room for the largest case, three IPCP options of 6 bytes each; the identifier option needs 10.
  u8 opts[18];
  u32 n = 0;
  if (fsm->protocol == PPP_IP) {
    const ppp_ipcp& v4 = ifc->ipcp.ipcp;
    const struct {
      u32 on;
      u8 type;
      be32 value;
    } want[] = {{v4.req_addr, IPCP_OPT_ADDR, v4.local_addr},
                {v4.req_dns1, IPCP_OPT_DNS1, v4.dns1},
                {v4.req_dns2, IPCP_OPT_DNS2, v4.dns2}};
    for (const auto& w : want) {
      if (!w.on) continue;
      opts[n] = w.type;
      opts[n + 1] = 6;
      put_addr(opts + n + 2, w.value);
      n += 6;
    }
  } else {
    opts[0] = IPV6CP_OPT_IFACEID;
    opts[1] = 10;
    memcpy(opts + 2, ifc->ipv6cp.ipv6cp.local_id, 8);
    n = 10;
  }
  // Setting the top bit turns the network protocol number into that of its control protocol,
  // 0x0021 into 0x8021. With no option wanted n is 0 and the request is a bare header.
  sk_buff* skb = ppp_ctl_alloc(u16(fsm->protocol | 0x8000), PPP_CONFREQ, id, n);
  if (!skb) return;
  memcpy(skb->data + 4, opts, n);
  ppp_fsm_send(fsm, skb);
}

// ---------------------------------------------------------------------------
// Events and receive.

void ppp_ncp_event(pppinterface* ifc, u16 protocol, u32 event) {
  // Protocol 0 addresses both NCPs at once, except that DOWN is handled as the loss of all lines.
  if (protocol == 0) {
    if (event == PPPEV_DOWN) {
      ppp_all_lines_gone(ifc);
    } else {
      ppp_ncp_action(event, &ifc->ipcp.fsm, nullptr);
      ppp_ncp_action(event, &ifc->ipv6cp.fsm, nullptr);
    }
    return;
  }
  pppncp* ncp = ppp_interface_ncp(ifc, protocol);
  if (!ncp || (protocol != PPP_IP && protocol != PPP_IPV6)) {
    ppp_all_lines_gone(ifc);
    return;
  }
  pppfsm* fsm = &ncp->fsm;
  switch (event) {
    case PPPEV_OPEN:
      // Recorded even while no line is up; the automaton itself is opened here only when there is
      // one.
      fsm->report = PPPALERT_OUTGOING;
      if (ifc->linesup) ppp_ncp_reaction(PPPEV_OPEN, fsm, nullptr);
      break;
    case PPPEV_PASSIVE_OPEN: {
      // The automaton must be opened before the stored request is replayed: in the CLOSED state
      // ppp_ncp_receive would merely store it again.
      ppp_ncp_reaction(PPPEV_PASSIVE_OPEN, fsm, nullptr);
      sk_buff* stored = take_stored(fsm);
      if (stored) ppp_ncp_receive(ncp, stored);
      break;
    }
    case PPPEV_CLOSE: {
      // A request still stored here was not taken up by a passive open. It is handed on to be
      // protocol-rejected, and the close is reported directly instead of through the automaton.
      sk_buff* stored = take_stored(fsm);
      if (stored) {
        ppp_protreject_interface(ifc, stored);
        close_report(ifc, fsm);
      } else if (fsm->state != PPPFSM_CLOSED) {
        ppp_ncp_reaction(PPPEV_CLOSE, fsm, nullptr);
      } else {
        close_report(ifc, fsm);
      }
      break;
    }
    case PPPEV_DOWN:
      ppp_fsm_store(fsm, nullptr);
      ppp_ncp_reaction(PPPEV_DOWN, fsm, nullptr);
      break;
    default:
      break;
  }
}

void ppp_ncp_receive(pppncp* ncp, sk_buff* skb) {
  pppinterface* ifc = ppp_ncp_interface(&ncp->fsm);
  pppfsm* fsm = &ncp->fsm;
  // Both the buffer and the length field must cover the 4-byte header, and the field may not
  // exceed the buffer. The packet belongs to this function, so refusing it includes freeing it.
  if (!ifc || PPP_CB(skb)->channel < 0 || skb->len < 4 || ppp_get16(skb->data + 2) < 4 ||
      ppp_get16(skb->data + 2) > skb->len) {
    if (ifc) ppp_interface_alert(ifc, PPPALERT_PKGFAIL, fsm->protocol, nullptr);
    kfree_skb(skb);
    return;
  }
  // Bytes after the stated length are padding. Left in place, they would be walked as options,
  // since the reply code goes by skb->len.
  skb_trim(skb, ppp_get16(skb->data + 2));
  const u8 code = skb->data[0];
  if (fsm->state == PPPFSM_CLOSED && code != PPP_PROTREJ) {
    if (code != PPP_CONFREQ) {
      ppp_interface_alert(ifc, PPPALERT_PKGFAIL, fsm->protocol, nullptr);
      kfree_skb(skb);
      return;
    }
    // Read before ppp_fsm_store, which fills the slot. Only the first request is evaluated for the
    // peer's values; later ones are just stored.
    const bool first = fsm->stored == nullptr;
    ppp_fsm_store(fsm, skb);
    if (first) {
      // The peer's values are noted before anyone opens the protocol.
      // That answer is never sent, so it counts for nothing.
      sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
      if (copy) {
        const u32 replies = fsm->replycnt;
        reply_build(ncp, copy);
        fsm->replycnt = replies;
        kfree_skb(copy);
      }
    }
    // A peer repeating its request while nobody answers raises this alert once, not per packet.
    if (fsm->report != PPPALERT_INCOMING) {
      fsm->report = PPPALERT_INCOMING;
      ppp_interface_alert(ifc, PPPALERT_INCOMING, fsm->protocol, nullptr);
    }
    return;
  }
  // From here on the packet is handled directly, so an older stored request must not be replayed
  // later.
  ppp_fsm_store(fsm, nullptr);
  if (ppp_fsm_receive_common(fsm, skb, kNcpOps)) return;
  switch (code) {
    case PPP_CODEREJ:
      ppp_ncp_reaction(PPPEV_RXJ, fsm, skb);
      return;
    case PPP_PROTREJ:
      kfree_skb(skb);
      if (fsm->report != PPPALERT_REJECTED) {
        fsm->report = PPPALERT_REJECTED;
        ppp_interface_alert(ifc, PPPALERT_REJECTED, fsm->protocol, nullptr);
      }
      // A Protocol-Reject also gets here in the CLOSED state, where it is reported but there is
      // nothing to take down.
      if (fsm->state != PPPFSM_CLOSED) ppp_ncp_reaction(PPPEV_DOWN, fsm, nullptr);
      return;
    case PPP_ECHOREQ:
      ppp_ncp_reaction(PPPEV_RXR, fsm, skb);
      return;
    case 10:
    case 11:
    case 12:
    case 14:
    case 15:
      break;
    default:
      // Codes below 13 that end up here go to the automaton without an alert; 13 and those from 16
      // up raise one as well.
      if (code >= 13) ppp_interface_alert(ifc, PPPALERT_PKGFAIL, fsm->protocol, nullptr);
      ppp_ncp_reaction(PPPEV_RUC, fsm, skb);
      return;
  }
  kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// What was negotiated.

void PPPLIB_interface_get_ipaddrs(int iface, u32* local, u32* peer) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  // Host byte order. These are the current values, whether or not negotiation has finished; with
  // an unknown interface the outputs are left untouched.
  if (local) *local = be32_to_cpu(ifc->ipcp.ipcp.local_addr);
  if (peer) *peer = be32_to_cpu(ifc->ipcp.ipcp.peer_addr);
}

void PPPLIB_interface_get_dnsservers(int iface, u32* dns1, u32* dns2) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return;
  if (dns1) *dns1 = be32_to_cpu(ifc->ipcp.ipcp.dns1);
  if (dns2) *dns2 = be32_to_cpu(ifc->ipcp.ipcp.dns2);
}

int PPPLIB_interface_get_ip6addrs(int iface, u8* local, u8* peer) {
  pppinterface* ifc = ppp_interface(iface);
  if (!ifc) return -1;
  const ppp_ipv6cp& v6 = ifc->ipv6cp.ipv6cp;
  int rc = 0;
  const struct {
    u8* out;
    const u8* id;
  } sides[] = {{local, v6.local_id}, {peer, v6.peer_id}};
  for (const auto& s : sides) {
    // One missing identifier makes the result -1, but the other side is still written. Before
    // negotiation the caller therefore gets its local address together with -1.
    if (!valid_bytes(s.id, 8)) {
      rc = -1;
      continue;
    }
    if (!s.out) continue;
    // The identifier becomes the lower half of an address under fe80::/64; the six bytes not
    // listed are zero.
    static constexpr u8 kLinkLocal[8] = {0xFE, 0x80};
    memcpy(s.out, kLinkLocal, 8);
    memcpy(s.out + 8, s.id, 8);
  }
  return rc;
}

void ppp_ipv6cp_new_local_id(pppinterface* ifc) {
  ppp_ipv6cp& v6 = ifc->ipv6cp.ipv6cp;
  // With a usable MAC and random_id clear this yields the same identifier again; only a random one
  // really changes. Unlike ppp_ipv6cp_reset it does not look at enabled.
  gen_ifaceid(v6, v6.local_id);
}
