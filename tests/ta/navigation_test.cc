// Navigation bursts as the 577x chips send them: every frame scrambled on its
// own by the chip (the sensor core's scrambler), descrambled by the TA one
// frame at a time before the direction decision, and the up/down swap of
// the 577x family.
#include <cmath>

#include "commands_fixture.h"
#include "fp_descramble.h"
#include "fp_nav_decide.h"
#include "sensorhost/codec.h"

namespace {

using NavigationTest = CommandsTest;

Bytes status_event(uint32_t state, uint32_t irq, uint32_t work) {
  Bytes e(96, 0);
  vx_wr_le32(e.data(), 6);
  e[4] = uint8_t(state);
  e[6] = uint8_t(irq);
  vx_wr_le32(e.data() + 8, work);
  return e;
}

// A smooth texture with structure in every direction, so that the shift
// between two windows of it is unambiguous.
uint8_t texture(int x, int y) {
  const double v = 128 + 45 * std::sin(0.61 * x + 0.23 * y) + 35 * std::cos(0.19 * x - 0.57 * y) +
                   25 * std::sin(0.09 * x * 0.7 + 0.41 * y * 1.3 + 0.002 * x * y);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// `count` plain frames of cols x rows: windows of the texture that move by
// (dx, dy) pixels from one frame to the next.
std::vector<Bytes> swipe(int cols, int rows, int count, int dx, int dy) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    Bytes f(size_t(cols) * rows);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) f[size_t(y) * cols + x] = texture(x + 40 + i * dx, y + 40 + i * dy);
    out.push_back(f);
  }
  return out;
}

Bytes joined(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// What the direction decision makes of the plain frames: its code and the
// frames as it leaves them (it consumes them).
struct Decision {
  int32_t code = -1;
  int result = 0;
  Bytes consumed;
};
Decision decide(const std::vector<Bytes>& plain, int cols, int rows, int mode) {
  Decision d;
  d.consumed = joined(plain);
  d.result = cv_allimages_navigation(d.consumed.data(), int(plain.size()), rows, cols, &d.code, mode);
  return d;
}

// Each frame of the burst as the chip sent it: scrambled on its own for the
// chip's module id (the 5733's navigation data with the older rule, keyed
// as the 5731's, as the simulated 5733 sends it).
std::vector<Bytes> as_sent(std::vector<Bytes> frames, uint16_t module_id) {
  for (Bytes& f : frames) {
    if (module_id == 0x5733)
      sensorhost::scramble(f.data(), f.size(), 0x5731, sensorhost::Descrambler::kOlder);
    else
      sensorhost::scramble(f.data(), f.size(), module_id);
  }
  return frames;
}

// The frames of the TA's navigation record, joined.
Bytes record_frames(int count) {
  vx_nav_data_t* nav = g_context.nav_data;
  const size_t n = size_t(nav->cols) * nav->rows;
  const uint8_t* f = vx_nav_data_frame(nav, 0);
  return Bytes(f, f + n * size_t(count));
}

// 2080-byte frames are no whole number of 128-byte blocks: the burst
// descrambled as one buffer would hand the decision corrupted frames from
// the second on; frame by frame it gets the plain ones.
TEST_F(NavigationTest, BurstOfThe5733ReachesTheDecisionAsPlainFrames) {
  constexpr int kCols = 52, kRows = 40, kFrames = 4;
  constexpr size_t kFrame = size_t(kCols) * kRows;
  static_assert(kFrame == 2080);
  const std::vector<Bytes> plain = swipe(kCols, kRows, kFrames, 7, 0);
  const std::vector<Bytes> sent = as_sent(plain, 0x5733);
  auto& s = test_chip::state();
  s.with_nav = true;
  s.nav_cols = kCols;
  s.nav_rows = kRows;
  s.nav_burst = sent;
  cfg[cfgoff::kNavMin] = 3;  // the least the TA takes; it decides above it
#if FP_FACTORY
  cfg[cfgoff::kDumpData] = 1;
#endif
  start(0x5733);
  ASSERT_EQ(last_result, 0);
  // The decision over the plain frames, as a reference: it judges this
  // swipe 0, which the 577x family reports as down.
  const Decision want = decide(plain, kCols, kRows, 0);
  ASSERT_EQ(want.result, 1);
  ASSERT_EQ(want.code, 0);

  {  // what one call over the whole burst would make of it
    Bytes whole = joined(sent);
    ASSERT_EQ(cv_cryption_data(whole.data(), int32_t(whole.size()), whole.data(), uint32_t(whole.size()),
                               0x10008, 0x5733),
              1);
    EXPECT_TRUE(std::equal(plain[0].begin(), plain[0].end(), whole.begin()));
    EXPECT_FALSE(std::equal(plain[1].begin(), plain[1].end(), whole.begin() + kFrame));
  }
  g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
  const int32_t room = int32_t(100 + kFrames * kFrame);
  Bytes request = status_event(12, 5, 4);
  request.resize(size_t(room), 0);
  Msg m = send(VX_CMD_TA_PROCESS_IRQ, request, room);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(vx_rd_le32(m.data()), 4u);
  EXPECT_EQ(m.data()[4] | m.data()[5] << 8, int(VX_DEVICE_STAT_NAVIGATED_D));
  EXPECT_EQ(m.data()[6] | m.data()[7] << 8, kFrames);
  // The decision consumed exactly what it makes of the plain frames.
  EXPECT_TRUE(record_frames(kFrames) == want.consumed);
#if FP_FACTORY
  // The dump, taken between the descrambling and the decision, holds the
  // plain frames.
  ASSERT_EQ(m.dlen(), room);
  EXPECT_EQ(m.data()[96 + 3], kFrames);
  EXPECT_TRUE(Bytes(m.data() + 100, m.data() + room) == joined(plain));
#endif
}

// The decision's up and down are swapped on the 577x family (and the 5741,
// 5733): its sensor is mounted the other way round; left and right are not.
TEST_F(NavigationTest, UpAndDownSwappedOnThe577x) {
  struct Case {
    uint16_t chip;
    int dx, dy;
    int32_t code;  // the decision's direction
    uint32_t reported;
  } cases[] = {
      {0x5771, 7, 0, 0, VX_DEVICE_STAT_NAVIGATED_D},  {0x5771, -7, 0, 2, VX_DEVICE_STAT_NAVIGATED_U},
      {0x5771, 0, -7, 1, VX_DEVICE_STAT_NAVIGATED_L}, {0x5771, 0, 7, 3, VX_DEVICE_STAT_NAVIGATED_R},
      {0x5781, -7, 0, 2, VX_DEVICE_STAT_NAVIGATED_U}, {0x5731, 7, 0, 0, VX_DEVICE_STAT_NAVIGATED_U},
      {0x5731, -7, 0, 2, VX_DEVICE_STAT_NAVIGATED_D},
  };
  auto& s = test_chip::state();
  s.with_nav = true;
  s.nav_cols = 48;
  s.nav_rows = 48;
  cfg[cfgoff::kNavMin] = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip << std::dec << " " << c.dx << "," << c.dy);
    const std::vector<Bytes> plain = swipe(48, 48, 6, c.dx, c.dy);
    s.nav_burst = as_sent(plain, c.chip);
    start(c.chip);
    ASSERT_EQ(last_result, 0);
    const Decision want = decide(plain, 48, 48, 0);
    ASSERT_EQ(want.code, c.code);
    g_context.device_state = VX_DEVICE_STAT_WAITING_NAV;
    Msg m = send(VX_CMD_TA_PROCESS_IRQ, status_event(12, 5, 4), 96);
    EXPECT_EQ(m.result(), 0);
    EXPECT_EQ(m.data()[4] | m.data()[5] << 8, int(c.reported));
    EXPECT_EQ(m.data()[6], 6);
    EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_NAV));
  }
}

}  // namespace
