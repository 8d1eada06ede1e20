// The H.323 and H.245 gateways. Only what the LAN terminal announces about
// itself (its own address) is translated or opened, and never a port below
// 1024: a payload naming other hosts, or not shaped like Q.931 with H.225.0
// user data, passes as it is. Both speak TPKT-framed messages: a direction
// of a connection whose first payload is no TPKT header (a web page's
// request sent to the port) is never read.
#include "nat/masqapp_h323.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/masqapp.h"

namespace {

constexpr u8 kH245Id[6] = {0x06, 0x00, 0x08, 0x91, 0x4A, 0x00};
constexpr u8 kTpkt = 3, kQ931 = 8, kUserUser = 0x7E, kTcpChoice = 0x42;

bool addr_at(const u8* p, be32 addr) { return memcmp(p, &addr, 4) == 0; }
void put_endpoint(u8* p, be32 addr, u16 port) {
  memcpy(p, &addr, 4);
  put_be16(p + 4, port);
}
s32 timeout(const ipmasqentry* e, int slot) {
  return s32(__atomic_load_n(&e->state->timeouts.slot[slot], __ATOMIC_RELAXED));
}

// A found or made entry as a child of `e` marked to follow it, with the
// H.245 gateway bound when `bind_h245`: held, or none.
ipmasqentry* child_of(ipmasqentry* e, ipmasqentry* c, bool made, s32 secs, bool bind_h245) {
  c = masqapp_adopt(e, c, made, secs, 0);
  if (!c) return nullptr;
  c->flags.fetch_or(IPMASQ_F_FOLLOWS_PARENT);
  if (bind_h245) ipmasq_app_bind_appl(c, &masqapp_h245_struct);
  return c;
}

// A TPKT header (version 3, reserved 0, a length that holds it) at the
// start; an empty TPKT is a keep-alive.
bool begins_tpkt(const u8* d, size_t n) { return n >= 4 && d[0] == kTpkt && d[1] == 0 && get_be16(d + 2) >= 4; }

struct payload {
  masqapp_segment s;
  u8* data;
  u8* end;
  const u8* uu;
  u8 type;
};
bool h225_of(ipmasqentry* e, bool snd, sk_buff* skb, payload* p) {
  if (!masqapp_segment_of(skb, &p->s) || !masqapp_stream_read(e, snd, p->s, begins_tpkt)) return false;
  p->data = reinterpret_cast<u8*>(const_cast<char*>(p->s.data));
  p->end = reinterpret_cast<u8*>(const_cast<char*>(p->s.end));
  p->uu = p->data < p->end ? h323_finduudata(p->data, p->end, &p->type) : nullptr;
  return p->uu != nullptr;
}

// The first call-signalling address of a SETUP that is `from` becomes `to`.
void setup_endpoint(const payload& p, be32 from, u16 from_port, be32 to, u16 to_port) {
  if (const u8* f = h323_find_addr_and_port(p.uu, p.end, from, from_port)) {
    put_endpoint(const_cast<u8*>(f), to, to_port);
    masqapp_tcp_checksum(p.s.ip);
  }
}

// The H.245 connection to `raddr`:`rport` (0: any) from `iaddr`:`iport`,
// made as the announcement asks.
ipmasqentry* h245_entry(ipmasqentry* e, be32 iaddr, u16 iport, be32 raddr, u16 rport, u32 made_flags, sk_buff* skb,
                        bool* made) {
  dpmod* mod = e->instance;
  *made = false;
  ipmasqentry* c = ipmasq_out_get(mod, IPM_PROTO_TCP, iaddr, iport, raddr, rport);
  if (c || !masqapp_child_room(e)) return c;
  c = ipmasq_backward_new(mod, IPM_PROTO_TCP, iaddr, iport, raddr, rport, made_flags & IPMASQ_F_INBOUND, skb);
  if (!c) c = ipmasq_new(mod, IPM_PROTO_TCP, iaddr, iport, raddr, rport, be32{}, 0, made_flags, skb);
  *made = c != nullptr;
  return c;
}

int masqapp_h323_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  payload p;
  if (!h225_of(e, true, *skb, &p)) return 0;
  if (p.type == H323_SETUP) {
    setup_endpoint(p, e->internal_addr, e->internal_port, e->masq_addr, e->wire_masq_port);
  } else if (p.type == H323_CONNECT) {
    const u8* f = h323_find_h245addr(p.uu, p.end, e->internal_addr);
    if (!f) return 0;
    const u16 port = get_be16(f + 4);
    if (port < MASQAPP_FIRST_CHILD_PORT) return 0;
    const be32 dst = cpu_to_be32(get_be32(p.s.ip + 16));
    bool made;
    ipmasqentry* c = h245_entry(e, e->internal_addr, port, dst, 0, IPMASQ_F_INBOUND | IPMASQ_F_RPORT_OPEN, *skb, &made);
    if (!c || !(c = child_of(e, c, made, timeout(e, IPMASQ_TO_TCP_CONNECT), true))) return 0;
    put_endpoint(const_cast<u8*>(f), c->masq_addr, c->wire_masq_port);
    masqapp_tcp_checksum(p.s.ip);
    ipmasq_put(c);
  }
  return 0;
}

int masqapp_h323_demasq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  payload p;
  if (!h225_of(e, false, *skb, &p)) return 0;
  if (p.type == H323_SETUP) {
    setup_endpoint(p, e->masq_addr, e->wire_masq_port, e->internal_addr, e->internal_port);
  } else if (p.type == H323_CONNECT) {
    const u8* f = h323_find_h245addr(p.uu, p.end, e->remote_addr);
    if (!f) return 0;
    const u16 port = get_be16(f + 4);
    bool made;
    ipmasqentry* c = h245_entry(e, e->internal_addr, 0, e->remote_addr, port, IPMASQ_F_INTPORT_OPEN, *skb, &made);
    if (c && (c = child_of(e, c, made, timeout(e, IPMASQ_TO_TCP_CONNECT), true))) ipmasq_put(c);
  }
  return 0;
}

// Every channel address of the LAN terminal: a 0, its address, the port;
// the byte before the 0 says TCP (0x42) or UDP. Right behind another
// address that byte is the low byte of that address's port (an RTCP
// address follows its RTP port), never a choice: the channel is UDP.
int masqapp_h245_masq(masqapp*, ipmasqentry* e, sk_buff** skb) {
  if (!MASQAPP_ENTRY_OK(e)) return 0;
  masqapp_segment s;
  if (!masqapp_segment_of(*skb, &s) || !masqapp_stream_read(e, true, s, begins_tpkt) || s.end - s.data < 8) return 0;
  u8* data = reinterpret_cast<u8*>(const_cast<char*>(s.data));
  const u8* end = reinterpret_cast<const u8*>(s.end);
  const be32 dst = cpu_to_be32(get_be32(s.ip + 16));
  dpmod* mod = e->instance;
  const u8* behind = nullptr;  // just past the last address found
  for (u8* p = data + 1; end - p >= 7;) {
    if (p[0] != 0 || !addr_at(p + 1, e->internal_addr)) {
      p++;
      continue;
    }
    const u16 port = get_be16(p + 5);
    const bool tcp = p[-1] == kTcpChoice && p != behind;
    behind = p + 7;
    if (port < MASQAPP_FIRST_CHILD_PORT) {
      p++;
      continue;
    }
    const u8 proto = tcp ? IPM_PROTO_TCP : IPM_PROTO_UDP;
    bool made = false;
    ipmasqentry* c = ipmasq_out_get(mod, proto, e->internal_addr, port, dst, 0);
    if (!c && masqapp_child_room(e)) {
      c = ipmasq_backward_new(mod, proto, e->internal_addr, port, dst, 0, tcp ? 0x5000u : 0u, *skb);
      if (!c)
        c = tcp ? ipmasq_new(mod, proto, e->internal_addr, port, dst, 0, be32{}, port, 0x25000, *skb)
                : ipmasq_new(mod, proto, e->internal_addr, port, dst, 0, be32{}, 0, 0x20000, *skb);
      made = c != nullptr;
    }
    if (c) c = child_of(e, c, made, made ? timeout(e, IPMASQ_TO_TCP_LISTEN) : 0, false);
    if (!c) {
      p++;
      continue;
    }
    {
      SpinLockBh g(&mod->lock);
      c->h323_data = 1;
    }
    put_endpoint(p + 1, c->masq_addr, c->wire_masq_port);
    masqapp_tcp_checksum(s.ip);
    ipmasq_put(c);
    p += 7;
  }
  return 0;
}

// The children of an unbound entry expire after `slot`.
void expire_children_nolock(ipmasqentry* e, int slot, const char* fn) {
  ipmasq_check_lock(e->state, fn);
  const s32 secs = timeout(e, slot);
  ipmasq_for_each_entry_nolock(e->state, [e, secs](ipmasqentry* c) {
    if (c->parent == e) ipmasq_set_expire_nolock(c, secs);
  });
}

void masqapp_h323_unbind(masqapp*, ipmasqentry* e) {
  expire_children_nolock(e, IPMASQ_TO_TCP_FIN, "masqapp_h323_unbind");
}
void masqapp_h245_unbind(masqapp*, ipmasqentry* e) {
  expire_children_nolock(e, IPMASQ_TO_TCP_RST, "masqapp_h245_unbind");
}

constexpr masqapp_ports kH323Ports[] = {{1720, 1720}, {0, 0}};

}  // namespace

const u8* h323_finduudata(const u8* start, const u8* end, u8* type) {
  if (end - start < 9) return nullptr;
  const u8* q = start;
  if (q[0] == kTpkt) {
    if (size_t(end - start) < get_be16(q + 2)) return nullptr;
    q += 4;
    if (end - q < 5 || q[1] != 2) return nullptr;
  } else if (q[0] != kQ931 || q[1] != 2) {
    return nullptr;
  }
  *type = q[4];
  for (const u8* ie = q + 5; end - ie > 3;) {
    if (ie[0] & 0x80) {
      ie++;
    } else if (ie[0] == kUserUser) {
      // The contents and their protocol discriminator lie in the payload.
      const u16 len = get_be16(ie + 1);
      if (len < 1 || size_t(end - (ie + 3)) < len) return nullptr;
      return ie + 4;
    } else {
      const size_t skip = size_t(ie[1]) + 2;
      if (size_t(end - ie) < skip) return nullptr;
      ie += skip;
    }
  }
  return nullptr;
}

const u8* h323_find_addr_and_port(const u8* start, const u8* end, be32 addr, u16 port) {
  for (const u8* p = start + 1; end - p >= 7; p++)
    if (addr_at(p, addr) && get_be16(p + 4) == port) return p;
  return nullptr;
}

const u8* h323_find_h245addr(const u8* start, const u8* end, be32 addr) {
  for (const u8* p = start; end - p >= 14; p++)
    if (memcmp(p, kH245Id, 6) == 0 && p[6] >= 2 && p[7] == 0 && addr_at(p + 8, addr)) return p + 8;
  return nullptr;
}

masqapp masqapp_h323_struct = {
    .next = nullptr,
    .name = "h323",
    .protocol = IPM_PROTO_TCP,
    .ports = kH323Ports,
    .bind = nullptr,
    .unbind = masqapp_h323_unbind,
    .masq = masqapp_h323_masq,
    .demasq = masqapp_h323_demasq,
    .newchild = nullptr,
    .childgone = nullptr,
    .teardown = nullptr,
    .showinfo = nullptr,
    .matching = nullptr,
};

masqapp masqapp_h245_struct = {
    .next = nullptr,
    .name = "h245",
    .protocol = IPM_PROTO_TCP,
    .ports = nullptr,
    .bind = nullptr,
    .unbind = masqapp_h245_unbind,
    .masq = masqapp_h245_masq,
    .demasq = nullptr,
    .newchild = nullptr,
    .childgone = nullptr,
    .teardown = nullptr,
    .showinfo = nullptr,
    .matching = nullptr,
};
