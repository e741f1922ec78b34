// sendCmd with 4 KB of data through the fingerprint HAL bridge to an echoing
// daemon stand-in: one binder round trip each, the reply delivered to the
// client's callback.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "fp_host/android_host.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprint.h"

// Times sendCmd calls from this process, through a bridge fetched here, to a daemon running as a
// child process. Setup is built on first use: it makes a private binder folder, starts the daemon,
// waits for its service, registers the callback and repeats the command until it is accepted. A
// step that fails leaves its reason in error, and the benchmark then skips. The environment is
// handed to the child so that it finds the same binder folder.
extern char** environ;

namespace {

using ::android::sp;
using ::vendor::cv::cvfingerprint::V1_0::ICvfingerprint;
using ::vendor::cv::cvfingerprint::V1_0::ICvfingerprintCallback;

struct Sink : public ICvfingerprintCallback {
  // Atomic, so the count stays right if callbacks arrive on another thread.
  std::atomic<size_t> bytes{0};
  ::android::hardware::Return<void> onSendCmd(int32_t, int32_t, int32_t,
                                              const ::android::hardware::hidl_vec<uint8_t>& d) override {
    bytes += d.size();
    return ::android::hardware::Void();
  }
};

// One daemon and one bridge for every repetition.
struct Setup {
  pid_t daemon = -1;
  sp<ICvfingerprint> hal;
  sp<Sink> sink;
  std::string error;
  std::string folder;

  Setup() {
    char tmpl[] = "/tmp/fp-binder-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "no temporary folder";
      return;
    }
    // Stored at once, so the destructor removes the folder even when a later step fails.
    folder = tmpl;
    ::setenv("FP_HOST_BINDER_DIR", tmpl, 1);
    fp_host::log_set_quiet(true);
    char* args[] = {const_cast<char*>(CVFP_DAEMON_PATH), const_cast<char*>("--reply"),
                    const_cast<char*>("echo"), nullptr};
    if (::posix_spawn(&daemon, CVFP_DAEMON_PATH, nullptr, nullptr, args, environ) != 0) {
      error = "cannot start the daemon stand-in " CVFP_DAEMON_PATH;
      return;
    }
    ::android::ProcessState::initWithDriver("/dev/vndbinder");
    auto sm = ::android::defaultServiceManager();
    // Waits about 5 seconds at most (1000 tries of 5 ms). Running out sets no error here; the
    // sendCmd loop below reports it if the bridge cannot connect.
    for (int i = 0; i < 1000 && !sm->checkService(::android::String16("CorvaneFingerprintService")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hal = ICvfingerprint::getService("default", true);
    if (!hal) {
      error = "cannot fetch the bridge";
      return;
    }
    sink = new Sink;
    hal->setNotify(sink);
    for (int i = 0; i < 1000; ++i) {
      // The same command as the timed one, so a result of 0 shows that the road works before
      // timing starts.
      if (int32_t(hal->sendCmd(1, 0, 4096)) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    error = "bridge did not connect";
  }
  ~Setup() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // The wait afterwards reaps the child.
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_SendCmd4K(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    int32_t r = s.hal->sendCmd(1, 0, 4096);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the 4096 bytes of the request only, not the echoed reply.
  state.SetBytesProcessed(state.iterations() * 4096);
}
// Real time is used because work done in the daemon process does not show in this process's CPU
// time.
BENCHMARK(BM_SendCmd4K)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
