// Requests a client sends a first TA that is running: every input starts
// from a TA that is created, configured and initialised for the tests'
// chip family (every optional slot present), then sends the input's
// requests to the command dispatcher, whole or in segments.
//
// Input: byte 0 sets the TA up: bits 0-1 the chip (0x5771, 0x5702, a
// self-calibrating 0x5702, 0x5701), bit 2 capture dumps, bit 3 plain dumps,
// bit 4 screen-follow, bit 5 finger check before authentication, bit 6 slide
// enrolment, bit 7 key emulation.  Then requests until the input ends, each
//   u8 kind (bit 0: segmented), u8 command (an index into the table below,
//   else a u32 code follows), i32 dlen (the room), u16 n, n data bytes;
//   segmented: u16 piece size.
// Lengths are cut to what is left and to the platform buffer.
//
// Whatever the input: no fault or sanitizer report; every reply lies inside
// the platform buffer and its room (nothing written past the room or the
// request's data); a request refused for its length (-22) changes nothing;
// a teardown afterwards frees everything; a last INITIALIZE_TA succeeds.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fuzz_check.h"
#include "kx_pf_fp.h"
#include "ta_fuzz.h"
#include "vx_bytes.h"
#include "vx_tables.h"
#include "vx_trustlet.h"

namespace {

constexpr size_t kBuf = KX_PF_FP_MSG_BUF_SIZE;
constexpr int32_t kDataRoom = int32_t(kBuf - VX_MSG_HEADER_SIZE);
constexpr uint8_t kCanary = 0xA5;

constexpr uint32_t kCommands[] = {
    0x1006, 0x1007, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100f, 0x1010, 0x1012,
    0x1013, 0x1016, 0x1017, 0x1018, 0x1019, 0x101a, 0x101b, 0x101c, 0x101d, 0x101e,
    0x101f, 0x1020, 0x1021, 0x1022, 0x1023, 0x1024, 0x2000, 0x2001, 0x2004, 0x2006,
    0x2007, 0x2008, 0x2009, 0x1005, 0x1004, 0x1014, 0x1015, 0x1025, 0x2010, 0x2011,
};

// The shortest request data (room) a command takes; below it the request is
// refused (-22, or -100 by a handler that needs a finished initialisation,
// or -102 for a command this build does not serve) and changes nothing.
int32_t min_length(uint32_t c) {
  switch (c) {
    case 0x1006: return 2;
    case 0x1009: case 0x100c: case 0x1012: case 0x1013: case 0x101f: case 0x2000: case 0x2006:
    case 0x2007: return 4;
    case 0x100b: case 0x2001: return 8;
    case 0x1018: case 0x1019: return 1;
    default: return 0;
  }
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  std::vector<uint8_t> bytes(size_t want) {
    const size_t k = want < n ? want : n;
    std::vector<uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
};

#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
bool all_canary(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != kCanary) return false;
  return true;
}

struct Platform {
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBuf, kCanary);
  tarnwick_param_t param{0, 0, 0, 0};

  void set(uint32_t cmd, int32_t dlen, int32_t chunk, const std::vector<uint8_t>& data) {
    std::memset(buf.data(), kCanary, kBuf);
    vx_wr_le32(buf.data(), cmd);
    vx_wr_le32s(buf.data() + 4, dlen);
    vx_wr_le32s(buf.data() + 8, chunk);
    vx_wr_le32s(buf.data() + 12, 0);
    const size_t n = data.size() < size_t(kDataRoom) ? data.size() : size_t(kDataRoom);
    if (n) std::memcpy(buf.data() + 16, data.data(), n);
  }
  int32_t dlen() const { return vx_rd_le32s(buf.data() + 4); }
  int32_t chunk() const { return vx_rd_le32s(buf.data() + 8); }
  int32_t result() const { return vx_rd_le32s(buf.data() + 12); }

  // Sends the request, whose data fills `filled` bytes and whose reply may
  // fill `room`, and checks the reply's bounds.
  int invoke(size_t filled, size_t room) {
    param = {0, 0, 0, 0};
    const int r = kx_pf_fp_invoke_command(&param, buf.data());
    FUZZ_CHECK(param.len >= VX_MSG_HEADER_SIZE && param.len <= kBuf);
    const int32_t c = chunk();
    FUZZ_CHECK(c >= 0 && size_t(c) <= room);
    FUZZ_CHECK(param.len == uint32_t(c) + VX_MSG_HEADER_SIZE);
    const size_t keep = VX_MSG_HEADER_SIZE + (filled > room ? filled : room);
    FUZZ_CHECK(all_canary(buf.data() + keep, kBuf - keep));
    FUZZ_CHECK(vx_rd_le32(buf.data()) & VX_MSG_REPLY_BIT);
    return r;
  }
};

int32_t clamp_room(int32_t v) { return v < 0 ? 0 : v > kDataRoom ? kDataRoom : v; }

// What a refused request must leave as it was.
struct Snapshot {
  uint32_t device_state, work_mode, gid, fid, spi;
  uint8_t pseudo, initialized, screen, charging;
  static Snapshot take() {
    return {g_context.device_state, g_context.work_mode, g_context.gid, g_context.fid, g_spi_speed,
            g_context.pseudo_image, g_context.initialized, m_fingerprint_device.screen_on,
            m_fingerprint_device.charging};
  }
  bool operator==(const Snapshot&) const = default;
};

void whole(Platform& pf, uint32_t cmd, int32_t dlen, const std::vector<uint8_t>& data) {
  pf.set(cmd, dlen, clamp_room(dlen), data);
  const Snapshot before = Snapshot::take();
  const int r = pf.invoke(data.size(), size_t(clamp_room(dlen)));
  if (clamp_room(dlen) < min_length(cmd)) {
    FUZZ_CHECK(r == VX_ERROR_INVALID || r == VX_ERROR_NULL_POINTER || r == VX_ERROR_PROTOCOL);
    FUZZ_CHECK(Snapshot::take() == before);
  }
}

// Reset, the message in pieces, then receives until nothing is left.
void segments(Platform& pf, uint32_t cmd, int32_t dlen, const std::vector<uint8_t>& data,
              size_t piece) {
  std::vector<uint8_t> message(VX_MSG_HEADER_SIZE + data.size(), 0);
  vx_wr_le32(message.data(), cmd);
  vx_wr_le32s(message.data() + 4, dlen);
  if (!data.empty()) std::memcpy(message.data() + VX_MSG_HEADER_SIZE, data.data(), data.size());
  if (piece < (message.size() + 15) / 16) piece = (message.size() + 15) / 16;
  if (piece > size_t(kDataRoom)) piece = size_t(kDataRoom);
  pf.set(VX_CMD_TA_SUBCON_RESET, 0, 0, {});
  FUZZ_CHECK(pf.invoke(0, 0) == 0);
  for (size_t at = 0; at < message.size(); at += piece) {
    const size_t n = message.size() - at < piece ? message.size() - at : piece;
    pf.set(VX_CMD_TA_SUBCON_SEND, int32_t(message.size() - at - n), int32_t(n),
           std::vector<uint8_t>(message.begin() + long(at), message.begin() + long(at + n)));
    if (pf.invoke(n, n) != 0) return;
  }
  for (int i = 0; i < 64 && pf.dlen() > 0; ++i) {
    pf.set(VX_CMD_TA_SUBCON_RECEIVE, 0, kDataRoom, {});
    if (pf.invoke(0, size_t(kDataRoom)) != 0) return;
  }
}

std::vector<uint8_t> config(uint8_t flags) {
  std::vector<uint8_t> c(VX_CONFIG_SIZE, 0);
  vx_wr_le32(c.data() + 0, flags >> 7);           // key emulation
  c[14] = (flags >> 4) & 1;                       // screen follow
  vx_wr_le32(c.data() + 23, 15);                  // enroll.max_count
  vx_wr_le32(c.data() + 31, 10);                  // algo.max_templates
  vx_wr_le32(c.data() + 47, 2);                   // capture.frame_num
  c[405] = 5;
  c[406] = 10;
  c[407] = 18;
  c[408] = 18;
  vx_wr_le32(c.data() + 411, 3);                  // errors only
  c[415] = (flags >> 2) & 1;                      // debug.dump_data
  c[416] = (flags >> 3) & 1;                      // debug.dump_plain
  c[457] = (flags >> 6) & 1;                      // enroll.slide
  c[458] = (flags >> 5) & 1;                      // auth.check_finger
  return c;
}

uint16_t set_up_chip(uint8_t flags) {
  static constexpr uint16_t kChips[] = {0x5771, 0x5702, 0x5702, 0x5701};
  const uint16_t chip = kChips[flags & 3];
  test_chip::reset();
  test_chip::State& s = test_chip::state();
  s.self_calibrate = (flags & 3) == 2 ? 1 : 0;
  s.with_init_config = s.with_check_alive = s.with_finger_status = s.with_query_status = true;
  s.with_badpoint = s.with_test_image = s.with_touch_info = s.with_reflesh_base = true;
  s.with_recfg_int_mode = s.with_init_image_agc = true;
  s.with_read = s.with_nav = s.with_material = true;
  s.nav_frames = 6;
  test_chip::bind(chip);
  return chip;
}

void initialize(Platform& pf, uint16_t chip) {
  pf.set(VX_CMD_TA_INITIALIZE_TA, 396, 396, {uint8_t(chip), uint8_t(chip >> 8)});
  FUZZ_CHECK(pf.invoke(2, 396) == 0);
  FUZZ_CHECK(pf.dlen() == 396);
  FUZZ_CHECK(g_context.initialized);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.u8();
  ta_fuzz::reset_all();
  // Nothing stored by an earlier input is seen by this one.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(teehost::storage_root(), ec))
    std::filesystem::remove_all(e.path(), ec);
  kx_pf_fp_init();
  const uint16_t chip = set_up_chip(flags);

  Platform pf;
  pf.set(VX_CMD_TA_CREATE_TA, 0, 0, {});
  FUZZ_CHECK(pf.invoke(0, 0) == 0);
  const std::vector<uint8_t> cfg = config(flags);
  pf.set(VX_CMD_TA_SYNC_CONFIG, int32_t(cfg.size()), int32_t(cfg.size()), cfg);
  FUZZ_CHECK(pf.invoke(cfg.size(), cfg.size()) == 0);
  initialize(pf, chip);

  for (int requests = 0; !in.empty() && requests < 24; ++requests) {
    const uint8_t kind = in.u8();
    const uint8_t c = in.u8();
    const uint32_t cmd = c < std::size(kCommands) ? kCommands[c] : in.u32();
    const int32_t dlen = int32_t(in.u32());
    const auto body = in.bytes(in.u16() % size_t(kDataRoom + 1));
    // The reply bit marks a reply: the transport refuses it before any
    // handler, which the transport's own target covers.
    if (cmd & VX_MSG_REPLY_BIT) continue;
    if (kind & 1)
      segments(pf, cmd, dlen, body, in.u16());
    else
      whole(pf, cmd, dlen, body);
  }

  // A teardown frees everything, and the TA starts again.
  vx_trustlet_destroy_cb();
  FUZZ_CHECK(!g_context.initialized && !g_device && !p_algo);
  FUZZ_CHECK(!g_context.sensor_data && !g_context.sensor_data2 && !g_context.nav_data &&
             !g_context.image && !g_context.template_buf && !g_context.calibration_data);
  set_up_chip(flags);
  pf.set(VX_CMD_TA_SYNC_CONFIG, int32_t(cfg.size()), int32_t(cfg.size()), cfg);
  FUZZ_CHECK(pf.invoke(cfg.size(), cfg.size()) == 0);
  initialize(pf, chip);
  vx_trustlet_destroy_cb();
  ta_fuzz::reset_all();
  return 0;
}
