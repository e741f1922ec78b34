// The enrolled fingers of the current user: loading from the feature table
// and the item files, reservations and saves, and the recognition policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
#include "teehost/tee_host.h"
#include "tfp_crc.h"
#include "tfp_template_store.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kSeed = 0x1B2C3E4;

// The packed bytes of a template as the algorithm writes them: the empty
// template of a fresh enrolment session (the smallest one, 1260 bytes).
Bytes packed_template() {
  REGISTER_STANDARD* s = beginRegister();
  EXPECT_NE(s, nullptr);
  GR_Template* t = nullptr;
  registerGainTemplate(s, &t);
  Bytes b(GainReduceTemplateDataedLen(t));
  EXPECT_EQ(ReduceTemplateData(t, b.data()), GR_SUCCESS);
  EndRegister(&s, &t);
  return b;
}

class TemplateStore : public fp_server_test::StorageAndLog {
 protected:
  void SetUp() override {
    StorageAndLog::SetUp();
    teehost::cp_reset();
    teehost::cp_fix_random({0});
    tfp_feature_table_reset();
    tfp_template_store_reset();
    p = packed_template();
    ASSERT_EQ(p.size(), 1260u);
  }
  void TearDown() override {
    tfp_template_store_reset();
    tfp_feature_table_reset();
    teehost::cp_reset();
    StorageAndLog::TearDown();
  }

 public:
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  static std::string item(int32_t id, bool bak = false) {
    return "tessmark/7/" + std::to_string(id) + (bak ? "_bak" : "");
  }
  void put(const std::string& rel, const Bytes& b) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  Bytes bytes(const std::string& rel) const {
    const std::string s = file(rel);
    return Bytes(s.begin(), s.end());
  }
  FeatureTable_t on_disk() const {
    Bytes b = bytes("tessmark/7/tfp_feature_table");
    b.resize(FEATURE_TABLE_SIZE);
    FeatureTable_t t;
    FeatureTable_unpack(b.data(), &t);
    return t;
  }
  // Two fingers stored in items 0 and 1 as enrolments store them.
  void store_two() {
    ASSERT_EQ(init_fp_file(7, ""), 0);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(save_FeatureItem(7, i, g_feature_table.cur_max_id, 100 + i, "tessmark", p.data(),
                                 uint32_t(p.size())),
                1260);
  }
  // A restart: every module's state is reset and the user is opened again.
  void reboot() {
    teehost::storage_reset();
    tfp_template_store_reset();
    tfp_feature_table_reset();
    tfp_data_init(7);
  }
  Bytes p;
};

TEST_F(TemplateStore, LoadingOverStoredItems) {
  Bytes refused(1260, 0xFF);
  struct {
    const char* what;
    std::function<void(TemplateStore&)> tamper;
    bool loaded;  // slot 2 holds the finger
    bool listed;  // the table still lists it
  } cases[] = {
      {"intact", [](TemplateStore&) {}, true, true},
      {"main bad CRC",
       [](TemplateStore& t) {
         Bytes b = t.bytes(item(kSeed + 1));
         b[3] ^= 1;
         t.put(item(kSeed + 1), b);
       },
       true, true},
      {"main missing",
       [](TemplateStore& t) { std::filesystem::remove(t.path(item(kSeed + 1))); }, true, true},
      {"both bad",
       [](TemplateStore& t) {
         for (bool bak : {false, true}) {
           Bytes b = t.bytes(item(kSeed + 1, bak));
           b[100] ^= 1;
           t.put(item(kSeed + 1, bak), b);
         }
       },
       false, false},
      {"size 0",
       [](TemplateStore& t) {
         t.put(item(kSeed + 1), {});
         t.put(item(kSeed + 1, true), {});
       },
       false, false},
      {"too short",
       [](TemplateStore& t) {
         for (bool bak : {false, true}) {
           Bytes b = t.bytes(item(kSeed + 1, bak));
           b.resize(1259);
           t.put(item(kSeed + 1, bak), b);
         }
       },
       false, false},
      {"too long",
       [](TemplateStore& t) {
         Bytes b = t.bytes(item(kSeed + 1));
         b.resize(size_t(TFP_ITEM_MAX_BYTES) + 1);
         t.put(item(kSeed + 1), b);
         t.put(item(kSeed + 1, true), b);
       },
       false, false},
      {"refused by the reader",
       [&refused](TemplateStore& t) {
         // Its CRCs stand in the table (slot 1 lies outside the table's CRC).
         t.put(item(kSeed + 1), refused);
         t.put(item(kSeed + 1, true), refused);
         Bytes tb = t.bytes("tessmark/7/tfp_feature_table");
         const uint16_t c = crc_ccitt(refused.data(), 1260);
         for (size_t at : {size_t(24 + 160 + 152), size_t(24 + 160 + 154)}) {
           tb[at] = uint8_t(c);
           tb[at + 1] = uint8_t(c >> 8);
         }
         t.put("tessmark/7/tfp_feature_table", tb);
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    teehost::storage_reset();
    std::filesystem::remove_all(path("tessmark"));
    tfp_feature_table_reset();
    store_two();
    c.tamper(*this);
    reboot();
    EXPECT_EQ(gLoadFeatureSuccess, 0);
    EXPECT_EQ(gFpRegisterRecords[0].status, FPALGO_FEATURE_USED);
    EXPECT_EQ(gFpRegisterRecords[0].feature_id, kSeed);
    EXPECT_EQ(gFpRegisterRecords[0].secure_user_id, 100u);
    const fp_register_record& r = gFpRegisterRecords[1];
    EXPECT_EQ(r.status, c.loaded ? FPALGO_FEATURE_USED : FPALGO_FEATURE_EMPTY);
    EXPECT_EQ(r.pTemplate != nullptr, c.loaded);
    if (c.loaded) {
      EXPECT_EQ(r.feature_id, kSeed + 1);
      EXPECT_EQ(r.secure_user_id, 101u);
    }
    EXPECT_EQ(on_disk().FeatureTable_item[1].usedflag, c.listed ? 1 : 0);
    EXPECT_EQ(gIndexList[0], 1);
    EXPECT_EQ(gIndexList[1], c.loaded ? 2 : 0);
    EXPECT_EQ(getRegisterFingerNum(), c.loaded ? 2 : 1);
    // A dropped finger stays dropped.
    reboot();
    EXPECT_EQ(gFpRegisterRecords[1].status, c.loaded ? FPALGO_FEATURE_USED : FPALGO_FEATURE_EMPTY);
  }
}

TEST_F(TemplateStore, UnreadableCopiesKeepTheFingerListedAndItsSlot) {
  store_two();
  teehost::storage_reset();
  tfp_template_store_reset();
  tfp_feature_table_reset();
  teehost::StorageFaults f;
  f.short_read = 1000;  // the table reads whole, every item short
  teehost::set_storage_faults(f);
  tfp_data_init(7);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(gFpRegisterRecords[i].status, FPALGO_FEATURE_EMPTY);
    EXPECT_EQ(gFpRegisterRecords[i].pTemplate, nullptr);
  }
  teehost::storage_reset();
  EXPECT_EQ(on_disk().FeatureTable_item[0].usedflag, 1);
  EXPECT_EQ(on_disk().FeatureTable_item[1].usedflag, 1);
  // An enrolment takes another slot.
  EXPECT_EQ(getRegisterIndex(), kSeed + 2);
  EXPECT_EQ(gFpRegisterRecords[2].status, FPALGO_FEATURE_REG_RESERVED);
  // The next load reads them again.
  reboot();
  EXPECT_EQ(getRegisterFingerNum(), 2);
}

TEST_F(TemplateStore, Reservations) {
  ASSERT_EQ(init_fp_file(7, ""), 0);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(save_FeatureItem(7, i, g_feature_table.cur_max_id, 1, "", p.data(), 1260), 1260);
  reboot();
  EXPECT_EQ(getRegisterFingerNum(), 5);
  EXPECT_EQ(getRegisterIndex(), -1);
  // With a reserved slot the answer is cur_max_id and nothing more is taken.
  DeleteRegisterRecordById(kSeed + 3);
  ASSERT_EQ(remove_FeatureItem(7, 3), 0);
  DeleteRegisterRecordById(kSeed + 1);
  ASSERT_EQ(remove_FeatureItem(7, 1), 0);
  EXPECT_EQ(getRegisterIndex(), kSeed + 5);
  EXPECT_EQ(getRegisterIndex(), kSeed + 5);
  EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_REG_RESERVED);
  EXPECT_EQ(gFpRegisterRecords[3].status, FPALGO_FEATURE_EMPTY);
  EXPECT_EQ(get_FeatureIndexByID(kSeed + 4), 4);
  EXPECT_EQ(get_FeatureIndexByID(kSeed + 9), -1);
}

TEST_F(TemplateStore, SaveRegistTemp) {
  reboot();
  int32_t id = -7;
  EXPECT_EQ(saveRegistTemp(&id, 55, "tessmark"), 0);  // no reserved slot
  ASSERT_EQ(getRegisterIndex(), kSeed);
  EXPECT_EQ(saveRegistTemp(&id, 55, "tessmark"), -130);  // no session

  gRegisterSession = beginRegister();
  ASSERT_NE(gRegisterSession, nullptr);
  EXPECT_EQ(saveRegistTemp(&id, 55, "tessmark"), 1);
  EXPECT_EQ(id, kSeed);
  EXPECT_EQ(gRegisterSession, nullptr);  // the session is ended
  EXPECT_EQ(gFpRegisterRecords[0].status, FPALGO_FEATURE_USED);
  EXPECT_NE(gFpRegisterRecords[0].pTemplate, nullptr);
  EXPECT_EQ(bytes(item(kSeed)), p);
  EXPECT_EQ(bytes(item(kSeed, true)), p);

  // A failing item write answers -131 and the finger stays usable.
  ASSERT_EQ(getRegisterIndex(), kSeed + 1);
  gRegisterSession = beginRegister();
  teehost::StorageFaults f;
  f.fail_write = 1;
  teehost::set_storage_faults(f);
  EXPECT_EQ(saveRegistTemp(&id, 56, "tessmark"), -131);
  EXPECT_EQ(gRegisterSession, nullptr);
  EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_USED);
  EXPECT_EQ(gFpRegisterRecords[1].feature_id, kSeed + 1);

  // After a restart the stored finger loads, the failed one is not listed.
  reboot();
  EXPECT_EQ(gFpRegisterRecords[0].status, FPALGO_FEATURE_USED);
  EXPECT_EQ(gFpRegisterRecords[0].secure_user_id, 55u);
  EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_EMPTY);
}

TEST_F(TemplateStore, UpdateDeleteReleaseFlush) {
  store_two();
  reboot();
  // A rewrite from the slot's template replaces the item file.
  std::filesystem::remove(path(item(kSeed)));
  EXPECT_EQ(updateTemplate(kSeed, 0, 100, gFpRegisterRecords[0].pTemplate), 0);
  EXPECT_EQ(bytes(item(kSeed)), p);
  gFpRegisterRecords[1].needUpdate = 1;
  EXPECT_EQ(flushAllTemplates(), 0);
  EXPECT_EQ(gFpRegisterRecords[1].needUpdate, 0);

  EXPECT_EQ(DeleteRegisterRecordById(kSeed + 9), -1);
  EXPECT_EQ(DeleteRegisterRecordById(kSeed + 1), 0);
  EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_EMPTY);
  EXPECT_EQ(gFpRegisterRecords[1].pTemplate, nullptr);
  EXPECT_EQ(releaseAllTemplates(), 0);
  EXPECT_EQ(gFpRegisterRecords[0].status, FPALGO_FEATURE_EMPTY);
  EXPECT_EQ(gFpRegisterRecords[0].pTemplate, nullptr);
  // Slot 1 leaves the list; slot 2's number is the delete command's to drop.
  EXPECT_EQ(gIndexList[0], 2);
  EXPECT_EQ(gIndexList[1], 0);
}

TEST_F(TemplateStore, PolicyOffersUsedSlotsInListOrder) {
  store_two();
  reboot();
  Bytes image(96 * 96, 0x80);
  int32_t ids[5] = {}, which = 0, patch = 0, score = 0, upd = -1;
  // A used slot missing from the list is never offered.
  gIndexList[0] = 2;
  gIndexList[1] = 0;
  recognizeByPolicy(image.data(), ids, &which, &patch, &score, &upd);
  EXPECT_EQ(gCurrTemplatCnts, 1);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(gNewTemplate[0], gFpRegisterRecords[1].pTemplate);
  EXPECT_EQ(gNewTemplate[1], nullptr);

  // No candidate: -1, the features computed all the same, into a copy of
  // the image that later writes to the caller's buffer leave alone.
  gIndexList[0] = 0;
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13);
  const Bytes seen = image;
  EXPECT_EQ(recognizeByPolicy(image.data(), ids, &which, &patch, &score, &upd), -1);
  EXPECT_EQ(gCurrTemplatCnts, 0);
  EXPECT_NE(gLearnData, nullptr);
  ASSERT_NE(gRecognSrc.buffer, image.data());
  std::fill(image.begin(), image.end(), 0);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), gRecognSrc.buffer));
  EXPECT_EQ(gRecognSrc.layout.width, 96);
  EXPECT_EQ(gRecognSrc.layout.bits, 8);
  EXPECT_EQ(gRecognSrc.ability, 1u);
}

// ---- power cuts through a reload ------------------------------------------------

class TemplateStorePowerCut : public TemplateStore {
 protected:
  // Runs `op` on a user with two stored fingers, the power cut at step n
  // (0: never), then restarts and loads the user again.
  void run_cut(long n, const std::function<void()>& op) {
    teehost::storage_reset();
    std::filesystem::remove_all(path("tessmark"));
    tfp_feature_table_reset();
    store_two();
    reboot();
    ASSERT_EQ(getRegisterFingerNum(), 2);
    teehost::StorageFaults f;
    f.power_cut_step = n;
    teehost::set_storage_faults(f);
    op();
    reboot();
  }
  long steps_of(const std::function<void()>& op) {
    run_cut(0, [&] {
      teehost::set_storage_faults({});
      op();
      steps = teehost::storage_steps();
    });
    return steps;
  }
  void expect_finger(int slot, int32_t id, uint64_t suid) {
    const fp_register_record& r = gFpRegisterRecords[slot];
    EXPECT_EQ(r.status, FPALGO_FEATURE_USED) << "slot index " << slot;
    EXPECT_EQ(r.feature_id, id);
    EXPECT_EQ(r.secure_user_id, suid);
  }
  // Both copies of a listed item pass their CRCs.
  void expect_both_copies(int slot) {
    const FeatureTable_item_t it = on_disk().FeatureTable_item[slot];
    EXPECT_EQ(it.usedflag, 1);
    EXPECT_EQ(crc_of(bytes(item(it.FeatureID))), it.ItmeCrc16);
    EXPECT_EQ(crc_of(bytes(item(it.FeatureID, true))), it.ItmeCrcBak16);
  }
  static uint16_t crc_of(const Bytes& b) { return crc_ccitt(b.data(), uint16_t(b.size())); }
  long steps = 0;
};

TEST_F(TemplateStorePowerCut, Save) {
  auto op = [] {
    ASSERT_EQ(getRegisterIndex(), kSeed + 2);
    gRegisterSession = beginRegister();
    int32_t id = 0;
    saveRegistTemp(&id, 300, "tessmark");
  };
  const long total = steps_of(op);
  EXPECT_EQ(total, 8);
  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    expect_finger(0, kSeed, 100);
    expect_finger(1, kSeed + 1, 101);
    const fp_register_record& r = gFpRegisterRecords[2];
    if (r.status == FPALGO_FEATURE_USED) {
      EXPECT_EQ(r.feature_id, kSeed + 2);
      EXPECT_EQ(r.secure_user_id, 300u);
    } else {
      EXPECT_EQ(on_disk().FeatureTable_item[2].usedflag, 0);
    }
    if (n > total) {
      expect_finger(2, kSeed + 2, 300);
      expect_both_copies(2);
    }
  }
}

TEST_F(TemplateStorePowerCut, Update) {
  auto op = [] { updateTemplate(kSeed, 0, 100, gFpRegisterRecords[0].pTemplate); };
  const long total = steps_of(op);
  EXPECT_EQ(total, 4);
  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    expect_finger(0, kSeed, 100);
    expect_finger(1, kSeed + 1, 101);
    if (n > total) expect_both_copies(0);
  }
}

TEST_F(TemplateStorePowerCut, Delete) {
  // As the delete command runs it: the table item, then the slot and the list.
  auto op = [] {
    const int32_t idx = get_FeatureIndexByID(kSeed + 1);
    remove_FeatureItem(7, idx);
    DeleteRegisterRecordById(kSeed + 1);
    deleteElemt(idx + 1);
  };
  const long total = steps_of(op);
  EXPECT_EQ(total, 3);
  bool gone = false;
  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    run_cut(n, op);
    expect_finger(0, kSeed, 100);
    if (gFpRegisterRecords[1].status == FPALGO_FEATURE_USED) {
      EXPECT_FALSE(gone);  // never back once it was gone
      expect_finger(1, kSeed + 1, 101);
    } else {
      gone = true;
      EXPECT_EQ(on_disk().FeatureTable_item[1].usedflag, 0);
    }
    if (n > total) {
      EXPECT_TRUE(gone);
      // One more restart does not bring it back.
      reboot();
      EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_EMPTY);
    }
  }
}

}  // namespace
