// The time library against the stand-ins and a scripted time gate.
#include <string.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kx_pf_time.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/standins.h"
#include "lib_tvm_time.h"

namespace {

using namespace l4host;

// Fixture for the tests below: a fresh kernel state, a virtual clock at zero and one client task
// named "ta". The kernel is reset before the task is created, so the task belongs to the new
// state. Time moves under the test's control, which lets the tests compare exact seconds and
// milliseconds.
struct TimeLib : ::testing::Test {
  void SetUp() override {
    kernel_reset();
    clock::set_virtual(true, 0);
    client = task_create("ta");
  }
  void TearDown() override { clock::set_virtual(false); }
  Task* client = nullptr;
};

// A time gate that answers every request with fixed words and label.
ObjectRef scripted_reetime(uint32_t sec, uint32_t usec, long label, std::atomic<int>* calls) {
  Task* t = task_create("scripted");
  ObjectRef g = gate_create();
  // The lambda copies its captures, but for `calls` that copies just the pointer, so the caller's
  // counter has to outlive the requests served here.
  l4_cap_idx_t th = thread_start(t, [=] {
    uintptr_t lbl;
    l4_msgtag_t tag = l4_ipc_wait(&lbl, L4_IPC_NEVER);
    for (;;) {
      // Counted before the reply goes out, so a client that has returned from its call is already
      // included in the total.
      ++*calls;
      uint32_t* mr = l4_utcb_mr();
      // Filled in again for each reply, because the message registers are shared with the incoming
      // request.
      mr[0] = sec;
      mr[1] = usec;
      (void)tag;
      // Sends two words and no items, then waits for the next request in the same step. The label
      // carries the status that the library tests.
      tag = l4_ipc_reply_and_wait(l4_msgtag(label, 2, 0, 0), &lbl, L4_IPC_NEVER);
    }
  });
  gate_bind(g, t, th, 0x10);
  return g;
}

TEST_F(TimeLib, ReeTimeRepliesBecomeSecondsAndWholeMilliseconds) {
  std::atomic<int> calls{0};
  task_add_initial_cap(client, "TZ_reetime", scripted_reetime(5, 1999999, 0, &calls));
  thread_run(client, [] {
    uint32_t s = 0, ms = 0;
    EXPECT_EQ(kx_pf_time_get_system_time(&s, &ms), 0);
    EXPECT_EQ(s, 5u);
    // 1999999 us / 1000 = 1999 ms with the remainder cut off. It is neither rounded to 2000 nor
    // carried into the seconds, which stay 5.
    EXPECT_EQ(ms, 1999u);
    uint32_t out[2] = {};
    EXPECT_EQ(GetREETime(out), 0);
    EXPECT_EQ(out[1], 1999u);
    EXPECT_EQ(GetUpTime(nullptr), 0);
  });
  // Three requests for three library calls; GetUpTime returns 0 even with a null output pointer.
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(TimeLib, NegativeReplyLabelFails) {
  std::atomic<int> calls{0};
  task_add_initial_cap(client, "TZ_reetime", scripted_reetime(1, 2, -5, &calls));
  thread_run(client, [] {
    // The 7s are markers: a failed call must leave the caller's seconds as they were. The gate's
    // own -5 comes back as a plain -1.
    uint32_t s = 7, ms = 7;
    EXPECT_EQ(kx_pf_time_get_ree_time(&s, &ms), -1);
    EXPECT_EQ(s, 7u);
  });
}

TEST_F(TimeLib, NullArgumentsOrMissingGateMakeNoIpc) {
  // A working gate is served on purpose: with it present, a request count of zero shows that the
  // null checks stop the call, not a missing capability.
  Task* st = standins::serve(client, {"TZ_reetime"});
  thread_run(client, [] {
    uint32_t v = 0;
    EXPECT_EQ(kx_pf_time_get_system_time(nullptr, &v), -1);
    EXPECT_EQ(kx_pf_time_get_system_time(&v, nullptr), -1);
    EXPECT_EQ(kx_pf_time_get_ree_time(nullptr, &v), -1);
    EXPECT_EQ(kx_pf_time_get_microseconds(&v, nullptr), -1);
  });
  EXPECT_EQ(standins::stats(st).reetime_calls, 0u);
  std::string con = task_console_text(client);
  EXPECT_NE(con.find("kx_pf_time_get_system_time seconds or million_seconds is NULL! \n\n"),
            std::string::npos);
  // This task was given no TZ_reetime capability, so valid pointers still end in -1, this time
  // from the lookup. Console text is kept per task, hence the separate search.
  Task* bare = task_create("bare");
  thread_run(bare, [] {
    uint32_t s, ms;
    EXPECT_EQ(kx_pf_time_get_system_time(&s, &ms), -1);
  });
  EXPECT_NE(task_console_text(bare).find("can't get TZ_reetime capability! \n"), std::string::npos);
}

TEST_F(TimeLib, UptimeFromTheStandInFollowsTheClock) {
  standins::serve(client, {"TZ_reetime"});
  // 12.345678 s: the expected result is 12 s and 345 ms, with the last 678 us dropped.
  clock::advance_ns(12ull * 1000000000ull + 345678000ull);
  thread_run(client, [] {
    uint32_t s = 0, ms = 0;
    ASSERT_EQ(kx_pf_time_get_system_time(&s, &ms), 0);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(ms, 345u);
    uint32_t hi = 0, lo = 0;
    ASSERT_EQ(kx_pf_time_get_microseconds(&hi, &lo), 0);
    // The microsecond count is 64 bits wide and returned as two halves, high word first.
    uint64_t us = (uint64_t(hi) << 32) | lo;
    uint64_t wall_s;
    uint32_t wall_us;
    clock::wall_time(&wall_s, &wall_us);
    // Exact equality holds only if virtual time stands still between the library call and the
    // wall_time read.
    EXPECT_EQ(us, wall_s * 1000000ull + wall_us);
  });
}

TEST_F(TimeLib, MsleepSpinsUpToFiveMillisecondsAndSleepsFromSix) {
  thread_run(client, [] {
    // 5 and 6 sit on either side of the switch from spinning to sleeping. 0 lies below it yet must
    // not spin.
    struct Case {
      uint32_t ms;
      bool spins;
    } cases[] = {{0, false}, {5, true}, {6, false}, {20, false}};
    for (auto& c : cases) {
      // Both the time and the counter reads are taken as differences, so earlier cases in the loop
      // do not disturb later ones.
      uint64_t t0 = clock::now_ns(), r0 = clock::counter_reads();
      EXPECT_EQ(kx_msleep(c.ms), 0);
      uint64_t dt = clock::now_ns() - t0, reads = clock::counter_reads() - r0;
      if (c.spins) {
        EXPECT_GE(reads, 64000u) << c.ms;  // 65 000 ticks at one tick per read
        EXPECT_GE(dt, 5000000u);
        // The spin may overrun by less than 1 us, which is 13 ticks at 65 000 ticks per 5 ms.
        EXPECT_LT(dt, 5001000u);
      } else {
        EXPECT_LE(reads, 2u) << c.ms;
        // Whole milliseconds are compared, so a sleep of 6 may take from 6000000 to 6999999 ns.
        EXPECT_EQ(dt / 1000000u, c.ms) << c.ms;
      }
    }
  });
}

TEST_F(TimeLib, QuickSystemTimeOpensRunsAndClosesTheChannel) {
  Task* st = standins::serve(client, {"time_client"});
  clock::advance_ns(1500000000ull);
  thread_run(client, [] {
    uint32_t out[2] = {};
    EXPECT_EQ(GetSystemTimeQuick(out), 0);
    uint64_t s;
    uint32_t us;
    clock::wall_time(&s, &us);
    EXPECT_EQ(out[0], uint32_t(s));
    // The second word here is in microseconds, unlike GetREETime, which gives milliseconds.
    EXPECT_EQ(out[1], us);
    // The reference count is back at zero, so the call left no channel open behind it.
    EXPECT_EQ(tvm_dev_ref_get_ref(tvm_time_ref()), 0);
    EXPECT_EQ(SetSystemSwitchFlag(), 0);
  });
  auto stats = standins::stats(st);
  // Two triples, one per library call: 0, 5, 1 from GetSystemTimeQuick and 0, 6, 1 from
  // SetSystemSwitchFlag. Each call opens and closes a channel of its own, hence two opens and two
  // closes.
  EXPECT_EQ(stats.commands, (std::vector<uint8_t>{0, 5, 1, 0, 6, 1}));
  EXPECT_EQ(stats.opens, 2u);
  EXPECT_EQ(stats.closes, 2u);
  EXPECT_EQ(stats.switch_flag_sets, 1u);
}

TEST_F(TimeLib, FailedInitDropsTheChannelAndTheSecondOpenSucceeds) {
  Task* st = standins::serve(client, {"time_client"});
  // Spoils one reply, which hits the first command 0; the retry then meets a healthy server.
  standins::time_fault(st, standins::TimeFault::NonZeroResult, 1);
  thread_run(client, [] {
    uint32_t out[2] = {};
    EXPECT_EQ(GetSystemTimeQuick(out), 0);
  });
  auto stats = standins::stats(st);
  // The first 0 fails and is not followed by a 1; the second 0 succeeds and leads on to 5 and 1.
  // The closes still number two, so the failed channel is released as well.
  EXPECT_EQ(stats.commands, (std::vector<uint8_t>{0, 0, 5, 1}));
  EXPECT_EQ(stats.opens, 2u);
  EXPECT_EQ(stats.closes, 2u);
}

TEST_F(TimeLib, WrongEchoAndShortRepliesFail) {
  Task* st = standins::serve(client, {"time_client"});
  thread_run(client, [&] {
    dev_payload p{};
    p.len = 1;
    p.data[0] = 5;
    EXPECT_EQ(tvm_time_comm(&p), -1);  // no channel open on this thread
    // Opened on the same thread that sends the commands below, since tvm_time_comm needs a channel
    // of its own thread.
    ASSERT_EQ(Lib_timeOpen(), 0);
    struct Case {
      standins::TimeFault fault;
      uint8_t cmd;
      int expect;
    } cases[] = {{standins::TimeFault::WrongEcho, 5, -1},
                 {standins::TimeFault::ShortReply, 5, -1},
                 {standins::TimeFault::ShortReply, 6, -1},
                 {standins::TimeFault::NonZeroResult, 6, 1}};
    for (auto& c : cases) {
      // Armed for a single reply and used up by the command below, so a fault does not leak into
      // the next case. A nonzero server result is handed back as it is (1), while malformed
      // replies become -1.
      standins::time_fault(st, c.fault, 1);
      dev_payload q{};
      q.len = 1;
      q.data[0] = c.cmd;
      EXPECT_EQ(tvm_time_comm(&q), c.expect) << int(c.cmd);
    }
    // After four faults the same channel still works. The reply overwrites the request in place,
    // so len goes from 1 to 13.
    dev_payload q{};
    q.len = 1;
    q.data[0] = 5;
    EXPECT_EQ(tvm_time_comm(&q), 0);
    EXPECT_EQ(q.len, 13);
    EXPECT_EQ(Lib_timeClose(), 0);
    EXPECT_EQ(tvm_dev_ref_get_ref(tvm_time_ref()), 0);
  });
}

TEST_F(TimeLib, ChannelWithoutTimeServerFailsBothOpens) {
  thread_run(client, [] {
    // The 9s show that the output is left alone when neither open succeeds.
    uint32_t out[2] = {9, 9};
    EXPECT_EQ(GetSystemTimeQuick(out), -1);
    EXPECT_EQ(out[0], 9u);
  });
  std::string con = task_console_text(client);
  EXPECT_NE(con.find("Did not get an obj\n"), std::string::npos);
  EXPECT_NE(con.find("lib_tvm_time--- GetSystemTimeQuick OPen err result = -1****C1--1***********err\n"),
            std::string::npos);
}

}  // namespace

namespace {

// The physical-memory stand-in: a dataspace over the asked range, shared with
// the physical view; ranges outside its memory are refused.
TEST_F(TimeLib, PhysicalMemoryStandInMapsRangesOfItsMemory) {
  ASSERT_NE(standins::serve(client, {"memory_client", "memory_client_ns"}), nullptr);
  uint32_t normal = phys_alloc_normal(8192);
  ASSERT_NE(normal, 0u);
  // Written through the physical view and read back through the attached dataspace below, which
  // proves that both reach the same memory.
  phys_view(normal, 8192)[5] = 0x77;
  thread_run(client, [&] {
    struct Case {
      const char* server;
      uint32_t phys, size;
      long label;
    } cases[] = {{"memory_client_ns", normal, 8192, 0},
                 {"memory_client", normal, 8192, -22},
                 {"memory_client", kPhysBase + 0x10000, 4096, 0},
                 {"memory_client_ns", normal, 0, -22}};
    for (auto& c : cases) {
      l4_cap_idx_t srv = l4re_env_get_cap(c.server);
      // A new slot per case, so a capability received earlier cannot pass for the answer to a
      // later request.
      l4_cap_idx_t slot = l4re_util_cap_alloc();
      uint32_t* mr = l4_utcb_mr();
      uint32_t* br = l4_utcb_br();
      mr[0] = 0;
      mr[1] = c.phys;
      mr[2] = c.size;
      mr[3] = 5;
      // The receive descriptor names the slot in which the kernel places the one capability that
      // the server maps. It must be set before the call.
      br[0] = 0;
      br[1] = slot | L4_ITEM_MAP | L4_RCV_ITEM_SINGLE_CAP;
      l4_msgtag_t t = l4_ipc_call(srv, l4_msgtag(0, 4, 0, 0), L4_IPC_NEVER);
      // Tells a failed IPC from a refusal: a refused range still arrives as a proper reply, with
      // -22 in its label.
      ASSERT_FALSE(l4_msgtag_has_error(t));
      EXPECT_EQ(l4_msgtag_label(t), c.label) << c.server;
      // Attached only for the range whose contents the test wrote; the other accepted case checks
      // just the label.
      if (c.label == 0 && c.phys == normal) {
        void* at = nullptr;
        ASSERT_EQ(l4re_rm_attach(&at, c.size, 0, slot, 0, 20), 0);
        EXPECT_EQ(static_cast<uint8_t*>(at)[5], 0x77);
      }
    }
  });
}

}  // namespace
