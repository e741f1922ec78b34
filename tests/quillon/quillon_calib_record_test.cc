// Calibration record: its layout, and the stored form's bytes written out by
// hand at every field boundary, a round trip, the low byte of
// nConvergenceFlag, and refused buffers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "quillon_calib_record.h"

namespace {

// Pins down calibrationPara in memory and the shorter byte form that saveCalibrationPara writes
// and readCalibrationPara reads. The two differ in more than size: the stored form leaves out
// several fields, keeps one byte of nConvergenceFlag and puts dataBmp behind the two sito planes,
// while in memory it comes first. Patterned() supplies a record in which a shifted or swapped
// field changes the bytes; the other tests save it, compare offsets, read it back, or check that a
// refused call leaves its target alone. The layout comes first because later comparisons run
// across neighbouring planes in one go.
TEST(CalibrationRecord, LayoutOfTheHostsRecord) {
  struct F { const char* name; size_t offset, want; };
  const F table[] = {
      {"frameNum0", offsetof(calibrationPara, frameNum0), 0},
      {"frameNum1", offsetof(calibrationPara, frameNum1), 4},
      {"seleteIndex", offsetof(calibrationPara, seleteIndex), 8},
      {"nMeanBase", offsetof(calibrationPara, nMeanBase), 12},
      {"nMeanThre", offsetof(calibrationPara, nMeanThre), 16},
      {"nConvergenceFlag", offsetof(calibrationPara, nConvergenceFlag), 20},
      {"nisHandleCrossStripFlag", offsetof(calibrationPara, nisHandleCrossStripFlag), 24},
      {"nBkFFTEnergy", offsetof(calibrationPara, nBkFFTEnergy), 28},
      {"nBKFFTdiffEnergy", offsetof(calibrationPara, nBKFFTdiffEnergy), 48},
      {"dataBmp", offsetof(calibrationPara, dataBmp), 68},
      {"sito_col_Bmp", offsetof(calibrationPara, sito_col_Bmp), 68 + 9216},
      {"sito_row_Bmp", offsetof(calibrationPara, sito_row_Bmp), 68 + 2 * 9216},
      {"diffBmp", offsetof(calibrationPara, diffBmp), 68 + 3 * 9216},
      {"sitoBmp", offsetof(calibrationPara, sitoBmp), 68 + 4 * 9216},
      {"Kr", offsetof(calibrationPara, Kr), 68 + 4 * 9216 + 18432},
      {"B", offsetof(calibrationPara, B), 68 + 4 * 9216 + 2 * 18432},
      {"extraGSK", offsetof(calibrationPara, extraGSK), 68 + 4 * 9216 + 3 * 18432},
      {"framesData", offsetof(calibrationPara, framesData), 68 + 4 * 9216 + 4 * 18432},
      {"caliRes", offsetof(calibrationPara, caliRes), 68 + 4 * 9216 + 5 * 18432},
  };
  for (const F& f : table) EXPECT_EQ(f.offset, f.want) << f.name;
  EXPECT_EQ(sizeof(calibrationPara), 147524u);
}

// A record whose every element differs from its neighbours: planes hold
// their index plus a per-plane base, so a field out of place shows.
std::unique_ptr<calibrationPara> Patterned() {
  auto r = std::make_unique<calibrationPara>();
  // Fields not set below keep 0xEE, so one that slips into the stored form is easy to tell from
  // the expected bytes.
  std::memset(r.get(), 0xEE, sizeof *r);
  // The bytes of the first three fields count up from 01 in little-endian order, so the stored
  // form has to begin 01 02 03 up to 0C.
  r->frameNum0 = 0x04030201;
  r->frameNum1 = 0x08070605;
  r->seleteIndex = 0x0C0B0A09;
  r->nMeanBase = -2;  // FE FF FF FF
  r->nMeanThre = 0x11223344;
  // Only the 02 may be stored; the upper bytes 7A 6B 5C are there to show up if more is written.
  r->nConvergenceFlag = 0x7A6B5C02;
  for (int i = 0; i < kCaliPixels; ++i) {
    // The 8-bit planes wrap every 256 pixels. Bases 0, 85 and 170 lie about a third of that apart,
    // so at the same index the three planes never agree.
    r->sito_col_Bmp[i] = uint8_t(i);
    r->sito_row_Bmp[i] = uint8_t(i + 85);
    r->dataBmp[i] = uint8_t(i + 170);
    r->Kr[i] = int16_t(0x1000 + i);
    r->B[i] = int16_t(-1 - i);
    r->extraGSK[i] = int16_t(0x3000 + i);
    r->framesData[i] = int16_t(0x4000 + i);
    // Runs from 0x8000 to 0xA3FF, above the int16_t range, so the plane has to be carried as raw
    // 16-bit values.
    r->caliRes[i] = uint16_t(0x8000 + i);
  }
  return r;
}

TEST(CalibrationStoredForm, BytesAtEveryFieldBoundary) {
  auto r = Patterned();
  // Three guard bytes follow the stored size and are included in the length passed on: a larger
  // buffer is accepted, and its tail must keep 0xAB.
  std::vector<uint8_t> out(kCalibrationStoredSize + 3, 0xAB);
  ASSERT_EQ(saveCalibrationPara(r.get(), out.data(), out.size()), GR_SUCCESS);
  struct B { size_t at; std::vector<uint8_t> bytes; };
  // The positions add up: 12 + 8 + 1 = 21 bytes before the planes, then three planes of 9216 bytes
  // up to 27669, then five of 18432 up to 119829. Entries in pairs check the start of a plane and
  // its last values, so a plane that is one element short or long is caught.
  const B table[] = {
      {0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}},
      {12, {0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11}},
      {20, {0x02}},                             // low byte of nConvergenceFlag
      {21, {0x00, 0x01}},                       // sito_col_Bmp starts
      {9235, {(9214) & 0xFF, (9215) & 0xFF}},   // and ends
      {9237, {85, 86}},                         // sito_row_Bmp
      {18451, {uint8_t(9214 + 85), uint8_t(9215 + 85)}},
      {18453, {170, 171}},                      // dataBmp
      {27667, {uint8_t(9214 + 170), uint8_t(9215 + 170)}},
      {27669, {0x00, 0x10, 0x01, 0x10}},        // Kr, little-endian
      {46099, {0xFF, 0x33}},                    // Kr[9215] = 0x1000 + 9215 = 0x33FF
      {46101, {0xFF, 0xFF, 0xFE, 0xFF}},        // B = -1, -2
      {64531, {0x00, 0xDC}},                    // B[9215] = -9216 = 0xDC00
      {64533, {0x00, 0x30}},                    // extraGSK
      {82965, {0x00, 0x40}},                    // framesData
      {101397, {0x00, 0x80, 0x01, 0x80}},       // caliRes
      {119827, {0xFF, 0xA3}},                   // caliRes[9215] = 0xA3FF, the last byte
      {119829, {0xAB, 0xAB, 0xAB}},             // nothing beyond the stored form
  };
  for (const B& b : table)
    for (size_t k = 0; k < b.bytes.size(); ++k) EXPECT_EQ(out[b.at + k], b.bytes[k]) << "byte " << b.at + k;
}

TEST(CalibrationStoredForm, RoundTripKeepsTheFieldsOutsideTheForm) {
  auto r = Patterned();
  std::vector<uint8_t> bytes(kCalibrationStoredSize);
  ASSERT_EQ(saveCalibrationPara(r.get(), bytes.data(), bytes.size()), GR_SUCCESS);
  auto back = std::make_unique<calibrationPara>();
  // A filler unlike the 0xEE of the source tells a field that reading left alone from one that it
  // copied.
  std::memset(back.get(), 0x5A, sizeof *back);
  ASSERT_EQ(readCalibrationPara(back.get(), bytes.data(), bytes.size()), GR_SUCCESS);
  EXPECT_EQ(back->frameNum0, r->frameNum0);
  EXPECT_EQ(back->nMeanBase, -2);
  // Reading replaces the low byte and keeps the other three of the destination, so a caller who
  // needs a clean value must clear the field beforehand.
  EXPECT_EQ(uint32_t(back->nConvergenceFlag), 0x5A5A5A02u) << "only the low byte is stored";
  EXPECT_EQ(back->nisHandleCrossStripFlag, 0x5A5A5A5A);
  EXPECT_EQ(back->nBkFFTEnergy[3], 0x5A5A5A5A);
  EXPECT_EQ(back->diffBmp[77], 0x5A);
  EXPECT_EQ(back->sitoBmp[77], 0x5A5A);
  EXPECT_EQ(std::memcmp(back->dataBmp, r->dataBmp, kCaliPixels), 0);
  // One comparison covers sito_col_Bmp and sito_row_Bmp, which lie next to each other in memory;
  // the next does the same for the four 16-bit planes from Kr to framesData. Both depend on the
  // offsets checked in the layout test.
  EXPECT_EQ(std::memcmp(back->sito_col_Bmp, r->sito_col_Bmp, 2 * kCaliPixels), 0);
  EXPECT_EQ(std::memcmp(back->Kr, r->Kr, 4 * 2 * kCaliPixels), 0);
  EXPECT_EQ(std::memcmp(back->caliRes, r->caliRes, 2 * kCaliPixels), 0);
}

TEST(CalibrationStoredForm, RefusesMissingAndShortBuffers) {
  auto r = Patterned();
  // The first record is the target of the refused reads, the second stays untouched as the
  // reference.
  auto copy = Patterned();
  std::vector<uint8_t> bytes(kCalibrationStoredSize, 0x11);
  EXPECT_EQ(saveCalibrationPara(nullptr, bytes.data(), bytes.size()), GR_BAD_PARAM);
  EXPECT_EQ(saveCalibrationPara(r.get(), nullptr, bytes.size()), GR_BAD_PARAM);
  EXPECT_EQ(saveCalibrationPara(r.get(), bytes.data(), bytes.size() - 1), GR_BAD_PARAM);
  // The size is checked before the first write: even a buffer one byte short is left without
  // partial output.
  EXPECT_EQ(bytes, std::vector<uint8_t>(kCalibrationStoredSize, 0x11));
  EXPECT_EQ(readCalibrationPara(nullptr, bytes.data(), bytes.size()), GR_BAD_PARAM);
  EXPECT_EQ(readCalibrationPara(r.get(), nullptr, bytes.size()), GR_BAD_PARAM);
  EXPECT_EQ(readCalibrationPara(r.get(), bytes.data(), bytes.size() - 1), GR_BAD_PARAM);
  // The same holds for reading: a refused buffer changes no byte of the record, including the
  // fields outside the stored form.
  EXPECT_EQ(std::memcmp(r.get(), copy.get(), sizeof *r), 0);
}

}  // namespace
