// The crack detector on an arbitrary raw capture.  Input: byte 0 picks the
// module id, byte 1 the frame count (0..5), bytes 2 and 3 the sides (0..63),
// bytes 4-5 the signed threshold; the rest fills the capture's frames
// (repeated as needed).  Whatever the input: a result of -1, 1 or -2, the
// capture unchanged, a history of 0 and 1 bytes left as it was after a
// refusal or an unevaluated call, and the pool holding what it held.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "../pipeline/fuzz_pool.h"
#include "fp_crack.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fuzz_check.h"

namespace {
constexpr uint16_t kIds[] = {0x5741, 0x5721, 0x5702, 0x5705, 0x5731, 0x5733, 0x5771, 0x5701, 0x1234};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  fp_fuzz::pool_used();
  const uint16_t id = kIds[data[0] % std::size(kIds)];
  const int32_t frames = data[1] % 6;
  const int32_t cols = data[2] % 64, rows = data[3] % 64;
  int16_t threshold;
  std::memcpy(&threshold, data + 4, 2);
  const size_t n = static_cast<size_t>(cols) * rows;
  std::vector<uint16_t> capture(frames * n);
  auto* bytes = reinterpret_cast<uint8_t*>(capture.data());
  for (size_t i = 0; i < capture.size() * 2; ++i) bytes[i] = size > 6 ? data[6 + i % (size - 6)] : 0;
  const std::vector<uint16_t> copy = capture;

  // The long-lived planes of this size exist before the call, as after any
  // capture; the detector must not take or leave anything else.
  if (n > 0) FUZZ_CHECK(fp_prepare_capture_planes(cols, rows, id) == 1);
  const int before = fp_fuzz::pool_used();
  std::vector<uint8_t> history;
  if (presurfinfo && n > 0) history.assign(presurfinfo, presurfinfo + n);

  const int32_t r = cv_detect_crack(capture.empty() ? nullptr : capture.data(), frames, cols, rows, id,
                                    threshold);
  FUZZ_CHECK(r == -1 || r == 1 || r == -2);
  FUZZ_CHECK(fp_fuzz::pool_used() == before);
  FUZZ_CHECK(capture == copy);
  if (frames < 2 || n == 0) FUZZ_CHECK(r == -1);
  if (n > 0) {
    FUZZ_CHECK(presurfinfo != nullptr);
    const std::vector<uint8_t> after(presurfinfo, presurfinfo + n);
    if (r == -1) FUZZ_CHECK(after == history);
    for (uint8_t b : after) FUZZ_CHECK(b <= 1);
  }
  return 0;
}
