/*
 * Exercises the image record and the growable array on top of a small memory pool, with ordinary
 * use, null arguments, impossible sizes and a pool too full to grow. Apart from the layout check,
 * the tests share a fixture that resets the pool globals and hands over its own region, so records
 * and data come from there. Many tests compare the pool's used bytes with an earlier figure or
 * with zero, which shows that a release or a failed creation leaves nothing allocated.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/fp_image.h"
#include "base/fp_memory.h"
#include "base/fp_vector.h"

namespace {

// A 64 KiB pool, set up fresh for every test.
class InPool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset has to come first: MemInit refuses a region while a pool is already set up.
    fp_memory_reset();
    ASSERT_EQ(MemInit(region_.data(), static_cast<int>(region_.size() * 4)), 0);
  }
  void TearDown() override { fp_memory_reset(); }
  // The figure counts block headers too, 28 bytes for each block in use.
  static int Used() {
    int all, fr, used;
    getMemoryUsageStaus(&all, &fr, &used);
    return used;
  }
  std::vector<uint32_t> region_ = std::vector<uint32_t>(16384);
};

// ---- image record -----------------------------------------------------------

TEST(ImageLayout, RecordFitsFourByteAlignment) {
  // Pool blocks are placed on multiples of 4 only, so a record with a member needing 8 could end
  // up misaligned there.
  EXPECT_EQ(alignof(fpImage), 4u);
  EXPECT_EQ(offsetof(fpImage, data), 16u);
  EXPECT_EQ(alignof(fpVector), 4u);
}

using Image = InPool;

// The byte count is height * width * channels * depth / 8, cut down to a whole number: 3 x 5
// pixels of 1 bit are 15 bits and give 1 byte. In these cases a count of zero or less, or one the
// pool cannot hold, still gives a record, with null data.
TEST_F(Image, CreateSizesAndZeroes) {
  struct Case {
    int h, w;
    unsigned c, d;
    int bytes;  // expected pixel bytes, -1 for null data
  };
  const Case cases[] = {
      {3, 5, 1, 8, 15},  {3, 5, 1, 1, 1},   {2, 4, 3, 8, 24}, {4, 4, 1, 16, 32},
      {0, 5, 1, 8, -1},  {-3, 5, 1, 8, -1}, {1, 7, 1, 1, -1},  // 7 bits round to 0 bytes
      {200, 100, 1, 32, -1},                                   // fits the count, not the pool
  };
  for (const Case& c : cases) {
    // The growth is two blocks, record and pixels, each behind a 28-byte header; 15 pixel bytes
    // take a 16-byte block.
    const int before = Used();
    fpImage* img = createImage(c.h, c.w, c.c, c.d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->channels, c.c);
    EXPECT_EQ(img->depth, c.d);
    if (c.bytes < 0) {
      EXPECT_EQ(img->data, nullptr) << c.h << "x" << c.w;
    } else {
      ASSERT_NE(img->data, nullptr);
      for (int i = 0; i < c.bytes; i++) EXPECT_EQ(img->data[i], 0);
      // The pixel block holds the rounded-up count.
      EXPECT_EQ(Used() - before, static_cast<int>(28 + sizeof(fpImage) + 28 + ((c.bytes + 3) & ~3)));
    }
    releaseImage(&img);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(Used(), before);
  }
}

// The whole image is refused when an int cannot hold the byte count. 2^32 and -2^32 would both
// wrap to 0 in 32 bits, so a check made after a 32-bit product would miss them. 46340 * 46340 =
// 2147395600 is still below 2^31, so there the record exists and only the pixels are missing.
TEST_F(Image, SizesThatDoNotFitAreRefused) {
  const int before = Used();
  EXPECT_EQ(createImage(65536, 65536, 1, 8), nullptr);      // 2^32 bytes
  EXPECT_EQ(createImage(INT_MAX, INT_MAX, UINT_MAX, UINT_MAX), nullptr);
  EXPECT_EQ(createImage(-65536, 65536, 1, 8), nullptr);
  EXPECT_EQ(createImage(65536, 32768, 1, 8), nullptr);      // 2^31 bytes
  EXPECT_EQ(Used(), before);                                // nothing left allocated
  fpImage* img = createImage(46340, 46340, 1, 8);           // fits the count, not the pool
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->data, nullptr);
  releaseImage(&img);
}

// releaseImage takes the address of the pointer and clears it, which is what turns the second call
// into a no-op.
TEST_F(Image, ReleaseIgnoresNull) {
  fpImage* img = createImage(2, 2, 1, 8);
  releaseImage(&img);
  releaseImage(&img);  // second time: nothing
  releaseImage(nullptr);
  EXPECT_EQ(Used(), 0);
}

TEST_F(Image, RecordWithoutPoolIsNull) {
  MemDestroy();
  EXPECT_EQ(createImage(2, 2, 1, 8), nullptr);
}

// ---- growable array ---------------------------------------------------------

using Vector = InPool;

struct Elem {
  uint32_t a, b, c;
};

// The default capacity is 32 elements, and the 33rd push doubles it to 64. After that the 31
// unused slots, bytes 396 to 767, have to read as zero.
TEST_F(Vector, PushGrowsByDoublingWithZeroSlots) {
  fpVector* v = _create_vector(sizeof(Elem));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->capacity, 32u);
  EXPECT_EQ(v->elem_size, 12u);
  void* first = v->data;
  for (uint32_t i = 0; i < 32; i++) {
    Elem e{i, i + 1, i + 2};
    Elem* at = static_cast<Elem*>(vector_push_back(v, &e));
    ASSERT_EQ(at, vector_at(v, static_cast<int>(i)));
  }
  EXPECT_EQ(v->data.get(), first);
  EXPECT_EQ(vector_capacity(v), 32u);
  Elem e{99, 99, 99};
  ASSERT_NE(vector_push_back(v, &e), nullptr);
  EXPECT_EQ(vector_capacity(v), 64u);
  EXPECT_EQ(vector_size(v), 33u);
  for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(static_cast<Elem*>(vector_at(v, static_cast<int>(i)))->c, i + 2);
  const unsigned char* raw = static_cast<unsigned char*>(v->data.get());
  for (size_t k = 33 * 12; k < 64 * 12; k++) ASSERT_EQ(raw[k], 0) << k;
  vector_destroy(v);
  EXPECT_EQ(Used(), 0);
}

// The two arrays take 16 KiB and 20 KiB of the 64, leaving under 28 KiB once headers are counted,
// so the doubled data cannot be had; without hog it would fit. A failed push returns null, while
// resize and insert report nothing and just leave the size as it was.
TEST_F(Vector, FailedGrowthLeavesTheArray) {
  fpVector* v = _create_vector_n(4096, 4);  // 16 KiB; doubling needs 32 KiB more
  fpVector* hog = _create_vector_n(1024, 20);
  ASSERT_TRUE(v && hog);
  // One element is 4096 bytes, and a push reads that many from the pointer, so the buffer has to
  // be this large.
  uint32_t x[1024] = {7};
  for (int i = 0; i < 4; i++) ASSERT_NE(vector_push_back(v, x), nullptr);
  EXPECT_EQ(vector_push_back(v, x), nullptr);
  EXPECT_EQ(v->capacity, 4u);
  EXPECT_EQ(v->size, 4u);
  vector_resize(v, 100);
  EXPECT_EQ(v->size, 4u);
  vector_insert(v, 0, x);
  EXPECT_EQ(v->size, 4u);
  vector_destroy(v);
  vector_destroy(hog);
}

// Zero usage at the end shows that a failed data allocation does not leave the array's record
// behind.
TEST_F(Vector, CreationFailures) {
  EXPECT_EQ(_create_vector_n(4, 0), nullptr);
  EXPECT_EQ(_create_vector_n(0, 32), nullptr);
  EXPECT_EQ(_create_vector_n(65536, 65536), nullptr);  // product past 32 bits
  EXPECT_EQ(_create_vector_n(1, 1u << 20), nullptr);   // larger than the pool
  EXPECT_EQ(Used(), 0);
}

TEST_F(Vector, NullArrayAnswers) {
  int e = 1;
  EXPECT_EQ(vector_push_back(nullptr, &e), nullptr);
  EXPECT_EQ(vector_at(nullptr, 0), nullptr);
  EXPECT_EQ(vector_size(nullptr), 0u);
  EXPECT_EQ(vector_capacity(nullptr), 0u);
  EXPECT_EQ(vector_empty(nullptr), 1);
  EXPECT_EQ(vector_begin(nullptr), nullptr);
  EXPECT_EQ(vector_end(nullptr), nullptr);
  vector_pop_back(nullptr, &e);
  vector_clear(nullptr);
  vector_resize(nullptr, 3);
  vector_assign(nullptr, nullptr);
  vector_init_elem(nullptr, &e);
  vector_earse(nullptr, 0);
  vector_insert(nullptr, 0, &e);
  vector_destroy(nullptr);
}

// Helpers for arrays of ints.
fpVector* Ints(std::initializer_list<int> xs, uint32_t cap = 32) {
  // The caller owns the array and has to pass it to vector_destroy.
  fpVector* v = _create_vector_n(sizeof(int), cap);
  for (int x : xs) vector_push_back(v, &x);
  return v;
}
std::vector<int> Contents(fpVector* v) {
  std::vector<int> out;
  for (uint32_t i = 0; i < vector_size(v); i++) out.push_back(*static_cast<int*>(vector_at(v, static_cast<int>(i))));
  return out;
}

TEST_F(Vector, AccessAndRemoval) {
  fpVector* v = Ints({1, 2, 3, 4});
  EXPECT_EQ(vector_at(v, 4), nullptr);
  EXPECT_EQ(vector_at(v, -1), nullptr);
  EXPECT_EQ(vector_begin(v), v->data.get());
  // vector_end gives the last element itself, index 3 of four, not the place after it.
  EXPECT_EQ(vector_end(v), vector_at(v, 3));

  int out = 0;
  vector_pop_back(v, nullptr);  // nothing removed
  EXPECT_EQ(v->size, 4u);
  vector_pop_back(v, &out);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(Contents(v), (std::vector<int>{1, 2, 3}));

  vector_earse(v, 0);
  EXPECT_EQ(Contents(v), (std::vector<int>{2, 3}));
  vector_earse(v, 1);  // last: only shortens
  EXPECT_EQ(Contents(v), (std::vector<int>{2}));
  EXPECT_EQ(static_cast<int*>(v->data.get())[1], 3);  // left-behind bytes stay
  // The size is 1 here, so index 1 is out of range even though its slot still holds bytes.
  vector_earse(v, 1);
  vector_earse(v, -1);
  EXPECT_EQ(Contents(v), (std::vector<int>{2}));
  vector_clear(v);
  EXPECT_EQ(v->size, 0u);
  EXPECT_EQ(v->capacity, 32u);
  vector_destroy(v);
}

// The answer is 1 when size equals capacity: with two slots it stays 0 after the first push and
// turns 1 after the second.
TEST_F(Vector, EmptyMeansFull) {
  fpVector* v = Ints({}, 2);
  EXPECT_EQ(vector_empty(v), 0);
  int x = 5;
  vector_push_back(v, &x);
  EXPECT_EQ(vector_empty(v), 0);
  vector_push_back(v, &x);
  EXPECT_EQ(vector_empty(v), 1);
  vector_destroy(v);
}

// Resizing past the capacity allocates just what is asked, 40 slots, where a push would have
// doubled 32 to 64.
TEST_F(Vector, ResizeAndReserve) {
  fpVector* v = Ints({1, 2, 3, 4, 5});
  vector_resize(v, 2);
  EXPECT_EQ(v->size, 2u);
  EXPECT_EQ(v->capacity, 32u);
  vector_resize(v, 5);  // earlier bytes show again
  EXPECT_EQ(Contents(v), (std::vector<int>{1, 2, 3, 4, 5}));
  vector_resize(v, 40);  // exactly 40 slots, new ones zero
  EXPECT_EQ(v->capacity, 40u);
  EXPECT_EQ(v->size, 40u);
  EXPECT_EQ(*static_cast<int*>(vector_at(v, 4)), 5);
  EXPECT_EQ(*static_cast<int*>(vector_at(v, 39)), 0);
  vector_reserve(v, 3);  // changes the size as resize does
  EXPECT_EQ(v->size, 3u);
  EXPECT_EQ(v->capacity, 40u);
  vector_destroy(v);
}

// Assigning takes over the source's capacity as well as its elements, here 40 in place of 32.
// vector_init_elem fills up to the capacity, not the size, so three elements become 40.
TEST_F(Vector, AssignAndInitElem) {
  fpVector* src = Ints({7, 8, 9}, 40);
  fpVector* dst = Ints({1}, 32);
  vector_assign(dst, src);
  EXPECT_EQ(dst->capacity, 40u);
  EXPECT_EQ(Contents(dst), (std::vector<int>{7, 8, 9}));
  fpVector* other = _create_vector(2);
  vector_assign(other, src);  // element sizes differ: unchanged
  EXPECT_EQ(other->size, 0u);
  EXPECT_EQ(other->capacity, 32u);

  int fill = 42;
  vector_init_elem(dst, &fill);
  EXPECT_EQ(dst->size, 40u);
  EXPECT_EQ(Contents(dst), std::vector<int>(40, 42));
  vector_destroy(src);
  vector_destroy(dst);
  vector_destroy(other);
}

// An index from 0 to size - 2 inserts in front of that element; others, negative ones included,
// append.
TEST_F(Vector, Insert) {
  struct Case {
    std::initializer_list<int> start;
    int index;
    std::vector<int> want;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0, {9, 1, 2, 3}},
      {{1, 2, 3}, 1, {1, 9, 2, 3}},
      {{1, 2, 3}, 2, {1, 2, 3, 9}},  // size - 1 appends
      {{1, 2, 3}, 7, {1, 2, 3, 9}},
      {{1, 2, 3}, -1, {1, 2, 3, 9}},
      {{}, 0, {9}},
      {{}, 5, {9}},
  };
  for (const Case& c : cases) {
    fpVector* v = Ints(c.start);
    int x = 9;
    vector_insert(v, c.index, &x);
    EXPECT_EQ(Contents(v), c.want) << "index " << c.index;
    vector_destroy(v);
  }
  // A full array grows first.
  fpVector* v = Ints({1, 2}, 2);
  int x = 9;
  vector_insert(v, 0, &x);
  EXPECT_EQ(v->capacity, 4u);
  EXPECT_EQ(Contents(v), (std::vector<int>{9, 1, 2}));
  vector_insert(v, 0, nullptr);
  EXPECT_EQ(v->size, 3u);
  vector_destroy(v);
}

// Both ends of the source range are inclusive, so &src[0] to &src[2] is three elements and equal
// ends mean one. 4 + 3 = 7 fits the capacity of 8 without growth; 7 + 2 = 9 does not and leads to
// 11 slots.
TEST_F(Vector, InsertRange) {
  const int src[] = {7, 8, 9};
  fpVector* v = Ints({1, 2, 3, 4}, 8);
  vector_insert_range(v, vector_at(v, 1), &src[0], &src[2]);
  EXPECT_EQ(Contents(v), (std::vector<int>{1, 7, 8, 9, 2, 3, 4}));
  EXPECT_EQ(v->capacity, 8u);
  // Too few free slots: grows to size + count + 2, position kept as index.
  vector_insert_range(v, vector_at(v, 6), &src[0], &src[1]);
  EXPECT_EQ(v->capacity, 7u + 2 + 2);
  EXPECT_EQ(Contents(v), (std::vector<int>{1, 7, 8, 9, 2, 3, 7, 8, 4}));
  // At the end.
  vector_insert_range(v, static_cast<int*>(v->data.get()) + v->size, &src[2], &src[2]);
  EXPECT_EQ(Contents(v).back(), 9);
  EXPECT_EQ(v->size, 10u);
  // A position outside the elements or a backward range changes nothing.
  vector_insert_range(v, static_cast<int*>(v->data.get()) + 11, &src[0], &src[2]);
  vector_insert_range(v, vector_at(v, 0), &src[2], &src[0]);
  EXPECT_EQ(v->size, 10u);
  vector_destroy(v);
}

}  // namespace
