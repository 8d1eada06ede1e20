// Test support for the interface parameter commands of "knolt": the
// module loaded with the daemon's file open, a LAN routing record, and
// interfaces of several kinds (with and without datapipe) kept as the
// creation command keeps them; records written as big-endian images; the
// interface layer's and the pipe modules' calls read back from the
// stand-ins' log.
#pragma once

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
#include "datapipe/dphelper.h"
#include "datapipe/dpstandin_log.h"

namespace knolt_testing {

inline const u8 kDst[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const u8 kSrc[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// A record image: big-endian fields at their offsets, the rest zero.
struct Rec {
  Bytes b;
  explicit Rec(size_t n) : b(n) {}
  Rec& w8(u32 o, u8 v) {
    *at(o, 1) = v;
    return *this;
  }
  Rec& w16(u32 o, u16 v) {
    put_be16(at(o, 2), v);
    return *this;
  }
  Rec& w32(u32 o, u32 v) {
    put_be32(at(o, 4), v);
    return *this;
  }
  Rec& raw(u32 o, const void* d, size_t n) {
    memcpy(at(o, n), d, n);
    return *this;
  }
  Rec& ip4(u32 o, const char* dotted) {
    be32 a{};
    str2ipaddr(dotted, &a);
    return raw(o, &a, 4);
  }
  Rec& ip6(u32 o, const char* text) {
    u8 a[16] = {};
    str2in6_addr(text, a);
    return raw(o, a, 16);
  }
  // n bytes at o, inside the record (out of range throws in the test).
  u8* at(u32 o, size_t n) {
    (void)b.at(o + n - 1);
    return &b[o];
  }
};

inline be32 ip4(const char* dotted) {
  be32 v{};
  str2ipaddr(dotted, &v);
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

class IfaceCmdTest : public KnoltDevTest {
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
  void make(u32 nr, u32 encap, u32 ipv4mode = 0) {
    dslifaceconfig* c = dsltest::make_dslifaceconfig(nr == kIp ? "internet" : "voip", s32(nr));
    ASSERT_NE(c, nullptr);
    c->dsl_encap = s32(encap ? encap : DSLENCAP_RBE);
    knolt.dslifacecfg[nr] = c;
    const bool ppp = encap && encap != DSLENCAP_RBE;
    if (ppp) knolt.pppcfg[nr] = dsltest::make_pppcfg_target();
    dslinterface* i = dslinterface_create(nr, c, kDst, kSrc, lan_, nullptr, knolt.pppcfg[nr], 2, ipv4mode);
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
  // A record row gets the record's address (kept in at_), a value row
  // (an empty record) the value itself.
  long issue(u32 cmd, const Rec& r, u32 value = 0) {
    if (r.b.empty()) return ioctl(cmd, value);
    at_ = img_.bytes(r.b.data(), u32(r.b.size()), 4);
    return ioctl(cmd, at_);
  }

  // One command: its record, its result, the stand-in calls it makes
  // (every one, in order) and what it leaves behind.
  struct Row {
    const char* what;
    u32 cmd;
    Rec rec;
    long want;
    std::vector<std::string> calls;
    std::function<void()> check = {};
    u32 value = 0;  // a value row's argument
  };
  void run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.what);
      dp_standin_log_clear();
      EXPECT_EQ(issue(r.cmd, r.rec, r.value), r.want);
      EXPECT_EQ(calls(), r.calls);
      if (r.check) r.check();
    }
  }
  // The interface layer's and the pipe modules' calls in the stand-ins'
  // log, each as "op[N](args)" with N the interface whose datapipe it was
  // given ("-": none).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    dp_standin_call c{};
    for (unsigned i = 0; dp_standin_log_get(i, &c); i++) {
      if (strncmp(c.op, "dsl", 3) && strncmp(c.op, "dp_", 3)) continue;
      std::string who = "-";
      for (u32 n = 0; n < DSLIFACE_MAX; n++)
        if (c.dp && dslglob.ifaces[n] && dslglob.ifaces[n]->pipe == c.dp) who = std::to_string(n);
      out.push_back(std::string(c.op) + "[" + who + "](" + c.args + ")");
    }
    return out;
  }

  // Every record row of the table: a record one byte short faults before
  // its number is looked at, even a number that names no interface.
  void check_short_records(const knolt_cmd* rows, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      const knolt_cmd& row = rows[i];
      if (row.form != KNOLT_ARG_RECORD) continue;
      Bytes rec(row.reclen, 0xFF);
      uptr at = img_.space()->map_data(rec.data(), row.reclen - 1);
      EXPECT_EQ(ioctl(row.cmd, at), -EFAULT) << row.name;
      img_.space()->unmap(at.addr);
    }
  }

  // The record as the command left it in user memory.
  Bytes result(u32 n) {
    Bytes b(n);
    img_.space()->peek(at_, b.data(), n);
    return b;
  }

  ifaceconfig* lan_ = nullptr;
  uptr at_{};
};

inline const Rec kNone(0);  // a value row

// A line of the kernel log holds the text.
inline bool logged_line(const char* text) {
  for (const platform::LogLine& l : platform::log_lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace knolt_testing
