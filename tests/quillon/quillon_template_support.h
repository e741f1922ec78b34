// Helpers of the template tests: the checker of a finger template's
// invariants (run after every operation of these tests), the heap blocks a
// template owns, an owning handle, hand-made patches and enrolment of real
// windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillon_heap.h"
#include "quillon_matrix.h"
#include "quillon_mosaic.h"
#include "quillon_patch.h"
#include "quillon_patch_support.h"
#include "quillon_register.h"
#include "quillon_template.h"
#include "quillon_test_support.h"

namespace qtest {

struct TemplateDeleter {
  // freeTemplate takes the address of a pointer, here that of the by-value parameter, so the
  // handle's own copy is not touched. unique_ptr does not call this for a null pointer.
  void operator()(fingerTemplateDetails* t) const { freeTemplate(&t); }
};
using Template = std::unique_ptr<fingerTemplateDetails, TemplateDeleter>;

inline Template NewTemplate() { return Template(createTemplate()); }

inline bool IsAffine(const gIpImage* m) {
  // Three int32 columns make a step of 12 bytes, and three rows make 36. A null matrix yields
  // false, so callers that allow an absent one must test for that first.
  return m && m->data && m->cols == 3 && m->rows == 3 && m->dataType == 4 && m->step == 12 &&
         m->dataSize == 36;
}

// Every invariant of a finger template that later code indexes by.
inline ::testing::AssertionResult TemplateInvariants(const fingerTemplateDetails* t) {
  // Findings are gathered here, so one failure lists everything that is broken instead of only the
  // first fault.
  std::ostringstream why;
  if (!t) return ::testing::AssertionFailure() << "no template";
  const uint32_t n = t->g_fpTemplateNum, m = t->g_gAffineMatrixNum;
  if (n > 30) why << "patch count " << n << "; ";
  if (m > 465) why << "entry count " << m << "; ";
  // Stops before the loops, since both counts are used as indices below and a count out of range
  // would read outside the arrays.
  if (!why.str().empty()) return ::testing::AssertionFailure() << why.str();
  for (uint32_t i = 0; i < 30; ++i) {
    const gTemplate* p = t->g_fpTemplate[i];
    // Places from the count onwards must be null, so the patches fill the array from 0 without
    // holes.
    if (i >= n) {
      if (p) why << "place " << i << " beyond the count holds a patch; ";
      continue;
    }
    if (!p) {
      why << "patch " << i << " missing; ";
      continue;
    }
    if (!p->bw_ims || p->bw_ims->cols != 12 || p->bw_ims->rows != 96 || p->bw_ims->dataType != 1 ||
        p->bw_ims->dataSize != 1152)
      why << "patch " << i << " binary image not 12 x 96 bytes; ";
    if (p->keyPointNum < 0 || p->keyPointNum > 180) why << "patch " << i << " keypoints; ";
    // zeroIdx may equal keyPointNum, one past the last keypoint, so it is a boundary and not
    // always a valid index.
    if (p->zeroIdx < 0 || p->zeroIdx > p->keyPointNum) why << "patch " << i << " zeroIdx; ";
    // Each row starts where the previous one ends, and patch 0 starts at 0. A missing predecessor
    // counts as start 0, which avoids a null access, as its absence is already reported.
    const int64_t expect = i == 0 ? 0 : int64_t(t->g_fpTemplate[i - 1] ? t->g_fpTemplate[i - 1]->idx : 0) + RowLength(int32_t(i - 1));
    if (p->idx != expect) why << "patch " << i << " row starts at " << p->idx << " not " << expect << "; ";
    if (int64_t(p->idx) + RowLength(int32_t(i)) > m) why << "patch " << i << " row outside the table; ";
  }
  // Together with the chained starts this makes the rows cover the table exactly, with no gap or
  // spare entry. The test of n comes first because n - 1 would wrap for an empty template.
  if (n > 0 && t->g_fpTemplate[n - 1] &&
      int64_t(t->g_fpTemplate[n - 1]->idx) + RowLength(int32_t(n - 1)) != m)
    why << "last row does not end at the entry count; ";
  if (n == 0 && m != 0) why << "entries without patches; ";
  for (uint32_t e = 0; e < 465; ++e) {
    const gAffineMatrix* a = t->g_gAffineMatrix[e];
    if (e >= m) {
      if (a) why << "entry " << e << " beyond the count; ";
      continue;
    }
    if (!a) {
      why << "entry " << e << " missing; ";
      continue;
    }
    // An entry may lack a matrix, which means that no transform is held for that pair. Only a
    // matrix of the wrong shape is an error.
    if (a->tranm && !IsAffine(a->tranm)) why << "entry " << e << " matrix not 3 x 3 int32; ";
  }
  std::set<int32_t> seen;
  for (uint32_t p = 0; p < n; ++p) {
    const int32_t v = t->fg_info.regSort[p];
    // insert reports false for a repeated value, so n values in range with no repeat form a
    // permutation of 0 to n - 1. With n = 3, the order 2, 0, 2 fails at place 2.
    if (v < 0 || v >= int32_t(n) || !seen.insert(v).second) why << "regSort[" << p << "] = " << v << "; ";
  }
  const MosaicDetails& s = t->sticth_info;
  if (n > 0 && !s.stitch_im) why << "no mosaic; ";
  if (s.stitch_im) {
    const gIpImage* im = s.stitch_im;
    // The mosaic is at least as large as one patch image, 12 x 96, and at most 75 x 800, since 8 x
    // 75 = 600.
    if (im->dataType != 1 || im->cols < 12 || im->cols * 8 > 600 || im->rows < 96 || im->rows > 800 ||
        im->dataSize != im->cols * im->rows)
      why << "mosaic " << im->cols << " x " << im->rows << "; ";
  }
  if (s.is_start == 1) {
    // The range tests come first so that start_id is a valid index by the time the patch is read.
    if (s.start_id < 0 || s.start_id >= int32_t(n) || !t->g_fpTemplate[s.start_id] ||
        t->g_fpTemplate[s.start_id]->is_stitch != 1) {
      why << "start patch " << s.start_id << " not stitched; ";
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        const gTemplate* p = t->g_fpTemplate[k];
        if (!p || int32_t(k) == s.start_id || p->is_stitch == 0) continue;
        // The transform to the start is looked up in the later patch's row, so a stitched patch
        // must have a higher index than the start.
        if (int32_t(k) < s.start_id) why << "stitched patch " << k << " below the start; ";
        // A patch whose row starts at 3, with start patch 1, keeps its transform in entry 4.
        const int64_t at = int64_t(p->idx) + s.start_id;
        if (at >= m || !t->g_gAffineMatrix[at] || !t->g_gAffineMatrix[at]->tranm)
          why << "stitched patch " << k << " without a transform to the start; ";
      }
    }
  }
  if (!why.str().empty()) return ::testing::AssertionFailure() << why.str();
  return ::testing::AssertionSuccess();
}

// The heap blocks a template owns (records and data blocks).
inline size_t OwnedBlocks(const fingerTemplateDetails* t) {
  if (!t) return 0;
  // Counts the template's own record first. Each patch or entry adds one, and each image adds two,
  // its record and its data. One patch with its image, one entry without a matrix and a mosaic
  // give 1 + 3 + 1 + 2 = 7.
  size_t b = 1;
  for (uint32_t i = 0; i < t->g_fpTemplateNum; ++i)
    if (t->g_fpTemplate[i]) b += 1 + (t->g_fpTemplate[i]->bw_ims ? 2 : 0);
  for (uint32_t e = 0; e < t->g_gAffineMatrixNum; ++e)
    if (t->g_gAffineMatrix[e]) b += 1 + (t->g_gAffineMatrix[e]->tranm ? 2 : 0);
  if (t->sticth_info.stitch_im) b += 2;
  return b;
}

// A digest of everything a template holds (never its addresses): counts,
// every patch field but feat_ptr, binary images, the table's inlier counts
// and matrices, the mosaic with its record and the finger information.
inline uint64_t TemplateDigest(const fingerTemplateDetails* t) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Each call continues from the previous hash, so the order of the calls below is part of the
  // digest.
  auto mix = [&](const void* d, size_t n) { h = Fnv1a(d, n, h); };
  // Widening to 64 bits makes every field add eight bytes whatever its own type.
  auto word = [&](int64_t v) { mix(&v, sizeof v); };
  auto image = [&](const gIpImage* m) {
    // An absent image adds -1 in place of a column count, so gaining or losing an image changes
    // what is hashed.
    if (!m) return word(-1);
    word(m->cols), word(m->rows), word(m->dataType), word(m->dataSize);
    mix(m->data, size_t(m->dataSize));
  };
  word(t->g_fpTemplateNum), word(t->g_gAffineMatrixNum);
  for (uint32_t i = 0; i < t->g_fpTemplateNum; ++i) {
    // Patches and entries below the counts are read without a null test, so the template should
    // already satisfy TemplateInvariants.
    const gTemplate* p = t->g_fpTemplate[i];
    image(p->bw_ims);
    word(p->keyPointNum);
    // Only the keypoints in use are hashed, so leftovers behind keyPointNum do not affect the
    // digest.
    mix(p->keyPoint, sizeof(gCruxPoint) * size_t(p->keyPointNum));
    for (int32_t v : {p->is_stitch, p->idx, p->originImgQuality, p->originImgValidArea, p->zeroIdx,
                      p->GainQualityTotal, p->type, p->add_pixels, p->relative_id, p->replace_freq,
                      p->recognize_freq})
      word(v);
  }
  for (uint32_t e = 0; e < t->g_gAffineMatrixNum; ++e) {
    word(t->g_gAffineMatrix[e]->inlinersnum);
    image(t->g_gAffineMatrix[e]->tranm);
  }
  const MosaicDetails& st = t->sticth_info;
  image(st.stitch_im);
  word(st.start_id), word(st.xoff), word(st.yoff), word(st.is_start);
  // The whole record goes in as raw bytes, including those that TemplateInvariants does not look
  // at.
  mix(&t->fg_info, sizeof t->fg_info);
  return h;
}

// A translation by (dx, dy) pixels.
inline void Shift(gIpImage* m, int32_t dx, int32_t dy) {
  int32_t* v = reinterpret_cast<int32_t*>(m->data);
  // The first two rows carry 8 fractional bits, so 256 stands for 1 and dx = 3 is stored as 768.
  // The last row holds a plain 1.
  const int32_t id[9] = {256, 0, dx * 256, 0, 256, dy * 256, 0, 0, 1};
  memcpy(v, id, sizeof id);
}

inline Plane Translation(int32_t dx, int32_t dy) {
  Plane p(mallocMatData(3, 3, 4));
  Shift(p.get(), dx, dy);
  return p;
}

// A patch from a window of a stretched print.
inline Patch WindowPatch(const fp_test::Pgm& print, int top, int left) {
  return PatchOf(Cut(print, top, left));
}

// Result of one registration step.
struct Step {
  // Starts at -1 so that a test can tell when registration left it unwritten.
  int32_t update = -1;
  int32_t overlap = 0;
};

inline Step Register(fingerTemplateDetails* t, gTemplate* capture, int32_t thre = 80,
                     int32_t quality = 60) {
  Step s;
  // Only the first number varies between tests, the second is fixed at 90. The template is changed
  // in place, and the outcome is read from the two fields of Step.
  const int32_t q[2] = {quality, 90};
  RegisterTemplate(capture, t, q, &s.update, &s.overlap, thre);
  return s;
}

}  // namespace qtest
