// The whole gate against a hostile normal world: one gate, booted once per
// process with its driver stand-in and an application behind a loader-
// library pipe that answers at once, runs a script of normal-world actions
// taken from the input.
//
// Input: steps of 25 bytes, a kind byte and 24 payload bytes (six words):
//   0 a fast call: valid word, kind (fast, scheduled or as given), command
//     and four arguments (FCALL_NQ_BUFFERS keeps the rings' own pages, with
//     sizes of at most a page);
//   1 the N2T ring's header words get, put and capacity as given, then
//     N_INVOKE_T_NQ;
//   2 a command record (type, command, session, error code, FD, the name or
//     not) with its side buffers in the side page, put into N2T, then
//     N_INVOKE_T_NQ;
//   3 the bwd word as given and the reverse-call interrupt;
//   4 a driver request with the driver id as given.
// Whatever the input: no crash or sanitizer report, and the gate writes no
// normal-world memory it may not: nothing of the drv page or of the bwd page
// past word 0, nothing of N2T but its get index (and its header when it is
// handed the ring), nothing of a record's page past the record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr uint32_t kPage = 4096;
constexpr uint32_t kNqBuffers = 0x40, kInvokeNq = 0x75000002u;

struct Gate {
  std::unique_ptr<l4host::PhysMemServer> memory;
  std::unique_ptr<nwmon::Monitor> monitor;
  std::unique_ptr<nwmon::NormalWorld> nw;
  uint32_t side = 0;

  Gate() {
    l4host::clock::set_virtual(true, 0);
    l4host::set_kip_log_level(l4host::kDefaultKipLogLevel);
    teehost::pipes::set_host("pipe-app", 1);
    teehost::pipes::serve(1, [](uint8_t* buf, uint32_t, uint32_t) {
      static uint32_t next = 1;
      uint32_t a = 0, b = next++, c = 0;
      std::memcpy(buf + 1024, &a, 4);
      std::memcpy(buf + 1028, &b, 4);
      std::memcpy(buf + 1032, &c, 4);
    });
    memory = std::make_unique<l4host::PhysMemServer>();
    monitor = std::make_unique<nwmon::Monitor>();
    monitor->install();
    nwmon::NormalWorldOptions o;
    o.ack_bound_ms = 300;
    nw = std::make_unique<nwmon::NormalWorld>(*monitor, o);
    l4host::Task* gate = l4host::task_create("kXgate");
    l4host::task_set_console_sink(gate, [](std::string_view) {});
    memory->connect_normal_world(gate);
    l4host::ObjectRef tz_msg = l4host::gate_create();
    l4host::task_add_initial_cap(gate, "TZ_msg", tz_msg);
    for (const char* name : {"TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int"})
      l4host::task_add_initial_cap(gate, name, l4host::gate_create());
    nwmon::serve_gate_loader(gate, tz_msg, nwmon::LoaderLists{});
    l4host::ProgramImage image;
    image.name = "kXgate";
    image.entry = kxgate_main;
    l4host::program_start(gate, image);
    if (!nw->wait_boot_script(60000)) std::abort();
    side = nw->alloc(kPage);
  }
};

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

#define check(ok)                                                                   \
  do {                                                                              \
    if (!(ok)) {                                                                    \
      std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #ok); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

uint32_t word(const uint8_t* p, unsigned w) {
  uint32_t v;
  std::memcpy(&v, p + 4 * w, 4);
  return v;
}
void set(uint8_t* p, unsigned w, uint32_t v) { std::memcpy(p + 4 * w, &v, 4); }

using Page = std::vector<uint8_t>;
Page snap(uint32_t phys) {
  const uint8_t* p = nwmon::NormalWorld::mem(phys, kPage);
  return Page(p, p + kPage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Gate& g = gate();
  nwmon::NormalWorld& nw = *g.nw;
  constexpr size_t kStep = 25;
  for (size_t pos = 0; pos + kStep <= size && pos < 6 * kStep; pos += kStep) {
    const uint8_t kind = data[pos] % 5;
    uint32_t w[6];
    std::memcpy(w, data + pos + 1, 24);
    const Page drv = snap(nw.drv()), bwd = snap(nw.bwd()), n2t = snap(nw.n2t());
    nw.run([&](nwmon::NormalWorld& n) {
      switch (kind) {
        case 0: {
          uint32_t kinds[3] = {0x100, 0x200, w[0]};
          uint32_t command = w[1];
          std::array<uint32_t, 4> args = {w[2], w[3], w[4], w[5]};
          if ((command & 0xFF) == kNqBuffers) {
            command = kNqBuffers;
            args = {n.n2t(), w[2] % (kPage + 1), n.t2n(), w[4] % (kPage + 1)};
          }
          n.raw_call(w[0] & 1 ? 1 : w[0] >> 1, kinds[(w[0] >> 1) % 3], command, args, 0);
          // A call without answer leaves its record valid; the next step must
          // not be taken for it.
          n.wait_event(0xB2000005u, 50);
          set(nwmon::NormalWorld::mem(n.cfg(), kPage), 0, 0);
          break;
        }
        case 1: {
          uint8_t* ring = nwmon::NormalWorld::mem(n.n2t(), kPage);
          set(ring, 0, w[0]);
          set(ring, 1, w[1]);
          set(ring, 2, w[2]);
          n.scheduled_call(kInvokeNq, 0x33000002u);
          break;
        }
        case 2: {
          nwmon::TaRequest rq;
          rq.words[0] = 2 + w[0] % 6;
          rq.words[1] = w[1];
          rq.words[2] = w[2] % 4;
          rq.words[3] = w[3];
          rq.words[15] = w[4] % 3;
          rq.name = (w[5] & 1) ? "pipe-app" : std::string(reinterpret_cast<const char*>(&w[5]), 4);
          n.ta_call(rq);
          break;
        }
        case 3:
          n.reverse_call(int32_t(w[0]));
          break;
        case 4:
          n.driver_request(int32_t(w[0]));
          break;
      }
    });
    const Page drv2 = snap(nw.drv()), bwd2 = snap(nw.bwd()), n2t2 = snap(nw.n2t());
    // The normal world itself wrote drv word 0 and bwd word 0.
    check(std::memcmp(drv.data() + 4, drv2.data() + 4, kPage - 4) == 0);
    check(std::memcmp(bwd.data() + 4, bwd2.data() + 4, kPage - 4) == 0);
    // N2T: the gate moves the get index (word 0) only, and sets the header up
    // when FCALL_NQ_BUFFERS hands it the ring; the entries are the normal
    // world's (a request step writes one itself).
    if (kind == 0)
      check(std::memcmp(n2t.data() + 32, n2t2.data() + 32, kPage - 32) == 0);
    else if (kind >= 3)
      check(std::memcmp(n2t.data() + 4, n2t2.data() + 4, kPage - 4) == 0);
    if (kind == 2) {
      const uint8_t* rec = nwmon::NormalWorld::mem(nw.ta_record(), kPage);
      for (unsigned i = 17; i < kPage / 4; ++i) check(word(rec, i) == 0);
    }
  }
  return 0;
}
