// Orientation histograms, descriptors and codes on small planes whose
// answers follow from the construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "extract_support.h"
#include "fp_descriptor.h"
#include "fp_orient_hist.h"
#include "fp_sift.h"
#include "pool_fixture.h"

using namespace extract_test;

namespace {

// A float plane over a vector owned by the test.
struct OwnedPlane {
  std::vector<float> v;
  fpPlane p{};
  OwnedPlane(int rows, int cols, float fill = 0.0f) : v(static_cast<size_t>(rows) * cols, fill) {
    p.rows = rows;
    p.cols = cols;
    p.data = v.data();
  }
  float& at(int r, int c) { return v[static_cast<size_t>(r) * p.cols + c]; }
};

// Ridge-image value of background pixels.
constexpr uint8_t kBackground = 122;

int Bits(const uint8_t* code, int bytes) { return Hamming(code, std::vector<uint8_t>(bytes, 0).data(), bytes); }
bool Bit(const uint8_t* code, int t) { return (code[t >> 3] >> (t & 7)) & 1; }

// ---------------------------------------------------------------------------
// Fast exponential and orientation histograms.

TEST(FastExpTest, ValuesAndTheSharedWord) {
  orient_hist_reset();
  EXPECT_FLOAT_EQ(fastExp(0.0f), 0.9710078f);
  EXPECT_NEAR(fastExp(-1.0f), 0.37483f, 1e-5f);
  uint64_t bits;
  std::memcpy(&bits, &d2i, sizeof bits);
  EXPECT_EQ(bits & 0xFFFFFFFFu, 0u);                       // low word stays 0
  EXPECT_EQ(bits >> 32, static_cast<uint64_t>(1071119671));  // trunc(1072632447 - 1512775.395)
  for (float x = -8.0f; x <= 0.0f; x += 0.25f) {
    EXPECT_NEAR(fastExp(x) / std::exp(x), 1.0, 0.04) << x;
  }
}

struct PeakCase {
  const char* name;
  std::vector<std::pair<int, float>> bins;  // bins above the floor of 1
  std::vector<float> angles;
};

TEST(OrientationPeaksTest, Table) {
  const PeakCase kCases[] = {
      {"single", {{9, 10}, {8, 5}, {10, 5}}, {90.0f}},
      {"two equal, bin order", {{20, 10}, {3, 10}}, {30.0f, 200.0f}},
      {"plateau is no peak", {{9, 10}, {10, 10}}, {}},
      {"79 percent dropped", {{5, 100}, {20, 79}}, {50.0f}},
      {"80 percent kept", {{5, 100}, {20, 80}}, {50.0f, 200.0f}},
      // Parabola vertex at -0.3 bins wraps to 357 degrees.
      {"wraps below 0", {{0, 10}, {35, 9.75f}, {1, 9}}, {357.0f}},
      {"vertex +0.3", {{35, 10}, {34, 9}, {0, 9.75f}}, {353.0f}},
  };
  for (const PeakCase& c : kCases) {
    float hist[FP_ORI_BINS];
    for (float& h : hist) h = 1.0f;
    float max = 1.0f;
    for (auto [b, v] : c.bins) {
      hist[b] = v;
      max = std::max(max, v);
    }
    float angles[FP_ORI_BINS];
    const int n = orientationPeaks(hist, max, angles);
    ASSERT_EQ(n, static_cast<int>(c.angles.size())) << c.name;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(angles[i], c.angles[i], 1e-3f) << c.name;
  }
}

class OrientHistTest : public ::testing::Test {
 protected:
  // Histogram of a 20 x 20 layer with unit magnitude and one orientation.
  float Histogram(float orientation, float* hist, int r = 10, int c = 10, int radius = 4) {
    OwnedPlane g(20, 20), m(20, 20, 1.0f), a(20, 20, orientation);
    std::vector<float> work(FP_ORI_BINS + 4 + 2 * (2 * radius + 1), -7.0f);
    return calcOrientHistPre(&g.p, r, c, radius, 2.0f, work.data(), hist, FP_ORI_BINS, &m.p, &a.p);
  }
};

TEST_F(OrientHistTest, OneDirectionSmoothsIntoItsNeighbours) {
  float hist[FP_ORI_BINS];
  const float max = Histogram(9.0f, hist);  // 90 degrees
  const float s = hist[8] * 4.0f;           // the raw bin: 0.25 of it went next door
  EXPECT_GT(s, 0.0f);
  EXPECT_EQ(max, hist[9]);
  EXPECT_EQ(hist[9], s * 0.375f);
  EXPECT_EQ(hist[10], hist[8]);
  EXPECT_EQ(hist[7], s * 0.0625f);
  EXPECT_EQ(hist[11], s * 0.0625f);
  for (int b : {0, 5, 6, 12, 13, 35}) EXPECT_EQ(hist[b], 0.0f) << b;
}

TEST_F(OrientHistTest, FullTurnLandsInBinZero) {
  float hist[FP_ORI_BINS];
  const float max = Histogram(36.0f, hist);
  EXPECT_EQ(max, hist[0]);
  EXPECT_GT(hist[0], hist[1]);
  EXPECT_EQ(hist[1], hist[35]);
}

TEST_F(OrientHistTest, GuardCellNextToBinZeroHoldsBinThirtyFour) {
  // All weight in bin 35. The guard cell left of bin 0 holds bin 34 and the
  // one two to the left bin 35, so bin 0 receives bin 35 with the outer
  // weight 0.0625 only.
  float hist[FP_ORI_BINS];
  Histogram(35.0f, hist);
  const float s = hist[34] * 4.0f;
  EXPECT_EQ(hist[35], s * 0.375f);
  EXPECT_EQ(hist[0], s * 0.0625f);
  EXPECT_EQ(hist[1], 0.0f);
}

TEST_F(OrientHistTest, WindowStaysInsideTheInterior) {
  // Row 0 and the last rows and columns are border pixels of the gradient
  // planes: a window reaching them reads rows from 1 and to rows - 2 only.
  OwnedPlane g(20, 20), m(20, 20, 1.0f), a(20, 20, 9.0f);
  for (int c = 0; c < 20; ++c) {
    m.at(0, c) = 1000.0f;
    a.at(0, c) = 27.0f;
    m.at(19, c) = 1000.0f;
    a.at(19, c) = 27.0f;
    m.at(18, c) = 1.0f;
  }
  for (int r = 0; r < 20; ++r) {
    m.at(r, 19) = 1000.0f;
    a.at(r, 19) = 27.0f;
  }
  float hist[FP_ORI_BINS];
  std::vector<float> work(FP_ORI_BINS + 4 + 2 * 13, 0.0f);
  calcOrientHistPre(&g.p, 1, 17, 6, 2.0f, work.data(), hist, FP_ORI_BINS, &m.p, &a.p);
  EXPECT_GT(hist[9], 0.0f);
  EXPECT_EQ(hist[27], 0.0f);
}

// ---------------------------------------------------------------------------
// Descriptors.

class DescriptorTest : public PoolTest {};

// One gradient descriptor over planes of one magnitude and orientation.
std::vector<float> GradientDescriptor(float orientation, float angle, int r, int c,
                                      float s = 2.0f) {
  OwnedPlane g(60, 60), m(60, 60, 1.0f), a(60, 60, orientation);
  const int radius = descriptorRadius(s);
  const int side = 2 * radius + 1;
  std::vector<float> work(((side * side + 3) & ~3) * 8 + 490, 0.0f);
  std::vector<float> desc(FP_DESC_LEN, -1.0f);
  EXPECT_EQ(calcSiftDescriptorsExPreSize(&g.p, r, c, angle, s, 4, 8, desc.data(), work.data(),
                                         static_cast<int64_t>(work.size()), FP_DESC_LEN, &m.p, &a.p),
            1);
  return desc;
}

TEST_F(DescriptorTest, OneOrientationFillsOneBinOfEveryCell) {
  // Orientation 2 (90 degrees) relative to a keypoint angle of 0: bin 2.
  const auto d = GradientDescriptor(2.0f, 0.0f, 30, 30);
  for (int cell = 0; cell < 16; ++cell) {
    for (int k = 0; k < 8; ++k) {
      if (k == 2) {
        EXPECT_GT(d[cell * 8 + k], 0.0f) << cell;
      } else {
        EXPECT_EQ(d[cell * 8 + k], 0.0f) << cell << " " << k;
      }
    }
  }
}

TEST_F(DescriptorTest, OrientationBinsWrapAtSixteen) {
  // ob = 16 exactly (orientation 8 at angle 0) falls in bin 0; ob = 15.5
  // splits between bin 7 and bin 8, which is folded into bin 0.
  const auto full = GradientDescriptor(8.0f, 0.0f, 30, 30);
  const auto split = GradientDescriptor(7.5f, 0.0f, 30, 30);
  for (int cell = 0; cell < 16; ++cell) {
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(full[cell * 8 + k] > 0.0f, k == 0) << cell << " " << k;
      if (k != 0 && k != 7) {
        EXPECT_EQ(split[cell * 8 + k], 0.0f) << cell << " " << k;
      }
    }
    EXPECT_GT(split[cell * 8 + 7], 0.0f) << cell;
  }
  EXPECT_GT(split[5 * 8 + 0], 0.0f);  // inner cells get the second corner
}

TEST_F(DescriptorTest, ClippedWindowLeavesUnsampledCellsZero) {
  // A keypoint on row 2: no sample falls into the top row of cells.
  const auto d = GradientDescriptor(2.0f, 0.0f, 2, 30);
  ASSERT_EQ(d.size(), 128u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(d[i], 0.0f) << i;
  float lower = 0.0f;
  for (int i = 32; i < 128; ++i) lower += d[i];
  EXPECT_GT(lower, 0.0f);
}

TEST_F(DescriptorTest, WindowLargerThanTheWorkBufferIsSkipped) {
  OwnedPlane g(60, 60), m(60, 60, 1.0f), a(60, 60, 2.0f);
  const int radius = descriptorRadius(2.0f);
  const int side = 2 * radius + 1;
  std::vector<float> work(((side * side + 3) & ~3) * 8 + 489, 0.0f);  // one float short
  std::vector<float> desc(FP_DESC_LEN, -1.0f);
  EXPECT_EQ(calcSiftDescriptorsExPreSize(&g.p, 30, 30, 0.0f, 2.0f, 4, 8, desc.data(), work.data(),
                                         static_cast<int64_t>(work.size()), FP_DESC_LEN, &m.p, &a.p),
            0);
  for (float v : desc) EXPECT_EQ(v, -1.0f);
}

TEST_F(DescriptorTest, BandDescriptorSeesTheRampTurnWithTheKeypoint) {
  // Grey rising to the right: every cell's left half is darker at angle 0,
  // brighter at 180 degrees; a flat plane gives all zeros.
  OwnedPlane ramp(64, 64), flat(64, 64, 500.0f);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) ramp.at(r, c) = 48.0f * c;
  }
  std::vector<float> work(5444 / 4, 0.0f), band(FP_BAND_LEN);
  calcUsbDescriptorsEx(&ramp.p, 32, 32, 0.0f, 16, 4, 5, band.data(), work.data(), FP_BAND_LEN);
  for (int cell = 0; cell < 16; ++cell) EXPECT_LT(band[cell * 5], 0.0f) << cell;
  std::fill(work.begin(), work.end(), 0.0f);
  calcUsbDescriptorsEx(&ramp.p, 32, 32, 180.0f, 16, 4, 5, band.data(), work.data(), FP_BAND_LEN);
  for (int cell = 0; cell < 16; ++cell) EXPECT_GT(band[cell * 5], 0.0f) << cell;
  std::fill(work.begin(), work.end(), 0.0f);
  calcUsbDescriptorsEx(&flat.p, 32, 32, 30.0f, 16, 4, 5, band.data(), work.data(), FP_BAND_LEN);
  for (float v : band) EXPECT_EQ(v, 0.0f);
  uint8_t code[FP_BAND_CODE_BYTES];
  usb_quantization(band.data(), FP_BAND_LEN, code, FP_BAND_CODE_BYTES);
  for (uint8_t b : code) EXPECT_EQ(b, 0xFF);  // a flat patch: every value <= 0
}

// ---------------------------------------------------------------------------
// Codes.

TEST_F(DescriptorTest, DescriptorCodeSetsValuesAboveTheGroupMedian) {
  std::vector<float> v(FP_DESC_LEN);
  for (int t = 0; t < FP_DESC_LEN; ++t) v[t] = static_cast<float>((t * 37) % 128);
  const std::vector<float> original = v;
  struct Case {
    int quan_num;
    int bits;
  };
  for (const Case c : {Case{1, 63}, Case{2, 62}, Case{0, 0}}) {
    g_quan_num = c.quan_num;
    uint8_t code[FP_CODE_BYTES];
    std::memset(code, 0xEE, sizeof code);
    median_quantizationLocal(v.data(), FP_DESC_LEN, code, FP_CODE_BYTES);
    EXPECT_EQ(Bits(code, FP_CODE_BYTES), c.bits) << c.quan_num;
    if (c.quan_num == 1) {
      // Rank 64 of 0..127 is 64.
      for (int t = 0; t < FP_DESC_LEN; ++t) EXPECT_EQ(Bit(code, t), v[t] > 64.0f) << t;
    }
    if (c.quan_num == 2) {
      // Each half against the 33rd smallest of its own values.
      for (int half = 0; half < 2; ++half) {
        std::vector<float> h(v.begin() + 64 * half, v.begin() + 64 * half + 64);
        std::sort(h.begin(), h.end());
        for (int t = 64 * half; t < 64 * half + 64; ++t) EXPECT_EQ(Bit(code, t), v[t] > h[32]) << t;
      }
    }
  }
  EXPECT_EQ(v, original);  // the values are not reordered
  g_quan_num = 1;
  std::vector<float> equal(FP_DESC_LEN, 3.0f);
  uint8_t code[FP_CODE_BYTES];
  median_quantizationLocal(equal.data(), FP_DESC_LEN, code, FP_CODE_BYTES);
  EXPECT_EQ(Bits(code, FP_CODE_BYTES), 0);
}

TEST(CodeTest, BandCodeTakesEdgeCellsFirst) {
  struct Case {
    int cell, value, bit;
  };
  // Cell 1 is first (bits 0..4), cell 0 the ninth (bits 40..44), cell 15
  // the last (bits 75..79), cell 5 the eleventh.
  constexpr Case kCases[] = {{1, 0, 0}, {2, 3, 8}, {0, 2, 42}, {15, 4, 79}, {5, 1, 51}, {14, 0, 35}};
  for (const Case& c : kCases) {
    std::vector<float> v(FP_BAND_LEN, 1.0f);
    v[c.cell * 5 + c.value] = 0.0f;  // zero counts as "at most 0"
    uint8_t code[FP_BAND_CODE_BYTES];
    usb_quantization(v.data(), FP_BAND_LEN, code, FP_BAND_CODE_BYTES);
    EXPECT_EQ(Bits(code, FP_BAND_CODE_BYTES), 1) << c.cell;
    EXPECT_TRUE(Bit(code, c.bit)) << c.cell;
  }
}

TEST(CodeTest, PatchCodeSamplesEveryOtherRidgePixel) {
  // Ridge (255) where (x + y) % 3 == 0, background (122) elsewhere.
  const int rows = 20, cols = 20;
  std::vector<uint8_t> pixels(rows * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) pixels[y * cols + x] = (x + y) % 3 == 0 ? 255 : kBackground;
  }
  fpImage image{rows, cols, 1, 8, pixels.data()};
  struct Case {
    int r, c, bytes;  // bytes filled
  };
  for (const Case k : {Case{10, 10, 8}, Case{3, 10, 6}, Case{17, 3, 5}, Case{0, 19, 4}}) {
    uint8_t code[FP_PATCH_CODE_BYTES];
    std::memset(code, 0x5A, sizeof code);
    sample_quantization(&image, k.r, k.c, code, FP_PATCH_CODE_BYTES);
    int byte = 0;
    for (int y = k.r - 7; y <= k.r + 7; y += 2) {
      if (y < 0 || y >= rows) continue;
      for (int u = 0; u < 8; ++u) {
        const int x = k.c - 7 + 2 * u;
        const bool ridge = x >= 0 && x < cols && (x + y) % 3 == 0;
        EXPECT_EQ(Bit(code, byte * 8 + u), ridge) << k.r << "," << k.c << " y " << y << " u " << u;
      }
      ++byte;
    }
    EXPECT_EQ(byte, k.bytes);
    for (int b = byte; b < FP_PATCH_CODE_BYTES; ++b) EXPECT_EQ(code[b], 0) << b;
  }
}

}  // namespace
