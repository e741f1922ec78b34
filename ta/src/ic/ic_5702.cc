// Driver of the 5702 and 5705 chips, and the MCU code it shares with the
// 5721: commands, registers, firmware download, modes, status and capture.
#include "ic_5702.h"

#include <string.h>

#include "ic57_shared.h"
#include "vx_badpoint.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Implements the MCU protocol of the chips in namespace ic57, where each function takes a family
// record with the framing, the state and the steps that differ, and binds it to the 5702 and 5705
// at the end. A mode change wakes the chip, makes sure the right firmware is loaded, checks the
// trim, runs the sequence of the mode and returns to low power; captures and status reads follow
// on that. The state in m_5702 links the steps: coating selects the firmware image, the image's
// conf block selects the bus speed, and the gains of a capture feed the next scan. Initialisation
// must therefore detect the coating before it downloads.
constexpr const char kTag[] = "corvane-ic5702";

// Clock for firmware download, firmware read-back and flash reads. Navigation frames and bad-point
// test images have their own clocks below; afterwards the bus goes back to the speed kept in the
// state.
constexpr uint32_t kFwSpeed = 4000000;
constexpr uint32_t kNavSpeed = 5000000;
constexpr uint32_t kTestSpeed = 2000000;
// Byte offsets into the configuration; the two chips take their sensitivity from different words.
constexpr size_t kCfgSensitivity5702 = 347;
constexpr size_t kCfgSensitivity5705 = 351;
constexpr size_t kCfgIntMode = 66;

// ---- 5702 framing: every frame carries the complement of its command byte,
// every write a CRC-8 over the bytes before it.
int f_cmd_read(uint8_t* f, uint8_t cmd) {
  // Command 0x40, for instance, goes out as 40 BF.
  f[0] = cmd;
  f[1] = uint8_t(~cmd);
  return 2;
}
// The CRC covers the three bytes in front of it, so it has to be computed after they are filled
// in.
int f_cmd_write(uint8_t* f, uint8_t cmd, uint8_t arg) {
  f[0] = cmd;
  f[1] = uint8_t(~cmd);
  f[2] = arg;
  f[3] = vx_crc_8(f, 3, 0);
  return 4;
}
// The bytes equal those of f_cmd_read on this chip; the framing record has a slot for each because
// a family may frame them differently.
int f_short_cmd(uint8_t* f, uint8_t cmd) {
  f[0] = cmd;
  f[1] = uint8_t(~cmd);
  return 2;
}
// The address goes high byte first, followed by a zero byte before the data: register 0x28E3 is
// read with 60 9F 28 E3 00.
int f_reg_read(uint8_t* f, uint16_t a) {
  f[0] = 0x60;
  f[1] = 0x9F;
  f[2] = uint8_t(a >> 8);
  f[3] = uint8_t(a);
  f[4] = 0x00;
  return 5;
}
// One data byte per frame, with the CRC over the five bytes before it.
int f_reg_write(uint8_t* f, uint16_t a, uint8_t v) {
  f[0] = 0x50;
  f[1] = 0xAF;
  f[2] = uint8_t(a >> 8);
  f[3] = uint8_t(a);
  f[4] = v;
  f[5] = vx_crc_8(f, 5, 0);
  return 6;
}
// Carries no address or offset: each chunk of an image or navigation frame is fetched with this
// same header, so chunks must be read in order.
int f_frame_read(uint8_t* f) {
  f[0] = 0x09;
  f[1] = 0xF6;
  f[2] = 0x00;
  return 3;
}

// The entries are positional and must follow the field order of ic57_framing.
constexpr ic57_framing k5702_framing = {f_cmd_read,  f_cmd_write, f_short_cmd,
                                        f_reg_read,  f_reg_write, f_frame_read};

// The mask arguments match the interrupt word read by query_device_status: 0x3A takes its high
// byte (0x40 for image ready 0x4000, 0x04 for finger left 0x0400) and 0x3B its low byte (0x08 for
// touched 0x0008). wait_touch therefore needs both commands.
int send_mask_5702(ic57_mask m) {
  switch (m) {
    case ic57_mask::image: return ic_5702_send_int_mask_cmd(0x3A, 0x40);
    case ic57_mask::leave: return ic_5702_send_int_mask_cmd(0x3A, 0x04);
    case ic57_mask::none: return ic_5702_send_int_mask_cmd(0x3A, 0x00);
    case ic57_mask::touch: return ic_5702_send_int_mask_cmd(0x3B, 0x08);
    case ic57_mask::wait_touch: {
      const int r = ic_5702_send_int_mask_cmd(0x3B, 0x08);
      return r ? r : ic_5702_send_int_mask_cmd(0x3A, 0x40);
    }
  }
  return VX_ERROR_INVALID;
}

// Declared ahead because the family record below needs its address, while its body uses that
// record.
int finger_state_mode_5702(void);

// Chosen by the device id at the time of the call. Without a device, with an unknown id or with a
// selection above 2 the result is null, which callers must check.
const ic57_fw_image* image_5702(uint32_t sel) {
  const uint16_t id = g_device ? g_device->device_id : 0;
  if (id == 0x5702)
    return sel == 0 ? &fw_struct_CV5702_Coating
           : sel == 1 ? &fw_struct_CV5702_Lens
           : sel == 2 ? &fw_struct_Nav_CV5702
                      : nullptr;
  if (id == 0x5705)
    return sel == 0 ? &fw_struct_CV5705_Coating
           : sel == 1 ? &fw_struct_CV5705_Lens
           : sel == 2 ? &fw_struct_Nav_CV5705
                      : nullptr;
  VX_LOGE(kTag, "unknow device id: 0x%x", unsigned(id));
  return nullptr;
}

// Fastest first; set_speed_from_image picks the entry from the conf block of the firmware image.
constexpr uint32_t kLadder5702[4] = {6000000, 5200000, 3000000, 1000000};

void fill_initial(ic57_state* s, const uint32_t ladder[4]) {
  memset(s, 0, sizeof *s);
  // The bus speed until the first normal firmware download replaces it.
  s->m_spi_speed = 2000000;
  s->m_speed_check = 5;
  // Coated is assumed until ic_5702_init finds calibration data in the flash.
  s->m_bIsCoating = 1;
  s->m_nav_row = 48;
  s->m_nav_col = 48;
  memcpy(s->spi_speed, ladder, sizeof s->spi_speed);
}

// A read of `n` bytes from `address` in pieces of at most `piece` bytes.
int read_pieces(const ic57_family& F, uint16_t address, uint8_t* buf, uint32_t n, int32_t piece) {
  // A packet size smaller than the header would give no room at all; the read then goes out in one
  // piece instead of looping without progress.
  if (piece <= 0) piece = int32_t(n);
  for (uint32_t off = 0; off < n;) {
    const uint32_t len = n - off < uint32_t(piece) ? n - off : uint32_t(piece);
    // Each piece is addressed separately, unlike image chunks. Reading 2043 bytes with a packet of
    // 0x800 less 5 takes a single piece of 2043.
    const int r = ic57::read_buffer(F, uint16_t(address + off), buf + off, len);
    if (r < 0) return r;
    off += len;
  }
  return 0;
}

}  // namespace

// ---- images and tables ----------------------------------------------------
constexpr ic57_fw_image kCoating5702 =
    ic57::make_image(0x57020, 0x0108, "CV5702", "Oct 27 2017", 72, 128, 0x10, 0x5702);
// The 0x20 and 0x10 before the chip id end up in conf byte 2 and decide the bus speed: with byte 3
// at 1, this image gives 32 and 3 MHz, the coating image 16 and 5.2 MHz.
constexpr ic57_fw_image kLens5702 =
    ic57::make_image(0x57021, 0x0108, "CV5702", "Oct 27 2017", 72, 128, 0x20, 0x5702);
// The conf block of a navigation image is not copied into the state, so its values do not affect
// the bus speed.
constexpr ic57_fw_image kNav5702 =
    ic57::make_image(0x57022, 0x0202, "5702", "Oct 27 2017", 48, 48, 0x08, 0x5702);
constexpr ic57_fw_image kCoating5705 =
    ic57::make_image(0x57050, 0x0109, "5705", "Jan 04 2018", 72, 128, 0x10, 0x5705);
constexpr ic57_fw_image kLens5705 =
    ic57::make_image(0x57051, 0x0109, "5705", "Jan 04 2018", 72, 128, 0x20, 0x5705);
constexpr ic57_fw_image kNav5705 =
    ic57::make_image(0x57052, 0x0204, "5705", "Jan 04 2018", 48, 48, 0x10, 0x5705);
const ic57_fw_image fw_struct_CV5702_Coating = kCoating5702;
const ic57_fw_image fw_struct_CV5702_Lens = kLens5702;
const ic57_fw_image fw_struct_Nav_CV5702 = kNav5702;
const ic57_fw_image fw_struct_CV5705_Coating = kCoating5705;
const ic57_fw_image fw_struct_CV5705_Lens = kLens5705;
const ic57_fw_image fw_struct_Nav_CV5705 = kNav5705;

// Written in this order by ic_5702_get_sensor_diff, which passes the length as a number of its
// own; a changed length must be changed there too. The entries all have flag 0, since this family
// has no handler for mask entries.
const ic57_reg_entry ic_5702_badpoint_list[28] = {
    {0, 0x2882, 0x35}, {0, 0x2892, 0x00}, {0, 0x2898, 0x10}, {0, 0x2161, 0x80},
    {0, 0x2163, 0x80}, {0, 0x2530, 0x5A}, {0, 0x281F, 0xFF}, {0, 0x2900, 0x0F},
    {0, 0x28A6, 0x00}, {0, 0x2880, 0x07}, {0, 0x2881, 0xFF}, {0, 0x2883, 0x15},
    {0, 0x2884, 0x00}, {0, 0x2885, 0x01}, {0, 0x2886, 0x00}, {0, 0x2887, 0x01},
    {0, 0x2890, 0x01}, {0, 0x2891, 0xFF}, {0, 0x2893, 0x00}, {0, 0x2894, 0x00},
    {0, 0x2897, 0x00}, {0, 0x28B1, 0x01}, {0, 0x2110, 0x01}, {0, 0x2132, 0x00},
    {0, 0x2101, 0x10}, {0, 0x2700, 0x04}, {0, 0x210C, 0x32}, {0, 0x2102, 0x01},
};
const ic57_reg_entry ic_5705_badpoint_list[19] = {
    {0, 0x28A6, 0x00}, {0, 0x2880, 0x47}, {0, 0x2881, 0xFF}, {0, 0x2882, 0x35},
    {0, 0x2885, 0x05}, {0, 0x2887, 0x01}, {0, 0x2890, 0x01}, {0, 0x2891, 0xFF},
    {0, 0x2897, 0x00}, {0, 0x2815, 0x01}, {0, 0x2811, 0x01}, {0, 0x2817, 0x01},
    {0, 0x2704, 0x00}, {0, 0x2530, 0x5A}, {0, 0x2110, 0x01}, {0, 0x2101, 0x08},
    {0, 0x2700, 0x03}, {0, 0x2132, 0x08}, {0, 0x2102, 0x01},
};

// The shared code reaches this object through the st pointer of k5702_family. It also holds the
// transmit buffer, so two firmware writes cannot overlap.
ic57_state m_5702;
void ic_5702_state_reset(void) { fill_initial(&m_5702, kLadder5702); }
namespace {
// Applies the defaults during static initialisation, before any driver function is called by the
// program proper.
struct InitialState {
  InitialState() { ic_5702_state_reset(); }
} g_initial_5702;
}  // namespace

// Positional, in the field order of ic57_family. The false selects the 5702 branches of the shared
// code, and the nullptr means that register lists may hold plain writes only.
const ic57_family k5702_family = {
    kTag,
    "ic_5702_",
    &m_5702,
    &k5702_framing,
    false,
    ic_5702_write_buffer,
    send_mask_5702,
    nullptr,
    ic_5702_enter_flash_rw_state,
    ic_5702_read_sensor_data,
    ic_5702_get_sensor_diff,
    finger_state_mode_5702,
    ic_5702_cfg_device,
    ic_5702_soft_reset,
    image_5702,
};

// ============================================================================
// Shared code
// ============================================================================
namespace ic57 {

uint32_t config_u32(size_t offset) { return g_config ? g_config->u32(offset) : 0; }
uint8_t config_u8(size_t offset) { return g_config ? g_config->u8(offset) : 0; }

// Any nonzero transfer result is turned into VX_ERROR_SPI_WRITE, so callers see one code whatever
// the bus reported.
int read_command_data(const ic57_family& F, uint8_t cmd, uint8_t* buf, uint32_t n) {
  uint8_t h[4];
  const int hl = F.fr->cmd_read(h, cmd);
  const int r = vx_spi_write_then_read_buf(h, hl, buf, int32_t(n));
  if (r != 0) {
    IC_LOGE(F, "%s%s(0x%02x) failed.\n", F.prefix, __func__, cmd);
    IC_LOGE_CODE(F, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

// Command replies come high byte first, 40 00 becoming 0x4000, while read_register takes the low
// byte first. *value is untouched on failure.
int read_command(const ic57_family& F, uint8_t cmd, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  const int r = read_command_data(F, cmd, b, 2);
  if (r) return r;
  *value = uint16_t(b[0] << 8 | b[1]);
  return 0;
}

// Returns the transfer's own result and logs negative ones. read_pieces treats just negative
// values as failure; read_register accepts nothing but 0.
int read_buffer(const ic57_family& F, uint16_t address, uint8_t* buf, uint32_t n) {
  uint8_t h[8];
  const int hl = F.fr->reg_read(h, address);
  const int r = vx_spi_write_then_read_buf(h, hl, buf, int32_t(n));
  if (r < 0) IC_LOGE_CODE(F, r);
  return r;
}

// The value's first byte is the register; the second is the one behind it.
int read_register(const ic57_family& F, uint16_t address, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  if (read_buffer(F, address, b, 2) != 0) {
    IC_LOGE(F, "%s%s(0x%04x, ..) failed.\n", F.prefix, __func__, address);
    IC_LOGE_CODE(F, VX_ERROR_SPI_READ);
    return VX_ERROR_SPI_READ;
  }
  *value = uint16_t(b[0] | b[1] << 8);
  return 0;
}

// The transfer overwrites its buffer with what it clocks in, so every send
// builds the frame again.
int write_register(const ic57_family& F, uint16_t address, uint16_t value) {
  int r = 0;
  // Stops at the first send that does not fail, after four at most. There is no read-back as on
  // the 5701, so success means the transfer went out. Results may be positive, which is why
  // callers test for values below 0.
  for (int i = 0; i < 4; ++i) {
    uint8_t f[8];
    // Registers are a byte wide here: just the low byte of value is sent.
    const int n = F.fr->reg_write(f, address, uint8_t(value));
    r = vx_spi_write_buf(f, n);
    if (r >= 0) break;
  }
  return r;
}

// Sent once, without the repeats of write_register; a nonzero result is a failure.
int send_cmd_data(const ic57_family& F, uint8_t cmd, uint8_t arg) {
  uint8_t f[4];
  const int n = F.fr->cmd_write(f, cmd, arg);
  const int r = vx_spi_write_buf(f, n);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

int send_command(const ic57_family& F, uint8_t cmd) {
  uint8_t f[4];
  const int n = F.fr->short_cmd(f, cmd);
  const int r = vx_spi_write_buf(f, n);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

// The argument is dropped for the 5721, whose short commands have no room for one.
int simple_cmd(const ic57_family& F, uint8_t cmd, uint8_t arg) {
  return F.f21 ? send_command(F, cmd) : send_cmd_data(F, cmd, arg);
}

int write_reglist(const ic57_family& F, uint32_t flag, uint32_t address, uint32_t value) {
  int r;
  if (flag == 0)
    r = write_register(F, uint16_t(address), uint16_t(value));
  else if (flag == 1 && F.list_mask)
    r = F.list_mask(address);
  else
    r = VX_ERROR_INTERNAL;
  if (r < 0)
    vx_log_printf(VX_LOG_LEVEL_ERROR, F.tag, "error at %s%s(%d): %swrite_reglist--R:= %04x value = %x",
                  F.prefix, __func__, __LINE__, F.prefix, unsigned(address), unsigned(value));
  return r;
}

int write_list(const ic57_family& F, const ic57_reg_entry* list, int n) {
  // Ends at the first failing entry; the entries before it stay written.
  for (int i = 0; i < n; ++i) {
    const int r = write_reglist(F, list[i].flag, list[i].address, list[i].value);
    if (r < 0) return r;
  }
  return 0;
}

int check_mcu_busy(const ic57_family& F) {
  uint8_t s[3] = {0, 0, 0};
  const int r = read_command_data(F, 0x40, s, 3);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  if (F.f21) IC_LOGD(F, "%scheck_mcu_status:%x", F.prefix, s[2]);
  // Bit 7 of the third status byte means busy. VX_ERROR_BUSY is thus told apart from a failed
  // read, whose code is passed on above.
  if (s[2] & 0x80) {
    IC_LOGI(F, "warning: mcu is busy %x", s[2]);
    return VX_ERROR_BUSY;
  }
  return 0;
}

int check_pwr_condition(const ic57_family& F) {
  uint8_t s[3] = {0, 0, 0};
  const int r = read_command_data(F, 0x40, s, 3);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  // Stricter than check_mcu_busy: bit 5 of the first status byte also counts as not ready.
  if ((s[2] & 0x80) || (s[0] & 0x20)) {
    IC_LOGI(F, "warning: pwr condition:%x-%x", s[2], s[0]);
    return VX_ERROR_BUSY;
  }
  IC_LOGD(F, "buf:%02x-%02x", s[0], s[2]);
  return 0;
}

int read_otp(const ic57_family& F, uint16_t address, uint8_t* value) {
  struct Step {
    uint16_t reg;
    uint8_t value;
  };
  int r = 0;
  // Register 0x2404 steers the access: it goes to 0, then 1, gets 5 and again 1 once the address
  // is set, and returns to 0 after the data has been read. The order of these writes is the
  // protocol.
  const Step pre[] = {{0x2405, 0x40}, {0x2404, 0x00}, {0x2404, 0x01}};
  for (const Step& s : pre)
    if ((r = write_register(F, s.reg, s.value)) < 0) goto fail;
  vx_util_msleep(1);
  {
    // The braces end the scope of the array before the fail label; a goto may not jump forward
    // past an initialised variable that is still in scope.
    const Step addr[] = {{0x2400, uint8_t(address >> 8)},
                         {0x2401, uint8_t(address)},
                         {0x2404, 0x05},
                         {0x2404, 0x01}};
    for (const Step& s : addr)
      if ((r = write_register(F, s.reg, s.value)) < 0) goto fail;
  }
  {
    uint16_t v = 0;
    if ((r = read_register(F, 0x2403, &v)) < 0) goto fail;
    *value = uint8_t(v);
  }
  // Reached on success only: a failure in an earlier step leaves 0x2404 as that step left it.
  if ((r = write_register(F, 0x2404, 0x00)) < 0) goto fail;
  return 0;
fail:
  IC_LOGE_CODE(F, r);
  return r;
}

int cfg_int_mode(const ic57_family& F, uint32_t mode) {
  // The chip takes the inverse of the configuration word: 0 sends 1, anything else sends 0.
  const int r = send_cmd_data(F, 0x16, mode ? 0 : 1);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

// A failed read of the current mode sends back the byte of the configured
// mode, so nothing stale goes to the chip.
int recfg_int_mode(const ic57_family& F) {
  const uint32_t configured = config_u32(kCfgIntMode);
  uint8_t cur = configured ? 0 : 1;
  uint8_t b = 0;
  if (read_command_data(F, 0x17, &b, 1) == 0) cur = b;
  IC_LOGI(F, "int_mode read %d", cur);
  // The mode in effect is written back first, the configured one after it. If the first write
  // fails, the second is not tried.
  int r = send_cmd_data(F, 0x16, cur);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  r = cfg_int_mode(F, configured);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

int idle_mode(const ic57_family& F) { return simple_cmd(F, 0x08, 0); }
int wakeup(const ic57_family& F) { return simple_cmd(F, 0x0C, 1); }
int enter_low_power(const ic57_family& F) { return simple_cmd(F, 0x0D, 0); }

// Idle comes before wake-up, with 1 ms for the chip to settle after each. Mode changes, firmware
// downloads and clear_interrupt start with this.
int wake_up_device(const ic57_family& F) {
  int r = idle_mode(F);
  if (r) return r;
  vx_util_msleep(1);
  r = wakeup(F);
  if (r) return r;
  vx_util_msleep(1);
  return 0;
}

int clear_int(const ic57_family& F) {
  // Three registers take a 1 and 0x280E a 0. The mode sequences that wait for an interrupt run
  // this before they set a mask and request the mode.
  const uint16_t regs[4][2] = {{0x2874, 1}, {0x2904, 1}, {0x2505, 1}, {0x280E, 0}};
  for (const auto& w : regs) {
    const int r = write_register(F, w[0], w[1]);
    if (r < 0) {
      IC_LOGE_CODE(F, r);
      return r;
    }
  }
  return 0;
}

// The registers are written with the chip awake, and it goes back to low power afterwards. A
// failing step skips the rest, including the return to low power.
int clear_interrupt(const ic57_family& F) {
  int r = wake_up_device(F);
  if (!r) r = clear_int(F);
  if (!r) r = enter_low_power(F);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

int arm(const ic57_family& F) { return write_register(F, 0x2810, 1); }

// The mode code goes in before 0x2B04 is set to 1, and is not followed by that write if it fails.
// The check functions later compare register 0x28E3 with the same code.
int request_mode(const ic57_family& F, uint8_t code) {
  int r = write_register(F, 0x2B03, code);
  if (r >= 0) r = write_register(F, 0x2B04, 1);
  return r < 0 ? r : 0;
}

// Command 0x26 is pulsed to 1 and back to 0 before 0x22 is set. This has to precede the first
// image chunk, as the CRC read afterwards is compared with one computed over the whole frame.
int open_image_crc(const ic57_family& F) {
  int r = send_cmd_data(F, 0x26, 1);
  if (!r) r = send_cmd_data(F, 0x26, 0);
  if (!r) r = send_cmd_data(F, 0x22, 1);
  if (r) IC_LOGE_CODE(F, r);
  return r;
}

// AGC bytes 0, 2 and 4 from the packed gains, 8, 10 and 12 from their own
// registers; every read is checked.  The record is kept for the next scan.
int read_agc(const ic57_family& F, vx_sensor_data_t* rec) {
  memset(rec->agc, 0, VX_AGC_SIZE);
  uint16_t v = 0;
  int r = read_register(F, 0x2882, &v);
  if (r < 0) return r;
  // A packed value of 0x35 splits into 3, 1 and 1; set_image_agc joins the same fields again.
  rec->agc[0] = uint8_t((v >> 4) & 0x0F);
  rec->agc[2] = uint8_t((v >> 2) & 0x03);
  rec->agc[4] = uint8_t(v & 0x03);
  const uint16_t regs[3] = {0x2161, 0x2163, 0x2892};
  const int bytes[3] = {8, 10, 12};
  for (int i = 0; i < 3; ++i) {
    r = read_register(F, regs[i], &v);
    if (r < 0) return r;
    rec->agc[bytes[i]] = uint8_t(v);
  }
  // Copied after all reads succeeded, so an incomplete set never replaces the gains kept from
  // before.
  memcpy(F.st->m_private_agc, rec->agc, VX_AGC_SIZE);
  return 0;
}

// Shared by the capture functions of the families. Besides checking, it may change the record: see
// used_count below.
int check_capture_args(const ic57_family& F, vx_sensor_data_t* rec, int index) {
  if (!rec) {
    IC_LOGE(F, "raw_data is NULL.");
    return VX_ERROR_INVALID;
  }
  // max_count is read as a signed byte, so 128 and above turn negative and refuse every index.
  if (index < 0 || index >= int(int8_t(rec->max_count))) {
    IC_LOGE(F, "index(%d) >= raw_data->max_count(%d)", index, int(int8_t(rec->max_count)));
    return VX_ERROR_INVALID;
  }
  // A record of another geometry has no room for this chip's frame.
  if (!g_device || rec->cols != g_device->cols || rec->rows != g_device->rows) {
    IC_LOGE(F, "raw_data is %ux%u, the sensor %ux%u", unsigned(rec->cols), unsigned(rec->rows),
            g_device ? unsigned(g_device->cols) : 0u, g_device ? unsigned(g_device->rows) : 0u);
    return VX_ERROR_INVALID;
  }
  if (index != rec->used_count) {
    if (index != 0)
      IC_LOGI(F, "Warning: index(%d) != raw_data->used_count(%d). There may be a mistake!", index,
              rec->used_count);
    // The index becomes the new end of the record, and frames behind it no longer count. Index 0
    // is a normal restart and is not logged.
    rec->used_count = uint8_t(index);
  }
  return 0;
}

// ---- firmware ----------------------------------------------------------------
int check_firmware(const ic57_family& F, uint32_t selection, const uint8_t* buf) {
  // Returns 0 for a match, 1 for a difference and -1 if there is no image to compare with. buf
  // must hold at least 2016 bytes, since that many are compared; the shorter of the read-backs,
  // 2043 bytes, covers them.
  if (selection > 2) return -1;
  const ic57_fw_image* img = F.image(selection);
  if (!img) return -1;
  return memcmp(buf, img->bytes, 2016) != 0 ? 1 : 0;
}

void set_speed_from_image(const ic57_family& F) {
  ic57_state& s = *F.st;
  // Runs once after ic_5702_init clears the flag. Later downloads keep the current speed, which
  // lower_spi_speed may have reduced in the meantime.
  if (!s.m_bInitDownloadFw) {
    const unsigned prod = unsigned(s.m_fw_conf_info[2]) * s.m_fw_conf_info[3];
    // Conf bytes 2 and 3 are multiplied: 0x10 times 1 gives 16, index 1 and 5.2 MHz on the 5702. A
    // product that is not 8, 16 or 32 takes the slowest entry.
    const int idx = prod == 8 ? 0 : prod == 16 ? 1 : prod == 32 ? 2 : 3;
    s.m_spi_speed = s.spi_speed[idx];
    // Makes the next five captures look at the chip's error word, to find out whether the new
    // speed holds.
    s.m_speed_check = 5;
    s.m_bInitDownloadFw = 1;
  }
  vx_spi_config_speed(s.m_spi_speed);
}

// Writes the image, reads it back and compares, up to three times. Mode 1 takes the navigation
// image; otherwise the coating found at initialisation decides between selections 0 and 1. The
// choice is kept in m_fw_sel for later comparisons.
int download_firmware(const ic57_family& F, uint32_t mode) {
  ic57_state& s = *F.st;
  IC_LOGD(F, "'%s' enter, fw_mode = %d", "download_firmware", int(mode));
  int r = wake_up_device(F);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  if (mode == 1) {
    s.m_fw_sel = 2;
    IC_LOGI(F, "the type of IC is Support navigation function");
  } else if (s.m_bIsCoating == 0) {
    s.m_fw_sel = 1;
    IC_LOGI(F, "%s:lens", F.f21 ? "5721" : "5702");
  } else {
    s.m_fw_sel = 0;
    IC_LOGI(F, "%s:coating", F.f21 ? "5721" : "5702");
  }
  const ic57_fw_image* img = F.image(s.m_fw_sel);
  if (!img) return VX_ERROR_INTERNAL;

  // The 5702 writes 2044 code bytes behind a 4-byte header and reads back
  // 2043 behind a 5-byte one; the 5721's headers are a byte shorter.
  const int32_t whdr = F.f21 ? 3 : 4;
  const int32_t rhdr = F.f21 ? 4 : 5;
  const uint32_t wlen = F.f21 ? 2045 : 2044;
  const uint32_t rlen = F.f21 ? 2044 : 2043;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    vx_spi_config_speed(kFwSpeed);
    // With the packet of 0x800 set by ic_5702_init, the 5702 gets 2048 - 4 = 2044 bytes, exactly
    // the whole code in one write.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_WRITE]) - whdr;
    if (piece <= 0) piece = int32_t(wlen);
    for (uint32_t off = 0; off < wlen;) {
      const uint32_t len = wlen - off < uint32_t(piece) ? wlen - off : uint32_t(piece);
      r = F.write_buffer(uint16_t(off), img->bytes + off, len);
      if (r < 0) {
        IC_LOGE(F, "write error errCount = %d\n", attempt);
        // Leaves the write loop, not the attempt: the read-back below still runs, and the
        // comparison decides.
        break;
      }
      off += len;
    }
    uint8_t probe = 0;
    read_buffer(F, 0x1000, &probe, 1);
    if (F.f21)
      IC_LOGD(F, "config read start...");
    else
      IC_LOGI(F, "config read start...");
    uint8_t back[IC57_FW_CODE_SIZE];
    // Cleared so that bytes a failed read did not deliver compare as zeros and not as leftovers of
    // the stack.
    memset(back, 0, sizeof back);
    r = read_pieces(F, 0, back, rlen, int32_t(g_stpacksize[VX_STPACK_WRITE]) - rhdr);
    if (r < 0) IC_LOGE(F, "read error errCount = %d\n", attempt);
    IC_LOGI(F, "config: copy info data:");
    // The two blocks are copied from the image in memory, not from the chip. A navigation image
    // leaves those of the normal firmware in place.
    if (s.m_fw_sel < 2) {
      memcpy(s.m_fw_version_info, img->bytes + IC57_FW_VERSION_OFFSET, IC57_FW_VERSION_SIZE);
      memcpy(s.m_fw_conf_info, img->bytes + IC57_FW_CONF_OFFSET, IC57_FW_CONF_SIZE);
    }
    IC_LOGI(F, "config: check if ok");
    // Needs the conf block copied just above, so it cannot move in front of it.
    if (s.m_fw_sel < 2) set_speed_from_image(F);
    if (check_firmware(F, s.m_fw_sel, back) == 0) return clear_int(F);
    // After a mismatch the chip is reset and given 3 ms before the image is written again; a reset
    // that fails ends the download.
    r = F.soft_reset();
    if (r) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    vx_util_msleep(3);
  }
  IC_LOGE(F, "config: error");
  return VX_ERROR_INTERNAL;
}

// If the wanted mode is already recorded, the code is read back and downloaded again only when it
// differs. Another mode goes straight to the download.
int compare_code_conf(const ic57_family& F, uint32_t mode) {
  ic57_state& s = *F.st;
  int r;
  if (s.m_fw_mode == mode) {
    vx_spi_config_speed(kFwSpeed);
    uint8_t back[IC57_FW_CODE_SIZE];
    memset(back, 0, sizeof back);
    r = read_pieces(F, 0, back, IC57_FW_CODE_SIZE,
                    int32_t(g_stpacksize[VX_STPACK_WRITE]) - (F.f21 ? 4 : 5));
    if (r < 0) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    if (check_firmware(F, s.m_fw_sel, back) == 0) {
      // The comparison ran at the firmware clock, so the kept speed is restored before other
      // traffic.
      vx_spi_config_speed(s.m_spi_speed);
      r = 0;
    } else {
      if (F.f21)
        IC_LOGE(F, "compare failed");
      else
        IC_LOGE(F, "err: compare failed");
      r = download_firmware(F, mode);
      if (!F.f21) F.soft_reset();
    }
  } else {
    r = download_firmware(F, mode);
    F.soft_reset();
  }
  s.m_fw_mode = mode;
  // Interrupt flags are cleared whether or not a download took place. A failure here replaces the
  // result above, so the caller tries again.
  const int c = clear_int(F);
  if (c) {
    IC_LOGE_CODE(F, c);
    r = c;
  }
  return r;
}

// ---- initialisation helpers -------------------------------------------------
int detect_flash_data(const ic57_family& F) {
  int r = F.enter_flash_rw_state();
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  // Command 0x0B with a 24-bit address of 0 and a trailing zero byte, followed by two bytes of
  // data.
  uint8_t h[5] = {0x0B, 0, 0, 0, 0};
  uint8_t k[2] = {0, 0};
  r = vx_spi_write_then_read_buf(h, 5, k, 2);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  int result = 0;
  // Either byte is enough: 0xF0 in the first or 0x5A in the second counts as calibration data.
  // ic_5702_init takes a negative result as a coated sensor.
  if (!(k[0] == 0xF0 || k[1] == 0x5A)) {
    IC_LOGE(F, "%s IC has no calibrate data....K[0-1]:%02X %02X", F.f21 ? "5721" : "5702", k[0],
            k[1]);
    if (!F.f21) vx_util_msleep(20);
    result = VX_ERROR_INTERNAL;
  }
  // Run for both outcomes, since the chip is still in the flash access state. Interrupt flags are
  // cleared after it, and a failure there overrides the result.
  F.soft_reset();
  vx_util_msleep(5);
  r = clear_int(F);
  if (r) result = r;
  return result;
}

// OTP bytes 0x1D and 0x1E form the id, high byte first: 0x12 and 0x34 give 0x1234. The low four
// bits of byte 0x10 are a version that is just logged. If any read fails, the id is 0.
int get_otp_id(const ic57_family& F, uint16_t* id) {
  uint8_t ver = 0, hi = 0, lo = 0;
  int r = read_otp(F, 0x10, &ver);
  if (!r) {
    IC_LOGI(F, "%s sensor version:%d", F.f21 ? "5721" : "5702", ver & 0x0F);
    r = read_otp(F, 0x1D, &hi);
  }
  if (!r) r = read_otp(F, 0x1E, &lo);
  if (r) {
    IC_LOGE_CODE(F, r);
    *id = 0;
    return r;
  }
  *id = uint16_t(hi << 8 | lo);
  IC_LOGI(F, "cv-id: %x", *id);
  return 0;
}

int check_if_trim(const ic57_family& F) {
  uint16_t v = 0;
  int r = read_register(F, 0x2406, &v);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  IC_LOGI(F, "check otp:%04x", v & 0xFF);
  // With bit 6 set the chip has loaded its own trim values and nothing is written. Otherwise the
  // family's defaults go to five registers, which must line up with the tables by position.
  if (v & 0x40) {
    IC_LOGI(F, "OTP load data is ok");
    return 0;
  }
  const uint8_t v5702[5] = {0x60, 7, 0x10, 0x3F, 3};
  const uint8_t v5721[5] = {0x20, 8, 0x10, 0x35, 3};
  const uint16_t regs[5] = {0x28A0, 0x28A3, 0x28A4, 0x28A7, 0x28A8};
  for (int i = 0; i < 5; ++i) {
    r = write_register(F, regs[i], F.f21 ? v5721[i] : v5702[i]);
    if (r < 0) {
      IC_LOGE_CODE(F, r);
      return r;
    }
  }
  return 0;
}

// ---- modes -----------------------------------------------------------------------
int check_ntx_status(const ic57_family& F, uint8_t code) {
  if (F.f21) IC_LOGI(F, "ntx_check:%x", code);
  vx_util_msleep(10);
  // 22 polls for the 5702 and 32 for the 5721, 1 ms apart after the first 10 ms.
  const int passes = F.f21 ? 32 : 22;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass) vx_util_msleep(1);
    uint8_t s[3] = {0, 0, 0};
    if (read_command_data(F, 0x40, s, 3) == 0) {
      IC_LOGI(F, "%scheck_ntx_run:%x", F.prefix, s[2]);
      // A status byte of all zeros or all ones ends the wait at once, without the soft reset that
      // follows a timeout.
      if (s[2] == 0x00 || s[2] == 0xFF) {
        IC_LOGE(F, "spi maybe error");
        return VX_ERROR_INTERNAL;
      }
      if (s[2] & 0x02) {
        IC_LOGD(F, "%s ntx_run", F.f21 ? "ic_5721" : "ic_5702");
        return 0;
      }
      IC_LOGI(F, "warning: ntx is idle %x", s[2]);
    } else {
      IC_LOGE(F, "read mcu status failed");
    }
    uint16_t irq = 0;
    // The mode may already have done its work: a pending image (0x4000) or touch (0x0008)
    // interrupt counts as proof that it ran.
    if (read_command(F, 0x11, &irq) == 0) {
      if (irq & 0x4000) {
        IC_LOGD(F, "image int");
        return 0;
      }
      if (irq & 0x0008) {
        IC_LOGD(F, "touch int");
        return 0;
      }
    }
    if (check_mcu_busy(F) == 0) {
      uint16_t m = 0;
      const int r = read_register(F, 0x28E3, &m);
      if (r) {
        IC_LOGE_CODE(F, r);
        return r;
      }
      // The last way to succeed: the chip is not busy and reports the requested code in register
      // 0x28E3.
      if (uint8_t(m) == code) {
        IC_LOGD(F, "%s ic mode = %02x", "check_ntx_status", code);
        return 0;
      }
    }
  }
  vx_util_msleep(5);
  // A timeout resets the chip, so the next try of run_sequence starts from a known point.
  F.soft_reset();
  vx_util_msleep(5);
  return VX_ERROR_BUSY;
}

int check_mcu_status(const ic57_family& F, uint8_t code) {
  if (F.f21)
    IC_LOGI(F, "mcu_check:%x", code);
  else
    IC_LOGI(F, "ic_5702_check_mcu_status:%x", code);
  // Twelve passes of 5 ms each. A busy chip or a failed status read uses up a pass, while a failed
  // register read ends the wait. Unlike check_ntx_status, pending interrupts are not accepted as
  // success.
  for (int pass = 0; pass < 12; ++pass) {
    vx_util_msleep(5);
    if (check_mcu_busy(F) != 0) continue;
    uint16_t m = 0;
    const int r = read_register(F, 0x28E3, &m);
    if (r) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    if (uint8_t(m) == code) return 0;
  }
  vx_util_msleep(5);
  F.soft_reset();
  vx_util_msleep(5);
  return VX_ERROR_BUSY;
}

namespace {

int set_image_agc(const ic57_family& F) {
  const uint8_t* a = F.st->m_private_agc;
  // The reverse of read_agc: gains 3, 1 and 1 are packed into 0x35. The masks keep an oversized
  // value from spilling into its neighbour.
  const uint8_t g = uint8_t((a[0] & 0x0F) << 4 | (a[2] & 0x03) << 2 | (a[4] & 0x03));
  int r = write_register(F, 0x2882, g);
  if (r >= 0) r = write_register(F, 0x2161, a[8]);
  if (r >= 0) r = write_register(F, 0x2163, a[10]);
  if (r >= 0) r = write_register(F, 0x2892, a[12]);
  if (r < 0) return r;
  IC_LOGD(F, "%s %04x-%02x-%02x-%02x", "set_image_agc", g, a[8], a[10], a[12]);
  return 0;
}

// One try of a mode's sequence; stops at its first failing step.
int run_sequence(const ic57_family& F, int mode) {
  int r = 0;
// A step fails on negative results only. The jump ends the whole sequence, and config_device_mode
// then starts it again from the beginning.
#define STEP(x)                 \
  do {                          \
    r = (x);                    \
    if (r < 0) goto fail;       \
  } while (0)
  switch (mode) {
    case VX_DEVICE_MODE_IDLE:
      IC_LOGI(F, "enter IDLE mode.");
      STEP(idle_mode(F));
      break;
    // The waiting modes share one pattern: clear old interrupts, set the mask, arm, configure the
    // device, request the mode and confirm it. The code passed to the check must equal the one
    // requested.
    case VX_DEVICE_MODE_WAIT_AND_SCAN:
      IC_LOGI(F, "enter WAIT_AND_SCAN mode.");
      STEP(clear_int(F));
      STEP(F.send_mask(ic57_mask::image));
      STEP(arm(F));
      STEP(F.cfg_device());
      STEP(request_mode(F, 0x12));
      STEP(check_ntx_status(F, 0x12));
      break;
    case VX_DEVICE_MODE_WAIT_TOUCH:
      IC_LOGI(F, "enter WAIT_TOUCH mode.");
      STEP(clear_int(F));
      STEP(F.send_mask(ic57_mask::wait_touch));
      STEP(arm(F));
      STEP(F.cfg_device());
      STEP(request_mode(F, 0x16));
      STEP(check_mcu_status(F, 0x16));
      break;
    case VX_DEVICE_MODE_WAIT_LEAVE:
      IC_LOGI(F, "enter WAIT_LEAVE mode.");
      STEP(clear_int(F));
      STEP(arm(F));
      STEP(F.cfg_device());
      STEP(F.send_mask(ic57_mask::leave));
      STEP(request_mode(F, 0x18));
      STEP(check_ntx_status(F, 0x18));
      break;
    case VX_DEVICE_MODE_CHECK_FINGER:
      IC_LOGI(F, "enter CHECK_FINGER mode.");
      // The 5702 sends nothing here; its finger check is started by get_finger_status, which calls
      // finger_state_mode itself.
      if (F.f21) STEP(F.finger_state_mode());
      break;
    case VX_DEVICE_MODE_SCAN:
    case VX_DEVICE_MODE_FAST_SCAN:
      if (F.f21)
        IC_LOGI(F, "enter VX_DEVICE_MODE_SCAN or VX_DEVICE_MODE_FAST_SCAN mode.");
      else
        IC_LOGI(F, "enter VX_DEVICE_MODE_SCAN mode.");
      if (g_device) ++g_device->reset_count;
      STEP(clear_int(F));
      // The gains of the last capture go in before the scan is requested. There is no cfg_device
      // step here, unlike in the waiting modes.
      STEP(set_image_agc(F));
      STEP(F.send_mask(ic57_mask::image));
      STEP(arm(F));
      STEP(request_mode(F, 0x2E));
      STEP(check_ntx_status(F, 0x2E));
      break;
    case VX_DEVICE_MODE_NAVIGATION:
      IC_LOGI(F, "enter NAVIGATION mode");
      STEP(clear_int(F));
      STEP(arm(F));
      STEP(F.cfg_device());
      STEP(F.send_mask(ic57_mask::image));
      STEP(request_mode(F, 0x1A));
      STEP(check_ntx_status(F, 0x1A));
      break;
    case VX_DEVICE_MODE_EXIT:
      IC_LOGI(F, "enter DEVICE_EXIT mode.");
      STEP(F.soft_reset());
      break;
    // An unknown mode sends nothing and counts as success.
    default:
      break;
  }
#undef STEP
  return 0;
fail:
  IC_LOGE(F, "%s: %d", name_of_device_mode(uint32_t(mode)), r);
  return r;
}

}  // namespace

// Order matters: the chip must be awake for the firmware check, and firmware and trim must be in
// place before the sequence runs. Low power comes last, and device_mode is recorded only after all
// of it succeeded.
int config_device_mode(const ic57_family& F, int mode) {
  IC_LOGD(F, "'%s' enter. mode is %s", "config_device_mode", name_of_device_mode(uint32_t(mode)));
  int r = wake_up_device(F);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  // IDLE, SCAN and EXIT skip the firmware comparison, which would otherwise read the whole code
  // back. FAST_SCAN does not skip it.
  if (mode != VX_DEVICE_MODE_IDLE && mode != VX_DEVICE_MODE_SCAN && mode != VX_DEVICE_MODE_EXIT) {
    const uint32_t fw = mode == VX_DEVICE_MODE_NAVIGATION ? 1 : 0;
    // Up to four tries; each may reload the firmware.
    int tries = 0;
    while (tries < 4 && (r = compare_code_conf(F, fw)) != 0) ++tries;
    if (r != 0) {
      IC_LOGE_CODE(F, VX_ERROR_NO_DEVICE);
      return VX_ERROR_NO_DEVICE;
    }
  }
  r = check_if_trim(F);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  // Again up to four tries, each running the full sequence. The last error is replaced by
  // VX_ERROR_NO_DEVICE.
  int tries = 0;
  while (tries < 4 && (r = run_sequence(F, mode)) != 0) ++tries;
  if (r != 0) {
    IC_LOGE_CODE(F, VX_ERROR_NO_DEVICE);
    return VX_ERROR_NO_DEVICE;
  }
  r = enter_low_power(F);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  if (g_device) g_device->device_mode = uint16_t(mode);
  return 0;
}

int query_device_status(const ic57_family& F, uint32_t* state) {
  uint16_t w = 0;
  const int r = read_command(F, 0x11, &w);
  if (!F.f21) IC_LOGD(F, "int:0x%04x", w);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  // Tested after the read, so the interrupt word is fetched even when the caller passes null. On a
  // failed read *state is not written.
  if (!state) return VX_ERROR_NULL_POINTER;
  if (w == 0x0020) {
    *state = VX_DEVICE_STAT_RESET;
    return 0;
  }
  // The reset code above must match the whole word; here other bits are masked off first. 0x4020
  // still gives IMAGE_READY because 0x0020 is not in the mask, while 0x4008 holds two events and
  // gives UNDEF.
  switch (w & 0x76C8) {
    case 0x0400: *state = VX_DEVICE_STAT_FINGER_LEFT; break;
    case 0x4000: *state = VX_DEVICE_STAT_IMAGE_READY; break;
    case 0x0008: *state = VX_DEVICE_STAT_FINGER_TOUCHED; break;
    default: *state = VX_DEVICE_STAT_UNDEF; break;
  }
  return 0;
}

int get_finger_status(const ic57_family& F, int kind, uint8_t* status) {
  if (!status) return VX_ERROR_NULL_POINTER;
  // Kind 0 makes no measurement: it waits up to ten times 5 ms for the power condition and then
  // judges by the mode register. On an error *status is left as it was.
  if (kind == 0) {
    int r = 0;
    for (int i = 0; i < 10; ++i) {
      vx_util_msleep(5);
      r = check_pwr_condition(F);
      if (r == 0) break;
    }
    if (r) return r;
    uint16_t m = 0;
    r = read_register(F, 0x28E3, &m);
    if (r) return r;
    IC_LOGI(F, "%s: dummy:%02x", "get_finger_status", m & 0xFF);
    // A value below 9 is reported as 2, leave, and 9 or above as 1, touch.
    if ((m & 0xFF) < 9) {
      *status = 2;
      IC_LOGI(F, "finger leave");
    } else {
      *status = 1;
      IC_LOGI(F, "finger touch");
    }
    return 0;
  }
  const uint16_t id = g_device ? g_device->device_id : 0;
  if (id != 0x5702 && id != 0x5705 && id != 0x5721) {
    IC_LOGE(F, "unknow device id: 0x%x", unsigned(id));
    return VX_ERROR_INTERNAL;
  }
  // A measurement that decides nothing reports 0, never an earlier answer.
  *status = 0;
  for (int pass = 0; pass < 20; ++pass) {
    // The wait before the result is read grows with each pass, from 5 ms to 24 ms.
    const uint32_t d = 5 + uint32_t(pass);
    int r = 0;
    if (F.f21) {
      // The scan time of the measurement: a reset with its own 0x2503 value.
      r = simple_cmd(F, 0x05, 0);
      if (!r && g_device) ++g_device->reset_count;
      if (!r) r = write_register(F, 0x250E, 0);
      if (!r) r = write_register(F, 0x2503, 2);
      if (!r) r = write_register(F, 0x2874, 1);
      if (r) {
        IC_LOGE_CODE(F, r);
        return r;
      }
    }
    // The measurement is set up anew in each pass, and the first failing step ends the call.
    if ((r = F.cfg_device()) != 0 || (r = check_if_trim(F)) != 0 ||
        (r = F.finger_state_mode()) != 0) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    vx_util_msleep(d);
    uint16_t v = 0;
    r = read_register(F, 0x2506, &v);
    if (r) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    IC_LOGI(F, "%s: reg:%04x", "get_finger_status", v);
    // Bit 0 alone means the finger is gone; together with a second bit, 0x02 or on the 5705 0x08,
    // it means touch. On a 5702 a value of 1 gives status 2 and 3 gives status 1, while 0 or 2
    // leads to another pass.
    const unsigned bits = id == 0x5705 ? (v & 0x09) : (v & 0x03);
    const unsigned touch = id == 0x5705 ? 9 : 3;
    if (bits == 1) {
      *status = 2;
      return 0;
    }
    if (bits == touch) {
      *status = 1;
      return 0;
    }
    IC_LOGI(F, "finger error");
  }
  return 0;
}

// Collects frames until the record is full or no further one arrives. The chip must already be in
// navigation mode, as nothing here starts it. rec->count holds the frames read even when an error
// is returned.
int get_nav_data(const ic57_family& F, vx_nav_data_t* rec) {
  if (!rec) return VX_ERROR_INVALID;
  ic57_state& s = *F.st;
  // The frames are 48 x 48 bytes; a record of another shape has no room for them.
  if (rec->cols != s.m_nav_col || rec->rows != s.m_nav_row) {
    IC_LOGE(F, "nav_data is %ux%u", unsigned(rec->cols), unsigned(rec->rows));
    return VX_ERROR_INVALID;
  }
  rec->count = 0;
  if (rec->capacity == 0) return 0;
  const uint32_t size = uint32_t(s.m_nav_row) * s.m_nav_col;
  int r = wakeup(F);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  vx_spi_config_speed(kNavSpeed);
  // Interrupt signalling is masked while the frames are fetched; readiness is found by polling the
  // interrupt word instead.
  r = F.send_mask(ic57_mask::none);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  int result = 0;
  uint32_t count = 0;
  bool filled = false;
  vx_util_timing(0);
  for (;;) {
    // One of the registers clear_int writes; it is written again before each frame is read.
    r = write_register(F, 0x2904, 1);
    if (r < 0) {
      IC_LOGE(F, "%d \n", r);
      break;
    }
    uint8_t* dst = vx_nav_data_frame(rec, int(count));
    uint8_t h[4];
    const int hl = F.fr->nav_read(h);
    // With a packet of 0x4C00 and a 3-byte header there is room for 19453 bytes, so a frame of
    // 2304 goes in one transfer.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_NAV]) - hl;
    if (piece <= 0) piece = int32_t(size);
    r = 0;
    for (uint32_t off = 0; off < size && r == 0;) {
      const uint32_t len = size - off < uint32_t(piece) ? size - off : uint32_t(piece);
      // Built again for each piece because a transfer overwrites its buffer with what it clocks
      // in.
      F.fr->nav_read(h);
      r = vx_spi_write_then_read_buf(h, hl, dst + off, int32_t(len));
      off += len;
    }
    if (r) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, F.tag, "error at %sread_nav_image(%d): '%s'.", F.prefix,
                    __LINE__, vx_err_strerror(r));
      break;
    }
    IC_LOGD(F, "nav:%dms", vx_util_timing(1));
    ++count;
    // Checked before waiting, so no frame is written behind the last slot.
    if (count >= rec->capacity) {
      filled = true;
      break;
    }
    // Wait for the next frame.
    vx_util_timing(0);
    bool next = false;
    bool end = false;
    // Up to 20 polls with 1 ms between them. Running out of polls ends the sequence normally.
    for (int poll = 0; poll < 20 && !next && !end; ++poll) {
      uint32_t st = VX_DEVICE_STAT_UNDEF;
      r = query_device_status(F, &st);
      if (r) {
        IC_LOGE(F, "%d \n", r);
        // An error on the first poll is reported; on a later one the frames collected so far are
        // returned as a success.
        result = poll == 0 ? VX_ERROR_INTERNAL : 0;
        end = true;
      } else if (st == VX_DEVICE_STAT_IMAGE_READY) {
        next = true;
      } else if (st == VX_DEVICE_STAT_RESET) {
        result = VX_ERROR_INTERNAL;
        end = true;
      } else {
        vx_util_msleep(1);
      }
    }
    if (!next) break;
  }
  // A full record means the chip may still be producing frames, so it is reset. The other ways out
  // of the loop do not reset it.
  if (filled) F.soft_reset();
  vx_spi_config_speed(s.m_spi_speed);
  rec->count = uint8_t(count);
  IC_LOGI(F, "nav num:%d", int(count));
  return result;
}

// Mode 0 is idle and mode 2 the deep power-down; other modes do nothing and return 0.
int config_power_mode(const ic57_family& F, int mode) {
  if (mode == 0) return idle_mode(F);
  if (mode != 2) return 0;
  const int cond = check_pwr_condition(F);
  // Only a busy chip stops the power-down, after a reset. A failed status read lets it go on, and
  // its code is returned at the end.
  if (cond == VX_ERROR_BUSY) {
    F.soft_reset();
    return VX_ERROR_BUSY;
  }
  // Both registers are set before command 0x07, which is skipped if either write fails.
  int r = write_register(F, 0x280A, 2);
  if (r >= 0) r = write_register(F, 0x2809, 0x83);
  if (r >= 0) r = simple_cmd(F, 0x07, 0);
  if (r < 0 || r > 0) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  return cond;
}

int get_test_image(const ic57_family& F, int kind, vx_sensor_data_t* rec) {
  idle_mode(F);
  const uint16_t id = g_device ? g_device->device_id : 0;
  if (!F.f21 && id != 0x5702 && id != 0x5705) {
    IC_LOGE(F, "unknow device id: 0x%x", unsigned(id));
    return VX_ERROR_INTERNAL;
  }
  // Kinds 2 and 3 ask for two different levels, 50 and 62 on the 5705, 0 and 12 otherwise. Any
  // other kind returns 0 and leaves the record alone.
  uint8_t level;
  if (kind == 2)
    level = id == 0x5705 ? 50 : 0;
  else if (kind == 3)
    level = id == 0x5705 ? 62 : 12;
  else
    return 0;
  const int r = F.get_sensor_diff(rec, level);
  if (r < 0) IC_LOGE(F, "err:%sget_test_image", F.f21 ? "ic_5721_" : "ic5702_");
  return r;
}

int check_alive(const ic57_family& F) {
  uint16_t id = 0;
  int r = read_command(F, 0x30, &id);
  if (r) {
    IC_LOGE_CODE(F, r);
    return r;
  }
  IC_LOGD(F, "cv id:0x%x", id);
  // 0x0000 and 0xFFFF are what a silent bus yields, so neither is accepted as an id.
  if (id >= 1 && id <= 0xFFFE) return 0;
  // The chip did not answer: wait for it to come back, but report the ESD
  // event whatever the later reads give.
  for (int i = 0; i < 3; ++i) {
    vx_util_msleep(1);
    r = read_command(F, 0x30, &id);
    if (r) {
      IC_LOGE_CODE(F, r);
      return r;
    }
    if (id >= 1 && id <= 0xFFFE) return VX_ERROR_ESD;
  }
  vx_util_msleep(1);
  return VX_ERROR_ESD;
}

int init_image_agc(const ic57_family& F, const uint8_t* agc) {
  if (!agc) {
    IC_LOGE(F, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  memcpy(F.st->m_private_agc, agc, VX_AGC_SIZE);
  return 0;
}

void lower_spi_speed(const ic57_family& F) {
  ic57_state& s = *F.st;
  // Called when a capture finds bit 0x0100 in the error word. From 5.2 MHz the steps are 5.0, 4.8
  // and so on, ending at 1 MHz.
  if (s.m_spi_speed > 1000000) {
    s.m_spi_speed -= 200000;
    vx_spi_config_speed(s.m_spi_speed);
  }
}

int read_flash(const ic57_family& F, uint8_t* buf, int32_t len, int force) {
  if (!buf) {
    IC_LOGE(F, "error:data is NULL");
    return VX_ERROR_INTERNAL;
  }
  if (len < 0) {
    IC_LOGE(F, "read flash len failed %d", len);
    return VX_ERROR_INTERNAL;
  }
  if (force == 0 && g_device && g_device->self_calibrate) {
    IC_LOGI(F, "Compulsory self calibration.");
    static const char kText[] = "MUST calibration in phone.";
    // The text has 26 characters: a shorter buffer gets its beginning without a terminator, a
    // longer one is filled up with zeros.
    const size_t n = size_t(len) < sizeof kText - 1 ? size_t(len) : sizeof kText - 1;
    memset(buf, 0, size_t(len));
    memcpy(buf, kText, n);
    return 0;
  }
  // A coated sensor holds no calibration data to read, so the request is refused before any bus
  // traffic.
  if (F.st->m_bIsCoating) {
    IC_LOGI(F, "sensor is coating, don't need read kvalue");
    return VX_ERROR_INVALID;
  }
  vx_spi_config_speed(kFwSpeed);
  // A packet of 0x400 less the 5 header bytes leaves 1019 data bytes.
  int32_t piece = int32_t(g_stpacksize[VX_STPACK_FLASH_READ]) - 5;
  if (piece <= 0) piece = len ? len : 1;
  for (int32_t off = 0; off < len;) {
    const int32_t n = len - off < piece ? len - off : piece;
    // The access state is entered again for each piece, not once for the whole read.
    F.enter_flash_rw_state();
    // A 24-bit address, high byte first: the second piece, at offset 1019, is sent as 0B 00 03 FB
    // 00.
    uint8_t h[5] = {0x0B, uint8_t(uint32_t(off) >> 16), uint8_t(uint32_t(off) >> 8), uint8_t(off), 0};
    const int r = vx_spi_write_then_read_buf(h, 5, buf + off, n);
    if (r) {
      IC_LOGE_CODE(F, r);
      break;
    }
    off += n;
  }
  // Takes the chip out of the flash access state, as in detect_flash_data; the kept bus speed
  // follows.
  F.soft_reset();
  vx_spi_config_speed(F.st->m_spi_speed);
  return 0;
}

}  // namespace ic57

// ============================================================================
// The 5702 and 5705
// ============================================================================
namespace {
// Binds the record for the functions below, most of which just pass it on so that their signatures
// fit the operations table.
const ic57_family& F = k5702_family;

// Starts a finger measurement with mode code 0x14. The shared get_finger_status calls it through
// the family record and then reads the outcome from register 0x2506.
int finger_state_mode_5702(void) {
  int r = ic_5702_clear_int();
  if (!r) r = F.send_mask(ic57_mask::touch);
  if (!r) r = ic57::arm(F);
  if (!r) r = ic_5702_cfg_device();
  if (!r) r = ic57::request_mode(F, 0x14);
  if (!r) r = ic_5702_check_mcu_status(0x14);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Touch-area candidates are four little-endian words, sent in memory order.
void put_area(uint8_t area[16], uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) vx_wr_le32(area + 4 * i, w[i]);
}
uint32_t area_word(const uint8_t area[16], int i) { return vx_rd_le32(area + 4 * i); }

}  // namespace

int ic_5702_read_command_data(uint8_t cmd, uint8_t* buf, uint32_t n) {
  return ic57::read_command_data(F, cmd, buf, n);
}
int ic_5702_read_command(uint8_t cmd, uint16_t* value) { return ic57::read_command(F, cmd, value); }
int ic_5702_read_buffer(uint16_t address, uint8_t* buf, uint32_t n) {
  return ic57::read_buffer(F, address, buf, n);
}
int ic_5702_read_register(uint16_t address, uint16_t* value) {
  return ic57::read_register(F, address, value);
}
int ic_5702_write_register(uint16_t address, uint16_t value) {
  return ic57::write_register(F, address, value);
}
// Three tries on top of the four sends inside write_register, so up to twelve frames. Just a
// result of 0 ends the loop early.
int ic_5702_write_flash_reg(uint16_t address, uint16_t value) {
  int r = 0;
  for (int i = 0; i < 3; ++i)
    if ((r = ic_5702_write_register(address, value)) == 0) break;
  return r;
}
int ic_5702_send_cmd_data(uint8_t cmd, uint8_t arg) { return ic57::send_cmd_data(F, cmd, arg); }
int ic_5702_send_int_mask_cmd(uint8_t cmd, uint8_t arg) {
  uint8_t f[4];
  const int n = f_cmd_write(f, cmd, arg);
  const int r = vx_spi_write_buf(f, n);
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}
int ic_5702_send_command(uint8_t cmd) { return ic57::send_command(F, cmd); }
int ic_5702_write_reglist(uint32_t flag, uint32_t address, uint32_t value) {
  return ic57::write_reglist(F, flag, address, value);
}

int ic_5702_write_buffer(uint16_t address, const uint8_t* data, uint32_t len) {
  ic57_state& s = m_5702;
  // The 4 header bytes share the buffer with the data, so len is bounded by what is left.
  if (len > sizeof s.tx_buffer - 4) {
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    return VX_ERROR_OVERFLOW;
  }
  // Each data frame is preceded by this command. With a len of 0 it is the only thing sent.
  int r = ic_5702_send_cmd_data(0x1C, 1);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (len == 0) return 0;
  s.tx_buffer[0] = 0x55;
  s.tx_buffer[1] = 0xAA;
  s.tx_buffer[2] = uint8_t(address >> 8);
  s.tx_buffer[3] = uint8_t(address);
  // The data is copied because a transfer overwrites its buffer; sending straight from the
  // caller's memory would hit the constant firmware image. This frame has no CRC, and
  // download_firmware verifies the code by reading it back.
  memcpy(s.tx_buffer + 4, data, len);
  r = vx_spi_write_buf(s.tx_buffer, int32_t(4 + len));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5702_check_mcu_busy(void) { return ic57::check_mcu_busy(F); }
int ic_5702_check_pwr_condition(void) { return ic57::check_pwr_condition(F); }
int ic_5702_read_otp(uint16_t address, uint8_t* value) { return ic57::read_otp(F, address, value); }

int ic_5702_set_sensitivity_level(int32_t level) {
  // Levels 1 to 63 map to 8 to 70; anything outside is clamped. A missing configuration gives
  // level 0 and so 8, the same as level 1.
  const uint8_t v = level < 1 ? 8 : level > 63 ? 70 : uint8_t(level + 7);
  const int r = ic_5702_write_register(0x28B3, v);
  if (r < 0) VX_LOGE_CODE(kTag, r);
  return r < 0 ? r : 0;
}

int ic_5702_cfg_int_mode(uint32_t mode) { return ic57::cfg_int_mode(F, mode); }
int ic_5702_recfg_int_mode(void) { return ic57::recfg_int_mode(F); }
int ic_5702_idle_mode(void) { return ic57::idle_mode(F); }
int ic_5702_wakeup(void) { return ic57::wakeup(F); }
int ic_5702_enter_low_power(void) { return ic57::enter_low_power(F); }
int ic_5702_wake_up_device(void) { return ic57::wake_up_device(F); }
int ic_5702_clear_int(void) { return ic57::clear_int(F); }
int ic_5702_clear_interrupt(void) { return ic57::clear_interrupt(F); }

// The three writes go in this order and stop at the first failure. detect_flash_data and
// read_flash leave the state again through a soft reset.
int ic_5702_enter_flash_rw_state(void) {
  int r = ic_5702_write_flash_reg(0x2814, 1);
  if (!r) r = ic_5702_write_flash_reg(0x2614, 0x21);
  if (!r) r = ic_5702_write_flash_reg(0x2613, 0x82);
  return r;
}

int ic_5702_download_firmware(uint32_t mode) { return ic57::download_firmware(F, mode); }
int ic_5702_compare_code_conf(uint32_t mode) { return ic57::compare_code_conf(F, mode); }
int ic_5702_check_firmware(uint32_t selection, const uint8_t* buf) {
  return ic57::check_firmware(F, selection, buf);
}
int ic_5702_detect_flash_data(void) { return ic57::detect_flash_data(F); }
int ic_5702_get_otp_id(uint16_t* id) { return ic57::get_otp_id(F, id); }
int ic_5702_check_if_trim(void) { return ic57::check_if_trim(F); }

int ic_5702_touch_area_load(const uint8_t area[16]) {
  int r = 0;
  // The 16 bytes all go to register 0x2165, one after the other, so the chip must count them
  // itself. A failed byte therefore restarts the whole load, from the opening writes on, up to
  // four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    for (int t = 0; t < 4; ++t) {
      r = ic_5702_write_register(0x2885, 2);
      if (r >= 0) {
        vx_util_msleep(1);
        r = ic_5702_write_register(0x2885, 1);
      }
      if (r >= 0) r = ic_5702_write_register(0x2815, 1);
      if (r >= 0) break;
    }
    for (int i = 0; i < 16 && r >= 0; ++i) {
      r = ic_5702_write_register(0x2165, area[i]);
      vx_util_msleep(1);
    }
    if (r >= 0) {
      // Closes the load by setting 0x2815 back to 0, itself tried up to four times.
      for (int t = 0; t < 4; ++t)
        if ((r = ic_5702_write_register(0x2815, 0)) >= 0) break;
    }
    if (r >= 0) return 0;
    VX_LOGE(kTag, "%d\n", r);
  }
  return r;
}

// Called within most mode sequences, so on a 5705 the touch area is loaded again each time. An
// unknown device id is refused before anything is written.
int ic_5702_cfg_device(void) {
  const uint16_t id = g_device ? g_device->device_id : 0;
  int r;
  if (id == 0x5702) {
    r = ic_5702_set_sensitivity_level(int32_t(ic57::config_u32(kCfgSensitivity5702)));
  } else if (id == 0x5705) {
    // A candidate under test stays in the chip with the most sensitive level.
    const uint8_t* area = m_5702.area_under_test ? m_5702.area_under_test : m_5702.m_unAreaCfgValue;
    r = ic_5702_touch_area_load(area);
    if (r) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    r = ic_5702_set_sensitivity_level(m_5702.area_under_test
                                          ? 1
                                          : int32_t(ic57::config_u32(kCfgSensitivity5705)));
  } else {
    VX_LOGE(kTag, "unknow device id: 0x%x", unsigned(id));
    return VX_ERROR_INTERNAL;
  }
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // The interrupt mode is written last, from the same configuration word as after a reset.
  r = ic_5702_cfg_int_mode(ic57::config_u32(kCfgIntMode));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// Returns 0 if the chip reports a touch with this area at the most sensitive level, so a good
// candidate is one that triggers.
int ic_5702_check_touch_area_ok(const uint8_t area[16]) {
  int r = ic_5702_touch_area_load(area);
  if (!r) r = ic_5702_set_sensitivity_level(1);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // The mode change runs ic_5702_cfg_device, which would load the saved area over the candidate.
  // The pointer diverts it and is cleared right after, as area belongs to the caller and may not
  // outlive this call.
  m_5702.area_under_test = area;
  r = ic_5702_config_device_mode(VX_DEVICE_MODE_WAIT_TOUCH);
  m_5702.area_under_test = nullptr;
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(25);
  uint32_t state = VX_DEVICE_STAT_UNDEF;
  r = ic_5702_query_device_status(&state);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (state == VX_DEVICE_STAT_FINGER_TOUCHED) return 0;
  // A candidate that did not trigger leaves the chip waiting for a touch; the reset ends that. The
  // result is nonzero in either case.
  r = ic_5702_soft_reset();
  return r ? r : VX_ERROR_INTERNAL;
}

// Searches the area words group by group, taking the first candidate that triggers. The results go
// into m_unAreaCfgValue, which ic_5702_cfg_device loads from then on. Without a hit a group falls
// back to its default and the search starts over, up to four times.
int ic_5702_touch_area_detect(void) {
  uint8_t* cfg = m_5702.m_unAreaCfgValue;
  // Defaults come first, so the saved area is usable even if the search fails.
  put_area(cfg, 0x20, 0x80000000u, 0, 0x04000000u);
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint8_t cand[16];
    int found = -1;
    VX_LOGI(kTag, "ic5702_touch_area_detect_down");
    // One bit moves up through the first word, from 0x20 to 0x4000, with the other words at 0.
    for (int i = 0; i < 10 && found < 0; ++i) {
      put_area(cand, 0x20u << i, 0, 0, 0);
      VX_LOGI(kTag, "down:%x", 0x20u << i);
      if (ic_5702_check_touch_area_ok(cand) == 0) found = i;
    }
    put_area(cfg, found >= 0 ? 0x20u << found : 0x20u, area_word(cfg, 1), area_word(cfg, 2),
             area_word(cfg, 3));
    VX_LOGI(kTag, "cfg_down:%08x", area_word(cfg, 0));
    if (found < 0) {
      VX_LOGE(kTag, "%d\n", -1);
      continue;
    }
    VX_LOGI(kTag, "break:%d", found);

    found = -1;
    uint32_t w1 = 0, w2 = 0;
    for (int s = 0; s < 27 && found < 0; ++s) {
      w1 = (s % 2 == 0) ? 0x80000000u >> (s / 2) : 0;
      w2 = 0;
      put_area(cand, 0, w1, w2, 0);
      VX_LOGI(kTag, "mid:%x  %x", w1, w2);
      if (ic_5702_check_touch_area_ok(cand) == 0) found = s;
    }
    if (found >= 0)
      put_area(cfg, area_word(cfg, 0), w1, w2, area_word(cfg, 3));
    else
      put_area(cfg, area_word(cfg, 0), 0x80000000u, 0, area_word(cfg, 3));
    VX_LOGI(kTag, "cfg_mid:%08x  %08x", area_word(cfg, 1), area_word(cfg, 2));
    if (found < 0) {
      VX_LOGE(kTag, "%d\n", -1);
      continue;
    }
    VX_LOGI(kTag, "break:%d", found);

    found = -1;
    // One bit moves down through the last word, from 0x04000000 to 0x00020000.
    for (int i = 0; i < 10 && found < 0; ++i) {
      put_area(cand, 0, 0, 0, 0x04000000u >> i);
      VX_LOGI(kTag, "up:%x", 0x04000000u >> i);
      if (ic_5702_check_touch_area_ok(cand) == 0) found = i;
    }
    put_area(cfg, area_word(cfg, 0), area_word(cfg, 1), area_word(cfg, 2),
             found >= 0 ? 0x04000000u >> found : 0x04000000u);
    VX_LOGI(kTag, "cfg_up:%08x", area_word(cfg, 3));
    if (found < 0) {
      VX_LOGE(kTag, "%d\n", -1);
      continue;
    }
    VX_LOGI(kTag, "break:%d", found);
    VX_LOGI(kTag, "ic5702_touch_area_detect is success");
    return 0;
  }
  return VX_ERROR_INTERNAL;
}

int ic_5702_init_config(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
int ic_5702_config_power_mode(int mode) { return ic57::config_power_mode(F, mode); }
int ic_5702_check_alive(void) { return ic57::check_alive(F); }

// Prepares the chip, reads the gains, turns on the image CRC, fetches the frame and compares
// checksums. The record's used_count grows only when all of this succeeds; each failure resets the
// chip.
int ic_5702_read_sensor_data(vx_sensor_data_t* rec, int index) {
  ic57_state& s = m_5702;
  int r = ic57::check_capture_args(F, rec, index);
  if (r) {
    ic_5702_soft_reset();
    return r;
  }
  const uint32_t bytes = uint32_t(rec->cols) * rec->rows * 2;
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  memset(frame, 0, bytes);
  if ((r = ic_5702_write_register(0x2904, 1)) < 0) {
    VX_LOGE(kTag, "%d \n", r);
    goto fail;
  }
  if ((r = ic57::read_agc(F, rec)) < 0) goto fail;
  // Has to come before the first chunk, so that the chip's CRC covers the entire frame.
  if ((r = ic57::open_image_crc(F)) != 0) {
    VX_LOGE_CODE(kTag, r);
    if (r < 0) goto fail;
  }
  {
    // The braces here and below keep these variables out of scope at the fail label, which the
    // gotos need. With a packet of 0x4C00 there is room for 19453 bytes, so a 72 x 128 frame of
    // 18432 takes one transfer.
    int32_t piece = int32_t(g_stpacksize[VX_STPACK_IMAGE]) - 3;
    if (piece <= 0) piece = int32_t(bytes);
    for (uint32_t off = 0; off < bytes;) {
      const uint32_t len = bytes - off < uint32_t(piece) ? bytes - off : uint32_t(piece);
      uint8_t h[3];
      f_frame_read(h);
      r = vx_spi_write_then_read_buf(h, 3, frame + off, int32_t(len));
      if (r < 0) {
        VX_LOGE_CODE(kTag, r);
        goto fail;
      }
      off += len;
    }
  }
  {
    uint8_t c[2] = {0, 0};
    r = -1;
    // The checksum is read up to twice; of the two bytes just the first is compared.
    for (int t = 0; t < 2 && r != 0; ++t) {
      r = ic_5702_read_command_data(0x20, c, 2);
      if (r) VX_LOGE(kTag, "read crc data error, err = %d", r);
    }
    if (r) goto fail;
    const uint8_t sw = vx_crc_8(frame, int32_t(bytes), 0);
    if (sw != c[0]) {
      VX_LOGE(kTag, "'%s' crc failed softwareCRC = %02x, hardwareCRC = %02x", __func__, sw, c[0]);
      r = VX_ERROR_INTERNAL;
      goto fail;
    }
    VX_LOGD(kTag, "'%s' crc ok leave", "ic_5702_compare_crc");
  }
  // Only the first five captures after the speed was chosen ask for the error word.
  if (s.m_speed_check > 0) {
    --s.m_speed_check;
    uint16_t err = 0;
    if ((r = ic_5702_read_command(0x12, &err)) != 0) goto fail;
    VX_LOGI(kTag, "'%s' ErrorState = %02x", __func__, err);
    if (err & 0x0100) {
      VX_LOGE(kTag, "read image failed, spi speed set err g_5702_spi_speed = %d",
              int(s.m_spi_speed));
      // 0xFFFF also has the fault bit set but does not lower the speed. The capture is dropped in
      // both cases.
      if (err != 0xFFFF) ic57::lower_spi_speed(F);
      ic_5702_soft_reset();
      return VX_ERROR_INTERNAL;
    }
  }
  VX_LOGD(kTag, "%s:raw_data->agc_params: ", __func__);
  if (g_log_level < 2) vx_util_hexdump_buf(rec->agc, VX_AGC_SIZE);
  ++rec->used_count;
  return 0;
fail:
  ic_5702_soft_reset();
  VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5702_config_device_mode(int mode) { return ic57::config_device_mode(F, mode); }
int ic_5702_check_ntx_status(uint8_t code) { return ic57::check_ntx_status(F, code); }
int ic_5702_check_mcu_status(uint8_t code) { return ic57::check_mcu_status(F, code); }
int ic_5702_query_device_status(uint32_t* state) { return ic57::query_device_status(F, state); }
int ic_5702_get_finger_status(int kind, uint8_t* status) {
  return ic57::get_finger_status(F, kind, status);
}
int ic_5702_get_nav_data(vx_nav_data_t* rec) { return ic57::get_nav_data(F, rec); }
int ic_5702_get_test_image(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  return ic57::get_test_image(F, kind, rec);
}

int ic_5702_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level) {
  // The reset comes first, then the level goes to 0x28A7 and the register list of the chip at hand
  // sets up the test.
  int r = ic_5702_soft_reset();
  if (r) return r;
  ic_5702_write_register(0x28A7, level);
  vx_util_msleep(1);
  const bool is5705 = g_device && g_device->device_id == 0x5705;
  r = is5705 ? ic57::write_list(F, ic_5705_badpoint_list, 19)
             : ic57::write_list(F, ic_5702_badpoint_list, 28);
  if (r < 0) {
    VX_LOGE(kTag, "err:%s", is5705 ? "ic_5705_write_reg_for_badpoint" : "ic_5702_write_reg_for_badpoint");
    return r;
  }
  // The test image gets 30 ms to form and is read at 2 MHz into slot 0, which drops frames the
  // record held. The kept speed is restored whether or not the read succeeds.
  vx_util_msleep(30);
  vx_spi_config_speed(kTestSpeed);
  r = ic_5702_read_sensor_data(rec, 0);
  if (r) VX_LOGE(kTag, "err:ic_5702_read_sensor_data");
  vx_spi_config_speed(m_5702.m_spi_speed);
  return r;
}

int ic_5702_get_material_value(uint16_t* value) {
  if (value) *value = 0x200;
  return 0;
}
int ic_5702_set_material_value(int32_t) { return 0; }

// After the command the chip gets 1 ms, then registers 0x250E and 0x2874 and the interrupt mode
// are written again. Sensitivity and touch area are not; the mode sequences bring those back
// through cfg_device.
int ic_5702_soft_reset(void) {
  if (g_device) ++g_device->reset_count;
  int r = ic_5702_send_cmd_data(0x05, 0);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(1);
  if ((r = ic_5702_write_register(0x250E, 0)) >= 0) r = ic_5702_write_register(0x2874, 1);
  if (r < 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "ic_5702_soft_reset");
  r = ic_5702_cfg_int_mode(ic57::config_u32(kCfgIntMode));
  if (r) VX_LOGE_CODE(kTag, r);
  return r;
}

// The framework's bad-point test, driven through this driver's test images;
// the chip is reset afterwards.
int ic_5702_badpoint_check(uint8_t* buf, int32_t* len) {
  const int r = ic_get_badpoint_lens(buf, len);
  VX_LOGI(kTag, "ic_get_badpoint_lens = %d ", r);
  // The result of the test is returned, not that of the reset.
  ic_5702_soft_reset();
  return r;
}

int ic_5702_init_image_agc(const uint8_t* agc) { return ic57::init_image_agc(F, agc); }
int ic_5702_read_flash(uint8_t* buf, int32_t len, int force) {
  return ic57::read_flash(F, buf, len, force);
}
int ic_5702_write_flash(const uint8_t*, int32_t) { return 0; }

int ic_5702_init(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  // Every step below talks to the chip with the configuration's words; a
  // missing configuration stops the init before any traffic.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  fingerprint_device& d = *g_device;
  // The sizes include the header bytes, which each user subtracts. They are set before the first
  // firmware or flash transfer below.
  g_stpacksize[VX_STPACK_IMAGE] = 0x4C00;
  g_stpacksize[VX_STPACK_NAV] = 0x4C00;
  g_stpacksize[VX_STPACK_WRITE] = 0x800;
  g_stpacksize[VX_STPACK_FLASH_READ] = 0x400;
  d.chip_variant = 0;
  d.algo_rs = 0;
  d.lens = 0;
  d.image_bits = 16;
  d.nav_bits = 8;
  // Makes ic_5702_read_flash answer with its fixed text unless the caller forces a real read.
  d.self_calibrate = 1;

  ic_5702_soft_reset();
  // Must come before the download, which picks the coating or the lens image by m_bIsCoating. Any
  // negative result counts as coated.
  if (ic_5702_detect_flash_data() < 0) {
    m_5702.m_bIsCoating = 1;
    VX_LOGI(kTag, "5702:coating");
  } else {
    d.lens = 1;
    m_5702.m_bIsCoating = 0;
    VX_LOGI(kTag, "5702:lens");
  }

  fingerprint_device_ops& o = d.ops;
  o.init_config = ic_5702_init_config;
  o.clear_interrupt = ic_5702_clear_interrupt;
  o.config_power_mode = ic_5702_config_power_mode;
  o.wakeup = ic_5702_wakeup;
  o.check_alive = ic_5702_check_alive;
  o.read_buffer = ic_5702_read_buffer;
  o.write_register = ic_5702_write_register;
  o.read_register = ic_5702_read_register;
  o.send_command = ic_5702_send_command;
  o.read_sensor_data = ic_5702_read_sensor_data;
  o.config_device_mode = ic_5702_config_device_mode;
  o.query_device_status = ic_5702_query_device_status;
  o.get_finger_status = ic_5702_get_finger_status;
  o.get_nav_data = ic_5702_get_nav_data;
  o.badpoint_check = ic_5702_badpoint_check;
  o.get_test_image = ic_5702_get_test_image;
  o.get_material_value = ic_5702_get_material_value;
  o.set_material_value = ic_5702_set_material_value;
  o.soft_reset = ic_5702_soft_reset;
  o.reflesh_base = nullptr;
  o.recfg_int_mode = ic_5702_recfg_int_mode;
  o.get_touch_info = nullptr;
  o.init_image_agc = ic_5702_init_image_agc;

  uint16_t id = 0;
  // A failed read gives id 0 and does not stop the initialisation.
  ic_5702_get_otp_id(&id);
  d.cv_id = id;

  // Lets the download below choose the bus speed from the conf block again and restart the five
  // speed checks.
  m_5702.m_bInitDownloadFw = 0;
  int r = ic_5702_download_firmware(0);
  if (r) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  // The search goes through ic_5702_config_device_mode and so needs the firmware loaded above. Its
  // result is not used, as the saved area holds defaults if nothing was found.
  if (d.device_id == 0x5705)
    ic_5702_touch_area_detect();
  else
    VX_LOGI(kTag, "ic5702 don't need NDRV detect");

  if (d.device_id != 0x5702 && d.device_id != 0x5705) {
    VX_LOGE(kTag, "unknow device id: 0x%x", unsigned(d.device_id));
    return VX_ERROR_INTERNAL;
  }
  m_5702.m_nav_row = 48;
  m_5702.m_nav_col = 48;
  d.nav_cols = m_5702.m_nav_col;
  d.nav_rows = m_5702.m_nav_row;
  VX_LOGI(kTag, "nav info %u-%u", unsigned(d.nav_cols), unsigned(d.nav_rows));

  d.module_id = d.device_id;
  d.vendor_id = 0xFFFF;
  VX_LOGI(kTag, "5702 use device_id as module_id.");
  d.coating = int8_t(m_5702.m_bIsCoating);
  // Fixed for both chips, while the 5701 driver reads its geometry from registers. Captures refuse
  // a record that differs from it.
  d.cols = d.rs_cols = 72;
  d.rows = d.rs_rows = 128;
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
