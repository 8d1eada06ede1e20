/*
 * Talks netlink over a local socket and turns PCP messages from words into attributes and back. A
 * request starts in pcp_words(), gets its headers from genl_message() and leaves through send();
 * answer() picks the reply by its sequence number, and pcp_describe() prints it. Both directions
 * read the same table of attribute names. connect() has to succeed first: without a socket,
 * sending and receiving return -EIO. Numbers in attributes are in the machine's own byte order.
 */
#include "host/knoltgenl.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/hostsock.h"
#include "host/knoltd_proto.h"
#include "nat/pcp_nl.h"
#include "platform/errno.h"
#include "platform/genetlink.h"

namespace knoltclient {

namespace {

// The length field counts the 4 header bytes but not the padding, while the buffer grows to a
// multiple of 4, filled with zeros: five bytes of data give a length of 9 and take up 12 bytes.
// Positions are indexes because the resize can move the storage. A flag comes with null data and
// length 0, which must not reach memcpy.
void put_attr(NlBytes* b, u16 type, const void* data, size_t len) {
  const u16 l = u16(4 + len);
  const size_t at = b->size();
  b->resize(at + ((4 + len + 3) & ~size_t(3)), 0);
  memcpy(&(*b)[at], &l, 2);
  memcpy(&(*b)[at + 2], &type, 2);
  if (len) memcpy(&(*b)[at + 4], data, len);
}

template <typename T>
void put_num(NlBytes* b, u16 type, T v) {
  put_attr(b, type, &v, sizeof v);
}

void put_nest(NlBytes* b, u16 type, const NlBytes& inner) { put_attr(b, type, inner.data(), inner.size()); }

// A view into the message, not a copy: the buffer it was parsed from has to live as long and must
// not be resized.
struct Attr {
  u16 type;
  const u8* data;
  size_t len;
};

// The attributes of a stream; false when a length lies.
bool attrs_of(const u8* p, size_t n, std::vector<Attr>* out) {
  size_t at = 0;
  while (n - at >= 4) {
    u16 l, t;
    memcpy(&l, p + at, 2);
    memcpy(&t, p + at + 2, 2);
    // A length counts its own header, so anything under 4 is wrong, as is one beyond the bytes
    // left. The attributes found before it stay in *out, and pcp_describe() still prints them.
    if (l < 4 || l > n - at) return false;
    // The mask takes off the flag bits, so a nest matches its plain type with or without the
    // nested flag.
    out->push_back({u16(t & NLA_TYPE_MASK), p + at + 4, size_t(l) - 4});
    at += (size_t(l) + 3) & ~size_t(3);
  }
  return true;
}

u32 num_of(const Attr& a) {
  u32 v = 0;
  if (a.len >= 4) memcpy(&v, a.data, 4);
  else if (a.len >= 2) {
    u16 s;
    memcpy(&s, a.data, 2);
    v = s;
  } else if (a.len >= 1) {
    v = a.data[0];
  }
  return v;
}

bool parse_num(const std::string& s, u32 max, u32* out) {
  // strtoull() would accept a minus sign and wrap the value, so it is refused first. Base 0 takes
  // 0x10 as 16 and 010 as 8. A number too big for strtoull() comes back as its maximum, which is
  // above max.
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (*end || v > max) return false;
  *out = u32(v);
  return true;
}

bool parse_addr(const std::string& s, u8 out[16]) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, &a4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out) == 1;
}

std::string addr_text(const u8* a) {
  char buf[INET6_ADDRSTRLEN];
  static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a, mapped, 12) == 0) return inet_ntop(AF_INET, a + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, a, buf, sizeof buf);
}

std::string hex_text(const u8* p, size_t n) {
  std::string t;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    t += b;
  }
  return t;
}

bool parse_hex(const std::string& s, NlBytes* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string two = s.substr(i, 2);
    unsigned long v = strtoul(two.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(u8(v));
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  // There is at least one part, even for an empty string, so callers may read parts[0].
  for (;;) {
    size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

// Says how a value is read from a word and how it is printed. pcp_words() and pcp_describe() each
// switch over it, so a new kind needs a case in both.
enum Kind { kU8, kU16, kU32, kAddr, kFlag, kNonce, kText, kFilter, kPortset };
struct Word {
  const char* name;
  u16 type;
  Kind kind;
};
// In attribute order, so that an answer reads in the order it was sent.
const Word kWords[] = {
    {"lifetime", PCP_NL_A_LIFETIME, kU32},
    {"client", PCP_NL_A_CLIENT_ADDR, kAddr},
    {"result", PCP_NL_A_RESULT, kU8},
    {"epoch", PCP_NL_A_EPOCH, kU32},
    {"nonce", PCP_NL_A_NONCE, kNonce},
    {"protocol", PCP_NL_A_PROTOCOL, kU8},
    {"internal-port", PCP_NL_A_INTERNAL_PORT, kU16},
    {"external-port", PCP_NL_A_EXTERNAL_PORT, kU16},
    {"external", PCP_NL_A_EXTERNAL_ADDR, kAddr},
    {"remote-port", PCP_NL_A_REMOTE_PORT, kU16},
    {"remote", PCP_NL_A_REMOTE_ADDR, kAddr},
    {"ifnr", PCP_NL_A_IFNR, kU16},
    {"router", PCP_NL_A_ROUTER, kFlag},
    {"prefer-failure", PCP_NL_A_PREFER_FAILURE, kFlag},
    {"third-party", PCP_NL_A_THIRD_PARTY, kAddr},
    {"filter", PCP_NL_A_FILTERS, kFilter},
    {"description", PCP_NL_A_DESCRIPTION, kText},
    {"item-type", PCP_NL_A_ITEM_TYPE, kU8},
    {"portset", PCP_NL_A_PORTSET, kPortset},
    {"prefixlen", PCP_NL_A_PREFIXLEN, kU8},
    {"uniqid", PCP_NL_A_UNIQID, kU32},
    {"only-local", PCP_NL_A_ONLY_LOCAL, kFlag},
    {"ignore-proxy-errors", PCP_NL_A_IGNORE_PROXY_ERRORS, kFlag},
    {"proxy-error-ignored", PCP_NL_A_PROXY_ERROR_IGNORED, kFlag},
};
// The index is the command byte of the message, and both pcp_words() and pcp_describe() count on
// four entries.
const char* const kCommands[] = {"noop", "announce", "map", "peer"};

const Word* word_named(const std::string& n) {
  for (const Word& w : kWords)
    if (n == w.name) return &w;
  return nullptr;
}

bool filter_entry(const std::string& v, NlBytes* entry) {
  auto parts = split(v, '/');
  u32 plen, port;
  u8 addr[16];
  if (!parse_num(parts[0], 255, &plen)) return false;
  put_num<u8>(entry, PCP_NL_FILTER_A_PREFIXLEN, u8(plen));
  if (parts.size() == 1) return true;
  if (parts.size() != 3 || !parse_num(parts[1], 0xFFFF, &port) || !parse_addr(parts[2], addr)) return false;
  put_num<u16>(entry, PCP_NL_FILTER_A_PORT, u16(port));
  put_attr(entry, PCP_NL_FILTER_A_ADDR, addr, 16);
  return true;
}

bool portset_nest(const std::string& v, NlBytes* nest) {
  auto parts = split(v, '/');
  u32 count, first;
  if (parts.size() < 2 || parts.size() > 3 || !parse_num(parts[0], 0xFFFF, &count) ||
      !parse_num(parts[1], 0xFFFF, &first) || (parts.size() == 3 && parts[2] != "parity"))
    return false;
  put_num<u16>(nest, PCP_NL_PORTSET_A_COUNT, u16(count));
  put_num<u16>(nest, PCP_NL_PORTSET_A_FIRST, u16(first));
  if (parts.size() == 3) put_attr(nest, PCP_NL_PORTSET_A_PARITY, nullptr, 0);
  return true;
}

std::string describe_filters(const Attr& list) {
  std::vector<Attr> entries;
  std::string t;
  if (!attrs_of(list.data, list.len, &entries)) return " filter=?";
  // Writes the form filter_entry() reads. An entry's own type is just an index and is ignored; a
  // missing prefix length shows as ?, and an address is shown only along with a port.
  for (const Attr& e : entries) {
    std::vector<Attr> f;
    if (!attrs_of(e.data, e.len, &f)) return t + " filter=?";
    std::string plen = "?", port, addr;
    for (const Attr& a : f) {
      if (a.type == PCP_NL_FILTER_A_PREFIXLEN) plen = std::to_string(num_of(a));
      if (a.type == PCP_NL_FILTER_A_PORT) port = std::to_string(num_of(a));
      if (a.type == PCP_NL_FILTER_A_ADDR && a.len >= 16) addr = addr_text(a.data);
    }
    t += " filter=" + plen + (port.empty() ? "" : "/" + port + "/" + addr);
  }
  return t;
}

std::string describe_portset(const Attr& nest) {
  std::vector<Attr> f;
  if (!attrs_of(nest.data, nest.len, &f)) return " portset=?";
  std::string count = "?", first = "?", parity;
  for (const Attr& a : f) {
    if (a.type == PCP_NL_PORTSET_A_COUNT) count = std::to_string(num_of(a));
    if (a.type == PCP_NL_PORTSET_A_FIRST) first = std::to_string(num_of(a));
    if (a.type == PCP_NL_PORTSET_A_PARITY) parity = "/parity";
  }
  return " portset=" + count + "/" + first + parity;
}

}  // namespace

Netlink::~Netlink() {
  if (fd_ >= 0) hostsock::close_fd(fd_);
}

int Netlink::connect(const std::string& rundir) {
  if (fd_ >= 0) hostsock::close_fd(fd_);
  fd_ = hostsock::connect_to(rundir + "/netlink");
  if (fd_ < 0) return hostsock::no_such_socket() ? -ENODEV : hostsock::no_permission() ? -EACCES : -EIO;
  return 0;
}

int Netlink::send(const NlBytes& d) {
  return fd_ >= 0 && hostsock::send_msg(fd_, d.data(), d.size()) == hostsock::Status::ok ? 0 : -EIO;
}

int Netlink::recv(NlBytes* msg, int timeout_ms) {
  if (fd_ < 0) return -EIO;
  // Made large enough for the biggest datagram and cut to the real length afterwards. The result
  // is 1 for a message, 0 when the time ran out and negative on failure; msg is empty in the last
  // two cases.
  msg->resize(knoltproto::kNlMaxDatagram);
  size_t len = 0;
  hostsock::Status st = hostsock::recv_msg(fd_, msg->data(), msg->size(), &len, timeout_ms);
  if (st == hostsock::Status::timeout) {
    msg->clear();
    return 0;
  }
  if (st != hostsock::Status::ok) {
    msg->clear();
    return -EIO;
  }
  msg->resize(len);
  return 1;
}

int Netlink::answer(u32 seq, NlBytes* msg, int timeout_ms) {
  // The deadline is fixed once, so skipped messages do not lengthen the wait. A message with
  // another sequence number, such as a late answer to an earlier request, is read and dropped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const int r = recv(msg, int(left.count()));
    if (r <= 0) return r;
    nlmsghdr h;
    if (msg->size() >= sizeof h) {
      memcpy(&h, msg->data(), sizeof h);
      if (h.nlmsg_seq == seq) return 1;
    }
  }
}

// The error of an NLMSG_ERROR message, or 1 for any other message.
static int error_of(const NlBytes& m) {
  nlmsghdr h;
  if (m.size() < sizeof h + 4) return -EIO;
  memcpy(&h, m.data(), sizeof h);
  if (h.nlmsg_type != NLMSG_ERROR) return 1;
  int e;
  memcpy(&e, m.data() + sizeof h, sizeof e);
  return e;
}

int Netlink::join(u32 group, int timeout_ms) {
  const u32 seq = seq_++;
  NlBytes m(sizeof(nlmsghdr) + 4, 0);
  nlmsghdr h{u32(m.size()), knoltproto::kNlAddMembership, NLM_F_REQUEST | NLM_F_ACK, seq, 0};
  memcpy(m.data(), &h, sizeof h);
  memcpy(m.data() + sizeof h, &group, 4);
  if (send(m)) return -EIO;
  NlBytes a;
  const int r = answer(seq, &a, timeout_ms);
  if (r <= 0) return r ? r : -ETIMEDOUT;
  // Only an acknowledgement is success: the 1 that error_of() gives for another kind of message
  // becomes -EIO.
  return error_of(a) > 0 ? -EIO : error_of(a);
}

int Netlink::family(const std::string& name, GenlFamily* out, int timeout_ms) {
  const u32 seq = seq_++;
  NlBytes attrs;
  put_attr(&attrs, CTRL_ATTR_FAMILY_NAME, name.c_str(), name.size() + 1);
  if (send(genl_message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, seq, 0, attrs))) return -EIO;
  NlBytes a;
  const int r = answer(seq, &a, timeout_ms);
  if (r <= 0) return r ? r : -ETIMEDOUT;
  const int e = error_of(a);
  // The family's description is a message for which error_of() gives 1. A bare acknowledgement
  // carries no family, so its 0 is turned into -EIO.
  if (e <= 0) return e ? e : -EIO;
  std::vector<Attr> top;
  // The attributes begin after 16 bytes of netlink header and 4 of generic netlink header. *out is
  // reset once the top level is parsed, and a bad nested list further down can leave it partly
  // filled.
  if (a.size() < 20 || !attrs_of(a.data() + 20, a.size() - 20, &top)) return -EIO;
  *out = GenlFamily{};
  for (const Attr& t : top) {
    if (t.type == CTRL_ATTR_FAMILY_ID) out->id = u16(num_of(t));
    if (t.type == CTRL_ATTR_VERSION) out->version = num_of(t);
    if (t.type == CTRL_ATTR_HDRSIZE) out->hdrsize = num_of(t);
    if (t.type == CTRL_ATTR_MAXATTR) out->maxattr = num_of(t);
    if (t.type != CTRL_ATTR_OPS && t.type != CTRL_ATTR_MCAST_GROUPS) continue;
    std::vector<Attr> list;
    if (!attrs_of(t.data, t.len, &list)) return -EIO;
    for (const Attr& one : list) {
      std::vector<Attr> f;
      if (!attrs_of(one.data, one.len, &f)) return -EIO;
      // Operations and groups are both lists of nests, so one loop reads them: a1 is the id of
      // either, a2 an operation's flags. The outer type is checked each time because the inner
      // numbers overlap: 1 is an operation's id but a group's name.
      u32 a1 = 0, a2 = 0;
      std::string text;
      for (const Attr& x : f) {
        if (t.type == CTRL_ATTR_OPS && x.type == CTRL_ATTR_OP_ID) a1 = num_of(x);
        if (t.type == CTRL_ATTR_OPS && x.type == CTRL_ATTR_OP_FLAGS) a2 = num_of(x);
        if (t.type == CTRL_ATTR_MCAST_GROUPS && x.type == CTRL_ATTR_MCAST_GRP_ID) a1 = num_of(x);
        if (t.type == CTRL_ATTR_MCAST_GROUPS && x.type == CTRL_ATTR_MCAST_GRP_NAME)
          text.assign(reinterpret_cast<const char*>(x.data), strnlen(reinterpret_cast<const char*>(x.data), x.len));
      }
      if (t.type == CTRL_ATTR_OPS) out->ops.push_back({a1, a2});
      else out->groups.push_back({text, a1});
    }
  }
  return 0;
}

NlBytes genl_message(u16 family, u8 cmd, u8 version, u32 seq, u16 extra_flags, const NlBytes& attrs) {
  // The command and the version follow the 16-byte netlink header, then two reserved bytes left at
  // 0, then the attributes, already padded. The header's length covers all of it.
  NlBytes m(20 + attrs.size(), 0);
  nlmsghdr h{u32(20 + attrs.size()), family, u16(NLM_F_REQUEST | extra_flags), seq, 0};
  memcpy(m.data(), &h, sizeof h);
  m[16] = cmd;
  m[17] = version;
  if (!attrs.empty()) memcpy(m.data() + 20, attrs.data(), attrs.size());
  return m;
}

bool pcp_words(const std::vector<std::string>& words, u8* cmd, NlBytes* attrs, std::string* err) {
  if (words.empty()) {
    *err = "no command (noop, announce, map or peer)";
    return false;
  }
  bool known = false;
  for (u8 i = 0; i < 4; i++)
    if (words[0] == kCommands[i]) {
      *cmd = i;
      known = true;
    }
  if (!known) {
    *err = "unknown command '" + words[0] + "' (noop, announce, map or peer)";
    return false;
  }
  attrs->clear();
  NlBytes filters;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    // Only the first equals sign splits, so a description may contain more of them.
    const std::string name = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
    const Word* d = word_named(name);
    // These three can be printed from a message but not given in a request; they get the same
    // error as an unknown name.
    if (!d || d->type == PCP_NL_A_RESULT || d->type == PCP_NL_A_EPOCH || d->type == PCP_NL_A_PROXY_ERROR_IGNORED) {
      *err = "unknown attribute '" + name + "'";
      return false;
    }
    // True for a flag with a value and for any other word without one. "description=" passes, as
    // its value is empty but present.
    if ((d->kind == kFlag) != (eq == std::string::npos)) {
      *err = d->kind == kFlag ? "'" + name + "' takes no value" : "'" + name + "' needs a value";
      return false;
    }
    u32 n = 0;
    u8 addr[16];
    NlBytes bytes;
    bool ok = true;
    switch (d->kind) {
      case kU8:
        ok = parse_num(value, 0xFF, &n);
        if (ok) put_num<u8>(attrs, d->type, u8(n));
        break;
      case kU16:
        ok = parse_num(value, 0xFFFF, &n);
        if (ok) put_num<u16>(attrs, d->type, u16(n));
        break;
      case kU32:
        ok = parse_num(value, 0xFFFFFFFFu, &n);
        if (ok) put_num<u32>(attrs, d->type, n);
        break;
      case kAddr:
        ok = parse_addr(value, addr);
        if (ok) put_attr(attrs, d->type, addr, 16);
        break;
      case kFlag:
        put_attr(attrs, d->type, nullptr, 0);
        break;
      case kNonce:
        ok = parse_hex(value, &bytes) && bytes.size() == 12;
        if (ok) put_attr(attrs, d->type, bytes.data(), 12);
        break;
      case kText:
        put_attr(attrs, d->type, value.data(), value.size());
        break;
      case kFilter:
        ok = filter_entry(value, &bytes);
        // Filters are gathered apart and added as one list after the other words. An entry's type
        // is a growing index taken from the size so far: the first is 1, and as an entry with just
        // a prefix length takes 12 bytes, the next is 12 / 4 + 1 = 4.
        if (ok) put_nest(&filters, u16(filters.size() / 4 + 1), bytes);
        break;
      case kPortset:
        ok = portset_nest(value, &bytes);
        if (ok) put_nest(attrs, d->type, bytes);
        break;
    }
    if (!ok) {
      *err = "bad value in '" + w + "'";
      return false;
    }
  }
  if (!filters.empty()) put_nest(attrs, PCP_NL_A_FILTERS, filters);
  return true;
}

std::string pcp_describe(const NlBytes& m) {
  nlmsghdr h;
  if (m.size() < sizeof h) return "short message";
  memcpy(&h, m.data(), sizeof h);
  if (h.nlmsg_type == NLMSG_ERROR) {
    const int e = m.size() >= 20 ? error_of(m) : -EIO;
    return e ? "error " + std::to_string(e) : "ack";
  }
  if (m.size() < 20) return "short message";
  const u8 cmd = m[16];
  std::string t = "pcp " + (cmd < 4 ? std::string(kCommands[cmd]) : "command " + std::to_string(cmd));
  std::vector<Attr> attrs;
  // The result is kept for the end: attributes read before a bad length are still printed, and the
  // note after them says that the message was cut.
  const bool whole = attrs_of(m.data() + 20, m.size() - 20, &attrs);
  for (const Attr& a : attrs) {
    const Word* d = nullptr;
    for (const Word& w : kWords)
      if (w.type == a.type) d = &w;
    if (!d) {
      t += " attr" + std::to_string(a.type) + "=" + hex_text(a.data, a.len);
      continue;
    }
    const std::string name = d->name;
    switch (d->kind) {
      case kU8:
      case kU16:
      case kU32:
        t += " " + name + "=" + std::to_string(num_of(a));
        break;
      case kAddr:
        // addr_text() reads 16 bytes, so a shorter attribute is shown in hex instead.
        t += " " + name + "=" + (a.len >= 16 ? addr_text(a.data) : hex_text(a.data, a.len));
        break;
      case kFlag:
        t += " " + name;
        break;
      case kNonce:
        t += " " + name + "=" + hex_text(a.data, a.len);
        break;
      case kText:
        t += " " + name + "=" + std::string(reinterpret_cast<const char*>(a.data), a.len);
        break;
      case kFilter:
        t += describe_filters(a);
        break;
      case kPortset:
        t += describe_portset(a);
        break;
    }
  }
  if (!whole) t += " (cut short)";
  return t;
}

}  // namespace knoltclient
