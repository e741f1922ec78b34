// The per-user feature table and the template item files of the second TA.
//
// Each Android user has a directory "tessmark/<user>/" in trusted storage
// holding the table file "tfp_feature_table" and, per enrolled finger, an
// item file named after its feature id and a backup copy "<id>_bak".  The
// table lists the five slots: which are used, the feature id of each, the
// owner's secure user id and authenticator id, and a CRC of each item file
// and of its backup.  One table is held in memory at a time, that of the
// current user.
//
// Every file is written whole: storage replaces it only when the write and
// the close succeed, so a power cut at any step leaves the old file or the
// new one.  The order of the writes keeps every finger on storage loadable
// and never lets a deleted finger come back.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int FEATURE_TABLE_SLOTS = 5;
constexpr size_t FEATURE_TABLE_ITEM_SIZE = 160;
constexpr size_t FEATURE_TABLE_SIZE = 832;
// The table CRC covers the header and the first 156 bytes of slot 0 only.
constexpr uint16_t FEATURE_TABLE_CRC_SPAN = 180;
// The seed of the feature ids when no random value can be drawn.
constexpr int32_t FEATURE_ID_FALLBACK_SEED = 0x1B2C3E4;
// Room of every path the table module builds.
constexpr size_t FEATURE_PATH_SIZE = 256;

// One slot, in its file layout (little-endian, offsets asserted).
struct FeatureTable_item_t {
  int32_t usedflag;            // 1 when the slot holds a finger
  int32_t FeatureID;           // the item file's name
  uint64_t secure_user_id;     // given at enrolment
  uint64_t authenticator_id;   // g_authenticator_id at enrolment
  uint8_t FeatureName[128];    // always zero
  uint16_t ItmeCrc16;          // CRC of the item file's content
  uint16_t ItmeCrcBak16;       // CRC of the backup file's content
  uint16_t reserve;
  uint16_t padding;
};

// The table, in its file layout (832 bytes, little-endian).
struct FeatureTable_t {
  int32_t userid;      // the user the table belongs to
  int32_t max_num;     // always 5
  int32_t cur_num;     // written as 0 and never changed
  int32_t pre_max_id;  // the previous cur_max_id
  int32_t cur_max_id;  // the feature id the next enrolment takes
  int32_t padding0;
  FeatureTable_item_t FeatureTable_item[FEATURE_TABLE_SLOTS];
  uint16_t crc16Value;  // CRC of bytes 0 to 179
  uint16_t reserve;
  uint32_t padding1;
};

static_assert(sizeof(FeatureTable_item_t) == FEATURE_TABLE_ITEM_SIZE);
static_assert(offsetof(FeatureTable_item_t, FeatureID) == 4);
static_assert(offsetof(FeatureTable_item_t, secure_user_id) == 8);
static_assert(offsetof(FeatureTable_item_t, authenticator_id) == 16);
static_assert(offsetof(FeatureTable_item_t, FeatureName) == 24);
static_assert(offsetof(FeatureTable_item_t, ItmeCrc16) == 152);
static_assert(offsetof(FeatureTable_item_t, ItmeCrcBak16) == 154);
static_assert(offsetof(FeatureTable_item_t, reserve) == 156);
static_assert(offsetof(FeatureTable_item_t, padding) == 158);
static_assert(sizeof(FeatureTable_t) == FEATURE_TABLE_SIZE);
static_assert(offsetof(FeatureTable_t, max_num) == 4);
static_assert(offsetof(FeatureTable_t, cur_num) == 8);
static_assert(offsetof(FeatureTable_t, pre_max_id) == 12);
static_assert(offsetof(FeatureTable_t, cur_max_id) == 16);
static_assert(offsetof(FeatureTable_t, padding0) == 20);
static_assert(offsetof(FeatureTable_t, FeatureTable_item) == 24);
static_assert(offsetof(FeatureTable_t, crc16Value) == 824);
static_assert(offsetof(FeatureTable_t, reserve) == 826);
static_assert(offsetof(FeatureTable_t, padding1) == 828);

// The file image of a table and back; every byte round-trips.
void FeatureTable_pack(const FeatureTable_t& table, uint8_t out[FEATURE_TABLE_SIZE]);
void FeatureTable_unpack(const uint8_t in[FEATURE_TABLE_SIZE], FeatureTable_t* table);
// The CRC the table's crc16Value must hold.
uint16_t FeatureTable_crc(const FeatureTable_t& table);

// The table of the current user, and the path of the last table file built.
extern FeatureTable_t g_feature_table;
extern char featureTablePath[FEATURE_PATH_SIZE];
// The authenticator id every saved item records; the dispatcher sets it.
extern uint64_t g_authenticator_id;

// Paths below trusted storage, into `path` (FEATURE_PATH_SIZE bytes).
void tfp_feature_dir_path(char* path, int32_t user_id);
void tfp_feature_table_path(char* path, int32_t user_id);
// isBak 0 names the item file, 1 its backup; any other value names no file
// (an empty path, which no open accepts).
void tfp_feature_item_path(char* path, int32_t user_id, int32_t feature_id, int32_t isBak);

// 0 when the user's table file exists, else it is created as by
// create_FeatureTable; -1 for a negative user id or a failure.
int32_t init_fp_file(int32_t user_id, const char* name);
// A new empty table for the user, in memory and in its file: 0 or -1.
int32_t create_FeatureTable(int32_t user_id);
// Reads the user's table into g_feature_table: 0, or -1 when it cannot be
// read (the file is left alone and the table in memory is unchanged).  A
// table that is missing, too short, fails its CRC or names another user is
// replaced by a new empty one, with that result.
int32_t load_FeatureTable(int32_t user_id);
// g_feature_table, loaded first when it holds another user's table (an all
// zero table belongs to user 0).
FeatureTable_t* get_FeatureTable(int32_t user_id);
// Rewrites the user's table file from g_feature_table: 0 or -1.  With
// reload set the user's templates are then loaded again and that result is
// answered.
int32_t update_FeatureTable(int32_t user_id, int32_t reload);
// Length of the item (isBak 0) or backup (1) file, -1 when it cannot be
// opened.
int32_t get_FeatureLength(int32_t user_id, int32_t feature_id, int32_t isBak);
// Reads up to buf_len bytes of the item or backup file: the count read, -1
// when it cannot be opened.
int32_t load_FeatureItem(int32_t user_id, int32_t feature_id, uint8_t* buf, uint32_t buf_len,
                         int32_t isBak);
// Stores a new finger in slot `index`: its item file, the table, its backup
// and the table again.  The bytes written, or -131 when the item file or the
// first table write failed (a failed backup only goes unrecorded).
int32_t save_FeatureItem(int32_t user_id, int32_t index, int32_t feature_id,
                         uint64_t secure_user_id, const char* name, const uint8_t* content,
                         uint32_t len);
// Replaces slot `index`'s item file with a learned template and rewrites the
// table; the backup keeps the enrolment's copy.  The bytes written, or -131.
int32_t update_FeatureItem(int32_t user_id, int32_t index, int32_t feature_id,
                           uint64_t secure_user_id, const char* name, const uint8_t* content,
                           uint32_t len);
// Clears slot `index` in the table, writes the table and then deletes the
// item file: 0, or -1 for an index outside 0 to 4 or a failed table write
// (nothing deleted).
int32_t remove_FeatureItem(int32_t user_id, int32_t index);

// Back to the start state (zero table, no path, authenticator id 0).
void tfp_feature_table_reset();
