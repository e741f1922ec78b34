// The stored form of a template and the loaders of its older forms.
#include "fp_template_io.h"

#include <cstring>

#include "fp_engine_state.h"
#include "fp_enrol.h"
#include "fp_extract.h"
#include "fp_linear.h"
#include "fp_memory.h"

namespace {

// Sequential little-endian reader over the bytes given; every read checks
// that the field lies inside them.
class Reader {
 public:
  // A negative size counts as 0, so every read of at least one byte then fails.
  Reader(const uint8_t* data, int64_t size) : data_(data), size_(size < 0 ? 0 : size) {}
  bool u8(uint8_t* v) { return bytes(v, 1); }
  bool u16(uint16_t* v) {
    uint8_t b[2];
    if (!bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    uint8_t b[4];
    if (!bytes(b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  bool f32(float* v) {
    uint32_t u;
    if (!u32(&u)) return false;
    // Copies the bit pattern instead of converting the number, so a value written by Writer::f32
    // comes back exactly.
    std::memcpy(v, &u, 4);
    return true;
  }
  bool bytes(void* out, int64_t n) {
    // Compares n with what is left instead of adding it to pos_, so a huge n cannot overflow the
    // sum. A refused read does not move pos_, which therefore stays within 0..size_.
    if (n < 0 || n > size_ - pos_) return false;
    if (n > 0) std::memcpy(out, data_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  // The next n bytes in place, or null when they are not all there.
  const uint8_t* take(int64_t n) {
    if (n < 0 || n > size_ - pos_) return nullptr;
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  int64_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Sequential little-endian counterpart of Reader. It checks no bounds: the caller must have made
// sure that the buffer holds everything to be written, which the encoders do through
// getTemplateSize.
class Writer {
 public:
  explicit Writer(uint8_t* data) : data_(data) {}
  void u8(uint8_t v) { data_[pos_++] = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    // Lowest byte first: 0x04030201 is written as 01 02 03 04.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
  }
  void bytes(const void* p, size_t n) {
    if (n == 0) return;
    if (p != nullptr) {
      std::memcpy(data_ + pos_, p, n);
    } else {
      // A null source still fills its n bytes, so the fields after it keep their offsets.
      std::memset(data_ + pos_, 0, n);
    }
    pos_ += n;
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t* data_;
  size_t pos_ = 0;
};

// Reads without a bounds check; the caller must have checked that 4 bytes exist at p.
uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes 16 + 10 + 8 + 2 + 1 + 1 + 1 = 39 bytes. Field order and widths must match readKeypoint,
// and the reserved bytes are not stored.
void writeKeypoint(Writer& w, const fpKeypoint& k) {
  w.bytes(k.code, 16);
  w.bytes(k.band_code, 10);
  w.bytes(k.patch_code, 8);
  w.u16(static_cast<uint16_t>(k.orientation));
  w.u8(k.x);
  w.u8(k.y);
  w.u8(k.ridge);
}

// On false the keypoint may be partly filled, so the caller has to drop the whole load. The
// orientation travels as 16 unsigned bits and regains its sign in the cast: -1 is stored as 0xFFFF
// and read back as -1.
bool readKeypoint(Reader& r, fpKeypoint* k) {
  uint16_t orientation;
  if (!r.bytes(k->code, 16) || !r.bytes(k->band_code, 10) || !r.bytes(k->patch_code, 8) ||
      !r.u16(&orientation) || !r.u8(&k->x) || !r.u8(&k->y) || !r.u8(&k->ridge)) {
    return false;
  }
  std::memset(k->reserved, 0, sizeof k->reserved);
  k->orientation = static_cast<int16_t>(orientation);
  return true;
}

// Whether the store holds nothing a load could overwrite or lose.
bool storeIsEmpty(const fpTemplateStore* store) {
  return store->count == 0 && store->images == nullptr && store->features == nullptr &&
         store->groups == nullptr && store->edges == nullptr && store->blob == nullptr;
}

// Frees every block of the store (extra byte blocks included) and leaves it
// empty: arrays null, count, rows, cols and blob_len 0.
void emptyStore(fpObject* object) {
  fpTemplateStore* store = object->store;
  if (store == nullptr) return;
  const int32_t capacity = object->capacity;
  if (store->features != nullptr) {
    // The feature and image arrays are walked up to and including index capacity, whatever count
    // says, so blocks attached by a half-finished load are found too. object->capacity must still
    // be the value the arrays were made for.
    for (int32_t i = 0; i <= capacity; ++i) {
      uint8_t* blob = store->features[i].blob;
      if (blob == nullptr) continue;
      // Several records may point to one block. Clearing the later pointers first means it is
      // freed once: if records 1 and 4 share a block, record 4 is nulled while record 1 is
      // handled.
      for (int32_t j = i + 1; j <= capacity; ++j) {
        if (store->features[j].blob == blob) store->features[j].blob = nullptr;
      }
      finger_free(blob);
    }
    finger_free(store->features);
    store->features = nullptr;
  }
  if (store->images != nullptr) {
    for (int32_t i = 0; i <= capacity; ++i) finger_free(store->images[i].data);
    finger_free(store->images);
    store->images = nullptr;
  }
  vector_destroy(store->groups);
  store->groups = nullptr;
  vector_destroy(store->edges);
  store->edges = nullptr;
  finger_free(store->blob);
  store->blob = nullptr;
  store->blob_len = 0;
  store->count = 0;
  store->rows = 0;
  store->cols = 0;
}

// The object's size parameters and the quantisation global, kept so that a
// refused load can put them back.
struct SavedParams {
  int32_t size_class, capacity;
  float match_thresh, next_match_thresh;
  fpGroupMatcherFn group_matcher;
  fpPairMatcherFn pair_matcher;
  int32_t quan_num;

  explicit SavedParams(const fpObject* o)
      : size_class(o->size_class),
        capacity(o->capacity),
        match_thresh(o->match_thresh),
        next_match_thresh(o->next_match_thresh),
        group_matcher(o->group_matcher),
        pair_matcher(o->pair_matcher),
        quan_num(g_quan_num) {}
  // Only puts values back; the store's arrays are not touched, so they must already be gone if
  // they were sized for another capacity.
  void restore(fpObject* o) const {
    o->size_class = size_class;
    o->capacity = capacity;
    o->match_thresh = match_thresh;
    o->next_match_thresh = next_match_thresh;
    o->group_matcher = group_matcher;
    o->pair_matcher = pair_matcher;
    g_quan_num = quan_num;
  }
};

// The order matters: emptyStore walks the arrays by the capacity the failed load set, so the old
// capacity may return only afterwards. The constant -1 lets callers return the result directly.
int refuse(fpObject* object, const SavedParams& saved) {
  emptyStore(object);
  saved.restore(object);
  return -1;
}

// Slots count from 1, and users of the levels table index it with slot - 1, so a slot of 0 must
// not get through.
bool validSlot(const fpObject* object) { return object->slot >= 1 && object->slot <= FP_SLOT_COUNT; }

// The current form's body into the empty store.
int decodeBody(Reader& r, fpObject* object, int32_t flag) {
  fpTemplateStore* store = object->store;
  const SavedParams saved(object);

  uint32_t n = 0;
  // This bound also keeps the later indexes into seen and group.members inside their arrays.
  if (!r.u32(&n) || n < 1 || n > FP_GROUP_MAX_MEMBERS) return refuse(object, saved);

  // Images, all of the first one's size, one channel of 8 bits.
  uint32_t rows = 0, cols = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t h[4] = {};
    if (!r.u32(&h[0]) || !r.u32(&h[1]) || !r.u32(&h[2]) || !r.u32(&h[3])) {
      return refuse(object, saved);
    }
    if (h[2] != 1 || h[3] != 8) return refuse(object, saved);
    if (i == 0) {
      rows = h[0];
      cols = h[1];
      // The sides are still unsigned here; bounding them first keeps the casts to int and the rows
      // * cols product small.
      if (rows > FP_EXTRACT_MAX_SIDE || cols > FP_EXTRACT_MAX_SIDE ||
          !extractSizeSupported(static_cast<int>(rows), static_cast<int>(cols))) {
        return refuse(object, saved);
      }
      // The size is known only from the first image header, so the arrays and the capacity are set
      // up here, and n can be compared with the capacity only now. From this point a failure has
      // to go through refuse to undo both.
      if (initTemplateParam(object, static_cast<int32_t>(rows), static_cast<int32_t>(cols)) != 1 ||
          n > static_cast<uint32_t>(object->capacity)) {
        return refuse(object, saved);
      }
    } else if (h[0] != rows || h[1] != cols) {
      return refuse(object, saved);
    }
    if (!r.bytes(store->images[i].data, static_cast<int64_t>(rows) * cols)) {
      return refuse(object, saved);
    }
  }

  // Features; records past the ones read stay zero.
  for (uint32_t i = 0; i < n; ++i) {
    fpStoredFeature& f = store->features[i];
    uint16_t kpt_count = 0;
    if (!r.u16(&kpt_count) || kpt_count > FP_MAX_KEYPOINTS) return refuse(object, saved);
    f.kpt_count = kpt_count;
    // Flag 0 stores just the used keypoints, flag 1 the full array. With 50 keypoints, flag 0
    // means 50 * 39 = 1950 bytes, while flag 1 has FP_MAX_KEYPOINTS records whatever the count.
    const int records = flag == 0 ? kpt_count : FP_MAX_KEYPOINTS;
    for (int k = 0; k < records; ++k) {
      if (!readKeypoint(r, &f.kpts[k])) return refuse(object, saved);
    }
    uint32_t k_len = 0;
    // Checked against the remaining bytes before allocating, so a corrupt length cannot ask the
    // pool for a block the input could never fill.
    if (!r.u32(&k_len) || k_len > static_cast<uint64_t>(r.left())) return refuse(object, saved);
    f.blob_len = k_len;
    if (k_len != 0) {
      if (k_len > 0x7FFFFFFFu) return refuse(object, saved);
      uint8_t* blob = static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(k_len), 0));
      if (blob == nullptr) return refuse(object, saved);
      // Attached to the record before it is filled, so that refuse finds and frees the block if
      // the read fails.
      f.blob = blob;
      if (!r.bytes(blob, k_len)) return refuse(object, saved);
    }
  }

  // Groups: each sub-template at most once in all of them.
  uint32_t m = 0;
  if (!r.u32(&m) || m > static_cast<uint32_t>(object->capacity)) return refuse(object, saved);
  bool seen[FP_GROUP_MAX_MEMBERS] = {};
  vector_clear(store->groups);
  for (uint32_t g = 0; g < m; ++g) {
    fpTempGroup group{};
    uint8_t len = 0;
    // A group cannot have more members than there are sub-templates; an empty group is accepted.
    if (!r.u8(&len) || len > n) return refuse(object, saved);
    for (uint8_t k = 0; k < len; ++k) {
      uint8_t member = 0;
      // The range test must come before seen[member], since a stored byte can be as high as 255
      // and would index past the array.
      if (!r.u8(&member) || member >= n || seen[member]) return refuse(object, saved);
      seen[member] = true;
      group.members[k] = member;
    }
    group.count = len;
    if (vector_push_back(store->groups, &group) == nullptr) return refuse(object, saved);
  }

  // Edges between distinct sub-templates.
  uint32_t p = 0;
  // Dividing the remaining bytes by the edge size limits the count to what the input can hold,
  // before the first edge is pushed.
  if (!r.u32(&p) || p > static_cast<uint64_t>(r.left()) / FP_STORED_EDGE_BYTES) {
    return refuse(object, saved);
  }
  vector_clear(store->edges);
  for (uint32_t e = 0; e < p; ++e) {
    fpTempEdge edge{};
    for (float& t : edge.transform) {
      if (!r.f32(&t)) return refuse(object, saved);
    }
    if (!r.u8(&edge.from) || !r.u8(&edge.to) || edge.from >= n || edge.to >= n ||
        edge.from == edge.to) {
      return refuse(object, saved);
    }
    if (vector_push_back(store->edges, &edge) == nullptr) return refuse(object, saved);
  }

  // The store's size and its extra byte block.
  uint32_t srows = 0, scols = 0, k2 = 0;
  // The size is stored a second time after the edges and must agree with that of the images,
  // otherwise the whole load is refused.
  if (!r.u32(&srows) || !r.u32(&scols) || srows != rows || scols != cols || !r.u32(&k2) ||
      k2 > static_cast<uint64_t>(r.left()) || k2 > 0x7FFFFFFFu) {
    return refuse(object, saved);
  }
  if (k2 != 0) {
    uint8_t* blob = static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(k2), 0));
    if (blob == nullptr) return refuse(object, saved);
    store->blob = blob;
    if (!r.bytes(blob, k2)) return refuse(object, saved);
  }
  store->blob_len = k2;
  // Count and size are set last, after every part has been read and checked, so a store with a
  // nonzero count is a complete one.
  store->count = static_cast<int32_t>(n);
  store->rows = static_cast<int32_t>(rows);
  store->cols = static_cast<int32_t>(cols);
  return 1;
}

// One image of an older form, in place in the blob.
struct OldImage {
  const uint8_t* pixels;
  int32_t rows;
  int32_t cols;
};

// Rebuilds the empty template from its images: each image (resampled to
// g_imgh x g_imgw when `resize` and its size differs) is extracted and
// enrolled with ratio 0.9 and mode 0; images the extractor refuses or that
// give no keypoint are skipped. -1 with the store empty when no image was
// enrolled or an enrolment failed.
class Rebuild {
 public:
  // The parameters are saved here, before an enrolment can change them, so the object must be in
  // its original state when a Rebuild is constructed.
  Rebuild(fpObject* object, bool resize) : object_(object), resize_(resize), saved_(object) {}
  // Releases only the working feature and image. A failed rebuild is undone by finish, not here,
  // so finish has to be called once the loop over the images ends.
  ~Rebuild() {
    if (feature_ != nullptr) {
      _delFeature(feature_);
      finger_free(feature_);
    }
    releaseImage(&image_);
  }

  // false when the rebuild must stop (failure or a full template).
  bool add(const OldImage& im) {
    if (failed_ || full_) return false;
    int32_t rows = im.rows;
    int32_t cols = im.cols;
    if (resize_) {
      // With resizing, the target size replaces the source size before the range test, so a source
      // larger than the extractor's limit can still be used.
      rows = g_imgh;
      cols = g_imgw;
    }
    if (rows < 1 || cols < 1 || rows > FP_EXTRACT_MAX_SIDE || cols > FP_EXTRACT_MAX_SIDE) {
      return true;  // the extractor would refuse it: skipped
    }
    if (first_) {
      // The quantisation the first enrolment will set for this size, so that
      // the anchor's codes do not depend on what an earlier caller left.
      g_quan_num = findEnrolSizeParams(rows, cols)->quan_num;
      first_ = false;
    }
    if (feature_ == nullptr) {
      feature_ = static_cast<fpFeature*>(finger_malloc(static_cast<int32_t>(sizeof(fpFeature)), 1));
      if (feature_ == nullptr) return fail();
    }
    // The working image is kept from one call to the next and made anew only when the size
    // changes; in a resized load that means one allocation.
    if (image_ == nullptr || image_->height != rows || image_->width != cols) {
      releaseImage(&image_);
      image_ = createImage(rows, cols, 1, 8);
      if (image_ == nullptr || image_->data == nullptr) return fail();
    }
    if (rows == im.rows && cols == im.cols) {
      std::memcpy(image_->data, im.pixels, static_cast<size_t>(rows) * cols);
    } else {
      resize_u8(im.pixels, im.rows, im.cols, image_->data, rows, cols, 1);
    }
    // Returning true skips this image and lets the caller go on with the next one.
    if (_getFeature(image_, feature_) < 0 || feature_->kpt_count == 0) return true;
    const fpEnrolFn enrol = object_->methods.enrol;
    if (enrol == nullptr) return fail();
    const int r = enrol(object_, feature_, 0.9f, 0);
    if (r < 0) return fail();
    ++enrolled_;
    // A full template ends the loop without counting as a failure: add answers false, but failed_
    // stays false and finish still reports success.
    if (r == FP_ENROL_FULL) full_ = true;
    return !full_;
  }

  int finish() {
    // One enrolled image is enough: if 5 are given and 4 are skipped, the result is 1. With none
    // enrolled, the store is emptied and the saved parameters return.
    if (failed_ || enrolled_ == 0) return refuse(object_, saved_);
    return 1;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  fpObject* object_;
  bool resize_;
  SavedParams saved_;
  fpFeature* feature_ = nullptr;
  fpImage* image_ = nullptr;
  bool first_ = true;
  bool failed_ = false;
  bool full_ = false;
  int enrolled_ = 0;
};

// Older forms refuse a source image larger than this side (the extractor
// takes at most 255 of each; a resized load may shrink larger ones).
constexpr uint32_t kOldImageMaxSide = 4096;

// Here one header serves all images: count, columns, rows, channels. Columns come before rows, the
// reverse of the list form. The minimum of 20 bytes is this 16-byte header plus the closing word.
int rebuild30038(const uint8_t* blob, int32_t length, fpObject* object, bool resize) {
  if (blob == nullptr || object == nullptr || object->store == nullptr || length < 20 ||
      !storeIsEmpty(object->store)) {
    return -1;
  }
  // The images lie before the closing 30038 word.
  Reader r(blob, static_cast<int64_t>(length) - 4);
  uint32_t n = 0, cols = 0, rows = 0, c = 0;
  if (!r.u32(&n) || !r.u32(&cols) || !r.u32(&rows) || !r.u32(&c) || n < 1 || c != 1 ||
      rows < 1 || cols < 1 || rows > kOldImageMaxSide || cols > kOldImageMaxSide) {
    return -1;
  }
  const int64_t size = static_cast<int64_t>(rows) * cols;
  // Division avoids overflow in n * size and guarantees that each take in the loop below succeeds.
  // For 100 x 100 images and 25000 bytes left, 25000 / 10000 allows at most 2.
  if (static_cast<int64_t>(n) > r.left() / size) return -1;
  Rebuild rebuild(object, resize);
  for (uint32_t i = 0; i < n; ++i) {
    const OldImage im{r.take(size), static_cast<int32_t>(rows), static_cast<int32_t>(cols)};
    if (!rebuild.add(im)) break;
  }
  return rebuild.finish();
}

// The list form is a count followed by images, each with its own header of rows, columns, channels
// and depth, so sizes may differ between images. Bytes after the last image are ignored.
int rebuildList(const uint8_t* list, int32_t length, fpObject* object, bool resize) {
  if (list == nullptr || object == nullptr || object->store == nullptr || length < 4 ||
      !storeIsEmpty(object->store)) {
    return -1;
  }
  Reader r(list, length);
  uint32_t n = 0;
  if (!r.u32(&n) || n < 1) return -1;
  // Check the whole list before enrolling anything.
  {
    // A second reader makes the dry run, so r stays just behind the count for the real pass.
    Reader check(list, length);
    uint32_t skip;
    check.u32(&skip);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t h[4] = {};
      if (!check.u32(&h[0]) || !check.u32(&h[1]) || !check.u32(&h[2]) || !check.u32(&h[3]) ||
          h[2] != 1 || h[3] != 8 || h[0] < 1 || h[1] < 1 || h[0] > kOldImageMaxSide ||
          h[1] > kOldImageMaxSide ||
          check.take(static_cast<int64_t>(h[0]) * h[1]) == nullptr) {
        return -1;
      }
    }
  }
  Rebuild rebuild(object, resize);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t h[4] = {};
    // The results of these reads need no test, because the dry run has already walked the same
    // bytes with the same steps.
    r.u32(&h[0]);
    r.u32(&h[1]);
    r.u32(&h[2]);
    r.u32(&h[3]);
    const OldImage im{r.take(static_cast<int64_t>(h[0]) * h[1]), static_cast<int32_t>(h[0]),
                      static_cast<int32_t>(h[1])};
    if (!rebuild.add(im)) break;
  }
  return rebuild.finish();
}

int dispatchOlder(const uint8_t* blob, int32_t length, fpObject* object, bool resize) {
  if (blob == nullptr || object == nullptr || length < 4) return -1;
  // The closing word is tested before the first one, since this form also begins with an image
  // count and would otherwise be taken for a plain list. At 8 bytes or more, the closing word
  // cannot overlap the first.
  if (length >= 8 && readU32(blob + length - 4) == FP_TEMPLATE_30038) {
    return rebuild30038(blob, length, object, resize);
  }
  // A first word below 26 is taken as the image count itself, so the list starts there; a larger
  // one, such as 100, is a version word and is stepped over. The comparison is signed, so a word
  // with its top bit set also takes the first branch and is refused there as an impossible count.
  if (static_cast<int32_t>(readU32(blob)) < 26) return rebuildList(blob, length, object, resize);
  return rebuildList(blob + 4, length - 4, object, resize);
}

}  // namespace

// Must add up exactly what encodeTemplateInfo writes, because that function relies on this sum for
// its only bounds check. Any change of the stored layout has to be made in both, and in
// decodeBody.
int getTemplateSize(uint32_t* length, const fpTemplateStore* store) {
  if (length == nullptr || store == nullptr) return -1;
  // The 24 bytes are six 4-byte words: the counts of images, groups and edges, then rows, columns
  // and the length of the extra block.
  uint64_t total = 24;
  const int32_t n = store->count;
  for (int32_t i = 0; i < n && store->images != nullptr; ++i) {
    const fpImage& im = store->images[i];
    // Four header words plus the pixels: a 100 x 80 image with 1 channel of 8 bits takes 16 + 8000
    // = 8016 bytes. The sum is kept in 64 bits so that it cannot wrap before the limit test.
    total += 16 + static_cast<uint64_t>(static_cast<uint32_t>(im.height)) *
                      static_cast<uint32_t>(im.width) * im.channels * im.depth / 8;
  }
  for (int32_t i = 0; i < n && store->features != nullptr; ++i) {
    total += FP_STORED_FEATURE_BYTES + static_cast<uint64_t>(store->features[i].blob_len);
  }
  const uint32_t m = vector_size(store->groups);
  for (uint32_t g = 0; g < m; ++g) {
    const fpTempGroup* group =
        static_cast<const fpTempGroup*>(vector_at(store->groups, static_cast<int>(g)));
    total += 1 + static_cast<uint64_t>(group->count);
  }
  total += static_cast<uint64_t>(FP_STORED_EDGE_BYTES) * vector_size(store->edges);
  total += store->blob_len;
  // Leaves room for the frame, so that body plus frame still fits a signed 32-bit length. On
  // refusal *length is not written.
  if (total > 0x7FFFFFFFu - FP_TEMPLATE_FRAME_BYTES) return -1;
  *length = static_cast<uint32_t>(total);
  return 1;
}

int encodeTemplateInfo(uint8_t* buffer, int32_t length, const fpTemplateStore* store) {
  if (buffer == nullptr || store == nullptr || length < 1 || store->count < 1 ||
      store->images == nullptr || store->features == nullptr) {
    return -1;
  }
  uint32_t body = 0;
  // This is the one check that protects the unchecked Writer below. A longer buffer is accepted,
  // and its bytes past the body are left as they were.
  if (getTemplateSize(&body, store) != 1 || static_cast<uint32_t>(length) < body) return -1;

  Writer w(buffer);
  const int32_t n = store->count;
  w.u32(static_cast<uint32_t>(n));
  const fpImage& first = store->images[0];
  // The first image's byte count is used for all of them, so the images of a store must share one
  // size, as decodeBody enforces when loading.
  const size_t image_bytes = static_cast<size_t>(static_cast<uint32_t>(first.height)) *
                             static_cast<uint32_t>(first.width) * first.channels * first.depth / 8;
  for (int32_t i = 0; i < n; ++i) {
    const fpImage& im = store->images[i];
    w.u32(static_cast<uint32_t>(im.height));
    w.u32(static_cast<uint32_t>(im.width));
    w.u32(im.channels);
    w.u32(im.depth);
    w.bytes(im.data, image_bytes);
  }
  for (int32_t i = 0; i < n; ++i) {
    const fpStoredFeature& f = store->features[i];
    w.u16(f.kpt_count);
    // Writes the whole keypoint array, used or not, which is the layout decodeBody reads with flag
    // 1. Every feature therefore has the same fixed part, and only its extra block varies.
    for (const fpKeypoint& k : f.kpts) writeKeypoint(w, k);
    w.u32(f.blob_len);
    w.bytes(f.blob, f.blob_len);
  }
  const uint32_t m = vector_size(store->groups);
  w.u32(m);
  for (uint32_t g = 0; g < m; ++g) {
    const fpTempGroup* group =
        static_cast<const fpTempGroup*>(vector_at(store->groups, static_cast<int>(g)));
    w.u8(group->count);
    w.bytes(group->members, group->count);
  }
  const uint32_t p = vector_size(store->edges);
  w.u32(p);
  for (uint32_t e = 0; e < p; ++e) {
    const fpTempEdge* edge =
        static_cast<const fpTempEdge*>(vector_at(store->edges, static_cast<int>(e)));
    // Transform first, then the two ends, in the order decodeBody reads them.
    for (float t : edge->transform) w.f32(t);
    w.u8(edge->from);
    w.u8(edge->to);
  }
  w.u32(static_cast<uint32_t>(store->rows));
  w.u32(static_cast<uint32_t>(store->cols));
  w.u32(store->blob_len);
  w.bytes(store->blob, store->blob_len);
  return 1;
}

int encodeTemplateBlob(uint8_t* buffer, int32_t length, const fpObject* object) {
  if (buffer == nullptr || object == nullptr || object->store == nullptr || !validSlot(object)) {
    return -1;
  }
  uint32_t body = 0;
  if (getTemplateSize(&body, object->store) != 1 ||
      static_cast<int64_t>(length) < static_cast<int64_t>(body) + FP_TEMPLATE_FRAME_BYTES) {
    return -1;
  }
  // The top byte carries object->valid and comes back as the layout flag in decodeTemplateBlob: a
  // valid of 1 is read as flag 1.
  const uint32_t version = object->valid << 24 | FP_TEMPLATE_VERSION;
  Writer head(buffer);
  head.u32(version);
  if (encodeTemplateInfo(buffer + 4, length - 4 - FP_TEMPLATE_TRAILER_BYTES, object->store) != 1) {
    return -1;
  }
  // The trailer is placed from the end of the given length, not behind the body. With a larger
  // buffer a gap stays between them, so the loader must be given this same length to find the
  // levels.
  Writer tail(buffer + length - FP_TEMPLATE_TRAILER_BYTES);
  for (uint32_t level : fingermaters->levels[object->slot - 1]) tail.u32(level);
  return 1;
}

// Requiring an empty store matters because a failed decode empties it, which would otherwise
// destroy an existing template. Bytes left over after the body are not an error.
int decodeTemplateInfo(const uint8_t* body, int32_t length, fpObject* object, int32_t flag) {
  if (body == nullptr || length < 1 || object == nullptr || object->store == nullptr ||
      (flag != 0 && flag != 1) || !storeIsEmpty(object->store)) {
    return -1;
  }
  Reader r(body, length);
  return decodeBody(r, object, flag);
}

int decodeTemplateInfoEx(const uint8_t* blob, int32_t length, fpObject* object) {
  return dispatchOlder(blob, length, object, false);
}

// Steps over the first word without looking at it, unlike decodeTemplateInfoEx, which first
// decides whether that word is a version or a count.
int decodeTemplateInfo_general(const uint8_t* blob, int32_t length, fpObject* object) {
  if (blob == nullptr || length < 4) return -1;
  return rebuildList(blob + 4, length - 4, object, false);
}

int updateTemplate_30038(const uint8_t* blob, int32_t length, fpObject* object) {
  return rebuild30038(blob, length, object, false);
}

int updateTemplate_general(const uint8_t* list, int32_t length, fpObject* object) {
  return rebuildList(list, length, object, false);
}

// The target size comes from g_imgh and g_imgw, so they must be set before this or any other of
// the resizing loaders runs.
int decodeTemplateInfoEx_resize(const uint8_t* blob, int32_t length, fpObject* object) {
  return dispatchOlder(blob, length, object, true);
}

int decodeTemplateInfo_resize(const uint8_t* blob, int32_t length, fpObject* object) {
  if (blob == nullptr || length < 4) return -1;
  return rebuildList(blob + 4, length - 4, object, true);
}

int updateTemplate_resize(const uint8_t* list, int32_t length, fpObject* object) {
  return rebuildList(list, length, object, true);
}

int updateTemplate_30038_resize(const uint8_t* blob, int32_t length, fpObject* object) {
  return rebuild30038(blob, length, object, true);
}

int decodeTemplateBlob(const uint8_t* blob, int32_t length, fpObject* object, bool resize) {
  if (blob == nullptr || object == nullptr || object->store == nullptr || length < 4 ||
      !validSlot(object) || !storeIsEmpty(object->store)) {
    return -1;
  }
  const uint32_t w = readU32(blob);
  // Low 24 bits as a signed number; the layout flag is the top byte with its sign.
  const int32_t v = static_cast<int32_t>(w << 8) >> 8;
  // For example 0x01000064 splits into v = 100 and f = 1. The flag is used only for the current
  // version, where decodeTemplateInfo refuses values other than 0 and 1.
  const int32_t f = static_cast<int32_t>(w) >> 24;
  // Such a small value is an image count, not a version. These forms return here, so no levels are
  // read for them.
  if (v < 26) return resize ? decodeTemplateInfoEx_resize(blob, length, object)
                            : decodeTemplateInfoEx(blob, length, object);
  // Reduces the version until it is at most 1000, and its last digit then decides: 30450 goes to
  // 3045 and 304, ending in 4, so a trailer follows; 30045 goes to 3004 and 300, ending in 0, so
  // there is none.
  int32_t d = v;
  while (d > 1000) d /= 10;
  const bool trailer = d % 10 >= 4;
  const int32_t end = trailer ? length - FP_TEMPLATE_TRAILER_BYTES : length;
  // At least one byte must remain behind the 4-byte version word once the trailer is taken off.
  if (end < 5) return -1;

  int r;
  if (resize) {
    // This also serves the current version: its body opens with the same count and image headers
    // as the list form, so the images can be read from it. The stored features, groups and edges
    // are ignored and built again from the resized images.
    r = decodeTemplateInfo_resize(blob, end, object);
  } else if (static_cast<uint32_t>(v) == FP_TEMPLATE_VERSION) {
    r = decodeTemplateInfo(blob + 4, end - 4, object, f);
  } else {
    r = decodeTemplateInfo_general(blob, end, object);
  }
  // The levels are replaced only after a successful load, so a refused blob leaves the slot's
  // present values alone.
  if (r == 1 && trailer) {
    Reader t(blob + end, FP_TEMPLATE_TRAILER_BYTES);
    for (uint32_t& level : fingermaters->levels[object->slot - 1]) t.u32(&level);
  }
  return r;
}

// All arguments are checked before the globals are set, so a call refused here changes nothing.
// After that covertype, g_imgh and g_imgw keep the new values, even when the load itself fails.
int cv_resize_template(const uint8_t* blob, int32_t variant, int32_t length, int32_t rows,
                       int32_t cols, fpObject* object) {
  if (object == nullptr || blob == nullptr || rows < 1 || cols < 1 || !validSlot(object) ||
      !extractSizeSupported(rows, cols)) {
    return -1;
  }
  covertype = variant;
  g_imgh = rows;
  g_imgw = cols;
  return decodeTemplateBlob(blob, length, object, true);
}
