// The IPv6 firewall's FTP and TFTP helpers: which announcements open a
// pinhole, and the connections that then come in.
#include "ipv6/ip6_ct_paths_testing.h"

namespace ip6cttest {
namespace {

class Ip6CtApp : public Ip6CtPathTest {
 protected:
  // A LAN client's FTP control connection to the server, answered.
  void control_to_server() {
    from_lan(v6(kClient, kServer, 6, tcp(40000, 21, 0x02)));
    from_wan(v6(kServer, kClient, 6, tcp(21, 40000, 0x12)));
    ct_extern* c = find(6, 1, 40000, 9, 21);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->appldata, nullptr);
    EXPECT_STREQ(c->appldata->app->name, "ftp");
  }
  // Connections of the endpoint that are pinholes (remote port 0).
  int pinholes(u8 proto, u16 port) {
    int n = 0;
    SpinLockBh g(&mod->lock);
    for (ct_intern* ci : ctx->intern_hash)
      for (; ci; ci = ci->hash_next)
        if (ci->protocol == proto && ci->port == port)
          for (ct_extern* e = ci->lru_head; e; e = e->lru_next)
            if (e->remote_port == 0 && e->flags == (IP6CT_F_INCOMING | IP6CT_F_WILDCARD) && e->timeout == 120) n++;
    return n;
  }
  const Addr kClient = lan(1), kServer = wan(9);
};

TEST_F(Ip6CtApp, EprtOpensAPinholeOnlyForTheClientsOwnIpv6AddressAndAHighPort) {
  control_to_server();
  struct Case {
    const char* text;
    u16 port;
    int pinholes;
  } cases[] = {
      {"EPRT |2|fd00::1|5001|\r\n", 5001, 1},
      {"EPRT |2|fd00::2|5002|\r\n", 5002, 0},   // another address
      {"EPRT |1|10.0.0.1|5003|\r\n", 5003, 0},  // IPv4
      {"EPRT |2|fd00::1|1023|\r\n", 1023, 0},   // privileged
      {"EPRT |2|fd00::1|5004", 5004, 0},         // cut before its closing delimiter
      {"EPRT !2!fd00::1!5005!\r\n", 5005, 1},   // any delimiter
  };
  for (const Case& c : cases) {
    from_lan(v6(kClient, kServer, 6, tcp_text(40000, 21, c.text)));
    EXPECT_EQ(pinholes(6, c.port), c.pinholes) << c.text;
  }
  // The server's data connection from any port fixes the pinhole's port.
  from_wan(v6(kServer, kClient, 6, tcp(20, 5001, 0x02)));
  EXPECT_EQ(to_host(), 2u);
  ct_extern* d = find(6, 1, 5001, 9, 20);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->flags & IP6CT_F_WILDCARD, 0u);
  EXPECT_EQ(d->timeout, 5);
  from_wan(v6(kServer, kClient, 6, tcp(2020, 5001, 0x02)));  // the pinhole is used up
  EXPECT_EQ(to_host(), 2u);
}

TEST_F(Ip6CtApp, TheServersPassiveReplyOpensAPinholeWhenItsPortIsClosed) {
  // A LAN server reached on port 21 through a forward rule.
  ASSERT_EQ(set_rules(kClient, forward_set(false, false, {}, {{6, 21, 21}})), 0);
  from_wan(v6(kServer, kClient, 6, tcp(40000, 21, 0x02)));
  from_lan(v6(kClient, kServer, 6, tcp(21, 40000, 0x12)));
  struct Case {
    const char* text;
    u16 port;
    int pinholes;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||50000|)\r\n", 50000, 1},
      {"229 Entering Extended Passive Mode (|||50001)\r\n", 50001, 0},
      {"229 Entering Extended Passive Mode (|||50002", 50002, 0},  // digits up to the payload's end
      {"229 (|||1000|)\r\n", 1000, 0},
      {"229 (|||116071|)\r\n", 50535, 1},  // taken as a 16-bit value
      {"227 Entering Passive Mode (|||50003|)\r\n", 50003, 0},
  };
  for (const Case& c : cases) {
    from_lan(v6(kClient, kServer, 6, tcp_text(21, 40000, c.text)));
    EXPECT_EQ(pinholes(6, c.port), c.pinholes) << c.text;
  }
  // The number is read no further than the payload: what follows in the
  // buffer is link padding.
  Bytes padded = v6(kClient, kServer, 6, tcp_text(21, 40000, "229 (|||50004|)\r\n"));
  put_be16(&padded[4], u16(get_be16(&padded[4]) - 4));
  from_lan(padded);
  EXPECT_EQ(pinholes(6, 50004), 0);
  from_wan(v6(kServer, kClient, 6, tcp(40001, 50000, 0x02)));
  EXPECT_NE(find(6, 1, 50000, 9, 40001), nullptr);
}

TEST_F(Ip6CtApp, EachTftpRequestMakesAPinholeAnAnswerAfterThemIsRejected) {
  from_lan(v6(kClient, kServer, 17, dptest::udp(3000, 69, 12)));
  from_lan(v6(kClient, kServer, 17, dptest::udp(3000, 69, 12)));
  EXPECT_EQ(pinholes(17, 3000), 2);
  EXPECT_NE(show("mappings").find(", APP: tftp"), std::string::npos);
  from_wan(v6(kServer, kClient, 17, dptest::udp(33333, 3000, 100)));
  EXPECT_EQ(to_host(), 1u);
  ct_extern* d = find(17, 1, 3000, 9, 33333);
  ASSERT_NE(d, nullptr);
  platform::advance(121000);  // the pinholes' time is out
  EXPECT_EQ(pinholes(17, 3000), 0);
  from_wan(v6(kServer, kClient, 17, dptest::udp(44444, 3000, 100)));
  EXPECT_EQ(to_host(), 1u);
}

}  // namespace
}  // namespace ip6cttest
