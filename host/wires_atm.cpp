// --atm LINE: the hosted ATM device. Its line is the socket DIR/atm/LINE
// (sequenced packets {u32 vpi, u32 vci, SDU} both ways, numbers
// big-endian): what a VCC sends goes to every peer connected there, and a
// peer's packet is received on the VCC of its vpi and vci. ATM sockets are
// opened through DIR/dev/atmpvc; a connection there is one socket:
//   open    {op=1, vpi, vci, max SDU}       -> {op, result}: the VCC, ready
//   read    {op=2, count, rflags}           -> {op, result, bytes}: an SDU the
//            socket's own push kept (-EAGAIN when none; never waits)
//   write   {op=3, SDU...}                  -> {op, result}: sent on the VCC
//   ioctl   {op=5, ...} as on a device      -> through the ATM ioctl hooks
//   release {op=6}                          -> {op, 0}, then the end
// The connection's end closes the VCC, as closing an ATM socket does.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostnet.h"
#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "host/knoltd_server.h"
#include "host/wires_internal.h"
#include "platform/atm.h"
#include "platform/errno.h"
#include "platform/sched.h"
#include "platform/skbuff.h"
#include "platform/slab.h"

namespace knoltwires {

namespace {

using namespace knoltproto;

constexpr size_t kLineHdr = 8;
constexpr size_t kKeepRx = 256;
constexpr int kMaxSdu = ATM_MAX_AAL5_PDU;
// Connections are turned away beyond these, as the device server does.
constexpr size_t kMaxPeers = 16;
constexpr size_t kMaxPvcs = 256;

struct AtmWire;

struct Pvc {
  atm_vcc vcc;  // first: the socket's sock is the VCC
  socket sock;
  AtmWire* wire;
  int fd;
  bool open;
  std::deque<sk_buff*>* kept;  // what the socket's own push got
  bool closed_seen;
};

struct AtmWire {
  std::string line;
  std::string line_path, pvc_path, atm_dir;
  atm_dev dev{};
  int line_fd = -1, pvc_fd = -1;
  std::vector<int> peers;
  std::vector<Pvc*> pvcs;
  hostnet::Waker waker;
  std::thread th;
  std::atomic<bool> stopping{false};
  // SDUs sent and not yet on the line: the thread writes them, then pops.
  std::mutex tx_mu;
  std::deque<sk_buff*> tx;
  std::atomic<u64> rx_short{0}, rx_unknown{0};
};

std::mutex g_atm_mu;
std::unique_ptr<AtmWire> g_atm;

Pvc* pvc_of(atm_vcc* vcc) { return reinterpret_cast<Pvc*>(vcc); }

// The socket's own receive and transmit-done, as the ATM socket layer has
// them (before an owner such as the module takes the VCC over).
void sock_push(atm_vcc* vcc, sk_buff* skb) {
  Pvc* p = pvc_of(vcc);
  if (!skb) {
    p->closed_seen = true;
    return;
  }
  atm_return(vcc, int(skb->truesize));
  if (p->kept->size() >= kKeepRx) {
    atomic_inc(&vcc->stats->rx_drop);
    kfree_skb(skb);
    return;
  }
  p->kept->push_back(skb);
}

void sock_pop(atm_vcc* vcc, sk_buff* skb) {
  if (!skb) return;
  atomic_sub(int(ATM_SKB(skb)->acct_truesize), &vcc->sk.sk_wmem_alloc);
  dev_kfree_skb_any(skb);
}

void done(atm_vcc* vcc, sk_buff* skb) {
  if (vcc->pop)
    vcc->pop(vcc, skb);
  else
    dev_kfree_skb_any(skb);
}

int line_send(atm_vcc* vcc, sk_buff* skb) {
  AtmWire* w = pvc_of(vcc)->wire;
  if (!test_bit(ATM_VF_READY, &vcc->flags) || skb->len > unsigned(vcc->qos.txtp.max_sdu)) {
    atomic_inc(&vcc->stats->tx_err);
    done(vcc, skb);
    return -EINVAL;
  }
  ATM_SKB(skb)->vcc = vcc;
  {
    std::lock_guard<std::mutex> g(w->tx_mu);
    w->tx.push_back(skb);
  }
  hostnet::waker_wake(w->waker);
  return 0;
}

// Writes what VCCs sent to the line's peers and completes it.
void flush_tx(AtmWire* w) {
  std::deque<sk_buff*> q;
  {
    std::lock_guard<std::mutex> g(w->tx_mu);
    q.swap(w->tx);
  }
  for (sk_buff* skb : q) {
    atm_vcc* vcc = ATM_SKB(skb)->vcc;
    Msg m;
    m.u32(u32(vcc->vpi)).u32(u32(vcc->vci)).bytes(skb->data, skb->len);
    for (int fd : w->peers) hostsock::send_msg(fd, m.b.data(), m.b.size());
    atomic_inc(&vcc->stats->tx);
    local_bh_disable();
    done(vcc, skb);
    local_bh_enable();
  }
}

Pvc* find_pvc(AtmWire* w, u32 vpi, u32 vci) {
  for (Pvc* p : w->pvcs)
    if (p->open && u32(p->vcc.vpi) == vpi && u32(p->vcc.vci) == vci) return p;
  return nullptr;
}

// A packet from a peer of the line: onto its VCC.
void line_input(AtmWire* w, const u8* msg, size_t len) {
  if (len < kLineHdr) {
    w->rx_short++;
    return;
  }
  Pvc* p = find_pvc(w, get_be32(msg), get_be32(msg + 4));
  if (!p || !test_bit(ATM_VF_READY, &p->vcc.flags)) {
    w->rx_unknown++;
    return;
  }
  atm_vcc* vcc = &p->vcc;
  size_t n = len - kLineHdr;
  if (n > unsigned(vcc->qos.rxtp.max_sdu)) {
    atomic_inc(&vcc->stats->rx_err);
    return;
  }
  sk_buff* skb = alloc_skb(unsigned(n), GFP_ATOMIC);
  if (!skb) {
    atomic_inc(&vcc->stats->rx_drop);
    return;
  }
  memcpy(skb_put(skb, unsigned(n)), msg + kLineHdr, n);
  if (!atm_charge(vcc, int(skb->truesize))) {
    kfree_skb(skb);
    return;
  }
  atomic_inc(&vcc->stats->rx);
  __net_timestamp(skb);
  local_bh_disable();
  vcc->push(vcc, skb);
  local_bh_enable();
}

// ---- ATM sockets ----

void pvc_close(Pvc* p) {
  if (p->open) {
    atm_vcc* vcc = &p->vcc;
    clear_bit(ATM_VF_READY, &vcc->flags);
    set_bit(ATM_VF_RELEASED, &vcc->flags);
    set_bit(ATM_VF_CLOSE, &vcc->flags);
    local_bh_disable();
    if (vcc->push) vcc->push(vcc, nullptr);
    local_bh_enable();
    p->open = false;
  }
}

void pvc_free(AtmWire* w, Pvc* p) {
  pvc_close(p);
  flush_tx(w);  // what the VCC sent before it closed goes out and is popped
  for (sk_buff* skb : *p->kept) kfree_skb(skb);
  delete p->kept;
  hostsock::close_fd(p->fd);
  kfree(p);
}

Msg pvc_open(AtmWire* w, Pvc* p, Reader& r) {
  u32 vpi = r.u32(), vci = r.u32(), sdu = r.u32();
  if (!r.ok || r.left() || vpi > 0xFF || vci > 0xFFFF || sdu == 0 || sdu > u32(kMaxSdu))
    return knoltd::answer_of(kOpen, -EINVAL);
  if (p->open) return knoltd::answer_of(kOpen, -EBUSY);
  if (find_pvc(w, vpi, vci)) return knoltd::answer_of(kOpen, -EADDRINUSE);
  atm_vcc* vcc = &p->vcc;
  vcc->dev = &w->dev;
  vcc->vpi = short(vpi);
  vcc->vci = int(vci);
  vcc->qos.aal = ATM_AAL5;
  vcc->qos.txtp.traffic_class = ATM_UBR;
  vcc->qos.txtp.max_sdu = int(sdu);
  vcc->qos.rxtp.traffic_class = ATM_UBR;
  vcc->qos.rxtp.max_sdu = int(sdu);
  vcc->sk.sk_sndbuf = 1 << 20;
  vcc->sk.sk_rcvbuf = 1 << 20;
  vcc->push = sock_push;
  vcc->pop = sock_pop;
  vcc->send = line_send;
  vcc->stats = &w->dev.aal5;
  set_bit(ATM_VF_ADDR, &vcc->flags);
  set_bit(ATM_VF_READY, &vcc->flags);
  p->open = true;
  return knoltd::answer_of(kOpen, 0);
}

Msg pvc_read(Pvc* p, Reader& r) {
  u32 count = r.u32();
  r.u32();
  if (!r.ok || r.left()) return knoltd::answer_of(kRead, -EINVAL);
  if (p->kept->empty()) return knoltd::answer_of(kRead, p->closed_seen ? 0 : -EAGAIN);
  sk_buff* skb = p->kept->front();
  if (skb->len > count) return knoltd::answer_of(kRead, -EMSGSIZE);
  p->kept->pop_front();
  Msg m = knoltd::answer_of(kRead, long(skb->len));
  m.bytes(skb->data, skb->len);
  kfree_skb(skb);
  return m;
}

Msg pvc_write(Pvc* p, Reader& r) {
  atm_vcc* vcc = &p->vcc;
  size_t n = r.left();
  if (n > unsigned(vcc->qos.txtp.max_sdu)) return knoltd::answer_of(kWrite, -EMSGSIZE);
  if (!atm_may_send(vcc, unsigned(n))) return knoltd::answer_of(kWrite, -ENOBUFS);
  sk_buff* skb = alloc_skb(unsigned(n ? n : 1), GFP_KERNEL);
  if (!skb) return knoltd::answer_of(kWrite, -ENOMEM);
  memcpy(skb_put(skb, unsigned(n)), r.rest(), n);
  atm_account_tx(vcc, skb);
  int res = vcc->send(vcc, skb);
  return knoltd::answer_of(kWrite, res < 0 ? res : long(n));
}

// One request on an ATM socket connection; false when it is to end.
bool pvc_request(AtmWire* w, Pvc* p, const u8* msg, size_t len) {
  Reader r(msg, len);
  u32 op = r.u32();
  Msg m;
  bool end = false;
  if (!r.ok) {
    m = knoltd::answer_of(0, -EINVAL);
  } else if (op == kOpen) {
    m = pvc_open(w, p, r);
  } else if (op != kRead && op != kWrite && op != kIoctl && op != kRelease) {
    m = knoltd::answer_of(op, -ENOSYS);
  } else if (!p->open) {
    m = knoltd::answer_of(op, op == kRelease ? 0 : -ENOTCONN);
    end = op == kRelease;
  } else if (op == kRead) {
    m = pvc_read(p, r);
  } else if (op == kWrite) {
    m = pvc_write(p, r);
  } else if (op == kIoctl) {
    m = knoltd::serve_ioctl(r, [p](u32 cmd, u32 arg) {
      return long(platform::atm_socket_ioctl(&p->sock, cmd, arg));
    });
  } else {
    pvc_close(p);
    m = knoltd::answer_of(kRelease, 0);
    end = true;
  }
  return hostsock::send_msg(p->fd, m.b.data(), m.b.size()) == hostsock::Status::ok && !end;
}

void wire_loop(AtmWire* w) {
  std::vector<u8> buf(kMaxMsg);
  while (!w->stopping) {
    flush_tx(w);
    // Connections accepted in this round are watched from the next one.
    size_t npeers = w->peers.size(), npvcs = w->pvcs.size();
    std::vector<int> fds = {w->waker.rd, w->line_fd, w->pvc_fd};
    for (int fd : w->peers) fds.push_back(fd);
    for (Pvc* p : w->pvcs) fds.push_back(p->fd);
    std::unique_ptr<bool[]> watch(new bool[fds.size()]), rd(new bool[fds.size()]),
        hup(new bool[fds.size()]);
    for (size_t i = 0; i < fds.size(); i++) watch[i] = true;
    if (!hostsock::wait_any(fds.data(), watch.get(), int(fds.size()), 100, rd.get(), hup.get()))
      continue;
    if (rd[0]) {
      while (hostnet::read_frame(w->waker.rd, buf.data(), buf.size()) > 0) {
      }
    }
    size_t at = 3;
    std::vector<int> gone_peers;
    for (size_t i = 0; i < npeers; i++, at++) {
      if (!rd[at] && !hup[at]) continue;
      size_t len = 0;
      hostsock::Status st = hostsock::recv_msg(fds[at], buf.data(), buf.size(), &len, 0);
      if (st == hostsock::Status::ok)
        line_input(w, buf.data(), len);
      else if (st != hostsock::Status::timeout)
        gone_peers.push_back(fds[at]);
    }
    std::vector<Pvc*> gone;
    for (size_t i = 0; i < npvcs; i++, at++) {
      if (!rd[at] && !hup[at]) continue;
      Pvc* p = w->pvcs[i];
      size_t len = 0;
      hostsock::Status st = hostsock::recv_msg(p->fd, buf.data(), buf.size(), &len, 0);
      if (st == hostsock::Status::timeout) continue;
      if (st != hostsock::Status::ok || !pvc_request(w, p, buf.data(), len)) gone.push_back(p);
    }
    for (int fd : gone_peers) {
      hostsock::close_fd(fd);
      std::erase(w->peers, fd);
    }
    for (Pvc* p : gone) {
      std::erase(w->pvcs, p);
      pvc_free(w, p);
    }
    if (rd[1]) {
      int fd = hostsock::accept_from(w->line_fd);
      if (fd >= 0 && w->peers.size() >= kMaxPeers) {
        hostsock::close_fd(fd);
      } else if (fd >= 0) {
        w->peers.push_back(fd);
      }
    }
    if (rd[2]) {
      int fd = hostsock::accept_from(w->pvc_fd);
      if (fd >= 0 && w->pvcs.size() >= kMaxPvcs) {
        hostsock::close_fd(fd);
      } else if (fd >= 0) {
        auto* p = static_cast<Pvc*>(kzalloc(sizeof(Pvc), GFP_KERNEL));
        if (!p) {
          hostsock::close_fd(fd);
        } else {
          p->wire = w;
          p->fd = fd;
          p->sock.sk = &p->vcc.sk;
          p->kept = new std::deque<sk_buff*>;
          w->pvcs.push_back(p);
        }
      }
    }
  }
}

void wire_free(AtmWire* w) {
  if (w->th.joinable()) {
    w->stopping = true;
    hostnet::waker_wake(w->waker);
    w->th.join();
  }
  for (Pvc* p : w->pvcs) pvc_free(w, p);
  w->pvcs.clear();
  flush_tx(w);
  for (int fd : w->peers) hostsock::close_fd(fd);
  if (w->line_fd >= 0) {
    hostsock::close_fd(w->line_fd);
    hostsock::remove_file(w->line_path);
    hostnet::remove_path(w->atm_dir);
  }
  if (w->pvc_fd >= 0) {
    hostsock::close_fd(w->pvc_fd);
    hostsock::remove_file(w->pvc_path);
  }
  hostnet::waker_close(&w->waker);
}

}  // namespace

bool atm_wire_start(const std::string& line, const std::string& rundir, std::string* err) {
  std::lock_guard<std::mutex> g(g_atm_mu);
  if (g_atm) {
    *err = "--atm " + line + ": one ATM line only";
    return false;
  }
  if (rundir.empty()) {
    *err = "--atm " + line + ": needs a run directory for its sockets";
    return false;
  }
  auto w = std::make_unique<AtmWire>();
  w->line = line;
  w->dev.type = "knoltd";
  w->atm_dir = rundir + "/atm";
  w->line_path = w->atm_dir + "/" + line;
  w->pvc_path = rundir + "/dev/atmpvc";
  bool ok = hostnet::waker_open(&w->waker) && hostsock::make_dirs(w->atm_dir) &&
            hostsock::make_dirs(rundir + "/dev");
  if (ok) {
    w->line_fd = hostsock::listen_at(w->line_path);
    w->pvc_fd = w->line_fd >= 0 ? hostsock::listen_at(w->pvc_path) : -1;
    ok = w->pvc_fd >= 0;
  }
  if (!ok) {
    *err = "--atm " + line + ": " + hostsock::last_error();
    wire_free(w.get());
    return false;
  }
  w->th = std::thread(wire_loop, w.get());
  g_atm = std::move(w);
  return true;
}

bool atm_wires_stop() {
  std::lock_guard<std::mutex> g(g_atm_mu);
  if (!g_atm) return false;
  wire_free(g_atm.get());
  g_atm.reset();
  return true;
}

AtmLineStats atm_line_stats() {
  std::lock_guard<std::mutex> g(g_atm_mu);
  AtmLineStats s;
  if (g_atm) {
    s.rx_short = g_atm->rx_short;
    s.rx_unknown = g_atm->rx_unknown;
    s.tx = u64(atomic_read(&g_atm->dev.aal5.tx));
    s.rx = u64(atomic_read(&g_atm->dev.aal5.rx));
  }
  return s;
}

}  // namespace knoltwires
