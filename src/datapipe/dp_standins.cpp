// Stand-ins for the parts of the datapipe framework that pipe creation,
// destruction and packet entry call but that are built separately (events,
// MTU state, ICMP answers, routes, box information, the /proc tree, flows).
// Convention: one block per part, introduced by a comment naming it.
// Whoever builds a part deletes its block here and defines the same
// functions in its own file. A stand-in keeps the pipe sound and does no
// more than that.
//
// Declarations: datapipe/datapipe.h.

#include "datapipe/datapipe.h"

// part: MTU state. Without wanted, line or DS-Lite MTUs and without the
// events: the MTU in use is the MTU, the MSS follows from the smaller one.
void dp_recalc_mtu(datapipe* dp, const char* reason) {
  (void)reason;
  dp->rcv4.usemtu = dp->rcv4.mtu;
  dp->snd4.usemtu = dp->snd4.mtu;
  u16 m = dp->snd4.mtu < dp->rcv4.mtu ? dp->snd4.mtu : dp->rcv4.mtu;
  u16 s = dp->snd4.usemtu < m ? dp->snd4.usemtu : m;
  u16 r = dp->rcv4.usemtu < m ? dp->rcv4.usemtu : m;
  dp->snd4.mss = s > 40 ? u16(s - 40) : 0;
  dp->rcv4.mss = r > 40 ? u16(r - 40) : 0;
}

// part: notifier events. Nothing can register yet, so there is nothing to
// deliver or free.
void dp_call_notifier(datapipe* dp, dp_event event) {
  (void)dp;
  (void)event;
}
void dp_unregister_all_notifier(datapipe* dp) { (void)dp; }
void dpmod_unregister_all_notifier(dpmod* mod) { (void)mod; }

// part: attack reports. No timer is started yet.
void dp_stop_attack_timer(datapipe* dp) { (void)dp; }

// part: ICMP answers. The token buckets start at their defaults; a refused
// send is dropped instead of answered.
void dp_icmp_ratelimit_init(datapipe* dp) { (void)dp; }
void dpmod_snd_packet_noroute(dpmod* mod, sk_buff* skb) {
  dpmod_snd_packet_drop(mod, skb, DP_DROP_REJECT_NOT_POSSIBLE);
}

// part: route list. Nothing can add a route yet.
void dp_free_all_routes(datapipe* dp) { (void)dp; }

// part: box information. Nothing can set it yet.
void dp_unset_box_info(datapipe* dp) { (void)dp; }

// part: the pipe's /proc tree ("ctlchain", "ipv4chain", ... in the
// pseudo-module's directory).
int dp_register_procfs_files(datapipe* dp) {
  (void)dp;
  return 0;
}

// part: flows. Packets carry no connection-tracking reference yet.
void dp_packet_reconcile_flow(sk_buff* skb) { (void)skb; }
void dp_packet_release_ct(sk_buff* skb) { (void)skb; }
