// Swipe generator for the navigation tests and benchmarks: a window moved
// over a real print at a chosen speed and direction, with seeded noise and a
// period-8 column pattern, giving plain 8-bit frames as a driver's burst.
#ifndef TESTS_ALGO_PIPELINE_NAV_SWIPE_H
#define TESTS_ALGO_PIPELINE_NAV_SWIPE_H

#include <cstdint>
#include <random>
#include <vector>

namespace nav_swipe {

struct Swipe {
  int rows = 48, cols = 48;  // frame size
  int frames = 20;
  int vx = 0, vy = 0;        // content motion per frame, pixels (columns, rows)
  int noise = 4;             // peak of the uniform noise added per pixel
  int pattern = 6;           // amplitude of the period-8 column pattern
  uint32_t seed = 1;
};

// Code the decision should give: content toward higher column index -> 2,
// lower -> 0, toward higher row index -> 1, lower -> 3; 4 when still.
inline int ExpectedCode(const Swipe& s) {
  const int ax = s.vx < 0 ? -s.vx : s.vx, ay = s.vy < 0 ? -s.vy : s.vy;
  if (ax == 0 && ay == 0) return 4;
  if (ax > ay) return s.vx > 0 ? 2 : 0;
  return s.vy > 0 ? 1 : 3;
}

// Frames back to back.  Content moving by (vx, vy) means the window moves
// by (-vx, -vy) over the print; the path is centred on the print.  Empty
// when the print is too small for the path.
inline std::vector<uint8_t> MakeSwipe(const uint8_t* print, int prows, int pcols,
                                      const Swipe& s) {
  std::vector<uint8_t> out;
  const int span_x = (s.frames - 1) * s.vx, span_y = (s.frames - 1) * s.vy;
  const int left0 = (pcols - s.cols + span_x) / 2, top0 = (prows - s.rows + span_y) / 2;
  const int left_end = left0 - span_x, top_end = top0 - span_y;
  auto inside = [&](int top, int left) {
    return top >= 0 && left >= 0 && top + s.rows <= prows && left + s.cols <= pcols;
  };
  if (print == nullptr || !inside(top0, left0) || !inside(top_end, left_end)) return out;
  std::mt19937 rng(s.seed);
  std::uniform_int_distribution<int> noise(-s.noise, s.noise);
  int offsets[8];
  for (int i = 0; i < 8; ++i) offsets[i] = ((i * 5) % 8 - 4) * s.pattern / 4;
  out.resize(static_cast<size_t>(s.frames) * s.rows * s.cols);
  for (int f = 0; f < s.frames; ++f) {
    const int top = top0 - f * s.vy, left = left0 - f * s.vx;
    uint8_t* dst = out.data() + static_cast<size_t>(f) * s.rows * s.cols;
    for (int y = 0; y < s.rows; ++y)
      for (int x = 0; x < s.cols; ++x) {
        int v = print[static_cast<size_t>(top + y) * pcols + left + x] + offsets[x % 8] +
                (s.noise > 0 ? noise(rng) : 0);
        dst[y * s.cols + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
  }
  return out;
}

}  // namespace nav_swipe

#endif  // TESTS_ALGO_PIPELINE_NAV_SWIPE_H
