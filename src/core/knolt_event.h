// Event records of the core: what the daemon reads from minor 0 of "knolt"
// (classes 'D' interface, 'G' global, 'P' PPPoE pass-through, 'V' VCC,
// 'F' IP bridge) and, in the same element encoding, the MTU report of
// "kvpnd" (class 'M').
//
// A record is the 20-byte command header (class in byte 8, interface or
// VCC number in byte 9, payload length in bytes 12..15) and a payload of
// tagged elements, numbers big-endian. The payload holds at most
// KNOLT_EV_MAXPAYLOAD bytes: an element that does not fit whole is left out
// together with every element after it, so a daemon that decodes by
// position never reads a later element in a dropped one's place.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct kmodcmddev;
struct vlanparam;

#define KNOLT_EV_BUFSIZE 1024
#define KNOLT_EV_MAXPAYLOAD (KNOLT_EV_BUFSIZE - 20)
// DHCP option blocks ('D' 26, 32, 36) are sent only when shorter.
#define KNOLT_EV_MAXDHCPOPT 992
#define KNOLT_EV_OPENPORT4_LEN 96
#define KNOLT_EV_OPENPORT6_LEN 152

// Element tags.
enum : u8 {
  KNOLT_EVT_U32 = 0,
  KNOLT_EVT_TEXT = 1,
  KNOLT_EVT_BYTES = 2,
  KNOLT_EVT_IP4 = 3,
  KNOLT_EVT_MAC = 4,
  KNOLT_EVT_IP6 = 6,
  KNOLT_EVT_U8 = 8,
  KNOLT_EVT_U16 = 9,
};

// One record under construction in a 1024-byte atomic buffer. Without the
// buffer (allocation failed) every append does nothing and send queues
// nothing: the event is not reported.
class knolt_evrec {
 public:
  knolt_evrec(u8 cls, u8 number, u32 code);
  ~knolt_evrec();
  knolt_evrec(const knolt_evrec&) = delete;
  knolt_evrec& operator=(const knolt_evrec&) = delete;

  knolt_evrec& u32v(u32 v);
  knolt_evrec& u8v(u8 v);
  knolt_evrec& u16v(u16 v);
  knolt_evrec& ip4(be32 addr);
  knolt_evrec& ip6(const u8* addr);     // 16 bytes; null: zeros
  knolt_evrec& mac(const u8* addr);     // 6 bytes; null: zeros
  knolt_evrec& bytes(const void* p, size_t len);
  // A text; null is sent as `none` (the empty text when none is given).
  knolt_evrec& text(const char* s, const char* none = "");
  // A text only when given.
  knolt_evrec& text_if(const char* s);
  // The five words of a VLAN parameter (five zeros without one).
  knolt_evrec& vlan(const vlanparam* v);

  // Whether an element was left out for want of room.
  bool truncated() const { return full_; }
  // Whether there is room for `n` more payload bytes.
  bool room(size_t n) const { return buf_ && !full_ && len_ + n <= KNOLT_EV_MAXPAYLOAD; }
  u32 payload_len() const { return len_; }
  // Queues the record on the main device, minor 0 (or on `dev`, `minor`):
  // 0, or -ENOMEM when it could not be built or queued. A record is sent
  // once; the builder is empty afterwards.
  int send();
  int send_to(kmodcmddev* dev, unsigned minor);

 private:
  u8* put(u8 tag, size_t n);
  // An address element of n bytes (zeros for null).
  knolt_evrec& fixed(u8 tag, const u8* addr, size_t n);
  u8* buf_;
  u32 len_ = 0;
  bool full_ = false;
};

// ---- class 'D': one sender per event code, byte 9 the interface number ----

struct knolt_ev_route {
  be32 net;
  u32 prefixlen;
  be32 gw;
  u32 kind;  // 4: the connected network
};

int knolt_ev_stay_always_online(u8 ifnum, u32 setting);                    // 0
int knolt_ev_created(u8 ifnum);                                            // 1
int knolt_ev_attached(u8 ifnum, u32 vci, u32 vpi, u32 encap, u32 hdrlen,   // 2
                      const vlanparam* vlan, const char* devname);
int knolt_ev_encap_update(u8 ifnum, u32 vci, u32 vpi, u32 encap, u32 hdrlen,  // 3
                          const vlanparam* vlan, const char* devname);
int knolt_ev_detached(u8 ifnum);                                           // 4
int knolt_ev_connecting(u8 ifnum, u32 value);                              // 5
int knolt_ev_connected(u8 ifnum, u32 encap, u32 hdrlen, const vlanparam* vlan,  // 6
                       const char* acname, const char* text, u32 value, const u8* peermac);
int knolt_ev_disconnected(u8 ifnum, u32 first, u32 second);                // 7
int knolt_ev_redialinfo(u8 ifnum, u32 first, u32 second);                  // 8
int knolt_ev_iproute_routes_enabled(u8 ifnum, u32 flag);                   // 9
int knolt_ev_ip6_route_routes_enabled(u8 ifnum, u32 flag);                 // 10
int knolt_ev_route_control_automatic(u8 ifnum, u32 flag);                  // 11
int knolt_ev_low_error(u8 ifnum, u32 err, const char* text);               // 12
int knolt_ev_ppp_error(u8 ifnum, u16 err, u32 second, const char* text);   // 13
int knolt_ev_outauth_okay(u8 ifnum, const char* text);                     // 14
int knolt_ev_other_error(u8 ifnum, u32 first, u32 second, u32 third, const char* text);  // 15
int knolt_ev_attack_detected(u8 ifnum, u32 first, u32 second);             // 16
// As many records as the routes need: the first flagged 1, continuations
// 0, the end mark after the last route only.
int knolt_ev_routes(u8 ifnum, const knolt_ev_route* routes, size_t n);     // 17
int knolt_ev_tr069info(u8 ifnum, const char* first, const char* second);   // 18
int knolt_ev_uspinfo(u8 ifnum, const char* const texts[5]);                // 19
int knolt_ev_mc_query_from_wan(u8 ifnum, be32 group);                      // 20
int knolt_ev_mc_report_added(u8 ifnum, be32 group);                        // 21
int knolt_ev_mc_report_removed(u8 ifnum, be32 group);                      // 22
int knolt_ev_dnsdomain(u8 ifnum, const char* domain);                      // 23
int knolt_ev_sipserver(u8 ifnum, const char* server);                      // 24
int knolt_ev_renewed(u8 ifnum);                                            // 25
int knolt_ev_replicate_dhcpoption(u8 ifnum, u32 option, const void* bytes, size_t len);  // 26
int knolt_ev_dhcpoption_zerotouch(u8 ifnum, const char* text);             // 27
int knolt_ev_ip6_dhcpoption_zerotouch(u8 ifnum, const char* text);         // 28
int knolt_ev_ip6_addrinfo(u8 ifnum, const u8* addr, u32 second, u32 third, u32 fourth,  // 29
                          u8 fifth);
int knolt_ev_ip6_gotbegin(u8 ifnum, u32 value);                            // 30
int knolt_ev_ip6_dnsserver(u8 ifnum, u32 first, const u8* server, u32 third);  // 31
int knolt_ev_ip6_ntpserver(u8 ifnum, u32 first, const void* bytes, size_t len);  // 32
int knolt_ev_ip6_gotcommit(u8 ifnum, u32 value);                           // 33
int knolt_ev_ip6_tr069info(u8 ifnum, const char* first, const char* second);  // 34
int knolt_ev_ip6_uspinfo(u8 ifnum, const char* const texts[5]);            // 35
int knolt_ev_ip6_replicate_dhcpoption(u8 ifnum, u16 code, const void* bytes, size_t len);  // 36
int knolt_ev_ip6_aftr(u8 ifnum, const u8* addr);                           // 37
int knolt_ev_ip6_aftrfqdn(u8 ifnum, const char* name);                     // 38
int knolt_ev_ip6_noaftr(u8 ifnum);                                         // 39
int knolt_ev_ip6_nosoftwire(u8 ifnum);                                     // 40
int knolt_ev_ip4_actmode(u8 ifnum, u32 mode);                              // 41
int knolt_ev_ip4_port_restriction(u8 ifnum, u8 enabled, u8 second, u8 third, u16 fourth);  // 42
int knolt_ev_ip4_464xlat_detection_wanted(u8 ifnum, u8 flag);              // 43
int knolt_ev_ip4_464xlat_prefix(u8 ifnum, u32 third, u32 prefixlen, const u8* prefix);  // 44
int knolt_ev_ip4_mtu(u8 ifnum, u16 mtu);                                   // 45
int knolt_ev_ip6_mtu(u8 ifnum, u16 mtu);                                   // 46
int knolt_ev_ip6_actmode(u8 ifnum, u32 mode);                              // 47
int knolt_ev_ip6_prefix_bound(u8 ifnum);                                   // 48
int knolt_ev_ip6_prefix_unbound(u8 ifnum, u32 value, const char* text);    // 49
int knolt_ev_ip6_prefixinfo(u8 ifnum, u32 first, const u8* prefix, u32 third, u32 fourth,  // 50
                            u32 fifth, const u8* addr2, u32 seventh);
int knolt_ev_ip6_addr_learned(u8 ifnum, u32 value);                        // 51
// The notice in its target layout; the description pointer word is sent as
// 0 and the description follows as a text when there is one.
int knolt_ev_openport_v4(u8 ifnum, const u8 (&notice)[KNOLT_EV_OPENPORT4_LEN],  // 52
                         const char* description);
int knolt_ev_openport_v6(u8 ifnum, const u8 (&notice)[KNOLT_EV_OPENPORT6_LEN],  // 53
                         const char* description);
int knolt_ev_onlinecheck_status(u8 ifnum, u32 status);                     // 54
int knolt_ev_bfdecho_status(u8 ifnum, u32 first, u32 second);              // 55
int knolt_ev_gwmac(u8 ifnum, const u8* mac, u32 source);                   // 56
int knolt_ev_usedmac(u8 ifnum, const u8* mac);                             // 57
int knolt_ev_pppoeservice_status(u8 ifnum, u8 first, u32 second, u32 third);  // 58

// ---- the other classes ----

// 'G' 0 with the voice-call state.
int report_rtpstate(u32 state);
// 'G' 2 / 3: a hotspot went dead / came alive. 'G' 4: open-port query done.
int knolt_ev_hotspot_dead(const char* name);
int knolt_ev_hotspot_alive(const char* name);
int knolt_ev_openport_query_complete();
// 'V' 0 (state nonzero: the tty VCC is available) or 'V' 1 (closed).
int report_ttyvcc_state(u32 state, u32 vccnr);
// 'V' 2: the slot's network device went away while the slot holds it.
int knolt_ev_vcc_dev_gone(u32 vccnr);
// 'P' 0 with the number of active pass-through sessions.
void pppoefw_nactive_changed(u32 count);
// 'P' 1: the pass-through configuration.
int pppoefw_config_changed(u32 active, u32 vlanid, u32 vpi, u32 vci);
// Tagging off for pass-through: the VLAN parameter in use is put aside and
// 'P' 1 reports active, VLAN 0 and the pass-through VCC. Nothing when
// pass-through does not run or runs untagged.
void pppoefw_deactivate_vlan_tagging();
// 'F' 0: the IP bridge's device name (empty when null), VLAN id, VPI, VCI.
int ipbridge_config_changed(const char* devname, u32 vlanid, u32 vpi, u32 vci);

// The event's short name ("dnsdomain", "rtpstate", ...), or null for a
// code the class does not have.
const char* knolt_ev_code_name(u8 cls, u32 code);
// The names of the event's elements after its code, in order, separated by
// blanks ("" for none; a parenthesised group repeats, the names after it
// close the repeats), or null
// for a code the class does not have. Decoders name what they show by it.
const char* knolt_ev_field_names(u8 cls, u32 code);
