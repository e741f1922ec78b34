// Test support of templates: a template object bound to a slot the way the
// public interface binds one, a scripted group matcher, feature records made
// from windows of the real prints in tests/data, and the store's invariants.
#ifndef TESTS_ALGO_MATCH_TEMPLATE_SUPPORT_H
#define TESTS_ALGO_MATCH_TEMPLATE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fp_engine_state.h"
#include "fp_extract.h"
#include "fp_feature.h"
#include "fp_image.h"
#include "fp_memory.h"
#include "fp_object.h"
#include "test_data.h"

namespace tmpl_test {

// A zeroed object in the pool, valid, bound to `slot` with the slot's
// statistics as a fresh binding leaves them (30 outcomes 2, average 50).
inline fpObject* BindTemplate(uint32_t slot) {
  fpObject* o = static_cast<fpObject*>(finger_malloc(static_cast<int>(sizeof(fpObject)), 1));
  if (o == nullptr) return nullptr;
  o->valid = 1;
  alltemps->obj_count = alltemps->obj_count + 1;
  o->slot = slot;
  alltemps->slot_used[slot - 1] = slot;
  for (int i = 0; i < FP_HISTORY_LEN; ++i) alltemps->history[(slot - 1) * FP_HISTORY_LEN + i] = 2;
  alltemps->score_avg[slot - 1] = 50;
  init_fpObject(o);
  return o;
}

inline void FreeTemplate(fpObject* o) {
  if (o == nullptr) return;
  o->methods.destroy(o);
  if (o->slot >= 1 && o->slot <= 15) alltemps->slot_used[o->slot - 1] = 0;
  alltemps->obj_count = alltemps->obj_count - 1;
  finger_free(o);
}

// The scripted group matcher: the answer for group g is script[g] (no match
// for groups the script does not name). Calls are counted.
struct ScriptedAnswer {
  int result = 0;
  float score = 0.0f;
  int32_t member = -1;
  float transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};
inline std::vector<ScriptedAnswer>& Script() {
  static std::vector<ScriptedAnswer> script;
  return script;
}
inline int& ScriptCalls() {
  static int calls = 0;
  return calls;
}
inline int ScriptedMatcher(const fpStoredFeature*, fpObject*, int32_t g, const fpImage*, int32_t,
                           int32_t* member, float* score, float* transform, int32_t,
                           const int32_t*, const fpImage*, int32_t) {
  ++ScriptCalls();
  if (g < 0 || static_cast<size_t>(g) >= Script().size()) return 0;
  const ScriptedAnswer& a = Script()[static_cast<size_t>(g)];
  if (a.result == 0) return 0;
  *member = a.member;
  *score = a.score;
  std::memcpy(transform, a.transform, sizeof a.transform);
  return a.result;
}
inline ScriptedAnswer Answer(int result, float score, int32_t member, float dx = 0, float dy = 0) {
  ScriptedAnswer a;
  a.result = result;
  a.score = score;
  a.member = member;
  a.transform[2] = dx;
  a.transform[5] = dy;
  return a;
}

// A synthetic capture: raw and binarised images of rows x cols filled with
// `tag`, and `tag` as kpt_count, so that a test can tell which capture a
// stored image or feature came from.
inline fpFeature* TaggedFeature(int rows, int cols, uint8_t tag, uint32_t valid_area = 0) {
  fpFeature* f = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
  f->raw_image = createImage(rows, cols, 1, 8);
  f->bin_image = createImage(rows, cols, 1, 8);
  std::memset(f->raw_image->data, tag, static_cast<size_t>(rows) * cols);
  std::memset(f->bin_image->data, tag, static_cast<size_t>(rows) * cols);
  f->kpt_count = tag;
  f->kpts[0].x = tag;
  f->valid_area = valid_area;
  return f;
}

inline void FreeFeature(fpFeature* f) {
  if (f == nullptr) return;
  _delFeature(f);
  finger_free(f);
}

// A rows x cols window of a fixture as the sensor pipeline hands it over:
// ridges bright (the prints have dark ridges on white).
inline std::vector<uint8_t> SensorWindow(const std::string& print, int top, int left, int rows,
                                         int cols) {
  std::vector<uint8_t> w = fp_test::load_window(print, top, left, rows, cols);
  for (auto& p : w) p = static_cast<uint8_t>(255 - p);
  return w;
}

// The feature record of a window, extracted as a capture is (the image
// pipeline fills valid_area the same way).
inline fpFeature* WindowFeature(const std::string& print, int top, int left, int rows = 96,
                                int cols = 96) {
  const std::vector<uint8_t> w = SensorWindow(print, top, left, rows, cols);
  if (w.empty()) return nullptr;
  fpImage* image = createImage(rows, cols, 1, 8);
  std::memcpy(image->data, w.data(), w.size());
  fpFeature* f = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
  const int area = _getFeature(image, f);
  releaseImage(&image);
  EXPECT_GT(area, 0) << print << " window at " << top << "," << left;
  // The front end keeps the foreground count as the record's valid area.
  f->valid_area = area > 0 ? static_cast<uint32_t>(area) : 0;
  return f;
}

// The store's invariants: every image record of the store's size with its own
// block; groups hold each sub-template exactly once (empty groups allowed),
// members below count; edge ends below count and distinct.
inline void ExpectStoreInvariants(const fpObject* o) {
  const fpTemplateStore* s = o->store;
  ASSERT_NE(s, nullptr);
  if (s->images == nullptr) {
    EXPECT_EQ(s->count, 0);
    return;
  }
  ASSERT_GE(s->count, 0);
  ASSERT_LE(s->count, o->capacity);
  for (int i = 0; i <= o->capacity; ++i) {
    const fpImage& im = s->images[i];
    EXPECT_EQ(im.height, s->rows) << "image " << i;
    EXPECT_EQ(im.width, s->cols) << "image " << i;
    EXPECT_NE(im.data.get(), nullptr) << "image " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(s->images[j].data.get(), im.data.get());
  }
  std::vector<int> seen(static_cast<size_t>(s->count), 0);
  for (uint32_t g = 0; g < vector_size(s->groups); ++g) {
    const fpTempGroup* group = static_cast<const fpTempGroup*>(vector_at(s->groups, static_cast<int>(g)));
    for (int k = 0; k < group->count; ++k) {
      const int m = group->members[k];
      ASSERT_LT(m, s->count) << "group " << g;
      ++seen[static_cast<size_t>(m)];
    }
  }
  for (int i = 0; i < s->count; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "sub-template " << i;
  for (uint32_t e = 0; e < vector_size(s->edges); ++e) {
    const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(s->edges, static_cast<int>(e)));
    EXPECT_LT(edge->from, s->count) << "edge " << e;
    EXPECT_LT(edge->to, s->count) << "edge " << e;
    EXPECT_NE(edge->from, edge->to) << "edge " << e;
  }
}

// Takes pool blocks until about `leave` bytes stay free (the free space may
// be split into several blocks); Release gives them back.
struct PoolSqueeze {
  std::vector<void*> blocks;
  explicit PoolSqueeze(int leave) {
    for (int round = 0; round < 64; ++round) {
      int all = 0, free_bytes = 0, used = 0;
      getMemoryUsageStaus(&all, &free_bytes, &used);
      int want = free_bytes - leave - kMemBlockHeaderSize;
      if (want < 4) break;
      // The largest block up to `want` the pool can give.
      int lo = 0, hi = want;
      while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        void* p = finger_malloc(mid, 0);
        if (p != nullptr) {
          finger_free(p);
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      if (lo < 4) break;
      blocks.push_back(finger_malloc(lo, 0));
    }
  }
  void Release() {
    for (void* p : blocks) finger_free(p);
    blocks.clear();
  }
  ~PoolSqueeze() { Release(); }
};

// Members of group g, in order.
inline std::vector<int> Members(const fpObject* o, uint32_t g) {
  std::vector<int> out;
  const fpTempGroup* group = static_cast<const fpTempGroup*>(vector_at(o->store->groups, static_cast<int>(g)));
  if (group == nullptr) return out;
  for (int k = 0; k < group->count; ++k) out.push_back(group->members[k]);
  return out;
}

inline std::vector<std::pair<int, int>> Edges(const fpObject* o) {
  std::vector<std::pair<int, int>> out;
  for (uint32_t e = 0; e < vector_size(o->store->edges); ++e) {
    const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(o->store->edges, static_cast<int>(e)));
    out.emplace_back(edge->from, edge->to);
  }
  return out;
}

}  // namespace tmpl_test

#endif  // TESTS_ALGO_MATCH_TEMPLATE_SUPPORT_H
