// The 577x read side on the simulated chip: image reads with their CRC and
// FIFO checks, frame capture into the raw record, the sensor-difference
// test images, the navigation burst, and the road of one touch from the
// armed chip to a frame that reads back as the scene.
#include <cmath>

#include "c577x_fixture.h"
#include "vx_badpoint.h"

namespace {

using sensorhost::FaultKind;

class Ic577xCapture : public Ic577xTest {
 protected:
  void up(uint16_t id = 0x5771, sensorhost::Chip577xConfig cfg = {},
          sensorhost::Scene scene = touch_scene(10 * kSecond)) {
    started(id, std::move(cfg), std::move(scene));
  }
  // A raw record of the device's geometry with `frames` frames.
  std::vector<uint8_t> raw_record(int frames, uint8_t cols = 0, uint8_t rows = 0) {
    cols = cols ? cols : g_device->cols;
    rows = rows ? rows : g_device->rows;
    std::vector<uint8_t> b(18 + size_t(frames) * cols * rows * 2, 0);
    b[0] = cols;
    b[1] = rows;
    b[2] = uint8_t(frames);
    return b;
  }
  vx_sensor_data_t* rec(std::vector<uint8_t>& b) { return reinterpret_cast<vx_sensor_data_t*>(b.data()); }
  // A scan of the image configuration, as the capture paths start it.
  void scan_image() {
    ASSERT_EQ(ic_5771_set_image_mode(), 0);
    ASSERT_EQ(ic_5771_image_scan_start(), 0);
    vx_util_msleep(1);
  }
};

TEST_F(Ic577xCapture, FifoStatesAndTheSpeedLadder) {
  up();
  std::vector<uint8_t> img(8192);
  int32_t hz = 3800000;
  scan_image();
  ASSERT_EQ(ic_5771_read_finger_image(img.data(), 8192, &hz), 0);
  EXPECT_EQ(hz, 3800000);
  EXPECT_EQ(names().back(), "rreg 4D 1");
  // A status of 0x00 or 0xFF is an underflow whatever the empty count says.
  for (uint8_t st : {0x00, 0xFF}) {
    scan_image();
    chip->add_fault({"cmdr 12", FaultKind::answer, 0, {st}, 0, 1});
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_read_finger_image(img.data(), 8192, &hz), -1) << int(st);
    EXPECT_EQ(count("cmd 8F"), 1u);  // the chip is reset after it
  }
  EXPECT_EQ(hz, 3400000);
  // Below about 1 MHz the speed stays.
  chip->config().image_max_hz = 500000;
  for (auto [from, to] : {std::pair{1100000, 900000}, {1000000, 1000000}}) {
    hz = from;
    scan_image();
    EXPECT_EQ(ic_5771_read_finger_image(img.data(), 8192, &hz), -1);
    EXPECT_EQ(hz, to);
  }
  // Lengths other than the variant's three sizes, and null arguments.
  chip->transcript().clear();
  EXPECT_EQ(ic_5771_read_finger_image(img.data(), 8000, &hz), -22);
  EXPECT_EQ(ic_5771_read_finger_image(nullptr, 8192, &hz), -22);
  EXPECT_EQ(ic_5771_read_finger_image(img.data(), 8192, nullptr), -22);
  EXPECT_EQ(count("fifo"), 0u);
  EXPECT_EQ(count("cmd 8F"), 3u);
}

TEST_F(Ic577xCapture, ReadsInChunksAndChecksTheImageCrc) {
  up(0x5781);
  std::vector<uint8_t> img(12800);
  int32_t hz = 6000000;
  scan_image();
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_read_finger_image(img.data(), 12800, &hz), 0);
  EXPECT_EQ(names("fifo"), (Names{"fifo 12800"}));  // within one 13309-byte chunk
  ic_577x_state_reset();
  up(0x5773);
  hz = 6000000;
  std::vector<uint8_t> img2(8192);
  scan_image();
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_read_finger_image(img2.data(), 8192, &hz), 0);
  EXPECT_EQ(names("fifo"), (Names{"fifo 8192"}));
  // A frame whose CRC differs from the chip's is refused.
  scan_image();
  chip->add_fault({"cmdr 20", FaultKind::flip_bits, 0x01, {}, 0, 1});
  chip->transcript().clear();
  EXPECT_EQ(ic_5771_read_finger_image(img2.data(), 8192, &hz), -204);
  EXPECT_EQ(count("cmd 8F"), 1u);
  EXPECT_EQ(count("cmdr 12"), 0u);
}

TEST_F(Ic577xCapture, FrameCapture) {
  up();
  std::vector<uint8_t> b = raw_record(2);
  // Index 2 of a record of two frames: -22 after a reset.
  EXPECT_EQ(ic_5771_read_sensor_data(rec(b), 2), -22);
  EXPECT_EQ(count("cmd 8F"), 1u);
  EXPECT_EQ(count("fifo"), 0u);
  // A record of another geometry is refused the same way.
  std::vector<uint8_t> other = raw_record(1, 48, 48);
  EXPECT_EQ(ic_5771_read_sensor_data(rec(other), 0), -22);
  EXPECT_EQ(ic_5771_read_sensor_data(nullptr, 0), -22);
  // Index 1 while used_count is 0: warned, taken as 1, ends with 2.
  m_577x.m_5771_private_agc = {0x23, 0x61, 0x4D, 0x05};
  ASSERT_EQ(ic_5771_raw_scan_mode(), 0);
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_read_sensor_data(rec(b), 1), 0);
  EXPECT_EQ(rec(b)->used_count, 2);
  // The gain fields of the scan's registers, and the same as the raw AGC.
  const uint8_t* agc = rec(b)->agc;
  EXPECT_EQ(vx_agc_get(agc, 0), 2);
  EXPECT_EQ(vx_agc_get(agc, 1), 3);
  EXPECT_EQ(vx_agc_get(agc, 4), 0x61);
  EXPECT_EQ(vx_agc_get(agc, 5), 0x4D);
  EXPECT_EQ(vx_agc_get(agc, 6), 0x05);
  EXPECT_EQ(m_577x.m_5771_private_agc.gain, 0x23);
  // The frame landed in slot 1 and the image configuration is left.
  const uint16_t* f1 = vx_sensor_data_frame(rec(b), 1);
  EXPECT_NE(std::count(f1, f1 + 4096, 0), 4096);
  EXPECT_EQ(chip->reg(0xC1), 0x01);
}

TEST_F(Ic577xCapture, TestImages) {
  up();
  std::vector<uint8_t> b = raw_record(1);
  ASSERT_EQ(g_device->ops.get_test_image(2, rec(b), 1, nullptr), 0);
  EXPECT_EQ(m_577x.sensordiff_base, 0x60);  // the detector's calibrated base
  EXPECT_EQ(rec(b)->used_count, 1);
  // Kind 3 adds 20 to the base below 235, else 255.
  for (auto [base, want] : {std::pair{234, 254}, {235, 255}, {100, 120}}) {
    m_577x.sensordiff_base = uint16_t(base);
    rec(b)->used_count = 0;
    chip->transcript().clear();
    EXPECT_EQ(g_device->ops.get_test_image(3, rec(b), 1, nullptr), 0);
    const auto& ops = chip->transcript().ops();
    const size_t at = chip->transcript().find("wreg 84=");
    ASSERT_LT(at, ops.size());
    EXPECT_EQ(ops[at].tx[3], want) << base;
  }
  // Readings around the two images that moved: -108.
  m_577x.sensordiff_base = 0x60;
  ASSERT_EQ(g_device->ops.get_test_image(2, rec(b), 1, nullptr), 0);
  chip->config().sums = {100, 100, 100};
  EXPECT_EQ(g_device->ops.get_test_image(3, rec(b), 1, nullptr), -108);
  EXPECT_EQ(g_device->ops.get_test_image(4, rec(b), 1, nullptr), 0);
}

TEST_F(Ic577xCapture, SensorDiffBaseThatDoesNotReachTheChip) {
  up();
  std::vector<uint8_t> b = raw_record(1);
  int len = 8192;
  // On 5771 the list is not read back; the base register write is.
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x01}, 0, 1});
  chip->transcript().clear();
  EXPECT_EQ(ic_5771_get_sensor_diff(rec(b), &len, 0x60), -104);
  EXPECT_EQ(count("fifo"), 0u);
  EXPECT_EQ(rec(b)->used_count, 0);
  EXPECT_EQ(ic_5771_get_sensor_diff(rec(b), nullptr, 0x60), -22);
}

TEST_F(Ic577xCapture, SensorDiffBaseOn5733IsTheDetectBase) {
  up(0x5733);
  std::vector<uint8_t> b = raw_record(1);
  ASSERT_EQ(g_device->ops.get_test_image(2, rec(b), 1, nullptr), 0);
  EXPECT_EQ(m_577x.sensordiff_base, m_577x.m_5771_agc_fgr_info.base1);
  EXPECT_EQ(count("cmd 8F"), 1u);  // no reduced reset and calibration on 5733
}

// A navigation record of the device's frame size.
std::vector<uint8_t> nav_record(uint8_t capacity) {
  const uint8_t c = g_device->nav_cols, r = g_device->nav_rows;
  std::vector<uint8_t> b(4 + size_t(capacity) * c * r + 16, 0);
  b[0] = c;
  b[1] = r;
  b[2] = capacity;
  return b;
}

TEST_F(Ic577xCapture, NavigationBursts) {
  {
    // Capacity 1: one frame, no next scan.
    up(0x5771, {}, touch_scene(0));
    ASSERT_EQ(ic_5771_set_nav_mode(), 0);
    ASSERT_EQ(ic_5771_image_scan_start(), 0);
    std::vector<uint8_t> b = nav_record(1);
    chip->transcript().clear();
    ASSERT_EQ(ic_5771_get_nav_data(reinterpret_cast<vx_nav_data_t*>(b.data())), 0);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(count("fifo"), 1u);
    EXPECT_EQ(chip->reg(0xC2), 0);  // the reset after the burst; no scan after the frame
    EXPECT_EQ(count("cmd 8F"), 1u);
  }
  ic_577x_state_reset();
  {
    // Capacity 0 reads nothing; a record of the wrong size is refused.
    up(0x5771, {}, touch_scene(0));
    std::vector<uint8_t> b = nav_record(0);
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_get_nav_data(reinterpret_cast<vx_nav_data_t*>(b.data())), 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(count("fifo"), 0u);
    b[0] = 40;
    EXPECT_EQ(ic_5771_get_nav_data(reinterpret_cast<vx_nav_data_t*>(b.data())), -22);
  }
  ic_577x_state_reset();
  {
    // No next frame within about 20 ms: the burst ends with what it has.
    up(0x5771, {}, touch_scene(0));
    ASSERT_EQ(ic_5771_set_nav_mode(), 0);
    ASSERT_EQ(ic_5771_image_scan_start(), 0);
    chip->config().scan_ns = 50000000;
    std::vector<uint8_t> b = nav_record(5);
    const uint64_t t0 = l4host::clock::now_ns();
    EXPECT_EQ(ic_5771_get_nav_data(reinterpret_cast<vx_nav_data_t*>(b.data())), 0);
    EXPECT_EQ(b[3], 1);
    EXPECT_LT(l4host::clock::now_ns() - t0, 40000000u);
  }
}

TEST_F(Ic577xCapture, LiftingFingerEndsTheBurst) {
  // A bare sensor reads as air under the navigation setting: from the
  // first frame on every frame is followed by a lift check, and two checks
  // without a touch end the burst with both frames dropped.
  up(0x5771, {}, touch_scene(10 * kSecond));
  auto start = [&] {
    ASSERT_EQ(ic_5771_write_packed_agc(&m_577x.m_5771_agc_nav_info), 0);
    ASSERT_EQ(ic_5771_set_nav_mode(), 0);
    ASSERT_EQ(ic_5771_image_scan_start(), 0);
    chip->transcript().clear();
  };
  start();
  std::vector<uint8_t> b = nav_record(10);
  auto* r = reinterpret_cast<vx_nav_data_t*>(b.data());
  EXPECT_EQ(ic_5771_get_nav_data(r), 0);
  EXPECT_EQ(count("fifo"), 3u);
  EXPECT_EQ(r->count, 1);
  // A touch between two misses restarts the count: the checks after frames
  // 2 to 5 read no touch, a touch, no touch, no touch.
  start();
  chip->config().sums = {100, 300, 100, 100};
  EXPECT_EQ(ic_5771_get_nav_data(r), 0);
  EXPECT_EQ(count("fifo"), 5u);
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(chip->config().sums.empty());
}

TEST_F(Ic577xCapture, RoadOfOneTouchPerVariant) {
  for (uint16_t id : {0x5771, 0x5773, 0x5781, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    resync();
    up(id, {}, touch_scene(kSecond));
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_AND_SCAN), 0);
    vx_util_msleep(1200);
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    ASSERT_EQ(st, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
    std::vector<uint8_t> b = raw_record(1);
    ASSERT_EQ(g_device->ops.read_sensor_data(rec(b), 0), 0);
    no_violations();
    // Descrambled as the framework does it, the frame follows the print:
    // ridges (strong signal) read higher than valleys.
    const int n = int(g_device->cols) * g_device->rows;
    const std::vector<uint16_t> px = descrambled(vx_sensor_data_frame(rec(b), 0), size_t(n),
                                                 g_device->module_id);
    const std::vector<uint8_t> sig = chip->scene().signal(l4host::clock::now_ns(), g_device->cols,
                                                          g_device->rows);
    double hi = 0, lo = 0;
    int nh = 0, nl = 0;
    for (int i = 0; i < n; ++i) {
      if (sig[size_t(i)] > 128) hi += px[size_t(i)], ++nh;
      else lo += px[size_t(i)], ++nl;
    }
    ASSERT_GT(nh, 0);
    ASSERT_GT(nl, 0);
    EXPECT_GT(hi / nh, lo / nl + 20);
    for (uint16_t v : px) ASSERT_LE(v, 1023);
  }
}

}  // namespace

namespace {

TEST_F(Ic577xCapture, SwipeFramesDescrambleToTheScene) {
  for (uint16_t id : {0x5771, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    resync();
    up(id, {}, touch_scene(kSecond));
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_NAVIGATION), 0);
    vx_util_msleep(1200);
    uint32_t st = 0;
    ASSERT_EQ(g_device->ops.query_device_status(&st), 0);
    ASSERT_EQ(st, uint32_t(VX_DEVICE_STAT_IMAGE_READY));
    std::vector<uint8_t> b = nav_record(4);
    auto* r = reinterpret_cast<vx_nav_data_t*>(b.data());
    ASSERT_EQ(g_device->ops.get_nav_data(r), 0);
    ASSERT_GE(r->count, 2);
    no_violations();
    // Each frame descrambled on its own, as the framework does with the
    // burst (mode: frame count, 8-bit pixels), follows the print.
    const int c = g_device->nav_cols, rows = g_device->nav_rows, n = c * rows;
    std::vector<uint8_t> frames(vx_nav_data_frame(r, 0), vx_nav_data_frame(r, 0) + size_t(n) * r->count);
    ASSERT_EQ(cv_cryption_data(frames.data(), int32_t(frames.size()), frames.data(),
                               uint32_t(frames.size()), int32_t(r->count) << 16 | 8, g_device->module_id),
              1);
    const std::vector<uint8_t> sig = chip->scene().signal(l4host::clock::now_ns(), c, rows);
    for (int f = 0; f < r->count; ++f) {
      double hi = 0, lo = 0;
      int nh = 0, nl = 0;
      for (int i = 0; i < n; ++i) {
        const uint8_t v = frames[size_t(f) * size_t(n) + size_t(i)];
        if (sig[size_t(i)] > 128) hi += v, ++nh;
        else lo += v, ++nl;
      }
      ASSERT_GT(nh, 0);
      ASSERT_GT(nl, 0);
      EXPECT_GT(hi / nh, lo / nl + 5) << "frame " << f;
    }
  }
}

// Slot 15 runs the framework's bad-point test over the two sensor-difference
// images: a healthy simulated sensor scores no bad pixel.
TEST_F(Ic577xCapture, BadpointSlotRunsTheFrameworksTest) {
  up();
  ASSERT_NE(g_device->ops.badpoint_check, nullptr);
  ASSERT_NE(g_pBadpoints, nullptr);
  int32_t len = 0;
  const int r = g_device->ops.badpoint_check(nullptr, &len);
  EXPECT_GE(r, 0) << console;
  EXPECT_EQ(len, 0);
}

}  // namespace
