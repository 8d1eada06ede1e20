// The protocol filter (direction x origin x filter table, the query
// answers, the "filterinfo" text) and the byte statistics.
#include <gtest/gtest.h>

#include "datapipe/datapipe_testing.h"
#include "datapipe/ipfrag.h"
#include "platform/procfs.h"

using namespace dptest;

namespace {

// Drives packets through pipes built with the filter modules and compares what comes out at either
// end, the counters and the filterinfo text with expected values. The fixture's send() builds one
// IPv4 packet, pushes it in the chosen direction and tells from the capture at the far end whether
// it was refused. The fragment test calls the module's function pointers directly, since it needs
// the query answers themselves. The last test covers the byte statistics, whose 64-bit counters
// are pairs of 32-bit words.
constexpr u32 kLan = 0x0A000002;   // 10.0.0.2
constexpr u32 kWan = 0xC6336407;   // 198.51.100.7

// One row of the table test. In dirs, 1 is send, 2 is receive and 4 extends send to local packets,
// so 5 means send including local ones.
struct FilterCase {
  const char* name;
  u32 index;       // filter switched on
  u32 dirs;        // its direction bits
  u8 proto;
  u16 sport, dport;
  bool rcv;        // receive direction (else send)
  bool forwarded;  // came in on a LAN interface (send direction)
  bool refused;
};

// Protocol 6 gives a TCP segment with just SYN set; any other number gives UDP with 4 bytes of
// payload.
Bytes l4(u8 proto, u16 sport, u16 dport) {
  return proto == 6 ? tcp(sport, dport, 1, 0, 0x02) : udp(sport, dport, 4);
}

class DpFilterTest : public DpTest {
 protected:
  // Sends one packet; true when it was refused (did not come out at the
  // far end).
  bool send(datapipe* dp, u8 proto, u16 sport, u16 dport, bool rcv, bool forwarded) {
    // Both captures are emptied first, so whatever they hold afterwards, including an answer to
    // the sender, stems from this one packet.
    snd_.packets.clear();
    rcv_.packets.clear();
    sk_buff* skb = skb_of(ipv4(rcv ? kWan : kLan, rcv ? kLan : kWan, proto, l4(proto, sport, dport)));
    // The filter takes a non-zero input interface as "forwarded"; the value 3 itself has no
    // meaning. Left alone, the packet counts as local.
    if (forwarded) skb->skb_iif = 3;
    const size_t before = (rcv ? rcv_ : snd_).packets.size();
    if (rcv)
      dp_rcv_packet(dp, skb);
    else
      dp_snd_packet(dp, skb);
    // Received packets come out in rcv_, sent ones in snd_. No growth there means the packet never
    // got through.
    return (rcv ? rcv_ : snd_).packets.size() == before;
  }
};

TEST_F(DpFilterTest, DirectionOriginAndFilterTable) {
  const FilterCase cases[] = {
      {"sip udp 5062 forwarded, send only", 0, 1, 17, 40000, 5062, false, true, true},
      {"sip udp 5062 local, send only", 0, 1, 17, 40000, 5062, false, false, false},
      {"sip udp 5062 local, send and local", 0, 5, 17, 40000, 5062, false, false, true},
      {"sip tcp 5060 received, send only", 0, 1, 6, 40000, 5060, true, false, false},
      {"sip tcp 5064 received, receive", 0, 2, 6, 40000, 5064, true, false, true},
      {"sip udp 5065 is no sip", 0, 3, 17, 40000, 5065, false, true, false},
      {"smtp tcp 25 received, receive only", 1, 2, 6, 40000, 25, true, false, true},
      {"smtp tcp 25 forwarded, receive only", 1, 2, 6, 40000, 25, false, true, false},
      {"smtp udp 25 is no smtp", 1, 3, 17, 40000, 25, true, false, false},
      {"ssdp source 1900 to 5000", 2, 2, 17, 1900, 5000, true, false, true},
      {"ssdp destination 1900 forwarded", 2, 1, 17, 5000, 1900, false, true, true},
      {"ssdp tcp 1900 is no ssdp", 2, 3, 6, 5000, 1900, false, true, false},
      {"sip off, ssdp on, udp 5060", 2, 3, 17, 40000, 5060, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe per row starts with counters at zero, so the exact values checked below belong to
    // this row alone.
    datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, {"dpfilter4"});
    dp_set_dpfilter(dp, c.index, 7 /* any non-zero is on */, c.dirs);
    EXPECT_EQ(dp->dpfilter[c.index].on, 1u);
    EXPECT_EQ(send(dp, c.proto, c.sport, c.dport, c.rcv, c.forwarded), c.refused);
    const dp_filter_entry& f = dp->dpfilter[c.index];
    const u32 want = c.refused ? 1 : 0;
    // A refusal must raise exactly one of the three counters. A refused forwarded packet expects
    // rcv 0, snd_forwarded 1 and snd_local 0; a passed one expects three zeros.
    EXPECT_EQ(f.rcv, c.rcv ? want : 0);
    EXPECT_EQ(f.snd_forwarded, !c.rcv && c.forwarded ? want : 0);
    EXPECT_EQ(f.snd_local, !c.rcv && !c.forwarded ? want : 0);
    if (c.refused) {
      // A refusal answers the sender (here with ICMP unreachable).
      const auto& back = c.rcv ? snd_.packets : rcv_.packets;
      ASSERT_EQ(back.size(), 1u);
      // Byte 9 of the IPv4 header is the protocol, 1 for ICMP. Byte 20 is the first one after a
      // header without options, the ICMP type, where 3 is destination unreachable.
      EXPECT_EQ(back[0][9], 1);
      EXPECT_EQ(back[0][20], 3);
    }
    EXPECT_EQ(dp_destroy(dp), 0);
  }
}

TEST_F(DpFilterTest, Ipv6ChainSharesTheTable) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, {"dpfilter4", "dpfilter6"});
  dp_set_dpfilter(dp, 0, 1, 2);
  dp_set_dpfilter(dp, 3, 1, 7);  // ignored
  const u8 a[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const u8 b[16] = {0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // A Hop-by-Hop header in front of UDP to 5061.
  Bytes rest = {17, 0, 1, 4, 0, 0, 0, 0};
  Bytes u = udp(1000, 5061, 4);
  rest.insert(rest.end(), u.begin(), u.end());
  // Next header 0 announces the Hop-by-Hop header, whose own first byte (17) leads to UDP. The
  // filter has to step over those 8 bytes to find port 5061.
  dp_rcv_packet(dp, skb_of(ipv6(a, b, 0, rest)));
  EXPECT_TRUE(rcv_.packets.empty());
  EXPECT_EQ(dp->dpfilter[0].rcv, 1u);
  EXPECT_EQ(dp_destroy(dp), 0);
}

TEST_F(DpFilterTest, FragmentQueriesAndFragmentSlots) {
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, {"dpfilter4"});
  // Bits 3 are send and receive without local, which the send queries below depend on.
  dp_set_dpfilter(dp, 1, 1, 3);
  dpmod* m = dp->ipv4chain.head;
  ipfragid frag{};
  frag.protocol = 6;
  frag.sport = 40000;
  frag.dport = 25;

  Bytes first = ipv4(kWan, kLan, 6, tcp(40000, 25, 1, 0, 0x02));
  put_be16(&first[6], 0x2000);  // MF, offset 0
  Bytes later = first;
  // The offset field counts units of 8 bytes, so 4 stands for byte 32. The rest of the packet is
  // unchanged, port bytes included.
  put_be16(&later[6], 0x0004);
  sk_buff* s1 = skb_of(first);
  sk_buff* s2 = skb_of(later);
  EXPECT_EQ(m->rcv_fragquery(m, s2, &frag), IPFRAG_WAIT);
  EXPECT_EQ(m->rcv_fragquery(m, s1, &frag), IPFRAG_REJECT);
  // Send direction: a local packet is only refused with bit 2.
  EXPECT_EQ(m->snd_fragquery(m, s1, &frag), IPFRAG_PASS);
  s1->skb_iif = 2;
  EXPECT_EQ(m->snd_fragquery(m, s1, &frag), IPFRAG_REJECT);
  frag.dport = 80;
  // Bytes 22 and 23 are the TCP destination port behind the 20-byte IP header. Packet and record
  // both change to 80, so neither source of ports can match.
  put_be16(&first[22], 80);
  sk_buff* s3 = skb_of(first);
  EXPECT_EQ(m->rcv_fragquery(m, s3, &frag), IPFRAG_PASS);
  // A later fragment in the fragment slot is judged by the record.
  frag.dport = 25;
  m->rcv_frag(m, s2, &frag);
  // Exactly 1, although a receive query was answered with a reject earlier: queries do not count.
  EXPECT_EQ(dp->dpfilter[1].rcv, 1u);
  // Queries leave the packet with the caller, so s1 and s3 are freed here. s2 is not, because
  // rcv_frag took it over.
  kfree_skb(s1);
  kfree_skb(s3);
  EXPECT_EQ(dp_destroy(dp), 0);
}

TEST_F(DpFilterTest, FilterinfoText) {
  cprocfs_dir* root = cprocfs_create_root_dir("dpf");
  ASSERT_NE(root, nullptr);
  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_FIREWALL, {"dpfilter4"});
  dp_cprocfs_attach_dir(dp, root);
  std::string text;
  ASSERT_EQ(platform::procfs_read("dpf/datapipe/dpfilter4/filterinfo", &text), 0);
  EXPECT_EQ(text,
            "SIP: off(lan), 0/0 tx pkts, 0 rx pkts filtered\n"
            "SMTP: off(lan), 0/0 tx pkts, 0 rx pkts filtered\n"
            "SSDP: off(lan), 0/0 tx pkts, 0 rx pkts filtered\n");
  dp_set_dpfilter(dp, 0, 1, 7);
  // With bits 7 the three calls are refused as forwarded, local and received in turn, one for each
  // number in the line expected below.
  send(dp, 17, 1, 5060, false, true);
  send(dp, 17, 1, 5060, false, false);
  send(dp, 17, 1, 5060, true, false);
  ASSERT_EQ(platform::procfs_read("dpf/datapipe/dpfilter4/filterinfo", &text), 0);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "SIP: on(lan/local), 1/1 tx pkts, 1 rx pkts filtered\n");
  EXPECT_EQ(dp_destroy(dp), 0);
  cprocfs_delete_dir(root);
}

TEST_F(DpFilterTest, StatisticsCarryIntoTheHighWord) {
  u32 c[2] = {0, 0};
  // Word 0 is the high half and word 1 the low half, so the second addition wraps the low word to
  // 0 and carries 1 upward.
  dp_u64_add_u32(c, 0xFFFFFFFFu);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 0xFFFFFFFFu);
  dp_u64_add_u32(c, 1);
  EXPECT_EQ(c[0], 1u);
  EXPECT_EQ(c[1], 0u);

  datapipe* dp = pipe(DP_PKTTYPE_RAWIP, DP_SEC_QUIET, {"dpstat"});
  // Starts the low word 16 short of wrapping: 0xFFFFFFF0 + 40 = 0x100000018, hence high word 1 and
  // low word 0x18. The receive side takes two packets of 40 bytes, 80 in all, without a carry.
  dp->dpstat.snd_bytes[1] = 0xFFFFFFF0u;
  const Bytes p = ipv4(kLan, kWan, 17, udp(1, 2, 12));  // 40 bytes
  dp_snd_packet(dp, skb_of(p));
  dp_rcv_packet(dp, skb_of(p));
  dp_rcv_packet(dp, skb_of(p));
  EXPECT_EQ(dp->dpstat.snd_bytes[0], 1u);
  EXPECT_EQ(dp->dpstat.snd_bytes[1], 0x18u);
  EXPECT_EQ(dp->dpstat.rcv_bytes[0], 0u);
  EXPECT_EQ(dp->dpstat.rcv_bytes[1], 80u);
  EXPECT_EQ(snd_.packets.size(), 1u);
  EXPECT_EQ(rcv_.packets.size(), 2u);
  EXPECT_EQ(dp_destroy(dp), 0);
}

}  // namespace
