// Calibration tables, the bad-point verdict, the sensor tests and the
// capture dumps.
#include "commands_fixture.h"
#include "fp_descramble.h"
#include "sensorhost/codec.h"
#include "vx_image.h"
#include "vx_platform.h"

namespace {

using DiagnosticsTest = CommandsTest;

// The limits are probed at the last passing word and the one after it, for example 0x0417 and
// 0x0418 on 0x5771. On 0x5702 a coating of 1 lets 0x0624 pass, where 0x040D already fails without
// it, and negative words pass there too.
TEST_F(DiagnosticsTest, BadpointLimits) {
  struct Case {
    uint16_t chip;
    int8_t coating;
    int32_t word;
    uint32_t ok;
  } cases[] = {
      {0x5771, 0, 0x0417, 1}, {0x5771, 0, 0x0418, 0}, {0x5771, 0, 0x0500, 0},
      {0x5773, 0, 0x0417, 1}, {0x5733, 0, 0x0311, 1}, {0x5733, 0, 0x0312, 0},
      {0x5733, 0, 0x0411, 0}, {0x5781, 0, 0x0624, 1}, {0x5781, 0, 0x0625, 0},
      {0x5702, 0, 0x040C, 1}, {0x5702, 0, 0x040D, 0}, {0x5702, 1, 0x0624, 1},
      {0x5702, 1, 0x0724, 0}, {0x5702, 0, -105, 1},   {0x5702, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip << " " << c.word);
    // The record is filled by hand rather than bound, since the verdict is tested here from the
    // chip id and coating alone.
    m_fingerprint_device = fingerprint_device{};
    m_fingerprint_device.device_id = c.chip;
    m_fingerprint_device.coating = c.coating;
    g_device = &m_fingerprint_device;
    // Starts from the opposite verdict, so the check below fails if the call leaves the flag
    // alone.
    g_sensor_is_ok = 1 - c.ok;
    EXPECT_EQ(vx_get_badpoint(c.word), c.ok);
    EXPECT_EQ(g_sensor_is_ok, c.ok);
  }
  // Detaches the hand-filled record, so that it is not taken for a bound device afterwards.
  g_device = nullptr;
}

// Reads the first factor of the loaded table; calibration data with a table must be present.
float first_factor() { return vx_calibration_data_table(g_context.calibration_data)[0]; }

// Loading takes the second file, then the first, then a new zero table;
// saving a table out of range reloads the stored one.
TEST_F(DiagnosticsTest, KtableLoadOrderAndBadSave) {
  // Has to be set before start(), so that the sensor comes up as a self-calibrating one.
  test_chip::state().self_calibrate = 1;
  start();
  ASSERT_EQ(last_result, 0);
  const int32_t bytes = 24 * 16 * 4;
  // The two files get different fills, so the first factor tells which one was loaded: 2.0 for the
  // second file, 1.0 for the first.
  std::vector<float> one(24 * 16, 1.0f), two(24 * 16, 2.0f);
  ASSERT_EQ(vx_calibration_save_ktable(one.data(), bytes, "machine_kvalue1.k"), 0);
  ASSERT_EQ(vx_calibration_save_ktable(two.data(), bytes, "machine_kvalue2.k"), 0);
  EXPECT_EQ(vx_load_ktable(), 0);
  EXPECT_EQ(first_factor(), 2.0f);
  std::filesystem::remove(root_ / "machine_kvalue2.k");
  EXPECT_EQ(vx_load_ktable(), 0);
  EXPECT_EQ(first_factor(), 1.0f);
  std::filesystem::remove(root_ / "machine_kvalue1.k");
  // Cleared so that the message looked for below can come just from the load with both files gone.
  console.clear();
  EXPECT_EQ(vx_load_ktable(), 0);
  EXPECT_TRUE(logged("create new ktable sucess."));
  const float* k = vx_calibration_data_table(g_context.calibration_data);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < 24 * 16; ++i) ASSERT_EQ(k[i], 0.0f);

  // A good save writes both files, the first first.
  vx_calibration_data_table(g_context.calibration_data)[3] = 1.5f;
  EXPECT_EQ(vx_save_ktable(g_context.calibration_data), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ / "machine_kvalue1.k"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "machine_kvalue2.k"));
  // A factor out of range: nothing is written and the stored table is back.
  vx_calibration_data_table(g_context.calibration_data)[3] = 5000.0f;
  console.clear();
  // The save reports the factor error even though the reload succeeded. The 1.5 written by the
  // good save replaces the 5000 in memory.
  EXPECT_EQ(vx_save_ktable(g_context.calibration_data), VX_ERROR_CALIBRATION_FACTOR);
  EXPECT_TRUE(logged("ktable is bad! re-loading old k value..."));
  EXPECT_EQ(vx_calibration_data_table(g_context.calibration_data)[3], 1.5f);

  // Refusals.
  EXPECT_EQ(vx_save_ktable(nullptr), VX_ERROR_INVALID);
  // Fresh calibration data has no factor table yet, and that alone makes the save refuse it.
  vx_calibration_data_t* no_table = vx_calibration_data_new(24, 16);
  EXPECT_EQ(vx_save_ktable(no_table), VX_ERROR_INVALID);
  vx_calibration_data_free(&no_table);
  vx_calibration_data_t* other = vx_calibration_data_new(8, 6);
  // With a table pointer set, the refusal must come from the size check: 8 x 6 against the
  // sensor's 24 x 16.
  other->k_table = other->buffer + other->buffer_size;
  EXPECT_EQ(vx_save_ktable(other), VX_ERROR_INVALID);
  EXPECT_TRUE(logged("Wrong resolution. cols:8--24, rows:6--16"));
  vx_calibration_data_free(&other);
}

TEST_F(DiagnosticsTest, SaveWritesNothingWithoutSelfCalibration) {
  start();
  vx_calibration_data_t* cal = vx_calibration_data_new(24, 16);
  cal->k_table = cal->buffer + cal->buffer_size;
  // A result of 0 does not prove that a file exists: without self-calibration the save succeeds
  // and skips the writing.
  EXPECT_EQ(vx_save_ktable(cal), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "machine_kvalue1.k"));
  vx_calibration_data_free(&cal);
}

TEST_F(DiagnosticsTest, GetCalibration) {
  start();
  // With no table loaded the command still succeeds, and a reply length of 0 is what tells the
  // client so.
  Msg m = send(VX_CMD_TA_GET_CALIBRATION, {}, 1000);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 0);
  // With the client's table: its transport, quantised afresh.
  const Bytes t = transport_bytes(24, 16, 3.0f, 0.5f);
  initialize(kChip, t);
  ASSERT_NE(g_context.calibration_data, nullptr);
  m = send(VX_CMD_TA_GET_CALIBRATION, {}, 1000);
  EXPECT_EQ(m.result(), 0);
  ASSERT_EQ(m.dlen(), 448);
  // Just the first 12 bytes are compared, because the factors behind them are quantised again and
  // need not match bit for bit.
  EXPECT_EQ(Bytes(m.data(), m.data() + 12), Bytes(t.begin(), t.begin() + 12));
  // One byte less than the 448 needed gives an error and an empty reply, not a shortened table.
  m = send(VX_CMD_TA_GET_CALIBRATION, {}, 447);
  EXPECT_EQ(m.result(), VX_ERROR_NO_MEMORY);
  EXPECT_EQ(m.dlen(), 0);
}

TEST_F(DiagnosticsTest, FlashCalibration) {
  start();
  const Bytes t = transport_bytes(24, 16, 3.0f, 0.5f);
  Msg m = send(VX_CMD_TA_HANDLE_FLASH_CALIBRATION, t);
  EXPECT_EQ(m.result(), 0);
  ASSERT_EQ(m.dlen(), 448);
  EXPECT_EQ(Bytes(m.data(), m.data() + 448), t);
  // Kept byte-swapped: turned back.
  Bytes swapped = t;
  // Swaps the bytes of each 16-bit pair; the i + 1 bound keeps the last step inside the buffer.
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  m = send(VX_CMD_TA_HANDLE_FLASH_CALIBRATION, swapped);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(Bytes(m.data(), m.data() + 448), t);
  // Data it cannot parse, shown at most as given.
  console.clear();
  // Twelve bytes make a hex dump with rows at 0000 and 0008, the second holding four bytes. A row
  // at 0010 would mean reading past the input.
  m = send(VX_CMD_TA_HANDLE_FLASH_CALIBRATION, Bytes(12, 0x22));
  EXPECT_EQ(m.result(), -1);
  EXPECT_TRUE(logged("buffer has invalid data."));
  EXPECT_TRUE(logged("0008  22 22 22 22 "));
  EXPECT_FALSE(logged("0010  "));
  // A 0x5701 keeps its data scrambled.
  test_chip::bind(0x5701);
  // The chip is bound anew because the id decides whether the data is descrambled before parsing.
  initialize(0x5701);
  ASSERT_EQ(last_result, 0);
  Bytes s = t;
  sensorhost::scramble(s.data(), s.size(), 0x5701);
  m = send(VX_CMD_TA_HANDLE_FLASH_CALIBRATION, s);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(Bytes(m.data(), m.data() + 448), t);
}

TEST_F(DiagnosticsTest, BadpointTest) {
  test_chip::state().with_badpoint = true;
  test_chip::state().badpoint_word = 0x0203;
  start();
  Msg m = send(VX_CMD_TA_BADPOINT_TEST, {}, 100);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(m.dlen(), 4);
  EXPECT_EQ(vx_rd_le32(m.data()), 0x0203u);
  // The reply needs 4 bytes for the word, so room for 3 is refused.
  EXPECT_EQ(send(VX_CMD_TA_BADPOINT_TEST, {}, 3).result(), VX_ERROR_INVALID);
  // A negative word is an error code: it becomes the command's result and is still written to the
  // reply.
  test_chip::state().badpoint_word = -108;
  m = send(VX_CMD_TA_BADPOINT_TEST, {}, 4);
  EXPECT_EQ(m.result(), -108);
  EXPECT_EQ(vx_rd_le32s(m.data()), -108);
}

#if FP_FACTORY

// The driver's dump of the two test frames follows the word, in the room
// less the word.
TEST_F(DiagnosticsTest, BadpointTestDump) {
  cfg[cfgoff::kDumpData] = 1;
  auto& s = test_chip::state();
  s.with_badpoint = true;
  s.with_test_image = true;
  start();
  // Two records, each of 24 x 16 pixels plus 9 more 16-bit units: 2 x 393 x 2 = 1572 bytes.
  const int32_t records = 2 * (24 * 16 + 9) * 2;
  Msg m = send(VX_CMD_TA_BADPOINT_TEST, {}, 4 + records);
  EXPECT_GE(m.result(), 0);
  EXPECT_EQ(m.dlen(), 4 + records);
  EXPECT_EQ(m.data()[4], 24);  // the first record's cols
  // The driver must be offered exactly the room left behind the 4-byte word, and asked once.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "badpoint buffer " + std::to_string(records)),
            1);
  // With one byte too few the dump is dropped whole, and the reply holds the word alone.
  m = send(VX_CMD_TA_BADPOINT_TEST, {}, 3 + records);
  EXPECT_EQ(m.dlen(), 4);
}

TEST_F(DiagnosticsTest, ScanRawData) {
  test_chip::state().with_init_image_agc = true;
  start();
  // Drops the calls made during start-up, so the list compared below is that of the scan.
  calls().clear();
  // Thirteen bytes are one short of an AGC block, so they are ignored and the scan uses mode 1
  // without an AGC call.
  Msg m = send(VX_CMD_TA_SCAN_RAW_DATA, Bytes(13, 1));
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 8", "mode 1"}));
  EXPECT_TRUE(test_chip::state().agc.empty());
  EXPECT_EQ(g_context.device_state, uint32_t(VX_DEVICE_STAT_WAITING_IMAGE));
  EXPECT_EQ(g_context.work_mode, uint32_t(VX_WORK_MODE_SENSOR_DATA));
  calls().clear();
  Bytes agc(14);
  // A full block of 14 distinct bytes is handed to the chip before the mode change, which is then
  // mode 5 instead of 1.
  for (int i = 0; i < 14; ++i) agc[i] = uint8_t(i + 1);
  send(VX_CMD_TA_SCAN_RAW_DATA, agc);
  EXPECT_EQ(calls(), (std::vector<std::string>{"mode 8", "agc", "mode 5"}));
  EXPECT_EQ(test_chip::state().agc, agc);
}

// Builds a pseudo image: cols and rows as 16-bit low-byte-first values, two bytes per pixel, then
// 14 AGC bytes. A 24 x 32 image takes 4 + 1536 + 14 = 1554 bytes; extra_less cuts bytes off the
// end.
Bytes pseudo(uint32_t cols, uint32_t rows, size_t extra_less = 0) {
  Bytes d(4 + cols * rows * 2 + 14 - extra_less);
  d[0] = uint8_t(cols);
  d[1] = uint8_t(cols >> 8);
  d[2] = uint8_t(rows);
  d[3] = uint8_t(rows >> 8);
  for (size_t i = 4; i < d.size(); ++i) d[i] = uint8_t(i);
  return d;
}

TEST_F(DiagnosticsTest, PseudoImage) {
  start();
  // The raw record holds 2 frames of 24 x 16 = 768 pixels.
  struct Case {
    const char* what;
    Bytes data;
  } refused[] = {
      {"no header", Bytes(3)},
      {"one byte short", pseudo(10, 10, 1)},
      {"cols above 255", pseudo(256, 1)},
      {"more pixels than the record", pseudo(28, 28)},
  };
  // Each row breaks one rule. 256 x 1 has few pixels but too many columns, while 28 x 28 = 784 has
  // legal sides but exceeds the 768 pixels available.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Msg m = send(VX_CMD_TA_PSEUDO_IMAGE, c.data);
    EXPECT_EQ(m.result(), VX_ERROR_INVALID);
    EXPECT_EQ(g_context.pseudo_image, 0);
    // A refused image must leave the record's geometry as it was, or later captures would use
    // wrong sizes.
    EXPECT_EQ(g_context.sensor_data->cols, 24);
    EXPECT_EQ(g_context.sensor_data->max_count, 2);
  }
  // 24 x 32 = 768 pixels fills the record exactly, so its two frames turn into one.
  const Bytes d = pseudo(24, 32);
  Msg m = send(VX_CMD_TA_PSEUDO_IMAGE, d);
  EXPECT_EQ(m.result(), 0);
  EXPECT_EQ(g_context.pseudo_image, 1);
  const vx_sensor_data_t* raw = g_context.sensor_data;
  EXPECT_EQ(raw->cols, 24);
  EXPECT_EQ(raw->rows, 32);
  EXPECT_EQ(raw->max_count, 1);
  EXPECT_EQ(raw->used_count, 1);
  const uint8_t* rb = reinterpret_cast<const uint8_t*>(raw);
  // Pixels start 18 bytes into the record, behind its header. The source range leaves out the
  // 4-byte size header and the 14 AGC bytes.
  EXPECT_EQ(Bytes(rb + 18, rb + 18 + 24 * 32 * 2), Bytes(d.begin() + 4, d.end() - 14));
  EXPECT_EQ(Bytes(raw->agc, raw->agc + 14), Bytes(d.end() - 14, d.end()));
  // ENROLL with a pseudo image leaves the chip alone.
  calls().clear();
  g_context.device_state = VX_DEVICE_STAT_WAITING_TOUCH;
  EXPECT_EQ(send(VX_CMD_TA_ENROLL, {}, 8).result(), 0);
  EXPECT_TRUE(calls().empty());
}

// Positions of the dump area: the calibration block only for capture 0 of
// a self-calibrating sensor, one block per capture behind it.
TEST_F(DiagnosticsTest, DumpPositions) {
  // For 24 x 16 the image record takes 390 bytes and the raw record with two frames (768 + 9) x 2
  // = 1554. Capture 1 without calibration or a plain copy thus starts at 97 + 390 + 1554 = 2041.
  const int32_t image = 24 * 16 + 6, sensor = (2 * 24 * 16 + 9) * 2;
  struct Case {
    int8_t self_calibrate;
    uint8_t plain;
    int k;
    int32_t calib, pos;
  } cases[] = {
      {0, 0, 0, 0, 97},
      {0, 0, 1, 0, 97 + image + sensor},
      {1, 0, 0, 448, 97 + 448},
      {1, 0, 1, 448, 97 + 448 + image + sensor},
      {0, 1, 1, 0, 97 + image + 2 * sensor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.self_calibrate) << int(c.plain) << c.k);
    test_chip::reset();
    test_chip::state().self_calibrate = c.self_calibrate;
    cfg[cfgoff::kDumpData] = 1;
    cfg[cfgoff::kDumpPlain] = c.plain;
    start();
    ASSERT_NE(g_context.sensor_data2, nullptr);
    vx_sensor_data_t* raw = g_context.sensor_data2;
    raw->used_count = 1;
    uint16_t* f = vx_sensor_data_frame(raw, 0);
    for (int i = 0; i < 24 * 16; ++i) f[i] = uint16_t(i * 3);
    vx_image_pixels(g_context.image)[0] = 0x77;
    const int32_t block = image + (c.plain ? 2 : 1) * sensor;
    const int32_t end = c.pos + block;
    // The 0xEE fill marks untouched bytes, and the 8 spare bytes behind the end reveal an overrun.
    Bytes reply(size_t(end) + 8, 0xEE);
    // The dump begins behind the 96-byte event: byte 96 takes the capture number and the blocks
    // start at 97.
    int32_t dlen = 96;
    // One byte short of the room it needs: nothing of the block is written.
    EXPECT_EQ(dump_data(reply.data(), &dlen, end - 1, c.k), VX_ERROR_OVERFLOW);
    EXPECT_EQ(dlen, 96);
    EXPECT_EQ(reply[size_t(c.pos)], 0xEE);
    ASSERT_EQ(dump_data(reply.data(), &dlen, end, c.k), 0);
    EXPECT_EQ(dlen, end);
    EXPECT_EQ(reply[96], c.k);
    EXPECT_EQ(reply[size_t(c.pos)], 24);  // the image record's cols
    EXPECT_EQ(reply[size_t(c.pos) + 6], 0x77);
    EXPECT_EQ(reply[size_t(end)], 0xEE);
    if (c.calib > 0) {
      // Capture 0 writes the transport; capture 1 leaves the block alone.
      EXPECT_EQ(reply[97], c.k == 0 ? 0xF0 : 0xEE);
      EXPECT_EQ(reply[98], c.k == 0 ? 0x5A : 0xEE);
    }
    const uint8_t* copy = reply.data() + c.pos + image;
    EXPECT_EQ(Bytes(copy, copy + sensor),
              Bytes(reinterpret_cast<uint8_t*>(raw), reinterpret_cast<uint8_t*>(raw) + sensor));
    if (c.plain) {
      // The plain copy is the frame descrambled.
      Bytes frame(reinterpret_cast<uint8_t*>(f), reinterpret_cast<uint8_t*>(f) + 24 * 16 * 2);
      cv_invciper_data(frame.data(), int32_t(frame.size()), int16_t(kChip));
      // The descrambled copy follows the raw one and has the same 18-byte header before its
      // pixels.
      const uint8_t* p = copy + sensor + 18;
      EXPECT_EQ(Bytes(p, p + frame.size()), frame);
    }
  }
}

#else

// Outside the factory build nothing is dumped, and the test frames stay in
// the TA.
TEST_F(DiagnosticsTest, NoDumpsOutsideTheFactoryBuild) {
  // Both dump options are switched on, so the missing dump is down to the build and not to the
  // configuration.
  cfg[cfgoff::kDumpData] = 1;
  cfg[cfgoff::kDumpPlain] = 1;
  test_chip::state().with_badpoint = true;
  test_chip::state().with_test_image = true;
  start();
  EXPECT_EQ(g_context.sensor_data2, nullptr);
  Bytes reply(4000, 0xEE);
  int32_t dlen = 96;
  EXPECT_EQ(dump_data(reply.data(), &dlen, 4000, 0), 0);
  EXPECT_EQ(dlen, 96);
  EXPECT_EQ(reply[96], 0xEE);
  Msg m = send(VX_CMD_TA_BADPOINT_TEST, {}, 4000);
  EXPECT_EQ(m.dlen(), 4);
  // The driver gets a null buffer of size 0, so it has nowhere to put the test frames.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "badpoint null 0"), 2);
}

#endif

}  // namespace
