// Driver of the 5721 chip: the 5702 code with the 5721's framing (no
// complement byte, no CRC), its interrupt-mask command, firmware images,
// bad-point lists, its initialisation with the two small OTP variants and
// its frame read with the checksum taken between the two pieces.
#include <string.h>

#include "ic57_shared.h"
#include "ic_5702.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Plugs the chip-specific pieces into the shared ic57 code: k5721_family bundles state, framing,
// mask senders, firmware images and hooks, and the wrappers pass it along as F. ic_5721_init tells
// lens from coating modules, fills the device's operations table, downloads firmware and then
// takes the frame size from the OTP id. Captures run through read_sensor_data_5721, and most of
// its error exits put the chip through soft_reset_5721. The functions share m_5721, which holds
// the SPI clock, the countdown of clock checks and the transmit buffers, and which needs its
// defaults from ic_5721_state_reset before any of them is used.
constexpr const char kTag[] = "corvane-ic5721";
// These three are keys into the configuration, passed to ic57::config_u32 for sensitivity and
// interrupt mode and to ic57::config_u8 for resampling.
constexpr size_t kCfgSensitivity = 343;
constexpr size_t kCfgIntMode = 66;
constexpr size_t kCfgResample = 52;
constexpr uint32_t kTestSpeed = 2000000;

// Each frame builder fills f and returns the number of bytes it wrote, which is the length to
// send. The caller's buffer needs room for the longest frame, four bytes.
int f_cmd_read(uint8_t* f, uint8_t cmd) {
  f[0] = cmd;
  return 1;
}
int f_cmd_write(uint8_t* f, uint8_t cmd, uint8_t arg) {
  f[0] = cmd;
  f[1] = arg;
  return 2;
}
int f_short_cmd(uint8_t* f, uint8_t cmd) {
  f[0] = cmd;
  return 1;
}
// The register address goes out high byte first, so 0x2814 becomes 60 28 14 00.
int f_reg_read(uint8_t* f, uint16_t a) {
  f[0] = 0x60;
  f[1] = uint8_t(a >> 8);
  f[2] = uint8_t(a);
  f[3] = 0x00;
  return 4;
}
// A register holds one byte here, so this frame carries a single value after the address. Longer
// bursts are built by hand in ic_5721_write_buffer and enter_flash_rw_state_5721.
int f_reg_write(uint8_t* f, uint16_t a, uint8_t v) {
  f[0] = 0x50;
  f[1] = uint8_t(a >> 8);
  f[2] = uint8_t(a);
  f[3] = v;
  return 4;
}
// Shares opcode 0x09 with the image read, but the second byte is 0xF6, where read_sensor_data_5721
// sends 0x00.
int f_nav_read(uint8_t* f) {
  f[0] = 0x09;
  f[1] = 0xF6;
  return 2;
}
constexpr ic57_framing k5721_framing = {f_cmd_read, f_cmd_write, f_short_cmd,
                                        f_reg_read, f_reg_write, f_nav_read};

// Sends the 16-bit mask high byte first after opcode 0x14: 0x4008 goes out as 14 40 08. Any
// nonzero SPI result is logged and handed back unchanged.
int mask_word(uint16_t mask) {
  uint8_t f[3] = {0x14, uint8_t(mask >> 8), uint8_t(mask)};
  const int r = vx_spi_write_buf(f, 3);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Translates the shared code's abstract mask requests into this chip's mask words. wait_touch is
// the union of image and touch: 0x4000 | 0x0008 = 0x4008.
int send_mask_5721(ic57_mask m) {
  switch (m) {
    case ic57_mask::image: return mask_word(0x4000);
    case ic57_mask::leave: return mask_word(0x0400);
    case ic57_mask::none: return mask_word(0x0000);
    case ic57_mask::touch: return mask_word(0x0008);
    case ic57_mask::wait_touch: return mask_word(0x4008);
  }
  // Reached only by a value outside the enumerators, so a new ic57_mask member without a case
  // fails instead of sending a wrong mask.
  return VX_ERROR_INVALID;
}

// Keeps the low 16 bits, since the command has room for two mask bytes. It serves the flag 1
// entries of the register lists.
int list_mask_5721(uint32_t mask) { return mask_word(uint16_t(mask)); }

// Maps the firmware selection to its image: 0 coating, 1 lens, 2 navigation. Any other selection
// yields null, so the result must be tested before use.
const ic57_fw_image* image_5721(uint32_t sel) {
  return sel == 0 ? &fw_struct_CV5721_Coating
         : sel == 1 ? &fw_struct_CV5721_Lens
         : sel == 2 ? &fw_struct_Nav_CV5721
                    : nullptr;
}

// Declared ahead because k5721_family takes their addresses, while their bodies use F, which is
// bound to that record further down.
int read_sensor_data_5721(vx_sensor_data_t* rec, int index);
int cfg_device_5721(void);
int soft_reset_5721(void);
int enter_flash_rw_state_5721(void);

// Decides between the 80 x 80 and the 96 x 96 geometry. Both ic_5721_init and
// ic_5721_get_sensor_diff rely on it, so a new small id added here changes the frame size and the
// test area together.
bool small_variant(uint16_t id) { return id == 0x0364 || id == 0x4651; }

constexpr uint32_t kLadder5721[4] = {6000000, 5200000, 2800000, 1000000};

}  // namespace

// Being constexpr, the images are built at compile time and are ready before any static
// constructor runs. The fw_struct_ copies below get external linkage from their extern
// declarations in the header; a plain const object would stay private to this source.
constexpr ic57_fw_image kCoating5721 =
    ic57::make_image(0x57210, 0x0131, "4951", "Oct 27 2017", 96, 96, 0x10, 0x4951);
constexpr ic57_fw_image kLens5721 =
    ic57::make_image(0x57211, 0x0131, "4961", "Oct 27 2017", 96, 96, 0x20, 0x4961);
constexpr ic57_fw_image kNav5721 =
    ic57::make_image(0x57212, 0x0205, "5721", "Oct 27 2017", 48, 48, 0x08, 0x5721);
const ic57_fw_image fw_struct_CV5721_Coating = kCoating5721;
const ic57_fw_image fw_struct_CV5721_Lens = kLens5721;
const ic57_fw_image fw_struct_Nav_CV5721 = kNav5721;

// Order matters: write_list receives the entries as one sequence, with the interrupt mask placed
// in the middle of the register writes. The length is repeated in the header and at the write_list
// call, so all three change together.
const ic57_reg_entry ic_5721_badpoint_list_D[31] = {
    {0, 0x2882, 0x35}, {0, 0x2892, 0x0F}, {0, 0x2898, 0x20}, {0, 0x2161, 0x80},
    {0, 0x2163, 0x80}, {0, 0x2530, 0x5A}, {0, 0x2531, 0x04}, {0, 0x2874, 0x00},
    {1, 0x4000, 0x00}, {0, 0x281F, 0xFF}, {0, 0x2900, 0x0F}, {0, 0x28A6, 0x01},
    {0, 0x2880, 0x07}, {0, 0x2881, 0xFF}, {0, 0x2883, 0x15}, {0, 0x2884, 0x00},
    {0, 0x2885, 0x00}, {0, 0x2886, 0x00}, {0, 0x2887, 0x02}, {0, 0x2890, 0x01},
    {0, 0x2891, 0xFF}, {0, 0x2893, 0x00}, {0, 0x2894, 0x00}, {0, 0x2897, 0x00},
    {0, 0x28B1, 0x01}, {0, 0x2110, 0x01}, {0, 0x2132, 0x00}, {0, 0x2101, 0x10},
    {0, 0x2700, 0x04}, {0, 0x210C, 0x32}, {0, 0x2150, 0x01},
};
const ic57_reg_entry ic_5721_badpoint_list_E[35] = {
    {0, 0x2880, 0x07}, {0, 0x2881, 0xFF}, {0, 0x2882, 0x20}, {0, 0x2883, 0x15},
    {0, 0x2884, 0x00}, {0, 0x2890, 0x01}, {0, 0x2891, 0xFF}, {0, 0x2892, 0x00},
    {0, 0x2893, 0x00}, {0, 0x2894, 0x00}, {0, 0x28A1, 0x37}, {0, 0x28A2, 0x01},
    {0, 0x28A3, 0x08}, {0, 0x28A4, 0x10}, {0, 0x28A5, 0x08}, {0, 0x2874, 0x01},
    {0, 0x250E, 0x00}, {0, 0x28B1, 0x01}, {0, 0x28BB, 0x00}, {0, 0x2F06, 0x00},
    {1, 0x4000, 0x00}, {0, 0x2815, 0x01}, {0, 0x2816, 0x01}, {0, 0x2817, 0x01},
    {0, 0x2110, 0x01}, {0, 0x2101, 0x01}, {0, 0x2885, 0x01}, {0, 0x2886, 0x00},
    {0, 0x2887, 0x01}, {0, 0x2897, 0x00}, {0, 0x2161, 0x70}, {0, 0x28A6, 0x00},
    {0, 0x28A8, 0x03}, {0, 0x2530, 0x5A}, {0, 0x2531, 0x00},
};
const uint8_t ic_5721_area_detect_cfg[2][4] = {
    {0x00, 0x5F, 0x00, 0x0B},  // 96 x 96
    {0x08, 0x57, 0x01, 0x0A},  // the small variants
};

ic57_state m_5721;
// Clears everything first, then sets the nonzero defaults. m_speed_check = 5 is a countdown:
// read_sensor_data_5721 spends one on each clock check and skips the check at zero. ic_5721_init
// does not call this itself, so a repeated init keeps the current speed and countdown.
void ic_5721_state_reset(void) {
  memset(&m_5721, 0, sizeof m_5721);
  m_5721.m_spi_speed = 2000000;
  m_5721.m_speed_check = 5;
  m_5721.m_bIsCoating = 1;
  m_5721.m_nav_row = 48;
  m_5721.m_nav_col = 48;
  memcpy(m_5721.spi_speed, kLadder5721, sizeof m_5721.spi_speed);
}
namespace {
// Its constructor runs during static initialisation, so m_5721 has its defaults without an
// explicit call. It stands after m_5721, which keeps the two in order within this source.
struct InitialState {
  InitialState() { ic_5721_state_reset(); }
} g_initial_5721;
}  // namespace

// The initialiser is positional, so the entries must follow the member order of ic57_family.
// Several hooks share a signature, and swapping two of those would still compile.
const ic57_family k5721_family = {
    kTag,
    "ic_5721_",
    &m_5721,
    &k5721_framing,
    true,
    ic_5721_write_buffer,
    send_mask_5721,
    list_mask_5721,
    enter_flash_rw_state_5721,
    read_sensor_data_5721,
    ic_5721_get_sensor_diff,
    ic_5721_finger_state_mode,
    cfg_device_5721,
    soft_reset_5721,
    image_5721,
};

namespace {
const ic57_family& F = k5721_family;

// The operations table's slots on the shared code.
int init_config_5721(void) {
  // Nothing is configured at this step; interrupt mode and sensitivity are applied by
  // cfg_device_5721 and soft_reset_5721 instead.
  VX_LOGD(kTag, "'%s' enter.", "ic_5721_init_config");
  VX_LOGD(kTag, "'%s' leave.", "ic_5721_init_config");
  return 0;
}
int clear_interrupt_5721(void) { return ic57::clear_interrupt(F); }
int config_power_mode_5721(int mode) { return ic57::config_power_mode(F, mode); }
int wakeup_5721(void) { return ic57::wakeup(F); }
int check_alive_5721(void) { return ic57::check_alive(F); }
int read_buffer_5721(uint16_t a, uint8_t* b, uint32_t n) { return ic57::read_buffer(F, a, b, n); }
int write_register_5721(uint16_t a, uint16_t v) { return ic57::write_register(F, a, v); }
int read_register_5721(uint16_t a, uint16_t* v) { return ic57::read_register(F, a, v); }
int send_command_5721(uint8_t cmd) { return ic57::send_command(F, cmd); }
int config_device_mode_5721(int mode) { return ic57::config_device_mode(F, mode); }
int query_device_status_5721(uint32_t* state) { return ic57::query_device_status(F, state); }
int get_finger_status_5721(int kind, uint8_t* status) {
  return ic57::get_finger_status(F, kind, status);
}
int get_nav_data_5721(vx_nav_data_t* rec) { return ic57::get_nav_data(F, rec); }
// The count and scratch arguments of the operations table are accepted and ignored.
int get_test_image_5721(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  return ic57::get_test_image(F, kind, rec);
}
// Reports the constant 0x200 without asking the chip, and tolerates a null pointer. The setter
// below discards its argument, so a value set there is never read back here.
int get_material_value_5721(uint16_t* value) {
  if (value) *value = 0x200;
  return 0;
}
int set_material_value_5721(int32_t) { return 0; }
int recfg_int_mode_5721(void) { return ic57::recfg_int_mode(F); }
int init_image_agc_5721(const uint8_t* agc) { return ic57::init_image_agc(F, agc); }

int enter_flash_rw_state_5721(void) {
  int r = ic57::write_register(F, 0x2814, 1);
  // Results of write_register count as failures only when negative, whereas the raw SPI write
  // below treats any nonzero result as one.
  if (r < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // 0x2613 <- 0x82 and 0x2614 <- 0x21 in one burst.
  uint8_t* b = m_5721.tx_flash_buffer;
  // The burst is one write opcode, the start address 0x2613 and two data bytes, five bytes in all.
  b[0] = 0x50;
  b[1] = 0x26;
  b[2] = 0x13;
  b[3] = 0x82;
  b[4] = 0x21;
  r = vx_spi_write_buf(b, 5);
  if (r) VX_LOGE(kTag, "%s: '%s'.", "ic_5721_write_flash_buffer", vx_err_strerror(r));
  return r;
}

// Clamps the level to 1..63 and writes it on top of 0x80, so the register gets 0x81 to 0xBF: level
// 0 becomes 0x81 and level 100 becomes 0xBF. Non-negative write results are folded to 0 because
// callers test for nonzero.
int set_sensitivity_level_5721(int32_t level) {
  if (level < 1) level = 1;
  if (level > 63) level = 63;
  const int r = ic57::write_register(F, 0x28B3, uint16_t(0x80 + level));
  if (r < 0) VX_LOGE_CODE(kTag, r);
  return r < 0 ? r : 0;
}

// Applies the configured sensitivity and then the interrupt mode, stopping at the first error.
// Both are read from the configuration on every call, so a changed setting takes effect the next
// time.
int cfg_device_5721(void) {
  int r = set_sensitivity_level_5721(int32_t(ic57::config_u32(kCfgSensitivity)));
  if (r) return r;
  r = ic57::cfg_int_mode(F, ic57::config_u32(kCfgIntMode));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Issues reset command 0x05, waits 1 ms, writes three registers again and reapplies the configured
// interrupt mode. Sensitivity is not rewritten here; cfg_device_5721 does that. The reset is
// counted before the command is sent, so failed attempts count too, and without a device the count
// is skipped.
int soft_reset_5721(void) {
  if (g_device) ++g_device->reset_count;
  int r = ic57::send_command(F, 0x05);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(1);
  r = ic57::write_register(F, 0x250E, 0);
  if (r >= 0) r = ic57::write_register(F, 0x2503, 8);
  if (r >= 0) r = ic57::write_register(F, 0x2874, 1);
  if (r < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "5721:soft reset");
  r = ic57::cfg_int_mode(F, ic57::config_u32(kCfgIntMode));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// The frame comes in two pieces; the chip's checksum over the first is read
// between them, and the clock check sits before the last piece.
int read_sensor_data_5721(vx_sensor_data_t* rec, int index) {
  ic57_state& s = m_5721;
  int r = ic57::check_capture_args(F, rec, index);
  if (r) {
    soft_reset_5721();
    return r;
  }
  // Two bytes per pixel: 96 x 96 gives 18432 bytes (0x4800), 80 x 80 gives 12800 (0x3200).
  const uint32_t bytes = uint32_t(rec->cols) * rec->rows * 2;
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  memset(frame, 0, bytes);
  // Declared before the first goto, because C++ forbids jumping over an initialised variable into
  // its scope. The bare blocks below confine their own variables for the same reason.
  uint8_t hw = 0;
  uint32_t last_len = 0;
  if ((r = ic57::clear_int(F)) < 0) goto fail;
  if ((r = ic57::read_agc(F, rec)) < 0) goto fail;
  if ((r = ic57::open_image_crc(F)) < 0) goto fail;
  VX_LOGI(kTag, "cols:%d,rows:%d", rec->cols, rec->rows);
  {
    // Taking 2 off the packet size is what splits the frame in two. With 0x4800 and a 96 x 96
    // frame the pieces are 18430 and 2 bytes, so the checksum covers all but the last pixel.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_IMAGE]) - 2;
    if (piece <= 0) piece = int32_t(bytes);
    for (uint32_t off = 0; off < bytes;) {
      const uint32_t len = bytes - off < uint32_t(piece) ? bytes - off : uint32_t(piece);
      const bool last = off + len == bytes;
      if (last && off > 0) {
        // The count drops before the result is known, so a failed check uses one up as well.
        // Command 0x26 is sent with 0 before the error state is read and with 1 before the image
        // read resumes.
        if (s.m_speed_check > 0) {
          --s.m_speed_check;
          if ((r = ic57::send_cmd_data(F, 0x26, 0)) != 0) goto fail;
          uint16_t err = 0;
          if ((r = ic57::read_command(F, 0x12, &err)) != 0) goto fail;
          VX_LOGI(kTag, "'%s' ErrorState = %02x", "ic_5721_read_sensor_data", err);
          // Bit 0x0100 marks a clock error. The speed is lowered and the chip reset, and this
          // frame is given up; retrying is left to the caller.
          if (err & 0x0100) {
            VX_LOGE(kTag, "read image failed, spi speed set err m_spi_speed = %d",
                    int(s.m_spi_speed));
            ic57::lower_spi_speed(F);
            soft_reset_5721();
            return VX_ERROR_INTERNAL;
          }
          if ((r = ic57::send_cmd_data(F, 0x26, 1)) != 0) goto fail;
        }
        last_len = len;
      }
      // The first piece opens the read with both header bytes, and later pieces send the opcode
      // alone.
      uint8_t h[2] = {0x09, 0x00};
      r = vx_spi_write_then_read_buf(h, off == 0 ? 2 : 1, frame + off, int32_t(len));
      if (r < 0) {
        VX_LOGE_CODE(kTag, r);
        goto fail;
      }
      off += len;
      const uint32_t left = bytes - off;
      // True once only a short tail remains, after the first piece in the example above (18432 -
      // 18430 = 2). The checksum is read now, before the tail, and gets a second try if the
      // command fails.
      if (left > 0 && left < uint32_t(piece)) {
        uint8_t c[2] = {0, 0};
        int cr = -1;
        for (int t = 0; t < 2 && cr != 0; ++t) {
          cr = ic57::read_command_data(F, 0x20, c, 2);
          if (cr) VX_LOGE(kTag, "read crc data error, err = %d", cr);
        }
        hw = cr == 0 ? c[0] : 0;
      }
    }
  }
  {
    // The software sum must span exactly the bytes the chip had summed when its checksum was read,
    // hence the tail is subtracted. A mismatch returns without a reset and leaves used_count
    // alone, so the frame is not counted.
    const uint8_t sw = vx_crc_8(frame, int32_t(bytes - last_len), 0);
    if (sw != hw) {
      VX_LOGE(kTag, "'%s' crc failed softwareCRC = %02x, hardwareCRC = %02x",
              "ic_5721_read_sensor_data", sw, hw);
      return VX_ERROR_INTERNAL;
    }
    VX_LOGD(kTag, "'%s' crc ok leave", "ic_5721_compare_crc");
  }
  ++rec->used_count;
  return 0;
fail:
  // The reset's own result is dropped so that the caller sees the error that led here.
  soft_reset_5721();
  VX_LOGE_CODE(kTag, r);
  return r;
}

}  // namespace

int ic_5721_send_int_mask_cmd(uint16_t mask) { return mask_word(mask); }

// Writes up to 2048 bytes from one start address in a single transfer. The limit keeps header plus
// data at 2051 bytes, inside the 2052-byte tx_buffer. With len 0 only the header is sent and data
// is not touched.
int ic_5721_write_buffer(uint16_t address, const uint8_t* data, uint32_t len) {
  ic57_state& s = m_5721;
  if (len > 2048) {
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    return VX_ERROR_OVERFLOW;
  }
  s.tx_buffer[0] = 0x50;
  s.tx_buffer[1] = uint8_t(address >> 8);
  s.tx_buffer[2] = uint8_t(address);
  if (len) memcpy(s.tx_buffer + 3, data, len);
  const int r = vx_spi_write_buf(s.tx_buffer, int32_t(3 + len));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5721_get_otp_id(uint16_t* id) { return ic57::get_otp_id(F, id); }

// Each step runs only if the previous one returned 0: pending interrupts are cleared and the touch
// mask set before the chip is armed, configured and asked for mode 0x14, and the last step checks
// that the MCU reports that mode.
int ic_5721_finger_state_mode(void) {
  int r = ic57::clear_int(F);
  if (!r) r = send_mask_5721(ic57_mask::touch);
  if (!r) r = ic57::arm(F);
  if (!r) r = cfg_device_5721();
  if (!r) r = ic57::request_mode(F, 0x14);
  if (!r) r = ic57::check_mcu_status(F, 0x14);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Captures one test frame into index 0 of rec with the bad-point registers loaded. The steps build
// on each other: reset, identify the chip revision, load the matching list, set the test area,
// start, wait, read.
int ic_5721_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level) {
  int r = soft_reset_5721();
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  uint8_t ver = 0;
  uint16_t id = 0;
  if ((r = ic57::read_otp(F, 0x10, &ver)) != 0 || (r = ic_5721_get_otp_id(&id)) != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  const bool small = small_variant(id);
  if (small) VX_LOGD(kTag, "ic_type is cv364 or cv4651");
  ic57::write_register(F, 0x28A7, level);
  vx_util_msleep(1);
  // The low four bits of OTP byte 0x10 give the revision: 0x14 gives 4 and takes list D, 0x25
  // gives 5 and takes list E.
  if ((ver & 0x0F) < 5) {
    r = ic57::write_list(F, ic_5721_badpoint_list_D, 31);
  } else {
    VX_LOGD(kTag, "ic is E version");
    r = ic57::write_list(F, ic_5721_badpoint_list_E, 35);
  }
  if (r < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  const uint8_t* area = ic_5721_area_detect_cfg[small ? 1 : 0];
  // Fills 0x2103 to 0x2106 and stops at the first failed write; 0x2102 is set only after all four
  // succeeded.
  for (int i = 0; i < 4 && r >= 0; ++i) r = ic57::write_register(F, uint16_t(0x2103 + i), area[i]);
  if (r >= 0) r = ic57::write_register(F, 0x2102, 1);
  if (r < 0) {
    VX_LOGE(kTag, "%s: '%s'.", "ic_5721_area_detect_cfg", vx_err_strerror(r));
    return r;
  }
  vx_util_msleep(30);
  vx_spi_config_speed(kTestSpeed);
  r = read_sensor_data_5721(rec, 0);
  if (r) VX_LOGE(kTag, "err:ic_5721_read_sensor_data");
  // Restores the clock from the module state, not from a copy saved earlier, so a speed change
  // made during the read is kept. It runs whether or not the read succeeded.
  vx_spi_config_speed(m_5721.m_spi_speed);
  return r;
}

int ic_5721_read_flash(uint8_t* buf, int32_t len, int force) {
  return ic57::read_flash(F, buf, len, force);
}
int ic_5721_write_flash(const uint8_t*, int32_t) { return 0; }

int ic_5721_init(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  // The sensitivity, interrupt mode and resampling switch come from the
  // configuration: without one the init stops before any chip traffic.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  fingerprint_device& d = *g_device;
  d.chip_variant = 0;
  d.algo_rs = 0;
  d.lens = 0;
  d.image_bits = 16;
  d.nav_bits = 8;
  d.self_calibrate = 1;
  g_stpacksize[VX_STPACK_IMAGE] = 0x4800;
  g_stpacksize[VX_STPACK_NAV] = 0x4800;
  g_stpacksize[VX_STPACK_WRITE] = 0x800;
  g_stpacksize[VX_STPACK_FLASH_READ] = 0x400;

  // The flash is probed only after a reset and the switch to flash access. A negative probe result
  // means a coating module, anything else a lens module.
  soft_reset_5721();
  enter_flash_rw_state_5721();
  if (ic57::detect_flash_data(F) < 0) {
    m_5721.m_bIsCoating = 1;
    VX_LOGI(kTag, "5721:coating");
  } else {
    d.lens = 1;
    m_5721.m_bIsCoating = 0;
    VX_LOGI(kTag, "5721:lens");
  }

  fingerprint_device_ops& o = d.ops;
  // The table is filled before the firmware download, so the slots stay connected even when the
  // download or the OTP read below fails.
  o.init_config = init_config_5721;
  o.clear_interrupt = clear_interrupt_5721;
  o.config_power_mode = config_power_mode_5721;
  o.wakeup = wakeup_5721;
  o.check_alive = check_alive_5721;
  o.read_buffer = read_buffer_5721;
  o.write_register = write_register_5721;
  o.read_register = read_register_5721;
  o.send_command = send_command_5721;
  o.read_sensor_data = read_sensor_data_5721;
  o.config_device_mode = config_device_mode_5721;
  o.query_device_status = query_device_status_5721;
  o.get_finger_status = get_finger_status_5721;
  o.get_nav_data = get_nav_data_5721;
  o.badpoint_check = nullptr;  // the bad-point test is connected where it is built
  o.get_test_image = get_test_image_5721;
  o.get_material_value = get_material_value_5721;
  o.set_material_value = set_material_value_5721;
  o.soft_reset = soft_reset_5721;
  o.reflesh_base = nullptr;
  o.recfg_int_mode = recfg_int_mode_5721;
  o.get_touch_info = nullptr;
  o.init_image_agc = init_image_agc_5721;

  m_5721.m_bInitDownloadFw = 0;
  int r = ic57::download_firmware(F, 0);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  m_5721.m_nav_row = 48;
  m_5721.m_nav_col = 48;
  d.nav_cols = 48;
  d.nav_rows = 48;
  VX_LOGI(kTag, "nav info %u-%u", 48u, 48u);
  d.vendor_id = 0xFFFF;
  d.module_id = d.device_id;
  VX_LOGI(kTag, "5721 use device_id as module_id.");
  d.coating = int8_t(m_5721.m_bIsCoating);
  d.cols = d.rows = 96;

  uint16_t id = 0;
  r = ic_5721_get_otp_id(&id);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  d.cv_id = id;
  d.rs_cols = d.cols;
  d.rs_rows = d.rows;
  if (small_variant(id)) {
    d.cols = d.rows = 80;
    d.self_calibrate = 1;
    // With resampling on, a small sensor still captures 80 x 80 but reports 96 x 96 as its
    // resampled size; with it off both are 80 x 80.
    d.algo_rs = int8_t(ic57::config_u8(kCfgResample));
    d.rs_cols = d.rs_rows = d.algo_rs ? 96 : 80;
    // 0x3200 is 80 x 80 x 2, exactly one frame, which keeps the two-piece split of
    // read_sensor_data_5721 working for the small sensors.
    g_stpacksize[VX_STPACK_IMAGE] = 0x3200;
  } else {
    const uint32_t frame = uint32_t(d.cols) * d.rows * 2;
    g_stpacksize[VX_STPACK_IMAGE] = uint16_t(frame < 0x4800 ? frame : 0x4800);
  }
  g_stpacksize[VX_STPACK_WRITE] = 0x800;
  g_stpacksize[VX_STPACK_FLASH_READ] = 0x400;
  g_stpacksize[VX_STPACK_NAV] = 0x4800;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
