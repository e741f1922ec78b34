// The daemon's test fixture: a fresh normal-world folder and binder folder
// per test, a device laid out as qosmgr-host lays it out, the in-process
// power HAL, recorded sleeps (a park in do_exit ends the call under test
// with Parked), the log captured.
#ifndef TESTS_QOSMGR_QOSMGR_FIXTURE_H
#define TESTS_QOSMGR_QOSMGR_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cutils/properties.h"
#include "fake_power.h"
#include "fp_host/android_host.h"
#include "log/log.h"
#include "qosmgr.h"
#include "qosmgr_db.h"

// Thrown from the 10-second sleep of do_exit: the daemon would park there.
struct Parked {};

class QosmgrTest : public ::testing::Test {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    static int counter = 0;
    // A memory file system when there is one (files are replaced often).
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base /
           ("qosmgr-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    root_ = (dir_ / "nw").string();
    setenv("FP_HOST_NW_ROOT", root_.c_str(), 1);
    setenv("FP_HOST_BINDER_DIR", (dir_ / "binder").c_str(), 1);
    fp_host::log_set_quiet(true);
    fp_host::log_capture_start();
    fp_host::clock_record_sleeps(true);
    fp_host::clock_set_sleep_hook([](size_t, uint64_t ns) {
      if (ns == 10000000000ull) throw Parked{};
    });
    power_hal_wrap_reset();
    policy_state_init(&ps_);
  }

  void TearDown() override {
    {
      PolicyGuard guard;
      free_ps(&ps_);
    }
    power_hal_wrap_reset();
    fp_host::clock_set_sleep_hook(nullptr);
    fp_host::clock_record_sleeps(false);
    fp_host::log_capture_stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The in-process HAL, registered as "default" in this test's binder folder.
  android::sp<FakePower> start_hal(int32_t first_handle = 1) {
    hal_ = new FakePower(first_handle);
    EXPECT_EQ(hal_->registerAsService("default"), android::OK);
    return hal_;
  }

  void tree(qosmgr_db::TreeOptions o = {}) {
    o.key = QOSMGR_DB_SCRAMBLE;
    ASSERT_TRUE(qosmgr_db::lay_out_tree(root_, o));
  }
  void booted_tree_with(const std::string& xml, qosmgr_db::TreeOptions o = {}) {
    o.booted = true;
    o.policy_xml = xml;
    tree(o);
  }

  // Loads the policy file; true when parser_config returned 0, false for -1;
  // *parked when it parked instead.
  int load(bool* parked = nullptr) {
    if (parked) *parked = false;
    try {
      return parser_config(QOSMGR_CONFIG, &ps_);
    } catch (const Parked&) {
      if (parked) *parked = true;
      return -2;
    }
  }

  std::string host(const std::string& dev) const { return root_ + dev; }
  void put(const std::string& dev, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(host(dev)).parent_path());
    std::ofstream(host(dev), std::ios::binary | std::ios::trunc) << text;
  }
  std::string get(const std::string& dev) const {
    std::ifstream in(host(dev), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& dev) const { return std::filesystem::exists(host(dev)); }
  std::string prop(const char* key) const {
    char v[PROPERTY_VALUE_MAX];
    property_get(key, v, "<unset>");
    return v;
  }

  std::vector<std::string> log_texts(int prio = -1) const {
    std::vector<std::string> out;
    for (const auto& l : fp_host::log_captured()) {
      if (l.tag == "qosmgr" && (prio < 0 || l.prio == prio)) out.push_back(l.text);
    }
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& t : log_texts()) {
      if (t == text) return true;
    }
    return false;
  }
  int count_logged(const std::string& text) const {
    int n = 0;
    for (const auto& t : log_texts()) n += t == text;
    return n;
  }

  // Every regular file of the tree and the property store, for "nothing changed".
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        files[e.path().string()] = ss.str();
      }
    }
    return files;
  }

  std::filesystem::path dir_;
  std::string root_;
  policy_state ps_;
  android::sp<FakePower> hal_;
};

#endif
