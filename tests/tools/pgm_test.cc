// Tests of the tools' image reader and window syntax.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fp_pgm.h"

namespace {

using fp_tools::GreyImage;
using fp_tools::ImageWindowArg;

// Copies by the string's own length, so pixel bytes pass through unchanged and no terminator is
// added.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PgmTest, ParsesBinaryGreyOnly) {
  // A PGM header gives the width first, this table the rows first: "3 2" is expected as rows 2,
  // cols 3.
  struct Case {
    std::string text;
    bool ok;
    int rows, cols;
  };
  // No pixel is zero: a "\x00" would end the literal early when the string is built from it.
  const std::string px6 = "\x01\x02\x03\x04\x05\x06";
  const Case cases[] = {
      {"P5\n3 2\n255\n" + px6, true, 2, 3},
      {"P5 3 2 255 " + px6 + "extra", true, 2, 3},           // bytes after the pixels ignored
      {"P5\n# made by hand\n3 2\n# max\n255\n" + px6, true, 2, 3},
      {"P5\n3 2\n255\n" + px6.substr(0, 5), false, 0, 0},   // one pixel short
      {"P2\n3 2\n255\n" + px6, false, 0, 0},                // plain text form
      {"P5\n3 2\n65535\n" + px6 + px6, false, 0, 0},        // 16-bit samples
      {"P5\n0 2\n255\n", false, 0, 0},
      {"P5\n3 2\n255", false, 0, 0},                        // no separator before pixels
      {"P5\n99999 2\n255\n", false, 0, 0},                  // side beyond the limit
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A new image for each row, so pixels left by an earlier parse can't make a later one pass.
    GreyImage im;
    const std::vector<uint8_t> b = Bytes(c.text);
    EXPECT_EQ(fp_tools::parsePgm(b.data(), b.size(), &im), c.ok) << c.text;
    // Sizes and pixels are compared just for accepted text; the zeros in the refused rows are
    // fillers.
    if (c.ok) {
      EXPECT_EQ(im.rows, c.rows);
      EXPECT_EQ(im.cols, c.cols);
      EXPECT_EQ(im.pixels, Bytes(px6));
    }
  }
}

TEST(PgmTest, ImageWindowArgsAndWindows) {
  struct Case {
    std::string text;
    bool ok;
    ImageWindowArg where;
  };
  const Case cases[] = {
      {"a.pgm", true, {"a.pgm", false, 0, 0, 0, 0}},
      {"a.pgm@1,2,3,4", true, {"a.pgm", true, 1, 2, 3, 4}},
      {"x@y.pgm@0,0,96,96", true, {"x@y.pgm", true, 0, 0, 96, 96}},
      {"a.pgm@1,2,3", false, {}},
      {"a.pgm@1,2,3,0", false, {}},
      {"a.pgm@-1,2,3,4", false, {}},
      {"a.pgm@1,2,3,4,5", false, {}},
      {"@1,2,3,4", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    ImageWindowArg s;
    EXPECT_EQ(fp_tools::parseImageWindow(c.text, &s), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s.path, c.where.path);
    EXPECT_EQ(s.window, c.where.window);
    EXPECT_EQ(s.top, c.where.top);
    EXPECT_EQ(s.left, c.where.left);
    EXPECT_EQ(s.rows, c.where.rows);
    EXPECT_EQ(s.cols, c.where.cols);
  }

  GreyImage im;
  im.rows = 3;
  im.cols = 4;
  // Each pixel holds its own index, row * 4 + column, so a cut-out shows where it came from.
  for (int i = 0; i < 12; ++i) im.pixels.push_back(static_cast<uint8_t>(i));
  GreyImage w;
  // Top 1, left 2, two by two: row 1 gives 4 + 2 = 6 and 7, row 2 gives 8 + 2 = 10 and 11.
  ASSERT_TRUE(fp_tools::cutWindow(im, 1, 2, 2, 2, &w));
  EXPECT_EQ(w.pixels, (std::vector<uint8_t>{6, 7, 10, 11}));
  EXPECT_FALSE(fp_tools::cutWindow(im, 2, 0, 2, 1, &w));  // one row past the bottom
  // Columns 3 and 4 are asked for, but the last one is 3. A window that sticks out is refused, not
  // trimmed.
  EXPECT_FALSE(fp_tools::cutWindow(im, 0, 3, 1, 2, &w));
}

}  // namespace
