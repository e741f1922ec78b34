// Driver of the 5701 and 5711 chips: 16-bit registers at 16-bit addresses
// with checksum-verified writes, a command port, a frame memory read out
// through a data command, and a state machine whose state register reports
// device states directly.  The two chips differ only in where the
// navigation frame lies in the frame memory.
#pragma once

#include <stdint.h>

#include "vx_device.h"
#include "vx_image.h"

struct ic5701_state {
  uint8_t m_5701_private_agc[VX_AGC_SIZE];
  uint8_t m_nav_row;
  uint8_t m_nav_col;
  uint16_t m_nav_offset;
  uint8_t m_bIsCoating;
  uint16_t last_rtc_value;
};
extern ic5701_state m_5701;
void ic_5701_state_reset(void);

int ic_5701_init(void);
int ic_5701_init_config(void);
int ic_5701_clear_interrupt(void);
int ic_5701_config_power_mode(int mode);
int ic_5701_wakeup(void);
int ic_5701_check_alive(void);
int ic_5701_read_buffer(uint16_t address, uint8_t* buf, uint32_t len);
int ic_5701_write_register(uint16_t address, uint16_t value);
int ic_5701_read_register(uint16_t address, uint16_t* value);
int ic_5701_send_command(uint8_t cmd);
int ic_5701_read_sensor_data(vx_sensor_data_t* rec, int index);
int ic_5701_config_device_mode(int mode);
int ic_5701_query_device_status(uint32_t* state);
int ic_5701_get_finger_status(int kind, uint8_t* status);
int ic_5701_get_nav_data(vx_nav_data_t* rec);
int ic_5701_badpoint_check(uint8_t* buf, int32_t* len);
int ic_5701_get_material_value(uint16_t* value);
int ic_5701_set_material_value(int32_t value);
int ic_5701_soft_reset(void);
int ic_5701_init_image_agc(const uint8_t* agc);

int ic_5701_write_buffer(uint16_t address, const uint8_t* data, int32_t len);
int ic_5701_cfg_sensitivity(void);
int ic_5701_cfg_device(void);

int ic_5701_enter_rom(void);
int ic_5701_leave_rom(void);
int ic_5701_write_flash(const uint8_t* buf, int32_t len);
int ic_5701_read_flash(uint8_t* buf, int32_t len, int flag);
