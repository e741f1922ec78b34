// Configuration and statistics sync.
#include "vx_config.h"

#include <string.h>

#include "vx_context.h"
#include "vx_log.h"
#include "vx_ta.h"
#include "vx_tables.h"

// Keeps the TA's own copies of the client's configuration and statistics and publishes them
// through const pointers that are null until a sync has succeeded. The command handlers check the
// message's dlen, then pass the payload to the sync functions, which copy it. The setters patch
// bytes of that same copy, so readers of g_config see a patch at once.
const vx_config_t* g_config = nullptr;
const uint8_t* g_stats = nullptr;

namespace {

constexpr const char kConfigTag[] = "corvane-config";
constexpr const char kStatsTag[] = "corvane-stats";
constexpr const char kCoreTag[] = "corvane-ta-core";
constexpr char kTaVersion[] = "v1.4.3.2r2-Apr 29 2019 11:15:24";

vx_config_t m_config;
uint8_t m_stats[VX_STATS_SIZE];

constexpr char kTemplateName[] = "vx_template_%d_%d.bin";
constexpr char kLearnName[] = "vx_template_%d_%d.bin.learn";
constexpr char kKtable1Name[] = "machine_kvalue1.k";
constexpr char kKtable2Name[] = "machine_kvalue2.k";

// Signed, so a length with its top bit set reads as negative and fails the checks of both
// handlers.
int32_t dlen_of(const uint8_t* msg) { return vx_rd_le32s(msg + VX_MSG_DLEN); }

}  // namespace

int vx_config_sync(const uint8_t* config) {
  if (!config) {
    VX_LOGE_CODE(kConfigTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  memcpy(m_config.raw, config, VX_CONFIG_SIZE);
  g_config = &m_config;
  g_log_level = m_config.log_level();
  return 0;
}

void vx_config_set_capture_multi_frame(uint8_t value) {
  if (g_config) m_config.raw[19] = value;
}

void vx_config_set_fgr_thr(size_t offset, uint32_t value) {
  if (!g_config) return;
  // Besides choosing the fields, this keeps the four-byte write inside the record: the last
  // offset, 375, ends at byte 378 of 459.
  if (offset != 363 && offset != 367 && offset != 371 && offset != 375) return;
  vx_wr_le32(m_config.raw + offset, value);
}

int vx_statistics_sync(const uint8_t* stats) {
  VX_LOGD(kStatsTag, "'%s' enter.", __func__);
  if (!stats) {
    VX_LOGE_CODE(kStatsTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  memcpy(m_stats, stats, VX_STATS_SIZE);
  g_stats = m_stats;
  VX_LOGD(kStatsTag, "'%s' leave.", __func__);
  return 0;
}

// The reply is the request: data and dlen stay as they came.
int vx_cmd_sync_config(uint8_t* msg) {
  const int32_t dlen = dlen_of(msg);
  VX_LOGI(kCoreTag, "len of vx_config_t: %d-%d", dlen, int(VX_CONFIG_SIZE));
  VX_LOGI(kCoreTag, "TA version   : %s", kTaVersion);
  // The length must match exactly; on a mismatch nothing is copied and the previous configuration
  // stays in use.
  if (dlen != int32_t(VX_CONFIG_SIZE)) {
    VX_LOGE(kCoreTag, "len of vx_config_t: ca != ta");
    return VX_ERROR_NO_MEMORY;
  }
  const int r = vx_config_sync(msg + VX_MSG_HEADER_SIZE);
  if (r != 0) return r;
  // These point at constants, so the context does not own them; vx_context_reset clears them and
  // another sync sets them again.
  g_context.tplt_name_fmt = kTemplateName;
  g_context.learn_name_fmt = kLearnName;
  g_context.ktable1_name = kKtable1Name;
  g_context.ktable2_name = kKtable2Name;
  return 0;
}

int vx_cmd_sync_stats(uint8_t* msg) {
  const int32_t dlen = dlen_of(msg);
  // A longer block is accepted, but just its first 128 bytes are copied.
  if (dlen < int32_t(VX_STATS_SIZE)) {
    VX_LOGE(kStatsTag, "statistics of %d bytes, %d needed", dlen, int(VX_STATS_SIZE));
    return VX_ERROR_INVALID;
  }
  return vx_statistics_sync(msg + VX_MSG_HEADER_SIZE);
}

// g_log_level is not touched and keeps the last synced level.
void vx_config_reset(void) {
  g_config = nullptr;
  g_stats = nullptr;
  memset(&m_config, 0, sizeof m_config);
  memset(m_stats, 0, sizeof m_stats);
}

void vx_config_set_algo_optimize_frr_level(uint8_t v) {
  if (g_config) m_config.raw[61] = v;
}
void vx_config_set_nav_frm_num_min(uint8_t v) {
  if (g_config) m_config.raw[405] = v;
}
void vx_config_set_nav_thresh_x(uint8_t v) {
  if (g_config) m_config.raw[407] = v;
}
void vx_config_set_nav_thresh_y(uint8_t v) {
  if (g_config) m_config.raw[408] = v;
}
void vx_config_set_nav_rotate_angle(uint16_t v) {
  if (!g_config) return;
  // Low byte first, as u16(409) reads it: 270 (0x010E) is stored as 0x0E, 0x01.
  m_config.raw[409] = uint8_t(v);
  m_config.raw[410] = uint8_t(v >> 8);
}
