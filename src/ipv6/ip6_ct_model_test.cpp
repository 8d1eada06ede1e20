// The IPv6 firewall's table against a plain model: seeded random creations
// (wildcard and GRE keys among them), lookups in both directions, holds and
// puts, touches, "expire now" with the clock moved past it, crowded
// endpoints that trim themselves, and flushes. After every step the trees'
// order and balance, the use lists, the counts, the use counts and the
// address records agree with the model.
#include <list>
#include <map>
#include <tuple>
#include <vector>

#include "ipv6/ip6_ct_testing.h"

namespace ip6cttest {
namespace {

constexpr s32 kLong = 100000;  // never runs out during a run

struct MConn {
  u32 wanhost;
  u16 rport;
  bool wildcard;
  int holds;   // the test's uses
  bool timer;  // armed: one use
  bool now;    // "expire now"
  bool listed; // in tree and list (false once flushed)
  std::tuple<u8, u32, u16> ep;
};

// Two counts with different scope: eps lists what is still in tree and list, while epcount also
// counts connections that were flushed but are still held. An endpoint whose list has become empty
// therefore stays in eps until gone() sees its last connection go.
struct Model {
  std::map<ct_extern*, MConn> conns;
  // Endpoint key -> connections from the oldest.
  std::map<std::tuple<u8, u32, u16>, std::list<ct_extern*>> eps;
  std::map<std::tuple<u8, u32, u16>, int> epcount;  // every connection tied to it, listed or not

  // An armed timer owns one use of its connection, so the expected use count is the test's holds
  // plus one while the timer is armed.
  int use(const MConn& c) const { return c.holds + (c.timer ? 1 : 0); }
  ct_extern* find(const std::tuple<u8, u32, u16>& k, u32 wanhost, u16 rport, bool gre_in) {
    auto it = eps.find(k);
    if (it == eps.end()) return nullptr;
    // Inbound GRE ignores the port and takes the newest match. With remote ports 1 and then 3 used
    // for one host, a lookup for port 2 answers the entry with 3.
    if (gre_in) {
      for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
        if (conns[*r].wanhost == wanhost) return *r;
      return nullptr;
    }
    bool wild = false;
    for (ct_extern* e : it->second) {
      const MConn& c = conns[e];
      if (c.wanhost == wanhost && c.rport == rport) return e;
      wild |= c.wildcard;
    }
    // Remote port 0 belongs to wildcards alone, since create() gives other entries 1 to 3. An
    // exact match has already won by now, whatever its place in the list.
    if (!wild) return nullptr;
    for (ct_extern* e : it->second) {
      const MConn& c = conns[e];
      if (c.wanhost == wanhost && c.rport == 0) return e;
    }
    return nullptr;
  }
  void gone(ct_extern* e) {
    // The key is copied because the erase destroys the record it is read from.
    const auto k = conns[e].ep;
    conns.erase(e);
    if (--epcount[k] == 0) {
      epcount.erase(k);
      eps.erase(k);
    }
  }
  // The trim of an endpoint that just got its newest connection `e`.
  void trim(const std::tuple<u8, u32, u16>& k, ct_extern* e) {
    // The new connection is already counted in n but is not yet in the list. An n of 1000 gives
    // left = 1000 - 990 + 1 = 11 older connections to expire.
    const int n = epcount[k];
    if (n < IP6CT_TRIM_AT) return;
    int left = n - 990 + 1;
    for (ct_extern* x : eps[k]) {
      if (left <= 0) break;
      MConn& c = conns[x];
      // Only connections with a single use are taken, be it the timer's or the test's. One already
      // set to expire now still counts against left, without changing.
      if (x == e || use(c) != 1) continue;
      if (!(c.now && c.timer)) {
        c.now = true;
        c.timer = true;
      }
      left--;
    }
  }
};

class Ip6CtModel : public Ip6CtTest {
 protected:
  u32 seed = 0;
  // The low eight bits are dropped because they repeat with short periods in a generator of this
  // kind. The same seed replays the same run.
  u32 next() { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; }
  Model m;
  std::vector<ct_extern*> held;

  // Three hosts with two ports for TCP and UDP, and port 0 for GRE, make 15 endpoints, few enough
  // that random steps keep meeting the same ones.
  std::tuple<u8, u32, u16> random_ep() {
    static const u8 protos[] = {6, 17, 47};
    const u8 p = protos[next() % 3];
    return {p, 1 + next() % 3, p == 47 ? 0 : u16(1000 + next() % 2)};
  }

  // Takes over a use the caller already got from the table. A connection held twice is in held
  // twice, so each entry there stands for one put.
  void hold(ct_extern* e) {
    held.push_back(e);
    m.conns[e].holds++;
  }

  void create() {
    const auto k = random_ep();
    const auto [p, lanhost, lport] = k;
    const u32 wanhost = next() % 6;
    const bool wild = p != 47 && next() % 5 == 0;
    const u16 rport = wild ? 0 : u16(next() % 3 + 1);
    // The lookup also answers with a wildcard, so no entry with a port is made while a wildcard to
    // the same host exists. The other order is possible: a wildcard may join entries with ports.
    if (m.eps.count(k) && m.find(k, wanhost, rport, false)) return;  // no duplicate keys
    if (m.eps.count(k)) {
      for (ct_extern* x : m.eps[k])
        if (m.conns[x].wanhost == wanhost && m.conns[x].rport == rport) return;
    }
    const Addr l = lan(lanhost), r = wan(wanhost);
    ct_extern* e;
    if (wild) {
      ct_intern* ci;
      {
        // The lookup needs the table's lock. The inner scope gives it back before ct_intern_add is
        // called.
        SpinLockBh g(&mod->lock);
        ci = ct_intern_get(dp, p, l.b, lport, 0);
      }
      if (!ci) ci = ct_intern_add(mod, p, l.b, lport, 0);
      ASSERT_NE(ci, nullptr);
      e = ip6_ct_extern_new_with_intern(mod, ci, r.b, 0, IP6CT_F_WILDCARD);
    } else {
      e = ct_extern_new_simple(mod, p, l.b, lport, r.b, rport, 0);
    }
    ASSERT_NE(e, nullptr);
    m.conns[e] = MConn{wanhost, rport, wild, 1, false, false, true, k};
    // Count, trim, then append: the trim must count the new connection but pick its victims among
    // the older ones.
    m.epcount[k]++;
    m.trim(k, e);
    m.eps[k].push_back(e);
    // Three in four live on their timer alone. The timer is armed before the creator's use is put,
    // as the put would otherwise drop the last use.
    if (next() % 4) {
      ct_extern_set_expire(e, kLong);
      m.conns[e].timer = true;
      ct_extern_put(e);
      m.conns[e].holds--;
    } else {
      held.push_back(e);  // the creator keeps it, unarmed
    }
  }

  void crowd() {
    const auto k = std::tuple<u8, u32, u16>{17, 9, 53};
    const u32 base = next() % 100000;
    for (int i = 0; i < 1005; i++) {
      // Each base has its own 2000 numbers: base 3 gives 1006000 to 1007004 and base 4 starts at
      // 1008000, so crowds with different bases share no key.
      const u32 wanhost = 1000000 + base * 2000 + u32(i);
      const Addr l = lan(9), r = wan(wanhost);
      ct_extern* e = ct_extern_new_simple(mod, 17, l.b, 53, r.b, 53, 0);
      ASSERT_NE(e, nullptr);
      m.conns[e] = MConn{wanhost, 53, false, 1, false, false, true, k};
      m.epcount[k]++;
      m.trim(k, e);
      m.eps[k].push_back(e);
      ct_extern_set_expire(e, kLong);
      m.conns[e].timer = true;
      ct_extern_put(e);
      m.conns[e].holds--;
    }
  }

  void lookup(bool in) {
    const auto k = random_ep();
    const auto [p, lanhost, lport] = k;
    const u32 wanhost = next() % 6;
    // Port 0 is asked for as well. It matches a wildcard's key directly, while 1 to 3 reach a
    // wildcard only when no exact entry exists.
    const u16 rport = u16(next() % 4);
    const Addr l = lan(lanhost), r = wan(wanhost);
    ct_extern* e = in ? ct_extern_in_get(mod, p, r.b, rport, l.b, lport, nullptr)
                      : ct_extern_out_get(mod, p, l.b, lport, r.b, rport, 0, nullptr);
    ct_extern* want = m.find(k, wanhost, rport, in && p == 47);
    ASSERT_EQ(e, want) << (in ? "in " : "out ") << int(p) << " " << lanhost << ":" << lport << " " << wanhost << ":"
                       << rport;
    if (e) hold(e);
  }

  void put_one() {
    if (held.empty()) return;
    const size_t i = next() % held.size();
    ct_extern* e = held[i];
    held.erase(held.begin() + long(i));
    MConn& c = m.conns[e];
    c.holds--;
    // Decided before the real put, which may free the connection. From then on the pointer serves
    // only as a key into the model.
    const bool last = m.use(c) == 0;
    ct_extern_put(e);
    if (last) {
      if (c.listed) m.eps[c.ep].remove(e);
      m.gone(e);
    }
  }

  void touch_one() {
    if (held.empty()) return;
    ct_extern* e = held[next() % held.size()];
    MConn& c = m.conns[e];
    if (!c.listed) return;
    ct_extern_used(e);
    auto& l = m.eps[c.ep];
    l.remove(e);
    l.push_back(e);
    // A touch is expected to return 1 only for an armed timer with its normal timeout, and 0 for
    // an unarmed entry or one set to expire now.
    EXPECT_EQ(ct_extern_touch(e), c.timer && !c.now ? 1 : 0);
  }

  void expire_now_one() {
    if (held.empty()) return;
    ct_extern* e = held[next() % held.size()];
    MConn& c = m.conns[e];
    {
      SpinLockBh g(&mod->lock);
      ct_extern_set_expire_nolock(e, -1);
    }
    // On an unarmed entry this also arms the timer, which adds a use. Repeating it changes
    // nothing.
    if (!(c.now && c.timer)) {
      c.now = true;
      c.timer = true;
    }
  }

  void run_clock() {
    platform::advance(1600);
    std::vector<ct_extern*> fired;
    for (auto& [e, c] : m.conns)
      if (c.timer && c.now) fired.push_back(e);
    // Collected first, because gone() erases from the map being walked. An entry that is still
    // held survives its timer, stays listed and is then unarmed.
    for (ct_extern* e : fired) {
      MConn& c = m.conns[e];
      c.timer = false;
      c.now = false;
      if (m.use(c) == 0) {
        if (c.listed) m.eps[c.ep].remove(e);
        m.gone(e);
      }
    }
  }

  void flush() {
    mod->desc->flush(mod);
    std::vector<ct_extern*> all;
    for (auto& [e, c] : m.conns) all.push_back(e);
    for (ct_extern* e : all) {
      MConn& c = m.conns[e];
      if (!c.listed) continue;  // a flush walks the lists only
      m.eps[c.ep].remove(e);
      c.listed = false;
      c.timer = false;
      c.now = false;
      // With the timer's use given back, only the test's holds can keep the connection. It then
      // lives on unlisted until put_one() returns the last of them.
      if (m.use(c) == 0) m.gone(e);
    }
  }

  void check() {
    std::map<u32, int> per_addr;
    {
      SpinLockBh g(&mod->lock);
      for (const auto& [k, list] : m.eps) {
        const auto [p, lanhost, lport] = k;
        // Each endpoint takes one use of its host's address record, so a host with endpoints on
        // TCP 1000 and UDP 1001 is expected to show 2.
        per_addr[lanhost]++;
        const Addr l = lan(lanhost);
        ct_intern* ci = ct_intern_get(dp, p, l.b, lport, 0);
        ASSERT_NE(ci, nullptr) << int(p) << " " << lanhost;
        ASSERT_GE(ct_extern_tree_check(ci), 0) << "tree order and balance";
        EXPECT_EQ(atomic_read(&ci->extern_count), m.epcount[k]);
        std::vector<ct_extern*> lru;
        for (ct_extern* e = ci->lru_head; e; e = e->lru_next) lru.push_back(e);
        ASSERT_EQ(lru, std::vector<ct_extern*>(list.begin(), list.end())) << "use order";
        int wild = 0;
        for (ct_extern* e : list) {
          const MConn& c = m.conns[e];
          EXPECT_EQ(atomic_read(&e->use), m.use(c));
          EXPECT_EQ(e->timeout == -1, c.now && c.timer);
          wild += c.wildcard;
        }
        EXPECT_EQ(ci->wildcard_count, wild);
      }
    }
    // The walk over endpoints reaches listed connections only. This pass also covers those that
    // were flushed but are still held.
    for (const auto& [e, c] : m.conns)
      EXPECT_EQ(atomic_read(&e->use), m.use(c)) << c.holds << c.timer << c.now << c.listed << " timeout " << e->timeout
                                                 << " timer " << (e->timer != nullptr);
    EXPECT_EQ(externs(), int(m.conns.size()));
    EXPECT_EQ(interns(), int(m.eps.size()));
    EXPECT_EQ(ip6_ct_index_check(dp), interns()) << "the endpoint index holds every endpoint";
    int records = 0;
    for (ip6_ct_addrinfo* h : ctx->addrinfo_hash)
      for (ip6_ct_addrinfo* a = h; a; a = a->next) {
        records++;
        EXPECT_EQ(atomic_read(&a->use), per_addr[get_be32(a->addr + 12)]);
      }
    EXPECT_EQ(records, int(per_addr.size()));
  }

  void run(u32 s, int steps) {
    seed = s;
    for (int i = 0; i < steps; i++) {
      const u32 op = next() % 100;
      if (op < 35)
        create();
      else if (op < 50)
        lookup(false);
      else if (op < 62)
        lookup(true);
      else if (op < 78)
        put_one();
      else if (op < 86)
        touch_one();
      else if (op < 92)
        expire_now_one();
      else if (op < 97)
        run_clock();
      else if (op < 99)
        flush();
      else if (next() % 4 == 0)
        crowd();
      // A fatal assertion returns only from the function it stands in, so the run has to ask for
      // it before going on.
      if (HasFatalFailure()) return;
      check();
      if (HasFatalFailure() || HasFailure()) {
        ADD_FAILURE() << "seed " << s << " step " << i << " op " << op;
        return;
      }
    }
    while (!held.empty()) put_one();
    // With all holds put and the lists flushed, the model is empty. The last check thus demands
    // that no connection, endpoint or address record is left, and the next seed starts from there.
    flush();
    check();
  }
};

TEST_F(Ip6CtModel, RandomStepsAgreeWithTheModel) {
  for (u32 s : {1u, 2u, 3u, 4u}) {
    run(s, 1500);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ip6cttest
