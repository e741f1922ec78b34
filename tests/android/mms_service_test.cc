// The media HAL's service launcher against the host's HIDL layer: in process
// (exit status, log lines, thread pool and registration) and as the program
// a shell starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "android_test_support.h"
#include "fp_host/android_host.h"
#include "hidl/HidlTransportSupport.h"
#include "log/log.h"
#include "service.h"
#include "vendor/norwell/hardware/mms/1.5/IMms.h"

namespace {

// Only lines with this tag reach the assertions, so output logged in the same process under other
// tags cannot upset the one-line checks.
constexpr const char* kTag = "vendor.norwell.hardware.mms@1.5-service";
// Compared as a whole string with the entries of listRegisteredServices(), so the interface
// version and the instance after the slash must both match.
constexpr const char* kName = "vendor.norwell.hardware.mms@1.5::IMms/default";

std::vector<fp_host::LogLine> tagged() {
  std::vector<fp_host::LogLine> out;
  for (auto& l : fp_host::log_captured())
    if (l.tag == kTag) out.push_back(l);
  return out;
}

// mkdtemp writes the final name over the X's, so the template has to be a writable array, and the
// result is copied into the string before that array goes away. The caller removes the directory.
std::string empty_dir() {
  char tmpl[] = "/tmp/fp-hal-empty-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "/nonexistent";
}

struct Failure {
  const char* what;
  // Selects the setup in the test body: an empty implementation directory, a forced registration
  // status, or a register hook that throws.
  enum { kNoImpl, kStatus, kThrow } how;
  const char* status;  // FP_HOST_HAL_REGISTER_STATUS for kStatus
  // The low byte of the registration status, or 1 where that byte is 0, so that a failure cannot
  // look like success to a shell.
  int exit_status;
  const char* line;  // the one error line, or null for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.what; }

class MmsFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(MmsFailure, EndsWithItsStatusAndOneErrorLine) {
  const Failure& f = GetParam();
  android_test::use_fresh_binder_dir();
  ::unsetenv("FP_HOST_HAL_REGISTER_STATUS");
  std::string hal;
  if (f.how == Failure::kNoImpl) {
    hal = empty_dir();
    ::setenv("FP_HOST_HAL_DIR", hal.c_str(), 1);
  }
  if (f.how == Failure::kStatus) ::setenv("FP_HOST_HAL_REGISTER_STATUS", f.status, 1);
  // The exception starts inside registration. The launcher has to turn it into exit status 1
  // without a tagged line, so nothing may escape mms_service_main().
  if (f.how == Failure::kThrow)
    fp_host::hidl_set_register_hook([](const std::string&) -> int32_t {
      throw std::system_error(std::make_error_code(std::errc::io_error), "registry");
    });
  // Capture covers just the call, so the number of tagged lines found below is what the launcher
  // itself logged.
  fp_host::log_capture_start();
  EXPECT_EQ(mms_service_main(), f.exit_status);
  fp_host::log_capture_stop();
  // The hook and the environment variables hold for the whole process. They are undone before the
  // first ASSERT, which could leave the test early and pass them on to the next case.
  fp_host::hidl_set_register_hook(nullptr);
  ::unsetenv("FP_HOST_HAL_REGISTER_STATUS");
  ::unsetenv("FP_HOST_HAL_DIR");
  // Set only in the kNoImpl case. std::filesystem::remove deletes a directory only while it is
  // empty, and a path that does not exist is no error.
  if (!hal.empty()) std::filesystem::remove(hal);

  const auto lines = tagged();
  if (f.line) {
    // Fatal because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[0].text, f.line);
  } else {
    EXPECT_TRUE(lines.empty());
  }
  // Nothing was published, and the thread pool was set up first.
  const auto names = android::hardware::listRegisteredServices();
  EXPECT_EQ(std::count(names.begin(), names.end(), kName), 0);
  EXPECT_TRUE(fp_host::rpc_threadpool_state().configured);
  EXPECT_EQ(fp_host::rpc_threadpool_state().joined, 0);
}

// Status -22 is 0xFFFFFFEA, whose low byte 0xEA gives 234; -2147483648 is 0x80000000, whose low
// byte is 0 and therefore becomes 1. The name generator turns `what` into the test's suffix, so it
// must be unique and hold only letters, digits and underscores, hence "status_minus_22".
INSTANTIATE_TEST_SUITE_P(
    Cases, MmsFailure,
    ::testing::Values(
        Failure{"no_implementation", Failure::kNoImpl, nullptr, 1,
                "Could not get passthrough implementation for vendor.norwell.hardware.mms@1.5::IMms/default."},
        Failure{"status_3", Failure::kStatus, "3", 3,
                "Could not register service vendor.norwell.hardware.mms@1.5::IMms/default (3)."},
        Failure{"status_minus_22", Failure::kStatus, "-22", 234,
                "Could not register service vendor.norwell.hardware.mms@1.5::IMms/default (-22)."},
        // The low byte of 0x100 is 0: still a failure.
        Failure{"status_0x100", Failure::kStatus, "0x100", 1,
                "Could not register service vendor.norwell.hardware.mms@1.5::IMms/default (256)."},
        Failure{"unknown_error", Failure::kStatus, "-2147483648", 1,
                "Could not register service vendor.norwell.hardware.mms@1.5::IMms/default (-2147483648)."},
        Failure{"system_error", Failure::kThrow, nullptr, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// On success the launcher blocks in its thread pool, so it runs on a second thread while this one
// inspects the log, the pool and the registry.
TEST(MmsService, RegistersTheImplementationAndServesOnThePool) {
  android_test::use_fresh_binder_dir();
  ::unsetenv("FP_HOST_HAL_REGISTER_STATUS");
  ::unsetenv("FP_HOST_HAL_DIR");
  fp_host::log_capture_start();
  // Stays -1 unless the launcher returns. It is read only after join(), which makes the other
  // thread's write visible here.
  int status = -1;
  std::thread main_thread([&] { status = mms_service_main(); });
  // Joining the pool is the launcher's last step before it blocks, so the log line and the
  // registration can be checked after this without a race.
  ASSERT_TRUE(android_test::wait_for([] { return fp_host::rpc_threadpool_state().joined == 1; }))
      << "the launcher never joined its thread pool";

  const auto lines = tagged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].prio, ANDROID_LOG_INFO);
  EXPECT_EQ(lines[0].text, "Registration complete for vendor.norwell.hardware.mms@1.5::IMms/default.");
  const auto pool = fp_host::rpc_threadpool_state();
  EXPECT_EQ(pool.max_threads, 4u);
  EXPECT_TRUE(pool.caller_will_join);
  const auto names = android::hardware::listRegisteredServices();
  EXPECT_EQ(std::count(names.begin(), names.end(), kName), 1);
  // The registered object is the passthrough implementation.
  auto got = android::hardware::getRemoteServiceImpl("vendor.norwell.hardware.mms@1.5::IMms", "default");
  ASSERT_NE(got, nullptr);
  // The implementation lives in this very process, so no proxy stands in between; the program test
  // below expects the opposite.
  EXPECT_FALSE(got->isRemote());
  EXPECT_NE(vendor::norwell::hardware::mms::V1_5::IMms::castFrom(got), nullptr);

  // Lets the joined launcher return. Without it the join() on the next line would wait forever.
  fp_host::rpc_threadpool_release();
  main_thread.join();
  fp_host::log_capture_stop();
  EXPECT_EQ(status, 0);
}

// The program as a shell starts it.
struct Program {
  // Above zero only while a child is still to be reaped; wait() sets it back to -1.
  pid_t pid = -1;
  // Drops both FP_HOST settings inherited from the test process, so the child sees them only if
  // env_extra names them. All other variables pass through.
  explicit Program(const std::vector<std::string>& env_extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("FP_HOST_HAL_DIR=", 0) != 0 && v.rfind("FP_HOST_HAL_REGISTER_STATUS=", 0) != 0)
        env.push_back(v);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, which must not grow or change from here until
    // the spawn.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = MMS_SERVICE_PATH;
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, MMS_SERVICE_PATH, nullptr, nullptr, argv, envp.data()), 0);
  }
  // Reports the end as a shell does: the exit status, or 128 plus the signal number, so SIGTERM
  // (15) gives 143. Returns -1 if there is no child or waitpid fails. Clearing pid keeps the
  // destructor from signalling a number the system may have given to another process.
  int wait() {
    int st = 0;
    if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Ends and reaps a child that was not waited for, as when an ASSERT leaves the test early; the
  // service would otherwise run on.
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(MmsServiceProgram, FailurePathsSeenFromAShell) {
  android_test::use_fresh_binder_dir();
  const std::string hal = empty_dir();
  {
    // The setting goes into the child's environment alone, so nothing has to be undone in this
    // process.
    Program r({"FP_HOST_HAL_DIR=" + hal});
    EXPECT_EQ(r.wait(), 1);
  }
  {
    Program r({"FP_HOST_HAL_REGISTER_STATUS=7"});
    EXPECT_EQ(r.wait(), 7);
  }
  std::filesystem::remove(hal);
}

TEST(MmsServiceProgram, ServesUntilEnded) {
  android_test::use_fresh_binder_dir();
  Program r({});
  // Registration happens in another process, so the shared listing is polled until the name shows
  // up.
  ASSERT_TRUE(android_test::wait_for([] {
    const auto names = android::hardware::listRegisteredServices();
    return std::count(names.begin(), names.end(), kName) == 1;
  })) << "the program did not register its service";
  auto proxy = android::hardware::getRemoteServiceImpl("vendor.norwell.hardware.mms@1.5::IMms", "default");
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->isRemote());
  // An actual call into the child, which shows that its pool answers and not just that its name is
  // listed.
  EXPECT_TRUE(proxy->ping().isOk());
  ::kill(r.pid, SIGTERM);
  // The program does not end by itself while it serves, so it is the signal that ends it: 128 + 15
  // = 143.
  EXPECT_EQ(r.wait(), 128 + SIGTERM);
}

}  // namespace
