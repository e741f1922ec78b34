// Block quantisation: results, its four entries, the tap rounding and the
// pool use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_quant.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::Capture;
using pipeline_test::CountNonZero;
using pipeline_test::PoolTest;

using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);
struct Entry {
  const char* name;
  QuantFn fn;
};
const Entry kEntries[] = {
    {"plain", fingerQuantationAndSeg_test},
    {"plain self", fingerQuantationAndSeg_testself},
    {"compensated", fingerQuantationAndSegCC_test},
    {"compensated self", fingerQuantationAndSegCC_testself},
};

class QuantTest : public PoolTest {};

constexpr int kN = 96;

TEST_F(QuantTest, NullPointersRefuseAndLeaveTheOutput) {
  std::vector<int16_t> in(kN * kN, 100);
  std::vector<uint8_t> mask(kN * kN, 255), out(kN * kN, 42);
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.fn(nullptr, kN, kN, 1, out.data(), mask.data()), -1);
    EXPECT_EQ(e.fn(in.data(), kN, kN, 1, nullptr, mask.data()), -1);
    EXPECT_EQ(e.fn(in.data(), kN, kN, 1, out.data(), nullptr), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(kN * kN, 42));
  }
}

TEST_F(QuantTest, FlatCasesGiveZero) {
  const auto cap = Capture("fvc2002/DB3_B/101_1.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  const std::vector<int16_t> constant(kN * kN, 517);
  const std::vector<uint8_t> none(kN * kN, 0), all(kN * kN, 255);
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    std::vector<uint8_t> out(kN * kN, 42);
    auto mask = none;
    ASSERT_EQ(e.fn(cap.data(), kN, kN, 1, out.data(), mask.data()), 0);
    EXPECT_EQ(CountNonZero(out), 0) << "empty mask";
    // A constant image normalises to 0: both envelopes 0, every pixel at
    // them, and equal envelopes give 0, not 255. (With several channels the
    // cancellation's rounding leaves a faint column pattern, which the
    // normalisation then stretches over the whole range.)
    g_bin_num = 1;
    out.assign(kN * kN, 42);
    mask = all;
    ASSERT_EQ(e.fn(constant.data(), kN, kN, 1, out.data(), mask.data()), 0);
    EXPECT_EQ(CountNonZero(out), 0) << "constant image";
    g_bin_num = 8;
  }
}

// A flat frame with one 3 x 3 spot: a bright spot is the enhanced image's
// peak, above its smoothed upper envelope (255); a dark spot its trough,
// below the smoothed lower envelope (0).
TEST_F(QuantTest, PeaksAndTroughsLeaveTheEnvelopes) {
  for (int sign : {+1, -1}) {
    std::vector<int16_t> in(kN * kN, 500);
    for (int y = 47; y <= 49; ++y)
      for (int x = 47; x <= 49; ++x) in[y * kN + x] = static_cast<int16_t>(500 + sign * 300);
    for (const Entry& e : kEntries) {
      SCOPED_TRACE(std::string(e.name) + (sign > 0 ? " bright" : " dark"));
      std::vector<uint8_t> mask(kN * kN, 255), out(kN * kN, 42);
      ASSERT_EQ(e.fn(in.data(), kN, kN, 1, out.data(), mask.data()), 0);
      EXPECT_EQ(out[48 * kN + 48], sign > 0 ? 255 : 0);
    }
  }
}

TEST_F(QuantTest, MaskOnlySelectsPixels) {
  const auto cap = Capture("fvc2002/DB3_B/103_4.pgm", 80, 80, kN, kN);
  ASSERT_FALSE(cap.empty());
  std::vector<uint8_t> half(kN * kN, 0);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) half[y * kN + x] = (x + 2 * y) % 7 < 4 ? 255 : 0;
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    std::vector<uint8_t> mask(kN * kN, 255), full(kN * kN), part(kN * kN);
    ASSERT_EQ(e.fn(cap.data(), kN, kN, 1, full.data(), mask.data()), 0);
    mask = half;
    ASSERT_EQ(e.fn(cap.data(), kN, kN, 1, part.data(), mask.data()), 0);
    EXPECT_EQ(mask, half) << "the mask is only read";
    for (int i = 0; i < kN * kN; ++i) ASSERT_EQ(part[i], half[i] ? full[i] : 0) << i;
    // A real window spreads over the whole range.
    int zeros = 0, tops = 0;
    for (uint8_t v : full) {
      zeros += v == 0;
      tops += v == 255;
    }
    EXPECT_GT(zeros, 100);
    EXPECT_GT(tops, 100);
    EXPECT_GT(kN * kN - zeros - tops, kN * kN / 3);
  }
}

TEST_F(QuantTest, PartialBlocksGetEnvelopes) {
  // 88 x 88: the last block row and column are 8 pixels wide. Pixels
  // without envelopes (0 and 1023) would all come out 0.
  const int n = 88;
  const auto cap = Capture("fvc2002/DB3_B/105_3.pgm", 110, 110, n, n);
  ASSERT_FALSE(cap.empty());
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    std::vector<uint8_t> mask(n * n, 255), out(n * n, 0);
    ASSERT_EQ(e.fn(cap.data(), n, n, 1, out.data(), mask.data()), 0);
    int lit = 0, total = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (y >= 80 || x >= 80) {
          ++total;
          lit += out[y * n + x] != 0;
        }
    EXPECT_GT(lit, total / 3);
  }
}

TEST_F(QuantTest, TapOffsetsRoundTowardZero) {
  struct Case {
    int origin, k;
    float e;
    int want;
  };
  const Case cases[] = {
      {0, -1, 0.7f, 0},   // -0.7 + 0.5 -> 0, not -1
      {0, -1, 1.7f, -1},  // -1.7 + 0.5 -> -1, not -2
      {0, 1, 0.5f, 1},    {0, 5, 0.999f, 5}, {16, -5, 1.0f, -5},
      {16, 3, -0.6f, -2}, {0, 5, -1.0f, -4}, {32, 0, 0.3f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quantTapOffset(c.origin, c.k, c.e), c.want) << c.origin << " " << c.k << " " << c.e;
  }
}

TEST_F(QuantTest, EntriesAgreeWhereTheyShould) {
  const auto cap = Capture("fvc2002/DB3_B/110_8.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  // A channel pattern of period 4 on top of the print.
  std::vector<int16_t> striped(cap);
  const int offs[4] = {60, -20, 35, -70};
  for (int i = 0; i < kN * kN; ++i) striped[i] = static_cast<int16_t>(striped[i] + offs[(i % kN) % 4]);
  auto run = [&](QuantFn fn, const std::vector<int16_t>& in) {
    std::vector<uint8_t> mask(kN * kN, 255), out(kN * kN, 0);
    EXPECT_EQ(fn(in.data(), kN, kN, 1, out.data(), mask.data()), 0);
    return out;
  };
  for (int bins : {8, 4, 1}) {
    SCOPED_TRACE(bins);
    g_bin_num = bins;
    EXPECT_EQ(run(fingerQuantationAndSeg_test, striped), run(fingerQuantationAndSeg_testself, striped));
    const auto cc = run(fingerQuantationAndSegCC_test, striped);
    const auto self = run(fingerQuantationAndSegCC_testself, striped);
    if (bins == 1) {
      EXPECT_EQ(cc, self);
    } else {
      EXPECT_NE(cc, self);
    }
  }
  // The plain pipeline's column-mean removal only runs for several channels.
  g_bin_num = 1;
  const auto plain1 = run(fingerQuantationAndSeg_test, striped);
  g_bin_num = 4;
  EXPECT_NE(plain1, run(fingerQuantationAndSeg_test, striped));
  EXPECT_NE(plain1, run(fingerQuantationAndSegCC_testself, striped)) << "the two pipelines differ";
}

// Bytes a block of `size` takes in the pool, header included.
int Block(int size) { return 28 + ((size + 3) & ~3); }

TEST_F(QuantTest, PoolPeakOfA96x96Call) {
  const auto cap = Capture("fvc2002/DB3_B/101_1.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  const int n = kN * kN, bordered = (kN + 20) * (kN + 20), blocks = 6 * 6;
  // The working planes: the 16-bit copy, F, GX, GY, MX, MN, the two
  // bordered planes, four bound tables and the direction table (219 712
  // bytes of data), then one room check as large as the Laplacian's scratch
  // bound (8 x 104 x 104 + 16 x 224 + 1024).
  const int planes = Block(2 * n) + 3 * Block(4 * n) + 2 * Block(2 * n) + 2 * Block(2 * bordered) +
                     4 * Block(4 * 6) + Block(8 * blocks);
  const int room = Block(8 * 104 * 104 + 16 * 224 + 1024);
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.name);
    std::vector<uint8_t> mask(n, 255), out(n);
    resetMemoryPeakUsage();
    ASSERT_EQ(e.fn(cap.data(), kN, kN, 1, out.data(), mask.data()), 0);
    EXPECT_EQ(getMemoryPeakUsage(), planes + room);
  }
  EXPECT_EQ(planes, 219712 + 4 * 24 + 8 * blocks + 13 * 28);
}

}  // namespace
