// The booted gate: fast calls, the notification queue, TEE loading, driver
// requests, trusted-UI notices and reverse calls, driven by the normal
// world's driver stand-in.  Each test runs a gate in a process of its own.
#include <cstring>

#include "gate_world.h"

namespace {

using gate_test::Checks;
using gate_test::contains;
using gate_test::occurrences;
using gate_test::World;
using gate_test::WorldOptions;
using nwmon::NormalWorld;
using nwmon::RingEntry;
namespace id = nwmon::id;

constexpr uint32_t kSecure = 0x20010000;  // an address in secure memory

// Starts the gate and lets it boot; the boot script is left to the test.
void boot(World& w, Checks& c) {
  w.start();
  // Polls in steps of 100 ms, 200 at most, so a gate that does not boot within 20 s ends the loop
  // and fails the check below instead of hanging the test.
  for (int i = 0; i < 200 && w.monitor().count(id::kBootNtOs) == 0; ++i) w.pass_ms(100);
  c.expect(w.monitor().count(id::kBootNtOs) == 1, "gate booted");
}

// With the boot script off, a test issues the set-up calls itself, so it controls which rings,
// buffers and drivers the gate has been told about.
WorldOptions manual() {
  WorldOptions o;
  o.nw.boot_script = false;
  o.nw.ack_bound_ms = 2000;
  return o;
}

// Builds a ring entry from three words and a filler in bytes 12 to 31. The filler depends on the
// tag, so entries that share size and address still differ: tag 1 gives 13 in byte 12 and 32 in
// byte 31. A test can then compare a response with its request byte for byte and notice a mix-up.
RingEntry request(uint32_t present, uint32_t size, uint32_t phys, uint8_t tag) {
  RingEntry e{};
  auto put = [&](unsigned w, uint32_t v) {
    // The low byte goes first: put(1, 200) leaves 0xC8 in byte 4 and 0 in bytes 5 to 7.
    for (unsigned i = 0; i < 4; ++i) e[4 * w + i] = uint8_t(v >> (8 * i));
  };
  put(0, present);
  put(1, size);
  put(2, phys);
  for (unsigned i = 12; i < 32; ++i) e[i] = uint8_t(tag + i);
  return e;
}

// The index counts words, not bytes: w = 16 reads bytes 64 to 67. Copying with memcpy puts no
// alignment demand on p.
uint32_t word_of(const uint8_t* p, unsigned w) {
  uint32_t v;
  std::memcpy(&v, p + 4 * w, 4);
  return v;
}

// Runs a table of raw calls against one booted gate, then a pair of calls around a dropped
// interrupt. The console text grows over the whole run, so a row's log text is searched in the
// output so far; this works because the texts of the rows differ from one another.
TEST(Runtime, FastCalls) {
  auto body = [](Checks& c) {
    World& w = *new World(manual());
    boot(w, c);
    // result is compared for answered rows alone, and a null log skips the console check.
    struct Row {
      const char* name;
      uint32_t valid, kind, command;
      std::array<uint32_t, 4> args;
      bool answered;
      int32_t result;
      const char* log;
    };
    NormalWorld& nw = w.nw();
    uint32_t sysctl = nw.alloc(4096);
    // The order of the rows matters. An "again" row compares the number of mapped views around its
    // call, which makes sense only when an earlier row has already registered the same buffers.
    const Row rows[] = {
        {"NQ buffers", 1, 0x100, 0x40, {nw.n2t(), 4096, nw.t2n(), 4096}, true, 0,
         "NOTIFY SEND (BUF:"},
        {"N2T of 63 bytes", 1, 0x100, 0x40, {nw.n2t(), 63, nw.t2n(), 4096}, true, -1,
         "Incorrect NQ buffer(N2T). Error:-1"},
        {"T2N of 40 bytes", 1, 0x100, 0x40, {nw.n2t(), 4096, nw.t2n(), 40}, true, -1,
         "Incorrect NQ buffer(T2N). Error:-1"},
        {"N2T in secure memory", 1, 0x100, 0x40, {kSecure, 4096, nw.t2n(), 4096}, true, -1,
         "Incorrect NQ buffer(N2T). Error:-2"},
        {"0x41 is no command", 1, 0x100, 0x41, {}, true, -1, "Unknown command !"},
        {"init service 7", 1, 0x100, 0x42, {7, nw.time_buffer(), 4096, 0}, true, 0, nullptr},
        {"sysctl buffer", 1, 0x100, 0x44, {sysctl, 4096, 0, 0}, true, 0, "SYSCTL SEND (BUF:"},
        {"sysctl buffer again", 1, 0x100, 0x44, {sysctl, 4096, 0, 0}, true, 0, nullptr},
        {"sysctl buffer in secure memory", 1, 0x100, 0x44, {kSecure, 4096, 0, 0}, true, -1,
         nullptr},
        {"init driver", 1, 0x100, 0x46, {5, 11, 12, 0}, true, 0,
         "smc_listener_list_init_driver ==> driver_id(5)"},
        {"NQ buffers again", 1, 0x100, 0x40, {nw.n2t(), 4096, nw.t2n(), 4096}, true, 0, nullptr},
        {"valid flag 0", 0, 0x100, 0x40, {nw.n2t(), 4096, nw.t2n(), 4096}, false, 0, nullptr},
        {"unknown kind", 1, 0x300, 0x40, {}, false, 0, "Unknown call !"},
    };
    for (const Row& r : rows) {
      // Both counts are taken before the call, so the checks compare with the state this row
      // started from and not with the totals of earlier rows.
      size_t views = w.memory().views();
      unsigned acks = w.monitor().count(id::kAckFastCall);
      NormalWorld::Answer a;
      nw.run([&](NormalWorld& n) {
        a = n.raw_call(r.valid, r.kind, r.command, r.args, id::kAckFastCall);
      });
      std::string what = std::string(r.name) + ": ";
      c.expect(a.answered == r.answered, what + "answered");
      if (r.answered) {
        // An answer keeps kind 0x100 in word 1 and carries the command plus one in word 2, so 0x40
        // comes back as 0x41. That holds for refused calls too, even for the unknown command 0x41,
        // which comes back as 0x42; the refusal shows in the result.
        c.expect(a.words[1] == 0x100 && a.words[2] == r.command + 1 && a.words[3] == 4,
                 what + "answer words 1..3");
        c.expect(a.result() == r.result, what + "result " + std::to_string(a.result()));
      } else {
        // A call the gate ignores must leave words 1 and 2 as the normal world wrote them.
        // Checking both the count and the record also catches a gate that writes an answer without
        // announcing it.
        c.expect(w.monitor().count(id::kAckFastCall) == acks, what + "no acknowledgement");
        c.expect(a.words[1] == r.kind && a.words[2] == r.command, what + "record untouched");
      }
      if (r.log) c.expect(contains(w.console(), r.log), what + r.log);
      // Repeats replace their buffers: the old mappings go.
      if (std::string(r.name).find("again") != std::string::npos)
        c.expect(w.memory().views() == views, what + "old buffers unmapped");
    }
    // A dropped interrupt leaves the call unanswered; the next one is served.
    NormalWorld::Answer dropped, next;
    // Both calls carry the same command and arguments, so the lost interrupt is the one difference
    // between them, and the second answer shows that the unanswered call does not block the ones
    // after it.
    nw.run([&](NormalWorld& n) {
      n.drop_next_interrupt();
      dropped = n.fast_call(0x42, {8, n.file_buffer(), 4096, 0});
      next = n.fast_call(0x42, {8, n.file_buffer(), 4096, 0});
    });
    c.expect(!dropped.answered, "dropped interrupt: not answered");
    c.expect(next.answered && next.result() == 0, "the next call is answered");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

// A chain that accepts every record and marks it.
int accepting_chain(uint8_t* record, uint32_t) {
  // Word 16 covers bytes 64 to 67, the last word of a 68-byte record, so the mark still fits the
  // smallest record this test expects to be accepted.
  kxgate::store_word(record, 16, 0x600D);
  return 1;
}

TEST(Runtime, NotificationQueue) {
  auto body = [](Checks& c) {
    World& w = *new World(manual());
    boot(w, c);
    // The handler is a global of the gate and is replaced before the first request is queued. It
    // need not be put back, since the process belongs to this test.
    kxgate::smc_listener_list_handle = accepting_chain;
    NormalWorld& nw = w.nw();
    // The records get a page each, so a mark in one cannot be mistaken for a mark in another.
    uint32_t rec[3] = {nw.alloc(4096), nw.alloc(4096), nw.alloc(4096)};
    NormalWorld::Answer a;
    nw.run([&](NormalWorld& n) { a = n.fast_call(0x40, {n.n2t(), 4096, n.t2n(), 4096}); });
    c.expect(a.answered && a.result() == 0, "rings set up");

    // Three entries, one not present: two responses equal to their
    // requests, two acknowledgements.
    RingEntry e0 = request(1, 68, rec[0], 1), e1 = request(0, 68, rec[1], 2),
              e2 = request(1, 200, rec[2], 3);
    bool ok = false;
    // The entries are queued before the single call 0x75000002 that sends the gate to the ring.
    // The call waits for two acknowledgements, not three, because e1 is not present. Responses
    // stay in T2N until drain_responses moves them to where nw.responses() finds them.
    nw.run([&](NormalWorld& n) {
      n.push_request(e0);
      n.push_request(e1);
      n.push_request(e2);
      ok = n.scheduled_call(0x75000002u, id::kAckNq, 2);
      n.drain_responses();
    });
    c.expect(ok, "two acknowledgements");
    auto resp = nw.responses();
    // e1 lies between the two present entries, so finding e2 as the second response shows that an
    // absent entry is stepped over and does not end the round.
    c.expect(resp.size() == 2 && resp[0] == e0 && resp[1] == e2, "responses equal requests");
    c.expect(w.monitor().count(id::kAckNq) == 2, "T_ACK_N_NQ twice");
    c.expect(word_of(NormalWorld::mem(rec[0], 4096), 16) == 0x600D, "the chain saw record 0");
    c.expect(word_of(NormalWorld::mem(rec[1], 4096), 16) == 0, "record 1 skipped");
    uint8_t* cfg = NormalWorld::mem(nw.cfg(), 4096);
    // Kind 0x200 marks a scheduled call, where the fast calls above carry 0x100.
    c.expect(word_of(cfg, 1) == 0x200 && word_of(cfg, 2) == 0x60, "call record answered 0x60");

    // T2N filled to 126: the queue thread yields with T_SCHED_NT until the
    // normal world has drained it.  The scheduling thread's own T_SCHED_NT
    // lets the normal world do nothing from here on, so only the queue
    // thread's drains it.
    nwmon::MonitorFault quiet;
    quiet.id = id::kSchedNt;
    quiet.thread = kxgate::g_sched_thread;
    quiet.no_ack = true;
    w.monitor().add_fault(quiet);
    size_t before = nw.responses().size();
    RingEntry e3 = request(1, 68, rec[0], 4);
    nw.run([&](NormalWorld& n) {
      uint8_t* t2n = NormalWorld::mem(n.t2n(), 4096);
      // Word 0 counts entries taken and word 1 entries put in, so 0 and 126 make the ring look
      // full. The drain returns those 126 first and then the answer to e3: with the 2 responses
      // from before that makes 129, e3 being the last.
      kxgate::store_word_release(t2n, 0, 0);
      kxgate::store_word_release(t2n, 1, 126);
      n.push_request(e3);
      ok = n.scheduled_call(0x75000002u, id::kAckNq);
      n.drain_responses();
    });
    c.expect(ok, "answered after the drain");
    resp = nw.responses();
    c.expect(resp.size() == before + 127 && resp.back() == e3, "126 drained, then the answer");
    c.expect(contains(w.console(), "response queue is full !! error:-2"), "full ring logged");
    bool yielded = false;
    // The call id alone proves nothing, because the scheduling thread makes the same monitor call;
    // the thread has to match as well.
    for (const auto& call : w.monitor().trace())
      yielded |= call.id == id::kSchedNt && call.thread == kxgate::sel_work_thread_nq.load();
    c.expect(yielded, "the queue thread called T_SCHED_NT");

    // Refused records: too short, in secure memory.  No response, no
    // acknowledgement.
    struct Refused {
      const char* name;
      RingEntry e;
      const char* log;
    };
    // Each record breaks one rule: 67 is one byte below the 68 accepted above, and the secure
    // record has a good size, so its address alone can cause the refusal. The different error
    // numbers keep the two log checks apart.
    const Refused refused[] = {
        {"67 bytes", request(1, 67, rec[0], 5), "handle request failed !! error:-1"},
        {"secure record", request(1, 68, kSecure, 6), "handle request failed !! error:-2"},
    };
    for (const Refused& r : refused) {
      size_t n0 = nw.responses().size();
      unsigned acks = w.monitor().count(id::kAckNq);
      nw.run([&](NormalWorld& n) {
        n.push_request(r.e);
        ok = n.scheduled_call(0x75000002u, id::kAckNq);
        n.drain_responses();
      });
      std::string what = r.name;
      c.expect(!ok && w.monitor().count(id::kAckNq) == acks, what + ": no acknowledgement");
      c.expect(nw.responses().size() == n0, what + ": no response");
      c.expect(contains(w.console(), r.log), what + ": " + r.log);
    }

    // Without a T2N ring the queue thread takes nothing from N2T.
    nw.run([&](NormalWorld& n) { a = n.fast_call(0x40, {n.n2t(), 4096, n.t2n(), 40}); });
    // This call offers a full page for N2T and 40 bytes for T2N, so the gate ends up with a ring
    // to read from and none to answer in.
    c.expect(a.result() == -1, "T2N refused");
    nw.run([&](NormalWorld& n) {
      n.push_request(request(1, 68, rec[0], 7));
      ok = n.scheduled_call(0x75000002u, id::kAckNq);
    });
    uint8_t* n2t = NormalWorld::mem(nw.n2t(), 4096);
    c.expect(!ok, "no acknowledgement without T2N");
    // Word 0 at 0 and word 1 at 1 mean one entry put in and none taken, so the request is kept and
    // not lost.
    c.expect(word_of(n2t, 0) == 0 && word_of(n2t, 1) == 1, "the request stays in N2T");
    // The exact count matters: a queue thread that kept retrying would repeat the line.
    c.expect(occurrences(w.console(), "response queue is not set up") == 1, "one line");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

// A loader that finishes the services at once and answers the TEE-loading
// thread's n-th request with statuses[n] (0x55AA as code 0x44), each after
// `delay_ms`.
gate_test::LoaderScript tee_statuses(std::vector<uint32_t> statuses, unsigned delay_ms = 0) {
  // Request 0 belongs to service loading, which code 0x43 ends, so statuses[n - 1] answers request
  // n. With {0, 7, 0x55AA}, request 1 gets code 0x42 with 0, request 2 gets 0x42 with 7, and
  // request 3 gets 0x44. The list is captured by value because the script is run long after this
  // function has returned.
  return [statuses, delay_ms](unsigned n) {
    if (n == 0) {
      nwmon::send_tz_msg(0x43, 0);
      return;
    }
    // Requests past the end of the list get no answer, so a list has to end in 0x55AA or fill the
    // 28 places.
    if (n - 1 >= statuses.size()) return;
    if (delay_ms) l4_sleep(delay_ms);
    uint32_t s = statuses[n - 1];
    if (s == kxgate::TEE_LOAD_FINISH)
      nwmon::send_tz_msg(0x44, 0);
    else
      nwmon::send_tz_msg(0x42, s);
  };
}

TEST(Runtime, TeeLoadingStatuses) {
  struct Row {
    std::vector<uint32_t> statuses;
    std::vector<const char*> logs;
  };
  // The first row ends by the finish status, the second by reaching the limit of 28 with no finish
  // at all. In "[2/1/28]" the second request has been made, one load has succeeded and 28 is the
  // limit, so status 7 is skipped and does not stop the loading.
  const Row rows[] = {
      {{0, 7, 0x55AA},
       {"load tee/defaultloader successful. [1/1/28]", "skip loading tee! [2/1/28]",
        "get a load tee finish message, stop loading tee!"}},
      {std::vector<uint32_t>(28, 0), {"load tee/defaultloader successful. [28/28/28]"}},
  };
  for (const Row& row : rows) {
    auto body = [&row](Checks& c) {
      WorldOptions o = manual();
      o.script = tee_statuses(row.statuses);
      World& w = *new World(o);
      boot(w, c);
      bool ok = false;
      w.nw().run([&](NormalWorld& n) { ok = n.scheduled_call(0x75000006u, id::kAckBootOk); });
      c.expect(ok, "T_ACK_N_BOOT_OK");
      // Another second passes after the acknowledgement so that a second one, if sent, would show
      // in the count.
      w.pass_ms(1000);
      c.expect(w.monitor().count(id::kAckBootOk) == 1, "once");
      for (const char* l : row.logs) c.expect(contains(w.console(), l), l);
      if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
    };
    IN_FRESH_PROCESS(body);
  }
}

TEST(Runtime, TeeLoadingWithoutALoaderIsNotAcknowledged) {
  auto body = [](Checks& c) {
    World& w = *new World(manual());
    boot(w, c);
    {
      // The loader's capability goes once services are loaded.
      l4host::ThreadScope scope(w.gate());
      l4_cap_idx_t loader = l4re_env_get_cap("ned_goon_signal");
      // L4_FP_ALL_SPACES takes the capability from the calling task too, not just from tasks it
      // was passed on to. The scope makes this thread act inside the gate, so it is the gate that
      // loses its loader.
      l4_task_unmap(l4re_env()->task, l4_obj_fpage(loader, 0, L4_CAP_RIGHTS_ALL), L4_FP_ALL_SPACES);
    }
    // ok starts as true, so the check below also fails if the call is never made.
    bool ok = true;
    w.nw().run([&](NormalWorld& n) { ok = n.scheduled_call(0x75000006u, id::kAckBootOk); });
    c.expect(!ok && w.monitor().count(id::kAckBootOk) == 0, "no acknowledgement");
    c.expect(contains(w.console(), "Can't get ned_goon_signal capbility."), "logged");
  };
  IN_FRESH_PROCESS(body);
}

// A second N_INVOKE_T_LOAD_TEE while loading runs is no status: its wake-up
// waits in the kernel and is refused when the thread ends; afterwards a
// wake-up is refused at once.
TEST(Runtime, SecondLoadTeeDuringLoading) {
  auto body = [](Checks& c) {
    WorldOptions o = manual();
    // The answers come about 1, 2 and 3 s after loading starts, so the second call at 1.5 s falls
    // between the first status and the second.
    o.script = tee_statuses({0, 0, 0x55AA}, 1000);
    World& w = *new World(o);
    boot(w, c);
    const char* refused = "sel_work_thread_tee hasn't been started yet! System Error!!!!";
    bool ok = false;
    w.nw().run([&](NormalWorld& n) {
      // This call is not waited for, since the next one has to arrive while loading still runs;
      // wait_event collects the acknowledgement afterwards.
      n.raw_call(1, 0x200, 0x75000006u, {}, 0);
      l4_sleep(1500);
      n.raw_call(1, 0x200, 0x75000006u, {}, 0);
      ok = n.wait_event(id::kAckBootOk, 10000);
    });
    c.expect(ok, "loading finished");
    // A wake-up taken for a status would push these counts to 3.
    c.expect(contains(w.console(), "load tee/defaultloader successful. [2/2/28]"),
             "both statuses counted, the wake-up not");
    w.pass_ms(100);
    c.expect(occurrences(w.console(), refused) == 1, "the waiting wake-up refused at the end");
    w.nw().run([&](NormalWorld& n) { n.raw_call(1, 0x200, 0x75000006u, {}, 0); });
    w.pass_ms(100);
    c.expect(occurrences(w.console(), refused) == 2, "a later one refused at once");
    c.expect(w.monitor().count(id::kAckBootOk) == 1, "one acknowledgement");
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

TEST(Runtime, DriversTrustedUiAndReverseCalls) {
  auto body = [](Checks& c) {
    World& w = *new World(manual());
    // The scripted result is used up by the first kx_pf_drv_init, so driver 6, announced first,
    // gets -3, and driver 5 starts normally.
    teehost::gate_platform::script("kx_pf_drv_init", -3);  // the first init fails
    boot(w, c);
    bool ok[6] = {};
    w.nw().run([&](NormalWorld& n) {
      n.fast_call(0x46, {6, 1, 2, 0});
      ok[0] = n.driver_request(6);
      n.fast_call(0x46, {5, 11, 12, 0});
      ok[1] = n.driver_request(5);
      ok[2] = n.driver_request(5);
      ok[3] = n.driver_request(9);
      ok[4] = n.scheduled_call(0xA1, id::kAckNq);
    });
    for (bool b : ok) (void)b;
    c.expect(ok[0] && ok[1] && ok[2] && ok[3], "every driver request acknowledged");
    c.expect(ok[4], "trusted-UI notice acknowledged");
    std::vector<std::string> seen;
    for (const auto& k : teehost::gate_platform::calls()) {
      // Start-up calls other platform functions as well, such as the key library's, so the list is
      // cut down to the two driver functions before it is compared.
      if (k.function != "kx_pf_drv_init" && k.function != "kx_pf_drv_call") continue;
      std::string s = k.function;
      for (uint32_t a : k.args) s += " " + std::to_string(a);
      seen.push_back(s);
    }
    // Driver 6 has no call line because its initialisation failed, although its request was
    // acknowledged. Driver 5 is initialised once for two requests, and driver 9, which was not
    // announced, is called without initialisation. The last line is the trusted-UI notice: 0xA1 is
    // 161 in decimal.
    std::vector<std::string> want = {"kx_pf_drv_init 6 1 2",   "kx_pf_drv_init 5 11 12",
                                     "kx_pf_drv_call 5",       "kx_pf_drv_call 5",
                                     "kx_pf_drv_call 9",       "kx_pf_drv_call 161"};
    c.expect(seen == want, "driver initialised once, called per request");
    c.expect(contains(w.console(), "Initialize Driver Failed !!!\n r=-3"), "failed init logged");
    c.expect(contains(w.console(), "The request can't be handled. Error:-1"), "and refused");
    uint8_t* cfg = NormalWorld::mem(w.nw().cfg(), 4096);
    c.expect(word_of(cfg, 1) == 0x200 && word_of(cfg, 2) == 0xA1, "notice answered 0xA1");

    w.nw().run([&](NormalWorld& n) {
      // The ids cover both sides of the valid range 0 to 15 and one value inside it: 16 is one
      // past the last semaphore, and 7 has a semaphore but nobody waiting.
      n.reverse_call(16);
      l4_sleep(10);
      n.reverse_call(-1);
      l4_sleep(10);
      n.reverse_call(7);
      l4_sleep(10);
    });
    c.expect(contains(w.console(), "N_ACK_T_INVOKE_DRV Failed!!! service_id=16"), "16 refused");
    c.expect(contains(w.console(), "N_ACK_T_INVOKE_DRV Failed!!! service_id=-1"), "-1 refused");
    // No backward call is in flight: even a known service's id posts nothing.
    c.expect(contains(w.console(), "N_ACK_T_INVOKE_DRV Failed!!! service_id=7"), "7 refused");
    {
      l4host::ThreadScope scope(w.gate());
      for (unsigned i = 0; i < 16; ++i) {
        // With a timeout of 0 the wait returns at once, and -110 means that nothing was posted. A
        // result of 0 would reveal a post from one of the refused notices. The scope is needed
        // because the semaphore capabilities belong to the gate's task.
        long r = l4_sem_wait(kxgate::g_service_sem[i], 0);
        c.expect(r == -110, "semaphore " + std::to_string(i));
      }
    }
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

}  // namespace
