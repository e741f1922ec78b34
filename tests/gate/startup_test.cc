// Start-up of the gate against scripted monitors and loaders, one process
// per row: the boot handshake, the failure rule before and from service
// loading, the load loop's statuses and the mapping of the shared areas.
#include <thread>

#include "gate_world.h"

namespace {

using gate_test::Checks;
using gate_test::contains;
using gate_test::occurrences;
using gate_test::World;
using gate_test::WorldOptions;
namespace id = nwmon::id;

// setup changes the options before the world is built, and check looks at the result after the
// run. The name becomes part of the test's name, so it may hold letters, digits and underscores
// only.
struct Row {
  const char* name;
  std::function<void(WorldOptions&)> setup;
  std::function<void(World&, Checks&)> check;
};

std::vector<uint32_t> ids_without_sched(const World& w) { return w.main_ids(); }

void expect_booted(World& w, Checks& c) {
  c.expect(w.monitor().count(id::kBootNtOs) == 1, "T_BOOT_NT_OS once");
  c.expect(w.monitor().count(id::kNotifyErr) == 0, "no T_NOTIFY_N_ERR");
}

// The number of reports is exact. A failure before service loading is reported and start-up still
// goes on, so one broken step can lead to several reports: a failed T_ACK_N_KERNEL_OK ends with 3.
void expect_halted(World& w, Checks& c, unsigned errors) {
  c.expect(w.monitor().count(id::kBootNtOs) == 0, "no T_BOOT_NT_OS");
  c.expect(w.monitor().count(id::kNotifyErr) == errors,
           "T_NOTIFY_N_ERR " + std::to_string(errors) + " times, saw " +
               std::to_string(w.monitor().count(id::kNotifyErr)));
}

// The whole good road: order of the main thread's calls, the key library's
// arguments and the areas mapped with their sizes.
void expect_good_road(World& w, Checks& c) {
  expect_booted(w, c);
  std::vector<uint32_t> want = {id::kGetBootParams, id::kAckKernelOk, id::kAckInitFcBuf,
                                id::kAckInitFcBuf,  id::kGetIrqNo,    id::kBootNtOs};
  c.expect(ids_without_sched(w) == want, "main thread's monitor calls in order");
  auto calls = teehost::gate_platform::calls();
  bool seckey = false;
  uint32_t boot = w.monitor().config().boot_param;
  for (const auto& k : calls)
    if (k.function == "kx_seckey_init")
      seckey = k.args == std::vector<uint32_t>{boot & ~0xFFFu, 4096, boot};
  c.expect(boot & 0xFFFu, "boot parameter address inside its page");
  c.expect(seckey, "kx_seckey_init(page, 4096, unrounded address)");
  auto views = w.memory().view_list();
  auto has = [&](uint32_t phys, uint32_t size) {
    // Address and size have to match in the same view, so an area mapped with a wrong length
    // counts as missing.
    for (auto& v : views)
      if (v.first == phys && v.second == size) return true;
    return false;
  };
  c.expect(has(w.nw().cfg(), 4096), "cfg area mapped with 4 KB");
  c.expect(has(w.nw().drv(), 4096), "drv area mapped with 4 KB");
  c.expect(has(w.nw().bwd(), 4096), "bwd area mapped with 4 KB");
  c.expect(has(w.nw().log_area(), 0x40000), "log area mapped with 256 KB");
  // The script's steps are read only after it has finished; reading them earlier could leave steps
  // out.
  c.expect(w.nw().wait_boot_script(1000), "boot script ran");
  for (const auto& s : w.nw().boot_steps())
    c.expect(s.answered && s.result == 0, s.name + " answered 0");
}

const Row kRows[] = {
    {"SixteenZeroStatuses",
     [](WorldOptions& o) { o.script = gate_test::service_statuses(std::vector<uint32_t>(16, 0)); },
     [](World& w, Checks& c) {
       // No finish status is sent here, so loading ends because the limit of 16 services is
       // reached.
       expect_good_road(w, c);
       c.expect(contains(w.console(), "load service successful. [16/16]"), "16 services loaded");
       c.expect(!contains(w.console(), "load Service finish message"), "no finish message");
     }},
    {"FinishFirst", [](WorldOptions& o) { o.script = gate_test::service_statuses({0xAA55}); },
     [](World& w, Checks& c) {
       expect_good_road(w, c);
       c.expect(contains(w.console(),
                         "get a load Service finish message, stop loading Service!"),
                "finish message ends loading");
       c.expect(!contains(w.console(), "load service successful."), "nothing loaded");
     }},
    {"HostLoaderWithEmptyLists", [](WorldOptions&) {},
     [](World& w, Checks& c) { expect_good_road(w, c); }},
    {"ScribblingConsoleKeepsReplyWords", [](WorldOptions& o) { o.scribble = true; },
     [](World& w, Checks& c) { expect_good_road(w, c); }},
    {"SilentLoaderHaltsAfterFifteenSeconds",
     [](WorldOptions& o) { o.script = [](unsigned) {}; },
     [](World& w, Checks& c) {
       expect_halted(w, c, 1);
       c.expect(contains(w.console(), "load service 1 failed! already loaded 0 services. "
                                      "l4_ipc_wait error:3"),
                "wait error logged");
       for (const auto& call : w.monitor().trace())
         if (call.id == id::kNotifyErr)
           c.expect(w.since_start(call) >= 15100000000ull && w.since_start(call) < 16000000000ull,
                    "T_NOTIFY_N_ERR 15 s (and the 100 ms pause) after loading began");
     }},
    {"StatusSevenHalts", [](WorldOptions& o) { o.script = gate_test::service_statuses({0, 7}); },
     [](World& w, Checks& c) {
       // Service loading is stricter than TEE loading: there status 7 skips one entry, while here
       // it stops the start-up after one loaded service.
       expect_halted(w, c, 1);
       c.expect(contains(w.console(), "load service 2 failed! already loaded 1 services.\n"),
                "status 7 refused");
     }},
    {"RefusedLoaderSendGoesOn", [](WorldOptions& o) { o.refusing_loader = true; },
     [](World& w, Checks& c) {
       // A refused send counts as an attempt but is not followed by a wait for a status. Sixteen
       // waits of 15 s would take 240 s, so a boot within 1 s shows that none took place.
       c.expect(w.monitor().count(id::kBootNtOs) == 1, "boots after sixteen refused sends");
       c.expect(occurrences(w.console(), "l4_ipc_send error:1") == 16, "every send logged");
       for (const auto& call : w.monitor().trace())
         if (call.id == id::kBootNtOs)
           c.expect(w.since_start(call) < 1000000000ull,
                    "without waiting: " + std::to_string(w.since_start(call)));
     }},
    {"NoLoaderGateHalts", [](WorldOptions& o) { o.loader = false; },
     [](World& w, Checks& c) {
       expect_halted(w, c, 1);
       c.expect(contains(w.console(), "can't get ned_goon_signal capbility."), "logged");
     }},
    {"IrqQueryFailsOnNegativeResultWithWordZeroZero",
     [](WorldOptions& o) {
       // Word 0 is 0, which alone would mean success, so the negative label has to be enough for
       // the query to fail.
       nwmon::MonitorFault f;
       f.id = id::kGetIrqNo;
       f.label = -1;
       f.words = {{0, 0}};
       o.faults.push_back(f);
     },
     [](World& w, Checks& c) {
       c.expect(contains(w.console(), "send T_LOCAL_GET_IRQ_NO failed[2]. Error:-1"), "logged");
       c.expect(contains(w.console(), "BAD TEE IRQ NO !!!!!!"), "no interrupt numbers");
       expect_halted(w, c, 2);
     }},
    {"IrqQueryFailsOnStatusWord",
     [](WorldOptions& o) {
       // The opposite of the row above: the label is left alone and word 0 is 1, so the log shows
       // error 0 although the query failed.
       nwmon::MonitorFault f;
       f.id = id::kGetIrqNo;
       f.words = {{0, 1}};
       o.faults.push_back(f);
     },
     [](World& w, Checks& c) {
       c.expect(contains(w.console(), "send T_LOCAL_GET_IRQ_NO failed[2]. Error:0"), "logged");
       expect_halted(w, c, 2);
     }},
    {"KernelOkFailureMapsNoUnknownArea",
     [](WorldOptions& o) {
       nwmon::MonitorFault f;
       f.id = id::kAckKernelOk;
       f.label = -1;
       o.faults.push_back(f);
     },
     [](World& w, Checks& c) {
       // The areas' addresses come with this call. When it fails, the cfg address is still 0, and
       // the gate must refuse that value instead of mapping physical address 0.
       std::string log = w.console();
       c.expect(contains(log, "send T_ACK_N_KERNEL_OK failed. Error:-1"), "logged");
       c.expect(contains(log, "map g_cfg_phys_addr_s(0) failed. Error:-1"), "cfg not given");
       c.expect(!contains(log, "g_cfg_virt_addr_s="), "nothing mapped");
       c.expect(w.monitor().count(id::kAckInitFcBuf) == 0, "rest of mapping skipped");
       for (auto& v : w.memory().view_list()) c.expect(v.first != 0, "address 0 never mapped");
       c.expect(contains(log, "load service successful.") || contains(log, "finish message"),
                "start-up goes on to loading");
       expect_halted(w, c, 3);
     }},
    {"FirstInitFcBufFailureLeavesBwdUnmapped",
     [](WorldOptions& o) {
       // The call is made twice in a good start, and occurrence 1 makes just the first one fail.
       // cfg and drv are mapped before it and bwd after it, which is why the first two appear in
       // the log and bwd does not.
       nwmon::MonitorFault f;
       f.id = id::kAckInitFcBuf;
       f.occurrence = 1;
       f.ipc_error = 5;
       o.faults.push_back(f);
     },
     [](World& w, Checks& c) {
       std::string log = w.console();
       c.expect(contains(log, "send T_ACK_N_INIT_FC_BUF failed. Error:-2005"), "IPC error 5");
       c.expect(contains(log, "g_cfg_virt_addr_s="), "cfg and drv mapped");
       c.expect(!contains(log, "g_bwd_phys_addr_s="), "bwd never announced");
       c.expect(contains(log, "shared areas are not mapped !!!"), "no interrupts without bwd");
       expect_halted(w, c, 2);
     }},
    {"RefusedBootHalts",
     [](WorldOptions& o) {
       nwmon::MonitorFault f;
       f.id = id::kBootNtOs;
       f.label = -3;
       o.faults.push_back(f);
     },
     [](World& w, Checks& c) {
       // expect_halted does not fit here, because the refused T_BOOT_NT_OS was still made and is
       // counted by the monitor.
       c.expect(contains(w.console(), "send T_BOOT_NT_OS failed. Error:-3"), "logged");
       c.expect(w.monitor().count(id::kNotifyErr) == 1, "reported");
     }},
};

// GoogleTest calls this to print a parameter; without it the messages would show the raw bytes of
// the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class StartUp : public ::testing::TestWithParam<Row> {};

TEST_P(StartUp, Row) {
  const Row& row = GetParam();
  auto body = [&row](Checks& c) {
    WorldOptions o;
    row.setup(o);
    World& w = *new World(o);
    w.start();
    // The 20 s cover the slowest row, in which the silent loader is given up after about 15.1 s.
    w.pass_ms(20000);
    row.check(w, c);
    if (c.failed()) std::fprintf(stderr, "%s\n", w.console().c_str());
  };
  IN_FRESH_PROCESS(body);
}

INSTANTIATE_TEST_SUITE_P(Gate, StartUp, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A status the message service sends before the main thread waits reaches
// it when it waits; a word from another thread of the gate is no status.
TEST(StartUpStatus, EarlyStatusIsDeliveredAndOtherSendersAreNotStatuses) {
  auto body = [](Checks& c) {
    WorldOptions o;
    // The pointer and the result are static because the script and the thread it starts capture
    // nothing. world is set before start(), so the script finds it filled in.
    static World* world = nullptr;
    static std::atomic<int> intruder{-1};
    // Requests 0 and 2 produce two statuses each, and requests 1 and 3 produce none, because the
    // second status of the pair is already waiting for them. Request 4 ends the loading, so four
    // services are counted. If an early status were lost, the main thread would wait in vain at
    // request 1.
    o.script = [](unsigned n) {
      if (n == 0) {
        l4host::thread_start(world->gate(), [] {
          l4_utcb_mr()[0] = 0x77;
          l4_msgtag_t t =
              l4_ipc_send(l4re_env()->main_thread, l4_msgtag(0, 1, 0, 0), l4_timeout(1000000, 0));
          intruder = l4_msgtag_has_error(t) ? int(l4_ipc_error_code()) : 0;
        });
      }
      // Two statuses per second request: the second one is sent while the
      // main thread is still asking the loader for the next service.
      if (n % 2 == 0 && n < 4) {
        // The sends run on a thread of their own so that the script returns at once and the loader
        // can go on while the second status is still waiting to be taken.
        std::thread([] {
          nwmon::send_tz_msg(0x41, 0);
          nwmon::send_tz_msg(0x41, 0);
        }).detach();
      }
      if (n == 4) nwmon::send_tz_msg(0x43, 0);
    };
    World& w = *new World(o);
    world = &w;
    w.start();
    w.pass_ms(20000);
    std::string log = w.console();
    c.expect(contains(log, "load service successful. [4/4]"), "four statuses, none lost");
    c.expect(w.monitor().count(id::kBootNtOs) == 1, "booted");
    // The intruder's send gives up after 1 s. Since intruder starts at -1, this check also fails
    // if that thread never ran.
    c.expect(intruder == int(L4_IPC_SETIMEOUT), "the other thread's word was not taken");
    if (c.failed()) std::fprintf(stderr, "%s\n", log.c_str());
  };
  IN_FRESH_PROCESS(body);
}

}  // namespace
