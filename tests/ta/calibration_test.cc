// Calibration data object, transport form and ktable files.
#include <math.h>
#include <string.h>

#include <filesystem>
#include <fstream>

#include "ta_fixture.h"
#include "test_chip.h"
#include "vx_calibration.h"
#include "vx_tables.h"

namespace {

namespace fs = std::filesystem;

// Checks calibration tables in their three forms: float factors, the quantised transport buffer
// and the ktable file. The fixture brings up a fake 8 x 6 chip, because the library compares each
// geometry with the current device, and points storage at a private directory. Tests build an
// object from floats, spoil its bytes or its file, feed the result back and look at the object,
// the return code and the log. The file helpers use the host file system directly, so they see
// what is really stored whatever storage faults are armed.
class CalibrationTest : public TaTest {
 protected:
  void SetUp() override {
    TaTest::SetUp();
    init();
    test_chip::reset();
    test_chip::state().cols = 8;
    test_chip::state().rows = 6;
    test_chip::bind(0x5771);
    uint16_t id = 0x5771;
    ASSERT_EQ(vx_device_init(&id), 0);
    // Process id and test name together keep tests running in parallel from sharing a directory;
    // the removal below clears leftovers under the same name.
    root = fs::path(testing::TempDir()) /
           ("ktable-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Saved before the switch, so that TearDown can hand the next test the root it would otherwise
    // have had.
    old_root = teehost::storage_root();
    teehost::set_storage_root(root.string());
  }
  void TearDown() override {
    teehost::storage_reset();
    // The root moves back before the directory is deleted, so storage never points at a path that
    // is gone.
    teehost::set_storage_root(old_root);
    fs::remove_all(root);
    test_chip::reset();
    TaTest::TearDown();
  }
  static constexpr int kN = 48;
  // Rises from 0.5 to 0.5 + 47 x 0.25 = 12.25, so front() is the minimum and back() the maximum,
  // which the round-trip test uses. All values are exact in binary.
  static std::vector<float> table() {
    std::vector<float> k(kN);
    for (int i = 0; i < kN; ++i) k[size_t(i)] = 0.5f + float(i) * 0.25f;
    return k;
  }
  // A missing file also gives an empty vector, so callers that index the result assert its size
  // first.
  std::vector<uint8_t> file(const char* name) {
    std::ifstream in(root / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates an existing file or creates a new one, which lets a test put back a file that a load
  // has deleted.
  void write_file(const char* name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(root / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  bool exists(const char* name) { return fs::exists(root / name); }
  // Searches the used part of the log, size minus free bytes, for a fragment of a message. Earlier
  // lines of the same test count too, so a check after a loop covers all its cases.
  bool logged(const std::string& part) {
    const vx_log_context& c = g_ta_log_context;
    for (auto& r : parse_ring(c.base, size_t(c.size - c.free)))
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  fs::path root;
  std::string old_root;
};

TEST(CalibrationSizeTest, TransportSizes) {
  // 64 x 80 = 5120 table bytes, 640 bitmap bytes at one bit per pixel, and 14 for the 12-byte
  // header and 2-byte tail: 5774.
  EXPECT_EQ(vx_calibration_length(64, 80), 5774u);
  // The buffer is the length rounded up to a multiple of 16: 5774 becomes 5776, and 68 becomes 80
  // below.
  EXPECT_EQ(vx_calibration_buffer_size(64, 80), 5776u);
  EXPECT_EQ(vx_calibration_length(8, 6), 48u + 6 + 14);
  EXPECT_EQ(vx_calibration_buffer_size(8, 6), 80u);
}

TEST_F(CalibrationTest, NewObjectHoldsAnEmptyTransport) {
  vx_calibration_data_t* cal = vx_calibration_data_new(8, 6);
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(cal->length, 68u);
  EXPECT_EQ(cal->buffer_size, 80u);
  EXPECT_EQ(cal->buffer[0], 0xF0);
  EXPECT_EQ(cal->buffer[1], 0x5A);
  EXPECT_EQ(cal->buffer[2], 8);
  EXPECT_EQ(cal->buffer[3], 6);
  // Offsets follow from 48 pixels: the table starts after 12 header bytes, the bitmap at 12 + 48 =
  // 60, the tail at 60 + 6 = 66.
  EXPECT_EQ(cal->k_table, cal->buffer + 12);
  EXPECT_EQ(cal->bitmap, cal->buffer + 60);
  EXPECT_EQ(cal->tail, cal->buffer + 66);
  // Until factors are supplied there is no float table to hand out, even though the transport
  // header is already filled in.
  EXPECT_EQ(vx_calibration_data_table(cal), nullptr);
  vx_calibration_data_free(&cal);
  EXPECT_EQ(cal, nullptr);
  // The first free nulled the pointer; a second one must accept that null. Later tests rely on
  // this when they free the result of a refused build.
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, TableQuantisesAndDecodesBack) {
  // Values 0 and 255 only: step 1, exact round trip.
  std::vector<float> k(kN, 0.0f);
  for (int i = 0; i < kN; i += 3) k[size_t(i)] = 255.0f;
  vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
  ASSERT_NE(cal, nullptr);
  const uint8_t* t = cal->buffer;
  float hi, lo;
  // The maximum sits at offset 4 and the minimum at offset 8, both as raw floats; decoding needs
  // them to scale the bytes back.
  memcpy(&hi, t + 4, 4);
  memcpy(&lo, t + 8, 4);
  EXPECT_EQ(hi, 255.0f);
  EXPECT_EQ(lo, 0.0f);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(t[12 + i], i % 3 ? 0 : 255) << i;
  EXPECT_EQ(cal->tail[0], 1);
  uint8_t x = 0;
  // The check byte is the XOR of the first 66 bytes: header, table and bitmap. The version byte at
  // 66 lies outside it, so a test can change the version without upsetting the check.
  for (int i = 0; i < 66; ++i) x ^= t[i];
  EXPECT_EQ(cal->tail[1], x);
  // Bytes 68 to 79 are padding and must be zero, so that no stale memory travels with the buffer.
  for (int i = 66 + 2; i < 80; ++i) EXPECT_EQ(t[i], 0) << i;

  vx_calibration_data_t* back = vx_calibration_data_from_buffer(cal->buffer, cal->buffer_size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back->buffer, cal->buffer, cal->buffer_size), 0);
  const float* decoded = vx_calibration_data_table(back);
  ASSERT_NE(decoded, nullptr);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(decoded[i], k[size_t(i)]) << i;
  vx_calibration_data_free(&back);
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, TransportRoundTripKeepsMinMaxKqAndCheck) {
  const auto k = table();
  vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
  ASSERT_NE(cal, nullptr);
  vx_calibration_data_t* back = vx_calibration_data_from_buffer(cal->buffer, cal->buffer_size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(memcmp(back->buffer, cal->buffer, cal->length), 0);
  const float* d = vx_calibration_data_table(back);
  // One quantisation step is (12.25 - 0.5) / 255, about 0.046. The bytes cannot hold the factors
  // exactly, so an error of up to one step is accepted.
  const float step = (k.back() - k.front()) / 255.0f;
  for (int i = 0; i < kN; ++i) EXPECT_NEAR(d[i], k[size_t(i)], step) << i;
  // A clone carries the decoded table too.
  vx_calibration_data_t* copy = vx_calibration_data_clone(back);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(vx_calibration_data_table(copy), d, kN * 4), 0);
  vx_calibration_data_free(&copy);
  vx_calibration_data_free(&back);
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, EqualValuesQuantiseToZero) {
  // With maximum equal to minimum the range is zero, and scaling by it would divide by zero; each
  // byte must come out as 0 instead.
  std::vector<float> k(kN, -3.5f);
  vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
  ASSERT_NE(cal, nullptr);
  for (int i = 0; i < kN; ++i) EXPECT_EQ(cal->buffer[12 + i], 0);
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, RangeOfTheFactors) {
  struct {
    float value;
    bool taken;
  } cases[] = {{1024.0f, true}, {-1024.0f, true}, {1024.5f, false}, {-1024.5f, false},
               {NAN, false}, {INFINITY, false}};
  // The first value and one inside the table: a NaN is refused wherever it is.
  for (int at : {0, 17}) {
    // Comparisons with NaN are false, so a minimum and maximum scan can treat a NaN at the start
    // differently from one further in. Both limits are inclusive: 1024.0 passes and 1024.5 does
    // not.
    for (const auto& c : cases) {
      auto k = table();
      k[size_t(at)] = c.value;
      vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
      EXPECT_EQ(cal != nullptr, c.taken) << c.value << " at " << at;
      vx_calibration_data_free(&cal);
      // Saving applies the same range as building an object, but reports a refusal as -205.
      EXPECT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, "machine_kvalue1.k"),
                c.taken ? 0 : -205)
          << c.value << " at " << at;
    }
  }
  EXPECT_TRUE(logged("but valid range is [-1024.000000, 1024.000000]"));
}

TEST_F(CalibrationTest, TransportChecks) {
  const auto k = table();
  vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
  ASSERT_NE(cal, nullptr);
  std::vector<uint8_t> good(cal->buffer, cal->buffer + cal->buffer_size);
  vx_calibration_data_free(&cal);
  // Tail offsets for 8 x 6: 12 + 48 + 6 = 66 for the version, then the check byte.
  const size_t version = 66, check = 67;
  struct {
    const char* what;
    int version;  // -1: as built (1)
    bool spoil_check;
    int at;       // -1: nothing else changed
    uint8_t value;
    bool taken;
  } cases[] = {
      {"version 0, wrong check", 0, true, -1, 0, true},
      {"version 255, wrong check", 255, true, -1, 0, true},
      {"version 1, wrong check", -1, true, -1, 0, false},
      {"version 7, wrong check", 7, true, -1, 0, false},
      {"version 1, right check", -1, false, -1, 0, true},
      {"magic", -1, false, 1, 0x5B, false},
      {"cols", -1, false, 2, 9, false},
  };
  // Each case starts from a fresh copy of the good bytes. Versions 0 and 255 skip the check byte,
  // while 1 and the unknown 7 must match it.
  for (const auto& c : cases) {
    auto b = good;
    if (c.version >= 0) b[version] = uint8_t(c.version);
    if (c.spoil_check) b[check] ^= 0xFF;
    if (c.at >= 0) b[size_t(c.at)] = c.value;
    vx_calibration_data_t* got = vx_calibration_data_from_buffer(b.data(), uint32_t(b.size()));
    EXPECT_EQ(got != nullptr, c.taken) << c.what;
    vx_calibration_data_free(&got);
  }
  EXPECT_TRUE(logged("calibration data crc 0x"));
  EXPECT_TRUE(logged("not a valid calibration data."));
  // Changing cols also breaks the XOR, so this message shows that the geometry is compared and
  // reported in its own right: received value first, then the device's.
  EXPECT_TRUE(logged("Wrong resolution. cols:9--8, rows:6--6"));
}

TEST_F(CalibrationTest, TransportMustBeWholeAndFinite) {
  const auto k = table();
  vx_calibration_data_t* cal = vx_calibration_data_from_ktable(k.data(), 8, 6);
  ASSERT_NE(cal, nullptr);
  std::vector<uint8_t> b(cal->buffer, cal->buffer + cal->buffer_size);
  vx_calibration_data_free(&cal);
  // Fewer bytes than the transport area (the sanitizer build sees any read
  // past them).
  std::vector<uint8_t> cut(b.begin(), b.end() - 1);
  // The 79 bytes still contain all 68 meaningful ones, yet they are refused: the caller must
  // supply the whole padded area.
  cal = vx_calibration_data_from_buffer(cut.data(), uint32_t(cut.size()));
  EXPECT_EQ(cal, nullptr);
  EXPECT_EQ(vx_calibration_data_from_buffer(nullptr, 80), nullptr);
  // Version 0 takes the bytes unchecked, but not a table that is not finite.
  b[66] = 0;
  const float inf = INFINITY;
  // Overwrites the stored maximum. With version 0 the stale check byte is ignored, so only the
  // finiteness test can refuse the buffer.
  memcpy(b.data() + 4, &inf, 4);
  EXPECT_EQ(vx_calibration_data_from_buffer(b.data(), uint32_t(b.size())), nullptr);
  const float nan = NAN;
  memcpy(b.data() + 4, &nan, 4);
  EXPECT_EQ(vx_calibration_data_from_buffer(b.data(), uint32_t(b.size())), nullptr);
  // Finite but beyond the factors' range is taken as it stands.
  const float big = 5000.0f;
  memcpy(b.data() + 4, &big, 4);
  cal = vx_calibration_data_from_buffer(b.data(), uint32_t(b.size()));
  EXPECT_NE(cal, nullptr);
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, WithoutDeviceOrOfAnotherGeometryNothingIsMade) {
  const auto k = table();
  // 6 x 8 has the same 48 values as 8 x 6, so a comparison of pixel counts alone would let it
  // through.
  EXPECT_EQ(vx_calibration_data_from_ktable(k.data(), 6, 8), nullptr);
  EXPECT_EQ(vx_calibration_data_from_ktable(nullptr, 8, 6), nullptr);
  EXPECT_EQ(vx_calibration_save_ktable(k.data(), kN * 4 - 4, "machine_kvalue1.k"), -22);
  EXPECT_EQ(vx_calibration_save_ktable(nullptr, kN * 4, "machine_kvalue1.k"), -100);
  EXPECT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, nullptr), -100);
  EXPECT_EQ(vx_calibration_load_ktable(nullptr, 8, 6), nullptr);
  // The same call that works in other tests now has no device geometry to compare with, and must
  // return null.
  vx_device_free();
  EXPECT_EQ(vx_calibration_data_from_ktable(k.data(), 8, 6), nullptr);
  EXPECT_TRUE(logged("g_device is NULL"));
}

TEST_F(CalibrationTest, KtableFileBytesAndReload) {
  const auto k = table();
  ASSERT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, "machine_kvalue1.k"), 0);
  const auto f = file("machine_kvalue1.k");
  // A 16-byte header followed by the raw floats: 16 + 192 = 208 bytes.
  ASSERT_EQ(f.size(), 16u + kN * 4);
  EXPECT_EQ(f[0], 1);
  // The CRC covers only the table bytes, not the header that holds it.
  EXPECT_EQ(f[1], vx_soft_crc8(f.data() + 16, kN * 4));
  EXPECT_EQ(f[2], kN * 4);
  EXPECT_EQ(f[3], 0);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(f[size_t(i)], 0);
  EXPECT_EQ(memcmp(f.data() + 16, k.data(), kN * 4), 0);
  // 0.5 as little-endian f32.
  EXPECT_EQ(f[16], 0x00);
  // 0.5f is 0x3F000000, so the lowest byte comes first and 0x3F last.
  EXPECT_EQ(f[19], 0x3F);

  vx_calibration_data_t* cal = vx_calibration_load_ktable("machine_kvalue1.k", 8, 6);
  ASSERT_NE(cal, nullptr);
  // Exact equality holds here, unlike after the transport form, because the file keeps the floats
  // themselves and the loaded object hands them out unquantised.
  EXPECT_EQ(memcmp(vx_calibration_data_table(cal), k.data(), kN * 4), 0);
  vx_calibration_data_free(&cal);
}

TEST_F(CalibrationTest, DamagedFilesAreDeleted) {
  const auto k = table();
  ASSERT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, "machine_kvalue2.k"), 0);
  const auto good = file("machine_kvalue2.k");
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), "damaged, delete and skip."},
      {"empty", {}, "damaged, delete and skip."},
      {"table byte", good, "crc check faild. damaged, delete and skip."},
      {"len", good, "kvalue_data->len != 192. damaged, delete and skip."},
  };
  // Offset 40 is byte 24 of the table, inside its seventh float, so the size and length still fit
  // and only the CRC can notice.
  cases[2].bytes[40] ^= 0x10;
  // 0xC4 makes the stored length 196 instead of 192 while the file size stays right.
  cases[3].bytes[2] = 0xC4;
  for (const auto& c : cases) {
    // Written anew for each case, since the load before it deleted the file.
    write_file("machine_kvalue2.k", c.bytes);
    EXPECT_EQ(vx_calibration_load_ktable("machine_kvalue2.k", 8, 6), nullptr) << c.what;
    EXPECT_FALSE(exists("machine_kvalue2.k")) << c.what;
    EXPECT_TRUE(logged(c.text)) << c.what;
  }
  // A flipped byte as the platform reads it is damage too.
  write_file("machine_kvalue2.k", good);
  teehost::StorageFaults flip;
  flip.flip_read_offset = 1;
  teehost::set_storage_faults(flip);
  EXPECT_EQ(vx_calibration_load_ktable("machine_kvalue2.k", 8, 6), nullptr);
  EXPECT_FALSE(exists("machine_kvalue2.k"));
}

TEST_F(CalibrationTest, UnopenableFileStaysAndMissingFileIsOnlyLogged) {
  const auto k = table();
  ASSERT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, "machine_kvalue1.k"), 0);
  teehost::StorageFaults faults;
  // Fails a single open, as the successful load further down shows without any reset. Failing to
  // open says nothing about the contents, so the file must not be deleted as damaged.
  faults.fail_open = 1;
  teehost::set_storage_faults(faults);
  EXPECT_EQ(vx_calibration_load_ktable("machine_kvalue1.k", 8, 6), nullptr);
  EXPECT_TRUE(exists("machine_kvalue1.k"));
  // Next time it opens, it loads.
  vx_calibration_data_t* cal = vx_calibration_load_ktable("machine_kvalue1.k", 8, 6);
  EXPECT_NE(cal, nullptr);
  vx_calibration_data_free(&cal);

  EXPECT_EQ(vx_calibration_load_ktable("machine_kvalue2.k", 8, 6), nullptr);
  EXPECT_TRUE(logged("file 'machine_kvalue2.k' not exits"));
}

TEST_F(CalibrationTest, SaveThatDoesNotReachTheFileFails) {
  const auto k = table();
  ASSERT_EQ(vx_calibration_save_ktable(k.data(), kN * 4, "machine_kvalue1.k"), 0);
  const auto before = file("machine_kvalue1.k");
  auto other = k;
  // Changes one factor from 1.25 to 9.0, so the new file would differ from the old one in both
  // table and CRC.
  other[3] = 9.0f;
  struct {
    const char* what;
    teehost::StorageFaults faults;
  } cases[3];
  cases[0].what = "open";
  cases[0].faults.fail_open = 1;
  cases[1].what = "write";
  cases[1].faults.fail_write = 1;
  cases[2].what = "close";
  cases[2].faults.fail_close = 1;
  for (const auto& c : cases) {
    teehost::set_storage_faults(c.faults);
    EXPECT_EQ(vx_calibration_save_ktable(other.data(), kN * 4, "machine_kvalue1.k"), -1) << c.what;
    teehost::set_storage_faults({});
    // A failed save, even one that fails only on close, must leave the earlier file byte for byte.
    // The cases share that file, so damage from one would also show in the next.
    EXPECT_EQ(file("machine_kvalue1.k"), before) << c.what;
  }
  EXPECT_TRUE(logged("close file failed."));
}

}  // namespace
