// Fixture of the command tests: a TA made through its export as a client
// makes it (created, configured, initialised for the tests' chip family),
// a storage folder of the test's own, and helpers that send one command.
#pragma once

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "fp_nav.h"
#include "ta_fixture.h"
#include "test_chip.h"
#include "vx_algo.h"
#include "vx_calibration.h"
#include "vx_commands.h"
#include "vx_tables.h"
#include "vx_trustlet.h"

using Bytes = std::vector<uint8_t>;

// Configuration byte offsets the tests set.
namespace cfgoff {
constexpr size_t kKeyEnable = 0, kNavEnable = 4, kKeyScreenOnOnly = 13, kScreenFollow = 14,
                 kEnrollMax = 23, kEnrollCount = 27, kMaxTemplates = 31, kFrameNum = 47,
                 kNavMin = 405, kNavMax = 406, kThreshX = 407, kThreshY = 408, kLogLevel = 411, kDumpData = 415,
                 kDumpPlain = 416, kKeepMode = 448, kSlide = 457, kCheckFinger = 458;
}

// The calibration transport of a cols x rows table from its layout: magic,
// geometry, max and min factor, quantised factors, bitmap, version 1 and
// the XOR check, zero padded to a multiple of 16.
inline Bytes transport_bytes(uint8_t cols, uint8_t rows, float hi, float lo) {
  const size_t n = size_t(cols) * rows, bm = (n + 7) / 8;
  Bytes t = {0xF0, 0x5A, cols, rows};
  uint8_t f[4];
  memcpy(f, &hi, 4);
  t.insert(t.end(), f, f + 4);
  memcpy(f, &lo, 4);
  t.insert(t.end(), f, f + 4);
  for (size_t i = 0; i < n; ++i) t.push_back(uint8_t(i * 7));
  t.insert(t.end(), bm, 0);
  uint8_t x = 0;
  for (uint8_t b : t) x ^= b;
  t.push_back(1);
  t.push_back(x);
  t.resize((t.size() + 15) & ~size_t(15), 0);
  return t;
}

class CommandsTest : public TaTest {
 protected:
  static constexpr uint16_t kChip = 0x5702;

  void SetUp() override {
    TaTest::SetUp();
    fp_memory_reset();
    engine_state_reset();
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    root_ = std::filesystem::path(testing::TempDir()) /
            ("commands-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    old_root_ = teehost::storage_root();
    teehost::set_storage_root(root_.string());
    cfg.assign(VX_CONFIG_SIZE, 0);
    vx_wr_le32(cfg.data() + cfgoff::kMaxTemplates, 10);
    vx_wr_le32(cfg.data() + cfgoff::kEnrollMax, 15);
    vx_wr_le32(cfg.data() + cfgoff::kFrameNum, 2);
    cfg[cfgoff::kNavMin] = 5;
    cfg[cfgoff::kNavMax] = 10;
    cfg[cfgoff::kThreshX] = 18;
    cfg[cfgoff::kThreshY] = 18;
    vx_wr_le32(cfg.data() + cfgoff::kLogLevel, 1);
    test_chip::reset();
    init();
  }
  void TearDown() override {
    vx_trustlet_destroy_cb();
    teehost::storage_reset();
    teehost::set_storage_root(old_root_);
    std::filesystem::remove_all(root_);
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    engine_state_reset();
    fp_memory_reset();
    TaTest::TearDown();
  }

  // One whole message with `data` and the room `room`.
  Msg send(uint32_t cmd, const Bytes& data, int32_t room) {
    Msg m(cmd, room, room < 0 ? 0 : room);
    if (!data.empty()) memcpy(m.data(), data.data(), data.size());
    last_result = m.invoke();
    return m;
  }
  Msg send(uint32_t cmd, const Bytes& data = {}) { return send(cmd, data, int32_t(data.size())); }

  // CREATE_TA, SYNC_CONFIG and INITIALIZE_TA for the tests' chip bound to
  // `chip`; the INITIALIZE_TA reply.
  Msg start(uint16_t chip = kChip, const Bytes& calibration = {}, int32_t room = 396) {
    test_chip::bind(chip);
    send(VX_CMD_TA_CREATE_TA);
    send(VX_CMD_TA_SYNC_CONFIG, cfg);
    EXPECT_EQ(last_result, 0);
    return initialize(chip, calibration, room);
  }
  Msg initialize(uint16_t chip, const Bytes& calibration = {}, int32_t room = 396) {
    Bytes d = {uint8_t(chip), uint8_t(chip >> 8)};
    d.insert(d.end(), calibration.begin(), calibration.end());
    if (!calibration.empty()) room = int32_t(398 + calibration.size());
    return send(VX_CMD_TA_INITIALIZE_TA, d, room);
  }

  // An empty template of the algorithm in `slot` under `fid`.
  static void put_finger(int slot, uint32_t fid) {
    ASSERT_EQ(algo_create_template(), 0);
    tplt_array[slot] = vx_tplt_entry{fid, g_curr_tplt};
    g_curr_tplt = nullptr;
  }

  static std::vector<std::string>& calls() { return test_chip::state().calls; }
  bool logged(const std::string& text) const { return console.find(text) != std::string::npos; }

  Bytes cfg;
  int last_result = 0;
  std::filesystem::path root_;
  std::string old_root_;
};
