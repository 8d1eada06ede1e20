// The configuration copy from user memory: one record with texts, lists and
// sub-records, beside a baseline that reads the same user bytes in one
// copy_from_user per region without building anything.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/testing/tst_schema.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

namespace {

struct Image {
  platform::UserImage img{64 * 1024};
  uptr top;
  Image() {
    debug_gethandle("conffree");
    tst::resolve();
    auto r = img.record(tst::U_CONFIG, 8);
    top = r.addr();
    r.ptr(104, img.text("internet")).ptr(108, img.text("password"));
    uptr prev = UPTR_NULL, first = UPTR_NULL;
    for (int i = 0; i < 8; i++) {  // an address list
      uptr n = img.alloc(USER_IPADDRLIST_SIZE);
      img.u32_at(n + 4, 0x0A000000u + i);
      if (prev.is_null()) first = n; else img.ptr_at(prev, n);
      prev = n;
    }
    r.ptr(112, first);
    prev = UPTR_NULL;
    for (int i = 0; i < 8; i++) {  // a list of sub-records
      uptr it = img.alloc(tst::U_ITEM, 8);
      img.u32_at(it + 4, i);
      img.ptr_at(it + 8, img.text("label"));
      if (prev.is_null()) r.ptr(152, it); else img.ptr_at(prev, it);
      prev = it;
    }
  }
};

Image& image() {
  static Image im;
  return im;
}

void BM_ConfigCopyAndFree(benchmark::State& st) {
  Image& im = image();
  for (auto _ : st) {
    tst::tst_config* c = nullptr;
    int r = config_copystruct_from_user(tst::TST_tst_config_struct, &im.top, &c);
    benchmark::DoNotOptimize(r);
    config_freestruct(tst::TST_tst_config_struct, &c);
  }
}
BENCHMARK(BM_ConfigCopyAndFree);

// Baseline: the same number of user reads of the same sizes, into one
// buffer, and as many allocations, without the schema walk.
void BM_BaselineRawReads(benchmark::State& st) {
  Image& im = image();
  u8 buf[256];
  for (auto _ : st) {
    void* blocks[20];
    int n = 0;
    for (const cnf_member_desc* m = tst::TST_tst_config_member; m->name; m++)
      copy_from_user(buf, im.top + m->offset, m->size);
    for (int i = 0; i < 19; i++) blocks[n++] = kmalloc(24, GFP_ATOMIC);
    for (int i = 0; i < n; i++) kfree(blocks[i]);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_BaselineRawReads);

}  // namespace

BENCHMARK_MAIN();
