// The IP bridge: one LAN device joined at the Ethernet level with one WAN
// slot (and optionally a second slot for the LAN's IGMP), bypassing the
// module's routing. LAN frames come in through the packet-type hooks and
// leave on the slot as RBE frames; WAN frames reach the device through the
// slot's frame dispatch.
//
// Locking. The bridge's globals (ipbridge_dev, ipbridge_vcc,
// ipbridge_igmp_vcc, ipbridge_vlancfg) and the slots' ipbridge marks change
// only under the bridge's own mutex, taken after knolt_vcc_mutex (and after
// the RTNL lock on the device-gone path). The packet paths read them with
// READ_ONCE inside a bottom-half RCU section; a replaced VLAN parameter is
// freed only after synchronize_net.
#pragma once

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "platform/types.h"

struct knolt_vcc;
struct vlanparam;

// The receiver registered for IPv4 and ARP frames of the bridge device;
// consumes the packet.
void ipbridge_rcv(sk_buff* skb, void* arg);

// The set-up command's work after its record was copied: `cfg` the user
// address of the ipbridgeconfig. 0, -EINVAL, -EBUSY, -EFAULT, -ENODEV, -EIO.
// The copied configuration stays kept in knolt.ipbridgecfg as the command
// describes it (released when its enabled member is 0 or it names no
// device).
int knolt_ipbridge_setup(u32 vccnr, u32 multicast, u32 cfg);
// The take-down command: -ESRCH when no slot serves the bridge, else the
// bridge goes down and the kept configuration is released; 0.
int knolt_ipbridge_unsetup();

// The slot leaves the bridge: the bridge slot takes the whole bridge down
// (and so does the IGMP slot of a bridge that has no bridge slot); the IGMP
// slot of a bridge with a bridge slot leaves alone. 0, or -3 for a slot
// that does not serve the bridge.
int ipbridgeing_unsetup(knolt_vcc* vcc);
// Network-device notifier: the bridge goes down with its device.
void knolt_ipbridge_dev_gone(net_device* dev);
// The daemon went away: bridge down, configuration released.
void knolt_ipbridge_teardown();
// The bridge device's name copied into `buf` ("" when there is none),
// under the bridge's mutex: the device-gone path clears the device under
// it before the device may go, and no reference is held on it.
void knolt_ipbridge_devname(char* buf, size_t len);

// The bridge's VLAN parameter (its own copy), or null; read inside a
// bottom-half RCU section.
const vlanparam* knolt_ipbridge_vlan();
