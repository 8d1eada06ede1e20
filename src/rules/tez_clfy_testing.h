// Test support for the classifier: the environment, rules from texts,
// sets, and packet descriptions over hand-built frames.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "rules/tez_clfy.h"

namespace clfytest {

using Bytes = std::vector<u8>;

// Devices the seam knows: name and interface index.
struct FakeDev {
  const char* name;
  int ifindex;
};
// SetUp assigns this list anew for each test. Growing it may move its rows, which leaves pointers
// made earlier with as_dev into the list dangling.
inline std::vector<FakeDev> g_devs;
inline int fake_ifindex_by_name(const char* name) {
  // The first row with a matching name wins; an unknown name gives -1.
  for (const FakeDev& d : g_devs)
    if (strcmp(d.name, name) == 0) return d.ifindex;
  return -1;
}
// The net_device pointer is really a FakeDev behind a cast, so these callbacks work only on
// pointers made by as_dev, and no real net_device field may be read through one.
inline const char* fake_name(const net_device* dev) { return reinterpret_cast<const FakeDev*>(dev)->name; }
inline int fake_ifindex(const net_device* dev) { return reinterpret_cast<const FakeDev*>(dev)->ifindex; }
inline const tez_clfy_devops fake_devops = {fake_ifindex_by_name, fake_name, fake_ifindex};
inline const net_device* as_dev(const FakeDev* d) { return reinterpret_cast<const net_device*>(d); }

// A frame: MAC header (with its type) and the IP packet after it.
struct Frame {
  Bytes mac;
  Bytes ip;
  u16 ethtype = 0x0800;
  u16 vlan = 0;
  int ifindex1 = 0;
  int ifindex2 = 0;
  bool with_mac = true;
  // The result borrows the bytes of mac and ip, so the frame must outlive it and neither vector
  // may change meanwhile. An empty ip gives a null pointer with length 0.
  tez_clfy_pktinfo info() const {
    return tez_clfy_pktinfo{ifindex1, ifindex2, with_mac ? mac.data() : nullptr, ethtype, vlan,
                            ip.empty() ? nullptr : ip.data(), u32(ip.size())};
  }
};

inline constexpr u8 kClientMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr u8 kRouterMac[6] = {0x02, 0, 0, 0, 0, 0x01};

inline Frame frame(Bytes ip, u16 ethtype = 0x0800, const u8* src = kClientMac, int dev = 2) {
  Frame f;
  // Wire order: destination, source, then the type with its high byte first, so 0x0800 becomes 08
  // 00 and the header is 14 bytes. src must point to at least 6 bytes.
  f.mac.assign(kRouterMac, kRouterMac + 6);
  f.mac.insert(f.mac.end(), src, src + 6);
  f.mac.push_back(u8(ethtype >> 8));
  f.mac.push_back(u8(ethtype));
  f.ip = std::move(ip);
  f.ethtype = ethtype;
  f.ifindex2 = dev;
  return f;
}

inline Bytes udp4(u16 sport, u16 dport, size_t payload = 4, u32 src = 0xC0A8B202, u32 dst = 0xC0A80A01) {
  return dptest::ipv4(src, dst, 17, dptest::udp(sport, dport, payload));
}
// The default flags, 0x10, are a plain ACK; 6 is the protocol number of TCP.
inline Bytes tcp4(u16 sport, u16 dport, u8 flags = 0x10, u32 src = 0xC0A8B202, u32 dst = 0xC0A80A01) {
  return dptest::ipv4(src, dst, 6, dptest::tcp(sport, dport, 1, 2, flags));
}

class ClfyTest : public dptest::DpTest {
 protected:
  void SetUp() override {
    DpTest::SetUp();
    g_devs = {{"eth0", 2}, {"eth1", 3}, {"br0", 7}};
    tez_clfy_set_devops(&fake_devops);
    tez_clfy_testing::reset_actions();
  }
  // Rules and sets are released before the tables exit and the fake device functions are removed,
  // so their release still finds both in place. The set objects themselves last until owned is
  // destroyed with the fixture.
  void TearDown() override {
    for (tez_clfy* r : rules) tez_clfy_free(r);
    rules.clear();
    for (tez_clfy_set* s : sets) tez_clfy_del_and_free_all(s);
    tez_clfy_tables_exit();
    tez_clfy_set_devops(nullptr);
    tez_clfy_testing::reset_actions();
    DpTest::TearDown();
  }

  // A parsed rule freed at the end (none when refused).
  tez_clfy* parse(const char* text) {
    tez_clfy* r = nullptr;
    // TearDown frees what is listed here, so a rule from parse must not also be added to a set,
    // which would free it a second time.
    if (tez_clfy_parse(text, &r) == 0) rules.push_back(r);
    return r;
  }
  static std::string text(const tez_clfy* r, int depth = -1) {
    char buf[1024];
    return tez_clfy_as_string(depth, r, buf, sizeof buf);
  }
  // A set of the rules in order (each must parse); the set frees them.
  tez_clfy_set* set_of(const std::vector<std::string>& texts, std::vector<tez_clfy*>* out = nullptr) {
    auto* s = new tez_clfy_set{};
    owned.emplace_back(s);
    sets.push_back(s);
    for (const std::string& t : texts) {
      tez_clfy* r = nullptr;
      EXPECT_EQ(tez_clfy_parse(t.c_str(), &r), 0) << t;
      if (!r) continue;
      // With out, classvalue is the rule's position counted from 1, so a test can tell which rule
      // matched; a list that already holds 2 rules continues at 3. Without out it is 0 for each
      // rule.
      r->classvalue = u16(out ? out->size() + 1 : 0);
      tez_clfy_add_tail(s, r);
      if (out) out->push_back(r);
    }
    return s;
  }
  // The result is registered like any other set, so the caller frees neither it nor src when src
  // came from set_of.
  tez_clfy_set* tree_of(tez_clfy_set* src) {
    auto* s = new tez_clfy_set{};
    owned.emplace_back(s);
    sets.push_back(s);
    EXPECT_EQ(tez_clfy_set_optim(src, s), 0);
    return s;
  }

  std::vector<tez_clfy*> rules;
  std::vector<tez_clfy_set*> sets;
  std::vector<std::unique_ptr<tez_clfy_set>> owned;
};

}  // namespace clfytest
