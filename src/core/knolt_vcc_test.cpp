// The slot table: allocation and naming, the common attach step, detach by
// kind, free, the VLAN parameter swap and its readers on other processors.
#include "core/knolt_vcc.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/schemas/qn4cfg.h"
#include "config/schemas/qn4cfgtypes.h"
#include "connection/dsliface.h"
#include "connection/pppoefw.h"
#include "core/knolt.h"
#include "platform/atm.h"
#include "platform/errno.h"
#include "platform/kskbtrace.h"
#include "platform/netdevice.h"
#include "platform/rcu.h"
#include "platform/smp.h"
#include "platform/testing/module_test.h"
#include "qos/nqos.h"
#include "qos/tezsgc.h"
#include "support/kmod_packettrace.h"

namespace {

using platform::testing::ModuleTest;
namespace pa = platform::tez_pa;

// Filled by rec_encap_update and emptied in SetUp, so a test compares the whole vector and thereby
// also checks how many notices were sent and in which order.
std::vector<std::string> encap_updates;
// Turns one notice into one string, with the VCI ahead of the VPI and "-" for a null VLAN
// parameter. Interface 0 on VPI 1, VCI 32 with encapsulation 3, length 0, no VLAN and an empty
// device name gives "0 32/1 3 0 - ''".
void rec_encap_update(dslinterface* iface, u32 vci, u32 vpi, u32 encap, u32 len, const vlanparam* vlan,
                      const char* devname) {
  encap_updates.push_back(std::to_string(iface->number) + " " + std::to_string(vci) + "/" +
                          std::to_string(vpi) + " " + std::to_string(encap) + " " + std::to_string(len) + " " +
                          (vlan ? std::to_string(vlan->vlanid) : "-") + " '" + devname + "'");
}

// The callbacks here take over the packet they are given, so each has to free it. The address of
// this one also matters: the detach test compares it with what the VCC holds afterwards.
void atm_push(atm_vcc*, sk_buff* skb) { kfree_skb(skb); }
void atm_pop(atm_vcc*, sk_buff* skb) { kfree_skb(skb); }
int xmit(void*, sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}
int fastrecv(void*, sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}
void pppoe_recv(void*, sk_buff* skb) { kfree_skb(skb); }

// The first field is the encapsulation, and zero there means "not present" to
// knolt_clone_vlanparams. So vp(100) is a parameter that gets cloned, while vp(5, 0) is skipped
// although it carries an id.
vlanparam vp(u32 id, s32 encap = 1) { return vlanparam{encap, 0, id, 3, 0}; }

// Drives the real global slot table with interfaces, a VCC and a device owned by the fixture. A
// test normally goes alloc, bind, transport, detach, free_slot. The helpers that call into the
// slot table take knolt_vcc_mutex themselves, so a test must not hold it around them.
class KnoltVcc : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    // The environment is copied and only the encapsulation callback replaced, so the other
    // callbacks stay as they were. With no environment installed the copy starts out empty.
    saved_env_ = dslenv;
    env_ = saved_env_ ? *saved_env_ : dslifaceenv{};
    env_.dslcb_encap_update = rec_encap_update;
    dslifaceenv_init(&env_);
    encap_updates.clear();
    // The array has no initializer of its own, and bind fills in only some fields. Zeroing gives
    // the rest, such as the VLAN pointer, a defined null start.
    memset(static_cast<void*>(ifaces_), 0, sizeof(ifaces_));
  }
  void TearDown() override {
    // The slots go first: an attached one may still hold a reference to dev_ and point at ifaces_
    // and atm_, all of which end with the fixture. Only after that are the interfaces, the
    // environment and the device taken away.
    for (auto& v : knolt.vccs) {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(&v);
    }
    // Only entries that point into this fixture's array are cleared; an interface registered by
    // someone else keeps its place.
    for (auto*& i : dslglob.ifaces)
      if (i >= ifaces_ && i < ifaces_ + 4) i = nullptr;
    dslifaceenv_init(saved_env_);
    if (dev_) {
      unregister_netdev(dev_);
      free_netdev(dev_);
      dev_ = nullptr;
    }
    ModuleTest::TearDown();
  }

  // The sync group comes before the encapsulation here, the reverse of knolt_vcc_alloc, so that
  // most tests can leave the encapsulation at its default.
  int alloc(const char* base, u32 group, u32 encap = DSLENCAP_RBE, u32 om = 0) {
    MutexGuard g(&knolt_vcc_mutex);
    return knolt_vcc_alloc(base, encap, group, om);
  }
  // Binds interface n (encap) to the slot as the interface layer does.
  dslinterface* bind(unsigned n, knolt_vcc* v, u32 encap) {
    dslinterface* i = &ifaces_[n];
    i->number = n;
    i->encap = encap;
    i->config = &cfgs_[n];  // no auto-detection: the slot's VLAN is taken
    i->vcc = v;
    snprintf(i->name, sizeof(i->name), "if%u", n);
    dslglob.ifaces[n] = i;
    WriteLockBh g(&v->receivers_lock);
    // The interface goes in at the head, so the one bound last is first in the list. Binding an
    // interface that is still the head would link it to itself; after a detach, which empties the
    // list, it can be bound again.
    i->next_on_vcc = v->receivers;
    v->receivers = i;
    return i;
  }
  // The device is made on first use and shared by the Ethernet and PPPoE cases of a test. TearDown
  // removes it only if it was made.
  net_device* netdev() {
    if (!dev_) {
      dev_ = alloc_netdev(0, "eth9", 0, ether_setup);
      EXPECT_EQ(register_netdev(dev_), 0);
    }
    return dev_;
  }
  // What the kind-specific attach leaves before the common step.
  void transport(knolt_vcc* v, u32 kind) {
    // A failing ASSERT below returns from this helper only: the common attach step is then
    // skipped, but the calling test runs on.
    v->kind = kind;
    switch (kind) {
      case KNOLT_VCC_KIND_ATM:
        v->vpi = 1;
        v->vci = 32;
        atm_.push = atm_push;
        atm_.pop = atm_pop;
        v->atmvcc = &atm_;
        // Both functions are saved before push is cleared. Detach can only give back what was
        // saved, so the other order would lose atm_push for good.
        v->saved_push = atm_.push;
        v->saved_pop = atm_.pop;
        atm_.push = nullptr;
        atm_.user_back = v;
        ASSERT_EQ(tez_pa_dev_pid_register(&v->pa_dev, "vcc", 3, 1500, xmit, v), 0);
        break;
      case KNOLT_VCC_KIND_ETHER:
        v->dev = netdev();
        // This is the slot's own reference, which detach has to drop; the detach test compares the
        // count before and after.
        dev_hold(v->dev);
        ASSERT_EQ(nqos_add_fastrecv_hook(v->dev, fastrecv, v), 0);
        break;
      case KNOLT_VCC_KIND_PPPOE:
        v->dev = netdev();
        dev_hold(v->dev);
        v->pppoe_socket = pppoesocket_register_device_for_client(v->dev->name, pppoe_recv, v, 0);
        ASSERT_NE(v->pppoe_socket, nullptr);
        break;
      case KNOLT_VCC_KIND_TTY:
        ASSERT_EQ(tez_pa_dev_pid_register(&v->pa_dev, "umts", 2, 1500, xmit, v), 0);
        break;
    }
    // Each kind gets a bridge node, whatever its transport. It is registered before the mutex is
    // taken, since only the common step needs the lock.
    tez_pa_node_param p{1500, 1500, {}};
    ASSERT_EQ(tez_pa_dev_node_register(&v->pa_bridge_node, "vccbridge", &p, 0x024000C0), 0);
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_attached(v);
  }
  int detach(knolt_vcc* v) {
    MutexGuard g(&knolt_vcc_mutex);
    return knolt_vcc_detach(v);
  }
  int free_slot(knolt_vcc* v) {
    MutexGuard g(&knolt_vcc_mutex);
    return knolt_vcc_free(v);
  }
  // A counter that could not be made is null, so 12 means that all of them exist and 0 that detach
  // has let go of every one.
  static size_t counters(const knolt_vcc* v) {
    size_t n = 0;
    for (auto* c : v->counters) n += c != nullptr;
    return n;
  }

  const dslifaceenv* saved_env_ = nullptr;
  dslifaceenv env_{};
  // The index n given to bind is also the interface's number and its place in dslglob.ifaces, so
  // only 0 to 3 may be used.
  dslinterface ifaces_[4];
  dslifaceconfig cfgs_[4]{};
  atm_vcc atm_{};
  net_device* dev_ = nullptr;
};

// The number in a name counts the busy slots of the same sync group, not the slot itself. Slots 0
// to 2 in group 0 become N_0 to N_2, while slot 3, the first of group 1, is N_0 again: names need
// not be unique.
TEST_F(KnoltVcc, AllocNamesBySyncGroupAndRefusesTheSeventeenth) {
  EXPECT_EQ(alloc("N", 0), 0);
  EXPECT_EQ(alloc("N", 0), 1);
  EXPECT_EQ(alloc("N", 0), 2);
  EXPECT_EQ(alloc("N", 1, DSLENCAP_PPPOE, 1), 3);
  const char* names[] = {"N_0", "N_1", "N_2", "N_0"};
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(knolt.vccs[i].name, names[i]);
    EXPECT_EQ(knolt.vccs[i].kind, u32(KNOLT_VCC_KIND_ALLOC));
    EXPECT_EQ(knolt.vccs[i].flags, KNOLT_VCC_ALLOCATED);
  }
  EXPECT_EQ(knolt.vccs[3].sync_group, 1u);
  EXPECT_EQ(knolt.vccs[3].encap, u32(DSLENCAP_PPPOE));
  EXPECT_EQ(knolt.vccs[3].onlinemonitor, 1);
  kmod_packettrace_info info{};
  ASSERT_EQ(kmod_packettrace_get_info(KMOD_PACKETTRACE_VCC(3), &info), 0);
  EXPECT_EQ(info.type, u32(kmod_packettrace_type_vcc));
  EXPECT_STREQ(info.name, "N_0");

  // The name is cut to 23 characters.
  EXPECT_EQ(alloc("abcdefghijklmnopqrstuvwxyz", 2), 4);
  // The 24-byte field leaves room for 23 characters and the terminator. The cut falls on the
  // finished name, so the "_0" at its end is lost along with x, y and z.
  EXPECT_STREQ(knolt.vccs[4].name, "abcdefghijklmnopqrstuvw");
  // Fills slots 5 to 15 and stops at the first refusal. The three N slots count too, so the first
  // name made here is M_3.
  while (alloc("M", 0) >= 0) {
  }
  // A byte copy of the whole table, so the comparison after the refused call notices a change in
  // any field of any slot.
  knolt_vcc before[KNOLT_MAX_VCC];
  memcpy(static_cast<void*>(before), static_cast<const void*>(knolt.vccs), sizeof(before));
  EXPECT_EQ(alloc("M", 0), -ENFILE);
  EXPECT_EQ(memcmp(static_cast<const void*>(before), static_cast<const void*>(knolt.vccs), sizeof(before)), 0);
  EXPECT_STREQ(knolt.vccs[15].name, "M_13");  // 3 N and 10 M slots before it

  EXPECT_EQ(free_slot(&knolt.vccs[5]), 0);
  EXPECT_EQ(knolt.vccs[5].kind, u32(KNOLT_VCC_KIND_FREE));
  EXPECT_EQ(knolt.vccs[5].flags, 0u);
  // The lowest free slot is taken, whatever group had it before.
  EXPECT_EQ(alloc("Z", 3), 5);

  // The table is full again at this point, so getting -EINVAL and not -ENFILE shows that the
  // arguments are checked before a slot is looked for.
  for (auto [base, group] : {std::pair{"", 0u}, std::pair{"x", 16u}}) EXPECT_EQ(alloc(base, group), -EINVAL);
}

TEST_F(KnoltVcc, AttachSetsUpOnlyInSyncAndBuildsCountersAndTrace) {
  knolt.syncgroups[0].insync = 0;
  ASSERT_EQ(alloc("x", 0), 0);
  ASSERT_EQ(alloc("x", 0, DSLENCAP_PPPOA_VCMUX), 1);
  knolt_vcc* v = &knolt.vccs[1];
  bind(0, v, DSLENCAP_PPPOA_VCMUX);
  transport(v, KNOLT_VCC_KIND_ATM);
  // The group is out of sync, so the common step sets the attached bit but leaves the up bit
  // clear. Such a slot is not sendable.
  EXPECT_EQ(v->flags, KNOLT_VCC_ALLOCATED | KNOLT_VCC_ATTACHED);
  EXPECT_EQ(encap_updates, (std::vector<std::string>{"0 32/1 3 0 - ''"}));

  EXPECT_EQ(counters(v), 12u);
  const char* names[] = {"vcc1_ds_total", "vcc1_ds_multicast", "vcc1_ds_guest", "vcc1_us_total", "vcc1_us0",
                         "vcc1_us7"};
  // Queue q has index 4 + q, so 4 and 11 are the first and last queue and check both ends of that
  // range.
  int idx[] = {0, 1, 2, 3, 4, 11};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(v->counters[idx[i]]->name, names[i]);
  EXPECT_NE(tezsgc_find_bundle("onlinemonitor_x_1"), nullptr);
  EXPECT_EQ(v->counters[KNOLT_VCC_CNT_DS_TOTAL]->flags & TEZSGC_F_EGRESS, 0u);
  EXPECT_NE(v->counters[KNOLT_VCC_CNT_US(3)]->flags & TEZSGC_F_EGRESS, 0u);

  kskbtrace* t = platform::kskbtrace_find("vcc.1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t, v->trace);
  EXPECT_STREQ(t->type, "vcc");
  EXPECT_STREQ(t->ifname, "traceV1");
  // The description puts the VPI first, 1/32, while the encapsulation notice above has the VCI
  // first, 32/1.
  EXPECT_STREQ(t->description, "vcc-1/32");
  EXPECT_EQ(t->pcapencap, KMOD_PCAP_LINKTYPE_PPP);
  EXPECT_TRUE(kskbtrace_is_active(t));
  kmod_packettrace_info info{};
  ASSERT_EQ(kmod_packettrace_get_info(KMOD_PACKETTRACE_VCC(1), &info), 0);
  EXPECT_STREQ(info.name, "vcc-1/32");
  EXPECT_EQ(info.pcaplinktype, u32(KMOD_PCAP_LINKTYPE_PPP));
  EXPECT_EQ(info.changed_on_input, 1);

  // In sync: the next attach of a slot of the group comes up at once.
  EXPECT_EQ(detach(v), 0);
  EXPECT_EQ(counters(v), 0u);
  EXPECT_EQ(platform::kskbtrace_find("vcc.1"), nullptr);
  EXPECT_EQ(tezsgc_find_bundle("onlinemonitor_x_1"), nullptr);
  // The query still succeeds after detach; that the trace point is gone shows in its type, which
  // is now 0.
  ASSERT_EQ(kmod_packettrace_get_info(KMOD_PACKETTRACE_VCC(1), &info), 0);
  EXPECT_EQ(info.type, 0u);
  knolt.syncgroups[0].insync = 1;
  // Detach emptied the receiver list, so the interface has to be bound again before the next
  // attach.
  bind(0, v, DSLENCAP_PPPOA_VCMUX);
  transport(v, KNOLT_VCC_KIND_TTY);
  EXPECT_EQ(v->flags, KNOLT_VCC_ALLOCATED | KNOLT_VCC_ATTACHED | KNOLT_VCC_UP);
}

// Detach by kind: the transport gets back what it had, the slot keeps
// nothing of it, and (checked by the fixture) no counter, trace handle,
// queued frame or device reference is left.
TEST_F(KnoltVcc, DetachUndoesEachKind) {
  for (u32 kind : {KNOLT_VCC_KIND_ATM, KNOLT_VCC_KIND_ETHER, KNOLT_VCC_KIND_PPPOE, KNOLT_VCC_KIND_TTY}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(alloc("k", 0), 0);
    knolt_vcc* v = &knolt.vccs[0];
    // The device must exist before the count is read, or the references that come with creating it
    // would be taken for the slot's.
    if (kind == KNOLT_VCC_KIND_ETHER || kind == KNOLT_VCC_KIND_PPPOE) netdev();
    const int refs = dev_ ? platform::netdev_refcnt_read(dev_) : 0;  // before the transport took any
    transport(v, kind);
    // Remembered now because detach sets the device pointer to null. It is true for the Ethernet
    // and PPPoE kinds only.
    bool held = v->dev != nullptr;
    vlanparam outer = vp(7);
    {
      vlanparam *i = nullptr, *o = nullptr;
      ASSERT_EQ(knolt_clone_vlanparams(nullptr, &outer, &i, &o), 0);
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_set_vlanparams(v, i, o);
    }
    // Stands for a frame that arrived but was not yet polled when the slot is detached.
    skb_queue_tail(&v->rxqueue, alloc_skb(64, GFP_KERNEL));
    EXPECT_EQ(detach(v), 0);
    EXPECT_EQ(v->kind, u32(KNOLT_VCC_KIND_ALLOC));
    EXPECT_EQ(v->flags, KNOLT_VCC_ALLOCATED);
    EXPECT_EQ(v->outer_vlan, nullptr);
    EXPECT_EQ(v->pa_dev.pid, -1);
    EXPECT_EQ(v->pa_bridge_node.pid, -1);
    EXPECT_EQ(v->receivers, nullptr);
    EXPECT_EQ(v->dev, nullptr);
    EXPECT_EQ(v->pppoe_socket, nullptr);
    EXPECT_EQ(v->atmvcc, nullptr);
    if (kind == KNOLT_VCC_KIND_TTY) skb_queue_purge(&v->rxqueue);  // tty frames never queue
    EXPECT_EQ(skb_queue_len(&v->rxqueue), 0u);
    if (kind == KNOLT_VCC_KIND_ATM) {
      EXPECT_EQ(atm_.push, atm_push);
      EXPECT_EQ(atm_.user_back, nullptr);
    }
    if (held) {
      EXPECT_EQ(platform::netdev_refcnt_read(dev_), refs);
      nqos_fastrecv_stats st{};
      EXPECT_FALSE(nqos_fastrecv_get_stats(dev_, &st));
    }
    if (kind == KNOLT_VCC_KIND_PPPOE) {  // the device takes a client again
      pppoesocket* s = pppoesocket_register_device_for_client(dev_->name, pppoe_recv, nullptr, 0);
      EXPECT_NE(s, nullptr);
      pppoesocket_unregister_device_for_client(dev_->name);
    }
    EXPECT_EQ(detach(v), 0);  // nothing attached: nothing happens
    EXPECT_EQ(free_slot(v), 0);
    EXPECT_EQ(v->kind, u32(KNOLT_VCC_KIND_FREE));
  }
  EXPECT_EQ(pa::order_errors(), 0u);
}

TEST_F(KnoltVcc, FreeDetachesFirstAndForgetsTheTtySlot) {
  ASSERT_EQ(alloc("t", 0), 0);
  ASSERT_EQ(alloc("u", 0), 1);
  knolt_vcc* v = &knolt.vccs[0];
  transport(v, KNOLT_VCC_KIND_TTY);
  knolt.tty_vcc = v;
  // Freeing another slot must leave tty_vcc alone; it is cleared only when it names the slot being
  // freed.
  EXPECT_EQ(free_slot(&knolt.vccs[1]), 0);
  EXPECT_EQ(knolt.tty_vcc, v);
  EXPECT_EQ(free_slot(v), 0);
  EXPECT_EQ(v->flags, 0u);
  EXPECT_EQ(v->kind, u32(KNOLT_VCC_KIND_FREE));
  EXPECT_EQ(v->trace, nullptr);
  EXPECT_EQ(v->pa_dev.pid, -1);
  EXPECT_EQ(knolt.tty_vcc, nullptr);
}

TEST_F(KnoltVcc, InnerParameterOutlivesDetachUntilReplaced) {
  ASSERT_EQ(alloc("v", 0), 0);
  knolt_vcc* v = &knolt.vccs[0];
  dslinterface* i0 = bind(0, v, DSLENCAP_RBE);
  vlanparam a = vp(100), none = vp(5, 0);
  vlanparam *in = nullptr, *out = nullptr;
  ASSERT_EQ(knolt_clone_vlanparams(&a, &none, &in, &out), 0);
  EXPECT_EQ(out, nullptr);  // not present: not taken
  {
    // Set before the attach, because the common step is what hands the slot's VLAN parameter to
    // the bound interfaces.
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_set_vlanparams(v, in, nullptr);
  }
  transport(v, KNOLT_VCC_KIND_ETHER);
  // The interface holds the slot's record itself and not a copy, which is why the record may not
  // be freed while an interface points at it.
  EXPECT_EQ(i0->vlan, in);
  EXPECT_EQ(encap_updates, (std::vector<std::string>{"0 0/0 4 0 100 'eth9'"}));
  EXPECT_EQ(detach(v), 0);
  EXPECT_EQ(v->vlan, in);  // the interface still points at it
  EXPECT_EQ(i0->vlan, in);

  vlanparam b = vp(200);
  ASSERT_EQ(knolt_clone_vlanparams(&b, nullptr, &in, &out), 0);
  {
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_set_vlanparams(v, in, nullptr);  // the old one is freed here
  }
  // Detach has already emptied the receiver list, so the swap cannot rely on that list to find the
  // interfaces that still point at the old record.
  EXPECT_EQ(i0->vlan, in);  // re-pointed before the old one went
  bind(0, v, DSLENCAP_RBE);
  transport(v, KNOLT_VCC_KIND_ETHER);
  EXPECT_EQ(i0->vlan->vlanid, 200u);
}

TEST_F(KnoltVcc, CloneFailureLeavesNothing) {
  vlanparam a = vp(1), b = vp(2);
  // The value 1 is a marker that is never dereferenced. The pair function must overwrite both with
  // null when it fails, whereas the single clone further down must leave its output untouched.
  vlanparam *in = reinterpret_cast<vlanparam*>(1), *out = reinterpret_cast<vlanparam*>(1);
  // With 1 the first clone fails at once. With 2 the second fails after the first has succeeded,
  // so the first must be freed again.
  for (u64 nth : {1, 2}) {
    platform::alloc_fail_nth(nth);
    EXPECT_EQ(knolt_clone_vlanparams(&a, &b, &in, &out), -ENOMEM);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(out, nullptr);
  }
  platform::alloc_fail_nth(0);
  vlanparam* one = reinterpret_cast<vlanparam*>(1);
  platform::alloc_fail_nth(1);
  EXPECT_EQ(knolt_clone_vlanparam(&a, &one), -ENOMEM);
  EXPECT_EQ(one, reinterpret_cast<vlanparam*>(1));  // nothing stored
  platform::alloc_fail_nth(0);
}

TEST_F(KnoltVcc, PcapEncapByKindAndFirstInterface) {
  struct Case {
    u32 kind;
    int iface_encap;  // -1: no interface
    int want;
  } cases[] = {
      {KNOLT_VCC_KIND_ETHER, DSLENCAP_PPPOA_VCMUX, 1}, {KNOLT_VCC_KIND_PPPOE, -1, 1},
      {KNOLT_VCC_KIND_ATM, DSLENCAP_PPPOA_VCMUX, 9},   {KNOLT_VCC_KIND_TTY, DSLENCAP_ASYNCPPP, 9},
      {KNOLT_VCC_KIND_ATM, DSLENCAP_IP_RAW, 14},       {KNOLT_VCC_KIND_ATM, DSLENCAP_LISP, 14},
      {KNOLT_VCC_KIND_ATM, DSLENCAP_GRE, 14},          {KNOLT_VCC_KIND_ATM, DSLENCAP_RBE, 11},
      {KNOLT_VCC_KIND_ATM, DSLENCAP_PPPOA_LLC, 11},    {KNOLT_VCC_KIND_ATM, -1, 11},
  };
  // This slot is never allocated; kind and receivers are set by hand, as the result depends on
  // them alone. Both are put back at the end so that nothing in the table points at the fixture's
  // interfaces.
  knolt_vcc& v = knolt.vccs[7];
  for (const Case& c : cases) {
    v.kind = c.kind;
    v.receivers = nullptr;
    if (c.iface_encap >= 0) {
      bind(1, &v, u32(c.iface_encap));
      bind(2, &v, DSLENCAP_RBE);  // a later one is not asked
      v.receivers = &ifaces_[1];
    }
    EXPECT_EQ(vcc_get_pcapencap(&v), c.want) << c.kind << " " << c.iface_encap;
  }
  v.kind = 0;
  v.receivers = nullptr;
}

TEST_F(KnoltVcc, LlclenAdjustsEveryCounterAndTheGuestOneMore) {
  // The extra follows the slot's encapsulation, not its kind, which is tty throughout. With a
  // header length of 10 the guest counter's slow_adjust is 32 for PPPoE, 24 for RBE and 10 for
  // PPPoA LLC, while accel_adjust stays 10.
  struct Case {
    u32 encap;
    int guest_extra;
  } cases[] = {{DSLENCAP_PPPOE, 22}, {DSLENCAP_RBE, 14}, {DSLENCAP_PPPOA_LLC, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(alloc("l", 0, c.encap), 0);
    knolt_vcc* v = &knolt.vccs[0];
    transport(v, KNOLT_VCC_KIND_TTY);
    knolt_vcc_counter_update_llclen(v, 10);
    EXPECT_EQ(v->llclen, 10u);
    for (int i = 0; i < KNOLT_VCC_NCOUNTERS; i++) {
      EXPECT_EQ(v->counters[i]->accel_adjust, 10);
      EXPECT_EQ(v->counters[i]->slow_adjust, 10 + (i == KNOLT_VCC_CNT_DS_GUEST ? c.guest_extra : 0)) << i;
    }
    EXPECT_EQ(free_slot(v), 0);
  }
}

// A frame sender on another processor uses what the slot points at for as
// long as it saw the slot attached; replacing the parameters and detaching
// must wait for it. ASan sees a use after free, TSan a race, if not.
class KnoltVccTsan : public KnoltVcc {};

TEST_F(KnoltVccTsan, SendWhileParametersAreReplacedAndTheSlotDetached) {
  knolt.syncgroups[0].insync = 1;
  ASSERT_EQ(alloc("s", 0), 0);
  knolt_vcc* v = &knolt.vccs[0];
  dslinterface* i0 = bind(0, v, DSLENCAP_RBE);
  vlanparam a = vp(10), o = vp(11);
  vlanparam *in = nullptr, *out = nullptr;
  ASSERT_EQ(knolt_clone_vlanparams(&a, &o, &in, &out), 0);
  {
    MutexGuard g(&knolt_vcc_mutex);
    knolt_vcc_set_vlanparams(v, in, out);
  }
  transport(v, KNOLT_VCC_KIND_ETHER);
  ASSERT_EQ(i0->vlan, in);

  std::atomic<bool> stop{false};
  std::atomic<u64> sent{0}, sum{0};
  std::thread sender([&] {
    while (!stop.load()) {
      // The flags are tested inside the read section. Tested before it, a detach could complete
      // its wait between the test and the use of the pointers.
      rcu_read_lock_bh();
      u32 f = __atomic_load_n(&v->flags, __ATOMIC_ACQUIRE);
      if ((f & (KNOLT_VCC_ATTACHED | KNOLT_VCC_UP)) == (KNOLT_VCC_ATTACHED | KNOLT_VCC_UP)) {
        const vlanparam* iv = __atomic_load_n(&i0->vlan, __ATOMIC_ACQUIRE);
        const vlanparam* ov = __atomic_load_n(&v->outer_vlan, __ATOMIC_ACQUIRE);
        net_device* d = __atomic_load_n(&v->dev, __ATOMIC_ACQUIRE);
        // Building the frame takes a while: long enough for a writer that
        // does not wait to free what was just read.
        for (int spin = 0; spin < 20000; spin++) asm volatile("" ::: "memory");
        // The records are read only after the delay, so one freed too early is touched after its
        // release. Adding the values to sum keeps the reads from being optimized away.
        u64 s = 0;
        if (iv) s += iv->vlanid + iv->vlanprio;
        if (ov) s += ov->vlanid;
        if (d) s += u8(d->name[0]);
        sum += s;
        sent++;
      }
      rcu_read_unlock_bh();
    }
  });
  // Waits for 20 more frames, so that the next change meets a busy sender. It would spin forever
  // on a slot that is not attached and up, hence it is called only between an attach and the
  // following detach.
  auto progress = [&] {
    u64 before = sent.load();
    while (sent.load() < before + 20) cpu_relax();
  };
  // Rounds of parameter swaps, a detach (which frees the outer parameter
  // and drops the device) and a new attach, each while frames go out.
  u32 id = 20;
  for (int round = 0; round < 8; round++) {
    progress();
    for (int i = 0; i < 4; i++, id += 2) {
      vlanparam n = vp(id), no = vp(id + 1);
      ASSERT_EQ(knolt_clone_vlanparams(&n, &no, &in, &out), 0);
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_set_vlanparams(v, in, out);
    }
    progress();
    EXPECT_EQ(detach(v), 0);
    // The last round leaves the slot detached, so the sender finds nothing to send until it is
    // stopped.
    if (round == 7) break;
    vlanparam no = vp(id + 1);
    ASSERT_EQ(knolt_clone_vlanparam(&no, &out), 0);
    {
      MutexGuard g(&knolt_vcc_mutex);
      // The inner parameter passed in is the one the slot already has, so the swap must keep it
      // and not free it as an old record. Only the outer one is new, as detach freed its
      // predecessor.
      knolt_vcc_set_vlanparams(v, v->vlan, out);
    }
    bind(0, v, DSLENCAP_RBE);
    // A tty slot has no device hook whose removal would wait for senders.
    transport(v, round % 2 ? KNOLT_VCC_KIND_ETHER : KNOLT_VCC_KIND_TTY);
  }
  stop = true;
  // The thread uses this function's locals by reference, so it has to end before they do.
  sender.join();
  EXPECT_GT(sum.load(), 0u);
  // Detach leaves the inner parameter in place, so the last one swapped in is still there. Eight
  // rounds of four swaps take id from 20 to 84, and the last swap used 82.
  EXPECT_EQ(i0->vlan->vlanid, id - 2);
}

}  // namespace
