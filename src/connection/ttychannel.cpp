// The serial PPP channel. There is one: the tty in the discipline "tezppp".
//
// Three locks, always taken in this order:
// - chat_lock (bottom halves): the chat interpreter, its position, timer and
//   pending write; held while the chat writes to the tty, never while the
//   receive path runs;
// - tx_lock (bottom halves): the transmit queue and the frame being written;
// - rx_lock (interrupts): the state, the reports, the receive buffer and what
//   the receive path matches against (expect, ABORT and FATAL strings).
// The tty pointer changes under all three and may be read under any one.
// Owner functions, the PPP library and the core's driver are called with
// none held.
#include "connection/ttychannel.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "ppp/pppchannel.h"
#include "ppp/pppdp.h"
#include "ppp/ppplib.h"
#include "support/ctimer.h"
#include "support/stringlist.h"
#include "support/uhexdump.h"
#include "support/xxxmsg.h"

namespace {

// The order matters: ttychannel_set_chatscript treats everything from TTYCHAN_CHATTING upwards as
// busy.
enum : u32 {
  TTYCHAN_NOTCONFIGURED = 0,
  TTYCHAN_DISCONNECTED = 1,
  TTYCHAN_CHATTING = 2,
  TTYCHAN_CONNECTED = 3,
  TTYCHAN_DISCONNECTING = 4,
};

// The NONE values here and below are zero, which is what the static channel record starts with.
enum : int { MATCH_NONE, MATCH_ABORT, MATCH_FATAL, MATCH_EXPECT };
// When a WAIT timer runs out the script simply goes on; when an EXPECT timer does, the chat takes
// the "-" branch or ends with CHAT_TIMEOUT.
enum : int { TIMER_NONE, TIMER_WAIT, TIMER_EXPECT };

// The interpreter is waiting (for input, a timer or write room).
constexpr int CHAT_PENDING = -1;

constexpr u32 kRxBuf = 256;
// Together with CR, LF and the closing NUL this makes 256 bytes, the size of sendbuf.
constexpr u32 kSendMax = 253;
// Bit numbers in pushflags, not masks.
constexpr int kPushWanted = 0;
constexpr int kPushRunning = 1;

struct chatline {
  chatline* next;
  STRINGLIST* tokens;  // null: a line of blanks only
};

// The PPP library finds the engine in the first word of the record it is
// given as the low channel.
struct ttychannel {
  const channel_engine* engine;
  const pppttydriver* driver;
  s8 channel;  // PPP channel, -1 none
  void* owner;
  void* driver_ctx;
  channel_connected_fn connected;
  channel_failed_fn failed;
  channel_closed_fn closed;
  tty_struct* tty;
  u32 state;
  // Reading "DISCONNECTED" or "CONNECTED" clears the matching report. A pending disconnect_report
  // also blocks a new dial. eof makes reads return 0 until the discipline is opened or closed
  // again.
  u32 disconnect_report, connect_report, eof;

  // Chat (chat_lock).
  chatline* script;
  chatline* startline;  // non-null while a chat runs
  chatline* curline;
  STRINGLIST* curtoken;
  bool chat_running;
  bool chat_ended;  // the end of the running chat is decided
  u32 timeout;      // seconds, kept from run to run
  ctimer* timer;
  int timer_kind;
  // Goes to the timer callback as an argument; a callback that arrives with an older number
  // belongs to a stopped or replaced timer and does nothing.
  u32 timer_gen;
  // Points into sendbuf, not into the script, so it is valid across the blocked write.
  const char* sendpos;  // rest of a blocked chat write, null none
  char sendbuf[kSendMax + 3];

  // Matching (rx_lock).
  int expecting;
  // Points into a token of the script, so the script must not be freed while a chat runs.
  const char* expect;
  int match;
  // Points into one of the two lists below, so it dies when chat_reset frees them.
  const char* matched;  // the ABORT or FATAL string seen
  STRINGLIST* aborts;
  STRINGLIST* fatals;
  char rxbuf[kRxBuf + 1];
  u32 rxlen;

  // Encoded bytes the tty has not yet taken: all of txq plus the rest of txframe.
  atomic_t queued;
  sk_buff_head rxq;  // decoded frames for the tasklet
  unsigned long pushflags;
  // The frame being written is no longer in txq; the tty has already taken its first txpos bytes.
  sk_buff* txframe;
  u32 txpos;
  sk_buff_head txq;  // encoded frames
  tasklet_struct tasklet;
};

ttychannel chan;
DEFINE_SPINLOCK(chat_lock);
DEFINE_SPINLOCK(tx_lock);
DEFINE_SPINLOCK(rx_lock);

struct RxGuard {
  unsigned long flags;
  RxGuard() { spin_lock_irqsave(&rx_lock, flags); }
  ~RxGuard() { spin_unlock_irqrestore(&rx_lock, flags); }
  RxGuard(const RxGuard&) = delete;
  RxGuard& operator=(const RxGuard&) = delete;
};

void wake_readers() {
  tty_struct* tty = READ_ONCE(chan.tty);
  if (tty) wake_up_interruptible(&tty->read_wait);
}

// ---------------------------------------------------------------------------
// Chat script text.

void free_script(chatline** head) {
  // Advances the head before freeing, so the list is left null and a second call does nothing.
  while (chatline* l = *head) {
    *head = l->next;
    stringlist_free(&l->tokens);
    kfree(l);
  }
}

// One line [p, e): the tokens, or -1 when memory ran out.
int parse_line(const char* p, const char* e, STRINGLIST** tokens) {
  // A dash outside quotes ends a word and is a token of its own: a b-c gives "a", "b", "-", "c". A
  // quoted dash gives the same token as a bare one, and an empty pair of quotes gives an empty
  // token, the expect that waits for nothing.
  while (p < e) {
    const char c = *p;
    if (c == ' ' || c == '\t') {
      ++p;
      continue;
    }
    const char* start = p;
    size_t len;
    if (c == '-') {
      len = 1;
      ++p;
    } else if (c == '"' || c == '\'') {
      start = ++p;
      while (p < e && *p != c) p += (*p == '\\' && p + 1 < e) ? 2 : 1;
      if (p > e) p = e;
      len = size_t(p - start);
      // Without a closing quote the rest of the line becomes the token; this is logged but is no
      // error.
      if (p < e)
        ++p;
      else
        errmsg("CHAT: unterminated quote");
    } else {
      while (p < e && *p != ' ' && *p != '\t' && *p != '-') ++p;
      len = size_t(p - start);
    }
    char* tok = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!tok) {
      errmsg("chat_parseline: kmalloc(%zd) failed", ssize_t(len + 1));
      return -1;
    }
    memcpy(tok, start, len);
    tok[len] = 0;
    const int err = stringlist_append_string(tokens, tok);
    kfree(tok);
    if (err) {
      errmsg("chat_parseline: stringlist_add() failed");
      return -1;
    }
  }
  return 0;
}

// Lines end at a NUL byte; the text's end ends the last line whether or not
// a NUL precedes it. An empty line ends the script.
int parse_script(const char* text, const char* end, chatline** out) {
  chatline** tail = out;
  const char* p = text;
  // With NUL written as 0, the text A0B00C gives the lines A and B: the empty line after B stops
  // the loop and C is never read.
  while (p < end && *p) {
    // The search is bounded by end, because the last line need not have a NUL. In that case p
    // steps past end below and the loop stops.
    const char* e = static_cast<const char*>(memchr(p, 0, size_t(end - p)));
    if (!e) e = end;
    auto* l = static_cast<chatline*>(kmalloc(sizeof(chatline), GFP_KERNEL));
    if (!l) {
      errmsg("chat_parseline: kmalloc() failed");
      free_script(out);
      return -ENOMEM;
    }
    // Both fields are set before the line is linked in, so that free_script can walk the list if
    // parsing the line fails halfway.
    l->next = nullptr;
    l->tokens = nullptr;
    *tail = l;
    tail = &l->next;
    if (parse_line(p, e, &l->tokens)) {
      free_script(out);
      return -ENOMEM;
    }
    p = e + 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Matching (under rx_lock).

bool contains(const char* hay, u32 n, const char* needle) {
  // The buffer may hold received NUL bytes, hence the search by length instead of a string search.
  // An empty needle matches at once.
  const size_t m = strlen(needle);
  if (m > n) return false;
  if (!m) return true;
  return memmem(hay, n, needle, m) != nullptr;
}

const char* find_in(const STRINGLIST* l) {
  for (; l; l = l->next)
    if (contains(chan.rxbuf, chan.rxlen, l->string)) return l->string;
  return nullptr;
}

// Looks for ABORT strings, then FATAL strings, then the expect.
void check_match() {
  // Nothing is looked for while no expect waits, ABORT and FATAL strings included. The first match
  // stays until act_on_match takes it, so later input cannot replace it.
  if (!chan.expecting || chan.match != MATCH_NONE) return;
  if (const char* s = find_in(chan.aborts)) {
    chan.match = MATCH_ABORT;
    chan.matched = s;
  } else if (const char* f = find_in(chan.fatals)) {
    chan.match = MATCH_FATAL;
    chan.matched = f;
  } else if (chan.expect && contains(chan.rxbuf, chan.rxlen, chan.expect)) {
    chan.match = MATCH_EXPECT;
  }
}

void clear_rxbuf() {
  chan.rxlen = 0;
  chan.rxbuf[0] = 0;
}

// ---------------------------------------------------------------------------
// The chat interpreter (under chat_lock).

void chat_timer_cb(void* arg1, void* arg2, void* arg3);

bool timer_running() { return chan.timer_kind != TIMER_NONE; }

// The new generation number makes a callback that is already on its way, perhaps waiting for
// chat_lock, give up when it gets in.
void stop_timer() {
  if (!timer_running()) return;
  chan.timer_kind = TIMER_NONE;
  ++chan.timer_gen;
  ctimer_unsetup_internal(&chan.timer, CTIMER_KIND_DPTIMER);
}

// 0, or CHAT_NOSCRIPT when the timer could not be armed.
int arm_timer(int kind, u32 secs) {
  // The callback needs chat_lock, which the caller holds, so it cannot look at timer_kind before
  // it is set below. A failure is returned as an end code and ends the chat.
  infomsg("CHAT: set timer %lu", static_cast<unsigned long>(secs));
  const u32 gen = ++chan.timer_gen;
  if (dptimer_setup(&chan.timer, 0, secs, 1, chat_timer_cb, &chan, reinterpret_cast<void*>(uintptr_t(gen)), nullptr) < 0) {
    chan.timer_kind = TIMER_NONE;
    return CHAT_NOSCRIPT;
  }
  chan.timer_kind = kind;
  return 0;
}

bool is_dash(const STRINGLIST* t) { return t && t->string[0] == '-' && !t->string[1]; }

// Writes the chat text: CHAT_OK when all of it went, CHAT_PENDING when the
// tty took part of it, CHAT_TTYGONE on a failure.
int write_pending() {
  // Also called again by the tasklet for the rest of a blocked write. With 10 bytes left and 4
  // taken, sendpos moves on by 4 and 6 remain for the next call.
  tty_struct* tty = chan.tty;
  if (!tty) {
    infomsg("chat_send: tty gone");
    chan.sendpos = nullptr;
    return CHAT_TTYGONE;
  }
  const int len = int(strlen(chan.sendpos));
  const int n = tty->ops->write(tty, reinterpret_cast<const unsigned char*>(chan.sendpos), len);
  if (n < 0) {
    errmsg("tty driver write returns %d", n);
    chan.sendpos = nullptr;
    return CHAT_TTYGONE;
  }
  if (n >= len) {
    infomsg("CHAT: send complete");
    chan.sendpos = nullptr;
    return CHAT_OK;
  }
  // Asks the tty to call ldisc_write_wakeup once it has room; that schedules the tasklet, which
  // carries on the chat.
  set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  chan.sendpos += n;
  infomsg("CHAT: write blocks (%d bytes left)", len - n);
  return CHAT_PENDING;
}

int chat_send(const char* text) {
  infomsg("CHAT: send: \"%s\"", text);
  {
    // Old input is dropped before the write, so the next expect can match only what arrives after
    // this point.
    RxGuard g;
    clear_rxbuf();
  }
  // Text beyond kSendMax bytes is cut, which leaves room for the line end. An empty text still
  // sends CR and LF.
  size_t n = 0;
  bool lineend = true;
  for (const char* p = text; *p && n < kSendMax; ++p) {
    if (*p == '\\') {
      if (p[1] == 'c') lineend = false;
      continue;
    }
    chan.sendbuf[n++] = *p;
  }
  if (lineend) {
    chan.sendbuf[n++] = '\r';
    chan.sendbuf[n++] = '\n';
  }
  chan.sendbuf[n] = 0;
  chan.sendpos = chan.sendbuf;
  return write_pending();
}

// A missing or non-numeric argument counts as 0, which means no time limit for TIMEOUT and one
// second for WAIT.
int keyword_arg(const STRINGLIST* arg) { return arg ? atoi(arg->string) : 0; }

// The lists change under rx_lock because the receive path walks them. A keyword without an
// argument adds nothing.
void add_string(STRINGLIST** list, const STRINGLIST* arg) {
  if (!arg) return;
  RxGuard g;
  stringlist_append_string(list, arg->string);
}

// After a matched or skipped expect: sends the token after it unless that
// is "-" or missing (the rest of the line is then skipped).
int send_after(STRINGLIST* expect_token) {
  STRINGLIST* send = expect_token->next;
  if (!send || is_dash(send)) {
    chan.curtoken = nullptr;
    return CHAT_OK;
  }
  // For a line A B C D, a match of A sends B and leaves C as the next expect. The position is
  // moved before the send, so a blocked write resumes in the right place.
  chan.curtoken = send->next;
  return chat_send(send->string);
}

// Acts on a match the receive path found; CHAT_OK continues the chat.
int act_on_match() {
  int m;
  const char* s;
  {
    // The match is taken and cleared in one step, so it is acted on once. The lock is released
    // before the switch because chat_send takes rx_lock itself.
    RxGuard g;
    m = chan.match;
    s = chan.matched;
    chan.match = MATCH_NONE;
    if (m != MATCH_NONE) chan.expecting = 0;
  }
  switch (m) {
    case MATCH_ABORT:
      infomsg("CHAT: got abort: \"%s\"", s);
      chan.matched = s;
      return CHAT_ABORT;
    case MATCH_FATAL:
      infomsg("CHAT: got fatal: \"%s\"", s);
      chan.matched = s;
      return CHAT_FATAL;
    case MATCH_EXPECT:
      // A match found for an expect the chat has moved past (its line's
      // timer, a disconnect and a new dial between) answers nothing.
      if (!chan.curtoken) return CHAT_PENDING;
      infomsg("CHAT: got expected: \"%s\"", chan.curtoken->string);
      return send_after(chan.curtoken);
    default:
      return CHAT_PENDING;
  }
}

// Runs tokens until the chat waits or ends: CHAT_PENDING or the end code.
int chat_run() {
  for (;;) {
    // While a write is blocked no token may run; the tasklet finishes the write and calls this
    // again.
    if (chan.sendpos) return CHAT_PENDING;
    if (!chan.curtoken) {
      chan.curline = chan.curline ? chan.curline->next : nullptr;
      // A line of blanks only ends the script with success, just as running out of lines does.
      if (!chan.curline || !chan.curline->tokens) return CHAT_OK;
      chan.curtoken = chan.curline->tokens;
    }
    STRINGLIST* t = chan.curtoken;
    STRINGLIST* arg = t->next;
    const char* s = t->string;
    if (!strcasecmp(s, "ABORT")) {
      add_string(&chan.aborts, arg);
    } else if (!strcasecmp(s, "FATAL")) {
      add_string(&chan.fatals, arg);
    } else if (!strcasecmp(s, "CLR_ABORT")) {
      RxGuard g;
      stringlist_free(&chan.aborts);
      stringlist_free(&chan.fatals);
      // This keyword has no argument, so the next token is run in its turn, and the step at the
      // end of the loop that skips an argument is bypassed.
      chan.curtoken = arg;
      continue;
    } else if (!strcasecmp(s, "SAY")) {
      if (arg) infomsg("CHAT: SAY: %s", arg->string);
    } else if (!strcasecmp(s, "TIMEOUT")) {
      const int v = keyword_arg(arg);
      // A negative value becomes 0, which switches the expect timer off. chat_reset leaves the
      // value alone, so it also holds for the next dial.
      chan.timeout = v > 0 ? u32(v) : 0;
    } else if (!strcasecmp(s, "WAIT")) {
      {
        // Input during the wait is still collected but not matched; the next expect looks through
        // it.
        RxGuard g;
        chan.expecting = 0;
      }
      // A WAIT waits its own time whatever the TIMEOUT: with none armed
      // nothing would ever resume the chat.
      const int v = keyword_arg(arg);
      // Moved past the WAIT before the timer is armed, since the callback goes on from here.
      chan.curtoken = arg ? arg->next : nullptr;
      if (int err = arm_timer(TIMER_WAIT, v > 0 ? u32(v) : 1)) return err;
      return CHAT_PENDING;
    } else {
      // An expect and its send string. The line's first expect arms the
      // timer; later ones run under it, or under a new one when it has
      // expired (a "-" send after a timeout would else wait forever).
      if (t == chan.curline->tokens || !timer_running()) {
        // With TIMEOUT 0 any timer left from an earlier line is stopped, and the expect may wait
        // without limit.
        if (chan.timeout) {
          if (int err = arm_timer(TIMER_EXPECT, chan.timeout)) return err;
        } else {
          stop_timer();
        }
      }
      // An empty expect sends its text at once: "" ATZ waits for nothing and sends ATZ.
      if (!*s) {
        infomsg("CHAT: expect: NOTHING");
        if (!arg) {
          chan.curtoken = nullptr;
          continue;
        }
        chan.curtoken = arg->next;
        const int r = chat_send(arg->string);
        if (r != CHAT_OK) return r;
        continue;
      }
      infomsg("CHAT: expect: \"%s\"", s);
      {
        // Setting the expect and searching the buffer under one hold of the lock means that text
        // already received counts, and that no byte can slip in between unchecked.
        RxGuard g;
        chan.expect = s;
        chan.expecting = 1;
        chan.match = MATCH_NONE;
        check_match();
      }
      const int r = act_on_match();
      if (r != CHAT_OK) return r;
      continue;
    }
    // Keywords with one argument.
    chan.curtoken = arg ? arg->next : nullptr;
  }
}

// Clears the running chat (the script stays).
void chat_reset() {
  // Leaves chan.state and the TIMEOUT value alone. It takes rx_lock itself, so callers must hold
  // chat_lock but not rx_lock.
  if (timer_running()) infomsg("CHAT: timer stopped");
  stop_timer();
  chan.startline = chan.curline = nullptr;
  chan.curtoken = nullptr;
  chan.sendpos = nullptr;
  chan.chat_running = chan.chat_ended = false;
  RxGuard g;
  chan.expecting = 0;
  chan.expect = nullptr;
  chan.match = MATCH_NONE;
  chan.matched = nullptr;
  stringlist_free(&chan.aborts);
  stringlist_free(&chan.fatals);
  clear_rxbuf();
}

// Under chat_lock: marks the end of the running chat once. False when it
// already ended (or none runs).
bool claim_end(int code) {
  // A match, a timeout and a hangup can compete to end a chat. The first to get here under
  // chat_lock wins, and so the owner hears of one end per chat.
  if (code == CHAT_PENDING || !chan.chat_running || chan.chat_ended) return false;
  chan.chat_ended = true;
  return true;
}

// The end of a chat claimed by claim_end; no lock held.
void chat_done(int code) {
  // The state and reports are set first, then the chat is cleared, then readers are woken, so that
  // a woken reader finds the new state.
  bool hangup = false;
  if (code == CHAT_OK) {
    infomsg("CHAT: connect chat done");
    int n = -1;
    if (chan.connected) {
      PPPDP_guard g;
      // The owner returns the number of its PPP channel; a negative one refuses the connection and
      // hangs up the line.
      n = chan.connected(&chan, chan.owner);
    }
    RxGuard g;
    if (n < 0) {
      errmsg("chat_done: connected returns error ?");
      chan.state = TTYCHAN_DISCONNECTED;
      hangup = true;
    } else {
      chan.channel = s8(n);
      chan.state = TTYCHAN_CONNECTED;
      chan.connect_report = 1;
    }
  } else {
    errmsg("CHAT: connect chat failed: %d", code);
    if (chan.failed) {
      PPPDP_guard g;
      // Must come before chat_reset, which frees the list that the matched string lives in.
      chan.failed(&chan, chan.owner, code, (code == CHAT_ABORT || code == CHAT_FATAL) ? chan.matched : nullptr);
    }
    RxGuard g;
    chan.state = TTYCHAN_DISCONNECTED;
    chan.disconnect_report = 1;
    // After CHAT_HANGUP the tty is already going down, so it is not hung up again.
    hangup = code != CHAT_HANGUP;
  }
  tty_struct* tty;
  {
    SpinLockBh g(&chat_lock);
    chat_reset();
    tty = chan.tty;
  }
  wake_readers();
  if (hangup && tty) tty_hangup(tty);
}

// Runs `step` under chat_lock and finishes the chat when it ends.
template <typename F>
void chat_locked(F step) {
  // The end is decided under the lock but handled after it is released, because chat_done calls
  // the owner and takes chat_lock again.
  int code;
  bool end;
  {
    SpinLockBh g(&chat_lock);
    code = step();
    end = claim_end(code);
  }
  if (end) chat_done(code);
}

void chat_timer_cb(void* arg1, void* arg2, void*) {
  (void)arg1;
  const u32 gen = u32(reinterpret_cast<uintptr_t>(arg2));
  chat_locked([gen]() -> int {
    // Rejects a callback that lost a race: the timer was stopped or replaced, or the chat has
    // ended.
    if (gen != chan.timer_gen || !timer_running() || !chan.chat_running || chan.chat_ended) return CHAT_PENDING;
    const int kind = chan.timer_kind;
    // Marks the timer as expired, so that the next expect, even on the same line, arms a new one.
    chan.timer_kind = TIMER_NONE;
    infomsg("CHAT: timeout (%s)", kind == TIMER_WAIT ? "wait" : "expect");
    if (kind == TIMER_WAIT) return chat_run();
    // A match that beat the timer counts.
    const int m = act_on_match();
    if (m != CHAT_PENDING) return m == CHAT_OK ? chat_run() : m;
    int expecting;
    {
      RxGuard g;
      expecting = chan.expecting;
      // Input that arrives after the timeout must no longer match this expect.
      chan.expecting = 0;
    }
    // The timer of the line ran out while no expect waited (a write still
    // blocked): the chat goes on when the write is done.
    if (!expecting) return CHAT_PENDING;
    // For a line A - B C, a timeout on A sends B and then expects C, whereas a match of A skips
    // the rest of the line. Without a dash after A the chat ends here.
    STRINGLIST* t = chan.curtoken;
    if (!t || !is_dash(t->next)) return CHAT_TIMEOUT;
    STRINGLIST* send = t->next->next;
    if (!send) {
      // A dash with nothing after it makes the expect optional: the chat moves on to the next
      // line.
      chan.curtoken = nullptr;
      return chat_run();
    }
    chan.curtoken = send->next;
    const int r = chat_send(send->string);
    return r == CHAT_OK ? chat_run() : r;
  });
}

// Starts the chat at the first line.
int chat_start() {
  chan.startline = chan.curline = chan.script;
  // Set before the checks below, because claim_end accepts an end only for a running chat, and a
  // missing script must be reported as well.
  chan.chat_running = true;
  chan.chat_ended = false;
  if (!chan.script) return CHAT_NOSCRIPT;
  chan.curtoken = chan.script->tokens;
  if (!chan.curtoken) return CHAT_OK;
  return chat_run();
}

// ---------------------------------------------------------------------------
// Frames.

void queue_encoded(void*, sk_buff* buf) {
  // Counted before the frame is queued; the other way round, serial_push could subtract bytes that
  // were not yet added.
  atomic_add(int(buf->len), &chan.queued);
  SpinLockBh g(&tx_lock);
  __skb_queue_tail(&chan.txq, buf);
}

// Under tx_lock.
bool drop_tx_locked() {
  // The result tells whether a frame was partly or about to be written; frames merely waiting in
  // txq are dropped without being reported.
  const bool had = chan.txframe != nullptr;
  if (chan.txframe) kfree_skb(chan.txframe);
  chan.txframe = nullptr;
  chan.txpos = 0;
  __skb_queue_purge(&chan.txq);
  atomic_set(&chan.queued, 0);
  return had;
}

void serial_push() {
  if (!READ_ONCE(chan.tty)) {
    infomsg("serial_push: tty gone");
    return;
  }
  // A caller that finds another one pushing leaves this bit set and goes. The pusher tests it
  // again after giving up kPushRunning, so the request is not lost and two never write at once.
  set_bit(kPushWanted, &chan.pushflags);
  bool resume = false;
  while (test_bit(kPushWanted, &chan.pushflags)) {
    if (test_and_set_bit(kPushRunning, &chan.pushflags)) {
      infomsg("serial_push: busy");
      break;
    }
    // Cleared before the work, not after it, so that a request made during the push causes another
    // round.
    clear_bit(kPushWanted, &chan.pushflags);
    {
      SpinLockBh g(&tx_lock);
      tty_struct* tty = chan.tty;
      while (tty) {
        if (!chan.txframe) {
          chan.txframe = __skb_dequeue(&chan.txq);
          chan.txpos = 0;
          if (!chan.txframe) break;
        }
        // Set before the write, so that room appearing right after a short write still causes a
        // wakeup.
        set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
        sk_buff* f = chan.txframe;
        const int n = tty->ops->write(tty, f->data + chan.txpos, int(f->len - chan.txpos));
        // A write error drops all that is queued, not just this frame.
        if (n < 0) {
          if (drop_tx_locked()) infomsg("serial_push: flush");
          break;
        }
        if (atomic_add_return(-n, &chan.queued) < TTYCHANNEL_XMIT_RESUME) resume = true;
        chan.txpos += u32(n);
        // The tty is full: the frame stays for the next push. If 60 of 100 bytes went, txpos is 60
        // and the remaining 40 are written from there.
        if (chan.txpos < f->len) break;
        kfree_skb(f);
        chan.txframe = nullptr;
        chan.txpos = 0;
      }
    }
    clear_bit(kPushRunning, &chan.pushflags);
  }
  // Called with tx_lock released and kPushRunning cleared, because the driver may answer with a
  // new frame and so come back into this function.
  if (resume && chan.driver && chan.driver->xmit_resume) chan.driver->xmit_resume(chan.driver_ctx);
}

// Called from inside the PPP library, so the frame is only queued; the tasklet hands it to the
// driver later, outside the library's guard.
void queue_frame(void*, sk_buff* frame) {
  skb_queue_tail(&chan.rxq, frame);
  tasklet_schedule(&chan.tasklet);
}

// Tells the owner its PPP channel is gone, and forgets it.
void forget_channel() {
  int ch;
  {
    // Reading and clearing the number in one step means that a hangup and a close arriving
    // together tell the owner once.
    RxGuard g;
    ch = chan.channel;
    chan.channel = -1;
  }
  if (ch >= 0 && chan.closed) {
    PPPDP_guard g;
    chan.closed(&chan, ch);
  }
}

// Drops what waits to be sent and lets the PPP channel go.
void close_channel() {
  {
    SpinLockBh g(&tx_lock);
    drop_tx_locked();
  }
  forget_channel();
}

void serialchan_tasklet(unsigned long) {
  u32 state;
  {
    RxGuard g;
    state = chan.state;
  }
  switch (state) {
    case TTYCHAN_NOTCONFIGURED:
      errmsg("serialchan: tasklet triggered not configured");
      return;
    case TTYCHAN_DISCONNECTED:
      errmsg("serialchan: tasklet triggered while disconnected");
      return;
    case TTYCHAN_CHATTING:
      chat_locked([]() -> int {
        if (!chan.chat_running || chan.chat_ended) return CHAT_PENDING;
        // While chatting, the tasklet is run for two reasons: the tty has room again or the
        // receive path found a match. A blocked write comes first, since the chat cannot go on
        // before it is out.
        if (chan.sendpos) {
          infomsg("CHAT: try to send \"%s\"", chan.sendpos);
          const int r = write_pending();
          return r == CHAT_OK ? chat_run() : r;
        }
        const int m = act_on_match();
        return m == CHAT_OK ? chat_run() : m;
      });
      return;
    default:
      break;
  }
  while (sk_buff* f = skb_dequeue(&chan.rxq)) {
    if (chan.driver && chan.driver->receive_frame)
      chan.driver->receive_frame(chan.driver_ctx, f);
    else
      kfree_skb(f);
  }
  // ldisc_write_wakeup leaves this bit set and relies on the push being made here.
  if (test_bit(kPushWanted, &chan.pushflags)) serial_push();
  bool empty;
  {
    SpinLockBh g(&tx_lock);
    empty = !chan.txframe && skb_queue_empty(&chan.txq);
  }
  // An empty queue lets the driver send again, even if this run was caused by received frames
  // only.
  if (empty && chan.driver && chan.driver->xmit_resume) chan.driver->xmit_resume(chan.driver_ctx);
}

// ---------------------------------------------------------------------------
// The line discipline.

int ldisc_open(tty_struct* tty) {
  {
    SpinLockBh c(&chat_lock);
    // Opening the same tty again succeeds without touching anything; a second tty is refused, as
    // there is one channel.
    if (chan.tty == tty) return 0;
    if (chan.tty) return -EBUSY;
  }
  infomsg("ldisc_open");
  if (int err = knolt_ttyvcc_open()) {
    errmsg("ldisc_open failed");
    return err;
  }
  tty->receive_room = 65536;
  if (tty->driver) tty->driver->flags |= TTY_DRIVER_RESET_TERMIOS;
  // The tty pointer changes under all three locks, so that holding one is enough to read it.
  // Clearing the reports here also lets a new tty dial although the last disconnect was never
  // read.
  SpinLockBh c(&chat_lock);
  SpinLockBh t(&tx_lock);
  RxGuard g;
  chan.tty = tty;
  tty->disc_data = &chan;
  chan.state = TTYCHAN_DISCONNECTED;
  chan.connect_report = chan.disconnect_report = chan.eof = 0;
  chan.channel = -1;
  return 0;
}

void ldisc_close(tty_struct* tty) {
  if (READ_ONCE(chan.tty) != tty) {
    infomsg("ldisc_close (not attached)");
    return;
  }
  knolt_ttyvcc_close();
  u32 state;
  {
    RxGuard g;
    state = chan.state;
  }
  switch (state) {
    case TTYCHAN_CONNECTED:
    case TTYCHAN_DISCONNECTING:
      infomsg("ldisc_close: disconnect now");
      close_channel();
      break;
    case TTYCHAN_CHATTING:
      infomsg("ldisc_close: while chatting");
      // The step does nothing but supply the end code. If the chat has ended meanwhile, claim_end
      // turns it down and the owner is not told twice.
      chat_locked([]() { return int(CHAT_HANGUP); });
      break;
    case TTYCHAN_NOTCONFIGURED:
      infomsg("ldisc_close: not configured");
      break;
    default:
      infomsg("ldisc_close: disconnected");
      break;
  }
  SpinLockBh c(&chat_lock);
  // Has to come before rx_lock is taken below, because it takes that lock itself.
  chat_reset();
  SpinLockBh t(&tx_lock);
  drop_tx_locked();
  RxGuard g;
  chan.tty = nullptr;
  tty->disc_data = nullptr;
  chan.connect_report = chan.disconnect_report = chan.eof = 0;
  chan.state = TTYCHAN_DISCONNECTED;
}

int ldisc_hangup(tty_struct* tty) {
  if (READ_ONCE(chan.tty) != tty) return 0;
  u32 state;
  {
    RxGuard g;
    state = chan.state;
  }
  switch (state) {
    case TTYCHAN_NOTCONFIGURED:
      infomsg("ldisc_hangup: not configured");
      break;
    case TTYCHAN_DISCONNECTED:
      infomsg("ldisc_hangup: already disconnected");
      break;
    case TTYCHAN_CHATTING:
      infomsg("ldisc_hangup: while chatting");
      chat_locked([]() { return int(CHAT_HANGUP); });
      break;
    default: {
      infomsg("ldisc_hangup: disconnect now");
      // Lets the owner's channel go but leaves the state and the transmit queue as they are;
      // ldisc_close resets those. Input arriving in between finds no channel and is logged.
      forget_channel();
      break;
    }
  }
  return 0;
}

// Never blocks: each call returns the present state as one line. Programs wait for a change with
// poll, and reading it clears the report.
ssize_t ldisc_read(tty_struct*, file*, uptr buf, size_t nr) {
  const char* line;
  {
    RxGuard g;
    if (chan.eof) return 0;
    switch (chan.state) {
      case TTYCHAN_CHATTING:
        line = "CONNECTING\n";
        break;
      case TTYCHAN_CONNECTED:
        line = "CONNECTED\n";
        chan.connect_report = 0;
        break;
      case TTYCHAN_DISCONNECTING:
        line = "DISCONNECTING\n";
        break;
      default:
        line = "DISCONNECTED\n";
        chan.disconnect_report = 0;
        break;
    }
  }
  size_t n = strlen(line);
  // A short buffer gets the start of the line; the rest is lost, as the next read begins anew. The
  // copy is made after the lock is released because it may fault and sleep.
  if (n > nr) n = nr;
  if (copy_to_user(buf, line, n)) return -EFAULT;
  return ssize_t(n);
}

ssize_t ldisc_write(tty_struct*, file*, const unsigned char*, size_t) { return -EAGAIN; }

unsigned int ldisc_poll(tty_struct* tty, file* f, poll_table* wait) {
  poll_wait(f, &tty->read_wait, wait);
  unsigned int mask = 0;
  {
    RxGuard g;
    // A report counts only while it fits the state, so one left from a connection that has since
    // gone does not make the tty readable.
    if (chan.eof || (chan.connect_report && chan.state == TTYCHAN_CONNECTED) ||
        (chan.disconnect_report && chan.state == TTYCHAN_DISCONNECTED))
      mask |= POLLIN | POLLRDNORM;
  }
  if (tty_hung_up_p(tty)) mask |= POLLHUP;
  return mask;
}

int ldisc_ioctl(tty_struct* tty, file* f, unsigned int cmd, unsigned long arg) {
  if (cmd == TTYCHANNEL_IOC_DISCONNECT) {
    u32 state;
    {
      RxGuard g;
      chan.disconnect_report = 1;
      state = chan.state;
      // Changed under the lock, so of two callers one starts the disconnect and the other gets
      // -EALREADY.
      if (state == TTYCHAN_CONNECTED) chan.state = TTYCHAN_DISCONNECTING;
    }
    if (state == TTYCHAN_CONNECTED) {
      const int r = chan.driver && chan.driver->disconnect ? chan.driver->disconnect(chan.driver_ctx) : 0;
      // A non-zero result from the driver gives 0; zero, or a driver without the function, gives
      // -EINPROGRESS.
      return r ? 0 : -EINPROGRESS;
    }
    return state == TTYCHAN_DISCONNECTING ? -EALREADY : 0;
  }
  if (!arg) return -ENXIO;
  switch (cmd) {
    case FIONREAD:
      return put_user(u32(0), uptr{u32(arg)});
    case TCGETA:
    case TCFLSH:
    case TCGETS:
      return n_tty_ioctl_helper(tty, f, cmd, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

void ldisc_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count) {
  if (count <= 0 || !cp) return;
  bool schedule = false;
  u32 state;
  int ch;
  {
    RxGuard g;
    state = chan.state;
    ch = chan.channel;
    if (state == TTYCHAN_CHATTING) {
      // Two hex digits per byte and the closing NUL; a longer batch is cut to kRxBuf bytes for the
      // log only.
      char dump[2 * kRxBuf + 1];
      uhexdump_raw(dump, sizeof dump, cp, size_t(count) > kRxBuf ? kRxBuf : size_t(count));
      infomsg("CHAT: got \n%s", dump);
      // A match ends the batch: what follows it belongs to no expect.
      for (int i = 0; i < count && !schedule; ++i) {
        // A full buffer keeps its newer 128 bytes. The window thus never shrinks below that, and a
        // string of up to 129 bytes is found even across a trim.
        if (chan.rxlen >= kRxBuf) {
          memmove(chan.rxbuf, chan.rxbuf + kRxBuf / 2, kRxBuf / 2);
          chan.rxlen = kRxBuf / 2;
        }
        chan.rxbuf[chan.rxlen++] = char(cp[i]);
        chan.rxbuf[chan.rxlen] = 0;
        check_match();
        schedule = chan.match != MATCH_NONE;
      }
    }
  }
  if (state == TTYCHAN_CONNECTED || state == TTYCHAN_DISCONNECTING) {
    if (ch < 0) {
      errmsg("ttychannel: got input on closed channel (%d bytes)", count);
    } else {
      int from = 0;
      // All bytes up to the last faulty one are dropped. With faults at 3 and 7 in a batch of 20,
      // from is 8: the library is told of an error and then gets the last 12 bytes. Without flags
      // the whole batch is taken as good.
      if (fp) {
        int last = -1;
        for (int i = 0; i < count; ++i)
          if (fp[i] != TTY_NORMAL) last = i;
        if (last >= 0) from = last + 1;
      }
      PPPDP_guard g;
      if (from) {
        errmsg("ttychannel: input error (offset %d)", from - 1);
        PPPLIB_async_inject_error(ch);
      }
      if (from < count) PPPLIB_async_inject_bytes(ch, cp + from, count - from, queue_frame, &chan);
    }
  }
  // The chat is continued from the tasklet, because the interpreter needs chat_lock, which must
  // not be taken in the receive path.
  if (schedule) tasklet_schedule(&chan.tasklet);
  tty_unthrottle(tty);
}

void ldisc_write_wakeup(tty_struct* tty) {
  clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
  // Serves both the chat and the frames: the tasklet looks at the state to tell which write was
  // waiting.
  set_bit(kPushWanted, &chan.pushflags);
  tasklet_schedule(&chan.tasklet);
}

tty_ldisc_ops tezppp_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "tezppp",
    .num = N_TEZPPP,
    .flags = 0,
    .open = ldisc_open,
    .close = ldisc_close,
    .flush_buffer = nullptr,
    .read = ldisc_read,
    .write = ldisc_write,
    .ioctl = ldisc_ioctl,
    .poll = ldisc_poll,
    .hangup = ldisc_hangup,
    .receive_buf = ldisc_receive_buf,
    .write_wakeup = ldisc_write_wakeup,
    .owner = nullptr,
    .refcount = 0,
};

// ---------------------------------------------------------------------------
// The channel engine.

void ttychannel_close_ch() {
  u32 state;
  {
    RxGuard g;
    state = chan.state;
  }
  // Done before the state is reset, so the owner's closed callback comes first. A chat that is
  // still running is dropped without its failed callback.
  if (state == TTYCHAN_CONNECTED || state == TTYCHAN_DISCONNECTING) close_channel();
  tty_struct* tty;
  {
    SpinLockBh c(&chat_lock);
    chat_reset();
    tty = chan.tty;
    RxGuard g;
    chan.state = TTYCHAN_DISCONNECTED;
    // A new dial is refused until a reader has seen this disconnect or the tty is attached anew.
    chan.disconnect_report = 1;
  }
  wake_readers();
  if (tty) tty_hangup(tty);
}

int engine_init(void* param) {
  chan.driver = static_cast<const pppttydriver*>(param);
  RxGuard g;
  chan.state = TTYCHAN_NOTCONFIGURED;
  return 0;
}
void engine_exit() {}
// Runs the tasklet's work directly in the caller's context.
void engine_poll() { serialchan_tasklet(0); }
u32 engine_prio(void*, int) { return 0; }
u32 engine_mtu(void*, int) { return 1500; }
u32 engine_speed(void*, int, const pppcfg_target*) { return 400000; }

int engine_send(void*, int, sk_buff* skb) {
  if (READ_ONCE(chan.tty) && chan.driver && chan.driver->xmit_frame) return chan.driver->xmit_frame(chan.driver_ctx, skb);
  // The buffer is used up either way: it goes to the driver, or is freed here when there is no tty
  // or driver to take it.
  kfree_skb(skb);
  return -1;
}

void engine_close(void*, int) { ttychannel_close_ch(); }

void* ttychannel_connect(const char*, const char*, uintptr_t driver_ctx, void* owner, channel_connected_fn connected,
                         channel_failed_fn failed, channel_closed_fn closed) {
  infomsg("ttychannel_connect: start");
  int code;
  bool end, timer;
  {
    SpinLockBh c(&chat_lock);
    {
      RxGuard g;
      if (!chan.tty) {
        errmsg("ttychannel_connect: tty gone");
        return nullptr;
      }
      // The last disconnect has not been read yet; a read of "DISCONNECTED" clears this.
      if (chan.disconnect_report) {
        errmsg("ttychannel_connect: hangup not complete");
        return nullptr;
      }
      chan.owner = owner;
      chan.driver_ctx = reinterpret_cast<void*>(driver_ctx);
      chan.connected = connected;
      chan.failed = failed;
      chan.closed = closed;
      // Set before the chat starts, so that an answer to the first send is already matched and not
      // thrown away.
      chan.state = TTYCHAN_CHATTING;
    }
    code = chat_start();
    end = claim_end(code);
    timer = timer_running();
  }
  // The chat can finish within this call, so the connected or failed callback may run before the
  // caller has the returned handle. Otherwise the timer or the tasklet carries it on.
  if (end) {
    chat_done(code);
    if (code != CHAT_OK) {
      errmsg("ttychannel_connect: failed");
      return nullptr;
    }
  } else {
    infomsg("ttychannel_connect: in progress (%d)", timer ? 1 : 0);
  }
  return &chan;
}

}  // namespace

// The entries are positional, so their order must follow the declaration of channel_engine.
channel_engine ttychannel_engine = {
    "tty",        engine_init,  engine_exit,       engine_poll, engine_prio, engine_mtu, engine_speed,
    engine_send,  engine_close, engine_close,      ttychannel_connect,
    0,            0,            0,                 1,           0,           {0, 0, 0, 0},
    nullptr,      nullptr,      nullptr,           nullptr,     nullptr,     0,
};

int ttychannel_register_ldisc() {
  chan.engine = &ttychannel_engine;
  skb_queue_head_init(&chan.rxq);
  skb_queue_head_init(&chan.txq);
  // Zero is a valid channel number, so the zeroed record would otherwise look connected. All of
  // this is set up before registering, since a tty may be attached right after it.
  chan.channel = -1;
  tasklet_init(&chan.tasklet, serialchan_tasklet, 0);
  if (tty_register_ldisc(N_TEZPPP, &tezppp_ldisc)) {
    errmsg("tty_register_ldisc(%d) failed", N_TEZPPP);
    return -1;
  }
  infomsg("ttychannel: ldisc %d registered", N_TEZPPP);
  return 0;
}

void ttychannel_unregister_ldisc() {
  // The discipline goes first, so that the tty cannot schedule the tasklet again once it is
  // killed. After that nothing from the tasklet can use the script and queues freed below.
  tty_unregister_ldisc(N_TEZPPP);
  tasklet_kill(&chan.tasklet);
  {
    SpinLockBh c(&chat_lock);
    chat_reset();
    free_script(&chan.script);
  }
  // Freed with no lock held, since the timer's callback takes chat_lock.
  ctimer_free_internal(&chan.timer, CTIMER_KIND_DPTIMER);
  {
    SpinLockBh t(&tx_lock);
    drop_tx_locked();
  }
  skb_queue_purge(&chan.rxq);
  RxGuard g;
  chan.state = TTYCHAN_NOTCONFIGURED;
  infomsg("ttychannel: ldisc %d unregistered", N_TEZPPP);
}

int ttychannel_xmit(void* driver_ctx, sk_buff* skb) {
  const int ch = READ_ONCE(chan.channel);
  // Returns -1 without a channel, 1 when the queue is full and 0 when the frame was taken. In the
  // first case the buffer is not touched.
  if (ch < 0) return -1;
  bool busy;
  {
    SpinLockBh g(&tx_lock);
    // The limit applies only when something is already waiting, so a frame larger than the limit
    // still goes out on an idle line.
    busy = (chan.txframe || !skb_queue_empty(&chan.txq)) &&
           atomic_read(&chan.queued) + int(skb->len) >= TTYCHANNEL_XMIT_STOP;
  }
  if (busy) {
    if (chan.driver && chan.driver->xmit_suspend) chan.driver->xmit_suspend(driver_ctx, skb);
    return 1;
  }
  {
    PPPDP_guard g;
    PPPLIB_async_encode(ch, skb, queue_encoded, &chan);
  }
  // Called after the guard is released; the encoder has by then put its output into txq through
  // queue_encoded.
  serial_push();
  return 0;
}

int ttychannel_receive(void* driver_ctx, sk_buff* skb) {
  const int ch = READ_ONCE(chan.channel);
  // The context must be that of the current dial, so a frame from an earlier one is freed instead
  // of injected.
  if (driver_ctx == chan.driver_ctx && ch >= 0) {
    PPPDP_guard g;
    PPPLIB_channel_inject(ch, skb);
    return 0;
  }
  kfree_skb(skb);
  return -1;
}

int ttychannel_set_chatscript(const char* start, const char* end) {
  {
    RxGuard g;
    // An early answer that saves the parsing. It is tested again below, because parsing allocates
    // memory that may sleep and so cannot run under the locks.
    if (chan.state >= TTYCHAN_CHATTING) return -EBUSY;
  }
  chatline* script = nullptr;
  const bool given = start && end && end > start;
  const int err = given ? parse_script(start, end, &script) : 0;
  chatline* old;
  bool busy;
  {
    SpinLockBh c(&chat_lock);
    RxGuard g;
    // A dial may have started meanwhile; its script stays.
    busy = chan.state >= TTYCHAN_CHATTING;
    if (busy) {
      // Whichever script is not in use ends up in old and is freed after the locks are released.
      old = script;
    } else {
      old = chan.script;
      chan.script = script;
      // An empty or unparsable script still replaces the old one, by none, and leaves the channel
      // not configured.
      chan.state = given && !err ? TTYCHAN_DISCONNECTED : TTYCHAN_NOTCONFIGURED;
    }
  }
  free_script(&old);
  return busy ? -EBUSY : err;
}

void ttychannel_nolt_gone() {
  tty_struct* tty;
  {
    RxGuard g;
    tty = chan.tty;
    // Readers get end of file from now on, even before the hangup has taken effect.
    if (tty) chan.eof = 1;
  }
  if (tty) tty_hangup(tty);
}
