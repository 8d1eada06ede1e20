// The serial channel against a scripted modem on an in-memory tty, on the
// virtual clock: chat scripts, the state lines the daemon reads, ioctls,
// and PPP frames in async HDLC framing with the sender's flow control.
#include "connection/ttychannel.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/knolt.h"
#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "platform/wait.h"
#include "ppp/pppchannel.h"
#include "ppp/pppdp.h"
#include "ppp/ppplib_int.h"
#include "support/ctimer_testing.h"

namespace {

using Bytes = std::vector<u8>;

struct Owner {
  std::vector<std::string> events;
  bool alloc = true;  // connected allocates a PPP channel, else answers -1
  int channel = -1;
};
Owner owner;

int o_connected(void* low, void*) {
  owner.events.push_back("connected");
  if (!owner.alloc) return -1;
  owner.channel = PPPLIB_channel_alloc(low, -1, nullptr);
  if (owner.channel >= 0)
    PPPLIB_channel_up_outgoing(owner.channel, [](int, int) {}, [](int, int, const char*) {},
                               [](int, int, u32, u16, const char*) {}, [](int, int) {}, nullptr);
  return owner.channel;
}
void o_failed(void*, void*, int code, const char* s) {
  owner.events.push_back("failed " + std::to_string(code) + " " + (s ? s : "(null)"));
}
void o_closed(void*, int ch) { owner.events.push_back("closed " + std::to_string(ch)); }

struct Driver {
  int suspends = 0, resumes = 0, disconnects = 0, disconnect_result = 0;
  std::vector<Bytes> received;
  std::vector<sk_buff*> held;  // frames the channel refused (result 1)
};
Driver drv;
int kCtx;  // the driver context given at connect

const pppttydriver kDriver = {
    [](void*, sk_buff* skb) {
      kfree_skb(skb);
      return 0;
    },
    [](void* ctx, sk_buff*) {
      EXPECT_EQ(ctx, &kCtx);
      drv.suspends++;
    },
    [](void*) { drv.resumes++; },
    [](void* ctx, sk_buff* skb) {
      EXPECT_EQ(ctx, &kCtx);
      drv.received.emplace_back(skb->data, skb->data + skb->len);
      kfree_skb(skb);
    },
    [](void*) {
      drv.disconnects++;
      return drv.disconnect_result;
    },
};

// The modem's side of the tty: what the channel wrote, kept across
// hang-ups, and the room the driver offers.
struct Wire {
  std::string out;
  long room = 1L << 30;
};
Wire wire;
const tty_operations kWireOps = {
    [](tty_struct*, const unsigned char* b, int n) {
      const int k = int(n < wire.room ? n : wire.room);
      wire.out.append(reinterpret_cast<const char*>(b), size_t(k));
      wire.room -= k;
      return k;
    },
    [](tty_struct*) { return int(wire.room > 65536 ? 65536 : wire.room); },
    nullptr, nullptr, nullptr, nullptr, nullptr,
};
tty_driver wire_driver = {"wire", "ttyUSB", 0, &kWireOps};

// Script lines joined by NUL bytes, each line closed by its NUL.
std::string script(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) {
    s += l;
    s += '\0';
  }
  return s;
}

// The default dial of a mobile modem.
const std::string kDefault = script({
    "ABORT BUSY",
    "ABORT 'NO CARRIER'",
    "ABORT ERROR",
    "TIMEOUT 20",
    "'' 'AT+CGDCONT=1,\"IP\",\"internet\"'",
    "OK 'ATDT*99#'",
    "CONNECT",
    "WAIT 2",
});

class TtyChannelTest : public ctimer_testing::WheelTest {
 protected:
  const channel_engine& e = ttychannel_engine;
  tty_struct* tty_ = nullptr;
  uptr arg_;
  platform::UserSpace us_;
  platform::UserSpaceScope* scope_ = nullptr;
  void* low_ = nullptr;

  void SetUp() override {
    WheelTest::SetUp();
    owner = {};
    drv.suspends = drv.resumes = drv.disconnects = drv.disconnect_result = 0;
    drv.received.clear();
    ASSERT_EQ(PPPDP_init(4, nullptr, &pppdpenv), 0);
    ASSERT_EQ(ttychannel_register_ldisc(), 0);
    // The discipline's open attaches the core's tty slot: one is designated.
    knolt_vcc_table_init();
    {
      MutexGuard g(&knolt_vcc_mutex);
      ASSERT_EQ(knolt_vcc_alloc("tty", 12, 0, 0), 0);
      knolt.tty_vcc = &knolt.vccs[0];
    }
    ASSERT_EQ(e.init(const_cast<pppttydriver*>(&kDriver)), 0);
    wire = {};
    tty_ = platform::tty_create("ttyUSB0", &wire_driver, nullptr);
    arg_ = uptr{us_.map_anywhere(64)};
    scope_ = new platform::UserSpaceScope(&us_);
  }
  void TearDown() override {
    for (sk_buff* s : drv.held) kfree_skb(s);
    drv.held.clear();
    if (tty_) platform::tty_free(tty_);
    platform::run_pending();
    delete scope_;
    e.exit();
    ttychannel_set_chatscript(nullptr, nullptr);
    ttychannel_unregister_ldisc();
    {
      MutexGuard g(&knolt_vcc_mutex);
      knolt_vcc_free(&knolt.vccs[0]);
    }
    knolt_vcc_table_exit();
    PPPDP_exit();
    WheelTest::TearDown();
  }

  int setd(int disc) {
    u8 b[4];
    put_be32(b, u32(disc));
    us_.poke(arg_, b, 4);
    return platform::tty_ioctl(tty_, nullptr, TIOCSETD, arg_.addr);
  }
  void open_discipline() { ASSERT_EQ(setd(N_TEZPPP), 0); }
  int set_script(const std::string& s) { return ttychannel_set_chatscript(s.data(), s.data() + s.size()); }
  void* connect() {
    low_ = e.connect("", "", reinterpret_cast<uintptr_t>(&kCtx), &owner, o_connected, o_failed, o_closed);
    platform::run_pending();
    return low_;
  }
  // What the modem was sent since the last call.
  std::string sent() { return std::exchange(wire.out, std::string()); }
  void modem(const std::string& text, const char* flags = nullptr) {
    platform::tty_receive(tty_, reinterpret_cast<const u8*>(text.data()), flags, int(text.size()));
    platform::run_pending();
  }
  void advance(u64 ms) {
    platform::advance(ms);
    platform::run_pending();
  }
  std::string read_line() {
    const ssize_t n = platform::tty_read(tty_, nullptr, arg_, 64);
    if (n < 0) return "error " + std::to_string(n);
    std::string s(size_t(n), 0);
    us_.peek(arg_, s.data(), u32(n));
    return s;
  }
  unsigned poll() { return platform::tty_poll(tty_, nullptr, nullptr); }
  int ldisc_ioctl(unsigned cmd, unsigned long arg) { return tty_->ldisc->ops->ioctl(tty_, nullptr, cmd, arg); }

  // Dials the default script through to CONNECTED.
  void dial_default() {
    open_discipline();
    ASSERT_EQ(set_script(kDefault), 0);
    ASSERT_NE(connect(), nullptr);
    EXPECT_EQ(sent(), "AT+CGDCONT=1,\"IP\",\"internet\"\r\n");
    modem("\r\nOK\r\n");
    EXPECT_EQ(sent(), "ATDT*99#\r\n");
    modem("\r\nCONNECT 150000000\r\n");
    advance(2000);
    ASSERT_EQ(read_line(), "CONNECTED\n");
  }
};

TEST_F(TtyChannelTest, EngineSlots) {
  EXPECT_STREQ(e.name, "tty");
  EXPECT_EQ(e.async, 1u);
  EXPECT_EQ(e.pppoe | e.pppoa | e.initial_accm, 0u);
  EXPECT_EQ(e.mtu(nullptr, 0), 1500u);
  EXPECT_EQ(e.speed(nullptr, 0, nullptr), 400000u);
  EXPECT_EQ(e.prio(nullptr, 0), 0u);
}

// The default dial: the context-setting command at once, the dial after
// OK, CONNECT, then two more seconds before the daemon reads CONNECTED.
TEST_F(TtyChannelTest, DefaultScriptDialsAndReportsConnected) {
  open_discipline();
  ASSERT_EQ(set_script(kDefault), 0);
  EXPECT_EQ(read_line(), "DISCONNECTED\n");
  ASSERT_NE(connect(), nullptr);
  EXPECT_EQ(log_count("ttychannel_connect: in progress (1)"), 1u);
  EXPECT_EQ(sent(), "AT+CGDCONT=1,\"IP\",\"internet\"\r\n");
  EXPECT_EQ(read_line(), "CONNECTING\n");
  modem("\r\nOK\r\n");
  EXPECT_EQ(sent(), "ATDT*99#\r\n");
  modem("\r\nCONNECT 150000000\r\n");
  advance(1999);
  EXPECT_TRUE(owner.events.empty());
  EXPECT_EQ(poll() & POLLIN, 0u);
  advance(1);
  EXPECT_EQ(owner.events, std::vector<std::string>{"connected"});
  EXPECT_NE(poll() & POLLIN, 0u);
  EXPECT_EQ(read_line(), "CONNECTED\n");
  EXPECT_EQ(poll() & POLLIN, 0u);
  EXPECT_EQ(log_count("CHAT: connect chat done"), 1u);
}

// How chats end, by table: each script against what the modem says, with
// what goes out and the owner's report. A failed chat hangs the tty up,
// a successful one leaves CONNECTED to read.
TEST_F(TtyChannelTest, ChatOutcomesByTable) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<u64, std::string>> modem;  // after ms, input
    std::string sent;
    std::string report;
  };
  const Case cases[] = {
      {"abort string", kDefault, {{0, "OK\r\n"}, {100, "NO CARRIER\r\n"}},
       "AT+CGDCONT=1,\"IP\",\"internet\"\r\nATDT*99#\r\n", "failed 3 NO CARRIER"},
      {"fatal string", script({"FATAL 'SIM PIN'", "'' AT", "OK ATZ"}), {{0, "+CME: SIM PIN\r\n"}}, "AT\r\n",
       "failed 4 SIM PIN"},
      {"expect times out", script({"TIMEOUT 3", "'' AT", "OK ATZ"}), {{2999, "O"}, {1, ""}}, "AT\r\n",
       "failed 2 (null)"},
      {"no script line runs after an empty one", script({"'' AT", "", "'' ATZ"}), {}, "AT\r\n", "connected"},
      {"a line of blanks ends with success", script({"'' AT", " \t ", "'' ATZ"}), {}, "AT\r\n", "connected"},
      {"dash send only on timeout", script({"TIMEOUT 1", "OK - ATH", "'' ATZ"}), {{1000, ""}}, "ATH\r\nATZ\r\n",
       "connected"},
      {"dash send skipped on the expect", script({"TIMEOUT 1", "OK - ATH", "'' ATZ"}), {{0, "OK"}}, "ATZ\r\n",
       "connected"},
      {"expect split over two reads", script({"'' AT", "OK ATD"}), {{0, "\r\nO"}, {10, "K\r\n"}},
       "AT\r\nATD\r\n", "connected"},
      {"backslash c ends without line end", script({"'' 'AT\\c'"}), {}, "ATc", "connected"},
      {"backslashes are dropped", script({"'' 'a\\\\b\\'c'"}), {}, "ab'c\r\n", "connected"},
      {"an empty expect sends a dash as text", script({"'' -"}), {}, "-\r\n", "connected"},
      {"keywords ignore case, CLR_ABORT forgets", script({"abort BUSY", "clr_abort", "'' AT", "BUSY"}),
       {{0, "BUSY"}}, "AT\r\n", "connected"},
      {"no script", "", {}, "", "failed 1 (null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner = {};
    wire = {};
    const bool failure = c.report.rfind("failed", 0) == 0;
    if (failure) {
      expect_error_log("CHAT: connect chat failed");
      expect_error_log("ttychannel_connect: failed");
    }
    open_discipline();
    if (c.script.empty())
      ASSERT_EQ(ttychannel_set_chatscript(nullptr, nullptr), 0);
    else
      ASSERT_EQ(set_script(c.script), 0);
    connect();
    for (const auto& [ms, text] : c.modem) {
      advance(ms);
      if (!text.empty()) modem(text);
    }
    EXPECT_EQ(sent(), c.sent);
    ASSERT_FALSE(owner.events.empty());
    EXPECT_EQ(owner.events.back(), c.report);
    if (failure) {
      EXPECT_TRUE(tty_hung_up_p(tty_));
    } else {
      EXPECT_EQ(read_line(), "CONNECTED\n");
      e.close(low_, owner.channel);
      platform::run_pending();
    }
    platform::tty_free(tty_);
    platform::run_pending();
    tty_ = platform::tty_create("ttyUSB0", &wire_driver, nullptr);
  }
}

// The owner refusing the channel: the line goes back to disconnected and
// the tty is hung up.
TEST_F(TtyChannelTest, OwnerWithoutChannel) {
  expect_error_log("chat_done: connected returns error ?");
  owner.alloc = false;
  open_discipline();
  ASSERT_EQ(set_script(script({"'' AT"})), 0);
  connect();
  EXPECT_EQ(owner.events, std::vector<std::string>{"connected"});
  EXPECT_TRUE(tty_hung_up_p(tty_));
}

// WAIT waits its own time also with TIMEOUT 0, where the chat would
// otherwise never resume.
TEST_F(TtyChannelTest, WaitWithoutTimeoutStillResumes) {
  open_discipline();
  ASSERT_EQ(set_script(script({"TIMEOUT 0", "WAIT 3", "'' AT", "WAIT", "'' ATZ"})), 0);
  connect();
  advance(2999);
  EXPECT_EQ(sent(), "");
  advance(1);
  EXPECT_EQ(sent(), "AT\r\n");
  advance(1000);
  EXPECT_EQ(sent(), "ATZ\r\n");
  EXPECT_EQ(read_line(), "CONNECTED\n");
}

// Noise beyond the 256-character buffer keeps the newest characters: the
// expect still matches, nothing is read or written out of bounds.
TEST_F(TtyChannelTest, LongInputKeepsTheNewest) {
  open_discipline();
  ASSERT_EQ(set_script(script({"'' AT", "OK ATD"})), 0);
  connect();
  sent();
  modem(std::string(1000, 'x') + "O");
  modem(std::string(1, 'K'));
  EXPECT_EQ(sent(), "ATD\r\n");
}

TEST_F(TtyChannelTest, BusyCasesAndRedialAfterTheLastReport) {
  open_discipline();
  ASSERT_EQ(set_script(script({"TIMEOUT 5", "'' AT", "OK ATD"})), 0);
  connect();
  EXPECT_EQ(set_script(script({"'' AT"})), -EBUSY);
  tty_struct* other = platform::tty_create("ttyUSB1", &wire_driver, nullptr);
  u8 b[4];
  put_be32(b, N_TEZPPP);
  us_.poke(arg_, b, 4);
  EXPECT_EQ(platform::tty_ioctl(other, nullptr, TIOCSETD, arg_.addr), -EBUSY);
  platform::tty_free(other);
  // The disconnect request leaves a report to read: no dial before it.
  modem("OK");
  ASSERT_EQ(read_line(), "CONNECTED\n");
  e.close(low_, owner.channel);
  platform::run_pending();
  tty_struct* old = tty_;
  tty_ = platform::tty_create("ttyUSB0", &wire_driver, nullptr);
  platform::tty_free(old);
  open_discipline();
  EXPECT_EQ(ldisc_ioctl(TTYCHANNEL_IOC_DISCONNECT, 0), 0);
  expect_error_log("ttychannel_connect: hangup not complete");
  EXPECT_EQ(connect(), nullptr);
  EXPECT_EQ(read_line(), "DISCONNECTED\n");
  EXPECT_NE(connect(), nullptr);
  expect_error_log("CHAT: connect chat failed: 6");  // the close at the end
}

TEST_F(TtyChannelTest, IoctlsAndLinesByState) {
  expect_error_log("ttychannel: got input on closed channel");
  open_discipline();
  EXPECT_EQ(ldisc_ioctl(TTYCHANNEL_IOC_DISCONNECT, 0), 0);  // disconnected
  EXPECT_EQ(ldisc_ioctl(FIONREAD, 0), -ENXIO);
  us_.poke(arg_, "\xff\xff\xff\xff", 4);
  EXPECT_EQ(ldisc_ioctl(FIONREAD, arg_.addr), 0);
  u8 v[4];
  us_.peek(arg_, v, 4);
  EXPECT_EQ(get_be32(v), 0u);
  EXPECT_EQ(ldisc_ioctl(TCGETS, arg_.addr), 0);
  EXPECT_EQ(ldisc_ioctl(0x5402, arg_.addr), -ENOIOCTLCMD);
  EXPECT_EQ(ldisc_ioctl(FIONREAD, 0x7ffff000), -EFAULT);
  EXPECT_EQ(platform::tty_write(tty_, nullptr, reinterpret_cast<const unsigned char*>("x"), 1), -EAGAIN);
  read_line();  // the disconnect report of the request above

  ASSERT_EQ(set_script(script({"'' AT"})), 0);
  connect();
  ASSERT_EQ(read_line(), "CONNECTED\n");
  EXPECT_EQ(ldisc_ioctl(TTYCHANNEL_IOC_DISCONNECT, 0), -EINPROGRESS);
  EXPECT_EQ(drv.disconnects, 1);
  EXPECT_EQ(read_line(), "DISCONNECTING\n");
  EXPECT_EQ(ldisc_ioctl(TTYCHANNEL_IOC_DISCONNECT, 0), -EALREADY);
  // The engine's close ends the link: the owner hears of its channel.
  e.close(low_, owner.channel);
  EXPECT_EQ(owner.events.back(), "closed " + std::to_string(owner.channel));
  EXPECT_NE(poll() & POLLIN, 0u);
  EXPECT_EQ(read_line(), "DISCONNECTED\n");
  platform::run_pending();
  EXPECT_NE(poll() & POLLHUP, 0u);
}

TEST_F(TtyChannelTest, NoltGoneGivesEndOfFileAndHangsUp) {
  open_discipline();
  ttychannel_nolt_gone();
  EXPECT_NE(poll() & POLLIN, 0u);
  EXPECT_EQ(read_line(), "");
  platform::run_pending();
  EXPECT_TRUE(tty_hung_up_p(tty_));
}

// A close while the chat runs ends it with code 6 and no hang-up.
TEST_F(TtyChannelTest, CloseWhileChatting) {
  expect_error_log("CHAT: connect chat failed: 6");
  open_discipline();
  ASSERT_EQ(set_script(script({"'' AT", "OK ATD"})), 0);
  connect();
  EXPECT_EQ(setd(N_TTY), 0);
  EXPECT_EQ(owner.events.back(), "failed 6 (null)");
  EXPECT_FALSE(tty_hung_up_p(tty_));
  EXPECT_EQ(log_count("ldisc_close: while chatting"), 1u);
}

// Frames both ways once connected: HDLC on the tty, the sender stopped at
// 3201 queued bytes and resumed below 600.
TEST_F(TtyChannelTest, FramesAndFlowControl) {
  dial_default();
  sent();
  const int ch = owner.channel;
  ASSERT_GE(ch, 0);
  auto frame = [](unsigned len) {
    sk_buff* skb = alloc_skb(len + 64, GFP_ATOMIC);
    skb_reserve(skb, 32);
    u8* p = skb_put(skb, len);
    memset(p, 0x55, len);
    p[0] = 0xFF;
    p[1] = 0x03;
    p[2] = 0x00;
    p[3] = 0x21;
    memset(skb->cb, 0, sizeof skb->cb);
    PPP_CB(skb)->protocol = PPP_IP;
    return skb;
  };
  // One frame out: flag, the bytes (0x03 below 0x20 escaped by the start
  // map), FCS, flag.
  EXPECT_EQ(ttychannel_xmit(&kCtx, frame(8)), 0);
  const std::string out = sent();
  ASSERT_GE(out.size(), 12u);
  EXPECT_EQ(u8(out.front()), 0x7E);
  EXPECT_EQ(u8(out.back()), 0x7E);
  EXPECT_EQ(out.substr(1, 4), std::string("\xff\x7d\x23\x7d", 4));

  // Fed back, the bytes decode into the frame at the driver.
  modem(out);
  ASSERT_EQ(drv.received.size(), 1u);
  EXPECT_EQ(drv.received[0].size(), 8u);

  // The tty takes nothing: frames queue until the next would reach 3201.
  wire.room = 0;
  int queued = 0, r;
  sk_buff* f;
  while ((r = ttychannel_xmit(&kCtx, f = frame(1000))) == 0) ++queued;
  EXPECT_EQ(r, 1);
  kfree_skb(f);  // a refused frame stays with the caller
  EXPECT_EQ(drv.suspends, 1);
  EXPECT_EQ(queued, 3);
  // Room again: the write wakeup pushes and resumes the sender.
  const int resumes = drv.resumes;
  wire.room = 100000;
  tty_wakeup(tty_);
  platform::run_pending();
  EXPECT_GT(drv.resumes, resumes);
  EXPECT_GT(sent().size(), 3000u);
}

// An input error drops the frame in progress: only the bytes after the
// flagged one are decoded.
TEST_F(TtyChannelTest, InputErrorDropsTheFrameInProgress) {
  expect_error_log("ttychannel: input error (offset 2)");
  dial_default();
  sent();
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  memcpy(skb_put(skb, 6), "\xff\x03\x00\x21\x45\x00", 6);
  memset(skb->cb, 0, sizeof skb->cb);
  PPP_CB(skb)->protocol = PPP_IP;
  ASSERT_EQ(ttychannel_xmit(&kCtx, skb), 0);
  const std::string frame = sent();
  const std::string bytes = frame.substr(0, 5) + frame;
  std::string flags(bytes.size(), char(TTY_NORMAL));
  flags[2] = char(TTY_PARITY);
  modem(bytes, flags.data());
  ASSERT_EQ(drv.received.size(), 1u);
  EXPECT_EQ(drv.received[0], Bytes({0xff, 0x03, 0x00, 0x21, 0x45, 0x00}));
}

// The parser reads only the text it is given, with or without the closing
// NUL, and an unterminated quote ends at the line's end.
TEST_F(TtyChannelTest, ParserStaysInsideTheText) {
  expect_error_log("CHAT: unterminated quote");
  open_discipline();
  const std::string text = "'' 'ATZ";  // no closing quote, no NUL
  char* exact = static_cast<char*>(kmalloc(text.size(), GFP_KERNEL));
  memcpy(exact, text.data(), text.size());
  ASSERT_EQ(ttychannel_set_chatscript(exact, exact + text.size()), 0);
  kfree(exact);
  connect();
  EXPECT_EQ(sent(), "ATZ\r\n");
  EXPECT_EQ(owner.events.back(), "connected");
}

}  // namespace
