// Bad-point detection of lens sensors.
#include "vx_badpoint.h"

#include <string.h>

#include "fp_descramble.h"
#include "vx_config.h"
#include "vx_device.h"
#include "vx_image.h"
#include "vx_log.h"
#include "vx_tables.h"
#include "vx_util.h"

namespace {

// Takes two test images from the bound driver, descrambles them and scores the pixels that barely
// differ between them. ic_get_badpoint_lens copies each image out of one shared record and hands
// the pair to ic_badpoint_lens_calc_diff_v2, which marks bad pixels in the global map and lists
// them for FindBadBlock. That function paints the points into a mask, lets floodfill8 gather each
// connected region and adds up a score by region size and device family. A negative code from a
// driver, descrambling or memory failure is passed up in place of a score.
constexpr const char* kTag = "corvane-ta-badpoint";
constexpr int kSecondImageTries = 3;
constexpr int kDriverRetry = -108;  // the driver's "read again" answer
constexpr uint8_t kRegionMark = 122;

// The families that count every region of more than 3 pixels as one block.
bool countsRegionsAlike(uint16_t family) {
  switch (family) {
    case 0x5701:
    case 0x5711:
    case 0x5721:
    case 0x5702:
    case 0x5705:
    case 0x5731:
    case 0x5741:
      return true;
    default:
      return false;
  }
}

// Larger clusters weigh more outside the listed families: 3 pixels score 0, 4 to 7 score 1, 8 to
// 14 score 2, and 15 or more score 10. For a listed family a region of 15 still scores 1.
int regionScore(uint16_t family, int s) {
  if (countsRegionsAlike(family)) return s > 3 ? 1 : 0;
  if (s > 14) return 10;
  if (s > 7) return 2;
  if (s > 3) return 1;
  return 0;
}

// The buffers of one test, freed on every path.
struct TestBuffers {
  uint16_t* a = nullptr;
  uint16_t* b = nullptr;
  vx_sensor_data_t* rec = nullptr;
  // Runs at each return of ic_get_badpoint_lens, so its early exits need no cleanup of their own.
  ~TestBuffers() {
    vx_sensor_data_free(&rec);
    vx_util_free(b);
    vx_util_free(a);
  }
};

// Test image `kind` into the record and descrambled in place: 0, the
// driver's negative answer (logged unless it is the retry answer a caller
// handles), or -1 when descrambling failed.
int takeImage(int kind, vx_sensor_data_t* rec, size_t frame_bytes, bool retry_handled) {
  // The same record serves both images and each retry, so its count starts from zero before the
  // driver is called.
  rec->used_count = 0;
  uint32_t scratch = 0;
  const int r = g_device->ops.get_test_image(kind, rec, 1, &scratch);
  if (r < 0) {
    if (!(retry_handled && r == kDriverRetry)) VX_LOGE(kTag, "get_test_image: %d", r);
    return r;
  }
  const int d = cv_invciper_data(vx_sensor_data_frame(rec, 0), int32_t(frame_bytes),
                                 g_device->module_id);
  // Success is 1 here, not 0, so a result of 0 also ends as an error.
  if (d != 1) {
    VX_LOGE(kTag, "cv_invciper_data: %d", d);
    return VX_ERROR_INTERNAL;
  }
  return 0;
}

void logFrameHead(const char* what, const uint16_t* frame, size_t frame_bytes) {
  if (g_log_level >= 2) return;
  VX_LOGD(kTag, "%s", what);
  vx_util_hexdump_buf(reinterpret_cast<const uint8_t*>(frame),
                      int32_t(frame_bytes < 32 ? frame_bytes : 32));
}

}  // namespace

void floodfill8(uint8_t* mask, int cols, int rows, int x, int y, uint8_t v) {
  if (mask == nullptr || cols < 1 || rows < 1 || x < 0 || y < 0 || x >= cols || y >= rows) return;
  // With v = 255 a listed pixel would still look unvisited and be listed again, overrunning a work
  // list that has one entry per pixel.
  if (v == 255 || mask[size_t(y) * cols + x] != 255) return;
  // Every pixel enters the work list once: it is set to v when it is listed.
  const size_t npix = size_t(cols) * rows;
  int32_t* work = static_cast<int32_t*>(vx_util_malloc(npix * sizeof(int32_t)));
  if (work == nullptr) return;
  size_t top = 0;
  mask[size_t(y) * cols + x] = v;
  work[top++] = y * cols + x;
  while (top > 0) {
    const int32_t p = work[--top];
    const int px = p % cols, py = p / cols;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int nx = px + dx, ny = py + dy;
        // Checking nx by itself keeps the fill from wrapping from the end of one row to the start
        // of the next.
        if (nx < 0 || ny < 0 || nx >= cols || ny >= rows) continue;
        uint8_t& m = mask[size_t(ny) * cols + nx];
        if (m != 255) continue;
        m = v;
        work[top++] = ny * cols + nx;
      }
    }
  }
  vx_util_free(work);
}

int FindBadBlock(const int32_t* xs, const int32_t* ys, int cols, int rows, int n) {
  // Without a device the family falls to the graded scores of regionScore.
  const uint16_t family = g_device != nullptr ? g_device->device_id : 0x5771;
  if (n < 1 || xs == nullptr || ys == nullptr || cols < 1 || rows < 1) return 0;
  const size_t npix = size_t(cols) * rows;
  uint8_t* mask = static_cast<uint8_t*>(vx_util_malloc(npix));
  if (mask == nullptr) return VX_ERROR_NO_MEMORY;
  memset(mask, 0, npix);
  for (int i = 0; i < n; ++i) {
    if (xs[i] >= 0 && xs[i] < cols && ys[i] >= 0 && ys[i] < rows) {
      mask[size_t(ys[i]) * cols + xs[i]] = 255;
    }
  }
  int blocks = 0;
  for (int i = 0; i < n; ++i) {
    if (xs[i] < 0 || xs[i] >= cols || ys[i] < 0 || ys[i] >= rows) continue;
    // Skips a duplicate point, or one whose region was already counted, since counted pixels are
    // back at 0.
    if (mask[size_t(ys[i]) * cols + xs[i]] != 255) continue;
    floodfill8(mask, cols, rows, xs[i], ys[i], kRegionMark);
    if (mask[size_t(ys[i]) * cols + xs[i]] != kRegionMark) {
      // The fill had no memory for its work list.
      vx_util_free(mask);
      return VX_ERROR_NO_MEMORY;
    }
    int s = 0;
    for (size_t p = 0; p < npix; ++p) {
      if (mask[p] == kRegionMark) {
        ++s;
        // Clearing while counting leaves no region mark behind, so the next region's size starts
        // from its own pixels.
        mask[p] = 0;
      }
    }
    blocks += regionScore(family, s);
  }
  vx_util_free(mask);
  return blocks;
}

int ic_badpoint_lens_calc_diff_v2(const uint16_t* a, const uint16_t* b, int cols, int rows) {
  // A frame of 10 or fewer rows or columns has no area inside the border.
  if (a == nullptr || b == nullptr || cols < 11 || rows < 11) return 0;
  // 64 bits, because 16-bit differences summed over a large frame can pass the 32-bit range.
  int64_t sum = 0;
  for (int y = 5; y <= rows - 6; ++y) {
    for (int x = 5; x <= cols - 6; ++x) {
      const int32_t d = int32_t(a[size_t(y) * cols + x]) - int32_t(b[size_t(y) * cols + x]);
      sum += d < 0 ? -d : d;
    }
  }
  // Rows 5 to rows - 6 make rows - 10 rows, and columns likewise; an 11 x 11 frame leaves the
  // single pixel (5, 5).
  const float mean = float(sum) / float((cols - 10) * (rows - 10));
  const float limit = 0.2f * mean;
  const bool mark = g_pBadpoints != nullptr && g_badpoints_size == uint32_t(cols) * uint32_t(rows);
  int32_t xs[VX_BADPOINT_MAX_POINTS];
  int32_t ys[VX_BADPOINT_MAX_POINTS];
  int listed = 0;
  int count = 0;
  for (int y = 5; y <= rows - 6; ++y) {
    for (int x = 5; x <= cols - 6; ++x) {
      const size_t p = size_t(y) * cols + x;
      const float d = float(int32_t(a[p]) - int32_t(b[p]));
      // The difference is signed here, unlike in the mean. With a mean of 100 the limit is 20: a
      // difference of 15 is bad, 25 is not, and any negative one is bad. Two identical frames give
      // a limit of 0 and make every inner pixel bad.
      if (!(d <= limit)) continue;
      // Only the first 200 points in row order reach the block score; counting and marking go on
      // past them.
      if (listed < VX_BADPOINT_MAX_POINTS) {
        xs[listed] = x;
        ys[listed] = y;
        ++listed;
      }
      ++count;
      if (mark) g_pBadpoints[p] = 0xFF;
    }
  }
  const int pixels = count < VX_BADPOINT_MAX_POINTS ? count : VX_BADPOINT_MAX_POINTS;
  const int blocks = FindBadBlock(xs, ys, cols, rows, listed);
  // Must come before the packing below, which would turn an error code into a different number.
  // Marks already set in the map stay.
  if (blocks < 0) return blocks;
  VX_LOGD(kTag, "%s raw is %d and %d", __func__, pixels, blocks);
  // The cap of 200 fits the low byte. Five touching bad pixels under the graded scores give one
  // block: 256 + 5 = 261, or 0x0105.
  return (pixels & 0xFF) + blocks * 256;
}

int ic_badpoint_calc_diff(const uint16_t* a, const uint16_t* b, int cols, int rows) {
  return ic_badpoint_lens_calc_diff_v2(a, b, cols, rows);
}

int ic_get_badpoint_lens(uint8_t* dump, int32_t* size) {
  if (g_device == nullptr || g_device->ops.get_test_image == nullptr) return VX_ERROR_NO_DEVICE;
  const int cols = g_device->cols, rows = g_device->rows;
  const size_t npix = size_t(cols) * rows;
  const size_t frame_bytes = npix * 2;
  // A record is taken as 18 bytes longer than its pixels, so the dump of two 100 x 100 records
  // needs 40036 bytes.
  const size_t record_bytes = (npix + 9) * 2;
  TestBuffers t;
  t.a = static_cast<uint16_t*>(vx_util_malloc(frame_bytes));
  if (t.a == nullptr) {
    VX_LOGE(kTag, "pSensorDiff1 == NULL");
    return VX_ERROR_NO_MEMORY;
  }
  t.b = static_cast<uint16_t*>(vx_util_malloc(frame_bytes));
  if (t.b == nullptr) {
    VX_LOGE(kTag, "pSensorDiff2 == NULL");
    return VX_ERROR_NO_MEMORY;
  }
  t.rec = vx_sensor_data_new(uint32_t(cols), uint32_t(rows), 1);
  if (t.rec == nullptr) {
    VX_LOGE(kTag, "vx_raw_data == NULL");
    return VX_ERROR_NO_MEMORY;
  }

  bool dumping = false;
  for (int tries = 0;;) {
    int r = takeImage(2, t.rec, frame_bytes, false);
    if (r < 0) return r;
    // Copied out because the second image overwrites the record.
    memcpy(t.a, vx_sensor_data_frame(t.rec, 0), frame_bytes);
    logFrameHead("badpoint sensor1: ", t.a, frame_bytes);
    // Raw sensor records leave the TA only in the factory build.
#if FP_FACTORY
    dumping = g_config != nullptr && g_config->debug_dump_data() != 0 && dump != nullptr &&
              size != nullptr && *size >= 0 && size_t(*size) >= 2 * record_bytes;
#else
    (void)dump;
#endif
    if (dumping) {
      memcpy(dump, t.rec, record_bytes);
    } else if (size != nullptr) {
      *size = 0;
    }

    r = takeImage(3, t.rec, frame_bytes, true);
    if (r == kDriverRetry) {
      VX_LOGE(kTag, "sensor_diff raw err, re-badpoint check...");
      if (++tries >= kSecondImageTries) return kDriverRetry;
      // Goes back to the first image, so both frames of a pair come from the same pass, and a dump
      // gets the new first record too. The third retry answer ends the test.
      continue;
    }
    if (r < 0) return r;
    break;
  }
  memcpy(t.b, vx_sensor_data_frame(t.rec, 0), frame_bytes);
  logFrameHead("badpoint sensor2: ", t.b, frame_bytes);
  if (dumping) {
    memcpy(dump + record_bytes, t.rec, record_bytes);
    *size = int32_t(2 * record_bytes);
  }
  const int result = ic_badpoint_lens_calc_diff_v2(t.a, t.b, cols, rows);
  VX_LOGI(kTag, "ic_badpoint_lens_calc_diff = 0x%04x ", result);
  return result;
}
