// A private trusted-storage folder with directory names switched on, and the
// request's log buffer, for the tests of the second TA's host code.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "teehost/tee_host.h"
#include "tfp_log.h"

namespace fp_server_test {

class StorageAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/fp-server-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    teehost::set_storage_root(root);
    teehost::storage_reset();
    teehost::storage_use_directories(true);
    tfp_log_reset();
    log.assign(TFP_LOG_BUFF_SIZE, 0);
    log_buff = log.data();
  }
  void TearDown() override {
    tfp_log_reset();
    teehost::storage_use_directories(false);
    teehost::storage_reset();
    std::filesystem::remove_all(root);
  }
  std::string log_text() const { return std::string(log.data()); }
  std::string file(const std::string& rel) const {
    std::ifstream f(root + "/" + rel, std::ios::binary);
    if (!f) return "<none>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string root;
  std::vector<char> log;
};

}  // namespace fp_server_test
