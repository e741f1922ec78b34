// Helpers of the Android host layer's tests: a binder folder of the test's
// own, the fingerprint-daemon stand-in as a child process, its record of the
// parcels it received, and the captured log.
#ifndef TESTS_ANDROID_ANDROID_TEST_SUPPORT_H
#define TESTS_ANDROID_ANDROID_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "fp_host/android_host.h"
#include "log/log.h"

extern char** environ;

namespace android_test {

// A fresh FP_HOST_BINDER_DIR for this test process (each test runs in a
// process of its own), set before the first binder use.
// The folder is removed when the test process ends.
inline std::string use_fresh_binder_dir() {
  char tmpl[] = "/tmp/fp-binder-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  static std::string* made = nullptr;
  if (dir && !made) {
    made = new std::string(dir);
    const pid_t owner = ::getpid();
    static pid_t s_owner;
    s_owner = owner;
    std::atexit([] {
      std::error_code ec;
      if (::getpid() == s_owner) std::filesystem::remove_all(*made, ec);
    });
  }
  ::setenv("FP_HOST_BINDER_DIR", dir ? dir : "fp-binder", 1);
  return dir ? dir : "";
}

inline bool service_registered(const char* name = "CorvaneFingerprintService") {
  android::ProcessState::initWithDriver("/dev/vndbinder");
  return android::defaultServiceManager()->checkService(android::String16(name)) != nullptr;
}

// Waits (real time, at most 10 s) for a condition another process makes true.
template <typename F>
bool wait_for(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

#ifdef CVFP_DAEMON_PATH
// The fingerprint-daemon stand-in as a child process (tests that name its
// program).
class Daemon {
 public:
  // Starts the stand-in with its record file and the given options, and
  // waits for its registration.
  explicit Daemon(std::vector<std::string> args = {}, bool wait = true) {
    char tmpl[] = "/tmp/fp-daemon-record-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    record_ = tmpl;
    std::vector<std::string> all = {CVFP_DAEMON_PATH, "--record", record_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, CVFP_DAEMON_PATH, nullptr, nullptr, argv.data(), environ), 0);
    if (wait) {
      EXPECT_TRUE(wait_for([] { return service_registered(); })) << "daemon did not register";
    }
  }
  ~Daemon() {
    stop();
    ::unlink(record_.c_str());
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for the daemon's own end; its exit status, or -1.
  int waitExit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  // Lines "<code> <hex after the token>" in the order received.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::ifstream f(record_);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> recordsOf(int code) const {
    std::vector<std::string> out;
    std::string prefix = std::to_string(code) + " ";
    for (auto& l : records()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string record_;
};
#endif  // CVFP_DAEMON_PATH

inline int count_lines(int prio, const std::string& tag, const std::string& text) {
  int n = 0;
  for (auto& l : fp_host::log_captured()) {
    if (l.prio == prio && l.tag == tag && l.text == text) ++n;
  }
  return n;
}

inline std::string hex(const std::vector<uint8_t>& v) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

}  // namespace android_test

#endif
