// The bytes a sensor of the second family clocks back to a frame read and to
// a line read.  Input: byte 0 picks the frame-read length (0: 51200), byte 1
// the lines of the line read, the rest is the stream clocked back (0x66 once
// it is used up), to both reads.  Whatever the bytes: nothing is written
// outside the frame, and a frame read succeeds only when every line of the
// frame came in a record of the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "teehost/tee_host.h"
#include "tessmark_sensor.h"
#include "tfp_log.h"
#include "tfp_spi.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xC3;

std::vector<uint8_t> g_stream;

// Answers one-byte commands with their byte and longer transfers from the
// stream.
void answer(const uint8_t*, uint8_t* in, size_t n) {
  if (n == 1) {
    in[0] = 1;
    return;
  }
  for (size_t i = 0; i < n; ++i) in[i] = i < g_stream.size() ? g_stream[i] : 0x66;
}

bool guards_intact(const std::vector<uint8_t>& buf) {
  for (size_t i = 0; i < kGuard; ++i)
    if (buf[i] != kFill || buf[buf.size() - 1 - i] != kFill) return false;
  return true;
}

// Every line of the image is the data of a record of its number in the
// first `n` bytes of the stream.
bool every_line_from_a_record(const uint8_t* image, size_t n) {
  std::vector<std::vector<size_t>> at(96);
  const size_t len = n < g_stream.size() ? n : g_stream.size();
  std::vector<uint8_t> s(n, 0x66);
  memcpy(s.data(), g_stream.data(), len);
  for (size_t p = 0; p + TFP_LINE_RECORD <= n; ++p)
    if (s[p] == 0x0A && s[p + 1] == 0xAA && s[p + 3] < 96) at[s[p + 3]].push_back(p);
  for (int line = 0; line < 96; ++line) {
    bool found = false;
    for (size_t p : at[size_t(line)])
      if (memcmp(s.data() + p + 4, image + line * TFP_LINE_BYTES, TFP_LINE_BYTES) == 0) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  teehost::spi_set_transcript(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tessmark_sensor_reset();
  tfp_log_reset();
  teehost::spi_set_transcript(false);
  teehost::spi_attach(answer);
  tessmark_spi_open();
  g_stream.assign(data + 2, data + size);
  int s = data[0] == 0 ? TFP_TRANSFER_MAX : 1 + data[0] * 201;
  if (s > TFP_TRANSFER_MAX) s = TFP_TRANSFER_MAX;
  g_tfp_data.sensor_image_transfer_size = s;

  std::vector<uint8_t> frame(TFP_FRAME_BYTES + 2 * kGuard, kFill);
  const int r = tessmark_read_image(frame.data() + kGuard);
  FUZZ_CHECK(r == 0 || r == -1);
  FUZZ_CHECK(guards_intact(frame));
  if (r == 0) {
    FUZZ_CHECK(every_line_from_a_record(frame.data() + kGuard, size_t(s)));
    FUZZ_CHECK(g_tfp_data.sensor_image_transfer_size <= TFP_TRANSFER_MAX);
    FUZZ_CHECK(g_tfp_data.sensor_image_transfer_size >= TFP_FRAME_BYTES);
  } else {
    FUZZ_CHECK(g_tfp_data.sensor_image_transfer_size == s);
  }

  // Line read: byte 1 picks every line whose number modulo 8 is below its
  // low three bits plus one, or the 14 sampled lines when bit 7 is set.
  std::vector<uint8_t> lines(TFP_FRAME_BYTES + 2 * kGuard, kFill);
  if (data[1] & 0x80) {
    FUZZ_CHECK(tessmark_read_image_by_lines(lines.data() + kGuard) == 0);
  } else {
    uint8_t flags[96] = {};
    const int keep = (data[1] & 7) + 1;
    for (int i = 0; i < 96; ++i) flags[i] = (i % 8) < keep ? 1 : 0;
    FUZZ_CHECK(tessmark_tzspi_config_read_onelines(96, flags, lines.data() + kGuard) == 0);
  }
  FUZZ_CHECK(guards_intact(lines));

  teehost::spi_attach(nullptr);
  return 0;
}
