// Public interface of the matching engine.
#include "fp_engine.h"

#include <cstring>

#include "fp_calibrate.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_feature_buffer.h"
#include "fp_identify.h"
#include "fp_image.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_quality.h"
#include "fp_quant.h"
#include "fp_segment.h"
#include "fp_template_io.h"

namespace {

constexpr int kRingEntries = 16;      // 15 ring places and the current capture
constexpr int kRingPlaces = 15;
constexpr int kCurrentEntry = 15;
constexpr int kLearnPosition = 11;    // ring position at which the replay starts

bool boundSlot(const fpObject* object) { return object->slot >= 1 && object->slot <= 15; }

// Appends the framework's current level to the slot's list: at count - 1
// while the store holds 1..25 sub-templates, else at the end with the list
// moved down by one.
void appendLevel(const fpObject* object, int32_t count) {
  uint32_t* levels = fingermaters->levels[object->slot - 1];
  const uint32_t level = fingermaters->current_level;
  if (count >= 1 && count <= FP_SLOT_LEVELS) {
    levels[count - 1] = level;
    return;
  }
  for (int i = 0; i < FP_SLOT_LEVELS - 1; ++i) levels[i] = levels[i + 1];
  levels[FP_SLOT_LEVELS - 1] = level;
}

bool ringsExist() {
  return pcalinfo != nullptr && pcalinfo->param_ring != nullptr && pcalinfo->raw_ring != nullptr &&
         pcalinfo->cal_ring != nullptr;
}

// Copies the current capture (entry 15) into ring place ring_pos mod 15 and
// moves the position on. Needs all three rings, which every maker of them
// makes with 16 entries of the recorded size.
void ringPush() {
  if (!ringsExist()) return;
  const size_t n = static_cast<size_t>(pcalinfo->cols) * static_cast<size_t>(pcalinfo->rows);
  int32_t p = pcalinfo->ring_pos % kRingPlaces;
  if (p < 0) p += kRingPlaces;
  pcalinfo->ring_pos = p;
  uint32_t* params = pcalinfo->param_ring;
  std::memcpy(params + p * FP_CAL_ENTRY_WORDS, params + kCurrentEntry * FP_CAL_ENTRY_WORDS,
              FP_CAL_ENTRY_WORDS * sizeof(uint32_t));
  float* cal = pcalinfo->cal_ring;
  std::memcpy(cal + p * n, cal + kCurrentEntry * n, n * sizeof(float));
  uint16_t* raw = pcalinfo->raw_ring;
  std::memcpy(raw + p * n, raw + kCurrentEntry * n, n * sizeof(uint16_t));
  pcalinfo->ring_pos = p + 1;
}

// Pixel count the per-pixel blocks kvalue and presurfinfo were made for.
int64_t g_block_pixels = 0;

void freeRings() {
  uint32_t* params = pcalinfo->param_ring;
  uint16_t* raw = pcalinfo->raw_ring;
  float* cal = pcalinfo->cal_ring;
  finger_free(params);
  finger_free(raw);
  finger_free(cal);
  pcalinfo->param_ring = nullptr;
  pcalinfo->raw_ring = nullptr;
  pcalinfo->cal_ring = nullptr;
}

// Makes the per-pixel blocks (calibration factors, background frame) and,
// when asked, the three 16-entry calibration rings for a rows x cols frame;
// blocks of another pixel count are made anew. False (nothing half-made kept)
// when the pool has no room.
bool makeCaptureBlocks(int32_t rows, int32_t cols, bool make_rings) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  if (n <= 0 || n * kRingEntries * 4 > INT32_MAX) return false;
  if (kvalue == nullptr || presurfinfo == nullptr || g_block_pixels != n) {
    finger_free(kvalue);
    finger_free(presurfinfo);
    kvalue = static_cast<float*>(finger_malloc(static_cast<int>(n * 4), 1));
    presurfinfo = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
    g_block_pixels = n;
    if (kvalue == nullptr || presurfinfo == nullptr) {
      finger_free(kvalue);
      finger_free(presurfinfo);
      kvalue = nullptr;
      presurfinfo = nullptr;
      g_block_pixels = 0;
      return false;
    }
  }
  const bool any_ring = pcalinfo->param_ring != nullptr || pcalinfo->raw_ring != nullptr ||
                        pcalinfo->cal_ring != nullptr;
  bool make = make_rings;
  if (any_ring && static_cast<int64_t>(pcalinfo->cols) * pcalinfo->rows != n) {
    // Rings of another frame size would be written past: made anew.
    freeRings();
    pcalinfo->ring_pos = 0;
    make = true;
  } else if (ringsExist()) {
    return true;
  } else if (any_ring && make) {
    freeRings();
  }
  if (!make) return true;
  pcalinfo->param_ring =
      static_cast<uint32_t*>(finger_malloc(kRingEntries * FP_CAL_ENTRY_WORDS * 4, 1));
  pcalinfo->raw_ring = static_cast<uint16_t*>(finger_malloc(static_cast<int>(n * 2 * kRingEntries), 1));
  pcalinfo->cal_ring = static_cast<float*>(finger_malloc(static_cast<int>(n * 4 * kRingEntries), 1));
  pcalinfo->cols = cols;
  pcalinfo->rows = rows;
  if (!ringsExist()) {
    freeRings();
    return false;
  }
  return true;
}

// Descriptor quantisation groups and the small-sensor flag for an 8-bit
// image of rows x cols.
void setSizeGlobals(int32_t rows, int32_t cols) {
  struct Size {
    int32_t rows, cols, quan;
  };
  static constexpr Size kSizes[] = {
      {96, 96, 1}, {80, 80, 1}, {128, 72, 1}, {112, 112, 1}, {84, 78, 2}, {78, 72, 2},
      {72, 72, 2}, {48, 48, 2}, {64, 64, 2},  {56, 52, 2},
  };
  for (const Size& s : kSizes) {
    if (s.rows == rows && s.cols == cols) g_quan_num = s.quan;
  }
  if ((rows == 72 && cols == 72) || (rows == 48 && cols == 48)) is64_64 = 1;
}

// Forgets what a feature record holds before it takes a new capture.
void clearFeature(fpFeature* feature) {
  uint8_t* blob = feature->blob;
  finger_free(blob);
  std::memset(feature->kpts, 0, sizeof feature->kpts);
  feature->kpt_count = 0;
  feature->blob = nullptr;
  feature->blob_len = 0;
  feature->quality = 0;
  feature->valid_area = 0;
}

// Turns buffered capture p of the ring into the caller's feature record:
// calibration in place, segmentation, quantisation to 8 bits, resampling to
// the feature size and extraction. False when a step failed (the capture is
// then skipped).
bool replayCapture(int32_t p, fpFeature* feature) {
  const int32_t rows = pcalinfo->rows;
  const int32_t cols = pcalinfo->cols;
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // The ring keeps raw frames as u16; calibration works on the same samples
  // as signed values, in place.
  int16_t* frame = reinterpret_cast<int16_t*>(static_cast<uint16_t*>(pcalinfo->raw_ring) + p * n);
  const uint32_t* e = static_cast<uint32_t*>(pcalinfo->param_ring) + p * FP_CAL_ENTRY_WORDS;
  float g[4];
  std::memcpy(g, e, sizeof g);
  if (calbrateByAGC(frame, g[0], g[1], g[2], g[3], e[4], e[5], e[6], cols, rows, kvalue) != 0) {
    return false;
  }
  uint8_t* mask = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
  uint8_t* quant = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
  fpImage* image = createImage(g_imgh, g_imgw, 1, 8);
  bool ok = mask != nullptr && quant != nullptr && image != nullptr && image->data != nullptr;
  if (ok) {
    fingerBackgroundSegEx(frame, cols, rows, mask);
    const int q = covertype == 1
                      ? fingerQuantationAndSeg_testself(frame, static_cast<uint32_t>(cols),
                                                        static_cast<uint32_t>(rows), 0, quant, mask)
                      : fingerQuantationAndSegCC_testself(frame, static_cast<uint32_t>(cols),
                                                          static_cast<uint32_t>(rows), 0, quant,
                                                          mask);
    ok = q == 0;
  }
  if (ok) {
    if (rows != g_imgh || cols != g_imgw) {
      resize_u8(quant, rows, cols, image->data, g_imgh, g_imgw, 1);
    } else {
      std::memcpy(image->data, quant, n);
    }
    const int area = _getFeature(image, feature);
    ok = area != -1;
    if (ok) feature->valid_area = static_cast<uint32_t>(area);
  }
  releaseImage(&image);
  finger_free(quant);
  finger_free(mask);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Template objects.

int cv_new_template(fpObject** object) {
  if (object == nullptr || alltemps == nullptr) return -1;
  fpObject* o = static_cast<fpObject*>(finger_malloc(static_cast<int>(sizeof(fpObject)), 1));
  if (o == nullptr) return -1;
  o->valid = 1;
  alltemps->obj_count = alltemps->obj_count + 1;
  *object = o;
  return 1;
}

int cv_init_template(fpObject* object) {
  if (object == nullptr || object->valid != 1 || alltemps == nullptr || fingermaters == nullptr) {
    return -1;
  }
  if (object->slot == 0) {
    for (uint32_t s = 1; s <= FP_SLOT_COUNT; ++s) {
      if (alltemps->slot_used[s - 1] != 0) continue;
      object->slot = s;
      alltemps->slot_used[s - 1] = s;
      alltemps->score_avg[s - 1] = 50;
      for (int i = 0; i < FP_HISTORY_LEN; ++i) {
        alltemps->history[(s - 1) * FP_HISTORY_LEN + i] = 2;
      }
      for (uint32_t& level : fingermaters->levels[s - 1]) level = 0;
      object->learn_count = 0;
      break;
    }
  }
  // The old store goes back to the pool before the new one is made.
  if (object->store != nullptr && object->methods.destroy != nullptr) {
    object->methods.destroy(object);
  }
  init_fpObject(object);
  return object->store != nullptr ? 1 : -1;
}

int cv_del_template(fpObject* object, uint32_t finger_id) {
  if (object == nullptr || object->valid != 1 || alltemps == nullptr) return -1;
  if (boundSlot(object)) {
    const uint32_t s = object->slot;
    alltemps->slot_used[s - 1] = 0;
    for (int i = 0; i < FP_HISTORY_LEN; ++i) alltemps->history[(s - 1) * FP_HISTORY_LEN + i] = 0;
    for (uint32_t& level : fingermaters->levels[s - 1]) level = 0;
  }
  alltemps->obj_count = alltemps->obj_count - 1;
  if (object->methods.destroy != nullptr) object->methods.destroy(object);
  finger_free(object);

  if (finger_id == 0 || fb == nullptr || fb->features == nullptr || fb->marks == nullptr ||
      fb->ids == nullptr) {
    return 1;
  }
  fpStoredFeature* features = fb->features;
  uint32_t* marks = fb->marks;
  uint32_t* ids = fb->ids;
  const int32_t count = fb->count < fb->capacity ? fb->count : fb->capacity;
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == finger_id) continue;
    if (kept != i) {
      std::memcpy(&features[kept], &features[i], sizeof(fpStoredFeature));
      marks[kept] = marks[i];
      ids[kept] = ids[i];
    }
    ++kept;
  }
  for (int32_t i = kept; i < count; ++i) {
    marks[i] = 0;
    std::memset(&features[i], 0, sizeof(fpStoredFeature));
  }
  fb->count = fb->count - (count - kept);
  return 1;
}

// ---------------------------------------------------------------------------
// Feature records.

int cv_get_fingerquality(const fpFeature* feature, uint32_t* quality) {
  if (feature == nullptr || quality == nullptr) return -1;
  *quality = feature->quality & 0xFF;
  return 1;
}

int cv_del_feature(fpFeature** feature) {
  if (feature != nullptr && *feature != nullptr) {
    fpFeature* f = *feature;
    _delFeature(f);
    uint8_t* blob = f->blob;
    finger_free(blob);
    finger_free(f);
    *feature = nullptr;
  }
  return 1;
}

int cv_get_bmp_feature(const uint8_t* image, int32_t cols, int32_t rows, uint32_t* valid_area,
                       fpFeature** feature) {
  if (image == nullptr || feature == nullptr || pcalinfo == nullptr || rows <= 0 || cols <= 0) {
    return -1;
  }
  setSizeGlobals(rows, cols);
  if (*feature == nullptr) {
    *feature = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
    if (*feature == nullptr) return -1;
  } else {
    clearFeature(*feature);
  }
  fpFeature* f = *feature;
  if (!makeCaptureBlocks(rows, cols, pcalinfo->cal_state == 0 && pcalinfo->ring_pos == 0)) {
    return -1;
  }
  pcalinfo->cal_state = 3;
  g_imgh = rows;
  g_imgw = cols;
  _delFeature(f);

  fpImage* copy = createImage(rows, cols, 1, 8);
  if (copy == nullptr || copy->data == nullptr) {
    releaseImage(&copy);
    return -1;
  }
  std::memcpy(copy->data, image, static_cast<size_t>(rows) * static_cast<size_t>(cols));
  const int area = _getFeature(copy, f);
  releaseImage(&copy);
  if (area == -1) return -1;
  f->valid_area = static_cast<uint32_t>(area);
  // A quality that could not be measured (no pool room) counts as none.
  const int q = imgquality(image, cols, rows);
  f->quality = q < 0 ? 0 : static_cast<uint32_t>(q) & 0xFF;
  if (valid_area != nullptr) *valid_area = f->valid_area;
  return 1;
}

// ---------------------------------------------------------------------------
// Enrolment and identification.

int cv_enroll_feature(fpObject* object, fpFeature* feature, int32_t* code, float ratio,
                      int32_t mode) {
  if (object == nullptr || feature == nullptr || feature->kpt_count == 0 ||
      !(ratio >= 0.0f && ratio <= 1.0f)) {
    return -1;
  }
  fpTemplateStore* store = object->store;
  if (!boundSlot(object) || store == nullptr || object->methods.enrol == nullptr ||
      fingermaters == nullptr || pcalinfo == nullptr) {
    return -1;
  }
  if (store->rows != 0) {
    const fpImage* raw = feature->raw_image;
    if (raw == nullptr || raw->height != store->rows || raw->width != store->cols) return -1;
  }

  appendLevel(object, store->count);
  if (pcalinfo->cal_state != 3) ringPush();

  // While the calibration is learnt, captures are only counted until the
  // ring reaches position 11; then all of them are replayed calibrated.
  if (pcalinfo->cal_state == 0 && ringsExist()) {
    if (object->learn_count == 0) object->learn_start = pcalinfo->ring_pos - 1;
    object->learn_count = object->learn_count + 1;
    const int32_t pos = pcalinfo->ring_pos > kLearnPosition ? kLearnPosition : pcalinfo->ring_pos;
    if (pos < kLearnPosition) return 1;
    pcalinfo->cal_state = 2;
    for (int32_t i = 0; i < object->learn_count; ++i) {
      int32_t p = (object->learn_start + i) % kRingPlaces;
      if (p < 0) p += kRingPlaces;
      if (replayCapture(p, feature)) object->methods.enrol(object, feature, ratio, mode);
    }
    object->learn_count = object->learn_count + 1;
    return 1;
  }

  const int r = object->methods.enrol(object, feature, ratio, mode);
  if (r == -1) return -1;
  if ((r == 1001 || r == 1002) && code != nullptr) *code = r;
  return 1;
}

int cv_vertify_feature(fpObject* object, fpFeature* feature, int32_t* score, int32_t* update) {
  int32_t local_update = 0;
  int32_t local_score = 0;
  if (update == nullptr) update = &local_update;
  if (score == nullptr) score = &local_score;
  *update = 0;
  if (object == nullptr || feature == nullptr || feature->kpt_count == 0) return -1;
  if (!boundSlot(object) || object->store == nullptr || object->methods.identify == nullptr ||
      fingermaters == nullptr) {
    return 0;
  }
  const int32_t s = object->methods.identify(object, feature, update);
  *score = s;
  if (s >= 1 && *update >= 1) appendLevel(object, object->store->count);
  if (s >= 1 && pcalinfo != nullptr && pcalinfo->cal_state != 3) ringPush();
  return 1;
}

int cv_set_recognition_status(uint32_t flag) {
  g_recognition_status = flag;
  if (flag == 0 && fb != nullptr) fb->count = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// The recent-feature buffer.

int32_t cv_set_feature_num_for_verify2(int32_t n) {
  if (n < 0 || n > 99) n = 100;
  if (n != 0) {
    g_max_buffer = n;
    return n * FP_BUFFER_ENTRY_BYTES + 32;
  }
  if (fb != nullptr) {
    fpStoredFeature* features = fb->features;
    uint32_t* marks = fb->marks;
    uint32_t* ids = fb->ids;
    finger_free(features);
    finger_free(marks);
    finger_free(ids);
    finger_free(fb);
  }
  fb = nullptr;
  g_max_buffer = 0;
  return 0;
}

int cv_clear_feature_buffer() {
  if (fb == nullptr) return -1;
  fb->count = 0;
  return 1;
}

int cv_vertify_feature2(fpFeature* feature, int32_t* score, int32_t* finger_id) {
  if (feature == nullptr || fb == nullptr) {
    if (score != nullptr) *score = 0;
    return -1;
  }
  if (feature->kpt_count == 0 || score == nullptr || finger_id == nullptr) return -1;
  *score = _bufferMatch(feature, finger_id);
  return 1;
}

// ---------------------------------------------------------------------------
// Stored template form.

int cv_get_template_size(uint32_t* size, const fpObject* object) {
  if (size == nullptr || object == nullptr || object->store == nullptr) return -1;
  uint32_t body = 0;
  if (getTemplateSize(&body, object->store) != 1 ||
      body > UINT32_MAX - static_cast<uint32_t>(FP_TEMPLATE_FRAME_BYTES)) {
    return -1;
  }
  *size = body + FP_TEMPLATE_FRAME_BYTES;
  return 1;
}

int cv_template_save(uint8_t* buffer, int32_t length, const fpObject* object) {
  if (object == nullptr || object->store == nullptr || !boundSlot(object)) return -1;
  return encodeTemplateBlob(buffer, length, object);
}

int cv_template_load(const uint8_t* blob, int32_t variant, int32_t length, fpObject* object) {
  if (blob == nullptr || object == nullptr || object->store == nullptr || !boundSlot(object) ||
      length < 4) {
    return -1;
  }
  covertype = variant;
  return decodeTemplateBlob(blob, length, object, false) == 1 ? 1 : -1;
}

// ---------------------------------------------------------------------------
// Stitched finger image.

void cv_get_stitch_finger(fpObject* object, uint8_t** pixels, int32_t* width, int32_t* height) {
  if (object == nullptr || pixels == nullptr || width == nullptr || height == nullptr ||
      object->store == nullptr || object->methods.stitch == nullptr) {
    return;
  }
  // Only a mosaic made by this call is handed out.
  fpImage* stitched = object->stitch_image;
  releaseImage(&stitched);
  object->stitch_image = nullptr;
  object->methods.stitch(object);
  stitched = object->stitch_image;
  if (stitched == nullptr || stitched->data == nullptr) return;
  const int64_t bytes = static_cast<int64_t>(stitched->height) * stitched->width;
  uint8_t* copy =
      bytes > 0 && bytes <= INT32_MAX ? static_cast<uint8_t*>(finger_malloc(static_cast<int>(bytes), 0))
                                      : nullptr;
  if (copy != nullptr) {
    std::memcpy(copy, stitched->data, static_cast<size_t>(bytes));
    *pixels = copy;
    *width = stitched->width;
    *height = stitched->height;
  }
  releaseImage(&stitched);
  object->stitch_image = nullptr;
}

void cv_del_stitch_finger(uint8_t** pixels) {
  if (pixels == nullptr || *pixels == nullptr) return;
  finger_free(*pixels);
  *pixels = nullptr;
}

int32_t cv_get_version() { return FP_ENGINE_VERSION; }
