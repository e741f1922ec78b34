// The second sensor family as the bus sees it.
#include "sensorhost/chip96.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace sensorhost {
namespace {

// The chip tells its frames apart by first byte and length: single-byte commands, id and status
// queries, whole-frame reads, 720-byte line slots and register writes. Reads take pixels from
// frame_for_read(), whose level follows the gain held in register 0x21, and put_record() lays them
// as marked records into a stream of filler. The host must search for the markers, since latency,
// jitter, false pairs and missing lines move them. Finger status compares the gain captured on
// arming with a threshold that drops while a finger is present.
constexpr uint8_t kFiller = 0x66;
constexpr size_t kRecord = 196;  // 0A AA x n, then 192 bytes
constexpr size_t kStride = 197;  // records are one filler byte apart
constexpr size_t kSlot = 720;

// A fixed hash without state of its own: equal input gives equal output, which keeps the noise,
// bad pixels and jitter repeatable for a given seed.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

std::string hex_frame(const uint8_t* out, size_t n) {
  std::string s = "wreg";
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    if (i == 1 || i == 2) continue;  // the filler bytes
    snprintf(b, sizeof b, " %02X", out[i]);
    s += b;
  }
  return s;
}

bool is_register(uint8_t c) { return c == 0x21 || c == 0x22 || c == 0x27 || c == 0x28 || c == 0x2E; }

}  // namespace

Chip96::Chip96(uint16_t chip_id, Scene scene, Chip96Config config)
    : Chip(chip_id, std::move(scene)), cfg_(std::move(config)),
      model_(FrameModelOptions{cfg_.seed, cfg_.gain_map, kBackgroundLevel}) {
  // The fixed pattern's own mean, taken off the level so that the frame's
  // mean is the level the gain gives.
  long long sum = 0;
  for (int r = 0; r < kFrameRows; ++r)
    for (int c = 0; c < kFrameCols; ++c) sum += model_.background_at(r, c) - kBackgroundLevel;
  long long q = sum / kFramePixels;
  // Integer division truncates toward zero; this turns it into a floor, so a sum of -1 gives -1
  // instead of 0.
  if (sum % kFramePixels < 0) --q;
  bias_ = int(q);
}

const std::vector<uint8_t>& Chip96::last_write(uint8_t reg) const { return regs_[reg]; }

uint8_t Chip96::gain() const {
  const std::vector<uint8_t>& r = regs_[0x21];
  // The gain is the fourth payload byte, the seventh of the frame. A shorter or absent write reads
  // as 0.
  return r.size() > 3 ? r[3] : 0;
}

int Chip96::threshold_now() {
  int t = cfg_.threshold;
  // No eight-bit gain exceeds 255, so this setting keeps the status at 0 even with a finger
  // present.
  if (t >= 255) return 255;
  if (scene().finger(since_start_ns()).on) t -= cfg_.finger_drop;
  return t < 0 ? 0 : t;
}

std::vector<uint16_t> Chip96::frame_now() {
  // More gain lowers the level: at 10 per step, three steps above level_gain take off 30. The bias
  // removes the fixed pattern's own mean.
  model_.set_level(kBackgroundLevel - cfg_.level_per_step * (int(gain()) - cfg_.level_gain) - bias_);
  const std::vector<uint8_t> sig = scene().signal(since_start_ns(), kFrameCols, kFrameRows);
  std::vector<uint8_t> window(sig.size());
  for (size_t i = 0; i < sig.size(); ++i) window[i] = uint8_t(255 - sig[i]);
  std::vector<uint16_t> f = model_.finger(window);
  if (cfg_.strip_first >= 0 && cfg_.strip_count > 0) model_.add_cross_strip(f, cfg_.strip_first, cfg_.strip_count);
  // Saturated and dead pixels at places fixed by the seed.
  for (int k = 0; k < cfg_.saturated + cfg_.dead; ++k) {
    const size_t i = mix(cfg_.seed * 0x9E3779B9u + uint32_t(k) * 0x85EBCA6Bu) % kFramePixels;
    // Saturated pixels are placed first, so where two places coincide a dead one wins.
    f[i] = k < cfg_.saturated ? 0xFFF : 0x050;
  }
  return f;
}

std::vector<uint16_t> Chip96::frame_for_read() {
  // Counted before a supplied frame is considered, so the number passed to frames() starts at 0
  // and goes up with each read.
  const int n = reads_++;
  if (cfg_.frames) {
    std::vector<uint16_t> f = cfg_.frames(n);
    // A supplied frame of the wrong size is dropped in favour of the modelled one; one of the
    // right size gets no noise.
    if (f.size() == size_t(kFramePixels)) return f;
  }
  std::vector<uint16_t> f = frame_now();
  if (cfg_.noise > 0)
    for (size_t i = 0; i < f.size(); ++i) {
      const uint32_t h = mix(uint32_t(i) * 0x9E3779B9u ^ mix(uint32_t(n) + 0x51ED270Bu * cfg_.seed));
      // A noise of 3 gives h % 7 - 3, from -3 to 3. The hash mixes pixel, read number and seed, so
      // reads differ while runs repeat.
      const int v = int(f[i]) + int(h % uint32_t(2 * cfg_.noise + 1)) - cfg_.noise;
      f[i] = uint16_t(std::clamp(v, 0, kFrameMaxValue));
    }
  return f;
}

void Chip96::put_record(uint8_t* in, size_t n, size_t at, int line, const std::vector<uint16_t>& frame) {
  uint8_t rec[kRecord];
  rec[0] = 0x0A;
  rec[1] = 0xAA;
  rec[2] = uint8_t(line * 7 + 3);
  rec[3] = uint8_t(line);
  // A line number past the last row borrows the pixels of the row it wraps to, while the header
  // keeps the number as given.
  const int row = line < kFrameRows ? line : line % kFrameRows;
  for (int c = 0; c < kFrameCols; ++c) {
    const uint16_t v = frame[size_t(row) * kFrameCols + size_t(c)];
    rec[4 + 2 * c] = uint8_t(v >> 8);
    rec[5 + 2 * c] = uint8_t(v);
  }
  // The record is cut, not dropped, at the buffer's end or at the configured stream end; filler
  // stays beyond it.
  const size_t stop = cfg_.stream_end > 0 ? std::min(n, size_t(cfg_.stream_end)) : n;
  for (size_t k = 0; k < kRecord && at + k < stop; ++k) in[at + k] = rec[k];
}

Op Chip96::decode(const uint8_t* out, uint8_t* in, size_t n, uint32_t) {
  Op op;
  op.answer_at = 0;
  if (n == 0) {
    op.name = "empty";
    return op;
  }
  const uint8_t c = out[0];
  if (n == 1) {
    char b[16];
    snprintf(b, sizeof b, "cmd %02X", c);
    op.name = b;
    switch (c) {
      case 0x0C: armed_ = false; in[0] = 1; break;
      case 0x18: in[0] = 1; break;
      case 0x14:
        armed_ = true;
        // The gain is captured here, so a later write to register 0x21 does not affect the status
        // until the chip is armed again.
        armed_value_ = gain();
        in[0] = 1;
        break;
      case 0x00: armed_ = false; in[0] = 1; break;
      case 0xA0: break;  // pre-read: not answered
      default: violation(op.name + " unknown command");
    }
    return op;
  }
  if (n == 4 && c == 0x74 && out[1] == kFiller && out[2] == kFiller && out[3] == kFiller) {
    op.name = "id";
    op.answer_at = 3;
    in[3] = cfg_.id;
    return op;
  }
  if (n == 4 && c == 0x40 && out[1] == kFiller && out[2] == kFiller) {
    op.name = "status";
    op.answer_at = 3;
    in[3] = armed_ && armed_value_ > threshold_now() ? 1 : 0;
    return op;
  }
  if (c == 0x90) {
    char b[32];
    snprintf(b, sizeof b, "read %zu", n);
    op.name = b;
    op.answer_at = 1;
    memset(in, kFiller, n);
    const std::vector<uint16_t> frame = frame_for_read();
    size_t lat = size_t(std::max(cfg_.latency, 0));
    if (cfg_.latency_jitter > 0) {
      rng_ = mix(rng_ + 0x6D2B79F5u);
      // Jitter adds 0 up to one less than its setting.
      lat += rng_ % uint32_t(cfg_.latency_jitter);
    }
    // reads_ already counts this read, so the first gets no growth and the third gets twice the
    // step.
    if (reads_ > 1 && cfg_.latency_growth > 0) lat += size_t(cfg_.latency_growth) * size_t(reads_ - 1);
    // False pairs in the filler, each a whole stride before what follows.
    size_t pos = 1;
    for (int k = 0; k < cfg_.false_pairs; ++k) {
      rng_ = mix(rng_ + 0x6D2B79F5u);
      int line = int(rng_ % 127u);
      // A false pair must not carry the last real row's number, so that one is moved just out of
      // range.
      if (line == kFrameRows - 1) line = kFrameRows;
      if (pos + 4 < n) {
        in[pos] = 0x0A;
        in[pos + 1] = 0xAA;
        in[pos + 2] = uint8_t(rng_ >> 8);
        in[pos + 3] = uint8_t(line);
      }
      pos += kStride + 3;
    }
    // Real records start after the false pairs, even when the latency is shorter.
    pos = std::max(pos, lat);
    for (int line = 0; line < kFrameRows; ++line) {
      // A missing line takes no room: the next record moves up into its place.
      if (std::find(cfg_.missing_lines.begin(), cfg_.missing_lines.end(), line) != cfg_.missing_lines.end())
        continue;
      put_record(in, n, pos, line, frame);
      pos += kStride;
      if (line == 40 && cfg_.high_line > 95) {
        put_record(in, n, pos, cfg_.high_line, frame);
        pos += kStride;
      }
    }
    return op;
  }
  // The length is tested first, which keeps the look at out[8] inside the buffer.
  if (n >= kSlot && n % kSlot == 0 && c == 0x2E && out[8] == 0x90) {
    const size_t k = n / kSlot;
    char b[32];
    snprintf(b, sizeof b, "lines %zu", k);
    op.name = b;
    op.answer_at = 0;
    memset(in, kFiller, n);
    const std::vector<uint16_t> frame = frame_for_read();
    for (size_t j = 0; j < k; ++j) {
      const uint8_t* slot = out + j * kSlot;
      if (slot[0] != 0x2E || slot[3] != slot[4] || slot[8] != 0x90) {
        violation(op.name + " bad slot");
        continue;
      }
      rng_ = mix(rng_ + 0x6D2B79F5u);
      // The latest start is 12 + 199 = 211, and a 196-byte record then ends at 407, inside its
      // 720-byte slot.
      const size_t at = j * kSlot + 12 + rng_ % 200u;
      put_record(in, n, at, slot[3] < kFrameRows ? slot[3] : 0, frame);
    }
    return op;
  }
  if (is_register(c) && n >= 4 && n <= 16 && out[1] == kFiller && out[2] == kFiller) {
    op.name = hex_frame(out, n);
    op.answer_at = 3;
    std::vector<uint8_t>& prev = regs_[c];
    // The answer is the register's former contents, padded with zeros, so it must be copied out
    // before the new payload replaces them.
    for (size_t i = 3; i < n; ++i) in[i] = i - 3 < prev.size() ? prev[i - 3] : 0;
    if (cfg_.echo_flip_at >= 3 && size_t(cfg_.echo_flip_at) < n) in[cfg_.echo_flip_at] ^= 0x01;
    prev.assign(out + 3, out + n);
    return op;
  }
  op.name = "unknown";
  violation("unknown frame");
  return op;
}

}  // namespace sensorhost
