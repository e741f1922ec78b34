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
