/*
 * Checks the event records the core sends: each test calls sender functions, fetches the queued
 * records with events() and compares them with bytes written out by hand. shape() turns a record
 * into one line of text after checking its fixed header, and norm() brings the spaced expectations
 * of the case table into the same form. events() has to hand over just what was sent since its
 * last call, or the records of one case would be counted in the next.
 */
#include "core/knolt_event.h"

#include <functional>
#include <string>
#include <vector>

#include "connection/pppoefw.h"
#include "core/knolt_dev_testing.h"
#include "datapipe/dpstandin_log.h"

namespace {

using knolt_testing::Bytes;
using knolt_testing::KnoltDevTest;

std::string hex(const u8* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// "class number payload-hex" of a record, after checking its header.
std::string shape(const Bytes& r) {
  // Comes first because the checks below read fixed header offsets. A failure is returned as text,
  // so the comparison prints the reason.
  if (r.size() < KMODCMD_HDRLEN) return "short record";
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 16, 17, 18, 19})
    if (r[i] != 0) return "header byte " + std::to_string(i) + " set";
  // The length field counts the payload without the header: the golden record below says 0x14 = 20
  // and is 20 + 20 = 40 bytes long.
  if (get_be32(&r[KMODCMD_OFF_LENGTH]) + KMODCMD_HDRLEN != r.size()) return "length mismatch";
  return std::string(1, char(r[8])) + " " + std::to_string(r[9]) + " " +
         hex(r.data() + KMODCMD_HDRLEN, r.size() - KMODCMD_HDRLEN);
}

// "C N hex hex ..." with the payload's spaces (there for reading) removed.
std::string norm(const std::string& want) {
  // Searching from index 2 steps over the space after the class letter, so the number may have
  // several digits: "D 2 0100 61" becomes "D 2 010061".
  size_t second = want.find(' ', 2);
  std::string rest = want.substr(second + 1);
  std::erase(rest, ' ');
  return want.substr(0, second + 1) + rest;
}

class KnoltEventTest : public KnoltDevTest {};

TEST_F(KnoltEventTest, DnsDomainGoldenBytes) {
  EXPECT_EQ(knolt_ev_dnsdomain(3, "example.org"), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  // 0x44 is the class 'D', 3 the number, 0x14 the payload length. The payload is a number element
  // (tag 0 and four bytes, here the code 0x17) and a text element (tag 1 and a 16-bit length),
  // whose 0x0c counts 11 characters and the terminating zero.
  const Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 0x44, 3, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0,
                      0, 0, 0, 0, 0x17, 1, 0, 0x0c, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0};
  EXPECT_EQ(ev[0], want);
}

TEST_F(KnoltEventTest, ElementsOfOneRecord) {
  vlanparam vlan{1, 0, 7, 3, 9};
  u8 mac[6] = {2, 0, 0, 0, 0, 1};
  u8 notice4[KNOLT_EV_OPENPORT4_LEN];
  // Each byte holds its own index, so a byte sent from the wrong place shows. Bytes 32 to 35 are
  // the pointer word expected as zeros.
  for (unsigned i = 0; i < sizeof notice4; i++) notice4[i] = u8(i);
  u8 prefix[16] = {0x20, 0x01, 0x0d, 0xb8};
  const char* usp_long[5] = {"a", "b", "c", nullptr, "e"};
  std::string huge(1000, 'x');
  // This text is too long for a record. The "e" after it is short, which shows that the sender
  // stops here and does not skip ahead.
  usp_long[3] = huge.c_str();
  // The sizes lie on either side of the limit: 5 bytes of code, 5 of option number, 3 of tag and
  // length and 991 of data make 1004, and one byte more is not taken. That record still goes out,
  // without the option, and the sender returns 0.
  Bytes opt991(991, 0xab), opt992(992, 0xab);
  std::string notice_hex = hex(notice4, 32) + "00000000" + hex(notice4 + 36, 60);
  // In the wanted payloads an element opens with its tag: 00 for a 32-bit number, 01 for a text
  // and 02 for raw bytes, both with a 16-bit length, 04 for a MAC address, 06 for an IPv6 address,
  // 08 and 09 for numbers of 8 and 16 bits.
  struct Case {
    const char* what;
    std::function<int()> send;
    std::string want;
  } cases[] = {
      {"other error, null text: an empty text",
       [] { return knolt_ev_other_error(1, 1, 2, 3, nullptr); },
       "D 1 000000000f 0000000001 0000000002 0000000003 01000100"},
      {"low error, null text: left out", [] { return knolt_ev_low_error(2, 5, nullptr); },
       "D 2 000000000c 0000000005"},
      {"low error with text", [] { return knolt_ev_low_error(2, 5, "ab"); },
       "D 2 000000000c 0000000005 0100036162 00"},
      {"464XLAT prefix length 0: three elements",
       [&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 0, prefix); },
       "D 2 000000002c 0000000007 0000000000"},
      {"464XLAT prefix length 96", [&] { return knolt_ev_ip4_464xlat_prefix(2, 7, 96, prefix); },
       "D 2 000000002c 0000000007 0000000060 06 20010db8000000000000000000000000"},
      {"DHCPv6 zero-touch without text: \"-\"",
       [] { return knolt_ev_ip6_dhcpoption_zerotouch(0, nullptr); }, "D 0 000000001c 0100022d00"},
      {"disconnected: second value first", [] { return knolt_ev_disconnected(1, 0, 7); },
       "D 1 0000000007 0000000001 0000000000"},
      {"connecting: 1 for nonzero", [] { return knolt_ev_connecting(1, 9); },
       "D 1 0000000005 0000000001"},
      {"attached: VLAN words, device name empty when none",
       [&] { return knolt_ev_attached(4, 35, 8, 1, 22, &vlan, nullptr); },
       "D 4 0000000002 0000000023 0000000008 0000000001 0000000016 0000000001 0000000000 "
       "0000000007 0000000003 0000000009 01000100"},
      {"connected without VLAN, text or peer",
       [] { return knolt_ev_connected(4, 1, 8, nullptr, "ac", nullptr, 5, nullptr); },
       "D 4 0000000006 0000000001 0000000008 0000000000 0000000000 0000000000 0000000000 0000000000 "
       "010003616300 0000000000 01000100 0000000005 04000000000000"},
      {"gateway MAC", [&] { return knolt_ev_gwmac(6, mac, 2); },
       "D 6 0000000038 04020000000001 0000000002"},
      {"port restriction: u8 and u16 elements",
       [] { return knolt_ev_ip4_port_restriction(0, 1, 2, 3, 4); },
       "D 0 000000002a 0801 0802 0803 090004"},
      {"PPP error: 16-bit number zero-extended", [] { return knolt_ev_ppp_error(0, 0xc021, 1, "x"); },
       "D 0 000000000d 000000c021 0000000001 0100027800"},
      {"open port: pointer word sent as 0, description after",
       [&] { return knolt_ev_openport_v4(1, notice4, "web"); },
       "D 1 0000000034 020060" + notice_hex + " 01000477656200"},
      {"open port without description", [&] { return knolt_ev_openport_v4(1, notice4, nullptr); },
       "D 1 0000000034 020060" + notice_hex},
      {"DHCP option of 991 bytes is sent",
       [&] { return knolt_ev_replicate_dhcpoption(1, 43, opt991.data(), opt991.size()); },
       "D 1 000000001a 000000002b 0203df" + hex(opt991.data(), opt991.size())},
      {"DHCP option of 992 bytes is not",
       [&] { return knolt_ev_replicate_dhcpoption(1, 43, opt992.data(), opt992.size()); },
       "D 1 000000001a 000000002b"},
      {"USP texts: nothing after one that does not fit",
       [&] { return knolt_ev_uspinfo(1, usp_long); },
       "D 1 0000000013 0100026100 0100026200 0100026300"},
      {"RTP state", [] { return report_rtpstate(1); }, "G 0 0000000000 0000000001"},
      {"hotspot dead", [] { return knolt_ev_hotspot_dead("hs"); }, "G 0 0000000002 010003687300"},
      {"open-port query complete", [] { return knolt_ev_openport_query_complete(); }, "G 0 0000000004"},
      {"tty VCC available", [] { return report_ttyvcc_state(1, 7); }, "V 7 0000000000"},
      {"tty VCC closed", [] { return report_ttyvcc_state(0, 7); }, "V 7 0000000001"},
      {"VCC device gone", [] { return knolt_ev_vcc_dev_gone(9); }, "V 9 0000000002"},
      {"pass-through configuration: VPI and VCI 16 bits",
       [] { return pppoefw_config_changed(1, 7, 0x10001, 0x20023); },
       "P 0 0000000001 0000000001 0000000007 0000000001 0000000023"},
      {"pass-through sessions",
       [] {
         pppoefw_nactive_changed(3);
         return 0;
       },
       "P 0 0000000000 0000000003"},
      {"IP bridge without device", [] { return ipbridge_config_changed(nullptr, 0, 1, 32); },
       "F 0 0000000000 01000100 0000000000 0000000001 0000000020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(shape(ev[0]), norm(c.want));
  }
}

TEST_F(KnoltEventTest, RoutesSpanRecordsWithOneEndMark) {
  std::vector<knolt_ev_route> routes;
  for (u32 i = 0; i < 120; i++) routes.push_back({cpu_to_be32(0x0a000000 | i << 8), 24, cpu_to_be32(0x0a0000fe), i == 0 ? 4u : 1u});
  EXPECT_EQ(knolt_ev_routes(2, routes.data(), routes.size()), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  size_t seen = 0;
  for (size_t r = 0; r < ev.size(); r++) {
    const Bytes& b = ev[r];
    ASSERT_LE(b.size() - KMODCMD_HDRLEN, size_t(KNOLT_EV_MAXPAYLOAD));
    const u8* p = &b[KMODCMD_HDRLEN];
    size_t n = b.size() - KMODCMD_HDRLEN;
    EXPECT_EQ(hex(p, 10), std::string("0000000011") + (r == 0 ? "0000000001" : "0000000000"));
    bool last = r + 1 == ev.size();
    // Code and flag take the first 10 bytes of each record, and the last record also ends in a
    // 5-byte mark. The rest must be a multiple of 20, as no route may be split between records.
    size_t body = n - 10 - (last ? 5 : 0);
    ASSERT_EQ(body % 20, 0u);
    // seen runs on across the records, so a lost, repeated or reordered route shows at the next
    // address.
    for (size_t at = 10; at < 10 + body; at += 20, seen++) {
      EXPECT_EQ(p[at], KNOLT_EVT_IP4);
      EXPECT_EQ(get_be32(p + at + 1), 0x0a000000u | u32(seen) << 8);
      EXPECT_EQ(get_be32(p + at + 16), seen == 0 ? 4u : 1u);
    }
    if (last) {
      EXPECT_EQ(hex(p + n - 5, 5), "0000000000");
    }
  }
  EXPECT_EQ(seen, routes.size());
  // An empty report is one record with the flag and the end mark.
  EXPECT_EQ(knolt_ev_routes(2, nullptr, 0), 0);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(shape(ev[0]), "D 2 000000001100000000010000000000");
}

TEST_F(KnoltEventTest, NoBufferNoRecord) {
  {
    // Allocations fail while this object lives, which covers a sender of class D and one of class
    // G.
    platform::AllocFailScope fail;
    EXPECT_EQ(knolt_ev_dnsdomain(1, "a"), -ENOMEM);
    EXPECT_EQ(report_rtpstate(0), -ENOMEM);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(KnoltEventTest, PassThroughTaggingOff) {
  // Untagged or not running: nothing.
  pppoefw_deactivate_vlan_tagging();
  knolt.pppoefw_vcc = &knolt.vccs[2];
  knolt.vccs[2].vpi = 1;
  knolt.vccs[2].vci = 32;
  pppoefw_deactivate_vlan_tagging();
  EXPECT_TRUE(events().empty());
  vlanparam tagged{1, 0, 7, 5, 0};
  knolt.pppoefw_vlancfg = &tagged;
  pppoefw_set_vlancfg(&tagged);
  pppoefw_deactivate_vlan_tagging();
  EXPECT_EQ(knolt.pppoefw_vlancfg_saved, &tagged);
  EXPECT_EQ(knolt.pppoefw_vlancfg, nullptr);
  EXPECT_EQ(pppoefw_get_vlancfg(), nullptr);  // the pass-through was told
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(shape(ev[0]), "P 0 00000000010000000001000000000000000000010000000020");
  // The parked pointer refers to a local of this test, and knolt_pppoefw_stop() would kfree it, so
  // both fields are reset before the test ends.
  knolt.pppoefw_vcc = nullptr;
  knolt.pppoefw_vlancfg_saved = nullptr;
}

TEST_F(KnoltEventTest, EveryCodeHasAName) {
  // Class D has the codes 0 to 58 without a gap; a new code needs this bound and the 59 below
  // raised. Class G does have a gap, at 1.
  for (u32 c = 0; c < 59; c++) EXPECT_NE(knolt_ev_code_name('D', c), nullptr) << c;
  EXPECT_EQ(knolt_ev_code_name('D', 59), nullptr);
  EXPECT_EQ(knolt_ev_code_name('G', 1), nullptr);
  EXPECT_STREQ(knolt_ev_code_name('D', 23), "dnsdomain");
  EXPECT_STREQ(knolt_ev_code_name('V', 2), "vcc_dev_gone");
  EXPECT_EQ(knolt_ev_code_name('X', 0), nullptr);
}

}  // namespace
