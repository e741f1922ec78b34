// A chip's answers as the 5731 driver reads them: every byte clocked in
// comes from the input (0xFF once it is used up).  Whatever the answers: no
// fault, nothing written past a read's buffer or record, every result 0 or
// negative (the access layer's only its own codes), bound only after a
// successful start-up, clocks within the speed tests' steps, the gain
// control's state and pixel width restored, no burst above its capacity and
// a bounded virtual time.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "ic5731_access_drive.h"
#include "sensorhost/chip.h"
#include "ta/ta_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ta_fuzz::reset_all();
  ic_5731_state_reset();
  l4host::clock::set_virtual(true, 1000000000ull);
  FUZZ_CHECK(sensor_fuzz::sync_config() == 0);
  auto chip = std::make_shared<sensorhost::StreamChip>(0x5731, std::vector<uint8_t>(data, data + size));
  chip->transcript().set_enabled(false);
  teehost::spi_set_transcript(false);
  sensorhost::attach(chip);

  const ic5731_fuzz::Pass p = ic5731_fuzz::drive();
  for (int r : p.access) FUZZ_CHECK(r == 0 || r == -1 || r == -103 || r == -104);
  FUZZ_CHECK(p.init <= 0);
  FUZZ_CHECK((p.init == 0) == (g_device != nullptr));
  for (int r : p.slots) FUZZ_CHECK(r <= 0);
  FUZZ_CHECK(p.buffers_ok);
  FUZZ_CHECK(p.speeds_ok);
  FUZZ_CHECK(p.agc_ok);
  // Four cycles of at most 24 tries of 25 ms, and the speed tests' sleeps.
  FUZZ_CHECK(p.init_ns < 10ull * 1000000000ull);

  sensorhost::attach(nullptr);
  ic_5731_state_reset();
  ta_fuzz::reset_all();
  return 0;
}
