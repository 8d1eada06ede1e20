// A pipe with the IPv6 firewall for its packet paths' tests: packets from
// the LAN (send direction) and from the WAN (receive direction), what left
// either end, forward rule sets.
#pragma once

#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_ct_paths.h"
#include "ipv6/ip6_ct_testing.h"
#include "rules/ipproto.h"

namespace ip6cttest {

using dptest::Bytes;

// A port rule of a forward set: protocol, first and last port.
struct PortRule {
  u8 protocol;
  u16 first, last;
};
// A whole set: exposed host, ping allowed, protocols without ports, port
// rules (in their sort order).
inline Bytes forward_set(bool exposed, bool ping, std::initializer_list<u8> protos,
                         std::initializer_list<PortRule> rules) {
  Bytes b(IP6_FORWARDRULE_HEADLEN + IP6_FORWARDRULE_RULELEN * rules.size());
  put_be32(&b[0], u32(b.size()));
  put_be32(&b[4], exposed ? 1 : 0);
  put_be32(&b[8], ping ? 1 : 0);
  for (u8 p : protos) put_be32(&b[12 + 4 * (p / 32)], get_be32(&b[12 + 4 * (p / 32)]) | (1u << (p % 32)));
  put_be16(&b[44], u16(rules.size()));
  size_t at = IP6_FORWARDRULE_HEADLEN;
  for (const PortRule& r : rules) {
    b[at + 1] = r.protocol;
    put_be16(&b[at + 2], r.first);
    put_be16(&b[at + 4], r.last);
    at += IP6_FORWARDRULE_RULELEN;
  }
  return b;
}
inline const ip6_forwardrule* as_set(const Bytes& b) { return reinterpret_cast<const ip6_forwardrule*>(b.data()); }

class Ip6CtPathTest : public Ip6CtTest {
 protected:
  void SetUp() override {
    Ip6CtTest::SetUp();
    memcpy(dp->ipv6.gua, kGua.b, 16);
    memcpy(dp->ipv6.linklocal, kLl, 16);
  }
  // From the WAN towards the LAN, and the other way.
  void from_wan(const Bytes& b) { dp_rcv_packet(dp, dptest::skb_of(b)); }
  void from_lan(const Bytes& b) { dp_snd_packet(dp, dptest::skb_of(b)); }
  static Bytes v6(const Addr& s, const Addr& d, u8 nh, const Bytes& l4) { return dptest::ipv6(s.b, d.b, nh, l4); }
  static Bytes tcp(u16 sport, u16 dport, u8 flags, size_t payload = 0) {
    return dptest::tcp(sport, dport, 1, 1, flags, payload);
  }
  static Bytes tcp_text(u16 sport, u16 dport, const std::string& text) {
    Bytes t = dptest::tcp(sport, dport, 1, 1, 0x18, 0);
    t.insert(t.end(), text.begin(), text.end());
    return t;
  }
  // ICMPv6 with an identifier (echo) or whatever follows the first word.
  static Bytes icmp6(u8 type, u8 code, const Bytes& rest) {
    Bytes i{type, code, 0, 0};
    i.insert(i.end(), rest.begin(), rest.end());
    return i;
  }
  static Bytes echo(u8 type, u16 id) {
    Bytes r{u8(id >> 8), u8(id), 0, 1, 'p', 'i', 'n', 'g'};
    return icmp6(type, 0, r);
  }
  // How many packets left towards the host / the device; what was dropped.
  size_t to_host() const { return size_t(std::count(rcv_.events.begin(), rcv_.events.end(), "rcv")); }
  size_t to_wan() const { return size_t(std::count(snd_.events.begin(), snd_.events.end(), "snd")); }
  static bool dropped(const dptest::Owner& o, u32 reason) {
    return std::find(o.drops.begin(), o.drops.end(), reason) != o.drops.end();
  }
  void clear() {
    for (dptest::Owner* o : {&rcv_, &snd_}) {
      o->events.clear();
      o->packets.clear();
      o->drops.clear();
    }
  }
  int set_rules(const Addr& host, const Bytes& set, const char* name = "pc") {
    return dp_ip6_ct_forward_set_ruleset(dp, name, host.b, as_set(set));
  }
  // The connection of a LAN endpoint, not held.
  ct_extern* find(u8 proto, u32 lanhost, u16 lport, u32 wanhost, u16 rport) {
    ct_extern* e = out_get(proto, lanhost, lport, wanhost, rport);
    if (e) ct_extern_put(e);
    return e;
  }

  static constexpr u8 kLl[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
  const Addr kGua = wan(0xff01);
};

}  // namespace ip6cttest
