/*
 * Joins the PPP library to the datapipe, one slot per interface. Packets leaving the pipe's send
 * end go straight into the library; received packets and the library's interface reports are
 * queued under one critical section and run by the outermost PPPDP_leave after the lock is
 * released. The pipe's chains ask for connections, the library reports the outcome, and
 * ipv4_status and ipv6_status tie the two together, also when one protocol is tunnelled over the
 * other. PPPDP_init comes first, then PPPDP_alloc_interface and the callbacks; PPPDP_exit comes
 * last.
 */
#include "ppp/pppdp.h"

#include <cstring>

#include "datapipe/datapipe.h"
#include "ipv4/ipv4_ops.h"
#include "ipv6/ipv6_ops.h"
#include "platform/sched.h"
#include "ppp/ppplib.h"
#include "support/cratelimit.h"
#include "support/ctimer.h"
#include "support/xxxmsg.h"

// Filled in by PPPDP_init before dpenv_init. Its malloc and free also serve the PPP library and
// the slots, so memory taken here must go back through the same pair.
dpenv_table datapipeenv{};

namespace {

// Upper limit for the slots; PPPDP_init clamps to it, and pppdp_second sizes its local array by
// it.
constexpr u32 kSlots = 16;
// Values of the configuration's mode4. The pipe numbers its modes differently; build_pipe
// translates them with kMode4Map.
constexpr u32 kMode4Off = 4, kMode4DsLite = 2, kMode4DsLiteOnly = 3, kMode4Automatic = 5, kMode4SoftwireOnly = 6;
constexpr u32 kMode6Off = 0;
constexpr u32 kTargetRemoteNode = 3;
// The alert that makes report_disconnected pass 2 as the kind of disconnection and treat it as a
// failed attempt even if the protocol was up.
constexpr u32 kAlertRejected = 29;

// The host's table is kept by pointer, so it must stay valid as long as the layer is in use.
const pppdp_env* pppdp_hostenv;
ctimer* pppdp_second_timer;
// Array of pppdp_nslots entries. A slot is free exactly while its config is null, and Pid is -1
// until the library has given it a number.
pppdpinterface* pppdp_slots;
u32 pppdp_nslots;

// ---------------------------------------------------------------------------
// Serialisation. The host's lock is not re-entrant, but the library enters
// it from inside calls that already hold it, so the holder is remembered.
// Work that would leave the stack (a packet into a pipe, a report to the
// owner or to the pipe) is queued while it is held: taking the locks of the
// pipe's modules under it would order them against this one the other way
// round from the packet paths. One thread at a time drains the queue, so the
// items keep their order.

enum class Work : u8 { Receive, Connected, Disconnected, Closed, Suspended, Resumed, Prevent, ChanUp,
                       ChanDisconnected, LowError, OutauthOkay, EchoReply };

// One piece of postponed work. The item owns skb until run_item hands it on or frees it. The text
// is copied because the caller's string need not exist any more when the item runs, and pi may
// have been freed by then, which run_item checks.
struct WorkItem {
  Work kind;
  pppdpinterface* pi;
  u16 protocol;
  u32 reason;
  int num;
  sk_buff* skb;
  char text[PPP_RESULTLEN];  // the library's texts whole
};

// Packets, keep-alive pings and echo replies may be lost under load;
// a report of a state the owner acts on may not, or the owner keeps
// believing what is no longer so. So packets stop short of the last
// kStateReserve slots, and a state report that finds the queue full
// takes the place of the newest packet waiting.
constexpr u32 kQueueSize = 512;
// Droppable work is refused from 512 - 128 = 384 waiting items on, whatever kind those items are.
constexpr u32 kStateReserve = 128;

bool droppable(Work k) { return k == Work::Receive || k == Work::Prevent || k == Work::EchoReply; }

struct {
  task_struct* holder;  // written only by the lock's holder
  u32 depth;
  // Set while one thread empties the queue, and it stays set while that thread has released the
  // lock to run an item. Others then only append.
  bool draining;
  // A ring: head is the oldest item, and the next free place is (head + count) % kQueueSize.
  u32 head, count;
  u32 dropped;  // droppable items lost for want of room
  struct cratelimit droplog;
  WorkItem items[kQueueSize];
} cs;

// Read without the lock, so another thread's value may be out of date. It is only compared with
// current: a task finds itself here only if it stored itself and has not yet left.
task_struct* holder_now() { return __atomic_load_n(&cs.holder, __ATOMIC_RELAXED); }

// The holder is recorded after the lock is taken, and depth starts at 1 for the outermost entry.
void cs_lock() {
  pppdp_hostenv->enter_critical();
  __atomic_store_n(&cs.holder, current, __ATOMIC_RELAXED);
  cs.depth = 1;
}

// The holder is cleared before the lock is released; the other way round it could erase the mark
// of the next holder.
void cs_unlock() {
  __atomic_store_n(&cs.holder, static_cast<task_struct*>(nullptr), __ATOMIC_RELAXED);
  cs.depth = 0;
  pppdp_hostenv->leave_critical();
}

void run_item(WorkItem& w);

// Index 0 is the oldest waiting item. With head at 510, index 5 is place 515 % 512 = 3.
WorkItem& item_at(u32 i) { return cs.items[(cs.head + i) % kQueueSize]; }

void count_drop() {
  ++cs.dropped;
  // A peer can fill the queue with frames: one line now and then.
  if (cratelimit(&cs.droplog)) errmsg("PPPDP: work queue full, %u packets dropped", cs.dropped);
}

// Drops the newest droppable item, closing the gap: false when every
// waiting item is a state report.
bool evict_droppable() {
  // Searches from the newest item back. When none is droppable the last decrement wraps i round to
  // the largest u32, which the i >= cs.count test below takes as not found; an empty queue ends
  // the same way.
  u32 i = cs.count;
  while (i-- > 0)
    if (droppable(item_at(i).kind)) break;
  if (i >= cs.count) return false;
  if (item_at(i).skb) kfree_skb(item_at(i).skb);
  // The later items move down one place, so the reports keep their order. The copy carries the skb
  // pointer along, and the stale last entry falls outside count.
  for (; i + 1 < cs.count; ++i) item_at(i) = item_at(i + 1);
  --cs.count;
  count_drop();
  return true;
}

// Called under the lock.
void queue_work(Work kind, pppdpinterface* pi, u16 protocol = 0, u32 reason = 0, int num = 0, sk_buff* skb = nullptr,
                const char* text = nullptr) {
  const bool may_drop = droppable(kind);
  // Takes over skb in every case: it is queued or freed here. With 384 items waiting a packet is
  // refused and a state report still gets in. At 512 a state report must first evict a droppable
  // item and is lost only when there is none.
  if (may_drop ? cs.count >= kQueueSize - kStateReserve : cs.count == kQueueSize && !evict_droppable()) {
    if (may_drop) {
      count_drop();
    } else {
      // Only when more state reports wait than the whole queue holds.
      errmsg("PPPDP: work queue full, report lost");
    }
    if (skb) kfree_skb(skb);
    return;
  }
  WorkItem& w = cs.items[(cs.head + cs.count) % kQueueSize];
  ++cs.count;
  w.kind = kind;
  w.pi = pi;
  w.protocol = protocol;
  w.reason = reason;
  w.num = num;
  w.skb = skb;
  w.text[0] = 0;
  if (text) {
    // A longer text is cut to PPP_RESULTLEN - 1 bytes. strncpy does not terminate in that case,
    // hence the line after it.
    strncpy(w.text, text, sizeof w.text - 1);
    w.text[sizeof w.text - 1] = 0;
  }
}

}  // namespace

void PPPDP_enter() {
  // A nested entry by the holder just counts. The test of current keeps a context without a task
  // from matching the null that marks a free lock.
  if (holder_now() == current && current) {
    ++cs.depth;
    return;
  }
  cs_lock();
}

void PPPDP_leave() {
  // Inner levels only count down; neither the unlock nor the queue is touched before the outermost
  // leave.
  if (--cs.depth) return;
  // If another thread is draining it will find the new items itself, because it checks count again
  // under the lock. This also stops recursion: a leave from within run_item finds draining set and
  // merely unlocks.
  if (cs.draining || !cs.count) {
    cs_unlock();
    return;
  }
  cs.draining = true;
  while (cs.count) {
    // Copied out, since the place in the ring may be filled again as soon as the lock is released.
    WorkItem w = cs.items[cs.head];
    cs.head = (cs.head + 1) % kQueueSize;
    --cs.count;
    // The item runs without the lock, so it may call into the pipe, the owner and the library.
    // Bottom halves stay off around it.
    cs_unlock();
    local_bh_disable();
    run_item(w);
    local_bh_enable();
    // Taken again before the loop tests count, so that finding the queue empty and clearing
    // draining happen under one hold of the lock. Otherwise an item added between the two would be
    // left waiting.
    cs_lock();
  }
  cs.draining = false;
  cs_unlock();
}

namespace {

// Checks the range only; it does not tell whether the library still uses that interface.
bool pid_ok(const pppdpinterface* pi) { return pi->Pid >= 0 && u32(pi->Pid) < ppplib_env.ninterfaces; }

pppdpinterface* slot_by_pid(int pid) {
  // Free slots carry -1 too, so a negative number must not be searched for.
  if (pid < 0) return nullptr;
  for (u32 i = 0; i < pppdp_nslots; ++i)
    if (pppdp_slots[i].config && pppdp_slots[i].Pid == pid) return &pppdp_slots[i];
  return nullptr;
}

const char* nonempty(const char* t) { return t && *t ? t : nullptr; }

void* pppdp_lib_alloc(int kind, size_t size) {
  (void)kind;
  return datapipeenv.malloc(size);
}
void pppdp_lib_free(int kind, void* p) {
  (void)kind;
  datapipeenv.free(p);
}
u32 pppdp_lib_random() { return pppdp_hostenv->random(); }
void pppdp_lib_debug(const char* text) { pppdp_hostenv->debugprint(text); }
// The token is a dummy: holder and depth in cs already tell a nested entry from an outer one.
int pppdp_lib_enter() {
  PPPDP_enter();
  return 0;
}
void pppdp_lib_leave(int token) {
  (void)token;
  PPPDP_leave();
}

// In this file version 0 means IPv4 and anything else IPv6. The guard nests, so this can be called
// with the section held or free.
u32 get_status(pppdpinterface* pi, int version) {
  PPPDP_guard g;
  return version ? pi->ipv6_status : pi->ipv4_status;
}
void set_status(pppdpinterface* pi, int version, u32 v) {
  PPPDP_guard g;
  (version ? pi->ipv6_status : pi->ipv4_status) = v;
}

void pppdp_second(ctimer** t, void* arg) {
  (void)t;
  (void)arg;
  // Accelerated traffic never passes the pipe's ends but still keeps the
  // link from its idle timeout.
  bool busy[kSlots] = {};
  // The sessions are counted before the section is entered, because the pipe's own locks must not
  // be taken inside it. The results wait in busy until the library can be told.
  for (u32 i = 0; i < pppdp_nslots && i < kSlots; ++i)
    if (pppdp_slots[i].dp) busy[i] = dp_get_number_of_pa_sessions(pppdp_slots[i].dp) != 0;
  PPPDP_guard g;
  // The Pid is checked under the section, since the slot may have changed after the count.
  // Activity is noted before PPPLIB_second, so the same tick already takes it into account.
  for (u32 i = 0; i < pppdp_nslots && i < kSlots; ++i)
    if (busy[i] && pid_ok(&pppdp_slots[i])) PPPLIB_interface_activity(pppdp_slots[i].Pid, 30);
  PPPLIB_second();
}

// --- the pipe's ends -------------------------------------------------------

void pipe_snd_end(void* ctx, sk_buff* skb) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  // The first nibble is the IP version: 0x60 >> 4 = 6 selects 0x0057. Anything else, including an
  // empty packet, goes out as 0x0021.
  const u16 proto = (skb->len && (skb->data[0] >> 4) == 6) ? 0x0057 : 0x0021;
  PPPDP_guard g;
  PPPLIB_interface_send_packet(pi->Pid, proto, skb);
}

void pipe_rcv_end(void* ctx, sk_buff* skb) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  // Only packets marked as received count as activity here; PPPDP_send_packet clears that mark.
  // The guard ends before the owner's callback, which therefore runs outside the section.
  if (PPP_CB(skb)->flags & PPP_SKB_RECEIVED) {
    PPPDP_guard g;
    if (pid_ok(pi)) PPPLIB_interface_activity(pi->Pid, 0);
  }
  if (pi->rcv_packet)
    pi->rcv_packet(pi, skb);
  else
    kfree_skb(skb);
}

void pipe_snd_drop(void* ctx, sk_buff* skb, u32 reason) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  // The packet goes to the owner's callback, or is freed here when there is none. pipe_rcv_drop
  // does the same for the other direction.
  if (pi->snd_packet_drop) pi->snd_packet_drop(pi, skb, reason); else kfree_skb(skb);
}
// The filtered notices leave the packet to the pipe, which answers it.
void pipe_snd_filtered(void* ctx, sk_buff* skb) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  if (pi->snd_packet_filtered) pi->snd_packet_filtered(pi, skb);
}
void pipe_rcv_drop(void* ctx, sk_buff* skb, u32 reason) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  if (pi->rcv_packet_drop) pi->rcv_packet_drop(pi, skb, reason); else kfree_skb(skb);
}
void pipe_rcv_filtered(void* ctx, sk_buff* skb) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  if (pi->rcv_packet_filtered) pi->rcv_packet_filtered(pi, skb);
}

// --- chain callbacks (called by the pipe, outside the critical section) ----

void chain_connect(pppdpinterface* pi, int version, sk_buff* skb) {
  datapipe* dp = pi->dp;
  // Set before anything is started, because chan_connected and the two chain connected callbacks
  // look for CONNECTING to decide which protocol is still wanted.
  set_status(pi, version, PPPDP_CONNECTING);
  if (pi->connecting) pi->connecting(pi, version, skb);
  if (version == 0) {
    // IPv4 that does not ride on IPv6, or cannot because IPv6 is off, is negotiated directly.
    if (!dp_ip4_need_ip6(dp) || dp_ip6_get_actmode(dp) == kMode6Off) {
      PPPDP_guard g;
      PPPLIB_interface_connect_ip(pi->Pid);
    } else if (get_status(pi, 1) < PPPDP_CONNECTED) {
      PPPDP_guard g;
      // IPv4 needs IPv6 underneath and that is not up, so IPv6 is connected first.
      // chain6_connected continues with IPv4 when it finds it still CONNECTING.
      PPPLIB_interface_connect_ipv6(pi->Pid);
    } else if (dp_ip4_get_mode(dp) == 3 && dp_ip6_has_no_aftr(dp)) {
      // IPv6 is up but has no AFTR for the DS-Lite-only mode. The pipe's mode 4 is the one
      // kMode4Map assigns to IPv4 off.
      dp_ip4_set_actmode(dp, 4);
    } else {
      dp_ip4ctl_connect(dp);
    }
  } else {
    // The mirror case: native IPv6 is negotiated directly, tunnelled IPv6 needs IPv4 first and is
    // continued by chain4_connected.
    if (!dp_ip6_mode_is_tunnel(dp)) {
      PPPDP_guard g;
      PPPLIB_interface_connect_ipv6(pi->Pid);
    } else if (get_status(pi, 0) == PPPDP_CONNECTED) {
      dp_ip6ctl_connect(dp);
    } else {
      PPPDP_guard g;
      PPPLIB_interface_connect_ip(pi->Pid);
    }
  }
}
void chain4_connect(void* arg, sk_buff* skb) { chain_connect(static_cast<pppdpinterface*>(arg), 0, skb); }
void chain6_connect(void* arg, sk_buff* skb) { chain_connect(static_cast<pppdpinterface*>(arg), 1, skb); }

void chain_resume(pppdpinterface* pi, int version, sk_buff* skb) {
  set_status(pi, version, PPPDP_RESUMING);
  if (pi->resuming) pi->resuming(pi, version, skb);
  PPPDP_guard g;
  // A suspended interface gets a new channel rather than a new connection. The status goes from
  // RESUMING to CONNECTED when the chain calls chain_resumed.
  PPPLIB_interface_add_channel(pi->Pid, 0);
}
void chain4_resume(void* arg, sk_buff* skb) { chain_resume(static_cast<pppdpinterface*>(arg), 0, skb); }
void chain6_resume(void* arg, sk_buff* skb) { chain_resume(static_cast<pppdpinterface*>(arg), 1, skb); }

void chain_disable_native(pppdpinterface* pi, int version) {
  PPPDP_guard g;
  // While build_pipe runs Pid is still -1, and there is no library interface to switch off.
  if (!pid_ok(pi)) return;
  if (version == 0) {
    pi->ipv4_enable = 0;
    // Disabled before it is disconnected, so that the protocol is already off when it goes down;
    // it is only disconnected if it was running.
    PPPLIB_interface_ip_enable(pi->Pid, 0, 0);
    if (PPPLIB_interface_ip_is_active(pi->Pid)) PPPLIB_interface_disconnect_ipv4(pi->Pid);
  } else {
    pi->ipv6_enable = 0;
    PPPLIB_interface_ipv6_enable(pi->Pid, 0);
    if (PPPLIB_interface_ipv6_is_active(pi->Pid)) PPPLIB_interface_disconnect_ipv6(pi->Pid);
  }
}
void chain4_disable_native(void* arg) { chain_disable_native(static_cast<pppdpinterface*>(arg), 0); }
void chain6_disable_native(void* arg) { chain_disable_native(static_cast<pppdpinterface*>(arg), 1); }

// Without a callback from the owner every connection is allowed.
int chain_allowed(pppdpinterface* pi, int version) { return pi->connect_allowed ? pi->connect_allowed(pi, version) : 1; }
int chain4_allowed(datapipe*, void* arg) { return chain_allowed(static_cast<pppdpinterface*>(arg), 0); }
int chain6_allowed(datapipe*, void* arg) { return chain_allowed(static_cast<pppdpinterface*>(arg), 1); }

void chain4_connected(datapipe* dp, void* arg) {
  auto* pi = static_cast<pppdpinterface*>(arg);
  set_status(pi, 0, PPPDP_CONNECTED);
  if (pi->connected) pi->connected(pi, 0);
  // IPv6 that was waiting for IPv4 as its carrier can start now. The owner has heard of IPv4
  // before that.
  if (dp_ip6_mode_is_tunnel(dp) && get_status(pi, 1) == PPPDP_CONNECTING) dp_ip6ctl_connect(dp);
}
void chain6_connected(datapipe* dp, void* arg) {
  auto* pi = static_cast<pppdpinterface*>(arg);
  set_status(pi, 1, PPPDP_CONNECTED);
  if (pi->connected) pi->connected(pi, 1);
  if (dp_ip4_mode_is_tunnel(dp) && get_status(pi, 0) == PPPDP_CONNECTING) {
    // The pipe's mode is compared with a configuration constant; this works because kMode4Map
    // leaves 3 unchanged. Without an AFTR the waiting IPv4 chain is ended instead of being
    // connected.
    if (dp_ip4_get_mode(dp) == kMode4DsLiteOnly && dp_ip6_has_no_aftr(dp))
      dpmodchain_disconnected(&dp->ipv4chain);
    else
      dp_ip4ctl_connect(dp);
  }
}
void chain_suspended(pppdpinterface* pi, int version) {
  set_status(pi, version, PPPDP_SUSPENDED);
  if (pi->suspended) pi->suspended(pi, version);
}
void chain_resumed(pppdpinterface* pi, int version) {
  set_status(pi, version, PPPDP_CONNECTED);
  if (pi->resumed) pi->resumed(pi, version);
}
void chain4_suspended(datapipe*, void* arg) { chain_suspended(static_cast<pppdpinterface*>(arg), 0); }
void chain6_suspended(datapipe*, void* arg) { chain_suspended(static_cast<pppdpinterface*>(arg), 1); }
void chain4_resumed(datapipe*, void* arg) { chain_resumed(static_cast<pppdpinterface*>(arg), 0); }
void chain6_resumed(datapipe*, void* arg) { chain_resumed(static_cast<pppdpinterface*>(arg), 1); }
void chain4_disconnected(datapipe*, int, void* arg) {
  PPPDP_guard g;
  // Only asks the library to close the protocol. The status word is not touched here;
  // report_disconnected clears it.
  PPPLIB_interface_disconnect_ipv4(static_cast<pppdpinterface*>(arg)->Pid);
}
void chain6_disconnected(datapipe*, int, void* arg) {
  PPPDP_guard g;
  PPPLIB_interface_disconnect_ipv6(static_cast<pppdpinterface*>(arg)->Pid);
}

// --- library reports (under the critical section: queued) ------------------

void lib_connected(void* ctx, int, u16 protocol) { queue_work(Work::Connected, static_cast<pppdpinterface*>(ctx), protocol); }
void lib_disconnected(void* ctx, int, u16 protocol, u32 alert, const char* text) {
  queue_work(Work::Disconnected, static_cast<pppdpinterface*>(ctx), protocol, alert, 0, nullptr, text);
}
void lib_closed(void* ctx, int, u16 protocol, u32 alert, const char* text) {
  queue_work(Work::Closed, static_cast<pppdpinterface*>(ctx), protocol, alert, 0, nullptr, text);
}
void lib_suspended(void* ctx, int) { queue_work(Work::Suspended, static_cast<pppdpinterface*>(ctx)); }
void lib_resumed(void* ctx, int) { queue_work(Work::Resumed, static_cast<pppdpinterface*>(ctx)); }
void lib_receive(void* ctx, int, u16 protocol, sk_buff* skb) {
  // The pipe carries only IPv4 and IPv6; a packet of another protocol ends here and is freed.
  if (protocol != 0x0021 && protocol != 0x0057) {
    kfree_skb(skb);
    return;
  }
  queue_work(Work::Receive, static_cast<pppdpinterface*>(ctx), protocol, 0, 0, skb);
}
void lib_prevent(void* ctx, int) { queue_work(Work::Prevent, static_cast<pppdpinterface*>(ctx)); }

void bap_complete(void*, int, int) {}
void bap_peer_number(void*, int) {}

void link_connected_fail(pppdpinterface* pi, int code, const char* text) {
  // The owner's notice is queued before the library learns of the failure, so it comes ahead of
  // any report the library makes in response.
  queue_work(Work::LowError, pi, 0, 0, code, nullptr, text);
  PPPLIB_interface_add_channel_failed(pi->Pid);
}

int link_connected(void* low, void* owner);
void link_failed(void* low, void* owner, int code, const char* text);
void link_closed(void* low, int channel);

int bap_call_number(void* ctx, int, const char* number) {
  auto* pi = static_cast<pppdpinterface*>(ctx);
  // The engine gets the slot as owner and later answers through link_connected, link_failed or
  // link_closed. No engine, no connect function or a zero result all count as an immediate
  // failure.
  if (!pi->engine || !pi->engine->connect ||
      !pi->engine->connect(number, pi->chparam_text, pi->chparam_num, pi, link_connected, link_failed, link_closed)) {
    link_connected_fail(pi, -1, "PPPCHANNEL_connect failed");
    return -1;
  }
  return 0;
}

const interfacefunctions pppdp_ifuncs = {lib_connected, lib_disconnected, lib_closed, lib_suspended,
                                         lib_resumed,   lib_receive,      lib_prevent};
const bapfunctions pppdp_bfuncs = {bap_complete, bap_peer_number, bap_call_number};

// --- link events ------------------------------------------------------------

void chan_connected(int channel, int pid) {
  PPPDP_guard g;
  pppdpinterface* pi = slot_by_pid(pid);
  if (!pi) return;
  // The channel must belong to the interface before any network protocol is started on it.
  PPPLIB_interface_assign_channel(pid, channel);
  if (pi->config->disconnect_after_auth) {
    // A test dial: authentication was all it wanted.
    PPPDP_disconnect(pi);
    PPPLIB_channel_down(channel);
    return;
  }
  datapipe* dp = pi->dp;
  // When one protocol is tunnelled, only its carrier is negotiated on the link; the tunnel follows
  // from chain4_connected or chain6_connected.
  if (dp_ip6_mode_is_tunnel(dp)) {
    PPPLIB_interface_connect_ip(pid);
  } else if (dp_ip4_mode_is_tunnel(dp)) {
    PPPLIB_interface_connect_ipv6(pid);
  } else {
    // Natively both may run, but each starts only if it is configured, enabled and already asked
    // for. A protocol nobody asked for stays down although the link is there.
    if (pi->config->mode4 != kMode4Off && PPPLIB_interface_ip_is_enabled(pid) && pi->ipv4_status == PPPDP_CONNECTING)
      PPPLIB_interface_connect_ip(pid);
    if (pi->config->mode6 != kMode6Off && PPPLIB_interface_ipv6_is_enabled(pid) && pi->ipv6_status == PPPDP_CONNECTING)
      PPPLIB_interface_connect_ipv6(pid);
  }
}
void chan_outauthok(int, int pid, const char* message) {
  PPPDP_guard g;
  if (pppdpinterface* pi = slot_by_pid(pid)) queue_work(Work::OutauthOkay, pi, 0, 0, 0, nullptr, message);
}
void chan_disconnected(int channel, int pid, u32 alert, u16 protocol, const char* text) {
  PPPDP_guard g;
  if (pppdpinterface* pi = slot_by_pid(pid))
    queue_work(Work::ChanDisconnected, pi, protocol, alert, channel, nullptr, text);
}
void chan_echoreply(int channel, int pid) {
  PPPDP_guard g;
  if (pppdpinterface* pi = slot_by_pid(pid)) queue_work(Work::EchoReply, pi, 0, 0, channel);
}
void chan_waitcallback(int, int) {}

int link_connected(void* low, void* owner) {
  auto* pi = static_cast<pppdpinterface*>(owner);
  PPPDP_guard g;
  const int ch = PPPLIB_channel_alloc(low, pi->Pid, pi->config);
  if (ch < 0) {
    errmsg("%d:%s: low_connected: channel_alloc_failed", pi->Pid, pi->config->name ? pi->config->name : "");
    return -1;
  }
  // Queued before the channel is started, so the owner hears of the channel before any event that
  // starting it produces. The number returned is the one the lower layer passes to link_closed.
  queue_work(Work::ChanUp, pi, 0, 0, ch);
  PPPLIB_channel_up_outgoing(ch, chan_connected, chan_outauthok, chan_disconnected, chan_echoreply, chan_waitcallback);
  return ch;
}

void link_failed(void* low, void* owner, int code, const char* text) {
  (void)low;
  auto* pi = static_cast<pppdpinterface*>(owner);
  PPPDP_guard g;
  // The failure can arrive after the slot was freed, when Pid is -1 again.
  if (!pid_ok(pi)) return;
  link_connected_fail(pi, code, text);
}

void link_closed(void* low, int channel) {
  (void)low;
  PPPDP_guard g;
  PPPLIB_channel_physical_down(channel);
}

// --- queued work (outside the critical section) ------------------------------

void clear_dns_routes(datapipe* dp) { dp_clear_routes(dp, 5); }

// Takes both protocols down and tells the owner about each one that was not already DISCONNECTED.
// With set_status_zero false the status words keep their values.
void all_down(pppdpinterface* pi, bool set_status_zero) {
  clear_dns_routes(pi->dp);
  dpmodchain_disconnected(&pi->dp->ipv4chain);
  dp_set_ipv6_pd_prefix_shared(pi->dp, 0);
  dpmodchain_disconnected(&pi->dp->ipv6chain);
  for (int v = 0; v < 2; ++v) {
    const u32 st = get_status(pi, v);
    if (st == PPPDP_DISCONNECTED) continue;
    // The second argument is 1 for an attempt that never got through and 0 for a connection that
    // was up or was being closed.
    if (pi->disconnected) pi->disconnected(pi, st == PPPDP_CONNECTING ? 1 : 0, v);
    if (set_status_zero) set_status(pi, v, PPPDP_DISCONNECTED);
  }
}

void report_connected(pppdpinterface* pi, u16 protocol) {
  const pppcfg_target* cfg = pi->config;
  datapipe* dp = pi->dp;
  u32 mtu = 0;
  if (protocol == 0x0021) {
    u32 local = 0, peer = 0, dns1 = 0, dns2 = 0;
    {
      // The negotiated values are copied in one guarded block; the calls into the pipe below run
      // without the section.
      PPPDP_guard g;
      PPPLIB_interface_get_mtu(pi->Pid, &mtu);
      PPPLIB_interface_get_ipaddrs(pi->Pid, &local, &peer);
      PPPLIB_interface_get_dnsservers(pi->Pid, &dns1, &dns2);
    }
    // The configured MTU can only lower the negotiated one: with 1492 negotiated, 1400 gives 1400,
    // while 1500 or anything under 577 leaves 1492.
    if (cfg->mtu >= 577 && cfg->mtu < mtu) mtu = cfg->mtu;
    dp_set_snd_mtu(dp, u16(mtu));
    if (be32_to_cpu(cfg->my_ipaddr))
      dp_set_ipaddr(dp, cfg->my_ipaddr, cpu_to_be32(local));
    else
      dp_set_snd_ipaddr(dp, cpu_to_be32(local));
    dp_set_gateway(dp, cpu_to_be32(peer));
    // A configured name server wins over the negotiated one, each of the two on its own.
    be32 d1 = be32_to_cpu(cfg->overwrite_dns1) ? cfg->overwrite_dns1 : cpu_to_be32(dns1);
    be32 d2 = be32_to_cpu(cfg->overwrite_dns2) ? cfg->overwrite_dns2 : cpu_to_be32(dns2);
    dp_set_ipv4_dnsservers(dp, d1, d2);
    // The old routes go first, so a reconnect with other name servers leaves none of the previous
    // ones.
    clear_dns_routes(dp);
    for (be32 d : {d1, d2}) {
      if (!be32_to_cpu(d)) continue;
      // A host route for each server that is set. A failure is only logged, and the connection
      // goes on without that route.
      if (dp_add_route(dp, d, 32, cpu_to_be32(0), 5) < 0) {
        const u32 a = be32_to_cpu(d);
        errmsg("PPPDP: %s: can't add route(dns): %u.%u.%u.%u/32", cfg->name ? cfg->name : "", a >> 24,
               (a >> 16) & 255, (a >> 8) & 255, a & 255);
      }
    }
    // Comes last, so the callbacks it triggers find addresses, MTU and name servers in place.
    dpmodchain_connected(&dp->ipv4chain);
  } else {
    u8 local[16] = {}, peer[16] = {};
    {
      PPPDP_guard g;
      PPPLIB_interface_get_mtu(pi->Pid, &mtu);
      PPPLIB_interface_get_ip6addrs(pi->Pid, local, peer);
    }
    dp_set_ipv6_linklocal(dp, local, peer);
    // As for IPv4, but never below the IPv6 minimum of 1280: configured 1400 with 1492 negotiated
    // gives 1400; 1200 negotiated gives 1280 whatever is configured.
    if (cfg->mtu >= 1280 && cfg->mtu < mtu)
      mtu = cfg->mtu;
    else if (mtu < 1280)
      mtu = 1280;
    dp_ip6_set_mtu_via_ppp(dp, u16(mtu));
    dp_ip6_use_tunnel(dp, 0);
    // The pipe of a remote node is built without the ip6ctl module, so its IPv6 chain is reported
    // connected directly. Elsewhere ip6ctl takes over from here.
    if (cfg->type == kTargetRemoteNode)
      dpmodchain_connected(&dp->ipv6chain);
    else
      dp_ip6ctl_connect(dp);
  }
}

void report_disconnected(pppdpinterface* pi, u16 protocol, u32 reason, const char* text) {
  datapipe* dp = pi->dp;
  // The kind given to the owner: 2 for a rejected protocol, 1 for an attempt that failed
  // otherwise. A protocol that was up is reported with 0 further down.
  const int kind = reason == kAlertRejected ? 2 : 1;
  if (protocol == 0x0021) {
    const u32 st = get_status(pi, 0);
    // A second report for the same protocol ends here, so the owner hears of it once.
    if (st == PPPDP_DISCONNECTED) return;
    clear_dns_routes(dp);
    dpmodchain_disconnected(&dp->ipv4chain);
    if (reason && pi->ppp_error) pi->ppp_error(pi, 0x0021, reason, nonempty(text));
    // The attempt failed. If IPv6 is not in use either, nothing needs the link any more and the
    // whole interface is disconnected.
    if (reason == kAlertRejected || st == PPPDP_CONNECTING) {
      if (get_status(pi, 1) == PPPDP_DISCONNECTED) {
        PPPDP_guard g;
        PPPLIB_interface_disconnect(pi->Pid);
      }
      if (pi->disconnected) pi->disconnected(pi, kind, 0);
    } else if (pi->disconnected) {
      pi->disconnected(pi, 0, 0);
    }
    // Cleared last: until here get_status still gives the old state, also inside the callbacks
    // above.
    set_status(pi, 0, PPPDP_DISCONNECTED);
    return;
  }
  const u32 st = get_status(pi, 1);
  if (st == PPPDP_DISCONNECTED) return;
  dp_set_ipv6_pd_prefix_shared(dp, 0);
  dpmodchain_disconnected(&dp->ipv6chain);
  if (reason && pi->ppp_error) pi->ppp_error(pi, 0x0057, reason, nonempty(text));
  if (reason == kAlertRejected || st == PPPDP_CONNECTING) {
    const u32 m4 = pi->config->mode4;
    // In these two modes the loss of IPv6 does not disconnect the interface. The pipe is told that
    // no AFTR or no softwire will come, so IPv4 need not wait for one.
    if (m4 == kMode4DsLite || m4 == kMode4Automatic) {
      dp_ip6_use_tunnel(dp, 0);
      if (pi->disconnected) pi->disconnected(pi, kind, 1);
      if (m4 == kMode4DsLite) dp_ip6_got_no_aftr(dp); else dp_ip6_got_no_softwire(dp);
    } else {
      // In the other modes the interface goes down when IPv4 is not in use, just as in the IPv4
      // branch above.
      if (get_status(pi, 0) == PPPDP_DISCONNECTED) {
        PPPDP_guard g;
        PPPLIB_interface_disconnect(pi->Pid);
      }
      dp_ip6_use_tunnel(dp, 0);
      if (pi->disconnected) pi->disconnected(pi, kind, 1);
      if (m4 == kMode4SoftwireOnly) dp_ip6_got_no_softwire(dp);
    }
  } else {
    dp_ip6_use_tunnel(dp, 0);
    if (pi->disconnected) pi->disconnected(pi, 0, 1);
  }
  set_status(pi, 1, PPPDP_DISCONNECTED);
}

void run_item(WorkItem& w) {
  pppdpinterface* pi = w.pi;
  if (!pi->config || !pi->dp) {
    // The slot was freed while its work waited.
    if (w.skb) kfree_skb(w.skb);
    return;
  }
  switch (w.kind) {
    case Work::Receive:
      // Enters the pipe at its receiving side; what gets through comes out at pipe_rcv_end.
      dp_rcv_packet(pi->dp, w.skb);
      break;
    case Work::Connected:
      report_connected(pi, w.protocol);
      break;
    case Work::Disconnected:
      report_disconnected(pi, w.protocol, w.reason, w.text);
      break;
    case Work::Closed:
      // Both protocols are taken down before the error is reported, so the owner sees the
      // disconnections first and the reason after them.
      all_down(pi, true);
      if (w.reason && pi->ppp_error) pi->ppp_error(pi, w.protocol, w.reason, nonempty(w.text));
      break;
    case Work::Suspended:
      dpmodchain_suspended(&pi->dp->ipv4chain);
      dpmodchain_suspended(&pi->dp->ipv6chain);
      break;
    case Work::Resumed:
      dpmodchain_resumed(&pi->dp->ipv4chain);
      dpmodchain_resumed(&pi->dp->ipv6chain);
      break;
    case Work::Prevent:
      // One ping keeps the link alive: to the IPv4 gateway if that chain's status is 2, else to
      // the IPv6 peer if that one's is. With neither, nothing is sent.
      if (dpmodchain_get_connstatus(&pi->dp->ipv4chain) == 2) {
        dp_snd_ping(pi->dp, pi->dp->gateway, 2, nullptr, nullptr, nullptr, nullptr);
      } else if (dpmodchain_get_connstatus(&pi->dp->ipv6chain) == 2) {
        u8 local[16] = {}, peer[16] = {};
        {
          PPPDP_guard g;
          PPPLIB_interface_get_ip6addrs(pi->Pid, local, peer);
        }
        dp_snd_ping6(pi->dp, peer, 2, nullptr, nullptr, nullptr, nullptr);
      }
      break;
    case Work::ChanUp:
      if (pi->channel_up) pi->channel_up(pi, w.num);
      break;
    case Work::ChanDisconnected: {
      if (pi->channel_down) pi->channel_down(pi, w.num);
      bool nolink;
      {
        PPPDP_guard g;
        // An interface can have several channels. Only when this loss leaves it closed, or its
        // number is no longer valid, do the protocols go down too.
        nolink = !pid_ok(pi) || PPPLIB_interface_state(pi->Pid) <= PPPIF_CLOSED;
      }
      if (nolink) all_down(pi, false);
      if (w.reason && pi->ppp_error) pi->ppp_error(pi, w.protocol, w.reason, nonempty(w.text));
      break;
    }
    case Work::LowError:
      if (pi->low_error) pi->low_error(pi, w.num, w.text);
      break;
    case Work::OutauthOkay:
      if (pi->outauth_okay) pi->outauth_okay(pi, w.text);
      break;
    case Work::EchoReply:
      if (pi->lcpechoreplyrcvd) pi->lcpechoreplyrcvd(pi, pi->Pid, w.num);
      break;
  }
}

// --- the pipe ----------------------------------------------------------------

int add_modules(datapipe* dp, std::initializer_list<const char*> names) {
  // Stops at the first module that fails. Those already added stay in the pipe until build_pipe
  // destroys it.
  for (const char* n : names)
    if (dp_add_module(dp, n) < 0) return -1;
  return 0;
}

void set_chain_status(pppdpinterface* pi) {
  dpmodchain_set_connstatus_callbacks(&pi->dp->ipv4chain, chain4_connected, chain4_suspended, chain4_resumed,
                                      chain4_disconnected, pi);
  dpmodchain_set_connstatus_callbacks(&pi->dp->ipv6chain, chain6_connected, chain6_suspended, chain6_resumed,
                                      chain6_disconnected, pi);
}

// Creates the pipe with the slot as context for both ends and fills it by configuration. rc
// carries the first failure past all later steps, so there is a single place for cleaning up.
int build_pipe(pppdpinterface* pi, pppdp_preattach_fn preattach, void* arg) {
  const pppcfg_target* c = pi->config;
  datapipe* dp = dp_create(0, 2, pi, pipe_snd_end, pipe_snd_drop, pipe_snd_filtered, pi, pipe_rcv_end, pipe_rcv_drop,
                           pipe_rcv_filtered);
  if (!dp) return -1;
  pi->dp = dp;
  if (c->name && *c->name) dp_setname(dp, c->name);
  if (preattach) preattach(pi, arg);
  const u32 m6 = c->mode6;
  // Modes outside these ranges, 3 for example, are not passed on, and the pipe keeps the mode it
  // was created with.
  if (m6 <= 2 || (m6 >= 4 && m6 <= 12) || m6 == 15) dp_ip6_set_mode(dp, m6);
  // Still -1 at this point; PPPDP_alloc_interface sets the port again once the library has given a
  // number.
  dp->port = pi->Pid;
  int rc = 0;
  // A remote node gets a short pipe and only the status callbacks. No connect or resume function
  // is set, so its chains cannot ask us to start a connection.
  if (c->type == kTargetRemoteNode) {
    rc = add_modules(dp, {"ipcheckinput", "ipfraginput", "ipfragoutput"});
    if (!rc) {
      dp_set_ipmasq_transparent(dp);
      dp_set_rcv_ipaddr(dp, c->my_ipaddr);
      rc = add_modules(dp, {"ip6_checkinput", "ip6_radvd", "ip6_dhcpd"});
    }
    if (!rc) set_chain_status(pi);
  } else {
    if (c->mode4 != kMode4Off) {
      rc = add_modules(dp, {"ipcheckinput", "bfdecho4", "ipfraginput", "ip4to6", "twamp", "onlinecheck4"});
      if (!rc && c->gre_enabled) rc = dp_add_module(dp, "gre4");
      if (!rc && c->lispgroup >= 0) rc = dp_add_module(dp, "lispdiv4");
      if (!rc && m6 != kMode6Off) rc = dp_add_module(dp, "ip_6to4");
      if (!rc) rc = add_modules(dp, {"ipfwlow", "ripv2"});
      if (!rc && c->attach_ipsec) rc = dp_add_module(dp, "ipxfrm_outer");
      if (!rc)
        rc = add_modules(dp, {"ipmasq", "ipfwhighinput", "dnsmasq", "connmod", "dnspreconn", "pinger", "igmpflt",
                              "nbtflt", "dpfilter4"});
      if (!rc && c->is_internet) rc = dp_add_module(dp, "ipfw_user");
      if (!rc) rc = add_modules(dp, {"ipfwhighoutput", "pingresp", "ipfragoutput"});
    }
    // Added with IPv6 switched off as well; only the modules after it depend on mode6.
    if (!rc) rc = dp_add_module(dp, "ip6ctl");
    if (!rc && m6 != kMode6Off) {
      rc = add_modules(dp, {"ip6_prefw", "ip6_checkinput", "bfdecho6", "ip6_addrconf", "ip6_fraginput", "ip6_6to4",
                            "ip6_twamp", "onlinecheck6"});
      if (!rc && c->gre_enabled) rc = dp_add_module(dp, "gre6");
      if (!rc && c->lispgroup >= 0) rc = dp_add_module(dp, "lispdiv6");
      if (!rc && c->attach_ipsec) rc = dp_add_module(dp, "ip6_xfrm_outer");
      if (!rc)
        rc = add_modules(dp, {"ip6_4to6", "ip6_dhcpc", "ip6_pinger", "ip6_ct", "ip6_dnspreconn", "ip6_connmod",
                              "dpfilter6"});
      if (!rc && c->is_internet) rc = dp_add_module(dp, "ip6_fw_user");
      if (!rc) rc = add_modules(dp, {"ip6_addrflt", "ip6_fragoutput", "ip6_checkoutput"});
    }
    if (!rc) {
      dp_set_ipmasq_transparent(dp);
      dp_set_rcv_ipaddr(dp, c->my_ipaddr);
      dpmodchain_set_resumefunc(&dp->ipv4chain, chain4_resume, pi);
      dpmodchain_set_resumefunc(&dp->ipv6chain, chain6_resume, pi);
      dpmodchain_set_connectfunc(&dp->ipv4chain, chain4_connect, pi);
      dpmodchain_set_connectfunc(&dp->ipv6chain, chain6_connect, pi);
      dpmodchain_set_disable_native_func(&dp->ipv4chain, chain4_disable_native, pi);
      dpmodchain_set_disable_native_func(&dp->ipv6chain, chain6_disable_native, pi);
      set_chain_status(pi);
      dpmodchain_set_connect_allowfunc(&dp->ipv4chain, chain4_allowed, pi);
      dpmodchain_set_connect_allowfunc(&dp->ipv6chain, chain6_allowed, pi);
      // Indexed by the configuration's mode4: 0 to 4 stay as they are, automatic (5) becomes 6 and
      // softwire-only (6) becomes 10. The check below keeps the index inside the seven entries.
      static constexpr u32 kMode4Map[] = {0, 1, 2, 3, 4, 6, 10};
      if (c->mode4 < 7) dp_ip4_set_mode(dp, kMode4Map[c->mode4]);
      // Without IPv4 there is no DNS module to tell.
      if (c->mode4 != kMode4Off)
        dp_set_dns_filter_for_active_directory(dp, c->inactivity_timeout ? c->dnsfilter_for_active_directory : 0);
    }
  }
  if (!rc) rc = dp_create_complete(dp);
  if (rc < 0) {
    dp_destroy(dp);
    // Cleared so that PPPDP_free_interface, which the caller runs next, does not destroy the pipe
    // a second time.
    pi->dp = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

int PPPDP_init(int ifaces, void* unused, const pppdp_env* env) {
  (void)unused;
  if (!env) return -1;
  cs.dropped = 0;
  cratelimit_setup(&cs.droplog, 1, 10, 1);
  datapipeenv.malloc = env->malloc;
  datapipeenv.free = env->free;
  datapipeenv.errprint = env->errprint;
  datapipeenv.debugprint = env->debugprint;
  datapipeenv.infoprint = env->infoprint;
  datapipeenv.modules = nullptr;
  datapipeenv.datapipes = nullptr;
  datapipeenv.global_input_filter = nullptr;
  datapipeenv.global_output_filter = nullptr;
  datapipeenv.fw_logfunction = nullptr;
  if (dpenv_init(&datapipeenv) < 0) {
    errmsg("PPPDP_init: dpenv_init() failed");
    return -1;
  }
  // Set before PPPLIB_init, as the lock, random and debug functions handed to the library all go
  // through this pointer.
  pppdp_hostenv = env;
  if (ifaces < 0) ifaces = 0;
  // Asking for more than 16 interfaces is not an error: the count is cut to 16, and a negative one
  // becomes 0.
  if (u32(ifaces) > kSlots) ifaces = kSlots;
  pppdp_nslots = u32(ifaces);
  // Room for at least one slot is requested, so that zero interfaces do not turn into an
  // allocation of size 0, whose null result would look like a failure.
  pppdp_slots = static_cast<pppdpinterface*>(datapipeenv.malloc(sizeof(pppdpinterface) * (ifaces ? ifaces : 1)));
  if (!pppdp_slots) {
    errmsg("PPPDP_init: alloc pppdbinterfaces failed");
    dpenv_exit();
    return -1;
  }
  memset(pppdp_slots, 0, sizeof(pppdpinterface) * (ifaces ? ifaces : 1));
  // 0 is a valid interface number, so the zeroed slots need an explicit -1.
  for (u32 i = 0; i < pppdp_nslots; ++i) pppdp_slots[i].Pid = -1;
  // Three channels for each interface: 16 interfaces give 48.
  if (PPPLIB_init(u32(3 * ifaces), u32(ifaces), pppdp_lib_alloc, pppdp_lib_free, pppdp_lib_random,
                  pppdp_lib_debug, pppdp_lib_enter, pppdp_lib_leave, 0) < 0) {
    errmsg("PPPDP_init: PPPLIB_init failed");
    datapipeenv.free(pppdp_slots);
    pppdp_slots = nullptr;
    dpenv_exit();
    return -1;
  }
  // Without its tick the library would never time out a request or an
  // idle link: a start without it is no start.
  if (ctimer_setup(&pppdp_second_timer, CTIMER_FLAG_PERIODIC, 1, 1, pppdp_second, nullptr) < 0 ||
      !pppdp_second_timer) {
    // Undoes the steps above in reverse order, so that a failed start leaves neither the library
    // nor the slots behind.
    errmsg("PPPDP_init: ctimer_setup failed");
    pppdp_second_timer = nullptr;
    PPPLIB_exit();
    datapipeenv.free(pppdp_slots);
    pppdp_slots = nullptr;
    dpenv_exit();
    return -1;
  }
  return 0;
}

void PPPDP_exit() {
  // The timer goes first, because its tick uses both the slots and the library.
  if (pppdp_second_timer) ctimer_free_internal(&pppdp_second_timer, CTIMER_KIND_CTIMER);
  pppdp_second_timer = nullptr;
  {
    // Work queued by the library's shutdown runs when this section is left, while slots and pipes
    // still exist. They are destroyed only afterwards.
    PPPDP_guard g;
    PPPLIB_exit();
  }
  if (pppdp_slots) {
    for (u32 i = 0; i < pppdp_nslots; ++i) {
      pppdpinterface* pi = &pppdp_slots[i];
      if (pi->dp) dp_destroy(pi->dp);
      if (pi->chparam_text) datapipeenv.free(pi->chparam_text);
    }
    datapipeenv.free(pppdp_slots);
  }
  pppdp_slots = nullptr;
  pppdp_nslots = 0;
  // Nothing holds the section any more; packets still queued go with it.
  for (; cs.count; --cs.count, cs.head = (cs.head + 1) % kQueueSize)
    if (cs.items[cs.head].skb) kfree_skb(cs.items[cs.head].skb);
  cs.head = 0;
  dpenv_exit();
}

pppdpinterface* PPPDP_alloc_interface(const pppcfg_target* cfg, const channel_engine* engine, pppdp_pkt_fn rcv_packet,
                                      pppdp_pktdrop_fn snd_packet_drop, pppdp_pkt_fn snd_packet_filtered,
                                      pppdp_pktdrop_fn rcv_packet_drop, pppdp_pkt_fn rcv_packet_filtered,
                                      pppdp_preattach_fn preattach, void* preattach_arg) {
  if (!cfg || !pppdp_slots) return nullptr;
  pppdpinterface* pi = nullptr;
  {
    PPPDP_guard g;
    // Finding and claiming the slot happen in one section: setting config marks it as taken, so
    // two callers cannot get the same one. The configuration is kept by pointer and must outlive
    // the interface.
    for (u32 i = 0; i < pppdp_nslots && !pi; ++i)
      if (!pppdp_slots[i].config) pi = &pppdp_slots[i];
    if (!pi) return nullptr;
    memset(pi, 0, sizeof *pi);
    pi->Pid = -1;
    pi->config = cfg;
  }
  pi->engine = engine;
  pi->rcv_packet = rcv_packet;
  pi->snd_packet_drop = snd_packet_drop;
  pi->snd_packet_filtered = snd_packet_filtered;
  pi->rcv_packet_drop = rcv_packet_drop;
  pi->rcv_packet_filtered = rcv_packet_filtered;
  // The pipe is complete before the library knows the interface, so no report can arrive for a
  // slot without one. On failure PPPDP_free_interface copes with the half-built slot.
  if (build_pipe(pi, preattach, preattach_arg) < 0) {
    PPPDP_free_interface(pi);
    return nullptr;
  }
  int pid;
  {
    PPPDP_guard g;
    pid = PPPLIB_interface_alloc(cfg, pi, &pppdp_ifuncs, &pppdp_bfuncs);
    // Stored under the same hold of the section as the allocation, so link events can find the
    // slot by its number from the start.
    if (pid >= 0) pi->Pid = s8(pid);
  }
  if (pid < 0) {
    PPPDP_free_interface(pi);
    return nullptr;
  }
  pi->dp->port = pid;
  return pi;
}

void PPPDP_free_interface(pppdpinterface* pi) {
  if (!pi) return;
  {
    PPPDP_guard g;
    // The library's interface goes first, so it makes no further reports for this slot. The pipe
    // is then destroyed outside the section, which its locks require.
    if (pi->Pid >= 0) PPPLIB_interface_free(pi->Pid);
    pi->Pid = -1;
  }
  if (pi->dp) dp_destroy(pi->dp);
  if (pi->chparam_text) datapipeenv.free(pi->chparam_text);
  // Back to the state of a slot never used: work still queued for it
  // finds no configuration and is dropped.
  PPPDP_guard g;
  memset(pi, 0, sizeof *pi);
  pi->Pid = -1;
}

// Each of these pointers may be null, since each is tested before it is called. They are stored
// without the section and therefore belong in place before the first connection is started.
void PPPDP_set_callbacks(pppdpinterface* pi, int (*connect_allowed)(pppdpinterface*, int),
                         void (*connecting)(pppdpinterface*, int, sk_buff*), void (*connected)(pppdpinterface*, int),
                         void (*suspended)(pppdpinterface*, int), void (*resuming)(pppdpinterface*, int, sk_buff*),
                         void (*resumed)(pppdpinterface*, int), void (*disconnected)(pppdpinterface*, int, int),
                         void (*lcpechoreplyrcvd)(pppdpinterface*, int, int),
                         void (*low_error)(pppdpinterface*, int, const char*),
                         void (*ppp_error)(pppdpinterface*, u16, u32, const char*),
                         void (*outauth_okay)(pppdpinterface*, const char*)) {
  pi->connect_allowed = connect_allowed;
  pi->connecting = connecting;
  pi->connected = connected;
  pi->suspended = suspended;
  pi->resuming = resuming;
  pi->resumed = resumed;
  pi->disconnected = disconnected;
  pi->lcpechoreplyrcvd = lcpechoreplyrcvd;
  pi->low_error = low_error;
  pi->ppp_error = ppp_error;
  pi->outauth_okay = outauth_okay;
}

void PPPDP_set_callbacks_low(pppdpinterface* pi, void (*channel_up)(pppdpinterface*, int),
                             void (*channel_down)(pppdpinterface*, int)) {
  pi->channel_up = channel_up;
  pi->channel_down = channel_down;
}

int PPPDP_set_channel_parameter(pppdpinterface* pi, const char* text, uintptr_t number) {
  char* copy = nullptr;
  // The copy is made before the section is entered, and if it fails the old parameters stay as
  // they were. A null or empty text clears the stored one.
  if (text && *text) {
    const size_t n = strlen(text) + 1;
    copy = static_cast<char*>(datapipeenv.malloc(n));
    if (!copy) return -1;
    memcpy(copy, text, n);
  }
  PPPDP_guard g;
  if (pi->chparam_text) datapipeenv.free(pi->chparam_text);
  pi->chparam_text = copy;
  pi->chparam_num = number;
  return 0;
}

void PPPDP_set_userdata(pppdpinterface* pi, void* owner) { pi->owner = owner; }
void* PPPDP_get_userdata(pppdpinterface* pi) { return pi->owner; }
const pppcfg_target* PPPDP_get_config(pppdpinterface* pi) { return pi->config; }
int PPPDP_get_Pid(pppdpinterface* pi) { return pi->Pid; }
datapipe* PPPDP_get_datapipe(pppdpinterface* pi) { return pi->dp; }

void PPPDP_interface_ipv4_enable(pppdpinterface* pi, u32 mode) {
  PPPDP_guard g;
  // 0 is off, 1 silent and 2 on, as PPPDP_show_interface names them. Another value is stored but
  // the library is not told.
  pi->ipv4_enable = mode;
  if (mode == 1) PPPLIB_interface_ip_enable(pi->Pid, 0, 1);
  else if (mode == 0) PPPLIB_interface_ip_enable(pi->Pid, 0, 0);
  else if (mode == 2) PPPLIB_interface_ip_enable(pi->Pid, 1, 0);
}

void PPPDP_interface_ipv6_enable(pppdpinterface* pi, int flag) {
  PPPDP_guard g;
  pi->ipv6_enable = flag > 0;
  PPPLIB_interface_ipv6_enable(pi->Pid, flag > 0);
}

void PPPDP_connect_ipv4(pppdpinterface* pi) {
  // Starts IPv4 on the owner's request without a packet, so connecting gets null. Nothing happens
  // if IPv4 is already up or connect_allowed refuses.
  if (get_status(pi, 0) == PPPDP_CONNECTED) return;
  if (pi->connect_allowed && !pi->connect_allowed(pi, 0)) return;
  set_status(pi, 0, PPPDP_CONNECTING);
  if (pi->connecting) pi->connecting(pi, 0, nullptr);
  PPPDP_guard g;
  PPPLIB_interface_connect_ip(pi->Pid);
}

void PPPDP_send_packet(pppdpinterface* pi, sk_buff* skb) {
  // Marks the packet as activity and removes a received mark left from an earlier path, so
  // pipe_rcv_end will not count it as traffic from the peer.
  PPP_CB(skb)->flags = u8((PPP_CB(skb)->flags | PPP_SKB_ACTIVITY) & ~PPP_SKB_RECEIVED);
  dp_snd_packet(pi->dp, skb);
}

void PPPDP_disconnect(pppdpinterface* pi) {
  PPPDP_guard g;
  // The status is changed before the library is asked, so that report_disconnected sees
  // DISCONNECTING and not CONNECTING and does not report a failed attempt.
  if (PPPLIB_interface_ip_is_active(pi->Pid)) pi->ipv4_status = PPPDP_DISCONNECTING;
  if (PPPLIB_interface_ipv6_is_active(pi->Pid)) pi->ipv6_status = PPPDP_DISCONNECTING;
  PPPLIB_interface_disconnect(pi->Pid);
}

namespace {
// The protocol's softwire first, then the protocol itself when it runs.
void disconnect_one(pppdpinterface* pi, int version) {
  dpmodchain* chain = version ? &pi->dp->ipv6chain : &pi->dp->ipv4chain;
  // The chain is handled before the section is entered, because the call goes into the pipe.
  if (dpmodchain_get_connstatus(chain) != 0) (version ? dp_ip6ctl_disconnect : dp_ip4ctl_disconnect)(pi->dp);
  PPPDP_guard g;
  if (version ? PPPLIB_interface_ipv6_is_active(pi->Pid) : PPPLIB_interface_ip_is_active(pi->Pid)) {
    (version ? pi->ipv6_status : pi->ipv4_status) = PPPDP_DISCONNECTING;
    (version ? PPPLIB_interface_disconnect_ipv6 : PPPLIB_interface_disconnect_ipv4)(pi->Pid);
  }
}
}  // namespace

void PPPDP_disconnect_ipv4(pppdpinterface* pi) { disconnect_one(pi, 0); }
void PPPDP_disconnect_ipv6(pppdpinterface* pi) { disconnect_one(pi, 1); }

int PPPDP_is_disconnected(pppdpinterface* pi) {
  // Both chains must be at 0 and the library's interface closed as well. A slot without a valid
  // number counts as disconnected.
  if (dpmodchain_get_connstatus(&pi->dp->ipv4chain) != 0 || dpmodchain_get_connstatus(&pi->dp->ipv6chain) != 0)
    return 0;
  PPPDP_guard g;
  if (!pid_ok(pi)) return 1;
  return PPPLIB_interface_state(pi->Pid) <= PPPIF_CLOSED;
}

void PPPDP_synclost(pppdpinterface* pi) {
  PPPDP_guard g;
  PPPLIB_interface_synclost(pi->Pid);
}

const char* PPPDP_getacname(pppdpinterface* pi, int n) {
  PPPDP_guard g;
  return PPPLIB_interface_getacname(pi->Pid, n);
}

int PPPDP_getgwmac(pppdpinterface* pi, int n, u8* mac) {
  PPPDP_guard g;
  return PPPLIB_interface_getgwmac(pi->Pid, n, mac);
}

const char* PPPDP_connstatus2str(u32 status) {
  // The order of the texts is that of the PPPDP_ status numbers: 5 gives "connected", and 6 or
  // more the fallback.
  static constexpr const char* kTexts[] = {"disconnected", "disconnecting", "connecting",
                                           "resuming",     "suspended",     "connected"};
  return status < 6 ? kTexts[status] : "?connstatus";
}

void PPPDP_show_interface(pppdpinterface* pi, channel_print_fn print, void* ctx) {
  // Held for the whole listing, so the lines belong to one moment; print is therefore called
  // inside the section.
  PPPDP_guard g;
  const bool inrange = pid_ok(pi);
  // Printed as an unsigned byte, so a slot without a number shows 255. The lines that need the
  // library's interface are left out in that case.
  print(ctx, "Pid            : %u\n", u32(u8(pi->Pid)));
  print(ctx, "Name           : %s\n", pi->config && pi->config->name ? pi->config->name : "");
  print(ctx, "Channel Engine : %s\n", pi->engine && pi->engine->name ? pi->engine->name : "");
  if (inrange) print(ctx, "State          : %s\n", interfacestate2str(PPPLIB_interface_state(pi->Pid)));
  if (pi->config) print(ctx, "IPv4 mode      : %s\n", PPPCFG_mode4_2str(pi->config->mode4));
  static constexpr const char* kEnable[] = {"no", "silent", "yes"};
  if (pi->ipv4_enable < 3) print(ctx, "IPv4 enabled   : %s\n", kEnable[pi->ipv4_enable]);
  print(ctx, "IPv4 connstatus: %s\n", PPPDP_connstatus2str(pi->ipv4_status));
  if (inrange) print(ctx, "IPv4 PPP state : %s\n", fsmstate2str(ppplib_env.interfaces[pi->Pid].ipcp.fsm.state));
  if (pi->config) print(ctx, "IPv6 mode      : %s\n", PPPCFG_mode6_2str(pi->config->mode6));
  print(ctx, "IPv6 enabled   : %s\n", pi->ipv6_enable ? "yes" : "no");
  print(ctx, "IPv6 connstatus: %s\n", PPPDP_connstatus2str(pi->ipv6_status));
  if (inrange) print(ctx, "IPv6 PPP state : %s\n", fsmstate2str(ppplib_env.interfaces[pi->Pid].ipv6cp.fsm.state));
}
