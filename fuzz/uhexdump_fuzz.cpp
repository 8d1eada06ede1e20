// Hex dumps and age texts with any layout and any buffer size: the text
// must stay inside the buffer and be terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/printk.h"
#include "platform/slab.h"
#include "support/cstr.h"
#include "support/tcclass.h"
#include "support/uhexdump.h"

namespace {
// Counts the calls through ctx and drops the text, so the dump's print path runs without output.
int count_print(void* ctx, const char*, ...) {
  ++*static_cast<size_t*>(ctx);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // Gives 0 to 511 (255 * 2 + 1); the low bit of data[1] makes odd sizes possible.
  size_t bufsize = size_t(data[0]) * 2 + (data[1] & 1);
  uhexdump_style style = {u32(data[2] % 41), u32(data[3] % 10), u32(data[4] & 1), nullptr};
  const char* ends[] = {nullptr, "\n", "\r\n", "<br>\n", ""};
  style.line_end = ends[data[5] % 5];
  // Going through int32_t lets the age be negative: four 0xff bytes give -1.
  long age = long(int32_t(uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7]));
  const uint8_t* payload = data + 8;
  size_t len = size - 8;

  // The block is exactly bufsize bytes, so a memory checker can catch a write just past it. Size 0
  // still gets one byte.
  char* buf = static_cast<char*>(kmalloc(bufsize ? bufsize : 1, GFP_KERNEL));
  if (!buf) return 0;
  size_t n = uhexdump(buf, bufsize, payload, len, &style);
  // The returned length must match the text and leave room for the terminator; at size 0 there is
  // no byte to terminate, so nothing is checked.
  if (bufsize && (n >= bufsize || std::strlen(buf) != n)) __builtin_trap();
  n = uhexdump_raw(buf, bufsize, payload, len);
  if (bufsize && (n >= bufsize || std::strlen(buf) != n)) __builtin_trap();
  cstr_age2str(buf, bufsize, age, data[1] & 2);
  if (bufsize && std::strlen(buf) >= bufsize) __builtin_trap();
  u8 set[TCCLASS_MAX] = {};
  for (size_t i = 0; i < len && i < TCCLASS_MAX; i++) set[i] = payload[i] & 1;
  tcclassset_value2str(set, buf, bufsize);
  if (bufsize && std::strlen(buf) >= bufsize) __builtin_trap();
  kfree(buf);

  size_t prints = 0;
  uhexdump_show_data(payload, len, count_print, &prints, &style);
  platform::log_clear();
  return 0;
}
