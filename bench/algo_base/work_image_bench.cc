// The matching engine's work-image chain (half-size reduction, box-window
// orientation map, Gabor enhancement) and the float Gaussian blur of its
// scale space, on windows of real fingerprints of the phone sensors' sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp_integral.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_orient.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A rows x cols window from the middle of a shared capacitive image; a
// smooth synthetic pattern when the image cannot be read.
Bytes Window(int rows, int cols) {
  Bytes out(static_cast<size_t>(rows) * cols);
  const std::string path = std::string(FP_SOURCE_ROOT) + "/../shared/data/fvc2002/DB3_B/101_1.pgm";
  int w = 0, h = 0, maxv = 0;
  bool ok = false;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && std::fgetc(f) != EOF &&
        rows <= h && cols <= w) {
      Bytes img(static_cast<size_t>(w) * h);
      if (std::fread(img.data(), 1, img.size(), f) == img.size()) {
        const int top = (h - rows) / 2, left = (w - cols) / 2;
        for (int y = 0; y < rows; ++y)
          for (int x = 0; x < cols; ++x) out[y * cols + x] = img[(top + y) * w + left + x];
        ok = true;
      }
    }
    std::fclose(f);
  }
  if (!ok)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) out[y * cols + x] = static_cast<uint8_t>((x * 7 + y * 3) % 256);
  return out;
}

// The algorithm's pool over a 6 MiB region, as the framework hands it in.
class Pool {
 public:
  Pool() : region_(6 << 20) {
    MemDestroy();
    MemInit(region_.data(), static_cast<int>(region_.size()));
  }
  ~Pool() { MemDestroy(); }

 private:
  std::vector<unsigned char> region_;
};

void SetSizeLabel(benchmark::State& state) {
  state.SetLabel(std::to_string(state.range(0)) + " rows x " + std::to_string(state.range(1)) +
                 " cols");
}

void BM_ZoomImage(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  Bytes half(img.size() / 4);
  for (auto _ : state) {
    zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
    benchmark::DoNotOptimize(half.data());
  }
  SetSizeLabel(state);
}

void BM_OrientMapBox(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  Bytes half(img.size() / 4), map(img.size());
  zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
  for (auto _ : state) {
    getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
    benchmark::DoNotOptimize(map.data());
  }
  SetSizeLabel(state);
}

void BM_GaborEx(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  Bytes half(img.size() / 4), map(img.size()), work(img.size());
  zoomImage(img.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
  getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
  for (auto _ : state) {
    work = img;
    gaborEx(work.data(), cols, rows, map.data());
    benchmark::DoNotOptimize(work.data());
  }
  SetSizeLabel(state);
}

void BM_WorkImageChain(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  Pool pool;
  const Bytes img = Window(rows, cols);
  Bytes half(img.size() / 4), map(img.size()), work(img.size());
  for (auto _ : state) {
    work = img;
    zoomImage(work.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
    getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6);
    gaborEx(work.data(), cols, rows, map.data());
    benchmark::DoNotOptimize(work.data());
  }
  SetSizeLabel(state);
}

void BM_GaussFilter32f(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  const float sigma = static_cast<float>(state.range(2)) / 10.0f;
  Pool pool;
  const Bytes img = Window(rows, cols);
  std::vector<float> src(img.begin(), img.end()), dst(img.size());
  for (auto _ : state) {
    gaussFilter_32f(src.data(), rows, cols, dst.data(), sigma, 0, 0xFFFFFFFFu);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(std::to_string(rows) + " rows x " + std::to_string(cols) + " cols, sigma " +
                 std::to_string(sigma).substr(0, 4));
}

}  // namespace

BENCHMARK(BM_ZoomImage)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_OrientMapBox)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_GaborEx)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_WorkImageChain)->Args({96, 96})->Args({72, 128});
BENCHMARK(BM_GaussFilter32f)
    ->Args({96, 96, 10})
    ->Args({96, 96, 16})
    ->Args({72, 128, 10})
    ->Args({72, 128, 16});
