// Stitched finger image.
#include "fp_stitch.h"

#include <cstring>

#include "fp_affine.h"
#include "fp_enrol.h"
#include "fp_graph.h"
#include "fp_memory.h"

// Allocates all five work blocks before choosing a group, so each later exit can release them
// through the one done lambda. The mosaic starts as a copy of the anchor's image and each further
// member is warped onto it in turn. The new image is attached only once it is complete, so an
// early return leaves the previous stitch in place.
void _returnStitch_im(fpObject* object) {
  if (object == nullptr || object->store == nullptr) return;
  fpTemplateStore* store = object->store;
  if (store->count < 1 || store->images == nullptr || store->groups == nullptr) return;
  const int32_t rows = store->rows;
  const int32_t cols = store->cols;
  const int32_t capacity = object->capacity;
  if (rows < 1 || cols < 1 || capacity < 1) return;
  // Both matrices have capacity + 1 rows and columns of 4-byte cells: a capacity of 20 gives 21 *
  // 21 * 4 = 1764 bytes each.
  const int32_t nside = capacity + 1;
  const size_t A = static_cast<size_t>(rows) * cols;

  int32_t* P = static_cast<int32_t*>(finger_malloc(nside * nside * 4, 1));
  int32_t* D = static_cast<int32_t*>(finger_malloc(nside * nside * 4, 1));
  uint8_t* scratch = static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(A), 0));
  fpVector* path = _create_vector(sizeof(int32_t));
  uint8_t* mosaic = static_cast<uint8_t*>(finger_malloc(static_cast<int32_t>(A), 0));
  // Captures by reference, because affinewarp2 receives the address of mosaic and may change it;
  // the pointer freed is the one held at the time of the call.
  auto done = [&]() {
    finger_free(P);
    finger_free(D);
    finger_free(scratch);
    vector_destroy(path);
    finger_free(mosaic);
  };
  if (P == nullptr || D == nullptr || scratch == nullptr || path == nullptr || mosaic == nullptr) {
    done();
    return;
  }

  const fpTempGroup* largest = nullptr;
  const uint32_t ngroups = vector_size(store->groups);
  for (uint32_t g = 0; g < ngroups; ++g) {
    const fpTempGroup* group = static_cast<const fpTempGroup*>(vector_at(store->groups, static_cast<int>(g)));
    if (largest == nullptr || group->count > largest->count) largest = group;
  }
  if (largest == nullptr || largest->count == 0) {
    done();
    return;
  }
  fpTempGroup group;
  std::memcpy(&group, largest, sizeof group);
  createUndirectGraph(store->edges, P, D, capacity);

  const int32_t anchor = group.members[0];
  if (anchor >= store->count || store->images[anchor].data == nullptr) {
    done();
    return;
  }
  std::memcpy(mosaic, store->images[anchor].data, A);
  int32_t mrows = rows;
  int32_t mcols = cols;
  int32_t xoff = 0;
  int32_t yoff = 0;
  for (int k = 1; k < group.count; ++k) {
    const int32_t m = group.members[k];
    if (m >= store->count || store->images[m].data == nullptr) continue;
    float T[9];
    if (!chainBetweenMembers(m, anchor, P, capacity, store->edges, path, T)) continue;
    // The warp works on a copy, so the stored image stays as enrolled.
    std::memcpy(scratch, store->images[m].data, A);
    affinewarp2(scratch, rows, cols, &mosaic, &mrows, &mcols, T, 9, &xoff, &yoff);
  }

  // Rounds up to a multiple of 4: 101 columns become 104, and 100 stay 100.
  const int32_t padded = (mcols + 3) / 4 * 4;
  fpImage* image = createImage(mrows, padded, 1, 8);
  if (image == nullptr || image->data == nullptr) {
    releaseImage(&image);
    done();
    return;
  }
  for (int32_t r = 0; r < mrows; ++r) {
    std::memcpy(image->data + static_cast<size_t>(r) * padded,
                mosaic + static_cast<size_t>(r) * mcols, static_cast<size_t>(mcols));
  }
  fpImage* old = object->stitch_image;
  releaseImage(&old);
  object->stitch_image = image;
  done();
}
