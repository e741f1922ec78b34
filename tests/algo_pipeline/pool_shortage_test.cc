// Every routine under pool shortage: it either does its whole work, or fails
// as a whole (a -1, or its outputs left as they were), and gives back every
// block it took.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fp_channel.h"
#include "fp_maindir.h"
#include "fp_quality.h"
#include "fp_quant.h"
#include "fp_quant_water.h"
#include "fp_segment.h"
#include "fp_water.h"
#include "pipeline_support.h"

namespace {

using pipeline_test::Capture;
using pipeline_test::PoolTest;
using Bytes = std::vector<uint8_t>;

// Runs a routine once with ample memory to learn its complete output and peak pool use, then
// repeats it with pools sized around that peak. Sweep accepts two outcomes, the complete bytes or
// the caller's picture of a refusal. The tests wrap each call in a closure that flattens the
// results into one byte vector, so Sweep needs no knowledge of signatures. The closure and the
// refusal picture must therefore list their parts in the same order.
constexpr int kN = 40;

class PoolShortageTest : public PoolTest {
 protected:
  // run() makes fresh outputs, calls the routine and returns its result code
  // and all its outputs as bytes; `failed` is what a refusal leaves.
  void Sweep(const std::string& name, const std::function<Bytes()>& run, const Bytes& failed) {
    SCOPED_TRACE(name);
    ResetPool(kPoolSize);
    // Cleared just before the run, so that the peak read afterwards is this routine's own need.
    resetMemoryPeakUsage();
    const Bytes whole = run();
    const int peak = getMemoryPeakUsage();
    // If success and refusal looked alike, the sweep below could not tell them apart.
    ASSERT_NE(whole, failed) << "the routine must succeed with room";
    ASSERT_EQ(PoolUsed(), 0);
    std::vector<int> sizes;
    // Coarse steps from 1/40 of the peak to 1.2 times it, so that refusals at different
    // allocations are reached. A peak of 4000 gives 100, 200, up to 4800.
    for (int k = 1; k <= 48; ++k) sizes.push_back(peak * k / 40);
    // Steps of 4 bytes close to the peak, where a small change in size can decide whether the last
    // block fits.
    for (int d = -96; d <= 96; d += 4) sizes.push_back(peak + d);
    int wholes = 0, refusals = 0;
    for (int size : sizes) {
      // A small peak can make peak + d tiny or negative: 80 - 96 is -16, which ResetPool would
      // turn into a huge region size.
      if (size <= 64) continue;
      ResetPool(size);
      const Bytes got = run();
      if (got == whole) {
        ++wholes;
      } else {
        ASSERT_EQ(got, failed) << "pool of " << size << " bytes: a partial result";
        ++refusals;
      }
      ASSERT_EQ(PoolUsed(), 0) << "pool of " << size << " bytes: blocks kept";
    }
    // Both outcomes must occur, which shows that the sizes really straddled the point where the
    // routine starts to fit.
    EXPECT_GT(wholes, 0);
    EXPECT_GT(refusals, 0);
    // Leaves ample room for calls made outside Sweep, such as the direct freqScore call in
    // QualityScores.
    ResetPool(kPoolSize);
  }
};

template <typename T>
void Append(Bytes& b, const std::vector<T>& v) {
  // Copies the raw object bytes, so floats are later compared bit by bit, with no tolerance.
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  b.insert(b.end(), p, p + v.size() * sizeof(T));
}
void AppendInt(Bytes& b, int v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

TEST_F(PoolShortageTest, Quantisers) {
  const auto cap = Capture("fvc2002/DB3_B/101_1.pgm", 120, 120, kN, kN);
  ASSERT_FALSE(cap.empty());
  using QuantFn = int (*)(const int16_t*, uint32_t, uint32_t, uint32_t, uint8_t*, uint8_t*);
  const std::pair<const char*, QuantFn> entries[] = {
      {"plain", fingerQuantationAndSeg_test},
      {"plain self", fingerQuantationAndSeg_testself},
      {"compensated", fingerQuantationAndSegCC_test},
      {"compensated self", fingerQuantationAndSegCC_testself},
      {"watershed", fingerQuantationAndSeg},
      {"watershed compensated", fingerQuantationAndSegCC},
  };
  Bytes start_mask(kN * kN, 255);
  // A column of zeros makes the mask uneven, so a refusal that refilled it with 255 would be
  // noticed.
  for (int i = 0; i < kN; ++i) start_mask[i * kN + 3] = 0;
  for (const auto& [name, fn] : entries) {
    // The init-capture gives the lambda its own fn, as C++17 does not let a lambda capture a
    // structured binding by name.
    auto run = [&, fn = fn] {
      Bytes out(kN * kN, 42), mask = start_mask;
      const int rc = fn(cap.data(), kN, kN, 1, out.data(), mask.data());
      Bytes b;
      AppendInt(b, rc);
      Append(b, out);
      Append(b, mask);
      return b;
    };
    // A refusal returns -1 and leaves both planes alone, including the mask, which is input as
    // well as output.
    Bytes failed;
    AppendInt(failed, -1);
    Append(failed, Bytes(kN * kN, 42));
    Append(failed, start_mask);
    Sweep(name, run, failed);
  }
}

TEST_F(PoolShortageTest, SegmentersAndTheirHelpers) {
  const auto cap = Capture("fvc2002/DB3_B/103_4.pgm", 100, 100, kN, kN);
  ASSERT_FALSE(cap.empty());
  using SegFn = void (*)(const int16_t*, int32_t, int32_t, uint8_t*);
  const std::pair<const char*, SegFn> segs[] = {
      {"general", fingerBackgroundSegEx},       {"5771", fingerBackgroundSegEx5771},
      {"fixed threshold", fingerBackgroundSeg}, {"variance", fingerSegment},
      {"gradient 1", fingerWaterSegmentUseGrad1}, {"gradient", fingerWaterSegmentUseGrad},
  };
  // These functions return nothing, so a refusal shows only as a mask still full of 7.
  const Bytes untouched(kN * kN, 7);
  for (const auto& [name, fn] : segs) {
    auto run = [&, fn = fn] {
      Bytes mask = untouched;
      fn(cap.data(), kN, kN, mask.data());
      return mask;
    };
    Sweep(name, run, untouched);
  }
  std::vector<float> fcap(cap.begin(), cap.end());
  Sweep("gradient f32",
        [&] {
          Bytes mask = untouched;
          fingerWaterSegmentUseGradf(fcap.data(), kN, kN, mask.data());
          return mask;
        },
        untouched);

  // Adds column steps of 0, 30, 60 and 90 to give the cancellation something to remove. kN is a
  // multiple of 4, so i % 4 equals the column modulo 4. This comes after the gradient sweep, whose
  // closure reads the same fcap by reference.
  for (int i = 0; i < kN * kN; ++i) fcap[i] += (i % 4) * 30.0f;
  const std::vector<float> unset(kN * kN, -1.0f);
  Bytes unset_bytes;
  Append(unset_bytes, unset);
  Sweep("channel cancellation",
        [&] {
          std::vector<float> dst = unset;
          fpcancelChannelDifferent(fcap.data(), dst.data(), kN, kN, 4, 0);
          Bytes b;
          Append(b, dst);
          return b;
        },
        unset_bytes);

  // The ranges of mx0 and mn0 overlap between 400 and 600, so the maximum can lie below the
  // minimum at some pixels.
  const auto mx0 = pipeline_test::RandomPlane<int16_t>(kN * kN, 400, 1023, 1);
  const auto mn0 = pipeline_test::RandomPlane<int16_t>(kN * kN, 0, 600, 2);
  const auto e = pipeline_test::RandomPlane<int16_t>(kN * kN, 0, 1023, 3);
  Bytes stretch_failed(kN * kN, 42);
  Append(stretch_failed, mx0);
  Append(stretch_failed, mn0);
  Sweep("final stretch",
        [&] {
          // The routine gets both planes writable, so each run starts from new copies, and they
          // are part of the compared result.
          auto mx = mx0, mn = mn0;
          Bytes out(kN * kN, 42), mask(kN * kN, 255), b;
          nonMaxsupress(e.data(), mx.data(), mn.data(), out.data(), mask.data(), kN, kN, 3);
          b = out;
          Append(b, mx);
          Append(b, mn);
          return b;
        },
        stretch_failed);

  // A window with a clear direction; without room the SVD gives up and the
  // empty window's direction comes back.
  std::vector<float> gx(16 * 16, 3.0f), gy(16 * 16, 1.0f);
  // The full result must differ from this fallback: gx = 3, gy = 1 gives a line along (1, -3),
  // about (0.316, -0.949) up to sign.
  Bytes empty_dir(8);
  std::memcpy(empty_dir.data(), kEmptyWindowDir, 8);
  Sweep("main direction",
        [&] {
          // Left unset on purpose of the comparison: mainDir must write both values even when it
          // runs out of room, or the bytes would be indeterminate.
          float d[2];
          mainDir(gx.data(), gy.data(), 16, 16, 16, d);
          Bytes b(8);
          std::memcpy(b.data(), d, 8);
          return b;
        },
        empty_dir);
}

TEST_F(PoolShortageTest, QualityScores) {
  const auto w = pipeline_test::Window8("fvc2002/DB3_B/105_3.pgm", 110, 110, 64, 64);
  ASSERT_FALSE(w.empty());
  // The argument's type sets the byte count and layout, so the refusal value must have the score's
  // own type: int -1 for imgquality, float 0 for the other two.
  auto as_bytes = [](auto v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  Sweep("quality", [&] { return as_bytes(imgquality(w.data(), 64, 64)); }, as_bytes(-1));
  const auto w96 = pipeline_test::Window8("fvc2002/DB3_B/105_3.pgm", 110, 110, 96, 96);
  ASSERT_FALSE(w96.empty());
  Sweep("direction score", [&] { return as_bytes(dirScore(w96.data(), 96, 96, 1)); },
        as_bytes(0.0f));
  // A window whose inner bands hold more energy, so its score is not 0.
  const auto print = pipeline_test::Window8("fvc2002/DB3_B/101_1.pgm", 100, 100, 64, 64);
  ASSERT_FALSE(print.empty());
  // A true score of 0 would equal the refusal value and stop Sweep at its first check, so the
  // sweep is run only for a nonzero score.
  if (freqScore(print.data(), 64, 64, 1) != 0.0f) {
    Sweep("frequency score", [&] { return as_bytes(freqScore(print.data(), 64, 64, 1)); },
          as_bytes(0.0f));
  }
}

}  // namespace
