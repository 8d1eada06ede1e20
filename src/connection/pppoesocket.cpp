/*
 * Links up to two users, a client side and a server side, to the PPPoE frames of a network device.
 * Registering a side creates the device's socket or joins the one already listed, and a new socket
 * hooks pppoe_rcv() to the device. For each frame that function picks a side by discovery code,
 * Host-Uniq or session entry and calls the side's receive function; the users maintain those
 * entries with the remember and forget calls. One spinlock guards the socket list, the sides and
 * the session lists. It is dropped before calling out, so teardown first unlinks or clears, then
 * waits in synchronize_net(), and only then frees.
 */
#include "connection/pppoesocket.h"

#include <cstdio>
#include <cstring>

#include "core/knolt_ptype.h"
#include "connection/pppoefw.h"
#include "platform/if_ether.h"
#include "platform/kskbtrace.h"
#include "platform/net_namespace.h"
#include "platform/rcu.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "ppp/pppoe.h"
#include "support/kmod_procfs.h"
#include "support/uhexdump.h"
#include "support/xxxmsg.h"

namespace {

enum : u8 { SIDE_CLIENT = 0, SIDE_SERVER = 1 };

// One known session of a side. The side and Host-Uniq are the key for remember(), while
// pppoe_rcv() finds session frames and PADT by session id and peer MAC.
struct pppoesession {
  pppoesession* next;
  u8 hostuniq[PPPOESOCKET_HOSTUNIQ_MAX];
  u32 hostuniq_len;
  u16 session;
  u8 peer[6];
  // The MAC the client uses, which may differ from the device's. pppoe_rcv() writes it into the
  // destination of frames for the client.
  u8 own[6];
  u8 side;
};

// A side counts as taken while recv is set; arg and free_sessions don't matter for that.
struct side {
  pppoesocket_recv_fn recv;
  void* arg;
  pppoesocket_free_sessions_fn free_sessions;
};

}  // namespace

struct pppoesocket {
  pppoesocket* next;
  char* name;
  // Holds a reference from dev_get_by_name() until destroy() or pppoesocket_device_gone() puts it.
  // It is null once the device has gone, while the socket stays listed.
  net_device* dev;
  kskbtrace* trace;
  char desc[32];
  side server;
  side client;
  pppoesession* sessions;
};

namespace {

// Indexed by pppoesocket_counter, so the order must follow that enum.
const char* const kCounterNames[PPPOESOCK_NCOUNTERS] = {
    "server rx",      "server tx",      "client rx",    "client tx",      "server rx drop",     "server tx drop",
    "client rx drop", "client tx drop", "rx too short", "rx unkown code", "rx wrong eth proto", "rx no session",
};

// The socket and session lists. Held for list work only: never across a
// side's receive function, the packet-type registry or a device call.
DEFINE_SPINLOCK(pppoesocket_lock);

struct {
  pppoesocket* sockets;
  cprocfs_dir* dir;
  u64 counter[PPPOESOCK_NCOUNTERS];
} pppoeglob;

int dh_pppoesocket = -1;
int dh_pppoesockettrace = -1;

// Relaxed order is enough because each counter stands alone; frames on several CPUs may count at
// once without the lock.
void count(pppoesocket_counter c) { __atomic_add_fetch(&pppoeglob.counter[c], 1, __ATOMIC_RELAXED); }

// Used when storing, forgetting and receiving alike, so a 300-byte Host-Uniq is cut to the same
// 256 bytes everywhere and still compares equal.
u32 cap_len(u32 len) { return len > PPPOESOCKET_HOSTUNIQ_MAX ? PPPOESOCKET_HOSTUNIQ_MAX : len; }

// Two empty Host-Uniqs are equal. The length test comes first so that memcmp() is not given the
// null pointer that goes with length 0.
bool same_hostuniq(const pppoesession* s, const u8* hu, u32 len) {
  return s->hostuniq_len == len && (!len || !memcmp(s->hostuniq, hu, len));
}

// Under the lock.
pppoesocket* find_locked(const char* name) {
  for (pppoesocket* s = pppoeglob.sockets; s; s = s->next)
    if (!strcmp(s->name, name)) return s;
  return nullptr;
}

void free_sessions_locked(pppoesocket* s) {
  while (pppoesession* e = s->sessions) {
    s->sessions = e->next;
    kfree(e);
  }
}

// The socket is unlinked: its packet type goes, frames in flight end, the
// users drop their sessions, then the socket is freed.
void destroy(pppoesocket* s) {
  // After pppoesocket_device_gone() the device is already null, and its packet type and reference
  // must not be released a second time.
  if (s->dev) {
    knolt_unregister_ptype(s->dev);
    dev_put(s->dev);
    s->dev = nullptr;
  }
  synchronize_net();
  if (s->trace) kskbtrace_free(s->trace);
  // Called without the lock, so these functions may use the forget calls, which take it. Entries
  // they leave behind are freed below.
  if (s->server.free_sessions) s->server.free_sessions(s);
  if (s->client.free_sessions) s->client.free_sessions(s);
  {
    SpinLockBh g(&pppoesocket_lock);
    free_sessions_locked(s);
  }
  kfree(s->name);
  kfree(s);
}

// Returns a socket that is not yet listed and has both sides empty, or null with everything
// undone. The GFP_KERNEL allocations may sleep.
pppoesocket* create(const char* devname) {
  auto* s = static_cast<pppoesocket*>(kzalloc(sizeof(pppoesocket), GFP_KERNEL));
  if (!s) return nullptr;
  const size_t n = strlen(devname) + 1;
  s->name = static_cast<char*>(kmalloc(n, GFP_KERNEL));
  if (!s->name) {
    kfree(s);
    return nullptr;
  }
  memcpy(s->name, devname, n);
  s->dev = dev_get_by_name(&init_net, devname);
  // The socket itself is the hook's argument, which is how pppoe_rcv() gets from a frame to its
  // sessions and sides.
  if (!s->dev || knolt_register_ptype(s->dev, KNOLT_PTYPE_PPPOE, pppoe_rcv, s) < 0) {
    if (s->dev) dev_put(s->dev);
    kfree(s->name);
    kfree(s);
    return nullptr;
  }
  snprintf(s->desc, sizeof s->desc, "pppoesocket on %s", devname);
  // Tracing is optional: when the allocation fails the trace stays null and the socket is still
  // returned.
  if ((s->trace = kskbtrace_alloc("pppoesocket.%s", devname))) {
    kskbtrace_set_type(s->trace, "pppoesocket");
    kskbtrace_set_pcapencap(s->trace, 1);
    kskbtrace_set_description(s->trace, s->desc);
    kskbtrace_cfgcomplete(s->trace);
  }
  return s;
}

// Under the lock: fills the side, or null when it is taken.
pppoesocket* fill_side_locked(pppoesocket* s, bool server, pppoesocket_recv_fn recv, void* arg,
                              pppoesocket_free_sessions_fn free_sessions) {
  side& sd = server ? s->server : s->client;
  if (sd.recv) return nullptr;
  sd.recv = recv;
  // The caller can't pass the socket's address before registration has returned it, so the marker
  // value is replaced here.
  sd.arg = arg == PPPOESOCKET_ARG_SELF ? s : arg;
  sd.free_sessions = free_sessions;
  return s;
}

pppoesocket* register_side(const char* devname, bool server, pppoesocket_recv_fn recv, void* arg,
                           pppoesocket_free_sessions_fn free_sessions) {
  if (!devname || !recv) return nullptr;
  {
    SpinLockBh g(&pppoesocket_lock);
    // The device already has a socket, made for the other side or for this one; in the latter case
    // the result is null if the side is still taken.
    if (pppoesocket* s = find_locked(devname)) return fill_side_locked(s, server, recv, arg, free_sessions);
  }
  // Made outside the lock: the device lookup and the registry allocate. A
  // second socket of the device could not register its packet type.
  pppoesocket* fresh = create(devname);
  if (!fresh) return nullptr;
  SpinLockBh g(&pppoesocket_lock);
  pppoesocket** tail = &pppoeglob.sockets;
  while (*tail) tail = &(*tail)->next;
  *tail = fresh;
  // Can't fail: the new socket's sides are empty, and no other caller could reach it before this
  // hold of the lock.
  return fill_side_locked(fresh, server, recv, arg, free_sessions);
}

// Has to run where sleeping is allowed, because both ways out wait for frames in flight.
int unregister_side(const char* devname, bool server) {
  pppoesocket* gone = nullptr;
  {
    SpinLockBh g(&pppoesocket_lock);
    pppoesocket* s = devname ? find_locked(devname) : nullptr;
    if (!s) return -1;
    side& sd = server ? s->server : s->client;
    // From here on pppoe_rcv() finds no receiver and drops the side's frames. A frame that copied
    // the old pointer earlier is waited for by synchronize_net() below.
    sd.recv = nullptr;
    sd.arg = nullptr;
    const side& other = server ? s->client : s->server;
    // The other side is empty too, so the socket is unlinked under the lock and destroyed after
    // it, as destroy() sleeps and takes the lock itself.
    if (!other.recv) {
      for (pppoesocket** l = &pppoeglob.sockets; *l; l = &(*l)->next)
        if (*l == s) {
          *l = s->next;
          break;
        }
      gone = s;
    }
  }
  if (gone)
    destroy(gone);
  else
    synchronize_net();  // no frame is being handed to the side any more
  return 0;
}

// Consumes the skb on either result. A 0 means the frame was handed to the device queue; the
// outcome of dev_queue_xmit() is not looked at.
int send(pppoesocket* sock, sk_buff* skb) {
  // Read once, so that the pointer tested is the pointer used even if pppoesocket_device_gone()
  // clears the field meanwhile.
  net_device* dev = sock ? READ_ONCE(sock->dev) : nullptr;
  if (!dev || skb->len < ETH_HLEN) {
    kfree_skb(skb);
    return -1;
  }
  memcpy(skb->data + ETH_ALEN, dev->dev_addr, ETH_ALEN);
  skb->dev = dev;
  // The EtherType follows two 6-byte addresses, hence offset 12.
  skb->protocol = cpu_to_be16(get_be16(skb->data + 12));
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  // Traced after the source MAC is written and before queueing, since the skb may no longer be
  // touched once dev_queue_xmit() has it.
  kskbtrace_send(sock->trace, skb);
  dev_queue_xmit(skb);
  return 0;
}

// Updates the entry with the same side and Host-Uniq, or appends a new one. A client that
// reconnects with the same Host-Uniq and gets session 9 after session 5 therefore keeps one entry,
// now with 9.
int remember(pppoesocket* sock, u8 sidev, const u8* hu, u32 len, u16 session, const u8* peer, const u8* own) {
  if (!sock) return -1;
  len = cap_len(len);
  SpinLockBh g(&pppoesocket_lock);
  for (pppoesession* e = sock->sessions; e; e = e->next) {
    if (e->side == sidev && same_hostuniq(e, hu, len)) {
      e->session = session;
      memcpy(e->peer, peer, 6);
      return 0;
    }
  }
  // GFP_ATOMIC because the spinlock is held and the allocation must not sleep.
  auto* e = static_cast<pppoesession*>(kzalloc(sizeof(pppoesession), GFP_ATOMIC));
  if (!e) {
    errmsg("malloc(%zu) failed", sizeof(pppoesession));
    return -1;
  }
  if (len) memcpy(e->hostuniq, hu, len);
  e->hostuniq_len = len;
  e->session = session;
  memcpy(e->peer, peer, 6);
  memcpy(e->own, own, 6);
  e->side = sidev;
  pppoesession** tail = &sock->sessions;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

void forget(pppoesocket* sock, u8 sidev, const u8* hu, u32 len, u16 session, const u8* peer) {
  if (!sock) return;
  len = cap_len(len);
  pppoesession* gone = nullptr;
  {
    SpinLockBh g(&pppoesocket_lock);
    for (pppoesession** l = &sock->sessions; *l; l = &(*l)->next) {
      pppoesession* e = *l;
      // Session and peer must match as well as the key. If the entry has moved from session 5 to
      // 9, a late forget for session 5 leaves it in place.
      if (e->side == sidev && same_hostuniq(e, hu, len) && e->session == session && !memcmp(e->peer, peer, 6)) {
        *l = e->next;
        gone = e;
        break;
      }
    }
  }
  // Null when nothing matched, which kfree() accepts.
  kfree(gone);
}

void print_mac(char* out, const u8* m) {
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero: 18, the
  // size the caller's buffer must have.
  snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

void show_sockets(void*, cprocfs_print_fn print, void* pctx) {
  // A snapshot of one socket at a time, printed without the lock.
  for (int i = 0;; ++i) {
    char name[64], desc[16];
    side server, client;
    pppoesession sess[16];
    int nsess = 0;
    {
      SpinLockBh g(&pppoesocket_lock);
      pppoesocket* s = pppoeglob.sockets;
      // Walks from the head for every i, because no socket pointer may be kept once the lock has
      // been dropped for printing.
      for (int k = 0; s && k < i; ++k) s = s->next;
      if (!s) return;
      snprintf(name, sizeof name, "%s", s->name);
      snprintf(desc, sizeof desc, "%s", s->dev ? "attached" : "gone");
      server = s->server;
      client = s->client;
      // Copies whole entries, as they may be freed after unlocking. At most 16 sessions of a
      // socket are shown.
      for (pppoesession* e = s->sessions; e && nsess < 16; e = e->next) sess[nsess++] = *e;
    }
    print(pctx, "%s:\n", name);
    print(pctx, "   device %s\n", desc);
    print(pctx, "   server: recv %ps %p, free_sessions %ps\n", reinterpret_cast<void*>(server.recv), server.arg,
          reinterpret_cast<void*>(server.free_sessions));
    print(pctx, "   client: recv %ps %p, free_sessions %ps\n", reinterpret_cast<void*>(client.recv), client.arg,
          reinterpret_cast<void*>(client.free_sessions));
    if (!nsess) {
      print(pctx, "   no sessions\n");
      continue;
    }
    print(pctx, "   sessions:\n");
    for (int k = 0; k < nsess; ++k) {
      const pppoesession& e = sess[k];
      char peer[18], own[18];
      print_mac(peer, e.peer);
      print_mac(own, e.own);
      print(pctx, "     %s 0x%x %s (%s)\n", e.side == SIDE_SERVER ? "server" : "client", e.session, peer, own);
      if (e.hostuniq_len) {
        // Two hex digits for each of up to 256 bytes and a terminating zero, 513 in all.
        char hex[2 * PPPOESOCKET_HOSTUNIQ_MAX + 1];
        uhexdump_raw(hex, sizeof hex, e.hostuniq, e.hostuniq_len);
        print(pctx, "           %zd: %s\n", ssize_t(e.hostuniq_len), hex);
      }
    }
  }
}

void show_counter(void*, cprocfs_print_fn print, void* pctx) {
  for (int i = 0; i < PPPOESOCK_NCOUNTERS; ++i)
    print(pctx, "%-24s %24llu\n", kCounterNames[i], static_cast<unsigned long long>(pppoesocket_counter_value(pppoesocket_counter(i))));
}

}  // namespace

u64 pppoesocket_counter_value(pppoesocket_counter c) { return __atomic_load_n(&pppoeglob.counter[c], __ATOMIC_RELAXED); }

int pppoesocket_init() {
  debug_gethandle_kept("pppoesocket", &dh_pppoesocket);
  debug_gethandle_kept("pppoesockettrace", &dh_pppoesockettrace);
  for (u64& c : pppoeglob.counter) c = 0;
  static constexpr kmod_procfs_file files[] = {
      {"sockets", show_sockets, nullptr},
      {"counter", show_counter, nullptr},
  };
  // The sockets work without their views.
  kmod_procfs_add_module_files("pppoesocket", files, &pppoeglob.dir);
  return 0;
}

// Takes one socket off the list per round and destroys it unlocked. The head is read afresh each
// time, so no link is followed across the unlocked stretch.
void pppoesocket_exit() {
  for (;;) {
    pppoesocket* s;
    {
      SpinLockBh g(&pppoesocket_lock);
      s = pppoeglob.sockets;
      if (s) pppoeglob.sockets = s->next;
    }
    if (!s) break;
    destroy(s);
  }
  if (pppoeglob.dir) {
    cprocfs_delete_dir(pppoeglob.dir);
    pppoeglob.dir = nullptr;
  }
  // The pass-through message outlives pass-through restarts; it goes with
  // the PPPoE layer.
  pppoefw_receive_set_pppoe_auth_msg(nullptr);
}

pppoesocket* pppoesocket_register_device_for_client(const char* devname, pppoesocket_recv_fn recv, void* arg,
                                                    pppoesocket_free_sessions_fn free_sessions) {
  return register_side(devname, false, recv, arg, free_sessions);
}
pppoesocket* pppoesocket_register_device_for_server(const char* devname, pppoesocket_recv_fn recv, void* arg,
                                                    pppoesocket_free_sessions_fn free_sessions) {
  return register_side(devname, true, recv, arg, free_sessions);
}
int pppoesocket_unregister_device_for_client(const char* devname) { return unregister_side(devname, false); }
int pppoesocket_unregister_device_for_server(const char* devname) { return unregister_side(devname, true); }

int pppoesocket_send_from_client(pppoesocket* sock, sk_buff* skb) {
  const int r = send(sock, skb);
  // Any nonzero result means send() has freed the frame, so each call counts as either sent or
  // dropped.
  count(r ? PPPOESOCK_CLIENT_TX_DROP : PPPOESOCK_CLIENT_TX);
  return r;
}
int pppoesocket_send_from_server(pppoesocket* sock, sk_buff* skb) {
  const int r = send(sock, skb);
  count(r ? PPPOESOCK_SERVER_TX_DROP : PPPOESOCK_SERVER_TX);
  return r;
}

int pppoesocket_remember_client_session(pppoesocket* sock, const u8* hu, u32 len, u16 session, const u8* peer,
                                        const u8* own) {
  return remember(sock, SIDE_CLIENT, hu, len, session, peer, own);
}
int pppoesocket_remember_server_session(pppoesocket* sock, const u8* hu, u32 len, u16 session, const u8* peer,
                                        const u8* own) {
  return remember(sock, SIDE_SERVER, hu, len, session, peer, own);
}
void pppoesocket_forget_client_session(pppoesocket* sock, const u8* hu, u32 len, u16 session, const u8* peer) {
  forget(sock, SIDE_CLIENT, hu, len, session, peer);
}
void pppoesocket_forget_server_session(pppoesocket* sock, const u8* hu, u32 len, u16 session, const u8* peer) {
  forget(sock, SIDE_SERVER, hu, len, session, peer);
}

// Gives all zeros when there is no socket or its device has gone, so the caller's buffer is filled
// in every case.
void pppoesocket_get_my_macaddr(pppoesocket* sock, u8 mac[6]) {
  net_device* dev = sock ? READ_ONCE(sock->dev) : nullptr;
  if (dev)
    memcpy(mac, dev->dev_addr, 6);
  else
    memset(mac, 0, 6);
}

// Without a device no address matches, not even the all-zero one that pppoesocket_get_my_macaddr()
// gives then.
int pppoesocket_is_my_macaddr(pppoesocket* sock, const u8 mac[6]) {
  net_device* dev = sock ? READ_ONCE(sock->dev) : nullptr;
  return dev && !memcmp(mac, dev->dev_addr, 6);
}

// Must run where sleeping is allowed. The session entries themselves stay listed until they are
// forgotten or the socket is destroyed.
void pppoesocket_device_gone(net_device* dev) {
  pppoesocket* s = nullptr;
  {
    SpinLockBh g(&pppoesocket_lock);
    for (pppoesocket* p = pppoeglob.sockets; p; p = p->next)
      if (p->dev == dev) {
        s = p;
        // Cleared before the reference is put, so that later senders find no device, and destroy()
        // knows that the hook and reference are dealt with.
        WRITE_ONCE(p->dev, nullptr);
        break;
      }
  }
  if (!s) return;
  knolt_unregister_ptype(dev);
  // Lets receivers still running on the hook finish before the device reference is dropped.
  synchronize_net();
  dev_put(dev);
  if (s->server.free_sessions) s->server.free_sessions(s);
  if (s->client.free_sessions) s->client.free_sessions(s);
}

// Takes over the skb: it is either freed here, with a counter telling why, or passed to one
// receive function.
void pppoe_rcv(sk_buff* skb, void* arg) {
  auto* sock = static_cast<pppoesocket*>(arg);
  // Both headers must be there, and the payload they announce.
  if (skb->len < PPPOE_HDRLEN || skb->len - PPPOE_HDRLEN < get_be16(skb->data + 18)) {
    count(PPPOESOCK_RX_TOO_SHORT);
    kfree_skb(skb);
    return;
  }
  kskbtrace_receive(sock->trace, skb);
  const u8* eth = skb->data;
  // A frame on the segment for another host than the device is ours only
  // when it is addressed to a client's own MAC: the client side would
  // otherwise take any host's frame of its session as its own once its
  // destination is rewritten below.
  const bool other_host = skb->pkt_type == PACKET_OTHERHOST;
  const auto* ph = reinterpret_cast<const pppoe_hdr*>(eth + ETH_HLEN);
  const u16 proto = get_be16(eth + 12);
  const u16 sid = get_be16(ph->sid);
  // Stays -1 for PADT and session frames until a matching entry tells the side.
  int to = -1;  // side
  bool by_session = false;
  const u8* hu = nullptr;
  u32 hulen = 0;
  if (proto == ETH_P_PPP_DISC) {
    switch (ph->code) {
      case PADI_CODE:
      case PADR_CODE:
        to = SIDE_SERVER;
        break;
      case PADO_CODE:
      case PADS_CODE: {
        to = SIDE_CLIENT;
        const u8* tag = nullptr;
        // Without a usable tag hu stays null and hulen 0, which matches only a client entry stored
        // with an empty Host-Uniq. Otherwise hu points into the frame, which must stay allocated
        // through the search.
        if (pppoe_get_tag(ph, PTT_HOST_UNIQ, &tag) == 0 && tag && pppoe_tag_len(tag)) {
          hu = pppoe_tag_value(tag);
          hulen = cap_len(pppoe_tag_len(tag));
        }
        break;
      }
      // A PADT can come for either side, so it is matched like session data, by session id and
      // sender.
      case PADT_CODE:
        by_session = true;
        break;
      default:
        count(PPPOESOCK_RX_UNKNOWN_CODE);
        kfree_skb(skb);
        return;
    }
  } else if (proto == ETH_P_PPP_SES) {
    by_session = true;
  } else {
    count(PPPOESOCK_RX_WRONG_ETH_PROTO);
    kfree_skb(skb);
    return;
  }
  bool found = false;
  u8 own[6];
  side sd{};
  {
    SpinLockBh g(&pppoesocket_lock);
    for (pppoesession* e = sock->sessions; e; e = e->next) {
      // Bytes 6 to 11 are the sender's MAC. The session id alone is not enough, since different
      // peers may hand out the same number.
      const bool match = by_session ? (e->session == sid && !memcmp(e->peer, eth + 6, 6))
                                    : (to == SIDE_SERVER || (e->side == SIDE_CLIENT && same_hostuniq(e, hu, hulen)));
      // For a frame to another host, server discovery never matches, and other frames need a
      // client entry whose own MAC is the destination. If the entry's own MAC ends in 01 and the
      // frame goes to one ending in 02, the search moves on.
      if (!match || (other_host && (to == SIDE_SERVER || e->side != SIDE_CLIENT || memcmp(e->own, eth, 6))))
        continue;
      if (by_session) to = e->side;
      memcpy(own, e->own, 6);
      found = true;
      break;
    }
    // Discovery for the server side needs no session entry.
    if (to == SIDE_SERVER && !by_session && !other_host) found = true;
    // Copied under the lock so that the receive function can be called after it is released, even
    // if the side is cleared in between.
    if (found) sd = to == SIDE_SERVER ? sock->server : sock->client;
  }
  if (!found) {
    count(PPPOESOCK_RX_NO_SESSION);
    kfree_skb(skb);
    return;
  }
  if (to == SIDE_SERVER) {
    if (!sd.recv) {
      count(PPPOESOCK_SERVER_RX_DROP);
      kfree_skb(skb);
      return;
    }
    count(PPPOESOCK_SERVER_RX);
    // The receiver owns the skb from this call on, so it isn't touched again here.
    sd.recv(sd.arg, skb);
    return;
  }
  if (!sd.recv) {
    count(PPPOESOCK_CLIENT_RX_DROP);
    kfree_skb(skb);
    return;
  }
  // A cloned skb shares its data with other holders, who must not see the address change below.
  // The header is copied first, and the frame is dropped if that fails.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
    count(PPPOESOCK_CLIENT_RX_DROP);
    kfree_skb(skb);
    return;
  }
  // Uses skb->data and not eth, because the expansion above may have moved the data. own is set
  // here: a client frame is only found through an entry.
  memcpy(skb->data, own, 6);
  count(PPPOESOCK_CLIENT_RX);
  sd.recv(sd.arg, skb);
}
