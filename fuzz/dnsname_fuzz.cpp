// The DNS name readers and the compressing writer over hostile messages.
//
// The input is a DNS message. Every name start the skipper finds from the
// header on, and every offset of the first 64 bytes, is read as a name
// (with and without the message, with a tight and a roomy buffer); the text
// read is then written back with compression against the input itself, so
// the suffix search walks hostile bytes too. Buffers are sized exactly, so
// any read past the data is caught by the sanitizers.
//
// The buffers of the write-back are made once per input, not per name: up
// to 128 names are read from each input, and allocating (and the sanitizer
// filling) some 20 KiB for each of them took most of the run time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/dnsutil.h"

namespace {

constexpr size_t kRoom = 300;

struct Input {
  const u8* msg;
  size_t size;
  u8* out;       // size + kRoom: the message again, then room for one name
  char* big;     // bigsize: the longest text a name in `out` can give
  size_t bigsize;
};

void read_at(const Input& in, size_t off) {
  const u8* msg = in.msg;
  const u8* end = msg + in.size;
  const u8* pos = msg + off;
  static char text[DNS_FQDN_TEXT_MAX];
  const u8* r = dnsutil_getfqdn(text, sizeof text, msg, pos, end);
  if (r && (r < msg || r > end)) __builtin_trap();
  if (r && strlen(text) + 3 > sizeof text) __builtin_trap();
  char small[8];
  dnsutil_getfqdn(small, sizeof small, msg, pos, end);
  if (strlen(small) + 3 > sizeof small) __builtin_trap();
  dnsutil_getfqdn(small, sizeof small, nullptr, pos, end);
  const u8* s = dnsutil_skipdnsname(msg, pos, end);
  if (s && (s < pos || s > end)) __builtin_trap();

  if (!r) return;
  // Write the name again after the message, compressed against it. Only
  // the room after the message is written, so the copy there stays valid.
  u8* out = in.out;
  u8* w = dnsutil_putfqdn(text, out, out + in.size, out + in.size + kRoom);
  if (!w) return;  // escaped texts may not convert back
  if (w <= out + in.size || w > out + in.size + kRoom) __builtin_trap();
  // What was written must read back within the new message, pointers and all.
  if (dnsutil_getfqdn(in.big, in.bigsize, out, out + in.size, w) != w) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<u8[]> msg(new u8[size ? size : 1]);
  if (size) memcpy(msg.get(), data, size);
  std::unique_ptr<u8[]> out(new u8[size + kRoom]);
  if (size) memcpy(out.get(), data, size);
  size_t bigsize = 4 * (size + kRoom) + 3;
  std::unique_ptr<char[]> big(new char[bigsize]);
  const Input in{msg.get(), size, out.get(), big.get(), bigsize};
  const u8* m = in.msg;
  for (size_t off = 0; off < size && off < 64; off++) read_at(in, off);
  // Follow the names one after another, as a parser of the sections would.
  const u8* end = m + size;
  const u8* p = m + (size < DNS_HEADER_LEN ? size : DNS_HEADER_LEN);
  for (int i = 0; i < 64 && p && p < end; i++) {
    read_at(in, size_t(p - m));
    const u8* next = dnsutil_skipdnsname(m, p, end);
    if (!next || next == p) break;
    p = next;
  }
  char name[256];
  size_t n = size < sizeof name - 1 ? size : sizeof name - 1;
  memcpy(name, m, n);
  name[n] = 0;
  dns_is_subdomain(name, "example.com", 11);
  dns_is_subdomain(name, name + n / 2, n - n / 2);
  return 0;
}
