// Frame measures and the own finger test of the second TA.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tfp_log.h"
#include "tfp_measure.h"

namespace {

// Feeds made-up sensor frames to the measures and checks results at the edges of their thresholds.
// Most frames are built as 16-bit words and turned into bytes by le_frame, while the reference
// plane is passed directly as signed words. The Measures fixture points the global log_buff at its
// own buffer, and some tests read the log to learn what the return value hides, such as counts or
// the path taken. Those tests clear the log before the call they look at, since earlier messages
// would otherwise match.
constexpr int kPixels = 96 * 96;

std::vector<uint8_t> le_frame(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b(words.size() * 2);
  memcpy(b.data(), words.data(), b.size());  // the host is little-endian, as the frames
  return b;
}

class Measures : public ::testing::Test {
 protected:
  void SetUp() override {
    tfp_log_reset();
    log.assign(TFP_LOG_BUFF_SIZE, 0);
    log_buff = log.data();
  }
  void TearDown() override { tfp_log_reset(); }
  std::string log_text() const { return log.data(); }
  std::vector<char> log;
};

// The cases show two stages. The means, in units of 16, can decide alone: a frame mean of 49 is no
// finger, and a plane 16 above the frame is one. Otherwise pixels whose plane value exceeds the
// frame are counted, and the count needed depends on the flag and the number of rows.
TEST_F(Measures, OwnFingerTestEdges) {
  struct Case {
    const char* what;
    int rows;
    int frame_word;    // every frame word
    int plane_word;    // every plane word ...
    int raised;        // ... except this many pixels of the right part ...
    int raised_word;   // ... which hold this
    int flag;
    GR_MOVE_FLAG want;
    // Whether the log must show the counting stage; this tells a decision by means from one by
    // count when both give the same flag.
    bool counted;
  };
  // Raised pixels lie 300 above the frame, beyond the 256 that does not count on the right. 3000
  // of them lift the plane mean by about 97, or 6 units of 16, too little for the first stage to
  // decide. The 64-row case is refused only after its pixels have been counted, so its log line is
  // expected.
  const Case cases[] = {
      {"frame mean 49", 96, 49 * 16, 4000, 0, 0, 1, GR_NOT_FINGER, false},
      {"plane mean 16 above", 96, 50 * 16, 66 * 16, 0, 0, 1, GR_IS_FINGER, false},
      {"plane mean 15 above", 96, 50 * 16, 65 * 16, 0, 0, 1, GR_NOT_FINGER, true},
      {"count 3000, flag 1", 96, 1000, 1000, 3000, 1300, 1, GR_NOT_FINGER, true},
      {"count 3001, flag 1", 96, 1000, 1000, 3001, 1300, 1, GR_IS_FINGER, true},
      {"count 2501, flag 0", 96, 1000, 1000, 2501, 1300, 0, GR_IS_FINGER, true},
      {"count 2000, 80 rows, flag 0", 80, 1000, 1000, 2000, 1300, 0, GR_NOT_FINGER, true},
      {"count 2001, 80 rows, flag 0", 80, 1000, 1000, 2001, 1300, 0, GR_IS_FINGER, true},
      {"count 2501, 80 rows, flag 1", 80, 1000, 1000, 2501, 1300, 1, GR_IS_FINGER, true},
      {"difference of 256 on the right", 96, 1000, 1000, 4000, 1256, 1, GR_NOT_FINGER, true},
      {"64 rows", 64, 1000, 1000, 4000, 1300, 1, GR_MOVE_BAD_PARAM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(log.data(), 0, log.size());
    const int n = c.rows * 96;
    std::vector<int16_t> plane(size_t(n), int16_t(c.plane_word));
    int placed = 0;
    // Filling starts at column 24 because the left quarter has another threshold. At 72 pixels a
    // row, 3001 pixels take 41 full rows and 49 pixels of the next.
    for (int r = 0; r < c.rows && placed < c.raised; ++r)
      for (int col = 24; col < 96 && placed < c.raised; ++col, ++placed)
        plane[size_t(r * 96 + col)] = int16_t(c.raised_word);
    const std::vector<uint8_t> frame = le_frame(std::vector<uint16_t>(size_t(n), uint16_t(c.frame_word)));
    EXPECT_EQ(tfp_is_finger(plane.data(), frame.data(), c.rows, 96, c.flag), c.want);
    EXPECT_EQ(log_text().find("tfp_is_finger isFingerDown") != std::string::npos, c.counted) << log_text();
  }
  // The left quarter counts differences above 192.
  std::vector<int16_t> plane(kPixels, 1000);
  // A difference of 193 would not count on the right. Here all 96 * 24 = 2304 pixels count, which
  // is still too few for a finger.
  for (int r = 0; r < 96; ++r)
    for (int col = 0; col < 24; ++col) plane[size_t(r * 96 + col)] = 1193;
  memset(log.data(), 0, log.size());
  const std::vector<uint8_t> frame = le_frame(std::vector<uint16_t>(kPixels, 1000));
  EXPECT_EQ(tfp_is_finger(plane.data(), frame.data(), 96, 96, 0), GR_NOT_FINGER);
  EXPECT_NE(log_text().find("tfp_is_finger isFingerDown = 0, count = 2304"), std::string::npos) << log_text();
  EXPECT_EQ(tfp_is_finger(nullptr, frame.data(), 96, 96, 0), GR_MOVE_BAD_PARAM);
  EXPECT_EQ(tfp_is_finger(plane.data(), nullptr, 96, 96, 0), GR_MOVE_BAD_PARAM);
}

// White and black pixels are added up: a sum of 500 still answers 0, and from 501 on the sum
// itself is returned.
TEST_F(Measures, BadPixels) {
  struct Case {
    int white, black, other_white, other_black;
    int want;
  };
  // other_*: words just inside the good range (0xFCF, 0xA1).
  const Case cases[] = {{250, 250, 0, 0, 0}, {250, 251, 0, 0, 501}, {0, 0, 600, 600, 0},
                        {501, 0, 0, 0, 501}, {0, 700, 0, 0, 700}};
  for (const Case& c : cases) {
    std::vector<uint16_t> w(kPixels, 0x800);
    size_t i = 0;
    // Alternates 0xFD0 and 0xFF0, so the lowest white value is covered; the black words below
    // alternate 0 and 0xA0, the highest black value.
    for (int k = 0; k < c.white; ++k) w[i++] = uint16_t(0xFD0 + (k & 1) * 0x20);
    for (int k = 0; k < c.black; ++k) w[i++] = uint16_t((k & 1) * 0xA0);
    for (int k = 0; k < c.other_white; ++k) w[i++] = 0xFCF;
    for (int k = 0; k < c.other_black; ++k) w[i++] = 0xA1;
    EXPECT_EQ(checkBadPixel(le_frame(w).data()), c.want) << c.white << " " << c.black;
  }
  EXPECT_EQ(checkBadPixel(nullptr), -1);
  memset(log.data(), 0, log.size());
  std::vector<uint16_t> w(kPixels, 0x800);
  // One pixel of each kind gives a result of 0, so only the log can show the separate counts.
  w[0] = 0xFFF;
  w[1] = 0;
  checkBadPixel(le_frame(w).data());
  EXPECT_NE(log_text().find("checkBadPixel WhiteBadNum = [1], BlackBadNum = [1]"), std::string::npos);
}

TEST_F(Measures, CoverageAgainstThePlane) {
  std::vector<int16_t> plane(kPixels, 2000);
  std::vector<uint16_t> w(kPixels, 1999);
  EXPECT_EQ(tfp_calc_cover(le_frame(w).data(), plane.data()), 100);
  // Coverage is 100 minus 200 times the share of pixels above the plane. Half of them, 4608 of
  // 9216, gives 100 - 100 = 0, and all of them give -100.
  for (int i = 0; i < 4608; ++i) w[size_t(i)] = 2001;
  EXPECT_EQ(tfp_calc_cover(le_frame(w).data(), plane.data()), 0);
  for (int i = 4608; i < kPixels; ++i) w[size_t(i)] = 2001;
  EXPECT_EQ(tfp_calc_cover(le_frame(w).data(), plane.data()), -100);
  // Words are read as signed: 0x8000 and above lie below any plane.
  std::fill(w.begin(), w.end(), uint16_t(0x9000));
  EXPECT_EQ(tfp_calc_cover(le_frame(w).data(), plane.data()), 100);
  // Equal is not above; 47 pixels above: 100 - 9400 / 9216 = 99.
  std::fill(w.begin(), w.end(), uint16_t(2000));
  for (int i = 0; i < 47; ++i) w[size_t(i)] = 2001;
  EXPECT_EQ(tfp_calc_cover(le_frame(w).data(), plane.data()), 99);
}

TEST_F(Measures, MeanAndDifference) {
  std::vector<uint16_t> a(kPixels, 0x123), b(kPixels, 0x123);
  EXPECT_EQ(imageDvalue(le_frame(a).data(), le_frame(b).data(), 2 * kPixels), 0);
  // The words lie 3 above and 3 below 0x123 in turn. Both means are equal, so the result of 3
  // shows that opposite differences do not cancel out.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint16_t(i & 1 ? 0x126 : 0x120);
  EXPECT_EQ(imageDvalue(le_frame(a).data(), le_frame(b).data(), 2 * kPixels), 3);
  // Levels are the low 12 bits.
  std::vector<uint16_t> high(kPixels, 0xF123);
  EXPECT_EQ(imageDvalue(le_frame(a).data(), le_frame(high).data(), 2 * kPixels), 0);
  EXPECT_EQ(computeImgMeanVar(le_frame(high).data(), 2 * kPixels), 0x123);
  // Integer mean: (0x120 + 0x126) / 2 over the pairs.
  EXPECT_EQ(computeImgMeanVar(le_frame(b).data(), 2 * kPixels), 0x123);
  // The mean is cut to an integer: 61 / 3 gives 20. With a length of 5 the odd byte is ignored,
  // and (10 + 20) / 2 gives 15.
  std::vector<uint16_t> three = {10, 20, 31};
  EXPECT_EQ(computeImgMeanVar(le_frame(three).data(), 6), 20);
  EXPECT_EQ(computeImgMeanVar(le_frame(three).data(), 5), 15);  // two pixels
  // Mended: fewer than two bytes answer 0 instead of dividing by zero.
  EXPECT_EQ(computeImgMeanVar(le_frame(three).data(), 1), 0);
  EXPECT_EQ(computeImgMeanVar(le_frame(three).data(), 0), 0);
  EXPECT_EQ(imageDvalue(le_frame(a).data(), le_frame(b).data(), 1), 0);
  EXPECT_EQ(imageDvalue(le_frame(a).data(), le_frame(b).data(), 0), 0);
}

TEST_F(Measures, ByteOrder) {
  const uint8_t src[6] = {0x01, 0x23, 0x0F, 0xFF, 0xAB, 0xCD};
  uint8_t dst[6] = {};
  // The last two arguments multiply to the number of 16-bit words, here 3, and not to bytes.
  EXPECT_EQ(convertBe2LeBit16(dst, src, 1, 3), 0);
  const uint8_t want[6] = {0x23, 0x01, 0xFF, 0x0F, 0xCD, 0xAB};
  EXPECT_EQ(memcmp(dst, want, 6), 0);
  EXPECT_EQ(convertBe2LeBit16(nullptr, src, 1, 3), 130);
  EXPECT_EQ(convertBe2LeBit16(dst, nullptr, 1, 3), 130);
}

TEST_F(Measures, HelpersWithoutCaller) {
  std::vector<uint8_t> buf(4000, 0xFF);
  EXPECT_EQ(isImageEmpty(buf.data(), 4000), -1);
  // Clears 1999 separate bytes, one short of the change; the byte cleared afterwards is the 2000th
  // and turns the answer from -1 to 0. The zeros need not be adjacent.
  for (int i = 0; i < 1999; ++i) buf[size_t(i) * 2] = 0;
  EXPECT_EQ(isImageEmpty(buf.data(), 4000), -1);
  buf[3999] = 0;
  EXPECT_EQ(isImageEmpty(buf.data(), 4000), 0);

  std::vector<uint8_t> frame(2 * kPixels, 0);
  for (int run = 0; run < 3; ++run)
    for (int i = 0; i < 112; ++i) frame[size_t(2576 + run * 2688 + i)] = 200;
  // The three runs start at 2576, 5264 and 7952, each 112 bytes long. This byte directly follows
  // the first run and would raise the result if it were read.
  frame[2576 + 112] = 255;  // outside the runs
  // 336 bytes of 200 sum to 67200; divided by 16 and then by 21 that is 200, the mean of the runs,
  // which fits a byte.
  EXPECT_EQ(computeImgSpecValue(frame.data()), uint8_t(336 * 200 / 16 / 21));

  std::vector<uint16_t> t = {1, 2, 3, 4, 5, 6};  // 3 wide, 2 high
  // Works in place: rows {1, 2, 3} and {4, 5, 6} become {1, 4}, {2, 5} and {3, 6}, so width and
  // height change roles for the caller.
  transposeImageBit16(t.data(), 3, 2);
  EXPECT_EQ(t, (std::vector<uint16_t>{1, 4, 2, 5, 3, 6}));
  // Holds the full 97 * 96 = 9312 words. The 9 at index 1 would move to index 96 if the image were
  // transposed, which makes a refusal visible.
  std::vector<uint16_t> big(kPixels + 96, 7);
  big[1] = 9;
  transposeImageBit16(big.data(), 97, 96);  // too large: left alone
  EXPECT_EQ(big[1], 9);
}

}  // namespace
