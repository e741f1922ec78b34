// Frame model of the second sensor family (see frame_model.h).
#include "sensorhost/frame_model.h"

#include <algorithm>

namespace sensorhost {
namespace {

// xorshift32: a small, fixed generator, so one seed always gives one pattern.
struct Rng {
  // The state must not be zero: shifts and XORs of zero give zero, so the generator would return 0
  // for good. The constructor below swaps a zero seed for a fixed non-zero one.
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // Uniform in lo .. hi - 1.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo)); }
};

bool is_bad_row(int row) {
  for (int r : kBadRows)
    if (r == row) return true;
  return false;
}

uint16_t clamp12(int v) { return static_cast<uint16_t>(std::clamp(v, 0, kFrameMaxValue)); }

}  // namespace

// A gain of 8192 stands for 1.0, which all pixels keep when no gain map is asked for. Offsets are
// drawn first, row by row, and gains after them, so turning the gain map on leaves the offsets of
// a seed unchanged.
FrameModel::FrameModel(const FrameModelOptions& options)
    : level_(options.level), offset_(kFramePixels), gain_(kFramePixels, 8192) {
  Rng rng{options.seed ? options.seed : 0x9e3779b9u};
  for (int r = 0; r < kFrameRows; ++r)
    for (int c = 0; c < kFrameCols; ++c) {
      // The upper end of the range is left out, so an offset lies in -spread .. spread - 1. The
      // gain draw below adds 1 to include both ends.
      const int spread = is_bad_row(r) ? kBadRowSpread : kOffsetSpread;
      offset_[static_cast<size_t>(r) * kFrameCols + c] =
          static_cast<int16_t>(rng.range(-spread, spread));
    }
  if (options.gain_map)
    for (auto& g : gain_) g = static_cast<int16_t>(8192 + rng.range(-kGainSpreadQ13, kGainSpreadQ13 + 1));
}

int FrameModel::background_at(int row, int col) const {
  return level_ + offset_[static_cast<size_t>(row) * kFrameCols + col];
}

std::vector<uint16_t> FrameModel::background() const {
  std::vector<uint16_t> f(kFramePixels);
  for (int r = 0; r < kFrameRows; ++r)
    for (int c = 0; c < kFrameCols; ++c)
      f[static_cast<size_t>(r) * kFrameCols + c] = clamp12(background_at(r, c));
  return f;
}

std::vector<uint16_t> FrameModel::finger(std::span<const uint8_t> window) const {
  // A window of the wrong size counts as no finger and gives the plain background.
  if (window.size() != static_cast<size_t>(kFramePixels)) return background();
  std::vector<uint16_t> f(kFramePixels);
  for (int r = 0; r < kFrameRows; ++r)
    for (int c = 0; c < kFrameCols; ++c) {
      // Off the finger: a light pixel with no darker one nearby (the white
      // surround of a print) stays unpressed.
      bool surround = true;
      // The break below leaves only the inner loop; the test of surround in this condition ends
      // the outer one.
      for (int y = std::max(r - kSurroundRadius, 0); surround && y <= std::min(r + kSurroundRadius, kFrameRows - 1); ++y)
        for (int x = std::max(c - kSurroundRadius, 0); x <= std::min(c + kSurroundRadius, kFrameCols - 1); ++x)
          if (window[static_cast<size_t>(y) * kFrameCols + x] < kSurroundLevel) {
            surround = false;
            break;
          }
      const size_t i = static_cast<size_t>(r) * kFrameCols + c;
      int v = background_at(r, c);
      if (!surround) {
        // A white pixel (255) near a dark one still gets kFingerLift; a black one (0) gets
        // kFingerLift + kFingerDepth.
        const int press = kFingerLift + kFingerDepth * (255 - window[i]) / 255;
        // A press lowers the reading. Adding 4096, half of 8192, rounds to nearest: press 100 at
        // gain 12288 takes off 150.
        v -= (press * gain_[i] + 4096) / 8192;
      }
      f[i] = clamp12(v);
    }
  return f;
}

// Rows of the strip are rewritten from the background, so a finger already drawn there is lost.
// Rows outside the frame are skipped, and a frame that is too small is left alone.
void FrameModel::add_cross_strip(std::span<uint16_t> frame, int first, int count) const {
  if (frame.size() < static_cast<size_t>(kFramePixels)) return;
  for (int r = std::max(first, 0); r < std::min(first + count, kFrameRows); ++r)
    for (int c = 0; c < kFrameCols; ++c)
      frame[static_cast<size_t>(r) * kFrameCols + c] = clamp12(background_at(r, c) + kStripLift);
}

}  // namespace sensorhost
