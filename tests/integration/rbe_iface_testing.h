// An Internet RBE interface 192.0.2.2/24 (gateway 192.0.2.1) on a slot,
// brought up the way the core's interface commands do it: the LAN record
// "lan" with its routing pipe, the interface with its own MAC, the attach,
// the finish, then its IPv4 side connected with the static address.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dslinterface.h"
#include "connection/dslinterface_ops.h"
#include "connection/netiface.h"
#include "datapipe/datapipe.h"

namespace netnstest {

struct RbeIface {
  char lan_name[8] = "lan";
  char name[16] = "internet";
  ifaceconfig lan{};
  dslifaceconfig cfg{};
  dslinterface* iface = nullptr;

  // The interface bound to `vcc` (tagged as the slot's parameter says).
  void up(knolt_vcc* vcc, const u8 own_mac[6]) {
    lan.name = lan_name;
    lan.ipaddr = cpu_to_be32(0xC0A8B201u);  // 192.168.178.1
    lan.netmask = cpu_to_be32(0xFFFFFF00u);
    ASSERT_EQ(knolt_create_netifaces(&lan, nullptr), 0);
    cfg.name = name;
    cfg.enabled = 1;
    cfg.dsl_encap = DSLENCAP_RBE;
    cfg.etherencapcfg.ipaddr = cpu_to_be32(0xC0000202u);
    cfg.etherencapcfg.netmask = cpu_to_be32(0xFFFFFF00u);
    cfg.etherencapcfg.gateway = cpu_to_be32(0xC0000201u);
    iface = dslinterface_create(0, &cfg, own_mac, own_mac, &lan, nullptr, nullptr, 0, 0);
    ASSERT_NE(iface, nullptr);
    ASSERT_EQ(dslinterface_attach_vcc(iface, vcc), 0);
    ASSERT_EQ(dslinterface_finish_setup(iface), 0);
    // The line comes up: a static address is connected at once.
    dslinterface_showtime(iface, 0);
    ASSERT_TRUE(iface->connected_ipv4);
  }
  void down() {
    if (iface) {
      dslinterface_detach_vcc(iface);
      dslinterface_destroy(iface);
    }
    iface = nullptr;
    knolt_create_netifaces(nullptr, nullptr);
  }
};

}  // namespace netnstest
