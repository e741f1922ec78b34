// The partition file in any content.  Whatever the input: no sanitizer
// report, at most 60 records, each complete, its name terminated within 31
// characters and its pipe id its position.
#include <cstdint>
#include <cstdio>

#include "sst_fuzz_world.h"

namespace {

sstfuzz::World& world() {
  static sstfuzz::World* w = sstfuzz::make_world(false);
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sstfuzz::World& w = world();
  {
    FILE* f = std::fopen((w.root + "/rom/sst.partition").c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  int n = parse_partition_file();
  FUZZ_CHECK(n == g_partition_nbr);
  FUZZ_CHECK(n >= 0 && n <= int(SST_MAX_PARTITIONS));
  for (int i = 0; i < n; ++i) {
    const sst_partition& r = g_partition_info[i];
    FUZZ_CHECK(r.valid == 1);
    FUZZ_CHECK(memchr(r.partition_name, 0, 32) != nullptr);
    FUZZ_CHECK(strlen(r.partition_name) <= 31 && strlen(r.partition_name) > 0);
    FUZZ_CHECK(r.pipeid == i);
    FUZZ_CHECK(r.sst_level == 0x80 || r.sst_level == 0x40 || r.sst_level == 0xFF);
    FUZZ_CHECK(r.flag == 4 || r.flag == 5 || r.flag == 0xFF);
    FUZZ_CHECK(r.byte_size == r.size * uint64_t(r.blocksize));
  }
  l4host::task_clear_console(w.server.task);
  return 0;
}
