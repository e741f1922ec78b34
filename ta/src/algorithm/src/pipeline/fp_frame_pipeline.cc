// The frame pipeline.
#include "fp_frame_pipeline.h"

#include <array>
#include <cmath>
#include <cstring>

#include "fp_calibrate.h"
#include "fp_cipher.h"
#include "fp_descramble.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_image.h"
#include "fp_linear.h"
#include "fp_math.h"
#include "fp_median.h"
#include "fp_memory.h"
#include "fp_segment.h"
#include "fp_quant.h"
#include "fp_quality.h"

// Gain tables indexed by the AGC settings in fp_select_gains. Each has eight entries because the
// index is masked with 7; a shorter table would be read past its end.
const float A1[8] = {1.0f, 2.5f, 4.0f, 5.5f, 6.9f, 7.9f, 11.0f, 13.7f};
const float A2[8] = {1.0f, 2.0f, 4.5f, 10.5f, 0.0f, 0.0f, 0.0f, 0.0f};
const float A3[8] = {1.0f, 2.0f, 4.0f, 8.0f, 0.0f, 0.0f, 0.0f, 0.0f};
const float A4[8] = {1.0f, 2.0f, 4.0f, 8.0f, 0.0f, 0.0f, 0.0f, 0.0f};
const float A1_5731[8] = {1.0f, 2.5f, 4.0f, 5.6f, 7.0f, 8.0f, 11.2f, 14.0f};
const float A2_5731[8] = {1.0f, 2.0f, 4.0f, 6.0f, 8.0f, 10.0f, 11.2f, 12.0f};
const float A1_5771[8] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
const float A2_5771[8] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};

namespace {

// One quadrant of the history filter, by (|dy|, |dx|).
constexpr float kCalQuadrant[6][6] = {
    {-0.9887f, 0.0111f, 0.0105f, 0.0097f, 0.0086f, 0.0075f},
    {0.0111f, 0.0109f, 0.0104f, 0.0096f, 0.0085f, 0.0073f},
    {0.0105f, 0.0104f, 0.0099f, 0.0091f, 0.0081f, 0.0070f},
    {0.0097f, 0.0096f, 0.0091f, 0.0084f, 0.0075f, 0.0064f},
    {0.0086f, 0.0085f, 0.0081f, 0.0075f, 0.0066f, 0.0057f},
    {0.0075f, 0.0073f, 0.0070f, 0.0064f, 0.0057f, 0.0049f},
};

// Mirrors the quadrant into the full 11 x 11 kernel, with the negative weight at index 60, the
// centre. The weights sum to about 0.0005, so a flat area filters to almost nothing and what
// remains is the local mean minus the pixel.
constexpr std::array<float, 121> grow_kernel() {
  std::array<float, 121> k{};
  for (int dy = -5; dy <= 5; dy++) {
    for (int dx = -5; dx <= 5; dx++) {
      k[(dy + 5) * 11 + (dx + 5)] = kCalQuadrant[dy < 0 ? -dy : dy][dx < 0 ? -dx : dx];
    }
  }
  return k;
}

constexpr std::array<float, 121> kCalKernel = grow_kernel();

// 0x5733 is not included; the places that treat it like these chips, the gain tables and the
// border repair, name it separately.
bool is_577x(uint16_t id) { return id == 0x5771 || id == 0x5773 || id == 0x5781; }

// Pixel count the long-lived planes were made for.
int32_t g_planes_npix = 0;

}  // namespace

// A plain array cannot be initialised from a std::array, so the elements are spelled out; each is
// a compile-time constant taken from kCalKernel.
const float cal_kernel[121] = {
#define FP_K(i) kCalKernel[i]
    FP_K(0),   FP_K(1),   FP_K(2),   FP_K(3),   FP_K(4),   FP_K(5),   FP_K(6),   FP_K(7),
    FP_K(8),   FP_K(9),   FP_K(10),  FP_K(11),  FP_K(12),  FP_K(13),  FP_K(14),  FP_K(15),
    FP_K(16),  FP_K(17),  FP_K(18),  FP_K(19),  FP_K(20),  FP_K(21),  FP_K(22),  FP_K(23),
    FP_K(24),  FP_K(25),  FP_K(26),  FP_K(27),  FP_K(28),  FP_K(29),  FP_K(30),  FP_K(31),
    FP_K(32),  FP_K(33),  FP_K(34),  FP_K(35),  FP_K(36),  FP_K(37),  FP_K(38),  FP_K(39),
    FP_K(40),  FP_K(41),  FP_K(42),  FP_K(43),  FP_K(44),  FP_K(45),  FP_K(46),  FP_K(47),
    FP_K(48),  FP_K(49),  FP_K(50),  FP_K(51),  FP_K(52),  FP_K(53),  FP_K(54),  FP_K(55),
    FP_K(56),  FP_K(57),  FP_K(58),  FP_K(59),  FP_K(60),  FP_K(61),  FP_K(62),  FP_K(63),
    FP_K(64),  FP_K(65),  FP_K(66),  FP_K(67),  FP_K(68),  FP_K(69),  FP_K(70),  FP_K(71),
    FP_K(72),  FP_K(73),  FP_K(74),  FP_K(75),  FP_K(76),  FP_K(77),  FP_K(78),  FP_K(79),
    FP_K(80),  FP_K(81),  FP_K(82),  FP_K(83),  FP_K(84),  FP_K(85),  FP_K(86),  FP_K(87),
    FP_K(88),  FP_K(89),  FP_K(90),  FP_K(91),  FP_K(92),  FP_K(93),  FP_K(94),  FP_K(95),
    FP_K(96),  FP_K(97),  FP_K(98),  FP_K(99),  FP_K(100), FP_K(101), FP_K(102), FP_K(103),
    FP_K(104), FP_K(105), FP_K(106), FP_K(107), FP_K(108), FP_K(109), FP_K(110), FP_K(111),
    FP_K(112), FP_K(113), FP_K(114), FP_K(115), FP_K(116), FP_K(117), FP_K(118), FP_K(119),
    FP_K(120),
#undef FP_K
};

// Settings 0 to 3 are table indices and setting 6 has its own limit. Settings 4 and 5 are not
// checked, and a null pointer counts as out of range.
bool fp_agc_in_range(const uint32_t* agc) {
  return agc != nullptr && agc[0] <= 7 && agc[1] <= 7 && agc[2] <= 7 && agc[3] <= 7 &&
         agc[6] <= 15;
}

// Only the first two tables depend on the chip. The mask keeps the index inside the table but
// would silently fold 8 to 0, so the pipeline calls fp_agc_in_range first.
void fp_select_gains(uint16_t id, const uint32_t* agc, float* g) {
  const float* t1 = A1;
  const float* t2 = A2;
  if (id == 0x5731) {
    t1 = A1_5731;
    t2 = A2_5731;
  } else if (is_577x(id) || id == 0x5733) {
    t1 = A1_5771;
    t2 = A2_5771;
  }
  g[0] = t1[agc[0] & 7];
  g[1] = t2[agc[1] & 7];
  g[2] = A3[agc[2] & 7];
  g[3] = A4[agc[3] & 7];
}

// Writes globals that the later stages read. A size not in the list, a zoom of 0 or another chip
// id leaves the matching global at its previous value, and is64_64 is only set here, not cleared.
// The order matters: 78 x 84 is in the list, 84 x 78 is not.
void fp_set_size_params(uint32_t cols, uint32_t rows, uint16_t id) {
  struct Size {
    uint32_t cols, rows;
    int32_t quan;
    float zoom;  // 0: unchanged
    bool small;  // sets is64_64 to 1
  };
  static constexpr Size kSizes[] = {
      {96, 96, 1, 0.0f, false},   {78, 84, 2, 0.04f, true},  {92, 100, 2, 0.06f, true},
      {64, 72, 2, 0.04f, true},   {64, 64, 2, 0.06f, true},  {72, 72, 2, 0.04f, true},
      {48, 48, 2, 0.06f, true},   {52, 56, 2, 0.04f, true},  {80, 80, 2, 0.0f, false},
      {72, 128, 1, 0.0f, false},  {104, 112, 1, 0.0f, false}, {112, 112, 1, 0.0f, false},
  };
  for (const Size& s : kSizes) {
    if (s.cols == cols && s.rows == rows) {
      g_quan_num = s.quan;
      if (s.zoom != 0.0f) ANISOTROPICZOOM = s.zoom;
      if (s.small) is64_64 = 1;
      break;
    }
  }
  if (id == 0x5731) {
    g_bin_num = 4;
  } else if (is_577x(id)) {
    g_bin_num = 1;
  }
}

int32_t fp_capture_planes_npix() { return g_planes_npix; }

// Makes the planes that outlive a call: k table, previous surface and the three history rings.
// Planes of the right size are kept, so repeated calls for one sensor allocate nothing. Returns 1,
// or -1 when pcalinfo is missing, the size is unusable or the pool is short.
int32_t fp_prepare_capture_planes(int cols, int rows, uint16_t module_id) {
  if (pcalinfo == nullptr || cols < 1 || rows < 1) return -1;
  const int64_t n64 = static_cast<int64_t>(cols) * rows;
  // The largest block below takes 64 bytes per pixel, so this bound keeps each size computation
  // within an int.
  if (n64 > 0x7FFFFFFF / 64) return -1;
  const int npix = static_cast<int>(n64);
  fpCalInfo* ci = pcalinfo;
  const bool any = kvalue != nullptr || presurfinfo != nullptr || ci->param_ring != nullptr ||
                   ci->raw_ring != nullptr || ci->cal_ring != nullptr;
  if (any && g_planes_npix != npix) {
    // Made for another sensor: nothing of it fits this one.
    finger_free(kvalue);
    finger_free(presurfinfo);
    finger_free(ci->param_ring);
    finger_free(ci->raw_ring);
    finger_free(ci->cal_ring);
    kvalue = nullptr;
    presurfinfo = nullptr;
    ci->param_ring = nullptr;
    ci->raw_ring = nullptr;
    ci->cal_ring = nullptr;
    // The history and the calibration state describe the freed planes, so they start over with
    // them.
    ci->ring_pos = 0;
    ci->cal_state = 0;
  }
  // Every missing block, taken together so a shortage leaves nothing half made.
  uint8_t* surf = presurfinfo == nullptr ? static_cast<uint8_t*>(finger_malloc(npix, 1)) : nullptr;
  float* k = kvalue == nullptr ? static_cast<float*>(finger_malloc(npix * 4, 1)) : nullptr;
  // The rings hold 16 entries each: 448 bytes are 16 times seven 32-bit words, 32 bytes per pixel
  // are 16 images of 16-bit pixels, and 64 bytes per pixel are 16 float images.
  uint32_t* param = ci->param_ring == nullptr ? static_cast<uint32_t*>(finger_malloc(448, 1)) : nullptr;
  uint16_t* raw = ci->raw_ring == nullptr ? static_cast<uint16_t*>(finger_malloc(npix * 32, 1)) : nullptr;
  float* cal = ci->cal_ring == nullptr ? static_cast<float*>(finger_malloc(npix * 64, 1)) : nullptr;
  if ((presurfinfo == nullptr && surf == nullptr) || (kvalue == nullptr && k == nullptr) ||
      (ci->param_ring == nullptr && param == nullptr) || (ci->raw_ring == nullptr && raw == nullptr) ||
      (ci->cal_ring == nullptr && cal == nullptr)) {
    // Only the blocks taken in this call are given back; planes that already existed stay in use.
    finger_free(cal);
    finger_free(raw);
    finger_free(param);
    finger_free(k);
    finger_free(surf);
    return -1;
  }
  if (surf != nullptr) presurfinfo = surf;
  if (k != nullptr) kvalue = k;
  // One history entry spans all three rings at the same index, so a new block for any of them
  // makes the old entries useless and the position returns to 0.
  if (param != nullptr || raw != nullptr || cal != nullptr) {
    if (param != nullptr) ci->param_ring = param;
    if (raw != nullptr) ci->raw_ring = raw;
    if (cal != nullptr) ci->cal_ring = cal;
    ci->ring_pos = 0;
    ci->cols = cols;
    ci->rows = rows;
    ci->module_id = module_id;
  }
  // Set only after success, so the count describes planes that really exist.
  g_planes_npix = npix;
  return 1;
}

// Frees nothing. Planes that still exist no longer match the count of 0, so the next
// fp_prepare_capture_planes frees and remakes them.
void fp_frame_pipeline_reset() { g_planes_npix = 0; }

namespace {

// The blocks of one call, freed together.
struct CallBlocks {
  // Lets every return of cv_fingerfeature_handle release what was taken so far; a member still
  // null was not needed or could not be had.
  uint16_t* work = nullptr;
  unsigned char* packed = nullptr;
  uint8_t* mask = nullptr;
  float* plane = nullptr;
  float* fresh = nullptr;
  uint8_t* resampled = nullptr;
  uint8_t* window = nullptr;
  fpCipher* cipher = nullptr;
  ~CallBlocks() {
    // The cipher is released through its own function, which takes the address of the pointer, and
    // not through finger_free.
    if (cipher != nullptr) cipher->DestroyAES.get()(&cipher);
    finger_free(window);
    finger_free(resampled);
    finger_free(fresh);
    finger_free(plane);
    finger_free(mask);
    finger_free(packed);
    finger_free(work);
  }
};

// A zeroed feature record with its two images, or null.
fpFeature* new_feature(int rows, int cols) {
  fpFeature* f = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
  if (f == nullptr) return nullptr;
  fpImage* bin = createImage(rows, cols, 1, 8);
  fpImage* raw = createImage(rows, cols, 1, 8);
  // An image header without pixel data counts as a failure too, so a returned record has both
  // images complete.
  if (bin == nullptr || raw == nullptr || bin->data == nullptr || raw->data == nullptr) {
    releaseImage(&bin);
    releaseImage(&raw);
    finger_free(f);
    return nullptr;
  }
  f->bin_image = bin;
  f->raw_image = raw;
  return f;
}

// Empties the record for reuse but keeps its two images. The blob pointer is nulled after the free
// so that a later call cannot free it again.
void clear_feature(fpFeature* f) {
  f->valid_area = 0;
  f->quality = 0;
  std::memset(f->kpts, 0, sizeof f->kpts);
  f->kpt_count = 0;
  f->blob_len = 0;
  finger_free(f->blob);
  f->blob = nullptr;
}

// Room for `bytes` of blocks a callee takes from the pool (it skips or
// fails its work without it): a free region of that size, made sure of.
bool pool_room(int64_t bytes) {
  // Keeps the size plus the headers added below within an int.
  if (bytes > 0x7FFFFFFF - 1024) return false;
  // The callee may split the room into several blocks, so space for eight headers is added. The
  // probe is freed at once, so the answer holds only until something else allocates.
  void* probe = finger_malloc(static_cast<int>(bytes) + 8 * kMemBlockHeaderSize, 0);
  if (probe == nullptr) return false;
  finger_free(probe);
  return true;
}

float abs_sum(const float* k, int npix) {
  float s = 0.0f;
  for (int i = 0; i < npix; i++) s = s + std::fabs(k[i]);
  return s;
}

}  // namespace

// Turns a burst of raw frames into an 8-bit image, a feature record, a quality and an area;
// returns 1 or -1. Everything that can be taken from the pool is taken before the frames are
// processed, and the caller's frames are only read. State that survives the call is the history in
// pcalinfo, kvalue, the caller's ktable and the size globals, so the calibration of one capture
// depends on those before it.
int32_t cv_fingerfeature_handle(const cv_inputdata_t* in, uint8_t* image8,
                                fpFeature** feature_slot, int32_t* area, float* ktable,
                                const uint32_t* agc, const uint8_t* badpoints) {
  if (in == nullptr) return -1;
  // 1. Size parameters.
  fp_set_size_params(in->cols, in->rows, in->module_id);
  // Set before the remaining arguments are checked, so even a refused call updates this and the
  // size parameters.
  covertype = static_cast<int32_t>(in->covertype);
  // 2. Arguments.
  if (in->frames == nullptr || image8 == nullptr || feature_slot == nullptr || area == nullptr ||
      agc == nullptr || in->frame_count < 1 || in->cols < 1 || in->rows < 1 ||
      in->cols > 0xFFFF || in->rows > 0xFFFF) {
    return -1;
  }
  const int cols = static_cast<int>(in->cols), rows = static_cast<int>(in->rows);
  const int64_t npix64 = static_cast<int64_t>(cols) * rows;
  const int64_t frames64 = in->frame_count;
  // The products are formed in 64 bits, then bounded so that the later int sizes, up to 64 bytes
  // per pixel and the whole burst in bytes, cannot overflow.
  if (npix64 > 0x7FFFFFFF / 64 || frames64 * npix64 * 2 > 0x7FFFFFFF - 1024) return -1;
  const int npix = static_cast<int>(npix64);
  const int nframes = in->frame_count;
  const uint16_t id = in->module_id;
  const bool resample = in->resample == 1;
  const int frows = resample ? static_cast<int>(in->resample_rows) : rows;
  const int fcols = resample ? static_cast<int>(in->resample_cols) : cols;
  // A resample size too large for an int turns negative in the conversion and is refused here as
  // well.
  if (frows < 1 || fcols < 1 || static_cast<int64_t>(frows) * fcols > 0x7FFFFFFF / 8) return -1;
  const bool packed = id == 0x5741;
  // Ten bits per pixel are 5 / 4 bytes: 6400 pixels take 8000 bytes packed instead of 12800.
  const int nbytes = packed ? static_cast<int>((npix64 * 5) / 4) : npix * 2;

  // 3. The feature record: made on first use, its contents reset each call.
  fpFeature* feature = *feature_slot;
  // The record belongs to the caller through the slot. It stays there if a later step fails, and
  // the next call reuses it.
  if (feature == nullptr) {
    feature = new_feature(frows, fcols);
    if (feature == nullptr) return -1;
    *feature_slot = feature;
  }
  clear_feature(feature);

  // 9 (first-use blocks) and every block of this call, before anything is
  // written.
  if (fp_prepare_capture_planes(cols, rows, id) != 1) return -1;
  fpCalInfo* ci = pcalinfo;
  const bool self_cal = in->self_calibration == 1 && ktable != nullptr;
  // Only histories of 10 and 15 captures can lead to a fit, so the plane for its result is taken
  // only then.
  const bool fit_now = self_cal && (ci->ring_pos == 10 || ci->ring_pos == 15);
  // The window is 16 pixels smaller each way, so both of its sides are above 16 when it exists.
  const bool window577x = is_577x(id) && cols > 32 && rows > 32;
  CallBlocks b;
  b.work = static_cast<uint16_t*>(finger_malloc(static_cast<int>(frames64 * npix64 * 2), 1));
  b.cipher = fp_cipher_new(id, false);
  b.packed = packed ? static_cast<unsigned char*>(finger_malloc(nbytes, 1)) : nullptr;
  b.mask = static_cast<uint8_t*>(finger_malloc(npix, 1));
  b.plane = static_cast<float*>(finger_malloc(npix * 4, 1));
  b.fresh = fit_now ? static_cast<float*>(finger_malloc(npix * 4, 1)) : nullptr;
  b.resampled = resample ? static_cast<uint8_t*>(finger_malloc(frows * fcols, 1)) : nullptr;
  b.window = window577x ? static_cast<uint8_t*>(finger_malloc((cols - 16) * (rows - 16), 1)) : nullptr;
  // The optional blocks count as missing only when their condition asked for them.
  if (b.work == nullptr || b.cipher == nullptr || (packed && b.packed == nullptr) ||
      b.mask == nullptr || b.plane == nullptr || (fit_now && b.fresh == nullptr) ||
      (resample && b.resampled == nullptr) || (window577x && b.window == nullptr)) {
    return -1;
  }

  // 4. Working copy of the frames.
  std::memcpy(b.work, in->frames, static_cast<size_t>(frames64 * npix64 * 2));

  // 5. Descramble each slot, unpack the 5741's 10-bit data, clear pixels
  // above 1023.
  for (int f = 0; f < nframes; f++) {
    // Frames lie a full npix pixels apart even when their packed data fills only part of the slot.
    uint16_t* slot = b.work + static_cast<int64_t>(f) * npix;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(slot);
    b.cipher->InvCipher_0.get()(b.cipher, bytes, nbytes);
    if (packed) {
      // Unpacking writes 8 bytes for each 5 it reads and would overrun its own input, so the
      // packed bytes move to a separate block first. The slot is cleared so that pixels beyond the
      // last whole group read as 0.
      std::memcpy(b.packed, bytes, static_cast<size_t>(nbytes));
      std::memset(slot, 0, static_cast<size_t>(npix) * 2);
      fp_unpack10(b.packed, nbytes, slot, npix);
    }
    for (int i = 0; i < npix; i++) {
      if (slot[i] > 1023) slot[i] = 0;
    }
  }
  b.cipher->DestroyAES.get()(&b.cipher);

  // 6. Average into frame 1, summed in 32 bits.
  int16_t* image = reinterpret_cast<int16_t*>(b.work);
  // image is the first frame of work, so the average overwrites its own input. That works because
  // pixel i is summed over all frames before it is stored, and later pixels do not read it again.
  for (int i = 0; i < npix; i++) {
    int32_t sum = 0;
    for (int f = 0; f < nframes; f++) sum += b.work[static_cast<int64_t>(f) * npix + i];
    // The division drops the fraction: a sum of 2000 over 3 frames gives 666. No pixel exceeds
    // 1023, so the mean fits 16 bits.
    image[i] = static_cast<int16_t>(sum / nframes);
  }

  // 7. Border repair: the 577x chips, and every lens-covered sensor.
  if ((is_577x(id) || id == 0x5733 || in->covertype == 1) && rows >= 2 && cols >= 2) {
    // Rows are copied first and columns second, so each corner ends up with the value of its
    // diagonal inner neighbour and not of another border pixel.
    std::memcpy(image, image + cols, static_cast<size_t>(cols) * 2);
    std::memcpy(image + static_cast<int64_t>(rows - 1) * cols,
                image + static_cast<int64_t>(rows - 2) * cols, static_cast<size_t>(cols) * 2);
    for (int r = 0; r < rows; r++) {
      int16_t* row = image + static_cast<int64_t>(r) * cols;
      row[0] = row[1];
      row[cols - 1] = row[cols - 2];
    }
  }

  // 8. Bad points take the median of their neighbourhood.
  if (badpoints != nullptr &&
      cv_medianFilter_s16c1_mask(image, image, rows, cols, 3, 0, badpoints) != 1) {
    return -1;
  }

  // 10. Segment the finger.  The segmenters write every mask byte as 0 or
  // 255, and leave the mask alone when the pool cannot supply their planes:
  // a mask still holding 1 tells that apart.
  std::memset(b.mask, 1, static_cast<size_t>(npix));
  if (is_577x(id)) {
    fingerBackgroundSegEx5771(image, cols, rows, b.mask);
  } else {
    fingerBackgroundSegEx(image, cols, rows, b.mask);
  }
  if (b.mask[0] == 1) return -1;

  // 11. Row offsets: each row's mean (32-bit sum) taken off, 16-bit wrap.
  if (in->row_calibration == 1) {
    // This follows the segmentation, which therefore sees the original levels. Afterwards pixels
    // can be negative: a row of 500, 510, 520 has the mean 510 and becomes -10, 0, 10.
    for (int r = 0; r < rows; r++) {
      int16_t* row = image + static_cast<int64_t>(r) * cols;
      int32_t sum = 0;
      for (int c = 0; c < cols; c++) sum += row[c];
      const int32_t mean = sum / cols;
      for (int c = 0; c < cols; c++) {
        row[c] = static_cast<int16_t>(static_cast<uint16_t>(row[c]) - static_cast<uint16_t>(mean));
      }
    }
  }

  // 12. AGC settings.
  if (!fp_agc_in_range(agc)) return -1;
  // 13. Gains.
  float g[4];
  fp_select_gains(id, agc, g);

  // 14. The capture as history entry 15: gains, image, filtered image.
  // filter_2d skips its work when the pool cannot supply its padded plane.
  if (!pool_room((npix64 + 10 * (rows + cols) + 100) * 4)) return -1;
  for (int i = 0; i < npix; i++) b.plane[i] = static_cast<float>(image[i]);
  // The 11 x 11 kernel reaches 5 pixels past each side, hence the (rows + 10) x (cols + 10) floats
  // the check above asks for.
  filter_2d(b.plane, rows, cols, b.plane, cal_kernel, 11, 11);
  // Entry 15 is the last of the 16 and receives the current capture on every call; the parameter,
  // filtered and raw rings must all be written at the same index to stay in step.
  uint32_t* entry = ci->param_ring.get() + 15 * FP_CAL_ENTRY_WORDS;
  // The ring holds 32-bit words, so the gains go in as float bit patterns while the settings after
  // them are plain integers.
  entry[0] = fp_float_bits(g[0]);
  entry[1] = fp_float_bits(g[1]);
  entry[2] = fp_float_bits(g[2]);
  entry[3] = fp_float_bits(g[3]);
  entry[4] = agc[4];
  entry[5] = agc[5];
  entry[6] = agc[6];
  std::memcpy(ci->cal_ring.get() + static_cast<int64_t>(15) * npix, b.plane,
              static_cast<size_t>(npix) * 4);
  // Stored before the calibration below is given image, so the history keeps the capture as it was
  // measured.
  std::memcpy(ci->raw_ring.get() + static_cast<int64_t>(15) * npix, image,
              static_cast<size_t>(npix) * 2);

  // 15. Calibrate and quantise.  The calibrations and fits take their own
  // planes; room for the calibration is made sure of first, so that it
  // cannot fail after the k table or the state changed.
  const bool lens = in->covertype == 1;
  int32_t q = 0;
  // Both helpers choose the routine by lens cover; they differ in whether the image was calibrated
  // with the table fitted from the history.
  auto quant_plain = [&] {
    return lens ? fingerQuantationAndSeg_test(image, cols, rows, 1, image8, b.mask)
                : fingerQuantationAndSegCC_test(image, cols, rows, 1, image8, b.mask);
  };
  auto quant_self = [&] {
    return lens ? fingerQuantationAndSeg_testself(image, cols, rows, 1, image8, b.mask)
                : fingerQuantationAndSegCC_testself(image, cols, rows, 1, image8, b.mask);
  };
  if (!pool_room(npix64 * 6 + 64)) return -1;
  if (!self_cal) {
    if (ktable == nullptr) {
      // Without a table there is nothing to calibrate with, so the image is quantised as it is, by
      // the same routine with or without a lens.
      q = fingerQuantationAndSegCC_test(image, cols, rows, 1, image8, b.mask);
      ci->cal_state = 1;
    } else {
      // The caller supplies a finished table and no history is fitted: the older calibration uses
      // it directly and kvalue stays out of it.
      ci->cal_state = 2;
      if (calbrateByAGC_old(image, g[0], g[1], g[2], g[3], agc[4], agc[5], agc[6], cols, rows,
                            ktable) != 0) {
        return -1;
      }
      q = fingerQuantationAndSeg_test(image, cols, rows, 1, image8, b.mask);
    }
  } else {
    // An all-zero table means that the caller has no calibration yet.
    const bool empty = static_cast<double>(abs_sum(ktable, npix)) < 0.000001;
    if (ci->cal_state == 0 && empty) {
      // Not calibrated until ten captures are kept; a fit that fails counts
      // as a history not yet full.
      bool fitted = false;
      // The fit writes to b.fresh, so a failed one leaves kvalue and the caller's table untouched.
      // Success fills ktable, which is then no longer empty and sends the next call with it into
      // the branch below.
      if (ci->ring_pos == 10 &&
          cv_get_calibration_data(ci->cal_ring, ci->param_ring, 10, cols, rows, id, b.fresh) == 1) {
        std::memcpy(kvalue, b.fresh, static_cast<size_t>(npix) * 4);
        std::memcpy(ktable, kvalue, static_cast<size_t>(npix) * 4);
        fitted = true;
      }
      if (fitted) {
        if (calbrateByAGC(image, g[0], g[1], g[2], g[3], agc[4], agc[5], agc[6], cols, rows,
                          kvalue) != 0) {
          return -1;
        }
        q = quant_self();
      } else {
        q = quant_plain();
      }
    } else {
      // A filled table from the caller takes precedence over kvalue. With an empty one, reached
      // only when cal_state is not 0, the kvalue of earlier calls stays in use.
      if (!empty) std::memcpy(kvalue, ktable, static_cast<size_t>(npix) * 4);
      ci->cal_state = 2;
      if (calbrateByAGC(image, g[0], g[1], g[2], g[3], agc[4], agc[5], agc[6], cols, rows,
                        kvalue) != 0) {
        return -1;
      }
      q = quant_self();
      // The refit comes after this image was calibrated and quantised, so its result takes effect
      // from the next capture on.
      if (ci->ring_pos == 15) {
        const int32_t r =
            cv_get_calibration_data(ci->cal_ring, ci->param_ring, 15, cols, rows, id, b.fresh);
        // The history starts over whether or not the fit succeeded; a failed fit keeps the present
        // table.
        ci->ring_pos = 0;
        if (r == 1) {
          // The weight of the new fit: with an old value of 1.0 and a fresh one of 1.2, the 577x
          // chips move to 1.08 and the others to 1.01.
          const double a = is_577x(id) ? 0.4 : 0.05;
          for (int i = 0; i < npix; i++) {
            kvalue[i] = static_cast<float>(a * static_cast<double>(b.fresh[i]) +
                                           (1.0 - a) * static_cast<double>(kvalue[i]));
          }
          // The blend must also reach the caller's table, since the next call copies that over
          // kvalue and would otherwise undo it.
          std::memcpy(ktable, kvalue, static_cast<size_t>(npix) * 4);
        }
      }
    }
  }
  if (q != 0) return -1;

  // 16. The feature image, resampled to the algorithm's size if asked.
  fpImage view{rows, cols, 1, 8, image8};
  if (resample) {
    // resize_u8 skips its work without room for its tap tables.
    if (!pool_room(64 * (static_cast<int64_t>(frows) + fcols) + 256)) return -1;
    resize_u8(image8, rows, cols, b.resampled, frows, fcols, 1);
    // From here view refers to the resampled pixels, while image8 keeps the sensor size for the
    // quality score.
    view = fpImage{frows, fcols, 1, 8, b.resampled};
  }
  // Set before the extraction, and used again at the end to scale the area back to sensor pixels:
  // 12800 valid pixels of a 160 x 160 image count as 3200 on an 80 x 80 sensor.
  g_imgh = view.height;
  g_imgw = view.width;

  // 17. Features.
  const int fg = _getFeature(&view, feature);
  if (fg < 0) {
    feature->valid_area = 0;
    return -1;
  }
  feature->valid_area = static_cast<uint32_t>(fg);

  // 18. Quality at sensor size; the 577x chips score their inner window,
  // and a window of a side of 16 or less scores 0.
  int32_t quality = 0;
  if (is_577x(id)) {
    // Without a window, when a side is 32 or less, the quality keeps its initial 0 and the call
    // still succeeds.
    if (b.window != nullptr) {
      const int wc = cols - 16, wr = rows - 16;
      for (int r = 0; r < wr; r++) {
        // Skips 8 rows and 8 columns on each side and packs the rest without gaps, so that the
        // window's row length equals its width.
        std::memcpy(b.window + static_cast<int64_t>(r) * wc,
                    image8 + static_cast<int64_t>(r + 8) * cols + 8, static_cast<size_t>(wc));
      }
      quality = imgquality(b.window, wc, wr);
    }
  } else {
    quality = imgquality(image8, cols, rows);
  }
  // A negative score fails the call before area is written, although the features are already in
  // the record.
  if (quality < 0) return -1;
  feature->quality = static_cast<uint32_t>(quality);

  // 19. Area in sensor pixels.
  *area = static_cast<int32_t>(static_cast<int64_t>(feature->valid_area) * npix /
                               (static_cast<int64_t>(g_imgh) * g_imgw));
  return 1;
}
