// Drivers of the MCU sensor chips 5702/5705 and 5721.
//
// Both chips carry a small MCU whose firmware the driver downloads and which
// runs the capture modes.  The 5702 source holds the code of both; the 5721
// differs in its SPI framing, its tables and a few steps, which it hands to
// the shared code through its family record (ic57_family).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_device.h"
#include "vx_image.h"

// ---- firmware image container ---------------------------------------------
constexpr size_t IC57_FW_SIZE = 2144;
constexpr size_t IC57_FW_CODE_SIZE = 2048;
constexpr size_t IC57_FW_VERSION_OFFSET = 2048;
constexpr size_t IC57_FW_VERSION_SIZE = 80;
constexpr size_t IC57_FW_CONF_OFFSET = 2128;
constexpr size_t IC57_FW_CONF_SIZE = 16;

struct ic57_fw_image {
  uint8_t bytes[IC57_FW_SIZE];
};

extern const ic57_fw_image fw_struct_CV5702_Coating;
extern const ic57_fw_image fw_struct_CV5702_Lens;
extern const ic57_fw_image fw_struct_Nav_CV5702;
extern const ic57_fw_image fw_struct_CV5705_Coating;
extern const ic57_fw_image fw_struct_CV5705_Lens;
extern const ic57_fw_image fw_struct_Nav_CV5705;
extern const ic57_fw_image fw_struct_CV5721_Coating;
extern const ic57_fw_image fw_struct_CV5721_Lens;
extern const ic57_fw_image fw_struct_Nav_CV5721;

// ---- register lists ----------------------------------------------------------
struct ic57_reg_entry {
  uint32_t flag;  // 0 register write; 1 interrupt mask (5721 only)
  uint32_t address;
  uint32_t value;
};
extern const ic57_reg_entry ic_5702_badpoint_list[28];
extern const ic57_reg_entry ic_5705_badpoint_list[19];
extern const ic57_reg_entry ic_5721_badpoint_list_D[31];
extern const ic57_reg_entry ic_5721_badpoint_list_E[35];
// Registers 0x2103 to 0x2106 of the bad-point test: the 96 x 96 variant, the small ones.
extern const uint8_t ic_5721_area_detect_cfg[2][4];

// ---- module state --------------------------------------------------------------
struct ic57_state {
  uint32_t m_spi_speed;
  uint8_t m_speed_check;
  uint8_t m_bIsCoating;
  uint8_t m_nav_row;
  uint8_t m_nav_col;
  uint32_t spi_speed[4];  // the clock ladder indexed by the conf block
  uint8_t m_private_agc[VX_AGC_SIZE];
  uint8_t m_unAreaCfgValue[16];  // 5705 only
  uint8_t tx_buffer[2052];
  uint8_t tx_flash_buffer[1027];  // 5721 only
  uint32_t m_fw_sel;
  uint8_t m_fw_version_info[IC57_FW_VERSION_SIZE];
  uint8_t m_fw_conf_info[IC57_FW_CONF_SIZE];
  uint8_t m_bInitDownloadFw;
  uint32_t m_fw_mode;
  // While the 5705's touch-area detection tests a candidate, the candidate
  // (and the most sensitive level) is what a mode request configures.
  const uint8_t* area_under_test;
};
extern ic57_state m_5702;
extern ic57_state m_5721;
void ic_5702_state_reset(void);
void ic_5721_state_reset(void);

// ---- family inits --------------------------------------------------------------
int ic_5702_init(void);
int ic_5721_init(void);

// ---- 5702 operations -------------------------------------------------------------
int ic_5702_read_command_data(uint8_t cmd, uint8_t* buf, uint32_t n);
int ic_5702_read_command(uint8_t cmd, uint16_t* value);
int ic_5702_read_buffer(uint16_t address, uint8_t* buf, uint32_t n);
int ic_5702_read_register(uint16_t address, uint16_t* value);
int ic_5702_write_register(uint16_t address, uint16_t value);
int ic_5702_write_flash_reg(uint16_t address, uint16_t value);
int ic_5702_send_cmd_data(uint8_t cmd, uint8_t arg);
int ic_5702_send_int_mask_cmd(uint8_t cmd, uint8_t arg);
int ic_5702_send_command(uint8_t cmd);
int ic_5702_write_reglist(uint32_t flag, uint32_t address, uint32_t value);
int ic_5702_write_buffer(uint16_t address, const uint8_t* data, uint32_t len);
int ic_5702_check_mcu_busy(void);
int ic_5702_check_pwr_condition(void);
int ic_5702_read_otp(uint16_t address, uint8_t* value);
int ic_5702_set_sensitivity_level(int32_t level);
int ic_5702_cfg_int_mode(uint32_t mode);
int ic_5702_recfg_int_mode(void);
int ic_5702_idle_mode(void);
int ic_5702_wakeup(void);
int ic_5702_enter_low_power(void);
int ic_5702_wake_up_device(void);
int ic_5702_clear_int(void);
int ic_5702_clear_interrupt(void);
int ic_5702_enter_flash_rw_state(void);
int ic_5702_download_firmware(uint32_t mode);
int ic_5702_compare_code_conf(uint32_t mode);
int ic_5702_check_firmware(uint32_t selection, const uint8_t* buf);
int ic_5702_detect_flash_data(void);
int ic_5702_get_otp_id(uint16_t* id);
int ic_5702_touch_area_detect(void);
int ic_5702_check_touch_area_ok(const uint8_t area[16]);
int ic_5702_touch_area_load(const uint8_t area[16]);
int ic_5702_check_if_trim(void);
int ic_5702_cfg_device(void);
int ic_5702_init_config(void);
int ic_5702_config_power_mode(int mode);
int ic_5702_check_alive(void);
int ic_5702_read_sensor_data(vx_sensor_data_t* rec, int index);
int ic_5702_config_device_mode(int mode);
int ic_5702_check_ntx_status(uint8_t code);
int ic_5702_check_mcu_status(uint8_t code);
int ic_5702_query_device_status(uint32_t* state);
int ic_5702_get_finger_status(int kind, uint8_t* status);
int ic_5702_get_nav_data(vx_nav_data_t* rec);
int ic_5702_badpoint_check(uint8_t* buf, int32_t* len);
int ic_5702_get_test_image(int kind, vx_sensor_data_t* rec, int count, uint32_t* scratch);
int ic_5702_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level);
int ic_5702_get_material_value(uint16_t* value);
int ic_5702_set_material_value(int32_t value);
int ic_5702_soft_reset(void);
int ic_5702_init_image_agc(const uint8_t* agc);
int ic_5702_read_flash(uint8_t* buf, int32_t len, int force);
int ic_5702_write_flash(const uint8_t* buf, int32_t len);

// ---- 5721 operations of its own ----------------------------------------------------
int ic_5721_get_otp_id(uint16_t* id);
int ic_5721_send_int_mask_cmd(uint16_t mask);
int ic_5721_finger_state_mode(void);
int ic_5721_get_sensor_diff(vx_sensor_data_t* rec, uint8_t level);
int ic_5721_write_buffer(uint16_t address, const uint8_t* data, uint32_t len);
int ic_5721_read_flash(uint8_t* buf, int32_t len, int force);
int ic_5721_write_flash(const uint8_t* buf, int32_t len);
