// LCP: answers to the peer's options, processing of its Naks and Rejects,
// give-up rules, echo supervision, loop detection, Protocol-Reject of a
// network protocol, and what an outgoing channel asks of the peer.
#include "ppp/ppplib_testing.h"

#include <regex>

namespace {

using namespace ppptest;

// The helpers work on raw bytes: packet() strips the framing, options() also the LCP header, and
// open() plays the peer's half of the handshake. They check no lengths, so a frame must hold at
// least a protocol field and a full LCP header.
class PppLcpTest : public PppTest {
 public:
  // The LCP packet of a sent frame (after address, control and protocol).
  static Bytes packet(const SentFrame& f) {
    // Serial frames start with ff 03 and PPPoE frames directly with the protocol. For ff 03 c0 21
    // 01 the packet starts at offset 4, for c0 21 01 at offset 2.
    size_t o = f.bytes.size() >= 2 && f.bytes[0] == 0xFF && f.bytes[1] == 0x03 ? 2 : 0;
    return Bytes(f.bytes.begin() + long(o) + 2, f.bytes.end());
  }
  static std::string options(const SentFrame& f) {
    Bytes p = packet(f);
    return tohex(Bytes(p.begin() + 4, p.end()));
  }
  // Our channel to OPENED: the peer acknowledges our request and sends an
  // empty one of its own.
  void open(Link& link, int ch) {
    // The peer's request has identifier 0x41 and length 4, which is the header alone, so there is
    // nothing in it to Nak or Reject.
    inject(ch, hex("c021 01 41 0004"));
    const pppchannel* c = ppp_channel(ch);
    Bytes ack = hex("c021 02 00 0004");
    // The acknowledgement has to name the request it answers, so the identifier is read from the
    // automaton. It replaces byte 3, behind the two protocol bytes and the code.
    ack[3] = u8(c->lcp.identifier);
    inject(ch, ack);
    link.pump();
    // A failed ASSERT here leaves open() only; the calling test runs on and shows follow-up
    // failures.
    ASSERT_EQ(c->lcp.state, PPPFSM_OPENED);
  }
};

struct OptCase {
  const char* name;
  u32 kind;
  bool only_crypt;
  const char* opts;  // the peer's Configure-Request options
  u8 code;           // our answer
  const char* reply; // its options (Ack: the request's)
  // The value before the PPPoE limit, which the loop applies. 1500 is the default where the walk
  // meets no acceptable MRU.
  u32 peer_mru;
};

TEST_F(PppLcpTest, AnswersToThePeersOptions) {
  // Options read as type, length, value, and the length counts its own two header bytes: 01 04
  // 0064 is MRU 100, 010405dc is MRU 1500. In the last row a length of 1 gives the walk no way to
  // step on, so everything from there to the end is Rejected, including the good MRU behind it.
  const OptCase cases[] = {
      {"MRU 100 is Naked with 1500", PPP_LINK_PPPOE, false, "01040064", PPP_CONFNAK, "010405dc", 1500},
      {"MRU 124 is taken", PPP_LINK_PPPOE, false, "0104007c", PPP_CONFACK, "0104007c", 124},
      {"PPPoE peer MRU 1500 lowered to 1492", PPP_LINK_PPPOE, false, "010405dc", PPP_CONFACK, "010405dc", 1500},
      {"MRU of length 3", PPP_LINK_PPPOE, false, "010305", PPP_CONFREJ, "010305", 1500},
      {"PAP accepted", PPP_LINK_PPPOE, false, "0304c023", PPP_CONFACK, "0304c023", 1500},
      {"PAP under only-encrypted", PPP_LINK_PPPOE, true, "0304c023", PPP_CONFNAK, "0304c023", 1500},
      {"other 4-byte protocol Naked as PAP", PPP_LINK_PPPOE, false, "0304c227", PPP_CONFNAK, "0304c023", 1500},
      {"CHAP-MD5 accepted", PPP_LINK_PPPOE, false, "0305c22305", PPP_CONFACK, "0305c22305", 1500},
      {"CHAP MS-CHAPv2 Naked to MD5", PPP_LINK_PPPOE, false, "0305c22381", PPP_CONFNAK, "0305c22305", 1500},
      {"long Auth option Naked as a whole", PPP_LINK_PPPOE, false, "0307c2238101ff", PPP_CONFNAK, "0305c22305",
       1500},
      {"Auth of length 3", PPP_LINK_PPPOE, false, "0303c0", PPP_CONFREJ, "0303c0", 1500},
      {"PFC on PPPoE", PPP_LINK_PPPOE, false, "0702", PPP_CONFREJ, "0702", 1500},
      {"PFC and ACFC on a serial link", PPP_LINK_ASYNC, false, "07020802", PPP_CONFACK, "07020802", 1500},
      {"ACCM on PPPoE", PPP_LINK_PPPOE, false, "020600000000", PPP_CONFREJ, "020600000000", 1500},
      {"ACCM widened on a serial link", PPP_LINK_ASYNC, false, "020600000000", PPP_CONFNAK, "0206000a0000",
       1500},
      {"unknown option", PPP_LINK_PPPOE, false, "0d0301", PPP_CONFREJ, "0d0301", 1500},
      {"a Reject replaces collected Naks", PPP_LINK_PPPOE, false, "01040064 0d0301 0702", PPP_CONFREJ,
       "0d0301 0702", 1500},
      {"a Nak after a Reject is not added", PPP_LINK_PPPOE, false, "0d0301 01040064", PPP_CONFREJ, "0d0301",
       1500},
      {"option running past the end", PPP_LINK_PPPOE, false, "0104007c 010a0000", PPP_CONFREJ, "010a0000", 124},
      {"option of length 1", PPP_LINK_PPPOE, false, "0101 0104007c", PPP_CONFREJ, "01010104007c", 1500},
  };
  pppcfg_target cfg{};
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.only_crypt_auth = c.only_crypt;
    Link link{c.kind};
    const int ch = bring_up(link, 0, -1, &cfg);
    // Our own Configure-Request has already been sent by bring_up(), so answers are looked for
    // from this index on.
    const size_t from = link.sent.size();
    Bytes opts = hex(c.opts);
    Bytes req = hex("c021 01 55 0000");
    // The length field lies at offset 4, behind the protocol, the code and the identifier, and
    // counts the four header bytes: options 01040064 give 4 + 4 = 8.
    ppp_put16(req.data() + 4, u32(4 + opts.size()));
    req.insert(req.end(), opts.begin(), opts.end());
    inject(ch, req);
    std::vector<SentFrame> answers;
    // Ack, Nak and Reject have neighbouring codes, so a range test picks out the answers and
    // passes over requests sent in the meantime.
    for (size_t i = from; i < link.sent.size(); ++i)
      if (packet(link.sent[i])[0] >= PPP_CONFACK && packet(link.sent[i])[0] <= PPP_CONFREJ)
        answers.push_back(link.sent[i]);
    ASSERT_EQ(answers.size(), 1u);
    const Bytes p = packet(answers[0]);
    EXPECT_EQ(p[0], c.code);
    // An answer repeats the identifier of the request, 0x55, whatever its code.
    EXPECT_EQ(p[1], 0x55);
    EXPECT_EQ(ppp_get16(p.data() + 2), p.size());
    // The expected text goes through hex() and tohex() too, so the blanks between options in the
    // table do not matter.
    EXPECT_EQ(options(answers[0]), tohex(hex(c.reply)));
    // A 1492-byte PPPoE link takes no more from the peer, Naked or not.
    EXPECT_EQ(ppp_channel(ch)->peer_mru, c.kind == PPP_LINK_PPPOE && c.peer_mru > 1492 ? 1492 : c.peer_mru);
    // The link lives for one round, so the channel is taken down before the link is destroyed.
    PPPLIB_channel_physical_down(ch);
  }
}

TEST_F(PppLcpTest, OurMagicNumberInThePeersRequestIsNaked) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_ASYNC};
  const int ch = bring_up(link, 0, -1, &cfg);
  const u32 magic = ppp_channel(ch)->magic;
  // Zero stands for having no magic number; the request below would then prove nothing about a
  // conflict.
  ASSERT_NE(magic, 0u);
  Bytes req = hex("c021 01 02 000a 0506 00000000");
  // The value starts at offset 8: two protocol bytes, four of LCP header, two of option header.
  ppp_put32(req.data() + 8, magic);
  inject(ch, req);
  ASSERT_EQ(packet(link.sent.back())[0], PPP_CONFNAK);
  // The Nak is expected to carry the conflicting option back unchanged, byte for byte from offset
  // 6 of the injected frame.
  EXPECT_EQ(options(link.sent.back()), tohex(Bytes(req.begin() + 6, req.end())));
  PPPLIB_channel_physical_down(ch);
}

// In the next field an empty string and null differ: empty means that a request without options
// follows, null that no request follows and the owner hears of the end.
struct NakCase {
  const char* name;
  u32 kind;
  s32 remoteauth;
  const char* nakrej;  // code and options of the peer's answer
  const char* next;    // options of our next request, or null: negotiation ends
  u32 alert;
  const char* text;
};

TEST_F(PppLcpTest, PeersNaksAndRejectsOfOurRequest) {
  // The link's own MRU is 1492, 05d4. A Nak with 1400 lies between 124 and that limit and is
  // adopted; 100 and 1500 lie outside, and the option is then left out instead. For PAP a Nak
  // leads to another request for PAP, while a Reject ends the negotiation. The truncated option
  // claims four bytes but has two, so the request is repeated unchanged.
  const NakCase cases[] = {
      {"MRU Nak 1400", PPP_LINK_PPPOE, 0, "03 01040578", "01040578", 0, ""},
      {"MRU Nak below 124", PPP_LINK_PPPOE, 0, "03 01040064", "", 0, ""},
      {"MRU Nak above the link", PPP_LINK_PPPOE, 0, "03 010405dc", "", 0, ""},
      {"MRU Reject", PPP_LINK_PPPOE, 0, "04 010405d4", "", 0, ""},
      {"PAP Naked: the next choice", PPP_LINK_PPPOE, 1, "03 0305c22305", "010405d4 0304c023", 0, ""},
      {"PAP Rejected", PPP_LINK_PPPOE, 1, "04 0304c023", nullptr, PPPALERT_INAUTHFAIL, "Rejected Authentication"},
      {"CHAP Naked", PPP_LINK_PPPOE, 2, "03 0304c023", nullptr, PPPALERT_INAUTHFAIL,
       "Failed Authentication Negotiation"},
      {"truncated option ends the walk", PPP_LINK_PPPOE, 0, "03 0104", "010405d4", 0, ""},
  };
  for (const NakCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reports belong to the fixture and outlive a round. Without this, find_report() could
    // return the disconnect of an earlier case.
    reports.clear();
    pppcfg_target cfg{};
    cfg.remoteauth = c.remoteauth;
    Link link{c.kind};
    const int ch = bring_up(link, 0, -1, &cfg);
    const size_t from = link.sent.size();
    Bytes body = hex(c.nakrej);
    Bytes f = hex("c021");
    f.push_back(body[0]);
    f.push_back(u8(ppp_channel(ch)->lcp.identifier));
    f.push_back(0);
    // The first byte of body is the code and not an option, hence the minus one: 03 01040578 has
    // five bytes and gives length 8. Only the low length byte is filled, which is enough for these
    // short options.
    f.push_back(u8(4 + body.size() - 1));
    f.insert(f.end(), body.begin() + 1, body.end());
    inject(ch, f);
    link.pump();
    const auto reqs = link.lcp(PPP_CONFREQ, from);
    if (c.next) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(options(reqs[0]), tohex(hex(c.next)));
      PPPLIB_channel_physical_down(ch);
    } else {
      EXPECT_TRUE(reqs.empty());
      const Report* r = find_report("disconnected");
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->alert, c.alert);
      EXPECT_EQ(r->text, c.text);
    }
  }
}

TEST_F(PppLcpTest, MagicRejectAndRepeatedNaks) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_ASYNC};
  const int ch = bring_up(link, 0, -1, &cfg);
  pppchannel* c = ppp_channel(ch);
  // Three Naks of the magic number: each time a new number is tried.
  for (int i = 0; i < 3; ++i) {
    // The identifier is read again in each round because the Nak before it has led to a new
    // request.
    inject(ch, Bytes{0xFF, 0x03, 0xC0, 0x21, 3, u8(c->lcp.identifier), 0, 10, 5, 6, 1, 2, 3, 4});
    ASSERT_TRUE(c->inuse);
  }
  EXPECT_EQ(c->magic_conflicts, 3u);
  // The fourth is a loop.
  inject(ch, Bytes{0xFF, 0x03, 0xC0, 0x21, 3, u8(c->lcp.identifier), 0, 10, 5, 6, 1, 2, 3, 4});
  link.pump();
  ASSERT_NE(find_report("disconnected"), nullptr);
  EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_LOOPFAIL);

  Link link2{PPP_LINK_ASYNC};
  const int ch2 = bring_up(link2, 0, -1, &cfg);
  c = ppp_channel(ch2);
  // Code 4 is a Reject: the channel then goes on without a magic number, which shows as zero in
  // the record and as a missing option in the next request.
  inject(ch2, Bytes{0xFF, 0x03, 0xC0, 0x21, 4, u8(c->lcp.identifier), 0, 10, 5, 6, 1, 2, 3, 4});
  EXPECT_EQ(c->magic, 0u);
  EXPECT_EQ(options(link2.sent.back()).find("0506"), std::string::npos);
  PPPLIB_channel_physical_down(ch2);
}

TEST_F(PppLcpTest, FiveNaksAreSentTheSixthFails) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = bring_up(link, 0, -1, &cfg);
  // MRU 100 is below the limit of 124, so each copy calls for a Nak; the sixth reaches the limit
  // and closes the channel instead.
  for (int i = 0; i < 6; ++i) inject(ch, hex("c021 01 07 0008 01040064"));
  EXPECT_EQ(link.lcp(PPP_CONFNAK).size(), 5u);
  // FAIL is not one of the alerts that ppp_channel_alert() records in the result, so it is looked
  // for in the debug text.
  EXPECT_EQ(count_debug("alert FAIL"), 1u);
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_CLOSED);
  EXPECT_EQ(link.closed, std::vector<int>{ch});
  link.pump();
  // The engine's close comes first; the record is expected to be free once pump() has run.
  EXPECT_FALSE(ppp_channel(ch)->inuse);
}

struct EchoCase {
  const char* name;
  s32 mode;
  bool answer_first;
  int gives_up_at;  // 0: kept
};

TEST_F(PppLcpTest, EchoSupervision) {
  // Echoes go out every 10 seconds. Without answers those at 10, 20 and 30 stay open and second 40
  // gives up. With the one at 10 answered, those at 20, 30 and 40 stay open and second 50 gives
  // up.
  const EchoCase cases[] = {
      {"always: three unanswered", 1, false, 40},
      {"automatic: a peer that never answered is kept", 0, false, 0},
      {"automatic: after one answer", 0, true, 50},
      {"never", 2, true, 0},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    pppcfg_target cfg{};
    cfg.lcpecho_disconnect_mode = c.mode;
    Link link{PPP_LINK_PPPOE};
    const int ch = bring_up(link, 0, -1, &cfg);
    open(link, ch);
    const size_t from = link.sent.size();
    int gave_up = 0;
    // 70 seconds leave room beyond the latest expected give-up at 50, so a kept channel is really
    // seen to survive.
    for (int t = 1; t <= 70 && !gave_up; ++t) {
      second(&link);
      if (c.answer_first && t == 10) {
        const auto echo = link.lcp(PPP_ECHOREQ, from);
        ASSERT_EQ(echo.size(), 1u);
        // A PPPoE link has no magic number: the echo carries zero.
        EXPECT_EQ(tohex(packet(echo[0])).substr(8, 8), "00000000");
        // The reply is the request with another code, so its identifier and magic field match what
        // was sent. The protocol is put back in front because packet() removed it.
        Bytes rep = packet(echo[0]);
        rep[0] = PPP_ECHOREP;
        rep.insert(rep.begin(), {0xC0, 0x21});
        inject(ch, rep);
      }
      if (!link.lcp(PPP_TERMREQ, from).empty()) gave_up = t;
    }
    EXPECT_EQ(gave_up, c.gives_up_at);
    if (c.gives_up_at) {
      // The second of the give-up sends no echo: 40 / 10 - 1 = 3 requests, and 50 / 10 - 1 = 4
      // when the first was answered.
      EXPECT_EQ(link.lcp(PPP_ECHOREQ, from).size(), size_t(c.gives_up_at / 10 - 1));
      for (int i = 0; i < 10; ++i) second(&link);
      ASSERT_NE(find_report("disconnected"), nullptr);
      EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_TIMEOUT);
    } else {
      EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_OPENED);
      PPPLIB_channel_physical_down(ch);
    }
    // The case "never" is answered as well, yet must not report it; the callback is expected in
    // automatic mode alone.
    EXPECT_EQ(find_report("echoreply") != nullptr, c.answer_first && c.mode == 0);
  }
}

// Five echoes of our own magic number: the line loops back. The later
// TIMEOUT of the give-up does not replace the first failure.
TEST_F(PppLcpTest, OwnMagicEchoedFiveTimesIsALoop) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_ASYNC};
  const int ch = bring_up(link, 0, -1, &cfg);
  open(link, ch);
  const u32 magic = ppp_channel(ch)->magic;
  for (int i = 0; i < 5; ++i) {
    Bytes echo = hex("ff03c021 09 10 0008 00000000");
    ppp_put32(echo.data() + 8, magic);
    inject(ch, echo);
  }
  EXPECT_EQ(count_debug("alert LOOPFAIL"), 1u);
  // The first four are answered as usual; the fifth raises the alert and gets no reply.
  EXPECT_EQ(link.lcp(PPP_ECHOREP).size(), 4u);
  for (int i = 0; i < 20; ++i) second(&link);
  ASSERT_NE(find_report("disconnected"), nullptr);
  EXPECT_EQ(find_report("disconnected")->alert, PPPALERT_LOOPFAIL);
}

TEST_F(PppLcpTest, ProtocolRejectOfIpcpReachesTheInterface) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  pppinterface* ifc = ppp_interface(alloc_interface(&cfg));
  // The channel is tied to the interface here, because the outcome is read from the interface's
  // result.
  const int ch = bring_up(link, 0, 0, &cfg);
  open(link, ch);
  // Code 8 with length 10: four header bytes, the rejected protocol 8021, and the four bytes of
  // the packet that was refused.
  inject(ch, hex("c021 08 05 000a 8021 01 01 0004"));
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_OPENED);
  EXPECT_EQ(ifc->result.alert, PPPALERT_REJECTED);
  // The result names the network protocol that was lost, not the control protocol number 8021 from
  // the packet.
  EXPECT_EQ(ifc->result.proto, PPP_IP);
  // A Protocol-Reject of LCP itself ends the link.
  inject(ch, hex("c021 08 06 000a c021 01 01 0004"));
  EXPECT_EQ(ppp_channel(ch)->lcp.state, PPPFSM_CLOSING);
  PPPLIB_channel_physical_down(ch);
}

TEST_F(PppLcpTest, WhatAnOutgoingChannelAsksOfThePeer) {
  struct Case {
    const char* name;
    s32 remoteauth, only_incoming;
    const char* opts;
    // Rows that leave the kind out are PPPoE.
    u32 kind = PPP_LINK_PPPOE;
  } cases[] = {
      {"nothing required", 0, 0, "010405d4"},
      {"PAP required", 1, 0, "010405d4 0304c023"},
      {"CHAP required", 2, 0, "010405d4 0305c22305"},
      {"MS-CHAPv2 served by CHAP-MD5", 6, 0, "010405d4 0305c22305"},
      {"only on incoming calls", 2, 1, "010405d4"},
      // PPPoA announces 1500 (no option) whatever the engine's 1514.
      {"PPPoA", 0, 0, "", PPP_LINK_PPPOA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pppcfg_target cfg{};
    cfg.remoteauth = c.remoteauth;
    cfg.remoteauth_only_on_incoming = c.only_incoming;
    Link link{c.kind};
    const int ch = bring_up(link, 0, -1, &cfg);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(options(link.sent[0]), tohex(hex(c.opts)));
    // build_linkparams() sets the interval to 0, so the 10 shows that LCP has filled in its own
    // value during bring-up.
    EXPECT_EQ(ppp_channel(ch)->link.echo_interval, 10u);
    PPPLIB_channel_physical_down(ch);
  }
}

// The identification message after LCP opens.
TEST_F(PppLcpTest, IdentificationMessage) {
  pppcfg_target cfg{};
  Link link{PPP_LINK_PPPOE};
  const int ch = bring_up(link, 0, -1, &cfg);
  open(link, ch);
  const auto ident = link.lcp(PPP_DISCREQ);
  ASSERT_EQ(ident.size(), 1u);
  const Bytes p = packet(ident[0]);
  // Four header bytes and four of magic number come before the text; more than 9 bytes means at
  // least one character besides the terminator.
  ASSERT_GT(p.size(), 9u);
  EXPECT_EQ(ppp_get16(p.data() + 2), p.size());
  // The terminator is part of the packet, and the string built below from a bare pointer relies on
  // it.
  EXPECT_EQ(p.back(), 0);
  const std::string text(reinterpret_cast<const char*>(p.data() + 8));
  EXPECT_EQ(text.rfind("TEZ Tirpegate ", 0), 0u) << text;
  // The build date of the PPP library, which need not be this file's.
  EXPECT_TRUE(std::regex_search(text, std::regex(" OUT NONE [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}$"))) << text;
  // 8 bytes before the text and one terminator make 9. Equality shows that no zero byte cuts the
  // text short.
  EXPECT_EQ(text.size() + 9, p.size());
  EXPECT_NE(find_report("connected"), nullptr);
  PPPLIB_channel_physical_down(ch);
}

}  // namespace
