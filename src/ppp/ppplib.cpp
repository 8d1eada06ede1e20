// The PPP library's environment and channels: start and stop, the tick,
// channel allocation, bring-up and release, alerts and results, texts.
#include "ppp/ppplib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ppp/ppplib_int.h"
#include "support/ctimer.h"

// All tables and callbacks of the library hang on this one record. It is zero before PPPLIB_init()
// and after PPPLIB_exit(), and the null table pointers are what the lookups below test.
pppenv ppplib_env;
pppglobal_t pppglobal;

// Returns null before the start and for numbers out of range, -1 included. A record that is not in
// use is returned as well, so callers that need a live channel test inuse themselves.
pppchannel* ppp_channel(int n) {
  if (!ppplib_env.channels || n < 0 || u32(n) >= ppplib_env.nchannels) return nullptr;
  return &ppplib_env.channels[n];
}

// The number -1 stands for "no interface" in a channel and gives null here, so callers can look up
// ch->iface without a test of their own.
pppinterface* ppp_interface(int n) {
  if (!ppplib_env.interfaces || n < 0 || u32(n) >= ppplib_env.ninterfaces) return nullptr;
  return &ppplib_env.interfaces[n];
}

// Null for a channel without a lower layer, which is also the state after a release, as that
// clears low. Callers test the result before they use it, and optional operations one by one.
const channel_engine* ppp_engine(const pppchannel* ch) {
  // The engine's channel object starts with its operations table.
  return ch->low ? *static_cast<const channel_engine* const*>(ch->low) : nullptr;
}

void ppp_debug(u32 level, const char* fmt, ...) {
  if (!ppplib_env.debugprint || level == 0) return;
  // Longer messages are cut at 255 characters; vsnprintf terminates the text in either case.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ppplib_env.debugprint(text);
}

void ppp_drop(sk_buff* skb) {
  if (skb) kfree_skb(skb);
}

// Builds a control packet with its header filled in and datalen bytes behind it, which the caller
// must write since they are not cleared. The length field counts the header: 6 data bytes give 10.
// GFP_ATOMIC keeps the allocation from sleeping, so it can fail, and callers have to expect null.
sk_buff* ppp_ctl_alloc(u16 protocol, u8 code, u8 id, size_t datalen) {
  // The headroom lets address, control and protocol be put in front later without a copy; 32 bytes
  // behind the packet are left as tailroom.
  sk_buff* skb = alloc_skb(unsigned(PPP_FRAME_HEADROOM + 4 + datalen + 32), GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, PPP_FRAME_HEADROOM);
  u8* p = skb_put(skb, unsigned(4 + datalen));
  memset(skb->cb, 0, sizeof skb->cb);
  p[0] = code;
  p[1] = id;
  ppp_put16(p + 2, u32(4 + datalen));
  PPP_CB(skb)->protocol = protocol;
  // After the memset both numbers would be 0, which names a real interface and channel; -1 says
  // that none is assigned yet.
  PPP_CB(skb)->iface = -1;
  PPP_CB(skb)->channel = -1;
  return skb;
}

namespace {

// The destination must hold PPP_TEXTLEN bytes. strncat appends, so the first byte is cleared
// beforehand, and it terminates even a text that was cut. Null gives an empty text.
void copy_text(char* dst, const char* src) {
  dst[0] = 0;
  if (src) strncat(dst, src, PPP_TEXTLEN - 1);
}

}  // namespace

// Alert 0 marks an empty result. A LOOPFAIL followed by the TIMEOUT of the closing link therefore
// stays LOOPFAIL, and recording opens again only after ppp_result_take().
void ppp_result_record(pppresult* r, u32 alert, u16 protocol, const char* text) {
  if (r->alert) return;  // the first failure wins
  r->alert = alert;
  r->proto = protocol;
  r->text[0] = 0;
  if (text) strncat(r->text, text, PPP_RESULTLEN - 1);
}

// Moves the result out and leaves it empty. The argument none is the protocol that the empty
// result names, PPP_LCP for a channel.
void ppp_result_take(pppresult* r, u16 none, pppresult* out) {
  *out = *r;
  r->alert = 0;
  r->proto = none;
  r->text[0] = 0;
}

namespace {

// Constructs the record in raw memory from the allocator. It must not be used on a live channel,
// since queued frames would be overwritten without being freed; ppp_channel_reset() is for that.
void channel_init_record(pppchannel* ch, int n) {
  new (ch) pppchannel{};
  ch->iface = -1;
  skb_queue_head_init(&ch->holdq);
  ppp_async_init(&ch->async);
  // The async part rests in the released state between calls; channel_up() initialises it again.
  ppp_async_release(&ch->async);
  ppp_fsm_reset(&ch->lcp, u32(n), PPP_LCP);
  ppp_fsm_reset(&ch->pap, u32(n), PPP_PAP);
  ppp_fsm_reset(&ch->chap, u32(n), PPP_CHAP);
  ch->result.proto = PPP_LCP;
  ch->peer_mru = 1500;
  ch->link.mtu = 1500;
}

void async_release(pppchannel* ch) { ppp_async_release(&ch->async); }

// The link parameters of an outgoing call from the engine and the target.
void build_linkparams(pppchannel* ch) {
  const channel_engine* e = ppp_engine(ch);
  const pppcfg_target* cfg = ch->cfg;
  ppplinkparams& l = ch->link;
  memset(&l, 0, sizeof l);
  u32 mtu = 0;
  // The engine's own payload limit goes first, then its MTU, then 1500. A 0 from either counts as
  // "not known" and moves on to the next.
  if (e && e->getpppmaxpayload) mtu = e->getpppmaxpayload(ch->low);
  if (!mtu && e && e->mtu) mtu = e->mtu(ch->low, ppp_channel_no(ch));
  l.mtu = mtu ? mtu : 1500;
  // Without a target the defaults for incoming calls apply, here and for the authentication below.
  l.header_compression = cfg ? u32(cfg->header_compression) : pppglobal.incoming_header_compression;
  l.echo_interval = 0;
  // Only 1 (always) and 2 (never) are taken over; another value, or no target, falls back to 0,
  // the automatic mode.
  l.echo_mode = cfg && (cfg->lcpecho_disconnect_mode == 1 || cfg->lcpecho_disconnect_mode == 2)
                    ? u32(cfg->lcpecho_disconnect_mode)
                    : 0;
  l.authrow = 0;
  // Async is the fallback type for an engine that is neither PPPoE nor PPPoA, and also when there
  // is no engine. That is why the async flag is set separately, from what the engine says.
  l.linktype = e && e->pppoe ? PPP_LINK_PPPOE : e && e->pppoa ? PPP_LINK_PPPOA : PPP_LINK_ASYNC;
  l.async = e && e->async ? 1 : 0;
  l.accm = e ? u32(e->initial_accm) : 0;
}

// Names and passwords are copied, not referenced, so that ppp_channel_down_internal() can wipe
// them without touching the target. Without a target they stay empty.
void build_authparams_outgoing(pppchannel* ch) {
  const pppcfg_target* cfg = ch->cfg;
  pppauthparams& a = ch->auth;
  memset(&a, 0, sizeof a);
  if (!cfg) {
    a.only_crypt = pppglobal.incoming_only_crypt;
    return;
  }
  // This is an outgoing call: a demand limited to incoming calls becomes 0, and the peer is not
  // asked to authenticate. Our own credentials are copied all the same, as the peer may ask for
  // them.
  a.remoteauth = cfg->remoteauth_only_on_incoming ? 0 : u32(cfg->remoteauth);
  a.only_crypt = u32(cfg->only_crypt_auth);
  copy_text(a.local_user, cfg->local.username);
  copy_text(a.local_passwd, cfg->local.passwd);
  copy_text(a.remote_user, cfg->remote.username);
  copy_text(a.remote_passwd, cfg->remote.passwd);
}

// The link and authentication parameters must be in place before this runs, because the open event
// at the end may send the first Configure-Request at once. A second call while LCP runs does
// nothing.
void channel_up(pppchannel* ch, bool outgoing) {
  if (ch->lcp_running) return;
  ch->lcp_running = 1;
  ch->physical_up = 1;
  ch->outgoing = outgoing ? 1 : 0;
  ch->auth_complete = 0;
  ch->linedown_done = 0;
  ch->magic_conflicts = 0;
  ch->frames_sent = 0;
  ch->frames_rcvd = 0;
  // ppp_lcp_alert() drops an alert equal to the last reported one, so an OUTGOING from LCP is not
  // passed on for this call.
  ch->lcp.report = PPPALERT_OUTGOING;
  const int n = ppp_channel_no(ch);
  ppp_fsm_reset(&ch->pap, u32(n), PPP_PAP);
  ppp_fsm_reset(&ch->chap, u32(n), PPP_CHAP);
  ppp_lcp_init(ch);
  async_release(ch);
  ppp_async_init(&ch->async);
  if (outgoing) {
    // A passive open waits for the peer's request instead of sending ours first.
    const bool passive = ch->cfg && ch->cfg->passiv_on_outgoing;
    ppp_lcp_reaction(passive ? PPPEV_PASSIVE_OPEN : PPPEV_OPEN, &ch->lcp, nullptr);
  }
}

// These alerts are kept as the reason the owner hears at the end. Others, such as FAIL or CLOSE,
// are passed on without entering the result and so cannot hide a reason found earlier.
bool is_failure_alert(u32 alert) {
  switch (alert) {
    case PPPALERT_INAUTHFAIL:
    case PPPALERT_OUTAUTHFAIL:
    case PPPALERT_CALLBACKFAIL:
    case PPPALERT_LOOPFAIL:
    case PPPALERT_CRYPTFAIL:
    case PPPALERT_CRYPTNEGFAIL:
    case PPPALERT_TIMEOUT:
    case PPPALERT_INACTIVITY:
      return true;
    default:
      return false;
  }
}

// LCP goes down first, while the lower layer can still carry a Terminate-Request. The engine is
// looked up only afterwards, because a release clears low.
void close_channel(pppchannel* ch) {
  if (ch->lcp_running) ppp_channel_down_internal(ch);
  const channel_engine* e = ppp_engine(ch);
  // After a physical down the flag is clear, so the engine is not asked to close a line it has
  // itself reported as gone.
  if (ch->physical_up && e && e->close) e->close(ch->low, ppp_channel_no(ch));
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, stop and the tick.

int PPPLIB_init(u32 nchannels, u32 ninterfaces, void* (*alloc)(int kind, size_t size),
                void (*free)(int kind, void* p), u32 (*random)(), void (*debugprint)(const char* text),
                int (*enter_critical)(), void (*leave_critical)(int token), u32 reserved) {
  // debugprint may be null, which silences ppp_debug(); the other callbacks are used without
  // further tests.
  if (!alloc || !free || !random || !enter_critical || !leave_critical) return -1;
  if (nchannels > 127 || ninterfaces > 127) return -1;  // numbers travel as signed bytes
  // Old tables would be forgotten here without being freed, so a restart needs PPPLIB_exit()
  // first.
  memset(&ppplib_env, 0, sizeof ppplib_env);
  ppplib_env.alloc = alloc;
  ppplib_env.free = free;
  ppplib_env.random = random;
  ppplib_env.debugprint = debugprint;
  ppplib_env.enter_critical = enter_critical;
  ppplib_env.leave_critical = leave_critical;
  ppplib_env.reserved = reserved;
  ppplib_env.packettrace = nullptr;
  pppglobal = pppglobal_t{};
  pppglobal.incoming_only_crypt = 1;
  pppglobal.incoming_header_compression = 1;
  // These counters live outside ppplib_env, so the memset above does not reach them.
  ppp_magic_seed = 0;
  ppp_echo_counter = 0;
  ppp_sendtick_busy = 0;

  // With no channels room for one record is still requested, which keeps the size from being zero;
  // nchannels remains 0 and the record is not used.
  void* chans = alloc(0, sizeof(pppchannel) * (nchannels ? nchannels : 1));
  if (!chans) return -1;
  ppplib_env.channels = static_cast<pppchannel*>(chans);
  ppplib_env.nchannels = nchannels;
  for (u32 i = 0; i < nchannels; ++i) {
    channel_init_record(&ppplib_env.channels[i], int(i));
    ppp_lcp_init(&ppplib_env.channels[i]);
  }
  // One block holds the interfaces and, directly behind them, one line record per channel. The
  // lines have no allocation of their own, and PPPLIB_exit() frees them together with the
  // interfaces.
  void* block = alloc(1, sizeof(pppinterface) * ninterfaces + sizeof(pppline) * (nchannels ? nchannels : 1));
  // The channel table is given back and its pointer cleared, so lookups after a failed start
  // return null.
  if (!block) {
    ppplib_env.ninterfaces = 0;
    free(0, ppplib_env.channels);
    ppplib_env.channels = nullptr;
    ppplib_env.nchannels = 0;
    return -1;
  }
  ppplib_env.interfaces = static_cast<pppinterface*>(block);
  ppplib_env.ninterfaces = ninterfaces;
  ppplib_env.lines = reinterpret_cast<pppline*>(static_cast<u8*>(block) + sizeof(pppinterface) * ninterfaces);
  for (u32 i = 0; i < nchannels; ++i) ppplib_env.lines[i] = pppline{0, u32(-1), 0, 0};
  for (u32 i = 0; i < ninterfaces; ++i) {
    new (&ppplib_env.interfaces[i]) pppinterface{};
    skb_queue_head_init(&ppplib_env.interfaces[i].sendq);
    ppp_interface_reset(&ppplib_env.interfaces[i]);
    // Set after the reset, so a new interface counts as free whatever state the reset leaves.
    ppplib_env.interfaces[i].state = PPPIF_FREE;
  }
  return 0;
}

// Frames held in queues and automata go first, while the tables that lead to them still exist.
// Owners are not called: channels still in use vanish without a disconnected callback, so they
// should be taken down beforehand.
void PPPLIB_exit() {
  if (ppplib_env.channels) {
    for (u32 i = 0; i < ppplib_env.nchannels; ++i) {
      pppchannel* ch = &ppplib_env.channels[i];
      skb_queue_purge(&ch->holdq);
      for (pppfsm* f : {&ch->lcp, &ch->pap, &ch->chap}) ppp_fsm_store(f, nullptr);
      async_release(ch);
    }
    ppplib_env.free(0, ppplib_env.channels);
  }
  if (ppplib_env.interfaces) {
    for (u32 i = 0; i < ppplib_env.ninterfaces; ++i) {
      pppinterface* ifc = &ppplib_env.interfaces[i];
      skb_queue_purge(&ifc->sendq);
      ppp_fsm_store(&ifc->ipcp.fsm, nullptr);
      ppp_fsm_store(&ifc->ipv6cp.fsm, nullptr);
    }
    ppplib_env.free(1, ppplib_env.interfaces);
  }
  // With counts and pointers at zero, a late PPPLIB_second() finds no channels or interfaces, and
  // lookups return null.
  memset(&ppplib_env, 0, sizeof ppplib_env);
}

// Count and table pointer are read again on each pass, so a loop ends if a callback from a tick
// stops the library. Channels that are not in use are ticked as well.
void PPPLIB_second() {
  for (u32 i = 0; i < ppplib_env.nchannels && ppplib_env.channels; ++i) ppp_lcp_tick(&ppplib_env.channels[i]);
  for (u32 i = 0; i < ppplib_env.ninterfaces && ppplib_env.interfaces; ++i)
    ppp_ncp_tick(&ppplib_env.interfaces[i]);
  ppp_interface_seconds();
}

// The level is stored as unsigned. ppp_debug() merely compares it with 0, so for its messages a
// negative level counts as switched on.
void PPPLIB_set_lcpdebug(int level) { ppplib_env.lcpdebug = u32(level); }
void PPPLIB_set_ncpdebug(int level) { ppplib_env.ncpdebug = u32(level); }
void PPPLIB_set_chandebug(int level) { ppplib_env.chandebug = u32(level); }

// ---------------------------------------------------------------------------
// Channels.

void ppp_channel_reset(pppchannel* ch) {
  const int n = ppp_channel_no(ch);
  ch->link = ppplinkparams{};
  ch->link.mtu = 1500;
  ch->link.header_compression = 1;
  memset(&ch->auth, 0, sizeof ch->auth);
  memset(ch->last_challenge, 0, sizeof ch->last_challenge);
  ch->auth_complete = 0;
  // Whatever the automata still store is dropped before they are reset, here and in
  // ppp_channel_release().
  for (pppfsm* f : {&ch->lcp, &ch->pap, &ch->chap}) ppp_fsm_store(f, nullptr);
  ppp_fsm_reset(&ch->lcp, u32(n), PPP_LCP);
  ppp_fsm_reset(&ch->pap, u32(n), PPP_PAP);
  ppp_fsm_reset(&ch->chap, u32(n), PPP_CHAP);
  skb_queue_purge(&ch->holdq);
  ppp_lcp_init(ch);
}

// Takes the lowest free record and returns its number, or -1 if none is free. The target is kept
// as a pointer, so it must stay valid until the channel is released.
int PPPLIB_channel_alloc(void* low, int iface, const pppcfg_target* cfg) {
  if (ppplib_env.nchannels == 0 || !ppplib_env.channels) return -1;
  pppchannel* ch = nullptr;
  for (u32 i = 0; i < ppplib_env.nchannels; ++i)
    if (!ppplib_env.channels[i].inuse) {
      ch = &ppplib_env.channels[i];
      break;
    }
  if (!ch) return -1;
  const int n = ppp_channel_no(ch);
  ch->inuse = 1;
  // Must come before the engine lookup, which reads the operations table through low.
  ch->low = low;
  const channel_engine* e = ppp_engine(ch);
  ch->speed = e && e->speed ? e->speed(low, n, cfg) : 0;
  ch->cfg = cfg;
  ppp_channel_reset(ch);
  pppinterface* ifc = ppp_interface(iface);
  // An interface number that does not exist becomes -1; the channel then works without an
  // interface. The limit of 127 in PPPLIB_init() makes the cast fit.
  ch->iface = ifc ? s8(iface) : s8(-1);
  // Only a free or closed interface moves to connecting. One that is already connected keeps its
  // state when a further channel joins.
  if (ifc && ifc->state < PPPIF_CONNECTING) ifc->state = PPPIF_CONNECTING;
  ppp_debug(ppplib_env.chandebug, "channel %d: allocated (interface %d)", n, ch->iface);
  return n;
}

// Needs a channel from PPPLIB_channel_alloc(); on one whose LCP already runs the call is ignored
// and its callbacks stay as they were.
void PPPLIB_channel_up_outgoing(int channel, pppchan_connected_fn connected, pppchan_outauthok_fn outauthok,
                                pppchan_disconnected_fn disconnected, pppchan_echoreply_fn echoreply,
                                pppchan_waitcallback_fn waitcallback) {
  pppchannel* ch = ppp_channel(channel);
  if (!ch || !ch->inuse || ch->lcp_running) return;
  ch->uptime = ctimer_elapsed(1);
  // The callbacks are stored before channel_up(), because events raised during bring-up already go
  // through them.
  ch->cb_connected = connected;
  ch->cb_outauthok = outauthok;
  ch->cb_disconnected = disconnected;
  ch->cb_echoreply = echoreply;
  ch->cb_waitcallback = waitcallback;
  build_authparams_outgoing(ch);
  build_linkparams(ch);
  channel_up(ch, true);
}

// With LCP running the link is closed through the protocol. If only the line is up, there is
// nobody to tell and the engine closes at once; if neither, nothing happens.
void PPPLIB_channel_down(int channel) {
  pppchannel* ch = ppp_channel(channel);
  if (!ch || !ch->inuse) return;
  if (ch->lcp_running) {
    ppp_channel_down_internal(ch);
  } else if (ch->physical_up) {
    const channel_engine* e = ppp_engine(ch);
    if (e && e->close) e->close(ch->low, channel);
  }
}

// Starts the close but does not clear lcp_running; that happens in ppp_lcp_alert() when LCP
// reports CLOSE, or at the release.
void ppp_channel_down_internal(pppchannel* ch) {
  if (!ch->lcp_running) return;
  const int n = ppp_channel_no(ch);
  ppplib_env.lines[n].up = 0;
  skb_queue_purge(&ch->holdq);
  ppp_lcp_reaction(PPPEV_CLOSE, &ch->lcp, nullptr);
  // Plain steps: on the reaction path these would turn into LCP events.
  ppp_lcp_action(PPPEV_DOWN, &ch->pap, nullptr);
  ppp_lcp_action(PPPEV_DOWN, &ch->chap, nullptr);
  // The credentials are not needed once the link closes. The next bring-up copies them from the
  // target again.
  memset(ch->auth.local_user, 0, PPP_TEXTLEN);
  memset(ch->auth.local_passwd, 0, PPP_TEXTLEN);
  memset(ch->auth.remote_user, 0, PPP_TEXTLEN);
  memset(ch->auth.remote_passwd, 0, PPP_TEXTLEN);
  async_release(ch);
}

// For the engine to report that the line is gone.
void PPPLIB_channel_physical_down(int channel) {
  pppchannel* ch = ppp_channel(channel);
  if (!ch || !ch->inuse) return;
  // Cleared before LCP is closed, so that the CLOSE alert on the way does not call the engine's
  // close for a line already down.
  ch->physical_up = 0;
  ppplib_env.lines[channel].up = 0;
  if (ch->lcp_running) ppp_channel_down_internal(ch);
  // Sent even if LCP was not running, so a channel that was allocated but not brought up gets the
  // event too.
  ppp_lcp_reaction(PPPEV_DOWN, &ch->lcp, nullptr);
}

// The last step of a channel's life: the owner hears the result, the
// record is free again.
void ppp_channel_release(pppchannel* ch) {
  const int n = ppp_channel_no(ch);
  const int iface = ch->iface;
  pppchan_disconnected_fn cb = ch->cb_disconnected;
  pppresult r;
  ppp_result_take(&ch->result, PPP_LCP, &r);
  ch->iface = -1;
  ch->inuse = 0;
  ch->lcp_running = 0;
  ch->low = nullptr;
  ch->speed = 0;
  ch->cfg = nullptr;
  ch->cb_connected = nullptr;
  ch->cb_outauthok = nullptr;
  ch->cb_disconnected = nullptr;
  ch->cb_echoreply = nullptr;
  ch->cb_waitcallback = nullptr;
  for (pppfsm* f : {&ch->lcp, &ch->pap, &ch->chap}) ppp_fsm_store(f, nullptr);
  ppp_fsm_reset(&ch->lcp, u32(n), PPP_LCP);
  ppp_fsm_reset(&ch->pap, u32(n), PPP_PAP);
  ppp_fsm_reset(&ch->chap, u32(n), PPP_CHAP);
  skb_queue_purge(&ch->holdq);
  async_release(ch);
  ppp_debug(ppplib_env.chandebug, "channel %d: released (%s)", n, alert2str(r.alert));
  // Called last, with the record already free: the owner may allocate again from inside the
  // callback and even get the same number. The text lies in a local variable, so it must be copied
  // if it is to outlive the call.
  if (cb) cb(n, iface, r.alert, r.proto, r.text);
}

void ppp_channel_alert(pppchannel* ch, u32 alert, u16 protocol, const char* text) {
  const int n = ppp_channel_no(ch);
  ppp_debug(ppplib_env.chandebug, "channel %d: alert %s (%s)%s%s", n, alert2str(alert), pppproto2str(protocol),
            text ? ": " : "", text ? text : "");
  // Recorded before the switch, because closing can lead to the release, which takes the result
  // and hands it to the owner.
  if (is_failure_alert(alert)) ppp_result_record(&ch->result, alert, protocol, text);
  switch (alert) {
    case PPPALERT_CLOSE:
      close_channel(ch);
      break;
    case PPPALERT_DATARDY:
    case PPPALERT_OPEN: {
      pppinterface* ifc = ppp_interface(ch->iface);
      // The line configuration is built from the negotiated MRU before the owner hears of the
      // connection. Without an interface only the callback runs.
      if (ifc) ppp_linecfg_build(ifc, ch->peer_mru);
      if (ch->cb_connected) ch->cb_connected(n, ch->iface);
      break;
    }
    case PPPALERT_OUTAUTHOK:
      if (ch->cb_outauthok) ch->cb_outauthok(n, ch->iface, text ? text : "");
      break;
    case PPPALERT_INACTIVITY:
      close_channel(ch);
      break;
    default:
      break;
  }
}

// Filters what LCP reports so that a repeated state reaches the channel once. The report field
// remembers the last state passed on.
void ppp_lcp_alert(pppchannel* ch, u32 alert, u16 protocol, const char* text) {
  u32& report = ch->lcp.report;
  if (alert == PPPALERT_CLOSE) {
    report = 0;
    // Cleared before the alert goes out: close_channel() would otherwise see LCP running and send
    // it another CLOSE.
    ch->lcp_running = 0;
    ppp_channel_alert(ch, alert, protocol, text);
    return;
  }
  if (alert == PPPALERT_DATARDY) {
    if (report == PPPALERT_OPEN) return;  // reported once
    // Remembered as OPEN although DATARDY is passed on, so a later OPEN equals the report and is
    // dropped; the connected callback does not run twice for it.
    report = PPPALERT_OPEN;
    ppp_channel_alert(ch, alert, protocol, text);
    return;
  }
  if (alert == report) return;
  // The values below 5 are the states CLOSE, INCOMING, OUTGOING, DATARDY and OPEN. A failure such
  // as TIMEOUT, 28, leaves the report as it is, so it does not make a following OPEN look new.
  if (alert < 5) report = alert;
  ppp_channel_alert(ch, alert, protocol, text);
}

// Takes over the frame: it is freed here for an unknown channel and otherwise handed to
// ppp_frame_receive(), so the caller must not touch it afterwards.
void PPPLIB_channel_inject(int channel, sk_buff* skb) {
  if (!skb) return;
  if (!ppp_channel(channel)) {
    kfree_skb(skb);
    return;
  }
  ppp_skb_cb* cb = PPP_CB(skb);
  // An activity mark left from earlier use is removed and the frame marked as received; the other
  // flags are kept.
  cb->flags = u8((cb->flags & ~PPP_SKB_ACTIVITY) | PPP_SKB_RECEIVED);
  cb->channel = s8(channel);
  cb->iface = -1;
  ppp_frame_receive(skb);
}

// ---------------------------------------------------------------------------
// Texts.

namespace {

// The array size comes from the type, so a table can grow without a change here. Gaps give the
// fallback: mode 3 of kMode6 is null and yields "?mode6", mode 7 yields "6rd tunnel".
template <size_t N>
const char* pick(const char* const (&tab)[N], u32 v, const char* other) {
  return v < N && tab[v] ? tab[v] : other;
}

// The index is the numeric state, so a new state has to go in at its own position. The same holds
// for the tables below up to kMode6.
constexpr const char* kIfStates[] = {"free", "closed", "connecting", "disconnecting", "connected", "suspended"};
constexpr const char* kFsmStates[] = {"CLOSED",  "LISTEN",  "REQ-SENT", "ACK-RCVD",
                                      "ACK-SENT", "CLOSING", "STOPPING", "OPENED"};
constexpr const char* kEvents[] = {"active open",     "passive open",     "close",
                                   "timeout",         "physical layer down", "got ConfReq (Ack)",
                                   "got ConfReq (Nak)", "got ConfReg (Rej)", "got ConfAck",
                                   "got ConfNak",     "got TermReq",      "got TermAck",
                                   "got CodeRej",     "got unknown code", "got EchoReq",
                                   "got ResetAck",    "got ResetReq",     "no more retries",
                                   "got ProtRej",     "??? NUM ???",      "internal restart"};
constexpr const char* kAlerts[] = {
    "CLOSE",     "INCOMING",  "OUTGOING",     "DATARDY",   "OPEN",         "DOCALLBACK", "WAITFORCALLBACK",
    "INAUTHFAIL", "OUTAUTHFAIL", "CALLBACKFAIL", "FAIL",     "PKGFAIL",      "TERMINATE",  "ENQUEUE",
    "INBOUND",   "OUTBOUND",  "LOOPFAIL",     "ALERT_???", "CRYPTFAIL",    "CRYPTNEGFAIL", "OUTAUTHOK",
    "ALERT_???", "ALERT_???", "ALERT_???",    "IDENT",     "SUSPEND",      "RESUME",     "INACTIVITY",
    "TIMEOUT",   "REJECTED"};
constexpr const char* kMode4[] = {"native",
                                  "4to6 static",
                                  "DS-Lite (with fallback to native)",
                                  "DS-Lite (no fallback to native)",
                                  "off",
                                  "automatic",
                                  "automatic (no fallback to native)"};
// The null entries keep later modes at their numbers; without them "lte" would not be found at 15.
constexpr const char* kMode6[] = {"off",       "6to4 tunnel",       "native", nullptr,
                                  "native (unnumbered)", "cable",   "automatic", "6rd tunnel",
                                  "6to4 tunnel (static)", "pelk",   "automatic (no fallback to native)",
                                  "static",    "native (host)",     nullptr,  nullptr,
                                  "lte"};

struct protoname {
  u16 proto;
  const char* name;
};
// Protocol numbers are too scattered for an index, so pppproto2str() searches the rows. Their
// order does not matter to it.
constexpr protoname kProtos[] = {
    {0x0000, "PPP_ANY"},      {0x0001, "PPP_PADDING"},       {0x0021, "PPP_IP"},        {0x0023, "PPP_OSI"},
    {0x0025, "PPP_XEROX"},    {0x0027, "PPP_DEC4"},          {0x0029, "PPP_APPL"},      {0x002B, "PPP_IPX"},
    {0x002D, "PPP_IPCOMPR"},  {0x002F, "PPP_IPUNCOM"},       {0x0031, "PPP_BRID"},      {0x0033, "PPP_STREAM"},
    {0x0035, "PPP_BANYAN"},   {0x0039, "PPP_APPLEDDP"},      {0x003B, "PPP_APPLSMART"}, {0x003D, "PPP_MULTILINK"},
    {0x003F, "PPP_NETBIOS"},  {0x0041, "PPP_CISCO"},         {0x0043, "PPP_ASCOM"},     {0x0045, "PPP_LBLB"},
    {0x0047, "PPP_DCA"},      {0x0049, "PPP_SDTP"},          {0x004B, "PPP_SNA2"},      {0x004D, "PPP_SNA"},
    {0x004F, "PPP_IP6COMP"},  {0x0053, "PPP_NECP"},          {0x0055, "PPP_LECP"},      {0x0057, "PPP_IPV6"},
    {0x006F, "PPP_STBRI"},    {0x0071, "PPP_oBACP"},         {0x0073, "PPP_MULTILINKPLUS"},
    {0x00FB, "PPP_LCCP"},     {0x00FD, "PPP_NCCP"},          {0x0201, "PPP_HELO"},      {0x0203, "PPP_IBM"},
    {0x0205, "PPP_DECL"},     {0x0207, "PPP_CDP"},           {0x0231, "PPP_LUXCOM"},    {0x0233, "PPP_SIGMA"},
    {0x8077, "PPP_NSCP"},     {0x8889, "PPP_SCP"},           {0xC021, "PPP_LCP"},       {0xC023, "PPP_PAP"},
    {0xC025, "PPP_LQRP"},     {0xC027, "PPP_SPAP"},          {0xC029, "PPP_CBCP"},      {0xC02B, "PPP_BACP"},
    {0xC02D, "PPP_BAP"},      {0xC089, "PPP_RECP"},          {0xC099, "PPP_CECP"},      {0xC223, "PPP_CHAP"},
    {0xC225, "PPP_NCAP"},     {0xC227, "PPP_EAP"},
};
static_assert(sizeof kProtos / sizeof kProtos[0] == 53, "53 protocol names");
// A lost comma joins two neighbouring texts without an error and shifts all that follow; the count
// catches that, though not two texts that were swapped.
static_assert(sizeof kEvents / sizeof kEvents[0] == 21, "21 event texts");
static_assert(sizeof kAlerts / sizeof kAlerts[0] == 30, "30 alert texts");

}  // namespace

// Like the functions below, this returns a constant text and never null, so the result can go
// straight into a format and must not be freed.
const char* interfacestate2str(u32 state) { return pick(kIfStates, state, "illegal state"); }
const char* fsmstate2str(u32 state) { return pick(kFsmStates, state, "unknown state"); }
const char* pppevent2str(u32 event) { return pick(kEvents, event, "??????"); }
const char* alert2str(u32 alert) { return pick(kAlerts, alert, "ALERT_???"); }
const char* PPPCFG_mode4_2str(u32 mode) { return pick(kMode4, mode, "?mode4"); }
const char* PPPCFG_mode6_2str(u32 mode) { return pick(kMode6, mode, "?mode6"); }

const char* pppproto2str(u32 protocol) {
  for (const protoname& p : kProtos)
    if (p.proto == protocol) return p.name;
  return "PPP_???";
}
