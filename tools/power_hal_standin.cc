// power-hal-standin: the vendor power HAL for runs of the policy daemon on a
// host.  Registers vendor.norwell.hardware.power@1.1::IPower "default" on the
// hardware binder, logs every call on standard error, hands out scenario
// handles from 1 and serves until it is ended.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "hidl/HidlTransportSupport.h"
#include "vendor/norwell/hardware/power/1.1/IPower.h"

using android::hardware::Return;
using android::hardware::Void;

namespace {

// Calls can come in on several pool threads at once, so mu_ covers both the handle counter and the
// writing of a line. Only scnReg() changes state; the other methods print their arguments, and the
// two queries answer 0 whatever they are asked.
class StandinPower : public vendor::norwell::hardware::power::V1_1::IPower {
 public:
  Return<void> setInteractive(bool on) override { return log("setInteractive(%d)", on); }
  Return<void> powerHint(int32_t h, int32_t d) override { return log("powerHint(%d, %d)", h, d); }
  Return<void> setFeature(int32_t f, bool on) override { return log("setFeature(%d, %d)", f, on); }
  Return<int32_t> getPlatformLowPowerStats() override {
    log("getPlatformLowPowerStats()");
    return 0;
  }
  Return<void> nwlPowerHint(int32_t h, int32_t d) override { return log("nwlPowerHint(%d, %d)", h, d); }
  Return<void> nwlCusPowerHint(int32_t h, int32_t d) override {
    return log("nwlCusPowerHint(%d, %d)", h, d);
  }
  Return<void> nwlCusPowerHintInternal(int32_t t, int32_t h, int32_t d) override {
    return log("nwlCusPowerHintInternal(%d, %d, %d)", t, h, d);
  }
  Return<int32_t> querySysInfo(int32_t cmd, int32_t param) override {
    log("querySysInfo(%d, %d)", cmd, param);
    return 0;
  }
  // Handles count up and are not handed out again, as scnUnreg() only logs. The line is printed
  // here and not through log(), because mu_ is already held and a std::mutex must not be locked
  // twice by one thread.
  Return<int32_t> scnReg() override {
    std::lock_guard<std::mutex> lock(mu_);
    int32_t h = next_++;
    std::fprintf(stderr, "power-hal: scnReg() = %d\n", h);
    return h;
  }
  Return<void> scnConfig(int32_t h, int32_t c, int32_t p1, int32_t p2, int32_t p3, int32_t p4) override {
    return log("scnConfig(%d, %d, %d, %d, %d, %d)", h, c, p1, p2, p3, p4);
  }
  Return<void> scnUnreg(int32_t h) override { return log("scnUnreg(%d)", h); }
  Return<void> scnEnable(int32_t h, int32_t t) override { return log("scnEnable(%d, %d)", h, t); }
  Return<void> scnDisable(int32_t h) override { return log("scnDisable(%d)", h); }

 private:
  // The implicit this counts as argument 1, so fmt is 2 and the first value 3. Returning Void()
  // lets the void methods log and return in one statement.
  __attribute__((format(printf, 2, 3))) Return<void> log(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    // Formatting needs no lock, as line is local; text beyond 255 characters is cut.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "power-hal: %s\n", line);
    std::fflush(stderr);
    return Void();
  }
  std::mutex mu_;
  int32_t next_ = 1;
};

}  // namespace

int main() {
  android::sp<StandinPower> power(new StandinPower());
  // The pool size has to be set before the service is registered. With true the calling thread is
  // one of the four, which main becomes in joinRpcThreadpool().
  android::hardware::configureRpcThreadpool(4, true);
  if (power->registerAsService("default") != android::OK) {
    std::fprintf(stderr, "power-hal: cannot register vendor.norwell.hardware.power@1.1::IPower/default\n");
    return 1;
  }
  std::fprintf(stderr, "power-hal: registered\n");
  std::fflush(stderr);
  android::hardware::joinRpcThreadpool();
  return 0;
}
