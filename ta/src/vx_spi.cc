// The SPI channel to the sensor.
#include <string.h>

#include "vx_config.h"
#include "vx_log.h"
#include "vx_platform.h"
#include "vx_tables.h"

namespace {

constexpr const char kTag[] = "corvane-spi";

constexpr nw_chip_conf kInitialConf = {
    30, 30, 30, 30,                 // setup, hold, clock high and low times
    10,                             // chip-select idle time
    0, 0, 0,                        // ultra-high threshold, sampling edge, cs polarity
    SPI_CPOL_0, SPI_CPHA_0,
    SPI_MSB, SPI_MSB,
    SPI_LENDIAN, SPI_LENDIAN,
    DMA_TRANSFER,
    PAUSE_MODE_DISABLE, FINISH_INTR_EN, DEASSERT_DISABLE, ULTRA_HIGH_DISABLE, TICK_DLY0,
};

// Transfers of more than this many bytes go by DMA.
constexpr uint32_t kFifoMax = 32;

// The SPI source clock, 120 MHz; the clock count of 1 MHz.
constexpr int32_t kSourceClock = 120000000;
constexpr uint32_t kDefaultCount = 60;

void set_mode(uint32_t moved) { g_nw_chip_conf.com_mod = moved > kFifoMax ? DMA_TRANSFER : FIFO_TRANSFER; }

// The speed offset of a synced configuration, in kHz; the speed is taken as
// asked while no configuration has been synced.
int32_t configured_extra_khz(bool* synced) {
  *synced = g_config != nullptr;
  return g_config ? g_config->spi_extra_khz() : 0;
}

}  // namespace

nw_chip_conf g_nw_chip_conf = kInitialConf;
uint32_t g_spi_speed = 0;
uint8_t g_tx_rx_buf[VX_SPI_STAGING_SIZE];

int vx_spi_init(void) {
  VX_LOGD(kTag, "'%s' enter", __func__);
  return 0;
}

void vx_spi_deinit(void) {}

int vx_spi_config_speed(uint32_t hz) {
  g_spi_speed = hz;
  bool synced = false;
  const int32_t extra = configured_extra_khz(&synced);
  int64_t effective = int64_t(hz);
  if (synced) effective += int64_t(extra) * 1000;
  uint32_t count;
  if (effective < 1 || effective > 20000000) {
    VX_LOGE(kTag, "invalid spi speed %d(bps), reset to default 1Mbps.", int32_t(effective));
    count = kDefaultCount;
  } else {
    VX_LOGD(kTag, "SPI speed: %d + (%d000) = %0.3lf MHz", int32_t(hz), extra,
            double(effective) / 1000000.0);
    count = uint32_t((kSourceClock / int32_t(effective)) >> 1);
  }
  g_nw_chip_conf.setuptime = count;
  g_nw_chip_conf.holdtime = count;
  g_nw_chip_conf.high_time = count;
  g_nw_chip_conf.low_time = count;
  return 0;
}

int vx_spi_write_buf(uint8_t* buf, int32_t len) {
  if (!buf) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  if (len < 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }
  set_mode(uint32_t(len));
  kx_pf_spi_send_and_receive(buf, buf, uint32_t(len), 0, &g_nw_chip_conf, 1);
  return 0;
}

int vx_spi_write_then_read_buf(uint8_t* w, int32_t wlen, uint8_t* r, int32_t rlen) {
  if (!w || !r) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  if (wlen < 0 || rlen < 0) {
    VX_LOGE_CODE(kTag, VX_ERROR_INVALID);
    return VX_ERROR_INVALID;
  }
  const uint32_t moved = uint32_t(wlen) + uint32_t(rlen);
  set_mode(moved);
  if (r == w + wlen) {
    // The read area lies right behind the command: transfer in place.
    memset(r, 0, size_t(rlen));
    kx_pf_spi_send_and_receive(w, w, uint32_t(wlen), uint32_t(rlen), &g_nw_chip_conf, 0);
    return 0;
  }
  if (moved > uint32_t(VX_SPI_STAGING_SIZE)) {
    VX_LOGE_CODE(kTag, VX_ERROR_OVERFLOW);
    return VX_ERROR_OVERFLOW;
  }
  memcpy(g_tx_rx_buf, w, size_t(wlen));
  kx_pf_spi_send_and_receive(g_tx_rx_buf, g_tx_rx_buf, uint32_t(wlen), uint32_t(rlen),
                             &g_nw_chip_conf, 0);
  memcpy(r, g_tx_rx_buf + wlen, size_t(rlen));
  return 0;
}

void vx_spi_reset(void) {
  g_nw_chip_conf = kInitialConf;
  g_spi_speed = 0;
  memset(g_tx_rx_buf, 0, sizeof g_tx_rx_buf);
}
