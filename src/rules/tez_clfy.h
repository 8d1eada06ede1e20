// The packet classifier: keyword rules ("dev eth0 ip.proto udp udp.dport
// 67,68"), the named MAC and destination tables they refer to, matching,
// the decision tree a rule set is turned into, classification into the
// packet's 16-bit class field and the actions rules run.
//
// Rule sets take no lock: their users build a tree and install it before
// packets see it. The tables are shared by every set and change while
// packets pass (DHCP matches learn client addresses, the daemon fills
// destination tables), so each table guards its entries with its own
// bottom-half spin lock, held only for one table operation.
#pragma once

#include <cstddef>

#include "platform/spinlock.h"
#include "platform/types.h"
#include "rules/ipaccess.h"

struct net_device;
struct sk_buff;
struct dhcppacketmatch;

// Check flags.
enum : u32 {
  TEZ_CLFY_DEV = 0x1,
  TEZ_CLFY_BRDEV = 0x4,
  TEZ_CLFY_LOCALMARK = 0x10,
  TEZ_CLFY_ETHPROTO = 0x20,
  TEZ_CLFY_ETHSRC = 0x100,
  TEZ_CLFY_ETHDST = 0x200,
  TEZ_CLFY_ETHSRCOUI = 0x400,
  TEZ_CLFY_ETHDSTOUI = 0x800,
  TEZ_CLFY_VLANID = 0x1000,
  TEZ_CLFY_VLANPRIO = 0x2000,
  TEZ_CLFY_ETHSRCTAB = 0x4000,
  TEZ_CLFY_IPVERSION = 0x10000,
  TEZ_CLFY_IPPROTO = 0x20000,
  TEZ_CLFY_IPTOS = 0x40000,
  TEZ_CLFY_IPSADDR = 0x80000,
  TEZ_CLFY_IPDADDR = 0x100000,
  TEZ_CLFY_SPORT = 0x200000,
  TEZ_CLFY_DPORT = 0x400000,
  TEZ_CLFY_DHCP = 0x800000,
  TEZ_CLFY_IPLEN = 0x1000000,
  TEZ_CLFY_PACKETMATCH = 0x2000000,
  TEZ_CLFY_ICMPTYPE = 0x4000000,
  TEZ_CLFY_TCPFLAGS = 0x8000000,
  TEZ_CLFY_IPDSTTAB = 0x10000000,
  // What makes a rule need an IP header (normalisation adds eth.proto).
  TEZ_CLFY_IPCHECKS = 0x1bff0000,
};

// u16 match operators: those of the access rules (none, eq, ne, lt, le,
// gt, ge, range).
enum : u32 {
  TEZ_CLFY_OP_NONE = IPACCESS_OP_NONE,
  TEZ_CLFY_OP_EQ = IPACCESS_OP_EQ,
  TEZ_CLFY_OP_NE = IPACCESS_OP_NE,
  TEZ_CLFY_OP_LT = IPACCESS_OP_LT,
  TEZ_CLFY_OP_LE = IPACCESS_OP_LE,
  TEZ_CLFY_OP_GT = IPACCESS_OP_GT,
  TEZ_CLFY_OP_GE = IPACCESS_OP_GE,
  TEZ_CLFY_OP_RANGE = IPACCESS_OP_RANGE,
};

#define TEZ_CLFY_TEXT_MAX 256
#define TEZ_CLFY_DEVNAME_LEN 17
#define TEZ_CLFY_TABNAME_LEN 16
#define TEZ_CLFY_MAX_ACTIONS 23
#define TEZ_CLFY_ACTIONNAME_LEN 12

struct tez_clfy_u16match {
  u32 op;
  u16 low;
  u16 high;  // range only
};

struct ethersrctab {
  ethersrctab* next;
  spinlock_t lock;  // the entries
  char name[TEZ_CLFY_TABNAME_LEN];
  u32 count;
  u32 capacity;
  u8 (*addr)[6];
};

// IPv4 entries: address and mask in the first two words of `addr`.
struct tez_clfy_ipaddr {
  u8 addr[16];
  u8 plen;
  u8 family;  // 4 or 6
};

struct ipdsttab {
  ipdsttab* next;
  spinlock_t lock;  // the entries
  char name[TEZ_CLFY_TABNAME_LEN];
  u32 count;
  u32 capacity;
  tez_clfy_ipaddr* entry;
};

struct tez_clfy_dhcpmatch;
struct tez_clfy_set;

struct tez_clfy {
  tez_clfy* next;
  tez_clfy* child;
  tez_clfy_set* set;
  u32 id;
  u32 checkflags;
  s32 devindex;
  char devname[TEZ_CLFY_DEVNAME_LEN];
  s32 brdevindex;
  char brdevname[TEZ_CLFY_DEVNAME_LEN];
  u8* localmarks;  // TCCLASS_MAX bytes
  u8 srcmac[6];
  u8 dstmac[6];
  u16 ethproto;
  ethersrctab* ethsrctab;
  u16 nvlanid;
  tez_clfy_u16match* vlanid;
  u8 vlanprio;
  u8 ipversion;
  u8 ipproto;
  u8 tos;
  u8 tosmask;
  tez_clfy_ipaddr saddr;
  tez_clfy_ipaddr daddr;
  tez_clfy_u16match iplen;
  ipdsttab* dsttab;
  u16 nsport;
  tez_clfy_u16match* sport;
  u16 ndport;
  tez_clfy_u16match* dport;
  u16 tcpflags;
  u16 tcpflagsmask;
  tez_clfy_dhcpmatch* dhcp;
  char* packetmatch;
  u8 icmptype;
  u32 matchcount;
  s32 action;  // 1-based, 0 none
  void* actiondata;  // the action's own word (clones share it)
  u16 classvalue;
};

// The tree as the packet path reads it: one block of fixed-size nodes, each
// list of siblings side by side (made by tez_clfy_set_optim, dropped by any
// change to the set's list).
struct tez_clfy_packed;

struct tez_clfy_set {
  char name[16];
  tez_clfy* first;
  void* user;
  tez_clfy_packed* packed;
};

// One packet as the caller describes it.
struct tez_clfy_pktinfo {
  int ifindex1;  // brdev
  int ifindex2;  // dev
  const u8* machdr;  // 14 bytes, or none
  u16 ethtype;
  u16 vlan;  // the kernel's tag word: 0x1000 present, bits 13-15 priority, 0-11 id
  const u8* nethdr;
  u32 netlen;  // bytes present from nethdr
};

// The net-device lookups the classifier needs, supplied by the core. With
// none installed no device exists (index -1).
struct tez_clfy_devops {
  int (*ifindex_by_name)(const char* name);  // -1 when there is none
  const char* (*name)(const net_device* dev);
  int (*ifindex)(const net_device* dev);
};
// Installs the lookups (none: remove them); returns the previous ones.
const tez_clfy_devops* tez_clfy_set_devops(const tez_clfy_devops* ops);

typedef int (*tez_clfy_exec_func)(tez_clfy* rule, sk_buff* skb, const u8* machdr, u32 ethtype_vlan,
                                  const u8* nethdr);
typedef void (*tez_clfy_free_func)(tez_clfy* rule);

// ---------------------------------------------------------------------------
// Rules.

int tez_clfy_parse(const char* text, tez_clfy** out);
tez_clfy* tez_clfy_alloc();
void tez_clfy_free(tez_clfy* rule);
tez_clfy* tez_clfy_clone(const tez_clfy* rule);
// A clone keeping only the checks in `flags` (and their lists).
tez_clfy* tez_clfy_checkflag_clone(const tez_clfy* rule, u32 flags);
void tez_clfy_optim(tez_clfy* rule);
void tez_clfy_add_ip_sport(tez_clfy* rule, u32 op, u16 low, u16 high);
void tez_clfy_add_ip_dport(tez_clfy* rule, u32 op, u16 low, u16 high);
void tez_clfy_add_vlanid(tez_clfy* rule, u32 op, u16 low, u16 high);
int tez_clfy_add_localmark(tez_clfy* rule, const u8* marks);
int tez_clfy_add_dhcppacketmatch(tez_clfy* rule, int code, u32 enterprise, int field, const char* pattern,
                                 const char* tabname);
int tez_clfy_add_packetmatch(tez_clfy* rule, const char* pattern);
char* tez_clfy_as_string(int depth, const tez_clfy* rule, char* buf, size_t size);
// 1 when the u16 value satisfies the match.
int tez_clfy_u16match_ok(const tez_clfy_u16match* m, u16 value);

// ---------------------------------------------------------------------------
// Tables.

ethersrctab* _tez_clfy_ethersrctab_create(const char* name);
int _tez_clfy_ethersrctab_add(ethersrctab* tab, const u8* mac);
void _tez_clfy_ethersrctab_free(ethersrctab* tab);
int tez_clfy_ethersrctab_is_in(ethersrctab* tab, const u8* mac);
// Removes the address when present: 0, -1 when absent.
int _tez_clfy_ethersrctab_del(ethersrctab* tab, const u8* mac);
// The shared table of that name (compared over the stored 15 characters).
ethersrctab* tez_clfy_ethersrctab_find(const char* name);
ethersrctab* tez_clfy_ethersrctab_find_or_create(const char* name);

ipdsttab* tez_clfy_ipdsttab_find(const char* name);
ipdsttab* tez_clfy_ipdsttab_find_or_create(const char* name);
int tez_clfy_ipdsttab_add4(const char* name, be32 addr);
int tez_clfy_ipdsttab_add6(const char* name, const u8 addr[16]);
int tez_clfy_ipdsttab_del4(const char* name, be32 addr);
int tez_clfy_ipdsttab_del6(const char* name, const u8 addr[16]);
int tez_clfy_ipdsttab_reset(const char* name);
int tez_clfy_ipdsttab_is_in(ipdsttab* tab, be32 addr);
int tez_clfy_ip6dsttab_is_in(ipdsttab* tab, const u8 addr[16]);

// Frees every shared table (module unload; no rule may still use one).
void tez_clfy_tables_exit();

// ---------------------------------------------------------------------------
// Sets, trees, classification.

void tez_clfy_add_head(tez_clfy_set* set, tez_clfy* rule);
void tez_clfy_add_tail(tez_clfy_set* set, tez_clfy* rule);
int tez_clfy_del_and_free(tez_clfy_set* set, tez_clfy* rule);
// Unlinks the top-level rule (compared by address) without freeing it, so
// that a set that packets walk unlocked can free it after a grace period:
// 0, -1 when it is not in the set. The rule keeps its owner set.
int tez_clfy_unlink(tez_clfy_set* set, tez_clfy* rule);
void tez_clfy_del_and_free_all(tez_clfy_set* set);
int tez_clfy_set_optim(tez_clfy_set* src, tez_clfy_set* dst);
// Orders two rules on the checks in `mask`: 0 when equal there.
int tez_clfy_cmp(const tez_clfy* a, const tez_clfy* b, u32 mask);
int tez_clfy_matches(tez_clfy* rule, const tez_clfy_pktinfo* info, u32 unused, u8 localmark);
tez_clfy* tez_clfy_get_clfy_from_set(tez_clfy_set* set, sk_buff* skb, const tez_clfy_pktinfo* info);
int tez_clfy_set_execute(tez_clfy_set* set, sk_buff* skb, const tez_clfy_pktinfo* info);
int tez_clfy_set_walk(tez_clfy_set* set, int (*fn)(tez_clfy* rule, int depth, void* arg), void* arg);
void tez_clfy_set_show(tez_clfy_set* set);
void tez_clfy_set_update_dev(tez_clfy_set* set, const net_device* dev, int gone);
int tez_clfy_register_action(const char* name, tez_clfy_exec_func exec, tez_clfy_free_func free);
// The action's name, or none for a number outside the registered ones.
const char* tez_clfy_action_name(s32 action);
int tez_clfy_set_debugflag(int value);

// The packet's class field: bit 15 classified, bits 8-14 class, 0-7 local mark.
u16& tez_clfy_skb_class(sk_buff* skb);

namespace tez_clfy_testing {
// Forgets the registered actions (between tests).
void reset_actions();
// Lays the set's list out as tez_clfy_set_optim lays out its tree (a flat
// set thus searched the same way): 0, -1 out of memory.
int pack(tez_clfy_set* set);
}  // namespace tez_clfy_testing
