// The simulator core: CRC-8, faults and the transcript on a stream chip,
// virtual-time cost of transfers, and the scene with its scene file.
#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include "l4host/clock.h"
#include "sensorhost/chip.h"
#include "sensorhost/scene.h"
#include "teehost/tee_host.h"
#include "test_data.h"

namespace {

using namespace sensorhost;

TEST(SensorCore, Crc8) {
  const uint8_t frame[] = {0x3A, 0xC5, 0x40};
  EXPECT_EQ(crc8(frame, 3), 0xE3);
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc8(check, 9), 0xA2);
  // A running CRC fed in pieces is the CRC of the whole.
  Crc8 c;
  c.feed(check, 4);
  c.feed(check + 4, 5);
  EXPECT_EQ(c.value, 0xA2);
  // Zeros from 0 stay 0 (a bus stuck low passes any checksum).
  const uint8_t zeros[64] = {};
  EXPECT_EQ(crc8(zeros, 64), 0);
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l4host::clock::set_virtual(true, 1000000000ull);
    teehost::spi_reset();
  }
  void TearDown() override {
    attach(nullptr);
    teehost::spi_reset();
    l4host::clock::set_virtual(false);
  }
  // One transfer of `n` bytes through the platform's SPI call.
  std::vector<uint8_t> xfer(size_t n, uint32_t count = 60) {
    std::vector<uint8_t> buf(n, 0x11);
    nw_chip_conf conf{};
    conf.high_time = count;
    kx_pf_spi_send_and_receive(buf.data(), buf.data(), uint32_t(n), 0, &conf, 1);
    return buf;
  }
};

TEST_F(CoreTest, FaultsHitTheirTransfers) {
  auto chip = std::make_shared<StreamChip>(0x5702, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  attach(chip);
  chip->add_fault({"stream", FaultKind::flip_bits, 0x80, {}, 1, 1});
  chip->add_fault({"stream", FaultKind::answer, 0, {0xAB}, 2, 1});
  chip->add_fault({"stream", FaultKind::stuck_low, 0, {}, 3, -1});
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{0x83, 0x84}));
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{0xAB, 6}));
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{0, 0}));
  chip->clear_faults();
  // The stream used up reads like an empty bus.
  EXPECT_EQ(xfer(2), (std::vector<uint8_t>{0xFF, 0xFF}));
  ASSERT_EQ(chip->transcript().ops().size(), 6u);
  EXPECT_EQ(chip->transcript().ops()[1].rx, (std::vector<uint8_t>{0x83, 0x84}));
  chip->transcript().set_enabled(false);
  xfer(1);
  EXPECT_EQ(chip->transcript().ops().size(), 6u);
}

TEST_F(CoreTest, TransfersCostTheirBitTime) {
  auto chip = std::make_shared<StreamChip>(0x5702, std::vector<uint8_t>{});
  attach(chip);
  // Clock count 12 is 5 MHz: 1000 bytes take 1.6 ms plus the select overhead.
  const uint64_t t0 = l4host::clock::now_ns();
  xfer(1000, 12);
  EXPECT_EQ(l4host::clock::now_ns() - t0, 1600000u + 2000u);
  EXPECT_EQ(chip->transcript().ops()[0].hz, 5000000u);
  EXPECT_EQ(bus_hz(60), 1000000u);
  EXPECT_EQ(bus_hz(6), 10000000u);
}

TEST(SensorDiff, NamesTheFirstDifference) {
  EXPECT_EQ(diff({"a", "b"}, {"a", "b"}), "");
  const std::string d = diff({"a", "b"}, {"a", "c", "d"});
  EXPECT_NE(d.find("! 1: want b  got c"), std::string::npos) << d;
  EXPECT_NE(d.find("! 2: want (none)  got d"), std::string::npos) << d;
}

TEST(SensorScene, SceneTextLines) {
  struct Case {
    const char* text;
    bool ok;
    bool on;
  };
  const std::string pgm = fp_test::data_path("fvc2002/DB3_B/101_1.pgm");
  const std::string on = "finger on " + pgm + " 10 20 angle 15 motion 0 100\n";
  const Case cases[] = {
      {"finger off\n", true, false},
      {"# nothing yet\n\n", true, false},
      {on.c_str(), true, true},
      {"finger on /no/such/file.pgm 0 0\n", true, false},
      {"finger sideways\n", false, false},
      {"finger on x.pgm 1\n", false, false},
      {"hand on\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Finger> f = parse_scene_text(c.text);
    ASSERT_EQ(f.has_value(), c.ok);
    if (f) {
      EXPECT_EQ(f->on, c.on);
    }
  }
  const Finger f = *parse_scene_text(on);
  EXPECT_EQ(f.x, 10);
  EXPECT_EQ(f.y, 20);
  EXPECT_EQ(f.angle_deg, 15);
  EXPECT_EQ(f.vy, 100);
}

TEST(SensorScene, FileIsReadAgainWhenReplaced) {
  char dir[] = "/tmp/sensor-sceneXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/sensor-scene";
  const std::string pgm = fp_test::data_path("fvc2002/DB3_B/101_1.pgm");
  Scene s;
  s.file = file;
  // A missing file is finger off.
  EXPECT_FALSE(s.finger(0).on);
  auto replace = [&](const std::string& text) {
    const std::string tmp = file + ".tmp";
    std::ofstream(tmp) << text;
    ASSERT_EQ(rename(tmp.c_str(), file.c_str()), 0);
  };
  replace("finger on " + pgm + " 40 60\n");
  EXPECT_TRUE(s.finger(1).on);
  // The window shows the print: some ridge pixels far above the air level.
  const std::vector<uint8_t> sig = s.signal(1, 72, 128);
  int ridge = 0;
  for (uint8_t v : sig) ridge += v > 150;
  EXPECT_GT(ridge, 500);
  replace("finger off\n");
  EXPECT_FALSE(s.finger(2).on);
  unlink(file.c_str());
  EXPECT_FALSE(s.finger(3).on);
  rmdir(dir);
}

TEST(SensorScene, TimelineMotionAndFrontEnd) {
  auto p = std::make_shared<Picture>();
  p->cols = 100;
  p->rows = 100;
  p->pixels.assign(10000, 255);
  for (int x = 0; x < 100; ++x) p->pixels[50 * 100 + size_t(x)] = 0;  // one dark row at y = 50
  Scene s;
  s.noise = 0;
  s.air = 10;
  Phase on;
  on.at_ns = 1000;
  on.finger.on = true;
  on.finger.print = p;
  on.finger.y = 40;
  on.finger.vy = 10;  // 10 pixels per second downwards in the print
  s.timeline.push_back(on);
  EXPECT_FALSE(s.finger(0).on);
  // At the placement the dark row sits at window row 10; a second later at row 0.
  std::vector<uint8_t> a = s.signal(1000, 8, 20);
  EXPECT_EQ(a[10 * 8], 255);
  EXPECT_EQ(a[9 * 8], 10);
  std::vector<uint8_t> b = s.signal(1000 + 1000000000ull, 8, 20);
  EXPECT_EQ(b[0], 255);
  // pixel = clamp(offset + gain x signal / 16 + row offset)
  s.row_offsets = {0, 7};
  EXPECT_EQ(s.afe(100, 32, 200, 0, 0, 0), 500);
  EXPECT_EQ(s.afe(100, 32, 200, 1, 0, 0), 507);
  EXPECT_EQ(s.afe(900, 64, 255, 0, 0, 0), 1023);
  EXPECT_EQ(s.afe(-50, 16, 0, 0, 0, 0), 0);
}

}  // namespace
