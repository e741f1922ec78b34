// Feature extraction front end on real fingerprint windows: repeatability,
// the record it fills, the pool it uses, its behaviour under shifts and
// rotations of the finger, and the edge cases of its inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extract_support.h"
#include "fp_extract.h"
#include "fp_object.h"
#include "pool_fixture.h"

using namespace extract_test;

namespace {

// One extraction's outcome, copied out of the pool.
struct Outcome {
  int area = 0;
  int kpt_count = 0;
  std::vector<fpKeypoint> kpts;
  std::vector<uint8_t> bin;
  std::vector<uint8_t> raw;
};

Outcome Extract(const std::vector<uint8_t>& pixels, int rows, int cols) {
  fpImage* img = PoolImage(pixels, rows, cols);
  fpFeature* f = PoolFeature();
  Outcome o;
  o.area = _getFeature(img, f);
  o.kpt_count = f->kpt_count;
  o.kpts.assign(f->kpts, f->kpts + FP_MAX_KEYPOINTS);
  if (f->bin_image != nullptr) {
    const uint8_t* b = f->bin_image->data;
    const uint8_t* r = f->raw_image->data;
    o.bin.assign(b, b + rows * cols);
    o.raw.assign(r, r + rows * cols);
  }
  FreeFeature(f);
  releaseImage(&img);
  return o;
}

bool SameRecord(const Outcome& a, const Outcome& b) {
  return a.area == b.area && a.kpt_count == b.kpt_count && a.bin == b.bin && a.raw == b.raw &&
         std::memcmp(a.kpts.data(), b.kpts.data(), a.kpts.size() * sizeof(fpKeypoint)) == 0;
}

uint64_t Digest(const Outcome& o) {
  uint64_t h = Fnv1a(&o.area, sizeof o.area);
  h = Fnv1a(&o.kpt_count, sizeof o.kpt_count, h);
  h = Fnv1a(o.kpts.data(), o.kpts.size() * sizeof(fpKeypoint), h);
  return Fnv1a(o.bin.data(), o.bin.size(), h);
}

struct WindowCase {
  const char* file;
  int top, left, rows, cols;
  int quan_num;  // descriptor median groups the pipeline sets for the size
};

// Windows of the capacitive set at sensor sizes of both median groupings.
constexpr WindowCase kWindows[] = {
    {"DB3_B/101_1.pgm", 60, 100, 96, 96, 1},
    {"DB3_B/101_1.pgm", 100, 100, 96, 96, 1},
    {"DB3_B/105_3.pgm", 90, 110, 128, 72, 1},
    {"DB3_B/108_2.pgm", 80, 90, 112, 112, 1},
    {"DB3_B/103_4.pgm", 120, 120, 64, 64, 2},
};

std::vector<uint8_t> Cut(const WindowCase& w) {
  g_quan_num = w.quan_num;
  return SensorWindow(LoadPicture(w.file), w.top, w.left, w.rows, w.cols);
}

class ExtractTest : public PoolTest {};

TEST_F(ExtractTest, RepeatsBitForBitInTheSamePoolAndInAFreshOne) {
  for (const WindowCase& w : kWindows) {
    SCOPED_TRACE(w.file);
    const auto pixels = Cut(w);
    ASSERT_FALSE(pixels.empty());
    const Outcome first = Extract(pixels, w.rows, w.cols);
    const Outcome second = Extract(pixels, w.rows, w.cols);
    EXPECT_TRUE(SameRecord(first, second));
    finger_memdestroy();
    ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
    const Outcome fresh = Extract(pixels, w.rows, w.cols);
    EXPECT_TRUE(SameRecord(first, fresh));
  }
}

// Computed once from these windows and reviewed; a change of any bit of a
// feature record, its ridge image or the area shows here.
TEST_F(ExtractTest, GoldenRecords) {
  constexpr uint64_t kGolden[] = {0x45e34ac9c30b8910, 0x4a1f1f94870f66b8, 0xa1632a0b5ef7a527,
                                  0x56331daa54d7b323, 0x2a070b12d4d24341};
  for (size_t i = 0; i < std::size(kWindows); ++i) {
    const auto pixels = Cut(kWindows[i]);
    ASSERT_FALSE(pixels.empty());
    const Outcome o = Extract(pixels, kWindows[i].rows, kWindows[i].cols);
    EXPECT_EQ(Digest(o), kGolden[i]) << "window " << i << std::hex << " digest 0x" << Digest(o);
  }
}

TEST_F(ExtractTest, FillsTheRecordWithinItsBounds) {
  for (const WindowCase& w : kWindows) {
    SCOPED_TRACE(w.file);
    const auto pixels = Cut(w);
    ASSERT_FALSE(pixels.empty());
    const Outcome o = Extract(pixels, w.rows, w.cols);
    // A print filling the window gives a good number of keypoints, never
    // more than the record holds.
    EXPECT_GE(o.kpt_count, 40);
    EXPECT_LE(o.kpt_count, FP_MAX_KEYPOINTS);
    int background = 0;
    for (uint8_t v : o.bin) {
      EXPECT_TRUE(v == 0 || v == 255 || v == FP_BACKGROUND_VALUE);
      background += v == FP_BACKGROUND_VALUE;
    }
    EXPECT_EQ(o.area, w.rows * w.cols - background);
    EXPECT_EQ(o.raw, pixels);
    for (int i = 0; i < o.kpt_count; ++i) {
      const fpKeypoint& k = o.kpts[i];
      EXPECT_GE(k.x, 5);
      EXPECT_GE(k.y, 5);
      EXPECT_LE(k.x, w.cols - 5);
      EXPECT_LE(k.y, w.rows - 5);
      EXPECT_GE(k.orientation, 0);
      EXPECT_LE(k.orientation, 359);
      const uint8_t under = o.bin[k.y * w.cols + k.x];
      EXPECT_NE(under, FP_BACKGROUND_VALUE);
      EXPECT_EQ(k.ridge, under == 255 ? 1 : 0);
      for (uint8_t b : k.reserved) EXPECT_EQ(b, 0);
    }
  }
}

// Pool use of one extraction, from the sizes of the blocks it holds at its
// peak. Every block costs a 28-byte header and its size rounded up to 4.
int Block(int bytes) { return 28 + ((bytes + 3) & ~3); }

// Held by the front end while the extractor runs: four temporary images and
// the structuring element.
int FrontEnd(int n) { return 4 * (Block(static_cast<int>(sizeof(fpImage))) + Block(n)) + Block(25); }

// Held by the extractor throughout: the image and its blurred copy, the
// pyramid block and the twelve gradient planes.
int Planes(int n) { return 2 * Block(4 * n) + Block(44 * (n + (n >> 2))) + 12 * Block(4 * n); }

// Peak while octave 0 is searched: its 24-byte-per-pixel histogram buffer.
int OctaveStage(int n) { return Planes(n) + Block(24 * n); }

// Peak while gradient descriptors are computed: both descriptor buffers and
// the work buffer of eight sample arrays for the widest window plus 1960
// bytes.
int DescriptorStage(int n, int radius) {
  const int side = 2 * radius + 1;
  const int arrays = ((side * side + 3) & ~3) * 32;
  return Planes(n) + Block(128000) + Block(80000) + Block(arrays + 1960);
}

TEST_F(ExtractTest, PoolPeakFollowsTheBlocksItHolds) {
  struct Case {
    std::vector<uint8_t> pixels;
    int rows, cols;
    int expected;
  };
  const int n = 96 * 96;
  std::vector<Case> cases;
  // A blank capture has no keypoints: the octave search is the peak.
  cases.push_back({std::vector<uint8_t>(n, 0), 96, 96, FrontEnd(n) + OctaveStage(n)});
  // The first real window's widest descriptor window has radius 25, which
  // makes the descriptor stage the peak.
  cases.push_back({Cut(kWindows[0]), 96, 96, FrontEnd(n) + DescriptorStage(n, 25)});
  ASSERT_FALSE(cases.back().pixels.empty());
  ASSERT_GT(DescriptorStage(n, 25), OctaveStage(n));
  for (const Case& c : cases) {
    fpImage* img = PoolImage(c.pixels, c.rows, c.cols);
    fpFeature* f = PoolFeature();
    ASSERT_GE(_getFeature(img, f), 0);  // makes the feature's own images
    const int before = usedBytes();
    resetMemoryPeakUsage();
    ASSERT_GE(_getFeature(img, f), 0);
    EXPECT_EQ(getMemoryPeakUsage() - before, c.expected);
    EXPECT_EQ(usedBytes(), before);  // everything given back
    FreeFeature(f);
    releaseImage(&img);
  }
}

// Keypoints of a window and of the same print moved by an even number of
// pixels: away from the edges, where the blur sees the same pixels, they
// come out at the moved positions with nearly the same codes.
TEST_F(ExtractTest, EvenShiftMovesInteriorKeypoints) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  const int n = 96, dy = 2, dx = 4, margin = 20;
  for (int top : {60, 100, 140}) {
    const Outcome a = Extract(SensorWindow(pic, top, 100, n, n), n, n);
    const Outcome s = Extract(SensorWindow(pic, top + dy, 100 + dx, n, n), n, n);
    int interior = 0, partnered = 0, close = 0;
    for (int i = 0; i < a.kpt_count; ++i) {
      const fpKeypoint& k = a.kpts[i];
      if (k.x < margin || k.y < margin || k.x > n - margin || k.y > n - margin) continue;
      ++interior;
      int best = 1000;
      for (int j = 0; j < s.kpt_count; ++j) {
        const fpKeypoint& q = s.kpts[j];
        if (q.x + dx == k.x && q.y + dy == k.y && std::abs(q.orientation - k.orientation) <= 1) {
          best = std::min(best, Hamming(q.code, k.code, 16) + Hamming(q.band_code, k.band_code, 10));
        }
      }
      partnered += best < 1000;
      close += best <= 8;
    }
    ASSERT_GE(interior, 20) << top;
    EXPECT_GE(partnered * 10, interior * 9) << top;
    EXPECT_GE(close * 10, interior * 8) << top;
  }
}

// A square window turned by 90 degrees counter-clockwise: keypoint (x, y)
// reappears at (y, n - 1 - x) with its orientation 90 degrees larger (angles
// count towards the top of the image).
TEST_F(ExtractTest, QuarterTurnTurnsInteriorKeypoints) {
  const Picture pic = LoadPicture("DB3_B/101_1.pgm");
  ASSERT_FALSE(pic.empty());
  const int n = 96, margin = 20;
  for (int top : {60, 100, 140}) {
    const auto w = SensorWindow(pic, top, 100, n, n);
    const Outcome a = Extract(w, n, n);
    const Outcome r = Extract(RotateCcw(w, n), n, n);
    int interior = 0, turned = 0;
    for (int i = 0; i < a.kpt_count; ++i) {
      const fpKeypoint& k = a.kpts[i];
      if (k.x < margin || k.y < margin || k.x > n - margin || k.y > n - margin) continue;
      ++interior;
      const int ex = k.y, ey = n - 1 - k.x;
      for (int j = 0; j < r.kpt_count; ++j) {
        const fpKeypoint& q = r.kpts[j];
        const int turn = ((q.orientation - k.orientation - 90) % 360 + 540) % 360 - 180;
        if (std::abs(q.x - ex) <= 1 && std::abs(q.y - ey) <= 1 && std::abs(turn) <= 3) {
          ++turned;
          break;
        }
      }
    }
    ASSERT_GE(interior, 20) << top;
    EXPECT_GE(turned * 10, interior * 8) << top;
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the front end.

TEST_F(ExtractTest, DotLatticeFillsTheListAndTheRecord) {
  // Bright dots every 6 pixels: blobs at the pyramid's scales with no
  // preferred direction, so each gives several oriented candidates; the
  // list fills up, and after sorting and pruning the record takes its 250.
  const int n = 96;
  std::vector<uint8_t> dots(n * n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const float dy = static_cast<float>((y + 3) % 6 - 3), dx = static_cast<float>((x + 3) % 6 - 3);
      dots[y * n + x] = static_cast<uint8_t>(60.0f + 140.0f * std::exp(-(dx * dx + dy * dy) / 4.5f));
    }
  }
  fpImage* img = PoolImage(dots, n, n);
  fpFeature* f = PoolFeature();
  EXPECT_EQ(_getFeature(img, f), n * n);
  EXPECT_EQ(f->kpt_count, FP_MAX_KEYPOINTS);
  FreeFeature(f);
  releaseImage(&img);
}

TEST_F(ExtractTest, DarkCaptureIsAllBackground) {
  // Nothing reaches grey level 11: the mask is empty, the ridge image is the
  // background value everywhere, and no keypoint is found, yet the patch
  // codes of the grid are written (all zero: 122 is no ridge).
  const int rows = 96, cols = 96;
  fpImage* img = PoolImage(std::vector<uint8_t>(rows * cols, 10), rows, cols);
  fpFeature* f = PoolFeature();
  for (fpKeypoint& k : f->kpts) std::memset(k.patch_code, 0xFF, sizeof k.patch_code);
  EXPECT_EQ(_getFeature(img, f), 0);
  EXPECT_EQ(f->kpt_count, 0);
  for (int i = 0; i < rows * cols; ++i) ASSERT_EQ(f->bin_image->data[i], FP_BACKGROUND_VALUE);
  const int cells = patchGridCells(rows, cols);
  EXPECT_EQ(cells, 144);
  for (int k = 0; k < FP_MAX_KEYPOINTS; ++k) {
    const uint8_t expect = k < cells ? 0x00 : 0xFF;
    for (uint8_t b : f->kpts[k].patch_code) ASSERT_EQ(b, expect) << k;
  }
  FreeFeature(f);
  releaseImage(&img);
}

// A print that covers only part of the sensor: the pipeline hands the
// uncovered part in as 0. It becomes background, keeps no keypoint, and the
// area counts the covered part only (the mask's closing takes a few pixels
// of the covered part along the edge).
TEST_F(ExtractTest, UncoveredPartHasNoKeypoints) {
  auto pixels = Cut(kWindows[0]);
  ASSERT_FALSE(pixels.empty());
  const int rows = 96, cols = 96, uncovered = 36;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < uncovered; ++x) pixels[y * cols + x] = 0;
  }
  const Outcome o = Extract(pixels, rows, cols);
  EXPECT_GT(o.kpt_count, 20);
  EXPECT_LE(o.area, rows * (cols - uncovered));
  EXPECT_GE(o.area, rows * (cols - uncovered - 8));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < uncovered; ++x) ASSERT_EQ(o.bin[y * cols + x], FP_BACKGROUND_VALUE);
  }
  for (int i = 0; i < o.kpt_count; ++i) {
    EXPECT_GE(o.kpts[i].x, uncovered) << i;
    EXPECT_NE(o.bin[o.kpts[i].y * cols + o.kpts[i].x], FP_BACKGROUND_VALUE) << i;
  }
}

TEST_F(ExtractTest, UniformCaptureHasNoKeypoints) {
  fpImage* img = PoolImage(std::vector<uint8_t>(96 * 96, 200), 96, 96);
  fpFeature* f = PoolFeature();
  EXPECT_EQ(_getFeature(img, f), 96 * 96);
  EXPECT_EQ(f->kpt_count, 0);
  FreeFeature(f);
  releaseImage(&img);
}

TEST_F(ExtractTest, KeepsImageRecordsOfTheRightSizeAndRemakesOthers) {
  const auto pixels = Cut(kWindows[0]);
  ASSERT_FALSE(pixels.empty());
  fpImage* img = PoolImage(pixels, 96, 96);
  fpFeature* f = PoolFeature();
  f->bin_image = createImage(96, 96, 1, 8);
  f->raw_image = createImage(64, 64, 1, 8);  // another sensor's size
  fpImage* kept = f->bin_image;
  std::memset(kept->data, 7, 96 * 96);
  ASSERT_GT(_getFeature(img, f), 0);
  EXPECT_EQ(f->bin_image.get(), kept);
  EXPECT_NE(kept->data[0], 7);
  ASSERT_EQ(f->raw_image->height, 96);
  ASSERT_EQ(f->raw_image->width, 96);
  EXPECT_EQ(std::memcmp(f->raw_image->data, pixels.data(), pixels.size()), 0);
  FreeFeature(f);
  releaseImage(&img);
}

TEST_F(ExtractTest, RefusesSizesItCannotTake) {
  struct Size {
    int rows, cols;
  };
  // Odd sides, sides over 255, and grids of more than 250 cells (120 x 120
  // has 16 x 16).
  constexpr Size kRefused[] = {{95, 96}, {96, 95}, {256, 64}, {64, 256}, {120, 120}, {0, 96}};
  constexpr Size kTaken[] = {{112, 112}, {128, 72}, {72, 128}, {254, 16}, {16, 16}, {8, 8}, {2, 2}};
  const auto pixels = Cut(kWindows[0]);
  ASSERT_FALSE(pixels.empty());
  fpFeature* f = PoolFeature();
  fpImage* good = PoolImage(pixels, 96, 96);
  for (const Size& s : kRefused) {
    ASSERT_GT(_getFeature(good, f), 0);
    ASSERT_GT(f->kpt_count, 0);
    fpImage* img = createImage(s.rows, s.cols, 1, 8);
    if (img == nullptr) continue;
    const int before = usedBytes();
    EXPECT_EQ(_getFeature(img, f), -1) << s.rows << "x" << s.cols;
    EXPECT_EQ(f->kpt_count, 0);  // never the previous capture's keypoints
    EXPECT_EQ(usedBytes(), before);
    releaseImage(&img);
  }
  for (const Size& s : kTaken) {
    EXPECT_TRUE(extractSizeSupported(s.rows, s.cols)) << s.rows << "x" << s.cols;
    fpImage* img = createImage(s.rows, s.cols, 1, 8);
    for (int i = 0; i < s.rows * s.cols; ++i) img->data[i] = static_cast<uint8_t>((i * 37) % 251);
    EXPECT_GE(_getFeature(img, f), 0) << s.rows << "x" << s.cols;
    EXPECT_LE(f->kpt_count, FP_MAX_KEYPOINTS);
    releaseImage(&img);
  }
  // Not one channel of eight bits, or no pixels.
  fpImage* wide = createImage(96, 96, 1, 16);
  EXPECT_EQ(_getFeature(wide, f), -1);
  releaseImage(&wide);
  EXPECT_EQ(_getFeature(nullptr, f), -1);
  EXPECT_EQ(_getFeature(good, nullptr), -1);
  FreeFeature(f);
  releaseImage(&good);
}

TEST_F(ExtractTest, GridCodesOnlyWithFifteenRowsAndColumns) {
  struct Case {
    int rows, cols, cells;
  };
  constexpr Case kCases[] = {{14, 96, 0}, {96, 14, 0}, {16, 16, 1}, {22, 30, 2 * 3}, {96, 96, 144},
                             {112, 112, 196}, {128, 72, 153}};
  for (const Case& c : kCases) {
    EXPECT_EQ(patchGridCells(c.rows, c.cols), c.cells) << c.rows << "x" << c.cols;
    fpImage* img = createImage(c.rows, c.cols, 1, 8);
    std::memset(img->data, 255, static_cast<size_t>(c.rows * c.cols));
    fpFeature* f = PoolFeature();
    for (fpKeypoint& k : f->kpts) std::memset(k.patch_code, 0xA5, sizeof k.patch_code);
    ASSERT_GE(_getFeature(img, f), 0);
    for (int k = 0; k < FP_MAX_KEYPOINTS; ++k) {
      const bool written = f->kpts[k].patch_code[0] != 0xA5;
      ASSERT_EQ(written, k < c.cells) << c.rows << "x" << c.cols << " cell " << k;
    }
    FreeFeature(f);
    releaseImage(&img);
  }
}

// A pool too small for one extraction ends it with -1 and no keypoints and
// gives back every block, at whatever allocation it runs out; a pool just
// large enough serves it.
TEST_F(ExtractTest, PoolShortageFailsCleanly) {
  const auto pixels = Cut(kWindows[0]);
  ASSERT_FALSE(pixels.empty());
  const int n = 96 * 96;
  // What a pool set up like the framework's needs for the record, the input
  // image and one extraction into fresh image records.
  fpImage* img = PoolImage(pixels, 96, 96);
  fpFeature* f = PoolFeature();
  const int before = usedBytes();
  resetMemoryPeakUsage();
  ASSERT_GT(_getFeature(img, f), 0);
  const int needed = getMemoryPeakUsage() + 28;  // and the trailing free block's header
  ASSERT_EQ(usedBytes(), before + 2 * (Block(sizeof(fpImage)) + Block(n)));
  FreeFeature(f);
  releaseImage(&img);
  finger_memdestroy();

  // Short by a little (the last descriptor work buffer) up to most of the
  // planes (the pyramid block, the gradient planes, the image planes).
  for (int shortage : {64, 90000, 200000, 300000, 500000, 900000, 1200000, 1300000, 0}) {
    SCOPED_TRACE(shortage);
    const int size = needed - shortage;
    std::vector<uint32_t> small(static_cast<size_t>(size) / 4 + 1);
    ASSERT_EQ(finger_meminit(small.data(), size), 0);
    img = PoolImage(pixels, 96, 96);
    f = PoolFeature();
    ASSERT_NE(f, nullptr);
    f->kpt_count = 99;
    const int start = usedBytes();
    const int result = _getFeature(img, f);
    // The feature's own two images may stay; nothing else does.
    int kept = 0;
    if (f->bin_image != nullptr) kept += Block(sizeof(fpImage)) + Block(n);
    if (f->raw_image != nullptr) kept += Block(sizeof(fpImage)) + Block(n);
    EXPECT_EQ(usedBytes(), start + kept);
    if (shortage == 0) {
      EXPECT_GT(result, 0);
      EXPECT_GT(f->kpt_count, 0);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(f->kpt_count, 0);
    }
    FreeFeature(f);
    releaseImage(&img);
    finger_memdestroy();
  }
  ASSERT_EQ(finger_meminit(region_.data(), kPoolSize), 0);
}

// The ridge threshold is the median of the enhanced image over the mask; an
// empty mask gives threshold 0, so every pixel above 0 is a ridge.
TEST_F(ExtractTest, RidgeThresholdIsTheMedianOnTheMask) {
  const auto pixels = Cut(kWindows[0]);
  ASSERT_FALSE(pixels.empty());
  const int n = 96 * 96;
  fpImage* img = PoolImage(pixels, 96, 96);
  fpImage* out = createImage(96, 96, 1, 8);
  std::vector<uint8_t> full(n, 255), empty(n, 0);
  ASSERT_EQ(threshImageHist(img, out, full.data()), 1);
  int ridges_full = 0;
  for (int i = 0; i < n; ++i) ridges_full += out->data[i] == 255;
  ASSERT_EQ(threshImageHist(img, out, empty.data()), 1);
  int ridges_empty = 0, zeros = 0;
  for (int i = 0; i < n; ++i) {
    ridges_empty += out->data[i] == 255;
    zeros += out->data[i] == 0;
  }
  EXPECT_LE(ridges_full, n / 2);  // above the median: at most half
  EXPECT_GT(ridges_full, n * 4 / 10);
  EXPECT_EQ(ridges_empty + zeros, n);
  EXPECT_GT(ridges_empty, ridges_full);
  releaseImage(&out);
  releaseImage(&img);
}

TEST_F(ExtractTest, IsTheTemplateObjectsExtractionMethod) {
  fpObject* object = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
  init_fpObject(object);
  EXPECT_EQ(object->methods.extract.get(), &_getFeature);
  _tempDestroy(object);
  finger_free(object);
}

}  // namespace
