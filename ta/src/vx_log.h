// The TA log: console lines and the log ring that the client drains.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_util.h"

enum : uint32_t {
  VX_LOG_LEVEL_DEBUG = 1,
  VX_LOG_LEVEL_INFO = 2,
  VX_LOG_LEVEL_ERROR = 3,
};

// Lines below this level are not produced (callers test it); 0 or 1 also
// sends every line to the console.
extern uint32_t g_log_level;

// The log ring: records back to back from `base`, ended by '$' at `wp`.
struct vx_log_context {
  uint8_t marker;
  uint8_t* base;
  int32_t size;
  uint8_t* wp;
  int32_t free;
};
extern vx_log_context g_ta_log_context;

constexpr int32_t VX_LOG_RING_SIZE = 32736;

// Level, tag and text of one line, also the body of a ring record.
constexpr size_t VX_LOG_LINE_SIZE = 256;
constexpr size_t VX_LOG_TAG_SIZE = 32;
constexpr size_t VX_LOG_TEXT_SIZE = VX_LOG_LINE_SIZE - 4 - VX_LOG_TAG_SIZE;

int vx_log_printf(uint32_t level, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Allocates the ring; false when there is no memory for it.
bool vx_log_ring_init(void);
// Returns the log to its start state (ring freed, level 2).
void vx_log_reset(void);

// The message shapes every module uses; the number in "(%d)" is the source
// line.  Debug and info lines are produced only when the level lets them.
#define VX_LOGD(tag, fmt, ...)                                                              \
  do {                                                                                      \
    if (g_log_level < 2)                                                                    \
      vx_log_printf(VX_LOG_LEVEL_DEBUG, tag, "(%d) " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define VX_LOGI(tag, fmt, ...)                                                             \
  do {                                                                                     \
    if (g_log_level < 3)                                                                   \
      vx_log_printf(VX_LOG_LEVEL_INFO, tag, "(%d) " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define VX_LOGE(tag, fmt, ...)                                                        \
  vx_log_printf(VX_LOG_LEVEL_ERROR, tag, "error at %s(%d): " fmt, __func__, __LINE__ \
                __VA_OPT__(, ) __VA_ARGS__)
// "error at <function>(<line>): '<error text>'."
#define VX_LOGE_CODE(tag, code) VX_LOGE(tag, "'%s'.", vx_err_strerror(code))
