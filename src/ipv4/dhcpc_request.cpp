// The messages the DHCPv4 client sends: DISCOVER, REQUEST, RELEASE and
// INFORM, built complete down to the link header. Runs under the client's
// serialisation, so every setting it reads stays put while it builds.
#include <cstring>

#include "config/schemas/dhcpoptions.h"
#include "datapipe/dphelper.h"
#include "datapipe/skbsupport.h"
#include "ipv4/dhcpc.h"
#include "ipv4/dhcpc_request.h"
#include "ipv4/dhcpoptions.h"
#include "platform/if_ether.h"
#include "platform/random.h"
#include "platform/slab.h"
#include "support/ctimer.h"
#include "support/stringlist.h"

namespace {

// 1472 bytes plus the 20 of IPv4 and the 8 of UDP that gen_request puts in front come to 1500, the
// usual Ethernet MTU.
constexpr u32 kMsgBufLen = 1472;
constexpr u32 kBootpMinLen = 548;
constexpr u8 kHtypeRawIp = 35;
constexpr char kBuiltinClass[] = "TEZ DHCPC v9.04.395";
constexpr char kTr111Suffix[] = " 1.0 dslforum.org";
constexpr char kDefaultHostname[] = "datapipe";
constexpr char kErouterClass[] = "eRouter1.0";
constexpr u16 kClientPort = 68;
constexpr u16 kServerPort = 67;
constexpr be32 kBroadcast = static_cast<be32>(0xFFFFFFFFu);

bool is_zero(be32 a) { return a == be32{}; }

// The list in building order; a record that cannot be had is left out.
struct OptBuilder {
  dpmod* mod;
  dhcpoptions* head = nullptr;
  // Starts out pointing at this object's own head, so a copied builder would go on appending
  // through the original. Hence the helpers take a pointer to it.
  dhcpoptions** tail = &head;
  dhcpoptions* add(int code) {
    dhcpoptions* r = alloc_dhcpoptions(mod);
    if (!r) return nullptr;
    r->optionnr = code;
    *tail = r;
    tail = &r->next;
    return r;
  }
  // Options 12 and 60 both keep their text in host_name. The record owns the copy once it is
  // stored there; if no record can be had, the copy has to be freed here.
  void text(int code, const char* s) {
    char* copy = kstrdup(s, GFP_ATOMIC);
    if (!copy) return;
    dhcpoptions* r = add(code);
    if (r)
      r->host_name = copy;
    else
      kfree(copy);
  }
};

bool ignored(const dhcpc* c, u32 code) { return c->unset_ignored_in_request_list && c->ignore[code]; }

// The parameter request list in its six steps.
u32 request_list(const dhcpc* c, u8* out) {
  // At most 262 codes come out, within the caller's 272 bytes: with both callbacks set, 11 fixed
  // ones, 249 replicated ones after the seven skipped below, and 2 for eRouter. Anyone adding a
  // code has to check that sum again.
  u32 n = 0;
  auto want = [&](u32 code) {
    if (!ignored(c, code)) out[n++] = u8(code);
  };
  for (u32 code : {1u, 3u, 6u, 121u, 249u, 212u}) want(code);
  if (c->dnsdomain.func) want(15);
  if (c->sipserver.func) want(120);
  for (u32 code : {42u, 26u, 158u}) want(code);
  if (c->replicate_in_request_list) {
    for (u32 code = 0; code < 256; code++) {
      if (!c->replicate[code]) continue;
      // These five were put to want() above already and must not be listed a second time; 15 and
      // 120 were put to it only if their callback is set.
      if (code == 1 || code == 3 || code == 6 || code == 121 || code == 249) continue;
      if (code == 15 && c->dnsdomain.func) continue;
      if (code == 120 && c->sipserver.func) continue;
      want(code);
    }
  }
  if (c->mod->dp->is_erouter) {
    out[n++] = 60;
    out[n++] = 43;
  }
  return n;
}

// Option 124: "usp" for the Broadband Forum, then the software version for
// the vendor's own number. False when even the first cannot be had.
bool vendor_class(OptBuilder* b) {
  // Without the "usp" class gen_request gives up the whole message, while a second class whose
  // record cannot be allocated just leaves the option with the first one.
  vendor_specific_class* bbf = DHCPOPTIONS_vendor_specific_class_alloc();
  if (!bbf) return false;
  bbf->enterprise = DHCP_BBF_ENTERPRISE;
  if (alloc_add_vendor_specific_class_data(bbf, "usp", 3) < 0) {
    DHCPOPTIONS_vendor_specific_class_free(&bbf);
    return false;
  }
  vendor_specific_class* own = DHCPOPTIONS_vendor_specific_class_alloc();
  if (own) {
    own->enterprise = DHCP_VENDOR_ENTERPRISE;
    const char* version = dp_productinfo.software_version;
    if (alloc_add_vendor_specific_class_data(own, version, u32(strnlen(version, DP_PRODUCTINFO_LEN))) < 0)
      DHCPOPTIONS_vendor_specific_class_free(&own);
    bbf->next = own;
  }
  // The record is asked for only when its value is complete. If it cannot be had, nothing else
  // holds bbf, so it is freed here.
  dhcpoptions* r = b->add(124);
  if (!r) {
    DHCPOPTIONS_vendor_specific_class_free(&bbf);
    return false;
  }
  r->vendor_class = bbf;
  return true;
}

void erouter_vendor_info(OptBuilder* b) {
  generic_option* subs = nullptr;
  const u8 three = 3;
  if (alloc_add_generic_option(&subs, 1, &three, 1) < 0 || alloc_add_generic_option(&subs, 2, "EROUTER", 7) < 0) {
    DHCPOPTIONS_generic_option_free(&subs);
    return;
  }
  dhcpoptions* r = b->add(43);
  if (r)
    r->vendor_specific_informations = subs;
  else
    DHCPOPTIONS_generic_option_free(&subs);
}

void device_vendor_options(datapipe* dp, OptBuilder* b) {
  if (!dp->add_device_vendor_options || !dp->box_oui || !dp->box_serial) return;
  vendor_specific* v = DHCPOPTIONS_vendor_specific_alloc();
  if (!v) return;
  v->enterprise = DHCP_BBF_ENTERPRISE;
  // Length 0 makes alloc_add_generic_option measure the text. The product class may be missing,
  // but once set it has to be appended like the other two, or the option is dropped whole.
  bool ok = alloc_add_generic_option(&v->suboptions, 1, dp->box_oui, 0) == 0 &&
            alloc_add_generic_option(&v->suboptions, 2, dp->box_serial, 0) == 0 &&
            (!dp->box_productclass || alloc_add_generic_option(&v->suboptions, 3, dp->box_productclass, 0) == 0);
  dhcpoptions* r = ok ? b->add(125) : nullptr;
  if (r)
    r->vendor_options = v;
  else
    DHCPOPTIONS_vendor_specific_free(&v);
}

void client_identifier(dhcpc* c, OptBuilder* b) {
  const u8* mac = c->mod->dp->macaddr;
  u8 id[15];
  const u8* bytes = id;
  u32 n = sizeof id;
  if (c->client_id_text) {
    bytes = reinterpret_cast<const u8*>(c->client_id_text);
    n = u32(strlen(c->client_id_text));
  } else {
    // RFC 4361: type 255, an IAID from the MAC's tail, a DUID-LL.
    id[0] = 255;
    // One type byte, four from MAC bytes 2 to 5, four for the DUID and hardware types and the six
    // of the full MAC make up the 15 of id.
    memcpy(&id[1], mac + 2, 4);
    id[5] = 0, id[6] = 3, id[7] = 0, id[8] = 1;
    memcpy(&id[9], mac, 6);
  }
  if (n == 0) return;
  dhcpoptions* r = b->add(61);
  if (r) r->client_id = bytes_to_b_tab(c->mod, nullptr, bytes, n);
}

// Where the message goes: broadcast, or the server of the lease.
be32 destination(const dhcpc* c, u8 type) {
  // The REQUEST sent at T1 is still built in BOUND, so both states count as renewal. In REBINDING
  // the same message is broadcast, as the server of the lease has not answered.
  const bool unicast = type == DHCPINFORM || type == DHCPRELEASE ||
                       (type == DHCPREQUEST && (c->state == DHCPC_BOUND || c->state == DHCPC_RENEWING));
  if (!unicast) return kBroadcast;
  if (!is_zero(c->server_identifier)) return c->server_identifier;
  if (!is_zero(c->giaddr)) return c->giaddr;
  if (!is_zero(c->siaddr)) return c->siaddr;
  return kBroadcast;
}

u16 secs_since_start(const dhcpc* c) {
  // The unsigned difference stays right when the counter wraps: start 4294967290 and now 10 give
  // 16. Past 65535 the value stays there instead of starting again at 0.
  const u32 d = ctimer_elapsedsecs() - c->start;
  return d > 0xFFFF ? 0xFFFF : u16(d);
}

void put_addr(u8* p, be32 a) { memcpy(p, &a, 4); }

u16 ip_checksum(const u8* data, size_t len, u32 sum) {
  return u16(~dp_csum_fold(dp_csum_partial(data, len, sum)));
}

}  // namespace

dhcpoptions* alloc_dhcpoptions(dpmod* mod) {
  dhcpoptions* r = DHCPOPTIONS_dhcpoptions_alloc();
  if (!r) dpmod_errmsg(mod, "alloc_dhcpoptions: alloc failed");
  return r;
}

b_tab* bytes_to_b_tab(dpmod* mod, b_tab* list, const u8* bytes, u32 count) {
  // Walks to the end first, so list may be null or already filled. As tail starts at the parameter
  // itself, the first element of an empty list becomes the returned head.
  b_tab** tail = &list;
  while (*tail) tail = &(*tail)->next;
  for (u32 i = 0; i < count; i++) {
    b_tab* e = DHCPOPTIONS_b_tab_alloc();
    if (!e) {
      dpmod_errmsg(mod, "bytes_to_b_tab: alloc failed");
      break;
    }
    e->val = bytes[i];
    *tail = e;
    tail = &e->next;
  }
  return list;
}

int alloc_add_generic_option(generic_option** list, u8 suboption, const void* data, u32 len) {
  // A caller with binary data must give its length, as 0 is taken for a terminated text and strlen
  // would run on.
  if (len == 0) len = u32(strlen(static_cast<const char*>(data)));
  generic_option* e = DHCPOPTIONS_generic_option_alloc();
  if (!e) return -1;
  e->suboption = suboption;
  if (memblock_set(&e->data, data, len) < 0) {
    DHCPOPTIONS_generic_option_free(&e);
    return -1;
  }
  while (*list) list = &(*list)->next;
  *list = e;
  return 0;
}

int alloc_add_vendor_specific_class_data(vendor_specific_class* cls, const void* data, u32 len) {
  vendor_specific_class_data* e = DHCPOPTIONS_vendor_specific_class_data_alloc();
  if (!e || memblock_set(&e->data, data, len) < 0) {
    dpenv_errmsg("malloc(%zu) failed", size_t(len) + sizeof(MEMBLOCK));
    if (e) DHCPOPTIONS_vendor_specific_class_data_free(&e);
    return -1;
  }
  vendor_specific_class_data** tail = &cls->classdata;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return 0;
}

void free_dhcpoption(dhcpoptions* r) {
  // The free function releases a whole chain, which is how gen_request uses it, so the record is
  // cut off from its successors first.
  r->next = nullptr;
  DHCPOPTIONS_dhcpoptions_free(&r);
}

sk_buff* gen_request(dhcpc* c, u8 type) {
  dpmod* mod = c->mod;
  datapipe* dp = mod->dp;
  // The memory has to be zeroed: header fields not set below and the padding up to kBootpMinLen
  // are sent as they lie here.
  u8* msg = static_cast<u8*>(dpmod_malloc0(mod, kMsgBufLen));
  if (!msg) return nullptr;

  OptBuilder b{mod};
  if (dhcpoptions* r = b.add(53)) r->message_type = type;
  if (c->client_id) client_identifier(c, &b);
  b.text(12, c->hostname ? c->hostname : kDefaultHostname);
  if (dp->is_erouter) {
    b.text(60, kErouterClass);
  } else if (c->class_identifier) {
    b.text(60, c->class_identifier);
  } else {
    char text[sizeof kBuiltinClass + sizeof kTr111Suffix];
    strcpy(text, kBuiltinClass);
    if (c->tr111_suffix) strcat(text, kTr111Suffix);
    b.text(60, text);
  }
  if (!vendor_class(&b)) {
    DHCPOPTIONS_dhcpoptions_free(&b.head);
    dpmod_free(mod, msg);
    return nullptr;
  }
  if (dp->is_erouter) erouter_vendor_info(&b);
  device_vendor_options(dp, &b);
  if (type == DHCPRELEASE) {
    if (dhcpoptions* r = b.add(54)) r->server_id = c->server_identifier;
  } else {
    u8 prl[256 + 16];
    const u32 n = request_list(c, prl);
    if (dhcpoptions* r = b.add(55)) r->paramter_req_list = bytes_to_b_tab(mod, nullptr, prl, n);
  }
  if (type == DHCPDISCOVER && !is_zero(c->prefered_ipaddr)) {
    if (dhcpoptions* r = b.add(50)) r->requested_ip_addr = c->prefered_ipaddr;
  }
  // Only a REQUEST that answers an offer names address and server in options 50 and 54; one sent
  // in BOUND, RENEWING or REBINDING carries neither and relies on ciaddr.
  const bool offer_phase = c->state == DHCPC_SELECTING || c->state == DHCPC_REQUESTING;
  if (type == DHCPREQUEST && offer_phase) {
    if (dhcpoptions* r = b.add(50)) r->requested_ip_addr = c->offered_address;
    if (dhcpoptions* r = b.add(54)) r->server_id = c->server_identifier;
  }

  u32 len = dhcp_cons_options(&dhcpc_dhcp_env, msg, b.head, 0);
  DHCPOPTIONS_dhcpoptions_free(&b.head);
  if (len < kBootpMinLen) len = kBootpMinLen;

  const bool ether = dp->pkttype == DP_PKTTYPE_ETHER;
  msg[0] = 1;
  msg[1] = ether ? 1 : kHtypeRawIp;
  msg[2] = ether ? 6 : 0;
  put_be32(&msg[4], c->xid);
  // A DISCOVER's value is kept in c->secs and repeated by the REQUEST that follows: after a
  // DISCOVER sent at 12 seconds, a REQUEST at 14 still says 12. A RELEASE says 0.
  u16 secs = 0;
  if (type == DHCPDISCOVER) {
    secs = secs_since_start(c);
    c->secs = secs;
  } else if (type == DHCPREQUEST && offer_phase) {
    secs = u16(c->secs);
  } else if (type != DHCPRELEASE) {
    secs = secs_since_start(c);
  }
  put_be16(&msg[8], secs);
  if (c->broadcast && type != DHCPRELEASE) put_be16(&msg[10], 0x8000);
  // REBINDING counts here although destination() broadcasts it, because the client still holds the
  // address.
  const bool ciaddr = type == DHCPINFORM || type == DHCPRELEASE ||
                      (type == DHCPREQUEST && (c->state == DHCPC_BOUND || c->state == DHCPC_RENEWING ||
                                               c->state == DHCPC_REBINDING));
  if (ciaddr) put_addr(&msg[12], c->address);
  memcpy(&msg[28], dp->macaddr, 6);

  const be32 daddr = destination(c, type);
  const u32 linklen = ether ? 14 : 0;
  // With Ethernet and the padded 548 bytes this is 14 + 20 + 8 + 548 = 590, and 592 are allocated.
  const u32 total = linklen + 20 + 8 + len;
  sk_buff* skb = skb_alloc(total + (ether ? 2 : 0));
  if (!skb) {
    dpmod_errmsg(mod, "gen_request_packet: alloc packet failed");
    dpmod_free(mod, msg);
    return nullptr;
  }
  // Two bytes in front of a 14-byte header align the IPv4 header.
  if (ether) skb_pull(skb, 2);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_set_network_header(skb, int(linklen));
  skb_set_transport_header(skb, int(linklen + 20));
  DP_PACKET_CB(skb)->l4proto = 17;
  u8* p = skb->data;
  if (ether) {
    if (daddr == kBroadcast)
      memset(p, 0xff, 6);
    else if (daddr == c->server_source)
      memcpy(p, c->server_mac, 6);
    else
      memset(p, 0, 6);  // the ARP module resolves it
    memcpy(p + 6, dp->macaddr, 6);
    put_be16(p + 12, ETH_P_IP);
    p += 14;
  }
  u8* iph = p;
  memset(iph, 0, 20);
  iph[0] = 0x45;
  put_be16(iph + 2, u16(20 + 8 + len));
  put_be16(iph + 4, u16(prandom_u32()));
  iph[8] = 64;
  iph[9] = 17;
  put_addr(iph + 12, c->address);
  put_addr(iph + 16, daddr);
  // Has to come after the length and both addresses are in, and while bytes 10 and 11 are still
  // zero from the memset.
  put_be16(iph + 10, ip_checksum(iph, 20, 0));
  u8* udp = iph + 20;
  put_be16(udp, kClientPort);
  put_be16(udp + 2, kServerPort);
  put_be16(udp + 4, u16(8 + len));
  put_be16(udp + 6, 0);
  memcpy(udp + 8, msg, len);
  u8 pseudo[12];
  // The eight bytes at iph + 12 are source and destination in one go. The UDP sum covers them too,
  // so the addresses must be final by now.
  memcpy(pseudo, iph + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = 17;
  put_be16(pseudo + 10, u16(8 + len));
  u16 sum = ip_checksum(udp, 8 + len, dp_csum_partial(pseudo, sizeof pseudo, 0));
  // Over IPv4 a zero field means that no checksum was computed, so a result of 0 goes out as its
  // equal 0xFFFF.
  put_be16(udp + 6, sum ? sum : 0xFFFF);
  dpmod_free(mod, msg);
  return skb;
}
