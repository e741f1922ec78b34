// Driver of the 5731 chip: verified register and command access, the FIFO
// reads and the chip's register lists.
#include "ic_5731.h"

#include <string.h>

#include "algorithm/src/pipeline/fp_descramble.h"
#include "vx_badpoint.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

constexpr const char kTag[] = "corvane-ic5731";

// Builds a register entry. Its kind is 0x50, the opcode ic_5731_write_register sends, and
// write_list tests that value to choose between a register write and a command.
constexpr ic5731_entry R(uint16_t address, uint16_t apply, uint16_t restore) {
  return ic5731_entry{0x50, {0, 0, 0}, address, apply, 0, restore, 0};
}
// Builds a command entry: the opcode itself is the kind, so the address stays 0 and write_list
// passes the value as the command's argument. An opcode of 0x50 would be taken for a register
// write.
constexpr ic5731_entry C(uint8_t cmd, uint16_t apply, uint16_t restore) {
  return ic5731_entry{cmd, {0, 0, 0}, 0, apply, 0, restore, 0};
}

// Commands the chip cannot verify: a reset, idle and wake-up change its
// state, and the CRC switches must not depend on the readback they set up.
bool unverified(uint8_t cmd) {
  // For these commands ic_5731_write_cmd returns 0 as soon as the transfer went through, so
  // success does not mean that the chip confirmed them.
  return cmd == 0x05 || cmd == 0x08 || cmd == 0x0C || cmd == 0x22 || cmd == 0x24 || cmd == 0x26;
}

// Clears the whole state, then sets the defaults that are not zero. The static initialiser and
// ic_5731_state_reset both come through here, so a new default belongs in this function.
void fill_initial(ic5731_state* s) {
  memset(s, 0, sizeof *s);
  s->m_spi_speed = 2000000;
  s->m_speed_nav = 6000000;
  // Each default area is two adjacent bits: 4 and 5, 7 and 8, 10 and 11. area_phase and
  // touch_area_detect hold the same three values and must change with these.
  s->m_area_cfg[0] = 0x30;
  s->m_area_cfg[1] = 0x180;
  s->m_area_cfg[2] = 0xC00;
  s->m_nav_row = 48;
  s->m_nav_col = 48;
  // Index 0 is written to 0x2881, 1 to 0x2163 and 2 to 0x2891. The gain 0x67 packs first-stage
  // index 6 in bits 4 to 6 and second-stage index 7 in bits 0 to 2.
  s->m_agc_info[0] = s->m_nav_agc_info[0] = 0x67;
  s->m_agc_info[1] = s->m_nav_agc_info[1] = 0xC8;
  s->m_agc_info[2] = s->m_nav_agc_info[2] = 0x00;
  // 1 makes the gain grabs count 16-bit pixels, 0 makes them count 8-bit ones. nav_agc_calc
  // switches it to 0 for its grab and must put it back.
  s->m_normal_agc = 1;
}

struct InitialState {
  InitialState() { fill_initial(&m_5731); }
};

// Without a configuration each setting reads as 0, so callers must cope with 0: the sensitivity is
// then clamped up to 1, and the interrupt mode command gets argument 1.
uint32_t cfg_u32(size_t off) { return g_config ? g_config->u32(off) : 0; }

}  // namespace

ic5731_state m_5731;
namespace {
// Defined after m_5731 on purpose: objects of one translation unit are initialised in the order of
// their definitions, so these defaults are laid over an object that already exists.
InitialState g_initial;
}
// Also drops what start-up has learned: the two tuned clocks, the detected areas and the gain
// settings fall back to their defaults.
void ic_5731_state_reset(void) { fill_initial(&m_5731); }

// Lists hold an apply and a restore value for each entry, and write_list picks the column. Pass
// the size as sizeof the array, in bytes, not as a number of entries.
const ic5731_entry ic_5731_cfg_clear_int[3] = {
    R(0x2874, 0x01, 0x01),
    R(0x2505, 0x01, 0x01),
    R(0x2702, 0x01, 0x01),
};
const ic5731_entry ic_5731_cfg_clear_finger_int[1] = {
    R(0x2505, 0x01, 0x01),
};
// First half of arming finger detection. The ten area bytes go to 0x2165 after it, while 0x2815 is
// still 1; the second half then starts by setting 0x2815 to 0.
const ic5731_entry ic_5731_cfg_detect_finger_p1[6] = {
    R(0x28A0, 0x80, 0x27),
    R(0x28A2, 0x1F, 0x0D),
    R(0x2888, 0x01, 0x08),
    R(0x28B1, 0x01, 0x00),
    R(0x28BA, 0x01, 0x00),
    R(0x2815, 0x01, 0x00),
};
const ic5731_entry ic_5731_cfg_detect_finger_p3[7] = {
    R(0x2815, 0x00, 0x00),
    R(0x251D, 0x07, 0x23),
    R(0x251E, 0x09, 0x28),
    R(0x2504, 0x01, 0x00),
    R(0x2505, 0x01, 0x00),
    R(0x2811, 0x01, 0x00),
    R(0x2500, 0x01, 0x00),
};
// The touch, leave and status lists differ in the value of 0x2501 (0, 1 and 2), and all end by
// writing 3 to 0x2500, which replaces the 1 left there by ic_5731_cfg_detect_finger_p3.
const ic5731_entry ic_5731_cfg_detect_touch[2] = {
    R(0x2501, 0x00, 0x00),
    R(0x2500, 0x03, 0x00),
};
const ic5731_entry ic_5731_cfg_detect_leave[2] = {
    R(0x2501, 0x01, 0x00),
    R(0x2500, 0x03, 0x00),
};
// Sends command 0x15 with 0 itself, which is why the check-finger mode tells arm_detect not to
// send 0x15 with 8.
const ic5731_entry ic_5731_cfg_detect_status[4] = {
    C(0x15, 0x00, 0x00),
    R(0x2504, 0x00, 0x00),
    R(0x2501, 0x02, 0x00),
    R(0x2500, 0x03, 0x00),
};
// The base register setup that ic_5731_soft_reset loads after each chip reset. The order matters:
// 0x28A5 goes to 0, 0x28A4 is loaded, then 0x28A5 goes to 1, so do not sort or merge these
// entries.
const ic5731_entry ic_5731_cfg_soft_rst[43] = {
    R(0x2874, 0x01, 0x00),
    R(0x28A0, 0x27, 0x00),
    R(0x28A2, 0x0D, 0x10),
    R(0x2882, 0x00, 0x00),
    R(0x2889, 0x03, 0x02),
    R(0x2892, 0x00, 0x00),
    R(0x28A5, 0x00, 0x00),
    R(0x28A4, 0x0E, 0x10),
    R(0x28A5, 0x01, 0x01),
    R(0x28B2, 0x70, 0x40),
    R(0x2900, 0x0E, 0x0A),
    R(0x2901, 0x02, 0x04),
    R(0x2903, 0x01, 0x00),
    R(0x2503, 0x01, 0x09),
    R(0x2511, 0x02, 0x03),
    R(0x2519, 0x00, 0x18),
    R(0x251A, 0x0A, 0x3B),
    R(0x2510, 0x11, 0x11),
    R(0x2515, 0x0B, 0x40),
    R(0x2516, 0x12, 0x45),
    R(0x2517, 0x1B, 0x72),
    R(0x2518, 0x22, 0x77),
    R(0x251C, 0x0A, 0x3B),
    R(0x2514, 0x00, 0x4A),
    R(0x251F, 0x13, 0x42),
    R(0x2520, 0x01, 0x01),
    R(0x2512, 0x08, 0x08),
    R(0x2513, 0x25, 0x7C),
    R(0x2121, 0x18, 0x1D),
    R(0x2122, 0x0F, 0x13),
    R(0x2126, 0x00, 0x00),
    R(0x2127, 0x07, 0x07),
    R(0x2123, 0x08, 0x0B),
    R(0x2124, 0x10, 0x15),
    R(0x2125, 0x07, 0x07),
    R(0x212F, 0x06, 0x04),
    R(0x2130, 0x00, 0x00),
    R(0x2131, 0x07, 0x09),
    R(0x2881, 0x22, 0x00),
    R(0x2163, 0x7F, 0x80),
    R(0x2891, 0x00, 0x00),
    R(0x280A, 0x07, 0x00),
    R(0x2809, 0x83, 0x00),
};
// Pulses 0x26 from 1 to 0 and then sends 0x22 with 1. ic_5731_read_sensor_data sends this right
// before reading the FIFO, so that the checksum read by chip_image_crc belongs to that frame.
const ic5731_entry ic_5731_cfg_open_crc[3] = {
    C(0x26, 0x01, 0x01),
    C(0x26, 0x00, 0x00),
    C(0x22, 0x01, 0x01),
};
const ic5731_entry ic_5731_cfg_clear_image_int[3] = {
    R(0x2151, 0x01, 0x01),
    R(0x2904, 0x01, 0x01),
    R(0x2903, 0x01, 0x01),
};
// The last entry writes 1 to 0x2102, the register the other paths write to start a frame, so
// applying this list also starts a capture. The gain registers 0x2881, 0x2163 and 0x2891 are
// absent, so gains written beforehand survive.
const ic5731_entry ic_5731_cfg_capture_image[24] = {
    R(0x2880, 0xF3, 0x08),
    R(0x2888, 0x00, 0x04),
    R(0x2890, 0x1F, 0x00),
    R(0x2898, 0x00, 0x01),
    R(0x28A6, 0x01, 0x00),
    R(0x28B1, 0x01, 0x00),
    R(0x28BA, 0x01, 0x00),
    R(0x2100, 0x00, 0x00),
    R(0x2101, 0x10, 0x04),
    R(0x2700, 0x04, 0x00),
    R(0x2103, 0x00, 0x00),
    R(0x2104, 0x4F, 0x4F),
    R(0x2105, 0x00, 0x00),
    R(0x2106, 0x13, 0x13),
    R(0x210B, 0x0F, 0x0F),
    R(0x210C, 0x34, 0x64),
    R(0x210D, 0x04, 0x02),
    R(0x210E, 0x01, 0x02),
    R(0x212E, 0x01, 0x01),
    R(0x2132, 0x10, 0x00),
    R(0x2110, 0x01, 0x01),
    R(0x2815, 0x01, 0x00),
    R(0x2817, 0x01, 0x00),
    R(0x2102, 0x01, 0x00),
};
// Setup for the test images. It has no 0x2102 entry, so ic_5731_get_test_image can still choose
// the pattern in 0x28A6 before it starts the frame itself. The restore column is all zero and not
// meant to bring back the normal setup.
const ic5731_entry ic_5731_cfg_badpoint[45] = {
    R(0x2815, 0x01, 0x00),
    R(0x2817, 0x01, 0x00),
    R(0x28A4, 0x15, 0x00),
    R(0x28A0, 0x38, 0x00),
    R(0x28A2, 0x12, 0x00),
    R(0x2881, 0x11, 0x00),
    R(0x2891, 0x00, 0x00),
    R(0x2898, 0x02, 0x00),
    R(0x2163, 0x80, 0x00),
    R(0x28B1, 0x01, 0x00),
    R(0x28B2, 0x40, 0x00),
    R(0x28B3, 0x46, 0x00),
    R(0x28A6, 0x00, 0x00),
    R(0x2888, 0x03, 0x00),
    R(0x2889, 0x02, 0x00),
    R(0x2890, 0x1F, 0x00),
    R(0x2898, 0x00, 0x00),
    R(0x2880, 0xF3, 0x00),
    R(0x2881, 0x11, 0x00),
    R(0x2150, 0x01, 0x00),
    R(0x2701, 0x01, 0x00),
    R(0x2100, 0x00, 0x00),
    R(0x2101, 0x08, 0x00),
    R(0x2700, 0x03, 0x00),
    R(0x2103, 0x00, 0x00),
    R(0x2104, 0x4F, 0x00),
    R(0x2105, 0x00, 0x00),
    R(0x2106, 0x13, 0x00),
    R(0x210B, 0x0F, 0x00),
    R(0x210C, 0x34, 0x00),
    R(0x210D, 0x04, 0x00),
    R(0x210E, 0x01, 0x00),
    R(0x2163, 0x80, 0x00),
    R(0x2121, 0x18, 0x00),
    R(0x2122, 0x0F, 0x00),
    R(0x2126, 0x00, 0x00),
    R(0x2127, 0x07, 0x00),
    R(0x2123, 0x08, 0x00),
    R(0x2124, 0x10, 0x00),
    R(0x2125, 0x07, 0x00),
    R(0x212F, 0x06, 0x00),
    R(0x2130, 0x00, 0x00),
    R(0x2131, 0x07, 0x00),
    R(0x2132, 0x10, 0x00),
    R(0x2110, 0x01, 0x00),
};
// Setup for the gain grabs. It does not start a frame, since each grab writes 0x2102 itself, and
// it leaves the three gain registers alone in both columns, so a settled gain stays in the chip
// after the restore.
const ic5731_entry ic_5731_auto_agc_cfg_list[26] = {
    R(0x2500, 0x00, 0x00),
    R(0x2880, 0xF3, 0x08),
    R(0x2888, 0x00, 0x08),
    R(0x2890, 0x1F, 0x00),
    R(0x2898, 0x00, 0x01),
    R(0x28A6, 0x01, 0x04),
    R(0x28B1, 0x01, 0x00),
    R(0x28BA, 0x01, 0x00),
    C(0x14, 0x00, 0x00),
    C(0x15, 0x00, 0x00),
    R(0x2100, 0x40, 0x00),
    R(0x2101, 0x01, 0x10),
    R(0x2700, 0x00, 0x04),
    R(0x2103, 0x08, 0x00),
    R(0x2104, 0x46, 0x4F),
    R(0x2105, 0x02, 0x00),
    R(0x2106, 0x11, 0x13),
    R(0x210B, 0x0F, 0x0F),
    R(0x210C, 0x34, 0x64),
    R(0x210D, 0x04, 0x02),
    R(0x210E, 0x01, 0x02),
    R(0x212E, 0x01, 0x00),
    R(0x2132, 0x10, 0x00),
    R(0x2110, 0x01, 0x01),
    R(0x2815, 0x01, 0x00),
    R(0x2817, 0x01, 0x00),
};
// Same registers in the same order as ic_5731_auto_agc_cfg_list; the apply values differ at
// 0x2100, 0x2700 and 0x2103 to 0x2106. Its grab delivers 1,600 bytes, so these values and
// kNavGrabBytes belong together.
const ic5731_entry ic_5731_auto_nav_agc_cfg_list[26] = {
    R(0x2500, 0x00, 0x00),
    R(0x2880, 0xF3, 0x08),
    R(0x2888, 0x00, 0x08),
    R(0x2890, 0x1F, 0x00),
    R(0x2898, 0x00, 0x01),
    R(0x28A6, 0x01, 0x04),
    R(0x28B1, 0x01, 0x00),
    R(0x28BA, 0x01, 0x00),
    C(0x14, 0x00, 0x00),
    C(0x15, 0x00, 0x00),
    R(0x2100, 0x80, 0x00),
    R(0x2101, 0x01, 0x10),
    R(0x2700, 0x12, 0x04),
    R(0x2103, 0x00, 0x00),
    R(0x2104, 0x4C, 0x4F),
    R(0x2105, 0x00, 0x00),
    R(0x2106, 0x13, 0x13),
    R(0x210B, 0x0F, 0x0F),
    R(0x210C, 0x34, 0x64),
    R(0x210D, 0x04, 0x02),
    R(0x210E, 0x01, 0x02),
    R(0x212E, 0x01, 0x00),
    R(0x2132, 0x10, 0x00),
    R(0x2110, 0x01, 0x01),
    R(0x2815, 0x01, 0x00),
    R(0x2817, 0x01, 0x00),
};
// Neither starts a frame nor touches the gain registers, so nav_image_scan can write the gains
// before it and the start bit after it.
const ic5731_entry ic_5731_navi_cfg_list[26] = {
    R(0x2500, 0x00, 0x00),
    R(0x2880, 0xF3, 0x08),
    R(0x2889, 0x03, 0x02),
    R(0x2888, 0x00, 0x08),
    R(0x2890, 0x1F, 0x00),
    R(0x2898, 0x00, 0x01),
    R(0x28A6, 0x01, 0x04),
    R(0x28B1, 0x01, 0x00),
    R(0x28BA, 0x01, 0x00),
    C(0x14, 0x00, 0x00),
    R(0x2100, 0x00, 0x00),
    R(0x2101, 0x02, 0x10),
    R(0x2700, 0x13, 0x04),
    R(0x2103, 0x10, 0x00),
    R(0x2104, 0x3F, 0x4F),
    R(0x2105, 0x04, 0x00),
    R(0x2106, 0x0F, 0x13),
    R(0x210B, 0x0F, 0x0F),
    R(0x210C, 0x34, 0x64),
    R(0x210D, 0x04, 0x02),
    R(0x210E, 0x01, 0x02),
    R(0x212E, 0x01, 0x00),
    R(0x2132, 0x10, 0x00),
    R(0x2110, 0x01, 0x01),
    R(0x2815, 0x01, 0x00),
    R(0x2817, 0x01, 0x00),
};
// Applied around the vendor read-out. The restore column puts the shared registers back to working
// values, for example 0x28A6 from 0 to 4.
const ic5731_entry ic_5731_cfg_vendor_id[13] = {
    R(0x2888, 0x02, 0x08),
    R(0x2880, 0x00, 0x08),
    R(0x28A6, 0x00, 0x04),
    R(0x28B1, 0x0A, 0x00),
    R(0x28B2, 0x40, 0x70),
    R(0x28B3, 0x46, 0xC6),
    R(0x2890, 0x1F, 0x00),
    R(0x2892, 0x0F, 0x00),
    R(0x2811, 0x01, 0x00),
    R(0x2815, 0x01, 0x00),
    R(0x2173, 0x01, 0x00),
    R(0x2530, 0x5A, 0x00),
    R(0x2531, 0x80, 0x00),
};
// Sent on top of the soft reset setup and replaces parts of it, for example 0x2511 from 0x02 to
// 0x12. It has to follow the reset, which would otherwise overwrite it.
const ic5731_entry ic_5731_cfg_ndrv_start[18] = {
    R(0x28B2, 0x40, 0x40),
    R(0x28B3, 0x00, 0x46),
    R(0x28BA, 0x01, 0x00),
    R(0x2811, 0x01, 0x40),
    R(0x2513, 0x7C, 0x00),
    R(0x2503, 0x09, 0x09),
    R(0x2511, 0x12, 0x03),
    R(0x2519, 0x00, 0x18),
    R(0x251A, 0x38, 0x3B),
    R(0x2510, 0x11, 0x11),
    R(0x2515, 0x3B, 0x40),
    R(0x2516, 0x40, 0x45),
    R(0x2517, 0x76, 0x72),
    R(0x2518, 0x7B, 0x77),
    R(0x251C, 0x22, 0x3B),
    R(0x2514, 0x00, 0x4A),
    R(0x251F, 0x41, 0x42),
    R(0x2512, 0x0F, 0x08),
};
const ic5731_entry ic_5731_cfg_detect_touch_ndrv[5] = {
    R(0x28A0, 0x27, 0x27),
    R(0x28A2, 0x0D, 0x0D),
    R(0x2889, 0x03, 0x03),
    R(0x2501, 0x02, 0x00),
    R(0x2500, 0x03, 0x00),
};

// Reads back the checksum the chip computed over the last write. The answer is two bytes: the
// checksum, then a flag that must be 1 for it to count. A bus error and a missing flag both give
// -1.
int ic_5731_compare_write_crc(uint8_t* crc) {
  // The opcode is followed by its complement (0x21 and 0xDE), as in the other frames of this
  // driver. One buffer serves both directions, with the reply landing behind the two bytes sent.
  uint8_t f[4] = {0x21, 0xDE, 0, 0};
  const int r = vx_spi_write_then_read_buf(f, 2, f + 2, 2);
  // Stored before the checks, so the caller has to look at the return value before using it.
  if (crc) *crc = f[2];
  if (r != 0 || f[3] != 1) {
    VX_LOGE(kTag, "read crc fail. err = %d, checkCRC[1] = %d", r, f[3]);
    return -1;
  }
  return 0;
}

// 0x24 is one of the unverified commands, so this call never reaches the mismatch branch of
// ic_5731_write_cmd that calls back here; the recursion ends after one level.
int ic_5731_open_write_crc(void) { return ic_5731_write_cmd(0x24, 1); }

// Sends opcode, complement, argument and checksum, then asks the chip which checksum it saw. Up to
// three tries are made; the first confirmed one returns 0, otherwise the error of the last try is
// returned. A command may therefore reach the chip more than once.
int ic_5731_write_cmd(uint8_t cmd, uint8_t arg) {
  uint8_t frame[4] = {cmd, uint8_t(cmd ^ 0xFF), arg, 0};
  frame[3] = vx_crc_8(frame, 3, 0);
  int result = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The transfer overwrites its buffer with the received bytes.
    uint8_t f[4];
    memcpy(f, frame, sizeof f);
    const int r = vx_spi_write_buf(f, 4);
    if (r != 0) {
      VX_LOGE(kTag, "vx_spi_write_buf return %d", r);
      result = r;
      continue;
    }
    if (unverified(cmd)) return 0;
    uint8_t chip_crc = 0;
    if (ic_5731_compare_write_crc(&chip_crc) != 0) {
      // A command never confirmed is not written.
      result = -1;
      continue;
    }
    if (chip_crc == frame[3]) return 0;
    VX_LOGE(kTag, "w(0x%02x, 0x%02x), crc compare fail: %d-%d", cmd, arg, frame[3], chip_crc);
    // The readback answered but with a different checksum, so the chip's write checksum is
    // switched on again before the next try.
    ic_5731_open_write_crc();
    result = VX_ERROR_SPI_WRITE;
  }
  return result;
}

// Like ic_5731_write_cmd, but with five tries and no unverified case. The address goes high byte
// first: writing 1 to 0x2874 sends 50 AF 28 74 01 and the checksum. After a chip reset, command
// 0x24 must come before the first call.
int ic_5731_write_register(uint16_t address, uint8_t value) {
  uint8_t frame[6] = {0x50, 0xAF, uint8_t(address >> 8), uint8_t(address), value, 0};
  frame[5] = vx_crc_8(frame, 5, 0);
  int result = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    uint8_t f[6];
    memcpy(f, frame, sizeof f);
    const int r = vx_spi_write_buf(f, 6);
    if (r != 0) {
      VX_LOGE(kTag, "vx_spi_write_buf return %d", r);
      result = r;
      continue;
    }
    uint8_t chip_crc = 0;
    if (ic_5731_compare_write_crc(&chip_crc) != 0) {
      result = -1;
      continue;
    }
    if (chip_crc == frame[5]) return 0;
    VX_LOGE(kTag, "w(0x%04x, 0x%04x), crc compare fail: %d-%d", address, value, frame[5], chip_crc);
    ic_5731_open_write_crc();
    result = VX_ERROR_SPI_WRITE;
  }
  return result;
}

// One transfer without retry or checksum. A bus error of any kind is reported as
// VX_ERROR_SPI_WRITE, so callers cannot tell the cause from the code.
int ic_5731_read_cmd_data(uint8_t cmd, uint8_t* buf, uint32_t len) {
  uint8_t f[2] = {cmd, uint8_t(cmd ^ 0xFF)};
  const int r = vx_spi_write_then_read_buf(f, 2, buf, int32_t(len));
  if (r != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  return 0;
}

int ic_5731_read_cmd(uint8_t cmd, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  const int r = ic_5731_read_cmd_data(cmd, b, 2);
  if (r != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_WRITE);
    return VX_ERROR_SPI_WRITE;
  }
  // Command replies come high byte first: 12 34 gives 0x1234. Register pairs in
  // ic_5731_read_register have the opposite order. On failure the caller's value is left as it
  // was.
  if (value) *value = uint16_t(b[0] << 8 | b[1]);
  return 0;
}

// Reads consecutive bytes starting at a register address; a zero byte follows the address in the
// header. The bus error is passed on unchanged, while the two register readers above this layer
// turn it into VX_ERROR_SPI_READ.
int ic_5731_read_buffer(uint16_t address, uint8_t* buf, uint32_t len) {
  uint8_t f[5] = {0x60, 0x9F, uint8_t(address >> 8), uint8_t(address), 0x00};
  const int r = vx_spi_write_then_read_buf(f, 5, buf, int32_t(len));
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5731_read_register(uint16_t address, uint16_t* value) {
  uint8_t b[2] = {0, 0};
  if (ic_5731_read_buffer(address, b, 2) != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_READ);
    return VX_ERROR_SPI_READ;
  }
  // The byte at the given address is the low one: 12 34 gives 0x3412.
  if (value) *value = uint16_t(b[1] << 8 | b[0]);
  return 0;
}

int ic_5731_read_register8(uint16_t address, uint8_t* value) {
  uint8_t b = 0;
  if (ic_5731_read_buffer(address, &b, 1) != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_SPI_READ);
    return VX_ERROR_SPI_READ;
  }
  if (value) *value = b;
  return 0;
}

// Reads len bytes in pieces of at most chunk bytes. A chunk of 0 or above the limit becomes
// kIc5731FifoChunk. With len 12,800 and a chunk of 5,000 the pieces are 5,000, 5,000 and 2,800; a
// len of 0 causes no traffic.
int ic_5731_read_fifo(uint8_t* buf, uint32_t len, uint32_t chunk) {
  if (chunk == 0 || chunk > kIc5731FifoChunk) chunk = kIc5731FifoChunk;
  for (uint32_t off = 0; off < len;) {
    const uint32_t n = len - off < chunk ? len - off : chunk;
    // The header carries no position, so the pieces depend on the FIFO handing out its bytes in
    // sequence. After an error the data already taken cannot be asked for again, and the frame has
    // to be dropped.
    uint8_t f[3] = {0x09, 0xF6, 0x00};
    const int r = vx_spi_write_then_read_buf(f, 3, buf + off, int32_t(n));
    if (r != 0) {
      VX_LOGE_CODE(kTag, VX_ERROR_SPI_READ);
      return VX_ERROR_SPI_READ;
    }
    off += n;
  }
  return 0;
}

// Sends the entries in order and stops at the first failure, which leaves the chip partly
// configured; callers recover by a soft reset or by running the whole sequence again. length is in
// bytes and apply selects the column.
int write_list(const ic5731_entry* list, uint32_t length, int apply) {
  const uint32_t count = length / uint32_t(sizeof(ic5731_entry));
  for (uint32_t i = 0; i < count; ++i) {
    const ic5731_entry& e = list[i];
    const uint8_t v = uint8_t(apply ? e.apply : e.restore);
    const int r = e.kind == 0x50 ? ic_5731_write_register(uint16_t(e.address), v)
                                 : ic_5731_write_cmd(e.kind, v);
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  return 0;
}

// Clears three interrupt sources at once, whereas ic_5731_clear_interrupt, the one offered to the
// framework, writes 0x2874 alone.
int ic_5731_clear_int(void) {
  const int r = write_list(ic_5731_cfg_clear_int, sizeof ic_5731_cfg_clear_int, 1);
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5731_clear_interrupt(void) { return ic_5731_write_register(0x2874, 1); }

// The chip needs nothing for this operation; it exists to fill the slot in the operation table and
// reports success.
int ic_5731_send_command(uint8_t) { return 0; }

// ---- configuration and start-up ----

int ic_5731_cfg_int_mode(uint32_t mode) { return ic_5731_write_cmd(0x17, mode == 0 ? 1 : 0); }

// Writes the mode the chip reports through 0x18 back through 0x17 first, then sets the configured
// mode, so the configuration has the last word.
int ic_5731_recfg_int_mode(void) {
  uint8_t mode = 0;
  ic_5731_read_cmd_data(0x18, &mode, 1);
  VX_LOGD(kTag, "int_mode read %d", mode);
  const int r = ic_5731_write_cmd(0x17, mode);
  if (r != 0) return r;
  return ic_5731_cfg_int_mode(cfg_u32(66));
}

namespace {

// The ten bytes of an area pattern, least significant byte first.
void area_bytes(const uint32_t cfg[3], uint8_t out[10]) {
  // The default areas 0x30, 0x180 and 0xC00 become 30 00 00 00, 80 01 00 00 and 00 0C.
  for (int i = 0; i < 4; ++i) {
    out[i] = uint8_t(cfg[0] >> (8 * i));
    out[4 + i] = uint8_t(cfg[1] >> (8 * i));
  }
  // Only the low 16 bits of the upper area are sent. The candidates start at 0xC00 and shift
  // right, so they fit.
  out[8] = uint8_t(cfg[2]);
  out[9] = uint8_t(cfg[2] >> 8);
}

// All ten bytes go to the same address, so their order alone tells them apart. A failed write ends
// the sequence, and the pattern must then be sent again after the first list.
int write_area(const uint8_t pattern[10]) {
  for (int i = 0; i < 10; ++i) {
    const int r = ic_5731_write_register(0x2165, pattern[i]);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

// Loads the detection setup with the stored areas. The detection is not armed for a particular
// event until one of the touch, leave or status lists follows, which arm_detect sends.
int ic_5731_cfg_finger_detect(void) {
  uint8_t pattern[10];
  area_bytes(m_5731.m_area_cfg, pattern);
  int r = write_list(ic_5731_cfg_detect_finger_p1, sizeof ic_5731_cfg_detect_finger_p1, 1);
  if (r == 0) r = write_area(pattern);
  if (r == 0) r = write_list(ic_5731_cfg_detect_finger_p3, sizeof ic_5731_cfg_detect_finger_p3, 1);
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

// Turns the configured level into the value of 0x28B3. Leave detection uses a level lower by 2.
// Level 8 gives 0xC8 for touch and 0xC6 for leave; level 2 for leave drops to 0, is raised to 1
// and gives 0xC1.
int ic_5731_set_sensitivity_level(int finger_mode, int level) {
  if (finger_mode == 0) level -= 2;
  if (level < 1) level = 1;
  // The upper limit keeps the level within the low four bits, so the sum cannot carry into the
  // 0xC0 part.
  if (level > 15) level = 15;
  const uint8_t value = uint8_t(0xC0 + level);
  VX_LOGD(kTag, "sensitivity: finger mode = '%s', level = 0x%x.", finger_mode == 0 ? "leave" : "touch",
          value);
  return ic_5731_write_register(0x28B3, value);
}

// Resets the chip and brings it back to the base setup. The clocks, detected areas and gain
// settings in m_5731 are kept. Lists applied before the call are lost, so capture, navigation and
// detection must be configured again.
int ic_5731_soft_reset(void) {
  int r = ic_5731_write_cmd(0x05, 0);
  if (r == 0) {
    if (g_device) ++g_device->reset_count;
    vx_util_msleep(1);
    // Register writes are confirmed through the checksum readback, so it has to be switched on
    // before the first of them.
    r = ic_5731_open_write_crc();
  }
  if (r == 0) r = ic_5731_write_register(0x2874, 1);
  if (r == 0) r = write_list(ic_5731_cfg_soft_rst, sizeof ic_5731_cfg_soft_rst, 1);
  if (r == 0) {
    vx_util_msleep(1);
    ic_5731_cfg_int_mode(cfg_u32(66));
    // Both flags describe work the reset has just ended. Left set, ic_5731_query_device_status
    // would report an image that no longer exists or start a scan on the next interrupt.
    m_5731.m_raw_scan_flag = 0;
    m_5731.m_touch_mode = 0;
    VX_LOGD(kTag, "ic_5731_soft_reset");
  }
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5731_init_config(void) {
  VX_LOGD(kTag, "'%s' enter.", __func__);
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

// A fixed value without chip access; the matching setter accepts any value and ignores it.
int ic_5731_get_material_value(uint16_t* value) {
  if (value) *value = 0x200;
  return 0;
}

int ic_5731_set_material_value(int32_t) { return 0; }

// Maps a reading to a vendor by bands with gaps between them. 700 gives 5, while 600 lies between
// the bands ending at 572 and starting at 668 and gives 0xFFFF, as does anything above 1023.
uint16_t ic_5731_vendor_code(uint32_t adc) {
  if (adc >= 973 && adc <= 1023) return 1;
  if (adc >= 668 && adc <= 920) return 5;
  if (adc >= 452 && adc <= 572) return 3;
  if (adc >= 120 && adc <= 300) return 4;
  if (adc <= 50) return 2;
  return 0xFFFF;
}

namespace {

// Switches the chip to the vendor setup, reads the two parts of the measurement and restores the
// registers. Any failed list gives 0xFFFF, the same value as a reading outside the bands.
uint16_t get_vendor_id() {
  uint8_t hi = 0, lo = 0;
  int r = write_list(ic_5731_cfg_vendor_id, sizeof ic_5731_cfg_vendor_id, 1);
  if (r == 0) {
    ic_5731_read_register8(0x217B, &hi);
    ic_5731_read_register8(0x217C, &lo);
    r = write_list(ic_5731_cfg_vendor_id, sizeof ic_5731_cfg_vendor_id, 0);
  }
  if (r != 0) {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5731_get_vendor_id", __LINE__,
                  vx_err_strerror(r));
    VX_LOGE(kTag, "The vendor ID is invalid!");
    return 0xFFFF;
  }
  // Ten bits: the first register holds the upper eight, the low two bits of the second the rest.
  // 0xAF and 2 give 0x2BE, which is 702 and maps to code 5.
  const uint32_t adc = uint32_t(hi) << 2 | (lo & 3u);
  VX_LOGD(kTag, "vendor  vid_adc = %x", adc);
  const uint16_t code = ic_5731_vendor_code(adc);
  if (code == 0xFFFF) VX_LOGE(kTag, "The vendor ID is invalid!");
  return code;
}

// One try of an area pattern: 0 when the chip reports a touch on it, 1 on
// a miss, a negative error when a write failed.
int area_try(const uint8_t pattern[10]) {
  // The same sequence as ic_5731_cfg_finger_detect, but with the candidate pattern in place of the
  // stored areas and followed by the list for this test.
  int r = write_list(ic_5731_cfg_detect_finger_p1, sizeof ic_5731_cfg_detect_finger_p1, 1);
  if (r == 0) r = write_area(pattern);
  if (r == 0) r = write_list(ic_5731_cfg_detect_finger_p3, sizeof ic_5731_cfg_detect_finger_p3, 1);
  if (r == 0) r = write_list(ic_5731_cfg_detect_touch_ndrv, sizeof ic_5731_cfg_detect_touch_ndrv, 1);
  if (r != 0) return r;
  vx_util_msleep(25);
  uint16_t status = 0;
  ic_5731_read_register(0x2506, &status);
  VX_LOGD(kTag, "ndrv-int1 status:%04X", status);
  // Both low bits of 0x2506 must be set, the same condition that ic_5731_query_device_status
  // reports as a touch. The status starts at 0, so without a reading the try counts as a miss.
  return (status & 3) == 3 ? 0 : 1;
}

// Middle-area candidates: 0x180, 0x180, 0x300, 0xC0, 0x600, 0x60, ...
uint32_t mid_pattern(int i) { return i % 2 == 0 ? 0x180u << (i / 2) : 0x180u >> (i / 2); }

// One phase: area 0 lower, 1 middle, 2 upper.
int area_phase(int area) {
  static const char* const kNames[3] = {"ic5731_touch_area_detect_down", "ic5731_touch_area_detect_mid",
                                        "ic5731_touch_area_detect_up"};
  static const char* const kShort[3] = {"down", "mid", "up"};
  static const uint32_t kDefault[3] = {0x30, 0x180, 0xC00};
  // The middle search goes in two directions and gets twice as many tries as the outer ones.
  const int tries = area == 1 ? 12 : 6;
  int result = -1;
  for (int i = 0; i < tries; ++i) {
    // The lower area climbs from 0x30 to 0x600 and the upper one descends from 0xC00 to 0x60, so
    // both move towards the middle.
    const uint32_t p = area == 0 ? 0x30u << i : area == 1 ? mid_pattern(i) : 0xC00u >> i;
    // The other two areas stay empty during a try, so a reported touch can be credited to the area
    // under test.
    uint32_t cfg[3] = {0, 0, 0};
    cfg[area] = p;
    uint8_t pattern[10];
    area_bytes(cfg, pattern);
    VX_LOGD(kTag, "ndrv-%s:%x", kShort[area], p);
    const int r = area_try(pattern);
    // A failed write ends the phase at once and leaves the stored area alone; running out of
    // candidates, by contrast, puts the default back.
    if (r < 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", kNames[area], __LINE__,
                    vx_err_strerror(r));
      return r;
    }
    if (r == 0) {
      m_5731.m_area_cfg[area] = p;
      VX_LOGD(kTag, "ndrv-%s: ok.", kShort[area]);
      result = 0;
      break;
    }
    VX_LOGD(kTag, "ndrv-%s: error.", kShort[area]);
  }
  if (result != 0) m_5731.m_area_cfg[area] = kDefault[area];
  VX_LOGI(kTag, "ndrv-cfg_%s:%08x", kShort[area], m_5731.m_area_cfg[area]);
  return result;
}

// Looks for a working pattern for all three areas, in up to four rounds. A round counts only if
// every phase succeeds, and a failed phase skips the rest of it. Without success the driver goes
// on with whatever m_area_cfg then holds, defaults or earlier finds; the caller gets no result.
void touch_area_detect() {
  m_5731.m_area_cfg[0] = 0x30;
  m_5731.m_area_cfg[1] = 0x180;
  m_5731.m_area_cfg[2] = 0xC00;
  VX_LOGD(kTag, "###################### ndrv area detect enter. ######################");
  bool ok = false;
  for (int cycle = 0; cycle < 4 && !ok; ++cycle) {
    // Each round starts from a freshly reset chip, since the tries of the previous one leave their
    // detection setup behind.
    ic_5731_soft_reset();
    write_list(ic_5731_cfg_ndrv_start, sizeof ic_5731_cfg_ndrv_start, 1);
    ok = true;
    for (int area = 0; area < 3; ++area) {
      const int r = area_phase(area);
      if (r != 0) {
        VX_LOGE(kTag, "%d\n", r);
        ok = false;
        break;
      }
    }
  }
  if (ok) VX_LOGI(kTag, "ndrv area detect success.");
  VX_LOGD(kTag, "use ndrv-cfg is:");
  VX_LOGD(kTag, "down:%08x", m_5731.m_area_cfg[0]);
  VX_LOGD(kTag, " mid:%08x", m_5731.m_area_cfg[1]);
  VX_LOGD(kTag, "  up:%08x", m_5731.m_area_cfg[2]);
}

// After a FIFO underflow: reset, then one step slower while above 1 MHz.
int slow_down(uint32_t* speed, bool apply) {
  const int r = ic_5731_soft_reset();
  if (r != 0) return r;
  if (*speed > 1000000) {
    *speed -= 200000;
    // Changing the stored value alone would not affect the bus, so the new clock is also set
    // there.
    if (apply) vx_spi_config_speed(*speed);
    VX_LOGE(kTag, "underflow set speed=%dk", int(*speed / 1000));
  }
  return 0;
}

// Takes the three header bytes of a FIFO read off the transfer size: 0x3400 is 13,312 and leaves
// 13,309, which ic_5731_read_fifo may cut further. The result is at least 1, because 0 would
// select the default chunk.
uint32_t chunk_of(int entry) {
  return g_stpacksize[entry] > 3 ? uint32_t(g_stpacksize[entry]) - 3 : 1;
}

// Takes up to five test images and lowers m_spi_speed by one step for each underflow, ending at
// the first frame without one. The pixels are not looked at. Starting at 2.8 MHz, five underflows
// end at 1.8 MHz.
void spi_speed_for_image() {
  // 12,800 bytes, one full frame; static to keep it off the stack.
  static uint8_t buf[80 * 80 * 2];
  bool good = false;
  for (int attempt = 0; attempt < 5 && !good; ++attempt) {
    int r = write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 1);
    uint16_t status = 0;
    if (r == 0) r = ic_5731_read_cmd(0x11, &status);
    if (r != 0) {
      VX_LOGE(kTag, "%d \n", r);
      break;
    }
    if (status & 1)
      ic_5731_write_register(0x2904, 1);
    else
      vx_util_msleep(1);
    if (ic_5731_read_fifo(buf, sizeof buf, chunk_of(VX_STPACK_IMAGE)) != 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5731_read_sensor", __LINE__,
                    vx_err_strerror(VX_ERROR_SPI_READ));
      continue;
    }
    uint8_t fifo = 0;
    // No FIFO status means no verdict on this clock, so the next attempt runs at the same speed.
    if (ic_5731_read_cmd_data(0x12, &fifo, 1) != 0) continue;
    if ((fifo & 1) == 0) {
      good = true;
      break;
    }
    VX_LOGE(kTag, "under flow:%02x", fifo);
    // This also resets the chip, which is why the capture list is sent again at the start of the
    // next attempt.
    slow_down(&m_5731.m_spi_speed, true);
  }
  if (!good) VX_LOGE(kTag, "m_spi_speed = %d", int(m_5731.m_spi_speed));
  VX_LOGI(kTag, "m_spi_speed = %d", int(m_5731.m_spi_speed));
  const int r = write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 0);
  if (r != 0) VX_LOGE_CODE(kTag, r);
}

// The same search for the navigation clock. ic_5731_nav_read_frame detects the underflow and
// lowers m_speed_nav itself, so this loop just repeats the setup and the frame start.
void spi_speed_for_nav() {
  // Has to hold m_nav_col times m_nav_row bytes; with 48 by 48 that is 2,304.
  static uint8_t buf[255 * 255];
  vx_spi_config_speed(m_5731.m_speed_nav);
  bool good = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int r = write_list(ic_5731_navi_cfg_list, sizeof ic_5731_navi_cfg_list, 1);
    if (r != 0) {
      VX_LOGE(kTag, "%d \n", r);
      break;
    }
    r = ic_5731_write_register(0x2102, 1);
    if (r != 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5731_nav_next_frame", __LINE__,
                    vx_err_strerror(r));
      break;
    }
    if (ic_5731_nav_read_frame(buf) == 0) {
      good = true;
      break;
    }
  }
  if (!good) VX_LOGE(kTag, "m_speed_nav = %d", int(m_5731.m_speed_nav));
  VX_LOGI(kTag, "m_speed_nav = %d ", int(m_5731.m_speed_nav));
  // Back to the image clock before the restore list, as ordinary register traffic runs at that
  // speed.
  vx_spi_config_speed(m_5731.m_spi_speed);
  const int r = write_list(ic_5731_navi_cfg_list, sizeof ic_5731_navi_cfg_list, 0);
  if (r != 0) VX_LOGE_CODE(kTag, r);
}

}  // namespace

// Reads one navigation frame at the current clock and then asks whether the FIFO ran dry. After an
// underflow the chip has been reset, so the caller must send the navigation list again before the
// next frame.
int ic_5731_nav_read_frame(uint8_t* buf) {
  const uint32_t size = uint32_t(m_5731.m_nav_col) * m_5731.m_nav_row;
  int r = ic_5731_read_fifo(buf, size, chunk_of(VX_STPACK_NAV));
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  uint8_t fifo = 0;
  r = ic_5731_read_cmd_data(0x12, &fifo, 1);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "fifo=%02x", fifo);
  if (fifo & 1) {
    VX_LOGE(kTag, "under flow:%02x", fifo);
    r = slow_down(&m_5731.m_speed_nav, true);
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    // The reset and the slower clock worked, yet the frame in buf is still unusable, so the call
    // must not report success.
    return -1;
  }
  return 0;
}

// ---- power, health and detection clear-down ----

int ic_5731_config_power_mode(int mode) {
  if (mode == 0) {
    const int r = ic_5731_write_cmd(0x08, 0);
    if (r != 0) VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (mode != 2) return 0;
  // A busy controller must not be put to sleep.
  uint8_t st[3] = {0, 0, 0};
  const int busy = ic_5731_read_cmd_data(0x40, st, 3);
  if (busy != 0) {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5731_check_mcu_busy", __LINE__,
                  vx_err_strerror(busy));
  } else if (st[2] & 0x20) {
    VX_LOGI(kTag, "warning: mcu is busy %x", st[2]);
    // A busy controller is reset instead of being put to sleep, and the caller gets VX_ERROR_BUSY,
    // which tells it that the chip is awake.
    ic_5731_soft_reset();
    return VX_ERROR_BUSY;
  }
  const int r = ic_5731_write_cmd(0x07, 0);
  if (r != 0) {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic_5731_sleep_mode", __LINE__,
                  vx_err_strerror(r));
    return r;
  }
  // Reached with the sleep command confirmed. If the busy state could not be read beforehand, that
  // error is returned although the chip was sent to sleep.
  return busy;
}

int ic_5731_wakeup(void) { return ic_5731_write_cmd(0x0C, 1); }

// Makes up to four tries, 1 ms apart, to read an id other than 0x0000 and 0xFFFF, the values a
// data line stuck low or high would give.
int ic_5731_check_alive(void) {
  for (int i = 0; i < 4; ++i) {
    uint16_t id = 0;
    // A failed read counts as a bad id.
    const int r = ic_5731_read_cmd(0xA0, &id);
    VX_LOGD(kTag, "id:%04x", id);
    if (r == 0 && id >= 1 && id <= 0xFFFE) return 0;
    vx_util_msleep(1);
  }
  return VX_ERROR_ESD;
}

// Takes the detection setup back in the order it was built: interrupt, first list, area bytes,
// second list, final list. It must run before a capture or navigation setup, because those lists
// share registers such as 0x2888 and 0x2815.
int ic_5731_clear_detect_mode(void) {
  int r = write_list(ic_5731_cfg_clear_finger_int, sizeof ic_5731_cfg_clear_finger_int, 1);
  if (r == 0) r = write_list(ic_5731_cfg_detect_finger_p1, sizeof ic_5731_cfg_detect_finger_p1, 0);
  // One zero for each byte of the area pattern, sent to the same address as write_area uses.
  for (int i = 0; i < 10 && r == 0; ++i) r = ic_5731_write_register(0x2165, 0);
  if (r == 0) r = write_list(ic_5731_cfg_detect_finger_p3, sizeof ic_5731_cfg_detect_finger_p3, 0);
  // The restore column of the touch list serves the leave and status modes too, as both of their
  // lists also return 0x2501 and 0x2500 to 0.
  if (r == 0) r = write_list(ic_5731_cfg_detect_touch, sizeof ic_5731_cfg_detect_touch, 0);
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

int ic_5731_write_flash(const uint8_t*, int32_t) { return 0; }

// No flash is read. With flag 0 and self calibration on, the buffer gets a fixed text; otherwise a
// coated sensor yields VX_ERROR_INVALID. ic_5731_init sets both device fields, so after it any
// other flag gives that error.
int ic_5731_read_flash(uint8_t* buf, int32_t len, int flag) {
  if (!buf) {
    // A null buffer is a failure, not the positive value that reads as
    // success.
    VX_LOGE(kTag, "error: data is NULL");
    return -1;
  }
  if (len < 0) {
    VX_LOGE(kTag, "read flash len failed %d", len);
    return -1;
  }
  if (flag == 0 && m_fingerprint_device.self_calibrate) {
    static const char kText[] = "MUST calibration in phone.";
    VX_LOGI(kTag, "Compulsory self calibration.");
    memset(buf, 0, size_t(len));
    // The text is cut to the buffer and copied without its terminator; the cleared buffer supplies
    // zeros behind it when there is room.
    const size_t n = size_t(len) < sizeof kText - 1 ? size_t(len) : sizeof kText - 1;
    memcpy(buf, kText, n);
    return 0;
  }
  if (m_fingerprint_device.coating == 1) {
    VX_LOGI(kTag, "sensor is coating, don't need read kvalue");
    return VX_ERROR_INVALID;
  }
  return 0;
}

// ---- gain settings ----

// A1_5731 and A2_5731 are the image pipeline's gain tables (one definition
// for the driver and the pipeline, which the TA links together).

float auto_agc_get_s1_gain(uint32_t reg) { return A1_5731[(reg & 0x70) >> 4]; }

// Computes the base for a target gain from the levels of one grab. The formula divides by the
// first-stage gain of 0x60, so the grab must be made at that gain. With low 100, high 200 and gain
// 0x67 the middle becomes 191 and the result is about 254.6.
float ic_5731_agc_new_base(uint16_t low, uint16_t high, uint8_t gain, float* mid_out) {
  float mid = float((uint32_t(low) + high) / 2);
  const double lim = high * 0.955;
  // The middle is at least 95.5 percent of the highest level: for 100 and 200 the average of 150
  // is replaced by 191.
  if (!(mid > lim)) mid = float(lim);
  if (mid_out) *mid_out = mid;
  const float g0 = auto_agc_get_s1_gain(0x60);
  const float gn = auto_agc_get_s1_gain(gain);
  const float x = mid * 4.0f - 512.0f;
  double xd = double(x) * 0.0007942326490713588 + 1.0 * 0.0015935166636313967;
  // Undoes the gain of the grab; the next step applies the target gain, so with equal first-stage
  // gains the two cancel out.
  xd = xd / g0 / 1.0;
  const float xf = float(xd) * gn;
  return float(double(xf) / 0.0015935166636313967 + 128.0);
}

// Writes the stored image gains. The lists for capture and gain grabs do not contain these
// registers, so the order towards them is free, but a soft reset overwrites them.
int ic_5731_set_agc(void) {
  int r = ic_5731_write_register(0x2881, m_5731.m_agc_info[0]);
  if (r == 0) r = ic_5731_write_register(0x2163, m_5731.m_agc_info[1]);
  if (r == 0) r = ic_5731_write_register(0x2891, m_5731.m_agc_info[2]);
  if (r != 0) VX_LOGE_CODE(kTag, r);
  return r;
}

// Stores a gain record taken from an earlier image. A scan of kind 1 uses it in place of a new
// measurement; pAgc must offer VX_AGC_SIZE bytes.
int ic_5731_init_image_agc(const uint8_t* agc) {
  if (!agc) {
    VX_LOGE(kTag, "pAgc is NULL!");
    return VX_ERROR_INVALID;
  }
  memcpy(m_5731.m_5731_private_agc, agc, VX_AGC_SIZE);
  return 0;
}

// ---- image read ----

namespace {

// Lowers the image clock after an underflow; the soft reset comes first.
int image_underflow(uint8_t fifo) {
  VX_LOGE(kTag, "under flow:%02x", fifo);
  const int r = ic_5731_soft_reset();
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if (m_5731.m_spi_speed > 1000000) {
    m_5731.m_spi_speed -= 200000;
    vx_spi_config_speed(m_5731.m_spi_speed);
    VX_LOGE(kTag, "underflow set speed=%dk", int(m_5731.m_spi_speed / 1000));
  }
  // Negative even though the reset worked, because the frame that ran into the underflow is lost
  // and has to be captured again.
  return -1;
}

int read_agc_params(vx_sensor_data_t* rec) {
  uint8_t gain = 0, base = 0, adc = 0;
  // Every read is tested, so no failed one leaves a stale gain behind.
  int r = ic_5731_read_register8(0x2881, &gain);
  if (r == 0) r = ic_5731_read_register8(0x2163, &base);
  if (r == 0) r = ic_5731_read_register8(0x2891, &adc);
  if (r != 0) return r;
  // Fields 0 and 1 the gain indexes, 4 the base, 6 the converter setting.
  vx_agc_set(rec->agc, 0, uint16_t((gain >> 4) & 7));
  vx_agc_set(rec->agc, 1, uint16_t(gain & 7));
  vx_agc_set(rec->agc, 4, base);
  vx_agc_set(rec->agc, 6, adc);
  // The copy lets the next scan of kind 1 repeat the gains of this image.
  memcpy(m_5731.m_5731_private_agc, rec->agc, VX_AGC_SIZE);
  return 0;
}

// The chip's checksum over the FIFO data is the first of the two bytes. A failed read is repeated
// once, and the result of the second try stands.
int chip_image_crc(uint8_t* crc) {
  uint8_t b[2] = {0, 0};
  int r = ic_5731_read_cmd_data(0x20, b, 2);
  if (r != 0) {
    VX_LOGE(kTag, "read crc data error, err = %d", r);
    r = ic_5731_read_cmd_data(0x20, b, 2);
  }
  *crc = b[0];
  return r;
}

}  // namespace

// Collects a capture that was started before. The order is fixed: read the gains, open the
// checksum, empty the FIFO, compare checksums, ask for an underflow, then clear the interrupts and
// restore the capture registers. A failure ends with a soft reset, so the capture cannot be read a
// second time.
int ic_5731_read_sensor_data(vx_sensor_data_t* rec, int index) {
  if (!rec) {
    VX_LOGE(kTag, "raw_data is NULL.");
    // A refused call resets the chip as well, so the waiting capture is dropped and a new one has
    // to be started.
    ic_5731_soft_reset();
    return VX_ERROR_INVALID;
  }
  if (index < 0 || index >= rec->max_count) {
    VX_LOGE(kTag, "index(%d) >= raw_data->max_count(%d)", index, rec->max_count);
    ic_5731_soft_reset();
    return VX_ERROR_INVALID;
  }
  // The frame slots are sized by the record; only the bound geometry fits.
  if (rec->cols != 80 || rec->rows != 80) {
    VX_LOGE(kTag, "record of %d x %d, not 80 x 80", rec->cols, rec->rows);
    ic_5731_soft_reset();
    return VX_ERROR_INVALID;
  }
  if (index != rec->used_count) {
    if (index != 0)
      VX_LOGI(kTag, "Warning: index(%d) != raw_data->used_count(%d). There may be a mistake!", index,
              rec->used_count);
    // The count follows the index, so the increment at the end leaves index + 1. Index 0 starts
    // the record again; frames above the index no longer count.
    rec->used_count = uint8_t(index);
  }
  const uint32_t bytes = 80u * 80u * 2u;
  uint8_t* frame = reinterpret_cast<uint8_t*>(vx_sensor_data_frame(rec, index));
  memset(frame, 0, bytes);
  int r = ic_5731_clear_int();
  if (r == 0) {
    memset(rec->agc, 0, VX_AGC_SIZE);
    r = read_agc_params(rec);
  }
  if (r == 0) r = write_list(ic_5731_cfg_open_crc, sizeof ic_5731_cfg_open_crc, 1);
  if (r == 0) r = ic_5731_read_fifo(frame, bytes, kIc5731FifoChunk);
  uint8_t chip_crc = 0;
  if (r == 0) r = chip_image_crc(&chip_crc);
  if (r == 0) {
    // Runs over the bytes as they arrived. The comparison has to happen before anything deciphers
    // or alters the frame.
    const uint8_t crc = vx_crc_8(frame, int32_t(bytes), 0);
    if (crc != chip_crc) {
      VX_LOGE(kTag, "image crc fail: %d-%d", crc, chip_crc);
      r = VX_ERROR_CHECKSUM;
    } else {
      VX_LOGD(kTag, "'%s' image crc ok", "ic_5731_compare_crc");
    }
  }
  uint8_t fifo = 0;
  if (r == 0) r = ic_5731_read_cmd_data(0x12, &fifo, 1);
  if (r == 0) {
    VX_LOGD(kTag, "fifo ,fifo=%02x", fifo);
    // Returns directly because image_underflow has already reset the chip; the common error path
    // would do it a second time.
    if (fifo & 1) return image_underflow(fifo);
  }
  if (r == 0) r = write_list(ic_5731_cfg_clear_image_int, sizeof ic_5731_cfg_clear_image_int, 1);
  if (r == 0) r = write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 0);
  if (r != 0) {
    ic_5731_soft_reset();
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "%s:raw_data->agc_params: ", __func__);
  // Counted last, so a frame that failed any step is not part of the record.
  ++rec->used_count;
  return 0;
}

// ---- gain control and scan ----

namespace {

constexpr uint32_t kGrabBytes = 4096;     // 2,048 pixels of 16 bits
constexpr uint32_t kNavGrabBytes = 1600;  // 1,600 pixels of 8 bits
// Bus clock during the full gain control; auto_agc_calc goes back to m_spi_speed afterwards.
constexpr uint32_t kAgcClock = 6000000;

void log_step(const char* step, int r) {
  vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", step, __LINE__, vx_err_strerror(r));
}

// Second-stage gain in tenths of a gain register value.
uint16_t s2_of(uint8_t gain) { return uint16_t(A2_5731[gain & 7] * 10.0f + 0.5f); }

// The stored base by the formula's clamps: above 255 it is 255, above 160
// the value truncated, else the base stays.
uint8_t formula_base(float newbase, uint8_t keep) {
  if (newbase > 255.0f) {
    VX_LOGI(kTag, "Warning: newbase(%f) > %d, set base to %d.", double(newbase), 255, 255);
    return 255;
  }
  if (newbase > 160.0f) return uint8_t(newbase);
  return keep;
}

// One grab with 64 levels trimmed at each end: its lowest and highest levels.
int grab(uint8_t* buf, uint32_t len, uint16_t* low, uint16_t* high) {
  // Index 0 goes in as the number of levels to trim; the results come back in the same array. If
  // the grab fails, low and high are both 0.
  uint16_t stats[7] = {64, 0, 0, 0, 0, 0, 0};
  const int r = auto_agc_scan_invciper_historgam(buf, len, stats);
  *low = stats[VX_HIST_MIN];
  *high = stats[VX_HIST_MAX];
  return r;
}

// Writes gain, base and converter setting in the order of m_agc_info and stops at the first error,
// so a failure can leave old and new values mixed in the chip.
int write_front_end(uint8_t gain, uint8_t base, uint8_t converter) {
  int r = ic_5731_write_register(0x2881, gain);
  if (r == 0) r = ic_5731_write_register(0x2163, base);
  if (r == 0) r = ic_5731_write_register(0x2891, converter);
  return r;
}

// The gain register as the chip holds it, and its second-stage gain.
int read_gain(uint8_t* gain, uint16_t* s2) {
  const int r = ic_5731_read_register8(0x2881, gain);
  *s2 = s2_of(*gain);
  return r;
}

// Base moves of the full procedure, logged as it does.
uint8_t move_base(uint8_t base, uint16_t mid, uint16_t s2, const char* up, const char* down) {
  // The new base comes from this call alone; the branches below repeat its step to log it.
  const uint8_t nb = ic_5731_agc_adjust_base(base, mid, s2);
  if (mid > 128)
    VX_LOGD(kTag, "%s%d", up, int(uint16_t((mid * 20 - 2560) / s2)));
  else if (mid < 128)
    VX_LOGD(kTag, "%s%d", down, int(uint16_t((2560 - mid * 20) / s2)));
  return nb;
}

// The full automatic gain control.  0 when it settled, -1 when it gave up,
// another negative value for a failed step.
int agc_steps(uint8_t* buf) {
  uint16_t low = 0, high = 0, s2 = 0;
  // gain is the first-stage value being stepped down, while reg is the register as last read from
  // the chip. Starting at 0x60 leaves the second stage at index 0 during the first phase.
  uint8_t gain = 0x60, base = 0x80, reg = 0;
  int r = write_list(ic_5731_auto_agc_cfg_list, sizeof ic_5731_auto_agc_cfg_list, 1);
  if (r != 0) return r;
  VX_LOGD(kTag, "agc-->>> set agc init value start");
  if ((r = write_front_end(gain, base, 0)) != 0) return r;
  // First base adjustment.
  if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
  if ((r = read_gain(&reg, &s2)) != 0) return r;
  VX_LOGD(kTag, "agc-->>> s2:%d", s2);
  // The base is moved so that the middle of the levels lands at 128. With levels 100 and 200 the
  // middle is 150; at an s2 of 10 the step is (3000 - 2560) / 10 = 44, and the base goes from 128
  // to 172.
  base = move_base(base, uint16_t((low + high) / 2), s2, "agc-->>> m_agcBase+:", "agc-->>> m_agcBase-:");
  if ((r = ic_5731_write_register(0x2163, base)) != 0) return r;
  VX_LOGD(kTag, "agc-->>> base:%d", base);
  // First-stage gain: lower it until the levels fit; 0x30 is taken as it is.
  for (;;) {
    if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
    VX_LOGD(kTag, "agc-->>> %d-%d-%d", low, high, gain);
    // The window reaches 64 levels to either side of the target 128.
    if (low >= 64 && high <= 192) {
      VX_LOGD(kTag, "agc-->>> break;");
      break;
    }
    VX_LOGD(kTag, "agc-->>> m_agcGain-=0x10");
    // From 0x60 the steps are 0x50, 0x40 and 0x30, so the loop ends after three reductions at the
    // latest. After each reduction but the last, the base is centred again, since the gain change
    // shifts the levels.
    gain = uint8_t(gain - 0x10);
    if ((r = ic_5731_write_register(0x2881, gain)) != 0) return r;
    if (gain == 0x30) break;
    if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
    if ((r = read_gain(&reg, &s2)) != 0) return r;
    base = move_base(base, uint16_t((low + high) / 2), s2, "agc-->>> m_agcBase+:", "agc-->>> m_agcBase-:");
    if ((r = ic_5731_write_register(0x2163, base)) != 0) return r;
  }
  VX_LOGD(kTag, "agc-->>> gain-base-adc:%02x-%02x-%02x", gain, base, 0);
  // Second-stage gain from the peak-to-peak.
  if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
  uint16_t p = uint16_t((high - low) / 2);
  // A flat image gives no signal to scale, so the procedure gives up instead of choosing a gain
  // from it.
  if (p == 0) return -1;
  VX_LOGD(kTag, "agc-->>> m_ptpVal:%d", p);
  if ((r = read_gain(&reg, &s2)) != 0) return r;
  // Replaces the low three bits, the second-stage index, and keeps the first-stage part found
  // above.
  if ((r = ic_5731_write_register(0x2881, uint8_t((reg & 0xF8) | ic_5731_agc_s2_index(p, s2)))) != 0)
    return r;
  VX_LOGD(kTag, "agc-->>> ....");
  // Base again at the new gain.
  if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
  // The register has just changed, so the second-stage gain is fetched anew; the base step below
  // is divided by it.
  if ((r = read_gain(&reg, &s2)) != 0) return r;
  const uint16_t mid = uint16_t((low + high) / 2);
  VX_LOGD(kTag, "agc-->>> s2:%d", s2);
  VX_LOGD(kTag, "agc-->>> m_midVal:%d", mid);
  VX_LOGD(kTag, "agc-->>> m_agcBase:%x", base);
  base = move_base(base, mid, s2, "agc-->>> +diff:", "agc-->>> -diff:");
  if ((r = ic_5731_write_register(0x2163, base)) != 0) return r;
  VX_LOGD(kTag, "agc-->>> m_agcBase:%x", base);
  VX_LOGD(kTag, "agc-->>> get m_ptpVal start");
  // Converter setting.
  if ((r = grab(buf, kGrabBytes, &low, &high)) != 0) return r;
  p = uint16_t((high - low) / 2);
  if (p == 0) return -1;
  VX_LOGD(kTag, "agc-->>> update adc start");
  // The range is measured again at the new gain and base, because the converter setting depends on
  // what those left over.
  const uint8_t adc = ic_5731_agc_converter(p);
  if ((r = ic_5731_write_register(0x2891, adc)) != 0) return r;
  VX_LOGD(kTag, "agc4, gain-base-adc:%02x-%02x-%02x", reg, base, adc);
  VX_LOGD(kTag, "agc-->>> read agc para start");
  // The settings as the chip holds them; a base of 160 or less is no fit.
  uint8_t got_base = 0, got_gain = 0, got_adc = 0;
  if ((r = ic_5731_read_register8(0x2163, &got_base)) != 0) return r;
  if (got_base <= 160) return -1;
  if ((r = ic_5731_read_register8(0x2881, &got_gain)) != 0) return r;
  if ((r = ic_5731_read_register8(0x2891, &got_adc)) != 0) return r;
  // Stored after all three reads succeeded, so a run that gave up or failed leaves the last
  // settled gains for later scans.
  m_5731.m_agc_info[0] = got_gain;
  m_5731.m_agc_info[1] = got_base;
  m_5731.m_agc_info[2] = got_adc;
  return 0;
}

// Runs the gain control and puts its outcome in agc_state: 2 when it settled, 1 when it gave up or
// failed. The caller gets 0 in both cases, so a scan goes on with whatever gains the chip holds.
int auto_agc_calc() {
  int r = vx_spi_config_speed(kAgcClock);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  uint8_t* buf = static_cast<uint8_t*>(vx_util_malloc(kGrabBytes));
  if (!buf) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  vx_util_timing(0);
  r = agc_steps(buf);
  if (r != 0 && r != -1) log_step("ic_5731_auto_agc_calc", r);
  const bool gave_up = r == -1;
  VX_LOGD(kTag, "agc-->>>gain=%02x, base:%02x, adc:%02x", m_5731.m_agc_info[0], m_5731.m_agc_info[1],
          m_5731.m_agc_info[2]);
  // The chip leaves the grab configuration whatever the outcome.
  const int restore = write_list(ic_5731_auto_agc_cfg_list, sizeof ic_5731_auto_agc_cfg_list, 0);
  if (restore != 0) {
    log_step("ic_5731_auto_agc_calc", restore);
    // A settled gain with a failed restore counts as a failure, as the chip may still hold part of
    // the grab setup.
    if (r == 0) r = restore;
  }
  if (r == 0) {
    VX_LOGI(kTag, "agc-->>>ok image time:(%dms)", vx_util_timing(1));
    m_fingerprint_device.agc_state = 2;
    VX_LOGD(kTag, "agc state:running");
  } else {
    if (gave_up) VX_LOGI(kTag, "agc-->>>give up image time:(%dms)", vx_util_timing(1));
    m_fingerprint_device.agc_state = 1;
    VX_LOGI(kTag, "agc state:fail");
  }
  vx_util_free(buf);
  // Takes over r, so from here the return value speaks for the bus clock and no longer for the
  // gain control.
  r = vx_spi_config_speed(m_5731.m_spi_speed);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return 0;
}

// The base alone, once the adapter accepted an image at these settings.
void agc_base_calc() {
  // 0xA0 is 160, the bound of formula_base, so a failed grab or a result of 160 or less leaves
  // this base in place.
  m_5731.m_agc_info[1] = 0xA0;
  uint8_t* buf = static_cast<uint8_t*>(vx_util_malloc(kGrabBytes));
  if (!buf) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return;
  }
  uint16_t low = 0, high = 0;
  int r = write_list(ic_5731_auto_agc_cfg_list, sizeof ic_5731_auto_agc_cfg_list, 1);
  // The starting point the formula expects: first-stage gain 0x60 and base 0x80, which is the 128
  // it adds.
  if (r == 0) r = write_front_end(0x60, 0x80, 0);
  if (r == 0) r = grab(buf, kGrabBytes, &low, &high);
  if (r == 0) {
    float mid = 0;
    // The gain stays as stored and just the base is fitted to it. The result reaches the chip when
    // the caller runs ic_5731_set_agc.
    const float nb = ic_5731_agc_new_base(low, high, m_5731.m_agc_info[0], &mid);
    VX_LOGI(kTag, "agc mid = %f  newbase = %f ", double(mid), double(nb));
    m_5731.m_agc_info[1] = formula_base(nb, m_5731.m_agc_info[1]);
  } else {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d \n", "ic_5731_agc_base_calc", __LINE__, r);
  }
  vx_util_free(buf);
}

// Starts a capture and waits for it; a capture still not ready after 50
// polls is left to the image read's checks.
int capture_start(int kind) {
  // The gains must already be in the chip, because the last entry of this list starts the capture.
  int r = write_list(ic_5731_cfg_capture_image, sizeof ic_5731_cfg_capture_image, 1);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  for (int i = 0; i < 50; ++i) {
    uint16_t st = 0;
    r = ic_5731_read_cmd(0x11, &st);
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    // Bit 0 of the status marks a finished image. The polls have no pause between them; the bus
    // transfers alone set their pace.
    if (st & 1) {
      ic_5731_write_register(0x2904, 1);
      VX_LOGD(kTag, "mode %d: image is ready.", kind);
      return 0;
    }
  }
  VX_LOGD(kTag, "mode %d: waiting image ready...", kind);
  vx_util_msleep(1);
  return 0;
}

}  // namespace

// Moves the base by the distance of mid from 128, scaled by the second-stage gain in tenths, and
// keeps the result of a move within 4 to 252. For mid 100 and s2 20 the step is 560 / 20 = 28, so
// base 128 becomes 100. An s2 of 0 leaves the base alone and avoids the division.
uint8_t ic_5731_agc_adjust_base(uint8_t base, uint16_t mid, uint16_t s2) {
  if (s2 == 0) return base;
  if (mid > 128) {
    const uint16_t d = uint16_t((int(mid) * 20 - 2560) / int(s2));
    const int nb = int(base) + d;
    return uint8_t(nb > 252 ? 252 : nb);
  }
  if (mid < 128) {
    const uint16_t d = uint16_t((2560 - int(mid) * 20) / int(s2));
    // Compared before subtracting: a step as large as the base would otherwise wrap around to a
    // high value.
    return int(d) + 4 >= int(base) ? 4 : uint8_t(base - d);
  }
  return base;
}

// Picks the second-stage index from half the peak-to-peak p: the smaller the signal, the higher
// the index. For p 64 and s2 20 it is 5120 / 256 = 20, divided by 10 gives k = 2 and index 1. A p
// of 0 gets the highest index.
uint8_t ic_5731_agc_s2_index(uint16_t p, uint16_t s2) {
  if (p == 0) return 7;
  const uint16_t k = uint16_t(uint16_t((uint32_t(s2) * 256) / (uint32_t(p) * 4)) / 10);
  if (k < 2) return 0;
  if (k < 4) return 1;
  if (k < 6) return 2;
  if (k < 8) return 3;
  if (k < 10) return 4;
  if (float(k) < 11.2f) return 5;
  if (k < 12) return 6;
  return 7;
}

// A smaller signal gives a higher setting, from 0 to 15. For p 40 the quotient is 3840 / 160 = 24
// and the setting 9; p 64 gives 15 and setting 0; p 30 gives 32 and is held at 15.
uint8_t ic_5731_agc_converter(uint16_t p) {
  if (p == 0) return 15;
  const uint16_t q = uint16_t(3840 / (uint32_t(p) * 4));
  if (q <= 14) return 0;
  if (q <= 31) return uint8_t(q - 15);
  return 15;
}

// Takes one small frame for the gain control: clear interrupts, start, wait, read, acknowledge,
// decipher in place and build the histogram. stats[0] must hold the trim count on entry. The
// deciphering has to come before the histogram, which would otherwise count ciphered values.
int auto_agc_scan_invciper_historgam(uint8_t* buf, uint32_t len, uint16_t stats[7]) {
  int r = ic_5731_clear_int();
  if (r == 0) r = ic_5731_write_register(0x2102, 1);
  if (r == 0) {
    vx_util_msleep(1);
    uint8_t st[2] = {0, 0};
    r = ic_5731_read_cmd_data(0x12, st, 2);
    // A frame that is not ready gets one more millisecond, then the FIFO is read without asking
    // again.
    if (r == 0 && (st[1] & 0x08) == 0) {
      VX_LOGD(kTag, "agc-->>> agc image raw is no ready");
      vx_util_msleep(1);
    }
  }
  if (r == 0) r = ic_5731_read_fifo(buf, len, kIc5731FifoChunk);
  if (r == 0) r = ic_5731_write_register(0x2904, 1);
  if (r == 0) {
    uint16_t rem = 0;
    r = ic_5731_read_register(0x2906, &rem);
    if (r == 0) VX_LOGD(kTag, "agc-->>> fifo rem cnt is %04x", rem);
  }
  if (r != 0) {
    log_step("auto_agc_get_image", r);
    VX_LOGE(kTag, "'%s'.", vx_err_strerror(r));
    return r;
  }
  // Gain grabs are keyed with the family id; this id packs nothing.
  cv_invciper_data(buf, int32_t(len), int32_t(0xFFFF5731u));
  // The last but one argument tells the histogram the pixel format. With 8-bit pixels len is the
  // pixel count; with 16-bit ones it is half, so 4,096 bytes are 2,048 pixels.
  if (m_5731.m_normal_agc == 0)
    vx_util_image_histogram(buf, len, stats, 0, 255);
  else
    vx_util_image_histogram(buf, len / 2, stats, 2, 255);
  return 0;
}

// Sets the gains and starts a capture. Kind 0 measures them: just the base when agc_state is 3,
// otherwise the full procedure. Kind 1 reuses the stored gain record, and any other kind takes
// m_agc_info as it stands.
int ic_5731_scan_mode(int kind) {
  int r = 0;
  if (kind == 0) {
    if (m_fingerprint_device.agc_state == 3) {
      agc_base_calc();
      r = ic_5731_set_agc();
      if (r != 0) {
        VX_LOGE_CODE(kTag, r);
        return r;
      }
    } else {
      r = auto_agc_calc();
      if (r != 0) return r;
    }
  } else if (kind == 1) {
    const uint8_t* a = m_5731.m_5731_private_agc;
    // The shift binds tighter than the bitwise or, so second-stage 7 and first-stage 6 give 0x67.
    const uint8_t gain = uint8_t((vx_agc_get(a, 1) & 7) | (vx_agc_get(a, 0) & 7) << 4);
    // Fields 4 and 6 are 16 bits wide, so their low bytes lie at offsets 8 and 12.
    const uint8_t base = a[8], adc = a[12];
    r = write_front_end(gain, base, adc);
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    VX_LOGD(kTag, "%s %04x-%02x-%02x", "ic_5731_set_image_agc", gain, base, adc);
  } else {
    r = ic_5731_set_agc();
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
  }
  return capture_start(kind);
}

int ic_5731_raw_scan_mode(int kind) {
  const int r = ic_5731_scan_mode(kind == 0 ? 1 : 2);
  // Makes the next ic_5731_query_device_status report an image without reading the chip's
  // interrupt status, since this capture was not triggered by a touch.
  m_5731.m_raw_scan_flag = 1;
  return r;
}

// ---- modes, status and navigation ----

namespace {

// Idle first, then wake-up, with a millisecond after each. Both commands are unverified, so the
// pauses stand in for a confirmation.
int wake_up_device() {
  int r = ic_5731_write_cmd(0x08, 0);
  if (r == 0) {
    vx_util_msleep(1);
    r = ic_5731_write_cmd(0x0C, 1);
  }
  if (r == 0) vx_util_msleep(1);
  return r;
}

// Touch detection armed with the given sensitivity and final list.
int arm_detect(int finger_mode, const ic5731_entry* list, uint32_t size, bool touch_cmd) {
  int r = ic_5731_set_sensitivity_level(finger_mode, int(cfg_u32(355)));
  if (r == 0) r = ic_5731_cfg_finger_detect();
  if (r == 0 && touch_cmd) r = ic_5731_write_cmd(0x15, 8);
  // The final list comes last because it writes the 0x2500 value for the chosen event over the one
  // from the common setup.
  if (r == 0) r = write_list(list, size, 1);
  return r;
}

// One attempt at a mode. ic_5731_config_device_mode repeats it from the start on failure, so each
// branch has to be a complete sequence. An unknown mode sends nothing and counts as success.
int mode_steps(int mode) {
  int r = 0;
  switch (mode) {
    case VX_DEVICE_MODE_IDLE:
      VX_LOGI(kTag, "enter IDLE mode.");
      r = ic_5731_write_cmd(0x08, 0);
      if (r != 0) log_step("ic_5731_idle_mode", r);
      break;
    case VX_DEVICE_MODE_WAIT_AND_SCAN:
    case VX_DEVICE_MODE_WAIT_TOUCH:
    case VX_DEVICE_MODE_NAVIGATION:
      VX_LOGI(kTag, "enter WAIT_TOUCH mode.");
      // The three modes look the same to the chip. What happens on the touch is decided later by
      // m_touch_mode, which ic_5731_config_device_mode has set by now.
      r = arm_detect(1, ic_5731_cfg_detect_touch, sizeof ic_5731_cfg_detect_touch, true);
      if (r != 0) log_step("ic_5731_wait_touch_mode", r);
      break;
    case VX_DEVICE_MODE_WAIT_LEAVE:
      VX_LOGI(kTag, "enter WAIT_LEAVE mode.");
      r = arm_detect(0, ic_5731_cfg_detect_leave, sizeof ic_5731_cfg_detect_leave, true);
      if (r != 0) log_step("ic_5731_wait_leave_mode", r);
      break;
    case VX_DEVICE_MODE_CHECK_FINGER:
      VX_LOGI(kTag, "enter CHECK_FINGER mode.");
      r = arm_detect(1, ic_5731_cfg_detect_status, sizeof ic_5731_cfg_detect_status, false);
      if (r != 0) log_step("read_finger_status", r);
      break;
    case VX_DEVICE_MODE_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_SCAN mode.");
      r = ic_5731_raw_scan_mode(0);
      if (r != 0) log_step("ic_5731_raw_scan_mode", r);
      break;
    case VX_DEVICE_MODE_FAST_SCAN:
      VX_LOGI(kTag, "enter VX_DEVICE_MODE_FAST_SCAN mode.");
      r = ic_5731_raw_scan_mode(1);
      if (r != 0) log_step("ic_5731_raw_scan_mode", r);
      break;
    case VX_DEVICE_MODE_EXIT:
      VX_LOGI(kTag, "enter DEVICE_EXIT mode.");
      r = ic_5731_soft_reset();
      if (r != 0) log_step("ic_5731_soft_reset", r);
      break;
    default:
      break;
  }
  return r;
}

// The navigation base: one 8-bit grab at the start settings, the base
// formula at the navigation gain.
void nav_agc_calc() {
  uint8_t* buf = static_cast<uint8_t*>(vx_util_malloc(kNavGrabBytes));
  if (!buf) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return;
  }
  uint16_t low = 0, high = 0;
  int r = write_list(ic_5731_auto_nav_agc_cfg_list, sizeof ic_5731_auto_nav_agc_cfg_list, 1);
  if (r == 0) r = write_front_end(0x60, 0x80, 0);
  if (r == 0) r = vx_spi_config_speed(m_5731.m_speed_nav);
  if (r == 0) {
    // Switches the histogram to 8-bit pixels; the reset to 1 below runs on the failure path as
    // well, so later image grabs are counted correctly.
    m_5731.m_normal_agc = 0;
    r = grab(buf, kNavGrabBytes, &low, &high);
  }
  if (r == 0) {
    float mid = 0;
    const float nb = ic_5731_agc_new_base(low, high, m_5731.m_nav_agc_info[0], &mid);
    VX_LOGD(kTag, "new agc mid = %f  newbase = %f ", double(mid), double(nb));
    // A result of 160 or less keeps the previous navigation base, as does a failed grab.
    m_5731.m_nav_agc_info[1] = formula_base(nb, m_5731.m_nav_agc_info[1]);
  } else {
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d \n", "ic_5731_nav_agc_calc", __LINE__, r);
  }
  // Image grabs and register traffic go on at their own settings.
  m_5731.m_normal_agc = 1;
  vx_spi_config_speed(m_5731.m_spi_speed);
  vx_util_free(buf);
}

// Starts the first navigation frame, which ic_5731_get_nav_data then collects. The start bit comes
// after the list, as the list does not contain it.
int nav_image_scan() {
  const uint8_t* n = m_5731.m_nav_agc_info;
  int r = write_front_end(n[0], n[1], n[2]);
  if (r == 0) r = write_list(ic_5731_navi_cfg_list, sizeof ic_5731_navi_cfg_list, 1);
  if (r == 0) r = ic_5731_write_register(0x2102, 1);
  uint16_t st = 0;
  if (r == 0) r = ic_5731_read_cmd(0x11, &st);
  if (r != 0) {
    log_step("ic_5731_nav_image_scan", r);
    return r;
  }
  if ((st & 1) == 0) {
    vx_util_msleep(1);
    VX_LOGI(kTag, "nav image wait...");
  }
  return 0;
}

}  // namespace

// Wakes the chip, sets up the mode with up to four attempts and then sends 0x0D. device_mode
// changes only when everything succeeded. Whatever error the last attempt had, the caller sees
// VX_ERROR_NO_DEVICE.
int ic_5731_config_device_mode(int mode) {
  VX_LOGD(kTag, "'%s' enter. mode is %s", __func__, name_of_device_mode(uint32_t(mode)));
  int r = wake_up_device();
  if (r != 0) {
    log_step("ic_5731_wake_up_device", r);
    return r;
  }
  // Tells ic_5731_query_device_status what to do on a touch: 1 captures an image, 2 starts
  // navigation, 0 just reports the finger.
  m_5731.m_touch_mode = mode == VX_DEVICE_MODE_WAIT_AND_SCAN ? 1 : mode == VX_DEVICE_MODE_NAVIGATION ? 2 : 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    r = mode_steps(mode);
    if (r == 0) break;
  }
  if (r != 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_NO_DEVICE);
    return VX_ERROR_NO_DEVICE;
  }
  r = ic_5731_write_cmd(0x0D, 0);
  if (r != 0) {
    log_step("ic_5731_enter_low_power", r);
    return r;
  }
  m_fingerprint_device.device_mode = uint16_t(mode);
  return 0;
}

// Reads why the chip raised its interrupt and does the follow-up work inside the call, so for a
// pending scan or navigation it returns only after the gain control ran and the capture was
// started.
int ic_5731_query_device_status(uint32_t* state) {
  if (!state) return VX_ERROR_INVALID;
  if (m_5731.m_raw_scan_flag) {
    // The flag is used up by one query; the next one goes to the chip again.
    m_5731.m_raw_scan_flag = 0;
    *state = VX_DEVICE_STAT_IMAGE_READY;
    return 0;
  }
  uint16_t st = 0;
  int r = ic_5731_read_cmd(0x11, &st);
  if (r != 0) {
    log_step("ic_5731_read_int_status", r);
    return r;
  }
  // The low byte is the second byte received, as command replies come high byte first.
  const uint8_t code = uint8_t(st);
  VX_LOGI(kTag, "int:0x%02x", code);
  if (code == 0x08 && m_5731.m_touch_mode == 1) {
    VX_LOGI(kTag, "image");
    // Detection has to be taken down before the scan. Its restore values would otherwise overwrite
    // registers that the capture list sets.
    r = ic_5731_clear_detect_mode();
    if (r == 0) r = ic_5731_scan_mode(0);
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    *state = VX_DEVICE_STAT_IMAGE_READY;
    m_5731.m_touch_mode = 0;
    return 0;
  }
  if (code == 0x08 && m_5731.m_touch_mode == 2) {
    r = ic_5731_clear_detect_mode();
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    // Without a result, in case its grab fails: navigation then starts with the base it had
    // before.
    nav_agc_calc();
    r = nav_image_scan();
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    *state = VX_DEVICE_STAT_IMAGE_READY;
    m_5731.m_touch_mode = 0;
    return 0;
  }
  if (code == 0x08) {
    uint16_t finger = 0;
    // The finger bits are read first, because clearing the detection resets the registers around
    // them.
    r = ic_5731_read_register(0x2506, &finger);
    if (r == 0) r = ic_5731_clear_detect_mode();
    if (r != 0) {
      VX_LOGE_CODE(kTag, r);
      return r;
    }
    if ((finger & 3) == 3) {
      VX_LOGI(kTag, "irq: fp touch");
      *state = VX_DEVICE_STAT_FINGER_TOUCHED;
    } else if ((finger & 3) == 1) {
      VX_LOGI(kTag, "irq: fp leave");
      *state = VX_DEVICE_STAT_FINGER_LEFT;
    }
    // Other finger bits leave the state as the caller passed it.
    m_5731.m_touch_mode = 0;
    return 0;
  }
  if (code == 0x10) {
    *state = VX_DEVICE_STAT_RESET;
    // The chip has lost its setup, so it is loaded again before the caller learns of the reset.
    // The mode has to be configured anew.
    r = ic_5731_soft_reset();
    if (r != 0) VX_LOGE_CODE(kTag, r);
    return r;
  }
  *state = VX_DEVICE_STAT_UNDEF;
  return 0;
}

// Arms a check, waits a millisecond and reads the finger bits. The status is 1 for a touch and 2
// for a finger that left or any other reading; the first parameter is not used. On a failed read
// it is 0.
int ic_5731_get_finger_status(int, uint8_t* status) {
  int r = ic_5731_config_device_mode(VX_DEVICE_MODE_CHECK_FINGER);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  vx_util_msleep(1);
  uint8_t got = 0;
  uint16_t finger = 0;
  r = ic_5731_read_register(0x2506, &finger);
  if (r != 0) {
    if (status) *status = 0;
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  if ((finger & 3) == 1) {
    VX_LOGI(kTag, "%s finger:leave+int", __func__);
    got = 2;
  } else if ((finger & 3) == 3) {
    VX_LOGI(kTag, "%s finger:touch+int", __func__);
    got = 1;
  } else {
    VX_LOGI(kTag, "%s finger:other", __func__);
    got = 2;
  }
  if (status) *status = got;
  r = ic_5731_clear_detect_mode();
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  return 0;
}

// Fills the record with consecutive frames until it is full, a step fails or the image turns dark.
// A failed step ends the loop but not the call: 0 is returned, and count says how many frames are
// valid.
int ic_5731_get_nav_data(vx_nav_data_t* rec) {
  if (!rec) {
    ic_5731_soft_reset();
    return VX_ERROR_INVALID;
  }
  // The frames are m_nav_col x m_nav_row bytes; a record of another shape
  // has no room for them.
  if (rec->cols != m_5731.m_nav_col || rec->rows != m_5731.m_nav_row) {
    VX_LOGE(kTag, "nav_data is %ux%u", unsigned(rec->cols), unsigned(rec->rows));
    ic_5731_soft_reset();
    return VX_ERROR_INVALID;
  }
  rec->count = 0;
  const uint32_t size = uint32_t(m_5731.m_nav_col) * m_5731.m_nav_row;
  uint8_t* work = static_cast<uint8_t*>(vx_util_malloc(size));
  if (!work) {
    ic_5731_soft_reset();
    return VX_ERROR_NO_MEMORY;
  }
  vx_spi_config_speed(m_5731.m_speed_nav);
  vx_util_msleep(1);
  // With nav_bits at 8 this gives 0x10008.
  const int32_t mode = int32_t(uint32_t(m_fingerprint_device.nav_bits) | 0x10000u);
  uint32_t count = 0;
  // Room is tested before every frame, so a capacity of 0 reads nothing.
  for (uint32_t n = 0; n < rec->capacity; ++n) {
    int r = ic_5731_write_register(0x2904, 1);
    if (r != 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d \n", __func__, __LINE__, r);
      break;
    }
    uint8_t* frame = vx_nav_data_frame(rec, int(n));
    r = ic_5731_nav_read_frame(frame);
    if (r != 0) {
      vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): %d \n", __func__, __LINE__, r);
      break;
    }
    // The next frame is started before this one is examined, so the chip captures while the
    // histogram is computed.
    r = ic_5731_write_register(0x2102, 1);
    if (r < 0) {
      log_step("ic_5731_nav_next_frame", r);
      break;
    }
    // The work is done on a copy; the record keeps the bytes as they came from the chip.
    memcpy(work, frame, size);
    cv_cryption_data(work, int32_t(size), work, size, mode, m_fingerprint_device.module_id);
    uint16_t stats[7] = {64, 0, 0, 0, 0, 0, 0};
    vx_util_image_histogram(work, size, stats, 0, 255);
    // A dark frame: the finger has left.
    if (stats[VX_HIST_MID] < 50) break;
    // Set after the darkness test, so the dark frame that ends the loop is not counted although
    // its bytes are in the record.
    count = n + 1;
  }
  vx_util_free(work);
  // Ends navigation on each way out of the loop, including the frame that was started but not
  // read.
  ic_5731_soft_reset();
  vx_spi_config_speed(m_5731.m_spi_speed);
  rec->count = uint8_t(count);
  VX_LOGI(kTag, "nav num:%d", int(count));
  return 0;
}

// Captures a test pattern into slot 0 of the record, replacing the frame there. Kinds other than 2
// and 3 return 0 without touching the chip or the record.
int ic_5731_get_test_image(int kind, vx_sensor_data_t* rec, int, uint32_t*) {
  if (kind != 2 && kind != 3) return 0;
  const uint8_t pattern = kind == 2 ? 0 : 2;
  int r = ic_5731_soft_reset();
  if (r == 0) r = write_list(ic_5731_cfg_badpoint, sizeof ic_5731_cfg_badpoint, 1);
  if (r != 0) {
    log_step("ic_5731_get_sensor_diff", r);
    VX_LOGE(kTag, "err:ic5731_get_test_image");
    return r;
  }
  // Overrides the 0 that the list wrote to this register; it must be set before the frame starts.
  ic_5731_write_register(0x28A6, pattern);
  ic_5731_write_register(0x2102, 1);
  // The frame is not polled for, so this wait has to cover the whole exposure.
  vx_util_msleep(30);
  vx_spi_config_speed(2000000);
  r = ic_5731_read_sensor_data(rec, 0);
  if (r < 0) VX_LOGE(kTag, "err:ic_5731_read_sensor_data");
  // The stored clock may have been lowered by an underflow during the read, so it is taken from
  // m_5731 and not remembered from before.
  vx_spi_config_speed(m_5731.m_spi_speed);
  if (r < 0) VX_LOGE(kTag, "err:ic5731_get_test_image");
  return r;
}

// The framework's bad-point test, driven through this driver's test images;
// the chip is reset afterwards.
int ic_5731_badpoint_check(uint8_t* buf, int32_t* len) {
  const int r = ic_get_badpoint_lens(buf, len);
  VX_LOGI(kTag, "ic_get_badpoint_lens = %d ", r);
  ic_5731_soft_reset();
  return r;
}

// Fills the device record and the operation table, then brings the chip up: reset, vendor, areas,
// clocks. Each probing step leaves registers changed, so a soft reset separates it from the next
// and one closes the sequence.
int ic_5731_init(void) {
  // The configuration is checked before any chip traffic.
  if (!g_config) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  VX_LOGD(kTag, "'%s' enter.", __func__);
  fingerprint_device* d = &m_fingerprint_device;
  d->self_calibrate = 1;
  d->chip_variant = 0;
  d->image_bits = 16;
  d->nav_bits = 8;
  d->lens = 0;
  d->algo_rs = int8_t(g_config->u8(52));
  fingerprint_device_ops& o = d->ops;
  // Clears the whole table first, so an operation this driver does not set is empty instead of
  // left over from another one.
  o = fingerprint_device_ops{};
  o.init_config = ic_5731_init_config;
  o.clear_interrupt = ic_5731_clear_interrupt;
  o.config_power_mode = ic_5731_config_power_mode;
  o.wakeup = ic_5731_wakeup;
  o.check_alive = ic_5731_check_alive;
  o.read_buffer = ic_5731_read_buffer;
  o.read_sensor_data = ic_5731_read_sensor_data;
  o.config_device_mode = ic_5731_config_device_mode;
  o.query_device_status = ic_5731_query_device_status;
  o.get_finger_status = ic_5731_get_finger_status;
  o.get_nav_data = ic_5731_get_nav_data;
  // The bad-point test is connected where it is built.
  o.badpoint_check = ic_5731_badpoint_check;
  o.get_test_image = ic_5731_get_test_image;
  // The table passes 16-bit values, but the chip's registers take one byte, so the high byte is
  // dropped.
  o.write_register = [](uint16_t a, uint16_t v) { return ic_5731_write_register(a, uint8_t(v)); };
  o.read_register = ic_5731_read_register;
  o.send_command = ic_5731_send_command;
  o.get_material_value = ic_5731_get_material_value;
  o.set_material_value = ic_5731_set_material_value;
  o.soft_reset = ic_5731_soft_reset;
  o.recfg_int_mode = ic_5731_recfg_int_mode;
  o.init_image_agc = ic_5731_init_image_agc;
  d->cv_id = 0x5731;
  // chunk_of reads these sizes, so they must be set before the clock tests below.
  g_stpacksize[VX_STPACK_IMAGE] = 0x3400;
  g_stpacksize[VX_STPACK_NAV] = 0x3400;

  ic_5731_soft_reset();
  d->vendor_id = get_vendor_id();
  // Removes what the vendor read-out left behind. This time a failure ends the start-up.
  int r = ic_5731_soft_reset();
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "scan times is %d ,rank is %d", 16, 1);
  // Starts above the default of 2 MHz; spi_speed_for_image lowers it if the FIFO underflows.
  m_5731.m_spi_speed = 2800000;
  VX_LOGI(kTag, "spi_speed:%dk", int(m_5731.m_spi_speed / 1000));
  r = vx_spi_config_speed(m_5731.m_spi_speed);
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    return r;
  }
  VX_LOGD(kTag, "set spi speed = %02x", m_5731.m_spi_speed);
  d->agc_state = 0;

  vx_util_timing(0);
  touch_area_detect();
  // Drops the special setup of the area search; the patterns it found stay in m_5731 for
  // ic_5731_cfg_finger_detect.
  ic_5731_soft_reset();
  VX_LOGD(kTag, "ndrv area detect time is: %d ms.", vx_util_timing(1));
  VX_LOGD(kTag, "###################### ndrv area detect leave. ######################");

  m_5731.m_nav_row = 48;
  m_5731.m_nav_col = 48;
  d->nav_cols = 48;
  d->nav_rows = 48;
  d->module_id = d->device_id;
  d->cv_id = 0x4688;
  VX_LOGI(kTag, "5731 use device_id as module_id.");
  d->cols = 80;
  d->rows = 80;
  d->coating = 1;
  // With algo_rs set in the configuration the rs size is 96 by 96, otherwise it equals the
  // sensor's 80 by 80.
  d->rs_cols = d->rs_rows = d->algo_rs ? 96 : 80;

  VX_LOGI(kTag, "spi detect ic5731_spi_speed_detect");
  spi_speed_for_image();
  // Without this option m_speed_nav keeps its present value, which is 6 MHz by default, until an
  // underflow during navigation lowers it.
  if (g_config->u8(4) != 0) spi_speed_for_nav();
  r = ic_5731_soft_reset();
  if (r != 0)
    vx_log_printf(VX_LOG_LEVEL_ERROR, kTag, "error at %s(%d): '%s'.", "ic5731_spi_speed_detect", __LINE__,
                  vx_err_strerror(r));
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}
