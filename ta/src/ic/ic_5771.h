// Driver of the 577x chip family: 5771, 5773, 5781 and 5733, one body of
// code.  The chips have 8-bit registers in two banks, command frames with a
// complemented opcode, writes the chip confirms with a CRC-8 it computes
// back, register lists of 4-byte entries, an on-chip finger detector and an
// image FIFO.  Every variant test reads m_577x.m_577x_ic_type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_device.h"
#include "vx_image.h"

// A register list: its entries and its length in bytes (4 per entry).
// Entry bytes: 0x50 (register) or an opcode, the register address (0 for
// commands), the value when set, the value when cleared.
struct ic577x_list_t {
  const uint8_t* pData;
  uint16_t len;
};
constexpr int IC577X_LIST_COUNT = 27;
enum : int {
  IC577X_SOFT_RST,
  IC577X_FGR_MODULE_RST,
  IC577X_DETECT_FINGER,
  IC577X_DETECT_TOUCH,
  IC577X_DETECT_LEAVE,
  IC577X_DETECT_TX_EN,
  IC577X_DETECT_STATUS,
  IC577X_SINGLE_TOUCH_REGION,
  IC577X_SINGLE_LEAVE_REGION,
  IC577X_DETECT_TOUCH_REGION,
  IC577X_DETECT_LEAVE_REGION,
  IC577X_CAPTURE_IMAGE,
  IC577X_IMAGE_SCAN_START,
  IC577X_CLEAR_INT,
  IC577X_CLEAR_RESET_INT,
  IC577X_CLEAR_FINGER_INT,
  IC577X_CLEAR_IMAGE_INT_ALL,
  IC577X_CLEAR_IMAGE_INT,
  IC577X_CLEAR_BASE_CAL_INT,
  IC577X_OPEN_CRC,
  IC577X_AUTO_AGC_CFG_LIST,
  IC577X_CALIBRATION,
  IC577X_SINGLE_CALIBRATION,
  IC577X_CYCLE_CALIBRATION,
  IC577X_AUTO_NAV_AGC_CFG_LIST,
  IC577X_SENSOR_DIFFER_CONFIG,
  IC577X_SENSOR_DIFFER_CALIBRATION_CONFIG,
};

// The entry counts of the lists of one variant (0: no list).
const uint16_t* ic_577x_list_counts(uint16_t chip_id);

// Packed AGC: gain (coarse in bits 4-6, fine in bits 0-2), base1, base2, ADC.
struct ic5771_agc_t {
  uint8_t gain;
  uint8_t base1;
  uint8_t base2;
  uint8_t adc;
};

// A finger-detect reading: the sum, then six area values.
constexpr int IC5771_READING = 7;

// The driver's statics, in one record.
struct ic577x_state {
  uint16_t m_577x_ic_type;
  // model number, rows, cols, image bytes, nav cols, nav rows, AGC window
  // bytes, navigation frame bytes
  uint32_t m_577x_ic_info[8];
  ic5771_agc_t m_5771_private_agc;
  ic5771_agc_t m_5771_agc_fgr_info;
  ic5771_agc_t m_5771_agc_img_info;
  ic5771_agc_t m_5771_agc_nav_info;
  uint16_t m_577x_finger_base[IC5771_READING];
  uint8_t m_finger_base_init;
  uint8_t m_577x_base_cal_img;
  uint8_t m_577x_rowCompensate[80];
  uint8_t m_5773_efuse_analog[4];
  uint8_t m_5773_efuse_data[42];
  int32_t m_5771_spi_speed;
  int32_t m_5771_agc_speed;
  int32_t m_5771_nav_speed;
  uint8_t m_577x_touch_mode;
  int32_t touch_err_cnt;
  uint8_t m_577x_raw_scan_flag;
  uint16_t sensordiff_base;
  uint16_t finger_raw_buf1[3 * IC5771_READING];
  uint16_t finger_raw_buf2[3 * IC5771_READING];
  uint16_t fgr_sum[3];
  uint16_t finger_raw_avg[2];
  ic577x_list_t ic_577x_list[IC577X_LIST_COUNT];
};
extern ic577x_state m_577x;
// Back to the program-start values.
void ic_577x_state_reset(void);

// The speed ladder by rank (5771).
extern const int32_t ic_5771_spi_speed[3];

// ---- register access ------------------------------------------------------------
int ic_5771_write_cmd(uint8_t opcode, uint8_t arg);
int ic_5771_write_register(uint16_t address, uint16_t value);
int ic_5771_write_cont_register(const uint8_t* pairs, uint32_t len, int bank);
int ic_5771_compare_write_crc(int lenient, uint8_t* out);
int ic_5771_clear_write_crc(void);
int ic_5771_read_cmd(uint8_t opcode, uint8_t* out);
int ic_5771_read_cmd_data(uint8_t opcode, uint8_t* buf, uint32_t n);
int ic_5771_read_buffer(uint16_t address, uint8_t* buf, uint32_t n);
int ic_5771_read_register(uint16_t address, uint16_t* out);
int ic_5771_write_list(const ic577x_list_t* cfg, int set);
int ic_5771_open_write_crc(void);
int ic_5771_open_int_mask(uint8_t mask);

int ic_5771_set_fgr_mode(void);
int ic_5771_cfg_finger_detect(void);
int ic_5771_set_single_detect_mode(int kind);
int ic_5771_image_scan_start(void);
int ic_5771_clear_int(void);
int ic_5771_clear_reset_int(void);
int ic_5771_clear_finger_int(void);
int ic_5771_clear_image_int(void);
int ic_5771_clear_base_cal_int(void);
int ic_5771_open_image_crc(void);
int ic_5771_set_agc_mode(void);
int ic_5771_clear_agc_mode(void);
int ic_5771_set_image_mode(void);
int ic_5771_clear_image_mode(void);
int ic_5771_set_nav_mode(void);
int ic_5771_clear_nav_mode(void);
int ic_5771_set_sensor_diff_mode(void);
int ic_5771_set_sensor_diff_cal_mode(void);
int ic_5771_clear_detect_mode(void);
int ic_5771_set_base_cal_mode(void);
int ic_5771_clear_base_cal_mode(void);
int ic_5771_set_soft_reset_mode(void);

// ---- variants and start-up ---------------------------------------------------------
int ic_5771_init(void);
int ic_577x_fw_init(uint16_t chip_id);
int ic_5771_init_config(void);
int ic_5771_read_efuse_buf(uint8_t address, uint8_t* buf, int count);
int ic_5771_read_efuse_analog(void);
int ic_5771_read_efuse_data(void);
int ic_5771_cfg_device(int kind, int pulse);
int ic_5771_set_finger_detect_thr(int kind, uint8_t sum, uint8_t region);
int ic_5771_set_scan_times(int scans);
int ic_5771_set_spi_speed(int hz);
int ic_5771_get_vendor_id(void);
// The variant's finger-detect threshold (low byte of its configuration word).
uint8_t ic_5771_finger_thr(void);

// ---- SPI speeds --------------------------------------------------------------------
int ic_5771_get_spi_rank(int scan_code);
int ic_5771_get_spi_speed(int rank, int32_t* speed);
int ic_5771_spi_speed_for_image(void);
int ic_5771_spi_speed_for_agc(void);
int ic_5771_spi_speed_for_nav(void);
int ic_5771_spi_speed_detect(void);

// ---- calibration -------------------------------------------------------------------
int ic_5771_base_calibration_touch(void);
int ic_5771_reflesh_base(void);
int ic_5771_base_check(void);
int ic_5771_get_touch_info(uint16_t* base, uint16_t* sum);
int ic_577x_set_row_compensate(int n);
int ic_5771_base_calibration_img(void);
int ic_5771_row_calibration(void);

// ---- automatic gain control ------------------------------------------------------------
int ic_5771_transform_image_agc(const ic5771_agc_t* packed, uint8_t* agc);
int ic_5771_set_image_agc(const uint8_t* agc);
int ic_5771_write_packed_agc(const ic5771_agc_t* packed);
int ic_5771_init_image_agc(const uint8_t* agc);
int ic_5771_auto_agc_scan_invciper_historgam(uint16_t* hist);
int ic_5771_agc_check_finger(uint8_t* status);
int ic_5771_auto_agc_calc(ic5771_agc_t* agc, int pre_check);
// The arithmetic of the two passes.
uint16_t ic_5771_agc_base1(uint8_t reg84, uint16_t avg);
uint8_t ic_5771_agc_gain_multiplier(uint16_t ptp);
uint16_t ic_5771_agc_base2(uint8_t reg83, uint16_t mid, uint8_t m);
uint8_t ic_5771_agc_adc(uint16_t ptp);

// ---- finger detection, modes and status ------------------------------------------------
int ic_5771_clear_interrupt(void);
int ic_5771_config_power_mode(int mode);
int ic_5771_check_alive(void);
int ic_5771_config_device_mode(int mode);
int ic_5771_query_device_status(uint32_t* state);
int ic_5771_get_finger_status(int kind, uint8_t* status);
int ic_5771_soft_reset(void);
int ic_5771_recfg_int_mode(void);
int ic_5771_wait_int(uint8_t mask, int sleep_ms);
int ic_5771_get_image_int(void);
int ic_5771_get_finger_detect_sum(int rescan, uint16_t* readings, uint8_t count);
int ic_5771_read_finger_status(int kind);
int ic_5771_idle_mode(void);
int ic_5771_sleep_mode(int deep);
int ic_5771_get_esd_status(void);
int ic_5771_setup_esd(void);
int ic_5771_read_current_stat(void);
void ic_5771_soft_reset_only(void);

// ---- capture, test images and navigation -------------------------------------------------
int ic_5771_read_finger_image(uint8_t* buf, int length, int32_t* speed);
int ic_5771_raw_scan_mode(void);
int ic_5771_read_sensor_data(vx_sensor_data_t* rec, int index);
int ic_5771_get_sensor_diff(vx_sensor_data_t* rec, int* length, uint8_t base);
int ic_5771_get_test_image(int kind, vx_sensor_data_t* rec, int count, uint32_t* scratch);
// Slot 15: the framework's bad-point test, then a soft reset.
int ic_5771_badpoint_check(uint8_t* buf, int32_t* len);
int ic_5771_get_nav_data(vx_nav_data_t* rec);
