// Seeded property: random option lists of every member type, built and
// parsed back, give for each option sent the encoding of its code's first
// record; an option is missing only when it is empty or did not fit; the
// area stays within its budget and ends with the end option.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ipv4/dhcp_testing.h"
#include "ipv4/dhcpoptions.h"
#include "platform/testing/kernel_test.h"
#include "support/xxxmsg.h"

namespace {

using namespace dhcptest;

// Draws 400 option lists from a fixed seed, has the builder encode each, parses the result and
// compares it with a second encoder kept in this test. Kind ties the parts together: kind_of maps
// a code to the record member it uses, Gen::record fills that member and expected encodes it, so a
// new kind needs a case in all three. priority_rank repeats the builder's order, from which the
// test works out whether an option missing from the message really had no room.
enum class Kind {
  addr, num32, addrs, str, u16v, byte, flag, nets, words, bytes, subs, routes, vclass, vspec, pcp, sixrd, none
};

Kind kind_of(int c) {
  switch (c) {
    case 1: case 16: case 28: case 32: case 50: case 54: return Kind::addr;
    case 2: case 24: case 35: case 38: case 51: case 58: case 59: return Kind::num32;
    case 12: case 14: case 15: case 17: case 18: case 40: case 47: case 56: case 60: case 64: case 66: case 67:
      return Kind::str;
    case 13: case 22: case 26: case 57: return Kind::u16v;
    case 23: case 37: case 46: case 52: case 53: return Kind::byte;
    case 19: case 20: case 27: case 29: case 30: case 31: case 34: case 36: case 39: return Kind::flag;
    case 21: case 33: return Kind::nets;
    case 25: return Kind::words;
    case 55: case 61: return Kind::bytes;
    case 43: case 82: return Kind::subs;
    case 121: case 249: return Kind::routes;
    case 124: return Kind::vclass;
    case 125: return Kind::vspec;
    case 158: return Kind::pcp;
    case 212: return Kind::sixrd;
    default: break;
  }
  if ((c >= 3 && c <= 11) || c == 41 || c == 42 || c == 44 || c == 45 || c == 48 || c == 49 || c == 65 ||
      (c >= 68 && c <= 76))
    return Kind::addrs;
  return Kind::none;
}

void put32(Bytes& b, u32 v) {
  // Most significant byte first. The counter is signed because it has to reach -8 to end the loop.
  for (int s = 24; s >= 0; s -= 8) b.push_back(u8(v >> s));
}
void put_addr(Bytes& b, be32 a) { put32(b, be32_to_cpu(a)); }
void put_block(Bytes& b, const MEMBLOCK* m) {
  if (m) b.insert(b.end(), m->data, m->data + m->len);
}
u32 blen(const MEMBLOCK* m) { return m ? m->len : 0; }

// The encoding of one record, written from the wire rules on their own.
Bytes expected(const dhcpoptions* r, int terminate) {
  Bytes b;
  int c = r->optionnr;
  switch (kind_of(c)) {
    case Kind::addr: put_addr(b, r->subnetmask); break;
    case Kind::num32: put32(b, u32(r->timeoffset)); break;
    case Kind::addrs:
      for (auto* a = r->routers; a; a = a->next) put_addr(b, a->ipaddr);
      break;
    case Kind::str:
      if (r->host_name) b.insert(b.end(), r->host_name, r->host_name + strlen(r->host_name));
      // With `terminate` set a null text is not empty: a code whose format starts with t still
      // gives one zero byte.
      if (terminate && dhcp_options[c].format[0] == 't') b.push_back(0);
      break;
    case Kind::u16v: b = {u8(r->mtu >> 8), u8(r->mtu)}; break;
    case Kind::byte: b = {r->default_ttl}; break;
    case Kind::flag: b = {u8(r->ip_forwarding != 0)}; break;
    case Kind::nets:
      for (auto* n = r->policy_filter; n; n = n->next) put_addr(b, n->ipaddr), put_addr(b, n->mask);
      break;
    case Kind::words:
      for (auto* w = r->path_mtu_table; w; w = w->next) b.push_back(u8(w->val >> 8)), b.push_back(u8(w->val));
      break;
    case Kind::bytes:
      for (auto* v = r->client_id; v; v = v->next) b.push_back(v->val);
      break;
    case Kind::subs:
      for (auto* g = r->relay_agent_information; g; g = g->next) {
        // A suboption without data, or with more than its length byte can state, is left out
        // alone; the rest of the list still counts. Option 125 below differs: there an empty
        // suboption is kept with length 0.
        if (!blen(g->data) || blen(g->data) > 255) continue;
        b.push_back(g->suboption);
        b.push_back(u8(g->data->len));
        put_block(b, g->data);
      }
      break;
    case Kind::routes:
      for (auto* x = r->classless_static_routes; x; x = x->next) {
        int pl = x->prefixlen;
        // Address bytes sent, rounded up and capped at the four an address has: /12 gives 2, /25
        // gives 4, /40 would give 5 and is cut to 4.
        int n = (pl + 7) / 8 > 4 ? 4 : (pl + 7) / 8;
        u32 a = be32_to_cpu(x->ipaddr);
        if (pl <= 32) a = pl ? a & (~0u << (32 - pl)) : 0;
        b.push_back(u8(pl));
        for (int i = 0; i < n; i++) b.push_back(u8(a >> (24 - 8 * i)));
        put_addr(b, x->gateway);
      }
      break;
    case Kind::vclass:
      for (auto* v = r->vendor_class; v; v = v->next) {
        Bytes d;
        for (auto* x = v->classdata; x; x = x->next) d.push_back(u8(blen(x->data))), put_block(d, x->data);
        if (d.size() > 255) continue;
        put32(b, v->enterprise);
        b.push_back(u8(d.size()));
        b.insert(b.end(), d.begin(), d.end());
      }
      break;
    case Kind::vspec:
      for (auto* v = r->vendor_options; v; v = v->next) {
        Bytes d;
        for (auto* g = v->suboptions; g; g = g->next)
          d.push_back(g->suboption), d.push_back(u8(blen(g->data))), put_block(d, g->data);
        // One length byte covers all suboptions of an enterprise, so an entry over 255 bytes is
        // dropped whole, enterprise number included. This also covers a suboption too long for the
        // cast to u8 above.
        if (d.size() > 255) continue;
        put32(b, v->enterprise);
        b.push_back(u8(d.size()));
        b.insert(b.end(), d.begin(), d.end());
      }
      break;
    case Kind::pcp:
      for (auto* s = r->pcp_servers; s; s = s->next) {
        Bytes d;
        for (auto* a = s->ipaddrs; a; a = a->next) put_addr(d, a->ipaddr);
        // 63 addresses make 252 bytes and stay; 64 make 256 and the list is dropped. An empty list
        // still yields its zero length byte.
        if (d.size() > 255) continue;
        b.push_back(u8(d.size()));
        b.insert(b.end(), d.begin(), d.end());
      }
      break;
    case Kind::sixrd:
      b.push_back(r->option_6rd.ipv4masklen);
      b.push_back(r->option_6rd.prefixlen);
      b.insert(b.end(), r->option_6rd.prefix, r->option_6rd.prefix + 16);
      for (auto* a = r->option_6rd.borderrouter; a; a = a->next) put_addr(b, a->ipaddr);
      break;
    case Kind::none: break;
  }
  return b;
}

class Gen {
 public:
  // The seed fixes the whole run for a given standard library. Adding, removing or reordering a
  // draw changes the values drawn after it, and so the lists that later iterations test.
  explicit Gen(u32 seed) : rng_(seed) {}
  u32 num(u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng_); }
  be32 addr() { return cpu_to_be32(num(0, ~0u)); }
  Bytes data(u32 max) {
    Bytes b(num(0, max));
    for (u8& x : b) x = u8(num(0, 255));
    return b;
  }
  // A length that is mostly small and sometimes up to `max`.
  u32 count(u32 max) { return num(0, 3) ? num(0, std::min<u32>(max, 8)) : num(0, max); }
  std::vector<OptList::Sub> subs(u32 max) {
    std::vector<OptList::Sub> s;
    for (u32 i = count(5); i; i--) s.push_back({u8(num(0, 255)), data(count(max)), num(0, 5) == 0});
    return s;
  }

  // Appends one random record for code `c`; for 212 it appends two. The largest lists, 150
  // addresses, 75 pairs, 300 words or 600 bytes, come to 600 bytes each, so a value can need more
  // than one 255-byte piece or exceed the 305-byte budget altogether.
  void record(OptList& l, int c) {
    dhcpoptions* r;
    switch (kind_of(c)) {
      case Kind::addr: l.addr(c, addr()); break;
      case Kind::num32: l.num32(c, s32(num(0, ~0u))); break;
      case Kind::addrs:
        r = l.add(c);
        for (u32 i = count(150); i; i--) ipaddrlist_append_ipaddr(&r->routers, addr());
        break;
      case Kind::str:
        if (num(0, 9) == 0) {
          l.str(c, nullptr);
        } else {
          std::string s(count(600), 'a');
          for (char& ch : s) ch = char('a' + num(0, 25));
          l.str(c, s.c_str());
        }
        break;
      case Kind::u16v: l.u16v(c, u16(num(0, 65535))); break;
      case Kind::byte: l.byte(c, u8(num(0, 255))); break;
      case Kind::flag: l.flag(c, s32(num(0, 2))); break;
      case Kind::nets: {
        r = l.add(c);
        ipnet** t = &r->policy_filter;
        for (u32 i = count(75); i; i--, t = &(*t)->next) {
          *t = DHCPOPTIONS_ipnet_alloc();
          (*t)->ipaddr = addr();
          (*t)->mask = addr();
        }
        break;
      }
      case Kind::words: {
        r = l.add(c);
        w_tab** t = &r->path_mtu_table;
        for (u32 i = count(300); i; i--, t = &(*t)->next) {
          *t = DHCPOPTIONS_w_tab_alloc();
          (*t)->val = u16(num(0, 65535));
        }
        break;
      }
      case Kind::bytes: {
        r = l.add(c);
        // Filled through paramter_req_list and read in expected through client_id: the comparison
        // relies on both names meaning the same storage, as it does for the suboption lists below.
        b_tab** t = &r->paramter_req_list;
        for (u32 i = count(600); i; i--, t = &(*t)->next) {
          *t = DHCPOPTIONS_b_tab_alloc();
          (*t)->val = u8(num(0, 255));
        }
        break;
      }
      case Kind::subs: l.add(c)->vendor_specific_informations = OptList::generics(subs(300)); break;
      case Kind::routes: {
        r = l.add(c);
        classless_iproute** t = &r->classless_static_routes;
        for (u32 i = count(40); i; i--, t = &(*t)->next) {
          *t = DHCPOPTIONS_classless_iproute_alloc();
          (*t)->ipaddr = addr();
          (*t)->prefixlen = u8(num(0, 40));
          (*t)->gateway = addr();
        }
        break;
      }
      case Kind::vclass: {
        std::vector<std::pair<u32, std::vector<Bytes>>> v;
        for (u32 i = count(3); i; i--) {
          std::vector<Bytes> d;
          for (u32 j = count(3); j; j--) d.push_back(data(count(200)));
          v.emplace_back(num(0, ~0u), d);
        }
        l.vclass(c, v);
        break;
      }
      case Kind::vspec: {
        std::vector<std::pair<u32, std::vector<OptList::Sub>>> v;
        for (u32 i = count(3); i; i--) v.emplace_back(num(0, ~0u), subs(200));
        l.vspec(c, v);
        break;
      }
      case Kind::pcp: {
        std::vector<std::vector<be32>> v;
        for (u32 i = count(3); i; i--) {
          std::vector<be32> a;
          for (u32 j = count(70); j; j--) a.push_back(addr());
          v.push_back(a);
        }
        l.pcp(c, v);
        break;
      }
      case Kind::sixrd: {
        u8 prefix[16];
        for (u8& x : prefix) x = u8(num(0, 255));
        // The first record has no border router and the second may have many, so a builder that
        // took the later one, or merged the two, would not match expected.
        l.sixrd(c, u8(num(0, 32)), u8(num(0, 64)), prefix, {});
        r = l.add(c);  // a second record of 212, never used
        for (u32 i = count(150); i; i--) ipaddrlist_append_ipaddr(&r->option_6rd.borderrouter, addr());
        break;
      }
      case Kind::none: l.add(c); break;
    }
  }

 private:
  std::mt19937 rng_;
};

class DhcpOptionsProperty : public platform::testing::KernelTest {
 protected:
  void SetUp() override {
    debug_gethandle("conffree");  // made by the first release of a record list
    KernelTest::SetUp();
  }
};

// The builder's order: 53, 54, 51, 56, the default list, then 82.
std::vector<int> priority_rank() {
  std::vector<int> rank(256, -1);
  int n = 0;
  auto put = [&](int c) {
    // A code keeps its first place, so one of the four leading options does not move if the
    // default list names it again. Codes outside the order stay at -1.
    if (rank[c] < 0) rank[c] = n++;
  };
  for (int c : {53, 54, 51, 56}) put(c);
  for (u8 c : dhcp_option_default_priority_list) put(c);
  put(82);
  return rank;
}

TEST_F(DhcpOptionsProperty, BuiltListsParseBackToTheirFirstRecords) {
  std::vector<int> codes;
  for (int c = 1; c < 255; c++)
    if (kind_of(c) != Kind::none) codes.push_back(c);
  codes.insert(codes.end(), {62, 90, 200});  // codes without variant
  const std::vector<int> rank = priority_rank();
  Gen g(20260101);
  for (int iter = 0; iter < 400; iter++) {
    SCOPED_TRACE(iter);
    OptList l;
    // Codes are drawn with replacement, so a list can hold several records of one code, which is
    // what tests that the first one wins.
    for (u32 n = g.num(1, 24); n; n--) g.record(l, codes[g.num(0, u32(codes.size() - 1))]);
    int terminate = int(g.num(0, 1));
    Bytes msg(DHCP_CONS_MAX_LEN + 16, 0);
    u32 len = dhcp_cons_options(&kEnv, msg.data(), l.head(), terminate);
    ASSERT_GE(len, DHCP_OPTIONS_OFFSET + 1);
    ASSERT_LE(len, DHCP_CONS_MAX_LEN);
    ASSERT_EQ(msg[len - 1], DHCP_OPTION_END);
    msg.resize(len);
    dhcp_parsed_options t;
    // Option 52 gets a random value here and can send the parser into file and sname. The zero
    // bytes there are pad options, so the two areas must add no entry.
    msg[DHCP_SNAME_OFFSET] = msg[DHCP_FILE_OFFSET] = 0;
    ASSERT_EQ(dhcp_parse_options(&kEnv, msg.data(), len, &t), 0);

    // Wire size of every option sent, to know the room each one found.
    std::vector<size_t> wire(256, 0);
    for (auto& [c, v] : pieces(msg.data(), len)) wire[c] += 2 + v.size();
    std::vector<bool> seen(256, false);
    for (const dhcpoptions* r = l.head(); r; r = r->next) {
      int c = r->optionnr;
      if (seen[c]) continue;
      seen[c] = true;
      Bytes want = expected(r, terminate);
      if (t.opt[c].val) {
        EXPECT_EQ(Bytes(t.opt[c].val, t.opt[c].val + t.opt[c].len), want) << "option " << c;
        continue;
      }
      if (want.empty()) continue;
      // Bytes taken by options the builder tries earlier. For a code outside the order the sum
      // stays 0, so a short value left out there fails the check below.
      size_t before = 0;
      for (int o = 0; o < 256; o++)
        if (rank[o] >= 0 && rank[o] < rank[c]) before += wire[o];
      // Data plus one 2-byte header per started 255 bytes. A 300-byte value needs 304, so the 3
      // bytes of option 53 before it make 307 and justify the omission; alone it would have
      // fitted.
      EXPECT_GT(before + want.size() + 2 * ((want.size() + 254) / 255), DHCP_OPTION_BUDGET)
          << "option " << c << " of " << want.size() << " bytes was left out with room for it";
    }
    for (int c = 0; c < 256; c++) EXPECT_TRUE(!t.opt[c].val || seen[c]) << "option " << c << " from nowhere";
    // Parsing clears the table without freeing, so each iteration has to release its values
    // itself.
    dhcp_free_options(&kEnv, &t);
  }
}

}  // namespace
