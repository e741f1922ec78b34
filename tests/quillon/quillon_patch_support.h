// Helpers of the keypoint, patch and matching tests: planes that free
// themselves, real windows stretched to the full 8-bit range, patches.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_matrix.h"
#include "test_data.h"

namespace qtest {

struct PlaneDeleter {
  void operator()(gIpImage* m) const { freeMatData(m); }
};
using Plane = std::unique_ptr<gIpImage, PlaneDeleter>;

inline Plane NewPlane(int cols, int rows, int type) {
  Plane p(mallocMatData(cols, rows, uint8_t(type)));
  if (p) std::fill(p->data, p->data + p->dataSize, 0);
  return p;
}

template <typename T>
T* Elems(const Plane& p) {
  return reinterpret_cast<T*>(p->data);
}

// The dark capacitive prints would binarise to nothing: the window is
// stretched so that its 2nd and 98th percentiles become 0 and 255, as the
// quantiser of the preprocessing does for a real capture.
inline std::vector<uint8_t> Stretch(std::vector<uint8_t> px) {
  if (px.empty()) return px;
  std::vector<uint8_t> sorted = px;
  std::sort(sorted.begin(), sorted.end());
  const int lo = sorted[sorted.size() * 2 / 100];
  const int hi = sorted[sorted.size() * 98 / 100];
  const int span = std::max(hi - lo, 1);
  for (auto& v : px) v = uint8_t(std::clamp((int(v) - lo) * 255 / span, 0, 255));
  return px;
}

// A 96 x 96 (or rows x cols) window of a print, stretched; empty (and a
// test failure) when the fixture is missing.
inline std::vector<uint8_t> PrintWindow(const std::string& rel, int top, int left, int rows = 96,
                                        int cols = 96) {
  return Stretch(fp_test::load_window(rel, top, left, rows, cols));
}

inline Plane ImageOf(const std::vector<uint8_t>& px, int cols, int rows) {
  return Plane(generateImage(px.data(), cols, rows));
}

struct PatchDeleter {
  void operator()(gTemplate* p) const {
    if (!p) return;
    IpImageFree(&p->bw_ims);
    GR_FREE(p);
  }
};
using Patch = std::unique_ptr<gTemplate, PatchDeleter>;

inline Patch PatchOf(const std::vector<uint8_t>& px, int cols = 96, int rows = 96) {
  Plane img = ImageOf(px, cols, rows);
  return Patch(img ? ComputeFeature(img.get()) : nullptr);
}

// An empty zero-filled patch, for hand-made keypoint sets.
inline Patch EmptyPatch() {
  auto* p = static_cast<gTemplate*>(GR_MALLOC(sizeof(gTemplate)));
  if (p) memset(p, 0, sizeof *p);
  return Patch(p);
}

}  // namespace qtest

namespace qtest {

// A whole print stretched once (so that windows cut from it share their
// grey levels), and a window of it.
inline fp_test::Pgm StretchedPrint(const std::string& rel) {
  fp_test::Pgm p = fp_test::load_pgm(rel);
  p.pixels = Stretch(std::move(p.pixels));
  return p;
}
inline std::vector<uint8_t> Cut(const fp_test::Pgm& p, int top, int left, int rows = 96,
                                int cols = 96) {
  std::vector<uint8_t> out;
  if (p.empty() || top < 0 || left < 0 || top + rows > p.rows || left + cols > p.cols) {
    ADD_FAILURE() << "window outside the print";
    return out;
  }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) out.push_back(p.at(top + y, left + x));
  return out;
}

inline int Hamming(const gCruxPoint& a, const gCruxPoint& b, int words = 6) {
  int d = 0;
  for (int w = 0; w < words; ++w)
    d += __builtin_popcount(uint32_t(a.quillonCast_des[w]) ^ uint32_t(b.quillonCast_des[w]));
  return d;
}

}  // namespace qtest
