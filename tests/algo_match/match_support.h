// Test support of the matchers: synthetic ridge images, feature records with
// planted keypoint pairs and patch codes made from a ridge image.
#ifndef TESTS_ALGO_MATCH_MATCH_SUPPORT_H
#define TESTS_ALGO_MATCH_MATCH_SUPPORT_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fp_descriptor.h"
#include "fp_feature.h"
#include "fp_image.h"
#include "fp_memory.h"

namespace match_test {

// A 0/255 ridge pattern without background pixels: bands of 4 pixels along
// a slanted direction, broken by a second, slower pattern so that patch codes
// differ from cell to cell.
inline uint8_t RidgePixel(int y, int x) {
  const int band = ((x + y / 2) / 4 + (x / 11) * (y / 13)) & 1;
  return band ? 255 : 0;
}

// A rows x cols ridge image in the pool whose pixel (y, x) is the pattern at
// (y - dy, x - dx), i.e. the pattern moved by (dx, dy); background (122)
// where `keep(y, x)` is false.
template <class Keep>
fpImage* RidgeImage(int rows, int cols, int dx, int dy, Keep keep) {
  fpImage* image = createImage(rows, cols, 1, 8);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      image->data[static_cast<size_t>(y) * cols + x] = keep(y, x) ? RidgePixel(y - dy, x - dx) : 122;
    }
  }
  return image;
}
inline fpImage* RidgeImage(int rows, int cols, int dx = 0, int dy = 0) {
  return RidgeImage(rows, cols, dx, dy, [](int, int) { return true; });
}

// Patch codes of record `rec` computed from the reference ridge image the
// way the extraction stores them (grid of 7 pixels, row-major), then each
// cell's code with `flips` of its bits inverted.
inline void SetPatchCodes(fpStoredFeature* rec, const fpImage* ref_image, int flips = 0) {
  int k = 0;
  for (int r = 7; r < ref_image->height - 7; r += 7) {
    for (int c = 7; c < ref_image->width - 7; c += 7) {
      if (k >= FP_MAX_KEYPOINTS) return;
      uint8_t* code = rec->kpts[k].patch_code;
      sample_quantization(ref_image, r, c, code, 8);
      for (int b = 0; b < flips; ++b) {
        const int bit = (b * 9) % 64;  // distinct for flips <= 64
        code[bit >> 3] ^= static_cast<uint8_t>(1u << (bit & 7));
      }
      ++k;
    }
  }
}

// Two records with planted keypoint pairs. Pair i has the same codes in the
// probe and in the reference; every keypoint has a near twin (a few bits
// apart) beside it, so that the ratio tests find a second-best partner in
// both directions.
class PlantedPair {
 public:
  explicit PlantedPair(uint32_t seed) : probe_(new fpStoredFeature()), ref_(new fpStoredFeature()), rng_(seed) {}

  // A pair at probe position (x, y) and reference position (rx, ry) whose
  // orientations differ by `turn` degrees (probe minus reference).
  void add(int x, int y, int rx, int ry, int turn = 0, bool with_probe_decoy = true) {
    fpKeypoint kp{};
    for (auto& b : kp.code) b = static_cast<uint8_t>(rng_());
    for (auto& b : kp.band_code) b = static_cast<uint8_t>(rng_());
    kp.ridge = 1;
    const int orient = static_cast<int>(rng_() % 360);
    const int n = pairs_++;
    put(probe_.get(), kp, x, y, orient);
    put(ref_.get(), kp, rx, ry, ((orient - turn) % 360 + 360) % 360);
    // Decoys one pixel beside their twin, so that the pair search drops
    // them once the twin is paired: 4 + n % 6 code bits and one band bit
    // apart from it, the probe's decoy in other bits than the reference's.
    fpKeypoint ref_decoy = kp;
    fpKeypoint probe_decoy = kp;
    for (int b = 0; b < 4 + n % 6; ++b) {
      ref_decoy.code[b] ^= 0x10;
      probe_decoy.code[15 - b] ^= 0x02;
    }
    ref_decoy.band_code[9] ^= 0x01;
    probe_decoy.band_code[8] ^= 0x01;
    put(ref_.get(), ref_decoy, rx + 1, ry, ((orient - turn) % 360 + 360) % 360);
    if (with_probe_decoy) put(probe_.get(), probe_decoy, x + 1, y, orient);
  }

  fpStoredFeature* probe() { return probe_.get(); }
  fpStoredFeature* ref() { return ref_.get(); }

 private:
  static void put(fpStoredFeature* rec, fpKeypoint kp, int x, int y, int orient) {
    kp.x = static_cast<uint8_t>(x);
    kp.y = static_cast<uint8_t>(y);
    kp.orientation = static_cast<int16_t>(orient);
    rec->kpts[rec->kpt_count++] = kp;
  }

  std::unique_ptr<fpStoredFeature> probe_;
  std::unique_ptr<fpStoredFeature> ref_;
  std::mt19937 rng_;
  int pairs_ = 0;
};

// Probe positions of planted pairs inside a 96 x 96 frame, at least 3
// pixels apart and no three of the first ones on a line.
inline int PlantX(int i) { return 12 + 9 * (i % 8); }
inline int PlantY(int i) { return 12 + 9 * (i / 8) + 3 * ((i * 7) % 3); }

// `inliers` pairs that follow the translation (dx, dy) and `outliers` pairs
// that lie far off in the reference and turn by angles of their own.
inline void PlantTranslation(PlantedPair& p, int inliers, int outliers, int dx, int dy,
                             bool probe_decoys = true) {
  for (int i = 0; i < inliers; ++i) {
    p.add(PlantX(i), PlantY(i), PlantX(i) + dx, PlantY(i) + dy, 0, probe_decoys);
  }
  for (int j = 0; j < outliers; ++j) {
    const int i = inliers + j;
    p.add(PlantX(i), PlantY(i), 140 + 8 * j, 140 + 5 * j, 60 + 37 * j, probe_decoys);
  }
}

}  // namespace match_test

#endif  // TESTS_ALGO_MATCH_MATCH_SUPPORT_H
