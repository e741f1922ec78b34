// A chip's answers as the 5731 access layer reads them: every byte clocked
// in comes from the input (0xFF once it is used up).  Whatever the answers:
// no fault, nothing written past a read's buffer, every result 0 or one of
// the layer's error codes, and a bounded number of transfers; the start-up
// on the same answers binds only on success and stays within its bounds.
#include <string.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "ic_5731.h"
#include "sensor_bus_drive.h"
#include "sensorhost/chip.h"
#include "ta/ta_fuzz.h"

namespace {

bool known(int r) { return r == 0 || r == -1 || r == -103 || r == -104; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ta_fuzz::reset_all();
  l4host::clock::set_virtual(true, 1000000000ull);
  FUZZ_CHECK(sensor_fuzz::sync_config() == 0);
  auto chip = std::make_shared<sensorhost::StreamChip>(0x5731, std::vector<uint8_t>(data, data + size));
  teehost::spi_set_transcript(false);
  sensorhost::attach(chip);

  FUZZ_CHECK(known(ic_5731_write_cmd(0x17, 1)));
  FUZZ_CHECK(known(ic_5731_write_register(0x2874, 1)));
  uint16_t v = 0;
  FUZZ_CHECK(known(ic_5731_read_cmd(0x11, &v)));
  FUZZ_CHECK(known(ic_5731_read_register(0x2506, &v)));
  uint8_t b8 = 0;
  FUZZ_CHECK(known(ic_5731_read_register8(0x2506, &b8)));
  // Reads stay inside their buffers.
  std::vector<uint8_t> buf(96 + 16, 0xA5);
  FUZZ_CHECK(known(ic_5731_read_cmd_data(0x40, buf.data(), 3)));
  FUZZ_CHECK(known(ic_5731_read_fifo(buf.data(), 96, 40)));
  for (size_t i = 96; i < buf.size(); ++i) FUZZ_CHECK(buf[i] == 0xA5);
  // A list stops at its first failing entry: at most 5 attempts of two
  // transfers per entry, and one reopening 0x24 per mismatch.
  const size_t before = chip->transcript().ops().size();
  FUZZ_CHECK(known(write_list(ic_5731_cfg_detect_status, sizeof ic_5731_cfg_detect_status, 1)));
  FUZZ_CHECK(chip->transcript().ops().size() - before <= 4 * 15);
  FUZZ_CHECK(known(ic_5731_clear_int()));

  // The start-up on the same answers: bound only on success, the clocks
  // within the steps the speed tests may take.
  ic_5731_state_reset();
  const uint16_t id = 0x5731;
  const uint64_t t0 = l4host::clock::now_ns();
  const int init = vx_device_init(&id);
  FUZZ_CHECK(init <= 0);
  FUZZ_CHECK((init == 0) == (g_device != nullptr));
  FUZZ_CHECK(m_5731.m_spi_speed >= 1000000 && m_5731.m_spi_speed <= 2800000);
  FUZZ_CHECK(m_5731.m_speed_nav >= 1000000 && m_5731.m_speed_nav <= 6000000);
  // Four cycles of at most 24 tries of 25 ms, and the speed tests' sleeps.
  FUZZ_CHECK(l4host::clock::now_ns() - t0 < 10ull * 1000000000ull);
  if (init == 0) {
    // An image read into a one-frame record stays inside it.
    std::vector<uint8_t> mem(sizeof(vx_sensor_data_t) + 12800 + 64, 0xA5);
    auto* rec = reinterpret_cast<vx_sensor_data_t*>(mem.data());
    memset(rec, 0, sizeof *rec);
    rec->cols = 80;
    rec->rows = 80;
    rec->max_count = 1;
    FUZZ_CHECK(g_device->ops.read_sensor_data(rec, 0) <= 0);
    FUZZ_CHECK(rec->used_count <= 1);
    for (size_t i = sizeof(vx_sensor_data_t) + 12800; i < mem.size(); ++i) FUZZ_CHECK(mem[i] == 0xA5);
    FUZZ_CHECK(g_device->ops.check_alive() <= 0);
    FUZZ_CHECK(g_device->ops.config_power_mode(2) <= 0);
  }
  ic_5731_state_reset();

  sensorhost::attach(nullptr);
  ta_fuzz::reset_all();
  return 0;
}
