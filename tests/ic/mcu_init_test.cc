// Binding the MCU families: the flash probe, the OTP identity, the 5721's
// variants, the 5705's touch-area detection and INIT_DEVICE.
#include <functional>

#include "ic_fixture.h"

namespace {

using sensorhost::McuConfig;

// The module type comes from the first two flash bytes. FF FF, as erased flash reads, means
// coating; the other two pairs tried here mean lens. The type then decides the image and through
// it the clock.
TEST_F(IcTest, FlashMarksTellLensFromCoating) {
  struct Case {
    uint8_t k0, k1;
    bool lens;
  };
  const Case cases[] = {{0xF0, 0x00, true}, {0x12, 0x5A, true}, {0xFF, 0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.k0) << " " << int(c.k1));
    // The clock is chosen once per family state, so a coating case after a lens case would keep 3
    // MHz without this reset.
    ic_5702_state_reset();
    vx_device_reset();
    McuConfig cfg;
    cfg.flash_k[0] = c.k0;
    cfg.flash_k[1] = c.k1;
    put(0x5702, cfg);
    ASSERT_EQ(bind(0x5702), 0);
    EXPECT_EQ(g_device->lens, c.lens ? 1 : 0);
    EXPECT_EQ(g_device->coating, c.lens ? 0 : 1);
    // The first download picks the clock of the module's image.
    EXPECT_EQ(m_5702.m_spi_speed, c.lens ? 3000000u : 5200000u);
    EXPECT_EQ(g_spi_speed, m_5702.m_spi_speed);
    // The probe reads two bytes at address 0, once per bind.
    EXPECT_EQ(chip->transcript().count("flash 000000 2"), 1u);
  }
}

// The identity is built from OTP byte 0x1D as the high half and 0x1E as the low half: 0x12 and
// 0x34 give 0x1234.
TEST_F(IcTest, OtpIdentityIsTheModelNumber) {
  McuConfig cfg;
  cfg.otp[0x10] = 0x03;
  cfg.otp[0x1D] = 0x12;
  cfg.otp[0x1E] = 0x34;
  put(0x5702, cfg);
  ASSERT_EQ(bind(0x5702), 0);
  EXPECT_EQ(g_device->cv_id, 0x1234u);
  // OTP reads go through the address and control registers.
  const auto w = names("wreg 240");
  // The first OTP read is of address 0x10, not of the identity bytes. Registers 2400 and 2401 take
  // the address as 00 and 10, then 2404 steps through 05, 01 and back to 00.
  const std::vector<std::string> one = {"wreg 2405=40", "wreg 2404=00", "wreg 2404=01",
                                        "wreg 2400=00", "wreg 2401=10", "wreg 2404=05",
                                        "wreg 2404=01", "wreg 2404=00"};
  // This keeps begin() + 8 below within the list; the writes of later OTP reads follow the first
  // eight.
  ASSERT_GE(w.size(), one.size());
  EXPECT_EQ(sensorhost::diff(one, std::vector<std::string>(w.begin(), w.begin() + 8)), "");
}

// Goes through the INIT_DEVICE command rather than calling bind() directly, so the message layout
// is covered along with the fields of the bound device.
TEST_F(IcTest, HeadFieldsOfEveryFamilyAtInitDevice) {
  struct Case {
    uint16_t id;
    uint8_t cols, rows;
  };
  const Case cases[] = {{0x5702, 72, 128}, {0x5705, 72, 128}, {0x5721, 96, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    ic_5702_state_reset();
    ic_5721_state_reset();
    vx_device_reset();
    put(c.id);
    Msg m(VX_CMD_TA_INIT_DEVICE, 2, 0);
    // The message carries the id low byte first: 0x5702 is sent as 02 57.
    m.data()[0] = uint8_t(c.id);
    m.data()[1] = uint8_t(c.id >> 8);
    ASSERT_EQ(vx_cmd_init_device(m.buf.data()), 0) << console;
    ASSERT_NE(g_device, nullptr);
    EXPECT_EQ(g_device->module_id, c.id);
    EXPECT_EQ(g_device->vendor_id, 0xFFFF);
    EXPECT_EQ(g_device->cols, c.cols);
    EXPECT_EQ(g_device->rows, c.rows);
    EXPECT_EQ(g_device->nav_cols, 48);
    EXPECT_EQ(g_device->nav_rows, 48);
    EXPECT_EQ(g_device->image_bits, 16);
    EXPECT_EQ(g_device->nav_bits, 8);
    EXPECT_EQ(g_device->self_calibrate, 1);
    EXPECT_EQ(g_device->coating, 1);
    EXPECT_TRUE(chip->violations().empty());
  }
}

// With no chip on the bus the read-back cannot match, so the download runs out of attempts and no
// device is left bound.
TEST_F(IcTest, EmptyBusNeverVerifiesTheFirmware) {
  for (uint16_t id : {0x5702, 0x5705, 0x5721}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    teehost::spi_reset();
    vx_device_reset();
    EXPECT_EQ(bind(id), -1);
    EXPECT_EQ(g_device, nullptr);
    // Three attempts, each one write of the code area.
    size_t writes = 0;
    // A code write is recognised by its size and direction: more than 2000 bytes sent and nothing
    // received. A read-back has a receive part and is not counted.
    for (const auto& t : teehost::spi_transcript())
      if (t.tx_len > 2000 && t.rx_len == 0) ++writes;
    EXPECT_EQ(writes, 3u);
  }
}

// A chip is present, so -100 and the empty transcript show that the configuration is checked
// before the first transfer.
TEST_F(IcTest, MissingConfigurationStopsBeforeAnyTraffic) {
  vx_config_reset();
  for (uint16_t id : {0x5702, 0x5721}) {
    put(id);
    EXPECT_EQ(bind(id), -100);
    EXPECT_TRUE(chip->transcript().ops().empty());
  }
}

// The OTP identity decides the sensor size, and the image transfer size follows from it at two
// bytes per pixel: 80 x 80 x 2 = 12800 and 96 x 96 x 2 = 18432.
TEST_F(IcTest, Identities5721SetGeometryAndTransferSizes) {
  struct Case {
    uint16_t identity;
    uint8_t resample;
    uint8_t cols, rs;
    int8_t algo_rs;
    uint16_t image_chunk;
  };
  // Resampling raises an 80 x 80 sensor to 96 x 96 and sets algo_rs. Switched off, the size stays
  // at 80. The 96 x 96 sensor is left alone even with the option on.
  const Case cases[] = {
      {0x4651, 1, 80, 96, 1, 12800},
      {0x4651, 0, 80, 80, 0, 12800},
      {0x1234, 1, 96, 96, 0, 18432},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.identity << " " << int(c.resample));
    ic_5721_state_reset();
    vx_device_reset();
    // The option has to be set before bind(), which derives the resampled size from it.
    config.u8(52, c.resample);
    resync();
    McuConfig cfg;
    cfg.otp[0x1D] = uint8_t(c.identity >> 8);
    cfg.otp[0x1E] = uint8_t(c.identity);
    put(0x5721, cfg);
    ASSERT_EQ(bind(0x5721), 0) << console;
    EXPECT_EQ(g_device->cv_id, c.identity);
    EXPECT_EQ(g_device->cols, c.cols);
    EXPECT_EQ(g_device->rows, c.cols);
    EXPECT_EQ(g_device->rs_cols, c.rs);
    EXPECT_EQ(g_device->rs_rows, c.rs);
    EXPECT_EQ(g_device->algo_rs, c.algo_rs);
    EXPECT_EQ(g_stpacksize[VX_STPACK_IMAGE], c.image_chunk);
    // These three sizes are the same for both identities.
    EXPECT_EQ(g_stpacksize[VX_STPACK_NAV], 0x4800);
    EXPECT_EQ(g_stpacksize[VX_STPACK_WRITE], 0x800);
    EXPECT_EQ(g_stpacksize[VX_STPACK_FLASH_READ], 0x400);
  }
}

// The 5705's touch-area detection on a chip that touches for exactly one
// candidate per band (tested with the candidate itself in the chip).
struct AreaWords {
  uint32_t w[4];
};
// Reads the 16 area bytes as four little-endian words: bytes 00 01 00 00 give 0x100, which is 0x20
// << 3.
AreaWords words(const uint8_t a[16]) {
  AreaWords r;
  for (int i = 0; i < 4; ++i) r.w[i] = vx_rd_le32(a + 4 * i);
  return r;
}

// The detection tries candidates in three bands: word 0 shifts up from 0x20, word 1 shifts down
// from 0x80000000, word 3 shifts down from 0x04000000. The hits are merged into one stored area.
// If nothing touches, the start value of each band is stored.
TEST_F(IcTest, TouchAreaDetectionOf5705) {
  struct Case {
    const char* what;
    std::function<bool(const AreaWords&)> touches;
    uint32_t want[4];
  };
  const Case cases[] = {
      {"one candidate per band",
       [](const AreaWords& a) {
         // Here the hits are 3 steps into the first band, 2 into the second and 5 into the third,
         // so the stored words are 0x100, 0x20000000, 0 and 0x00200000.
         return (a.w[0] == 0x20u << 3 && !a.w[1] && !a.w[2] && !a.w[3]) ||
                (!a.w[0] && a.w[1] == 0x80000000u >> 2 && !a.w[2] && !a.w[3]) ||
                (!a.w[0] && !a.w[1] && !a.w[2] && a.w[3] == 0x04000000u >> 5);
       },
       {0x20u << 3, 0x80000000u >> 2, 0, 0x04000000u >> 5}},
      {"an odd middle step",
       [](const AreaWords& a) {
         // An area of all zeros touches in this case, while one with only word 1 set does not. The
         // stored word 1 is then 0.
         return (a.w[0] == 0x20u && !a.w[3]) || (!a.w[0] && !a.w[1] && !a.w[2] && !a.w[3]) ||
                (!a.w[0] && a.w[3] == 0x04000000u);
       },
       {0x20, 0, 0, 0x04000000u}},
      {"nothing touches", [](const AreaWords&) { return false; },
       {0x20, 0x80000000u, 0, 0x04000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ic_5702_state_reset();
    vx_device_reset();
    McuConfig cfg;
    // The lambda refers to the case in the array, which outlives the loop pass, so the chip can
    // call it for as long as it stays in place.
    cfg.touch = [&c](const uint8_t area[16], uint8_t threshold, bool) {
      // Candidates are tested at the most sensitive level.
      return threshold == 8 && c.touches(words(area));
    };
    put(0x5705, cfg);
    ASSERT_EQ(bind(0x5705), 0);
    const AreaWords got = words(m_5702.m_unAreaCfgValue);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.w[i], c.want[i]) << "word " << i;
    // A later mode request loads the stored area and the configured level.
    chip->transcript().clear();
    // The area must come from the stored state, not from a new detection: 16 writes to the one
    // register 2165, in byte order.
    ASSERT_EQ(g_device->ops.config_device_mode(VX_DEVICE_MODE_WAIT_LEAVE), 0);
    std::vector<std::string> area;
    for (const auto& n : names("wreg 2165")) area.push_back(n);
    ASSERT_EQ(area.size(), 16u);
    for (int i = 0; i < 16; ++i) {
      char b[20];
      snprintf(b, sizeof b, "wreg 2165=%02X", m_5702.m_unAreaCfgValue[i]);
      EXPECT_EQ(area[size_t(i)], b);
    }
  }
  // The 5702 detects nothing and never loads an area.
  put(0x5702);
  ASSERT_EQ(bind(0x5702), 0);
  EXPECT_EQ(chip->transcript().count("wreg 2165"), 0u);
}

}  // namespace
