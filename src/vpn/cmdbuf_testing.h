// Command buffers as they cross the device, for tests: the used length and
// read position words, then the elements.
#pragma once

#include <vector>

#include "platform/types.h"

namespace cmdbuf_testing {

// `used` defaults to the elements' size.
inline std::vector<u8> framed(const std::vector<u8>& elems, u32 pos = 0, u32 used = ~0u) {
  std::vector<u8> b(8);
  put_be32(&b[0], used == ~0u ? u32(elems.size()) : used);
  put_be32(&b[4], pos);
  b.insert(b.end(), elems.begin(), elems.end());
  return b;
}

}  // namespace cmdbuf_testing
