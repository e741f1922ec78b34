// Frame model of the second sensor family: raw 96 x 96 frames of 12-bit
// pixels, as the chip delivers them, made from an 8-bit window of a print.
//
// The chip's signal falls where a finger presses (the polarity the TA's chip
// information bit 0 describes): an empty sensor reads a background level with
// a fixed per-pixel offset pattern, a finger lowers every pixel it covers by a
// fixed lift plus a depth times the window's darkness, so ridges (dark)
// press most.  Rows 23, 47 and 71 are bad rows whose pixels read disturbed
// values.  An optional per-pixel gain map scales the finger's signal, and an
// optional band of bright rows imitates a cross strip.
//
// The constants below are chosen once so that a real print reads as a finger
// to the TA's presence tests; they are not tuned to any score.
#ifndef SENSORHOST_FRAME_MODEL_H
#define SENSORHOST_FRAME_MODEL_H

#include <cstdint>
#include <span>
#include <vector>

namespace sensorhost {

inline constexpr int kFrameRows = 96;
inline constexpr int kFrameCols = 96;
inline constexpr int kFramePixels = kFrameRows * kFrameCols;

inline constexpr int kFrameMaxValue = 4095;       // a saturated pixel
inline constexpr int kBackgroundLevel = 1920;     // what the chip's gain search aims for
inline constexpr int kOffsetSpread = 48;          // offsets lie in -48 .. +47
inline constexpr int kBadRowSpread = 400;         // bad rows read up to +-400 off
inline constexpr int kBadRows[3] = {23, 47, 71};
inline constexpr int kFingerLift = 300;           // what any finger contact lowers
inline constexpr int kFingerDepth = 900;          // extra for a fully dark pixel
inline constexpr int kGainSpreadQ13 = 1229;       // gain map within 1.0 +- 0.15 (Q13)
inline constexpr int kSurroundLevel = 230;        // window pixels this light ...
inline constexpr int kSurroundRadius = 4;         // ... with no darker one this near are off the finger
inline constexpr int kStripLift = 400;            // a cross strip's rows read this much brighter

struct FrameModelOptions {
  uint32_t seed = 1;       // the offset (and gain) pattern
  bool gain_map = false;   // per-pixel gains of the finger's signal
  int level = kBackgroundLevel;
};

class FrameModel {
 public:
  explicit FrameModel(const FrameModelOptions& options = {});

  // The background level; changing it imitates a drifting sensor.
  int level() const { return level_; }
  void set_level(int level) { level_ = level; }

  // An empty sensor's frame.
  std::vector<uint16_t> background() const;

  // The frame of a finger whose print is `window` (kFramePixels bytes,
  // row-major, 0 = black).  A window of another size gives the background.
  std::vector<uint16_t> finger(std::span<const uint8_t> window) const;

  // Raises rows first .. first + count - 1 (those inside the frame) to the
  // background plus kStripLift, as a cross strip does.
  void add_cross_strip(std::span<uint16_t> frame, int first, int count) const;

  // The empty sensor's value of one pixel (before clamping) and the gain of
  // the finger's signal there (Q13, 8192 = 1.0).
  int background_at(int row, int col) const;
  int gain_at(int row, int col) const { return gain_[static_cast<size_t>(row) * kFrameCols + col]; }

 private:
  int level_;
  std::vector<int16_t> offset_;
  std::vector<int16_t> gain_;
};

}  // namespace sensorhost

#endif
