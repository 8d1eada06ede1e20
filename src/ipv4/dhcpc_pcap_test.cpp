// The client's messages as they leave the pipe, framed into pcap files and
// decoded by an independent decoder (tshark): one row of fields per
// message, on Ethernet and raw-IP pipes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipv4/dhcpc_testing.h"
#include "platform/testing/pcap_file.h"

namespace {

using namespace dhcpctest;
using platform::testing::PcapFile;

// Each test builds its messages through message() and hands the frames to decode() together, so
// tshark runs once per batch and the rows come back in frame order. The software version is shared
// by the whole process, which is why it is saved once per suite and restored after each test.
class DhcpcPcap : public DhcpcTest {
 public:
  void TearDown() override {
    dpenv_set_software_version(kDefaultVersion);
    DhcpcTest::TearDown();
  }
  // The environment's version at start, put back after each test.
  static inline char kDefaultVersion[DP_PRODUCTINFO_LEN];
  static void SetUpTestSuite() { memcpy(kDefaultVersion, dp_productinfo.software_version, DP_PRODUCTINFO_LEN); }

 protected:
  // The message of type `type` that leaves last after `setup` ran.
  Bytes message(u32 pkttype, u8 type, const std::function<void(DhcpcPcap*)>& setup) {
    // The pipe has to exist before setup runs, and collect() has to follow it so that of_type()
    // sees what setup caused to be sent. With no such message the test is marked failed, but an
    // empty frame is returned so that the caller's list keeps its length.
    make(pkttype);
    setup(this);
    collect();
    std::vector<Sent> v = of_type(type);
    EXPECT_FALSE(v.empty());
    return v.empty() ? Bytes() : v.back().frame;
  }
};

// The order here is the column order of a row; the expected rows in both tests list their values
// in the same order and must change with it.
const char kFields[] =
    " -e dhcp.hw.type -e dhcp.hw.len -e dhcp.secs -e dhcp.flags.bc -e dhcp.ip.client -e dhcp.hw.mac_addr"
    " -e ip.src -e ip.dst -e udp.length -e ip.checksum.status -e udp.checksum.status"
    " -e dhcp.option.type -e dhcp.option.value -e dhcp.option.request_list_item -e dhcp.option.end";

// One row per frame: the Ethernet destination (empty on raw IP), then the
// fields above; checksums are verified (status 1: good).
std::vector<std::string> decode(u32 linktype, const std::vector<Bytes>& frames) {
  PcapFile f(linktype);
  for (const Bytes& b : frames) f.add(b, 1767225600ull * 1000000);
  const std::string path = platform::testing::temp_file("dhcpc") + ".pcap";
  EXPECT_TRUE(f.write(path));
  // With occurrence=a a repeated field prints each of its values, joined by commas, so the options
  // of one message form a single column such as 53,60,12. Columns are separated by tabs, as in
  // join().
  std::vector<std::string> rows = platform::testing::run_lines(
      "/usr/bin/tshark -n -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -r '" + path +
      "' -T fields -E occurrence=a -E aggregator=, -e eth.dst" + kFields);
  unlink(path.c_str());
  return rows;
}

std::string hex(const std::string& s) {
  std::string h;
  char b[3];
  // The bytes are taken as unsigned: a char of 0x80 or more could otherwise be sign-extended and
  // print more than two digits.
  for (unsigned char ch : s) {
    snprintf(b, sizeof b, "%02x", ch);
    h += b;
  }
  return h;
}

std::string join(std::initializer_list<std::string> l, const char* sep = "\t") {
  std::string r;
  // The separator is left out before the first element alone, which is recognised by its address.
  // An empty first element, as the Ethernet destination on raw IP is, therefore still gets its
  // tab: "" and "0x23" give a tab followed by 0x23.
  for (const std::string& s : l) r += (r.empty() && &s == l.begin() ? "" : sep) + s;
  return r;
}

void connect(DhcpcPcap* t) { ASSERT_EQ(dp_dhcpc_connect(t->dp), 0); }

// The class identifier is expected to carry the part before the hyphen, option 124 the whole text.
// That text has 13 characters, hence the 0d in kVendorClass and the 0e (14) before it, which
// counts the length byte too; another length here needs both changed.
const char kVersion[] = "9.04.395-test";
const std::string kPrl = "1,3,6,121,249,212,42,26,158";
// The codes of kPrl as raw bytes, for example 121 as 79 and 249 as f9. The rows check option 55
// both as raw value and as decoded items, so the two constants must agree.
const std::string kPrlHex = "01030679f9d42a1a9e";
const std::string kClass = "TEZ DHCPC v9.04.395";
// Option 124: 3561 with "usp", the vendor's number with the version.
const std::string kVendorClass = "00000de9040375737000007ed90e0d" + hex(kVersion);
const std::string kHost = hex("datapipe");

TEST_F(DhcpcPcap, TsharkDecodesEveryMessage) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  dpenv_set_software_version(kVersion);
  // Filled in by the second setup below while the list of frames is built, so it may be read only
  // after that; the expected rows are made later for this reason.
  u16 discover_secs = 0;
  std::vector<Bytes> frames = {
      message(DP_PKTTYPE_ETHER, DHCPDISCOVER, connect),
      message(DP_PKTTYPE_ETHER, DHCPREQUEST,
              [&](DhcpcPcap* t) {
                connect(t);
                t->run(6);  // a second DISCOVER, a few seconds into the exchange
                // Offset 8 is the secs field. The REQUEST that answers the offer is expected to
                // repeat the value of the latest DISCOVER, so it is read here instead of being
                // fixed.
                discover_secs = get_be16(t->of_type(DHCPDISCOVER).back().bootp() + 8);
                t->offer();
              }),
      message(DP_PKTTYPE_ETHER, DHCPREQUEST,
              [](DhcpcPcap* t) {
                Lease l;
                l.t1 = 10;
                t->bind(l);
                t->run(10);
              }),
      message(DP_PKTTYPE_ETHER, DHCPRELEASE,
              [](DhcpcPcap* t) {
                t->bind();
                // The flag is forced on to show that a RELEASE does not take it over: its row
                // expects broadcast flag 0 and a frame sent to the server's own MAC and IP
                // address.
                t->c->broadcast = 1;
                t->run(5);
                ASSERT_EQ(dp_dhcpc_stop(t->dp), 0);
              }),
  };
  // A value near zero would let the comparison of secs pass without showing that the REQUEST
  // carries it over.
  ASSERT_GE(discover_secs, 3);
  const std::string mac = "00:11:22:33:44:55", bcast = "ff:ff:ff:ff:ff:ff", server = "02:53:52:56:00:01";
  const std::string common = hex(kClass) + "," + kHost;
  // The 556 is the UDP length: 8 bytes of header and 548 of message. The trailing 0 among the
  // option codes is the padding up to that size. At T1 options 50 and 54 are absent because the
  // client's address stands in the header, and a RELEASE has no request list, hence its empty
  // column.
  const std::string want[] = {
      join({bcast, "0x01", "6", "0", "0", "0.0.0.0", mac, "0.0.0.0", "255.255.255.255", "556", "1", "1",
            "53,60,12,55,124,0", "01," + common + "," + kPrlHex + "," + kVendorClass, kPrl, "255"}),
      join({bcast, "0x01", "6", std::to_string(discover_secs), "0", "0.0.0.0", mac, "0.0.0.0", "255.255.255.255",
            "556", "1", "1", "53,54,50,60,12,55,124,0",
            "03,c0000201,c0000264," + common + "," + kPrlHex + "," + kVendorClass, kPrl, "255"}),
      join({server, "0x01", "6", "0", "0", "192.0.2.100", mac, "192.0.2.100", "192.0.2.1", "556", "1", "1",
            "53,60,12,55,124,0", "03," + common + "," + kPrlHex + "," + kVendorClass, kPrl, "255"}),
      join({server, "0x01", "6", "0", "0", "192.0.2.100", mac, "192.0.2.100", "192.0.2.1", "556", "1", "1",
            "53,54,60,12,124,0", "07,c0000201," + common + "," + kVendorClass, "", "255"}),
  };
  std::vector<std::string> rows = decode(platform::testing::kPcapEthernet, frames);
  ASSERT_EQ(rows.size(), std::size(want));
  const char* names[] = {"discover", "request after offer", "request at T1", "release"};
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i], want[i]) << names[i];
}

// Settings that change what a DISCOVER carries, on Ethernet and raw IP.
TEST_F(DhcpcPcap, TsharkDecodesTheSettings) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  dpenv_set_software_version(kVersion);
  auto noop = [](void*, const char*) {};
  struct Row {
    const char* name;
    std::function<void(DhcpcPcap*)> setup;
    std::string types;   // option codes
    std::string values;  // their values
    std::string prl;     // request list
  };
  const std::string cls = hex(kClass);
  // The fixed id goes out as its bare characters, 616263 for "abc". The generated one is ff, the
  // last four bytes of the MAC, then a DUID of type 3 with hardware type 1 and the full MAC. The
  // eRouter row also expects 60 and 43 at the end of the request list.
  const Row rows[] = {
      {"fixed id abc", [](DhcpcPcap* t) { dp_dhcpc_set_requests_with_client_id(t->dp, 1, "abc"); },
       "53,60,61,12,55,124,0", "01," + cls + ",616263," + kHost + "," + kPrlHex + "," + kVendorClass, kPrl},
      {"generated id", [](DhcpcPcap* t) { dp_dhcpc_set_requests_with_client_id(t->dp, 1, nullptr); },
       "53,60,61,12,55,124,0",
       "01," + cls + ",ff2233445500030001001122334455," + kHost + "," + kPrlHex + "," + kVendorClass, kPrl},
      {"erouter", [](DhcpcPcap* t) { dp_set_is_erouter(t->dp, 1); }, "53,60,12,43,55,124,0",
       "01," + hex("eRouter1.0") + "," + kHost + ",0101030207" + hex("EROUTER") + "," + kPrlHex + "3c2b," + kVendorClass,
       kPrl + ",60,43"},
      {"ignored left out",
       [](DhcpcPcap* t) {
         // Ignoring an option does not by itself take it off the request list, as the next row
         // shows; the third call is what removes 6 and 26.
         dp_dhcpc_ignore_dhcpoption(t->dp, 6);
         dp_dhcpc_ignore_dhcpoption(t->dp, 26);
         dp_dhcpc_unset_ignored_dhcpoptions_in_parameter_request_list(t->dp, 1);
       },
       "53,60,12,55,124,0", "01," + cls + "," + kHost + ",010379f9d42a9e," + kVendorClass, "1,3,121,249,212,42,158"},
      {"ignored still asked", [](DhcpcPcap* t) { dp_dhcpc_ignore_dhcpoption(t->dp, 6); }, "53,60,12,55,124,0",
       "01," + cls + "," + kHost + "," + kPrlHex + "," + kVendorClass, kPrl},
      {"sip after dns domain",
       [=](DhcpcPcap* t) {
         dp_dhcpc_set_dnsdomain_cb(t->dp, noop, nullptr);
         dp_dhcpc_set_sipserver_cb(t->dp, noop, nullptr);
       },
       "53,60,12,55,124,0", "01," + cls + "," + kHost + ",01030679f9d40f782a1a9e," + kVendorClass,
       "1,3,6,121,249,212,15,120,42,26,158"},
      {"sip after 212", [=](DhcpcPcap* t) { dp_dhcpc_set_sipserver_cb(t->dp, noop, nullptr); }, "53,60,12,55,124,0",
       "01," + cls + "," + kHost + ",01030679f9d4782a1a9e," + kVendorClass, "1,3,6,121,249,212,120,42,26,158"},
      {"replicated appended",
       [](DhcpcPcap* t) {
         // Code 3 is not asked for a second time, whereas 42 and 212 are expected again at the end
         // although the list already holds them.
         for (u32 code : {3u, 42u, 100u, 212u}) dp_dhcpc_replicate_dhcpoption(t->dp, code);
         dp_dhcpc_set_replicate_dhcpoption_cb(t->dp, nullptr, nullptr, 1);
       },
       "53,60,12,55,124,0", "01," + cls + "," + kHost + "," + kPrlHex + "2a64d4," + kVendorClass,
       kPrl + ",42,100,212"},
      {"tr111 suffix and host name",
       [](DhcpcPcap* t) {
         dp_dhcpc_set_tr111_suffix(t->dp, 1);
         dp_dhcpc_set_hostname(t->dp, "box");
       },
       "53,60,12,55,124,0",
       "01," + hex(kClass + std::string(" 1.0 dslforum.org")) + "," + hex("box") + "," + kPrlHex + "," + kVendorClass,
       kPrl},
      {"class identifier and preferred address",
       [](DhcpcPcap* t) {
         dp_dhcpc_set_class_identifier(t->dp, "vendor");
         dp_dhcpc_set_prefered_ipaddr(t->dp, ip(0xC0000263));
       },
       "53,50,60,12,55,124,0",
       "01,c0000263," + hex("vendor") + "," + kHost + "," + kPrlHex + "," + kVendorClass, kPrl},
  };
  for (u32 pkttype : {DP_PKTTYPE_ETHER, DP_PKTTYPE_RAWIP}) {
    std::vector<Bytes> frames;
    for (const Row& r : rows)
      frames.push_back(message(pkttype, DHCPDISCOVER, [&](DhcpcPcap* t) {
        // The settings are made before connecting so that the first DISCOVER already carries them.
        r.setup(t);
        connect(t);
      }));
    const bool ether = pkttype == DP_PKTTYPE_ETHER;
    // tshark shows no chaddr without a hardware length: read it here.
    for (const Bytes& b : frames) EXPECT_EQ(Bytes(&b[(ether ? 14 : 0) + 28 + 28], &b[(ether ? 14 : 0) + 28 + 34]), Bytes(kMac, kMac + 6));
    std::vector<std::string> got = decode(ether ? platform::testing::kPcapEthernet : platform::testing::kPcapRawIp, frames);
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
      const Row& r = rows[i];
      // Raw IP: hardware type 35, no hardware length, no Ethernet header;
      // chaddr still holds the pipe's MAC.
      const std::string want = join({ether ? "ff:ff:ff:ff:ff:ff" : "", ether ? "0x01" : "0x23", ether ? "6" : "0",
                                     "0", "0", "0.0.0.0", ether ? "00:11:22:33:44:55" : "", "0.0.0.0",
                                     "255.255.255.255", "556", "1", "1", r.types, r.values, r.prl, "255"});
      EXPECT_EQ(got[i], want) << r.name << (ether ? " (ethernet)" : " (raw ip)");
    }
  }
}

}  // namespace
