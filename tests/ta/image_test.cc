// Capture records and pixel statistics.
#include <math.h>
#include <string.h>

#include "ta_fixture.h"
#include "vx_image.h"

namespace {

using RecordTest = TaTest;

// The record is an 18-byte header followed by the frames at two bytes a pixel: 18 + 3 * 576 * 2 =
// 3474.
TEST_F(RecordTest, SensorDataRecordLayout) {
  vx_sensor_data_t* rec = vx_sensor_data_new(24, 24, 3);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(vx_sensor_data_size(rec), 3474u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(rec);
  EXPECT_EQ(b[0], 24);
  EXPECT_EQ(b[1], 24);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(b[3], 0);
  for (size_t i = 4; i < 3474; ++i) ASSERT_EQ(b[i], 0) << i;
  // Both pointers are taken as bytes, so the difference is a byte offset: frame 2 begins at 18 +
  // 2304 = 2322.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, 2)) - b, 18 + 2 * 576 * 2);
  // The last pixel of the last frame is the record's last two bytes.
  vx_sensor_data_frame(rec, 2)[575] = 0xBEEF;
  // Pixels are stored low byte first, so 0xBEEF ends the record as EF, BE.
  EXPECT_EQ(b[3472], 0xEF);
  EXPECT_EQ(b[3473], 0xBE);
  vx_sensor_data_free(&rec);
  EXPECT_EQ(rec, nullptr);
}

// The capacity is kept in one byte. 255 is the largest that fits, and 256 is refused instead of
// being stored as 0. Columns are not refused but cut: 260 becomes 4, and the size follows from
// that, (4 * 2 + 9) * 2 = 34 bytes. A caller that goes on using 260 would run past the record.
TEST_F(RecordTest, CapacityAboveAByteIsRefused) {
  EXPECT_EQ(vx_sensor_data_new(8, 8, 256), nullptr);
  EXPECT_EQ(vx_sensor_data_new(8, 8, uint32_t(-1)), nullptr);
  vx_sensor_data_t* rec = vx_sensor_data_new(8, 8, 255);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->max_count, 255);
  vx_sensor_data_free(&rec);
  // Geometry is stored as bytes and the size follows the stored bytes.
  rec = vx_sensor_data_new(256 + 4, 2, 1);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->cols, 4);
  EXPECT_EQ(vx_sensor_data_size(rec), (4u * 2 + 9) * 2);
  vx_sensor_data_free(&rec);
}

TEST_F(RecordTest, CloneCopiesTheWholeRecord) {
  vx_sensor_data_t* rec = vx_sensor_data_new(4, 3, 2);
  ASSERT_NE(rec, nullptr);
  rec->used_count = 2;
  vx_agc_set(rec->agc, 6, 0x1234);
  for (int i = 0; i < 12; ++i) vx_sensor_data_frame(rec, 1)[i] = uint16_t(i * 1000);
  vx_sensor_data_t* copy = vx_sensor_data_clone(rec);
  ASSERT_NE(copy, nullptr);
  // The comparison spans header, gain bytes and both frames, so used_count and the pixels set
  // above are covered as well.
  EXPECT_EQ(memcmp(copy, rec, vx_sensor_data_size(rec)), 0);
  EXPECT_EQ(vx_agc_get(copy->agc, 6), 0x1234);
  // An AGC value takes two bytes, low byte first, so index 6 lies at bytes 12 and 13, and 0x1234
  // puts 0x34 at 12.
  EXPECT_EQ(rec->agc[12], 0x34);
  vx_sensor_data_free(&copy);
  vx_sensor_data_free(&rec);
  // A record without frames is copied into one with room for one.
  rec = vx_sensor_data_new(4, 3, 0);
  copy = vx_sensor_data_clone(rec);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->max_count, 0);
  vx_sensor_data_free(&copy);
  vx_sensor_data_free(&rec);
  EXPECT_EQ(vx_sensor_data_clone(nullptr), nullptr);
}

TEST_F(RecordTest, NavigationCapacityComesFromTheConfiguration) {
  vx_nav_data_t* nav = vx_nav_data_new(48, 48);
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->capacity, 100);
  EXPECT_EQ(nav->count, 0);
  // Navigation pixels take one byte each behind a 4-byte header: 2304 * 100 + 4 = 230404 bytes,
  // with frame 1 at 2308.
  EXPECT_EQ(vx_nav_data_size(nav), 48u * 48 * 100 + 4);
  EXPECT_EQ(vx_nav_data_frame(nav, 1) - reinterpret_cast<uint8_t*>(nav), 4 + 2304);
  vx_nav_data_free(&nav);
  uint8_t c[VX_CONFIG_SIZE] = {};
  // Byte 406 carries the frame capacity. It counts for records made after the sync, which is why a
  // new one is created below.
  c[406] = 200;
  vx_wr_le32(c + 411, 2);
  ASSERT_EQ(vx_config_sync(c), 0);
  nav = vx_nav_data_new(48, 48);
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->capacity, 200);
  // Writes the last byte of the record, 4 + 199 * 2304 + 2303 = 460803 in a size of 460804, so an
  // allocation still sized for 100 frames would be overrun.
  vx_nav_data_frame(nav, 199)[2303] = 1;
  vx_nav_data_free(&nav);
}

// The header has 6 bytes, which with 10 * 5 pixels makes 56. The area is stored low byte first at
// bytes 2 and 3.
TEST_F(RecordTest, ImageRecordAndClone) {
  vx_image_t* img = vx_image_new(10, 5);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(vx_image_size(img), 56u);
  vx_image_set_area(img, 0x0203);
  img->coverage = 44;
  img->quality = 90;
  vx_image_pixels(img)[49] = 0x77;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(img);
  EXPECT_EQ(b[2], 0x03);
  EXPECT_EQ(b[3], 0x02);
  vx_image_t* copy = vx_image_clone(img);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(vx_image_area(copy), 0x0203);
  EXPECT_EQ(copy->quality, 90);
  // Coverage is the exception in the clone: area, quality and pixels are carried over, but this
  // field is 0 in the copy. Code that needs it must take it from the source.
  EXPECT_EQ(copy->coverage, 0);
  EXPECT_EQ(vx_image_pixels(copy)[49], 0x77);
  vx_image_free(&copy);
  vx_image_free(&img);
}

// Both a null argument and a pointer that holds null are accepted. Freeing img twice works because
// the first call sets it to null; a second pointer to the same record would not be cleared.
TEST_F(RecordTest, FreeingNothingDoesNothing) {
  vx_image_free(nullptr);
  vx_image_t* none = nullptr;
  vx_image_free(&none);
  vx_sensor_data_free(nullptr);
  vx_nav_data_free(nullptr);
  vx_image_t* img = vx_image_new(2, 2);
  vx_image_free(&img);
  vx_image_free(&img);
  EXPECT_EQ(img, nullptr);
}

TEST_F(RecordTest, ConstructorsReportNoMemory) {
  ASSERT_TRUE(vx_log_ring_init());
  // The failure is picked by size, 24 * 24 + 6 = 582 bytes, the image record itself, so requests
  // of other sizes still succeed. The hook is taken out before the log is parsed.
  teehost::set_malloc_failure([](size_t n) { return n == 24 * 24 + 6; });
  EXPECT_EQ(vx_image_new(24, 24), nullptr);
  teehost::set_malloc_failure(nullptr);
  const vx_log_context& c = g_ta_log_context;
  auto log = parse_ring(c.base, size_t(c.size - c.free));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().text.find("'Out of memory'."), std::string::npos);
}

// ---- statistics ------------------------------------------------------------

struct Stats {
  // The fields stand in the order of result words 1 to 6, which hist() relies on when it fills
  // them by position.
  uint16_t min, max, mid, ptp, avg, below;
};
// Word 0 goes in as the number of values to drop at each end and must come back unchanged. The
// other words start at 9, so a result left unwritten would show up. Values are used unshifted.
Stats hist(const std::vector<uint8_t>& v, uint16_t trim, uint8_t split) {
  uint16_t s[7] = {trim, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(vx_util_image_histogram(v.data(), uint32_t(v.size()), s, 0, split), 0);
  EXPECT_EQ(s[0], trim);
  return {s[1], s[2], s[3], s[4], s[5], s[6]};
}

TEST(HistogramTest, IdenticalValues) {
  const std::vector<uint8_t> v(100, 77);
  Stats s = hist(v, 0, 255);
  EXPECT_EQ(s.min, 77);
  EXPECT_EQ(s.max, 77);
  EXPECT_EQ(s.mid, 77);
  EXPECT_EQ(s.avg, 77);
  EXPECT_EQ(s.ptp, 0);
  EXPECT_EQ(s.below, 0);
  // below counts values strictly under the split: with 77s throughout, a split of 78 takes in all
  // of them and 77 none.
  EXPECT_EQ(hist(v, 0, 78).below, 100);
  EXPECT_EQ(hist(v, 0, 77).below, 0);
}

TEST(HistogramTest, TrimmedEndsNoLongerCount) {
  // 64 zeros, 64 values of 255, and 100, 120, 140, 160 ten times each.
  std::vector<uint8_t> v(64, 0);
  v.insert(v.end(), 64, 255);
  for (uint8_t x : {100, 120, 140, 160}) v.insert(v.end(), 10, x);
  // Dropping 64 values at each end removes the zeros and the 255s and leaves 40. Their average is
  // 5200 / 40 = 130. below is a percentage of what remains, not a count: 20 of the 40 are under
  // 130, giving 50.
  Stats s = hist(v, 64, 130);
  EXPECT_EQ(s.min, 100);
  EXPECT_EQ(s.max, 160);
  EXPECT_EQ(s.mid, 130);
  EXPECT_EQ(s.ptp, 60);
  EXPECT_EQ(s.avg, 130);
  EXPECT_EQ(s.below, 50);
  // A trim that ends inside a bin keeps the rest of that bin.
  s = hist(v, 60, 255);
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, 255);
  // A trim of 60 leaves four zeros and four 255s around the 40 middle values: (1020 + 5200) / 48 =
  // 129.58, cut to 129.
  EXPECT_EQ(s.avg, uint16_t((4u * 255 * 1 + 10u * (100 + 120 + 140 + 160)) / 48));
}

// A shift of 2 brings the four values to 255, 128, 64 and 1, which add up to 448 and average 112.
TEST(HistogramTest, ShiftedSixteenBitValuesAndNothingLeft) {
  const uint16_t v[4] = {0x3FF, 0x200, 0x100, 0x004};
  uint16_t s[7] = {0};
  vx_util_image_histogram(v, 4, s, 2, 255);
  EXPECT_EQ(s[1], 1);
  EXPECT_EQ(s[2], 255);
  EXPECT_EQ(s[5], (1 + 64 + 128 + 255) / 4);
  // Every value in bin 0 with a shift of 32 or more.
  vx_util_image_histogram(v, 4, s, 40, 255);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], 0);
  // Trimming away everything leaves every statistic inside the bins.
  s[0] = 10;
  // Dropping ten from each end of four values leaves nothing to divide by, so the average and the
  // percentage need a path of their own.
  vx_util_image_histogram(v, 4, s, 2, 128);
  for (int i = 1; i < 6; ++i) EXPECT_LE(s[i], 255) << i;
  EXPECT_EQ(s[6], 0);
}

// The last argument chooses the order, 1 for ascending and 0 for descending. A single value is
// answered with -1, so callers must not read that result as a failed sort of real data.
TEST(MathTest, BubbleSort) {
  float up[3] = {3, 1, 2};
  EXPECT_EQ(cv_util_bubble_sort(up, 3, 1), 0);
  EXPECT_EQ(up[0], 1);
  EXPECT_EQ(up[1], 2);
  EXPECT_EQ(up[2], 3);
  float down[3] = {3, 1, 2};
  EXPECT_EQ(cv_util_bubble_sort(down, 3, 0), 0);
  EXPECT_EQ(down[0], 3);
  EXPECT_EQ(down[1], 2);
  EXPECT_EQ(down[2], 1);
  float one[1] = {5};
  EXPECT_EQ(cv_util_bubble_sort(one, 1, 1), -1);
}

TEST(MathTest, MinMaxAndAverage) {
  const uint16_t v[5] = {40000, 7, 65535, 300, 8};
  uint16_t lo = 1, hi = 1, avg = 1;
  // The values reach 65535, so a comparison through a signed 16-bit type would give the wrong
  // ends.
  EXPECT_EQ(cv_util_math_min_max(v, 5, &lo, &hi), 0);
  EXPECT_EQ(lo, 7);
  EXPECT_EQ(hi, 65535);
  EXPECT_EQ(cv_util_math_min_max(v + 3, 1, &lo, &hi), 0);
  EXPECT_EQ(lo, 300);
  EXPECT_EQ(hi, 300);
  // Without input both outputs are set to 0, replacing the 300 from the call before.
  // cv_util_math_avg behaves differently below: it returns the same -22 but leaves its output at
  // 9.
  EXPECT_EQ(cv_util_math_min_max(v, 0, &lo, &hi), -22);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
  EXPECT_EQ(cv_util_math_min_max(nullptr, 5, &lo, &hi), -22);
  EXPECT_EQ(cv_util_math_avg(v, 5, &avg), 0);
  // The sum is 105850, more than 16 bits hold, so it has to be built in a wider type before the
  // division gives 21170.
  EXPECT_EQ(avg, (40000 + 7 + 65535 + 300 + 8) / 5);
  avg = 9;
  EXPECT_EQ(cv_util_math_avg(v, 0, &avg), -22);
  EXPECT_EQ(avg, 9);
  EXPECT_EQ(cv_util_math_avg(v, 5, nullptr), -22);
}

}  // namespace
