// What tests and tools use of the Android host layer beyond the platform's
// own calls: the log capture and the normal-world clock's test switch.
#ifndef FP_ANDROID_FP_HOST_ANDROID_HOST_H
#define FP_ANDROID_FP_HOST_ANDROID_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fp_host {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

// From now on every log line is also kept (until log_capture_stop).
void log_capture_start();
void log_capture_stop();
std::vector<LogLine> log_captured();
// Keeps lines off standard error (tools that print their own output).
void log_set_quiet(bool quiet);

// The normal world's clock.  Sleeps of vendor code come here (sleep, usleep
// and nanosleep are wrapped at link time).  With recording on, a sleep is
// recorded and returns at once; the hook, when set, runs for each recorded
// sleep with its index (0 for the first) after it was recorded.
void clock_record_sleeps(bool on);
std::vector<uint64_t> clock_recorded_sleeps_ns();
void clock_set_sleep_hook(std::function<void(size_t index, uint64_t ns)> hook);
void clock_sleep_ns(uint64_t ns);

// The HIDL RPC thread pool as the process configured it, and the threads
// that joined it.  rpc_threadpool_release makes every joined thread return
// from joinRpcThreadpool (in normal operation a join never returns).
struct RpcPoolState {
  bool configured = false;
  size_t max_threads = 0;
  bool caller_will_join = false;
  int joined = 0;
};
RpcPoolState rpc_threadpool_state();
void rpc_threadpool_release();

// Runs before each registration with the hardware service manager, with the
// name "<descriptor>/<instance>"; a nonzero answer refuses the registration
// with that status, and what it throws reaches the registering caller.
void hidl_set_register_hook(std::function<int32_t(const std::string& name)> hook);

// The folder of a binder driver ("/dev/vndbinder" -> "<FP_HOST_BINDER_DIR>/vndbinder").
std::string binder_driver_folder(const char* driver);

// The normal world's file system: the folder FP_HOST_NW_ROOT (default
// "fp-nw", relative to the current directory), and where a device path
// ("/sys/power/...") lies in it.  The device's trees are /sys, /proc, /dev,
// /data, /system and /acct; any other absolute path, and one with a ".."
// component, maps to ""; a relative path is left as it is.
std::string nw_root();
std::string nw_path(const std::string& device_path);
// Changes made through the layer so far: writes to files opened by a device
// path, directories made, properties set (tests check that a refusal
// changed nothing).
uint64_t nw_change_count();

}  // namespace fp_host

#endif
