// Generic netlink of the hosted kernel: message and attribute layout,
// attribute policies, families with their operations and multicast
// groups, the controller family, and netlink sockets with port ids,
// group membership and a namespace each.
//
// Netlink headers and integer attributes are in the machine's own byte
// order, as netlink defines them. Every length in a received message is
// checked against the bytes present before anything behind it is read.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/net_namespace.h"
#include "platform/skbuff.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------
// Messages.

struct nlmsghdr {
  u32 nlmsg_len;
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(nlmsghdr)))

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

struct nlmsgerr {
  int error;
  nlmsghdr msg;
};

inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
inline void* nlmsg_data(const nlmsghdr* nlh) { return (u8*)nlh + NLMSG_HDRLEN; }
inline int nlmsg_len(const nlmsghdr* nlh) { return int(nlh->nlmsg_len) - NLMSG_HDRLEN; }

struct genlmsghdr {
  u8 cmd;
  u8 version;
  u16 reserved;
};
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(genlmsghdr)))

// ---------------------------------------------------------------------------
// Attributes.

struct nlattr {
  u16 nla_len;
  u16 nla_type;
};
#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nlattr)))

inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void* nla_data(const nlattr* nla) { return (u8*)nla + NLA_HDRLEN; }
inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
inline int nla_ok(const nlattr* nla, int remaining) {
  return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
inline nlattr* nla_next(const nlattr* nla, int* remaining) {
  int totlen = NLA_ALIGN(nla->nla_len);
  *remaining -= totlen;
  return (nlattr*)((u8*)nla + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
  for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (nlattr*)nla_data(nla), nla_len(nla), rem)

// Attributes are 4-aligned inside the message; the getters still copy,
// so that no alignment is assumed.
inline u8 nla_get_u8(const nlattr* nla) { return *(const u8*)nla_data(nla); }
inline u16 nla_get_u16(const nlattr* nla) {
  u16 v;
  memcpy(&v, nla_data(nla), sizeof v);
  return v;
}
inline u32 nla_get_u32(const nlattr* nla) {
  u32 v;
  memcpy(&v, nla_data(nla), sizeof v);
  return v;
}
inline int nla_get_flag(const nlattr* nla) { return !!nla; }
// Copies at most count bytes of the payload; the number copied.
int nla_memcpy(void* dest, const nlattr* src, int count);

// Policy types (kernel 4.9 numbering). NLA_UNSPEC with a length is a
// binary attribute of at least that length; NLA_BINARY one of at most
// that length.
enum {
  NLA_UNSPEC,
  NLA_U8,
  NLA_U16,
  NLA_U32,
  NLA_U64,
  NLA_STRING,
  NLA_FLAG,
  NLA_MSECS,
  NLA_NESTED,
  NLA_NESTED_COMPAT,
  NLA_NUL_STRING,
  NLA_BINARY,
};
struct nla_policy {
  u16 type;
  u16 len;
};

// Parses the attribute stream into tb[0..maxtype] (unknown types are
// skipped), checking each against the policy: -ERANGE for an attribute
// too short (or, binary and string, too long) for its type, -EINVAL for an
// attribute whose length runs past the stream or falls short of its own
// header.
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy);
inline int nla_parse_nested(nlattr** tb, int maxtype, const nlattr* nla, const nla_policy* policy) {
  return nla_parse(tb, maxtype, (const nlattr*)nla_data(nla), nla_len(nla), policy);
}

// ---------------------------------------------------------------------------
// Building messages in socket buffers.

// A buffer for a message of `payload` bytes after the netlink header.
sk_buff* nlmsg_new(size_t payload, gfp_t flags);
inline void nlmsg_free(sk_buff* skb) { kfree_skb(skb); }
nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags);
inline void nlmsg_end(sk_buff* skb, nlmsghdr* nlh) { nlh->nlmsg_len = u32(skb->tail - (u8*)nlh); }
// Trims the buffer back to `mark` (a header or attribute put earlier).
void nlmsg_trim(sk_buff* skb, const void* mark);
inline void nlmsg_cancel(sk_buff* skb, nlmsghdr* nlh) { nlmsg_trim(skb, nlh); }

// 0, or -EMSGSIZE when the buffer has no room (nothing is put then).
int nla_put(sk_buff* skb, int type, int len, const void* data);
inline int nla_put_u8(sk_buff* skb, int type, u8 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_u16(sk_buff* skb, int type, u16 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_u32(sk_buff* skb, int type, u32 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_flag(sk_buff* skb, int type) { return nla_put(skb, type, 0, nullptr); }
inline int nla_put_string(sk_buff* skb, int type, const char* s) {
  return nla_put(skb, type, int(strlen(s) + 1), s);
}
// The nest's header, or null when there is no room.
nlattr* nla_nest_start(sk_buff* skb, int type);
int nla_nest_end(sk_buff* skb, nlattr* start);
inline void nla_nest_cancel(sk_buff* skb, nlattr* start) { nlmsg_trim(skb, start); }

// ---------------------------------------------------------------------------
// Families.

#define GENL_NAMSIZ 16
#define GENL_ADMIN_PERM 0x01
#define GENL_ID_CTRL NLMSG_MIN_TYPE

struct genl_info {
  u32 snd_seq;
  u32 snd_portid;
  nlmsghdr* nlhdr;
  genlmsghdr* genlhdr;
  void* userhdr;
  nlattr** attrs;
  net* _net;
  void* user_ptr[2];
};
inline net* genl_info_net(const genl_info* info) { return info->_net; }

struct genl_ops {
  int (*doit)(sk_buff* skb, genl_info* info);
  const nla_policy* policy;
  u8 cmd;
  u8 flags;  // GENL_ADMIN_PERM
};

struct genl_multicast_group {
  char name[GENL_NAMSIZ];
};

struct genl_family {
  unsigned id;  // given at registration
  unsigned hdrsize;
  char name[GENL_NAMSIZ];
  unsigned version;
  unsigned maxattr;
  bool netnsok;      // usable in every namespace, not only the initial one
  bool parallel_ops; // handlers run without the generic netlink lock
  const genl_ops* ops;
  unsigned n_ops;
  const genl_multicast_group* mcgrps;
  unsigned n_mcgrps;
  unsigned mcgrp_offset;  // group id of the first multicast group
  // Platform bookkeeping.
  genl_family* next;
  int inflight;
};

// 0, -EEXIST (a family of that name is registered), -EINVAL (no name, no
// operations, or too many groups), -ENOMEM.
int genl_register_family_with_ops_groups(genl_family* family, const genl_ops* ops, unsigned n_ops,
                                         const genl_multicast_group* grps, unsigned n_grps);
// Waits for handlers of the family that are still running; members of its
// groups lose their membership.
int genl_unregister_family(genl_family* family);

// The generic netlink header of a new message of the family, after the
// netlink header (type = the family's id); the user header behind it is
// returned. Null when the buffer has no room.
void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd);
inline void genlmsg_end(sk_buff* skb, void* hdr) {
  nlmsg_end(skb, (nlmsghdr*)((u8*)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(sk_buff* skb, void* hdr) {
  if (hdr) nlmsg_cancel(skb, (nlmsghdr*)((u8*)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
// Sends the message (always consumed) to the socket of that port id in that
// namespace: 0, -ECONNREFUSED (no such socket), -EAGAIN (its receive queue
// is full).
int genlmsg_unicast(net* ns, sk_buff* skb, u32 portid);
inline int genlmsg_reply(sk_buff* skb, genl_info* info) {
  return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}
// Sends the message (always consumed) to every member of the family's
// group (index into its groups) in every namespace except the socket
// `portid` of the initial one: 0 when one got it, -ESRCH when nobody
// listens.
int genlmsg_multicast_allns(const genl_family* family, sk_buff* skb, u32 portid, unsigned group, gfp_t flags);

// ---------------------------------------------------------------------------
// Controller family (id GENL_ID_CTRL): CTRL_CMD_GETFAMILY by name or id
// answers CTRL_CMD_NEWFAMILY with id, name, version, header size, largest
// attribute, operations and multicast groups.

enum {
  CTRL_CMD_UNSPEC,
  CTRL_CMD_NEWFAMILY,
  CTRL_CMD_DELFAMILY,
  CTRL_CMD_GETFAMILY,
};
enum {
  CTRL_ATTR_UNSPEC,
  CTRL_ATTR_FAMILY_ID,
  CTRL_ATTR_FAMILY_NAME,
  CTRL_ATTR_VERSION,
  CTRL_ATTR_HDRSIZE,
  CTRL_ATTR_MAXATTR,
  CTRL_ATTR_OPS,
  CTRL_ATTR_MCAST_GROUPS,
};
#define CTRL_ATTR_MAX CTRL_ATTR_MCAST_GROUPS
enum { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

// ---------------------------------------------------------------------------
// Netlink sockets of the hosted kernel (the host's endpoint and tests).

struct genl_sock;

namespace platform {

// Where a socket's messages go: a function that takes the bytes of one
// datagram (0, or -EAGAIN when it cannot take them now), or, without one,
// the socket's own receive queue (read by genl_sock_recv).
struct genl_deliver {
  int (*fn)(void* arg, const u8* data, u32 len);
  void* arg;
};

// A socket in the namespace (null: the initial one) with the next free port
// id; `admin` is the sender's right to administrator operations. Null when
// memory runs out.
genl_sock* genl_sock_create(net* ns, bool admin, genl_deliver deliver = {});
// Gives the socket another port id: 0, -EADDRINUSE (taken in its
// namespace), -EINVAL (0).
int genl_sock_bind(genl_sock* s, u32 portid);
u32 genl_sock_portid(const genl_sock* s);
// Joins or leaves a multicast group by id: 0 or -EINVAL (no such group).
int genl_sock_add_membership(genl_sock* s, u32 group);
int genl_sock_drop_membership(genl_sock* s, u32 group);
// Hands one datagram (a batch of messages) to the kernel, in the calling
// process's context: each message is served in turn; acknowledgements and
// errors go back to the socket. 0, -EMSGSIZE (longer than
// GENL_MAX_DATAGRAM: a buffer holds no more), or -ENOBUFS when no buffer
// could be had.
#define GENL_MAX_DATAGRAM 65504u
int genl_sock_send(genl_sock* s, const void* data, size_t len);
// The next queued message (the caller frees it), or null.
sk_buff* genl_sock_recv(genl_sock* s);
// Leaves every group, drops what is queued and frees the socket: nothing
// is delivered to it once this returns.
void genl_sock_release(genl_sock* s);

// Fails the Nth nla_put from now (1 = the next one) with -EMSGSIZE, as a
// full buffer would; 0 turns it off.
void nla_put_fail_nth(u64 n);

}  // namespace platform
