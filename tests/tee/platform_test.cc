// The trusted platform layer on the host: heap, sleep, storage, SPI bus,
// keymaster key and HMAC.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kx_pf_km.h"
#include "kx_pf_spi.h"
#include "kx_pf_ts.h"
#include "kx_sys.h"
#include "l4host/clock.h"
#include "teehost/tee_host.h"

namespace {

namespace fs = std::filesystem;

// Exercises the host build of the trusted platform layer through its kx_* calls, psHmacSha2 and
// the teehost controls that inject faults, keys and bus devices. Results are checked twice where
// possible: by what the layer returns, and by what the host's file system or the SPI transcript
// shows afterwards. The teehost settings outlive the call that makes them, so tests clear hooks
// and reset state before leaving. Storage tests share a fixture that points the layer at a fresh
// directory, while the key test builds its own.
std::string temp_dir(const char* what) {
  std::string t = std::string("/tmp/fp-tee-") + what + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // t holds the real path afterwards.
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<none>";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- heap, sleep, console ----------------------------------------------------

TEST(TeeSys, MallocFailureHookAndSleepOnTheClock) {
  // The hook gets the requested size and answers true to make the allocation fail. Only a request
  // of exactly 4096 fails here, so the 100-byte one still succeeds.
  teehost::set_malloc_failure([](size_t n) { return n == 4096; });
  EXPECT_EQ(kx_sys_malloc(4096), nullptr);
  void* p = kx_sys_malloc(100);
  EXPECT_NE(p, nullptr);
  kx_sys_free(p);
  teehost::set_malloc_failure(nullptr);
  p = kx_sys_malloc(4096);
  EXPECT_NE(p, nullptr);
  kx_sys_free(p);

  // Virtual time starting at 0 makes the sleep exactly measurable: 50 ms is 50 * 1,000,000 =
  // 50,000,000 ns. On a real clock the equality below could not hold reliably.
  l4host::clock::set_virtual(true, 0);
  kx_sys_msleep(50);
  EXPECT_EQ(l4host::clock::now_ns(), 50000000ull);
  l4host::clock::set_virtual(false);

  std::string seen;
  // The capture refers to the local string, so it must be removed before seen goes out of scope.
  teehost::set_console_capture([&](const std::string& s) { seen += s; });
  // The result is the formatted length: 3 for "[I]", 1 space, 6 for "[tag]:", 1 space, 4 for
  // "text" and 1 newline make 16.
  EXPECT_EQ(kx_sys_log("%s [%s]: %s\n", "[I]", "tag", "text"), 16);
  teehost::set_console_capture(nullptr);
  EXPECT_EQ(seen, "[I] [tag]: text\n");
}

// ---- trusted storage -----------------------------------------------------------

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp_dir("ts");
    teehost::set_storage_root(root);
    // Drops descriptors still open from an earlier test; the tests that expect numbering to start
    // at 1 depend on it.
    teehost::storage_reset();
  }
  void TearDown() override {
    // The reset comes first so that unfinished replacements are discarded while their directory
    // still exists.
    teehost::storage_reset();
    fs::remove_all(root);
  }
  // Returns the negative result of a failed open or write, otherwise that of close. The close
  // result matters because truncated content only takes effect there, and close runs even after a
  // failed write so the descriptor is not leaked.
  int write_file(const char* name, const std::string& s) {
    int fd = kx_pf_ts_open(name, KX_TS_O_WRONLY | KX_TS_O_CREAT | KX_TS_O_TRUNC | KX_TS_O_SYNC);
    if (fd < 0) return fd;
    int w = kx_pf_ts_cp_write(fd, s.data(), uint32_t(s.size()));
    int c = kx_pf_ts_close(fd);
    return w < 0 ? w : c;
  }
  std::string read_file(const char* name, uint32_t max = 1024) {
    int fd = kx_pf_ts_open(name, KX_TS_O_RDONLY);
    if (fd < 0) return "<none>";
    std::string s(max, '\0');
    int r = kx_pf_ts_cp_read(fd, s.data(), max);
    kx_pf_ts_close(fd);
    if (r < 0) return "<error>";
    s.resize(size_t(r));
    return s;
  }
  // Counts whatever lies directly in the root, including temporary files, so a leftover from a
  // replacement raises the number.
  size_t entries() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(root)) (void)e, ++n;
    return n;
  }
  std::string root;
};

TEST_F(Storage, NamesAreConfinedToTheRoot) {
  // A real directory, so that "sub" is refused for being a directory and not merely for being
  // absent.
  fs::create_directory(root + "/sub");
  // Names a sibling of the root: for /tmp/fp-tee-ts-abc123 it is ../fp-tee-ts-abc123-escape, which
  // would land in /tmp. The check after the loop looks for that file.
  const std::string escape = "../" + fs::path(root).filename().string() + "-escape";
  for (const char* bad :
       {"", ".", "..", escape.c_str(), "a/b", "/etc/passwd", "sub", ".~tsabc"}) {
    // With the create flag a missing file is no reason to fail, so the refusal must come from the
    // name itself.
    EXPECT_LT(kx_pf_ts_open(bad, KX_TS_O_WRONLY | KX_TS_O_CREAT), 0) << bad;
    EXPECT_EQ(kx_pf_ts_exist(bad), 0) << bad;
    EXPECT_LT(kx_pf_ts_unlink(bad), 0) << bad;
  }
  EXPECT_FALSE(fs::exists(root + "-escape"));
  EXPECT_TRUE(fs::exists(root + "/sub"));
}

TEST_F(Storage, FilesRoundTripWithTheirSize) {
  EXPECT_EQ(write_file("machine_kvalue1.k", "calibration"), 0);
  EXPECT_EQ(slurp(root + "/machine_kvalue1.k"), "calibration");
  EXPECT_EQ(kx_pf_ts_exist("machine_kvalue1.k"), 1);
  int fd = kx_pf_ts_open("machine_kvalue1.k", KX_TS_O_RDONLY);
  EXPECT_EQ(fd, 1);  // the layer's own descriptors start at 1
  EXPECT_EQ(kx_pf_ts_size(fd), 11);
  char buf[4];
  // Each read continues where the last one stopped: 4 + 4 + 3 uses up the 11 bytes, and the next
  // read answers 0 for end of file, not an error.
  EXPECT_EQ(kx_pf_ts_cp_read(fd, buf, 4), 4);
  EXPECT_EQ(kx_pf_ts_cp_read(fd, buf, 4), 4);
  EXPECT_EQ(kx_pf_ts_cp_read(fd, buf, 4), 3);
  EXPECT_EQ(kx_pf_ts_cp_read(fd, buf, 4), 0);
  EXPECT_LT(kx_pf_ts_cp_write(fd, buf, 1), 0);  // read only
  EXPECT_EQ(kx_pf_ts_close(fd), 0);
  EXPECT_LT(kx_pf_ts_close(fd), 0);
  EXPECT_EQ(kx_pf_ts_unlink("machine_kvalue1.k"), 0);
  EXPECT_EQ(kx_pf_ts_exist("machine_kvalue1.k"), 0);
  EXPECT_LT(kx_pf_ts_unlink("machine_kvalue1.k"), 0);
  EXPECT_LT(kx_pf_ts_open("machine_kvalue1.k", KX_TS_O_RDONLY), 0);
  EXPECT_LT(kx_pf_ts_open("machine_kvalue1.k", KX_TS_O_RDWR), 0);
  // An unknown descriptor has size 0 rather than a negative result, so size can't be used to
  // detect a bad descriptor.
  EXPECT_EQ(kx_pf_ts_size(99), 0);
}

TEST_F(Storage, TruncatedFileIsReplacedOnlyWhenClosed) {
  ASSERT_EQ(write_file("t", "old content"), 0);
  int fd = kx_pf_ts_open("t", KX_TS_O_WRONLY | KX_TS_O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kx_pf_ts_cp_write(fd, "new", 3), 3);
  EXPECT_EQ(slurp(root + "/t"), "old content");  // still whole while writing
  EXPECT_EQ(kx_pf_ts_close(fd), 0);
  EXPECT_EQ(slurp(root + "/t"), "new");
  // One entry means the new content took the old file's place and no second file remains.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Storage, FailedReplacementKeepsTheOldFile) {
  ASSERT_EQ(write_file("t", "old content"), 0);
  struct {
    const char* what;
    teehost::StorageFaults faults;
  } cases[] = {
      {"write", [] { teehost::StorageFaults f; f.fail_write = 1; return f; }()},
      {"close", [] { teehost::StorageFaults f; f.fail_close = 1; return f; }()},
  };
  for (const auto& c : cases) {
    teehost::set_storage_faults(c.faults);
    int fd = kx_pf_ts_open("t", KX_TS_O_WRONLY | KX_TS_O_CREAT | KX_TS_O_TRUNC);
    ASSERT_GE(fd, 0);
    // The write result is ignored on purpose: in the first case the write itself fails, and it is
    // the later close that must refuse to replace the file.
    kx_pf_ts_cp_write(fd, "partial", 7);
    EXPECT_LT(kx_pf_ts_close(fd), 0) << c.what;
    EXPECT_EQ(slurp(root + "/t"), "old content") << c.what;
    EXPECT_EQ(entries(), 1u) << c.what;  // no temporary file left behind
  }
  // A replacement that is never closed is discarded by a reset.
  int fd = kx_pf_ts_open("t", KX_TS_O_WRONLY | KX_TS_O_TRUNC);
  kx_pf_ts_cp_write(fd, "x", 1);
  teehost::storage_reset();
  EXPECT_EQ(slurp(root + "/t"), "old content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Storage, ReadFaults) {
  ASSERT_EQ(write_file("r", "abcdef"), 0);
  teehost::StorageFaults f;
  f.short_read = 2;
  teehost::set_storage_faults(f);
  EXPECT_EQ(read_file("r"), "ab");
  // Clearing the struct first keeps the previous fault from combining with the next one.
  f = {};
  f.flip_read_offset = 3;
  teehost::set_storage_faults(f);
  // The byte at offset 3 comes back with all its bits inverted: 'd' is 0x64, so 0x9B is read, and
  // its neighbours are unchanged.
  EXPECT_EQ(read_file("r"), std::string("abc") + char('d' ^ 0xFF) + "ef");
  f = {};
  f.fail_open = 1;
  teehost::set_storage_faults(f);
  // The count of 1 is used up by this open, so the next one succeeds.
  EXPECT_EQ(read_file("r"), "<none>");
  EXPECT_EQ(read_file("r"), "abcdef");
  // A failed read answers a negative result and moves nothing.
  f = {};
  f.fail_read = 1;
  teehost::set_storage_faults(f);
  int fd = kx_pf_ts_open("r", KX_TS_O_RDONLY);
  ASSERT_GE(fd, 0);
  char b[6] = {};
  EXPECT_LT(kx_pf_ts_read(fd, b, 6), 0);
  // Getting all 6 bytes proves that the failed read left the position at 0.
  EXPECT_EQ(kx_pf_ts_read(fd, b, 6), 6);
  EXPECT_EQ(std::string(b, 6), "abcdef");
  EXPECT_EQ(kx_pf_ts_close(fd), 0);
}

TEST_F(Storage, DescriptorsAreReusedAndZeroOnRequest) {
  ASSERT_EQ(write_file("d", "x"), 0);
  int a = kx_pf_ts_open("d", 0), b = kx_pf_ts_open("d", 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  kx_pf_ts_close(a);
  // The lowest free number is handed out again: 1 was closed while 2 is still open.
  EXPECT_EQ(kx_pf_ts_open("d", 0), 1);
  teehost::StorageFaults f;
  f.zero_descriptor = true;
  teehost::set_storage_faults(f);
  // Zero is a valid descriptor here, so callers must test for a negative value, not for zero or
  // less. The fault affects one open; the next gets 3 because 1 and 2 are taken.
  EXPECT_EQ(kx_pf_ts_open("d", 0), 0);
  EXPECT_EQ(kx_pf_ts_open("d", 0), 3);
  char c = 0;
  EXPECT_EQ(kx_pf_ts_cp_read(0, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

// ---- SPI bus ------------------------------------------------------------------

TEST(TeeSpi, TranscriptRecordsEveryTransfer) {
  teehost::spi_reset();
  nw_chip_conf conf{};
  conf.high_time = 60;
  uint8_t buf[6] = {0x10, 0x20, 9, 9, 9, 9};
  // One buffer serves both directions. 2 bytes are sent and 4 more clocked in, and input is stored
  // from the first clocked byte, so all 2 + 4 = 6 bytes are overwritten.
  kx_pf_spi_send_and_receive(buf, buf, 2, 4, &conf, 0);
  EXPECT_EQ(buf[0], 0xFF);  // nothing on the bus
  EXPECT_EQ(buf[5], 0xFF);
  std::vector<uint8_t> seen;
  teehost::spi_attach([&](const uint8_t* out, uint8_t* in, size_t n) {
    seen.assign(out, out + n);
    for (size_t i = 0; i < n; ++i) in[i] = uint8_t(0xA0 + i);
  });
  uint8_t tx[2] = {0x31, 0x32};
  // Must hold the sent and received lengths together, 2 + 3 = 5, not just the 3 bytes to be
  // received.
  uint8_t rx[5] = {};
  EXPECT_EQ(kx_pf_spi_send_and_receive(tx, rx, 2, 3, &conf, 1), 0);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x31, 0x32, 0, 0, 0}));
  EXPECT_EQ(rx[0], 0xA0);
  EXPECT_EQ(rx[4], 0xA4);
  const auto& t = teehost::spi_transcript();
  ASSERT_EQ(t.size(), 2u);
  // The transcript keeps just the 2 bytes the caller sent, whereas the device saw them padded with
  // zeros to 5. Index 1 is used because the transfer without a device was recorded as well.
  EXPECT_EQ(t[1].tx, (std::vector<uint8_t>{0x31, 0x32}));
  EXPECT_EQ(t[1].rx, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(t[1].flag, 1);
  EXPECT_EQ(t[1].conf.high_time, 60u);
  teehost::spi_reset();
  EXPECT_TRUE(teehost::spi_transcript().empty());
}

// ---- HMAC (RFC 4231 test cases) -------------------------------------------------

std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> v;
  // Takes two digits at a time, so "b034" gives 0xB0, 0x34. Testing s[0] before s[1] avoids
  // reading past the terminator, and an odd last digit is dropped.
  for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  return v;
}

TEST(TeeHmac, Rfc4231Sha256Vectors) {
  const std::string long_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string long_both =
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.";
  std::vector<uint8_t> key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(uint8_t(i));
  struct {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       std::vector<uint8_t>(std::begin("what do ya want for nothing?"),
                            std::end("what do ya want for nothing?") - 1),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(131, 0xaa), std::vector<uint8_t>(long_key_data.begin(), long_key_data.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa), std::vector<uint8_t>(long_both.begin(), long_both.end()),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    uint8_t mac[32] = {};
    uint8_t hashed[64] = {};
    uint32_t hashed_len = 0;
    EXPECT_EQ(psHmacSha2(c.key.data(), uint32_t(c.key.size()), c.data.data(),
                         uint32_t(c.data.size()), mac, hashed, &hashed_len, 32),
              32);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), unhex(c.mac)) << c.mac;
    // A key longer than the 64-byte SHA-256 block is hashed first and its 32-byte digest length
    // reported. The 131-byte keys therefore give 32, and the 4, 20 and 25-byte keys give 0.
    EXPECT_EQ(hashed_len, c.key.size() > 64 ? 32u : 0u);
  }
  uint8_t mac[32];
  EXPECT_LT(psHmacSha2(key4.data(), 25, key4.data(), 25, mac, nullptr, nullptr, 20), 0);
}

// ---- keymaster key ----------------------------------------------------------------

TEST(TeeKeymaster, DeviceKeyIsCreatedOnceAndPrivate) {
  // temp_dir creates only the parent; "device" doesn't exist yet, so the layer has to create it,
  // with the mode checked below.
  const std::string dir = temp_dir("dev") + "/device";
  teehost::set_device_folder(dir);
  teehost::keymaster_reset();
  uint8_t k1[32], k2[32];
  uint32_t len = 32;
  ASSERT_EQ(kx_pf_km_get_hmac_key(k1, &len), 0);
  EXPECT_EQ(len, 32u);
  // The length is both input and output: room in the buffer going in, key size coming out. It is
  // set again before calls that need a known capacity.
  len = 32;
  ASSERT_EQ(kx_pf_km_get_hmac_key(k2, &len), 0);
  EXPECT_EQ(memcmp(k1, k2, 32), 0);
  struct stat st;
  ASSERT_EQ(stat((dir + "/keymaster_hmac.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The explicit length is needed because a raw key may contain zero bytes.
  EXPECT_EQ(slurp(dir + "/keymaster_hmac.key"), std::string(reinterpret_cast<char*>(k1), 32));

  len = 16;
  EXPECT_NE(kx_pf_km_get_hmac_key(k2, &len), 0);
  // A key set this way takes precedence over the one already stored in the file.
  teehost::set_hmac_key(std::vector<uint8_t>(32, 0x42));
  len = 32;
  ASSERT_EQ(kx_pf_km_get_hmac_key(k2, &len), 0);
  EXPECT_EQ(k2[0], 0x42);
  teehost::set_hmac_key_failure(-7);
  EXPECT_EQ(kx_pf_km_get_hmac_key(k2, &len), -7);
  teehost::keymaster_reset();
  // The temporary directory is one level above dir, so the parent is what has to be removed.
  fs::remove_all(fs::path(dir).parent_path());
}

}  // namespace
