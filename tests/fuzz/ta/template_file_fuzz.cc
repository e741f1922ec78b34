// A template file of any content and size in the storage folder, as the
// group load reads it: read, checked, converted and handed to the adapter.
// Input: byte 0 picks the file size (each version's, boundary sizes, or the
// input's own), byte 1 the flags (bit 0 seal the record's crc for its
// version, bit 1 the learned name, bits 4-7 the slot); the rest is the
// file's head, zero after it.  The record buffer is allocated at its exact
// size, so a read past it is reported.  Whatever the bytes: a slot left
// empty has its file deleted or untouched, never half changed; a loaded one
// holds the file's fid and its file is untouched or a sealed version 6
// record; and a valid file in another slot still loads afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ta_fuzz.h"
#include "vx_algo.h"
#include "vx_bytes.h"
#include "vx_template.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSizes[] = {716832, 614416, 614412, 512012, 512008, 716831, 600000, 0, 40};

Bytes g_blob;  // a serialised 96 x 96 template the engine saved

Bytes readSeedBlob() {
  std::ifstream in(std::string(FP_SOURCE_ROOT) + "/tests/fuzz/corpus/stored_template/engine-saved-96",
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string name(bool learned, int slot) {
  return "vx_template_1_" + std::to_string(slot) + (learned ? ".bin.learn" : ".bin");
}
bool writeFile(const std::string& n, const Bytes& b) {
  vx_file_t f = vx_file_open(n.c_str(), "w");
  if (!f) return false;
  const bool ok = b.empty() || vx_file_write(b.data(), b.size(), 1, f) == 1;
  return vx_file_close(f) == 0 && ok;
}
bool readFile(const std::string& n, Bytes* out) {
  if (!vx_file_exist(n.c_str())) return false;
  vx_file_t f = vx_file_open(n.c_str(), "r");
  if (!f) return false;
  out->assign(0xAF020 + 8, 0);
  out->resize(vx_file_read(out->data(), 1, out->size(), f));
  vx_file_close(f);
  return true;
}

void startTa() {
  ta_fuzz::reset_all();
  vx_algo_reset();
  FUZZ_CHECK(ta_fuzz::bind_chip(96, 96) == 0);
  std::vector<uint8_t> cfg(VX_CONFIG_SIZE, 0);
  vx_wr_le32(cfg.data() + 31, 10);
  cfg[405] = 5;
  cfg[407] = 18;
  cfg[408] = 18;
  vx_wr_le32(cfg.data() + 411, 3);
  FUZZ_CHECK(vx_config_sync(cfg.data()) == 0);
  g_context.tplt_name_fmt = "vx_template_%d_%d.bin";
  g_context.learn_name_fmt = "vx_template_%d_%d.bin.learn";
  g_context.gid = 1;
  g_context.template_buf = static_cast<uint8_t*>(vx_util_malloc(VX_TEMPLATE_RECORD_SIZE));
  FUZZ_CHECK(g_context.template_buf != nullptr);
  FUZZ_CHECK(algo_init() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ta_fuzz::init_process();
  g_blob = readSeedBlob();
  FUZZ_CHECK(g_blob.size() > 8);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x100000) return 0;
  startTa();
  const size_t file_size = data[0] % 16 < std::size(kSizes) ? kSizes[data[0] % 16] : size - 2;
  const uint8_t flags = data[1];
  const bool learned = (flags & 2) != 0;
  const int slot = (flags >> 4) % 10;
  Bytes file(file_size, 0);
  const size_t head = std::min(file_size, size - 2);
  if (head > 0) memcpy(file.data(), data + 2, head);
  if ((flags & 1) != 0) {
    if (file_size == 716832) vx_wr_le32(file.data() + 0xAF01C, vx_soft_crc8(file.data(), 0xAF01C));
    if (file_size == 614416) vx_wr_le32(file.data() + 614412, vx_soft_crc8(file.data(), 614412));
  }
  for (int i = 0; i < 10; ++i) {
    vx_file_delete(name(false, i).c_str());
    vx_file_delete(name(true, i).c_str());
  }
  const std::string n = name(learned, slot);
  FUZZ_CHECK(writeFile(n, file));

  FUZZ_CHECK(vx_load_templates(&g_context) == 0);
  Bytes after;
  const bool exists = readFile(n, &after);
  if (tplt_array[slot].fid == 0) {
    FUZZ_CHECK(!exists || after == file);
  } else {
    FUZZ_CHECK(file_size >= 12);
    FUZZ_CHECK(exists);
    const bool sealed = after.size() == VX_TEMPLATE_RECORD_SIZE && vx_rd_le32(after.data() + 12) == 6 &&
                        vx_rd_le32(after.data() + 0xAF01C) == vx_soft_crc8(after.data(), 0xAF01C);
    FUZZ_CHECK(after == file || sealed);
  }
  for (int i = 0; i < 10; ++i) FUZZ_CHECK(i == slot || tplt_array[i].fid == 0);

  // A valid record in another slot loads on the next start.
  const int other = (slot + 1) % 10;
  Bytes rec(VX_TEMPLATE_RECORD_SIZE, 0);
  vx_wr_le32(rec.data(), 77);
  vx_wr_le32(rec.data() + 4, uint32_t(other));
  vx_wr_le32(rec.data() + 8, uint32_t(g_blob.size()));
  vx_wr_le32(rec.data() + 12, 6);
  rec[16] = 96;
  rec[17] = 96;
  memcpy(rec.data() + 28, g_blob.data(), g_blob.size());
  vx_wr_le32(rec.data() + 0xAF01C, vx_soft_crc8(rec.data(), 0xAF01C));
  FUZZ_CHECK(writeFile(name(false, other), rec));
  startTa();
  FUZZ_CHECK(vx_load_templates(&g_context) == 0);
  FUZZ_CHECK(tplt_array[other].fid == 77);
  vx_algo_reset();
  return 0;
}
