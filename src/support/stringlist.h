// The typed lists and byte blocks of configuration records.
//
// Each list is a singly linked chain of small nodes whose head is a plain
// pointer in the owning record (null: empty). User space (the connection
// daemon) builds the same chains in its own memory with 32-bit big-endian
// pointers and numbers; the *_copy_from_user functions rebuild such a chain
// node by node in kernel memory. A kernel list owns its nodes, texts and
// blocks: the free functions release everything and clear the head.
//
// Nothing here locks: the owner of a list serialises its use.
#pragma once

#include "platform/types.h"
#include "platform/uaccess.h"

// What one copy from user memory may take from the allocator in all: every
// record, node, text and block it makes is charged as it is made, at the
// size the target's allocator serves it with. The bound is in bytes, not in
// nodes: a chain whose links loop back, or a long chain of nodes that all
// point at one large text, would otherwise ask for far more memory than
// there is. Far beyond any real configuration; a copy that would pass it
// fails like an allocation that found no memory.
constexpr size_t USERCOPY_BUDGET = 8u * 1024u * 1024u;

struct usercopy_budget {
  size_t left = USERCOPY_BUDGET;
};

// What an allocation of `size` bytes costs the budget: the allocator's size
// class (a power of two, at least 32 bytes).
size_t usercopy_cost(size_t size);
// Takes an allocation of `size` bytes from the budget: true, or false (and
// nothing taken) when it does not fit.
bool usercopy_charge(usercopy_budget* budget, size_t size);

// A kernel copy of the user text at `text`, terminated where it was measured
// even if the user changes it meanwhile and charged to the budget; null on a
// fault, or ("malloc(%zu) failed") with no memory or no room in the budget.
char* usertext_copy_from_user(uptr text, usercopy_budget* budget);

constexpr u32 INADDR_FAMILY_IPV4 = 2;
constexpr u32 INADDR_FAMILY_IPV6 = 10;

// An address of either family; an IPv4 address in the first 4 bytes.
struct INADDR {
  u32 family;
  u8 addr[16];
};

struct IP6PREFIX {
  u8 addr[16];
  u32 prefixlen;
};

struct IPADDRLIST {
  IPADDRLIST* next;
  be32 ipaddr;
};

struct INADDRLIST {
  INADDRLIST* next;
  INADDR inaddr;
};

struct IP6ADDRLIST {
  IP6ADDRLIST* next;
  u8 ip6addr[16];
};

struct IP6PREFIXLIST {
  IP6PREFIXLIST* next;
  IP6PREFIX prefix;
};

struct MACADDRLIST {
  MACADDRLIST* next;
  u8 mac[6];
  u8 pad[2];  // zero
};

struct STRINGLIST {
  STRINGLIST* next;
  char* string;
};

// One allocation: the length, then that many bytes.
struct MEMBLOCK {
  u32 len;
  u8 data[];
};

// Sizes of the nodes as the daemon lays them out (32-bit pointers).
constexpr u32 USER_IPADDRLIST_SIZE = 8;
constexpr u32 USER_INADDRLIST_SIZE = 24;
constexpr u32 USER_IP6ADDRLIST_SIZE = 20;
constexpr u32 USER_IP6PREFIXLIST_SIZE = 24;
constexpr u32 USER_MACADDRLIST_SIZE = 12;
constexpr u32 USER_STRINGLIST_SIZE = 8;

// Appends at the end: 0, or -1 when no node could be allocated.
int ipaddrlist_append_ipaddr(IPADDRLIST** head, be32 addr);
void ipaddrlist_free(IPADDRLIST** head);
// A kernel copy of the user chain starting at `first`, in the same order;
// null for a null address and on any failure (a fault in user memory, no
// memory, no room left in the budget), leaving nothing allocated. Each node
// (and text) is charged to `budget`; without one the copy has a budget of
// its own.
IPADDRLIST* ipaddrlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);

int inaddrlist_append_inaddr(INADDRLIST** head, const INADDR* addr);
void inaddrlist_free(INADDRLIST** head);
INADDRLIST* inaddrlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);

int ip6addrlist_append_ip6addr(IP6ADDRLIST** head, const u8 addr[16]);
void ip6addrlist_free(IP6ADDRLIST** head);
IP6ADDRLIST* ip6addrlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);
// A kernel copy; null when the list is empty or memory ran out.
IP6ADDRLIST* ip6addrlist_copy(const IP6ADDRLIST* list);

int ip6prefixlist_append_prefix(IP6PREFIXLIST** head, const u8 addr[16], u32 prefixlen);
void ip6prefixlist_free(IP6PREFIXLIST** head);
IP6PREFIXLIST* ip6prefixlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);

int macaddrlist_append_macaddr(MACADDRLIST** head, const u8 mac[6]);
void macaddrlist_free(MACADDRLIST** head);
MACADDRLIST* macaddrlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);

// Appends a copy of the text: 0, or -1 (nothing appended).
int stringlist_append_string(STRINGLIST** head, const char* s);
// Frees the texts and the nodes.
void stringlist_free(STRINGLIST** head);
// Each node's text pointer must designate a readable, terminated text.
STRINGLIST* stringlist_copy_from_user(uptr first, usercopy_budget* budget = nullptr);
// 1 when some entry equals the text byte for byte, else 0.
int stringlist_in(const STRINGLIST* list, const char* s);
// Unlinks and frees the first entry equal to the text: 1, or 0 if none.
int stringlist_remove_string(STRINGLIST** head, const char* s);
// 0 without change when the text is already present, else as append.
int stringlist_append_string_unique(STRINGLIST** head, const char* s);

// A new block with the same bytes; null for no block or no memory.
MEMBLOCK* memblock_copy(const MEMBLOCK* block);
void memblock_free(MEMBLOCK** block);
// Replaces the block by a copy of the data: 0, or -1 with the old block
// kept.
int memblock_set(MEMBLOCK** block, const void* data, u32 len);
// The user block {length (u32), bytes}; null for a null address, a fault,
// no memory or no room in the budget (as for the lists).
MEMBLOCK* memblock_copy_from_user(uptr block, usercopy_budget* budget = nullptr);
