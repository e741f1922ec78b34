// Template object, template store, sub-template graph records and the
// parameters that depend on the size of the feature image.
//
// A template object stands for one enrolled finger. Its store holds the
// sub-templates (the stored feature record and 8-bit image of each accepted
// capture), the edges between sub-templates that were matched to each other
// (with the 3x3 transform between them) and the groups, the connected parts
// of that graph. The object carries the matching limits for its sensor size,
// the two matchers chosen by size and a table of methods.
//
// Every record lives in the algorithm's memory pool and is allocated zeroed.
// Pool blocks are only 4-byte aligned, so pointer fields are fp_ptr and
// function fields fp_unaligned, both safe at any alignment. On the 32-bit target the object is 100 bytes; on
// the host its pointers are 8 bytes wide and the object is larger.
#ifndef FP_MATCH_FP_OBJECT_H
#define FP_MATCH_FP_OBJECT_H

#include <cstddef>
#include <cstdint>

#include "fp_feature.h"
#include "fp_image.h"
#include "fp_unaligned.h"
#include "fp_vector.h"

struct fpObject;

// Largest number of members a group can hold (capacity + 1 <= 51).
constexpr int FP_GROUP_MAX_MEMBERS = 51;

// One connected group of sub-templates; members[0] is its anchor.
struct fpTempGroup {
  uint8_t members[FP_GROUP_MAX_MEMBERS];
  uint8_t count;
};
static_assert(sizeof(fpTempGroup) == 52);

// One accepted match between two sub-templates. The transform maps positions
// of `from` (the newer sub-template) into positions of `to` (the older one).
struct fpTempEdge {
  float transform[9];  // 3x3, row-major
  uint8_t from;
  uint8_t to;
};
static_assert(offsetof(fpTempEdge, from) == 36);
static_assert(sizeof(fpTempEdge) == 40);

// The sub-templates of one template object. `images` and `features` hold
// capacity + 1 entries each, in parallel (image i belongs to feature i); entry
// `capacity` is the scratch place of a probe under consideration.
struct fpTemplateStore {
  fp_ptr<fpImage> images;            // capacity + 1 records by value, own pixel blocks
  fp_ptr<fpStoredFeature> features;  // capacity + 1 stored feature records
  fp_ptr<fpVector> groups;           // of fpTempGroup
  fp_ptr<fpVector> edges;            // of fpTempEdge
  int32_t count;                     // sub-templates 0 .. count-1
  int32_t rows;                      // rows of the sub-template images
  int32_t cols;                      // columns of the sub-template images
  uint32_t blob_len;                 // extra byte block of the template (0 when engine-made)
  fp_ptr<uint8_t> blob;
};
static_assert(alignof(fpTemplateStore) <= 4);

// Method slots of the template object, in slot order. Slots 4 and 9 are
// always empty. A slot whose routine is not part of the engine build yet is
// null.
//
//   0 quantise  int (const int16_t* input, uint32_t width, uint32_t height,
//                    uint32_t reserved, uint8_t* output, uint8_t* mask)
//               -> the image pipeline's watershed quantiser; 0 or -1
//                                                            [_fingerQuant]
//   1 extract   int (fpImage* image, fpFeature* feature) -> foreground pixels
//   2 release   void (fpFeature* feature)                      [_delFeature]
//   3 enrol     int (fpObject* object, fpFeature* feature, float ratio, int32_t mode)
//               -> 1, 1000, 1001 or 1002
//   5 identify  int (fpObject* object, fpFeature* probe, int32_t* update)
//               -> score 0..100; update 0, 1 or 2
//   6 save      void* (void* x) -> x                            [_tempSave]
//   7 load      void* (void* x) -> x                            [_tempLoad]
//   8 stitch    void (fpObject* object)
//  10 init      int (fpObject* object) -> 1                     [_tempInit]
//  11 destroy   int (fpObject* object) -> 1                     [_tempDestroy]
using fpQuantiseFn = int (*)(const int16_t* input, uint32_t width, uint32_t height,
                             uint32_t reserved, uint8_t* output, uint8_t* mask);
using fpExtractFn = int (*)(fpImage* image, fpFeature* feature);
using fpReleaseFn = void (*)(fpFeature* feature);
using fpEnrolFn = int (*)(fpObject* object, fpFeature* feature, float ratio, int32_t mode);
using fpIdentifyFn = int (*)(fpObject* object, fpFeature* probe, int32_t* update);
using fpSaveLoadFn = void* (*)(void* x);
using fpStitchFn = void (*)(fpObject* object);
using fpObjectFn = int (*)(fpObject* object);

// A slot converts to its plain function pointer, so `m.destroy(object)` calls
// through it as with a plain field.
struct fpMethods {
  fp_unaligned<fpQuantiseFn> quantise;  // 0
  fp_unaligned<fpExtractFn> extract;    // 1
  fp_unaligned<fpReleaseFn> release;    // 2
  fp_unaligned<fpEnrolFn> enrol;        // 3
  fp_ptr<void> slot4;                   // 4, empty
  fp_unaligned<fpIdentifyFn> identify;  // 5
  fp_unaligned<fpSaveLoadFn> save;      // 6
  fp_unaligned<fpSaveLoadFn> load;      // 7
  fp_unaligned<fpStitchFn> stitch;      // 8
  fp_ptr<void> slot9;                   // 9, empty
  fp_unaligned<fpObjectFn> init;        // 10
  fp_unaligned<fpObjectFn> destroy;     // 11
};

// Pair matcher: decides whether probe F matches reference R.
//   (F, R, object (only match_thresh and next_match_thresh are read),
//    probe image (the probe's bin_image), K (pair limit), inlier count out,
//    transform out (9 f32, probe -> reference), 9, score out,
//    ignored image (callers pass the probe's raw_image), ignored,
//    auxiliary out (always set to 0), mode (1 identification, 0 enrolment))
//   -> 0 no match, 1 match, 2 weak match.
using fpPairMatcherFn = int (*)(const fpStoredFeature* probe, const fpStoredFeature* ref,
                                const fpObject* object, const fpImage* probe_image, int32_t k,
                                int32_t* inliers, float* transform, int32_t transform_len,
                                float* score, const fpImage* ignored_image, void* ignored,
                                uint32_t* aux, int32_t mode);

// Group matcher: decides whether probe F matches group g of the object.
//   (F, object, g, probe image, K, matched member out, score out,
//    transform out (9 f32, probe -> member), 9, path matrix P,
//    ignored image (handed to the pair matcher), mode)
//   -> 0 no match, 1 match, 2 weak match; counts up object->match_count.
using fpGroupMatcherFn = int (*)(const fpStoredFeature* probe, fpObject* object, int32_t group,
                                 const fpImage* probe_image, int32_t k, int32_t* member,
                                 float* score, float* transform, int32_t transform_len,
                                 const int32_t* path_matrix, const fpImage* ignored_image,
                                 int32_t mode);

// The template object, made zeroed by the public `cv_new_template`.
struct fpObject {
  fp_ptr<fpTemplateStore> store;
  fp_ptr<fpImage> stitch_image;  // stitched mosaic, null when none was made
  uint32_t valid;            // 1 once made; top byte of a saved template's version
  uint32_t slot;             // finger slot 1..15, 0 while unbound
  int32_t size_class;        // size class of the size tables (read by nothing)
  int32_t capacity;          // most sub-templates: 25, 35 or 50
  float match_thresh;        // looser score limit of the matchers
  float next_match_thresh;   // stricter score limit
  int32_t learn_count;       // enrolment captures taken while calibration was learnt
  int32_t learn_start;       // calibration-ring position of the first of them
  int32_t match_count;       // group matches accepted in the current identification
  fp_unaligned<fpGroupMatcherFn> group_matcher;
  fp_unaligned<fpPairMatcherFn> pair_matcher;
  fpMethods methods;
};
static_assert(alignof(fpObject) <= 4);

// ---------------------------------------------------------------------------
// Size parameters.

// The pair matchers a size row can choose.
enum class fpPairMatcherKind : uint8_t {
  feature_match,
  feature_match_smallarea_52x56,
  feature_match_smallarea_80x80,
};

// One row of a size table.
struct fpSizeParams {
  int32_t rows;
  int32_t cols;
  int32_t size_class;
  int32_t capacity;
  float match_thresh;
  float next_match_thresh;
  int32_t quan_num;  // value for g_quan_num
  fpPairMatcherKind pair_matcher;
};

// The enrolment-time row for a size: the listed row, or the default row
// (rows and cols 0) for any other size. Never null.
const fpSizeParams* findEnrolSizeParams(int32_t rows, int32_t cols);
// The load-time row for a size, or null when the load table lists no row.
const fpSizeParams* findLoadSizeParams(int32_t rows, int32_t cols);

// The matcher routine of a kind, and the group matcher.
fpPairMatcherFn pairMatcherOf(fpPairMatcherKind kind);
fpGroupMatcherFn groupMatcher();

// ---------------------------------------------------------------------------
// Operations.

// Gives the object a fresh, empty store (arrays null), the default size
// parameters and its method table. The matchers are left as they are.
void init_fpObject(fpObject* object);

// The `init` method: method slots, and a store with empty group and edge
// arrays of 32 slots each. Returns 1.
int _tempInit(fpObject* object);

// The `destroy` method: frees the store with its images, feature records,
// extra byte blocks, groups and edges, and the stitched image. Returns 1.
int _tempDestroy(fpObject* object);

// The `quantise` method: the image pipeline's watershed quantiser
// (fingerQuantationAndSeg), its six arguments handed on unchanged.
int _fingerQuant(const int16_t* input, uint32_t width, uint32_t height, uint32_t reserved,
                 uint8_t* output, uint8_t* mask);

// The `save` and `load` methods: they do nothing and return their argument.
void* _tempSave(void* x);
void* _tempLoad(void* x);

// Enrolment-time parameters for a rows x cols feature image, store
// allocation and the first sub-template from the feature (its raw_image
// pixels, keypoints, count and blob). Returns 1, or -1 when the pool cannot
// hold the store: then nothing of the store stays allocated and its arrays
// stay null.
int setAlgorithmParam(fpObject* object, const fpFeature* feature, int32_t rows, int32_t cols);

// Load-time parameters for a rows x cols template and store allocation; the
// decoder fills the contents. A size the load table does not list takes the
// enrolment table's values, so a stored template always gets its matchers.
// Returns 1, or -1 as setAlgorithmParam.
int initTemplateParam(fpObject* object, int32_t rows, int32_t cols);

#endif  // FP_MATCH_FP_OBJECT_H
