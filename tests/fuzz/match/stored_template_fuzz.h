// Shared part of the stored-template fuzz targets: a fresh pool per input,
// an object bound to slot 1 per loader, and what must hold after a load: a
// loaded blob leaves a consistent store that identifies a probe and encodes
// again; a refused one leaves the store empty and the pool's use as it was.
#ifndef TESTS_FUZZ_MATCH_STORED_TEMPLATE_FUZZ_H
#define TESTS_FUZZ_MATCH_STORED_TEMPLATE_FUZZ_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fp_engine_state.h"
#include "fp_identify.h"
#include "fp_memory.h"
#include "fp_object.h"
#include "fp_template_io.h"

namespace stored_template_fuzz {

constexpr int kPoolSize = 0x600000;

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline fpObject* bind(uint32_t slot) {
  fpObject* o = static_cast<fpObject*>(finger_malloc(static_cast<int>(sizeof(fpObject)), 1));
  check(o != nullptr);
  o->valid = 1;
  o->slot = slot;
  alltemps->slot_used[slot - 1] = slot;
  for (int i = 0; i < FP_HISTORY_LEN; ++i) alltemps->history[(slot - 1) * FP_HISTORY_LEN + i] = 2;
  alltemps->score_avg[slot - 1] = 50;
  init_fpObject(o);
  return o;
}

inline int used() {
  int all = 0, free_bytes = 0, in_use = 0;
  getMemoryUsageStaus(&all, &free_bytes, &in_use);
  return in_use;
}

// The store's invariants after a load.
inline void checkStore(const fpObject* o) {
  const fpTemplateStore* s = o->store;
  check(s->count >= 1 && s->count <= o->capacity);
  check(s->images != nullptr && s->features != nullptr);
  for (int i = 0; i <= o->capacity; ++i) {
    check(s->images[i].height == s->rows && s->images[i].width == s->cols);
    check(s->images[i].data != nullptr);
  }
  int seen[FP_GROUP_MAX_MEMBERS] = {};
  for (uint32_t g = 0; g < vector_size(s->groups); ++g) {
    const fpTempGroup* group = static_cast<const fpTempGroup*>(vector_at(s->groups, static_cast<int>(g)));
    for (int k = 0; k < group->count; ++k) {
      check(group->members[k] < s->count);
      check(++seen[group->members[k]] == 1);
    }
  }
  for (uint32_t e = 0; e < vector_size(s->edges); ++e) {
    const fpTempEdge* edge = static_cast<const fpTempEdge*>(vector_at(s->edges, static_cast<int>(e)));
    check(edge->from < s->count && edge->to < s->count && edge->from != edge->to);
  }
  for (int i = 0; i < s->count; ++i) check(s->features[i].kpt_count <= FP_MAX_KEYPOINTS);
}

// A fixed probe of the store's size: a striped image and a few keypoints.
inline void identifyAndEncode(fpObject* o) {
  const int rows = o->store->rows, cols = o->store->cols;
  fpFeature* probe = static_cast<fpFeature*>(finger_malloc(static_cast<int>(sizeof(fpFeature)), 1));
  check(probe != nullptr);
  probe->raw_image = createImage(rows, cols, 1, 8);
  probe->bin_image = createImage(rows, cols, 1, 8);
  check(probe->raw_image != nullptr && probe->bin_image != nullptr);
  for (int i = 0; i < rows * cols; ++i) {
    probe->raw_image->data[i] = static_cast<uint8_t>(i * 13);
    probe->bin_image->data[i] = (i / 3) % 2 ? 255 : 0;
  }
  probe->kpt_count = 12;
  for (int k = 0; k < 12; ++k) {
    probe->kpts[k].x = static_cast<uint8_t>((k * 7) % cols);
    probe->kpts[k].y = static_cast<uint8_t>((k * 11) % rows);
    probe->kpts[k].code[k] = 0xA5;
    probe->kpts[k].ridge = k & 1;
  }
  probe->valid_area = static_cast<uint32_t>(rows * cols);
  int32_t update = -1;
  const int score = o->methods.identify(o, probe, &update);
  check(score >= 0 && score <= 100);
  check(update >= 0 && update <= 2);
  _delFeature(probe);
  finger_free(probe);
  checkStore(o);

  uint32_t body = 0;
  check(getTemplateSize(&body, o->store) == 1);
  std::vector<uint8_t> out(body + FP_TEMPLATE_FRAME_BYTES);
  check(encodeTemplateBlob(out.data(), static_cast<int32_t>(out.size()), o) == 1);
}

inline void checkEmpty(const fpObject* o, int before) {
  const fpTemplateStore* s = o->store;
  check(s->images == nullptr && s->features == nullptr && s->groups == nullptr &&
        s->edges == nullptr && s->blob == nullptr);
  check(s->count == 0 && s->rows == 0 && s->cols == 0 && s->blob_len == 0);
  check(used() == before);
}

// One loader on a fresh object.
template <class Load>
inline void run(Load load) {
  fpObject* o = bind(1);
  const int before = used();
  const int r = load(o);
  check(r == 1 || r == -1);
  if (r == 1) {
    checkStore(o);
    identifyAndEncode(o);
  } else {
    checkEmpty(o, before);
  }
  o->methods.destroy(o);
  finger_free(o);
}

inline std::vector<uint32_t>& region() {
  static std::vector<uint32_t> r(kPoolSize / 4);
  return r;
}

// A fresh pool and engine state for one input, and their end.
inline void begin() {
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
  check(finger_meminit(region().data(), kPoolSize) == 0);
}
inline void end() {
  finger_memdestroy();
  fp_memory_reset();
  engine_state_reset();
}

}  // namespace stored_template_fuzz

#endif  // TESTS_FUZZ_MATCH_STORED_TEMPLATE_FUZZ_H
