// The interrupt state machine: QUREY_IRQ's status event, PROCESS_IRQ over
// states and interrupts, the leave path by work mode, the multi-frame read,
// navigation, key emulation and touch events, on the tests' chip family.
#include "commands_fixture.h"
#include "l4host/clock.h"
#include "vx_irq.h"

namespace {

using IrqTest = CommandsTest;

// Builds the 96-byte event used both as the expected query reply and as the request to process:
// the value 6 in word 0, state in byte 4, interrupt in byte 6, work mode in the word at 8, zeros
// elsewhere.
Bytes status_event(uint32_t state, uint32_t irq, uint32_t work) {
  Bytes e(96, 0);
  vx_wr_le32(e.data(), 6);
  e[4] = uint8_t(state);
  e[6] = uint8_t(irq);
  vx_wr_le32(e.data() + 8, work);
  return e;
}

TEST_F(IrqTest, QueryReportsTheChipsStateAndAResetAsBusy) {
  auto& s = test_chip::state();
  s.with_query_status = true;
  s.query_state = VX_DEVICE_STAT_FINGER_TOUCHED;
  start();
  g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  g_context.work_mode = VX_WORK_MODE_KEY;
  // The request is filled with 0x77, so request bytes left behind in the reply would break the
  // comparison of the full 96 bytes.
  Msg m = send(VX_CMD_TA_QUREY_IRQ, Bytes(96, 0x77), 96);
  EXPECT_EQ(m.result(), 0);
  ASSERT_EQ(m.dlen(), 96);
  // The event joins two sources: the state comes from g_context, the interrupt from what the chip
  // answers.
  Bytes want = status_event(VX_DEVICE_STAT_WAITING_TOUCH, VX_DEVICE_STAT_FINGER_TOUCHED, 3);
  EXPECT_EQ(Bytes(m.data(), m.data() + 96), want);
  // After a soft reset, a chip that answers UNDEF is reported BUSY, and
  // processing BUSY is an unexpected interrupt.
  s.query_state = VX_DEVICE_STAT_UNDEF;
  send(VX_CMD_TA_SOFT_RST);
  m = send(VX_CMD_TA_QUREY_IRQ, {}, 96);
  EXPECT_EQ(m.data()[6], VX_DEVICE_STAT_BUSY);
  EXPECT_EQ(g_device->reset_count, 0);
  // The reply is copied out before it is sent back as a request, the same path an event takes
  // between the two commands.
  Bytes ev(m.data(), m.data() + 96);
  m = send(VX_CMD_TA_PROCESS_IRQ, ev, 96);
  EXPECT_EQ(m.result(), VX_ERROR_IRQ_UNEXPECTED);
  EXPECT_EQ(vx_rd_le32(m.data()), 0u);
  // An idle chip is sent back to sleep by the query.
  g_context.device_state = VX_DEVICE_STAT_IDLE;
  // Cleared so that the list holds the calls of this one query: reading the status, then the power
  // call that follows because the state is idle.
  calls().clear();
  send(VX_CMD_TA_QUREY_IRQ, {}, 96);
  EXPECT_EQ(calls(), (std::vector<std::string>{"query", "power 2"}));
}

// The rows show that the same interrupt leads to different chip calls by state and work mode.
// Finger up (11) in work mode 2 with three enrolment steps left sends "mode 1" and waits for the
// next image; with none left it sends "mode 8", "mode 0" and "power 2" and ends idle with work
// mode 0. An interrupt that does not suit the awaited state mostly re-arms that wait, with "mode
// 8" followed by its mode.
TEST_F(IrqTest, ProcessByStateAndInterrupt) {
  // state, irq, work, matched and remaining are the inputs; the rest is expected. word0 is the
  // first word of the reply, telling the caller what kind of event came out, and dlen is the reply
  // length, 0 in the rows where no event is handed back.
  struct Case {
    const char* what;
    uint32_t state, irq, work;
    uint8_t matched;
    int32_t remaining;
    std::vector<std::string> calls;
    int result;
    uint32_t state_after, work_after;
    uint32_t word0;
    int32_t dlen;
  } cases[] = {
      {"image, other work", VX_DEVICE_STAT_WAITING_IMAGE, 5, 0, 0, 0, {}, 0,
       VX_DEVICE_STAT_WAITING_IMAGE, 0, 6, 0},
      {"image wait, touch", VX_DEVICE_STAT_WAITING_IMAGE, 9, 1, 0, 0, {"mode 8", "mode 1"}, 0,
       VX_DEVICE_STAT_WAITING_IMAGE, 1, 6, 96},
      {"touch wait, image", VX_DEVICE_STAT_WAITING_TOUCH, 5, 3, 0, 0, {"mode 8", "mode 2"}, 0,
       VX_DEVICE_STAT_WAITING_TOUCH, 3, 6, 96},
      {"key down", VX_DEVICE_STAT_WAITING_TOUCH, 9, 3, 0, 0, {"mode 3"}, 0,
       VX_DEVICE_STAT_WAITING_LEAVE, 3, 3, 96},
      {"touch event", VX_DEVICE_STAT_WAITING_TOUCH, 9, 6, 0, 0, {"mode 3"}, 0,
       VX_DEVICE_STAT_WAITING_LEAVE, 6, 7, 96},
      {"still on", VX_DEVICE_STAT_WAITING_LEAVE, 7, 1, 0, 0, {}, 0, VX_DEVICE_STAT_WAITING_LEAVE, 1,
       6, 96},
      {"left, no match", VX_DEVICE_STAT_WAITING_LEAVE, 11, 1, 0, 0, {"mode 1"}, 0,
       VX_DEVICE_STAT_WAITING_IMAGE, 1, 0, 96},
      {"left, match", VX_DEVICE_STAT_WAITING_LEAVE, 11, 1, 1, 0, {"mode 8", "mode 0", "power 2"}, 0,
       VX_DEVICE_STAT_IDLE, 0, 0, 96},
      {"left, enrolling", VX_DEVICE_STAT_WAITING_LEAVE, 11, 2, 0, 3, {"mode 1"}, 0,
       VX_DEVICE_STAT_WAITING_IMAGE, 2, 0, 96},
      {"left, enrolled", VX_DEVICE_STAT_WAITING_LEAVE, 11, 2, 0, 0, {"mode 8", "mode 0", "power 2"},
       0, VX_DEVICE_STAT_IDLE, 0, 0, 96},
      {"key up without key mode", VX_DEVICE_STAT_WAITING_LEAVE, 11, 3, 0, 0, {"mode 0", "power 2"},
       0, VX_DEVICE_STAT_IDLE, 3, 0, 96},
      {"left, navigation", VX_DEVICE_STAT_WAITING_LEAVE, 11, 4, 0, 0, {"mode 7"}, 0,
       VX_DEVICE_STAT_WAITING_NAV, 4, 0, 96},
      {"left, touch check", VX_DEVICE_STAT_WAITING_LEAVE, 11, 6, 0, 0, {}, 0,
       VX_DEVICE_STAT_WAITING_LEAVE, 6, 0, 0},
      {"leave wait, image", VX_DEVICE_STAT_WAITING_LEAVE, 5, 1, 0, 0, {"mode 8", "mode 3"}, 0,
       VX_DEVICE_STAT_WAITING_LEAVE, 1, 6, 96},
      {"nav wait, left", VX_DEVICE_STAT_WAITING_NAV, 11, 4, 0, 0, {"mode 8", "mode 7"}, 0,
       VX_DEVICE_STAT_WAITING_NAV, 4, 6, 96},
      {"reset while enrolling", VX_DEVICE_STAT_IDLE, 2, 2, 0, 3, {"mode 1"}, -400,
       VX_DEVICE_STAT_WAITING_IMAGE, 2, 0, 96},
      {"reset at rest", VX_DEVICE_STAT_FINGER_OK, 2, 0, 0, 0, {"mode 8", "mode 0", "power 2"}, -400,
       VX_DEVICE_STAT_IDLE, 0, 0, 96},
      {"nothing awaited", VX_DEVICE_STAT_IDLE, 5, 0, 0, 0, {}, -403, VX_DEVICE_STAT_IDLE, 0, 0, 96},
      {"undef", VX_DEVICE_STAT_WAITING_IMAGE, 0, 1, 0, 0, {}, -403, VX_DEVICE_STAT_WAITING_IMAGE, 1,
       0, 96},
      {"busy", VX_DEVICE_STAT_WAITING_LEAVE, 20, 1, 0, 0, {}, -403, VX_DEVICE_STAT_WAITING_LEAVE, 1,
       0, 96},
  };
  // Started once for the whole table, so the device carries over from row to row and the context
  // fields a row depends on are set again inside the loop.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_context.device_state = c.state;
    g_context.work_mode = c.work;
    g_context.auth_matched = c.matched;
    g_context.enroll_remaining = c.remaining;
    calls().clear();
    Msg m = send(VX_CMD_TA_PROCESS_IRQ, status_event(c.state, c.irq, c.work), 96);
    EXPECT_EQ(m.result(), c.result);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(g_context.device_state, c.state_after);
    EXPECT_EQ(g_context.work_mode, c.work_after);
    EXPECT_EQ(vx_rd_le32(m.data()), c.word0);
    EXPECT_EQ(m.dlen(), c.dlen);
  }
  // Key up with key mode on.
  cfg[cfgoff::kKeyEnable] = 1;
  // The changed configuration takes effect through the sync. With key mode on, finger up arms
  // "mode 2" and waits for the next touch, whereas the table row without it went to idle.
  send(VX_CMD_TA_SYNC_CONFIG, cfg);
  g_context.device_state = VX_DEVICE_STAT_WAITING_LEAVE;
  g_context.work_mode = VX_WORK_MODE_KEY;
  calls().clear();
  Msg m = send(VX_CMD_TA_PROCESS_IRQ, status_event(10, 11, 3), 96);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 2"}));
  EXPECT_EQ(vx_rd_le32(m.data()), 3u);
  // Word 0 is 3 as for key down, so this byte being 0 is what marks the release.
  EXPECT_EQ(m.data()[4], 0);
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_TOUCH));
  // A request too short for the interrupt state is refused.
  EXPECT_EQ(send(VX_CMD_TA_PROCESS_IRQ, Bytes(7), 7).result(), VX_ERROR_INVALID);
}

// With three frames configured, the 5702 reads one frame when not charging and three when
// charging. It then polls the status before each further frame, which makes two queries for three
// reads. The 5731 reads its three frames without polling.
TEST_F(IrqTest, MultiFrameRead) {
  auto& s = test_chip::state();
  s.with_read = true;
  s.with_query_status = true;
  s.query_state = VX_DEVICE_STAT_IMAGE_READY;
  cfg[19] = 1;  // capture.multi_frame
  vx_wr_le32(cfg.data() + cfgoff::kFrameNum, 3);
  struct Case {
    uint16_t chip;
    uint8_t charging;
    int reads, queries;
  } cases[] = {{0x5702, 0, 1, 0}, {0x5702, 1, 3, 2}, {0x5731, 1, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip << " " << int(c.charging));
    start(c.chip);
    ASSERT_EQ(last_result, 0);
    // Set after start(), since the test needs the value on the device that start() leaves in
    // g_device.
    g_device->charging = c.charging;
    calls().clear();
    EXPECT_EQ(do_read_multi_sensor_data(g_context.sensor_data), 0);
    EXPECT_EQ(g_context.sensor_data->used_count, c.reads);
    EXPECT_EQ(std::count(calls().begin(), calls().end(), "query"), c.queries);
  }
  // A further frame that never comes: 100 polls at 2 ms, then EXIT and -62.
  start(0x5702);
  g_device->charging = 1;
  // The chip no longer reports an image ready, so the wait for the second frame runs out.
  s.query_state = VX_DEVICE_STAT_UNDEF;
  calls().clear();
  const uint64_t before = l4host::clock::now_ns();
  EXPECT_EQ(do_read_multi_sensor_data(g_context.sensor_data), -62);
  // 100 polls of 2 ms make 200 ms on the simulated clock. It is a lower bound because other delays
  // may add to it.
  EXPECT_GE(l4host::clock::now_ns() - before, 200'000'000ull);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "query"), 100);
  EXPECT_EQ(calls().back(), "mode 8");
}

// Command 0x2010 arms "mode 2" and sets the touch-check work mode; 0x2011 then switches to key
// mode and reports an event of kind 3.
TEST_F(IrqTest, TouchCheckAndNavigationKeyMode) {
  start();
  calls().clear();
  EXPECT_EQ(send(0x2010, {}, 0).result(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 2"}));
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_TOUCH_CHECK));
  Msg m = send(0x2011, {}, 96);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 96);
  EXPECT_EQ(vx_rd_le32(m.data()), 3u);
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_KEY));
  // An armed enrolment is left alone.
  send(VX_CMD_TA_ENROLL, {}, 8);
  calls().clear();
  m = send(0x2011, Bytes(8, 1), 8);
  // With an enrolment armed the command still returns 0, so the result does not tell a caller that
  // nothing was switched. The unchanged work mode and the empty call list do.
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 8);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_ENROLL));
}

// The code is replaced in place by the state to report. Code 4 gives 17, or 18 for a long press,
// and 18 is also what code 6 gives. Codes outside the map, such as 7, 9 and -1, become 0.
TEST_F(IrqTest, DirectionMap) {
  struct Case {
    int32_t code;
    int long_press;
    uint32_t state;
  } cases[] = {{0, 0, 13}, {1, 0, 16}, {2, 0, 14}, {3, 0, 15}, {4, 0, 17}, {4, 1, 18},
               {5, 0, 19}, {6, 0, 18}, {7, 0, 0},  {9, 1, 0},   {-1, 0, 0}};
  for (const Case& c : cases) {
    int32_t code = c.code;
    vx_nav_key_value_str(&code, c.long_press);
    EXPECT_EQ(code, int32_t(c.state)) << c.code << " " << c.long_press;
  }
}

// A swipe of no more frames than the minimum is a key; one that fills the
// record waits for the leave and, with key mode 1, is a long press.
TEST_F(IrqTest, NavigationFramesAndRecord) {
  auto& s = test_chip::state();
  s.with_nav = true;
  // The record holds 8 frames. Five frames leave it short of full, so navigation is armed again
  // with "mode 7"; 8 and 12 fill it, so "mode 3" waits for the finger to leave. Key 17 turns into
  // 18 in the row with key mode 1.
  struct Case {
    uint8_t frames, key_mode;
    uint32_t reported, state_after;
    std::string mode;
  } cases[] = {{5, 0, 17, VX_DEVICE_STAT_WAITING_NAV, "mode 7"},
               {8, 0, 17, VX_DEVICE_STAT_WAITING_LEAVE, "mode 3"},
               {12, 1, 18, VX_DEVICE_STAT_WAITING_LEAVE, "mode 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.frames));
    s.nav_frames = c.frames;
    // A record of 8 frames; no more frames than the minimum: no decision.
    cfg[cfgoff::kNavMax] = 8;
    vx_wr_le32(cfg.data() + 399, c.key_mode);  // nav.key_mode
    // The minimum of 9 lies above the capacity of 8, so even a full record stays within it and no
    // direction is worked out.
    cfg[cfgoff::kNavMin] = c.frames <= 5 ? 5 : 9;
    start();
    ASSERT_EQ(last_result, 0);
    g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
    calls().clear();
    Msg m = send(VX_CMD_TA_PROCESS_IRQ, status_event(12, 5, 4), 96);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(vx_rd_le32(m.data()), 4u);
    // The key is a 16-bit value, low byte first, at bytes 4 and 5, with the frame count behind it
    // in the same form. Twelve frames offered are reported as 8.
    EXPECT_EQ(m.data()[4] | m.data()[5] << 8, int(c.reported));
    EXPECT_EQ(m.data()[6] | m.data()[7] << 8, std::min<int>(c.frames, 8));
    EXPECT_EQ(calls().back(), c.mode);
    EXPECT_EQ(g_context.device_state, c.state_after);
  }
}

}  // namespace

namespace {

// nav.mode above 2 runs the algorithm in mode 1 on the 5701/5702/5705 and
// in mode 0 on the others.
TEST_F(IrqTest, NavigationModeSubstitution) {
  auto& s = test_chip::state();
  s.with_nav = true;
  s.nav_frames = 6;
  // Set before start(), like the other configuration bytes. The value 5 is above 2 and so takes
  // the substitution, whose outcome depends on the chip.
  cfg[393] = 5;  // nav.mode
  struct Case {
    uint16_t chip;
    const char* line;
  } cases[] = {{0x5702, "nav_mode: 1"}, {0x5731, "nav_mode: 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    start(c.chip);
    ASSERT_EQ(last_result, 0);
    g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
    // Emptied in each round, so the line found afterwards belongs to this chip and not to the one
    // before.
    console.clear();
    Msg m = send(VX_CMD_TA_PROCESS_IRQ, status_event(12, 5, 4), 96);
    EXPECT_TRUE(logged(c.line));
    // Six frames were supplied and six are reported, so the count fits in the low byte read here.
    EXPECT_EQ(m.data()[6], 6);
  }
}

}  // namespace
