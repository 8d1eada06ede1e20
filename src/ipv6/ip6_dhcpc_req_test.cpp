// The messages the DHCPv6 client sends, as they leave the pipe: golden
// bytes of a SOLICIT, and every message type framed into a pcap file and
// decoded by an independent decoder (tshark), with the settings that
// change what a message carries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipv6/ip6_dhcpc_testing.h"
#include "platform/testing/pcap_file.h"

namespace dhcpc6test {
namespace {

using platform::testing::PcapFile;
using Lines = std::vector<std::string>;

constexpr char kVersion[] = "9.04.395-test";

std::string hexs(const u8* p, size_t n) {
  std::string h;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    h += b;
  }
  return h;
}
std::string hexs(const std::string& s) { return hexs(reinterpret_cast<const u8*>(s.data()), s.size()); }

// The software version is global to the process, so the fixture swaps in a fixed one for each test
// and puts the saved one back afterwards. The suite setup saves it once, before the first swap.
class Dhcpc6Req : public Dhcpc6Test {
 public:
  static inline char default_version[DP_PRODUCTINFO_LEN];
  static void SetUpTestSuite() { memcpy(default_version, dp_productinfo.software_version, DP_PRODUCTINFO_LEN); }
  void SetUp() override {
    Dhcpc6Test::SetUp();
    dpenv_set_software_version(kVersion);
  }
  void TearDown() override {
    dpenv_set_software_version(default_version);
    Dhcpc6Test::TearDown();
  }

 protected:
  // The last message of `type` after `setup` ran on a fresh pipe.
  Sent message(u8 type, const std::function<void()>& setup, u32 pkttype = DP_PKTTYPE_ETHER) {
    // The pipe is made before setup runs, so the lambdas act on the new one. With no message of
    // the type, the test is marked failed and an empty Sent comes back.
    make(pkttype);
    setup();
    collect();
    std::vector<Sent> v = of_type(type);
    EXPECT_FALSE(v.empty()) << int(type);
    return v.empty() ? Sent{} : v.back();
  }
  void solicit() { select(); }
  void set_ip4mode(u32 m) { dp->ipv6.ip4mode = m; }
};

// The order here is the order of the columns in the expected rows: eight up to the message type,
// then ten from the option list on.
const char kFields[] =
    " -e eth.dst -e ipv6.src -e ipv6.dst -e ipv6.hlim -e udp.srcport -e udp.dstport -e udp.checksum.status"
    " -e dhcpv6.msgtype -e dhcpv6.option.type -e dhcpv6.elapsed_time -e dhcpv6.duidll.link_layer_addr"
    " -e dhcpv6.iaid -e dhcpv6.iaprefix.pref_len -e dhcpv6.iaprefix.pref_addr -e dhcpv6.requested_option_code"
    " -e dhcpv6.vendorclass.enterprise -e dhcpv6.vendorclass.data -e dhcpv6.vendoropts.enterprise";

// Puts the frames into one capture and returns one line per frame, in their order. Tabs split the
// columns and commas the repeated values within one. With the checksum option on, tshark verifies
// the UDP sum and shows status 1 for a good one.
Lines decode(u32 linktype, const std::vector<Bytes>& frames) {
  PcapFile f(linktype);
  for (const Bytes& b : frames) f.add(b, 1767225600ull * 1000000);
  const std::string path = platform::testing::temp_file("dhcpc6") + ".pcap";
  EXPECT_TRUE(f.write(path));
  Lines rows = platform::testing::run_lines("/usr/bin/tshark -n -o udp.check_checksum:TRUE -r '" + path +
                                            "' -T fields -E occurrence=a -E aggregator=, " + kFields);
  unlink(path.c_str());
  return rows;
}

std::string row(std::initializer_list<std::string> l) {
  std::string r;
  // Testing r for emptiness would not do: a raw IP row starts with an empty column, and the tab
  // after it must still be written. Rows nest, as the head lambdas return a joined row that
  // becomes the first element.
  bool first = true;
  for (const std::string& s : l) {
    r += (first ? "" : "\t") + s;
    first = false;
  }
  return r;
}

TEST_F(Dhcpc6Req, SolicitGoldenBytes) {
  dp_ip6_dhcpc_request_ia_pd(dp, 1);
  // gen_request is called directly inside the section, with its input set by hand: a known
  // transaction id and a zero exchange_start, which makes the elapsed time 0. The IA_NA is reset
  // too but not sent, as IA_NA was not requested.
  ip6_dhcpc_enter(c);
  c->xid = 0x123456;
  c->exchange_start = 0;
  build_clientid(c);
  reset_ia_pd(c);
  reset_ia_na(c);
  sk_buff* skb = gen_request(c, DHCPV6_SOLICIT);
  ip6_dhcpc_leave(c);
  ASSERT_NE(skb, nullptr);
  const Bytes frame(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  // In the order gen_request writes: type and transaction id, elapsed time, client identifier,
  // IA_PD, reconfigure accept, option request and two vendor classes. The first class has length
  // 0x13, which is 4 + 2 + 13 characters of version.
  const std::string msg =
      "01123456"
      "000800020000"
      "0001000a00030001001122334455"
      "0019000c223344550000000000000000"
      "00140000"
      "0006001000170038001f0019001100520053" "0056"
      "00100013" "00007ed9" "000d" + hexs(kVersion) +
      "00100009" "00000de9" "0003" "757370";
  // Two hex digits make a byte. The message comes to 100 bytes, so the IPv6 payload length and the
  // UDP length are both 108, or 006c.
  const size_t mlen = msg.size() / 2;
  char lens[24];
  snprintf(lens, sizeof lens, "%04zx", mlen + 8);
  ASSERT_EQ(frame.size(), 14 + 40 + 8 + mlen);
  EXPECT_EQ(hexs(frame.data(), 14), "333300010002" "001122334455" "86dd");
  EXPECT_EQ(hexs(frame.data() + 14, 40),
            std::string("60000000") + lens + "11ff" "fe800000000000000211" "22fffe334455" "ff020000000000000000000000010002");
  EXPECT_EQ(hexs(frame.data() + 54, 6), std::string("02220223") + lens);
  EXPECT_EQ(hexs(frame.data() + 62, mlen), msg);
  // The checksum over the pseudo-header, the UDP header and the message.
  u8 pseudo[40] = {};
  // Frame offset 22 is the IPv6 source address (14 + 8), so 32 bytes take both addresses. A sum
  // that includes the stored checksum must come out as 0.
  memcpy(pseudo, frame.data() + 22, 32);
  put_be32(pseudo + 32, u32(mlen + 8));
  pseudo[39] = 17;
  EXPECT_EQ(dptest::csum16(frame.data() + 54, mlen + 8, dp_csum_partial(pseudo, 40, 0)), 0);
}

TEST_F(Dhcpc6Req, TsharkDecodesEveryMessage) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  u32 xid = 0;
  // The braces evaluate their entries from left to right, so xid ends up as the one stored by the
  // REQUEST entry, which is what msgs[1] is compared with below.
  const std::vector<Sent> msgs = {
      message(DHCPV6_SOLICIT,
              [&] {
                dp_set_ipv6_dhcpc_params(dp, 1, 56, 1, 0, 0);
                dp_ip6_dhcpc_request_ia_na(dp, 1);
                dp_ip6_dhcpc_request_ia_pd(dp, 1);
                solicit();
                xid = of_type(DHCPV6_SOLICIT)[0].xid();
              }),
      message(DHCPV6_REQUEST,
              [&] {
                dp_ip6_dhcpc_request_ia_pd(dp, 1);
                dp_ip6_dhcpc_request_pd_exclude(dp, 1);
                solicit();
                xid = of_type(DHCPV6_SOLICIT)[0].xid();
                // Time passes before the answer, so the REQUEST carries about 350 hundredths,
                // which shows that its clock runs on from the SOLICIT.
                run_ms(3500);
                advertise();
              }),
      message(DHCPV6_RENEW, [&] { bind(); event(D6C_EV_T1_FIRED); }),
      message(DHCPV6_REBIND, [&] { bind(); event(D6C_EV_T1_FIRED); event(D6C_EV_T2_FIRED); }),
      message(DHCPV6_RELEASE, [&] { bind(); dp_ip6_dhcpc_stop(dp); }),
      message(DHCPV6_INFORMATION_REQUEST,
              [&] {
                dp_set_ipv6_dhcpc_mode(dp, 1);
                dp_ip6_dhcpc_connect(dp);
              }),
  };
  std::vector<Bytes> frames;
  for (const Sent& s : msgs) frames.push_back(s.frame);
  // Both messages of the first exchange keep its transaction id.
  EXPECT_EQ(msgs[1].xid(), xid);
  const u16 elapsed = msgs[1].elapsed();
  EXPECT_GE(elapsed, 300);
  EXPECT_LE(elapsed, 360);

  const std::string eth = "33:33:00:01:00:02", ll = "fe80::211:22ff:fe33:4455", all = "ff02::1:2";
  // tshark shows the elapsed time in ms, the classes as text and the
  // link-layer address of both DUIDs.
  const std::string mac = "00:11:22:33:44:55", iaid = "22334455", server = mac + ",aabb";
  const std::string own = "32473,3561", data = std::string(kVersion) + ",usp";
  auto head = [&](const char* type) { return row({eth, ll, all, "255", "546", "547", "1", type}); };
  // REBIND names no server, RELEASE has no option request, and INFORMATION-REQUEST has neither IA
  // nor reconfigure accept but asks for 32. Code 26 in the first row is the prefix hint nested in
  // IA_PD, which tshark lists along with the outer options.
  const Lines want = {
      row({head("1"), "8,1,14,3,25,26,20,6,16,16", "0", mac, iaid + "," + iaid, "56", "::",
           "23,56,31,25,3,17,82,83,86", own, data, ""}),
      row({head("3"), "8,1,2,25,20,6,16,16", std::to_string(elapsed * 10), server, iaid, "", "",
           "23,56,31,25,67,17,82,83,86", own, data, ""}),
      row({head("5"), "8,1,2,25,20,6,16,16", "0", server, iaid, "", "", "23,56,31,25,17,82,83,86", own, data, ""}),
      row({head("6"), "8,1,25,20,6,16,16", "0", mac, iaid, "", "", "23,56,31,25,17,82,83,86", own, data, ""}),
      row({head("8"), "8,1,2,25,16,16", "0", server, iaid, "", "", "", own, data, ""}),
      row({head("11"), "8,1,6,16,16", "0", mac, "", "", "", "23,56,31,32,17,82,83,86", own, data, ""}),
  };
  const Lines rows = decode(platform::testing::kPcapEthernet, frames);
  ASSERT_EQ(rows.size(), want.size());
  const char* names[] = {"solicit", "request", "renew", "rebind", "release", "information-request"};
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i], want[i]) << names[i];
}

TEST_F(Dhcpc6Req, ThePrefixHintIsAZeroPrefixOfTheWantedLength) {
  const Sent s = message(DHCPV6_SOLICIT, [&] {
    dp_set_ipv6_dhcpc_params(dp, 1, 56, 0, 0, 0);
    solicit();
  });
  const u8* pd = s.option(D6O_IA_PD);
  ASSERT_NE(pd, nullptr);
  // 4 for the header, 12 for the IAID and times, 4 + 25 for the prefix option. The 38 below is 56
  // in hex.
  EXPECT_EQ(4 + dhcpv6_option_len(pd), 45);
  EXPECT_EQ(hexs(pd, 45), "00190029" "22334455" "00000000" "00000000"
                          "001a0019" "00000000" "00000000" "38" "00000000000000000000000000000000");
}

TEST_F(Dhcpc6Req, TheOptionRequestListFollowsTheWishesAndTheIpv4Mode) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::vector<u16> oro;
  };
  const Row rows[] = {
      {"na and pd", [&] { dp_ip6_dhcpc_request_ia_na(dp, 1); dp_ip6_dhcpc_request_ia_pd(dp, 1); },
       {23, 56, 31, 25, 3, 17, 82, 83, 86}},
      {"na with exclude", [&] { dp_ip6_dhcpc_request_ia_na(dp, 1); dp_ip6_dhcpc_request_pd_exclude(dp, 1); },
       {23, 56, 31, 3, 17, 82, 83, 86}},
      {"pd with exclude", [&] { dp_ip6_dhcpc_request_ia_pd(dp, 1); dp_ip6_dhcpc_request_pd_exclude(dp, 1); },
       {23, 56, 31, 25, 67, 17, 82, 83, 86}},
      {"ds-lite with aftr and softwire",
       [&] {
         // Mode 2 takes the AFTR wish (64, 235) and drops the softwire one. IA_PD (25) is listed
         // although this row does not request it, because IA_NA is not wanted.
         set_ip4mode(2);
         dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 1, 1);
       },
       {23, 56, 31, 25, 64, 235, 17, 82, 83, 86}},
      {"automatic with both",
       [&] {
         set_ip4mode(6);
         dp_ip6_dhcpc_request_ia_na(dp, 1);
         dp_ip6_dhcpc_request_ia_pd(dp, 1);
         dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 1, 1);
       },
       {23, 56, 31, 25, 3, 64, 235, 17, 82, 83, 86, 95, 94, 96, 111}},
      {"softwire only, no aftr wish",
       [&] {
         set_ip4mode(10);
         dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 0, 1);
       },
       {23, 56, 31, 25, 17, 82, 83, 86, 95, 94, 96, 111}},
      {"normal ipv4 with both wishes", [&] { dp_set_ipv6_dhcpc_params(dp, 0, 0, 0, 1, 1); },
       {23, 56, 31, 25, 17, 82, 83, 86}},
  };
  // Each row gets its own pipe through message(), so no wish carries over to the next one.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Sent s = message(DHCPV6_SOLICIT, [&] {
      r.setup();
      solicit();
    });
    EXPECT_EQ(s.oro(), r.oro);
    EXPECT_EQ(c->oro_count, r.oro.size());
    // The list says which IAs the message carries.
    const auto has = [&](u16 code) { return std::find(r.oro.begin(), r.oro.end(), code) != r.oro.end(); };
    EXPECT_EQ(s.option(D6O_IA_NA) != nullptr, has(D6O_IA_NA));
    EXPECT_EQ(s.option(D6O_IA_PD) != nullptr, has(D6O_IA_PD));
  }
  // After the loop, c belongs to the pipe of the last row, so these are the names of its eight
  // codes.
  EXPECT_STREQ(c->oro_names, "dns,ntp,sntp,ia_pd,vendor-opts,sol_max_rt,inf_max_rt,pcp-server");
}

TEST_F(Dhcpc6Req, ElapsedTimeCountsFromTheFirstSolicitAndStopsAtTheTop) {
  select();
  // 1100 s is well past the 655.35 s at which the 16-bit count of hundredths tops out.
  run_ms(1100000, 10);
  const std::vector<Sent> v = of_type(DHCPV6_SOLICIT);
  ASSERT_GE(v.size(), 11u);
  EXPECT_EQ(v[0].elapsed(), 0);
  bool topped = false;
  for (const Sent& s : v) {
    // Times are in ms, so dividing by 10 gives hundredths. A message at exactly 0xFFFF is left
    // unchecked, since the sent value may lag by one.
    const u64 hundredths = (s.at - v[0].at) / 10;
    if (hundredths >= 0xFFFF + 1) {
      EXPECT_EQ(s.elapsed(), 0xFFFF) << s.at;
      topped = true;
    } else if (hundredths < 0xFFFF) {
      EXPECT_LE(s.elapsed(), hundredths) << s.at;  // the step of the run is 10 ms
      EXPECT_GE(s.elapsed() + 1, hundredths) << s.at;
    }
  }
  // Without this the test would pass even if no message came late enough to reach the limit.
  EXPECT_TRUE(topped);
  EXPECT_GE(v.back().at - v[0].at, 700000u);
}

TEST_F(Dhcpc6Req, VendorOptionsOfTheEroutingAndTheDevice) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const auto setup = [&] {
    dp_set_is_erouter(dp, 1);
    ASSERT_EQ(dp_set_box_info(dp, "00AABB", "SN42", "Box"), 0);
    dp_dhcp_set_add_device_vendor_options(dp, 1);
    ASSERT_EQ(dp_set_ipv6_class_identifier(dp, "router"), 0);
  };
  const Sent solicit_msg = message(DHCPV6_SOLICIT, [&] {
    setup();
    solicit();
  });
  const Sent release = message(DHCPV6_RELEASE, [&] {
    setup();
    bind();
    dp_ip6_dhcpc_stop(dp);
  });
  // The first vendor option is the eRouter's, as gen_request writes it before the device's; 25 is
  // its header plus 21 bytes.
  const u8* v = solicit_msg.option(D6O_VENDOR_OPTS);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(hexs(v, 25), "00110015" "0000118b" "00020007" + hexs("EROUTER") + "00010002" "0403");
  EXPECT_EQ(solicit_msg.codes(), (std::vector<u16>{8, 1, 25, 20, 6, 16, 17, 17, 16, 16}));
  // RELEASE carries a single 17, the device's, since the eRouter's option is written in the other
  // branch of gen_request.
  EXPECT_EQ(release.codes(), (std::vector<u16>{8, 1, 2, 25, 16, 17, 16, 16}));
  const Lines rows = decode(platform::testing::kPcapEthernet, {solicit_msg.frame, release.frame});
  const std::string classes = "4491,32473,3561", data = "eRouter1.0,router,usp";
  const std::string eth = "33:33:00:01:00:02", ll = "fe80::211:22ff:fe33:4455", all = "ff02::1:2";
  auto head = [&](const char* type, const char* opts, const std::string& duid) {
    return row({eth, ll, all, "255", "546", "547", "1", type, opts, "0", duid, "22334455", "", ""});
  };
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], row({head("1", "8,1,25,20,6,16,17,17,16,16", "00:11:22:33:44:55"), "23,56,31,25,17,82,83,86", classes, data,
                          "4491,3561"}));
  EXPECT_EQ(rows[1], row({head("8", "8,1,2,25,16,17,16,16", "00:11:22:33:44:55,aabb"), "", classes, data, "3561"}));
  // The device's sub-options 11 to 13, each text without its end.
  const u8* dev = find_option(nullptr, D6O_VENDOR_OPTS, v + 4 + dhcpv6_option_len(v),
                              solicit_msg.msg() + solicit_msg.msg_len());
  // The search began behind the eRouter's option, so this is the second one. Its length 0x1d is 4
  // + 10 + 8 + 7.
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(hexs(dev, 4 + dhcpv6_option_len(dev)), "0011001d" "00000de9" "000b0006" + hexs("00AABB") + "000c0004" +
                                                       hexs("SN42") + "000d0003" + hexs("Box"));
}

TEST_F(Dhcpc6Req, AnOptionThatDoesNotFitEndsTheMessage) {
  // The message is 64 bytes long when the class comes up, leaving 1436 of the 1500. This text
  // needs 1460 with the 10 bytes in front of it.
  const std::string big(1450, 'x');
  const Sent s = message(DHCPV6_SOLICIT, [&] {
    ASSERT_EQ(dp_set_ipv6_class_identifier(dp, big.c_str()), 0);
    solicit();
  });
  // The own class is left out, and the "usp" class after it as well.
  EXPECT_EQ(s.codes(), (std::vector<u16>{8, 1, 25, 20, 6}));
  // 1400 bytes need 1410 and fit, leaving 26 for the 13 bytes of the "usp" class.
  ASSERT_EQ(dp_set_ipv6_class_identifier(dp, std::string(1400, 'y').c_str()), 0);
  dp_ip6_dhcpc_abort(dp);
  const size_t before = out.size();
  select();
  ASSERT_EQ(out.size(), before + 1);
  EXPECT_EQ(out.back().codes(), (std::vector<u16>{8, 1, 25, 20, 6, 16, 16}));
}

TEST_F(Dhcpc6Req, ARawIpPipeSendsTheIpv6HeaderFirst) {
  const Sent s = message(DHCPV6_SOLICIT, [&] { solicit(); }, DP_PKTTYPE_RAWIP);
  ASSERT_GE(s.frame.size(), 48u);
  EXPECT_EQ(s.frame[0], 0x60);
  EXPECT_EQ(s.type(), DHCPV6_SOLICIT);
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  const Lines rows = decode(platform::testing::kPcapRawIp, {s.frame});
  ASSERT_EQ(rows.size(), 1u);
  // Cuts the row where the option list starts, as code 8 comes first in it. The first column is
  // empty because a raw IP frame has no Ethernet address.
  EXPECT_EQ(rows[0].substr(0, rows[0].find("\t8,")),
            row({"", "fe80::211:22ff:fe33:4455", "ff02::1:2", "255", "546", "547", "1", "1"}));
}

TEST_F(Dhcpc6Req, AMessageThatCannotBeBuiltIsRetriedByTheTimer) {
  dp_set_ipv6_dhcpc_mode(dp, 0);
  // Makes the first allocation after this call fail; the hook is cleared before time moves on. The
  // connect still returns 0 and the client stays in SELECTING, so its timer gets the SOLICIT out
  // within 1.1 s.
  platform::alloc_fail_nth(1);
  ASSERT_EQ(dp_ip6_dhcpc_connect(dp), 0);
  platform::alloc_fail_nth(0);
  collect();
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(state(), u32(D6C_SELECTING));
  run_ms(1100, 10);
  ASSERT_EQ(of_type(DHCPV6_SOLICIT).size(), 1u);
  prints.clear();
}

}  // namespace
}  // namespace dhcpc6test
