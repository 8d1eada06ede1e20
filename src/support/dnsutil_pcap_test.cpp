// A DNS response built with the name writers, checked by an independent
// decoder (tshark) from a pcap file, and by our own readers.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/frames.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/pcap_file.h"
#include "support/dnsutil.h"
#include "support/xxxmsg.h"

namespace {

using Bytes = std::vector<u8>;

class DnsutilPcapTest : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    // The flag entry outlives a single test, so it has to exist before the base class takes its
    // leak baseline.
    debug_gethandle("dnsutil");
    KernelTest::SetUp();
  }
};

// www.example.com CNAME web.example.com, web.example.com A 192.0.2.1, with
// every name after the question compressed by dnsutil_putfqdn.
Bytes build_response() {
  u8 msg[512] = {};
  u8* end = msg + sizeof msg;
  u8* p = msg;
  p = dnsutil_putuint16(0x1234, p, end);  // id
  p = dnsutil_putuint16(0x8180, p, end);  // response, recursion desired/available
  // The four counts: one question, two answers, no authority and no additional records. They must
  // agree with the records written below, or a decoder misreads the message.
  p = dnsutil_putuint16(1, p, end);
  p = dnsutil_putuint16(2, p, end);
  p = dnsutil_putuint16(0, p, end);
  p = dnsutil_putuint16(0, p, end);
  p = dnsutil_putfqdn("www.example.com", msg, p, end);
  p = dnsutil_putuint16(1, p, end);  // A
  p = dnsutil_putuint16(1, p, end);  // IN

  // The question name fills bytes 12 to 28, and type and class end at 32. This name therefore
  // starts at 33 and shrinks to a pointer to 12.
  p = dnsutil_putfqdn("www.example.com", msg, p, end);
  p = dnsutil_putuint16(5, p, end);  // CNAME
  p = dnsutil_putuint16(1, p, end);
  p = dnsutil_putuint32(3600, p, end);
  // The data length is known only after compression, so its two bytes are skipped and filled in
  // afterwards. Here the label web takes four bytes and the pointer to example.com at 16 takes
  // two, giving 6.
  u8* rdlen = p;
  p += 2;
  u8* rdata = p;
  p = dnsutil_putfqdn("web.example.com", msg, p, end);
  dnsutil_putuint16(u16(p - rdata), rdlen, rdlen + 2);

  // Becomes a pointer to 45, the CNAME data, which itself ends in a pointer: readers have to
  // follow two in a row.
  p = dnsutil_putfqdn("web.example.com", msg, p, end);
  p = dnsutil_putuint16(1, p, end);
  p = dnsutil_putuint16(1, p, end);
  p = dnsutil_putuint32(60, p, end);
  p = dnsutil_putuint16(4, p, end);
  p = dnsutil_putuint32(0xC0000201, p, end);
  EXPECT_NE(p, nullptr);
  return p ? Bytes(msg, p) : Bytes();
}

// A pcap file (microsecond timestamps, Ethernet) with one UDP/53 frame from
// the resolver 192.168.1.1.
platform::testing::PcapFile pcap_of(const Bytes& dns) {
  using namespace platform::testing;
  PcapFile f(kPcapEthernet);
  // Source port 53 is what makes tshark decode the payload as DNS.
  f.add(ether_ipv4(ipv4_udp({0xC0A80101, 0xC0A80164, 53, 40000, 1}, dns)),
        1767225600ull * 1000000);  // 2026-01-01
  return f;
}

TEST_F(DnsutilPcapTest, OwnReadersSeeTheNames) {
  Bytes m = build_response();
  ASSERT_FALSE(m.empty());
  const u8* end = m.data() + m.size();
  // Question 12..28 in full, the answer names as pointers.
  EXPECT_EQ(m[33], 0xC0);
  char buf[256];
  const u8* p = m.data() + 12;
  std::vector<std::string> names;
  p = dnsutil_getfqdn(buf, sizeof buf, m.data(), p, end);
  ASSERT_NE(p, nullptr);
  names.push_back(buf);
  // Skips the type and class of the question.
  p += 4;
  for (int rr = 0; rr < 2; rr++) {
    p = dnsutil_getfqdn(buf, sizeof buf, m.data(), p, end);
    ASSERT_NE(p, nullptr);
    names.push_back(buf);
    u16 type, rdlen;
    p = dnsutil_getuint16(&type, p);
    // Skips the class (2 bytes) and the time to live (4 bytes).
    p += 6;
    p = dnsutil_getuint16(&rdlen, p);
    if (type == 5) {
      // The reader must return the position after the first pointer, not where the pointer led, so
      // it has to land exactly at the end of the record data. It gets the end of the whole message
      // as its limit.
      ASSERT_EQ(dnsutil_getfqdn(buf, sizeof buf, m.data(), p, end), p + rdlen);
      names.push_back(buf);
    }
    p += rdlen;
  }
  // Both records must use up the message exactly, so a wrong length field shows here.
  EXPECT_EQ(p, end);
  EXPECT_EQ(names, (std::vector<std::string>{"www.example.com", "www.example.com", "web.example.com",
                                             "web.example.com"}));
}

TEST_F(DnsutilPcapTest, TsharkDecodesTheResponse) {
  REQUIRE_TOOL(access("/usr/bin/tshark", X_OK) == 0, "tshark");
  Bytes m = build_response();
  ASSERT_FALSE(m.empty());
  const std::string path = platform::testing::temp_file("dnsutil") + ".pcap";
  ASSERT_TRUE(pcap_of(m).write(path));
  // -n keeps addresses numeric, -V prints every decoded field, and stderr is merged in so that a
  // failure shows tshark's own message.
  std::string cmd = "/usr/bin/tshark -n -r '" + path + "' -V 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  int rc = pclose(f);
  // Removed once tshark has finished but before the status assertion, which would leave the
  // function on failure.
  unlink(path.c_str());
  ASSERT_EQ(rc, 0) << out;
  // The exit status does not tell whether the packet decoded well, so the text itself is searched.
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_NE(out.find("Domain Name System (response)"), std::string::npos) << out;
  EXPECT_NE(out.find("www.example.com: type A, class IN"), std::string::npos) << out;
  EXPECT_NE(out.find("www.example.com: type CNAME, class IN, cname web.example.com"), std::string::npos)
      << out;
  EXPECT_NE(out.find("web.example.com: type A, class IN, addr 192.0.2.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Answer RRs: 2"), std::string::npos) << out;
}

}  // namespace
