// Texts of the interface codes, the upcall table hand-over and the
// ether-driver registry with its four slots.
#include "connection/dsliface.h"

#include <gtest/gtest.h>

#include <cstring>

#include "connection/pppoe_etherdevice.h"
#include "connection/pppoefw.h"
#include "support/xxxmsg.h"
#include "datapipe/dpstandin_log.h"
#include "platform/testing/kernel_test.h"

namespace {

class Dsliface : public platform::testing::KernelTest {};

TEST_F(Dsliface, CodeTexts) {
  // One table checks both text functions, although the same number means different things to them:
  // 1 is PPPoE as an encapsulation and ether as a link type. The codes 0, 7, 15 and 0xFFFFFFFF
  // cover the gaps and both ends.
  struct {
    u32 code;
    const char* encap;
    const char* llc;
  } const cases[] = {
      {0, "<illegal encap>", "unknown"}, {1, "PPPoE", "ether"},       {2, "PPPoA/LLC", "ip"},
      {3, "PPPoA/RAW", "ppp"},           {4, "RBE", "pppoe"},         {5, "IP/NLPID", "unknown"},
      {6, "IP/SNAP", "unknown"},         {7, "<illegal encap>", "unknown"},
      {8, "IP/RAW", "unknown"},          {9, "RBE+PPPoE", "unknown"}, {10, "Inherit", "unknown"},
      {11, "Auto", "unknown"},           {12, "AsyncPPP", "unknown"}, {13, "LISP", "unknown"},
      {14, "GRE-Tunnel", "unknown"},     {15, "<illegal encap>", "unknown"},
      {0xFFFFFFFF, "<illegal encap>", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(dslencap2str(c.code), c.encap) << c.code;
    EXPECT_STREQ(llctype2str(c.code), c.llc) << c.code;
  }
}

TEST_F(Dsliface, EnvTableKept) {
  // Static because dslenv keeps the pointer itself, as the comparison shows; it is reset
  // afterwards so that later tests do not see this table.
  static const dslifaceenv env{};
  dslifaceenv_init(&env);
  EXPECT_EQ(dslenv, &env);
  dslifaceenv_init(nullptr);
}

TEST_F(Dsliface, EtherDriverRegistry) {
  // Only the addresses matter: they show which registration a lookup found.
  static const pppoe_etherdriver ops[5] = {};
  const char* names[5] = {"dsliface", "a", "b", "c", "e"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(pppoe_etherdevice_register_etherdriver(names[i], &ops[i]), 0);
  // A name already there keeps its operations.
  EXPECT_EQ(pppoe_etherdevice_register_etherdriver("a", &ops[4]), 0);
  // The expected message is announced before the call that logs it.
  expect_error_log("table overflow, can't register 'e'");
  EXPECT_EQ(pppoe_etherdevice_register_etherdriver("e", &ops[4]), -1);
  EXPECT_EQ(log_count(": table overflow, can't register 'e'"), 1u);

  pppoe_etherdevice dev;
  pppoe_etherdevice_init(&dev, "a");
  EXPECT_EQ(pppoe_etherdevice_get_etherdriver(&dev), &ops[1]);

  EXPECT_EQ(pppoe_etherdevice_unregister_etherdriver("a"), 0);
  EXPECT_EQ(pppoe_etherdevice_unregister_etherdriver("a"), -1);
  expect_error_log("no pppoe etherdriver for 'a'");
  // The device was set up while "a" was registered, yet now yields null: the driver is looked up
  // at each call, not remembered.
  EXPECT_EQ(pppoe_etherdevice_get_etherdriver(&dev), nullptr);
  // The freed slot takes the next one.
  EXPECT_EQ(pppoe_etherdevice_register_etherdriver("e", &ops[4]), 0);
  pppoe_etherdevice_init(&dev, "e");
  EXPECT_EQ(pppoe_etherdevice_get_etherdriver(&dev), &ops[4]);

  // Driver "e" is still registered, so the null below can come only from the damaged magic.
  dev.magic[1] = cpu_to_be32(0);
  expect_error_log("magic of etherdevice is not 5787247911721322580");
  EXPECT_EQ(pppoe_etherdevice_get_etherdriver(&dev), nullptr);
  // Empties the registry for other tests and confirms that these four names were the ones left.
  for (const char* n : {"dsliface", "b", "c", "e"}) EXPECT_EQ(pppoe_etherdevice_unregister_etherdriver(n), 0);
}

// The kept authentication message is a copy; it goes with the PPPoE layer.
TEST_F(Dsliface, PassThroughMessageIsACopy) {
  ASSERT_EQ(pppoesocket_init(), 0);
  char msg[] = "auth failed";
  EXPECT_EQ(pppoefw_receive_set_pppoe_auth_msg(msg), 0);
  // Changing the source buffer would show through if only the pointer had been kept.
  msg[0] = 'X';
  EXPECT_STREQ(pppoefw_pppoe_auth_msg(), "auth failed");
  pppoesocket_exit();
  EXPECT_EQ(pppoefw_pppoe_auth_msg(), nullptr);
  debug_free_handles();
  dp_standin_log_clear();
}

}  // namespace
