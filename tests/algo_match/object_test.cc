// Template object, template store and the size tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fp_engine_state.h"
#include "fp_object.h"
#include "pool_fixture.h"

namespace {

using K = fpPairMatcherKind;

// One expected outcome of a size lookup. The thresholds are compared with exact equality, so they
// must be written as the same float literals the tables hold. The matcher is a kind rather than a
// function pointer, and each table test compares it with the looked-up row itself, because
// expectParams does not.
struct Row {
  int rows, cols, size_class, capacity;
  float match_thresh, next_match_thresh;
  int quan_num;
  K matcher;
};

// The enrolment-time rows, as the engine's documentation lists them.
const Row kEnrolRows[] = {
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
    // Any other size takes the default row.
    {96, 96, 2, 25, 0.35f, 0.2f, 1, K::feature_match},
    {78, 72, 2, 25, 0.35f, 0.2f, 1, K::feature_match},
    {60, 40, 2, 25, 0.35f, 0.2f, 1, K::feature_match},
};

// The load-time rows.
const Row kLoadRows[] = {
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

// Builds objects and features straight from the pool, so a test can check ownership by reading
// usedBytes() before and after. Whatever was allocated after the first reading has to be freed
// before the second one, or the comparison fails for a reason unrelated to the code under test.
class TemplateObject : public PoolTest {
 protected:
  // A zeroed object with valid 1, as the public constructor makes it.
  fpObject* newObject() {
    fpObject* o = static_cast<fpObject*>(finger_malloc(sizeof(fpObject), 1));
    o->valid = 1;
    return o;
  }

  // A feature of rows x cols with a patterned input image and n keypoints.
  fpFeature* newFeature(int rows, int cols, int n) {
    fpFeature* f = static_cast<fpFeature*>(finger_malloc(sizeof(fpFeature), 1));
    f->raw_image = createImage(rows, cols, 1, 8);
    unsigned char* px = f->raw_image->data;
    // 7 and 256 share no factor, so any 256 consecutive pixels all differ: pixel 0 is 3, pixel 36
    // is 255 and pixel 37 wraps to 6. A shifted or partial copy therefore shows up in a byte
    // comparison.
    for (int i = 0; i < rows * cols; ++i) px[i] = static_cast<unsigned char>(i * 7 + 3);
    // Fills every keypoint slot, not just the first n, because the enrolment test compares the
    // whole array. A copy that stopped at kpt_count would leave differences behind it.
    for (int k = 0; k < FP_MAX_KEYPOINTS; ++k) {
      f->kpts[k].x = static_cast<uint8_t>(k);
      // Starting at 1 keeps the first record distinguishable from zeroed memory.
      f->kpts[k].code[0] = static_cast<uint8_t>(k + 1);
      f->kpts[k].patch_code[7] = static_cast<uint8_t>(255 - k);
    }
    f->kpt_count = static_cast<uint16_t>(n);
    return f;
  }

  // Releases the feature's images first and then the record that points to them. A test that
  // attached a blob frees and clears it before calling this.
  void freeFeature(fpFeature* f) {
    _delFeature(f);
    finger_free(f);
  }

  // The store of `o` sized for r: images, feature records, groups, edges.
  void expectSized(const fpObject* o, const Row& r) {
    const fpTemplateStore* s = o->store;
    // A failed ASSERT returns from this helper only; the calling test carries on and may still
    // dereference the store.
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->images.get(), nullptr);
    ASSERT_NE(s->features.get(), nullptr);
    // The bound is inclusive because a store holds capacity + 1 images: the entry at index
    // capacity is a scratch slot beyond the real sub-templates. A capacity of 25 thus means 26
    // images.
    for (int i = 0; i <= r.capacity; ++i) {
      const fpImage& img = s->images[i];
      EXPECT_EQ(img.height, r.rows);
      EXPECT_EQ(img.width, r.cols);
      EXPECT_EQ(img.channels, 1u);
      EXPECT_EQ(img.depth, 8u);
      ASSERT_NE(img.data.get(), nullptr);
    }
    EXPECT_EQ(vector_capacity(s->groups), static_cast<uint32_t>(r.capacity));
    // Room for one edge per unordered pair of sub-templates, n(n - 1) / 2: 300 for a capacity of
    // 25, 595 for 35 and 1225 for 50.
    EXPECT_EQ(vector_capacity(s->edges), static_cast<uint32_t>(r.capacity * (r.capacity - 1) / 2));
    EXPECT_EQ(vector_size(s->edges), 0u);
    EXPECT_EQ(s->groups->elem_size, sizeof(fpTempGroup));
    EXPECT_EQ(s->edges->elem_size, sizeof(fpTempEdge));
  }

  // The last check reads a global rather than the object, so this must run before another object
  // is sized, or it would see that object's value.
  void expectParams(const fpObject* o, const Row& r) {
    EXPECT_EQ(o->size_class, r.size_class);
    EXPECT_EQ(o->capacity, r.capacity);
    EXPECT_EQ(o->match_thresh, r.match_thresh);
    EXPECT_EQ(o->next_match_thresh, r.next_match_thresh);
    EXPECT_EQ(g_quan_num, r.quan_num);
  }
};

TEST_F(TemplateObject, EnrolmentTableSizesTheStoreAndTakesTheFirstSubTemplate) {
  for (const Row& r : kEnrolRows) {
    SCOPED_TRACE(testing::Message() << r.rows << "x" << r.cols);
    const fpSizeParams* p = findEnrolSizeParams(r.rows, r.cols);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pair_matcher, r.matcher);

    fpObject* o = newObject();
    fpFeature* f = newFeature(r.rows, r.cols, 17);
    // Taken after the object and feature exist but before init_fpObject, so the balance covers
    // exactly what init and sizing allocate. That is why both are freed only after the final
    // comparison.
    const int before = usedBytes();
    init_fpObject(o);
    g_quan_num = 3 - r.quan_num;  // the other value, so the table must set it
    ASSERT_EQ(setAlgorithmParam(o, f, r.rows, r.cols), 1);
    expectParams(o, r);
    expectSized(o, r);

    const fpTemplateStore* s = o->store;
    EXPECT_EQ(s->count, 1);
    EXPECT_EQ(s->rows, r.rows);
    EXPECT_EQ(s->cols, r.cols);
    const size_t npx = static_cast<size_t>(r.rows * r.cols);
    // The enrolled picture must land in entry 0 while the scratch image at index capacity stays
    // all zero, which together catch a copy written to the wrong slot.
    EXPECT_EQ(std::memcmp(s->images[0].data, f->raw_image->data, npx), 0);
    std::vector<unsigned char> zeros(npx, 0);
    EXPECT_EQ(std::memcmp(s->images[r.capacity].data, zeros.data(), npx), 0);
    EXPECT_EQ(s->features[0].kpt_count, 17);
    EXPECT_EQ(std::memcmp(s->features[0].kpts, f->kpts, sizeof(f->kpts)), 0);
    EXPECT_EQ(s->features[1].kpt_count, 0);
    ASSERT_EQ(vector_size(s->groups), 1u);
    const fpTempGroup* g = static_cast<const fpTempGroup*>(vector_at(s->groups, 0));
    // The first sub-template starts its own group, whose only member is store index 0.
    EXPECT_EQ(g->count, 1);
    EXPECT_EQ(g->members[0], 0);

    EXPECT_EQ(_tempDestroy(o), 1);
    EXPECT_EQ(o->store.get(), nullptr);
    EXPECT_EQ(usedBytes(), before) << "destroy gives back every block";
    freeFeature(f);
    finger_free(o);
  }
}

// Unlike enrolment, sizing for a load is given no feature, so count and groups must stay empty for
// the loader to fill, although the arrays already have their full size.
TEST_F(TemplateObject, LoadTableSizesTheStoreAndLeavesTheContents) {
  for (const Row& r : kLoadRows) {
    SCOPED_TRACE(testing::Message() << r.rows << "x" << r.cols);
    const fpSizeParams* p = findLoadSizeParams(r.rows, r.cols);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pair_matcher, r.matcher);

    fpObject* o = newObject();
    const int before = usedBytes();
    init_fpObject(o);
    // Gives 2 when the row expects 1 and 1 when it expects 2, so a value left over from the
    // previous row cannot pass.
    g_quan_num = 3 - r.quan_num;
    ASSERT_EQ(initTemplateParam(o, r.rows, r.cols), 1);
    expectParams(o, r);
    expectSized(o, r);
    EXPECT_EQ(o->store->count, 0);
    EXPECT_EQ(vector_size(o->store->groups), 0u);
    _tempDestroy(o);
    EXPECT_EQ(usedBytes(), before);
    finger_free(o);
  }
}

TEST_F(TemplateObject, EnrolmentAndLoadTablesDifferWhereListed) {
  // 96 x 96: 0.35 while enrolled, 0.25 once loaded; 64 x 64: 25 then 50.
  EXPECT_EQ(findEnrolSizeParams(96, 96)->match_thresh, 0.35f);
  EXPECT_EQ(findLoadSizeParams(96, 96)->match_thresh, 0.25f);
  EXPECT_EQ(findEnrolSizeParams(64, 64)->capacity, 25);
  EXPECT_EQ(findLoadSizeParams(64, 64)->capacity, 50);
  EXPECT_EQ(findEnrolSizeParams(84, 78)->pair_matcher, K::feature_match_smallarea_52x56);
  EXPECT_EQ(findLoadSizeParams(84, 78)->pair_matcher, K::feature_match_smallarea_80x80);
  EXPECT_EQ(findEnrolSizeParams(112, 104)->quan_num, 1);
  EXPECT_EQ(findLoadSizeParams(112, 104)->quan_num, 2);
  // Sizes are rows x cols: the transposed size is not listed.
  EXPECT_EQ(findLoadSizeParams(52, 56), nullptr);
  // The enrolment lookup falls back to its default row instead of returning null. The capacity
  // tells them apart: 56 x 52 has 50, while the transposed size gets the default 25.
  EXPECT_EQ(findEnrolSizeParams(52, 56)->capacity, 25);
}

// A stored template of a size the load table does not list still gets the
// enrolment table's parameters (here its default row), matchers included.
TEST_F(TemplateObject, LoadOfUnlistedSizeTakesEnrolmentValues) {
  fpObject* o = newObject();
  init_fpObject(o);
  // Deliberately wrong starting values, all different from the expected row, so the test fails if
  // the fallback leaves one of them in place.
  o->capacity = 50;
  o->match_thresh = 0.9f;
  g_quan_num = 2;
  ASSERT_EQ(initTemplateParam(o, 90, 90), 1);
  const Row expected{90, 90, 2, 25, 0.35f, 0.2f, 1, K::feature_match};
  expectParams(o, expected);
  expectSized(o, expected);
  EXPECT_EQ(o->group_matcher.get(), groupMatcher());
  EXPECT_EQ(o->pair_matcher.get(), pairMatcherOf(K::feature_match));
  _tempDestroy(o);
}

// Serves as a recognisable address to compare against. Its signature has to stay identical to the
// pair matcher type, or the assignment to pair_matcher no longer compiles.
int sentinelPairMatcher(const fpStoredFeature*, const fpStoredFeature*, const fpObject*,
                        const fpImage*, int32_t, int32_t*, float*, int32_t, float*,
                        const fpImage*, void*, uint32_t*, int32_t) {
  return 7;
}

TEST_F(TemplateObject, InitGivesDefaultsMethodsAndAnEmptyStore) {
  fpObject* o = newObject();
  // Set before init_fpObject, as is the slot, to show that init preserves these two fields while
  // it resets the limits and the capacity.
  o->pair_matcher = sentinelPairMatcher;
  o->slot = 4;
  init_fpObject(o);
  EXPECT_EQ(o->size_class, 2);
  EXPECT_EQ(o->capacity, 25);
  EXPECT_EQ(o->match_thresh, 0.35f);
  EXPECT_EQ(o->next_match_thresh, 0.2f);
  EXPECT_EQ(o->slot, 4u);
  EXPECT_EQ(o->pair_matcher.get(), &sentinelPairMatcher) << "matchers are left alone";
  EXPECT_EQ(o->stitch_image.get(), nullptr);

  const fpTemplateStore* s = o->store;
  // Init creates only the store header. The arrays stay null until setAlgorithmParam or
  // initTemplateParam knows the image size.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->count, 0);
  EXPECT_EQ(s->images.get(), nullptr);
  EXPECT_EQ(s->features.get(), nullptr);
  EXPECT_EQ(s->groups.get(), nullptr);
  EXPECT_EQ(s->edges.get(), nullptr);

  const fpMethods& m = o->methods;
  EXPECT_EQ(m.release.get(), &_delFeature);
  EXPECT_EQ(m.save.get(), &_tempSave);
  EXPECT_EQ(m.load.get(), &_tempLoad);
  EXPECT_EQ(m.init.get(), &_tempInit);
  EXPECT_EQ(m.destroy.get(), &_tempDestroy);
  EXPECT_EQ(m.slot4.get(), nullptr);
  EXPECT_EQ(m.slot9.get(), nullptr);
  int x = 0;
  // Save and load hand back the pointer they were given.
  EXPECT_EQ(m.save(&x), &x);
  EXPECT_EQ(m.load(&x), &x);

  // An object that never enrolled or loaded: destroy frees only the store.
  const int with_store = usedBytes();
  EXPECT_EQ(m.destroy(o), 1);
  EXPECT_LT(usedBytes(), with_store);
  EXPECT_EQ(o->store.get(), nullptr);
  EXPECT_EQ(_tempDestroy(o), 1) << "a second destroy finds nothing to free";
}

// Here the init method runs on a fresh object without init_fpObject. It creates both vectors at
// once with room for 32 elements, and destroy must cope with a store that has vectors but was
// never sized.
TEST_F(TemplateObject, InitMethodMakesStoreWithSmallArrays) {
  fpObject* o = newObject();
  const int before = usedBytes();
  EXPECT_EQ(_tempInit(o), 1);
  ASSERT_NE(o->store.get(), nullptr);
  EXPECT_EQ(o->store->count, 0);
  EXPECT_EQ(vector_capacity(o->store->groups), 32u);
  EXPECT_EQ(vector_capacity(o->store->edges), 32u);
  EXPECT_EQ(o->methods.destroy.get(), &_tempDestroy);
  EXPECT_EQ(o->methods.release.get(), nullptr) << "the init method leaves slots 1 and 2";
  _tempDestroy(o);
  EXPECT_EQ(usedBytes(), before);
}

// Everything an object can own goes back to the pool with it: the sized
// store, extra byte blocks of the feature records and of the store (also when
// two records share one) and the stitched image.
TEST_F(TemplateObject, FilledObjectIsDestroyedWithoutLeaking) {
  // Taken before the object and the feature are made, so the final comparison covers them too,
  // along with every block they come to own.
  const int before = usedBytes();
  fpObject* o = newObject();
  fpFeature* f = newFeature(80, 80, 40);
  f->blob_len = 12;
  f->blob = static_cast<uint8_t*>(finger_malloc(12, 1));
  std::memset(f->blob, 0xAB, 12);
  init_fpObject(o);
  ASSERT_EQ(setAlgorithmParam(o, f, 80, 80), 1);

  fpTemplateStore* s = o->store;
  ASSERT_NE(s->features[0].blob.get(), nullptr);
  EXPECT_NE(s->features[0].blob.get(), f->blob.get()) << "the stored feature owns a copy";
  EXPECT_EQ(s->features[0].blob_len, 12u);
  // The last of the 12 bytes is checked, so a blob copied short would be noticed.
  EXPECT_EQ(s->features[0].blob[11], 0xAB);

  uint8_t* shared = static_cast<uint8_t*>(finger_malloc(20, 1));
  s->features[3].blob = shared;
  s->features[3].blob_len = 20;
  // Two records now hold the same pointer, so destroy has to free the block once and not again
  // when it reaches the second record.
  s->features[o->capacity].blob = shared;  // the scratch entry copied from 3
  s->features[o->capacity].blob_len = 20;
  s->blob = static_cast<uint8_t*>(finger_malloc(8, 1));
  s->blob_len = 8;
  o->stitch_image = createImage(100, 100, 1, 8);

  _tempDestroy(o);
  EXPECT_EQ(o->stitch_image.get(), nullptr);
  finger_free(o);
  // The store freed its own copy, so the original is still allocated. It is released by hand and
  // cleared before freeFeature runs, leaving no dangling pointer in the record.
  finger_free(f->blob);
  f->blob = nullptr;
  freeFeature(f);
  EXPECT_EQ(usedBytes(), before);
}

TEST_F(TemplateObject, StoreThatDoesNotFitFailsCleanly) {
  // 112 x 112 templates take more than 600 KiB each: ten do not fit in the
  // pool beside the engine's blocks.
  fpFeature* f = newFeature(112, 112, 30);
  // Keeps every sized object alive so the pool really fills up; destroying each one inside the
  // loop would let all ten fit.
  std::vector<fpObject*> made;
  const int start = usedBytes();
  int failed_at = -1;
  for (int i = 0; i < 10; ++i) {
    fpObject* o = newObject();
    init_fpObject(o);
    // Read after init_fpObject because the store header outlives a failed sizing; only the arrays
    // have to be given back.
    const int before = usedBytes();
    if (setAlgorithmParam(o, f, 112, 112) != 1) {
      failed_at = i;
      EXPECT_EQ(usedBytes(), before) << "nothing of the failed store stays allocated";
      // The header must be left as init made it, with null arrays and a zero count, so that a
      // later destroy or another sizing attempt can work on it.
      const fpTemplateStore* s = o->store;
      EXPECT_EQ(s->images.get(), nullptr);
      EXPECT_EQ(s->features.get(), nullptr);
      EXPECT_EQ(s->groups.get(), nullptr);
      EXPECT_EQ(s->edges.get(), nullptr);
      EXPECT_EQ(s->count, 0);
      // The failed object joins the list as well, since its header and the object itself still
      // have to be freed.
      made.push_back(o);
      break;
    }
    made.push_back(o);
  }
  // Rules out two cases at once: -1 means all ten fitted and nothing was tested, and 0 means not
  // even the first one fitted.
  ASSERT_GT(failed_at, 0);
  for (fpObject* o : made) {
    _tempDestroy(o);
    finger_free(o);
  }
  EXPECT_EQ(usedBytes(), start);
  freeFeature(f);
}

TEST_F(TemplateObject, FailureAfterTheImagesFreesThem) {
  // Leave room for the images of a 64 x 64 load (51 of them) but not for the
  // feature records.
  fpObject* o = newObject();
  init_fpObject(o);
  int all = 0, free_bytes = 0, used = 0;
  getMemoryUsageStaus(&all, &free_bytes, &used);
  // One block for the array of 51 image headers plus 51 pixel blocks, with 28 bytes added per
  // block. The pixel part is 51 x (28 + 4096) = 210324 bytes.
  const int images = 28 + 51 * static_cast<int>(sizeof(fpImage)) + 51 * (28 + 64 * 64);
  // Takes all free memory except the image total, two further amounts of 28 bytes and 2000 spare
  // bytes. The images then fit, but the feature records allocated after them do not.
  void* filler = finger_malloc(free_bytes - 28 - 28 - images - 2000, 0);
  ASSERT_NE(filler, nullptr);
  const int before = usedBytes();
  // Restarts the peak after the filler is in place, so the reading below reflects the sizing call
  // and not earlier use of the pool.
  resetMemoryPeakUsage();
  EXPECT_EQ(initTemplateParam(o, 64, 64), -1);
  // Without this check, a failure on the very first allocation would also pass, and the freeing of
  // the images would go untested.
  EXPECT_GE(getMemoryPeakUsage(), before + images) << "the images were allocated";
  EXPECT_EQ(usedBytes(), before);
  EXPECT_EQ(o->store->images.get(), nullptr);
  // The failed call left the object reusable, so once the filler is gone it can be sized again
  // without a new init_fpObject.
  finger_free(filler);
  // With room again the same object sizes normally.
  EXPECT_EQ(initTemplateParam(o, 64, 64), 1);
  _tempDestroy(o);
}

TEST_F(TemplateObject, ReleaseForgetsKeypointsAndImages) {
  fpFeature* f = newFeature(48, 48, 9);
  f->bin_image = createImage(48, 48, 1, 8);
  // Counts both images, the raw one from newFeature and the binary one added here, so the later
  // drop shows that memory was released and not just that pointers were cleared.
  const int with_images = usedBytes();
  _delFeature(f);
  EXPECT_EQ(f->kpt_count, 0);
  EXPECT_EQ(f->bin_image.get(), nullptr);
  EXPECT_EQ(f->raw_image.get(), nullptr);
  EXPECT_LT(usedBytes(), with_images);
  _delFeature(f);  // nothing left to release
  EXPECT_EQ(f->kpt_count, 0);
  // Only the record is left to free, because _delFeature releases what the feature holds but not
  // the feature itself.
  finger_free(f);
}

}  // namespace
