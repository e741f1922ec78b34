// Host start path of kXgate: one host process holds the kernel, the
// physical-memory server, the monitor model, the normal world's TEE driver
// stand-in, the loader, the gate's task, the services the loader starts
// (the crypto server and the storage server) and both fingerprint TAs,
// which the loader starts as TEE program 1 behind the gate's "drm_ta_01"
// and TEE program 2 behind "drm_ta_02".
//
// The program boots the gate and lets the normal world's boot script run;
// the normal world then opens a context on the first TA (row 1 of the
// gate's table) and a session, turns each request frame of standard input
// into one invoke through the rings and writes the TA's reply frame to
// standard output (frames as the TA's own server loop speaks them).  At the
// end of the input it closes the session and finalises the context, and
// ends: status 0 only when start-up booted the normal world, every call of
// the boot script was answered 0 and every request of the session was
// answered.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "kxcrypto_server.h"
#include "kxgate.h"
#include "kxsst_host.h"
#include "l4host/host.h"
#include "l4host/phys_mem_server.h"
#include "l4host/standins.h"
#include "nwmon/gate_loader.h"
#include "nwmon/monitor.h"
#include "nwmon/normal_world.h"
#include "sensorhost/chip.h"
#include "sochost/crypto_devices.h"
#include "teehost/tee_host.h"
#include "teehost/tfpta.h"

int fpta_program_main();

namespace {

constexpr uint64_t kBootBoundMs = 60000;
constexpr uint32_t kHead = 20, kMsgBuf = 0x8000, kBuffer = kHead + kMsgBuf;
constexpr uint32_t kFd = 1;

int fpta_entry(int, char**) { return fpta_program_main(); }

uint32_t rd(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool read_full(int fd, uint8_t* p, size_t n, bool* eof) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r == 0 && got == 0) {
      *eof = true;
      return false;
    }
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Standard output carries the reply frames; every console goes to
  // standard error.
  const int out = teehost::claim_stdout_stream();
  l4host::set_console_fd(2);
  // The chip FP_HOST_SENSOR names goes on the bus of the TA that drives its
  // family (attached below, once the TAs' tasks exist).
  std::shared_ptr<sensorhost::Chip> chip = sensorhost::chip_from_host_settings(nullptr);
  if (chip) teehost::spi_set_transcript(false);
  l4host::PhysMemServer memory;
  nwmon::Monitor monitor;
  // The storage server's answers (root of trust, RPMB mode), as its own
  // host main configures them.
  monitor.set_config(kxsst::storage_monitor_config(monitor.config()));
  monitor.install();
  nwmon::NormalWorldOptions nw_options;
  nw_options.ack_bound_ms = 60000;  // a TA command may take its time
  nwmon::NormalWorld normal_world(monitor, nw_options);

  l4host::Task* task = l4host::task_create("kXgate");
  memory.connect_normal_world(task);
  l4host::ObjectRef tz_msg = l4host::gate_create();
  l4host::ObjectRef tz_reetime = l4host::gate_create(), tz_log = l4host::gate_create();
  l4host::task_add_initial_cap(task, "TZ_msg", tz_msg);
  l4host::task_add_initial_cap(task, "TZ_reetime", tz_reetime);
  l4host::task_add_initial_cap(task, "TZ_log", tz_log);
  for (const char* name : {"TZ_vfs", "TZ_drm_int"})
    l4host::task_add_initial_cap(task, name, l4host::gate_create());

  // The first TA: the gate's time and log services and its TA-server gate,
  // which the gate's table holds as "drm_ta_01".
  l4host::ObjectRef ta_server = l4host::gate_create();
  l4host::task_add_initial_cap(task, "drm_ta_01", ta_server);
  l4host::Task* ta = l4host::task_create("corvane_fpta");
  memory.connect(ta);
  l4host::task_add_initial_cap(ta, "TZ_reetime", tz_reetime);
  l4host::task_add_initial_cap(ta, "TZ_log", tz_log);
  l4host::task_add_initial_cap(ta, "ta_server", ta_server);

  // The second TA (its link unit's program) the same way, as "drm_ta_02".
  l4host::ObjectRef ta2_server = l4host::gate_create();
  l4host::task_add_initial_cap(task, "drm_ta_02", ta2_server);
  l4host::Task* ta2 = l4host::task_create("tessmark_fpta");
  memory.connect(ta2);
  l4host::task_add_initial_cap(ta2, "TZ_reetime", tz_reetime);
  l4host::task_add_initial_cap(ta2, "TZ_log", tz_log);
  l4host::task_add_initial_cap(ta2, "ta_server", ta2_server);
  if (chip) sensorhost::attach_to_task(sensorhost::second_family_chip(chip->chip_id()) ? ta2 : ta, chip);

  // The services the loader starts, set up as their own host mains set them
  // up, with the gate's TZ_msg: the crypto server with the SoC's devices,
  // the storage server with the card, its RPMB driver and a gate per
  // partition.
  sochost::add_crypto_devices(/*seeded=*/false);
  kxsst::World storage = kxsst::prepare_world();
  std::vector<l4host::ProgramImage> services = {kxcrypto::image(), kxsst::host_image()};
  std::vector<std::function<void(l4host::Task*)>> setup = {
      [tz_msg](l4host::Task* t) {
        l4host::task_add_initial_cap(t, "TZ_crypto", l4host::gate_create());
        l4host::task_add_initial_cap(t, "TZ_msg", tz_msg);
      },
      [tz_msg](l4host::Task* t) { kxsst::add_caps(t, {}, tz_msg); },
  };

  // The loader: the services, then TEE programs 1 and 2, each status going
  // out only once the program's TA-server gate is served.
  const unsigned n_services = unsigned(services.size());
  l4host::Task* loader = l4host::standins::serve_loader(task, [&, n_services](unsigned n) {
    if (n < n_services) {
      l4host::Task* t = l4host::task_create(services[n].name);
      setup[n](t);
      l4host::program_start(t, services[n]);
    } else if (n == n_services) {
      nwmon::send_tz_msg(0x43, 0);
    } else if (n == n_services + 1) {
      l4host::ProgramImage image;
      image.name = "corvane_fpta";
      image.entry = fpta_entry;
      image.caps = {"TZ_reetime", "TZ_log", "ta_server"};
      l4host::program_start(ta, image);
      for (int i = 0; i < 10000 && !l4host::gate_bound_task(ta_server); ++i) l4_sleep(1);
      nwmon::send_tz_msg(0x42, l4host::gate_bound_task(ta_server) ? 0 : 1);
    } else if (n == n_services + 2) {
      l4host::program_start(ta2, teehost::tfpta_image(/*gate=*/true));
      for (int i = 0; i < 10000 && !l4host::gate_bound_task(ta2_server); ++i) l4_sleep(1);
      nwmon::send_tz_msg(0x42, l4host::gate_bound_task(ta2_server) ? 0 : 1);
    } else if (n == n_services + 3) {
      nwmon::send_tz_msg(0x44, 0);
    }
  });
  l4host::task_add_initial_cap(loader, "TZ_msg", tz_msg);

  l4host::ProgramImage image;
  image.name = "kXgate";
  image.entry = kxgate_main;
  image.caps = {"TZ_msg", "TZ_log", "TZ_reetime", "TZ_vfs", "TZ_drm_int", "drm_ta_01",
                "drm_ta_02", "ned_goon_signal", "memory_client"};
  l4host::program_start(task, image);

  bool done = normal_world.wait_boot_script(kBootBoundMs);
  bool ok = done && monitor.count(nwmon::id::kBootNtOs) == 1;
  for (const auto& s : normal_world.boot_steps()) {
    std::fprintf(stderr, "boot script: %s %s %d\n", s.name.c_str(),
                 s.answered ? "answered" : "not answered", s.result);
    ok = ok && s.answered && s.result == 0;
  }

  // The session on the first TA.
  uint32_t handle = 0;
  bool session = false;
  if (ok) {
    const char* uuid = kxgate::ta_table_uuid(0);
    normal_world.run([&](nwmon::NormalWorld& n) {
      nwmon::TaAnswer a = n.ta_init_context(kFd, uuid ? uuid : "");
      if (!a.answered || a.result() != 0 || a.status != 1) {
        std::fprintf(stderr, "first TA: initialise context answered %#x\n", a.result());
        return;
      }
      a = n.ta_open_session(kFd);
      if (!a.answered || a.result() != 0) {
        std::fprintf(stderr, "first TA: open session answered %#x\n", a.result());
        return;
      }
      handle = a.block[0];
      session = true;
    });
  }
  ok = ok && session;

  const uint32_t buffer = normal_world.alloc((kBuffer + 4095) & ~4095u);
  uint8_t* nw = nwmon::NormalWorld::mem(buffer, kBuffer);
  std::vector<uint8_t> frame(kBuffer);
  for (;;) {
    bool eof = false;
    if (!read_full(0, frame.data(), kHead, &eof)) {
      if (!eof) ok = false;
      break;
    }
    uint32_t n = rd(frame.data() + 16);
    if (n > kMsgBuf) {
      // Too large for the TA's buffer: answered as the TA's own loop answers
      // it, the descriptor as it came and no bytes.
      std::vector<uint8_t> skip(4096);
      uint32_t left = n;
      bool more = true;
      while (left > 0 && more) {
        uint32_t step = left < skip.size() ? left : uint32_t(skip.size());
        more = read_full(0, skip.data(), step, &eof);
        left -= step;
      }
      if (!more) {
        ok = false;
        break;
      }
      std::memset(frame.data() + 16, 0, 4);
      if (!write_full(out, frame.data(), kHead)) break;
      continue;
    }
    if (n && !read_full(0, frame.data() + kHead, n, &eof)) {
      ok = false;
      break;
    }
    bool answered = false;
    if (session) {
      std::memcpy(nw, frame.data(), kHead + n);
      normal_world.run([&](nwmon::NormalWorld& w) {
        nwmon::TaRequest rq;
        rq.words[0] = 6;
        rq.words[1] = rd(frame.data());
        rq.words[2] = handle;
        rq.words[4] = buffer;
        rq.words[5] = kBuffer;
        rq.words[15] = kFd;
        nwmon::TaAnswer a = w.ta_call(rq);
        answered = a.answered && a.result() == 0;
        if (!answered) std::fprintf(stderr, "first TA: invoke answered %#x\n", a.result());
      });
    }
    if (!answered) {
      ok = false;
      break;
    }
    uint32_t reply = rd(nw + 16);
    if (reply > kMsgBuf) reply = kMsgBuf;
    if (!write_full(out, nw, kHead + reply)) break;
  }

  if (session) {
    normal_world.run([&](nwmon::NormalWorld& n) {
      nwmon::TaAnswer a = n.ta_close_session(kFd, handle);
      if (!a.answered || a.result() != 0) ok = false;
      a = n.ta_finalize_context(kFd);
      if (!a.answered || a.result() != 0) ok = false;
    });
  }
  std::fflush(nullptr);
  _exit(ok ? 0 : 1);
}
