// The connection parameter commands of "knolt" as the daemon issues them:
// each record image in user memory, the interface layer's call it turns
// into, with the arguments decoded from the record, and the result the
// command makes of the call's answer.
#include "core/knolt_ioctl_param.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/schemas/pppcfg.h"
#include "config/schemas/qn4cfg.h"
#include "connection/dslifaceenv_testing.h"
#include "connection/dslinterface.h"
#include "core/knolt_dev_testing.h"
#include "datapipe/datapipe.h"
#include "datapipe/dpstandin_log.h"

namespace {

using knolt_testing::Bytes;

const u8 kDst[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 kSrc[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A record image: big-endian fields at their offsets, the rest zero.
struct Rec {
  Bytes b;
  explicit Rec(size_t n) : b(n) {}
  Rec& w8(u32 o, u8 v) {
    b.at(o) = v;
    return *this;
  }
  Rec& w16(u32 o, u16 v) {
    put_be16(&b.at(o + 1) - 1, v);
    return *this;
  }
  Rec& w32(u32 o, u32 v) {
    put_be32(&b.at(o + 3) - 3, v);
    return *this;
  }
  Rec& raw(u32 o, const void* d, size_t n) {
    memcpy(&b.at(o + n - 1) - (n - 1), d, n);
    return *this;
  }
  Rec& ip4(u32 o, const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return raw(o, &a, 4);
  }
  Rec& ip6(u32 o, const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return raw(o, &a, 16);
  }
};

be32 ip4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  be32 v;
  memcpy(&v, &a, 4);
  return v;
}

// The interfaces the rows use.
enum : u32 {
  kIp = 1,      // RBE with its datapipe
  kBare = 2,    // created, never attached: no datapipe
  kPppoe = 3,   // the PPP kinds with their datapipes
  kPppoa = 4,
  kPppoaVc = 5,
  kSerial = 6,
  kEmpty = 7,   // an empty slot below 16
};

class ParamCmds : public knolt_testing::KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    if (HasFatalFailure()) return;
    lan_ = dsltest::make_ifaceconfig("lan");
    ASSERT_NE(lan_, nullptr);
    ASSERT_EQ(knolt_create_netifaces(lan_, nullptr), 0);
    make(kIp, DSLENCAP_RBE);
    make(kBare, 0);
    make(kPppoe, DSLENCAP_PPPOE);
    make(kPppoa, DSLENCAP_PPPOA_LLC);
    make(kPppoaVc, DSLENCAP_PPPOA_VCMUX);
    make(kSerial, DSLENCAP_ASYNCPPP);
    dp_standin_log_clear();
  }
  void TearDown() override {
    files_.close_all();  // the daemon's teardown destroys them and frees their records
    QN4CFG_ifaceconfig_free(&lan_);
    dp_standin_log_clear();
    KnoltDevTest::TearDown();
  }

  // Interface nr with its records kept where the creation command keeps
  // them; encap 0: left without a slot and so without a datapipe.
  void make(u32 nr, u32 encap) {
    dslifaceconfig* c = dsltest::make_dslifaceconfig(nr == kIp ? "internet" : "voip", s32(nr));
    ASSERT_NE(c, nullptr);
    c->dsl_encap = s32(encap ? encap : DSLENCAP_RBE);
    knolt.dslifacecfg[nr] = c;
    const bool ppp = encap && encap != DSLENCAP_RBE;
    if (ppp) knolt.pppcfg[nr] = dsltest::make_pppcfg_target();
    dslinterface* i = dslinterface_create(nr, c, kDst, kSrc, lan_, nullptr, knolt.pppcfg[nr], 2, 0);
    ASSERT_NE(i, nullptr);
    if (!encap) return;
    long slot;
    {
      KnoltVccLock l;
      slot = knolt_vcc_alloc("wan", encap, 0, 0);
    }
    ASSERT_GE(slot, 0);
    ASSERT_EQ(dslinterface_attach_vcc(i, &knolt.vccs[slot]), 0);
    ASSERT_NE(i->pipe, nullptr) << nr;
  }
  dslinterface* iface(u32 nr) const { return dslglob.ifaces[nr]; }
  datapipe* pipe(u32 nr) const { return iface(nr)->pipe; }
  long issue(u32 cmd, const Rec& r) { return ioctl(cmd, img_.bytes(r.b.data(), u32(r.b.size()), 4)); }

  // One command: its record, its result, the stand-in calls it makes
  // (every one, in order) and what it leaves behind.
  struct Row {
    const char* what;
    u32 cmd;
    Rec rec;
    long want;
    std::vector<std::string> calls;
    std::function<void()> check = {};
  };
  void run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      dp_standin_log_clear();
      EXPECT_EQ(issue(r.cmd, r.rec), r.want);
      EXPECT_EQ(calls(), r.calls);
      if (r.check) r.check();
    }
  }
  // The interface layer's calls in the stand-ins' log, each as
  // "op[N](args)" with N the interface whose datapipe it was given ("-":
  // none).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    dp_standin_call c{};
    for (unsigned i = 0; dp_standin_log_get(i, &c); i++) {
      if (strncmp(c.op, "dsl", 3)) continue;
      std::string who = "-";
      for (u32 n = 0; n < DSLIFACE_MAX; n++)
        if (c.dp && dslglob.ifaces[n] && dslglob.ifaces[n]->pipe == c.dp) who = std::to_string(n);
      out.push_back(std::string(c.op) + "[" + who + "](" + c.args + ")");
    }
    return out;
  }

  ifaceconfig* lan_ = nullptr;
};

TEST_F(ParamCmds, AddressesAndMacs) {
  const std::vector<Row> rows = {
      {"MAC: destination, then own", KNOLT_IOC_SET_MAC, Rec(16).w32(0, kIp).raw(4, kDst + 0, 6).raw(10, kSrc, 6), 0, {},
       [&] {
         u8 mac[6];
         EXPECT_EQ(memcmp(iface(kIp)->dst_mac, kDst, 6), 0);
         EXPECT_EQ(memcmp(iface(kIp)->own_mac, kSrc, 6), 0);
         dp_get_macaddr(pipe(kIp), mac);
         EXPECT_EQ(memcmp(mac, kSrc, 6), 0);
       }},
      {"MAC without datapipe: kept all the same", KNOLT_IOC_SET_MAC, Rec(16).w32(0, kBare).raw(4, kSrc, 6).raw(10, kDst, 6),
       0, {}, [&] { EXPECT_EQ(memcmp(iface(kBare)->dst_mac, kSrc, 6), 0); }},
      {"MAC: negative number", KNOLT_IOC_SET_MAC, Rec(16).w32(0, 0xFFFFFFFFu), -ESRCH, {}},
      {"MAC: empty slot", KNOLT_IOC_SET_MAC, Rec(16).w32(0, kEmpty), -ESRCH, {}},
      {"manual addresses", KNOLT_IOC_SET_MANUAL_ADDRESSES,
       Rec(24).w16(0, kIp).w16(2, 0xFFFF).ip4(4, "192.0.2.2").ip4(8, "255.255.255.0").ip4(12, "192.0.2.1")
           .ip4(16, "192.0.2.53").ip4(20, "198.51.100.53"),
       0, {"dsliface_set_manual_addresses[1](192.0.2.2 255.255.255.0 192.0.2.1 192.0.2.53 198.51.100.53)"},
       [&] {
         EXPECT_EQ(dp_get_snd_ipaddr(pipe(kIp)), ip4("192.0.2.2"));
         EXPECT_EQ(dp_get_netmask(pipe(kIp)), ip4("255.255.255.0"));
         EXPECT_EQ(dp_get_gateway(pipe(kIp)), ip4("192.0.2.1"));
         EXPECT_EQ(iface(kIp)->dhcp, 0u);
       }},
      {"manual addresses without datapipe: the refusal is -3", KNOLT_IOC_SET_MANUAL_ADDRESSES,
       Rec(24).w16(0, kBare).ip4(4, "192.0.2.9"),
       -ESRCH, {"dsliface_set_manual_addresses[-](192.0.2.9 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0)"}},
      // The number is 16 bits wide: the word's high half is not part of it.
      {"manual addresses: 16", KNOLT_IOC_SET_MANUAL_ADDRESSES, Rec(24).w16(0, 16), -ESRCH, {}},
  };
  run(rows);
}

// Every row: short, unmapped and faulting records give -EFAULT before the
// number is looked at, and change nothing.
TEST_F(ParamCmds, BadRecordsChangeNothing) {
  for (unsigned i = 0; i < knolt_param_ncmds; i++) {
    const knolt_cmd* row = knolt_cmd_find(knolt_param_cmds[i].cmd);
    check_bad_records(row, [&](uptr r) { img_.u32_at(r, kIp); });
  }
}

}  // namespace
