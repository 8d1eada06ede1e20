// The PCP client: requests by their bytes and as tshark decodes them, the
// packets that carry them, response matching and the option walk, the
// epoch check and its reaction, the item schedules (renewal, retransmission,
// error check) on the virtual clock with a seeded random source, the
// completion table, deletion, the setters' refusals, the /proc texts and an
// IPv6 context.
#include "nat/libpcp_testing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "datapipe/dphelper.h"
#include "nat/pcp.h"
#include "platform/testing/pcap_file.h"

namespace pcptest {
namespace {

// Turns pairs of hex digits into bytes and skips spaces between them, so "1f90 01" gives 1f, 90,
// 01. One turn of the loop uses up both digits of a pair, one step here and one in the loop
// header, so the text has to consist of whole pairs.
Bytes hex(const char* s) {
  Bytes b;
  for (; *s; s++) {
    if (*s == ' ') continue;
    unsigned v;
    sscanf(s, "%2x", &v);
    b.push_back(u8(v));
    s++;
  }
  return b;
}

// The reverse of hex(), without spaces. The tests compare these texts instead of the byte vectors,
// so that a mismatch prints as readable hex. The 3-byte buffer holds two digits and the
// terminating zero.
std::string to_hex(const Bytes& b) {
  std::string s;
  char t[3];
  for (u8 c : b) {
    snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}

const u8 kNonce[12] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24};

// ---------------------------------------------------------------------------
// Requests.

TEST_F(PcpTest, MapRequestCarriesEveryOptionInOrder) {
  pcpitem* it = map(3600, PCPITEM_F_PREFER_FAILURE);
  pcpc_item_set_nonce(it, kNonce);
  // Prefix lengths go out counted on the IPv4-mapped IPv6 address, which adds 96: the /24 mask
  // here becomes 120 (0x78) and the /32 below becomes 128 (0x80).
  ASSERT_EQ(pcpc_map44_add_filter(it, 443, be(0xCB007100), be(0xFFFFFF00)), 0);
  ASSERT_EQ(pcpc_map44_add_filter(it, 0, be(0x08080808), be(0xFFFFFFFF)), 0);
  // Wanting version 5 while version 4 is installed is what puts the clear-all FILTER, prefix 0, in
  // front of the two new ones. Once the request is out, filter_sent holds the version it carried.
  pcpc_item_set_filter_version(it, 5);
  it->filter_installed = 4;  // the server holds filters of an older version
  ASSERT_EQ(pcpc_item_set_desc(it, "web", 0), 0);
  ASSERT_EQ(pcpc_map_set_portrange(it, 4, 1), 0);
  activate(it);
  ASSERT_EQ(sent.size(), 1u);
  // An option's length field counts its data without padding, and the data is then filled up to a
  // multiple of 4 bytes: "web" has length 3 and takes 4 bytes, PORT_SET has length 5 and takes 8.
  const Bytes want = hex(
      "02 01 0000 00000258 00000000000000000000ffff c6336401"  // header: lifetime 600 (the most), client
      "01020304 11121314 21222324 06 000000 1f90 1f90 00000000000000000000ffff 00000000"  // MAP
      "01 00 0010 00000000000000000000ffff c0a8b214"  // THIRD_PARTY
      "02 00 0000"                                     // PREFER_FAILURE
      "03 00 0014 00 00 0000 00000000000000000000000000000000"  // FILTER: clear all
      "03 00 0014 00 78 01bb 00000000000000000000ffff cb007100"  // FILTER /24 port 443
      "03 00 0014 00 80 0000 00000000000000000000ffff 08080808"  // FILTER /32
      "80 00 0003 77656200"                            // DESCRIPTION "web"
      "82 00 0005 0004 1f90 01 000000");               // PORT_SET 4 from 8080, parity
  EXPECT_EQ(to_hex(last()), to_hex(want));
  EXPECT_EQ(it->filter_sent, 5u);

  // The delete keeps the description and the port set and drops what only
  // a grant needs.
  locked([&] { pcpc_item_delete(it); });
  // Lifetime 0 marks the deletion, and the suggested external port drops from 1f90 to 0. Nonce,
  // protocol and internal port stay, because they name the mapping to remove. PREFER_FAILURE and
  // the filters are the options that go.
  const Bytes del = hex(
      "02 01 0000 00000000 00000000000000000000ffff c6336401"
      "01020304 11121314 21222324 06 000000 1f90 0000 00000000000000000000ffff 00000000"
      "01 00 0010 00000000000000000000ffff c0a8b214"
      "80 00 0003 77656200"
      "82 00 0005 0004 1f90 01 000000");
  EXPECT_EQ(to_hex(last()), to_hex(del));
}

// Checks the length of a request and what follows byte 60, the end of the 24-byte header and 36
// bytes of MAP data. THIRD_PARTY adds 20 bytes and the prefix option 8, hence 60 + 20 + 8 = 88.
// PEER data runs on to byte 80 with the remote port (13c6 is 5062), two zero bytes and the remote
// address, and THIRD_PARTY then makes it 100.
TEST_F(PcpTest, RequestShapes) {
  struct Case {
    const char* name;
    pcpitem* (*make)(PcpTest*);
    size_t len;
    const char* tail;  // hex of the bytes from 60 on, "" none
  };
  const Case cases[] = {
      {"own address: no THIRD_PARTY", [](PcpTest* t) { return t->map(600, 0, 17, kClient, 5000); }, 60, ""},
      {"prefix /24 sent as 120",
       [](PcpTest* t) {
         pcpitem* it = t->map(600, 0, 0, kLanHost, 0);
         EXPECT_EQ(pcpc_map_set_internal_prefixlen(it, 24), 0);
         return it;
       },
       88, "0100001000000000000000000000ffffc0a8b214" "64000001" "78000000"},
      {"PEER is 56 bytes of opcode data", [](PcpTest* t) { return t->peer(600); }, 100,
       "13c6000000000000000000000000ffffcb007107" "0100001000000000000000000000ffffc0a8b214"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of the earlier rows are dropped, so that the count of 1 below speaks for this row
    // alone.
    sent.clear();
    pcpitem* it = c.make(this);
    activate(it);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last().size(), c.len);
    EXPECT_EQ(to_hex(Bytes(last().begin() + 60, last().end())), c.tail);
    EXPECT_EQ(get_be32(&last()[4]), 600u);
  }
}

// The IPv4 packet around a request, and tshark's reading of every kind.
TEST_F(PcpTest, PacketsOnTheWire) {
  // The order of the activations and the final delete fixes the order of the packets, and with it
  // the order of the lines expected from tshark at the end.
  pcpitem* a = map(3600, PCPITEM_F_PREFER_FAILURE);
  ASSERT_EQ(pcpc_map44_add_filter(a, 443, be(0xCB007100), be(0xFFFFFF00)), 0);
  pcpc_item_set_filter_version(a, 1);
  ASSERT_EQ(pcpc_item_set_desc(a, "a mapping", 0), 0);
  ASSERT_EQ(pcpc_map_set_portrange(a, 8, 0), 0);
  pcpitem* b = map(600, 0, 0, kLanHost, 0);
  ASSERT_EQ(pcpc_map_set_internal_prefixlen(b, 24), 0);
  pcpitem* c = peer(600);
  activate(a);
  activate(b);
  activate(c);
  locked([&] { pcpc_item_delete(a); });
  ASSERT_EQ(snd_.packets.size(), 5u);  // with the ANNOUNCE of the creation
  platform::testing::PcapFile pcap(platform::testing::kPcapEthernet);
  for (const Bytes& f : snd_.packets) {
    pcap.add(f);
    // Ethernet header, IPv4 and UDP headers, and the PCP header. The ANNOUNCE has exactly this
    // length. The check also guards the fixed offsets read below.
    ASSERT_GE(f.size(), 14u + 28 + 24);
    EXPECT_TRUE(std::all_of(f.begin(), f.begin() + 6, [](u8 x) { return x == 0; }));
    EXPECT_TRUE(std::equal(kMac, kMac + 6, f.begin() + 6));
    EXPECT_EQ(get_be16(&f[12]), 0x0800);
    const u8* ip = &f[14];
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(get_be16(ip + 2), f.size() - 14);
    EXPECT_EQ(get_be16(ip + 6), 0);
    EXPECT_EQ(get_be32(ip + 12), kClient);
    EXPECT_EQ(get_be32(ip + 16), kServer);
    // Summing a header together with its stored checksum gives 0 when that checksum is right, so
    // no expected value has to be worked out.
    EXPECT_EQ(dptest::csum16(ip, 20), 0);
    const u8* udp = ip + 20;
    EXPECT_EQ(get_be16(udp), 5351);
    EXPECT_EQ(get_be16(udp + 2), 5351);
    EXPECT_EQ(get_be16(udp + 4), f.size() - 34);
    const u32 ulen = u32(f.size() - 34);
    // The same method for UDP, started with the pseudo header: the 8 bytes of source and
    // destination address from ip + 12, protocol 17 and the UDP length.
    EXPECT_EQ(dptest::csum16(udp, ulen, dp_csum_partial(ip + 12, 8, 0) + 17 + ulen), 0);
    // In IPv4 a UDP checksum field of 0 means that none was computed, so the field has to be
    // filled in as well as add up.
    EXPECT_NE(get_be16(udp + 6), 0);
  }
  const std::string tshark = platform::testing::find_tool("tshark");
  REQUIRE_TOOL(!tshark.empty(), "tshark");
  const std::string path = platform::testing::temp_file("pcp_requests") + ".pcap";
  ASSERT_TRUE(pcap.write(path));
  // The checksum check is switched on explicitly, since without it tshark reports the UDP checksum
  // as unverified and the last column could not be 1.
  const auto lines = platform::testing::run_lines(
      tshark + " -r " + path +
      " -o udp.check_checksum:TRUE -T fields -E separator=\"|\" -e portcontrol.opcode -e portcontrol.lifetime_req"
      " -e portcontrol.option.code -e portcontrol.option.filter.prefix_length -e portcontrol.option.description"
      " -e portcontrol.option.portset.size -e portcontrol.option.third_party.internal_ip -e _ws.malformed"
      " -e _ws.expert.severity -e udp.checksum.status");
  std::remove(path.c_str());
  // opcode|lifetime|option codes|filter prefixes|description|port set|
  // third party|malformed|expert severity|UDP checksum 1 (good). Option
  // 100 is one tshark does not know: a warning, not a malformed mark.
  const std::vector<std::string> want = {
      "0|0||||||||1",
      "1|600|1,2,3,128,130|120|a mapping|8|::ffff:192.168.178.20|||1",
      "1|600|1,100||||::ffff:192.168.178.20||6291456|1",
      "2|600|1||||::ffff:192.168.178.20|||1",
      "1|0|1,128,130||a mapping|8|::ffff:192.168.178.20|||1",
  };
  // The rows follow the sending order: ANNOUNCE, a, b, c and the delete of a. Item a asked for
  // 3600 s and shows 600, the most the context requests. Its single filter prefix, 120, shows that
  // no clear-all is sent when no older filters are marked as installed.
  EXPECT_EQ(lines, want);
}

// ---------------------------------------------------------------------------
// Responses.

TEST_F(PcpTest, ResponsesMatchOrAreIgnored) {
  // The first answer a context gets counts as a lost epoch and arms a reaction (see
  // FirstAnswerCountsAsLost). Having that behind it keeps the reaction out of the results below.
  settle_epoch();
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> edit;
    bool taken;
  };
  // Each edit spoils one thing in an otherwise good answer. The header takes 24 bytes and MAP data
  // ends at 60, so 23 and 59 are one byte short. Byte 1 holds the R bit above the opcode, bytes 24
  // to 35 the nonce, byte 36 the protocol, and bytes 40 and 41 the internal port.
  const Case cases[] = {
      {"as answered", [](const Bytes& r) { return r; }, true},
      {"23 bytes", [](const Bytes& r) { return Bytes(r.begin(), r.begin() + 23); }, false},
      {"MAP cut at 59", [](const Bytes& r) { return Bytes(r.begin(), r.begin() + 59); }, false},
      {"version 1", [](Bytes r) { r[0] = 1; return r; }, false},
      {"R bit 0", [](Bytes r) { r[1] &= 0x7f; return r; }, false},
      {"opcode 3", [](Bytes r) { r[1] = 0x83; return r; }, false},
      {"other nonce", [](Bytes r) { r[30] ^= 1; return r; }, false},
      {"other protocol", [](Bytes r) { r[36] = 17; return r; }, false},
      {"other internal port", [](Bytes r) { r[41] ^= 1; return r; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cleanup at the end of the previous row deletes its item and so leaves a "deleted" event
    // behind, which must not count for this row.
    events.clear();
    pcpitem* it = map(600);
    activate(it);
    reply(c.edit(answer(last(), 0, 600, epoch())));
    EXPECT_EQ(it->state, c.taken ? u32(PCPITEM_ACTIVE) : u32(PCPITEM_ACTIVATING));
    EXPECT_EQ(events, c.taken ? std::vector<std::string>{"complete:ok:0"} : std::vector<std::string>{});
    locked([&] { pcpc_item_delete(it); });
    grant(0);
  }
}

TEST_F(PcpTest, PeerMatchesOnTheRemotePeerAndReadsOffset44) {
  settle_epoch();
  pcpitem* a = peer(600);
  pcpitem* b = pcpc_peer44_alloc(ctx, 17, be(kLanHost), 5060, be32{}, 5060, be(0xCB007108), 5062, 600, 0,
                                 on_complete, on_deleted);
  pcpc_item_set_nonce(a, kNonce);
  pcpc_item_set_nonce(b, kNonce);
  activate(a);
  activate(b);
  Bytes r = answer(last(), 0, 600, epoch());  // for b
  // In a PEER answer the external port is at 42 and the external address fills 44 to 59. Being
  // IPv4-mapped, it has its IPv4 part in the last four bytes, from 56. The remote port follows at
  // 60.
  put_be16(&r[42], 40000);
  put_be32(&r[56], 0xCB000001);
  // Copied after the external fields are set, so that the remote port is the one difference: 5063
  // instead of 5062 must already keep b from taking the answer.
  Bytes other = r;
  put_be16(&other[60], 5063);
  reply(other);
  EXPECT_EQ(b->state, u32(PCPITEM_ACTIVATING));
  reply(r);
  EXPECT_EQ(a->state, u32(PCPITEM_ACTIVATING));
  EXPECT_EQ(b->state, u32(PCPITEM_ACTIVE));
  be32 ext;
  u16 port;
  EXPECT_EQ(pcpc_item_get_external_v4(b, &ext, &port), 0);
  EXPECT_EQ(be32_to_cpu(ext), 0xCB000001u);
  EXPECT_EQ(port, 40000);
}

// Result 1 ends whatever waits for an answer, in any version; a request
// from the server's address is no response and ends nothing.
TEST_F(PcpTest, UnsupportedVersionEndsOutstandingItems) {
  settle_epoch();
  pcpitem* waiting = map(600);
  pcpitem* idle = map(600, 0, 6, kLanHost, 81);
  activate(waiting);
  // Everything but version, opcode and result code stays 0, so the message repeats no item's nonce
  // or port. Result code 1 alone has to bring about the effect.
  Bytes r(60, 0);
  r[0] = 1;
  r[1] = 0x01;
  r[3] = 1;
  reply(r);  // R bit 0
  EXPECT_EQ(waiting->state, u32(PCPITEM_ACTIVATING));
  EXPECT_TRUE(events.empty());
  r[1] = 0x81;
  reply(r);
  EXPECT_EQ(events, std::vector<std::string>{"deleted:error"});
  EXPECT_EQ(idle->state, u32(PCPITEM_ALLOCATED));
  // The ended item has left the server's list, while the one that was never activated waits for no
  // answer and stays.
  EXPECT_EQ(ctx->server->head, idle);
}

TEST_F(PcpTest, ResponseOptionsAndTheWalk) {
  settle_epoch();
  // The test runs for 3 times 375 s. An item with a limited lifetime would end when its own time
  // is up, as in RequestedLifetimeRunsOut, so this one asks for no limit.
  pcpitem* it = map(PCP_LIFETIME_UNLIMITED);
  ASSERT_EQ(pcpc_map_set_portrange(it, 4, 0), 0);
  activate(it);
  const Bytes ps = option(130, {0, 4, 0x1f, 0x90, 0});
  grant(600, ps);
  EXPECT_EQ(it->granted_portset_size, 4);
  EXPECT_EQ(it->granted_portset_first, 8080);
  // A renewal answer without PORT_SET clears the set and reports it.
  platform::advance(375000);
  // By the proportions in RenewalPoints, the first renewal of a 600 s grant leaves between 300 and
  // 374 s after it. After 375 s the request is therefore out and waiting for its answer.
  ASSERT_EQ(it->state, u32(PCPITEM_RENEWING));
  events.clear();
  grant(600);
  EXPECT_EQ(it->granted_portset_size, 0);
  EXPECT_EQ(events, std::vector<std::string>{"complete:ok:0"});
  // An option that claims more than the message holds stops the walk: the
  // PORT_SET behind it is not read.
  platform::advance(375000);
  ASSERT_EQ(it->state, u32(PCPITEM_RENEWING));
  Bytes bad = option(101, {});
  // Overwrites the length field of an option that has no data: it now claims 200 bytes, far more
  // than the PORT_SET behind it supplies.
  put_be16(&bad[2], 200);
  Bytes opts = bad;
  opts.insert(opts.end(), ps.begin(), ps.end());
  grant(600, opts);
  EXPECT_EQ(it->granted_portset_size, 0);
  // The overlong option is not honoured either. When option 101 is well formed it sets this flag,
  // as the next answer shows.
  EXPECT_EQ(it->proxy_error_ignored, 0);
  // Option 101 read.
  platform::advance(375000);
  ASSERT_EQ(it->state, u32(PCPITEM_RENEWING));
  Bytes both = option(101, {});
  grant(600, both);
  EXPECT_EQ(it->proxy_error_ignored, 1);
}

// ---------------------------------------------------------------------------
// Epochs.

TEST_F(PcpTest, EpochChecks) {
  struct Case {
    const char* name;
    s32 epoch_step;  // epoch change over the 10 s between the answers
    bool lost;
  };
  // The client's clock moves 10 s between the answers. Epoch steps from 8 to 12 are kept, so 2 s
  // either way are tolerated and 13 is one too many. A step of -2 means the server's epoch ran
  // backwards by more than the one second allowed.
  const Case cases[] = {
      {"in step", 10, false},   {"one behind", 9, false},  {"drop by 2", -2, true},         {"far faster", 40, true},
      {"far slower", 0, true},  {"slowest kept", 8, false}, {"edge of tolerance", 12, false}, {"just beyond", 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle_epoch();
    pcpitem* other = map(PCP_LIFETIME_UNLIMITED);
    pcpitem* it = map(PCP_LIFETIME_UNLIMITED, 0, 6, kLanHost, 81);
    // This item gets no further answer in the row. It is the witness: a lost epoch shows by its
    // being renewed, while the other item merely brings in the answer with the changed epoch.
    activate(other);
    grant(600);
    activate(it);
    grant(600);
    platform::advance(10000);
    // The next request, sent[before], is the renewal asked for here. Any further one up to the
    // check can only come from the reaction to a lost epoch.
    const size_t before = sent.size();
    int r = -1;
    locked([&] { r = pcpc_item_renew(it, 0); });
    ASSERT_EQ(r, 0);
    reply(answer(last(), 0, 600, u32(s64(ctx->server_epoch) + c.epoch_step)));
    EXPECT_EQ(it->state, u32(PCPITEM_ACTIVE));
    // The reaction is spread over at most 5 s, so by now it has taken place if there is one.
    platform::advance(5100);
    EXPECT_EQ(other->state, c.lost ? u32(PCPITEM_RENEWING) : u32(PCPITEM_ACTIVE));
    ASSERT_EQ(sent.size() - before > 1, c.lost);
    if (c.lost) {
      // The renewal left 0.1 to 5 s after the answer.
      const u64 dt = sent.back().ms - sent[before].ms;
      EXPECT_GE(dt, 100u);
      EXPECT_LE(dt, 5000u);
      // The answered item, on port 81, is left out of the reaction. Bytes 40 and 41 are the
      // internal port, and 8080 belongs to the witness.
      for (size_t i = before + 1; i < sent.size(); i++) EXPECT_EQ(get_be16(&sent[i].pcp[40]), 8080);
    }
    // What is known of the server's epoch lives in the context, so each row starts with a new one.
    // Destroying the old one reports its two items as deleted, hence the clearing of the events,
    // and the recording hook has to be set again on the new context.
    pcpc_destroy(ctx);
    ctx = pcpc_create_ipv4(mod, be(kServer), 0);
    ctx->send = record_send;
    events.clear();
  }
}

// The first answer ever counts as a lost epoch: its reaction is armed, with
// the answered item left out.
TEST_F(PcpTest, FirstAnswerCountsAsLost) {
  pcpitem* it = map();
  activate(it);
  grant(600);
  EXPECT_EQ(ctx->epoch_lost, 1);
  EXPECT_EQ(ctx->skip, it);
  EXPECT_EQ(ctx->epoch_known, 1u);
  platform::advance(5100);
  EXPECT_EQ(ctx->skip, nullptr);
  // The reaction has run and found nothing to renew, since the only item is the one whose answer
  // set it off.
  EXPECT_EQ(sent.size(), 1u);
}

// A wrapped or huge epoch is plain arithmetic, never undefined behaviour.
TEST_F(PcpTest, EpochArithmeticAtTheEdges) {
  const u32 edges[][2] = {{0xFFFFFFFFu, 0}, {0, 0xFFFFFFFFu}, {0x7FFFFFFFu, 0x80000000u}, {0x80000000u, 0x7FFFFFFFu}};
  for (const auto& e : edges) {
    ctx->epoch_known = 1;
    ctx->server_epoch = e[0];
    // Puts the last answer 2^31 s into the past, so that the client's side of the comparison is at
    // an edge too. The subtraction is unsigned and wraps when the clock reads less than that.
    ctx->client_time = ctimer_elapsedsecs() - 0x80000000u;
    locked([&] { pcpc_got_epoch(ctx, nullptr, e[1]); });
    EXPECT_EQ(ctx->server_epoch, e[1]);
  }
  platform::advance(5100);
}

TEST_F(PcpTest, AnnounceRenewsErrorCheckItemsOnly) {
  settle_epoch();
  pcpitem* ok = map(3600);
  pcpitem* bad = map(3600, 0, 6, kLanHost, 81);
  activate(ok);
  grant(3600);
  activate(bad);
  // Short-term errors keep the item and put it into the error check, while the other item holds a
  // good grant. The ANNOUNCE has to tell the two apart.
  reply(answer(last(), 8, 0, epoch()));  // no resources: short-term
  ASSERT_EQ(bad->state, u32(PCPITEM_ERRORCHECK));
  const size_t before = sent.size();
  // An ANNOUNCE answer is the bare 24-byte header: version 2, R bit with opcode 0, epoch at byte
  // 8. The epoch is in step on purpose, because a lost one would renew the active item as well.
  Bytes a(24, 0);
  a[0] = 2;
  a[1] = 0x80;
  put_be32(&a[8], epoch());
  reply(a);
  platform::advance(5000);
  ASSERT_GT(sent.size(), before);
  for (size_t i = before; i < sent.size(); i++) EXPECT_EQ(get_be16(&sent[i].pcp[40]), 81);
  EXPECT_EQ(ok->state, u32(PCPITEM_ACTIVE));
}

// ---------------------------------------------------------------------------
// Item schedules.

TEST_F(PcpTest, RenewalPoints) {
  struct Case {
    u32 grant;
    std::vector<std::pair<u32, u32>> windows;  // seconds after the success
  };
  // The points lie at 1/2, 3/4 and 7/8 of the grant and at its end, with a random delay below 1/8,
  // 1/16 and 1/32 of it for the first three. For 3600 s the first is 1800 plus 0 to 449. For 7 s
  // the divisions round down to 3, 5 and 6, and no room is left for a delay.
  const Case cases[] = {
      {3600, {{1800, 2249}, {2700, 2924}, {3150, 3261}, {3600, 3600}}},
      {7, {{3, 3}, {5, 5}, {6, 6}, {7, 7}}},
  };
  for (u64 seed : {1u, 2u, 3u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.grant) + " seed " + std::to_string(seed));
      platform::random_seed(seed);
      settle_epoch();
      pcpitem* it = map(PCP_LIFETIME_UNLIMITED);
      ctx->max_lifetime = 86400;
      activate(it);
      grant(c.grant);
      // Each renewal goes unanswered and then finds the server unreachable:
      // the first point still ahead is taken (a new draw may fall in the
      // same window once more), until the end of the grant.
      const u64 t0 = now_ms();
      std::vector<int> hits(c.windows.size());
      u64 at = 0;
      while (at < c.windows.back().first) {
        const size_t n = sent.size();
        while (sent.size() == n && now_ms() - t0 <= u64(c.grant) * 1000 + 1000) platform::advance(250);
        ASSERT_EQ(sent.size(), n + 1);
        const u64 prev = at;
        // Rounds to the nearest second, because a timer may fire a few milliseconds off: 1799992
        // ms gives 1800 and still counts for the window that starts there.
        at = (sent.back().ms - t0 + 500) / 1000;
        EXPECT_GT(at, prev);
        bool in = false;
        for (size_t w = 0; w < c.windows.size(); w++)
          if (at >= c.windows[w].first && at <= c.windows[w].second) hits[w]++, in = true;
        EXPECT_TRUE(in) << at;
        EXPECT_EQ(it->state, u32(PCPITEM_RENEWING));
        // Ends the outstanding renewal as a timeout. For a renewing item that leads to the next
        // point rather than to the error check, as long as one is left.
        pcpc_item_network_error(it);
      }
      for (int h : hits) EXPECT_GE(h, 1);
      // No point is left: the error check starts.
      EXPECT_EQ(it->state, u32(PCPITEM_ERRORCHECK));
      locked([&] { pcpc_item_delete(it); });
      grant(0);
    }
  }
}

TEST_F(PcpTest, GrantsAndRenewals) {
  settle_epoch();
  // A grant above a day is kept as a day.
  pcpitem* it = map(PCP_LIFETIME_UNLIMITED);
  activate(it);
  grant(100000);
  EXPECT_EQ(it->granted_lifetime, 86400u);
  // Renewing within 4 s of the activation sends nothing.
  const size_t n = sent.size();
  int r = 0;
  locked([&] { r = pcpc_item_renew(it, 0); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(sent.size(), n);
  // Exactly 4 s after the activation a renewal is already accepted.
  platform::advance(4000);
  locked([&] { r = pcpc_item_renew(it, 0); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sent.size(), n + 1);
  EXPECT_EQ(it->state, u32(PCPITEM_RENEWING));
  // A renewal that grants 0 s deletes with "ok".
  events.clear();
  grant(0);
  EXPECT_EQ(events, std::vector<std::string>{"deleted:ok"});
}

TEST_F(PcpTest, RequestedLifetimeRunsOut) {
  settle_epoch();
  pcpitem* it = map(100);
  activate(it);
  EXPECT_EQ(get_be32(&last()[4]), 100u);
  grant(600);  // more than asked: the item ends when its own time is up
  // The end comes from the 100 s asked for, not from the 600 s granted.
  EXPECT_EQ(it->timer_end - ctimer_elapsedsecs(), 100u);
  platform::advance(100500);
  EXPECT_EQ(events, (std::vector<std::string>{"complete:ok:0", "deleted:lifetime exceeded"}));
}

TEST_F(PcpTest, RetransmissionsDoubleUpTo1024sAndGoOn) {
  settle_epoch();
  pcpitem* it = map(PCP_LIFETIME_UNLIMITED);
  activate(it);
  platform::advance(6200 * 1000);
  // The gaps 3, 6, 12 up to 768 s are nine and add up to 1533 s. Doubling again would give 1536,
  // so 1024 applies from there on, and four such gaps end at 5629 s. With the first request that
  // makes 14, and the next would be due after about 6653 s.
  ASSERT_GE(sent.size(), 14u);
  s64 prev = 3000;
  for (size_t i = 1; i < sent.size(); i++) {
    const s64 d = s64(sent[i].ms - sent[i - 1].ms);
    // Each gap is derived from the one measured before it, not from the ideal series, because the
    // random part is doubled along with the rest. The bounds allow 100 ms for that part and 8 ms
    // for the timer's granularity.
    const s64 nominal = i == 1 ? 3000 : std::min<s64>(prev * 2, 1024000);
    SCOPED_TRACE(i);
    EXPECT_GE(d, nominal - 100 - 8);
    EXPECT_LE(d, nominal + 100 + 8);
    prev = d;
  }
  EXPECT_NEAR(double(sent.back().ms - sent[sent.size() - 2].ms), 1024000, 110);
  EXPECT_EQ(it->state, u32(PCPITEM_ACTIVATING));
}

TEST_F(PcpTest, ErrorChecksDoubleFrom4s) {
  settle_epoch();
  pcpitem* it = map(PCP_LIFETIME_UNLIMITED);
  activate(it);
  std::vector<u64> at;
  const u64 t0 = now_ms();
  reply(answer(last(), 2, 0, epoch()));  // not authorized: short-term
  ASSERT_EQ(it->state, u32(PCPITEM_ERRORCHECK));
  // Steps of 1 ms let each check be answered right after it leaves. The answer is a short-term
  // error again, which keeps the item in the error check and its interval growing.
  while (now_ms() - t0 < 70000) {
    const size_t n = sent.size();
    platform::advance(1);
    if (sent.size() > n) {
      at.push_back(sent.back().ms);
      reply(answer(last(), 2, 0, epoch()));
    }
  }
  // Even with the longest intervals, about 6, 14 and 30 s, three checks fit into the first 50 of
  // the 70 s.
  ASSERT_GE(at.size(), 3u);
  s64 prev = s64(at[0] - t0);
  EXPECT_GE(prev, 4001 - 8);
  EXPECT_LE(prev, 5999 + 8);
  for (size_t i = 1; i < at.size(); i++) {
    const s64 d = s64(at[i] - at[i - 1]);
    // An interval is twice the previous one plus a random 1 to 1999 ms, so after 5000 ms the next
    // lies between 10001 and 11999 ms. The 8 ms are again the timer's granularity.
    EXPECT_GE(d, 2 * prev + 1 - 8);
    EXPECT_LE(d, 2 * prev + 1999 + 8);
    prev = d;
  }
  // An answer at last ends the check.
  locked([&] { pcpc_item_activate(it); });
  grant(600);
  EXPECT_EQ(it->state, u32(PCPITEM_ACTIVE));
  EXPECT_EQ(it->ec.cfg, nullptr);
}

// Row by row: the state an item is in, what completes it, what follows.
TEST_F(PcpTest, CompletionTable) {
  struct Case {
    const char* name;
    u32 state;  // brought about below
    u32 flags;
    u32 result;
    u8 code;
    u32 after;  // state after, PCPITEM_FREEING for "deleted"
    std::vector<std::string> events;
  };
  // Codes 7 and 8 are short-term and lead to the error check, codes 3, 4 and 5 are long-term and
  // end the item. Code 11 goes either way: it ends the item only when PREFER_FAILURE was asked
  // for.
  const Case cases[] = {
      {"activating ok", PCPITEM_ACTIVATING, 0, PCPRES_OK, 0, PCPITEM_ACTIVE, {"complete:ok:0"}},
      {"activating short-term", PCPITEM_ACTIVATING, 0, PCPRES_ERROR, 8, PCPITEM_ERRORCHECK, {"complete:error:0"}},
      {"activating code 11", PCPITEM_ACTIVATING, 0, PCPRES_ERROR, 11, PCPITEM_ERRORCHECK, {"complete:error:0"}},
      {"activating code 11 prefer failure", PCPITEM_ACTIVATING, PCPITEM_F_PREFER_FAILURE, PCPRES_ERROR, 11,
       PCPITEM_FREEING, {"deleted:error"}},
      {"activating long-term", PCPITEM_ACTIVATING, 0, PCPRES_ERROR, 3, PCPITEM_FREEING, {"deleted:error"}},
      {"activating timeout", PCPITEM_ACTIVATING, 0, PCPRES_TIMEOUT, 7, PCPITEM_ERRORCHECK,
       {"complete:no answer, timeout:0"}},
      {"active timeout", PCPITEM_ACTIVE, 0, PCPRES_TIMEOUT, 7, PCPITEM_ERRORCHECK, {"complete:no answer, timeout:0"}},
      {"active lifetime exceeded", PCPITEM_ACTIVE, 0, PCPRES_LIFETIME_EXCEEDED, 0, PCPITEM_FREEING,
       {"deleted:lifetime exceeded"}},
      {"active shutdown ignored", PCPITEM_ACTIVE, 0, PCPRES_SHUTDOWN, 0, PCPITEM_ACTIVE, {}},
      {"renewing timeout: next point", PCPITEM_RENEWING, 0, PCPRES_TIMEOUT, 7, PCPITEM_RENEWING, {}},
      {"renewing long-term", PCPITEM_RENEWING, 0, PCPRES_ERROR, 5, PCPITEM_FREEING, {"deleted:error"}},
      {"renewing ok", PCPITEM_RENEWING, 0, PCPRES_OK, 0, PCPITEM_ACTIVE, {}},
      {"errorcheck ok", PCPITEM_ERRORCHECK, 0, PCPRES_OK, 0, PCPITEM_ACTIVE, {"complete:ok:0"}},
      {"errorcheck short-term", PCPITEM_ERRORCHECK, 0, PCPRES_ERROR, 7, PCPITEM_ERRORCHECK, {}},
      {"errorcheck long-term", PCPITEM_ERRORCHECK, 0, PCPRES_ERROR, 4, PCPITEM_FREEING, {"deleted:error"}},
      {"deactivating ok", PCPITEM_DEACTIVATING, 0, PCPRES_OK, 0, PCPITEM_FREEING, {"deleted:ok"}},
      {"deactivating error", PCPITEM_DEACTIVATING, 0, PCPRES_ERROR, 3, PCPITEM_FREEING, {"deleted:error"}},
      {"allocated ignored", PCPITEM_ALLOCATED, 0, PCPRES_ERROR, 3, PCPITEM_ALLOCATED, {}},
  };
  settle_epoch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pcpitem* it = map(3600, c.flags);
    // The completions below are called directly and no answer is parsed, so the lifetime an answer
    // would have brought is filled in by hand.
    it->granted_lifetime = 600;
    locked([&] {
      // Brings the item into the row's state through the client's own calls: activation first,
      // then a success for ACTIVE, a success and a started renewal for RENEWING, or a short-term
      // error for ERRORCHECK. The check after the block makes sure that the state was reached.
      if (c.state != PCPITEM_ALLOCATED) pcpc_item_activate(it);
      if (c.state == PCPITEM_ACTIVE || c.state == PCPITEM_RENEWING) pcpc_item_complete(it, PCPRES_OK, 0);
      if (c.state == PCPITEM_RENEWING) pcpc_item_execute(it, 1, 0, 0);
      if (c.state == PCPITEM_ERRORCHECK) pcpc_item_complete(it, PCPRES_ERROR, 8);
      if (c.state == PCPITEM_DEACTIVATING) pcpc_item_delete(it);
    });
    ASSERT_EQ(it->state, c.state);
    events.clear();
    locked([&] { pcpc_item_complete(it, c.result, c.code); });
    EXPECT_EQ(events, c.events);
    if (c.after == PCPITEM_FREEING) {
      // A deleted item is not looked at again, as its memory may be gone. The empty list stands
      // for FREEING here.
      EXPECT_EQ(ctx->server->head, nullptr);
      continue;
    }
    EXPECT_EQ(it->state, c.after);
    events.clear();
    locked([&] { pcpc_item_delete(it); });
    grant(0);
    // If the delete request is still open after the answer, the item is completed by hand. The
    // list has to be empty for the next row, whose own check for a deletion relies on that.
    if (ctx->server->head) locked([&] { pcpc_item_complete(it, PCPRES_OK, 0); });
    ASSERT_EQ(ctx->server->head, nullptr);
  }
}

// In proxy mode an item lives exactly as long as the server granted: it is
// never renewed, and an error ends it without an error check.
TEST_F(PcpTest, ProxiedItemsExpireAndAreNeverRenewed) {
  settle_epoch();
  // Has to come before the items are made, since they take over the proxy mark when they are
  // allocated.
  pcpc_set_proxy_mode(ctx);
  pcpitem* it = map(100);
  pcpitem* refused = map(100, 0, 6, kLanHost, 81);
  EXPECT_EQ(it->proxy, 1u);
  activate(it);
  EXPECT_EQ(it->timer_end - ctimer_elapsedsecs(), 100u);  // the request's own lifetime until an answer
  grant(60);
  activate(refused);
  reply(answer(last(), 8, 0, epoch()));  // short-term, but proxied
  EXPECT_EQ(events, (std::vector<std::string>{"complete:ok:0", "deleted:error"}));
  std::string out;
  pcpc_procfs_show_item(platform::testing::print_to_string, &out, it);
  EXPECT_NE(out.find(", expire in 60 secs\n"), std::string::npos) << out;
  const size_t n = sent.size();
  // A normal item with a 60 s grant would have sent renewals from about 30 s on. Here 59 s pass
  // without a request, and the item ends just after the 60th.
  platform::advance(59000);
  EXPECT_EQ(sent.size(), n);
  EXPECT_EQ(it->state, u32(PCPITEM_ACTIVE));
  platform::advance(1500);
  EXPECT_EQ(sent.size(), n);
  EXPECT_EQ(events.back(), "deleted:lifetime exceeded");
  EXPECT_EQ(ctx->server->head, nullptr);
}

TEST_F(PcpTest, NetworkErrorCompletesWithCode7) {
  settle_epoch();
  pcpitem* a = map(3600);
  pcpitem* d = map(3600, 0, 6, kLanHost, 81);
  activate(a);
  activate(d);
  // Answers the latest request, which is the one for d. So d is active and a is still waiting when
  // the network error arrives.
  grant(600);
  locked([&] { pcpc_item_delete(d); });
  pcpc_rcv_error_v4(mod, be(kServer));  // the NAT state has no context: nothing
  EXPECT_EQ(a->state, u32(PCPITEM_ACTIVATING));
  ASSERT_EQ(dp_pcp44_test_set_client(dp, ctx), nullptr);
  pcpc_rcv_error_v4(mod, be(kServer));
  EXPECT_EQ(dp_pcp44_test_set_client(dp, nullptr), ctx);
  // The same error ends differently by state: the waiting item goes to the error check, while the
  // one being deleted is reported as deleted with "ok", though no server confirmed it.
  EXPECT_EQ(events, (std::vector<std::string>{"complete:ok:0", "complete:no answer, timeout:0", "deleted:ok"}));
  EXPECT_EQ(a->state, u32(PCPITEM_ERRORCHECK));
  EXPECT_EQ(a->last_result_code, 7);
}

TEST_F(PcpTest, Deleting) {
  // Allocated: nothing sent, the deleted callback from a 0 s timer.
  pcpitem* it = map();
  const size_t n = sent.size();
  locked([&] { pcpc_item_delete(it); });
  // The callback does not run inside the call, which is made with the lock held. It follows from
  // the timer, when the item has already left the list.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(ctx->server->head, nullptr);
  platform::advance(10);
  EXPECT_EQ(events, std::vector<std::string>{"deleted:ok"});
  EXPECT_EQ(sent.size(), n);
  // One still parting when the context goes ends with it.
  events.clear();
  it = map();
  locked([&] { pcpc_item_delete(it); });
  pcpc_destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(events, std::vector<std::string>{"deleted:ok"});
}

TEST_F(PcpTest, DestroyEndsItemsWithShutdown) {
  settle_epoch();
  pcpitem* a = map();
  map(600, 0, 6, kLanHost, 81);
  activate(a);
  grant(600);
  events.clear();
  pcpc_destroy(ctx);
  ctx = nullptr;
  // Neither the active item nor the one never activated waits for an answer from the server:
  // destroying the context reports both at once.
  EXPECT_EQ(events, (std::vector<std::string>{"deleted:shutdown", "deleted:shutdown"}));
}

TEST_F(PcpTest, SetterRefusals) {
  pcpitem* m = map();
  pcpitem* u = map(600, 0, 17, kLanHost, 65535);
  pcpitem* all = map(600, 0, 0, kLanHost, 0);
  pcpitem* p = peer();
  expect_error_log("pcpc_map_set_");
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  // The order matters: prefix 24 is stored first, and the refusals of 32 and 128 after it must
  // leave the stored 120 alone. Port 65535 with a count of 2 would reach 65536, and the item
  // without a port has no range to extend.
  const Case cases[] = {
      {"count 1 stores none", [&] { return pcpc_map_set_portrange(m, 1, 1); }, 0},
      {"past 65535", [&] { return pcpc_map_set_portrange(u, 2, 0); }, -4},
      {"no ports", [&] { return pcpc_map_set_portrange(all, 2, 0); }, -3},
      {"no mapping", [&] { return pcpc_map_set_portrange(p, 2, 0); }, -4},
      {"prefix 24", [&] { return pcpc_map_set_internal_prefixlen(all, 24); }, 0},
      {"prefix 32", [&] { return pcpc_map_set_internal_prefixlen(all, 32); }, -1},
      {"prefix 128", [&] { return pcpc_map_set_internal_prefixlen(all, 128); }, -1},
      {"prefix with a port", [&] { return pcpc_map_set_internal_prefixlen(m, 24); }, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
  EXPECT_EQ(m->req_portcount, 0);
  EXPECT_EQ(all->req_prefixlen, 120);
  // Filters: deleting them moves the wanted version on, past 0.
  pcpc_item_set_filter_version(m, 0xFFFFFFFFu);
  pcpc_map_delete_all_filter(m);
  EXPECT_EQ(pcpc_item_get_filter_version(m), 0xFFFFFFFFu);
  ASSERT_EQ(pcpc_map44_add_filter(m, 1, be(1), be(0xFFFF0000)), 0);
  pcpc_map_delete_all_filter(m);
  EXPECT_EQ(pcpc_item_get_filter_version(m), 1u);
  // Descriptions: set, the same, cleared.
  ASSERT_EQ(pcpc_item_set_desc(m, "abcdef", 3), 0);
  EXPECT_STREQ(m->desc, "abc");
  const char* kept = m->desc;
  ASSERT_EQ(pcpc_item_set_desc(m, "abc", 0), 0);
  EXPECT_EQ(m->desc, kept);
  ASSERT_EQ(pcpc_item_set_desc(m, nullptr, 0), 0);
  EXPECT_EQ(m->desc, nullptr);
}

TEST_F(PcpTest, Texts) {
  std::string out;
  pcpc_procfs_show_ctx(platform::testing::print_to_string, &out, ctx);
  EXPECT_EQ(out,
            "Family      : inet\nMaxLifetime : 600\nClient      : [198.51.100.1]:5351\nServer      : [192.0.2.1]\n"
            "Proxymode   : no\n");
  // Code 13 is the last one with a text of its own. From 14 on the text is built from the number.
  const char* codes[] = {pcpresult_code2str(0), pcpresult_code2str(13), pcpresult_code2str(14)};
  EXPECT_STREQ(codes[0], "success");
  EXPECT_STREQ(codes[1], "excessive remote peers");
  EXPECT_STREQ(codes[2], "result_code 14");
  EXPECT_STREQ(pcpresult2str(7), "unknown error");
  EXPECT_STREQ(pcpitemstate2str(8), "undefined");
  EXPECT_STREQ(pcpitemtype2str(12), "PROXY-LETSENCRYPT");
  EXPECT_EQ(pcpitemtype2prio(13), 8u);
  EXPECT_STREQ(pcpitemtype2str(14), "UNKNOWN");
  const u8 v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_STREQ(pcpaddr2str(v6), "[2001:db8::1]");

  settle_epoch();
  pcpitem* it = map(3600, PCPITEM_F_PREFER_FAILURE | PCPITEM_F_IGNORE_PROXY_ERRORS);
  pcpc_item_set_nonce(it, kNonce);
  ASSERT_EQ(pcpc_map44_add_filter(it, 443, be(0xCB007100), be(0xFFFFFF00)), 0);
  pcpc_item_set_filter_version(it, 1);
  ASSERT_EQ(pcpc_item_set_desc(it, "web", 0), 0);
  ASSERT_EQ(pcpc_map_set_portrange(it, 4, 1), 0);
  pcpc_item_set_clientaddr_v4(it, be(0xC0A8B215));
  activate(it);
  Bytes r = answer(last(), 0, 600, epoch(), option(130, {0, 4, 0x1f, 0x90, 1}));
  put_be16(&r[42], 40000);
  put_be32(&r[56], 0xCB000001);
  // Request and answer are 2 s apart and the text is printed 1 s later, which gives "age 3", "req
  // 3" and "reply 1" three different origins to tell apart.
  platform::advance(2000);
  reply(r);
  platform::advance(1000);
  out.clear();
  pcpc_procfs_show_item(platform::testing::print_to_string, &out, it);
  const u32 now = ctimer_elapsedsecs();
  char tail[200];
  snprintf(tail, sizeof tail, "    age 3 lasttime %u endtime %u nsent 1\n", now - 3, it->timer_end);
  // The renewal time contains a random part, so the expected text takes it from the item instead
  // of a fixed number. The remaining values follow from the setters and from the answer edited
  // above.
  EXPECT_EQ(out, std::string("MAP  TCP [192.168.178.20]:8080 => [203.0.0.1]:40000, lifetime 600 secs, renew in ") +
                     std::to_string(it->timer_end - now) +
                     " secs\n"
                     "    wanted [0.0.0.0]:8080\n"
                     "    uniqid 0, cfgflags prefer_failure ignore_proxy_errors\n"
                     "    desc \"web\"\n"
                     "    nonce 010203041112131421222324 active\n"
                     "    <= [203.0.113.0]/120 port 443\n"
                     "    filter version: wanted 1 sent 1 installed 1\n"
                     "    port set: wanted 4p got 4p (8080)\n"
                     "    caddr [192.168.178.21]\n"
                     "    result_code 0: success\n"
                     "    wanted_lifetime 3600 lifetime 600\n" +
                     tail + "    last actions: req 3 reply 1 (secs ago)\n");
}

// ---------------------------------------------------------------------------
// An IPv6 context, on an owner of the IPv6 chain.

TEST_F(PcpTest, Ipv6ContextOnATestOwner) {
  static dp_module_struct owner6 = dptest::rec_module("pcp6owner", DP_MODFLAG_IPV6);
  dpmod* m6 = nullptr;
  ASSERT_EQ(dpenv_register_module(&owner6), 0);
  datapipe* p6 = dp_create(DP_PKTTYPE_ETHER, 0, &snd_, dptest::Owner::snd, dptest::Owner::snddrop,
                           dptest::Owner::filt, &rcv_, dptest::Owner::rcv, dptest::Owner::rcvdrop, dptest::Owner::filt);
  ASSERT_NE(p6, nullptr);
  ASSERT_EQ(dp_add_module(p6, "pcp6owner"), 0);
  ASSERT_EQ(dp_create_complete(p6), 0);
  for (dpmod* m = p6->ipv6chain.head; m; m = m->next)
    if (strcmp(m->desc->name, "pcp6owner") == 0) m6 = m;
  ASSERT_NE(m6, nullptr);
  const u8 own[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const u8 srv[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  dp_set_ipv6_gua(p6, own, nullptr);
  dp_set_macaddr(p6, kMac);
  p6->ipv6_hoplimit = 63;
  snd_.packets.clear();
  pcpcctx* c6 = pcpc_create_ipv6(m6, srv, 120);
  ASSERT_NE(c6, nullptr);
  // The lookup lambda captures nothing, so it has to reach the context through a static variable.
  static pcpcctx* s_c6;
  s_c6 = c6;
  pcpc_ip6_ctx_lookup = [](dpmod*) { return s_c6; };
  EXPECT_EQ(pcpc_ctx_matches_ipv6(c6, own, 5351), 1);
  EXPECT_EQ(pcpc_ctx_matches_ipv6(c6, srv, 5351), 0);
  ASSERT_EQ(snd_.packets.size(), 1u);
  const Bytes& f = snd_.packets[0];
  ASSERT_EQ(f.size(), 14u + 40 + 8 + 24);
  EXPECT_EQ(get_be16(&f[12]), 0x86DD);
  EXPECT_EQ(f[14 + 6], 17);
  EXPECT_EQ(f[14 + 7], 63);
  EXPECT_EQ(get_be16(&f[14 + 4]), 32);
  EXPECT_TRUE(std::equal(own, own + 16, f.begin() + 14 + 8));
  const u32 ulen = 32;
  // UDP starts at 54, after 14 bytes of Ethernet and 40 of IPv6. The pseudo header takes the 32
  // bytes of both addresses from 22, then protocol 17 and the length, 8 + 24 = 32.
  EXPECT_EQ(dptest::csum16(&f[54], ulen, dp_csum_partial(&f[22], 32, 0) + 17 + ulen), 0);
  EXPECT_TRUE(std::equal(own, own + 16, f.begin() + 62 + 8));  // client address in the header

  u8 lan[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  pcpitem* it = pcpc_map66_alloc(c6, 17, lan, 4500, srv, 4500, 600, 0, on_complete, on_deleted);
  ASSERT_NE(it, nullptr);
  {
    SpinLockBh g(pcpc_lock_of(c6));
    pcpc_item_activate(it);
  }
  // The answer, as a packet through the IPv6 receiver.
  Bytes req(snd_.packets.back().begin() + 62, snd_.packets.back().end());
  Bytes ans = answer(req, 0, 120, 77);
  Bytes pkt = dptest::ipv6(srv, own, 17, dptest::udp(5351, 5351, ans.size()));
  // The payload goes in at 48, behind 40 bytes of IPv6 and 8 of UDP. This has to happen before the
  // Ethernet header is put in front, which moves everything by 14.
  std::copy(ans.begin(), ans.end(), pkt.begin() + 48);
  pkt = dptest::ether(pkt, 0x86DD);
  pcpc_rcv_packet_ipv6(m6, dptest::skb_of(pkt));
  EXPECT_EQ(it->state, u32(PCPITEM_ACTIVE));
  pcpc_rcv_error_v6(m6, srv);
  EXPECT_EQ(it->state, u32(PCPITEM_ERRORCHECK));
  // The lookup is removed before the context it returns is destroyed. The context goes before the
  // datapipe, because it was created on one of that datapipe's modules.
  pcpc_ip6_ctx_lookup = nullptr;
  pcpc_destroy(c6);
  dp_destroy(p6);
}

}  // namespace
}  // namespace pcptest
