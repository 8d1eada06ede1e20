// The rule text language: parser codes, printed lines, name tables and the
// scalar parsers.
#include <gtest/gtest.h>

#include "platform/testing/pcap_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>

#include "rules/ipaccess.h"

namespace {

// One rule text with the code the parser must return and, for accepted texts, the line
// ipaccess_string must print.
struct ParseRow {
  const char* text;
  int rc;
  const char* printed;  // for rc 0
};

// The printed line is the normal form, not an echo: "none 5" consumes two words and prints
// nothing, and a bare "log" comes back as "log short". "P4" prints as p4 because the name of
// protocol 4 is "IP", which would read back as 255.
const ParseRow kParseRows[] = {
    {"permit ip any any", 0, "IPv4 & IPv6 permit ip any any"},
    {"permit TCP any any", 0, "IPv4 & IPv6 permit tcp any any"},
    {"permit tcp any any established connection related log", 0,
     "IPv4 & IPv6 permit tcp any any established connection outgoing-related log short"},
    {"permit tcp any any outgoing alert", 0, "IPv4 & IPv6 permit tcp any any connection outgoing log alert"},
    {"permit P200 any any", 0, "IPv4 & IPv6 permit p200 any any"},
    {"permit p200 any any", 0, "IPv4 & IPv6 permit p200 any any"},
    {"reject udp host 10.0.0.2 any range 100 200 log", 0, "IPv4 reject udp host 10.0.0.2 any range 100 200 log short"},
    {"deny udp 10.0.0.0 255.0.0.0 any lt 1024", 0, "IPv4 deny udp 10.0.0.0 255.0.0.0 any lt 1024"},
    {"permit tcp 2001:db8::/32 host ::ffff:1.2.3.4 eq 443", 0,
     "IPv6 permit tcp 2001:db8::/32 host ::ffff:1.2.3.4 eq 443"},
    {"permit\ttcp  any\t any connect", 0, "IPv4 & IPv6 permit tcp any any connect"},
    {"permit tcp any none 5 any", 0, "IPv4 & IPv6 permit tcp any any"},
    {"permit tcp any any log long trailing words", 0, "IPv4 & IPv6 permit tcp any any log long"},
    {"deny icmp any any eq 8 exists", 0, "IPv4 & IPv6 deny icmp any any eq 8 connection exists"},
    // Names that would not read back are written as numbers.
    {"permit any any any", 0, "IPv4 & IPv6 permit any any any"},
    {"permit P63 any any", 0, "IPv4 & IPv6 permit p63 any any"},
    {"permit P124 any any", 0, "IPv4 & IPv6 permit p124 any any"},
    {"permit ipv4 any any", 0, "IPv4 & IPv6 permit hopopt any any"},
    {"permit P4 any any", 0, "IPv4 & IPv6 permit p4 any any"},
    // One row per error code.
    {"", -2, nullptr},
    {"permit tcp any", -2, nullptr},
    {"deny tcp any eq 80", -2, nullptr},
    {"permit tcp foo any", -2, nullptr},
    {"permit ip host 10.0.0.1 host ::1", -2, nullptr},  // families mixed
    {"Permit tcp any any", -3, nullptr},
    {"permit foo any any", -4, nullptr},
    {"permit tcp host foo any", -5, nullptr},
    {"permit tcp 2001:zz::/32 any", -6, nullptr},
    {"permit tcp 10.0.0.0 255.x any", -7, nullptr},
    {"permit tcp 2001:db8::/ any", -7, nullptr},
    {"permit tcp 2001:db8::/129 any", -8, nullptr},
    {"permit tcp any eq 70000 any", -8, nullptr},
    {"permit tcp any range 10 x any", -9, nullptr},
    {"deny tcp any any eq 0", -13, nullptr},
    {"permit tcp any any range 10 0", -14, nullptr},
    {"permit tcp any any connection", -15, nullptr},
    {"permit tcp any any connection foo", -16, nullptr},
    {"permit tcp any any log foo", -17, nullptr},
    {"permit tcp any any establshed", -17, nullptr},  // a typo is not dropped
};

// Rows with an error code are checked for the code alone, since a refused text may leave the rule
// half filled.
TEST(IpaccessParse, CodesAndPrintedLines) {
  for (const ParseRow& row : kParseRows) {
    ipaccessrule r;
    EXPECT_EQ(ipaccess_parse(&r, row.text), row.rc) << row.text;
    if (row.rc == 0) {
      EXPECT_STREQ(ipaccess_string(&r), row.printed) << row.text;
    }
  }
  ipaccessrule r;
  // 1024 characters leave no room for the terminator in the work buffer.
  EXPECT_EQ(ipaccess_parse(&r, std::string(1024, 'a').c_str()), -1);
  // The rule is 17 characters long, and 17 plus 1006 blanks is 1023, the longest text accepted.
  EXPECT_EQ(ipaccess_parse(&r, (std::string("permit ip any any") + std::string(1006, ' ')).c_str()), 0)
      << "1023 characters are taken";
}

TEST(IpaccessParse, FieldsOfTheEdgeCases) {
  ipaccessrule r;
  ASSERT_EQ(ipaccess_parse(&r, "permit ip any any"), 0);
  EXPECT_EQ(r.protocol, 255);
  EXPECT_EQ(r.family, IPACCESS_FAMILY_BOTH);
  // The OR is zero only if every one of these fields is zero.
  EXPECT_EQ(r.srcop | r.dstop | r.tcpflag | r.connflag | r.logging, 0u);

  ASSERT_EQ(ipaccess_parse(&r, "permit tcp any any established connection related log"), 0);
  EXPECT_EQ(r.tcpflag, 2u);
  EXPECT_EQ(r.connflag, 2u);
  // The bare "log" at the end is stored as level 1, short.
  EXPECT_EQ(r.logging, 1u);
  ASSERT_EQ(ipaccess_parse(&r, "permit tcp any any outgoing alert"), 0);
  // The condition is recognised without the word "connection" in front of it.
  EXPECT_EQ(r.connflag, 1u);
  EXPECT_EQ(r.logging, 3u);
  ASSERT_EQ(ipaccess_parse(&r, "permit TCP any any"), 0);
  EXPECT_EQ(r.protocol, 6);
  ASSERT_EQ(ipaccess_parse(&r, "permit P200 any any"), 0);
  EXPECT_EQ(r.protocol, 200);

  ASSERT_EQ(ipaccess_parse(&r, "deny udp host 10.0.0.2 10.1.0.0 255.255.0.0 range 100 200"), 0);
  EXPECT_EQ(r.family, IPACCESS_FAMILY_V4);
  EXPECT_EQ(r.src, 0x0A000002u);
  EXPECT_EQ(r.srcmask, 0xFFFFFFFFu);
  EXPECT_EQ(r.dstmask, 0xFFFF0000u);
  EXPECT_EQ(r.dstop, IPACCESS_OP_RANGE);
  EXPECT_EQ(r.dstport_lo, 100);
  EXPECT_EQ(r.dstport_hi, 200);

  ASSERT_EQ(ipaccess_parse(&r, "permit udp any 2001:db8::/48"), 0);
  EXPECT_EQ(r.family, IPACCESS_FAMILY_V6);
  EXPECT_EQ(r.dst_plen, 48);
  // IPv6 addresses are kept as bytes in network order: the group 2001 is 0x20 followed by 0x01.
  EXPECT_EQ(r.dst6[1], 0x01);
}

// Names are matched without regard to case. A number after "P" may be decimal, hexadecimal or
// octal, so P0x10 is 16 and P010 is 8. P4294967302 is 2^32 + 6 and would turn into TCP if the
// number wrapped at 32 bits.
TEST(IpaccessParse, ProtocolWords) {
  const struct {
    const char* word;
    int rc;
    u8 proto;
  } rows[] = {
      {"ip", 0, 255},    {"IP", 0, 255},   {"ipv4", 0, 0},        {"ICMPv6", 0, 58}, {"ipip", 0, 94},
      {"any", 0, 61},    {"tcp", 0, 6},    {"Sprite-RPC", 0, 90}, {"hip", 0, 139},   {"P0x10", 0, 16},
      {"P010", 0, 8},    {"P255", 0, 255}, {"P256", -1, 0},       {"P", -1, 0},      {"Pxyz", -1, 0},
      {"P4294967302", -1, 0}, {"P1x", -1, 0}, {"foo", -1, 0},      {"", -1, 0},
  };
  for (const auto& row : rows) {
    u8 p = 0;
    EXPECT_EQ(ipproto_parse(&p, row.word), row.rc) << row.word;
    if (row.rc == 0) {
      EXPECT_EQ(p, row.proto) << row.word;
    }
  }
  EXPECT_STREQ(ipproto2str(255), "IP");
  EXPECT_STREQ(ipproto2str(58), "ICMPv6");
  EXPECT_STREQ(ipproto2str(94), "IPIP");
  // Protocols 4 and 255 share this name, which is why the rule printer checks that a name reads
  // back as the same number.
  EXPECT_STREQ(ipproto2str(4), "IP");
  EXPECT_STREQ(ipproto2str(17), "UDP");
  EXPECT_STREQ(ipproto2str(200), "P200");
  // These five numbers share one name, and reading "any" gives the first of them, 61.
  for (unsigned p : {61u, 63u, 68u, 99u, 114u}) EXPECT_STREQ(ipproto_names[p], "any") << p;
  // The table has no names from 140 upwards, so such protocols are shown by number, like P200
  // above.
  for (unsigned p = 140; p < 256; ++p) EXPECT_EQ(ipproto_names[p], nullptr) << p;
}

// netbase's protocols file names the same registry; where its aliases
// differ from the registry's keywords the row says so.
TEST(IpaccessParse, ProtocolTableAgreesWithNetbase) {
  std::ifstream f("/etc/protocols");
  REQUIRE_TOOL(bool(f), "/etc/protocols (netbase)");
  // The "#" covers lines without an alias, where the third word read is the start of the trailing
  // comment.
  const std::string differ[] = {"IP", "IP-ENCAP", "IPSEC-ESP", "IPSEC-AH", "RSPF", "ISIS", "Mobility-Header", "#"};
  int compared = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name, alias;
    unsigned num = 0;
    // Numbers from 140 are left out because the table holds null there and the assertion below
    // would fail.
    if (!(in >> name >> num >> alias) || num >= 140) continue;
    if (std::find(std::begin(differ), std::end(differ), alias) != std::end(differ)) continue;
    ASSERT_NE(ipproto_names[num], nullptr) << num;
    EXPECT_EQ(strcasecmp(ipproto_names[num], alias.c_str()), 0) << num << " " << alias;
    compared++;
  }
  // Without this floor a file in which no line could be compared would pass the test.
  EXPECT_GT(compared, 40);
}

// Ties the words to fixed numbers, so a reordered name table fails here. The illegal texts are
// asked for with the first value past each table's end.
TEST(IpaccessParse, NameTables) {
  u32 v = 9;
  EXPECT_EQ(ipaccesspolicy_parse(&v, "reject"), 0);
  EXPECT_EQ(v, 3u);
  // Policy words are case-sensitive, unlike protocol names.
  EXPECT_EQ(ipaccesspolicy_parse(&v, "Reject"), -1);
  EXPECT_EQ(ipaccessoperator_parse(&v, "range"), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(ipaccesstcpflag_parse(&v, "established"), 0);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(ipaccessconnectionflag_parse(&v, "related"), 0);
  // The short word gives the same value as "outgoing-related".
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(ipaccessconnectionflag_parse(&v, "incoming-related"), 0);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(ipaccesslogging_parse(&v, "alert"), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_STREQ(ipaccesspolicy_string(4), "illegal-policy");
  EXPECT_STREQ(ipaccessoperator_string(8), "illegal-operator");
  EXPECT_STREQ(ipaccesstcpflag_string(3), "illegal-tcpflag");
  EXPECT_STREQ(ipaccessconnectionflag_string(6), "illegal-connection-flag");
  EXPECT_STREQ(ipaccesslogging_string(4), "illegal-logging");
  EXPECT_STREQ(ipaccessdirection_string(1), "INPUT");
  EXPECT_STREQ(ipaccessdirection_string(2), "OUTPUT");
  EXPECT_STREQ(ipaccessdirection_string(7), "NONE");
}

TEST(IpaccessParse, AddressAndPortWords) {
  const struct {
    const char* text;
    int rc;
    u32 addr;
  } addrs[] = {{"10.1.2.3", 0, 0x0A010203}, {"10.", 0, 0x0A000000}, {"", 0, 0},          {"1.2.3.4junk", 0, 0x01020304},
               {"a.b", -1, 0},              {"10.256.0.0", -2, 0},  {"10", -2, 0},        {"10-1", -2, 0}};
  for (const auto& row : addrs) {
    u32 a = 0;
    EXPECT_EQ(ipaddr_parse(&a, row.text), row.rc) << row.text;
    if (row.rc == 0) {
      EXPECT_EQ(a, row.addr) << row.text;
    }
  }
  EXPECT_STREQ(ipaddr_string(0xC0A80A01), "192.168.10.1");
  const struct {
    const char* text;
    int rc;
    u16 port;
  } ports[] = {{"80", 0, 80}, {"65535", 0, 65535}, {"0", -2, 0}, {"65536", -2, 0}, {"99999999999", -2, 0}, {"x", -1, 0}};
  // Port 0 and numbers above 65535 share the code -2, while text without a leading digit gives -1.
  for (const auto& row : ports) {
    u16 p = 0;
    EXPECT_EQ(ipport_parse(&p, row.text), row.rc) << row.text;
    if (row.rc == 0) {
      EXPECT_EQ(p, row.port);
    }
  }
}

// Each parser sets end to the first character it did not use, so callers can go on reading from
// there. Numbers too large for the target are cut to its width and not refused.
TEST(IpaccessParse, ScalarParsers) {
  const char* end = nullptr;
  u8 b = 0;
  EXPECT_EQ(parse_u8("0x1ffz", &end, &b), 0);
  EXPECT_EQ(b, 0xFF);
  EXPECT_STREQ(end, "z");
  // A leading zero means octal: 017 is 8 + 7.
  EXPECT_EQ(parse_u8("017", &end, &b), 0);
  EXPECT_EQ(b, 15);
  EXPECT_EQ(parse_u8("300", &end, &b), 0);
  EXPECT_EQ(b, 44) << "cut to 8 bits";
  // With no hexadecimal digit after it, "0x" is read as the number 0 and the x is left unread.
  EXPECT_EQ(parse_u8("0x", &end, &b), 0);
  EXPECT_EQ(b, 0);
  EXPECT_STREQ(end, "x");
  EXPECT_EQ(parse_u8("abc", &end, &b), -1);
  u16 s = 0;
  EXPECT_EQ(parse_ushort("70000", &end, &s), 0);
  // 70000 minus 65536 is 4464.
  EXPECT_EQ(s, 4464);
  u32 w = 0;
  EXPECT_EQ(parse_uint32("4294967297", &end, &w), 0);
  EXPECT_EQ(w, 1u);
  unsigned long l = 0;
  EXPECT_EQ(parse_ulong("0xFFFFFFFFF", &end, &l), 0);
  // The text has 36 one bits, and only the low 32 are kept even where unsigned long is wider.
  EXPECT_EQ(l, 0xFFFFFFFFul);

  be32 a{}, m{};
  EXPECT_EQ(parse_ipaddr("10.1.2.3 x", &end, &a), 0);
  EXPECT_EQ(be32_to_cpu(a), 0x0A010203u);
  EXPECT_STREQ(end, " x");
  // Too few parts give -3, a part above 255 gives -2 and a part that is no number gives -1.
  EXPECT_EQ(parse_ipaddr("10.1.2", &end, &a), -3);
  EXPECT_EQ(parse_ipaddr("10.1.256.1", &end, &a), -2);
  EXPECT_EQ(parse_ipaddr("10.a.1.1", &end, &a), -1);

  // The mask may be a length after a slash, a dotted mask after a blank, or absent, which means
  // all ones. A length above 32 also gives all ones, and one or two equals signs may come first.
  const struct {
    const char* text;
    int rc;
    u32 addr, mask;
  } prefixes[] = {
      {"10.1.2.3/40", 0, 0x0A010203, 0xFFFFFFFF}, {"= 10.0.0.0 255.255.0.0", 0, 0x0A000000, 0xFFFF0000},
      {" == 10.0.0.0 / 8", 0, 0x0A000000, 0xFF000000}, {"10.0.0.0/0", 0, 0x0A000000, 0},
      {"10.0.0.0", 0, 0x0A000000, 0xFFFFFFFF},        {"10.0.0.0/x", -1, 0, 0},
      {"x", -1, 0, 0},                                {"10.0.0.0 255.x", -1, 0, 0},
  };
  for (const auto& row : prefixes) {
    EXPECT_EQ(parse_prefix(row.text, &end, &a, &m), row.rc) << row.text;
    // Failed rows carry no expected address or mask, so only their code is compared.
    if (row.rc) continue;
    EXPECT_EQ(be32_to_cpu(a), row.addr) << row.text;
    EXPECT_EQ(be32_to_cpu(m), row.mask) << row.text;
  }

  u8 a6[16] = {};
  u32 plen = 0;
  EXPECT_EQ(parse_prefix6("2001:db8::/48 rest", &end, a6, &plen), 0);
  EXPECT_EQ(plen, 48u);
  EXPECT_STREQ(end, " rest");
  EXPECT_EQ(parse_prefix6("= ::1 rest", &end, a6, &plen), 0);
  // Without a slash the prefix is the whole address.
  EXPECT_EQ(plen, 128u);
  EXPECT_EQ(a6[15], 1);
  EXPECT_STREQ(end, " rest");
  EXPECT_EQ(parse_prefix6("2001:db8::/200", &end, a6, &plen), 0);
  EXPECT_EQ(plen, 200u) << "not checked against 128";
  // Nine groups are one more than an IPv6 address holds.
  EXPECT_EQ(parse_prefix6("1111:2222:3333:4444:5555:6666:7777:8888:9999", &end, a6, &plen), -1);
  EXPECT_EQ(parse_prefix6("zz::", &end, a6, &plen), -1);
  EXPECT_EQ(parse_prefix6("::/", &end, a6, &plen), -1);

  // The nines make bytes that the parser does not write stand out.
  u8 mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(parse_mac("00:1a:B2:3:44:55", &end, mac), 0);
  EXPECT_EQ(memcmp(mac, "\x00\x1a\xb2\x03\x44\x55", 6), 0);
  u8 mac2[6] = {9, 9, 9, 9, 9, 9};
  // A short address is not an error: two bytes are written, the other four keep their nines, and
  // end shows where reading stopped. A caller that needs all six has to check that itself.
  EXPECT_EQ(parse_mac("1:2x", &end, mac2), 0);
  EXPECT_EQ(memcmp(mac2, "\x01\x02\x09\x09\x09\x09", 6), 0);
  EXPECT_STREQ(end, "x");
  u8 oui[3] = {};
  // Here the three bytes are written as plain digits without separators.
  EXPECT_EQ(parse_oui("0a1b2c", &end, oui), 0);
  EXPECT_EQ(memcmp(oui, "\x0a\x1b\x2c", 3), 0);
}

}  // namespace
