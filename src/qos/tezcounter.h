// Traffic counters and the traffic analyser: what the module core calls.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

// The interface between the module core and traffic accounting: packet hooks, start and stop
// calls, and configuration passed as sequences that begin, add entries one by one and then end or
// commit; the rules can also be rolled back. The two structs are only declared, since pointers to
// them are all that is passed.
struct STRINGLIST;
struct datapipe_flow;

// As a parameter, mac[6] is a plain pointer: the compiler does not check that six bytes are there.
typedef int (*tezcounter_ip4mac_fn)(be32 addr, u8 mac[6]);
typedef int (*tezcounter_ip6mac_fn)(const u8* addr, u8 mac[6]);

int tezcounter_init();
void tezcounter_exit();
void tezcounter_set_macaddr_functions(tezcounter_ip4mac_fn v4, tezcounter_ip6mac_fn v6);
void tezcounter_handle_snd_packet(sk_buff* skb);
void tezcounter_handle_rcv_packet(sk_buff* skb);
void tezcounter_neighbour_config_begin();
int tezcounter_add_neighbour(u32 id, const u8 mac[6]);
void tezcounter_neighbour_config_end();
void tezcountermacaddrs_config_begin();
int tezcounter_add_macaddr(const u8 mac[6]);
void tezcountermacaddrs_config_commit(u32 flag);
void tezcounterrules_config_begin();
int tezcounterrules_config_add_rules(const char* name, const STRINGLIST* rules);
void tezcounterrules_config_rollback();
int tezcounterrules_config_commit();
void tezcounterule_dev_changed(net_device* dev, int gone);

int ktrafficanalyzed_init();
void ktrafficanalyzed_exit();
void ktrafficanalyzed_flow_destroyed_cb(datapipe_flow* flow);

// What the stand-ins answer (tests set them; 0 = success).
struct tezcounter_standin_answers {
  int init;
  int add_neighbour;
  int add_macaddr;
  int add_rules;
  int commit;
  int ktrafficanalyzed_init;
};
extern tezcounter_standin_answers tezcounter_answers;
