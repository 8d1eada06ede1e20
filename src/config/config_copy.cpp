// Deep copy of configuration records from user memory.
//
// The image is hostile: every pointer word is a user address that may
// fault, point back into the records already copied or to the same
// sub-list again and again. The walk therefore bounds the bytes one copy
// may allocate and how deeply sub-records may nest, besides checking every
// read.
#include <cstring>

#include "config/config.h"
#include "config/config_priv.h"
#include "platform/printk.h"
#include "platform/slab.h"

using namespace cnf;

namespace {

// Records nest in the image as deeply as its pointers say; the walk
// recurses per level.
constexpr u32 kMaxDepth = 32;

// One copy's state. Every record, list node, text and block it makes is
// charged to one byte budget as it is made, so that an image whose pointers
// loop or share sub-lists (a looping list of one node, linked from every
// record of a looping record list; thousands of nodes naming one large
// text) fails once it has asked for the budget, like an allocation that
// found no memory.
struct copy_ctx {
  usercopy_budget budget;
  u32 depth = 0;
};

int copy_walk(copy_ctx* cx, const cnf_struct_desc* desc, uptr u, void** kernel, int single);
int copy_member(copy_ctx* cx, const cnf_member_desc* m, uptr umember, void* kmember);

int copy_members(copy_ctx* cx, const cnf_struct_desc* desc, uptr u, void* rec) {
  if (!desc->members) return 0;
  bool is_union = desc->structtype == ST_union;
  // A copy into an existing union record may change its variant.
  const cnf_member_desc* before = is_union ? config_memberbymagic(desc, rec) : nullptr;
  for (const cnf_member_desc* m = desc->members; !is_end(m); m++) {
    if (is_union && !(m->flags & CNF_F_COMMON)) continue;
    int r = copy_member(cx, m, u + m->offset, field(rec, m));
    if (r < 0) return r;
  }
  if (is_union) {
    // The selector was copied with the common members: the kernel copy
    // decides, so a selector changed in user memory meanwhile cannot pick
    // a variant other than the one recorded.
    const cnf_member_desc* v = config_memberbymagic(desc, rec);
    if (before && before != v) {
      // The old variant's memory would be lost, and its bytes taken for
      // pointers of the new one.
      free_member(before, rec);
      memset(field(rec, before), 0, before->nsize);
    }
    if (v) return copy_member(cx, v, u + v->offset, field(rec, v));
  }
  return 0;
}

int copy_walk(copy_ctx* cx, const cnf_struct_desc* desc, uptr u, void** kernel, int single) {
  if (!desc->listlink) single = 1;
  if (u.is_null()) {
    config_freestruct(desc, kernel);
    return 0;
  }
  if (++cx->depth > kMaxDepth) return -1;
  void** k = kernel;
  int result = 0;
  // A list whose next words come back to a record it passed never ends: it
  // is refused as soon as that shows (Brent's cycle finding on the user
  // addresses), not after the budget's worth of records.
  uptr mark = u;
  u32 power = 1, steps = 0;
  for (;;) {
    void* rec = *k;
    if (!rec) {
      if (!usercopy_charge(&cx->budget, desc->nsize)) {
        printk(KERN_ERR "malloc(%zu) failed\n", size_t(desc->size));
        result = -1;
        break;
      }
      rec = config_allocstruct_no_defaults(desc);
      if (!rec) {
        result = -1;
        break;
      }
      *k = rec;
    }
    result = copy_members(cx, desc, u, rec);
    if (result < 0 || single) break;
    u32 next;
    if (get_user(next, u + desc->listlink->offset) != 0) {
      result = -2;
      break;
    }
    k = static_cast<void**>(static_cast<void*>(field(rec, desc->listlink)));
    u = to_uptr(next);
    if (u.is_null()) {
      // Nothing for a new list; the surplus tail when the copy went into
      // an existing, longer one.
      config_freestruct(desc, k);
      break;
    }
    if (u == mark) {
      result = -1;
      break;
    }
    if (++steps == power) {
      mark = u;
      power <<= 1;
      steps = 0;
    }
  }
  cx->depth--;
  return result;
}

int listcopy(copy_ctx* cx, const cnf_member_desc* m, uptr umember, void* kmember) {
  u32 first;
  if (get_user(first, umember) != 0) return -2;
  uptr u = to_uptr(first);
  if (u.is_null()) return 0;
  // A list is never merged into or replaced.
  if (load_ptr(kmember)) return -1;
  void* list = nullptr;
  usercopy_budget* b = &cx->budget;
  switch (m->membertype) {
    case MT_ipaddrlist: list = ipaddrlist_copy_from_user(u, b); break;
    case MT_stringlist: list = stringlist_copy_from_user(u, b); break;
    case MT_macaddrlist: list = macaddrlist_copy_from_user(u, b); break;
    case MT_memblock: list = memblock_copy_from_user(u, b); break;
    case MT_ip6addrlist: list = ip6addrlist_copy_from_user(u, b); break;
    case MT_inaddrlist: list = inaddrlist_copy_from_user(u, b); break;
    case MT_ip6prefixlist: list = ip6prefixlist_copy_from_user(u, b); break;
    default: return -1;
  }
  if (!list) return -1;
  store_ptr(kmember, list);
  return 0;
}

// A STRING or PWSTRING member: the text charged to the copy's budget.
int textcopy(usercopy_budget* budget, uptr umember, void* kmember) {
  u32 p;
  if (get_user(p, umember) != 0) return -1;
  if (char* old = static_cast<char*>(load_ptr(kmember))) {
    kfree(old);
    store_ptr(kmember, nullptr);
  }
  uptr s = to_uptr(p);
  if (s.is_null()) return 0;
  char* text = usertext_copy_from_user(s, budget);
  if (!text) return -1;
  store_ptr(kmember, text);
  return 0;
}

int copy_member(copy_ctx* cx, const cnf_member_desc* m, uptr umember, void* kmember) {
  u32 t = m->membertype;
  if (t == MT_next) return 0;
  if (is_record_member(t)) {
    // Unresolved tables: refuse rather than guess a layout.
    if (!m->resolved) return -1;
    if (m->flags & CNF_F_OWNED) {
      u32 sub;
      if (get_user(sub, umember) != 0) return -2;
      return copy_walk(cx, m->resolved, to_uptr(sub), static_cast<void**>(kmember), 0);
    }
    void* storage = kmember;
    return copy_walk(cx, m->resolved, umember, &storage, 0);
  }
  if (t == MT_enum) {
    u32 v;
    if (get_user(v, umember) != 0) return -2;
    memcpy(kmember, &v, sizeof v);
    return 0;
  }
  if (is_list_type(t)) return listcopy(cx, m, umember, kmember);
  if (t == MT_string || t == MT_pwstring) return textcopy(&cx->budget, umember, kmember);
  const cnf_type_ops* ops = find_type(t);
  if (!ops || !ops->copy_from_user) return -1;
  return ops->copy_from_user(ops, umember, kmember);
}

int copy_top(const cnf_struct_desc* desc, const uptr* user, void** kernel, int single) {
  if (!desc || !user || !kernel || !config_is_recordtype(desc->structtype)) return -1;
  copy_ctx cx;
  return copy_walk(&cx, desc, *user, kernel, single);
}

}  // namespace

int stringcopy_from_user(const cnf_type_ops*, uptr umember, void* kmember) {
  usercopy_budget budget;
  return textcopy(&budget, umember, kmember);
}

int copy_member_from_user(const cnf_member_desc* member, uptr umember, void* kmember) {
  if (!member || !kmember) return -1;
  copy_ctx cx;
  return copy_member(&cx, member, umember, kmember);
}

int copy_cnf_struct_from_user(const cnf_struct_desc* desc, const uptr* user, void** kernel,
                              int single) {
  if (!desc || !user || !kernel) return -1;
  copy_ctx cx;
  return copy_walk(&cx, desc, *user, kernel, single);
}

int config_copystruct_from_user(const cnf_struct_desc* desc, const uptr* user, void** kernel) {
  return copy_top(desc, user, kernel, 0);
}

int config_copysinglestruct_from_user(const cnf_struct_desc* desc, const uptr* user,
                                      void** kernel) {
  return copy_top(desc, user, kernel, 1);
}
