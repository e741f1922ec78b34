// The capture builder: turns an 8-bit print window into one capture as a
// sensor chip would deliver it, for the frame pipeline's tests, fuzz target
// and benchmarks.
//
// Each pixel of a frame is
//   background + (finger - background) x window / 255      (the print)
//   + G x k_true                                           (fixed pattern)
//   + row_offset[r] + column_pattern[c mod period]         (readout offsets)
//   + noise (seeded per frame)
// rounded, with bad pixels forced to their level, clipped to 0 .. 1023.  G is
// the total gain of the AGC settings.  For the 5741 each frame slot holds the
// packed 10-bit pixels in its first (npix x 5) / 4 bytes; every slot is then
// scrambled by the sensor core as the chip sends it.
#ifndef TESTS_PIPELINE_SENSOR_CAPTURE_BUILDER_H
#define TESTS_PIPELINE_SENSOR_CAPTURE_BUILDER_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fp_calibrate.h"
#include "fp_frame_pipeline.h"
#include "sensorhost/codec.h"

namespace fp_capture {

struct Recipe {
  int rows = 0, cols = 0;
  uint16_t module_id = 0x5771;
  int frames = 1;
  std::vector<uint8_t> window;       // rows x cols 8-bit print (ridges bright)
  float finger = 700.0f;             // 10-bit level of window value 255
  float background = 150.0f;         // 10-bit level of window value 0
  std::vector<float> k_true;         // zero-mean fixed pattern, or empty
  std::vector<float> row_offset;     // per row, or empty
  std::vector<float> column_pattern; // repeating every size() columns, or empty
  float noise = 0.0f;                // standard deviation per pixel and frame
  uint32_t seed = 1;
  std::vector<std::pair<int, uint16_t>> bad;  // pixel index and its level
  uint32_t agc[7] = {1, 1, 0, 0, 0, 0, 4};
  uint32_t covertype = 0;
  bool scramble = true;
};

struct Capture {
  std::vector<uint16_t> frames;       // frame slots as the driver stores them
  std::vector<uint16_t> plain;        // the same frames unscrambled and unpacked
  std::vector<uint8_t> badmap;        // one byte per pixel, 1 at a bad pixel
  uint32_t agc[7] = {};
  cv_inputdata_t input{};
};

inline float total_gain(uint16_t id, const uint32_t* agc) {
  float g[4];
  fp_select_gains(id, agc, g);
  return fp_total_gain(g[0], g[1], g[2], g[3], agc[6]);
}

// Builds the capture; the record's frames point into the returned object.
inline void build(const Recipe& s, Capture& out) {
  const int npix = s.rows * s.cols;
  out.frames.assign(static_cast<size_t>(s.frames) * npix, 0);
  out.plain.assign(static_cast<size_t>(s.frames) * npix, 0);
  out.badmap.assign(static_cast<size_t>(npix), 0);
  std::memcpy(out.agc, s.agc, sizeof out.agc);
  const float g = fp_agc_in_range(s.agc) ? total_gain(s.module_id, s.agc) : 0.0f;
  for (const auto& b : s.bad) out.badmap[b.first] = 1;
  for (int f = 0; f < s.frames; f++) {
    std::mt19937 rng(s.seed * 7919u + static_cast<uint32_t>(f));
    std::normal_distribution<float> noise(0.0f, s.noise > 0 ? s.noise : 1.0f);
    uint16_t* px = out.plain.data() + static_cast<size_t>(f) * npix;
    for (int r = 0; r < s.rows; r++) {
      for (int c = 0; c < s.cols; c++) {
        const int i = r * s.cols + c;
        float v = s.background + (s.finger - s.background) * (s.window.empty() ? 0.0f : s.window[i] / 255.0f);
        if (!s.k_true.empty()) v += g * s.k_true[i];
        if (!s.row_offset.empty()) v += s.row_offset[r];
        if (!s.column_pattern.empty()) v += s.column_pattern[c % s.column_pattern.size()];
        if (s.noise > 0) v += noise(rng);
        v = std::round(v);
        px[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 1023 ? 1023 : v);
      }
    }
    for (const auto& b : s.bad) px[b.first] = b.second;
    uint16_t* slot = out.frames.data() + static_cast<size_t>(f) * npix;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(slot);
    size_t nbytes = static_cast<size_t>(npix) * 2;
    if (s.module_id == 0x5741) {
      nbytes = static_cast<size_t>(npix) * 5 / 4;
      sensorhost::pack10(px, npix, bytes, nbytes);
    } else {
      std::memcpy(slot, px, static_cast<size_t>(npix) * 2);
    }
    if (s.scramble) sensorhost::scramble(bytes, nbytes, s.module_id);
  }
  cv_inputdata_t& in = out.input;
  in = cv_inputdata_t{};
  in.frames = out.frames.data();
  in.cols = static_cast<uint32_t>(s.cols);
  in.rows = static_cast<uint32_t>(s.rows);
  in.frame_count = s.frames;
  in.module_id = s.module_id;
  in.covertype = s.covertype;
}

}  // namespace fp_capture

#endif  // TESTS_PIPELINE_SENSOR_CAPTURE_BUILDER_H
