// A user's stored files as the second TA finds them in trusted storage: the
// feature table and the item file of slot 0 with its backup.
//
// Input: byte 0 = the user (bits 0-2), item file present (bit 3), backup
// present (bit 4); a 16-bit little-endian length and that many table bytes;
// a 16-bit length and the item's bytes; the rest is the backup.  Lengths are
// cut to what the input holds.
//
// Whatever the files: the table opens and the templates load (a slot holds
// a template exactly when it is used, a listed item with both copies present
// is loaded or dropped); a table that is whole, passes its CRC
// and names the user is taken byte for byte, any other is replaced by a new
// empty one (the table is the file's first 832 bytes); nothing is written outside the user's directory; every listed
// copy reads back as stored; and a later enrolment still saves, with both
// copies whole after a restart.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "teehost/tee_host.h"
#include "tfp_crc.h"
#include "tfp_feature_table.h"
#include "tfp_log.h"
#include "tfp_template_store.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;
std::vector<char> g_log;

struct Reader {
  const uint8_t* p;
  size_t left;
  std::vector<uint8_t> take(size_t n) {
    n = n < left ? n : left;
    std::vector<uint8_t> v(p, p + n);
    p += n;
    left -= n;
    return v;
  }
  size_t len16() {
    const std::vector<uint8_t> b = take(2);
    return b.size() == 2 ? size_t(b[0] | b[1] << 8) : 0;
  }
};

void put(const std::string& rel, const std::vector<uint8_t>& b) {
  const int fd = ::open((g_root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, b.data(), b.size()) == ssize_t(b.size()));
  ::close(fd);
}

// A file's bytes; none when it is missing.
std::vector<uint8_t> slurp(const std::string& rel) {
  std::vector<uint8_t> v;
  const int fd = ::open((g_root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return v;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    v.resize(size_t(st.st_size));
    FUZZ_CHECK(::read(fd, v.data(), v.size()) == ssize_t(v.size()));
  }
  ::close(fd);
  return v;
}

std::string item_rel(int user, int32_t id, int bak) {
  return "tessmark/" + std::to_string(user) + "/" + std::to_string(id) + (bak ? "_bak" : "");
}

// A copy that can be read checks out against the file it came from.
void check_copy(int user, int32_t id, int bak) {
  const std::string rel = item_rel(user, id, bak);
  const int32_t len = get_FeatureLength(user, id, bak);
  if (!fs::is_regular_file(g_root + "/" + rel)) {
    FUZZ_CHECK(len == -1);
    return;
  }
  const std::vector<uint8_t> want = slurp(rel);
  FUZZ_CHECK(len == int32_t(want.size()));
  std::vector<uint8_t> buf(want.size() + 1);
  FUZZ_CHECK(load_FeatureItem(user, id, buf.data(), uint32_t(buf.size()), bak) == len);
  FUZZ_CHECK(std::equal(want.begin(), want.end(), buf.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A memory file system where there is one: every replacement syncs.
  std::string t =
      fs::is_directory("/dev/shm") ? "/dev/shm/fp-fuzz-ft-XXXXXX" : "/tmp/fp-fuzz-ft-XXXXXX";
  if (!mkdtemp(t.data())) abort();
  g_root = t;
  atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  teehost::set_storage_root(g_root);
  teehost::storage_use_directories(true);
  g_log.assign(TFP_LOG_BUFF_SIZE, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  const int user = data[0] & 7;
  const bool have_item = data[0] & 0x08, have_bak = data[0] & 0x10;
  const std::vector<uint8_t> table = in.take(in.len16());
  const std::vector<uint8_t> item = in.take(in.len16());
  const std::vector<uint8_t> bak = in.take(in.left);

  teehost::storage_reset();
  teehost::cp_fix_random({0});
  tfp_feature_table_reset();
  std::fill(g_log.begin(), g_log.end(), 0);
  log_buff = g_log.data();

  // The files, below the user's directory; the items are named after slot 0
  // of the table bytes (zero when the table is too short to name one).
  const std::string dir = "tessmark/" + std::to_string(user);
  fs::create_directories(g_root + "/" + dir);
  put(dir + "/tfp_feature_table", table);
  int32_t id0 = 0;
  if (table.size() >= 32) memcpy(&id0, table.data() + 28, 4);  // little-endian host
  if (have_item) put(item_rel(user, id0, 0), item);
  if (have_bak) put(item_rel(user, id0, 1), bak);

  // The table as a user's first command opens it.
  FUZZ_CHECK(init_fp_file(user, "") == 0);
  FUZZ_CHECK(load_FeatureTable(user) == 0);
  FUZZ_CHECK(g_feature_table.userid == user);
  uint8_t now[FEATURE_TABLE_SIZE];
  FeatureTable_pack(g_feature_table, now);
  // The table is its file's first 832 bytes; bytes after them are not read.
  const bool kept = table.size() >= FEATURE_TABLE_SIZE &&
                    memcmp(now, table.data(), FEATURE_TABLE_SIZE) == 0;
  const bool valid = table.size() >= FEATURE_TABLE_SIZE &&
                     uint16_t(table[824] | table[825] << 8) ==
                         crc_ccitt(table.data(), FEATURE_TABLE_CRC_SPAN) &&
                     int32_t(uint32_t(table[0]) | uint32_t(table[1]) << 8 |
                             uint32_t(table[2]) << 16 | uint32_t(table[3]) << 24) == user;
  FUZZ_CHECK(kept == valid);
  if (!kept) {
    // A new empty table, on storage as in memory.
    FUZZ_CHECK(g_feature_table.max_num == 5 && g_feature_table.cur_num == 0);
    FUZZ_CHECK(g_feature_table.cur_max_id == FEATURE_ID_FALLBACK_SEED);
    FUZZ_CHECK(g_feature_table.pre_max_id == FEATURE_ID_FALLBACK_SEED);
    for (const auto& it : g_feature_table.FeatureTable_item) FUZZ_CHECK(it.usedflag == 0);
    const std::vector<uint8_t> file = slurp(dir + "/tfp_feature_table");
    FUZZ_CHECK(file.size() == FEATURE_TABLE_SIZE && memcmp(file.data(), now, FEATURE_TABLE_SIZE) == 0);
  }

  // Every listed copy reads back as stored.
  for (const auto& it : g_feature_table.FeatureTable_item) {
    if (it.usedflag == 0) continue;
    check_copy(user, it.FeatureID, 0);
    check_copy(user, it.FeatureID, 1);
  }

  // The templates as a user's first command loads them: a slot holds a
  // template exactly when it is in use, and only listed items are in use.
  tfp_template_store_reset();
  tfp_data_init(user);
  FUZZ_CHECK(gLoadFeatureSuccess == 0);
  for (int i = 0; i < FEATURE_TABLE_SLOTS; ++i) {
    const fp_register_record& r = gFpRegisterRecords[i];
    const FeatureTable_item_t& it = g_feature_table.FeatureTable_item[i];
    FUZZ_CHECK(r.status == FPALGO_FEATURE_EMPTY || r.status == FPALGO_FEATURE_USED);
    FUZZ_CHECK((r.status == FPALGO_FEATURE_USED) == (r.pTemplate != nullptr));
    if (r.status == FPALGO_FEATURE_USED) FUZZ_CHECK(it.usedflag == 1 && r.feature_id == it.FeatureID);
  }
  // Storage reads whole here: an item that stays listed without loading
  // lacks one of its two files (a copy that cannot be opened is not judged);
  // with both files there, it was loaded or dropped.
  for (int i = 0; i < FEATURE_TABLE_SLOTS; ++i) {
    const FeatureTable_item_t& it = g_feature_table.FeatureTable_item[i];
    if (!it.usedflag || gFpRegisterRecords[i].status == FPALGO_FEATURE_USED) continue;
    const bool both = fs::is_regular_file(g_root + "/" + item_rel(user, it.FeatureID, 0)) &&
                      fs::is_regular_file(g_root + "/" + item_rel(user, it.FeatureID, 1));
    FUZZ_CHECK(!both);
  }
  tfp_template_store_reset();

  // A later enrolment: into the first free slot, after removing slot 0 when
  // every slot is listed.
  int free_slot = -1;
  for (int i = 0; i < FEATURE_TABLE_SLOTS && free_slot < 0; ++i)
    if (g_feature_table.FeatureTable_item[i].usedflag == 0) free_slot = i;
  if (free_slot < 0) {
    FUZZ_CHECK(remove_FeatureItem(user, 0) == 0);
    FUZZ_CHECK(g_feature_table.FeatureTable_item[0].usedflag == 0);
    free_slot = 0;
  }
  std::vector<uint8_t> finger(1300);
  for (size_t i = 0; i < finger.size(); ++i) finger[i] = uint8_t(i * 7 + size);
  const int32_t id = g_feature_table.cur_max_id;
  FUZZ_CHECK(save_FeatureItem(user, free_slot, id, 4242, "tessmark", finger.data(),
                              uint32_t(finger.size())) == int32_t(finger.size()));
  // After a restart the table lists it and both copies are whole.
  tfp_feature_table_reset();
  FUZZ_CHECK(load_FeatureTable(user) == 0);
  const FeatureTable_item_t& it = g_feature_table.FeatureTable_item[free_slot];
  FUZZ_CHECK(it.usedflag == 1 && it.FeatureID == id && it.secure_user_id == 4242);
  FUZZ_CHECK(slurp(item_rel(user, id, 0)) == finger && slurp(item_rel(user, id, 1)) == finger);
  FUZZ_CHECK(it.ItmeCrc16 == crc_ccitt(finger.data(), uint16_t(finger.size())));
  FUZZ_CHECK(it.ItmeCrcBak16 == it.ItmeCrc16);

  // Nothing below the root but the user's directory.
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(g_root + "/tessmark")) {
    FUZZ_CHECK(e.path().filename() == std::to_string(user));
    ++dirs;
  }
  FUZZ_CHECK(dirs == 1);

  log_buff = nullptr;
  teehost::storage_reset();
  teehost::cp_reset();
  fs::remove_all(g_root + "/tessmark");
  return 0;
}
