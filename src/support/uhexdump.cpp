/*
 * Turns bytes into upper-case hex text in two ways. The buffer form builds the whole dump in one
 * call and checks the room left before each step, so a short buffer ends the text early but still
 * terminated. The streaming form keeps its place in a heap state: start makes it, output may be
 * called again and again with further pieces, and complete closes an open line and frees it. Both
 * take their layout from a style.
 */
#include "support/uhexdump.h"

#include <cstdio>
#include <cstring>

#include "platform/slab.h"

const uhexdump_style uhexdump_defstyle = {20, 4, 1, "\n"};

namespace {

constexpr char hexdigits[] = "0123456789ABCDEF";

// The character column shows plain printable bytes; markup characters are
// dotted so a dump can go into HTML-ish output unescaped.
char dumpchar(u8 c) {
  if (c < 0x20 || c >= 0x7F) return '.';
  if (c == '<' || c == '>' || c == '&') return '.';
  return char(c);
}

const uhexdump_style* style_or_default(const uhexdump_style* s) { return s ? s : &uhexdump_defstyle; }
const char* line_end_of(const uhexdump_style* s) { return s->line_end ? s->line_end : "\n"; }

}  // namespace

struct uhexdump_state {
  kmod_printfunc print;
  void* arg;
  uhexdump_style style;
  const char* line_end;
  // Runs on across lines and output calls, so it supplies the offsets; linepos restarts at 0 with
  // each line.
  size_t count;  // bytes dumped so far
  char* chars;   // bytes_per_line + 1, with offsets_and_chars only
  u32 linepos;
};

size_t uhexdump(char* buf, size_t size, const void* data, size_t len, const uhexdump_style* style) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  style = style_or_default(style);
  const char* le = line_end_of(style);
  const size_t lelen = std::strlen(le);
  const u32 bpl = style->bytes_per_line;
  const u32 group = style->group_size;
  const bool flag = style->offsets_and_chars != 0;
  // One step can write a blank and two digits, which with the terminator needs 4 bytes. The bpl
  // test also guards the divisions by bpl below.
  if (len == 0 || size <= 3 || (flag && bpl == 0)) return 0;
  const u8* d = static_cast<const u8*>(data);
  const size_t last = size - 1;  // kept for the terminator
  size_t pos = 0;
  auto room = [&] { return last - pos; };
  auto put = [&](char c) { buf[pos++] = c; };
  // With a character column the last line is padded to full width so the columns align: 21 bytes
  // at 20 per line make 40 positions, of which 19 print as blanks.
  size_t total = flag ? (len + bpl - 1) / bpl * bpl : len;
  for (size_t i = 0; i < total; i++) {
    if (flag && i % bpl == 0) {
      // The offset grows past four digits in long dumps: room for all of
      // it and for the first byte after it (blank and two digits).
      char off[24];
      int n = std::snprintf(off, sizeof off, "%04zx ", i);
      if (n < 0 || !(room() > 8) || room() < size_t(n) + 3) break;
      std::memcpy(buf + pos, off, size_t(n));
      pos += size_t(n);
    }
    if (group && i % group == 0) put(' ');
    if (i < len) {
      put(hexdigits[d[i] >> 4]);
      put(hexdigits[d[i] & 0xF]);
    } else {
      put(' ');
      put(' ');
    }
    if (bpl && (i + 1) % bpl == 0) {
      if (flag) {
        // Asks for the two blanks, a full line of characters and the line end before any of them
        // is written, so the column appears whole or not at all.
        if (!(room() > 2 + bpl + lelen)) break;
        put(' ');
        put(' ');
        for (size_t j = i + 1 - bpl; j <= i && j < len; j++) put(dumpchar(d[j]));
      } else if (!(room() > lelen)) {
        break;
      }
      std::memcpy(buf + pos, le, lelen);
      pos += lelen;
    }
    // The next position may take a group blank and two digits, so at least 3 characters must be
    // free.
    if (!(room() > 2)) break;
  }
  buf[pos] = 0;
  return pos;
}

size_t uhexdump_raw(char* buf, size_t size, const void* data, size_t len) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (len == 0 || size <= 2) return 0;
  const u8* d = static_cast<const u8*>(data);
  size_t pos = 0;
  // Each byte needs its two digits plus the terminator: with size 6 the third byte would need 7,
  // so the text stops at "ABCD".
  for (size_t i = 0; i < len && pos + 3 <= size; i++) {
    buf[pos++] = hexdigits[d[i] >> 4];
    buf[pos++] = hexdigits[d[i] & 0xF];
  }
  buf[pos] = 0;
  return pos;
}

uhexdump_state* uhexdump_start(kmod_printfunc print, void* arg, const uhexdump_style* style) {
  if (!print) return nullptr;
  style = style_or_default(style);
  if (style->offsets_and_chars && style->bytes_per_line == 0) return nullptr;
  // The zeroed memory is the starting state: count and linepos 0, and chars null for styles
  // without a character column.
  auto* st = static_cast<uhexdump_state*>(kzalloc(sizeof(uhexdump_state), GFP_ATOMIC));
  if (!st) {
    errmsg("malloc(%zu) failed", sizeof(uhexdump_state));
    return nullptr;
  }
  st->print = print;
  st->arg = arg;
  st->style = *style;
  // The style is copied, but the line end is kept as a pointer, so its text must stay valid until
  // uhexdump_complete.
  st->line_end = line_end_of(style);
  if (style->offsets_and_chars) {
    size_t n = size_t(style->bytes_per_line) + 1;
    st->chars = static_cast<char*>(kzalloc(n, GFP_ATOMIC));
    if (!st->chars) {
      errmsg("malloc(%zu) failed", n);
      kfree(st);
      return nullptr;
    }
  }
  return st;
}

size_t uhexdump_output(uhexdump_state* st, const void* data, size_t len) {
  if (!st) return 0;
  const u8* d = static_cast<const u8*>(data);
  const u32 bpl = st->style.bytes_per_line;
  const u32 group = st->style.group_size;
  const bool flag = st->style.offsets_and_chars != 0;
  for (size_t i = 0; i < len; i++) {
    if (flag) {
      st->chars[st->linepos] = dumpchar(d[i]);
      // bpl cannot be 0 here, since uhexdump_start refuses that style when offsets are on.
      if (st->count % bpl == 0) st->print(st->arg, "%04zx ", st->count);
    }
    if (group && st->linepos % group == 0) st->print(st->arg, " ");
    st->linepos++;
    st->print(st->arg, "%c%c", hexdigits[d[i] >> 4], hexdigits[d[i] & 0xF]);
    st->count++;
    if (bpl && st->linepos == bpl) {
      if (flag) {
        st->chars[bpl] = 0;
        st->print(st->arg, "  %s", st->chars);
      }
      st->linepos = 0;
      st->print(st->arg, "%s", st->line_end);
    }
  }
  return len;
}

void uhexdump_complete(uhexdump_state* st) {
  if (!st) return;
  if (st->linepos != 0) {
    if (st->style.offsets_and_chars) {
      const u32 bpl = st->style.bytes_per_line;
      const u32 group = st->style.group_size;
      // Fills the missing positions with blanks in both columns. After 5 bytes at 20 per line,
      // positions 5 to 19 are padded and the character column gets 15 trailing blanks, which the
      // buffer form does not write.
      for (u32 p = st->linepos; p < bpl; p++) {
        if (group && p % group == 0) st->print(st->arg, " ");
        st->print(st->arg, "  ");
        st->chars[p] = ' ';
      }
      st->chars[bpl] = 0;
      st->print(st->arg, "  %s", st->chars);
    }
    st->print(st->arg, "%s", st->line_end);
  }
  // chars is null for styles without a character column; kfree accepts that.
  kfree(st->chars);
  kfree(st);
}

int uhexdump_show_data(const void* data, size_t len, kmod_printfunc print, void* arg,
                       const uhexdump_style* style) {
  uhexdump_state* st = uhexdump_start(print, arg, style);
  if (!st) return -1;
  uhexdump_output(st, data, len);
  uhexdump_complete(st);
  return 0;
}
