// Test fixtures of the DSL interface layer: a recording upcall table and
// builders of the native configuration records it reads, with readable
// defaults. The recorder logs every upcall into the stand-ins' call log
// (operation = slot name, no pipe; arguments in order; most report
// upcalls show the interface only) and answers slot 4 and slot 60 as
// scripted.
#pragma once

#include <cstring>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dslifaceenv.h"
#include "connection/pppengine.h"
#include "datapipe/dpstandin_log.h"
#include "platform/skbuff.h"
#include "platform/slab.h"
#include "support/stringlist.h"

namespace dsltest {

// The engine record slot 60 hands out; its use count follows get and put.
struct TestEngine {
  // Slot 60 hands out the address of the whole TestEngine as void*. Being the first member, rec
  // sits at that same address, so the receiver can read the pointer as a pppengine. A member
  // placed before it would break that.
  pppengine rec{};  // first: the record the interface reads
  // The encapsulation of the latest successful get. A refused get and a put both leave it as it
  // was.
  u32 encap = 0;
  // Goes up with each successful get and down with each put of this engine, so 0 at the end of a
  // test means the gets and puts balance. It is signed: one put too many shows as -1.
  int uses = 0;
};

// What slots 4 and 60 answer.
struct Script {
  // Handed back unchanged by slot 4 on every call until the test sets another value.
  int connect_check = 0;  // 0 or a reason 14..17
  // Tested before any counting, so a refused get leaves encap and uses alone and calls for no put.
  // Puts go on counting while it is set, so engines taken earlier can still be returned.
  bool no_engine = false;  // slot 60 answers null
  TestEngine engine;
};
// An inline variable is one object for the whole program, so all recording tables and all test
// files linked together share this script. Only a call of recording_env resets it.
inline Script g_script;

// Passing a null pointer to %s is undefined, so optional texts go through here. In the log a null
// text therefore reads "null", the same as a text with that content, whereas a null pointer
// printed with %p shows as "(nil)".
inline const char* txt(const char* t) { return t ? t : "null"; }

// Logs first and frees afterwards, because the pointer value may not be used once the frame is
// gone. A test that wants to compare it must likewise take its text before the call. The frame
// counts as sent whatever it holds: the answer is 0 every time.
inline int rec_dslcb_send_frame(dslinterface* iface, sk_buff* skb) {
  dp_standin_log("dslcb_send_frame", nullptr, "%p %p", static_cast<void*>(iface), static_cast<const void*>(skb));
  kfree_skb(skb);
  return 0;
}
// Consumes the packet as the send recorder does; without the kfree_skb every received packet would
// be left over at the end of the test.
inline void rec_dslcb_recv_ip_packet(dslinterface* iface, sk_buff* skb) {
  dp_standin_log("dslcb_recv_ip_packet", nullptr, "%p %p", static_cast<void*>(iface), static_cast<const void*>(skb));
  kfree_skb(skb);
}
// Here iface is the LAN routing record, and its address fills the place in the log line where the
// other recorders show the interface. The packet is freed here too.
inline void rec_dslcb_netiface_recv_ip_packet(netiface* iface, sk_buff* skb) {
  dp_standin_log("dslcb_netiface_recv_ip_packet", nullptr, "%p %p", static_cast<void*>(iface), static_cast<const void*>(skb));
  kfree_skb(skb);
}
// The call is logged whatever the scripted answer, so a refused attempt shows in the log just like
// an allowed one.
inline int rec_dslcb_connect_check(dslinterface* iface) {
  dp_standin_log("dslcb_connect_check", nullptr, "%p", static_cast<void*>(iface));
  return g_script.connect_check;
}
// Logs the flag as well, so the test that calls slots with the interface alone leaves this slot
// out.
inline void rec_dslcb_stay_always_online(dslinterface* iface, u32 flag) {
  dp_standin_log("dslcb_stay_always_online", nullptr, "%p %u", static_cast<void*>(iface), flag);
}
// Leaves the two texts unnamed and logs the interface alone. EverySlotSetAndNamedAsItLogs depends
// on this short form: it calls such slots with just the interface and expects exactly
// "name(iface)". A recorder that starts to log another argument must also be excluded in
// is_report_slot.
inline void rec_dslcb_tr069info(dslinterface* iface, const char*, const char*) {
  dp_standin_log("dslcb_tr069info", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_uspinfo(dslinterface* iface, const char*, const char*, const char*, const char*, const char*) {
  dp_standin_log("dslcb_uspinfo", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_dnsdomain(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_dnsdomain", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_sipserver(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_sipserver", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_renewcb(dslinterface* iface) {
  dp_standin_log("dslcb_renewcb", nullptr, "%p", static_cast<const void*>(iface));
}
// Option number, bytes and length are all dropped, so two different options leave identical lines.
// A test that needs the content can put its own function into the table after recording_env has
// returned it.
inline void rec_dslcb_replicate_dhcpoption(dslinterface* iface, u32, const u8*, u32) {
  dp_standin_log("dslcb_replicate_dhcpoption", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_dhcpoption_zerotouch(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_dhcpoption_zerotouch", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_created(dslinterface* iface) {
  dp_standin_log("dslcb_created", nullptr, "%p", static_cast<void*>(iface));
}
// Numbers appear in decimal in the order passed, the VLAN record by its address and the name as
// text: 1, 32, 4, 14, vlan and "vcc0" give "1 32 4 14 <address> vcc0". The fields of vlan are not
// read, so a test that cares about the tag has to look at the record itself.
inline void rec_dslcb_attached(dslinterface* iface, u32 vccaddr1, u32 vccaddr2, u32 encap, u32 encaplen, const vlanparam* vlan, const char* vccname) {
  dp_standin_log("dslcb_attached", nullptr, "%p %u %u %u %u %p %s", static_cast<void*>(iface), vccaddr1, vccaddr2, encap, encaplen, static_cast<const void*>(vlan), txt(vccname));
}
// Uses the format of the attached recorder; only the logged name tells an update from a first
// attachment.
inline void rec_dslcb_encap_update(dslinterface* iface, u32 vccaddr1, u32 vccaddr2, u32 encap, u32 encaplen, const vlanparam* vlan, const char* vccname) {
  dp_standin_log("dslcb_encap_update", nullptr, "%p %u %u %u %u %p %s", static_cast<void*>(iface), vccaddr1, vccaddr2, encap, encaplen, static_cast<const void*>(vlan), txt(vccname));
}
inline void rec_dslcb_detached(dslinterface* iface) {
  dp_standin_log("dslcb_detached", nullptr, "%p", static_cast<void*>(iface));
}
inline void rec_dslcb_freeing(dslinterface* iface) {
  dp_standin_log("dslcb_freeing", nullptr, "%p", static_cast<void*>(iface));
}
// Unlike the send and receive recorders, this one does not free skb: the packet stays with the
// caller, and a test that passes one has to release it. Null is accepted and logged as "(nil)".
inline void rec_dslcb_connecting(dslinterface* iface, u32 family, sk_buff* skb) {
  dp_standin_log("dslcb_connecting", nullptr, "%p %u %p", static_cast<void*>(iface), family, static_cast<const void*>(skb));
}
// The family comes last here, after the optional values: encap 4, encaplen 14, no VLAN, no prefix
// and family 0 give "4 14 (nil) null 0".
inline void rec_dslcb_connected(dslinterface* iface, u32 encap, u32 encaplen, const vlanparam* vlan, const char* uprefix, u32 family) {
  dp_standin_log("dslcb_connected", nullptr, "%p %u %u %p %s %u", static_cast<void*>(iface), encap, encaplen, static_cast<const void*>(vlan), txt(uprefix), family);
}
// Kind comes before family in the line, so "2 1" means kind 2 for family 1.
inline void rec_dslcb_disconnected(dslinterface* iface, u32 kind, u32 family) {
  dp_standin_log("dslcb_disconnected", nullptr, "%p %u %u", static_cast<void*>(iface), kind, family);
}
inline void rec_dslcb_redialinfo(dslinterface* iface, u32 seconds, u32 retries) {
  dp_standin_log("dslcb_redialinfo", nullptr, "%p %u %u", static_cast<void*>(iface), seconds, retries);
}
// The switch value is part of the line, here and in the next two recorders, so enabling and
// disabling can be told apart in the log.
inline void rec_dslcb_iproute_routes_enabled(dslinterface* iface, u32 on) {
  dp_standin_log("dslcb_iproute_routes_enabled", nullptr, "%p %u", static_cast<void*>(iface), on);
}
inline void rec_dslcb_ip6_route_routes_enabled(dslinterface* iface, u32 on) {
  dp_standin_log("dslcb_ip6_route_routes_enabled", nullptr, "%p %u", static_cast<void*>(iface), on);
}
inline void rec_dslcb_route_control_automatic_enabled(dslinterface* iface, u32 flag) {
  dp_standin_log("dslcb_route_control_automatic_enabled", nullptr, "%p %u", static_cast<void*>(iface), flag);
}
// The order of the log lines is what this one offers: a test can check that the commit follows the
// route switches before it.
inline void rec_dslcb_routes_committed(dslinterface* iface) {
  dp_standin_log("dslcb_routes_committed", nullptr, "%p", static_cast<const void*>(iface));
}
// The code is printed in decimal and the text may be null.
inline void rec_dslcb_low_error(dslinterface* iface, u32 code, const char* text) {
  dp_standin_log("dslcb_low_error", nullptr, "%p %u %s", static_cast<void*>(iface), code, txt(text));
}
// The protocol is printed in decimal although PPP numbers are usually written in hex: 0xC023
// appears as 49187, so expected strings must use the decimal form.
inline void rec_dslcb_ppp_error(dslinterface* iface, u32 protocol, u32 alert, const char* text) {
  dp_standin_log("dslcb_ppp_error", nullptr, "%p %u %u %s", static_cast<void*>(iface), protocol, alert, txt(text));
}
inline void rec_dslcb_outauth_okay(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_outauth_okay", nullptr, "%p", static_cast<const void*>(iface));
}
// Three plain numbers in a row, logged as family, class, code: "0 2 3 null" is family 0, class 2,
// code 3 without a text.
inline void rec_dslcb_other_error(dslinterface* iface, u32 family, u32 errclass, u32 code, const char* text) {
  dp_standin_log("dslcb_other_error", nullptr, "%p %u %u %u %s", static_cast<void*>(iface), family, errclass, code, txt(text));
}
inline void rec_dslcb_attack_detected(dslinterface* iface, u32, u32) {
  dp_standin_log("dslcb_attack_detected", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_src_address_report_v4(dslinterface* iface, be32 addr, u32 count, u32 inbound) {
  dp_standin_log("dslcb_src_address_report_v4", nullptr, "%p %08x %u %u", static_cast<const void*>(iface),
                 be32_to_cpu(addr), count, inbound);
}
// The connection bytes are not read, so a test may pass any pointer, even null.
inline void rec_dslcb_conntrack_newconnection_v4(dslinterface* iface, const u8*) {
  dp_standin_log("dslcb_conntrack_newconnection_v4", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_pppchan_connected(dslinterface* iface) {
  dp_standin_log("dslcb_pppchan_connected", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_pppchan_disconnected(dslinterface* iface) {
  dp_standin_log("dslcb_pppchan_disconnected", nullptr, "%p", static_cast<const void*>(iface));
}
// The address and its four accompanying values are dropped; the log proves only that a report came
// and at which point among the others.
inline void rec_dslcb_ip6_addrinfo(dslinterface* iface, const u8*, u32, u32, u32, u8) {
  dp_standin_log("dslcb_ip6_addrinfo", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_gotbegin(dslinterface* iface, u32) {
  dp_standin_log("dslcb_ip6_gotbegin", nullptr, "%p", static_cast<const void*>(iface));
}
// A server list reported one entry per call shows up as that many equal lines, so tests can count
// entries but not tell them apart.
inline void rec_dslcb_ip6_dnsserver(dslinterface* iface, u32, const u8*, u32) {
  dp_standin_log("dslcb_ip6_dnsserver", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_ntpserver(dslinterface* iface, u32, const u8*, u32) {
  dp_standin_log("dslcb_ip6_ntpserver", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_gotcommit(dslinterface* iface, u32) {
  dp_standin_log("dslcb_ip6_gotcommit", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_tr069info(dslinterface* iface, const char*, const char*) {
  dp_standin_log("dslcb_ip6_tr069info", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_uspinfo(dslinterface* iface, const char*, const char*, const char*, const char*, const char*) {
  dp_standin_log("dslcb_ip6_uspinfo", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_replicat_cb(dslinterface* iface, u16, const u8*, u32) {
  dp_standin_log("dslcb_ip6_replicat_cb", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_dhcpoption_zerotouch(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_ip6_dhcpoption_zerotouch", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_aftr(dslinterface* iface, const u8*) {
  dp_standin_log("dslcb_ip6_aftr", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_aftrfqdn(dslinterface* iface, const char*) {
  dp_standin_log("dslcb_ip6_aftrfqdn", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_noaftr(dslinterface* iface) {
  dp_standin_log("dslcb_ip6_noaftr", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_nosoftwire(dslinterface* iface) {
  dp_standin_log("dslcb_ip6_nosoftwire", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip4_actmode(dslinterface* iface, u32) {
  dp_standin_log("dslcb_ip4_actmode", nullptr, "%p", static_cast<const void*>(iface));
}
// The four values follow the interface in parameter order, so 1, 6, 8 and 52 give "1 6 8 52". The
// narrow types widen to int when passed on, which %u prints correctly since none of them can be
// negative. Logging them is why is_report_slot excludes slot 49.
inline void rec_dslcb_ip4_port_restriction_notify(dslinterface* iface, u8 on, u8 offset, u8 psidlen, u16 psid) {
  dp_standin_log("dslcb_ip4_port_restriction_notify", nullptr, "%p %u %u %u %u", static_cast<const void*>(iface),
                 on, offset, psidlen, psid);
}
inline void rec_dslcb_ip4_464xlat_detection_wanted(dslinterface* iface, u8) {
  dp_standin_log("dslcb_ip4_464xlat_detection_wanted", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip4_464xlat_prefix(dslinterface* iface, const u8*, u32, u32) {
  dp_standin_log("dslcb_ip4_464xlat_prefix", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip4_mtu(dslinterface* iface, u16) {
  dp_standin_log("dslcb_ip4_mtu", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_actmode(dslinterface* iface, u32) {
  dp_standin_log("dslcb_ip6_actmode", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_mtu(dslinterface* iface, u16) {
  dp_standin_log("dslcb_ip6_mtu", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_prefix_bound(dslinterface* iface) {
  dp_standin_log("dslcb_ip6_prefix_bound", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_prefix_unbound(dslinterface* iface, u32, const char*) {
  dp_standin_log("dslcb_ip6_prefix_unbound", nullptr, "%p", static_cast<const void*>(iface));
}
// None of the prefix data reaches the log, and neither pointer is read, so both may be null in a
// test.
inline void rec_dslcb_ip6_prefixinfo(dslinterface* iface, u32, const u8*, u32, u32, u32, const u8*, u32) {
  dp_standin_log("dslcb_ip6_prefixinfo", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_ip6_addr_learned(dslinterface* iface, u32) {
  dp_standin_log("dslcb_ip6_addr_learned", nullptr, "%p", static_cast<const void*>(iface));
}
// Differs from the IPv4 recorder in that address, value and flag are left out; an expected line
// must hold the interface only.
inline void rec_dslcb_src_address_report_v6(dslinterface* iface, const u8*, u32, u32) {
  dp_standin_log("dslcb_src_address_report_v6", nullptr, "%p", static_cast<const void*>(iface));
}
// Logs the request before looking at the script, so a refused get is visible too. On success it
// returns the same engine each time: two gets with encap 6 yield one pointer twice, with encap 6
// and uses 2.
inline void* rec_dslcb_get_pppengine(dslinterface* iface, u32 encap) {
  dp_standin_log("dslcb_get_pppengine", nullptr, "%p %u", static_cast<void*>(iface), encap);
  if (g_script.no_engine) return nullptr;
  g_script.engine.encap = encap;
  g_script.engine.uses++;
  return &g_script.engine;
}
// Compares addresses, so a put of any other pointer is logged but leaves the count alone. After
// two gets, one put of the engine and one of a foreign pointer, uses stands at 1.
inline void rec_dslcb_put_pppengine(dslinterface* iface, void* engine) {
  dp_standin_log("dslcb_put_pppengine", nullptr, "%p %p", static_cast<void*>(iface), static_cast<const void*>(engine));
  if (engine == &g_script.engine) g_script.engine.uses--;
}
inline void rec_dslcb_mc_query_from_wan_recvd(be32 group, dslinterface* iface) {
  dp_standin_log("dslcb_mc_query_from_wan_recvd", nullptr, "%p %08x", static_cast<const void*>(iface),
                 be32_to_cpu(group));
}
// Drops the group, as the removal recorder below does, so joins for two groups on one interface
// look the same in the log.
inline void rec_dslcb_mc_report_to_wan_added(be32, dslinterface* iface) {
  dp_standin_log("dslcb_mc_report_to_wan_added", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_mc_report_to_wan_removed(be32, dslinterface* iface) {
  dp_standin_log("dslcb_mc_report_to_wan_removed", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_openport_v4_notify(dslinterface* iface, const u8*, const char*) {
  dp_standin_log("dslcb_openport_v4_notify", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_openport_v6_notify(dslinterface* iface, const u8*, const char*) {
  dp_standin_log("dslcb_openport_v6_notify", nullptr, "%p", static_cast<const void*>(iface));
}
// Logs the interface alone, yet is_report_slot does not list slot 67, so the slot-by-slot test
// checks only that it is set and has a name.
inline void rec_dslcb_openport_query_complete(dslinterface* iface) {
  dp_standin_log("dslcb_openport_query_complete", nullptr, "%p", static_cast<void*>(iface));
}
// The logged pointer is the pipe. It goes in as an ordinary argument while the log's own pipe
// parameter stays null, which keeps the line in the shape "name(pointer)" that the tests compare.
inline void rec_dslcb_dns_query_notify_v4_cb(datapipe* pipe, be32, u32, const char*) {
  dp_standin_log("dslcb_dns_query_notify_v4_cb", nullptr, "%p", static_cast<const void*>(pipe));
}
inline void rec_dslcb_dns_query_notify_v6_cb(datapipe* pipe, const u8*, u32, const char*) {
  dp_standin_log("dslcb_dns_query_notify_v6_cb", nullptr, "%p", static_cast<const void*>(pipe));
}
inline void rec_dslcb_onlinecheck_status(dslinterface* iface, u32) {
  dp_standin_log("dslcb_onlinecheck_status", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_bfdecho_status(dslinterface* iface, u32, u32) {
  dp_standin_log("dslcb_bfdecho_status", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_gwmac_report(dslinterface* iface, const u8*, u32) {
  dp_standin_log("dslcb_gwmac_report", nullptr, "%p", static_cast<const void*>(iface));
}
inline void rec_dslcb_usedmac_report(dslinterface* iface, const u8*) {
  dp_standin_log("dslcb_usedmac_report", nullptr, "%p", static_cast<const void*>(iface));
}
// The last slot of the table; the slot loop of the test ends with it.
inline void rec_dslcb_pppoeservice_status(dslinterface* iface, u8, u32, u32) {
  dp_standin_log("dslcb_pppoeservice_status", nullptr, "%p", static_cast<const void*>(iface));
}

// The recording table, every slot set; scripts start neutral.
inline dslifaceenv recording_env() {
  // Because the script is shared, this also wipes what an earlier table in the same test had set
  // or counted. Script the answers after this call, not before. The call log is not cleared here.
  g_script = Script{};
  // Zeroing leaves the drop-debug flag off and makes any slot forgotten below a null pointer,
  // which EverySlotSetAndNamedAsItLogs reports.
  dslifaceenv env{};
  // Assigning by member name lets the compiler check each signature. It cannot notice two
  // recorders of the same type being exchanged; for the report slots the test does, by comparing
  // the logged name with the slot's name. A new upcall needs a recorder, a line here and an entry
  // in the name table.
  env.dslcb_send_frame = rec_dslcb_send_frame;
  env.dslcb_recv_ip_packet = rec_dslcb_recv_ip_packet;
  env.dslcb_netiface_recv_ip_packet = rec_dslcb_netiface_recv_ip_packet;
  env.dslcb_connect_check = rec_dslcb_connect_check;
  env.dslcb_stay_always_online = rec_dslcb_stay_always_online;
  env.dslcb_tr069info = rec_dslcb_tr069info;
  env.dslcb_uspinfo = rec_dslcb_uspinfo;
  env.dslcb_dnsdomain = rec_dslcb_dnsdomain;
  env.dslcb_sipserver = rec_dslcb_sipserver;
  env.dslcb_renewcb = rec_dslcb_renewcb;
  env.dslcb_replicate_dhcpoption = rec_dslcb_replicate_dhcpoption;
  env.dslcb_dhcpoption_zerotouch = rec_dslcb_dhcpoption_zerotouch;
  env.dslcb_created = rec_dslcb_created;
  env.dslcb_attached = rec_dslcb_attached;
  env.dslcb_encap_update = rec_dslcb_encap_update;
  env.dslcb_detached = rec_dslcb_detached;
  env.dslcb_freeing = rec_dslcb_freeing;
  env.dslcb_connecting = rec_dslcb_connecting;
  env.dslcb_connected = rec_dslcb_connected;
  env.dslcb_disconnected = rec_dslcb_disconnected;
  env.dslcb_redialinfo = rec_dslcb_redialinfo;
  env.dslcb_iproute_routes_enabled = rec_dslcb_iproute_routes_enabled;
  env.dslcb_ip6_route_routes_enabled = rec_dslcb_ip6_route_routes_enabled;
  env.dslcb_route_control_automatic_enabled = rec_dslcb_route_control_automatic_enabled;
  env.dslcb_routes_committed = rec_dslcb_routes_committed;
  env.dslcb_low_error = rec_dslcb_low_error;
  env.dslcb_ppp_error = rec_dslcb_ppp_error;
  env.dslcb_outauth_okay = rec_dslcb_outauth_okay;
  env.dslcb_other_error = rec_dslcb_other_error;
  env.dslcb_attack_detected = rec_dslcb_attack_detected;
  env.dslcb_src_address_report_v4 = rec_dslcb_src_address_report_v4;
  env.dslcb_conntrack_newconnection_v4 = rec_dslcb_conntrack_newconnection_v4;
  env.dslcb_pppchan_connected = rec_dslcb_pppchan_connected;
  env.dslcb_pppchan_disconnected = rec_dslcb_pppchan_disconnected;
  env.dslcb_ip6_addrinfo = rec_dslcb_ip6_addrinfo;
  env.dslcb_ip6_gotbegin = rec_dslcb_ip6_gotbegin;
  env.dslcb_ip6_dnsserver = rec_dslcb_ip6_dnsserver;
  env.dslcb_ip6_ntpserver = rec_dslcb_ip6_ntpserver;
  env.dslcb_ip6_gotcommit = rec_dslcb_ip6_gotcommit;
  env.dslcb_ip6_tr069info = rec_dslcb_ip6_tr069info;
  env.dslcb_ip6_uspinfo = rec_dslcb_ip6_uspinfo;
  env.dslcb_ip6_replicat_cb = rec_dslcb_ip6_replicat_cb;
  env.dslcb_ip6_dhcpoption_zerotouch = rec_dslcb_ip6_dhcpoption_zerotouch;
  env.dslcb_ip6_aftr = rec_dslcb_ip6_aftr;
  env.dslcb_ip6_aftrfqdn = rec_dslcb_ip6_aftrfqdn;
  env.dslcb_ip6_noaftr = rec_dslcb_ip6_noaftr;
  env.dslcb_ip6_nosoftwire = rec_dslcb_ip6_nosoftwire;
  env.dslcb_ip4_actmode = rec_dslcb_ip4_actmode;
  env.dslcb_ip4_port_restriction_notify = rec_dslcb_ip4_port_restriction_notify;
  env.dslcb_ip4_464xlat_detection_wanted = rec_dslcb_ip4_464xlat_detection_wanted;
  env.dslcb_ip4_464xlat_prefix = rec_dslcb_ip4_464xlat_prefix;
  env.dslcb_ip4_mtu = rec_dslcb_ip4_mtu;
  env.dslcb_ip6_actmode = rec_dslcb_ip6_actmode;
  env.dslcb_ip6_mtu = rec_dslcb_ip6_mtu;
  env.dslcb_ip6_prefix_bound = rec_dslcb_ip6_prefix_bound;
  env.dslcb_ip6_prefix_unbound = rec_dslcb_ip6_prefix_unbound;
  env.dslcb_ip6_prefixinfo = rec_dslcb_ip6_prefixinfo;
  env.dslcb_ip6_addr_learned = rec_dslcb_ip6_addr_learned;
  env.dslcb_src_address_report_v6 = rec_dslcb_src_address_report_v6;
  // Get and put have to be recorded as a pair: with only one of them counting, uses would never
  // come back to 0.
  env.dslcb_get_pppengine = rec_dslcb_get_pppengine;
  env.dslcb_put_pppengine = rec_dslcb_put_pppengine;
  env.dslcb_mc_query_from_wan_recvd = rec_dslcb_mc_query_from_wan_recvd;
  env.dslcb_mc_report_to_wan_added = rec_dslcb_mc_report_to_wan_added;
  env.dslcb_mc_report_to_wan_removed = rec_dslcb_mc_report_to_wan_removed;
  env.dslcb_openport_v4_notify = rec_dslcb_openport_v4_notify;
  env.dslcb_openport_v6_notify = rec_dslcb_openport_v6_notify;
  env.dslcb_openport_query_complete = rec_dslcb_openport_query_complete;
  env.dslcb_dns_query_notify_v4_cb = rec_dslcb_dns_query_notify_v4_cb;
  env.dslcb_dns_query_notify_v6_cb = rec_dslcb_dns_query_notify_v6_cb;
  env.dslcb_onlinecheck_status = rec_dslcb_onlinecheck_status;
  env.dslcb_bfdecho_status = rec_dslcb_bfdecho_status;
  env.dslcb_gwmac_report = rec_dslcb_gwmac_report;
  env.dslcb_usedmac_report = rec_dslcb_usedmac_report;
  env.dslcb_pppoeservice_status = rec_dslcb_pppoeservice_status;
  // The caller gets a copy of its own and may replace single slots in it without touching other
  // tables; only the script stays common to all.
  return env;
}

// Builders: records from the generated allocators with the copies a real
// configuration would own, freed by the generated free functions (which
// reach embedded records only once the schemas are resolved, as the
// module's start does: knolt_global_config_init).
inline char* dup(const char* t) {
  // One byte more than strlen for the terminator: "lan" takes 4 bytes. The copy comes from kmalloc
  // because the generated free releases a record's strings, which a string literal would not
  // survive. The argument must not be null.
  char* c = static_cast<char*>(kmalloc(strlen(t) + 1, GFP_KERNEL));
  // Skips the copy when the allocation failed, and the caller then receives null.
  if (c) strcpy(c, t);
  return c;
}

// An enabled dual-stack Internet connection "internet", number 0, untagged.
inline dslifaceconfig* make_dslifaceconfig(const char* name = "internet", s32 nr = 0) {
  dslifaceconfig* c = QN4CFG_dslifaceconfig_alloc();
  // With allocation failing, the builder stops before it writes to the record and answers null,
  // which BuildersWithoutMemory checks.
  if (!c) return nullptr;
  // Sets all three switches to 1; the test relies on exactly that by expecting their sum to be 3.
  c->enabled = c->enabled_ipv4 = c->enabled_ipv6 = 1;
  c->name = dup(name);
  c->nr = nr;
  c->weight = 100;
  // The usual Ethernet payload size; the PPP target below uses 1492 instead.
  c->mtu = 1500;
  return c;
}
// The LAN side "lan": 192.168.178.1/24.
inline ifaceconfig* make_ifaceconfig(const char* name = "lan") {
  ifaceconfig* c = QN4CFG_ifaceconfig_alloc();
  if (!c) return nullptr;
  c->name = dup(name);
  // Stored in network byte order, as the be32 readers expect: C0 A8 B2 01 in memory is 192, 168,
  // 178, 1 on any host.
  c->ipaddr = cpu_to_be32(0xC0A8B201);
  c->netmask = cpu_to_be32(0xFFFFFF00);
  return c;
}
// Server settings with the DNS servers 192.0.2.53 and 198.51.100.53.
inline servercfg* make_servercfg() {
  servercfg* c = QN4CFG_servercfg_alloc();
  if (!c) return nullptr;
  c->dns1 = cpu_to_be32(0xC0000235);
  c->dns2 = cpu_to_be32(0xC6336435);
  return c;
}
// A PPP target "internet" with user "user@isp".
inline pppcfg_target* make_pppcfg_target(const char* name = "internet") {
  pppcfg_target* c = PPPCFG_pppcfg_target_alloc();
  if (!c) return nullptr;
  c->name = dup(name);
  // The account data sits in the embedded local part, but its strings are separate allocations
  // that the free of the whole target has to reach.
  c->local.username = dup("user@isp");
  c->local.passwd = dup("secret");
  // 1500 minus the 8 bytes that PPPoE and PPP headers take from an Ethernet payload.
  c->mtu = 1492;
  return c;
}
// VLAN 7, priority 1.
inline vlanparam* make_vlanparam(u32 vlanid = 7, u32 prio = 1) {
  vlanparam* v = QN4CFGTYPES_vlanparam_alloc();
  if (!v) return nullptr;
  // Both values are stored unchecked. In an 802.1Q tag the id has 12 bits and the priority 3, so
  // realistic arguments stay within 0 to 4095 and 0 to 7.
  v->vlanid = vlanid;
  v->vlanprio = prio;
  return v;
}
// Pass-through on interface set "lan", tagged with VLAN 7.
inline pppoefwconfig* make_pppoefwconfig() {
  pppoefwconfig* c = QN4CFG_pppoefwconfig_alloc();
  if (!c) return nullptr;
  // Appending allocates a list entry and can fail with a negative result. On success the list
  // holds the single entry "lan", with next null.
  if (stringlist_append_string(&c->interfaces, "lan") < 0) {
    // The record itself already exists at this point, so it is released before null is returned;
    // otherwise the failed build would leave it behind.
    QN4CFG_pppoefwconfig_free(&c);
    return nullptr;
  }
  // The record owns the VLAN part from here on and frees it together with itself, so a test must
  // not free vlancfg separately. The defaults give id 7 and priority 1.
  c->vlancfg = make_vlanparam();
  // dpconfig is embedded in the record, not pointed to, so it is written directly and needs
  // neither an allocation nor a free of its own.
  c->dpconfig.security = 2;
  return c;
}
// Firewall security level 2, no filters.
inline DPCFG_config* make_dpcfg_config() {
  DPCFG_config* c = QN4CFG_DPCFG_config_alloc();
  if (!c) return nullptr;
  // The same level that the pass-through record carries in its embedded part; the other fields
  // stay as the allocator left them.
  c->security = 2;
  return c;
}

}  // namespace dsltest
