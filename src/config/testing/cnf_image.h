// Test-side builder of user images of configuration records, driven by the
// schema descriptors: records at the schema's offsets, big-endian numbers,
// 32-bit pointers, texts and the list types' user nodes. It also knows,
// byte for byte, what the copy reads and which result a fault there gives,
// and can write random records together with their expected native form.
#pragma once

#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

namespace cnftest {

// Scans the member table up to the entry with a null name; a null table counts as empty. A miss is
// recorded as a test failure without stopping the test, and at() and set() use the result at once,
// so the name must exist in the descriptor.
inline const cnf_member_desc* member_of(const cnf_struct_desc* d, const char* name) {
  for (const cnf_member_desc* m = d->members; m && m->name; m++)
    if (strcmp(m->name, name) == 0) return m;
  ADD_FAILURE() << "no member " << name << " in " << d->name;
  return nullptr;
}

// The builders write records, nodes and texts into the image; the walkers behind fault_map() read
// them back through peek() to find what a copy would touch. So the image has to be complete before
// the map is taken, as later writes are not reflected in it.
class CnfImage {
 public:
  explicit CnfImage(u32 size = 256 * 1024) : img_(size) {}

  platform::UserImage& image() { return img_; }
  platform::UserSpace* space() { return img_.space(); }

  uptr record(const cnf_struct_desc* d) { return img_.alloc(d->size, 8); }
  uptr at(const cnf_struct_desc* d, uptr rec, const char* name) {
    return rec + member_of(d, name)->offset;
  }
  // A number of the member's width, big-endian.
  void set(const cnf_struct_desc* d, uptr rec, const char* name, u64 v) {
    const cnf_member_desc* m = member_of(d, name);
    put_num(rec + m->offset, m->size, v);
  }
  void set_bytes(const cnf_struct_desc* d, uptr rec, const char* name, const void* p, u32 n) {
    img_.bytes_at(at(d, rec, name), p, n);
  }
  void set_ptr(const cnf_struct_desc* d, uptr rec, const char* name, uptr p) {
    img_.ptr_at(at(d, rec, name), p);
  }
  // The text's address is handed back so a test can refer to the text bytes themselves, apart from
  // the pointer word in the record.
  uptr set_text(const cnf_struct_desc* d, uptr rec, const char* name, std::string_view s) {
    uptr t = img_.text(s);
    set_ptr(d, rec, name, t);
    return t;
  }
  // Makes `next` follow `rec` in its list.
  void link(const cnf_struct_desc* d, uptr rec, uptr next) {
    // Needs a type with a list link, since the offset comes from that descriptor.
    img_.ptr_at(rec + d->listlink->offset, next);
  }
  // A chain of n fresh records; returns them in order.
  std::vector<uptr> chain(const cnf_struct_desc* d, unsigned n) {
    // The last record's link is not written here. With n of 1 nothing is linked, so that also
    // works for a type without a list link.
    std::vector<uptr> v;
    for (unsigned i = 0; i < n; i++) {
      v.push_back(record(d));
      if (i) link(d, v[i - 1], v[i]);
    }
    return v;
  }

  // User nodes of the list types (addresses given in network order bytes).
  uptr ipaddrlist(std::initializer_list<u32> addrs) {
    return nodes(addrs.size(), USER_IPADDRLIST_SIZE, [&](uptr n, size_t i) {
      img_.u32_at(n + 4, addrs.begin()[i]);
    });
  }
  uptr stringlist(std::initializer_list<std::string_view> texts) {
    return nodes(texts.size(), USER_STRINGLIST_SIZE, [&](uptr n, size_t i) {
      img_.ptr_at(n + 4, img_.text(texts.begin()[i]));
    });
  }
  uptr macaddrlist(const std::vector<std::vector<u8>>& macs) {
    return nodes(macs.size(), USER_MACADDRLIST_SIZE,
                 [&](uptr n, size_t i) { img_.bytes_at(n + 4, macs[i].data(), 6); });
  }
  uptr ip6addrlist(const std::vector<std::vector<u8>>& addrs) {
    return nodes(addrs.size(), USER_IP6ADDRLIST_SIZE,
                 [&](uptr n, size_t i) { img_.bytes_at(n + 4, addrs[i].data(), 16); });
  }
  uptr inaddrlist(const std::vector<INADDR>& addrs) {
    // A node holds the next pointer at 0, the family at 4 and the address at 8. All 16 address
    // bytes are written whatever the family is.
    return nodes(addrs.size(), USER_INADDRLIST_SIZE, [&](uptr n, size_t i) {
      img_.u32_at(n + 4, addrs[i].family);
      img_.bytes_at(n + 8, addrs[i].addr, 16);
    });
  }
  uptr ip6prefixlist(const std::vector<IP6PREFIX>& pfx) {
    return nodes(pfx.size(), USER_IP6PREFIXLIST_SIZE, [&](uptr n, size_t i) {
      img_.bytes_at(n + 4, pfx[i].addr, 16);
      img_.u32_at(n + 20, pfx[i].prefixlen);
    });
  }
  uptr memblock(const std::vector<u8>& data) {
    // The block is a 4-byte length followed by the data. Empty data still gives an allocated block
    // with length 0, which differs from a null pointer.
    uptr b = img_.alloc(4 + static_cast<u32>(data.size()), 4);
    img_.u32_at(b, static_cast<u32>(data.size()));
    if (!data.empty()) img_.bytes_at(b + 4, data.data(), static_cast<u32>(data.size()));
    return b;
  }

  // --- what the copy reads ---

  // For every byte the copy of the list at `u` reads: the result a fault
  // there gives (-2 for pointer words and enumerations, -1 otherwise).
  std::map<u32, int> fault_map(const cnf_struct_desc* d, uptr u, bool single) {
    std::map<u32, int> m;
    walk_list(&m, d, u, single);
    return m;
  }

 private:
  template <typename F>
  uptr nodes(size_t n, u32 size, F fill) {
    // Each node starts with its next pointer, so payloads begin at offset 4. The fill callback may
    // allocate further items, such as texts, because linking uses the saved addresses and not
    // adjacency. Zero items give a null address, the empty list.
    uptr first = UPTR_NULL, prev = UPTR_NULL;
    for (size_t i = 0; i < n; i++) {
      uptr node = img_.alloc(size, 4);
      fill(node, i);
      if (prev.is_null())
        first = node;
      else
        img_.ptr_at(prev, node);
      prev = node;
    }
    return first;
  }
  void put_num(uptr p, u32 size, u64 v) {
    switch (size) {
      case 1: img_.u8_at(p, static_cast<u8>(v)); break;
      case 2: img_.u16_at(p, static_cast<u16>(v)); break;
      case 4: img_.u32_at(p, static_cast<u32>(v)); break;
      case 8: img_.u64_at(p, v); break;
      default: ADD_FAILURE() << "no number of size " << size;
    }
  }
  u32 peek32(uptr p) {
    // The buffer starts at zero, so a peek that stores nothing yields 0, which the walks take as a
    // null pointer and stop.
    u8 b[4] = {};
    space()->peek(p, b, 4);
    return get_be32(b);
  }
  // emplace leaves an existing entry alone, so the walks have to visit bytes in the order the copy
  // reads them; otherwise a byte read twice would carry the code of the wrong read.
  static void mark(std::map<u32, int>* m, uptr p, u32 n, int code) {
    for (u32 i = 0; i < n; i++) m->emplace(p.addr + i, code);  // the first read wins
  }
  void mark_text(std::map<u32, int>* m, uptr t) {
    u32 n = 0;
    u8 c = 1;
    while (space()->peek(t + n, &c, 1) && c) n++;
    // The terminator is read too: "abc" marks 4 bytes and an empty text marks 1.
    mark(m, t, n + 1, -1);
  }
  void walk_list(std::map<u32, int>* m, const cnf_struct_desc* d, uptr u, bool single) {
    // Without a list link there is nothing to follow, and the code below the return would
    // dereference a null descriptor.
    if (!d->listlink) single = true;
    while (!u.is_null()) {
      walk_members(m, d, u);
      if (single) return;
      uptr l = u + d->listlink->offset;
      // The link is marked after the record's members, and not at all for a single record.
      mark(m, l, 4, -2);
      u = to_uptr(peek32(l));
    }
  }
  // For a union the common members come first, then at most one variant; for a struct all members
  // are walked in table order.
  void walk_members(std::map<u32, int>* m, const cnf_struct_desc* d, uptr u) {
    bool un = d->structtype == ST_union;
    for (const cnf_member_desc* x = d->members; x && x->name; x++)
      if (!un || (x->flags & CNF_F_COMMON)) walk_member(m, x, u + x->offset);
    if (!un) return;
    // Without a selector the value is unused: the loop below then takes the first member that is
    // not common. With a selector that matches no variant, nothing more is marked.
    s32 sel = d->magic ? static_cast<s32>(peek32(u + d->magic->offset)) : 0;
    for (const cnf_member_desc* x = d->members; x && x->name; x++)
      if (!(x->flags & CNF_F_COMMON) && (!d->magic || x->variant == sel)) {
        walk_member(m, x, u + x->offset);
        return;
      }
  }
  void walk_member(std::map<u32, int>* m, const cnf_member_desc* x, uptr ua) {
    u32 t = x->membertype;
    switch (t) {
      case MT_next:
        // The link is left to walk_list(), which marks it after the other members and knows
        // whether it is read at all.
        return;
      case MT_struct:
      case MT_union:
      case MT_symbol:
        // An owned member is a 4-byte pointer to a list elsewhere, and a null one ends the walk at
        // once. An embedded member is walked in place as a single record, so a link inside it is
        // not followed.
        if (x->flags & CNF_F_OWNED) {
          mark(m, ua, 4, -2);
          walk_list(m, x->resolved, to_uptr(peek32(ua)), false);
        } else {
          walk_list(m, x->resolved, ua, true);
        }
        return;
      case MT_enum:
        mark(m, ua, 4, -2);
        return;
      case MT_string:
      case MT_pwstring: {
        // The pointer word of a text gives -1, unlike the pointer words of records, lists and
        // blocks, which give -2.
        mark(m, ua, 4, -1);
        uptr t2 = to_uptr(peek32(ua));
        if (!t2.is_null()) mark_text(m, t2);
        return;
      }
      case MT_memblock: {
        mark(m, ua, 4, -2);
        uptr b = to_uptr(peek32(ua));
        // Covers the length word and the data: a block of length 5 marks 9 bytes.
        if (!b.is_null()) mark(m, b, 4 + peek32(b), -1);
        return;
      }
      default:
        break;
    }
    // Stays 0 for types that are not node lists, which then fall through to the plain case at the
    // end.
    u32 node = 0;
    switch (t) {
      case MT_ipaddrlist: node = USER_IPADDRLIST_SIZE; break;
      case MT_stringlist: node = USER_STRINGLIST_SIZE; break;
      case MT_macaddrlist: node = USER_MACADDRLIST_SIZE; break;
      case MT_ip6addrlist: node = USER_IP6ADDRLIST_SIZE; break;
      case MT_inaddrlist: node = USER_INADDRLIST_SIZE; break;
      case MT_ip6prefixlist: node = USER_IP6PREFIXLIST_SIZE; break;
      default: break;
    }
    if (node) {
      mark(m, ua, 4, -2);
      for (uptr n = to_uptr(peek32(ua)); !n.is_null(); n = to_uptr(peek32(n))) {
        // The whole node is marked with -1, its next pointer included, while the link of a record
        // gives -2. A string node's text is marked right after its node.
        mark(m, n, node, -1);
        if (t == MT_stringlist) mark_text(m, to_uptr(peek32(n + 4)));
      }
      return;
    }
    mark(m, ua, x->size, -1);
  }

  platform::UserImage img_;
};

// Writes random records into a user image and the same values into native
// records (allocated through the engine, so they are released the same
// way): after a copy, the kernel result must compare equal to the native
// one.
class RandomRecords {
 public:
  RandomRecords(CnfImage* img, u32 seed) : img_(img), rng_(seed) {}

  // A list (or single record) of the type; *native receives the reference.
  uptr list(const cnf_struct_desc* d, void** native, int depth = 0) {
    // List types get 0 to 3 records, other types exactly one. An empty list leaves *native null
    // and returns a null user address.
    unsigned n = d->listlink ? pick(0, 3) : 1;
    uptr first = UPTR_NULL;
    uptr prev = UPTR_NULL;
    void** kp = native;
    *kp = nullptr;
    for (unsigned i = 0; i < n; i++) {
      uptr u = img_->record(d);
      void* k = config_allocstruct_no_defaults(d);
      *kp = k;
      // The same record pair is filled in step; a member that gets no value is left as allocated
      // on both sides.
      members(d, u, k, depth);
      if (prev.is_null())
        first = u;
      else
        img_->link(d, prev, u);
      prev = u;
      // kp moves to the link field inside the new native record, so the next round stores its
      // record there and the native chain keeps the user order.
      if (d->listlink) kp = static_cast<void**>(static_cast<void*>(static_cast<u8*>(k) + d->listlink->noffset));
    }
    return first;
  }

  // Both ends are inclusive: pick(0, 3) == 0 holds in one of four draws.
  unsigned pick(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); }

 private:
  u64 r64() { return (u64(rng_()) << 32) | rng_(); }
  void rbytes(u8* b, u32 n) {
    for (u32 i = 0; i < n; i++) b[i] = static_cast<u8>(rng_());
  }
  std::string rtext() {
    unsigned n = pick(0, 12);
    std::string s;
    for (unsigned i = 0; i < n; i++) s.push_back(static_cast<char>('a' + pick(0, 25)));
    return s;
  }

  void members(const cnf_struct_desc* d, uptr u, void* k, int depth) {
    bool un = d->structtype == ST_union;
    if (un && d->magic) {
      // A selector of one of the variants, sometimes of none.
      std::vector<s32> vals;
      for (const cnf_member_desc* x = d->members; x->name; x++)
        if (!(x->flags & CNF_F_COMMON)) vals.push_back(x->variant);
      // One draw in eight takes 12345; the rest choose evenly among the variants' values.
      s32 sel = pick(0, 7) == 0 ? 12345 : vals[pick(0, static_cast<unsigned>(vals.size() - 1))];
      img_->image().u32_at(u + d->magic->offset, static_cast<u32>(sel));
      // The native selector is stored in host order, the user one big-endian. It must be set
      // before config_memberbymagic() below, which finds the variant from the native record.
      memcpy(static_cast<u8*>(k) + d->magic->noffset, &sel, 4);
    }
    for (const cnf_member_desc* x = d->members; x->name; x++) {
      // The selector is already written; a random number here would break its match with the
      // variant filled in below.
      if (x == d->magic) continue;
      if (un && !(x->flags & CNF_F_COMMON)) continue;
      member(x, u + x->offset, static_cast<u8*>(k) + x->noffset, depth);
    }
    // When no variant is found, the variant area is written on neither side.
    if (un)
      if (const cnf_member_desc* v = config_memberbymagic(d, k))
        member(v, u + v->offset, static_cast<u8*>(k) + v->noffset, depth);
  }

  template <typename T>
  static void put(void* k, T v) {
    // Copies exactly sizeof v bytes, so the caller's cast has to match the member's width. memcpy
    // also avoids any alignment demand on k.
    memcpy(k, &v, sizeof v);
  }

  // ua and k name the same member in the user and the native record; a branch that writes one has
  // to write the equal value to the other.
  void member(const cnf_member_desc* x, uptr ua, u8* k, int depth) {
    platform::UserImage& im = img_->image();
    u32 t = x->membertype;
    switch (t) {
      case MT_next:
        return;
      case MT_struct:
      case MT_union:
        if (x->flags & CNF_F_OWNED) {
          // The depth limit ends the recursion for types that refer to themselves. Below it, one
          // in four pointers stays null.
          if (depth >= 3 || pick(0, 3) == 0) return;  // null
          void* sub = nullptr;
          uptr su = list(x->resolved, &sub, depth + 1);
          im.ptr_at(ua, su);
          put(k, sub);
        } else {
          members(x->resolved, ua, k, depth + 1);
        }
        return;
      case MT_string:
      case MT_pwstring: {
        // A quarter of the texts are null and a quarter are surely empty; the others have 0 to 12
        // letters.
        unsigned c = pick(0, 3);
        if (c == 0) return;
        std::string s = c == 1 ? std::string() : rtext();
        im.ptr_at(ua, im.text(s));
        // The native record gets its own heap copy, to be released along with the record.
        put(k, kstrdup(s.c_str(), GFP_KERNEL));
        return;
      }
      case MT_ipaddr: {
        // Addresses are copied as raw bytes to both sides, so they stay in network order; plain
        // numbers are big-endian in the image and in host order natively.
        u8 b[4];
        rbytes(b, 4);
        im.bytes_at(ua, b, 4);
        memcpy(k, b, 4);
        return;
      }
      case MT_macaddr:
      case MT_ip6addr: {
        u8 b[16];
        // The 16-byte buffer serves both types, so the member size must not exceed 16.
        rbytes(b, x->size);
        im.bytes_at(ua, b, x->size);
        memcpy(k, b, x->size);
        return;
      }
      case MT_inaddr: {
        INADDR a;
        // About a third of the draws give 2, a third 10 and a third an arbitrary 32-bit number.
        a.family = pick(0, 2) == 0 ? 2 : (pick(0, 1) ? 10 : static_cast<u32>(rng_()));
        rbytes(a.addr, 16);
        im.u32_at(ua, a.family);
        im.bytes_at(ua + 4, a.addr, 16);
        memcpy(k, &a, sizeof a);
        return;
      }
      case MT_ip6prefix: {
        IP6PREFIX p;
        rbytes(p.addr, 16);
        // Any 32-bit length may appear here, while the list nodes further down stay within 0 to
        // 128.
        p.prefixlen = rng_();
        im.bytes_at(ua, p.addr, 16);
        im.u32_at(ua + 16, p.prefixlen);
        memcpy(k, &p, sizeof p);
        return;
      }
      default:
        break;
    }
    // lists() returns false for a type it does not handle, before writing anything, and the member
    // is then treated as a number.
    if (t >= MT_ipaddrlist && lists(x, ua, k)) return;
    // Numbers of the member's width.
    u64 v = r64();
    // The casts keep the low bits: a value ending in 0x1234ABCD becomes 0xABCD in a 2-byte member,
    // on both sides.
    switch (x->size) {
      case 1: im.u8_at(ua, u8(v)); put(k, u8(v)); break;
      case 2: im.u16_at(ua, u16(v)); put(k, u16(v)); break;
      case 4: im.u32_at(ua, u32(v)); put(k, u32(v)); break;
      case 8: im.u64_at(ua, v); put(k, v); break;
      default: ADD_FAILURE() << "member " << x->name;
    }
  }

  bool lists(const cnf_member_desc* x, uptr ua, u8* k) {
    platform::UserImage& im = img_->image();
    unsigned n = pick(0, 3);
    uptr first = UPTR_NULL, prev = UPTR_NULL;
    // Allocates a user node, hooks it behind the previous one and returns its address, so callers
    // write the payload at 4 onwards. The native list is built in the same order by the append
    // calls.
    auto node = [&](u32 size) {
      uptr nu = im.alloc(size, 4);
      if (prev.is_null())
        first = nu;
      else
        im.ptr_at(prev, nu);
      prev = nu;
      return nu;
    };
    switch (x->membertype) {
      case MT_ipaddrlist:
        for (unsigned i = 0; i < n; i++) {
          u8 b[4];
          rbytes(b, 4);
          im.bytes_at(node(USER_IPADDRLIST_SIZE) + 4, b, 4);
          be32 a;
          memcpy(&a, b, 4);
          ipaddrlist_append_ipaddr(reinterpret_cast<IPADDRLIST**>(k), a);
        }
        break;
      case MT_stringlist:
        for (unsigned i = 0; i < n; i++) {
          std::string s = rtext();
          im.ptr_at(node(USER_STRINGLIST_SIZE) + 4, im.text(s));
          stringlist_append_string(reinterpret_cast<STRINGLIST**>(k), s.c_str());
        }
        break;
      case MT_macaddrlist:
        for (unsigned i = 0; i < n; i++) {
          u8 b[6];
          rbytes(b, 6);
          im.bytes_at(node(USER_MACADDRLIST_SIZE) + 4, b, 6);
          macaddrlist_append_macaddr(reinterpret_cast<MACADDRLIST**>(k), b);
        }
        break;
      case MT_ip6addrlist:
        for (unsigned i = 0; i < n; i++) {
          u8 b[16];
          rbytes(b, 16);
          im.bytes_at(node(USER_IP6ADDRLIST_SIZE) + 4, b, 16);
          ip6addrlist_append_ip6addr(reinterpret_cast<IP6ADDRLIST**>(k), b);
        }
        break;
      case MT_inaddrlist:
        for (unsigned i = 0; i < n; i++) {
          INADDR a;
          a.family = pick(0, 1) ? 2 : 10;
          rbytes(a.addr, 16);
          uptr nu = node(USER_INADDRLIST_SIZE);
          im.u32_at(nu + 4, a.family);
          im.bytes_at(nu + 8, a.addr, 16);
          inaddrlist_append_inaddr(reinterpret_cast<INADDRLIST**>(k), &a);
        }
        break;
      case MT_ip6prefixlist:
        for (unsigned i = 0; i < n; i++) {
          u8 b[16];
          rbytes(b, 16);
          u32 len = pick(0, 128);
          uptr nu = node(USER_IP6PREFIXLIST_SIZE);
          im.bytes_at(nu + 4, b, 16);
          im.u32_at(nu + 20, len);
          ip6prefixlist_append_prefix(reinterpret_cast<IP6PREFIXLIST**>(k), b, len);
        }
        break;
      case MT_memblock: {
        // Leaves the pointer null in one of four draws; otherwise the block has 0 to 9 bytes, so a
        // present but empty block occurs too.
        if (n == 0) break;
        std::vector<u8> data(pick(0, 9));
        rbytes(data.data(), static_cast<u32>(data.size()));
        // first is reused for the block's address, so the shared store after the switch writes the
        // pointer word here as well.
        first = img_->memblock(data);
        memblock_set(reinterpret_cast<MEMBLOCK**>(k), data.data(), static_cast<u32>(data.size()));
        break;
      }
      default:
        return false;
    }
    im.ptr_at(ua, first);
    return true;
  }

  // Borrowed, not owned: the image has to outlive this object.
  CnfImage* img_;
  std::mt19937 rng_;
};

}  // namespace cnftest
