// The second TA's sensor stack: one frame read of a 51200-byte stream (the
// driver's part: transfer buffers and reassembly, against a recorded stream),
// and one finger capture of the device layer on the simulated chip with a
// finger of a print on it, its waits on virtual time.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <vector>

#include "host_data.h"
#include "l4host/clock.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "sensorhost/chip96.h"
#include "teehost/tee_host.h"
#include "tessmark_sensor.h"
#include "tfp_device.h"
#include "tfp_log.h"
#include "tfp_trigger.h"

namespace {

void fresh_state() {
  teehost::spi_reset();
  teehost::spi_set_transcript(false);
  tessmark_sensor_reset();
  tfp_device_reset();
  tfp_trigger_reset();
  tfp_log_reset();
  quillonResetPreProcessState();
  quillonResetPresenceState();
  tessmark_spi_open();
}

void BM_ReadImage51200(benchmark::State& state) {
  l4host::clock::set_virtual(true, 1'000'000'000ull);
  fresh_state();
  // Record one stream of the simulated chip, then answer every read with it.
  auto chip = std::make_shared<sensorhost::Chip96>(0x96, sensorhost::Scene{});
  chip->transcript().set_enabled(false);
  std::vector<uint8_t> out(TFP_TRANSFER_MAX, 0x66), stream(TFP_TRANSFER_MAX);
  out[0] = 0x90;
  chip->transfer(out.data(), stream.data(), stream.size(), 7500000);
  teehost::spi_attach([&stream](const uint8_t*, uint8_t* in, size_t n) {
    if (n == stream.size()) memcpy(in, stream.data(), n);
  });
  std::vector<uint8_t> image(TFP_FRAME_BYTES);
  for (auto _ : state) {
    g_tfp_data.sensor_image_transfer_size = TFP_TRANSFER_MAX;
    if (tessmark_read_image(image.data()) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(image.data());
  }
  teehost::spi_reset();
  l4host::clock::set_virtual(false);
}
BENCHMARK(BM_ReadImage51200);

void BM_ReadFingerImage(benchmark::State& state) {
  const fp_bench::Pgm pgm = fp_bench::load_pgm("fvc2002/DB3_B/101_1.pgm");
  if (pgm.pixels.empty()) {
    state.SkipWithError(fp_bench::kMissingData);
    return;
  }
  l4host::clock::set_virtual(true, 1'000'000'000ull);
  fresh_state();
  auto pic = std::make_shared<sensorhost::Picture>();
  pic->cols = pgm.cols;
  pic->rows = pgm.rows;
  pic->pixels = pgm.pixels;
  auto chip = std::make_shared<sensorhost::Chip96>(0x96, sensorhost::Scene{});
  chip->transcript().set_enabled(false);
  sensorhost::attach(chip);
  if (tfp_devInit(&gBgImg) != 0 || tfp_devGetBgImage(&gBgImg) != 0) {
    state.SkipWithError("initialisation failed");
    return;
  }
  sensorhost::Finger f;
  f.on = true;
  f.print = pic;
  f.x = 100;
  f.y = 100;
  chip->scene().timeline.push_back({chip->since_start_ns(), f});
  std::vector<uint8_t> image(TFP_IMG_BYTES);
  for (auto _ : state) {
    const int32_t r = tfp_devReadFingerImage(image.data(), 0);
    if (r != 0) state.SkipWithError("no finger");
    benchmark::DoNotOptimize(image.data());
  }
  sensorhost::attach(nullptr);
  teehost::spi_reset();
  l4host::clock::set_virtual(false);
}
BENCHMARK(BM_ReadFingerImage)->Unit(benchmark::kMillisecond);

}  // namespace
