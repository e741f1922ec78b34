// A whole gate world for tests: kernel on virtual time, physical-memory
// server, monitor model, normal-world driver stand-in, a loader and the
// gate's task.  The gate never ends, so each world runs in a process of its
// own (IN_FRESH_PROCESS) and is never destroyed: its threads use it until
// the process ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kxgate.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "l4host/standins.h"
#include "nwmon/gate_loader.h"
#include "nwmon/monitor.h"
#include "nwmon/normal_world.h"
#include "ree_vm.h"
#include "teehost/gate_platform.h"

namespace gate_test {

// Checks inside a child process: failures go to standard error and make
// the child exit with status 1.
class Checks {
 public:
  void expect(bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// Runs `body` in a new process (the test binary started again for this
// test) and expects it to pass its checks.
#define IN_FRESH_PROCESS(body)                                                          \
  do {                                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                     \
    EXPECT_EXIT(                                                                        \
        {                                                                               \
          gate_test::Checks checks_;                                                    \
          body(checks_);                                                                \
          std::fflush(nullptr);                                                         \
          _exit(checks_.failed() ? 1 : 0);                                              \
        },                                                                              \
        ::testing::ExitedWithCode(0), "");                                              \
  } while (0)

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
inline unsigned occurrences(const std::string& text, const std::string& part) {
  unsigned n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The loader's answer to its n-th request (from 0): what the host does on
// the loader's thread.
using LoaderScript = std::function<void(unsigned n)>;

struct WorldOptions {
  nwmon::NormalWorldOptions nw;
  std::vector<nwmon::MonitorFault> faults;
  bool loader = true;             // a "ned_goon_signal" in the gate's table
  bool refusing_loader = false;   // its gate bound to no thread
  LoaderScript script;            // default: the host's loader with empty lists
  // The host loader's lists, made with the gate's TZ_msg (when set).
  std::function<nwmon::LoaderLists(const l4host::ObjectRef& tz_msg)> lists;
  bool debug_log = true;          // debug lines on the gate's console
  bool scribble = false;
};

class World {
 public:
  explicit World(const WorldOptions& o = {}) : options_(o) {
    l4host::clock::set_virtual(true, 0);
    l4host::set_kip_log_level(o.debug_log ? 0x08 : l4host::kDefaultKipLogLevel);
    teehost::gate_platform::reset();
    memory_ = std::make_unique<l4host::PhysMemServer>();
    monitor_ = std::make_unique<nwmon::Monitor>();
    for (const auto& f : o.faults) monitor_->add_fault(f);
    monitor_->install();
    nw_ = std::make_unique<nwmon::NormalWorld>(*monitor_, o.nw);
    gate_ = l4host::task_create("kXgate");
    l4host::task_set_console_sink(gate_, [](std::string_view) {});
    memory_->connect_normal_world(gate_);
    tz_msg_ = l4host::gate_create();
    l4host::task_add_initial_cap(gate_, "TZ_msg", tz_msg_);
    for (const char* name : {"TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int"})
      l4host::task_add_initial_cap(gate_, name, l4host::gate_create());
    if (o.refusing_loader) {
      l4host::task_add_initial_cap(gate_, "ned_goon_signal", l4host::gate_create());
    } else if (o.loader && o.script) {
      loader_ = l4host::standins::serve_loader(gate_, o.script);
      l4host::task_add_initial_cap(loader_, "TZ_msg", tz_msg_);
    } else if (o.loader) {
      loader_ = nwmon::serve_gate_loader(gate_, tz_msg_,
                                         o.lists ? o.lists(tz_msg_) : nwmon::LoaderLists{});
    }
    if (o.scribble) l4host::set_console_scribble(true);
  }

  // Starts the gate's main thread.
  void start() {
    l4host::ProgramImage image;
    image.name = "kXgate";
    image.entry = kxgate_main;
    main_ = l4host::program_start(gate_, image);
  }
  // Nanoseconds from the gate's first monitor call to `c` (before the gate's
  // main thread runs, virtual time races through the stand-ins' sleeps).
  uint64_t since_start(const nwmon::MonitorCall& c) const {
    auto t = monitor_->trace();
    return t.empty() ? 0 : c.ns - t.front().ns;
  }

  // Lets virtual time pass (the test thread is no thread of any task).
  void pass_ms(uint64_t ms) { l4host::clock::sleep_ms(ms); }

  l4host::Task* gate() const { return gate_; }
  l4host::Task* loader() const { return loader_; }
  l4_cap_idx_t main_thread() const { return main_; }
  nwmon::Monitor& monitor() { return *monitor_; }
  nwmon::NormalWorld& nw() { return *nw_; }
  l4host::PhysMemServer& memory() { return *memory_; }
  std::string console() const { return l4host::task_console_text(gate_); }

  // Identifiers the gate's main thread sent, in order.
  std::vector<uint32_t> main_ids() const {
    std::vector<uint32_t> v;
    for (const auto& c : monitor_->trace())
      if (c.thread == main_) v.push_back(c.id);
    return v;
  }

 private:
  WorldOptions options_;
  std::unique_ptr<l4host::PhysMemServer> memory_;
  std::unique_ptr<nwmon::Monitor> monitor_;
  std::unique_ptr<nwmon::NormalWorld> nw_;
  l4host::Task* gate_ = nullptr;
  l4host::Task* loader_ = nullptr;
  l4host::ObjectRef tz_msg_;
  l4_cap_idx_t main_ = L4_INVALID_CAP;
};

// A loader script answering the n-th service request with statuses[n] on
// TZ_msg (code 0x41; 0xAA55 as code 0x43), and the first request after
// them, the TEE-loading thread's, with 0x44.
inline LoaderScript service_statuses(std::vector<uint32_t> statuses) {
  return [statuses](unsigned n) {
    if (n < statuses.size()) {
      if (statuses[n] == kxgate::REE_LOAD_FINISH)
        nwmon::send_tz_msg(0x43, 0);
      else
        nwmon::send_tz_msg(0x41, statuses[n]);
    } else if (n == statuses.size()) {
      nwmon::send_tz_msg(0x44, 0);
    }
  };
}

}  // namespace gate_test
