/*
 * Translates between the module's event records and text. The binary form is a run of elements,
 * each a type byte followed by its value, with numbers and lengths in big-endian. One parser,
 * elements(), turns the bytes into type and value strings; decode_elements, element_list and
 * decode_event lay these out for different uses, and encode_elements reads the list that
 * element_list writes back into bytes. Malformed input makes a function return false, and the
 * decoders parse everything before they touch their output.
 */
#include "host/knoltevent.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/knolt_event.h"
#include "support/kmodcmd.h"
#include "vpn/cmdbuf.h"

namespace knoltevent {

// Two digits a byte with a space between, so 0a ff for two bytes and an empty string for none. The
// longest piece, a space and two digits, fills b with its NUL.
std::string hex(const u8* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

namespace {

// Escapes the quote and the backslash, so the end of the text stays clear whatever it holds. Bytes
// outside printable ASCII become \xNN one by one, also those of a UTF-8 character.
std::string quoted(const u8* p, size_t n) {
  std::string s = "\"";
  char b[8];
  for (size_t i = 0; i < n; i++) {
    u8 c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += char(c);
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return s + "\"";
}

}  // namespace

namespace {

// The plain numbers: name and size by type byte (no name: not a plain
// number).
struct number_type {
  const char* name;
  size_t len;
};
// Indexed by the type byte itself, so an entry must stand at its type's number: port is the sixth
// entry because its type is 5.
constexpr number_type numbers[] = {{"u32", 4},  {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
                                   {nullptr, 0}, {"port", 2}, {nullptr, 0}, {"u32b", 4},
                                   {"u8", 1},    {"u16", 2},  {"u64", 8}};
// Fails the build if the type numbers move away from the table or the two sets of names stop
// agreeing.
static_assert(CMDBUF_T_U64 == 10 && KNOLT_EVT_U16 == CMDBUF_T_U16 && KNOLT_EVT_U8 == CMDBUF_T_U8);

// The elements as (type, value) pairs; false when the bytes are not a
// whole sequence of them.
// `spans` (when given) gets each element's value bytes as (offset, size).
bool elements(const u8* p, size_t n, std::vector<std::pair<std::string, std::string>>* out,
              std::vector<std::pair<size_t, size_t>>* spans = nullptr) {
  size_t at = 0;
  char buf[64];
  while (at < n) {
    u8 tag = p[at++];
    // What is left after the type byte, possibly 0. Each case compares its length with this before
    // it reads a value byte.
    size_t left = n - at;
    const u8* v = p + at;
    // Each case builds the type name, one space and the value, which are taken apart again after
    // the switch.
    std::string e;
    size_t len;
    switch (tag) {
      case KNOLT_EVT_IP4:
        len = 4;
        if (left < len) return false;
        snprintf(buf, sizeof buf, "ip4 %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
        e = buf;
        break;
      case KNOLT_EVT_TEXT:
      case KNOLT_EVT_BYTES: {
        if (left < 2) return false;
        // Counts the two length bytes as well: the text "hi" is stored as 00 03 68 69 00 and gives
        // len 5.
        len = 2 + size_t(get_be16(v));
        if (left < len) return false;
        if (tag == KNOLT_EVT_BYTES) {
          e = "bytes " + hex(v + 2, len - 2);
          break;
        }
        // A text's length counts its NUL, which must be there.
        if (len < 3 || v[len - 1] != 0) return false;
        // Leaves out the two length bytes and the NUL: for "hi", 5 - 3 = 2 bytes are quoted.
        e = "text " + quoted(v + 2, len - 3);
        break;
      }
      case KNOLT_EVT_MAC:
        len = 6;
        if (left < len) return false;
        snprintf(buf, sizeof buf, "mac %02x:%02x:%02x:%02x:%02x:%02x", v[0], v[1], v[2], v[3], v[4],
                 v[5]);
        e = buf;
        break;
      case KNOLT_EVT_IP6: {
        len = 16;
        if (left < len) return false;
        // Writes all eight groups and does not shorten runs of zeros, so the loopback address
        // reads 0:0:0:0:0:0:0:1. inet_pton takes this form back.
        e = "ip6 ";
        for (int i = 0; i < 16; i += 2) {
          snprintf(buf, sizeof buf, i ? ":%x" : "%x", get_be16(v + i));
          e += buf;
        }
        break;
      }
      case KNOLT_EVT_U32:
      case KNOLT_EVT_U8:
      case KNOLT_EVT_U16:
      case CMDBUF_T_PORT:
      case CMDBUF_T_U32B:
      case CMDBUF_T_U64: {
        const number_type& t = numbers[tag];
        len = t.len;
        if (left < len) return false;
        u64 x = 0;
        // Big-endian, most significant byte first: 01 02 gives 1 * 256 + 2 = 258.
        for (size_t i = 0; i < len; i++) x = x << 8 | v[i];
        e = std::string(t.name) + " " + std::to_string(x);
        break;
      }
      default:
        // The length of an unknown type is unknown too, so there is no way to skip it and go on.
        return false;
    }
    // Taken before at moves on, so the offset is that of the value, just after the type byte.
    if (spans) spans->emplace_back(at, len);
    at += len;
    // Splits at the first space only; a text with spaces of its own stays whole.
    const size_t sp = e.find(' ');
    out->emplace_back(e.substr(0, sp), e.substr(sp + 1));
  }
  return true;
}

}  // namespace

// Appends to *out, with a comma first if something is already there. No bytes at all is a valid,
// empty sequence.
bool decode_elements(const u8* p, size_t n, std::string* out) {
  std::vector<std::pair<std::string, std::string>> els;
  if (!elements(p, n, &els)) return false;
  for (const auto& [type, value] : els) {
    if (!out->empty()) *out += ", ";
    *out += type + " " + value;
  }
  return true;
}

namespace {

// A text of the element list: printable bytes as they are, others (and
// the space, the backslash) as \xNN.
std::string list_text(const u8* p, size_t n) {
  std::string out;
  char b[8];
  for (size_t i = 0; i < n; i++) {
    const u8 c = p[i];
    // encode_elements ends an element at white space and takes a backslash as the start of an
    // escape, so neither may appear as itself.
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// Both digits are checked first because stoi would accept a sign or a space and throw on other
// characters. A single digit at the end of the string is refused.
bool hex_byte(const std::string& s, size_t at, u8* out) {
  if (at + 2 > s.size() || !isxdigit(u8(s[at])) || !isxdigit(u8(s[at + 1]))) return false;
  *out = u8(std::stoi(s.substr(at, 2), nullptr, 16));
  return true;
}

// Base 0 takes decimal, 0x for hex and a leading 0 for octal, so 010 is 8. The minus sign is
// refused because strtoull would turn -1 into the largest u64, which passes as a value in range.
bool number(const std::string& v, u64 max, u64* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  const unsigned long long n = strtoull(v.c_str(), &end, 0);
  if (*end || errno || n > max || v[0] == '-') return false;
  *out = n;
  return true;
}

}  // namespace

// Replaces *out, unlike decode_elements. Texts are written from the raw bytes found through the
// spans, since their decoded value already has quotes and other escapes.
bool element_list(const u8* p, size_t n, std::string* out) {
  std::vector<std::pair<std::string, std::string>> els;
  std::vector<std::pair<size_t, size_t>> spans;
  if (!elements(p, n, &els, &spans)) return false;
  out->clear();
  for (size_t i = 0; i < els.size(); i++) {
    const auto& [type, value] = els[i];
    if (!out->empty()) *out += ' ';
    if (type == "text") {
      // The value bytes: the u16 length, the text, its NUL.
      *out += "text:" + list_text(p + spans[i].first + 2, spans[i].second - 3);
    } else if (type == "bytes") {
      // The decoded value separates bytes by spaces, which would end the element here: 0a ff
      // becomes block:0aff.
      std::string h;
      for (char c : value)
        if (c != ' ') h += c;
      *out += "block:" + h;
    } else {
      *out += type + ":" + value;
    }
  }
  return true;
}

// On a bad element *err names it, and *out keeps the elements encoded before it, so a caller must
// not use *out after false. An empty list succeeds and gives no bytes.
bool encode_elements(const std::string& list, std::vector<u8>* out, std::string* err) {
  out->clear();
  size_t at = 0;
  while (at < list.size()) {
    // The cast matters: isspace is undefined for a negative char other than EOF.
    if (isspace(u8(list[at]))) {
      at++;
      continue;
    }
    size_t end = at;
    while (end < list.size() && !isspace(u8(list[end]))) end++;
    const std::string tok = list.substr(at, end - at);
    at = end;
    // Only the first colon separates type and value; those inside an IPv6 or MAC address belong to
    // the value.
    const size_t colon = tok.find(':');
    const std::string type = tok.substr(0, colon), v = colon == std::string::npos ? "" : tok.substr(colon + 1);
    auto bad = [&](const char* why) {
      *err = "bad element \"" + tok + "\": " + why;
      return false;
    };
    if (colon == std::string::npos) return bad("TYPE:VALUE expected");
    u64 num = 0;
    u8 b[16];
    if (type == "u32" || type == "u32b" || type == "u16" || type == "port" || type == "u8" || type == "u64") {
      const u64 max = type == "u64" ? ~0ull : type == "u8" ? 0xFF : type == "u16" || type == "port" ? 0xFFFF
                                                                                                   : 0xFFFFFFFFull;
      if (!number(v, max, &num)) return bad("a number in range expected");
      const u8 t = type == "u32" ? CMDBUF_T_U32 : type == "u32b" ? CMDBUF_T_U32B : type == "u16" ? CMDBUF_T_U16
                   : type == "port" ? CMDBUF_T_PORT : type == "u8" ? CMDBUF_T_U8 : CMDBUF_T_U64;
      const size_t len = t == CMDBUF_T_U8 ? 1 : t == CMDBUF_T_U16 || t == CMDBUF_T_PORT ? 2 : t == CMDBUF_T_U64 ? 8 : 4;
      out->push_back(t);
      // Counts down from the highest byte, so port:258 gives the type byte and then 01 02, the
      // order elements() reads.
      for (size_t i = len; i-- > 0;) out->push_back(u8(num >> (8 * i)));
    } else if (type == "text" || type == "block") {
      std::vector<u8> bytes;
      for (size_t i = 0; i < v.size();) {
        if (type == "block") {
          // Takes two digits at a time, so block:abc fails at the lone c.
          if (!hex_byte(v, i, &b[0])) return bad("hex bytes expected");
          bytes.push_back(b[0]);
          i += 2;
        } else if (v[i] == '\\') {
          // \xNN is the one escape known here; a backslash itself has to be written \x5c.
          if (i + 1 >= v.size() || v[i + 1] != 'x' || !hex_byte(v, i + 2, &b[0])) return bad("\\xNN expected");
          bytes.push_back(b[0]);
          i += 4;
        } else {
          bytes.push_back(u8(v[i++]));
        }
      }
      // Added before the length is checked, because the stored length counts it; a text can thus
      // hold 65534 bytes of its own.
      if (type == "text") bytes.push_back(0);
      if (bytes.size() > 0xFFFF) return bad("too long");
      out->push_back(type == "text" ? CMDBUF_T_STRING : CMDBUF_T_BLOCK);
      out->push_back(u8(bytes.size() >> 8));
      out->push_back(u8(bytes.size()));
      out->insert(out->end(), bytes.begin(), bytes.end());
    } else if (type == "ip4") {
      if (inet_pton(AF_INET, v.c_str(), b) != 1) return bad("an IPv4 address expected");
      out->push_back(CMDBUF_T_IPV4);
      out->insert(out->end(), b, b + 4);
    } else if (type == "ip6") {
      if (inet_pton(AF_INET6, v.c_str(), b) != 1) return bad("an IPv6 address expected");
      out->push_back(CMDBUF_T_IPV6);
      out->insert(out->end(), b, b + 16);
    } else if (type == "mac") {
      unsigned m[6];
      char tail;
      // The extra %c catches anything after the sixth byte: the count is then 7 and the address is
      // refused.
      if (sscanf(v.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6)
        return bad("a MAC address expected");
      out->push_back(CMDBUF_T_MAC);
      for (unsigned x : m) out->push_back(u8(x));
    } else {
      return bad("types: u32 text block ip4 mac port ip6 u32b u8 u16 u64");
    }
  }
  return true;
}

// The names of a code's elements: the fixed ones, then a parenthesised
// group that repeats, then the names of what closes the repeats (given to
// the last elements when the repeats come out whole).
static std::vector<std::string> element_names(const char* names, size_t count) {
  // Fixed names, group and tail, in this order. With "a (b c) d", 6 elements are named a b c b c
  // d; with 5 the repeats do not come out whole, and the names are a b c b c.
  std::vector<std::string> part[3], out;
  std::string w;
  int at = 0;
  // Runs once more on the closing NUL, so that the last word is stored before the loop ends.
  for (const char* c = names;; c++) {
    if (*c == ' ' || *c == '(' || *c == ')' || !*c) {
      if (!w.empty()) part[at].push_back(w);
      w.clear();
      if (*c == '(') at = 1;
      if (*c == ')') at = 2;
      if (!*c) break;
    } else {
      w += *c;
    }
  }
  const std::vector<std::string>& fixed = part[0], &group = part[1], &tail = part[2];
  size_t body = count;
  // The size is compared first because the subtraction is unsigned and would wrap with too few
  // elements.
  if (!group.empty() && count >= fixed.size() + tail.size() &&
      (count - fixed.size() - tail.size()) % group.size() == 0)
    body = count - tail.size();
  for (size_t i = 0; i < count; i++) {
    if (i < fixed.size())
      out.push_back(fixed[i]);
    else if (i >= body)
      out.push_back(tail[i - body]);
    else if (!group.empty())
      out.push_back(group[(i - fixed.size()) % group.size()]);
    else
      out.push_back("");
  }
  return out;
}

// Takes exactly one record: the header, a u32 element with the event's code, then the event's own
// elements.
bool decode_event(const u8* rec, size_t n, std::string* out, bool named) {
  // The least is the header and the 5 bytes of the code element. The sum is made in 64 bits so
  // that a huge length cannot wrap.
  if (n < KMODCMD_HDRLEN + 5 || u64(get_be32(rec + KMODCMD_OFF_LENGTH)) + KMODCMD_HDRLEN != n) return false;
  const u8* p = rec + KMODCMD_HDRLEN;
  if (p[0] != KNOLT_EVT_U32) return false;
  std::vector<std::pair<std::string, std::string>> els;
  if (!elements(p + 5, n - KMODCMD_HDRLEN - 5, &els)) return false;
  u8 cls = rec[KMODCMD_OFF_CODE];
  u32 code = get_be32(p + 1);
  char head[64];
  // A printable class byte is shown as its character, another as hex, so the line stays plain
  // text.
  if (cls >= 0x20 && cls < 0x7f)
    snprintf(head, sizeof head, "%c %u ", cls, rec[KMODCMD_OFF_DEV]);
  else
    snprintf(head, sizeof head, "0x%02x %u ", cls, rec[KMODCMD_OFF_DEV]);
  *out = head;
  const char* name = knolt_ev_code_name(cls, code);
  *out += name ? std::string(name) + "(" + std::to_string(code) + ")" : "code " + std::to_string(code);
  // Named, each element is NAME=VALUE; one the module's table does not
  // name keeps its type.
  const char* fields = named ? knolt_ev_field_names(cls, code) : nullptr;
  // Gives one name per element, empty where there is none, so names[i] exists for each i below.
  // Without a field table all are empty, and each element is printed with its type.
  const std::vector<std::string> names = element_names(fields ? fields : "", els.size());
  std::string text;
  for (size_t i = 0; i < els.size(); i++) {
    if (!text.empty()) text += ", ";
    text += names[i].empty() ? els[i].first + " " + els[i].second : names[i] + "=" + els[i].second;
  }
  if (!text.empty()) *out += ": " + text;
  return true;
}

}  // namespace knoltevent
