// Plugin of the second sensor family (chip ids 0x54, 0x80, 0x88, 0x96 and
// 0x98): one-byte commands answered 1, the chip id and the trigger status in
// the 4th byte of their 4-byte commands, register frames that answer from
// byte 3 on with the data of the previous write of the same register, the
// frame read as a stream of line records behind a latency, and line reads
// in 720-byte slots.
//
// Pixels are 12-bit levels from the second family's frame model: the
// background level falls as the gain byte (byte 6 of the 0x21 frame) rises
// and reads the model's background level at `level_gain`; a finger of the
// scene lowers the levels by its contact.  The trigger armed by command 0x14
// with the last 0x21 value fires while that value is above the threshold,
// which a finger lowers.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "sensorhost/chip.h"
#include "sensorhost/frame_model.h"

namespace sensorhost {

struct Chip96Config {
  uint8_t id = 0x96;              // 4th byte of the chip-id answer
  // Gain and levels.
  int level_gain = 0xC8;          // gain at which the background reads kBackgroundLevel
  int level_per_step = 8;         // level lost per step of gain
  uint32_t seed = 1;              // fixed pattern (and noise) of the sensor
  bool gain_map = false;          // per-pixel gains of the finger's signal
  int noise = 0;                  // per-frame noise, +- levels
  int saturated = 0;              // pixels that read 0xFFF
  int dead = 0;                   // pixels that read 0x050
  int strip_first = -1;           // a cross strip over rows strip_first ..
  int strip_count = 0;
  // Trigger.
  int threshold = 0xC0;           // an armed value above this fires (255: never)
  int finger_drop = 0x40;         // a finger lowers the threshold by this much
  // Frame stream.
  int latency = 64;               // filler bytes before the first record
  int latency_jitter = 0;         // plus 0 .. jitter - 1, random per read
  int latency_growth = 0;         // added to the latency at every read after the first
  std::vector<int> missing_lines; // lines whose record is not sent
  int high_line = -1;             // a record with this line number (> 95) after line 40
  int false_pairs = 0;            // false 0A AA pairs in the latency filler
  int stream_end = 0;             // when > 0, nothing but filler from this byte on
  int echo_flip_at = -1;          // register answers: this byte index XOR 0x01
  // When set, the frame of the n-th frame or line read (from 0), in levels,
  // instead of the model's (a frame of another size: the model's).
  std::function<std::vector<uint16_t>(int n)> frames;
};

class Chip96 : public Chip {
 public:
  Chip96(uint16_t chip_id, Scene scene, Chip96Config config = {});
  Chip96Config& config() { return cfg_; }

  // The data of the last write of a register (0x21, 0x22, 0x27, 0x28, 0x2E),
  // empty when never written.
  const std::vector<uint8_t>& last_write(uint8_t reg) const;
  uint8_t gain() const;                 // byte 6 of the last 0x21 frame
  bool armed() const { return armed_; }
  uint8_t armed_value() const { return armed_value_; }
  int frame_reads() const { return reads_; }
  // The levels the next frame read would carry now (the model's, no noise).
  std::vector<uint16_t> frame_now();

 protected:
  Op decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t hz) override;

 private:
  std::vector<uint16_t> frame_for_read();
  void put_record(uint8_t* in, size_t n, size_t at, int line, const std::vector<uint16_t>& frame);
  int threshold_now();

  Chip96Config cfg_;
  FrameModel model_;
  int bias_ = 0;  // keeps the frame mean at the level despite the pattern
  std::array<std::vector<uint8_t>, 256> regs_;
  bool armed_ = false;
  uint8_t armed_value_ = 0;
  int reads_ = 0;
  uint32_t rng_ = 0x2545F491u;
};

}  // namespace sensorhost
