// Device and memory helpers (see vexa_tvm_dev_op.h).
#include "vexa_tvm_dev_op.h"

#include "log_msg.h"

// Wraps the platform's device and memory calls for drivers, turning their errors into -1, or 0
// where an address is returned. Resource helpers start from a device handle obtained by lookup,
// while the memory pair creates and destroys physically contiguous buffers.
#define DEV_LOGI(fmt, ...) \
  log_msg(2, 3, "[I][%s:%d/%s]" fmt, "vexa_tvm_dev_op", __LINE__, __func__, ##__VA_ARGS__)
#define DEV_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, "vexa_tvm_dev_op", __LINE__, __func__, ##__VA_ARGS__)

extern "C" int tvm_io_lookup_device(const char* name, l4io_device_handle_t* dev, int flags,
                                    l4io_resource_t* res) {
  (void)flags;
  return l4io_lookup_device_res(name, dev, res) == 0 ? 0 : -1;
}

// Uses the caller's resource if it already describes memory, otherwise asks the device for one.
extern "C" uintptr_t tvm_io_request_resource_iomem(l4io_device_handle_t dev, l4io_resource_t* res) {
  l4io_resource_t mem{};
  if (res && res->type == L4IO_RESOURCE_MEM) {
    mem = *res;
  } else if (l4io_lookup_resource(dev, L4IO_RESOURCE_MEM, &mem) != 0) {
    return 0;
  }
  if (mem.end < mem.start) return 0;
  uintptr_t virt = 0;
  // The end address is inclusive, hence the extra one: 0x1000 to 0x1FFF requests 0x1000 bytes.
  if (l4io_request_iomem(mem.start, mem.end - mem.start + 1, &virt) != 0) return 0;
  return virt;
}

extern "C" int tvm_io_request_resource_irq(l4io_device_handle_t dev, l4io_resource_t* res) {
  l4io_resource_t irq{};
  if (l4io_lookup_resource(dev, L4IO_RESOURCE_IRQ, &irq) != 0) {
    DEV_LOGE("Could not get irq no");
    return -1;
  }
  if (res) *res = irq;
  return int(irq.start);
}

extern "C" int tvm_io_request_resource(l4io_device_handle_t dev, uint32_t type, l4io_resource_t* res) {
  return l4io_lookup_resource(dev, type, res) == 0 ? 0 : -1;
}

// On success the caller owns the capability and the mapping and gives both back through
// tvm_distroy_mem_space. Output pointers may be null, and they are written only on success.
extern "C" int tvm_create_cmem(uint32_t size, l4_cap_idx_t* cap, void** virt, uint32_t* phys) {
  l4_cap_idx_t ds = l4re_util_cap_alloc();
  if (l4_is_invalid_cap(ds)) {
    DEV_LOGE("alloc cap is error");
    return -1;
  }
  if (l4re_ma_alloc(size, ds, L4RE_MA_CONTINUOUS | L4RE_MA_PINNED) != 0) {
    l4re_util_cap_free(ds);
    DEV_LOGE("Could not get LCDC memory.");
    return -1;
  }
  void* at = nullptr;
  if (l4re_rm_attach(&at, size, L4RE_RM_SEARCH_ADDR, ds, 0, 12) != 0) {
    DEV_LOGE("can not attach memory\n");
    l4re_ma_free(ds);
    l4re_util_cap_free_um(ds);
    return -1;
  }
  uint32_t pa = 0, psize = 0;
  // The size returned is the contiguous run from offset 0, so a 0x3000 byte buffer whose run is
  // 0x1000 is rejected.
  if (l4re_ds_phys(ds, 0, &pa, &psize) != 0 || psize < size) {
    DEV_LOGE("Getting the physical address failed or not contiguous\n");
    if (tvm_distroy_mem_space(ds, at) != 0) DEV_LOGE("free mem fail");
    return -1;
  }
  if (cap) *cap = ds;
  if (virt) *virt = at;
  if (phys) *phys = pa;
  return 0;
}

// Detaches, frees, then releases the capability, stopping at the first failure so that the
// capability is still held at that point.
extern "C" int tvm_distroy_mem_space(l4_cap_idx_t cap, void* virt) {
  if (l4re_rm_detach(virt) != 0) {
    DEV_LOGE("Could not detach dma space ");
    return -1;
  }
  if (l4re_ma_free(cap) != 0) {
    DEV_LOGE("Could not free dma space. ");
    return -1;
  }
  l4re_util_cap_free_um(cap);
  DEV_LOGI("distroy_dma_space memory ");
  return 0;
}
