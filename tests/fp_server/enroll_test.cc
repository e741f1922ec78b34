// Enrolment commands of the second TA on the scripted algorithm: the steps
// and their statuses, the store and the cancel, the choice of the 8-bit
// image and the image dumps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using fp_script_test::ScriptedTa;
using quillon_script::calls;
using quillon_script::script;

class Enrol : public ScriptedTa {};

// The mapping of registerImage's answers to the reply, with the quality
// border 29/30 and the "not a finger" mark while more than 9 steps remain.
TEST_F(Enrol, StepResultsMapToStatuses) {
  struct Case {
    GR_UNUSUAL_U result;
    uint32_t quality;
    int32_t remaining_before;
    int32_t status;
    int32_t remaining_after;
  };
  const Case cases[] = {
      {GR_SUCCESS, 60, 10, REGISTER_NORMAL, 9},
      {GR_SUCCESS, 60, 0, REGISTER_NORMAL, -1},
      {GR_LOW_QUALITY, 29, 10, REGISTER_DIRTY_IMAGE, 10},
      {GR_LOW_QUALITY, 30, 10, REGISTER_NOT_FINGER_IMAGE, 10},
      {GR_LOW_QUALITY, 30, 9, REGISTER_LOW_COVER, 9},
      {GR_LOW_COVER, 60, 10, REGISTER_NOT_FINGER_IMAGE, 10},
      {GR_LOW_COVER, 60, 9, REGISTER_LOW_COVER, 9},
      {GR_HIGH_OVERLAY, 60, 10, REGISTER_DUPLICATE_AERA, 10},
      {GR_ALREADY_REG, 60, 9, REGISTER_STATUS_MAX, 9},
      {GR_BAD_PARAM, 60, 9, REGISTER_STATUS_MAX, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result << " quality " << c.quality
                                    << " remaining " << c.remaining_before);
    tfp_end_register_session();
    ASSERT_EQ(step().status, REGISTER_NORMAL);  // opens the session
    gUsedRegNum = c.remaining_before;
    script().steps.push_back({c.result, c.quality});
    clear_log();
    const Step s = step();
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.result, int32_t(c.result));
    EXPECT_EQ(gUsedRegNum, c.remaining_after);
    EXPECT_EQ(s.percent, c.remaining_after < 0 ? 0 : c.remaining_after);
    EXPECT_EQ(log_text().find("low quality") != std::string::npos, c.result == GR_LOW_QUALITY);
    EXPECT_NE(log_text().find("TFP_NZ: FP_REQUEST_REGIDTER remains[" + std::to_string(s.percent) +
                              "]"),
              std::string::npos);
  }
}

// Thirteen accepted images take percent from 13 to 0 in one session; a
// fourteenth is still taken and answers 0.
TEST_F(Enrol, ThirteenStepsCountDownAndAFourteenthAnswersZero) {
  const int32_t next_id = g_feature_table.cur_max_id;
  std::vector<int32_t> percents;
  for (int i = 0; i < 14; ++i) {
    const Step s = step();
    EXPECT_EQ(s.status, REGISTER_NORMAL);
    EXPECT_EQ(s.fingerid, next_id);
    percents.push_back(s.percent);
  }
  EXPECT_EQ(percents, (std::vector<int32_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0}));
  EXPECT_EQ(gUsedRegNum, -1);
  EXPECT_EQ(calls().begin_register, 1);
  EXPECT_EQ(calls().register_image, 14);
}

// The session opens with the counters at zero and logs no address.
TEST_F(Enrol, OpeningTheSessionLogsNoAddress) {
  step();
  ASSERT_NE(gRegisterSession, nullptr);
  EXPECT_NE(log_text().find("TFP_NZ: ( 0x0 ,0/20),progress = 0"), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("TFP_NZ: current regtimes[13], max regtimes[20]"), std::string::npos);
  EXPECT_EQ(gRegisterSession->nUsedNum, 1);  // the scripted step counted one
}

// A finger that is enrolled already costs no step.
TEST_F(Enrol, DuplicateFingerCostsNoStep) {
  enrol(7, 1);
  ASSERT_EQ(step().percent, 12);
  script().duplicates.push_back({.score = 40, .tag = 7});
  const int before = calls().register_image;
  clear_log();
  const Step dup = step();
  EXPECT_EQ(dup.status, REGISTER_DUPLICATE_FINGER);
  EXPECT_EQ(dup.result, 1);
  EXPECT_EQ(dup.percent, 12);
  EXPECT_EQ(calls().register_image, before);
  EXPECT_NE(log_text().find("[FP_REQUEST_REGIDTER] Registered finger again!"), std::string::npos);
  EXPECT_EQ(step().percent, 11);
}

// The 8-bit image handed to the algorithm: sito_col_Bmp up to 10 full-touch
// frames, dataBmp above, sito_row_Bmp whenever a cross strip was handled.
TEST_F(Enrol, ImageChoiceFollowsTheCalibrationRecord) {
  struct Case {
    uint32_t frames;
    int32_t cross;
    uint8_t pixel;
  };
  for (const Case c : {Case{0, 0, 2}, Case{10, 0, 2}, Case{11, 0, 1}, Case{0, 1, 3},
                       Case{30, 1, 3}}) {
    SCOPED_TRACE(testing::Message() << "frameNum1 " << c.frames << " flag " << c.cross);
    gBgImg.caliPara.frameNum1 = c.frames;
    gBgImg.caliPara.nisHandleCrossStripFlag = c.cross;
    step();
    EXPECT_EQ(calls().first_pixel, c.pixel);
    EXPECT_EQ(calls().register_diff, gBgImg.caliPara.diffBmp);
    EXPECT_EQ(calls().register_not_mes_frames, 0);
    EXPECT_EQ(calls().register_overlap, 80);
  }
}

// Refusals: no table, no free slot, store twice, cancel without a session.
TEST_F(Enrol, BadInputGetsTheAnswersOfItsCase) {
  // No loadable table: status 6 and no session.
  tfp_feature_table_reset();
  tfp_template_store_reset();
  teehost::set_storage_root(root + "/missing/none");
  teehost::StorageFaults f;
  f.fail_open = 1000;
  teehost::set_storage_faults(f);
  Step s = step();
  EXPECT_EQ(s.status, REGISTER_INSUFFICIENT);
  EXPECT_EQ(s.percent, 13);
  EXPECT_EQ(gRegisterSession, nullptr);
  EXPECT_EQ(calls().begin_register, 0);
  teehost::storage_reset();
  teehost::set_storage_root(root);
  tfp_data_init(0);
  ASSERT_EQ(gLoadFeatureSuccess, 0);

  // No free slot: the (negative) index and zeros.
  for (auto& r : gFpRegisterRecords) r.status = FPALGO_FEATURE_USED;
  clear_log();
  s = step();
  EXPECT_LE(s.fingerid, 0);
  EXPECT_EQ(s.percent, 0);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.result, 0);
  EXPECT_NE(log_text().find("no space for register"), std::string::npos);
  EXPECT_EQ(gRegisterSession, nullptr);
  for (auto& r : gFpRegisterRecords) r.status = FPALGO_FEATURE_EMPTY;

  // Cancel without a session: zeros, nothing changes.
  const rsp_cmd c = run(tfp_cmd_cancel_regidter);
  for (int i = 0; i < int(TFP_RSP_BYTES); ++i) ASSERT_EQ(c.data[i], 0) << i;
  EXPECT_EQ(calls().end_register, 0);

  // Store twice: the second finds nothing to store and answers 0.
  const int32_t slot = enrol(3, 0x55);
  const std::vector<int32_t> order(gIndexList, gIndexList + TFP_INDEX_LIST_SIZE);
  EXPECT_EQ(order[0], slot);
  clear_log();
  EXPECT_EQ(save(0x55), 0);
  EXPECT_EQ(std::vector<int32_t>(gIndexList, gIndexList + TFP_INDEX_LIST_SIZE), order);
  EXPECT_NE(log_text().find("Save Template succuss! ret = 0"), std::string::npos);
  EXPECT_EQ(getRegisterFingerNum(), 1);
}

// A cancel ends the session; the reserved slot goes to the next enrolment.
TEST_F(Enrol, CancelEndsTheSessionAndKeepsTheSlot) {
  step();
  step();
  const int32_t id = step().fingerid;
  const rsp_cmd c = run(tfp_cmd_cancel_regidter);
  EXPECT_EQ(word(c, 0), 0);
  EXPECT_EQ(gRegisterSession, nullptr);
  EXPECT_EQ(gUsedRegNum, 13);
  EXPECT_EQ(calls().end_register, 1);
  const Step again = step();
  EXPECT_EQ(again.fingerid, id);
  EXPECT_EQ(again.percent, 12);
  EXPECT_EQ(calls().begin_register, 2);
}

// A store answers the new feature id and puts the slot first; the finger
// comes back from its files with its secure user id.
TEST_F(Enrol, StoreAnswersTheFeatureIdAndPutsTheSlotFirst) {
  const int32_t first = enrol(1, 0x1111);
  script().next_tag = 2;
  for (int i = 0; i < 13; ++i) step();
  const int32_t id = g_feature_table.cur_max_id;
  clear_log();
  const int32_t fid = save(0x1122334455667788ull);
  EXPECT_EQ(fid, id);
  const int32_t slot = get_FeatureIndexByID(fid) + 1;
  EXPECT_NE(slot, first);
  EXPECT_EQ(gIndexList[0], slot);
  EXPECT_EQ(gIndexList[1], first);
  EXPECT_NE(log_text().find("TFP_NZ: FP_REQUEST_SAVEREGISTER secure_user_id[1234605616436508552]"),
            std::string::npos);
  EXPECT_NE(log_text().find("Save Template succuss! ret = " + std::to_string(fid)),
            std::string::npos);
  EXPECT_EQ(gRegisterSession, nullptr);

  tfp_template_store_reset();
  tfp_data_init(0);
  ASSERT_EQ(gFpRegisterRecords[slot - 1].status, FPALGO_FEATURE_USED);
  EXPECT_EQ(gFpRegisterRecords[slot - 1].secure_user_id, 0x1122334455667788ull);
  EXPECT_EQ(quillon_script::tag_of(gFpRegisterRecords[slot - 1].pTemplate), 2);
}

// Failed stores answer their code in word 0: the item file not written
// (-131, the finger stays usable and first), a reserved slot without a
// session (-130).
TEST_F(Enrol, FailedStoresAnswerTheirCode) {
  for (int i = 0; i < 13; ++i) step();
  teehost::StorageFaults f;
  f.fail_write = 100;
  teehost::set_storage_faults(f);
  clear_log();
  EXPECT_EQ(save(9), -131);
  teehost::storage_reset();
  // The finger stays usable in memory until the next reload.
  int32_t slot = 0;
  for (int i = TFP_SLOTS; i >= 1; --i)
    if (gFpRegisterRecords[i - 1].status == FPALGO_FEATURE_USED) slot = i;
  EXPECT_NE(log_text().find("Write File Error, index[" + std::to_string(slot) + "]"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("Save Template failed! -131"), std::string::npos);
  EXPECT_GE(slot, 1);
  EXPECT_EQ(gIndexList[0], slot);

  tfp_end_register_session();
  gFpRegisterRecords[4].status = FPALGO_FEATURE_REG_RESERVED;
  for (int i = 0; i < 4; ++i)
    if (gFpRegisterRecords[i].status == FPALGO_FEATURE_REG_RESERVED)
      gFpRegisterRecords[i].status = FPALGO_FEATURE_EMPTY;
  clear_log();
  EXPECT_EQ(save(9), -130);
  EXPECT_NE(log_text().find("Save Template failed! -130"), std::string::npos);
}

// A cross strip whose re-read cannot configure the gain: the kept frame
// comes back, and the step ends with status 6 without enrolling.
TEST_F(Enrol, FailedReReadRestoresTheFrameAndEnrolsNothing) {
  for (size_t i = 0; i < TFP_IMAGE_BUFFER_BYTES; ++i) gImageBuffer[i] = uint8_t(i * 7);
  const std::vector<uint8_t> frame(gImageBuffer, gImageBuffer + TFP_IMAGE_BUFFER_BYTES);
  ASSERT_EQ(step().percent, 12);
  script().cross_strip.push_back(GR_FAILED);
  const int before = calls().register_image;
  const int pre = calls().preprocess;
  clear_log();
  const Step s = step();
  EXPECT_EQ(s.status, REGISTER_INSUFFICIENT);
  EXPECT_EQ(s.percent, 12);
  EXPECT_EQ(calls().register_image, before);
  EXPECT_EQ(calls().preprocess, pre);
  EXPECT_EQ(std::vector<uint8_t>(gImageBuffer, gImageBuffer + TFP_IMAGE_BUFFER_BYTES), frame);
  EXPECT_NE(log_text().find("tfp_devCheckFinger configAGC: failed("), std::string::npos)
      << log_text();
  EXPECT_EQ(step().percent, 11);
}

// Image dumps: only in a factory build with image saving on.
TEST_F(Enrol, DumpsOnlyInTheFactoryBuild) {
  IS_NEED_SAVE_IMG = 1;
  script().cross_strip.push_back(GR_FAILED);
  // No chip: the re-read fails at once; the next step is a clean one.
  step();
  step();
  IS_NEED_SAVE_IMG = 0;
  namespace fs = std::filesystem;
  const std::string t = root + "/tessmark/";
#if defined(FP_FACTORY)
  EXPECT_TRUE(fs::exists(t + "Reg_PreCrossStrip/Reg_PreCrossStrip-001.bmp"));
  EXPECT_TRUE(fs::exists(t + "Reg_isNoise/Reg_isNoise-001.bmp"));
  EXPECT_TRUE(fs::exists(t + "Reg_CrossStrip/Reg_CrossStrip-002.bmp"));
  EXPECT_TRUE(fs::exists(t + "Reg_PreCrossStrip/Reg_PreCrossStrip-003.bmp"));
  EXPECT_TRUE(fs::exists(t + "Reg_CrossStrip/Reg_CrossStrip-004.bmp"));
  EXPECT_TRUE(fs::exists(t + "reg/preprocessed/Register-005.bmp"));
  EXPECT_EQ(gRegisterCount, 5u);
#else
  EXPECT_FALSE(fs::exists(t + "Reg_PreCrossStrip"));
  EXPECT_FALSE(fs::exists(t + "reg"));
  EXPECT_EQ(gRegisterCount, 0u);
#endif
}

}  // namespace
