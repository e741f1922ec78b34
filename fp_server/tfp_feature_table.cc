// The per-user feature table and the template item files of the second TA.
#include "tfp_feature_table.h"

#include <string.h>

#include "kx_pf_ts.h"
#include "tfp_crc.h"
#include "tfp_device.h"
#include "tfp_file.h"
#include "tfp_log.h"
#include "tfp_template_store.h"
#include "tfp_utils.h"

// Keeps one user's feature table in memory and mirrors it to trusted storage together with the
// template files it lists. Loading reads the file image, checks its CRC and user id and only then
// replaces g_feature_table; a damaged table gives way to a new empty one. Saving, updating and
// removing a finger change a slot in g_feature_table first and then write that table under the
// user id passed in, so the table in memory must already belong to that user. Callers therefore go
// through get_FeatureTable or load_FeatureTable before they touch a slot.
FeatureTable_t g_feature_table;
char featureTablePath[FEATURE_PATH_SIZE];
uint64_t g_authenticator_id = 0;

namespace {

constexpr const char kRoot[] = "tessmark";
constexpr const char kTableName[] = "tfp_feature_table";
// Being negative, this cannot be mistaken for the byte count that a successful save or update
// returns.
constexpr int32_t kItemWriteFailed = -DE_IO_ERROR;

// Every file of the table module is replaced whole when it is written: the
// storage keeps the old file until the new one is complete and closed.
constexpr int kCreateWhole = TFP_O_RDWR_CREAT | KX_TS_O_TRUNC;
// Unlike kCreateWhole this carries no create flag: a rewrite expects the table file that
// create_FeatureTable made.
constexpr int kRewriteWhole = TFP_O_RDWR | KX_TS_O_TRUNC;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01, whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The offsets are those asserted in the header, and unpack_item mirrors them. Reserve and padding
// are written too, so that a table read and written back keeps every byte.
void pack_item(const FeatureTable_item_t& it, uint8_t* p) {
  put32(p + 0, uint32_t(it.usedflag));
  put32(p + 4, uint32_t(it.FeatureID));
  put64(p + 8, it.secure_user_id);
  put64(p + 16, it.authenticator_id);
  memcpy(p + 24, it.FeatureName, sizeof it.FeatureName);
  put16(p + 152, it.ItmeCrc16);
  put16(p + 154, it.ItmeCrcBak16);
  put16(p + 156, it.reserve);
  put16(p + 158, it.padding);
}

void unpack_item(const uint8_t* p, FeatureTable_item_t* it) {
  it->usedflag = int32_t(get32(p + 0));
  it->FeatureID = int32_t(get32(p + 4));
  it->secure_user_id = get64(p + 8);
  it->authenticator_id = get64(p + 16);
  memcpy(it->FeatureName, p + 24, sizeof it->FeatureName);
  it->ItmeCrc16 = get16(p + 152);
  it->ItmeCrcBak16 = get16(p + 154);
  it->reserve = get16(p + 156);
  it->padding = get16(p + 158);
}

// The item functions call this before they form a reference into the slot array, since the index
// comes from their caller.
bool valid_index(int32_t index) { return index >= 0 && index < FEATURE_TABLE_SLOTS; }

// The seed of a new table's feature ids: 28 random bits, or the fallback
// when the random call fails or gives 0.
int32_t draw_id_seed(bool* random) {
  uint8_t b[4] = {};
  *random = false;
  if (tfp_get_random_bytes(b, sizeof b) != 0) return FEATURE_ID_FALLBACK_SEED;
  // Dropping the top four bits keeps the seed positive as an int32_t and leaves room to count up:
  // FF FF FF FF becomes 0x0FFFFFFF.
  const uint32_t v = get32(b) & 0x0FFFFFFFu;
  if (v == 0) return FEATURE_ID_FALLBACK_SEED;
  *random = true;
  return int32_t(v);
}

// Writes `len` bytes as the whole new content of `path`: the bytes written,
// or -1 when the open, the write or the close failed (the old file stays).
// `open_failed` tells the caller which message to log.
int32_t write_whole(const char* path, const uint8_t* content, uint32_t len, bool* open_failed) {
  *open_failed = false;
  const int fd = tfp_file_open(path, kCreateWhole);
  // Descriptors start at 1 in this module, so 0 is treated as a failed open just like a negative
  // value.
  if (fd < 1) {
    *open_failed = true;
    return -1;
  }
  const int w = tfp_file_write(fd, content, len);
  // The close runs even after a failed write, so the descriptor is released, and its own result
  // counts because the new content replaces the old file only on a successful close.
  const int c = tfp_file_close(fd);
  if (w < 0 || c != 0) return -1;
  return w;
}

}  // namespace

// Slot i starts at 24 + i * 160, so slot 4 covers bytes 664 to 823 and the CRC follows directly at
// 824.
void FeatureTable_pack(const FeatureTable_t& t, uint8_t out[FEATURE_TABLE_SIZE]) {
  put32(out + 0, uint32_t(t.userid));
  put32(out + 4, uint32_t(t.max_num));
  put32(out + 8, uint32_t(t.cur_num));
  put32(out + 12, uint32_t(t.pre_max_id));
  put32(out + 16, uint32_t(t.cur_max_id));
  put32(out + 20, uint32_t(t.padding0));
  for (int i = 0; i < FEATURE_TABLE_SLOTS; ++i)
    pack_item(t.FeatureTable_item[i], out + 24 + i * FEATURE_TABLE_ITEM_SIZE);
  put16(out + 824, t.crc16Value);
  put16(out + 826, t.reserve);
  put32(out + 828, t.padding1);
}

void FeatureTable_unpack(const uint8_t in[FEATURE_TABLE_SIZE], FeatureTable_t* t) {
  t->userid = int32_t(get32(in + 0));
  t->max_num = int32_t(get32(in + 4));
  t->cur_num = int32_t(get32(in + 8));
  t->pre_max_id = int32_t(get32(in + 12));
  t->cur_max_id = int32_t(get32(in + 16));
  t->padding0 = int32_t(get32(in + 20));
  for (int i = 0; i < FEATURE_TABLE_SLOTS; ++i)
    unpack_item(in + 24 + i * FEATURE_TABLE_ITEM_SIZE, &t->FeatureTable_item[i]);
  t->crc16Value = get16(in + 824);
  t->reserve = get16(in + 826);
  t->padding1 = get32(in + 828);
}

// The span of 180 bytes is the 24-byte header plus 156 bytes of slot 0. The stored CRC at offset
// 824 lies outside it, so its old value does not influence the result and need not be cleared
// first.
uint16_t FeatureTable_crc(const FeatureTable_t& t) {
  uint8_t image[FEATURE_TABLE_SIZE];
  FeatureTable_pack(t, image);
  return crc_ccitt(image, FEATURE_TABLE_CRC_SPAN);
}

void tfp_feature_dir_path(char* path, int32_t user_id) { tfp_sprintf(path, "%s/%d", kRoot, user_id); }

void tfp_feature_table_path(char* path, int32_t user_id) {
  // User 10 gives "tessmark/10/tfp_feature_table".
  tfp_sprintf(path, "%s/%d/%s", kRoot, user_id, kTableName);
  // The path is also remembered globally. The copy takes all FEATURE_PATH_SIZE bytes, not just the
  // string, so a caller's buffer must have that full size; the test avoids copying the global onto
  // itself.
  if (path != featureTablePath) memcpy(featureTablePath, path, FEATURE_PATH_SIZE);
}

// For user 0 and feature 1234 the names are "tessmark/0/1234" and "tessmark/0/1234_bak". Saving,
// loading and removing all build their names here, which keeps them in agreement.
void tfp_feature_item_path(char* path, int32_t user_id, int32_t feature_id, int32_t isBak) {
  if (isBak == 0)
    tfp_sprintf(path, "%s/%d/%d", kRoot, user_id, feature_id);
  else if (isBak == 1)
    tfp_sprintf(path, "%s/%d/%d_bak", kRoot, user_id, feature_id);
  else
    path[0] = '\0';
}

int32_t init_fp_file(int32_t user_id, const char* name) {
  (void)name;
  if (user_id < 0) return -1;
  char path[FEATURE_PATH_SIZE];
  tfp_feature_table_path(path, user_id);
  // An existing file is accepted without a look at its content; load_FeatureTable does the
  // checking.
  if (tfp_file_exist(path) > 0) return 0;
  tfp_log("line:%d, create %s ", 417, path);
  return create_FeatureTable(user_id);
}

int32_t create_FeatureTable(int32_t user_id) {
  tfp_log("create_FeatureTable, user_id[%d]", user_id);
  char path[FEATURE_PATH_SIZE];
  // The root has to exist before the user's directory. Both results are ignored, as a directory
  // that cannot be used shows up in the open below.
  tfp_file_mkdir(kRoot);
  tfp_feature_dir_path(path, user_id);
  tfp_file_mkdir(path);
  tfp_feature_table_path(path, user_id);
  tfp_file_remove(path);
  tfp_log(" tfp_file_remove-----------------e");
  const int fd = tfp_file_open(path, kCreateWhole);
  tfp_log("fd_mg:%d", fd);
  if (fd < 1) {
    tfp_log("[create_FeatureTable][%d], open %s failed!", 55, path);
    // Even on failure the memory is switched to an empty table for this user, so the fingers of
    // the user held before are no longer visible.
    memset(&g_feature_table, 0, sizeof g_feature_table);
    g_feature_table.userid = user_id;
    return -1;
  }
  tfp_log("[create_FeatureTable][%d], open %s, fp:%d", 60, path, fd);
  memset(&g_feature_table, 0, sizeof g_feature_table);
  g_feature_table.userid = user_id;
  bool random = false;
  const int32_t seed = draw_id_seed(&random);
  if (random) tfp_log("[create_FeatureTable][%d], random_num:%x", 66, seed);
  // Both counters start at the seed, so a new table has handed out no id yet and the first
  // enrolment takes the seed itself.
  g_feature_table.pre_max_id = seed;
  g_feature_table.cur_max_id = seed;
  g_feature_table.max_num = FEATURE_TABLE_SLOTS;
  // The CRC is taken after the header fields are set, because it covers them, and before packing,
  // because the image carries it.
  g_feature_table.crc16Value = FeatureTable_crc(g_feature_table);
  uint8_t image[FEATURE_TABLE_SIZE];
  FeatureTable_pack(g_feature_table, image);
  // A short write counts as a failure here. The table in memory is already the new empty one at
  // this point, although the function returns -1.
  if (tfp_file_write(fd, image, FEATURE_TABLE_SIZE) != int(FEATURE_TABLE_SIZE)) {
    tfp_log("line:%d, write file error", 82);
    tfp_file_close(fd);
    return -1;
  }
  tfp_log("create_FeatureTable:%d", 86);
  if (tfp_file_close(fd) != 0) {
    tfp_log("line:%d, close %s errno", 90, path);
    return -1;
  }
  return 0;
}

int32_t load_FeatureTable(int32_t user_id) {
  char path[FEATURE_PATH_SIZE];
  tfp_feature_table_path(path, user_id);
  int fd = tfp_file_open(path, TFP_O_RDONLY);
  tfp_log("load_FeatureTable create table fd:%d", fd);
  if (fd < 1) {
    if (create_FeatureTable(user_id) != 0) {
      tfp_log("load_FeatureTable[%d], create %s failed", 149, path);
      return -1;
    }
    // The new file is opened again for reading, so a fresh table passes through the same length,
    // CRC and user checks as an old one.
    fd = tfp_file_open(path, TFP_O_RDONLY);
    if (fd < 1) {
      tfp_log("[load_FeatureTable][%d], open %s failed", 157, path);
      return -1;
    }
  }
  uint8_t image[FEATURE_TABLE_SIZE];
  const int r = tfp_file_read(fd, image, FEATURE_TABLE_SIZE);
  if (r < 0) {
    // The file could not be read this time: it is kept for the next try.
    tfp_log("[load_FeatureTable][%d], read file failed", 162);
    tfp_file_close(fd);
    return -1;
  }
  // A read that worked but gave fewer than 832 bytes means a damaged file, which is replaced; a
  // failed read above says nothing about the content and replaces nothing.
  if (r != int(FEATURE_TABLE_SIZE)) {
    tfp_log("[load_FeatureTable][%d], read file failed", 162);
    tfp_file_close(fd);
    return create_FeatureTable(user_id);
  }
  if (tfp_file_close(fd) != 0) {
    tfp_log("[load_FeatureTable][%d], close %s failed", 168, path);
    return -1;
  }
  // Unpacking goes into a local table, so g_feature_table is never overwritten with content that
  // has not passed the check.
  FeatureTable_t t;
  FeatureTable_unpack(image, &t);
  // A table that names another user fails the check as a damaged one does:
  // every later save would write into the directory it names.
  if (t.crc16Value != crc_ccitt(image, FEATURE_TABLE_CRC_SPAN) || t.userid != user_id) {
    tfp_log("load_FeatureTable CRC failed!");
    return create_FeatureTable(user_id);
  }
  g_feature_table = t;
  return 0;
}

FeatureTable_t* get_FeatureTable(int32_t user_id) {
  tfp_log("get_FeatureTable - userid[%d]", user_id);
  // Only the user id decides whether to load. While it matches, the table in memory is returned as
  // it is, including changes not yet written.
  if (g_feature_table.userid != user_id) {
    tfp_log("get_FeatureTable - current userid[%d], switch to userid[%d]", g_feature_table.userid,
            user_id);
    // The result of the load is not passed on: after a failed read the table in memory is still
    // that of the previous user, and the userid in the returned table tells whose it is.
    load_FeatureTable(user_id);
  }
  tfp_log("get_FeatureTable - current userid[%d]", g_feature_table.userid);
  return &g_feature_table;
}

// The content written is whatever g_feature_table holds, while user_id only selects the file; the
// two must belong together.
int32_t update_FeatureTable(int32_t user_id, int32_t reload) {
  char path[FEATURE_PATH_SIZE];
  tfp_feature_table_path(path, user_id);
  const int fd = tfp_file_open(path, kRewriteWhole);
  if (fd < 1) {
    tfp_log("update_FeatureTable open %s failed!", path);
    return -1;
  }
  // Slot or counter changes make the stored CRC stale, so it is renewed on every write; callers
  // change fields freely and leave the CRC to this function.
  g_feature_table.crc16Value = FeatureTable_crc(g_feature_table);
  uint8_t image[FEATURE_TABLE_SIZE];
  FeatureTable_pack(g_feature_table, image);
  const int w = tfp_file_write(fd, image, FEATURE_TABLE_SIZE);
  if (w != int(FEATURE_TABLE_SIZE)) {
    tfp_log("update_FeatureTable write file failed. ret = %d, length = %d", w,
            int(FEATURE_TABLE_SIZE));
    tfp_file_close(fd);
    return -1;
  }
  if (tfp_file_close(fd) != 0) {
    tfp_log("update_FeatureTable close %s  failed!", path);
    return -1;
  }
  tfp_log("update_FeatureTable done!");
  // The reload comes after the close, when the new table is in place, and its result then stands
  // for the whole call.
  if (reload) return LoadRegistTemps(user_id);
  return 0;
}

int32_t get_FeatureLength(int32_t user_id, int32_t feature_id, int32_t isBak) {
  char path[FEATURE_PATH_SIZE];
  tfp_feature_item_path(path, user_id, feature_id, isBak);
  const int fd = tfp_file_open(path, TFP_O_RDONLY);
  if (fd < 1) {
    tfp_log("%s open failed!", path);
    return -1;
  }
  const int len = tfp_file_getLength(fd);
  // The result of the close is ignored, since nothing was written and the length is already known.
  tfp_file_close(fd);
  return len;
}

int32_t load_FeatureItem(int32_t user_id, int32_t feature_id, uint8_t* buf, uint32_t buf_len,
                         int32_t isBak) {
  tfp_log("load_FeatureItem user_id[%d], featureID[%d], featureBufLen[%d]", user_id, feature_id,
          int(buf_len));
  char path[FEATURE_PATH_SIZE];
  tfp_feature_item_path(path, user_id, feature_id, isBak);
  const int fd = tfp_file_open(path, TFP_O_RDONLY);
  if (fd < 1) {
    tfp_log("%s open failed!", path);
    return -1;
  }
  tfp_log("load_FeatureItem fd[%d]", fd);
  // At most buf_len bytes are read, so a longer file comes back cut without an error;
  // get_FeatureLength gives the real size beforehand. A failed read hands its negative result to
  // the caller.
  const int r = tfp_file_read(fd, buf, buf_len);
  tfp_log("load_FeatureItem fd[%d] tempsize= %d", fd, r);
  tfp_file_close(fd);
  return r;
}

int32_t save_FeatureItem(int32_t user_id, int32_t index, int32_t feature_id,
                         uint64_t secure_user_id, const char* name, const uint8_t* content,
                         uint32_t len) {
  (void)name;
  if (!valid_index(index)) return kItemWriteFailed;
  FeatureTable_item_t& slot = g_feature_table.FeatureTable_item[index];
  // The copy allows the slot to be put back when the item file cannot be written. The id counters
  // below are not part of it and stay advanced.
  const FeatureTable_item_t before = slot;
  g_feature_table.pre_max_id = g_feature_table.cur_max_id;
  // Counters of 100 and 100 become 100 and 101 here, then 101 and 102 at the next save. The
  // addition is done unsigned because signed overflow would be undefined.
  g_feature_table.cur_max_id = int32_t(uint32_t(g_feature_table.cur_max_id) + 1u);
  slot.FeatureID = feature_id;
  slot.secure_user_id = secure_user_id;
  slot.authenticator_id = g_authenticator_id;
  slot.usedflag = 1;
  slot.ItmeCrc16 = crc_ccitt(content, uint16_t(len));
  slot.reserve = 0;
  memset(slot.FeatureName, 0, sizeof slot.FeatureName);
  tfp_log(" update feature name. Tempsize = %d", 0);

  char path[FEATURE_PATH_SIZE];
  tfp_feature_item_path(path, user_id, feature_id, 0);
  bool open_failed = false;
  // The item file is written before the table that lists it. A power cut in between leaves a file
  // no slot names, while the opposite order could list a finger that has no template.
  const int32_t written = write_whole(path, content, len, &open_failed);
  if (written < 0) {
    if (open_failed)
      tfp_log(" %s open failed!", path);
    else
      tfp_log("save template %d to file failed!!", feature_id);
    // No item file holds this finger: the slot must not reach the table.
    slot = before;
    return kItemWriteFailed;
  }
  // The caller has installed the finger's slot already: no reload here.
  if (update_FeatureTable(user_id, 0) != 0) return kItemWriteFailed;

  tfp_feature_item_path(path, user_id, feature_id, 1);
  // The backup comes after the table write, so the finger is already stored and listed. From here
  // on problems are only logged, and the function still returns the size of the item file.
  const int32_t bak = write_whole(path, content, uint32_t(written), &open_failed);
  if (open_failed) {
    tfp_log(" %s open failed!", path);
    return written;
  }
  if (bak == written) {
    // Both files were written from the same content, so the backup's CRC can be copied instead of
    // computed again.
    slot.ItmeCrcBak16 = slot.ItmeCrc16;
    // The backup is of use only once its CRC stands in the table file.
    update_FeatureTable(user_id, 0);
  } else {
    tfp_log(" Feature ID (%d) save bak file failed", feature_id);
  }
  tfp_log("save_FeatureItem done! tempsize[%d]", written);
  return written;
}

int32_t update_FeatureItem(int32_t user_id, int32_t index, int32_t feature_id,
                           uint64_t secure_user_id, const char* name, const uint8_t* content,
                           uint32_t len) {
  (void)name;
  if (!valid_index(index)) return kItemWriteFailed;
  FeatureTable_item_t& slot = g_feature_table.FeatureTable_item[index];
  // Unlike in save_FeatureItem the id counters, the authenticator id and the backup's CRC are left
  // alone: the finger stays the same one and its backup file is not rewritten.
  const FeatureTable_item_t before = slot;
  slot.FeatureID = feature_id;
  slot.secure_user_id = secure_user_id;
  slot.usedflag = 1;
  slot.ItmeCrc16 = crc_ccitt(content, uint16_t(len));
  slot.reserve = 0;
  memset(slot.FeatureName, 0, sizeof slot.FeatureName);

  // The new content replaces the item file whole; the backup keeps the
  // enrolment's copy, so a cut between here and the table loses at most
  // what was learnt.
  char path[FEATURE_PATH_SIZE];
  tfp_feature_item_path(path, user_id, feature_id, 0);
  bool open_failed = false;
  const int32_t written = write_whole(path, content, len, &open_failed);
  if (written < 0) {
    if (open_failed)
      tfp_log("%s open failed!", path);
    else
      tfp_log(" update feature failed,save to file failed!");
    // The item file still holds what the slot described before.
    slot = before;
    return kItemWriteFailed;
  }
  // If this fails the slot keeps its new values, because the item file already holds the new
  // content they describe.
  if (update_FeatureTable(user_id, 0) != 0) return kItemWriteFailed;
  return written;
}

int32_t remove_FeatureItem(int32_t user_id, int32_t index) {
  if (!valid_index(index)) return -1;
  tfp_log(" remove_FeatureItem index:%d", index);
  FeatureTable_item_t& slot = g_feature_table.FeatureTable_item[index];
  const FeatureTable_item_t before = slot;
  char path[FEATURE_PATH_SIZE];
  // The path has to be built now, because the FeatureID it is made from is cleared just below.
  tfp_feature_item_path(path, user_id, slot.FeatureID, 0);
  slot.usedflag = 0;
  slot.FeatureID = 0;
  slot.secure_user_id = 0;
  slot.authenticator_id = 0;
  memset(slot.FeatureName, 0, sizeof slot.FeatureName);
  tfp_log(" delete from g_feature_table");
  // The table forgets the finger before its file goes: a cut in between
  // leaves an unlisted file, never a listed finger without its item.
  if (update_FeatureTable(user_id, 0) != 0) {
    slot = before;
    return -1;
  }
  // A failed delete is only logged: the table on storage no longer lists the finger, so the
  // removal still counts as done.
  if (tfp_file_remove(path) != 0) tfp_log("TFP_TZ: Remove File Failed,%s", path);
  return 0;
}

void tfp_feature_table_reset() {
  // Files on storage are not touched. The zeroed userid now matches user 0, so get_FeatureTable(0)
  // would return this empty table without reading the file; for that user load_FeatureTable has to
  // be called directly.
  memset(&g_feature_table, 0, sizeof g_feature_table);
  memset(featureTablePath, 0, sizeof featureTablePath);
  g_authenticator_id = 0;
}
