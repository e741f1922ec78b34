// Stored form of the calibration record (see quillon_calib_record.h).
#include "quillon_calib_record.h"

namespace {

void put32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = uint8_t(v >> (8 * i));
}
// Advances the caller's pointer by four, so consecutive calls walk through the stored form without
// any offsets; the caller must have checked the length beforehand.
uint32_t get32(const uint8_t*& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(*p++) << (8 * i);
  return v;
}
template <typename T>
void put16s(uint8_t*& p, const T* a) {
  for (int i = 0; i < kCaliPixels; ++i) {
    const uint16_t v = uint16_t(a[i]);
    *p++ = uint8_t(v);
    *p++ = uint8_t(v >> 8);
  }
}
template <typename T>
void get16s(const uint8_t*& p, T* a) {
  // The bytes pass through uint16_t before T, so a stored 0xFFFF returns as -1 in the int16_t
  // planes and as 65535 in caliRes.
  for (int i = 0; i < kCaliPixels; ++i, p += 2) a[i] = T(uint16_t(p[0] | (p[1] << 8)));
}
void put8s(uint8_t*& p, const uint8_t* a) {
  for (int i = 0; i < kCaliPixels; ++i) *p++ = a[i];
}
void get8s(const uint8_t*& p, uint8_t* a) {
  for (int i = 0; i < kCaliPixels; ++i) a[i] = *p++;
}

}  // namespace

// The order of the calls is the format, and readCalibrationPara has to follow it exactly. Five
// words, one byte, three 9216-byte planes and five 18432-byte planes make 20 + 1 + 27648 + 92160 =
// 119829 bytes, so a new field also needs a larger kCalibrationStoredSize.
GR_UNUSUAL_U saveCalibrationPara(const calibrationPara* r, uint8_t* dst, size_t len) {
  if (!r || !dst || len < kCalibrationStoredSize) return GR_BAD_PARAM;
  uint8_t* p = dst;
  put32(p, r->frameNum0);
  put32(p, r->frameNum1);
  put32(p, r->seleteIndex);
  put32(p, uint32_t(r->nMeanBase));
  put32(p, uint32_t(r->nMeanThre));
  *p++ = uint8_t(uint32_t(r->nConvergenceFlag));
  put8s(p, r->sito_col_Bmp);
  put8s(p, r->sito_row_Bmp);
  put8s(p, r->dataBmp);
  put16s(p, r->Kr);
  put16s(p, r->B);
  put16s(p, r->extraGSK);
  put16s(p, r->framesData);
  put16s(p, r->caliRes);
  return GR_SUCCESS;
}

GR_UNUSUAL_U readCalibrationPara(calibrationPara* r, const uint8_t* src, size_t len) {
  if (!r || !src || len < kCalibrationStoredSize) return GR_BAD_PARAM;
  const uint8_t* p = src;
  r->frameNum0 = get32(p);
  r->frameNum1 = get32(p);
  r->seleteIndex = get32(p);
  r->nMeanBase = int32_t(get32(p));
  r->nMeanThre = int32_t(get32(p));
  // The upper 24 bits stay as the record had them, so the record must be initialised before the
  // call: 0x100 with a stored 2 becomes 0x102.
  r->nConvergenceFlag = int32_t((uint32_t(r->nConvergenceFlag) & 0xFFFFFF00u) | *p++);
  get8s(p, r->sito_col_Bmp);
  get8s(p, r->sito_row_Bmp);
  get8s(p, r->dataBmp);
  get16s(p, r->Kr);
  get16s(p, r->B);
  get16s(p, r->extraGSK);
  get16s(p, r->framesData);
  get16s(p, r->caliRes);
  return GR_SUCCESS;
}
