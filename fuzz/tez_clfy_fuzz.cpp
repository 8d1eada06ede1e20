// The classifier's rule language and matcher over hostile input.
//
// The input is a rule text, a NUL, then packet bytes: the first of them
// picks the Ethernet type (even IPv4, odd IPv6) and bits of the VLAN word,
// the rest is the network packet, copied to a block of exactly its size so
// that any read past it is caught. Whatever the text is, parsing must not
// read outside it; a rule it accepts that uses no table prints to a text
// that parses back to a rule printing the same; matching the rule and the
// tree of a set of it must read only the packet's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "datapipe/datapipe.h"
#include "datapipe/dpenv_standalone.h"
#include "platform/slab.h"
#include "rules/tez_clfy.h"

namespace {

bool printable_back(const tez_clfy* r) {
  const u32 f = r->checkflags;
  if (f & (TEZ_CLFY_ETHSRCTAB | TEZ_CLFY_IPDSTTAB | TEZ_CLFY_DHCP)) return false;
  // A later "ip.proto" may leave port or flag conditions under a protocol
  // whose keyword cannot carry them.
  if ((f & (TEZ_CLFY_SPORT | TEZ_CLFY_DPORT)) && r->ipproto != 6 && r->ipproto != 17) return false;
  if ((f & TEZ_CLFY_TCPFLAGS) && r->ipproto != 6) return false;
  // A value may follow its keyword after "=" or "==", so a device name that
  // itself starts with "=" cannot be written back.
  if ((f & TEZ_CLFY_DEV) && r->devname[0] == '=') return false;
  if ((f & TEZ_CLFY_BRDEV) && r->brdevname[0] == '=') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dpstandalone::start(dpstandalone::quiet);
  static char text[512];
  size_t n = 0;
  while (n < size && n < sizeof text - 1 && data[n]) ++n;
  memcpy(text, data, n);
  text[n] = '\0';
  const uint8_t* pkt = n < size ? data + n + 1 : data + size;
  size_t plen = size_t(data + size - pkt);

  tez_clfy* r = nullptr;
  if (tez_clfy_parse(text, &r) != 0) {
    if (r) __builtin_trap();
    tez_clfy_tables_exit();
    return 0;
  }
  static char a[1024], b[1024];
  tez_clfy_as_string(-1, r, a, sizeof a);
  if (printable_back(r) && strlen(a) < 255) {
    tez_clfy* back = nullptr;
    if (tez_clfy_parse(a, &back) != 0) __builtin_trap();
    tez_clfy_as_string(-1, back, b, sizeof b);
    if (strcmp(a, b) != 0) __builtin_trap();
    tez_clfy_free(back);
  }

  u16 ethtype = 0x0800, vlan = 0;
  if (plen) {
    ethtype = (pkt[0] & 1) ? 0x86DD : 0x0800;
    vlan = u16((pkt[0] & 0x80 ? 0x1000 : 0) | (pkt[0] >> 1 & 7));
    ++pkt;
    --plen;
  }
  u8* ip = static_cast<u8*>(malloc(plen ? plen : 1));
  if (plen) memcpy(ip, pkt, plen);
  const u8 mac[14] = {2, 0, 0, 0, 0, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55, u8(ethtype >> 8), u8(ethtype)};
  const tez_clfy_pktinfo pi = {0, r->devindex, mac, ethtype, vlan, plen ? ip : nullptr, u32(plen)};
  tez_clfy_matches(r, &pi, 0, 0);

  // The same rule twice and an open one in a set, through its tree.
  tez_clfy_set src{}, tree{};
  tez_clfy* c = tez_clfy_clone(r);
  tez_clfy* any = nullptr;
  tez_clfy_parse("any", &any);
  tez_clfy_add_tail(&src, r);
  if (c) tez_clfy_add_tail(&src, c);
  if (any) tez_clfy_add_tail(&src, any);
  if (tez_clfy_set_optim(&src, &tree) == 0) {
    if (!tez_clfy_get_clfy_from_set(&tree, nullptr, &pi)) __builtin_trap();  // "any" catches all
    tez_clfy_del_and_free_all(&tree);
  }
  tez_clfy_del_and_free_all(&src);
  free(ip);
  tez_clfy_tables_exit();
  return 0;
}
