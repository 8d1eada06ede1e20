// Stand-in of the traffic counters and the traffic analyser until QoS,
// tracking and accounting is built (the traffic counters with their rules,
// neighbours and MAC sets, and the traffic analyser replace this file).
// Every call is recorded; the transactions answer what a test sets, 0 by
// default; nothing is counted.
#include "qos/tezcounter.h"

#include "datapipe/dpstandin_log.h"

tezcounter_standin_answers tezcounter_answers;

namespace {
tezcounter_ip4mac_fn ip4mac;
tezcounter_ip6mac_fn ip6mac;
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
// The argument is evaluated six times, so it must be an expression without side effects.
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
}  // namespace

int tezcounter_init() {
  // Logged before the answer is returned, so a call that is made to fail is on record too.
  dp_standin_log(__func__, nullptr, "%s", "");
  return tezcounter_answers.init;
}
void tezcounter_exit() {
  dp_standin_log(__func__, nullptr, "%s", "");
  ip4mac = nullptr;
  ip6mac = nullptr;
}
void tezcounter_set_macaddr_functions(tezcounter_ip4mac_fn v4, tezcounter_ip6mac_fn v6) {
  // Logs whether each function is present, not its address, which keeps the text the same from run
  // to run.
  dp_standin_log(__func__, nullptr, "%s %s", v4 ? "set" : "null", v6 ? "set" : "null");
  ip4mac = v4;
  ip6mac = v6;
}
// The two packet hooks write no log entry, so traffic does not show up among the recorded calls.
void tezcounter_handle_snd_packet(sk_buff*) {}
void tezcounter_handle_rcv_packet(sk_buff*) {}
void tezcounter_neighbour_config_begin() { dp_standin_log(__func__, nullptr, "%s", ""); }
int tezcounter_add_neighbour(u32 id, const u8 mac[6]) {
  dp_standin_log(__func__, nullptr, "%u " MAC_FMT, id, MAC_ARGS(mac));
  return tezcounter_answers.add_neighbour;
}
void tezcounter_neighbour_config_end() { dp_standin_log(__func__, nullptr, "%s", ""); }
void tezcountermacaddrs_config_begin() { dp_standin_log(__func__, nullptr, "%s", ""); }
int tezcounter_add_macaddr(const u8 mac[6]) {
  dp_standin_log(__func__, nullptr, MAC_FMT, MAC_ARGS(mac));
  return tezcounter_answers.add_macaddr;
}
void tezcountermacaddrs_config_commit(u32 flag) { dp_standin_log(__func__, nullptr, "%u", flag); }
void tezcounterrules_config_begin() { dp_standin_log(__func__, nullptr, "%s", ""); }
int tezcounterrules_config_add_rules(const char* name, const STRINGLIST* rules) {
  // The list itself is not read; the log only tells a given list from a null one.
  dp_standin_log(__func__, nullptr, "%s %s", DP_STANDIN_TXT(name), rules ? "rules" : "null");
  return tezcounter_answers.add_rules;
}
void tezcounterrules_config_rollback() { dp_standin_log(__func__, nullptr, "%s", ""); }
int tezcounterrules_config_commit() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return tezcounter_answers.commit;
}
void tezcounterule_dev_changed(net_device* dev, int gone) {
  // The address is part of the text, so an expected entry has to be formatted from the same
  // pointer.
  dp_standin_log(__func__, nullptr, "%p %d", static_cast<void*>(dev), gone);
}

int ktrafficanalyzed_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return tezcounter_answers.ktrafficanalyzed_init;
}
void ktrafficanalyzed_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }
void ktrafficanalyzed_flow_destroyed_cb(datapipe_flow* flow) {
  dp_standin_log(__func__, nullptr, "%p", static_cast<void*>(flow));
}
