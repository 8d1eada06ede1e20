// The NAT module instance: its class, attach, the owner operations, the
// no-masquerade networks, the notifiers, flush and detach, and every view
// byte for byte on a small table.
#include "nat/ipmasq.h"
#include "nat/ipmasq_espin.h"
#include "nat/ipmasq_mc.h"
#include "nat/ipmasq_snd.h"
#include "nat/ipmasq_testing.h"
#include "nat/nat_core.h"
#include "nat/pcp.h"
#include "platform/procfs.h"
#include "ppp/pppdp_testing.h"

namespace nattest {
namespace {

using dptest::Bytes;

// Hangs the pipe's views under a procfs directory of the test's own, so that each test can read
// them as text. The root is set to null once deleted, and the check before deleting covers a SetUp
// that never created it.
class NatModule : public NatTest {
 protected:
  void SetUp() override {
    NatTest::SetUp();
    root = cprocfs_create_root_dir("natt");
    ASSERT_NE(root, nullptr);
    dp_cprocfs_attach_dir(dp, root);
  }
  void after_pipe() override {
    if (root) cprocfs_delete_dir(root);
    root = nullptr;
  }
  // Reads one view, for example natt/datapipe/ipmasq/global. A failed read is reported but does
  // not end the test, so an expected empty text still means that the file exists and could be
  // read.
  std::string view(const char* file, const char* pipe = "datapipe") {
    std::string out;
    EXPECT_EQ(platform::procfs_read((std::string("natt/") + pipe + "/ipmasq/" + file).c_str(), &out), 0) << file;
    return out;
  }
  cprocfs_dir* root = nullptr;
};

// The flow part of an entry line, as the flows print it.
std::string flow_text(const ipmasqentry* e) {
  std::string s;
  datapipe_flow_show(e->flow, pppdptest::text_print, &s);
  return s;
}

// The port lines of a table that has handed out nothing: each protocol still has the full 8196
// ports, and no last offset is known.
std::string freeports() {
  std::string s;
  for (const char* n : {"TCP", "UDP", "UDPLITE", "ICMP", "GREPPTP", "DCCP", "SCTP", "OTHER"})
    s += std::string("FreePorts[") + n + "]: 8196, last offset: -\n";
  return s;
}

TEST_F(NatModule, ClassListsTheGatewaysInOrder) {
  std::string names;
  for (masqapp* a = allapps; a; a = a->next) names += std::string(a->name) + " ";
  EXPECT_EQ(names, "ftp h323 msim igmp tftp pptp rtsp mms sicct sip ");
  // Selection by port table; the content-chosen one serves nothing yet.
  EXPECT_STREQ(ipmasq_normal_app_get(6, 21)->name, "ftp");
  // The same port can mean different gateways by protocol, so the lookup takes both. IGMP has no
  // ports and is asked for with port 0; UDP port 4000 belongs to no gateway and gives null.
  EXPECT_STREQ(ipmasq_normal_app_get(6, 5004)->name, "rtsp");
  EXPECT_STREQ(ipmasq_normal_app_get(17, 5060)->name, "sip");
  EXPECT_STREQ(ipmasq_normal_app_get(2, 0)->name, "igmp");
  EXPECT_EQ(ipmasq_normal_app_get(17, 4000), nullptr);
  // The array ends with a null pointer, which stops the loop; a cache added to the class is
  // checked here without a change to the test.
  for (dpenv_cache* const* c = ipmasq_class_caches; *c; c++) EXPECT_NE((*c)->cache, nullptr) << (*c)->name;
}

TEST_F(NatModule, FreshInstanceGlobalAndTimeouts) {
  datapipe* fresh = pipe(DP_PKTTYPE_RAWIP, 0, {"ipmasq"});
  // The name becomes the directory the views of this pipe are read from, which keeps them apart
  // from those of the fixture's pipe under the same root.
  ASSERT_EQ(dp_setname(fresh, "fresh"), 0);
  dp_cprocfs_attach_dir(fresh, root);
  EXPECT_EQ(view("global", "fresh"), "MasqMode: transparent\n# Mappings: 0\n# Entries: 0\n"
                                     "Portrange: 57000-65196 (8196)\n" +
                                         freeports() +
                                         "Feature: symmetric nat (not active)\n"
                                         "Feature: port restriction (not active)\n");
  const char* defaults =
      "TCP Syn    : 5s\nTCP        : 900s\nTCP Fin    : 120s\nTCP Rst    : 3s\nUDP        : 300s\n"
      "UDP Early  : 5s\nUDP DNS    : 10s\nUDP NTP IN : 1s\nUDP NTP OUT: 3s\nANY        : 300s\n"
      "ICMP       : 10s\nICMP error : 15s\nSSH        : 172800s\nTCP connect: 360s\nTCP listen : 120s\n"
      "SIP        : 300s\nH323 data  : 300s\nInvalidate : 15s\n";
  EXPECT_EQ(view("timeouts", "fresh"), defaults);
  // A zero in the array means that the timeout keeps its value, so an array of zeros changes
  // nothing and one with a single 7 changes just that timeout.
  u32 t[IPMASQ_TIMEOUTS] = {};
  ASSERT_EQ(dp_set_ipmasq_timeouts(fresh, t), 0);
  EXPECT_EQ(view("timeouts", "fresh"), defaults);
  t[IPMASQ_TO_TCP_SYN] = 7;
  ASSERT_EQ(dp_set_ipmasq_timeouts(fresh, t), 0);
  const std::string now = view("timeouts", "fresh");
  EXPECT_EQ(now.substr(0, now.find('\n') + 1), "TCP Syn    : 7s\n");
  // Compares the text from the first line's end onwards: apart from the TCP SYN line, the view
  // must equal the defaults.
  EXPECT_EQ(now.substr(now.find('\n')), std::string(defaults).substr(std::string(defaults).find('\n')));
  // These views have no heading of their own, so with nothing to list they are empty. The two
  // after the loop print a line even on a fresh instance.
  for (const char* f : {"pcpinfo", "pcpitems", "pcpserver", "pcp44", "pcpmapcnt", "pcppeercnt", "mcgroups",
                        "nomasqnets", "openports", "espin", "destinations", "symmetric_nat", "addresses", "mappings"})
    EXPECT_EQ(view(f, "fresh"), "") << f;
  EXPECT_EQ(view("port_ranges", "fresh"), "0-65535\n");
  EXPECT_EQ(view("port_restriction", "fresh"), "no masquerading, therefore no port restriction\n");
  dp_destroy(fresh);
}

TEST_F(NatModule, NoMasqueradeNetworksReplacedAsOne) {
  const be32 ten = ip(10, 0, 0, 1), m8 = ip(255, 0, 0, 0), lan = ip(192, 168, 0, 0), m16 = ip(255, 255, 0, 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, ten, m8), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, lan, m16), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  EXPECT_EQ(view("nomasqnets"), "10.0.0.0 255.0.0.0\n192.168.0.0 255.255.0.0\n");
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, ip(192, 168, 9, 9), m16), 1);  // the same network: kept
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  EXPECT_EQ(view("nomasqnets"), "192.168.0.0 255.255.0.0\n");
  EXPECT_EQ(ipmasq_in_nomasq_net(st, ip(10, 1, 2, 3)), 0);
  EXPECT_EQ(ipmasq_in_nomasq_net(st, ip(192, 168, 1, 2)), 1);
  // A bracket without an add leaves the list empty.
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), 0);
  ASSERT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), 0);
  EXPECT_EQ(view("nomasqnets"), "");
  // A failed allocation answers -1 and leaves the list as it was.
  platform::alloc_fail_nth(1);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, ten, m8), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(view("nomasqnets"), "");
}

TEST_F(NatModule, OwnAddressChangeInvalidatesEveryEntry) {
  dp_set_snd_ipaddr(dp, ip(198, 51, 100, 1));
  ipmasqentry* a = ipmasq_new(mod, 17, kHost, 4000, kRemote, 53, kMasq, 0, 0, nullptr);
  ipmasqentry* b = ipmasq_new(mod, 6, kHost, 4001, kRemote, 80, kMasq, 0, 0, nullptr);
  ASSERT_TRUE(a && b);
  // The same address again and the zero address must leave the entries alone; only a different,
  // real address invalidates them. The loop runs on the same two entries, so the invalidating step
  // has to come last.
  struct Step {
    be32 addr;
    bool invalidated;
  } steps[] = {{ip(198, 51, 100, 1), false}, {be32{}, false}, {ip(198, 51, 100, 2), true}};
  for (const Step& s : steps) {
    dp_set_snd_ipaddr(dp, s.addr);
    dp_call_notifier(dp, DP_IPV4_ADDR_CHANGED);
    // A valid entry sits in its mapping's tree, so a cleared mark shows that it was invalidated.
    // The references held since the constructors keep both entries readable afterwards.
    EXPECT_EQ(!(a->marks & IPMASQ_EM_IN_TREE), s.invalidated);
    EXPECT_EQ(!(b->marks & IPMASQ_EM_IN_TREE), s.invalidated);
  }
  ipmasq_put(a);
  ipmasq_put(b);
}

TEST_F(NatModule, OwnerQueriesAndTheSourceAddressReport) {
  // The fixed masquerading port lets the queries below name 60100 without reading it back from the
  // entry.
  ipmasqentry* e = ipmasq_new(mod, 6, kHost, 4100, kRemote, 80, kMasq, 60100, IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(e, nullptr);
  be32 a{};
  u16 p = 0;
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, kMasq, 60100, &a, &p), 0);
  EXPECT_EQ(a, kHost);
  EXPECT_EQ(p, 4100);
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, kMasq, 60101, &a, &p), -1);
  // Both result pointers may be null, for a caller that only wants to know whether the port is in
  // use.
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, kMasq, 60100, nullptr, nullptr), 0);
  // The callback is a lambda without captures, so it can reach the list only because the list is
  // static. It is cleared as it would outlive one run of the test.
  static std::vector<std::string> reports;
  reports.clear();
  ASSERT_EQ(dp_set_ipmasq_src_address_report_cb(
                dp,
                [](be32 addr, u32 count, u8 inbound, void*) {
                  char t[16];
                  ipmasq_addr2str(addr, t);
                  reports.push_back(std::string(t) + " " + std::to_string(count) + " " + std::to_string(inbound));
                },
                nullptr),
            0);
  ASSERT_EQ(dp_ipmasq_trigger_src_address_report(dp), 0);
  EXPECT_EQ(reports, (std::vector<std::string>{"192.168.178.20 1 0", "0.0.0.0 0 0"}));
  ipmasq_put(e);
}

// Every view on a small table: a plain mapping with two entries, one of
// them bound to a gateway, a symmetric mapping with its destination.
TEST_F(NatModule, ViewsOfATable) {
  dp_set_snd_ipaddr(dp, kMasq);
  ipmasqentry* a = ipmasq_new(mod, 17, kHost, 4000, kRemote, 5060, kMasq, 60000, IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(a, nullptr);
  // The same source and masquerading endpoint as the first entry, so both end up under one
  // mapping, which later prints 2 entries.
  ipmasqentry* b = ipmasq_new(mod, 17, kHost, 4000, ip(203, 0, 113, 8), 9000, kMasq, 60000,
                              IPMASQ_F_FIXED_MASQPORT, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(ipmasq_set_expire(a, 30), 0);
  // Without a fixed port this constructor makes a symmetric mapping, and the table picks the
  // masquerading port. The expected text therefore takes the port from the entry.
  ipmasqentry* s = ipmasq_new_simple(mod, 6, kHost, 5000, kRemote, 443, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->flags.load() & IPMASQ_F_SYMMETRIC);
  const std::string sp = std::to_string(s->wire_masq_port);
  // The flag words are read from the objects, so the test pins how they are printed and where, not
  // their values.
  char hex[3][16];
  snprintf(hex[0], 16, "0x%lx", static_cast<unsigned long>(a->flags.load()));
  snprintf(hex[1], 16, "0x%lx", static_cast<unsigned long>(b->flags.load()));
  snprintf(hex[2], 16, "0x%lx", static_cast<unsigned long>(s->flags.load()));
  char mflags[2][16];
  snprintf(mflags[0], 16, "0x%lx", static_cast<unsigned long>(a->mapping->flags));
  snprintf(mflags[1], 16, "0x%lx", static_cast<unsigned long>(s->mapping->flags));
  // The view walks the table in bucket order, and which of the two mappings comes first depends on
  // the hash. The expected text is put together in the matching order.
  const u32 ub = ipmasq_hash(kHost, 4000, 17), tb = ipmasq_hash(kHost, 5000, 6);
  const std::string udp_block = std::string("UDP 192.168.178.20:4000 198.51.100.1:60000 flags ") + mflags[0] +
                                ", state I, 2 entries\n"
                                "   203.0.113.7:5060 use 2, flags " + hex[0] + ", state I, expire in 30 secs" +
                                flow_text(a) + ", APP: sip\n"
                                "   203.0.113.8:9000 use 1, flags " + hex[1] + ", state I, expire off" + flow_text(b) +
                                "\n";
  // The entries of a symmetric mapping each have their own masquerading port. The mapping line
  // shows a star in its place, and the port leads the entry line instead.
  const std::string tcp_block = std::string("TCP 192.168.178.20:5000 198.51.100.1:* flags ") + mflags[1] +
                                ", state I, 1 entries\n"
                                "   " + sp + " 203.0.113.7:443 use 1, flags " + hex[2] +
                                ", state I, expire off" + flow_text(s) + "\n";
  EXPECT_EQ(view("mappings"), ub < tb ? udp_block + tcp_block : tcp_block + udp_block);
  // The address record is shared by the two mappings of this host and counts them, not their three
  // entries.
  EXPECT_EQ(view("addresses"), "Hash " + std::to_string(ipmasq_addrhash(kHost)) + ":\n   192.168.178.20 ref 2\n");
  const std::string dline = "   TCP 198.51.100.1:* 203.0.113.7:443 (1)\n";
  EXPECT_EQ(view("destinations"),
            "Hash " + std::to_string(ipmasq_dsthash(kRemote, 443, 6, kMasq)) + ":\n" + dline);
  // This view repeats the destination line and adds the entries below it. There each entry shows
  // its internal endpoint, since the line above names only the remote one.
  EXPECT_EQ(view("symmetric_nat"), dline + "      " + sp + " 192.168.178.20:5000 use 1, flags " + hex[2] +
                                       ", state I, expire off" + flow_text(s) + "\n");
  const std::string g = view("global");
  // Cut before the port range. The two symmetric counters are printed here, unlike in the view of
  // the fresh, transparent instance.
  EXPECT_EQ(g.substr(0, g.find("Portrange")),
            "MasqMode: masquerading\n# Mappings: 2\n# Entries: 3\n# SymMappings: 1\n# SymEntries: 1\n");
  EXPECT_NE(g.find("Feature: symmetric nat (active)\n"), std::string::npos);
  ipmasq_put(a);
  ipmasq_put(b);
  ipmasq_put(s);
}

// The multicast groups and ESP-in records as the views print them; the
// flush empties the groups and leaves the ESP-in records, detach frees
// them (the fixture's leak check).
TEST_F(NatModule, MulticastAndEspInViews) {
  const be32 srcs[] = {ip(10, 0, 0, 1), ip(10, 0, 0, 2)};
  ipmasqmc_rcv_set_sources(dp, ip(239, 1, 2, 3), IPMASQ_MC_EXCLUDE, 2, srcs);
  ipmasqmc_rcv_set_sources(dp, ip(239, 1, 2, 67), IPMASQ_MC_INCLUDE, 1, srcs);
  ipmasqmc_rcv_add(dp, ip(232, 0, 0, 9));
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kRemote, 0xC0FFEE, kMasq), 0);
  // Differs from the record before only in its last address, and both are kept. The view prints
  // the newer one first.
  ASSERT_EQ(dp_ipmasq_add_espin(dp, kRemote, 0xC0FFEE, kHost), 0);
  EXPECT_EQ(view("mcgroups"), "239.1.2.3 EXCLUDE(10.0.0.1,10.0.0.2)\n239.1.2.67 INCLUDE(10.0.0.1)\n"
                              "232.0.0.9 EXCLUDE()\n");
  EXPECT_EQ(view("espin"), "44:\n203.0.113.7 00c0ffee 192.168.178.20 use 1\n"
                           "203.0.113.7 00c0ffee 198.51.100.1 use 1\n");
  dp_flush(dp);
  EXPECT_EQ(st->mcgroups[3], nullptr);
  EXPECT_EQ(view("mcgroups"), "");
  EXPECT_NE(view("espin"), "");
}

// Flush reaches every bucket: mappings in the first and the last, and on
// both sides of a boundary between runs of empty buckets.
TEST_F(NatModule, FlushEmptiesEveryBucket) {
  const u32 buckets[] = {0, 1, 255, 256, 257, 511, 512, 4094, 4095};
  for (u32 b : buckets) {
    // Tries source ports until one hashes to the wanted bucket. The loop has no other end, so each
    // bucket in the list must be reachable by some port.
    u16 port = 1;
    while (ipmasq_hash(kHost, port, 17) != b) port++;
    ipmasqentry* e = ipmasq_new(mod, 17, kHost, port, kRemote, 9000, kMasq, 0, 0, nullptr);
    ASSERT_NE(e, nullptr) << b;
    ASSERT_EQ(ipmasq_set_expire(e, 60), 0);
    ipmasq_put(e);
    // Makes sure that the mapping is really in the table before the flush; otherwise the empty
    // slots below would prove nothing.
    ASSERT_NE(st->srchash[ipmasq_slot(st, kHost, port, 17)], nullptr) << b;
  }
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
  // All three hashes are checked slot by slot, because zero counters alone would not show a
  // pointer left behind in one of them.
  for (u32 b = 0; b < st->hash_slots; b++) {
    EXPECT_EQ(st->srchash[b], nullptr) << b;
    EXPECT_EQ(st->masqhash[b], nullptr) << b;
    EXPECT_EQ(st->dsthash[b], nullptr) << b;
  }
}

// Flush empties the table with its two notices; detach leaves no instance,
// and the client context goes after the PCP lock is released.
TEST_F(NatModule, FlushAndDetach) {
  for (u16 p = 0; p < 3; p++) {
    ipmasqentry* e = ipmasq_new(mod, 17, kHost, u16(4000 + p), kRemote, 9000, kMasq, 0, 0, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ipmasq_set_expire(e, 60), 0);
    ipmasq_put(e);
  }
  // Drops the lines logged so far, so that the counts below cover this flush alone.
  prints.clear();
  dp_flush(dp);
  EXPECT_EQ(atomic_read(&st->entries), 0);
  EXPECT_EQ(atomic_read(&st->mappings), 0);
  EXPECT_EQ(count_lines("ipmasq_flush: start: 3 mappings, 3 entries, 0 extern entries."), 1u);
  EXPECT_EQ(count_lines("ipmasq_flush: end: 0 mappings, 0 entries, 0 extern entries (3 entries freed)."), 1u);

  // The detach destroys the pipe's PCP client context with its items
  // (their deleted callbacks run), outside the PCP lock.
  static ipmasq_state* s_st;
  // Static, because the deleted callback is a lambda without captures. The state pointer is still
  // read inside it, so detach must destroy the client before it frees the state.
  static int destroyed;
  s_st = st;
  destroyed = 0;
  // The PCP library is set up before the client is created and shut down only after detach has
  // destroyed it.
  ASSERT_EQ(libpcp_internal_init(), 0);
  st->pcpc = pcpc_create_ipv4(mod, cpu_to_be32(0xCB007107), 0);
  ASSERT_NE(st->pcpc, nullptr);
  ASSERT_NE(pcpc_map44_alloc(st->pcpc, 6, cpu_to_be32(0xC0A8B214), 80, be32{}, 80, 600, 0, nullptr,
                             [](pcpitem*, u32 result) {
                               EXPECT_FALSE(spin_is_locked(&s_st->pcp_lock));
                               EXPECT_EQ(result, u32(PCPRES_SHUTDOWN));
                               destroyed++;
                             }),
            nullptr);
  // Detach is called directly instead of destroying the pipe, so that the pipe lives on and the
  // owner operations can be tried on it without an instance.
  mod->desc->detach(mod);
  libpcp_internal_exit();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(dp->nat.tables, nullptr);
  EXPECT_EQ(mod->ctx, nullptr);
  u32 t[IPMASQ_TIMEOUTS] = {7};
  be32 a;
  // With no instance, the operations that return a status answer -1 and the flow query answers
  // null.
  EXPECT_EQ(dp_set_ipmasq_timeouts(dp, t), -1);
  EXPECT_EQ(dp_ipmasq_nomasq_network_change_begin(dp), -1);
  EXPECT_EQ(dp_ipmasq_nomasq_network_add(dp, kHost, kHost), -1);
  EXPECT_EQ(dp_ipmasq_nomasq_network_change_commit(dp), -1);
  EXPECT_EQ(dp_ipmasq_get_saddr_and_port(dp, 6, kMasq, 1, &a, nullptr), -1);
  EXPECT_EQ(dp_set_ipmasq_src_address_report_cb(dp, nullptr, nullptr), -1);
  EXPECT_EQ(dp_ipmasq_trigger_src_address_report(dp), -1);
  EXPECT_EQ(dp_set_ipmasq_mcast_cbs(dp, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(dp_ip4_get_snd_flow(dp, nullptr), nullptr);
  // The fixture's checks need a state: a fresh one for the pipe's end.
  st = ipmasq_state_create(mod);
  // The module must point to the same state as the fixture, so that the pipe's later teardown
  // finds and frees it.
  mod->ctx = st;
}

TEST_F(NatModule, FlowOfASentPacket) {
  const Bytes pkt =
      dptest::ipv4(be32_to_cpu(kHost), be32_to_cpu(kRemote), 6, dptest::tcp(4200, 9200, 1, 0, 0x10));
  // One packet serves all the queries; they leave it with the caller, which frees it at the end.
  sk_buff* probe = dptest::skb_of(pkt);
  EXPECT_EQ(dp_ip4_get_snd_flow(dp, probe), nullptr);
  ipmasqentry* e = ipmasq_new(mod, 6, kHost, 4200, kRemote, 9200, kMasq, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dp_ip4_get_snd_flow(dp, probe), nullptr);  // no timeout: not re-armed
  ASSERT_EQ(ipmasq_set_expire(e, 30), 0);
  // The flow returned is the entry's own object, not a copy, so the pointers can be compared.
  EXPECT_EQ(dp_ip4_get_snd_flow(dp, probe), e->flow);
  // A fragment has no flow of its own.
  put_be16(probe->data + 6, 0x2000);
  // Bytes 6 and 7 of the IPv4 header hold the fragment flags and offset. 0x2000 sets
  // more-fragments with offset 0, so even a first fragment, which still carries the ports, gets no
  // flow.
  EXPECT_EQ(dp_ip4_get_snd_flow(dp, probe), nullptr);
  kfree_skb(probe);
  ipmasq_put(e);
}

}  // namespace
}  // namespace nattest
