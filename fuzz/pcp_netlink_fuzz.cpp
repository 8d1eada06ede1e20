// The PCP generic netlink family over hostile datagrams from an
// administrator's socket.
//
// The input is one datagram of netlink messages. Every message the walk
// finds (as the kernel walks a batch) is addressed to the family and
// marked a request, so that the bytes reach the policy check and the
// command parsers rather than stop at an unknown type. After both tasklets
// have run, every request the handler answered in place has had exactly one
// answer, as has every later change the server told an object's client (a
// mapping kicked out by a request of a higher item type, one that got its
// suggested port when its holder went), and nothing the input made is left
// allocated. The handler is the module
// core's, which picks interface 0 (the IPv4 Internet interface) whose pipe
// carries a connected masquerading NAT: requests reach its PCP44 server;
// the objects are released after each input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "connection/dslinterface.h"
#include "core/knolt_services.h"
#include "fuzz/dpfuzz.h"
#include "nat/ipmasq.h"
#include "nat/ipmasq_internal.h"
#include "nat/ipmasq_snd.h"
#include "nat/pcp44.h"
#include "nat/pcp_nl.h"
#include "platform/genetlink.h"
#include "platform/slab.h"
#include "platform/time.h"
#include "support/ctimer.h"

namespace {

genl_sock* nl_sock;
unsigned in_place, told;
datapipe* nat_pipe;
dslinterface iface;

int handler(pcp_item_cfg* rec) {
  const int rc = pcp_request_handler(rec);
  if (rc) in_place++;
  return rc;
}

void tell(pcp_item_cfg* rec) {
  told++;
  pcp_nl_queue_reply(rec);
}

// Every object and NAT record the input made, gone.
void release(datapipe* dp) {
  ipmasq_state* st = ipmasq_state_of(dp);
  {
    spin_lock_bh(&st->pcp_lock);
    pcp44_release_all(st);
    spin_unlock_bh(&st->pcp_lock);
  }
  ipmasq_flush(st->instance);
  platform::advance(2000);
  platform::run_pending();
  ipmasq_grave_drain(st);
}

void setup() {
  if (nl_sock) return;
  dpfuzz::env_init();
  if (ctimer_kernel_init() < 0) __builtin_trap();
  nat_pipe = dp_create(DP_PKTTYPE_RAWIP, 0, nullptr, dpfuzz::out, dpfuzz::drop, nullptr, nullptr, dpfuzz::out,
                   dpfuzz::drop, nullptr);
  if (!nat_pipe || dp_add_module(nat_pipe, "ipmasq") || dp_create_complete(nat_pipe)) __builtin_trap();
  nat_pipe->masqaddr = cpu_to_be32(0xC6336401u);
  dp_set_ipmasq_masquerading(nat_pipe);
  dp_module_get(nat_pipe, "ipmasq")->chain->connstatus = DP_CONN_CONNECTED;
  if (!dp_ip4_enabled(nat_pipe)) __builtin_trap();
  iface.number = 0;
  iface.internet = 1;
  iface.pipe = nat_pipe;
  dslglob.ifaces[0] = &iface;
  dslglob.special[DSLIFACE_SPECIAL_IPV4] = 0;
  if (pcp_nl_init()) __builtin_trap();
  pcp_nl_register_request_handler(handler);
  pcp44_answer_hook = tell;
  nl_sock = platform::genl_sock_create(nullptr, true);
  if (!nl_sock) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size > GENL_MAX_DATAGRAM) return 0;
  std::vector<u8> d(data, data + size);
  for (size_t at = 0; size - at >= sizeof(nlmsghdr);) {
    nlmsghdr h;
    memcpy(&h, &d[at], sizeof h);
    if (h.nlmsg_type >= NLMSG_MIN_TYPE) h.nlmsg_type = u16(pcp_nl_family_id());
    h.nlmsg_flags |= NLM_F_REQUEST;
    memcpy(&d[at], &h, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) break;
    at += NLMSG_ALIGN(h.nlmsg_len) > size - at ? size - at : NLMSG_ALIGN(h.nlmsg_len);
  }
  const size_t live = platform::alloc_live_count();
  in_place = told = 0;
  platform::genl_sock_send(nl_sock, d.data(), d.size());
  platform::run_pending();
  unsigned answers = 0;
  while (sk_buff* skb = platform::genl_sock_recv(nl_sock)) {
    nlmsghdr h;
    if (skb->len < sizeof h + 4) __builtin_trap();
    memcpy(&h, skb->data, sizeof h);
    if (h.nlmsg_len > skb->len || NLMSG_ALIGN(h.nlmsg_len) != skb->len) __builtin_trap();
    const u8 cmd = skb->data[sizeof h];
    if (h.nlmsg_type == pcp_nl_family_id() && (cmd == PCP_NL_C_MAP || cmd == PCP_NL_C_PEER)) answers++;
    kfree_skb(skb);
  }
  if (answers != in_place + told) __builtin_trap();
  release(nat_pipe);
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
