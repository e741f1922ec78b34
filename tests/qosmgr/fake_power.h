// An in-process vendor power HAL for the daemon's tests: registered on the
// hardware binder of the test's folder, it logs every call, notices calls
// that overlap, and can be told to fail calls with a transport error or to
// die (its death recipients are told, as the binder tells them).
#ifndef TESTS_QOSMGR_FAKE_POWER_H
#define TESTS_QOSMGR_FAKE_POWER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vendor/norwell/hardware/power/1.1/IPower.h"

class FakePower : public vendor::norwell::hardware::power::V1_1::IPower {
 public:
  using Ret = android::hardware::Return<void>;
  template <typename T>
  using RetT = android::hardware::Return<T>;

  explicit FakePower(int32_t first_handle = 1) : next_(first_handle) {}

  Ret setInteractive(bool) override { return rec("setInteractive"); }
  Ret powerHint(int32_t h, int32_t d) override { return rec(fmt("powerHint", {h, d})); }
  Ret setFeature(int32_t, bool) override { return rec("setFeature"); }
  RetT<int32_t> getPlatformLowPowerStats() override { return value("getPlatformLowPowerStats", 0); }
  Ret nwlPowerHint(int32_t h, int32_t d) override { return rec(fmt("nwlPowerHint", {h, d})); }
  Ret nwlCusPowerHint(int32_t h, int32_t d) override { return rec(fmt("nwlCusPowerHint", {h, d})); }
  Ret nwlCusPowerHintInternal(int32_t t, int32_t h, int32_t d) override {
    return rec(fmt("nwlCusPowerHintInternal", {t, h, d}));
  }
  RetT<int32_t> querySysInfo(int32_t c, int32_t p) override {
    return value(fmt("querySysInfo", {c, p}), c * 100 + p);
  }
  RetT<int32_t> scnReg() override {
    int32_t h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      h = next_;
    }
    auto r = value("scnReg", h);
    if (r.isOk()) {
      std::lock_guard<std::mutex> lock(mu_);
      ++next_;
    }
    return r;
  }
  Ret scnConfig(int32_t h, int32_t c, int32_t p1, int32_t p2, int32_t p3, int32_t p4) override {
    return rec(fmt("scnConfig", {h, c, p1, p2, p3, p4}));
  }
  Ret scnUnreg(int32_t h) override { return rec(fmt("scnUnreg", {h})); }
  Ret scnEnable(int32_t h, int32_t t) override { return rec(fmt("scnEnable", {h, t})); }
  Ret scnDisable(int32_t h) override { return rec(fmt("scnDisable", {h})); }

  android::hardware::Return<bool> linkToDeath(
      const android::sp<android::hardware::hidl_death_recipient>& r, uint64_t cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    recipients_.push_back({r, cookie});
    return true;
  }

  // The next n calls fail with a transport error (nothing is recorded).
  void fail_next(int n) { failures_ = n; }
  // Calls sleep this long inside, so overlaps would show.
  void set_call_time(std::chrono::microseconds t) { call_time_ = t; }
  // Tells every recipient linked so far that the service died.
  void die() {
    std::vector<std::pair<android::sp<android::hardware::hidl_death_recipient>, uint64_t>> rs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      rs.swap(recipients_);
    }
    for (auto& [r, c] : rs) r->serviceDied(c, this);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  int overlaps() const { return overlaps_; }
  size_t linked() {
    std::lock_guard<std::mutex> lock(mu_);
    return recipients_.size();
  }

 private:
  static std::string fmt(const char* name, std::initializer_list<int32_t> args) {
    std::string s = std::string(name) + "(";
    bool first = true;
    for (int32_t a : args) {
      if (!first) s += ", ";
      s += std::to_string(a);
      first = false;
    }
    return s + ")";
  }
  // Enters a call: false when it is to fail.
  bool enter(const std::string& what) {
    if (inside_.fetch_add(1) != 0) ++overlaps_;
    if (call_time_.count()) std::this_thread::sleep_for(call_time_);
    bool fail = failures_ > 0 && failures_-- > 0;
    if (!fail) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(what);
    }
    inside_.fetch_sub(1);
    return !fail;
  }
  Ret rec(const std::string& what) {
    if (!enter(what)) return android::hardware::Status::fromStatusT(android::DEAD_OBJECT);
    return android::hardware::Void();
  }
  RetT<int32_t> value(const std::string& what, int32_t v) {
    if (!enter(what)) return android::hardware::Status::fromStatusT(android::DEAD_OBJECT);
    return v;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<android::sp<android::hardware::hidl_death_recipient>, uint64_t>> recipients_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<int> failures_{0};
  std::chrono::microseconds call_time_{0};
  int32_t next_;
};

#endif
