// Throughput of the crypto core's SHA-256 over the message sizes the key
// derivation uses and over larger buffers.

#include <benchmark/benchmark.h>

#include <vector>

#include "kxcrypto/sha256.h"

static void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> msg(size_t(state.range(0)), 0x5A);
  uint8_t out[32];
  for (auto _ : state) {
    psDigestContext_t md;
    psSha256Init(&md);
    psSha256Update(&md, msg.data(), uint32_t(msg.size()));
    psSha256Final(&md, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(48)->Arg(58)->Arg(4096)->Arg(65536);
