/*
 * Builds tagged event records in a fixed-size atomic buffer and queues them through kmodcmd_send.
 * A sender creates a builder, whose constructor writes the event code as the first payload
 * element, chains appends in the order the reader decodes them, and ends with send, which fills in
 * the payload length and releases the buffer. The appends reserve their space through put, so none
 * of them writes past the payload limit. The tables at the end map class and code back to event
 * and element names and have to change together with the senders.
 */
#include "core/knolt_event.h"

#include <cstring>

#include "config/schemas/qn4cfgtypes.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "support/kmodcmd.h"

// The code is itself an element, tag plus four value bytes, so a built record starts with 5
// payload bytes used. GFP_ATOMIC does not sleep, so events can be raised where sleeping is
// forbidden.
knolt_evrec::knolt_evrec(u8 cls, u8 number, u32 code)
    : buf_(static_cast<u8*>(kmalloc(KNOLT_EV_BUFSIZE, GFP_ATOMIC))) {
  if (!buf_) return;
  // Only the header is cleared. The payload area stays uninitialised, so whoever calls put has to
  // fill all n bytes it hands out, or stale heap contents go out with the record.
  memset(buf_, 0, KMODCMD_HDRLEN);
  buf_[KMODCMD_OFF_CODE] = cls;
  buf_[KMODCMD_OFF_DEV] = number;
  u32v(code);
}

// Covers a record dropped without sending; after send_to the pointer is null, which kfree ignores.
knolt_evrec::~knolt_evrec() { kfree(buf_); }

// Reserves the tag byte plus n value bytes and returns where the value starts, or null when
// nothing may be written. A refusal is lasting: with 1000 of 1004 bytes used, a u32v (5 bytes)
// fails, and a u8v after it (2 bytes) fails too, although it would fit.
u8* knolt_evrec::put(u8 tag, size_t n) {
  if (!room(1 + n)) {
    // Stays false without a buffer, so truncated() tells lack of room apart from a failed
    // allocation.
    full_ = buf_ != nullptr;
    return nullptr;
  }
  u8* p = buf_ + KMODCMD_HDRLEN + len_;
  p[0] = tag;
  len_ += u32(1 + n);
  return p + 1;
}

knolt_evrec& knolt_evrec::u32v(u32 v) {
  if (u8* p = put(KNOLT_EVT_U32, 4)) put_be32(p, v);
  return *this;
}

knolt_evrec& knolt_evrec::u8v(u8 v) {
  if (u8* p = put(KNOLT_EVT_U8, 1)) *p = v;
  return *this;
}

knolt_evrec& knolt_evrec::u16v(u16 v) {
  if (u8* p = put(KNOLT_EVT_U16, 2)) put_be16(p, v);
  return *this;
}

knolt_evrec& knolt_evrec::ip4(be32 addr) {
  // The address is already in network byte order, so its bytes are copied as they lie; put_be32
  // would swap them on a little-endian CPU.
  if (u8* p = put(KNOLT_EVT_IP4, 4)) memcpy(p, &addr, 4);
  return *this;
}

knolt_evrec& knolt_evrec::fixed(u8 tag, const u8* addr, size_t n) {
  if (u8* p = put(tag, n)) {
    // A null address still takes up its element, which keeps the elements behind it at their
    // positions.
    if (addr)
      memcpy(p, addr, n);
    else
      memset(p, 0, n);
  }
  return *this;
}

knolt_evrec& knolt_evrec::ip6(const u8* addr) { return fixed(KNOLT_EVT_IP6, addr, 16); }

knolt_evrec& knolt_evrec::mac(const u8* addr) { return fixed(KNOLT_EVT_MAC, addr, 6); }

knolt_evrec& knolt_evrec::bytes(const void* src, size_t len) {
  // A length that cannot fit is refused before it could wrap the u16.
  if (len > KNOLT_EV_MAXPAYLOAD) {
    full_ = buf_ != nullptr;
    return *this;
  }
  // Tag and length word add 3 bytes and the event code already holds 5, so at most 996 bytes fit;
  // lengths from 997 to 1004 pass the check above and are refused by put.
  if (u8* p = put(KNOLT_EVT_BYTES, 2 + len)) {
    put_be16(p, u16(len));
    // An empty block may come with a null pointer, which memcpy must not be given even for length
    // 0.
    if (len) memcpy(p + 2, src, len);
  }
  return *this;
}

knolt_evrec& knolt_evrec::text(const char* s, const char* none) {
  // The substitute must not be null itself, because the scan below reads it.
  if (!s) s = none;
  // Longer texts cannot fit; strnlen keeps the scan bounded.
  size_t n = strnlen(s, KNOLT_EV_MAXPAYLOAD) + 1;
  if (n > KNOLT_EV_MAXPAYLOAD) {
    full_ = buf_ != nullptr;
    return *this;
  }
  // n counts the closing NUL: "ab" gives n = 3 and six bytes in all, the tag, 00 03, 'a', 'b' and
  // 00.
  if (u8* p = put(KNOLT_EVT_TEXT, 2 + n)) {
    put_be16(p, u16(n));
    memcpy(p + 2, s, n - 1);
    p[1 + n] = 0;
  }
  return *this;
}

// Null leaves no placeholder, so the number of elements varies. Use this only for the last element
// of a record, as the callers here do, or later positions shift.
knolt_evrec& knolt_evrec::text_if(const char* s) {
  if (s) text(s);
  return *this;
}

// Both branches fill the same five positions, and their order has to match the names in
// KNOLT_EV_VLAN.
knolt_evrec& knolt_evrec::vlan(const vlanparam* v) {
  if (!v) return u32v(0).u32v(0).u32v(0).u32v(0).u32v(0);
  return u32v(u32(v->vlanencap)).u32v(u32(v->tagtype)).u32v(v->vlanid).u32v(v->vlanprio).u32v(v->tos);
}

int knolt_evrec::send() { return send_to(knolt.knoltdev, 0); }

// The payload length is final only now, so it enters the header here. The buffer is freed whether
// or not queueing worked: kmodcmd_send must not keep the pointer, a failed record cannot be
// retried, and a second call returns -ENOMEM. full_ is not consulted, so a truncated record goes
// out with the elements that did fit.
int knolt_evrec::send_to(kmodcmddev* dev, unsigned minor) {
  if (!buf_) return -ENOMEM;
  put_be32(buf_ + KMODCMD_OFF_LENGTH, len_);
  int r = kmodcmd_send(dev, minor, reinterpret_cast<const kmodcmd_record*>(buf_));
  kfree(buf_);
  buf_ = nullptr;
  // Every nonzero result is folded into -ENOMEM, so callers cannot tell a failed queueing from a
  // missing buffer.
  return r ? -ENOMEM : 0;
}

namespace {

// The builder cannot be copied; returning the unnamed object works because C++17 constructs it
// directly in the caller's storage, leaving buf_ with one owner.
knolt_evrec D(u8 ifnum, u32 code) { return knolt_evrec('D', ifnum, code); }

// The temporary lives until the end of the full expression, so the whole chain works on one buffer
// and the destructor runs after send.
int send_D(u8 ifnum, u32 code) { return D(ifnum, code).send(); }
int send_D(u8 ifnum, u32 code, u32 a) { return D(ifnum, code).u32v(a).send(); }
int send_D(u8 ifnum, u32 code, u32 a, u32 b) { return D(ifnum, code).u32v(a).u32v(b).send(); }

// Codes 2 and 3 share this layout; a change here affects both, along with their two entries in
// d_fields.
int attached_like(u8 ifnum, u32 code, u32 vci, u32 vpi, u32 encap, u32 hdrlen, const vlanparam* vlan,
                  const char* devname) {
  return D(ifnum, code).u32v(vci).u32v(vpi).u32v(encap).u32v(hdrlen).vlan(vlan).text(devname).send();
}

int five_texts(u8 ifnum, u32 code, const char* const t[5]) {
  knolt_evrec r = D(ifnum, code);
  // A null array becomes five empty texts, so the layout is the same with or without it.
  for (int i = 0; i < 5; i++) r.text(t ? t[i] : nullptr);
  return r.send();
}

int dhcp_option(u8 ifnum, u32 code, u32 option, const void* bytes, size_t len) {
  knolt_evrec r = D(ifnum, code);
  r.u32v(option);
  // The limit is exactly what fits: code 5, option 5, tag and length 3, plus 991 bytes make 1004.
  // From 992 bytes on, the record goes out with the option number alone.
  if (len < KNOLT_EV_MAXDHCPOPT) r.bytes(bytes, len);
  return r.send();
}

// The notice is const, so the pointer word is blanked in a stack copy, which keeps a kernel
// address out of the record. ptroff + 4 must not exceed N; the callers use 32 of 96 and 56 of 152.
template <size_t N>
int openport(u8 ifnum, u32 code, const u8 (&notice)[N], size_t ptroff, const char* description) {
  u8 copy[N];
  memcpy(copy, notice, N);
  memset(copy + ptroff, 0, 4);
  return D(ifnum, code).bytes(copy, N).text_if(description).send();
}

}  // namespace

int knolt_ev_stay_always_online(u8 ifnum, u32 setting) { return send_D(ifnum, 0, setting); }
int knolt_ev_created(u8 ifnum) { return send_D(ifnum, 1); }
int knolt_ev_attached(u8 ifnum, u32 vci, u32 vpi, u32 encap, u32 hdrlen, const vlanparam* vlan,
                      const char* devname) {
  return attached_like(ifnum, 2, vci, vpi, encap, hdrlen, vlan, devname);
}
int knolt_ev_encap_update(u8 ifnum, u32 vci, u32 vpi, u32 encap, u32 hdrlen, const vlanparam* vlan,
                          const char* devname) {
  return attached_like(ifnum, 3, vci, vpi, encap, hdrlen, vlan, devname);
}
int knolt_ev_detached(u8 ifnum) { return send_D(ifnum, 4); }
int knolt_ev_connecting(u8 ifnum, u32 value) { return send_D(ifnum, 5, value != 0); }
int knolt_ev_connected(u8 ifnum, u32 encap, u32 hdrlen, const vlanparam* vlan, const char* acname,
                       const char* text, u32 value, const u8* peermac) {
  // A null text and an empty one look the same as elements, so the 0/1 number in front tells them
  // apart. text_if would not do here, because value and peermac follow.
  return D(ifnum, 6)
      .u32v(encap)
      .u32v(hdrlen)
      .vlan(vlan)
      .text(acname)
      .u32v(text != nullptr)
      .text(text)
      .u32v(value)
      .mac(peermac)
      .send();
}
int knolt_ev_disconnected(u8 ifnum, u32 first, u32 second) {
  // The order on the wire is the reverse of the parameters, and both are reduced to 0 or 1: first
  // = 0, second = 7 is sent as 1, 0.
  return send_D(ifnum, 7, second != 0, first != 0);
}
int knolt_ev_redialinfo(u8 ifnum, u32 first, u32 second) { return send_D(ifnum, 8, first, second); }
int knolt_ev_iproute_routes_enabled(u8 ifnum, u32 flag) { return send_D(ifnum, 9, flag); }
int knolt_ev_ip6_route_routes_enabled(u8 ifnum, u32 flag) { return send_D(ifnum, 10, flag); }
int knolt_ev_route_control_automatic(u8 ifnum, u32 flag) { return send_D(ifnum, 11, flag); }
int knolt_ev_low_error(u8 ifnum, u32 err, const char* text) {
  return D(ifnum, 12).u32v(err).text_if(text).send();
}
int knolt_ev_ppp_error(u8 ifnum, u16 err, u32 second, const char* text) {
  return D(ifnum, 13).u32v(err).u32v(second).text(text).send();
}
int knolt_ev_outauth_okay(u8 ifnum, const char* text) { return D(ifnum, 14).text(text).send(); }
int knolt_ev_other_error(u8 ifnum, u32 first, u32 second, u32 third, const char* text) {
  return D(ifnum, 15).u32v(first).u32v(second).u32v(third).text(text).send();
}
int knolt_ev_attack_detected(u8 ifnum, u32 first, u32 second) { return send_D(ifnum, 16, first, second); }

// Splits the routes over records, with i carrying on from one to the next. Code and first flag
// take 10 bytes and a route 20, so 49 routes fill 990 of 1004. With 50 routes, the first record
// carries 49 and no end mark, the second carries flag 0, one route and the mark. The do loop makes
// n = 0 send one record too, with flag 1 and the end mark.
int knolt_ev_routes(u8 ifnum, const knolt_ev_route* routes, size_t n) {
  // Per route: network, prefix length, gateway, kind; the end mark is one
  // more number, and a record must still hold it after its last route.
  constexpr size_t route_len = 4 * 5;
  constexpr size_t mark_len = 5;
  size_t i = 0;
  bool first = true;
  int res = 0;
  do {
    knolt_evrec r = D(ifnum, 17);
    r.u32v(first);
    first = false;
    for (; i < n; i++) {
      bool last = i + 1 == n;
      if (!r.room(route_len + (last ? mark_len : 0))) break;
      r.ip4(routes[i].net).u32v(routes[i].prefixlen).ip4(routes[i].gw).u32v(routes[i].kind);
    }
    // A route begins with an IP4 element (tag 3), so a number (tag 0) in that place is
    // recognisable as the end.
    if (i == n) r.u32v(0);
    // After a failure the remaining routes are not sent, so the reader may have got a list without
    // its end mark.
    if (int e = r.send()) res = e;
    // Without its buffer the record made no progress: give up rather than
    // spin on a short memory.
    if (res) break;
  } while (i < n);
  return res;
}

int knolt_ev_tr069info(u8 ifnum, const char* first, const char* second) {
  return D(ifnum, 18).text(first).text(second).send();
}
int knolt_ev_uspinfo(u8 ifnum, const char* const texts[5]) { return five_texts(ifnum, 19, texts); }
int knolt_ev_mc_query_from_wan(u8 ifnum, be32 group) { return D(ifnum, 20).ip4(group).send(); }
int knolt_ev_mc_report_added(u8 ifnum, be32 group) { return D(ifnum, 21).ip4(group).send(); }
int knolt_ev_mc_report_removed(u8 ifnum, be32 group) { return D(ifnum, 22).ip4(group).send(); }
int knolt_ev_dnsdomain(u8 ifnum, const char* domain) { return D(ifnum, 23).text(domain).send(); }
int knolt_ev_sipserver(u8 ifnum, const char* server) { return D(ifnum, 24).text(server).send(); }
int knolt_ev_renewed(u8 ifnum) { return send_D(ifnum, 25); }
int knolt_ev_replicate_dhcpoption(u8 ifnum, u32 option, const void* bytes, size_t len) {
  return dhcp_option(ifnum, 26, option, bytes, len);
}
int knolt_ev_dhcpoption_zerotouch(u8 ifnum, const char* text) { return D(ifnum, 27).text(text).send(); }
int knolt_ev_ip6_dhcpoption_zerotouch(u8 ifnum, const char* text) {
  // Null is sent as "-", which keeps it distinct from an empty text.
  return D(ifnum, 28).text(text, "-").send();
}
int knolt_ev_ip6_addrinfo(u8 ifnum, const u8* addr, u32 second, u32 third, u32 fourth, u8 fifth) {
  return D(ifnum, 29).ip6(addr).u32v(second).u32v(third).u32v(fourth).u8v(fifth).send();
}
int knolt_ev_ip6_gotbegin(u8 ifnum, u32 value) { return send_D(ifnum, 30, value); }
int knolt_ev_ip6_dnsserver(u8 ifnum, u32 first, const u8* server, u32 third) {
  return D(ifnum, 31).u32v(first).ip6(server).u32v(third).send();
}
int knolt_ev_ip6_ntpserver(u8 ifnum, u32 first, const void* bytes, size_t len) {
  return dhcp_option(ifnum, 32, first, bytes, len);
}
int knolt_ev_ip6_gotcommit(u8 ifnum, u32 value) { return send_D(ifnum, 33, value); }
int knolt_ev_ip6_tr069info(u8 ifnum, const char* first, const char* second) {
  return D(ifnum, 34).text(first).text(second).send();
}
int knolt_ev_ip6_uspinfo(u8 ifnum, const char* const texts[5]) { return five_texts(ifnum, 35, texts); }
int knolt_ev_ip6_replicate_dhcpoption(u8 ifnum, u16 code, const void* bytes, size_t len) {
  return dhcp_option(ifnum, 36, code, bytes, len);
}
int knolt_ev_ip6_aftr(u8 ifnum, const u8* addr) { return D(ifnum, 37).ip6(addr).send(); }
int knolt_ev_ip6_aftrfqdn(u8 ifnum, const char* name) { return D(ifnum, 38).text(name).send(); }
int knolt_ev_ip6_noaftr(u8 ifnum) { return send_D(ifnum, 39); }
int knolt_ev_ip6_nosoftwire(u8 ifnum) { return send_D(ifnum, 40); }
int knolt_ev_ip4_actmode(u8 ifnum, u32 mode) { return send_D(ifnum, 41, mode); }
int knolt_ev_ip4_port_restriction(u8 ifnum, u8 enabled, u8 second, u8 third, u16 fourth) {
  // These go out under the U8 and U16 tags with one and two value bytes, so a reader cannot treat
  // them as four-byte numbers.
  return D(ifnum, 42).u8v(enabled).u8v(second).u8v(third).u16v(fourth).send();
}
int knolt_ev_ip4_464xlat_detection_wanted(u8 ifnum, u8 flag) { return send_D(ifnum, 43, flag); }
int knolt_ev_ip4_464xlat_prefix(u8 ifnum, u32 third, u32 prefixlen, const u8* prefix) {
  knolt_evrec r = D(ifnum, 44);
  r.u32v(third).u32v(prefixlen);
  // Being last, the prefix can be left out without shifting anything; with prefixlen 0 the pointer
  // is not looked at.
  if (prefixlen != 0) r.ip6(prefix);
  return r.send();
}
int knolt_ev_ip4_mtu(u8 ifnum, u16 mtu) { return send_D(ifnum, 45, mtu); }
int knolt_ev_ip6_mtu(u8 ifnum, u16 mtu) { return send_D(ifnum, 46, mtu); }
int knolt_ev_ip6_actmode(u8 ifnum, u32 mode) { return send_D(ifnum, 47, mode); }
int knolt_ev_ip6_prefix_bound(u8 ifnum) { return send_D(ifnum, 48); }
int knolt_ev_ip6_prefix_unbound(u8 ifnum, u32 value, const char* text) {
  return D(ifnum, 49).u32v(value).text(text).send();
}
int knolt_ev_ip6_prefixinfo(u8 ifnum, u32 first, const u8* prefix, u32 third, u32 fourth, u32 fifth,
                            const u8* addr2, u32 seventh) {
  return D(ifnum, 50)
      .u32v(first)
      .ip6(prefix)
      .u32v(third)
      .u32v(fourth)
      .u32v(fifth)
      .ip6(addr2)
      .u32v(seventh)
      .send();
}
int knolt_ev_ip6_addr_learned(u8 ifnum, u32 value) { return send_D(ifnum, 51, value); }
int knolt_ev_openport_v4(u8 ifnum, const u8 (&notice)[KNOLT_EV_OPENPORT4_LEN], const char* description) {
  return openport(ifnum, 52, notice, 32, description);
}
int knolt_ev_openport_v6(u8 ifnum, const u8 (&notice)[KNOLT_EV_OPENPORT6_LEN], const char* description) {
  return openport(ifnum, 53, notice, 56, description);
}
int knolt_ev_onlinecheck_status(u8 ifnum, u32 status) { return send_D(ifnum, 54, status); }
int knolt_ev_bfdecho_status(u8 ifnum, u32 first, u32 second) { return send_D(ifnum, 55, first, second); }
int knolt_ev_gwmac(u8 ifnum, const u8* mac, u32 source) { return D(ifnum, 56).mac(mac).u32v(source).send(); }
int knolt_ev_usedmac(u8 ifnum, const u8* mac) { return D(ifnum, 57).mac(mac).send(); }
int knolt_ev_pppoeservice_status(u8 ifnum, u8 first, u32 second, u32 third) {
  // first goes out as a four-byte number despite its u8 type, unlike the last element of code 29.
  return D(ifnum, 58).u32v(first).u32v(second).u32v(third).send();
}

int report_rtpstate(u32 state) { return knolt_evrec('G', 0, 0).u32v(state).send(); }
int knolt_ev_hotspot_dead(const char* name) { return knolt_evrec('G', 0, 2).text(name).send(); }
int knolt_ev_hotspot_alive(const char* name) { return knolt_evrec('G', 0, 3).text(name).send(); }
int knolt_ev_openport_query_complete() { return knolt_evrec('G', 0, 4).send(); }

// The state selects the event code instead of being sent: nonzero gives 0, zero gives 1. The
// header has one byte for the number, so only the low eight bits of vccnr are kept.
int report_ttyvcc_state(u32 state, u32 vccnr) { return knolt_evrec('V', u8(vccnr), state ? 0 : 1).send(); }
int knolt_ev_vcc_dev_gone(u32 vccnr) { return knolt_evrec('V', u8(vccnr), 2).send(); }

// Returns nothing, so a count that could not be queued is lost without notice to the caller.
void pppoefw_nactive_changed(u32 count) { knolt_evrec('P', 0, 0).u32v(count).send(); }

int pppoefw_config_changed(u32 active, u32 vlanid, u32 vpi, u32 vci) {
  return knolt_evrec('P', 0, 1).u32v(active).u32v(vlanid).u32v(u16(vpi)).u32v(u16(vci)).send();
}

void pppoefw_deactivate_vlan_tagging() {
  knolt_vcc* v = knolt.pppoefw_vcc;
  vlanparam* active = knolt.pppoefw_vlancfg;
  // Also makes a repeated call harmless to the saved parameter: pppoefw_vlancfg is null by then,
  // so the saved pointer is not overwritten with null.
  if (!v || !active) return;
  // The parameter is moved, not freed, and is stored in its new place before the old one is
  // cleared. WRITE_ONCE keeps each store whole but gives other CPUs no ordering between the two.
  WRITE_ONCE(knolt.pppoefw_vlancfg_saved, active);
  WRITE_ONCE(knolt.pppoefw_vlancfg, nullptr);
  pppoefw_set_vlancfg(nullptr);
  pppoefw_config_changed(1, 0, v->vpi, v->vci);
}

int ipbridge_config_changed(const char* devname, u32 vlanid, u32 vpi, u32 vci) {
  // The name comes first, so one too long to fit takes the three numbers behind it out of the
  // record as well.
  return knolt_evrec('F', 0, 0).text(devname).u32v(vlanid).u32v(u16(vpi)).u32v(u16(vci)).send();
}

namespace {

// The index is the event code, so entries must stay in code order and new ones go at the end.
constexpr const char* d_names[] = {
    "stay_always_online", "created", "attached", "encap_update", "detached", "connecting",
    "connected", "disconnected", "redialinfo", "iproute_routes_enabled",
    "ip6_route_routes_enabled", "route_control_automatic", "low_error", "ppp_error",
    "outauth_okay", "other_error", "attack_detected", "routes", "tr069info", "uspinfo",
    "mc_query_from_wan", "mc_report_added", "mc_report_removed", "dnsdomain", "sipserver",
    "renewed", "replicate_dhcpoption", "dhcpoption_zerotouch", "ip6_dhcpoption_zerotouch",
    "ip6_addrinfo", "ip6_gotbegin", "ip6_dnsserver", "ip6_ntpserver", "ip6_gotcommit",
    "ip6_tr069info", "ip6_uspinfo", "ip6_replicate_dhcpoption", "ip6_aftr", "ip6_aftrfqdn",
    "ip6_noaftr", "ip6_nosoftwire", "ip4_actmode", "ip4_port_restriction",
    "ip4_464xlat_detection_wanted", "ip4_464xlat_prefix", "ip4_mtu", "ip6_mtu", "ip6_actmode",
    "ip6_prefix_bound", "ip6_prefix_unbound", "ip6_prefixinfo", "ip6_addr_learned",
    "openport_v4", "openport_v6", "onlinecheck_status", "bfdecho_status", "gwmac", "usedmac",
    "pppoeservice_status"};
// Codes 0 to 58 make 59 entries. This catches a missing or extra name, but not two that are
// swapped.
static_assert(sizeof d_names / sizeof d_names[0] == 59);
// No sender here uses 'G' 1; the null holds its slot so that "hotspot_dead" stays at index 2.
constexpr const char* g_names[] = {"rtpstate", nullptr, "hotspot_dead", "hotspot_alive",
                                   "openport_query_complete"};
constexpr const char* p_names[] = {"pppoefw_nactive", "pppoefw_config"};
constexpr const char* v_names[] = {"ttyvcc_available", "ttyvcc_closed", "vcc_dev_gone"};
constexpr const char* f_names[] = {"ipbridge_config"};

// The elements after the code, as the senders above append them, one name
// each; a variable part (the routes of 17) is named once in parentheses
// and repeats, the names after it close the repeats (17's end mark).
#define KNOLT_EV_VLAN "vlanencap tagtype vlanid vlanprio tos"
// Names follow the order on the wire, not the parameter order, as code 7 shows. A record can hold
// fewer elements than names, through text_if, a skipped option block or prefix, or truncation.
constexpr const char* d_fields[] = {
    "setting", "", "vci vpi encap hdrlen " KNOLT_EV_VLAN " devname", "vci vpi encap hdrlen " KNOLT_EV_VLAN " devname",
    "", "connecting",
    "encap hdrlen " KNOLT_EV_VLAN " acname has_text text value peermac", "second_set first_set",
    "first second", "flag", "flag", "flag", "error text", "error second text",
    "text", "first second third text", "first second", "first (net prefixlen gw kind) end", "first second",
    "text1 text2 text3 text4 text5", "group", "group", "group", "domain", "server",
    "", "option bytes", "text", "text",
    "address second third fourth fifth", "value", "first server third", "first bytes", "value",
    "first second", "text1 text2 text3 text4 text5", "option bytes", "address", "name",
    "", "", "mode", "enabled second third fourth",
    "flag", "third prefixlen prefix", "mtu", "mtu", "mode",
    "", "value text", "first prefix third fourth fifth address seventh", "value",
    "notice description", "notice description", "status", "first second", "mac source", "mac",
    "first second third"};
// Adjacent literals join, so a forgotten comma would merge two entries and move all later codes;
// the count comparison catches that.
static_assert(sizeof d_fields / sizeof d_fields[0] == sizeof d_names / sizeof d_names[0]);
#undef KNOLT_EV_VLAN
// Null marks a code that does not exist, "" one that has no further elements. The tables of these
// smaller classes are indexed like their name tables and need to grow with them.
constexpr const char* g_fields[] = {"state", nullptr, "name", "name", ""};
constexpr const char* p_fields[] = {"count", "active vlanid vpi vci"};
constexpr const char* v_fields[] = {"", "", ""};
constexpr const char* f_fields[] = {"devname vlanid vpi vci"};

// N comes from the table itself, so the bound follows its size. With the five entries of g_names,
// code 5 gives null by the bound and code 1 by its null entry.
template <size_t N>
const char* pick(const char* const (&t)[N], u32 code) {
  return code < N ? t[code] : nullptr;
}

}  // namespace

// Callers have to check for null before reading the names, as an unknown class, 'M' included,
// gives null just like an unknown code.
const char* knolt_ev_field_names(u8 cls, u32 code) {
  switch (cls) {
    case 'D':
      return pick(d_fields, code);
    case 'G':
      return pick(g_fields, code);
    case 'P':
      return pick(p_fields, code);
    case 'V':
      return pick(v_fields, code);
    case 'F':
      return pick(f_fields, code);
    default:
      return nullptr;
  }
}

// Covers the same classes as knolt_ev_field_names; a new class needs a case in both.
const char* knolt_ev_code_name(u8 cls, u32 code) {
  switch (cls) {
    case 'D':
      return pick(d_names, code);
    case 'G':
      return pick(g_names, code);
    case 'P':
      return pick(p_names, code);
    case 'V':
      return pick(v_names, code);
    case 'F':
      return pick(f_names, code);
    default:
      return nullptr;
  }
}
