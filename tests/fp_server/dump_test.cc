// Image dumps into trusted storage: bitmap and text writers in a factory
// build; nothing at all otherwise.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "tfp_file.h"
#include "tfp_utils.h"

namespace {

using Dumps = fp_server_test::StorageAndLog;

// A 96 x 96 ramp: pixel (r, c) = r + c.
std::vector<uint8_t> ramp96() {
  std::vector<uint8_t> p(96 * 96);
  for (int r = 0; r < 96; ++r)
    for (int c = 0; c < 96; ++c) p[size_t(r * 96 + c)] = uint8_t(r + c);
  return p;
}

#if defined(FP_FACTORY)

// The bitmap header of a 96 x 96 image, written out field by field.
std::vector<uint8_t> header96() {
  std::vector<uint8_t> h = {
      'B', 'M',                // signature
      0x36, 0x28, 0x00, 0x00,  // file size 10294
      0x00, 0x00, 0x00, 0x00,  // reserved
      0x36, 0x04, 0x00, 0x00,  // pixels at 1078
      0x28, 0x00, 0x00, 0x00,  // information header of 40 bytes
      0x60, 0x00, 0x00, 0x00,  // width 96
      0x60, 0x00, 0x00, 0x00,  // height 96
      0x01, 0x00,              // one plane
      0x08, 0x00,              // 8 bits per pixel
  };
  h.resize(54, 0);  // compression, image size, resolutions, colour counts
  for (int i = 0; i < 256; ++i) {
    h.push_back(uint8_t(i));
    h.push_back(uint8_t(i));
    h.push_back(uint8_t(i));
    h.push_back(0);
  }
  return h;
}

TEST_F(Dumps, GrayBitmapOfA96x96Ramp) {
  ASSERT_EQ(tfp_file_mkdir("tessmark"), 0);
  const std::vector<uint8_t> px = ramp96();
  ASSERT_EQ(fp_SaveGrayBitmap("tessmark/img.bmp", px.data(), 96, 96), 0);
  const std::string f = file("tessmark/img.bmp");
  ASSERT_EQ(f.size(), 10294u);
  const std::vector<uint8_t> h = header96();
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 1078), h);
  // Rows bottom-up: the file's first row is the image's last.
  for (int i = 0; i < 96; ++i) {
    const int r = 95 - i;
    ASSERT_EQ(f.compare(1078 + size_t(i) * 96, 96,
                        reinterpret_cast<const char*>(px.data()) + r * 96, 96), 0) << "row " << r;
  }
  EXPECT_EQ(log_text(),
            "SaveImage path = tessmark/img.bmp\nSaveImage 144, fd = 1\nSaveImage 193\nSaveImage 202");
}

TEST_F(Dumps, TwelveBitFramesKeepTheirHighEightBits) {
  // Three 12-bit levels in little-endian words and one padding pixel.
  const uint8_t px[] = {0xFF, 0x0F, 0x10, 0x00, 0x34, 0x0A, 0x00, 0x00};
  ASSERT_EQ(fp_SaveGrayBmpFile("d12.bmp", px, 1, 3, 12), 0);
  const std::string f = file("d12.bmp");
  ASSERT_EQ(f.size(), 1078u + 4u);  // one row of 3 padded to 4
  EXPECT_EQ(uint8_t(f[18]), 4);     // width (3 + 3) & 0xFC
  EXPECT_EQ(uint8_t(f[22]), 4);     // height (1 + 3) & 0xFC
  EXPECT_EQ(uint8_t(f[1078]), 0xFF);  // 0x0FFF
  EXPECT_EQ(uint8_t(f[1079]), 0x01);  // 0x0010
  EXPECT_EQ(uint8_t(f[1080]), 0xA3);  // 0x0A34
  EXPECT_EQ(uint8_t(f[1081]), 0x00);  // padding
  EXPECT_EQ(fp_SaveGrayBmpFile("d8.bmp", px, 2, 4, 8), 0);  // 8-bit pass through
  EXPECT_EQ(file("d8.bmp").substr(1078), std::string(reinterpret_cast<const char*>(px) + 4, 4) +
                                             std::string(reinterpret_cast<const char*>(px), 4));
  EXPECT_EQ(fp_SaveGrayBmpFile("d10.bmp", px, 1, 3, 10), -1);
  EXPECT_EQ(file("d10.bmp"), "<none>");
}

TEST_F(Dumps, ADumpReplacesTheWholeFileAndRefusesTooManyPixels) {
  const std::vector<uint8_t> px = ramp96();
  ASSERT_EQ(fp_SaveGrayBitmap("img.bmp", px.data(), 96, 96), 0);
  ASSERT_EQ(fp_SaveGrayBitmap("img.bmp", px.data(), 4, 4), 0);
  EXPECT_EQ(file("img.bmp").size(), 1078u + 16u);  // no tail of the longer dump

  std::vector<uint8_t> big(2 * 16385, 0);
  struct {
    int row, colume, bits;
  } refused[] = {{1, 16385, 8}, {1, 16385, 12}, {129, 128, 12}, {0, 96, 8}, {96, -1, 12}};
  for (const auto& c : refused) {
    EXPECT_EQ(fp_SaveGrayBmpFile("big.bmp", big.data(), c.row, c.colume, c.bits), -1)
        << c.row << " x " << c.colume;
  }
  EXPECT_EQ(fp_SaveGrayBitmap("big.bmp", big.data(), 128, 129), -1);
  EXPECT_EQ(fp_SaveGrayBitmap("big.bmp", nullptr, 96, 96), -1);
  EXPECT_EQ(file("big.bmp"), "<none>");
  EXPECT_EQ(fp_SaveGrayBmpFile("max.bmp", big.data(), 128, 128, 12), 0);  // 16384 is fine
  // A failing write reports the dump as failed and leaves no half file.
  teehost::StorageFaults f;
  f.fail_write = 1;
  teehost::set_storage_faults(f);
  EXPECT_EQ(fp_SaveGrayBitmap("img.bmp", px.data(), 96, 96), -1);
  EXPECT_EQ(file("img.bmp").size(), 1078u + 16u);
}

TEST_F(Dumps, CsvTextOfEightAndTwelveBitValues) {
  const uint8_t px8[] = {1, 22, 255, 0, 7, 100};
  EXPECT_EQ(fp_SaveCsvFile("a.csv", px8, 2, 3, 8), 36);
  EXPECT_EQ(file("a.csv"), "   1,  22, 255, \r\n   0,   7, 100, \r\n");
  const uint8_t px12[] = {0xFF, 0xFF, 0x10, 0x00, 0x00, 0x01, 0x05, 0x00};
  EXPECT_EQ(fp_SaveCsvFile("b.csv", px12, 2, 2, 12), 24);
  EXPECT_EQ(file("b.csv"), "4095,  16 \r\n 256,   5 \r\n");
  ASSERT_EQ(fp_SaveCsvFile("b.csv", px8, 1, 1, 8), 8);  // replaces the longer text
  EXPECT_EQ(file("b.csv"), "   1, \r\n");
  EXPECT_EQ(fp_SaveCsvFile("c.csv", px8, 2, 3, 16), 0);  // other widths write an empty text
  EXPECT_EQ(file("c.csv"), "");
  EXPECT_EQ(fp_SaveCsvFile("missing/c.csv", px8, 2, 3, 8), -1);
}

TEST_F(Dumps, CsvTextIsCutAt64000Bytes) {
  // 128 x 128 values of 5 characters, rows of 643: 99 whole rows, then 68
  // values of the 100th.
  std::vector<uint8_t> px(128 * 128, 9);
  EXPECT_EQ(fp_SaveCsvFile("big.csv", px.data(), 128, 128, 8), 99 * 643 + 68 * 5);
  const std::string f = file("big.csv");
  EXPECT_EQ(f.size(), size_t(99 * 643 + 68 * 5));
  EXPECT_EQ(f.substr(f.size() - 10), "   9,   9,");
}

#else

TEST_F(Dumps, AreNotBuiltOutsideTheFactory) {
  const std::vector<uint8_t> px = ramp96();
  EXPECT_EQ(fp_SaveGrayBitmap("img.bmp", px.data(), 96, 96), -1);
  EXPECT_EQ(fp_SaveGrayBmpFile("img.bmp", px.data(), 96, 96, 8), -1);
  EXPECT_EQ(fp_SaveCsvFile("img.csv", px.data(), 96, 96, 8), -1);
  EXPECT_EQ(file("img.bmp"), "<none>");
  EXPECT_EQ(file("img.csv"), "<none>");
  EXPECT_EQ(log_text(), "");
}

#endif

}  // namespace
