#include "host/wires.h"

#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "host/hostnet.h"
#include "host/recbuild.h"
#include "host/userman.h"
#include "host/wires_internal.h"
#include "platform/bridge.h"
#include "platform/errno.h"
#include "platform/netdevice.h"
#include "platform/notifier.h"
#include "platform/sched.h"
#include "platform/skbuff.h"
#include "platform/time.h"

namespace knoltwires {

namespace {

constexpr size_t kKeep = 256;
constexpr auto kKeepIdle = std::chrono::seconds(10);
constexpr size_t kMaxFrame = 65536;

struct Binding {
  Kind kind = Kind::eth;
  std::string name;
  std::string netns;
  net_device* dev = nullptr;
  bool owns_dev = false;  // --eth and --ip make their device
  int fd = -1;
  hostnet::Waker waker;
  hostnet::Waker kick;  // softirq work queued on the reader's processor
  unsigned cpu = 0;     // the reader's simulated processor
  std::thread reader;
  std::atomic<u64> rx{0}, tx{0}, runts{0};
  std::mutex kept_mu;
  std::deque<Bytes> kept;  // frames handed to the stack, for netdev recv
  // Frames are kept only while someone reads them: from the first netdev
  // recv until a full queue finds the last one kKeepIdle ago.
  std::atomic<bool> reading{false};
  std::chrono::steady_clock::time_point read_at;  // under kept_mu
};

// The bindings live from wires_start to wires_stop; --lan-tun ones come
// and go with their devices (under the routing lock).
std::mutex g_mu;
std::vector<std::unique_ptr<Binding>> g_bindings;
std::vector<Spec> g_lantun;  // --lan-tun and --lan-tap patterns
bool g_notifier_on = false;
std::vector<net_device*> g_bridges;  // --bridge, in the order made
// Where the tty and ATM wires publish; emptied directories go with them.
std::string g_rundir;

Binding* find_locked(const std::string& name) {
  for (auto& b : g_bindings)
    if (b->name == name) return b.get();
  return nullptr;
}
Binding* find_by_dev_locked(const net_device* dev) {
  for (auto& b : g_bindings)
    if (b->dev == dev) return b.get();
  return nullptr;
}

void keep(Binding* b, const u8* p, size_t n) {
  if (!b->reading.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(b->kept_mu);
  if (b->kept.size() >= kKeep) {
    if (std::chrono::steady_clock::now() - b->read_at > kKeepIdle) {
      b->reading.store(false, std::memory_order_relaxed);
      b->kept.clear();
      return;
    }
    b->kept.pop_front();
  }
  b->kept.emplace_back(p, p + n);
}

be16 ip_protocol(const u8* p, size_t n) {
  if (n == 0) return be16(0);
  if ((p[0] >> 4) == 4) return cpu_to_be16(ETH_P_IP);
  if ((p[0] >> 4) == 6) return cpu_to_be16(ETH_P_IPV6);
  return be16(0);
}

sk_buff* skb_of(const u8* p, size_t n, unsigned headroom) {
  sk_buff* skb = dev_alloc_skb(unsigned(n + headroom));
  if (!skb) return nullptr;
  skb_reserve(skb, int(headroom));
  memcpy(skb_put(skb, unsigned(n)), p, n);
  return skb;
}

void count_rx_drop(net_device* dev) { atomic_inc(&dev->rx_dropped); }

// A frame from the host side of an --eth or --ip binding: into the stack.
void input_to_stack(Binding* b, const u8* p, size_t n) {
  net_device* dev = b->dev;
  // A device on its way out takes nothing more.
  if (!netif_running(dev)) {
    count_rx_drop(dev);
    return;
  }
  if (b->kind == Kind::eth && n < ETH_HLEN) {
    // A runt cannot be an Ethernet frame: no header to take a type from.
    b->runts++;
    dev->stats.rx_length_errors++;
    dev->stats.rx_errors++;
    return;
  }
  be16 proto = b->kind == Kind::ip ? ip_protocol(p, n) : be16(0);
  if (b->kind == Kind::ip && proto == be16(0)) {
    b->runts++;
    dev->stats.rx_errors++;
    return;
  }
  sk_buff* skb = skb_of(p, n, NET_SKB_PAD);
  if (!skb) {
    count_rx_drop(dev);
    return;
  }
  keep(b, p, n);
  b->rx++;
  dev->stats.rx_packets++;
  dev->stats.rx_bytes += target_ulong(n);
  if (b->kind == Kind::eth) {
    skb->protocol = eth_type_trans(skb, dev);
  } else {
    skb->dev = dev;
    skb->protocol = proto;
    skb_reset_mac_header(skb);
  }
  __net_timestamp(skb);
  local_bh_disable();
  netif_receive_skb(skb);
  local_bh_enable();
}

// A packet the host routed to a --lan-tun interface: the device's transmit.
void input_to_xmit(Binding* b, const u8* p, size_t n) {
  net_device* dev = b->dev;
  be16 proto = ip_protocol(p, n);
  if (proto == be16(0)) {
    b->runts++;
    return;
  }
  bool ether = dev->type == ARPHRD_ETHER;
  sk_buff* skb = skb_of(p, n, NET_SKB_PAD + (ether ? ETH_HLEN : 0));
  if (!skb) {
    atomic_inc(&dev->tx_dropped);
    return;
  }
  skb_reset_network_header(skb);
  if (ether) {
    // What the host's neighbour layer would put before it: to the device,
    // from a host address derived from it.
    u8* h = skb_push(skb, ETH_HLEN);
    memcpy(h, dev->dev_addr, ETH_ALEN);
    memcpy(h + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    h[ETH_ALEN] ^= 0x02;
    put_be16(h + 12, be16_to_cpu(proto));
  }
  skb_reset_mac_header(skb);
  skb->protocol = proto;
  skb->dev = dev;
  // The sending client's user key, as the target's platform tags it.
  skb->mark = knoltuserman::key_of_packet(p, n);
  b->rx++;
  dev_queue_xmit(skb);
}

// A frame the host sent on a --lan-tap interface: the device's transmit,
// as the stack side's own frame.
void input_tap_to_xmit(Binding* b, const u8* p, size_t n) {
  net_device* dev = b->dev;
  if (n < ETH_HLEN) {
    b->runts++;
    return;
  }
  sk_buff* skb = skb_of(p, n, NET_SKB_PAD);
  if (!skb) {
    atomic_inc(&dev->tx_dropped);
    return;
  }
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb->protocol = cpu_to_be16(get_be16(p + 12));
  skb->dev = dev;
  b->rx++;
  platform::dev_queue_xmit_from_stack(skb);
}

void deliver(Binding* b, const u8* p, size_t n) {
  if (b->kind == Kind::lantun)
    input_to_xmit(b, p, n);
  else if (b->kind == Kind::lantap)
    input_tap_to_xmit(b, p, n);
  else
    input_to_stack(b, p, n);
}

// Frames read before the softirq work they raised runs (a NAPI weight).
constexpr int kReadBatch = 64;

void kick_reader(void* ctx) { hostnet::waker_wake(static_cast<Binding*>(ctx)->kick); }

// The reader is its processor's receive interrupt and softirq: a batch of
// frames into the stack, then the softirq work they (or other processors,
// which wake it) queued on its processor, before it reads again.
void reader_loop(Binding* b) {
  platform::softirq_own_cpu(b->cpu, kick_reader, b);
  std::unique_ptr<u8[]> buf(new u8[kMaxFrame]);
  int timeout_ms = -1;
  while (hostnet::wait_io(b->fd, b->waker, b->kick, false, timeout_ms) >= 0) {
    int got = 0;
    for (; got < kReadBatch; got++) {
      long n = hostnet::read_frame(b->fd, buf.get(), kMaxFrame);
      if (n <= 0) break;
      deliver(b, buf.get(), size_t(n));
    }
    const bool left = platform::softirq_run_local();
    // A full batch reads on at once; work left (a tasklet running on
    // another processor) is looked at again soon.
    timeout_ms = got == kReadBatch ? 0 : left ? 1 : -1;
  }
  platform::softirq_disown_cpu();
}

bool host_write(Binding* b, const u8* p, size_t n) {
  if (!hostnet::write_frame(b->fd, p, n)) return false;
  b->tx++;
  return true;
}

// ---- the devices of --eth and --ip ----

Binding* binding_of(net_device* dev) { return *static_cast<Binding**>(netdev_priv(dev)); }

netdev_tx_t wire_xmit(sk_buff* skb, net_device* dev) {
  Binding* b = binding_of(dev);
  // A NIC with VLAN offload puts the out-of-band tag into the frame.
  if (skb_vlan_tag_present(skb)) {
    skb = __vlan_hwaccel_push_inside(skb);
    if (!skb) {
      dev->stats.tx_dropped++;
      return NETDEV_TX_OK;
    }
  }
  if (host_write(b, skb->data, skb->len)) {
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
  } else {
    dev->stats.tx_dropped++;
  }
  dev_consume_skb_any(skb);
  return NETDEV_TX_OK;
}

int wire_open(net_device*) { return 0; }
int wire_stop(net_device*) { return 0; }

const net_device_ops wire_ops = {nullptr, nullptr, wire_open, wire_stop, wire_xmit, nullptr};

void eth_dev_setup(net_device* dev) {
  ether_setup(dev);
  dev->netdev_ops = &wire_ops;
}

void ip_dev_setup(net_device* dev) {
  dev->type = ARPHRD_NONE;
  dev->hard_header_len = 0;
  dev->addr_len = 0;
  dev->mtu = 1500;
  dev->tx_queue_len = DEFAULT_TX_QUEUE_LEN;
  dev->flags = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
  dev->netdev_ops = &wire_ops;
}

// A locally administered address that stays the same for a name.
void derived_mac(const std::string& name, u8* mac) {
  u32 h = 2166136261u;
  for (char c : name) h = (h ^ u8(c)) * 16777619u;
  mac[0] = 0x02;
  mac[1] = 0x4b;
  mac[2] = u8(h >> 24);
  mac[3] = u8(h >> 16);
  mac[4] = u8(h >> 8);
  mac[5] = u8(h);
}

void start_reader(Binding* b) {
  b->cpu = platform::softirq_pick_cpu();
  b->reader = std::thread(reader_loop, b);
}

void stop_reader(Binding* b) {
  if (b->reader.joinable()) {
    hostnet::waker_wake(b->waker);
    b->reader.join();
  }
  hostnet::close_fd(b->fd);
  b->fd = -1;
  hostnet::waker_close(&b->waker);
  hostnet::waker_close(&b->kick);
}

bool open_host(Binding* b, hostnet::Kind kind, std::string* err) {
  if (!hostnet::waker_open(&b->waker) || !hostnet::waker_open(&b->kick)) {
    *err = "no pipe for " + b->name;
    hostnet::waker_close(&b->waker);
    hostnet::waker_close(&b->kick);
    return false;
  }
  b->fd = hostnet::open_tuntap(kind, b->name, b->netns, err);
  if (b->fd < 0) {
    hostnet::waker_close(&b->waker);
    hostnet::waker_close(&b->kick);
    return false;
  }
  return true;
}

bool make_device(const Spec& s, std::string* err) {
  auto b = std::make_unique<Binding>();
  b->kind = s.kind;
  b->name = s.name;
  b->netns = s.netns;
  if (!s.netns.empty() && !hostnet::netns_exists(s.netns)) {
    *err = "--" + std::string(s.kind == Kind::eth ? "eth" : "ip") + " " + s.name +
           ": no network namespace '" + s.netns + "'";
    return false;
  }
  net_device* dev = alloc_netdev(int(sizeof(Binding*)), s.name.c_str(), NET_NAME_USER,
                                 s.kind == Kind::eth ? eth_dev_setup : ip_dev_setup);
  if (!dev) {
    *err = s.name + ": no memory for the device";
    return false;
  }
  *static_cast<Binding**>(netdev_priv(dev)) = b.get();
  if (s.kind == Kind::eth) {
    if (s.has_mac)
      memcpy(dev->dev_addr, s.mac, ETH_ALEN);
    else
      derived_mac(s.name, dev->dev_addr);
  }
  b->dev = dev;
  b->owns_dev = true;
  // The host side first: a name taken there leaves no platform device.
  if (!open_host(b.get(), s.kind == Kind::eth ? hostnet::Kind::tap : hostnet::Kind::tun, err)) {
    *err = s.name + ": " + *err;
    free_netdev(dev);
    return false;
  }
  int r = register_netdev(dev);
  if (r != 0) {
    *err = s.name + ": " + (r == -EEXIST ? "the name is taken" : "cannot register the device") +
           " (" + std::to_string(r) + ")";
    stop_reader(b.get());
    free_netdev(dev);
    return false;
  }
  rtnl_lock();
  dev_open(dev);
  rtnl_unlock();
  start_reader(b.get());
  std::lock_guard<std::mutex> g(g_mu);
  g_bindings.push_back(std::move(b));
  return true;
}

void remove_device(Binding* b) {
  if (b->owns_dev) {
    unregister_netdev(b->dev);
    stop_reader(b);
    free_netdev(b->dev);
  }
  b->dev = nullptr;
}

// ---- --bridge: a platform bridge over devices made before it ----

bool make_bridge(const Spec& s, std::string* err) {
  net_device* br = nullptr;
  int r = br_add_bridge(&init_net, s.name.c_str(), &br);
  if (r != 0) {
    *err = "--bridge " + s.name + ": " + (r == -EEXIST ? "the name is taken" : "cannot make the bridge") + " (" +
           std::to_string(r) + ")";
    return false;
  }
  for (const auto& port : s.ports) {
    net_device* dev = dev_get_by_name(&init_net, port.c_str());
    r = dev ? br_add_if(br, dev) : -ENODEV;
    if (dev) dev_put(dev);
    if (r != 0) {
      *err = "--bridge " + s.name + ": port " + port + ": " +
             (r == -ENODEV ? "no such device (make it before the bridge)" : "cannot be a port") + " (" +
             std::to_string(r) + ")";
      br_del_bridge(br);
      return false;
    }
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_bridges.push_back(br);
  return true;
}

// ---- --lan-tun: host TUNs for the module's devices ----

// Frames the stack took on a mirrored device go to the host.
void lantun_to_host(net_device*, sk_buff* skb, void* ctx) {
  auto* b = static_cast<Binding*>(ctx);
  host_write(b, skb->data, skb->len);
  consume_skb(skb);
}

// What the stack took on a --lan-tap device goes to the host whole, its
// Ethernet header in front again.
void lantap_to_host(net_device*, sk_buff* skb, void* ctx) {
  auto* b = static_cast<Binding*>(ctx);
  if (skb_mac_header_was_set(skb) && skb_mac_header(skb) <= skb->data)
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
  host_write(b, skb->data, skb->len);
  consume_skb(skb);
}

const Spec* lantun_match(const char* name) {
  for (const auto& s : g_lantun)
    if (fnmatch(s.name.c_str(), name, 0) == 0) return &s;
  return nullptr;
}

void lantun_add(net_device* dev) {
  const Spec* s;
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (find_by_dev_locked(dev)) return;  // ours, or mirrored already
    s = lantun_match(dev->name);
    if (!s) return;
  }
  const bool tap = s->kind == Kind::lantap;
  if (tap && dev->type != ARPHRD_ETHER) return;
  auto b = std::make_unique<Binding>();
  b->kind = s->kind;
  b->name = dev->name;
  b->netns = s->netns;
  b->dev = dev;
  std::string err;
  if (!open_host(b.get(), tap ? hostnet::Kind::tap : hostnet::Kind::tun, &err)) {
    printk(KERN_ERR "wires: --%s %s: %s\n", tap ? "lan-tap" : "lan-tun", dev->name, err.c_str());
    return;
  }
  platform::netdev_set_stack_receiver(dev, tap ? lantap_to_host : lantun_to_host, b.get());
  start_reader(b.get());
  std::lock_guard<std::mutex> g(g_mu);
  g_bindings.push_back(std::move(b));
}

void lantun_remove(net_device* dev) {
  std::unique_ptr<Binding> gone;
  {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto it = g_bindings.begin(); it != g_bindings.end(); ++it) {
      if ((*it)->dev == dev && ((*it)->kind == Kind::lantun || (*it)->kind == Kind::lantap)) {
        gone = std::move(*it);
        g_bindings.erase(it);
        break;
      }
    }
  }
  if (!gone) return;
  platform::netdev_set_stack_receiver(dev, nullptr, nullptr);
  stop_reader(gone.get());
}

int lantun_event(notifier_block*, unsigned long event, void* ptr) {
  net_device* dev = netdev_notifier_info_to_dev(ptr);
  if (!dev) return NOTIFY_DONE;
  if (event == NETDEV_REGISTER) lantun_add(dev);
  if (event == NETDEV_UNREGISTER) lantun_remove(dev);
  return NOTIFY_DONE;
}

notifier_block lantun_nb = {lantun_event, nullptr, 0};

}  // namespace

// ---- options ----

bool parse_bridge(const std::string& arg, Spec* out, std::string* err) {
  size_t at = 0;
  std::vector<std::string> names;
  for (;;) {
    const size_t colon = arg.find(':', at);
    names.push_back(arg.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  for (const auto& n : names)
    if (n.empty() || n.size() >= IFNAMSIZ || n.find_first_of("/,") != std::string::npos) {
      *err = "bad name '" + n + "'";
      return false;
    }
  if (names.size() < 2) {
    *err = "a bridge needs at least one port";
    return false;
  }
  out->name = names[0];
  out->ports.assign(names.begin() + 1, names.end());
  return true;
}

bool parse_spec(Kind kind, const std::string& arg, Spec* out, std::string* err) {
  *out = Spec{};
  out->kind = kind;
  if (kind == Kind::bridge) return parse_bridge(arg, out, err);
  size_t comma = arg.find(',');
  out->name = arg.substr(0, comma);
  if (out->name.empty() || out->name.size() >= IFNAMSIZ ||
      out->name.find('/') != std::string::npos) {
    *err = "bad name '" + out->name + "'";
    return false;
  }
  bool net = kind == Kind::eth || kind == Kind::ip || kind == Kind::lantun || kind == Kind::lantap;
  while (comma != std::string::npos) {
    size_t next = arg.find(',', comma + 1);
    std::string opt = arg.substr(comma + 1, next == std::string::npos ? std::string::npos
                                                                      : next - comma - 1);
    comma = next;
    if (net && opt.rfind("netns=", 0) == 0 && opt.size() > 6 &&
        opt.find('/') == std::string::npos) {
      out->netns = opt.substr(6);
    } else if (kind == Kind::eth && opt.rfind("mac=", 0) == 0 && recbuild::parse_mac(opt.substr(4), out->mac)) {
      out->has_mac = true;
    } else {
      *err = "bad setting '" + opt + "' for " + out->name;
      return false;
    }
  }
  return true;
}

bool wires_start(const std::vector<Spec>& specs, const std::string& rundir, std::string* err) {
  g_rundir = rundir;
  for (const auto& s : specs) {
    bool ok = true;
    if (s.kind == Kind::eth || s.kind == Kind::ip) {
      ok = make_device(s, err);
    } else if (s.kind == Kind::bridge) {
      ok = make_bridge(s, err);
    } else if (s.kind == Kind::lantun || s.kind == Kind::lantap) {
      if (!s.netns.empty() && !hostnet::netns_exists(s.netns)) {
        *err = std::string(s.kind == Kind::lantun ? "--lan-tun " : "--lan-tap ") + s.name +
               ": no network namespace '" + s.netns + "'";
        ok = false;
      } else {
        std::lock_guard<std::mutex> g(g_mu);
        g_lantun.push_back(s);
      }
    } else if (s.kind == Kind::tty) {
      ok = tty_wire_start(s.name, rundir, err);
    } else {
      ok = atm_wire_start(s.name, rundir, err);
    }
    if (!ok) {
      wires_stop();
      return false;
    }
  }
  bool lantun;
  {
    std::lock_guard<std::mutex> g(g_mu);
    lantun = !g_lantun.empty();
  }
  if (lantun) {
    register_netdevice_notifier(&lantun_nb);
    g_notifier_on = true;
  }
  return true;
}

void wires_stop() {
  // Bridges first: their ports are devices of the bindings below.
  std::vector<net_device*> bridges;
  {
    std::lock_guard<std::mutex> g(g_mu);
    bridges.swap(g_bridges);
  }
  for (auto it = bridges.rbegin(); it != bridges.rend(); ++it) br_del_bridge(*it);
  if (g_notifier_on) {
    unregister_netdevice_notifier(&lantun_nb);
    g_notifier_on = false;
  }
  std::vector<std::unique_ptr<Binding>> all;
  {
    std::lock_guard<std::mutex> g(g_mu);
    all.swap(g_bindings);
    g_lantun.clear();
  }
  for (auto& b : all) {
    if (b->kind == Kind::lantun || b->kind == Kind::lantap) {
      platform::netdev_set_stack_receiver(b->dev, nullptr, nullptr);
      stop_reader(b.get());
    } else {
      remove_device(b.get());
    }
  }
  bool published = tty_wires_stop() | atm_wires_stop();
  // A server that stopped first left these for the wires' files.
  if (published && !g_rundir.empty()) {
    hostnet::remove_path(g_rundir + "/dev");
    hostnet::remove_path(g_rundir);
  }
}

// ---- control requests ----

namespace {
void add_row(net_device* dev, void* arg) {
  auto* rows = static_cast<std::vector<NetdevRow>*>(arg);
  NetdevRow r;
  r.name = dev->name;
  r.ifindex = dev->ifindex;
  r.type = dev->type;
  r.flags = dev->flags;
  if (dev->addr_len == ETH_ALEN) memcpy(r.mac, dev->dev_addr, ETH_ALEN);
  r.netns = "-";
  r.binding = "-";
  std::lock_guard<std::mutex> g(g_mu);
  if (Binding* b = find_by_dev_locked(dev)) {
    r.netns = b->netns.empty() ? "." : b->netns;
    r.binding = b->kind == Kind::eth      ? "tap"
                : b->kind == Kind::ip     ? "tun"
                : b->kind == Kind::lantap ? "lan-tap"
                                          : "lan-tun";
    r.rx = b->rx;
    r.tx = b->tx;
    r.runts = b->runts;
  }
  rows->push_back(r);
}
}  // namespace

std::vector<NetdevRow> netdev_list() {
  std::vector<NetdevRow> rows;
  // The routing lock keeps every listed device registered meanwhile.
  rtnl_lock();
  platform::netdev_for_each_registered(add_row, &rows);
  rtnl_unlock();
  return rows;
}

int netdev_send(const std::string& name, const Bytes& frame, bool vlan, u16 vlan_proto,
                u16 vlan_tci) {
  if (frame.empty() || frame.size() > kMaxFrame) return -EINVAL;
  net_device* dev = dev_get_by_name(&init_net, name.c_str());
  if (!dev) return -ENODEV;
  int r = 0;
  sk_buff* skb = skb_of(frame.data(), frame.size(), NET_SKB_PAD + 8);
  if (!skb) {
    r = -ENOMEM;
  } else {
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb->protocol = frame.size() >= ETH_HLEN && dev->type == ARPHRD_ETHER
                        ? cpu_to_be16(get_be16(&frame[12]))
                        : ip_protocol(frame.data(), frame.size());
    if (vlan) __vlan_hwaccel_put_tag(skb, cpu_to_be16(vlan_proto), vlan_tci);
    int x = dev_queue_xmit(skb);
    if (x < 0) r = x;
  }
  dev_put(dev);
  return r;
}

int netdev_recv(const std::string& name, std::vector<Bytes>* frames) {
  std::lock_guard<std::mutex> g(g_mu);
  Binding* b = find_locked(name);
  if (!b || b->kind == Kind::lantun || b->kind == Kind::lantap) return -ENODEV;
  std::lock_guard<std::mutex> k(b->kept_mu);
  frames->assign(b->kept.begin(), b->kept.end());
  b->kept.clear();
  b->read_at = std::chrono::steady_clock::now();
  b->reading.store(true, std::memory_order_relaxed);
  return 0;
}

bool wire_input(const std::string& name, const Bytes& frame) {
  Binding* b;
  {
    std::lock_guard<std::mutex> g(g_mu);
    b = find_locked(name);
  }
  if (!b) return false;
  deliver(b, frame.data(), frame.size());
  return true;
}

}  // namespace knoltwires
