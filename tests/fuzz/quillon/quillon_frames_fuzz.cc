// The second sensor's frames and the calibration record's stored form on
// arbitrary data.  Byte 0 picks the path:
//   0  the rest is a stored calibration record: read as it stands (refused
//      when short), then tiled to the stored size and read, after which one
//      normal frame and the finger tests run on the damaged record;
//   1  a frame sequence on a record calibrated from the first frame: per
//      step 8 bytes: the operation (preProcess with a calibration kind or
//      a normal kind, isFingerDown, isFingerUp, isHandleCrossStrip,
//      isCaliFingerDown), the chip bits, and a frame generator (16-bit
//      level, step across rows and columns, a noise mask, a bright band);
//      at most four steps, so that a run stays short.
// Whatever the input: no crash or sanitizer report, answers inside their
// sets, the learning counts inside their caps, the heap back to where it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "quillon_calib_record.h"
#include "quillon_heap.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"

namespace {

calibrationPara rec;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

std::vector<uint16_t> MakeFrame(Reader& r) {
  const uint16_t level = uint16_t(r.byte() | (r.byte() << 8));
  const int8_t dr = int8_t(r.byte()), dc = int8_t(r.byte());
  const uint8_t noise = r.byte(), band = r.byte();
  std::vector<uint16_t> f(kCaliPixels);
  uint32_t s = 0x9e3779b9u ^ noise;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      s = s * 1664525u + 1013904223u;
      uint32_t v = uint32_t(level) + uint32_t(dr * y + dc * x) + ((s >> 16) & noise);
      if (band && y >= band % 96 && y < band % 96 + 3) v += 400;
      f[y * 96 + x] = uint16_t(v);
    }
  return f;
}

bool okPresence(GR_MOVE_FLAG f) { return f == GR_NOT_FINGER || f == GR_IS_FINGER || f == GR_MOVE_BAD_PARAM; }

void FingerTests(std::vector<uint16_t> f) {
  FUZZ_CHECK(okPresence(isFingerDown(f.data(), &rec, 1, 5)));
  FUZZ_CHECK(okPresence(isFingerUp(f.data(), &rec, 1)));
  const GR_UNUSUAL_U h = isHandleCrossStrip(f.data(), &rec, 3);
  FUZZ_CHECK(h == GR_SUCCESS || h == GR_FAILED || h == GR_CONTINUE_FAILED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t blocks = GR_heapStats().liveBlocks;
  quillonResetPreProcessState();
  quillonResetPresenceState();
  std::memset(&rec, 0, sizeof rec);
  Reader r{data + 1, size - 1};
  if (data[0] % 2 == 0) {
    const GR_UNUSUAL_U plain = readCalibrationPara(&rec, r.p, r.n);
    FUZZ_CHECK(plain == (r.n >= kCalibrationStoredSize ? GR_SUCCESS : GR_BAD_PARAM));
    if (r.n == 0) return 0;
    std::vector<uint8_t> tiled(kCalibrationStoredSize);
    for (size_t i = 0; i < tiled.size(); ++i) tiled[i] = r.p[i % r.n];
    FUZZ_CHECK(readCalibrationPara(&rec, tiled.data(), tiled.size()) == GR_SUCCESS);
    std::vector<uint8_t> back(kCalibrationStoredSize);
    FUZZ_CHECK(saveCalibrationPara(&rec, back.data(), back.size()) == GR_SUCCESS);
    FUZZ_CHECK(back == tiled);
    Reader fr{r.p, r.n};
    auto f = MakeFrame(fr);
    int32_t t = 1;
    const GR_UNUSUAL_U res = preProcess(f.data(), kFrameBytes, &rec, 1, &t, 700);
    FUZZ_CHECK(res == GR_SUCCESS && t == 1);
    FingerTests(MakeFrame(fr));
  } else {
    auto first = MakeFrame(r);
    int32_t t = 0;
    FUZZ_CHECK(preProcess(first.data(), kFrameBytes, &rec, 1, &t, 700) == GR_SUCCESS && t == 1);
    static const int32_t kinds[] = {0, -1, 2, 3, 1, 5};
    for (int step = 0; step < 4 && r.n; ++step) {
      const uint8_t op = r.byte(), chip = r.byte() & 7;
      auto f = MakeFrame(r);
      switch (op % 5) {
        case 0: {
          int32_t kind = kinds[(op / 5) % 6];
          const bool cal = kind != 1 && kind != 5;
          FUZZ_CHECK(preProcess(f.data(), kFrameBytes, &rec, chip, &kind, 700) == GR_SUCCESS);
          FUZZ_CHECK(kind == (cal ? 1 : kinds[(op / 5) % 6]));
          break;
        }
        case 1: FUZZ_CHECK(okPresence(isFingerDown(f.data(), &rec, 1, 5))); break;
        case 2: FUZZ_CHECK(okPresence(isFingerUp(f.data(), &rec, 1))); break;
        case 3: {
          const GR_UNUSUAL_U h = isHandleCrossStrip(f.data(), &rec, 3);
          FUZZ_CHECK(h == GR_SUCCESS || h == GR_FAILED || h == GR_CONTINUE_FAILED);
          break;
        }
        default: FUZZ_CHECK(okPresence(isCaliFingerDown(f.data(), &rec, 1))); break;
      }
      FUZZ_CHECK(rec.frameNum0 <= 400 && rec.frameNum1 <= 30);
      FUZZ_CHECK(rec.seleteIndex == 0);
    }
  }
  FUZZ_CHECK(GR_heapStats().liveBlocks == blocks);
  return 0;
}
