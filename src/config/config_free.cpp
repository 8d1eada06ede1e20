// Allocation of configuration records (with or without their schema
// defaults) and release of a record with everything it owns.
#include <cstring>

#include "config/config.h"
#include "config/config_priv.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "support/xxxmsg.h"

using namespace cnf;

namespace {

// The failure names the record's size as its schema gives it (the size the
// daemon knows the record by), whatever the native struct needs here.
void* alloc_record(const cnf_struct_desc* desc) {
  size_t n = desc->nsize;
  // A size of 0 is raised to 1 so that null can only mean failure. The zeroed memory matters: fill
  // and release code take a null pointer member as empty.
  void* rec = kzalloc(n ? n : 1, GFP_ATOMIC);
  if (!rec) printk(KERN_ERR "malloc(%zu) failed\n", size_t(desc->size));
  return rec;
}

// The copy belongs to the caller. The source must not be null, as strlen reads it straight away.
char* dup_text(const char* s) {
  size_t n = strlen(s) + 1;
  char* c = static_cast<char*>(kmalloc(n, GFP_ATOMIC));
  if (!c) {
    printk(KERN_ERR "malloc(%zu) failed\n", n);
    return nullptr;
  }
  memcpy(c, s, n);
  return c;
}

// The functions get the address of the member's pointer, not the list itself. fill_list_member
// refills the same slot right after, so it depends on the slot being null by then.
void free_list_member(u32 t, void* kmember) {
  switch (t) {
    case MT_ipaddrlist: ipaddrlist_free(static_cast<IPADDRLIST**>(kmember)); break;
    case MT_stringlist: stringlist_free(static_cast<STRINGLIST**>(kmember)); break;
    case MT_macaddrlist: macaddrlist_free(static_cast<MACADDRLIST**>(kmember)); break;
    case MT_memblock: memblock_free(static_cast<MEMBLOCK**>(kmember)); break;
    case MT_ip6addrlist: ip6addrlist_free(static_cast<IP6ADDRLIST**>(kmember)); break;
    case MT_inaddrlist: inaddrlist_free(static_cast<INADDRLIST**>(kmember)); break;
    case MT_ip6prefixlist: ip6prefixlist_free(static_cast<IP6PREFIXLIST**>(kmember)); break;
    default: break;
  }
}

// Appends a node copied from a constant default node; false when out of memory.
template <typename Node>
bool append_copy(Node*** tail, const Node* def) {
  // The node is copied byte for byte, so this suits only node types without pointers of their own
  // apart from next; string lists have a separate function.
  auto* n = static_cast<Node*>(kzalloc(sizeof(Node), GFP_ATOMIC));
  if (!n) {
    printk(KERN_ERR "malloc(%zu) failed\n", sizeof(Node));
    return false;
  }
  memcpy(static_cast<void*>(n), def, sizeof(Node));
  // memcpy also brought over the default's next pointer, which would link the record's list into
  // the constant defaults.
  n->next = nullptr;
  **tail = n;
  *tail = &n->next;
  return true;
}

template <typename Node>
void fill_list(void* kmember, const void* def) {
  Node** head = static_cast<Node**>(kmember);
  // tail is the address of the link to write next, so an empty list and a filled one need no
  // separate handling.
  Node** tail = head;
  while (*tail) tail = &(*tail)->next;
  // When memory runs out, the nodes appended so far stay, leaving a shorter but properly ended
  // list.
  for (const Node* d = static_cast<const Node*>(def); d; d = d->next)
    if (!append_copy(&tail, d)) return;
}

void fill_stringlist(void* kmember, const STRINGLIST* def) {
  STRINGLIST** tail = static_cast<STRINGLIST**>(kmember);
  while (*tail) tail = &(*tail)->next;
  for (const STRINGLIST* d = def; d; d = d->next) {
    auto* n = static_cast<STRINGLIST*>(kzalloc(sizeof(STRINGLIST), GFP_ATOMIC));
    if (!n) {
      printk(KERN_ERR "malloc(%zu) failed\n", sizeof(STRINGLIST));
      return;
    }
    // A default node with a null string yields a node with a null string.
    if (d->string) {
      n->string = dup_text(d->string);
      if (!n->string) {
        // The node isn't linked in yet, so it has to be freed here; nodes appended earlier remain.
        kfree(n);
        return;
      }
    }
    *tail = n;
    tail = &n->next;
  }
}

void fill_list_member(u32 t, void* kmember, const void* def, int overwrite) {
  // Defaults are not merged with a present list: it is either kept as it is or released and
  // replaced.
  if (load_ptr(kmember)) {
    if (!overwrite) return;
    free_list_member(t, kmember);
  }
  switch (t) {
    case MT_ipaddrlist: fill_list<IPADDRLIST>(kmember, def); break;
    case MT_macaddrlist: fill_list<MACADDRLIST>(kmember, def); break;
    case MT_ip6addrlist: fill_list<IP6ADDRLIST>(kmember, def); break;
    case MT_inaddrlist: fill_list<INADDRLIST>(kmember, def); break;
    case MT_ip6prefixlist: fill_list<IP6PREFIXLIST>(kmember, def); break;
    case MT_stringlist: fill_stringlist(kmember, static_cast<const STRINGLIST*>(def)); break;
    case MT_memblock: {
      // memblock_copy reports its own failure.
      store_ptr(kmember, memblock_copy(static_cast<const MEMBLOCK*>(def)));
      break;
    }
    default: break;
  }
}

}  // namespace

void* config_allocstruct_no_defaults(const cnf_struct_desc* desc) {
  if (!desc) return nullptr;
  return alloc_record(desc);
}

void* config_allocstruct(const cnf_struct_desc* desc) {
  if (!desc) return nullptr;
  void* rec = alloc_record(desc);
  // Overwrite is set because the record is fresh, and single because it has no successors. A
  // default that can't be allocated doesn't fail the call; the record is returned without it.
  if (rec) fillstruct(desc, rec, 1, 1);
  return rec;
}

void fillmember(const cnf_member_desc* m, void* record, int overwrite) {
  u32 t = m->membertype;
  void* k = field(record, m);
  if (t == MT_struct || t == MT_union) {
    if (!m->resolved) return;
    if (m->flags & CNF_F_OWNED) {
      // An owned sub-record gets defaults only if it already exists. None is created here, so a
      // newly allocated record keeps a null pointer.
      if (void* sub = load_ptr(k)) fillstruct(m->resolved, sub, overwrite, 0);
    } else {
      fillstruct(m->resolved, k, overwrite, 0);
    }
    return;
  }
  // Without a default value the member keeps its present content, even when overwrite is set.
  if (!m->defval || (m->flags & CNF_F_OWNED)) return;
  switch (t) {
    case MT_next:
    case MT_pointer:
    case MT_state:
    case MT_event:
    case MT_zstate:
    case MT_zevent:
    case MT_typedef:
    case MT_null:
      return;
    case MT_string:
    case MT_pwstring: {
      if (load_ptr(k)) {
        if (!overwrite) return;
        strfreevalue(nullptr, k);
      }
      // For text, defval points to a pointer to the string, hence the extra dereference.
      const char* text = *static_cast<const char* const*>(m->defval);
      if (text) store_ptr(k, dup_text(text));
      return;
    }
    case MT_symbol: {
      // A string is filled in when it is null, but a symbol is left alone unless overwrite is set.
      if (!overwrite) return;
      const auto* def = static_cast<const cnf_symbol_value*>(m->defval);
      cnf_symbol_value v{def->value, nullptr};
      if (def->text) v.text = dup_text(def->text);
      memcpy(k, &v, sizeof v);
      return;
    }
    default:
      break;
  }
  if (is_list_type(t)) {
    // defval holds the address of the default list's head pointer, so the head is loaded first.
    fill_list_member(t, k, load_ptr(m->defval), overwrite);
    return;
  }
  // A plain value has no null to show that it is unset, so without overwrite it is left untouched.
  if (overwrite) memcpy(k, m->defval, m->nsize);
}

// Applies defaults to the record and, unless single is set, to those linked behind it. Returns the
// pointer it was given, also when there is nothing to do.
void* fillstruct(const cnf_struct_desc* desc, void* record, int overwrite, int single) {
  if (!desc || !record || !desc->members) return record;
  for (void* r = record; r; r = desc->listlink ? next_of(desc, r) : nullptr) {
    if (desc->structtype == ST_union) {
      // Common members come first because the selector is among them: its default must be in place
      // before config_memberbymagic picks the variant to fill.
      for (const cnf_member_desc* m = desc->members; !is_end(m); m++)
        if ((m->flags & CNF_F_COMMON) && !(m->flags & CNF_F_NOFREE)) fillmember(m, r, overwrite);
      const cnf_member_desc* v = config_memberbymagic(desc, r);
      if (v && !(v->flags & CNF_F_NOFREE)) fillmember(v, r, overwrite);
    } else {
      for (const cnf_member_desc* m = desc->members; !is_end(m); m++)
        if (!(m->flags & CNF_F_NOFREE)) fillmember(m, r, overwrite);
    }
    if (single) break;
  }
  return record;
}

// --- release ---

void free_member(const cnf_member_desc* m, void* record) {
  // Members with this flag are not released with the record; fillstruct skips them too, so they
  // get no defaults.
  if (m->flags & CNF_F_NOFREE) return;
  u32 t = m->membertype;
  void* k = field(record, m);
  if (t == MT_union || t == MT_struct) {
    if (!m->resolved) return;
    // An embedded record has no pointer slot of its own, so a local one stands in for it. The
    // callee sets *p to null at the end, which then clears this local and not the record's bytes;
    // for an owned record it clears the real member.
    void* embedded = k;
    void** p = (m->flags & CNF_F_OWNED) ? static_cast<void**>(k) : &embedded;
    int owned = (m->flags & CNF_F_OWNED) ? 1 : 0;
    if (t == MT_union)
      free_union(m->resolved, p, owned);
    else
      free_struct(m->resolved->members, m->resolved->listlink, p, owned);
    return;
  }
  if (is_list_type(t)) {
    free_list_member(t, k);
    return;
  }
  if (t == MT_string || t == MT_pwstring) strfreevalue(find_type(t), k);
}

namespace {

// Frees the records of a list once their members are released. An
// embedded first record is storage of its owner and stays.
void free_records(const cnf_member_desc* listlink, void** p, int owned) {
  void* r = *p;
  if (!listlink) {
    if (owned) kfree(r);
    *p = nullptr;
    return;
  }
  // The first record is part of its owner, so freeing starts with the second.
  if (!owned) r = load_ptr(static_cast<u8*>(r) + listlink->noffset);
  while (r) {
    // The link must be read before kfree, as the record can't be touched afterwards.
    void* next = load_ptr(static_cast<u8*>(r) + listlink->noffset);
    kfree(r);
    r = next;
  }
  *p = nullptr;
}

}  // namespace

void free_struct(const cnf_member_desc* members, const cnf_member_desc* listlink, void** p,
                 int owned) {
  if (!*p) return;
  // Goes through the whole chain releasing members while the records still exist; free_records
  // then makes a second pass for the records themselves.
  for (void* r = *p; r; r = listlink ? load_ptr(static_cast<u8*>(r) + listlink->noffset) : nullptr)
    if (members)
      for (const cnf_member_desc* m = members; !is_end(m); m++) free_member(m, r);
  free_records(listlink, p, owned);
}

void free_union(const cnf_struct_desc* desc, void** p, int owned) {
  if (!*p) return;
  for (void* r = *p; r; r = desc->listlink ? next_of(desc, r) : nullptr) {
    if (!desc->members) continue;
    // Only common members and the selected variant are released. The other variants overlay the
    // same bytes, which would be mistaken for their pointers.
    for (const cnf_member_desc* m = desc->members; !is_end(m); m++)
      if (m->flags & CNF_F_COMMON) free_member(m, r);
    // The selector can still be read here, because free_member leaves plain values unchanged.
    if (const cnf_member_desc* v = config_memberbymagic(desc, r)) free_member(v, r);
  }
  free_records(desc->listlink, p, owned);
}

// Takes the address of the caller's pointer and sets it to null after the release, so a second
// call with it does nothing.
void config_freestruct(const cnf_struct_desc* desc, void** p) {
  if (!desc || !p || !*p) return;
  // The first release creates the flag; later ones need not search the
  // table again (the kept handle goes back to -1 when the table is freed).
  static int conffree_handle = -1;
  if (__atomic_load_n(&conffree_handle, __ATOMIC_RELAXED) < 0)
    debug_gethandle_kept("conffree", &conffree_handle);
  // For a type that isn't a record, nothing is freed and the caller's pointer stays set.
  if (!config_is_recordtype(desc->structtype)) return;
  if (desc->structtype == ST_union)
    free_union(desc, p, 1);
  else
    free_struct(desc->members, desc->listlink, p, 1);
}
