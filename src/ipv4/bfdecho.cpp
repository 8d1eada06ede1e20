// The BFD echo check's modules "bfdecho4" and "bfdecho6": the choice of the
// IP version to run over, the state machine with its timer, the echo packet
// and the returned echoes.
//
// A returned echo is read only as far as the packet holds it: an echo cut
// short inside its UDP or BFD header is bad, never a read past the data.
#include "ipv4/bfdecho.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/onlinecheck.h"
#include "ipv6/ipv6_ops.h"
#include "platform/errno.h"
#include "platform/random.h"
#include "support/ctimer.h"

namespace {

// Tests the access path by sending UDP packets to the pipe's own address and waiting for them to
// come back. A configuration change or a chain event chooses the IP version in `active` and enters
// init, which starts the timer. Each tick counts one missing answer and sends the next echo. The
// receive hook sorts packets whose source and destination are equal, clears the count on a good
// echo and passes other traffic on. Apart from the reset to defaults, state changes go through
// bfdecho_set_state, which also sets the timer and reports to the callback.
constexpr u8 kUdp = 17;

int bfdecho_attach(dpmod* mod);
void bfdecho_detach(dpmod* mod);
void bfdecho_rcv_packet(dpmod* mod, sk_buff* skb);

// The context size is zero because the memory of the check hangs on dp->bfdecho, where both
// modules find it. Both descriptors share the same functions, which tell the versions apart by the
// chain the module sits in.
dp_module_struct bfdecho4_module = {
    .name = "bfdecho4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = bfdecho_attach,
    .detach = bfdecho_detach,
    .rcv_packet = bfdecho_rcv_packet,
};

dp_module_struct bfdecho6_module = {
    .name = "bfdecho6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = bfdecho_attach,
    .detach = bfdecho_detach,
    .rcv_packet = bfdecho_rcv_packet,
};

}  // namespace

dp_module_struct* bfdecho4_module_desc = &bfdecho4_module;
dp_module_struct* bfdecho6_module_desc = &bfdecho6_module;

namespace {

// The acquire load pairs with the compare-and-swap in bfdecho_state_get, so whoever sees the
// pointer also sees the lock and the defaults set up before it was published.
bfdecho_state* st_of(datapipe* dp) { return __atomic_load_n(&dp->bfdecho, __ATOMIC_ACQUIRE); }
const char* name_of(datapipe* dp) { return dp->name ? dp->name : ""; }
// Relaxed order is enough: a count must not lose an increment, but no other data depends on it.
void count(u64* c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }
u64 read64(const u64* c) { return __atomic_load_n(c, __ATOMIC_RELAXED); }
u8 version_of(const dpmod* mod) { return mod->chainkind == DP_CHAIN_IPV6 ? 6 : 4; }
bool tunnel(datapipe* dp, u8 version) { return version == 6 ? dp_ip6_mode_is_tunnel(dp) : dp_ip4_mode_is_tunnel(dp); }

// Leaves `active`, the module pointers, the callback and the event and packet counters as they
// are. It writes the state without the lock, so it is called just on a state not yet published or
// while neither module is attached.
void set_defaults(bfdecho_state* st) {
  st->enabled = 0;
  st->ipversion = 0;
  st->detect_mult = 4;
  st->interval = 1;
  st->state = BFDECHO_NOT_CONFIGURED;
  __atomic_store_n(&st->noanswer, 0u, __ATOMIC_RELAXED);
  u32 r;
  get_random_bytes(&r, sizeof r);
  // Clears the top bit, so a random 0xF0000001 becomes 0x70000001.
  st->my_discriminator = r & 0x7fffffffu;
}

void timer_tick(void* arg1, void*, void*);

// The tick gets the pipe as its argument, not the state, and looks the state up again through
// st_of.
void set_timer(datapipe* dp, bfdecho_state* st, u32 secs) {
  const int rc = dptimer_setup(&st->timer, CTIMER_FLAG_PERIODIC, secs, 1, timer_tick, dp, nullptr, nullptr);
  if (rc < 0) dpenv_errmsg("%s: bfdecho: dptimer_setup() failed (rc %d)", name_of(dp), rc);
}

void stop_timer(bfdecho_state* st) { ctimer_unsetup_internal(&st->timer, CTIMER_KIND_DPTIMER); }

}  // namespace

// May be called from several threads at once without a lock: each may allocate, but one pointer
// wins and the others free their copy.
bfdecho_state* bfdecho_state_get(datapipe* dp) {
  bfdecho_state* st = st_of(dp);
  if (st) return st;
  st = static_cast<bfdecho_state*>(dpenv_malloc0(sizeof(bfdecho_state)));
  if (!st) return nullptr;
  spin_lock_init(&st->lock);
  set_defaults(st);
  // When the exchange fails it writes the winner's pointer into `expected`, which is then the
  // state to return.
  bfdecho_state* expected = nullptr;
  if (!__atomic_compare_exchange_n(&dp->bfdecho, &expected, st, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    dpenv_free(st);
    return expected;
  }
  return st;
}

// Uses plain loads and stores, so the pipe must have no other user left. The timer goes first,
// because a tick would still read the state.
void dp_bfdecho_release(datapipe* dp) {
  bfdecho_state* st = dp->bfdecho;
  if (!st) return;
  ctimer_free_internal(&st->timer, CTIMER_KIND_DPTIMER);
  dpenv_free(st);
  dp->bfdecho = nullptr;
}

// Asking for the current state does nothing: no timer restart, no log line, no report. Callers can
// therefore ask for a state without checking first.
void bfdecho_set_state(datapipe* dp, u8 state) {
  bfdecho_state* st = st_of(dp);
  if (!st) return;
  u8 old;
  {
    SpinLockBh g(&st->lock);
    old = st->state;
    if (old == state) return;
    st->state = state;
    // `events` has four slots, for states 0 to 3. BFDECHO_NOT_CONFIGURED is 255 and must not index
    // it.
    if (state < 4) count(&st->events[state]);
    if (state == BFDECHO_INIT) {
      // Records the preference this run began with. bfdecho_config_changed compares against it to
      // see whether a new choice is needed.
      st->run_version = u8(st->ipversion);
      __atomic_store_n(&st->noanswer, 0u, __ATOMIC_RELAXED);
      // Packet counters cover one run and restart at init, while the event counters go on across
      // runs.
      for (u64& c : st->packets) __atomic_store_n(&c, 0, __ATOMIC_RELAXED);
    } else if (state == BFDECHO_UP) {
      __atomic_store_n(&st->noanswer, 0u, __ATOMIC_RELAXED);
    }
  }
  dpenv_infomsg("%s: bfdecho %s => %s", name_of(dp), bfd_ctrl_state2str(old), bfd_ctrl_state2str(state));
  // Init and down probe once a second whatever the configured interval, so a recovery shows soon.
  // The interval is read here on entry to up, so a new value reaches a running timer at the next
  // such entry.
  switch (state) {
    case BFDECHO_DOWN:
    case BFDECHO_INIT:
      set_timer(dp, st, 1);
      break;
    case BFDECHO_UP:
      set_timer(dp, st, st->interval);
      break;
    default:
      stop_timer(st);
      break;
  }
  // Runs without the lock, so a callback that changes the state again does not deadlock. The
  // values go as two u32 variadic arguments, version first, and the callback must read them that
  // way.
  if (dp_report_cb cb = __atomic_load_n(&st->status_cb, __ATOMIC_ACQUIRE))
    cb(dp, __atomic_load_n(&st->status_arg, __ATOMIC_RELAXED), u32(u8(st->active)), u32(state));
}

// Called after the fields are stored. Disabling stops the run; otherwise a run goes on undisturbed
// unless the preferred version differs from the one it began with.
void bfdecho_config_changed(datapipe* dp) {
  bfdecho_state* st = st_of(dp);
  if (!st) return;
  if (!st->enabled) {
    bfdecho_set_state(dp, BFDECHO_NOT_CONFIGURED);
    return;
  }
  if (st->state != BFDECHO_NOT_CONFIGURED) {
    if (st->ipversion == st->run_version) return;
    // Passing through "not configured" makes the init below a real change. From init straight to
    // init, bfdecho_set_state would return early and nothing would restart.
    bfdecho_set_state(dp, BFDECHO_NOT_CONFIGURED);
  }
  // A version qualifies when its chain is connected and it is native, not carried in a tunnel.
  const bool q4 = dpmodchain_get_connstatus(&dp->ipv4chain) == DP_CONN_CONNECTED && !dp_ip4_mode_is_tunnel(dp);
  const bool q6 = dpmodchain_get_connstatus(&dp->ipv6chain) == DP_CONN_CONNECTED && !dp_ip6_mode_is_tunnel(dp);
  u8 v = 0;
  // The preference is no restriction: with 6 configured and just IPv4 native, the check runs over
  // IPv4. Both 0 and 4 try IPv4 first.
  if (st->ipversion == 6)
    v = q6 ? 6 : q4 ? 4 : 0;
  else
    v = q4 ? 4 : q6 ? 6 : 0;
  if (v) {
    // Set before the state change, because the report sent from there carries `active`.
    st->active = v;
    bfdecho_set_state(dp, BFDECHO_INIT);
  } else {
    bfdecho_set_state(dp, BFDECHO_ADMIN_DOWN);
  }
}

// Replaces values out of range instead of refusing them: an unknown version becomes 0, a
// multiplier of 0 becomes 4 and an interval of 0 or less becomes 1. It fails just for a null
// configuration or when there is no memory for the state.
int dp_bfdecho_set_config(datapipe* dp, const bfdechocfg* cfg) {
  if (!cfg) return -1;
  bfdecho_state* st = bfdecho_state_get(dp);
  if (!st) return -1;
  st->enabled = cfg->enabled ? 1 : 0;
  st->ipversion = (cfg->ipversion == 4 || cfg->ipversion == 6) ? cfg->ipversion : 0;
  st->detect_mult = cfg->detect_mult ? cfg->detect_mult : 4;
  st->interval = cfg->transmission_interval > 0 ? u32(cfg->transmission_interval) : 1;
  bfdecho_config_changed(dp);
  return 0;
}

int dp_bfdecho_set_status_cb(datapipe* dp, dp_report_cb fn, void* arg) {
  bfdecho_state* st = bfdecho_state_get(dp);
  if (!st) return -1;
  // The argument is stored before the function is released, so a reader that sees the new function
  // also sees its argument. A null function turns the reports off.
  __atomic_store_n(&st->status_arg, arg, __ATOMIC_RELAXED);
  __atomic_store_n(&st->status_cb, fn, __ATOMIC_RELEASE);
  return 0;
}

// Returns the values after correction, and leaves `out` untouched when the pipe has no state yet.
bool dp_bfdecho_get_config(datapipe* dp, bfdechocfg* out) {
  const bfdecho_state* st = st_of(dp);
  if (!st) return false;
  out->enabled = s32(u32(st->enabled));
  out->ipversion = st->ipversion;
  out->detect_mult = st->detect_mult;
  out->transmission_interval = s32(u32(st->interval));
  return true;
}

namespace {

// 0 sent, 1 the chain is not connected, -1 out of memory.
int bfdecho_send(dpmod* mod) {
  datapipe* dp = mod->dp;
  bfdecho_state* st = st_of(dp);
  const u8 ver = version_of(mod);
  if (!dpmod_isconnected(mod)) {
    dpmod_errmsg(mod, "%s: IPv%d not connected", "bfdecho_send", ver);
    return 1;
  }
  const bool v4 = ver == 4;
  // A local copy gives the address a byte pointer. It has to live until the packet is built, since
  // `spec` holds pointers and no addresses.
  const be32 own = dp->snd4.ipaddr;
  const u8* addr = v4 ? reinterpret_cast<const u8*>(&own) : dp->ipv6.gua;
  // Source and destination are the same address, so the router sends the packet back. It leaves
  // with TTL 255 and returns with 254, which the classifiers demand. The payload is 32 - 8 = 24
  // bytes.
  const dp_udp_spec spec = {.src = addr, .dst = addr, .ttl = 255, .sport = BFDECHO_PORT, .dport = BFDECHO_PORT,
                            .payload = BFDECHO_UDP_LEN - 8};
  sk_buff* skb = dpmod_new_udp_packet(mod, spec);
  if (!skb) {
    dpmod_errmsg(mod, "%s: IPv%d alloc packet failed", "bfdecho_send", ver);
    return -1;
  }
  dpmod_debugmsg(mod, "send bfd echo");
  u8* bfd = dp_udp_header(skb) + 8;
  const u8 state = st->state;
  // Version 1 sits in the top three bits, giving 0x20, or 0x22 in admin down. The next byte holds
  // the state in its top two bits: init, 2, gives 0x80 and up, 3, gives 0xC0.
  bfd[0] = u8(1 << 5 | (state == BFDECHO_ADMIN_DOWN ? 2 : 0));
  bfd[1] = u8((state & 3) << 6);
  bfd[2] = st->detect_mult;
  bfd[3] = 24;
  put_be32(bfd + 4, st->my_discriminator);
  put_be32(bfd + 12, 1);
  put_be32(bfd + 16, 1);
  // Comes after the last payload write, as the checksum covers the payload.
  dp_udp_checksum(skb);
  DP_PACKET_CB(skb)->flags |= DP_CB_GATEWAY_MARK;
  count(&st->packets[v4 ? BFDECHO_V4_TX : BFDECHO_V6_TX]);
  dpmod_snd_packet(mod, skb);
  return 0;
}

// Runs in init, down and up. It judges the echoes sent before, then sends a new one, so probing
// goes on while the check is down.
void timer_tick(void* arg1, void*, void*) {
  auto* dp = static_cast<datapipe*>(arg1);
  bfdecho_state* st = st_of(dp);
  if (!st) return;
  const u8 active = st->active;
  dpmod* mod = active == 4 ? static_cast<dpmod*>(st->mod4) : active == 6 ? static_cast<dpmod*>(st->mod6) : nullptr;
  // The module of the active version may have been detached while the other stayed. Admin down
  // stops the timer, so this is not logged every second.
  if (!mod) {
    dpenv_errmsg("%s: bfdecho: module for IPv%d not found", name_of(dp), active);
    bfdecho_set_state(dp, BFDECHO_ADMIN_DOWN);
    return;
  }
  // Counts the tick before its echo is sent. With a multiplier of 4 and no answers, `before` runs
  // 0, 1, 2, 3, 4 and the fifth tick brings the check down. A check that has never been up stays
  // in init instead, as a path that never returned an echo has not been lost.
  const u32 before = __atomic_fetch_add(&st->noanswer, 1u, __ATOMIC_RELAXED);
  if (before >= st->detect_mult && !(st->state == BFDECHO_INIT && read64(&st->events[BFDECHO_UP]) == 0))
    bfdecho_set_state(dp, BFDECHO_DOWN);
  if (bfdecho_send(mod) != 0) bfdecho_set_state(dp, BFDECHO_INIT);
}

// What a received packet is to the check.
enum class Rx { pass, bad_equal, bad_echo, mismatch, echo };

// The addresses are compared before anything else is judged, so ordinary traffic passes whatever
// its protocol or length. Past that point the packet is never passed on.
Rx classify_v4(dpmod* mod, bfdecho_state* st, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return Rx::pass;
  const u8* ip = skb->data + E;
  // The header length is counted in 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const u32 hl = u32(ip[0] & 0x0f) * 4;
  if ((ip[0] >> 4) != 4 || hl < 20 || skb->len < E + hl) return Rx::pass;
  if (memcmp(ip + 12, ip + 16, 4) != 0) return Rx::pass;
  const be32 own = mod->dp->snd4.ipaddr;
  if (memcmp(ip + 12, &own, 4) != 0) return Rx::bad_equal;
  // Takes the smaller of the stated length and the bytes held, so neither padding nor a false
  // length counts. The UDP header and eight BFD bytes need hl + 16, or 36 with a plain header. The
  // mask 0x3fff catches "more fragments" and the offset but ignores "don't fragment".
  u32 tot = get_be16(ip + 2);
  if (tot > skb->len - E) tot = skb->len - E;
  // The UDP header and the BFD bytes up to the discriminator must be there.
  if ((get_be16(ip + 6) & 0x3fff) != 0 || st->state == BFDECHO_ADMIN_DOWN || ip[9] != kUdp || tot < hl + 16)
    return Rx::bad_echo;
  const u8* udp = ip + hl;
  if (get_be16(udp) != BFDECHO_PORT || get_be16(udp + 2) != BFDECHO_PORT) return Rx::bad_echo;
  const u8* bfd = udp + 8;
  // A TTL of 254 shows exactly one hop: 255 would mean the packet never crossed the router.
  if ((bfd[0] >> 5) != 1 || get_be32(bfd + 4) != st->my_discriminator || ip[8] != 254) return Rx::mismatch;
  return Rx::echo;
}

Rx classify_v6(dpmod* mod, bfdecho_state* st, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 40) return Rx::pass;
  const u8* ip = skb->data + E;
  if ((ip[0] >> 4) != 6) return Rx::pass;
  if (memcmp(ip + 8, ip + 24, 16) != 0) return Rx::pass;
  if (memcmp(ip + 8, mod->dp->ipv6.gua, 16) != 0) return Rx::bad_equal;
  // The IPv6 length field leaves out the 40-byte header, so the limit is 16 here, without a header
  // length added.
  u32 avail = get_be16(ip + 4);
  if (avail > skb->len - E - 40) avail = skb->len - E - 40;
  // Needs no fragment test of its own: a fragment header, like any extension header, makes ip[6]
  // differ from 17.
  if (st->state == BFDECHO_ADMIN_DOWN || ip[6] != kUdp || avail < 16) return Rx::bad_echo;
  const u8* udp = ip + 40;
  if (get_be16(udp) != BFDECHO_PORT || get_be16(udp + 2) != BFDECHO_PORT) return Rx::bad_echo;
  const u8* bfd = udp + 8;
  if ((bfd[0] >> 5) != 1 || get_be32(bfd + 4) != st->my_discriminator || ip[7] != 254) return Rx::mismatch;
  return Rx::echo;
}

void bfdecho_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  bfdecho_state* st = st_of(dp);
  if (!st || !st->enabled) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  const bool v4 = mod->chainkind != DP_CHAIN_IPV6;
  // The counters of a version lie in the order TX, RX, mismatch, bad, so base + 1 to base + 3
  // address them: 4 + 3 = 7 is BFDECHO_V6_RX_BAD. Reordering the enum breaks this.
  const u32 base = v4 ? BFDECHO_V4_TX : BFDECHO_V6_TX;
  switch (v4 ? classify_v4(mod, st, skb) : classify_v6(mod, st, skb)) {
    case Rx::pass:
      dpmod_rcv_packet(mod, skb);
      return;
    case Rx::bad_equal:
      count(&st->packets[base + 3]);
      dpmod_rcv_packet_drop(mod, skb, v4 ? DP_DROP_CHECK_IP_SADDR_EQ_DADDR : DP_DROP_CHECK_IPV6_SADDR_EQ_DADDR);
      return;
    case Rx::bad_echo:
      count(&st->packets[base + 3]);
      dpmod_rcv_packet_drop(mod, skb, v4 ? DP_DROP_CHECK_IP_SADDR_IS_MINE : DP_DROP_IPV6_SADDR_IS_MINE);
      return;
    case Rx::mismatch:
      count(&st->packets[base + 2]);
      dpmod_rcv_packet_drop(mod, skb, DP_DROP_BFDECHO_MISMATCH);
      return;
    case Rx::echo:
      bfdecho_set_state(dp, BFDECHO_UP);
      // Needed although entering up clears the count too: when the check is already up,
      // bfdecho_set_state returns early.
      __atomic_store_n(&st->noanswer, 0u, __ATOMIC_RELAXED);
      count(&st->packets[base + 1]);
      skb_free(skb);
      return;
  }
}

// ---------------------------------------------------------------------------
// Chain events, attach and detach.

void bfdecho_ready_to_send(dpmod* mod) {
  datapipe* dp = mod->dp;
  bfdecho_state* st = st_of(dp);
  if (!st || !st->enabled) return;
  const u8 ver = version_of(mod);
  // With no version chosen yet, the first native chain to become ready is taken, even against the
  // preference.
  if (st->active == 0 && !tunnel(dp, ver)) st->active = ver;
  if (ver != st->active) return;
  // Init comes before the send because it clears the packet counters and its state goes into the
  // echo. If the check is already in init, just the echo goes out.
  bfdecho_set_state(dp, BFDECHO_INIT);
  bfdecho_send(mod);
}

// Loss of the other version's chain is ignored. `active` keeps its value, so the same version's
// next ready event starts the check again.
void bdfecho_disconnected(dpmod* mod) {
  bfdecho_state* st = st_of(mod->dp);
  if (st && st->enabled && version_of(mod) == st->active) bfdecho_set_state(mod->dp, BFDECHO_ADMIN_DOWN);
}

int bfdecho_attach(dpmod* mod) {
  bfdecho_state* st = bfdecho_state_get(mod->dp);
  if (!st) {
    dpmod_errmsg(mod, "bfdecho: no memory for state");
    return -1;
  }
  // The first module to attach resets the configuration and draws a new discriminator. The second
  // finds its sibling's pointer set and leaves both alone.
  if (!st->mod4 && !st->mod6) set_defaults(st);
  if (version_of(mod) == 4)
    st->mod4 = mod;
  else
    st->mod6 = mod;
  int rc = dpmod_register_notifier(mod, DP_EVENT_READY_TO_SEND, bfdecho_ready_to_send);
  // The first registration that fails skips the rest, and its code is returned.
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, bdfecho_disconnected);
  if (rc == 0) rc = dpmod_register_procfs(mod, "status", bfdecho_procfs_show_status);
  if (rc == 0) rc = dpmod_register_procfs_control(mod, "control", bfdecho_procfs_controlhelp, bfdecho_procfs_control);
  return rc;
}

void bfdecho_detach(dpmod* mod) {
  bfdecho_state* st = st_of(mod->dp);
  if (!st) return;
  if (version_of(mod) == 4)
    st->mod4 = nullptr;
  else
    st->mod6 = nullptr;
  // With one module left the check goes on; when the last one goes, admin down stops the timer.
  // The state itself stays with the pipe.
  if (!st->mod4 && !st->mod6) bfdecho_set_state(mod->dp, BFDECHO_ADMIN_DOWN);
}

}  // namespace

// ---------------------------------------------------------------------------
// The /proc files.

void bfdecho_procfs_show_status(void* arg, cprocfs_print_fn print, void* pctx) {
  datapipe* dp = static_cast<dpmod*>(arg)->dp;
  bfdecho_state* st = bfdecho_state_get(dp);
  if (!st) return;
  // Read once, so the "used" version and the choice of counter blocks below agree even if it
  // changes meanwhile. With 0, both attached modules show their counters.
  const u8 active = st->active;
  print(pctx, "enabled            : %s\n", st->enabled ? "yes" : "no");
  print(pctx, "state              : %s\n", bfd_ctrl_state2str(st->state));
  print(pctx, "ipversion          : %u (used %u)\n", u32(u8(st->ipversion)), u32(active));
  print(pctx, "detect_mult        : %u\n", u32(u8(st->detect_mult)));
  print(pctx, "interval           : %lu\n", (unsigned long)u32(st->interval));
  print(pctx, "\n");
  print(pctx, "module6            : %sattached\n", st->mod6 ? "" : "not ");
  if (st->mod6)
    print(pctx, "ipv6_connected     : %s%s\n", dpmodchain_get_connstatus(&dp->ipv6chain) == DP_CONN_CONNECTED ? "yes" : "no",
          dp_ip6_mode_is_tunnel(dp) ? " (tunnel)" : "");
  print(pctx, "module4            : %sattached\n", st->mod4 ? "" : "not ");
  if (st->mod4)
    print(pctx, "ipv4_connected     : %s%s\n", dpmodchain_get_connstatus(&dp->ipv4chain) == DP_CONN_CONNECTED ? "yes" : "no",
          dp_ip4_mode_is_tunnel(dp) ? " (tunnel)" : "");
  print(pctx, "\n");
  print(pctx, "my_discriminator   : %u\n", st->my_discriminator);
  print(pctx, "timer              : ");
  ctimer_show_timer_brief(&st->timer, print, pctx);
  print(pctx, "\n");
  print(pctx, "event counter      :\n");
  print(pctx, "   init            : %llu\n", (unsigned long long)read64(&st->events[BFDECHO_INIT]));
  print(pctx, "   up              : %llu\n", (unsigned long long)read64(&st->events[BFDECHO_UP]));
  print(pctx, "   down            : %llu\n", (unsigned long long)read64(&st->events[BFDECHO_DOWN]));
  print(pctx, "   admin down      : %llu\n", (unsigned long long)read64(&st->events[BFDECHO_ADMIN_DOWN]));
  print(pctx, "packet counter     :\n");
  print(pctx, "   no answer       : %u\n", __atomic_load_n(&st->noanswer, __ATOMIC_RELAXED));
  const auto n = [&](u32 i) { return (unsigned long long)read64(&st->packets[i]); };
  if (st->mod4 && active != 6) {
    print(pctx, "   IPv4 TX         : %llu\n", n(BFDECHO_V4_TX));
    print(pctx, "   IPv4 RX         : %llu\n", n(BFDECHO_V4_RX));
    print(pctx, "   IPv4 RX MISMATCH: %llu\n", n(BFDECHO_V4_RX_MISMATCH));
    print(pctx, "   IPv4 RX BAD     : %llu\n", n(BFDECHO_V4_RX_BAD));
  }
  if (st->mod6 && active != 4) {
    print(pctx, "   IPv6 TX         : %llu\n", n(BFDECHO_V6_TX));
    print(pctx, "   IPv6 RX         : %llu\n", n(BFDECHO_V6_RX));
    print(pctx, "   IPv6 RX MISMATCH: %llu\n", n(BFDECHO_V6_RX_MISMATCH));
    print(pctx, "   IPv6 RX BAD     : %llu\n", n(BFDECHO_V6_RX_BAD));
  }
}

void bfdecho_procfs_controlhelp(void*, cprocfs_print_fn print, void* pctx) {
  static const char* const kHelp[] = {
      "you can abbreviate the commands:\n",
      "   disable                 - disable module\n",
      "   enable                  - enable module\n",
      "   0                       - enable IPv6 or IPv4 check\n",
      "   4                       - enable IPv4 check\n",
      "   6                       - enable IPv6 check\n",
      "   interval [seconds]      - set transmission interval\n",
      "   mult [count]            - set detect_mult\n",
  };
  for (const char* line : kHelp) print(pctx, "%s", line);
}

int bfdecho_procfs_control(void* arg, int argc, char** argv) {
  datapipe* dp = static_cast<dpmod*>(arg)->dp;
  bfdecho_state* st = bfdecho_state_get(dp);
  if (!st || argc < 1) return -EINVAL;
  // The index is the case number in the switch below, and the loop bound is the count of entries,
  // so all three change together. The first match wins.
  static const char* const kCommands[] = {"disable", "enable", "0", "4", "6", "interval", "mult"};
  int c = -1;
  for (int i = 0; i < 7 && c < 0; i++)
    if (command_matches(argv[0], kCommands[i])) c = i;
  // A missing number reads as 0, which the cases below turn into the default. The multiplier is
  // cut to 8 bits before that test.
  const u32 n = argc > 1 ? command_number(argv[1]) : 0;
  switch (c) {
    case 0: st->enabled = 0; break;
    case 1: st->enabled = 1; break;
    case 2: st->ipversion = 0; break;
    case 3: st->ipversion = 4; break;
    case 4: st->ipversion = 6; break;
    case 5: st->interval = n ? n : 1; break;
    case 6: st->detect_mult = u8(n) ? u8(n) : 4; break;
    default:
      dp_debugmsg(dp, "%s: unsupported command '%s'", __func__, argv[0]);
      return -EBADR;
  }
  bfdecho_config_changed(dp);
  return 0;
}
