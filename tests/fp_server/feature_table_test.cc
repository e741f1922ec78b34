// The per-user feature table and the template item files with their backups.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "teehost/tee_host.h"
#include "tfp_crc.h"
#include "tfp_feature_table.h"
#include "tfp_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The seed expected whenever the random source fails or yields no usable bits. Its decimal form,
// 28492772, is the first item's file name, so it also appears in expected log lines.
constexpr int32_t kSeed = 0x1B2C3E4;

// Deterministic content of an item file.
Bytes content(size_t n, uint8_t salt) {
  Bytes b(n);
  // The byte cast wraps the sum modulo 256. Since i * 31 repeats every 256 bytes, the i >> 8 term
  // shifts each block by one, so a misplaced block shows up: with salt 1, byte 0 is 1 and byte 256
  // is 2.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + salt + (i >> 8));
  return b;
}

// The length is cut to 16 bits on purpose, as the stored item CRCs are: 70000 bytes give 70000 -
// 65536 = 4464, and only that prefix is covered.
uint16_t crc_of(const Bytes& b) { return crc_ccitt(b.data(), uint16_t(b.size())); }

// Fixture for the table tests. Each test starts with an empty table in memory and a fixed random
// source, so ids are predictable, and the helpers look at the stored files directly instead of
// through the table code being checked.
class FeatureTable : public fp_server_test::StorageAndLog {
 protected:
  // The base goes first because it sets up the storage root and log the rest relies on. The table
  // in memory is global, so without the reset a slot or id counter from an earlier test would leak
  // into this one.
  void SetUp() override {
    StorageAndLog::SetUp();
    teehost::cp_reset();
    teehost::cp_fix_random({0});  // 0 random bits: the fallback seed
    tfp_feature_table_reset();
  }
  // Undoes SetUp in reverse order, the base last.
  void TearDown() override {
    tfp_feature_table_reset();
    teehost::cp_reset();
    StorageAndLog::TearDown();
  }

  // log_buff is pointed at the buffer again after the refill because assign may move the storage.
  // Tests call this just before the step whose exact log they compare.
  void clear_log() {
    log.assign(TFP_LOG_BUFF_SIZE, 0);
    log_buff = log.data();
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path(rel)); }
  Bytes bytes(const std::string& rel) const {
    const std::string s = file(rel);
    return Bytes(s.begin(), s.end());
  }
  // Replaces the whole file, so a shorter table leaves no old tail. The stream does not create
  // directories, so the user's directory must exist first.
  void put(const std::string& rel, const Bytes& b) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // Builds a path relative to the storage root, for example tessmark/7/28492772 for the item and
  // tessmark/7/28492772_bak for its backup.
  static std::string item(int user, int32_t id, bool bak = false) {
    return "tessmark/" + std::to_string(user) + "/" + std::to_string(id) + (bak ? "_bak" : "");
  }
  static std::string table(int user) {
    return "tessmark/" + std::to_string(user) + "/tfp_feature_table";
  }
  // What the table file holds, unpacked.
  FeatureTable_t on_disk(int user) const {
    Bytes b = bytes(table(user));
    EXPECT_EQ(b.size(), FEATURE_TABLE_SIZE);
    // A size mismatch has only been recorded as a failure at this point, so the buffer is brought
    // to full length to keep the unpacking inside it. Missing bytes read as zero.
    b.resize(FEATURE_TABLE_SIZE);
    FeatureTable_t t;
    FeatureTable_unpack(b.data(), &t);
    return t;
  }
  // Stores a finger as an enrolment does: named after cur_max_id.
  int32_t save(int user, int index, const Bytes& c, uint64_t suid) {
    // The id is read from the table in memory before the call, so the right user's table must
    // already be loaded. A successful save returns the item's length.
    return save_FeatureItem(user, index, g_feature_table.cur_max_id, suid, "tessmark", c.data(),
                            uint32_t(c.size()));
  }
  // Whether a copy of a listed finger is whole: its file's CRC over the
  // length modulo 65536 equals the table's.
  bool copy_whole(int user, const FeatureTable_item_t& it, bool bak, const Bytes& want) const {
    const std::string rel = item(user, it.FeatureID, bak);
    if (!exists(rel)) return false;
    const Bytes b = bytes(rel);
    // The CRC must match the field for this very copy, main or backup, and the bytes must match
    // too, because the CRC alone misses changes past its covered prefix.
    return crc_of(b) == (bak ? it.ItmeCrcBak16 : it.ItmeCrc16) && b == want;
  }
};

// ---- format -----------------------------------------------------------------

// The 832 bytes of a new table, written out from the layout: user 7, max_num
// 5, both id fields the seed, the CRC of bytes 0-179 at 824 (0x283B for the
// fallback seed, computed with a bitwise CRC-16/GSM apart from this code).
Bytes golden_new_table(int32_t user, int32_t seed, uint16_t crc) {
  // Starting from zeros covers what is not set below: bytes 8-11, the five empty slots of 160
  // bytes from 24 to 823, and the tail after the CRC.
  Bytes b(832, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  le32(0, uint32_t(user));
  le32(4, 5);
  le32(12, uint32_t(seed));
  le32(16, uint32_t(seed));
  b[824] = uint8_t(crc);
  b[825] = uint8_t(crc >> 8);
  return b;
}

// Each case fixes the random source, creates user 7's table and compares the file byte for byte.
// From the second case on a table file already exists, so replacing one is covered as well.
TEST_F(FeatureTable, NewTableBytesAndSeed) {
  struct {
    const char* what;
    std::function<void()> random;
    int32_t seed;
    uint16_t crc;
    const char* seed_log;
  } cases[] = {
      {"random call fails",
       [] { teehost::cp_fail_call(teehost::CpCall::RdRandom, 1, -5); }, kSeed, 0x283B, nullptr},
      {"random gives 0", [] { teehost::cp_fix_random({0}); }, kSeed, 0x283B, nullptr},
      {"only bits above the low 28",
       [] { teehost::cp_fix_random({0x00, 0x00, 0x00, 0xF0}); }, kSeed, 0x283B, nullptr},
      {"28 random bits",
       [] { teehost::cp_fix_random({0x78, 0x56, 0x34, 0xF2}); }, 0x2345678, 0xFF79,
       "\n[create_FeatureTable][66], random_num:2345678"},
  };
  // The four random bytes are read little-endian and masked to 28 bits: 78 56 34 F2 is 0xF2345678
  // and becomes 0x2345678, while 00 00 00 F0 becomes 0 and falls back to the seed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's random setting or pending failure before the next one is
    // installed.
    teehost::cp_reset();
    c.random();
    clear_log();
    ASSERT_EQ(create_FeatureTable(7), 0);
    EXPECT_EQ(bytes(table(7)), golden_new_table(7, c.seed, c.crc));
    EXPECT_EQ(g_feature_table.userid, 7);
    EXPECT_EQ(g_feature_table.pre_max_id, c.seed);
    EXPECT_EQ(g_feature_table.cur_max_id, c.seed);
    EXPECT_EQ(g_feature_table.crc16Value, c.crc);
    EXPECT_STREQ(featureTablePath, "tessmark/7/tfp_feature_table");
    // The random_num line is expected only when random bits were used; the fallback cases have a
    // null seed_log and so demand that it is absent.
    EXPECT_EQ(log_text(), std::string("create_FeatureTable, user_id[7]\n"
                                      " tfp_file_remove-----------------e\n"
                                      "fd_mg:1\n"
                                      "[create_FeatureTable][60], open "
                                      "tessmark/7/tfp_feature_table, fp:1") +
                              (c.seed_log ? c.seed_log : "") + "\ncreate_FeatureTable:86");
  }
}

// Fills one slot with values whose bytes differ, so a swapped byte order or a shifted field
// changes the output. A middle slot also checks the slot stride.
TEST_F(FeatureTable, PackedSlotFieldsSitAtTheirOffsets) {
  FeatureTable_t t{};
  t.userid = -2;
  t.FeatureTable_item[2].usedflag = 1;
  t.FeatureTable_item[2].FeatureID = 0x11223344;
  t.FeatureTable_item[2].secure_user_id = 0x0102030405060708ull;
  t.FeatureTable_item[2].authenticator_id = 0xA1A2A3A4A5A6A7A8ull;
  t.FeatureTable_item[2].FeatureName[0] = 0x5A;
  t.FeatureTable_item[2].ItmeCrc16 = 0xBEEF;
  t.FeatureTable_item[2].ItmeCrcBak16 = 0xCAFE;
  t.crc16Value = 0x1357;
  uint8_t out[FEATURE_TABLE_SIZE];
  FeatureTable_pack(t, out);
  Bytes want(832, 0);
  // The header takes 24 bytes and a slot 160, so slot 2 starts at 344.
  const size_t s = 24 + 2 * 160;  // slot 2
  const uint8_t fixed[] = {0xFE, 0xFF, 0xFF, 0xFF};
  std::copy(fixed, fixed + 4, want.begin());
  // Little-endian fields in order: the flag at 0, the id at 4, the secure id at 8, the
  // authenticator id at 16 and the first name byte at 24. The two CRCs follow at 152 and 154.
  const uint8_t slot[] = {0x01, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 0x5A};
  std::copy(slot, slot + sizeof slot, want.begin() + s);
  want[s + 152] = 0xEF;
  want[s + 153] = 0xBE;
  want[s + 154] = 0xFE;
  want[s + 155] = 0xCA;
  want[824] = 0x57;
  want[825] = 0x13;
  EXPECT_EQ(Bytes(out, out + 832), want);
  // Every byte round-trips, padding included.
  Bytes noise = content(832, 9);
  // Unpacking takes arbitrary bytes without judging the CRC; that check belongs to loading.
  // Keeping padding matters because a loaded table is later written back whole.
  FeatureTable_unpack(noise.data(), &t);
  FeatureTable_pack(t, out);
  EXPECT_EQ(Bytes(out, out + 832), noise);
}

// ---- feature ids and saves --------------------------------------------------

TEST_F(FeatureTable, TwoEnrolmentsTakeConsecutiveIds) {
  // Slots 0 and 3 are used so that ids can be seen to follow the counter and not the slot index.
  ASSERT_EQ(init_fp_file(7, ""), 0);
  g_authenticator_id = 0x8877665544332211ull;
  const Bytes a = content(300, 1), b = content(1500, 2);
  clear_log();
  EXPECT_EQ(save(7, 0, a, 1001), 300);
  // A save writes the table twice: first to list the item, then, once the backup is written, to
  // record the backup's CRC.
  EXPECT_EQ(log_text(), " update feature name. Tempsize = 0\n"
                        "update_FeatureTable done!\n"
                        "update_FeatureTable done!\n"
                        "save_FeatureItem done! tempsize[300]");
  EXPECT_EQ(save(7, 3, b, 1002), 1500);
  // After a save pre_max_id holds the id just used and cur_max_id the next one to hand out. In a
  // new table both equal the seed.
  EXPECT_EQ(g_feature_table.pre_max_id, kSeed + 1);
  EXPECT_EQ(g_feature_table.cur_max_id, kSeed + 2);

  // Read from the file and not from memory, so a change that was never written would be noticed.
  const FeatureTable_t t = on_disk(7);
  EXPECT_EQ(t.pre_max_id, kSeed + 1);
  EXPECT_EQ(t.cur_max_id, kSeed + 2);
  EXPECT_EQ(t.crc16Value, FeatureTable_crc(t));
  struct {
    int index;
    int32_t id;
    uint64_t suid;
    const Bytes& c;
  } slots[] = {{0, kSeed, 1001, a}, {3, kSeed + 1, 1002, b}};
  for (const auto& s : slots) {
    const FeatureTable_item_t& it = t.FeatureTable_item[s.index];
    EXPECT_EQ(it.usedflag, 1);
    EXPECT_EQ(it.FeatureID, s.id);
    EXPECT_EQ(it.secure_user_id, s.suid);
    EXPECT_EQ(it.authenticator_id, 0x8877665544332211ull);
    EXPECT_EQ(it.ItmeCrc16, crc_of(s.c));
    EXPECT_EQ(it.ItmeCrcBak16, crc_of(s.c));  // the backup's CRC reached the file
    EXPECT_TRUE(copy_whole(7, it, false, s.c));
    EXPECT_TRUE(copy_whole(7, it, true, s.c));
  }
  EXPECT_EQ(bytes(item(7, kSeed)), a);
  EXPECT_EQ(bytes(item(7, kSeed + 1, true)), b);
  for (int i : {1, 2, 4}) EXPECT_EQ(t.FeatureTable_item[i].usedflag, 0);
}

TEST_F(FeatureTable, LongItemIsCoveredByItsLengthModulo65536) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  const Bytes c = content(70000, 3);
  ASSERT_EQ(save(7, 0, c, 1), 70000);
  const uint16_t crc = g_feature_table.FeatureTable_item[0].ItmeCrc16;
  // 70000 modulo 65536 is 4464, so the stored CRC equals that of the first 4464 bytes.
  EXPECT_EQ(crc, crc_ccitt(c.data(), 4464));
  // A flip past the first 4464 bytes still passes: the format is kept, and
  // the template reader judges the content.
  Bytes read(70000);
  teehost::StorageFaults f;
  // Offset 5000 lies beyond the covered 4464 bytes, so the load still returns the full length
  // although one byte differs.
  f.flip_read_offset = 5000;
  teehost::set_storage_faults(f);
  ASSERT_EQ(load_FeatureItem(7, kSeed, read.data(), 70000, 0), 70000);
  EXPECT_NE(read, c);
  EXPECT_EQ(crc_ccitt(read.data(), uint16_t(read.size())), crc);
}

TEST_F(FeatureTable, RepeatedIdReplacesTheItemWhole) {
  // A table made again with the fallback seed hands out the same ids: the
  // shorter item must leave no tail of the longer one behind it.
  ASSERT_EQ(init_fp_file(7, ""), 0);
  ASSERT_EQ(save(7, 0, content(900, 1), 1), 900);
  // The random source still gives 0, so the new table starts at kSeed again and the next save
  // lands on the file name of the 900-byte item.
  ASSERT_EQ(create_FeatureTable(7), 0);
  const Bytes shorter = content(400, 5);
  ASSERT_EQ(save(7, 0, shorter, 1), 400);
  EXPECT_EQ(bytes(item(7, kSeed)), shorter);
  EXPECT_EQ(bytes(item(7, kSeed, true)), shorter);
  EXPECT_TRUE(copy_whole(7, on_disk(7).FeatureTable_item[0], false, shorter));
}

// Breaks a save at successive points. Up to the first table write the save fails with -131; after
// it the item is stored and listed, so losing only the backup or its CRC still returns the length.
TEST_F(FeatureTable, FailedSaves) {
  struct {
    const char* what;
    teehost::StorageFaults faults;
    int32_t result;
    bool listed;  // the table file lists the finger afterwards
    bool backup;  // ... with its backup's CRC
  } cases[] = {
      {"item open", [] { teehost::StorageFaults f; f.fail_open = 1; return f; }(), -131, false,
       false},
      {"item write", [] { teehost::StorageFaults f; f.fail_write = 1; return f; }(), -131, false,
       false},
      {"item close", [] { teehost::StorageFaults f; f.fail_close = 1; return f; }(), -131, false,
       false},
      // Steps: item write 1, close 2; table write 3, close 4; backup 5, 6;
      // table 7, 8.
      {"table write", [] { teehost::StorageFaults f; f.power_cut_step = 3; return f; }(), -131,
       false, false},
      {"backup write", [] { teehost::StorageFaults f; f.power_cut_step = 5; return f; }(), 600,
       true, false},
      {"second table write", [] { teehost::StorageFaults f; f.power_cut_step = 7; return f; }(),
       600, true, false},
  };
  const Bytes c = content(600, 7);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Ends the previous case's fault first, then clears both files and memory, so that each case
    // begins with a new table and the id kSeed.
    teehost::storage_reset();
    std::filesystem::remove_all(path("tessmark"));
    tfp_feature_table_reset();
    ASSERT_EQ(init_fp_file(7, ""), 0);
    const FeatureTable_item_t before = g_feature_table.FeatureTable_item[1];
    teehost::set_storage_faults(k.faults);
    EXPECT_EQ(save(7, 1, c, 55), k.result);
    teehost::storage_reset();
    const FeatureTable_item_t& it = g_feature_table.FeatureTable_item[1];
    // The slot is compared only if no item file remains. When the table write is what fails, the
    // item was already written and may stay on storage.
    if (k.result < 0 && !exists(item(7, kSeed))) {
      // No item file holds the finger: the slot in memory is as it was.
      EXPECT_EQ(memcmp(&it, &before, sizeof it), 0);
    }
    const FeatureTable_t t = on_disk(7);
    EXPECT_EQ(t.FeatureTable_item[1].usedflag, k.listed ? 1 : 0);
    if (k.listed) {
      EXPECT_TRUE(copy_whole(7, t.FeatureTable_item[1], false, c));
    }
    // In all of these cases the backup's CRC is expected to be missing from the table file, even
    // where the backup file itself was written.
    EXPECT_EQ(t.FeatureTable_item[1].ItmeCrcBak16 == crc_of(c), k.backup);
    // A later save still works and takes the next id.
    const Bytes d = content(100, 8);
    const int32_t id = g_feature_table.cur_max_id;
    // The id is used up even by a failed save, so the next finger cannot collide with a file left
    // under kSeed.
    EXPECT_EQ(id, kSeed + 1);
    EXPECT_EQ(save(7, 2, d, 56), 100);
    EXPECT_TRUE(copy_whole(7, on_disk(7).FeatureTable_item[2], true, d));
  }
  // The table has slots 0 to 4, so 5 and -1 are the nearest indices outside it on either side.
  EXPECT_EQ(save_FeatureItem(7, 5, 1, 1, "", c.data(), 600), -131);
  EXPECT_EQ(save_FeatureItem(7, -1, 1, 1, "", c.data(), 600), -131);
}

// ---- update -------------------------------------------------------------------

TEST_F(FeatureTable, UpdateReplacesTheItemAndKeepsTheBackup) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  g_authenticator_id = 77;
  const Bytes enrolled = content(2000, 1);
  ASSERT_EQ(save(7, 2, enrolled, 9), 2000);
  // Changed after the enrolment so that the check below can tell a kept authenticator id (77) from
  // one taken anew (78).
  g_authenticator_id = 78;
  const Bytes learnt = content(1300, 4);
  clear_log();
  EXPECT_EQ(update_FeatureItem(7, 2, kSeed, 10, "tessmark", learnt.data(), 1300), 1300);
  // One table write, against two for a save, because an update makes no backup.
  EXPECT_EQ(log_text(), "update_FeatureTable done!");
  const FeatureTable_item_t it = on_disk(7).FeatureTable_item[2];
  EXPECT_EQ(it.secure_user_id, 10u);
  EXPECT_EQ(it.authenticator_id, 77u);  // kept from the enrolment
  EXPECT_EQ(it.ItmeCrc16, crc_of(learnt));
  // The backup and its CRC still describe the enrolment. They are what remains readable if the
  // main item and the table stop matching.
  EXPECT_EQ(it.ItmeCrcBak16, crc_of(enrolled));
  EXPECT_EQ(bytes(item(7, kSeed)), learnt);  // no tail of the longer one
  EXPECT_EQ(bytes(item(7, kSeed, true)), enrolled);
  EXPECT_EQ(g_feature_table.cur_max_id, kSeed + 1);  // an update takes no id

  // A failed write keeps the file and the slot as they were.
  const Bytes again = content(1700, 6);
  // Walks over the fault fields through member pointers; the value 1 makes the first such call
  // fail, which here is on the item file, before the table is touched.
  for (auto fault : {&teehost::StorageFaults::fail_open, &teehost::StorageFaults::fail_write,
                     &teehost::StorageFaults::fail_close}) {
    teehost::StorageFaults f;
    f.*fault = 1;
    teehost::set_storage_faults(f);
    EXPECT_EQ(update_FeatureItem(7, 2, kSeed, 11, "", again.data(), 1700), -131);
    teehost::storage_reset();
    EXPECT_EQ(bytes(item(7, kSeed)), learnt);
    EXPECT_EQ(g_feature_table.FeatureTable_item[2].ItmeCrc16, crc_of(learnt));
    EXPECT_EQ(g_feature_table.FeatureTable_item[2].secure_user_id, 10u);
  }
  EXPECT_EQ(update_FeatureItem(7, 5, kSeed, 11, "", again.data(), 1700), -131);
}

// ---- removal ------------------------------------------------------------------

TEST_F(FeatureTable, RemoveClearsTheTableFirstAndKeepsTheBackup) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  g_authenticator_id = 5;
  const Bytes c = content(800, 2);
  ASSERT_EQ(save(7, 4, c, 42), 800);
  // Reference bytes for the refused removals below, which must leave the file identical.
  const Bytes table_before = bytes(table(7));

  // Indices outside the slots, and a failed table write, change nothing.
  struct {
    const char* what;
    int index;
    teehost::StorageFaults faults;
  } refused[] = {
      {"index 5", 5, {}},
      {"index -1", -1, {}},
      {"table open", 4, [] { teehost::StorageFaults f; f.fail_open = 1; return f; }()},
      {"table write", 4, [] { teehost::StorageFaults f; f.fail_write = 1; return f; }()},
      {"table close", 4, [] { teehost::StorageFaults f; f.fail_close = 1; return f; }()},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // Taken anew for each case and compared whole, so a slot cleared in memory before a failed
    // write has to be restored.
    const FeatureTable_t mem = g_feature_table;
    teehost::set_storage_faults(r.faults);
    EXPECT_EQ(remove_FeatureItem(7, r.index), -1);
    teehost::storage_reset();
    EXPECT_EQ(memcmp(&mem, &g_feature_table, sizeof mem), 0);
    EXPECT_EQ(bytes(table(7)), table_before);
    EXPECT_TRUE(exists(item(7, kSeed)));
    EXPECT_TRUE(exists(item(7, kSeed, true)));
  }

  clear_log();
  EXPECT_EQ(remove_FeatureItem(7, 4), 0);
  // The slot is cleared and the table written before the item file is deleted. The other order
  // could leave a listed finger without its file after a power cut.
  EXPECT_EQ(log_text(), " remove_FeatureItem index:4\n"
                        " delete from g_feature_table\n"
                        "update_FeatureTable done!");
  EXPECT_FALSE(exists(item(7, kSeed)));
  // Only the main item is deleted; the backup file stays.
  EXPECT_EQ(bytes(item(7, kSeed, true)), c);
  const FeatureTable_item_t it = on_disk(7).FeatureTable_item[4];
  EXPECT_EQ(it.usedflag, 0);
  EXPECT_EQ(it.FeatureID, 0);
  EXPECT_EQ(it.secure_user_id, 0u);
  EXPECT_EQ(it.authenticator_id, 0u);
  // Removal zeroes the flag and the ids but leaves both CRC fields, so usedflag is what tells
  // whether a slot is in use, not a zero CRC.
  EXPECT_EQ(it.ItmeCrc16, crc_of(c));
  EXPECT_EQ(it.ItmeCrcBak16, crc_of(c));
  // Loaded again, the slot stays empty.
  tfp_feature_table_reset();
  ASSERT_EQ(load_FeatureTable(7), 0);
  EXPECT_EQ(g_feature_table.FeatureTable_item[4].usedflag, 0);
  // A missing item file only logs.
  clear_log();
  // The slot's id is now 0, so the delete aims at tessmark/7/0, which does not exist. The call
  // still succeeds.
  EXPECT_EQ(remove_FeatureItem(7, 4), 0);
  EXPECT_NE(log_text().find("TFP_TZ: Remove File Failed,tessmark/7/0"), std::string::npos);
}

// ---- loading --------------------------------------------------------------------

TEST_F(FeatureTable, TamperedTables) {
  // Slots 0 and 3 are filled to have one listed finger inside the CRC's range and one outside it.
  ASSERT_EQ(init_fp_file(3, ""), 0);
  ASSERT_EQ(save(3, 0, content(300, 1), 1), 300);
  ASSERT_EQ(save(3, 3, content(300, 2), 2), 300);
  const Bytes good = bytes(table(3));
  teehost::cp_fix_random({0x01, 0x02, 0x03, 0x04});  // fresh ids of a new table
  // The four bytes read little-endian. The value fits in 28 bits, so the mask leaves it unchanged,
  // and it differs from kSeed, which tells a new table from a kept one.
  const int32_t fresh = 0x04030201;

  struct {
    const char* what;
    std::function<void(Bytes&)> tamper;
    int user;  // loaded as
    bool kept;
  } cases[] = {
      {"untouched", [](Bytes&) {}, 3, true},
      {"slot 3's id", [](Bytes& b) { b[24 + 3 * 160 + 4] ^= 1; }, 3, true},
      {"slot 4", [](Bytes& b) { b[24 + 4 * 160] = 1; }, 3, true},
      {"userid", [](Bytes& b) { b[0] ^= 1; }, 3, false},
      {"slot 0's id", [](Bytes& b) { b[24 + 4] ^= 0x80; }, 3, false},
      {"slot 0's CRCs", [](Bytes& b) { b[24 + 154] ^= 1; }, 3, false},
      {"slot 0's reserve", [](Bytes& b) { b[24 + 156] = 1; }, 3, true},  // past byte 179
      {"table CRC", [](Bytes& b) { b[824] ^= 1; }, 3, false},
      {"cut short", [](Bytes& b) { b.resize(831); }, 3, false},
      {"empty", [](Bytes& b) { b.clear(); }, 3, false},
      {"copied to user 5", [](Bytes&) {}, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.tamper(b);
    // User 5 has no directory yet, and writing the file would not create one.
    std::filesystem::create_directories(path("tessmark/" + std::to_string(c.user)));
    put(table(c.user), b);
    tfp_feature_table_reset();
    clear_log();
    // Loading returns 0 both for a kept and for a replaced table, so the result alone does not
    // tell whether fingers were lost.
    EXPECT_EQ(load_FeatureTable(c.user), 0);
    EXPECT_EQ(g_feature_table.userid, c.user);
    if (c.kept) {
      uint8_t now[FEATURE_TABLE_SIZE];
      FeatureTable_pack(g_feature_table, now);
      EXPECT_EQ(Bytes(now, now + 832), b);
      EXPECT_EQ(bytes(table(c.user)), b);
      // Two saves moved the counter from kSeed to kSeed + 2; a kept table must go on from there
      // and not reuse ids.
      EXPECT_EQ(g_feature_table.cur_max_id, kSeed + 2);
    } else {
      // The new table's CRC is taken from memory here, since the user and seed vary; the fixed
      // values are checked in NewTableBytesAndSeed.
      EXPECT_EQ(bytes(table(c.user)), golden_new_table(c.user, fresh, FeatureTable_crc(g_feature_table)));
      EXPECT_EQ(g_feature_table.cur_max_id, fresh);
      for (const auto& it : g_feature_table.FeatureTable_item) EXPECT_EQ(it.usedflag, 0);
    }
    // The item files of a dropped table stay where they are.
    EXPECT_TRUE(exists(item(3, kSeed)));
  }
}

// Separates two outcomes: an I/O error returns -1 and leaves the file alone, because the data may
// still be good, while a table that reads short is replaced.
TEST_F(FeatureTable, TableReadsThatFail) {
  ASSERT_EQ(init_fp_file(3, ""), 0);
  ASSERT_EQ(save(3, 0, content(300, 1), 1), 300);
  const Bytes good = bytes(table(3));
  tfp_feature_table_reset();

  // A failed read leaves the file for the next try and the memory as it was.
  teehost::StorageFaults f;
  f.fail_read = 1;
  teehost::set_storage_faults(f);
  clear_log();
  EXPECT_EQ(load_FeatureTable(3), -1);
  EXPECT_EQ(log_text(), "load_FeatureTable create table fd:1\n"
                        "[load_FeatureTable][162], read file failed");
  EXPECT_EQ(g_feature_table.userid, 0);
  EXPECT_EQ(bytes(table(3)), good);
  // Clears the read fault, so that this time the read succeeds and only the close fails. That too
  // must fail the load without touching the file.
  f = {};
  f.fail_close = 1;
  teehost::set_storage_faults(f);
  EXPECT_EQ(load_FeatureTable(3), -1);
  EXPECT_EQ(bytes(table(3)), good);
  teehost::storage_reset();
  EXPECT_EQ(load_FeatureTable(3), 0);
  // The finger is still listed, so neither failed try replaced the table.
  EXPECT_EQ(g_feature_table.FeatureTable_item[0].usedflag, 1);

  // A short read is a damaged table: replaced by a new one.
  f = {};
  f.short_read = 100;
  teehost::set_storage_faults(f);
  EXPECT_EQ(load_FeatureTable(3), 0);
  teehost::storage_reset();
  EXPECT_EQ(g_feature_table.FeatureTable_item[0].usedflag, 0);
  EXPECT_EQ(bytes(table(3)), golden_new_table(3, kSeed, FeatureTable_crc(g_feature_table)));
}

TEST_F(FeatureTable, MissingTablesAreCreated) {
  clear_log();
  EXPECT_EQ(load_FeatureTable(4), 0);
  EXPECT_EQ(bytes(table(4)), golden_new_table(4, kSeed, FeatureTable_crc(g_feature_table)));
  // Only the start of the log is compared, up to the minus sign: the open must fail, but the test
  // does not depend on which error it gives.
  EXPECT_EQ(log_text().rfind("load_FeatureTable create table fd:-", 0), 0u) << log_text();

  // A table that cannot be made fails the load.
  std::filesystem::remove_all(path("tessmark"));
  teehost::StorageFaults f;
  // Cuts the storage at the first step, so the new table cannot be written.
  f.power_cut_step = 1;
  teehost::set_storage_faults(f);
  clear_log();
  EXPECT_EQ(load_FeatureTable(4), -1);
  EXPECT_NE(log_text().find("load_FeatureTable[149], create tessmark/4/tfp_feature_table failed"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("[create_FeatureTable][55], open tessmark/4/tfp_feature_table failed!"),
            std::string::npos);
  // After the failed load memory names user 4 but has no id seed; the kSeed of the first load is
  // gone. A caller must heed the -1 and not save with this table.
  EXPECT_EQ(g_feature_table.userid, 4);
  EXPECT_EQ(g_feature_table.cur_max_id, 0);
}

TEST_F(FeatureTable, InitOpensOrCreates) {
  // A negative user is refused before any directory is made.
  EXPECT_EQ(init_fp_file(-1, ""), -1);
  EXPECT_FALSE(exists("tessmark"));
  clear_log();
  ASSERT_EQ(init_fp_file(6, ""), 0);
  EXPECT_EQ(log_text().rfind("line:417, create tessmark/6/tfp_feature_table \n", 0), 0u);
  // Makes the table differ from a new one, so that a second init creating it again would be
  // visible in the file.
  ASSERT_EQ(save(6, 0, content(10, 1), 1), 10);
  const Bytes listed = bytes(table(6));
  clear_log();
  EXPECT_EQ(init_fp_file(6, "system"), 0);  // there: left as it is
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(bytes(table(6)), listed);
}

TEST_F(FeatureTable, SwitchLoadsAnotherUsersTable) {
  // An all-zero table belongs to user 0: nothing is loaded or created.
  clear_log();
  // The requested user is compared with the userid in memory. After a reset that is 0, so user 0
  // counts as already loaded.
  EXPECT_EQ(get_FeatureTable(0), &g_feature_table);
  EXPECT_EQ(log_text(), "get_FeatureTable - userid[0]\nget_FeatureTable - current userid[0]");
  EXPECT_FALSE(exists("tessmark"));

  ASSERT_EQ(init_fp_file(2, ""), 0);
  ASSERT_EQ(save(2, 1, content(50, 1), 1), 50);
  // Makes user 8 current, so user 2's finger can only come back by reading its file.
  ASSERT_EQ(init_fp_file(8, ""), 0);
  EXPECT_EQ(g_feature_table.userid, 8);
  clear_log();
  FeatureTable_t* t = get_FeatureTable(2);
  EXPECT_EQ(t->userid, 2);
  EXPECT_EQ(t->FeatureTable_item[1].usedflag, 1);
  EXPECT_EQ(log_text(), "get_FeatureTable - userid[2]\n"
                        "get_FeatureTable - current userid[8], switch to userid[2]\n"
                        "load_FeatureTable create table fd:1\n"
                        "get_FeatureTable - current userid[2]");
}

TEST_F(FeatureTable, ItemReads) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  const Bytes c = content(1234, 1);
  ASSERT_EQ(save(7, 0, c, 1), 1234);
  // The last argument picks the stored copy: 0 and 1 each name a file, other values such as 2 and
  // -1 are refused. Both copies have the same length after a save.
  EXPECT_EQ(get_FeatureLength(7, kSeed, 0), 1234);
  EXPECT_EQ(get_FeatureLength(7, kSeed, 1), 1234);
  clear_log();
  EXPECT_EQ(get_FeatureLength(7, kSeed + 1, 0), -1);
  EXPECT_EQ(log_text(), "tessmark/7/28492773 open failed!");
  EXPECT_EQ(get_FeatureLength(7, kSeed, 2), -1);  // names no file

  // The filler shows whether a read goes past its limit: item byte 100 is 0x1D, so an overrun
  // would replace 0xEE.
  Bytes buf(2000, 0xEE);
  clear_log();
  EXPECT_EQ(load_FeatureItem(7, kSeed, buf.data(), 100, 1), 100);
  EXPECT_EQ(log_text(), "load_FeatureItem user_id[7], featureID[28492772], featureBufLen[100]\n"
                        "load_FeatureItem fd[1]\n"
                        "load_FeatureItem fd[1] tempsize= 100");
  EXPECT_TRUE(std::equal(c.begin(), c.begin() + 100, buf.begin()));
  EXPECT_EQ(buf[100], 0xEE);
  // With a buffer larger than the item the result is the item's real length, 1234, not the
  // buffer's.
  EXPECT_EQ(load_FeatureItem(7, kSeed, buf.data(), 2000, 0), 1234);
  EXPECT_EQ(load_FeatureItem(7, kSeed, buf.data(), 2000, -1), -1);
  EXPECT_EQ(load_FeatureItem(7, 99, buf.data(), 2000, 0), -1);
  // Nothing is left open.
  EXPECT_EQ(tfp_file_open(table(7).c_str(), 0), 1);
}

TEST_F(FeatureTable, UpdateTableNeedsTheFile) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  clear_log();
  // An update rewrites an existing table only. Creating one is left to init_fp_file and
  // load_FeatureTable.
  EXPECT_EQ(update_FeatureTable(9, 0), -1);  // no table file of user 9
  EXPECT_EQ(log_text(), "update_FeatureTable open tessmark/9/tfp_feature_table failed!");
  EXPECT_FALSE(exists(table(9)));
  const Bytes before = bytes(table(7));
  teehost::StorageFaults f;
  f.fail_write = 1;
  teehost::set_storage_faults(f);
  clear_log();
  EXPECT_EQ(update_FeatureTable(7, 0), -1);
  EXPECT_EQ(log_text(), "update_FeatureTable write file failed. ret = -5, length = 832");
  f = {};
  f.fail_close = 1;
  teehost::set_storage_faults(f);
  clear_log();
  EXPECT_EQ(update_FeatureTable(7, 0), -1);
  EXPECT_EQ(log_text(), "update_FeatureTable close tessmark/7/tfp_feature_table  failed!");
  teehost::storage_reset();
  EXPECT_EQ(bytes(table(7)), before);
}

// ---- power cuts -------------------------------------------------------------------

struct Finger {
  int index;
  uint64_t suid;
  Bytes c;
};

// Repeats an operation with the power cut at each of its storage steps and checks what a reboot
// finds. Two enrolled fingers are present so that damage to one not being worked on is noticed as
// well.
class FeatureTablePowerCut : public FeatureTable {
 protected:
  const Finger a{0, 100, content(3000, 1)};
  const Finger b{1, 200, content(1400, 2)};
  const Bytes c = content(2200, 3);        // the finger being saved
  // Shorter than a's 3000 bytes, so a leftover tail of the enrolled template would break the
  // comparison.
  const Bytes learnt = content(2600, 4);   // a's template after learning

  void fresh_storage() {
    teehost::storage_reset();
    std::filesystem::remove_all(path("tessmark"));
    tfp_feature_table_reset();
    ASSERT_EQ(init_fp_file(7, ""), 0);
    // The order fixes the ids: a gets kSeed, b gets kSeed + 1, and the next finger would get kSeed
    // + 2.
    ASSERT_EQ(save(7, a.index, a.c, a.suid), int32_t(a.c.size()));
    ASSERT_EQ(save(7, b.index, b.c, b.suid), int32_t(b.c.size()));
  }
  // Runs `op` with the power cut at step n (0: never) and reboots: the
  // storage ends the cut and the table is read back from its file.
  void run_cut(long n, const std::function<void()>& op) {
    fresh_storage();
    teehost::StorageFaults f;
    f.power_cut_step = n;
    // Installed after the setup, and step counting starts here, so n refers to steps of op alone.
    teehost::set_storage_faults(f);
    op();
    // The cut has to end before the load, which otherwise could not read the table. Clearing
    // memory then forces the state to come from the file.
    teehost::storage_reset();
    tfp_feature_table_reset();
    clear_log();
    ASSERT_EQ(load_FeatureTable(7), 0);
    // A damaged table is replaced and the load still returns 0, so the log is what reveals that
    // the cut broke the table file.
    EXPECT_EQ(log_text().find("CRC failed"), std::string::npos);
  }
  // Counts the steps of an uncut run, which gives the loops their upper bound.
  long steps_of(const std::function<void()>& op) {
    fresh_storage();
    teehost::set_storage_faults({});
    op();
    return teehost::storage_steps();
  }
  const FeatureTable_item_t& slot(int i) const { return g_feature_table.FeatureTable_item[i]; }
  // Listed with its id and secure id, with a whole copy holding one of
  // `contents`.
  void expect_loadable(const Finger& f, int32_t id, const std::vector<Bytes>& contents) {
    // One whole copy is enough: it must match its own CRC in the table and hold an accepted
    // content. Neither may be mixed from old and new data.
    const FeatureTable_item_t& it = slot(f.index);
    EXPECT_EQ(it.usedflag, 1);
    EXPECT_EQ(it.FeatureID, id);
    EXPECT_EQ(it.secure_user_id, f.suid);
    bool whole = false;
    for (const Bytes& want : contents)
      whole = whole || copy_whole(7, it, false, want) || copy_whole(7, it, true, want);
    EXPECT_TRUE(whole);
  }
};

TEST_F(FeatureTablePowerCut, Save) {
  auto op = [&] { save(7, 3, c, 300); };
  const long steps = steps_of(op);
  EXPECT_EQ(steps, 8);
  // The extra round, steps + 1, lies past the last step, so the operation completes and its final
  // state is checked too.
  for (long n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    expect_loadable(a, kSeed, {a.c});
    expect_loadable(b, kSeed + 1, {b.c});
    const FeatureTable_item_t& it = slot(3);
    // An early cut leaves the slot empty, which is acceptable. Once the slot is listed the main
    // item must be whole, since it is written before the table; the backup may still be missing.
    if (it.usedflag) {
      EXPECT_EQ(it.FeatureID, kSeed + 2);
      EXPECT_EQ(it.secure_user_id, 300u);
      EXPECT_TRUE(copy_whole(7, it, false, c));
    }
    if (n > steps) {
      EXPECT_TRUE(copy_whole(7, it, false, c));
      EXPECT_TRUE(copy_whole(7, it, true, c));
    }
  }
}

TEST_F(FeatureTablePowerCut, Update) {
  auto op = [&] {
    update_FeatureItem(7, a.index, kSeed, a.suid, "tessmark", learnt.data(),
                       uint32_t(learnt.size()));
  };
  const long steps = steps_of(op);
  EXPECT_EQ(steps, 4);
  for (long n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    // Either template is accepted. If the cut falls after the item is replaced but before the
    // table is written, the main file holds learnt while the table has the old CRC, so only the
    // backup passes.
    expect_loadable(a, kSeed, {a.c, learnt});
    expect_loadable(b, kSeed + 1, {b.c});
    EXPECT_TRUE(copy_whole(7, slot(a.index), true, a.c));  // the enrolment's copy stands
    if (n > steps) {
      EXPECT_TRUE(copy_whole(7, slot(a.index), false, learnt));
    }
  }
}

TEST_F(FeatureTablePowerCut, Remove) {
  auto op = [&] { remove_FeatureItem(7, b.index); };
  const long steps = steps_of(op);
  // Table write, table close, then the delete of the item file.
  EXPECT_EQ(steps, 3);
  bool gone = false;
  for (long n = 1; n <= steps + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    expect_loadable(a, kSeed, {a.c});
    if (slot(b.index).usedflag) {
      // Still listed: the delete had not answered, and the finger is whole.
      EXPECT_FALSE(gone);
      expect_loadable(b, kSeed + 1, {b.c});
    } else {
      gone = true;
    }
    if (n > steps) {
      EXPECT_TRUE(gone);
    }
  }
}

}  // namespace
