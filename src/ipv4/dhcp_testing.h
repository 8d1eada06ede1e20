// Test helpers of the DHCPv4 codec: an environment over the platform
// allocator that collects its messages and counts its allocations, BOOTP
// messages from option bytes, and option-record lists built in a line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/schemas/dhcpoptions.h"
#include "ipv4/dhcpoptions.h"
#include "platform/slab.h"
#include "support/stringlist.h"

namespace dhcptest {

using Bytes = std::vector<u8>;

// Builds inputs for tests of the DHCPv4 codec and takes its output apart again. The callbacks in
// kEnv leave their traces in g_errors and g_allocs, inline variables that the whole program shares
// and nothing here resets, so a test has to clear or compare them itself. Raw packets come from
// message() and are split by pieces(); the record form comes from OptList, whose methods append a
// record through add() and then fill its value. The code passed in is not checked against the
// field being filled, so mismatched records can be built too.
inline std::vector<std::string> g_errors;
inline u64 g_allocs = 0;

inline void* env_malloc(size_t n) {
  // GFP_ATOMIC keeps the allocation from sleeping. A failed one is not counted and env_free
  // subtracts nothing, so g_allocs is a running total of successes, not the number of live blocks.
  void* p = kmalloc(n, GFP_ATOMIC);
  if (p) g_allocs++;
  return p;
}
inline void env_free(void* p) { kfree(p); }
__attribute__((format(printf, 1, 2))) inline void env_err(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_errors.emplace_back(buf);
}
inline const dhcp_env kEnv = {"tst", env_malloc, env_free, env_err};

// A BOOTREQUEST from 00:11:22:33:44:55 with the cookie, then `options`;
// `file` and `sname` are copied into their fields (cut to the field).
inline Bytes message(const Bytes& options, const Bytes& file = {}, const Bytes& sname = {}) {
  // Zero-filled, so a field not set below reads as zero. The size is exactly the fixed part plus
  // the options: neither an end option nor padding is added, and a caller who wants them puts them
  // into options.
  Bytes m(DHCP_OPTIONS_OFFSET + options.size(), 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  // The transaction id 0x12345678 in network order; the 0x80 below, in the high byte of the flags,
  // is the broadcast bit.
  m[4] = 0x12, m[5] = 0x34, m[6] = 0x56, m[7] = 0x78;
  m[10] = 0x80;
  const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(&m[28], mac, 6);
  if (!sname.empty()) memcpy(&m[DHCP_SNAME_OFFSET], sname.data(), std::min<size_t>(sname.size(), DHCP_SNAME_LEN));
  if (!file.empty()) memcpy(&m[DHCP_FILE_OFFSET], file.data(), std::min<size_t>(file.size(), DHCP_FILE_LEN));
  memcpy(&m[DHCP_COOKIE_OFFSET], DHCP_COOKIE, 4);
  if (!options.empty()) memcpy(&m[DHCP_OPTIONS_OFFSET], options.data(), options.size());
  return m;
}

// ip(192, 168, 1, 2) makes 0xC0A80102, stored as the bytes C0 A8 01 02. Widening before the shift
// matters: a u8 promotes to int, and 192 << 24 does not fit there.
inline be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

inline MEMBLOCK* block(const Bytes& b) {
  MEMBLOCK* m = nullptr;
  memblock_set(&m, b.data(), u32(b.size()));
  return m;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An option list; records are appended in call order and freed with the
// list.
class OptList {
 public:
  // The module resolves the schema at load; lists built here need it too,
  // or their values would not be released.
  OptList() { config_varinit(DHCPOPTIONS_struct, nullptr); }
  // A copy would free the same records twice, and the copy of an empty list would have its tail_
  // pointing into the other object.
  OptList(const OptList&) = delete;
  OptList& operator=(const OptList&) = delete;
  ~OptList() { DHCPOPTIONS_dhcpoptions_free(&head_); }
  const dhcpoptions* head() const { return head_; }

  dhcpoptions* add(int code) {
    dhcpoptions* r = DHCPOPTIONS_dhcpoptions_alloc();
    r->optionnr = code;
    *tail_ = r;
    // tail_ addresses the link that the next record goes into: head_ at first, then the last
    // record's next. The fillers below walk their value lists with t in the same way, which spares
    // a special case for the first element.
    tail_ = &r->next;
    return r;
  }
  void addr(int code, be32 a) { add(code)->subnetmask = a; }
  void num32(int code, s32 v) { add(code)->timeoffset = v; }
  void addrs(int code, std::initializer_list<be32> l) {
    dhcpoptions* r = add(code);
    for (be32 a : l) ipaddrlist_append_ipaddr(&r->routers, a);
  }
  void str(int code, const char* s) { add(code)->host_name = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
  void u16v(int code, u16 v) { add(code)->boot_file_size = v; }
  void byte(int code, u8 v) { add(code)->default_ttl = v; }
  void flag(int code, s32 v) { add(code)->ip_forwarding = v; }
  void bytes(int code, std::initializer_list<u8> l) {
    b_tab** t = &add(code)->paramter_req_list;
    for (u8 v : l) {
      *t = DHCPOPTIONS_b_tab_alloc();
      (*t)->val = v;
      t = &(*t)->next;
    }
  }
  void words(int code, std::initializer_list<u16> l) {
    w_tab** t = &add(code)->path_mtu_table;
    for (u16 v : l) {
      *t = DHCPOPTIONS_w_tab_alloc();
      (*t)->val = v;
      t = &(*t)->next;
    }
  }
  void nets(int code, std::initializer_list<std::pair<be32, be32>> l) {
    ipnet** t = &add(code)->policy_filter;
    for (auto& [a, m] : l) {
      *t = DHCPOPTIONS_ipnet_alloc();
      (*t)->ipaddr = a;
      (*t)->mask = m;
      t = &(*t)->next;
    }
  }
  struct Sub {
    u8 code;
    Bytes data;
    bool none = false;  // no block at all
  };
  static generic_option* generics(const std::vector<Sub>& l) {
    generic_option* head = nullptr;
    generic_option** t = &head;
    for (const Sub& s : l) {
      *t = DHCPOPTIONS_generic_option_alloc();
      (*t)->suboption = s.code;
      // Empty data still gets a call to block(), while none leaves the pointer as allocated, so
      // tests can build both forms of a suboption without content.
      if (!s.none) (*t)->data = block(s.data);
      t = &(*t)->next;
    }
    return head;
  }
  void subs(int code, const std::vector<Sub>& l) { add(code)->vendor_specific_informations = generics(l); }
  struct Route {
    be32 dst;
    u8 prefixlen;
    be32 gw;
  };
  void routes(int code, std::initializer_list<Route> l) {
    classless_iproute** t = &add(code)->classless_static_routes;
    for (const Route& r : l) {
      *t = DHCPOPTIONS_classless_iproute_alloc();
      (*t)->ipaddr = r.dst;
      (*t)->prefixlen = r.prefixlen;
      (*t)->gateway = r.gw;
      t = &(*t)->next;
    }
  }
  void vclass(int code, const std::vector<std::pair<u32, std::vector<Bytes>>>& l) {
    vendor_specific_class** t = &add(code)->vendor_class;
    for (auto& [ent, datas] : l) {
      *t = DHCPOPTIONS_vendor_specific_class_alloc();
      (*t)->enterprise = ent;
      vendor_specific_class_data** d = &(*t)->classdata;
      for (const Bytes& b : datas) {
        *d = DHCPOPTIONS_vendor_specific_class_data_alloc();
        (*d)->data = block(b);
        d = &(*d)->next;
      }
      t = &(*t)->next;
    }
  }
  void vspec(int code, const std::vector<std::pair<u32, std::vector<Sub>>>& l) {
    vendor_specific** t = &add(code)->vendor_options;
    for (auto& [ent, subs] : l) {
      *t = DHCPOPTIONS_vendor_specific_alloc();
      (*t)->enterprise = ent;
      (*t)->suboptions = generics(subs);
      t = &(*t)->next;
    }
  }
  void pcp(int code, const std::vector<std::vector<be32>>& l) {
    option_pcp_server** t = &add(code)->pcp_servers;
    for (auto& addrs : l) {
      *t = DHCPOPTIONS_option_pcp_server_alloc();
      for (be32 a : addrs) ipaddrlist_append_ipaddr(&(*t)->ipaddrs, a);
      t = &(*t)->next;
    }
  }
  void sixrd(int code, u8 masklen, u8 prefixlen, const u8 prefix[16], std::initializer_list<be32> relays) {
    dhcpoptions* r = add(code);
    r->option_6rd.ipv4masklen = masklen;
    r->option_6rd.prefixlen = prefixlen;
    memcpy(r->option_6rd.prefix, prefix, 16);
    for (be32 a : relays) ipaddrlist_append_ipaddr(&r->option_6rd.borderrouter, a);
  }

 private:
  dhcpoptions* head_ = nullptr;
  dhcpoptions** tail_ = &head_;
};

// The option area of a built message: the (code, value) pairs in order,
// each piece on its own.
inline std::vector<std::pair<u8, Bytes>> pieces(const u8* msg, u32 len) {
  std::vector<std::pair<u8, Bytes>> out;
  u32 p = DHCP_OPTIONS_OFFSET;
  // Going on takes a code and a length byte. A pad is read like an option with a length, so the
  // area should hold none before the end option.
  while (p + 2 <= len && msg[p] != DHCP_OPTION_END) {
    u32 l = msg[p + 1];
    // A length that runs past the message gives a shortened piece: 10 announced with 4 bytes left
    // yields those 4, and p then lies beyond len, which ends the loop.
    out.emplace_back(msg[p], Bytes(msg + p + 2, msg + std::min(len, p + 2 + l)));
    p += 2 + l;
  }
  return out;
}

}  // namespace dhcptest
