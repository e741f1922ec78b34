// The log client, the tvm mutex and device references.
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"
#include "log_msg.h"
#include "tvm_dev_ref.h"

namespace {

using namespace l4host;

// The virtual clock starts at 0 for each test, so tests can compare absolute times, and the kernel
// reset drops tasks and capabilities of the test before. TearDown turns virtual time off again
// because the setting outlives the fixture object.
struct Common : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
  }
  void TearDown() override { clock::set_virtual(false); }
};

using LogMsg = Common;
using DevRef = Common;

// A line is printed when its level is at least the threshold, which sits above bit 1 of the log
// level byte. Threshold 3 is set as 3 << 2 | 3 = 0x0F: level 2 is dropped and level 3 is kept.
TEST_F(LogMsg, ThresholdKeepsLevelsAtOrAboveIt) {
  Task* t = task_create("log");
  struct Case {
    unsigned threshold;
    int level;
    bool kept;
  } cases[] = {{0, 2, true}, {2, 2, true}, {3, 2, false}, {3, 3, true},
               {5, 5, true}, {6, 5, false}, {7, 5, false}, {4, 3, false}};
  thread_run(t, [&] {
    for (auto& c : cases) {
      // The console text accumulates, so it is emptied before each case; otherwise a line kept
      // earlier would hide a dropped one.
      task_clear_console(t);
      set_kip_log_level(uint8_t(c.threshold << 2 | 0x3));  // bits 0-1 are not the threshold
      log_msg(2, c.level, "[D][%s:%d/%s]x\n", "f", 1, "fn");
      EXPECT_EQ(!task_console_text(t).empty(), c.kept) << c.threshold << " " << c.level;
    }
  });
}

TEST_F(LogMsg, LinesAreCutTo196CharactersEndingInANewline) {
  Task* t = task_create("log");
  set_kip_log_level(0);
  thread_run(t, [&] {
    // 195 characters pass unchanged, with no newline added. From 196 on, the first 195 are kept
    // and a newline takes the last place, so the output is 196 characters long at most.
    std::string s195(195, 'a'), s196(196, 'b'), s300(300, 'c');
    log_msg(2, 5, "%s", s195.c_str());
    EXPECT_EQ(task_console_text(t), s195);
    task_clear_console(t);
    log_msg(2, 5, "%s", s196.c_str());
    EXPECT_EQ(task_console_text(t), std::string(195, 'b') + "\n");
    task_clear_console(t);
    log_msg(2, 5, "%s", s300.c_str());
    EXPECT_EQ(task_console_text(t), std::string(195, 'c') + "\n");
    task_clear_console(t);
    // The format characters inside the last argument must come out as plain text: the finished
    // line may not be used as a format again, where %s and %n would fetch arguments that do not
    // exist.
    log_msg(2, 5, "[E][%s:%d/%s]%s\n", "vexa_tvm", 12, "tvm_call", "100% %s %n");
    EXPECT_EQ(task_console_text(t), "[E][vexa_tvm:12/tvm_call]100% %s %n\n");
    task_clear_console(t);
    // Level 5 passes threshold 0, so it is the kind, 3, that keeps this line from being printed.
    log_msg(3, 5, "dropped\n");
    EXPECT_EQ(task_console_text(t), "");
  });
}

TEST_F(LogMsg, KindOneSendsToTzLogAndKeepsTheMessageRegisters) {
  Task* t = task_create("log");
  Task* st = standins::serve(t, {"TZ_log"});
  set_kip_log_level(0);
  set_console_scribble(true);  // even when console output scribbles
  thread_run(t, [&] {
    uint32_t* mr = l4_utcb_mr();
    // Sending to TZ_log is itself an IPC and uses these registers, so log_msg has to put them
    // back; a caller may be logging while its own message is half built. Each register gets a
    // different value so that a shifted or partial restore shows.
    for (unsigned i = 0; i < 63; ++i) mr[i] = 0xA0000000u + i;
    log_msg(1, 3, "[I][%s:%d/%s]hello\n", "main", 7, "f");
    for (unsigned i = 0; i < 63; ++i) ASSERT_EQ(mr[i], 0xA0000000u + i) << i;
  });
  // The line appears on the console of the serving task and not on the sender's.
  EXPECT_EQ(task_console_text(st), "[I][main:7/f]hello\n");
  EXPECT_EQ(task_console_text(t), "");
  EXPECT_EQ(standins::stats(st).log_lines, 1u);
}

TEST_F(LogMsg, KindOneWithoutTzLogPrintsTheErrorLine) {
  Task* t = task_create("log");
  // This task was given no TZ_log capability. The message itself is lost and only the fixed error
  // line is printed.
  thread_run(t, [&] { log_msg(1, 5, "[E][%s:%d/%s]x\n", "a", 1, "b"); });
  EXPECT_EQ(task_console_text(t), "[E]Could not get 'TZ_log' capability!\n");
}

// The result codes separate three situations: -4 for a mutex that is not initialised or already
// destroyed, -1002 for a holder that tries to take or destroy it again, and -1001 for an unlock by
// anyone but the holder or a trylock while another thread holds it.
TEST_F(DevRef, MutexOwnerRules) {
  Task* t = task_create("mtx");
  set_kip_log_level(0x1C);  // errors only
  tvm_mutex m{};
  thread_run(t, [&] {
    EXPECT_EQ(tvm_mutex_lock(&m), -4);  // not initialised
    EXPECT_EQ(m.lock, 0u);
    ASSERT_EQ(tvm_mutex_init(&m), 0);
    ASSERT_EQ(tvm_mutex_lock(&m), 0);
    EXPECT_EQ(tvm_mutex_lock(&m), -1002);
    EXPECT_EQ(tvm_mutex_trylock(&m), -1002);
    EXPECT_EQ(tvm_mutex_destroy(&m), -1002);  // by its holder: no endless wait
    std::atomic<int> unlock_other{0}, try_other{0};
    pthread_t p;
    // pthread_create passes a single pointer, so the mutex and both result slots travel in one
    // struct. It lives on this stack and stays valid because the thread is joined before the block
    // ends.
    struct Arg {
      tvm_mutex* m;
      std::atomic<int>* u;
      std::atomic<int>* t;
    } a{&m, &unlock_other, &try_other};
    pthread_create(
        &p, nullptr,
        [](void* v) -> void* {
          auto* x = static_cast<Arg*>(v);
          x->u->store(tvm_mutex_unlock(x->m));
          x->t->store(tvm_mutex_trylock(x->m));
          return nullptr;
        },
        &a);
    pthread_join(p, nullptr);
    EXPECT_EQ(unlock_other.load(), -1001);
    EXPECT_EQ(try_other.load(), -1001);
    EXPECT_EQ(m.lock, 1u);  // still held
    EXPECT_EQ(tvm_mutex_unlock(&m), 0);
    // Unlocking a free mutex gives the same code as unlocking one that another thread holds.
    EXPECT_EQ(tvm_mutex_unlock(&m), -1001);
    EXPECT_EQ(tvm_mutex_destroy(&m), 0);
    EXPECT_EQ(tvm_mutex_lock(&m), -4);
    EXPECT_EQ(tvm_mutex_trylock(&m), -4);
    EXPECT_EQ(tvm_mutex_unlock(&m), -4);
    EXPECT_EQ(tvm_mutex_destroy(&m), -4);
  });
}

TEST_F(DevRef, WaiterGetsTheMutexAfterTheRelease) {
  Task* t = task_create("mtx");
  tvm_mutex m{};
  thread_run(t, [&] {
    tvm_mutex_init(&m);
    ASSERT_EQ(tvm_mutex_lock(&m), 0);
    pthread_t p;
    // The thread function must be a lambda without captures to convert to a function pointer; it
    // can still name a static variable.
    static std::atomic<uint64_t> got_at{0};
    pthread_create(
        &p, nullptr,
        [](void* v) -> void* {
          auto* mm = static_cast<tvm_mutex*>(v);
          if (tvm_mutex_lock(mm) == 0) {
            got_at = clock::now_ns();
            tvm_mutex_unlock(mm);
          }
          return nullptr;
        },
        &m);
    // The waiter tries at 0, 100, 200 and 300 ms of virtual time. The release at 250 ms falls
    // between two tries, so the mutex is taken at 300 ms and not at once.
    l4_sleep(250);
    EXPECT_EQ(tvm_mutex_unlock(&m), 0);
    pthread_join(p, nullptr);
    // The waiter sleeps 100 ms between tries.
    EXPECT_EQ(got_at.load(), 300000000ull);
  });
}

// Counts callback runs and injects failures: fail_open and fail_close give the number of coming
// calls that fail. The stores are made-up pointer values that are compared but never dereferenced.
struct Calls {
  int opens = 0, closes = 0, fail_open = 0, fail_close = 0;
  uintptr_t next_store = 0x100;
};

int open_cb(void* arg, void** store) {
  auto* c = static_cast<Calls*>(arg);
  // The run is counted before the failure check, so opens includes failed attempts. A failed
  // attempt does not use up a store value, which is why the first successful open still gets
  // 0x100.
  ++c->opens;
  if (c->fail_open) {
    --c->fail_open;
    return -9;
  }
  *store = reinterpret_cast<void*>(c->next_store++);
  return 0;
}

int close_cb(void* arg, void** store) {
  auto* c = static_cast<Calls*>(arg);
  ++c->closes;
  // A failing close leaves the store as it was, so the same reference can be closed again later.
  if (c->fail_close) {
    --c->fail_close;
    return -8;
  }
  *store = nullptr;
  return 0;
}

tvm_dev_ref g_ref = TVM_DEV_REF_INIT(g_ref);

TEST_F(DevRef, OpenAndCloseCallbacksRunForFirstAndLastReference) {
  Task* t = task_create("ref");
  set_kip_log_level(0x1C);
  Calls calls;
  thread_run(t, [&] {
    int rlt = 1;
    // With no reference held the close is refused before the callback runs.
    EXPECT_EQ(tvm_dev_ref_close_by_store(&g_ref, close_cb, &rlt, &calls), -1001);
    EXPECT_EQ(calls.closes, 0);
    calls.fail_open = 1;
    // The return value only says that the reference call itself worked; the callback's own result
    // arrives in rlt. After the failed open the count stays 0, so the next open runs the callback
    // again.
    EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, open_cb, &rlt, &calls), 0);
    EXPECT_EQ(rlt, -9);
    EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 0);
    EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, open_cb, &rlt, &calls), 0);
    EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, open_cb, &rlt, &calls), 0);
    // Two runs for three open calls: the failed one and the first successful one. The third call
    // only raised the count to 2.
    EXPECT_EQ(calls.opens, 2);
    EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 2);
    EXPECT_EQ(tvm_dev_get_store(&g_ref), reinterpret_cast<void*>(0x100));
    // Another thread has its own reference and store.
    pthread_t p;
    pthread_create(
        &p, nullptr,
        [](void* v) -> void* {
          auto* c = static_cast<Calls*>(v);
          int r = 0;
          // The main thread holds two references at this point, yet the count seen here is 0. The
          // open therefore runs the callback again and gets the next store, 0x101.
          EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 0);
          EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, open_cb, &r, c), 0);
          EXPECT_EQ(tvm_dev_get_store(&g_ref), reinterpret_cast<void*>(0x101));
          EXPECT_EQ(tvm_dev_ref_close_by_store(&g_ref, close_cb, &r, c), 0);
          EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 0);
          return nullptr;
        },
        &calls);
    pthread_join(p, nullptr);
    EXPECT_EQ(calls.opens, 3);
    EXPECT_EQ(calls.closes, 1);
    EXPECT_EQ(tvm_dev_ref_close_by_store(&g_ref, close_cb, &rlt, &calls), 0);
    EXPECT_EQ(calls.closes, 1);  // only a decrement
    // The count is 1 now, so this close is the last one and runs the callback. Its failure shows
    // in rlt while the call returns 0, and the retry below completes the close.
    calls.fail_close = 1;
    EXPECT_EQ(tvm_dev_ref_close_by_store(&g_ref, close_cb, &rlt, &calls), 0);
    EXPECT_EQ(rlt, -8);
    EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 1);  // a failed close keeps the node
    EXPECT_EQ(tvm_dev_ref_close_by_store(&g_ref, close_cb, &rlt, &calls), 0);
    EXPECT_EQ(rlt, 0);
    EXPECT_EQ(tvm_dev_ref_get_ref(&g_ref), 0);
    EXPECT_EQ(tvm_dev_get_store(&g_ref), nullptr);
    EXPECT_EQ(tvm_dev_ref_open_by_store(nullptr, open_cb, &rlt, &calls), -4);
    EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, nullptr, &rlt, &calls), -4);
    EXPECT_EQ(tvm_dev_ref_open_by_store(&g_ref, open_cb, nullptr, &calls), -4);
  });
}

TEST_F(DevRef, DestroyRefusesWhileInUseAndEndsTheMutex) {
  Task* t = task_create("ref");
  set_kip_log_level(0x1C);
  static tvm_dev_ref ref = TVM_DEV_REF_INIT(ref);
  Calls calls;
  thread_run(t, [&] {
    int rlt = 0;
    ASSERT_EQ(tvm_dev_ref_open_by_store(&ref, open_cb, &rlt, &calls), 0);
    EXPECT_EQ(tvm_dev_ref_destroy(&ref), -1002);
    // The mutex went with it all the same: nothing works any more.
    EXPECT_EQ(tvm_dev_ref_close_by_store(&ref, close_cb, &rlt, &calls), -4);
    // A dead mutex makes the count unreadable, which is reported as -1 and so differs from an
    // unused reference with count 0.
    EXPECT_EQ(tvm_dev_ref_get_ref(&ref), -1);
    static tvm_dev_ref empty = TVM_DEV_REF_INIT(empty);
    EXPECT_EQ(tvm_dev_ref_destroy(&empty), 0);
    // Destroying an unused reference succeeds, but it is final: the reference cannot be opened
    // again.
    EXPECT_EQ(tvm_dev_ref_open_by_store(&empty, open_cb, &rlt, &calls), -4);
  });
}

}  // namespace
