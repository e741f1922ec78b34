// Public interface of the matching engine.
#include "fp_engine.h"

#include <cstring>

#include "fp_calibrate.h"
#include "fp_cipher.h"
#include "fp_descramble.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_feature_buffer.h"
#include "fp_frame_pipeline.h"
#include "fp_identify.h"
#include "fp_image.h"
#include "fp_linear.h"
#include "fp_memory.h"
#include "fp_pool_room.h"
#include "fp_quality.h"
#include "fp_quant.h"
#include "fp_segment.h"
#include "fp_template_io.h"

namespace {

constexpr int kRingEntries = 16;      // 15 ring places and the current capture
// Ring positions are reduced mod 15, so a push never lands on entry 15, where cv_get_feature puts
// the current capture.
constexpr int kRingPlaces = 15;
constexpr int kCurrentEntry = 15;
constexpr int kLearnPosition = 11;    // ring position at which the replay starts

// Slots are numbered from 1 while the per-slot arrays are indexed by slot - 1. Slot 0 means no
// slot has been assigned yet, and this test keeps it from becoming index -1. The object itself
// must not be null.
bool boundSlot(const fpObject* object) { return object->slot >= 1 && object->slot <= 15; }

// Appends the framework's current level to the slot's list: at count - 1
// while the store holds 1..25 sub-templates, else at the end with the list
// moved down by one.
void appendLevel(const fpObject* object, int32_t count) {
  // The slot is used as an index without a check, so callers test boundSlot and fingermaters
  // first.
  uint32_t* levels = fingermaters->levels[object->slot - 1];
  const uint32_t level = fingermaters->current_level;
  // A count of 3 writes levels[2]. A count of 0, or one above FP_SLOT_LEVELS, falls through to the
  // shift, which drops the oldest entry at index 0.
  if (count >= 1 && count <= FP_SLOT_LEVELS) {
    levels[count - 1] = level;
    return;
  }
  for (int i = 0; i < FP_SLOT_LEVELS - 1; ++i) levels[i] = levels[i + 1];
  levels[FP_SLOT_LEVELS - 1] = level;
}

// The pcalinfo test comes first because the others read through it.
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
  // The position is left at p + 1 after a push, so it can be 15; the next push turns that into
  // place 0. The % operator keeps the sign of a negative position: -1 % 15 is -1, which the next
  // line turns into 14.
  int32_t p = pcalinfo->ring_pos % kRingPlaces;
  if (p < 0) p += kRingPlaces;
  pcalinfo->ring_pos = p;
  uint32_t* params = pcalinfo->param_ring;
  std::memcpy(params + p * FP_CAL_ENTRY_WORDS, params + kCurrentEntry * FP_CAL_ENTRY_WORDS,
              FP_CAL_ENTRY_WORDS * sizeof(uint32_t));
  float* cal = pcalinfo->cal_ring;
  // Offsets count elements, not bytes: place p starts p * n floats into this ring and p * n 16-bit
  // samples into the raw ring. The three rings share one p, so parameters, smoothed frame and raw
  // frame stay matched.
  std::memcpy(cal + p * n, cal + kCurrentEntry * n, n * sizeof(float));
  uint16_t* raw = pcalinfo->raw_ring;
  std::memcpy(raw + p * n, raw + kCurrentEntry * n, n * sizeof(uint16_t));
  pcalinfo->ring_pos = p + 1;
}

// Descriptor quantisation groups of a listed rows x cols image size (other
// sizes leave them) and the small-sensor flag for 72 x 72 and 48 x 48.
struct QuantSize {
  // quan becomes g_quan_num, the number of median groups in a descriptor code. With 128 floats, 1
  // gives one group of 128 (median rank 64) and 2 gives two groups of 64 (rank 32).
  int32_t rows, cols, quan;
};
// The 8-bit front end's sizes.
constexpr QuantSize kBmpSizes[] = {
    {96, 96, 1}, {80, 80, 1}, {128, 72, 1}, {112, 112, 1}, {84, 78, 2}, {78, 72, 2},
    {72, 72, 2}, {48, 48, 2}, {64, 64, 2},  {56, 52, 2},
};
// The raw-frame front end's sizes (80 x 80 takes two groups here).
constexpr QuantSize kFrameSizes[] = {
    {96, 96, 1}, {128, 72, 1}, {112, 112, 1}, {84, 78, 2}, {78, 72, 2}, {64, 64, 2},
    {72, 72, 2}, {48, 48, 2},  {56, 52, 2},   {80, 80, 2},
};

// N is deduced from the table passed in, so both size tables share this loop.
template <size_t N>
void setSizeGlobals(const QuantSize (&sizes)[N], int32_t rows, int32_t cols) {
  for (const QuantSize& s : sizes) {
    if (s.rows == rows && s.cols == cols) g_quan_num = s.quan;
  }
  if ((rows == 72 && cols == 72) || (rows == 48 && cols == 48)) is64_64 = 1;
}

// Forgets what a feature record holds before it takes a new capture.
void clearFeature(fpFeature* feature) {
  // The pointer is taken before the fields are reset, since the blob could not be freed once
  // feature->blob is null. The record itself stays allocated, and raw_image is not touched here.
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
  // The caller passes p already reduced to 0..14. Because calibration works inside the ring, place
  // p no longer holds the raw capture afterwards, so each capture should be replayed only once.
  const int32_t rows = pcalinfo->rows;
  const int32_t cols = pcalinfo->cols;
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // The ring keeps raw frames as u16; calibration works on the same samples
  // as signed values, in place.
  int16_t* frame = reinterpret_cast<int16_t*>(static_cast<uint16_t*>(pcalinfo->raw_ring) + p * n);
  const uint32_t* e = static_cast<uint32_t*>(pcalinfo->param_ring) + p * FP_CAL_ENTRY_WORDS;
  // Words 0 to 3 of a parameter entry are the bit patterns of four float gains, so they are copied
  // as bytes rather than converted. Words 4 to 6 are passed on as the integers they are.
  // cv_get_feature writes entries in this same layout.
  float g[4];
  std::memcpy(g, e, sizeof g);
  if (calbrateByAGC(frame, g[0], g[1], g[2], g[3], e[4], e[5], e[6], cols, rows, kvalue) != 0) {
    return false;
  }
  // From here on failures only clear ok, so that the releases at the end run on every path.
  uint8_t* mask = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
  uint8_t* quant = static_cast<uint8_t*>(finger_malloc(static_cast<int>(n), 1));
  fpImage* image = createImage(g_imgh, g_imgw, 1, 8);
  bool ok = mask != nullptr && quant != nullptr && image != nullptr && image->data != nullptr;
  if (ok) {
    fingerBackgroundSegEx(frame, cols, rows, mask);
    // covertype, set by cv_template_load, picks the quantiser. Both return 0 on success.
    const int q = covertype == 1
                      ? fingerQuantationAndSeg_testself(frame, static_cast<uint32_t>(cols),
                                                        static_cast<uint32_t>(rows), 0, quant, mask)
                      : fingerQuantationAndSegCC_testself(frame, static_cast<uint32_t>(cols),
                                                          static_cast<uint32_t>(rows), 0, quant,
                                                          mask);
    ok = q == 0;
  }
  if (ok) {
    // The ring holds frames of the recorded capture size, while extraction uses g_imgh x g_imgw.
    // When the two agree, n is also the size of the image and a plain copy fits.
    if (rows != g_imgh || cols != g_imgw) {
      resize_u8(quant, rows, cols, image->data, g_imgh, g_imgw, 1);
    } else {
      std::memcpy(image->data, quant, n);
    }
    const int area = _getFeature(image, feature);
    // -1 is the failure value; any other result is stored as the valid area.
    ok = area != -1;
    if (ok) feature->valid_area = static_cast<uint32_t>(area);
  }
  releaseImage(&image);
  finger_free(quant);
  finger_free(mask);
  return ok;
}

// The working blocks of one raw-frame extraction, freed on every path.
struct FrameBlocks {
  // The null defaults let the destructor run after any early return in cv_get_feature, even when
  // only some of the blocks were obtained.
  int16_t* image = nullptr;
  unsigned char* packed = nullptr;
  uint8_t* mask = nullptr;
  float* plane = nullptr;
  fpCipher* cipher = nullptr;
  ~FrameBlocks() {
    if (cipher != nullptr) cipher->DestroyAES.get()(&cipher);
    finger_free(plane);
    finger_free(mask);
    finger_free(packed);
    finger_free(image);
  }
};

// True when the pool can supply `bytes` of scratch (with its block headers)
// to a kernel that would otherwise skip its work silently.
bool scratchRoom(int64_t bytes) {
  // Eight block headers are added to the request, which covers a kernel that splits its scratch
  // over up to eight blocks.
  return fp_pipeline::poolHasRoom(bytes + 8 * kMemBlockHeaderSize);
}

}  // namespace

// ---------------------------------------------------------------------------
// Template objects.

int cv_new_template(fpObject** object) {
  if (object == nullptr || alltemps == nullptr) return -1;
  fpObject* o = static_cast<fpObject*>(finger_malloc(static_cast<int>(sizeof(fpObject)), 1));
  if (o == nullptr) return -1;
  // Only valid is set here. cv_init_template, which must follow before the object can be used,
  // takes slot 0 as unbound and a null store as none, so it relies on the other fields starting at
  // zero.
  o->valid = 1;
  alltemps->obj_count = alltemps->obj_count + 1;
  *object = o;
  return 1;
}

int cv_init_template(fpObject* object) {
  if (object == nullptr || object->valid != 1 || alltemps == nullptr || fingermaters == nullptr) {
    return -1;
  }
  // A bound object keeps its slot, history and levels when it is initialised again. An unbound one
  // takes the lowest free slot: with 1 and 2 in use it gets 3, whose data lie at index 2. If all
  // are taken the slot stays 0, and enrolling, saving and loading then return -1 even though a
  // store exists.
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
  // Success is read from the store pointer, as the outcome of init_fpObject is not returned.
  return object->store != nullptr ? 1 : -1;
}

int cv_del_template(fpObject* object, uint32_t finger_id) {
  if (object == nullptr || object->valid != 1 || alltemps == nullptr) return -1;
  // Only a bound object has slot data to give back. Clearing slot_used makes the slot available to
  // the next cv_init_template.
  if (boundSlot(object)) {
    const uint32_t s = object->slot;
    alltemps->slot_used[s - 1] = 0;
    for (int i = 0; i < FP_HISTORY_LEN; ++i) alltemps->history[(s - 1) * FP_HISTORY_LEN + i] = 0;
    for (uint32_t& level : fingermaters->levels[s - 1]) level = 0;
  }
  alltemps->obj_count = alltemps->obj_count - 1;
  // destroy works on the object and its pointer is kept inside it, so it has to run before the
  // object is freed.
  if (object->methods.destroy != nullptr) object->methods.destroy(object);
  finger_free(object);

  // The object is already gone at this point, so a missing buffer, or a finger_id of 0 that asks
  // for no buffer clean-up, still counts as success.
  if (finger_id == 0 || fb == nullptr || fb->features == nullptr || fb->marks == nullptr ||
      fb->ids == nullptr) {
    return 1;
  }
  fpStoredFeature* features = fb->features;
  uint32_t* marks = fb->marks;
  uint32_t* ids = fb->ids;
  // Clamped to the capacity so that the loops stay inside the three arrays.
  const int32_t count = fb->count < fb->capacity ? fb->count : fb->capacity;
  int32_t kept = 0;
  // Compacts the arrays in place, keeping the order of the remaining entries. With ids 7, 4, 7, 9
  // and finger 7 deleted, entry 1 moves to 0 and entry 3 to 1, and kept ends at 2. The three
  // arrays move together because they are matched by index.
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
  // Takes off the number removed: in the example above, 4 - (4 - 2) = 2.
  fb->count = fb->count - (count - kept);
  return 1;
}

// ---------------------------------------------------------------------------
// Feature records.

int cv_get_fingerquality(const fpFeature* feature, uint32_t* quality) {
  // Only the low byte is reported. cv_get_feature stores the measured quality unmasked, so the
  // mask matters here: a stored 300 would read as 44.
  if (feature == nullptr || quality == nullptr) return -1;
  *quality = feature->quality & 0xFF;
  return 1;
}

int cv_del_feature(fpFeature** feature) {
  if (feature != nullptr && *feature != nullptr) {
    fpFeature* f = *feature;
    // The order matters: _delFeature and the blob pointer both need the record, so the record goes
    // last. A null feature is accepted and also returns 1.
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
  setSizeGlobals(kBmpSizes, rows, cols);
  // A null *feature asks for a new record, which the caller releases with cv_del_feature;
  // otherwise the record is reused. If a later step fails, *feature still points at the record, so
  // the caller keeps ownership.
  if (*feature == nullptr) {
    *feature = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
    if (*feature == nullptr) return -1;
  } else {
    clearFeature(*feature);
  }
  fpFeature* f = *feature;
  if (fp_prepare_capture_planes(cols, rows, pcalinfo->module_id) != 1) return -1;
  // State 3 marks a capture that did not come from a raw frame. No ring entry 15 was written for
  // it, so enrolment and verification skip ringPush while this state lasts.
  pcalinfo->cal_state = 3;
  // replayCapture also reads these two as the size of the image it extracts from.
  g_imgh = rows;
  g_imgw = cols;
  _delFeature(f);

  // Extraction gets its own copy because the caller's image is const; the quality further down is
  // measured on the original.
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

int cv_get_feature(const uint16_t* frame, int32_t cols, int32_t rows, uint16_t module_id,
                   uint8_t* image8, fpFeature** feature, uint32_t* valid_area,
                   const float* kfactors, const uint32_t* agc) {
  setSizeGlobals(kFrameSizes, rows, cols);
  // Module ids not listed here leave g_bin_num as it was.
  if (module_id == 0x5731) {
    g_bin_num = 4;
  } else if (module_id == 0x5781 || module_id == 0x5771 || module_id == 0x5773) {
    g_bin_num = 1;
  }
  if (frame == nullptr || image8 == nullptr || feature == nullptr || agc == nullptr ||
      pcalinfo == nullptr || rows <= 0 || cols <= 0) {
    return -1;
  }
  const int64_t n64 = static_cast<int64_t>(rows) * cols;
  // The product is formed in 64 bits and limited to 33554431 pixels, so that the byte counts
  // below, up to 4 per pixel, fit in an int.
  if (n64 > INT32_MAX / 64) return -1;
  const int npix = static_cast<int>(n64);
  const bool packed = module_id == 0x5741;
  // Four packed 10-bit pixels take five bytes: an 80 x 80 frame has 6400 pixels, which is 8000
  // bytes packed against 12800 as 16-bit samples.
  const int nbytes = packed ? static_cast<int>(n64 * 5 / 4) : npix * 2;

  if (*feature == nullptr) {
    *feature = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
    if (*feature == nullptr) return -1;
  }
  fpFeature* f = *feature;
  // kvalue, presurfinfo and the three rings, made for this pixel count.
  if (fp_prepare_capture_planes(cols, rows, module_id) != 1) return -1;
  // Recorded so that a later cv_get_bmp_feature prepares its planes for the same module.
  pcalinfo->module_id = module_id;
  clearFeature(f);

  FrameBlocks b;
  b.image = static_cast<int16_t*>(finger_malloc(npix * 2, 1));
  b.packed = packed ? static_cast<unsigned char*>(finger_malloc(nbytes, 1)) : nullptr;
  b.mask = static_cast<uint8_t*>(finger_malloc(npix, 1));
  b.plane = static_cast<float*>(finger_malloc(npix * 4, 1));
  b.cipher = fp_cipher_new(module_id, false);
  if (b.image == nullptr || (packed && b.packed == nullptr) || b.mask == nullptr ||
      b.plane == nullptr || b.cipher == nullptr) {
    return -1;
  }

  // Descramble a copy of the frame (the 5741 sends packed 10-bit pixels) and
  // clear what no 10-bit pixel can be.
  std::memcpy(b.image, frame, static_cast<size_t>(npix) * 2);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(b.image);
  b.cipher->InvCipher_0.get()(b.cipher, bytes, nbytes);
  b.cipher->DestroyAES.get()(&b.cipher);
  if (packed) {
    // Unpacking writes 16-bit pixels into b.image, where the packed bytes still lie, so these are
    // moved out first. The clearing leaves 0 in any pixel the unpacker does not write.
    std::memcpy(b.packed, bytes, static_cast<size_t>(nbytes));
    std::memset(b.image, 0, static_cast<size_t>(npix) * 2);
    fp_unpack10(b.packed, nbytes, b.image, npix);
  }
  for (int i = 0; i < npix; ++i) {
    // The cast makes negative samples large, so this one test also clears them: -1 becomes 65535.
    if (static_cast<uint16_t>(b.image[i]) > 1023) b.image[i] = 0;
  }

  // The segmenter writes every mask byte as 0 or 255 and leaves the mask
  // alone when the pool cannot supply its planes: a 1 left tells that apart.
  std::memset(b.mask, 1, static_cast<size_t>(npix));
  fingerBackgroundSegEx(b.image, cols, rows, b.mask);
  if (b.mask[0] == 1) return -1;

  // The settings are range-checked before fp_select_gains uses them to choose the gains.
  if (!fp_agc_in_range(agc)) return -1;
  float g[4];
  fp_select_gains(module_id, agc, g);

  // The capture as ring entry 15: its gains, its smoothed frame, its frame.
  if (!scratchRoom((n64 + 10 * (static_cast<int64_t>(rows) + cols) + 100) * 4)) return -1;
  for (int i = 0; i < npix; ++i) b.plane[i] = static_cast<float>(b.image[i]);
  filter_2d(b.plane, rows, cols, b.plane, cal_kernel, 11, 11);
  // Entry 15 is filled before the calibration below gets b.image, so the ring keeps the
  // uncalibrated samples that replayCapture needs. Without the rings the extraction simply goes
  // on. The entry moves into a ring place only when enrolment or a match calls ringPush.
  if (ringsExist()) {
    uint32_t* entry = pcalinfo->param_ring.get() + kCurrentEntry * FP_CAL_ENTRY_WORDS;
    std::memcpy(entry, g, sizeof g);
    entry[4] = agc[4];
    entry[5] = agc[5];
    entry[6] = agc[6];
    std::memcpy(pcalinfo->cal_ring.get() + static_cast<int64_t>(kCurrentEntry) * npix, b.plane,
                static_cast<size_t>(npix) * 4);
    std::memcpy(pcalinfo->raw_ring.get() + static_cast<int64_t>(kCurrentEntry) * npix, b.image,
                static_cast<size_t>(npix) * 2);
  }

  // Calibrated with the device's factors, or quantised as it is.
  if (!scratchRoom(n64 * 6 + 64)) return -1;
  int q = 0;
  // With state 1 or 2, cv_enroll_feature pushes the capture into the ring and enrols it at once;
  // only state 0 makes it collect captures first.
  if (kfactors != nullptr) {
    pcalinfo->cal_state = 2;
    if (calbrateByAGC_old(b.image, g[0], g[1], g[2], g[3], agc[4], agc[5], agc[6], cols, rows,
                          kfactors) != 0) {
      return -1;
    }
    q = fingerQuantationAndSeg_test(b.image, static_cast<uint32_t>(cols),
                                    static_cast<uint32_t>(rows), 1, image8, b.mask);
  } else {
    q = fingerQuantationAndSegCC_test(b.image, static_cast<uint32_t>(cols),
                                      static_cast<uint32_t>(rows), 1, image8, b.mask);
    pcalinfo->cal_state = 1;
  }
  if (q != 0) return -1;

  g_imgh = rows;
  g_imgw = cols;
  // The view borrows the caller's image8, which must hold rows * cols bytes, so it is not released
  // here.
  fpImage view{rows, cols, 1, 8, image8};
  const int area = _getFeature(&view, f);
  if (area < 0) return -1;
  f->valid_area = static_cast<uint32_t>(area);
  // A quality that could not be measured (no pool room) counts as none.
  const int quality = imgquality(image8, cols, rows);
  f->quality = quality < 0 ? 0 : static_cast<uint32_t>(quality);
  if (valid_area != nullptr) *valid_area = f->valid_area;
  return 1;
}

// ---------------------------------------------------------------------------
// Enrolment and identification.

int cv_enroll_feature(fpObject* object, fpFeature* feature, int32_t* code, float ratio,
                      int32_t mode) {
  // Written as a negated range so that a NaN ratio, for which both comparisons are false, is
  // rejected too.
  if (object == nullptr || feature == nullptr || feature->kpt_count == 0 ||
      !(ratio >= 0.0f && ratio <= 1.0f)) {
    return -1;
  }
  fpTemplateStore* store = object->store;
  if (!boundSlot(object) || store == nullptr || object->methods.enrol == nullptr ||
      fingermaters == nullptr || pcalinfo == nullptr) {
    return -1;
  }
  // A store with 0 rows has no image size yet and accepts any; after that a feature must come from
  // an image of exactly the same size.
  if (store->rows != 0) {
    const fpImage* raw = feature->raw_image;
    if (raw == nullptr || raw->height != store->rows || raw->width != store->cols) return -1;
  }

  appendLevel(object, store->count);
  if (pcalinfo->cal_state != 3) ringPush();

  // While the calibration is learnt, captures are only counted until the
  // ring reaches position 11; then all of them are replayed calibrated.
  if (pcalinfo->cal_state == 0 && ringsExist()) {
    // ringPush has just moved the position one past this capture, so ring_pos - 1 is its place. A
    // learning phase that starts in place 5 sees positions 6 to 11, and the sixth capture triggers
    // the replay of places 5 to 10.
    if (object->learn_count == 0) object->learn_start = pcalinfo->ring_pos - 1;
    object->learn_count = object->learn_count + 1;
    const int32_t pos = pcalinfo->ring_pos > kLearnPosition ? kLearnPosition : pcalinfo->ring_pos;
    // Returns 1 although nothing has been enrolled yet, and code is left as it was.
    if (pos < kLearnPosition) return 1;
    // Leaving state 0 before the replay makes later enrolments take the direct path below.
    pcalinfo->cal_state = 2;
    for (int32_t i = 0; i < object->learn_count; ++i) {
      int32_t p = (object->learn_start + i) % kRingPlaces;
      if (p < 0) p += kRingPlaces;
      // The caller's feature serves as the working record, so its own contents are lost and it
      // ends up with what the last replay left in it. A capture that fails is skipped, and the
      // results of these enrolments are not reported.
      if (replayCapture(p, feature)) object->methods.enrol(object, feature, ratio, mode);
    }
    object->learn_count = object->learn_count + 1;
    return 1;
  }

  const int r = object->methods.enrol(object, feature, ratio, mode);
  if (r == -1) return -1;
  // code is written only for these two results, which still count as success; otherwise the
  // caller's value stays, so it should be set before the call.
  if ((r == 1001 || r == 1002) && code != nullptr) *code = r;
  return 1;
}

int cv_vertify_feature(fpObject* object, fpFeature* feature, int32_t* score, int32_t* update) {
  int32_t local_update = 0;
  int32_t local_score = 0;
  // Null outputs are pointed at locals so that the code below can write without testing. On the
  // early returns update is already 0 but score has not been written.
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
  // A match alone puts the capture into the ring; the level is appended only if identify also
  // reported an update, with the store's count read after it ran. The return value of 1 means that
  // the comparison ran, so the caller must look at score for a match.
  if (s >= 1 && *update >= 1) appendLevel(object, object->store->count);
  if (s >= 1 && pcalinfo != nullptr && pcalinfo->cal_state != 3) ringPush();
  return 1;
}

int cv_set_recognition_status(uint32_t flag) {
  g_recognition_status = flag;
  // Empties the buffer by its count alone; its memory stays allocated.
  if (flag == 0 && fb != nullptr) fb->count = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// The recent-feature buffer.

int32_t cv_set_feature_num_for_verify2(int32_t n) {
  // Anything outside 0..99 becomes 100, so -1 and 500 both ask for 100 entries. A non-zero n only
  // records the limit and returns the bytes such a buffer takes; nothing is allocated here.
  if (n < 0 || n > 99) n = 100;
  if (n != 0) {
    g_max_buffer = n;
    return n * FP_BUFFER_ENTRY_BYTES + 32;
  }
  // With n = 0 the buffer is released. The array pointers live in fb, so the arrays are freed
  // before it.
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
  // Here the score is reset to 0 when there is no feature or buffer, but not when the feature has
  // no keypoints.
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
  // The body size is checked against the frame bytes before they are added, so the 32-bit sum
  // cannot wrap. size is written only on success.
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
  // The object needs a store and a slot beforehand, so cv_init_template must have run on it.
  if (blob == nullptr || object == nullptr || object->store == nullptr || !boundSlot(object) ||
      length < 4) {
    return -1;
  }
  // Set before decoding and kept even if decoding fails; replayCapture later chooses its quantiser
  // by it.
  covertype = variant;
  return decodeTemplateBlob(blob, length, object, false) == 1 ? 1 : -1;
}

// ---------------------------------------------------------------------------
// Stitched finger image.

void cv_get_stitch_finger(fpObject* object, uint8_t** pixels, int32_t* width, int32_t* height) {
  // Nothing is returned and the outputs are written only on success, so a caller should set pixels
  // to null first to be able to tell.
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
  // The size is formed in 64 bits and must be positive and fit the allocator's int argument.
  const int64_t bytes = static_cast<int64_t>(stitched->height) * stitched->width;
  uint8_t* copy =
      bytes > 0 && bytes <= INT32_MAX ? static_cast<uint8_t*>(finger_malloc(static_cast<int>(bytes), 0))
                                      : nullptr;
  // The caller gets its own copy, to be freed with cv_del_stitch_finger, because the mosaic itself
  // is released below whether or not the copy was made.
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
  // The caller's pointer is cleared after the free, so a second call does nothing.
  finger_free(*pixels);
  *pixels = nullptr;
}

int32_t cv_get_version() { return FP_ENGINE_VERSION; }
