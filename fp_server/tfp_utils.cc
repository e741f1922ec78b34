// Uptime, random bytes, delay, byte order and image dumps of the second TA.
#include "tfp_utils.h"

#include <string.h>

#include "kx_pf_time.h"
#include "kx_pf_ts.h"
#include "tfp_crypto.h"
#include "tfp_file.h"
#include "tfp_log.h"

// Uptime, random bytes and delay pass straight through to the platform, and the byte-order helper
// reverses unconditionally. The image dumps have real bodies only when FP_FACTORY is defined;
// otherwise stubs answer -1 without touching a file. In a factory build, 12-bit pixels are first
// narrowed to 8 bits and then take the same bitmap path as 8-bit ones, while the CSV dump formats
// its whole text in memory before opening the file.
uint64_t tfp_get_uptime() { return fp_get_uptime(); }

int tfp_get_random_bytes(void* buf, uint32_t len) { return fp_secure_random(buf, len); }

void tfp_mdelay(uint32_t ms) { kx_msleep(ms); }

uint64_t tfp_htobe64(uint64_t x) { return __builtin_bswap64(x); }

#if defined(FP_FACTORY)

namespace {

// Dumps replace what the file held, so a shorter dump leaves no old tail.
constexpr int kDumpFlags = TFP_O_RDWR_CREAT | KX_TS_O_TRUNC;

constexpr uint32_t kBmpHeaderSize = 1078;
// 1078 header bytes plus 96 * 96 = 9216 pixel bytes.
constexpr uint32_t kBmpFileSize96 = 10294;
constexpr int kCsvRoom = 64000;

// Low byte first: 1078 (0x436) in 4 bytes becomes 36 04 00 00.
void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool dump_size_ok(int row, int colume) {
  // The product is taken in 64 bits so that large dimensions cannot overflow int before the
  // comparison.
  return row > 0 && colume > 0 && int64_t(row) * colume <= TFP_DUMP_MAX_PIXELS;
}

bool write_all(int fd, const void* p, uint32_t n) {
  // A short write counts as failure; zero bytes succeed without a file call, as for a row that
  // needs no padding.
  return n == 0 || tfp_file_write(fd, p, n) == int(n);
}

}  // namespace

int fp_SaveGrayBitmap(const char* FilePath, const uint8_t* pData, int row, int colume) {
  tfp_log("SaveImage path = %s", FilePath);
  if (!pData || !dump_size_ok(row, colume)) return -1;
  const int fd = tfp_file_open(FilePath, kDumpFlags);
  if (fd <= 0) return -1;
  tfp_log("SaveImage %d, fd = %d", 144, fd);

  uint8_t header[kBmpHeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  put_le(header + 2, kBmpFileSize96, 4);
  put_le(header + 10, kBmpHeaderSize, 4);
  put_le(header + 14, 40, 4);
  header[18] = uint8_t((colume + 3) & 0xFC);
  header[22] = uint8_t((row + 3) & 0xFC);
  put_le(header + 26, 1, 2);
  put_le(header + 28, 8, 2);
  // Palette of 256 four-byte entries from offset 54 to 1078, mapping each pixel value to the same
  // grey.
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = header + 54 + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(i);
  }
  bool ok = write_all(fd, header, sizeof header);

  tfp_log("SaveImage %d", 193);
  const uint8_t zeros[3] = {};
  // Bitmap rows end on a 4-byte boundary: 94 columns get 2 zero bytes, 96 get none.
  const uint32_t pad = uint32_t(((colume + 3) & ~3) - colume);
  // Last row first, since a bitmap with positive height is stored bottom-up.
  for (int r = row - 1; ok && r >= 0; --r) {
    ok = write_all(fd, pData + size_t(r) * size_t(colume), uint32_t(colume)) &&
         write_all(fd, zeros, pad);
  }
  const int closed = tfp_file_close(fd);
  tfp_log("SaveImage %d", 202);
  return ok && closed == 0 ? 0 : -1;
}

int fp_SaveGrayBmpFile(const char* FilePath, const uint8_t* pData, int row, int colume,
                       int bitWide) {
  if (bitWide == 8) return fp_SaveGrayBitmap(FilePath, pData, row, colume);
  if (bitWide != 12 || !pData || !dump_size_ok(row, colume)) return -1;
  const int n = row * colume;
  auto* work = static_cast<uint8_t*>(tfp_malloc(TFP_DUMP_MAX_PIXELS));
  if (!work) return -1;
  // Bytes BC 0A hold level 0xABC: 0x0B | 0xA0 gives 0xAB.
  for (int i = 0; i < n; ++i) work[i] = uint8_t((pData[2 * i] >> 4) | (pData[2 * i + 1] << 4));
  const int r = fp_SaveGrayBitmap(FilePath, work, row, colume);
  tfp_free(work);
  return r;
}

int fp_SaveCsvFile(const char* FilePath, const uint8_t* pData, int row, int colume, int bitWide) {
  auto* text = static_cast<char*>(tfp_malloc(kCsvRoom));
  if (!text) return -1;
  int len = 0;
  // Appends one piece when it fits; once one does not, the text ends.
  bool full = false;
  auto append = [&](const char* piece, int n) {
    // Once a piece is dropped, later shorter ones are refused too, so the text stays an unbroken
    // prefix.
    if (full || len + n > kCsvRoom) {
      full = true;
      return;
    }
    memcpy(text + len, piece, size_t(n));
    len += n;
  };
  // Null pixels or another bit width leave the text empty; the file is still truncated and the
  // result is 0.
  if (pData && (bitWide == 8 || bitWide == 12)) {
    char piece[TFP_SPRINTF_MAX + 1];
    for (int r = 0; r < row && !full; ++r) {
      for (int c = 0; c < colume && !full; ++c) {
        const size_t i = size_t(r) * size_t(colume) + size_t(c);
        int n;
        if (bitWide == 8) {
          n = tfp_sprintf(piece, "%4d,", pData[i]);
        } else {
          const int v = pData[2 * i] | ((pData[2 * i + 1] & 0x0F) << 8);
          n = tfp_sprintf(piece, c + 1 < colume ? "%4d," : "%4d", v);
        }
        append(piece, n);
      }
      // A 96-column 8-bit row takes 96 * 5 + 3 = 483 bytes, so 96 rows (46368) fit.
      append(" \r\n", 3);
    }
  }
  const int fd = tfp_file_open(FilePath, kDumpFlags);
  if (fd <= 0) {
    tfp_free(text);
    return -1;
  }
  const bool ok = write_all(fd, text, uint32_t(len));
  const int closed = tfp_file_close(fd);
  tfp_free(text);
  return ok && closed == 0 ? len : -1;
}

#else  // not a factory build: no image leaves the sensor's buffers

int fp_SaveGrayBitmap(const char*, const uint8_t*, int, int) { return -1; }
int fp_SaveGrayBmpFile(const char*, const uint8_t*, int, int, int) { return -1; }
int fp_SaveCsvFile(const char*, const uint8_t*, int, int, int) { return -1; }

#endif
