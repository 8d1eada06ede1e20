// ESP and AH key records of any length and content into the XFRM state
// construction and the AH set-up. Each record lies in a block of exactly its
// own size, so a read past it is caught; whatever the outcome, the state's
// release must leave nothing allocated, and a refused record must leave the
// state as it found it. A state that was built must also initialise (the
// hosted kernel accepts every algorithm the construction chooses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/slab.h"
#include "platform/xfrm.h"
#include "vpn/ipsec_xfrm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const size_t live = platform::alloc_live_count();
  std::vector<u8> rec(data, data + size);
  ipsec_keyrec k;
  if (ipsec_keyrec_parse(rec.data(), unsigned(rec.size()), &k) == 0) {
    if (k.key < rec.data() || k.key + k.key_len > rec.data() + rec.size()) __builtin_trap();
    xfrm_state* x = xfrm_state_alloc(&init_net);
    be32 snd = be32(0), rcv = be32(0);
    const int r = setup_esp_xfrm(&k, x, &snd, &rcv);
    if (r == 0) {
      if (!x->replay_esn || !x->preplay_esn || (!x->aead && (!x->ealg || !x->aalg))) __builtin_trap();
      x->props.family = XFRM_AF_INET;
      if (xfrm_init_state(x)) __builtin_trap();
      // Any MTU: the overhead never exceeds it.
      const u16 mtu = u16(k.lifetime);
      if (ipxfrm_calc_encaplen(nullptr, x, mtu) > mtu) __builtin_trap();
    } else if (x->aalg || x->ealg || x->aead || x->replay_esn || x->preplay_esn || x->geniv ||
               snd != be32(0) || rcv != be32(0)) {
      __builtin_trap();
    }
    xfrm_state_put(x);
    ahencap_state ah{};
    setup_ahencap(&ah, &k);
  }
  if (platform::alloc_live_count() != live) __builtin_trap();
  return 0;
}
