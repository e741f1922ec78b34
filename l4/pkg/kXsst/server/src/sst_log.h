// Log lines of the storage server: kind 2 (the program's console), the
// source name "sst_nwl34xx", the line and the function.
#pragma once

#include "log_msg.h"

#define SST_LOG_AT(func, level, tag, fmt, ...) \
  log_msg(2, level, tag "[%s:%d/%s]" fmt, "sst_nwl34xx", __LINE__, func, ##__VA_ARGS__)
#define SST_LOGD(fmt, ...) SST_LOG_AT(__func__, 2, "[D]", fmt, ##__VA_ARGS__)
#define SST_LOGI(fmt, ...) SST_LOG_AT(__func__, 3, "[I]", fmt, ##__VA_ARGS__)
#define SST_LOGE(fmt, ...) SST_LOG_AT(__func__, 5, "[E]", fmt, ##__VA_ARGS__)
