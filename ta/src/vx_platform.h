// The TA's glue to the trusted platform: SPI channel, storage files and
// CRC-8.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kx_pf_spi.h"

// ---- SPI channel ---------------------------------------------------------
extern nw_chip_conf g_nw_chip_conf;
extern uint32_t g_spi_speed;
constexpr int32_t VX_SPI_STAGING_SIZE = 25600;
extern uint8_t g_tx_rx_buf[VX_SPI_STAGING_SIZE];

int vx_spi_init(void);
void vx_spi_deinit(void);
int vx_spi_config_speed(uint32_t hz);
int vx_spi_write_buf(uint8_t* buf, int32_t len);
int vx_spi_write_then_read_buf(uint8_t* w, int32_t wlen, uint8_t* r, int32_t rlen);
// Returns the channel to its start configuration.
void vx_spi_reset(void);

// ---- storage files -------------------------------------------------------
// A handle is the platform descriptor, except that descriptor 0 is carried as
// the address of g_file_fd, so a valid handle is never 0.
typedef uintptr_t vx_file_t;
extern int32_t g_file_fd;
extern int32_t vx_last_error;

vx_file_t vx_file_open(const char* path, const char* mode);
int vx_file_close(vx_file_t handle);
size_t vx_file_read(void* buf, size_t size, size_t count, vx_file_t handle);
size_t vx_file_write(const void* buf, size_t size, size_t count, vx_file_t handle);
int32_t vx_file_size(vx_file_t handle);
int vx_file_exist(const char* path);
int vx_file_delete(const char* path);
void vx_file_reset(void);

// ---- CRC-8 ---------------------------------------------------------------
// Polynomial 0x31 from the caller's initial value (SPI frames).
uint8_t vx_crc_8(const uint8_t* data, int32_t len, uint8_t init);
// Polynomial 0x81 from 0 (stored files).
uint8_t vx_soft_crc8(const uint8_t* data, uint32_t len);
