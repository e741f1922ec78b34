// Finger movement and fake-finger judgement: timings, and figures over the
// capacitive print set (FP_HOST_DATA): the share of windows judged live for
// contrast thresholds 0 to 0.5, for real windows and synthetic fakes made
// from them, and the movement result against shifts of 0 to 24 pixels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_crack.h"
#include "fp_engine_state.h"
#include "fp_fakefinger.h"
#include "fp_memory.h"
#include "fp_presence.h"
#include "host_data.h"
#include "sensorhost/codec.h"

namespace {

using Image = std::vector<uint8_t>;

// Runs the movement, fake-finger and crack judgements, first for time on fixed inputs and then for
// shares over the whole print set. Windows from prints go through cut(), which inverts and
// stretches them; blur() and low_contrast() derive fakes from the result, while grating() makes
// one from nothing. The crack capture is generated and coded instead. Each benchmark keeps a Pool
// alive around its calls, and because a Pool resets global state, two must not overlap.
struct Pgm {
  int w = 0, h = 0;
  Image px;
};

// On failure px is empty, though w and h may already be set, so callers must test px and not the
// size.
Pgm read_pgm(const std::string& path) {
  Pgm p;
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) return p;
  int m = 0;
  if (std::fscanf(f, "P5 %d %d %d", &p.w, &p.h, &m) == 3 && std::fgetc(f) != EOF) {
    p.px.resize(static_cast<size_t>(p.w) * p.h);
    if (std::fread(p.px.data(), 1, p.px.size(), f) != p.px.size()) p.px.clear();
  }
  std::fclose(f);
  return p;
}

// A size x size window with bright ridges, stretched over 0 .. 255.
Image cut(const Pgm& p, int top, int left, int size) {
  Image w(static_cast<size_t>(size) * size);
  int lo = 255, hi = 0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // The caller must keep the window inside the print, as nothing is checked here.
      const int v = 255 - p.px[(top + y) * p.w + left + x];
      w[y * size + x] = static_cast<uint8_t>(v);
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
  // With lo 40 and hi 200, a value of 120 becomes 80 * 255 / 160 = 127. The max keeps a flat
  // window from dividing by zero; it turns out all 0.
  for (auto& v : w) v = static_cast<uint8_t>((v - lo) * 255 / std::max(1, hi - lo));
  return w;
}

// A box mean of side 2r + 1. Coordinates are clamped, so border pixels repeat and the divisor
// stays the same everywhere, 49 for r = 3.
Image blur(const Image& img, int n, int r) {
  Image out(img.size());
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int s = 0, c = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          s += img[std::clamp(y + dy, 0, n - 1) * n + std::clamp(x + dx, 0, n - 1)];
          ++c;
        }
      out[y * n + x] = static_cast<uint8_t>(s / c);
    }
  return out;
}

// Squeezes 0 to 255 into 112 to 143.
Image low_contrast(const Image& img) {
  Image out(img.size());
  for (size_t i = 0; i < img.size(); ++i) out[i] = static_cast<uint8_t>(112 + img[i] / 8);
  return out;
}

// Because (0.6, 0.8) has length 1, the stripes are exactly 8 pixels apart; the values run from 28
// to 228.
Image grating(int n) {
  Image g(static_cast<size_t>(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      g[y * n + x] = static_cast<uint8_t>(128 + 100 * std::sin(2 * M_PI * (x * 0.6 + y * 0.8) / 8.0));
  return g;
}

struct Pool {
  std::vector<uint32_t> region = std::vector<uint32_t>(0x600000 / 4);
  Pool() {
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region.data(), 0x600000);
  }
  ~Pool() { finger_memdestroy(); }
};

std::string set_file(int finger, int impression) {
  return fp_bench::host_data_file("fvc2002/DB3_B/" + std::to_string(finger) + "_" +
                                  std::to_string(impression) + ".pgm");
}

void BM_DetectFingerMove(benchmark::State& state) {
  const int n = int(state.range(0));
  const Pgm p = read_pgm(set_file(101, 1));
  if (p.px.empty()) {
    state.SkipWithError("print set missing (FP_HOST_DATA)");
    return;
  }
  Pool pool;
  // The second window starts 6 rows higher, so the pair shows the same finger shifted by 6 pixels.
  const Image a = cut(p, 100, 100, n), b = cut(p, 94, 100, n);
  for (auto _ : state) benchmark::DoNotOptimize(cv_detect_finger_move(a.data(), b.data(), n, n, 40, 15.0f));
}
BENCHMARK(BM_DetectFingerMove)->Arg(96)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_JudgeFakefinger(benchmark::State& state) {
  const Pgm p = read_pgm(set_file(101, 1));
  if (p.px.empty()) {
    state.SkipWithError("print set missing (FP_HOST_DATA)");
    return;
  }
  Pool pool;
  const Image a = cut(p, 100, 100, 96);
  for (auto _ : state) benchmark::DoNotOptimize(cv_judge_fakefinger(a.data(), 96, 96, 0, 0.1f, 0));
}
BENCHMARK(BM_JudgeFakefinger)->Unit(benchmark::kMillisecond);

// A four-frame 80 x 80 capture coded as chip `id` sends it: a texture with
// 300 raised pixels in the first frame, the same pixels every call, so the
// history is exercised as on a cracked surface.
void BM_DetectCrack(benchmark::State& state) {
  const auto id = static_cast<uint16_t>(state.range(0));
  constexpr int kSide = 80, kN = kSide * kSide, kFrames = 4;
  // Each frame has a slot of 16-bit pixels, even when its data is packed and shorter.
  std::vector<uint16_t> capture(kFrames * kN, 0);
  uint32_t seed = 1;
  std::vector<uint16_t> plain(kN);
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < kN; ++i) {
      // The fixed seed makes runs comparable. The upper half is used because the low bits of such
      // a generator repeat quickly.
      seed = seed * 1103515245u + 12345u;
      // Every seventh pixel below 2,100 makes 300 raised ones. The highest value is 549 + 300 =
      // 849, which fits in 10 bits.
      plain[i] = static_cast<uint16_t>(450 + (seed >> 16) % 100 + (f == 0 && i % 7 == 0 && i < 2100 ? 300 : 0));
    }
    auto* bytes = reinterpret_cast<uint8_t*>(capture.data() + f * kN);
    size_t len = kN * 2;
    if (id == 0x5741) {
      // Four pixels take five bytes, so 6,400 pixels fill 8,000 of the slot's 12,800 bytes and the
      // rest stays zero.
      len = kN * 5 / 4;
      sensorhost::pack10(plain.data(), kN, bytes, len);
    } else {
      std::memcpy(bytes, plain.data(), len);
    }
    sensorhost::scramble(bytes, len, id);
  }
  Pool pool;
  for (auto _ : state) benchmark::DoNotOptimize(cv_detect_crack(capture.data(), kFrames, kSide, kSide, id, 100));
}
BENCHMARK(BM_DetectCrack)->Arg(0x5771)->Arg(0x5741)->Unit(benchmark::kMicrosecond);

// Figures over the set, printed once as counters.
void BM_SetFigures(benchmark::State& state) {
  Pool pool;
  std::vector<Image> live;
  std::vector<Pgm> prints;
  for (int f = 101; f <= 110; ++f)
    for (int i = 1; i <= 8; ++i) {
      Pgm p = read_pgm(set_file(f, i));
      if (p.px.empty()) continue;
      live.push_back(cut(p, p.h / 2 - 48, p.w / 2 - 48, 96));
      // Moved only after the window above has been cut from it. One impression per finger serves
      // the movement figures.
      if (i == 1) prints.push_back(std::move(p));
    }
  if (live.empty()) {
    state.SkipWithError("print set missing (FP_HOST_DATA)");
    return;
  }
  for (auto _ : state) {
    const char* names[] = {"live", "blur", "lowcon", "grating"};
    for (int set = 0; set < 4; ++set) {
      for (int step = 0; step <= 10; ++step) {
        const float t2 = step * 0.05f;
        int yes = 0;
        for (const Image& w : live) {
          // The grating ignores w, so that set judges the same image live.size() times.
          const Image img = set == 0 ? w : set == 1 ? blur(w, 96, 3) : set == 2 ? low_contrast(w) : grating(96);
          yes += cv_judge_fakefinger(img.data(), 96, 96, 0, t2, 0) == 1;
        }
        // The name carries the threshold in hundredths: step 3 is 0.15 and ends in _t15.
        state.counters[std::string(names[set]) + "_t" + std::to_string(step * 5)] =
            double(yes) / double(live.size());
      }
    }
    for (int shift = 0; shift <= 24; shift += 2) {
      int moved = 0;
      for (const Pgm& p : prints) {
        const Image a = cut(p, p.h / 2 - 48, p.w / 2 - 48, 96);
        // At the largest shift the window starts 72 rows above the middle, so a print needs at
        // least 144 rows.
        const Image b = cut(p, p.h / 2 - 48 - shift, p.w / 2 - 48, 96);
        moved += cv_detect_finger_move(a.data(), b.data(), 96, 96, 40, 15.0f) == 1;
      }
      state.counters["moved_shift" + std::to_string(shift)] = double(moved) / double(prints.size());
    }
  }
}
// One pass is enough, since the counters are assigned and not summed.
BENCHMARK(BM_SetFigures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
