// The power-HAL wrapper: one connection, failures, deaths, one call at a
// time; the exports found by name and the service library that uses them;
// the daemon program itself, started and ended with SIGTERM.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <thread>

#include "QosMgr.h"
#include "binder/Parcel.h"
#include "qosmgr_fixture.h"

// Runs the wrapper calls against a FakePower in the test process, then the daemon as a child
// process on the same kind of folder tree. The first wrapper call looks the HAL up and its outcome
// is kept, so a HAL that is to be used must be registered before that call; the fixture's reset
// gives the next test a new first call. The in-process tests read return values, the fake's call
// list and the captured log. The program tests see the child through its stderr file, the tree and
// its wait status, and environ carries the folder variables set by SetUp into that child.
extern char** environ;

namespace {

using Calls = std::vector<std::string>;

class Wrapper : public QosmgrTest {};

TEST_F(Wrapper, ConnectsOnceAndForwardsEveryCall) {
  auto hal = start_hal(7);
  // Handles count up from the value given to start_hal: 7 here, 8 for the registration through
  // qosmgr_user_regscn below.
  EXPECT_EQ(PowerHal_Wrap_scnReg(), 7);
  EXPECT_EQ(PowerHal_Wrap_querySysInfo(3, 4), 304);
  EXPECT_EQ(PowerHal_Wrap_nwlPowerHint(1, 2), 0);
  EXPECT_EQ(PowerHal_Wrap_nwlCusPowerHint(3, 4), 0);
  EXPECT_EQ(PowerHal_Wrap_scnConfig(7, 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(PowerHal_Wrap_scnEnable(7, 9), 0);
  EXPECT_EQ(PowerHal_Wrap_scnDisable(7), 0);
  EXPECT_EQ(PowerHal_Wrap_scnUnreg(7), 0);
  EXPECT_EQ(PowerHal_TouchBoost(33), 0);
  EXPECT_EQ(qosmgr_user_regscn(), 8);
  EXPECT_EQ(qosmgr_user_regscn_config(8, 6, 5, 4, 3, 2), 0);
  EXPECT_EQ(qosmgr_user_enable(8), 0);
  EXPECT_EQ(qosmgr_user_disable(8), 0);
  EXPECT_EQ(qosmgr_user_unregscn(8), 0);
  // Order and arguments must match exactly. TouchBoost(33) arrives as nwlPowerHint with 15 in
  // front, and qosmgr_user_enable(8) adds a 0 as second argument. fps_set runs after this
  // comparison, so what it sends is not part of the list.
  EXPECT_EQ(hal->calls(), (Calls{"scnReg", "querySysInfo(3, 4)", "nwlPowerHint(1, 2)", "nwlCusPowerHint(3, 4)",
                                 "scnConfig(7, 1, 2, 3, 4, 5)", "scnEnable(7, 9)", "scnDisable(7)", "scnUnreg(7)",
                                 "nwlPowerHint(15, 33)", "scnReg", "scnConfig(8, 6, 5, 4, 3, 2)", "scnEnable(8, 0)",
                                 "scnDisable(8)", "scnUnreg(8)"}));
  EXPECT_EQ(count_logged("Loaded power HAL service"), 1);
  EXPECT_EQ(count_logged("Link to death notification successful"), 1);
  EXPECT_EQ(hal->linked(), 1u);
  EXPECT_EQ(fps_set(30), 0);
  EXPECT_TRUE(logged("fps_set:30"));
}

// Without a connection scnReg answers -1, as 0 or more could be taken for a handle, while the
// other calls used here answer 0. One log line for four calls shows that the lookup is not
// repeated.
TEST_F(Wrapper, AFailedFirstConnectionIsFinal) {
  EXPECT_EQ(PowerHal_Wrap_scnReg(), -1);
  EXPECT_EQ(PowerHal_Wrap_querySysInfo(1, 1), 0);
  auto hal = start_hal();  // comes up later: not asked again
  EXPECT_EQ(PowerHal_Wrap_scnReg(), -1);
  EXPECT_EQ(PowerHal_Wrap_scnEnable(1, 0), 0);
  EXPECT_TRUE(hal->calls().empty());
  EXPECT_EQ(count_logged("Couldn't load power HAL service"), 1);
}

TEST_F(Wrapper, TransportErrorIsLoggedOnceThenReconnects) {
  const struct {
    const char* name;
    std::function<int()> call;
    int failed;
  } cases[] = {
      {"PowerHal_Wrap_scnEnable", [] { return PowerHal_Wrap_scnEnable(1, 0); }, 0},
      {"PowerHal_Wrap_scnReg", [] { return PowerHal_Wrap_scnReg(); }, -1},
      {"PowerHal_Wrap_querySysInfo", [] { return PowerHal_Wrap_querySysInfo(1, 2); }, 0},
      {"PowerHal_TouchBoost", [] { return PowerHal_TouchBoost(1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, so the loop renews the fixture by hand: new binder folder,
    // empty log, wrapper reset. The log counts below therefore hold per case, and the pairs stay
    // balanced because gtest's own TearDown closes the last SetUp.
    TearDown();
    SetUp();
    auto hal = start_hal();
    // The error has to hit a live connection; a failure of the first lookup would be final and
    // nothing would reconnect.
    PowerHal_Wrap_nwlPowerHint(0, 0);  // connected
    hal->fail_next(1);
    EXPECT_EQ(c.call(), c.failed);
    EXPECT_EQ(count_logged(std::string(c.name) + "() failed: Power HAL service not available"), 1);
    // The failed call is not retried; it drops the connection, and this next call makes the new
    // one and gets through. Hence two "Loaded" lines: the first connection and this one.
    EXPECT_EQ(PowerHal_Wrap_scnDisable(4), 0);
    EXPECT_EQ(hal->calls().back(), "scnDisable(4)");
    EXPECT_EQ(count_logged("Loaded power HAL service"), 2);
  }
}

TEST_F(Wrapper, DeathRenewsTheConnectionAtOnce) {
  auto hal = start_hal();
  EXPECT_EQ(qosmgr_user_regscn(), 1);
  hal->die();
  EXPECT_TRUE(logged("Abort due to IPower hidl service failure (power hal)"));
  // No wrapper call lies between die() and this check, so the second connection comes from the
  // death notice itself and not from the next caller.
  EXPECT_EQ(count_logged("Loaded power HAL service"), 2);
  EXPECT_EQ(hal->linked(), 1u);  // linked again
  EXPECT_EQ(hal->calls(), (Calls{"scnReg"}));  // the old handle is not registered again
  EXPECT_EQ(qosmgr_user_enable(1), 0);
  EXPECT_EQ(hal->calls().back(), "scnEnable(1, 0)");
}

TEST_F(Wrapper, CallsFromManyThreadsNeverOverlap) {
  auto hal = start_hal();
  // Stretches the time spent inside a HAL call, so that two calls let in together would meet and
  // be counted as an overlap.
  hal->set_call_time(std::chrono::microseconds(20));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // Adding t shifts the starting point, so the threads run different wrappers at the same
        // moment. Each pass makes one HAL call, which gives 8 x 25 = 200 in the end.
        switch ((t + i) % 4) {
          case 0: PowerHal_Wrap_scnReg(); break;
          case 1: PowerHal_Wrap_scnEnable(t, i); break;
          case 2: PowerHal_Wrap_querySysInfo(t, i); break;
          default: PowerHal_TouchBoost(i); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hal->overlaps(), 0);
  EXPECT_EQ(hal->calls().size(), 200u);
  // Eight threads may race for the first call, yet one of them connects and the others use its
  // connection.
  EXPECT_EQ(count_logged("Loaded power HAL service"), 1);
}

TEST_F(Wrapper, ExportsAreFoundByName) {
  auto hal = start_hal(3);
  for (const char* name : {"PowerHal_Wrap_nwlPowerHint", "PowerHal_Wrap_nwlCusPowerHint", "PowerHal_Wrap_querySysInfo",
                           "PowerHal_Wrap_scnReg", "PowerHal_Wrap_scnConfig", "PowerHal_Wrap_scnUnreg",
                           "PowerHal_Wrap_scnEnable", "PowerHal_Wrap_scnDisable", "PowerHal_TouchBoost"}) {
    // dlsym looks in the dynamic symbol table for the plain name, so a wrapper that loses its C
    // linkage or its export fails here although direct calls still compile.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
  auto reg = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "PowerHal_Wrap_scnReg"));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg(), 3);
}

TEST_F(Wrapper, ServiceTransactionsReachTheWrappers) {
  auto hal = start_hal(11);
  android::sp<android::QosMgr> svc(new android::QosMgr());
  auto call = [&](uint32_t code, std::initializer_list<int32_t> args) {
    android::Parcel data, reply;
    // The token goes in front of the arguments, since the service checks it before it reads them;
    // the wrong token at the end of this test is refused.
    data.writeInterfaceToken(android::String16(android::QosMgr::kDescriptor));
    for (int32_t a : args) data.writeInt32(a);
    EXPECT_EQ(svc->transact(code, data, &reply), android::OK);
    reply.setDataPosition(0);
    return reply.readInt32();
  };
  // Served from another thread, as the binder thread pool serves them.
  std::thread([&] {
    EXPECT_EQ(call(android::QosMgr::SCN_REG, {}), 11);
    EXPECT_EQ(call(android::QosMgr::SCN_CONFIG, {11, 1, 2, 3, 4, 5}), 0);
    EXPECT_EQ(call(android::QosMgr::QUERY_SYS_INFO, {2, 5}), 205);
    EXPECT_EQ(call(android::QosMgr::TOUCH_BOOST, {9}), 0);
    EXPECT_EQ(call(android::QosMgr::SCN_ENABLE, {11, 100}), 0);
  }).join();
  // Read after join(), so the list is complete. TOUCH_BOOST with 9 takes the same path as
  // PowerHal_TouchBoost and shows as nwlPowerHint(15, 9).
  EXPECT_EQ(hal->calls(), (Calls{"scnReg", "scnConfig(11, 1, 2, 3, 4, 5)", "querySysInfo(2, 5)",
                                 "nwlPowerHint(15, 9)", "scnEnable(11, 100)"}));
  android::Parcel bad, reply;
  bad.writeInterfaceToken(android::String16("other"));
  EXPECT_NE(svc->transact(android::QosMgr::SCN_REG, bad, &reply), android::OK);
}

// --- The program ---------------------------------------------------------------------

pid_t spawn(const char* path, const std::string& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 2 goes to the file the tests poll. O_TRUNC empties it first, so text of an earlier
  // run cannot satisfy a wait.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(path), nullptr};
  int r = posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns an error number instead of setting errno; it is folded into -1, which the
  // callers catch with ASSERT_GT(pid, 0).
  return r == 0 ? pid : -1;
}

void pause_ms(int ms) {
  // ms must stay below 1000, because tv_nsec has to be under 10^9; 5 gives 5000000.
  timespec ts{0, long(ms) * 1000000};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

std::string file_text(const std::string& p) {
  // A file that cannot be opened yields an empty string, so a wait loop may start before the child
  // has written anything.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Program : public QosmgrTest {};

TEST_F(Program, ADamagedFileParksAndChangesNothingUntilSigterm) {
  booted_tree_with("<q><policy name=\"init\"><action type=\"prop\" prop=\"a.b\" value=\"1\"/></policy></q>");
  std::string stored = get(QOSMGR_CONFIG);
  // One extra byte goes into the middle of the stored form, with both halves kept.
  put(QOSMGR_CONFIG, stored.substr(0, stored.size() / 2) + "*" + stored.substr(stored.size() / 2));
  // Taken after the damage, so the damaged file itself must stay as it is. The daemon's log lies
  // in dir_, beside root_, and does not count as a change.
  auto before = snapshot();
  std::string daemon_log = (dir_ / "qosmgr.log").string();
  pid_t daemon = spawn(QOSMGR_PATH, daemon_log);
  ASSERT_GT(daemon, 0);
  // Waits at most 4000 x 5 ms = 20 s and leaves as soon as the text appears. A timeout is not
  // reported here but by the checks that follow.
  for (int i = 0; i < 4000 && file_text(daemon_log).find("!!!") == std::string::npos; ++i) pause_ms(5);
  EXPECT_NE(file_text(daemon_log).find("E/qosmgr: Parsing config error: "), std::string::npos);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  // An exit, not a death by signal: the parked daemon still handles SIGTERM and leaves by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Program, SigsegvEndsItAtOnce) {
  booted_tree_with("<q/>");
  std::string daemon_log = (dir_ / "qosmgr.log").string();
  pid_t daemon = spawn(QOSMGR_PATH, daemon_log);
  ASSERT_GT(daemon, 0);
  for (int i = 0; i < 4000 && file_text(daemon_log).find("QosMgrInit") == std::string::npos; ++i) pause_ms(5);
  ASSERT_EQ(kill(daemon, SIGSEGV), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  // The reverse of the SIGTERM case: the signal itself ends the process, and the handler's "Signal
  // NO:" line must not appear.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(file_text(daemon_log).find("Signal NO:"), std::string::npos);
}

TEST_F(Program, RunsOnATreeAndEndsOnSigtermAfterUnregistering) {
  qosmgr_db::TreeOptions o;
  o.packages = {{"com.a", 10050}};
  booted_tree_with("<q><policy name=\"init\"><action type=\"cgroup\" subsys=\"cpu\" value=\"x\"/></policy>"
                   "<event type=\"activity\" value=\"game\"><action type=\"tuneservice\" cmd=\"SET_GPU_FREQ_MAX\" value=\"3\"/>"
                   "<action type=\"file\" path=\"/proc/pwq/policy/ut_fix_freq_idx\" value=\"9\"/></event></q>",
                   o);
  std::string hal_log = (dir_ / "hal.log").string();
  std::string daemon_log = (dir_ / "qosmgr.log").string();
  pid_t hal = spawn(POWER_HAL_STANDIN_PATH, hal_log);
  ASSERT_GT(hal, 0);
  auto file = file_text;
  // The daemon may start only once the HAL is registered, since a failed first lookup would leave
  // it without a HAL for its whole run.
  for (int i = 0; i < 4000 && file(hal_log).find("registered") == std::string::npos; ++i) pause_ms(5);
  pid_t daemon = spawn(QOSMGR_PATH, daemon_log);
  ASSERT_GT(daemon, 0);
  for (int i = 0; i < 4000 && file(daemon_log).find("QosMgrInit") == std::string::npos; ++i) pause_ms(5);
  EXPECT_EQ(prop("sys.qosmgr.state"), "running");
  // The service is published, and an attribute written from outside wakes the monitor.
  auto service = dir_ / "binder" / "vndbinder" / "services" / "QOSMGR";
  for (int i = 0; i < 4000 && !std::filesystem::exists(service); ++i) pause_ms(5);
  EXPECT_TRUE(std::filesystem::exists(service));
  for (int i = 0; i < 4000 && get("/proc/pwq/policy/ut_fix_freq_idx") != "9"; ++i) {
    // Written again every 100 rounds, about each half second, so that a write made before the
    // monitor watches the file does not decide the test.
    if (i % 100 == 0) put(AMS_ACTIVITY, "game");
    pause_ms(5);
  }
  EXPECT_EQ(get("/proc/pwq/policy/ut_fix_freq_idx"), "9");
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The HAL goes last: it has to be alive to log the unregister calls the daemon makes on its way
  // out.
  kill(hal, SIGTERM);
  waitpid(hal, &status, 0);
  std::string calls = file(hal_log);
  // Five events (one of the file, four built in), each unregistered once.
  for (int h = 1; h <= 5; ++h) {
    std::string unreg = "scnUnreg(" + std::to_string(h) + ")";
    size_t at = calls.find(unreg);
    EXPECT_NE(at, std::string::npos) << unreg << "\n" << calls;
    // The closing bracket keeps handle 1 from matching 10, and the second search starts one
    // character after the first hit to find a repeat.
    EXPECT_EQ(calls.find(unreg, at + 1), std::string::npos) << unreg;
  }
  EXPECT_NE(calls.find("scnEnable(1, 0)"), std::string::npos);
  EXPECT_NE(file(daemon_log).find("Signal NO:15"), std::string::npos);
}

}  // namespace
