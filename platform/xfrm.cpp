/*
 * Keeps IPsec states and policies per network namespace and uses them to wrap and unwrap ESP
 * tunnel packets, optionally inside UDP. A state is allocated, given its key records, initialised
 * and then added; output picks the first covering policy, then a matching state, and hands both
 * packet and state to esp_output. Input goes the other way: it finds the state by address and SPI,
 * checks replay and integrity, decrypts, and leaves the inner packet in the buffer. Lists and
 * callers hold counted references, so a deleted state or policy lives on until its last user lets
 * go. The tables can also be printed through /proc.
 */
#include "platform/xfrm.h"

#include <cstdio>
#include <cstring>

#include "platform/crypto.h"
#include "platform/errno.h"
#include "platform/if_ether.h"
#include "platform/procfs.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "platform/slab.h"

namespace {

// The store of one namespace. A fixed table: a namespace's XFRM needs no
// allocation of its own, so nothing outlives a test that never used it.
struct XfrmNet {
  // Null marks a free slot; it is set and cleared under g_nets_lock.
  net* owner;
  spinlock_t lock;  // the lists; taken before any state's lock
  // Newest first, linked through next; the list owns one reference to each entry.
  xfrm_state* states;
  xfrm_policy* policies[XFRM_POLICY_MAX];
  // The last index given out. It is raised before use, so the first policy gets 1.
  u32 policy_index;
  atomic_t mib[XFRM_MIB_MAX];
};

constexpr int kMaxNets = 16;
XfrmNet g_nets[kMaxNets];
DEFINE_SPINLOCK(g_nets_lock);

// Finds the slot of a namespace, with null standing for init_net, or claims a free one when make
// is set. The whole table is searched before claiming, because a free slot may come before the one
// already owned. Returns null when nothing was found and either make is false or the 16 slots are
// taken.
XfrmNet* xnet(net* n, bool make = true) {
  if (!n) n = &init_net;
  SpinLockBh g(&g_nets_lock);
  XfrmNet* free_slot = nullptr;
  for (auto& x : g_nets) {
    if (x.owner == n) return &x;
    if (!x.owner && !free_slot) free_slot = &x;
  }
  if (!free_slot || !make) return nullptr;
  free_slot->owner = n;
  // Only the lock needs setting up: a fresh slot is zeroed static memory, and xfrm_net_flush
  // empties the lists and counters before it gives a slot back.
  spin_lock_init(&free_slot->lock);
  return free_slot;
}

// Counts an event for the namespace and, when a state is known, for that state too. Without a slot
// the namespace part is skipped.
void count(net* n, xfrm_state* x, int mib) {
  if (XfrmNet* xn = xnet(n)) atomic_inc(&xn->mib[mib]);
  if (x) ++x->mib[mib];
}

// A family other than XFRM_AF_INET6 is measured as IPv4, so callers that care must check it first.
unsigned addr_len(u16 family) { return family == XFRM_AF_INET6 ? 16 : 4; }

bool addr_eq(const xfrm_address_t& a, const xfrm_address_t& b, u16 family) {
  return !memcmp(a.b, b.b, addr_len(family));
}

// Compares the leading bits of two addresses: whole bytes first, then the rest under a mask. For
// bits = 20 that is 2 bytes and then the top 4 bits of the third, mask 0xf0. With bits = 0 nothing
// is compared and everything matches. The caller keeps bits within the address length.
bool prefix_match(const u8* a, const u8* p, unsigned bits) {
  const unsigned whole = bits / 8;
  if (memcmp(a, p, whole)) return false;
  const unsigned rest = bits % 8;
  if (!rest) return true;
  const u8 mask = u8(0xff << (8 - rest));
  return ((a[whole] ^ p[whole]) & mask) == 0;
}

// The state owns its transforms and the records they were made from, so whoever fills in a state
// hands over separately allocated blocks.
void free_state_records(xfrm_state* x) {
  crypto_free_skcipher(x->enc);
  crypto_free_shash(x->auth);
  crypto_free_aead(x->aead_tfm);
  kfree(x->aalg);
  kfree(x->ealg);
  kfree(x->aead);
  kfree(x->encap);
  kfree(x->replay_esn);
  kfree(x->preplay_esn);
  kfree(x->geniv);
}

// Internet checksum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. Carries are folded back in, so a sum of 0x1fffe becomes 0xffff and the result 0. The sum
// argument lets a caller add a pseudo-header first.
u16 ip_csum(const u8* p, unsigned len, u32 sum = 0) {
  for (unsigned i = 0; i + 1 < len; i += 2) sum += get_be16(p + i);
  if (len & 1) sum += u32(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return u16(~sum);
}

}  // namespace

const char* xfrm_mib_name(int mib) {
  // Indexed by the XFRM_MIB_* numbers, so the order here must follow them.
  static constexpr const char* kNames[XFRM_MIB_MAX] = {
      "XfrmInError",           "XfrmInBufferError",     "XfrmInHdrError",        "XfrmInNoStates",
      "XfrmInStateProtoError", "XfrmInStateModeError",  "XfrmInStateSeqError",   "XfrmInStateExpired",
      "XfrmInStateMismatch",   "XfrmInStateInvalid",    "XfrmInTmplMismatch",    "XfrmInNoPols",
      "XfrmInPolBlock",        "XfrmInPolError",        "XfrmOutError",          "XfrmOutBundleGenError",
      "XfrmOutBundleCheckError", "XfrmOutNoStates",     "XfrmOutStateProtoError", "XfrmOutStateModeError",
      "XfrmOutStateSeqError",  "XfrmOutStateExpired",   "XfrmOutPolBlock",       "XfrmOutPolDead",
      "XfrmOutPolError",       "XfrmFwdHdrError",       "XfrmOutStateInvalid",   "XfrmAcquireError"};
  return mib >= 0 && mib < XFRM_MIB_MAX ? kNames[mib] : "";
}

u32 xfrm_stat(net* n, int mib) {
  XfrmNet* xn = xnet(n);
  return xn && mib >= 0 && mib < XFRM_MIB_MAX ? u32(atomic_read(&xn->mib[mib])) : 0;
}

// ---- states ----

xfrm_state* xfrm_state_alloc(net* n) {
  // Zeroed memory leaves the record pointers null and the counters at 0, which xfrm_init_state and
  // esp_output rely on to see what is present.
  auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
  if (!x) return nullptr;
  x->xs_net = n ? n : &init_net;
  // This first reference belongs to the caller; xfrm_state_add takes another for the list.
  atomic_set(&x->refcnt, 1);
  spin_lock_init(&x->lock);
  x->km.state = XFRM_STATE_VOID;
  return x;
}

void xfrm_state_put(xfrm_state* x) {
  if (!x || !atomic_dec_and_test(&x->refcnt)) return;
  free_state_records(x);
  kfree(x);
}

// The bitmap follows the structure in the same block, one u32 for 32 sequence numbers. The block
// comes back zeroed, so bmp_len and replay_window still have to be filled in before
// xfrm_init_replay checks them.
xfrm_replay_state_esn* xfrm_replay_alloc(unsigned words) {
  return static_cast<xfrm_replay_state_esn*>(
      kzalloc(sizeof(xfrm_replay_state_esn) + words * sizeof(u32), GFP_KERNEL));
}

// Turns the key records into transforms and derives the sizes that the packet paths use. Only ESP
// in tunnel mode is taken, with either one AEAD or a cipher that may have a separate
// authenticator.
int xfrm_init_state(xfrm_state* x) {
  if (!x || x->id.proto != IPPROTO_ESP_NR || x->props.mode != XFRM_MODE_TUNNEL) return -EPROTONOSUPPORT;
  if (x->props.family != XFRM_AF_INET && x->props.family != XFRM_AF_INET6) return -EAFNOSUPPORT;
  if (x->encap && x->encap->encap_type != UDP_ENCAP_ESPINUDP) return -EINVAL;
  if (x->enc || x->auth || x->aead_tfm) return -EINVAL;  // once
  if (x->aead) {
    if (x->ealg || x->aalg) return -EINVAL;
    if (x->geniv && strcmp(x->geniv, "seqiv")) return -EINVAL;
    // The name is used as a C string, so its last byte is forced to zero before the lookup.
    x->aead->alg_name[XFRM_ALG_NAME_MAX - 1] = 0;
    x->aead_tfm = crypto_alloc_aead(x->aead->alg_name, x->aead->alg_key, x->aead->alg_key_len,
                                    x->aead->alg_icv_len);
    if (!x->aead_tfm) return -EINVAL;
    // AEAD payloads are padded only to the 4-byte alignment that ESP asks of its trailer.
    x->block = 4;
    x->ivlen = kAeadIvSize;
    x->icvlen = u16(crypto_aead_authsize(x->aead_tfm));
  } else {
    if (!x->ealg) return -EINVAL;
    x->ealg->alg_name[XFRM_ALG_NAME_MAX - 1] = 0;
    x->enc = crypto_alloc_skcipher(x->ealg->alg_name, x->ealg->alg_key, x->ealg->alg_key_len);
    if (!x->enc) return -EINVAL;
    if (x->aalg) {
      x->aalg->alg_name[XFRM_ALG_NAME_MAX - 1] = 0;
      // The truncated length is given in bits and must make whole bytes: 96 gives a 12-byte ICV,
      // while 0 or 100 is refused.
      if (x->aalg->alg_trunc_len % 8 || !x->aalg->alg_trunc_len) goto bad;
      x->auth = crypto_alloc_hmac(x->aalg->alg_name, x->aalg->alg_key, x->aalg->alg_key_len,
                                  x->aalg->alg_trunc_len / 8);
      if (!x->auth) goto bad;
      x->icvlen = u16(crypto_shash_digestsize(x->auth));
    }
    x->ivlen = u16(crypto_skcipher_ivsize(x->enc));
    const unsigned bs = crypto_skcipher_blocksize(x->enc);
    // A cipher with a block of 1 still pads to 4 bytes, so the trailer ends aligned; a 16-byte
    // block stays 16.
    x->block = u16(bs < 4 ? 4 : bs);
  }
  // The room needed in front: SPI and sequence, IV, outer IP header and perhaps UDP. A 16-byte IV
  // over IPv4 gives 8 + 16 + 20 = 44, or 52 with UDP.
  x->props.header_len = int(8 + x->ivlen + (x->props.family == XFRM_AF_INET6 ? 40 : 20) + (x->encap ? 8 : 0));
  // The worst case behind the packet: block - 1 bytes of padding, two trailer bytes and the ICV.
  // Block 16 with a 12-byte ICV gives 29.
  x->props.trailer_len = int(x->block + 1 + x->icvlen);
  // Initialised, the state is valid; the owner may mark it void afterwards
  // to keep it from being chosen for output.
  if (x->km.state != XFRM_STATE_DEAD) x->km.state = XFRM_STATE_VALID;
  return 0;
// Both pointers go back to null, or the check for existing transforms above would refuse another
// attempt and the final put would free them twice.
bad:
  crypto_free_skcipher(x->enc);
  crypto_free_shash(x->auth);
  x->enc = nullptr;
  x->auth = nullptr;
  return -EINVAL;
}

int xfrm_init_replay(xfrm_state* x) {
  if (!x || !x->replay_esn || !x->preplay_esn) return -EINVAL;
  // The window counts bits and the bitmap counts 32-bit words, so a window of 64 needs bmp_len of
  // at least 2. replay_check and replay_advance index the bitmap without a further check.
  if (x->replay_esn->replay_window > x->replay_esn->bmp_len * 32 ||
      x->replay_esn->replay_window > XFRM_REPLAY_MAX_WINDOW * 8 ||
      x->preplay_esn->bmp_len != x->replay_esn->bmp_len)
    return -EINVAL;
  return 0;
}

// Links an initialised state into its namespace. Destination, SPI, protocol and family together
// must be unique, since xfrm_state_lookup returns the first match on them.
int xfrm_state_add(xfrm_state* x) {
  if (!x || x->added) return -EINVAL;
  XfrmNet* xn = xnet(x->xs_net);
  if (!xn) return -ENOMEM;
  SpinLockBh g(&xn->lock);
  for (xfrm_state* o = xn->states; o; o = o->next)
    if (o->id.spi == x->id.spi && o->id.proto == x->id.proto && o->props.family == x->props.family &&
        addr_eq(o->id.daddr, x->id.daddr, x->props.family))
      return -EEXIST;
  // This reference is the list's own; the caller keeps the one it had.
  xfrm_state_hold(x);
  x->added = true;
  x->next = xn->states;
  xn->states = x;
  return 0;
}

// Unlinks the state, marks it dead and drops the list's reference. Other holders keep a valid
// object but see the dead mark. A state that is not on the list gives -ESRCH, so a second delete
// does not drop a second reference.
int xfrm_state_delete(xfrm_state* x) {
  if (!x) return -ESRCH;
  XfrmNet* xn = xnet(x->xs_net);
  if (!xn) return -ESRCH;
  {
    SpinLockBh g(&xn->lock);
    xfrm_state** pp = &xn->states;
    while (*pp && *pp != x) pp = &(*pp)->next;
    if (!*pp) return -ESRCH;
    *pp = x->next;
    x->next = nullptr;
    x->added = false;
    SpinLockBh s(&x->lock);
    x->km.state = XFRM_STATE_DEAD;
  }
  // Dropped only after both locks are released, because the last put frees the memory that holds
  // the state's lock.
  xfrm_state_put(x);
  return 0;
}

// Returns the state with a reference that the caller must put, or null.
xfrm_state* xfrm_state_lookup(net* n, const xfrm_address_t* daddr, be32 spi, u8 proto, u16 family) {
  XfrmNet* xn = xnet(n);
  if (!xn || !daddr) return nullptr;
  SpinLockBh g(&xn->lock);
  for (xfrm_state* o = xn->states; o; o = o->next)
    if (o->id.spi == spi && o->id.proto == proto && o->props.family == family &&
        addr_eq(o->id.daddr, *daddr, family)) {
      // Taken while the list lock still keeps a delete from dropping the list's reference.
      xfrm_state_hold(o);
      return o;
    }
  return nullptr;
}

// ---- policies ----

xfrm_policy* xfrm_policy_alloc(net* n, gfp_t gfp) {
  auto* p = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
  if (!p) return nullptr;
  p->xp_net = n ? n : &init_net;
  atomic_set(&p->refcnt, 1);
  return p;
}

void xfrm_pol_put(xfrm_policy* p) {
  if (p && atomic_dec_and_test(&p->refcnt)) kfree(p);
}

static bool selector_eq(const xfrm_selector& a, const xfrm_selector& b) {
  return a.family == b.family && a.prefixlen_d == b.prefixlen_d && a.prefixlen_s == b.prefixlen_s &&
         a.proto == b.proto && a.dport == b.dport && a.dport_mask == b.dport_mask && a.sport == b.sport &&
         a.sport_mask == b.sport_mask && addr_eq(a.daddr, b.daddr, a.family) && addr_eq(a.saddr, b.saddr, a.family);
}

// Adds a policy at the end of its direction's list, or replaces the one with the same selector and
// if_id. With excl set such a match gives -EEXIST instead. A policy carries at most one template,
// and one that is already linked is refused.
int xfrm_policy_insert(int dir, xfrm_policy* p, int excl) {
  if (!p || dir < 0 || dir >= XFRM_POLICY_MAX || p->linked || p->xfrm_nr > 1) return -EINVAL;
  const unsigned maxbits = addr_len(p->selector.family) * 8;
  // Keeps the later prefix_match calls inside the address: at most 32 bits for IPv4 and 128 for
  // IPv6.
  if (p->selector.prefixlen_d > maxbits || p->selector.prefixlen_s > maxbits) return -EINVAL;
  XfrmNet* xn = xnet(p->xp_net);
  if (!xn) return -ENOMEM;
  xfrm_policy* old = nullptr;
  {
    SpinLockBh g(&xn->lock);
    xfrm_policy** pp = &xn->policies[dir];
    // Ends with pp at the matching link or at the null link of the tail, so storing through it
    // serves both replacing and appending.
    for (; *pp; pp = &(*pp)->next)
      if ((*pp)->if_id == p->if_id && selector_eq((*pp)->selector, p->selector)) break;
    if (*pp && excl) return -EEXIST;
    xfrm_pol_hold(p);
    p->dir = u8(dir);
    p->linked = true;
    // A replacement gets a new index too, although it keeps the old position.
    p->index = ++xn->policy_index;
    if (*pp) {
      // A replaced policy keeps its place in the order.
      old = *pp;
      p->next = old->next;
      old->next = nullptr;
      old->linked = false;
      *pp = p;
    } else {
      p->next = nullptr;
      *pp = p;
    }
  }
  // Gives up the list's reference to the replaced policy, outside the lock; old is null when
  // nothing was replaced.
  xfrm_pol_put(old);
  return 0;
}

// Looks for this very object in the list of the given direction; one that is not there gives
// -ENOENT and keeps its references.
int xfrm_policy_delete(xfrm_policy* p, int dir) {
  if (!p || dir < 0 || dir >= XFRM_POLICY_MAX) return -ENOENT;
  XfrmNet* xn = xnet(p->xp_net);
  if (!xn) return -ENOENT;
  {
    SpinLockBh g(&xn->lock);
    xfrm_policy** pp = &xn->policies[dir];
    while (*pp && *pp != p) pp = &(*pp)->next;
    if (!*pp) return -ENOENT;
    *pp = p->next;
    p->next = nullptr;
    p->linked = false;
  }
  xfrm_pol_put(p);
  return 0;
}

void xfrm_net_flush(net* n) {
  XfrmNet* xn = xnet(n, false);
  if (!xn) return;
  // The head is read under the lock, but the lock is released before the delete, which takes it
  // again itself.
  for (;;) {
    xfrm_state* x;
    {
      SpinLockBh g(&xn->lock);
      x = xn->states;
    }
    if (!x) break;
    xfrm_state_delete(x);
  }
  for (int d = 0; d < XFRM_POLICY_MAX; ++d)
    for (;;) {
      xfrm_policy* p;
      {
        SpinLockBh g(&xn->lock);
        p = xn->policies[d];
      }
      if (!p) break;
      xfrm_policy_delete(p, d);
    }
  // Cleared here because xnet does not reset counters when a slot is claimed again.
  for (auto& m : xn->mib) atomic_set(&m, 0);
  xn->policy_index = 0;
  SpinLockBh g(&g_nets_lock);
  // Last of all, since the deletes above find this slot again through its owner.
  xn->owner = nullptr;
}

// ---- ESP output ----

int esp_output(xfrm_state* x, sk_buff* skb) {
  net* n = x->xs_net;
  // esp_output wraps the packet in place. It frees the packet on failure; on success the buffer
  // holds the complete outer packet and stays with the caller. The state's reference remains the
  // caller's in both cases.
  if (skb->len < 1 || (x->enc == nullptr && x->aead_tfm == nullptr)) {
    count(n, x, XFRM_MIB_OUT_STATE_INVALID);
    kfree_skb(skb);
    return -EINVAL;
  }
  const u8 ver = skb->data[0] >> 4;
  // The inner version picks the ESP next-header value: 4 for IPv4 in a tunnel, 41 for IPv6.
  const u8 nexthdr = ver == 4 ? 4 : ver == 6 ? 41 : 0;
  // The 200 bytes kept back leave room for headers, padding and ICV in the 16-bit length fields
  // written below.
  if (!nexthdr || skb->len > 0xffff - 200) {
    count(n, x, XFRM_MIB_OUT_ERROR);
    kfree_skb(skb);
    return -EINVAL;
  }
  const unsigned inner = skb->len;
  // Payload, padding and the two trailer bytes round up to a whole block. With inner = 100 and
  // block = 16, clen is 112 and padlen is 10.
  const unsigned clen = (inner + 2 + x->block - 1) / x->block * x->block;
  const unsigned padlen = clen - inner - 2;
  const bool v6 = x->props.family == XFRM_AF_INET6;
  const unsigned outer = v6 ? 40 : 20;
  const unsigned udp = x->encap ? 8 : 0;
  const unsigned head = outer + udp + 8 + x->ivlen;
  const unsigned tail = padlen + 2 + x->icvlen;
  // Room is made before the state's lock is taken, and only the shortfall is added. A cloned
  // buffer is copied even when it has room, because encryption overwrites the data in place.
  if (skb_headroom(skb) < head || unsigned(skb_tailroom(skb)) < tail || skb_cloned(skb)) {
    const int nh = skb_headroom(skb) < head ? int(head - skb_headroom(skb)) : 0;
    const int nt = unsigned(skb_tailroom(skb)) < tail ? int(tail - unsigned(skb_tailroom(skb))) : 0;
    if (pskb_expand_head(skb, nh, nt, GFP_ATOMIC)) {
      count(n, x, XFRM_MIB_OUT_ERROR);
      kfree_skb(skb);
      return -ENOMEM;
    }
  }
  // Held from the sequence number to the end of encryption, so two senders cannot use the same
  // number or run the state's transforms at once.
  spin_lock_bh(&x->lock);
  int err = 0;
  int mib = XFRM_MIB_OUT_ERROR;
  if (x->km.state != XFRM_STATE_VALID) {
    err = -EINVAL;
    mib = XFRM_MIB_OUT_STATE_INVALID;
  } else if (!x->replay_esn || x->replay_esn->oseq == 0xffffffffu) {
    // The sequence never wraps: the SA has to be replaced first.
    err = -EOVERFLOW;
    mib = XFRM_MIB_OUT_STATE_SEQ_ERROR;
  }
  if (err) {
    spin_unlock_bh(&x->lock);
    count(n, x, mib);
    kfree_skb(skb);
    return err;
  }
  // Raised before use: the first packet carries 1, and 0, which replay_check refuses, is not sent.
  // If encryption fails, the number stays used.
  const u32 seq = ++x->replay_esn->oseq;
  u8* trailer = skb_put(skb, padlen + 2);
  // The padding counts 1, 2, 3 and so on, which xfrm_input verifies after decryption.
  for (unsigned i = 0; i < padlen; ++i) trailer[i] = u8(i + 1);
  trailer[padlen] = u8(padlen);
  trailer[padlen + 1] = nexthdr;
  u8* esph = skb_push(skb, 8 + x->ivlen);
  // The SPI is already kept in network order, so its bytes are copied as they are.
  memcpy(esph, &x->id.spi, 4);
  put_be32(esph + 4, seq);
  u8* iv = esph + 8;
  u8* payload = iv + x->ivlen;
  if (x->aead_tfm) {
    // seqiv: the 64-bit sequence is the IV, unique per packet of the key.
    put_be32(iv, 0);
    put_be32(iv + 4, seq);
    // The 8 bytes of SPI and sequence are authenticated but not encrypted. The skb_put in the call
    // adds the space for the ICV right behind the ciphertext.
    err = crypto_aead_encrypt(x->aead_tfm, iv, esph, 8, payload, clen, skb_put(skb, x->icvlen));
  } else {
    if (x->ivlen) get_random_bytes(iv, x->ivlen);
    err = crypto_skcipher_encrypt(x->enc, iv, payload, clen);
    // The digest is taken after encryption and covers header, IV and ciphertext, so the receiver
    // can reject a packet before decrypting it.
    if (!err && x->auth) err = crypto_shash_digest(x->auth, esph, 8 + x->ivlen + clen, skb_put(skb, x->icvlen));
  }
  if (!err) {
    // Counts the inner packet only, without padding or headers, to match what xfrm_input counts.
    x->curlft.bytes += inner;
    ++x->curlft.packets;
  }
  spin_unlock_bh(&x->lock);
  if (err) {
    count(n, x, XFRM_MIB_OUT_STATE_PROTO_ERROR);
    kfree_skb(skb);
    return err;
  }
  if (udp) {
    u8* uh = skb_push(skb, 8);
    memcpy(uh, &x->encap->encap_sport, 2);
    memcpy(uh + 2, &x->encap->encap_dport, 2);
    // At this point the buffer starts at the UDP header, so its length is the UDP length. The zero
    // checksum means none and stays that way over IPv4.
    put_be16(uh + 4, u16(skb->len));
    put_be16(uh + 6, 0);
  }
  const u8 proto = udp ? 17 : IPPROTO_ESP_NR;
  u8* ip = skb_push(skb, outer);
  memset(ip, 0, outer);
  if (v6) {
    ip[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header itself.
    put_be16(ip + 4, u16(skb->len - 40));
    ip[6] = proto;
    ip[7] = 64;
    memcpy(ip + 8, x->props.saddr.b, 16);
    memcpy(ip + 24, x->id.daddr.b, 16);
    if (udp) {
      // Over IPv6 the UDP checksum is not optional.
      u8* uh = ip + 40;
      const unsigned ulen = skb->len - 40;
      u32 sum = 0;
      // Pseudo-header: both addresses lie in bytes 8 to 39, and the UDP length and protocol 17 are
      // added after them.
      for (int i = 8; i < 40; i += 2) sum += get_be16(ip + i);
      sum += ulen + 17;
      u16 c = ip_csum(uh, ulen, sum);
      // In UDP a zero field means no checksum, so a computed 0 is sent as its equal 0xffff.
      put_be16(uh + 6, c ? c : 0xffff);
    }
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
  } else {
    // One counter for the IPv4 packets of every state; only its low 16 bits go out, so it wraps.
    static atomic_t ident;
    ip[0] = 0x45;
    put_be16(ip + 2, u16(skb->len));
    put_be16(ip + 4, u16(atomic_inc_return(&ident)));
    ip[8] = 64;
    ip[9] = proto;
    memcpy(ip + 12, &x->props.saddr.a4, 4);
    memcpy(ip + 16, &x->id.daddr.a4, 4);
    // Comes after the other header fields are filled in, while the checksum field is still zero
    // from the memset.
    put_be16(ip + 10, ip_csum(ip, 20));
    skb->protocol = cpu_to_be16(ETH_P_IP);
  }
  skb_reset_network_header(skb);
  return 0;
}

// Tests family, both prefixes and protocol; protocol 0 in the selector accepts any.
static bool policy_covers(const xfrm_policy* p, u16 family, const u8* saddr, const u8* daddr, u8 proto) {
  const xfrm_selector& s = p->selector;
  if (s.family != family) return false;
  if (!prefix_match(daddr, s.daddr.b, s.prefixlen_d) || !prefix_match(saddr, s.saddr.b, s.prefixlen_s))
    return false;
  return !s.proto || s.proto == proto;
}

int xfrm_output_if_id(net* n, u32 if_id, sk_buff* skb) {
  // xfrm_output_if_id reads the addresses, finds policy and state, and sends the packet through
  // esp_output. It takes over the packet: an error return means it was freed. No covering policy
  // gives -ENOENT, and a policy without a usable state gives -ESRCH.
  XfrmNet* xn = xnet(n);
  u16 family = 0;
  const u8 *sa = nullptr, *da = nullptr;
  u8 proto = 0;
  // The length tests cover the fixed header, so the address and protocol reads below stay inside
  // the packet.
  if (skb->len >= 20 && (skb->data[0] >> 4) == 4) {
    family = XFRM_AF_INET;
    sa = skb->data + 12;
    da = skb->data + 16;
    proto = skb->data[9];
  } else if (skb->len >= 40 && (skb->data[0] >> 4) == 6) {
    family = XFRM_AF_INET6;
    sa = skb->data + 8;
    da = skb->data + 24;
    proto = skb->data[6];
  }
  if (!xn || !family) {
    count(n, nullptr, XFRM_MIB_OUT_ERROR);
    kfree_skb(skb);
    return -EINVAL;
  }
  xfrm_state* x = nullptr;
  bool have_pol = false;
  {
    SpinLockBh g(&xn->lock);
    for (xfrm_policy* p = xn->policies[XFRM_POLICY_OUT]; p && !x; p = p->next) {
      // A policy without a template names no state to use, so the search goes on past it.
      if (p->if_id != if_id || !p->xfrm_nr || !policy_covers(p, family, sa, da, proto)) continue;
      have_pol = true;
      const xfrm_tmpl& t = p->xfrm_vec[0];
      for (xfrm_state* o = xn->states; o; o = o->next) {
        // Only a first selection: the state can change once the list lock is gone, so esp_output
        // tests it again under the state's own lock.
        if (o->km.state != XFRM_STATE_VALID || o->id.proto != t.id.proto || o->if_id != if_id) continue;
        if (!addr_eq(o->id.daddr, t.id.daddr, o->props.family)) continue;
        // An SPI in the template must match exactly and makes reqid irrelevant. Without an SPI a
        // non-zero reqid must match; with both zero, any state to that address will do.
        if (t.id.spi != be32{} ? o->id.spi != t.id.spi : (t.reqid && o->props.reqid != t.reqid)) continue;
        // Keeps the state alive after the list lock is released, until the put that follows
        // esp_output.
        xfrm_state_hold(o);
        x = o;
        break;
      }
      // The first covering policy decides, found state or not.
      break;
    }
  }
  if (!x) {
    count(n, nullptr, have_pol ? XFRM_MIB_OUT_NO_STATES : XFRM_MIB_OUT_POL_ERROR);
    kfree_skb(skb);
    return have_pol ? -ESRCH : -ENOENT;
  }
  int r = esp_output(x, skb);
  xfrm_state_put(x);
  return r;
}

// ---- ESP input ----

int xfrm_udp_encap_kind(const u8* udp, unsigned len) {
  // xfrm_udp_encap_kind sorts a datagram, given from its UDP header on: 2 for ESP, 1 for a NAT
  // keepalive, which is a single 0xff byte, and 0 for the rest.
  if (len < 8) return 0;
  const unsigned plen = len - 8;
  if (plen == 1 && udp[8] == 0xff) return 1;
  // Four zero bytes mark IKE; ESP needs at least its SPI and sequence.
  if (plen < 8 || get_be32(udp + 8) == 0) return 0;
  return 2;
}

namespace {

// The replay window is a ring of bits; bit (seq - 1) % window stands for
// seq while seq is within the window below the highest seen.
bool replay_check(xfrm_state* x, u32 seq) {
  xfrm_replay_state_esn* r = x->replay_esn;
  // Sequence 0 is not a valid number on the wire, and seq - 1 below would wrap.
  if (!seq) return false;
  const u32 w = r->replay_window;
  // A window of 0 turns the check off, and a number above the highest seen is new by definition.
  if (!w || seq > r->seq) return true;
  const u32 diff = r->seq - seq;
  // With a window of 64 and highest number 100, 36 is 64 behind and too old, while 37 is 63 behind
  // and looked up as bit 36, which is word 1, bit 4.
  if (diff >= w) {
    ++x->stats.replay_window;
    return false;
  }
  const u32 bit = (seq - 1) % w;
  if (r->bmp[bit >> 5] & (1u << (bit & 31))) {
    ++x->stats.replay;
    return false;
  }
  return true;
}

// Records an accepted number. Call it under the state's lock, after replay_check and the integrity
// check have both passed.
void replay_advance(xfrm_state* x, u32 seq) {
  xfrm_replay_state_esn* r = x->replay_esn;
  const u32 w = r->replay_window;
  if (seq > r->seq) {
    if (w) {
      const u32 diff = seq - r->seq;
      if (diff >= w) {
        // A jump of a whole window or more leaves no old mark in range, so the used words are
        // cleared at once.
        memset(r->bmp, 0, ((w + 31) / 32) * 4);
      } else {
        // Skipped numbers take over bits of numbers that just left the window. Going from 100 to
        // 103 with window 64, the bit for 101 is 36, which stood for 37; left set, it would make a
        // late 101 look like a replay.
        for (u32 s = r->seq + 1; s < seq; ++s) {
          const u32 b = (s - 1) % w;
          r->bmp[b >> 5] &= ~(1u << (b & 31));
        }
      }
    }
    r->seq = seq;
  }
  if (w) {
    const u32 b = (seq - 1) % w;
    r->bmp[b >> 5] |= 1u << (b & 31);
  }
}

// Common exit for refused packets: counts, frees the packet and gives back the lookup's reference.
// The count comes first because it writes to the state, which the put may free. The caller must
// have released the state's lock.
int drop(net* n, xfrm_state* x, sk_buff* skb, int mib, int err) {
  count(n, x, mib);
  kfree_skb(skb);
  if (x) xfrm_state_put(x);
  return err;
}

}  // namespace

// Checks and decrypts one ESP packet starting at its outer IP header. Returns 0 with the inner
// packet in skb, 1 for a dummy that was consumed, or a negative error with skb freed. On 0 a
// non-null xp receives the state with a reference the caller must put.
int xfrm_input(net* n, sk_buff* skb, xfrm_state** xp) {
  if (xp) *xp = nullptr;
  const u8* d = skb->data;
  const unsigned len = skb->len;
  if (len < 1) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
  u16 family;
  unsigned off, total;
  u8 proto;
  xfrm_address_t daddr{};
  if ((d[0] >> 4) == 4) {
    if (len < 20) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    // The IPv4 header length counts 4-byte words, so 5 means 20 bytes and options move the payload
    // further back.
    off = (d[0] & 15u) * 4;
    total = get_be16(d + 2);
    // Fragments are joined before they reach here.
    if (off < 20 || total < off || total > len || (get_be16(d + 6) & 0x3fff))
      return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    family = XFRM_AF_INET;
    proto = d[9];
    memcpy(&daddr.a4, d + 16, 4);
  } else if ((d[0] >> 4) == 6) {
    if (len < 40) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    off = 40;
    // Unlike IPv4, the field counts only what follows the 40-byte header. Bytes beyond total are
    // ignored from here on.
    total = 40u + get_be16(d + 4);
    if (total > len) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    family = XFRM_AF_INET6;
    // Taken from the fixed header alone, so a packet with an extension header in front of ESP or
    // UDP is refused below.
    proto = d[6];
    memcpy(daddr.b, d + 24, 16);
  } else {
    return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
  }
  bool encap = false;
  if (proto == 17) {
    if (total - off < 8) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    const unsigned ulen = get_be16(d + off + 4);
    if (ulen < 8 || ulen > total - off) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    // From here the UDP length sets the end, so bytes between it and the IP length do not count as
    // ESP.
    total = off + ulen;
    // Keepalives and IKE are refused here, so a caller that wants them has to sort them out
    // beforehand.
    if (xfrm_udp_encap_kind(d + off, ulen) != 2) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
    off += 8;
    encap = true;
  } else if (proto != IPPROTO_ESP_NR) {
    return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
  }
  const unsigned esplen = total - off;
  if (esplen < 8) return drop(n, nullptr, skb, XFRM_MIB_IN_HDR_ERROR, -EINVAL);
  be32 spi;
  memcpy(&spi, d + off, 4);
  // The lookup returns a reference, so the exits after this pass x to drop or put it themselves.
  xfrm_state* x = xfrm_state_lookup(n, &daddr, spi, IPPROTO_ESP_NR, family);
  if (!x) return drop(n, nullptr, skb, XFRM_MIB_IN_NO_STATES, -ENOENT);
  // A void state still decrypts: the module keeps an outbound state from
  // being chosen that way, not the traffic already on the wire.
  if (x->km.state == XFRM_STATE_DEAD || (!x->enc && !x->aead_tfm) || !x->replay_esn)
    return drop(n, x, skb, XFRM_MIB_IN_STATE_INVALID, -EINVAL);
  // A state set up for UDP takes only packets that came in UDP, and one without takes only plain
  // ESP.
  if (encap != (x->encap != nullptr)) return drop(n, x, skb, XFRM_MIB_IN_STATE_MISMATCH, -EINVAL);
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
    return drop(n, x, skb, XFRM_MIB_IN_BUFFER_ERROR, -ENOMEM);
  // Derived from skb->data again, since expanding the buffer may have moved it and left d pointing
  // at the old one.
  u8* esph = skb->data + off;
  const unsigned hdr = 8u + x->ivlen;
  const unsigned minblock = x->block;
  // There must be at least one block and only whole ones. An IV of 16, block of 16 and ICV of 12
  // need 8 + 16 + 16 + 12 = 52 bytes. This also makes the trailer reads after decryption stay
  // inside the payload.
  if (esplen < hdr + minblock + x->icvlen || (esplen - hdr - x->icvlen) % x->block)
    return drop(n, x, skb, XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL);
  const unsigned clen = esplen - hdr - x->icvlen;
  const u32 seq = get_be32(esph + 4);
  u8* iv = esph + 8;
  u8* payload = esph + hdr;
  const u8* icv = payload + clen;
  spin_lock_bh(&x->lock);
  // The window is checked before the ICV (cheap refusal of replays) and
  // moved only after it (a forged high sequence moves nothing).
  if (!replay_check(x, seq)) {
    spin_unlock_bh(&x->lock);
    return drop(n, x, skb, XFRM_MIB_IN_STATE_SEQ_ERROR, -EINVAL);
  }
  int err = 0;
  if (x->aead_tfm) {
    err = crypto_aead_decrypt(x->aead_tfm, iv, esph, 8, payload, clen, icv);
  } else {
    if (x->auth) {
      u8 mac[64];
      crypto_shash_digest(x->auth, esph, hdr + clen, mac);
      // crypto_memneq takes the same time wherever the bytes differ, so timing does not tell how
      // much of a guessed ICV was right. On a mismatch the decryption is skipped.
      if (crypto_memneq(mac, icv, x->icvlen)) err = -EBADMSG;
    }
    if (!err) err = crypto_skcipher_decrypt(x->enc, iv, payload, clen);
  }
  if (err) {
    if (err == -EBADMSG) ++x->stats.integrity_failed;
    spin_unlock_bh(&x->lock);
    return drop(n, x, skb, XFRM_MIB_IN_STATE_PROTO_ERROR, err);
  }
  // Done before the padding is looked at, so an authentic packet that is malformed inside still
  // uses up its number.
  replay_advance(x, seq);
  // The last two decrypted bytes are the pad length and the next header.
  const unsigned padlen = payload[clen - 2];
  const u8 nexthdr = payload[clen - 1];
  bool bad = padlen + 2 > clen;
  // With clen = 112 and padlen = 10, bytes 100 to 109 must read 1 to 10. The length test above
  // keeps the start index from going below zero.
  for (unsigned i = 0; !bad && i < padlen; ++i) bad = payload[clen - 2 - padlen + i] != u8(i + 1);
  if (!bad && nexthdr != 4 && nexthdr != 41 && nexthdr != 59) bad = true;
  if (!bad) {
    x->curlft.bytes += clen - padlen - 2;
    ++x->curlft.packets;
  }
  spin_unlock_bh(&x->lock);
  if (bad) return drop(n, x, skb, XFRM_MIB_IN_STATE_PROTO_ERROR, -EINVAL);
  if (nexthdr == 59) {
    // A dummy packet (traffic flow confidentiality): counted, consumed.
    consume_skb(skb);
    xfrm_state_put(x);
    return 1;
  }
  const unsigned inner = clen - padlen - 2;
  const unsigned need = nexthdr == 4 ? 20 : 40;
  // The inner packet must hold a full header of the version that the next-header byte announced.
  if (inner < need || (payload[0] >> 4) != (nexthdr == 4 ? 4 : 6))
    return drop(n, x, skb, XFRM_MIB_IN_STATE_MODE_ERROR, -EINVAL);
  // Drops everything up to the inner header; the trim then cuts padding, trailer, ICV and any
  // bytes beyond the outer length.
  skb_pull(skb, off + hdr);
  skb_trim(skb, inner);
  skb->protocol = cpu_to_be16(nexthdr == 4 ? ETH_P_IP : ETH_P_IPV6);
  skb_reset_network_header(skb);
  if (xp)
    *xp = x;
  else
    xfrm_state_put(x);
  return 0;
}

// ---- /proc ----

namespace {

// The longest text is eight groups of four digits and seven colons, 39 characters, which fits the
// 48-byte buffers of the callers.
void addr_text(const xfrm_address_t& a, u16 family, char* out, size_t n) {
  if (family == XFRM_AF_INET6) {
    // Plain groups, no shortening: the text is for people and tests.
    snprintf(out, n, "%x:%x:%x:%x:%x:%x:%x:%x", get_be16(a.b), get_be16(a.b + 2), get_be16(a.b + 4),
             get_be16(a.b + 6), get_be16(a.b + 8), get_be16(a.b + 10), get_be16(a.b + 12), get_be16(a.b + 14));
  } else {
    snprintf(out, n, "%u.%u.%u.%u", a.b[0], a.b[1], a.b[2], a.b[3]);
  }
}

const char* state_kind(u8 k) { return k == XFRM_STATE_VALID ? "valid" : k == XFRM_STATE_DEAD ? "dead" : "void"; }

}  // namespace

void xfrm_stat_show(net* n, int (*print)(void*, const char*, ...), void* ctx) {
  // Counters are read one by one, so the lines are not a snapshot of a single moment.
  for (int i = 0; i < XFRM_MIB_MAX; ++i) print(ctx, "%-24s\t%u\n", xfrm_mib_name(i), xfrm_stat(n, i));
}

void xfrm_state_show(net* n, int (*print)(void*, const char*, ...), void* ctx) {
  // With make false, printing a namespace that has no tables does not claim a slot for it.
  XfrmNet* xn = xnet(n, false);
  if (!xn) return;
  SpinLockBh g(&xn->lock);
  for (xfrm_state* x = xn->states; x; x = x->next) {
    char s[48], d[48];
    addr_text(x->props.saddr, x->props.family, s, sizeof s);
    addr_text(x->id.daddr, x->props.family, d, sizeof d);
    // Taken inside the list lock, the order the store prescribes. print runs with both held, so it
    // must neither sleep nor call back into these tables.
    SpinLockBh sl(&x->lock);
    print(ctx, "src %s dst %s\n", s, d);
    print(ctx, "\tproto esp spi 0x%08x reqid %u mode tunnel if_id 0x%x state %s\n", be32_to_cpu(x->id.spi),
          x->props.reqid, x->if_id, state_kind(x->km.state));
    if (x->replay_esn)
      print(ctx, "\treplay-window %u seq 0x%08x oseq 0x%08x\n", x->replay_esn->replay_window, x->replay_esn->seq,
            x->replay_esn->oseq);
    if (x->aead) print(ctx, "\taead %s %u %u\n", x->aead->alg_name, x->aead->alg_key_len, x->aead->alg_icv_len);
    if (x->ealg) print(ctx, "\tenc %s %u\n", x->ealg->alg_name, x->ealg->alg_key_len);
    if (x->aalg)
      print(ctx, "\tauth-trunc %s %u %u\n", x->aalg->alg_name, x->aalg->alg_key_len, x->aalg->alg_trunc_len);
    if (x->encap)
      print(ctx, "\tencap type espinudp sport %u dport %u\n", be16_to_cpu(x->encap->encap_sport),
            be16_to_cpu(x->encap->encap_dport));
    print(ctx, "\tstats: packets %llu bytes %llu replay-window %u replay %u integrity-failed %u\n",
          (unsigned long long)x->curlft.packets, (unsigned long long)x->curlft.bytes, x->stats.replay_window,
          x->stats.replay, x->stats.integrity_failed);
  }
}

void xfrm_policy_show(net* n, int (*print)(void*, const char*, ...), void* ctx) {
  // Indexed by direction, so the order must follow the XFRM_POLICY_* numbers.
  static constexpr const char* kDir[XFRM_POLICY_MAX] = {"in", "out", "fwd"};
  XfrmNet* xn = xnet(n, false);
  if (!xn) return;
  SpinLockBh g(&xn->lock);
  for (int dir = 0; dir < XFRM_POLICY_MAX; ++dir)
    for (xfrm_policy* p = xn->policies[dir]; p; p = p->next) {
      char s[48], d[48];
      addr_text(p->selector.saddr, p->selector.family, s, sizeof s);
      addr_text(p->selector.daddr, p->selector.family, d, sizeof d);
      print(ctx, "src %s/%u dst %s/%u proto %u dir %s index %u if_id 0x%x\n", s, p->selector.prefixlen_s, d,
            p->selector.prefixlen_d, p->selector.proto, kDir[dir], p->index, p->if_id);
      if (p->xfrm_nr) {
        const xfrm_tmpl& t = p->xfrm_vec[0];
        // A template without a family of its own is printed in the family of the selector.
        const u16 fam = t.encap_family ? t.encap_family : p->selector.family;
        addr_text(t.saddr, fam, s, sizeof s);
        addr_text(t.id.daddr, fam, d, sizeof d);
        print(ctx, "\ttmpl src %s dst %s proto esp spi 0x%08x reqid %u mode tunnel\n", s, d,
              be32_to_cpu(t.id.spi), t.reqid);
      }
    }
}

namespace {
// Non-null once the three files are registered, which makes a repeated xfrm_proc_init succeed
// without doing anything.
cprocfs_dir* g_proc_net;
// This and the two functions after it adapt the printers to the callback's signature and show
// init_net only.
void show_stat(void*, cprocfs_print_fn print, void* ctx) {
  xfrm_stat_show(&init_net, print, ctx);
}
void show_state(void*, cprocfs_print_fn print, void* ctx) {
  xfrm_state_show(&init_net, print, ctx);
}
void show_policy(void*, cprocfs_print_fn print, void* ctx) {
  xfrm_policy_show(&init_net, print, ctx);
}
}  // namespace

int xfrm_proc_init() {
  if (g_proc_net) return 0;
  cprocfs_dir* d = cprocfs_create_root_dir("net");
  if (!d) return -ENOMEM;
  if (cprocfs_register_file(d, "xfrm_stat", show_stat, nullptr) ||
      cprocfs_register_file(d, "xfrm_state", show_state, nullptr) ||
      cprocfs_register_file(d, "xfrm_policy", show_policy, nullptr)) {
    // g_proc_net is still null on this path, so a later call can try again from the start.
    cprocfs_delete_dir(d);
    return -ENOMEM;
  }
  g_proc_net = d;
  return 0;
}

void xfrm_proc_exit() {
  cprocfs_delete_dir(g_proc_net);
  // Lets xfrm_proc_init register the files anew.
  g_proc_net = nullptr;
}

// ---- security paths ----

void secpath_set(sk_buff* skb, xfrm_state* x) {
  // secpath_set takes over the caller's reference to x instead of adding one, and a null x just
  // clears the packet's state. The old one is put only after the packet has stopped pointing to
  // it.
  xfrm_state* old = skb->sp;
  skb->sp = x;
  if (old) xfrm_state_put(old);
}

namespace platform {
void secpath_hold(xfrm_state* x) { xfrm_state_hold(x); }
void secpath_put(xfrm_state* x) { xfrm_state_put(x); }
}  // namespace platform
