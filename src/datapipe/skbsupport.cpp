// Allocation, release and resizing of packets for all module code.
#include "datapipe/skbsupport.h"

#include <cstring>

#include "platform/printk.h"
#include "platform/sched.h"
#include "platform/time.h"

// The buffer holds 64 bytes of headroom, the data and 32 spare bytes. The limit test subtracts
// from the constant instead of adding to `length`, so a huge length cannot wrap round and pass.
sk_buff* skb_alloc(unsigned int length) {
  if (length > SKB_MAX_DATA_AREA - SKBSUPPORT_HEADROOM - SKBSUPPORT_SPARE) return nullptr;
  sk_buff* skb = alloc_skb(length + SKBSUPPORT_HEADROOM + SKBSUPPORT_SPARE, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_shinfo(skb)->destructor_arg = nullptr;
  skb_reserve(skb, SKBSUPPORT_HEADROOM);
  skb->protocol = be16{};
  skb_put(skb, length);
  memset(skb->cb, 0, sizeof skb->cb);
  timeval_k tv;
  do_gettimeofday(&tv);
  skb->tstamp = tv.tv_sec * 1000000000LL + s64(tv.tv_usec) * 1000;
  return skb;
}

void skb_free(sk_buff* skb) {
  BUG_ON(!skb);
  // kfree_skb must not run in a hard interrupt; dev_kfree_skb_any defers the release there.
  if (in_interrupt() && !in_softirq())
    dev_kfree_skb_any(skb);
  else
    kfree_skb(skb);
}

namespace {

// Continues with a new buffer: the control area goes along, the old buffer
// is released.
sk_buff* take_over(sk_buff* old, sk_buff* n) {
  memcpy(n->cb, old->cb, sizeof n->cb);
  n->cb_ptr = old->cb_ptr;
  consume_skb(old);
  return n;
}

}  // namespace

// Changes the head first, then the tail. Pointers into the old data must be taken anew afterwards,
// and added bytes are not initialised. Both shrinks must fit together: of 100 bytes, a headchange
// of -60 leaves 40, so a tailchange of -50 frees the packet and returns null.
sk_buff* skb_resize(sk_buff* skb, int headchange, int tailchange) {
  // A shrink beyond the data is a caller's bug: nothing sensible is left.
  if ((headchange < 0 && unsigned(-headchange) > skb->len) ||
      (tailchange < 0 && unsigned(-tailchange) > skb->len - (headchange < 0 ? unsigned(-headchange) : 0))) {
    WARN(true, "skb_resize: shrink %d/%d beyond length %u\n", headchange, tailchange, skb->len);
    skb_free(skb);
    return nullptr;
  }
  if (headchange < 0) {
    skb_pull(skb, unsigned(-headchange));
  } else if (headchange > 0) {
    if (skb_headroom(skb) < unsigned(headchange)) {
      sk_buff* n = skb_realloc_headroom(skb, unsigned(headchange));
      if (!n) {
        skb_free(skb);
        return nullptr;
      }
      skb = take_over(skb, n);
    }
    skb_push(skb, unsigned(headchange));
  }

  if (tailchange == 0) return skb;
  if (tailchange < 0) {
    skb_trim(skb, skb->len - unsigned(-tailchange));
    return skb;
  }
  // A clone shares the buffer, so bytes added in place would land in memory it also uses; a copy
  // is made instead.
  if (!skb_is_nonlinear(skb) && skb_tailroom(skb) >= tailchange && !skb_cloned(skb)) {
    skb_put(skb, unsigned(tailchange));
    return skb;
  }
  // The extra spare lets later small growth stay in place.
  sk_buff* n = skb_copy_expand(skb, int(skb_headroom(skb)), tailchange + SKBSUPPORT_SPARE, GFP_ATOMIC);
  if (!n) {
    skb_free(skb);
    return nullptr;
  }
  skb = take_over(skb, n);
  skb_put(skb, unsigned(tailchange));
  return skb;
}
