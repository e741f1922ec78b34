// The sensor, calibration and diagnostic commands of the second TA on a
// simulated chip of its family, on virtual time, with a private storage
// folder and the request's log buffer; fingers are windows of real prints.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "quillon_heap.h"
#include "quillon_presence.h"
#include "quillon_preprocess.h"
#include "sensor_fixture.h"
#include "test_data.h"
#include "tfp_commands.h"
#include "tfp_device.h"
#include "tfp_template_store.h"
#include "tfp_trigger.h"
#include "tfp_utils.h"

namespace fp_server_test {

class SensorCmdsTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    std::string t = "/tmp/fp-sensor-cmds-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    reset_all();
  }
  void TearDown() override {
    reset_all();
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    std::filesystem::remove_all(root);
    SensorTest::TearDown();
  }
  void reset_all() {
    tfp_sensor_cmds_reset();
    tfp_template_store_reset();
    tfp_dispatch_reset();
    tfp_device_reset();
    tfp_trigger_reset();
    quillonResetPreProcessState();
    quillonResetPresenceState();
  }

  // Runs one command handler on a request of the given words (or bytes).
  rsp_cmd run(tfp_cmd_handler_t h, std::initializer_list<uint32_t> words = {}) {
    send_cmd cmd{};
    int n = 0;
    for (uint32_t w : words) tfp_set_req_word(&cmd, n++, w);
    return run_cmd(h, &cmd);
  }
  rsp_cmd run_cmd(tfp_cmd_handler_t h, send_cmd* cmd) {
    rsp_cmd rsp{};
    h(cmd, &rsp);
    return rsp;
  }
  static int32_t word(const rsp_cmd& r, int n) { return int32_t(tfp_rsp_word(&r, n)); }
  int32_t answer(tfp_cmd_handler_t h, std::initializer_list<uint32_t> words = {}) {
    return word(run(h, words), 0);
  }
  bool logged(const std::string& s) const { return log_text().find(s) != std::string::npos; }

  // A chip on the bus with the gain, trigger and background calibrated by
  // FP_REQUEST_INIT.
  void initialised(sensorhost::Chip96Config cfg = {}) {
    put(std::move(cfg));
    ASSERT_EQ(answer(tfp_cmd_init, {0}), 0) << log_text();
    restart();
  }

  // Places a window of a print on the sensor from now on (x, y: the
  // window's top-left in the print), or lifts the finger.
  void finger_on(const char* rel, double x, double y) {
    const fp_test::Pgm pgm = fp_test::load_pgm(rel);
    ASSERT_FALSE(pgm.empty());
    auto pic = std::make_shared<sensorhost::Picture>();
    pic->cols = pgm.cols;
    pic->rows = pgm.rows;
    pic->pixels = pgm.pixels;
    sensorhost::Finger f;
    f.on = true;
    f.print = pic;
    f.x = x;
    f.y = y;
    chip->scene().timeline.push_back({chip->since_start_ns(), f});
  }
  void finger_off() { chip->scene().timeline.push_back({chip->since_start_ns(), sensorhost::Finger{}}); }

  // FP_REQUEST_CAPTURE_IMAGE with a path text.
  int32_t capture(const std::string& path) {
    send_cmd cmd{};
    memcpy(cmd.data, path.data(), std::min(path.size(), sizeof cmd.data));
    return word(run_cmd(tfp_cmd_capture_image, &cmd), 0);
  }

  std::string root;
};

}  // namespace fp_server_test
