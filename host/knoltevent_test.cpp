// The main device "knolt" from other processes through knoltd, and the
// event decoder that knoltctl shows its records with.
#include "host/knoltevent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/knolt_dev_testing.h"
#include "core/knolt_event.h"
#include "datapipe/dpstandin_log.h"
#include "host/hostsock.h"
#include "host/knoltclient.h"
#include "platform/testing/pcap_file.h"
#include "host/knoltd_server.h"
#include "host/knoltd_testing.h"
#include "platform/ioctl.h"
#include "platform/target_abi.h"

namespace {

using knolt_testing::Bytes;

// A refused record becomes a fixed string, so good and bad cases can share one want column.
std::string decoded(const Bytes& r) {
  std::string s;
  return knoltevent::decode_event(r.data(), r.size(), &s) ? s : "(not an event)";
}

class EventDecodeTest : public knolt_testing::KnoltDevTest {};

TEST_F(EventDecodeTest, RecordsOfTheSenders) {
  // The fourth string, 1000 characters long, does not fit the record. The uspinfo row expects only
  // a, b and c, so the short "e" behind it must be missing too.
  const char* usp[5] = {"a", "b", "c", nullptr, "e"};
  std::string huge(1000, 'x');
  usp[3] = huge.c_str();
  // Twelve bytes stay zero, and the expected address spells them out as six zero groups without
  // the :: short form. With a prefix length of 0 the address element is left out.
  u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  u8 mac[6] = {2, 0, 0x5e, 0, 2, 1};
  struct {
    std::function<int()> send;
    const char* want;
  } cases[] = {
      {[] { return knolt_ev_dnsdomain(3, "example.org"); }, "D 3 dnsdomain(23): text \"example.org\""},
      {[] { return knolt_ev_other_error(1, 1, 2, 3, nullptr); },
       "D 1 other_error(15): u32 1, u32 2, u32 3, text \"\""},
      {[&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 0, prefix); }, "D 2 ip4_464xlat_prefix(44): u32 7, u32 0"},
      {[&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 32, prefix); },
       "D 2 ip4_464xlat_prefix(44): u32 7, u32 32, ip6 2001:db8:0:0:0:0:0:0"},
      {[&] { return knolt_ev_uspinfo(1, usp); }, "D 1 uspinfo(19): text \"a\", text \"b\", text \"c\""},
      {[] { return knolt_ev_created(0); }, "D 0 created(1)"},
      {[&] { return knolt_ev_gwmac(4, mac, 0); }, "D 4 gwmac(56): mac 02:00:5e:00:02:01, u32 0"},
      {[] { return knolt_ev_ip4_port_restriction(0, 1, 2, 3, 4); },
       "D 0 ip4_port_restriction(42): u8 1, u8 2, u8 3, u16 4"},
      {[] { return knolt_ev_mc_report_added(0, cpu_to_be32(0xe0000016)); }, "D 0 mc_report_added(21): ip4 224.0.0.22"},
      {[] { return knolt_ev_sipserver(0, "s\"\n"); }, "D 0 sipserver(24): text \"s\\\"\\x0a\""},
      {[] { return report_rtpstate(0); }, "G 0 rtpstate(0): u32 0"},
      {[] { return report_ttyvcc_state(1, 5); }, "V 5 ttyvcc_available(0)"},
      {[] { return pppoefw_config_changed(0, 0, 0, 0); }, "P 0 pppoefw_config(1): u32 0, u32 0, u32 0, u32 0"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.send(), 0) << c.want;
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << c.want;
    EXPECT_EQ(decoded(ev[0]), c.want);
  }
}

std::string named(const Bytes& r) {
  std::string s;
  return knoltevent::decode_event(r.data(), r.size(), &s, true) ? s : "(not an event)";
}

// Named, each element carries the name the module's table gives it: the
// table agrees in count and order with what each sender appends (a name
// too few leaves a typed element behind, one too many shifts the rest).
TEST_F(EventDecodeTest, NamedElementsAreThoseTheSendersWrite) {
  vlanparam vlan{2, 1, 4095, 7, 0xb8};
  u8 mac[6] = {0x52, 0x54, 0, 0x4b, 0x4e, 1};
  u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u8 notice4[KNOLT_EV_OPENPORT4_LEN] = {1};
  const char* five[5] = {"a", "b", "c", "d", "e"};
  knolt_ev_route routes[2] = {{cpu_to_be32(0x0a000000), 8, cpu_to_be32(0x0a000001), 4},
                              {cpu_to_be32(0xc0000200), 24, cpu_to_be32(0xc0000201), 0}};
  // A row with a want string pins the names and their order. The disconnected row also shows 0 and
  // 5 being sent as flags, the second one first: second_set=1, first_set=0.
  struct {
    std::function<int()> send;
    const char* want;  // null: only that every element is named
  } cases[] = {
      {[&] { return knolt_ev_connected(0, 1, 8, &vlan, "knolt-isp", nullptr, 0, mac); },
       "D 0 connected(6): encap=1, hdrlen=8, vlanencap=2, tagtype=1, vlanid=4095, vlanprio=7, tos=184, "
       "acname=\"knolt-isp\", has_text=0, text=\"\", value=0, peermac=52:54:00:4b:4e:01"},
      {[] { return knolt_ev_disconnected(0, 0, 5); }, "D 0 disconnected(7): second_set=1, first_set=0"},
      {[&] { return knolt_ev_routes(1, routes, 2); },
       "D 1 routes(17): first=1, net=10.0.0.0, prefixlen=8, gw=10.0.0.1, kind=4, net=192.0.2.0, prefixlen=24, "
       "gw=192.0.2.1, kind=0, end=0"},
      {[&] { return knolt_ev_gwmac(0, mac, 0); }, "D 0 gwmac(56): mac=52:54:00:4b:4e:01, source=0"},
      {[] { return pppoefw_config_changed(1, 7, 8, 35); }, "P 0 pppoefw_config(1): active=1, vlanid=7, vpi=8, vci=35"},
      {[&] { return knolt_ev_attached(1, 35, 8, 4, 14, &vlan, "eth0"); }, nullptr},
      {[&] { return knolt_ev_uspinfo(4, five); }, nullptr},
      {[&] { return knolt_ev_ip6_addrinfo(6, a6, 1, 2, 3, 64); }, nullptr},
      {[&] { return knolt_ev_ip6_dnsserver(6, 1, a6, 2); }, nullptr},
      {[&] { return knolt_ev_ip6_prefixinfo(6, 1, a6, 3, 4, 5, a6, 7); }, nullptr},
      {[&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 32, a6); }, nullptr},
      {[] { return knolt_ev_ip4_port_restriction(7, 1, 6, 4, 0x1234); }, nullptr},
      {[&] { return knolt_ev_openport_v4(8, notice4, "ftp"); }, nullptr},
      {[] { return knolt_ev_ppp_error(0, 1, 2, "no"); }, nullptr},
      {[] { return knolt_ev_pppoeservice_status(11, 1, 2, 3); }, nullptr},
      {[] { return ipbridge_config_changed("br0", 7, 1, 32); }, nullptr},
      {[] { return knolt_ev_hotspot_alive("hs1"); }, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.send(), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const std::string line = named(ev[0]);
    if (c.want) {
      EXPECT_EQ(line, c.want);
    }
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    // Every element NAME=VALUE, none left with its type.
    std::string rest = line.substr(colon + 2);
    // In "encap=1, hdrlen=8" the scan starts at 0, finds the equals sign at 5 before the space at
    // 8, and goes on at 9. An element left as "u32 5" has its space first, or no equals sign at
    // all, and fails.
    for (size_t at = 0; at < rest.size();) {
      size_t end = rest.find(", ", at);
      const size_t eq = rest.find('=', at);
      const size_t sp = rest.find(' ', at);
      EXPECT_TRUE(eq != std::string::npos && (sp == std::string::npos || eq < sp)) << line;
      // A comma inside a quoted text is no separator: good enough for these.
      at = end == std::string::npos ? rest.size() : end + 2;
    }
  }
}

// The decoder's line with the event's name left out ("D 3 #23: ..."), as
// the independent reader prints it.
std::string unnamed(const std::string& line) {
  // For "D 3 dnsdomain(23): ..." the second space is at 3 and the brackets are at 13 and 16, which
  // gives "D 3 ", "#", "23" and the rest from the colon on. A line without brackets, as an unknown
  // code gives, comes back unchanged.
  size_t open = line.find('('), close = line.find(')');
  size_t sp = line.find(' ', line.find(' ') + 1);
  if (open == std::string::npos || close == std::string::npos) return line;
  return line.substr(0, sp + 1) + "#" + line.substr(open + 1, close - open - 1) + line.substr(close + 1);
}

// A mistake made alike in the senders and in the C++ decoder would pass the tests above. Here a
// script decodes the same bytes, and the two texts have to match.
TEST_F(EventDecodeTest, AnIndependentReaderAgrees) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) {
    const char* ci = getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << python << " is missing";
    GTEST_SKIP() << python << " is missing";
  }
  vlanparam vlan{2, 1, 4095, 7, 0xb8};
  u8 mac[6] = {0xde, 0xad, 0xbe, 0xef, 0, 1};
  u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  u8 notice4[KNOLT_EV_OPENPORT4_LEN] = {1, 2, 3};
  u8 notice6[KNOLT_EV_OPENPORT6_LEN] = {4, 5, 6};
  // Sixty routes are more than one record takes, so the sender has to split the list; the record
  // count below relies on exactly two.
  std::vector<knolt_ev_route> routes(60, knolt_ev_route{cpu_to_be32(0x0a000000), 8, cpu_to_be32(0x0a000001), 4});
  const char* five[5] = {"one", nullptr, "three", "", "\x01\"five\""};
  Bytes opt(40, 0x5a);
  // The results are not checked one by one: a send that queued nothing shows up in the record
  // count. Null pointers for the VLAN, the names and a whole string array are part of the input.
  knolt_ev_stay_always_online(0, 1);
  knolt_ev_attached(1, 35, 8, 4, 14, &vlan, "eth0");
  knolt_ev_encap_update(1, 35, 8, 4, 18, nullptr, nullptr);
  knolt_ev_connected(2, 1, 8, &vlan, "AC-1", "svc", 3, mac);
  knolt_ev_routes(3, routes.data(), routes.size());
  knolt_ev_uspinfo(4, five);
  knolt_ev_ip6_uspinfo(4, nullptr);
  knolt_ev_replicate_dhcpoption(5, 121, opt.data(), opt.size());
  knolt_ev_ip6_replicate_dhcpoption(5, 17, opt.data(), opt.size());
  knolt_ev_ip6_addrinfo(6, a6, 1, 2, 3, 64);
  knolt_ev_ip6_dnsserver(6, 1, a6, 2);
  knolt_ev_ip6_prefixinfo(6, 1, a6, 3, 4, 5, a6, 7);
  knolt_ev_ip4_port_restriction(7, 1, 6, 4, 0x1234);
  knolt_ev_openport_v4(8, notice4, "ftp");
  knolt_ev_openport_v6(8, notice6, nullptr);
  knolt_ev_mc_query_from_wan(9, cpu_to_be32(0xe0000001));
  knolt_ev_usedmac(10, mac);
  knolt_ev_pppoeservice_status(11, 1, 2, 3);
  knolt_ev_hotspot_alive("hs1");
  ipbridge_config_changed("br0", 7, 1, 32);
  auto ev = events();
  ASSERT_EQ(ev.size(), 21u);  // 20 events; the 60 routes take two records
  std::string path = "/tmp/knoltevent-check-" + std::to_string(getpid());
  std::string want;
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Nothing is written between the records, so a reader can find the next one only by the length
    // in each header.
    for (const Bytes& r : ev) {
      fwrite(r.data(), 1, r.size(), f);
      want += unnamed(decoded(r)) + "\n";
    }
    // Closing flushes stdio's buffer; a script started before this could see a file cut short.
    fclose(f);
  }
  std::string script = platform::testing::beside_source(__FILE__, "knoltevent_check.py");
  std::string cmd = std::string(python) + " " + script + " " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << got;
  unlink(path.c_str());
  EXPECT_EQ(got, want);
}

// Builds a record by hand, so that a malformed payload can sit behind a correct header. The length
// is big-endian and counts the payload without the header.
Bytes rec(u8 cls, u8 nr, const Bytes& payload) {
  Bytes r(KMODCMD_HDRLEN + payload.size(), 0);
  r[KMODCMD_OFF_CODE] = cls;
  r[KMODCMD_OFF_DEV] = nr;
  put_be32(&r[KMODCMD_OFF_LENGTH], u32(payload.size()));
  for (size_t i = 0; i < payload.size(); i++) r[KMODCMD_HDRLEN + i] = payload[i];
  return r;
}

TEST(EventDecode, MalformedRecordsAreNotEvents) {
  Bytes lying = rec('D', 0, {0, 0, 0, 0, 1});
  put_be32(&lying[KMODCMD_OFF_LENGTH], 0xFFFFFFFF);
  // Each refused row breaks one rule. A text's length counts its NUL, so 9 with two bytes left
  // runs past the end, and 2 with 'a', 'b' has no NUL. Tag 11 is one above the highest in use, and
  // the u64 has seven of its eight bytes. The last three rows are well formed but have no name for
  // their code: they decode, with the bare code and, for class 0x01, the class in hex.
  struct {
    const char* what;
    Bytes r;
    const char* want;
  } cases[] = {
      {"no code", rec('D', 0, {}), "(not an event)"},
      {"code not a u32", rec('D', 0, {8, 1, 0, 0, 0}), "(not an event)"},
      {"length field lies", lying, "(not an event)"},
      {"text past the end", rec('D', 0, {0, 0, 0, 0, 23, 1, 0, 9, 'a', 0}), "(not an event)"},
      {"text without its NUL", rec('D', 0, {0, 0, 0, 0, 23, 1, 0, 2, 'a', 'b'}), "(not an event)"},
      {"unknown tag", rec('D', 0, {0, 0, 0, 0, 23, 11, 1}), "(not an event)"},
      {"cut port", rec('D', 0, {0, 0, 0, 0, 23, 5, 1}), "(not an event)"},
      {"cut u64", rec('A', 0, {0, 0, 0, 0, 23, 10, 1, 2, 3, 4, 5, 6, 7}), "(not an event)"},
      {"cut element", rec('D', 0, {0, 0, 0, 0, 1, 0, 0, 0}), "(not an event)"},
      {"unknown code", rec('D', 2, {0, 0, 0, 0, 99}), "D 2 code 99"},
      {"class G code 1 is not sent", rec('G', 0, {0, 0, 0, 0, 1}), "G 0 code 1"},
      {"unprintable class", rec(0x01, 0, {0, 0, 0, 0, 0}), "0x01 0 code 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.r), c.want) << c.what;
}

// The VPN layer's element types: the NAT-T port, the number kept apart
// (SPIs) and the analyser's 64-bit times.
TEST(EventDecode, PortSpiAndU64ElementsDecode) {
  // Code 6 stays a number in class I, though class D calls its own 6 connected. Values are
  // big-endian: 0x11 0x94 is 17 * 256 + 148 = 4500, and the u64 is 2^32 + 2 = 4294967298.
  const Bytes r = rec('I', 0,
                      {0, 0, 0, 0, 6, 5, 0x11, 0x94, 7, 0xC0, 0xFF, 0xEE, 0x01, 10, 0, 0, 0, 1, 0, 0, 0, 2});
  EXPECT_EQ(decoded(r), "I 0 code 6: port 4500, u32b 3237998081, u64 4294967298");
}

TEST(EventDecode, ElementListsRoundTrip) {
  // The result is compared as text, so each list is in the exact form element_list writes: hex in
  // small letters, IPv6 without ::, the space and the backslash escaped. The u8, u16 and u64
  // values are the largest of their types.
  const std::string lists[] = {
      "u32:129 text:knolt ip4:192.0.2.1 block:0a0b",
      "u32:1000 text: u32:0",
      "text:two\\x20words\\x5c\\x01 block: mac:02:00:5e:00:02:01",
      "port:4500 ip6:2001:db8:0:0:0:0:0:1 u32b:7 u8:255 u16:65535 u64:18446744073709551615",
  };
  for (const std::string& l : lists) {
    SCOPED_TRACE(l);
    Bytes b;
    std::string err, back;
    ASSERT_TRUE(knoltevent::encode_elements(l, &b, &err)) << err;
    ASSERT_TRUE(knoltevent::element_list(b.data(), b.size(), &back));
    EXPECT_EQ(back, l);
  }
  // The bytes themselves, as the module reads them.
  Bytes b;
  std::string err;
  ASSERT_TRUE(knoltevent::encode_elements("u32:129 text:knolt ip4:192.0.2.1 block:0a0b", &b, &err));
  // Tag 0 and a big-endian u32; tag 1, the length 6 for five letters and the NUL, then the text;
  // tag 3 and four address bytes; tag 2 and the length 2, as a block has no NUL to count.
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 129, 1, 0, 6, 'k', 'n', 'o', 'l', 't', 0, 3, 192, 0, 2, 1, 2, 0, 2, 0x0a, 0x0b}));
  struct {
    const char* list;
    const char* err;
  } bad[] = {
      {"u32:4294967296", "bad element \"u32:4294967296\": a number in range expected"},
      {"u8:-1", "bad element \"u8:-1\": a number in range expected"},
      {"text", "bad element \"text\": TYPE:VALUE expected"},
      {"block:0a0", "bad element \"block:0a0\": hex bytes expected"},
      {"ip4:192.0.2", "bad element \"ip4:192.0.2\": an IPv4 address expected"},
      {"text:a\\q", "bad element \"text:a\\q\": \\xNN expected"},
      {"f32:1", "bad element \"f32:1\": types: u32 text block ip4 mac port ip6 u32b u8 u16 u64"},
  };
  for (const auto& c : bad) {
    std::string e;
    EXPECT_FALSE(knoltevent::encode_elements(c.list, &b, &e)) << c.list;
    EXPECT_EQ(e, c.err);
  }
}

// Rows of the probe commands for the device served by knoltd.
std::atomic<int> g_last_value;
// The 4 is this row's own result, so a client that gets it knows the command ran. g_last_value is
// atomic because the server calls this from another thread than the test's.
int probe_value(target_ulong arg, u8*) {
  g_last_value = int(arg);
  return 4;
}
int probe_record(target_ulong, u8* rec) { return int(get_be32(rec + 4)); }
// Both rows use number 240. The size is part of an ioctl number, so 4 and 8 make two commands, and
// 240 with size 12 matches neither.
const knolt_cmd probe_rows[] = {
    {_IOW('A', 240, 4), "PROBE_VALUE", KNOLT_CMD_LOCKED, KNOLT_ARG_VALUE, 0, 0, 0, {}, probe_value},
    {_IOW('A', 240, 8), "PROBE_REC8", KNOLT_CMD_LOCKED, KNOLT_ARG_RECORD, 8, 0, 0, {}, probe_record},
};

using knoltd_testing::eventually;

// The server runs inside the test process, so a test can be its client and also look at the
// module's state directly. The rows are registered before the server starts and removed after it
// has stopped, so no call can meet them half gone.
class KnoltServedTest : public platform::testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ASSERT_EQ(knolt_cmd_register(probe_rows, 2), 0);
    g_last_value = 0;
    served_.start("knolt-dev-test");
  }
  void TearDown() override {
    served_.stop();
    knolt_cmd_unregister(probe_rows, 2);
    ModuleTest::TearDown();
  }
  bool daemon_open() { return READ_ONCE(knolt.knoltdev->minors[0].isopen) != 0; }

  knoltd_testing::Served served_;
  std::string& rundir_ = served_.rundir;
  // A reference to the pointer, not a copy, so a value set after construction is seen here.
  // served_ has to stay declared above both references.
  knoltd::Server*& server_ = served_.server;
};

TEST_F(KnoltServedTest, OpenRulesAndProbeNumbersFromAnotherProcess) {
  knoltclient::Device a, b;
  ASSERT_EQ(a.open(rundir_, "knolt", 0), 0);
  EXPECT_EQ(b.open(rundir_, "knolt", 0), -EEXIST);
  platform::UserSpace arena;
  uptr r8{0x10000};
  // The client's memory is an arena with eight mapped bytes at 0x10000. The word 8 goes to offset
  // 4, where probe_record looks, and comes back as the result; 0x20000 is not mapped and gives
  // -EFAULT.
  ASSERT_TRUE(arena.map(r8.addr, 8));
  u8 word[4] = {0, 0, 0, 8};
  arena.poke(r8 + 4, word, 4);
  EXPECT_EQ(a.ioctl(_IOW('A', 240, 4), 9), 4);
  EXPECT_EQ(g_last_value, 9);
  EXPECT_EQ(a.ioctl(_IOW('A', 240, 8), r8.addr, &arena), 8);
  EXPECT_EQ(a.ioctl(_IOW('A', 240, 8), 0x20000, &arena), -EFAULT);
  EXPECT_EQ(a.ioctl(_IOW('A', 240, 12), r8.addr, &arena), -ENOTTY);
  // Has to come before the next open, or b would get -EEXIST again instead of the -EBUSY of
  // noforward.
  EXPECT_EQ(a.release(), 0);
  knolt_set_noforward(1);
  EXPECT_EQ(b.open(rundir_, "knolt", 0), -EBUSY);
  knolt_set_noforward(0);
  // A serial VCC present at open is reported at once.
  knolt.tty_vcc = &knolt.vccs[5];
  ASSERT_EQ(b.open(rundir_, "knolt", 0), 0);
  // Cleared before the read, so the record that arrives must have been queued by the open.
  knolt.tty_vcc = nullptr;
  Bytes got;
  ASSERT_GT(b.read(2048, &got, true), 0);
  EXPECT_EQ(decoded(got), "V 5 ttyvcc_available(0)");
}

class KnoltServedTsan : public KnoltServedTest {};

TEST_F(KnoltServedTsan, AClientKilledWhileWaitingForTheMutexChangesNothing) {
  // A mark for the teardown: the release has to set it back to -1, which is checked near the end.
  knolt.syncgroups[1].number = 1;
  auto* d = new knoltclient::Device;
  ASSERT_EQ(d->open(rundir_, "knolt", 0), 0);
  // With the test holding the mutex, the locked probe command reaches the server and then has to
  // wait there.
  mutex_lock(&knolt_mutex);
  long got = 1;
  std::thread caller([&] { got = d->ioctl(_IOW('A', 240, 4), 9); });
  // Without this wait the socket could be shut before the request was under way, and the hang-up
  // would not meet a waiting command.
  ASSERT_TRUE(eventually([&] { return knoltd::server_calls_in_progress(server_) == 1; }));
  // The caller's thread is still using d, so the socket is shut and the device deleted only after
  // the join. The ioctl ends with -EIO while the mutex is still held.
  hostsock::shut(d->fd());
  caller.join();
  EXPECT_EQ(got, -EIO);
  delete d;
  // The wait for the mutex ends with the hang-up (the command failed
  // without running); the release, signalled too, waits for the mutex and
  // then tears down all the same.
  ASSERT_TRUE(eventually([&] { return READ_ONCE(knolt.knoltdev->minors[0].ioctl_failed) == 1; }));
  // From here the waiting release can run. The closed minor and the connection count of 0 are both
  // awaited before the plain fields below are read.
  mutex_unlock(&knolt_mutex);
  ASSERT_TRUE(eventually([&] { return !daemon_open(); }));
  ASSERT_TRUE(eventually([&] { return knoltd::server_connections(server_) == 0; }));
  // SetUp put 0 here, so the probe's 9 never arrived. The reopened device then shows that neither
  // the minor nor the mutex was left taken.
  EXPECT_EQ(g_last_value, 0);
  EXPECT_EQ(knolt.syncgroups[1].number, -1);
  EXPECT_EQ(knolt_noforward(), 0);
  knoltclient::Device again;
  EXPECT_EQ(again.open(rundir_, "knolt", 0), 0);
  EXPECT_EQ(again.ioctl(_IOW('A', 240, 4), 3), 4);
}

TEST_F(KnoltServedTest, KnoltctlDecodesTheDaemonsRecords) {
#if KNOLT_TARGET_ABI
  GTEST_SKIP() << "the emulated target build cannot start the target's knoltctl from a test";
#endif
  std::string prog = knoltd_testing::knoltctl_path();
  if (HasFailure()) return;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  // Both of the child's outputs go into the pipe. When execl() fails, _exit() keeps the child from
  // running the test process's exit handlers.
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    execl(prog.c_str(), prog.c_str(), "-r", rundir_.c_str(), "dev", "read", "knolt:0", "--follow", "--decode",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  ASSERT_TRUE(eventually([&] { return daemon_open(); }));
  ASSERT_EQ(knolt_ev_dnsdomain(3, "example.org"), 0);
  ASSERT_EQ(knolt_ev_other_error(1, 1, 2, 3, nullptr), 0);
  // The one payload byte 0xab is no element, so the decoder refuses the record and knoltctl is
  // expected to print the raw fields. The length is big-endian, which puts its lowest byte at
  // offset 3.
  Bytes odd(KMODCMD_HDRLEN + 1, 0);
  odd[KMODCMD_OFF_CODE] = 'D';
  odd[KMODCMD_OFF_LENGTH + 3] = 1;
  odd[KMODCMD_HDRLEN] = 0xab;
  ASSERT_EQ(kmodcmd_send(knolt.knoltdev, 0, reinterpret_cast<const kmodcmd_record*>(odd.data())), 0);
  const std::string want =
      "D 3 dnsdomain(23): domain=\"example.org\"\n"
      "D 1 other_error(15): first=1, second=2, third=3, text=\"\"\n"
      "code 'D' (0x44) dev 00 00 00 length 1 word 0x00000000 payload ab\n";
  std::string text;
  // With --follow the child does not end by itself, so the loop stops by the number of bytes, not
  // at end of file. select() waits at most 1 ms and read() runs only when something is there, so
  // eventually() gets control back.
  ASSERT_TRUE(eventually([&] {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(p[0], &rd);
    timeval tv{0, 1000};
    if (select(p[0] + 1, &rd, nullptr, nullptr, &tv) > 0) {
      char buf[512];
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n > 0) text.append(buf, size_t(n));
    }
    return text.size() >= want.size();
  })) << text;
  EXPECT_EQ(text, want);
  // SIGKILL gives the child no chance to release the device; the last check shows that the minor
  // is closed all the same.
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  close(p[0]);
  ASSERT_TRUE(eventually([&] { return !daemon_open(); }));
}

}  // namespace
