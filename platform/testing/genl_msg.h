// Generic netlink messages for tests, built and read byte by byte (not with
// the platform's own message functions), so that a test checks those.
#pragma once

#include <cstring>
#include <vector>

#include "platform/genetlink.h"

namespace platform::testing {

using NlBytes = std::vector<u8>;

// One message: netlink header, generic netlink header, attributes.
class NlMsg {
 public:
  NlMsg(u16 type, u16 flags, u32 seq, u8 cmd, u8 version = 1) {
    NlBytes h(20, 0);
    memcpy(&h[4], &type, 2);
    memcpy(&h[6], &flags, 2);
    memcpy(&h[8], &seq, 4);
    h[16] = cmd;
    h[17] = version;
    b_ = h;
  }
  NlMsg& attr(int type, const void* data, size_t len) {
    const u16 l = u16(4 + len), t = u16(type);
    const size_t at = b_.size();
    b_.resize(at + ((4 + len + 3) & ~size_t(3)), 0);
    memcpy(&b_[at], &l, 2);
    memcpy(&b_[at + 2], &t, 2);
    if (len) memcpy(&b_[at + 4], data, len);
    return *this;
  }
  NlMsg& u8a(int type, u8 v) { return attr(type, &v, 1); }
  NlMsg& u16a(int type, u16 v) { return attr(type, &v, 2); }
  NlMsg& u32a(int type, u32 v) { return attr(type, &v, 4); }
  NlMsg& flag(int type) { return attr(type, nullptr, 0); }
  NlMsg& bytes(int type, const NlBytes& v) { return attr(type, v.data(), v.size()); }
  NlMsg& begin(int type) {
    open_.push_back(b_.size());
    return attr(type, nullptr, 0);
  }
  NlMsg& end() {
    const size_t at = open_.back();
    open_.pop_back();
    const u16 l = u16(b_.size() - at);
    memcpy(&b_[at], &l, 2);
    return *this;
  }
  NlBytes done() const {
    NlBytes out = b_;
    const u32 l = u32(out.size());
    memcpy(&out[0], &l, 4);
    return out;
  }

 private:
  NlBytes b_;
  std::vector<size_t> open_;
};

struct NlAttr {
  u16 type;
  NlBytes data;
  u8 u8v() const { return data.empty() ? 0 : data[0]; }
  u16 u16v() const {
    u16 v = 0;
    memcpy(&v, data.data(), data.size() < 2 ? data.size() : 2);
    return v;
  }
  u32 u32v() const {
    u32 v = 0;
    memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
    return v;
  }
};

// The attributes of a stream, in order; a stream that lies about a length
// ends the list with an attribute of type 0xFFFF.
inline std::vector<NlAttr> nl_attrs(const u8* p, size_t n) {
  std::vector<NlAttr> out;
  size_t at = 0;
  while (n - at >= 4) {
    u16 l, t;
    memcpy(&l, p + at, 2);
    memcpy(&t, p + at + 2, 2);
    if (l < 4 || l > n - at) {
      out.push_back({0xFFFF, {}});
      break;
    }
    out.push_back({u16(t & NLA_TYPE_MASK), NlBytes(p + at + 4, p + at + l)});
    at += (size_t(l) + 3) & ~size_t(3);
  }
  return out;
}
inline std::vector<NlAttr> nl_attrs(const NlBytes& b) { return nl_attrs(b.data(), b.size()); }

struct NlReply {
  nlmsghdr hdr{};
  u8 cmd = 0;
  int error = 0;  // NLMSG_ERROR: the error number (0: an acknowledgement)
  NlBytes echoed;  // NLMSG_ERROR: the request as it came back
  std::vector<NlAttr> attrs;
  const NlAttr* find(u16 type) const {
    for (const NlAttr& a : attrs)
      if (a.type == type) return &a;
    return nullptr;
  }
  std::vector<u16> types() const {
    std::vector<u16> t;
    for (const NlAttr& a : attrs) t.push_back(a.type);
    return t;
  }
};

inline NlReply nl_reply(const NlBytes& b) {
  NlReply r;
  if (b.size() < sizeof(nlmsghdr)) return r;
  memcpy(&r.hdr, b.data(), sizeof r.hdr);
  if (r.hdr.nlmsg_type == NLMSG_ERROR) {
    if (b.size() >= 20) memcpy(&r.error, &b[16], 4);
    r.echoed.assign(b.begin() + (b.size() >= 20 ? 20 : 16), b.end());
    return r;
  }
  if (b.size() >= 20) {
    r.cmd = b[16];
    r.attrs = nl_attrs(b.data() + 20, b.size() - 20);
  }
  return r;
}

// The bytes of a received message (freed).
inline NlBytes nl_take(sk_buff* skb) {
  NlBytes b(skb->data, skb->data + skb->len);
  kfree_skb(skb);
  return b;
}

// Every message queued on the socket.
inline std::vector<NlReply> nl_drain(genl_sock* s) {
  std::vector<NlReply> out;
  while (sk_buff* skb = platform::genl_sock_recv(s)) out.push_back(nl_reply(nl_take(skb)));
  return out;
}

}  // namespace platform::testing
