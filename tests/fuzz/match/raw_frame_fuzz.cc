// The engine's older single-frame front end fed with a chip's bytes.  Input:
// byte 0 picks the module id, byte 1 the sensor size, byte 2 the flags (bit 0
// the device's k table, bit 1 blocks and rings already made for another
// size, bit 2 made for this size with a calibration state of 2), bytes 3-9
// the AGC settings (one byte each); the rest fills the frame (repeated when
// short), as the driver stored it.  Small sizes keep a run fast.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_feature.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "fuzz_check.h"
#include "pipeline/fuzz_pool.h"

namespace {
constexpr uint16_t kIds[] = {0x5721, 0x5741, 0x5702, 0x5731, 0x5733, 0x5771, 0x5781, 0x4552};
struct Size {
  int32_t cols, rows;
};
constexpr Size kSizes[] = {{16, 16}, {12, 12}, {20, 16}, {34, 34}, {9, 11}, {24, 24}, {14, 18}};

void free_kept(fpFeature*& feature) {
  cv_del_feature(&feature);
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
  if (size < 11) return 0;
  const int base = fp_fuzz::fresh_pool();
  fp_frame_pipeline_reset();
  const uint16_t id = kIds[data[0] % std::size(kIds)];
  const Size sz = kSizes[data[1] % std::size(kSizes)];
  const Size other = kSizes[(data[1] + 1) % std::size(kSizes)];
  const uint8_t flags = data[2];
  uint32_t agc[7];
  for (int i = 0; i < 7; i++) agc[i] = data[3 + i] % 18;
  const size_t npix = static_cast<size_t>(sz.cols) * sz.rows;
  std::vector<uint16_t> frame(npix);
  const uint8_t* chip = data + 10;
  const size_t chip_len = size - 10;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(frame.data());
  for (size_t i = 0; i < frame.size() * 2; i++) bytes[i] = chip[i % chip_len];
  const std::vector<uint16_t> before = frame;
  std::vector<float> k;
  if (flags & 1) {
    k.resize(npix);
    for (size_t i = 0; i < npix; i++) {
      k[i] = static_cast<float>(static_cast<int8_t>(chip[(i * 7) % chip_len])) / 64.0f;
    }
  }
  if (flags & 2) {
    if (fp_prepare_capture_planes(other.cols, other.rows, id) != 1) return 0;
  } else if (flags & 4) {
    if (fp_prepare_capture_planes(sz.cols, sz.rows, id) != 1) return 0;
    pcalinfo->cal_state = 2;
  }
  std::vector<uint8_t> image8(npix, 0xA5);
  fpFeature* feature = nullptr;
  uint32_t area = 0xDEADBEEF;
  const int r = cv_get_feature(frame.data(), sz.cols, sz.rows, id, image8.data(), &feature, &area,
                               k.empty() ? nullptr : k.data(), agc);
  FUZZ_CHECK(r == 1 || r == -1);
  FUZZ_CHECK(frame == before);  // the driver's frame is never changed
  if (!fp_agc_in_range(agc)) {
    FUZZ_CHECK(r == -1);
    for (uint8_t v : image8) FUZZ_CHECK(v == 0xA5);
  }
  if (r == 1) {
    FUZZ_CHECK(area <= npix);
    FUZZ_CHECK(feature != nullptr && feature->kpt_count <= FP_MAX_KEYPOINTS);
    FUZZ_CHECK(feature->valid_area == area);
    FUZZ_CHECK(pcalinfo->cal_state == (k.empty() ? 1 : 2));
  } else {
    FUZZ_CHECK(area == 0xDEADBEEF);
  }
  // Whatever the call did, the blocks it keeps are made for this frame.
  if (kvalue != nullptr) FUZZ_CHECK(fp_capture_planes_npix() == static_cast<int32_t>(npix));
  free_kept(feature);
  FUZZ_CHECK(fp_fuzz::pool_used() == base);  // nothing else was kept
  return 0;
}
