// Fixture of the TA tests: virtual time, every module at its start state,
// console captured, and helpers that build fingerprint messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_time.h"
#include "kx_pf_fp.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"
#include "vx_bytes.h"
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

inline void ta_reset_all() {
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

// One platform message buffer with the header fields as words.
struct Msg {
  // Header of four little-endian words: command at 0, dlen at 4, chunk at 8, result at 12. The
  // payload starts at 16.
  std::vector<uint8_t> buf = std::vector<uint8_t>(KX_PF_FP_MSG_BUF_SIZE, 0);
  tarnwick_param_t param{0, 0, 0, 0};

  Msg() = default;
  Msg(uint32_t cmd, int32_t dlen, int32_t chunk) { set(cmd, dlen, chunk); }
  // Writes the header only, so a reused Msg keeps the payload bytes of its last exchange.
  void set(uint32_t cmd, int32_t dlen, int32_t chunk, int32_t result = 0) {
    vx_wr_le32(buf.data(), cmd);
    vx_wr_le32s(buf.data() + 4, dlen);
    vx_wr_le32s(buf.data() + 8, chunk);
    vx_wr_le32s(buf.data() + 12, result);
  }
  uint32_t cmd() const { return vx_rd_le32(buf.data()); }
  int32_t dlen() const { return vx_rd_le32s(buf.data() + 4); }
  int32_t chunk() const { return vx_rd_le32s(buf.data() + 8); }
  int32_t result() const { return vx_rd_le32s(buf.data() + 12); }
  uint8_t* data() { return buf.data() + 16; }
  int invoke() { return kx_pf_fp_invoke_command(&param, buf.data()); }
};

class TaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::clock::set_virtual(true, 1000000000ull);
    ta_reset_all();
    // Installed after the resets, so whatever they print stays out of console.
    teehost::set_console_capture([this](const std::string& s) { console += s; });
  }
  void TearDown() override {
    // The capture lambda holds this, so it must go before the fixture is destroyed.
    teehost::set_console_capture(nullptr);
    ta_reset_all();
    l4host::clock::set_virtual(false);
  }
  // Kept out of SetUp so that a test can arrange module state before the TA initialises.
  void init() { kx_pf_fp_init(); }

  std::string console;
};

// The ring records of a drained log as {level, tag, text}.
struct LogRecord {
  uint32_t level;
  std::string tag;
  std::string text;
};
// Walks records of '!', a 4-byte level, a 32-byte tag field and NUL-terminated text, stopping at n
// or at the first byte that is not '!'.
inline std::vector<LogRecord> parse_ring(const uint8_t* p, size_t n) {
  std::vector<LogRecord> out;
  size_t i = 0;
  while (i < n && p[i] == '!') {
    LogRecord r;
    r.level = vx_rd_le32(p + i + 1);
    r.tag = std::string(reinterpret_cast<const char*>(p + i + 5));
    r.text = std::string(reinterpret_cast<const char*>(p + i + 37));
    // The text's length sets the step: "abc" makes a record of 1 + 4 + 32 + 3 + 1 = 41 bytes.
    i += 1 + 4 + 32 + r.text.size() + 1;
    out.push_back(r);
  }
  return out;
}
