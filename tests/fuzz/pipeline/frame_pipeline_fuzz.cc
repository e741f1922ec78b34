// cv_fingerfeature_handle fed with a chip's bytes.  Input: byte 0 picks the
// module id, byte 1 the sensor size, byte 2 the frame count (1 .. 4), byte 3
// the flags (bit 0 row calibration, 1 self-calibration, 2 resampling to the
// next size, 3 lens cover, 4 a k table, 5 a bad-point map), bytes 4-10 the
// AGC settings (one byte each); the rest fills the frame slots (repeated
// when short), as the driver stored them.  Small sizes keep a run fast.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_frame_pipeline.h"
#include "fuzz_check.h"
#include "fp_engine_state.h"
#include "fp_feature.h"
#include "fp_memory.h"
#include "fuzz_pool.h"

namespace {
constexpr uint16_t kIds[] = {0x5721, 0x5741, 0x5702, 0x5731, 0x5733, 0x5771, 0x4552};
struct Size {
  uint32_t cols, rows;
};
constexpr Size kSizes[] = {{16, 16}, {12, 12}, {20, 16}, {34, 34}, {9, 11}, {16, 20}, {14, 14}, {18, 12}};

void free_kept(fpFeature*& feature) {
  if (feature != nullptr) {
    _delFeature(feature);
    finger_free(feature);
    feature = nullptr;
  }
  finger_free(kvalue);
  finger_free(presurfinfo);
  kvalue = nullptr;
  presurfinfo = nullptr;
  if (pcalinfo != nullptr) {
    finger_free(pcalinfo->param_ring);
    finger_free(pcalinfo->raw_ring);
    finger_free(pcalinfo->cal_ring);
    pcalinfo->param_ring = nullptr;
    pcalinfo->raw_ring = nullptr;
    pcalinfo->cal_ring = nullptr;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const int base = fp_fuzz::fresh_pool();
  fp_frame_pipeline_reset();
  const uint16_t id = kIds[data[0] % std::size(kIds)];
  const Size sz = kSizes[data[1] % std::size(kSizes)];
  const Size rs = kSizes[(data[1] + 1) % std::size(kSizes)];
  const int frames = 1 + data[2] % 4;
  const uint8_t flags = data[3];
  uint32_t agc[7];
  for (int i = 0; i < 7; i++) agc[i] = data[4 + i] % 18;
  const size_t npix = static_cast<size_t>(sz.cols) * sz.rows;
  std::vector<uint16_t> slots(npix * frames);
  const uint8_t* chip = data + 12;
  const size_t chip_len = size - 12;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(slots.data());
  for (size_t i = 0; i < slots.size() * 2; i++) bytes[i] = chip[i % chip_len];
  const std::vector<uint16_t> before = slots;

  cv_inputdata_t in{};
  in.frames = slots.data();
  in.cols = sz.cols;
  in.rows = sz.rows;
  in.frame_count = frames;
  in.module_id = id;
  in.row_calibration = flags & 1;
  in.self_calibration = (flags >> 1) & 1;
  in.resample = (flags >> 2) & 1;
  in.resample_rows = rs.rows;
  in.resample_cols = rs.cols;
  in.covertype = (flags >> 3) & 1;
  std::vector<float> ktable;
  if (flags & 0x10) {
    ktable.resize(npix);
    for (size_t i = 0; i < npix; i++) ktable[i] = static_cast<float>(static_cast<int8_t>(chip[(i * 7) % chip_len])) / 64.0f;
  }
  std::vector<uint8_t> bad;
  if (flags & 0x20) {
    bad.resize(npix);
    for (size_t i = 0; i < npix; i++) bad[i] = chip[(i * 13) % chip_len] > 250;
  }
  // History as the engine leaves it: rings made by a first capture of this
  // size, then a count and a state.
  static constexpr int32_t kCounts[] = {0, 9, 10, 15};
  const int32_t count = kCounts[flags >> 6];
  const int32_t cal_state = data[11] % 4;
  if (count != 0 || cal_state != 0) {
    if (fp_prepare_capture_planes(static_cast<int>(sz.cols), static_cast<int>(sz.rows), id) != 1) return 0;
    pcalinfo->ring_pos = count;
    pcalinfo->cal_state = cal_state;
  }
  std::vector<uint8_t> image8(npix, 0xA5);
  fpFeature* feature = nullptr;
  int32_t area = -7;
  // The long-lived blocks of the first capture stay; a capture of another
  // size remakes them, so the pool's use is only compared for one size.
  const int32_t r = cv_fingerfeature_handle(&in, image8.data(), &feature, &area,
                                            ktable.empty() ? nullptr : ktable.data(), agc,
                                            bad.empty() ? nullptr : bad.data());
  FUZZ_CHECK(r == 1 || r == -1);
  FUZZ_CHECK(slots == before);  // the driver's frames are never changed
  const bool agc_ok = fp_agc_in_range(agc);
  if (!agc_ok) {
    FUZZ_CHECK(r == -1);
    for (uint8_t v : image8) FUZZ_CHECK(v == 0xA5);
  }
  if (r == 1) {
    FUZZ_CHECK(area >= 0 && static_cast<size_t>(area) <= npix);
    FUZZ_CHECK(feature != nullptr && feature->kpt_count <= FP_MAX_KEYPOINTS);
  } else {
    FUZZ_CHECK(area == -7);
  }
  for (float k : ktable) FUZZ_CHECK(k == k && k - k == 0.0f);  // finite
  free_kept(feature);
  FUZZ_CHECK(fp_fuzz::pool_used() == base);  // nothing else was kept
  return 0;
}
