// What a simulated sensor sees: a finger (a print picture, placed and
// moved on a timeline of virtual time, or taken from a scene file read again
// whenever the chip samples the finger) and the chip's own analogue front
// end (offset, gain, noise, per-row offsets and dead pixels).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sensorhost {

// An 8-bit grey picture, row-major.
struct Picture {
  int cols = 0;
  int rows = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(cols) + size_t(x)]; }
};
// Reads a binary PGM (P5, maxval 255); nullopt when it cannot.
std::optional<Picture> read_pgm(const std::string& path);

// The finger at one moment.
struct Finger {
  bool on = false;
  std::shared_ptr<const Picture> print;
  double x = 0, y = 0;          // window offset in the print (top-left)
  double angle_deg = 0;         // rotation of the print about the window centre
  double vx = 0, vy = 0;        // motion in print pixels per second
  uint64_t since_ns = 0;        // time of this placement (motion starts here)
};

// One step of a timeline: from `at_ns` (virtual time since the chip was
// made) on, the finger is `finger`.
struct Phase {
  uint64_t at_ns = 0;
  Finger finger;
};

// Parses the scene file's text; nullopt for a malformed text.  Lines:
//   finger off
//   finger on <pgm path> <x> <y> [angle <degrees>] [motion <vx> <vy>]
// blank lines and lines starting with '#' are skipped; the last finger line
// holds.  Relative PGM paths are taken from the current directory.
std::optional<Finger> parse_scene_text(const std::string& text);

struct Scene {
  std::vector<Phase> timeline;   // sorted; finger off before the first phase
  std::string file;              // when set, the finger comes from this scene file
  uint32_t seed = 1;             // noise seed
  int noise = 3;                 // noise amplitude in converter steps
  int air = 24;                  // signal of the uncovered sensor, 0..255
  std::vector<int> row_offsets;  // per-row offsets in converter steps
  std::vector<uint32_t> dead;    // pixel indices that never respond
  uint32_t max_clock_hz = 6000000;  // frame reads above this clock fail the chip's clock check

  // The finger at virtual time `t_ns` since the chip was made.  With a
  // scene file it is read again (when its content changed); a missing or
  // malformed file is finger off.
  Finger finger(uint64_t t_ns);

  // The finger's signal (0..255, ridges high) over a cols x rows window at
  // time t_ns; the air level where no finger covers the sensor.
  std::vector<uint8_t> signal(uint64_t t_ns, int cols, int rows);

  // Analogue front end: clamp(offset + gain_q4 x signal / 16 + row offset +
  // noise, 0, 1023), the 10-bit value a pixel reads.
  uint16_t afe(int offset, int gain_q4, uint8_t signal, int row, uint32_t index, uint32_t frame);

  bool is_dead(uint32_t index) const;

 private:
  struct FileState {
    std::string text;
    Finger finger;
    long long mtime_ns = -1;
    unsigned long long inode = 0;
    long long size = -1;
  } file_state_;
};

}  // namespace sensorhost
