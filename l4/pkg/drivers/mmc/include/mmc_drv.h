// Driver registry: up to 10 driver records, looked up by device name.
#pragma once

#include <stdint.h>

#include "mmc_core.h"

struct mmc_driver {
  int (*probe)(const char* name);  // 1 when the driver takes the device
  int (*block_read)(uint32_t start, uint32_t count, mmc_buffer* buf);
  int (*block_write)(uint32_t start, uint32_t count, mmc_buffer* buf);
  int (*erase)(mmc_card* card, uint32_t arg);
  int (*get_info)(mmc_info* info);
  int (*enable)(void);
  int (*release)(void);
};

constexpr unsigned DRV_MAX = 10;
// Adds a record while fewer than 10 are held.
void drv_register(const mmc_driver* drv);
// The first record whose probe accepts `name`, or null.
const mmc_driver* drv_lookup(const char* name);
unsigned drv_count();
void drv_reset();

// This layer's record and the start hook that registers it.
extern const mmc_driver g_mmc_driver;
int mmc_probe(const char* name);
void mmc_drv_static_init();
