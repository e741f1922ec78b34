// SHA-256 of 8 MiB through the crypto client, TZ_crypto, the service layer,
// the engine driver and the engine model, in updates of 32,760 bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "kx_pf_cp_hwc.h"
#include "kxcrypto_host.h"
#include "l4host/host.h"
#include "sochost/crypto_devices.h"

namespace {

// Starts the server, connects a client task and runs this thread as that task, all before the
// timing loop. An iteration is a whole session, so its time includes open and close as well as the
// hashing. The updates go to the session in buffer order, between one start and one finish.
void BM_Sha256WholePath(benchmark::State& state) {
  l4host::set_console_fd(2);
  sochost::add_crypto_devices(true, 1);
  kxcrypto::Running server = kxcrypto::start();
  if (!server.serving) {
    state.SkipWithError("kXCrypto did not start");
    return;
  }
  l4host::Task* client = l4host::task_create("bench-client");
  kxcrypto::connect(server, client);
  l4host::ThreadScope scope(client);
  std::vector<uint8_t> data(8u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  const uint32_t chunk = 32760;
  for (auto _ : state) {
    kx_pf_cp_hwc_context* ctx = nullptr;
    if (kx_pf_cp_hwc_open(&ctx, 1, 0x1003) != 0) {
      state.SkipWithError("no session");
      return;
    }
    kx_pf_cp_hwc_md_starts(ctx);
    // 8,388,608 bytes make 256 full updates of 32,760 and a last one of 2,048, hence the clamp on
    // n.
    for (size_t off = 0; off < data.size(); off += chunk) {
      uint32_t n = uint32_t(std::min<size_t>(chunk, data.size() - off));
      kx_pf_cp_hwc_md_update(ctx, data.data() + off, n);
    }
    uint8_t out[32];
    uint32_t len = sizeof out;
    kx_pf_cp_hwc_md_finish(ctx, out, &len);
    benchmark::DoNotOptimize(out);
    kx_pf_cp_hwc_close(ctx);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256WholePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
