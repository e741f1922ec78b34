// Template files.
#include "vx_template.h"

#include <string.h>

#include <initializer_list>

#include "vx_bytes.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_log.h"
#include "vx_pay.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Keeps fingerprint templates in one file per slot and in step with the algorithm's slot table. A
// record is fid, slot, length, version, image size, data and a CRC, and ctx->template_buf is the
// single work buffer through which saving, verifying and loading pass, so each step overwrites the
// record of the one before. Loading tries a slot's learned file before its plain one, converts
// older layouts and saves them again. Saving serialises through a caller-supplied method, and
// plain saves are read back and compared. Loading, removing and a successful vx_save_template end
// by publishing the fid list.
constexpr const char* kTag = "corvane-templates";
constexpr size_t kV6DataRoom = size_t(VX_TEMPLATE_DATA_SIZE);
constexpr size_t kV34DataRoom = 614400;
constexpr size_t kV12DataRoom = 512000;
constexpr int kSaveAttempts = 3;

uint32_t rd(const uint8_t* rec, size_t off) { return vx_rd_le32(rec + off); }
void wr(uint8_t* rec, size_t off, uint32_t v) { vx_wr_le32(rec + off, v); }

// Covers everything before the CRC field, so any header or data change after sealRecord makes the
// record fail its check on the next read.
uint32_t recordCrc(const uint8_t* rec) {
  return vx_soft_crc8(rec, uint32_t(VX_TEMPLATE_CRC_OFFSET));
}
void sealRecord(uint8_t* rec) { wr(rec, VX_TEMPLATE_CRC_OFFSET, recordCrc(rec)); }

// Without a device both sizes become 0 and the record is still completed.
void deviceImageSize(uint8_t* cols, uint8_t* rows) {
  *cols = g_device != nullptr ? g_device->cols : 0;
  *rows = g_device != nullptr ? g_device->rows : 0;
}

// A damaged file: logged, deleted, -1.
int dropFile(const char* name) {
  vx_file_delete(name);
  return -1;
}

// On a null format it returns false and leaves out untouched. The format receives the group id
// first, then the slot.
bool fileName(char* out, const char* fmt, uint32_t gid, int slot) {
  if (fmt == nullptr) return false;
  vx_util_sprintf(out, VX_TEMPLATE_NAME_SIZE, fmt, int(gid), slot);
  return true;
}

// Moves an older record's data to offset 28 and completes it as version 6.
void convert(uint8_t* buf, size_t from, uint32_t len) {
  // The data has to move before the header is written: an older record's data starts at 12, where
  // the version goes. The two ranges overlap, hence memmove. Bytes 0 to 11 (fid, slot, length) are
  // kept as the caller left them.
  memmove(buf + VX_TEMPLATE_DATA_OFFSET, buf + from, len);
  wr(buf, 12, VX_TEMPLATE_VERSION);
  deviceImageSize(&buf[16], &buf[17]);
  memset(buf + 18, 0, 10);
  // Clears the rest of the data area, because the CRC covers it too. The caller must have bounded
  // len, or the subtraction would wrap.
  memset(buf + VX_TEMPLATE_DATA_OFFSET + len, 0, kV6DataRoom - len);
  sealRecord(buf);
}

bool slotAndLenValid(const uint8_t* buf, size_t room) {
  const uint32_t len = rd(buf, 8);
  // Slots run from 0 to 9. The fields are read unsigned, so a negative slot or length shows up as
  // a huge number and is rejected.
  return rd(buf, 4) <= 9 && len >= 1 && len <= room;
}

}  // namespace

// Completes the header in rec, checks it, seals it and writes the whole fixed-size record. rec is
// changed even when the save fails. Here learned only selects the image size stored at 16 and 17;
// the file is chosen by name.
int vx_save_one_template(const char* name, uint8_t* rec, int learned) {
  if (name == nullptr || rec == nullptr) return VX_ERROR_NULL_POINTER;
  wr(rec, 12, VX_TEMPLATE_VERSION);
  if (learned == 0) {
    if (g_device != nullptr && g_device->algo_rs != 0) {
      VX_LOGD(kTag, "'%s' RS: (%u, %u) -> (%u, %u)", __func__, unsigned(g_device->cols),
              unsigned(g_device->rows), unsigned(g_device->rs_cols), unsigned(g_device->rs_rows));
      rec[16] = g_device->rs_cols;
      rec[17] = g_device->rs_rows;
    } else {
      VX_LOGD(kTag, "'%s' Not RS", __func__);
      deviceImageSize(&rec[16], &rec[17]);
    }
  } else {
    rec[16] = 0;
    rec[17] = 0;
  }
  // Clears bytes 18 to 27, between the image size and the data at 28, so that no leftovers enter
  // the CRC.
  memset(rec + 18, 0, 10);
  const uint32_t len = rd(rec, 8);
  if (rd(rec, 0) == 0 || rd(rec, 4) > 9 || len < 1 || len > kV6DataRoom) {
    VX_LOGE(kTag, "validity checking faild. damaged! Memory Error!");
    // A rejected record gets CRC 0 and no file is opened, so an existing file under this name
    // stays as it was.
    wr(rec, VX_TEMPLATE_CRC_OFFSET, 0);
    return -1;
  }
  sealRecord(rec);
  vx_file_t f = vx_file_open(name, "w");
  if (!f) {
    VX_LOGE(kTag, "failed to open '%s'.", name);
    return VX_ERROR_IO;
  }
  if (vx_file_write(rec, VX_TEMPLATE_RECORD_SIZE, 1, f) != 1) {
    VX_LOGE(kTag, "failed to write '%s' file.", name);
    vx_file_close(f);
    return VX_ERROR_IO;
  }
  VX_LOGD(kTag, "template saved. fid = %d, len = %d.", int(rd(rec, 0)), int(len));
  // The close result counts as part of the save: an error here is returned even though the write
  // reported success.
  const int c = vx_file_close(f);
  if (c != 0) {
    VX_LOGE(kTag, "failed to close '%s' file. err = %d", name, c);
    return c;
  }
  return 0;
}

// Reads a file of any known layout and leaves its data at offset 28. The number of bytes read
// selects the layout. A file whose content fails a check is deleted, while one that cannot be
// opened or read is kept; both cases return -1. upgraded is set when the record was changed and
// should be saved again, and it may be null.
int vx_read_one_template(const char* name, uint8_t* buf, uint8_t* upgraded) {
  uint8_t local = 0;
  if (upgraded == nullptr) upgraded = &local;
  *upgraded = 0;
  if (name == nullptr || buf == nullptr || !vx_file_exist(name)) return -1;
  // Cleared first so that the value taken after the read belongs to this open and read.
  vx_last_error = 0;
  vx_file_t f = vx_file_open(name, "r");
  if (!f) {
    // Storage could not give the file: it is kept for a later start.
    VX_LOGE(kTag, "empty, skip.");
    return -1;
  }
  // A shorter, older file would otherwise leave bytes of the previous record behind its own.
  memset(buf, 0, VX_TEMPLATE_RECORD_SIZE);
  // With an item size of 1 the result is a byte count, which the size comparisons below depend on.
  const size_t size = vx_file_read(buf, 1, VX_TEMPLATE_RECORD_SIZE, f);
  // Taken before the close, so that nothing the close does can alter it.
  const int32_t read_error = vx_last_error;
  vx_file_close(f);
  if (read_error != 0) {
    VX_LOGE(kTag, "failed to read '%s', skip.", name);
    return -1;
  }
  if (size == 0) {
    VX_LOGE(kTag, "damaged, delete and skip.");
    return dropFile(name);
  }
  if (size == VX_TEMPLATE_RECORD_SIZE) {
    const uint32_t version = rd(buf, 12);
    VX_LOGI(kTag, "templete format version: v%02d", int(version));
    if (rd(buf, VX_TEMPLATE_CRC_OFFSET) != recordCrc(buf)) {
      VX_LOGE(kTag, "crc check faild. damaged, delete and skip.");
      return dropFile(name);
    }
    if (rd(buf, 0) == 0 || !slotAndLenValid(buf, kV6DataRoom) || (version != 5 && version != 6)) {
      VX_LOGE(kTag, "validity checking faild. damaged, delete and skip.");
      return dropFile(name);
    }
    // Version 5 differs here only in the image size, which is filled in and resealed. The version
    // word stays 5 until vx_save_one_template writes the current one.
    if (version == 5) {
      deviceImageSize(&buf[16], &buf[17]);
      sealRecord(buf);
      *upgraded = 1;
    }
  } else if (size == VX_TEMPLATE_V04_SIZE) {
    VX_LOGI(kTag, "templete format version: v04");
    // The v04 CRC sits directly behind the data area: 12 header bytes plus 614400 of data gives
    // 614412.
    if (rd(buf, 614412) != vx_soft_crc8(buf, 614412)) {
      VX_LOGE(kTag, "crc check faild. damaged, delete and skip.");
      return dropFile(name);
    }
    if (!slotAndLenValid(buf, kV34DataRoom)) {
      VX_LOGE(kTag, "validity checking faild. damaged, delete and skip.");
      return dropFile(name);
    }
    convert(buf, 12, rd(buf, 8));
    *upgraded = 1;
  } else if (size == VX_TEMPLATE_V03_SIZE || size == VX_TEMPLATE_V02_SIZE) {
    const bool v03 = size == VX_TEMPLATE_V03_SIZE;
    VX_LOGI(kTag, "templete format version: %s", v03 ? "v03" : "v02");
    // These two layouts are checked by slot and length alone; they differ in data room, 614400
    // bytes against 512000.
    if (!slotAndLenValid(buf, v03 ? kV34DataRoom : kV12DataRoom)) {
      VX_LOGE(kTag, "validity checking faild. damaged, delete and skip.");
      return dropFile(name);
    }
    convert(buf, 12, rd(buf, 8));
    *upgraded = 1;
  } else if (size == VX_TEMPLATE_V01_SIZE) {
    VX_LOGI(kTag, "templete format version: v01");
    // In v01 the length is at 4 and the data at 8, with no slot field. It is read now because the
    // slot is written over it below.
    const uint32_t len = rd(buf, 4);
    if (len < 1 || len > kV12DataRoom) {
      VX_LOGE(kTag, "validity checking faild. damaged, delete and skip.");
      return dropFile(name);
    }
    // The data moves first: the slot and len fields take its first bytes.
    memmove(buf + VX_TEMPLATE_DATA_OFFSET, buf + 8, len);
    wr(buf, 8, len);
    // A provisional slot: vx_load_templates replaces it with the slot from the file's name if the
    // two differ.
    wr(buf, 4, uint32_t(algo_find_empty_slot()));
    // The data is already at its final offset, so convert moves nothing and only completes the
    // header, padding and CRC.
    convert(buf, VX_TEMPLATE_DATA_OFFSET, len);
    *upgraded = 1;
  } else {
    VX_LOGE(kTag, "Unknown templete format version. damaged, delete and skip.");
    return dropFile(name);
  }
  // Checked once for all layouts, since by now the data starts at 28 whichever branch ran. The
  // frame count is the second word of the data, and both limits are allowed values.
  const uint32_t frames = rd(buf, VX_TEMPLATE_DATA_OFFSET + 4);
  if (frames < uint32_t(VX_TEMPLATE_MIN_FRAMES) || frames > uint32_t(VX_TEMPLATE_MAX_FRAMES)) {
    VX_LOGE(kTag, "damaged, delete and skip. frame num: %d", int(frames));
    return dropFile(name);
  }
  return 0;
}

// Returns the slot on success, VX_ALGO_NOT_DUE when the method has nothing to save yet, or an
// error. The plain file gets up to three attempts, each serialised anew and read back. The learned
// file is written once without a read-back, so that branch always returns in the first round.
int vx_save_template_file_by_fid(vx_context_t* ctx, uint32_t fid, vx_buffer_method method,
                                 int learned) {
  if (ctx == nullptr || ctx->template_buf == nullptr || method == nullptr ||
      ctx->tplt_name_fmt == nullptr || ctx->learn_name_fmt == nullptr) {
    VX_LOGE_CODE(kTag, VX_ERROR_NULL_POINTER);
    return VX_ERROR_NULL_POINTER;
  }
  uint8_t* rec = ctx->template_buf;
  char name[VX_TEMPLATE_NAME_SIZE] = {};
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    // Set again on each attempt, because the read-back reuses this buffer and may have cleared or
    // replaced the record.
    wr(rec, 0, fid);
    int32_t len = 0;
    const int slot = method(fid, rec + VX_TEMPLATE_DATA_OFFSET, &len, attempt != 0);
    wr(rec, 8, uint32_t(len));
    // Tested before the error check so that it goes up without an error log; vx_save_template
    // counts it as success.
    if (slot == VX_ALGO_NOT_DUE) return slot;
    if (slot < 0) {
      VX_LOGE(kTag, "get_buffer_method(..) = '%s'.", vx_err_strerror(slot));
      return slot;
    }
    // The record names the slot the method serialised.
    wr(rec, 4, uint32_t(slot));
    // Marked as soon as serialising worked, whether or not the file save succeeds.
    ctx->ktable_dirty = 1;
    VX_LOGI(kTag, "A get_buffer_method sucess. len = %d, fid = %d, frame num = %d.", int(len),
            int(fid), int(rd(rec, VX_TEMPLATE_DATA_OFFSET + 4)));
    if (learned != 0) {
      fileName(name, ctx->learn_name_fmt, ctx->gid, slot);
      VX_LOGI(kTag, "saving '%s'...", name);
      vx_util_timing(0);
      const int s = vx_save_one_template(name, rec, 0);
      if (s != 0) {
        VX_LOGI(kTag, "save '%s' error", name);
        return s;
      }
      VX_LOGI(kTag, "save '%s' consumed time %d ms.", name, vx_util_timing(1));
      int32_t len2 = 0;
      // Serialises once more after the learned file is written, so the buffer holds the method's
      // latest output. A negative result is returned; a different slot is only logged, and the
      // slot that was saved is returned.
      const int again = method(fid, rec + VX_TEMPLATE_DATA_OFFSET, &len2, 1);
      wr(rec, 8, uint32_t(len2));
      if (again >= 0) wr(rec, 4, uint32_t(again));
      if (again != slot) {
        VX_LOGE(kTag, "err(%d) != i(%d)", again, slot);
      } else {
        VX_LOGI(kTag, "B get_buffer_method sucess. len = %d, fid = %d, frame num = %d.",
                int(len2), int(fid), int(rd(rec, VX_TEMPLATE_DATA_OFFSET + 4)));
      }
      return again < 0 ? again : slot;
    }
    fileName(name, ctx->tplt_name_fmt, ctx->gid, slot);
    VX_LOGI(kTag, "saving '%s'...", name);
    vx_util_timing(0);
    const int s = vx_save_one_template(name, rec, 0);
    // Remembered before the read-back overwrites rec.
    const uint32_t written = rd(rec, VX_TEMPLATE_CRC_OFFSET);
    VX_LOGI(kTag, "save '%s' consumed time %d ms.", name, vx_util_timing(1));
    uint8_t upgraded = 0;
    if (vx_read_one_template(name, rec, &upgraded) == 0) {
      const uint32_t back = rd(rec, VX_TEMPLATE_CRC_OFFSET);
      // The read can also succeed on an older file that a failed save left in place, so the CRCs
      // are compared as well. A mismatch leads to the next attempt.
      if (back == written) {
        VX_LOGI(kTag, "saving '%s' ok...", name);
        // Even with matching content, an error from the save, such as a failed close, is what the
        // caller gets.
        return s != 0 ? s : slot;
      }
      VX_LOGE(kTag, "crc w %x != r %x", unsigned(written), unsigned(back));
    }
  }
  VX_LOGE(kTag, "saving '%s' %d...", name, 0);
  return VX_ERROR_IO;
}

// Returns 0 in every case, so a missing buffer or an unreadable file does not show in the result.
// Each slot yields at most one template, and a slot without a usable file is skipped.
int vx_load_templates(vx_context_t* ctx) {
  vx_util_timing(0);
  if (ctx == nullptr || ctx->template_buf == nullptr) {
    VX_LOGE(kTag, "context.template_buf is NULL. TA init has error.");
    return 0;
  }
  if (ctx->tplt_name_fmt == nullptr || ctx->learn_name_fmt == nullptr) return 0;
  uint8_t* rec = ctx->template_buf;
  const int32_t n = vx_algo_slot_count();
  int loaded = 0;
  char name[VX_TEMPLATE_NAME_SIZE];
  for (int i = 0; i < n; ++i) {
    // Each slot is re-saved into the file it was read from.
    bool from_learned = true;
    uint8_t upgraded = 0;
    fileName(name, ctx->learn_name_fmt, ctx->gid, i);
    VX_LOGI(kTag, "load file(%s)...", name);
    // Any failure with the learned file, including its absence, falls back to the plain file of
    // the same slot.
    if (vx_read_one_template(name, rec, &upgraded) != 0) {
      from_learned = false;
      fileName(name, ctx->tplt_name_fmt, ctx->gid, i);
      VX_LOGI(kTag, "load file(%s)...", name);
      if (vx_read_one_template(name, rec, &upgraded) != 0) continue;
    }
    // The file's name gives the slot; a record naming another one is
    // corrected and saved again under this name.
    if (rd(rec, 4) != uint32_t(i)) {
      wr(rec, 4, uint32_t(i));
      upgraded = 1;
    }
    // Copied out of the record because the re-save below overwrites the buffer.
    const uint32_t fid = rd(rec, 0);
    const int32_t len = int32_t(rd(rec, 8));
    // The algorithm receives upgraded as well, so it can also ask for the re-save.
    const int r = algo_load_tmplate(uint32_t(i), fid, rec + VX_TEMPLATE_DATA_OFFSET, len, rec[16],
                                    rec[17], &upgraded);
    if (r == 0) {
      VX_LOGI(kTag, "new template loaded. fid = %d, len = %d, frame num = %d.", int(fid), int(len),
              int(rd(rec, VX_TEMPLATE_DATA_OFFSET + 4)));
      ++loaded;
      if (upgraded != 0) {
        vx_save_template_file_by_fid(ctx, fid, algo_get_template_buffer_by_fid,
                                     from_learned ? 1 : 0);
      }
    } else {
      VX_LOGE(kTag, "mutated, delete and skip.");
      // Running out of memory says nothing about the file, so it is kept. Otherwise name is the
      // file this record came from, learned or plain.
      if (r != VX_ERROR_NO_MEMORY) vx_file_delete(name);
    }
  }
  VX_LOGI(kTag, "there are(is) %d templates loaded, consumed time %d ms", loaded,
          vx_util_timing(1));
  vx_sync_id_list();
  return 0;
}

// A fid of 0 removes all templates; another value removes one, and algo_remove_tmplate then
// returns its slot. With fid 7 in slot 2, the plain and learned files of slot 2 go. If the plain
// one is missing the result is VX_ERROR_IO, while a missing learned one changes nothing.
int vx_remove_template(vx_context_t* ctx, const uint32_t* fid_ptr) {
  if (ctx == nullptr || fid_ptr == nullptr) return VX_ERROR_NULL_POINTER;
  const uint32_t fid = *fid_ptr;
  VX_LOGI(kTag, "ta remove fid %d.", int(fid));
  const int32_t n = vx_algo_slot_count();
  bool held[VX_ALGO_SLOTS] = {};
  if (fid == 0) {
    // Recorded before the removal, because afterwards the table can no longer be relied on to show
    // which slots were in use.
    for (int i = 0; i < n && i < VX_ALGO_SLOTS; ++i) held[i] = tplt_array[i].fid != 0;
  }
  const int r = algo_remove_tmplate(fid);
  if (r < 0) {
    VX_LOGE(kTag, "algo_remove_tmplate(..) = %d.", r);
    return r;
  }
  int result = 0;
  char name[VX_TEMPLATE_NAME_SIZE];
  auto remove = [&](const char* fmt, int slot, bool required) {
    if (!fileName(name, fmt, ctx->gid, slot)) return;
    if (!vx_file_exist(name)) {
      if (required) result = VX_ERROR_IO;
      return;
    }
    VX_LOGI(kTag, "removing '%s'...", name);
    const int d = vx_file_delete(name);
    // Only the required file decides the result, so trouble with an optional one is not reported.
    if (required) result = d;
  };
  if (fid == 0) {
    for (int i = 0; i < n && i < VX_ALGO_SLOTS; ++i) {
      if (!held[i]) continue;
      remove(ctx->tplt_name_fmt, i, false);
      remove(ctx->learn_name_fmt, i, false);
    }
  } else {
    remove(ctx->tplt_name_fmt, r, true);
    remove(ctx->learn_name_fmt, r, false);
  }
  vx_sync_id_list();
  if (g_device != nullptr && g_device->self_calibrate != 0 && g_config != nullptr &&
      g_config->enroll_drop_ktable() != 0) {
    // The calibration files are shared by all slots, so they go only when no template is left.
    bool any = false;
    for (int i = 0; i < n; ++i) any = any || tplt_array[i].fid != 0;
    VX_LOGI(kTag, "%s, %s delete kvalue...", __func__, any ? "do not" : "will be");
    if (!any) {
      for (const char* k : {ctx->ktable1_name, ctx->ktable2_name}) {
        if (k != nullptr && vx_file_exist(k)) vx_file_delete(k);
      }
    }
  }
  return result;
}

// Both a saved slot and VX_ALGO_NOT_DUE count as success. On any other result the template is
// removed again, so the algorithm does not keep one whose save failed, and the original error is
// returned, not that of the removal.
int vx_save_template(vx_context_t* ctx) {
  if (ctx == nullptr) return VX_ERROR_NULL_POINTER;
  const int r = vx_save_template_file_by_fid(ctx, ctx->fid, algo_convert_tmplate, 0);
  if (r >= 0 || r == VX_ALGO_NOT_DUE) {
    vx_sync_id_list();
    return 0;
  }
  const uint32_t fid = ctx->fid;
  vx_remove_template(ctx, &fid);
  return r;
}

int vx_sync_id_list(void) {
  uint32_t list[1 + VX_ALGO_SLOTS] = {};
  const int32_t n = vx_algo_slot_count();
  for (int i = 0; i < n; ++i) {
    if (tplt_array[i].fid == 0) continue;
    VX_LOGD(kTag, "g_vx_fid_list.fid_list[%d] = %u(0x%x)", int(list[0]), unsigned(tplt_array[i].fid),
            unsigned(tplt_array[i].fid));
    // Packs the used slots without gaps behind a count in list[0]. With fids 11 in slot 0 and 42
    // in slot 3 the list starts 2, 11, 42. The count is the write position, so it is raised only
    // after the store.
    list[1 + list[0]] = tplt_array[i].fid;
    list[0] += 1;
  }
  VX_LOGD(kTag, "%s(..) fid count = %d", __func__, int(list[0]));
  const int r = vx_pay_sync_list(list, 1);
  if (r != 0) VX_LOGE(kTag, "%s(..) vx_pay_sync_list faild: %d", __func__, r);
  return r;
}

int vx_get_ree_templates(uint32_t, uint32_t) { return 0; }
