/*
 * Compares both dump forms with literal texts and with each other, then squeezes the buffer form
 * into ever smaller buffers and makes the streaming form's allocations fail. Two helpers carry
 * most tests: one dumps into a guarded buffer, the other collects the printed pieces in a string.
 * Where a cut is expected, the short text must be a prefix of the full one.
 */
#include "support/uhexdump.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/slab.h"
#include "platform/testing/kernel_test.h"

namespace {

std::string dump(const void* data, size_t len, const uhexdump_style* style = nullptr,
                 size_t size = 4096) {
  // The byte just past the stated size is a guard: it must still be 'Z' after the dump.
  std::string buf(size + 1, 'Z');
  size_t n = uhexdump(buf.data(), size, data, len, style);
  EXPECT_EQ(buf[size], 'Z') << "wrote past the buffer";
  EXPECT_EQ(std::strlen(buf.c_str()), n);
  return buf.substr(0, n);
}

std::string stream(const void* data, size_t len, const uhexdump_style* style = nullptr,
                   size_t piece = 0) {
  std::string out;
  uhexdump_state* st = uhexdump_start(platform::testing::print_to_string, &out, style);
  EXPECT_NE(st, nullptr);
  const u8* d = static_cast<const u8*>(data);
  // A piece of 0 means all the data at once; the 1 for empty data keeps the step nonzero.
  if (!piece) piece = len ? len : 1;
  for (size_t off = 0; off < len; off += piece)
    uhexdump_output(st, d + off, off + piece <= len ? piece : len - off);
  uhexdump_complete(st);
  return out;
}

class UhexdumpTest : public platform::testing::KernelTest {};

// 33 blanks: three missing bytes of the second group, then three whole groups of 8 digits, each
// after its group blank.
const std::string kPad = "      " " " "        " " " "        " " " "        ";

TEST_F(UhexdumpTest, FiveBytesWithTheDefaultStyle) {
  const u8 d[] = {0x41, 0x42, 0x00, 0x3C, 0x7F};
  // Offset, the groups 4142003C and 7F, padding for positions 5..19 with
  // the group blanks before 8, 12 and 16, then the character column.
  std::string want = "0000  4142003C 7F" + kPad + "  AB...\n";
  EXPECT_EQ(dump(d, 5), want);
  // The streaming form pads the character column with blanks.
  EXPECT_EQ(stream(d, 5), "0000  4142003C 7F" + kPad + "  AB..." + std::string(15, ' ') + "\n");
}

TEST_F(UhexdumpTest, LinesAndPadding) {
  u8 d[45];
  for (size_t i = 0; i < sizeof d; i++) d[i] = u8('a' + i % 26);
  std::string line0 = "0000  61626364 65666768 696A6B6C 6D6E6F70 71727374  abcdefghijklmnopqrst\n";
  EXPECT_EQ(dump(d, 20), line0);
  std::string two = dump(d, 21);
  // The second line has the same width up to its character column, which holds 1 character instead
  // of 20, hence 19 fewer.
  ASSERT_EQ(two.size(), line0.size() * 2 - 19);
  EXPECT_EQ(two.substr(0, line0.size()), line0);
  EXPECT_EQ(two.substr(line0.size()), "0014  75" + std::string(6, ' ') + " " + std::string(8, ' ') +
                                           " " + std::string(8, ' ') + " " + std::string(8, ' ') +
                                           " " + std::string(8, ' ') + "  u\n");
  EXPECT_EQ(dump(d, 0), "");
  // With whole lines the two forms agree, in any pieces.
  EXPECT_EQ(stream(d, 40), dump(d, 40));
  // Pieces of 7 do not line up with lines of 20, so the third piece crosses a line end and the
  // position must carry over between calls.
  EXPECT_EQ(stream(d, 40, nullptr, 7), dump(d, 40));
  // Markup characters are dotted.
  const u8 markup[] = {'<', 'a', '>', '&', ' ', '~', 0x80, 0xFF};
  EXPECT_NE(dump(markup, 8).find("  .a.. ~..\n"), std::string::npos);
}

TEST_F(UhexdumpTest, OtherStyles) {
  const u8 d[] = {0, 1, 2, 3, 4, 5};
  const uhexdump_style plain = {4, 2, 0, " |"};
  // The buffer form writes a line end only after a full line of 4, so the last two bytes go
  // without one; the streaming form closes the open line on completion.
  EXPECT_EQ(dump(d, 6, &plain), " 0001 0203 | 0405");
  EXPECT_EQ(stream(d, 6, &plain), " 0001 0203 | 0405 |");
  const uhexdump_style nogroups = {3, 0, 1, nullptr};
  // Offsets count bytes, not lines, so the second line of 3 starts at 0003.
  EXPECT_EQ(dump(d, 6, &nogroups), "0000 000102  ...\n0003 030405  ...\n");
  EXPECT_EQ(stream(d, 6, &nogroups), dump(d, 6, &nogroups));
  // An endless line without offsets streams with no line end until the end.
  const uhexdump_style endless = {0, 0, 0, nullptr};
  EXPECT_EQ(stream(d, 6, &endless), "000102030405\n");
  EXPECT_EQ(dump(d, 6, &endless), "000102030405");
  const uhexdump_style broken = {0, 4, 1, nullptr};
  std::string out;
  EXPECT_EQ(uhexdump_start(platform::testing::print_to_string, &out, &broken), nullptr);
  EXPECT_EQ(dump(d, 6, &broken), "");
}

TEST_F(UhexdumpTest, SmallBuffersCutTheDump) {
  const u8 d[] = {0x41, 0x42, 0x00, 0x3C, 0x7F};
  EXPECT_EQ(dump(d, 5, nullptr, 3), "");
  EXPECT_EQ(dump(d, 5, nullptr, 9), "");          // no room for an offset
  // 9 usable characters are the least that pass the offset check; the offset, group blank and
  // first byte take 8, and the single one left is too few for another byte.
  EXPECT_EQ(dump(d, 5, nullptr, 10), "0000  41");  // offset, then one byte
  std::string full = dump(d, 5);
  // Whatever the size, a cut dump must fit with its terminator and be a prefix of the full dump.
  for (size_t size = 4; size <= full.size() + 1; size++) {
    std::string part = dump(d, 5, nullptr, size);
    EXPECT_LT(part.size(), size);
    EXPECT_EQ(full.compare(0, part.size(), part), 0) << size;
  }
  // The character column is only written with room for a whole line's
  // worth of characters (2 + 20 + the line end), even for a short line.
  size_t before_column = full.size() - std::strlen("  AB...\n");
  // The check asks for more than 2 + 20 + 1 = 23 free characters, so 23 drop the column and 24
  // keep it, though this line's column needs only 8. The added 1 is the terminator.
  EXPECT_EQ(dump(d, 5, nullptr, before_column + 23 + 1), full.substr(0, before_column));
  EXPECT_EQ(dump(d, 5, nullptr, before_column + 24 + 1), full);
}

// Past 0xFFFFF the offset takes more than the four digits (and blank) the
// room check allows for: the bytes after it must still fit.
TEST_F(UhexdumpTest, WideOffsetsStayInsideTheBuffer) {
  const uhexdump_style style = {16, 4, 1, "\n"};
  // One line more than 0x100000 bytes, so the last line is the first with a six-digit offset.
  std::vector<u8> d(0x100000 + 16, 0x41);
  std::string full = dump(d.data(), d.size(), &style, 8 << 20);
  size_t line = full.find("\n100000 ");
  ASSERT_NE(line, std::string::npos);
  line++;
  // room is what is left at the start of that last line. Its offset takes 7 characters and the
  // first byte 3 more, so 9 passes the fixed check but not the one on the real offset length, and
  // 10 is the first that writes.
  for (size_t room = 6; room <= 12; room++) {
    std::string part = dump(d.data(), d.size(), &style, line + room + 1);
    EXPECT_LE(part.size(), line + room) << room;
    EXPECT_EQ(full.compare(0, part.size(), part), 0) << room;
  }
}

TEST_F(UhexdumpTest, RawDigits) {
  const u8 d[] = {0xAB, 0xCD, 0xEF};
  char buf[16];
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {{5, "ABCD"}, {6, "ABCD"}, {7, "ABCDEF"}, {16, "ABCDEF"}, {3, "AB"}, {2, ""}};
  // The odd sizes show that a byte is never split: size 5 holds two bytes and the terminator, and
  // size 6 gains nothing.
  for (const auto& c : cases) {
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(uhexdump_raw(buf, c.size, d, 3), std::strlen(c.want));
    EXPECT_STREQ(buf, c.want) << c.size;
  }
  EXPECT_EQ(uhexdump_raw(buf, sizeof buf, d, 0), 0u);
  EXPECT_STREQ(buf, "");
}

TEST_F(UhexdumpTest, StartFailures) {
  std::string out;
  EXPECT_EQ(uhexdump_start(nullptr, &out, nullptr), nullptr);
  expect_error_log("malloc(");
  // The first allocation is the state and the second its character column, so the loop fails each
  // in turn and each logs one line.
  for (u64 n = 1; n <= 2; n++) {
    platform::alloc_fail_nth(n);
    EXPECT_EQ(uhexdump_start(platform::testing::print_to_string, &out, nullptr), nullptr);
    platform::alloc_fail_nth(0);
  }
  EXPECT_EQ(log_count("malloc("), 2u);
  const u8 d[] = {1};
  platform::alloc_fail_nth(1);
  EXPECT_EQ(uhexdump_show_data(d, 1, platform::testing::print_to_string, &out, nullptr), -1);
  platform::alloc_fail_nth(0);
  EXPECT_EQ(uhexdump_show_data(d, 1, platform::testing::print_to_string, &out, nullptr), 0);
  // The failed starts printed nothing, so the output begins with the dump of the one call that
  // worked.
  EXPECT_EQ(out.substr(0, 8), "0000  01");
}

}  // namespace
