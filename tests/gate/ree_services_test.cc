// The gate services of the normal world's driver on a booted gate: the time
// service TZ_reetime and the file bridge TZ_vfs over backward calls answered
// by the driver stand-in's agent, and the interrupt-routing service
// TZ_drm_int.  Each test runs a gate in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gate_world.h"
#include "l4host/clock.h"
#include "nwmon/normal_world.h"

namespace {

using gate_test::Checks;
using gate_test::contains;
using gate_test::occurrences;
using gate_test::World;
using gate_test::WorldOptions;
using nwmon::BackwardAnswer;
using nwmon::NormalWorld;
namespace id = nwmon::id;

// Boots the gate and lets the boot script (which starts both services) run.
void boot(World& w, Checks& c) {
  w.start();
  c.expect(w.nw().wait_boot_script(60000), "boot script ran");
  // A step counts only if it was answered and its result is 0; a failing one is reported by name.
  for (const auto& s : w.nw().boot_steps())
    c.expect(s.answered && s.result == 0, "boot step " + s.name);
}

// A copy of one reply, taken because the next call on the same thread reuses the message
// registers. Only the first `words` entries of w belong to the reply.
struct Reply {
  long label = 0;
  unsigned words = 0;
  uint32_t w[3] = {};
  bool ipc_error = false;
};

// One call on a gate service from a thread of the gate's task.
Reply call(const char* service, std::vector<uint32_t> words) {
  // The calling thread must already be in the gate's task through a ThreadScope, because the
  // service capability is looked up in that task's environment.
  Reply r;
  l4_cap_idx_t gate = l4re_env_get_cap(service);
  uint32_t* mr = l4_utcb_mr();
  // Request and reply share these registers. An empty request writes nothing here, and only the
  // word count of 0 in the tag tells the service so.
  for (unsigned i = 0; i < words.size(); ++i) mr[i] = words[i];
  l4_msgtag_t tag = l4_ipc_call(gate, l4_msgtag(0, unsigned(words.size()), 0, 0), L4_IPC_NEVER);
  r.ipc_error = l4_msgtag_has_error(tag);
  r.label = l4_msgtag_label(tag);
  r.words = l4_msgtag_words(tag);
  // Three words are copied whatever the reply's length, so callers check `words` before they rely
  // on w.
  for (unsigned i = 0; i < 3; ++i) r.w[i] = mr[i];
  return r;
}

TEST(ReeServices, TimeAndFileFromTwoThreadsOneCallAtATime) {
  auto body = [](Checks& c) {
    World& w = *new World();
    std::atomic<unsigned> file_calls{0};
    // The handler adds one to the first word of the shared buffer, which makes it both read and
    // write the page. It goes through memcpy because buf is a byte pointer.
    w.nw().set_file_handler([&](uint8_t* buf, uint32_t size) {
      c.expect(size == 4096, "file buffer of a page");
      uint32_t v;
      std::memcpy(&v, buf, 4);
      ++v;
      std::memcpy(buf, &v, 4);
      ++file_calls;
    });
    boot(w, c);
    c.expect(contains(w.console(), "call create_thread_xxxx(rtm_thread) successful!"), "time started");
    c.expect(contains(w.console(), "call create_thread_xxxx(vfs_thread) successful!"), "vfs started");
    c.expect(contains(w.console(), "reetime service thread has been started!"), "time thread");
    c.expect(contains(w.console(), "vfs service thread has been started!"), "vfs thread");
    // Boot must leave this count at 0, since the total checked after the two threads have finished
    // is taken as requests alone.
    const unsigned before = w.monitor().count(id::kInvokeDrv);
    c.expect(before == 0, "no backward call during boot");

    constexpr unsigned kRounds = 40;
    std::atomic<unsigned> bad_time{0}, bad_file{0};
    // Both threads enter the gate's task and call at the same time, 40 requests each. They only
    // count bad replies in atomics; the checks on those counts come after both joins.
    std::thread timer([&] {
      l4host::ThreadScope scope(w.gate());
      uint64_t last_s = 0;
      for (unsigned i = 0; i < kRounds; ++i) {
        // Every third request has no word: it asks for the clock (0).
        Reply r = i % 3 == 2 ? call("TZ_reetime", {}) : call("TZ_reetime", {i % 2});
        // A good reply is two words, and the second is a fraction of a second that must stay below
        // one million.
        if (r.ipc_error || r.label != 0 || r.words != 2 || r.w[1] >= 1000000) ++bad_time;
        if (i % 3 != 2 && i % 2 == 1) {
          // Uptime follows the one clock.
          uint64_t now_s = l4host::clock::now_ns() / 1000000000ull;
          // Uptime may not run backwards, nor be ahead of the clock, which is read after the reply
          // has come. Clock requests (word 0) are left out of this comparison.
          if (r.w[0] < last_s || r.w[0] > now_s) ++bad_time;
          last_s = r.w[0];
        }
      }
    });
    std::thread filer([&] {
      l4host::ThreadScope scope(w.gate());
      for (unsigned i = 0; i < kRounds; ++i) {
        Reply r = call("TZ_vfs", {2});
        if (r.ipc_error || r.label != 0 || r.words != 1 || r.w[0] != 0) ++bad_file;
      }
    });
    timer.join();
    filer.join();
    c.expect(bad_time == 0, "time replies: " + std::to_string(bad_time.load()) + " bad");
    c.expect(bad_file == 0, "file replies: " + std::to_string(bad_file.load()) + " bad");
    c.expect(file_calls == kRounds, "file handler ran per call");
    // Two threads of 40 rounds make 80 calls, so a repeated or skipped backward call would show
    // here.
    c.expect(w.monitor().count(id::kInvokeDrv) == 2 * kRounds, "one T_INVOKE_N_DRV per request");
    c.expect(w.nw().backward_overlaps() == 0, "never two backward calls at once");
    unsigned t = 0, f = 0, uptime = 0;
    // The driver side's record tells the services apart by id: 7 is the time service and 8 the
    // file bridge. Any other id fails the test.
    for (const auto& b : w.nw().backward_calls()) {
      if (b.service_id == 7) {
        ++t;
        uptime += b.request == 1;
        c.expect(b.request <= 1, "time request word 0 or 1");
      } else if (b.service_id == 8) {
        ++f;
      } else {
        c.expect(false, "bwd word " + std::to_string(b.service_id));
      }
    }
    c.expect(t == kRounds && f == kRounds, "every call seen with its id");
    // Requests 1, 3, 5, ... outside every third ask for uptime.
    unsigned want_uptime = 0;
    // Of every six requests, numbers 1 and 3 qualify and 5 is dropped as a third one. That gives
    // 12 up to request 35, and 37 and 39 make it 14.
    for (unsigned i = 0; i < kRounds; ++i) want_uptime += (i % 3 != 2 && i % 2 == 1);
    c.expect(uptime == want_uptime, "uptime requests as sent");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

TEST(ReeServices, FileBridgeMapAndOpcodes) {
  auto body = [](Checks& c) {
    World& w = *new World();
    boot(w, c);
    l4host::ThreadScope scope(w.gate());
    // Opcode 1 is answered from the arguments the service was started with, so the test also
    // checks that no backward call was made for it.
    Reply r = call("TZ_vfs", {1});
    c.expect(r.label == 0 && r.words == 3, "VEXA_domap answered");
    c.expect(r.w[0] == w.nw().file_buffer() && r.w[1] == 4096 && r.w[2] == 0,
             "the start arguments and 0");
    c.expect(w.monitor().count(id::kInvokeDrv) == 0, "VEXA_domap calls no monitor");
    c.expect(call("TZ_vfs", {}).label == -38, "missing opcode");
    c.expect(call("TZ_vfs", {3}).label == -38, "unknown opcode");
    c.expect(contains(w.console(), "TZ_vfs_server opcode(0) ...."), "missing opcode logged as 0");
    // A repeated start changes nothing: the service keeps its arguments.
    w.nw().run([](NormalWorld& n) {
      // The repeated start names the same service id 8 but another address and a size of 16. Had
      // it taken effect, the next opcode 1 call would return 0x1234000 and 16 instead of the first
      // buffer and 4096.
      auto a = n.fast_call(0x42, {8, 0x1234000, 16, 0});
      (void)a;
    });
    r = call("TZ_vfs", {1});
    c.expect(r.w[0] == w.nw().file_buffer() && r.w[1] == 4096, "first start kept");
    c.expect(occurrences(w.console(), "call create_thread_xxxx(vfs_thread) successful!") == 1,
             "started once");
  };
  IN_FRESH_PROCESS(body);
}

// Every failure of a backward call gets its answer at once (or after 10 s
// without an answer), and the next call is served right.
struct Failure {
  const char* name;
  bool refused_by_monitor;  // T_INVOKE_N_DRV answers -5
  BackwardAnswer answer;
  // The two services report failure differently: the time service in the reply's label, the file
  // bridge in word 0 under a label of 0. Each case therefore carries one expected value for each.
  long time_label;
  int32_t file_result;
  uint64_t min_ms, max_ms;  // virtual time the failing call takes
};

// Runs one failure in a gate of its own: boot, one call that meets the failure, then three that
// must succeed. `file` picks the service under test.
void run_failure(const Failure& f, bool file) {
  auto body = [&](Checks& c) {
    WorldOptions o;
    if (f.refused_by_monitor) {
      nwmon::MonitorFault fault;
      fault.id = id::kInvokeDrv;
      // Boot makes no backward call, so the fault meets the test's own first request.
      fault.occurrence = 1;
      fault.label = -5;
      fault.no_ack = true;
      o.faults.push_back(fault);
    }
    World& w = *new World(o);
    boot(w, c);
    // Only one answer is scripted, for the first request after boot; the three later calls have
    // none scripted and must succeed.
    w.nw().script_backward({f.answer});
    l4host::ThreadScope scope(w.gate());
    const char* svc = file ? "TZ_vfs" : "TZ_reetime";
    // Opcode 2 makes the file bridge call the driver, and word 1 asks the time service for uptime,
    // so either request needs a backward call.
    std::vector<uint32_t> req = file ? std::vector<uint32_t>{2} : std::vector<uint32_t>{1};
    // Both readings are cut to whole milliseconds before subtracting. A wait of 3000 ms or more
    // still measures at least 3000, so the lower limits hold exactly.
    uint64_t t0 = l4host::clock::now_ns() / 1000000;
    Reply r = call(svc, req);
    uint64_t took = l4host::clock::now_ns() / 1000000 - t0;
    if (file) {
      // The result travels as an unsigned word and is cast back, so -3 arrives as 0xFFFFFFFD.
      c.expect(r.label == 0 && int32_t(r.w[0]) == f.file_result,
               std::string(f.name) + ": file result " + std::to_string(int32_t(r.w[0])));
    } else {
      c.expect(r.label == f.time_label, std::string(f.name) + ": time label " + std::to_string(r.label));
      if (f.time_label != 0) c.expect(r.w[0] == 0 && r.w[1] == 0, "time {0, 0}");
    }
    c.expect(took >= f.min_ms && took <= f.max_ms, std::string(f.name) + ": took " + std::to_string(took) + " ms");
    // The next call is right: an interrupt left over from the failing call
    // (doubled) has come by now, and releases nothing.
    l4_sleep(20);
    for (int i = 0; i < 3; ++i) {
      Reply n = call(svc, req);
      c.expect(n.label == 0 && (!file || n.w[0] == 0), std::string(f.name) + ": next call right");
    }
    c.expect(w.nw().backward_overlaps() == 0, "no overlapping calls");
    if (f.refused_by_monitor)
      c.expect(contains(w.console(), "Send T_INVOKE_N_DRV failed! err:-5"), "refusal logged");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

std::vector<Failure> failures() {
  BackwardAnswer plain, negative, dropped, doubled, late;
  // The file bridge passes this -3 on as its result, while the time service answers -1 for it as
  // for its other failures.
  negative.bwd_word = -3;
  dropped.drop = true;
  doubled.twice = true;
  // Three seconds is within the 10 s wait, so this answer is late but still good: both services
  // must succeed after about 3000 ms.
  late.delay_ms = 3000;
  return {
      {"invoke_refused", true, plain, -1, -5, 0, 100},
      {"negative_bwd_word", false, negative, -1, -3, 0, 100},
      {"reverse_interrupt_lost", false, dropped, -1, -1, 10000, 10100},
      {"reverse_interrupt_doubled", false, doubled, 0, 0, 0, 100},
      {"late_answer", false, late, 0, 0, 3000, 3100},
  };
}

// Five failures against both services give ten tests.
class BackwardFailure : public ::testing::TestWithParam<std::tuple<Failure, bool>> {};

TEST_P(BackwardFailure, AnsweredAndTheNextCallRight) {
  run_failure(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// Without this, gtest would print the struct's raw bytes in its messages.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Cases, BackwardFailure,
                         ::testing::Combine(::testing::ValuesIn(failures()), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores, hence names such as late_answer_file.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_file" : "_time");
                         });

// ---- TZ_drm_int ------------------------------------------------------------------------

TEST(DrmService, RoutesAnInterruptAndKeepsAtMost32Bytes) {
  auto body = [](Checks& c) {
    World& w = *new World();
    boot(w, c);
    l4host::ThreadScope scope(w.gate());
    // The test starts this service itself; the boot script is not relied on for it. The loop after
    // it polls for the thread's line for up to 100 sleeps of 10 ms, since the start may return
    // before the thread has run.
    c.expect(kxgate::drm_init_service() == 0, "started");
    for (int i = 0; i < 100 && !contains(w.console(), "drm service thread has been started!"); ++i)
      l4_sleep(10);
    c.expect(contains(w.console(), "thread has been started! 1"), "start line");
    c.expect(contains(w.console(), "drm service thread has been started!"), "thread line");

    // Builds a request as bytes: the announced length, a filler byte, then the data, padded with
    // zeros to whole words. The announced length is independent of the data given, so a test can
    // let the two differ.
    auto frame = [](uint8_t len, std::vector<uint8_t> data) {
      std::vector<uint32_t> words((2 + data.size() + 3) / 4, 0);
      std::vector<uint8_t> bytes = {len, 0xEE};
      bytes.insert(bytes.end(), data.begin(), data.end());
      words.assign((bytes.size() + 3) / 4, 0);
      std::memcpy(words.data(), bytes.data(), bytes.size());
      return words;
    };
    // Clearing first lets the size check below count only the calls of this one request.
    w.monitor().clear_trace();
    // The data is the opcode, then the interrupt number in four bytes, lowest first: 1D 00 00 00
    // is 29. With the two leading bytes that makes 7 bytes, sent as two words.
    Reply r = call("TZ_drm_int", frame(5, {2, 0x1D, 0, 0, 0}));
    c.expect(r.label == 0 && r.words == 2, "IRQ answered");
    c.expect((r.w[0] & 0xFFFF) == 0x0004 && r.w[1] == 0, "reply 04 00 00 00 00 00 00 00");
    auto trace = w.monitor().trace();
    c.expect(trace.size() == 1 && trace[0].id == id::kSetIntIrq && trace[0].order == 16 &&
                 trace[0].arg == 29,
             "SET_INT_IRQ order 16 argument 29");
    c.expect(contains(w.console(), "TZ_drm_server opcode(2) ..irq(29).."), "opcode line");

    // 40 bytes announced: the error line, 32 kept (opcode 1, irq 7).
    std::vector<uint8_t> long_data(40, 0);
    long_data[0] = 1;
    long_data[1] = 7;
    w.monitor().clear_trace();
    // Here 42 bytes go out as 11 words. The opcode and number lie within the 32 bytes kept, so the
    // request is still carried out despite the error line.
    r = call("TZ_drm_int", frame(40, long_data));
    c.expect(r.label == 0, "FIQ answered");
    c.expect(contains(w.console(), "data_len [40]"), "length printed");
    c.expect(contains(w.console(), "[ERROR] Data len more than [0x20]"), "error line");
    trace = w.monitor().trace();
    c.expect(trace.size() == 1 && trace[0].id == id::kSetIntFiq && trace[0].arg == 7, "SET_INT_FIQ 7");

    w.monitor().clear_trace();
    // An unknown opcode, a length of 0 and a message without words all get the same -38, and the
    // trace must stay empty through all three.
    c.expect(call("TZ_drm_int", frame(5, {3, 1, 0, 0, 0})).label == -38, "opcode 3 refused");
    c.expect(call("TZ_drm_int", frame(0, {})).label == -38, "no data refused");
    c.expect(call("TZ_drm_int", {}).label == -38, "empty request refused");
    c.expect(contains(w.console(), "data_len [0]"), "empty length printed as 0");
    c.expect(w.monitor().trace().empty(), "refusals call no monitor");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

}  // namespace
