/*
 * Runs generic netlink inside one process: families register operations and multicast groups, and
 * sockets are list entries that exchange sk_buffs with them. A datagram given to genl_sock_send is
 * split into requests; genl_rcv_msg finds the family, checks and parses the attributes and calls
 * the handler. Replies, acknowledgements and multicasts then go through deliver_nolock to a
 * socket's callback or its receive queue. Families, sockets and group ids share one spin lock,
 * which is released while a handler runs. A count of running handlers lets genl_unregister_family
 * wait until the family is no longer in use.
 */
#include "platform/genetlink.h"

#include <atomic>
#include <thread>

#include "platform/errno.h"
#include "platform/slab.h"
#include "platform/spinlock.h"

namespace {

// Families, sockets and group ids, under one lock; deliveries run under it
// too, so that a socket that has been released is never delivered to.
DEFINE_SPINLOCK(genl_table_lock);
// Handlers of families without parallel operations run one at a time.
DEFINE_MUTEX(genl_mutex);
// Number of nla_put calls until one is made to fail; zero turns this off.
std::atomic<u64> nla_put_fail_countdown{0};

// genl_rcv_msg keeps its attribute table on the stack with this many slots. Slot maxattr must
// exist too, so registration refuses a maxattr of 64 or more.
constexpr int kMaxAttrs = 64;  // largest maxattr a family may have, plus one
// One bit per id in a u64, both in groups_used and in a socket's membership set, so it cannot grow
// without widening those.
constexpr unsigned kGroupIds = 64;
constexpr u32 kRcvBuf = 212992;  // bytes a socket's receive queue holds
constexpr size_t kMsgDefault = 4096 - 320;

int ctrl_getfamily(sk_buff* skb, genl_info* info);

const nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    {}, {NLA_U16, 0}, {NLA_NUL_STRING, GENL_NAMSIZ - 1}, {}, {}, {}, {}, {},
};
const genl_ops ctrl_ops[] = {{ctrl_getfamily, ctrl_policy, CTRL_CMD_GETFAMILY, 0}};
const genl_multicast_group ctrl_groups[] = {{"notify"}};

genl_family ctrl_family = {
    GENL_ID_CTRL, 0, "nlctrl", 2, CTRL_ATTR_MAX, true, false, ctrl_ops, 1, ctrl_groups, 1, GENL_ID_CTRL,
    nullptr, 0,
};
// The controller is in the list from the start and never passes through registration, which is why
// its group bit is preset in groups_used.
genl_family* families = &ctrl_family;
unsigned next_family_id = GENL_ID_CTRL + 1;
// Group ids 0 and 1 are never handed out; 16 is the controller's.
u64 groups_used = 0x3 | (u64(1) << GENL_ID_CTRL);

// The _nolock functions expect the caller to hold genl_table_lock. The pointer found stays valid
// after the unlock only if inflight was raised first.
genl_family* family_by_id_nolock(unsigned id) {
  for (genl_family* f = families; f; f = f->next)
    if (f->id == id) return f;
  return nullptr;
}

genl_family* family_by_name_nolock(const char* name) {
  for (genl_family* f = families; f; f = f->next)
    if (strncmp(f->name, name, GENL_NAMSIZ) == 0) return f;
  return nullptr;
}

}  // namespace

struct genl_sock {
  net* ns;
  u32 portid;
  bool admin;
  platform::genl_deliver deliver;
  u64 groups;  // bit n: member of group id n
  sk_buff_head rcvq;
  // Sum of the lengths of the queued messages, changed together with rcvq under the table lock.
  u32 rcvq_bytes;
  genl_sock* next;
};

namespace {

genl_sock* socks;
u32 portid_rover = 1;

// Port ids are unique within a namespace only, so both values have to match.
genl_sock* sock_by_portid_nolock(const net* ns, u32 portid) {
  for (genl_sock* s = socks; s; s = s->next)
    if (s->ns == ns && s->portid == portid) return s;
  return nullptr;
}

// Hands one message to a socket (the message stays the caller's).
int deliver_nolock(genl_sock* s, const sk_buff* skb) {
  // The callback runs with the table lock held, so it must not sleep or call anything here that
  // takes the lock again.
  if (s->deliver.fn) return s->deliver.fn(s->deliver.arg, skb->data, skb->len);
  // A message that fills the queue exactly still fits: with 212000 bytes queued, 992 more are
  // taken and 993 are refused.
  if (s->rcvq_bytes + skb->len > kRcvBuf) return -EAGAIN;
  // Each receiver gets its own copy, so a multicast can offer the same message to the next socket.
  // GFP_ATOMIC is needed under the spin lock.
  sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
  if (!copy) return -ENOBUFS;
  s->rcvq_bytes += copy->len;
  __skb_queue_tail(&s->rcvq, copy);
  return 0;
}

int deliver(genl_sock* s, sk_buff* skb) {
  spin_lock_bh(&genl_table_lock);
  int err = deliver_nolock(s, skb);
  spin_unlock_bh(&genl_table_lock);
  consume_skb(skb);
  return err;
}

// The acknowledgement or error of one request: an error carries the whole
// request, an acknowledgement only its header. A request whose length is
// bad (`whole` false) is answered with its header alone.
void netlink_ack(genl_sock* s, const nlmsghdr* nlh, int err, bool whole) {
  // An echo that would not fit a buffer carries the header alone.
  u32 copied = err && whole ? nlh->nlmsg_len : u32(sizeof(nlmsghdr));
  if (copied > SKB_MAX_DATA_AREA - 64) copied = sizeof(nlmsghdr);
  // The payload is the error number followed by the echoed bytes. A failed 36-byte request gives 4
  // + 36 = 40 bytes, a plain acknowledgement 4 + 16 = 20. If memory is short, the sender gets no
  // answer.
  sk_buff* skb = nlmsg_new(sizeof(int) + copied, GFP_KERNEL);
  if (!skb) return;
  nlmsghdr* rep = nlmsg_put(skb, s->portid, nlh->nlmsg_seq, NLMSG_ERROR, int(sizeof(int) + copied), 0);
  if (!rep) {
    nlmsg_free(skb);
    return;
  }
  u8* p = static_cast<u8*>(nlmsg_data(rep));
  memcpy(p, &err, sizeof err);
  memcpy(p + sizeof err, nlh, copied);
  deliver(s, skb);
}

int genl_rcv_msg(genl_sock* s, sk_buff* skb, nlmsghdr* nlh) {
  spin_lock_bh(&genl_table_lock);
  genl_family* f = family_by_id_nolock(nlh->nlmsg_type);
  // A family that does not support namespaces looks absent to sockets outside init_net.
  if (!f || (!f->netnsok && s->ns != &init_net)) {
    spin_unlock_bh(&genl_table_lock);
    return -ENOENT;
  }
  // Raised under the same lock as the lookup, so unregistering either hides the family from this
  // request or waits for it.
  f->inflight++;
  spin_unlock_bh(&genl_table_lock);

  int err = 0;
  const genl_ops* op = nullptr;
  const int hdrlen = GENL_HDRLEN + int(f->hdrsize);
  genlmsghdr* gh = static_cast<genlmsghdr*>(nlmsg_data(nlh));
  // Must come before the command is compared, because a shorter message may not contain the
  // generic header at all.
  if (int(nlh->nlmsg_len) < nlmsg_msg_size(hdrlen)) err = -EINVAL;
  for (unsigned i = 0; !err && i < f->n_ops; i++)
    if (f->ops[i].cmd == gh->cmd) op = &f->ops[i];
  // NLM_F_DUMP is made of two bits in Linux, so both must be set before a request counts as a
  // dump.
  if (!err && (!op || !op->doit || (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)) err = -EOPNOTSUPP;
  if (!err && (op->flags & GENL_ADMIN_PERM) && !s->admin) err = -EPERM;
  nlattr* tb[kMaxAttrs] = {};
  if (!err && f->maxattr) {
    const nlattr* head = reinterpret_cast<const nlattr*>(reinterpret_cast<const u8*>(nlh) + nlmsg_msg_size(hdrlen));
    err = nla_parse(tb, int(f->maxattr), head, int(nlh->nlmsg_len) - nlmsg_msg_size(hdrlen), op->policy);
  }
  if (!err) {
    genl_info info{};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = s->portid;
    info.nlhdr = nlh;
    info.genlhdr = gh;
    info.userhdr = reinterpret_cast<u8*>(gh) + GENL_HDRLEN;
    info.attrs = tb;
    info._net = s->ns;
    // The table lock is not held here, so a handler may sleep, look up families or send replies.
    if (!f->parallel_ops) mutex_lock(&genl_mutex);
    err = op->doit(skb, &info);
    if (!f->parallel_ops) mutex_unlock(&genl_mutex);
  }
  spin_lock_bh(&genl_table_lock);
  // Failed checks above set err and fall through to this point. A return in between would leave
  // the count raised, and unregistering the family would never finish.
  f->inflight--;
  spin_unlock_bh(&genl_table_lock);
  return err;
}

// Runs under the table lock and writes only into the buffer it is given. If any attribute does not
// fit, the whole message is cut off again, so no partial description remains.
int put_family(sk_buff* skb, const genl_family* f, u32 portid, u32 seq) {
  void* hdr = genlmsg_put(skb, portid, seq, &ctrl_family, 0, CTRL_CMD_NEWFAMILY);
  if (!hdr) return -EMSGSIZE;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, f->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, u16(f->id)) ||
      nla_put_u32(skb, CTRL_ATTR_VERSION, f->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, f->hdrsize) ||
      nla_put_u32(skb, CTRL_ATTR_MAXATTR, f->maxattr))
    goto fail;
  if (f->n_ops) {
    nlattr* ops = nla_nest_start(skb, CTRL_ATTR_OPS);
    if (!ops) goto fail;
    for (unsigned i = 0; i < f->n_ops; i++) {
      // The capability bits tell a do handler (0x02) and a policy (0x08).
      const u32 flags = f->ops[i].flags | 0x02u | (f->ops[i].policy ? 0x08u : 0u);
      nlattr* one = nla_nest_start(skb, int(i + 1));
      if (!one || nla_put_u32(skb, CTRL_ATTR_OP_ID, f->ops[i].cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, flags))
        goto fail;
      nla_nest_end(skb, one);
    }
    nla_nest_end(skb, ops);
  }
  if (f->n_mcgrps) {
    nlattr* grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!grps) goto fail;
    for (unsigned i = 0; i < f->n_mcgrps; i++) {
      nlattr* one = nla_nest_start(skb, int(i + 1));
      if (!one || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, f->mcgrp_offset + i) ||
          nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, f->mcgrps[i].name))
        goto fail;
      nla_nest_end(skb, one);
    }
    nla_nest_end(skb, grps);
  }
  genlmsg_end(skb, hdr);
  return 0;
fail:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

int ctrl_getfamily(sk_buff*, genl_info* info) {
  nlattr** tb = info->attrs;
  if (!tb[CTRL_ATTR_FAMILY_ID] && !tb[CTRL_ATTR_FAMILY_NAME]) return -EINVAL;
  // Allocated before the lock is taken, since GFP_KERNEL may sleep.
  sk_buff* msg = nlmsg_new(kMsgDefault, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  spin_lock_bh(&genl_table_lock);
  // The id wins when both attributes are given. The name can be compared as a string because
  // ctrl_policy has already required a terminating NUL.
  const genl_family* f = tb[CTRL_ATTR_FAMILY_ID]
                             ? family_by_id_nolock(nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]))
                             : family_by_name_nolock(static_cast<const char*>(nla_data(tb[CTRL_ATTR_FAMILY_NAME])));
  int err = -ENOENT;
  if (f && (f->netnsok || genl_info_net(info) == &init_net)) err = put_family(msg, f, info->snd_portid, info->snd_seq);
  spin_unlock_bh(&genl_table_lock);
  if (err) {
    nlmsg_free(msg);
    return err;
  }
  // Sent after the unlock, because delivery takes the same lock.
  return genlmsg_reply(msg, info);
}

bool has_nul(const void* p, int n) { return n > 0 && memchr(p, 0, size_t(n)) != nullptr; }

int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy) {
  const int type = nla_type(nla);
  // Types without a policy entry pass unchecked here.
  if (type <= 0 || type > maxtype || !policy) return 0;
  const nla_policy& pt = policy[type];
  const int attrlen = nla_len(nla);
  switch (pt.type) {
    case NLA_FLAG:
      return attrlen > 0 ? -ERANGE : 0;
    case NLA_NUL_STRING: {
      // The NUL must lie within the first pt.len + 1 bytes. With a limit of 15, a 20-byte
      // attribute whose first NUL is at offset 17 is refused.
      const int minlen = pt.len ? (attrlen < pt.len + 1 ? attrlen : pt.len + 1) : attrlen;
      if (!has_nul(nla_data(nla), minlen)) return -EINVAL;
      return 0;
    }
    case NLA_STRING:
      if (attrlen < 1) return -ERANGE;
      if (pt.len) {
        const char* buf = static_cast<const char*>(nla_data(nla));
        int len = attrlen;
        // One closing NUL does not count towards the limit, so "abc" passes a limit of 3 with or
        // without it.
        if (buf[len - 1] == '\0') len--;
        if (len > pt.len) return -ERANGE;
      }
      return 0;
    case NLA_BINARY:
      return pt.len && attrlen > pt.len ? -ERANGE : 0;
    case NLA_NESTED:
      return attrlen != 0 && attrlen < NLA_HDRLEN ? -ERANGE : 0;
    default: {
      static const u8 minlen[] = {0, 1, 2, 4, 8, 0, 0, 8};
      // The larger of the policy's length and the type's minimum is required. A longer attribute
      // passes, so this sets a lower bound only.
      const int need = pt.type < sizeof minlen ? (pt.len > minlen[pt.type] ? pt.len : minlen[pt.type]) : pt.len;
      return attrlen < need ? -ERANGE : 0;
    }
  }
}

}  // namespace

// Copies the shorter of the attribute and count, and returns that number. A 4-byte attribute read
// with count 8 fills 4 bytes and leaves the rest of dest as it was.
int nla_memcpy(void* dest, const nlattr* src, int count) {
  int n = nla_len(src);
  if (n > count) n = count;
  if (n > 0) memcpy(dest, nla_data(src), size_t(n));
  return n < 0 ? 0 : n;
}

// Needs maxtype + 1 slots in tb. Unknown types are skipped, and of repeated ones the last wins.
// The entries point into the message, so they are valid only as long as its buffer.
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy) {
  memset(tb, 0, sizeof(nlattr*) * size_t(maxtype + 1));
  const nlattr* nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    const int type = nla_type(nla);
    if (type <= 0 || type > maxtype) continue;
    const int err = validate_nla(nla, maxtype, policy);
    if (err) return err;
    tb[type] = const_cast<nlattr*>(nla);
  }
  // Bytes left that do not make a whole attribute: the stream lies about
  // its lengths.
  return rem > 0 ? -EINVAL : 0;
}

sk_buff* nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb(unsigned(nlmsg_total_size(int(payload))), flags); }

nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags) {
  const int size = nlmsg_total_size(payload);
  if (skb_tailroom(skb) < size) return nullptr;
  nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(skb_put(skb, unsigned(size)));
  nlh->nlmsg_type = u16(type);
  // The length leaves out the tail padding: a payload of 5 gives nlmsg_len 21 while 24 bytes are
  // taken from the buffer.
  nlh->nlmsg_len = u32(nlmsg_msg_size(payload));
  nlh->nlmsg_flags = u16(flags);
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  // Clears payload and padding, so that bytes a caller does not fill in reach the receiver as
  // zeros.
  memset(reinterpret_cast<u8*>(nlh) + NLMSG_HDRLEN, 0, size_t(size - NLMSG_HDRLEN));
  return nlh;
}

void nlmsg_trim(sk_buff* skb, const void* mark) {
  if (mark) skb_trim(skb, unsigned(static_cast<const u8*>(mark) - skb->data));
}

int nla_put(sk_buff* skb, int type, int len, const void* data) {
  u64 left = nla_put_fail_countdown.load(std::memory_order_relaxed);
  // A failed exchange reloads left, and a successful one leaves the old value in it. After a
  // setting of 2, the first call sees 2 and goes on, the second sees 1 and fails, and later calls
  // see 0.
  while (left && !nla_put_fail_countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return -EMSGSIZE;
  if (len < 0 || skb_tailroom(skb) < nla_total_size(len)) return -EMSGSIZE;
  nlattr* nla = reinterpret_cast<nlattr*>(skb_put(skb, unsigned(nla_total_size(len))));
  nla->nla_type = u16(type);
  nla->nla_len = u16(nla_attr_size(len));
  u8* p = static_cast<u8*>(nla_data(nla));
  if (len) memcpy(p, data, size_t(len));
  // Zeroes the alignment padding. Five bytes of data give nla_len 9 and take 12 bytes, the last 3
  // of them padding.
  memset(p + len, 0, size_t(nla_total_size(len) - nla_attr_size(len)));
  return 0;
}

nlattr* nla_nest_start(sk_buff* skb, int type) {
  // The tail is noted before nla_put moves it, so start points at the header whose length
  // nla_nest_end fills in later.
  nlattr* start = reinterpret_cast<nlattr*>(skb->tail);
  return nla_put(skb, type, 0, nullptr) ? nullptr : start;
}

int nla_nest_end(sk_buff* skb, nlattr* start) {
  // The length covers the header and whatever was added since the start; one u32 inside gives 4 +
  // 8 = 12.
  start->nla_len = u16(skb->tail - reinterpret_cast<u8*>(start));
  return int(skb->len);
}

int genl_register_family_with_ops_groups(genl_family* family, const genl_ops* ops, unsigned n_ops,
                                         const genl_multicast_group* grps, unsigned n_grps) {
  if (!family->name[0] || !ops || !n_ops || family->maxattr >= unsigned(kMaxAttrs) || n_grps > 32) return -EINVAL;
  family->ops = ops;
  family->n_ops = n_ops;
  family->mcgrps = grps;
  family->n_mcgrps = n_grps;
  family->inflight = 0;
  spin_lock_bh(&genl_table_lock);
  int err = 0;
  if (family_by_name_nolock(family->name)) err = -EEXIST;
  unsigned first = 0;
  if (!err && n_grps) {
    // The groups of a family take consecutive free ids.
    for (first = 2; first + n_grps <= kGroupIds; first++) {
      // Tries each run of ids in turn. A family with 15 groups cannot have 2 to 16, since 16 is
      // taken, and the first free run is 17 to 31.
      const u64 mask = (n_grps == 64 ? ~u64(0) : ((u64(1) << n_grps) - 1)) << first;
      if (!(groups_used & mask)) break;
    }
    if (first + n_grps > kGroupIds) err = -ENOMEM;
  }
  if (!err) {
    unsigned id = next_family_id;
    while (family_by_id_nolock(id) || id < GENL_ID_CTRL + 1 || id > 0xFFFF) id = id >= 0xFFFF ? GENL_ID_CTRL + 1 : id + 1;
    // The search moves on from the last id given, so a freed id is not handed out again until the
    // range wraps back to 17.
    next_family_id = id + 1;
    family->id = id;
    family->mcgrp_offset = first;
    for (unsigned i = 0; i < n_grps; i++) groups_used |= u64(1) << (first + i);
    family->next = families;
    families = family;
  }
  spin_unlock_bh(&genl_table_lock);
  return err;
}

int genl_unregister_family(genl_family* family) {
  spin_lock_bh(&genl_table_lock);
  genl_family** pp = &families;
  while (*pp && *pp != family) pp = &(*pp)->next;
  if (!*pp) {
    spin_unlock_bh(&genl_table_lock);
    return -ENOENT;
  }
  *pp = family->next;
  for (unsigned i = 0; i < family->n_mcgrps; i++) {
    const u64 bit = u64(1) << (family->mcgrp_offset + i);
    groups_used &= ~bit;
    // Membership ends with the family; otherwise old listeners would receive from the next family
    // that is given the same group ids.
    for (genl_sock* s = socks; s; s = s->next) s->groups &= ~bit;
  }
  spin_unlock_bh(&genl_table_lock);
  // Handlers that found the family before it went end first.
  for (;;) {
    spin_lock_bh(&genl_table_lock);
    // Reaches zero once the running handlers have returned, so a handler must not unregister its
    // own family: it would wait for itself.
    const int busy = family->inflight;
    spin_unlock_bh(&genl_table_lock);
    if (!busy) break;
    std::this_thread::yield();
  }
  return 0;
}

void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, int(family->id), GENL_HDRLEN + int(family->hdrsize), flags);
  if (!nlh) return nullptr;
  genlmsghdr* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
  hdr->cmd = cmd;
  hdr->version = u8(family->version);
  hdr->reserved = 0;
  // Points just past the generic header, at the family's own header if it has one; nlmsg_put has
  // already zeroed it.
  return reinterpret_cast<u8*>(nlmsg_data(nlh)) + GENL_HDRLEN;
}

int genlmsg_unicast(net* ns, sk_buff* skb, u32 portid) {
  if (!ns) ns = &init_net;
  spin_lock_bh(&genl_table_lock);
  genl_sock* s = sock_by_portid_nolock(ns, portid);
  int err = s ? deliver_nolock(s, skb) : -ECONNREFUSED;
  spin_unlock_bh(&genl_table_lock);
  // The message is used up whether or not delivery worked, so the caller must not touch it
  // afterwards.
  consume_skb(skb);
  return err;
}

int genlmsg_multicast_allns(const genl_family* family, sk_buff* skb, u32 portid, unsigned group, gfp_t) {
  if (group >= family->n_mcgrps) {
    kfree_skb(skb);
    return -EINVAL;
  }
  const u64 bit = u64(1) << (family->mcgrp_offset + group);
  bool delivered = false;
  spin_lock_bh(&genl_table_lock);
  for (genl_sock* s = socks; s; s = s->next) {
    // Passes over the sender itself, known by its port id in init_net. A portid of 0 excludes no
    // one.
    if (!(s->groups & bit) || (portid && s->portid == portid && s->ns == &init_net)) continue;
    if (!family->netnsok && s->ns != &init_net) continue;
    // A listener that cannot take the message now loses it, as a full
    // receive queue does.
    if (deliver_nolock(s, skb) == 0) delivered = true;
  }
  spin_unlock_bh(&genl_table_lock);
  consume_skb(skb);
  // Success means that at least one listener took the message; -ESRCH also covers the case where
  // listeners exist but none could take it.
  return delivered ? 0 : -ESRCH;
}

namespace platform {

genl_sock* genl_sock_create(net* ns, bool admin, genl_deliver d) {
  genl_sock* s = static_cast<genl_sock*>(kzalloc(sizeof(genl_sock), GFP_KERNEL));
  if (!s) return nullptr;
  s->ns = ns ? ns : &init_net;
  s->admin = admin;
  s->deliver = d;
  skb_queue_head_init(&s->rcvq);
  spin_lock_bh(&genl_table_lock);
  while (portid_rover == 0 || sock_by_portid_nolock(s->ns, portid_rover)) portid_rover++;
  s->portid = portid_rover++;
  s->next = socks;
  socks = s;
  spin_unlock_bh(&genl_table_lock);
  return s;
}

int genl_sock_bind(genl_sock* s, u32 portid) {
  // Zero is refused because it means "no sender" in genlmsg_multicast_allns.
  if (!portid) return -EINVAL;
  spin_lock_bh(&genl_table_lock);
  genl_sock* other = sock_by_portid_nolock(s->ns, portid);
  int err = other && other != s ? -EADDRINUSE : 0;
  if (!err) s->portid = portid;
  spin_unlock_bh(&genl_table_lock);
  return err;
}

u32 genl_sock_portid(const genl_sock* s) { return s->portid; }

int genl_sock_add_membership(genl_sock* s, u32 group) {
  spin_lock_bh(&genl_table_lock);
  // The range is tested before the shift. Ids 0 and 1 need their own test, because their bits are
  // set in groups_used although no family owns them.
  const bool known = group < kGroupIds && group > 1 && (groups_used & (u64(1) << group));
  if (known) s->groups |= u64(1) << group;
  spin_unlock_bh(&genl_table_lock);
  return known ? 0 : -EINVAL;
}

int genl_sock_drop_membership(genl_sock* s, u32 group) {
  if (group >= kGroupIds) return -EINVAL;
  spin_lock_bh(&genl_table_lock);
  s->groups &= ~(u64(1) << group);
  spin_unlock_bh(&genl_table_lock);
  return 0;
}

int genl_sock_send(genl_sock* s, const void* data, size_t len) {
  if (len > GENL_MAX_DATAGRAM) return -EMSGSIZE;
  sk_buff* skb = alloc_skb(unsigned(len ? len : 1), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  if (len) memcpy(skb_put(skb, unsigned(len)), data, len);
  skb->cb_ptr = s;
  u32 at = 0;
  while (len - at >= sizeof(nlmsghdr)) {
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(skb->data + at);
    if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > len - at) {
      // With a bad length the start of the next message is unknown, so the rest of the datagram is
      // dropped.
      netlink_ack(s, nlh, -EINVAL, false);
      break;
    }
    int err = 0;
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) err = genl_rcv_msg(s, skb, nlh);
    // Comes after the handler, so a reply sent from there is delivered before the acknowledgement.
    // Failures reach the sender only this way, as the function itself still returns 0.
    if ((nlh->nlmsg_flags & NLM_F_ACK) || err) netlink_ack(s, nlh, err, true);
    u32 step = NLMSG_ALIGN(nlh->nlmsg_len);
    // The last message may lack its padding. With 37 bytes in all, the aligned step of 40 is cut
    // to 37; otherwise len - at would wrap and the loop would read past the end.
    at += step > len - at ? u32(len - at) : step;
  }
  consume_skb(skb);
  return 0;
}

sk_buff* genl_sock_recv(genl_sock* s) {
  spin_lock_bh(&genl_table_lock);
  sk_buff* skb = __skb_dequeue(&s->rcvq);
  // The caller now owns the message, or gets null if the queue was empty.
  if (skb) s->rcvq_bytes -= skb->len;
  spin_unlock_bh(&genl_table_lock);
  return skb;
}

void genl_sock_release(genl_sock* s) {
  if (!s) return;
  spin_lock_bh(&genl_table_lock);
  genl_sock** pp = &socks;
  while (*pp && *pp != s) pp = &(*pp)->next;
  if (*pp) *pp = s->next;
  spin_unlock_bh(&genl_table_lock);
  // Needs no table lock: the socket is off the list, so no new delivery can find it.
  skb_queue_purge(&s->rcvq);
  kfree(s);
}

// Nested attributes count as well, since nla_nest_start goes through nla_put.
void nla_put_fail_nth(u64 n) { nla_put_fail_countdown.store(n, std::memory_order_relaxed); }

}  // namespace platform
