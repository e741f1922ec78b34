// A chip's answers as the MCU drivers read them.  Byte 0 of the input picks
// the chip id; every byte clocked in on the bus afterwards comes from the
// rest of the input (0xFF once it is used up).  Whatever the answers: no
// fault, nothing written past the raw or navigation record, every slot
// returns 0 or a TA error code, no count above its record's capacity, and
// the pass ends within a bounded virtual time.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "sensor_bus_drive.h"
#include "sensorhost/chip.h"
#include "ta/ta_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ta_fuzz::reset_all();
  sensor_fuzz::reset_families();
  l4host::clock::set_virtual(true, 1000000000ull);
  FUZZ_CHECK(sensor_fuzz::sync_config() == 0);
  const uint16_t id = sensor_fuzz::kChipIds[data[0] % std::size(sensor_fuzz::kChipIds)];
  auto chip = std::make_shared<sensorhost::StreamChip>(id, std::vector<uint8_t>(data + 1, data + size));
  chip->transcript().set_enabled(false);
  teehost::spi_set_transcript(false);
  sensorhost::attach(chip);

  const sensor_fuzz::Pass p = sensor_fuzz::drive(id);
  FUZZ_CHECK(p.init <= 0);
  FUZZ_CHECK((p.init == 0) == (g_device != nullptr));
  for (int r : p.results) FUZZ_CHECK(r <= 0);
  FUZZ_CHECK(p.raw_guard_ok);
  FUZZ_CHECK(p.nav_guard_ok);
  FUZZ_CHECK(p.counts_ok);
  // Every wait of these drivers is bounded; a pass stays far below this.
  FUZZ_CHECK(p.elapsed_ns < 600ull * 1000000000ull);

  sensorhost::attach(nullptr);
  ta_fuzz::reset_all();
  return 0;
}
