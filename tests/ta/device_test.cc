// Device record, chip-family binding and the bad-point map.
#include <string.h>

#include "ta_fixture.h"
#include "test_chip.h"
#include "vx_tables.h"

namespace {

class DeviceTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
    test_chip::reset();
  }
  void TearDown() override {
    test_chip::reset();
    TaTest::TearDown();
  }
  // Returns the bind's result instead of asserting it, because several tests here expect a
  // failure.
  int bind(uint16_t id) { return vx_device_init(&id); }
  bool logged(const std::string& part) {
    const vx_log_context& c = g_ta_log_context;
    for (auto& r : parse_ring(c.base, size_t(c.size - c.free)))
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(DeviceTest, HeadIsWrittenInWireOrder) {
  fingerprint_device d{};
  // Multi-byte fields go out low byte first: 0x5741 becomes 41 57, and the 32-bit cv_id 0x00A1B2C3
  // becomes C3 B2 A1 00.
  d.device_id = 0x5741;
  d.module_id = 0x1234;
  d.cv_id = 0x00A1B2C3;
  d.vendor_id = 0xFFFF;
  d.ic_version = 0x0102;
  d.device_mode = 7;
  d.cols = 64;
  d.rows = 80;
  d.nav_cols = 48;
  d.nav_rows = 48;
  d.rs_cols = 56;
  d.rs_rows = 52;
  d.coating = 1;
  d.lens = 1;
  // A signed -1 must appear as the single byte FF.
  d.self_calibrate = -1;
  d.chip_variant = 3;
  d.algo_rs = 1;
  d.image_bits = 10;
  d.nav_bits = 8;
  d.serial_number = 0x00ABCDEF;
  d.reserved34 = 1;
  d.agc_state = 2;
  d.reset_count = 5;
  d.screen_on = 1;
  d.charging = 1;
  const uint8_t want[VX_DEVICE_HEAD_SIZE] = {
      0x41, 0x57, 0x34, 0x12, 0xC3, 0xB2, 0xA1, 0x00,  // device, module, cv_id
      0xFF, 0xFF, 0x02, 0x01, 0x07, 0x00,              // vendor, ic version, mode
      0x40, 0x50, 0x30, 0x30, 0x38, 0x34,              // cols .. rs_rows
      0x01, 0x01, 0xFF, 0x03, 0x01, 0x00,              // coating .. reserved 25
      0x0A, 0x00, 0x08, 0x00,                          // image bits, nav bits
      0xEF, 0xCD, 0xAB, 0x00,                          // serial number at 30
      0x01, 0x02, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
  };
  uint8_t got[VX_DEVICE_HEAD_SIZE];
  // The 0xEE fill exposes a byte the serializer skips, including reserved ones that have to be
  // written as zero.
  memset(got, 0xEE, sizeof got);
  vx_device_head_serialize(&d, got);
  for (size_t i = 0; i < VX_DEVICE_HEAD_SIZE; ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;
}

TEST_F(DeviceTest, IdsBindTheirFamilyAndNoOther) {
  test_chip::bind(0x5711);
  EXPECT_EQ(bind(0x5711), 0);
  ASSERT_EQ(g_device, &m_fingerprint_device);
  EXPECT_EQ(g_device->device_id, 0x5711);
  EXPECT_EQ(g_device->cols, 24);
  // Counts driver inits. It is still 1 at the end of the test, which proves that the two refused
  // ids never reached a driver.
  EXPECT_EQ(test_chip::state().inits, 1);
  EXPECT_TRUE(logged("device id = 0x5711"));
  EXPECT_TRUE(logged("sensor resolution: 24 x 16."));
  EXPECT_TRUE(logged("self calibrate is CLOSE."));

  // A family whose driver is not part of the build has no init (0x5741's is
  // taken out of the table here), nor is 0x1234 a chip.
  for (vx_device_family& f : g_device_families)
    if (f.device_id == 0x5741) f.init = nullptr;
  // A good bind came before, so these checks also show that a refused one drops the old device and
  // its ops. The refused id stays readable in the static record while g_device is null.
  for (uint16_t id : {uint16_t(0x5741), uint16_t(0x1234)}) {
    EXPECT_EQ(bind(id), -5) << id;
    EXPECT_EQ(g_device, nullptr) << id;
    EXPECT_EQ(m_fingerprint_device.device_id, id);
    EXPECT_EQ(m_fingerprint_device.ops.config_device_mode, nullptr);
  }
  EXPECT_TRUE(logged("'I/O error'."));
  EXPECT_EQ(test_chip::state().inits, 1);
}

TEST_F(DeviceTest, FailedInitLeavesNoDevice) {
  test_chip::bind(0x5731);
  // The driver's own error must come back unchanged, with neither a device nor a bad-point map
  // left behind.
  test_chip::state().init_result = -107;
  EXPECT_EQ(bind(0x5731), -107);
  EXPECT_EQ(g_device, nullptr);
  EXPECT_EQ(g_pBadpoints, nullptr);
  EXPECT_TRUE(logged("'Maybe no device'."));
}

TEST_F(DeviceTest, BindStartsFromAClearRecordKeepingScreenAndCharger) {
  test_chip::bind(0x5731);
  test_chip::bind(0x5741);
  ASSERT_EQ(bind(0x5731), 0);
  // Four fields are set before binding another family: the serial number and AGC state must be
  // cleared, while the screen and charger flags must survive.
  g_device->screen_on = 1;
  g_device->charging = 1;
  g_device->serial_number = 0x123456;
  g_device->agc_state = 3;
  // A family that fills no soft reset must not inherit one.
  test_chip::state().with_soft_reset = false;
  ASSERT_EQ(bind(0x5741), 0);
  EXPECT_EQ(g_device->serial_number, 0u);
  EXPECT_EQ(g_device->agc_state, 0);
  EXPECT_EQ(g_device->ops.soft_reset, nullptr);
  EXPECT_EQ(g_device->screen_on, 1);
  EXPECT_EQ(g_device->charging, 1);
  EXPECT_EQ(g_device->device_id, 0x5741);
}

TEST_F(DeviceTest, BadPointMapFollowsTheBoundGeometry) {
  test_chip::bind(0x5731);
  ASSERT_EQ(bind(0x5731), 0);
  ASSERT_NE(g_pBadpoints, nullptr);
  // The map has one byte per pixel: 24 x 16 gives 384 entries, all zero at first.
  EXPECT_EQ(g_badpoints_size, 24u * 16u);
  for (uint32_t i = 0; i < g_badpoints_size; ++i) ASSERT_EQ(g_pBadpoints[i], 0);
  // Same geometry: the map and its marks are kept.
  g_pBadpoints[5] = 1;
  // The pointer is kept to prove that a second bind with equal geometry reuses the same
  // allocation.
  uint8_t* const first = g_pBadpoints;
  ASSERT_EQ(bind(0x5731), 0);
  EXPECT_EQ(g_pBadpoints, first);
  EXPECT_EQ(g_pBadpoints[5], 1);
  // A larger chip gets a map of its own size (the sanitizer build checks
  // that it is really that large).
  test_chip::state().cols = 64;
  test_chip::state().rows = 80;
  ASSERT_EQ(bind(0x5731), 0);
  EXPECT_EQ(g_badpoints_size, 64u * 80u);
  // Writes all 5120 bytes (64 x 80), so a map still sized for 384 would be overrun here.
  memset(g_pBadpoints, 0, g_badpoints_size);

  EXPECT_EQ(vx_device_free(), 0);
  EXPECT_EQ(g_device, nullptr);
  EXPECT_EQ(g_pBadpoints, nullptr);
  EXPECT_EQ(g_badpoints_size, 0u);
  EXPECT_EQ(m_fingerprint_device.cols, 0);
  EXPECT_EQ(m_fingerprint_device.ops.config_device_mode, nullptr);
  EXPECT_TRUE(logged("has g_pBadpoints, free..."));
  // Freeing again with nothing bound is allowed and returns 0.
  EXPECT_EQ(vx_device_free(), 0);
}

TEST_F(DeviceTest, BadPointMapThatCannotBeHadDoesNotFailTheBind) {
  test_chip::bind(0x5731);
  // Fails just the request for 384 bytes, the map's size, so other allocations of the bind go
  // through unless they have that very size.
  teehost::set_malloc_failure([](size_t n) { return n == 24 * 16; });
  EXPECT_EQ(bind(0x5731), 0);
  // The hook is removed before the checks, so later allocations are not affected.
  teehost::set_malloc_failure(nullptr);
  EXPECT_NE(g_device, nullptr);
  EXPECT_EQ(g_pBadpoints, nullptr);
  EXPECT_TRUE(logged("Can't malloc(384) for g_pBadpoints."));
}

TEST_F(DeviceTest, InitDeviceCommandNeedsTheId) {
  test_chip::bind(0x5733);
  // One byte is not enough for a 16-bit id, so the command answers -22 and binds nothing.
  Msg none(VX_CMD_TA_INIT_DEVICE, 1, 1);
  none.data()[0] = 0x33;
  none.invoke();
  EXPECT_EQ(none.result(), -22);
  EXPECT_EQ(g_device, nullptr);

  Msg ok(VX_CMD_TA_INIT_DEVICE, 2, 2);
  // The id arrives low byte first: 33 57 is 0x5733. The reply carries two bytes, starting with the
  // same 33.
  ok.data()[0] = 0x33;
  ok.data()[1] = 0x57;
  ok.invoke();
  EXPECT_EQ(ok.result(), 0);
  EXPECT_EQ(ok.dlen(), 2);
  EXPECT_EQ(ok.data()[0], 0x33);
  ASSERT_NE(g_device, nullptr);
  EXPECT_EQ(g_device->device_id, 0x5733);

  Msg unknown(VX_CMD_TA_INIT_DEVICE, 2, 2);
  unknown.data()[0] = 0x99;
  unknown.data()[1] = 0x57;
  unknown.invoke();
  // 0x5799 has no family. The refusal also unbinds the 0x5733 device that the previous message had
  // bound.
  EXPECT_EQ(unknown.result(), -5);
  EXPECT_EQ(g_device, nullptr);
}

}  // namespace
