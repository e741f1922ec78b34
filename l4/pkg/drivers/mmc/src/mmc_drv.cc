// Driver registry and this layer's driver record (see mmc_drv.h).
#include "mmc_drv.h"

#include <string.h>

#include "l4host/l4.h"
#include "log_msg.h"
#include "msdc.h"

namespace {

// Keeps a small table of block drivers and supplies the record that plugs the MMC layer into it.
// mmc_drv_static_init resets the shared state and registers that record; a caller then finds it
// with drv_lookup, whose probe checks the device name, and starts it with mmc_enable. Enabling
// maps the controller and GPIO windows before it starts the card. The block entry points work on
// card 0.
unsigned g_drv_count;
// Holds pointers only, so a registered record must outlive its entry.
const mmc_driver* g_drv[DRV_MAX];

// mmc_enable uses entries 0 and 4 by position, so the order matters.
const char* const kDeviceNames[] = {"NWL3410_MMC0", "NWL3410_MMC1", "NWL3410_MMC2",
                                    "NWL3410_MMC3", "NWL3410_GPIO"};

int drv_block_read(uint32_t start, uint32_t count, mmc_buffer* buf) {
  if (!buf || !buf->data) return MMC_ERR_INVALID;
  return mmc_block_read(0, start, count, static_cast<uint8_t*>(buf->data));
}

int drv_block_write(uint32_t start, uint32_t count, mmc_buffer* buf) {
  if (!buf || !buf->data) return MMC_ERR_INVALID;
  return mmc_block_write(0, start, count, static_cast<const uint8_t*>(buf->data));
}

int drv_release() { return 0; }

// Looks a device up on the io bus and maps its register window.
int map_device(const char* name, uint32_t min_size, uintptr_t* virt) {
  uint32_t phys = 0, size = 0;
  unsigned irq = 0;
  if (l4io_lookup_device(name, &phys, &size, &irq) != 0) return -1;
  if (size < min_size) return -2;
  if (l4io_request_iomem(phys, size, virt) != 0) return -2;
  return 0;
}

}  // namespace

// A null record or a full table is ignored silently.
void drv_register(const mmc_driver* drv) {
  if (!drv || g_drv_count >= DRV_MAX) return;
  g_drv[g_drv_count++] = drv;
}

// The first match in registration order wins.
const mmc_driver* drv_lookup(const char* name) {
  for (unsigned i = 0; i < g_drv_count; ++i)
    if (g_drv[i]->probe && g_drv[i]->probe(name)) return g_drv[i];
  return nullptr;
}

unsigned drv_count() { return g_drv_count; }

void drv_reset() {
  g_drv_count = 0;
  memset(g_drv, 0, sizeof g_drv);
}

int mmc_probe(const char* name) {
  log_msg(2, 3, "[I][%s:%d/%s]\n", "mmc_core", __LINE__, "mmc_probe");
  if (!name) return 0;
  bool ours = false;
  for (const char* n : kDeviceNames) ours = ours || strcmp(n, name) == 0;
  if (!ours) return 0;
  uint32_t phys = 0, size = 0;
  unsigned irq = 0;
  return l4io_lookup_device(name, &phys, &size, &irq) == 0 ? 1 : 0;
}

int mmc_enable(void) {
  msdc_host* host = &g_msdc_host[0];
  const char* name = kDeviceNames[0];
  log_msg(2, 3, "[I][%s:%d/%s] Using Driver : %s\n", "mmc_core", __LINE__, __func__, name);
  // A base that is already set means the controller was mapped earlier, so a second call is
  // refused.
  if (host->base) return -6;
  uintptr_t virt = 0;
  int r = map_device(name, MSDC_WINDOW_SIZE, &virt);
  if (r == -1) {
    log_msg(2, 3, "[I][%s:%d/%s]Could not get MMC0 NWL3410\n", "mmc_core", __LINE__, __func__);
    return -6;
  }
  if (r != 0) {
    log_msg(2, 3, "[I][%s:%d/%s]Could not map controller space for %s\n", "mmc_core", __LINE__,
            __func__, name);
    return -6;
  }
  host->base = virt;
  log_msg(2, 3, "[I][%s:%d/%s]mmc_control_virt_base_0 0x%lx\n", "mmc_core", __LINE__, __func__,
          (unsigned long)virt);
  uintptr_t gpio = 0;
  if (map_device(kDeviceNames[4], MSDC_GPIO_WINDOW_SIZE, &gpio) != 0) {
    log_msg(2, 3, "[I][%s:%d/%s]Could not get NWL3410_GPIO\n", "mmc_core", __LINE__, __func__);
    return -6;
  }
  g_msdc_gpio_base = gpio;
  log_msg(2, 3, "[I][%s:%d/%s]mmc_gpio_virt_base 0x%lx\n", "mmc_core", __LINE__, __func__,
          (unsigned long)gpio);
  return mmc_init(0);
}

// The entries are positional and must follow the field order of mmc_driver.
const mmc_driver g_mmc_driver = {
    mmc_probe, drv_block_read, drv_block_write, mmc_erase, get_mmc_info, mmc_enable, drv_release,
};

void mmc_drv_static_init() {
  // The table is cleared before registration; the other way round the new entry would be lost.
  drv_reset();
  msdc_reset_state();
  mmc_core_reset_state();
  drv_register(&g_mmc_driver);
}
