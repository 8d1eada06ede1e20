#include "support/stringlist.h"

#include <cstdint>
#include <cstring>

#include "platform/printk.h"
#include "platform/slab.h"

// On the 32-bit target the kernel nodes are laid out as the daemon's.
static_assert(sizeof(void*) != 4 || sizeof(IPADDRLIST) == USER_IPADDRLIST_SIZE);
static_assert(sizeof(void*) != 4 || sizeof(INADDRLIST) == USER_INADDRLIST_SIZE);
static_assert(sizeof(void*) != 4 || sizeof(IP6ADDRLIST) == USER_IP6ADDRLIST_SIZE);
static_assert(sizeof(void*) != 4 || sizeof(IP6PREFIXLIST) == USER_IP6PREFIXLIST_SIZE);
static_assert(sizeof(void*) != 4 || sizeof(MACADDRLIST) == USER_MACADDRLIST_SIZE);
static_assert(sizeof(void*) != 4 || sizeof(STRINGLIST) == USER_STRINGLIST_SIZE);
static_assert(sizeof(MEMBLOCK) == 4 && sizeof(INADDR) == 20 && sizeof(IP6PREFIX) == 20);

namespace {

// Lists are built from softirq context too: never sleep.
void* list_alloc(size_t size) {
  void* p = kmalloc(size, GFP_ATOMIC);
  if (!p) printk(KERN_ERR "malloc(%zu) failed\n", size);
  return p;
}

// An allocation for a copy from user memory: refused like one that found
// no memory when the copy's budget has no room for it.
void* budget_alloc(usercopy_budget* budget, size_t size) {
  void* p = usercopy_charge(budget, size) ? kmalloc(size, GFP_ATOMIC) : nullptr;
  if (!p) printk(KERN_ERR "malloc(%zu) failed\n", size);
  return p;
}

template <typename Node>
Node* new_node() {
  auto* n = static_cast<Node*>(list_alloc(sizeof(Node)));
  if (n) memset(n, 0, sizeof(Node));
  return n;
}

template <typename Node>
Node* new_node(usercopy_budget* budget) {
  auto* n = static_cast<Node*>(budget_alloc(budget, sizeof(Node)));
  if (n) memset(n, 0, sizeof(Node));
  return n;
}

template <typename Node>
void link_last(Node** head, Node* n) {
  while (*head) head = &(*head)->next;
  *head = n;
}

template <typename Node>
void free_nodes(Node** head) {
  Node* n = *head;
  *head = nullptr;
  while (n) {
    Node* next = n->next;
    kfree(n);
    n = next;
  }
}

// Walks the user chain at `first`: each node is read whole (UserSize bytes,
// its next pointer first) and handed to fill(), which sets up a new kernel
// node from the raw bytes, charged to the budget. The budget also ends a
// chain whose links loop. The kernel chain keeps a tail pointer so that a
// long chain costs one pass, not one walk per node.
template <typename Node, u32 UserSize, typename Fill, typename Free>
Node* copy_chain_from_user(uptr first, usercopy_budget* budget, Fill fill, Free release) {
  usercopy_budget own;
  if (!budget) budget = &own;
  Node* head = nullptr;
  Node** tail = &head;
  // A chain that comes back to a node it passed never ends: it is refused
  // as soon as that shows (Brent's cycle finding on the user addresses, no
  // further reads), not after the budget's worth of copies.
  uptr mark = first;
  size_t power = 1, steps = 0;
  for (uptr u = first; !u.is_null();) {
    u8 raw[UserSize];
    if (copy_from_user(raw, u, UserSize) != 0) break;
    Node* n = fill(raw, budget);
    if (!n) break;
    *tail = n;
    tail = &n->next;
    u = to_uptr(get_be32(raw));
    if (u.is_null()) return head;
    if (u == mark) break;
    if (++steps == power) {
      mark = u;
      power <<= 1;
      steps = 0;
    }
  }
  release(&head);
  return nullptr;
}

}  // namespace

size_t usercopy_cost(size_t size) {
  size_t c = 32;
  while (c < size && c <= SIZE_MAX / 2) c <<= 1;
  return c < size ? SIZE_MAX : c;
}

bool usercopy_charge(usercopy_budget* budget, size_t size) {
  size_t c = usercopy_cost(size);
  if (c > budget->left) return false;
  budget->left -= c;
  return true;
}

char* usertext_copy_from_user(uptr text, usercopy_budget* budget) {
  // strnlen_user counts the NUL; above the bound means there is none within
  // it, so the text could not be allocated in one piece anyway.
  long n = strnlen_user(text, long(KMALLOC_MAX_SIZE));
  if (n <= 0) return nullptr;
  if (n > long(KMALLOC_MAX_SIZE)) {
    printk(KERN_ERR "malloc(%zu) failed\n", size_t(n));
    return nullptr;
  }
  usercopy_budget own;
  auto* buf = static_cast<char*>(budget_alloc(budget ? budget : &own, size_t(n)));
  if (!buf) return nullptr;
  if (copy_from_user(buf, text, u32(n)) != 0) {
    kfree(buf);
    return nullptr;
  }
  buf[n - 1] = 0;
  return buf;
}

// IPv4 addresses.

int ipaddrlist_append_ipaddr(IPADDRLIST** head, be32 addr) {
  auto* n = new_node<IPADDRLIST>();
  if (!n) return -1;
  n->ipaddr = addr;
  link_last(head, n);
  return 0;
}

void ipaddrlist_free(IPADDRLIST** head) { free_nodes(head); }

IPADDRLIST* ipaddrlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<IPADDRLIST, USER_IPADDRLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) {
        auto* n = new_node<IPADDRLIST>(b);
        // The user's bytes are already in network order.
        if (n) n->ipaddr = cpu_to_be32(get_be32(raw + 4));
        return n;
      },
      ipaddrlist_free);
}

// Addresses of either family.

int inaddrlist_append_inaddr(INADDRLIST** head, const INADDR* addr) {
  auto* n = new_node<INADDRLIST>();
  if (!n) return -1;
  n->inaddr = *addr;
  link_last(head, n);
  return 0;
}

void inaddrlist_free(INADDRLIST** head) { free_nodes(head); }

INADDRLIST* inaddrlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<INADDRLIST, USER_INADDRLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) {
        auto* n = new_node<INADDRLIST>(b);
        if (n) {
          n->inaddr.family = get_be32(raw + 4);
          memcpy(n->inaddr.addr, raw + 8, 16);
        }
        return n;
      },
      inaddrlist_free);
}

// IPv6 addresses.

int ip6addrlist_append_ip6addr(IP6ADDRLIST** head, const u8 addr[16]) {
  auto* n = new_node<IP6ADDRLIST>();
  if (!n) return -1;
  memcpy(n->ip6addr, addr, 16);
  link_last(head, n);
  return 0;
}

void ip6addrlist_free(IP6ADDRLIST** head) { free_nodes(head); }

IP6ADDRLIST* ip6addrlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<IP6ADDRLIST, USER_IP6ADDRLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) {
        auto* n = new_node<IP6ADDRLIST>(b);
        if (n) memcpy(n->ip6addr, raw + 4, 16);
        return n;
      },
      ip6addrlist_free);
}

IP6ADDRLIST* ip6addrlist_copy(const IP6ADDRLIST* list) {
  IP6ADDRLIST* head = nullptr;
  IP6ADDRLIST** tail = &head;
  for (; list; list = list->next) {
    auto* n = new_node<IP6ADDRLIST>();
    if (!n) {
      ip6addrlist_free(&head);
      return nullptr;
    }
    memcpy(n->ip6addr, list->ip6addr, 16);
    *tail = n;
    tail = &n->next;
  }
  return head;
}

// IPv6 prefixes.

int ip6prefixlist_append_prefix(IP6PREFIXLIST** head, const u8 addr[16], u32 prefixlen) {
  auto* n = new_node<IP6PREFIXLIST>();
  if (!n) return -1;
  memcpy(n->prefix.addr, addr, 16);
  n->prefix.prefixlen = prefixlen;
  link_last(head, n);
  return 0;
}

void ip6prefixlist_free(IP6PREFIXLIST** head) { free_nodes(head); }

IP6PREFIXLIST* ip6prefixlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<IP6PREFIXLIST, USER_IP6PREFIXLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) {
        auto* n = new_node<IP6PREFIXLIST>(b);
        if (n) {
          memcpy(n->prefix.addr, raw + 4, 16);
          n->prefix.prefixlen = get_be32(raw + 20);
        }
        return n;
      },
      ip6prefixlist_free);
}

// MAC addresses.

int macaddrlist_append_macaddr(MACADDRLIST** head, const u8 mac[6]) {
  auto* n = new_node<MACADDRLIST>();
  if (!n) return -1;
  memcpy(n->mac, mac, 6);
  link_last(head, n);
  return 0;
}

void macaddrlist_free(MACADDRLIST** head) { free_nodes(head); }

MACADDRLIST* macaddrlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<MACADDRLIST, USER_MACADDRLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) {
        auto* n = new_node<MACADDRLIST>(b);
        if (n) memcpy(n->mac, raw + 4, 6);  // the user's padding is not taken
        return n;
      },
      macaddrlist_free);
}

// Texts.

namespace {

// A node owning `text` (already allocated), or null.
STRINGLIST* string_node(char* text) {
  auto* n = new_node<STRINGLIST>();
  if (n) n->string = text;
  return n;
}

}  // namespace

int stringlist_append_string(STRINGLIST** head, const char* s) {
  if (!s) return -1;
  size_t len = strlen(s) + 1;
  auto* copy = static_cast<char*>(list_alloc(len));
  if (!copy) return -1;
  memcpy(copy, s, len);
  STRINGLIST* n = string_node(copy);
  if (!n) {
    kfree(copy);
    return -1;
  }
  link_last(head, n);
  return 0;
}

void stringlist_free(STRINGLIST** head) {
  STRINGLIST* n = *head;
  *head = nullptr;
  while (n) {
    STRINGLIST* next = n->next;
    kfree(n->string);
    kfree(n);
    n = next;
  }
}

STRINGLIST* stringlist_copy_from_user(uptr first, usercopy_budget* budget) {
  return copy_chain_from_user<STRINGLIST, USER_STRINGLIST_SIZE>(
      first, budget,
      [](const u8* raw, usercopy_budget* b) -> STRINGLIST* {
        char* text = usertext_copy_from_user(to_uptr(get_be32(raw + 4)), b);
        if (!text) return nullptr;
        auto* n = new_node<STRINGLIST>(b);
        if (n)
          n->string = text;
        else
          kfree(text);
        return n;
      },
      stringlist_free);
}

int stringlist_in(const STRINGLIST* list, const char* s) {
  if (!s) return 0;
  for (; list; list = list->next)
    if (strcmp(list->string, s) == 0) return 1;
  return 0;
}

int stringlist_remove_string(STRINGLIST** head, const char* s) {
  if (!s) return 0;
  for (STRINGLIST** pp = head; *pp; pp = &(*pp)->next) {
    STRINGLIST* n = *pp;
    if (strcmp(n->string, s) == 0) {
      *pp = n->next;
      kfree(n->string);
      kfree(n);
      return 1;
    }
  }
  return 0;
}

int stringlist_append_string_unique(STRINGLIST** head, const char* s) {
  if (s && stringlist_in(*head, s)) return 0;
  return stringlist_append_string(head, s);
}

// Byte blocks.

namespace {

// Lengths near 4 GiB would wrap the 32-bit size of the target.
bool block_len_ok(u32 len) { return len <= 0xFFFFFFFFu - sizeof(MEMBLOCK); }

MEMBLOCK* new_block(u32 len) {
  if (!block_len_ok(len)) return nullptr;
  return static_cast<MEMBLOCK*>(list_alloc(sizeof(MEMBLOCK) + len));
}

}  // namespace

MEMBLOCK* memblock_copy(const MEMBLOCK* block) {
  if (!block) return nullptr;
  MEMBLOCK* b = new_block(block->len);
  if (!b) return nullptr;
  b->len = block->len;
  memcpy(b->data, block->data, block->len);
  return b;
}

void memblock_free(MEMBLOCK** block) {
  kfree(*block);
  *block = nullptr;
}

int memblock_set(MEMBLOCK** block, const void* data, u32 len) {
  MEMBLOCK* b = new_block(len);
  if (!b) return -1;
  b->len = len;
  if (len) memcpy(b->data, data, len);
  kfree(*block);
  *block = b;
  return 0;
}

MEMBLOCK* memblock_copy_from_user(uptr block, usercopy_budget* budget) {
  if (block.is_null()) return nullptr;
  u32 len;
  if (get_user(len, block) != 0) return nullptr;
  if (!block_len_ok(len)) return nullptr;
  usercopy_budget own;
  auto* b = static_cast<MEMBLOCK*>(budget_alloc(budget ? budget : &own, sizeof(MEMBLOCK) + len));
  if (!b) return nullptr;
  if (copy_from_user(b, block, u32(sizeof(MEMBLOCK)) + len) != 0) {
    kfree(b);
    return nullptr;
  }
  // The bytes were copied as they lie; the length is the one the size was
  // taken from, whatever the user wrote in between.
  b->len = len;
  return b;
}
