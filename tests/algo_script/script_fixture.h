// The second TA's command handlers on the scripted algorithm: a private
// trusted-storage folder, the keymaster's key, the virtual clock, the
// request's log buffer, and the TA state back at start for every test.
//
// The calibration record's three 8-bit images are filled with 1 (dataBmp),
// 2 (sito_col_Bmp) and 3 (sito_row_Bmp), and preprocessing is scripted to
// leave them, so that the first pixel an algorithm call receives tells which
// image the host chose.  Presence tests answer "no cross strip" and "a
// finger" unless a test scripts them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "quillon_script.h"
#include "teehost/tee_host.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_feature_table.h"
#include "tfp_index_list.h"
#include "tfp_log.h"
#include "tfp_template_store.h"

namespace fp_script_test {

constexpr uint64_t kStartMs = 1000;  // uptime when a test begins

// The keymaster's key of these tests: bytes 0x40, 0x41, ... 0x5F.
inline std::vector<uint8_t> device_key() {
  std::vector<uint8_t> k;
  for (int i = 0; i < 32; ++i) k.push_back(uint8_t(0x40 + i));
  return k;
}

class ScriptedTa : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::clock::set_virtual(true, kStartMs * 1'000'000ull);
    std::string t = "/tmp/fp-script-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    teehost::cp_reset();
    teehost::keymaster_reset();
    teehost::set_hmac_key(device_key());
    tfp_log_reset();
    log.assign(TFP_LOG_BUFF_SIZE, 0);
    log_buff = log.data();
    quillon_script::reset();
    tfp_commands_reset();
    tfp_template_store_reset();
    tfp_feature_table_reset();
    tfp_device_reset();
    quillon_script::script().real_presence = false;
    quillon_script::script().preprocess = [](uint16_t*, calibrationPara*) {};
    calibrationPara& c = gBgImg.caliPara;
    memset(c.dataBmp, 1, sizeof c.dataBmp);
    memset(c.sito_col_Bmp, 2, sizeof c.sito_col_Bmp);
    memset(c.sito_row_Bmp, 3, sizeof c.sito_row_Bmp);
    tfp_data_init(0);
    ASSERT_EQ(gLoadFeatureSuccess, 0) << log_text();
    clear_log();
  }
  void TearDown() override {
    tfp_commands_reset();
    tfp_template_store_reset();
    tfp_feature_table_reset();
    tfp_device_reset();
    quillon_script::reset();
    tfp_log_reset();
    teehost::keymaster_reset();
    teehost::cp_reset();
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    std::filesystem::remove_all(root);
    l4host::clock::set_virtual(false);
  }

  std::string log_text() const { return std::string(log.data()); }
  void clear_log() { std::fill(log.begin(), log.end(), 0); }
  static uint64_t now_ms() { return l4host::clock::now_ns() / 1'000'000ull; }
  static void advance_ms(uint64_t ms) { l4host::clock::advance_ns(ms * 1'000'000ull); }

  // Runs one handler on a request with `data` at its start; the reply.
  static rsp_cmd run(tfp_cmd_handler_t h, std::vector<uint8_t> data = {}) {
    send_cmd cmd = {};
    rsp_cmd rsp = {};
    if (!data.empty()) memcpy(cmd.data, data.data(), data.size());
    h(&cmd, &rsp);
    return rsp;
  }
  static int32_t word(const rsp_cmd& r, int n) { return int32_t(tfp_rsp_word(&r, n)); }

  struct Step {
    int32_t percent, fingerid, status, result;
  };
  static Step step() {
    const rsp_cmd r = run(tfp_cmd_regidter);
    return {word(r, 0), word(r, 1), word(r, 2), word(r, 3)};
  }
  // FP_REQUEST_SAVEREGISTER for a secure user id: reply word 0.
  static int32_t save(uint64_t sid) {
    std::vector<uint8_t> d(8);
    for (int i = 0; i < 8; ++i) d[i] = uint8_t(sid >> (8 * i));
    return word(run(tfp_cmd_saveregister, d), 0);
  }
  // A whole enrolment of a finger carrying `tag`: 13 accepted steps, then
  // the store; the slot it went into.
  int32_t enrol(int32_t tag, uint64_t sid) {
    quillon_script::script().next_tag = tag;
    for (int i = 0; i < 13; ++i) EXPECT_EQ(step().status, REGISTER_NORMAL) << log_text();
    const int32_t fid = save(sid);
    EXPECT_GT(fid, 0) << log_text();
    const int32_t slot = get_FeatureIndexByID(fid) + 1;
    EXPECT_GE(slot, 1);
    return slot;
  }

  std::string root;
  std::vector<char> log;
};

}  // namespace fp_script_test
