// The command dispatcher, INITIALIZE_TA with its reply layout and teardown,
// and the device commands, against the tests' chip family's call list.
#include <set>

#include "commands_fixture.h"
#include "sensorhost/codec.h"
#include "vx_image.h"

namespace {

constexpr uint8_t kCanary = 0xA5;

// Codes that no handler serves in this build.
std::set<uint32_t> unserved() {
  std::set<uint32_t> s = {0x100e, 0x2002, 0x2003, 0x2005, 0x2012, 0x7FFF};
#if !FP_FACTORY
  for (uint32_t c : {0x100bu, 0x100cu, 0x1010u, 0x1012u}) s.insert(c);
#endif
  return s;
}

std::vector<uint32_t> every_code() {
  std::vector<uint32_t> v;
  for (uint32_t c = 0x1000; c <= 0x1025; ++c) v.push_back(c);
  for (uint32_t c = 0x2000; c <= 0x2009; ++c) v.push_back(c);
  for (uint32_t c : {0x2010u, 0x2011u, 0x2012u, 0x7FFFu}) v.push_back(c);
  return v;
}

using DispatcherTest = CommandsTest;

// Every code reaches its handler or the "Bad protocol" answer; the reply is
// marked, and neither its length nor any byte written passes the room.
TEST_F(DispatcherTest, EveryCodeByRoom) {
  const auto no_handler = unserved();
  for (int32_t room : {0, 3, 95, 400}) {
    for (uint32_t code : every_code()) {
      SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code << std::dec << " room "
                                      << room);
      start();
      ASSERT_EQ(last_result, 0);
      Msg m;
      std::fill(m.buf.begin() + 16, m.buf.end(), kCanary);
      m.set(code, room, room);
      const int r = m.invoke();
      EXPECT_EQ(r == VX_ERROR_PROTOCOL, no_handler.count(code) == 1) << r;
      EXPECT_EQ(m.cmd(), code | 0x80000000u);
      EXPECT_EQ(m.result(), r);
      // The transport's own commands answer in its layout.
      if (code <= VX_CMD_TA_DESTROY_TA) continue;
      EXPECT_GE(m.dlen(), 0);
      EXPECT_LE(m.dlen(), room);
      bool intact = true;
      for (size_t i = 16 + size_t(room); i < m.buf.size(); ++i) intact = intact && m.buf[i] == kCanary;
      EXPECT_TRUE(intact);
    }
  }
}

using InitTest = CommandsTest;

// Rooms of 396 to 398 carry no calibration data; the reply is the version
// block and the device bytes.
TEST_F(InitTest, ReplyLayoutWithoutCalibration) {
  for (int32_t room : {396, 397, 398}) {
    SCOPED_TRACE(room);
    console.clear();
    Msg m = start(kChip, {}, room);
    ASSERT_EQ(last_result, 0);
    EXPECT_TRUE(logged("calibration data is NOT found."));
    ASSERT_EQ(m.dlen(), 396);
    const char* v = reinterpret_cast<const char*>(m.data());
    EXPECT_STREQ(v, "Tarnwick_pay");
    EXPECT_STREQ(v + 96, "v1.4.3.2r2-Apr 29 2019 11:15:26");
    EXPECT_STREQ(v + 288, "CV3601");
    EXPECT_STREQ(v + 320, "0xffff");
    const uint8_t* dev = m.data() + 352;
    EXPECT_EQ(dev[0] | dev[1] << 8, kChip);
    EXPECT_EQ(dev[14], 24);
    EXPECT_EQ(dev[15], 16);
    EXPECT_EQ(dev[39], 1);  // screen on
    EXPECT_TRUE(g_context.initialized);
  }
}

// A room below the fixed parts gets what fits: nothing under 352 bytes, the
// version block alone under 396.
TEST_F(InitTest, SmallRoomsGetWhatFits) {
  struct Case {
    int32_t room, dlen;
    const char* line;
  } cases[] = {{2, 0, "no space for sync the version info."},
               {351, 0, "no space for sync the version info."},
               {352, 352, "no space for sync the device info."},
               {395, 352, "no space for sync the device info."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    console.clear();
    Msg m = start(kChip, {}, c.room);
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(m.dlen(), c.dlen);
    EXPECT_TRUE(logged(c.line));
  }
  EXPECT_EQ(initialize(kChip, {}, 1).result(), VX_ERROR_INVALID);
}

// Calibration data behind the id is parsed and its transport appended.
TEST_F(InitTest, CalibrationTransportIsAppended) {
  const Bytes t = transport_bytes(24, 16, 3.0f, 0.5f);
  ASSERT_EQ(t.size(), 448u);
  Msg m = start(kChip, t);
  ASSERT_EQ(last_result, 0);
  EXPECT_TRUE(logged("calibration data is found."));
  ASSERT_EQ(m.dlen(), int32_t(396 + t.size()));
  EXPECT_EQ(Bytes(m.data() + 396, m.data() + 396 + t.size()), t);
  ASSERT_NE(g_context.calibration_data, nullptr);

  // Data that does not parse switches calibration off and shows at most
  // the bytes given.
  Bytes bad(20, 0x11);
  console.clear();
  m = initialize(kChip, bad);
  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(m.dlen(), 396);
  EXPECT_EQ(g_context.calibration_data, nullptr);
  EXPECT_TRUE(logged("calibration feature is disabled."));
  EXPECT_TRUE(logged("0010  11 11 11 11 "));
  EXPECT_FALSE(logged("0018  "));
}

// 0x5701 data is descrambled; data that then reads 5A F0 has every word
// byte-swapped before it is parsed.
TEST_F(InitTest, Chip5701DescramblesAndSwaps) {
  const Bytes t = transport_bytes(24, 16, 2.0f, 1.0f);
  Bytes sent = t;
  for (size_t i = 0; i + 1 < sent.size(); i += 2) std::swap(sent[i], sent[i + 1]);
  ASSERT_EQ(sent[0], 0x5A);
  ASSERT_EQ(sent[1], 0xF0);
  sensorhost::scramble(sent.data(), sent.size(), 0x5701);
  Msg m = start(0x5701, sent);
  ASSERT_EQ(last_result, 0);
  ASSERT_EQ(m.dlen(), int32_t(396 + t.size()));
  EXPECT_EQ(Bytes(m.data() + 396, m.data() + 396 + t.size()), t);
}

// The bad-point check runs at start-up except on the 577x family.
TEST_F(InitTest, BadpointCheckExceptOn577x) {
  struct Case {
    uint16_t chip;
    int word;
    bool checked;
    uint32_t ok;
  } cases[] = {{0x5702, 0x040C, true, 1}, {0x5702, 0x040D, true, 0}, {0x5771, 0x0FFF, false, 1},
               {0x5733, 0x0FFF, false, 1}, {0x5781, 0x0FFF, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    test_chip::reset();
    test_chip::state().with_badpoint = true;
    test_chip::state().badpoint_word = c.word;
    g_sensor_is_ok = 1;
    start(c.chip);
    ASSERT_EQ(last_result, 0);
    const bool ran = std::count(calls().begin(), calls().end(), "badpoint null 0") == 1;
    EXPECT_EQ(ran, c.checked);
    EXPECT_EQ(g_sensor_is_ok, c.ok);
  }
}

// A second INITIALIZE_TA tears down first and gives the same reply.
TEST_F(InitTest, TwiceTearsDownFirst) {
  Msg a = start();
  ASSERT_EQ(last_result, 0);
  const Bytes first(a.data(), a.data() + a.dlen());
  console.clear();
  calls().clear();
  Msg b = initialize(kChip);
  ASSERT_EQ(last_result, 0);
  EXPECT_EQ(Bytes(b.data(), b.data() + b.dlen()), first);
  const size_t lost = console.find("Enter lost power mode...");
  const size_t probe = console.find("auto probing device...");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_LT(lost, probe);
  // The teardown put the chip to rest before the new bind.
  ASSERT_GE(calls().size(), 3u);
  EXPECT_EQ(calls()[0], "mode 8");
  EXPECT_EQ(calls()[1], "mode 0");
}

// An allocation failure at each record gives -100 with nothing half made;
// handlers that need the records refuse until an INITIALIZE_TA succeeds.
TEST_F(InitTest, AllocationFailureAtEachRecord) {
  // Sizes of the records of a 24 x 16 chip with 2 frames and 10 frames of
  // 8 x 8 navigation.
  const size_t raw = (2 * 24 * 16 + 9) * 2, nav = 8 * 8 * 10 + 4, image = 24 * 16 + 6,
               tbuf = 0xAF020;
  for (size_t size : {raw, nav, image, tbuf}) {
    SCOPED_TRACE(size);
    teehost::set_malloc_failure([size](size_t n) { return n == size; });
    start();
    teehost::set_malloc_failure(nullptr);
    EXPECT_EQ(last_result, VX_ERROR_NULL_POINTER);
    EXPECT_FALSE(g_context.initialized);
    EXPECT_EQ(g_context.sensor_data, nullptr);
    EXPECT_EQ(g_context.nav_data, nullptr);
    EXPECT_EQ(g_context.image, nullptr);
    EXPECT_EQ(g_context.template_buf, nullptr);
    EXPECT_EQ(send(VX_CMD_TA_ENROLL, Bytes(8)).result(), VX_ERROR_NULL_POINTER);
    EXPECT_EQ(send(VX_CMD_TA_SAVE_TEMPLATE).result(), VX_ERROR_NULL_POINTER);
    EXPECT_EQ(g_context.work_mode, 0u);
    // The next one tears down what the failed one left and succeeds.
    initialize(kChip);
    EXPECT_EQ(last_result, 0);
    EXPECT_TRUE(g_context.initialized);
    EXPECT_NE(g_context.template_buf, nullptr);
  }
}

// DESTROY_TA takes everything down (twice is harmless); CREATE_TA then does
// nothing and INITIALIZE_TA builds it all again.
TEST_F(InitTest, DestroyCreateInitializeRebuilds) {
  start();
  ASSERT_EQ(last_result, 0);
  send(VX_CMD_TA_DESTROY_TA);
  EXPECT_EQ(last_result, 0);
  send(VX_CMD_TA_DESTROY_TA);
  EXPECT_EQ(last_result, 0);
  EXPECT_FALSE(g_context.initialized);
  EXPECT_EQ(g_context.gid, 1000u);
  EXPECT_EQ(g_device, nullptr);
  EXPECT_EQ(p_algo, nullptr);
  EXPECT_EQ(g_context.sensor_data, nullptr);
  console.clear();
  send(VX_CMD_TA_CREATE_TA);
  EXPECT_TRUE(logged("TA has already been initialized."));
  Msg m = initialize(kChip);
  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(m.dlen(), 396);
  EXPECT_TRUE(g_context.initialized);
  EXPECT_EQ(g_context.gid, 0u);
  EXPECT_NE(g_context.sensor_data, nullptr);
  EXPECT_NE(p_algo, nullptr);
}

using DeviceCommandsTest = CommandsTest;

TEST_F(DeviceCommandsTest, CheckHealthByState) {
  struct Case {
    uint32_t state;
    int alive;
    std::vector<std::string> calls;
    int result;
  } cases[] = {
      {VX_DEVICE_STAT_WAITING_IMAGE, 0, {"alive", "power 1"}, 0},
      {VX_DEVICE_STAT_WAITING_TOUCH, 0, {"alive", "power 1"}, 0},
      {VX_DEVICE_STAT_WAITING_LEAVE, -105, {"alive"}, -105},
      {VX_DEVICE_STAT_WAITING_NAV, -106, {"alive"}, -106},
      {VX_DEVICE_STAT_IDLE, 0, {"power 2"}, 0},
      {VX_DEVICE_STAT_FINGER_LEFT, 0, {}, 0},
      {VX_DEVICE_STAT_IMAGE_READY, 0, {}, 0},
  };
  test_chip::state().with_check_alive = true;
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    test_chip::state().alive_result = c.alive;
    g_context.device_state = c.state;
    calls().clear();
    EXPECT_EQ(send(VX_CMD_TA_CHECK_HEALTH).result(), c.result);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(DeviceCommandsTest, RecfgByState) {
  struct Case {
    uint32_t state;
    Bytes data;
    std::vector<std::string> calls;
  } cases[] = {
      {VX_DEVICE_STAT_WAITING_IMAGE, {}, {"reset", "refresh", "mode 1"}},
      {VX_DEVICE_STAT_WAITING_TOUCH, {1}, {"reset", "refresh", "mode 2"}},
      {VX_DEVICE_STAT_WAITING_LEAVE, {0}, {"reset", "mode 3"}},
      {VX_DEVICE_STAT_WAITING_NAV, {}, {"reset", "refresh", "mode 7"}},
      {VX_DEVICE_STAT_FINGER_TOUCHED, {}, {"reset", "refresh", "mode 0"}},
  };
  test_chip::state().with_reflesh_base = true;
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    g_context.device_state = c.state;
    calls().clear();
    test_chip::state().mode_result = 0;
    Msg m = send(VX_CMD_TA_RECFG, c.data);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(m.dlen(), int32_t(c.data.size()));
    EXPECT_EQ(calls(), c.calls);
  }
  // The result is the mode call's.
  test_chip::state().mode_result = -107;
  EXPECT_EQ(send(VX_CMD_TA_RECFG).result(), -107);
}

TEST_F(DeviceCommandsTest, ScreenStateWithAndWithoutFollow) {
  struct Case {
    uint8_t follow, on_only, screen;
    bool finger;
    std::vector<std::string> calls;
    uint32_t state;
  } cases[] = {
      // Following the screen, a group with fingers is armed again.
      {1, 0, 1, true, {"mode 8", "mode 1"}, VX_DEVICE_STAT_WAITING_IMAGE},
      // Screen off, following: the sensor rests.
      {1, 0, 0, true, {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE},
      {1, 0, 1, false, {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE},
      // Not following: only an empty group with key mode bound to the
      // screen rests.
      {0, 1, 1, false, {"mode 8", "mode 0", "power 2"}, VX_DEVICE_STAT_IDLE},
      {0, 0, 1, false, {}, VX_DEVICE_STAT_FINGER_LEFT},
      {0, 1, 1, true, {}, VX_DEVICE_STAT_FINGER_LEFT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.follow) << int(c.on_only) << int(c.screen) << c.finger);
    cfg[cfgoff::kScreenFollow] = c.follow;
    cfg[cfgoff::kKeyScreenOnOnly] = c.on_only;
    start();
    if (c.finger) put_finger(0, 77);
    g_context.device_state = VX_DEVICE_STAT_FINGER_LEFT;
    g_context.work_mode = 0;
    calls().clear();
    Msg m = send(VX_CMD_TA_SYNC_SCREEN_STA, {c.screen}, 96);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(m.dlen(), 96);
    EXPECT_EQ(vx_rd_le32(m.data()), 8u);
    EXPECT_EQ(vx_rd_le32(m.data() + 4), c.finger ? 1u : 0u);
    EXPECT_EQ(g_device->screen_on, c.screen);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(g_context.device_state, c.state);
  }
  // During an enrolment only the screen state is taken.
  g_context.work_mode = VX_WORK_MODE_ENROLL;
  calls().clear();
  send(VX_CMD_TA_SYNC_SCREEN_STA, {0}, 96);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(logged("screen off,but now enroll"));
  // Without its byte the request is refused and nothing changes.
  EXPECT_EQ(send(VX_CMD_TA_SYNC_SCREEN_STA, {}, 0).result(), VX_ERROR_INVALID);
  EXPECT_EQ(send(VX_CMD_TA_SYNC_CHARGING_STA, {}, 0).result(), VX_ERROR_INVALID);
  EXPECT_EQ(send(VX_CMD_TA_SYNC_CHARGING_STA, {3}).result(), 0);
  EXPECT_EQ(g_device->charging, 1);
}

TEST_F(DeviceCommandsTest, SmallCommands) {
  start();
  // TOUCH_INFO without the slot answers 0 with the request's data.
  Msg m = send(VX_CMD_TA_TOUCH_INFO, {9, 8, 7});
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 3);
  EXPECT_EQ(m.data()[0], 9);
  EXPECT_EQ(m.data()[2], 7);
  // GET_DEVICE_STATE, GOTO_IDLE.
  g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  m = send(VX_CMD_TA_GET_DEVICE_STATE, {}, 4);
  EXPECT_EQ(m.dlen(), 2);
  EXPECT_EQ(m.data()[0], VX_DEVICE_STAT_WAITING_TOUCH);
  calls().clear();
  m = send(VX_CMD_TA_GOTO_IDLE, {}, 8);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 8", "mode 0"}));
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_IDLE));
  // GET_FINGER_STATUS needs room for its word.
  EXPECT_EQ(send(VX_CMD_TA_GET_FINGER_STATUS, {}, 3).result(), VX_ERROR_INVALID);
  // SOFT_RST, CFG_INT_MODE without the slot.
  calls().clear();
  EXPECT_EQ(send(VX_CMD_TA_SOFT_RST).result(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"reset"}));
  EXPECT_EQ(send(VX_CMD_TA_CFG_INT_MODE).result(), 0);
}

TEST_F(DeviceCommandsTest, OptionalSlots) {
  auto& s = test_chip::state();
  s.with_touch_info = true;
  s.touch_base = 0x1234;
  s.touch_sum = 0x0056;
  s.with_finger_status = true;
  s.finger_status = 2;
  s.with_recfg_int_mode = true;
  s.recfg_result = -5;
  start();
  Msg m = send(VX_CMD_TA_TOUCH_INFO, {}, 4);
  EXPECT_EQ(m.dlen(), 2);
  EXPECT_EQ(m.data()[0], 0x34);
  EXPECT_EQ(m.data()[1], 0x56);
  m = send(VX_CMD_TA_GET_FINGER_STATUS, {}, 4);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 4);
  EXPECT_EQ(vx_rd_le32(m.data()), 2u);
  EXPECT_EQ(send(VX_CMD_TA_CFG_INT_MODE).result(), -5);
  EXPECT_NE(std::find(calls().begin(), calls().end(), "finger 1"), calls().end());
}

TEST_F(DeviceCommandsTest, SpiSpeed) {
  start();
  Msg m = send(VX_CMD_TA_SPI_GET_SPEED, {}, 4);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 4);
  EXPECT_EQ(vx_rd_le32(m.data()), 1000000u);
  Bytes hz(4);
  vx_wr_le32(hz.data(), 4000000);
  m = send(VX_CMD_TA_SPI_SET_SPEED, hz);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 0);
  EXPECT_EQ(vx_rd_le32(send(VX_CMD_TA_SPI_GET_SPEED, {}, 4).data()), 4000000u);
  EXPECT_EQ(send(VX_CMD_TA_SPI_SET_SPEED, {1, 2, 3}).result(), VX_ERROR_INVALID);
  EXPECT_EQ(g_spi_speed, 4000000u);
}

#if FP_FACTORY
// Raw bus access end to end on a device that answers each byte plus one.
TEST_F(DeviceCommandsTest, SpiReadAndWriteOnLoopback) {
  start();
  std::vector<Bytes> seen;
  teehost::spi_attach([&](const uint8_t* out, uint8_t* in, size_t n) {
    seen.emplace_back(out, out + n);
    for (size_t i = 0; i < n; ++i) in[i] = uint8_t(out[i] + 1);
  });
  Bytes req(8 + 3 + 5, 0);
  vx_wr_le32(req.data(), 3);
  vx_wr_le32(req.data() + 4, 5);
  req[8] = 0x10;
  req[9] = 0x20;
  req[10] = 0x30;
  Msg m = send(VX_CMD_TA_SPI_READ_DATA, req);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), int32_t(req.size()));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 8u);
  EXPECT_EQ(Bytes(seen[0].begin(), seen[0].begin() + 3), (Bytes{0x10, 0x20, 0x30}));
  // Every byte clocked in lands from the start of the receive area.
  EXPECT_EQ(m.data()[8], 0x11);
  EXPECT_EQ(m.data()[10], 0x31);
  // Lengths beyond the data are refused without a transfer.
  vx_wr_le32(req.data() + 4, 6);
  EXPECT_EQ(send(VX_CMD_TA_SPI_READ_DATA, req).result(), VX_ERROR_INVALID);
  vx_wr_le32(req.data(), uint32_t(-1));
  EXPECT_EQ(send(VX_CMD_TA_SPI_READ_DATA, req).result(), VX_ERROR_INVALID);
  Bytes w = {2, 0, 0, 0, 0xAB, 0xCD};
  m = send(VX_CMD_TA_SPI_WRITE_DATA, w);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Bytes{0xAB, 0xCD}));
  w[0] = 3;
  EXPECT_EQ(send(VX_CMD_TA_SPI_WRITE_DATA, w).result(), VX_ERROR_INVALID);
  EXPECT_EQ(seen.size(), 2u);
  teehost::spi_attach({});
}
#endif

}  // namespace
