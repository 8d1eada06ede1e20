// "knolt_user", "knolt_misc" and the ATM socket hook as the daemon uses them.
#include "core/knolt_userdev.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/knolt_atmvcc.h"
#include "core/knolt_dev_testing.h"
#include "core/knolt_ioctl_vcc.h"
#include "nat/ipfw_user.h"
#include "platform/atm.h"
#include "platform/rcu.h"
#include "rules/ipaccess.h"

namespace {

using knolt_testing::Bytes;

// Both devices are open before a test body runs, so handlers are reached through real files. The
// access table is shared by all knolt_user files: closing any one of them in a test empties it for
// the others too.
class UserDev : public knolt_testing::KnoltDevTest {
 protected:
  void SetUp() override {
    KnoltDevTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function; without this test
    // the opens would run on a half-built fixture.
    if (HasFatalFailure()) return;
    user_ = files_.open("knolt_user", 0, O_RDWR);
    misc_ = files_.open("knolt_misc", 0, O_RDWR);
    ASSERT_NE(user_, nullptr);
    ASSERT_NE(misc_, nullptr);
  }
  void TearDown() override {
    // Closing knolt_user runs its release, which deletes every set, so the files go before the
    // base class takes its state down.
    files_.close_all();
    for (auto* l : lines_) platform::atm_line_free(l);
    KnoltDevTest::TearDown();
  }
  // A STRINGLIST of the texts in user memory (null for none).
  uptr list(const std::vector<std::string>& texts) {
    uptr next = UPTR_NULL;
    // Built from the last text to the first, because each 8-byte record needs the address of its
    // successor at offset 0; the text pointer is at offset 4.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      uptr t = img_.alloc(u32(it->size() + 1));
      img_.text_at(t, u32(it->size() + 1), *it);
      next = img_.record(8).ptr(0, next).ptr(4, t).addr();
    }
    return next;
  }
  long add_set(u32 permit, uptr rules) {
    // Returns the handle: the entry's generation in the high half and its index + 1 in the low
    // half, or a negative error.
    return platform::dev_ioctl(user_, KNOLT_USER_IOC_ADD_SET, img_.record(8).put32(0, permit).ptr(4, rules).addr().addr);
  }
  // The user table and its sets' default policies, as the state a refused
  // command must leave alone.
  Bytes table_state() {
    // Laid out as the capacity followed by one id per entry, so an empty table gives 4 bytes and a
    // table of 16 entries gives 68. Any added, removed or reused entry changes the result.
    Bytes b;
    const u32 cap = knolt_user_table_capacity();
    const dp_user_access_set* t = knolt_user_table();
    auto push32 = [&b](u32 v) { b.insert(b.end(), {u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)}); };
    push32(cap);
    for (u32 i = 0; i < cap; i++) push32(t[i].id);
    return b;
  }
  long atm_ioctl(platform::AtmLine* l, u32 cmd, u32 arg) {
    // The hook reads the attach record with copy_from_user, so the image's address space has to be
    // current during the call.
    platform::UserSpaceScope s(img_.space());
    return platform::atm_socket_ioctl(platform::atm_line_socket(l), cmd, arg);
  }
  platform::AtmLine* line() {
    // VPI 1 and VCI 40 are the values an attached slot must show. TearDown frees the line.
    lines_.push_back(platform::atm_line_open(1, 40, 1600));
    return lines_.back();
  }
  long alloc_slot() {
    return ioctl(KNOLT_IOC_VCC_ALLOC, img_.record(28).text(0, 16, "atm").put32(16, DSLENCAP_RBE).addr());
  }

  platform::devfile* user_ = nullptr;
  platform::devfile* misc_ = nullptr;
  std::vector<platform::AtmLine*> lines_;
};

TEST_F(UserDev, HandlesCountFromOneAndTheTableGrowsBySixteen) {
  // A fresh entry has id 0: generation 0 + 1 in the high half and index 0 + 1 in the low half make
  // 0x10001.
  EXPECT_EQ(add_set(1, UPTR_NULL), 0x10001);
  EXPECT_EQ(add_set(0, list({"dst-port 80"})), 0x10002);
  EXPECT_EQ(knolt_user_table_capacity(), 16u);
  EXPECT_EQ(dslglob.useraccess, knolt_user_table());
  // Deleting frees the array and the generations kept in it, so the handles below start from
  // 0x10001 again.
  EXPECT_EQ(platform::dev_ioctl(user_, KNOLT_USER_IOC_DELETE_ALL, 0), 0);
  EXPECT_EQ(knolt_user_table_capacity(), 0u);
  EXPECT_EQ(dslglob.useraccess, nullptr);
  for (u32 n = 1; n <= 16; n++) EXPECT_EQ(add_set(1, UPTR_NULL), long(0x10000 + n));
  const dp_user_access_set* before = knolt_user_table();
  // With 16 entries in use, first_free returns the capacity, the array grows to 32 and index 16
  // gives the low half 0x11.
  EXPECT_EQ(add_set(1, list({})), 0x10011);
  EXPECT_EQ(knolt_user_table_capacity(), 32u);
  // The larger array is allocated while the old one still exists, so the addresses must differ.
  // The old one is freed by now: `before` may be compared but not read.
  EXPECT_NE(knolt_user_table(), before);
  EXPECT_EQ(dslglob.nuseraccess, 32u);
  EXPECT_EQ(dslglob.useraccess, knolt_user_table());
}

// Any process that may open the device adds sets: the table stops at its
// cap with -ENOSPC, nothing grows or leaks, and no two handles alias (a
// handle's low half never reaches 0, which means a free entry).
TEST_F(UserDev, TheTableStopsAtItsCapAndHandlesStayDistinct) {
  // The last of the 4096 handles is 0x11000, so the low half stays far from wrapping to 0.
  for (u32 n = 1; n <= KNOLT_USER_MAX_SETS; n++) ASSERT_EQ(add_set(1, UPTR_NULL), long(0x10000 + n)) << n;
  EXPECT_EQ(knolt_user_table_capacity(), u32(KNOLT_USER_MAX_SETS));
  const dp_user_access_set* full = knolt_user_table();
  // Taken after the table is full, so the live count below covers just the two refused adds. The
  // refusal comes before the rule list is copied, hence zero even for the add that brings a list.
  const u64 serial = platform::alloc_serial();
  EXPECT_EQ(add_set(1, list({"permit ip any any"})), -ENOSPC);
  EXPECT_EQ(add_set(0, UPTR_NULL), -ENOSPC);
  EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
  EXPECT_EQ(knolt_user_table(), full);
  EXPECT_EQ(knolt_user_table_capacity(), u32(KNOLT_USER_MAX_SETS));
  ASSERT_EQ(platform::dev_ioctl(user_, KNOLT_USER_IOC_DELETE_ALL, 0), 0);
  EXPECT_EQ(add_set(1, UPTR_NULL), 0x10001) << "emptied, the table fills from the start again";
}

TEST_F(UserDev, AnEmptyOrNullListGivesTheDefaultPolicy) {
  // Zero selects policy 3 and every other value policy 1; the 7 shows that the word is tested for
  // nonzero and not compared with 1.
  struct Case {
    u32 permit;
    bool null_list;
    u32 policy;
  } cases[] = {{1, true, 1}, {0, true, 3}, {7, false, 1}, {0, false, 3}};
  for (const Case& c : cases) {
    const long key = add_set(c.permit, c.null_list ? UPTR_NULL : list({}));
    ASSERT_GT(key, 0);
    // The low half of a handle is the index + 1.
    const ipaccessset* s = knolt_user_table()[(key & 0xFFFF) - 1].set;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->defpolicy, c.policy);
    EXPECT_STREQ(s->name, "user_ipfw");
  }
}

TEST_F(UserDev, ClosingAnyUserFileDestroysAllSets) {
  // A second file on another minor, while user_ stays open: the close of either one must clear the
  // shared table.
  platform::devfile* other = files_.open("knolt_user", 1, O_RDWR);
  ASSERT_NE(other, nullptr);
  u64 serial = platform::alloc_serial();
  // The second text is no rule. The result of parsing is not looked at, so the add still succeeds
  // and returns its handle.
  EXPECT_EQ(add_set(1, list({"dst-port 80", "not a rule at all ((("})), 0x10001);
  // A signal pending at the close must not skip the teardown.
  platform::inject_signal();
  files_.close(other);
  platform::clear_signal();
  EXPECT_EQ(knolt_user_table_capacity(), 0u);
  // The serial predates the add, so zero means that the set, its rules and the table array are all
  // gone.
  EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
  EXPECT_EQ(add_set(1, UPTR_NULL), 0x10001);
}

TEST_F(UserDev, BadRecordsChangeNothing) {
  struct Case {
    const char* what;
    long want;
    std::function<uptr()> arg;
  } cases[] = {
      {"record unmapped", -EFAULT, [&] { return hole(); }},
      {"record's last byte in a hole", -EFAULT,
       [&] {
         // Seven bytes of an eight-byte record: the copy fails at its end, not at its start.
         u8 r[7] = {0, 0, 0, 1};
         return img_.space()->map_data(r, 7);
       }},
      {"list pointer into a hole", -EFAULT, [&] { return img_.record(8).put32(0, 1).ptr(4, hole()).addr(); }},
      {"a rule text pointer into a hole", -EFAULT,
       [&] { return img_.record(8).put32(0, 1).ptr(4, img_.record(8).ptr(4, hole()).addr()).addr(); }},
  };
  // One set is in place first, so that a refused command has an entry it could damage.
  ASSERT_EQ(add_set(1, UPTR_NULL), 0x10001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = table_state();
    // Built before the serial is taken, which keeps the image's own allocations out of the leak
    // count.
    const u32 arg = c.arg().addr;
    for (int pass = 0; pass < 2; pass++) {
      u64 serial = platform::alloc_serial();
      EXPECT_EQ(platform::dev_ioctl(user_, KNOLT_USER_IOC_ADD_SET, arg), c.want);
      // Only the second pass counts allocations, so whatever a first call may set up once and keep
      // is not taken for a leak.
      if (pass) {
        EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
      }
      EXPECT_EQ(table_state(), before);
    }
  }
  // Every command waits for knolt_mutex interruptibly.
  struct Cmd {
    platform::devfile* f;
    u32 cmd;
  } cmds[] = {{user_, KNOLT_USER_IOC_DELETE_ALL},
              {user_, KNOLT_USER_IOC_ADD_SET},
              {misc_, KNOLT_MISC_IOC_VPN_ROUTE_CHECK}};
  // Large enough for the 8-byte add and the 44-byte route check, so the signal is the only reason
  // for these commands to fail.
  const u32 rec = img_.record(64).addr().addr;
  for (const Cmd& c : cmds) {
    SCOPED_TRACE(c.cmd);
    const Bytes before = table_state();
    platform::inject_signal();
    EXPECT_EQ(platform::dev_ioctl(c.f, c.cmd, rec), -EINTR);
    platform::clear_signal();
    // For DELETE_ALL this shows that the wait failed before the table was touched: the set added
    // above is still there.
    EXPECT_EQ(table_state(), before);
  }
  EXPECT_EQ(platform::dev_ioctl(misc_, KNOLT_MISC_IOC_VPN_ROUTE_CHECK, hole().addr), -EFAULT);
  // One byte short of the 44-byte record.
  u8 r[43] = {};
  EXPECT_EQ(platform::dev_ioctl(misc_, KNOLT_MISC_IOC_VPN_ROUTE_CHECK, img_.space()->map_data(r, 43).addr), -EFAULT);
}

TEST_F(UserDev, UnknownNumbersAndFileOperations) {
  // -515 in the kernel; the process sees -ENOTTY.
  for (u32 cmd : {0x20004201u, 0x80084202u, 0x802C4406u, 0x80344100u + 0x10000, 0x12345678u}) {
    SCOPED_TRACE(cmd);
    // A null file will do: the handlers ignore it, and they reject an unknown number before they
    // take knolt_mutex.
    EXPECT_EQ(knolt_user_ioctl(nullptr, cmd, 0), -ENOIOCTLCMD);
    EXPECT_EQ(knolt_misc_ioctl(nullptr, cmd, 0), -ENOIOCTLCMD);
    EXPECT_EQ(platform::dev_ioctl(user_, cmd, 0), -ENOTTY);
  }
  EXPECT_EQ(knolt_misc_ioctl(nullptr, KNOLT_USER_IOC_DELETE_ALL, 0), -ENOIOCTLCMD);
  EXPECT_EQ(knolt_user_ioctl(nullptr, KNOLT_MISC_IOC_VPN_ROUTE_CHECK, 0), -ENOIOCTLCMD);
  uptr buf = img_.alloc(16);
  for (platform::devfile* f : {user_, misc_}) {
    EXPECT_EQ(platform::dev_read(f, buf, 16), -EINVAL);
    EXPECT_EQ(platform::dev_write(f, buf, 16), -EINVAL);
    // The device reports itself writable whatever is asked for, and never readable.
    EXPECT_EQ(platform::dev_poll(f, POLLIN | POLLOUT, 0), long(POLLOUT));
  }
  // The ATM hook passes numbers it does not own to the next hook.
  static ::atm_ioctl next = {nullptr, [](socket*, unsigned cmd, unsigned long) { return int(cmd & 0xFF); }, nullptr};
  register_atm_ioctl(&next);
  platform::AtmLine* l = line();
  // The second hook answers with the low byte of the number, so 0x80304107 gives 7. Seeing it
  // proves that vcc_ioctl returned -ENOIOCTLCMD and the search went on.
  for (u32 cmd : {0x80044101u, 0x80304107u, 0x20004209u}) EXPECT_EQ(atm_ioctl(l, cmd, 0), long(cmd & 0xFF));
  // The low byte of ATTACH is 0, so a call that fell through to the second hook would return 0
  // instead of -EFAULT.
  EXPECT_EQ(atm_ioctl(l, KNOLT_ATM_IOC_ATTACH, hole().addr), -EFAULT) << "its own numbers stay with it";
  deregister_atm_ioctl(&next);
}

TEST_F(UserDev, VpnRouteCheckWithoutVpnInterfacesIsZero) {
  // Neither tez-ipsec nor tez-wg exists here. Each lookup therefore answers 2, and the final 2 is
  // turned into 0, "not routed".
  uptr r = img_.record(44).put32(0, 2).put32(20, 2).put16(40, 1234).put16(42, 80).addr();
  EXPECT_EQ(platform::dev_ioctl(misc_, KNOLT_MISC_IOC_VPN_ROUTE_CHECK, r.addr), 0);
}

// A reader of the table as the per-user firewall reads it (key, then set)
// while sets are added and deleted.
class UserDevTsan : public UserDev {};
TEST_F(UserDevTsan, ReaderOfTheTableWhileSetsChange) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The writers call synchronize_net before they free an array or a set, so what is loaded
      // inside this section stays valid until the unlock.
      rcu_read_lock();
      const u32 n = knolt_user_table_capacity();
      const dp_user_access_set* t = knolt_user_table();
      // A delete stores capacity 0 and then a null table, so a reader can hold the old capacity
      // together with a null array; `t` has to be tested as well.
      for (u32 i = 0; t && i < n; i++) {
        // This acquire pairs with the release store of the id in add_set. Once the key is seen the
        // set is visible, so a relaxed load is enough for it.
        if (!(__atomic_load_n(&t[i].id, __ATOMIC_ACQUIRE) & 0xFFFF)) continue;
        const ipaccessset* set = __atomic_load_n(&t[i].set, __ATOMIC_RELAXED);
        EXPECT_NE(set, nullptr);
        if (set) {
          EXPECT_EQ(set->defpolicy, 1u);
        }
      }
      rcu_read_unlock();
    }
  });
  for (int round = 0; round < 3; round++) {
    // Twenty adds pass the first 16 entries, so each round replaces the array once under the
    // reader before the delete removes it. EXPECT is used because an early return would destroy a
    // thread that is still joinable.
    for (int n = 0; n < 20; n++) EXPECT_GT(add_set(1, UPTR_NULL), 0);
    EXPECT_EQ(platform::dev_ioctl(user_, KNOLT_USER_IOC_DELETE_ALL, 0), 0);
  }
  stop = true;
  reader.join();
}

uptr attach_rec(platform::UserImage& img, u32 vcc, u32 encap, u32 atmencap, u32 vlanencap = 0) {
  // The same vlanencap goes into both VLAN parameters, at offsets 12 and 28; zero leaves both
  // absent.
  return img.record(52).put32(0, vcc).put32(4, encap).put32(8, atmencap).put32(12, vlanencap).put32(28, vlanencap).addr();
}

TEST_F(UserDev, AtmAttachBindsTheVccAndDetachGivesItBack) {
  platform::AtmLine* l = line();
  atm_vcc* atm = platform::atm_line_vcc(l);
  // The VCC's own functions, kept to prove that refusals leave them alone and that the detach puts
  // them back.
  auto own_push = atm->push;
  auto own_pop = atm->pop;
  const long nr = alloc_slot();
  ASSERT_GE(nr, 0);
  knolt_vcc* v = &knolt.vccs[nr];
  struct Case {
    const char* what;
    u32 vcc, encap;
    long want;
  } refused[] = {
      {"slot 16", 16, DSLENCAP_RBE, -EINVAL},
      {"free slot", u32(nr + 1), DSLENCAP_RBE, -EINVAL},
      {"encapsulation 7", u32(nr), 7, -EINVAL},
      {"encapsulation 12", u32(nr), 12, -EINVAL},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    u64 serial = platform::alloc_serial();
    // With both VLAN parameters present: a refusal frees both clones.
    EXPECT_EQ(atm_ioctl(l, KNOLT_ATM_IOC_ATTACH, attach_rec(img_, c.vcc, c.encap, DSLENCAP_RBE, 1).addr), c.want);
    EXPECT_EQ(platform::alloc_live_count_since(serial), 0u) << platform::alloc_report_since(serial);
    EXPECT_EQ(v->kind, KNOLT_VCC_KIND_ALLOC);
    EXPECT_EQ(atm->push, own_push);
  }
  EXPECT_EQ(atm_ioctl(l, KNOLT_ATM_IOC_ATTACH, hole().addr), -EFAULT);
  ASSERT_EQ(atm_ioctl(l, KNOLT_ATM_IOC_ATTACH, attach_rec(img_, u32(nr), DSLENCAP_RBE, DSLENCAP_RBE).addr), 0);
  EXPECT_EQ(v->kind, KNOLT_VCC_KIND_ATM);
  EXPECT_EQ(v->vpi, 1u);
  EXPECT_EQ(v->vci, 40u);
  EXPECT_TRUE(knolt_vcc_is_attached(v));
  EXPECT_NE(atm->push, own_push);
  // An attached slot keeps its VCC.
  platform::AtmLine* l2 = line();
  // The refusal must come before anything is overwritten, or the first VCC's functions would still
  // point at a slot that belongs to another.
  EXPECT_EQ(atm_ioctl(l2, KNOLT_ATM_IOC_ATTACH, attach_rec(img_, u32(nr), DSLENCAP_RBE, DSLENCAP_RBE).addr), -EBUSY);
  EXPECT_EQ(v->atmvcc, atm);
  // MPOA passes its argument by value, not as a pointer to a record.
  EXPECT_EQ(atm_ioctl(l, KNOLT_ATM_IOC_MPOA, DSLENCAP_IP_SNAP), 0);
  // A signal while waiting for knolt_mutex.
  platform::inject_signal();
  {
    platform::UserSpaceScope s(img_.space());
    // Called directly, the hook shows the raw error that dev_ioctl presents to a process as
    // -EINTR.
    EXPECT_EQ(vcc_ioctl(platform::atm_line_socket(l), KNOLT_ATM_IOC_MPOA, 0), -ERESTARTSYS);
  }
  platform::clear_signal();
  EXPECT_EQ(ioctl(KNOLT_IOC_VCC_DETACH, img_.record(4).put32(0, u32(nr)).addr()), 0);
  EXPECT_EQ(atm->push, own_push);
  EXPECT_EQ(atm->pop, own_pop);
  // The detach takes away the transport only; the slot stays allocated and can be attached again.
  EXPECT_EQ(v->kind, KNOLT_VCC_KIND_ALLOC);
}

}  // namespace
