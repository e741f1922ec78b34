// Driver of the 5731 chip: one-byte commands with an argument, 8-bit
// registers at 16-bit addresses, and bulk reads of the chip's data FIFO.
// Every command and register write is verified against the CRC-8 the chip
// computed over the frame it received.
#pragma once

#include <stdint.h>

#include "vx_device.h"
#include "vx_image.h"

// One entry of a register list: kind 0x50 writes a register, any other kind
// is a command sent with the pass's value as its argument.  16 bytes,
// little-endian, as the lists are stored.
struct ic5731_entry {
  uint8_t kind;
  uint8_t pad0[3];
  uint32_t address;
  uint16_t apply;
  uint16_t pad1;
  uint16_t restore;
  uint16_t pad2;
};
static_assert(sizeof(ic5731_entry) == 16, "list entries are 16 bytes");

// The longest FIFO read of one transfer: a 13,312-byte chunk less the
// 3 command bytes.
constexpr uint32_t kIc5731FifoChunk = 13309;

// Module state of the driver, one record; ic_5731_state_reset puts back
// the values a freshly loaded TA starts with.
struct ic5731_state {
  uint32_t m_spi_speed;  // register traffic and image reads, Hz
  uint32_t m_speed_nav;  // navigation frames, Hz
  uint32_t m_area_cfg[3];
  uint8_t m_nav_row;
  uint8_t m_nav_col;
  uint8_t m_raw_scan_flag;
  int32_t m_touch_mode;
  uint8_t m_5731_private_agc[VX_AGC_SIZE];  // gain settings of the last image read
  uint8_t m_agc_info[3];      // gain register, base, converter of the last gain control
  uint8_t m_nav_agc_info[3];  // the same for navigation scans
  uint8_t m_normal_agc;       // 1: gain-control grabs deliver 16-bit pixels, 0: 8-bit
};

// First-stage gains by index, and second-stage gains (A2_5731 x 10 are the
// tenths the gain control divides by).
extern const float A1_5731[8];
extern const float A2_5731[8];
float auto_agc_get_s1_gain(uint32_t reg);
// The base for a grab's lowest and highest levels at gain register `gain`,
// in the order and precisions the front end was characterised with.
// `mid`, when given, receives the middle level the formula used.
float ic_5731_agc_new_base(uint16_t low, uint16_t high, uint8_t gain, float* mid = nullptr);
// The steps of the full gain control, as functions of this driver's own:
// the base moved toward a middle level of 128 at second-stage gain s2
// (tenths), the second-stage index for a half peak-to-peak p at s2, and the
// converter setting for p.
uint8_t ic_5731_agc_adjust_base(uint8_t base, uint16_t mid, uint16_t s2);
uint8_t ic_5731_agc_s2_index(uint16_t p, uint16_t s2);
uint8_t ic_5731_agc_converter(uint16_t p);
// One gain-control grab of len bytes: stats[0] trims each end of the
// histogram, stats[1] and stats[2] receive the lowest and highest levels.
int auto_agc_scan_invciper_historgam(uint8_t* buf, uint32_t len, uint16_t stats[7]);
int ic_5731_scan_mode(int kind);
int ic_5731_raw_scan_mode(int kind);
int ic_5731_set_agc(void);
int ic_5731_init_image_agc(const uint8_t* agc);
extern ic5731_state m_5731;
void ic_5731_state_reset(void);

int ic_5731_init(void);
int ic_5731_init_config(void);
int ic_5731_cfg_int_mode(uint32_t mode);
int ic_5731_recfg_int_mode(void);
int ic_5731_cfg_finger_detect(void);
int ic_5731_set_sensitivity_level(int finger_mode, int level);
int ic_5731_soft_reset(void);
int ic_5731_nav_read_frame(uint8_t* buf);
int ic_5731_config_power_mode(int mode);
int ic_5731_wakeup(void);
int ic_5731_check_alive(void);
int ic_5731_clear_detect_mode(void);
int ic_5731_write_flash(const uint8_t* buf, int32_t len);
int ic_5731_read_flash(uint8_t* buf, int32_t len, int flag);
int ic_5731_read_sensor_data(vx_sensor_data_t* rec, int index);
int ic_5731_config_device_mode(int mode);
int ic_5731_query_device_status(uint32_t* state);
int ic_5731_get_finger_status(int kind, uint8_t* status);
int ic_5731_get_nav_data(vx_nav_data_t* rec);
int ic_5731_get_test_image(int kind, vx_sensor_data_t* rec, int count, uint32_t* scratch);
// Slot 15: the framework's bad-point test, then a soft reset.
int ic_5731_badpoint_check(uint8_t* buf, int32_t* len);
int ic_5731_get_material_value(uint16_t* value);
int ic_5731_set_material_value(int32_t value);
// The vendor code of a 10-bit vendor ADC reading (0xFFFF outside every range).
uint16_t ic_5731_vendor_code(uint32_t adc);

int ic_5731_write_cmd(uint8_t cmd, uint8_t arg);
int ic_5731_write_register(uint16_t address, uint8_t value);
int ic_5731_compare_write_crc(uint8_t* crc);
int ic_5731_open_write_crc(void);
int ic_5731_read_cmd(uint8_t cmd, uint16_t* value);
int ic_5731_read_cmd_data(uint8_t cmd, uint8_t* buf, uint32_t len);
int ic_5731_read_buffer(uint16_t address, uint8_t* buf, uint32_t len);
int ic_5731_read_register(uint16_t address, uint16_t* value);
int ic_5731_read_register8(uint16_t address, uint8_t* value);
// Reads len bytes of the data FIFO in transfers of at most `chunk` bytes.
int ic_5731_read_fifo(uint8_t* buf, uint32_t len, uint32_t chunk);
int write_list(const ic5731_entry* list, uint32_t length, int apply);
int ic_5731_clear_int(void);
int ic_5731_clear_interrupt(void);
int ic_5731_send_command(uint8_t cmd);

extern const ic5731_entry ic_5731_cfg_clear_int[3];
extern const ic5731_entry ic_5731_cfg_clear_finger_int[1];
extern const ic5731_entry ic_5731_cfg_detect_finger_p1[6];
extern const ic5731_entry ic_5731_cfg_detect_finger_p3[7];
extern const ic5731_entry ic_5731_cfg_detect_touch[2];
extern const ic5731_entry ic_5731_cfg_detect_leave[2];
extern const ic5731_entry ic_5731_cfg_detect_status[4];
extern const ic5731_entry ic_5731_cfg_soft_rst[43];
extern const ic5731_entry ic_5731_cfg_open_crc[3];
extern const ic5731_entry ic_5731_cfg_clear_image_int[3];
extern const ic5731_entry ic_5731_cfg_capture_image[24];
extern const ic5731_entry ic_5731_cfg_badpoint[45];
extern const ic5731_entry ic_5731_auto_agc_cfg_list[26];
extern const ic5731_entry ic_5731_auto_nav_agc_cfg_list[26];
extern const ic5731_entry ic_5731_navi_cfg_list[26];
extern const ic5731_entry ic_5731_cfg_vendor_id[13];
extern const ic5731_entry ic_5731_cfg_ndrv_start[18];
extern const ic5731_entry ic_5731_cfg_detect_touch_ndrv[5];
