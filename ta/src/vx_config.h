// The configuration the normal-world client syncs, and its statistics block.
//
// The configuration is a packed little-endian record of 459 bytes.  The TA
// keeps the byte image as it came and reads every field through an accessor
// at its fixed offset; bytes no accessor names are carried, not interpreted.
// Fields that size an allocation or bound a loop are clamped by their
// accessor, so no caller sees a value it cannot use safely.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_bytes.h"

constexpr size_t VX_CONFIG_SIZE = 459;
constexpr size_t VX_STATS_SIZE = 128;

// Largest number of template slots and of frames per capture; a raw sensor
// data record's frame capacity is compared as a signed byte by the drivers.
constexpr int32_t VX_MAX_TEMPLATES = 10;
constexpr int32_t VX_MAX_CAPTURE_FRAMES = 127;

struct vx_config_t {
  uint8_t raw[VX_CONFIG_SIZE];

  uint8_t u8(size_t off) const { return raw[off]; }
  uint16_t u16(size_t off) const { return uint16_t(raw[off] | raw[off + 1] << 8); }
  uint32_t u32(size_t off) const { return vx_rd_le32(raw + off); }
  int32_t i32(size_t off) const { return vx_rd_le32s(raw + off); }

  uint32_t key_enable() const { return u32(0); }
  uint8_t nav_enable() const { return u8(4); }
  uint8_t auth_study_report() const { return u8(10); }
  uint8_t enroll_dup_check() const { return u8(11); }
  uint8_t key_screen_on_only() const { return u8(13); }
  uint8_t auth_screen_follow() const { return u8(14); }
  uint8_t capture_material_check() const { return u8(17); }
  uint8_t capture_multi_frame() const { return u8(19); }
  int32_t enroll_max_count() const { return i32(23); }
  int32_t enroll_count() const { return i32(27); }
  // Number of template slots, 0 to 10.
  int32_t algo_max_templates() const { return clamp(i32(31), 0, VX_MAX_TEMPLATES); }
  int32_t auth_retry_count() const { return i32(35); }
  int32_t algo_min_quality() const { return i32(39); }
  int32_t algo_min_coverage() const { return i32(43); }
  // Frames per capture and frame capacity of the raw records, 0 to 127.
  int32_t capture_frame_num() const { return clamp(i32(47), 0, VX_MAX_CAPTURE_FRAMES); }
  uint8_t device_self_calibrate_5701() const { return u8(51); }
  uint8_t device_self_calibrate_5721() const { return u8(52); }
  uint8_t device_self_calibrate_5741() const { return u8(53); }
  uint8_t device_self_calibrate_577x() const { return u8(54); }
  uint8_t fake_enable() const { return u8(56); }
  uint8_t fake_thresh1() const { return u8(57); }
  uint8_t fake_thresh2() const { return u8(58); }
  uint8_t fake_thresh3() const { return u8(59); }
  uint8_t enroll_drop_ktable() const { return u8(60); }
  uint8_t algo_optimize_frr_level() const { return u8(61); }
  uint32_t device_vdd() const { return u32(62); }
  uint32_t device_int_mode() const { return u32(66); }
  int32_t spi_extra_khz() const { return i32(75); }
  int32_t algo_max_material() const { return i32(379); }
  uint8_t nav_mode() const { return u8(393); }
  uint32_t nav_key_mode() const { return u32(399); }
  uint8_t nav_frm_num_min() const { return u8(405); }
  uint8_t nav_frm_num_max() const { return u8(406); }
  uint8_t nav_thresh_x() const { return u8(407); }
  uint8_t nav_thresh_y() const { return u8(408); }
  uint16_t nav_rotate_angle() const { return u16(409); }
  uint32_t log_level() const { return u32(411); }
  uint8_t debug_dump_data() const { return u8(415); }
  uint8_t debug_dump_plain() const { return u8(416); }
  uint32_t enroll_slow_status() const { return u32(444); }
  uint32_t enroll_keep_mode() const { return u32(448); }
  uint8_t enroll_slide() const { return u8(457); }
  uint8_t auth_check_finger() const { return u8(458); }

 private:
  static int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
};
static_assert(sizeof(vx_config_t) == VX_CONFIG_SIZE);

// The synced configuration; null until the first sync.
extern const vx_config_t* g_config;
// The synced statistics block; null until the first sync.  Nothing reads it.
extern const uint8_t* g_stats;

// Repairs the drivers make to the synced configuration; they last until the
// next sync and do nothing while none is synced.
// Byte 19 (capture_multi_frame).
void vx_config_set_capture_multi_frame(uint8_t value);
// The 577x finger-detect threshold words at 363, 367, 371 and 375; any other
// offset is left alone.
void vx_config_set_fgr_thr(size_t offset, uint32_t value);

// Copies the 459 bytes and takes the log level from them.  -100 for null.
int vx_config_sync(const uint8_t* config);
// Copies the 128 bytes.  -100 for null.
int vx_statistics_sync(const uint8_t* stats);

// Command handlers; `msg` is the whole message, served in place.
int vx_cmd_sync_config(uint8_t* msg);
int vx_cmd_sync_stats(uint8_t* msg);

// Writers of the fields the algorithm start-up repairs, into the TA's own
// copy of the synced configuration (nothing without one).
void vx_config_set_algo_optimize_frr_level(uint8_t v);
void vx_config_set_nav_frm_num_min(uint8_t v);
void vx_config_set_nav_thresh_x(uint8_t v);
void vx_config_set_nav_thresh_y(uint8_t v);
void vx_config_set_nav_rotate_angle(uint16_t v);

// Back to no configuration and no statistics.
void vx_config_reset(void);
