// Driver of the 5701 and 5711 chips.
#include "ic_5701.h"

#include <string.h>

#include "algorithm/src/pipeline/fp_descramble.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Drives the chip through three layers: framed SPI transfers that wake the chip first, registers
// whose writes are checked against a byte sum the chip keeps, and mode changes through register 3
// whose outcome is polled in register 4. Image, navigation and flash contents leave through one
// frame memory, read at a higher bus speed than the registers. The state in m_5701 carries the AGC
// values of the last capture into the next scan, along with the last counter value and the
// navigation offset. ic_5701_init needs g_device to be set; it fills the operations table and then
// reads identity, coating and resolution from the chip.
constexpr const char kTag[] = "corvane-ic5701";
// Frame memory is read at 6 MHz and registers are accessed at 2 MHz, so each read-out raises the
// clock and has to lower it again before register traffic resumes.
constexpr uint32_t kReadSpeed = 6000000;
constexpr uint32_t kRegSpeed = 2000000;
// Together with the 2 command bytes, a full chunk makes a transfer of 19456 bytes.
constexpr int32_t kMaxDataRead = 19454;
// 7 header bytes plus 256 data bytes.
constexpr uint16_t kWritePacket = 263;

// Without a configuration every word reads as 0, so callers reached through a reset still get a
// defined value.
uint32_t cfg_u32(size_t off) { return g_config ? g_config->u32(off) : 0; }

// The navigation offset set here is the 5701's; ic_5701_init replaces it on a 5711.
void fill_initial(ic5701_state* s) {
  memset(s, 0, sizeof *s);
  s->m_nav_row = 48;
  s->m_nav_col = 48;
  s->m_nav_offset = 0x0900;
}

// Fills m_5701 during static initialisation, so the defaults are in place before ic_5701_init
// runs. The object at g_initial exists just for this constructor.
struct InitialState {
  InitialState() { fill_initial(&m_5701); }
};

// The data read of the frame memory: the command bytes go out from the two
// bytes in front of each chunk, which are saved and put back.
int read_sensor_data(uint8_t* dst, uint32_t pixels) {
  // Registers 0x20 and 0x21 take the start offset and the count of 16-bit words, and 0x40 then
  // starts the read-out. The count has 16 bits: a 72 x 128 frame gives 9216.
  ic_5701_write_register(0x20, 0);
  ic_5701_write_register(0x21, uint16_t(pixels));
  ic_5701_write_register(0x40, 0x5A5A);
  vx_spi_config_speed(kReadSpeed);
  vx_util_timing(0);
  vx_util_msleep(1);
  const uint32_t bytes = pixels * 2;
  // A read-out that stops early leaves zeros behind the failing chunk instead of parts of an older
  // frame.
  memset(dst, 0, bytes);
  VX_LOGD(kTag, "delay 1ms(%d).", vx_util_timing(1));
  int result = 0;
  for (uint32_t off = 0; off < bytes;) {
    // For example, 40000 bytes go as 19454, 19454 and 1092.
    const uint32_t len = bytes - off < uint32_t(kMaxDataRead) ? bytes - off : uint32_t(kMaxDataRead);
    // For the first chunk these two bytes lie in front of dst, so dst must not be the start of an
    // allocation. For later chunks they are the last two bytes already read.
    uint8_t* at = dst + off - 2;
    const uint8_t saved[2] = {at[0], at[1]};
    at[0] = 0x91;
    at[1] = 0x6E;
    const int r = vx_spi_write_then_read_buf(at, 2, at + 2, int32_t(len));
    // Put back before the result is looked at, so a failed transfer does not leave command bytes
    // in the pixels of the chunk before or in the caller's memory.
    at[0] = saved[0];
    at[1] = saved[1];
    if (r) {
      VX_LOGE(kTag, "%s() failed.\n", "read_sensor_data");
      result = r;
      break;
    }
    off += len;
  }
  ic_5701_send_command(1);
  // Register reads follow a frame, so the slower clock is restored on failure too. A speed error
  // is returned only if the read-out itself went well.
  const int s = vx_spi_config_speed(kRegSpeed);
  return result ? result : s;
}

}  // namespace

ic5701_state m_5701;
namespace {
InitialState g_initial;
}
// Also puts the navigation offset back to 0x0900, so a 5711 needs ic_5701_init again before it
// reads navigation frames.
void ic_5701_state_reset(void) { fill_initial(&m_5701); }

// Sent ahead of each buffer read, buffer write and command. The frame memory reads and the ROM
// frames go out without it.
int ic_5701_wakeup(void) {
  uint8_t f[2] = {0x1C, 0x1C};
  const int r = vx_spi_write_buf(f, 2);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Address and length are sent high byte first; reading 2 bytes at 0x0004 sends 96 69 00 00 04 00
// 02 00. The length field has 16 bits, so len must stay below 65536. A wake-up error is returned
// as it is, a failed read as VX_ERROR_SPI_READ.
int ic_5701_read_buffer(uint16_t address, uint8_t* buf, uint32_t len) {
  int r = ic_5701_wakeup();
  if (r) return r;
  uint8_t h[8] = {0x96, 0x69, 0x00, uint8_t(address >> 8), uint8_t(address),
                  uint8_t(len >> 8), uint8_t(len), 0x00};
  r = vx_spi_write_then_read_buf(h, 8, buf, int32_t(len));
  if (r) {
    VX_LOGE(kTag, "%s(0x%04x, ..) failed.\n", __func__, address);
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_READ);
    return VX_ERROR_SPI_READ;
  }
  return 0;
}

// The high byte arrives first: FA A0 becomes 0xFAA0. On failure *value keeps what it held, which
// is why callers set their variable to 0 beforehand.
int ic_5701_read_register(uint16_t address, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  const int r = ic_5701_read_buffer(address, b, 2);
  if (r) {
    VX_LOGE(kTag, "%s(0x%04x, ..) failed.\n", __func__, address);
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_READ);
    return VX_ERROR_SPI_READ;
  }
  *value = uint16_t(b[0] << 8 | b[1]);
  return 0;
}

// Frames of at most the write packet less the 7 header bytes; each carries
// the same start address and its own length.
int ic_5701_write_buffer(uint16_t address, const uint8_t* data, int32_t len) {
  int r = ic_5701_wakeup();
  if (r) return r;
  uint16_t packet = g_stpacksize[VX_STPACK_WRITE];
  // Keeps the frame inside f and the room at 1 byte or more, so the loop always advances. The
  // table is shared with other drivers, and the 5702's init puts 0x800 there, which would overrun
  // f.
  if (packet <= 7 || packet > kWritePacket) packet = kWritePacket;
  const int32_t room = int32_t(packet) - 7;
  uint8_t f[kWritePacket];
  for (int32_t off = 0; off < len;) {
    // With a packet of 263 the room is 256, so 600 bytes go as 256, 256 and 88. A len of 0 sends
    // just the wake-up and succeeds.
    const int32_t n = len - off < room ? len - off : room;
    f[0] = 0x58;
    f[1] = 0xA7;
    f[2] = 0x00;
    f[3] = uint8_t(address >> 8);
    f[4] = uint8_t(address);
    f[5] = uint8_t(uint32_t(n) >> 8);
    f[6] = uint8_t(n);
    memcpy(f + 7, data + off, size_t(n));
    r = vx_spi_write_buf(f, 7 + n);
    // Frames sent before the failing one stay written; there is no roll-back.
    if (r) {
      VX_LOGE(kTag, "%s(0x%04x, ..) failed.\n", __func__, address);
      VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
      return VX_ERROR_SPI_WRITE;
    }
    off += n;
  }
  return 0;
}

// Writing 0x0102 to register 0x0029, for example, must leave the sum 0x101 + 0x29 + 0x01 + 0x02 =
// 0x12D. A sum that differs leads to another try, up to four in all, while a transfer error ends
// the call at once.
int ic_5701_write_register(uint16_t address, uint16_t value) {
  // Register 10 holds the byte sum of the last write frame: 0x58 + 0xA7 +
  // the length byte 2, the address and the value.
  const uint16_t expected = uint16_t(0x101 + (address >> 8) + (address & 0xFF) + (value >> 8) +
                                     (value & 0xFF));
  for (int i = 0; i < 4; ++i) {
    const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
    if (ic_5701_write_buffer(address, b, 2) != 0) {
      VX_LOGE(kTag, "%s(0x%04x, 0x%04x) failed.\n", __func__, address, value);
      VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
      return VX_ERROR_SPI_WRITE;
    }
    // These two are not checked by sum: 0x40 starts a frame memory read-out and 0x80 is the
    // register ic_5701_soft_reset writes. For them success means just that the transfer went out.
    if (address == 0x80 || address == 0x40) return 0;
    uint16_t sum = 0;
    const int r = ic_5701_read_register(0x0A, &sum);
    if (r) {
      VX_LOGE(kTag, "read_device");
      return r;
    }
    if (sum == expected) return 0;
    if (i < 3) {
      VX_LOGI(kTag, "warning: write R:0x%04x=0x%04x,retry", address, value);
    } else {
      VX_LOGE(kTag, "write R:0x%04x=0x%04x,sum:0x%04X!=0x%04X", address, value, expected, sum);
    }
  }
  return VX_ERROR_SPI_WRITE;
}

// Unlike a register write, a command is not checked by sum; the result covers the transfer alone.
int ic_5701_send_command(uint8_t cmd) {
  int r = ic_5701_wakeup();
  if (r) return r;
  uint8_t f[7] = {0x59, 0xA6, cmd, 0, 0, 0, 0};
  r = vx_spi_write_buf(f, 7);
  if (r) {
    VX_LOGE(kTag, "%s(0x%02x) failed.\n", __func__, cmd);
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

// The low 16 bits of two neighbouring configuration words go to registers 0x29 and 0x2A; the
// second is skipped if the first fails. The finger and navigation modes call this again before
// they start.
int ic_5701_cfg_sensitivity(void) {
  int r = ic_5701_write_register(0x29, uint16_t(cfg_u32(335)));
  if (r == 0) r = ic_5701_write_register(0x2A, uint16_t(cfg_u32(339)));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5701_cfg_device(void) {
  const uint16_t vdd = uint16_t(cfg_u32(62));
  ic_5701_write_register(0x2B, vdd);
  VX_LOGI(kTag, "device.vdd:%d", vdd);
  // The register takes the inverse of the configuration word: 0 writes 1, anything else writes 0.
  const int m = ic_5701_write_register(0xA0, cfg_u32(66) == 0 ? 1 : 0);
  if (m) VX_LOGE(kTag, "ic_5701_cfg_int_mode: '%s'.", vx_err_strerror(m));
  // The result is that of the sensitivity writes; a failed interrupt mode write is logged above
  // and does not change it.
  return ic_5701_cfg_sensitivity();
}

int ic_5701_init_config(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int ic_5701_clear_interrupt(void) { return 0; }

// Alive means that register 0x1E holds 0xFAA0 and that the counter in 0x2C has moved since the
// last call. With 100 remembered, a first read of 100 waits 1 ms and tries again, and a second of
// 101 is stored and returns 0. The code of the last of the three tries tells a wrong identity
// (ESD) from a counter that stands still or cannot be read (RTC).
int ic_5701_check_alive(void) {
  int code = VX_ERROR_ESD;
  uint16_t last = 0;
  for (int t = 0; t < 3; ++t) {
    uint16_t v = 0;
    if (ic_5701_read_register(0x1E, &v) != 0 || v != 0xFAA0) {
      last = v;
      code = VX_ERROR_ESD;
      continue;
    }
    uint16_t rtc = 0;
    if (ic_5701_read_register(0x2C, &rtc) == 0 && rtc != m_5701.last_rtc_value) {
      m_5701.last_rtc_value = rtc;
      return 0;
    }
    last = rtc;
    vx_util_msleep(1);
    code = VX_ERROR_RTC;
  }
  m_5701.last_rtc_value = last;
  return code;
}

int ic_5701_config_device_mode(int mode) {
  VX_LOGD(kTag, "'%s' enter. mode is %s", __func__, name_of_device_mode(uint32_t(mode)));
  uint16_t value = 0x00;
  switch (mode) {
    case VX_DEVICE_MODE_IDLE:
      VX_LOGD(kTag, "enter IDLE mode.");
      value = 0x00;
      break;
    case VX_DEVICE_MODE_WAIT_AND_SCAN:
    case VX_DEVICE_MODE_WAIT_TOUCH:
    case VX_DEVICE_MODE_WAIT_LEAVE:
    case VX_DEVICE_MODE_CHECK_FINGER:
    case VX_DEVICE_MODE_NAVIGATION: {
      // This table and kValues are indexed by the mode number, so both depend on the numbering of
      // the mode constants. Slots 5 and 6 are empty because none of the cases above leads there.
      static const char* const kLines[] = {
          "", "enter WAIT_AND_SCAN mode.", "enter WAIT_TOUCH mode.", "enter WAIT_LEAVE mode.",
          "enter CHECK_FINGER mode.", "", "", "enter NAVIGATION mode."};
      VX_LOGI(kTag, "%s", kLines[mode]);
      // A failed sensitivity write costs a 10 ms pause, and the mode is still requested.
      if (ic_5701_cfg_sensitivity() != 0) vx_util_msleep(10);
      static const uint16_t kValues[] = {0, 0x02, 0x04, 0x05, 0x03, 0, 0, 0x10};
      value = kValues[mode];
      break;
    }
    case VX_DEVICE_MODE_SCAN:
    case VX_DEVICE_MODE_FAST_SCAN: {
      VX_LOGI(kTag, "enter SCAN mode.");
      // The scan starts with the gains of the last capture, or those given to
      // ic_5701_init_image_agc. They go to registers 0x50 to 0x56; a capture reads them back from
      // 0x57 to 0x5D.
      const uint8_t* a = m_5701.m_5701_private_agc;
      int r = 0;
      for (int i = 0; i < 7 && r == 0; ++i) r = ic_5701_write_register(uint16_t(0x50 + i), vx_agc_get(a, i));
      if (r)
        VX_LOGE(kTag, "ic_5701_set_image_agc: '%s'.", vx_err_strerror(r));
      else
        VX_LOGD(kTag, "%s %04x-%04x-%04x-%04x-%04x-%04x-%04x", "ic_5701_set_image_agc",
                vx_agc_get(a, 0), vx_agc_get(a, 1), vx_agc_get(a, 2), vx_agc_get(a, 3),
                vx_agc_get(a, 4), vx_agc_get(a, 5), vx_agc_get(a, 6));
      value = 0x83;
      break;
    }
    case VX_DEVICE_MODE_EXIT:
      VX_LOGI(kTag, "exit current mode.");
      value = 0xF0;
      break;
    default:
      value = 0x00;
      break;
  }
  // Starting at -1 makes the loop run at least once. Each of the four tries can itself send the
  // register write four times, so up to 16 writes go out before the device counts as missing.
  int r = -1;
  for (int i = 0; i < 4 && r != 0; ++i) {
    if (i) vx_util_msleep(10);
    r = ic_5701_write_register(0x03, value);
  }
  if (r) {
    VX_LOGE_CODE(kTag, VX_ERROR_NO_DEVICE);
    return VX_ERROR_NO_DEVICE;
  }
  // Reads the sleep marker in register 9 and logs a mismatch; the mode change counts as done
  // either way.
  if (mode >= int(VX_DEVICE_MODE_WAIT_AND_SCAN) && mode <= int(VX_DEVICE_MODE_NAVIGATION))
    ic_5701_config_power_mode(1);
  return 0;
}

// UNDEF is stored before the read, so a failed read leaves a defined state. The whole 16-bit value
// is matched: 0x0022 gives IMAGE_READY, and a value without a case gives UNDEF.
int ic_5701_query_device_status(uint32_t* state) {
  if (!state) return VX_ERROR_NULL_POINTER;
  *state = VX_DEVICE_STAT_UNDEF;
  uint16_t v = 0;
  const int r = ic_5701_read_register(0x04, &v);
  if (r) {
    VX_LOGE(kTag, "query_device_status: '%s'.", vx_err_strerror(r));
    return r;
  }
  switch (v) {
    case 0x00: *state = VX_DEVICE_STAT_IDLE; break;
    case 0x10: *state = VX_DEVICE_STAT_RESET; break;
    case 0x21: *state = VX_DEVICE_STAT_IMAGE_BUSY; break;
    case 0x22: *state = VX_DEVICE_STAT_IMAGE_READY; break;
    case 0x23: *state = VX_DEVICE_STAT_FINGER_BUSY; break;
    case 0x24: *state = VX_DEVICE_STAT_FINGER_OK; break;
    case 0x25: *state = VX_DEVICE_STAT_FINGER_TOUCHED; break;
    case 0x26: *state = VX_DEVICE_STAT_FINGER_LEFT; break;
    case 0x50: *state = VX_DEVICE_STAT_NAVIGATED_KEY; break;
    case 0x51: *state = VX_DEVICE_STAT_NAVIGATED_U; break;
    case 0x52: *state = VX_DEVICE_STAT_NAVIGATED_D; break;
    case 0x53: *state = VX_DEVICE_STAT_NAVIGATED_R; break;
    case 0x54: *state = VX_DEVICE_STAT_NAVIGATED_L; break;
    default: *state = VX_DEVICE_STAT_UNDEF; break;
  }
  return 0;
}

int ic_5701_read_sensor_data(vx_sensor_data_t* rec, int index) {
  if (!rec) {
    VX_LOGE(kTag, "raw_data is NULL.");
    return VX_ERROR_INVALID;
  }
  // max_count is taken as a signed byte: a record claiming 200 frames counts as -56, and every
  // index is refused.
  if (index < 0 || index >= int(int8_t(rec->max_count))) {
    VX_LOGE(kTag, "index(%d) >= raw_data->max_count(%d)", index, int(int8_t(rec->max_count)));
    return VX_ERROR_INVALID;
  }
  // A record of another geometry has no room for this chip's frame.
  if (!g_device || rec->cols != g_device->cols || rec->rows != g_device->rows) {
    VX_LOGE(kTag, "raw_data is %ux%u, the sensor %ux%u", unsigned(rec->cols), unsigned(rec->rows),
            g_device ? unsigned(g_device->cols) : 0u, g_device ? unsigned(g_device->rows) : 0u);
    return VX_ERROR_INVALID;
  }
  // Capturing into an index makes it the new end of the record. With 3 frames used and index 0,
  // used_count drops to 0 and is 1 after a successful capture; a failed one leaves it at the
  // index.
  if (index != rec->used_count) {
    if (index != 0)
      VX_LOGI(kTag, "Warning: index(%d) != raw_data->used_count(%d). There may be a mistake!",
              index, rec->used_count);
    rec->used_count = uint8_t(index);
  }
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  // A failed read-out is reported, not hidden behind the AGC reads.
  const int out = read_sensor_data(frame, uint32_t(rec->cols) * rec->rows);
  if (out) return out;
  for (int i = 0; i < 7; ++i) {
    uint16_t v = 0;
    const int r = ic_5701_read_register(uint16_t(0x57 + i), &v);
    if (r) return r;
    vx_agc_set(rec->agc, i, v);
  }
  // Kept for the next SCAN, and only once all seven values have been read, so a partial set never
  // replaces the previous one.
  memcpy(m_5701.m_5701_private_agc, rec->agc, VX_AGC_SIZE);
  ++rec->used_count;
  return 0;
}

namespace {

// One navigation frame from the frame memory into `dst`; the command bytes
// come from a buffer of their own.
int read_nav_image(uint8_t* dst, uint32_t size) {
  ic_5701_write_register(0x20, m_5701.m_nav_offset);
  // The count is in 16-bit words: a 48 x 48 frame of 2304 bytes is 1152 words and fits in one
  // chunk.
  ic_5701_write_register(0x21, uint16_t(size / 2));
  ic_5701_write_register(0x40, 0x5A5A);
  vx_spi_config_speed(kReadSpeed);
  vx_util_msleep(1);
  int result = 0;
  for (uint32_t off = 0; off < size;) {
    const uint32_t len = size - off < uint32_t(kMaxDataRead) ? size - off : uint32_t(kMaxDataRead);
    uint8_t cmd[2] = {0x91, 0x6E};
    const int r = vx_spi_write_then_read_buf(cmd, 2, dst + off, int32_t(len));
    if (r) {
      VX_LOGE(kTag, "%d \n", r);
      ic_5701_send_command(1);
      result = r;
      break;
    }
    off += len;
  }
  if (vx_spi_config_speed(kRegSpeed) != 0) VX_LOGE(kTag, "spi speed");
  return result;
}

}  // namespace

// Reads frames until the record is full, the picture darkens or no further frame comes. Each frame
// is either counted or ends the loop, so the next one always goes to slot count. Frames read
// before an error are still reported in rec->count.
int ic_5701_get_nav_data(vx_nav_data_t* rec) {
  if (!rec) return VX_ERROR_INVALID;
  // The frames are 48 x 48 bytes; a record of another shape has no room for them.
  if (rec->cols != m_5701.m_nav_col || rec->rows != m_5701.m_nav_row) {
    VX_LOGE(kTag, "nav_data is %ux%u", unsigned(rec->cols), unsigned(rec->rows));
    return VX_ERROR_INVALID;
  }
  rec->count = 0;
  if (rec->capacity == 0) return 0;
  const uint32_t size = uint32_t(m_5701.m_nav_col) * m_5701.m_nav_row;
  uint16_t stats[7] = {64, 0, 0, 0, 0, 0, 0};
  // The frame is transformed and measured in this copy, so the record keeps the bytes as they were
  // read.
  uint8_t* work = static_cast<uint8_t*>(vx_util_malloc(size));
  if (!work) {
    ic_5701_config_device_mode(VX_DEVICE_MODE_EXIT);
    return VX_ERROR_NO_MEMORY;
  }
  // The module id goes in as a signed 16-bit number: 0x8001 is passed as -32767.
  const int32_t module_id = int32_t(int16_t(g_device ? g_device->module_id : 0));
  uint32_t count = 0;
  bool finger = false;
  int result = 0;
  uint16_t mid = 0;
  for (uint32_t n = 0;; ++n) {
    // Register 4 is the state register and 0x21 its code for IMAGE_BUSY. It is written before each
    // frame is read, and the poll below then waits for 0x22.
    int r = ic_5701_write_register(0x04, 0x21);
    if (r) {
      VX_LOGE(kTag, "%d \n", r);
      break;
    }
    uint8_t* dst = vx_nav_data_frame(rec, int(count));
    if (read_nav_image(dst, size) != 0) break;
    memcpy(work, dst, size);
    cv_invciper_data(work, int32_t(size), module_id);
    stats[0] = 64;
    vx_util_image_histogram(work, size, stats, 0, 255);
    mid = stats[VX_HIST_MID];
    // From 101 up a finger is seen; 50 to 100 still counts. Below 50 the loop ends if a finger was
    // seen before, otherwise frames are kept until 11 are held. Values of 20, 20, 120, 70, 30
    // therefore give 4 frames and stop at the fifth.
    if (mid >= 101) {
      finger = true;
      ++count;
    } else if (mid >= 50) {
      ++count;
    } else if (finger) {
      break;
    } else if (count < 11) {
      ++count;
    } else {
      break;
    }
    // Tested before waiting for another frame, so no frame is written behind the last slot.
    if (count >= rec->capacity) break;
    // Wait for the next frame.
    bool next = false;
    bool end = false;
    // Up to 20 polls, 1 ms apart. If no frame is ready by then, the sequence ends normally with
    // what was collected.
    for (int i = 0; i < 20 && !next && !end; ++i) {
      uint16_t v = 0;
      r = ic_5701_read_register(0x04, &v);
      if (r) {
        VX_LOGE(kTag, "query_device_status: '%s'.", vx_err_strerror(r));
        // A read that fails on the first poll is reported as an error; a later one just ends the
        // sequence.
        result = i == 0 ? VX_ERROR_INTERNAL : 0;
        end = true;
      } else if (v == 0x22) {
        next = true;
      } else if (v == 0x10) {
        result = VX_ERROR_INTERNAL;
        end = true;
      }
      vx_util_msleep(1);
    }
    if (!next) break;
  }
  vx_util_free(work);
  // The chip leaves navigation mode however the loop ended; the path without memory does the same.
  ic_5701_config_device_mode(VX_DEVICE_MODE_EXIT);
  rec->count = uint8_t(count);
  VX_LOGI(kTag, "nav image num:%d, mid:%d", int(count), mid);
  return result;
}

int ic_5701_get_finger_status(int kind, uint8_t* status) {
  if (!status) return VX_ERROR_NULL_POINTER;
  *status = 0;
  // Kind 0 answers 1 without asking the chip.
  if (kind == 0) {
    *status = 1;
    return 0;
  }
  int r = ic_5701_config_device_mode(VX_DEVICE_MODE_CHECK_FINGER);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(5);
  // Waits up to about 100 ms for 0x24, the FINGER_OK state. A failed read uses up one poll, and
  // register 5 is read even if the state never came.
  for (int i = 0; i < 100; ++i) {
    vx_util_msleep(1);
    uint16_t v = 0;
    if (ic_5701_read_register(0x04, &v) != 0) {
      VX_LOGE(kTag, "query_device_status");
      continue;
    }
    if (v == 0x24) break;
  }
  uint16_t f = 0;
  r = ic_5701_read_register(0x05, &f);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // Any other value leaves the 0 stored at the start, meaning no decision.
  if (f == 1 || f == 2) *status = uint8_t(f);
  return 0;
}

// Mode 1 changes nothing and checks for the sleep marker; a failed read leaves v at 0 and so
// counts as not asleep. Mode 2 writes the EXIT value to the mode register and accepts 0 or 0xFA56
// from register 0x0B. Other modes do nothing and succeed.
int ic_5701_config_power_mode(int mode) {
  if (mode == 1) {
    uint16_t v = 0;
    ic_5701_read_register(0x09, &v);
    if (v != 0xFA55) {
      VX_LOGI(kTag, "warning, failed to enter sleep mode.");
      return VX_ERROR_INTERNAL;
    }
    VX_LOGI(kTag, "low power");
    return 0;
  }
  if (mode == 2) {
    ic_5701_write_register(0x03, 0xF0);
    uint16_t v = 0;
    const int r = ic_5701_read_register(0x0B, &v);
    if (v == 0 || v == 0xFA56) return r;
    VX_LOGI(kTag, "warning, failed to enter low-power mode.");
    return VX_ERROR_INTERNAL;
  }
  return 0;
}

int ic_5701_soft_reset(void) {
  if (g_device) ++g_device->reset_count;
  VX_LOGD(kTag, "'%s' enter.", __func__);
  VX_LOGD(kTag, "rst_cnt++ -> %d", g_device ? g_device->reset_count : 0);
  int r = ic_5701_write_register(0x80, 0x22);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(50);
  // The configuration registers are written again after the reset. The chip is sent to EXIT even
  // if that fails, and a mode error takes precedence over the configuration error.
  const int cfg = ic_5701_cfg_device();
  r = ic_5701_config_device_mode(VX_DEVICE_MODE_EXIT);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return cfg;
}

int ic_5701_badpoint_check(uint8_t*, int32_t* len) {
  if (len) *len = 0;
  return 0;
}
int ic_5701_get_material_value(uint16_t* value) {
  if (value) *value = 0x200;
  return 0;
}
int ic_5701_set_material_value(int32_t) { return 0; }
int ic_5701_init_image_agc(const uint8_t* agc) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  memcpy(m_5701.m_5701_private_agc, agc, VX_AGC_SIZE);
  return 0;
}

int ic_5701_init(void) {
  VX_LOGI(kTag, "'%s' enter.", __func__);
  // The configuration gives the supply, interrupt mode and sensitivity
  // registers: without one nothing is written.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  fingerprint_device& d = *g_device;
  d.image_bits = 16;
  d.nav_bits = 8;
  d.self_calibrate = int8_t(g_config->device_self_calibrate_5701());
  d.chip_variant = 0;
  d.algo_rs = 0;
  d.lens = 0;
  d.vendor_id = 0xFFFF;
  d.nav_cols = 48;
  d.nav_rows = 48;
  fingerprint_device_ops& o = d.ops;
  o.init_config = ic_5701_init_config;
  o.clear_interrupt = ic_5701_clear_interrupt;
  o.config_power_mode = ic_5701_config_power_mode;
  o.wakeup = ic_5701_wakeup;
  o.check_alive = ic_5701_check_alive;
  o.read_buffer = ic_5701_read_buffer;
  o.write_register = ic_5701_write_register;
  o.read_register = ic_5701_read_register;
  o.send_command = ic_5701_send_command;
  o.read_sensor_data = ic_5701_read_sensor_data;
  o.config_device_mode = ic_5701_config_device_mode;
  o.query_device_status = ic_5701_query_device_status;
  o.get_finger_status = ic_5701_get_finger_status;
  o.get_nav_data = ic_5701_get_nav_data;
  o.badpoint_check = ic_5701_badpoint_check;
  o.get_material_value = ic_5701_get_material_value;
  o.set_material_value = ic_5701_set_material_value;
  o.soft_reset = ic_5701_soft_reset;
  o.reflesh_base = nullptr;
  o.recfg_int_mode = nullptr;
  o.get_touch_info = nullptr;
  o.init_image_agc = ic_5701_init_image_agc;
  // Set before the first register write below, since the frame size is taken from this table.
  g_stpacksize[VX_STPACK_WRITE] = kWritePacket;
  m_5701.m_nav_offset = d.device_id == 0x5711 ? 0x0C40 : 0x0900;

  // A chip that takes no configuration is not bound.
  int r = ic_5701_cfg_device();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  uint16_t v = 0;
  if (ic_5701_read_register(0x1F, &v) == 0) d.module_id = v;
  v = 0;
  if (ic_5701_read_register(0x6E, &v) == 0) d.cv_id = v;
  VX_LOGI(kTag, "cv-id:cv%04x", unsigned(d.cv_id));
  v = 0;
  const int k = ic_5701_read_register(0x68, &v);
  if (k) VX_LOGE(kTag, "ic_5701_check_is_coating: '%s'.", vx_err_strerror(k));
  // Only 0x5AF0 marks a sensor without coating. Another value or a failed read counts as coated,
  // and ic_5701_read_flash then refuses to read.
  if (k == 0 && v == 0x5AF0) {
    m_5701.m_bIsCoating = 0;
    d.lens = 1;
    d.coating = 0;
  } else {
    m_5701.m_bIsCoating = 1;
    d.coating = 1;
  }
  uint16_t w = 0, h = 0;
  ic_5701_read_register(0x01, &w);
  // Just this read's error is returned. A failed column read leaves w at 0 and is caught by the
  // zero check below.
  r = ic_5701_read_register(0x02, &h);
  d.cols = uint8_t(w);
  d.rows = uint8_t(h);
  d.rs_cols = d.cols;
  d.rs_rows = d.rows;
  d.reserved34 = 1;
  VX_LOGI(kTag, "'%s' leave.", __func__);
  if (r) return r;
  // A sensor without pixels cannot be captured from.
  if (d.cols == 0 || d.rows == 0) {
    VX_LOGE(kTag, "sensor resolution %ux%u", unsigned(d.cols), unsigned(d.rows));
    return VX_ERROR_INVALID;
  }
  return 0;
}

// Up to three tries with a growing pause after IDLE: 12, 14, then 16 ms. The frames bypass the
// register layer, and any nonzero byte in the two-byte answer counts as having entered.
int ic_5701_enter_rom(void) {
  for (int t = 0; t < 3; ++t) {
    ic_5701_config_device_mode(VX_DEVICE_MODE_IDLE);
    vx_util_msleep(uint32_t(12 + 2 * t));
    uint8_t a[5] = {0x32, 0xCD, 0x00, 0x00, 0x84};
    vx_spi_write_buf(a, 5);
    vx_util_msleep(1);
    uint8_t b[5] = {0x32, 0xCD, 0x00, 0x00, 0x81};
    vx_spi_write_buf(b, 5);
    vx_util_msleep(5);
    uint8_t c[8] = {0x81, 0x7E, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00};
    uint8_t id[2] = {0, 0};
    vx_spi_write_then_read_buf(c, 8, id, 2);
    if (id[0] || id[1]) return 0;
    VX_LOGE(kTag, "failed to enter ROM, try again...");
  }
  return VX_ERROR_BUSY;
}

int ic_5701_leave_rom(void) {
  uint8_t f[5] = {0x32, 0xCD, 0x00, 0x00, 0x83};
  return vx_spi_write_buf(f, 5);
}

// Flash programming: the data goes to the flash data port 0x6B after the
// flash address (0x69) and length (0x6A), then mode 0x86 programs it.
int ic_5701_write_flash(const uint8_t* buf, int32_t len) {
  if (!buf || len < 0) return VX_ERROR_INTERNAL;
  int r = ic_5701_write_register(0x69, 0);
  if (!r) r = ic_5701_write_register(0x6A, uint16_t(len));
  // ic_5701_write_buffer repeats the same address in each frame, which suits a data port. The
  // steps stop at the first failure, so programming is not started after an incomplete transfer.
  if (!r) r = ic_5701_write_buffer(0x6B, buf, len);
  if (!r) r = ic_5701_write_register(0x03, 0x86);
  return r;
}

// Flash read-out: mode 0x87 copies the flash into the frame memory, which
// is read out as for an image.
int ic_5701_read_flash(uint8_t* buf, int32_t len, int flag) {
  if (!buf) {
    VX_LOGE(kTag, "error: data is NULL");
    return VX_ERROR_INTERNAL;
  }
  if (len < 0) {
    VX_LOGE(kTag, "read flash len failed %d", len);
    return VX_ERROR_INTERNAL;
  }
  const fingerprint_device* d = g_device;
  // The flash contents pass through the frame memory, so the limit is one image: 72 x 128 gives
  // 18432 bytes.
  if (d && len > int32_t(d->cols) * d->rows * 2) return VX_ERROR_OVERFLOW;
  if (flag == 0 && d && d->self_calibrate) {
    VX_LOGI(kTag, "Compulsory self calibration.");
    static const char kText[] = "MUST calibration in phone.";
    memset(buf, 0, size_t(len));
    // The text has 26 characters and is not terminated by itself: a len of 30 yields it with four
    // zeros, a len of 10 its first ten characters.
    memcpy(buf, kText, size_t(len) < sizeof kText - 1 ? size_t(len) : sizeof kText - 1);
    return 0;
  }
  if (!d || d->coating == 1) {
    VX_LOGI(kTag, "sensor is coating, don't need read kvalue");
    return VX_ERROR_INVALID;
  }
  int r = ic_5701_write_register(0x69, 0);
  if (!r) r = ic_5701_write_register(0x6A, uint16_t(len));
  if (!r) r = ic_5701_write_register(0x03, 0x87);
  if (r) return r;
  // The read-out needs two bytes in front of its destination.
  uint8_t* staging = static_cast<uint8_t*>(vx_util_malloc(size_t(len) + 3));
  if (!staging) return VX_ERROR_NO_MEMORY;
  r = read_sensor_data(staging + 2, uint32_t(len + 1) / 2);
  if (!r) memcpy(buf, staging + 2, size_t(len));
  vx_util_free(staging);
  return r;
}
