// The online check's modules "onlinecheck4" and "onlinecheck6": the probe,
// the query sweeps, the check timer with its back-off, reply matching, the
// observation of the pipe's traffic for dead-peer detection, and the offline
// decision.
//
// A probe is taken as answered only when port, identifier and source address
// all match what was last sent to that server: port and identifier come from
// the random source, so an off-path sender cannot declare the link online.
#include "ipv4/onlinecheck.h"

#include <cstring>

#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv6/ipv6_ops.h"
#include "platform/random.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

// IP protocol numbers, compared with the IPv4 protocol field and with the last IPv6 next header. 4
// and 41 are IPv4 and IPv6 carried inside another IP packet, which counted_rcv judges by the
// pipe's tunnel mode.
constexpr u8 kIcmp = 1;
constexpr u8 kIgmp = 2;
constexpr u8 kIpip = 4;
constexpr u8 kUdp = 17;
constexpr u8 kIpv6 = 41;
constexpr u8 kIcmpv6 = 58;
constexpr u16 kDnsPort = 53;

// 09 "localhost" 00, type A, class IN.
constexpr u8 kQuestion[15] = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};

int onlinecheck_attach(dpmod* mod);
void onlinecheck_detach(dpmod* mod);
void onlinecheck_snd_packet(dpmod* mod, sk_buff* skb);
void onlinecheck_rcv_packet(dpmod* mod, sk_buff* skb);

// Both tables name the same four functions, which tell the family by the instance's chainkind. No
// context memory is asked for: attach points the context at the state that both instances share.
dp_module_struct onlinecheck4_module = {
    .name = "onlinecheck4",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV4,
    .modclass = nullptr,
    .attach = onlinecheck_attach,
    .detach = onlinecheck_detach,
    .snd_packet = onlinecheck_snd_packet,
    .rcv_packet = onlinecheck_rcv_packet,
};

dp_module_struct onlinecheck6_module = {
    .name = "onlinecheck6",
    .ctxsize = 0,
    .flags = DP_MODFLAG_IPV6,
    .modclass = nullptr,
    .attach = onlinecheck_attach,
    .detach = onlinecheck_detach,
    .snd_packet = onlinecheck_snd_packet,
    .rcv_packet = onlinecheck_rcv_packet,
};

}  // namespace

// The tables sit in an unnamed namespace, so other units reach them through these pointers.
dp_module_struct* onlinecheck4_module_desc = &onlinecheck4_module;
dp_module_struct* onlinecheck6_module_desc = &onlinecheck6_module;

// ---------------------------------------------------------------------------
// Texts.

const char* onlinecheck_status2str(u32 status) {
  // Indexed by the status value, so the order of the texts has to follow the numbering of the
  // states, and the bound below has to grow with the table.
  static const char* const t[] = {"disabled", "connected", "disconnected", "online", "offline"};
  return status < 5 ? t[status] : "unknown state";
}
const char* onlinecheck_offlinemode2str(u32 mode) {
  static const char* const t[] = {"never", "always", "auto"};
  return mode < 3 ? t[mode] : "unknown offlinemode";
}
const char* onlinecheck_checkmode2str(u32 mode) {
  static const char* const t[] = {"interval", "dpd"};
  return mode < 2 ? t[mode] : "unknown checkmode";
}
const char* onlinecheck_dnsserver_mode2str(u32 mode) {
  static const char* const t[] = {"disabled", "provider", "public", "both"};
  return mode < 4 ? t[mode] : "unknown";
}

// Doubles the wait with each sweep already sent: base 5 gives 10, 20, 40 and 80 for counts 1 to 4,
// cut at ONLINECHECK_WAIT_MAX. The shift is done in 64 bits and stops at count 30, so no bit of a
// 32-bit base is lost. A base of 0 stays 0 for any count.
u32 onlinecheck_retry_wait(u32 base, u32 sentcount) {
  if (base == 0) return 0;
  if (sentcount >= 31) return ONLINECHECK_WAIT_MAX;
  const u64 w = u64(base) << sentcount;
  return w > ONLINECHECK_WAIT_MAX ? ONLINECHECK_WAIT_MAX : u32(w);
}

// ---------------------------------------------------------------------------
// State.

namespace {

// The acquire load pairs with the exchange in onlinecheck_state_get: whoever sees the pointer also
// sees the locks and defaults set up before it was published.
onlinecheck_state* st_of(datapipe* dp) { return __atomic_load_n(&dp->onlinecheck, __ATOMIC_ACQUIRE); }

// Runs when the state is created and again when an instance attaches while no other is attached.
// It writes only these settings; status, counters, callbacks and the server list stay as they are.
void set_defaults(onlinecheck_state* st) {
  st->offlinemode = onlinecheck_offlinemode_never;
  st->dnsserver4_mode = onlinecheck_use_provider_dnsserver;
  st->dnsserver6_mode = onlinecheck_use_provider_dnsserver;
  st->disconnect_when_offline = 0;
  st->timeoutbase = 5;
  st->nretry = 4;
  st->checkmode = onlinecheck_checkmode_interval;
  st->check_delay = 5;
  st->check_interval = 60;
  st->fallback_lifetime = 3600;
}

void stop_check_timer(onlinecheck_state* st) { ctimer_unsetup_internal(&st->check_timer, CTIMER_KIND_DPTIMER); }

// Takes null, so callers can pass mod4 or mod6 without knowing whether that family is attached.
bool chain_up(dpmod* mod) { return mod && dpmod_isconnected(mod); }

}  // namespace

// Creates the state on first use. Two callers may both find none and allocate; the exchange lets
// one pointer in, and the loser frees its own copy and returns the winner's, which the failed
// exchange left in `expected`. Null means out of memory.
onlinecheck_state* onlinecheck_state_get(datapipe* dp) {
  onlinecheck_state* st = st_of(dp);
  if (st) return st;
  st = static_cast<onlinecheck_state*>(dpenv_malloc0(sizeof(onlinecheck_state)));
  if (!st) return nullptr;
  spin_lock_init(&st->lock);
  spin_lock_init(&st->statelock);
  set_defaults(st);
  onlinecheck_state* expected = nullptr;
  if (!__atomic_compare_exchange_n(&dp->onlinecheck, &expected, st, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    dpenv_free(st);
    return expected;
  }
  return st;
}

// Takes no lock, so nobody else may still be using the state. The timers go first because their
// callbacks work on the state and its best server. A second call finds null and does nothing.
void dp_onlinecheck_release(datapipe* dp) {
  onlinecheck_state* st = dp->onlinecheck;
  if (!st) return;
  ctimer_free_internal(&st->check_timer, CTIMER_KIND_DPTIMER);
  ctimer_free_internal(&st->best_timer, CTIMER_KIND_DPTIMER);
  while (onlinecheck_dnsserver* s = st->servers) {
    st->servers = s->next;
    dpenv_free(s);
  }
  dpenv_free(st);
  dp->onlinecheck = nullptr;
}

// Acts only on a change, so setting the same status twice logs and reports once. The state lock is
// released before the callback runs, which lets the callback use functions that take that lock,
// such as dp_onlinecheck_reset.
void onlinecheck_set_status(datapipe* dp, u32 status) {
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  u32 old;
  {
    SpinLockBh g(&st->statelock);
    old = st->status;
    if (old == status) return;
    st->status = status;
  }
  dpenv_infomsg("%s: onlinecheck: %s => %s", dp->name ? dp->name : "", onlinecheck_status2str(old),
                onlinecheck_status2str(status));
  // The function is loaded first and its argument after it, so a setter has to store them the
  // other way round, the function last and with release, for the two to match.
  if (dp_report_cb cb = __atomic_load_n(&st->status_cb, __ATOMIC_ACQUIRE))
    cb(dp, __atomic_load_n(&st->status_arg, __ATOMIC_RELAXED), status);
}

// A pipe that never had a state reports disabled rather than an error.
int dp_onlinecheck_get_status(datapipe* dp) {
  onlinecheck_state* st = st_of(dp);
  return st ? int(u32(st->status)) : int(ONLINECHECK_STATUS_DISABLED);
}

namespace {
// Declared ahead because onlinecheck_set_timer names the timer function, which in turn calls
// onlinecheck_set_timer to schedule its next run.
void onlinecheck_timer(void* arg1, void*, void*);
}

// Zero seconds is a valid wait: dead_peer uses it to have a sweep sent at once. A failure to arm
// is only logged, and callers are not told.
void onlinecheck_set_timer(datapipe* dp, u32 secs) {
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  const int rc = dptimer_setup(&st->check_timer, 0, secs, 1, onlinecheck_timer, dp, nullptr, nullptr);
  if (rc < 0) dpenv_errmsg("%s: onlinecheck: setup timer failed (rc %d)", dp->name ? dp->name : "", rc);
}

// Brings the timer in line with mode and status, so the status has to be set before the call. In
// dpd mode the timer is left stopped: there dead_peer arms it when the traffic gives reason to.
void onlinecheck_check_timer(datapipe* dp) {
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  if (st->offlinemode == onlinecheck_offlinemode_never || st->status == ONLINECHECK_STATUS_DISCONNECTED) {
    stop_check_timer(st);
  } else if (st->checkmode == onlinecheck_checkmode_interval) {
    onlinecheck_set_timer(dp, st->check_interval);
  } else {
    stop_check_timer(st);
  }
}

// Ends a running check and starts a new idle period. Creates the state when there is none, so -1
// only means out of memory.
int dp_onlinecheck_reset(datapipe* dp) {
  onlinecheck_state* st = onlinecheck_state_get(dp);
  if (!st) return -1;
  const u32 now = ctimer_elapsedsecs();
  {
    SpinLockBh g(&st->statelock);
    st->sentcount = 0;
    st->start_check = 0;
    st->dpd_checking = 0;
    // Tells an onlinecheck_timer run that is just sending its queries that its snapshot is out of
    // date; the zeroed count alone would not show it when the count was 0 before.
    st->resets++;
    st->last_snd = now;
    // One second behind last_snd, so that dead_peer does not take the reset itself for received
    // traffic: at second 1000 the pair is 1000 and 999, a difference of -1.
    st->last_rcv = now - 1;
  }
  onlinecheck_check_timer(dp);
  return 0;
}

// Only a change to or from "never" touches status and timer; a change between "always" and "auto"
// is just stored and takes effect at the next decision in onlinecheck_no_answer.
void onlinecheck_set_offlinemode(datapipe* dp, u32 mode) {
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  const u32 old = st->offlinemode;
  if (old == mode) return;
  st->offlinemode = mode;
  if (mode == onlinecheck_offlinemode_never) {
    onlinecheck_set_status(dp, ONLINECHECK_STATUS_DISABLED);
    stop_check_timer(st);
  } else if (old == onlinecheck_offlinemode_never) {
    // Nothing was tracked while the check was off, so the starting status is worked out from the
    // chains: one connected family is enough.
    const bool up = chain_up(st->mod4) || chain_up(st->mod6);
    onlinecheck_set_status(dp, up ? ONLINECHECK_STATUS_CONNECTED : ONLINECHECK_STATUS_DISCONNECTED);
    onlinecheck_check_timer(dp);
  }
}

// The caller holds the server-list lock. The timer goes together with the choice, so that an
// expiry meant for this server cannot drop one chosen later.
void onlinecheck_reset_best_nolock(onlinecheck_state* st) {
  ctimer_unsetup_internal(&st->best_timer, CTIMER_KIND_DPTIMER);
  st->best = nullptr;
}

// ---------------------------------------------------------------------------
// UDP packets of the pipe's own services.

sk_buff* dpmod_new_udp_packet(dpmod* mod, const dp_udp_spec& spec) {
  // Makes link, IP and UDP headers with a zeroed payload. The UDP checksum is left at 0: the
  // caller fills the payload and then calls dp_udp_checksum. The lengths go into 16-bit fields, so
  // over IPv4 the payload must not exceed 65535 - 20 - 8 = 65507 bytes. Null when out of memory;
  // otherwise the packet is the caller's.
  const bool v4 = mod->chainkind != DP_CHAIN_IPV6;
  const u32 E = mod->encaplen;
  const u32 iphlen = v4 ? 20 : 40;
  const u32 ulen = 8u + spec.payload;
  // Room in front that puts the IP header at a multiple of 4 from the start of the buffer: a
  // 14-byte link header gets 2 bytes, and 2 + 14 = 16. The pull below takes the room off again, so
  // data starts at the link header.
  const u32 pad = (4 - E % 4) % 4;
  sk_buff* skb = skb_alloc(pad + E + iphlen + ulen);
  if (!skb) return nullptr;
  skb_pull(skb, pad);
  u8* p = skb->data;
  // The fields not written below rely on this: fragment bits, the IPv6 flow label, the destination
  // hardware address and both checksum fields.
  memset(p, 0, E + iphlen + ulen);
  if (mod->pkttype == DP_PKTTYPE_ETHER && E >= 14) {
    memcpy(p + 6, mod->dp->macaddr, 6);
    put_be16(p + 12, v4 ? 0x0800 : 0x86dd);
  }
  u8* ip = p + E;
  if (v4) {
    u32 r;
    get_random_bytes(&r, sizeof r);
    // Version 4 and a header of 5 words, 20 bytes without options.
    ip[0] = 0x45;
    put_be16(ip + 2, u16(20 + ulen));
    put_be16(ip + 4, u16(r));
    ip[8] = spec.ttl;
    ip[9] = 17;
    memcpy(ip + 12, spec.src, 4);
    memcpy(ip + 16, spec.dst, 4);
    // Has to come after the other header fields, since it covers them all, and while its own field
    // is still 0.
    put_be16(ip + 10, u16(~dp_csum_fold(dp_csum_partial(ip, 20, 0))));
  } else {
    put_be32(ip, 0x60000000u);
    put_be16(ip + 4, u16(ulen));
    ip[6] = 17;
    ip[7] = spec.ttl;
    memcpy(ip + 8, spec.src, 16);
    memcpy(ip + 24, spec.dst, 16);
  }
  u8* udp = ip + iphlen;
  put_be16(udp, spec.sport);
  put_be16(udp + 2, spec.dport);
  put_be16(udp + 4, u16(ulen));
  // dp_udp_header, dp_udp_checksum and send_queued find the headers through these offsets.
  skb_set_network_header(skb, int(E));
  skb_set_transport_header(skb, int(E + iphlen));
  return skb;
}

u8* dp_udp_header(sk_buff* skb) { return skb_transport_header(skb); }

// Call it once the payload is final. The length is read from the UDP header, and the addresses
// from the IP header, so both must already be filled in.
void dp_udp_checksum(sk_buff* skb) {
  const u8* ip = skb_network_header(skb);
  u8* udp = skb_transport_header(skb);
  const u32 ulen = get_be16(udp + 4);
  const bool v4 = (ip[0] >> 4) == 4;
  // The pseudo header: both addresses, 8 bytes from offset 12 in IPv4 or 32 bytes from offset 8 in
  // IPv6, then the protocol number 17 and the UDP length.
  u32 sum = v4 ? dp_csum_partial(ip + 12, 8, 0) : dp_csum_partial(ip + 8, 32, 0);
  sum += 17 + ulen;
  put_be16(udp + 6, 0);
  const u16 c = u16(~dp_csum_fold(dp_csum_partial(udp, ulen, sum)));
  // A sum that comes out as 0 is sent as 0xffff, because a 0 in this field means that no checksum
  // was made.
  put_be16(udp + 6, c ? c : 0xffff);
}

// ---------------------------------------------------------------------------
// The probe.

namespace {

// Wraps to 1 and not to 0: a count of 0 means "never" to match_reply (never asked) and to
// onlinecheck_no_answer (never answered).
void count_up(u32* c) { *c = *c == 0xffffffffu ? 1 : *c + 1; }

// Builds the query to `e` (with the server-list lock held, so the entry
// cannot go) and queues it for sending once the lock is released. 0 queued,
// 1 the instance's chain is not connected, -1 out of memory.
int build_request(datapipe* dp, dpmod* mod, onlinecheck_dnsserver* e, sk_buff_head* out) {
  if (!dpmod_isconnected(mod)) return 1;
  const bool v4 = mod->chainkind == DP_CHAIN_IPV4;
  // The IP identification is drawn third, when the packet is made.
  u32 r;
  // Each query gets a new port and identifier that overwrite the last ones, so a late answer to an
  // earlier query to the same server no longer matches.
  get_random_bytes(&r, sizeof r);
  e->port = u16(ONLINECHECK_PORT_BASE + (r & ONLINECHECK_PORT_MASK));
  get_random_bytes(&r, sizeof r);
  e->id = u16(r);
  count_up(&e->requests);

  // A local copy, because the spec holds a pointer to the address and not its value. For IPv4 the
  // destination is the last 4 bytes of the 16-byte server address.
  const be32 own = dp->snd4.ipaddr;
  const dp_udp_spec spec = {
      .src = v4 ? reinterpret_cast<const u8*>(&own) : dp->ipv6.gua,
      .dst = v4 ? e->addr + 12 : e->addr,
      .ttl = v4 ? u8(64) : READ_ONCE(dp->ipv6_hoplimit),
      .sport = e->port,
      .dport = kDnsPort,
      .payload = ONLINECHECK_DNS_LEN,
  };
  sk_buff* skb = dpmod_new_udp_packet(mod, spec);
  if (!skb) return -1;
  u8* dns = dp_udp_header(skb) + 8;
  // The DNS header: identifier, flags with only "recursion desired" set, and one question. The
  // other three counts stay 0. With the question behind it this fills 12 + 15 = 27 bytes, which
  // the payload length has to cover.
  put_be16(dns, e->id);
  put_be16(dns + 2, 0x0100);
  put_be16(dns + 4, 1);
  memcpy(dns + 12, kQuestion, sizeof kQuestion);
  dp_udp_checksum(skb);
  __skb_queue_tail(out, skb);
  return 0;
}

dpmod* mod_for(onlinecheck_state* st, const onlinecheck_dnsserver* e) {
  return onlinecheck_is_v4(e->addr) ? st->mod4 : st->mod6;
}

// 1 stands both for a family without an instance and for a chain that is not connected; the sweep
// simply does not count such a server.
int queue_request(datapipe* dp, onlinecheck_state* st, onlinecheck_dnsserver* e, sk_buff_head* out) {
  dpmod* mod = mod_for(st, e);
  return mod ? build_request(dp, mod, e, out) : 1;
}

// Sends what a sweep queued: each query enters the chain below its
// instance, as if the instance had received it from the host side.
void send_queued(onlinecheck_state* st, sk_buff_head* q) {
  while (sk_buff* skb = __skb_dequeue(q)) {
    const u8* ip = skb_network_header(skb);
    const bool v4 = (ip[0] >> 4) == 4;
    dpmod* mod = v4 ? st->mod4 : st->mod6;
    // The instance may have detached between queueing and sending, as the list lock is no longer
    // held. Its packet is then dropped here.
    if (!mod) {
      skb_free(skb);
      continue;
    }
    if (mod->debug) {
      be32 dst;
      memcpy(&dst, ip + 16, 4);
      dpmod_debugmsg(mod, "send dns query to %s", v4 ? ipaddr2str(dst) : ip6addr2str(ip + 24));
    }
    dpmod_snd_packet(mod, skb);
  }
}

// One query sweep; the number of queries sent.
int onlinecheck_send_requests(datapipe* dp, onlinecheck_state* st, bool first) {
  sk_buff_head q;
  skb_queue_head_init(&q);
  int n = 0;
  {
    SpinLockBh g(&st->lock);
    // A check opens with the server that answered before, and with that one alone. If it cannot be
    // asked, or on a retry, the choice is given up and the list is walked instead.
    if (first && st->best && queue_request(dp, st, st->best, &q) == 0) {
      n = 1;
    } else {
      onlinecheck_reset_best_nolock(st);
      for (onlinecheck_dnsserver* e = st->servers; e; e = e->next)
        if (!(first && e->fallback) && queue_request(dp, st, e, &q) == 0) n++;
      if (n == 0 || st->sentcount >= 3)
        for (onlinecheck_dnsserver* e = st->servers; e; e = e->next)
          if (queue_request(dp, st, e, &q) == 0) n++;
    }
  }
  send_queued(st, &q);
  return n;
}

// ---------------------------------------------------------------------------
// The decision.

void onlinecheck_now_offline(datapipe* dp, onlinecheck_state* st) {
  onlinecheck_set_status(dp, ONLINECHECK_STATUS_OFFLINE);
  dpmod* m4 = st->mod4;
  dpmod* m6 = st->mod6;
  // The status is reported in either case; the connection is touched only when the setting asks
  // for it and a chain is still up.
  if (!(chain_up(m4) || chain_up(m6)) || !st->disconnect_when_offline) return;
  auto fn = __atomic_load_n(&st->disconnect, __ATOMIC_ACQUIRE);
  // A function set by the owner replaces the built-in teardown below; the two are not combined.
  if (fn) {
    fn(dp, __atomic_load_n(&st->disconnect_arg, __ATOMIC_RELAXED));
    return;
  }
  if (m4) dpmodchain_disconnected(&dp->ipv4chain);
  if (m6) {
    dp_set_ipv6_pd_prefix_shared(dp, 0);
    dpmodchain_disconnected(&dp->ipv6chain);
  }
}

// Called when the retries are used up, without the state lock, because the reset takes it.
// "always" goes offline at once. "auto" does so only if a listed server has answered before, so a
// line on which DNS never worked is not declared dead. The list lock is released before the
// decision, which may call out to the owner.
void onlinecheck_no_answer(datapipe* dp, onlinecheck_state* st) {
  dp_onlinecheck_reset(dp);
  const u32 mode = st->offlinemode;
  if (mode == onlinecheck_offlinemode_always) {
    onlinecheck_now_offline(dp, st);
  } else if (mode == onlinecheck_offlinemode_auto) {
    bool answered = false;
    {
      SpinLockBh g(&st->lock);
      for (const onlinecheck_dnsserver* e = st->servers; e && !answered; e = e->next) answered = e->replies != 0;
    }
    if (answered)
      onlinecheck_now_offline(dp, st);
    else
      dp_debugmsg(dp, "onlinecheck: no answer from any dns server");
  }
}

// One step of a check: give up, or send a sweep and schedule the next step. The count and the
// reset number are noted under the lock, the queries go out without it, and the result is stored
// only if both are unchanged. The count is compared too because dead_peer can end a check without
// raising the reset number.
void onlinecheck_timer(void* arg1, void*, void*) {
  auto* dp = static_cast<datapipe*>(arg1);
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  u32 sc, gen;
  {
    SpinLockBh g(&st->statelock);
    sc = st->sentcount;
    gen = st->resets;
  }
  // sc is the number of sweeps already sent. With nretry 4 the runs at counts 0 to 4 each send
  // one, and the run that finds 5 gives up.
  if (sc > 0 && st->nretry < sc) {
    onlinecheck_no_answer(dp, st);
    return;
  }
  const int n = onlinecheck_send_requests(dp, st, sc == 0);
  const u32 base = st->timeoutbase;
  u32 wait;
  {
    SpinLockBh g(&st->statelock);
    // An answer or a reset that came in meanwhile has ended this check
    // and set the timer itself.
    if (st->resets != gen || st->sentcount != sc) return;
    if (sc == 0) {
      wait = base;
      if (n > 0) {
        // Marks the second in which the first sweep of this check went out; dead_peer reads 0 as
        // "no query sent yet".
        st->start_check = ctimer_elapsedsecs();
        st->sentcount = 1;
        st->sweeps = st->sweeps + 1;
        wait = st->check_interval;
      }
    } else {
      // With base 5 the wait after the second sweep is 10 seconds, after the third 20. When
      // nothing could be sent the count stays, so the same wait is used again and no retry is used
      // up.
      wait = onlinecheck_retry_wait(base, sc);
      if (n > 0) {
        st->sentcount = sc + 1;
        st->sweeps = st->sweeps + 1;
      }
    }
  }
  onlinecheck_set_timer(dp, wait);
}

// Runs when a fallback server's time as the chosen one is over: the next check starts again with
// the ordinary servers.
void onlinecheck_reset_best(void* arg1, void*, void*) {
  auto* dp = static_cast<datapipe*>(arg1);
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  SpinLockBh g(&st->lock);
  st->best = nullptr;
}

void onlinecheck_got_reply(datapipe* dp, onlinecheck_state* st, onlinecheck_dnsserver* e) {
  // The server-list lock is held by the caller.
  if (!st->best) {
    // The first server to answer is kept, and later answers from others only count. A fallback
    // server is kept for fallback_lifetime seconds, an ordinary one without a limit.
    st->best = e;
    if (e->fallback)
      dptimer_setup(&st->best_timer, 0, st->fallback_lifetime, 1, onlinecheck_reset_best, dp, nullptr, nullptr);
    else
      ctimer_unsetup_internal(&st->best_timer, CTIMER_KIND_DPTIMER);
  }
  count_up(&e->replies);
}

// ---------------------------------------------------------------------------
// Traffic observation.

struct l4view {
  u8 proto;
  const u8* l4;  // null when the transport header is not there
  // Bounded by the length in the IP header as well as by the bytes held, so link padding behind a
  // short packet is not counted.
  u32 l4len;
};

// The IP header at the instance's link offset and the transport header
// behind it; false when the network header is not all there.
inline __attribute__((always_inline)) bool view_v4(dpmod* mod, const sk_buff* skb, const u8** iph, l4view* v) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 20) return false;
  const u8* ip = skb->data + E;
  const u32 hl = u32(ip[0] & 0x0f) * 4;
  if ((ip[0] >> 4) != 4 || hl < 20 || skb->len < E + hl) return false;
  u32 tot = get_be16(ip + 2);
  // A packet cut short is judged by what is there. The other way round, 46 bytes behind the link
  // header with a total length of 40 give 20 transport bytes and not 26.
  if (tot > skb->len - E) tot = skb->len - E;
  *iph = ip;
  v->proto = ip[9];
  // Only the fragment at offset 0 carries the transport header; in later ones the bytes at that
  // place are payload and must not be read as ports.
  const bool first_frag = (get_be16(ip + 6) & 0x1fff) == 0;
  v->l4 = first_frag && tot > hl ? ip + hl : nullptr;
  v->l4len = v->l4 ? tot - hl : 0;
  return true;
}

inline __attribute__((always_inline)) bool view_v6(dpmod* mod, const sk_buff* skb, const u8** iph, l4view* v) {
  const u32 E = mod->encaplen;
  if (skb->len < E + 40) return false;
  const u8* ip = skb->data + E;
  if ((ip[0] >> 4) != 6) return false;
  const size_t avail = skb->len - E;
  u8 nh = 0;
  int off = ip6_skip_exthdr_from_ipv6hdr(ip, avail, &nh);
  // When the extension headers cannot be followed, the first next-header value and offset 40 are
  // used, so proto may then name an extension header.
  if (off < 0) {
    nh = ip[6];
    off = 40;
  }
  size_t limit = 40 + size_t(get_be16(ip + 4));
  if (limit > avail) limit = avail;
  *iph = ip;
  v->proto = nh;
  v->l4 = size_t(off) < limit ? ip + off : nullptr;
  v->l4len = v->l4 ? u32(limit - size_t(off)) : 0;
  return true;
}

// fe80::/10: the second byte may run from 0x80 to 0xbf, as only its top two bits are compared.
bool v6_linklocal(const u8* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
bool v6_multicast(const u8* a) { return a[0] == 0xff; }

// 0 when the ports are not there. Callers compare with fixed ports, so a later fragment is not
// excluded by port and still counts.
u16 udp_dport(const l4view& v) { return v.l4 && v.l4len >= 4 ? get_be16(v.l4 + 2) : 0; }

inline __attribute__((always_inline)) bool counted_snd(dpmod* mod, const sk_buff* skb) {
  const u8* ip;
  l4view v;
  if (mod->chainkind == DP_CHAIN_IPV6) {
    if (!view_v6(mod, skb, &ip, &v)) return false;
    if (v6_linklocal(ip + 8) || v6_linklocal(ip + 24) || v6_multicast(ip + 24)) return false;
  } else {
    if (!view_v4(mod, skb, &ip, &v)) return false;
    if (v.proto == kIcmp) {
      // A missing ICMP header gets a type that fails the test below, so only readable echo
      // requests and replies count.
      const u8 type = v.l4 ? v.l4[0] : 0xff;
      if (type != 0 && type != 8) return false;
    }
  }
  if (v.proto == kUdp) {
    const u16 d = udp_dport(v);
    if (d == 5350 || d == 5351) return false;
  }
  return true;
}

inline __attribute__((always_inline)) bool counted_rcv(dpmod* mod, const sk_buff* skb, const u8** iph,
                                                     l4view* v) {
  // Once the IP header is complete, iph and v are filled even if the result is false:
  // onlinecheck_rcv_packet still looks for an answer in them. An incomplete header leaves both
  // untouched.
  datapipe* dp = mod->dp;
  if (mod->chainkind == DP_CHAIN_IPV6) {
    if (!view_v6(mod, skb, iph, v)) return false;
    const u8* ip = *iph;
    if (v6_linklocal(ip + 24) || v6_linklocal(ip + 8) || v6_multicast(ip + 24)) return false;
    // ICMPv6 types below 128 are error messages, and these do not count as traffic from the peer.
    if (v->proto == kIcmpv6) return v->l4 && v->l4[0] >= 128;
    if (v->proto == kIpip) return !dp_ip4_mode_is_tunnel(dp);
    if (v->proto != kUdp) return true;
    return udp_dport(*v) != 5351;
  }
  if (!view_v4(mod, skb, iph, v)) return false;
  if (v->proto == kIcmp) return v->l4 && (v->l4[0] == 0 || v->l4[0] == 8);
  if (v->proto == kIpv6) return !dp_ip6_mode_is_tunnel(dp);
  if (v->proto == kIgmp || ((*iph)[16] & 0xf0) == 0xe0) return false;
  if (v->proto != kUdp) return true;
  return udp_dport(*v) != 5351;
}

// The dead-peer logic for a counted packet that the LAN side sends. The
// decision is taken under the state lock; texts, timers and the offline
// decision follow once it is released.
__attribute__((noinline)) void dead_peer(datapipe* dp, onlinecheck_state* st, u32 now) {
  // Each call picks at most one act. Idle, a send after a long enough pause opens a check. Within
  // a check, traffic received since the last send closes it, silence leads to a DNS query, and
  // unanswered queries lead to giving up.
  enum class Act { none, quiet, arm_now, answered, request, waiting, give_up, still_waiting } act = Act::none;
  bool after_query = false;
  u32 sc = 0;
  {
    SpinLockBh g(&st->statelock);
    const u32 delay = st->check_delay;
    if (!st->dpd_checking) {
      // Times are compared through the signed difference, which stays right when the 32-bit second
      // counter wraps: now 3 against 0xfffffffe gives 5, not a huge negative step.
      if (s32(now - (st->last_snd + delay)) >= 0) {
        st->sentcount = 0;
        st->start_check = 0;
        // Old traffic must not pass for an answer. A check opened at second 100 has last_rcv 99,
        // and last_snd becomes 100 after this call, so only a packet received from second 100 on
        // closes it.
        st->last_rcv = now - 1;
        st->dpd_checking = 1;
        act = Act::quiet;
      }
    } else if (st->sweeps == 0) {
      act = Act::arm_now;
    } else if (s32(st->last_rcv - st->last_snd) >= 0) {
      after_query = st->start_check != 0;
      st->sentcount = 0;
      st->dpd_checking = 0;
      st->start_check = 0;
      act = Act::answered;
    } else if (st->start_check == 0) {
      // Nothing received for the check delay since last_rcv, and no query sent yet. With last_rcv
      // 99 and a delay of 5, the first send from second 104 on asks for one. The zeroed count
      // makes the timer function open with a first sweep.
      if (s32(now - (st->last_rcv + delay)) >= 0) {
        sc = st->sentcount;
        st->sentcount = 0;
        act = Act::request;
      }
    } else if (s32(now - (st->start_check + st->timeoutbase)) < 0) {
      act = Act::waiting;
    } else if (st->nretry < st->sentcount) {
      act = Act::give_up;
    } else {
      act = Act::still_waiting;
    }
  }
  switch (act) {
    case Act::none:
      break;
    case Act::quiet:
      dp_debugmsg(dp, "onlinecheck: we didn't send a longer time");
      break;
    case Act::arm_now:
      if (dptimer_setup(&st->check_timer, CTIMER_FLAG_KEEP, 0, 1, onlinecheck_timer, dp, nullptr, nullptr) < 0)
        dpenv_errmsg("%s: onlinecheck: setup timer failed", dp->name ? dp->name : "");
      break;
    case Act::answered:
      dp_debugmsg(dp, "onlinecheck: we got answer %s", after_query ? ", after sending DNS query" : "");
      // The check has ended: its timer must not start another one.
      stop_check_timer(st);
      break;
    case Act::request:
      dp_debugmsg(dp, "onlinecheck: request for dns query (%u)", sc);
      onlinecheck_set_timer(dp, 0);
      break;
    case Act::waiting:
      dp_debugmsg(dp, "onlinecheck: waiting for dns reply");
      break;
    case Act::give_up: {
      // Takes the state lock itself, so it can only run here, after the block above has released
      // it. Its reset also clears dpd_checking; the lines below set it again, so the watch goes on
      // without waiting for another pause in sending.
      onlinecheck_no_answer(dp, st);
      SpinLockBh g(&st->statelock);
      st->sentcount = 0;
      st->dpd_checking = 1;
      st->start_check = 0;
      st->last_rcv = now - 1;
      break;
    }
    case Act::still_waiting:
      dp_debugmsg(dp, "onlinecheck: still waiting for dns reply");
      break;
  }
}

// The monotonic second, read once per jiffy: the packet paths would
// otherwise read the clock for every packet.
inline __attribute__((always_inline)) u32 packet_now(onlinecheck_state* st) {
  const u32 j = jiffies;
  // Jiffy and second share one 64-bit word, so a single load yields a pair that belongs together
  // and no lock is needed. The test for 0 keeps an unfilled cache from matching when the jiffy
  // count is 0.
  const u64 c = __atomic_load_n(&st->now_cache, __ATOMIC_RELAXED);
  if (u32(c >> 32) == j && c != 0) return u32(c);
  const u32 now = ctimer_elapsedsecs();
  __atomic_store_n(&st->now_cache, u64(j) << 32 | now, __ATOMIC_RELAXED);
  return now;
}

// UDP from port 53 on the IPv4 chain, as far as the packet holds it.
inline bool may_be_answer_v4(const dpmod* mod, const sk_buff* skb) {
  const u32 E = mod->encaplen;
  // 20 bytes of IP header and 8 of UDP at the least; with IP options the port lies further back,
  // hence the second length test. This only sorts out what cannot be an answer; match_reply does
  // the full check.
  if (skb->len < E + 28) return false;
  const u8* ip = skb->data + E;
  const u32 hl = u32(ip[0] & 0x0f) * 4;
  return ip[9] == kUdp && skb->len >= E + hl + 2 && get_be16(ip + hl) == kDnsPort;
}

// The instance's context points at the pipe's state while it is attached:
// one load on the packet paths.
onlinecheck_state* st_of(dpmod* mod) { return __atomic_load_n(reinterpret_cast<onlinecheck_state**>(&mod->ctx), __ATOMIC_ACQUIRE); }

// Watches and does not hold back: the packet goes down the chain in every case.
void onlinecheck_snd_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  onlinecheck_state* st = st_of(mod);
  if (st && st->offlinemode != onlinecheck_offlinemode_never) {
    const u32 now = packet_now(st);
    // Unwatched, a packet in the second of the last counted one changes
    // nothing (the check delay is at least a second): it is not looked at.
    // That is the common case on every packet of a LAN side that talks.
    if ((st->last_snd != now || st->dpd_checking) && counted_snd(mod, skb)) {
      // dead_peer has to run before last_snd is updated, because it measures the pause, and
      // whether an answer came, against the previous counted send.
      if (st->checkmode == onlinecheck_checkmode_dpd &&
          (st->dpd_checking || s32(now - (st->last_snd + st->check_delay)) >= 0))
        dead_peer(dp, st, now);
      // Written only when the second changes: the word is read on every
      // processor.
      if (st->last_snd != now) st->last_snd = now;
    }
  }
  dpmod_snd_packet(mod, skb);
}

// True when the packet answers the last probe sent to a listed server; the
// answer is then taken into the server's counters.
__attribute__((noinline)) bool match_reply(dpmod* mod, onlinecheck_state* st, const u8* ip, l4view v) {
  datapipe* dp = mod->dp;
  const bool v4 = mod->chainkind == DP_CHAIN_IPV4;
  if (v.proto != kUdp || !v.l4 || v.l4len < 8 + ONLINECHECK_DNS_LEN || get_be16(v.l4) != kDnsPort) return false;
  // IPv4 senders are written in the mapped form ::ffff:a.b.c.d used in the server list, so one
  // 16-byte comparison serves both families.
  u8 src[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v4) {
    const be32 own = dp->snd4.ipaddr;
    if (memcmp(ip + 16, &own, 4) != 0) return false;
    memcpy(src + 12, ip + 12, 4);
  } else {
    if (memcmp(ip + 24, dp->ipv6.gua, 16) != 0) return false;
    memcpy(src, ip + 8, 16);
  }
  const u8* udp = v.l4;
  // The UDP length bounds the message; a shorter datagram is no answer.
  const u16 ulen = get_be16(udp + 4);
  if (ulen < 8 + ONLINECHECK_DNS_LEN || ulen > v.l4len) return false;
  const u8* dns = udp + 8;
  // A response to a standard query with one question. The response code is not looked at: an error
  // answer also shows that the server can be reached.
  if ((dns[2] & 0xf8) != 0x80 || get_be16(dns + 4) != 1) return false;
  if (memcmp(dns + 12, kQuestion, sizeof kQuestion) != 0) return false;
  const u16 port = get_be16(udp + 2);
  const u16 id = get_be16(dns);
  // The list, and the port and identifier that build_request rewrites, are read under this lock,
  // and onlinecheck_got_reply needs it held.
  SpinLockBh g(&st->lock);
  for (onlinecheck_dnsserver* e = st->servers; e; e = e->next) {
    if (e->port != port || e->id != id || memcmp(e->addr, src, 16) != 0) continue;
    if (e->requests == 0) continue;  // never asked: port and id are still 0
    if (!v4 && onlinecheck_is_v4(e->addr)) continue;  // asked over IPv4 only
    onlinecheck_got_reply(dp, st, e);
    return true;
  }
  return false;
}

void onlinecheck_rcv_packet(dpmod* mod, sk_buff* skb) {
  datapipe* dp = mod->dp;
  onlinecheck_state* st = st_of(mod);
  if (!st || st->offlinemode == onlinecheck_offlinemode_never) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  const u32 now = packet_now(st);
  // In the second of the last counted packet only an answer can change
  // anything: on the IPv4 chain whatever is not UDP from port 53 passes at
  // once.
  if (st->last_rcv == now && mod->chainkind == DP_CHAIN_IPV4 && !may_be_answer_v4(mod, skb)) {
    dpmod_rcv_packet(mod, skb);
    return;
  }
  // Preset because counted_rcv leaves them alone when the IP header is incomplete; the null ip
  // then skips the search for an answer.
  const u8* ip = nullptr;
  l4view v;
  v.proto = 0;
  v.l4 = nullptr;
  v.l4len = 0;
  if (counted_rcv(mod, skb, &ip, &v) && st->last_rcv != now) st->last_rcv = now;
  // Only a datagram from port 53 can be an answer: the rest is decided here.
  if (ip && v.proto == kUdp && v.l4 && v.l4len >= 8 && get_be16(v.l4) == kDnsPort && match_reply(mod, st, ip, v)) {
    // The status is set before the reset, whose timer decision reads it. The answer belongs to the
    // pipe's own probe, so it ends here and is not passed up to the host side.
    onlinecheck_set_status(dp, ONLINECHECK_STATUS_ONLINE);
    dp_onlinecheck_reset(dp);
    skb_free(skb);
    return;
  }
  dpmod_rcv_packet(mod, skb);
}

// ---------------------------------------------------------------------------
// Attach, detach and the notifiers.

dpmod* other_of(onlinecheck_state* st, dpmod* mod) {
  return mod->chainkind == DP_CHAIN_IPV4 ? st->mod6 : st->mod4;
}

void take_over(dpmod* mod) {
  if (mod->chainkind == DP_CHAIN_IPV4)
    onlinecheck_get_provider_dnsserver_v4(mod->dp);
  else
    onlinecheck_get_provider_dnsserver_v6(mod->dp);
}

// The provider's servers are taken over for each family that comes up, but status and timer change
// only when the other family is not up already.
void onlinecheck_ready_to_send(dpmod* mod) {
  onlinecheck_state* st = st_of(mod->dp);
  if (!st) return;
  take_over(mod);
  if (chain_up(other_of(st, mod))) return;
  onlinecheck_set_status(mod->dp, ONLINECHECK_STATUS_CONNECTED);
  onlinecheck_check_timer(mod->dp);
}

void onlinecheck_got_dnsserver(dpmod* mod) {
  if (st_of(mod->dp)) take_over(mod);
}

// While the other family is still up the pipe counts as connected, and the check goes on over that
// one.
void onlinecheck_disconnected(dpmod* mod) {
  onlinecheck_state* st = st_of(mod->dp);
  if (!st || chain_up(other_of(st, mod))) return;
  onlinecheck_set_status(mod->dp, ONLINECHECK_STATUS_DISCONNECTED);
  stop_check_timer(st);
}

int onlinecheck_attach(dpmod* mod) {
  onlinecheck_state* st = onlinecheck_state_get(mod->dp);
  if (!st) {
    dpmod_errmsg(mod, "onlinecheck: no memory for state");
    return -1;
  }
  // Only the first instance sets the defaults, so the second does not undo settings made in
  // between. Settings stored before the first attach are overwritten here.
  if (!st->mod4 && !st->mod6) set_defaults(st);
  if (mod->chainkind == DP_CHAIN_IPV4)
    st->mod4 = mod;
  else
    st->mod6 = mod;
  // From here on the packet functions see the state; the release store makes the fields written
  // above visible with it.
  __atomic_store_n(reinterpret_cast<onlinecheck_state**>(&mod->ctx), st, __ATOMIC_RELEASE);
  int rc = dpmod_register_notifier(mod, DP_EVENT_DNSSERVER, onlinecheck_got_dnsserver);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_EVENT_READY_TO_SEND, onlinecheck_ready_to_send);
  if (rc == 0) rc = dpmod_register_notifier(mod, DP_EVENT_DISCONNECTED, onlinecheck_disconnected);
  if (rc == 0) rc = dpmod_register_procfs(mod, "status", onlinecheck_procfs_show_status);
  if (rc == 0)
    rc = dpmod_register_procfs_control(mod, "control", onlinecheck_procfs_controlhelp, onlinecheck_procfs_control);
  return rc;
}

void onlinecheck_detach(dpmod* mod) {
  datapipe* dp = mod->dp;
  onlinecheck_state* st = st_of(dp);
  if (!st) return;
  // The instance's memory frees its context: the state is the pipe's.
  __atomic_store_n(reinterpret_cast<onlinecheck_state**>(&mod->ctx), nullptr, __ATOMIC_RELEASE);
  if (mod->chainkind == DP_CHAIN_IPV4)
    st->mod4 = nullptr;
  else
    st->mod6 = nullptr;
  // The steps below concern what both families share, so they wait for the last instance. The
  // state itself stays with the pipe until dp_onlinecheck_release.
  if (st->mod4 || st->mod6) return;
  {
    SpinLockBh g(&st->lock);
    onlinecheck_reset_best_nolock(st);
  }
  stop_check_timer(st);
  // Ordinary and fallback servers are marked in separate calls, and one commit then covers both.
  dp_onlinecheck_dnsservers_mark_old(dp, 0, 0);
  dp_onlinecheck_dnsservers_mark_old(dp, 0, 1);
  dp_onlinecheck_dnservers_commit(dp);
}

}  // namespace
