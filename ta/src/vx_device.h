// The device record: the one sensor the TA drives, bound to a chip family.
//
// Its head holds the identity, geometry and flags of the probed chip; the
// head is also a wire format (44 bytes, little-endian, copied into the
// INITIALIZE_TA reply) and is written out field by field by
// vx_device_head_serialize.  The operations table follows as a table of
// function pointers that the family init fills; the framework reaches the
// chip only through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_image.h"

constexpr size_t VX_DEVICE_HEAD_SIZE = 44;
constexpr int VX_DEVICE_OPS_COUNT = 23;

// The 23 device operations in slot order (slot 1 first).  Every operation
// returns 0 or a negative TA error code.
struct fingerprint_device_ops {
  int (*init_config)(void);
  int (*clear_interrupt)(void);
  int (*config_power_mode)(int mode);
  int (*wakeup)(void);
  int (*check_alive)(void);
  int (*read_buffer)(uint16_t address, uint8_t* buf, uint32_t len);
  int (*write_register)(uint16_t address, uint16_t value);
  int (*read_register)(uint16_t address, uint16_t* value);
  int (*send_command)(uint8_t cmd);
  int (*read_sensor_data)(vx_sensor_data_t* rec, int index);
  int (*config_device_mode)(int mode);
  int (*query_device_status)(uint32_t* state);
  int (*get_finger_status)(int kind, uint8_t* status);
  int (*get_nav_data)(vx_nav_data_t* rec);
  int (*badpoint_check)(uint8_t* buf, int32_t* len);
  int (*get_test_image)(int kind, vx_sensor_data_t* rec, int count, uint32_t* scratch);
  int (*get_material_value)(uint16_t* value);
  int (*set_material_value)(int32_t value);
  int (*soft_reset)(void);
  int (*reflesh_base)(void);
  int (*recfg_int_mode)(void);
  int (*get_touch_info)(uint16_t* base, uint16_t* sum);
  int (*init_image_agc)(const uint8_t* agc);
};
static_assert(sizeof(fingerprint_device_ops) == VX_DEVICE_OPS_COUNT * sizeof(void (*)(void)));

struct fingerprint_device {
  // Head, in wire order (byte offsets in the comments).
  uint16_t device_id;      // 0
  uint16_t module_id;      // 2
  uint32_t cv_id;          // 4
  uint16_t vendor_id;      // 8
  uint16_t ic_version;     // 10
  uint16_t device_mode;    // 12
  uint8_t cols;            // 14
  uint8_t rows;            // 15
  uint8_t nav_cols;        // 16
  uint8_t nav_rows;        // 17
  uint8_t rs_cols;         // 18
  uint8_t rs_rows;         // 19
  int8_t coating;          // 20
  uint8_t lens;            // 21
  int8_t self_calibrate;   // 22
  int8_t chip_variant;     // 23
  int8_t algo_rs;          // 24
  uint8_t reserved25;      // 25
  uint16_t image_bits;     // 26
  uint16_t nav_bits;       // 28
  uint32_t serial_number;  // 30
  uint8_t reserved34;      // 34
  uint8_t agc_state;       // 35
  uint8_t reset_count;     // 36
  uint8_t reserved37[2];   // 37
  uint8_t screen_on;       // 39
  uint8_t reserved40[2];   // 40
  uint8_t charging;        // 42
  uint8_t reserved43;      // 43

  fingerprint_device_ops ops;
};

// The static record and the pointer to it; null while no family is bound.
extern fingerprint_device m_fingerprint_device;
extern fingerprint_device* g_device;

// Five SPI transfer sizes the family inits set for their own drivers.
enum : int {
  VX_STPACK_IMAGE,
  VX_STPACK_NAV,
  VX_STPACK_RESERVED,
  VX_STPACK_WRITE,
  VX_STPACK_FLASH_READ,
};
extern uint16_t g_stpacksize[5];

// The bad-point map, one byte per sensor pixel of the bound chip, and its
// size in bytes.
extern uint8_t* g_pBadpoints;
extern uint32_t g_badpoints_size;

// The chip families by device id.  A family whose driver is not part of
// this build has no init; its ids are then served by no family.
struct vx_device_family {
  uint16_t device_id;
  int (*init)(void);
};
constexpr int VX_DEVICE_FAMILY_COUNT = 11;
extern vx_device_family g_device_families[VX_DEVICE_FAMILY_COUNT];

// Writes bytes 0 to 43 of the record.
void vx_device_head_serialize(const fingerprint_device* dev, uint8_t out[VX_DEVICE_HEAD_SIZE]);

// Binds the family of `*device_id`: 0 or a TA error code (-5 for an id no
// family serves).  On failure no device is bound.
int vx_device_init(const uint16_t* device_id);
// Unbinds and clears the record, frees the bad-point map.  0.
int vx_device_free(void);

// VX_CMD_TA_INIT_DEVICE, served in place.
int vx_cmd_init_device(uint8_t* msg);

// Back to an unbound, zero record, the family table as built, no map.
void vx_device_reset(void);
