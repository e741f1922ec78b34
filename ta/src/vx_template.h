// Template files: one fixed-size record per enrolled finger in trusted
// storage, the readers that turn the five older record versions into the
// current one, and the operations on whole files (save with read-back,
// load the group, remove with the files, the payment service's id list).
//
// Record, version 6 (0xAF020 bytes, little-endian): u32 fid (never 0),
// u32 slot (0..9), u32 len (1..0xAF000), u32 version 6, u8 cols, u8 rows,
// 10 reserved zero bytes, 0xAF000 bytes of serialised template (zero after
// len), u32 crc at 0xAF01C: vx_soft_crc8 over the bytes before it.
// Older versions are told apart by file size:
//   v05 716,832  as v06 with version 5                      crc
//   v04 614,416  fid, slot, len, 614,400 data, crc at 614,412  crc
//   v03 614,412  fid, slot, len, 614,400 data               none
//   v02 512,012  fid, slot, len, 512,000 data               none
//   v01 512,008  fid, len, 512,000 data (no slot)           none
// The serialised template's second word is its frame count, 1..50.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_algo.h"
#include "vx_context.h"

constexpr size_t VX_TEMPLATE_RECORD_SIZE = 0xAF020;
constexpr size_t VX_TEMPLATE_CRC_OFFSET = 0xAF01C;
constexpr size_t VX_TEMPLATE_DATA_OFFSET = 28;
constexpr uint32_t VX_TEMPLATE_VERSION = 6;
constexpr size_t VX_TEMPLATE_V04_SIZE = 614416;
constexpr size_t VX_TEMPLATE_V03_SIZE = 614412;
constexpr size_t VX_TEMPLATE_V02_SIZE = 512012;
constexpr size_t VX_TEMPLATE_V01_SIZE = 512008;
constexpr size_t VX_TEMPLATE_NAME_SIZE = 128;

// Writes the record (version 6, the device's image size unless learned) as
// the file `name`.  0; -1 when the record fails its checks; -5 when the file
// cannot be opened or written; a failing close's result; -100 without a
// record.
int vx_save_one_template(const char* name, uint8_t* rec, int learned);
// Reads `name` into buf (VX_TEMPLATE_RECORD_SIZE bytes) in version 6 form,
// *upgraded = 1 when it was converted.  0; -1 otherwise.  A file whose
// content fails a check is deleted; one that cannot be opened or read stays.
int vx_read_one_template(const char* name, uint8_t* buf, uint8_t* upgraded);
// Serialises fid's template with `method` into the record buffer and saves
// it (main file with read-back, or the learned file).  The slot index, the
// method's negative code, -5 after three failed attempts, -100 without a
// record buffer or file names.
int vx_save_template_file_by_fid(vx_context_t* ctx, uint32_t fid, vx_buffer_method method,
                                 int learned);
// Loads every slot's template of the group (learned file first).  0.
int vx_load_templates(vx_context_t* ctx);
// Removes fid's template (all for 0) with its files.  0, -5 or the
// algorithm's negative code.
int vx_remove_template(vx_context_t* ctx, const uint32_t* fid);
// Saves the finished enrolment of ctx->fid, rolling it back on failure.
int vx_save_template(vx_context_t* ctx);
// Hands the enrolled ids to the payment service.
int vx_sync_id_list(void);
int vx_get_ree_templates(uint32_t a, uint32_t b);
