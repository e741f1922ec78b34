// A 577x chip's answers as the driver reads them.  Byte 0 of the input
// picks the variant; every byte clocked in on the bus afterwards comes from
// the rest of the input (0xFF once it is used up).  Whatever the answers: no
// fault, nothing written past the raw or navigation record, every slot
// returns 0 or a TA error code, no count above its record's capacity, and
// the pass ends within a bounded virtual time.
#include <cstdint>
#include <memory>
#include <vector>

#include "fp_memory.h"
#include "fuzz_check.h"
#include "ic577x_bus_drive.h"
#include "sensorhost/chip.h"
#include "ta/ta_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

// The algorithm pool the driver's descrambling takes its cipher objects from.
static uint32_t g_pool[0x40000];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ta_fuzz::reset_all();
  fp_memory_reset();
  MemInit(g_pool, int(sizeof g_pool));
  ic_577x_state_reset();
  l4host::clock::set_virtual(true, 1000000000ull);
  FUZZ_CHECK(ic577x_fuzz::sync_config() == 0);
  const uint16_t id = ic577x_fuzz::kChipIds[data[0] % std::size(ic577x_fuzz::kChipIds)];
  auto chip = std::make_shared<sensorhost::StreamChip>(id, std::vector<uint8_t>(data + 1, data + size));
  chip->transcript().set_enabled(false);
  teehost::spi_set_transcript(false);
  sensorhost::attach(chip);

  const ic577x_fuzz::Pass p = ic577x_fuzz::drive(id);
  FUZZ_CHECK(p.init == 0);  // the bind touches no chip
  for (int r : p.results) FUZZ_CHECK(r <= 0);
  FUZZ_CHECK(p.guards_ok);
  FUZZ_CHECK(p.counts_ok);
  // Every wait of the driver is bounded; a pass stays far below this.
  FUZZ_CHECK(p.elapsed_ns < 600ull * 1000000000ull);

  sensorhost::attach(nullptr);
  MemDestroy();
  fp_memory_reset();
  ic_577x_state_reset();
  ta_fuzz::reset_all();
  return 0;
}
