// An RPMB write of 36,864 bytes and its read back through the whole path:
// client request, storage server, normal world's RPMB driver, in-memory
// card.  Time per request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "kxsst_host.h"
#include "l4host/host.h"
#include "nwmon/monitor.h"
#include "sst_server.h"
#include "teehost/tee_host.h"
#include "teehost/vfs_host.h"

namespace {

// Sets up one storage server and one client on first use and shares them between a write and a
// read benchmark. call() packs a request into the message registers and returns the receive slot;
// bench() uses it to open a pipe and to get the dataspace it attaches as ds. transfer() then sends
// requests on that pipe, while the data itself travels through ds.
struct Bench {
  std::unique_ptr<nwmon::Monitor> monitor;
  kxsst::World world;
  kxsst::Running server;
  l4host::Task* client = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope;
  l4_cap_idx_t pipe = L4_INVALID_CAP;
  uint8_t* ds = nullptr;
};

// Byte 0 becomes the low byte of word 0. The bytes are ORed in, so the words must be zero first;
// 16 are cleared, which limits n to 64. The slot is returned even when the call fails, and the
// caller has to free or keep it.
l4_cap_idx_t call(l4_cap_idx_t gate, const uint8_t* bytes, unsigned n, long* label) {
  uint32_t* mr = l4_utcb_mr();
  std::memset(mr, 0, 16 * 4);
  for (unsigned i = 0; i < n; ++i) mr[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
  l4_cap_idx_t rcv = l4re_util_cap_alloc();
  uint32_t* br = l4_utcb_br();
  br[0] = 0;
  br[1] = (rcv & ~0xFFFu) | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
  br[2] = 0;
  l4_msgtag_t t = l4_ipc_call(gate, l4_msgtag(0, (n + 3) / 4, 0, 0), L4_IPC_NEVER);
  *label = l4_msgtag_has_error(t) ? -2000 : l4_msgtag_label(t);
  return rcv;
}

Bench& bench() {
  static Bench* b = [] {
    auto* b = new Bench;
    l4host::set_console_fd(2);
    char tmpl[] = "/tmp/kxsst-bench-XXXXXX";
    // Static because the exit handler captures nothing and runs long after this function has
    // returned.
    static std::string root;
    root = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    std::filesystem::create_directories(root + "/rom");
    std::ofstream(root + "/rom/sst.partition") << "keys rpmb 0 100 0 100 rw\n";
    teehost::set_rom_folder(root + "/rom");
    teehost::set_nw_root(root + "/nw");
    teehost::set_device_folder(root + "/dev");
    teehost::set_sst_secret(std::string(32, '\x33'));
    b->monitor = std::make_unique<nwmon::Monitor>();
    b->monitor->install();
    b->world = kxsst::prepare_world(sochost::memory_rpmb_image());
    b->server = kxsst::start();
    l4host::task_set_console_sink(b->server.task, [](std::string_view) {});
    b->client = l4host::task_create("bench-client");
    kxsst::connect(b->server, b->client);
    // Held in the lasting object so that later requests from the benchmarks still run as the
    // client.
    b->scope = std::make_unique<l4host::ThreadScope>(b->client);
    long label = 0;
    uint8_t open[4] = {0, 0, 0, 0};
    b->pipe = call(l4re_env_get_cap("keys"), open, 4, &label);
    uint8_t map[4] = {1, 0, 2, 0x80};
    l4_cap_idx_t ds = call(b->pipe, map, 4, &label);
    void* at = nullptr;
    l4re_rm_attach(&at, SST_RPMB_DS_SIZE, L4RE_RM_SEARCH_ADDR, ds, 0, 12);
    b->ds = static_cast<uint8_t*>(at);
    return b;
  }();
  return *b;
}

// The length is little-endian in bytes 8 to 11, so 0x90 in byte 9 means 0x9000. A nonzero label
// replaces the status, so a failed IPC comes back as -2000.
int32_t transfer(Bench& b, uint8_t op) {
  uint8_t req[12] = {0, 0, op, 0x80, 0, 0, 0, 0, 0, 0x90, 0, 0};  // offset 0, 36,864 bytes
  long label = 0;
  l4re_util_cap_free(call(b.pipe, req, 12, &label));
  int32_t s;
  // The status begins at byte 3 of the reply, which is not aligned for an int32_t, hence memcpy.
  std::memcpy(&s, reinterpret_cast<uint8_t*>(l4_utcb_mr()) + 3, 4);
  return label == 0 ? s : int32_t(label);
}

void BM_RpmbWrite36864(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // This fill is inside the loop and counts towards the time per write.
    std::memset(b.ds, 0x5A, SST_RPMB_DS_SIZE);
    if (transfer(b, 6) != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * SST_RPMB_DS_SIZE);
}
BENCHMARK(BM_RpmbWrite36864)->Unit(benchmark::kMicrosecond);

void BM_RpmbRead36864(benchmark::State& state) {
  Bench& b = bench();
  std::memset(b.ds, 0x5A, SST_RPMB_DS_SIZE);
  // Stores the data here so that the reads work even when a filter leaves the write benchmark out.
  transfer(b, 6);
  for (auto _ : state)
    if (transfer(b, 7) != 0) state.SkipWithError("read failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * SST_RPMB_DS_SIZE);
}
BENCHMARK(BM_RpmbRead36864)->Unit(benchmark::kMicrosecond);

}  // namespace
