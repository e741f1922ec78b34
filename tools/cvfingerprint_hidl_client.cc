// cvfingerprint-hidl-client: a HIDL host for the fingerprint HAL.
//
//   cvfingerprint-hidl-client [--daemon PATH] VERB [N] ...
//
// Fetches vendor.cv.cvfingerprint@1.0::ICvfingerprint through the
// passthrough path (which loads vendor.cv.cvfingerprint@1.0-impl.so), sets
// its callback, asks the version and sends one command per verb: enrol
// [samples], authenticate [finger], cancel, enumerate, remove [finger].  Each
// onSendCmd is printed as "onSendCmd CODE MARKER LEN HEX".  With --daemon the
// daemon stand-in at PATH is started first and ended at the end.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binder/IServiceManager.h"
#include "binder/ProcessState.h"
#include "cvfingerprint_commands.h"
#include "fp_host/android_host.h"
#include "vendor/cv/cvfingerprint/1.0/ICvfingerprint.h"

// Turns the verbs of the command line into steps, sends them one by one to the fingerprint HAL and
// prints what comes back. main() parses the whole line first, then starts the daemon if asked,
// fetches the HAL, sets the callback and only then sends commands. PrintingCallback records
// incoming events under a lock, and main() waits on it after the steps that raise one. The exit
// code is 2 for wrong usage, 1 for a failed step and 0 otherwise.
extern char** environ;

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::cv::cvfingerprint::V1_0::ICvfingerprint;
using ::vendor::cv::cvfingerprint::V1_0::ICvfingerprintCallback;

namespace {

// Shares its event list between the thread that delivers onSendCmd and the main thread in
// waitEvent(); mu_ guards the list, the read position and the order of printed lines.
class PrintingCallback : public ICvfingerprintCallback {
 public:
  Return<void> onSendCmd(int32_t code, int32_t marker, int32_t len,
                         const hidl_vec<uint8_t>& data) override {
    std::string hex;
    // Two hex digits and the terminating zero.
    char b[3];
    for (uint8_t v : data) {
      std::snprintf(b, sizeof b, "%02x", v);
      hex += b;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::printf("onSendCmd %d 0x%04x %d %s\n", code, unsigned(marker), len, hex.c_str());
    std::fflush(stdout);
    // A call with another marker is printed too, but it cannot satisfy waitEvent().
    if (marker == 0x4321) events_.push_back(code);
    cv_.notify_all();
    return ::android::hardware::Void();
  }

  // Waits (at most 2 s) for an event with this code.
  bool waitEvent(int32_t code) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before sleeping, so an event that arrived before the wait began
    // still counts.
    return cv_.wait_for(lock, std::chrono::seconds(2), [&] {
      for (size_t i = seen_; i < events_.size(); ++i) {
        if (events_[i] == code) {
          // Moves past the match and whatever came before it, so one event cannot serve two waits.
          // With events 1, 1, 1, 2 from an enrolment, waiting for 2 sets seen_ to 4, and a second
          // enrolment needs a new 2.
          seen_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int32_t> events_;
  size_t seen_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: cvfingerprint-hidl-client [--daemon PATH] VERB [N] ...\n"
               "verbs: enrol [samples], authenticate [finger], cancel, enumerate, remove [finger]\n");
  return 2;
}

// checkService looks once and returns without waiting, which lets main() set the pace and the
// limit of the polling.
bool service_registered() {
  return ::android::defaultServiceManager()->checkService(
             ::android::String16("CorvaneFingerprintService")) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon;
  // A wait_event of 0 means the command raises no event to wait for; len is the reply length asked
  // for.
  struct Step {
    int32_t cmd, arg, len, wait_event;
  };
  std::vector<Step> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    int32_t n = -1;
    // A following word that starts with a digit is the verb's number; otherwise n stays -1 and the
    // verb's default applies. The cast keeps isdigit defined for bytes above 127.
    if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) n = std::atoi(argv[i + 1]);
    if (a == "--daemon" && i + 1 < argc) {
      daemon = argv[++i];
      continue;
    }
    // An argument of 0 leaves the number of samples to the daemon, whose table then takes 3.
    if (a == "enrol") steps.push_back({cvfp_host::kCmdEnrol, n < 0 ? 0 : n, 1, cvfp_host::kEvEnrolDone});
    else if (a == "authenticate") steps.push_back({cvfp_host::kCmdAuthenticate, n < 0 ? 0 : n, 0, cvfp_host::kEvAuthResult});
    else if (a == "cancel") steps.push_back({cvfp_host::kCmdCancel, 0, 0, 0});
    else if (a == "enumerate") steps.push_back({cvfp_host::kCmdEnumerate, 0, cvfp_host::kMaxFingers, 0});
    else if (a == "remove") steps.push_back({cvfp_host::kCmdRemove, n < 0 ? 1 : n, 1, 0});
    else return usage();
    // Skips the number just used: "enrol 4 cancel" gives two steps, and 4 is not read as a verb.
    if (n >= 0) ++i;
  }
  if (steps.empty()) return usage();

  // Stays -1 without --daemon, so the kill at the end is skipped.
  pid_t child = -1;
  if (!daemon.empty()) {
    char* args[] = {const_cast<char*>(daemon.c_str()), nullptr};
    // posix_spawn returns the error number itself, so anything but 0 is a failure.
    if (posix_spawn(&child, daemon.c_str(), nullptr, nullptr, args, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", daemon.c_str());
      return 1;
    }
    ::android::ProcessState::initWithDriver("/dev/vndbinder");
    // Polls for at most about 5 s (500 times 10 ms), then goes on whether or not the service has
    // appeared.
    for (int i = 0; i < 500 && !service_registered(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int rc = 0;
  sp<ICvfingerprint> hal = ICvfingerprint::getService("default", true);
  if (!hal) {
    std::fprintf(stderr, "cannot fetch %s\n", ICvfingerprint::descriptor);
    rc = 1;
  } else {
    sp<PrintingCallback> callback(new PrintingCallback);
    // Set before the first command, so that the events of that command have somewhere to go.
    hal->setNotify(callback);
    std::printf("version %d\n", int32_t(hal->getVersion()));
    for (const Step& s : steps) {
      // The bridge answers -1 until its connection thread has found the daemon.
      int32_t r = -1;
      // Only -1 is tried again, for about 2 s in all; any other answer ends the loop at once.
      for (int i = 0; i < 200 && (r = hal->sendCmd(s.cmd, s.arg, s.len)) == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (r != 0) {
        std::fprintf(stderr, "sendCmd %d failed (%d)\n", s.cmd, r);
        rc = 1;
        break;
      }
      // A missing event marks the run as failed but lets the remaining verbs run, whereas a failed
      // sendCmd stops them.
      if (s.wait_event && !callback->waitEvent(s.wait_event)) {
        std::fprintf(stderr, "no event %d after command %d\n", s.wait_event, s.cmd);
        rc = 1;
      }
    }
    hal->setNotify(nullptr);
  }
  if (child > 0) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  // _exit does not flush the standard streams, so buffered lines would be lost without this.
  std::fflush(stdout);
  ::_exit(rc);  // the bridge's binder threads never end
}
