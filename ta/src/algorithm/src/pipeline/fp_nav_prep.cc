// Preprocessing of swipe-navigation frames.
#include "fp_nav_prep.h"

#include <cstring>

#include "fp_integral.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_morph.h"
#include "fp_nav_kernels.h"
#include "fp_orient.h"
#include "fp_pool_room.h"

void navigation_measure_frame(uint8_t* frame, int rows, int cols, cv_navigation_info_t* rec) {
  const int64_t area = static_cast<int64_t>(rows) * cols;
  float cx = 0.0f, cy = 0.0f;
  if (center_gravity(frame, rows, cols, &cx, &cy) != 1) cx = cy = 0.0f;
  int32_t c = 0;
  oneCount(frame, rows, cols, &c);
  rec->ratio = static_cast<float>(c) * (1.0f / static_cast<float>(rows * cols));
  rec->cy = cy;
  rec->cx = cx;
  // A frame whose centroid lies far off the centre is treated as all
  // background.  A NaN centroid (pixel sum 0) fails the test and keeps the
  // frame.
  const double oy = static_cast<double>(rows / 2) - cy - 0.5;
  const double ox = static_cast<double>(cols / 2) - cx - 0.5;
  if (static_cast<float>(oy * oy + ox * ox) > 120.0f) {
    std::memset(frame, 127, static_cast<size_t>(area));
    rec->ratio = 0.0f;
  }
}

namespace {

constexpr float kEps = 1.1920929e-7f;

template <class T>
struct Scratch {
  explicit Scratch(int64_t count, bool zero = false) {
    if (count > 0 && count * static_cast<int64_t>(sizeof(T)) <= INT32_MAX)
      p = static_cast<T*>(finger_malloc(static_cast<int>(count * sizeof(T)), zero ? 1 : 0));
  }
  ~Scratch() { finger_free(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* p = nullptr;
};

bool badSize(const void* p, int rows, int cols) { return p == nullptr || rows <= 0 || cols <= 0; }

// The per-frame chain; the mask plane is shared by all frames of a call.
int processFrame(uint8_t* frame, int rows, int cols, uint8_t* mask, cv_navigation_info_t* rec) {
  if (na_cancelChannelDifferent(frame, frame, cols, rows, 8, 0.0f) != 1) return -1;
  if (row_calibration == 1 && cv_cancelRowInterference(frame, frame, cols, rows) != 1) return -1;
  if (na_fingerBackgroundSegEx(frame, cols, rows, mask) != 1) return -1;
  if (cv_gaussFilter_u8c1(frame, frame, rows, cols, 5, 1.5f, kNavBorderReflect101) != 0) return -1;
  if (na_threshImage(frame, frame, rows, cols) != 1) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < area; ++i)
    if (mask[i] == 0) frame[i] = 127;
  navigation_measure_frame(frame, rows, cols, rec);
  return 1;
}

}  // namespace

int allimage_precess(uint8_t* frames, int n, int rows, int cols, cv_navigation_info_t* records) {
  if (frames == nullptr || records == nullptr || n < 0 || rows <= 0 || cols <= 0) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t> mask(area);
  if (!mask.p) return -1;
  std::memset(mask.p, 255, static_cast<size_t>(area));
  for (int i = 0; i < n; ++i)
    if (processFrame(frames + i * area, rows, cols, mask.p, &records[i]) != 1) return -1;
  return 1;
}

int allimage_precess_interval(uint8_t* const* list, int n, int rows, int cols,
                              cv_navigation_info_t* records) {
  if (list == nullptr || records == nullptr || n < 0 || rows <= 0 || cols <= 0) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t> mask(area);
  if (!mask.p) return -1;
  std::memset(mask.p, 255, static_cast<size_t>(area));
  for (int i = 0; i < n; ++i) {
    if (list[i] == nullptr) return -1;
    if (processFrame(list[i], rows, cols, mask.p, &records[i]) != 1) return -1;
    cimshow("precess", list[i], rows, cols);
  }
  return 1;
}

int na_cancelChannelDifferent(const uint8_t* src, uint8_t* dst, int width, int height, int period,
                              float threshold) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || period < 2 ||
      period > 64)
    return -1;
  const int W = width, H = height, P = period;
  const int64_t area = static_cast<int64_t>(W) * H;
  Scratch<float> m(W);
  if (!m.p) return -1;
  for (int x = 0; x < W; ++x) {
    float s = 0.0f;
    for (int y = 0; y < H; ++y) s += static_cast<float>(src[static_cast<int64_t>(y) * W + x]);
    m.p[x] = s / static_cast<float>(H);
  }
  const float s = static_cast<float>(6.283185307179586 / W);
  const int q = W / P;
  float C[64] = {}, D[64] = {};
  for (int j = 1; j <= P / 2; ++j) {
    const float f = static_cast<float>(j * q) * s;
    float c = 0.0f, d = 0.0f, a1 = 0.0f, a2 = 0.0f;
    for (int x = 0; x < W; ++x) {
      const float win = (1.0f - na_cos(a1)) * m.p[x];
      c += win * na_cos(a2);
      d += win * na_sin(a2);
      a1 += s;
      a2 += f;
    }
    C[j - 1] = c;
    D[j - 1] = -d;
  }
  // Conjugate symmetry up to coefficient P - 2; coefficient P - 1 stays 0.
  for (int i = 0; i <= P / 2 - 2; ++i) {
    C[P / 2 + i] = C[P / 2 - 2 - i];
    D[P / 2 + i] = -D[P / 2 - 2 - i];
  }
  float p[64] = {};
  for (int e = 0; e < P; ++e) {
    const int j = e + 1;
    const float A = na_sqrt(C[e] * C[e] + D[e] * D[e]);
    const float phi = na_atan2(C[e], -D[e]);
    const float t = static_cast<float>(j * q) * s;
    float acc = 0.0f;
    for (int k = 0; k < P; ++k) {
      p[k] += A * na_sin(phi + acc);
      acc += t;
    }
  }
  const float invW = 1.0f / static_cast<float>(W);
  float energy = 0.0f;
  for (int k = 0; k < P; ++k) {
    p[k] = p[k] * invW;
    energy += p[k] * p[k];
  }
  float mean = 0.0f;
  for (int x = 0; x < W; ++x) mean += m.p[x];
  mean = mean / static_cast<float>(W);
  float V = 0.0f;
  for (int x = 0; x < W; ++x) V += (m.p[x] - mean) * (m.p[x] - mean);
  const float score = energy * static_cast<float>(q) / (V + kEps);
  if (threshold < score && score < 0.95f) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int64_t i = static_cast<int64_t>(y) * W + x;
        dst[i] = cv_saturate_cast_f32u8(static_cast<float>(src[i]) - p[x % P]);
      }
  } else if (dst != src) {
    std::memmove(dst, src, static_cast<size_t>(area));
  }
  return 1;
}

void matrix_transpose(const uint8_t* src, uint8_t* dst, int rows, int cols) {
  if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      dst[static_cast<int64_t>(c) * rows + r] = src[static_cast<int64_t>(r) * cols + c];
}

int cv_cancelRowInterference(const uint8_t* src, uint8_t* dst, int cols, int rows) {
  if (badSize(src, rows, cols) || dst == nullptr) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t> t(area);
  if (!t.p) return -1;
  matrix_transpose(src, t.p, rows, cols);
  if (na_cancelChannelDifferent(t.p, t.p, rows, cols, 8, 0.0f) != 1) return -1;
  matrix_transpose(t.p, dst, cols, rows);
  return 1;
}

int na_fingerBackgroundSegEx(uint8_t* picture, int cols, int rows, uint8_t* mask) {
  if (badSize(picture, rows, cols) || mask == nullptr) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<uint8_t> element(25 * 25);
  if (!element.p || !fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(rows, cols))) return -1;
  getStructuringMorpho(element.p, 25, 25, 0);
  for (int64_t i = 0; i < area; ++i)
    if (picture[i] < 10) picture[i] = 50;
  cv_normallize(picture, rows, cols, picture, 0, 255);
  for (int64_t i = 0; i < area; ++i) mask[i] = (picture[i] >= 71 && picture[i] <= 254) ? 255 : 0;
  dilate(mask, rows, cols, mask, element.p, 10, 10);
  erode(mask, rows, cols, mask, element.p, 25, 25);
  return 1;
}

void na_gabor(uint8_t* picture, int cols, int rows, const uint8_t* map) {
  gabor(picture, cols, rows, map);
}

void na_getOrientMapEx(const uint8_t* half, int rows, int cols, uint8_t* map, int map_cols,
                       int map_rows, int radius) {
  getOrientMapEx(half, rows, cols, map, map_rows, map_cols, radius);
}

int na_threshImage(const uint8_t* src, uint8_t* dst, int rows, int cols) {
  if (badSize(src, rows, cols) || dst == nullptr) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  // The half-size picture covers the even part of the frame; a last odd row
  // or column keeps orientation 0.
  const int hr = rows / 2, hc = cols / 2;
  Scratch<uint8_t> orig(area);
  Scratch<uint8_t> work(area);
  Scratch<uint8_t> map(area, true);
  Scratch<uint8_t> even(hr > 0 && hc > 0 ? static_cast<int64_t>(2 * hr) * (2 * hc) : 1);
  Scratch<uint8_t> half(hr > 0 && hc > 0 ? static_cast<int64_t>(hr) * hc : 1);
  Scratch<uint32_t> integral(area);
  if (!orig.p || !work.p || !map.p || !even.p || !half.p || !integral.p ||
      !fp_pipeline::poolHasRoom(fp_pipeline::kernelRoom(rows, cols)))
    return -1;
  std::memcpy(orig.p, src, static_cast<size_t>(area));
  std::memcpy(work.p, src, static_cast<size_t>(area));
  if (hr > 0 && hc > 0) {
    for (int r = 0; r < 2 * hr; ++r)
      std::memcpy(even.p + static_cast<int64_t>(r) * 2 * hc, src + static_cast<int64_t>(r) * cols,
                  static_cast<size_t>(2 * hc));
    zoomImage(even.p, 2 * hc, 2 * hr, half.p, hc, hr, 2);
    na_getOrientMapEx(half.p, hr, hc, map.p, cols, rows, 6);
  }
  na_gabor(work.p, cols, rows, map.p);
  integralImage(work.p, integral.p, rows, cols);
  std::memset(dst, 0, static_cast<size_t>(area));
  for (int y = 0; y < rows; ++y) {
    const int y1 = y - 11 < 0 ? 0 : y - 11;
    const int y2 = y + 11 > rows - 1 ? rows - 1 : y + 11;
    for (int x = 0; x < cols; ++x) {
      const int x1 = x - 11 < 0 ? 0 : x - 11;
      const int x2 = x + 11 > cols - 1 ? cols - 1 : x + 11;
      const uint32_t* I = integral.p;
      const int64_t S = static_cast<int64_t>(I[static_cast<int64_t>(y2) * cols + x2]) +
                        I[static_cast<int64_t>(y1) * cols + x1] -
                        I[static_cast<int64_t>(y1) * cols + x2] -
                        I[static_cast<int64_t>(y2) * cols + x1];
      const int64_t box = static_cast<int64_t>(y2 - y1) * (x2 - x1);
      if (S < box * orig.p[static_cast<int64_t>(y) * cols + x])
        dst[static_cast<int64_t>(y) * cols + x] = 255;
    }
  }
  return 1;
}

int center_gravity(const uint8_t* picture, int rows, int cols, float* cx, float* cy) {
  if (badSize(picture, rows, cols) || cx == nullptr || cy == nullptr) return -1;
  float T = 0.0f, sx = 0.0f, sy = 0.0f;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const float v = static_cast<float>(picture[static_cast<int64_t>(y) * cols + x]);
      T += v;
      sx += static_cast<float>(x) * v;
      sy += static_cast<float>(y) * v;
    }
  *cx = sx / T;
  *cy = sy / T;
  return 1;
}

int oneCount(const uint8_t* picture, int rows, int cols, int32_t* count) {
  if (picture == nullptr || count == nullptr || rows < 0 || cols < 0) return -1;
  int64_t s = 0;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < area; ++i) s += picture[i];
  *count = static_cast<int32_t>(s / 255);
  return 1;
}

int de_colmean(const uint8_t* src, uint8_t* dst, int rows, int cols) {
  if (badSize(src, rows, cols) || dst == nullptr) return -1;
  const int64_t area = static_cast<int64_t>(rows) * cols;
  Scratch<int32_t> mean(cols);
  Scratch<int16_t> pic(area);
  if (!mean.p || !pic.p) return -1;
  // Column sums in 32 bits: 16 bits wrap from 258 rows of 255 on.
  for (int x = 0; x < cols; ++x) {
    int32_t s = 0;
    for (int y = 0; y < rows; ++y) s += src[static_cast<int64_t>(y) * cols + x];
    mean.p[x] = s / rows;
  }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int64_t i = static_cast<int64_t>(y) * cols + x;
      pic.p[i] = static_cast<int16_t>(src[i] - mean.p[x] + 255);
    }
  cv_normallize_16(pic.p, rows, cols, pic.p, 0, 255);
  for (int64_t i = 0; i < area; ++i) dst[i] = static_cast<uint8_t>(pic.p[i] & 0xFF);
  return 1;
}
