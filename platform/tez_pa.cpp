/*
 * Keeps a table of ports and an array of session groups in memory, records there what the module
 * asks for, and gives tests copies of the ports and figures on the groups. An entry is found by
 * the address of the caller's record or net_device, or by port id, and then has its counters or
 * settings changed. Register calls add an entry, unregister calls remove it. One mutex guards this
 * state; the helpers in the unnamed namespace expect their caller to hold it.
 */
#include "platform/tez_pa.h"

#include <cstring>
#include <mutex>

#include "platform/printk.h"
#include "platform/skbuff.h"

namespace {

constexpr u32 PA_MAGIC = 0x7E2A0DE5;

struct PortEntry {
  platform::tez_pa::Port port;
  tez_pa_dev* dev;        // device and node records
  const net_device* nd;   // module network devices
};

std::mutex pa_mutex;
// Pointers and references to entries point into this vector, so they hold only until the next
// add() or remove(), and only under pa_mutex.
std::vector<PortEntry>& entries() {
  static std::vector<PortEntry> e;
  return e;
}
// Ids start at 1 and are not reused after an unregister; reset() leaves the counter alone too.
int next_pid = 1;
u64 order_errs = 0;

struct SessionGroup {
  bool used;
  int egress;
  tez_pa_sg_stats stats;
};
SessionGroup groups[TEZ_PA_SG_MAX + 1];
bool sg_stats_fail = false;
int sg_exhausted = 0;
// Test switch: the receive hooks take every packet offered on a registered
// port (and free it, as the accelerator would after forwarding it).
bool take_received = false;
u64 taken_count = 0;
// Flushes by port id and of everything, in call order.
std::vector<std::string>& flush_entries() {
  static std::vector<std::string> f;
  return f;
}

void order_error(const char* fn, const char* what) {
  order_errs++;
  printk(KERN_ERR "tez_pa: %s: %s\n", fn, what);
}

// Under pa_mutex: 0 when the switch makes the accelerator take the packet.
int take_locked(sk_buff* skb) {
  if (!take_received || !skb) return -1;
  taken_count++;
  kfree_skb(skb);
  return 0;
}

// Compares addresses and does not read the record. The null check matters: ports of network
// devices carry a null `dev` and would match a null argument.
PortEntry* by_dev(const tez_pa_dev* dev) {
  for (auto& e : entries())
    if (dev && e.dev == dev) return &e;
  return nullptr;
}
PortEntry* by_pid(int pid) {
  for (auto& e : entries())
    if (e.port.pid == pid) return &e;
  return nullptr;
}
PortEntry* by_netdev(const net_device* nd) {
  for (auto& e : entries())
    if (nd && e.nd == nd) return &e;
  return nullptr;
}

// The new entry starts with zero counters and only VLAN PID-change handling on; callers fill in
// the rest through the reference before they release the lock.
PortEntry& add(tez_pa_dev* dev, const net_device* nd, const char* name) {
  PortEntry e{};
  e.port.pid = next_pid++;
  e.port.vlan_pidchange = true;
  e.port.name = name ? name : "";
  e.dev = dev;
  e.nd = nd;
  entries().push_back(e);
  return entries().back();
}

// `e` must point into the table: its distance from data() is the index to erase. Later entries
// move down, which keeps the registration order.
void remove(PortEntry* e) {
  auto& v = entries();
  v.erase(v.begin() + (e - v.data()));
}

bool usable(const tez_pa_dev* dev, const char* fn) {
  if (!dev || dev->magic != PA_MAGIC) {
    order_error(fn, "device record not initialised");
    return false;
  }
  return true;
}

}  // namespace

void tez_pa_dev_init(tez_pa_dev* dev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (dev->magic == PA_MAGIC && by_dev(dev)) order_error("tez_pa_dev_init", "record still registered");
  memset(dev, 0, sizeof *dev);
  dev->magic = PA_MAGIC;
  dev->pid = -1;
}

int tez_pa_dev_register(net_device* ndev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!ndev) return -1;
  if (by_netdev(ndev)) {
    order_error("tez_pa_dev_register", "device already registered");
    return -1;
  }
  // Network devices all get this one name, so find_port("netdev") yields the one registered first.
  add(nullptr, ndev, "netdev").port.netdev = true;
  return 0;
}

int tez_pa_netdev_pid(const net_device* ndev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  PortEntry* e = by_netdev(ndev);
  return e ? e->port.pid : -1;
}

void tez_pa_netdev_unregister(net_device* ndev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  PortEntry* e = by_netdev(ndev);
  if (!e) {
    order_error("tez_pa_netdev_unregister", "device not registered");
    return;
  }
  remove(e);
}

// Fills both the table's port, which tests read, and the caller's record. xmit and ctx are only
// stored: nothing here calls them. The record's name is cut to 31 characters plus the terminator,
// while the port keeps it whole.
int tez_pa_dev_pid_register(tez_pa_dev* dev, const char* name, int type, int mtu,
                            int (*xmit)(void* ctx, sk_buff* skb), void* ctx) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(dev, "tez_pa_dev_pid_register")) return -1;
  if (by_dev(dev)) {
    order_error("tez_pa_dev_pid_register", "record already registered");
    return -1;
  }
  PortEntry& e = add(dev, nullptr, name);
  e.port.type = type;
  e.port.mtu = mtu;
  dev->pid = e.port.pid;
  dev->type = type;
  dev->mtu = mtu;
  dev->xmit = xmit;
  dev->ctx = ctx;
  snprintf(dev->name, sizeof dev->name, "%s", name ? name : "");
  return 0;
}

void tez_pa_pid_set_ecfg(int pid, const u32 ecfg[TEZ_PA_ECFG_WORDS]) {
  std::lock_guard<std::mutex> g(pa_mutex);
  PortEntry* e = by_pid(pid);
  if (!e) {
    order_error("tez_pa_pid_set_ecfg", "no such port");
    return;
  }
  e->port.has_ecfg = true;
  // `ecfg` is a pointer despite its array form, so the size comes from the port's own array: 7
  // words of 4 bytes, 28 in all, which the caller must supply.
  memcpy(e->port.ecfg, ecfg, sizeof e->port.ecfg);
}

void tez_pa_dev_unregister_sync(tez_pa_dev* dev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(dev, "tez_pa_dev_unregister_sync")) return;
  PortEntry* e = by_dev(dev);
  // A node's record counts as not registered here; it has to leave through
  // tez_pa_dev_node_unregister().
  if (!e || e->port.node) {
    order_error("tez_pa_dev_unregister_sync", "record not registered");
    return;
  }
  remove(e);
  dev->pid = -1;
}

int tez_pa_dev_node_register(tez_pa_dev* node, const char* name, const tez_pa_node_param* param,
                             u32 word) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(node, "tez_pa_dev_node_register")) return -1;
  if (by_dev(node)) {
    order_error("tez_pa_dev_node_register", "record already registered");
    return -1;
  }
  PortEntry& e = add(node, nullptr, name);
  e.port.node = true;
  e.port.node_word = word;
  if (param) {
    e.port.node_mtu[0] = param->mtu_in;
    e.port.node_mtu[1] = param->mtu_out;
  }
  node->node = true;
  node->pid = e.port.pid;
  snprintf(node->name, sizeof node->name, "%s", name ? name : "");
  return 0;
}

void tez_pa_dev_node_unregister(tez_pa_dev* node) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(node, "tez_pa_dev_node_unregister")) return;
  PortEntry* e = by_dev(node);
  if (!e || !e->port.node) {
    order_error("tez_pa_dev_node_unregister", "node not registered");
    return;
  }
  remove(e);
  node->pid = -1;
}

int tez_pa_dev_receive(tez_pa_dev* dev, sk_buff* skb) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(dev, "tez_pa_dev_receive")) return -1;
  PortEntry* e = by_dev(dev);
  if (!e) {
    order_error("tez_pa_dev_receive", "record not registered");
    return -1;
  }
  // Counted before the switch is looked at, so packets handed back and null ones count as well.
  e->port.received++;
  return take_locked(skb);
}

int tez_pa_dev_pid_receive(int pid, sk_buff* skb) {
  std::lock_guard<std::mutex> g(pa_mutex);
  PortEntry* e = by_pid(pid);
  if (!e) {
    order_error("tez_pa_dev_pid_receive", "no such port");
    return -1;
  }
  e->port.received++;
  return take_locked(skb);
}

void _tez_pa_dev_snoop_transmit(tez_pa_dev* dev, sk_buff* skb) {
  std::lock_guard<std::mutex> g(pa_mutex);
  (void)skb;
  if (!usable(dev, "_tez_pa_dev_snoop_transmit")) return;
  PortEntry* e = by_dev(dev);
  if (!e) {
    order_error("_tez_pa_dev_snoop_transmit", "record not registered");
    return;
  }
  e->port.snooped++;
}

void _tez_pa_dev_pid_snoop_transmit(int pid, sk_buff* skb) {
  std::lock_guard<std::mutex> g(pa_mutex);
  (void)skb;
  PortEntry* e = by_pid(pid);
  if (!e) {
    order_error("_tez_pa_dev_pid_snoop_transmit", "no such port");
    return;
  }
  e->port.snooped++;
}

// Touches only the packet and so needs no lock. The whole accelerator area is cleared, the
// no_accel mark and the session group id included.
void tez_pa_reset_skb(sk_buff* skb) {
  if (skb) memset(&skb->pa, 0, sizeof skb->pa);
}

void tez_pa_flush_sessions_for_dev(tez_pa_dev* dev) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (!usable(dev, "tez_pa_flush_sessions_for_dev")) return;
  // Flushing a device that has no sessions (or is not registered) is fine.
  if (PortEntry* e = by_dev(dev)) e->port.flushes++;
}

// Logged even when no port has the id. A flush by device record raises the port's counter without
// a log entry, and a flush of everything does the reverse.
void tez_pa_flush_sessions_for_pid(int pid) {
  std::lock_guard<std::mutex> g(pa_mutex);
  flush_entries().push_back("pid " + std::to_string(pid));
  for (auto& e : entries())
    if (e.port.pid == pid) e.port.flushes++;
}

void tez_pa_flush_sessions() {
  std::lock_guard<std::mutex> g(pa_mutex);
  flush_entries().push_back("all");
}

void tez_pa_dev_set_vlan_pidchange(tez_pa_dev* dev, int on) {
  std::lock_guard<std::mutex> g(pa_mutex);
  PortEntry* e = by_dev(dev);
  // `on` is reduced to true or false first, so passing 2 to a port that is already on changes
  // nothing and is not counted.
  if (!e || e->port.vlan_pidchange == (on != 0)) return;
  e->port.vlan_pidchange = on != 0;
  e->port.pidchange_switches++;
}

void tez_pa_do_not_accelerate(sk_buff* skb) {
  if (skb) skb->pa.no_accel = 1;
}

// Gives out the lowest free id: with 1, 2 and 3 in use and 2 freed, the next call returns 2. A
// refusal set up by sg_exhaust() comes first and uses up one of its count, even while groups are
// free.
u16 tez_pa_sg_alloc_old() {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (sg_exhausted > 0) {
    sg_exhausted--;
    return 0;
  }
  for (u16 id = 1; id <= TEZ_PA_SG_MAX; id++)
    if (!groups[id].used) {
      // Starts from zero totals, so statistics put on the slot while it was free are lost.
      groups[id] = SessionGroup{true, 0, {0, 0}};
      return id;
    }
  return 0;
}

void tez_pa_sg_free(u16 id) {
  std::lock_guard<std::mutex> g(pa_mutex);
  // Id 0 is reported too, so a caller whose allocation failed must not free the result.
  if (id == 0 || id > TEZ_PA_SG_MAX || !groups[id].used) {
    order_error("tez_pa_sg_free", "group not in use");
    return;
  }
  groups[id] = SessionGroup{};
}

int tez_pa_sg_set_count_egress(u16 id, u32 flag) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (id == 0 || id > TEZ_PA_SG_MAX || !groups[id].used) return -1;
  groups[id].egress = flag ? 1 : 0;
  return 0;
}

int tez_pa_sg_get_stats(u16 id, tez_pa_sg_stats* out) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (sg_stats_fail || id == 0 || id > TEZ_PA_SG_MAX || !groups[id].used) return -1;
  *out = groups[id].stats;
  return 0;
}

namespace platform::tez_pa {

size_t sg_in_use() {
  std::lock_guard<std::mutex> g(pa_mutex);
  size_t n = 0;
  for (const auto& grp : groups) n += grp.used;
  return n;
}

void sg_set_stats(u16 id, u64 bytes, u64 packets) {
  std::lock_guard<std::mutex> g(pa_mutex);
  if (id && id <= TEZ_PA_SG_MAX) groups[id].stats = {bytes, packets};
}

int sg_count_egress(u16 id) {
  std::lock_guard<std::mutex> g(pa_mutex);
  // An id in range gives the flag even for a free group, where it is 0; -1 is for ids outside the
  // range.
  return id && id <= TEZ_PA_SG_MAX ? groups[id].egress : -1;
}

void sg_fail_stats(bool fail) {
  std::lock_guard<std::mutex> g(pa_mutex);
  sg_stats_fail = fail;
}

void sg_exhaust(int n) {
  std::lock_guard<std::mutex> g(pa_mutex);
  sg_exhausted = n;
}

// These are copies: they stay valid after the lock is released but do not follow later calls.
std::vector<Port> ports() {
  std::lock_guard<std::mutex> g(pa_mutex);
  std::vector<Port> out;
  for (const auto& e : entries()) out.push_back(e.port);
  return out;
}

std::optional<Port> find_port(const std::string& name) {
  std::lock_guard<std::mutex> g(pa_mutex);
  for (const auto& e : entries())
    if (e.port.name == name) return e.port;
  return std::nullopt;
}

size_t registered_count() {
  std::lock_guard<std::mutex> g(pa_mutex);
  return entries().size();
}

u64 order_errors() {
  std::lock_guard<std::mutex> g(pa_mutex);
  return order_errs;
}

// Callers' records are not touched: one registered before keeps its magic value and old pid, and
// must be initialised and registered again before further use.
void reset() {
  std::lock_guard<std::mutex> g(pa_mutex);
  entries().clear();
  order_errs = 0;
  for (auto& grp : groups) grp = SessionGroup{};
  sg_stats_fail = false;
  sg_exhausted = 0;
  take_received = false;
  taken_count = 0;
  flush_entries().clear();
}

std::vector<std::string> flush_log() {
  std::lock_guard<std::mutex> g(pa_mutex);
  return flush_entries();
}

void set_take_received(bool on) {
  std::lock_guard<std::mutex> g(pa_mutex);
  take_received = on;
}

u64 taken() {
  std::lock_guard<std::mutex> g(pa_mutex);
  return taken_count;
}

}  // namespace platform::tez_pa
