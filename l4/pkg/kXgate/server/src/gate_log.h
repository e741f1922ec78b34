// Log lines of the gate: kind 2 (the program's console), the level's
// prefix filled with source file, line and function.
#pragma once

#include "log_msg.h"

#define GATE_LOGD(fmt, ...) \
  log_msg(2, 2, "[D][%s:%d/%s]" fmt, GATE_FILE, __LINE__, __func__, ##__VA_ARGS__)
#define GATE_LOGI(fmt, ...) \
  log_msg(2, 3, "[I][%s:%d/%s]" fmt, GATE_FILE, __LINE__, __func__, ##__VA_ARGS__)
#define GATE_LOGE(fmt, ...) \
  log_msg(2, 5, "[E][%s:%d/%s]" fmt, GATE_FILE, __LINE__, __func__, ##__VA_ARGS__)
