// Template group, enrolment and authentication set-up, and the work after
// an authentication, through the TA's export.
#include <deque>
#include <fstream>

#include "commands_fixture.h"
#include "fp_engine.h"
#include "vx_pay.h"

// The TA draws its finger ids from the C library's generator; this test
// program scripts it.  Draws past the script come from a fixed generator.
namespace {
std::deque<uint32_t> g_draws;
uint32_t g_lcg = 12345;
}  // namespace
extern "C" int rand(void) {
  if (!g_draws.empty()) {
    const uint32_t v = g_draws.front();
    g_draws.pop_front();
    return int(v);
  }
  g_lcg = g_lcg * 1103515245u + 12345u;
  return int((g_lcg >> 1) & 0x7FFFFFFF);
}
extern "C" void srand(unsigned) {}

namespace {

using SetupTest = CommandsTest;

TEST_F(SetupTest, SampleCount) {
  struct Case {
    int32_t count, max;
    uint8_t cols, rows;
    int8_t self_calibrate;
    int32_t samples;
  } cases[] = {
      {0, 15, 88, 88, 0, 12},   // 100,352 / 88 / 88
      {0, 15, 112, 88, 0, 10},
      {0, 15, 112, 88, 1, 12},  // raised for a self-calibrating sensor
      {20, 15, 24, 16, 0, 15},  // capped
      {7, 15, 24, 16, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " " << int(c.cols) << "x" << int(c.rows) << " "
                                    << int(c.self_calibrate));
    test_chip::reset();
    test_chip::state().cols = c.cols;
    test_chip::state().rows = c.rows;
    test_chip::state().self_calibrate = c.self_calibrate;
    vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, uint32_t(c.count));
    vx_wr_le32(cfg.data() + cfgoff::kEnrollMax, uint32_t(c.max));
    start();
    ASSERT_EQ(last_result, 0);
    g_device->agc_state = 2;
    calls().clear();
    Msg m = send(VX_CMD_TA_ENROLL, {}, 8);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(g_context.enroll_remaining, c.samples);
    EXPECT_EQ(g_force_enroll_cnt, c.samples);
    EXPECT_EQ(g_force_enroll_rat, 0);
    EXPECT_EQ(g_device->agc_state, 0);
    EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_IMAGE));
    EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_ENROLL));
    EXPECT_EQ(g_context.ktable_dirty, 1);
    // An idle chip is not asked to exit first.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mode 1"}));
    ASSERT_EQ(m.dlen(), 8);
    EXPECT_EQ(vx_rd_le32(m.data()), g_context.fid);
    EXPECT_EQ(vx_rd_le32(m.data() + 4), 0u);
  }
}

// A self-calibrating sensor whose table is still flat takes 12 samples at a
// rate of count / (12 - count).
TEST_F(SetupTest, FlatTableRule) {
  test_chip::state().self_calibrate = 1;
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 8);
  start();
  ASSERT_NE(vx_calibration_data_table(g_context.calibration_data), nullptr);
  send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(g_context.enroll_remaining, 8);
  EXPECT_EQ(g_force_enroll_cnt, 12);
  EXPECT_EQ(g_force_enroll_rat, 2);
  // A table that learned something is left to the count.
  float* k = vx_calibration_data_table(g_context.calibration_data);
  k[5] = 1.25f;
  send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(g_force_enroll_cnt, 8);
  EXPECT_EQ(g_force_enroll_rat, 0);
  // Three samples: 3 / 9 is raised to 1.
  vx_wr_le32(cfg.data() + cfgoff::kEnrollCount, 3);
  send(VX_CMD_TA_SYNC_CONFIG, cfg);
  k[5] = 0.0f;
  send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(g_force_enroll_cnt, 12);
  EXPECT_EQ(g_force_enroll_rat, 1);
}

TEST_F(SetupTest, FidDraws) {
  start();
  put_finger(0, 0x1111);
  put_finger(4, 0x2222);
  g_draws = {0, 0x1111, 0x2222, 0x3333};
  Msg m = send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(vx_rd_le32(m.data()), 0x3333u);
  EXPECT_EQ(vx_rd_le32(m.data() + 4), 2u);
  EXPECT_EQ(g_context.fid, 0x3333u);
  EXPECT_EQ(g_context.empty_slot, 1);
  EXPECT_TRUE(logged("New fid(4369) duplicate! retry..."));
  EXPECT_TRUE(logged("New fid(8738) duplicate! retry..."));

  // Four bad draws: no enrolment is armed.
  send(VX_CMD_TA_CANCEL, {}, 0);
  g_draws = {0x2222, 0, 0x1111, 0};
  m = send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(m.result(), -1);
  EXPECT_TRUE(logged("can't generate a new fid."));
  EXPECT_NE(g_context.work_mode, uint32_t(VX_WORK_MODE_ENROLL));
  g_draws.clear();

  // Too little room is refused before anything moves.
  calls().clear();
  EXPECT_EQ(send(VX_CMD_TA_ENROLL, {}, 7).result(), VX_ERROR_INVALID);
  EXPECT_TRUE(calls().empty());
}

// Every slot taken: the enrolment is armed all the same, its empty slot
// being the slot count.
TEST_F(SetupTest, EnrollWithEverySlotTaken) {
  start();
  for (int i = 0; i < 10; ++i) put_finger(i, uint32_t(100 + i));
  Msg m = send(VX_CMD_TA_ENROLL, {}, 8);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(vx_rd_le32(m.data() + 4), 10u);
  EXPECT_EQ(g_context.empty_slot, 10);
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_ENROLL));
}

// CANCEL of an enrolment that has not finished removes its template and
// files and rests the sensor.
TEST_F(SetupTest, CancelRemovesTheUnfinishedEnrolment) {
  start();
  send(VX_CMD_TA_ENROLL, {}, 8);
  ASSERT_EQ(last_result, 0);
  const uint32_t fid = g_context.fid;
  put_finger(2, fid);
  ASSERT_EQ(algo_create_template(), 0);
  for (const char* name : {"vx_template_0_2.bin", "vx_template_0_2.bin.learn"})
    std::ofstream(root_ / name) << "x";
  calls().clear();
  Msg m = send(VX_CMD_TA_CANCEL, Bytes(96, 0x55), 96);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 96);
  EXPECT_EQ(vx_rd_le32(m.data()), 0u);
  EXPECT_EQ(g_curr_tplt, nullptr);
  EXPECT_EQ(tplt_array[2].fid, 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "vx_template_0_2.bin"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "vx_template_0_2.bin.learn"));
  EXPECT_EQ(g_context.enroll_remaining, 0);
  EXPECT_EQ(g_context.fid, 0u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 8", "mode 8", "mode 0", "power 2"}));
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));
  // Another room keeps the request's first word.
  m = send(VX_CMD_TA_CANCEL, Bytes(8, 0x55), 8);
  EXPECT_EQ(vx_rd_le32(m.data()), 0x55555555u);
}

TEST_F(SetupTest, AuthConfigBranches) {
  struct Case {
    const char* what;
    bool finger;
    uint8_t screen, follow, check_finger, armed;
    uint32_t state_before;
    int mode_result;
    int result;
    std::vector<std::string> calls;
    uint32_t state_after;
    int32_t dlen;  // 96: the event word is written; -1: the request's data stays
  } cases[] = {
      {"no finger", false, 1, 0, 0, 0, VX_DEVICE_STAT_FINGER_LEFT, 0, -401,
       {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE, 96},
      {"no check", true, 1, 0, 0, 0, VX_DEVICE_STAT_WAITING_LEAVE, 0, 0,
       {"mode 8", "mode 1"}, VX_DEVICE_STAT_WAITING_IMAGE, -1},
      {"check, not armed, leaving", true, 1, 0, 1, 0, VX_DEVICE_STAT_WAITING_LEAVE, 0, 0, {},
       VX_DEVICE_STAT_WAITING_LEAVE, -1},
      {"check, not armed", true, 1, 0, 1, 0, VX_DEVICE_STAT_IDLE, 0, 0, {"mode 8", "mode 1"},
       VX_DEVICE_STAT_WAITING_IMAGE, -1},
      {"check, armed", true, 1, 0, 1, 1, VX_DEVICE_STAT_IDLE, 0, 0, {"mode 8", "mode 3"},
       VX_DEVICE_STAT_WAITING_LEAVE, -1},
      {"screen off, following", true, 0, 1, 0, 0, VX_DEVICE_STAT_WAITING_IMAGE, 0, 0,
       {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE, 96},
      {"screen off, following, no finger", false, 0, 1, 0, 0, VX_DEVICE_STAT_WAITING_IMAGE, 0,
       -401, {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE, 96},
      {"no device", true, 1, 0, 0, 0, VX_DEVICE_STAT_IDLE, -107, -107, {"mode 8", "mode 1"},
       VX_DEVICE_STAT_IDLE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfg[cfgoff::kScreenFollow] = c.follow;
    cfg[cfgoff::kCheckFinger] = c.check_finger;
    start();
    if (c.finger) put_finger(1, 42);
    g_device->screen_on = c.screen;
    g_context.auth_armed = c.armed;
    g_context.auth_matched = 1;
    g_context.device_state = c.state_before;
    test_chip::state().mode_result = c.mode_result;
    calls().clear();
    // A room of 96, as a client gives for the event the arming may write.
    Msg m = send(VX_CMD_TA_AUTNENTICATE, Bytes(69, 0x33), 96);
    test_chip::state().mode_result = 0;
    EXPECT_EQ(m.result(), c.result);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(g_context.device_state, c.state_after);
    EXPECT_EQ(g_context.auth_matched, 0);
    EXPECT_EQ(m.dlen(), 96);
    EXPECT_EQ(vx_rd_le32(m.data()), c.dlen == 96 ? 0u : 0x33333333u);
    if (c.result == 0 && c.screen) {
      EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_AUTHENTICATE));
    }
  }
}

// The token is the request's; bytes a shorter request does not carry are
// zero, never an earlier request's.
TEST_F(SetupTest, AuthenticateTakesTheToken) {
  start();
  put_finger(0, 9);
  Bytes token(69);
  for (size_t i = 0; i < token.size(); ++i) token[i] = uint8_t(i + 1);
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, token).result(), 0);
  EXPECT_EQ(Bytes(g_vx_in_auth_token, g_vx_in_auth_token + 69), token);
  ASSERT_EQ(send(VX_CMD_TA_AUTNENTICATE, Bytes(10, 0xEE)).result(), 0);
  Bytes want(69, 0);
  std::fill(want.begin(), want.begin() + 10, 0xEE);
  EXPECT_EQ(Bytes(g_vx_in_auth_token, g_vx_in_auth_token + 69), want);
  // A refused arming leaves the token alone.
  tplt_array[0].fid = 0;
  cv_del_template(tplt_array[0].tplt, 0);
  tplt_array[0].tplt = nullptr;
  EXPECT_EQ(send(VX_CMD_TA_AUTNENTICATE, token).result(), -401);
  EXPECT_EQ(Bytes(g_vx_in_auth_token, g_vx_in_auth_token + 69), want);
}

TEST_F(SetupTest, IdListAndPreEnroll) {
  start();
  put_finger(0, 0x01020304);
  put_finger(3, 0xA0B0C0D0);
  Msg m = send(VX_CMD_TA_GET_ID_LIST, {}, 40);
  EXPECT_EQ(m.result(), 0);
  ASSERT_EQ(m.dlen(), 8);
  EXPECT_EQ(Bytes(m.data(), m.data() + 8), (Bytes{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));

  // PRE_ENROLL counts the fingers and rests the sensor unless told to keep
  // its mode.
  g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  cfg[cfgoff::kKeepMode] = 1;
  send(VX_CMD_TA_SYNC_CONFIG, cfg);
  m = send(VX_CMD_TA_PRE_ENROLL, {}, 4);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 4);
  EXPECT_EQ(vx_rd_le32(m.data()), 2u);
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_TOUCH));
  cfg[cfgoff::kKeepMode] = 0;
  send(VX_CMD_TA_SYNC_CONFIG, cfg);
  send(VX_CMD_TA_PRE_ENROLL, {}, 4);
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));
  EXPECT_EQ(send(VX_CMD_TA_PRE_ENROLL, {}, 3).result(), VX_ERROR_INVALID);
}

TEST_F(SetupTest, GroupSwitch) {
  start();
  put_finger(0, 5);
  console.clear();
  Bytes g0 = {0, 0, 0, 0};
  EXPECT_EQ(send(VX_CMD_TA_SET_ACTIVE_GROUP, g0).result(), 0);
  EXPECT_TRUE(logged("Already in 0 active group. Not need switch."));
  EXPECT_FALSE(logged("unloading fingerprint templates"));
  EXPECT_EQ(tplt_array[0].fid, 5u);
  // Another group unloads the fingers of this one.
  EXPECT_EQ(send(VX_CMD_TA_SET_ACTIVE_GROUP, {3, 0, 0, 0}).result(), 0);
  EXPECT_EQ(g_context.gid, 3u);
  EXPECT_EQ(tplt_array[0].fid, 0u);
  EXPECT_EQ(send(VX_CMD_TA_SET_ACTIVE_GROUP, {3, 0, 0}).result(), VX_ERROR_INVALID);
  EXPECT_EQ(g_context.gid, 3u);
  // The group 1000 keeps the raw record's geometry, which the next group
  // puts back; a pseudo image ends there.
  g_context.sensor_data->cols = 20;
  EXPECT_EQ(send(VX_CMD_TA_SET_ACTIVE_GROUP, {0xE8, 0x03, 0, 0}).result(), 0);
  g_context.sensor_data->cols = 7;
  g_context.pseudo_image = 1;
  EXPECT_EQ(send(VX_CMD_TA_SET_ACTIVE_GROUP, g0).result(), 0);
  EXPECT_EQ(g_context.sensor_data->cols, 20);
  EXPECT_EQ(g_context.pseudo_image, 0);
}

TEST_F(SetupTest, AuthLaterProcess) {
  test_chip::state().with_badpoint = true;
  test_chip::state().badpoint_word = 0x0100;
  start();
  struct Case {
    int32_t count;
    bool checked;
    int32_t after;
  } cases[] = {{4, false, 4}, {5, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    g_aut_cnt = c.count;
    calls().clear();
    Msg m = send(VX_CMD_TA_AUTH_LATER_PROCESS, Bytes(96, 0), 96);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(m.dlen(), 96);
    EXPECT_EQ(g_aut_cnt, c.after);
    const bool ran = std::find(calls().begin(), calls().end(), "badpoint null 0") != calls().end();
    EXPECT_EQ(ran, c.checked);
    EXPECT_EQ(calls().back(), "mode 3");
    EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_LEAVE));
  }
}

// The finger saved is the TA's own last match with its capture's study
// flag; the client's echo of fid and study byte is not taken.
TEST_F(SetupTest, AuthLaterProcessSavesOnlyItsOwnMatch) {
  start();
  put_finger(0, 77);
  Bytes echo(96, 0);
  vx_wr_le32(echo.data() + 4, 77);
  echo[11] = 1;
  // Each save of the slot's template counts in its learning counter.
  const int32_t saves = g_learning_cnt_arr[0];
  pay_finger_id = 0;
  g_auth_study = 1;
  console.clear();
  send(VX_CMD_TA_AUTH_LATER_PROCESS, echo, 96);
  EXPECT_TRUE(logged("auto fid:0, study:0"));
  pay_finger_id = 77;
  g_auth_study = 0;
  send(VX_CMD_TA_AUTH_LATER_PROCESS, echo, 96);
  EXPECT_TRUE(logged("auto fid:77, study:0"));
  EXPECT_EQ(g_learning_cnt_arr[0], saves);
  g_auth_study = 1;
  send(VX_CMD_TA_AUTH_LATER_PROCESS, Bytes(96, 0), 96);
  EXPECT_TRUE(logged("auto fid:77, study:1"));
  EXPECT_EQ(g_learning_cnt_arr[0], saves + 1);
}

TEST_F(SetupTest, EnableKey) {
  start();
  g_context.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
  g_context.work_mode = VX_WORK_MODE_AUTHENTICATE;
  calls().clear();
  EXPECT_EQ(send(VX_CMD_TA_ENABLE_KEY).result(), 0);
  EXPECT_TRUE(calls().empty());
  g_context.work_mode = VX_WORK_MODE_KEY;
  EXPECT_EQ(send(VX_CMD_TA_ENABLE_KEY).result(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 8", "mode 8", "mode 0", "power 2"}));
}

}  // namespace
