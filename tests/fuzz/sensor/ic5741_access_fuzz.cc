// A 5741 chip's answers as the driver's access layer reads them: every byte
// clocked in comes from the input (0xFF once it is used up).  Whatever the
// answers: no fault, every result 0 or a TA error code, the writable list
// unchanged, and the pass ends within a bounded virtual time.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "ic5741_access_drive.h"
#include "sensor_bus_drive.h"
#include "sensorhost/chip.h"
#include "ta/ta_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ta_fuzz::reset_all();
  l4host::clock::set_virtual(true, 1000000000ull);
  FUZZ_CHECK(sensor_fuzz::sync_config() == 0);
  auto chip = std::make_shared<sensorhost::StreamChip>(0x5741, std::vector<uint8_t>(data, data + size));
  chip->transcript().set_enabled(false);
  teehost::spi_set_transcript(false);
  sensorhost::attach(chip);

  const uint64_t t0 = l4host::clock::now_ns();
  for (int r : ic5741_fuzz::drive()) FUZZ_CHECK(r <= 0);
  FUZZ_CHECK(memcmp(ic_5741_cfg_detect_finger_ntx_fix, ic_5741_cfg_detect_finger_ntx_default,
                    sizeof ic_5741_cfg_detect_finger_ntx_fix) == 0);
  FUZZ_CHECK(l4host::clock::now_ns() - t0 < 10ull * 1000000000ull);

  sensorhost::attach(nullptr);
  ta_fuzz::reset_all();
  return 0;
}
