// PROCESS_IRQ of one capture on a simulated 577x chip fed with windows of
// real prints of the development set (read from FP_HOST_DATA; a case is
// skipped with a plain message when a print is missing): one enrolment
// capture, and one authentication capture with several fingers enrolled.
// The wall time is the host's; "spi_ms" is the simulated chip's virtual time
// spent inside the same call (bus transfers, scans and sleeps).
//
// Two set-ups, one after the other (the TA is started again between them):
// the 5781 with resampling on, whose 96 x 96 feature images make templates
// of about 541 KiB, so that the algorithm's 6 MiB block holds seven of them
// beside the calibration history and one feature extraction; and the 5771
// with resampling off, whose 64 x 64 templates (about 411 KiB) leave room
// for ten.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_data.h"
#include "kx_pf_fp.h"
#include "l4host/clock.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip577x.h"
#include "sensorhost/scene.h"
#include "teehost/tee_host.h"
#include "vx_bytes.h"
#include "vx_config.h"
#include "vx_tables.h"

namespace {

constexpr size_t kEvent = 96;
constexpr int kFingerLeft = 11;

struct Reply {
  int32_t result = 0;
  int32_t dlen = 0;
  std::vector<uint8_t> data;
};

Reply send(uint32_t cmd, const std::vector<uint8_t>& data, int32_t room) {
  std::vector<uint8_t> buf(KX_PF_FP_MSG_BUF_SIZE, 0);
  vx_wr_le32(buf.data(), cmd);
  vx_wr_le32s(buf.data() + 4, room);
  vx_wr_le32s(buf.data() + 8, room < 0 ? 0 : room);
  if (!data.empty()) memcpy(buf.data() + 16, data.data(), data.size());
  tarnwick_param_t param{0, 0, 0, 0};
  Reply r;
  r.result = kx_pf_fp_invoke_command(&param, buf.data());
  r.dlen = vx_rd_le32s(buf.data() + 4);
  const int32_t n = r.dlen < 0 ? 0 : (r.dlen > 0x7FF0 ? 0x7FF0 : r.dlen);
  r.data.assign(buf.begin() + 16, buf.begin() + 16 + n);
  return r;
}

// `resample`: configuration byte 54, the 577x family's resampling to 96 x 96.
std::vector<uint8_t> config(uint8_t resample) {
  std::vector<uint8_t> c(VX_CONFIG_SIZE, 0);
  vx_wr_le32(c.data() + 23, 15);  // enrolment samples at most
  vx_wr_le32(c.data() + 31, 10);  // template slots
  vx_wr_le32(c.data() + 35, 0);   // no retries: one frame per authentication
  vx_wr_le32(c.data() + 39, 20);
  vx_wr_le32(c.data() + 43, 40);
  vx_wr_le32(c.data() + 47, 1);  // one frame per capture
  c[54] = resample;
  for (size_t off : {363u, 367u, 371u, 375u}) vx_wr_le32(c.data() + off, 20);
  c[405] = 5;
  c[406] = 100;
  c[407] = 18;
  c[408] = 18;
  vx_wr_le32(c.data() + 411, 1);
  vx_wr_le32(c.data() + 444, 4);
  return c;
}

// The TA started on one simulated chip, with the fingers enrolled so far.
struct Rig {
  Rig(uint16_t id, uint8_t rs) : chip_id(id), resample(rs) {}
  uint16_t chip_id;
  uint8_t resample;
  bool ok = false;
  std::string why;
  std::shared_ptr<sensorhost::Chip577x> chip;
  int fingers = 0;
  std::string root;
  uint64_t spi_ns = 0;  // virtual time of the last timed call

  // Impression `imp` of finger 100 + f of `set` (fvc2002/DB3_B by default).
  std::shared_ptr<const sensorhost::Picture> print(int f, int imp, const std::string& set = "DB3_B") {
    const std::string name = "fvc2002/" + set + "/" + std::to_string(100 + f) + "_" + std::to_string(imp) + ".pgm";
    const std::string path = fp_bench::host_data_file(name);
    if (path.empty()) return nullptr;
    auto p = sensorhost::read_pgm(path);
    if (!p) return nullptr;
    return std::make_shared<const sensorhost::Picture>(*p);
  }
  void place(std::shared_ptr<const sensorhost::Picture> p, int x, int y) {
    sensorhost::Phase ph;
    ph.finger.on = true;
    ph.finger.print = std::move(p);
    ph.finger.x = x;
    ph.finger.y = y;
    ph.at_ns = 0;
    chip->scene().timeline = {ph};
  }
  void lift() { chip->scene().timeline.clear(); }

  // Queries the interrupt until the chip reports one, then processes it;
  // only the PROCESS_IRQ is timed (state.ResumeTiming around it) when
  // `state` is given.  Word 0 of the reply, or -1.
  int64_t irq(benchmark::State* state, Reply* out) {
    for (int k = 0; k < 2000; ++k) {
      Reply q = send(VX_CMD_TA_QUREY_IRQ, {}, int32_t(kEvent));
      if (q.data.size() < kEvent) return -1;
      if (q.data[6] == 0) continue;
      std::vector<uint8_t> st(q.data.begin(), q.data.begin() + kEvent);
      const uint64_t t0 = l4host::clock::now_ns();
      if (state) state->ResumeTiming();
      *out = send(VX_CMD_TA_PROCESS_IRQ, st, 0x7FF0);
      if (state) state->PauseTiming();
      spi_ns = l4host::clock::now_ns() - t0;
      if (q.data[6] == kFingerLeft) return -2;
      return out->data.size() >= 4 ? int64_t(vx_rd_le32(out->data.data())) : -1;
    }
    return -1;
  }
  // Waits for the leave after the finger was lifted.
  void leave() {
    lift();
    Reply r;
    for (int i = 0; i < 20; ++i)
      if (irq(nullptr, &r) == -2) return;
  }
  // One capture of type `type` (2 enrolment, 1 authentication), timed.
  bool capture(benchmark::State* state, uint32_t type, Reply* r) {
    for (int i = 0; i < 20; ++i) {
      const int64_t w = irq(state, r);
      if (w == int64_t(type)) return true;
      if (w == -1) return false;
    }
    return false;
  }

  // Starts the TA on this rig's chip with a storage folder of its own (a
  // TA started before is torn down by the initialisation).
  bool start() {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    root = std::string(shm ? "/dev/shm" : "/tmp") + "/fp-irq-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) return false;
    teehost::set_storage_root(root + "/storage");
    teehost::set_console_capture([](const std::string&) {});
    teehost::set_hmac_key(std::vector<uint8_t>(32, 0x4B));
    l4host::clock::set_virtual(true, 1000000000ull);
    chip = std::make_shared<sensorhost::Chip577x>(chip_id, sensorhost::Scene{});
    sensorhost::attach(chip);
    send(VX_CMD_TA_CREATE_TA, {}, 0);
    const std::vector<uint8_t> c = config(resample);
    if (send(VX_CMD_TA_SYNC_CONFIG, c, int32_t(c.size())).result != 0) return false;
    if (send(VX_CMD_TA_INITIALIZE_TA, {uint8_t(chip_id), uint8_t(chip_id >> 8)}, 0x7FF0).result != 0)
      return false;
    return true;
  }
  // Enrols finger 100 + f of `set` from windows of its two first
  // impressions; a finger whose samples are all refused is cancelled.
  bool enrol(int f, const std::string& set) {
    auto a = print(f, 1, set), b = print(f, 2, set);
    if (!a || !b) return false;
    send(VX_CMD_TA_PRE_ENROLL, {}, 4);
    if (send(VX_CMD_TA_ENROLL, {}, 8).result != 0) return false;
    for (int k = 0; k < 60; ++k) {
      const auto& p = k % 2 ? b : a;
      const int dx = (k / 2 % 5) * 12 - 24, dy = (k / 2 / 5 % 3) * 12 - 12;
      place(p, p->cols / 2 - 60 + dx, p->rows / 2 - 60 + dy);
      Reply r;
      if (!capture(nullptr, 2, &r)) break;
      leave();
      if (r.data.size() >= 12 && vx_rd_le32s(r.data.data() + 8) <= 0) {
        return send(VX_CMD_TA_SAVE_TEMPLATE, {}, 0).result == 0;
      }
    }
    send(VX_CMD_TA_CANCEL, {}, 0);
    return false;
  }
  // Enrols fingers of DB3_B, then of DB1_B, until `n` are enrolled.
  bool fingers_up_to(int n) {
    while (fingers < n && next < 20) {
      const int f = next % 10 + 1;
      const std::string set = next < 10 ? "DB3_B" : "DB1_B";
      ++next;
      const bool ok = enrol(f, set);
      if (ok) ++fingers;
    }
    if (fingers < n) why = "fewer than " + std::to_string(n) + " fingers of fvc2002/DB3_B and DB1_B enrolled";
    return fingers >= n;
  }
  int next = 0;  // candidates tried
};

// The rigs of the two set-ups; the one asked for is started when another
// one runs (its fingers are then gone for good).
enum RigId { k5781, k5771 };
Rig g_rigs[2] = {Rig(0x5781, 1), Rig(0x5771, 0)};
Rig* g_running = nullptr;

Rig& rig(RigId id) {
  Rig& r = g_rigs[id];
  static bool cleanup = false;
  if (!cleanup) {
    cleanup = true;
    atexit([] {
      for (Rig& x : g_rigs)
        if (!x.root.empty()) std::filesystem::remove_all(x.root);
    });
  }
  if (g_running == &r) return r;
  if (g_running != nullptr) {
    g_running->ok = false;
    g_running->why = "the TA was started again on another chip";
  }
  g_running = &r;
  r.fingers = 0;
  r.next = 0;
  r.ok = false;
  char chip[8];
  snprintf(chip, sizeof chip, "%x", r.chip_id);
  if (fp_bench::host_data_file("fvc2002/DB3_B/101_1.pgm").empty()) {
    r.why = "fvc2002/DB3_B/101_1.pgm not under FP_HOST_DATA";
  } else if (!r.start()) {
    r.why = std::string("the TA did not start on the simulated ") + chip;
  } else {
    r.ok = true;
  }
  return r;
}

void enrol_capture(benchmark::State& state, Rig& r) {
  if (!r.ok) return state.SkipWithError(r.why.c_str());
  auto p = r.print(1, 1);
  if (!p) return state.SkipWithError("fvc2002/DB3_B/101_1.pgm missing");
  uint64_t spi = 0;
  int k = 0;
  bool enrolling = false;
  for (auto _ : state) {
    state.PauseTiming();
    if (!enrolling) {
      send(VX_CMD_TA_PRE_ENROLL, {}, 4);
      if (send(VX_CMD_TA_ENROLL, {}, 8).result != 0) return state.SkipWithError("ENROLL refused");
      enrolling = true;
    }
    r.place(p, p->cols / 2 - 60 + (k % 5) * 12 - 24, p->rows / 2 - 60 + (k / 5 % 3) * 12 - 12);
    ++k;
    Reply rep;
    if (!r.capture(&state, 2, &rep)) {
      state.ResumeTiming();
      return state.SkipWithError("no enrolment event");
    }
    spi += r.spi_ns;
    r.leave();
    if (rep.data.size() >= 12 && vx_rd_le32s(rep.data.data() + 8) <= 0) {
      send(VX_CMD_TA_CANCEL, {}, 0);
      enrolling = false;
    }
    state.ResumeTiming();
  }
  if (enrolling) send(VX_CMD_TA_CANCEL, {}, 0);
  state.counters["spi_ms"] = benchmark::Counter(double(spi) / 1e6 / double(state.iterations()));
}

// Matches finger 101 (enrolled first) from a window of its first impression between those enrolled.
void auth_capture(benchmark::State& state, Rig& r) {
  if (!r.ok) return state.SkipWithError(r.why.c_str());
  if (!r.fingers_up_to(int(state.range(0)))) return state.SkipWithError(r.why.c_str());
  auto p = r.print(1, 1);
  if (!p) return state.SkipWithError("fvc2002/DB3_B/101_1.pgm missing");
  uint64_t spi = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> req(69, 0);
    if (send(VX_CMD_TA_AUTNENTICATE, req, int32_t(kEvent)).result != 0) {
      state.ResumeTiming();
      return state.SkipWithError("AUTNENTICATE refused");
    }
    r.place(p, p->cols / 2 - 54, p->rows / 2 - 57);
    Reply rep;
    if (!r.capture(&state, 1, &rep)) {
      state.ResumeTiming();
      return state.SkipWithError("no authentication event");
    }
    spi += r.spi_ns;
    if (rep.data.size() >= 8 && vx_rd_le32(rep.data.data() + 4) != 0) ++matched;
    send(VX_CMD_TA_AUTH_LATER_PROCESS, std::vector<uint8_t>(rep.data.begin(), rep.data.begin() + kEvent),
         int32_t(kEvent));
    r.leave();
    send(VX_CMD_TA_CANCEL, {}, 0);
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["spi_ms"] = benchmark::Counter(double(spi) / 1e6 / n);
  state.counters["matched"] = benchmark::Counter(double(matched) / n);
}

// The 5781, resampling on (96 x 96 features): at most seven fingers.
void BM_EnrolCapture(benchmark::State& state) { enrol_capture(state, rig(k5781)); }
void BM_AuthCapture(benchmark::State& state) { auth_capture(state, rig(k5781)); }
// The 5771, resampling off (64 x 64 features): ten fingers.
void BM_EnrolCapture64(benchmark::State& state) { enrol_capture(state, rig(k5771)); }
void BM_AuthCapture64(benchmark::State& state) { auth_capture(state, rig(k5771)); }

}  // namespace

BENCHMARK(BM_EnrolCapture)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_AuthCapture)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EnrolCapture64)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_AuthCapture64)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(10);
