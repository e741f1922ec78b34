// Template object, template store and the size parameters.
#include "fp_object.h"

#include <cstring>

#include "fp_enrol.h"
#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_identify.h"
#include "fp_matcher.h"
#include "fp_memory.h"
#include "fp_stitch.h"

namespace {

using K = fpPairMatcherKind;

// Enrolment-time size table. The last row (size 0 x 0) is the default for
// every size the table does not list.
constexpr fpSizeParams kEnrolTable[] = {
    {88, 88, 1, 25, 0.3f, 0.2f, 1, K::feature_match},
    {56, 52, 1, 50, 0.2f, 0.1f, 2, K::feature_match_smallarea_52x56},
    {48, 48, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {64, 64, 1, 25, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {84, 78, 1, 25, 0.2f, 0.1f, 2, K::feature_match_smallarea_52x56},
    {100, 92, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {72, 72, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {72, 64, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {80, 80, 1, 25, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {128, 72, 3, 25, 0.35f, 0.2f, 1, K::feature_match},
    {112, 104, 4, 35, 0.3f, 0.2f, 1, K::feature_match},
    {112, 112, 4, 25, 0.35f, 0.2f, 1, K::feature_match},
    {0, 0, 2, 25, 0.35f, 0.2f, 1, K::feature_match},
};

// Load-time size table. It differs from the enrolment table in several rows;
// a template that was saved and loaded works with these values from then on.
constexpr fpSizeParams kLoadTable[] = {
    {96, 96, 2, 25, 0.25f, 0.2f, 1, K::feature_match},
    {88, 88, 1, 25, 0.3f, 0.2f, 1, K::feature_match},
    {80, 80, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {84, 78, 1, 25, 0.2f, 0.1f, 2, K::feature_match_smallarea_80x80},
    {100, 92, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {78, 72, 1, 35, 0.2f, 0.1f, 2, K::feature_match_smallarea_80x80},
    {72, 64, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {72, 72, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {48, 48, 1, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {64, 64, 1, 50, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {56, 52, 1, 50, 0.2f, 0.1f, 2, K::feature_match_smallarea_52x56},
    {128, 72, 3, 25, 0.35f, 0.2f, 1, K::feature_match},
    {112, 104, 4, 35, 0.3f, 0.2f, 2, K::feature_match_smallarea_80x80},
    {112, 112, 4, 25, 0.35f, 0.2f, 1, K::feature_match},
};

void fillMethods(fpObject* object, bool with_feature_methods) {
  fpMethods& m = object->methods;
  m.quantise = _fingerQuant;
  if (with_feature_methods) {
    m.extract = _getFeature;
    m.release = _delFeature;
  }
  m.enrol = _fingerRegister;
  m.identify = _fingerIdentify;
  m.save = _tempSave;
  m.load = _tempLoad;
  m.stitch = _returnStitch_im;
  m.init = _tempInit;
  m.destroy = _tempDestroy;
}

void applySizeParams(fpObject* object, const fpSizeParams& p) {
  object->size_class = p.size_class;
  object->capacity = p.capacity;
  object->match_thresh = p.match_thresh;
  object->next_match_thresh = p.next_match_thresh;
  g_quan_num = p.quan_num;
  object->group_matcher = groupMatcher();
  object->pair_matcher = pairMatcherOf(p.pair_matcher);
}

// Frees a pool block unless an earlier call of this walk freed it already
// (copies of a stored feature may share their extra byte block).
// At most capacity + 1 feature blocks and the store's own block.
constexpr int kMaxBlobs = FP_GROUP_MAX_MEMBERS + 1;

void freeBlobOnce(uint8_t* blob, uint8_t** freed, int& nfreed) {
  if (blob == nullptr || nfreed >= kMaxBlobs) return;
  for (int i = 0; i < nfreed; ++i) {
    if (freed[i] == blob) return;
  }
  freed[nfreed++] = blob;
  finger_free(blob);
}

// Frees the sized arrays of a store and clears them; count, size and the
// template blob stay.
void freeStoreArrays(fpTemplateStore* store, int32_t capacity) {
  if (store->images != nullptr) {
    for (int32_t i = 0; i <= capacity; ++i) {
      if (store->images[i].data != nullptr) finger_free(store->images[i].data);
    }
    finger_free(store->images);
    store->images = nullptr;
  }
  vector_destroy(store->groups);
  store->groups = nullptr;
  vector_destroy(store->edges);
  store->edges = nullptr;
  if (store->features != nullptr) {
    finger_free(store->features);
    store->features = nullptr;
  }
}

// Allocates images, feature records, groups and edges for the object's
// capacity at rows x cols. On failure frees what it got and returns -1.
int allocStoreArrays(fpObject* object, int32_t rows, int32_t cols) {
  fpTemplateStore* store = object->store;
  if (store == nullptr || object->capacity < 1) return -1;
  const int32_t n = object->capacity + 1;
  const int32_t pixels = rows * cols;

  store->images = static_cast<fpImage*>(finger_malloc(n * static_cast<int32_t>(sizeof(fpImage)), 1));
  if (store->images == nullptr) return -1;
  for (int32_t i = 0; i < n; ++i) {
    fpImage& img = store->images[i];
    img.height = rows;
    img.width = cols;
    img.channels = 1;
    img.depth = 8;
    img.data = static_cast<unsigned char*>(finger_malloc(pixels, 1));
    if (img.data == nullptr) {
      freeStoreArrays(store, object->capacity);
      return -1;
    }
  }
  store->features = static_cast<fpStoredFeature*>(
      finger_malloc(n * static_cast<int32_t>(sizeof(fpStoredFeature)), 1));
  store->groups = _create_vector_n(sizeof(fpTempGroup), object->capacity);
  store->edges =
      _create_vector_n(sizeof(fpTempEdge), object->capacity * (object->capacity - 1) / 2);
  if (store->features == nullptr || store->groups == nullptr || store->edges == nullptr) {
    freeStoreArrays(store, object->capacity);
    return -1;
  }
  return 1;
}

}  // namespace

const fpSizeParams* findEnrolSizeParams(int32_t rows, int32_t cols) {
  constexpr int n = sizeof(kEnrolTable) / sizeof(kEnrolTable[0]);
  for (int i = 0; i < n - 1; ++i) {
    if (kEnrolTable[i].rows == rows && kEnrolTable[i].cols == cols) return &kEnrolTable[i];
  }
  return &kEnrolTable[n - 1];
}

const fpSizeParams* findLoadSizeParams(int32_t rows, int32_t cols) {
  for (const fpSizeParams& p : kLoadTable) {
    if (p.rows == rows && p.cols == cols) return &p;
  }
  return nullptr;
}

fpPairMatcherFn pairMatcherOf(fpPairMatcherKind kind) {
  switch (kind) {
    case fpPairMatcherKind::feature_match:
      return feature_match;
    case fpPairMatcherKind::feature_match_smallarea_52x56:
      return feature_match_smallarea_52x56;
    case fpPairMatcherKind::feature_match_smallarea_80x80:
      return feature_match_smallarea_80x80;
  }
  return feature_match;
}

fpGroupMatcherFn groupMatcher() { return feature_match_cc; }

void init_fpObject(fpObject* object) {
  object->stitch_image = nullptr;
  object->store = static_cast<fpTemplateStore*>(finger_malloc(sizeof(fpTemplateStore), 1));
  object->size_class = 2;
  object->capacity = 25;
  object->match_thresh = 0.35f;
  object->next_match_thresh = 0.2f;
  fillMethods(object, true);
}

int _tempInit(fpObject* object) {
  fillMethods(object, false);
  object->stitch_image = nullptr;
  fpTemplateStore* store =
      static_cast<fpTemplateStore*>(finger_malloc(sizeof(fpTemplateStore), 1));
  object->store = store;
  if (store != nullptr) {
    store->count = 0;
    store->groups = _create_vector(sizeof(fpTempGroup));
    store->edges = _create_vector(sizeof(fpTempEdge));
  }
  return 1;
}

int _tempDestroy(fpObject* object) {
  fpTemplateStore* store = object->store;
  if (store != nullptr) {
    // The extra byte blocks belong to the store and its feature records; a
    // decoded template can carry them, so they go with the store.
    uint8_t* freed[kMaxBlobs];
    int nfreed = 0;
    if (store->features != nullptr) {
      for (int32_t i = 0; i <= object->capacity; ++i) {
        freeBlobOnce(store->features[i].blob, freed, nfreed);
      }
    }
    freeBlobOnce(store->blob, freed, nfreed);
    freeStoreArrays(store, object->capacity);
    finger_free(store);
    object->store = nullptr;
  }
  fpImage* stitched = object->stitch_image;
  releaseImage(&stitched);
  object->stitch_image = nullptr;
  return 1;
}

void* _tempSave(void* x) { return x; }
void* _tempLoad(void* x) { return x; }

int setAlgorithmParam(fpObject* object, const fpFeature* feature, int32_t rows, int32_t cols) {
  // The table's default row covers every size it does not list.
  applySizeParams(object, *findEnrolSizeParams(rows, cols));

  if (allocStoreArrays(object, rows, cols) != 1) return -1;
  fpTemplateStore* store = object->store;

  const fpImage* raw = feature->raw_image;
  if (raw != nullptr && raw->data != nullptr) {
    std::memcpy(store->images[0].data, raw->data, static_cast<size_t>(rows * cols));
  }

  fpStoredFeature& first = store->features[0];
  std::memcpy(first.kpts, feature->kpts, sizeof(first.kpts));
  first.kpt_count = feature->kpt_count;
  first.blob_len = feature->blob_len;
  first.blob = nullptr;
  if (feature->blob_len != 0 && feature->blob != nullptr) {
    first.blob = static_cast<uint8_t*>(
        finger_malloc(static_cast<int32_t>(feature->blob_len), 1));
    if (first.blob == nullptr) {
      freeStoreArrays(store, object->capacity);
      return -1;
    }
    std::memcpy(first.blob, feature->blob, feature->blob_len);
  }

  store->count = 1;
  vector_resize(store->groups, 1);
  fpTempGroup* group = static_cast<fpTempGroup*>(vector_at(store->groups, 0));
  group->members[0] = 0;
  group->count = 1;
  store->rows = rows;
  store->cols = cols;
  return 1;
}

int initTemplateParam(fpObject* object, int32_t rows, int32_t cols) {
  const fpSizeParams* p = findLoadSizeParams(rows, cols);
  // A size the load table does not list takes the enrolment table's values,
  // so that a stored template is never left without its matchers.
  if (p == nullptr) p = findEnrolSizeParams(rows, cols);
  applySizeParams(object, *p);
  return allocStoreArrays(object, rows, cols);
}
