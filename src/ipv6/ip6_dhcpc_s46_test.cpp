// The softwire options' parsers, by table of containers as a server sends
// them: what each check refuses (its text, and the whole container gone),
// what a valid one yields, and the conversion of a parsed rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datapipe/datapipe_testing.h"
#include "ipv6/ip6_dhcpc_s46.h"
#include "ipv6/s46_rules.h"

namespace {

using dptest::Bytes;

// Joins byte strings in order, so a container is written as a list of its sub-options.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The length field follows the data's real size; rows that need a false length patch the bytes
// afterwards.
Bytes opt(u16 code, const Bytes& data) {
  return cat({{u8(code >> 8), u8(code), u8(data.size() >> 8), u8(data.size())}, data});
}
// S46_RULE: flags, ea-len, 192.0.2.0/24, prefix6-len, prefix bytes, options.
Bytes rule(u8 ea, u8 p6len, const Bytes& prefix, const Bytes& subs = {}, u8 flags = 0, u8 p4len = 24) {
  // p6len and the prefix bytes are independent, so a row can claim 56 bits and supply just 6
  // bytes.
  return opt(89, cat({{flags, ea, p4len, 192, 0, 2, 0, p6len}, prefix, subs}));
}
// Five bytes, exactly what 40 bits take, so a rule with this prefix has 13 data bytes before any
// port parameters.
const Bytes k40 = {0x20, 0x01, 0x0d, 0xb8, 0x00};  // 2001:db8::/40
// The last address byte tells two relays apart when their order is checked.
Bytes br(u8 last = 1) {
  Bytes a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, last};
  return opt(90, a);
}
// The PSID is given as on the wire, left-aligned: 0x3400 with length 8 stands for 0x34.
Bytes portparams(u8 offset, u8 len, u16 psid) { return opt(93, {offset, len, u8(psid >> 8), u8(psid)}); }
// The claimed length and the byte count are separate, since the parser demands an exact match.
Bytes dmr(u8 len, size_t bytes) { return opt(91, cat({{len}, Bytes(bytes, 0x20)})); }
Bytes v4v6bind(const Bytes& subs = {}) { return opt(92, cat({{192, 0, 2, 5, 48, 0x20, 0x01, 0x0d, 0xb8, 0, 0}, subs})); }

class S46Options : public dptest::DpTest {
 protected:
  // The last error line without the environment's "ERROR: ".
  std::string last_error() { return prints.err.empty() ? "" : prints.err.back().substr(7); }
};

// A row can have both an error and a check: stray port parameters are logged while the container
// still parses.
struct Row {
  const char* what;
  u16 kind;  // 94, 95, 96
  Bytes container;
  const char* error;  // the last error line; null: none
  std::function<void(void*)> check;  // for a valid container
};

TEST_F(S46Options, ContainersByTable) {
  const auto mape = [](const Bytes& subs) { return opt(94, subs); };
  const auto mapt = [](const Bytes& subs) { return opt(95, subs); };
  const auto lw = [](const Bytes& subs) { return opt(96, subs); };
  // 8 fixed bytes and 7 for the /56 make 15, with nothing left over to be read as port parameters.
  const Bytes r56 = rule(16, 56, Bytes(7, 0x20));
  const Row rows[] = {
      {"map-e without a border relay", 94, mape(rule(16, 40, k40)), "wan: s46_parse_map_e: missing S46_BR", nullptr},
      {"map-e without a rule", 94, mape(br()), "wan: s46_parse_map_e: missing S46_RULE", nullptr},
      {"prefix6-len 56 in 14 bytes", 94, mape(cat({rule(16, 56, Bytes(6, 0x20)), br()})),
       "wan: s46_parse_rule: length < 15 (14)", nullptr},
      {"rule shorter than 8", 94, mape(cat({opt(89, Bytes(7, 0)), br()})), "wan: s46_parse_rule: length < 8 (7)",
       nullptr},
      {"ea-len 49", 94, mape(cat({rule(49, 40, k40), br()})), "wan: s46_parse_rule: ea_len > 48 (49)", nullptr},
      {"prefix4-len 33", 94, mape(cat({rule(16, 40, k40, {}, 0, 33), br()})),
       "wan: s46_parse_rule: prefix4_len > 32 (33)", nullptr},
      {"offset 16", 94, mape(cat({rule(16, 40, k40, portparams(16, 8, 0x3400)), br()})),
       "wan: s46_parse_portparams: offset > 15 (16)", nullptr},
      {"psid-len 17", 94, mape(cat({rule(16, 40, k40, portparams(0, 17, 0)), br()})),
       "wan: s46_parse_portparams: psid_len > 16 (17)", nullptr},
      {"offset 8 psid-len 9", 94, mape(cat({rule(16, 40, k40, portparams(8, 9, 0)), br()})),
       "wan: s46_parse_portparams: offset + psid_len > 16 (17)", nullptr},
      {"port parameters 3 bytes", 94, mape(cat({rule(16, 40, k40, opt(93, {6, 8, 0x34})), br()})),
       "wan: s46_parse_portparams: option length is not 4 (3)", nullptr},
      {"border relay of 15 bytes", 94, mape(cat({rule(16, 40, k40), opt(90, Bytes(15, 1))})),
       "wan: s46_parse_borderrelay: option length is not 16 (15)", nullptr},
      {"another option", 94, mape(cat({rule(16, 40, k40), br(), opt(91, {64})})),
       "wan: s46_parse_map_e: unsupported option 91", nullptr},
      {"sub-option beyond the container", 94, [&] {
         Bytes c = mape(cat({rule(16, 40, k40), br()}));
         // The relay is the last 20 bytes, 4 of header and 16 of address, so the low length byte
         // is 17 from the end. Claiming 17 needs 21 bytes where 20 are left; the container's own
         // length stays right.
         c[c.size() - 17] = 17;  // the border relay claims 17 bytes
         return c;
       }(),
       "wan: s46_parse_map_e: option beyond its container (20)", nullptr},
      {"empty container", 94, mape({}), "wan: s46_parse_map_e: option too short (0)", nullptr},
      {"15 bytes for /56: no port parameters, two relays in order", 94,
       mape(cat({r56, br(1), portparams(4, 4, 0x1000), br(2)})), "wan: s46_parse_map_e: S46_PORTPARAMS at top level ignored",
       [](void* p) {
         auto* e = static_cast<s46_map_e*>(p);
         ASSERT_NE(e->rules, nullptr);
         // The port parameters in this row stand between the relays, not in the rule, so the rule
         // must have none.
         EXPECT_EQ(e->rules->portparams, nullptr);
         EXPECT_EQ(e->rules->prefix6_len, 56u);
         ASSERT_NE(e->brs, nullptr);
         ASSERT_NE(e->brs->next, nullptr);
         // Relay 1 before relay 2 shows that the list keeps message order.
         EXPECT_EQ(e->brs->addr[15], 1);
         EXPECT_EQ(e->brs->next->addr[15], 2);
       }},
      {"psid-len 8 with 0x3400 and the F flag", 94, mape(cat({rule(16, 40, k40, portparams(6, 8, 0x3400), 1), br()})),
       nullptr,
       [](void* p) {
         const s46_rule* r = static_cast<s46_map_e*>(p)->rules;
         ASSERT_NE(r->portparams, nullptr);
         // 0x3400 shifted right by 16 - 8 bits.
         EXPECT_EQ(r->portparams->psid, 0x34);
         EXPECT_EQ(r->portparams->offset, 6);
         EXPECT_EQ(r->fmr, 1u);
       }},
      {"dmr 64 in 9 bytes", 95, mapt(cat({rule(16, 40, k40), dmr(64, 8)})), nullptr,
       [](void* p) {
         const s46_map_t* t = static_cast<s46_map_t*>(p);
         ASSERT_NE(t->dmr, nullptr);
         EXPECT_EQ(t->dmr->prefix_len, 64);
         // Byte 7 is the last one received for a /64; byte 8 shows that the rest of the field was
         // zeroed.
         EXPECT_EQ(t->dmr->prefix[7], 0x20);
         EXPECT_EQ(t->dmr->prefix[8], 0);
       }},
      {"dmr 60", 95, mapt(cat({rule(16, 40, k40), dmr(60, 8)})), "wan: s46_parse_map_t: prefix len illegal (60)",
       nullptr},
      {"dmr 64 in 10 bytes", 95, mapt(cat({rule(16, 40, k40), dmr(64, 9)})),
       "wan: s46_parse_map_t: prefix len illegal (64)", nullptr},
      {"dmr twice", 95, mapt(cat({rule(16, 40, k40), dmr(64, 8), dmr(64, 8)})),
       "wan: s46_parse_map_t: S46_DMR only allowed once", nullptr},
      {"map-t without dmr", 95, mapt(rule(16, 40, k40)), "wan: s46_parse_map_t: missing S46_DMR", nullptr},
      {"lw4o6 with its port parameters", 96, lw(cat({v4v6bind(portparams(0, 8, 0x3400)), br()})), nullptr,
       [](void* p) {
         const s46_lw4o6* l = static_cast<s46_lw4o6*>(p);
         ASSERT_NE(l->bind, nullptr);
         EXPECT_EQ(l->bind->prefix_len, 48);
         EXPECT_EQ(l->bind->ipv4[3], 5);
         ASSERT_NE(l->bind->portparams, nullptr);
         // Port parameters behind a binding go through the same parser as those behind a rule.
         EXPECT_EQ(l->bind->portparams->psid, 0x34);
       }},
      {"lw4o6 without binding", 96, lw(br()), "wan: s46_parse_lw4o6: implementation needs S46_V4V6BIND", nullptr},
      {"lw4o6 without relay", 96, lw(v4v6bind()), "wan: s46_parse_lw4o6: missing S46_BR", nullptr},
      {"binding cut", 96, lw(cat({opt(92, {192, 0, 2, 5, 48, 0x20}), br()})),
       "wan: s46_parse_lw4o6: option too short (6), need 11", nullptr},
      {"binding twice", 96, lw(cat({v4v6bind(), v4v6bind(), br()})), "wan: s46_parse_lw4o6: S46_V4V6BIND only allowed once",
       nullptr},
      {"not a container", 96, opt(94, br()), "wan: s46_parse_lw4o6: option is not S46_CONT_LW (94)", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Without this, a row that logs nothing would see the previous row's error.
    prints.clear();
    void* got = nullptr;
    if (r.kind == 94) got = s46_parse_map_e("wan", r.container.data(), r.container.size());
    if (r.kind == 95) got = s46_parse_map_t("wan", r.container.data(), r.container.size());
    if (r.kind == 96) got = s46_parse_lw4o6("wan", r.container.data(), r.container.size());
    EXPECT_EQ(last_error(), r.error ? r.error : "");
    // A check function marks the container as valid, so a row without one must yield null.
    EXPECT_EQ(got != nullptr, r.check != nullptr);
    // Both are tested, so a wrong result is reported by the line above instead of crashing here.
    if (got && r.check) r.check(got);
    // The free functions take the address of a typed pointer, hence the casts per kind. For
    // refused rows they get null and return at once.
    if (r.kind == 94) {
      auto* e = static_cast<s46_map_e*>(got);
      s46_free_map_e(&e);
    }
    if (r.kind == 95) {
      auto* t = static_cast<s46_map_t*>(got);
      s46_free_map_t(&t);
    }
    if (r.kind == 96) {
      auto* l = static_cast<s46_lw4o6*>(got);
      s46_free_lw4o6(&l);
    }
  }
}

TEST_F(S46Options, ARuleWithoutPortParametersConvertsWithOffsetSix) {
  datapipe* dp = pipe(DP_PKTTYPE_ETHER, 0, {"ip6_dhcpc"});
  dp_setname(dp, "wan");
  dpmod* mod = dp_module_get(dp, "ip6_dhcpc");
  const Bytes a = rule(16, 56, Bytes(7, 0x20));
  s46_rule* r = s46_parse_rule("wan", a.data(), a.size());
  ASSERT_NE(r, nullptr);
  // Changed in the record after parsing, so the conversion is tested with lengths of its own and
  // no new option bytes. The rule carries no port parameters, which is what brings the default
  // offset in.
  r->prefix6_len = 40;
  s46_mapping_rule* m = s46_rule_to_s46_mapping_rule(mod, r);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->psid_offset, 6);
  // The converted rule belongs to the caller and is separate from r, which is used again below.
  s46_mapping_rule_free(m);
  // IPv6 prefix length 12 is refused by the arithmetic.
  r->prefix6_len = 12;
  // Makes sure the error examined next comes from the second conversion.
  prints.clear();
  EXPECT_EQ(s46_rule_to_s46_mapping_rule(mod, r), nullptr);
  ASSERT_FALSE(prints.err.empty());
  // Searches within the line, because the module's message function may put its own text in front.
  EXPECT_NE(prints.err.back().find("s46_rule_to_s46_mapping_rule: calc failed"), std::string::npos) << prints.err.back();
  // Neither conversion took the parsed rule, so it is still freed here.
  s46_free_rule(r);
  dp_destroy(dp);
}

}  // namespace
