// The router platform's packet accelerator, hosted: it keeps the calls the
// module makes (devices, ports, egress settings, flushes) so tests can look
// at them, checks that they come in a sound order, and accelerates nothing:
// every packet offered to it is handed back to the caller.
//
// Order the callers keep: tez_pa_dev_init, then register, then receive and
// snoop while registered, then unregister before the record is released.
// A call out of order is logged at error level.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/skbuff.h"
#include "platform/types.h"

struct net_device;

#define TEZ_PA_NAME_LEN 32
#define TEZ_PA_ECFG_WORDS 7

// A device or bridge-node record embedded in its owner. The owner never
// reads it beyond `pid` (the port number, -1 while unregistered).
struct tez_pa_dev {
  u32 magic;
  int pid;
  int type;
  int mtu;
  bool node;
  int (*xmit)(void* ctx, sk_buff* skb);
  void* ctx;
  char name[TEZ_PA_NAME_LEN];
};

// Parameter record of a bridge node: the first two values are MTUs.
struct tez_pa_node_param {
  u16 mtu_in;
  u16 mtu_out;
  u32 word[4];
};

void tez_pa_dev_init(tez_pa_dev* dev);
// A network device of the module itself; its port is then tez_pa_netdev_pid.
int tez_pa_dev_register(net_device* ndev);
int tez_pa_netdev_pid(const net_device* ndev);
void tez_pa_netdev_unregister(net_device* ndev);
int tez_pa_dev_pid_register(tez_pa_dev* dev, const char* name, int type, int mtu,
                            int (*xmit)(void* ctx, sk_buff* skb), void* ctx);
void tez_pa_pid_set_ecfg(int pid, const u32 ecfg[TEZ_PA_ECFG_WORDS]);
// Returns once the accelerator no longer uses the device.
void tez_pa_dev_unregister_sync(tez_pa_dev* dev);
int tez_pa_dev_node_register(tez_pa_dev* node, const char* name, const tez_pa_node_param* param,
                             u32 word);
void tez_pa_dev_node_unregister(tez_pa_dev* node);

// 0: the accelerator took the packet (the caller must not touch it); any
// other result: the caller goes on with it. Hosted, it takes one only
// while the test switch below is on.
int tez_pa_dev_receive(tez_pa_dev* dev, sk_buff* skb);
int tez_pa_dev_pid_receive(int pid, sk_buff* skb);
void _tez_pa_dev_snoop_transmit(tez_pa_dev* dev, sk_buff* skb);
void _tez_pa_dev_pid_snoop_transmit(int pid, sk_buff* skb);
void tez_pa_reset_skb(sk_buff* skb);
void tez_pa_flush_sessions_for_dev(tez_pa_dev* dev);
// The sessions of one port (a port id not in use is fine), or all of them.
void tez_pa_flush_sessions_for_pid(int pid);
void tez_pa_flush_sessions();
// VLAN PID-change handling of a registered device's port (on from its
// registration): with it on the accelerator follows a VLAN tag's change of
// port. A record that is not registered is ignored, as by the flush.
void tez_pa_dev_set_vlan_pidchange(tez_pa_dev* dev, int on);
void tez_pa_do_not_accelerate(sk_buff* skb);

// Session groups: accelerated sessions derived from a marked packet count
// into its group. Ids 1..TEZ_PA_SG_MAX; 0 when none is left.
#define TEZ_PA_SG_MAX 1024
struct tez_pa_sg_stats {
  u64 bytes;
  u64 packets;
};
u16 tez_pa_sg_alloc_old();
void tez_pa_sg_free(u16 id);
int tez_pa_sg_set_count_egress(u16 id, u32 flag);
inline void tez_pa_sg_mark_skb(sk_buff* skb, u16 id) {
  if (skb) skb->pa.sg = id;
}
// 0 and the group's totals, or -1 for an id not in use.
int tez_pa_sg_get_stats(u16 id, tez_pa_sg_stats* out);

namespace platform::tez_pa {

struct Port {
  int pid;
  std::string name;
  int type;
  int mtu;
  bool node;           // a bridge node
  bool netdev;         // a network device of the module
  u32 node_word;       // nodes: the fixed word
  u16 node_mtu[2];     // nodes: the two MTUs of the parameter record
  bool has_ecfg;
  u32 ecfg[TEZ_PA_ECFG_WORDS];
  unsigned flushes;
  bool vlan_pidchange;        // VLAN PID-change handling on
  unsigned pidchange_switches;  // calls that changed it
  unsigned received;   // packets offered by receive
  unsigned snooped;    // packets shown by snoop transmit
};

// Ports registered now, in registration order.
std::vector<Port> ports();
// Port by name, when one is registered under it.
std::optional<Port> find_port(const std::string& name);
// Registered ports (0 after a clean unload).
size_t registered_count();
// Calls that came out of order (also logged at error level).
u64 order_errors();
// Forgets every port and session group (between tests).
void reset();
// Session groups in use; what a group has counted (hosted, the accelerator
// forwards nothing, so tests put it there); its egress flag; a failing
// statistics query.
size_t sg_in_use();
void sg_set_stats(u16 id, u64 bytes, u64 packets);
int sg_count_egress(u16 id);
void sg_fail_stats(bool fail);
// The next n allocations find no free group.
void sg_exhaust(int n);
// While on, tez_pa_dev_receive and tez_pa_dev_pid_receive take every packet
// offered on a registered port: they free it and answer 0, as after the
// accelerator forwarded it itself (for the receive roads' "taken" branch).
// Off again after reset().
void set_take_received(bool on);
// Packets taken so far.
u64 taken();
// The flushes by port id ("pid N") and of all sessions ("all") since the
// last reset, in call order.
std::vector<std::string> flush_log();

}  // namespace platform::tez_pa
