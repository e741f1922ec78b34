// A finger template of the second algorithm: up to 30 patches (one accepted
// 96 x 96 capture each), a triangular table of pair transforms relating the
// patches, a bit-packed coverage mosaic drawn in the start patch's frame,
// and the finger-level counters.
//
// Pair-transform table: the rows are appended one per stored patch.  Patch
// 0's row is one empty entry; the row of patch k (k >= 1) starts at its idx
// and holds k entries, entry idx + j being T(k, j), which carries patch-k
// pixel coordinates into patch-j coordinates.  The relation of two patches
// a != b is always looked up in the row of the larger: T(max, min).
//
// Invariants every operation keeps:
// - g_fpTemplateNum <= 30; places below it hold patches, the rest none;
// - every row lies inside 0 .. g_gAffineMatrixNum - 1 and the last patch's
//   row ends at g_gAffineMatrixNum;
// - with is_start 1, patch start_id is stitched, and every other stitched
//   patch lies above it and has a matrix in T(k, start_id);
// - regSort's first g_fpTemplateNum places hold each patch index once;
// - the template owns its patches (each with its bw_ims), every table entry
//   with its matrix, and the mosaic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quillon_matrix.h"
#include "quillon_patch.h"

constexpr int32_t kMaxPatches = 30;
constexpr int32_t kMaxTransforms = 465;  // 30 x 31 / 2
constexpr int32_t kFootprintSide = 96;
constexpr int32_t kFootprintPixels = kFootprintSide * kFootprintSide;  // 9216
// The bit mosaic never exceeds these.
constexpr int32_t kMosaicMaxCols = 600;
constexpr int32_t kMosaicMaxRows = 800;

// One pair transform: the inlier count of the estimate that produced it (0
// for empty or derived entries) and its 3 x 3 matrix, or none when the
// relation of the two patches is unknown.
struct gAffineMatrix {
  int32_t inlinersnum;
  gIpImage* tranm;
};

struct MosaicDetails {
  gIpImage* stitch_im;  // coverage mosaic, one bit per pixel in the layout of bw_ims
  int32_t start_id;     // patch whose frame the mosaic uses
  int32_t xoff;         // column of the start patch's origin in the mosaic
  int32_t yoff;         // row of the start patch's origin in the mosaic
  int32_t is_start;     // 1 once stitching has begun
};

// Finger information: pointer-free, stored as it stands in the packed form.
struct fingerDetails {
  int32_t regSort[kMaxPatches];  // order of visiting patches; -1 where unused
  int32_t fp_sign;               // -1 at creation
  uint8_t version[64];           // zero-padded text
  uint8_t modify[1024];          // opaque, never written by the template operations
  int32_t recognize_freq;        // learning passes
  int32_t replace_num;           // in-place replacements
  int32_t study_num;             // learned patches added or swapped in
  int32_t finger_area;           // never written by the template operations
  uint32_t fp_ptr;               // a 32-bit word kept as it stands; never followed
};
static_assert(sizeof(fingerDetails) == 1232);
static_assert(offsetof(fingerDetails, regSort) == 0);
static_assert(offsetof(fingerDetails, fp_sign) == 120);
static_assert(offsetof(fingerDetails, version) == 124);
static_assert(offsetof(fingerDetails, modify) == 188);
static_assert(offsetof(fingerDetails, recognize_freq) == 1212);
static_assert(offsetof(fingerDetails, replace_num) == 1216);
static_assert(offsetof(fingerDetails, study_num) == 1220);
static_assert(offsetof(fingerDetails, finger_area) == 1224);
static_assert(offsetof(fingerDetails, fp_ptr) == 1228);

struct fingerTemplateDetails {
  uint32_t g_fpTemplateNum;     // patches, 0..30
  uint32_t g_gAffineMatrixNum;  // pair-transform entries in use
  gTemplate* g_fpTemplate[kMaxPatches];
  gAffineMatrix* g_gAffineMatrix[kMaxTransforms];
  MosaicDetails sticth_info;
  fingerDetails fg_info;
};

// The version text of every template this algorithm makes.
extern const char kQuillonVersion[];

// A new empty template: no patches, no entries, no mosaic, regSort -1 in
// every place, fp_sign -1, the version text; every other field 0.  None
// when memory runs out.
fingerTemplateDetails* createTemplate();
// Frees every patch, entry, matrix and the mosaic, then the template, and
// sets *tpl to none.  Nothing for a missing pointer.
void freeTemplate(fingerTemplateDetails** tpl);
// 1 when there is no patch; otherwise frees its binary image and the patch,
// sets *patch to none and returns 0.
int32_t deleteFeature(gTemplate** patch);
// Removes the last patch with its row of the table and rebuilds the mosaic
// from the pair transforms (a mosaic that cannot be rebuilt for want of
// memory stays as it was).  regSort, the is_stitch flags and sticth_info
// other than the mosaic are left as they are.  A template without patches
// is left unchanged.  Returns 1.
int32_t deleteFinger(fingerTemplateDetails* tpl);
// Deep copy of a patch into dst: a new binary image, keyPointNum, all 180
// keypoint records, zeroIdx, add_pixels, idx, GainQualityTotal, is_stitch,
// recognize_freq, relative_id, replace_freq and type.  A binary image dst
// held before is released.  False (dst without binary image) when memory
// runs out.
bool CopyfeatueData(const gTemplate* src, gTemplate* dst);
// The address of fg_info.modify.
uint8_t* gainVersionNo(fingerTemplateDetails* tpl);
uint8_t* gainRevampInfo(fingerTemplateDetails* tpl);
gIpImage* gainMosaicImg(fingerTemplateDetails* tpl);
// rows x ceil(cols / 8) + 12320.
int32_t gainFeaLen(const gIpImage* image);

// Re-sorts regSort by falling recognize_freq (selection sort).  On equal
// counts the later patch wins when the current best's relative_id is below
// that shared count.  Nothing with fewer than two patches.
void regSortResort(fingerTemplateDetails* tpl);

// The number of entries in patch k's row: 1 for patch 0, else k.
inline int32_t RowLength(int32_t k) { return k == 0 ? 1 : k; }
// The entry T(max(a, b), min(a, b)) of two different patches; none when a or
// b is not a patch or the entry lies outside the table.
gAffineMatrix* PairTransform(fingerTemplateDetails* tpl, int32_t a, int32_t b);
// The matrix of that entry, or none.
gIpImage* PairMatrix(fingerTemplateDetails* tpl, int32_t a, int32_t b);
// A new empty entry (inlier count 0, no matrix); none when memory runs out.
gAffineMatrix* NewPairEntry();
// Frees an entry with its matrix.
void FreePairEntry(gAffineMatrix* entry);
// Removes the last patch and its row without touching the mosaic.
void DropLastPatch(fingerTemplateDetails* tpl);

// A 3 x 3 transform held on the stack: its record points at its own
// elements, so working transforms need no heap.
struct Affine3 {
  int32_t v[9];
  gIpImage m;
  Affine3();
  explicit Affine3(const gIpImage* src);  // copies the nine elements
  Affine3(const Affine3& o);
  Affine3& operator=(const Affine3& o);
  gIpImage* get() { return &m; }
  const gIpImage* get() const { return &m; }
};
// a x b (b applied first) and the inverse, in the fixed-point form.
Affine3 AffineProduct(const gIpImage* a, const gIpImage* b);
Affine3 AffineInverse(const gIpImage* a);
// A heap copy of a transform; none when memory runs out.
gIpImage* AffineCopy(const gIpImage* src);
