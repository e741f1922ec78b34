// The second TA's sensor driver: work-mode switch, chip identification,
// register frames written with a read-back check, gain and trigger
// configuration, trigger status, full and line-sampled frame reads, the
// calibration of the trigger value and the low-power command.  Every
// transfer goes through fp_spi_writeread.
#pragma once

#include <stdint.h>

#include "tfp_reg.h"

// Frame geometry the reads always work on: 96 lines of 96 two-byte pixels,
// the high byte first as the sensor sends it.
constexpr int TFP_FRAME_LINES = 96;
constexpr int TFP_LINE_BYTES = 192;
constexpr int TFP_FRAME_BYTES = TFP_FRAME_LINES * TFP_LINE_BYTES;  // 18432
// A line record: 0x0A, 0xAA, an unused byte, the line number, 192 bytes.
constexpr int TFP_LINE_RECORD = 196;
// The frame-read transfer after a probe, and the line-read slot.
constexpr int TFP_TRANSFER_MAX = 51200;
constexpr int TFP_LINE_SLOT = 720;

// Modes of the interrupt configuration.
enum tfp_sensor_chip_mode {
  CHIP_NORMAL_INTER_MODE = 0,
  CHIP_KEY_MODE = 1,
  CHIP_LOW_POWER_INTER_MODE = 2,
  CHIP_SLEEP_MODE = 3,
  CHIP_TEST_INTER_MODE = 1003,
};

struct tfp_data {
  uint8_t chip_id;  // 0 until a probe reads one; cleared at every probe
  int32_t imagewidth;
  int32_t imagehigh;
  int32_t imageDep;  // bytes per pixel
  int32_t sensor_image_transfer_size;
  tfp_reg p_tfp_reg;  // the working register set
};

extern tfp_data g_tfp_data;
extern uint8_t tessmark_readimage_sendbuf[TFP_TRANSFER_MAX];
extern uint8_t tessmark_readimage_recvbuf[TFP_TRANSFER_MAX];
extern uint8_t image_line_buffer[TFP_FRAME_LINES * TFP_LINE_SLOT];

int spi_config_init();
int tessmark_spi_open();
int tessmark_spi_close();
void spi_config_frequence(uint32_t frequency);
// One full-duplex transfer of tx_len bytes; rx_len is not used.
int tessmark_spi_readWrite(uint8_t* tx, uint8_t* rx, uint32_t tx_len, uint32_t rx_len);

// Reset, reset, work, each answered 1; up to 4 attempts 1 ms apart.
// 0, -1 after four failed attempts, or a failed transfer's code.
int work_mode_switch(uint8_t chip_id);
int get_chip_id(tfp_data* data);
// Probe: reads the id and records the model's geometry; 0 or -1.
int tessmark_reg_init();
// Probes and answers the id read (0 when none could be read).
uint8_t tessmark_get_chip_id();

// Stores value at pReg_AGC and writes the set's frames, each twice, the
// second answer checked against the data; 0, -1 or a transfer's code.
int tfp_dev_init(tfp_reg* reg, uint8_t value);
int tessmark_config_agc(uint8_t gain);
int tessmark_config_interrupt(uint8_t trigger, int mode);
int tfp_config_interrupt(tfp_reg* reg, uint8_t trigger);
// 1 when the trigger has fired, 0 when not, negative or a transfer's code
// on failure.
int tessmark_check_trigger_status();
int tessmark_wait_finger_up(uint8_t trigger, uint32_t delay_ms, int mode);

// Full frame into an 18432-byte buffer: 0 only when every line arrived.
int tessmark_read_image(uint8_t* image);
// Reads the lines whose flag (of 96) is 1; line_count is not used.
int tessmark_tzspi_config_read_onelines(int line_count, const uint8_t* flags, uint8_t* image);
// 14 lines read, the others copied from the nearest read line above.
int tessmark_read_image_by_lines(uint8_t* image);

// The highest trigger value at which the idle sensor does not fire, 0 when
// none was found, or an error.
int tessmark_interrupt_calibrate(int mode);
int tessmark_low_power_mode();

// Tests: back to the state at start (also forgets the kept coarse value).
void tessmark_sensor_reset();
