// The code the 5702/5705 and 5721 drivers share, written against a family
// record that names each chip's framing and the steps in which it differs.
#pragma once

#include <stdint.h>

#include "ic_5702.h"
#include "vx_log.h"
#include "vx_tables.h"

struct ic57_framing {
  // Each builds its frame into `f` and returns the number of bytes.
  int (*cmd_read)(uint8_t* f, uint8_t cmd);
  int (*cmd_write)(uint8_t* f, uint8_t cmd, uint8_t arg);
  int (*short_cmd)(uint8_t* f, uint8_t cmd);
  int (*reg_read)(uint8_t* f, uint16_t address);
  int (*reg_write)(uint8_t* f, uint16_t address, uint8_t value);
  int (*nav_read)(uint8_t* f);
};

// Interrupt masks by purpose; each family turns them into its commands.
enum class ic57_mask { image, touch, leave, none, wait_touch };

struct ic57_family {
  const char* tag;     // log tag
  const char* prefix;  // "ic_5702_", put in front of the shared functions' names in log lines
  ic57_state* st;
  const ic57_framing* fr;
  bool f21;  // the 5721's differences
  // Steps the 5721 does its own way.
  int (*write_buffer)(uint16_t address, const uint8_t* data, uint32_t len);
  int (*send_mask)(ic57_mask mask);
  // A register-list entry of flag 1: the address field is an interrupt mask
  // (null where lists hold register writes only).
  int (*list_mask)(uint32_t mask);
  int (*enter_flash_rw_state)(void);
  int (*read_sensor_data)(vx_sensor_data_t* rec, int index);
  int (*get_sensor_diff)(vx_sensor_data_t* rec, uint8_t level);
  int (*finger_state_mode)(void);
  int (*cfg_device)(void);
  int (*soft_reset)(void);
  // The normal (0, 1) or navigation (2) image of the bound chip, or null.
  const ic57_fw_image* (*image)(uint32_t selection);
};

extern const ic57_family k5702_family;
extern const ic57_family k5721_family;

// Log lines of the shared code name the family's function.
#define IC_LOGE(F, fmt, ...)                                                             \
  vx_log_printf(VX_LOG_LEVEL_ERROR, (F).tag, "error at %s%s(%d): " fmt, (F).prefix, __func__, \
                __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define IC_LOGE_CODE(F, code) IC_LOGE(F, "'%s'.", vx_err_strerror(code))
#define IC_LOGI(F, fmt, ...) VX_LOGI((F).tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define IC_LOGD(F, fmt, ...) VX_LOGD((F).tag, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace ic57 {

// Configuration words; 0 while no configuration is synced.
uint32_t config_u32(size_t offset);
uint8_t config_u8(size_t offset);

int read_command_data(const ic57_family& F, uint8_t cmd, uint8_t* buf, uint32_t n);
int read_command(const ic57_family& F, uint8_t cmd, uint16_t* value);
int read_buffer(const ic57_family& F, uint16_t address, uint8_t* buf, uint32_t n);
int read_register(const ic57_family& F, uint16_t address, uint16_t* value);
int write_register(const ic57_family& F, uint16_t address, uint16_t value);
int send_cmd_data(const ic57_family& F, uint8_t cmd, uint8_t arg);
int send_command(const ic57_family& F, uint8_t cmd);
// Soft reset, sleep, idle, wake-up and low power: command writes on the
// 5702, short commands on the 5721.
int simple_cmd(const ic57_family& F, uint8_t cmd, uint8_t arg);
int write_reglist(const ic57_family& F, uint32_t flag, uint32_t address, uint32_t value);
int write_list(const ic57_family& F, const ic57_reg_entry* list, int n);
int check_mcu_busy(const ic57_family& F);
int check_pwr_condition(const ic57_family& F);
int read_otp(const ic57_family& F, uint16_t address, uint8_t* value);
int cfg_int_mode(const ic57_family& F, uint32_t mode);
int recfg_int_mode(const ic57_family& F);
int idle_mode(const ic57_family& F);
int wakeup(const ic57_family& F);
int enter_low_power(const ic57_family& F);
int wake_up_device(const ic57_family& F);
int clear_int(const ic57_family& F);
int clear_interrupt(const ic57_family& F);
int arm(const ic57_family& F);
int request_mode(const ic57_family& F, uint8_t code);
int open_image_crc(const ic57_family& F);
int read_agc(const ic57_family& F, vx_sensor_data_t* rec);
// The checks every capture makes of its arguments; -22 when they fail.
int check_capture_args(const ic57_family& F, vx_sensor_data_t* rec, int index);

int download_firmware(const ic57_family& F, uint32_t mode);
int compare_code_conf(const ic57_family& F, uint32_t mode);
int check_firmware(const ic57_family& F, uint32_t selection, const uint8_t* buf);
int detect_flash_data(const ic57_family& F);
int get_otp_id(const ic57_family& F, uint16_t* id);
int check_if_trim(const ic57_family& F);

int config_device_mode(const ic57_family& F, int mode);
int check_ntx_status(const ic57_family& F, uint8_t code);
int check_mcu_status(const ic57_family& F, uint8_t code);
int query_device_status(const ic57_family& F, uint32_t* state);
int get_finger_status(const ic57_family& F, int kind, uint8_t* status);
int get_nav_data(const ic57_family& F, vx_nav_data_t* rec);
int config_power_mode(const ic57_family& F, int mode);
int get_test_image(const ic57_family& F, int kind, vx_sensor_data_t* rec);
int check_alive(const ic57_family& F);
int init_image_agc(const ic57_family& F, const uint8_t* agc);
int read_flash(const ic57_family& F, uint8_t* buf, int32_t len, int force);
// After a clock fault: 200 kHz lower while above 1 MHz.
void lower_spi_speed(const ic57_family& F);
// The clock of the conf block on the first normal download, else the kept one.
void set_speed_from_image(const ic57_family& F);

// A firmware image built at compile time: the code area is a deterministic
// placeholder program of its own per image, the version and conf blocks as
// the container lays them out.
constexpr ic57_fw_image make_image(uint32_t seed, uint16_t version, const char* name,
                                   const char* date, uint8_t width, uint8_t height, uint8_t mode,
                                   uint16_t chip) {
  ic57_fw_image img{};
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < IC57_FW_CODE_SIZE; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    img.bytes[i] = uint8_t(x >> 11);
  }
  uint8_t* v = img.bytes + IC57_FW_VERSION_OFFSET;
  v[4] = uint8_t(version);
  v[5] = uint8_t(version >> 8);
  for (size_t i = 0; name[i] && i < 32; ++i) v[32 + i] = uint8_t(name[i]);
  for (size_t i = 0; date[i] && i < 16; ++i) v[64 + i] = uint8_t(date[i]);
  uint8_t* c = img.bytes + IC57_FW_CONF_OFFSET;
  c[0] = width;
  c[1] = height;
  c[2] = mode;
  c[3] = 1;
  c[4] = uint8_t(chip >> 8);
  c[5] = uint8_t(chip);
  return img;
}

}  // namespace ic57
