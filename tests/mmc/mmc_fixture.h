// Test support of the MMC and SD card layer: the four controllers and the
// pin controller on the io bus with chosen cards, the layer's state reset,
// debug lines shown, and the test thread acting as the storage server's
// task on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "mmc_core.h"
#include "mmc_drv.h"
#include "msdc.h"
#include "sochost/msdc_model.h"

namespace mmctest {

using sochost::CardConfig;
using sochost::CardModel;
using Bytes = std::vector<uint8_t>;

class MmcTest : public testing::Test {
 public:
  void SetUp() override {
    l4host::kernel_reset();
    l4host::clock::set_virtual(true);
    l4host::set_kip_log_level(0x08);  // threshold 2: debug lines shown
    task_ = l4host::task_create("kXsst");
    // MMC_TEST_ECHO=1 shows the console while debugging a case.
    bool echo = getenv("MMC_TEST_ECHO") != nullptr;
    l4host::task_set_console_sink(task_, [echo](std::string_view s) {
      if (echo) fwrite(s.data(), 1, s.size(), stderr);
    });
    scope_ = std::make_unique<l4host::ThreadScope>(task_);
    mmc_drv_static_init();
  }
  void TearDown() override {
    msdc_set_board(nullptr);
    scope_.reset();
    l4host::set_kip_log_level(l4host::kDefaultKipLogLevel);
    l4host::kernel_reset();
  }

  // Card `c` behind MMC0, nothing behind the others.
  std::shared_ptr<CardModel> put(const CardConfig& c, uint64_t seed = 7) {
    auto card = std::make_shared<CardModel>(c);
    dev_ = sochost::add_mmc_devices({card, nullptr, nullptr, nullptr}, seed);
    return card;
  }
  void put_none() { dev_ = sochost::add_mmc_devices({nullptr, nullptr, nullptr, nullptr}); }

  sochost::MsdcModel& ctl() { return *dev_.msdc[0]; }
  msdc_host* host() { return &g_msdc_host[0]; }
  mmc_card* card() { return &g_mmc_card[0]; }
  std::string console() { return l4host::task_console_text(task_); }
  void clear_console() { l4host::task_clear_console(task_); }
  bool saw(const std::string& s) { return console().find(s) != std::string::npos; }

  // Commands the controller saw with opcode `op`.
  std::vector<sochost::MsdcModel::Cmd> sent(uint32_t op) {
    std::vector<sochost::MsdcModel::Cmd> out;
    for (auto& c : ctl().commands())
      if ((c.raw & 0x3F) == op) out.push_back(c);
    return out;
  }

  static Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = uint8_t(x >> 16);
    }
    return b;
  }

 protected:
  l4host::Task* task_ = nullptr;
  std::unique_ptr<l4host::ThreadScope> scope_;
  sochost::MmcDevices dev_;
};

}  // namespace mmctest
