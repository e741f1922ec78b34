// Driver of the 5741 chip: SPI frames, confirmed writes, register lists.
#include "ic_5741.h"

#include <stdlib.h>
#include <string.h>

#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Builds SPI frames for the chip's commands and registers, sends them and, for confirmed writes,
// compares the CRC-8 computed here with the one the chip reports through command 0x21. Lists of
// 6-byte entries go out either entry by entry without that check, or through ic_5741_write_list,
// which gathers neighbouring register writes into one frame and sends commands singly between
// them. After a mismatch the single writers clear the chip's write CRC before trying again, while
// a multi-register frame opens it anew before each send. The fixed sequences at the end play a
// list or a few commands and add the waits between them.
constexpr const char kTag[] = "corvane-ic5741";
constexpr size_t kCfgIntMode = 66;
constexpr uint8_t kReg = 0x50;
// Total attempts, the first one included, not the number of repeats after it.
constexpr int kTries = 3;

// A list entry as it lies in the list's bytes.
struct Entry {
  uint8_t kind;
  uint16_t address;
  uint16_t value;
};
// Assembles the fields byte by byte, so the list needs no alignment. Byte 1 is skipped: 50 00 74
// 28 01 00 gives kind 0x50, address 0x2874, value 1.
Entry entry_at(const uint8_t* list, int i) {
  const uint8_t* e = list + size_t(i) * 6;
  return {e[0], uint16_t(e[2] | e[3] << 8), uint16_t(e[4] | e[5] << 8)};
}

constexpr ic5741_entry R(uint16_t a, uint16_t v) { return {kReg, 0, a, v}; }
constexpr ic5741_entry C(uint8_t c, uint16_t v) { return {c, 0, 0, v}; }

// The frames; every write carries a CRC-8 over the bytes before it.  A
// transfer overwrites its buffer with what it clocks in, so every send
// builds its frame again.
int cmd_write_frame(uint8_t* f, uint8_t cmd, uint8_t arg) {
  f[0] = cmd;
  // The second byte is the complement of the first, so command 0x3A goes out as 3A C5. The
  // register frames follow the same rule with 50 AF, 51 AE and 60 9F.
  f[1] = uint8_t(~cmd);
  f[2] = arg;
  f[3] = vx_crc_8(f, 3, 0);
  return 4;
}
int reg_write_frame(uint8_t* f, uint16_t a, uint8_t v) {
  f[0] = 0x50;
  f[1] = 0xAF;
  // The address goes out high byte first, the reverse of its order in a list entry.
  f[2] = uint8_t(a >> 8);
  f[3] = uint8_t(a);
  f[4] = v;
  f[5] = vx_crc_8(f, 5, 0);
  return 6;
}

// Commands that reset or power the chip, or arm and clear the write CRC
// itself: the chip never confirms them.
bool unconfirmed(uint8_t cmd) {
  return cmd == 0x05 || cmd == 0x07 || cmd == 0x08 || cmd == 0x24 || cmd == 0x28 || cmd == 0x8F;
}

// Command 0x21 returns three bytes: byte 0 is compared after a single command or register frame,
// byte 2 after a multi-register frame. On failure the output is 0, which can also be a real CRC,
// so callers must test the return value first.
int read_write_crc(uint8_t* crc, int byte) {
  uint8_t b[3] = {0, 0, 0};
  const int r = ic_5741_read_command_data(0x21, b, 3);
  if (crc) *crc = r ? 0 : b[byte];
  return r;
}

// A plain list played from a fixed sequence: a failure logs the sequence's
// name.
int plain(const char* name, const uint8_t* list, int32_t len) {
  const int r = ic_5741_no_crc_write_list(list, len);
  if (r)
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", name, __LINE__,
                  vx_err_strerror(r));
  return r;
}
int confirmed(const char* name, const uint8_t* list, int32_t len) {
  const int r = ic_5741_write_list(list, len);
  if (r)
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", name, __LINE__,
                  vx_err_strerror(r));
  return r;
}

// The seven flow-mode lists share one shape.
constexpr void flow(ic5741_entry* l, uint8_t a, uint8_t b, uint16_t x, uint8_t v, uint8_t code) {
  // The caller's array must hold seven entries. The two commands come first, so the list writer
  // sends them singly and then packs the five registers into one frame, with 0x2B03 (the mode's
  // code) ahead of 0x2B04.
  l[0] = C(0x3A, a);
  l[1] = C(0x3B, b);
  l[2] = R(0x2874, 0x01);
  l[3] = R(x, v);
  l[4] = R(0x2810, 0x01);
  l[5] = R(0x2B03, code);
  l[6] = R(0x2B04, 0x01);
}

}  // namespace

// ---- the lists ------------------------------------------------------------
const ic5741_entry ic_5741_cfg__enter_flash_state[3] = {R(0x2814, 0x01), R(0x2613, 0x82),
                                                        R(0x2614, 0x21)};
const ic5741_entry ic_5741_cfg_clear_write_crc[2] = {C(0x28, 1), C(0x28, 8)};
const ic5741_entry ic_5741_cfg_open_write_crc[1] = {C(0x24, 1)};
const ic5741_entry ic_5741_cfg_wake_up[1] = {C(0x08, 0)};
const ic5741_entry ic_5741_cfg_pwr5811_off[2] = {R(0x280A, 0x02), R(0x2809, 0x83)};
const ic5741_entry ic_5741_cfg_into_standby[1] = {C(0x07, 0)};
const ic5741_entry ic_5741_cfg_clear_int[4] = {R(0x2874, 0x01), R(0x2505, 0x01), R(0x280E, 0x00),
                                               R(0x2708, 0x01)};
const ic5741_entry ic_5741_cfg_open_free_run[1] = {C(0x0C, 1)};
// The writes to 0x2980..0x2986 are bracketed: 0x2817 and then 0x2905 are set to 1 before them and
// put back to 0 in reverse order after them.
const ic5741_entry ic_5741_cfg_detect_finger_ntx_default[11] = {
    R(0x2817, 0x01), R(0x2905, 0x01), R(0x2980, 0x0C), R(0x2981, 0x00),
    R(0x2982, 0x80), R(0x2983, 0x01), R(0x2984, 0x00), R(0x2985, 0x30),
    R(0x2986, 0x01), R(0x2905, 0x00), R(0x2817, 0x00)};
// Starts equal to the default list and is the one list here that is not const; ic_5741_lists_reset
// undoes changes made to it.
ic5741_entry ic_5741_cfg_detect_finger_ntx_fix[11] = {
    R(0x2817, 0x01), R(0x2905, 0x01), R(0x2980, 0x0C), R(0x2981, 0x00),
    R(0x2982, 0x80), R(0x2983, 0x01), R(0x2984, 0x00), R(0x2985, 0x30),
    R(0x2986, 0x01), R(0x2905, 0x00), R(0x2817, 0x00)};
const ic5741_entry ic_5741_cfg_soft_reset_with_int[1] = {C(0x05, 1)};
const ic5741_entry ic_5741_cfg_clear_reset_int[1] = {R(0x2874, 0x01)};
// Entries 2 to 5 repeat ic_5741_cfg_clear_int in the same order, and the last three have the same
// registers as the end of a flow-mode list, with code 0x26.
const ic5741_entry ic_5741_cfg_flow_mode_ndrv[12] = {
    C(0x3A, 0),      C(0x3B, 0),      R(0x2874, 0x01), R(0x2505, 0x01),
    R(0x280E, 0x00), R(0x2708, 0x01), R(0x28E7, 0x0F), R(0x28B3, 0x40),
    R(0x28B1, 0x01), R(0x2810, 0x01), R(0x2B03, 0x26), R(0x2B04, 0x01)};
const ic5741_entry ic_5741_cfg_clear_image_int[1] = {R(0x2708, 0x01)};
const ic5741_entry ic_5741_cfg_open_image_crc[4] = {C(0x2E, 3), C(0x26, 1), C(0x26, 0),
                                                    C(0x22, 1)};
const ic5741_entry ic_5741_cfg_sensor_diff[28] = {
    R(0x28A7, 0x00), R(0x2880, 0x07), R(0x2881, 0xFF), R(0x2885, 0x01), R(0x2887, 0x01),
    R(0x2890, 0x01), R(0x2891, 0xFF), R(0x2897, 0x00), R(0x28B1, 0x01), R(0x28B8, 0x00),
    R(0x270A, 0x01), R(0x270B, 0x00), R(0x270C, 0x00), R(0x2811, 0x01), R(0x2815, 0x01),
    R(0x2817, 0x01), R(0x2704, 0x01), R(0x2882, 0x41), R(0x2892, 0x0F), R(0x2898, 0x20),
    R(0x2161, 0xA0), R(0x2163, 0x80), R(0x2110, 0x01), R(0x2101, 0x08), R(0x2700, 0x03),
    R(0x274B, 0x00), R(0x274C, 0x01), R(0x2102, 0x01)};
const ic5741_entry ic_5741_cfg_cfgpin_id[14] = {
    R(0x2815, 0x01), R(0x2887, 0x01), R(0x28B5, 0x05), R(0x2880, 0x00), R(0x28A7, 0x00),
    R(0x28B8, 0x00), R(0x2890, 0x01), R(0x2891, 0x01), R(0x2893, 0x01), R(0x2530, 0x5A),
    R(0x2531, 0x80), R(0x2134, 0x02), R(0x2134, 0x03), R(0x2134, 0x00)};
// Differs from ic_5741_cfg_cfgpin_id only in the value for 0x28B5, 0x0D instead of 0x05. Both end
// with three writes to 0x2134 (2, 3, 0), so the order of the entries matters.
const ic5741_entry ic_5741_cfg_vendor_id[14] = {
    R(0x2815, 0x01), R(0x2887, 0x01), R(0x28B5, 0x0D), R(0x2880, 0x00), R(0x28A7, 0x00),
    R(0x28B8, 0x00), R(0x2890, 0x01), R(0x2891, 0x01), R(0x2893, 0x01), R(0x2530, 0x5A),
    R(0x2531, 0x80), R(0x2134, 0x02), R(0x2134, 0x03), R(0x2134, 0x00)};

namespace {
// Wraps the array in a struct because a function cannot return a bare array.
struct FlowList {
  ic5741_entry e[7];
};
constexpr FlowList make_flow(uint8_t a, uint8_t b, uint16_t x, uint8_t v, uint8_t code) {
  FlowList l{};
  flow(l.e, a, b, x, v, code);
  return l;
}
// kImage, kNav, kImageDirect and kFixAgcImage differ only in the code written to 0x2B03.
constexpr FlowList kImage = make_flow(0x10, 0x00, 0x2708, 0x01, 0x12);
constexpr FlowList kStatus = make_flow(0x00, 0x00, 0x2505, 0x01, 0x14);
constexpr FlowList kTouch = make_flow(0x00, 0x08, 0x2505, 0x01, 0x16);
constexpr FlowList kLeave = make_flow(0x04, 0x00, 0x280E, 0x00, 0x18);
constexpr FlowList kNav = make_flow(0x10, 0x00, 0x2708, 0x01, 0x1A);
constexpr FlowList kImageDirect = make_flow(0x10, 0x00, 0x2708, 0x01, 0x20);
constexpr FlowList kFixAgcImage = make_flow(0x10, 0x00, 0x2708, 0x01, 0x2E);
}  // namespace

// An array cannot be initialised from another array, so the entries are copied one by one. The
// sources are constexpr, so the public lists are constants too and do not depend on start-up
// order.
#define IC5741_FLOW(name, src) \
  const ic5741_entry name[7] = {src.e[0], src.e[1], src.e[2], src.e[3], src.e[4], src.e[5], src.e[6]}
IC5741_FLOW(ic_5741_cfg_flow_mode_image, kImage);
IC5741_FLOW(ic_5741_cfg_flow_mode_status, kStatus);
IC5741_FLOW(ic_5741_cfg_flow_mode_touch, kTouch);
IC5741_FLOW(ic_5741_cfg_flow_mode_leave, kLeave);
IC5741_FLOW(ic_5741_cfg_flow_mode_nav, kNav);
IC5741_FLOW(ic_5741_cfg_flow_mode_image_direct, kImageDirect);
IC5741_FLOW(ic_5741_cfg_flow_mode_fix_agc_image, kFixAgcImage);
#undef IC5741_FLOW

void ic_5741_lists_reset(void) {
  memcpy(ic_5741_cfg_detect_finger_ntx_fix, ic_5741_cfg_detect_finger_ntx_default,
         sizeof ic_5741_cfg_detect_finger_ntx_fix);
}

// ---- reads ----------------------------------------------------------------
int ic_5741_read_command_data(uint8_t cmd, uint8_t* buf, uint32_t len) {
  // A read request is just the command and its complement, without a CRC. Whatever error the
  // transfer gives, callers see VX_ERROR_SPI_WRITE; they clear their buffer beforehand if they
  // look at it after a failure.
  uint8_t h[2] = {cmd, uint8_t(~cmd)};
  const int r = vx_spi_write_then_read_buf(h, 2, buf, int32_t(len));
  if (r != 0) {
    VX_LOGE(kTag, "%s(0x%02x) failed.\n", __func__, cmd);
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

int ic_5741_read_command(uint8_t cmd, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  uint8_t h[2] = {cmd, uint8_t(~cmd)};
  if (vx_spi_write_then_read_buf(h, 2, b, 2) != 0) {
    VX_LOGE(kTag, "%s(0x%02x) failed.\n", __func__, cmd);
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  // Command replies are high byte first: 12 34 becomes 0x1234. ic_5741_read_register combines its
  // two bytes the other way round.
  if (value) *value = uint16_t(b[0] << 8 | b[1]);
  return 0;
}

int ic_5741_read_buffer(uint16_t address, uint8_t* buf, uint32_t len) {
  uint8_t h[5] = {0x60, 0x9F, uint8_t(address >> 8), uint8_t(address), 0x00};
  const int r = vx_spi_write_then_read_buf(h, 5, buf, int32_t(len));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Registers are 8-bit: callers use the first byte of the 2 read.
int ic_5741_read_register(uint16_t address, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  const int r = ic_5741_read_buffer(address, b, 2);
  if (r) return r;
  // The register's own value ends up in the low byte, so callers narrow the result to 8 bits, as
  // ic_5741_read_efuse does.
  if (value) *value = uint16_t(b[0] | b[1] << 8);
  return 0;
}

int ic_5741_get_write_crc_one(uint8_t* crc) { return read_write_crc(crc, 0); }
int ic_5741_get_write_crc_multi(uint8_t* crc) { return read_write_crc(crc, 2); }

// A failed read leaves the zeroed status, which is counted as a mismatch
// explicitly: no byte of an earlier read can match.
int ic_5741_check_mcu_status(uint8_t expected) {
  vx_util_msleep(1);
  uint8_t s[5] = {0, 0, 0, 0, 0};
  const int r = ic_5741_read_command_data(0x31, s, 5);
  VX_LOGI(kTag, "DUMMY_0_1: 0x%x", s[0]);
  // Five bytes are read but only the first decides. A failed transfer and a wrong status both come
  // back as VX_ERROR_BUSY, so the caller cannot tell them apart by the code.
  if (r != 0 || s[0] != expected) {
    VX_LOGE(kTag, "DUMMY should be 0x%x, NOT 0x%x", expected, s[0]);
    return VX_ERROR_BUSY;
  }
  return 0;
}

int ic_5741_read_efuse(uint8_t index, uint8_t* out) {
  if (!out) {
    VX_LOGE(kTag, "data is NULL!");
    return VX_ERROR_INVALID;
  }
  // The order is the protocol: the index goes to 0x2400, then 0x2402 is pulsed with 1 and with 4,
  // returning to 0 after each, and only then does 0x2401 hold the byte to read. The first failing
  // write ends the sequence and leaves the output untouched.
  const uint16_t steps[5][2] = {{0x2400, index}, {0x2402, 1}, {0x2402, 0}, {0x2402, 4}, {0x2402, 0}};
  for (const auto& s : steps) {
    const int r = ic_5741_write_register(s[0], s[1]);
    if (r) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  uint16_t v = 0;
  const int r = ic_5741_read_register(0x2401, &v);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  *out = uint8_t(v);
  return 0;
}

// ---- writes ---------------------------------------------------------------
int ic_5741_write_cmd(uint8_t cmd, uint8_t arg) {
  uint8_t f[4];
  // These commands are sent once, with no CRC read and no retry, and the return value is the
  // transfer's own result.
  if (unconfirmed(cmd)) {
    VX_LOGI(kTag, "Warning, cmd(0x%02x) shouldn't use function: %s", cmd, __func__);
    cmd_write_frame(f, cmd, arg);
    return vx_spi_write_buf(f, 4);
  }
  int result = VX_ERROR_AGAIN;
  for (int t = 0; t < kTries; ++t) {
    const int n = cmd_write_frame(f, cmd, arg);
    // The expected CRC is saved before the send, because the transfer overwrites the frame it was
    // stored in.
    const uint8_t want = f[3];
    int r = vx_spi_write_buf(f, n);
    uint8_t got = 0;
    if (r >= 0) r = ic_5741_get_write_crc_one(&got);
    if (r < 0) {
      VX_LOGE(kTag, "%d\n", r);
      result = r;
      // A transfer error uses up an attempt but skips the CRC clearing, which is for a completed
      // exchange whose CRC differs.
      continue;
    }
    if (got == want) return 0;
    VX_LOGE(kTag, "CRC check faild. try_times: %d, cmd = 0x%02x, 0x%02x-0x%02x", t, cmd, want, got);
    // Clears the chip's write CRC before the next attempt. If clearing fails, its error replaces
    // VX_ERROR_AGAIN as the result, but the remaining attempts still run.
    const int c = ic_5741_clear_write_crc();
    if (c < 0) VX_LOGE_CODE(kTag, c);
    result = c < 0 ? c : VX_ERROR_AGAIN;
  }
  return result;
}

// Works like ic_5741_write_cmd, with the same three attempts. Only the low byte of value is sent,
// since registers are 8-bit.
int ic_5741_write_register(uint16_t address, uint16_t value) {
  int result = VX_ERROR_AGAIN;
  for (int t = 0; t < kTries; ++t) {
    uint8_t f[6];
    const int n = reg_write_frame(f, address, uint8_t(value));
    const uint8_t want = f[5];
    int r = vx_spi_write_buf(f, n);
    uint8_t got = 0;
    if (r >= 0) r = ic_5741_get_write_crc_one(&got);
    if (r < 0) {
      VX_LOGE(kTag, "%d\n", r);
      result = r;
      continue;
    }
    if (got == want) return 0;
    VX_LOGE(kTag, "CRC check faild. try_times: %d, W(0x%04x, 0x%02x), 0x%02x-0x%02x", t, address,
            unsigned(uint8_t(value)), want, got);
    const int c = ic_5741_clear_write_crc();
    if (c < 0) VX_LOGE_CODE(kTag, c);
    result = c < 0 ? c : VX_ERROR_AGAIN;
  }
  return result;
}

// For a command the address is ignored and only the low byte of value is used. With
// confirmed_write 0 an attempt counts as good once the transfer succeeds; the chip's CRC is not
// read, and the result may be any non-negative transfer value.
int ic_5741_write(uint8_t kind, uint16_t address, uint16_t value, int confirmed_write) {
  if (confirmed_write)
    return kind == kReg ? ic_5741_write_register(address, value)
                        : ic_5741_write_cmd(kind, uint8_t(value));
  int r = 0;
  for (int i = 0; i < kTries; ++i) {
    uint8_t f[6];
    if (kind == kReg) {
      const int n = reg_write_frame(f, address, uint8_t(value));
      r = vx_spi_write_buf(f, n);
      if (r < 0)
        vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d\n",
                      "ic_5741_write_no_crc_register", __LINE__, r);
    } else {
      const int n = cmd_write_frame(f, kind, uint8_t(value));
      r = vx_spi_write_buf(f, n);
      if (r < 0)
        vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d\n", "ic_5741_write_no_crc_cmd",
                      __LINE__, r);
    }
    if (r >= 0) break;
  }
  return r;
}

int ic_5741_no_crc_write_list(const uint8_t* list, int32_t len) {
  // A null list or one shorter than an entry is a successful no-op. Trailing bytes that do not
  // fill an entry are dropped: 13 bytes play two entries.
  if (!list || len < 6) return 0;
  const int n = len / 6;
  for (int i = 0; i < n; ++i) {
    const Entry e = entry_at(list, i);
    const int r = ic_5741_write(e.kind, e.address, e.value, 0);
    // Stops at the first entry that still fails after its attempts; the entries before it have
    // already been sent.
    if (r < 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  return 0;
}

namespace {

// One multi-register frame: 0x51 0xAE and three bytes per register, sized
// from the list so that no append can pass its end.
struct MultiFrame {
  // The buffer belongs to ic_5741_write_list, which allocates and frees it. start() must run
  // before the first append, since it sets the length and the two header bytes.
  uint8_t* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  uint16_t first_address = 0;
  uint8_t first_value = 0;
  void start() {
    buf[0] = 0x51;
    buf[1] = 0xAE;
    len = 2;
  }
  bool empty() const { return len <= 2; }
  void append(uint16_t a, uint8_t v) {
    if (len + 3 > cap) return;  // cannot happen: the frame holds every register of the list
    if (empty()) {
      // Kept only so that a mismatch can be logged with the register that opened the frame.
      first_address = a;
      first_value = v;
    }
    buf[len++] = uint8_t(a >> 8);
    buf[len++] = uint8_t(a);
    buf[len++] = v;
  }
};

// Sends the frame and checks the chip's CRC of it.
int flush(MultiFrame& fr, const char* which, int attempt) {
  // Computed before the send, which overwrites the buffer. Unlike the single-write frames, this
  // one does not carry the CRC; it is only compared with the chip's.
  const uint8_t want = vx_crc_8(fr.buf, int32_t(fr.len), 0);
  // Opens the write CRC before every multi-register frame, which includes a 1 ms wait. There is no
  // retry in here: any error goes back up and the whole list is played again.
  int r = ic_5741_open_write_crc();
  if (r < 0) return r;
  r = vx_spi_write_buf(fr.buf, int32_t(fr.len));
  if (r < 0) return r;
  uint8_t got = 0;
  r = ic_5741_get_write_crc_multi(&got);
  if (r < 0) return r;
  if (got != want) {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag,
                  "error at %s(%d): %s faild: W(0x%04x, 0x%02x)..., 0x%02x-0x%02x, try again(%d)",
                  "ic_5741_write_list", __LINE__, which, fr.first_address, fr.first_value, want,
                  got, attempt);
    return VX_ERROR_AGAIN;
  }
  return 0;
}

int write_list_once(const uint8_t* list, int n, MultiFrame& fr, int attempt) {
  fr.start();
  for (int i = 0; i < n; ++i) {
    const Entry e = entry_at(list, i);
    if (e.kind == kReg) {
      fr.append(e.address, uint8_t(e.value));
      continue;
    }
    // Registers gathered so far must reach the chip before this command, or the list's order would
    // change. For ic_5741_cfg_flow_mode_image both commands find an empty frame, and the five
    // registers then leave as one frame of 2 + 5 * 3 = 17 bytes after the loop.
    if (!fr.empty()) {
      const int r = flush(fr, "crc check(A)", attempt);
      if (r < 0) return r;
    }
    // Rewrites the header as well as the length, because sending overwrote the buffer.
    fr.start();
    // The command makes up to three attempts of its own, so with the list's three passes a
    // confirmed command that keeps failing is sent up to nine times.
    const int r = ic_5741_write_cmd(e.kind, uint8_t(e.value));
    if (r < 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d \n", "ic_5741_write_list",
                    __LINE__, r);
      return r;
    }
  }
  if (!fr.empty()) return flush(fr, "crc check(B)", attempt);
  return 0;
}

}  // namespace

int ic_5741_write_list(const uint8_t* list, int32_t len) {
  if (!list || len < 6) return 0;
  const int n = len / 6;
  // A single entry takes the single-frame path, with no allocation and no opening of the write
  // CRC.
  if (n == 1) {
    const Entry e = entry_at(list, 0);
    return ic_5741_write(e.kind, e.address, e.value, 1);
  }
  size_t regs = 0;
  for (int i = 0; i < n; ++i) regs += list[size_t(i) * 6] == kReg;
  MultiFrame fr;
  // Room for the case where all registers fall into one frame: the four of ic_5741_cfg_clear_int
  // need 2 + 3 * 4 = 14 bytes. A list of commands alone still gets the two header bytes that
  // start() writes.
  fr.cap = 2 + 3 * regs;
  fr.buf = static_cast<uint8_t*>(malloc(fr.cap));
  if (!fr.buf) return VX_ERROR_NO_MEMORY;
  int r = 0;
  // Each pass replays the list from its first entry, so entries the chip already accepted are
  // written again. The counter runs 2, 1, 0, and the log shows it as the attempts left.
  for (int attempt = kTries - 1; attempt >= 0; --attempt) {
    r = write_list_once(list, n, fr, attempt);
    if (r >= 0) break;
  }
  free(fr.buf);
  return r < 0 ? r : 0;
}

// ---- fixed sequences --------------------------------------------------------
int ic_5741_open_write_crc(void) {
  // Played without confirmation because 0x24 is one of the commands the chip does not confirm. The
  // wait gives the chip 1 ms before the next frame.
  const int r = plain(__func__, IC5741_LIST(ic_5741_cfg_open_write_crc));
  if (r) return r;
  vx_util_msleep(1);
  return 0;
}

// Sends 0x28 with 1 and then with 8. The confirmed writers call this after a mismatch, so it must
// not itself depend on a confirmed write.
int ic_5741_clear_write_crc(void) { return plain(__func__, IC5741_LIST(ic_5741_cfg_clear_write_crc)); }

int ic_5741_enter_flash_rw_state(void) {
  return plain(__func__, IC5741_LIST(ic_5741_cfg__enter_flash_state));
}

int ic_5741_idle_mode(void) {
  VX_LOGI(kTag, "set_sleep: idle");
  // Sends the unconfirmed command 0x08, whereas ic_5741_wakeup sends the confirmed command 0x0C
  // with argument 1.
  const int r = plain(__func__, IC5741_LIST(ic_5741_cfg_wake_up));
  if (r) return r;
  vx_util_msleep(1);
  return 0;
}

int ic_5741_wakeup(void) {
  const int r = confirmed(__func__, IC5741_LIST(ic_5741_cfg_open_free_run));
  if (r) return r;
  vx_util_msleep(1);
  return 0;
}

int ic_5741_clear_int(void) { return confirmed(__func__, IC5741_LIST(ic_5741_cfg_clear_int)); }

int ic_5741_clear_interrupt(void) {
  // The idle step and its 1 ms wait come first; if it fails, the interrupt registers are not
  // written.
  int r = ic_5741_idle_mode();
  if (r) {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5741_wake_up_device",
                  __LINE__, vx_err_strerror(r));
    return r;
  }
  r = ic_5741_clear_int();
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5741_send_int_mask_cmd(void) {
  int r = ic_5741_write_cmd(0x3A, 0);
  // 0x3B is sent only if 0x3A was confirmed, so a failure can leave just the first of the two set
  // to 0.
  if (r == 0) r = ic_5741_write_cmd(0x3B, 0);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5741_cfg_int_mode(uint32_t mode) {
  // The argument is inverted: mode 0 sends 1 and any other mode sends 0.
  const int r = ic_5741_write_cmd(0x16, mode != 0 ? 0 : 1);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5741_recfg_int_mode(void) {
  uint8_t m = 0;
  // A failed read counts as 0 and does not stop the sequence.
  if (ic_5741_read_command_data(0x17, &m, 1) != 0) m = 0;
  VX_LOGI(kTag, "int_mode read %d", m);
  // Every step runs; the last one's result is the answer.
  ic_5741_open_write_crc();
  // Writes the value read back as it is, without the inversion in ic_5741_cfg_int_mode. The
  // configured mode then follows through that function, and with no configuration loaded mode 0 is
  // used, which sends argument 1.
  ic_5741_write_cmd(0x16, m);
  const int r = ic_5741_cfg_int_mode(g_config ? g_config->u32(kCfgIntMode) : 0);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Accepts any command and reports success without any SPI traffic.
int ic_5741_send_command(uint8_t) { return 0; }
