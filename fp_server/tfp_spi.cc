// The SPI channel of the second TA.
#include "tfp_spi.h"

#include <string.h>

nw_chip_conf spi_chip_config;

namespace {

// Every value but sample_sel and cs_pol, which the TA leaves as they are.
void set_values(nw_chip_conf* c) {
  c->setuptime = 8;
  c->holdtime = 8;
  c->high_time = 8;
  c->low_time = 6;
  c->cs_idletime = 20;
  c->ulthgh_thrsh = 0;
  c->cpol = SPI_CPOL_0;
  c->cpha = SPI_CPHA_0;
  c->tx_mlsb = SPI_MSB;
  c->rx_mlsb = SPI_MSB;
  c->tx_endian = SPI_LENDIAN;
  c->rx_endian = SPI_LENDIAN;
  c->com_mod = FIFO_TRANSFER;
  c->pause = PAUSE_MODE_DISABLE;
  c->finish_intr = FINISH_INTR_DIS;
  c->deassert = DEASSERT_DISABLE;
  c->ulthigh = ULTRA_HIGH_DISABLE;
  c->tckdly = TICK_DLY0;
}

// The record always describes the transfer in flight.
void set_mode(uint64_t total) {
  spi_chip_config.com_mod = total > TFP_SPI_FIFO_MAX ? DMA_TRANSFER : FIFO_TRANSFER;
}

}  // namespace

int fp_spi_init(uint32_t, uint32_t) {
  set_values(&spi_chip_config);
  return 0;
}

void fp_spi_config(nw_chip_conf* conf) {
  if (conf) set_values(conf);
}

int fp_spi_writeread(void* tx, uint32_t tx_bytes, void* rx, uint32_t rx_bytes) {
  set_mode(uint64_t(tx_bytes) + rx_bytes);
  return kx_pf_spi_send_and_receive(tx, rx, tx_bytes, rx_bytes, &spi_chip_config, 1);
}

int fp_spi_write(void* buff, uint32_t num_bytes) {
  set_mode(num_bytes);
  return kx_pf_spi_send_and_receive(buff, buff, num_bytes, 0, &spi_chip_config, 1);
}

void tfp_spi_reset() { memset(&spi_chip_config, 0, sizeof spi_chip_config); }
