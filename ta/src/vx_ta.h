// Entry points and the segmented message transport of the TA.
//
// A fingerprint message is a 16-byte little-endian header {i32 cmd, i32 dlen,
// i32 chunk_len, i32 result} followed by data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kx_pf_fp.h"

constexpr size_t VX_MSG_CMD = 0;
constexpr size_t VX_MSG_DLEN = 4;
constexpr size_t VX_MSG_CHUNK_LEN = 8;
constexpr size_t VX_MSG_RESULT = 12;
constexpr size_t VX_MSG_HEADER_SIZE = 16;
constexpr uint32_t VX_MSG_REPLY_BIT = 0x80000000u;

// The builtin reassembly buffer and its fallback size (the platform buffer
// less its header) when it cannot be allocated.
constexpr int32_t VX_BUILTIN_BUFFER_SIZE = 0x7FFF0;
constexpr int32_t VX_FALLBACK_BUFFER_SIZE = 0x7FF0;

struct vx_builtin_buffer {
  uint8_t* ptr;
  int32_t size;
};
extern vx_builtin_buffer g_builtin_buffer;
extern uint8_t segmented;

// The version block and the offsets of its texts.
constexpr size_t VX_VERSIONS_SIZE = 352;
constexpr size_t VX_VER_NAME = 0;
constexpr size_t VX_VER_BUILD = 96;
constexpr size_t VX_VER_ALGO = 160;
constexpr size_t VX_VER_NAV_ALGO = 192;
constexpr size_t VX_VER_MODULE = 288;
constexpr size_t VX_VER_CHIP = 320;
extern char versions[VX_VERSIONS_SIZE];
extern char* g_ver_info;

int vx_ta_receive_and_reply(uint8_t* msg);
int vx_ta_handle_msg(uint8_t* msg);

// Return the transport (segment bookkeeping, create flag) and the entry
// state (builtin buffer, version block) to their start state.
void vx_ta_msg_reset(void);
void vx_ta_entry_reset(void);
