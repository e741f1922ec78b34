// Set-up shared by the first TA's fuzz targets: virtual time, a console that
// goes nowhere, trusted storage in a folder of the run's own, every module
// of the TA back at its start state, and a chip of the tests' own family.
#ifndef TESTS_FUZZ_TA_TA_FUZZ_H
#define TESTS_FUZZ_TA_TA_FUZZ_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fake_time.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"
#include "test_chip.h"
#include "vx_algo.h"
#include "vx_commands.h"
#include "vx_config.h"
#include "vx_context.h"
#include "vx_debug.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_platform.h"
#include "vx_ta.h"
#include "vx_util.h"

namespace ta_fuzz {

// The device id the tests' chip family serves.
constexpr uint16_t kChipId = 0x5771;

inline void reset_all() {
  vx_ta_msg_reset();
  vx_ta_entry_reset();
  vx_log_reset();
  vx_pay_reset();
  vx_spi_reset();
  vx_file_reset();
  vx_util_reset();
  vx_commands_reset();
  vx_algo_reset();
  vx_context_reset();
  vx_device_reset();
  vx_config_reset();
  vx_debug_reset();
  fake_time_fail(0);
  teehost::set_malloc_failure(nullptr);
  teehost::spi_reset();
  teehost::storage_reset();
  teehost::keymaster_reset();
}

// Once per process: virtual time, a silent console and an empty storage
// folder (with the device folder) of this process, in memory when the host
// has /dev/shm (every stored file is synced when it is closed, which on a
// disk would make the file targets slow), else under the temporary folder.
inline void init_process() {
  l4host::clock::set_virtual(true, 1000000000ull);
  teehost::set_console_capture([](const std::string&) {});
  const char* tmp = getenv("TMPDIR");
  std::error_code ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", ec);
  std::string dir = std::string(shm ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp") + "/fp-fuzz-XXXXXX";
  if (mkdtemp(dir.data())) {
    static std::string made;
    made = dir;
    teehost::set_storage_root(dir + "/storage");
    setenv("FP_HOST_DEVICE", (dir + "/device").c_str(), 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
  }
  reset_all();
}

// Binds the tests' chip family with a cols x rows sensor: 0 or the bind's
// error.
inline int bind_chip(uint8_t cols, uint8_t rows) {
  test_chip::reset();
  test_chip::state().cols = cols;
  test_chip::state().rows = rows;
  test_chip::bind(kChipId);
  const uint16_t id = kChipId;
  return vx_device_init(&id);
}

}  // namespace ta_fuzz

#endif
