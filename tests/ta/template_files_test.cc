// Template files: records of every version written by a fixture from the
// layout tables around real serialised templates, their checks, the saves
// with read-back, removal with the files, and power cuts at every storage
// step of the operations that change the folder.
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_frame_pipeline.h"
#include "fp_memory.h"
#include "fp_nav.h"
#include "ta_fixture.h"
#include "test_data.h"
#include "vx_algo.h"
#include "vx_calibration.h"
#include "vx_platform.h"
#include "vx_tables.h"
#include "vx_template.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 96;
constexpr uint32_t kGid = 7;

void put32(Bytes& b, size_t off, uint32_t v) { vx_wr_le32(b.data() + off, v); }
uint32_t get32(const Bytes& b, size_t off) { return vx_rd_le32(b.data() + off); }

// A record file of `version` (1..6) around a serialised template, from the
// layout table; version 6 and 5 get the crc, 4 its own crc.
Bytes recordFile(int version, uint32_t fid, uint32_t slot, const Bytes& blob) {
  const uint32_t len = uint32_t(blob.size());
  Bytes f;
  switch (version) {
    case 6:
    case 5:
      f.assign(0xAF020, 0);
      put32(f, 0, fid);
      put32(f, 4, slot);
      put32(f, 8, len);
      put32(f, 12, uint32_t(version));
      f[16] = kSide;
      f[17] = kSide;
      memcpy(f.data() + 28, blob.data(), len);
      put32(f, 0xAF01C, vx_soft_crc8(f.data(), 0xAF01C));
      break;
    case 4:
    case 3:
    case 2:
      f.assign(version == 4 ? 614416 : version == 3 ? 614412 : 512012, 0);
      put32(f, 0, fid);
      put32(f, 4, slot);
      put32(f, 8, len);
      memcpy(f.data() + 12, blob.data(), len);
      if (version == 4) put32(f, 614412, vx_soft_crc8(f.data(), 614412));
      break;
    case 1:
      f.assign(512008, 0);
      put32(f, 0, fid);
      put32(f, 4, len);
      memcpy(f.data() + 8, blob.data(), len);
      break;
  }
  return f;
}

std::string mainName(int slot) { return "vx_template_" + std::to_string(kGid) + "_" + std::to_string(slot) + ".bin"; }
std::string learnName(int slot) { return mainName(slot) + ".learn"; }

bool writeFile(const std::string& name, const Bytes& b) {
  vx_file_t f = vx_file_open(name.c_str(), "w");
  if (!f) return false;
  const bool ok = b.empty() || vx_file_write(b.data(), b.size(), 1, f) == 1;
  return vx_file_close(f) == 0 && ok;
}
// The file's bytes, or empty with *exists false.
Bytes readFile(const std::string& name, bool* exists = nullptr) {
  const bool e = vx_file_exist(name.c_str()) != 0;
  if (exists) *exists = e;
  if (!e) return {};
  vx_file_t f = vx_file_open(name.c_str(), "r");
  if (!f) return {};
  Bytes b(0xAF020 + 16);
  const size_t n = vx_file_read(b.data(), 1, b.size(), f);
  vx_file_close(f);
  b.resize(n);
  return b;
}

// Every name the folder can hold in these tests, with its bytes.
using Folder = std::map<std::string, Bytes>;
std::vector<std::string> allNames() {
  std::vector<std::string> v;
  for (int i = 0; i < 10; ++i) {
    v.push_back(mainName(i));
    v.push_back(learnName(i));
  }
  v.push_back("machine_kvalue1.k");
  v.push_back("machine_kvalue2.k");
  return v;
}
Folder snapshot() {
  Folder f;
  for (const auto& n : allNames()) {
    bool e = false;
    Bytes b = readFile(n, &e);
    if (e) f[n] = b;
  }
  return f;
}
void restore(const Folder& f) {
  for (const auto& n : allNames()) vx_file_delete(n.c_str());
  for (const auto& [n, b] : f) ASSERT_TRUE(writeFile(n, b)) << n;
}

Bytes printWindow(const char* name, int top, int left) {
  Bytes w = fp_test::load_window(name, top, left, kSide, kSide);
  for (auto& v : w) v = uint8_t(255 - v);
  return w;
}

class TemplateFilesTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    fp_memory_reset();
    engine_state_reset();
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    cfg_.assign(VX_CONFIG_SIZE, 0);
    vx_wr_le32(cfg_.data() + 31, 10);
    vx_wr_le32(cfg_.data() + 23, 12);
    cfg_[405] = 5;
    cfg_[407] = 18;
    cfg_[408] = 18;
    vx_wr_le32(cfg_.data() + 411, 3);
    ASSERT_EQ(vx_config_sync(cfg_.data()), 0);
    m_fingerprint_device = fingerprint_device{};
    m_fingerprint_device.device_id = 0x5731;
    m_fingerprint_device.module_id = 0x5731;
    m_fingerprint_device.cols = kSide;
    m_fingerprint_device.rows = kSide;
    m_fingerprint_device.rs_cols = kSide;
    m_fingerprint_device.rs_rows = kSide;
    g_device = &m_fingerprint_device;
    // A storage folder of this test's own: the tests run in parallel.
    root_ = std::filesystem::path(testing::TempDir()) /
            ("templates-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    old_root_ = teehost::storage_root();
    teehost::set_storage_root(root_.string());
    restore({});
    restartTa();
    if (blobs().empty()) {
      blobs().push_back(enrol("fvc2002/DB3_B/101_1.pgm"));
      blobs().push_back(enrol("fvc2002/DB3_B/103_2.pgm"));
      blobs().push_back(enrol("fvc2002/DB3_B/105_1.pgm"));
      restartTa();
    }
    ASSERT_EQ(blobs().size(), 3u);
  }
  void TearDown() override {
    teehost::storage_reset();
    restore({});
    teehost::set_storage_root(old_root_);
    std::filesystem::remove_all(root_);
    vx_algo_reset();
    fp_frame_pipeline_reset();
    cv_navigation_reset_parameters();
    engine_state_reset();
    fp_memory_reset();
    TaTest::TearDown();
  }

  // The TA as after a start: adapter, record buffer and file names.
  void restartTa() {
    vx_algo_reset();
    fp_frame_pipeline_reset();
    g_context.tplt_name_fmt = "vx_template_%d_%d.bin";
    g_context.learn_name_fmt = "vx_template_%d_%d.bin.learn";
    g_context.ktable1_name = "machine_kvalue1.k";
    g_context.ktable2_name = "machine_kvalue2.k";
    g_context.gid = kGid;
    if (g_context.template_buf == nullptr) {
      g_context.template_buf = static_cast<uint8_t*>(vx_util_malloc(VX_TEMPLATE_RECORD_SIZE));
    }
    ASSERT_EQ(algo_init(), 0);
  }

  // Enrols a finger from four windows through the adapter into g_curr_tplt
  // and returns its serialised template (the slot is freed again).
  Bytes enrol(const char* print) {
    for (auto [top, left] : {std::pair{120, 100}, std::pair{140, 120}, std::pair{100, 90},
                             std::pair{130, 80}}) {
      fp_capture::Recipe s;
      s.rows = kSide;
      s.cols = kSide;
      s.module_id = 0x5731;
      s.window = printWindow(print, top, left);
      if (s.window.empty()) return {};
      fp_capture::Capture c;
      fp_capture::build(s, c);
      vx_sensor_data_t* rec = vx_sensor_data_new(kSide, kSide, 1);
      memcpy(vx_sensor_data_frame(rec, 0), c.frames.data(), c.frames.size() * 2);
      for (int i = 0; i < 7; ++i) vx_agc_set(rec->agc, i, uint16_t(c.agc[i]));
      rec->used_count = 1;
      Bytes img(sizeof(vx_image_t) + kSide * kSide, 0);
      img[0] = kSide;
      img[1] = kSide;
      const int g = algo_get_feature(rec, reinterpret_cast<vx_image_t*>(img.data()), nullptr, 1, 0,
                                     nullptr);
      vx_sensor_data_free(&rec);
      if (g != 0) return {};
      const int u = algo_update_template(1, nullptr, nullptr, nullptr, 0);
      if (u < 0) return {};
    }
    Bytes buf(VX_TEMPLATE_DATA_SIZE);
    int32_t len = 0;
    if (algo_convert_tmplate(1, buf.data(), &len, 0) < 0) return {};
    algo_remove_tmplate(1);
    buf.resize(size_t(len));
    return buf;
  }

  static std::vector<Bytes>& blobs() {
    static std::vector<Bytes> b;
    return b;
  }

  // The serialised template slot `slot` holds now (empty for a free slot).
  static Bytes held(int slot) {
    if (tplt_array[slot].fid == 0) return {};
    Bytes buf(VX_TEMPLATE_DATA_SIZE);
    int32_t len = 0;
    if (algo_get_template_buffer_by_fid(tplt_array[slot].fid, buf.data(), &len, 1) != slot) return {};
    buf.resize(size_t(len));
    return buf;
  }

  Bytes cfg_;
  std::filesystem::path root_;
  std::string old_root_;
};


// Every version loads into the slot its file name gives; the older ones are
// converted and saved again as version 6 main files, version 6 is kept.
TEST_F(TemplateFilesTest, EveryVersionLoadsIntoTheSlotOfItsName) {
  struct Case {
    int version;
    int slot;
    uint32_t fid;
    uint32_t slot_field;  // what the record itself says
  };
  const Case cases[] = {
      {1, 3, 31, 0}, {2, 1, 21, 1}, {3, 2, 22, 2}, {4, 4, 24, 4}, {5, 5, 25, 5},
      {6, 6, 26, 6}, {6, 8, 28, 2},  // a record naming another slot is moved to its name's
  };
  Folder before;
  for (const Case& c : cases) {
    before[mainName(c.slot)] = recordFile(c.version, c.fid, c.slot_field, blobs()[0]);
  }
  restore(before);
  ASSERT_EQ(vx_load_templates(&g_context), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v0" << c.version << " slot " << c.slot);
    EXPECT_EQ(tplt_array[c.slot].fid, c.fid);
    EXPECT_EQ(held(c.slot), blobs()[0]);
    const Bytes f = readFile(mainName(c.slot));
    ASSERT_EQ(f.size(), 716832u);
    EXPECT_EQ(get32(f, 12), 6u);
    EXPECT_EQ(get32(f, 4), uint32_t(c.slot));
    EXPECT_EQ(get32(f, 0), c.fid);
    EXPECT_EQ(f[16], kSide);
    EXPECT_EQ(get32(f, 0xAF01C), vx_soft_crc8(f.data(), 0xAF01C));
    if (c.version == 6 && c.slot_field == uint32_t(c.slot)) {
      EXPECT_EQ(f, before[mainName(c.slot)]);  // taken as it is
    }
    EXPECT_FALSE(vx_file_exist(learnName(c.slot).c_str()));
  }
  EXPECT_EQ(tplt_array[0].fid, 0u);  // the v01 did not take the first free slot
}

// A file whose content fails a check is deleted; storage that cannot give
// the file keeps it.
TEST_F(TemplateFilesTest, DamagedFilesAreDeletedUnreadableOnesKept) {
  const Bytes& blob = blobs()[0];
  auto with = [&](std::function<void(Bytes&)> change, int version = 6) {
    Bytes f = recordFile(version, 9, 0, blob);
    change(f);
    return f;
  };
  auto reseal = [](Bytes& f) { put32(f, 0xAF01C, vx_soft_crc8(f.data(), 0xAF01C)); };
  struct Case {
    const char* what;
    Bytes file;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"v03 with slot 10", with([](Bytes& f) { put32(f, 4, 10); }, 3), true},
      {"version 7, good crc", with([&](Bytes& f) { put32(f, 12, 7); reseal(f); }), true},
      {"600,000 bytes", Bytes(600000, 1), true},
      {"51 frames, good crc", with([&](Bytes& f) { put32(f, 28 + 4, 51); reseal(f); }), true},
      {"a flipped byte", with([](Bytes& f) { f[5000] ^= 0x40; }), true},
      {"len 0", with([&](Bytes& f) { put32(f, 8, 0); reseal(f); }), true},
      {"fid 0", with([&](Bytes& f) { put32(f, 0, 0); reseal(f); }), true},
      {"v04 with a bad crc", with([](Bytes& f) { f[700] ^= 1; }, 4), true},
      {"v02 len above its room", with([](Bytes& f) { put32(f, 8, 512001); }, 2), true},
      {"empty", Bytes(), true},
      {"v04 with fid 0", with([](Bytes& f) {
         put32(f, 0, 0);
         put32(f, 614412, vx_soft_crc8(f.data(), 614412));
       }, 4), false},
      {"good v06", recordFile(6, 9, 0, blob), false},
  };
  Bytes buf(VX_TEMPLATE_RECORD_SIZE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeFile(mainName(0), c.file));
    uint8_t upgraded = 9;
    EXPECT_EQ(vx_read_one_template(mainName(0).c_str(), buf.data(), &upgraded), c.deleted ? -1 : 0);
    EXPECT_EQ(vx_file_exist(mainName(0).c_str()) != 0, !c.deleted);
  }
  // Open failing: kept.
  ASSERT_TRUE(writeFile(mainName(0), recordFile(6, 9, 0, blob)));
  teehost::StorageFaults faults;
  faults.fail_open = 1;
  teehost::set_storage_faults(faults);
  EXPECT_EQ(vx_read_one_template(mainName(0).c_str(), buf.data(), nullptr), -1);
  teehost::storage_reset();
  EXPECT_TRUE(vx_file_exist(mainName(0).c_str()));
  EXPECT_EQ(vx_read_one_template(mainName(1).c_str(), buf.data(), nullptr), -1);  // none: silent
}

TEST_F(TemplateFilesTest, SavingChecksTheRecordFirst) {
  Bytes rec = recordFile(6, 9, 0, blobs()[0]);
  for (auto [slot, len] : {std::pair{0u, 0u}, std::pair{10u, 100u}}) {
    put32(rec, 4, slot);
    put32(rec, 8, len);
    EXPECT_EQ(vx_save_one_template(mainName(0).c_str(), rec.data(), 0), -1);
    EXPECT_FALSE(vx_file_exist(mainName(0).c_str()));
  }
  EXPECT_EQ(vx_save_template_file_by_fid(nullptr, 9, algo_convert_tmplate, 0), VX_ERROR_NULL_POINTER);
  uint8_t* buf = g_context.template_buf;
  g_context.template_buf = nullptr;
  EXPECT_EQ(vx_save_template_file_by_fid(&g_context, 9, algo_convert_tmplate, 0),
            VX_ERROR_NULL_POINTER);
  EXPECT_EQ(vx_load_templates(&g_context), 0);
  g_context.template_buf = buf;
}

int g_method_calls = 0;
// The learned-template serialiser that ends the read-back fault after its
// first call.
int clearsFaultAfterFirstCall(uint32_t fid, uint8_t* buf, int32_t* len, int force) {
  if (g_method_calls++ == 1) teehost::storage_reset();
  return algo_get_template_buffer_by_fid(fid, buf, len, force);
}

TEST_F(TemplateFilesTest, ReadBackRetriesAndRollback) {
  ASSERT_EQ(algo_load_tmplate(2, 40, blobs()[0].data(), int32_t(blobs()[0].size()), kSide, kSide,
                              nullptr),
            0);
  teehost::StorageFaults faults;
  faults.flip_read_offset = 4000;
  teehost::set_storage_faults(faults);
  g_method_calls = 0;
  EXPECT_EQ(vx_save_template_file_by_fid(&g_context, 40, clearsFaultAfterFirstCall, 0), 2);
  EXPECT_EQ(g_method_calls, 2);  // the second attempt read back clean
  EXPECT_EQ(readFile(mainName(2)), recordFile(6, 40, 2, blobs()[0]));
  // Always flipped: three attempts, -5.
  teehost::set_storage_faults(faults);
  EXPECT_EQ(vx_save_template_file_by_fid(&g_context, 40, algo_get_template_buffer_by_fid, 0),
            VX_ERROR_IO);
  teehost::storage_reset();
  // A finished enrolment whose file cannot be kept is rolled back (its
  // retry finds the enrolment already converted: -1).
  ASSERT_EQ(algo_create_template(), 0);
  ASSERT_EQ(cv_template_load(blobs()[1].data(), 1, int32_t(blobs()[1].size()), g_curr_tplt), 1);
  g_context.fid = 41;
  teehost::set_storage_faults(faults);
  EXPECT_EQ(vx_save_template(&g_context), -1);
  teehost::storage_reset();
  for (int i = 0; i < 10; ++i) EXPECT_NE(tplt_array[i].fid, 41u);
  EXPECT_FALSE(vx_file_exist(mainName(0).c_str()));
  EXPECT_EQ(tplt_array[2].fid, 40u);
}

TEST_F(TemplateFilesTest, RemovingDeletesTheFiles) {
  Folder f;
  for (int s : {0, 3, 5}) f[mainName(s)] = recordFile(6, uint32_t(10 + s), uint32_t(s), blobs()[0]);
  f[learnName(3)] = recordFile(6, 13, 3, blobs()[0]);
  f["machine_kvalue1.k"] = Bytes(20, 1);
  restore(f);
  ASSERT_EQ(vx_load_templates(&g_context), 0);
  uint32_t fid = 99;
  EXPECT_EQ(vx_remove_template(&g_context, &fid), -1);  // unknown: nothing deleted
  EXPECT_EQ(snapshot(), f);
  fid = 13;
  EXPECT_EQ(vx_remove_template(&g_context, &fid), 0);
  EXPECT_FALSE(vx_file_exist(mainName(3).c_str()));
  EXPECT_FALSE(vx_file_exist(learnName(3).c_str()));
  // The last finger of a self-calibrating device takes the ktable files.
  m_fingerprint_device.self_calibrate = 1;
  cfg_[60] = 1;
  ASSERT_EQ(vx_config_sync(cfg_.data()), 0);
  fid = 0;
  EXPECT_EQ(vx_remove_template(&g_context, &fid), 0);
  EXPECT_TRUE(snapshot().empty());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tplt_array[i].fid, 0u);
}

// A power cut at every storage step: after the restart each finger holds
// its old or its new template, no finger appears that was not enrolled, the
// load deletes nothing for failing a check, and the next save succeeds.
TEST_F(TemplateFilesTest, PowerCutAtEveryStep) {
  const Bytes& a = blobs()[0];
  const Bytes& b = blobs()[1];
  const Folder start = {{mainName(0), recordFile(6, 50, 0, a)}, {mainName(1), recordFile(6, 51, 1, a)}};
  struct Scenario {
    const char* what;
    Folder folder;
    std::function<void()> run;
    // fid -> the templates it may hold afterwards (empty: may be gone)
    std::map<uint32_t, std::vector<Bytes>> allowed;
    bool load_first = true;  // the scenario starts from a loaded group
    bool drop_ktable = false;  // a self-calibrating device with enroll.drop_ktable set
  };
  // Calibration tables: the one in the folder, and the one a save writes.
  std::vector<float> k_old(size_t(kSide) * kSide), k_new(size_t(kSide) * kSide);
  for (size_t i = 0; i < k_old.size(); ++i) {
    k_old[i] = float(int(i % 17) - 8) * 0.5f;
    k_new[i] = float(int(i % 13) - 6) * 0.25f;
  }
  ASSERT_EQ(vx_calibration_save_ktable(k_old.data(), int32_t(k_old.size() * 4), "machine_kvalue1.k"), 0);
  ASSERT_EQ(vx_calibration_save_ktable(k_old.data(), int32_t(k_old.size() * 4), "machine_kvalue2.k"), 0);
  const Bytes k1 = readFile("machine_kvalue1.k"), k2 = readFile("machine_kvalue2.k");
  restore({});
  Folder with_ktables = start;
  with_ktables["machine_kvalue1.k"] = k1;
  with_ktables["machine_kvalue2.k"] = k2;
  const std::vector<Scenario> scenarios = {
      {"finished enrolment", start,
       [&] {
         ASSERT_EQ(algo_create_template(), 0);
         ASSERT_EQ(cv_template_load(b.data(), 1, int32_t(b.size()), g_curr_tplt), 1);
         g_context.fid = 52;
         vx_save_template(&g_context);
       },
       {{50, {a}}, {51, {a}}, {52, {b, {}}}}},
      {"learned save", start,
       [&] {
         // The slot learned: it now holds b, saved as the learned file.
         ASSERT_EQ(algo_load_tmplate(0, 50, b.data(), int32_t(b.size()), kSide, kSide, nullptr), 0);
         vx_save_template_file_by_fid(&g_context, 50, algo_get_template_buffer_by_fid, 1);
       },
       {{50, {a, b}}, {51, {a}}}},
      {"remove one", start,
       [&] {
         const uint32_t fid = 51;
         vx_remove_template(&g_context, &fid);
       },
       {{50, {a}}, {51, {a, {}}}}},
      {"remove all", start,
       [&] {
         const uint32_t fid = 0;
         vx_remove_template(&g_context, &fid);
       },
       {{50, {a, {}}}, {51, {a, {}}}}},
      {"remove all, dropping the ktables", with_ktables,
       [&] {
         const uint32_t fid = 0;
         vx_remove_template(&g_context, &fid);
       },
       {{50, {a, {}}}, {51, {a, {}}}}, true, true},
      {"ktable save", with_ktables,
       [&] { vx_calibration_save_ktable(k_new.data(), int32_t(k_new.size() * 4), "machine_kvalue1.k"); },
       {{50, {a}}, {51, {a}}}},
      {"load upgrading v01 and v05",
       {{mainName(0), recordFile(1, 50, 0, a)}, {mainName(4), recordFile(5, 54, 4, b)}},
       [] { vx_load_templates(&g_context); }, {{50, {a}}, {54, {b}}}, false},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    m_fingerprint_device.self_calibrate = sc.drop_ktable ? 1 : 0;
    cfg_[60] = sc.drop_ktable ? 1 : 0;
    ASSERT_EQ(vx_config_sync(cfg_.data()), 0);
    // Whole, to count the steps (a load first, as the TA starts).
    restore(sc.folder);
    restartTa();
    if (sc.load_first) {
      ASSERT_EQ(vx_load_templates(&g_context), 0);
    }
    const Folder loaded = snapshot();
    teehost::set_storage_faults({});
    sc.run();
    const long steps = teehost::storage_steps();
    teehost::storage_reset();
    ASSERT_GT(steps, 0);
    for (long cut = 1; cut <= steps + 1; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at step " << cut << " of " << steps);
      restore(loaded);
      restartTa();
      if (sc.load_first) {
        ASSERT_EQ(vx_load_templates(&g_context), 0);
      }
      teehost::StorageFaults faults;
      faults.power_cut_step = cut;
      teehost::set_storage_faults(faults);
      sc.run();
      // Restart.
      teehost::storage_reset();
      const Folder after_cut = snapshot();
      restartTa();
      ASSERT_EQ(vx_load_templates(&g_context), 0);
      for (const auto& [name, bytes] : after_cut) {
        EXPECT_TRUE(vx_file_exist(name.c_str())) << name << " deleted by the load";
      }
      std::map<uint32_t, Bytes> found;
      for (int i = 0; i < 10; ++i) {
        if (tplt_array[i].fid == 0) continue;
        ASSERT_EQ(found.count(tplt_array[i].fid), 0u) << "two slots for " << tplt_array[i].fid;
        found[tplt_array[i].fid] = held(i);
      }
      for (const auto& [fid, may] : sc.allowed) {
        const Bytes got = found.count(fid) ? found[fid] : Bytes();
        bool ok = false;
        for (const Bytes& m : may) ok = ok || m == got;
        EXPECT_TRUE(ok) << "fid " << fid << " holds " << got.size() << " bytes";
        found.erase(fid);
      }
      EXPECT_TRUE(found.empty()) << "a finger that was never enrolled";
      // The ktable files go only after every template file went.
      if (sc.drop_ktable && after_cut.count(mainName(0)) + after_cut.count(mainName(1)) > 0) {
        EXPECT_EQ(after_cut.count("machine_kvalue1.k"), 1u);
        EXPECT_EQ(after_cut.count("machine_kvalue2.k"), 1u);
      }
      // A calibration table is the old or the new one, never a broken one.
      if (after_cut.count("machine_kvalue1.k") != 0) {
        vx_calibration_data_t* cal = vx_calibration_load_ktable("machine_kvalue1.k", kSide, kSide);
        ASSERT_NE(cal, nullptr);
        const float* t = vx_calibration_data_table(cal);
        const std::vector<float> got(t, t + k_old.size());
        EXPECT_TRUE(got == k_old || got == k_new);
        vx_calibration_data_free(&cal);
      }
      // The next operation succeeds.
      ASSERT_EQ(algo_create_template(), 0);
      ASSERT_EQ(cv_template_load(blobs()[2].data(), 1, int32_t(blobs()[2].size()), g_curr_tplt), 1);
      g_context.fid = 60;
      EXPECT_EQ(vx_save_template(&g_context), 0);
    }
  }
}

}  // namespace
