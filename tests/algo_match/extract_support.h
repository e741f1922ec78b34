// Test support of the feature extraction: real fingerprint images from the
// test fixtures, windows cut out of them, and feature records in the pool.
#ifndef TESTS_ALGO_MATCH_EXTRACT_SUPPORT_H
#define TESTS_ALGO_MATCH_EXTRACT_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fp_feature.h"
#include "fp_image.h"
#include "fp_memory.h"
#include "test_data.h"

namespace extract_test {

// A whole grey image of the test fixtures (binary PGM, tests/data/fvc2002/).
using Picture = fp_test::Pgm;

// Reads fixture fvc2002/<name>; a missing one fails the calling test with a
// message naming it and gives an empty picture.
inline Picture LoadPicture(const std::string& name) { return fp_test::load_pgm("fvc2002/" + name); }

// A rows x cols window at (top, left) as the sensor pipeline hands it to the
// extractor: ridges bright, so the data set's dark ridges on white are
// inverted (its white surround becomes the dark background the mask drops).
inline std::vector<uint8_t> SensorWindow(const Picture& p, int top, int left, int rows, int cols) {
  std::vector<uint8_t> out;
  if (p.empty() || top < 0 || left < 0 || top + rows > p.rows || left + cols > p.cols) return out;
  out.resize(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      out[static_cast<size_t>(y) * cols + x] =
          static_cast<uint8_t>(255 - p.pixels[static_cast<size_t>(top + y) * p.cols + left + x]);
    }
  }
  return out;
}

// The n x n window rotated by 90 degrees counter-clockwise: pixel (y, x)
// moves to (n - 1 - x, y).
inline std::vector<uint8_t> RotateCcw(const std::vector<uint8_t>& w, int n) {
  std::vector<uint8_t> out(w.size());
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) out[static_cast<size_t>(n - 1 - x) * n + y] = w[static_cast<size_t>(y) * n + x];
  }
  return out;
}

// An 8-bit single-channel image in the pool holding the given pixels.
inline fpImage* PoolImage(const std::vector<uint8_t>& pixels, int rows, int cols) {
  fpImage* image = createImage(rows, cols, 1, 8);
  if (image != nullptr && image->data != nullptr && !pixels.empty()) {
    std::memcpy(image->data, pixels.data(), pixels.size());
  }
  return image;
}

// A zeroed feature record in the pool.
inline fpFeature* PoolFeature() {
  return static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
}

inline void FreeFeature(fpFeature* f) {
  if (f == nullptr) return;
  _delFeature(f);
  finger_free(f);
}

inline int Hamming(const uint8_t* a, const uint8_t* b, int bytes) {
  int d = 0;
  for (int i = 0; i < bytes; ++i) d += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d;
}

// 64-bit FNV-1a over bytes.
inline uint64_t Fnv1a(const void* data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace extract_test

#endif  // TESTS_ALGO_MATCH_EXTRACT_SUPPORT_H
