// One invoke through the gate's rings: from the normal world's submission of
// the request entry (N_INVOKE_T_NQ) to its response in T2N, to an
// application behind a loader-library pipe that answers at once.  Reports
// the median and requests per second of wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "kxgate.h"
#include "l4host/clock.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "nwmon/gate_loader.h"
#include "nwmon/monitor.h"
#include "nwmon/normal_world.h"
#include "teehost/pipes.h"

namespace {

// One gate for the whole program: it never ends.
struct Gate {
  std::unique_ptr<l4host::PhysMemServer> memory;
  std::unique_ptr<nwmon::Monitor> monitor;
  std::unique_ptr<nwmon::NormalWorld> nw;
  uint32_t handle = 0;
  // Set only after boot, context and session have all succeeded; handle has no meaning before
  // that.
  bool ready = false;

  Gate() {
    // The name must match the one given to ta_init_context below, and the application is served
    // before the gate starts.
    teehost::pipes::set_host("bench-app", 1);
    teehost::pipes::serve(1, [](uint8_t* buf, uint32_t, uint32_t) {
      // The answer is three words at offset 1024. The 7 is what BM_InvokeThroughTheRings checks in
      // result(), so an answer that did not come from this handler is unlikely to pass for one.
      uint32_t a = 0, b = 7, c = 0;
      std::memcpy(buf + 1024, &a, 4);
      std::memcpy(buf + 1028, &b, 4);
      std::memcpy(buf + 1032, &c, 4);
    });
    l4host::set_kip_log_level(l4host::kDefaultKipLogLevel);
    memory = std::make_unique<l4host::PhysMemServer>();
    monitor = std::make_unique<nwmon::Monitor>();
    monitor->install();
    nw = std::make_unique<nwmon::NormalWorld>(*monitor);
    l4host::Task* gate = l4host::task_create("kXgate");
    // Drops the gate's console output so that it does not mix with the benchmark's report.
    l4host::task_set_console_sink(gate, [](std::string_view) {});
    memory->connect_normal_world(gate);
    // The gate's initial capabilities must all be in place before program_start, and the loader
    // must be serving on TZ_msg by then.
    l4host::ObjectRef tz_msg = l4host::gate_create();
    l4host::task_add_initial_cap(gate, "TZ_msg", tz_msg);
    for (const char* name : {"TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int"})
      l4host::task_add_initial_cap(gate, name, l4host::gate_create());
    nwmon::serve_gate_loader(gate, tz_msg, nwmon::LoaderLists{});
    l4host::ProgramImage image;
    image.name = "kXgate";
    image.entry = kxgate_main;
    l4host::program_start(gate, image);
    // Giving up here leaves ready false, so the benchmark skips instead of invoking on a dead
    // gate.
    if (!nw->wait_boot_script(60000)) return;
    nw->run([this](nwmon::NormalWorld& n) {
      if (n.ta_init_context(1, "bench-app").result() != 0) return;
      nwmon::TaAnswer a = n.ta_open_session(1);
      if (a.result() != 0) return;
      handle = a.block[0];
      ready = true;
    });
  }
};

Gate& gate() {
  // Allocated and never deleted: the gate's program keeps running, so destroying its memory and
  // monitor at exit would pull them from under it.
  static Gate* g = new Gate();
  return *g;
}

void BM_InvokeThroughTheRings(benchmark::State& state) {
  Gate& g = gate();
  if (!g.ready) {
    state.SkipWithError("the gate did not boot or open its session");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    bool ok = false;
    double t = 0;
    g.nw->run([&](nwmon::NormalWorld& n) {
      // The clock is read inside the lambda, so us leaves out the hand-over to the normal world,
      // which the benchmark's own time includes. The results are written through references to
      // locals, so run must finish the lambda before it returns.
      auto start = std::chrono::steady_clock::now();
      nwmon::TaAnswer a = n.ta_invoke(1, g.handle, 1);
      t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      ok = a.answered && a.result() == 7;
    });
    if (!ok) {
      state.SkipWithError("an invoke was not answered");
      return;
    }
    us.push_back(t);
  }
  // Guards the index below against an empty list.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // With 2000 samples this is us[1000], the upper of the two middle values.
  state.counters["median_us"] = us[us.size() / 2];
  // The rate follows from the median, not from the total time: a median of 50 us gives 20000 per
  // second.
  state.counters["requests_per_s"] = 1e6 / us[us.size() / 2];
}
BENCHMARK(BM_InvokeThroughTheRings)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
