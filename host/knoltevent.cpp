#include "host/knoltevent.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/knolt_event.h"
#include "support/kmodcmd.h"

namespace knoltevent {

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

// The elements as (type, value) pairs; false when the bytes are not a
// whole sequence of them.
bool elements(const u8* p, size_t n, std::vector<std::pair<std::string, std::string>>* out) {
  size_t at = 0;
  char buf[64];
  while (at < n) {
    u8 tag = p[at++];
    size_t left = n - at;
    const u8* v = p + at;
    std::string e;
    size_t len;
    switch (tag) {
      case KNOLT_EVT_U32:
      case KNOLT_EVT_IP4:
        len = 4;
        if (left < len) return false;
        if (tag == KNOLT_EVT_U32)
          snprintf(buf, sizeof buf, "u32 %u", get_be32(v));
        else
          snprintf(buf, sizeof buf, "ip4 %u.%u.%u.%u", v[0], v[1], v[2], v[3]);
        e = buf;
        break;
      case KNOLT_EVT_TEXT:
      case KNOLT_EVT_BYTES: {
        if (left < 2) return false;
        len = 2 + size_t(get_be16(v));
        if (left < len) return false;
        if (tag == KNOLT_EVT_BYTES) {
          e = "bytes " + hex(v + 2, len - 2);
          break;
        }
        // A text's length counts its NUL, which must be there.
        if (len < 3 || v[len - 1] != 0) return false;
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
        e = "ip6 ";
        for (int i = 0; i < 16; i += 2) {
          snprintf(buf, sizeof buf, i ? ":%x" : "%x", get_be16(v + i));
          e += buf;
        }
        break;
      }
      case KNOLT_EVT_U8:
      case KNOLT_EVT_U16:
        len = tag == KNOLT_EVT_U8 ? 1 : 2;
        if (left < len) return false;
        snprintf(buf, sizeof buf, tag == KNOLT_EVT_U8 ? "u8 %u" : "u16 %u",
                 tag == KNOLT_EVT_U8 ? v[0] : get_be16(v));
        e = buf;
        break;
      default:
        return false;
    }
    at += len;
    const size_t sp = e.find(' ');
    out->emplace_back(e.substr(0, sp), e.substr(sp + 1));
  }
  return true;
}

}  // namespace

bool decode_elements(const u8* p, size_t n, std::string* out) {
  std::vector<std::pair<std::string, std::string>> els;
  if (!elements(p, n, &els)) return false;
  for (const auto& [type, value] : els) {
    if (!out->empty()) *out += ", ";
    *out += type + " " + value;
  }
  return true;
}

// The names of a code's elements: the fixed ones, then a parenthesised
// group that repeats, then the names of what closes the repeats (given to
// the last elements when the repeats come out whole).
static std::vector<std::string> element_names(const char* names, size_t count) {
  std::vector<std::string> part[3], out;
  std::string w;
  int at = 0;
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

bool decode_event(const u8* rec, size_t n, std::string* out, bool named) {
  if (n < KMODCMD_HDRLEN + 5 || u64(get_be32(rec + KMODCMD_OFF_LENGTH)) + KMODCMD_HDRLEN != n) return false;
  const u8* p = rec + KMODCMD_HDRLEN;
  if (p[0] != KNOLT_EVT_U32) return false;
  std::vector<std::pair<std::string, std::string>> els;
  if (!elements(p + 5, n - KMODCMD_HDRLEN - 5, &els)) return false;
  u8 cls = rec[KMODCMD_OFF_CODE];
  u32 code = get_be32(p + 1);
  char head[64];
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
