// Bad-point detection: the pixel test and block score on synthetic frames,
// the flood fill, and the whole test against a scripted driver whose frames
// are scrambled as a chip sends them.
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "fp_engine_state.h"
#include "fp_memory.h"
#include "sensorhost/codec.h"
#include "ta_fixture.h"
#include "vx_badpoint.h"
#include "vx_image.h"
#include "vx_tables.h"

namespace {

using Frame = std::vector<uint16_t>;

// A responsive frame pair: A - B = 50 everywhere except at the listed
// pixels, which do not respond (A = B).
struct Pair {
  Frame a, b;
};
Pair pairWith(int cols, int rows, const std::vector<std::pair<int, int>>& dead) {
  Pair p{Frame(size_t(cols) * rows), Frame(size_t(cols) * rows)};
  for (int i = 0; i < cols * rows; ++i) {
    p.b[i] = uint16_t(300 + (i * 7) % 40);
    p.a[i] = uint16_t(p.b[i] + 50);
  }
  for (auto [x, y] : dead) p.a[size_t(y) * cols + x] = p.b[size_t(y) * cols + x];
  return p;
}
std::vector<std::pair<int, int>> block(int x0, int y0, int w, int h) {
  std::vector<std::pair<int, int>> v;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) v.push_back({x, y});
  return v;
}

// The scripted driver: each call takes the next answer; a frame answer
// fills the record with that frame, scrambled for the device's module id.
struct Answer {
  int code;
  Frame frame;
};
std::deque<Answer> g_answers;
std::vector<int> g_kinds;

int scriptedTestImage(int kind, vx_sensor_data_t* rec, int count, uint32_t*) {
  g_kinds.push_back(kind);
  if (g_answers.empty() || count != 1) return VX_ERROR_INTERNAL;
  Answer a = g_answers.front();
  g_answers.pop_front();
  if (a.code < 0) return a.code;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, 0));
  memcpy(bytes, a.frame.data(), a.frame.size() * 2);
  sensorhost::scramble(bytes, a.frame.size() * 2, g_device->module_id);
  rec->used_count = 1;
  return 0;
}

class BadpointTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    fp_memory_reset();
    engine_state_reset();
    region_.assign(0x100000 / 4, 0);
    ASSERT_EQ(finger_meminit(region_.data(), 0x100000), 0);
    g_answers.clear();
    g_kinds.clear();
  }
  void TearDown() override {
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
    g_pBadpoints = nullptr;
    g_badpoints_size = 0;
    TaTest::TearDown();
  }
  // Binds the record as a family init would, with a map for its size.
  void device(uint16_t device_id, uint16_t module_id, int cols, int rows) {
    m_fingerprint_device = fingerprint_device{};
    m_fingerprint_device.device_id = device_id;
    m_fingerprint_device.module_id = module_id;
    m_fingerprint_device.cols = uint8_t(cols);
    m_fingerprint_device.rows = uint8_t(rows);
    m_fingerprint_device.ops.get_test_image = scriptedTestImage;
    g_device = &m_fingerprint_device;
    map_.assign(size_t(cols) * rows, 0);
    g_pBadpoints = map_.data();
    g_badpoints_size = uint32_t(map_.size());
  }

  std::vector<uint32_t> region_;
  std::vector<uint8_t> map_;
};

// Clusters and their scores by family; corner-touching pixels are one region.
TEST_F(BadpointTest, ClustersScoreByFamily) {
  const std::vector<std::pair<int, int>> diagonal = {{20, 10}, {21, 11}, {22, 12}, {23, 13}};
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> dead;
    int blocks_5721, blocks_5771;
  };
  const Case cases[] = {
      {"4 pixels", block(10, 10, 2, 2), 1, 1},
      {"9 pixels", block(10, 10, 3, 3), 1, 2},
      {"15 pixels", block(10, 10, 5, 3), 1, 10},
      {"3 pixels", block(10, 10, 3, 1), 0, 0},
      {"4 touching at corners", diagonal, 1, 1},
      {"two 9-pixel regions", [] {
         auto v = block(8, 8, 3, 3);
         auto w = block(25, 14, 3, 3);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }(), 2, 4},
      {"none", {}, 0, 0},
  };
  const int cols = 40, rows = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pair p = pairWith(cols, rows, c.dead);
    const int n = int(c.dead.size());
    for (uint16_t family : {uint16_t(0x5721), uint16_t(0x5731), uint16_t(0x5771), uint16_t(0x5773)}) {
      SCOPED_TRACE(testing::Message() << std::hex << family);
      device(family, 0x5731, cols, rows);
      const int want = (family == 0x5721 || family == 0x5731) ? c.blocks_5721 : c.blocks_5771;
      EXPECT_EQ(ic_badpoint_lens_calc_diff_v2(p.a.data(), p.b.data(), cols, rows), want * 256 + n);
      for (int i = 0; i < cols * rows; ++i) {
        bool dead = false;
        for (auto [x, y] : c.dead) dead = dead || (y * cols + x == i);
        ASSERT_EQ(map_[i], dead ? 0xFF : 0) << "pixel " << i;
      }
    }
    // Without a device the 577x rules hold.
    g_device = nullptr;
    EXPECT_EQ(ic_badpoint_calc_diff(p.a.data(), p.b.data(), cols, rows), c.blocks_5771 * 256 + n);
  }
}

// Identical frames: every pixel of the area is bad (0 <= 0.2 x 0); the
// count and the score take the first 200, the map marks all of them.
TEST_F(BadpointTest, IdenticalFramesMarkTheWholeArea) {
  const int cols = 40, rows = 30;
  const Pair p = pairWith(cols, rows, {});
  for (auto [family, blocks] : {std::pair{uint16_t(0x5721), 1}, std::pair{uint16_t(0x5771), 10}}) {
    device(family, 0x5731, cols, rows);
    EXPECT_EQ(ic_badpoint_lens_calc_diff_v2(p.b.data(), p.b.data(), cols, rows), blocks * 256 + 200);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const bool inside = x >= 5 && x <= cols - 6 && y >= 5 && y <= rows - 6;
        ASSERT_EQ(map_[size_t(y) * cols + x], inside ? 0xFF : 0) << x << "," << y;
      }
    }
  }
  // A map made for another size is left alone.
  device(0x5721, 0x5731, cols, rows);
  g_badpoints_size = uint32_t(cols * rows - 1);
  EXPECT_EQ(ic_badpoint_lens_calc_diff_v2(p.b.data(), p.b.data(), cols, rows), 256 + 200);
  EXPECT_EQ(map_, std::vector<uint8_t>(map_.size(), 0));
}

// Frames of 10 rows or 10 columns have nothing inside the border.
TEST_F(BadpointTest, NarrowFramesExamineNothing) {
  for (auto [cols, rows] : {std::pair{10, 30}, std::pair{30, 10}, std::pair{11, 11}}) {
    SCOPED_TRACE(testing::Message() << cols << "x" << rows);
    device(0x5721, 0x5731, cols, rows);
    const Frame f(size_t(cols) * rows, 100);
    const int want = cols == 11 ? 1 : 0;  // 11 x 11 leaves one pixel
    EXPECT_EQ(ic_badpoint_lens_calc_diff_v2(f.data(), f.data(), cols, rows), want);
  }
}

TEST_F(BadpointTest, FloodFillCoversLargeRegionsWithoutRecursion) {
  const int side = 255;
  std::vector<uint8_t> mask(size_t(side) * side, 255);
  mask[0] = 0;
  floodfill8(mask.data(), side, side, 128, 200, 7);
  EXPECT_EQ(mask[0], 0);
  for (size_t i = 1; i < mask.size(); ++i) ASSERT_EQ(mask[i], 7) << i;
  // A serpentine path one pixel wide (about 32,000 pixels deep for a
  // recursive fill), its turns joined only at corners.
  std::vector<uint8_t> snake(size_t(side) * side, 0);
  size_t path = 0;
  auto set = [&](int x, int y) {
    snake[size_t(y) * side + x] = 255;
    ++path;
  };
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side - 1; ++x) set(y % 4 == 0 ? x : x + 1, y);
    if (y + 1 < side) set(y % 4 == 0 ? side - 1 : 0, y + 1);
  }
  floodfill8(snake.data(), side, side, 0, 0, 9);
  EXPECT_EQ(size_t(std::count(snake.begin(), snake.end(), 9)), path);
  EXPECT_EQ(std::count(snake.begin(), snake.end(), 255), 0);
  // Nothing happens outside, off a 255 pixel, or for the value 255.
  std::vector<uint8_t> small(16, 255);
  floodfill8(small.data(), 4, 4, 4, 0, 1);
  floodfill8(small.data(), 4, 4, -1, 0, 1);
  floodfill8(small.data(), 4, 4, 0, 0, 255);
  EXPECT_EQ(small, std::vector<uint8_t>(16, 255));
  EXPECT_EQ(FindBadBlock(nullptr, nullptr, 4, 4, 0), 0);
}

// The whole test: image 2 then image 3 from the driver, descrambled; the
// driver's retry answer on image 3 starts again from image 2, three times.
TEST_F(BadpointTest, TestImagesFromTheDriver) {
  const int cols = 32, rows = 24;
  const Pair p = pairWith(cols, rows, block(12, 9, 3, 3));
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    int result;
    std::vector<int> kinds;
  };
  const Case cases[] = {
      {"healthy answers", {{0, p.a}, {0, p.b}}, 256 + 9, {2, 3}},
      {"retry twice", {{0, p.a}, {-108, {}}, {0, p.a}, {-108, {}}, {0, p.a}, {0, p.b}}, 256 + 9,
       {2, 3, 2, 3, 2, 3}},
      {"retry three times", {{0, p.a}, {-108, {}}, {0, p.a}, {-108, {}}, {0, p.a}, {-108, {}}},
       -108, {2, 3, 2, 3, 2, 3}},
      {"image 2 fails", {{-5, {}}}, -5, {2}},
      {"image 3 fails", {{0, p.a}, {-103, {}}}, -103, {2, 3}},
      {"retry on image 2 is a failure", {{-108, {}}}, -108, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint16_t module : {uint16_t(0x5731), uint16_t(0x5721)}) {
      device(0x5731, module, cols, rows);
      g_answers.assign(c.answers.begin(), c.answers.end());
      g_kinds.clear();
      int32_t size = 1000000;
      std::vector<uint8_t> dump(size_t(size), 0xAB);
      EXPECT_EQ(ic_get_badpoint_lens(dump.data(), &size), c.result);
      EXPECT_EQ(g_kinds, c.kinds);
      if (c.result >= 0) {
        EXPECT_EQ(size, 0);  // no dump without the configuration asking
        EXPECT_EQ(map_[size_t(10) * cols + 13], 0xFF);
      }
    }
  }
  g_device = nullptr;
  EXPECT_EQ(ic_get_badpoint_lens(nullptr, nullptr), VX_ERROR_NO_DEVICE);
}

TEST_F(BadpointTest, DumpOfBothRecords) {
  const int cols = 32, rows = 24, npix = cols * rows;
  const size_t record = size_t(npix + 9) * 2;
  const Pair p = pairWith(cols, rows, block(12, 9, 2, 2));
  std::vector<uint8_t> cfg(VX_CONFIG_SIZE, 0);
  cfg[415] = 1;  // debug.dump_data
  ASSERT_EQ(vx_config_sync(cfg.data()), 0);
  for (int32_t room : {int32_t(2 * record), int32_t(2 * record - 1)}) {
    SCOPED_TRACE(room);
    device(0x5721, 0x5731, cols, rows);
    g_answers = {{0, p.a}, {0, p.b}};
    std::vector<uint8_t> dump(2 * record + 8, 0xAB);
    int32_t size = room;
    EXPECT_EQ(ic_get_badpoint_lens(dump.data(), &size), 256 + 4);
#if FP_FACTORY
    const bool full = room == int32_t(2 * record);
#else
    const bool full = false;  // raw records leave the TA only in the factory build
#endif
    if (full) {
      ASSERT_EQ(size, int32_t(2 * record));
      for (int k = 0; k < 2; ++k) {
        const uint8_t* r = dump.data() + k * record;
        EXPECT_EQ(r[0], cols);
        EXPECT_EQ(r[1], rows);
        EXPECT_EQ(r[2], 1);
        const Frame& want = k == 0 ? p.a : p.b;  // descrambled
        EXPECT_EQ(memcmp(r + 18, want.data(), size_t(npix) * 2), 0);
      }
      EXPECT_EQ(dump[2 * record], 0xAB);
    } else {
      EXPECT_EQ(size, 0);
      EXPECT_EQ(dump, std::vector<uint8_t>(2 * record + 8, 0xAB));
    }
  }
}

TEST_F(BadpointTest, MemoryShortagesGiveMinus12) {
  const int cols = 32, rows = 24;
  const Pair p = pairWith(cols, rows, block(12, 9, 2, 2));
  device(0x5721, 0x5731, cols, rows);
  for (int fail_at = 0; fail_at < 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    g_answers = {{0, p.a}, {0, p.b}};
    int calls = 0;
    teehost::set_malloc_failure([&](size_t) { return calls++ == fail_at; });
    int32_t size = 0;
    const int r = ic_get_badpoint_lens(nullptr, &size);
    teehost::set_malloc_failure(nullptr);
    if (fail_at < calls) {
      EXPECT_EQ(r, VX_ERROR_NO_MEMORY);
    } else {
      EXPECT_EQ(r, 256 + 4);
    }
  }
}

}  // namespace
