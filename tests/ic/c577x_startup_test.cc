// The 577x family bound by device id and brought up on its simulated chip:
// the variant table, the efuse trims and calibration data, the threshold,
// scan-count and vendor helpers, the speed ladder and the speed detection,
// and the whole start-up per variant.
#include "c577x_fixture.h"

namespace {

using sensorhost::FaultKind;

// Each variant is bound twice, with configuration byte 54 at 0 and at 1. The state reset at the
// top of each pass drops the previous variant's lists and gain values, so every expectation rests
// on the fresh bind alone.
TEST_F(Ic577xTest, VariantTable) {
  struct Row {
    uint16_t id;
    uint32_t cv_id;
    uint8_t cols, rows, nav_cols, nav_rows, rs_on_cols, rs_on_rows;
    uint32_t image, agc, nav;
    int8_t variant;
    ic5771_agc_t agc_start;
    uint16_t base;
    bool forces_19;
  } rows[] = {
      {0x5771, 0x4608, 64, 64, 48, 48, 96, 96, 8192, 2304, 2304, 2, {0, 0xA0, 0x4C, 0}, 128, false},
      {0x5773, 0x4608C, 64, 64, 48, 48, 96, 96, 8192, 2304, 2304, 3, {0, 0x4C, 0x80, 0}, 128, true},
      {0x5781, 0x4688D, 80, 80, 48, 48, 96, 96, 12800, 4096, 2304, 2, {0, 0x75, 0x4C, 0}, 160, false},
      {0x5733, 0x4606, 52, 56, 52, 40, 78, 84, 5824, 2496, 2080, 3, {0, 0x20, 0x50, 0}, 128, true},
  };
  for (const Row& w : rows) {
    for (uint8_t rs : {0, 1}) {
      SCOPED_TRACE(testing::Message() << std::hex << w.id << " algo_rs " << int(rs));
      ic_577x_state_reset();
      // Byte 19 is preset to 1 so that a bind that forces it to 0 can be told from one that leaves
      // it alone. Both bytes must be set before the resync, since the driver reads the synced copy
      // and not this one.
      config.u8(54, rs).u8(19, 1);
      resync();
      bound(w.id);
      const fingerprint_device& d = *g_device;
      EXPECT_TRUE(names().empty());  // the bind touches no chip
      EXPECT_EQ(d.cv_id, w.cv_id);
      EXPECT_EQ(d.module_id, w.id);
      EXPECT_EQ(d.cols, w.cols);
      EXPECT_EQ(d.rows, w.rows);
      EXPECT_EQ(d.nav_cols, w.nav_cols);
      EXPECT_EQ(d.nav_rows, w.nav_rows);
      // With byte 54 at 0 the rs size is the plain sensor size; with 1 it is the variant's own
      // larger size, such as 64 to 96 on the 5771 or 52 to 78 on the 5733.
      EXPECT_EQ(d.rs_cols, rs ? w.rs_on_cols : w.cols);
      EXPECT_EQ(d.rs_rows, rs ? w.rs_on_rows : w.rows);
      // The image size counts two bytes a pixel, matching the 16 image bits below: 64 x 64 x 2 =
      // 8192, and 52 x 56 x 2 = 5824 on the 5733.
      EXPECT_EQ(m_577x.m_577x_ic_info[3], w.image);
      EXPECT_EQ(m_577x.m_577x_ic_info[6], w.agc);
      // Navigation pixels take one byte each: 48 x 48 = 2304, and 52 x 40 = 2080 on the 5733.
      EXPECT_EQ(m_577x.m_577x_ic_info[7], w.nav);
      EXPECT_EQ(d.chip_variant, w.variant);
      EXPECT_EQ(d.image_bits, 16);
      EXPECT_EQ(d.nav_bits, 8);
      for (const ic5771_agc_t& a : {m_577x.m_5771_agc_img_info, m_577x.m_5771_agc_fgr_info,
                                    m_577x.m_5771_agc_nav_info}) {
        EXPECT_EQ(a.base1, w.agc_start.base1);
        EXPECT_EQ(a.base2, w.agc_start.base2);
        EXPECT_EQ(a.gain, 0);
      }
      for (uint16_t b : m_577x.m_577x_finger_base) EXPECT_EQ(b, w.base);
      // The bind changes the synced configuration itself, so the 1 written above is gone on the
      // 5773 and 5733 until the next resync.
      EXPECT_EQ(g_config->u8(19), w.forces_19 ? 0 : 1);
      EXPECT_EQ(g_stpacksize[VX_STPACK_IMAGE], 0x2400);
      // The lists of the variant carry the entry counts of its table.
      const uint16_t* counts = ic_577x_list_counts(w.id);
      for (int s = 0; s < IC577X_LIST_COUNT; ++s) {
        // A list entry is four bytes long, so a count of 27 means a length of 108. A slot the
        // variant does not use has count 0 and must also have a null pointer.
        EXPECT_EQ(m_577x.ic_577x_list[s].len, counts[s] * 4) << "slot " << s;
        EXPECT_EQ(m_577x.ic_577x_list[s].pData != nullptr, counts[s] != 0) << "slot " << s;
      }
    }
  }
}

TEST_F(Ic577xTest, ListCountsAndShortLists) {
  // A few entry counts written out from the table, and the 5733's
  // sensor-difference image list, which is its capture list.
  EXPECT_EQ(ic_577x_list_counts(0x5773)[IC577X_SENSOR_DIFFER_CALIBRATION_CONFIG], 63);
  EXPECT_EQ(ic_577x_list_counts(0x5781)[IC577X_FGR_MODULE_RST], 3);
  EXPECT_EQ(ic_577x_list_counts(0x5733)[IC577X_SOFT_RST], 27);
  EXPECT_EQ(ic_577x_list_counts(0x1234), nullptr);
  EXPECT_EQ(ic_577x_fw_init(0x1234), -22);
  ASSERT_EQ(ic_577x_fw_init(0x5733), 0);
  // This compares addresses and not contents: the two slots share one table, so a change to the
  // capture list changes both.
  EXPECT_EQ(m_577x.ic_577x_list[IC577X_SENSOR_DIFFER_CONFIG].pData,
            m_577x.ic_577x_list[IC577X_CAPTURE_IMAGE].pData);
  // The copy is taken from the global list table at the time of the call, so the same helper shows
  // the 5733 lists here and the 5781 lists after the second ic_577x_fw_init. Comparing whole
  // vectors checks the length along with the bytes.
  auto bytes = [](int slot) {
    const ic577x_list_t& l = m_577x.ic_577x_list[slot];
    return Bytes(l.pData, l.pData + l.len);
  };
  EXPECT_EQ(bytes(IC577X_DETECT_TX_EN), (Bytes{0x07, 0, 0, 0, 0x0A, 0, 0, 0, 0x7C, 0, 0x5A, 0x5A}));
  EXPECT_EQ(bytes(IC577X_CLEAR_INT), (Bytes{0x50, 0x0C, 1, 0, 0x50, 0x8B, 0x1F, 0}));
  EXPECT_EQ(bytes(IC577X_SINGLE_TOUCH_REGION), (Bytes{0x50, 0x1D, 0x52, 0x52, 0x50, 0x8D, 0x45, 0}));
  ASSERT_EQ(ic_577x_fw_init(0x5781), 0);
  EXPECT_EQ(bytes(IC577X_FGR_MODULE_RST),
            (Bytes{0x50, 0x00, 4, 0, 0x50, 0x80, 0x13, 0x16, 0x50, 0x82, 0x4C, 0}));
  EXPECT_EQ(bytes(IC577X_CLEAR_INT), (Bytes{0x50, 0x0B, 1, 0, 0x50, 0x8B, 0x1F, 0}));
  EXPECT_EQ(bytes(IC577X_OPEN_CRC), (Bytes{0x26, 0, 1, 1, 0x26, 0, 0, 0, 0x22, 0, 1, 1}));
  EXPECT_EQ(bytes(IC577X_CYCLE_CALIBRATION), (Bytes{0x50, 0x89, 7, 7, 0x50, 0x8D, 0x11, 0}));
  EXPECT_EQ(bytes(IC577X_SINGLE_CALIBRATION), (Bytes{0x50, 0x89, 7, 7, 0x50, 0x8D, 0x51, 0}));
  EXPECT_EQ(bytes(IC577X_CLEAR_BASE_CAL_INT), (Bytes{0x50, 0x8B, 5, 0}));
  EXPECT_EQ(bytes(IC577X_IMAGE_SCAN_START), (Bytes{0x50, 0xC2, 1, 0}));
  EXPECT_EQ(bytes(IC577X_CLEAR_IMAGE_INT), (Bytes{0x50, 0x4B, 1, 0}));
}

TEST_F(Ic577xTest, InitWithoutConfigurationOrForAnUnknownId) {
  // The fixture has already synced a configuration, so it has to be dropped first to reach the
  // -100 path.
  vx_config_reset();
  put(0x5773);
  uint16_t id = 0x5773;
  EXPECT_EQ(vx_device_init(&id), -100);
  EXPECT_EQ(g_device, nullptr);
  resync();
  // Called directly for an id of no variant.
  g_device = &m_fingerprint_device;
  // The id is set by hand because vx_device_init, which normally fills it in, is bypassed.
  // g_device must point at the structure before the call and is cleared again at the end.
  m_fingerprint_device.device_id = 0x5772;
  EXPECT_EQ(ic_5771_init(), -22);
  EXPECT_EQ(m_fingerprint_device.nav_cols, 48);
  g_device = nullptr;
}

TEST_F(Ic577xTest, AnalogTrimsFromTheEfuse) {
  for (uint16_t id : {0x5773, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    sensorhost::Chip577xConfig cfg;
    cfg.efuse = sensorhost::Chip577x::default_efuse(id, 128, 0x60);
    cfg.efuse[0] = 0x5A;
    // All bits set makes the result show the masks directly: six, four and five bits are kept on
    // the 5773, while the 5733 keeps the whole of byte 2.
    cfg.efuse[1] = cfg.efuse[2] = cfg.efuse[3] = 0xFF;
    bound(id, cfg);
    ASSERT_EQ(ic_5771_read_efuse_analog(), 0);
    const Bytes want = id == 0x5773 ? Bytes{0x5A, 0x3F, 0x0F, 0x1F} : Bytes{0x5A, 0x3F, 0xFF, 0x1F};
    EXPECT_EQ(Bytes(m_577x.m_5773_efuse_analog, m_577x.m_5773_efuse_analog + 4), want);
    // Without the marker the defaults stay.
    chip->config().efuse[0] = 0x00;
    // Byte 0 still holds the marker from the first read and is cleared by hand. Bytes 1 to 3 are
    // left as they were, so the match below shows that a read without the marker puts the defaults
    // back over earlier trims.
    m_577x.m_5773_efuse_analog[0] = 0;
    ASSERT_EQ(ic_5771_read_efuse_analog(), 0);
    const Bytes dflt = id == 0x5773 ? Bytes{0, 0x20, 0x07, 0x0F} : Bytes{0, 0x21, 0x87, 0x0F};
    EXPECT_EQ(Bytes(m_577x.m_5773_efuse_analog, m_577x.m_5773_efuse_analog + 4), dflt);
    no_violations();
  }
}

TEST_F(Ic577xTest, EfuseReadFrames) {
  bound(0x5773);
  uint8_t b[3] = {};
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_read_efuse_buf(0x06, b, 3), 0);
  const Names got = names();
  // After the idle step: enable, begin, address, one priming read, three
  // reads, end, disable.
  const size_t at = chip->transcript().find("wreg 09=01");
  // The position is used for iterator arithmetic below, so a missing enable write has to end the
  // test here.
  ASSERT_LT(at, got.size());
  const Names want = {"wreg 09=01", "cmdr 21", "cmd 72(0)", "cmdr 21", "cmd 74(6)", "cmdr 21",
                      "cmdr 75", "cmdr 75", "cmdr 75", "cmdr 75", "cmd 70(0)", "cmdr 21",
                      "wreg 09=00", "cmdr 21"};
  EXPECT_EQ(Names(got.begin() + long(at), got.end()), want);
  // Address 6 with length 3 must give efuse bytes 6 to 8. Storing the priming read as data would
  // shift the result by one.
  EXPECT_EQ(Bytes(b, b + 3), Bytes(chip->config().efuse.begin() + 6, chip->config().efuse.begin() + 9));
  EXPECT_EQ(ic_5771_read_efuse_buf(0, nullptr, 3), -22);
  EXPECT_EQ(ic_5771_read_efuse_buf(0, b, 0), -22);
}

// The efuse calibration block of a 5773 or 5733 with the given rows bytes.
sensorhost::Chip577xConfig efuse_with(uint16_t id, std::initializer_list<std::pair<int, uint8_t>> bytes,
                                      bool fix_crc = true) {
  sensorhost::Chip577xConfig cfg;
  cfg.efuse = sensorhost::Chip577x::default_efuse(id, 128, 0x60);
  // Indices count from the start of the calibration block, which lies at efuse byte 6. The
  // overrides go in before the CRC is computed, so that it covers them.
  for (auto [i, v] : bytes) cfg.efuse[size_t(6 + i)] = v;
  // The length includes the CRC as last byte: efuse byte 46 on the 5733 and byte 47 on the 5773.
  const int n = id == 0x5733 ? 41 : 42;
  if (fix_crc) {
    // CRC-8 with polynomial 0x31, start value 0, highest bit first, over all bytes of the block
    // but the last. For example, a value of 0x80 shifts out its top bit and becomes 0x31.
    uint8_t c = 0;
    for (int i = 0; i < n - 1; ++i) {
      c ^= cfg.efuse[size_t(6 + i)];
      for (int k = 0; k < 8; ++k) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x31 : c << 1);
    }
    cfg.efuse[size_t(6 + n - 1)] = c;
  }
  return cfg;
}

TEST_F(Ic577xTest, EfuseRowsOfBothLayouts) {
  {
    // From byte 10 on, each byte holds two rows, high nibble first, each doubled. Byte 10 gives
    // rows 1 and 2 and byte 40 gives rows 61 and 62, which leaves rows 0 and 63 without data and
    // at 0. Byte 0 is the detector's base1, and bytes 1, 3 and 8 are finger bases 0, 1 and 6.
    bound(0x5773, efuse_with(0x5773, {{0, 0x58}, {1, 130}, {3, 131}, {8, 136}, {10, 0x31}, {40, 0xF2}}));
    ASSERT_EQ(ic_5771_read_efuse_data(), 0);
    const uint8_t* r = m_577x.m_577x_rowCompensate;
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 6);   // high nibble 3 x 2
    EXPECT_EQ(r[2], 2);   // low nibble 1 x 2
    EXPECT_EQ(r[61], 30); // byte 40: 0xF x 2
    EXPECT_EQ(r[62], 4);
    EXPECT_EQ(r[63], 0);
    EXPECT_EQ(m_577x.m_5771_agc_fgr_info.base1, 0x58);
    EXPECT_EQ(m_577x.m_577x_finger_base[0], 130);
    EXPECT_EQ(m_577x.m_577x_finger_base[1], 131);
    EXPECT_EQ(m_577x.m_577x_finger_base[6], 136);
    // The rows went to bank 1 of the chip.
    EXPECT_EQ(chip->reg(1, 1), 6);
    EXPECT_EQ(chip->reg(61, 1), 30);
  }
  ic_577x_state_reset();
  {
    // In this layout the two outer rows at each end have a byte of their own with the top bit
    // dropped, so 0x85 gives 0x05 and 0xFF gives 0x7F. Bytes 12 to 37 hold rows 2 to 53 as doubled
    // nibbles, but low nibble first: 0x21 gives 2 and then 4 in reverse, that is row 2 = 1 x 2...
    bound(0x5733, efuse_with(0x5733, {{10, 0x85}, {11, 0x7F}, {12, 0x21}, {37, 0x43}, {38, 0xFF},
                                      {39, 0x01}}));
    ASSERT_EQ(ic_5771_read_efuse_data(), 0);
    const uint8_t* r = m_577x.m_577x_rowCompensate;
    EXPECT_EQ(r[0], 0x05);
    EXPECT_EQ(r[1], 0x7F);
    EXPECT_EQ(r[2], 4);
    EXPECT_EQ(r[3], 2);
    EXPECT_EQ(r[52], 8);
    EXPECT_EQ(r[53], 6);
    EXPECT_EQ(r[54], 0x7F);
    EXPECT_EQ(r[55], 0x01);
  }
}

TEST_F(Ic577xTest, EfuseDataFailures) {
  // A 5733 block whose CRC is wrong: -5 and the rows stay 0.
  bound(0x5733, efuse_with(0x5733, {{12, 0x77}}, false));
  // Byte 40 of the block is the 5733's CRC byte.
  chip->config().efuse[6 + 40] ^= 0x01;
  EXPECT_EQ(ic_5771_read_efuse_data(), -5);
  for (int r = 0; r < 56; ++r) EXPECT_EQ(m_577x.m_577x_rowCompensate[r], 0);
  // An empty block (byte 0 is 0 or 0xFF) is -5 too.
  for (uint8_t b0 : {0x00, 0xFF}) {
    ic_577x_state_reset();
    // The helper recomputes the CRC after setting byte 0, so the -5 comes from the empty-block
    // check and not from a CRC mismatch.
    bound(0x5773, efuse_with(0x5773, {{0, b0}}));
    EXPECT_EQ(ic_5771_read_efuse_data(), -5);
  }
}

TEST_F(Ic577xTest, Early5773FallsBackWithoutEfuse) {
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(int(version));
    ic_577x_state_reset();
    sensorhost::Chip577xConfig cfg;
    cfg.blank_efuse = true;
    cfg.version = version;
    // The chip is bound without being started, because started() asserts that init_config returns
    // 0 and version 2 must fail here. Version 1 carries on under the 5771's module id and variant.
    bound(0x5773, cfg, touch_scene(10 * kSecond));
    const int r = g_device->ops.init_config();
    if (version == 1) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(g_device->chip_variant, 2);
      EXPECT_EQ(g_device->module_id, 0x5771);
    } else {
      EXPECT_EQ(r, -5);
      EXPECT_EQ(g_device->chip_variant, 3);
    }
  }
}

TEST_F(Ic577xTest, ThresholdsScanTimesAndVendor) {
  bound(0x5771);
  // 250 is chosen to pass one byte once the first call adds 8: 258 is stored as 2. The second call
  // stores the threshold unchanged.
  config.u32(363, 250);
  resync();
  ASSERT_EQ(ic_5771_cfg_device(0, 0), 0);
  EXPECT_EQ(names(), (Names{"cmd 17(1)", "wcont0 3"}));
  EXPECT_EQ(chip->reg(0x86), 2);  // 258 modulo 256
  EXPECT_EQ(chip->reg(0x87), 5);
  chip->transcript().clear();
  ASSERT_EQ(ic_5771_cfg_device(1, 1), 0);
  EXPECT_EQ(names(), (Names{"cmd 17(1)", "cmd 17(0)", "cmd 17(1)", "wcont0 3"}));
  EXPECT_EQ(chip->reg(0x86), 250);
  EXPECT_EQ(chip->reg(0x87), 2);
  EXPECT_EQ(ic_5771_set_finger_detect_thr(1, 10, 6), -22);

  // Scan counts per variant: {scans, 5771, 5781, 5773, 5733} as code, flag.
  struct Row {
    int scans;
    uint8_t v[4][2];
  } table[] = {
      {32, {{2, 0}, {5, 0}, {5, 0}, {5, 0}}},
      {64, {{4, 1}, {7, 1}, {7, 0}, {7, 0}}},
      {128, {{7, 1}, {0x0B, 1}, {0x0B, 1}, {0x0B, 1}}},
      {48, {{4, 1}, {7, 1}, {7, 1}, {7, 1}}},
  };
  // The order must match the columns of the table above, with the 5781 before the 5773. The count
  // 48 stands for a value without a code of its own: it gets the code of 64 scans, but with flag 1
  // even where 64 itself has flag 0.
  const uint16_t ids[4] = {0x5771, 0x5781, 0x5773, 0x5733};
  for (int k = 0; k < 4; ++k) {
    ic_577x_state_reset();
    bound(ids[k]);
    for (const Row& row : table) {
      ASSERT_EQ(ic_5771_set_scan_times(row.scans), 0);
      EXPECT_EQ(chip->reg(0xE0), row.v[k][0]) << std::hex << ids[k] << " " << std::dec << row.scans;
      EXPECT_EQ(chip->reg(0xEA), row.v[k][1]) << std::hex << ids[k] << " " << std::dec << row.scans;
    }
  }

  for (auto [bits, code] : {std::pair{0, 1}, {1, 3}, {2, 2}, {3, 4}}) {
    ic_577x_state_reset();
    sensorhost::Chip577xConfig cfg;
    // The six upper bits are set so that a driver that does not mask them off would miss the
    // expected code. Bits 1 and 2 map crosswise, to 3 and 2.
    cfg.vendor_bits = uint8_t(0xFC | bits);
    bound(0x5781, cfg);
    ASSERT_EQ(ic_5771_get_vendor_id(), 0);
    EXPECT_EQ(g_device->vendor_id, code);
  }
}

TEST_F(Ic577xTest, SpeedRanksAndLadder) {
  struct Row {
    uint16_t id;
    int code, rank;
  } ranks[] = {{0x5771, 2, 0}, {0x5771, 4, 1}, {0x5771, 5, 1}, {0x5771, 7, 2}, {0x5733, 5, 0},
               {0x5781, 5, 0}, {0x5773, 7, 1}, {0x5781, 0x0B, 2}, {0x5733, 2, 1}};
  for (const Row& r : ranks) {
    // The helpers need just the chip type, so no chip is bound. The same code ranks differently by
    // type: 5 is rank 0 on the 5781 and 5733 but rank 1 on the 5771.
    m_577x.m_577x_ic_type = r.id;
    EXPECT_EQ(ic_5771_get_spi_rank(r.code), r.rank) << std::hex << r.id << " code " << r.code;
  }
  int32_t hz = 0;
  m_577x.m_577x_ic_type = 0x5771;
  for (auto [rank, want] : {std::pair{0, 6000000}, {1, 3800000}, {2, 2200000}}) {
    ASSERT_EQ(ic_5771_get_spi_speed(rank, &hz), 0);
    EXPECT_EQ(hz, want);
  }
  // The 7 is a mark: a refused rank must leave the caller's value untouched.
  hz = 7;
  EXPECT_EQ(ic_5771_get_spi_speed(3, &hz), -22);
  EXPECT_EQ(hz, 7);
  m_577x.m_577x_ic_type = 0x5781;
  ASSERT_EQ(ic_5771_get_spi_speed(2, &hz), 0);
  EXPECT_EQ(hz, 6000000);
}

TEST_F(Ic577xTest, SpeedDetection) {
  {
    // A 5771 whose image reads underflow above about 3.6 MHz: 3.8 and 3.6
    // fail, 3.4 reads, then the margin of all three.
    sensorhost::Chip577xConfig cfg;
    cfg.image_max_hz = 3600000;
    started(0x5771, cfg, touch_scene(10 * kSecond));
    // The search steps down by 200 kHz and ends at 3.4 MHz, and the start-up then takes off
    // another 100 kHz.
    EXPECT_EQ(m_577x.m_5771_spi_speed, 3300000);
    EXPECT_EQ(m_577x.m_5771_agc_speed, 3700000);
    EXPECT_EQ(m_577x.m_5771_nav_speed, 5700000);
    // The start-up left 3.3 MHz behind, so the search is put back at its starting speed. Called
    // alone it ends at 3.4 MHz, as the margin is not part of it. The transcript is cleared after
    // the soft reset, which would otherwise add to the count of resets.
    m_577x.m_5771_spi_speed = 3800000;
    ASSERT_EQ(ic_5771_soft_reset(), 0);
    chip->transcript().clear();
    EXPECT_EQ(ic_5771_spi_speed_for_image(), 0);
    EXPECT_EQ(m_577x.m_5771_spi_speed, 3400000);
    EXPECT_EQ(count("cmd 8F"), 2u);  // each failed read reset the chip
  }
  ic_577x_state_reset();
  {
    // A 5773 whose navigation reads never succeed: -5 there, and no margin.
    sensorhost::Chip577xConfig cfg;
    // The limit lies far below every speed the search tries, so all reads fail: 6.0 MHz less six
    // steps of 0.2 is 4.8. The start-up still returns 0, as started() asserts.
    cfg.nav_max_hz = 500000;
    started(0x5773, cfg, touch_scene(10 * kSecond));
    EXPECT_EQ(m_577x.m_5771_spi_speed, 6000000);
    EXPECT_EQ(m_577x.m_5771_agc_speed, 6000000);
    EXPECT_EQ(m_577x.m_5771_nav_speed, 4800000);  // six reads, 200 kHz lower each
    EXPECT_EQ(ic_5771_spi_speed_for_nav(), -5);
  }
}

TEST_F(Ic577xTest, SpeedDetectionReportsAFailedSetUpStep) {
  // The start-up has to finish before the fault is added, since the fault has no end and would
  // fail init_config as well.
  started(0x5773, {}, touch_scene(10 * kSecond));
  // Every write read back with a wrong CRC: the first configuration step
  // fails, and its code is the result (not the 0 of a read never made).
  chip->add_fault({"cmdr 21", FaultKind::answer, 0, {0x00, 0x01}, 0, -1});
  EXPECT_EQ(ic_5771_spi_speed_for_image(), -104);
  EXPECT_EQ(count("fifo"), 0u);
}

TEST_F(Ic577xTest, WholeStartUpPerVariant) {
  for (uint16_t id : {0x5771, 0x5773, 0x5781, 0x5733}) {
    SCOPED_TRACE(testing::Message() << std::hex << id);
    ic_577x_state_reset();
    // The synced copy is renewed for each variant because a 5773 or 5733 bind changes byte 19 in
    // it.
    resync();
    // The finger is due ten seconds in, so the detector calibration of the start-up sees a bare
    // sensor.
    started(id, {}, touch_scene(10 * kSecond));
    EXPECT_EQ(g_device->vendor_id, 3);  // vendor bits 1
    EXPECT_EQ(g_device->ic_version, 4);
    EXPECT_EQ(m_577x.m_finger_base_init, 1);
    // On the 5781 this differs from the 160 set by the bind, so the value must have come from the
    // start-up.
    EXPECT_EQ(m_577x.m_577x_finger_base[0], 128);
    // The detector calibration found base1 on the variants without efuse
    // data; the others took it from the efuse.
    EXPECT_EQ(m_577x.m_5771_agc_fgr_info.base1, 0x60);
  }
}

}  // namespace
