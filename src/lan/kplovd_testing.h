// Shared by the range extender's tests: a fixture that starts the component
// over the timer wheel and /proc, upstream devices whose transmitted frames
// are kept, and small readers.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lan/kplovd.h"
#include "platform/procfs.h"
#include "platform/tez_pa.h"
#include "support/ctimer_testing.h"
#include "support/kmod_procfs.h"

namespace kplovd_testing {

// Runs the component over devices whose transmit hook copies each frame into one mutex-guarded
// list, so a test can ask afterwards what left on a device by name. The fixture empties that list,
// creates the /proc root and only then starts the component; teardown stops the component first,
// then removes the devices, newest first, and the /proc root last. A test that stops the component
// or removes a device itself must go through the fixture's helpers, or teardown would do it a
// second time.
struct Sent {
  std::string dev;
  std::vector<u8> bytes;
};

inline std::mutex sent_mu;
inline std::vector<Sent> sent;

inline netdev_tx_t keep_xmit(sk_buff* skb, net_device* dev) {
  {
    std::lock_guard<std::mutex> g(sent_mu);
    sent.push_back({dev->name, std::vector<u8>(skb->data, skb->data + skb->len)});
  }
  // A transmit hook that returns NETDEV_TX_OK has consumed the buffer, so it is freed here; the
  // bytes were copied above for that reason.
  kfree_skb(skb);
  return NETDEV_TX_OK;
}

inline const net_device_ops keep_ops = {nullptr, nullptr, nullptr, nullptr, keep_xmit, nullptr};

inline void setup_ether(net_device* d) {
  ether_setup(d);
  d->netdev_ops = &keep_ops;
}
inline void setup_ppp(net_device* d) {
  d->type = ARPHRD_PPP;
  d->mtu = 1500;
  d->netdev_ops = &keep_ops;
}

// Returns copies, so the caller can inspect frames without the lock while others still transmit.
inline std::vector<Sent> sent_on(const std::string& dev) {
  std::lock_guard<std::mutex> g(sent_mu);
  std::vector<Sent> out;
  for (auto& s : sent)
    if (s.dev == dev) out.push_back(s);
  return out;
}

inline std::string proc(const char* file) {
  std::string s;
  std::string path = std::string("knolt/kplovd/") + file;
  EXPECT_EQ(platform::procfs_read(path.c_str(), &s), 0) << path;
  return s;
}

inline std::vector<u8> mac(u8 last) { return {0x02, 0x11, 0x22, 0x33, 0x44, last}; }

class KplovdTest : public ctimer_testing::WheelTest {
 protected:
  void SetUp() override {
    WheelTest::SetUp();
    platform::tez_pa::reset();
    {
      std::lock_guard<std::mutex> g(sent_mu);
      sent.clear();
    }
    ASSERT_EQ(kmod_procfs_init("knolt"), 0);
    ASSERT_EQ(kplovd_init(), 0);
  }
  void TearDown() override {
    if (!exited_) kplovd_exit();
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) unregister_netdev(*it);
    devs_.clear();
    kmod_procfs_exit();
    debug_free_handles();
    platform::tez_pa::reset();
    WheelTest::TearDown();
  }
  void exit_now() {
    kplovd_exit();
    exited_ = true;
  }
  // A registered, open device with MAC 02:00:00:00:00:<last>.
  net_device* dev(const char* name, u8 last, void (*setup)(net_device*) = setup_ether) {
    net_device* d = alloc_netdev(0, name, NET_NAME_USER, setup);
    const u8 a[6] = {0x02, 0, 0, 0, 0, last};
    memcpy(d->dev_addr, a, 6);
    // Unregistering a device also frees it through this hook, so teardown has no free of its own;
    // only a failed registration is freed by hand.
    d->destructor = free_netdev;
    if (register_netdev(d) != 0) {
      free_netdev(d);
      ADD_FAILURE() << name;
      return nullptr;
    }
    rtnl_lock();
    dev_open(d);
    rtnl_unlock();
    devs_.push_back(d);
    return d;
  }
  void gone(net_device* d) {
    // Forgotten before it is unregistered, so that TearDown() does not touch a freed device.
    for (auto it = devs_.begin(); it != devs_.end(); ++it)
      if (*it == d) {
        devs_.erase(it);
        break;
      }
    unregister_netdev(d);
  }
  // Names the next free slot, as the station-up command does.
  kplovd_upstream* slot(const char* name, u32 wds = 0) {
    for (auto& s : kplovd.upstreams) {
      if (s.name[0]) continue;
      strncpy(s.name, name, IFNAMSIZ - 1);
      s.wds = wds;
      return &s;
    }
    ADD_FAILURE() << "no free slot";
    return nullptr;
  }
  kplovd_station* station(u8 last) {
    auto m = mac(last);
    return kplovd_station_find_or_create(m.data());
  }

  std::vector<net_device*> devs_;
  bool exited_ = false;
};

}  // namespace kplovd_testing
