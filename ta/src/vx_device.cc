// Device record, chip-family selection and the bad-point map.
#include "vx_device.h"

#include <string.h>

#include "ic/ic_5701.h"
#include "ic/ic_5731.h"
#include "ic/ic_5702.h"
#include "ic/ic_5741.h"
#include "ic/ic_5771.h"
#include "vx_bytes.h"
#include "vx_log.h"
#include "vx_ta.h"
#include "vx_tables.h"

// Binds the TA to one sensor chip. vx_cmd_init_device takes the chip id from a message,
// vx_device_init clears the static record, looks the id up in the family table and runs that
// family's init, then sizes the bad-point map from the resulting geometry. g_device is the sign of
// a bound chip: it points at the static record after a successful bind and is null after a failed
// one or a teardown.
fingerprint_device m_fingerprint_device;
fingerprint_device* g_device = nullptr;
uint16_t g_stpacksize[5];
uint8_t* g_pBadpoints = nullptr;
uint32_t g_badpoints_size = 0;

namespace {

constexpr const char kTag[] = "corvane-ta-device";
constexpr const char kCoreTag[] = "corvane-ta-core";

// The family of every chip id.  Inits are bound here as their drivers are
// built: 0x5701/0x5711 ic_5701_init, 0x5702/0x5705 ic_5702_init, 0x5721
// ic_5721_init, 0x5731 ic_5731_init, 0x5741 ic_5741_init, 0x5733, 0x5771,
// 0x5773 and 0x5781 ic_5771_init.
constexpr vx_device_family kFamilies[VX_DEVICE_FAMILY_COUNT] = {
    {0x5701, ic_5701_init}, {0x5711, ic_5701_init}, {0x5702, ic_5702_init}, {0x5705, ic_5702_init},
    {0x5721, ic_5721_init}, {0x5731, ic_5731_init}, {0x5741, ic_5741_init}, {0x5733, ic_5771_init},
    {0x5771, ic_5771_init}, {0x5773, ic_5771_init}, {0x5781, ic_5771_init},
};

// Searches the writable g_device_families rather than the constant table, so a changed entry takes
// effect at the next bind. The first match wins; an unknown id and a family without an init both
// give null.
int (*family_init(uint16_t id))(void) {
  for (const vx_device_family& f : g_device_families)
    if (f.device_id == id) return f.init;
  return nullptr;
}

void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// A map of the bound chip's size; a map of another size is replaced.
void size_badpoints(void) {
  const uint32_t need = uint32_t(g_device->cols) * g_device->rows;
  // A map that already fits is kept with its contents, so binding a chip of the same size again
  // does not clear the marks.
  if (g_pBadpoints && g_badpoints_size == need) return;
  if (g_pBadpoints) {
    vx_util_free(g_pBadpoints);
    g_pBadpoints = nullptr;
    g_badpoints_size = 0;
  }
  // With zero pixels one byte is still requested, while the recorded size stays 0.
  g_pBadpoints = static_cast<uint8_t*>(vx_util_malloc(need ? need : 1));
  // A failed allocation is only logged: vx_device_init still returns 0, so the map can be null
  // while a device is bound.
  if (!g_pBadpoints) {
    VX_LOGE(kTag, "Can't malloc(%u) for g_pBadpoints.", need);
    return;
  }
  memset(g_pBadpoints, 0, need ? need : 1);
  g_badpoints_size = need;
}

}  // namespace

// Writable working copy of kFamilies, from which vx_device_reset restores it.
vx_device_family g_device_families[VX_DEVICE_FAMILY_COUNT] = {
    kFamilies[0], kFamilies[1], kFamilies[2], kFamilies[3], kFamilies[4],  kFamilies[5],
    kFamilies[6], kFamilies[7], kFamilies[8], kFamilies[9], kFamilies[10],
};

void vx_device_head_serialize(const fingerprint_device* d, uint8_t out[VX_DEVICE_HEAD_SIZE]) {
  memset(out, 0, VX_DEVICE_HEAD_SIZE);
  wr16(out + 0, d->device_id);
  wr16(out + 2, d->module_id);
  vx_wr_le32(out + 4, d->cv_id);
  wr16(out + 8, d->vendor_id);
  wr16(out + 10, d->ic_version);
  wr16(out + 12, d->device_mode);
  out[14] = d->cols;
  out[15] = d->rows;
  out[16] = d->nav_cols;
  out[17] = d->nav_rows;
  out[18] = d->rs_cols;
  out[19] = d->rs_rows;
  // The casts of signed fields keep the bit pattern, so -1 goes out as 0xFF.
  out[20] = uint8_t(d->coating);
  out[21] = d->lens;
  out[22] = uint8_t(d->self_calibrate);
  out[23] = uint8_t(d->chip_variant);
  out[24] = uint8_t(d->algo_rs);
  out[25] = d->reserved25;
  wr16(out + 26, d->image_bits);
  wr16(out + 28, d->nav_bits);
  // Wire offset 30 is not a multiple of four, where a compiler normally aligns a 32-bit member, so
  // the struct cannot simply be copied out.
  vx_wr_le32(out + 30, d->serial_number);
  out[34] = d->reserved34;
  out[35] = d->agc_state;
  out[36] = d->reset_count;
  out[37] = d->reserved37[0];
  out[38] = d->reserved37[1];
  out[39] = d->screen_on;
  out[40] = d->reserved40[0];
  out[41] = d->reserved40[1];
  out[42] = d->charging;
  out[43] = d->reserved43;
}

// A bind starts from a clear record: nothing of an earlier chip's identity,
// geometry or operations survives it, only the screen and charger states
// the client has reported.
int vx_device_init(const uint16_t* device_id) {
  if (!device_id) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  fingerprint_device& d = m_fingerprint_device;
  // Saved first because the memset below covers the whole record, operations table included.
  const uint8_t screen_on = d.screen_on;
  const uint8_t charging = d.charging;
  memset(&d, 0, sizeof d);
  d.screen_on = screen_on;
  d.charging = charging;

  // The family init takes no arguments, so the record is bound and its device_id set before it
  // runs.
  g_device = &d;
  VX_LOGD(kTag, "'%s' enter.", __func__);
  d.device_id = *device_id;
  VX_LOGI(kTag, "device id = 0x%04x", d.device_id);
  d.reset_count = 0;

  int (*init)(void) = family_init(d.device_id);
  const int r = init ? init() : VX_ERROR_IO;
  if (r != 0) {
    VX_LOGE_CODE(kTag, r);
    // Only the pointer is dropped; the record is not cleared here, and a map from an earlier bind
    // stays allocated.
    g_device = nullptr;
    return r;
  }

  // Has to follow the family init, because cols and rows are zero after the memset.
  size_badpoints();
  VX_LOGI(kTag, "self calibrate is %s.", d.self_calibrate ? "OPEN" : "CLOSE");
  VX_LOGI(kTag, "algo RS is %s(%u, %u).", d.algo_rs ? "OPEN" : "CLOSE", unsigned(d.rs_cols),
          unsigned(d.rs_rows));
  VX_LOGI(kTag, "fingerprint device is initialized.");
  VX_LOGI(kTag, "module id = 0x%04x", d.module_id);
  VX_LOGI(kTag, "sensor resolution: %u x %u.", unsigned(d.cols), unsigned(d.rows));
  VX_LOGD(kTag, "'%s' leave.", __func__);
  return 0;
}

int vx_device_free(void) {
  if (g_device) {
    // This also clears screen_on and charging, so a bind after a free starts with both at 0. A
    // second call finds nothing bound and returns 0.
    memset(g_device, 0, sizeof *g_device);
    g_device = nullptr;
  }
  if (g_pBadpoints) {
    VX_LOGI(kTag, "has g_pBadpoints, free...");
    vx_util_free(g_pBadpoints);
    g_pBadpoints = nullptr;
    g_badpoints_size = 0;
  }
  return 0;
}

// Data: the u16 device id.  The reply is the request.
int vx_cmd_init_device(uint8_t* msg) {
  VX_LOGD(kCoreTag, "'%s' enter.", __func__);
  const int32_t dlen = vx_rd_le32s(msg + VX_MSG_DLEN);
  // Bytes after the first two are ignored.
  if (dlen < 2) {
    VX_LOGE(kCoreTag, "Unexpected dlen: %d", dlen);
    return VX_ERROR_INVALID;
  }
  const uint8_t* data = msg + VX_MSG_HEADER_SIZE;
  // Low byte first: 0x01, 0x57 gives 0x5701.
  const uint16_t id = uint16_t(data[0] | data[1] << 8);
  const int r = vx_device_init(&id);
  VX_LOGD(kCoreTag, "'%s' leave.", __func__);
  return r;
}

void vx_device_reset(void) {
  // Clears the record even when no device is bound, which vx_device_free does not do.
  memset(&m_fingerprint_device, 0, sizeof m_fingerprint_device);
  g_device = nullptr;
  memset(g_stpacksize, 0, sizeof g_stpacksize);
  vx_util_free(g_pBadpoints);
  g_pBadpoints = nullptr;
  g_badpoints_size = 0;
  for (int i = 0; i < VX_DEVICE_FAMILY_COUNT; ++i) g_device_families[i] = kFamilies[i];
}
