// The PCP generic netlink family "pcp": how the user-space PCP server hands
// MAP and PEER requests to the module and gets their answers, the epochs,
// and the ANNOUNCE events of the group "pcpannounce".
#pragma once

#include "platform/types.h"

struct net;

#define PCP_NL_FAMILY_NAME "pcp"
#define PCP_NL_VERSION 1
#define PCP_NL_MCGRP_NAME "pcpannounce"

enum pcp_nl_cmd {
  PCP_NL_C_NOOP = 0,
  PCP_NL_C_ANNOUNCE = 1,
  PCP_NL_C_MAP = 2,
  PCP_NL_C_PEER = 3,
};

enum pcp_nl_attr {
  PCP_NL_A_UNSPEC,
  PCP_NL_A_LIFETIME,             // u32
  PCP_NL_A_CLIENT_ADDR,          // 16 bytes
  PCP_NL_A_RESULT,               // u8
  PCP_NL_A_EPOCH,                // u32
  PCP_NL_A_NONCE,                // 12 bytes
  PCP_NL_A_PROTOCOL,             // u8
  PCP_NL_A_INTERNAL_PORT,        // u16
  PCP_NL_A_EXTERNAL_PORT,        // u16
  PCP_NL_A_EXTERNAL_ADDR,        // 16 bytes
  PCP_NL_A_REMOTE_PORT,          // u16
  PCP_NL_A_REMOTE_ADDR,          // 16 bytes
  PCP_NL_A_IFNR,                 // u16
  PCP_NL_A_ROUTER,               // flag
  PCP_NL_A_PREFER_FAILURE,       // flag
  PCP_NL_A_THIRD_PARTY,          // 16 bytes
  PCP_NL_A_FILTERS,              // nested list of nested filters
  PCP_NL_A_DESCRIPTION,          // binary, at most PCP_NL_DESC_MAX bytes
  PCP_NL_A_ITEM_TYPE,            // u8
  PCP_NL_A_PORTSET,              // nested
  PCP_NL_A_PREFIXLEN,            // u8
  PCP_NL_A_UNIQID,               // u32
  PCP_NL_A_ONLY_LOCAL,           // flag
  PCP_NL_A_IGNORE_PROXY_ERRORS,  // flag
  PCP_NL_A_PROXY_ERROR_IGNORED,  // flag
};
#define PCP_NL_A_MAX PCP_NL_A_PROXY_ERROR_IGNORED

enum { PCP_NL_FILTER_A_UNSPEC, PCP_NL_FILTER_A_PREFIXLEN, PCP_NL_FILTER_A_PORT, PCP_NL_FILTER_A_ADDR };
#define PCP_NL_FILTER_A_MAX PCP_NL_FILTER_A_ADDR
enum { PCP_NL_PORTSET_A_UNSPEC, PCP_NL_PORTSET_A_COUNT, PCP_NL_PORTSET_A_FIRST, PCP_NL_PORTSET_A_PARITY };
#define PCP_NL_PORTSET_A_MAX PCP_NL_PORTSET_A_PARITY

#define PCP_NL_DESC_MAX 1016
#define PCP_NL_MAX_FILTERS 3
#define PCP_NL_REPLY_SIZE 3904

#define PCP_OPCODE_ANNOUNCE 0
#define PCP_OPCODE_MAP 1
#define PCP_OPCODE_PEER 2

// Item types that the family itself looks at.
#define PCP_ITEM_TYPE_IGDPROBE 2
#define PCP_ITEM_TYPE_PROXY 10

// Record flags.
#define PCP_REQ_F_PREFER_FAILURE 0x80
#define PCP_REQ_F_ONLY_LOCAL 0x40
#define PCP_REQ_F_IGNORE_PROXY_ERRORS 0x20
#define PCP_REQ_F_PARITY 0x10
#define PCP_REQ_F_THIRD_PARTY 0x08  // the internal address is the third-party one
#define PCP_REQ_F_IFACE 0x04        // the request names its interface
#define PCP_REQ_F_ROUTER 0x02       // the internal host is the router itself
#define PCP_REQ_F_PROXY_ERROR_IGNORED 0x01

struct pcp_item_cfg_filter {
  u8 remote_addr[16];
  u16 remote_port;
  u8 prefixlen;
};

// One request and, later, its answer (or an ANNOUNCE event: port id 0).
// Addresses are 16 bytes, IPv4 in IPv4-mapped form.
struct pcp_item_cfg {
  pcp_item_cfg* next;
  u32 portid;
  u8 result;
  u32 epoch;
  u8 opcode;
  u8 protocol;
  u8 flags;
  u8 item_type;
  u32 lifetime;
  u8 nonce[12];
  u8 client_addr[16];
  u8 ext_addr[16];  // suggested, then assigned
  u8 remote_addr[16];
  u16 internal_port;
  u16 ext_port;
  u16 remote_port;
  u16 ifnr;
  u32 uniqid;
  u8 third_party_addr[16];
  u32 nfilters;
  pcp_item_cfg_filter filters[PCP_NL_MAX_FILTERS + 1];
  char* description;  // own copy, NUL-terminated, or null
  u32 desc_len;
  u16 portset_count;
  u16 portset_first;
  u8 prefixlen;
  // The requester's namespace: the answer goes to its port id there.
  net* ns;
};

// Non-zero: the handler answered in the record (it goes back at once);
// 0: the handler keeps the record and queues the answer later.
typedef int (*pcp_request_handler_fn)(pcp_item_cfg* req);

// 0, or the registration's error (-12 when the cache cannot be made).
int pcp_nl_init();
void pcp_nl_cleanup();
void pcp_nl_register_request_handler(pcp_request_handler_fn handler);
pcp_request_handler_fn pcp_nl_request_handler();

// The record goes back to its requester (or, opcode 0, to every member of
// "pcpannounce") and is freed after sending.
void pcp_nl_queue_reply(pcp_item_cfg* rec);
// Zeroed, with the port id and the initial namespace; null when the cache
// is empty.
pcp_item_cfg* pcp_item_cfg_alloc(u32 portid);
void pcp_item_cfg_free(pcp_item_cfg* rec);

void pcp_nl_new_epoch_v4();
void pcp_nl_new_epoch_v6();
void pcp_nl_new_epoch();
// Seconds since the epoch of the address's family.
u32 pcp_nl_epoch_of(const u8 addr[16]);
// 0, or -1 when no record could be had (both: when either failed).
int pcp_nl_generate_announce_ipv4();
int pcp_nl_generate_announce_ipv6();
int pcp_nl_generate_announce();

// The family's id and its group's id once registered (0 before).
unsigned pcp_nl_family_id();
unsigned pcp_nl_announce_group();
