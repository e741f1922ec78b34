// The SPI channel of the second TA: its one chip configuration and the two
// transfer wrappers every command and frame of the sensor goes through.
#pragma once

#include <stdint.h>

#include "kx_pf_spi.h"

// The configuration passed with every transfer (zero at start).
extern nw_chip_conf spi_chip_config;

// Transfers of more than this many bytes go in DMA mode, others in FIFO mode.
constexpr uint32_t TFP_SPI_FIFO_MAX = 31;

// Writes the TA's values into spi_chip_config (sample_sel and cs_pol are
// left as they are); both frequencies are ignored.  Returns 0.
int fp_spi_init(uint32_t freq_low_khz, uint32_t freq_high_khz);
// Writes the same values into a caller's record.
void fp_spi_config(nw_chip_conf* conf);
// One full-duplex transfer: tx_bytes + rx_bytes clocked, the answer stored
// from rx.  The transfer mode follows the total length.  The platform's
// result: 0, or non-zero on failure.
int fp_spi_writeread(void* tx, uint32_t tx_bytes, void* rx, uint32_t rx_bytes);
// A pure write of num_bytes, the answer clocked back into buff.
int fp_spi_write(void* buff, uint32_t num_bytes);

// Tests: back to the state at start.
void tfp_spi_reset();
