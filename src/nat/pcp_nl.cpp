#include "nat/pcp_nl.h"

#include <cstdio>
#include <cstring>

#include "datapipe/dphelper.h"
#include "nat/libpcp.h"
#include "platform/errno.h"
#include "platform/genetlink.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "support/xxxmsg.h"

namespace {

struct pcp_item_cfg_list {
  pcp_item_cfg* head;
  pcp_item_cfg* tail;
  spinlock_t lock;
  tasklet_struct tasklet;
};

kmem_cache* pcp_item_cfg_cache;
pcp_item_cfg_list requests;
pcp_item_cfg_list replies;
pcp_request_handler_fn request_handler;
int pcptrace = -1;
int pcpannounce = -1;
// Seconds since boot at which each epoch started. Seconds come from the
// 64-bit jiffies: the 32-bit counter wraps five minutes after boot, which
// would throw every epoch back.
u64 epoch_start_v4;
u64 epoch_start_v6;
bool registered;

u64 seconds_since_boot() { return get_jiffies_64() / HZ; }

bool is_v4_mapped(const u8* a) {
  static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, prefix, sizeof prefix) == 0;
}

bool trace_on() { return pcptrace >= 0 && debug_handle_value(pcptrace); }

const nla_policy pcp_nl_policy[PCP_NL_A_MAX + 1] = {
    {},
    {NLA_U32, 0},                // lifetime
    {NLA_UNSPEC, 16},            // client address
    {NLA_U8, 0},                 // result
    {NLA_U32, 0},                // epoch
    {NLA_UNSPEC, 12},            // nonce
    {NLA_U8, 0},                 // protocol
    {NLA_U16, 0},                // internal port
    {NLA_U16, 0},                // external port
    {NLA_UNSPEC, 16},            // external address
    {NLA_U16, 0},                // remote peer port
    {NLA_UNSPEC, 16},            // remote peer address
    {NLA_U16, 0},                // interface number
    {NLA_FLAG, 0},               // router itself
    {NLA_FLAG, 0},               // prefer failure
    {NLA_UNSPEC, 16},            // THIRD_PARTY
    {NLA_NESTED, 0},             // filters
    {NLA_BINARY, PCP_NL_DESC_MAX},  // description
    {NLA_U8, 0},                 // item type
    {NLA_NESTED, 0},             // port set
    {NLA_U8, 0},                 // internal prefix length
    {NLA_U32, 0},                // unique identifier
    {NLA_FLAG, 0},               // only local
    {NLA_FLAG, 0},               // ignore proxy errors
    {NLA_FLAG, 0},               // proxy error ignored
};
const nla_policy pcp_nl_filter_policy[PCP_NL_FILTER_A_MAX + 1] = {
    {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_UNSPEC, 16},
};
const nla_policy pcp_nl_portset_policy[PCP_NL_PORTSET_A_MAX + 1] = {
    {}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_FLAG, 0},
};

int pcp_nl_cmd_noop(sk_buff* skb, genl_info* info);
int pcp_nl_cmd_annonce(sk_buff* skb, genl_info* info);
int pcp_nl_cmd_map(sk_buff* skb, genl_info* info);
int pcp_nl_cmd_peer(sk_buff* skb, genl_info* info);

const genl_ops pcp_nl_ops[] = {
    {pcp_nl_cmd_noop, pcp_nl_policy, PCP_NL_C_NOOP, 0},
    {pcp_nl_cmd_annonce, pcp_nl_policy, PCP_NL_C_ANNOUNCE, GENL_ADMIN_PERM},
    {pcp_nl_cmd_map, pcp_nl_policy, PCP_NL_C_MAP, GENL_ADMIN_PERM},
    {pcp_nl_cmd_peer, pcp_nl_policy, PCP_NL_C_PEER, GENL_ADMIN_PERM},
};
const genl_multicast_group pcp_nl_mcgrps[] = {{PCP_NL_MCGRP_NAME}};

genl_family pcp_nl_family = {
    0, 0, PCP_NL_FAMILY_NAME, PCP_NL_VERSION, PCP_NL_A_MAX, true, true, nullptr, 0, nullptr, 0, 0, nullptr, 0,
};

// ---- queues ----

void pcp_item_cfg_list_init(pcp_item_cfg_list* l, void (*fn)(unsigned long)) {
  l->head = l->tail = nullptr;
  spin_lock_init(&l->lock);
  tasklet_init(&l->tasklet, fn, 0);
}

void pcp_item_cfg_list_queue(pcp_item_cfg_list* l, pcp_item_cfg* rec) {
  rec->next = nullptr;
  spin_lock_bh(&l->lock);
  if (l->tail) l->tail->next = rec;
  else l->head = rec;
  l->tail = rec;
  spin_unlock_bh(&l->lock);
  tasklet_schedule(&l->tasklet);
}

pcp_item_cfg* pcp_item_cfg_list_dequeue(pcp_item_cfg_list* l) {
  spin_lock_bh(&l->lock);
  pcp_item_cfg* rec = l->head;
  if (rec) {
    l->head = rec->next;
    if (!l->head) l->tail = nullptr;
    rec->next = nullptr;
  }
  spin_unlock_bh(&l->lock);
  return rec;
}

void pcp_item_cfg_list_free(pcp_item_cfg_list* l) {
  while (pcp_item_cfg* rec = pcp_item_cfg_list_dequeue(l)) pcp_item_cfg_free(rec);
}

// ---- trace ----

const char* opcode_name(u8 opcode) {
  switch (opcode) {
    case PCP_OPCODE_ANNOUNCE:
      return "announce";
    case PCP_OPCODE_MAP:
      return "map";
    case PCP_OPCODE_PEER:
      return "peer";
    default:
      return "unknown opcode";
  }
}

void show_pcp_item_cfg(const pcp_item_cfg* rec, bool answer) {
  if (!trace_on()) return;
  char p[48];
  snprintf(p, sizeof p, "pcp_nl: %lu: %s", (unsigned long)rec->portid, answer ? ">>>" : "<<<");
  const char* op = opcode_name(rec->opcode);
  if (answer) {
    debugmsg(pcptrace, "%s: ver 2 %s reply lifetime %lu epoch %lu %s: %s (%u)", p, op, (unsigned long)rec->lifetime,
             (unsigned long)rec->epoch, ip6addr2str(rec->client_addr), pcpresult_code2str(rec->result),
             rec->result);
  } else {
    debugmsg(pcptrace, "%s: ver 2 %s request lifetime %lu %s", p, op, (unsigned long)rec->lifetime,
             ip6addr2str(rec->client_addr));
  }
  if (rec->opcode != PCP_OPCODE_MAP && rec->opcode != PCP_OPCODE_PEER) return;
  debugmsg(pcptrace, "%s: %08x%08x%08x", p, get_be32(rec->nonce), get_be32(rec->nonce + 4), get_be32(rec->nonce + 8));
  if (rec->opcode == PCP_OPCODE_PEER)
    debugmsg(pcptrace, "%s: proto %d port %hu %s:%hu remote %s:%hu", p, rec->protocol, rec->internal_port,
             ip6addr2str(rec->ext_addr), rec->ext_port, ip6addr2str(rec->remote_addr), rec->remote_port);
  else
    debugmsg(pcptrace, "%s: proto %d port %hu %s:%hu", p, rec->protocol, rec->internal_port,
             ip6addr2str(rec->ext_addr), rec->ext_port);
  if (rec->flags & PCP_REQ_F_PREFER_FAILURE) debugmsg(pcptrace, "%s: option prefer-failure", p);
  if (rec->flags & PCP_REQ_F_THIRD_PARTY) debugmsg(pcptrace, "%s: thirdparty %s", p, ip6addr2str(rec->third_party_addr));
  for (u32 i = 0; i < rec->nfilters && i < PCP_NL_MAX_FILTERS; i++)
    debugmsg(pcptrace, "%s: filter %d: %s/%d port %hu", p, int(i), ip6addr2str(rec->filters[i].remote_addr),
             rec->filters[i].prefixlen, rec->filters[i].remote_port);
  if (rec->description) debugmsg(pcptrace, "%s: description %s", p, rec->description);
  if (answer || (rec->flags & PCP_REQ_F_IFACE)) debugmsg(pcptrace, "%s: ifacenr %hu", p, rec->ifnr);
  if (rec->portset_count)
    debugmsg(pcptrace, "%s: option port-set nports %hu port %hu%s", p, rec->portset_count, rec->portset_first,
             (rec->flags & PCP_REQ_F_PARITY) ? " parity preservation" : "");
  if (rec->prefixlen) debugmsg(pcptrace, "%s: option internal prefixlen %d", p, rec->prefixlen);
  if (rec->uniqid) debugmsg(pcptrace, "%s: uniqid %lu", p, (unsigned long)rec->uniqid);
  if (answer) {
    if (rec->flags & PCP_REQ_F_PROXY_ERROR_IGNORED) debugmsg(pcptrace, "%s: proxy error ignored", p);
  } else {
    if (rec->flags & PCP_REQ_F_ONLY_LOCAL) debugmsg(pcptrace, "%s: only local", p);
    if (rec->flags & PCP_REQ_F_IGNORE_PROXY_ERRORS) debugmsg(pcptrace, "%s: ignore proxy errors", p);
  }
}

// ---- commands ----

void copy_addr(u8* dst, const nlattr* a) { memcpy(dst, nla_data(a), 16); }

int pcp_nl_parse_hdr_data(pcp_item_cfg* rec, nlattr** tb) {
  if (!tb[PCP_NL_A_LIFETIME] || !tb[PCP_NL_A_CLIENT_ADDR]) return -1;
  rec->lifetime = nla_get_u32(tb[PCP_NL_A_LIFETIME]);
  copy_addr(rec->client_addr, tb[PCP_NL_A_CLIENT_ADDR]);
  return 0;
}

int pcp_nl_parse_map_data(pcp_item_cfg* rec, nlattr** tb) {
  if (!tb[PCP_NL_A_NONCE] || !tb[PCP_NL_A_PROTOCOL] || !tb[PCP_NL_A_INTERNAL_PORT] || !tb[PCP_NL_A_EXTERNAL_PORT] ||
      !tb[PCP_NL_A_EXTERNAL_ADDR])
    return -1;
  memcpy(rec->nonce, nla_data(tb[PCP_NL_A_NONCE]), sizeof rec->nonce);
  rec->protocol = nla_get_u8(tb[PCP_NL_A_PROTOCOL]);
  rec->internal_port = nla_get_u16(tb[PCP_NL_A_INTERNAL_PORT]);
  rec->ext_port = nla_get_u16(tb[PCP_NL_A_EXTERNAL_PORT]);
  copy_addr(rec->ext_addr, tb[PCP_NL_A_EXTERNAL_ADDR]);
  if (tb[PCP_NL_A_PREFER_FAILURE]) rec->flags |= PCP_REQ_F_PREFER_FAILURE;
  if (tb[PCP_NL_A_THIRD_PARTY]) {
    rec->flags |= PCP_REQ_F_THIRD_PARTY;
    copy_addr(rec->third_party_addr, tb[PCP_NL_A_THIRD_PARTY]);
  }
  return 0;
}

int pcp_nl_parse_filter(pcp_item_cfg* rec, const nlattr* list) {
  const nlattr* entry;
  int rem;
  nla_for_each_nested(entry, list, rem) {
    if (rec->nfilters >= PCP_NL_MAX_FILTERS) return -1;
    nlattr* ftb[PCP_NL_FILTER_A_MAX + 1];
    if (nla_parse_nested(ftb, PCP_NL_FILTER_A_MAX, entry, pcp_nl_filter_policy)) return -1;
    if (!ftb[PCP_NL_FILTER_A_PREFIXLEN]) return -1;
    pcp_item_cfg_filter* f = &rec->filters[rec->nfilters];
    f->prefixlen = nla_get_u8(ftb[PCP_NL_FILTER_A_PREFIXLEN]);
    if (f->prefixlen) {
      if (!ftb[PCP_NL_FILTER_A_PORT] || !ftb[PCP_NL_FILTER_A_ADDR]) return -1;
      f->remote_port = nla_get_u16(ftb[PCP_NL_FILTER_A_PORT]);
      copy_addr(f->remote_addr, ftb[PCP_NL_FILTER_A_ADDR]);
    }
    rec->nfilters++;
  }
  return rem > 0 ? -1 : 0;
}

int pcp_nl_parse_portset(pcp_item_cfg* rec, const nlattr* nest) {
  nlattr* ptb[PCP_NL_PORTSET_A_MAX + 1];
  if (nla_parse_nested(ptb, PCP_NL_PORTSET_A_MAX, nest, pcp_nl_portset_policy)) return -1;
  if (!ptb[PCP_NL_PORTSET_A_COUNT] || !ptb[PCP_NL_PORTSET_A_FIRST]) return -1;
  rec->portset_count = nla_get_u16(ptb[PCP_NL_PORTSET_A_COUNT]);
  rec->portset_first = nla_get_u16(ptb[PCP_NL_PORTSET_A_FIRST]);
  if (ptb[PCP_NL_PORTSET_A_PARITY]) rec->flags |= PCP_REQ_F_PARITY;
  return 0;
}

void pcp_nl_parse_extra_data(pcp_item_cfg* rec, nlattr** tb) {
  if (tb[PCP_NL_A_IFNR]) {
    rec->ifnr = nla_get_u16(tb[PCP_NL_A_IFNR]);
    rec->flags |= PCP_REQ_F_IFACE;
  }
  if (tb[PCP_NL_A_ROUTER]) rec->flags |= PCP_REQ_F_ROUTER;
  if (const nlattr* d = tb[PCP_NL_A_DESCRIPTION]) {
    int len = nla_len(d);
    if (len > PCP_NL_DESC_MAX) len = PCP_NL_DESC_MAX;
    // Without memory the request goes on without its description.
    if (char* copy = static_cast<char*>(kmalloc(size_t(len) + 1, GFP_KERNEL))) {
      memcpy(copy, nla_data(d), size_t(len));
      copy[len] = '\0';
      rec->description = copy;
      rec->desc_len = u32(len);
    }
  }
  if (tb[PCP_NL_A_ITEM_TYPE]) rec->item_type = nla_get_u8(tb[PCP_NL_A_ITEM_TYPE]);
  if (tb[PCP_NL_A_UNIQID]) rec->uniqid = nla_get_u32(tb[PCP_NL_A_UNIQID]);
  if (tb[PCP_NL_A_IGNORE_PROXY_ERRORS]) rec->flags |= PCP_REQ_F_IGNORE_PROXY_ERRORS;
  if (tb[PCP_NL_A_ONLY_LOCAL]) rec->flags |= PCP_REQ_F_ONLY_LOCAL;
}

pcp_item_cfg* new_request(genl_info* info, u8 opcode) {
  pcp_item_cfg* rec = pcp_item_cfg_alloc(info->snd_portid);
  if (!rec) return nullptr;
  rec->opcode = opcode;
  rec->ns = genl_info_net(info);
  return rec;
}

int refuse(pcp_item_cfg* rec, const char* line) {
  errmsg("%s", line);
  pcp_item_cfg_free(rec);
  return -EINVAL;
}

void queue_request(pcp_item_cfg* rec) {
  show_pcp_item_cfg(rec, false);
  pcp_item_cfg_list_queue(&requests, rec);
}

// The steps MAP and PEER share: the record with the header and mapping
// data, or null with *err set.
pcp_item_cfg* new_mapping_request(genl_info* info, u8 opcode, const char* cmd, int* err) {
  pcp_item_cfg* rec = new_request(info, opcode);
  if (!rec) {
    *err = -ENOMEM;
    return nullptr;
  }
  const char* step = pcp_nl_parse_hdr_data(rec, info->attrs)   ? "pcp_nl_parse_hdr_data"
                     : pcp_nl_parse_map_data(rec, info->attrs) ? "pcp_nl_parse_map_data"
                                                               : nullptr;
  if (!step) return rec;
  errmsg("%s: %s failed", cmd, step);
  pcp_item_cfg_free(rec);
  *err = -EINVAL;
  return nullptr;
}

int pcp_nl_cmd_map(sk_buff*, genl_info* info) {
  nlattr** tb = info->attrs;
  int err;
  pcp_item_cfg* rec = new_mapping_request(info, PCP_OPCODE_MAP, __func__, &err);
  if (!rec) return err;
  if (tb[PCP_NL_A_FILTERS] && pcp_nl_parse_filter(rec, tb[PCP_NL_A_FILTERS]))
    return refuse(rec, "pcp_nl_cmd_map: pcp_nl_parse_filter failed");
  if (tb[PCP_NL_A_PORTSET] && pcp_nl_parse_portset(rec, tb[PCP_NL_A_PORTSET]))
    return refuse(rec, "pcp_nl_cmd_map: pcp_nl_parse_portset failed");
  pcp_nl_parse_extra_data(rec, tb);
  if (tb[PCP_NL_A_PREFIXLEN]) rec->prefixlen = nla_get_u8(tb[PCP_NL_A_PREFIXLEN]);
  // A UPnP gateway probe that came by the proxy is served as the probe it is.
  if (rec->item_type == PCP_ITEM_TYPE_PROXY && rec->description && rec->desc_len >= 8 &&
      memcmp(rec->description, "IGDPROBE", 8) == 0 && rec->nfilters == 1 && rec->filters[0].remote_port == 9)
    rec->item_type = PCP_ITEM_TYPE_IGDPROBE;
  queue_request(rec);
  return 0;
}

int pcp_nl_cmd_peer(sk_buff*, genl_info* info) {
  nlattr** tb = info->attrs;
  int err;
  pcp_item_cfg* rec = new_mapping_request(info, PCP_OPCODE_PEER, __func__, &err);
  if (!rec) return err;
  if (!tb[PCP_NL_A_REMOTE_PORT] || !tb[PCP_NL_A_REMOTE_ADDR])
    return refuse(rec, "pcp_nl_cmd_peer: pcp_nl_parse_peer_data failed");
  rec->remote_port = nla_get_u16(tb[PCP_NL_A_REMOTE_PORT]);
  copy_addr(rec->remote_addr, tb[PCP_NL_A_REMOTE_ADDR]);
  pcp_nl_parse_extra_data(rec, tb);
  queue_request(rec);
  return 0;
}

int pcp_nl_cmd_annonce(sk_buff*, genl_info* info) {
  pcp_item_cfg* rec = pcp_item_cfg_alloc(info->snd_portid);
  if (!rec) return -ENOMEM;
  if (pcp_nl_parse_hdr_data(rec, info->attrs)) return refuse(rec, "pcp_nl_cmd_annonce: pcp_nl_parse_hdr_data failed");
  int err = -EMSGSIZE;
  sk_buff* msg = nlmsg_new(PCP_NL_REPLY_SIZE, GFP_KERNEL);
  void* hdr = msg ? genlmsg_put(msg, info->snd_portid, info->snd_seq, &pcp_nl_family, 0, PCP_NL_C_ANNOUNCE) : nullptr;
  if (hdr && !nla_put_u8(msg, PCP_NL_A_RESULT, 0) &&
      !nla_put_u32(msg, PCP_NL_A_EPOCH, pcp_nl_epoch_of(rec->client_addr)) && !nla_put_u32(msg, PCP_NL_A_LIFETIME, 0) &&
      !nla_put(msg, PCP_NL_A_CLIENT_ADDR, 16, rec->client_addr)) {
    genlmsg_end(msg, hdr);
    err = genlmsg_reply(msg, info);
    msg = nullptr;
  }
  if (msg) nlmsg_free(msg);
  pcp_item_cfg_free(rec);
  return err;
}

int pcp_nl_cmd_noop(sk_buff*, genl_info* info) {
  sk_buff* msg = nlmsg_new(PCP_NL_REPLY_SIZE, GFP_KERNEL);
  if (!msg) return -ENOMEM;
  void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &pcp_nl_family, 0, PCP_NL_C_NOOP);
  if (!hdr) {
    nlmsg_free(msg);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  return genlmsg_reply(msg, info);
}

// ---- tasklets ----

void pcp_handle_requests(unsigned long) {
  while (pcp_item_cfg* rec = pcp_item_cfg_list_dequeue(&requests)) {
    if (trace_on()) debugmsg(pcptrace, "pcp_handle_request: pid %d: %s", int(rec->portid), opcode_name(rec->opcode));
    pcp_request_handler_fn handler = READ_ONCE(request_handler);
    if (!handler) {
      rec->result = 7;  // network failure
      pcp_nl_queue_reply(rec);
    } else if (handler(rec)) {
      pcp_nl_queue_reply(rec);
    }
  }
}

// The answer's attributes by group; the number of the group that failed,
// or 0.
int put_reply_attrs(sk_buff* msg, const pcp_item_cfg* rec) {
  if (nla_put_u8(msg, PCP_NL_A_RESULT, rec->result) || nla_put_u32(msg, PCP_NL_A_EPOCH, rec->epoch) ||
      nla_put_u32(msg, PCP_NL_A_LIFETIME, rec->lifetime) || nla_put(msg, PCP_NL_A_CLIENT_ADDR, 16, rec->client_addr))
    return 1;
  if (rec->opcode == PCP_OPCODE_ANNOUNCE) return 0;
  if (nla_put(msg, PCP_NL_A_NONCE, 12, rec->nonce) || nla_put_u8(msg, PCP_NL_A_PROTOCOL, rec->protocol) ||
      nla_put_u16(msg, PCP_NL_A_INTERNAL_PORT, rec->internal_port) ||
      nla_put_u16(msg, PCP_NL_A_EXTERNAL_PORT, rec->ext_port) || nla_put(msg, PCP_NL_A_EXTERNAL_ADDR, 16, rec->ext_addr))
    return 2;
  if (rec->opcode == PCP_OPCODE_PEER && (nla_put_u16(msg, PCP_NL_A_REMOTE_PORT, rec->remote_port) ||
                                         nla_put(msg, PCP_NL_A_REMOTE_ADDR, 16, rec->remote_addr)))
    return 3;
  if (rec->description && nla_put(msg, PCP_NL_A_DESCRIPTION, int(rec->desc_len), rec->description)) return 4;
  if (nla_put_u16(msg, PCP_NL_A_IFNR, rec->ifnr)) return 5;
  if ((rec->flags & PCP_REQ_F_THIRD_PARTY) && nla_put(msg, PCP_NL_A_THIRD_PARTY, 16, rec->third_party_addr)) return 6;
  if ((rec->flags & PCP_REQ_F_PREFER_FAILURE) && nla_put_flag(msg, PCP_NL_A_PREFER_FAILURE)) return 7;
  if (rec->opcode == PCP_OPCODE_MAP && rec->portset_count) {
    nlattr* ps = nla_nest_start(msg, PCP_NL_A_PORTSET);
    if (!ps || nla_put_u16(msg, PCP_NL_PORTSET_A_COUNT, rec->portset_count) ||
        nla_put_u16(msg, PCP_NL_PORTSET_A_FIRST, rec->portset_first) ||
        ((rec->flags & PCP_REQ_F_PARITY) && nla_put_flag(msg, PCP_NL_PORTSET_A_PARITY)))
      return 8;
    nla_nest_end(msg, ps);
  }
  if (rec->opcode == PCP_OPCODE_MAP && rec->prefixlen && nla_put_u8(msg, PCP_NL_A_PREFIXLEN, rec->prefixlen)) return 9;
  if ((rec->flags & PCP_REQ_F_PROXY_ERROR_IGNORED) && nla_put_flag(msg, PCP_NL_A_PROXY_ERROR_IGNORED)) return 10;
  return 0;
}

void pcp_handle_reply(pcp_item_cfg* rec) {
  rec->epoch = pcp_nl_epoch_of(rec->client_addr);
  show_pcp_item_cfg(rec, true);
  sk_buff* msg = nlmsg_new(PCP_NL_REPLY_SIZE, GFP_ATOMIC);
  if (!msg) {
    errmsg("pcp_handle_replies: nlmsg_new failed");
    return;
  }
  u8 cmd;
  switch (rec->opcode) {
    case PCP_OPCODE_ANNOUNCE:
      cmd = PCP_NL_C_ANNOUNCE;
      break;
    case PCP_OPCODE_MAP:
      cmd = PCP_NL_C_MAP;
      break;
    case PCP_OPCODE_PEER:
      cmd = PCP_NL_C_PEER;
      break;
    default:
      errmsg("pcp_handle_replies: unknown opcode %u", rec->opcode);
      nlmsg_free(msg);
      return;
  }
  void* hdr = genlmsg_put(msg, rec->portid, 1, &pcp_nl_family, 0, cmd);
  if (!hdr) {
    errmsg("pcp_handle_replies: genlmsg_put failed");
    nlmsg_free(msg);
    return;
  }
  if (int group = put_reply_attrs(msg, rec)) {
    errmsg("pcp_handle_replies: nla_put failed (%d)", group);
    nlmsg_free(msg);
    return;
  }
  genlmsg_end(msg, hdr);
  int err;
  if (rec->opcode == PCP_OPCODE_ANNOUNCE) {
    if (pcpannounce >= 0 && debug_handle_value(pcpannounce))
      debugmsg(pcpannounce, "PCP send multicast group=%lu", 0ul);
    err = genlmsg_multicast_allns(&pcp_nl_family, msg, 0, 0, GFP_ATOMIC);
    // Nobody listening is no failure of the sender.
    if (err == -ESRCH) err = 0;
  } else {
    err = genlmsg_unicast(rec->ns, msg, rec->portid);
  }
  if (err) {
    errmsg("pcp_handle_reply: pid %d: %s: errno %d", int(rec->portid), opcode_name(rec->opcode), err);
    if (trace_on())
      debugmsg(pcptrace, "pcp_handle_reply: pid %d: %s: errno %d", int(rec->portid), opcode_name(rec->opcode), err);
  }
}

void pcp_handle_replies(unsigned long) {
  while (pcp_item_cfg* rec = pcp_item_cfg_list_dequeue(&replies)) {
    pcp_handle_reply(rec);
    pcp_item_cfg_free(rec);
  }
}

int queue_announce(const u8 addr[16]) {
  pcp_item_cfg* rec = pcp_item_cfg_alloc(0);
  if (!rec) return -1;
  rec->opcode = PCP_OPCODE_ANNOUNCE;
  memcpy(rec->client_addr, addr, 16);
  pcp_nl_queue_reply(rec);
  return 0;
}

}  // namespace

int pcp_nl_init() {
  pcp_nl_new_epoch();
  pcp_item_cfg_cache = kmem_cache_create("pcp_item_cfg", sizeof(pcp_item_cfg), 0, 0, nullptr);
  if (!pcp_item_cfg_cache) {
    printk(KERN_CRIT "%s: pcp_nl_init: kmem_cache_create() failed\n", getpgmname());
    return -ENOMEM;
  }
  pcp_item_cfg_list_init(&requests, pcp_handle_requests);
  pcp_item_cfg_list_init(&replies, pcp_handle_replies);
  const int err = genl_register_family_with_ops_groups(&pcp_nl_family, pcp_nl_ops, ARRAY_SIZE(pcp_nl_ops),
                                                       pcp_nl_mcgrps, ARRAY_SIZE(pcp_nl_mcgrps));
  if (err) {
    kmem_cache_destroy(pcp_item_cfg_cache);
    pcp_item_cfg_cache = nullptr;
    return err;
  }
  registered = true;
  debug_gethandle_kept("pcptrace", &pcptrace);
  debug_gethandle_kept("pcpannounce", &pcpannounce);
  return 0;
}

void pcp_nl_cleanup() {
  if (registered) genl_unregister_family(&pcp_nl_family);
  registered = false;
  WRITE_ONCE(request_handler, nullptr);
  if (!pcp_item_cfg_cache) return;
  tasklet_kill(&requests.tasklet);
  tasklet_kill(&replies.tasklet);
  pcp_item_cfg_list_free(&requests);
  pcp_item_cfg_list_free(&replies);
  kmem_cache_destroy(pcp_item_cfg_cache);
  pcp_item_cfg_cache = nullptr;
}

void pcp_nl_register_request_handler(pcp_request_handler_fn handler) { WRITE_ONCE(request_handler, handler); }
pcp_request_handler_fn pcp_nl_request_handler() { return READ_ONCE(request_handler); }

void pcp_nl_queue_reply(pcp_item_cfg* rec) { pcp_item_cfg_list_queue(&replies, rec); }

pcp_item_cfg* pcp_item_cfg_alloc(u32 portid) {
  if (!pcp_item_cfg_cache) return nullptr;
  pcp_item_cfg* rec = static_cast<pcp_item_cfg*>(kmem_cache_zalloc(pcp_item_cfg_cache, GFP_ATOMIC));
  if (!rec) return nullptr;
  rec->portid = portid;
  rec->ns = &init_net;
  return rec;
}

void pcp_item_cfg_free(pcp_item_cfg* rec) {
  if (!rec) return;
  kfree(rec->description);
  kmem_cache_free(pcp_item_cfg_cache, rec);
}

void pcp_nl_new_epoch_v4() { WRITE_ONCE(epoch_start_v4, seconds_since_boot()); }
void pcp_nl_new_epoch_v6() { WRITE_ONCE(epoch_start_v6, seconds_since_boot()); }
void pcp_nl_new_epoch() {
  pcp_nl_new_epoch_v4();
  pcp_nl_new_epoch_v6();
}

u32 pcp_nl_epoch_of(const u8 addr[16]) {
  return u32(seconds_since_boot() - (is_v4_mapped(addr) ? READ_ONCE(epoch_start_v4) : READ_ONCE(epoch_start_v6)));
}

int pcp_nl_generate_announce_ipv4() {
  static const u8 any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return queue_announce(any4);
}

int pcp_nl_generate_announce_ipv6() {
  static const u8 any6[16] = {};
  return queue_announce(any6);
}

int pcp_nl_generate_announce() {
  const int a = pcp_nl_generate_announce_ipv4();
  const int b = pcp_nl_generate_announce_ipv6();
  return a || b ? -1 : 0;
}

unsigned pcp_nl_family_id() { return registered ? pcp_nl_family.id : 0; }
unsigned pcp_nl_announce_group() { return registered ? pcp_nl_family.mcgrp_offset : 0; }
