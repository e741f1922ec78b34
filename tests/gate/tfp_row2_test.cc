// The second TA behind the gate: its program (the link unit's entry and the
// platform's server loop) started by the loader as TEE program 2 with the
// TA-server gate of row 2 ("drm_ta_02"), as the gate's host program starts
// it, with its own chip on the bus of its task; a normal-world session on
// row 2 reaches it.
#include <cstring>
#include <filesystem>
#include <vector>

#include "gate_world.h"
#include "sensorhost/chip.h"
#include "teehost/tee_host.h"
#include "teehost/tfpta.h"

namespace {

using gate_test::Checks;
using gate_test::World;
using gate_test::WorldOptions;
using nwmon::NormalWorld;
using nwmon::TaAnswer;

constexpr uint32_t kHead = 20, kMsgBuf = 0x8000, kBuffer = kHead + kMsgBuf;

uint32_t rd(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct Row2 {
  World* world = nullptr;
  l4host::Task* ta = nullptr;
  bool bound = false;
};

// The gate's world with the loader's answers of the host program: the end
// of the services, then TEE program 2 behind "drm_ta_02", then the end of
// the TEE programs.
Row2& start_row2(const std::string& dir) {
  Row2& r = *new Row2();
  teehost::set_storage_root(dir + "/storage");
  teehost::set_device_folder(dir + "/device");
  l4host::ObjectRef server = l4host::gate_create();
  r.ta = l4host::task_create("tessmark_fpta");
  l4host::task_add_initial_cap(r.ta, "ta_server", server);
  WorldOptions o;
  o.script = [&r, server](unsigned n) {
    if (n == 0) {
      nwmon::send_tz_msg(0x43, 0);
    } else if (n == 1) {
      r.world->memory().connect(r.ta);
      l4host::program_start(r.ta, teehost::tfpta_image(/*gate=*/true));
      for (int i = 0; i < 10000 && !l4host::gate_bound_task(server); ++i) l4_sleep(1);
      r.bound = l4host::gate_bound_task(server) != nullptr;
      nwmon::send_tz_msg(0x42, r.bound ? 0 : 1);
    } else if (n == 2) {
      nwmon::send_tz_msg(0x44, 0);
    }
  };
  r.world = new World(o);
  l4host::task_add_initial_cap(r.world->gate(), "drm_ta_02", server);
  return r;
}

// One request frame through an invoke of the session `handle`: the reply
// frame as the gate wrote it back.
std::vector<uint8_t> invoke(Checks& c, NormalWorld& n, uint32_t fd, uint32_t handle,
                            uint32_t buffer, const std::vector<uint8_t>& frame) {
  uint8_t* nw = NormalWorld::mem(buffer, kBuffer);
  std::memcpy(nw, frame.data(), frame.size());
  nwmon::TaRequest rq;
  rq.words[0] = 6;
  rq.words[1] = rd(frame.data());
  rq.words[2] = handle;
  rq.words[4] = buffer;
  rq.words[5] = kBuffer;
  rq.words[15] = fd;
  TaAnswer a = n.ta_call(rq);
  c.expect(a.answered && a.result() == 0, "invoke answered 0");
  const uint32_t reply = rd(nw + 16);
  c.expect(reply <= kMsgBuf, "reply inside the buffer");
  return std::vector<uint8_t>(nw, nw + kHead + (reply <= kMsgBuf ? reply : 0));
}

TEST(SecondTaBehindTheGate, ASessionOnRow2ReachesTheTa) {
  auto body = [](Checks& c) {
    char tmpl[] = "/tmp/fp-gate-row2-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Row2& r = start_row2(dir);
    // The second family's chip on the bus of the second TA's task only.
    std::shared_ptr<sensorhost::Chip> chip =
        sensorhost::make_chip(0x96, sensorhost::Scene{});
    sensorhost::attach_to_task(r.ta, chip);
    r.world->start();
    c.expect(r.world->nw().wait_boot_script(60000), "boot script ran");
    c.expect(r.bound, "the TA serves its gate");
    const uint32_t fd = 3;
    const uint32_t buffer = r.world->nw().alloc((kBuffer + 4095) & ~4095u);
    r.world->nw().run([&](NormalWorld& n) {
      TaAnswer a = n.ta_init_context(fd, kxgate::ta_table_uuid(1));
      c.expect(a.answered && a.result() == 0 && a.status == 1, "row 2: context");
      a = n.ta_open_session(fd);
      c.expect(a.answered && a.result() == 0, "row 2: session");
      const uint32_t handle = a.block[0];
      // A class the TA does not serve comes back as it came.
      std::vector<uint8_t> frame(kHead + 4, 0);
      wr(&frame[0], 9);
      wr(&frame[4], 9);
      wr(&frame[12], 4);
      wr(&frame[16], 4);
      std::memcpy(&frame[20], "tfp2", 4);
      c.expect(invoke(c, n, fd, handle, buffer, frame) == frame, "class 9 untouched");
      // FP_REQUEST_GET_CHIP_ID (200): the 2048-byte reply with the id the
      // driver probed on the chip of the TA's own task.
      std::vector<uint8_t> get_id(kHead + 2052, 0);
      wr(&get_id[16], 2052);
      wr(&get_id[20], 200);
      const std::vector<uint8_t> reply = invoke(c, n, fd, handle, buffer, get_id);
      c.expect(reply.size() == kHead + 2048, "GET_CHIP_ID: 2048 reply bytes");
      if (reply.size() == kHead + 2048) {
        c.expect(rd(&reply[0]) == 0 && rd(&reply[4]) == 0 && rd(&reply[12]) == 2048,
                 "GET_CHIP_ID: descriptor with len 2048");
        c.expect(rd(&reply[20]) == 0x96, "GET_CHIP_ID: chip id 0x96, got " +
                                             std::to_string(rd(&reply[20])));
        const std::string log(reinterpret_cast<const char*>(&reply[20 + 1024]));
        c.expect(gate_test::contains(log, "TFP_NZ: FP_REQUEST_GET_CHIP_ID, chipId [0x96]"),
                 "GET_CHIP_ID: its log line, got " + log);
      }
      a = n.ta_close_session(fd, handle);
      c.expect(a.answered && a.result() == 0, "row 2: close");
      a = n.ta_finalize_context(fd);
      c.expect(a.answered && a.result() == 0, "row 2: finalise");
    });
    if (c.failed()) std::fprintf(stderr, "%s\n", r.world->console().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  IN_FRESH_PROCESS(body);
}

}  // namespace
