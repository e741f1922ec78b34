// Driver of the 5741 chip: a sensor with an on-chip microcontroller, 8-bit
// registers in a 16-bit address space and an image and firmware window from
// 0x4000.  This layer holds the SPI frames, the writes the chip confirms with
// its write CRC, the 6-byte register lists and their two writers, and the
// fixed sequences built from lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One register-list entry: kind 0x50 is a register write, any other kind is
// a command code with the value's low byte as its argument.
struct ic5741_entry {
  uint8_t kind;
  uint8_t zero;
  uint16_t address;  // little-endian in the list's bytes
  uint16_t value;
};
static_assert(sizeof(ic5741_entry) == 6, "list entries are 6 bytes");

// A list as the writers take it: its bytes and its length in bytes.
#define IC5741_LIST(l) reinterpret_cast<const uint8_t*>(l), int32_t(sizeof(l))

extern const ic5741_entry ic_5741_cfg__enter_flash_state[3];
extern const ic5741_entry ic_5741_cfg_clear_write_crc[2];
extern const ic5741_entry ic_5741_cfg_open_write_crc[1];
extern const ic5741_entry ic_5741_cfg_wake_up[1];
extern const ic5741_entry ic_5741_cfg_pwr5811_off[2];
extern const ic5741_entry ic_5741_cfg_into_standby[1];
extern const ic5741_entry ic_5741_cfg_clear_int[4];
extern const ic5741_entry ic_5741_cfg_open_free_run[1];
extern const ic5741_entry ic_5741_cfg_detect_finger_ntx_default[11];
extern ic5741_entry ic_5741_cfg_detect_finger_ntx_fix[11];
extern const ic5741_entry ic_5741_cfg_soft_reset_with_int[1];
extern const ic5741_entry ic_5741_cfg_clear_reset_int[1];
extern const ic5741_entry ic_5741_cfg_flow_mode_ndrv[12];
extern const ic5741_entry ic_5741_cfg_clear_image_int[1];
extern const ic5741_entry ic_5741_cfg_open_image_crc[4];
extern const ic5741_entry ic_5741_cfg_sensor_diff[28];
extern const ic5741_entry ic_5741_cfg_cfgpin_id[14];
extern const ic5741_entry ic_5741_cfg_vendor_id[14];
extern const ic5741_entry ic_5741_cfg_flow_mode_image[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_status[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_touch[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_leave[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_nav[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_image_direct[7];
extern const ic5741_entry ic_5741_cfg_flow_mode_fix_agc_image[7];

// Puts the writable finger-detection list back to its default.
void ic_5741_lists_reset(void);

int ic_5741_read_command(uint8_t cmd, uint16_t* value);
int ic_5741_read_command_data(uint8_t cmd, uint8_t* buf, uint32_t len);
int ic_5741_read_buffer(uint16_t address, uint8_t* buf, uint32_t len);
int ic_5741_read_register(uint16_t address, uint16_t* value);
int ic_5741_get_write_crc_one(uint8_t* crc);
int ic_5741_get_write_crc_multi(uint8_t* crc);
int ic_5741_check_mcu_status(uint8_t expected);
int ic_5741_read_efuse(uint8_t index, uint8_t* out);

int ic_5741_write_cmd(uint8_t cmd, uint8_t arg);
int ic_5741_write_register(uint16_t address, uint16_t value);
int ic_5741_write(uint8_t kind, uint16_t address, uint16_t value, int confirmed);
int ic_5741_no_crc_write_list(const uint8_t* list, int32_t len);
int ic_5741_write_list(const uint8_t* list, int32_t len);

int ic_5741_open_write_crc(void);
int ic_5741_clear_write_crc(void);
int ic_5741_enter_flash_rw_state(void);
int ic_5741_idle_mode(void);
int ic_5741_wakeup(void);
int ic_5741_clear_int(void);
int ic_5741_clear_interrupt(void);
int ic_5741_send_int_mask_cmd(void);
int ic_5741_cfg_int_mode(uint32_t mode);
int ic_5741_recfg_int_mode(void);
int ic_5741_send_command(uint8_t cmd);

// ---- start-up, firmware and touch area; modes, capture and navigation ------
#include "vx_image.h"

constexpr size_t IC5741_FW_SIZE = 4192;
constexpr size_t IC5741_FW_CODE_SIZE = 4096;     // written to 0x4000 .. 0x4FFF
constexpr size_t IC5741_FW_COMPARE_SIZE = 4064;  // the last 32 code bytes are not compared
constexpr size_t IC5741_FW_VERSION_OFFSET = 4096;
constexpr size_t IC5741_FW_CONF_OFFSET = 4176;

// The MCU program with its version and configuration blocks.
struct ic5741_fw_image {
  uint8_t bytes[IC5741_FW_SIZE];
};
extern const ic5741_fw_image fw_struct_CV5741;

// The driver's state kept between calls.
struct ic5741_state {
  uint8_t m_bIsCoating5741;          // 1 coated module, 0 lens module
  uint8_t m_fw_need_update;          // 1: the code area must be written before the next use
  int32_t m_buffer_precent;          // image buffer interrupt level, percent of one image
  int32_t m_scan_times;              // scans per image
  uint32_t m_unAreaCfgValue5741[3];  // touch area: up, mid, down (low two bytes used)
  uint8_t m_area_loaded;             // bits 0..5: touch-area registers loaded into the list
  uint8_t m_5741_private_agc[VX_AGC_SIZE];
  uint16_t m_5741_finger_A_value;  // material value last read
  uint16_t m_5741_finger_B_value;  // material value last set
  uint16_t m_stability;
};
extern ic5741_state m_5741;

// Back to the start state, with the writable list at its default.
void ic_5741_state_reset(void);

int ic_5741_init(void);
int ic_5741_download_firmware(void);
int ic_5741_compare_code_conf(void);
int ic_5741_touch_area_load(const uint8_t area[12], int force);
int ic_5741_detect_finger_ntx(void);
int ic_5741_check_touch_area_ok(const uint8_t area[12]);
int ic_5741_touch_area_detect(void);
int ic_5741_read_serial_number(uint32_t* serial);

int ic_5741_set_image_compress_bits_scan_times(int bits, int scan_times);
int ic_5741_set_image_buffer_int(int percent);
int ic_5741_image_buffer_clear(int bits);
int ic_5741_image_buffer_check(int bits, const uint8_t* data);
int ic_5741_cfg_device(void);

int ic_5741_init_config(void);
int ic_5741_config_power_mode(int mode);
int ic_5741_check_alive(void);
int ic_5741_read_sensor_data(vx_sensor_data_t* rec, int index);
int ic_5741_config_device_mode(int mode);
int ic_5741_query_device_status(uint32_t* state);
int ic_5741_get_finger_status(int kind, uint8_t* status);
int ic_5741_get_nav_data(vx_nav_data_t* rec);
int ic_5741_get_test_image(int kind, vx_sensor_data_t* rec, int count, uint32_t* scratch);
// Slot 15: the framework's bad-point test, then a soft reset.
int ic_5741_badpoint_check(uint8_t* buf, int32_t* len);
int ic_5741_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level);
int ic_5741_get_material_value(uint16_t* value);
int ic_5741_set_material_value(int32_t value);
int ic_5741_soft_reset(void);
int ic_5741_init_image_agc(const uint8_t* agc);
