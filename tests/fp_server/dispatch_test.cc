// The second TA's command dispatcher: the request frame (log text, SPI
// channel, command code), the 200-entry dispatch and the bookkeeping
// commands, each sent through the fingerprint entry point.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "sensorhost/chip96.h"

namespace {

using fp_server_test::Bytes;
using fp_server_test::kFirstId;
using fp_server_test::le32;
using fp_server_test::Reply;

class Dispatch : public fp_server_test::TaTest {
 protected:
  void TearDown() override {
    sensorhost::attach(nullptr);
    TaTest::TearDown();
  }
  static bool zero(const Reply& r, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (r.bytes[i] != 0) return false;
    return true;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // The slot numbers in the recent-use list, in order.
  static std::vector<int32_t> index_list() {
    std::vector<int32_t> v;
    for (int32_t s : gIndexList)
      if (s) v.push_back(s);
    return v;
  }
  FeatureTable_t table_file(int32_t user) const {
    std::string s = file("tessmark/" + std::to_string(user) + "/tfp_feature_table");
    Bytes b(s.begin(), s.end());
    b.resize(FEATURE_TABLE_SIZE);
    FeatureTable_t t;
    FeatureTable_unpack(b.data(), &t);
    return t;
  }
};

// ---- the frame and the dispatch -------------------------------------------------

TEST_F(Dispatch, UnlistedCodesReachTheDefault) {
  for (uint32_t code : {0u, 2u, 11u, 41u, 199u, 201u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    const Reply r = request(code, Bytes(64, 0x77));
    EXPECT_EQ(r.len, 2048u);
    EXPECT_TRUE(zero(r, 0, 1024));
    EXPECT_EQ(r.log(), "Run on ChipID[0X96]\nTFP_NZ: default[" + std::to_string(int32_t(code)) + "]");
    EXPECT_EQ(gcmd_id, int32_t(code));
    EXPECT_EQ(log_buff, nullptr);  // freed at the end of the request
  }
  EXPECT_EQ(tfp_cmd_handler_of(200), &tfp_cmd_get_chip_id);
  EXPECT_EQ(tfp_cmd_handler_of(199), &tfp_cmd_default);
  EXPECT_EQ(tfp_cmd_handler_of(48), &tfp_cmd_nop);
}

TEST_F(Dispatch, CommandsThatOnlyLog) {
  struct {
    uint32_t code;
    const char* log;
  } cases[] = {
      {FP_REQUEST_GET_FP_NAME, "Run on ChipID[0X96]\nTFP_NZ: FP_REQUEST_GET_FP_NAME"},
      {FP_REQUEST_CHANGE_FP_NAME, "Run on ChipID[0X96]\nTFP_TZ: FP_REQUEST_CHANGE_FP_NAME"},
      {FP_REQUEST_NOP, "Run on ChipID[0X96]"},
      {FP_REQUEST_NOP2, "Run on ChipID[0X96]"},
      {FP_REQUEST_SET_ENCAPSULATED_KEY, "Run on ChipID[0X96]\nTFP_NZ: FP_REQUEST_SET_ENCAPSULATED_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Reply r = request(c.code, Bytes(256, 0x5C));
    EXPECT_TRUE(zero(r, 0, 1024));
    EXPECT_EQ(r.log(), c.log);
  }
}

TEST_F(Dispatch, LogAreaOfTheReply) {
  // Logging off: the area stays zero.
  tessmark_log_on = 0;
  Reply r = request(FP_REQUEST_GET_FP_NAME);
  EXPECT_TRUE(zero(r, 1024, 2048));
  tessmark_log_on = 1;

  // A long log (a user switch over three stored fingers) arrives cut at
  // 1024 bytes, without its terminating zero.
  store_fingers(7, {0, 2, 4});
  switch_user(7);
  r = switch_user(8);
  EXPECT_EQ(r.word(0), 0u);
  const std::string area(reinterpret_cast<const char*>(r.bytes.data() + 1024), 1024);
  EXPECT_EQ(area.find('\0'), std::string::npos);
  EXPECT_EQ(area.rfind("Run on ChipID[0X96]\nTFP_NZ: FP_REQUEST_SET_ACTIVE_USER -- Switch [7] to [8]", 0),
            0u);

  // Without a log buffer the command still runs and the area stays zero.
  teehost::set_malloc_failure([](size_t n) { return n == TFP_LOG_BUFF_SIZE; });
  r = request_words(FP_REQUEST_SET_REGISTER_CNT, {12});
  teehost::set_malloc_failure(nullptr);
  EXPECT_EQ(r.len, 2048u);
  EXPECT_TRUE(zero(r, 0, 2048));
  EXPECT_EQ(request(FP_REQUEST_GET_REGISTER_CNT).word(0), 12u);
}

// ---- bookkeeping commands -------------------------------------------------------

TEST_F(Dispatch, RegisterCountIsKeptWithinFiveToThirty) {
  EXPECT_EQ(request(FP_REQUEST_GET_REGISTER_CNT).word(0), 0u);  // before any SET
  struct {
    uint32_t given, kept;
  } cases[] = {{3, 5}, {31, 30}, {5, 5}, {30, 30}, {17, 17}, {0, 5}, {0xFFFFFFFF, 5}, {0x7FFFFFFF, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const Reply set = request_words(FP_REQUEST_SET_REGISTER_CNT, {c.given});
    EXPECT_TRUE(zero(set, 0, 1024));
    EXPECT_TRUE(has(set.log(), "TFP_NZ: FP_REQUEST_SET_REGISTER_CNT cnt = " + std::to_string(c.kept)));
    const Reply get = request(FP_REQUEST_GET_REGISTER_CNT);
    EXPECT_EQ(get.word(0), c.kept);
    EXPECT_TRUE(has(get.log(), "TFP_NZ: FP_REQUEST_GET_REGISTER_CNT cnt = " + std::to_string(c.kept)));
  }
}

TEST_F(Dispatch, TemplateListsOfTheUsedSlots) {
  // Before any user switch the zero table of user 0 answers: no finger.
  Reply r = request(FP_REQUEST_GET_FP_TEMPLATESLIST);
  EXPECT_TRUE(zero(r, 0, 1024));
  EXPECT_TRUE(has(r.log(), " TFP_NZ: received FP_REQUEST_GET_FP_TEMPLATESLIST..."));

  store_fingers(7, {0, 2, 4});
  EXPECT_EQ(switch_user(7).word(0), 3u);
  r = request(FP_REQUEST_GET_FP_TEMPLATESLIST);
  EXPECT_EQ(r.word(0), 3u);
  EXPECT_EQ(r.word(1), 1u);
  EXPECT_EQ(r.word(2), 3u);
  EXPECT_EQ(r.word(3), 5u);
  EXPECT_TRUE(zero(r, 16, 1024));

  r = request(FP_REQUEST_GET_ALL_FINGERIDS);
  const uint32_t want[5] = {uint32_t(kFirstId), 0, uint32_t(kFirstId + 1), 0, uint32_t(kFirstId + 2)};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.word(i), want[i]) << i;
  EXPECT_TRUE(zero(r, 20, 1024));
  EXPECT_TRUE(has(r.log(), "TFP_NZ: FP_REQUEST_GET_ALL_FINGERIDS"));
}

TEST_F(Dispatch, DeletingFingers) {
  struct {
    const char* what;
    std::vector<int> items;  // stored before the request
    uint32_t id;             // request word 1
    uint32_t answer;         // reply word 0
    int deleted_slot;        // 0: none
    bool remove_failed;      // "TFP_TZ: Remove File Failed" logged
  } cases[] = {
      {"id 0, nothing enrolled", {}, 0, 0, 0, false},
      {"id 0 picks the first finger", {1, 3}, 0, uint32_t(kFirstId), 2, false},
      {"named finger", {1, 3}, uint32_t(kFirstId + 1), 0, 4, false},
      {"unknown id", {1, 3}, 12345, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root + "/tessmark");
    reset_ta();
    if (!c.items.empty()) {
      const Bytes p = fp_server_test::packed_template();
      ASSERT_EQ(init_fp_file(7, ""), 0);
      for (int i : c.items)
        ASSERT_EQ(save_FeatureItem(7, i, g_feature_table.cur_max_id, 100, "tessmark", p.data(),
                                   uint32_t(p.size())),
                  int32_t(p.size()));
      teehost::storage_reset();
      reset_ta();
    }
    switch_user(7);
    const std::vector<int32_t> list_before = index_list();
    std::vector<int32_t> ids_before;
    for (const auto& s : gFpRegisterRecords) ids_before.push_back(s.feature_id);

    const Reply r = request_words(FP_REQUEST_DEL_FP_TEMPLATES, {0, c.id});
    EXPECT_EQ(r.word(0), c.answer);
    EXPECT_TRUE(zero(r, 4, 1024));
    EXPECT_EQ(has(r.log(), "TFP_TZ: Remove File Failed"), c.remove_failed);
    EXPECT_TRUE(has(r.log(), "TFP_NZ: FP_REQUEST_DEL_FP_TEMPLATES"));

    for (int s = 1; s <= 5; ++s) {
      SCOPED_TRACE(s);
      const fp_register_record& rec = gFpRegisterRecords[s - 1];
      if (s == c.deleted_slot) {
        EXPECT_EQ(rec.status, FPALGO_FEATURE_EMPTY);
        EXPECT_EQ(rec.feature_id, 0);
        EXPECT_EQ(rec.pTemplate, nullptr);
        EXPECT_EQ(table_file(7).FeatureTable_item[s - 1].usedflag, 0);
        EXPECT_FALSE(exists("tessmark/7/" + std::to_string(ids_before[s - 1])));
      } else {
        EXPECT_EQ(rec.feature_id, ids_before[s - 1]);
        if (rec.feature_id) {
          EXPECT_EQ(rec.status, FPALGO_FEATURE_USED);
          EXPECT_TRUE(exists("tessmark/7/" + std::to_string(rec.feature_id)));
        }
      }
    }
    std::vector<int32_t> list_after = list_before;
    std::erase(list_after, c.deleted_slot);
    EXPECT_EQ(index_list(), list_after);
  }
}

TEST_F(Dispatch, DeletingTheFingerOfAPendingLearningDropsIt) {
  store_fingers(7, {0, 1});
  switch_user(7);
  // What a match of slot 2 with a learning decision leaves.
  gNewTemplate[0] = gFpRegisterRecords[1].pTemplate;
  gNewTemplate[1] = gFpRegisterRecords[0].pTemplate;
  gRecogResult = {0, 3, 200, 1};
  matched(2);
  // Deleting the other finger keeps the learning.
  request_words(FP_REQUEST_DEL_FP_TEMPLATES, {0, uint32_t(kFirstId)});
  EXPECT_EQ(gRecogResult.isUpdate, 1);
  request_words(FP_REQUEST_DEL_FP_TEMPLATES, {0, uint32_t(kFirstId + 1)});
  EXPECT_EQ(gRecogResult.whichOneTemplate, -1);
  EXPECT_EQ(gRecogResult.whichOnePatch, -1);
  EXPECT_EQ(gRecogResult.score, 0);
  EXPECT_EQ(gRecogResult.isUpdate, -1);
}

TEST_F(Dispatch, SwitchingUsers) {
  store_fingers(7, {0, 2, 4});
  store_fingers(8, {1});

  // The first switch, from -1, loads without flushing.
  Reply r = switch_user(7);
  EXPECT_EQ(r.word(0), 3u);
  EXPECT_TRUE(zero(r, 4, 1024));
  EXPECT_TRUE(has(r.log(),
                  "TFP_NZ: FP_REQUEST_SET_ACTIVE_USER -- Switch [-1] to [7], saveImgFlag = [0] [0] [0]\n"));
  EXPECT_FALSE(has(r.log(), "flushAllTemplates"));
  EXPECT_TRUE(has(r.log(), "TFP_NZ: FP_REQUEST_SET_ACTIVE_USER -- used finger number[3]\n"));
  EXPECT_EQ(gCurrentUser, 7);

  // The same user: only the count.
  gRecogResult = {1, 2, 300, 0};
  r = switch_user(7);
  EXPECT_EQ(r.word(0), 3u);
  EXPECT_FALSE(has(r.log(), "flushAllTemplates"));
  EXPECT_FALSE(has(r.log(), "gLoadFeatureSuccess"));
  EXPECT_EQ(gRecogResult.score, 300);

  // Another user: the old one is flushed and released, nothing of its last
  // match is kept.
  r = switch_user(8);
  EXPECT_EQ(r.word(0), 1u);
  EXPECT_TRUE(has(r.log(), "Switch [7] to [8]"));
  EXPECT_TRUE(has(r.log(), "TFP_NZ: flushAllTemplates() = 0"));
  EXPECT_EQ(gCurrentUser, 8);
  EXPECT_EQ(gRecogResult.whichOneTemplate, -1);
  EXPECT_EQ(gRecogResult.whichOnePatch, -1);
  EXPECT_EQ(gRecogResult.score, 0);
  EXPECT_EQ(gRecogResult.isUpdate, -1);
  EXPECT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_USED);
  EXPECT_EQ(gFpRegisterRecords[0].status, FPALGO_FEATURE_EMPTY);
  EXPECT_EQ(gFpRegisterRecords[0].pTemplate, nullptr);
}

// An enrolment in progress does not continue into another user's finger.
TEST_F(Dispatch, SwitchInMidEnrolmentEndsTheSession) {
  store_fingers(7, {0});
  switch_user(7);
  // What the first enrolment steps leave: a session and a reserved slot.
  gRegisterSession = beginRegister();
  ASSERT_NE(gRegisterSession, nullptr);
  gUsedRegNum = 9;
  ASSERT_GT(getRegisterIndex(), 0);
  ASSERT_EQ(gFpRegisterRecords[1].status, FPALGO_FEATURE_REG_RESERVED);

  // The same user keeps it.
  switch_user(7);
  EXPECT_NE(gRegisterSession, nullptr);
  EXPECT_EQ(gUsedRegNum, 9);

  // Another user ends it, as a cancel does.
  EXPECT_EQ(switch_user(8).word(0), 0u);
  EXPECT_EQ(gRegisterSession, nullptr);
  EXPECT_EQ(gUsedRegNum, 13);
  for (const auto& r : gFpRegisterRecords) EXPECT_NE(r.status, FPALGO_FEATURE_REG_RESERVED);
  // Nothing is stored for the new user.
  EXPECT_EQ(request_words(FP_REQUEST_SAVEREGISTER, {1, 0}).word(0), 0u);
  EXPECT_FALSE(exists("tessmark/8/" + std::to_string(kFirstId)));
}

TEST_F(Dispatch, DumpBitsOfTheUserSwitch) {
  struct {
    uint32_t w;
    int32_t user, save, down, up;
  } cases[] = {
      {7 << 4 | 0x7, 7, 1, 1, 1},
      {9 << 4 | 0x1, 9, 1, 0, 0},
      {0xFFF00070 | 0x6, 7, 0, 1, 1},  // bits 20 and up are not the user's
      {0xFFFF0u | 0x8, 0xFFFF, 0, 0, 0},  // bit 3 is no flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const Reply r = request_words(FP_REQUEST_SET_ACTIVE_USER, {c.w});
    EXPECT_EQ(gCurrentUser, c.user);
    // Dumps exist only in a factory build; the log shows what was asked.
#ifdef FP_FACTORY
    EXPECT_EQ(IS_NEED_SAVE_IMG, c.save);
#else
    EXPECT_EQ(IS_NEED_SAVE_IMG, 0);
#endif
    EXPECT_EQ(IS_NEED_SAVE_NAV_IMG_DOWN, c.down);
    EXPECT_EQ(IS_NEED_SAVE_NAV_IMG_UP, c.up);
    char line[160];
    snprintf(line, sizeof line, "to [%d], saveImgFlag = [%d] [%d] [%d]\n", c.user, c.save, c.down,
             c.up);
    EXPECT_TRUE(has(r.log(), line)) << r.log();
  }
  IS_NEED_SAVE_IMG = 0;
}

TEST_F(Dispatch, AuthenticatorIdIsSetSignExtendedAndReadFromTheTable) {
  store_fingers(7, {});
  switch_user(7);
  Reply r = request_words(FP_REQUEST_GET_AND_SET_AUTH_ID, {0x80000000u});
  EXPECT_EQ(r.word(0), 0x80000000u);
  EXPECT_TRUE(has(r.log(), "TFP_NZ: FP_REQUEST_GET_AND_SET_AUTH_ID"));
  EXPECT_EQ(g_authenticator_id, 0xFFFFFFFF80000000ull);

  // The next saved item records it.
  const Bytes p = fp_server_test::packed_template();
  ASSERT_EQ(save_FeatureItem(7, 2, g_feature_table.cur_max_id, 1, "tessmark", p.data(),
                             uint32_t(p.size())),
            int32_t(p.size()));
  const std::string t = file("tessmark/7/tfp_feature_table");
  ASSERT_EQ(t.size(), FEATURE_TABLE_SIZE);
  const uint8_t want[8] = {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(t.data() + 24 + 2 * 160 + 16, want, 8), 0);

  // Reading (0) takes the first item with an id, sign-extended again.
  g_authenticator_id = 5;
  r = request_words(FP_REQUEST_GET_AND_SET_AUTH_ID, {0});
  EXPECT_EQ(r.word(0), 0x80000000u);
  EXPECT_EQ(g_authenticator_id, 0xFFFFFFFF80000000ull);

  // Another id given: kept as given.
  r = request_words(FP_REQUEST_GET_AND_SET_AUTH_ID, {0x1234});
  EXPECT_EQ(r.word(0), 0x1234u);
  EXPECT_EQ(g_authenticator_id, 0x1234u);

  // A table without ids answers 0 and keeps the current id.
  switch_user(9);
  r = request_words(FP_REQUEST_GET_AND_SET_AUTH_ID, {0});
  EXPECT_EQ(r.word(0), 0u);
  EXPECT_EQ(g_authenticator_id, 0x1234u);
}

TEST_F(Dispatch, AuthTokenTemplateIsKeptAsGiven) {
  Bytes t(69);
  for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i + 1);
  Bytes args = t;
  args.resize(128, 0xEE);  // bytes past the token are not read
  const Reply r = request(FP_REQUEST_SET_AUTH_TOKEN, args);
  EXPECT_TRUE(zero(r, 0, 1024));
  EXPECT_TRUE(has(r.log(), "TFP_NZ: FP_REQUEST_SET_AUTH_TOKEN"));
  EXPECT_EQ(g_hw_auth_token.version, 0x01);
  EXPECT_EQ(g_hw_auth_token.challenge, 0x0908070605040302ull);
  EXPECT_EQ(g_hw_auth_token.user_id, 0x11100F0E0D0C0B0Aull);
  EXPECT_EQ(g_hw_auth_token.authenticator_id, 0x1918171615141312ull);
  EXPECT_EQ(g_hw_auth_token.authenticator_type, 0x1D1C1B1Au);
  EXPECT_EQ(g_hw_auth_token.timestamp, 0x2524232221201F1Eull);
  EXPECT_EQ(g_hw_auth_token.hmac[0], 0x26);
  EXPECT_EQ(g_hw_auth_token.hmac[31], 0x45);
}

TEST_F(Dispatch, ChipIdProbesTheSensor) {
  struct {
    uint16_t id;
    const char* line;
  } cases[] = {{0x96, "TFP_NZ: FP_REQUEST_GET_CHIP_ID, chipId [0x96]"},
               {0x98, "TFP_NZ: FP_REQUEST_GET_CHIP_ID, chipId [0x98]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    sensorhost::Chip96Config cfg;
    cfg.id = uint8_t(c.id);
    auto chip = std::make_shared<sensorhost::Chip96>(c.id, sensorhost::Scene{}, cfg);
    sensorhost::attach(chip);
    tessmark_sensor_reset();
    const Reply r = request(FP_REQUEST_GET_CHIP_ID);
    EXPECT_EQ(r.word(0), c.id);
    EXPECT_TRUE(has(r.log(), c.line)) << r.log();
    EXPECT_TRUE(zero(r, 4, 1024));
    sensorhost::attach(nullptr);
  }
}

}  // namespace
