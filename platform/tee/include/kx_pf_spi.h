// SPI transfers of the trusted platform.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Chip configuration of the SoC's SPI driver, passed with every transfer: twenty
// 32-bit words, the mode fields holding the enumerations below.
struct nw_chip_conf {
  uint32_t setuptime;
  uint32_t holdtime;
  uint32_t high_time;
  uint32_t low_time;
  uint32_t cs_idletime;
  uint32_t ulthgh_thrsh;
  uint32_t sample_sel;
  uint32_t cs_pol;
  uint32_t cpol;
  uint32_t cpha;
  uint32_t tx_mlsb;
  uint32_t rx_mlsb;
  uint32_t tx_endian;
  uint32_t rx_endian;
  uint32_t com_mod;
  uint32_t pause;
  uint32_t finish_intr;
  uint32_t deassert;
  uint32_t ulthigh;
  uint32_t tckdly;
};

// Values of the configuration's fields (each field is one 32-bit word).
typedef enum { SPI_CPOL_0 = 0, SPI_CPOL_1 = 1 } spi_cpol;
typedef enum { SPI_CPHA_0 = 0, SPI_CPHA_1 = 1 } spi_cpha;
typedef enum { SPI_LSB = 0, SPI_MSB = 1 } spi_mlsb;
typedef enum { SPI_LENDIAN = 0, SPI_BENDIAN = 1 } spi_endian;
typedef enum { FIFO_TRANSFER = 0, DMA_TRANSFER = 1, OTHER1 = 2, OTHER2 = 3 } spi_transfer_mode;
typedef enum { PAUSE_MODE_DISABLE = 0, PAUSE_MODE_ENABLE = 1 } spi_pause_mode;
typedef enum { FINISH_INTR_DIS = 0, FINISH_INTR_EN = 1 } spi_finish_intr;
typedef enum { DEASSERT_DISABLE = 0, DEASSERT_ENABLE = 1 } spi_deassert_mode;
typedef enum { ULTRA_HIGH_DISABLE = 0, ULTRA_HIGH_ENABLE = 1 } spi_ulthigh;
typedef enum { TICK_DLY0 = 0, TICK_DLY1 = 1, TICK_DLY2 = 2, TICK_DLY3 = 3 } spi_tckdly;
typedef enum { aaaaa = 0, aaaaab = 1 } spi_sample_sel;
typedef enum { caaaaa = 0, caaaaab = 1 } spi_cs_pol;

// One full-duplex transfer of tx_len + rx_len bytes: tx_len bytes are sent
// from `tx`, and every byte clocked in is stored from the start of `rx`.
// Returns 0, or a non-zero result with nothing clocked in.
int kx_pf_spi_send_and_receive(void* tx, void* rx, uint32_t tx_len, uint32_t rx_len,
                               struct nw_chip_conf* conf, int flag);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(nw_chip_conf) == 80, "twenty 32-bit words");
#endif
